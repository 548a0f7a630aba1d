// The colony's work in the World: players' terrain edits and work commands,
// the task board kept up to date with the terrain, the mirbos' work pass and
// the players' operations on entities, and the water. Every change reaches
// the clients through the packet manager. Model thread only.
#pragma once

#include "net/qb_packet_types.h"
#include "voxel/qb_terrain_types.h"

struct World;
struct ChunkChange;

// In a player's hand, or in the air after a throw.
static inline bool world_mirbo_in_hand_or_air(u8 state)
{
    return state >= MIRBO_HELD && state <= MIRBO_HELD_OR_FLYING_LAST;
}

// ---------------------------------------------------------------------------
// The task board and the terrain.

// After voxels of the listed chunks changed (only the positions and voxels
// are read): completes the pending edits that the voxels already satisfy and
// sends the changed bitmaps to everyone (removed command chunks with zero
// bitmaps first, in board order); the mirbos whose locks were completed lose
// their task, and those whose remaining path crosses a changed chunk plan
// again. Sets *replan to 1 when any mirbo lost its task or must plan again,
// and leaves it as it was otherwise.
void world_update_chunk_tasks(World* world, const ChunkChange* changes, u64 n, u8* replan);

// A mirbo gives up its task: its path is released, its edit forgotten, and
// it re-evaluates; held and flying mirbos keep their state.
void world_mirbo_drop_task(World* world, u64 index);

// One water step with room for 64 changed chunks, which go to everyone.
void world_sync_dirty_chunks(World* world);

// ---------------------------------------------------------------------------
// Immediate terrain edits (a brush kind other than 3). The change list enters
// with its capacity in *count and leaves with the records written, each with
// a heap copy of its chunk that the caller frees; an edit of more distinct
// chunks than the capacity is refused with an error line and changes
// nothing. The task board is brought up to date and resting objects on or in
// edited voxels settle again; the caller sends the changes.

// The box edit; objects are tested against the box as given.
void world_apply_glob(World* world, const Brush* brush, const VoxelBox* box, ChunkChange* changes,
                      u64* count);
// The voxel-list edit: entry i is the voxel locals[i] of chunks[i] (locals in
// 0..15); the drop objects of removal tasks are spawned.
void world_apply_stamp(World* world, const Brush* brush, const ChunkPos* chunks, const LocalPos* locals,
                       u64 n, ChunkChange* changes, u64* count);

// ---------------------------------------------------------------------------
// Work commands (brush kind 3): the brush's mode and additive flag give a
// target type; each voxel that qualifies becomes a pending edit of the
// chunk's command chunk of that type, after pending edits it contradicts
// were cancelled; removal commands (additive 0) cancel instead. The changed
// bitmaps go to everyone; mirbos whose locks were cancelled re-evaluate, and
// every mirbo without a task looks again. The caller has checked the size:
// at most WORLD_EDIT_MAX_CHUNKS chunks (a box's levels are clamped; list
// entries outside the world are skipped). A command whose lists find no room
// on the scratch stack is refused (a chunk's lists: that chunk is skipped),
// with a line, rather than ending the process. The command's lines count
// against its connection's report limit (world_may_report).
static const u64 WORLD_EDIT_MAX_CHUNKS = 1024;
void world_command_glob(World* world, u32 connection, const Brush* brush, const VoxelBox* box);
void world_command_stamp(World* world, u32 connection, const Brush* brush, const ChunkPos* chunks,
                         const LocalPos* locals, u64 n);
// Whether a line the world prints about a connection's request may be
// printed now: it counts against the connection's report limit, beside the
// lines of its packets (a world without clients prints every one).
bool world_may_report(World* world, u32 connection);

// ---------------------------------------------------------------------------
// What bounds the claims and path plans of one tick's work pass. The server
// bounds them by time, what its tick has to spare; a host that must tick
// alike on every run (the tests, the differential check) counts instead: a
// claim 1, a plan 1 and 1 more for every 64 nodes its search closed. A
// world starts counting to WORK_PLANNING_PER_TICK.
enum WorkBudgetKind : u8 {
    WORK_BUDGET_COUNT = 0,
    WORK_BUDGET_TIME = 1,
};
struct WorkBudget {
    WorkBudgetKind kind;
    u32 count; // WORK_BUDGET_COUNT: claims and plans
    // WORK_BUDGET_TIME: no mirbo starts planning once this many milliseconds
    // (time_now_ms) have passed since the work pass began.
    f64 ms;
    // WORK_BUDGET_TIME, when set: asked (on the planning's thread, with
    // owner) before each mirbo but the first and between one try of a mirbo
    // and the next; true ends the planning there, as a spent budget does.
    // The owner's way of saying that others wait for the thread; it must be
    // cheap, as it is asked every few hundred microseconds.
    bool (*give_way)(void* owner);
    void* owner;
};
static const u32 WORK_PLANNING_PER_TICK = 1536;
static inline WorkBudget work_budget_count(u32 count)
{
    return WorkBudget{WORK_BUDGET_COUNT, count, 0.0, nullptr, nullptr};
}
static inline WorkBudget work_budget_time(f64 ms)
{
    return WorkBudget{WORK_BUDGET_TIME, 0, ms, nullptr, nullptr};
}

// The mirbos' work (step 4 of the tick): claims and plans in a pre-pass, then
// one step per mirbo by its state (wander, walk a path, work an edit, fly,
// wait in a hand); at the end the regions around the mirbos become active.
//
// The planning stays within the world's work budget: a colony larger than a
// tick can plan for is planned over several ticks, or between them
// (world_plan_mirbos). The mirbos left over plan first in the next planning
// (the path finder keeps the turn; a planning mirbo waits for it without
// moving), a mirbo once begun finishes its claim and plan, and the first
// mirbo of a planning plans however little is left of the budget, so every
// mirbo plans within a few ticks however large the colony and however busy
// the server. A mirbo whose plan found no path claims again, at most 8
// times from one work pass to the next: at once in a counted tick, each claim
// going on from the walk of the one before; in a tick bounded by time it
// plans once, and its retries wait for the planning between ticks. There
// they come at once in its turn when the tick planned every mirbo, and one
// try a mirbo a sweep when it left mirbos over.
void world_work_mirbos(World* world);
// A mirbo whose rounds of tries (those of a work pass and the planning
// between ticks after it) found no path waits this many work passes
// (MirboMan's work_passes, counted by world_work_mirbos) from its last
// failed round to the next, after failed_rounds of them in a row: 0 for
// none, 1 after the first (the next pass), doubling to at most 16. After two
// failed rounds in a row it makes one try a round. A change near it ends the
// wait at once in the next tick's pass: the board changing in its region or one
// beside it (work commands, completed edits, cleared holds, a lock given
// up), a chunk its failed searches read changing, or its holds cleared as it
// lands from a throw start its rounds afresh; its leaving the chunk it stood
// in brings one try, its rounds counting on.
u32 world_backoff_passes(u8 failed_rounds);
// Whether a mirbo has planning to do between ticks: where a tick left mirbos
// over (or a planning that went on from it ran out), any that has; otherwise,
// also where a planning of retries ran out, one whose retries the tick left
// for it.
bool world_planning_left(World* world);
// Between two ticks: those mirbos claim and plan, from the one with the turn,
// within the budget; those who find a path walk in the next tick.
void world_plan_mirbos(World* world, WorkBudget budget);
// Claims the best edit for the mirbo (taking it from a worse-placed owner,
// who starts over); true when it claimed. Without a claim it idles.
bool world_find_task(World* world, u64 index);
// For a planning mirbo: arrives when it stands next to its edit, walks when
// a path was found; false when it gave up (the edit became its hold).
bool world_plan_task_path(World* world, u64 index);

// ---------------------------------------------------------------------------
// Players and entities. The handle operations act on an entity that exists
// (the caller looked it up); they return false when the request was ignored
// (reported within the connection's report limit): a place or throw from a connection that does not hold the
// entity, a grab from a connection without a player, a grab that would
// overflow the full transit list, or an unknown action.

// Sends the mirbo walking to the voxel where a walker can stand at the
// target; a held or flying mirbo ignores it.
void world_direct_mirbo(World* world, u32 mirbo_id, VoxelPos target);
bool world_handle_mirbo(World* world, u32 connection, u64 index, const PacketHandle* data);
// bucket is a region bucket index or the transit list (-1).
bool world_handle_mob(World* world, u32 connection, i32 bucket, u64 slot, const PacketHandle* data);
bool world_handle_obj(World* world, u32 connection, i32 bucket, u64 slot, const PacketHandle* data);
// The voxel at which a throw's flight starts: that of its start position,
// kept inside the store's x and y range and the world's levels.
VoxelPos world_throw_voxel(const PacketHandle* data);
// A player left: everything it held is announced as placed, then put down
// (mirbos, then mobs, then objects).
void world_release_player(World* world, u32 player);
// Clears every hold; every mirbo without a task looks again.
void world_poke_mirbos(World* world);
