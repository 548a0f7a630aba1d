// Positions and keys of the voxel world, and the brush of a terrain edit. A
// chunk is 16x16x16 voxels; a sector 8x8 chunk columns by 8 levels; a region
// 4x4 sectors (32x32 chunk columns). Chunk z is the level 0..7: the world is
// 128 voxels high.
#pragma once

#include "base/qb_types.h"

#include <cassert>

static const u32 CHUNK_SIZE = 16;
static const u32 CHUNK_VOXELS = 4096;
static const u32 CHUNK_LEVELS = 8;
static const u32 SECTOR_CHUNKS = 512;
static const u64 SECTOR_VOXELS = (u64)SECTOR_CHUNKS * CHUNK_VOXELS;

// 6 bytes little-endian on the wire and on disk.
struct ChunkPos {
    i16 x, y, z;
};

// A voxel: its chunk and the local coordinates 0..15 inside it. Ten bytes in
// memory; 9 on the wire and on disk (the tenth byte is spare and only carried
// along).
struct VoxelPos {
    i16 cx, cy, cz;
    i8 x, y, z;
    u8 spare;
};

// Two corners; A is the lower and B the upper on every axis where the
// operation says so. 18 bytes on the wire (six u16, then six u8).
struct VoxelBox {
    VoxelPos a;
    VoxelPos b;
};

// A local voxel inside a chunk (3 bytes on the wire).
struct LocalPos {
    u8 x, y, z;
};

// Three signed bytes floor(cx/8), floor(cy/8), 0.
struct SectorKey {
    i8 sx, sy, sz;
};

// Packed rx | ry << 8 with rx = floor(cx/32), ry = floor(cy/32) as bytes.
typedef u16 RegionKey;

// Steps through the voxel grid; a facing uses the four horizontal ones.
enum Direction : u8 {
    DIR_POS_X = 0,
    DIR_POS_Y = 1,
    DIR_NEG_X = 2,
    DIR_NEG_Y = 3,
    DIR_UP = 4,
    DIR_DOWN = 5,
};

// How a mover may enter a voxel: walkers need a passable voxel and then fall,
// fliers an empty one, swimmers a liquid one.
enum MoveMode : u8 {
    MOVE_WALK = 1,
    MOVE_FLY = 2,
    MOVE_SWIM = 3,
};

// A brush of this kind designates work for the mirbos; any other kind edits at once.
static const u8 BRUSH_KIND_WORK_COMMAND = 3;

// How a terrain edit is applied; six bytes on the wire, as they are.
struct Brush {
    u8 kind;     // BRUSH_KIND_WORK_COMMAND or an immediate edit
    u8 mode;     // the operation: 0 remove, 1 place, 3 deconstruct, 4 mine, 5 chop, 6 harvest
    u8 client;   // belongs to the clients; passed on unread
    u8 rule;     // placement rule of a place operation
    u8 voxel;    // the voxel value to place
    u8 additive; // work commands: 1 adds pending edits, 0 takes them away
};

static_assert(sizeof(ChunkPos) == 6);
static_assert(sizeof(VoxelPos) == 10);
static_assert(sizeof(VoxelBox) == 20);
static_assert(sizeof(Brush) == 6);

// Chunk x and y beyond this range would wrap the one-byte sector key onto
// other terrain: such chunks do not exist.
static const i32 CHUNK_XY_MIN = -1024;
static const i32 CHUNK_XY_MAX = 1023;
// Regions that hold chunks of that range.
static const i32 REGION_XY_MIN = -32;
static const i32 REGION_XY_MAX = 31;

// Keys and indexes. Floor division toward minus infinity: cx = -1 lies in
// sector -1, cx = -9 in sector -2.

static inline SectorKey chunk_graph_sector_key(ChunkPos pos)
{
    return SectorKey{(i8)(pos.x >> 3), (i8)(pos.y >> 3), 0};
}

// One of the 65,536 sector keys, packed (u8)sx | (u8)sy << 8.
static inline u32 chunk_graph_sector_slot(i8 sx, i8 sy)
{
    return (u32)(u8)sx | (u32)(u8)sy << 8;
}

static inline u32 chunk_graph_sector_key_slot(SectorKey key)
{
    return chunk_graph_sector_slot(key.sx, key.sy);
}

static inline RegionKey chunk_graph_region_key_xy(i8 rx, i8 ry)
{
    return (RegionKey)((u8)rx | ((u16)(u8)ry << 8));
}

static inline RegionKey chunk_graph_region_key(SectorKey key)
{
    return chunk_graph_region_key_xy((i8)(key.sx >> 2), (i8)(key.sy >> 2));
}

static inline i8 chunk_graph_region_x(RegionKey key)
{
    return (i8)(u8)(key & 255);
}

static inline i8 chunk_graph_region_y(RegionKey key)
{
    return (i8)(u8)(key >> 8);
}

// The chunk position of index i (0..511) of the sector.
static inline ChunkPos chunk_graph_sector_chunk_pos(SectorKey key, u32 i)
{
    return ChunkPos{(i16)(key.sx * 8 + (i32)(i & 7)), (i16)(key.sy * 8 + (i32)((i >> 3) & 7)),
                    (i16)(key.sz * 8 + (i32)(i >> 6))};
}

// Index of a chunk inside its sector, 0..511.
static inline u32 chunk_graph_chunk_index(ChunkPos pos)
{
    return (u32)(pos.x & 7) + (u32)(pos.y & 7) * 8 + (u32)pos.z * 64;
}

// Index of a voxel inside its chunk: the layers are stored from the top.
// Every read or write of a chunk's voxels goes through here; a local
// coordinate outside 0..15 is a caller's fault, caught in debug builds.
static inline u32 chunk_graph_voxel_index(u32 lx, u32 ly, u32 lz)
{
    assert(lx < CHUNK_SIZE && ly < CHUNK_SIZE && lz < CHUNK_SIZE);
    return lx + ly * 16 + (15 - lz) * 256;
}

static inline u32 chunk_graph_voxel_index_of(VoxelPos pos)
{
    return chunk_graph_voxel_index((u32)pos.x, (u32)pos.y, (u32)pos.z);
}

// Whether a chunk can exist at all: x and y inside the keyable range, level 0..7.
static inline bool chunk_graph_chunk_in_world(ChunkPos pos)
{
    return pos.x >= CHUNK_XY_MIN && pos.x <= CHUNK_XY_MAX && pos.y >= CHUNK_XY_MIN && pos.y <= CHUNK_XY_MAX &&
           pos.z >= 0 && pos.z < (i16)CHUNK_LEVELS;
}

// Whether a creature or object could stand at the position: its chunk can
// exist and the local coordinates lie inside it.
static inline bool chunk_graph_voxel_in_world(VoxelPos pos)
{
    return chunk_graph_chunk_in_world(ChunkPos{pos.cx, pos.cy, pos.cz}) && pos.x >= 0 &&
           pos.x < (i8)CHUNK_SIZE && pos.y >= 0 && pos.y < (i8)CHUNK_SIZE && pos.z >= 0 &&
           pos.z < (i8)CHUNK_SIZE;
}
