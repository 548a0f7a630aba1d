// The mirbos, the creatures that players direct: three parallel records per
// mirbo (MirboRecord, MotionRecord, WorkRecord; index i of each array is the
// same mirbo, in order of creation), their creation (at random, from the
// console, for a new world, from a save), lookups, removal, the console
// listing and the occupancy test; and the movement primitives of mirbos,
// which always walk and may generate terrain as they move.
// Model thread only (the main thread while the world is initialised).
#pragma once

#include "base/qb_containers.h"
#include "net/qb_entity_types.h"

struct ChunkGraph;
struct ChunkCache;
struct PathMan;
struct TaskMan;
struct MobMan;

// The first mirbo of a new world is of its own kind; random births never draw it.
static const u8 MIRBO_FIRST_KIND = 18;

// One voxel of the occupancy index: how many mirbos stand there and the xor
// of their ids, which is the id of a lone one whoever else left; a count of
// 0 marks a free slot.
struct MirboSpot {
    u64 chunk_key; // voxel_pos_chunk_key
    u32 local_key; // voxel_pos_local_key
    u32 count;
    u32 ids;
};

struct MirboMan {
    ChunkGraph* chunk_graph;
    PathMan* path_man;
    TaskMan* task_man;
    MobMan* mob_man; // for the occupancy test
    // The highest id handed out; saved in the world file, so ids are never
    // reused across restarts.
    u32 last_id;
    DynArray<MirboRecord> mirbos;
    DynArray<MotionRecord> motion;
    DynArray<WorkRecord> work;
    // The occupancy index of the mirbos' positions while active: linear
    // probing over a power of two of slots (spots.count, 2^spot_bits), at
    // most half of them used. Its memory is kept from one pass to the next.
    DynArray<MirboSpot> spots;
    u8 spot_bits;
    u8 spots_active;
    // 1 after init; tests clear it so that the work pass keeps the linear
    // scans (mirbo_man_index_positions does nothing).
    u8 index_positions;
    // Work passes made since init (world_work_mirbos counts them): the clock
    // by which mirbos whose tries keep failing wait.
    u64 work_passes;
};

void mirbo_man_init(MirboMan* mm, ChunkGraph* cg, PathMan* paths, TaskMan* tasks, MobMan* mobs);
void mirbo_man_free(MirboMan* mm);
void mirbo_man_reserve(MirboMan* mm, u64 n);

// Appends a loaded record as it is, with zeroed motion and work; the last id
// is the loader's to restore.
void mirbo_man_add(MirboMan* mm, MirboRecord record);
// A new idle mirbo of the kind in the top chunk level over chunks -5..4 (six
// draws: facing, chunk x, chunk y, local x, y, z); returns its id. When the
// last id has reached its maximum nothing is drawn or born: a line, and 0.
u32 mirbo_man_create(MirboMan* mm, u8 kind);
// The same with a drawn kind 1..17 (13 twice as likely as the others).
u32 mirbo_man_create_random(MirboMan* mm);

// Index of the mirbo, or -1: silently, or with "Could not find mirbo id"
// (find, mirbo_man_report_missing), or the mirbo following a path, with
// "Could not find mirbo path id".
i32 mirbo_man_index_of(const MirboMan* mm, u32 id);
i32 mirbo_man_find(const MirboMan* mm, u32 id);
void mirbo_man_report_missing();
i32 mirbo_man_find_by_path(const MirboMan* mm, u64 path_id);

// Removes the mirbo at the index, the others keeping their order: its lock on
// the task board is released, its path released and its known command chunks
// forgotten. Impossible situation or state values are reported on the way.
void mirbo_man_remove_at(MirboMan* mm, u64 index);
// Removes the mirbo with the id; false (no message) when there is none.
bool mirbo_man_kill(MirboMan* mm, u32 id);
// The console listing: "id (cx,cy,cz) (lx,ly,lz) state" per mirbo.
void mirbo_man_print(const MirboMan* mm);
// Every mirbo without a situation reconsiders its work.
void mirbo_man_reevaluate_all(MirboMan* mm);
// The axis turn of old saves applied to every mirbo position.
void mirbo_man_convert_axes(MirboMan* mm);
// Whether another mirbo than own_id, or a mob of the region's bucket (ids
// not compared; the transit list not looked at), stands exactly at pos.
// Mirbo ids are unique (the index counts on it).
bool mirbo_man_position_taken(const MirboMan* mm, RegionKey key, VoxelPos pos, u32 own_id);
// Whether any mirbo stands exactly at pos.
bool mirbo_man_occupied(const MirboMan* mm, VoxelPos pos);

// The occupancy index, which answers the two tests above without a scan of
// every mirbo. Built from every mirbo's position (unless index_positions is
// clear); while it is active every change of a mirbo's position must go
// through mirbo_man_move (additions and removals keep it themselves). A
// failed allocation of its table ends the process (exit code 1).
void mirbo_man_index_positions(MirboMan* mm);
// Drops the index, keeping its memory: the tests scan again.
void mirbo_man_unindex_positions(MirboMan* mm);
// Writes the mirbo's position, all ten bytes, keeping the index.
void mirbo_man_move(MirboMan* mm, u64 index, VoxelPos to);

// ---------------------------------------------------------------------------
// Movement. Voxel reads generate missing terrain (through the caller's
// one-chunk cache where one is passed). Each operation writes where the
// walker ends and the voxel there; the in-liquid flag is 1 when it ends in
// liquid. A voxel is taken when mirbo_man_position_taken says so.

// May the walker, standing in the voxel `current`, enter target moving in
// direction dir? Walkers need passable voxels (and then fall), fliers empty,
// swimmers liquid ones, other modes take anything; a walker moves up only out
// of scaffold; a blocked horizontal move tries the voxel above (a step up,
// never out of the top of the world).
bool mirbo_man_try_enter(MirboMan* mm, VoxelPos target, u8 current, u8 dir, u8 mode, u32 own_id,
                         ChunkCache* cache, VoxelPos* out, u8* out_voxel);
// voxel_pos_step, then mirbo_man_try_enter.
bool mirbo_man_try_step_dir(MirboMan* mm, VoxelPos pos, u8 current, u8 dir, u8 mode, u32 own_id,
                            ChunkCache* cache, VoxelPos* out, u8* out_voxel);
// One random step driven by the bits of one 15-bit draw; true when the
// walker moved or turned. A facing of 4 or more is never turned and steps
// as voxel_pos_step does (4 up, 5 down, others not at all).
bool mirbo_man_wander(MirboMan* mm, VoxelPos pos, u8 current, u8 facing, u8 mode, u32 own_id,
                      ChunkCache* cache, VoxelPos* out, u8* out_facing, u8* out_voxel);
// Out of blocked or taken voxels upward (floating in liquid it passes); true
// when the position changed. Above the world: false, nothing written.
bool mirbo_man_climb_out(MirboMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out,
                         u8* out_voxel);
// Down to support; true when the position changed.
bool mirbo_man_fall(MirboMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out, u8* out_voxel);
// Climb out; when that did not move, fall.
bool mirbo_man_settle(MirboMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out,
                      u8* out_voxel);
// With the position's chunk at hand: a passable voxel nobody takes stays
// (false); otherwise climb out.
bool mirbo_man_unblock_in_chunk(MirboMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                                VoxelPos* out, u8* out_voxel);
// Unblock in the chunk, then stand on what the chunk holds below, falling
// when it is empty.
bool mirbo_man_settle_in_chunk(MirboMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                               VoxelPos* out, u8* out_voxel);
// Above the world: stays, voxel 0, true. A passable voxel of a chunk in
// memory: false, nothing written. Otherwise climb out.
bool mirbo_man_unblock(MirboMan* mm, VoxelPos pos, u32 own_id, VoxelPos* out, u8* out_voxel);
