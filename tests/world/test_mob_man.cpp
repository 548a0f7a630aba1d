/*
 * Exercises the mob manager through a fixture that owns a full set of world managers, built anew
 * for each test. Mobs enter by spawning, random creation, direct adding or loading a saved block,
 * and are filed in one bucket per region, which is also registered with the area manager. From
 * there the tests move them between buckets or into the transit list for held mobs, and check what
 * is collected, serialized and reloaded. Positions matter throughout: a region is 4 by 4 sectors
 * of 8 by 8 chunks of 16 voxels, so it spans 512 voxels along x and y.
 */
#include "world/world_managers.h"

#include "math/qb_rand.h"
#include "net/qb_network_util.h"
#include "terrain/qb_server_terrain_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MobManTest : public ::testing::Test {
  protected:
    WorldManagers w;

    // Lists the ids in slot order, so a comparison checks the order of the mobs as well as their
    // presence. The block is dereferenced at once, so the bucket has to exist already.
    std::vector<u32> ids(i32 block)
    {
        std::vector<u32> out;
        const MobBucket* b = mob_man_block(&w.mobs, block);
        for (u64 i = 0; i < b->count; i++)
            out.push_back(b->mobs[i].id);
        return out;
    }
    MirboRecord mob(u32 id, u8 kind, int x, int y, int z)
    {
        return WorldManagers::creature(id, kind, x, y, z);
    }
};

// Takes ints so that tests can write plain literals; the key holds i8 coordinates, so arguments
// have to stay within -128 to 127.
RegionKey region(int rx, int ry)
{
    return chunk_graph_region_key_xy((i8)rx, (i8)ry);
}

} // namespace

TEST(MobKindTest, MoveModeByKind)
{
    // Kinds 1 to 6 pair up as walkers, fliers and swimmers. Kinds 0 and 7 lie just outside that
    // range and have no move mode, as does 255, the largest u8.
    const u8 expected[8] = {0, MOVE_WALK, MOVE_WALK, MOVE_FLY, MOVE_FLY, MOVE_SWIM, MOVE_SWIM, 0};
    for (u8 kind = 0; kind < 8; kind++)
        EXPECT_EQ(mob_man_move_mode(kind), expected[kind]) << (int)kind;
    EXPECT_EQ(mob_man_move_mode(255), 0);
}

TEST_F(MobManTest, SpawningDrawsEachMobInTheSectorsTopLevel)
{
    // n = (draw & 1) | 2, then seven draws per mob: kind, facing, chunk
    // offsets x and y, local x, y, z.
    const u32 draws[] = {1,                                               // three mobs
                         0,     0,     0,     0,     0,     0,     0,     // kind 1, facing 0, chunk (0, 0)
                         32767, 32767, 32767, 32767, 32767, 32767, 32767, //
                         16384, 8192,  12288, 4096,  2048,  30720, 16384};
    // The scripted draws fix the outcome. A draw scales as draw * range / 32768: in the third mob
    // 16384 gives kind 1 + 3 = 4, 8192 gives facing 1, and 12288 gives chunk offset 3, so x is -24
    // + 3 = -21.
    Rand15Script script(draws, std::size(draws));
    mob_man_spawn_in_sector(&w.mobs, region(-1, 0), SectorKey{-3, 2, 0});
    ASSERT_EQ(w.mobs.buckets.count, 1u);
    const MobBucket& b = w.mobs.buckets.items[0];
    EXPECT_EQ(b.rx, -1);
    EXPECT_EQ(b.ry, 0);
    EXPECT_EQ(b.changed, 1);
    // One bit per sector, x + 4 * y within the region. Region -1 starts at sector -4, so sector -3
    // is column 1, and with row 2 the bit is 9.
    EXPECT_EQ(b.spawned_mask, 1u << (1 + 4 * 2));
    ASSERT_EQ(b.count, 3u);
    const struct {
        u32 id;
        u8 kind, facing;
        VoxelPos pos;
    } expected[] = {
        {1, 1, 0, {-24, 16, 7, 0, 0, 0, 0}},
        {2, 6, 3, {-17, 23, 7, 15, 15, 15, 0}},
        {3, 4, 1, {-21, 17, 7, 1, 15, 8, 0}},
    };
    for (u64 i = 0; i < 3; i++) {
        const MirboRecord& m = b.mobs[i];
        EXPECT_EQ(m.id, expected[i].id);
        EXPECT_EQ(m.kind, expected[i].kind) << i;
        EXPECT_EQ(m.facing, expected[i].facing) << i;
        EXPECT_EQ(m.state, MIRBO_IDLE);
        EXPECT_TRUE(test_same_voxel(m.pos, expected[i].pos)) << i << ": " << m.pos.cx << "," << m.pos.cy;
    }
    EXPECT_EQ(w.mobs.last_id, 3u);
    // The bucket is registered with the area manager.
    ASSERT_EQ(w.areas.entries.count, 1u);
    EXPECT_EQ(w.areas.entries.items[0].mob_bucket, 0u);
}

TEST_F(MobManTest, EachSectorSpawnsOnceAndARegionHoldsAtMost48)
{
    // A fixed state makes the run repeatable, and reading the state back later shows whether a
    // call has drawn any numbers.
    rand15_set_state(12345);
    mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{1, 2, 0});
    u64 first = w.mobs.buckets.items[0].count;
    EXPECT_GE(first, 2u);
    EXPECT_LE(first, 3u);
    u32 state = rand15_get_state();
    mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{1, 2, 0});
    EXPECT_EQ(w.mobs.buckets.items[0].count, first);
    EXPECT_EQ(rand15_get_state(), state); // nothing drawn either
    // Covers the 16 sectors of the region, including (1, 2), which is already marked and adds
    // nothing. With two or three mobs per sector the total lies between 32 and 48, below the 64
    // slots of a bucket.
    for (i8 sy = 0; sy < 4; sy++)
        for (i8 sx = 0; sx < 4; sx++)
            mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{sx, sy, 0});
    const MobBucket& b = w.mobs.buckets.items[0];
    EXPECT_EQ(b.spawned_mask, 0xFFFF);
    EXPECT_GE(b.count, 32u);
    EXPECT_LE(b.count, 48u);
    // Ids are handed out one by one from 1, and no mob has been overwritten, so the last id equals
    // the count.
    EXPECT_EQ(w.mobs.last_id, (u32)b.count);
    for (u64 i = 0; i < b.count; i++) {
        EXPECT_EQ(b.mobs[i].pos.cz, 7);
        EXPECT_EQ(voxel_pos_region(b.mobs[i].pos), region(0, 0));
    }
}

TEST_F(MobManTest, ASectorOutsideItsRegionIsRefused)
{
    testing::internal::CaptureStdout();
    // Region 0 holds sectors 0 to 3, so x = 4 is the first sector of the next region. The refusal
    // comes before a bucket is made, which is why the bucket count stays 0.
    mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{4, 0, 0});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("outside region"), std::string::npos);
    EXPECT_EQ(w.mobs.buckets.count, 0u);
}

TEST_F(MobManTest, RandomMobsAreAddedToTheirRegionsBucket)
{
    // 21846 is the smallest draw that gives kind 5: 21846 * 6 / 32768 is just over 4, and 1 is
    // added. The next draws give facing 1, chunk x and y at the two ends of their range (-5 and
    // 4), then local 0, 8 and 15.
    const u32 draws[] = {21846, 8192, 0, 32767, 0, 16384, 32767};
    Rand15Script script(draws, std::size(draws));
    EXPECT_EQ(mob_man_create_random(&w.mobs), 1u);
    ASSERT_EQ(w.mobs.buckets.count, 1u);
    const MobBucket& b = w.mobs.buckets.items[0];
    EXPECT_EQ(b.rx, -1); // chunk -5: region -1
    EXPECT_EQ(b.ry, 0);
    const MirboRecord& m = b.mobs[0];
    EXPECT_EQ(m.kind, 5);
    EXPECT_EQ(m.facing, 1);
    EXPECT_TRUE(test_same_voxel(m.pos, VoxelPos{-5, 4, 7, 0, 8, 15, 0}));
}

TEST_F(MobManTest, AFullBucketLosesItsLastMobAndIdsAreStillConsumed)
{
    // Two more than the 64 slots. Ids 1 to 63 keep their places, while 64, 65 and 66 take the last
    // slot in turn, so 66 remains.
    for (u32 i = 1; i <= 66; i++)
        mob_man_add(&w.mobs, mob(i, 1, 10, 10, 50));
    const MobBucket& b = w.mobs.buckets.items[0];
    EXPECT_EQ(b.count, MOB_BUCKET_SLOTS);
    EXPECT_EQ(b.mobs[62].id, 63u);
    EXPECT_EQ(b.mobs[63].id, 66u);
    // Spawned mobs take ids even when they overwrite the last slot.
    mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{0, 0, 0});
    EXPECT_GE(w.mobs.last_id, 2u);
    EXPECT_EQ(b.mobs[63].id, w.mobs.last_id);
    EXPECT_EQ(b.count, MOB_BUCKET_SLOTS);
    // A move into the full bucket overwrites the last slot as well.
    mob_man_add(&w.mobs, mob(500, 1, 600, 10, 50));
    // Voxel x = 600 is chunk 37, hence region 1, so mob 500 began in bucket 1. The move empties
    // that bucket even though the target had no free slot.
    mob_man_move_to_bucket(&w.mobs, 1, 0, region(0, 0));
    EXPECT_EQ(b.mobs[63].id, 500u);
    EXPECT_EQ(w.mobs.buckets.items[1].count, 0u);
}

TEST_F(MobManTest, MovingBetweenRegionsKeepsTheOrderOfTheOthers)
{
    for (u32 i = 1; i <= 4; i++)
        mob_man_add(&w.mobs, mob(i, 1, 10 * (int)i, 10, 50));
    // Cleared so that the 1 expected below can only come from the move.
    w.mobs.buckets.items[0].changed = 0;
    // Motion and tick data sit in arrays parallel to the mobs. They have to travel with the mob to
    // its new slot, or another mob would take over its flight and its handled flag.
    w.mobs.buckets.items[0].motion[1].flight.vx = 3.5f;
    w.mobs.buckets.items[0].ticks[1].handled = 1;
    mob_man_move_to_bucket(&w.mobs, 0, 1, region(1, 0));
    EXPECT_EQ(ids(0), (std::vector<u32>{1, 3, 4}));
    EXPECT_EQ(ids(1), (std::vector<u32>{2}));
    EXPECT_EQ(w.mobs.buckets.items[0].changed, 1);
    EXPECT_EQ(w.mobs.buckets.items[1].changed, 1);
    EXPECT_EQ(w.mobs.buckets.items[1].motion[0].flight.vx, 3.5f);
    EXPECT_EQ(w.mobs.buckets.items[1].ticks[0].handled, 1);
    // Region (1, 0) had no bucket before; the move made one and registered it with the area
    // manager.
    EXPECT_EQ(mob_man_bucket_index(&w.mobs, region(1, 0)), 1);
    EXPECT_EQ(w.areas.entries.items[1].mob_bucket, 1u);
}

TEST_F(MobManTest, FindSaysWhetherAndWhere)
{
    mob_man_add(&w.mobs, mob(1, 1, 10, 10, 50));
    mob_man_add(&w.mobs, mob(2, 1, 600, 10, 50));
    mob_man_add(&w.mobs, mob(3, 1, 600, 11, 50));
    // Takes mob 2 out of bucket 1, so mob 3 closes up from slot 1 to slot 0.
    mob_man_move_to_transit(&w.mobs, 1, 0);
    // 7 matches none of the expected results, so a value left unwritten would show. After the
    // failed search below, the same 7 proves that the output was left alone.
    i32 bucket = 7;
    u64 slot = 7;
    EXPECT_TRUE(mob_man_find(&w.mobs, 3, &bucket, &slot));
    EXPECT_EQ(bucket, 1);
    EXPECT_EQ(slot, 0u);
    EXPECT_TRUE(mob_man_find(&w.mobs, 2, &bucket, &slot));
    EXPECT_EQ(bucket, MOB_TRANSIT);
    EXPECT_EQ(slot, 0u);
    testing::internal::CaptureStdout();
    bucket = 7;
    EXPECT_FALSE(mob_man_find(&w.mobs, 9, &bucket, &slot));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_mob_man:41) Could not find mob id 9\n");
    EXPECT_EQ(bucket, 7);
    // Mobs 1 and 3 are counted; mob 2 is in transit and is not part of this count.
    EXPECT_EQ(mob_man_count(&w.mobs), 2u);
}

TEST_F(MobManTest, PlacingSettlesTransitMobsIntoTheirRegionsBucket)
{
    w.terrain.add_sector(0, 0, test_flat_ground(40));
    mob_man_add(&w.mobs, mob(1, 1, 10, 10, 90)); // a walker, held high
    mob_man_add(&w.mobs, mob(2, 3, 12, 10, 90)); // a flier
    mob_man_add(&w.mobs, mob(3, 1, 14, 10, 30)); // inside the ground
    // Slot 0 three times over: after each move the remaining mobs close up, so this takes mobs 1,
    // 2 and 3 in order.
    mob_man_move_to_transit(&w.mobs, 0, 0);
    mob_man_move_to_transit(&w.mobs, 0, 0);
    mob_man_move_to_transit(&w.mobs, 0, 0);
    EXPECT_EQ(w.mobs.buckets.items[0].count, 0u);
    mob_man_place_all_transit(&w.mobs);
    EXPECT_EQ(w.mobs.transit.count, 0u);
    // Last first.
    EXPECT_EQ(ids(0), (std::vector<u32>{3, 2, 1}));
    const MobBucket& b = w.mobs.buckets.items[0];
    // The ground's top voxel is at 40, so a walker stands at 41. Mob 3 is lifted there from 30,
    // inside the ground, while mob 1 comes down from 90.
    EXPECT_TRUE(test_same_voxel(b.mobs[0].pos, test_voxel(14, 10, 41)));
    EXPECT_TRUE(test_same_voxel(b.mobs[1].pos, test_voxel(12, 10, 90))); // fliers do not fall
    EXPECT_TRUE(test_same_voxel(b.mobs[2].pos, test_voxel(10, 10, 41)));
}

TEST_F(MobManTest, PlacingAnIndexPastTheTransitCountChangesNothing)
{
    mob_man_add(&w.mobs, mob(1, 1, 10, 10, 90));
    testing::internal::CaptureStdout();
    mob_man_place_transit(&w.mobs, 0);
    // The largest index would wrap round to 0 in a bounds check that adds one to it.
    mob_man_place_transit(&w.mobs, UINT64_MAX);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no transit mob 0"), std::string::npos) << out;
    EXPECT_EQ(w.mobs.transit.count, 0u);
    EXPECT_EQ(ids(0), (std::vector<u32>{1}));
}

TEST_F(MobManTest, CollectSendsTheActiveRegionsThenTheTransitList)
{
    mob_man_add(&w.mobs, mob(1, 1, 10, 10, 50));   // region (0, 0)
    mob_man_add(&w.mobs, mob(2, 1, 2000, 10, 50)); // region (3, 0)
    mob_man_add(&w.mobs, mob(3, 1, -10, 10, 50));  // region (-1, 0)
    mob_man_add(&w.mobs, mob(4, 1, -12, 10, 50));
    // Bucket 2 belongs to region (-1, 0), the third region to get a mob, and slot 1 is mob 4.
    mob_man_move_to_transit(&w.mobs, 2, 1);
    area_man_mark_active(&w.areas, region(0, 0));
    // Room for the bucketed and the transit mobs together, which is the most a collection can
    // return; regions that are not active make it smaller.
    std::vector<MirboRecord> out(mob_man_count(&w.mobs) + w.mobs.transit.count);
    u64 n = mob_man_collect(&w.mobs, out.data());
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0].id, 1u);
    // Only (0, 0) was marked, yet mob 3 in the adjoining region (-1, 0) goes out too. Mob 2, three
    // regions away, does not.
    EXPECT_EQ(out[1].id, 3u);
    EXPECT_EQ(out[2].id, 4u);
}

TEST_F(MobManTest, TickFlagsClearOnlyInTickedBlocks)
{
    mob_man_add(&w.mobs, mob(1, 1, 10, 10, 50));
    mob_man_add(&w.mobs, mob(2, 1, 600, 10, 50));
    MobBucket& a = w.mobs.buckets.items[0];
    MobBucket& b = w.mobs.buckets.items[1];
    a.ticked = 1;
    a.ticks[0].handled = 1;
    // The block's ticked flag decides whether its slots are visited, so a handled flag set without
    // it survives the clearing.
    b.ticks[0].handled = 1; // not ticked: left alone
    w.mobs.transit.ticked = 1;
    mob_man_clear_tick_flags(&w.mobs);
    EXPECT_EQ(a.ticked, 0);
    EXPECT_EQ(a.ticks[0].handled, 0);
    EXPECT_EQ(b.ticks[0].handled, 1);
    EXPECT_EQ(w.mobs.transit.ticked, 0);
}

TEST_F(MobManTest, ContentBlockRoundTripWithTheTransitMobsOfTheRegion)
{
    mob_man_add(&w.mobs, mob(1, 2, 10, 10, 50));
    mob_man_add(&w.mobs, mob(2, 5, 20, 5, 60));
    mob_man_add(&w.mobs, mob(3, 3, 30, 10, 70));
    mob_man_add(&w.mobs, mob(4, 1, 600, 10, 70));
    mob_man_move_to_transit(&w.mobs, 0, 2); // held in region (0, 0)
    mob_man_move_to_transit(&w.mobs, 1, 0); // held in region (1, 0)
    w.mobs.buckets.items[0].spawned_mask = 0x8421;
    w.mobs.buckets.items[0].mobs[1].facing = 2;
    w.mobs.transit.mobs[0].state = MIRBO_HELD;
    std::vector<u8> block(MOB_BLOCK_HEAD_BYTES + CREATURE_RECORD_BYTES * 128);
    // Writes the two mobs left in the bucket plus the transit mob whose position lies in this
    // region. Mob 4 is also in transit but belongs to region (1, 0), so it is left out: 6 + 16 * 3
    // = 54 bytes.
    u64 n = mob_man_serialize_bucket(&w.mobs, region(0, 0), block.data());
    ASSERT_EQ(n, 6u + 16u * 3);
    u32 count;
    netutil_read_u32(&count, block.data());
    EXPECT_EQ(count, 3u);
    // The spawned mask follows the four-byte count, low byte first.
    EXPECT_EQ(block[4] | block[5] << 8, 0x8421);
    // The third record is the held one, with its state.
    EXPECT_EQ(block[6 + 32], 3);
    EXPECT_EQ(block[6 + 32 + 5], MIRBO_HELD);

    WorldManagers loaded;
    EXPECT_EQ(mob_man_load_bucket(&loaded.mobs, region(0, 0), block.data(), n, 4, 5), n);
    ASSERT_EQ(loaded.mobs.buckets.count, 1u);
    const MobBucket& b = loaded.mobs.buckets.items[0];
    // A freshly loaded bucket agrees with its saved block, so it does not count as changed.
    EXPECT_EQ(b.changed, 0);
    EXPECT_EQ(b.spawned_mask, 0x8421);
    ASSERT_EQ(b.count, 3u);
    EXPECT_EQ(b.mobs[1].kind, 5);
    EXPECT_EQ(b.mobs[1].facing, 2);
    EXPECT_TRUE(test_same_voxel(b.mobs[1].pos, test_voxel(20, 5, 60)));
    // The mob that was in transit comes back as an ordinary bucket entry, still marked as held.
    EXPECT_EQ(b.mobs[2].state, MIRBO_HELD);
    EXPECT_EQ(loaded.areas.entries.items[0].mob_bucket, 0u);
}

TEST_F(MobManTest, EmptyAndMissingBucketsAndTheOlderHead)
{
    u8 block[64];
    // Without a bucket the block is four bytes long and carries no mask. A bucket that exists but
    // is empty takes six, because its mask must be kept: otherwise sector (0, 0) would count as
    // unspawned after loading.
    EXPECT_EQ(mob_man_serialize_bucket(&w.mobs, region(0, 0), block), 4u);
    mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{0, 0, 0});
    w.mobs.buckets.items[0].count = 0;
    ASSERT_EQ(mob_man_serialize_bucket(&w.mobs, region(0, 0), block), 6u);
    WorldManagers loaded;
    EXPECT_EQ(mob_man_load_bucket(&loaded.mobs, region(0, 0), block, 6, 4, 2), 6u);
    EXPECT_EQ(loaded.mobs.buckets.items[0].count, 0u);
    EXPECT_EQ(loaded.mobs.buckets.items[0].spawned_mask, 1);

    // Before version 4 revision 2 the mask came first.
    const u8 old_head[6 + 16] = {0x34, 0x12, 1,    0,    0, 0, 9, 0, 0, 0, 4,
                                 0,    1,    0xFE, 0xFF, 2, 0, 3, 0, 4, 5, 6};
    WorldManagers old;
    // Revision 1 selects the older head. The length is the six-byte head plus one 16-byte record,
    // and the mob's chunk x of -2 fits region -1.
    EXPECT_EQ(mob_man_load_bucket(&old.mobs, region(-1, 0), old_head, sizeof(old_head), 4, 1), 22u);
    const MobBucket& b = old.mobs.buckets.items[0];
    EXPECT_EQ(b.spawned_mask, 0x1234);
    ASSERT_EQ(b.count, 1u);
    EXPECT_EQ(b.mobs[0].id, 9u);
    EXPECT_EQ(b.mobs[0].kind, 4);
    EXPECT_TRUE(test_same_voxel(b.mobs[0].pos, VoxelPos{-2, 2, 3, 4, 5, 6, 0}));
}

TEST_F(MobManTest, ABlockShorterThanItsCountIsRefused)
{
    // The count of 2 calls for 6 + 32 = 38 bytes, but the block has 22. The second call passes 5
    // bytes, less than the head alone. Both return 0 and make no bucket.
    const u8 block[6 + 16] = {2, 0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(mob_man_load_bucket(&w.mobs, region(0, 0), block, sizeof(block), 4, 5), 0u);
    EXPECT_EQ(mob_man_load_bucket(&w.mobs, region(0, 0), block, 5, 4, 5), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mob block"), std::string::npos);
    EXPECT_EQ(w.mobs.buckets.count, 0u);
}

TEST_F(MobManTest, ALoadBeyond64KeepsTheFirst63AndTheLast)
{
    std::vector<u8> block(6 + 16 * 70);
    netutil_write_u32(70, block.data());
    for (u32 i = 0; i < 70; i++) {
        u8* r = block.data() + 6 + 16 * i;
        netutil_write_u32(i + 1, r);
        // The kind follows the four-byte id, and the position starts at byte 7 of the record. The
        // bytes between stay zero from the vector's initialisation.
        r[4] = 1;
        netutil_write_voxel_pos(test_voxel(1, 1, 50), r + 7);
    }
    // The whole length counts as read although only 64 mobs fit, so a caller that advances by the
    // result lands after the block. Records 64 to 70 share the last slot, and 70 is the one that
    // stays.
    EXPECT_EQ(mob_man_load_bucket(&w.mobs, region(0, 0), block.data(), block.size(), 4, 5), block.size());
    const MobBucket& b = w.mobs.buckets.items[0];
    EXPECT_EQ(b.count, 64u);
    EXPECT_EQ(b.mobs[62].id, 63u);
    EXPECT_EQ(b.mobs[63].id, 70u);
    // A second block for the same region goes into the same bucket.
    const u8 empty[6] = {};
    EXPECT_EQ(mob_man_load_bucket(&w.mobs, region(0, 0), empty, 6, 4, 5), 6u);
    EXPECT_EQ(w.mobs.buckets.count, 1u);
}

TEST_F(MobManTest, OldSavesTurnTheAxesInPlace)
{
    mob_man_add(&w.mobs, mob(1, 1, 10, 20, 50));  // (0, 1, 3 | 10, 4, 2)
    mob_man_add(&w.mobs, mob(2, 1, 600, 20, 50)); // region (1, 0)
    w.mobs.buckets.items[0].changed = 0;
    mob_man_convert_axes(&w.mobs);
    const MobBucket& b = w.mobs.buckets.items[0];
    // Old z becomes x, old x becomes y and old y becomes z. For the first two the chunk is negated
    // and the local coordinate mirrored as 15 - n: z (3 | 2) gives x (-3 | 13), and x (0 | 10)
    // gives y (0 | 5).
    EXPECT_TRUE(test_same_voxel(b.mobs[0].pos, VoxelPos{-3, 0, 1, 13, 5, 4, 0}));
    EXPECT_EQ(b.changed, 1);
    // A mob stays in its bucket although its new region differs.
    EXPECT_EQ(w.mobs.buckets.items[1].count, 1u);
    EXPECT_TRUE(test_same_voxel(w.mobs.buckets.items[1].mobs[0].pos, VoxelPos{-3, -37, 1, 13, 7, 4, 0}));
}

TEST_F(MobManTest, AtTheLastIdNoMobIsBornOrSpawned)
{
    // Leaves exactly one id to hand out. After it a further increment would wrap to 0, which is
    // the result for no mob born.
    w.mobs.last_id = 0xFFFFFFFEu;
    EXPECT_EQ(mob_man_create_random(&w.mobs), 0xFFFFFFFFu);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mob_man_create_random(&w.mobs), 0u);
    mob_man_spawn_in_sector(&w.mobs, region(0, 0), SectorKey{1, 1, 0});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the last mob id is taken: no mob born"), std::string::npos) << out;
    EXPECT_EQ(mob_man_count(&w.mobs), 1u);
    EXPECT_EQ(w.mobs.last_id, 0xFFFFFFFFu);
    // Spawning may have made a bucket or not, so the check goes through whatever buckets there
    // are, looking for a mob with the wrapped id 0.
    for (u64 b = 0; b < w.mobs.buckets.count; b++)
        for (u64 i = 0; i < w.mobs.buckets.items[b].count; i++)
            EXPECT_NE(w.mobs.buckets.items[b].mobs[i].id, 0u);
}
