/*
 * Checks how the player manager turns head positions in metres into voxel, chunk and region
 * coordinates, and when it accepts a region change. Each test starts with player 7 registered and
 * feeds poses through the update call. It then compares the text printed to stdout and the fields
 * of the stored record.
 */
#include "world/qb_server_player_man.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

// One metre value per voxel column, inside region (rx, 0): the voxel's
// middle, so floor lands on it.
static f32 metres_in_region(i32 rx)
{
    // A region spans 32 chunks of 16 voxels, so rx = 2 gives voxel 1024.5 before the scaling to
    // metres.
    return ((f32)(rx * 32 * 16) + 0.5f) * PLAYER_VOXEL_METRES;
}

struct PlayerManTest : testing::Test {
    PlayerMan pm;
    void SetUp() override
    {
        player_man_init(&pm);
        player_man_add(&pm, 7);
    }
    void TearDown() override
    {
        player_man_free(&pm);
    }

    std::string update_x(f32 x)
    {
        testing::internal::CaptureStdout();
        player_man_update(&pm, 7, x, 0.0f, 1.0f);
        return testing::internal::GetCapturedStdout();
    }
    // Player 7 is added first and removal keeps the order, so index 0 stays its record.
    const PlayerRecord& record()
    {
        return pm.players.items[0];
    }
};

TEST_F(PlayerManTest, NewRecordHasNoRegionAndTakesItsFirstPoseAtOnce)
{
    EXPECT_EQ(record().rx, -128);
    EXPECT_EQ(record().ry, -128);
    EXPECT_EQ(record().head.cx, -999);
    // Starting far above the 41-update wait lets the first pose through at once.
    EXPECT_EQ(record().updates, 9999u);
    EXPECT_EQ(update_x(metres_in_region(2)), "Server (7) spawned in region (2,0)\n");
    EXPECT_EQ(record().rx, 2);
    EXPECT_EQ(record().updates, 0u);
}

TEST_F(PlayerManTest, HeadJustBelowZeroLiesInVoxelChunkAndRegionMinusOne)
{
    // At 40 voxels per metre this is voxel -0.4, which floors to -1; truncation would give 0 and
    // region 0.
    EXPECT_EQ(update_x(-0.01f), "Server (7) spawned in region (-1,0)\n");
    EXPECT_EQ(record().head.cx, -1);
    EXPECT_EQ(record().head.x, 15);
    EXPECT_EQ(record().rx, -1);
    // z = 1 m is voxel 40: chunk level 2, local 8.
    EXPECT_EQ(record().head.cz, 2);
    EXPECT_EQ(record().head.z, 8);
}

TEST_F(PlayerManTest, RegionChangeWaitsFortyOneUpdatesAfterTheLastAccepted)
{
    // The first pose is accepted and sets the count to 0, so the nine below bring it to 9.
    update_x(metres_in_region(0));
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(update_x(metres_in_region(0)), "");
    // The tenth update crosses the border: too early, ignored but counted
    // until 41 updates have passed; the 42nd is accepted.
    for (int i = 10; i <= 41; i++)
        ASSERT_EQ(update_x(metres_in_region(1)), "") << "update " << i;
    EXPECT_EQ(record().rx, 0);
    EXPECT_EQ(record().head.cx, 32); // the position is stored all the same
    EXPECT_EQ(update_x(metres_in_region(1)), "Server (7) moved region (0,0) -> (1,0)\n");
    EXPECT_EQ(record().rx, 1);
    EXPECT_EQ(record().updates, 0u);
}

TEST_F(PlayerManTest, HeadBackInItsRegionBeforeTheHysteresisPrintsNothing)
{
    update_x(metres_in_region(0));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(update_x(metres_in_region(-1)), "");
    // Updates in the current region count too but never reset the count: 20 + 60 = 80.
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(update_x(metres_in_region(0)), "");
    EXPECT_EQ(record().rx, 0);
    EXPECT_EQ(record().updates, 80u);
}

TEST_F(PlayerManTest, PositionWithoutAVoxelIsRefused)
{
    update_x(metres_in_region(3));
    PlayerRecord before = record();
    // 1e30 is finite, but its voxel number fits no integer coordinate.
    for (f32 bad : {NAN, INFINITY, -INFINITY, 1e30f}) {
        testing::internal::CaptureStdout();
        player_man_update(&pm, 7, 0.0f, bad, 0.0f);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("head position out of range"), std::string::npos) << bad;
    }
    // Comparing the whole record shows that a refused pose does not even raise the update count.
    EXPECT_EQ(memcmp(&before, &record(), sizeof(before)), 0);
}

TEST_F(PlayerManTest, RemoveKeepsOrderAndMissesAreQuietExceptFind)
{
    player_man_add(&pm, 8);
    player_man_add(&pm, 9);
    player_man_remove(&pm, 8);
    player_man_remove(&pm, 42);
    ASSERT_EQ(pm.players.count, 2u);
    EXPECT_EQ(pm.players.items[0].id, 7u);
    EXPECT_EQ(pm.players.items[1].id, 9u);
    EXPECT_EQ(player_man_index_of(&pm, 9), 1);

    testing::internal::CaptureStdout();
    // An update for an unknown id neither prints nor adds a record.
    player_man_update(&pm, 8, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(player_man_index_of(&pm, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    EXPECT_EQ(player_man_find(&pm, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_player_man:27) Could not find player id\n");
}
