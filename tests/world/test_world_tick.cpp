#include "math/qb_rand.h"
#include "save/qb_server_save_man.h"
#include "support/terrain_fixture.h"
#include "world/qb_server_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A World with its managers wired as world_init wires them, over hand-made
// ground up to height 40 in the sectors the tests use; nothing loaded.
struct WorldTick : testing::Test {
    World* world = nullptr;
    ScratchStack scratch = {};

    void SetUp() override
    {
        voxel_types_init();
        scratch_stack_init(&scratch);
        world = (World*)calloc(1, sizeof(World));
        world_init_managers(world, nullptr, &scratch);
        for (i8 sx = 0; sx <= 4; sx++)
            test_install_sector(&world->chunk_graph, sx, 0, test_flat_ground(40));
        test_install_sector(&world->chunk_graph, 8, 0, test_flat_ground(40));
    }
    void TearDown() override
    {
        world_free(world);
        free(world);
        scratch_stack_free(&scratch);
    }

    MirboRecord creature(u32 id, u8 kind, int x, int y, int z, u8 state = MIRBO_IDLE)
    {
        MirboRecord r = {};
        r.id = id;
        r.kind = kind;
        r.state = state;
        r.pos = test_voxel(x, y, z);
        return r;
    }
    // What the server model does after world_init, with a save manager of
    // its own.
    void load()
    {
        SaveMan save;
        save_man_init(&save, world);
        save_man_load(&save);
        save_man_free(&save);
    }
    // Held, so that the work pass leaves it where it is and draws nothing.
    void add_mirbo(int x, int y, int z)
    {
        mirbo_man_add(&world->mirbo_man, creature(99, 1, x, y, z, MIRBO_HELD));
    }
    void add_mob(u32 id, int x, int y, int z, u8 state = MIRBO_IDLE)
    {
        mob_man_add(&world->mob_man, creature(id, 1, x, y, z, state));
    }
    // A mob thrown from the middle of voxel (x, y, z) with no speed.
    void add_thrown_mob(u32 id, int x, int y, int z)
    {
        MobBucket* t = &world->mob_man.transit;
        t->mobs[t->count] = creature(id, 1, x, y, z, MIRBO_FLYING);
        t->motion[t->count].flight = {
            ((f32)x + 0.5f) * 0.025f, ((f32)y + 0.5f) * 0.025f, ((f32)z + 0.5f) * 0.025f, 0, 0, 0};
        t->ticks[t->count].flight_ticks = 1;
        t->count++;
    }
    // An object in the transit list, thrown from the middle of its voxel
    // with no speed when flying.
    void add_transit_obj(u32 id, int x, int y, int z, u8 state)
    {
        ObjBucket* t = &world->obj_man.transit;
        ObjRecord o = {};
        o.id = id;
        o.kind = 1;
        o.state = state;
        o.pos = test_voxel(x, y, z);
        o.count = 3;
        t->objs[t->count] = o;
        t->motion[t->count] = {};
        t->motion[t->count].flight = {
            ((f32)x + 0.5f) * 0.025f, ((f32)y + 0.5f) * 0.025f, ((f32)z + 0.5f) * 0.025f, 0, 0, 0};
        t->flight_ticks[t->count] = 1;
        t->count++;
    }
    const ObjRecord* obj(u32 id, i32* out_bucket = nullptr)
    {
        i32 bucket = -2;
        u64 slot = 0;
        if (!obj_man_find(&world->obj_man, id, &bucket, &slot))
            return nullptr;
        if (out_bucket)
            *out_bucket = bucket;
        return &obj_man_block(&world->obj_man, bucket)->objs[slot];
    }
    MobBucket* bucket_of(i8 rx, i8 ry)
    {
        i32 b = mob_man_bucket_index(&world->mob_man, chunk_graph_region_key_xy(rx, ry));
        return b < 0 ? nullptr : &world->mob_man.buckets.items[b];
    }
    const MirboRecord* mob(u32 id)
    {
        i32 bucket = -2;
        u64 slot = 0;
        if (!mob_man_find(&world->mob_man, id, &bucket, &slot))
            return nullptr;
        return &mob_man_block(&world->mob_man, bucket)->mobs[slot];
    }
};

TEST_F(WorldTick, WithoutMirbosOnlyTheTransitListMoves)
{
    add_mob(1, 8, 8, 41);
    add_thrown_mob(2, 20, 8, 60);
    u32 state = rand15_get_state();
    world_tick(world);
    EXPECT_EQ(world->tick, 1u);
    EXPECT_EQ(world->clock.ticks, 1);
    // The bucket mob was not visited: no draw, no tick flag.
    EXPECT_EQ(rand15_get_state(), state);
    EXPECT_EQ(bucket_of(0, 0)->ticked, 0);
    EXPECT_TRUE(test_same_voxel(mob(1)->pos, test_voxel(8, 8, 41)));
    EXPECT_EQ(world->mob_man.transit.ticked, 1);
    EXPECT_EQ(test_global_z(mob(2)->pos), 56);
    for (u64 e = 0; e < world->area_man.entries.count; e++)
        EXPECT_EQ(world->area_man.entries.items[e].active, 0);
}

TEST_F(WorldTick, AMirboActivatesTheThreeByThreeRegionsAroundIt)
{
    add_mirbo(8, 8, 41);
    struct Region {
        i8 rx, ry;
        bool active;
    };
    const Region regions[] = {{1, 1, true}, {-1, 0, true}, {2, 0, false}, {0, -2, false}};
    u32 id = 1;
    for (const Region& r : regions)
        add_mob(id++, r.rx * 512 + 8, r.ry * 512 + 8, 41);
    world_tick(world);
    for (const Region& r : regions) {
        SCOPED_TRACE(testing::Message() << (int)r.rx << "," << (int)r.ry);
        u32 entry = area_man_entry_for_region(&world->area_man, chunk_graph_region_key_xy(r.rx, r.ry));
        EXPECT_EQ(world->area_man.entries.items[entry].active, r.active);
        EXPECT_EQ(bucket_of(r.rx, r.ry)->ticked, r.active);
    }
}

TEST_F(WorldTick, AMobCrossingARegionBorderChangesBucketsAndIsUpdatedOnce)
{
    add_mirbo(8, 8, 41);
    add_mob(1, 500, 8, 41); // region (0, 0)
    add_mob(2, 511, 9, 41); // facing +x, one step from region (1, 0)
    add_mob(3, 400, 8, 41);
    add_mob(4, 520, 8, 41); // region (1, 0), listed after (0, 0)
    // Bits 0 and 1 set: a walker steps forward; 0: it stays.
    const u32 draws[] = {0, 3, 0, 0};
    u32 state = rand15_get_state();
    {
        Rand15Script script(draws, 4);
        world_tick(world);
    }
    // Four draws, one per mob: the crossing mob was not updated again in its
    // new bucket.
    EXPECT_EQ(rand15_get_state(), state);
    MobBucket* west = bucket_of(0, 0);
    ASSERT_EQ(west->count, 2u);
    EXPECT_EQ(west->mobs[0].id, 1u);
    EXPECT_EQ(west->mobs[1].id, 3u);
    MobBucket* east = bucket_of(1, 0);
    ASSERT_EQ(east->count, 2u);
    EXPECT_EQ(east->mobs[0].id, 4u);
    EXPECT_EQ(east->mobs[1].id, 2u);
    EXPECT_TRUE(test_same_voxel(east->mobs[1].pos, test_voxel(512, 9, 41)));
    EXPECT_EQ(east->ticks[1].handled, 1);
    EXPECT_TRUE(west->changed && east->changed);
}

TEST_F(WorldTick, ThrownMobsFlyTheirArcsAndLandInTheirRegionsBucket)
{
    // Both dropped from 60: after 0.2 s at 56, after 0.4 s at 44, then the
    // ground at 40 stops them at 41. The second is listed after the first
    // and lands in the same tick, though the first one's landing moves it
    // down the transit list.
    add_thrown_mob(1, 8, 8, 60);
    add_thrown_mob(2, 9, 8, 60);
    const int heights[] = {56, 44};
    for (int z : heights) {
        world_tick(world);
        EXPECT_EQ(test_global_z(mob(1)->pos), z);
        EXPECT_EQ(test_global_z(mob(2)->pos), z);
        EXPECT_EQ(world->mob_man.transit.count, 2u);
    }
    world_tick(world);
    EXPECT_EQ(world->mob_man.transit.count, 0u);
    MobBucket* b = bucket_of(0, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->count, 2u);
    for (u64 i = 0; i < 2; i++) {
        EXPECT_EQ(b->mobs[i].id, i + 1);
        EXPECT_EQ(b->mobs[i].state, MIRBO_IDLE);
        EXPECT_TRUE(test_same_voxel(b->mobs[i].pos, test_voxel(8 + (int)i, 8, 41)));
    }
}

TEST_F(WorldTick, MobsInStatesTheyCannotHaveAreReportedEveryTick)
{
    add_mirbo(8, 8, 41);
    add_mob(1, 10, 8, 41, MIRBO_WALKING);
    add_mob(2, 12, 8, 41, 7);
    add_mob(3, 14, 8, 41, MIRBO_HELD);
    for (int tick = 0; tick < 2; tick++) {
        testing::internal::CaptureStdout();
        world_tick(world);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "error: (qb_server_world:1466) Mob in mirbo state\n"
                       "error: (qb_server_world:1469) Mob in unexpected state\n");
    }
    EXPECT_TRUE(test_same_voxel(mob(3)->pos, test_voxel(14, 8, 41)));
}

TEST_F(WorldTick, AThrownObjectLandsAndIsPutBackWithItsEvent)
{
    add_transit_obj(7, 8, 8, 60, OBJ_FLYING);
    world_tick(world);
    world_tick(world);
    EXPECT_EQ(test_global_z(obj(7)->pos), 44);
    EXPECT_EQ(world->obj_man.events.count, 0u);
    world_tick(world);
    i32 bucket = -2;
    const ObjRecord* o = obj(7, &bucket);
    ASSERT_NE(o, nullptr);
    EXPECT_GE(bucket, 0);
    EXPECT_EQ(o->state, OBJ_RESTING);
    EXPECT_TRUE(test_same_voxel(o->pos, test_voxel(8, 8, 41)));
    ASSERT_EQ(world->obj_man.events.count, 1u);
    EXPECT_EQ(world->obj_man.events.items[0].id, 7u);
    EXPECT_EQ(world->obj_man.events.items[0].count, 3);
    EXPECT_EQ(world->obj_man.transit.count, 0u);
}

TEST_F(WorldTick, AHeldObjectInTheLineStopsAFlightButARestingOneDoesNot)
{
    // The first tick's line runs from 60 down to 56.
    ObjRecord resting = {};
    resting.id = 1;
    resting.kind = 2;
    resting.pos = test_voxel(9, 8, 58);
    resting.count = 1;
    obj_man_bucket_insert(&world->obj_man, resting);
    add_transit_obj(2, 9, 8, 60, OBJ_FLYING); // passes the resting object
    add_transit_obj(3, 8, 8, 60, OBJ_FLYING); // meets the held one below
    add_transit_obj(4, 8, 8, 58, OBJ_HELD);
    world_tick(world);
    i32 bucket = -2;
    EXPECT_EQ(test_global_z(obj(2, &bucket)->pos), 56);
    EXPECT_EQ(bucket, OBJ_TRANSIT);
    // Landed where it was, then put down onto the ground.
    const ObjRecord* stopped = obj(3, &bucket);
    EXPECT_GE(bucket, 0);
    EXPECT_TRUE(test_same_voxel(stopped->pos, test_voxel(8, 8, 41)));
    EXPECT_TRUE(test_same_voxel(obj(4, &bucket)->pos, test_voxel(8, 8, 58)));
    EXPECT_EQ(bucket, OBJ_TRANSIT);
}

TEST_F(WorldTick, ObjectsInStatesTheyCannotHaveAreReported)
{
    add_transit_obj(5, 8, 8, 60, 7);
    testing::internal::CaptureStdout();
    world_tick(world);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_world:1556) Obj in unexpected state\n");
    EXPECT_TRUE(test_same_voxel(obj(5)->pos, test_voxel(8, 8, 60)));
}

TEST_F(WorldTick, SectorsOfManyRegionsSpawnIntoBucketsOfTheirOwn)
{
    // More regions than the bucket array first holds: each spawn finds its
    // bucket after the array grew.
    for (i8 r = 0; r < 9; r++) {
        SectorKey sector = {(i8)(4 * r + 1), (i8)(-4 * r), 0};
        mob_man_spawn_in_sector(&world->mob_man, chunk_graph_region_key(sector), sector);
    }
    ASSERT_EQ(world->mob_man.buckets.count, 9u);
    for (i8 r = 0; r < 9; r++) {
        MobBucket* b = bucket_of(r, (i8)-r);
        ASSERT_NE(b, nullptr);
        EXPECT_GE(b->count, 2u);
        EXPECT_LE(b->count, 3u);
        EXPECT_EQ(b->spawned_mask, 1u << 1);
    }
}

// ---------------------------------------------------------------------------
// The load's part of a new world

TEST_F(WorldTick, NewWorldGetsItsFirstMirboFromTheDrawsAfterOneDiscardedDraw)
{
    procgen_man_seed(&world->procgen, 0); // the terrain is there already
    add_mob(5, 8, 8, 60, MIRBO_FLYING);
    u64 sectors = world->chunk_graph.sector_count;
    rand15_set_state(1);
    load();
    ASSERT_EQ(world->mirbo_man.mirbos.count, 1u);
    const MirboRecord& m = world->mirbo_man.mirbos.items[0];
    EXPECT_EQ(m.id, 1u);
    EXPECT_EQ(m.kind, 18);
    EXPECT_EQ(m.state, MIRBO_IDLE);
    EXPECT_EQ(m.facing, 0);
    EXPECT_EQ(m.pos.cx, -1);
    EXPECT_EQ(m.pos.cy, 0);
    EXPECT_EQ(m.pos.cz, 7);
    EXPECT_EQ(m.pos.x, 15);
    EXPECT_EQ(m.pos.y, 2);
    EXPECT_EQ(m.pos.z, 11);
    EXPECT_EQ(world->mirbo_man.last_id, 1u);
    EXPECT_EQ(mob(5)->state, MIRBO_IDLE);
    EXPECT_EQ(world->chunk_graph.sector_count, sectors); // nothing generated
}

TEST_F(WorldTick, AWorldWithMirbosGetsNoNewOneAndNoDraw)
{
    procgen_man_seed(&world->procgen, 0);
    mirbo_man_add(&world->mirbo_man, creature(7, 3, 8, 8, 41, MIRBO_WALKING));
    u32 state = rand15_get_state();
    load();
    EXPECT_EQ(rand15_get_state(), state);
    ASSERT_EQ(world->mirbo_man.mirbos.count, 1u);
    EXPECT_EQ(world->mirbo_man.mirbos.items[0].id, 7u);
    EXPECT_EQ(world->mirbo_man.mirbos.items[0].state, MIRBO_IDLE);
    // A loaded mirbo kept no claim: it looks for work again.
    EXPECT_EQ(world->mirbo_man.work.items[0].situation, SITUATION_REEVALUATE);
}

} // namespace
