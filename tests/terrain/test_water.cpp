/*
 * Runs the water step on small hand-made terrain and checks where the water goes and how much
 * remains. The fixture owns the scratch stack and the array of chunk changes that a step writes; a
 * test adds a sector first, then places water in chunks flagged active, then steps. Table cases
 * cover single moves, and the later tests cover a full output, a full move queue and the random
 * choice of direction.
 */
#include "terrain/qb_server_chunk_edit.h"

#include "base/qb_containers.h"
#include "math/qb_rand.h"
#include "support/terrain_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct WaterFixture : TerrainFixture {
    ScratchStack scratch;
    // Capacity for step, whose n must stay at 64 or below. count tells how many entries the last
    // step filled.
    ChunkChange out[64];
    u64 count = 0;

    WaterFixture()
    {
        scratch_stack_init(&scratch);
        // The graph keeps a pointer into this object, so a fixture must not be copied or moved.
        cg.scratch = &scratch;
    }
    ~WaterFixture()
    {
        scratch_stack_free(&scratch);
    }

    void activate(int x, int y, int z)
    {
        i32 sector = -1, chunk = -1;
        chunk_graph_find_chunk(&cg, ChunkPos{(i16)(x >> 4), (i16)(y >> 4), (i16)(z >> 4)}, &sector, &chunk);
        // Stops before -1 is used as an index; the sector has to be added before water is placed.
        ASSERT_GE(sector, 0);
        cg.sector_active[sector] = 1;
        cg.chunk_active[sector][chunk] = 1;
    }

    void water(int x, int y, int z)
    {
        set(x, y, z, VOXEL_WATER);
        activate(x, y, z);
    }

    bool step(u64 n = 64)
    {
        // The cursors start at zero on each call, so a step after an early stop begins again at
        // the first chunk.
        u64 sector = 0, chunk = 0;
        bool done = chunk_graph_step_water(&cg, n, &sector, &chunk, &count, out);
        // A step must give back the scratch memory it took, also when it stops early.
        EXPECT_EQ(scratch.used, 0u);
        return done;
    }

    // Sea water counts too, as it is the same voxel value; the tests compare two counts to see a
    // gain or loss.
    u64 water_count()
    {
        u64 n = 0;
        for (u64 s = 0; s < cg.sector_count; s++)
            for (u64 i = 0; i < SECTOR_VOXELS; i++)
                n += cg.blocks[s][i] == VOXEL_WATER;
        return n;
    }

    u64 active_chunks()
    {
        u64 n = 0;
        for (u64 s = 0; s < cg.sector_count; s++)
            for (u64 c = 0; c < SECTOR_CHUNKS; c++)
                n += cg.chunk_active[s][c];
        return n;
    }
};

// Ground up to height top (sea water below 48 where ground is lower).
auto ground(int top)
{
    return [top](int, int, int z) -> u8 {
        if (z <= top)
            return VOXEL_EARTH;
        // With top 60 there is no sea; with top 30 it fills heights 31 to 47.
        return z <= 47 ? (u8)VOXEL_WATER : (u8)VOXEL_EMPTY;
    };
}

struct WaterCase {
    const char* name;
    int ground_top;
    std::function<void(WaterFixture&)> setup;
    int steps;
    std::function<void(WaterFixture&)> check;
    int water_change; // finite water added (sea spreading) or absorbed
};

} // namespace

TEST(WaterStep, SmallFixtures)
{
    const WaterCase cases[] = {
        {"falls one voxel per step over air", 60, [](WaterFixture& f) { f.water(5, 5, 100); }, 3,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(5, 5, 97), VOXEL_WATER);
             EXPECT_EQ(f.get(5, 5, 100), VOXEL_EMPTY);
         },
         0},
        {"falls across a chunk level", 60, [](WaterFixture& f) { f.water(5, 5, 80); }, 1,
         [](WaterFixture& f) {
             // 80 = 5 * 16 is the bottom layer of its chunk, so one fall enters the chunk below.
             EXPECT_EQ(f.get(5, 5, 79), VOXEL_WATER);
             EXPECT_EQ(f.get(5, 5, 80), VOXEL_EMPTY);
             EXPECT_EQ(f.count, 2u); // both chunks changed
         },
         0},
        {"runs toward a drop beside it", 60,
         [](WaterFixture& f) {
             f.water(5, 5, 61);
             f.set(6, 5, 60, VOXEL_EMPTY);
         },
         1,
         [](WaterFixture& f) {
             // One step moves the water sideways over the hole; it does not also fall into it.
             EXPECT_EQ(f.get(6, 5, 61), VOXEL_WATER);
             EXPECT_EQ(f.get(5, 5, 61), VOXEL_EMPTY);
         },
         0},
        {"runs toward a drop in the next chunk", 60,
         [](WaterFixture& f) {
             f.water(15, 5, 61);
             f.set(16, 5, 60, VOXEL_EMPTY);
         },
         1,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(16, 5, 61), VOXEL_WATER);
             EXPECT_EQ(f.get(15, 5, 61), VOXEL_EMPTY);
         },
         0},
        {"stays on a flat floor and goes idle", 60, [](WaterFixture& f) { f.water(5, 5, 61); }, 1,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(5, 5, 61), VOXEL_WATER);
             EXPECT_EQ(f.count, 0u);
             EXPECT_EQ(f.active_chunks(), 0u);
         },
         0},
        {"levels out sideways over water", 60,
         [](WaterFixture& f) {
             // A pit of one voxel holding water, a second water voxel above it.
             for (int dx = -1; dx <= 1; dx++)
                 for (int dy = -1; dy <= 1; dy++)
                     f.set(5 + dx, 5 + dy, 61, VOXEL_EARTH);
             // Replaces the middle of the earth square, so it has to follow the loops.
             f.water(5, 5, 61);
             f.water(5, 5, 62);
         },
         1,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(5, 5, 62), VOXEL_EMPTY);
             EXPECT_EQ(f.get(5, 5, 61), VOXEL_WATER);
             int beside = 0;
             // The direction is drawn at random, so the check accepts one water voxel on whichever
             // side.
             for (auto d : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                 beside += f.get(5 + d.first, 5 + d.second, 62) == VOXEL_WATER;
             EXPECT_EQ(beside, 1);
         },
         0},
        {"is absorbed by the sea", 30, [](WaterFixture& f) { f.water(5, 5, 48); }, 1,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(5, 5, 48), VOXEL_EMPTY);
             EXPECT_EQ(f.get(5, 5, 47), VOXEL_WATER);
         },
         -1},
        {"the sea fills an empty voxel over ground and stays", 40,
         [](WaterFixture& f) {
             f.set(3, 3, 41, VOXEL_WATER); // sea (level 2) on ground at 40
             f.activate(3, 3, 41);
             f.set(4, 3, 41, VOXEL_EMPTY);
             f.set(2, 3, 41, VOXEL_EARTH);
             f.set(3, 4, 41, VOXEL_EARTH);
             f.set(3, 2, 41, VOXEL_EARTH);
         },
         1,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(3, 3, 41), VOXEL_WATER);
             EXPECT_EQ(f.get(4, 3, 41), VOXEL_WATER);
         },
         1},
        {"moves into one target from two chunks: the second keeps its water", 60,
         [](WaterFixture& f) {
             // Target (16, 16, 61) over a hole; the sources' other neighbours are
             // walled in.
             f.set(16, 16, 60, VOXEL_EMPTY);
             for (auto p : {std::pair{14, 16}, {15, 17}, {15, 15}, {16, 14}, {17, 15}, {15, 15}})
                 f.set(p.first, p.second, 61, VOXEL_EARTH);
             f.water(15, 16, 61);
             f.water(16, 15, 61);
         },
         1,
         [](WaterFixture& f) {
             EXPECT_EQ(f.get(16, 16, 61), VOXEL_WATER);
             // VOXEL_EMPTY is 0, so the sum equals VOXEL_WATER when exactly one source is left.
             EXPECT_EQ(f.get(15, 16, 61) + f.get(16, 15, 61), VOXEL_WATER); // one of them left
         },
         0},
    };
    for (const WaterCase& c : cases) {
        SCOPED_TRACE(c.name);
        WaterFixture f;
        f.add_sector(0, 0, ground(c.ground_top));
        c.setup(f);
        // Counted after setup: the voxel emptied beside the sea is not included, and filling it
        // gives the +1.
        u64 before = f.water_count();
        for (int i = 0; i < c.steps; i++)
            EXPECT_TRUE(f.step());
        c.check(f);
        EXPECT_EQ((i64)f.water_count(), (i64)before + c.water_change);
    }
}

TEST(WaterStep, AFullOutputStopsEarlyAndLosesNoWater)
{
    WaterFixture f;
    f.add_sector(0, 0, ground(60));
    // In five chunks, water on the bottom layer over air (every move goes
    // into the chunk below) and water inside.
    for (int i = 0; i < 5; i++) {
        f.water(i * 16 + 3, 3, 80);
        f.water(i * 16 + 3, 3, 90);
    }
    const u64 before = f.water_count();
    // A fall from layer 80 changes two chunks, source and target, so the first one uses up the two
    // entries and the step returns false.
    EXPECT_FALSE(f.step(2));
    EXPECT_EQ(f.count, 2u);
    EXPECT_EQ(f.water_count(), before);
    // Stepped long enough, all of it reaches the ground, none lost on the way.
    for (int i = 0; i < 400; i++) {
        f.step(2);
        ASSERT_LE(f.count, 2u);
        ASSERT_EQ(f.water_count(), before) << "step " << i;
    }
    u64 on_ground = 0;
    // The whole strip is scanned because the second drop of a column lands on the first and then
    // runs off sideways.
    for (int x = 0; x < 128; x++)
        for (int y = 0; y < 16; y++)
            on_ground += f.get(x, y, 61) == VOXEL_WATER;
    EXPECT_EQ(on_ground, before);
}

TEST(WaterStep, AFullQueueKeepsTheChunkActive)
{
    WaterFixture f;
    f.add_sector(0, 0, ground(60));
    // Three voxels on the bottom layer of one chunk, each falling into the
    // chunk below; the queue holds two moves.
    for (int x = 2; x < 5; x++)
        f.water(x, 3, 80);
    const u64 before = f.water_count();
    // True, since the moves touch two chunks and both entries fit; the third move waits for queue
    // space.
    EXPECT_TRUE(f.step(2));
    EXPECT_EQ(f.get(2, 3, 79) + f.get(3, 3, 79), 2 * VOXEL_WATER);
    EXPECT_EQ(f.get(4, 3, 80), VOXEL_WATER);
    EXPECT_EQ(f.water_count(), before);
    // Nothing reactivates the chunk in between, so the last voxel moves because the first step
    // left the chunk active.
    EXPECT_TRUE(f.step(2));
    EXPECT_EQ(f.get(4, 3, 79), VOXEL_WATER);
    EXPECT_EQ(f.water_count(), before);
}

TEST(WaterStep, TheShuffleDrawsFourValuesPerUpperVoxelThatDoesNotFall)
{
    WaterFixture f;
    f.add_sector(0, 0, ground(60));
    f.water(5, 5, 61);
    // With draws 1, 0, 0, x the table is (-1,0), (1,0), (0,1), (0,-1): the drop
    // on both sides is taken toward -x.
    f.set(4, 5, 60, VOXEL_EMPTY);
    f.set(6, 5, 60, VOXEL_EMPTY);
    const u32 draws[] = {1, 0, 0, 0};
    // Feeds the four draws to the step, so it has to be set up before it. With unscripted draws
    // either side would be a valid result.
    Rand15Script script(draws, 4);
    EXPECT_TRUE(f.step());
    EXPECT_EQ(f.get(4, 5, 61), VOXEL_WATER);
    EXPECT_EQ(f.get(6, 5, 61), VOXEL_EMPTY);
}
