/*
 * Checks position arithmetic on chunk-and-local voxel coordinates, then the terrain queries that
 * take a position to a resting place or judge one step of a mover. The terrain tests share a
 * fixture with one sector of flat ground, into which a test carves or builds its features before
 * it asks. Queries report through a bool plus two outputs, the end position and its voxel, and the
 * tests also pin down what the outputs hold when the bool is false.
 */
#include "terrain/qb_server_terrain_query.h"

#include "support/terrain_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The first three arguments name the chunk, the last three the voxel inside it, 0..15. Global is
// chunk * 16 + local: pos(0, 0, 2, 15, 4, 8) lies at (15, 4, 40).
VoxelPos pos(i16 cx, i16 cy, i16 cz, i8 x, i8 y, i8 z)
{
    VoxelPos p = {};
    p.cx = cx;
    p.cy = cy;
    p.cz = cz;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

std::string show(VoxelPos p)
{
    return "(" + std::to_string(p.cx) + "," + std::to_string(p.cy) + "," + std::to_string(p.cz) + " | " +
           std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.z) + ")";
}

} // namespace

// On failure the actual argument is evaluated a second time for the message, so it should have no
// side effects.
#define EXPECT_VOXEL(actual, expected) EXPECT_TRUE(test_same_voxel(actual, expected)) << show(actual)

// A local coordinate that leaves 0..15 wraps and moves its chunk by the number of borders crossed.
// Local 15 plus 112 is 127, the top of an i8, and 127 = 7 * 16 + 15 gives chunk 2 + 7 = 9, local
// 15.
TEST(VoxelPosTest, StepsAndOffsetsCarryIntoTheNextChunk)
{
    struct {
        VoxelPos from;
        i8 dx, dy, dz;
        VoxelPos expected;
    } cases[] = {
        {pos(0, 0, 0, 15, 3, 3), 1, 0, 0, pos(1, 0, 0, 0, 3, 3)},
        {pos(0, 0, 0, 0, 3, 3), -1, 0, 0, pos(-1, 0, 0, 15, 3, 3)},
        {pos(-4, 7, 2, 5, 0, 15), 0, -1, 1, pos(-4, 6, 3, 5, 15, 0)},
        {pos(0, 0, 7, 8, 8, 15), 0, 0, 1, pos(0, 0, 8, 8, 8, 0)},    // the level may leave 0..7
        {pos(0, 0, 0, 8, 8, 0), 0, 0, -1, pos(0, 0, -1, 8, 8, 15)},  // ...both ways
        {pos(2, 0, 0, 15, 0, 0), 112, 0, 0, pos(9, 0, 0, 15, 0, 0)}, // the largest exact offset
        {pos(2, 0, 0, 0, 0, 0), -112, 0, 0, pos(-5, 0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        VoxelPos from = c.from;
        // A nonzero spare shows that the offset carries this field along instead of clearing it.
        from.spare = 0xA5;
        VoxelPos moved = voxel_pos_offset(from, c.dx, c.dy, c.dz);
        EXPECT_VOXEL(moved, c.expected);
        EXPECT_EQ(moved.spare, 0xA5);
    }

    // Placed on three chunk borders at once: +x, -y and +z cross into a neighbour chunk, the
    // opposite steps stay inside. The array index is the direction number, in the order +x, +y,
    // -x, -y, up, down.
    const VoxelPos p = pos(3, -2, 4, 15, 0, 15);
    const VoxelPos by_dir[6] = {pos(4, -2, 4, 0, 0, 15),  pos(3, -2, 4, 15, 1, 15),
                                pos(3, -2, 4, 14, 0, 15), pos(3, -3, 4, 15, 15, 15),
                                pos(3, -2, 5, 15, 0, 0),  pos(3, -2, 4, 15, 0, 14)};
    for (u8 dir = 0; dir < 6; dir++)
        EXPECT_VOXEL(voxel_pos_step(p, dir), by_dir[dir]);
    EXPECT_VOXEL(voxel_pos_step(p, 6), p);
    EXPECT_VOXEL(voxel_pos_step(p, 255), p);
}

TEST(VoxelPosTest, DistanceAndRegionUseGlobalCoordinates)
{
    // The distance is the sum of the three axis distances in global voxels, here 17 - 15 = 2. The
    // third case adds x from -32 to 32, y from 48 to 5 and z from 16 to 127.
    EXPECT_EQ(voxel_pos_distance(pos(0, 0, 0, 15, 0, 0), pos(1, 0, 0, 1, 0, 0)), 2u);
    EXPECT_EQ(voxel_pos_distance(pos(-1, 0, 0, 15, 0, 0), pos(0, 0, 0, 0, 0, 0)), 1u);
    EXPECT_EQ(voxel_pos_distance(pos(-2, 3, 1, 0, 0, 0), pos(2, 0, 7, 0, 5, 15)), 64u + 43u + 111u);
    // A goal from a client may lie far beyond 16 bits of distance.
    EXPECT_EQ(voxel_pos_distance(pos(-2048, 0, 0, 0, 0, 0), pos(2047, 2047, 0, 15, 15, 0)), 65535u + 32767u);
    // Regions are 32 chunks wide and round toward minus infinity: chunk -1 is in region -1 and
    // chunk -33 in region -2. Truncating division would put -1 into region 0.
    EXPECT_EQ(voxel_pos_region(pos(-1, -1, 0, 0, 0, 0)), 0xFFFF);
    EXPECT_EQ(voxel_pos_region(pos(32, -33, 3, 0, 0, 0)), chunk_graph_region_key_xy(1, -2));
}

// The walk writes the start first, then one voxel per single-axis step, returns the number written
// and moves from to the last of them. Consecutive outputs therefore share a face, even on a
// diagonal line.
TEST(VoxelLineTest, WalksOneAxisAtATimeAcrossChunkBorders)
{
    VoxelPos out[8];
    VoxelPos from = pos(0, 0, 0, 15, 0, 0);
    ASSERT_EQ(voxel_walk_line(&from, pos(1, 0, 0, 1, 0, 0), out, 8), 3u);
    EXPECT_VOXEL(out[0], pos(0, 0, 0, 15, 0, 0));
    EXPECT_VOXEL(out[1], pos(1, 0, 0, 0, 0, 0));
    EXPECT_VOXEL(out[2], pos(1, 0, 0, 1, 0, 0));
    EXPECT_VOXEL(from, out[2]);

    // Equal times go to x, then y.
    from = pos(0, 0, 0, 0, 0, 0);
    ASSERT_EQ(voxel_walk_line(&from, pos(0, 0, 0, 1, 1, 1), out, 8), 4u);
    EXPECT_VOXEL(out[1], pos(0, 0, 0, 1, 0, 0));
    EXPECT_VOXEL(out[2], pos(0, 0, 0, 1, 1, 0));
    EXPECT_VOXEL(out[3], pos(0, 0, 0, 1, 1, 1));

    // Two x steps per y step: x at times 1/2 and 1, y at time 1.
    from = pos(0, 0, 0, 5, 5, 5);
    ASSERT_EQ(voxel_walk_line(&from, pos(0, 0, 0, 3, 4, 5), out, 8), 4u);
    EXPECT_VOXEL(out[1], pos(0, 0, 0, 4, 5, 5));
    EXPECT_VOXEL(out[2], pos(0, 0, 0, 3, 5, 5));
    EXPECT_VOXEL(out[3], pos(0, 0, 0, 3, 4, 5));
}

// A full output array ends the walk early with from on the last voxel written, so a long line can
// be walked in pieces. The next piece begins by repeating that voxel.
TEST(VoxelLineTest, StopsAtTheCapacity)
{
    VoxelPos out[4];
    VoxelPos from = pos(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(voxel_walk_line(&from, pos(3, 0, 0, 0, 0, 0), out, 1), 1u);
    EXPECT_VOXEL(out[0], pos(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(voxel_walk_line(&from, pos(3, 0, 0, 0, 0, 0), out, 4), 4u);
    EXPECT_VOXEL(from, pos(0, 0, 0, 3, 0, 0));
    // At the target already: the start alone.
    EXPECT_EQ(voxel_walk_line(&from, from, out, 4), 1u);
}

// Adjacent means the same voxel, a shared face, or one horizontal step combined with one vertical
// step. Two horizontal steps at once do not count, whatever the height. The base voxel sits at
// local x 15, so the +x cases also cross a chunk border.
TEST(VoxelAdjacencyTest, FaceNeighboursAndOneVerticalDiagonal)
{
    const VoxelPos a = pos(0, 0, 2, 15, 4, 8);
    struct {
        i8 dx, dy, dz;
        bool adjacent;
    } cases[] = {
        {0, 0, 0, true},   {1, 0, 0, true},  {0, -1, 0, true}, {0, 0, 1, true},  {1, 0, 1, true},
        {0, -1, -1, true}, {1, 1, 0, false}, {0, 0, 2, false}, {2, 0, 0, false}, {1, 1, 1, false},
    };
    for (const auto& c : cases) {
        VoxelPos b = voxel_pos_offset(a, c.dx, c.dy, c.dz);
        EXPECT_EQ(voxel_is_adjacent(a, b, 0, 0), c.adjacent)
            << (int)c.dx << "," << (int)c.dy << "," << (int)c.dz;
        EXPECT_EQ(voxel_is_adjacent(b, a, 1, 7), c.adjacent);
    }
}

namespace {

// Sector (0, 0) over ground of earth up to height 40, with features placed by
// each test.
class TerrainQueryTest : public ::testing::Test {
  protected:
    TerrainFixture terrain;
    void SetUp() override
    {
        // Heights 0 to 40 are earth, so a mover on untouched ground rests at 41.
        terrain.add_sector(0, 0, test_flat_ground(40));
    }
    void column(int x, int y, int z0, int z1, u8 v)
    {
        for (int z = z0; z <= z1; z++)
            terrain.set(x, y, z, v);
    }
};

} // namespace

// Out of solid ground the climb stops at the first passable voxel, but in liquid it goes on to the
// topmost liquid voxel. From (20, 20, 39) it passes earth at 40 and clay at 41 to 43 and ends at
// 44. A start that needs no move returns false, with the outputs still written.
TEST_F(TerrainQueryTest, ClimbOutEndsOnTheFirstPassableVoxelOrFloatsInLiquid)
{
    column(10, 10, 41, 44, VOXEL_WATER); // a lake over the ground
    column(20, 20, 41, 43, VOXEL_CLAY);  // a pillar under open air
    column(30, 30, 41, 127, VOXEL_CLAY); // solid to the top of the world
    column(40, 40, 41, 41, VOXEL_WATER); // one water voxel
    struct {
        int x, y, z;
        bool moved;
        int end_z;
        u8 end_voxel;
    } cases[] = {
        {10, 10, 38, true, 44, VOXEL_WATER},  // under the lake: the top water voxel
        {10, 10, 43, true, 44, VOXEL_WATER},  // inside the lake
        {10, 10, 44, false, 44, VOXEL_WATER}, // the top water voxel already
        {20, 20, 39, true, 44, VOXEL_EMPTY},  // under open air
        {20, 20, 45, false, 45, VOXEL_EMPTY}, // passable: stays
        {30, 30, 100, true, 128, VOXEL_CLAY}, // past the top: just above the world
        {40, 40, 40, true, 41, VOXEL_WATER},  // one step into the water, then air
    };
    for (const auto& c : cases) {
        VoxelPos p = test_voxel(c.x, c.y, c.z);
        VoxelPos out = {};
        u8 voxel = 99;
        EXPECT_EQ(chunk_graph_climb_out(&terrain.cg, &p, &out, &voxel), c.moved) << c.x << " z " << c.z;
        EXPECT_VOXEL(out, test_voxel(c.x, c.y, c.end_z));
        EXPECT_EQ(voxel, c.end_voxel) << c.x << " z " << c.z;
    }
}

// The starts are two columns outside the one sector, one height above the world and one below it.
// Here false comes with untouched outputs, so a caller cannot read them without knowing that the
// start was in a loaded sector and inside the world.
TEST_F(TerrainQueryTest, ClimbOutWithoutTheSectorOrAboveTheWorldLeavesTheOutputs)
{
    const VoxelPos marker = pos(9, 9, 9, 9, 9, 9);
    const VoxelPos starts[] = {test_voxel(-1, 5, 20), test_voxel(5, 200, 20), test_voxel(5, 5, 130),
                               test_voxel(5, 5, -3)};
    for (VoxelPos p : starts) {
        VoxelPos out = marker;
        u8 voxel = 99;
        EXPECT_FALSE(chunk_graph_climb_out(&terrain.cg, &p, &out, &voxel)) << show(p);
        EXPECT_VOXEL(out, marker);
        EXPECT_EQ(voxel, 99);
    }
    EXPECT_EQ(terrain.cg.sector_count, 1u);
}

// A scaffold holds up a mover above it, and a mover inside one stays. Liquid is entered by one
// voxel, so from 50 over water at 41 to 43 the fall ends at 43. A start above the world is
// accepted, in contrast to climbing out.
TEST_F(TerrainQueryTest, FallStopsOnSupportInLiquidAndStaysInScaffold)
{
    terrain.set(10, 10, 45, VOXEL_SCAFFOLD);
    column(20, 20, 41, 43, VOXEL_WATER);
    terrain.set(30, 30, 41, VOXEL_FLOWER_0); // not passable, not empty: support
    struct {
        int x, y, z;
        bool moved;
        int end_z;
        u8 end_voxel;
    } cases[] = {
        {10, 10, 60, true, 46, VOXEL_EMPTY},     // above a scaffold: lands on it
        {10, 10, 45, false, 45, VOXEL_SCAFFOLD}, // in the scaffold: stays
        {20, 20, 50, true, 43, VOXEL_WATER},     // into the first water voxel
        {20, 20, 42, false, 42, VOXEL_WATER},    // in water: stays
        {30, 30, 70, true, 42, VOXEL_EMPTY},
        {50, 50, 41, false, 41, VOXEL_EMPTY}, // standing on the ground
        {50, 50, 40, false, 40, VOXEL_EARTH}, // inside it: the start voxel
        {50, 50, 140, true, 41, VOXEL_EMPTY}, // from above the world
        {50, 50, 135, true, 41, VOXEL_EMPTY},
    };
    for (const auto& c : cases) {
        VoxelPos out = {};
        u8 voxel = 99;
        EXPECT_EQ(chunk_graph_fall(&terrain.cg, test_voxel(c.x, c.y, c.z), &out, &voxel), c.moved)
            << c.x << " z " << c.z;
        EXPECT_VOXEL(out, test_voxel(c.x, c.y, c.end_z));
        EXPECT_EQ(voxel, c.end_voxel) << c.x << " z " << c.z;
    }
}

// The bottom of the world counts as a floor, so the fall down the shaft ends at height 0. In a
// missing sector the fall returns false but still writes the start and VOXEL_EMPTY, where climbing
// out writes nothing.
TEST_F(TerrainQueryTest, FallEndsAtTheBottomOfTheWorldAndAtMissingSectors)
{
    column(60, 60, 0, 40, VOXEL_EMPTY); // a shaft down to the bottom
    VoxelPos out;
    u8 voxel;
    EXPECT_TRUE(chunk_graph_fall(&terrain.cg, test_voxel(60, 60, 50), &out, &voxel));
    EXPECT_VOXEL(out, test_voxel(60, 60, 0));
    EXPECT_FALSE(chunk_graph_fall(&terrain.cg, test_voxel(-5, 60, 50), &out, &voxel));
    EXPECT_VOXEL(out, test_voxel(-5, 60, 50));
    EXPECT_EQ(voxel, VOXEL_EMPTY);
    EXPECT_EQ(terrain.cg.sector_count, 1u);
}

TEST_F(TerrainQueryTest, SettleClimbsOutOrElseFalls)
{
    VoxelPos out;
    u8 voxel;
    EXPECT_TRUE(chunk_graph_settle(&terrain.cg, test_voxel(5, 5, 30), &out, &voxel));
    EXPECT_VOXEL(out, test_voxel(5, 5, 41));
    EXPECT_TRUE(chunk_graph_settle(&terrain.cg, test_voxel(5, 5, 90), &out, &voxel));
    EXPECT_VOXEL(out, test_voxel(5, 5, 41));
    EXPECT_FALSE(chunk_graph_settle(&terrain.cg, test_voxel(5, 5, 41), &out, &voxel));
    EXPECT_VOXEL(out, test_voxel(5, 5, 41));
}

TEST_F(TerrainQueryTest, SettleInReadsTheStartColumnFromTheGivenChunk)
{
    // Chunk (0, 0, 2) holds heights 32..47; the ground top is local z 8.
    column(3, 3, 41, 42, VOXEL_WATER);
    terrain.set(4, 4, 44, VOXEL_SCAFFOLD);
    const u8* chunk = chunk_graph_chunk_at_voxel(&terrain.cg, test_voxel(0, 0, 32));
    ASSERT_NE(chunk, nullptr);
    struct {
        int x, y, z;
        bool moved;
        int end_z;
    } cases[] = {
        {3, 3, 43, true, 42},  // above water: into it
        {3, 3, 42, false, 42}, // in water: stays
        {4, 4, 44, false, 44}, // in scaffold: stays
        {4, 4, 47, true, 45},  // above the scaffold: falls onto it
        {5, 5, 41, false, 41}, // on the ground
        {5, 5, 36, true, 41},  // inside the ground: climbs out
        {5, 5, 32, true, 41},
    };
    for (const auto& c : cases) {
        VoxelPos out = {};
        u8 voxel;
        EXPECT_EQ(chunk_graph_settle_in(&terrain.cg, test_voxel(c.x, c.y, c.z), chunk, &out, &voxel), c.moved)
            << c.x << " z " << c.z;
        EXPECT_VOXEL(out, test_voxel(c.x, c.y, c.end_z));
    }
    VoxelPos out;
    u8 voxel;
    // Climbing out alone does not fall: 44 is open air, so the call returns false, where settling
    // would go down to 41.
    EXPECT_FALSE(chunk_graph_climb_out_in(&terrain.cg, test_voxel(5, 5, 44), chunk, &out, &voxel));
    EXPECT_TRUE(chunk_graph_climb_out_in(&terrain.cg, test_voxel(5, 5, 33), chunk, &out, &voxel));
    EXPECT_VOXEL(out, test_voxel(5, 5, 41));
}

namespace {

struct ProbeCase {
    const char* name;
    int dx, dy, dz; // the step from the mover at (20, 20, 41)
    u8 dir;
    u8 mode;
    // What the mover is in, as told by the caller. The terrain at the mover's place stays empty in
    // these cases, even for the swimmer.
    u8 from_voxel;
    bool possible;
    int end_x, end_y, end_z;
};

} // namespace

// The four sides give different outcomes for the same mover. A walker meeting clay is raised by
// one voxel, and the step fails if that voxel is blocked too. The pond takes a swimmer in at 41
// but carries a walker on its surface at 42. Over the hole a flier keeps its height, a walker
// drops to 30, and a swimmer is refused because the target is not water.
TEST_F(TerrainQueryTest, ProbeStepByDirectionAndMode)
{
    terrain.set(21, 20, 41, VOXEL_CLAY); // +x: a one-voxel step
    column(19, 20, 41, 42, VOXEL_CLAY);  // -x: a two-high wall
    column(20, 21, 30, 40, VOXEL_EMPTY); // +y: a hole to fall into
    column(20, 19, 41, 41, VOXEL_WATER); // -y: a pond voxel
    // This clay blocks the upward probes but not the step up toward +x, so room above the mover is
    // no condition for being raised.
    terrain.set(20, 20, 42, VOXEL_CLAY); // nothing above the mover
    const ProbeCase cases[] = {
        {"step up", 1, 0, 0, DIR_POS_X, MOVE_WALK, VOXEL_EMPTY, true, 21, 20, 42},
        {"two-high wall", -1, 0, 0, DIR_NEG_X, MOVE_WALK, VOXEL_EMPTY, false, 0, 0, 0},
        {"fall into the hole", 0, 1, 0, DIR_POS_Y, MOVE_WALK, VOXEL_EMPTY, true, 20, 21, 30},
        {"walker into water", 0, -1, 0, DIR_NEG_Y, MOVE_WALK, VOXEL_EMPTY, true, 20, 19, 42},
        {"swimmer into water", 0, -1, 0, DIR_NEG_Y, MOVE_SWIM, VOXEL_WATER, true, 20, 19, 41},
        {"swimmer onto land", 0, 1, 0, DIR_POS_Y, MOVE_SWIM, VOXEL_WATER, false, 0, 0, 0},
        {"flier over the hole", 0, 1, 0, DIR_POS_Y, MOVE_FLY, VOXEL_EMPTY, true, 20, 21, 41},
        {"flier over the step", 1, 0, 0, DIR_POS_X, MOVE_FLY, VOXEL_EMPTY, true, 21, 20, 42},
        {"down into the ground", 0, 0, -1, DIR_DOWN, MOVE_WALK, VOXEL_EMPTY, false, 0, 0, 0},
        {"up without scaffold", 0, 0, 1, DIR_UP, MOVE_FLY, VOXEL_EMPTY, false, 0, 0, 0},
        {"up from scaffold into clay", 0, 0, 1, DIR_UP, MOVE_WALK, VOXEL_SCAFFOLD, false, 0, 0, 0},
        {"no mode", 1, 0, 0, DIR_POS_X, 0, VOXEL_EMPTY, false, 0, 0, 0},
    };
    for (const ProbeCase& c : cases) {
        ChunkCache cache;
        chunk_cache_init(&cache);
        // Built anew for each row because the probe may raise the target in place.
        VoxelPos target = test_voxel(20 + c.dx, 20 + c.dy, 41 + c.dz);
        VoxelPos out = {};
        u8 voxel = 99;
        bool possible = chunk_graph_probe_step(&terrain.cg, &target, (i8)c.from_voxel, c.dir, c.mode, &cache,
                                               &out, &voxel);
        EXPECT_EQ(possible, c.possible) << c.name;
        if (possible && c.possible) {
            EXPECT_VOXEL(out, test_voxel(c.end_x, c.end_y, c.end_z)) << c.name;
        }
    }
}

TEST_F(TerrainQueryTest, ProbeStepUpFromScaffoldAndTheRaisedTarget)
{
    terrain.set(20, 20, 41, VOXEL_SCAFFOLD);
    terrain.set(20, 20, 42, VOXEL_SCAFFOLD);
    ChunkCache cache;
    chunk_cache_init(&cache);
    VoxelPos target = test_voxel(20, 20, 42);
    VoxelPos out;
    u8 voxel;
    EXPECT_TRUE(chunk_graph_probe_step(&terrain.cg, &target, VOXEL_SCAFFOLD, DIR_UP, MOVE_WALK, &cache, &out,
                                       &voxel));
    EXPECT_VOXEL(out, test_voxel(20, 20, 42)); // stays in the scaffold: no fall
    EXPECT_EQ(voxel, VOXEL_SCAFFOLD);

    // Both probes are in chunk (1, 1, 2) and share the cache, so the second one has to see clay
    // set after the cache was first used.
    terrain.set(31, 20, 41, VOXEL_CLAY);
    target = test_voxel(31, 20, 41);
    EXPECT_TRUE(chunk_graph_probe_step(&terrain.cg, &target, VOXEL_EMPTY, DIR_POS_X, MOVE_WALK, &cache, &out,
                                       &voxel));
    EXPECT_VOXEL(target, test_voxel(31, 20, 42));
    EXPECT_EQ(voxel, VOXEL_EMPTY);
}

TEST_F(TerrainQueryTest, ProbeStepNeverGeneratesAndRefusesTheTopOfTheWorld)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    VoxelPos out;
    u8 voxel;
    VoxelPos target = test_voxel(-1, 20, 41); // sector (-1, 0) is not in memory
    EXPECT_FALSE(chunk_graph_probe_step(&terrain.cg, &target, VOXEL_EMPTY, DIR_NEG_X, MOVE_WALK, &cache, &out,
                                        &voxel));
    EXPECT_EQ(terrain.cg.sector_count, 1u);

    // A solid column to the top: the raised target would leave the world.
    column(51, 20, 41, 127, VOXEL_CLAY);
    target = test_voxel(51, 20, 127);
    EXPECT_FALSE(chunk_graph_probe_step(&terrain.cg, &target, VOXEL_EMPTY, DIR_POS_X, MOVE_WALK, &cache, &out,
                                        &voxel));
}
