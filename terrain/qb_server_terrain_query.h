// The terrain queries shared by everything that moves through the voxel
// grid: the position steps, a digital line walk, the adjacency test, and
// climbing out, falling and settling by the walkers' rules (walkers move
// through passable voxels and fall until they stand on something, climbing
// upward only from scaffold; swimmers move through liquid, fliers through
// empty voxels), plus the step probe of the path finder.
//
// None of them generates terrain: where a sector is not in memory they stop
// or refuse as each one says. Stateless; model thread only.
#pragma once

#include "base/qb_types.h"
#include "voxel/qb_terrain_types.h"

struct ChunkGraph;
struct ChunkCache;

// ---------------------------------------------------------------------------
// Positions. Every local coordinate comes back into 0..15, carrying whole
// chunks into the chunk coordinate; the chunk level may leave 0..7 (callers
// test it). The spare byte is carried along.

// Signed offsets per axis; local + offset is taken as a signed byte, so
// offsets up to 112 in size are exact.
VoxelPos voxel_pos_offset(VoxelPos pos, i8 dx, i8 dy, i8 dz);

// One step along one axis (the path finder and the falls take millions).
static inline void voxel_pos_carry_one(i8* local, i16* chunk, i32 delta)
{
    i32 sum = (i8)(u8)(*local + delta);
    *chunk = (i16)(*chunk + (sum >> 4));
    *local = (i8)(sum & 15);
}

// One voxel along a direction 0..5; any other direction leaves it unchanged.
static inline VoxelPos voxel_pos_step(VoxelPos pos, u8 dir)
{
    switch (dir) {
    case DIR_POS_X:
    case DIR_NEG_X:
        voxel_pos_carry_one(&pos.x, &pos.cx, dir == DIR_POS_X ? 1 : -1);
        break;
    case DIR_POS_Y:
    case DIR_NEG_Y:
        voxel_pos_carry_one(&pos.y, &pos.cy, dir == DIR_POS_Y ? 1 : -1);
        break;
    case DIR_UP:
    case DIR_DOWN:
        voxel_pos_carry_one(&pos.z, &pos.cz, dir == DIR_UP ? 1 : -1);
        break;
    default:
        break;
    }
    return pos;
}

// Same chunk and local coordinates (the spare byte is not compared).
static inline bool voxel_pos_equal(VoxelPos a, VoxelPos b)
{
    return a.cx == b.cx && a.cy == b.cy && a.cz == b.cz && a.x == b.x && a.y == b.y && a.z == b.z;
}
// The keys of hash tables of voxels: the chunk coordinates and the local
// ones, together exactly what voxel_pos_equal compares.
static inline u64 voxel_pos_chunk_key(VoxelPos p)
{
    return (u64)(u16)p.cx | (u64)(u16)p.cy << 16 | (u64)(u16)p.cz << 32;
}
static inline u32 voxel_pos_local_key(VoxelPos p)
{
    return (u32)(u8)p.x | (u32)(u8)p.y << 8 | (u32)(u8)p.z << 16;
}
// Fibonacci hashing of the six coordinates: the top bits (1..63 of them) of
// the products.
static inline u64 voxel_pos_key_hash(u64 chunk, u32 local, u32 bits)
{
    u64 h = chunk * 0x9E3779B97F4A7C15ull ^ (u64)local * 0xC2B2AE3D27D4EB4Full;
    return (h * 0x9E3779B97F4A7C15ull) >> (64 - bits);
}
// Global voxel coordinates along one axis: chunk * 16 + local.
static inline i32 voxel_pos_global_x(VoxelPos p)
{
    return (i32)p.cx * 16 + p.x;
}
static inline i32 voxel_pos_global_y(VoxelPos p)
{
    return (i32)p.cy * 16 + p.y;
}
static inline i32 voxel_pos_global_z(VoxelPos p)
{
    return (i32)p.cz * 16 + p.z;
}
// The axis turn of old saves: (cx, cy, cz, lx, ly, lz) becomes
// (-cz, -cx, cy, 15 - lz, 15 - lx, ly).
VoxelPos voxel_pos_turn_axes(VoxelPos p);
// Sum of the absolute voxel differences on the three axes.
static inline u32 voxel_pos_distance(VoxelPos a, VoxelPos b)
{
    i32 dx = voxel_pos_global_x(a) - voxel_pos_global_x(b);
    i32 dy = voxel_pos_global_y(a) - voxel_pos_global_y(b);
    i32 dz = voxel_pos_global_z(a) - voxel_pos_global_z(b);
    return (u32)(dx < 0 ? -dx : dx) + (u32)(dy < 0 ? -dy : dy) + (u32)(dz < 0 ? -dz : dz);
}
// The packed key of the region holding the position.
RegionKey voxel_pos_region(VoxelPos p);

// ---------------------------------------------------------------------------
// Lines and adjacency.

// A 3-D digital line from *from toward to, one axis step at a time (ties go
// to x, then y), written to out (the start first) until the target or the
// capacity is reached; *from ends at the last point. Returns the count.
// Levels outside 0..7 are not refused here.
u64 voxel_walk_line(VoxelPos* from, VoxelPos to, VoxelPos* out, u64 capacity);
// The same voxel, a face neighbour, or one step diagonally up or down. The
// two arguments are the caller's and do not change the result.
bool voxel_is_adjacent(VoxelPos a, VoxelPos b, u8 arg1, u8 arg2);

// ---------------------------------------------------------------------------
// Climbing, falling and settling. Each writes where the mover ends and the
// voxel there, and returns whether it moved.

// From a blocked voxel upward to the first passable one; a mover that leaves
// liquid on the way stays in the top liquid voxel. Past the top of the world
// it ends at level 8, voxel 0 (the next fall brings it back). Above the
// world or without the sector in memory: false with *out untouched. *pos
// ends where the climb stopped.
bool chunk_graph_climb_out(const ChunkGraph* cg, VoxelPos* pos, VoxelPos* out, u8* out_voxel);
// As climb out, with the start voxel read from the caller's chunk: a
// passable start returns at once.
bool chunk_graph_climb_out_in(const ChunkGraph* cg, VoxelPos pos, const u8* voxels, VoxelPos* out,
                              u8* out_voxel);
// Down through empty voxels: stops above anything else, or in the first
// liquid voxel; a mover in liquid or scaffold stays. Without the sector in
// memory it stays with voxel 0.
bool chunk_graph_fall(const ChunkGraph* cg, VoxelPos pos, VoxelPos* out, u8* out_voxel);
// Climb out; when that did not move, fall.
bool chunk_graph_settle(const ChunkGraph* cg, VoxelPos pos, VoxelPos* out, u8* out_voxel);
// Settle with the start column read from the caller's chunk.
bool chunk_graph_settle_in(const ChunkGraph* cg, VoxelPos pos, const u8* voxels, VoxelPos* out,
                           u8* out_voxel);

// ---------------------------------------------------------------------------
// The path finder's step probe: may a mover standing in from_voxel step in
// direction dir into *target under the mode? An upward step needs scaffold
// underfoot; a walker falls from the target; a blocked horizontal step tries
// the voxel above (*target is then raised in place). Reads go through the
// caller's one-chunk cache; a sector not in memory refuses. *out is where
// the mover ends and *out_voxel the voxel there.
bool chunk_graph_probe_step(const ChunkGraph* cg, VoxelPos* target, i8 from_voxel, u8 dir, u8 mode,
                            ChunkCache* cache, VoxelPos* out, u8* out_voxel);
