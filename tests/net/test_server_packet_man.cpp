// The packet manager and the model's handlers without threads: messages go
// straight into the packet manager and the outbound queue is read back.
#include "app/qb_app.h"
#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "model/qb_server_packet_dispatch.h"
#include "net/qb_packet_relay.h"
#include "net/server_test_support.h"
#include "support/file_faults.h"
#include "support/save_folder.h"
#include "terrain/qb_server_chunk_edit.h"
#include "voxel/qb_voxel_types.h"

#include "terrain/generation_test_support.h"
#include "test_packet_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

struct Sent {
    i32 peer;
    std::vector<u8> bytes;
    bool operator==(const Sent& o) const
    {
        return peer == o.peer && bytes == o.bytes;
    }
};

class PacketManager : public testing::Test {
  protected:
    ServerApp* app = nullptr;
    PacketMan* pm = nullptr;
    ServerModel* model = nullptr;
    bool world_made = false;

    void SetUp() override
    {
        app = (ServerApp*)calloc(1, sizeof(ServerApp));
        app_init(app);
        gapp = app;
        Server* s = &app->server;
        s->wake = &app->wake;
        blocking_queue_open(&s->events);
        blocking_queue_open(&s->inbound);
        blocking_queue_open(&s->outbound);
        model = &app->model;
        model->server = s;
        model->wake = &app->wake;
        model->playhead = 1;
        model->playspeed = 2;
        model->sector_limit = server_model_default_sector_budget();
        model->scratch = &app->scratch_b;
        model->world.handle_serial = 1;
        pm = &model->packet_man;
        packet_man_init(pm, s, model);
        pm->dispatch = dispatch_showing_relays;
        model->world.packet_man = pm;
    }

    // The network thread relays poses and relay packets itself; here, where
    // there is none, each one the dispatcher is handed and would have relayed
    // comes back among the outbound messages, addressed as its relay is, so
    // that the tests see when the packet manager handled it among the
    // model's answers.
    static void dispatch_showing_relays(PacketMan* pm, PacketRecord record, u32 connection)
    {
        if (packet_relay_accepts(&record, connection))
            packet_man_send_packet(pm, &record, -(i32)connection);
        packet_man_dispatch(pm, record, connection);
    }

    void TearDown() override
    {
        sent();
        if (world_made) {
            world_free(&model->world);
            scratch_stack_free(&app->scratch_b);
        }
        app_free(app);
        gapp = nullptr;
        free(app);
    }

    // A world with the generator but no start area, and the mobs that
    // sector requests spawn. It saves nothing, so unsaved edits stay where
    // they are, as on a server whose save folder cannot be written.
    void make_terrain()
    {
        scratch_stack_init(&app->scratch_b);
        voxel_types_init();
        World* w = &model->world;
        world_init_managers(w, pm, &app->scratch_b);
        procgen_man_seed(&w->procgen, 0);
        save_man_init(&model->save_man, w);
        model->save_man.saving_refused = 1;
        world_made = true;
    }

    // Everything pushed for the network thread since the last call; a
    // request (a message without bytes) comes with no bytes.
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
        u64 n;
        while ((n = blocking_queue_pop(&app->server.outbound, m, SERVER_MESSAGE_QUEUE_SIZE)) > 0) {
            for (u64 i = 0; i < n; i++) {
                u64 size = m[i].data ? m[i].size : 0;
                out.push_back({m[i].peer, std::vector<u8>(m[i].data, m[i].data + size)});
                free(m[i].data);
            }
        }
        return out;
    }

    void receive(u32 connection, const std::vector<u8>& bytes)
    {
        NetMessage m = {(i32)connection, bytes.size(), (u8*)bytes.data()};
        packet_man_process_message(pm, m);
    }
};

std::vector<u8> concat(std::vector<u8> a, const std::vector<u8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

PacketRecord relay_id(u32 id)
{
    PacketRecord r = {};
    r.type = PACKET_RELAY_ID;
    r.player.id = id;
    return r;
}

PacketRecord pose_of(u32 player, f32 x)
{
    PacketRecord r = {};
    r.type = PACKET_PLAYER_POSE;
    r.pose.player_id = player;
    r.pose.origin = {x, 1.0f, 2.0f, 0.5f, 0.0f};
    r.pose.pose.head.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    return r;
}

// A stream of relayed packets mixed with bytes that are skipped: an unknown
// type byte, a list only the server sends and a pose for another player.
struct MixedStream {
    std::vector<u8> bytes;
    std::vector<Sent> relayed; // what connection 3 sending it must produce
};

MixedStream mixed_stream()
{
    MixedStream s;
    PacketRecord list = {};
    std::vector<ObjRecord> objs(40);
    list.type = PACKET_OBJS;
    list.objs.count = (u32)objs.size();
    list.objs.records = objs.data();
    PacketRecord message = {};
    message.type = PACKET_MESSAGE;
    memcpy(message.message.text, "sixteen chars!!!", 16);
    const std::vector<std::vector<u8>> parts = {
        test_wire(relay_id(7)), {250},
        test_wire(list),        test_wire(pose_of(3, 1.0f)),
        test_wire(message),     test_wire(pose_of(4, 2.0f)),
        test_wire(relay_id(8)),
    };
    for (const auto& p : parts)
        s.bytes = concat(s.bytes, p);
    s.relayed = {
        {-3, test_wire(relay_id(7))}, {-3, test_wire(pose_of(3, 1.0f))}, {-3, test_wire(relay_id(8))}};
    return s;
}

TEST_F(PacketManager, StreamGivesTheSamePacketsHoweverItIsCut)
{
    MixedStream s = mixed_stream();
    testing::internal::CaptureStdout();
    receive(3, s.bytes);
    EXPECT_EQ(sent(), s.relayed);
    // Every single cut.
    for (u64 cut = 1; cut < s.bytes.size(); cut++) {
        receive(3, std::vector<u8>(s.bytes.begin(), s.bytes.begin() + (i64)cut));
        receive(3, std::vector<u8>(s.bytes.begin() + (i64)cut, s.bytes.end()));
        ASSERT_EQ(sent(), s.relayed) << "cut at " << cut;
    }
    // Random pieces, down to single bytes.
    std::mt19937 random(5);
    for (int round = 0; round < 50; round++) {
        for (u64 at = 0; at < s.bytes.size();) {
            u64 n = std::min<u64>(1 + random() % (round < 10 ? 3 : 400), s.bytes.size() - at);
            receive(3, std::vector<u8>(s.bytes.begin() + (i64)at, s.bytes.begin() + (i64)(at + n)));
            at += n;
        }
        ASSERT_EQ(sent(), s.relayed) << "round " << round;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unhandled server packet 25"), std::string::npos);
    EXPECT_NE(out.find("Server received message: sixteen chars!!!\n"), std::string::npos);
}

// The types the server acts on are the client's requests, edits and relays;
// a packet of any other type that a client sends is skipped by its length,
// with its line, and answered with nothing.
TEST_F(PacketManager, EveryTypeTheServerDoesNotTakeIsSkippedWithItsLine)
{
    const std::set<u8> taken = {
        PACKET_MESSAGE,     PACKET_SCOMMAND,    PACKET_SAVE,      PACKET_QUIT,       PACKET_PLAYHEAD,
        PACKET_PLAYSPEED,   PACKET_HOUR,        PACKET_REQ_CHUNK, PACKET_REQ_SECTOR, PACKET_CREATE_ZONE,
        PACKET_DELETE_ZONE, PACKET_RELAY_GLOB,  PACKET_RELAY_ID,  PACKET_GLOB,       PACKET_STAMP,
        PACKET_POKE_MIRBOS, PACKET_PLAYER_POSE, PACKET_HANDLE,    PACKET_DIRECT,
    };
    u32 connection = 3;
    for (const packet_test::PacketCase& c : packet_test::packet_cases()) {
        SCOPED_TRACE(c.name);
        const u8 type = c.record.type;
        EXPECT_EQ(pm->takes_type(type), taken.count(type) == 1);
        if (taken.count(type) == 1)
            continue;
        packet_man_join_connection(pm, connection);
        testing::internal::CaptureStdout();
        receive(connection, c.bytes);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("unhandled server packet " + std::to_string(type) + "\n"), std::string::npos)
            << out;
        EXPECT_TRUE(sent().empty());
        packet_man_forget_connection(pm, connection);
        connection++;
    }
}

// A clock the tests below set by hand.
f64 g_test_clock_ms = 0.0;
f64 test_clock()
{
    return g_test_clock_ms;
}

// A step takes the inbound queue's messages until it is empty, but once a
// tick is due only while the step's packets have their share: with that
// share spent, only the first 8. Connections that keep sending cannot hold
// back the world's ticks, nor a world behind its clock (a tick due at every
// step) the connections.
TEST_F(PacketManager, ADueTickEndsTheStepsMessagesOnceTheirShareIsSpent)
{
    struct Case {
        const char* name;
        f64 last_tick_ms;
        f64 step_ms; // how long the step's packets have run
        u64 handled;
    } cases[] = {
        {"no tick due", 1e300, 1e3, 20},
        {"a tick due, the step's share spent", 0.0, 1e3, PACKET_MAN_POP_COUNT},
        {"a tick due, within the step's share", 0.0, 0.0, 20},
    };
    // The clock stands still: whether the step's share is spent is the
    // case's alone, however long a loaded machine takes over the packets.
    pm->clock_ms = test_clock;
    g_test_clock_ms = 1e6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = 0; i < 20; i++) {
            std::vector<u8> bytes = test_wire(relay_id(i));
            NetMessage m = {0, bytes.size(), (u8*)malloc(bytes.size())};
            memcpy(m.data, bytes.data(), bytes.size());
            ASSERT_EQ(blocking_queue_push(&app->server.inbound, &m, 1), 1u);
        }
        model->last_tick = c.last_tick_ms;
        model->step_start = g_test_clock_ms - c.step_ms;
        packet_man_process_incoming(pm);
        EXPECT_EQ(sent().size(), c.handled);
        model->last_tick = 1e300;
        packet_man_process_incoming(pm);
        EXPECT_EQ(sent().size(), 20 - c.handled);
    }
}

// The planning between ticks gives way to whatever waits for the model: with
// input, a connection event or the wake signal waiting, a slice plans for
// its first mirbo only (one claim each here) and leaves the others their
// retries; with nothing waiting it plans for every mirbo.
TEST_F(PacketManager, PlanningBetweenTicksGivesWayToWhatWaits)
{
    make_terrain();
    World* w = &model->world;
    const u32 mirbos = 5;
    for (u32 m = 0; m < mirbos; m++)
        mirbo_man_create(&w->mirbo_man, MIRBO_FIRST_KIND);
    enum Waiting {
        NOTHING,
        INPUT,
        EVENT,
        WAKE,
    };
    struct Case {
        const char* name;
        Waiting waiting;
        u64 claims;
    } cases[] = {
        {"nothing waits", NOTHING, mirbos},
        {"a message queued", INPUT, 1},
        {"a connection event queued", EVENT, 1},
        {"the wake signal raised", WAKE, 1},
    };
    const std::vector<u8> message = test_wire(relay_id(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 m = 0; m < mirbos; m++) {
            WorkRecord& work = w->mirbo_man.work.items[m];
            work.situation = SITUATION_REEVALUATE;
            work.failed_plans = 1;
            work.retry_waits = 1;
        }
        if (c.waiting == INPUT) {
            NetMessage m = {0, message.size(), (u8*)malloc(message.size())};
            memcpy(m.data, message.data(), message.size());
            ASSERT_EQ(blocking_queue_push(&app->server.inbound, &m, 1), 1u);
        }
        if (c.waiting == EVENT) {
            ConnectionEvent leave = 0;
            ASSERT_EQ(blocking_queue_push(&app->server.events, &leave, 1), 1u);
        }
        if (c.waiting == WAKE)
            wake_signal_raise(&app->wake);
        model->last_tick = time_now_ms();
        const u64 claims = w->task_man.claims;
        EXPECT_TRUE(server_model_plan_spare(model));
        EXPECT_EQ(w->task_man.claims - claims, c.claims);
        EXPECT_EQ(world_planning_left(w), c.claims < mirbos) << "the others' retries are left";
        NetMessage taken[1];
        while (blocking_queue_pop(&app->server.inbound, taken, 1) > 0)
            free(taken[0].data);
        ConnectionEvent events[4];
        while (blocking_queue_pop(&app->server.events, events, 4) > 0)
            continue;
        wake_signal_clear(&app->wake);
    }
}

// The world's tick may use a fifth of the tick (by play speed; 400 ms while
// paused) less what the connections' turns took since the last tick: its
// planning gets what the rest of the last world tick leaves of it, and never
// less than a tenth of the tick.
TEST_F(PacketManager, TheWorldsPlanningHasAFifthOfTheTickLessTheTurnsAndTheRestOfItsTick)
{
    struct Case {
        const char* name;
        u8 playhead;
        u8 playspeed;
        f64 turns_ms;
        f64 rest_ms;
        f64 budget_ms;
    } cases[] = {
        {"speed 1", 1, 1, 0.0, 0.0, 80.0},
        {"speed 2", 1, 2, 0.0, 0.0, 40.0},
        {"speed 3", 1, 3, 0.0, 0.0, 20.0},
        {"paused", 0, 3, 0.0, 0.0, 80.0},
        {"speed 2 after 10 ms of turns", 1, 2, 10.0, 0.0, 30.0},
        {"speed 2, 6 ms of the world tick outside planning", 1, 2, 0.0, 6.0, 34.0},
        {"speed 2, both", 1, 2, 10.0, 6.0, 24.0},
        {"speed 2, turns past the fifth", 1, 2, 35.0, 0.0, 20.0},
        {"speed 3, turns past the tick", 1, 3, 500.0, 0.0, 10.0},
        {"speed 2, the rest past the fifth", 1, 2, 0.0, 150.0, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->playhead = c.playhead;
        model->playspeed = c.playspeed;
        model->turns_ms = c.turns_ms;
        model->world_rest_ms = c.rest_ms;
        WorkBudget budget = server_model_work_budget(model);
        EXPECT_EQ(budget.kind, WORK_BUDGET_TIME);
        EXPECT_DOUBLE_EQ(budget.ms, c.budget_ms);
    }
}

// A slice of planning between ticks is a tenth of the period.
TEST_F(PacketManager, ASliceOfPlanningIsATenthOfThePeriod)
{
    const f64 slices[] = {0.0, 40.0, 20.0, 10.0}; // by play speed
    for (u8 speed = 1; speed <= 3; speed++) {
        SCOPED_TRACE(speed);
        model->playspeed = speed;
        model->turns_ms = 500.0; // the turns do not shorten it
        WorkBudget slice = server_model_planning_slice(model);
        EXPECT_EQ(slice.kind, WORK_BUDGET_TIME);
        EXPECT_DOUBLE_EQ(slice.ms, slices[speed]);
    }
}

// Between ticks the model plans for a mirbo that has planning to do (here
// one whose retries wait) while the world plays and the next tick is not
// close.
TEST_F(PacketManager, TheModelPlansBetweenTicksOnlyWithTimeToSpare)
{
    make_terrain();
    World* w = &model->world;
    mirbo_man_create(&w->mirbo_man, MIRBO_FIRST_KIND);
    struct Case {
        const char* name;
        u8 playhead;
        f64 since_tick_ms;
        bool plans;
    } cases[] = {
        {"right after a tick", 1, 0.0, true},
        {"paused", 0, 0.0, false},
        {"the next tick within a slice and the idle margin", 1, 160.0, false},
    };
    // The clock stands still: the time to the next tick is the case's alone.
    pm->clock_ms = test_clock;
    g_test_clock_ms = 1e6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkRecord& work = w->mirbo_man.work.items[0];
        work.situation = SITUATION_REEVALUATE;
        work.failed_plans = 1;
        work.retry_waits = 1;
        model->playhead = c.playhead;
        model->last_tick = g_test_clock_ms - c.since_tick_ms;
        EXPECT_EQ(server_model_plan_spare(model), c.plans);
        // Its claim on the empty board found nothing: no planning is left.
        EXPECT_EQ(work.situation, c.plans ? SITUATION_NONE : SITUATION_REEVALUATE);
        EXPECT_FALSE(c.plans && server_model_plan_spare(model)) << "nothing left to plan";
    }
}

// The steps' packets count as turns until a tick, which hands the world
// what they left of its planning time and starts the count again.
TEST_F(PacketManager, ATickHandsTheWorldWhatTheTurnsLeftOfItsTime)
{
    make_terrain();
    model->last_tick = time_now_ms(); // the next tick is 200 ms away
    for (u32 i = 0; i < 20; i++) {
        std::vector<u8> bytes = test_wire(relay_id(i));
        NetMessage m = {0, bytes.size(), (u8*)malloc(bytes.size())};
        memcpy(m.data, bytes.data(), bytes.size());
        ASSERT_EQ(blocking_queue_push(&app->server.inbound, &m, 1), 1u);
    }
    server_model_step(model);
    ASSERT_EQ(sent().size(), 20u);
    const f64 turns = model->turns_ms;
    EXPECT_GT(turns, 0.0);
    EXPECT_EQ(model->world.work_budget.kind, WORK_BUDGET_COUNT) << "no tick yet";

    model->turns_ms += 10.0; // as if earlier steps had taken that much more
    const f64 long_ago = time_now_ms() - 1000.0;
    model->last_tick = long_ago;
    server_model_step(model);
    ASSERT_GT(model->last_tick, long_ago) << "no tick ran";
    const WorkBudget budget = model->world.work_budget;
    EXPECT_EQ(budget.kind, WORK_BUDGET_TIME);
    EXPECT_LE(budget.ms, 40.0 - 10.0 - turns);
    EXPECT_GT(budget.ms, 40.0 - 10.0 - turns - 5.0);
    EXPECT_EQ(model->turns_ms, 0.0);
}

// Within a step one connection keeps the model for its slice. Once the slice
// is over while a tick is due or another connection's input waits, its
// further packets wait, in order, for the next step: one message of costly
// packets cannot hold back the world's tick and everyone else. While a tick
// is due, no turn starts once the step's packets have had their time.
TEST_F(PacketManager, AConnectionPastItsSliceWaitsForTheNextStep)
{
    enum Others {
        NOBODY,
        QUEUED,
        HELD
    };
    struct Case {
        const char* name;
        bool slice_spent;
        f64 step_ms; // how long the step's packets have run
        f64 last_tick_ms;
        Others others;
        u64 handled_at_once;
    } cases[] = {
        {"a fresh slice while a tick is due", false, 0.0, 0.0, NOBODY, 3},
        {"a fresh slice, the step's time spent, nothing due", false, 1e3, 1e300, NOBODY, 3},
        {"a fresh slice, the step's time spent, a tick due", false, 1e3, 0.0, NOBODY, 0},
        {"slice spent, nothing due, nobody waiting", true, 0.0, 1e300, NOBODY, 3},
        {"slice spent, a tick due", true, 0.0, 0.0, NOBODY, 0},
        {"slice spent, another connection's input queued", true, 0.0, 1e300, QUEUED, 0},
        {"slice spent, another connection's input held", true, 0.0, 1e300, HELD, 0},
    };
    // The clock stands still: whether a slice or the step's time is spent is
    // the case's alone, however long a loaded machine takes over a packet.
    pm->clock_ms = test_clock;
    g_test_clock_ms = 1e6;
    const std::vector<u8> other = test_wire(relay_id(9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> expected;
        std::vector<u8> bytes;
        for (u32 i = 0; i < 3; i++) {
            std::vector<u8> one = test_wire(relay_id(i));
            expected.push_back({-4, one});
            bytes = concat(bytes, one);
        }
        if (c.others == QUEUED) {
            NetMessage m = {0, other.size(), (u8*)malloc(other.size())};
            memcpy(m.data, other.data(), other.size());
            ASSERT_EQ(blocking_queue_push(&app->server.inbound, &m, 1), 1u);
        }
        if (c.others == HELD)
            packet_man_connection(pm, 5)->stalled = 1;
        model->slicing = 1;
        model->slice_open = c.slice_spent;
        model->slice_connection = 4;
        model->slice_start = g_test_clock_ms - 2 * SERVER_MODEL_SLICE_MS;
        model->step_start = g_test_clock_ms - c.step_ms;
        model->last_tick = c.last_tick_ms;
        receive(4, bytes);
        std::vector<Sent> now = sent();
        EXPECT_EQ(now, std::vector<Sent>(expected.begin(), expected.begin() + (i64)c.handled_at_once));

        // The next step: the waiting input first, then the rest of the slice's.
        model->slice_open = 0;
        model->step_start = g_test_clock_ms;
        model->last_tick = 1e300;
        packet_man_process_incoming(pm);
        packet_man_resume_stalled(pm);
        model->slicing = 0;
        std::vector<Sent> later = sent();
        std::vector<Sent> rest(expected.begin() + (i64)c.handled_at_once, expected.end());
        if (c.others == QUEUED)
            rest.insert(rest.begin(), Sent{0, other});
        EXPECT_EQ(later, rest);
        EXPECT_FALSE(packet_man_holds_input(packet_man_connection(pm, 5)));
    }
}

// A tick comes once more than the period of the play speed has passed since
// the last one, on the clock the test holds: none at the period itself.
TEST_F(PacketManager, ATickComesOnceThePeriodOfThePlaySpeedIsOver)
{
    make_terrain();
    pm->clock_ms = test_clock;
    g_test_clock_ms = 1e6;
    struct Case {
        u8 speed;
        f64 period_ms;
    } cases[] = {{2, 200}, {3, 100}, {1, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << (int)c.speed);
        server_model_set_playspeed(model, 0, c.speed);
        model->last_tick = g_test_clock_ms;
        const u64 tick = model->world.tick;
        g_test_clock_ms += c.period_ms;
        server_model_step(model);
        EXPECT_EQ(model->world.tick, tick) << "a tick at the period itself";
        g_test_clock_ms += 1.0;
        server_model_step(model);
        EXPECT_EQ(model->world.tick, tick + 1);
        EXPECT_EQ(model->last_tick, g_test_clock_ms);
        sent();
    }
}

TEST_F(PacketManager, ConnectionsKeepTheirOwnPendingBytes)
{
    std::vector<u8> a = test_wire(relay_id(1));
    std::vector<u8> b = test_wire(relay_id(2));
    receive(4, std::vector<u8>(a.begin(), a.begin() + 2));
    receive(5, std::vector<u8>(b.begin(), b.begin() + 3));
    receive(4, std::vector<u8>(a.begin() + 2, a.end()));
    receive(5, std::vector<u8>(b.begin() + 3, b.end()));
    EXPECT_EQ(sent(), (std::vector<Sent>{{-4, a}, {-5, b}}));
}

bool has_buffer(const PacketMan* pm, u32 connection)
{
    for (u64 i = 0; i < pm->buffers.count; i++) {
        if (pm->buffers.items[i].connection == connection)
            return true;
    }
    return false;
}

TEST_F(PacketManager, NothingAConnectionSentIsHandledAfterItsLeave)
{
    std::vector<u8> a = test_wire(relay_id(1));
    std::vector<u8> b = test_wire(relay_id(2));
    packet_man_join_connection(pm, 6);
    packet_man_join_connection(pm, 7);
    receive(6, std::vector<u8>(a.begin(), a.begin() + 2));
    packet_man_forget_connection(pm, 6);
    // Its pending bytes went with it, and no buffer comes back for what it
    // sent before it left.
    EXPECT_FALSE(has_buffer(pm, 6));
    receive(6, b);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(has_buffer(pm, 6));
    // A connection whose bytes come before its join is served, and keeps
    // its buffer through the join.
    receive(9, std::vector<u8>(a.begin(), a.begin() + 2));
    packet_man_join_connection(pm, 8);
    packet_man_join_connection(pm, 9);
    receive(9, std::vector<u8>(a.begin() + 2, a.end()));
    receive(7, b);
    EXPECT_EQ(sent(), (std::vector<Sent>{{-9, a}, {-7, b}}));
}

// How often a line occurs, and the counts of the "not reported" lines of a
// connection.
u64 count_of(const std::string& text, const std::string& part)
{
    u64 n = 0;
    for (u64 at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

u64 unreported_of(const std::string& text, u32 connection)
{
    const std::string prefix = "Server (" + std::to_string(connection) + "): ";
    u64 total = 0;
    for (u64 at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        total += std::stoull(text.substr(at + prefix.size()));
    return total;
}

TEST_F(PacketManager, ReportsOfBadBytesAreLimitedAndTheRestCounted)
{
    PacketRecord tick = {};
    tick.type = PACKET_TICK;
    std::vector<u8> ticks;
    for (int i = 0; i < 40; i++)
        ticks = concat(ticks, test_wire(tick));
    struct BadCase {
        std::vector<u8> bytes;
        const char* report;
    };
    const BadCase cases[] = {
        {std::vector<u8>(200, 0xFF), "unhandled parse packet 255"},
        {ticks, "unhandled server packet 6"}, // a packet only the server sends
    };
    u32 connection = 3;
    for (const BadCase& k : cases) {
        SCOPED_TRACE(k.report);
        packet_man_join_connection(pm, connection);
        auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        for (u64 at = 0; at < k.bytes.size(); at += 7)
            receive(connection,
                    std::vector<u8>(k.bytes.begin() + (i64)at,
                                    k.bytes.begin() + (i64)std::min<u64>(at + 7, k.bytes.size())));
        packet_man_forget_connection(pm, connection);
        std::string out = testing::internal::GetCapturedStdout();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        u64 reports = count_of(out, k.report);
        u64 each = k.bytes[0] == 0xFF ? 1 : 9;
        // 16 reports a second; every other bad byte is counted once.
        EXPECT_GE(reports, 16u);
        EXPECT_LE(reports, 16u * (u64)(seconds + 1.0));
        EXPECT_EQ(reports * each + unreported_of(out, connection), k.bytes.size()) << out;
        EXPECT_TRUE(sent().empty());
        connection++;
    }
}

// The sum of the counts of a kind's "... not reported" lines.
u64 counted_of(const std::string& text, const std::string& kind)
{
    u64 total = 0;
    for (u64 at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1))
        total += std::stoull(text.substr(text.rfind(": ", at) + 2));
    return total;
}

// The lines of a connection's packets and the model's refusals share its
// limit with its bad bytes: bad bytes first use it up, the lines after them
// are counted.
TEST_F(PacketManager, PacketLinesAndRefusalsShareTheLimitOfBadBytes)
{
    make_terrain();
    PacketRecord far = {};
    far.type = PACKET_GLOB;
    far.glob.box = {{500, 500, 3, 0, 0, 0, 0}, {500, 500, 3, 15, 15, 15, 0}};
    const u64 junk = 10, refusals = 30;
    std::vector<u8> bytes(junk, 0xFF);
    for (u64 i = 0; i < refusals; i++)
        bytes = concat(bytes, test_wire(far));
    packet_man_join_connection(pm, 3);
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    receive(3, bytes);
    packet_man_forget_connection(pm, 3);
    std::string out = testing::internal::GetCapturedStdout();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u64 junk_lines = count_of(out, "unhandled parse packet 255");
    u64 glob_lines = count_of(out, "Server (3) PACKET GLOB 0 0 0\n");
    u64 refusal_lines = count_of(out, "Server (3) PACKET GLOB refused: sector not loaded");
    u64 lines = junk_lines + glob_lines + refusal_lines;
    EXPECT_GE(lines, 16u);
    EXPECT_LE(lines, 16u * (u64)(seconds + 1.0)) << out;
    EXPECT_EQ(junk_lines + counted_of(out, "bad bytes not reported"), junk) << out;
    // Each packet has its own line and its refusal's.
    EXPECT_EQ(glob_lines + refusal_lines + counted_of(out, "lines not reported"), 2 * refusals) << out;
    EXPECT_EQ(model->world.chunk_graph.sector_count, 0u);
}

// A connection's ordinary packets print their lines within its limit, and
// the count of the rest comes a second after the first of them although the
// connection has gone quiet: the model's step looks every time. A packet
// whose handling prints a second line (an id that names nothing) counts both.
TEST_F(PacketManager, PacketLinesAreLimitedAndTheCountComesUnderQuiet)
{
    make_terrain();
    pm->clock_ms = test_clock;
    model->playhead = 0; // no tick: a step only waits and looks
    struct Case {
        PacketRecord packet;
        std::vector<std::string> lines; // each packet's, in order; % is the connection
        bool dropped = false;           // nothing goes out for it
    };
    PacketRecord message = {};
    message.type = PACKET_MESSAGE;
    memcpy(message.message.text, "hello", 5);
    PacketRecord hour = {};
    hour.type = PACKET_HOUR;
    hour.hour.hour = 5;
    PacketRecord chunk = {};
    chunk.type = PACKET_REQ_CHUNK;
    chunk.req_chunk.pos = {1, 2, 9};
    PacketRecord zone = {};
    zone.type = PACKET_DELETE_ZONE;
    zone.delete_zone.zone.id = 77;
    PacketRecord poke = {};
    poke.type = PACKET_POKE_MIRBOS;
    PacketRecord playhead = {};
    playhead.type = PACKET_PLAYHEAD;
    PacketRecord playspeed = {};
    playspeed.type = PACKET_PLAYSPEED;
    PacketRecord bogus_speed = playspeed;
    bogus_speed.playspeed.value = 9;
    PacketRecord mob = {};
    mob.type = PACKET_HANDLE;
    mob.handle.handle = {HANDLE_MOB, 99};
    mob.handle.action = HANDLE_GRAB;
    mob.handle.pos = {0, 0, 3, 1, 1, 1, 0};
    PacketRecord obj = mob;
    obj.handle.handle = {HANDLE_OBJ, 98};
    // An action that carries nothing: the parse's own line, and the packet
    // goes no further.
    PacketRecord bad_action = {};
    bad_action.type = PACKET_HANDLE;
    bad_action.handle.handle = {HANDLE_CLIENT, 300};
    bad_action.handle.action = HANDLE_THROW + 1;
    PacketRecord direct = {};
    direct.type = PACKET_DIRECT;
    direct.direct.mirbo_id = 97;
    direct.direct.target = {0, 0, 3, 1, 1, 1, 0};
    const Case cases[] = {
        {message, {"Server received message: hello"}},
        {playhead, {"Server received playhead: 0"}},
        {playspeed, {"Server received playspeed: 0"}},
        {bogus_speed, {"Server received playspeed: 9", "bogus playspeed received"}},
        {hour, {"Server (%) HOUR 5"}},
        {chunk, {"Server (%) REQ CHUNK 1 2 9"}},
        {zone, {"Server (%) DELETE ZONE 77"}},
        {poke, {"Server PACKET POKE MIRBOS"}},
        {mob, {"Server (%) PACKET HANDLE 2 99", "Could not find mob id 99"}},
        {obj, {"Server (%) PACKET HANDLE 3 98", "Could not find obj id 98"}},
        {bad_action, {"bad handle packet"}, true},
        {direct, {"Server PACKET DIRECT", "Could not find mirbo id"}},
    };
    // The direction's target is in memory: only the mirbo is missing.
    chunk_graph_get_chunk(&model->world.chunk_graph,
                          ChunkPos{direct.direct.target.cx, direct.direct.target.cy, direct.direct.target.cz},
                          nullptr);
    const u64 sent_packets = 40;
    u32 connection = 3;
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        for (std::string line : c.lines) {
            if (line.find('%') != std::string::npos)
                line.replace(line.find('%'), 1, std::to_string(connection));
            lines.push_back(line + "\n");
        }
        SCOPED_TRACE(lines[0]);
        const u64 per_packet = lines.size();
        const u64 shown = PACKET_MAN_REPORTS_PER_SECOND / per_packet;
        const std::string count_line =
            "Server (" + std::to_string(connection) +
            "): " + std::to_string(sent_packets * per_packet - PACKET_MAN_REPORTS_PER_SECOND) +
            " lines not reported\n";
        g_test_clock_ms = 10000.0 * connection;
        packet_man_join_connection(pm, connection);
        testing::internal::CaptureStdout(); // what preparing the packet prints
        const std::vector<u8> one = test_wire(c.packet);
        testing::internal::GetCapturedStdout();
        std::vector<u8> bytes;
        for (u64 i = 0; i < sent_packets; i++)
            bytes = concat(bytes, one);
        testing::internal::CaptureStdout();
        receive(connection, bytes);
        server_model_step(model);
        g_test_clock_ms += 999.0;
        server_model_step(model);
        std::string before = testing::internal::GetCapturedStdout();
        for (const std::string& line : lines)
            EXPECT_EQ(count_of(before, line), shown) << before;
        EXPECT_EQ(count_of(before, "\n"), PACKET_MAN_REPORTS_PER_SECOND) << before;

        testing::internal::CaptureStdout();
        g_test_clock_ms += 1.0;
        server_model_step(model);
        server_model_step(model);
        // A new second: the limit starts again.
        receive(connection, one);
        packet_man_forget_connection(pm, connection);
        std::string after = testing::internal::GetCapturedStdout();
        EXPECT_EQ(after.find(count_line), 0u) << after;
        for (const std::string& line : lines)
            EXPECT_EQ(count_of(after, line), 1u) << after;
        EXPECT_EQ(count_of(after, "\n"), 1 + per_packet) << after;
        std::vector<Sent> out = sent();
        if (c.dropped) {
            EXPECT_TRUE(out.empty());
        }
        connection++;
    }
}

TEST_F(PacketManager, BytesThatDoNotParseFor64KiBInARowCloseTheConnection)
{
    std::vector<u8> junk(PACKET_MAN_MAX_JUNK_RUN - 1, 0xEE);
    std::vector<u8> relay = test_wire(relay_id(5));
    testing::internal::CaptureStdout();
    // A packet between two long runs starts the count again.
    receive(5, concat(concat(junk, relay), junk));
    EXPECT_EQ(sent(), (std::vector<Sent>{{-5, relay}}));
    receive(5, {0xEE});
    std::vector<Sent> close = sent();
    receive(5, relay);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].peer, 5);
    EXPECT_TRUE(close[0].bytes.empty()); // the close request
    EXPECT_TRUE(sent().empty());
}

TEST_F(PacketManager, PacketTooLongToWaitForClosesTheConnection)
{
    // A sector header whose length passes the limit: the connection is to be
    // closed (a message without bytes for the network thread) and whatever
    // it sends afterwards is dropped.
    std::vector<u8> header = {PACKET_SECTOR, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0};
    receive(3, std::vector<u8>(header.begin(), header.begin() + 10));
    EXPECT_TRUE(sent().empty());
    receive(3, std::vector<u8>(header.begin() + 10, header.end()));
    std::vector<Sent> close = sent();
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].peer, 3);
    EXPECT_TRUE(close[0].bytes.empty());
    receive(3, test_wire(relay_id(1)));
    EXPECT_TRUE(sent().empty());
    // Just under the limit is skipped like any packet the server does not take.
    std::vector<u8> under = header;
    under[11] = 0x0F; // block of 983,040 bytes
    testing::internal::CaptureStdout();
    receive(4, under);
    receive(4, std::vector<u8>(983040, 0));
    receive(4, test_wire(relay_id(2)));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent(), (std::vector<Sent>{{-4, test_wire(relay_id(2))}}));
    EXPECT_NE(out.find("unhandled server packet 22"), std::string::npos);
}

ChunkChange change_of(ChunkPos pos, u8* voxels, u64 revision)
{
    ChunkChange c = {};
    c.pos = pos;
    c.voxels = voxels;
    c.revision = revision;
    return c;
}

TEST_F(PacketManager, ChangedChunksGoToTheEditorAndInBroadcastFormToTheOthers)
{
    std::vector<u8> voxels(CHUNK_VOXELS, 9);
    ChunkChange changes[2] = {change_of({1, 2, 3}, voxels.data(), 1), change_of({4, 5, 6}, nullptr, 1)};
    PacketRecord full = {}, empty = {};
    full.type = PACKET_CHUNK;
    full.chunk = {1, {1, 2, 3}, voxels.data()};
    empty.type = PACKET_CHUNK_EMPTY;
    empty.chunk = {1, {4, 5, 6}, nullptr};
    std::vector<u8> full_bytes = test_wire(full), empty_bytes = test_wire(empty);
    std::vector<u8> full_broadcast = full_bytes, empty_broadcast = empty_bytes;
    full_broadcast[0] = PACKET_CHUNK_BROADCAST;
    empty_broadcast[0] = PACKET_CHUNK_EMPTY_BROADCAST;

    struct Case {
        i32 requester;
        ChunkAudience audience;
        std::vector<Sent> expected;
    };
    const Case cases[] = {
        {3,
         CHUNKS_TO_EVERYONE,
         {{3, full_bytes}, {3, empty_bytes}, {-3, full_broadcast}, {-3, empty_broadcast}}},
        {3, CHUNKS_TO_REQUESTER, {{3, full_bytes}, {3, empty_bytes}}},
        {0, CHUNKS_TO_OTHERS, {{0, full_broadcast}, {0, empty_broadcast}}}, // the water's changes to all
    };
    for (const Case& c : cases) {
        packet_man_send_chunks(pm, c.requester, changes, 2, c.audience);
        EXPECT_EQ(sent(), c.expected) << c.requester << (int)c.audience;
    }
}

TEST_F(PacketManager, SendersAddressTheirPackets)
{
    LocalPos local = {1, 2, 3};
    packet_man_send_player_joined(pm, 4);
    packet_man_send_player_left(pm, 5);
    packet_man_send_voxels(pm, 0, 17, {1, 2, 3}, &local, SEND_BROADCAST);
    packet_man_send_voxels(pm, 2, 17, {1, 2, 3}, &local, SEND_DIRECT);
    packet_man_send_entity_event(pm, 0, {HANDLE_MIRBO, 9}, 1);
    u8 records[2 * 520] = {};
    records[0] = 2;
    records[2] = 7; // chunk x of the first record
    records[8] = 0xA5;
    records[520] = 3;
    records[520 + 519] = 0x5A;
    packet_man_send_chunk_blocks(pm, -1, records, 2);
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], (Sent{-4, {PACKET_PLAYER_JOIN, 4, 0, 0, 0}}));
    EXPECT_EQ(got[1], (Sent{-5, {PACKET_PLAYER_LEAVE, 5, 0, 0, 0}}));
    // Both forms: u64 0, the chunk, the voxel, n = 1, the flag 1 at offset
    // 18, the one local position.
    std::vector<u8> voxels = {PACKET_VOXELS, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 17, 1, 0, 1, 1, 2, 3};
    EXPECT_EQ(got[3], (Sent{2, voxels}));
    voxels[0] = PACKET_VOXELS_BROADCAST;
    EXPECT_EQ(got[2], (Sent{0, voxels}));
    EXPECT_EQ(got[4], (Sent{0, {PACKET_ENTITY_EVENT, 1, 9, 0, 0, 0, 1}}));
    for (int i = 0; i < 2; i++) {
        PacketRecord block = test_parse(got[5 + i].bytes);
        EXPECT_EQ(got[5 + i].peer, -1);
        EXPECT_EQ(block.type, PACKET_CHUNK_BLOCK);
        EXPECT_EQ(block.chunk_block.target, i == 0 ? 2 : 3);
        EXPECT_EQ(block.chunk_block.pos.x, i == 0 ? 7 : 0);
        EXPECT_EQ(block.chunk_block.bitmap[0], i == 0 ? 0xA5 : 0);
        EXPECT_EQ(block.chunk_block.bitmap[511], i == 0 ? 0 : 0x5A);
    }
}

TEST_F(PacketManager, TerrainBeyondTheSectorLimitIsAnsweredEmpty)
{
    make_terrain();
    model->sector_limit = 2;
    testing::internal::CaptureStdout();
    server_model_request_sector(model, 1, {0, 0, 0});
    server_model_request_chunk(model, 1, {8, 0, 0}); // the second sector
    // Edited sectors are never evicted: nothing can make room.
    ChunkGraph* cg = &model->world.chunk_graph;
    for (u32 s = 0; s < 2; s++)
        chunk_graph_mark_chunk_changed(cg, 0, (i32)s, 0);
    server_model_request_chunk(model, 1, {16, 0, 0});
    server_model_request_sector(model, 1, {5, 5, 0});
    server_model_request_chunk(model, 1, {3, 3, 3});  // stored: still served
    server_model_request_sector(model, 2, {1, 0, 0}); // stored: whole
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].bytes[0], PACKET_SECTOR);
    EXPECT_EQ(got[1].bytes[0], PACKET_CHUNK);
    EXPECT_EQ(got[2].bytes[0], PACKET_CHUNK_EMPTY);
    PacketRecord refused = test_parse(got[3].bytes);
    EXPECT_EQ(refused.type, PACKET_SECTOR);
    EXPECT_EQ(refused.sector.count, 0u);
    EXPECT_EQ(refused.sector.key.sx, 5);
    packet_record_free(&refused);
    EXPECT_EQ(got[4].bytes[0], PACKET_CHUNK);
    PacketRecord whole = test_parse(got[5].bytes);
    EXPECT_EQ(whole.sector.count, SECTOR_CHUNKS);
    EXPECT_EQ(got[5].peer, 2);
    packet_record_free(&whole);
    EXPECT_EQ(model->world.chunk_graph.sector_count, 2u);
    u64 first = out.find("sector limit reached");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("sector limit reached", first + 1), std::string::npos);
}

// A quarter of the memory, never below the floor nor above what the chunk
// store holds (a machine of more than 32 GiB); a budget asked for above that
// is the store's.
TEST_F(PacketManager, TheSectorBudgetInForceStaysWithinTheChunkStore)
{
    const u64 GIB = 1ull << 30;
    struct Case {
        u64 given; // bytes of memory, or the budget asked for
        u64 budget;
    };
    const Case defaults[] = {
        {0, SERVER_MODEL_MIN_SECTOR_BUDGET},
        {2 * GIB, SERVER_MODEL_MIN_SECTOR_BUDGET},
        {4 * GIB, 512},
        {32 * GIB, CHUNK_GRAPH_MAX_SECTORS},
        {33 * GIB, CHUNK_GRAPH_MAX_SECTORS},
        {1024 * GIB, CHUNK_GRAPH_MAX_SECTORS},
    };
    for (const Case& c : defaults)
        EXPECT_EQ(server_model_sector_budget_of_memory(c.given), c.budget) << c.given;
    EXPECT_LE(server_model_default_sector_budget(), CHUNK_GRAPH_MAX_SECTORS);
    const Case asked[] = {{300, 300},
                          {CHUNK_GRAPH_MAX_SECTORS, CHUNK_GRAPH_MAX_SECTORS},
                          {CHUNK_GRAPH_MAX_SECTORS + 1, CHUNK_GRAPH_MAX_SECTORS},
                          {100000, CHUNK_GRAPH_MAX_SECTORS}};
    for (const Case& c : asked) {
        model->sector_limit = c.given;
        EXPECT_EQ(server_model_sector_budget(model), c.budget) << c.given;
    }
}

// A seed-0 sector generated on its own, and the number of its non-empty
// chunks.
std::vector<u8> generated_sector(SectorKey key, u32* nonempty_count = nullptr)
{
    SeededGenerator gen(0);
    ScratchStack scratch;
    scratch_stack_init(&scratch);
    std::vector<u8> block(SECTOR_BLOCK_BYTES);
    u8 nonempty[SECTOR_CHUNKS];
    u32 n = sector_generate(gen.get(), &scratch, key, block.data(), nonempty);
    scratch_stack_free(&scratch);
    if (nonempty_count)
        *nonempty_count = n;
    return block;
}

// Sector requests under a small budget of resident sectors.
class SectorBudget : public PacketManager {
  protected:
    std::vector<u8> answer(u32 connection, SectorKey key)
    {
        server_model_request_sector(model, connection, key);
        std::vector<Sent> got = sent();
        return got.size() == 1 ? got[0].bytes : std::vector<u8>{};
    }
    bool resident(SectorKey key)
    {
        return chunk_graph_find_sector(&model->world.chunk_graph, key) >= 0;
    }
    // The sector's bytes in the store (null when it is not there).
    const u8* stored(SectorKey key)
    {
        i32 sector = chunk_graph_find_sector(&model->world.chunk_graph, key);
        return sector >= 0 ? model->world.chunk_graph.blocks[sector] : nullptr;
    }
    // The budget's eviction of one sector, as terrain_has_room does it.
    void evict(SectorKey key)
    {
        i32 sector = chunk_graph_find_sector(&model->world.chunk_graph, key);
        ASSERT_GE(sector, 0);
        chunk_graph_evict_sector(&model->world.chunk_graph, (u32)sector);
    }
    // An edited chunk: its sector can no longer be evicted.
    void pin(ChunkPos pos)
    {
        i32 region = -1, sector = -1, chunk = -1;
        ASSERT_NE(chunk_graph_get_chunk_ex(&model->world.chunk_graph, pos, &region, &sector, &chunk, nullptr),
                  nullptr);
        chunk_graph_mark_chunk_changed(&model->world.chunk_graph, region, sector, chunk);
    }
    // Requests enough other sectors to push everything evictable out.
    void pressure(i8 row)
    {
        for (i8 i = 0; i < 8; i++)
            answer(2, {(i8)(i * 2), row, 0});
    }
};

TEST_F(SectorBudget, EditedSectorsStayAndUnmodifiedOnesComeBackIdentical)
{
    make_terrain();
    model->sector_limit = 4;
    testing::internal::CaptureStdout();
    std::vector<u8> first = answer(1, {-6, 5, 0});
    ASSERT_FALSE(first.empty());
    answer(1, {-7, 5, 0});
    ChunkGraph* cg = &model->world.chunk_graph;
    i32 region = -1, sector = -1, chunk = -1;
    u8* voxels = chunk_graph_get_chunk_ex(cg, {-56, 40, 4}, &region, &sector, &chunk, nullptr);
    voxels[7] = VOXEL_SCAFFOLD;
    chunk_graph_mark_chunk_changed(cg, region, sector, chunk);
    pressure(-20);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(cg->sector_count, 4u);
    EXPECT_FALSE(resident({-6, 5, 0}));
    EXPECT_TRUE(resident({-7, 5, 0}));
    // The evicted sector is generated again: the same answer as the first.
    EXPECT_EQ(answer(1, {-6, 5, 0}), first);
    PacketRecord edited = test_parse(answer(1, {-7, 5, 0}));
    ASSERT_EQ(edited.sector.count, SECTOR_CHUNKS);
    EXPECT_EQ(edited.sector.voxels[(u64)chunk_graph_chunk_index({-56, 40, 4}) * CHUNK_VOXELS + 7],
              VOXEL_SCAFFOLD);
    packet_record_free(&edited);
}

TEST_F(SectorBudget, SectorsNearAMirboOrAPlayerAreNotEvicted)
{
    make_terrain();
    model->sector_limit = 4;
    MirboRecord mirbo = {};
    mirbo.id = 1;
    mirbo.pos = {300, 300, 3, 0, 0, 0, 0}; // region (9, 9)
    mirbo_man_add(&model->world.mirbo_man, mirbo);
    player_man_add(&model->world.player_man, 1);
    player_man_update(&model->world.player_man, 1, -2.5f, -2.5f, 1.5f); // region (-1, -1)
    testing::internal::CaptureStdout();
    answer(1, {39, 36, 0}); // region (9, 9)
    answer(1, {32, 32, 0}); // region (8, 8): its neighbour
    answer(1, {-1, -1, 0}); // under the player
    pressure(-20);
    pressure(-24);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(resident({39, 36, 0}));
    EXPECT_TRUE(resident({32, 32, 0}));
    EXPECT_TRUE(resident({-1, -1, 0}));
    EXPECT_EQ(model->world.chunk_graph.sector_count, 4u);
}

// Edits on terrain the budget may have evicted since it was sent: a sky
// voxel at the top of a sector's corner chunk gets a scaffold.
class ReceivedTerrain : public SectorBudget {
  protected:
    static Brush scaffold()
    {
        Brush b = {};
        b.mode = EDIT_PLACE;
        b.rule = PLACE_UNPROTECTED;
        b.voxel = VOXEL_SCAFFOLD;
        return b;
    }
    static ChunkPos corner_chunk(SectorKey key)
    {
        return ChunkPos{(i16)(key.sx * 8), (i16)(key.sy * 8), 7};
    }
    static VoxelPos sky_voxel(ChunkPos chunk)
    {
        return VoxelPos{chunk.x, chunk.y, chunk.z, 3, 4, 15, 0};
    }
    // Where sky_voxel lies in its sector's block.
    static u64 sky_index(ChunkPos chunk)
    {
        return (u64)chunk_graph_chunk_index(chunk) * CHUNK_VOXELS + chunk_graph_voxel_index(3, 4, 15);
    }
    static std::vector<u8> glob_wire(VoxelPos a, VoxelPos b, Brush brush = scaffold())
    {
        PacketRecord r = {};
        r.type = PACKET_GLOB;
        r.glob.box = {a, b};
        r.glob.brush = brush;
        return test_wire(r);
    }
    static std::vector<u8> stamp_wire(std::vector<ChunkPos> chunks, Brush brush = scaffold())
    {
        std::vector<LocalPos> locals(chunks.size(), LocalPos{3, 4, 15});
        PacketRecord r = {};
        r.type = PACKET_STAMP;
        r.stamp.count = (u16)chunks.size();
        r.stamp.chunks = chunks.data();
        r.stamp.locals = locals.data();
        r.stamp.brush = brush;
        return test_wire(r);
    }
    // What the connection's edit printed.
    std::string edit(u32 connection, const std::vector<u8>& bytes)
    {
        testing::internal::CaptureStdout();
        receive(connection, bytes);
        return testing::internal::GetCapturedStdout();
    }
    // Whether the sky voxel of any chunk column along the sector's first row
    // of chunks has the scaffold.
    bool has_scaffold(SectorKey key)
    {
        const u8* block = stored(key);
        for (i16 x = 0; block && x < 8; x++) {
            if (block[sky_index(ChunkPos{(i16)(key.sx * 8 + x), (i16)(key.sy * 8), 7})] == VOXEL_SCAFFOLD)
                return true;
        }
        return false;
    }
};

TEST_F(ReceivedTerrain, AnEvictedSectorComesBackForTheEditOfTheConnectionItWasSentTo)
{
    make_terrain();
    model->sector_limit = 4;
    const SectorKey key = {-6, 5, 0};
    const ChunkPos chunk = corner_chunk(key);
    const std::vector<u8> place = glob_wire(sky_voxel(chunk), sky_voxel(chunk));
    testing::internal::CaptureStdout();
    ASSERT_FALSE(answer(1, key).empty());
    pressure(-20); // connection 2's sectors push it out
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(resident(key));
    const u64 sectors = model->world.chunk_graph.sector_count;

    // Connection 2 was sent other sectors, never this one.
    std::string out = edit(2, place);
    EXPECT_NE(out.find("Server (2) PACKET GLOB refused: sector not loaded"), std::string::npos) << out;
    EXPECT_FALSE(resident(key));
    EXPECT_EQ(model->world.chunk_graph.sector_count, sectors);
    EXPECT_TRUE(sent().empty());

    out = edit(1, place);
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
    ASSERT_TRUE(resident(key));
    EXPECT_LE(model->world.chunk_graph.sector_count, 4u);
    // The generated bytes, but for the edit.
    std::vector<u8> expected = generated_sector(key);
    ASSERT_EQ(expected[sky_index(chunk)], VOXEL_EMPTY);
    expected[sky_index(chunk)] = VOXEL_SCAFFOLD;
    EXPECT_EQ(memcmp(stored(key), expected.data(), SECTOR_BLOCK_BYTES), 0);
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 2u);
    PacketRecord changed = test_parse(got[0].bytes);
    EXPECT_EQ(got[0].peer, 1);
    ASSERT_EQ(changed.type, PACKET_CHUNK);
    EXPECT_EQ(changed.chunk.pos.x, chunk.x);
    EXPECT_EQ(changed.chunk.voxels[chunk_graph_voxel_index(3, 4, 15)], VOXEL_SCAFFOLD);
    packet_record_free(&changed);
    EXPECT_EQ(got[1].peer, -1);
    EXPECT_EQ(got[1].bytes[0], PACKET_CHUNK_BROADCAST);
}

// Removing sky changes no voxel: the edits are answered as always, but their
// sectors stay evictable, unlike one that got a scaffold.
TEST_F(ReceivedTerrain, EditsThatChangeNothingPinNoSector)
{
    make_terrain();
    model->sector_limit = 4;
    const SectorKey untouched = {-6, 5, 0};
    const SectorKey built = {-7, 5, 0};
    const ChunkPos sky_chunk = corner_chunk(untouched);
    Brush remove = {};
    remove.mode = EDIT_REMOVE;
    testing::internal::CaptureStdout();
    ASSERT_FALSE(answer(1, untouched).empty());
    ASSERT_FALSE(answer(1, built).empty());
    testing::internal::GetCapturedStdout();
    ChunkGraph* cg = &model->world.chunk_graph;
    struct Case {
        const char* name;
        std::vector<u8> packet;
        u64 chunks; // answered to the sender
    } cases[] = {
        {"box", glob_wire(sky_voxel(sky_chunk), sky_voxel(sky_chunk), remove), 1},
        {"list", stamp_wire({sky_chunk, ChunkPos{(i16)(sky_chunk.x + 1), sky_chunk.y, 7}}, remove), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = edit(1, c.packet);
        EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        u64 answered = 0;
        for (const Sent& m : sent()) {
            if (m.peer != 1 || m.bytes[0] != PACKET_CHUNK)
                continue;
            PacketRecord changed = test_parse(m.bytes);
            EXPECT_EQ(changed.chunk.voxels[chunk_graph_voxel_index(3, 4, 15)], VOXEL_EMPTY);
            packet_record_free(&changed);
            answered++;
        }
        EXPECT_EQ(answered, c.chunks);
        EXPECT_EQ(cg->modified_sector_count, 0u);
    }
    const ChunkPos built_chunk = corner_chunk(built);
    EXPECT_EQ(edit(1, glob_wire(sky_voxel(built_chunk), sky_voxel(built_chunk))).find("refused"),
              std::string::npos);
    sent();
    testing::internal::CaptureStdout();
    pressure(-20);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(resident(untouched));
    EXPECT_TRUE(resident(built));
    EXPECT_TRUE(has_scaffold(built));
}

// Only answers with terrain make a sector received; a leaving connection's
// sectors are forgotten.
TEST_F(ReceivedTerrain, OnlyTerrainSentMakesASectorReceived)
{
    make_terrain();
    ChunkGraph* cg = &model->world.chunk_graph;
    testing::internal::CaptureStdout();
    // A full store of one edited sector: nothing can be evicted.
    model->sector_limit = 1;
    server_model_request_sector(model, 9, {10, 10, 0});
    pin({80, 80, 0});
    server_model_request_sector(model, 5, {11, 10, 0}); // a PACKET_SECTOR without chunks
    server_model_request_chunk(model, 6, {96, 80, 2});  // PACKET_CHUNK_EMPTY
    model->sector_limit = 8;
    server_model_request_chunk(model, 6, {104, 80, 9}); // above the world: PACKET_CHUNK_EMPTY
    server_model_request_chunk(model, 7, {112, 80, 2}); // PACKET_CHUNK
    server_model_request_sector(model, 8, {15, 10, 0}); // PACKET_SECTOR with chunks
    std::vector<Sent> got = sent();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 6u);
    struct Case {
        u32 connection;
        SectorKey key;
        u8 answer;
        bool received;
    } cases[] = {
        {9, {10, 10, 0}, PACKET_SECTOR, true},       {5, {11, 10, 0}, PACKET_SECTOR, false},
        {6, {12, 10, 0}, PACKET_CHUNK_EMPTY, false}, {6, {13, 10, 0}, PACKET_CHUNK_EMPTY, false},
        {7, {14, 10, 0}, PACKET_CHUNK, true},        {8, {15, 10, 0}, PACKET_SECTOR, true},
    };
    for (u64 i = 0; i < 6; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.connection);
        EXPECT_EQ(got[i].peer, (i32)c.connection);
        EXPECT_EQ(got[i].bytes[0], c.answer);
        EXPECT_EQ(model_terrain_has_received(model, c.connection, c.key), c.received);
    }
    EXPECT_FALSE(model_terrain_has_received(model, 8, {14, 10, 0})) << "another connection's sector";
    // The sector answered without chunks is not generated for its connection.
    std::string out =
        edit(5, glob_wire(sky_voxel(corner_chunk({11, 10, 0})), sky_voxel(corner_chunk({11, 10, 0}))));
    EXPECT_NE(out.find("Server (5) PACKET GLOB refused: sector not loaded"), std::string::npos) << out;
    EXPECT_FALSE(resident({11, 10, 0}));

    // Received, evicted, and no room: refused, and still received.
    evict({14, 10, 0});
    pin({120, 80, 0});
    model->sector_limit = cg->sector_count;
    const std::vector<u8> place =
        glob_wire(sky_voxel(corner_chunk({14, 10, 0})), sky_voxel(corner_chunk({14, 10, 0})));
    out = edit(7, place);
    EXPECT_NE(out.find("Server (7) PACKET GLOB refused: sector not loaded"), std::string::npos) << out;
    EXPECT_FALSE(resident({14, 10, 0}));
    model->sector_limit++;
    out = edit(7, place);
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
    EXPECT_TRUE(has_scaffold({14, 10, 0}));
    sent();

    // A connection that leaves takes its set along; one that joins has none.
    const u64 records = model->terrain.received.count;
    testing::internal::CaptureStdout();
    server_model_connection_event(model, -7);
    server_model_connection_event(model, 10);
    testing::internal::GetCapturedStdout();
    sent();
    EXPECT_FALSE(model_terrain_has_received(model, 7, {14, 10, 0}));
    EXPECT_EQ(model->terrain.received.count, records - 1);
    EXPECT_TRUE(model_terrain_has_received(model, 8, {15, 10, 0}));
}

// One packet brings back at most 16 received sectors; one that needs more,
// or also a sector never sent, is refused before any is generated.
TEST_F(ReceivedTerrain, OnePacketBringsBackAtMostSixteenSectors)
{
    make_terrain();
    ChunkGraph* cg = &model->world.chunk_graph;
    // Sectors sx .. sx + n - 1 of a row: a box along the sky layer from the
    // last chunk column of the first to the first of the last (few enough
    // chunks for the outbound queue), or a list with two chunks of each, the
    // second ones after all the first ones.
    auto box = [](i8 sy, i8 sx, i8 n) {
        ChunkPos first = corner_chunk({sx, sy, 0});
        first.x = (i16)(first.x + 7);
        return glob_wire(sky_voxel(first), sky_voxel(corner_chunk({(i8)(sx + n - 1), sy, 0})));
    };
    auto list = [](i8 sy, i8 sx, i8 n) {
        std::vector<ChunkPos> chunks;
        for (int pass = 0; pass < 2; pass++) {
            for (i8 i = 0; i < n; i++) {
                ChunkPos c = corner_chunk({(i8)(sx + i), sy, 0});
                c.x = (i16)(c.x + pass);
                chunks.push_back(c);
            }
        }
        return stamp_wire(chunks);
    };
    struct Case {
        const char* name;
        const char* refusal;
        std::function<std::vector<u8>(i8, i8, i8)> packet;
        i8 row;
    } cases[] = {
        {"box", "Server (1) PACKET GLOB refused: sector not loaded", box, 30},
        {"list", "Server (1) PACKET STAMP refused: sector not loaded", list, 31},
    };
    const i8 bound = (i8)TERRAIN_REGENERATE_PER_PACKET;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        for (i8 sx = 0; sx <= bound; sx++)
            answer(1, {sx, c.row, 0});
        testing::internal::GetCapturedStdout();
        for (i8 sx = 0; sx <= bound; sx++)
            evict({sx, c.row, 0});
        const u64 sectors = cg->sector_count;
        // 17 received (0 .. 16); 15 received and one never sent (2 .. 17).
        struct Refused {
            i8 first, n;
        } refused[] = {{0, (i8)(bound + 1)}, {2, bound}};
        for (const Refused& r : refused) {
            std::string out = edit(1, c.packet(c.row, r.first, r.n));
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
            EXPECT_EQ(cg->sector_count, sectors);
            for (const Sent& m : sent())
                EXPECT_EQ(m.bytes[0], PACKET_STAMP_ACK) << "only a list's tag comes back";
        }
        std::string out = edit(1, c.packet(c.row, 0, bound));
        EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        EXPECT_EQ(cg->sector_count, sectors + TERRAIN_REGENERATE_PER_PACKET);
        for (i8 sx = 0; sx < bound; sx++)
            EXPECT_TRUE(has_scaffold({sx, c.row, 0})) << (int)sx;
        EXPECT_FALSE(resident({bound, c.row, 0}));
        sent();
    }
}

// The room for a sector coming back is made from other sectors than the
// packet's own; when only those could go, the packet is refused rather than
// edit beyond the budget.
TEST_F(ReceivedTerrain, ThePacketsOwnSectorsAreEvictedLast)
{
    make_terrain();
    ChunkGraph* cg = &model->world.chunk_graph;
    // The sky voxels of two neighbouring sectors' touching chunk columns.
    auto pair = [](i8 sx, i8 sy) {
        ChunkPos left = corner_chunk({sx, sy, 0});
        left.x = (i16)(left.x + 7);
        return glob_wire(sky_voxel(left), sky_voxel(corner_chunk({(i8)(sx + 1), sy, 0})));
    };
    testing::internal::CaptureStdout();
    answer(1, {20, -3, 0}); // the least recently requested
    answer(1, {21, -3, 0});
    answer(2, {30, -3, 0});
    testing::internal::GetCapturedStdout();
    evict({21, -3, 0});
    model->sector_limit = 2;
    std::string out = edit(1, pair(20, -3));
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
    EXPECT_TRUE(has_scaffold({20, -3, 0}));
    EXPECT_TRUE(has_scaffold({21, -3, 0}));
    EXPECT_FALSE(resident({30, -3, 0}));
    EXPECT_EQ(cg->sector_count, 2u);
    sent();

    // Both are edited now; of the next pair only the resident one can make room.
    model->sector_limit = 4;
    testing::internal::CaptureStdout();
    answer(1, {22, -3, 0});
    answer(1, {23, -3, 0});
    testing::internal::GetCapturedStdout();
    evict({23, -3, 0});
    model->sector_limit = 3;
    out = edit(1, pair(22, -3));
    EXPECT_NE(out.find("Server (1) PACKET GLOB refused: sector not loaded"), std::string::npos) << out;
    EXPECT_LE(cg->sector_count, 3u);
    EXPECT_FALSE(has_scaffold({22, -3, 0}));
    EXPECT_FALSE(has_scaffold({23, -3, 0}));
    EXPECT_TRUE(sent().empty());
}

// Terrain requests with generator workers: the jobs run on the pool's
// threads, and each step installs what they finished. Edits on received
// terrain that the budget evicted wait for them too.
class ParkedTerrain : public ReceivedTerrain {
  protected:
    void use_workers(u32 n)
    {
        make_terrain();
        sector_pool_init(&model->pool, n, nullptr);
        model_terrain_init(&model->terrain, &model->pool);
        model->world.chunk_graph.pool = &model->pool;
    }
    void TearDown() override
    {
        sector_pool_free(&model->pool);
        PacketManager::TearDown();
    }
    // Lets the workers finish and installs and answers what they made.
    void settle()
    {
        sector_pool_wait_all(&model->pool);
        model_terrain_step(model);
    }
    // The request's wire bytes.
    static std::vector<u8> req_sector(i8 sx, i8 sy)
    {
        PacketRecord r = {};
        r.type = PACKET_REQ_SECTOR;
        r.req_sector.key = {sx, sy, 0};
        return test_wire(r);
    }
    // The non-empty chunks of a sector generated on its own.
    static u32 fresh_chunks(SectorKey key)
    {
        u32 n = 0;
        generated_sector(key, &n);
        return n;
    }
    // The sector sent to the connection through a job: it is received.
    void fetch(u32 connection, SectorKey key)
    {
        testing::internal::CaptureStdout();
        server_model_request_sector(model, connection, key);
        settle();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(sent().size(), 1u);
        ASSERT_TRUE(model_terrain_has_received(model, connection, key));
    }
    // Steps until nothing is parked: the workers' sectors installed, what
    // waited answered or run, and held input taken again.
    void settle_all()
    {
        for (int step = 0; step < 50 && model_terrain_parked(model) > 0; step++) {
            settle();
            packet_man_resume_stalled(pm);
        }
        ASSERT_EQ(model_terrain_parked(model), 0u);
    }
};

// What a packet acting on the world left behind: its lines, what went out,
// and the edited sector's bytes.
struct ActOutcome {
    std::string lines;
    std::vector<Sent> sent;
    std::vector<u8> block;
};

enum class SectorFate {
    STAYS,
    EVICTED,
};

TEST_F(ParkedTerrain, AnswersKeepEachConnectionsOrder)
{
    use_workers(2);
    chunk_graph_ensure_sector(&model->world.chunk_graph, {1, 0, 0}, nullptr); // stored
    testing::internal::CaptureStdout();
    server_model_request_sector(model, 1, {4, 4, 0});  // missing: parked
    server_model_request_chunk(model, 1, {8, 0, 0});   // stored, but behind the sector
    server_model_request_chunk(model, 1, {33, 33, 5}); // in the missing sector
    server_model_request_sector(model, 1, {1, 0, 0});  // stored
    server_model_request_chunk(model, 2, {8, 1, 0});   // another connection: at once
    server_model_request_chunk(model, 1, {8, 0, 9});   // above the world, still in line
    std::vector<Sent> first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].peer, 2);
    EXPECT_EQ(model_terrain_parked(model), 5u);
    settle();
    testing::internal::GetCapturedStdout();
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 5u);
    PacketRecord fresh = test_parse(got[0].bytes);
    EXPECT_EQ(fresh.type, PACKET_SECTOR);
    EXPECT_EQ(fresh.sector.key.sx, 4);
    // A new sector is answered as one: its non-empty chunks only.
    EXPECT_EQ(fresh.sector.count, fresh_chunks({4, 4, 0}));
    packet_record_free(&fresh);
    EXPECT_EQ(got[1].bytes[0], PACKET_CHUNK);
    EXPECT_EQ(got[2].bytes[0], PACKET_CHUNK);
    PacketRecord whole = test_parse(got[3].bytes);
    EXPECT_EQ(whole.sector.count, SECTOR_CHUNKS);
    packet_record_free(&whole);
    EXPECT_EQ(got[4].bytes[0], PACKET_CHUNK_EMPTY);
    for (const Sent& m : got)
        EXPECT_EQ(m.peer, 1);
    EXPECT_EQ(model_terrain_parked(model), 0u);
    // The installed sector is the one inline generation makes.
    ChunkGraph* cg = &model->world.chunk_graph;
    ScratchStack scratch;
    scratch_stack_init(&scratch);
    std::vector<u8> block(SECTOR_BLOCK_BYTES);
    u8 nonempty[SECTOR_CHUNKS];
    sector_generate(&model->world.procgen, &scratch, {4, 4, 0}, block.data(), nonempty);
    scratch_stack_free(&scratch);
    i32 index = chunk_graph_find_sector(cg, {4, 4, 0});
    ASSERT_GE(index, 0);
    EXPECT_EQ(memcmp(cg->blocks[index], block.data(), SECTOR_BLOCK_BYTES), 0);
}

TEST_F(ParkedTerrain, OneJobServesEveryConnectionAskingForTheSector)
{
    use_workers(2);
    testing::internal::CaptureStdout();
    server_model_request_sector(model, 1, {-3, 7, 0});
    server_model_request_chunk(model, 2, {-24, 56, 3});
    server_model_request_sector(model, 3, {-3, 7, 0});
    EXPECT_EQ(model->terrain.running.count, 1u);
    settle();
    testing::internal::GetCapturedStdout();
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 3u);
    std::map<i32, std::vector<u8>> by_peer;
    for (const Sent& m : got)
        by_peer[m.peer] = m.bytes;
    ASSERT_EQ(by_peer.size(), 3u);
    EXPECT_EQ(by_peer[1][0], PACKET_SECTOR);
    EXPECT_EQ(by_peer[2][0], PACKET_CHUNK);
    EXPECT_EQ(by_peer[1], by_peer[3]);
    EXPECT_EQ(model->world.chunk_graph.sector_count, 1u);
}

TEST_F(ParkedTerrain, TheStoresCopyWinsOverAJobTheWorldOvertook)
{
    use_workers(1);
    testing::internal::CaptureStdout();
    server_model_request_sector(model, 1, {2, 2, 0});
    ASSERT_EQ(model->terrain.running.count, 1u);
    // A world operation (a flight, a walk) generates the sector itself, and
    // edits it, before the job comes back.
    ChunkGraph* cg = &model->world.chunk_graph;
    u8 generated = 0;
    u8* voxels = chunk_graph_get_chunk(cg, {16, 16, 4}, &generated);
    ASSERT_EQ(generated, 1);
    voxels[0] = VOXEL_SCAFFOLD;
    u64 spare = model->pool.spare_blocks.count;
    settle();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cg->sector_count, 1u);
    EXPECT_EQ(chunk_graph_get_chunk(cg, {16, 16, 4}, &generated), voxels);
    EXPECT_EQ(voxels[0], VOXEL_SCAFFOLD);
    EXPECT_EQ(model->pool.spare_blocks.count, spare + 1); // the job's block
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 1u);
    PacketRecord r = test_parse(got[0].bytes);
    ASSERT_EQ(r.type, PACKET_SECTOR);
    EXPECT_EQ(r.sector.count, SECTOR_CHUNKS); // the stored sector, whole
    EXPECT_EQ(r.sector.voxels[(u64)chunk_graph_chunk_index({16, 16, 4}) * CHUNK_VOXELS], VOXEL_SCAFFOLD);
    packet_record_free(&r);
}

TEST_F(ParkedTerrain, JobsAreHandedOutRoundRobin)
{
    use_workers(1);
    testing::internal::CaptureStdout();
    for (i8 i = 0; i < 4; i++)
        server_model_request_sector(model, 1, {i, 10, 0});
    server_model_request_sector(model, 2, {20, 20, 0});
    std::vector<i32> peers;
    for (int step = 0; step < 5 && model_terrain_parked(model) > 0; step++) {
        settle();
        for (const Sent& m : sent())
            peers.push_back(m.peer);
    }
    testing::internal::GetCapturedStdout();
    // The second connection's sector comes right after the job that was
    // running when it asked.
    EXPECT_EQ(peers, (std::vector<i32>{1, 2, 1, 1, 1}));
}

TEST_F(ParkedTerrain, InstalledSectorsEvictOldOnesAndReuseTheirBlocks)
{
    use_workers(2);
    model->sector_limit = 3;
    testing::internal::CaptureStdout();
    for (i8 i = 0; i < 10; i++)
        server_model_request_sector(model, 1, {i, -9, 0});
    std::vector<Sent> got;
    for (int step = 0; step < 20 && model_terrain_parked(model) > 0; step++) {
        settle();
        for (Sent& m : sent())
            got.push_back(m);
        EXPECT_LE(model->world.chunk_graph.sector_count, 3u);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 10u);
    for (u64 i = 0; i < got.size(); i++) {
        PacketRecord r = test_parse(got[i].bytes);
        EXPECT_EQ(r.sector.key.sx, (i8)i);
        EXPECT_GT(r.sector.count, 0u) << "refused " << i;
        packet_record_free(&r);
    }
    // Blocks in the store and spare ones: no more than the budget and one
    // per worker were ever made.
    EXPECT_LE(model->world.chunk_graph.sector_count + model->pool.spare_blocks.count, 3u + 2u);
}

TEST_F(ParkedTerrain, AConnectionWithItsMostRequestsParkedSendsNothingMore)
{
    use_workers(1);
    std::vector<u8> bytes;
    for (int i = 0; i < 70; i++)
        bytes = concat(bytes, req_sector((i8)(i % 10), (i8)(i / 10)));
    bytes = concat(bytes, test_wire(relay_id(5))); // waits behind the requests
    testing::internal::CaptureStdout();
    receive(1, bytes);
    EXPECT_EQ(model_terrain_parked(model), TERRAIN_MAX_PARKED);
    EXPECT_FALSE(model_terrain_may_take(model, 1));
    EXPECT_TRUE(sent().empty());
    receive(1, test_wire(relay_id(6))); // held behind the rest
    std::vector<Sent> got;
    for (int step = 0; step < 100 && got.size() < 72; step++) {
        settle();
        packet_man_resume_stalled(pm);
        EXPECT_LE(model_terrain_parked(model), TERRAIN_MAX_PARKED);
        for (Sent& m : sent())
            got.push_back(m);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 72u);
    std::vector<u64> relays;
    int answered = 0;
    for (u64 i = 0; i < got.size(); i++) {
        if (got[i].peer == -1) {
            relays.push_back(i);
            continue;
        }
        PacketRecord r = test_parse(got[i].bytes);
        ASSERT_EQ(r.type, PACKET_SECTOR) << i;
        EXPECT_EQ(r.sector.key.sx, answered % 10);
        EXPECT_EQ(r.sector.key.sy, answered / 10);
        answered++;
        packet_record_free(&r);
    }
    EXPECT_EQ(answered, 70);
    // The relays were handled only once the last requests had room: after
    // at least the first six answers, and in the order they came.
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_GE(relays[0], 70u - TERRAIN_MAX_PARKED);
    EXPECT_EQ(got[relays[0]].bytes, test_wire(relay_id(5)));
    EXPECT_EQ(got[relays[1]].bytes, test_wire(relay_id(6)));
}

// A sector answered from a job counts as received once it has gone out.
TEST_F(ParkedTerrain, AnAnswerFromAJobMakesItsSectorReceived)
{
    use_workers(1);
    testing::internal::CaptureStdout();
    server_model_request_sector(model, 1, {-9, 3, 0});
    EXPECT_FALSE(model_terrain_has_received(model, 1, {-9, 3, 0}));
    settle();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(model_terrain_has_received(model, 1, {-9, 3, 0}));
}

// Each packet that acts on the world, sent on a received sector that stays,
// and on one the budget evicted meanwhile: the second waits for the workers
// (nothing of it happens at once, the connection's later input waits
// behind it) and then does exactly what the first did.
class ParkedTerrainEdit : public ParkedTerrain {
  protected:
    static constexpr SectorKey KEY = {-6, 5, 0};

    ActOutcome act(const std::vector<u8>& packet, SectorFate fate)
    {
        use_workers(2);
        model->sector_limit = 8;
        fetch(1, KEY);
        if (fate == SectorFate::EVICTED)
            evict(KEY);
        testing::internal::CaptureStdout();
        receive(1, packet);
        ActOutcome out;
        out.sent = sent();
        if (fate == SectorFate::EVICTED) {
            EXPECT_EQ(model_terrain_parked(model), 1u);
            EXPECT_FALSE(model_terrain_may_take(model, 1));
            for (const Sent& m : out.sent)
                EXPECT_EQ(m.bytes[0], PACKET_STAMP_ACK) << "only a list's tag goes out at once";
        }
        settle_all();
        server_model_run_directs(model);
        out.lines = testing::internal::GetCapturedStdout();
        for (Sent& m : sent())
            out.sent.push_back(m);
        const u8* block = stored(KEY);
        if (block)
            out.block.assign(block, block + SECTOR_BLOCK_BYTES);
        return out;
    }
    // The fixture over again, for a second world.
    void start_over()
    {
        TearDown();
        SetUp();
    }
};

TEST_F(ParkedTerrainEdit, AnEditWhoseSectorCameBackDoesWhatItDidOnASectorThatStayed)
{
    const ChunkPos chunk = corner_chunk(KEY);
    const VoxelPos sky = sky_voxel(chunk);
    PacketRecord command = test_parse(glob_wire(sky, sky));
    command.glob.brush.kind = BRUSH_KIND_WORK_COMMAND;
    PacketRecord place = {};
    place.type = PACKET_HANDLE;
    place.handle.handle = {HANDLE_MOB, 77}; // no such mob: passed on as it is
    place.handle.action = HANDLE_PLACE;
    place.handle.pos = sky;
    PacketRecord direct = {};
    direct.type = PACKET_DIRECT;
    direct.direct = {41, sky}; // no such mirbo: reported
    struct Case {
        const char* name;
        std::vector<u8> packet;
    } cases[] = {
        {"box", glob_wire(sky, sky)},
        {"list", stamp_wire({chunk, ChunkPos{(i16)(chunk.x + 1), chunk.y, chunk.z}})},
        {"work command", test_wire(command)},
        {"place", test_wire(place)},
        {"direction", test_wire(direct)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActOutcome stayed = act(c.packet, SectorFate::STAYS);
        start_over();
        ActOutcome came_back = act(c.packet, SectorFate::EVICTED);
        start_over();
        EXPECT_FALSE(stayed.block.empty());
        EXPECT_EQ(came_back.lines, stayed.lines);
        EXPECT_TRUE(came_back.sent == stayed.sent);
        EXPECT_TRUE(came_back.block == stayed.block);
    }
    // The box did change the sector.
    ActOutcome box = act(cases[0].packet, SectorFate::EVICTED);
    ASSERT_FALSE(box.block.empty());
    EXPECT_EQ(box.block[sky_index(chunk)], VOXEL_SCAFFOLD);
    ASSERT_EQ(box.sent.size(), 2u);
    EXPECT_EQ(box.sent[0].bytes[0], PACKET_CHUNK);
    EXPECT_EQ(box.sent[1].bytes[0], PACKET_CHUNK_BROADCAST);
}

// A parked edit keeps its place in its connection's order: after the
// requests parked before it, before everything the connection sent after
// it; another connection is served meanwhile.
TEST_F(ParkedTerrain, AParkedEditKeepsItsConnectionsOrder)
{
    use_workers(2);
    model->sector_limit = 8;
    const SectorKey evicted = {3, -4, 0};
    fetch(1, evicted);
    fetch(1, {4, -4, 0}); // stays
    evict(evicted);
    const VoxelPos sky = sky_voxel(corner_chunk(evicted));
    PacketRecord chunk = {};
    chunk.type = PACKET_REQ_CHUNK;
    chunk.req_chunk.pos = corner_chunk({4, -4, 0});
    std::vector<u8> bytes = concat(req_sector(-2, 9), glob_wire(sky, sky));
    bytes = concat(bytes, test_wire(relay_id(5)));
    bytes = concat(bytes, test_wire(chunk));
    testing::internal::CaptureStdout();
    receive(1, bytes);
    EXPECT_EQ(model_terrain_parked(model), 2u);
    EXPECT_TRUE(sent().empty());
    receive(2, test_wire(relay_id(6)));
    std::vector<Sent> other = sent();
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].peer, -2);
    settle_all();
    testing::internal::GetCapturedStdout();
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].bytes[0], PACKET_SECTOR); // the request parked before the edit
    EXPECT_EQ(got[0].peer, 1);
    EXPECT_EQ(got[1].bytes[0], PACKET_CHUNK); // the edit's change, to its sender
    EXPECT_EQ(got[1].peer, 1);
    EXPECT_EQ(got[2].bytes[0], PACKET_CHUNK_BROADCAST);
    EXPECT_EQ(got[3].bytes, test_wire(relay_id(5)));
    EXPECT_EQ(got[4].bytes[0], PACKET_CHUNK);
    EXPECT_EQ(got[4].peer, 1);
    EXPECT_TRUE(has_scaffold(evicted));
}

// A connection that leaves drops what it had parked; the jobs already
// running still install their sectors, and nothing is left behind.
// An edit that waits for its sector when its connection closes is still
// applied: the leave waits for it, and the relay behind it is handled too.
TEST_F(ParkedTerrain, AConnectionThatLeavesHasItsParkedEditAppliedFirst)
{
    use_workers(1);
    model->sector_limit = 8;
    const SectorKey key = {-1, -7, 0};
    fetch(1, key);
    evict(key);
    const VoxelPos sky = sky_voxel(corner_chunk(key));
    testing::internal::CaptureStdout();
    receive(1, concat(glob_wire(sky, sky), test_wire(relay_id(5))));
    EXPECT_EQ(model_terrain_parked(model), 1u);
    server_model_connection_event(model, -1);
    server_model_finish_leaves(model);
    EXPECT_EQ(model_terrain_parked(model), 1u) << "the leave waits for the edit";
    settle();
    packet_man_resume_stalled(pm);
    server_model_finish_leaves(model);
    testing::internal::GetCapturedStdout();
    std::vector<Sent> got = sent();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().bytes[0], PACKET_PLAYER_LEAVE) << "the leave comes last";
    EXPECT_GT(got.size(), 1u) << "the edit went out before it";
    EXPECT_EQ(model_terrain_parked(model), 0u);
    EXPECT_EQ(model->terrain.running.count, 0u);
}

// A packet waits for all its sectors at once: one that came back stays while
// the others are generated, so that no request (nor another packet) takes
// its room meanwhile.
TEST_F(ParkedTerrain, TheSectorsAParkedEditWaitsForStayInMemory)
{
    use_workers(1);
    model->sector_limit = 8;
    const SectorKey first = {12, -8, 0}, second = {13, -8, 0};
    fetch(1, first);
    fetch(1, second);
    evict(first);
    evict(second);
    fetch(2, {-12, -8, 0});
    pin(corner_chunk({-12, -8, 0}));
    model->sector_limit = 3; // the edited sector and the edit's two
    ChunkPos left = corner_chunk(first);
    left.x = (i16)(left.x + 7);
    testing::internal::CaptureStdout();
    receive(1, glob_wire(sky_voxel(left), sky_voxel(corner_chunk(second))));
    settle(); // the first is back, the second's job runs
    ASSERT_TRUE(resident(first));
    // Another connection's new sector finds no room but the edit's.
    server_model_request_sector(model, 2, {-30, 5, 0});
    EXPECT_TRUE(resident(first));
    settle_all();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has_scaffold(first));
    EXPECT_TRUE(has_scaffold(second));
}

// Room for every sector of a packet is checked before any is generated: a
// packet that can never get it is refused at once, with its line.
TEST_F(ParkedTerrain, AnEditThatCanNeverGetRoomIsRefusedAtOnce)
{
    use_workers(2);
    model->sector_limit = 8;
    fetch(1, {10, 1, 0});
    fetch(1, {11, 1, 0});
    evict({10, 1, 0});
    evict({11, 1, 0});
    // One edited sector fills the store but for one place.
    fetch(2, {-10, 1, 0});
    pin(corner_chunk({-10, 1, 0}));
    model->sector_limit = 2;
    ChunkPos left = corner_chunk({10, 1, 0});
    left.x = (i16)(left.x + 7);
    std::string out = edit(1, glob_wire(sky_voxel(left), sky_voxel(corner_chunk({11, 1, 0}))));
    EXPECT_NE(out.find("Server (1) PACKET GLOB refused: sector not loaded"), std::string::npos) << out;
    EXPECT_EQ(model_terrain_parked(model), 0u);
    EXPECT_EQ(model->terrain.running.count, 0u);
    EXPECT_TRUE(model_terrain_may_take(model, 1));
    EXPECT_EQ(model->world.chunk_graph.sector_count, 1u);
}

// Saved regions that the budget sends to disk whole, with a save folder of
// their own: what comes back through the file must be what left.
class RegionsOnDisk : public ParkedTerrain {
  protected:
    std::unique_ptr<SaveFolder> folder;

    void use_save(u32 workers, u64 budget)
    {
        folder = std::make_unique<SaveFolder>();
        use_workers(workers);
        model->save_man.saving_refused = 0;
        model->sector_limit = budget;
    }
    void TearDown() override
    {
        ParkedTerrain::TearDown();
        folder.reset();
    }
    // A scaffold placed by the connection on the sector, through its
    // packet. No tick runs, so the water step never clears its chunk's flag:
    // a burst of edits, as a full budget meets it.
    void place_scaffold(u32 connection, SectorKey key)
    {
        const VoxelPos sky = sky_voxel(corner_chunk(key));
        edit(connection, glob_wire(sky, sky));
        settle_all();
        sent();
    }
    void save_and_send_to_disk(SectorKey key)
    {
        ASSERT_TRUE(save_man_save(&model->save_man));
        ChunkGraph* cg = &model->world.chunk_graph;
        i32 region = chunk_graph_find_region(cg, chunk_graph_region_key(key));
        ASSERT_GE(region, 0);
        ASSERT_TRUE(chunk_graph_region_evictable(cg, (u32)region));
        chunk_graph_evict_region(cg, (u32)region);
        ASSERT_FALSE(resident(key));
    }
    // The connection's answer to a sector request, after the workers.
    std::vector<u8> answer_after_workers(u32 connection, SectorKey key)
    {
        testing::internal::CaptureStdout();
        server_model_request_sector(model, connection, key);
        std::vector<Sent> at_once = sent();
        settle_all();
        testing::internal::GetCapturedStdout();
        std::vector<Sent> got = sent();
        EXPECT_TRUE(at_once.empty()) << "a region on disk is read by a worker";
        return got.size() == 1 ? got[0].bytes : std::vector<u8>{};
    }
};

TEST_F(RegionsOnDisk, ARequestForASectorOnDiskIsAnsweredAsBeforeItLeft)
{
    use_save(2, 64);
    const SectorKey key = {20, 20, 0};
    fetch(1, key);
    place_scaffold(1, key);
    std::vector<u8> before = answer(1, key);
    ASSERT_FALSE(before.empty());
    save_and_send_to_disk(key);
    EXPECT_TRUE(chunk_graph_region_on_disk(&model->world.chunk_graph, chunk_graph_region_key(key)));
    std::vector<u8> after = answer_after_workers(2, key);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(has_scaffold(key));
    EXPECT_FALSE(chunk_graph_region_on_disk(&model->world.chunk_graph, chunk_graph_region_key(key)));
}

TEST_F(RegionsOnDisk, AnEditOnARegionOnDiskWaitsForItsFile)
{
    use_save(2, 64);
    const SectorKey key = {20, 20, 0};
    fetch(1, key);
    place_scaffold(1, key);
    save_and_send_to_disk(key);
    // A second scaffold one column over, on terrain the connection was sent.
    ChunkPos next = corner_chunk(key);
    next.x = (i16)(next.x + 1);
    std::string out = edit(1, glob_wire(sky_voxel(next), sky_voxel(next)));
    EXPECT_EQ(model_terrain_parked(model), 1u) << out;
    settle_all();
    const u8* block = stored(key);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[sky_index(corner_chunk(key))], VOXEL_SCAFFOLD) << "the edit from the file";
    EXPECT_EQ(block[sky_index(next)], VOXEL_SCAFFOLD) << "the edit that waited";
}

// Several workers build a region's sectors, one each; the region comes
// back whole, every sector as it left.
TEST_F(RegionsOnDisk, ARegionOfSeveralEditedSectorsComesBackWhole)
{
    use_save(3, 64);
    const SectorKey keys[3] = {{20, 20, 0}, {21, 22, 0}, {23, 23, 0}};
    std::vector<std::vector<u8>> before;
    for (SectorKey key : keys) {
        fetch(1, key);
        place_scaffold(1, key);
    }
    for (SectorKey key : keys)
        before.push_back(answer(1, key));
    save_and_send_to_disk(keys[0]);
    for (SectorKey key : keys)
        ASSERT_FALSE(resident(key));
    std::vector<u8> first = answer_after_workers(2, keys[1]);
    EXPECT_EQ(first, before[1]);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_TRUE(resident(keys[i])) << "installed together";
        EXPECT_EQ(answer(2, keys[i]), before[i]) << i;
    }
}

// A file damaged while its region was out: one line for the file, the
// sectors as the seed makes them.
TEST_F(RegionsOnDisk, AFileDamagedWhileOutGivesOneLineAndUneditedTerrain)
{
    use_save(3, 64);
    const SectorKey keys[2] = {{20, 20, 0}, {22, 21, 0}};
    for (SectorKey key : keys) {
        fetch(1, key);
        place_scaffold(1, key);
    }
    save_and_send_to_disk(keys[0]);
    FILE* f = fopen("save0/region_5_5.chunks", "r+b");
    ASSERT_NE(f, nullptr);
    fputc(0xFF, f); // the payload size
    fclose(f);
    testing::internal::CaptureStdout();
    server_model_request_sector(model, 2, keys[1]);
    settle_all();
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<Sent> got = sent();
    ASSERT_EQ(got.size(), 1u);
    const std::string line = "invalid chunk file save0/region_5_5.chunks";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << "one line for the file: " << out;
    EXPECT_TRUE(std::filesystem::exists("save0/region_5_5.chunks.bad-1"));
    PacketRecord r = test_parse(got[0].bytes);
    ASSERT_EQ(r.sector.count, fresh_chunks(keys[1]));
    packet_record_free(&r);
    EXPECT_FALSE(has_scaffold(keys[1]));
}

// Edited sectors fill the budget: the next sector saves the world and takes
// the room of a saved region, which comes back with its edit.
TEST_F(RegionsOnDisk, AFullBudgetOfUnsavedEditsSavesAndThenEvicts)
{
    use_save(2, 4);
    const SectorKey edited[4] = {{20, 20, 0}, {24, 20, 0}, {28, 20, 0}, {32, 20, 0}};
    for (SectorKey key : edited) {
        fetch(1, key);
        place_scaffold(1, key);
    }
    ASSERT_EQ(model->world.chunk_graph.sector_count, 4u);
    ASSERT_FALSE(std::filesystem::exists("save0/mirbo.world"));
    std::vector<u8> fresh = answer_after_workers(2, {-20, 20, 0});
    PacketRecord r = test_parse(fresh);
    EXPECT_GT(r.sector.count, 0u) << "the new sector got room";
    packet_record_free(&r);
    EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world")) << "the budget saved";
    EXPECT_LE(model->world.chunk_graph.sector_count, 4u);
    u32 on_disk = 0;
    for (SectorKey key : edited)
        on_disk += chunk_graph_region_on_disk(&model->world.chunk_graph, chunk_graph_region_key(key)) ? 1 : 0;
    EXPECT_GE(on_disk, 1u);
    // The first edited sector (the least recently used) comes back with its
    // scaffold.
    std::vector<u8> back = answer_after_workers(1, edited[0]);
    ASSERT_FALSE(back.empty());
    EXPECT_TRUE(has_scaffold(edited[0]));
}

u64 lines_of(const std::string& text, const std::string& what)
{
    u64 n = 0;
    for (u64 at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The sector's region is saved: nothing of it waits for a save, and its
// chunk file is in save0.
void expect_region_saved(const ServerModel* model, SectorKey key)
{
    const ChunkGraph* cg = &model->world.chunk_graph;
    i32 region = chunk_graph_find_region(cg, chunk_graph_region_key(key));
    ASSERT_GE(region, 0);
    EXPECT_EQ(cg->region_unsaved[region], 0);
    char* name = save_region_name(chunk_graph_region_key(key), "chunks");
    EXPECT_TRUE(std::filesystem::exists(std::string("save0/") + name)) << name;
    free(name);
}

// A save request while a save is being written waits for it, and then for
// the gap after it, and saves what changed meanwhile: each request gets its
// lines, none is lost, and the world went on throughout.
TEST_F(RegionsOnDisk, ASaveRequestedWhileASaveIsWrittenWaitsForItThenSaves)
{
    use_save(2, 64);
    g_test_clock_ms = 100000.0;
    model->save_man.clock_ms = test_clock;
    model->playhead = 0; // no tick: each step's messages are its own
    const SectorKey first = {20, 20, 0};
    const SectorKey second = {24, 20, 0};
    fetch(1, first);
    place_scaffold(1, first);
    auto step = [&](bool request) {
        testing::internal::CaptureStdout();
        if (request)
            server_model_request_save(model);
        server_model_step(model);
        sent();
        return testing::internal::GetCapturedStdout();
    };
    auto step_until_saved = [&](u64 saves, std::string* out) {
        for (int i = 0; i < 200 && lines_of(*out, "server model: world saved\n") < saves; i++)
            *out += step(false);
        return lines_of(*out, "server model: world saved\n") == saves;
    };
    test_hold_writer();
    std::string out = step(true);
    ASSERT_TRUE(test_writer_held()) << out;
    fetch(1, second);
    place_scaffold(1, second);
    out += step(true);
    EXPECT_EQ(lines_of(out, "server model: saving world\n"), 1u) << "the second request waits: " << out;
    EXPECT_EQ(model->save_request, 1);
    test_release_writer();
    ASSERT_TRUE(step_until_saved(1, &out)) << out;
    out += step(false);
    EXPECT_EQ(lines_of(out, "server model: saving world\n"), 1u) << "a second after the first: " << out;
    g_test_clock_ms += SERVER_MODEL_SAVE_GAP_MS;
    ASSERT_TRUE(step_until_saved(2, &out)) << out;
    EXPECT_EQ(lines_of(out, "server model: saving world\n"), 2u) << out;
    EXPECT_EQ(model->save_request, 0);
    for (SectorKey key : {first, second})
        expect_region_saved(model, key);
}

// A save asked for within a second of the last one waits for that second's
// end; a quit meanwhile makes it at once, with its lines, and it holds the
// edit made since.
TEST_F(RegionsOnDisk, ASaveWaitingForTheGapAfterTheLastIsMadeAtTheQuit)
{
    use_save(2, 64);
    g_test_clock_ms = 100000.0;
    model->save_man.clock_ms = test_clock;
    model->playhead = 0; // no tick
    ASSERT_TRUE(server_model_request_save(model));
    std::string out;
    for (int i = 0; i < 200 && lines_of(out, "server model: world saved\n") == 0; i++) {
        testing::internal::CaptureStdout();
        server_model_step(model);
        out += testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(lines_of(out, "server model: world saved\n"), 1u) << out;
    const SectorKey key = {20, 20, 0};
    fetch(1, key);
    place_scaffold(1, key);
    ASSERT_TRUE(server_model_request_save(model));
    testing::internal::CaptureStdout();
    server_model_step(model);
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(lines_of(out, "server model: saving world\n"), 0u) << "within the gap: " << out;
    server_model_request_quit(model, SERVER_MODEL_QUIT_DROP_WORLD);
    testing::internal::CaptureStdout();
    server_model_run(model);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "server model: saving world\nserver model: world saved\n");
    EXPECT_EQ(model->save_request, 0);
    expect_region_saved(model, key);
}

// Edits waiting for their terrain when the thread ends: the one parked for
// its evicted sector and those held behind it, a chunk request among them.
// The thread's end applies them all unless its world is dropped unsaved;
// what it has no time left for is dropped with one line counting the edits
// (not the request, nor a packet cut short).
// Only a hang ends the thread's end here: a loaded machine may need longer
// than a server's own bound (SERVER_MODEL_STOP_EDITS_MS).
const f64 STOP_EDITS_HANG_MS = 600000.0;

TEST_F(RegionsOnDisk, TheThreadsEndAppliesTheEditsThatWaitForTheirTerrain)
{
    const SectorKey keys[3] = {{20, 20, 0}, {24, 20, 0}, {28, 20, 0}};
    enum class Before {
        NOTHING,
        SAVE_ASKED,
        CONNECTION_CLOSED
    };
    struct Case {
        const char* name;
        ServerModelQuit quit;
        Before before;
        f64 stop_edits_ms;
        bool applied;
        const char* dropped; // the line, or null for none
    } cases[] = {
        {"a stop that saves", SERVER_MODEL_QUIT_KEEP_WORLD, Before::NOTHING, STOP_EDITS_HANG_MS, true,
         nullptr},
        {"its connection closed", SERVER_MODEL_QUIT_KEEP_WORLD, Before::CONNECTION_CLOSED, STOP_EDITS_HANG_MS,
         true, nullptr},
        {"a quit that drops the world", SERVER_MODEL_QUIT_DROP_WORLD, Before::NOTHING, STOP_EDITS_HANG_MS,
         false, nullptr},
        {"a save asked for before that quit", SERVER_MODEL_QUIT_DROP_WORLD, Before::SAVE_ASKED,
         STOP_EDITS_HANG_MS, true, nullptr},
        {"no time left", SERVER_MODEL_QUIT_KEEP_WORLD, Before::NOTHING, 0.0, false,
         "server model: 3 waiting edits dropped at the stop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_save(1, 8);
        model->stop_edits_ms = c.stop_edits_ms;
        for (SectorKey key : keys) {
            fetch(1, key);
            evict(key);
        }
        PacketRecord chunk = {};
        chunk.type = PACKET_REQ_CHUNK;
        chunk.req_chunk.pos = corner_chunk(keys[0]);
        std::vector<u8> bytes = glob_wire(sky_voxel(corner_chunk(keys[0])), sky_voxel(corner_chunk(keys[0])));
        bytes = concat(bytes, test_wire(chunk));
        for (u32 i = 1; i < 3; i++)
            bytes =
                concat(bytes, glob_wire(sky_voxel(corner_chunk(keys[i])), sky_voxel(corner_chunk(keys[i]))));
        std::vector<u8> cut = glob_wire(sky_voxel(corner_chunk(keys[0])), sky_voxel(corner_chunk(keys[0])));
        cut.resize(cut.size() / 2);
        edit(1, concat(bytes, cut));
        ASSERT_EQ(model_terrain_parked_packets(model), 1u);
        if (c.before == Before::SAVE_ASKED)
            server_model_request_save(model);
        if (c.before == Before::CONNECTION_CLOSED)
            server_model_connection_event(model, -1);
        server_model_request_quit(model, c.quit);
        testing::internal::CaptureStdout();
        server_model_run(model);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(lines_of(out, "dropped at the stop"), c.dropped ? 1u : 0u) << out;
        if (c.dropped) {
            EXPECT_NE(out.find(c.dropped), std::string::npos) << out;
        }
        const bool saves = c.before == Before::SAVE_ASKED;
        EXPECT_EQ(lines_of(out, "server model: world saved\n"), saves ? 1u : 0u) << out;
        for (SectorKey key : keys)
            EXPECT_EQ(has_scaffold(key), c.applied) << (int)key.sx;
        std::vector<Sent> got = sent();
        if (c.before == Before::CONNECTION_CLOSED) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().bytes[0], PACKET_PLAYER_LEAVE) << "the leave after the edits";
        }
        EXPECT_EQ(std::filesystem::exists("save0/mirbo.world"), saves) << "the end saves only what was asked";
        TearDown();
        SetUp();
    }
}

// The types routed to the world are what the stop waits for and counts:
// one of each, held behind an edit parked for its evicted sector when the
// stop has no time left, is counted with it; and each has its case in the
// world's handler, which reports a type routed to it that it does not know.
TEST_F(RegionsOnDisk, EveryTypeRoutedToTheWorldIsAWaitingEditAtTheStop)
{
    const SectorKey key = {20, 20, 0};
    std::set<u8> routed;
    for (const packet_test::PacketCase& c : packet_test::packet_cases()) {
        const u8 type = c.record.type;
        if (!packet_man_routes_to_world(type) || !routed.insert(type).second)
            continue;
        SCOPED_TRACE(c.name);
        use_save(1, 8);
        model->stop_edits_ms = 0.0;
        PacketRecord record = c.record;
        testing::internal::CaptureStdout();
        server_model_act_on_world(model, 1, &record);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("does not act on the world"), std::string::npos) << out;
        sent();
        fetch(1, key);
        evict(key);
        edit(1, concat(glob_wire(sky_voxel(corner_chunk(key)), sky_voxel(corner_chunk(key))), c.bytes));
        ASSERT_EQ(model_terrain_parked_packets(model), 1u);
        server_model_request_quit(model, SERVER_MODEL_QUIT_KEEP_WORLD);
        testing::internal::CaptureStdout();
        server_model_run(model);
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("server model: 2 waiting edits dropped at the stop\n"), std::string::npos) << out;
        TearDown();
        SetUp();
    }
    u64 types_routed = 0;
    for (u32 type = 0; type < PACKET_TYPE_COUNT; type++)
        types_routed += packet_man_routes_to_world((u8)type) ? 1 : 0;
    EXPECT_GT(types_routed, 0u);
    EXPECT_EQ(routed.size(), types_routed) << "a type routed to the world has a packet case";
}

// Edits that fill the budget at the thread's end save to make room at once,
// however short a time after the last save: the world is about to be saved
// anyway, and an edit refused for the gap would be lost.
TEST_F(RegionsOnDisk, TheThreadsEndSavesForRoomWithoutWaitingForTheGap)
{
    use_save(1, 2);
    model->stop_edits_ms = STOP_EDITS_HANG_MS;
    g_test_clock_ms = 100000.0;
    model->save_man.clock_ms = test_clock;
    const SectorKey keys[3] = {{20, 20, 0}, {24, 20, 0}, {28, 20, 0}};
    for (SectorKey key : keys) {
        fetch(1, key);
        evict(key);
    }
    std::vector<u8> bytes;
    for (SectorKey key : keys)
        bytes = concat(bytes, glob_wire(sky_voxel(corner_chunk(key)), sky_voxel(corner_chunk(key))));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server_model_save(model));
    receive(1, bytes);
    ASSERT_EQ(model_terrain_parked_packets(model), 1u);
    ASSERT_LT(g_test_clock_ms, model->next_save_ms) << "within the gap after a save";
    server_model_request_quit(model, SERVER_MODEL_QUIT_KEEP_WORLD);
    server_model_run(model);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
    EXPECT_EQ(lines_of(out, "saving: the sector budget is full of unsaved edits\n"), 1u) << out;
    EXPECT_TRUE(has_scaffold(keys[2]));
    for (SectorKey key : {keys[0], keys[1]})
        expect_region_saved(model, key);
}

// A budget full of unsaved edits over a folder that cannot be written, on
// the test's clock (the save manager's): each new sector asks for a save.
class FailingSaves : public RegionsOnDisk {
  protected:
    const SectorKey edited[4] = {{20, 20, 0}, {24, 20, 0}, {28, 20, 0}, {32, 20, 0}};

    void fill_budget_and_refuse_writes()
    {
        use_save(2, 4);
        g_test_clock_ms = 100000.0;
        model->save_man.clock_ms = test_clock;
        for (SectorKey key : edited) {
            fetch(1, key);
            place_scaffold(1, key);
        }
        ASSERT_EQ(model->world.chunk_graph.sector_count, 4u);
        util_file_set_open_fault(test_refuse_writes);
    }
    void TearDown() override
    {
        util_file_set_open_fault(nullptr);
        RegionsOnDisk::TearDown();
    }
    // A request for a sector the store has no room for, its lines.
    std::string request_new_sector(i8 column)
    {
        testing::internal::CaptureStdout();
        server_model_request_sector(model, 2, {(i8)-20, column, 0});
        settle_all();
        sent();
        return testing::internal::GetCapturedStdout();
    }
    bool all_saved()
    {
        const ChunkGraph* cg = &model->world.chunk_graph;
        for (SectorKey key : edited) {
            i32 region = chunk_graph_find_region(cg, chunk_graph_region_key(key));
            if (region >= 0 && cg->region_unsaved[region])
                return false;
        }
        return true;
    }
};

// While saves fail, the forced save waits a second, then twice as long
// after each failure, up to a minute; the requests meanwhile are refused at
// once. Once the folder takes files, the next forced save writes every
// unsaved edit and the gap is a second again.
TEST_F(FailingSaves, TheForcedSaveBacksOffToAMinuteAndSavesEverythingOnceItCan)
{
    fill_budget_and_refuse_writes();
    const f64 start = g_test_clock_ms;
    const std::string forced = "saving: the sector budget is full of unsaved edits\n";
    std::vector<f64> tries;
    std::string out;
    for (int step = 0; step <= 800; step++) { // 200 s in quarter seconds
        g_test_clock_ms = start + 250.0 * step;
        std::string lines = request_new_sector((i8)(step % 8));
        if (lines.find(forced) != std::string::npos)
            tries.push_back((g_test_clock_ms - start) / 1000.0);
        out += lines;
    }
    EXPECT_EQ(tries, (std::vector<f64>{0, 1, 3, 7, 15, 31, 63, 123, 183})) << out;
    EXPECT_EQ(lines_of(out, "server model: world not saved\n"), tries.size()) << out;
    EXPECT_EQ(lines_of(out, "sector limit reached"), 1u) << out;
    EXPECT_EQ(model->world.chunk_graph.sector_count, 4u) << "every request was refused";
    EXPECT_FALSE(all_saved());
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world"));

    util_file_set_open_fault(nullptr);
    g_test_clock_ms = start + 183000.0 + SERVER_MODEL_FORCED_SAVE_MAX_GAP_MS - 1.0;
    EXPECT_EQ(request_new_sector(0).find(forced), std::string::npos) << "still within the minute";
    g_test_clock_ms += 1.0;
    std::string saved = request_new_sector(0);
    EXPECT_EQ(saved, forced) << "a forced save that works says why it saved, and nothing more";
    EXPECT_TRUE(all_saved());
    EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world"));
    for (SectorKey key : edited) {
        char* name = save_region_name(chunk_graph_region_key(key), "chunks");
        EXPECT_TRUE(std::filesystem::exists(std::string("save0/") + name)) << name;
        free(name);
    }
    EXPECT_EQ(model->next_forced_save_ms - g_test_clock_ms, SERVER_MODEL_SAVE_GAP_MS);
}

// Twenty seconds of a folder that cannot be written, with the budget full
// and a console save every five seconds: a few dozen lines, the first of
// them naming the temporaries and the reason.
TEST_F(FailingSaves, TwentySecondsOfFailingSavesPrintAFewLines)
{
    fill_budget_and_refuse_writes();
    const f64 start = g_test_clock_ms;
    std::string out;
    for (int step = 0; step < 200; step++) { // 20 s in tenths
        g_test_clock_ms = start + 100.0 * step;
        out += request_new_sector((i8)(step % 8));
        if (step % 50 == 25) {
            testing::internal::CaptureStdout();
            server_model_save(model);
            out += testing::internal::GetCapturedStdout();
        }
    }
    u64 lines = lines_of(out, "\n");
    EXPECT_LE(lines, 60u) << out;
    EXPECT_EQ(lines_of(out, "\n\n"), 0u) << out;
    const u64 files = lines_of(out, ".new: Permission denied\n");
    EXPECT_GE(files, 4u) << "each region's chunk file, once" << out;
    char* name = save_region_name(chunk_graph_region_key(edited[0]), "chunks");
    const std::string first_region =
        std::string("failed to write save0/") + name + ".new: Permission denied\n";
    free(name);
    EXPECT_EQ(lines_of(out, first_region), 1u) << out;
    EXPECT_GE(lines_of(out, "saving: the sector budget is full of unsaved edits\n"), 2u) << out;
    EXPECT_EQ(lines_of(out, "server model: world not saved\n"),
              lines_of(out, "saving: the sector budget") + lines_of(out, "server model: saving world"))
        << out;
    EXPECT_GE(lines_of(out, "the save failed again: "), 1u) << out;
}

TEST_F(PacketManager, HandleKindsTheServerDoesNotKnowAreReportedAndPassedOn)
{
    PacketRecord r = {};
    r.type = PACKET_HANDLE;
    r.handle.player_id = 2;
    r.handle.handle = {HANDLE_ZONE, 0};
    r.handle.action = HANDLE_PLACE;
    r.handle.pos = {1, 1, 1, 1, 1, 1, 0};
    std::vector<u8> bytes = test_wire(r);
    testing::internal::CaptureStdout();
    receive(2, bytes);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server (2) PACKET HANDLE 4 0"), std::string::npos);
    EXPECT_NE(out.find("unhandled server grab packet"), std::string::npos);
    EXPECT_EQ(sent(), (std::vector<Sent>{{0, bytes}}));
    EXPECT_EQ(model->world.handle_serial, 1u);
}

} // namespace
