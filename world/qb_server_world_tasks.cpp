#include "base/qb_util.h"
#include "net/qb_server_packet_man.h"
#include "terrain/qb_server_chunk_edit.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_work.h"

#include <algorithm>
#include <cstring>

static const u64 WORLD_SYNC_CHUNKS = 64;

static bool same_chunk(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The first change of the chunk, or null.
static const ChunkChange* world_change_of(const ChunkChange* changes, u64 n, ChunkPos pos)
{
    for (u64 i = 0; i < n; i++)
        if (same_chunk(changes[i].pos, pos))
            return &changes[i];
    return nullptr;
}

void world_mirbo_drop_task(World* world, u64 index)
{
    WorkRecord* work = &world->mirbo_man.work.items[index];
    if (work->path_id != 0)
        path_man_release(&world->path_man, work->path_id);
    work->path_id = 0;
    work->path_step = 0;
    work->situation = SITUATION_REEVALUATE;
    work->cid = 0;
    work->voxel_index = 0;
    MirboRecord* mirbo = &world->mirbo_man.mirbos.items[index];
    if (!world_mirbo_in_hand_or_air(mirbo->state))
        mirbo->state = MIRBO_IDLE;
}

// Lists that live for one update, on the world's scratch stack.
struct TaskUpdateLists {
    u32* owners; // mirbos whose lock was completed, each once
    u64 owner_count;
    u16* changed; // cids of command chunks that lost edits and remain
    u64 changed_count;
    u32* completed_owners; // one call's output
    u16* completed_voxels;
};

static void task_update_push(World* world, TaskUpdateLists* lists)
{
    ScratchStack* scratch = world->scratch;
    lists->owners = scratch_stack_push_array<u32>(scratch, world->mirbo_man.mirbos.count);
    lists->changed = scratch_stack_push_array<u16>(scratch, world->task_man.ccs.count);
    lists->completed_owners = scratch_stack_push_array<u32>(scratch, CHUNK_VOXELS);
    lists->completed_voxels = scratch_stack_push_array<u16>(scratch, CHUNK_VOXELS);
    lists->owner_count = 0;
    lists->changed_count = 0;
}

static void task_update_pop(World* world)
{
    for (int i = 0; i < 4; i++)
        scratch_stack_pop(world->scratch);
}

static void task_update_add_owner(TaskUpdateLists* lists, u32 owner, u64 capacity)
{
    for (u64 i = 0; i < lists->owner_count; i++)
        if (lists->owners[i] == owner)
            return;
    // A mirbo owns at most one lock, so the list holds one entry per mirbo.
    if (lists->owner_count < capacity)
        lists->owners[lists->owner_count++] = owner;
}

// Completes what the change's voxels satisfy in the command chunk at index
// k; true when that removed it (announced at once with a zero bitmap).
static bool task_update_complete_at(World* world, u64 k, const ChunkChange* change, TaskUpdateLists* lists)
{
    TaskMan* tm = &world->task_man;
    static const u8 zero_bitmap[TASK_BITMAP_BYTES] = {};
    // The command chunk may go away in the call below.
    const CommandChunk cc = tm->ccs.items[k];
    u16 count = 0, done = 0;
    u8 removed = 0;
    task_man_complete_edits(tm, (u16)k, change->voxels, lists->completed_owners, lists->completed_voxels,
                            &count, &done, &removed);
    for (u16 i = 0; i < count; i++)
        task_update_add_owner(lists, lists->completed_owners[i], world->mirbo_man.mirbos.count);
    if (removed) {
        packet_man_send_chunk_block(world->packet_man, 0, cc.type, ChunkPos{cc.cx, cc.cy, cc.cz},
                                    zero_bitmap);
        return true;
    }
    // Each command chunk is visited once, so its cid enters once.
    if (done > 0)
        lists->changed[lists->changed_count++] = cc.cid;
    return false;
}

// The reference walk: every command chunk of the board is matched against
// the changes.
static void task_update_complete_scanning(World* world, const ChunkChange* changes, u64 n,
                                          TaskUpdateLists* lists)
{
    TaskMan* tm = &world->task_man;
    for (u64 k = 0; k < tm->ccs.count;) {
        const CommandChunk* cc = &tm->ccs.items[k];
        const ChunkChange* change = world_change_of(changes, n, ChunkPos{cc->cx, cc->cy, cc->cz});
        if (!change || !task_update_complete_at(world, k, change, lists))
            k++;
    }
}

// Visits the command chunks of the changed chunks in board order, as a walk
// over the whole board would, from the board's chunk index: an edit costs
// what lies in its chunks, not the size of the board. A removed command
// chunk moves every later one down by one place.
static void task_update_complete(World* world, const ChunkChange* changes, u64 n, TaskUpdateLists* lists)
{
    TaskMan* tm = &world->task_man;
    if (tm->scan_whole_board) {
        task_update_complete_scanning(world, changes, n, lists);
        return;
    }
    u32* found = scratch_stack_push_array<u32>(world->scratch, tm->ccs.count);
    const ChunkChange** change_of =
        scratch_stack_push_array<const ChunkChange*>(world->scratch, tm->ccs.count);
    u64 count = 0;
    for (u64 c = 0; c < n; c++) {
        // The first record of a chunk listed twice is the one that counts.
        if (world_change_of(changes, c, changes[c].pos))
            continue;
        for (u32 j = task_man_first_in_chunk(tm, changes[c].pos); j != TASK_NO_CC;
             j = task_man_next_in_chunk(tm, j))
            found[count++] = j;
    }
    std::sort(found, found + count);
    for (u64 i = 0; i < count; i++) {
        const CommandChunk* cc = &tm->ccs.items[found[i]];
        change_of[i] = world_change_of(changes, n, ChunkPos{cc->cx, cc->cy, cc->cz});
    }
    u64 removed = 0;
    for (u64 i = 0; i < count; i++)
        removed += task_update_complete_at(world, found[i] - removed, change_of[i], lists) ? 1 : 0;
    scratch_stack_pop(world->scratch);
    scratch_stack_pop(world->scratch);
}

static void task_update_send_changed(World* world, const TaskUpdateLists* lists)
{
    TaskMan* tm = &world->task_man;
    for (u64 i = 0; i < lists->changed_count; i++) {
        const CommandChunk* cc = task_man_get_cc(tm, lists->changed[i]);
        packet_man_send_chunk_block(world->packet_man, 0, cc->type, ChunkPos{cc->cx, cc->cy, cc->cz},
                                    task_man_edit_bits(tm, cc));
    }
}

static bool world_path_crosses(const PathRecord* path, const ChunkChange* changes, u64 n)
{
    ChunkPos last = {INT16_MIN, INT16_MIN, INT16_MIN};
    for (u64 s = path->current_step; s < path->step_count && s < PATH_MAX_STEPS; s++) {
        ChunkPos pos = {path->steps[s].cx, path->steps[s].cy, path->steps[s].cz};
        // Consecutive steps mostly share a chunk: compare each chunk once.
        if (same_chunk(pos, last))
            continue;
        last = pos;
        if (world_change_of(changes, n, pos))
            return true;
    }
    return false;
}

// Mirbos whose remaining path runs through a changed chunk plan again; the
// path itself stays for that plan.
static void task_update_replan_paths(World* world, const ChunkChange* changes, u64 n, u8* replan)
{
    MirboMan* mm = &world->mirbo_man;
    const DynArray<PathRecord>& paths = world->path_man.paths;
    for (u64 p = 0; p < paths.count; p++) {
        if (!world_path_crosses(&paths.items[p], changes, n))
            continue;
        *replan = 1;
        i32 i = mirbo_man_find_by_path(mm, paths.items[p].id);
        if (i < 0)
            continue;
        MirboRecord* mirbo = &mm->mirbos.items[i];
        if (!world_mirbo_in_hand_or_air(mirbo->state))
            mirbo->state = MIRBO_PLANNING;
    }
}

void world_update_chunk_tasks(World* world, const ChunkChange* changes, u64 n, u8* replan)
{
    TaskUpdateLists lists;
    task_update_push(world, &lists);
    task_update_complete(world, changes, n, &lists);
    task_update_send_changed(world, &lists);
    if (lists.owner_count > 0)
        *replan = 1;
    MirboMan* mm = &world->mirbo_man;
    for (u64 i = 0; i < lists.owner_count; i++) {
        i32 index = mirbo_man_find(mm, lists.owners[i]);
        if (index >= 0)
            world_mirbo_drop_task(world, (u64)index);
    }
    task_update_replan_paths(world, changes, n, replan);
    task_update_pop(world);
}

void world_sync_dirty_chunks(World* world)
{
    ChunkChange* changes = scratch_stack_push_array<ChunkChange>(world->scratch, WORLD_SYNC_CHUNKS);
    u64 sector = 0, chunk = 0, count = 0;
    chunk_graph_step_water(&world->chunk_graph, WORLD_SYNC_CHUNKS, &sector, &chunk, &count, changes);
    if (count > 0)
        packet_man_send_chunks(world->packet_man, 0, changes, (u32)count, CHUNKS_TO_OTHERS);
    scratch_stack_pop(world->scratch);
}
