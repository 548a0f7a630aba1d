// The colony's work through a real server on loopback: designations, edits,
// mirbos at work and players' hands, with the world paused and stepped one
// tick at a time; and the hostile forms of the same packets.
#include "math/qb_rand.h"
#include "net/server_fixture.h"
#include "net/server_test_support.h"
#include "support/in_process_server.h"
#include "support/task_board_check.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

PacketRecord record_of(u8 type)
{
    PacketRecord r = {};
    r.type = type;
    return r;
}

// Like the other builders, it starts from a zeroed record, so fields not set here go out as zero.
PacketRecord glob(Brush brush, VoxelBox box)
{
    PacketRecord r = record_of(PACKET_GLOB);
    r.glob.brush = brush;
    r.glob.box = box;
    return r;
}

// The caller keeps the lists alive until the record is sent.
PacketRecord stamp(Brush brush, u64 tag, std::vector<ChunkPos>& chunks, std::vector<LocalPos>& locals)
{
    PacketRecord r = record_of(PACKET_STAMP);
    r.stamp.brush = brush;
    r.stamp.tag = tag;
    r.stamp.count = (u16)chunks.size();
    r.stamp.chunks = chunks.data();
    r.stamp.locals = locals.data();
    return r;
}

// The defaults suit a grab, which needs no position; a place passes pos, and a throw sets
// handle.position on the returned record.
PacketRecord handle_of(u8 kind, u32 id, u8 action, VoxelPos pos = {}, u8 hand = 1)
{
    PacketRecord r = record_of(PACKET_HANDLE);
    r.handle.handle = {kind, id};
    r.handle.action = action;
    r.handle.pos = pos;
    r.handle.hand = hand;
    return r;
}

PacketRecord chunk_request(ChunkPos pos)
{
    PacketRecord r = record_of(PACKET_REQ_CHUNK);
    r.req_chunk.pos = pos;
    return r;
}

PacketRecord u8_packet(u8 type, u8 value)
{
    PacketRecord r = record_of(type);
    r.playhead.value = value; // PACKET_PLAYHEAD and PACKET_PLAYSPEED share the form
    return r;
}

// The last two arguments come in the opposite order to the fields of Brush: brush_of(0, 1, 0, 200)
// means additive 0 and voxel 200.
Brush brush_of(u8 kind, u8 mode, u8 additive = 1, u8 voxel = 0)
{
    return Brush{kind, mode, 0, 0, voxel, additive};
}

// Both corners belong to the box, so local coordinates run from 0 to 15 on each axis.
VoxelBox whole_chunk(ChunkPos c)
{
    return VoxelBox{{c.x, c.y, c.z, 0, 0, 0, 0}, {c.x, c.y, c.z, 15, 15, 15, 0}};
}

// Copies the bits, so the result stays valid after the record is freed and compares with == as a
// whole.
std::vector<u8> bitmap_of(const PacketRecord& r)
{
    return std::vector<u8>(r.chunk_block.bitmap, r.chunk_block.bitmap + CHUNK_BITMAP_BYTES);
}

// Drives an in-process server through real client connections and also reads its model directly.
// Nearly everything rests on until, which consumes a client's stream up to a chosen packet type
// and hands back what it passed on the way. Because reading consumes, a test has to collect the
// packets it cares about before calling chunk, pause or step on the same client, as these read
// past them. Records returned by until and step own memory and go to free_all.
class ColonyServer : public InProcessServerTest {
  protected:
    void send(TestClient* c, const PacketRecord& r)
    {
        // The assertion returns from this helper alone; the test carries on and fails again at its
        // next read.
        ASSERT_TRUE(c->send_bytes(test_wire(r)));
    }

    // Joins and takes everything up to the zone list.
    void join(TestClient* c)
    {
        ASSERT_TRUE(c->connect_to(port));
        std::vector<u8> p;
        ASSERT_TRUE(test_take_packet_of(c, PACKET_ZONES, &p));
    }

    // The packets up to and including the first of the type.
    std::vector<PacketRecord> until(TestClient* c, u8 type)
    {
        // When the stream ends early the result holds what did arrive and may be empty, so callers
        // that use back() without a check rely on the packet having come.
        std::vector<PacketRecord> out;
        std::vector<u8> p;
        while (test_take_packet(c, &p)) {
            out.push_back(test_parse(p));
            if (p[0] == type)
                return out;
        }
        ADD_FAILURE() << "no packet of type " << (int)type;
        return out;
    }

    static void free_all(std::vector<PacketRecord>& records)
    {
        // Clearing afterwards keeps a second call from freeing the same records twice.
        for (PacketRecord& r : records)
            packet_record_free(&r);
        records.clear();
    }

    static std::vector<u8> types_of(const std::vector<PacketRecord>& records, std::initializer_list<u8> keep)
    {
        // Keeps arrival order and repeats, so comparing the result checks both the sequence and
        // the absence of extra packets of the kept types. Other traffic is ignored.
        std::vector<u8> out;
        for (const PacketRecord& r : records)
            for (u8 k : keep)
                if (r.type == k)
                    out.push_back(r.type);
        return out;
    }

    // Pauses the world for everyone (each client takes the echo).
    void pause(std::initializer_list<TestClient*> clients)
    {
        // One client asks and each one reads its own echo, so later reads start after the pause in
        // every stream.
        send(*clients.begin(), u8_packet(PACKET_PLAYHEAD, 0));
        for (TestClient* c : clients) {
            auto r = until(c, PACKET_PLAYHEAD);
            free_all(r);
        }
    }

    // One tick; the packets the first client received up to its PACKET_TICK.
    std::vector<PacketRecord> step(std::initializer_list<TestClient*> clients)
    {
        // With the playhead at 0, this packet advances the world by one tick. Each listed client
        // is read up to that tick, since a leftover PACKET_TICK would end the next step too early.
        send(*clients.begin(), u8_packet(PACKET_PLAYSPEED, 0));
        std::vector<PacketRecord> first;
        for (TestClient* c : clients) {
            auto r = until(c, PACKET_TICK);
            if (c == *clients.begin())
                first = std::move(r);
            else
                free_all(r);
        }
        return first;
    }

    // The chunk's voxels as the server has them; also proves that the server
    // still answers.
    std::vector<u8> chunk(TestClient* c, ChunkPos pos)
    {
        // Also serves as a barrier: packets of one connection are handled in order, so once the
        // answer is here, whatever this client sent earlier has been dealt with. Packets that
        // arrive before the answer are dropped.
        send(c, chunk_request(pos));
        std::vector<PacketRecord> r = until(c, PACKET_CHUNK);
        std::vector<u8> voxels;
        // until may have given up without a chunk; the caller then gets an empty vector, which the
        // size checks in the tests catch.
        if (!r.empty() && r.back().type == PACKET_CHUNK)
            voxels.assign(r.back().chunk.voxels, r.back().chunk.voxels + CHUNK_VOXELS);
        free_all(r);
        return voxels;
    }

    // Read while the world is paused and the model waits for packets.
    testing::AssertionResult board_ok()
    {
        // Reads the server's own structures, so a round trip such as chunk should come first to
        // make sure earlier packets are no longer being processed. The lambda tells the checker
        // whether a mirbo id still exists.
        World* w = &app->model.world;
        return task_board_check(&w->task_man,
                                [w](u32 id) { return mirbo_man_index_of(&w->mirbo_man, id) >= 0; });
    }

    // Returns a copy of the first list found, so the records can be freed afterwards; empty if
    // there is none.
    std::vector<MirboRecord> mirbos_in(const std::vector<PacketRecord>& records)
    {
        for (const PacketRecord& r : records)
            if (r.type == PACKET_MIRBOS)
                return std::vector<MirboRecord>(r.mirbos.records, r.mirbos.records + r.mirbos.count);
        return {};
    }
};

} // namespace

TEST_F(ColonyServer, AMineDesignationMarksExactlyTheMineableVoxels)
{
    TestClient a, b;
    join(&a);
    join(&b);
    pause({&a, &b});
    const ChunkPos c = {0, 0, 2};
    std::vector<u8> voxels = chunk(&a, c);
    ASSERT_EQ(voxels.size(), CHUNK_VOXELS);
    std::vector<u8> expected(CHUNK_BITMAP_BYTES, 0);
    // One bit per voxel, lowest bit first: voxel 13 sets bit 5 of byte 1.
    for (u32 i = 0; i < CHUNK_VOXELS; i++)
        if (gvoxeltypes.mineable.member[voxels[i]])
            expected[i >> 3] |= (u8)(1u << (i & 7));

    // Brush kind 3 with mode 4 designates voxels and leaves them in place; with additive 0,
    // further down, the same brush takes the designation back.
    send(&a, glob(brush_of(3, 4), whole_chunk(c)));
    for (TestClient* client : {&a, &b}) {
        auto r = until(client, PACKET_CHUNK_BLOCK);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().chunk_block.target, VOXEL_MINEABLE);
        EXPECT_EQ(bitmap_of(r.back()), expected);
        free_all(r);
    }
    EXPECT_EQ(chunk(&a, c), voxels); // nothing was edited
    EXPECT_TRUE(board_ok());

    send(&a, glob(brush_of(3, 4, 0), whole_chunk(c)));
    // The cleared chunk is still announced, as a bitmap of zeros, so that clients drop the marks
    // they show.
    auto r = until(&b, PACKET_CHUNK_BLOCK);
    EXPECT_EQ(bitmap_of(r.back()), std::vector<u8>(CHUNK_BITMAP_BYTES, 0));
    free_all(r);
    // b having the bitmap does not prove that the server is done with a's packet; the round trip
    // on a does, and makes the board safe to read.
    chunk(&a, c);
    EXPECT_TRUE(board_ok());
    EXPECT_EQ(app->model.world.task_man.ccs.count, 0u);
}

TEST_F(ColonyServer, AnImmediateEditGoesToTheEditorAndTheOthersAfterTheBitmaps)
{
    TestClient a, b;
    join(&a);
    join(&b);
    pause({&a, &b});
    const ChunkPos c = {0, 0, 2};
    send(&a, glob(brush_of(3, 4), whole_chunk(c)));
    for (TestClient* client : {&a, &b}) {
        auto r = until(client, PACKET_CHUNK_BLOCK);
        free_all(r);
    }
    // Remove the lower half of the chunk at once: its designations are done.
    VoxelBox lower = {{0, 0, 2, 0, 0, 0, 0}, {0, 0, 2, 15, 15, 7, 0}};
    send(&a, glob(brush_of(0, 0), lower));
    auto editor = until(&a, PACKET_CHUNK);
    // The editor gets the whole chunk as PACKET_CHUNK and the other player gets it as
    // PACKET_CHUNK_BROADCAST. Both must see the bitmap first.
    EXPECT_EQ(types_of(editor, {PACKET_CHUNK_BLOCK, PACKET_CHUNK, PACKET_CHUNK_BROADCAST}),
              (std::vector<u8>{PACKET_CHUNK_BLOCK, PACKET_CHUNK}));
    EXPECT_EQ(editor.back().chunk.revision, 1u);
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        // Voxels are stored from the top layer down: indexes 0 to 255 are local z 15, and index
        // 2048 is the first with z 7, the top of the removed half.
        u32 lz = 15 - (i >> 8);
        u8 v = editor.back().chunk.voxels[i];
        if (lz <= 7) {
            // Protected voxels survive the removal, so an occupied voxel in the lower half is
            // acceptable if it is protected.
            EXPECT_FALSE(gvoxeltypes.occupied.member[v] && !gvoxeltypes.protected_.member[v]) << i;
        }
    }
    auto other = until(&b, PACKET_CHUNK_BROADCAST);
    EXPECT_EQ(types_of(other, {PACKET_CHUNK_BLOCK, PACKET_CHUNK, PACKET_CHUNK_BROADCAST}),
              (std::vector<u8>{PACKET_CHUNK_BLOCK, PACKET_CHUNK_BROADCAST}));
    free_all(editor);
    free_all(other);
    EXPECT_TRUE(board_ok());

    // A stamp is acknowledged before its edit goes out.
    std::vector<ChunkPos> chunks = {c};
    // Local z 12 lies in the upper half, which the removal left alone. The lists are named
    // variables because the record just points at them.
    std::vector<LocalPos> locals = {{3, 3, 12}};
    send(&a, stamp(brush_of(0, 1, 0, VOXEL_BUILT_BRICK), 77, chunks, locals));
    auto acked = until(&a, PACKET_CHUNK);
    ASSERT_FALSE(acked.empty());
    // The previous read of a ended at its PACKET_CHUNK, so the acknowledgement is the very next
    // packet; its value is the tag that was sent.
    EXPECT_EQ(acked.front().type, PACKET_STAMP_ACK);
    EXPECT_EQ(acked.front().stamp_ack.value, 77u);
    free_all(acked);
    EXPECT_TRUE(board_ok());
}

TEST_F(ColonyServer, AMirboPlacedOnAMineEditDigsItOut)
{
    TestClient a;
    ASSERT_TRUE(a.connect_to(port));
    // Reads with until where join would throw the packets away, because the mirbo list arrives
    // before the zones.
    auto joined = until(&a, PACKET_ZONES);
    std::vector<MirboRecord> mirbos = mirbos_in(joined);
    free_all(joined);
    ASSERT_FALSE(mirbos.empty());
    u32 id = mirbos[0].id;
    pause({&a});

    // The first voxel column of chunk column (0, 0) whose highest voxel is
    // mineable (and so has air above it).
    std::vector<std::vector<u8>> levels(CHUNK_LEVELS);
    // Levels 0 and 1 are not fetched and stay empty vectors, which is why the scan below stops at
    // z 32, the bottom of level 2.
    for (i16 level = 2; level < (i16)CHUNK_LEVELS; level++) {
        levels[level] = chunk(&a, {0, 0, level});
        ASSERT_EQ(levels[level].size(), CHUNK_VOXELS);
    }
    VoxelPos top = {};
    bool found = false;
    for (u32 column = 0; column < 256 && !found; column++) {
        u32 lx = column & 15, ly = column >> 4;
        // Walks down from the top of the world and stops at the first voxel that is not empty.
        // World z 75 is level 4, local z 11. If that voxel is not mineable, the column is given up
        // and top is overwritten by the next one.
        for (i32 z = (i32)CHUNK_LEVELS * 16 - 1; z >= 32; z--) {
            u8 value = levels[z >> 4][chunk_graph_voxel_index(lx, ly, (u32)(z & 15))];
            if (value == VOXEL_EMPTY)
                continue;
            found = gvoxeltypes.mineable.member[value];
            top = {0, 0, (i16)(z >> 4), (i8)lx, (i8)ly, (i8)(z & 15), 0};
            break;
        }
    }
    ASSERT_TRUE(found);
    VoxelPos above = top;
    // Carries into the next level when needed: above local z 15 comes local z 0 of the chunk one
    // level up.
    voxel_pos_carry_one(&above.z, &above.cz, 1);

    std::vector<ChunkPos> chunks = {{top.cx, top.cy, top.cz}};
    std::vector<LocalPos> locals = {{(u8)top.x, (u8)top.y, (u8)top.z}};
    send(&a, stamp(brush_of(3, 4), 5, chunks, locals));
    auto r = until(&a, PACKET_CHUNK_BLOCK);
    free_all(r);
    // The grab has to come first, because a place from a player who does not hold the mirbo is
    // refused. Waiting for each echo keeps the steps apart.
    send(&a, handle_of(HANDLE_MIRBO, id, HANDLE_GRAB));
    r = until(&a, PACKET_HANDLE);
    free_all(r);
    send(&a, handle_of(HANDLE_MIRBO, id, HANDLE_PLACE, above));
    r = until(&a, PACKET_HANDLE);
    free_all(r);
    EXPECT_TRUE(board_ok());

    // The first tick puts the mirbo to work where it was placed; the voxel is not dug until the
    // second.
    r = step({&a});
    mirbos = mirbos_in(r);
    ASSERT_FALSE(mirbos.empty());
    EXPECT_EQ(mirbos[0].state, MIRBO_WORKING);
    EXPECT_TRUE(voxel_pos_equal(mirbos[0].pos, above));
    free_all(r);
    EXPECT_TRUE(board_ok());

    r = step({&a});
    // Within the tick the cleared designation goes out first, then the removed voxel, then the
    // mirbos, whose position already reflects the hole.
    EXPECT_EQ(types_of(r, {PACKET_CHUNK_BLOCK, PACKET_VOXELS_BROADCAST, PACKET_MIRBOS}),
              (std::vector<u8>{PACKET_CHUNK_BLOCK, PACKET_VOXELS_BROADCAST, PACKET_MIRBOS}));
    for (const PacketRecord& p : r) {
        if (p.type == PACKET_CHUNK_BLOCK) {
            EXPECT_EQ(bitmap_of(p), std::vector<u8>(CHUNK_BITMAP_BYTES, 0));
        }
        if (p.type == PACKET_VOXELS_BROADCAST) {
            EXPECT_EQ(p.voxels.voxel, VOXEL_EMPTY);
            EXPECT_EQ(p.voxels.locals[0].z, (u8)top.z);
        }
    }
    mirbos = mirbos_in(r);
    ASSERT_FALSE(mirbos.empty());
    EXPECT_TRUE(voxel_pos_equal(mirbos[0].pos, top)) << "the mirbo fell into the hole";
    free_all(r);
    EXPECT_TRUE(board_ok());
}

TEST_F(ColonyServer, ALeavingPlayersMirboIsPutDownAndAnnounced)
{
    TestClient a, b;
    ASSERT_TRUE(a.connect_to(port));
    auto joined = until(&a, PACKET_ZONES);
    std::vector<MirboRecord> mirbos = mirbos_in(joined);
    free_all(joined);
    ASSERT_FALSE(mirbos.empty());
    join(&b);
    pause({&a, &b});
    // Uses hand 2, not the default 1, so the check after the disconnect shows that the server
    // remembered which hand held the mirbo.
    send(&a, handle_of(HANDLE_MIRBO, mirbos[0].id, HANDLE_GRAB, {}, 2));
    // Seeing the grab at b proves the server has applied it before a disconnects.
    auto r = until(&b, PACKET_HANDLE);
    EXPECT_EQ(r.back().handle.player_id, 1u);
    free_all(r);
    a.disconnect();
    r = until(&b, PACKET_HANDLE);
    // The leave is announced before the put-down the server makes on the departed player's behalf.
    EXPECT_EQ(types_of(r, {PACKET_PLAYER_LEAVE, PACKET_HANDLE}),
              (std::vector<u8>{PACKET_PLAYER_LEAVE, PACKET_HANDLE}));
    EXPECT_EQ(r.back().handle.action, HANDLE_PLACE);
    EXPECT_EQ(r.back().handle.hand, 2);
    EXPECT_EQ(r.back().handle.handle.id, mirbos[0].id);
    free_all(r);
    r = step({&b});
    mirbos = mirbos_in(r);
    ASSERT_FALSE(mirbos.empty());
    EXPECT_NE(mirbos[0].state, MIRBO_HELD);
    free_all(r);
}

// Headsets that quit right after their last edit: every edit that arrived
// before a connection closed is applied.
TEST_F(ColonyServer, EditsSentJustBeforeTheirConnectionsCloseAreAllApplied)
{
    TestClient checker;
    join(&checker);
    pause({&checker});
    const ChunkPos c = {0, 0, 5};
    const std::vector<u8> before = chunk(&checker, c);
    ASSERT_EQ(before.size(), CHUNK_VOXELS);
    const u32 editors = 24;
    std::vector<std::unique_ptr<TestClient>> closers;
    for (u32 i = 0; i < editors; i++) {
        closers.push_back(std::make_unique<TestClient>());
        join(closers.back().get());
    }
    // Empty voxels, which the stamp fills.
    std::vector<u32> targets;
    // Takes the first 24 empty voxels. Each editor gets its own, so a single lost edit shows up as
    // one voxel still empty.
    for (u32 v = 0; v < CHUNK_VOXELS && targets.size() < editors; v++) {
        if (before[v] == VOXEL_EMPTY)
            targets.push_back(v);
    }
    ASSERT_EQ(targets.size(), editors);
    testing::internal::CaptureStdout();
    for (u32 i = 0; i < editors; i++) {
        u32 v = targets[i];
        std::vector<ChunkPos> chunks = {c};
        // Turns a storage index back into local coordinates: v = 300 gives x 12, y 2, z 14, with z
        // counted down from the top layer.
        std::vector<LocalPos> locals = {{(u8)(v % 16), (u8)(v / 16 % 16), (u8)(15 - v / 256)}};
        std::vector<u8> last = test_wire(record_of(PACKET_REQ_SECTOR));
        std::vector<u8> edit = test_wire(stamp(brush_of(0, 1, 0, VOXEL_BUILT_BRICK), i, chunks, locals));
        // The edit travels behind a sector request in the same send, and the connection closes
        // straight after, so the server still has a reply to produce when the client is gone.
        last.insert(last.end(), edit.begin(), edit.end());
        ASSERT_TRUE(closers[i]->send_bytes(last));
        closers[i]->disconnect();
    }
    // Each leave follows what its connection sent.
    for (u32 i = 0; i < editors; i++) {
        // One leave is read per editor, so after the loop each edit has been handled and the chunk
        // can be compared.
        auto r = until(&checker, PACKET_PLAYER_LEAVE);
        free_all(r);
    }
    const std::vector<u8> after = chunk(&checker, c);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(after.size(), CHUNK_VOXELS);
    // Comparing the full chunk also catches edits that landed on the wrong voxel.
    std::vector<u8> expected = before;
    for (u32 v : targets)
        expected[v] = VOXEL_BUILT_BRICK;
    EXPECT_TRUE(after == expected);
}

// Each hostile packet is refused or harmless, and the server goes on
// answering; nothing a refused handle asked for reaches the other player.
TEST_F(ColonyServer, HostilePacketsLeaveTheServerAnswering)
{
    TestClient a, b;
    ASSERT_TRUE(a.connect_to(port));
    auto joined = until(&a, PACKET_ZONES);
    std::vector<MirboRecord> mirbos = mirbos_in(joined);
    free_all(joined);
    ASSERT_FALSE(mirbos.empty());
    u32 id = mirbos[0].id;
    join(&b);
    pause({&a, &b});
    const ChunkPos c = {0, 0, 2};
    const std::vector<u8> before = chunk(&a, c);

    // As an i8, 200 becomes -56, which is outside the local range 0 to 15.
    VoxelBox local200 = {{0, 0, 2, (i8)200, 0, 0, 0}, {0, 0, 2, 3, 3, 3, 0}};
    // The local coordinates are in range here; it is the chunk x that spans 60,001 columns.
    VoxelBox wide = {{-30000, 0, 2, 0, 0, 0, 0}, {30000, 0, 2, 15, 15, 15, 0}};
    testing::internal::CaptureStdout();
    send(&a, glob(brush_of(0, 0), local200));
    send(&a, glob(brush_of(3, 4), local200));
    send(&a, glob(brush_of(0, 1, 0, 200), whole_chunk(c)));
    send(&a, glob(brush_of(0, 0), wide));
    send(&a, glob(brush_of(3, 4), wide));
    std::vector<ChunkPos> chunks = {c};
    std::vector<LocalPos> bad = {{255, 255, 255}};
    send(&a, stamp(brush_of(0, 0), 1, chunks, bad));
    send(&a, stamp(brush_of(3, 4), 2, chunks, bad));
    // Nothing is read between the hostile packets; this request closes the batch, and its answer
    // shows the server got through all of them.
    send(&a, chunk_request(c));
    auto answered = until(&a, PACKET_CHUNK);
    // Refused stamps are acknowledged all the same.
    EXPECT_EQ(types_of(answered, {PACKET_STAMP_ACK, PACKET_CHUNK_BLOCK, PACKET_CHUNK}),
              (std::vector<u8>{PACKET_STAMP_ACK, PACKET_STAMP_ACK, PACKET_CHUNK}));
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(std::vector<u8>(answered.back().chunk.voxels, answered.back().chunk.voxels + CHUNK_VOXELS),
              before);
    free_all(answered);
    // The server runs in this process, so its messages land in the capture. Ending it after the
    // chunk arrived ensures that the refusals have been printed.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server (1) PACKET GLOB refused: box corner outside the world"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Server (1) PACKET GLOB refused: brush voxel 200"), std::string::npos) << out;
    EXPECT_NE(out.find("Server (1) PACKET STAMP refused: entry 0 outside the world"), std::string::npos)
        << out;
    EXPECT_EQ(app->model.world.task_man.ccs.count, 0u);
    EXPECT_TRUE(board_ok());

    // A repeated entry designates once.
    std::vector<ChunkPos> twice = {c, c, c};
    // Three identical entries must leave the task board consistent, without counting the voxel
    // three times.
    std::vector<LocalPos> same = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    send(&a, stamp(brush_of(3, 4), 3, twice, same));
    chunk(&a, c);
    EXPECT_TRUE(board_ok());

    // Place and throw by a connection that does not hold the mirbo; a place
    // at local 100; a grab two ticks after a throw.
    send(&a, handle_of(HANDLE_MIRBO, id, HANDLE_GRAB));
    auto r = until(&b, PACKET_HANDLE);
    free_all(r);
    send(&b, handle_of(HANDLE_MIRBO, id, HANDLE_PLACE, {0, 0, 4, 1, 1, 1, 0}));
    PacketRecord toss = handle_of(HANDLE_MIRBO, id, HANDLE_THROW);
    toss.handle.position = {0.1f, 0.1f, 2.0f};
    send(&b, toss);
    send(&a, handle_of(HANDLE_MIRBO, id, HANDLE_PLACE, {0, 0, 4, 100, 1, 1, 0}));
    // Makes sure b's place and throw have been handled before a throws; the two connections have
    // no order between them otherwise.
    chunk(&b, c);
    send(&a, toss);
    r = until(&b, PACKET_HANDLE);
    // The throw is passed on because a still holds the mirbo, so its arrival also shows that the
    // refused requests before it did not release the mirbo.
    EXPECT_EQ(r.back().handle.action, HANDLE_THROW) << "only the holder's throw is passed on";
    free_all(r);
    r = step({&a, &b});
    free_all(r);
    r = step({&a, &b});
    free_all(r);
    // Grabs the mirbo again two ticks after the throw; b must hear of this grab as of an ordinary
    // one.
    send(&a, handle_of(HANDLE_MIRBO, id, HANDLE_GRAB));
    r = until(&b, PACKET_HANDLE);
    EXPECT_EQ(r.back().handle.action, HANDLE_GRAB);
    free_all(r);
    EXPECT_EQ(chunk(&b, c).size(), CHUNK_VOXELS);
    EXPECT_TRUE(board_ok());
}
