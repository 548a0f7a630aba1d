// Positions and keys of the voxel world, and the brush of a terrain edit. A
// chunk is 16x16x16 voxels; a sector 8x8 chunk columns by 8 levels; a region
// 4x4 sectors (32x32 chunk columns). Chunk z is the level 0..7: the world is
// 128 voxels high.
#pragma once

#include "base/qb_types.h"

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

// How a terrain edit is applied; six bytes on the wire, as they are.
struct Brush {
    u8 kind;     // 3 = work command for the mirbos, anything else = immediate edit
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
