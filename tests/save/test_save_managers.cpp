// The managers' operations for the save files: buckets that appear while
// records are loaded, added or spawned, which moves the bucket arrays under
// the records being written.
#include "world/qb_server_obj_man.h"
#include "world/world_managers.h"

#include "support/save_test_support.h"

#include <gtest/gtest.h>

namespace {

// The base is built first, so the object manager can take the addresses of its chunk graph and
// areas.
struct Managers : WorldManagers {
    ObjMan objs;
    Managers()
    {
        obj_man_init(&objs, &terrain.cg, &areas);
        areas.obj_man = &objs;
    }
    ~Managers()
    {
        // Runs before the base's destructor, while the graph and areas that objs points to still
        // exist.
        obj_man_free(&objs);
    }
};

// More regions than the bucket arrays first hold.
const i16 REGION_X[6] = {-40, 0, 40, 80, -80, 120};

} // namespace

TEST(SaveManagerOps, AddingMobsCreatesBucketsWithoutLosingTheRecord)
{
    Managers m;
    for (u32 r = 0; r < 6; r++) {
        MirboRecord mob = WorldManagers::creature(10 + r, 1, 0, 0, 0);
        // With 32 chunks to a region side, the six x values fall in regions -2, 0, 1, 2, -3 and 3,
        // so each mob needs a bucket of its own.
        mob.pos = {REGION_X[r], 2, 5, 1, 1, 1, 0};
        mob_man_add(&m.mobs, mob);
    }
    ASSERT_EQ(m.mobs.buckets.count, 6u);
    for (u32 r = 0; r < 6; r++) {
        // Buckets stand in the order they were created, so index r is the region of REGION_X[r].
        ASSERT_EQ(m.mobs.buckets.items[r].count, 1u) << r;
        EXPECT_EQ(m.mobs.buckets.items[r].mobs[0].id, 10 + r);
    }
}

TEST(SaveManagerOps, LoadedBlocksOfManyRegionsCreateTheirBuckets)
{
    Managers m;
    for (u32 r = 0; r < 6; r++) {
        // The shift rounds down, also below zero: -40 gives -2 and -80 gives -3.
        RegionKey key = chunk_graph_region_key_xy((i8)(REGION_X[r] >> 5), 0);
        SaveBytes mobs;
        mobs.u32v(1).u16v(3).creature(20 + r, 2, 0, 1, {REGION_X[r], 2, 5, 1, 1, 1, 0});
        // The returned size shows that the block was read to its end.
        EXPECT_EQ(mob_man_load_bucket(&m.mobs, key, mobs.data(), mobs.size(), 4, 5), mobs.size());
        SaveBytes objs;
        objs.u32v(1).u32v(30 + r).u8v(1).pos({REGION_X[r], 3, 5, 2, 2, 2, 0}).u8v(4);
        EXPECT_EQ(obj_man_load_region(&m.objs, key, objs.data(), objs.size(), 4, 5), objs.size());
    }
    ASSERT_EQ(m.objs.buckets.count, 6u);
    for (u32 r = 0; r < 6; r++) {
        EXPECT_EQ(m.mobs.buckets.items[r].mobs[0].id, 20 + r);
        EXPECT_EQ(m.mobs.buckets.items[r].spawned_mask, 3);
        EXPECT_EQ(m.objs.buckets.items[r].objs[0].id, 30 + r);
        EXPECT_EQ(m.objs.buckets.items[r].objs[0].count, 4);
    }
}

TEST(SaveManagerOps, SpawningInManyRegionsCreatesTheirBuckets)
{
    Managers m;
    for (u32 r = 0; r < 6; r++) {
        i8 rx = (i8)(REGION_X[r] >> 5);
        // A region is four sectors wide, so rx * 4 is its first sector: region -2 starts at sector
        // -8.
        mob_man_spawn_in_sector(&m.mobs, chunk_graph_region_key_xy(rx, 0), SectorKey{(i8)(rx * 4), 0, 0});
    }
    ASSERT_EQ(m.mobs.buckets.count, 6u);
    for (u32 r = 0; r < 6; r++) {
        // Only the region's first sector was spawned in, which sets bit 0 alone.
        EXPECT_EQ(m.mobs.buckets.items[r].spawned_mask, 1) << r;
        EXPECT_GE(m.mobs.buckets.items[r].count, 2u) << r;
    }
}
