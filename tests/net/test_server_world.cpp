// The world's inhabitants through a real server on loopback: zones, players,
// and what the join and the tick send about them.
#include "math/qb_rand.h"
#include "net/server_fixture.h"
#include "net/server_test_support.h"
#include "support/in_process_server.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class WorldServer : public InProcessServerTest {
  protected:
    // Connects and takes the welcome and every join list up to the zones,
    // which it returns parsed (the caller frees it).
    PacketRecord join(TestClient* c)
    {
        EXPECT_TRUE(c->connect_to(port));
        std::vector<u8> p;
        EXPECT_TRUE(test_take_packet_of(c, PACKET_ZONES, &p));
        return test_parse(p);
    }

    void console(const PacketRecord& r)
    {
        EXPECT_TRUE(server_model_inject_packet(&app->model, &r));
    }

    void mirbo_command(ServerCommand command, u32 id = 0)
    {
        PacketRecord r = {};
        r.type = PACKET_SCOMMAND;
        r.scommand.command = command;
        r.scommand.handle = {HANDLE_MIRBO, id};
        console(r);
    }
};

// The records of the next list of the type (PACKET_MIRBOS or PACKET_MOBS).
std::vector<MirboRecord> next_list(TestClient* c, u8 type)
{
    std::vector<u8> p;
    EXPECT_TRUE(test_take_packet_of(c, type, &p));
    PacketRecord r = test_parse(p);
    std::vector<MirboRecord> out(r.mirbos.records, r.mirbos.records + r.mirbos.count);
    packet_record_free(&r);
    return out;
}

std::vector<u32> ids_of(const std::vector<MirboRecord>& records)
{
    std::vector<u32> ids;
    for (const MirboRecord& r : records)
        ids.push_back(r.id);
    return ids;
}

std::vector<u8> next_of(TestClient* c, u8 type)
{
    std::vector<u8> p;
    EXPECT_TRUE(test_take_packet_of(c, type, &p)) << "no packet of type " << (int)type;
    return p;
}

PacketRecord create_zone(u8 type, VoxelBox box)
{
    PacketRecord r = {};
    r.type = PACKET_CREATE_ZONE;
    r.create_zone.zone.type = type;
    r.create_zone.zone.box = box;
    return r;
}

PacketRecord delete_zone(u32 id)
{
    PacketRecord r = {};
    r.type = PACKET_DELETE_ZONE;
    r.delete_zone.zone = {HANDLE_ZONE, id};
    return r;
}

PacketRecord empty_chunk_request()
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = {0, 0, 8};
    return r;
}

void expect_zone(const ZoneRecord& got, u32 id, u8 type, const VoxelBox& box)
{
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.type, type);
    EXPECT_EQ(memcmp(&got.box.a, &box.a, 9), 0);
    EXPECT_EQ(memcmp(&got.box.b, &box.b, 9), 0);
}

TEST_F(WorldServer, ZonesAreCreatedAndDeletedForEveryoneAndListedToALateJoiner)
{
    TestClient a, b;
    PacketRecord none = join(&a);
    EXPECT_EQ(none.zones.count, 0u);
    packet_record_free(&none);
    none = join(&b);
    packet_record_free(&none);

    const VoxelBox first = {{1, -2, 3, 4, 5, 6, 0}, {7, 8, 3, 9, 10, 11, 0}};
    const VoxelBox second = {{-100, 0, 0, 0, 0, 0, 0}, {-99, 1, 7, 15, 15, 15, 0}};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(a.send_bytes(test_wire(create_zone(3, first))));
    ASSERT_TRUE(b.send_bytes(test_wire(create_zone(250, second))));
    for (TestClient* c : {&a, &b}) {
        const struct {
            u32 id;
            u8 type;
            VoxelBox box;
        } expected[] = {{1, 3, first}, {2, 250, second}};
        for (const auto& e : expected) {
            PacketRecord change = test_parse(next_of(c, PACKET_ZONE_CHANGE));
            ASSERT_EQ(change.zones.count, 1u);
            expect_zone(change.zones.records[0], e.id, e.type, e.box);
            packet_record_free(&change);
        }
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server (1) CREATE ZONE 1 -2 3"), std::string::npos) << out;
    EXPECT_NE(out.find("Server (2) CREATE ZONE -100 0 0"), std::string::npos) << out;

    TestClient late;
    PacketRecord list = join(&late);
    ASSERT_EQ(list.zones.count, 2u);
    expect_zone(list.zones.records[0], 1, 3, first);
    expect_zone(list.zones.records[1], 2, 250, second);
    packet_record_free(&list);

    // A deletion goes out as the id with a zero type and box; an unknown id
    // sends nothing (the chunk answer that follows comes first).
    ASSERT_TRUE(b.send_bytes(test_wire(delete_zone(1))));
    for (TestClient* c : {&a, &b, &late}) {
        PacketRecord change = test_parse(next_of(c, PACKET_ZONE_CHANGE));
        ASSERT_EQ(change.zones.count, 1u);
        expect_zone(change.zones.records[0], 1, 0, VoxelBox{});
        packet_record_free(&change);
    }
    std::vector<u8> bytes = test_wire(delete_zone(1));
    std::vector<u8> request = test_wire(empty_chunk_request());
    bytes.insert(bytes.end(), request.begin(), request.end());
    ASSERT_TRUE(a.send_bytes(bytes));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet(&a, &p));
    while (p[0] != PACKET_CHUNK_EMPTY) {
        EXPECT_NE(p[0], PACKET_ZONE_CHANGE);
        ASSERT_TRUE(test_take_packet(&a, &p));
    }

    TestClient last;
    list = join(&last);
    ASSERT_EQ(list.zones.count, 1u);
    expect_zone(list.zones.records[0], 2, 250, second);
    packet_record_free(&list);
}

TEST_F(WorldServer, TheFirstClientReceivesTheNewWorldsFirstMirbo)
{
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    // Ticks may reach the connection before its join does; the join's lists
    // follow its hour.
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_HOUR, &p));
    ASSERT_TRUE(test_take_packet(&c, &p));
    ASSERT_EQ(p[0], PACKET_MIRBOS);
    PacketRecord list = test_parse(p);
    std::vector<MirboRecord> mirbos(list.mirbos.records, list.mirbos.records + list.mirbos.count);
    packet_record_free(&list);
    ASSERT_EQ(mirbos.size(), 1u);
    const MirboRecord& m = mirbos[0];
    EXPECT_EQ(m.id, 1u);
    EXPECT_EQ(m.kind, 18);
    EXPECT_EQ(m.state, MIRBO_IDLE);
    // Born at (-1,0,7) (15,2,11) where the draws put it, it wanders from the
    // first tick on, and ticks may come before the join.
    EXPECT_LE(abs(m.pos.cx * 16 + m.pos.x - (-1 * 16 + 15)), 16);
    EXPECT_LE(abs(m.pos.cy * 16 + m.pos.y - 2), 16);
    EXPECT_LE(m.pos.cz, 7);
    const u8 join_rest[] = {PACKET_MOBS, PACKET_OBJS, PACKET_ZONES};
    for (u8 type : join_rest) {
        ASSERT_TRUE(test_take_packet(&c, &p));
        EXPECT_EQ(p, (std::vector<u8>{type, 0, 0, 0, 0}));
    }
    // Every tick sends the mirbos and the mobs, and the object changes only
    // when there are any: none in a world without objects.
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_TICK, &p));
    for (int tick = 0; tick < 3; tick++) {
        EXPECT_EQ(ids_of(next_list(&c, PACKET_MIRBOS)), std::vector<u32>{1});
        const u8 rest[] = {PACKET_MOBS, PACKET_TICK};
        for (u8 type : rest) {
            ASSERT_TRUE(test_take_packet(&c, &p));
            EXPECT_EQ(p[0], type);
        }
    }
}

TEST_F(WorldServer, ConsoleMirboCommandsListCreateAndKill)
{
    TestClient a, b;
    PacketRecord zones = join(&a);
    packet_record_free(&zones);
    zones = join(&b);
    packet_record_free(&zones);

    mirbo_command(SERVER_COMMAND_MIRBO_ADD);
    mirbo_command(SERVER_COMMAND_MIRBO_ADD);
    // The tick's list shows the new mirbos once both commands are through.
    std::vector<MirboRecord> mirbos;
    ASSERT_TRUE(test_wait_until([&] { return (mirbos = next_list(&a, PACKET_MIRBOS)).size() == 3; }));
    EXPECT_EQ(ids_of(mirbos), (std::vector<u32>{1, 2, 3}));
    for (const MirboRecord& m : mirbos) {
        EXPECT_GE(m.kind, 1);
        EXPECT_LE(m.kind, 18);
        // Born on the top level, they may have fallen in the tick.
        EXPECT_LE(m.pos.cz, 7);
        EXPECT_LE(abs(m.pos.cx), 5);
        EXPECT_LE(abs(m.pos.cy), 5);
    }

    testing::internal::CaptureStdout();
    mirbo_command(SERVER_COMMAND_MIRBO_REMOVE, 2);
    mirbo_command(SERVER_COMMAND_MIRBO_REMOVE, 77); // no such mirbo: nothing is sent
    mirbo_command(SERVER_COMMAND_MIRBO_LIST);
    // The console's commands are handled in order: the hour's answer comes
    // after everything the three sent.
    PacketRecord hour = {};
    hour.type = PACKET_HOUR;
    hour.hour.hour = 5;
    console(hour);
    std::vector<u32> removed;
    std::vector<u8> p;
    do {
        ASSERT_TRUE(test_take_packet(&b, &p));
        if (p[0] == PACKET_ENTITY_EVENT) {
            PacketRecord event = test_parse(p);
            EXPECT_EQ(event.entity_event.handle.kind, HANDLE_MIRBO);
            EXPECT_EQ(event.entity_event.event, 1);
            removed.push_back(event.entity_event.handle.id);
        }
    } while (p[0] != PACKET_HOUR);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(removed, std::vector<u32>{2});
    EXPECT_EQ(ids_of(next_list(&b, PACKET_MIRBOS)), (std::vector<u32>{1, 3}));
    // Where they stand changes with every tick they wander.
    u64 list =
        out.find("Server (0) SCOMMAND MIRBO REMOVE 77\nno mirbo 77\nServer (0) SCOMMAND MIRBO LIST\n1 (");
    EXPECT_NE(list, std::string::npos) << out;
    EXPECT_NE(out.find("\n3 (", list), std::string::npos) << out;
}

PacketRecord req_sector(i8 x, i8 y, i8 z)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = {x, y, z};
    return r;
}

TEST_F(WorldServer, SectorRequestsSpawnMobsThatWanderNearTheMirbos)
{
    TestClient c;
    PacketRecord zones = join(&c);
    packet_record_free(&zones);
    // The first mirbo stands in region (-1, 0): its sector (-1, 0) spawns two
    // or three mobs there, and asking again spawns no more. A sector far
    // away (region (5, 5), not active) spawns mobs that are not sent.
    ASSERT_TRUE(c.send_bytes(test_wire(req_sector(-1, 0, 0))));
    next_of(&c, PACKET_SECTOR);
    ASSERT_TRUE(c.send_bytes(test_wire(req_sector(20, 20, 1)))); // no answer, mobs all the same
    ASSERT_TRUE(c.send_bytes(test_wire(req_sector(-1, 0, 0))));
    next_of(&c, PACKET_SECTOR);
    std::vector<MirboRecord> first = next_list(&c, PACKET_MOBS);
    ASSERT_GE(first.size(), 2u);
    ASSERT_LE(first.size(), 3u);
    for (const MirboRecord& m : first) {
        EXPECT_GE(m.kind, 1);
        EXPECT_LE(m.kind, 6);
        EXPECT_EQ(m.pos.cx >> 3, -1); // in the sector's chunk columns
        EXPECT_EQ(m.pos.cy >> 3, 0);
    }
    // They wander: within a few ticks some mob has moved.
    bool moved = false;
    for (int tick = 0; tick < 20 && !moved; tick++) {
        std::vector<MirboRecord> now = next_list(&c, PACKET_MOBS);
        ASSERT_EQ(ids_of(now), ids_of(first));
        for (u64 i = 0; i < now.size(); i++)
            moved |= memcmp(&now[i].pos, &first[i].pos, 9) != 0;
    }
    EXPECT_TRUE(moved);

    // A late joiner hears the mirbo and the mobs that are sent.
    TestClient late;
    ASSERT_TRUE(late.connect_to(port));
    EXPECT_EQ(next_list(&late, PACKET_MIRBOS).size(), 1u);
    EXPECT_EQ(ids_of(next_list(&late, PACKET_MOBS)), ids_of(first));
}

PacketRecord pose_at(u32 player, f32 x, f32 y, f32 z)
{
    PacketRecord r = {};
    r.type = PACKET_PLAYER_POSE;
    r.pose.player_id = player;
    r.pose.origin = {x, y, z, 0.0f, 0.0f};
    r.pose.pose.head.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    return r;
}

TEST_F(WorldServer, PlayersAreTrackedFromTheirPosesWhileConnected)
{
    TestClient a;
    PacketRecord zones = join(&a);
    packet_record_free(&zones);
    testing::internal::CaptureStdout();
    // The head sits 1.7 m above an origin turned a quarter turn: the offset
    // (0.2, 0, 1.7) becomes (0, 0.2, 1.7).
    PacketRecord pose = pose_at(1, -0.01f, 20.0f, 0.0f);
    pose.pose.origin.yaw = 1.5707964f;
    pose.pose.pose.head.position = {0.2f, 0.0f, 1.7f};
    std::vector<u8> bytes = test_wire(pose);
    // Another player's pose is not this connection's to give.
    std::vector<u8> foreign = test_wire(pose_at(2, 1000.0f, 0.0f, 0.0f));
    bytes.insert(bytes.begin(), foreign.begin(), foreign.end());
    std::vector<u8> request = test_wire(empty_chunk_request());
    bytes.insert(bytes.end(), request.begin(), request.end());
    ASSERT_TRUE(a.send_bytes(bytes));
    next_of(&a, PACKET_CHUNK_EMPTY);
    std::string out = testing::internal::GetCapturedStdout();
    // x -0.01 m is voxel -1, chunk -1, region -1; y 20.2 m is voxel 808,
    // chunk 50, region 1.
    EXPECT_NE(out.find("Server (1) spawned in region (-1,1)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server (2)"), std::string::npos) << out;

    // The next player gets a record of its own when it joins.
    TestClient b;
    zones = join(&b);
    packet_record_free(&zones);
    testing::internal::CaptureStdout();
    bytes = test_wire(pose_at(2, 0.0f, 0.0f, 0.0f));
    bytes.insert(bytes.end(), request.begin(), request.end());
    ASSERT_TRUE(b.send_bytes(bytes));
    next_of(&b, PACKET_CHUNK_EMPTY);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server (2) spawned in region (0,0)\n"), std::string::npos) << out;
}

// The model takes no input meanwhile (as while it runs a long tick): the
// poses reach the other player all the same (a pose being a state, one that
// waits for the player's socket is replaced by a newer one, so the player
// sees them in order up to the last), and the player manager follows every
// one of them in their order once the model reads them.
TEST_F(WorldServer, PosesGoOutWhileTheModelTakesNoInputAndThePlayerFollowsThemInOrder)
{
    TestClient a, b;
    PacketRecord zones = join(&a);
    packet_record_free(&zones);
    zones = join(&b);
    packet_record_free(&zones);
    std::vector<std::vector<u8>> poses;
    // Regions (0,0), (1,0) and (2,0): 12.8 m each, and past the hysteresis
    // of the region's change in each.
    for (f32 x : {1.0f, 14.0f, 27.0f}) {
        for (u64 i = 0; i <= PLAYER_REGION_HYSTERESIS; i++)
            poses.push_back(test_wire(pose_at(1, x, 1.0f, 0.0f)));
    }
    std::vector<u8> stream;
    for (const std::vector<u8>& one : poses)
        stream.insert(stream.end(), one.begin(), one.end());
    testing::internal::CaptureStdout();
    app->model.hold_incoming.store(1);
    ASSERT_TRUE(a.send_bytes(stream));
    u64 at = 0;
    std::vector<u8> p;
    while (p != poses.back() && test_take_packet_of(&b, PACKET_PLAYER_POSE, &p)) {
        while (at < poses.size() && poses[at] != p)
            at++;
        if (at == poses.size()) {
            ADD_FAILURE() << "a pose out of order, or one never sent";
            break;
        }
    }
    EXPECT_EQ(p, poses.back());
    app->model.hold_incoming.store(0);
    ASSERT_TRUE(a.send_bytes(test_wire(empty_chunk_request())));
    next_of(&a, PACKET_CHUNK_EMPTY);
    std::string out = testing::internal::GetCapturedStdout();
    const char* order[] = {"Server (1) spawned in region (0,0)\n", "Server (1) moved region (0,0) -> (1,0)\n",
                           "Server (1) moved region (1,0) -> (2,0)\n"};
    at = 0;
    for (const char* line : order) {
        u64 found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << out;
        at = found;
    }
}

} // namespace
