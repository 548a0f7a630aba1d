/*
 * Turns a static table with one row per voxel value into the lookup tables that the rest of the
 * program indexes by voxel byte. voxel_types_init clears the shared table, sets defaults for the
 * bytes that name no voxel, then passes the rows in ascending order to voxel_type_register, which
 * spreads each row over the property sets. The order matters because the sets append as they go.
 * voxel_designation_result answers from the filled table, so it needs the init first, while
 * voxel_type_name reads only a constant list of strings.
 */
#include "voxel/qb_voxel_types.h"

#include <cstring>

// Static storage starts as all zeros, so until voxel_types_init has run every membership test
// answers no and every harvest result reads as VOXEL_EMPTY.
VoxelTypeTable gvoxeltypes;

// One row per value: value, harvest result, drop object, then designation,
// occupied, opaque, replaceable, deconstructable, mineable, chopable,
// harvestable, passable, liquid, water, protected, task designation.
// Drop object 1 is the log object.
static const VoxelTypeDesc voxel_descriptors[VOXEL_COUNT] = {
    {VOXEL_EMPTY, 0, VOXEL_DROP_NONE, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {VOXEL_EARTH, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_EARTH_SHINY, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_EARTH_GRASS, VOXEL_EARTH, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_CLAY, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_SAND, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_GRAVEL_0, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_GRAVEL_1, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_GRAVEL_2, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_GRAVEL_3, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_SANDSTONE, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_SLATE, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_SLATE_SHINY, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_MUCK, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_MUCK_SHINY, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BEACH_SAND, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BEACH_SLATE, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BEACH_MUCK, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_LAVA, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    {VOXEL_SNOW, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_LOG, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    {VOXEL_LOG_EW, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    {VOXEL_LOG_NS, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    {VOXEL_LEAVES, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    {VOXEL_LEAVES_FRUIT, VOXEL_LEAVES, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_BUSH, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_CACTUS, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    {VOXEL_TUMBLEWEED, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    {VOXEL_SEAWEED, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_WHEAT, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_0, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_1, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_2, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_3, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_4, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_5, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_6, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_7, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_8, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_9, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_FLOWER_10, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_LOG, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_LOG_EW, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_LOG_NS, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_PLANK, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_HAY, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_COBBLESTONE, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_BRICK, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_DOOR, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
    {VOXEL_BUILT_FENCE, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_CRATE, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_TROUGH, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_POT, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_METAL_0, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_METAL_1, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_METAL_2, 0, VOXEL_DROP_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_GLASS, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_BUILT_WINDOW, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_CLOUD_0, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_CLOUD_1, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_FIRE, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_FIRE_WHITE, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_SMOKE_FIRE, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_SMOKE, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_ICE, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {VOXEL_GOO, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {VOXEL_WATER, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    {VOXEL_WATER_MOVING_E, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    {VOXEL_WATER_MOVING_N, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    {VOXEL_WATER_MOVING_W, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    {VOXEL_WATER_MOVING_S, 0, VOXEL_DROP_NONE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    {VOXEL_SCAFFOLD, 0, VOXEL_DROP_NONE, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {VOXEL_DECONSTRUCTABLE, 255, VOXEL_DROP_NONE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {VOXEL_MINEABLE, 255, VOXEL_DROP_NONE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {VOXEL_CHOPABLE, 255, VOXEL_DROP_NONE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {VOXEL_HARVESTABLE, 255, VOXEL_DROP_NONE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {VOXEL_ATTACKABLE, 255, VOXEL_DROP_NONE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {VOXEL_BLUEPRINT, 255, VOXEL_DROP_NONE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {78, 255, VOXEL_DROP_NONE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {79, 255, VOXEL_DROP_NONE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Index value + 1, so that -1 and 80 have names of their own.
static const char* const voxel_names[VOXEL_COUNT + 2] = {
    "VOXEL_INVALID",
    "VOXEL_EMPTY",
    "VOXEL_EARTH",
    "VOXEL_EARTH_SHINY",
    "VOXEL_EARTH_GRASS",
    "VOXEL_CLAY",
    "VOXEL_SAND",
    "VOXEL_GRAVEL_0",
    "VOXEL_GRAVEL_1",
    "VOXEL_GRAVEL_2",
    "VOXEL_GRAVEL_3",
    "VOXEL_SANDSTONE",
    "VOXEL_SLATE",
    "VOXEL_SLATE_SHINY",
    "VOXEL_MUCK",
    "VOXEL_MUCK_SHINY",
    "VOXEL_BEACH_SAND",
    "VOXEL_BEACH_SLATE",
    "VOXEL_BEACH_MUCK",
    "VOXEL_LAVA",
    "VOXEL_SNOW",
    "VOXEL_LOG",
    "VOXEL_LOG_EW",
    "VOXEL_LOG_NS",
    "VOXEL_LEAVES",
    "VOXEL_LEAVES_FRUIT",
    "VOXEL_BUSH",
    "VOXEL_CACTUS",
    "VOXEL_TUMBLEWEED",
    "VOXEL_SEAWEED",
    "VOXEL_WHEAT",
    "VOXEL_FLOWER_0",
    "VOXEL_FLOWER_1",
    "VOXEL_FLOWER_2",
    "VOXEL_FLOWER_3",
    "VOXEL_FLOWER_4",
    "VOXEL_FLOWER_5",
    "VOXEL_FLOWER_6",
    "VOXEL_FLOWER_7",
    "VOXEL_FLOWER_8",
    "VOXEL_FLOWER_9",
    "VOXEL_FLOWER_10",
    "VOXEL_BUILT_LOG",
    "VOXEL_BUILT_LOG_EW",
    "VOXEL_BUILT_LOG_NS",
    "VOXEL_BUILT_PLANK",
    "VOXEL_BUILT_HAY",
    "VOXEL_BUILT_COBBLESTONE",
    "VOXEL_BUILT_BRICK",
    "VOXEL_BUILT_DOOR",
    "VOXEL_BUILT_FENCE",
    "VOXEL_BUILT_CRATE",
    "VOXEL_BUILT_TROUGH",
    "VOXEL_BUILT_POT",
    "VOXEL_BUILT_METAL_0",
    "VOXEL_BUILT_METAL_1",
    "VOXEL_BUILT_METAL_2",
    "VOXEL_BUILT_GLASS",
    "VOXEL_BUILT_WINDOW",
    "VOXEL_CLOUD_0",
    "VOXEL_CLOUD_1",
    "VOXEL_FIRE",
    "VOXEL_FIRE_WHITE",
    "VOXEL_SMOKE_FIRE",
    "VOXEL_SMOKE",
    "VOXEL_ICE",
    "VOXEL_GOO",
    "VOXEL_WATER",
    "VOXEL_WATER_MOVING_E",
    "VOXEL_WATER_MOVING_N",
    "VOXEL_WATER_MOVING_W",
    "VOXEL_WATER_MOVING_S",
    "VOXEL_ERROR",
    "VOXEL_DECONSTRUCTABLE",
    "VOXEL_MINEABLE",
    "VOXEL_CHOPABLE",
    "VOXEL_HARVESTABLE",
    "VOXEL_ATTACKABLE",
    "VOXEL_BLUEPRINT",
    "VOXEL_ERROR",
    "VOXEL_ERROR",
    "VOXEL_COUNT",
};

// Keeps the two forms of a set in step: ids with count serves walks over the members, member
// serves tests by byte. The value is appended without a search for an earlier entry, so a value
// may be added only once after a clear; that also keeps count within the 80 places of ids.
static void voxel_set_add(VoxelPropertySet* set, u8 value, u8 flag)
{
    // A zero flag writes nothing and relies on the earlier clear for member to be 0, so
    // registering a value again with a flag turned off would not take it out of the set.
    if (!flag)
        return;
    set->ids[set->count++] = value;
    set->member[value] = 1;
}

// Files one descriptor under its own value field, not under its place in the source table. It adds
// to the sets and never removes, so it expects a cleared table and one call per value.
void voxel_type_register(const VoxelTypeDesc* desc)
{
    VoxelTypeTable* t = &gvoxeltypes;
    u8 v = desc->value;
    // ids and descriptors have room for 80 values only, unlike the 256-entry tables, so a larger
    // value is dropped before anything is written.
    if (v >= VOXEL_COUNT)
        return;
    t->harvest_result[v] = desc->harvest_result;
    t->drop_object[v] = desc->drop_object;
    voxel_set_add(&t->designation, v, desc->designation);
    voxel_set_add(&t->occupied, v, desc->occupied);
    voxel_set_add(&t->opaque, v, desc->opaque);
    // The complement of the opaque set, with positions. The index is taken before count grows:
    // VOXEL_EMPTY gets 0, the next value that is not opaque, VOXEL_BUILT_DOOR (48), gets 1 and
    // VOXEL_BUILT_GLASS (56) gets 2. Opaque values keep the cleared 0, the same index as
    // VOXEL_EMPTY, so a reader has to test opaque membership to tell them apart.
    if (!desc->opaque) {
        t->non_opaque.index[v] = t->non_opaque.count;
        t->non_opaque.ids[t->non_opaque.count++] = v;
    }
    // The ways of removing a voxel do not exclude each other: the flowers are both mineable and
    // harvestable, and the cactus is both chopable and harvestable.
    voxel_set_add(&t->replaceable, v, desc->replaceable);
    voxel_set_add(&t->deconstructable, v, desc->deconstructable);
    voxel_set_add(&t->mineable, v, desc->mineable);
    voxel_set_add(&t->chopable, v, desc->chopable);
    voxel_set_add(&t->harvestable, v, desc->harvestable);
    // Passable is not the opposite of occupied: the door and the scaffold are in both sets.
    voxel_set_add(&t->passable, v, desc->passable);
    voxel_set_add(&t->liquid, v, desc->liquid);
    voxel_set_add(&t->water, v, desc->water);
    voxel_set_add(&t->protected_, v, desc->protected_);
    // Narrower than designation: values 72 to 76 are in both sets, but VOXEL_BLUEPRINT is a
    // designation only.
    voxel_set_add(&t->task_designation, v, desc->task_designation);
    t->descriptors[v] = *desc;
}

void voxel_types_init()
{
    // Resets every count and membership byte, so that a repeated init starts again from empty
    // lists instead of appending to full ones. It must come before the defaults below, which it
    // would otherwise wipe.
    memset(&gvoxeltypes, 0, sizeof(gvoxeltypes));
    // Bytes that name no voxel leave nothing behind when harvested or removed.
    for (u32 v = VOXEL_COUNT; v < VOXEL_TABLE_SIZE; v++) {
        // The cleared 0 would mean VOXEL_EMPTY here and drop object 0 below, so both need an
        // explicit 255.
        gvoxeltypes.harvest_result[v] = 255;
        gvoxeltypes.drop_object[v] = VOXEL_DROP_NONE;
    }
    // Ascending order is what leaves every ids list sorted by value. Rows 78 and 79 have no flags
    // set, yet they still enter the non-opaque list.
    for (u32 v = 0; v < VOXEL_COUNT; v++)
        voxel_type_register(&voxel_descriptors[v]);
}

// Takes a signed value, so a voxel byte of 128 or more arrives negative: 255 becomes -1 and has a
// name, 200 becomes -56 and is out of range.
const char* voxel_type_name(i8 v)
{
    // The cast keeps the comparison signed. Against the unsigned VOXEL_COUNT, -1 would convert to
    // a huge number and be rejected.
    if (v < -1 || v > (i8)VOXEL_COUNT)
        return "VOXEL_ERROR";
    // The shift by one maps -1 to entry 0 and 80 to entry 81, the last one.
    return voxel_names[v + 1];
}

// Both arguments may be any byte, since the tables read here have 256 entries.
u8 voxel_designation_result(u8 d, u8 v)
{
    // A value that is no designation is itself the voxel to place, so VOXEL_BUILT_PLANK (44)
    // returns 44 whatever v is. Bytes from 80 up are in no set and also come back unchanged.
    if (!gvoxeltypes.designation.member[d])
        return d;
    // VOXEL_LEAVES_FRUIT (24) leaves VOXEL_LEAVES (23) and VOXEL_WHEAT leaves VOXEL_EMPTY. Whether
    // v is harvestable is not checked here, and a v of 72 or more gives 255.
    if (d == VOXEL_HARVESTABLE)
        return gvoxeltypes.harvest_result[v];
    // Reached by the other designations, VOXEL_BLUEPRINT included; v plays no part.
    return VOXEL_EMPTY;
}
