// The task board: every voxel edit that players designated as work for the
// mirbos and that is not done yet, grouped into command chunks (one per chunk
// and target type, with one bit per voxel), and the locks, known entries and
// holds that decide which mirbo does which edit.
//
// A mirbo looking for work claims the pending edit with the best score for
// its position and locks it; a strictly higher score takes a lock over; an
// edit a mirbo could not reach becomes a hold of that mirbo until holds are
// cleared. The board is never saved: a loaded world starts with it empty.
// Lives inside the World; model thread only, no locks.
//
// Invariants (tests/support/task_board_check.h checks them): a command chunk
// exists only while it has a pending edit; its edits count its set bits and
// its locks count its owned locks; an owned lock lies under a set bit; a
// mirbo owns at most one lock on the board; a freed slot has no owned lock;
// a known entry's holds count its hold bits, its locks count the locks of its
// command chunk that its mirbo owns, and its cache_edits equal the command
// chunk's edits.
//
// Edits are addressed inside their chunk by the voxel index
// lx + ly * 16 + (15 - lz) * 256; bit i of a bitmap is bit (i & 7) of byte
// i >> 3.
#pragma once

#include "base/qb_containers.h"
#include "voxel/qb_terrain_types.h"

struct ObjMan;

static const u32 TASK_BITMAP_BYTES = 512;
// Live command chunks beyond this are refused: cids are 16 bits and the
// board's indexes of command chunks are u16.
static const u64 TASK_MAX_COMMAND_CHUNKS = 65535;
static const i32 TASK_PENALTY = 100;
static const u32 TASK_NO_LOCK_BLOCK = UINT32_MAX;
static const u32 TASK_NO_CC = UINT32_MAX;
static const u32 TASK_NO_KNOWN = UINT32_MAX;

struct CommandChunk {
    u16 cid;
    i16 cx, cy, cz;
    u16 slot; // its edit bitmap and lock block
    u8 type;  // a voxel value to place, or a designation (72..77): a removal
    i16 edits;
    i16 locks;
};

struct EditLock {
    u32 owner; // mirbo id, 0 for none
    u16 affinity;
};

// One per mirbo and command chunk that the mirbo has looked at.
struct KnownCommandChunk {
    u32 mirbo_id;
    u16 cid;
    i16 cache_edits;
    i16 holds;
    i16 locks;
    u32 hold_slot;
};

struct TaskBitmap {
    u8 bits[TASK_BITMAP_BYTES];
};

// An open-addressing table from a u64 key to a record index, beside the
// ordered arrays that it indexes: appends insert, removals (which move later
// records down) rebuild it.
struct TaskIndex {
    u64 capacity; // a power of two, or 0
    u64 count;
    u64* keys;
    u32* values;
};

static const u64 TASK_BLOCK_CCS = 16;
static const u64 TASK_GROUP_BLOCKS = 16;
struct TaskBlockBounds {
    i16 min_cx, max_cx, min_cy, max_cy, min_cz, max_cz;
};

// The best edit a claim's walk has found so far.
struct TaskBest {
    i32 score;
    u64 distance; // the squared chunk distance of its command chunk
    i64 cc;       // index in ccs; -1 while there is none
    u32 voxel;
    i64 known; // index in known; -1: the mirbo has no entry for it yet
};

// Where the last claim's walk came to the command chunk of the edit it
// claimed (index qi in board order), and the best it had found before it.
// Any change to the board through the calls below forgets it, but for the
// claimant's own lock turning into its hold.
struct TaskClaimResume {
    u32 mirbo_id; // 0: nothing to resume
    VoxelPos pos;
    u16 cid;
    u16 voxel;
    u64 qi;
    TaskBest before;
};

struct TaskMan {
    u16 last_cid;
    DynArray<CommandChunk> ccs; // creation order; removal keeps the order
    DynArray<u8> slot_used;
    // Both sized by the capacity of slot_used: count == capacity there.
    DynArray<TaskBitmap> edit_bitmaps;
    DynArray<u32> slot_lock_block; // TASK_NO_LOCK_BLOCK while the slot has no lock
    // Lock blocks of 4096 locks, one per slot that has a lock (a mirbo owns
    // at most one lock, so there are about as many blocks as mirbos): taken
    // with a slot's first lock, given back with its last.
    DynArray<u8> lock_block_used;
    DynArray<EditLock> locks;          // 4096 per block; count == 4096 x capacity of lock_block_used
    DynArray<KnownCommandChunk> known; // creation order; removal keeps the order
    DynArray<u8> hold_slot_used;
    DynArray<TaskBitmap> hold_bitmaps; // count == capacity of hold_slot_used
    ObjMan* objman;
    // Temporary lists of the claim and the hold clearing.
    ScratchStack* scratch;
    // No slot below these is free: the first-free search starts there.
    u32 slot_free_hint;
    u32 hold_free_hint;
    u32 lock_block_free_hint;
    // cid -> index in ccs; (mirbo id, cid) -> index in known; chunk -> index
    // of its first command chunk, the others of the chunk chained in board
    // order through chunk_next (one per command chunk); cid -> index of one
    // known entry of the command chunk, the others chained through
    // known_next (one per known entry), so that a worked edit updates the
    // entries of its command chunk without a scan of every mirbo's.
    TaskIndex cc_by_cid;
    TaskIndex known_by_key;
    TaskIndex cc_by_chunk;
    DynArray<u32> chunk_next;
    TaskIndex known_by_cid;
    DynArray<u32> known_next;
    // Chunk bounds of each block of TASK_BLOCK_CCS command chunks in board
    // order, so that the claim passes over far blocks whole; the first
    // blocks_valid are up to date. Each group of TASK_GROUP_BLOCKS blocks
    // has the bounds of all its blocks, so that the claim passes over far
    // groups whole; those of valid blocks only are up to date.
    DynArray<TaskBlockBounds> block_bounds;
    DynArray<TaskBlockBounds> group_bounds;
    u64 blocks_valid;
    TaskClaimResume last_claim;
    // Claims made since init, those that found nothing, and those that went
    // on from the last claim's walk: what the colony spends on looking for
    // work.
    u64 claims;
    u64 claims_failed;
    u64 claims_resumed;
    // Change serials, for the mirbos that wait after failed tries: each
    // change that may let a mirbo claim or reach what it could not (edits
    // added or cancelled by a work command, edits completed by the terrain,
    // holds cleared, a lock given up) takes the next serial, which its
    // region keeps (region_changed_at, 65,536 by RegionKey); clearing every
    // hold stamps all_changed_at.
    u32 change_serial;
    u32 all_changed_at;
    u32* region_changed_at;
    // Set by the differential tests only: the walks that find the command
    // chunks of given chunks (the chunk task update, the hold clearing near
    // a worked voxel) scan the whole board, those that find the known
    // entries of a command chunk scan them all, and the claim reads every
    // row of a bitmap, as the reference the indexed walks are held against.
    u8 scan_whole_board;
};

// The lifecycle. The board borrows the object manager and the scratch stack.
void task_man_init(TaskMan* tm, ObjMan* objman, ScratchStack* scratch);
void task_man_free(TaskMan* tm);

// Lookups: the record, or null. The pointers stay valid until the next call
// that adds or removes a record of the same array.
CommandChunk* task_man_get_cc(TaskMan* tm, u16 cid);
CommandChunk* task_man_find_cc(TaskMan* tm, ChunkPos pos, u8 type);
KnownCommandChunk* task_man_find_known(TaskMan* tm, u32 mirbo_id, u16 cid);
// Index of a record of the board's arrays (the pointer must be one of them).
u16 task_man_cc_index(const TaskMan* tm, const CommandChunk* cc);
u32 task_man_known_index(const TaskMan* tm, const KnownCommandChunk* known);

// The index of the first command chunk of the chunk in board order, then of
// the next one after index i; TASK_NO_CC after the last. Valid until a
// command chunk is added or removed.
u32 task_man_first_in_chunk(const TaskMan* tm, ChunkPos pos);
static inline u32 task_man_next_in_chunk(const TaskMan* tm, u32 i)
{
    return tm->chunk_next.items[i];
}

// The index of one known entry of the command chunk, then of the next one
// after index i (in no particular order); TASK_NO_KNOWN after the last.
// Valid until a known entry is added or removed.
u32 task_man_first_known_of(const TaskMan* tm, u16 cid);
static inline u32 task_man_next_known_of(const TaskMan* tm, u32 i)
{
    return tm->known_next.items[i];
}

// Bitmaps and locks of a command chunk's slot, and the hold bitmap of a known
// entry. The locks are read-only (all free for a command chunk without a
// lock); they change only through the lock operations below.
u8* task_man_edit_bits(TaskMan* tm, const CommandChunk* cc);
const EditLock* task_man_slot_locks(const TaskMan* tm, const CommandChunk* cc);
u8* task_man_hold_bits(TaskMan* tm, const KnownCommandChunk* known);
static inline bool task_bit_test(const u8* bits, u32 i)
{
    return (bits[i >> 3] >> (i & 7)) & 1;
}
static inline void task_bit_set(u8* bits, u32 i)
{
    bits[i >> 3] = (u8)(bits[i >> 3] | (1u << (i & 7)));
}
static inline void task_bit_clear(u8* bits, u32 i)
{
    bits[i >> 3] = (u8)(bits[i >> 3] & ~(1u << (i & 7)));
}

// A new command chunk without edits, appended after the others; its cid is
// the last one + 1 (wrapping 65535 -> 0, skipping cids still live). Null
// when TASK_MAX_COMMAND_CHUNKS are live (the caller reports it, once per
// command). Moves the command chunk array.
CommandChunk* task_man_add_cc(TaskMan* tm, ChunkPos pos, u8 type);
// A new known entry of the mirbo for the command chunk, its cache_edits the
// command chunk's edits. Moves the known array.
KnownCommandChunk* task_man_add_known(TaskMan* tm, u32 mirbo_id, const CommandChunk* cc);
// Frees the slot and removes the command chunk (later ones move down). Its
// known entries are the caller's: task_man_forget_cc.
void task_man_remove_cc_at(TaskMan* tm, u16 index);
// Frees the hold slot and removes the entry (later ones move down).
void task_man_remove_known_at(TaskMan* tm, u32 index);
// Remove every known entry of the command chunk, or of the mirbo (when a
// mirbo is removed; its lock is the caller's to release first).
void task_man_forget_cc(TaskMan* tm, u16 cid);
void task_man_forget_mirbo(TaskMan* tm, u32 mirbo_id);

// A mirbo that stands in the voxel of a pending placement is the one to
// place it. Nobody else can walk into that voxel while it stands there, yet
// the scores favour those one to four voxels above it: they would take the
// lock and wait at its edge for ever, and it could never take the lock back
// (a shaft of mirbos standing on each other shuts them all in that way). So
// its claim takes that edit before any other, from whoever has it, and the
// lock carries this affinity, which no score beats, for as long as its owner
// stands there.
static const u16 TASK_AFFINITY_STANDING = UINT16_MAX;

// Claims the best pending edit for the mirbo at pos and locks it. The order:
// - first the placement of the voxel the mirbo stands in, when one is
//   pending, taken from whoever has its lock, unless it is the mirbo's hold
//   or its lock's affinity is TASK_AFFINITY_STANDING (another mirbo stands
//   there);
// - otherwise the edit with the best score for pos, found by a walk over
//   the command chunks in board order and each one's pending edits in
//   increasing voxel index. A command chunk is passed over when its squared
//   chunk distance to pos is more than one above that of the best found so
//   far, or the mirbo holds as many of its edits as it has pending; an edit
//   when the mirbo holds it. An edit loses TASK_PENALTY for each command
//   chunk of its kind in which its neighbour voxel (above a removal, below
//   a placement) is pending: its own or another of its chunk, or across the
//   chunk border one of the chunk above (a removal) or below (a placement).
// The tie rule: before its penalties, an edit must score strictly above the
// best so far, and strictly above its lock's affinity when it is locked; so
// among equal scores the first in board order, then the lowest voxel index,
// wins, and only a strictly higher score takes a lock over. After each
// penalty it is dropped once its score is below the best or no longer above
// the lock's affinity: a penalised score equal to the best replaces it.
// The lock's affinity: at the claim, TASK_AFFINITY_STANDING for the voxel
// the mirbo stands in, otherwise the claimed edit's score with its
// penalties; task_man_update_affinity later sets the plain score, without
// penalties, for the owner's new position (or TASK_AFFINITY_STANDING while
// it stands in the voxel of the placement).
// True when one was claimed: the command chunk, the voxel index, the
// mirbo's known entry and the lock's previous owner (0 when it was free;
// the caller cancels that mirbo's task). False with null outputs otherwise.
// Creates the known entry of the claimed command chunk when the mirbo had
// none (an entry without holds or locks would tell the claim nothing).
// Model thread; the board keeps where the walk came to the claimed edit for
// task_man_claim_after_hold.
bool task_man_claim(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                    KnownCommandChunk** out_known, u32* out_previous_owner);
// The mirbo's next claim once the edit of the last claim has become its
// hold (its plan found no path), from the same place: task_man_claim's
// result. Nothing else may have changed on the board since that claim; the
// walk up to that edit's command chunk is then the last claim's, and this
// one starts there. When the last claim was another mirbo's or another
// place's, or the board changed through the calls here, it walks the whole
// board. Edit bits written through task_man_edit_bits in between are the
// caller's to rule out.
bool task_man_claim_after_hold(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                               KnownCommandChunk** out_known, u32* out_previous_owner);
// Either claim, for callers that make one or the other the same way.
using TaskClaimCall = bool (*)(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                               KnownCommandChunk** out_known, u32* out_previous_owner);
// Locks the edit for the entry's mirbo; returns the lock index
// (slot * 4096 + voxel index).
u32 task_man_lock(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel, u16 affinity);
// Clears the lock; its owner's known entry (when there is one) loses it.
void task_man_unlock(TaskMan* tm, CommandChunk* cc, i16 voxel);
// The lock's affinity becomes the edit's score for pos (no penalties), or
// TASK_AFFINITY_STANDING when pos is the voxel of the placement. The command
// chunk must exist: callers pass the cid of a lock they own.
void task_man_update_affinity(TaskMan* tm, u16 cid, i16 voxel, VoxelPos pos);
// The entry's mirbo gives its lock up and holds the edit instead.
void task_man_release_to_hold(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel);
void task_man_add_hold(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel);
// The entry no longer holds the edit (nothing when it did not).
void task_man_drop_hold(TaskMan* tm, KnownCommandChunk* known, u32 voxel);
// Drops one edit that its worker finished: the lock and the bit are cleared;
// the last edit removes the command chunk and its known entries.
void task_man_remove_edit(TaskMan* tm, CommandChunk* cc, i16 voxel);
// Completes every pending edit of the command chunk at index that the chunk's
// voxels already satisfy. The owners of completed locked edits and their
// voxel indices go to the lists (room for 4096 each) at *out_count, which
// starts at 0; *out_done counts the completed edits (the caller zeroes it);
// *out_removed says whether the command chunk went away.
void task_man_complete_edits(TaskMan* tm, u16 index, const u8* voxels, u32* out_owners, u16* out_voxels,
                             u16* out_count, u16* out_done, u8* out_removed);

// Hold clearing: all holds (known entries without locks are dropped), one
// mirbo's, or those of the command chunks in the chunk and its six face
// neighbours (true when any was cleared).
void task_man_clear_all_holds(TaskMan* tm);
void task_man_clear_holds_of(TaskMan* tm, u32 mirbo_id);
bool task_man_clear_holds_near(TaskMan* tm, ChunkPos pos);

bool task_man_slot_unlocked(const TaskMan* tm, u16 slot);

// The board changed at the chunk in a way that may let a mirbo claim or
// reach what it could not: the chunk's region takes the next change serial.
// The clearings of holds, the completions, an unlock and the work commands
// call it themselves.
void task_man_note_change(TaskMan* tm, ChunkPos pos);
// The latest change serial of the region and the eight around it, or of
// the whole board when that is later: a mirbo in the region that saw
// serial s has seen every change near it while this is not above s.
u32 task_man_changed_near(const TaskMan* tm, RegionKey key);

// The score of an edit at signed vertical offset dz (up positive) and
// distance d, by the placement or the removal rule; higher is better.
enum TaskEditKind : u8 {
    TASK_REMOVAL = 0,
    TASK_PLACEMENT = 1,
};
u16 task_man_affinity(TaskEditKind kind, i16 dz, i16 d);
// The kind of a command chunk's target type.
TaskEditKind task_man_edit_kind(u8 type);
// The score of the edit at voxel index i of the command chunk for a mirbo at pos.
u16 task_man_edit_score(const CommandChunk* cc, u32 voxel, VoxelPos pos);

// Debug text: NUL-separated lines written into out (the caller sizes it);
// each returns the bytes used, terminators included.
u64 task_man_log_edits(TaskMan* tm, const CommandChunk* cc, char* out);
u64 task_man_log_holds(TaskMan* tm, const KnownCommandChunk* known, char* out);
u64 task_man_log_known(TaskMan* tm, u32 mirbo_id, char* out);
