/*
 * Checks how objects are spawned, settled, merged, carried and stored per region, over flat ground
 * that single tests dig or fill. A test sets up a known bucket state, usually with the fixture's
 * place, runs an operation on the object manager, then compares both the bucket records and the
 * event list. Events pile up in order until obj_man_clear_delta empties them, so tests with
 * several stages clear them in between. Slots and bucket numbers in the calls are positions that
 * depend on the order of earlier inserts and removals.
 */
#include "world/qb_server_obj_man.h"

#include "net/qb_network_util.h"
#include "support/terrain_fixture.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_area_man.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two kinds are enough to tell a merge, which needs equal kinds, from two objects merely sharing a
// voxel.
const u8 LOG = 1;
const u8 STONE = 2;

// Flat ground at height 40 over sectors (0, 0) and (4, 0) (regions (0, 0)
// and (1, 0)).
class ObjManTest : public ::testing::Test {
  protected:
    // Declared before the managers, which receive a pointer to its chunk graph in SetUp, so it is
    // destroyed after them.
    TerrainFixture terrain;
    AreaMan areas;
    ObjMan om;

    void SetUp() override
    {
        terrain.add_sector(0, 0, test_flat_ground(40));
        // The two managers take each other's address, so one of them has to be handed over before
        // its own init has run.
        area_man_init(&areas, &terrain.cg, nullptr, nullptr, &om);
        obj_man_init(&om, &terrain.cg, &areas);
    }
    void TearDown() override
    {
        // Freed in the reverse order of the init calls.
        obj_man_free(&om);
        area_man_free(&areas);
    }

    ObjRecord object(u32 id, u8 kind, int x, int y, int z, u8 count)
    {
        ObjRecord r;
        // Clears the fields not set below, such as state, so that comparisons do not read stack
        // garbage.
        memset(&r, 0, sizeof(r));
        r.id = id;
        r.kind = kind;
        r.pos = test_voxel(x, y, z);
        r.count = count;
        return r;
    }
    // An object placed directly, as a load would.
    void place(u32 id, u8 kind, int x, int y, int z, u8 count)
    {
        // Skips the spot search and the merging of a spawn, and leaves no event: the settling test
        // still counts zero events after a place and a settle that moves nothing.
        obj_man_bucket_insert(&om, object(id, kind, x, y, z, count));
        // Keeps last_id at the highest id placed, so a later spawn gets a fresh one: after
        // place(1, ...) the next new object is 2.
        if (id > om.last_id)
            om.last_id = id;
    }
    // The index is the order in which buckets were made, not a region key. With objects at x 5 and
    // then x 600, bucket 0 holds the first and bucket 1 the second.
    const ObjBucket& bucket(u32 i = 0)
    {
        return om.buckets.items[i];
    }
    std::vector<ObjRecord> events()
    {
        return std::vector<ObjRecord>(om.events.items, om.events.items + om.events.count);
    }
};

// The part of an event the tests compare; a negative z leaves the height unchecked. Kind is not
// compared here.
struct EventView {
    u32 id;
    u8 state;
    int z;
    u8 count;
};

// Compares in order, so the sequence of events matters too. The sizes are tested first, which
// keeps both index reads in range, and the message names the first event that differs.
testing::AssertionResult events_are(const std::vector<ObjRecord>& got, std::vector<EventView> want)
{
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " events, not " << want.size();
    for (u64 i = 0; i < got.size(); i++) {
        const ObjRecord& g = got[i];
        const EventView& w = want[i];
        if (g.id != w.id || g.state != w.state || g.count != w.count ||
            (w.z >= 0 && test_global_z(g.pos) != w.z))
            return testing::AssertionFailure()
                   << "event " << i << ": id " << g.id << " state " << (int)g.state << " z "
                   << test_global_z(g.pos) << " count " << (int)g.count;
    }
    return testing::AssertionSuccess();
}

} // namespace

TEST_F(ObjManTest, SpawnFallsToTheGroundOrClimbsOutOfIt)
{
    // The position is both input and result: the spawn starts at 60 and writes back 41, the first
    // empty voxel above the ground top at 40.
    VoxelPos p = test_voxel(5, 5, 60);
    obj_man_spawn(&om, LOG, 1, &p);
    EXPECT_TRUE(test_same_voxel(p, test_voxel(5, 5, 41)));
    // Height 30 is inside the ground, so here the search has to go up, to the same 41.
    p = test_voxel(7, 5, 30);
    obj_man_spawn(&om, STONE, 4, &p);
    EXPECT_TRUE(test_same_voxel(p, test_voxel(7, 5, 41)));
    EXPECT_TRUE(events_are(events(), {{1, OBJ_RESTING, 41, 1}, {2, OBJ_RESTING, 41, 4}}));
    ASSERT_EQ(bucket().count, 2u);
    EXPECT_EQ(bucket().objs[1].kind, STONE);
    // The area entry must link to the bucket by its index, here the first one.
    EXPECT_EQ(areas.entries.items[0].obj_bucket, 0u);
    // No items: only the bucket.
    p = test_voxel(600, 5, 60);
    // x 600 is in another region than the objects above, hence the second bucket; a count of 0
    // uses up no id.
    obj_man_spawn(&om, LOG, 0, &p);
    EXPECT_EQ(om.buckets.count, 2u);
    EXPECT_EQ(om.events.count, 2u);
    EXPECT_EQ(om.last_id, 2u);
}

TEST_F(ObjManTest, SpawnFillsAStackAndPutsTheRestInItsVoxel)
{
    // A stack holds at most 16: of the 5 new items 2 fill this one (14 + 2), and the other 3
    // become object 2. The changed stack is announced before the new object.
    place(1, LOG, 5, 5, 41, 14);
    VoxelPos p = test_voxel(5, 5, 43);
    obj_man_spawn(&om, LOG, 5, &p);
    EXPECT_TRUE(events_are(events(), {{1, OBJ_RESTING, 41, 16}, {2, OBJ_RESTING, 41, 3}}));
    EXPECT_TRUE(test_same_voxel(p, test_voxel(5, 5, 41)));
    ASSERT_EQ(bucket().count, 2u);
    EXPECT_EQ(bucket().objs[0].count, 16);
    EXPECT_EQ(bucket().objs[1].count, 3);

    // Room for all: only the stack changes.
    obj_man_clear_delta(&om);
    // 10 + 3 stays within 16, so no object is made and last_id remains the 3 set by place.
    place(3, LOG, 9, 5, 41, 10);
    p = test_voxel(9, 5, 50);
    obj_man_spawn(&om, LOG, 3, &p);
    EXPECT_TRUE(events_are(events(), {{3, OBJ_RESTING, 41, 13}}));
    EXPECT_EQ(om.last_id, 3u);
}

TEST_F(ObjManTest, AnotherKindSharesTheStacksVoxel)
{
    place(1, LOG, 5, 5, 41, 3);
    VoxelPos p = test_voxel(5, 5, 45);
    obj_man_spawn(&om, STONE, 1, &p);
    EXPECT_TRUE(test_same_voxel(p, test_voxel(5, 5, 41)));
    EXPECT_TRUE(events_are(events(), {{2, OBJ_RESTING, 41, 1}}));
    // A third object spawned there rests above the two.
    p = test_voxel(5, 5, 45);
    obj_man_spawn(&om, 3, 1, &p);
    EXPECT_TRUE(test_same_voxel(p, test_voxel(5, 5, 41)));
}

TEST_F(ObjManTest, SpawnIntoAFullBucketAnnouncesTheLostObject)
{
    // 64 objects fill a bucket, so the next insert has to displace one.
    for (u32 i = 1; i <= 64; i++)
        place(i, STONE, (int)i, 7, 41, 1);
    VoxelPos p = test_voxel(100, 100, 60);
    obj_man_spawn(&om, LOG, 2, &p);
    // The object in the last slot, id 64, gives way. Its event carries only the id, with kind,
    // state, position and count zero, and comes before the event of object 65, which takes slot
    // 63.
    EXPECT_TRUE(events_are(events(), {{64, 0, 0, 0}, {65, OBJ_RESTING, 41, 2}}));
    EXPECT_EQ(events()[0].kind, 0);
    EXPECT_EQ(bucket().count, 64u);
    EXPECT_EQ(bucket().objs[63].id, 65u);
}

TEST_F(ObjManTest, SettlingFollowsTheGroundAndRecordsOnlyMoves)
{
    place(1, LOG, 5, 5, 41, 2);
    obj_man_settle_at(&om, 0, 0);
    EXPECT_EQ(om.events.count, 0u);
    // The ground under it is dug away two deep.
    terrain.set(5, 5, 40, VOXEL_EMPTY);
    // With 40 and 39 gone the ground top is 38, so the object comes to rest at 39.
    terrain.set(5, 5, 39, VOXEL_EMPTY);
    obj_man_settle_at(&om, 0, 0);
    EXPECT_TRUE(events_are(events(), {{1, OBJ_RESTING, 39, 2}}));
    // Buried: it climbs out.
    obj_man_clear_delta(&om);
    terrain.set(5, 5, 39, VOXEL_CLAY);
    obj_man_settle_at(&om, 0, 0);
    EXPECT_TRUE(events_are(events(), {{1, OBJ_RESTING, 40, 2}}));
}

TEST_F(ObjManTest, SettlingMergesIntoAStackAndRemovesTheEmptiedObject)
{
    place(1, LOG, 5, 5, 41, 15);
    place(2, LOG, 5, 5, 44, 3); // above the stack
    place(3, STONE, 8, 5, 41, 1);
    obj_man_settle_at(&om, 0, 1);
    // The stack takes one item; the other two fall into its voxel.
    EXPECT_TRUE(events_are(events(), {{1, OBJ_RESTING, 41, 16}, {2, OBJ_RESTING, 41, 2}}));
    obj_man_clear_delta(&om);

    place(4, STONE, 8, 5, 43, 1);
    // Slot 3 is the object just placed, since the three earlier ones are still in slots 0 to 2.
    obj_man_settle_at(&om, 0, 3);
    // The removed object reports 42 although it was placed at 43: the downward search stops one
    // voxel above a stack with room, and the whole count then goes into that stack.
    EXPECT_TRUE(events_are(events(), {{3, OBJ_RESTING, 41, 2}, {4, OBJ_REMOVED, 42, 0}}));
    ASSERT_EQ(bucket().count, 3u);
    EXPECT_EQ(bucket().objs[2].id, 3u);
}

TEST_F(ObjManTest, SettlingInAChunkReadsTheStartVoxelThereAndStillFalls)
{
    place(1, LOG, 5, 5, 41, 1);
    place(2, LOG, 6, 5, 45, 1);
    terrain.set(5, 5, 41, VOXEL_CLAY); // the store has it buried
    // The caller's chunk still shows the voxel empty: the first test passes
    // there and the downward search finds the ground right below.
    const u8* stored = chunk_graph_chunk_at_voxel(&terrain.cg, test_voxel(5, 5, 41));
    // A copy, so that changing it leaves the store as it is and the two disagree about one voxel.
    std::vector<u8> before(stored, stored + CHUNK_VOXELS);
    // The index takes coordinates within the chunk: chunks are 32 voxels high, so height 41 is
    // local height 9.
    before[chunk_graph_voxel_index(5, 5, 41 - 32)] = VOXEL_EMPTY;
    obj_man_settle(&om, before.data(), 0, 0);
    EXPECT_EQ(om.events.count, 0u);
    // Without a chunk the start voxel is read from the store, which has clay there, so the object
    // climbs one voxel to 42.
    obj_man_settle(&om, nullptr, 0, 0);
    EXPECT_TRUE(events_are(events(), {{1, OBJ_RESTING, 42, 1}}));
    obj_man_clear_delta(&om);
    // An object in the air falls even when the chunk's first test passes.
    obj_man_settle(&om, before.data(), 0, 1);
    EXPECT_TRUE(events_are(events(), {{2, OBJ_RESTING, 41, 1}}));
}

TEST_F(ObjManTest, SpotSearchesUpAndDown)
{
    place(1, LOG, 5, 5, 41, 16);
    place(2, LOG, 5, 5, 42, 4);
    // Neither -1 nor a slot in use, so the checks below prove that the search wrote the result.
    i64 slot = 99;
    VoxelPos out;
    // Up: a full stack is passed, one with room is offered.
    EXPECT_TRUE(obj_man_spot_up(&om, test_voxel(5, 5, 41), 9, LOG, 0, &slot, &out));
    EXPECT_EQ(slot, 1);
    EXPECT_TRUE(test_same_voxel(out, test_voxel(5, 5, 42)));
    // A stone can join neither log stack, so it passes both; slot -1 means a free voxel with
    // nothing to merge into.
    EXPECT_TRUE(obj_man_spot_up(&om, test_voxel(5, 5, 41), 9, STONE, 0, &slot, &out));
    EXPECT_EQ(slot, -1);
    EXPECT_TRUE(test_same_voxel(out, test_voxel(5, 5, 43)));
    // Its own voxel does not count for the object itself.
    EXPECT_FALSE(obj_man_spot_up(&om, test_voxel(5, 5, 42), 2, STONE, 0, &slot, &out));
    // No bucket: any empty voxel.
    EXPECT_FALSE(obj_man_spot_up(&om, test_voxel(5, 5, 41), 9, STONE, -1, &slot, &out));
    // Past the top and above the world.
    terrain.set(9, 9, 127, VOXEL_CLAY);
    // The top voxel of the column is filled, and the search may still answer with the voxel just
    // above it.
    EXPECT_TRUE(obj_man_spot_up(&om, test_voxel(9, 9, 127), 9, LOG, 0, &slot, &out));
    EXPECT_TRUE(test_same_voxel(out, test_voxel(9, 9, 128)));
    EXPECT_FALSE(obj_man_spot_up(&om, test_voxel(9, 9, 130), 9, LOG, 0, &slot, &out));
    // Down: above a stack with room, into another object's voxel, onto the
    // ground.
    EXPECT_TRUE(obj_man_spot_down(&om, test_voxel(5, 5, 50), 9, LOG, 0, &slot, &out));
    EXPECT_EQ(slot, 1);
    EXPECT_TRUE(test_same_voxel(out, test_voxel(5, 5, 43)));
    EXPECT_TRUE(obj_man_spot_down(&om, test_voxel(5, 5, 50), 9, STONE, 0, &slot, &out));
    EXPECT_EQ(slot, -1);
    EXPECT_TRUE(test_same_voxel(out, test_voxel(5, 5, 42)));
    // False means there is nowhere lower to go: the voxel already lies on the ground.
    EXPECT_FALSE(obj_man_spot_down(&om, test_voxel(6, 5, 41), 9, STONE, 0, &slot, &out));
    EXPECT_TRUE(obj_man_find_spot(&om, test_voxel(6, 5, 60), 9, STONE, 0, &slot, &out));
    EXPECT_TRUE(test_same_voxel(out, test_voxel(6, 5, 41)));
}

TEST_F(ObjManTest, ObjectAtTakesTheFirstMatchSkippingItsOwnId)
{
    place(1, STONE, 5, 5, 41, 1);
    place(2, LOG, 5, 5, 41, 3);
    i64 slot = -1;
    // The return value tells whether another object is in the voxel; the slot tells whether that
    // object can take the items. The search ends at the first object found, even if a later one
    // would match.
    EXPECT_TRUE(obj_man_object_at(&om, 0, test_voxel(5, 5, 41), 9, LOG, &slot));
    EXPECT_EQ(slot, -1); // the stone comes first
    EXPECT_TRUE(obj_man_object_at(&om, 0, test_voxel(5, 5, 41), 1, LOG, &slot));
    EXPECT_EQ(slot, 1);
    EXPECT_FALSE(obj_man_object_at(&om, 0, test_voxel(5, 5, 42), 9, LOG, &slot));
}

TEST_F(ObjManTest, TakeAndReleaseGoThroughTheTransitList)
{
    place(1, LOG, 5, 5, 41, 2);
    place(2, LOG, 9, 5, 41, 15);
    // Taking moves the record from slot 0 of bucket 0 to the transit list without an event, and
    // object 2 moves up to slot 0.
    obj_man_take(&om, 0, 0);
    EXPECT_EQ(bucket().count, 1u);
    EXPECT_EQ(om.transit.count, 1u);
    EXPECT_EQ(om.events.count, 0u);
    // Put down in the air over the other stack: fills it, the rest lands in
    // its voxel.
    om.transit.objs[0].pos = test_voxel(9, 5, 60);
    om.transit.objs[0].state = OBJ_RESTING;
    obj_man_release(&om, 0);
    // 15 + 2 gives a full 16 and 1 left over. The remainder keeps id 1 and goes to the end of the
    // bucket.
    EXPECT_TRUE(events_are(events(), {{2, OBJ_RESTING, 41, 16}, {1, OBJ_RESTING, 41, 1}}));
    EXPECT_EQ(om.transit.count, 0u);
    ASSERT_EQ(bucket().count, 2u);
    EXPECT_EQ(bucket().objs[1].id, 1u);

    // Wholly merged: removed.
    obj_man_clear_delta(&om);
    place(3, STONE, 20, 5, 41, 10);
    place(4, STONE, 22, 5, 41, 6);
    // Slots 0 and 1 hold objects 2 and 1 by now, so slot 3 is object 4. Its 6 items fit exactly on
    // the 10 of object 3, which leaves nothing to put down.
    obj_man_take(&om, 0, 3);
    om.transit.objs[0].pos = test_voxel(20, 5, 41);
    obj_man_release_all(&om);
    EXPECT_TRUE(events_are(events(), {{3, OBJ_RESTING, 41, 16}, {4, OBJ_REMOVED, 41, 0}}));
    EXPECT_EQ(obj_man_count(&om), 3u);
}

TEST_F(ObjManTest, ReleasingAnIndexPastTheTransitCountChangesNothing)
{
    place(1, LOG, 5, 5, 41, 2);
    testing::internal::CaptureStdout();
    obj_man_release(&om, 0);
    // The largest index catches a range check that adds one to it and wraps to 0.
    obj_man_release(&om, UINT64_MAX);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no transit object 0"), std::string::npos);
    EXPECT_EQ(om.events.count, 0u);
    EXPECT_EQ(bucket().count, 1u);
}

TEST_F(ObjManTest, AMoveIntoAFullBucketAnnouncesTheLostObject)
{
    for (u32 i = 1; i <= 64; i++)
        place(i, STONE, (int)i, 7, 41, 1);
    place(100, LOG, 600, 7, 41, 1);
    obj_man_move_to_bucket(&om, 1, 0, chunk_graph_region_key_xy(0, 0));
    // The move itself is not announced, only the object that lost its slot to it.
    EXPECT_TRUE(events_are(events(), {{64, 0, 0, 0}}));
    EXPECT_EQ(bucket(0).objs[63].id, 100u);
    EXPECT_EQ(bucket(1).count, 0u);
}

TEST_F(ObjManTest, FindCountAndCopy)
{
    place(1, LOG, 5, 5, 41, 1);
    place(2, LOG, 600, 5, 41, 1);
    place(3, LOG, 6, 5, 41, 1);
    obj_man_take(&om, 0, 0);
    i32 b = 7;
    u64 slot = 7;
    EXPECT_TRUE(obj_man_find(&om, 3, &b, &slot));
    // Object 3 was placed second in this bucket but has slot 0, because taking object 1 closed the
    // gap.
    EXPECT_EQ(b, 0);
    EXPECT_EQ(slot, 0u);
    EXPECT_TRUE(obj_man_find(&om, 1, &b, &slot));
    EXPECT_EQ(b, OBJ_TRANSIT);
    testing::internal::CaptureStdout();
    // Reset to a value no bucket here has, to show that a failed search leaves the result
    // untouched.
    b = 7;
    EXPECT_FALSE(obj_man_find(&om, 9, &b, &slot));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_obj_man:38) Could not find obj id 9\n");
    EXPECT_EQ(b, 7);
    // Counts the buckets only, while the copy below also returns the object in transit, last. A
    // buffer sized by this count alone would be one record short here.
    EXPECT_EQ(obj_man_count(&om), 2u);
    std::vector<ObjRecord> all(3);
    ASSERT_EQ(obj_man_copy_all(&om, all.data()), 3u);
    EXPECT_EQ(all[0].id, 3u);
    EXPECT_EQ(all[1].id, 2u);
    EXPECT_EQ(all[2].id, 1u);
}

TEST_F(ObjManTest, ContentBlockRoundTripWithTheHeldObjectsOfTheRegion)
{
    place(1, LOG, 5, 5, 41, 7);
    place(2, STONE, 6, 5, 41, 16);
    place(3, LOG, 600, 5, 41, 2);
    obj_man_take(&om, 0, 1);
    om.transit.objs[0].state = OBJ_HELD;
    std::vector<u8> block(OBJ_BLOCK_HEAD_BYTES + OBJ_BLOCK_RECORD_BYTES * 128);
    u64 n = obj_man_serialize_region(&om, chunk_graph_region_key_xy(0, 0), block.data());
    // A 4-byte head and two 15-byte records: object 3 is left out because it lies in another
    // region, and object 2 is included although it is in transit.
    ASSERT_EQ(n, 4u + 15u * 2);
    // Skips the head and the first record; the count is the last byte of a record.
    EXPECT_EQ(block[4 + 15 + 14], 16); // the held stack's count

    TerrainFixture other;
    AreaMan other_areas;
    ObjMan loaded;
    area_man_init(&other_areas, &other.cg, nullptr, nullptr, &loaded);
    obj_man_init(&loaded, &other.cg, &other_areas);
    // The return value is the number of bytes read. The target terrain was given no sectors, so
    // loading keeps the stored positions without needing ground.
    EXPECT_EQ(obj_man_load_region(&loaded, chunk_graph_region_key_xy(0, 0), block.data(), n, 4, 5), n);
    ASSERT_EQ(loaded.buckets.count, 1u);
    const ObjBucket& b = loaded.buckets.items[0];
    ASSERT_EQ(b.count, 2u);
    EXPECT_EQ(b.objs[1].id, 2u);
    EXPECT_EQ(b.objs[1].kind, STONE);
    EXPECT_EQ(b.objs[1].count, 16);
    // Being held does not survive the round trip: the object comes back resting where it was.
    EXPECT_EQ(b.objs[1].state, OBJ_RESTING);
    EXPECT_TRUE(test_same_voxel(b.objs[1].pos, test_voxel(6, 5, 41)));
    EXPECT_EQ(other_areas.entries.items[0].obj_bucket, 0u);
    obj_man_free(&loaded);
    area_man_free(&other_areas);
}

TEST_F(ObjManTest, EmptyBlocksOlderBlocksAndShortBlocks)
{
    u8 block[64] = {};
    EXPECT_EQ(obj_man_serialize_region(&om, chunk_graph_region_key_xy(3, 3), block), 4u);
    VoxelPos p = test_voxel(5, 5, 50);
    obj_man_spawn(&om, LOG, 0, &p); // a bucket without objects
    EXPECT_EQ(obj_man_serialize_region(&om, 0, block), 4u);
    // A block with zero records is valid and fully read, but makes no bucket for its region.
    EXPECT_EQ(obj_man_load_region(&om, chunk_graph_region_key_xy(3, 3), block, 4, 4, 5), 4u);
    EXPECT_EQ(obj_man_bucket_index(&om, chunk_graph_region_key_xy(3, 3)), -1);

    // Before version 4 revision 3: 14-byte records, single items.
    u8 old[4 + 14] = {1, 0, 0, 0, 5, 0, 0, 0, LOG, 1, 0, 2, 0, 2, 0, 3, 4, 5};
    // The bytes are a little-endian count of 1, id 5, the kind, three 16-bit chunk coordinates (1,
    // 2, 2) and three single bytes (3, 4, 5). There is no count byte, so the object gets a count
    // of 1.
    EXPECT_EQ(obj_man_load_region(&om, chunk_graph_region_key_xy(0, 0), old, sizeof(old), 4, 2), 18u);
    const ObjBucket& b = om.buckets.items[0];
    ASSERT_EQ(b.count, 1u);
    EXPECT_EQ(b.objs[0].id, 5u);
    EXPECT_EQ(b.objs[0].count, 1);
    EXPECT_TRUE(test_same_voxel(b.objs[0].pos, VoxelPos{1, 2, 2, 3, 4, 5, 0}));

    testing::internal::CaptureStdout();
    // One byte less than the record needs, then less than the head: both give 0, and the bucket
    // keeps its single object.
    EXPECT_EQ(obj_man_load_region(&om, 0, old, sizeof(old) - 1, 4, 2), 0u);
    EXPECT_EQ(obj_man_load_region(&om, 0, old, 3, 4, 2), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("object block"), std::string::npos);
    EXPECT_EQ(om.buckets.items[0].count, 1u);
}

TEST_F(ObjManTest, AtTheLastIdNoObjectIsMadeButStacksStillFill)
{
    place(0xFFFFFFFFu, LOG, 5, 5, 41, 14);
    VoxelPos p = test_voxel(5, 5, 60);
    testing::internal::CaptureStdout();
    // 2 of the 4 items bring the stack to 16. The other 2 would need a new object, whose id would
    // wrap around to 0, so they are reported and dropped.
    obj_man_spawn(&om, LOG, 4, &p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the last object id is taken: 2 items of kind"), std::string::npos) << out;
    // The stack took what it could; no object of id 0 appeared.
    EXPECT_TRUE(events_are(events(), {{0xFFFFFFFFu, OBJ_RESTING, 41, 16}}));
    EXPECT_EQ(bucket().count, 1u);
    EXPECT_EQ(bucket().objs[0].count, 16);
}
