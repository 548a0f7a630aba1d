#include "support/terrain_fixture.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

// Ground up to height 40 over sector (0, 0), a wall at x = 100 from height 41
// to 70, air above.
struct FlightTerrain : testing::Test {
    TerrainFixture terrain;
    void SetUp() override
    {
        terrain.add_sector(0, 0, [](int x, int, int z) -> u8 {
            if (z <= 40)
                return VOXEL_EARTH;
            return x == 100 && z <= 70 ? (u8)VOXEL_SLATE : (u8)VOXEL_EMPTY;
        });
    }
};

f32 centre(int voxel)
{
    return ((f32)voxel + 0.5f) * 0.025f;
}

// A throw from the middle of voxel (x, y, z) with the velocity in m/s.
MotionRecord throw_from(int x, int y, int z, f32 vx, f32 vy, f32 vz)
{
    MotionRecord m = {};
    m.flight = {centre(x), centre(y), centre(z), vx, vy, vz};
    return m;
}

struct FlightCase {
    const char* name;
    int x, y, z;    // where the owner is
    int tz;         // the height of the throw's start (same column)
    f32 vx, vy, vz; // m/s
    u64 ticks;      // flight ticks before the step
    int ex, ey, ez; // where the owner is after the step
    bool landed;
};

TEST_F(FlightTerrain, OneStepMovesAlongTheLineToTheArcOrTheLastFreeVoxel)
{
    const FlightCase cases[] = {
        // Dropped from 60: after 0.2 s it has fallen 0.098 m (2.45 t^2), to
        // voxel 56 (56.58); after 0.4 s to 44 (44.82).
        {"first tick of a drop", 8, 8, 60, 60, 0, 0, 0, 1, 8, 8, 56, false},
        {"second tick of a drop", 8, 8, 56, 60, 0, 0, 0, 2, 8, 8, 44, false},
        // Aimed at 25 (1.5125 - 0.882 m): the ground at 40 stops it above.
        {"third tick lands on the ground", 8, 8, 44, 60, 0, 0, 0, 3, 8, 8, 41, true},
        // The count 0 aims at the start voxel itself: a line of one point.
        {"no time in the air", 8, 8, 60, 60, 5, 5, 5, 0, 8, 8, 60, false},
        // Straight into the wall at x = 100: stops at 99.
        {"into a wall", 95, 8, 60, 60, 10, 0, 0, 1, 99, 8, 60, true},
        // Next to the wall, the first step hits: landed where it is.
        {"first step hits", 99, 8, 50, 50, 10, 0, 0, 1, 99, 8, 50, true},
        // Aimed above the world: the level is clamped to the top voxel.
        {"above the world", 8, 8, 120, 120, 0, 0, 50, 1, 8, 8, 127, false},
    };
    for (const FlightCase& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelPos pos = test_voxel(c.x, c.y, c.z);
        pos.spare = 0xA5;
        MotionRecord m = throw_from(c.x, c.y, c.tz, c.vx, c.vy, c.vz);
        u64 ticks = c.ticks;
        bool landed = world_flight_step(&terrain.cg, &pos, &m, &ticks);
        EXPECT_EQ(landed, c.landed);
        EXPECT_TRUE(test_same_voxel(pos, test_voxel(c.ex, c.ey, c.ez)))
            << test_global_x(pos) << "," << test_global_y(pos) << "," << test_global_z(pos);
        EXPECT_EQ(pos.spare, 0xA5);
        EXPECT_EQ(ticks, c.ticks + 1);
    }
}

TEST_F(FlightTerrain, AFarArcIsFollowedAtMostSixtyThreeVoxelsPerTick)
{
    // 10 m/s along x is 80 voxels in the first 0.2 s: the line is cut after
    // 63 steps, and the next tick walks on from there.
    VoxelPos pos = test_voxel(8, 8, 60);
    MotionRecord m = throw_from(8, 8, 60, 10, 0, 0);
    u64 ticks = 1;
    EXPECT_FALSE(world_flight_step(&terrain.cg, &pos, &m, &ticks));
    int steps = abs(test_global_x(pos) - 8) + abs(test_global_y(pos) - 8) + abs(test_global_z(pos) - 60);
    EXPECT_EQ(steps, 63);
    EXPECT_GT(test_global_x(pos), 8 + 55);
    // Tick 2 aims at x 168, past the wall at 100, which catches it.
    EXPECT_TRUE(world_flight_step(&terrain.cg, &pos, &m, &ticks));
    EXPECT_EQ(test_global_x(pos), 99);
}

TEST_F(FlightTerrain, AnArcWithoutAFinitePointLandsInPlace)
{
    for (f32 bad : {NAN, INFINITY, 3e38f}) {
        VoxelPos pos = test_voxel(8, 8, 60);
        MotionRecord m = throw_from(8, 8, 60, bad, 0, bad);
        u64 ticks = 1;
        bool landed = world_flight_step(&terrain.cg, &pos, &m, &ticks);
        if (std::isfinite(bad)) {
            // Huge but finite: aimed at the world's edge and the top level,
            // and followed 63 voxels toward it.
            EXPECT_FALSE(landed);
            EXPECT_EQ(test_global_x(pos) - 8 + test_global_z(pos) - 60, 63);
            EXPECT_GT(test_global_x(pos), 60);
        } else {
            EXPECT_TRUE(landed) << bad;
            EXPECT_TRUE(test_same_voxel(pos, test_voxel(8, 8, 60)));
        }
    }
}

} // namespace
