// The mirbos' work pass and the players' operations over hand-made ground.
#include "colony_world.h"

#include "voxel/qb_voxel_types.h"

#include <cstring>

namespace {

using WorkCycle = ColonyWorld;
using PlayerOps = ColonyWorld;

PacketHandle handle(u8 kind, u32 id, u8 action, VoxelPos pos = {}, u8 hand = 0)
{
    PacketHandle h = {};
    h.handle = GenHandle{kind, id};
    h.action = action;
    h.pos = pos;
    h.hand = hand;
    return h;
}

// The edit's lock passes to another mirbo, as a better claim would take it.
void hand_lock_over(TaskMan* tm, CommandChunk* cc, u16 voxel, u32 to)
{
    u16 affinity = task_man_slot_locks(tm, cc)[voxel].affinity;
    task_man_unlock(tm, cc, (i16)voxel);
    task_man_lock(tm, cc, task_man_add_known(tm, to, cc), (i16)voxel, affinity);
}

} // namespace

TEST_F(WorkCycle, AMirboBesideAnEditWorksItAndFallsIntoTheHole)
{
    // The mirbo stands on the voxel it is to mine.
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 5, 5, GROUND, 5, 5, GROUND);
    sent();
    world_work_mirbos(world);
    EXPECT_EQ(mirbo(m).state, MIRBO_WORKING);
    EXPECT_EQ(work(m).situation, SITUATION_TASK);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(board_ok());

    world_work_mirbos(world);
    const auto& out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].record.type, PACKET_CHUNK_BLOCK);
    EXPECT_EQ(bits_of(out[0].record), std::vector<u8>(TASK_BITMAP_BYTES, 0));
    EXPECT_EQ(out[1].record.type, PACKET_VOXELS_BROADCAST);
    EXPECT_EQ(out[1].record.voxels.voxel, VOXEL_EMPTY);
    EXPECT_EQ(out[1].record.voxels.count, 1);
    EXPECT_EQ(out[1].record.voxels.flag, 1);
    EXPECT_EQ(out[1].record.voxels.locals[0].x, 5);
    EXPECT_EQ(out[1].record.voxels.locals[0].z, 8);
    EXPECT_EQ(voxel(5, 5, GROUND), VOXEL_EMPTY);
    EXPECT_TRUE(test_same_voxel(mirbo(m).pos, test_voxel(5, 5, GROUND)));
    EXPECT_EQ(world->task_man.ccs.count, 0u);
    EXPECT_TRUE(board_ok());
    // The next pass re-evaluates: no work left.
    world_work_mirbos(world);
    EXPECT_EQ(work(m).situation, SITUATION_NONE);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCycle, ChoppingALogLeavesAnObject)
{
    set_voxel(6, 5, GROUND + 1, VOXEL_LOG);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 5), 6, 5, GROUND + 1, 6, 5, GROUND + 1);
    world_work_mirbos(world);
    ASSERT_EQ(mirbo(m).state, MIRBO_WORKING);
    world_work_mirbos(world);
    EXPECT_EQ(voxel(6, 5, GROUND + 1), VOXEL_EMPTY);
    ASSERT_EQ(world->obj_man.events.count, 1u);
    const ObjRecord& log = world->obj_man.events.items[0];
    EXPECT_EQ(log.kind, 1);
    EXPECT_EQ(log.count, 1);
    EXPECT_TRUE(test_same_voxel(log.pos, test_voxel(6, 5, GROUND + 1)));
}

TEST_F(WorkCycle, RemovalsAboveAreClaimedBeforeThoseBelow)
{
    u64 m = add_mirbo(5, 5, GROUND + 1);
    set_voxel(5, 7, GROUND + 3, VOXEL_EARTH);
    command(brush(3, 4), 5, 3, GROUND, 5, 3, GROUND);         // below, two away
    command(brush(3, 4), 5, 7, GROUND + 3, 5, 7, GROUND + 3); // above, two away
    ASSERT_TRUE(world_find_task(world, m));
    VoxelPos claimed = {0,
                        0,
                        2,
                        (i8)(work(m).voxel_index & 15),
                        (i8)((work(m).voxel_index >> 4) & 15),
                        (i8)(15 - (work(m).voxel_index >> 8)),
                        0};
    EXPECT_TRUE(test_same_voxel(claimed, test_voxel(5, 7, GROUND + 3)));
    EXPECT_TRUE(board_ok());
}

// A mirbo that found nothing to claim idles until the board changes, then
// claims what became free or new.
TEST_F(WorkCycle, AMirboThatFoundNothingClaimsTheNewlyFreedOrAddedEdit)
{
    u64 a = add_mirbo(8, 0, GROUND + 1), b = add_mirbo(12, 17, GROUND + 1);
    command(brush(3, 4), 8, 5, GROUND, 8, 5, GROUND);
    ASSERT_TRUE(world_find_task(world, a));
    u16 a_cid = work(a).cid;
    // Farther away, b cannot take a's lock.
    EXPECT_FALSE(world_find_task(world, b));
    world_tick(world);
    EXPECT_EQ(work(b).situation, SITUATION_NONE) << "nothing changed: no claim";
    ASSERT_EQ(mirbo(a).state, MIRBO_WALKING);

    // A new edit next to b, in another chunk.
    command(brush(3, 4), 12, 18, GROUND, 12, 18, GROUND);
    EXPECT_EQ(work(b).situation, SITUATION_REEVALUATE);
    world_tick(world);
    EXPECT_EQ(work(b).situation, SITUATION_TASK);
    EXPECT_EQ(work(b).voxel_index, chunk_graph_voxel_index_of(test_voxel(12, 18, GROUND)));

    // a is taken away before it reached its edit: the edit is free, and b,
    // done with its own, claims it.
    ASSERT_EQ(mirbo(a).state, MIRBO_WALKING);
    player_man_add(&world->player_man, 7);
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(a).id, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mirbo(world, 7, a, &grab));
    for (int t = 0; t < 10 && work(b).cid != a_cid; t++)
        world_tick(world);
    EXPECT_EQ(voxel(12, 18, GROUND), VOXEL_EMPTY) << "b dug its own edit first";
    EXPECT_EQ(work(b).situation, SITUATION_TASK);
    EXPECT_EQ(work(b).cid, a_cid);
    EXPECT_EQ(work(b).voxel_index, chunk_graph_voxel_index_of(test_voxel(8, 5, GROUND)));
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCycle, AnUnreachableEditBecomesAHoldUntilAPoke)
{
    // The edit lies inside a closed pocket of rock far below.
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 5, 5, 20, 5, 5, 20);
    world_work_mirbos(world);
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_EQ(work(m).situation, SITUATION_NONE);
    ASSERT_EQ(world->task_man.known.count, 1u);
    EXPECT_EQ(world->task_man.known.items[0].holds, 1);
    EXPECT_TRUE(board_ok());
    world_poke_mirbos(world);
    EXPECT_EQ(work(m).situation, SITUATION_REEVALUATE);
    EXPECT_EQ(world->task_man.known.count, 0u);
    EXPECT_TRUE(board_ok());
}

// Three mirbos stand on each other in a shaft four deep, too deep for any of
// them to step out; the bottom one stands in the voxel to be built. The top
// one, four above it, scores that voxel best, yet its path ends in the
// bottom one: the one standing there places it and climbs out on top.
TEST_F(WorkCycle, TheMirboStandingInAVoxelToBeBuiltPlacesItAndClimbsOut)
{
    for (int z = GROUND - 3; z <= GROUND; z++)
        set_voxel(5, 5, z, VOXEL_EMPTY);
    u64 top = add_mirbo(5, 5, GROUND - 1);
    add_mirbo(5, 5, GROUND - 2);
    u64 bottom = add_mirbo(5, 5, GROUND - 3);
    command(brush(3, 1, 1, VOXEL_BUILT_BRICK), 5, 5, GROUND - 3, 5, 5, GROUND - 3);
    // The top one claims first; the bottom one takes the edit from it.
    world_work_mirbos(world);
    ASSERT_NE(world->task_man.ccs.count, 0u);
    EXPECT_NE(work(top).situation, SITUATION_TASK);
    EXPECT_EQ(mirbo(bottom).state, MIRBO_WORKING);
    for (int t = 0; t < 10 && world->task_man.ccs.count > 0; t++)
        world_work_mirbos(world);
    EXPECT_EQ(world->task_man.ccs.count, 0u);
    EXPECT_EQ(voxel(5, 5, GROUND - 3), VOXEL_BUILT_BRICK);
    EXPECT_TRUE(test_same_voxel(mirbo(bottom).pos, test_voxel(5, 5, GROUND)));
    EXPECT_TRUE(board_ok());
}

// Held and flying mirbos keep their state when the terrain changes under
// their (left-over) path or completes the edit they had locked.
TEST_F(WorkCycle, HeldAndFlyingMirbosKeepTheirStateThroughATaskUpdate)
{
    for (u8 state : {(u8)MIRBO_HELD, (u8)MIRBO_FLYING}) {
        SCOPED_TRACE(testing::Message() << "state " << (int)state);
        TearDown();
        SetUp();
        u64 walker = add_mirbo(2, 2, GROUND + 1);
        world_direct_mirbo(world, mirbo(walker).id, test_voxel(30, 2, GROUND + 1));
        ASSERT_EQ(mirbo(walker).state, MIRBO_WALKING);
        u64 worker = add_mirbo(5, 5, GROUND + 1);
        command(brush(3, 4), 8, 5, GROUND, 8, 5, GROUND);
        ASSERT_TRUE(world_find_task(world, worker));
        mirbo(walker).state = state;
        mirbo(worker).state = state;

        // The walker's path crosses chunk (1, 0, 2).
        u8 replan = 0;
        ChunkChange crossed = {
            {1, 0, 2}, chunk_graph_find_chunk(&world->chunk_graph, {1, 0, 2}, nullptr, nullptr), 1};
        world_update_chunk_tasks(world, &crossed, 1, &replan);
        EXPECT_EQ(replan, 1);
        EXPECT_EQ(mirbo(walker).state, state);

        // The worker's edit is done by a player.
        set_voxel(8, 5, GROUND, VOXEL_EMPTY);
        replan = 0;
        ChunkChange done = {
            {0, 0, 2}, chunk_graph_find_chunk(&world->chunk_graph, {0, 0, 2}, nullptr, nullptr), 1};
        world_update_chunk_tasks(world, &done, 1, &replan);
        EXPECT_EQ(replan, 1);
        EXPECT_EQ(mirbo(worker).state, state);
        EXPECT_EQ(work(worker).situation, SITUATION_REEVALUATE);
        EXPECT_EQ(work(worker).cid, 0);
        EXPECT_TRUE(board_ok());
    }
}

// A lookup the work relies on misses: the mirbo starts over (reported),
// whatever it was doing.
TEST_F(WorkCycle, AMirboWhoseTaskOrPathIsGoneStartsOver)
{
    struct Case {
        const char* name;
        const char* line;
        void (*lose)(World* world, u64 m);
    } cases[] = {
        {"its command chunk left the board", "lost its task",
         [](World* world, u64 m) {
             TaskMan* tm = &world->task_man;
             u16 cid = world->mirbo_man.work.items[m].cid;
             u16 index = task_man_cc_index(tm, task_man_get_cc(tm, cid));
             task_man_forget_cc(tm, cid);
             task_man_remove_cc_at(tm, index);
         }},
        {"its lock went to another", "lost its task",
         [](World* world, u64 m) {
             TaskMan* tm = &world->task_man;
             const WorkRecord& w = world->mirbo_man.work.items[m];
             hand_lock_over(tm, task_man_get_cc(tm, w.cid), w.voxel_index, 999);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        u64 m = add_mirbo(5, 5, GROUND + 1);
        command(brush(3, 4), 5, 5, GROUND, 5, 5, GROUND);
        world_work_mirbos(world);
        ASSERT_EQ(mirbo(m).state, MIRBO_WORKING);
        c.lose(world, m);
        testing::internal::CaptureStdout();
        world_work_mirbos(world);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
        EXPECT_EQ(work(m).situation, SITUATION_REEVALUATE);
        EXPECT_EQ(work(m).cid, 0);
        EXPECT_EQ(voxel(5, 5, GROUND), VOXEL_EARTH) << "nothing was dug";
    }

    // A walker whose path record is gone.
    TearDown();
    SetUp();
    u64 m = add_mirbo(2, 2, GROUND + 1);
    world_direct_mirbo(world, mirbo(m).id, test_voxel(30, 2, GROUND + 1));
    ASSERT_EQ(mirbo(m).state, MIRBO_WALKING);
    path_man_release(&world->path_man, work(m).path_id);
    testing::internal::CaptureStdout();
    world_work_mirbos(world);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("walks without a path"), std::string::npos) << out;
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_EQ(work(m).situation, SITUATION_REEVALUATE);
    EXPECT_EQ(work(m).path_id, 0u);
}

// A grabbed mirbo gives up only a lock that is its own.
TEST_F(PlayerOps, AGrabFreesOnlyTheMirbosOwnLock)
{
    player_man_add(&world->player_man, 7);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 8, 5, GROUND, 8, 5, GROUND);
    ASSERT_TRUE(world_find_task(world, m));
    TaskMan* tm = &world->task_man;
    hand_lock_over(tm, task_man_get_cc(tm, work(m).cid), work(m).voxel_index, 999); // another's by now
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    EXPECT_EQ(task_man_slot_locks(tm, &tm->ccs.items[0])[chunk_graph_voxel_index_of(test_voxel(8, 5, GROUND))]
                  .owner,
              999u);
    EXPECT_EQ(work(m).cid, 0);
}

TEST_F(PlayerOps, GrabbingTwiceWithTheSameHandChangesNothing)
{
    player_man_add(&world->player_man, 7);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 8, 5, GROUND, 8, 5, GROUND);
    world_work_mirbos(world);
    ASSERT_EQ(work(m).situation, SITUATION_TASK);
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 1);
    EXPECT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    EXPECT_EQ(mirbo(m).state, MIRBO_HELD);
    // No task any more; like every mirbo without one it re-evaluates (once
    // it is put down).
    EXPECT_EQ(work(m).situation, SITUATION_REEVALUATE);
    EXPECT_EQ(work(m).cid, 0);
    EXPECT_EQ(world->task_man.ccs.items[0].locks, 0); // the edit is free again
    EXPECT_TRUE(board_ok());
    MirboRecord before = mirbo(m);
    EXPECT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    EXPECT_EQ(memcmp(&before, &mirbo(m), sizeof(before)), 0);
    // The other hand takes it over.
    PacketHandle other = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 2);
    EXPECT_TRUE(world_handle_mirbo(world, 7, m, &other));
    EXPECT_EQ(world->mirbo_man.motion.items[m].held.hand, 2);
}

TEST_F(PlayerOps, OnlyTheHolderPlacesOrThrows)
{
    player_man_add(&world->player_man, 7);
    player_man_add(&world->player_man, 8);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    PacketHandle place = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_PLACE, test_voxel(9, 9, 60), 1);
    EXPECT_FALSE(world_handle_mirbo(world, 8, m, &place));
    PacketHandle toss = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_THROW);
    EXPECT_FALSE(world_handle_mirbo(world, 8, m, &toss));
    EXPECT_EQ(mirbo(m).state, MIRBO_HELD);
    // No player record: no grab either.
    EXPECT_FALSE(world_handle_mirbo(world, 9, m, &grab));
    EXPECT_EQ(world->mirbo_man.motion.items[m].held.holder, 7u);
    // The holder places it high above the ground: it falls onto it.
    EXPECT_TRUE(world_handle_mirbo(world, 7, m, &place));
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_TRUE(test_same_voxel(mirbo(m).pos, test_voxel(9, 9, GROUND + 1)));
}

namespace {

// A mob or an object as the handlers see it: found by id, then handed to the
// handler of its kind with its block and slot.
struct HandledEntity {
    World* world;
    u8 kind;
    u32 id;

    bool act(u32 connection, u8 action, VoxelPos pos = {}) const
    {
        PacketHandle h = handle(kind, id, action, pos, 1);
        h.position = {0.1f, 0.1f, 1.5f};
        i32 bucket = -2;
        u64 slot = 0;
        if (kind == HANDLE_MOB)
            return mob_man_find(&world->mob_man, id, &bucket, &slot) &&
                   world_handle_mob(world, connection, bucket, slot, &h);
        return obj_man_find(&world->obj_man, id, &bucket, &slot) &&
               world_handle_obj(world, connection, bucket, slot, &h);
    }

    // Held, its holder, and whether it lies in the transit list.
    void where(bool* held, u32* holder, bool* in_transit) const
    {
        i32 bucket = -2;
        u64 slot = 0;
        if (kind == HANDLE_MOB) {
            ASSERT_TRUE(mob_man_find(&world->mob_man, id, &bucket, &slot));
            MobBucket* b = mob_man_block(&world->mob_man, bucket);
            *held = b->mobs[slot].state == MIRBO_HELD;
            *holder = b->motion[slot].held.holder;
        } else {
            ASSERT_TRUE(obj_man_find(&world->obj_man, id, &bucket, &slot));
            ObjBucket* b = obj_man_block(&world->obj_man, bucket);
            *held = b->objs[slot].state == OBJ_HELD;
            *holder = b->motion[slot].held.holder;
        }
        *in_transit = bucket == MOB_TRANSIT;
    }
};

HandledEntity spawn_entity(World* world, u8 kind, int x)
{
    VoxelPos at = test_voxel(x, 9, ColonyWorld::GROUND + 1);
    if (kind == HANDLE_OBJ) {
        obj_man_spawn(&world->obj_man, 1, 1, &at);
        return HandledEntity{world, kind, world->obj_man.last_id};
    }
    MirboRecord mob = {};
    mob.id = (u32)(100 + x);
    mob.kind = 1;
    mob.pos = at;
    mob_man_add(&world->mob_man, mob);
    return HandledEntity{world, kind, mob.id};
}

} // namespace

TEST_F(PlayerOps, OnlyTheHolderPlacesOrThrowsAMobOrAnObject)
{
    player_man_add(&world->player_man, 7);
    player_man_add(&world->player_man, 8);
    struct Case {
        const char* name;
        u8 kind;
        u32 connection;
        u8 action;
    } cases[] = {
        {"mob placed by another player", HANDLE_MOB, 8, HANDLE_PLACE},
        {"mob thrown by another player", HANDLE_MOB, 8, HANDLE_THROW},
        {"mob grabbed by a connection without a player", HANDLE_MOB, 9, HANDLE_GRAB},
        {"object placed by another player", HANDLE_OBJ, 8, HANDLE_PLACE},
        {"object thrown by another player", HANDLE_OBJ, 8, HANDLE_THROW},
        {"object grabbed by a connection without a player", HANDLE_OBJ, 9, HANDLE_GRAB},
    };
    int x = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandledEntity e = spawn_entity(world, c.kind, x += 2);
        ASSERT_TRUE(e.act(7, HANDLE_GRAB));
        // Each on a spot of its own: objects of a kind put down together stack.
        const VoxelPos spot = test_voxel(x, 20, GROUND + 1);
        EXPECT_FALSE(e.act(c.connection, c.action, spot));
        bool held = false, in_transit = false;
        u32 holder = 0;
        e.where(&held, &holder, &in_transit);
        EXPECT_TRUE(held);
        EXPECT_EQ(holder, 7u);
        EXPECT_TRUE(in_transit);
        // The holder may still put it down.
        EXPECT_TRUE(e.act(7, HANDLE_PLACE, spot));
        e.where(&held, &holder, &in_transit);
        EXPECT_FALSE(held);
        EXPECT_FALSE(in_transit);
    }
    // A grab by a connection without a player leaves a free entity free.
    for (u8 kind : {HANDLE_MOB, HANDLE_OBJ}) {
        HandledEntity e = spawn_entity(world, kind, x += 2);
        EXPECT_FALSE(e.act(9, HANDLE_GRAB));
        bool held = true, in_transit = true;
        u32 holder = 0;
        e.where(&held, &holder, &in_transit);
        EXPECT_FALSE(held) << (int)kind;
        EXPECT_FALSE(in_transit) << (int)kind;
    }
}

// One that this connection holds but that lies in its region's bucket (as a
// load may leave it) is taken into transit for the place or throw.
TEST_F(PlayerOps, AHeldMobOrObjectInABucketIsTakenIntoTransitFirst)
{
    player_man_add(&world->player_man, 7);
    struct Case {
        u8 kind, action;
    } cases[] = {
        {HANDLE_MOB, HANDLE_PLACE},
        {HANDLE_MOB, HANDLE_THROW},
        {HANDLE_OBJ, HANDLE_PLACE},
        {HANDLE_OBJ, HANDLE_THROW},
    };
    int x = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind << " action " << (int)c.action);
        HandledEntity e = spawn_entity(world, c.kind, x += 2);
        i32 bucket = -2;
        u64 slot = 0;
        MotionRecord* motion = nullptr;
        if (c.kind == HANDLE_MOB) {
            ASSERT_TRUE(mob_man_find(&world->mob_man, e.id, &bucket, &slot));
            MobBucket* b = mob_man_block(&world->mob_man, bucket);
            b->mobs[slot].state = MIRBO_HELD;
            motion = &b->motion[slot];
        } else {
            ASSERT_TRUE(obj_man_find(&world->obj_man, e.id, &bucket, &slot));
            ObjBucket* b = obj_man_block(&world->obj_man, bucket);
            b->objs[slot].state = OBJ_HELD;
            motion = &b->motion[slot];
        }
        ASSERT_GE(bucket, 0);
        memset(motion, 0, sizeof(*motion));
        motion->held.holder = 7;
        u64 transit_before =
            c.kind == HANDLE_MOB ? world->mob_man.transit.count : world->obj_man.transit.count;
        ASSERT_TRUE(e.act(7, c.action, test_voxel(x, 20, GROUND + 1)));
        bool held = true, in_transit = false;
        u32 holder = 0;
        e.where(&held, &holder, &in_transit);
        EXPECT_FALSE(held);
        // Placed: back in a bucket; thrown: flying in transit.
        EXPECT_EQ(in_transit, c.action == HANDLE_THROW);
        u64 transit_after =
            c.kind == HANDLE_MOB ? world->mob_man.transit.count : world->obj_man.transit.count;
        EXPECT_EQ(transit_after, transit_before + (c.action == HANDLE_THROW ? 1u : 0u));
    }
}

TEST_F(PlayerOps, APlaceFarAboveTheWorldComesDownToTheGround)
{
    player_man_add(&world->player_man, 7);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    PacketHandle place = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_PLACE, {0, 0, 3000, 9, 9, 1, 0}, 1);
    EXPECT_TRUE(world_handle_mirbo(world, 7, m, &place));
    for (int i = 0; i < 3; i++)
        world_work_mirbos(world);
    EXPECT_LE(mirbo(m).pos.cz, 7);
}

TEST_F(PlayerOps, AThrownMirboFliesAndLands)
{
    player_man_add(&world->player_man, 7);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    PacketHandle toss = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_THROW);
    toss.position = {10.5f * 0.025f, 5.5f * 0.025f, 50.5f * 0.025f};
    toss.velocity = {0.5f, 0.0f, 0.0f};
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &toss));
    EXPECT_EQ(mirbo(m).state, MIRBO_FLYING);
    EXPECT_TRUE(test_same_voxel(mirbo(m).pos, test_voxel(10, 5, 50)));
    for (int i = 0; i < 40 && mirbo(m).state == MIRBO_FLYING; i++)
        world_work_mirbos(world);
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_EQ(test_global_z(mirbo(m).pos), GROUND + 1);
    EXPECT_GT(test_global_x(mirbo(m).pos), 10);
}

TEST_F(PlayerOps, AThrowFarBeyondTheStoreStaysInsideIt)
{
    player_man_add(&world->player_man, 7);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    PacketHandle grab = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &grab));
    PacketHandle toss = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_THROW);
    toss.position = {1.0e6f, -1.0e6f, 1.0e6f};
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &toss));
    EXPECT_EQ(mirbo(m).pos.cx, CHUNK_XY_MAX);
    EXPECT_EQ(mirbo(m).pos.cy, CHUNK_XY_MIN);
    EXPECT_EQ(mirbo(m).pos.cz, 7);
    EXPECT_EQ(mirbo(m).pos.z, 15);
}

TEST_F(PlayerOps, ALeavingPlayerPutsDownMirbosThenMobsThenObjects)
{
    player_man_add(&world->player_man, 7);
    u64 m = add_mirbo(5, 5, GROUND + 1);
    MirboRecord mob = {};
    mob.id = 40;
    mob.kind = 1;
    mob.pos = test_voxel(7, 7, GROUND + 1);
    mob_man_add(&world->mob_man, mob);
    VoxelPos at = test_voxel(9, 9, GROUND + 1);
    obj_man_spawn(&world->obj_man, 1, 1, &at);
    u32 obj_id = world->obj_man.last_id;
    obj_man_clear_delta(&world->obj_man);
    // Grabbed in the opposite order.
    i32 bucket = -2;
    u64 slot = 0;
    ASSERT_TRUE(obj_man_find(&world->obj_man, obj_id, &bucket, &slot));
    PacketHandle grab_obj = handle(HANDLE_OBJ, obj_id, HANDLE_GRAB, {}, 2);
    ASSERT_TRUE(world_handle_obj(world, 7, bucket, slot, &grab_obj));
    ASSERT_TRUE(mob_man_find(&world->mob_man, 40, &bucket, &slot));
    PacketHandle grab_mob = handle(HANDLE_MOB, 40, HANDLE_GRAB, {}, 1);
    ASSERT_TRUE(world_handle_mob(world, 7, bucket, slot, &grab_mob));
    PacketHandle grab_mirbo = handle(HANDLE_MIRBO, mirbo(m).id, HANDLE_GRAB, {}, 0);
    ASSERT_TRUE(world_handle_mirbo(world, 7, m, &grab_mirbo));
    EXPECT_EQ(world->mob_man.transit.count, 1u);
    EXPECT_EQ(world->obj_man.transit.count, 1u);
    sent();

    world_release_player(world, 7);
    auto handles = sent_of(PACKET_HANDLE);
    ASSERT_EQ(handles.size(), 3u);
    const u8 kinds[3] = {HANDLE_MIRBO, HANDLE_MOB, HANDLE_OBJ};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(handles[i]->peer, 0);
        EXPECT_EQ(handles[i]->record.handle.handle.kind, kinds[i]);
        EXPECT_EQ(handles[i]->record.handle.action, HANDLE_PLACE);
        EXPECT_EQ(handles[i]->record.handle.player_id, 7u);
    }
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_EQ(world->mob_man.transit.count, 0u);
    EXPECT_EQ(world->obj_man.transit.count, 0u);
    ASSERT_TRUE(obj_man_find(&world->obj_man, obj_id, &bucket, &slot));
    EXPECT_GE(bucket, 0);
}

TEST_F(PlayerOps, AFullTransitListRefusesAGrab)
{
    player_man_add(&world->player_man, 7);
    auto spawn_and_grab = [this](u32 i) {
        VoxelPos at = test_voxel((int)(i % 16) * 2, (int)(i / 16) * 2, GROUND + 1);
        obj_man_spawn(&world->obj_man, 2, 1, &at);
        u32 id = world->obj_man.last_id;
        i32 bucket = -2;
        u64 slot = 0;
        EXPECT_TRUE(obj_man_find(&world->obj_man, id, &bucket, &slot));
        PacketHandle grab = handle(HANDLE_OBJ, id, HANDLE_GRAB, {}, 1);
        return world_handle_obj(world, 7, bucket, slot, &grab);
    };
    for (u32 i = 0; i < OBJ_BUCKET_SLOTS; i++)
        EXPECT_TRUE(spawn_and_grab(i));
    EXPECT_FALSE(spawn_and_grab(OBJ_BUCKET_SLOTS));
    EXPECT_EQ(world->obj_man.transit.count, OBJ_BUCKET_SLOTS);
    // Nothing was lost: every object is still found.
    for (u32 id = 1; id <= OBJ_BUCKET_SLOTS + 1; id++) {
        i32 bucket = -2;
        u64 slot = 0;
        EXPECT_TRUE(obj_man_find(&world->obj_man, id, &bucket, &slot)) << id;
    }
}

TEST_F(PlayerOps, RemovingTheGroundUnderAnObjectLetsItFall)
{
    VoxelPos at = test_voxel(9, 9, GROUND + 1);
    obj_man_spawn(&world->obj_man, 1, 1, &at);
    obj_man_clear_delta(&world->obj_man);
    Brush remove = brush(0, 0);
    VoxelBox b = box(9, 9, GROUND - 2, 9, 9, GROUND);
    ChunkChange changes[64];
    u64 n = 64;
    world_apply_glob(world, &remove, &b, changes, &n);
    for (u64 i = 0; i < n; i++)
        free(changes[i].voxels);
    ASSERT_EQ(world->obj_man.events.count, 1u);
    EXPECT_TRUE(test_same_voxel(world->obj_man.events.items[0].pos, test_voxel(9, 9, GROUND - 2)));
}

TEST_F(PlayerOps, WaterSyncSendsTheChunksItChanged)
{
    set_voxel(3, 3, 60, VOXEL_WATER);
    i32 sector = -1, chunk = -1;
    chunk_graph_find_chunk(&world->chunk_graph, {0, 0, 3}, &sector, &chunk);
    world->chunk_graph.chunk_active[sector][chunk] = 1;
    world->chunk_graph.sector_active[sector] = 1;
    world_sync_dirty_chunks(world);
    auto chunks = sent_of(PACKET_CHUNK_BROADCAST);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]->peer, 0);
    EXPECT_EQ(voxel(3, 3, 59), VOXEL_WATER);
    world_sync_dirty_chunks(world); // still falling
    EXPECT_EQ(sent_of(PACKET_CHUNK_BROADCAST).size(), 1u);
}

// Mirbos each shut in a pocket of its own below a mine designation: in a
// counted tick every one claims and fails its share of plans (8 failed
// plans, 9 claims: 17 of a counted budget); a tick in time makes only the
// first, the rest come between ticks. Each failed plan leaves a hold, so a
// mirbo without one has not planned.
struct PlanningBudget : ColonyWorld {
    void shut_in(u32 mirbos)
    {
        command(brush(3, 4), 0, 0, GROUND - 1, 31, 31, GROUND);
        for (u32 m = 0; m < mirbos; m++) {
            int x = 2 + (int)(m % 32) * 3, y = 2 + (int)(m / 32) * 3;
            set_voxel(x, y, GROUND - 20, VOXEL_EMPTY);
            add_mirbo(x, y, GROUND - 20);
            work(m).situation = SITUATION_REEVALUATE;
        }
    }

    i64 holds_of(u64 m)
    {
        i64 holds = 0;
        for (u64 k = 0; k < world->task_man.known.count; k++)
            if (world->task_man.known.items[k].mirbo_id == mirbo(m).id)
                holds += world->task_man.known.items[k].holds;
        return holds;
    }

    // How many mirbos from the first on have planned.
    u64 planned_from_first()
    {
        u64 planned = 0;
        while (planned < world->mirbo_man.mirbos.count && holds_of(planned) > 0)
            planned++;
        return planned;
    }
};

// More mirbos than one tick can plan for: the tick's planning ends part of
// the way through the colony; the mirbos left over plan first in the next
// tick, and within a few ticks every mirbo has planned.
TEST_F(PlanningBudget, ATicksCountLeavesTheRestFirstInTheNextTick)
{
    // About four ticks' worth.
    const u32 mirbos = WORK_PLANNING_PER_TICK / 4;
    shut_in(mirbos);
    ASSERT_EQ(world->work_budget.kind, WORK_BUDGET_COUNT);
    ASSERT_EQ(world->work_budget.count, WORK_PLANNING_PER_TICK);
    world_work_mirbos(world);
    u64 planned = planned_from_first();
    ASSERT_GT(planned, 0u);
    ASSERT_LT(planned, mirbos) << "the budget of " << WORK_PLANNING_PER_TICK << " did not end the planning";
    for (u64 m = planned; m < mirbos; m++)
        EXPECT_EQ(holds_of(m), 0) << "mirbo " << m << " planned after the budget ran out";
    EXPECT_EQ(world->path_man.planning_turn, mirbo(planned).id);
    EXPECT_EQ(mirbo(planned).state, MIRBO_IDLE);

    // The next tick starts with the first mirbo left over, not the first one.
    i64 first_holds = holds_of(0);
    world_work_mirbos(world);
    EXPECT_GT(holds_of(planned), 0);
    EXPECT_EQ(holds_of(0), first_holds);

    // Nobody waits for ever: a few more ticks reach every mirbo.
    for (int tick = 0; tick < 8; tick++)
        world_work_mirbos(world);
    for (u64 m = 0; m < mirbos; m++)
        EXPECT_GT(holds_of(m), 0) << "mirbo " << m << " never planned";
    EXPECT_TRUE(board_ok());
}

// A budget in time lets the tick plan as long as it lasts: with an hour the
// whole colony plans in one tick, more than a count of
// WORK_PLANNING_PER_TICK allows.
TEST_F(PlanningBudget, ATicksTimePlansPastWhatTheCountAllows)
{
    const u32 mirbos = WORK_PLANNING_PER_TICK / 4;
    shut_in(mirbos);
    world->work_budget = work_budget_time(3600.0 * 1000.0);
    world_work_mirbos(world);
    EXPECT_EQ(planned_from_first(), mirbos);
    EXPECT_EQ(world->path_man.planning_turn, 0u);
    EXPECT_TRUE(board_ok());
}

// A tick with no time left to plan still plans its first mirbo and hands
// the turn to the next: a server kept busy by its connections starves no
// mirbo, it only plans them one a tick.
TEST_F(PlanningBudget, ATickWithNoTimeLeftPlansOneMirboAndPassesTheTurnOn)
{
    const u32 mirbos = 5;
    shut_in(mirbos);
    world->work_budget = work_budget_time(0.0);
    for (u32 tick = 1; tick <= mirbos; tick++) {
        SCOPED_TRACE(tick);
        world_work_mirbos(world);
        EXPECT_EQ(planned_from_first(), tick);
        // Each planned mirbo has made its one try of the tick; its retries
        // wait for the planning between ticks.
        EXPECT_EQ(holds_of(tick - 1), 1);
        if (tick < mirbos) {
            EXPECT_EQ(holds_of(tick), 0);
            EXPECT_EQ(world->path_man.planning_turn, mirbo(tick).id);
        }
    }
    EXPECT_TRUE(board_ok());
}

namespace {

// Between ticks the mirbos whose plans failed in a tick in time make the
// rest of their tries, each at once in its turn, from the one with the turn;
// then nothing is left to plan until the next tick gives every one its try
// again.
TEST_F(PlanningBudget, TheRetriesOfATickInTimeComeBetweenTicks)
{
    const u32 mirbos = 5;
    shut_in(mirbos);
    world->work_budget = work_budget_time(3600.0 * 1000.0);
    world_work_mirbos(world);
    for (u64 m = 0; m < mirbos; m++)
        ASSERT_EQ(holds_of(m), 1) << "mirbo " << m;
    ASSERT_TRUE(world_planning_left(world));

    // One claim's worth: the first mirbo makes its retries at once (its plans
    // are answered by the failure remembered for its pocket, which costs
    // nothing), up to its 8 from one work pass to the next; the next one keeps
    // the turn.
    world_plan_mirbos(world, work_budget_count(1));
    EXPECT_EQ(holds_of(0), 8);
    EXPECT_EQ(holds_of(1), 1);
    EXPECT_EQ(world->path_man.planning_turn, mirbo(1).id);

    world_plan_mirbos(world, work_budget_count(WORK_PLANNING_PER_TICK));
    for (u64 m = 0; m < mirbos; m++)
        EXPECT_EQ(holds_of(m), 8) << "mirbo " << m;
    EXPECT_EQ(world->path_man.planning_turn, 0u);
    EXPECT_FALSE(world_planning_left(world));

    world_work_mirbos(world);
    for (u64 m = 0; m < mirbos; m++)
        EXPECT_EQ(holds_of(m), 9) << "mirbo " << m;
    EXPECT_TRUE(world_planning_left(world));
    EXPECT_TRUE(board_ok());
}

// Between ticks after a tick that planned everyone, a mirbo sent to plan
// since (here by a work command) waits for the next tick, as it would
// without that planning: only the retries the tick left are made.
TEST_F(PlanningBudget, BetweenTicksOnlyTheRetriesComeWhenTheTickPlannedEveryone)
{
    shut_in(1);
    world->work_budget = work_budget_time(3600.0 * 1000.0);
    world_work_mirbos(world);
    world_plan_mirbos(world, work_budget_count(WORK_PLANNING_PER_TICK));
    ASSERT_EQ(holds_of(0), 8);
    work(0).situation = SITUATION_REEVALUATE;
    EXPECT_FALSE(world_planning_left(world));
    world_plan_mirbos(world, work_budget_count(WORK_PLANNING_PER_TICK));
    EXPECT_EQ(holds_of(0), 8);
    EXPECT_EQ(work(0).situation, SITUATION_REEVALUATE);
}

} // namespace
