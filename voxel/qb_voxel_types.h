// The voxel type table: what the world does with each voxel value. Filled once
// at start-up before any other thread exists, read-only afterwards and read
// from every thread without locks. Every per-value table has 256 entries, so
// any byte (including one that a client or a file supplies) is a safe index;
// values 80..255 carry no property, harvest result 255 and drop object 255.
#pragma once

#include "base/qb_types.h"

enum : u8 {
    VOXEL_EMPTY = 0,
    VOXEL_EARTH = 1,
    VOXEL_EARTH_SHINY = 2,
    VOXEL_EARTH_GRASS = 3,
    VOXEL_CLAY = 4,
    VOXEL_SAND = 5,
    VOXEL_GRAVEL_0 = 6,
    VOXEL_GRAVEL_1 = 7,
    VOXEL_GRAVEL_2 = 8,
    VOXEL_GRAVEL_3 = 9,
    VOXEL_SANDSTONE = 10,
    VOXEL_SLATE = 11,
    VOXEL_SLATE_SHINY = 12,
    VOXEL_MUCK = 13,
    VOXEL_MUCK_SHINY = 14,
    VOXEL_BEACH_SAND = 15,
    VOXEL_BEACH_SLATE = 16,
    VOXEL_BEACH_MUCK = 17,
    VOXEL_LAVA = 18,
    VOXEL_SNOW = 19,
    VOXEL_LOG = 20,
    VOXEL_LOG_EW = 21,
    VOXEL_LOG_NS = 22,
    VOXEL_LEAVES = 23,
    VOXEL_LEAVES_FRUIT = 24,
    VOXEL_BUSH = 25,
    VOXEL_CACTUS = 26,
    VOXEL_TUMBLEWEED = 27,
    VOXEL_SEAWEED = 28,
    VOXEL_WHEAT = 29,
    VOXEL_FLOWER_0 = 30,
    VOXEL_FLOWER_1 = 31,
    VOXEL_FLOWER_2 = 32,
    VOXEL_FLOWER_3 = 33,
    VOXEL_FLOWER_4 = 34,
    VOXEL_FLOWER_5 = 35,
    VOXEL_FLOWER_6 = 36,
    VOXEL_FLOWER_7 = 37,
    VOXEL_FLOWER_8 = 38,
    VOXEL_FLOWER_9 = 39,
    VOXEL_FLOWER_10 = 40,
    VOXEL_BUILT_LOG = 41,
    VOXEL_BUILT_LOG_EW = 42,
    VOXEL_BUILT_LOG_NS = 43,
    VOXEL_BUILT_PLANK = 44,
    VOXEL_BUILT_HAY = 45,
    VOXEL_BUILT_COBBLESTONE = 46,
    VOXEL_BUILT_BRICK = 47,
    VOXEL_BUILT_DOOR = 48,
    VOXEL_BUILT_FENCE = 49,
    VOXEL_BUILT_CRATE = 50,
    VOXEL_BUILT_TROUGH = 51,
    VOXEL_BUILT_POT = 52,
    VOXEL_BUILT_METAL_0 = 53,
    VOXEL_BUILT_METAL_1 = 54,
    VOXEL_BUILT_METAL_2 = 55,
    VOXEL_BUILT_GLASS = 56,
    VOXEL_BUILT_WINDOW = 57,
    VOXEL_CLOUD_0 = 58,
    VOXEL_CLOUD_1 = 59,
    VOXEL_FIRE = 60,
    VOXEL_FIRE_WHITE = 61,
    VOXEL_SMOKE_FIRE = 62,
    VOXEL_SMOKE = 63,
    VOXEL_ICE = 64,
    VOXEL_GOO = 65,
    VOXEL_WATER = 66,
    VOXEL_WATER_MOVING_E = 67,
    VOXEL_WATER_MOVING_N = 68,
    VOXEL_WATER_MOVING_W = 69,
    VOXEL_WATER_MOVING_S = 70,
    VOXEL_SCAFFOLD = 71,
    VOXEL_DECONSTRUCTABLE = 72,
    VOXEL_MINEABLE = 73,
    VOXEL_CHOPABLE = 74,
    VOXEL_HARVESTABLE = 75,
    VOXEL_ATTACKABLE = 76,
    VOXEL_BLUEPRINT = 77,
};

static const u32 VOXEL_COUNT = 80;
// A signed voxel query answers this when there is no voxel (the byte 255).
static const i8 VOXEL_INVALID = -1;
// Room of every per-value table: one entry for each possible byte.
static const u32 VOXEL_TABLE_SIZE = 256;
// Drop object kind meaning "nothing is dropped".
static const u8 VOXEL_DROP_NONE = 255;

// Registration record of one value: sixteen bytes, fields 3 to 15 are 0 or 1.
struct VoxelTypeDesc {
    u8 value;
    u8 harvest_result;
    u8 drop_object;
    u8 designation;
    u8 occupied;
    u8 opaque;
    u8 replaceable;
    u8 deconstructable;
    u8 mineable;
    u8 chopable;
    u8 harvestable;
    u8 passable;
    u8 liquid;
    u8 water;
    u8 protected_;
    u8 task_designation;
};
static_assert(sizeof(VoxelTypeDesc) == 16);

// One boolean property: its members in value order, and a membership byte per
// value (the form every per-voxel test reads).
struct VoxelPropertySet {
    u64 count;
    u8 ids[VOXEL_COUNT];
    u8 member[VOXEL_TABLE_SIZE];
};

// The values that are not opaque, in value order, with each one's position in
// that list (the mesher's dense index; 0 for every other value).
struct VoxelDenseList {
    u64 count;
    u8 ids[VOXEL_COUNT];
    u64 index[VOXEL_TABLE_SIZE];
};

struct VoxelTypeTable {
    u8 harvest_result[VOXEL_TABLE_SIZE];
    u8 drop_object[VOXEL_TABLE_SIZE];
    VoxelPropertySet designation;
    VoxelPropertySet occupied;
    VoxelPropertySet opaque;
    VoxelDenseList non_opaque;
    VoxelPropertySet replaceable;
    VoxelPropertySet deconstructable;
    VoxelPropertySet mineable;
    VoxelPropertySet chopable;
    VoxelPropertySet harvestable;
    VoxelPropertySet passable;
    VoxelPropertySet liquid;
    VoxelPropertySet water;
    VoxelPropertySet protected_;
    VoxelPropertySet task_designation;
    VoxelTypeDesc descriptors[VOXEL_COUNT];
};

extern VoxelTypeTable gvoxeltypes;

// Empties the table and registers the 80 defined values in value order.
void voxel_types_init();
void voxel_type_register(const VoxelTypeDesc* desc);

// Debug name of a value; "VOXEL_INVALID" for -1, "VOXEL_COUNT" for 80 and
// "VOXEL_ERROR" for unnamed or out-of-range values.
const char* voxel_type_name(i8 v);

// The voxel a finished task with target d leaves in a cell holding v: a place
// target leaves itself, a harvest leaves the harvest result of v, every other
// designation leaves the cell empty.
u8 voxel_designation_result(u8 d, u8 v);
