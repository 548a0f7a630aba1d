// The task board's records, slots, locks and holds, and the edits that are
// worked or completed. Its hash indexes are in qb_server_task_index.cpp, the
// claim in qb_server_task_claim.cpp.
#include "world/qb_server_task_man.h"

#include "base/qb_util.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_task_man_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const u64 TASK_CC_RESERVE = 10;
static const u64 TASK_SLOT_RESERVE = 10;
static const u64 TASK_KNOWN_RESERVE = 10;
static const u64 TASK_HOLD_SLOT_RESERVE = 20;
// Room for two i8 region coordinates, 256 * 256.
static const u64 TASK_REGION_KEYS = 65536;

// The claim's block bounds from the block of that index on are out of date.
static void task_blocks_changed_from(TaskMan* tm, u64 index)
{
    // The minimum only lowers the mark, so an earlier change further down the board is not lost.
    tm->blocks_valid = std::min(tm->blocks_valid, index / TASK_BLOCK_CCS);
}

// Visits every known entry of the command chunk (which may change them but
// not add or remove any): through its chain, or by a scan of them all for
// the differential tests.
template <typename Visit>
static void task_for_known_of(TaskMan* tm, u16 cid, Visit visit)
{
    // The scan goes up the indexes and the chain goes down them, so a visit must not depend on the
    // order.
    if (tm->scan_whole_board) {
        for (u64 i = 0; i < tm->known.count; i++)
            if (tm->known.items[i].cid == cid)
                visit(&tm->known.items[i]);
        return;
    }
    for (u32 i = task_man_first_known_of(tm, cid); i != TASK_NO_KNOWN; i = task_man_next_known_of(tm, i))
        visit(&tm->known.items[i]);
}

// ---------------------------------------------------------------------------
// Slots: used flags with bitmap (and lock) blocks sized by the flags'
// capacity, reused first-free. The hint is a slot below which none is free.

template <typename T>
static void task_grow_blocks(DynArray<T>* blocks, u64 count)
{
    if (blocks->count >= count)
        return;
    dyn_array_reserve(blocks, count);
    // Callers pass the flag array's capacity as the count, so a slot taken later without growth
    // already has its block. Growing may move the blocks, so pointers into them go stale.
    memset((void*)(blocks->items + blocks->count), 0, (count - blocks->count) * sizeof(T));
    blocks->count = count;
}

static u32 task_take_slot(DynArray<u8>* used, u32* free_hint)
{
    // With the hint at 2 and flags 1 1 1 0, slot 3 is taken and the hint becomes 4. Everything
    // below the hint is in use, so the search may start there.
    for (u64 i = *free_hint; i < used->count; i++) {
        if (!used->items[i]) {
            used->items[i] = 1;
            *free_hint = (u32)i + 1;
            return (u32)i;
        }
    }
    // Nothing was free, so the new slot is the last one and the hint points just past it.
    dyn_array_append(used, 1);
    *free_hint = (u32)used->count;
    return (u32)used->count - 1;
}

static void task_free_slot(DynArray<u8>* used, u32* free_hint, u32 slot)
{
    used->items[slot] = 0;
    // Without this the slot would lie below the hint and not be found again.
    if (slot < *free_hint)
        *free_hint = slot;
}

// New slots have no lock block.
static void task_grow_slots(TaskMan* tm)
{
    // Read before growing, which raises the count. The new entries come zeroed, and zero would
    // name lock block 0, so they are set to the no-block mark.
    u64 from = tm->slot_lock_block.count;
    task_grow_blocks(&tm->edit_bitmaps, tm->slot_used.capacity);
    task_grow_blocks(&tm->slot_lock_block, tm->slot_used.capacity);
    for (u64 s = from; s < tm->slot_lock_block.count; s++)
        tm->slot_lock_block.items[s] = TASK_NO_LOCK_BLOCK;
}

static u32 task_take_edit_slot(TaskMan* tm)
{
    u32 slot = task_take_slot(&tm->slot_used, &tm->slot_free_hint);
    task_grow_slots(tm);
    return slot;
}

// The slot's lock block, taken (all locks free) when it has none.
static EditLock* task_writable_locks(TaskMan* tm, const CommandChunk* cc)
{
    u32* block = &tm->slot_lock_block.items[cc->slot];
    if (*block == TASK_NO_LOCK_BLOCK) {
        *block = task_take_slot(&tm->lock_block_used, &tm->lock_block_free_hint);
        // The block is all free either way: zeroed when it was grown, or emptied before it was
        // given back. Growth may move all locks, so the address is formed after it.
        task_grow_blocks(&tm->locks, tm->lock_block_used.capacity * CHUNK_VOXELS);
    }
    return &tm->locks.items[(u64)*block * CHUNK_VOXELS];
}

// A command chunk whose last lock went gives its block back (all free, as
// every lock is counted).
static void task_release_lock_block(TaskMan* tm, const CommandChunk* cc)
{
    // Callers clear the lock entry and lower cc->locks first; the block goes back without being
    // zeroed here.
    u32* block = &tm->slot_lock_block.items[cc->slot];
    if (cc->locks != 0 || *block == TASK_NO_LOCK_BLOCK)
        return;
    task_free_slot(&tm->lock_block_used, &tm->lock_block_free_hint, *block);
    *block = TASK_NO_LOCK_BLOCK;
}

static u32 task_take_hold_slot(TaskMan* tm)
{
    u32 slot = task_take_slot(&tm->hold_slot_used, &tm->hold_free_hint);
    task_grow_blocks(&tm->hold_bitmaps, tm->hold_slot_used.capacity);
    return slot;
}

// ---------------------------------------------------------------------------
// Lifecycle and the records' bitmaps and locks

void task_man_init(TaskMan* tm, ObjMan* objman, ScratchStack* scratch)
{
    *tm = {};
    tm->objman = objman;
    tm->scratch = scratch;
    dyn_array_reserve(&tm->ccs, TASK_CC_RESERVE);
    dyn_array_reserve(&tm->slot_used, TASK_SLOT_RESERVE);
    // Sizes the bitmaps by slot_used's capacity, so it has to follow that array's reserve.
    task_grow_slots(tm);
    dyn_array_reserve(&tm->chunk_next, TASK_CC_RESERVE);
    dyn_array_reserve(&tm->known, TASK_KNOWN_RESERVE);
    dyn_array_reserve(&tm->known_next, TASK_KNOWN_RESERVE);
    dyn_array_reserve(&tm->hold_slot_used, TASK_HOLD_SLOT_RESERVE);
    task_grow_blocks(&tm->hold_bitmaps, TASK_HOLD_SLOT_RESERVE);
    task_index_reserve(&tm->cc_by_cid, TASK_CC_RESERVE);
    task_index_reserve(&tm->known_by_key, TASK_KNOWN_RESERVE);
    task_index_reserve(&tm->cc_by_chunk, TASK_CC_RESERVE);
    task_index_reserve(&tm->known_by_cid, TASK_CC_RESERVE);
    // Zeroed, so a region without a noted change reads 0, below any stamp, as the serial is raised
    // before it is stored.
    tm->region_changed_at = (u32*)calloc(TASK_REGION_KEYS, sizeof(u32));
    if (!tm->region_changed_at)
        exit(1);
}

// Frees what the board allocated itself; objman and scratch were handed in and are left alone.
void task_man_free(TaskMan* tm)
{
    dyn_array_free(&tm->ccs);
    dyn_array_free(&tm->slot_used);
    dyn_array_free(&tm->edit_bitmaps);
    dyn_array_free(&tm->slot_lock_block);
    dyn_array_free(&tm->lock_block_used);
    dyn_array_free(&tm->locks);
    dyn_array_free(&tm->known);
    dyn_array_free(&tm->hold_slot_used);
    dyn_array_free(&tm->hold_bitmaps);
    task_index_free(&tm->cc_by_cid);
    task_index_free(&tm->known_by_key);
    task_index_free(&tm->cc_by_chunk);
    dyn_array_free(&tm->chunk_next);
    task_index_free(&tm->known_by_cid);
    dyn_array_free(&tm->known_next);
    dyn_array_free(&tm->block_bounds);
    dyn_array_free(&tm->group_bounds);
    free(tm->region_changed_at);
    tm->region_changed_at = nullptr;
}

// cc must point into the board's own array, as the index is the distance from its start; a copy of
// the record gives nonsense.
u16 task_man_cc_index(const TaskMan* tm, const CommandChunk* cc)
{
    return (u16)(cc - tm->ccs.items);
}

u32 task_man_known_index(const TaskMan* tm, const KnownCommandChunk* known)
{
    return (u32)(known - tm->known.items);
}

// Bitmaps are found by slot, not by array index, so they stay put when removals shift the records.
// The pointer holds until edit_bitmaps grows.
u8* task_man_edit_bits(TaskMan* tm, const CommandChunk* cc)
{
    return tm->edit_bitmaps.items[cc->slot].bits;
}

const EditLock* task_man_slot_locks(const TaskMan* tm, const CommandChunk* cc)
{
    // A slot without a lock block reads as all free through this shared zero block, so readers
    // neither branch nor take a block. Writers go through task_writable_locks instead.
    static const EditLock no_locks[CHUNK_VOXELS] = {};
    u32 block = tm->slot_lock_block.items[cc->slot];
    return block == TASK_NO_LOCK_BLOCK ? no_locks : &tm->locks.items[(u64)block * CHUNK_VOXELS];
}

u8* task_man_hold_bits(TaskMan* tm, const KnownCommandChunk* known)
{
    return tm->hold_bitmaps.items[known->hold_slot].bits;
}

// ---------------------------------------------------------------------------
// Records

CommandChunk* task_man_add_cc(TaskMan* tm, ChunkPos pos, u8 type)
{
    // Nearly all edits of the board start by dropping the stored claim, since a claim resumed from
    // it would rely on a board that has changed.
    task_forget_claim(tm);
    if (tm->ccs.count >= TASK_MAX_COMMAND_CHUNKS)
        return nullptr;
    // Counting on from the last cid, rather than reusing the lowest free one, keeps a removed
    // record's cid from coming back before the u16 wraps.
    u16 cid = (u16)(tm->last_cid + 1);
    while (task_man_get_cc(tm, cid)) // only after the counter wrapped
        cid = (u16)(cid + 1);
    tm->last_cid = cid;
    u32 slot = task_take_edit_slot(tm);
    // A reused slot can still hold the edit bits of its former command chunk, as removal leaves
    // them.
    memset(tm->edit_bitmaps.items[slot].bits, 0, TASK_BITMAP_BYTES);
    CommandChunk cc = {cid, pos.x, pos.y, pos.z, (u16)slot, type, 0, 0};
    // Until the append, ccs.count is the index the new record will get; this line and the next
    // rely on that.
    task_blocks_changed_from(tm, tm->ccs.count);
    task_index_insert(&tm->cc_by_cid, cid, (u32)tm->ccs.count);
    CommandChunk* added = dyn_array_append(&tm->ccs, cc);
    // Chaining reads the stored record's chunk, so it follows the append. That append may have
    // moved the array, which makes older CommandChunk pointers stale.
    task_chain_cc(tm, (u32)tm->ccs.count - 1);
    return added;
}

KnownCommandChunk* task_man_add_known(TaskMan* tm, u32 mirbo_id, const CommandChunk* cc)
{
    task_forget_claim(tm);
    u32 slot = task_take_hold_slot(tm);
    memset(tm->hold_bitmaps.items[slot].bits, 0, TASK_BITMAP_BYTES);
    // cache_edits starts as the command chunk's present edit count and is kept in step by the
    // edits that remove or complete some.
    KnownCommandChunk known = {mirbo_id, cc->cid, cc->edits, 0, 0, slot};
    u32 index = (u32)tm->known.count;
    // The pair should be new to the board: the index keeps the first entry of a key, so
    // task_man_find_known would not return a second one.
    task_index_insert(&tm->known_by_key, task_known_key(mirbo_id, cc->cid), index);
    KnownCommandChunk* added = dyn_array_append(&tm->known, known);
    // The link must exist before task_chain_known writes to it.
    dyn_array_append(&tm->known_next, TASK_NO_KNOWN);
    task_chain_known(tm, index);
    return added;
}

void task_man_remove_cc_at(TaskMan* tm, u16 index)
{
    task_forget_claim(tm);
    if (index >= tm->ccs.count) {
        UTIL_ERROR("qb_server_task_man", "no command chunk at index %u", index);
        return;
    }
    CommandChunk* items = tm->ccs.items;
    // Locks that outlived their owners go with the slot.
    u32 block = tm->slot_lock_block.items[items[index].slot];
    if (block != TASK_NO_LOCK_BLOCK) {
        // Blocks are handed out as all free, so this one is emptied first. Setting the count to 0
        // then lets task_release_lock_block give it back.
        memset((void*)&tm->locks.items[(u64)block * CHUNK_VOXELS], 0, CHUNK_VOXELS * sizeof(EditLock));
        items[index].locks = 0;
        task_release_lock_block(tm, &items[index]);
    }
    task_free_slot(&tm->slot_used, &tm->slot_free_hint, items[index].slot);
    // Has to come before the moves, as it reads the record's cid, chunk and link at this index.
    task_unindex_cc(tm, index);
    // The number of records behind the removed one: removing index 1 of 5 moves 3 down.
    u64 later = tm->ccs.count - index - 1;
    memmove(&items[index], &items[index + 1], later * sizeof(CommandChunk));
    memmove(&tm->chunk_next.items[index], &tm->chunk_next.items[index + 1], later * sizeof(u32));
    tm->ccs.count--;
    tm->chunk_next.count--;
    // The moved records are now one index lower, so each stored index above the removed one
    // follows. Known entries refer to the cid and need no change here.
    task_index_lower_above(&tm->cc_by_cid, index);
    task_index_lower_above(&tm->cc_by_chunk, index);
    task_lower_above(tm->chunk_next.items, tm->chunk_next.count, index);
    task_blocks_changed_from(tm, index);
}

// Frees the entry's hold slot (its bitmap zeroed first when it holds any).
static void task_release_known(TaskMan* tm, const KnownCommandChunk* k)
{
    // holds counts the set bits, so at 0 the bitmap is already zero.
    if (k->holds)
        memset(tm->hold_bitmaps.items[k->hold_slot].bits, 0, TASK_BITMAP_BYTES);
    task_free_slot(&tm->hold_slot_used, &tm->hold_free_hint, k->hold_slot);
}

void task_man_remove_known_at(TaskMan* tm, u32 index)
{
    // Locks the entry owned stay in the command chunk's lock block. When one is cleared later,
    // task_clear_lock finds no entry for its owner and lowers only the command chunk's count.
    task_forget_claim(tm);
    if (index >= tm->known.count) {
        UTIL_ERROR("qb_server_task_man", "no known command chunk at index %u", index);
        return;
    }
    KnownCommandChunk* items = tm->known.items;
    task_release_known(tm, &items[index]);
    memmove(&items[index], &items[index + 1], (tm->known.count - index - 1) * sizeof(KnownCommandChunk));
    tm->known.count--;
    // known_next is not moved along with the entries, because the rebuild writes it anew from
    // their order.
    task_rebuild_known_index(tm);
}

// Removes, in one pass that keeps the order of the rest, every known entry
// the filter picks (releasing its hold slot).
template <typename Filter>
static void task_remove_known_where(TaskMan* tm, Filter picks)
{
    u64 kept = 0;
    for (u64 i = 0; i < tm->known.count; i++) {
        // Taken as a copy, since the kept entries are written over the same array. Of four entries
        // with 1 and 2 picked, entry 3 lands at index 1 and kept ends at 2.
        KnownCommandChunk k = tm->known.items[i];
        if (picks(k))
            task_release_known(tm, &k);
        else
            tm->known.items[kept++] = k;
    }
    // Nothing was picked, so the order and both indexes still hold and the rebuild is spared.
    if (kept == tm->known.count)
        return;
    tm->known.count = kept;
    task_rebuild_known_index(tm);
}

void task_man_forget_cc(TaskMan* tm, u16 cid)
{
    task_remove_known_where(tm, [cid](const KnownCommandChunk& k) { return k.cid == cid; });
}

void task_man_forget_mirbo(TaskMan* tm, u32 mirbo_id)
{
    task_remove_known_where(tm, [mirbo_id](const KnownCommandChunk& k) { return k.mirbo_id == mirbo_id; });
}

// A command chunk whose last edit went: its known entries, its slot, itself.
static void task_drop_cc(TaskMan* tm, u16 index)
{
    // The cid is needed to find the known entries, so they go while the record still exists. Their
    // removal leaves ccs alone, so index stays right for the next call.
    task_man_forget_cc(tm, tm->ccs.items[index].cid);
    task_man_remove_cc_at(tm, index);
}

// ---------------------------------------------------------------------------
// Locks and holds

u32 task_man_lock(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel, u16 affinity)
{
    task_forget_claim(tm);
    // Neither the range nor an existing lock is checked: the voxel must be valid and free, or both
    // counts would take the same lock twice.
    task_writable_locks(tm, cc)[voxel] = EditLock{known->mirbo_id, affinity};
    cc->locks++;
    known->locks++;
    // Names the edit by slot and voxel in one number: slot 2, voxel 5 gives 2 * CHUNK_VOXELS + 5.
    // It stays the same when the record's array index shifts.
    return (u32)cc->slot * CHUNK_VOXELS + (u32)voxel;
}

u32 task_clear_lock(TaskMan* tm, CommandChunk* cc, u32 voxel)
{
    // The voxel must be locked, as cc->locks is lowered unconditionally. The owner is read before
    // the entry is cleared, and the entry is cleared before its block may go back.
    EditLock* lock = &task_writable_locks(tm, cc)[voxel];
    u32 owner = lock->owner;
    *lock = EditLock{0, 0};
    cc->locks--;
    task_release_lock_block(tm, cc);
    KnownCommandChunk* k = task_man_find_known(tm, owner, cc->cid);
    // The owner's entry may have been removed before its lock; then there is no count to lower.
    if (k)
        k->locks--;
    return owner;
}

static bool task_voxel_index_valid(i16 voxel)
{
    return voxel >= 0 && voxel < (i16)CHUNK_VOXELS;
}

void task_man_unlock(TaskMan* tm, CommandChunk* cc, i16 voxel)
{
    task_forget_claim(tm);
    // The range test comes first, as it guards the array access behind it. Owner 0 means free, so
    // no mirbo with locks may have the id 0.
    if (!task_voxel_index_valid(voxel) || task_man_slot_locks(tm, cc)[voxel].owner == 0) {
        UTIL_ERROR("qb_server_task_man", "unlock of a free edit c:%d %d", cc->cid, voxel);
        return;
    }
    task_clear_lock(tm, cc, (u32)voxel);
    // Stamps the region, so that task_man_changed_near reports the edit that has become free.
    task_man_note_change(tm, task_cc_chunk(cc));
}

void task_man_update_affinity(TaskMan* tm, u16 cid, i16 voxel, VoxelPos pos)
{
    task_forget_claim(tm);
    CommandChunk* cc = task_man_get_cc(tm, cid);
    if (!cc || !task_voxel_index_valid(voxel)) {
        UTIL_ERROR("qb_server_task_man", "no edit c:%d %d to update", cid, voxel);
        return;
    }
    // A free edit has no affinity to update, and testing through the read-only view avoids taking
    // a lock block for it.
    if (task_man_slot_locks(tm, cc)[voxel].owner)
        task_writable_locks(tm, cc)[voxel].affinity = task_lock_affinity(cc, (u32)voxel, pos);
}

// Sets the hold bit; counted once however often an edit is held.
static void task_hold(TaskMan* tm, KnownCommandChunk* known, u32 voxel)
{
    u8* bits = task_man_hold_bits(tm, known);
    // Keeps holds equal to the number of set bits, which the clearing and releasing code relies on
    // to skip empty bitmaps.
    if (task_bit_test(bits, voxel))
        return;
    task_bit_set(bits, voxel);
    known->holds++;
}

void task_man_release_to_hold(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel)
{
    // The claimant giving up the edit it claimed last is the one change the
    // next claim can go on from.
    const TaskClaimResume& last = tm->last_claim;
    if (last.mirbo_id != known->mirbo_id || last.cid != cc->cid || last.voxel != (u16)voxel)
        task_forget_claim(tm);
    if (!task_voxel_index_valid(voxel) || task_man_slot_locks(tm, cc)[voxel].owner != known->mirbo_id) {
        UTIL_ERROR("qb_server_task_man", "release of an edit not owned c:%d %d m:%d", cc->cid, voxel,
                   known->mirbo_id);
        return;
    }
    // The entry is at hand, so this does the work of task_clear_lock without its lookup. One lock
    // less and one hold more leave the entry's holds + locks as it was, unless the edit was held
    // already.
    task_writable_locks(tm, cc)[voxel] = EditLock{0, 0};
    cc->locks--;
    task_release_lock_block(tm, cc);
    known->locks--;
    task_hold(tm, known, (u32)voxel);
}

void task_man_add_hold(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel)
{
    task_forget_claim(tm);
    (void)cc;
    if (!task_voxel_index_valid(voxel)) {
        UTIL_ERROR("qb_server_task_man", "hold of voxel index %d", voxel);
        return;
    }
    // Locks are not looked at, so an edit can be held by one mirbo while another has it locked.
    task_hold(tm, known, (u32)voxel);
}

void task_man_drop_hold(TaskMan* tm, KnownCommandChunk* known, u32 voxel)
{
    task_forget_claim(tm);
    u8* holds = task_man_hold_bits(tm, known);
    // Dropping a hold that is not there changes nothing, so task_man_remove_edit can call this for
    // each known entry without asking. The voxel must be in range, as it is not checked here.
    if (!task_bit_test(holds, voxel))
        return;
    task_bit_clear(holds, voxel);
    known->holds--;
}

bool task_man_slot_unlocked(const TaskMan* tm, u16 slot)
{
    u32 block = tm->slot_lock_block.items[slot];
    if (block == TASK_NO_LOCK_BLOCK)
        return true;
    // Looks at the owners themselves instead of a record's lock count, so it needs no more than
    // the slot number.
    const EditLock* locks = &tm->locks.items[(u64)block * CHUNK_VOXELS];
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        if (locks[i].owner)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Finished and completed edits

void task_man_remove_edit(TaskMan* tm, CommandChunk* cc, i16 voxel)
{
    task_forget_claim(tm);
    u8* bits = task_man_edit_bits(tm, cc);
    if (!task_voxel_index_valid(voxel) || !task_bit_test(bits, (u32)voxel)) {
        UTIL_ERROR("qb_server_task_man", "no pending edit c:%d %d to remove", cc->cid, voxel);
        return;
    }
    // Kept in a local because the lock is cleared next, while the owner's entry is adjusted
    // further down.
    u32 owner = task_man_slot_locks(tm, cc)[voxel].owner;
    if (owner) {
        task_writable_locks(tm, cc)[voxel] = EditLock{0, 0};
        cc->locks--;
        task_release_lock_block(tm, cc);
    }
    task_bit_clear(bits, (u32)voxel);
    cc->edits--;
    // The known entries go with the command chunk, so their counts need no update. After this cc
    // points at a removed record, and the caller must not use it.
    if (cc->edits == 0) {
        task_drop_cc(tm, task_man_cc_index(tm, cc));
        return;
    }
    // Each entry loses one edit and, if it had one, its hold on this voxel; the owner's entry also
    // loses the lock. Holds on other voxels stay, unlike in task_man_complete_edits.
    task_for_known_of(tm, cc->cid, [&](KnownCommandChunk* k) {
        k->cache_edits--;
        if (owner && k->mirbo_id == owner)
            k->locks--;
        task_man_drop_hold(tm, k, (u32)voxel);
    });
}

static void task_clear_known_holds(TaskMan* tm, KnownCommandChunk* k)
{
    // At 0 the bitmap is already zero, so entries without holds cost nothing.
    if (!k->holds)
        return;
    memset(task_man_hold_bits(tm, k), 0, TASK_BITMAP_BYTES);
    k->holds = 0;
}

void task_man_complete_edits(TaskMan* tm, u16 index, const u8* voxels, u32* out_owners, u16* out_voxels,
                             u16* out_count, u16* out_done, u8* out_removed)
{
    // voxels is indexed by the same voxel numbers as the edit bits. Owners are appended at
    // *out_count and finished edits added to *out_done, so the caller sets both beforehand and may
    // gather several command chunks into one list; *out_removed is set anew by each call.
    task_forget_claim(tm);
    CommandChunk* q = &tm->ccs.items[index];
    u8* bits = task_man_edit_bits(tm, q);
    u32 done = 0;
    // The set bits in increasing order, a word of the bitmap at a time.
    for (u32 w = 0; w < CHUNK_VOXELS / 64; w++) {
        u64 word;
        // A copy, so clearing bits in the bitmap below does not disturb the loop. Taking bit
        // numbers from the word needs a little-endian host, where the first byte holds bits 0 to
        // 7.
        memcpy(&word, bits + w * 8, sizeof word);
        for (; word; word &= word - 1) {
            // In word 2 a lowest set bit of 5 is voxel 2 * 64 + 5 = 133. The loop step word &=
            // word - 1 then clears that bit.
            u32 i = w * 64 + (u32)__builtin_ctzll(word);
            // Finished means that the designation would leave the voxel as it is; while it would
            // still change it, the edit stays pending.
            if (voxels[i] != voxel_designation_result(q->type, voxels[i]))
                continue;
            u32 owner = task_man_slot_locks(tm, q)[i].owner;
            if (owner) {
                out_owners[*out_count] = owner;
                out_voxels[*out_count] = (u16)i;
                // Also lowers the owner's known entry and gives the lock block back after the last
                // lock, so the view of the locks is fetched again for each edit.
                task_clear_lock(tm, q, i);
                (*out_count)++;
            }
            done++;
            task_bit_clear(bits, i);
            q->edits--;
        }
    }
    *out_done = (u16)(*out_done + done);
    if (q->edits == 0) {
        *out_removed = 1;
        // The chunk is read from q, so the change is noted before the record is dropped.
        task_man_note_change(tm, task_cc_chunk(q));
        task_drop_cc(tm, index);
        return;
    }
    *out_removed = 0;
    // No edit was finished, so known entries keep their holds and no region is stamped.
    if (done == 0)
        return;
    task_man_note_change(tm, task_cc_chunk(q));
    task_for_known_of(tm, q->cid, [&](KnownCommandChunk* k) {
        // Set to the true count rather than lowered step by step. One finished edit is enough to
        // clear all holds on this command chunk, those on edits still pending included.
        k->cache_edits = q->edits;
        task_clear_known_holds(tm, k);
    });
}

// ---------------------------------------------------------------------------
// Holds

void task_man_clear_all_holds(TaskMan* tm)
{
    task_forget_claim(tm);
    for (u64 i = 0; i < tm->known.count; i++)
        task_clear_known_holds(tm, &tm->known.items[i]);
    // With their holds gone, entries without locks carry nothing but a cached count and are
    // removed; the ones with locks stay, as those locks are counted there.
    task_remove_known_where(tm, [](const KnownCommandChunk& k) { return k.locks == 0; });
    // One stamp for the whole board: at serial 7 this stores 8, above any region's stamp so far,
    // and task_man_changed_near starts from it.
    tm->all_changed_at = ++tm->change_serial;
}

void task_man_clear_holds_of(TaskMan* tm, u32 mirbo_id)
{
    // Unlike task_man_clear_all_holds, this keeps the entries and stamps nothing.
    task_forget_claim(tm);
    for (u64 i = 0; i < tm->known.count; i++) {
        if (tm->known.items[i].mirbo_id == mirbo_id)
            task_clear_known_holds(tm, &tm->known.items[i]);
    }
}

// The cids of the command chunks whose chunk is pos or one of its six face
// neighbours (a squared chunk distance below 2), each once: from the chunk
// index, or by a scan of the board for the differential tests.
static u64 task_cids_near(const TaskMan* tm, ChunkPos pos, u16* cids)
{
    // cids needs room for ccs.count entries, which is enough because a command chunk lies in one
    // chunk and the seven positions differ. The two ways can list the cids in a different order.
    u64 n = 0;
    if (tm->scan_whole_board) {
        for (u64 i = 0; i < tm->ccs.count; i++) {
            const CommandChunk* cc = &tm->ccs.items[i];
            i32 dx = cc->cx - pos.x, dy = cc->cy - pos.y, dz = cc->cz - pos.z;
            // (1,0,0) away gives 1 and counts; (1,1,0) away gives 2 and does not.
            if (dx * dx + dy * dy + dz * dz < 2)
                cids[n++] = cc->cid;
        }
        return n;
    }
    static const i32 NEAR[7][3] = {{0, 0, 0},  {1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                   {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const i32* d : NEAR) {
        // Worked out in i32, since in i16 a step past 32767 would wrap to the far end and find
        // chunks that are not neighbours.
        i32 x = pos.x + d[0], y = pos.y + d[1], z = pos.z + d[2];
        // A neighbour past the coordinates' range is no chunk of the board.
        if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX || z < INT16_MIN ||
            z > INT16_MAX)
            continue;
        for (u32 j = task_man_first_in_chunk(tm, ChunkPos{(i16)x, (i16)y, (i16)z}); j != TASK_NO_CC;
             j = task_man_next_in_chunk(tm, j))
            cids[n++] = tm->ccs.items[j].cid;
    }
    return n;
}

bool task_man_clear_holds_near(TaskMan* tm, ChunkPos pos)
{
    task_forget_claim(tm);
    // Pushed with room for the whole board and popped below once the cids are used; a return added
    // in between would have to pop it too.
    u16* cids = scratch_stack_push_array<u16>(tm->scratch, tm->ccs.count);
    u64 n = task_cids_near(tm, pos, cids);
    bool cleared = false;
    for (u64 j = 0; j < n; j++) {
        task_for_known_of(tm, cids[j], [&](KnownCommandChunk* k) {
            // Must be read before the next line sets the count to 0.
            cleared = cleared || k->holds;
            task_clear_known_holds(tm, k);
        });
    }
    scratch_stack_pop(tm->scratch);
    // A worked voxel changed the terrain there, whatever holds it cleared.
    task_man_note_change(tm, pos);
    return cleared;
}

void task_man_note_change(TaskMan* tm, ChunkPos pos)
{
    // The serial rises first, so stamps start at 1 and a later change has the larger one. A region
    // keeps just its latest.
    tm->region_changed_at[chunk_graph_region_key(chunk_graph_sector_key(pos))] = ++tm->change_serial;
}

u32 task_man_changed_near(const TaskMan* tm, RegionKey key)
{
    // The latest stamp among the region, its eight neighbours and the board-wide one. If it is no
    // larger than a change_serial read earlier, no change has been noted there since.
    u32 latest = tm->all_changed_at;
    i8 rx = chunk_graph_region_x(key), ry = chunk_graph_region_y(key);
    for (i32 dx = -1; dx <= 1; dx++) {
        for (i32 dy = -1; dy <= 1; dy++) {
            // The casts to i8 wrap at the edge of the range: next to 127 comes -128.
            u32 at = tm->region_changed_at[chunk_graph_region_key_xy((i8)(rx + dx), (i8)(ry + dy))];
            latest = at > latest ? at : latest;
        }
    }
    return latest;
}

// ---------------------------------------------------------------------------
// Debug text

// Measures the line, then writes it with its terminator; the next line
// starts after that.
__attribute__((format(printf, 3, 4))) static u64 task_line(char* out, u64 used, const char* format, ...)
{
    // Measuring uses up an argument list, so it gets its own copy and args is left for the
    // writing.
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // The size is the measured length plus the terminator, so the line is not cut. The room in out
    // is not checked here; the caller must provide enough.
    vsnprintf(out + used, (size_t)n + 1, format, args);
    va_end(args);
    // A line of 5 characters written at 0 takes 6 bytes, and the next one starts at 6. The buffer
    // is thus a row of terminated strings, and printing it as one string shows just the first
    // line.
    return used + (u64)n + 1;
}

// x is in the low four bits, y in the next four, and the layers above them count down from z = 15:
// 291 (0x123) gives x 3, y 2, z 14.
static void task_local(u32 i, u32* lx, u32* ly, u32* lz)
{
    *lx = i & 15;
    *ly = (i >> 4) & 15;
    *lz = 15 - (i >> 8);
}

// Returns the bytes used, terminators included, which is where the last line ends.
u64 task_man_log_edits(TaskMan* tm, const CommandChunk* cc, char* out)
{
    u64 used = task_line(out, 0, "logging edits for c:%d (%d,%d,%d) v:%s\n", cc->cid, cc->cx, cc->cy, cc->cz,
                         voxel_type_name((i8)cc->type));
    const u8* bits = task_man_edit_bits(tm, cc);
    // Without a lock block this is the shared zero block, so such edits print owner 0 and affinity
    // 0.
    const EditLock* locks = task_man_slot_locks(tm, cc);
    int listed = 0;
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        if (!task_bit_test(bits, i))
            continue;
        u32 lx, ly, lz;
        task_local(i, &lx, &ly, &lz);
        used = task_line(out, used, "  edit %d (%d,%d,%d) lockm:%d affinity:%u\n", i, lx, ly, lz,
                         locks[i].owner, locks[i].affinity);
        listed++;
    }
    return task_line(out, used, "  %d edits\n", listed);
}

u64 task_man_log_holds(TaskMan* tm, const KnownCommandChunk* known, char* out)
{
    u64 used = task_line(out, 0, "logging holds for c:%d m:%d\n", known->cid, known->mirbo_id);
    const u8* holds = task_man_hold_bits(tm, known);
    int listed = 0;
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        if (!task_bit_test(holds, i))
            continue;
        u32 lx, ly, lz;
        task_local(i, &lx, &ly, &lz);
        used = task_line(out, used, "  holds %d (%d,%d,%d)\n", i, lx, ly, lz);
        listed++;
    }
    return task_line(out, used, "  %d holds\n", listed);
}

u64 task_man_log_known(TaskMan* tm, u32 mirbo_id, char* out)
{
    u64 used = task_line(out, 0, "known command chunks for mid %d:\n", mirbo_id);
    // There is no index by mirbo alone, so this goes through all known entries.
    for (u64 k = 0; k < tm->known.count; k++) {
        const KnownCommandChunk* known = &tm->known.items[k];
        if (known->mirbo_id != mirbo_id)
            continue;
        const CommandChunk* cc = task_man_get_cc(tm, known->cid);
        // An entry can outlive its command chunk when that was removed by index alone; then just
        // the entry's own line is written.
        if (cc)
            used = task_line(out, used, "  cc: cid %d (%d,%d,%d) edits:%d locks:%d available:%c\n", cc->cid,
                             cc->cx, cc->cy, cc->cz, cc->edits, cc->locks, cc->edits > cc->locks ? 'o' : 'x');
        // The mirbo's view can differ from the board's: with 3 edits and 2 locks the line above
        // says o, while an entry with those 2 locks, 1 hold and cache_edits 3 says x here.
        used = task_line(out, used, "    cck: i:%d cache_edits:%d holds:%d locks:%d seems_available:%c\n",
                         (int)k, known->cache_edits, known->holds, known->locks,
                         known->holds + known->locks < known->cache_edits ? 'o' : 'x');
    }
    return used;
}
