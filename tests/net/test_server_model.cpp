// The whole server in this process (network thread, model thread and world,
// started through the host operations) with clients on loopback.
#include "base/qb_timer.h"
#include "net/server_fixture.h"
#include "net/server_test_support.h"
#include "support/in_process_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

class RunningServer : public InProcessServerTest {
  protected:
    // Connects and waits until the model has sent the join lists; returns
    // the id of the welcome.
    u32 join(TestClient* c)
    {
        EXPECT_TRUE(c->connect_to(port));
        std::vector<u8> p;
        EXPECT_TRUE(test_take_packet(c, &p));
        EXPECT_EQ(p.size(), 9u);
        EXPECT_EQ(p[0], PACKET_WELCOME);
        if (p.size() != 9)
            return 0;
        u32 id = test_read_u32(&p[1]);
        EXPECT_TRUE(test_take_packet_of(c, PACKET_ZONES, &p));
        return id;
    }

    void console(const PacketRecord& r)
    {
        EXPECT_TRUE(server_model_inject_packet(&app->model, &r));
    }

    void pause(TestClient* c)
    {
        PacketRecord r = {};
        r.type = PACKET_PLAYHEAD;
        r.playhead.value = 0;
        ASSERT_TRUE(c->send_bytes(test_wire(r)));
        std::vector<u8> echo;
        ASSERT_TRUE(test_take_packet_of(c, PACKET_PLAYHEAD, &echo));
        // A tick prepared before the pause may still be on its way.
        c->stays_silent(50);
        c->received.clear();
    }
};

PacketRecord req_chunk(i16 x, i16 y, i16 z)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = {x, y, z};
    return r;
}

PacketRecord req_sector(i8 x, i8 y, i8 z)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = {x, y, z};
    return r;
}

std::vector<u8> concat(std::vector<u8> a, const std::vector<u8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The next n ticks come no faster than the period. A tick comes more than
// its period after the one before, on the model's clock (time_now_ms), and
// a loaded machine only makes it later: so the ticks after a packet sent at
// sent_ms are at most as many periods apart as have passed from then to the
// read of the last. Their numbers count on by one.
void expect_ticks_no_faster(TestClient* c, f64 sent_ms, f64 period_ms, int n)
{
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet_of(c, PACKET_TICK, &p));
    const u64 first = test_read_u64(&p[1]);
    u64 last = first;
    for (int i = 1; i < n; i++) {
        ASSERT_TRUE(test_take_packet_of(c, PACKET_TICK, &p));
        EXPECT_EQ(test_read_u64(&p[1]), last + 1);
        last = test_read_u64(&p[1]);
    }
    const f64 passed_ms = time_now_ms() - sent_ms;
    EXPECT_LT((f64)(last - first) * period_ms, passed_ms)
        << (last - first) << " periods of " << period_ms << " ms in " << passed_ms << " ms";
}

// Skips packets (ticks) until the answer of the given type; nothing else of
// interest may come first.
std::vector<u8> answer_of(TestClient* c, u8 type)
{
    std::vector<u8> p;
    EXPECT_TRUE(test_take_packet_of(c, type, &p)) << "no packet of type " << (int)type;
    return p;
}

TEST_F(RunningServer, JoinSendsTheWelcomeThenTheWorldListsAndTellsTheOthers)
{
    TestClient first;
    EXPECT_EQ(join(&first), 1u);
    pause(&first);
    TestClient second;
    ASSERT_TRUE(second.connect_to(port));
    // Paused, so no tick packets interleave: this is the whole join.
    const u8 expected[] = {PACKET_WELCOME, PACKET_HOUR, PACKET_MIRBOS,
                           PACKET_MOBS,    PACKET_OBJS, PACKET_ZONES};
    std::vector<u8> p;
    for (u8 type : expected) {
        ASSERT_TRUE(test_take_packet(&second, &p));
        EXPECT_EQ(p[0], type);
        if (type == PACKET_WELCOME) {
            EXPECT_EQ(p, test_welcome_bytes(2));
        } else if (type == PACKET_HOUR) {
            EXPECT_EQ(p, (std::vector<u8>{PACKET_HOUR, 0, 0}));
        } else if (type == PACKET_MIRBOS) {
            // The new world's first mirbo.
            PacketRecord mirbos = test_parse(p);
            ASSERT_EQ(mirbos.mirbos.count, 1u);
            EXPECT_EQ(mirbos.mirbos.records[0].id, 1u);
            EXPECT_EQ(mirbos.mirbos.records[0].kind, 18);
            packet_record_free(&mirbos);
        } else {
            EXPECT_EQ(p, (std::vector<u8>{type, 0, 0, 0, 0})); // empty lists
        }
    }
    EXPECT_TRUE(second.stays_silent(100));
    ASSERT_TRUE(test_take_packet(&first, &p));
    EXPECT_EQ(p, (std::vector<u8>{PACKET_PLAYER_JOIN, 2, 0, 0, 0}));
    EXPECT_TRUE(first.stays_silent(100));

    TestClient third;
    EXPECT_EQ(join(&third), 3u);
    EXPECT_EQ(answer_of(&first, PACKET_PLAYER_JOIN), (std::vector<u8>{PACKET_PLAYER_JOIN, 3, 0, 0, 0}));
    EXPECT_EQ(answer_of(&second, PACKET_PLAYER_JOIN), (std::vector<u8>{PACKET_PLAYER_JOIN, 3, 0, 0, 0}));

    second.disconnect();
    EXPECT_EQ(answer_of(&first, PACKET_PLAYER_LEAVE), (std::vector<u8>{PACKET_PLAYER_LEAVE, 2, 0, 0, 0}));
    EXPECT_EQ(answer_of(&third, PACKET_PLAYER_LEAVE), (std::vector<u8>{PACKET_PLAYER_LEAVE, 2, 0, 0, 0}));
}

// The period of each speed is the packet manager tests' (on a clock they
// hold); here the speeds go through the stream, their echo comes back and
// the ticks that follow keep to the speed's period at least.
TEST_F(RunningServer, TicksFollowThePlaySpeed)
{
    TestClient c;
    join(&c);
    struct SpeedCase {
        u8 speed;
        double period_ms;
    };
    const SpeedCase cases[] = {{2, 200}, {3, 100}, {1, 400}};
    u64 last_tick = 0;
    for (const SpeedCase& s : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << (int)s.speed);
        const f64 sent_ms = time_now_ms();
        ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYSPEED, s.speed))));
        std::vector<u8> echo = answer_of(&c, PACKET_PLAYSPEED);
        EXPECT_EQ(echo, (std::vector<u8>{PACKET_PLAYSPEED, s.speed}));
        expect_ticks_no_faster(&c, sent_ms, s.period_ms, 5);
        std::vector<u8> tick = answer_of(&c, PACKET_TICK);
        u64 value = test_read_u64(&tick[1]);
        EXPECT_GT(value, last_tick);
        last_tick = value;
    }
}

TEST_F(RunningServer, PauseStopsTicksStepRunsExactlyOneAndPlayResumes)
{
    TestClient c, other;
    join(&c);
    join(&other);
    pause(&c);
    other.stays_silent(50);
    other.received.clear();
    EXPECT_TRUE(c.stays_silent(600)); // three ticks' time at speed 2

    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYSPEED, 0))));
    std::vector<u8> p;
    for (TestClient* client : {&c, &other}) {
        // The echo to everyone, then the tick's broadcasts.
        const u8 expected[] = {PACKET_PLAYSPEED, PACKET_MIRBOS, PACKET_MOBS, PACKET_TICK};
        for (u8 type : expected) {
            ASSERT_TRUE(test_take_packet(client, &p));
            EXPECT_EQ(p[0], type);
        }
    }
    EXPECT_TRUE(c.stays_silent(600));

    // Playing again runs at speed 2 whatever the speed was before.
    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYSPEED, 3))));
    answer_of(&c, PACKET_PLAYSPEED);
    const f64 sent_ms = time_now_ms();
    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYHEAD, 1))));
    answer_of(&c, PACKET_PLAYHEAD);
    expect_ticks_no_faster(&c, sent_ms, 200, 5);
}

TEST_F(RunningServer, BogusPlayValuesAreReportedAndChangeNothing)
{
    TestClient c;
    join(&c);
    testing::internal::CaptureStdout();
    const f64 sent_ms = time_now_ms();
    ASSERT_TRUE(c.send_bytes(concat(test_wire(test_byte_packet(PACKET_PLAYHEAD, 7)),
                                    test_wire(test_byte_packet(PACKET_PLAYSPEED, 9)))));
    // Both are still passed on to everyone.
    EXPECT_EQ(answer_of(&c, PACKET_PLAYHEAD), (std::vector<u8>{PACKET_PLAYHEAD, 7}));
    EXPECT_EQ(answer_of(&c, PACKET_PLAYSPEED), (std::vector<u8>{PACKET_PLAYSPEED, 9}));
    // Still playing, at speed 2.
    expect_ticks_no_faster(&c, sent_ms, 200, 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bogus playhead received"), std::string::npos);
    EXPECT_NE(out.find("bogus playspeed received"), std::string::npos);
}

// The generator's own answer for a chunk, from a second world of seed 0.
class SeedZeroTerrain {
  public:
    SeedZeroTerrain()
    {
        scratch_stack_init(&scratch);
        procgen_man_init(&procgen);
        procgen_man_seed(&procgen, 0);
        chunk_graph_init(&graph, &procgen, nullptr);
        graph.scratch = &scratch;
    }
    ~SeedZeroTerrain()
    {
        chunk_graph_free(&graph);
        procgen_man_free(&procgen);
        scratch_stack_free(&scratch);
    }
    std::vector<u8> chunk(ChunkPos pos)
    {
        u8 generated = 0;
        u8* v = chunk_graph_get_chunk(&graph, pos, &generated);
        return std::vector<u8>(v, v + CHUNK_VOXELS);
    }

  private:
    ScratchStack scratch = {};
    ProcgenMan procgen = {};
    ChunkGraph graph = {};
};

TEST_F(RunningServer, ChunkRequestsAnswerTheGeneratedTerrainOrEmptyOutsideTheWorld)
{
    TestClient c;
    join(&c);
    SeedZeroTerrain reference;
    struct ChunkCase {
        ChunkPos pos;
        bool exists;
    };
    const ChunkCase cases[] = {
        {{0, 0, 0}, true},  {{0, 0, 1}, true},   {{-1, -1, 2}, true},  {{5, -3, 3}, true},
        {{0, 0, 4}, true},  {{31, 31, 5}, true}, {{-32, 7, 6}, true},  {{40, 40, 7}, true},
        {{0, 0, 8}, false}, {{0, 0, -1}, false}, {{3, 3, 100}, false}, {{2000, 0, 0}, false},
    };
    for (const ChunkCase& k : cases) {
        SCOPED_TRACE(testing::Message() << k.pos.x << "," << k.pos.y << "," << k.pos.z);
        ASSERT_TRUE(c.send_bytes(test_wire(req_chunk(k.pos.x, k.pos.y, k.pos.z))));
        std::vector<u8> p;
        ASSERT_TRUE(test_take_packet_of(&c, k.exists ? PACKET_CHUNK : PACKET_CHUNK_EMPTY, &p));
        PacketRecord r = test_parse(p);
        EXPECT_EQ(r.chunk.revision, 0u);
        EXPECT_EQ(r.chunk.pos.x, k.pos.x);
        EXPECT_EQ(r.chunk.pos.y, k.pos.y);
        EXPECT_EQ(r.chunk.pos.z, k.pos.z);
        if (k.exists) {
            ASSERT_NE(r.chunk.voxels, nullptr);
            EXPECT_TRUE(std::vector<u8>(r.chunk.voxels, r.chunk.voxels + CHUNK_VOXELS) ==
                        reference.chunk(k.pos));
        }
        packet_record_free(&r);
    }
}

TEST_F(RunningServer, SectorRequestsAnswerStoredAndNewSectors)
{
    TestClient c;
    join(&c);
    SeedZeroTerrain reference;

    // Inside the start area: stored, so all 512 chunks in index order.
    ASSERT_TRUE(c.send_bytes(test_wire(req_sector(-1, 0, 0))));
    PacketRecord stored = test_parse(answer_of(&c, PACKET_SECTOR));
    ASSERT_EQ(stored.type, PACKET_SECTOR);
    EXPECT_EQ(stored.sector.count, 512);
    EXPECT_EQ(stored.sector.key.sx, -1);
    for (u32 i = 0; i < stored.sector.count; i++) {
        ChunkPos expected = {(i16)(-8 + (i & 7)), (i16)((i >> 3) & 7), (i16)(i >> 6)};
        ChunkPos got = stored.sector.chunks[i];
        ASSERT_TRUE(got.x == expected.x && got.y == expected.y && got.z == expected.z) << "chunk " << i;
    }
    for (u32 i : {0u, 100u, 511u}) {
        std::vector<u8> want = reference.chunk(stored.sector.chunks[i]);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), stored.sector.voxels + (u64)i * CHUNK_VOXELS)) << i;
    }
    packet_record_free(&stored);

    // Far outside: generated now, so only the chunks with content, which
    // include every chunk of the three full levels.
    ASSERT_TRUE(c.send_bytes(test_wire(req_sector(20, -20, 0))));
    PacketRecord fresh = test_parse(answer_of(&c, PACKET_SECTOR));
    ASSERT_EQ(fresh.type, PACKET_SECTOR);
    EXPECT_GE(fresh.sector.count, 192);
    EXPECT_LT(fresh.sector.count, 512);
    for (u32 i = 0; i < fresh.sector.count; i += 37) {
        std::vector<u8> want = reference.chunk(fresh.sector.chunks[i]);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), fresh.sector.voxels + (u64)i * CHUNK_VOXELS)) << i;
    }
    packet_record_free(&fresh);

    // Asked again, the same sector is stored now.
    ASSERT_TRUE(c.send_bytes(test_wire(req_sector(20, -20, 0))));
    PacketRecord again = test_parse(answer_of(&c, PACKET_SECTOR));
    EXPECT_EQ(again.sector.count, 512);
    packet_record_free(&again);

    // A key whose third byte is not 0 gets no answer; the next request does.
    ASSERT_TRUE(c.send_bytes(concat(test_wire(req_sector(0, 0, 1)), test_wire(req_chunk(1, 2, 3)))));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_CHUNK, &p));
    PacketRecord chunk = test_parse(p);
    EXPECT_EQ(chunk.chunk.pos.z, 3);
    packet_record_free(&chunk);
}

TEST_F(RunningServer, RequestSplitOverReceivesIsAnsweredOnceWhenComplete)
{
    TestClient c;
    join(&c);
    pause(&c);
    std::vector<u8> bytes = test_wire(req_chunk(2, -3, 4));
    ASSERT_EQ(bytes.size(), 7u);
    const u64 pieces[][2] = {{0, 1}, {1, 4}, {4, 7}};
    for (const auto& piece : pieces) {
        EXPECT_TRUE(c.stays_silent(100)) << "answered before the whole request arrived";
        ASSERT_TRUE(
            c.send_bytes(std::vector<u8>(bytes.begin() + (i64)piece[0], bytes.begin() + (i64)piece[1])));
    }
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet(&c, &p));
    PacketRecord r = test_parse(p);
    EXPECT_EQ(r.type, PACKET_CHUNK);
    EXPECT_EQ(r.chunk.pos.x, 2);
    EXPECT_EQ(r.chunk.pos.y, -3);
    EXPECT_EQ(r.chunk.pos.z, 4);
    packet_record_free(&r);
    EXPECT_TRUE(c.stays_silent(100));
}

TEST_F(RunningServer, PacketsInOneReceiveAreAllAnsweredInOrder)
{
    TestClient c;
    join(&c);
    pause(&c);
    std::vector<u8> bytes = concat(test_wire(req_chunk(0, 0, 8)), test_wire(req_chunk(1, 1, 1)));
    bytes = concat(bytes, test_wire(req_chunk(0, 0, -1)));
    ASSERT_TRUE(c.send_bytes(bytes));
    const u8 expected[] = {PACKET_CHUNK_EMPTY, PACKET_CHUNK, PACKET_CHUNK_EMPTY};
    std::vector<u8> p;
    for (u8 type : expected) {
        ASSERT_TRUE(test_take_packet(&c, &p));
        EXPECT_EQ(p[0], type);
    }
}

TEST_F(RunningServer, HourFromAClientIsLoggedOnlyAndFromTheConsoleIsSet)
{
    TestClient a, b;
    join(&a);
    join(&b);
    testing::internal::CaptureStdout();
    PacketRecord hour = {};
    hour.type = PACKET_HOUR;
    hour.hour.hour = 5;
    ASSERT_TRUE(a.send_bytes(concat(test_wire(hour), test_wire(req_chunk(0, 0, 9)))));
    std::vector<u8> p;
    // Everything before the answer to the request that followed: no hour.
    ASSERT_TRUE(test_take_packet(&a, &p));
    while (p[0] != PACKET_CHUNK_EMPTY) {
        EXPECT_NE(p[0], PACKET_HOUR);
        ASSERT_TRUE(test_take_packet(&a, &p));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server (1) HOUR 5"), std::string::npos);

    // From the console the clock runs forward to hour 3 (three hours from 0)
    // and everyone hears it.
    hour.hour.hour = 3;
    console(hour);
    for (TestClient* c : {&a, &b})
        EXPECT_EQ(answer_of(c, PACKET_HOUR), (std::vector<u8>{PACKET_HOUR, 3, 3}));
    // Setting the hour it already is changes nothing but is still sent.
    console(hour);
    for (TestClient* c : {&a, &b})
        EXPECT_EQ(answer_of(c, PACKET_HOUR), (std::vector<u8>{PACKET_HOUR, 3, 3}));
    // A joining player hears the hour as it is now.
    TestClient late;
    ASSERT_TRUE(late.connect_to(port));
    EXPECT_EQ(answer_of(&late, PACKET_HOUR), (std::vector<u8>{PACKET_HOUR, 3, 3}));
}

PacketRecord pose_of(u32 player)
{
    PacketRecord r = {};
    r.type = PACKET_PLAYER_POSE;
    r.pose.player_id = player;
    r.pose.origin = {1.5f, -2.0f, 0.25f, 0.5f, 0.0f};
    r.pose.pose.head.position = {0.1f, 0.2f, 1.7f};
    r.pose.pose.head.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    return r;
}

TEST_F(RunningServer, PoseIsRelayedToTheOthersOnlyWhenItIsTheSendersOwn)
{
    TestClient c[3];
    for (TestClient& client : c)
        join(&client);
    pause(&c[0]);
    for (TestClient& client : c) {
        client.stays_silent(50);
        client.received.clear();
    }
    std::vector<u8> own = test_wire(pose_of(3));
    ASSERT_TRUE(c[2].send_bytes(concat(test_wire(pose_of(5)), own)));
    for (int i = 0; i < 2; i++) {
        std::vector<u8> p;
        ASSERT_TRUE(test_take_packet(&c[i], &p));
        EXPECT_EQ(p, own); // the pose of player 5 never arrives
    }
    EXPECT_TRUE(c[2].stays_silent(200));
    EXPECT_TRUE(c[0].stays_silent(0));
    EXPECT_TRUE(c[1].stays_silent(0));
}

TEST_F(RunningServer, UnknownAndServerOnlyTypesAreSkippedAndReported)
{
    TestClient c;
    join(&c);
    pause(&c);
    // A mirbo list with one entry, as only the server sends it.
    PacketRecord list = {};
    MirboRecord mirbo = {};
    list.type = PACKET_MIRBOS;
    list.mirbos.count = 1;
    list.mirbos.records = &mirbo;
    std::vector<u8> bytes = {200, 201};
    bytes = concat(bytes, test_wire(list));
    bytes = concat(bytes, test_wire(req_chunk(0, 0, 8)));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.send_bytes(bytes));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet(&c, &p));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p[0], PACKET_CHUNK_EMPTY);
    EXPECT_NE(out.find("unhandled parse packet 200"), std::string::npos);
    EXPECT_NE(out.find("unhandled parse packet 201"), std::string::npos);
    EXPECT_NE(out.find("unhandled server packet 23"), std::string::npos);
}

TEST_F(RunningServer, ServerOnlyPacketSplitOverReceivesIsSkippedWhole)
{
    TestClient c;
    join(&c);
    pause(&c);
    PacketRecord list = {};
    std::vector<MirboRecord> mirbos(3000);
    list.type = PACKET_MOBS;
    list.mirbos.count = (u32)mirbos.size();
    list.mirbos.records = mirbos.data();
    std::vector<u8> bytes = concat(test_wire(list), test_wire(req_chunk(0, 0, 8)));
    // Cut inside the count, then inside the entries.
    const u64 cuts[] = {0, 3, 20000, bytes.size()};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(
            c.send_bytes(std::vector<u8>(bytes.begin() + (i64)cuts[i], bytes.begin() + (i64)cuts[i + 1])));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet(&c, &p));
    EXPECT_EQ(p[0], PACKET_CHUNK_EMPTY);
}

TEST_F(RunningServer, LargeStampArrivesWholeAfterManyReceives)
{
    TestClient c;
    join(&c);
    pause(&c);
    const u16 n = 60000;
    std::vector<ChunkPos> chunks(n, ChunkPos{1, 2, 3});
    std::vector<LocalPos> locals(n, LocalPos{4, 5, 6});
    PacketRecord stamp = {};
    stamp.type = PACKET_STAMP;
    stamp.stamp.tag = 77;
    stamp.stamp.count = n;
    stamp.stamp.chunks = chunks.data();
    stamp.stamp.locals = locals.data();
    stamp.stamp.brush = {1, 2, 0, 0, 9, 1};
    std::vector<u8> bytes = concat(test_wire(stamp), test_wire(req_chunk(0, 0, 8)));
    ASSERT_GT(bytes.size(), 540000u);
    testing::internal::CaptureStdout();
    for (u64 at = 0; at < bytes.size(); at += 65536) {
        u64 end = std::min<u64>(at + 65536, bytes.size());
        ASSERT_TRUE(c.send_bytes(std::vector<u8>(bytes.begin() + (i64)at, bytes.begin() + (i64)end)));
    }
    std::vector<u8> p;
    bool answered = test_take_packet_of(&c, PACKET_CHUNK_EMPTY, &p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered);
    u64 line = out.find("Server (1) PACKET STAMP 1 2 9");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.find("PACKET STAMP", line + 12), std::string::npos);
}

TEST_F(RunningServer, PacketLongerThanAnyClientPacketClosesTheConnection)
{
    TestClient c, other;
    join(&c);
    join(&other);
    // A sector header claiming 65,535 chunks and a 4 GiB block.
    std::vector<u8> header = {PACKET_SECTOR, 0,    0,    0,    0,    0,    0, 0, 0,
                              0xFF,          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    ASSERT_TRUE(c.send_bytes(header));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(answer_of(&other, PACKET_PLAYER_LEAVE), (std::vector<u8>{PACKET_PLAYER_LEAVE, 1, 0, 0, 0}));
    ASSERT_TRUE(other.send_bytes(test_wire(req_chunk(0, 0, 8))));
    answer_of(&other, PACKET_CHUNK_EMPTY);
}

u64 count_of(const std::string& text, const std::string& part)
{
    u64 n = 0;
    for (u64 at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST_F(RunningServer, JunkFloodGetsBoundedReportsAndIsClosedAfter64KiB)
{
    TestClient flooder, other;
    join(&flooder);
    join(&other);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(flooder.send_bytes(std::vector<u8>(100 << 10, 0xFF)));
    bool closed = flooder.wait_closed();
    answer_of(&other, PACKET_PLAYER_LEAVE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    // Every junk byte up to the close is either reported or counted.
    u64 reports = count_of(out, "unhandled parse packet 255");
    u64 counted = 0;
    const std::string prefix = "Server (1): ";
    for (u64 at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        counted += std::stoull(out.substr(at + prefix.size()));
    EXPECT_GE(reports, 16u);
    EXPECT_LE(reports, 64u);
    EXPECT_EQ(reports + counted, PACKET_MAN_MAX_JUNK_RUN) << out.substr(0, 4000);
    EXPECT_NE(out.find("bad bytes not reported\n"), std::string::npos);
}

// Holds the model's reading of the inbound queue while the connection
// closes: its leave waits until the model has taken what it sent.
void leave_with_bytes_queued(ServerApp* app, TestClient* leaver, TestClient* observer,
                             const std::vector<u8>& bytes)
{
    app->model.hold_incoming.store(1);
    ASSERT_TRUE(leaver->send_bytes(bytes));
    ASSERT_TRUE(test_wait_until([&] {
        std::lock_guard<std::mutex> lock(app->server.inbound.mutex);
        return app->server.inbound.count > 0;
    }));
    leaver->disconnect();
    std::vector<u8> p;
    EXPECT_FALSE(test_take_packet_of(observer, PACKET_PLAYER_LEAVE, &p, 200)) << "a leave before its packets";
    app->model.hold_incoming.store(0);
    ASSERT_TRUE(test_take_packet_of(observer, PACKET_PLAYER_LEAVE, &p));
}

TEST_F(RunningServer, QueuedRequestsOfAConnectionThatClosedAreHandledBeforeItsLeave)
{
    TestClient leaver, other;
    join(&leaver);
    join(&other);
    testing::internal::CaptureStdout();
    std::vector<u8> requests;
    for (i16 i = 0; i < 5; i++)
        requests = concat(requests, test_wire(req_chunk(i, 0, 1)));
    leave_with_bytes_queued(app, &leaver, &other, requests);
    // The model printed them before it sent the leave.
    std::string out = testing::internal::GetCapturedStdout();
    for (i16 i = 0; i < 5; i++)
        EXPECT_NE(out.find("Server (1) REQ CHUNK " + std::to_string(i) + " 0 1\n"), std::string::npos) << out;
}

TEST_F(RunningServer, NoPoseIsRelayedAfterItsSendersLeave)
{
    TestClient leaver, other;
    join(&leaver);
    join(&other);
    pause(&other);
    std::vector<u8> poses;
    for (int i = 0; i < 3; i++)
        poses = concat(poses, test_wire(pose_of(1)));
    leave_with_bytes_queued(app, &leaver, &other, poses);
    ASSERT_TRUE(other.send_bytes(test_wire(req_chunk(0, 0, 9))));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet(&other, &p));
    EXPECT_EQ(p[0], PACKET_CHUNK_EMPTY); // nothing of the leaver came first
}

// A player that streams poses from its welcome on: the others hear it only
// after its join, and it hears them only after its join lists.
TEST_F(RunningServer, RelaysToAndFromAJoiningPlayerComeOnlyAfterItsJoin)
{
    TestClient first;
    join(&first);
    std::atomic<bool> streaming{true};
    std::thread poses([&] {
        for (int i = 0; i < 20000 && streaming.load(); i++) {
            first.send_bytes(test_wire(pose_of(1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    TestClient second;
    ASSERT_TRUE(second.connect_to(port));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet(&second, &p));
    EXPECT_EQ(p[0], PACKET_WELCOME);
    ASSERT_TRUE(second.send_bytes(concat(test_wire(pose_of(2)), test_wire(pose_of(2)))));
    for (;;) {
        ASSERT_TRUE(test_take_packet(&second, &p));
        ASSERT_NE(p[0], PACKET_PLAYER_POSE) << "a relay before the join lists";
        if (p[0] == PACKET_ZONES)
            break;
    }
    EXPECT_EQ(answer_of(&second, PACKET_PLAYER_POSE), test_wire(pose_of(1)));
    streaming.store(false);
    poses.join();
    ASSERT_TRUE(second.send_bytes(test_wire(pose_of(2))));
    for (;;) {
        ASSERT_TRUE(test_take_packet(&first, &p));
        ASSERT_NE(p[0], PACKET_PLAYER_POSE) << "a relay before the join";
        if (p[0] == PACKET_PLAYER_JOIN)
            break;
    }
    EXPECT_EQ(p, (std::vector<u8>{PACKET_PLAYER_JOIN, 2, 0, 0, 0}));
    EXPECT_EQ(answer_of(&first, PACKET_PLAYER_POSE), test_wire(pose_of(2)));
}

TEST_F(RunningServer, ClientHandlesGetAServerSerialAndGoToEveryone)
{
    TestClient a, b;
    join(&a);
    join(&b);
    PacketRecord r = {};
    r.type = PACKET_HANDLE;
    r.handle.player_id = 1;
    r.handle.handle = {HANDLE_CLIENT, 9};
    r.handle.action = HANDLE_GRAB;
    r.handle.pos = {1, 2, 3, 4, 5, 6, 0};
    r.handle.hand = 1;
    ASSERT_TRUE(a.send_bytes(concat(test_wire(r), test_wire(r))));
    for (u32 serial : {1u, 2u}) {
        PacketRecord expected = r;
        expected.handle.handle.id = (serial << 8) | 9;
        for (TestClient* c : {&a, &b})
            EXPECT_EQ(answer_of(c, PACKET_HANDLE), test_wire(expected)) << "serial " << serial;
    }
    // A larger id stays as it is.
    r.handle.handle.id = 256;
    ASSERT_TRUE(a.send_bytes(test_wire(r)));
    EXPECT_EQ(answer_of(&b, PACKET_HANDLE), test_wire(r));
}

TEST_F(RunningServer, RelaysGoToEveryoneButTheSender)
{
    TestClient a, b, c;
    join(&a);
    join(&b);
    join(&c);
    pause(&a);
    for (TestClient* client : {&b, &c}) {
        client->stays_silent(50);
        client->received.clear();
    }
    PacketRecord id = {};
    id.type = PACKET_RELAY_ID;
    id.player.id = 1234;
    PacketRecord glob = {};
    glob.type = PACKET_RELAY_GLOB;
    glob.glob.value = 99;
    std::vector<u8> bytes = concat(test_wire(id), test_wire(glob));
    ASSERT_TRUE(b.send_bytes(bytes));
    for (TestClient* client : {&a, &c})
        EXPECT_EQ(client->read_exact(bytes.size()), bytes);
    EXPECT_TRUE(b.stays_silent(200));
}

TEST_F(RunningServer, MessageIsPrintedWithoutTerminalControls)
{
    TestClient c;
    join(&c);
    pause(&c);
    PacketRecord m = {};
    m.type = PACKET_MESSAGE;
    memcpy(m.message.text, "hi\x1b[2J\x07z", 8);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.send_bytes(concat(test_wire(m), test_wire(req_chunk(0, 0, 8)))));
    std::vector<u8> p;
    bool answered = test_take_packet(&c, &p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered);
    EXPECT_NE(out.find("Server received message: hi\\x1B[2J\\x07z\n"), std::string::npos) << out;
}

TEST_F(RunningServer, ServerCommandsAreTheConsolesAlone)
{
    TestClient c;
    join(&c);
    pause(&c);
    PacketRecord command = {};
    command.type = PACKET_SCOMMAND;
    command.scommand.command = SERVER_COMMAND_MIRBO_LIST;
    command.scommand.handle = {HANDLE_MIRBO, 0};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.send_bytes(concat(test_wire(command), test_wire(req_chunk(0, 0, 8)))));
    std::vector<u8> p;
    EXPECT_TRUE(test_take_packet(&c, &p));
    console(command);
    ASSERT_TRUE(c.send_bytes(test_wire(req_chunk(0, 0, 8))));
    EXPECT_TRUE(test_take_packet(&c, &p));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Server (1) SCOMMAND"), std::string::npos);
    EXPECT_NE(out.find("Server (0) SCOMMAND MIRBO LIST"), std::string::npos);
}

TEST_F(RunningServer, SlowClientDoesNotDelayAnother)
{
    TestClient slow, quick;
    join(&slow);
    join(&quick);
    // Sector answers far beyond what the socket buffers hold, never read.
    std::vector<u8> requests;
    for (int i = 0; i < 48; i++)
        requests = concat(requests, test_wire(req_sector((i8)(i % 8 - 4), (i8)(i / 8 % 2 - 1), 0)));
    ASSERT_TRUE(slow.send_bytes(requests));
    ASSERT_TRUE(quick.send_bytes(test_wire(req_chunk(0, 0, 8))));
    answer_of(&quick, PACKET_CHUNK_EMPTY);
    // Later requests are answered too, after all of the slow client's.
    ASSERT_TRUE(quick.send_bytes(test_wire(req_chunk(1, 1, 1))));
    answer_of(&quick, PACKET_CHUNK);
}

// A small cap on all unsent output: a lone connection pauses at half of it.
class RunningServerWithSmallOutputCap : public RunningServer {
  protected:
    static const u64 CAP = 12ull << 20;

    void SetUp() override
    {
        rand15_set_state(1);
        app = in_process_server_start(TEST_WAIT_MS, {},
                                      [](ServerApp* a) { a->server.unsent_total_limit = CAP; });
        ASSERT_NE(app, nullptr);
        port = in_process_server_port(app);
    }
};

// A client that asks for far more than it reads: the requests it sent before
// the server stopped reading it wait too, so its backlog stays near its pause
// figure instead of reaching the cap, which would close it. Once it reads,
// every answer comes, in order.
TEST_F(RunningServerWithSmallOutputCap, RequestsOfAClientThatDoesNotReadWaitUntilItDoes)
{
    TestClient slow;
    ASSERT_TRUE(slow.open_socket());
    int small = 16384;
    setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    join(&slow);
    pause(&slow);
    // Stored chunks of the start area, 4 KiB of answer each: 3 times the cap.
    const u32 requests = 10000;
    std::vector<u8> bytes;
    for (u32 i = 0; i < requests; i++)
        bytes =
            concat(bytes, test_wire(req_chunk((i16)(i % 64 - 32), (i16)(i / 64 % 64 - 32), (i16)(i / 4096))));
    ASSERT_GT(requests * (u64)CHUNK_VOXELS, 3 * CAP);
    ASSERT_TRUE(slow.send_bytes(bytes));
    // Time for a server that took them all to pass the cap and close it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // 40 MiB through a small receive buffer: a loaded machine may take long
    // over it, and only answers that stop coming end the wait.
    u32 answered = 0;
    u64 at = 0;
    TestStallDeadline deadline;
    while (answered < requests && !deadline.passed()) {
        i64 length = packet_measure(slow.received.data() + at, slow.received.size() - at);
        if (length <= 0 || at + (u64)length > slow.received.size()) {
            ASSERT_TRUE(slow.pump(5)) << "closed after " << answered << " answers";
            continue;
        }
        deadline.progressed();
        const u8* p = slow.received.data() + at;
        ASSERT_EQ(p[0], PACKET_CHUNK) << answered;
        std::vector<u8> packet(p, p + length);
        PacketRecord r = test_parse(packet);
        EXPECT_EQ(r.chunk.pos.x, (i16)(answered % 64 - 32)) << answered;
        EXPECT_EQ(r.chunk.pos.y, (i16)(answered / 64 % 64 - 32)) << answered;
        packet_record_free(&r);
        at += (u64)length;
        answered++;
    }
    EXPECT_EQ(answered, requests);
}

TEST_F(RunningServer, QuitFromALoopbackClientStopsTheModelOnly)
{
    TestClient c;
    join(&c);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_QUIT, 0))));
    bool ended = test_wait_until([&] { return app->model.running.load() == 0; });
    // The network thread goes on: a new client is still welcomed.
    TestClient later;
    ASSERT_TRUE(later.connect_to(port));
    std::vector<u8> p;
    EXPECT_TRUE(test_take_packet(&later, &p));
    EXPECT_EQ(p, test_welcome_bytes(2));
    // The console never waits for a model that is gone.
    PacketRecord save = {};
    save.type = PACKET_SAVE;
    EXPECT_FALSE(server_model_inject_packet(&app->model, &save));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_NE(out.find("Server QUIT"), std::string::npos);
    EXPECT_NE(out.find("server model not running: command dropped"), std::string::npos);
}

TEST_F(RunningServer, QuitFromAnotherMachineIsRefused)
{
    TestClient c;
    join(&c);
    // Make the connection look remote.
    {
        std::lock_guard<std::mutex> lock(app->server.share_mutex);
        for (u64 i = 0; i < app->server.shares.count; i++)
            app->server.shares.items[i].loopback = 0;
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(
        c.send_bytes(concat(test_wire(test_byte_packet(PACKET_QUIT, 0)), test_wire(req_chunk(0, 0, 8)))));
    // A connection's packets are handled in order: once the request is
    // answered the quit has been, and the ticks after it show that the world
    // goes on.
    answer_of(&c, PACKET_CHUNK_EMPTY);
    std::vector<u8> p;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(test_take_packet_of(&c, PACKET_TICK, &p));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server (1) QUIT refused"), std::string::npos);
    EXPECT_EQ(out.find("Server QUIT"), std::string::npos);
    EXPECT_EQ(app->model.running.load(), 1);
}

} // namespace
