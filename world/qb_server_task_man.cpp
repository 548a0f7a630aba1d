#include "world/qb_server_task_man.h"

#include "base/qb_util.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const u64 TASK_CC_RESERVE = 10;
static const u64 TASK_SLOT_RESERVE = 10;
static const u64 TASK_KNOWN_RESERVE = 10;
static const u64 TASK_HOLD_SLOT_RESERVE = 20;
static const u64 TASK_NO_BEST_DISTANCE = 9999999999ull;
static const u64 TASK_INDEX_EMPTY = UINT64_MAX;

// ---------------------------------------------------------------------------
// The hash index beside the ordered arrays.

static u64 task_index_hash(u64 key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return key;
}

static void task_index_free(TaskIndex* index)
{
    free(index->keys);
    free(index->values);
    *index = {};
}

static void task_index_clear(TaskIndex* index)
{
    for (u64 i = 0; i < index->capacity; i++)
        index->keys[i] = TASK_INDEX_EMPTY;
    index->count = 0;
}

static void task_index_place(TaskIndex* index, u64 key, u32 value)
{
    u64 mask = index->capacity - 1;
    for (u64 at = task_index_hash(key) & mask;; at = (at + 1) & mask) {
        if (index->keys[at] == key)
            return; // the first record with a key is the one lookups find
        if (index->keys[at] == TASK_INDEX_EMPTY) {
            index->keys[at] = key;
            index->values[at] = value;
            index->count++;
            return;
        }
    }
}

// Room for n keys at a load of at most one half; rehashes when it grows.
static void task_index_reserve(TaskIndex* index, u64 n)
{
    if (n * 2 <= index->capacity)
        return;
    u64 capacity = index->capacity ? index->capacity : 64;
    while (n * 2 > capacity)
        capacity *= 2;
    TaskIndex old = *index;
    index->capacity = capacity;
    index->keys = (u64*)malloc(capacity * sizeof(u64));
    index->values = (u32*)malloc(capacity * sizeof(u32));
    if (!index->keys || !index->values)
        exit(1);
    task_index_clear(index);
    for (u64 i = 0; i < old.capacity; i++) {
        if (old.keys[i] != TASK_INDEX_EMPTY)
            task_index_place(index, old.keys[i], old.values[i]);
    }
    task_index_free(&old);
}

static void task_index_insert(TaskIndex* index, u64 key, u32 value)
{
    task_index_reserve(index, index->count + 1);
    task_index_place(index, key, value);
}

// The value of the key, inserted as fresh when the key was missing.
static u32* task_index_value(TaskIndex* index, u64 key, u32 fresh)
{
    task_index_reserve(index, index->count + 1);
    u64 mask = index->capacity - 1;
    u64 at = task_index_hash(key) & mask;
    while (index->keys[at] != key && index->keys[at] != TASK_INDEX_EMPTY)
        at = (at + 1) & mask;
    if (index->keys[at] == TASK_INDEX_EMPTY) {
        index->keys[at] = key;
        index->values[at] = fresh;
        index->count++;
    }
    return &index->values[at];
}

static i64 task_index_find(const TaskIndex* index, u64 key)
{
    if (index->capacity == 0)
        return -1;
    u64 mask = index->capacity - 1;
    for (u64 at = task_index_hash(key) & mask;; at = (at + 1) & mask) {
        if (index->keys[at] == key)
            return index->values[at];
        if (index->keys[at] == TASK_INDEX_EMPTY)
            return -1;
    }
}

// Takes the key out, moving later keys of its probe run back so that
// lookups still find them.
static void task_index_erase(TaskIndex* index, u64 key)
{
    if (index->capacity == 0)
        return;
    u64 mask = index->capacity - 1;
    u64 hole = task_index_hash(key) & mask;
    while (index->keys[hole] != key) {
        if (index->keys[hole] == TASK_INDEX_EMPTY)
            return;
        hole = (hole + 1) & mask;
    }
    for (u64 at = (hole + 1) & mask; index->keys[at] != TASK_INDEX_EMPTY; at = (at + 1) & mask) {
        u64 home = task_index_hash(index->keys[at]) & mask;
        // It stays when its home lies after the hole, up to where it is.
        bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
        if (stays)
            continue;
        index->keys[hole] = index->keys[at];
        index->values[hole] = index->values[at];
        hole = at;
    }
    index->keys[hole] = TASK_INDEX_EMPTY;
    index->count--;
}

// Record indexes above a removed one move down by one.
static void task_lower_above(u32* values, u64 n, u32 removed)
{
    for (u64 i = 0; i < n; i++)
        values[i] -= values[i] > removed && values[i] != TASK_NO_CC;
}

static void task_index_lower_above(TaskIndex* index, u32 removed)
{
    task_lower_above(index->values, index->capacity, removed);
}

static u64 task_known_key(u32 mirbo_id, u16 cid)
{
    return ((u64)mirbo_id << 16) | cid;
}

static u64 task_chunk_key(ChunkPos p)
{
    return (u64)(u16)p.x | ((u64)(u16)p.y << 16) | ((u64)(u16)p.z << 32);
}

static ChunkPos task_cc_chunk(const CommandChunk* cc)
{
    return ChunkPos{cc->cx, cc->cy, cc->cz};
}

// Chains command chunk i at the end of its chunk's list.
static void task_chain_cc(TaskMan* tm, u32 i)
{
    dyn_array_reserve(&tm->chunk_next, tm->ccs.capacity);
    tm->chunk_next.count = tm->ccs.count;
    tm->chunk_next.items[i] = TASK_NO_CC;
    u32* at = task_index_value(&tm->cc_by_chunk, task_chunk_key(task_cc_chunk(&tm->ccs.items[i])), i);
    if (*at == i)
        return;
    u32 last = *at;
    while (tm->chunk_next.items[last] != TASK_NO_CC)
        last = tm->chunk_next.items[last];
    tm->chunk_next.items[last] = i;
}

// The claim's block bounds from the block of that index on are out of date.
static void task_blocks_changed_from(TaskMan* tm, u64 index)
{
    tm->blocks_valid = std::min(tm->blocks_valid, index / TASK_BLOCK_CCS);
}

// Takes command chunk i out of the cid index and out of its chunk's list.
static void task_unindex_cc(TaskMan* tm, u32 i)
{
    const CommandChunk* cc = &tm->ccs.items[i];
    task_index_erase(&tm->cc_by_cid, cc->cid);
    u64 key = task_chunk_key(task_cc_chunk(cc));
    u32* head = task_index_value(&tm->cc_by_chunk, key, TASK_NO_CC);
    u32 next = tm->chunk_next.items[i];
    if (*head == i) {
        if (next == TASK_NO_CC)
            task_index_erase(&tm->cc_by_chunk, key);
        else
            *head = next;
        return;
    }
    u32 before = *head;
    while (tm->chunk_next.items[before] != i)
        before = tm->chunk_next.items[before];
    tm->chunk_next.items[before] = next;
}

// Puts known entry i first in its command chunk's chain.
static void task_chain_known(TaskMan* tm, u32 i)
{
    u32* first = task_index_value(&tm->known_by_cid, tm->known.items[i].cid, TASK_NO_KNOWN);
    tm->known_next.items[i] = *first;
    *first = i;
}

// Removals move later records down: the indexes are built again.
static void task_rebuild_known_index(TaskMan* tm)
{
    task_index_clear(&tm->known_by_key);
    task_index_clear(&tm->known_by_cid);
    tm->known_next.count = tm->known.count;
    for (u64 i = 0; i < tm->known.count; i++) {
        const KnownCommandChunk* k = &tm->known.items[i];
        task_index_insert(&tm->known_by_key, task_known_key(k->mirbo_id, k->cid), (u32)i);
        task_chain_known(tm, (u32)i);
    }
}

// Visits every known entry of the command chunk (which may change them but
// not add or remove any): through its chain, or by a scan of them all for
// the differential tests.
template <typename Visit>
static void task_for_known_of(TaskMan* tm, u16 cid, Visit visit)
{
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
    memset((void*)(blocks->items + blocks->count), 0, (count - blocks->count) * sizeof(T));
    blocks->count = count;
}

static u32 task_take_slot(DynArray<u8>* used, u32* free_hint)
{
    for (u64 i = *free_hint; i < used->count; i++) {
        if (!used->items[i]) {
            used->items[i] = 1;
            *free_hint = (u32)i + 1;
            return (u32)i;
        }
    }
    dyn_array_append(used, 1);
    *free_hint = (u32)used->count;
    return (u32)used->count - 1;
}

static void task_free_slot(DynArray<u8>* used, u32* free_hint, u32 slot)
{
    used->items[slot] = 0;
    if (slot < *free_hint)
        *free_hint = slot;
}

// New slots have no lock block.
static void task_grow_slots(TaskMan* tm)
{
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
        task_grow_blocks(&tm->locks, tm->lock_block_used.capacity * CHUNK_VOXELS);
    }
    return &tm->locks.items[(u64)*block * CHUNK_VOXELS];
}

// A command chunk whose last lock went gives its block back (all free, as
// every lock is counted).
static void task_release_lock_block(TaskMan* tm, const CommandChunk* cc)
{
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

// A change to the board that the last claim's walk may have read: the next
// claim walks the whole board.
static void task_forget_claim(TaskMan* tm)
{
    tm->last_claim.mirbo_id = 0;
}

// ---------------------------------------------------------------------------
// Lifecycle and lookups

void task_man_init(TaskMan* tm, ObjMan* objman, ScratchStack* scratch)
{
    *tm = {};
    tm->objman = objman;
    tm->scratch = scratch;
    dyn_array_reserve(&tm->ccs, TASK_CC_RESERVE);
    dyn_array_reserve(&tm->slot_used, TASK_SLOT_RESERVE);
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
}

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
}

CommandChunk* task_man_get_cc(TaskMan* tm, u16 cid)
{
    i64 i = task_index_find(&tm->cc_by_cid, cid);
    return i < 0 ? nullptr : &tm->ccs.items[i];
}

u32 task_man_first_in_chunk(const TaskMan* tm, ChunkPos pos)
{
    i64 i = task_index_find(&tm->cc_by_chunk, task_chunk_key(pos));
    return i < 0 ? TASK_NO_CC : (u32)i;
}

CommandChunk* task_man_find_cc(TaskMan* tm, ChunkPos pos, u8 type)
{
    for (u32 i = task_man_first_in_chunk(tm, pos); i != TASK_NO_CC; i = task_man_next_in_chunk(tm, i))
        if (tm->ccs.items[i].type == type)
            return &tm->ccs.items[i];
    return nullptr;
}

u32 task_man_first_known_of(const TaskMan* tm, u16 cid)
{
    i64 i = task_index_find(&tm->known_by_cid, cid);
    return i < 0 ? TASK_NO_KNOWN : (u32)i;
}

KnownCommandChunk* task_man_find_known(TaskMan* tm, u32 mirbo_id, u16 cid)
{
    i64 i = task_index_find(&tm->known_by_key, task_known_key(mirbo_id, cid));
    return i < 0 ? nullptr : &tm->known.items[i];
}

u16 task_man_cc_index(const TaskMan* tm, const CommandChunk* cc)
{
    return (u16)(cc - tm->ccs.items);
}

u32 task_man_known_index(const TaskMan* tm, const KnownCommandChunk* known)
{
    return (u32)(known - tm->known.items);
}

u8* task_man_edit_bits(TaskMan* tm, const CommandChunk* cc)
{
    return tm->edit_bitmaps.items[cc->slot].bits;
}

const EditLock* task_man_slot_locks(const TaskMan* tm, const CommandChunk* cc)
{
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
    task_forget_claim(tm);
    if (tm->ccs.count >= TASK_MAX_COMMAND_CHUNKS)
        return nullptr;
    u16 cid = (u16)(tm->last_cid + 1);
    while (task_man_get_cc(tm, cid)) // only after the counter wrapped
        cid = (u16)(cid + 1);
    tm->last_cid = cid;
    u32 slot = task_take_edit_slot(tm);
    memset(tm->edit_bitmaps.items[slot].bits, 0, TASK_BITMAP_BYTES);
    CommandChunk cc = {cid, pos.x, pos.y, pos.z, (u16)slot, type, 0, 0};
    task_blocks_changed_from(tm, tm->ccs.count);
    task_index_insert(&tm->cc_by_cid, cid, (u32)tm->ccs.count);
    CommandChunk* added = dyn_array_append(&tm->ccs, cc);
    task_chain_cc(tm, (u32)tm->ccs.count - 1);
    return added;
}

KnownCommandChunk* task_man_add_known(TaskMan* tm, u32 mirbo_id, const CommandChunk* cc)
{
    task_forget_claim(tm);
    u32 slot = task_take_hold_slot(tm);
    memset(tm->hold_bitmaps.items[slot].bits, 0, TASK_BITMAP_BYTES);
    KnownCommandChunk known = {mirbo_id, cc->cid, cc->edits, 0, 0, slot};
    u32 index = (u32)tm->known.count;
    task_index_insert(&tm->known_by_key, task_known_key(mirbo_id, cc->cid), index);
    KnownCommandChunk* added = dyn_array_append(&tm->known, known);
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
        memset((void*)&tm->locks.items[(u64)block * CHUNK_VOXELS], 0, CHUNK_VOXELS * sizeof(EditLock));
        items[index].locks = 0;
        task_release_lock_block(tm, &items[index]);
    }
    task_free_slot(&tm->slot_used, &tm->slot_free_hint, items[index].slot);
    task_unindex_cc(tm, index);
    u64 later = tm->ccs.count - index - 1;
    memmove(&items[index], &items[index + 1], later * sizeof(CommandChunk));
    memmove(&tm->chunk_next.items[index], &tm->chunk_next.items[index + 1], later * sizeof(u32));
    tm->ccs.count--;
    tm->chunk_next.count--;
    task_index_lower_above(&tm->cc_by_cid, index);
    task_index_lower_above(&tm->cc_by_chunk, index);
    task_lower_above(tm->chunk_next.items, tm->chunk_next.count, index);
    task_blocks_changed_from(tm, index);
}

// Frees the entry's hold slot (its bitmap zeroed first when it holds any).
static void task_release_known(TaskMan* tm, const KnownCommandChunk* k)
{
    if (k->holds)
        memset(tm->hold_bitmaps.items[k->hold_slot].bits, 0, TASK_BITMAP_BYTES);
    task_free_slot(&tm->hold_slot_used, &tm->hold_free_hint, k->hold_slot);
}

void task_man_remove_known_at(TaskMan* tm, u32 index)
{
    task_forget_claim(tm);
    if (index >= tm->known.count) {
        UTIL_ERROR("qb_server_task_man", "no known command chunk at index %u", index);
        return;
    }
    KnownCommandChunk* items = tm->known.items;
    task_release_known(tm, &items[index]);
    memmove(&items[index], &items[index + 1], (tm->known.count - index - 1) * sizeof(KnownCommandChunk));
    tm->known.count--;
    task_rebuild_known_index(tm);
}

// Removes, in one pass that keeps the order of the rest, every known entry
// the filter picks (releasing its hold slot).
template <typename Filter>
static void task_remove_known_where(TaskMan* tm, Filter picks)
{
    u64 kept = 0;
    for (u64 i = 0; i < tm->known.count; i++) {
        KnownCommandChunk k = tm->known.items[i];
        if (picks(k))
            task_release_known(tm, &k);
        else
            tm->known.items[kept++] = k;
    }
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
    task_man_forget_cc(tm, tm->ccs.items[index].cid);
    task_man_remove_cc_at(tm, index);
}

// ---------------------------------------------------------------------------
// Scores

u16 task_man_affinity(TaskEditKind kind, i16 dz, i16 d)
{
    i32 c0;
    if (kind == TASK_REMOVAL) {
        if (dz <= 0)
            c0 = d + 5;
        else if (dz <= 4)
            c0 = d - 2 * dz + 5;
        else
            c0 = d - 5;
    } else {
        if (dz >= 0)
            c0 = d + 5;
        else if (dz >= -4)
            c0 = d + 2 * dz + 5;
        else
            c0 = d - 5;
    }
    i16 c = (i16)c0;
    if (c >= 257)
        c = (i16)(256 + (i16)(c - 256) / 32);
    return (u16)(32768 - c);
}

TaskEditKind task_man_edit_kind(u8 type)
{
    return gvoxeltypes.designation.member[type] ? TASK_REMOVAL : TASK_PLACEMENT;
}

// Global voxel coordinates: 16 x chunk + local on each axis.
struct TaskVoxel {
    i32 x, y, z;
};

static TaskVoxel task_global(VoxelPos p)
{
    return {p.cx * 16 + p.x, p.cy * 16 + p.y, p.cz * 16 + p.z};
}

static u16 task_score(TaskEditKind kind, TaskVoxel edit, TaskVoxel mirbo)
{
    i32 dz = edit.z - mirbo.z;
    i32 d = abs(edit.x - mirbo.x) + abs(edit.y - mirbo.y) + abs(dz);
    return task_man_affinity(kind, (i16)dz, (i16)d);
}

static TaskVoxel task_edit_voxel(const CommandChunk* cc, u32 i)
{
    return {cc->cx * 16 + (i32)(i & 15), cc->cy * 16 + (i32)((i >> 4) & 15),
            cc->cz * 16 + (15 - (i32)(i >> 8))};
}

u16 task_man_edit_score(const CommandChunk* cc, u32 voxel, VoxelPos pos)
{
    return task_score(task_man_edit_kind(cc->type), task_edit_voxel(cc, voxel), task_global(pos));
}

// Whether a mirbo at pos stands in the voxel that the edit is to fill.
static bool task_stands_in(const CommandChunk* cc, u32 voxel, VoxelPos pos)
{
    return task_man_edit_kind(cc->type) == TASK_PLACEMENT && pos.cx == cc->cx && pos.cy == cc->cy &&
           pos.cz == cc->cz && chunk_graph_voxel_index_of(pos) == voxel;
}

// The affinity of a lock whose owner is at pos.
static u16 task_lock_affinity(const CommandChunk* cc, u32 voxel, VoxelPos pos)
{
    return task_stands_in(cc, voxel, pos) ? TASK_AFFINITY_STANDING : task_man_edit_score(cc, voxel, pos);
}

// ---------------------------------------------------------------------------
// Locks and holds

u32 task_man_lock(TaskMan* tm, CommandChunk* cc, KnownCommandChunk* known, i16 voxel, u16 affinity)
{
    task_forget_claim(tm);
    task_writable_locks(tm, cc)[voxel] = EditLock{known->mirbo_id, affinity};
    cc->locks++;
    known->locks++;
    return (u32)cc->slot * CHUNK_VOXELS + (u32)voxel;
}

// Clears an owned lock; the owner's entry for the command chunk, when there
// still is one, loses it. Returns the owner.
static u32 task_clear_lock(TaskMan* tm, CommandChunk* cc, u32 voxel)
{
    EditLock* lock = &task_writable_locks(tm, cc)[voxel];
    u32 owner = lock->owner;
    *lock = EditLock{0, 0};
    cc->locks--;
    task_release_lock_block(tm, cc);
    KnownCommandChunk* k = task_man_find_known(tm, owner, cc->cid);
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
    if (!task_voxel_index_valid(voxel) || task_man_slot_locks(tm, cc)[voxel].owner == 0) {
        UTIL_ERROR("qb_server_task_man", "unlock of a free edit c:%d %d", cc->cid, voxel);
        return;
    }
    task_clear_lock(tm, cc, (u32)voxel);
}

void task_man_update_affinity(TaskMan* tm, u16 cid, i16 voxel, VoxelPos pos)
{
    task_forget_claim(tm);
    CommandChunk* cc = task_man_get_cc(tm, cid);
    if (!cc || !task_voxel_index_valid(voxel)) {
        UTIL_ERROR("qb_server_task_man", "no edit c:%d %d to update", cid, voxel);
        return;
    }
    if (task_man_slot_locks(tm, cc)[voxel].owner)
        task_writable_locks(tm, cc)[voxel].affinity = task_lock_affinity(cc, (u32)voxel, pos);
}

// Sets the hold bit; counted once however often an edit is held.
static void task_hold(TaskMan* tm, KnownCommandChunk* known, u32 voxel)
{
    u8* bits = task_man_hold_bits(tm, known);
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
    task_hold(tm, known, (u32)voxel);
}

void task_man_drop_hold(TaskMan* tm, KnownCommandChunk* known, u32 voxel)
{
    task_forget_claim(tm);
    u8* holds = task_man_hold_bits(tm, known);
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
    const EditLock* locks = &tm->locks.items[(u64)block * CHUNK_VOXELS];
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        if (locks[i].owner)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Claim

// The bitmaps whose bits cost a penalty for edits of one command chunk:
// siblings (same chunk and kind) at the front, level neighbours (the chunk
// above for a removal, below for a placement) at the back.
struct TaskNeighbours {
    const u8** bitmaps;
    u64 capacity;
    u64 siblings;
    u64 levels;
};

static void task_collect_neighbours(TaskMan* tm, u64 q_index, TaskEditKind kind, TaskNeighbours* out)
{
    const CommandChunk* q = &tm->ccs.items[q_index];
    out->siblings = 0;
    out->levels = 0;
    for (u32 j = task_man_first_in_chunk(tm, task_cc_chunk(q)); j != TASK_NO_CC;
         j = task_man_next_in_chunk(tm, j)) {
        const CommandChunk* d = &tm->ccs.items[j];
        if (j != q_index && task_man_edit_kind(d->type) == kind)
            out->bitmaps[out->siblings++] = task_man_edit_bits(tm, d);
    }
    ChunkPos level = {q->cx, q->cy, (i16)(kind == TASK_REMOVAL ? q->cz + 1 : q->cz - 1)};
    for (u32 j = task_man_first_in_chunk(tm, level); j != TASK_NO_CC; j = task_man_next_in_chunk(tm, j)) {
        const CommandChunk* d = &tm->ccs.items[j];
        if (task_man_edit_kind(d->type) == kind)
            out->bitmaps[out->capacity - 1 - out->levels++] = task_man_edit_bits(tm, d);
    }
}

// The penalty of edit i: 100 per bitmap with the neighbour voxel's bit set,
// the neighbour being above a removal and below a placement.
static i32 task_penalised(const u8* own, const TaskNeighbours* nb, TaskEditKind kind, u32 i, i32 t, i32 best,
                          const EditLock* lock, bool* dropped)
{
    u32 lz = 15 - (i >> 8);
    bool inside = kind == TASK_REMOVAL ? lz <= 14 : lz >= 1;
    *dropped = false;
    auto penalise = [&](const u8* bits, u32 at) {
        if (*dropped || !task_bit_test(bits, at))
            return;
        t -= TASK_PENALTY;
        if (t < best || (lock->owner && t <= (i32)lock->affinity))
            *dropped = true;
    };
    if (inside) {
        u32 at = kind == TASK_REMOVAL ? i - 256 : i + 256;
        penalise(own, at);
        for (u64 s = 0; s < nb->siblings; s++)
            penalise(nb->bitmaps[s], at);
    } else {
        u32 at = kind == TASK_REMOVAL ? i + 15 * 256 : i - 15 * 256;
        for (u64 l = 0; l < nb->levels; l++)
            penalise(nb->bitmaps[nb->capacity - 1 - l], at);
    }
    return t;
}

// The score of a command chunk's edits, split by axis: c0 is |dx| + |dy| plus
// a part of dz by the kind's rule, so one table per axis gives every edit's
// c0 with two additions, and their minima bound the chunk's best score. Only
// where no c0 of the chunk leaves 16 bits (exact); elsewhere every edit is
// scored whole.
struct TaskScoreTable {
    i32 x[16], y[16], z[16];
    i32 min_x, min_y;
    i32 min_c0;
    bool exact;
};

static i32 task_dz_part(TaskEditKind kind, i32 dz)
{
    if (kind == TASK_REMOVAL)
        return dz <= 4 ? 5 - dz : dz - 5;
    return dz >= -4 ? dz + 5 : -dz - 5;
}

static u16 task_compressed_score(i32 c0)
{
    i32 c = c0 < 257 ? c0 : 256 + (c0 - 256) / 32;
    return (u16)(32768 - c);
}

// The largest c0 (not below 0) whose score beats best; -1 when none does.
static i32 task_c0_beating(i32 best)
{
    i32 c = 32768 - best - 1;
    if (c < 0)
        return -1;
    return c < 256 ? c : 256 + (c - 256) * 32 + 31;
}

static void task_score_table(TaskEditKind kind, const CommandChunk* q, TaskVoxel mirbo, TaskScoreTable* table)
{
    i32 min_x = INT32_MAX, min_y = INT32_MAX, min_z = INT32_MAX, max_d = 0, max_x = 0, max_y = 0, max_dz = 0;
    for (i32 l = 0; l < 16; l++) {
        i32 dx = abs(q->cx * 16 + l - mirbo.x), dy = abs(q->cy * 16 + l - mirbo.y);
        i32 dz = q->cz * 16 + l - mirbo.z;
        table->x[l] = dx;
        table->y[l] = dy;
        table->z[l] = task_dz_part(kind, dz);
        min_x = dx < min_x ? dx : min_x;
        min_y = dy < min_y ? dy : min_y;
        min_z = table->z[l] < min_z ? table->z[l] : min_z;
        max_x = dx > max_x ? dx : max_x;
        max_y = dy > max_y ? dy : max_y;
        max_dz = abs(dz) > max_dz ? abs(dz) : max_dz;
    }
    max_d = max_x + max_y + max_dz;
    table->exact = max_d + 5 <= INT16_MAX;
    table->min_x = min_x;
    table->min_y = min_y;
    table->min_c0 = min_x + min_y + min_z;
}

// The 16 bits of a row (ly in a layer) of a bitmap.
static u32 task_row(const u8* bits, u32 row)
{
    return (u32)bits[row * 2] | (u32)bits[row * 2 + 1] << 8;
}

// The edits of a row whose x part (|to_x + lx|) is at most reach.
static u32 task_row_reach(i32 reach, i32 to_x)
{
    i32 lo = std::max(0, -to_x - reach), hi = std::min(15, -to_x + reach);
    if (reach < 0 || lo > hi)
        return 0;
    return ((2u << hi) - 1) & ~((1u << lo) - 1);
}

// The edits of the row that cost at least one penalty: those whose
// neighbour voxel (above a removal, below a placement) is pending in the
// command chunk's own bitmap or a sibling's when it lies in the same chunk,
// or in a level neighbour's across the chunk border.
static u32 task_penalty_row(const u8* own, const TaskNeighbours* nb, TaskEditKind kind, u32 row)
{
    const u32 rows = CHUNK_VOXELS / 16;
    bool inside = kind == TASK_REMOVAL ? row >= 16 : row < rows - 16;
    u32 mask = 0;
    if (inside) {
        u32 at = kind == TASK_REMOVAL ? row - 16 : row + 16;
        mask = task_row(own, at);
        for (u64 s = 0; s < nb->siblings; s++)
            mask |= task_row(nb->bitmaps[s], at);
    } else {
        u32 at = kind == TASK_REMOVAL ? row + rows - 16 : row - (rows - 16);
        for (u64 l = 0; l < nb->levels; l++)
            mask |= task_row(nb->bitmaps[nb->capacity - 1 - l], at);
    }
    return mask;
}

// Step 5 of the claim for one command chunk: every pending edit in index order.
static void task_scan_cc(TaskMan* tm, u64 q_index, i64 k_index, TaskVoxel mirbo, u64 s,
                         const TaskScoreTable* table, const TaskNeighbours* nb, TaskBest* best,
                         TaskBest* before_best)
{
    static const u8 no_holds[TASK_BITMAP_BYTES] = {};
    const CommandChunk* q = &tm->ccs.items[q_index];
    TaskEditKind kind = task_man_edit_kind(q->type);
    const u8* bits = task_man_edit_bits(tm, q);
    const EditLock* locks = task_man_slot_locks(tm, q);
    const u8* holds = k_index < 0 ? no_holds : task_man_hold_bits(tm, &tm->known.items[k_index]);
    // Where the scores are exact, only the edits of a row (ly in a layer)
    // whose c0 stays within what beats the best are looked at: the others
    // would each be passed over.
    i32 to_x = q->cx * 16 - mirbo.x; // x[lx] = |to_x + lx|
    for (u32 row = 0; row < CHUNK_VOXELS / 16; row++) {
        // A layer (16 rows, 32 bytes) without pending edits, or none of whose
        // edits could beat the best even at its nearest x and y, is passed
        // over whole: its rows would each be.
        if (row % 16 == 0 && !tm->scan_whole_board) {
            u64 words[4];
            memcpy(words, bits + row * 2, sizeof(words));
            bool empty = !(words[0] | words[1] | words[2] | words[3]);
            if (empty || (table->exact && task_c0_beating(best->score) - table->z[15 - (row >> 4)] <
                                              table->min_x + table->min_y)) {
                row += 15;
                continue;
            }
        }
        u32 pending = task_row(bits, row);
        if (!tm->scan_whole_board)
            pending &= ~task_row(holds, row);
        if (!pending)
            continue;
        // The edits that may cost a penalty: every one unless the rows of the
        // neighbour voxels were read.
        u32 penalised = UINT16_MAX;
        if (table->exact) {
            i32 part = table->y[row & 15] + table->z[15 - (row >> 4)];
            pending &= task_row_reach(task_c0_beating(best->score) - part, to_x);
            if (!tm->scan_whole_board && pending) {
                // An edit with a pending neighbour voxel loses 100 at least,
                // and is dropped unless what is left still reaches the best:
                // those further off are passed over here.
                penalised = task_penalty_row(bits, nb, kind, row);
                if (penalised & pending) {
                    i32 score_after = std::min(best->score + TASK_PENALTY - 1, 32768);
                    pending &= ~penalised | task_row_reach(task_c0_beating(score_after) - part, to_x);
                }
            }
            if (!pending)
                continue;
        }
        for (; pending; pending &= pending - 1) {
            u32 i = row * 16 + (u32)__builtin_ctz(pending);
            i32 t = table->exact ? task_compressed_score(table->x[i & 15] + table->y[(i >> 4) & 15] +
                                                         table->z[15 - (i >> 8)])
                                 : task_score(kind, task_edit_voxel(q, i), mirbo);
            if (t <= best->score)
                continue;
            const EditLock* lock = &locks[i];
            if (lock->owner && lock->affinity >= t)
                continue;
            // Held edits left the pending rows unless every row is read.
            if (tm->scan_whole_board && task_bit_test(holds, i))
                continue;
            bool dropped = false;
            if ((penalised >> (i & 15)) & 1)
                t = task_penalised(bits, nb, kind, i, t, best->score, lock, &dropped);
            if (dropped)
                continue;
            if (best->cc != (i64)q_index)
                *before_best = *best;
            *best = TaskBest{t, s, (i64)q_index, i, k_index};
        }
    }
}

static u64 task_chunk_distance(VoxelPos p, const CommandChunk* q)
{
    i64 dx = (i16)(p.cx - q->cx), dy = (i16)(p.cy - q->cy), dz = (i16)(p.cz - q->cz);
    return (u64)(dx * dx + dy * dy + dz * dz);
}

// Distances from a coordinate to the 16 voxels of a chunk on one axis.
struct TaskSpan {
    i32 nearest, farthest;
};

static TaskSpan task_span(i32 chunk, i32 at)
{
    i32 lo = chunk * 16 - at, hi = lo + 15;
    i32 nearest = lo > 0 ? lo : hi < 0 ? -hi : 0;
    i32 farthest = abs(lo) > abs(hi) ? abs(lo) : abs(hi);
    return {nearest, farthest};
}

// Whether some edit of the command chunk could score above best, from the
// distance of the chunk alone: every edit's c0 is at least |dx| + |dy| +
// max(0, |dz| - 5) by either kind's rule. Always true where the distances
// could leave 16 bits (the scan then scores every edit whole).
static bool task_chunk_may_beat(const CommandChunk* q, TaskVoxel mirbo, i32 best)
{
    TaskSpan x = task_span(q->cx, mirbo.x), y = task_span(q->cy, mirbo.y), z = task_span(q->cz, mirbo.z);
    if (x.farthest + y.farthest + z.farthest + 5 > INT16_MAX)
        return true;
    i32 c0 = x.nearest + y.nearest + (z.nearest > 5 ? z.nearest - 5 : 0);
    return (i32)task_compressed_score(c0) > best;
}

// One claim's walk over the board.
struct TaskClaimScan {
    TaskMan* tm;
    u32 mirbo_id;
    VoxelPos pos;
    TaskVoxel mirbo;
    TaskNeighbours nb;
    TaskBest best;
    // The best before the walk came to the best's command chunk.
    TaskBest before_best;
};

// Steps 3.1 to 3.5 for the command chunk at index qi.
static void task_claim_consider(TaskClaimScan* scan, u64 qi)
{
    TaskMan* tm = scan->tm;
    const CommandChunk* q = &tm->ccs.items[qi];
    u64 s = task_chunk_distance(scan->pos, q);
    if (s > scan->best.distance + 1 || !task_chunk_may_beat(q, scan->mirbo, scan->best.score))
        return;
    const KnownCommandChunk* k = task_man_find_known(tm, scan->mirbo_id, q->cid);
    if (k && k->holds >= q->edits)
        return;
    TaskEditKind kind = task_man_edit_kind(q->type);
    TaskScoreTable table;
    task_score_table(kind, q, scan->mirbo, &table);
    // No edit of it can beat the best: the scan would pass over them all.
    if (table.exact && task_compressed_score(table.min_c0) <= scan->best.score)
        return;
    task_collect_neighbours(tm, qi, kind, &scan->nb);
    task_scan_cc(tm, qi, k ? (i64)task_man_known_index(tm, k) : -1, scan->mirbo, s, &table, &scan->nb,
                 &scan->best, &scan->before_best);
}

static TaskBlockBounds task_cc_bounds(const CommandChunk* q)
{
    return {q->cx, q->cx, q->cy, q->cy, q->cz, q->cz};
}

// Widens out to take b in.
static void task_bounds_join(TaskBlockBounds* out, const TaskBlockBounds& b)
{
    out->min_cx = std::min(out->min_cx, b.min_cx);
    out->max_cx = std::max(out->max_cx, b.max_cx);
    out->min_cy = std::min(out->min_cy, b.min_cy);
    out->max_cy = std::max(out->max_cy, b.max_cy);
    out->min_cz = std::min(out->min_cz, b.min_cz);
    out->max_cz = std::max(out->max_cz, b.max_cz);
}

// Bounds of the chunks of one block of TASK_BLOCK_CCS command chunks
// consecutive in board order.
static void task_block_bounds(const TaskMan* tm, u64 block, TaskBlockBounds* out)
{
    u64 first = block * TASK_BLOCK_CCS, end = std::min(first + TASK_BLOCK_CCS, tm->ccs.count);
    *out = task_cc_bounds(&tm->ccs.items[first]);
    for (u64 i = first + 1; i < end; i++)
        task_bounds_join(out, task_cc_bounds(&tm->ccs.items[i]));
}

// Bounds of the blocks of one group.
static void task_group_bounds(const TaskMan* tm, u64 group, TaskBlockBounds* out)
{
    u64 first = group * TASK_GROUP_BLOCKS, end = std::min(first + TASK_GROUP_BLOCKS, tm->block_bounds.count);
    *out = tm->block_bounds.items[first];
    for (u64 b = first + 1; b < end; b++)
        task_bounds_join(out, tm->block_bounds.items[b]);
}

// Brings the block and group bounds up to the board: those from the first
// block that a change touched on.
static void task_refresh_blocks(TaskMan* tm)
{
    u64 blocks = (tm->ccs.count + TASK_BLOCK_CCS - 1) / TASK_BLOCK_CCS;
    u64 groups = (blocks + TASK_GROUP_BLOCKS - 1) / TASK_GROUP_BLOCKS;
    dyn_array_reserve(&tm->block_bounds, blocks);
    dyn_array_reserve(&tm->group_bounds, groups);
    for (u64 b = tm->blocks_valid; b < blocks; b++)
        task_block_bounds(tm, b, &tm->block_bounds.items[b]);
    tm->block_bounds.count = blocks;
    for (u64 g = tm->blocks_valid / TASK_GROUP_BLOCKS; g < groups; g++)
        task_group_bounds(tm, g, &tm->group_bounds.items[g]);
    tm->group_bounds.count = groups;
    tm->blocks_valid = blocks;
}

// The nearest and farthest distance from a coordinate to the voxels of the
// chunks lo..hi on one axis.
static TaskSpan task_span_of(i32 lo, i32 hi, i32 at)
{
    TaskSpan a = task_span(lo, at), b = task_span(hi, at);
    i32 nearest = lo * 16 <= at && at <= hi * 16 + 15 ? 0 : std::min(a.nearest, b.nearest);
    return {nearest, std::max(a.farthest, b.farthest)};
}

// The nearest chunk difference to the block on one axis, as the claim's
// squared chunk distance takes it.
static i64 task_chunk_gap(i32 lo, i32 hi, i32 at)
{
    return at < lo ? lo - at : at > hi ? at - hi : 0;
}

// Whether no command chunk of the block can change the claim's best: each
// would fail the distance test (its squared chunk distance above the best's
// + 1) or the chunk bound (no edit of it can score above the best). Both
// tests only pass more chunks over as bounds shrink, so what passes a
// group over passes each of its blocks over.
static bool task_block_passed_over(const TaskBlockBounds& b, VoxelPos pos, TaskVoxel mirbo,
                                   const TaskBest& best)
{
    i64 gx = task_chunk_gap(b.min_cx, b.max_cx, pos.cx), gy = task_chunk_gap(b.min_cy, b.max_cy, pos.cy),
        gz = task_chunk_gap(b.min_cz, b.max_cz, pos.cz);
    // Differences that a 16-bit chunk distance would wrap are left to the walk.
    bool small =
        std::max({(i32)b.max_cx - pos.cx, pos.cx - (i32)b.min_cx, (i32)b.max_cy - pos.cy,
                  pos.cy - (i32)b.min_cy, (i32)b.max_cz - pos.cz, pos.cz - (i32)b.min_cz}) <= INT16_MAX;
    if (small && (u64)(gx * gx + gy * gy + gz * gz) > best.distance + 1)
        return true;
    TaskSpan x = task_span_of(b.min_cx, b.max_cx, mirbo.x), y = task_span_of(b.min_cy, b.max_cy, mirbo.y),
             z = task_span_of(b.min_cz, b.max_cz, mirbo.z);
    if (x.farthest + y.farthest + z.farthest + 5 > INT16_MAX)
        return false;
    i32 c0 = x.nearest + y.nearest + (z.nearest > 5 ? z.nearest - 5 : 0);
    return (i32)task_compressed_score(c0) <= best.score;
}

// Walks the board in order from the command chunk at index from, with the
// best found before it. The tests of the group and the block holding it are
// those the walk passed on its way there (from the start, without a best,
// they pass nothing over).
static void task_claim_walk(TaskClaimScan* scan, u64 from)
{
    const TaskMan* tm = scan->tm;
    u64 from_block = from / TASK_BLOCK_CCS, from_group = from_block / TASK_GROUP_BLOCKS;
    for (u64 group = from_group; group < tm->group_bounds.count; group++) {
        if (group != from_group &&
            task_block_passed_over(tm->group_bounds.items[group], scan->pos, scan->mirbo, scan->best))
            continue;
        u64 blocks_end = std::min((group + 1) * TASK_GROUP_BLOCKS, tm->block_bounds.count);
        for (u64 block = std::max(group * TASK_GROUP_BLOCKS, from_block); block < blocks_end; block++) {
            if (block != from_block &&
                task_block_passed_over(tm->block_bounds.items[block], scan->pos, scan->mirbo, scan->best))
                continue;
            u64 end = std::min((block + 1) * TASK_BLOCK_CCS, tm->ccs.count);
            for (u64 qi = std::max(block * TASK_BLOCK_CCS, from); qi < end; qi++)
                task_claim_consider(scan, qi);
        }
    }
}

static const TaskBest TASK_NO_BEST = {0, TASK_NO_BEST_DISTANCE, -1, 0, -1};

// Locks a claimed edit for the entry's mirbo, taking it from its owner when
// it has one, and gives the claim's outputs.
static void task_lock_claimed(TaskMan* tm, CommandChunk* q, KnownCommandChunk* k, u32 voxel, u16 affinity,
                              CommandChunk** out_cc, u16* out_voxel, KnownCommandChunk** out_known,
                              u32* out_previous_owner)
{
    *out_previous_owner = task_man_slot_locks(tm, q)[voxel].owner ? task_clear_lock(tm, q, voxel) : 0;
    task_man_lock(tm, q, k, (i16)voxel, affinity);
    *out_cc = q;
    *out_voxel = (u16)voxel;
    *out_known = k;
}

// Claims the best of the walk from the command chunk at index from, with
// the best found before it, and notes where the walk came to the claimed
// edit's command chunk for the claim after it.
static bool task_claim_from(TaskMan* tm, u32 mirbo_id, VoxelPos pos, u64 from, const TaskBest& start,
                            CommandChunk** out_cc, u16* out_voxel, KnownCommandChunk** out_known,
                            u32* out_previous_owner)
{
    TaskClaimScan scan = {tm, mirbo_id, pos, task_global(pos), {}, start, TASK_NO_BEST};
    scan.nb.capacity = tm->ccs.count;
    scan.nb.bitmaps = scratch_stack_push_array<const u8*>(tm->scratch, scan.nb.capacity);
    task_refresh_blocks(tm);
    task_claim_walk(&scan, from);
    TaskBest best = scan.best;
    scratch_stack_pop(tm->scratch);

    tm->claims++;
    if (best.cc < 0) {
        task_forget_claim(tm);
        tm->claims_failed++;
        *out_cc = nullptr;
        *out_voxel = 0;
        *out_known = nullptr;
        *out_previous_owner = 0;
        return false;
    }
    CommandChunk* q = &tm->ccs.items[best.cc];
    KnownCommandChunk* k =
        best.known >= 0 ? &tm->known.items[best.known] : task_man_add_known(tm, mirbo_id, q);
    task_lock_claimed(tm, q, k, best.voxel, (u16)best.score, out_cc, out_voxel, out_known,
                      out_previous_owner);
    // A best that the walk started with came before from: where the walk came
    // to it is not known here, and the next claim walks the whole board.
    if (best.cc >= (i64)from)
        tm->last_claim = {mirbo_id, pos, q->cid, (u16)best.voxel, (u64)best.cc, scan.before_best};
    return true;
}

// The claim of the placement of the voxel the mirbo stands in, when it may
// take it; false, with nothing changed, when there is none to take.
static bool task_claim_standing(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc,
                                u16* out_voxel, KnownCommandChunk** out_known, u32* out_previous_owner)
{
    u32 voxel = chunk_graph_voxel_index_of(pos);
    for (u32 q = task_man_first_in_chunk(tm, ChunkPos{pos.cx, pos.cy, pos.cz}); q != TASK_NO_CC;
         q = task_man_next_in_chunk(tm, q)) {
        CommandChunk* cc = &tm->ccs.items[q];
        if (!task_stands_in(cc, voxel, pos) || !task_bit_test(task_man_edit_bits(tm, cc), voxel))
            continue;
        EditLock lock = task_man_slot_locks(tm, cc)[voxel];
        KnownCommandChunk* k = task_man_find_known(tm, mirbo_id, cc->cid);
        if ((lock.owner && lock.affinity == TASK_AFFINITY_STANDING) ||
            (k && task_bit_test(task_man_hold_bits(tm, k), voxel)))
            return false;
        if (!k)
            k = task_man_add_known(tm, mirbo_id, cc);
        tm->claims++;
        task_lock_claimed(tm, cc, k, voxel, TASK_AFFINITY_STANDING, out_cc, out_voxel, out_known,
                          out_previous_owner);
        return true;
    }
    return false;
}

bool task_man_claim(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                    KnownCommandChunk** out_known, u32* out_previous_owner)
{
    if (task_claim_standing(tm, mirbo_id, pos, out_cc, out_voxel, out_known, out_previous_owner))
        return true;
    return task_claim_from(tm, mirbo_id, pos, 0, TASK_NO_BEST, out_cc, out_voxel, out_known,
                           out_previous_owner);
}

// Whether the last claim was the mirbo's from pos, nothing but its hold of
// the claimed edit having changed since. The differential tests' reference
// walks the whole board every time.
static bool task_claim_resumable(TaskMan* tm, u32 mirbo_id, VoxelPos pos)
{
    const TaskClaimResume& last = tm->last_claim;
    if (tm->scan_whole_board || last.mirbo_id == 0 || last.mirbo_id != mirbo_id ||
        !voxel_pos_equal(last.pos, pos) || last.qi >= tm->ccs.count)
        return false;
    const CommandChunk* q = &tm->ccs.items[last.qi];
    const KnownCommandChunk* k = task_man_find_known(tm, mirbo_id, last.cid);
    return q->cid == last.cid && k && task_bit_test(task_man_hold_bits(tm, k), last.voxel) &&
           task_man_slot_locks(tm, q)[last.voxel].owner == 0;
}

bool task_man_claim_after_hold(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                               KnownCommandChunk** out_known, u32* out_previous_owner)
{
    // A standing claim before would have locked, which forgets the walk:
    // one that resumes has no standing claim to make.
    if (!task_claim_resumable(tm, mirbo_id, pos))
        return task_man_claim(tm, mirbo_id, pos, out_cc, out_voxel, out_known, out_previous_owner);
    tm->claims_resumed++;
    const TaskClaimResume last = tm->last_claim;
    return task_claim_from(tm, mirbo_id, pos, last.qi, last.before, out_cc, out_voxel, out_known,
                           out_previous_owner);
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
    u32 owner = task_man_slot_locks(tm, cc)[voxel].owner;
    if (owner) {
        task_writable_locks(tm, cc)[voxel] = EditLock{0, 0};
        cc->locks--;
        task_release_lock_block(tm, cc);
    }
    task_bit_clear(bits, (u32)voxel);
    cc->edits--;
    if (cc->edits == 0) {
        task_drop_cc(tm, task_man_cc_index(tm, cc));
        return;
    }
    task_for_known_of(tm, cc->cid, [&](KnownCommandChunk* k) {
        k->cache_edits--;
        if (owner && k->mirbo_id == owner)
            k->locks--;
        task_man_drop_hold(tm, k, (u32)voxel);
    });
}

static void task_clear_known_holds(TaskMan* tm, KnownCommandChunk* k)
{
    if (!k->holds)
        return;
    memset(task_man_hold_bits(tm, k), 0, TASK_BITMAP_BYTES);
    k->holds = 0;
}

void task_man_complete_edits(TaskMan* tm, u16 index, const u8* voxels, u32* out_owners, u16* out_voxels,
                             u16* out_count, u16* out_done, u8* out_removed)
{
    task_forget_claim(tm);
    CommandChunk* q = &tm->ccs.items[index];
    u8* bits = task_man_edit_bits(tm, q);
    u32 done = 0;
    // The set bits in increasing order, a word of the bitmap at a time.
    for (u32 w = 0; w < CHUNK_VOXELS / 64; w++) {
        u64 word;
        memcpy(&word, bits + w * 8, sizeof word);
        for (; word; word &= word - 1) {
            u32 i = w * 64 + (u32)__builtin_ctzll(word);
            if (voxels[i] != voxel_designation_result(q->type, voxels[i]))
                continue;
            u32 owner = task_man_slot_locks(tm, q)[i].owner;
            if (owner) {
                out_owners[*out_count] = owner;
                out_voxels[*out_count] = (u16)i;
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
        task_drop_cc(tm, index);
        return;
    }
    *out_removed = 0;
    if (done == 0)
        return;
    task_for_known_of(tm, q->cid, [&](KnownCommandChunk* k) {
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
    task_remove_known_where(tm, [](const KnownCommandChunk& k) { return k.locks == 0; });
}

void task_man_clear_holds_of(TaskMan* tm, u32 mirbo_id)
{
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
    u64 n = 0;
    if (tm->scan_whole_board) {
        for (u64 i = 0; i < tm->ccs.count; i++) {
            const CommandChunk* cc = &tm->ccs.items[i];
            i32 dx = cc->cx - pos.x, dy = cc->cy - pos.y, dz = cc->cz - pos.z;
            if (dx * dx + dy * dy + dz * dz < 2)
                cids[n++] = cc->cid;
        }
        return n;
    }
    static const i32 NEAR[7][3] = {{0, 0, 0},  {1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                   {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const i32* d : NEAR) {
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
    u16* cids = scratch_stack_push_array<u16>(tm->scratch, tm->ccs.count);
    u64 n = task_cids_near(tm, pos, cids);
    bool cleared = false;
    for (u64 j = 0; j < n; j++) {
        task_for_known_of(tm, cids[j], [&](KnownCommandChunk* k) {
            cleared = cleared || k->holds;
            task_clear_known_holds(tm, k);
        });
    }
    scratch_stack_pop(tm->scratch);
    return cleared;
}

// ---------------------------------------------------------------------------
// Debug text

// Measures the line, then writes it with its terminator; the next line
// starts after that.
__attribute__((format(printf, 3, 4))) static u64 task_line(char* out, u64 used, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    vsnprintf(out + used, (size_t)n + 1, format, args);
    va_end(args);
    return used + (u64)n + 1;
}

static void task_local(u32 i, u32* lx, u32* ly, u32* lz)
{
    *lx = i & 15;
    *ly = (i >> 4) & 15;
    *lz = 15 - (i >> 8);
}

u64 task_man_log_edits(TaskMan* tm, const CommandChunk* cc, char* out)
{
    u64 used = task_line(out, 0, "logging edits for c:%d (%d,%d,%d) v:%s\n", cc->cid, cc->cx, cc->cy, cc->cz,
                         voxel_type_name((i8)cc->type));
    const u8* bits = task_man_edit_bits(tm, cc);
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
    for (u64 k = 0; k < tm->known.count; k++) {
        const KnownCommandChunk* known = &tm->known.items[k];
        if (known->mirbo_id != mirbo_id)
            continue;
        const CommandChunk* cc = task_man_get_cc(tm, known->cid);
        if (cc)
            used = task_line(out, used, "  cc: cid %d (%d,%d,%d) edits:%d locks:%d available:%c\n", cc->cid,
                             cc->cx, cc->cy, cc->cz, cc->edits, cc->locks, cc->edits > cc->locks ? 'o' : 'x');
        used = task_line(out, used, "    cck: i:%d cache_edits:%d holds:%d locks:%d seems_available:%c\n",
                         (int)k, known->cache_edits, known->holds, known->locks,
                         known->holds + known->locks < known->cache_edits ? 'o' : 'x');
    }
    return used;
}
