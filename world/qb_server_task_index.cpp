// The task board's hash indexes beside its ordered arrays: command chunks by
// cid and by chunk, known entries by (mirbo id, cid) and by cid, the entries
// of a chunk chained in board order and the known entries of a cid in none.
// Model thread only, as the board.
#include "world/qb_server_task_man.h"

#include "world/qb_server_task_man_internal.h"

#include <cstdlib>

// Marks an empty place in keys, so no real key may equal it. Cids fill 16 bits and chunk keys 48,
// so neither can reach it.
static const u64 TASK_INDEX_EMPTY = UINT64_MAX;

// Callers mask the result down to its low bits, so the high bits must be mixed in. A chunk key
// holds z from bit 32 up; unmixed, chunks that differ in z alone would all start probing at the
// same place.
static u64 task_index_hash(u64 key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return key;
}

void task_index_free(TaskIndex* index)
{
    free(index->keys);
    free(index->values);
    *index = {};
}

// Values stay as they are, since a lookup reads a value only after its key matched.
static void task_index_clear(TaskIndex* index)
{
    for (u64 i = 0; i < index->capacity; i++)
        index->keys[i] = TASK_INDEX_EMPTY;
    index->count = 0;
}

// Linear probing from the key's home. The loop ends only at the key or at an empty place, so
// callers reserve room first; the mask works because capacity is a power of two.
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

void task_index_reserve(TaskIndex* index, u64 n)
{
    // Keeps the table at most half full, so that probe runs stay short and end. With 64 places, n
    // = 32 still fits and n = 33 doubles it to 128.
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
    // A key's home depends on the mask, so the old keys are placed anew rather than copied;
    // placing them also counts them again.
    for (u64 i = 0; i < old.capacity; i++) {
        if (old.keys[i] != TASK_INDEX_EMPTY)
            task_index_place(index, old.keys[i], old.values[i]);
    }
    task_index_free(&old);
}

void task_index_insert(TaskIndex* index, u64 key, u32 value)
{
    task_index_reserve(index, index->count + 1);
    task_index_place(index, key, value);
}

// The value of the key, inserted as fresh when the key was missing.
static u32* task_index_value(TaskIndex* index, u64 key, u32 fresh)
{
    // Room is made before probing, as growth would move the place found. The returned pointer
    // holds until the index next grows or erases a key.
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

// The result is i64 so that -1 stays apart from any u32 value.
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
    // With 64 places, the hole at 62 and a key at 1: home 63 lies after the hole, so the key
    // stays; home 60 lies before it, so the key moves to 62, or a lookup from 60 would stop at the
    // empty hole.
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

// Follows the removal of one array element: with removed = 3, 5 becomes 4, 2 stays and TASK_NO_CC
// stays. The value 3 itself would stay too, so references to the removed element must be gone
// before.
void task_lower_above(u32* values, u64 n, u32 removed)
{
    for (u64 i = 0; i < n; i++)
        values[i] -= values[i] > removed && values[i] != TASK_NO_CC;
}

void task_index_lower_above(TaskIndex* index, u32 removed)
{
    task_lower_above(index->values, index->capacity, removed);
}

static u64 task_chunk_key(ChunkPos p)
{
    // The u16 casts stop a negative coordinate's sign bits from spilling into the next field: (-1,
    // 0, 2) gives 0x20000FFFF.
    return (u64)(u16)p.x | ((u64)(u16)p.y << 16) | ((u64)(u16)p.z << 32);
}

// The command chunk of a chunk's chain, from index from on, that next
// follows (TASK_NO_CC: the last one).
static u32 task_chain_before(const TaskMan* tm, u32 from, u32 next)
{
    // next must be in the chain at or after from's successor, or be TASK_NO_CC; otherwise the walk
    // runs off the chain's end.
    while (tm->chunk_next.items[from] != next)
        from = tm->chunk_next.items[from];
    return from;
}

void task_chain_cc(TaskMan* tm, u32 i)
{
    dyn_array_reserve(&tm->chunk_next, tm->ccs.capacity);
    tm->chunk_next.count = tm->ccs.count;
    tm->chunk_next.items[i] = TASK_NO_CC;
    // Getting i itself back means that the chunk had no chain and i is now its head. Otherwise i
    // goes behind the last one, which keeps board order because a new record has the highest
    // index.
    u32* at = task_index_value(&tm->cc_by_chunk, task_chunk_key(task_cc_chunk(&tm->ccs.items[i])), i);
    if (*at == i)
        return;
    tm->chunk_next.items[task_chain_before(tm, *at, TASK_NO_CC)] = i;
}

// Must run while the record and its link are still at index i, before the arrays close the gap.
// Indexes above i are left for the caller to lower.
void task_unindex_cc(TaskMan* tm, u32 i)
{
    const CommandChunk* cc = &tm->ccs.items[i];
    task_index_erase(&tm->cc_by_cid, cc->cid);
    u64 key = task_chunk_key(task_cc_chunk(cc));
    u32* head = task_index_value(&tm->cc_by_chunk, key, TASK_NO_CC);
    u32 next = tm->chunk_next.items[i];
    if (*head == i) {
        // A chain of one takes its key along, so that the chunk is found as having none.
        if (next == TASK_NO_CC)
            task_index_erase(&tm->cc_by_chunk, key);
        else
            *head = next;
        return;
    }
    tm->chunk_next.items[task_chain_before(tm, *head, i)] = next;
}

void task_chain_known(TaskMan* tm, u32 i)
{
    // The new entry goes to the front, so a chain runs from the newest index down. A missing cid
    // yields TASK_NO_KNOWN, which becomes the entry's end mark. known_next must already reach
    // index i.
    u32* first = task_index_value(&tm->known_by_cid, tm->known.items[i].cid, TASK_NO_KNOWN);
    tm->known_next.items[i] = *first;
    *first = i;
}

void task_rebuild_known_index(TaskMan* tm)
{
    task_index_clear(&tm->known_by_key);
    task_index_clear(&tm->known_by_cid);
    tm->known_next.count = tm->known.count;
    // Rising order makes the lowest index win should a key occur twice, and chains the entries
    // just as adding them one by one did.
    for (u64 i = 0; i < tm->known.count; i++) {
        const KnownCommandChunk* k = &tm->known.items[i];
        task_index_insert(&tm->known_by_key, task_known_key(k->mirbo_id, k->cid), (u32)i);
        task_chain_known(tm, (u32)i);
    }
}

// The pointer goes into the ccs array, so adding or removing a command chunk can make it stale.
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
