/*
 * Tests the zone and area managers by calling their functions and then reading their arrays
 * directly, so the storage order is part of what is checked. Each test gets its own manager, set
 * up and freed by its fixture. The zone tests cover id numbering, removal by moving the last
 * record, lookup by id and refusal at the limits. The area tests cover one entry per region, its
 * two buckets and the active marks around a region.
 */
#include "terrain/qb_server_chunk_graph.h"
#include "world/qb_server_area_man.h"
#include "world/qb_server_zone_man.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both corners lie in chunk column cx and the rest is zero except b.x, so a stored box can be told
// from a zeroed one.
VoxelBox box_at(i16 cx)
{
    VoxelBox box = {};
    box.a.cx = cx;
    box.b.cx = cx;
    box.b.x = 3;
    return box;
}

// Ids come out in storage order, not sorted, which lets the tests see where a removal put the last
// record.
std::vector<u32> zone_ids(const ZoneMan& zm)
{
    std::vector<u32> ids;
    for (u64 i = 0; i < zm.zones.count; i++)
        ids.push_back(zm.zones.items[i].id);
    return ids;
}

class ZoneManTest : public ::testing::Test {
  protected:
    ZoneMan zm;
    void SetUp() override
    {
        zone_man_init(&zm);
    }
    void TearDown() override
    {
        zone_man_free(&zm);
    }
};

} // namespace

TEST_F(ZoneManTest, CreateCountsIdsUpAndKeepsTheBox)
{
    EXPECT_EQ(zone_man_create(&zm, 7, box_at(-3)), 1u);
    EXPECT_EQ(zone_man_create(&zm, 2, box_at(5)), 2u);
    ASSERT_EQ(zm.zones.count, 2u);
    const ZoneRecord& z = zm.zones.items[0];
    EXPECT_EQ(z.type, 7);
    EXPECT_EQ(z.box.a.cx, -3);
    EXPECT_EQ(z.box.b.x, 3);
    EXPECT_EQ(z.spare, 0);
    EXPECT_EQ(zm.last_id, 2u);
}

TEST_F(ZoneManTest, RemoveMovesTheLastIntoTheGapAndIdsAreNotReused)
{
    for (int i = 0; i < 3; i++)
        zone_man_create(&zm, 0, box_at((i16)i));
    // The array holds ids 1, 2, 3. Removing id 1 moves id 3 into slot 0, giving 3, 2. The next
    // create takes 4, although only two zones are left.
    EXPECT_TRUE(zone_man_remove(&zm, 1));
    EXPECT_EQ(zone_ids(zm), (std::vector<u32>{3, 2}));
    EXPECT_FALSE(zone_man_remove(&zm, 1));
    EXPECT_EQ(zone_man_create(&zm, 0, box_at(9)), 4u);
    EXPECT_EQ(zone_ids(zm), (std::vector<u32>{3, 2, 4}));
}

// Ids looked up through the index find the record that holds them, also
// after removals in every order have moved records and index entries about.
TEST_F(ZoneManTest, LookupsFindEveryRecordThroughCreatesAndRemovals)
{
    const u32 n = 3000;
    for (u32 i = 0; i < n; i++)
        zone_man_create(&zm, 0, box_at((i16)(i % 100)));
    // The step is 2 after ids with remainder 1 and 1 after multiples of 3, so 1, 3, 4, 6, 7 and so
    // on up to 3000 go, and the 1000 ids 2, 5, 8 to 2999 stay.
    for (u32 id = 1; id <= n; id += 1 + id % 3)
        ASSERT_TRUE(zone_man_remove(&zm, id));
    for (u32 i = 0; i < 500; i++)
        zone_man_create(&zm, 0, box_at(0));
    // The new zones hold ids 3001 to 3500. The range starts at 0 and ends one past last_id, so ids
    // that were never given out are looked up too, and a plain scan supplies the expected slot or
    // -1.
    for (u32 id = 0; id <= zm.last_id + 1; id++) {
        i32 found = -1;
        for (u64 i = 0; i < zm.zones.count && found < 0; i++)
            if (zm.zones.items[i].id == id)
                found = (i32)i;
        ASSERT_EQ(zone_man_index_of(&zm, id), found) << "id " << id;
    }
}

TEST_F(ZoneManTest, LookupsByIdReportOnlyInFind)
{
    zone_man_create(&zm, 0, box_at(0));
    zone_man_create(&zm, 0, box_at(1));
    EXPECT_EQ(zone_man_index_of(&zm, 2), 1);
    // Three lookups run under the capture but one message is expected: index_of stays silent on a
    // missing id, and find prints only for id 9.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zone_man_index_of(&zm, 9), -1);
    EXPECT_EQ(zone_man_find(&zm, 2), 1);
    EXPECT_EQ(zone_man_find(&zm, 9), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_zone_man:25) Could not find zone id\n");
}

TEST_F(ZoneManTest, AddKeepsTheLoadedRecordButNotItsSpare)
{
    ZoneRecord record = {41, 3, box_at(2), 0xBEEF};
    EXPECT_TRUE(zone_man_add(&zm, record));
    EXPECT_EQ(zm.zones.items[0].id, 41u);
    EXPECT_EQ(zm.zones.items[0].spare, 0);
    // Adding id 41 leaves last_id at 0, so the counter create uses is not derived from added
    // records.
    EXPECT_EQ(zm.last_id, 0u);
}

TEST_F(ZoneManTest, TheZoneLimitRefusesCreateAndAdd)
{
    for (u64 i = 0; i < ZONE_LIVE_MAX; i++)
        ASSERT_NE(zone_man_create(&zm, 0, box_at(0)), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zone_man_create(&zm, 0, box_at(0)), 0u);
    EXPECT_FALSE(zone_man_add(&zm, ZoneRecord{}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("zone limit reached"), std::string::npos) << out;
    EXPECT_EQ(zm.zones.count, ZONE_LIVE_MAX);
    // The refused create used up no id, which is why the create after the removal gets
    // ZONE_LIVE_MAX + 1.
    EXPECT_EQ(zm.last_id, (u32)ZONE_LIVE_MAX);
    // Room again after a removal.
    zone_man_remove(&zm, 5);
    EXPECT_EQ(zone_man_create(&zm, 0, box_at(0)), (u32)ZONE_LIVE_MAX + 1);
}

namespace {

class AreaManTest : public ::testing::Test {
  protected:
    AreaMan am;
    void SetUp() override
    {
        // The four pointers are null, so tests on this fixture can only use calls that need none
        // of them.
        area_man_init(&am, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        area_man_free(&am);
    }
    RegionKey key(int rx, int ry)
    {
        return chunk_graph_region_key_xy((i8)rx, (i8)ry);
    }
    std::vector<int> active_entries()
    {
        std::vector<int> active;
        for (u64 i = 0; i < am.entries.count; i++)
            if (am.entries.items[i].active)
                active.push_back((int)i);
        return active;
    }
};

} // namespace

TEST_F(AreaManTest, EntriesAppearOncePerRegionInOrderOfTheirFirstBucket)
{
    area_man_set_obj_bucket(&am, key(2, -1), 0);
    area_man_set_mob_bucket(&am, key(0, 0), 0);
    area_man_set_mob_bucket(&am, key(2, -1), 1);
    ASSERT_EQ(am.entries.count, 2u);
    // The references are taken after the last set call, because a new entry can move the array.
    const AreaEntry& first = am.entries.items[0];
    EXPECT_EQ(first.rx, 2);
    EXPECT_EQ(first.ry, -1);
    EXPECT_EQ(first.mob_bucket, 1u);
    EXPECT_EQ(first.obj_bucket, 0u);
    const AreaEntry& second = am.entries.items[1];
    EXPECT_EQ(second.mob_bucket, 0u);
    EXPECT_EQ(second.obj_bucket, AREA_NO_BUCKET);
    EXPECT_EQ(second.active, 0);
    EXPECT_EQ(area_man_entry_for_region(&am, key(0, 0)), 1u);
}

TEST_F(AreaManTest, SetBucketSurvivesTheEntriesMoving)
{
    // Past the reserved four entries the array moves while the index is set.
    for (int i = 0; i < 20; i++)
        area_man_set_mob_bucket(&am, key(i, 0), (u32)i);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(am.entries.items[i].mob_bucket, (u32)i);
}

TEST_F(AreaManTest, MarkActiveReachesOneRegionEachWayAndWraps)
{
    // Expected results below are positions in this list, since entries are stored in the order
    // they are first set.
    const int regions[][2] = {{0, 0},  {-1, -1}, {1, 1},    {2, 0},   {0, -2},
                              {1, -1}, {-2, 1},  {-128, 0}, {127, 1}, {0, 127}};
    for (u32 i = 0; i < std::size(regions); i++)
        area_man_set_mob_bucket(&am, key(regions[i][0], regions[i][1]), i);

    area_man_mark_active(&am, key(0, 0));
    EXPECT_EQ(active_entries(), (std::vector<int>{0, 1, 2, 5}));

    area_man_clear_active(&am);
    EXPECT_TRUE(active_entries().empty());

    // A mirbo at the edge of the byte range sees the regions across the wrap.
    area_man_mark_active(&am, key(127, 0));
    EXPECT_EQ(active_entries(), (std::vector<int>{7, 8}));
    // One below -128 wraps to 127, so entry 9 at (0, 127) joins. Entries 7 and 8 stay marked
    // because marking adds to earlier marks until they are cleared.
    area_man_mark_active(&am, key(0, -128));
    EXPECT_EQ(active_entries(), (std::vector<int>{7, 8, 9}));
}

TEST_F(ZoneManTest, AtTheLastIdNoZoneIsCreated)
{
    // One more id would wrap to 0, the value create returns for failure.
    zm.last_id = 0xFFFFFFFFu;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zone_man_create(&zm, 1, box_at(0)), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the last zone id is taken: no zone created"), std::string::npos) << out;
    EXPECT_EQ(zm.zones.count, 0u);
}
