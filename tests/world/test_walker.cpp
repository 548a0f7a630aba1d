/*
 * Checks where mirbos and mobs end up when they wander, enter a voxel, climb out of solid ground,
 * fall or settle, all against one small hand-built terrain. Each test gets a fresh fixture holding
 * that terrain as sector (0, 0), and adds creatures to the managers where it needs voxels to be
 * taken. The wander tests are tables: a scripted random draw goes in, and the result, position and
 * facing that come out are compared with the row. The script has to be alive before the wander
 * call that consumes its draw. The mirbo tests come first, and the mob tests then pin down where
 * the two kinds follow different rules.
 */
#include "world/world_managers.h"

#include "math/qb_rand.h"
#include "terrain/qb_server_terrain_query.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Formatted in place: GCC 12 at -O3 takes "(" + std::string for an
// overlapping copy (-Wrestrict), which -Werror builds refuse.
std::string show(VoxelPos p)
{
    // Three 32-bit ints take at most 11 characters each, so with four punctuation marks and the
    // terminator the longest text is 38 bytes and is not cut off.
    char text[48];
    snprintf(text, sizeof(text), "(%d,%d,%d)", test_global_x(p), test_global_y(p), test_global_z(p));
    // The array is copied into the returned std::string before it goes out of scope.
    return text;
}

// Flat ground at height 40 (walkers stand at 41) with:
//   a pond of water at x, y 10..12, heights 38..40;
//   a one-voxel step at (21, 20, 41) and a two-high wall at (19, 20, 41..42);
//   a scaffold column at (30, 30, 41..43);
//   a door at (40, 40, 41);
//   a clay column to the top of the world at (51, 20, 41..127).
u8 walker_terrain(int x, int y, int z)
{
    // The pond has to be tested before the ground: its heights 38..40 also satisfy z <= 40 and
    // would otherwise come out as earth.
    bool pond = x >= 10 && x <= 12 && y >= 10 && y <= 12 && z >= 38 && z <= 40;
    if (pond)
        return VOXEL_WATER;
    if (z <= 40)
        return VOXEL_EARTH;
    // The wall needs no lower bound because z <= 40 has already returned, so z <= 42 leaves just
    // 41 and 42. The scaffold test below relies on the same order.
    if ((x == 21 && y == 20 && z == 41) || (x == 19 && y == 20 && z <= 42))
        return VOXEL_CLAY;
    if (x == 30 && y == 30 && z <= 43)
        return VOXEL_SCAFFOLD;
    if (x == 40 && y == 40 && z == 41)
        return VOXEL_BUILT_DOOR;
    // With no upper bound on z the column reaches the top layer, 127. Tests use it for a walker
    // that finds no free voxel inside the world.
    if (x == 51 && y == 20)
        return VOXEL_CLAY;
    return VOXEL_EMPTY;
}

class WalkerTest : public ::testing::Test {
  protected:
    // Owns the terrain and both creature managers. GoogleTest builds a new fixture for each test,
    // so creatures added in one test cannot block voxels in another.
    WorldManagers w;
    void SetUp() override
    {
        w.terrain.add_sector(0, 0, walker_terrain);
    }

    u8 voxel(VoxelPos p)
    {
        return w.terrain.get(test_global_x(p), test_global_y(p), test_global_z(p));
    }
    // The chunk holding the voxel, as the callers of the in-chunk operations
    // hold it.
    const u8* chunk_of(VoxelPos p)
    {
        return chunk_graph_chunk_at_voxel(&w.terrain.cg, p);
    }
};

// One row of a wander table, filled by position: start voxel, facing and draw first, then the
// expected return value, end voxel and facing. In the rows, facing 0 moves to +x, 1 to +y, 2 to -x
// and 5 down.
struct WanderCase {
    const char* name;
    int x, y, z;
    u8 facing;
    u32 draw;
    bool result;
    int end_x, end_y, end_z;
    u8 end_facing;
};

} // namespace

// Ends in an open stream, so a caller can append << c.name. The argument p is evaluated twice,
// once for the comparison and once for the message, so pass a plain variable. The message shows
// the actual position, which EXPECT_TRUE alone would not print.
#define EXPECT_AT(p, x, y, z) EXPECT_TRUE(test_same_voxel(p, test_voxel(x, y, z))) << show(p)

// ---------------------------------------------------------------------------
// Mirbos

TEST_F(WalkerTest, MirboWalkingWanderByDrawBits)
{
    // Bit 0 lets the walker act and bit 1 chooses between a turn (1, 5) and a move (3). For a
    // turn, bit 2 picks the table: from facing 1, draw 5 gives 0. 0x1F and 0x3F differ only in bit
    // 5, which picks down or up. Water and air come before the draw: at height 38 the mirbo floats
    // to 40 with draw 0, and from height 60 draw 3 makes it fall without stepping forward. Rising
    // from the surface still leaves the turn: draw 5 takes facing 3 to 0.
    const WanderCase cases[] = {
        {"bit 0 clear: stays", 20, 20, 41, 0, 0, false, 20, 20, 41, 0},
        {"turn by table A", 20, 20, 41, 0, 1, true, 20, 20, 41, 1},
        {"turn by table B", 20, 20, 41, 1, 5, true, 20, 20, 41, 0},
        {"forward onto the step", 20, 20, 41, 0, 3, true, 21, 20, 42, 0},
        {"forward into the wall", 20, 20, 41, 2, 3, false, 20, 20, 41, 2},
        {"forward off the step falls", 21, 20, 42, 2, 3 | 32, true, 20, 20, 41, 2},
        {"down into the ground", 20, 20, 41, 0, 0x1F, false, 20, 20, 41, 0},
        {"up without scaffold", 20, 20, 41, 0, 0x3F, false, 20, 20, 41, 0},
        {"up out of scaffold", 30, 30, 41, 0, 0x3F, true, 30, 30, 42, 0},
        {"in deep water: floats up first", 11, 11, 38, 0, 0, true, 11, 11, 40, 0},
        {"at the surface: rises out", 11, 11, 40, 0, 0, true, 11, 11, 41, 0},
        {"at the surface: rises and turns", 11, 11, 40, 3, 5, true, 11, 11, 41, 0},
        {"in the air: falls", 20, 25, 60, 0, 3, true, 20, 25, 41, 0},
        {"facing 5 steps down", 20, 20, 42, 5, 3, true, 20, 20, 41, 5},
        {"facing 6 neither turns nor moves", 20, 20, 41, 6, 1, true, 20, 20, 41, 6},
    };
    for (const WanderCase& c : cases) {
        // Supplies the row's draw as the one random value, which makes the outcome of the wander
        // call fixed.
        Rand15Script script(&c.draw, 1);
        ChunkCache cache;
        chunk_cache_init(&cache);
        VoxelPos start = test_voxel(c.x, c.y, c.z);
        VoxelPos out;
        // 99 is not expected by any row, so an output the call leaves unwritten fails the
        // comparison. Rows that return false still expect position and facing to be filled in.
        u8 facing = 99, v = 99;
        bool result = mirbo_man_wander(&w.mirbos, start, voxel(start), c.facing, MOVE_WALK, 1, &cache, &out,
                                       &facing, &v);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_AT(out, c.end_x, c.end_y, c.end_z) << c.name;
        EXPECT_EQ(facing, c.end_facing) << c.name;
        // The voxel handed back has to describe the end position, not the start, since the two
        // differ when the mirbo moves into or out of water or scaffold.
        EXPECT_EQ(v, voxel(out)) << c.name;
    }
}

TEST_F(WalkerTest, MirboFlyingAndSwimmingWanderByDrawBits)
{
    // Level 7 starts at height 112, level 6 at 96, level 5 at 80.
    const struct {
        WanderCase c;
        u8 mode;
    } cases[] = {
        {{"fly level, no turn", 20, 20, 100, 0, 0, true, 21, 20, 100, 0}, MOVE_FLY},
        {{"fly level, turn B", 20, 20, 100, 0, 6, true, 21, 20, 100, 3}, MOVE_FLY},
        {{"level 6 does not sink", 20, 20, 100, 0, 1, true, 21, 20, 100, 0}, MOVE_FLY},
        {{"level 6 rises", 20, 20, 100, 0, 3, true, 21, 20, 101, 0}, MOVE_FLY},
        {{"level 7 does not rise", 20, 20, 120, 0, 3, true, 21, 20, 120, 0}, MOVE_FLY},
        {{"level 5 sinks, turns A", 20, 20, 90, 1, 1 | 4, true, 20, 21, 89, 2}, MOVE_FLY},
        {{"into the wall: only turns", 20, 20, 41, 2, 2, true, 20, 20, 41, 1}, MOVE_FLY},
        {{"into the wall, no turn", 20, 20, 41, 2, 0, false, 20, 20, 41, 2}, MOVE_FLY},
        {{"over the top of the wall", 20, 20, 42, 2, 0, true, 19, 20, 43, 2}, MOVE_FLY},
        {{"swim level", 11, 11, 39, 0, 0, true, 12, 11, 39, 0}, MOVE_SWIM},
        {{"swim down", 11, 11, 39, 0, 1, true, 12, 11, 38, 0}, MOVE_SWIM},
        {{"swim up, turn A", 11, 11, 39, 0, 3 | 4, true, 12, 11, 40, 1}, MOVE_SWIM},
        {{"swim into the bank", 12, 11, 39, 0, 0, false, 12, 11, 39, 0}, MOVE_SWIM},
        {{"swimmer on land: falls, turns", 20, 25, 45, 0, 3, true, 20, 25, 41, 3}, MOVE_SWIM},
        {{"swimmer on land, turn only", 20, 25, 41, 0, 1, false, 20, 25, 41, 1}, MOVE_SWIM},
        {{"no mode", 20, 20, 41, 0, 3, false, 20, 20, 41, 0}, 0},
    };
    for (const auto& row : cases) {
        const WanderCase& c = row.c;
        Rand15Script script(&c.draw, 1);
        ChunkCache cache;
        chunk_cache_init(&cache);
        VoxelPos start = test_voxel(c.x, c.y, c.z);
        VoxelPos out;
        u8 facing = 99, v = 99;
        bool result = mirbo_man_wander(&w.mirbos, start, voxel(start), c.facing, row.mode, 1, &cache, &out,
                                       &facing, &v);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_AT(out, c.end_x, c.end_y, c.end_z) << c.name;
        EXPECT_EQ(facing, c.end_facing) << c.name;
    }
}

TEST_F(WalkerTest, MirboClimbOutFloatsAndClampsAtTheTop)
{
    // Solid voxels are climbed one after another until a free one is found, but water carries the
    // mirbo on to its surface: from 36 it passes earth at 36 and 37, enters water at 38 and ends
    // at 40. When nothing has to move, the start position is still written.
    struct {
        int x, y, z;
        bool moved;
        int end_z;
        u8 in_liquid;
    } cases[] = {
        {11, 11, 36, true, 40, 1},  // under the pond: its top water voxel
        {20, 20, 30, true, 41, 0},  // inside the ground
        {40, 40, 41, false, 41, 0}, // a door is passable for a mirbo
        {30, 30, 42, false, 42, 0}, // so is scaffold
        {51, 20, 60, true, 128, 0}, // solid to the top: just above the world
    };
    for (const auto& c : cases) {
        VoxelPos out;
        u8 in_liquid = 99, v;
        EXPECT_EQ(mirbo_man_climb_out(&w.mirbos, test_voxel(c.x, c.y, c.z), 1, &in_liquid, &out, &v), c.moved)
            << c.x << " " << c.z;
        EXPECT_AT(out, c.x, c.y, c.end_z);
        EXPECT_EQ(in_liquid, c.in_liquid) << c.x << " " << c.z;
    }
    // Another mirbo in the way is passed.
    mirbo_man_add(&w.mirbos, WorldManagers::creature(2, 1, 20, 20, 41));
    VoxelPos out;
    u8 in_liquid, v;
    EXPECT_TRUE(mirbo_man_climb_out(&w.mirbos, test_voxel(20, 20, 40), 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 20, 20, 42);
    // Above the world nothing is written.
    out = test_voxel(1, 1, 1);
    EXPECT_FALSE(mirbo_man_climb_out(&w.mirbos, test_voxel(20, 20, 130), 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 1, 1, 1);
}

TEST_F(WalkerTest, MirboFallLandsOnSupportLiquidScaffoldAndOthers)
{
    // Has to be in place before the loop: the row at (25, 25) expects the fall to stop at 42, on
    // top of this mirbo at 41.
    mirbo_man_add(&w.mirbos, WorldManagers::creature(2, 1, 25, 25, 41));
    // A fall stops above solid ground, scaffold or another creature, but inside water. At (30, 30)
    // the scaffold ends at 43, so a fall from 60 stops at 44, whereas a mirbo already inside it at
    // 42 is held there.
    struct {
        int x, y, z;
        bool moved;
        int end_z;
        u8 in_liquid;
    } cases[] = {
        {11, 11, 60, true, 40, 1},  // into the first water voxel
        {30, 30, 60, true, 44, 0},  // onto the scaffold
        {30, 30, 42, false, 42, 0}, // in the scaffold: stays
        {25, 25, 60, true, 42, 0},  // onto the other mirbo
        {20, 20, 140, true, 41, 0}, // from above the world
    };
    for (const auto& c : cases) {
        VoxelPos out;
        u8 in_liquid = 99, v;
        EXPECT_EQ(mirbo_man_fall(&w.mirbos, test_voxel(c.x, c.y, c.z), 1, &in_liquid, &out, &v), c.moved)
            << c.x << " " << c.z;
        EXPECT_AT(out, c.x, c.y, c.end_z);
        EXPECT_EQ(in_liquid, c.in_liquid);
    }
}

TEST_F(WalkerTest, MirboTryEnterStepsUpAndRefusesTheTopOfTheWorld)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    VoxelPos out;
    u8 v;
    // The step function takes the mirbo's current voxel and a direction. At x = 21 height 41 is
    // clay and 42 is free, so the walker goes up one; at x = 19 both heights are clay and the move
    // is refused.
    EXPECT_TRUE(mirbo_man_try_step_dir(&w.mirbos, test_voxel(20, 20, 41), VOXEL_EMPTY, DIR_POS_X, MOVE_WALK,
                                       1, &cache, &out, &v));
    EXPECT_AT(out, 21, 20, 42);
    EXPECT_FALSE(mirbo_man_try_step_dir(&w.mirbos, test_voxel(20, 20, 41), VOXEL_EMPTY, DIR_NEG_X, MOVE_WALK,
                                        1, &cache, &out, &v));
    // Standing on the top layer beside the column: no step out of the world.
    EXPECT_FALSE(mirbo_man_try_step_dir(&w.mirbos, test_voxel(50, 20, 127), VOXEL_EMPTY, DIR_POS_X, MOVE_WALK,
                                        1, &cache, &out, &v));
    // A taken target is refused, the walker's own id is not.
    mirbo_man_add(&w.mirbos, WorldManagers::creature(2, 1, 20, 21, 41));
    // A voxel taken by a creature is not treated as a step: (20, 21, 42) is free, yet the move is
    // refused instead of ending on the other mirbo's head.
    EXPECT_FALSE(mirbo_man_try_step_dir(&w.mirbos, test_voxel(20, 20, 41), VOXEL_EMPTY, DIR_POS_Y, MOVE_WALK,
                                        1, &cache, &out, &v));
    EXPECT_TRUE(mirbo_man_try_step_dir(&w.mirbos, test_voxel(20, 20, 41), VOXEL_EMPTY, DIR_POS_Y, MOVE_WALK,
                                       2, &cache, &out, &v));
    // A flier rises without scaffold.
    EXPECT_TRUE(mirbo_man_try_step_dir(&w.mirbos, test_voxel(20, 20, 41), VOXEL_EMPTY, DIR_UP, MOVE_FLY, 1,
                                       &cache, &out, &v));
    EXPECT_AT(out, 20, 20, 42);
}

TEST_F(WalkerTest, MirboOperationsOnAChunkAtHand)
{
    VoxelPos out;
    u8 in_liquid, v;
    const VoxelPos standing = test_voxel(20, 20, 41);
    const VoxelPos buried = test_voxel(20, 20, 38);
    // The in-chunk operations get the chunk that holds the start voxel from the caller. They write
    // the position even when they return false, here the unchanged height 41.
    EXPECT_FALSE(
        mirbo_man_unblock_in_chunk(&w.mirbos, chunk_of(standing), standing, 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 20, 20, 41);
    EXPECT_TRUE(mirbo_man_unblock_in_chunk(&w.mirbos, chunk_of(buried), buried, 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 20, 20, 41);
    // Above the pond: into the water; above the ground: stays; in the air:
    // falls; beside another mirbo's head: stays.
    const VoxelPos over_pond = test_voxel(11, 11, 41);
    const VoxelPos in_air = test_voxel(20, 20, 45);
    EXPECT_TRUE(
        mirbo_man_settle_in_chunk(&w.mirbos, chunk_of(over_pond), over_pond, 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 11, 11, 40);
    EXPECT_EQ(in_liquid, 1);
    EXPECT_FALSE(mirbo_man_settle_in_chunk(&w.mirbos, chunk_of(standing), standing, 1, &in_liquid, &out, &v));
    EXPECT_TRUE(mirbo_man_settle_in_chunk(&w.mirbos, chunk_of(in_air), in_air, 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 20, 20, 41);
    // The new mirbo at 44 is directly under the start at 45, so the position that fell to 41 a
    // moment ago now has support.
    mirbo_man_add(&w.mirbos, WorldManagers::creature(2, 1, 20, 20, 44));
    EXPECT_FALSE(mirbo_man_settle_in_chunk(&w.mirbos, chunk_of(in_air), in_air, 1, &in_liquid, &out, &v));
    EXPECT_AT(out, 20, 20, 45);
    // Unblock: above the world stays (true), a passable voxel is left alone.
    out = test_voxel(1, 1, 1);
    // Unlike the in-chunk form, this one leaves the output untouched when it returns false, as the
    // door case shows. Above the world it returns true and writes the start position, although
    // nothing moves. Callers must not read the position after false.
    EXPECT_TRUE(mirbo_man_unblock(&w.mirbos, test_voxel(20, 20, 130), 1, &out, &v));
    EXPECT_AT(out, 20, 20, 130);
    out = test_voxel(1, 1, 1);
    EXPECT_FALSE(mirbo_man_unblock(&w.mirbos, test_voxel(40, 40, 41), 1, &out, &v));
    EXPECT_AT(out, 1, 1, 1);
    EXPECT_TRUE(mirbo_man_unblock(&w.mirbos, test_voxel(20, 20, 30), 1, &out, &v));
    EXPECT_AT(out, 20, 20, 41);
}

TEST_F(WalkerTest, SameDrawSamePlaceSameStep)
{
    // 0..63 runs through every combination of bits 0 to 5, the bits used by the walking table
    // above.
    for (u32 draw = 0; draw < 64; draw++) {
        VoxelPos first, second;
        u8 f1, f2, v1, v2;
        ChunkCache cache;
        chunk_cache_init(&cache);
        {
            // Each run has its own script in its own scope, so both receive the same single draw.
            // The chunk cache is kept from the first run to the second, so the outcome may not
            // depend on what it already holds.
            Rand15Script script(&draw, 1);
            mirbo_man_wander(&w.mirbos, test_voxel(20, 20, 41), 0, 0, MOVE_WALK, 1, &cache, &first, &f1, &v1);
        }
        {
            Rand15Script script(&draw, 1);
            mirbo_man_wander(&w.mirbos, test_voxel(20, 20, 41), 0, 0, MOVE_WALK, 1, &cache, &second, &f2,
                             &v2);
        }
        EXPECT_TRUE(test_same_voxel(first, second));
        EXPECT_EQ(f1, f2);
    }
}

// ---------------------------------------------------------------------------
// Mobs: the same rules, row by row where they differ

TEST_F(WalkerTest, MobOccupancyCountsEveryMirboAndOtherMobs)
{
    // Both creatures carry id 7 to show that an id excuses a creature only within its own manager.
    mirbo_man_add(&w.mirbos, WorldManagers::creature(7, 1, 20, 21, 41));
    mob_man_add(&w.mobs, WorldManagers::creature(7, 1, 20, 19, 41));
    VoxelPos out;
    // A mirbo with the mob's own id still blocks it.
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(20, 21, 41), DIR_POS_Y, MOVE_WALK, 7, &out));
    EXPECT_TRUE(mob_man_try_enter(&w.mobs, test_voxel(20, 19, 41), DIR_NEG_Y, MOVE_WALK, 7, &out));
    // The same voxel as in the line before, asked for by mob 8: now mob 7 is someone else and
    // blocks it.
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(20, 19, 41), DIR_NEG_Y, MOVE_WALK, 8, &out));
    // For mirbos it is the other way round.
    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 v;
    // Mirbo 7 passes its own entry at y = 21 but is stopped at y = 19 by the mob with the same id.
    EXPECT_TRUE(
        mirbo_man_try_enter(&w.mirbos, test_voxel(20, 21, 41), 0, DIR_POS_Y, MOVE_WALK, 7, &cache, &out, &v));
    EXPECT_FALSE(
        mirbo_man_try_enter(&w.mirbos, test_voxel(20, 19, 41), 0, DIR_NEG_Y, MOVE_WALK, 7, &cache, &out, &v));
}

TEST_F(WalkerTest, MobsNeverGenerateAndRefuseMissingChunks)
{
    VoxelPos out = test_voxel(1, 1, 1);
    u8 in_liquid;
    // x = -1 lies outside the one sector the fixture adds, so there is no chunk to look at and
    // each operation has to give up.
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(-1, 20, 41), DIR_NEG_X, MOVE_WALK, 1, &out));
    EXPECT_FALSE(mob_man_climb_out(&w.mobs, test_voxel(-1, 20, 30), 1, &in_liquid, &out));
    EXPECT_FALSE(mob_man_fall(&w.mobs, test_voxel(-1, 20, 60), 1, &in_liquid, &out));
    // The height 60 comes from the fall, the last call made: it fails but still hands back its
    // start position.
    EXPECT_AT(out, -1, 20, 60);
    // Below the world counts as not known either.
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(20, 20, -1), DIR_DOWN, MOVE_FLY, 1, &out));
    // Still one sector, so none of the lookups above created terrain on the way.
    EXPECT_EQ(w.terrain.cg.sector_count, 1u);
}

TEST_F(WalkerTest, AboveTheWorldWalkersAndFliersEnterSwimmersDoNot)
{
    VoxelPos out;
    // Height 128 is the first one above the world. A flier may stay there, a walker drops to the
    // ground at 41, and a swimmer is refused because there is no water to enter.
    EXPECT_TRUE(mob_man_try_enter(&w.mobs, test_voxel(20, 20, 128), DIR_UP, MOVE_FLY, 1, &out));
    EXPECT_AT(out, 20, 20, 128);
    EXPECT_TRUE(mob_man_try_enter(&w.mobs, test_voxel(20, 20, 128), DIR_POS_X, MOVE_WALK, 1, &out));
    EXPECT_AT(out, 20, 20, 41); // and falls back in
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(20, 20, 128), DIR_POS_X, MOVE_SWIM, 1, &out));
    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 v;
    EXPECT_TRUE(
        mirbo_man_try_enter(&w.mirbos, test_voxel(20, 20, 128), 0, DIR_POS_X, MOVE_FLY, 1, &cache, &out, &v));
    EXPECT_FALSE(mirbo_man_try_enter(&w.mirbos, test_voxel(20, 20, 128), 0, DIR_POS_X, MOVE_SWIM, 1, &cache,
                                     &out, &v));
}

TEST_F(WalkerTest, AWalkingMobMovesUpOnlyIntoScaffold)
{
    VoxelPos out;
    // From the air beside nothing: refused; into the scaffold from below or
    // beside it: taken.
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(20, 20, 42), DIR_UP, MOVE_WALK, 1, &out));
    // The target at 42 is scaffold, which then holds the mob, so it ends at 42 and does not fall.
    EXPECT_TRUE(mob_man_try_enter(&w.mobs, test_voxel(30, 30, 42), DIR_UP, MOVE_WALK, 1, &out));
    EXPECT_AT(out, 30, 30, 42);
    // A mirbo needs scaffold underfoot, and may rise into air.
    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 v;
    // The target is scaffold here too, yet the mirbo is refused: what counts is the voxel it comes
    // from, passed as empty. In the next call that voxel is scaffold and the target at 44, just
    // above the column, is accepted.
    EXPECT_FALSE(mirbo_man_try_enter(&w.mirbos, test_voxel(30, 30, 42), VOXEL_EMPTY, DIR_UP, MOVE_WALK, 1,
                                     &cache, &out, &v));
    EXPECT_TRUE(mirbo_man_try_enter(&w.mirbos, test_voxel(30, 30, 44), VOXEL_SCAFFOLD, DIR_UP, MOVE_WALK, 1,
                                    &cache, &out, &v));
    EXPECT_AT(out, 30, 30, 44);
}

TEST_F(WalkerTest, ABlockedMobMoveInAnyDirectionTriesTheVoxelAbove)
{
    // Sinking diagonally into the step: a mob ends level on top of it, a
    // mirbo is refused.
    VoxelPos out;
    // Height 41 is clay and 42 is free. The mob gets the voxel above the blocked one whatever the
    // direction, while the mirbo gets it for horizontal moves but not for this downward one.
    EXPECT_TRUE(mob_man_try_enter(&w.mobs, test_voxel(21, 20, 41), DIR_DOWN, MOVE_FLY, 1, &out));
    EXPECT_AT(out, 21, 20, 42);
    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 v;
    EXPECT_FALSE(mirbo_man_try_enter(&w.mirbos, test_voxel(21, 20, 41), VOXEL_EMPTY, DIR_DOWN, MOVE_FLY, 1,
                                     &cache, &out, &v));
    // Both step up a horizontal move and neither climbs a two-high wall.
    EXPECT_TRUE(mob_man_try_enter(&w.mobs, test_voxel(21, 20, 41), DIR_POS_X, MOVE_WALK, 1, &out));
    EXPECT_AT(out, 21, 20, 42);
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(19, 20, 41), DIR_NEG_X, MOVE_WALK, 1, &out));
    // And neither steps out of the top of the world.
    EXPECT_FALSE(mob_man_try_enter(&w.mobs, test_voxel(51, 20, 127), DIR_POS_X, MOVE_FLY, 1, &out));
}

TEST_F(WalkerTest, MobsClimbOutOfDoorsAndScaffoldAndFallLikeMirbos)
{
    // Doors and scaffold hold up a mirbo's climb check but not a mob's: from 42 the mob passes
    // scaffold at 42 and 43 and ends at 44. The last row stands in free air on the ground and
    // stays.
    struct {
        int x, y, z;
        bool moved;
        int end_z;
        u8 in_liquid;
    } climbs[] = {
        {40, 40, 41, true, 42, 0}, // doors block mobs
        {30, 30, 42, true, 44, 0}, // so does scaffold
        {11, 11, 36, true, 40, 1}, // floats in the pond
        {51, 20, 60, true, 128, 0}, {20, 20, 41, false, 41, 0},
    };
    for (const auto& c : climbs) {
        VoxelPos out;
        u8 in_liquid = 99;
        EXPECT_EQ(mob_man_climb_out(&w.mobs, test_voxel(c.x, c.y, c.z), 1, &in_liquid, &out), c.moved) << c.x;
        EXPECT_AT(out, c.x, c.y, c.end_z);
        EXPECT_EQ(in_liquid, c.in_liquid) << c.x;
    }
    VoxelPos out;
    u8 in_liquid;
    EXPECT_TRUE(mob_man_fall(&w.mobs, test_voxel(30, 30, 60), 1, &in_liquid, &out));
    EXPECT_AT(out, 30, 30, 44);
    // The same start voxel that a climb leaves for 44 counts as support for a fall, so whether
    // this mob moves depends on which operation the caller runs.
    EXPECT_FALSE(mob_man_fall(&w.mobs, test_voxel(30, 30, 42), 1, &in_liquid, &out));
    EXPECT_TRUE(mob_man_settle(&w.mobs, test_voxel(11, 11, 70), 1, &in_liquid, &out));
    EXPECT_AT(out, 11, 11, 40);
    EXPECT_EQ(in_liquid, 1);
    // On a chunk at hand the test is for an empty voxel.
    const VoxelPos door = test_voxel(40, 40, 41);
    const VoxelPos over_pond = test_voxel(11, 11, 41);
    const VoxelPos standing = test_voxel(20, 20, 41);
    // The door voxel is not empty, so the mob is moved to 42, whereas a mirbo's unblock leaves
    // that position alone.
    EXPECT_TRUE(mob_man_unblock_in_chunk(&w.mobs, chunk_of(door), door, 1, &in_liquid, &out));
    EXPECT_AT(out, 40, 40, 42);
    EXPECT_TRUE(mob_man_settle_in_chunk(&w.mobs, chunk_of(over_pond), over_pond, 1, &in_liquid, &out));
    EXPECT_AT(out, 11, 11, 40);
    EXPECT_FALSE(mob_man_settle_in_chunk(&w.mobs, chunk_of(standing), standing, 1, &in_liquid, &out));
}

TEST_F(WalkerTest, MobWanderByDrawBits)
{
    // Several draws mean something else than for a mirbo. 0x3F walks forward onto the step, since
    // a walking mob does not pick up or down. A flier at 70 (70 / 16 is level 4) may rise but not
    // sink, and at 120 the reverse. A blocked flier turns yet returns false, while a blocked
    // swimmer turns and returns true. For a swimmer on land, draw 1 turns facing 0 to 3 when it
    // already stands on the ground, but to 1 when it has just fallen.
    const struct {
        WanderCase c;
        u8 mode;
    } cases[] = {
        {{"walk: bit 0 clear", 20, 20, 41, 0, 0, false, 20, 20, 41, 0}, MOVE_WALK},
        {{"walk: turn B", 20, 20, 41, 0, 5, true, 20, 20, 41, 3}, MOVE_WALK},
        {{"walk: never vertical", 20, 20, 41, 0, 0x3F, true, 21, 20, 42, 0}, MOVE_WALK},
        {{"walk: rises out of water", 11, 11, 40, 0, 0, true, 11, 11, 41, 0}, MOVE_WALK},
        {{"fly level 4 does not sink", 20, 20, 70, 0, 1, true, 21, 20, 70, 0}, MOVE_FLY},
        {{"fly level 4 rises", 20, 20, 70, 0, 3, true, 21, 20, 71, 0}, MOVE_FLY},
        {{"fly level 7 sinks", 20, 20, 120, 0, 1, true, 21, 20, 119, 0}, MOVE_FLY},
        {{"fly level 7 does not rise", 20, 20, 120, 0, 3, true, 21, 20, 120, 0}, MOVE_FLY},
        {{"fly success turns by bit 1", 20, 20, 70, 0, 6, true, 21, 20, 70, 3}, MOVE_FLY},
        {{"fly failure turns A", 20, 20, 41, 2, 0, false, 20, 20, 41, 1}, MOVE_FLY},
        {{"fly failure turns B", 20, 20, 41, 2, 2, false, 20, 20, 41, 3}, MOVE_FLY},
        {{"swim level", 11, 11, 39, 0, 0, true, 12, 11, 39, 0}, MOVE_SWIM},
        {{"swim into the bank turns", 12, 11, 39, 0, 2, true, 12, 11, 39, 3}, MOVE_SWIM},
        {{"swim on land, no fall: turn B", 20, 20, 41, 0, 1, true, 20, 20, 41, 3}, MOVE_SWIM},
        {{"swim on land, fall: no turn", 20, 20, 45, 0, 2, true, 20, 20, 41, 0}, MOVE_SWIM},
        {{"swim on land, fall: turn A", 20, 20, 45, 0, 1, true, 20, 20, 41, 1}, MOVE_SWIM},
        {{"no mode", 20, 20, 41, 0, 3, false, 20, 20, 41, 0}, 0},
    };
    for (const auto& row : cases) {
        const WanderCase& c = row.c;
        // As for the mirbos, one scripted draw decides the row. The mob call takes neither the
        // start voxel's content nor a chunk cache, and hands back only position and facing.
        Rand15Script script(&c.draw, 1);
        VoxelPos out;
        u8 facing = 99;
        bool result =
            mob_man_wander(&w.mobs, test_voxel(c.x, c.y, c.z), c.facing, row.mode, 1, &out, &facing);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_AT(out, c.end_x, c.end_y, c.end_z) << c.name;
        EXPECT_EQ(facing, c.end_facing) << c.name;
    }
}
