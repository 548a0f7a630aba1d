// What the network thread relays: the relayed packets found whole in a
// stream however it is cut, the bytes the others receive for them, and whom
// a pose may speak for.
#include "net/qb_network_packet.h"
#include "net/qb_packet_relay.h"
#include "test_packet_cases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

using packet_test::PacketCase;
using packet_test::Wire;

// Every case of the table, each followed by an unknown type byte, and the
// relayed ones among them in order.
struct RelayStream {
    std::vector<u8> bytes;
    std::vector<std::vector<u8>> relayed;
};

RelayStream table_stream()
{
    RelayStream s;
    for (const PacketCase& c : packet_test::packet_cases()) {
        s.bytes.insert(s.bytes.end(), c.bytes.begin(), c.bytes.end());
        s.bytes.push_back(0xF0);
        if (packet_is_relayed(c.record.type))
            s.relayed.push_back(c.bytes);
    }
    return s;
}

std::vector<std::vector<u8>> catch_all(RelayCatcher* catcher, const u8* bytes, u64 n)
{
    std::vector<std::vector<u8>> out;
    for (u64 at = 0; at < n;) {
        CaughtRelay caught;
        u64 took = relay_catcher_next(catcher, bytes + at, n - at, &caught);
        EXPECT_GT(took, 0u);
        if (took == 0)
            break;
        at += took;
        if (caught.bytes)
            out.emplace_back(caught.bytes, caught.bytes + caught.size);
    }
    return out;
}

TEST(PacketRelay, CatchesEveryRelayedPacketWholeHoweverTheStreamIsCut)
{
    RelayStream s = table_stream();
    ASSERT_EQ(s.relayed.size(), 3u); // a relay id, a relayed glob, a pose
    std::mt19937 random(17);
    for (int round = 0; round < 200; round++) {
        RelayCatcher catcher = {};
        std::vector<std::vector<u8>> caught;
        for (u64 at = 0; at < s.bytes.size();) {
            u64 n = std::min<u64>(1 + random() % (round < 100 ? 6 : 5000), s.bytes.size() - at);
            for (auto& p : catch_all(&catcher, s.bytes.data() + at, n))
                caught.push_back(p);
            at += n;
        }
        ASSERT_EQ(caught, s.relayed) << "round " << round;
    }
}

TEST(PacketRelay, EveryRelayedTypeFitsTheCatcher)
{
    for (u8 type : {(u8)PACKET_PLAYER_POSE, (u8)PACKET_RELAY_GLOB, (u8)PACKET_RELAY_ID}) {
        EXPECT_TRUE(packet_is_relayed(type));
        i64 length = packet_measure(&type, 1);
        EXPECT_GT(length, 0) << (int)type;
        EXPECT_LE(length, (i64)PACKET_RELAY_MAX_BYTES) << (int)type;
    }
    // The network thread relays and writes poses with this length unmeasured.
    const u8 pose = PACKET_PLAYER_POSE;
    EXPECT_EQ(packet_measure(&pose, 1), (i64)PACKET_PLAYER_POSE_BYTES);
    EXPECT_FALSE(packet_is_relayed(PACKET_GLOB));
    EXPECT_FALSE(packet_is_relayed(PACKET_HANDLE));
}

std::vector<u8> relayed_bytes(const std::vector<u8>& in, u32 sender, bool* accepted)
{
    NetMessage out = {};
    *accepted = packet_relay_prepare(in.data(), in.size(), sender, &out);
    std::vector<u8> bytes(out.data, out.data + (out.data ? out.size : 0));
    free(out.data);
    return bytes;
}

// Bytes as a client may send them, and what every other player receives: the
// server's own encoding, whatever the spare bits the client set.
TEST(PacketRelay, OthersReceiveTheServersEncodingOfWhatWasSent)
{
    const char* box = "FE FF 05 00 01 00 03 04 05 02 00 09 00 04 00 0C 0D 0E";
    Wire pose_head;
    pose_head.b(37).le(3, 4).le(52500000, 4).le((u32)-16250000, 4).le(3750000, 4).le(7500, 2).le(5000, 2);
    // The head: position, vector and rotation words.
    const char* head = "10 27 EC FB 20 4E 00 00 00 00 00 00 00 00 00 00 00 00 88 13";
    struct Case {
        const char* name;
        std::vector<u8> sent;
        std::vector<u8> received;
    } cases[] = {
        {"a relay id, as it is", Wire().hex("20 80 00 00 00").v, Wire().hex("20 80 00 00 00").v},
        {"a glob whose additive byte is 5 goes out as 1",
         Wire().b(31).hex(box).hex("05 00 00 00").hex("03 01 09 02 47 05").v,
         Wire().b(31).hex(box).hex("05 00 00 00").hex("03 01 09 02 47 01").v},
        {"a glob not additive, as it is", Wire().b(31).hex(box).hex("07 00 00 00").hex("01 00 02 00 10 00").v,
         Wire().b(31).hex(box).hex("07 00 00 00").hex("01 00 02 00 10 00").v},
        // A hand without a position is untracked: it goes out as zeros with
        // the identity rotation word, whatever vector and rotation it had.
        {"a pose's untracked hands lose what they carried",
         Wire(pose_head)
             .hex(head)
             .hex("00 00 00 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00")
             .le(0, 20)
             .v,
         Wire(pose_head)
             .hex(head)
             .hex("00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00")
             .hex("00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00")
             .v},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = false;
        EXPECT_EQ(relayed_bytes(c.sent, 3, &accepted), c.received);
        EXPECT_TRUE(accepted);
    }
    // The table's relayed packets are in the server's encoding already.
    for (const std::vector<u8>& bytes : table_stream().relayed) {
        bool accepted = false;
        u32 sender = bytes[0] == PACKET_PLAYER_POSE ? 3 : 40;
        EXPECT_EQ(relayed_bytes(bytes, sender, &accepted), bytes);
        EXPECT_TRUE(accepted);
    }
}

TEST(PacketRelay, APoseSpeaksOnlyForItsSendersPlayer)
{
    struct Case {
        const char* name;
        u8 type;
        u32 id; // the pose's player, or the relay id
        u32 sender;
        bool accepted;
    } cases[] = {
        {"own pose", PACKET_PLAYER_POSE, 3, 3, true},
        {"another player's pose", PACKET_PLAYER_POSE, 5, 3, false},
        {"a relay id names anyone", PACKET_RELAY_ID, 5, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketRecord r = packet_test::packet_case_record(c.type);
        if (c.type == PACKET_PLAYER_POSE)
            r.pose.player_id = c.id;
        else
            r.player.id = c.id;
        EXPECT_EQ(packet_relay_accepts(&r, c.sender), c.accepted);
        NetMessage wire = {};
        packet_prepare(&r, &wire);
        bool accepted = false;
        std::vector<u8> out =
            relayed_bytes(std::vector<u8>(wire.data, wire.data + wire.size), c.sender, &accepted);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(out.empty(), !c.accepted);
        free(wire.data);
    }
    PacketRecord glob = packet_test::packet_case_record(PACKET_GLOB);
    EXPECT_FALSE(packet_relay_accepts(&glob, 3)); // applied, never relayed
}

} // namespace
