/*
 * Compares the global voxel type table with a second, hand-written statement of its contents. Rows
 * of consecutive byte values give properties, harvest result and drop object; the main test
 * expands them to single values and checks membership arrays, id lists and counts against them.
 * The remaining tests cover repeated initialisation, names and the voxel a designation leaves
 * behind. The table is filled by voxel_types_init before each test.
 */
#include "voxel/qb_voxel_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Bits local to this test; the sets array below pairs a bit with the matching set of the table.
enum Prop : u32 {
    DESIG = 1 << 0,
    OCC = 1 << 1,
    OPAQ = 1 << 2,
    REPL = 1 << 3,
    DECON = 1 << 4,
    MINE = 1 << 5,
    CHOP = 1 << 6,
    HARV = 1 << 7,
    PASS = 1 << 8,
    LIQ = 1 << 9,
    WATER = 1 << 10,
    PROT = 1 << 11,
    TASK = 1 << 12,
};

// Consecutive values sharing their properties, harvest result and drop object.
struct VoxelRow {
    u32 first, last;
    u32 props;
    u8 harvest;
    u8 drop;
};

// Rows run in ascending order from 0 to 255 without gaps or overlap. The harvest column is the
// value left after harvesting, so 3 turns into 1 and 24 into 23.
const VoxelRow kRows[] = {
    {0, 0, REPL | PASS, 0, 255},
    {1, 2, OCC | OPAQ | MINE, 0, 255},
    {3, 3, OCC | OPAQ | MINE | HARV, 1, 255},
    {4, 17, OCC | OPAQ | MINE, 0, 255},
    {18, 18, OCC | OPAQ | PROT, 0, 255},
    {19, 19, OCC | OPAQ | MINE, 0, 255},
    {20, 22, OCC | OPAQ | CHOP, 0, 1},
    {23, 23, OCC | OPAQ | CHOP, 0, 255},
    {24, 24, OCC | OPAQ | HARV, 23, 255},
    {25, 25, OCC | OPAQ | HARV, 0, 255},
    {26, 26, OCC | OPAQ | CHOP | HARV, 0, 255},
    {27, 27, OCC | OPAQ | CHOP, 0, 255},
    {28, 29, OCC | OPAQ | HARV, 0, 255},
    {30, 40, OCC | OPAQ | MINE | HARV, 0, 255},
    {41, 43, OCC | OPAQ | DECON, 0, 1},
    {44, 47, OCC | OPAQ | DECON, 0, 255},
    {48, 48, OCC | DECON | PASS, 0, 255},
    {49, 55, OCC | OPAQ | DECON, 0, 255},
    {56, 57, OCC | DECON, 0, 255},
    {58, 63, OCC, 0, 255},
    {64, 64, OCC | MINE, 0, 255},
    {65, 65, OCC | HARV, 0, 255},
    {66, 70, OCC | LIQ | WATER, 0, 255},
    {71, 71, OCC | REPL | PASS, 0, 255},
    {72, 76, DESIG | TASK, 255, 255},
    {77, 77, DESIG, 255, 255},
    {78, 79, 0, 255, 255},
    // Bytes that name no voxel.
    {80, 255, 0, 255, 255},
};

struct SetCase {
    const char* name;
    const VoxelPropertySet* set;
    u32 prop;
    // Written by hand, not derived from the rows, so a slip in kRows shows up too. Occupied, for
    // example, covers 1 to 71, hence 71.
    u64 size;
};

class VoxelTypes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        voxel_types_init();
    }
};

} // namespace

TEST_F(VoxelTypes, TableMatchesRowsAndSetSizes)
{
    const VoxelTypeTable& t = gvoxeltypes;
    const SetCase sets[] = {
        {"designation", &t.designation, DESIG, 6},
        {"occupied", &t.occupied, OCC, 71},
        {"opaque", &t.opaque, OPAQ, 54},
        {"replaceable", &t.replaceable, REPL, 2},
        {"deconstructable", &t.deconstructable, DECON, 17},
        {"mineable", &t.mineable, MINE, 30},
        {"chopable", &t.chopable, CHOP, 6},
        {"harvestable", &t.harvestable, HARV, 18},
        {"passable", &t.passable, PASS, 3},
        {"liquid", &t.liquid, LIQ, 5},
        {"water", &t.water, WATER, 5},
        {"protected", &t.protected_, PROT, 1},
        {"task designation", &t.task_designation, TASK, 5},
    };

    // Left uninitialised, so the ASSERT on covered has to pass before it is read: a missing or
    // repeated row changes the count of 256.
    u32 props_of[VOXEL_TABLE_SIZE];
    u32 covered = 0;
    for (const VoxelRow& row : kRows) {
        for (u32 v = row.first; v <= row.last; v++) {
            props_of[v] = row.props;
            covered++;
            EXPECT_EQ(t.harvest_result[v], row.harvest) << "value " << v;
            EXPECT_EQ(t.drop_object[v], row.drop) << "value " << v;
        }
    }
    ASSERT_EQ(covered, VOXEL_TABLE_SIZE);

    for (const SetCase& s : sets) {
        std::vector<u8> expected_ids;
        for (u32 v = 0; v < VOXEL_TABLE_SIZE; v++) {
            bool in = (props_of[v] & s.prop) != 0;
            EXPECT_EQ(s.set->member[v], in ? 1 : 0) << s.name << " value " << v;
            if (in)
                expected_ids.push_back((u8)v);
        }
        EXPECT_EQ(s.set->count, s.size) << s.name;
        // An ASSERT because memcmp below reads as many ids as expected. The ids must also be
        // ascending, since expected_ids is built that way.
        ASSERT_EQ(s.set->count, expected_ids.size()) << s.name;
        EXPECT_EQ(0, memcmp(s.set->ids, expected_ids.data(), expected_ids.size())) << s.name;
    }

    // Non-opaque list: 0, 48, 56, 57, then 58..79; opaque values and bytes
    // that name no voxel keep index 0.
    std::vector<u8> non_opaque = {0, 48, 56, 57};
    for (u8 v = 58; v < 80; v++)
        non_opaque.push_back(v);
    ASSERT_EQ(t.non_opaque.count, 26u);
    for (u64 i = 0; i < non_opaque.size(); i++) {
        EXPECT_EQ(t.non_opaque.ids[i], non_opaque[i]) << "position " << i;
        // index is the inverse of ids: value 48 is at position 1, so index[48] is 1.
        EXPECT_EQ(t.non_opaque.index[non_opaque[i]], i) << "value " << (int)non_opaque[i];
    }
    // Index 0 is also the true position of value 0, so the index alone does not tell whether a
    // value is in the list.
    for (u32 v = 0; v < VOXEL_TABLE_SIZE; v++) {
        if (v >= VOXEL_COUNT || t.opaque.member[v]) {
            EXPECT_EQ(t.non_opaque.index[v], 0u) << "value " << v;
        }
    }

    for (u32 v = 0; v < VOXEL_COUNT; v++)
        EXPECT_EQ(t.descriptors[v].value, v);
}

// SetUp has already run the init once. Counts that were not reset would grow on the second run,
// say from 6 to 12, and the byte comparison would fail.
TEST_F(VoxelTypes, InitTwiceGivesTheSameTable)
{
    VoxelTypeTable first;
    memcpy(&first, &gvoxeltypes, sizeof(first));
    voxel_types_init();
    EXPECT_EQ(0, memcmp(&first, &gvoxeltypes, sizeof(first)));
}

TEST_F(VoxelTypes, Names)
{
    // The values are signed, so byte 255 appears as -1. Among those below 80, the values 71, 78
    // and 79 have no name of their own.
    struct {
        i8 v;
        const char* name;
    } cases[] = {
        {-1, "VOXEL_INVALID"},         {0, "VOXEL_EMPTY"},           {3, "VOXEL_EARTH_GRASS"},
        {40, "VOXEL_FLOWER_10"},       {70, "VOXEL_WATER_MOVING_S"}, {71, "VOXEL_ERROR"},
        {72, "VOXEL_DECONSTRUCTABLE"}, {77, "VOXEL_BLUEPRINT"},      {78, "VOXEL_ERROR"},
        {79, "VOXEL_ERROR"},           {80, "VOXEL_COUNT"},          {81, "VOXEL_ERROR"},
        {-2, "VOXEL_ERROR"},           {127, "VOXEL_ERROR"},         {-128, "VOXEL_ERROR"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(voxel_type_name(c.v), c.name) << (int)c.v;
}

// Three rules: harvesting looks up the harvest result, the designations in emptying give
// VOXEL_EMPTY whatever they are on, and the other bytes tried come back unchanged, even 200, which
// names no voxel.
TEST_F(VoxelTypes, DesignationResult)
{
    struct {
        u8 d, v, result;
    } cases[] = {
        {VOXEL_HARVESTABLE, VOXEL_EARTH_GRASS, VOXEL_EARTH},
        {VOXEL_HARVESTABLE, VOXEL_LEAVES_FRUIT, VOXEL_LEAVES},
        {VOXEL_HARVESTABLE, VOXEL_BUSH, VOXEL_EMPTY},
        // A byte that names no voxel harvests to the harvest result 255.
        {VOXEL_HARVESTABLE, 200, 255},
        {VOXEL_CLAY, VOXEL_SAND, VOXEL_CLAY},
        {VOXEL_CLAY, VOXEL_EMPTY, VOXEL_CLAY},
        {VOXEL_SCAFFOLD, VOXEL_EARTH, VOXEL_SCAFFOLD},
        {78, VOXEL_EARTH, 78},
        {200, VOXEL_EARTH, 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voxel_designation_result(c.d, c.v), c.result) << (int)c.d << " on " << (int)c.v;

    const u8 emptying[] = {VOXEL_DECONSTRUCTABLE, VOXEL_MINEABLE, VOXEL_CHOPABLE, VOXEL_ATTACKABLE,
                           VOXEL_BLUEPRINT};
    for (u8 d : emptying)
        for (u32 v = 0; v < VOXEL_TABLE_SIZE; v++)
            EXPECT_EQ(voxel_designation_result(d, (u8)v), VOXEL_EMPTY) << (int)d << " on " << v;
}
