// Mirbos whose tries keep failing wait between them, and wake at once when
// something near them changes.
#include "colony_world.h"

#include "voxel/qb_voxel_types.h"

#include <functional>

namespace {

// The ticks between failed rounds double from the next tick and stop at 16.
TEST(WorkBackoff, TheWaitDoublesFromTheNextTickAndStopsAtSixteenTicks)
{
    const struct {
        u8 failed_rounds;
        u32 ticks;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 16}, {40, 16}, {255, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(world_backoff_passes(c.failed_rounds), c.ticks) << "after " << (int)c.failed_rounds;
}

// Ground of earth up to 40 and, far above it, placements no walker can
// reach: 64 x 64 voxels in four layers.
struct SkyBoard : ColonyWorld {
    static constexpr int SKY = 120;

    void SetUp() override
    {
        ColonyWorld::SetUp();
        command(brush(3, 1, 1, VOXEL_EARTH), 0, 0, SKY, 63, 63, SKY + 3);
    }

    // A mirbo on the ground in the middle of a chunk, looking for work.
    u64 add_worker(int x, int y)
    {
        u64 i = add_mirbo(x, y, GROUND + 1);
        work(i).situation = SITUATION_REEVALUATE;
        return i;
    }

    u64 searches() const
    {
        return world->path_man.searches;
    }
};

TEST_F(SkyBoard, AfterTheFirstFailedRoundsTheColonyAlmostStopsSearching)
{
    const u32 mirbos = 8;
    for (u32 m = 0; m < mirbos; m++)
        add_worker(8 + 16 * (int)m, 8 + 16 * (int)(m % 2));
    world_tick(world);
    const u64 first_round = searches();
    // Each mirbo tried as many edits as a tick allows and held every one.
    EXPECT_EQ(first_round, mirbos * 8);
    for (u32 t = 1; t < 16; t++)
        world_tick(world);
    const u64 before = searches();
    const u32 ticks = 32;
    for (u32 t = 0; t < ticks; t++)
        world_tick(world);
    // Without the waits that would be 8 tries a mirbo every tick; with them
    // at most two rounds of one try each, and a try for a mirbo that
    // wandered out of its chunk.
    EXPECT_LE(searches() - before, mirbos * 4);
    EXPECT_EQ(world->path_man.searches_failed, searches()) << "nothing is reachable";
    EXPECT_TRUE(board_ok());
}

// What happens to the world while the mirbo waits, and what it did about it
// in the next tick besides trying again.
struct WakeCase {
    const char* name;
    std::function<void(SkyBoard*)> change;
    bool wakes;
    std::function<void(SkyBoard*)> expect_after;
};

const int WORKER_X = 40, WORKER_Y = 40;

TEST_F(SkyBoard, AChangeNearAWaitingMirboWakesItAtOnce)
{
    const WakeCase cases[] = {
        {"nothing changes", [](SkyBoard*) {}, false, nullptr},
        {"a work command beside it", [](SkyBoard* s) { s->command(brush(3, 4), 42, 40, 40, 42, 40, 40); },
         true,
         [](SkyBoard* s) {
             // It claimed the new edit, went to it and worked it.
             EXPECT_EQ(s->work(0).situation, SITUATION_TASK);
             const CommandChunk* cc = task_man_get_cc(&s->world->task_man, s->work(0).cid);
             ASSERT_NE(cc, nullptr);
             EXPECT_EQ(task_man_edit_kind(cc->type), TASK_REMOVAL) << "not one of the sky's placements";
             for (u32 t = 0; t < 20 && s->voxel(42, 40, 40) != VOXEL_EMPTY; t++)
                 world_tick(s->world);
             EXPECT_EQ(s->voxel(42, 40, 40), VOXEL_EMPTY);
         }},
        {"the terrain its searches read changed",
         [](SkyBoard* s) {
             Brush remove = {0, 0, 0, 0, 0, 1};
             VoxelBox b = box(44, 40, GROUND, 44, 40, GROUND);
             ChunkChange changes[4];
             u64 n = 4;
             world_apply_glob(s->world, &remove, &b, changes, &n);
             for (u64 i = 0; i < n; i++)
                 free(changes[i].voxels);
         },
         true, nullptr},
        {"a poke cleared its holds", [](SkyBoard* s) { world_poke_mirbos(s->world); }, true, nullptr},
        {"it was carried into another chunk",
         [](SkyBoard* s) { mirbo_man_move(&s->world->mirbo_man, 0, test_voxel(60, 40, GROUND + 1)); }, true,
         nullptr},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        add_worker(WORKER_X, WORKER_Y);
        // Until it waits for several ticks more.
        for (u32 t = 0; t < 40 && !(work(0).backoff.waits &&
                                    world->mirbo_man.work_passes + 2 < work(0).backoff.resume_pass);
             t++)
            world_tick(world);
        ASSERT_TRUE(work(0).backoff.waits);
        const ChunkPos tried = work(0).backoff.chunk;
        ASSERT_TRUE(tried.x == mirbo(0).pos.cx && tried.y == mirbo(0).pos.cy && tried.z == mirbo(0).pos.cz)
            << "it still stands in the chunk of its failed tries";
        c.change(this);
        const u64 before = searches();
        world_tick(world);
        EXPECT_EQ(searches() > before, c.wakes);
        if (c.expect_after)
            c.expect_after(this);
        EXPECT_TRUE(board_ok());
    }
}

} // namespace
