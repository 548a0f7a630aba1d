#include "world/qb_server_world_work.h"

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "net/qb_server_packet_man.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_world.h"

#include <algorithm>

// A mirbo that cannot reach one edit after another (shut in, say) tries this
// many from one work pass to the next and goes on with the rest after it; a
// tick in time leaves all but the first to the planning between ticks. So
// the mirbos that cannot reach their edits hold neither the tick nor the
// planning of those that can.
static const u8 WORK_FAILED_PLANS_PER_TICK = 8;

// A mirbo's round of tries is those of one work pass and of the planning
// between ticks after it. Once two rounds in a row have found no path, each
// further round is one try, and the ticks from one failed round to the next
// double, from 1 (the next tick, as without any wait) to this many (3.2 s at
// speed 2).
// This departs from the colony's rules, under which a mirbo tries new edits
// in every tick for as long as the board holds edits it has not held yet:
// beside edits it can never reach that is for ever, every try a path search
// of 512 nodes, and a colony that changed nothing kept the model thread
// busy. Any change near the mirbo that could make a try succeed ends its
// wait at once (work_backoff_woken); what it cannot see from where it stands
// (a board change two regions away, a lock given up by a mirbo that could
// not reach its edit either) it learns of at its next round.
static const u32 WORK_BACKOFF_MAX_PASSES = 16;

// Which planning a pass is.
enum WorkPlanning : u8 {
    WORK_PLANNING_TICK = 0,  // a tick's pre-pass: mirbos it has handled plan no more
    WORK_PLANNING_SPARE = 1, // between ticks, where the last planning ran out
    WORK_PLANNING_RETRY = 2, // between ticks, when none ran out: the retries the tick left over only
};

// One work pass, or the planning between two of them. The records of the
// mirbo at index i are fetched afresh after every call that may move the
// arrays.
struct WorkPass {
    World* world;
    ChunkCache cache; // shared by the whole pass
    WorkPlanning planning;
    WorkBudget budget; // the world's, for this tick
    u32 planning_left; // WORK_BUDGET_COUNT: claims and plans still allowed
    f64 start_ms;      // WORK_BUDGET_TIME: when the pass began (time_now_ms)
    bool began;        // a mirbo has planned in this tick
    f64 planning_ms;   // the pre-passes' time so far
    u64 first;         // index of the mirbo each sweep of the pre-pass starts at
    u32 turn;          // the first mirbo left over in this tick (id), or 0
};

static MirboRecord* work_mirbo(World* world, u64 i)
{
    return &world->mirbo_man.mirbos.items[i];
}

static WorkRecord* work_record(World* world, u64 i)
{
    return &world->mirbo_man.work.items[i];
}

// The voxel of a claimed edit.
static VoxelPos work_target(const CommandChunk* cc, u16 voxel)
{
    return VoxelPos{
        cc->cx, cc->cy, cc->cz, (i8)(voxel & 15), (i8)((voxel >> 4) & 15), (i8)(15 - (voxel >> 8)), 0};
}

// The direction of a step from a to b, the first difference deciding: chunk
// y, chunk x, local y, local x, then (unless only the facing is asked) chunk
// z and local z; no difference keeps the facing.
static u8 work_direction(VoxelPos a, VoxelPos b, u8 facing, bool vertical)
{
    if (a.cy != b.cy)
        return b.cy > a.cy ? DIR_POS_Y : DIR_NEG_Y;
    if (a.cx != b.cx)
        return b.cx > a.cx ? DIR_POS_X : DIR_NEG_X;
    if (a.y != b.y)
        return b.y > a.y ? DIR_POS_Y : DIR_NEG_Y;
    if (a.x != b.x)
        return b.x > a.x ? DIR_POS_X : DIR_NEG_X;
    if (vertical && a.cz != b.cz)
        return b.cz > a.cz ? DIR_UP : DIR_DOWN;
    if (vertical && a.z != b.z)
        return b.z > a.z ? DIR_UP : DIR_DOWN;
    return facing;
}

static void work_face(MirboRecord* mirbo, VoxelPos target)
{
    mirbo->facing = work_direction(mirbo->pos, target, mirbo->facing, false);
}

static void work_update_affinity(World* world, u64 i)
{
    const WorkRecord* work = work_record(world, i);
    if (work->situation == SITUATION_TASK)
        task_man_update_affinity(&world->task_man, work->cid, (i16)work->voxel_index,
                                 work_mirbo(world, i)->pos);
}

static void work_release_path(World* world, u64 i)
{
    WorkRecord* work = work_record(world, i);
    if (work->path_id != 0)
        path_man_release(&world->path_man, work->path_id);
    work->path_id = 0;
}

// A lookup the work relies on missed (already reported): the mirbo starts
// over.
static void work_start_over(World* world, u64 i)
{
    work_release_path(world, i);
    WorkRecord* work = work_record(world, i);
    work->situation = SITUATION_REEVALUATE;
    work->cid = 0;
    work->voxel_index = 0;
    work_mirbo(world, i)->state = MIRBO_IDLE;
}

// The command chunk and the mirbo's known entry of an edit it claimed; false
// (reported, and the mirbo starts over) when either is gone or the edit's
// lock is not the mirbo's.
static bool work_owned_edit(World* world, u64 i, u16 cid, u16 voxel, CommandChunk** out_cc,
                            KnownCommandChunk** out_known)
{
    TaskMan* tm = &world->task_man;
    u32 id = work_mirbo(world, i)->id;
    *out_cc = task_man_get_cc(tm, cid);
    *out_known = *out_cc ? task_man_find_known(tm, id, cid) : nullptr;
    if (*out_known && voxel < CHUNK_VOXELS && task_man_slot_locks(tm, *out_cc)[voxel].owner == id)
        return true;
    UTIL_ERROR("qb_server_world", "mirbo %d lost its task c:%d %d", (i32)id, cid, voxel);
    work_start_over(world, i);
    return false;
}

static bool work_task_records(World* world, u64 i, CommandChunk** out_cc, KnownCommandChunk** out_known)
{
    const WorkRecord* work = work_record(world, i);
    return work_owned_edit(world, i, work->cid, work->voxel_index, out_cc, out_known);
}

static bool work_settle(World* world, u64 i)
{
    MirboRecord* mirbo = work_mirbo(world, i);
    u8 in_liquid = 0, voxel = 0;
    // Where it stays when the walker finds nothing to do (above the world).
    VoxelPos to = mirbo->pos;
    bool moved = mirbo_man_settle(&world->mirbo_man, mirbo->pos, mirbo->id, &in_liquid, &to, &voxel);
    mirbo_man_move(&world->mirbo_man, i, to);
    return moved;
}

// ---------------------------------------------------------------------------
// The wait after failed rounds

u32 world_backoff_passes(u8 failed_rounds)
{
    if (failed_rounds == 0)
        return 0;
    u32 passes = 1;
    for (u8 r = 1; r < failed_rounds && passes < WORK_BACKOFF_MAX_PASSES; r++)
        passes *= 2;
    return passes < WORK_BACKOFF_MAX_PASSES ? passes : WORK_BACKOFF_MAX_PASSES;
}

// The failed plans a round may make: one once two rounds in a row failed.
static u8 work_tries_a_round(const WorkRecord* work)
{
    return work->backoff.failed_rounds >= 2 ? 1 : WORK_FAILED_PLANS_PER_TICK;
}

static void work_backoff_clear(World* world, u64 i)
{
    work_record(world, i)->backoff = WorkBackoff{};
}

static bool same_chunk_of(VoxelPos pos, ChunkPos chunk)
{
    return pos.cx == chunk.x && pos.cy == chunk.y && pos.cz == chunk.z;
}

// A plan found no path: the round has failed unless a later plan of it
// finds one. The round waits on what the plan read: where the mirbo stands,
// the board, and the terrain of its search when it searched.
static void work_backoff_note_failure(World* world, u64 i, bool searched)
{
    WorkBackoff* b = &work_record(world, i)->backoff;
    if (!b->round_failed) {
        b->round_failed = 1;
        b->read_terrain = 0;
    }
    VoxelPos pos = work_mirbo(world, i)->pos;
    b->chunk = ChunkPos{pos.cx, pos.cy, pos.cz};
    b->board_serial = world->task_man.change_serial;
    if (!searched)
        return;
    const PathFailureArea& a = world->path_man.last_failure_area;
    if (!b->read_terrain) {
        b->read_terrain = 1;
        b->lo = a.lo;
        b->hi = a.hi;
        b->clock = a.clock;
        return;
    }
    b->lo = ChunkPos{std::min(b->lo.x, a.lo.x), std::min(b->lo.y, a.lo.y), std::min(b->lo.z, a.lo.z)};
    b->hi = ChunkPos{std::max(b->hi.x, a.hi.x), std::max(b->hi.y, a.hi.y), std::max(b->hi.z, a.hi.z)};
    b->clock = std::min(b->clock, a.clock);
}

// At the start of a work pass (the pass-th): a round that failed in the
// last one ends, and the mirbo waits for its next round's pass.
static void work_backoff_end_round(World* world, u64 i, u64 pass)
{
    WorkBackoff* b = &work_record(world, i)->backoff;
    if (b->round_failed) {
        b->round_failed = 0;
        if (b->failed_rounds < UINT8_MAX)
            b->failed_rounds++;
        b->resume_pass = pass - 1 + world_backoff_passes(b->failed_rounds);
    }
    b->waits = b->failed_rounds > 0 && pass < b->resume_pass;
}

// What ended a waiting mirbo's wait.
enum WorkWake : u8 {
    WORK_WAKE_NONE = 0,
    // It left the chunk it stood in: it tries once from where it is, its
    // rounds counting on, since a few voxels' wandering seldom brings an
    // edit within reach.
    WORK_WAKE_MOVED = 1,
    // The board changed in its region or one beside it (or all of it), or a
    // chunk its searches read changed: it starts its rounds afresh.
    WORK_WAKE_CHANGED = 2,
};

// Why the waiting mirbo wakes, if it does. A check that finds the terrain
// unchanged moves the clock on, so that the chunks are read again only after
// a later change.
static WorkWake work_backoff_woken(World* world, u64 i)
{
    WorkBackoff* b = &work_record(world, i)->backoff;
    VoxelPos pos = work_mirbo(world, i)->pos;
    if (task_man_changed_near(&world->task_man, voxel_pos_region(pos)) > b->board_serial)
        return WORK_WAKE_CHANGED;
    const ChunkGraph* cg = &world->chunk_graph;
    if (b->read_terrain && cg->change_clock != b->clock) {
        if (!chunk_graph_unchanged_since(cg, b->lo, b->hi, b->clock))
            return WORK_WAKE_CHANGED;
        b->clock = cg->change_clock;
    }
    return same_chunk_of(pos, b->chunk) ? WORK_WAKE_NONE : WORK_WAKE_MOVED;
}

// Before each sweep of a tick's pre-passes (the first and those after a
// restart): the waiting mirbos that something near them woke try again at
// once.
static void work_backoff_wake(World* world)
{
    for (u64 i = 0; i < world->mirbo_man.work.count; i++) {
        if (!work_record(world, i)->backoff.waits)
            continue;
        switch (work_backoff_woken(world, i)) {
        case WORK_WAKE_NONE:
            break;
        case WORK_WAKE_MOVED:
            work_record(world, i)->backoff.waits = 0;
            break;
        case WORK_WAKE_CHANGED:
            work_backoff_clear(world, i);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Claims and plans

// Takes a claim's outcome: the claimed edit becomes the mirbo's task and the
// mirbo whose lock it took over (if any) drops its own; without a claim the
// mirbo has nothing to do.
static bool work_take_claim(World* world, u64 i, const CommandChunk* cc, u16 voxel, u32 previous)
{
    if (!cc) {
        work_release_path(world, i);
        work_record(world, i)->situation = SITUATION_NONE;
        work_mirbo(world, i)->state = MIRBO_IDLE;
        return false;
    }
    u16 cid = cc->cid;
    if (previous != 0) {
        i32 loser = mirbo_man_find(&world->mirbo_man, previous);
        if (loser >= 0)
            world_mirbo_drop_task(world, (u64)loser);
    }
    WorkRecord* work = work_record(world, i);
    work->cid = cid;
    work->voxel_index = voxel;
    work->situation = SITUATION_TASK;
    work_mirbo(world, i)->state = MIRBO_PLANNING;
    return true;
}

// The claim by one of the two ways, and its outcome taken.
static bool work_claim_by(World* world, u64 i, TaskClaimCall claim)
{
    CommandChunk* cc = nullptr;
    KnownCommandChunk* known = nullptr;
    u16 voxel = 0;
    u32 previous = 0;
    const MirboRecord mirbo = *work_mirbo(world, i);
    claim(&world->task_man, mirbo.id, mirbo.pos, &cc, &voxel, &known, &previous);
    return work_take_claim(world, i, cc, voxel, previous);
}

bool world_find_task(World* world, u64 i)
{
    return work_claim_by(world, i, task_man_claim);
}

// The claim right after the mirbo's plan found no path and its edit became
// its hold: it goes on from the walk of the claim before.
static bool work_find_next_task(World* world, u64 i)
{
    return work_claim_by(world, i, task_man_claim_after_hold);
}

static bool work_start_walking(World* world, u64 i, PathRecord* path)
{
    path->current_step = 0;
    WorkRecord* work = work_record(world, i);
    work->path_id = path->id;
    work->path_step = 0;
    work_mirbo(world, i)->state = MIRBO_WALKING;
    return true;
}

// A path that is still to be walked: not at its end, or partial.
static bool work_path_open(World* world, u64 i)
{
    WorkRecord* work = work_record(world, i);
    if (work->path_id == 0)
        return false;
    const PathRecord* path = path_man_get(&world->path_man, work->path_id);
    if (!path) {
        work->path_id = 0;
        return false;
    }
    return work->path_step != path->step_count || !path->reached;
}

static bool work_plan_task(World* world, u64 i)
{
    CommandChunk* cc = nullptr;
    KnownCommandChunk* known = nullptr;
    if (!work_task_records(world, i, &cc, &known))
        return false;
    WorkRecord* work = work_record(world, i);
    MirboRecord* mirbo = work_mirbo(world, i);
    VoxelPos target = work_target(cc, work->voxel_index);
    if (!work_path_open(world, i) && voxel_is_adjacent(mirbo->pos, target, 0, 0)) {
        work_face(mirbo, target);
        work_release_path(world, i);
        mirbo->state = MIRBO_ARRIVED;
        return true;
    }
    bool designation = gvoxeltypes.designation.member[cc->type];
    PathRecord* path = path_man_plan(&world->path_man, mirbo->pos, target, 2, 1, designation ? 0 : 1,
                                     designation ? 1 : 0, 0.2f, work->path_id);
    if (path)
        return work_start_walking(world, i, path);
    // Unreachable for now: the edit becomes this mirbo's hold.
    work = work_record(world, i);
    work->path_id = 0;
    cc = task_man_get_cc(&world->task_man, work->cid);
    known = task_man_find_known(&world->task_man, work_mirbo(world, i)->id, work->cid);
    task_man_release_to_hold(&world->task_man, cc, known, (i16)work->voxel_index);
    work->situation = SITUATION_NONE;
    work->cid = 0;
    work->voxel_index = 0;
    work_mirbo(world, i)->state = MIRBO_IDLE;
    return false;
}

static bool work_plan_directed(World* world, u64 i)
{
    PathRecord* path =
        path_man_replan(&world->path_man, work_mirbo(world, i)->pos, work_record(world, i)->path_id);
    if (path)
        return work_start_walking(world, i, path);
    WorkRecord* work = work_record(world, i);
    work->path_id = 0;
    work->situation = SITUATION_NONE;
    work->cid = 0;
    work->voxel_index = 0;
    work_mirbo(world, i)->state = MIRBO_IDLE;
    return false;
}

bool world_plan_task_path(World* world, u64 i)
{
    switch (work_record(world, i)->situation) {
    case SITUATION_TASK:
        return work_plan_task(world, i);
    case SITUATION_DIRECTED:
        return work_plan_directed(world, i);
    default:
        UTIL_ERROR_AT("qb_server_world", 1687, "invalid task situation");
        return false;
    }
}

// ---------------------------------------------------------------------------
// The edit itself

// Resting objects at the voxel that lost its support (above an emptied
// voxel) or was built over settle again.
static void work_settle_objects(World* world, VoxelPos target, u8 new_voxel, const u8* chunk)
{
    ObjMan* om = &world->obj_man;
    VoxelPos check = new_voxel == VOXEL_EMPTY ? voxel_pos_step(target, DIR_UP) : target;
    i32 b = obj_man_bucket_index(om, voxel_pos_region(target));
    if (b < 0)
        return;
    bool in_chunk = check.cx == target.cx && check.cy == target.cy && check.cz == target.cz;
    for (u64 k = 0; k < obj_man_block(om, b)->count;) {
        const ObjBucket* bucket = obj_man_block(om, b);
        u64 before = bucket->count;
        if (voxel_pos_equal(bucket->objs[k].pos, check)) {
            if (in_chunk)
                obj_man_settle(om, chunk, (u32)b, k);
            else
                obj_man_settle_at(om, (u32)b, k);
        }
        if (obj_man_block(om, b)->count == before)
            k++;
    }
}

// Performs the claimed edit when the mirbo stands next to it; false when it
// is out of reach. *restart asks the pass to start over (holds were cleared
// or other mirbos lost their task).
static bool world_work_task(World* world, u64 i, u16 cid, u16 voxel, u8* restart)
{
    *restart = 0;
    TaskMan* tm = &world->task_man;
    CommandChunk* cc = nullptr;
    KnownCommandChunk* known = nullptr;
    // Nothing left to do: the mirbo started over.
    if (!work_owned_edit(world, i, cid, voxel, &cc, &known))
        return true;
    VoxelPos target = work_target(cc, voxel);
    if (!voxel_is_adjacent(work_mirbo(world, i)->pos, target, 0, 0))
        return false;
    // Captured before the command chunk may go.
    const CommandChunk q = *cc;
    ChunkPos chunk_pos = {q.cx, q.cy, q.cz};
    i32 region = -1, sector = -1, chunk_index = -1;
    u8* chunk =
        chunk_graph_get_chunk_ex(&world->chunk_graph, chunk_pos, &region, &sector, &chunk_index, nullptr);
    u8 old = chunk[voxel];
    u8 made = voxel_designation_result(q.type, old);
    chunk[voxel] = made;
    if (gvoxeltypes.task_designation.member[q.type] && gvoxeltypes.drop_object[old] != VOXEL_DROP_NONE) {
        VoxelPos drop = target;
        obj_man_spawn(&world->obj_man, gvoxeltypes.drop_object[old], 1, &drop);
    }
    chunk_graph_mark_chunk_changed(&world->chunk_graph, region, sector, chunk_index);

    task_man_remove_edit(tm, cc, (i16)voxel);
    static const u8 zero_bitmap[TASK_BITMAP_BYTES] = {};
    const CommandChunk* left = q.edits == 1 ? nullptr : task_man_get_cc(tm, cid);
    packet_man_send_chunk_block(world->packet_man, 0, q.type, chunk_pos,
                                left ? task_man_edit_bits(tm, left) : zero_bitmap);
    LocalPos local = {(u8)target.x, (u8)target.y, (u8)target.z};
    packet_man_send_voxels(world->packet_man, 0, made, chunk_pos, &local, SEND_BROADCAST);

    MirboRecord* mirbo = work_mirbo(world, i);
    work_face(mirbo, target);
    mirbo->state = MIRBO_IDLE;
    WorkRecord* work = work_record(world, i);
    work->situation = SITUATION_NONE;
    work->cid = 0;
    work->voxel_index = 0;

    bool holds_cleared = task_man_clear_holds_near(tm, chunk_pos);
    u8 replan = 0;
    ChunkChange change = {chunk_pos, chunk, world->chunk_graph.revision};
    world_update_chunk_tasks(world, &change, 1, &replan);
    *restart = holds_cleared || replan;
    work_settle_objects(world, target, made, chunk);
    return true;
}

// ---------------------------------------------------------------------------
// The pass

static void work_wander(WorkPass* pass, u64 i)
{
    World* world = pass->world;
    MirboRecord* mirbo = work_mirbo(world, i);
    u8 current = chunk_graph_voxel_at(&world->chunk_graph, mirbo->pos, &pass->cache, nullptr);
    VoxelPos to = mirbo->pos;
    u8 facing = mirbo->facing, voxel = 0;
    mirbo_man_wander(&world->mirbo_man, mirbo->pos, current, mirbo->facing, MOVE_WALK, mirbo->id,
                     &pass->cache, &to, &facing, &voxel);
    mirbo_man_move(&world->mirbo_man, i, to);
    work_mirbo(world, i)->facing = facing;
}

static void work_blocked(World* world, u64 i)
{
    work_mirbo(world, i)->state = MIRBO_BLOCKED;
    work_update_affinity(world, i);
}

static void work_walk(WorkPass* pass, u64 i)
{
    World* world = pass->world;
    WorkRecord* work = work_record(world, i);
    PathRecord* path = path_man_get(&world->path_man, work->path_id);
    if (!path || work->path_step >= path->step_count) {
        UTIL_ERROR("qb_server_world", "mirbo %d walks without a path", (i32)work_mirbo(world, i)->id);
        work_start_over(world, i);
        return;
    }
    VoxelPos s = path->steps[work->path_step];
    // Any mirbo there, the walker itself included, blocks the step.
    if (mirbo_man_occupied(&world->mirbo_man, s)) {
        work_mirbo(world, i)->state = MIRBO_BLOCKED;
        return;
    }
    MirboRecord* mirbo = work_mirbo(world, i);
    u8 dir = work_direction(mirbo->pos, s, mirbo->facing, true);
    u8 in_liquid = 0, voxel = 0;
    VoxelPos settled = mirbo->pos;
    if (mirbo_man_settle(&world->mirbo_man, mirbo->pos, mirbo->id, &in_liquid, &settled, &voxel)) {
        mirbo_man_move(&world->mirbo_man, i, s);
        work_blocked(world, i);
        return;
    }
    mirbo = work_mirbo(world, i);
    u8 current = chunk_graph_voxel_at(&world->chunk_graph, mirbo->pos, &pass->cache, nullptr);
    VoxelPos to = mirbo->pos;
    bool stepped = mirbo_man_try_step_dir(&world->mirbo_man, mirbo->pos, current, dir, MOVE_WALK, mirbo->id,
                                          &pass->cache, &to, &voxel);
    if (!stepped || !voxel_pos_equal(to, s)) {
        work_blocked(world, i);
        return;
    }
    mirbo = work_mirbo(world, i);
    if (dir < 4)
        mirbo->facing = dir;
    mirbo_man_move(&world->mirbo_man, i, s);
    work = work_record(world, i);
    work->path_step += 1;
    path = path_man_get(&world->path_man, work->path_id);
    path->current_step = work->path_step;
    work_update_affinity(world, i);
    if (work->path_step != path->step_count)
        return;
    if (!path->reached) {
        work_mirbo(world, i)->state = MIRBO_PLANNING;
        return;
    }
    work_face(work_mirbo(world, i), path->goal);
    path_man_remove_record(&world->path_man, path);
    work_record(world, i)->path_id = 0;
    work_mirbo(world, i)->state = MIRBO_ARRIVED;
}

// A thrown mirbo lands, drops what it held back and looks for work; true
// when it claimed an edit.
static bool work_fly(World* world, u64 i)
{
    WorkRecord* work = work_record(world, i);
    // The step writes a copy, which then moves the mirbo in the index.
    VoxelPos pos = work_mirbo(world, i)->pos;
    bool landed =
        world_flight_step(&world->chunk_graph, &pos, &world->mirbo_man.motion.items[i], &work->flight_ticks);
    mirbo_man_move(&world->mirbo_man, i, pos);
    if (!landed)
        return false;
    work_settle(world, i);
    work_mirbo(world, i)->state = MIRBO_IDLE;
    work_record(world, i)->situation = SITUATION_NONE;
    task_man_clear_holds_of(&world->task_man, work_mirbo(world, i)->id);
    work_backoff_clear(world, i);
    return world_find_task(world, i);
}

static void work_arrive(World* world, u64 i)
{
    WorkRecord* work = work_record(world, i);
    MirboRecord* mirbo = work_mirbo(world, i);
    if (work->situation == SITUATION_TASK) {
        mirbo->state = MIRBO_WORKING;
    } else if (work->situation == SITUATION_DIRECTED) {
        work->situation = SITUATION_REEVALUATE;
        mirbo->state = MIRBO_IDLE;
    } else {
        UTIL_ERROR_AT("qb_server_world", 1326, "mirbo shouldn't arrive without valid task");
    }
    if (work_settle(world, i))
        work_mirbo(world, i)->state = MIRBO_BLOCKED;
}

static void work_do(World* world, u64 i, u8* restart)
{
    const WorkRecord work = *work_record(world, i);
    if (world_work_task(world, i, work.cid, work.voxel_index, restart))
        work_record(world, i)->situation = SITUATION_REEVALUATE;
    else
        work_mirbo(world, i)->state = MIRBO_PLANNING;
    work_settle(world, i);
}

// One mirbo's step by its state; sets *restart when the pass must start over.
static void work_step(WorkPass* pass, u64 i, u8* restart)
{
    World* world = pass->world;
    MirboRecord* mirbo = work_mirbo(world, i);
    switch (mirbo->state) {
    case MIRBO_IDLE:
        work_wander(pass, i);
        break;
    case MIRBO_BLOCKED:
        mirbo->state = MIRBO_PLANNING;
        work_wander(pass, i);
        work_update_affinity(world, i);
        break;
    case MIRBO_HELD:
        break;
    case MIRBO_PLANNING:
        // Its plan waits for its turn in the next tick's pre-pass.
        break;
    case MIRBO_FLYING:
        if (work_fly(world, i))
            *restart = 1;
        break;
    case MIRBO_WALKING:
        work_walk(pass, i);
        break;
    case MIRBO_ARRIVED:
        work_arrive(world, i);
        break;
    case MIRBO_WORKING:
        work_do(world, i, restart);
        break;
    default:
        UTIL_ERROR_AT("qb_server_world", 1356, "work [mirbo]: %d unexpected state %d", (i32)mirbo->id,
                      mirbo->state);
        break;
    }
}

// Spends of a counted budget: a claim costs 1, a plan 1 and 1 more for every
// 64 nodes its search closed, so that long searches count for what they
// cost; a plan answered by a remembered failure searched nothing and costs
// nothing. A budget in time measures instead.
static const u32 WORK_NODES_PER_PLANNING = 64;

static void work_spend(WorkPass* pass, u32 cost)
{
    pass->planning_left = cost >= pass->planning_left ? 0 : pass->planning_left - cost;
}

// Whether no further mirbo may start planning in this tick. The first one
// always may: a tick whose time went elsewhere still plans.
static bool work_gives_way(const WorkPass* pass)
{
    return pass->budget.give_way && pass->budget.give_way(pass->budget.owner);
}

static bool work_planning_spent(const WorkPass* pass)
{
    if (!pass->began)
        return false;
    if (pass->budget.kind == WORK_BUDGET_TIME)
        return time_now_ms() - pass->start_ms >= pass->budget.ms || work_gives_way(pass);
    return pass->planning_left == 0;
}

static bool work_plan(WorkPass* pass, u64 i)
{
    PathMan* pm = &pass->world->path_man;
    u64 searches = pm->searches, skipped = pm->searches_skipped;
    bool planned = world_plan_task_path(pass->world, i);
    if (planned)
        work_backoff_clear(pass->world, i);
    else
        work_backoff_note_failure(pass->world, i, pm->searches != searches);
    if (pm->searches_skipped != skipped)
        return planned;
    u32 nodes = pm->searches != searches ? pm->last_search_closed : 0;
    work_spend(pass, 1 + nodes / WORK_NODES_PER_PLANNING);
    return planned;
}

// A tick in time makes one try a mirbo and leaves the retries of a failed
// plan to the planning between ticks. When that tick planned every mirbo,
// only retries are left, and they come at once, as in a counted tick (a world
// that must tick alike): each claim of them goes on from the walk of the one
// before, which costs a fraction of a claim. When it ran out, the mirbos it
// left over come first, so each mirbo makes one try a sweep.
static bool work_retries_at_once(const WorkPass* pass)
{
    if (pass->planning == WORK_PLANNING_TICK)
        return pass->budget.kind == WORK_BUDGET_COUNT;
    return pass->planning == WORK_PLANNING_RETRY;
}

// A mirbo whose plan failed in a tick in time plans no more in that tick.
static bool work_retry_waits(const WorkPass* pass, u64 i)
{
    return pass->planning == WORK_PLANNING_TICK && !work_retries_at_once(pass) &&
           work_record(pass->world, i)->failed_plans > 0;
}

// Plans until a plan succeeds or no further edit is claimed. A mirbo that
// reached its share of failed plans stays re-evaluating for the next work
// pass; one whose retries wait for the planning between ticks, or (between
// ticks) for the other mirbos' tries of this sweep or for what the owner
// gave way to, re-evaluates then.
static void work_plan_or_claim(WorkPass* pass, u64 i)
{
    World* world = pass->world;
    while (!work_plan(pass, i)) {
        WorkRecord* work = work_record(world, i);
        work->failed_plans = (u8)(work->failed_plans + 1);
        bool spent = work->failed_plans >= work_tries_a_round(work);
        if (spent || !work_retries_at_once(pass) || work_gives_way(pass)) {
            work->retry_waits = !spent;
            work->situation = SITUATION_REEVALUATE;
            work_mirbo(world, i)->state = MIRBO_IDLE;
            return;
        }
        work_spend(pass, 1);
        if (!work_find_next_task(world, i))
            return;
    }
}

// Whether the mirbo has claiming or planning to do in a pre-pass of that
// planning.
static bool work_wants_planning(World* world, u64 i, WorkPlanning planning)
{
    const WorkRecord* work = work_record(world, i);
    u8 state = work_mirbo(world, i)->state;
    if ((planning == WORK_PLANNING_TICK && work->handled) || work->failed_plans >= work_tries_a_round(work) ||
        work->backoff.waits || (planning == WORK_PLANNING_RETRY && !work->retry_waits))
        return false;
    return (work->situation == SITUATION_REEVALUATE && !world_mirbo_in_hand_or_air(state)) ||
           state == MIRBO_PLANNING;
}

// Claims and plans before anyone moves, until a whole sweep changes nothing
// or the planning is spent; then the first mirbo left over has the turn in
// the next planning. Each sweep goes round from the mirbo that had the turn
// (the first one unless the last planning ran out).
static void work_prepass(WorkPass* pass)
{
    World* world = pass->world;
    if (pass->planning == WORK_PLANNING_TICK)
        work_backoff_wake(world);
    u64 n = world->mirbo_man.mirbos.count;
    for (bool changed = true; changed;) {
        changed = false;
        for (u64 k = 0; k < n; k++) {
            u64 i = (pass->first + k) % n;
            if (!work_wants_planning(world, i, pass->planning) || work_retry_waits(pass, i))
                continue;
            if (work_planning_spent(pass)) {
                if (pass->turn == 0)
                    pass->turn = work_mirbo(world, i)->id;
                return;
            }
            pass->began = true;
            work_record(world, i)->retry_waits = 0;
            if (work_record(world, i)->situation == SITUATION_REEVALUATE &&
                !world_mirbo_in_hand_or_air(work_mirbo(world, i)->state)) {
                work_record(world, i)->situation = SITUATION_NONE;
                work_mirbo(world, i)->state = MIRBO_IDLE;
                work_spend(pass, 1);
                world_find_task(world, i);
                changed = true;
            }
            if (work_mirbo(world, i)->state == MIRBO_PLANNING) {
                work_plan_or_claim(pass, i);
                changed = true;
            }
        }
    }
}

static void work_timed_prepass(WorkPass* pass)
{
    f64 start = time_now_ms();
    work_prepass(pass);
    pass->planning_ms += time_now_ms() - start;
}

// Where the pass's sweeps begin: the mirbo that has the turn, when it is
// still there.
static u64 work_first_planner(World* world)
{
    u32 turn = world->path_man.planning_turn;
    i32 i = turn ? mirbo_man_index_of(&world->mirbo_man, turn) : -1;
    return i < 0 ? 0 : (u64)i;
}

static WorkPass work_pass_begin(World* world, WorkBudget budget, WorkPlanning planning)
{
    WorkPass pass = {};
    pass.world = world;
    pass.planning = planning;
    pass.budget = budget;
    pass.planning_left = budget.count;
    pass.start_ms = budget.kind == WORK_BUDGET_TIME ? time_now_ms() : 0.0;
    pass.first = work_first_planner(world);
    chunk_cache_init(&pass.cache);
    return pass;
}

void world_work_mirbos(World* world)
{
    MirboMan* mm = &world->mirbo_man;
    WorkPass pass = work_pass_begin(world, world->work_budget, WORK_PLANNING_TICK);
    u64 pass_number = ++mm->work_passes;
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        mm->work.items[i].handled = 0;
        mm->work.items[i].failed_plans = 0;
        mm->work.items[i].retry_waits = 0;
        work_backoff_end_round(world, i, pass_number);
    }
    mirbo_man_index_positions(mm);
    work_timed_prepass(&pass);
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        if (mm->work.items[i].handled)
            continue;
        u8 restart = 0;
        work_step(&pass, i, &restart);
        mm->work.items[i].handled = 1;
        if (!restart)
            continue;
        mirbo_man_reevaluate_all(mm);
        work_timed_prepass(&pass);
        i = (u64)-1; // from the first mirbo again; the handled ones are skipped
    }
    mirbo_man_unindex_positions(mm);
    world->path_man.planning_turn = pass.turn;
    world->path_man.planning_turn_of_retries = 0;
    world->work_planning_ms = pass.planning_ms;
    for (u64 i = 0; i < mm->mirbos.count; i++)
        area_man_mark_active(&world->area_man, voxel_pos_region(mm->mirbos.items[i].pos));
}

// Between ticks the planning goes on where the last one ran out, as the
// planning it was: with the mirbos a tick left over, or with the retries. When
// none ran out, only the retries that the tick left for it are made, and the
// mirbos sent to plan since wait for the next tick as they would without it.
static WorkPlanning work_spare_planning(const World* world)
{
    const PathMan* pm = &world->path_man;
    return pm->planning_turn != 0 && !pm->planning_turn_of_retries ? WORK_PLANNING_SPARE
                                                                   : WORK_PLANNING_RETRY;
}

bool world_planning_left(World* world)
{
    WorkPlanning planning = work_spare_planning(world);
    for (u64 i = 0; i < world->mirbo_man.mirbos.count; i++)
        if (work_wants_planning(world, i, planning))
            return true;
    return false;
}

void world_plan_mirbos(World* world, WorkBudget budget)
{
    WorkPass pass = work_pass_begin(world, budget, work_spare_planning(world));
    work_prepass(&pass);
    world->path_man.planning_turn = pass.turn;
    world->path_man.planning_turn_of_retries = pass.turn != 0 && pass.planning == WORK_PLANNING_RETRY;
}
