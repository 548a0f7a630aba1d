// Helpers shared by the task board's source files; not part of its
// interface. Model thread only, as the board.
#pragma once

#include "world/qb_server_task_man.h"

// ---------------------------------------------------------------------------
// The hash indexes (qb_server_task_index.cpp)

void task_index_free(TaskIndex* index);
// Room for n keys at a load of at most one half; rehashes when it grows.
void task_index_reserve(TaskIndex* index, u64 n);
// Adds the key; a key already there keeps its first value, the one lookups find.
void task_index_insert(TaskIndex* index, u64 key, u32 value);
// Record indexes above a removed one move down by one (TASK_NO_CC stays).
void task_lower_above(u32* values, u64 n, u32 removed);
void task_index_lower_above(TaskIndex* index, u32 removed);

inline u64 task_known_key(u32 mirbo_id, u16 cid)
{
    return ((u64)mirbo_id << 16) | cid;
}

inline ChunkPos task_cc_chunk(const CommandChunk* cc)
{
    return ChunkPos{cc->cx, cc->cy, cc->cz};
}

// Chains command chunk i at the end of its chunk's list.
void task_chain_cc(TaskMan* tm, u32 i);
// Takes command chunk i out of the cid index and out of its chunk's list.
void task_unindex_cc(TaskMan* tm, u32 i);
// Puts known entry i first in its command chunk's chain.
void task_chain_known(TaskMan* tm, u32 i);
// Removals move later records down: the known entries' indexes are built
// again.
void task_rebuild_known_index(TaskMan* tm);

// ---------------------------------------------------------------------------
// Locks (qb_server_task_man.cpp)

// Clears an owned lock; the owner's entry for the command chunk, when there
// still is one, loses it. Returns the owner.
u32 task_clear_lock(TaskMan* tm, CommandChunk* cc, u32 voxel);

// A change to the board that the last claim's walk may have read: the next
// claim walks the whole board.
inline void task_forget_claim(TaskMan* tm)
{
    tm->last_claim.mirbo_id = 0;
}

// ---------------------------------------------------------------------------
// Scores (qb_server_task_claim.cpp)

// The affinity of a lock whose owner is at pos: TASK_AFFINITY_STANDING when
// it stands in the voxel of the placement, otherwise the edit's score for
// pos without penalties.
u16 task_lock_affinity(const CommandChunk* cc, u32 voxel, VoxelPos pos);
