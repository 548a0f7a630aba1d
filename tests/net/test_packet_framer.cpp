// The network thread's packet boundaries: the whole packet table as one
// stream, with junk bytes between, framed in pieces cut anywhere.
#include "net/qb_packet_framer.h"
#include "test_packet_cases.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct FramedStream {
    std::vector<u8> bytes;
    std::vector<u64> ends; // offset after each unit
    u64 packets = 0;
};

// Every case of the table, each followed by one unknown type byte.
FramedStream table_stream()
{
    FramedStream s;
    for (const packet_test::PacketCase& c : packet_test::packet_cases()) {
        s.bytes.insert(s.bytes.end(), c.bytes.begin(), c.bytes.end());
        s.ends.push_back(s.bytes.size());
        s.packets++;
        s.bytes.push_back((u8)(PACKET_TYPE_COUNT + s.packets % 200));
        s.ends.push_back(s.bytes.size());
    }
    return s;
}

TEST(PacketFramer, FindsEveryBoundaryHoweverTheStreamIsCut)
{
    FramedStream s = table_stream();
    std::mt19937 random(11);
    for (int round = 0; round < 200; round++) {
        PacketFramer f = {};
        FramedRun total = {};
        for (u64 at = 0; at < s.bytes.size();) {
            u64 n = std::min<u64>(1 + random() % (round < 100 ? 8 : 6000), s.bytes.size() - at);
            FramedRun run = packet_framer_advance(&f, s.bytes.data() + at, n, ~0ull);
            ASSERT_EQ(run.bytes, n);
            total.units += run.units;
            total.packets += run.packets;
            at += n;
        }
        ASSERT_EQ(total.units, s.ends.size()) << "round " << round;
        ASSERT_EQ(total.packets, s.packets) << "round " << round;
    }
}

TEST(PacketFramer, StopsAtTheEndOfTheLastUnitAllowed)
{
    FramedStream s = table_stream();
    // Taken a few units at a time, each run ends exactly on a boundary.
    for (u64 allowed : {1u, 2u, 7u}) {
        PacketFramer f = {};
        u64 at = 0;
        u64 unit = 0;
        while (at < s.bytes.size()) {
            FramedRun run = packet_framer_advance(&f, s.bytes.data() + at, s.bytes.size() - at, allowed);
            unit += run.units;
            at += run.bytes;
            ASSERT_EQ(at, s.ends[unit - 1]) << "allowed " << allowed;
        }
        EXPECT_EQ(unit, s.ends.size());
    }
}

TEST(PacketFramer, PacketEndsWithItsLastByteHoweverLongItClaimsToBe)
{
    // A chunk request whose head arrives alone, then the rest byte by byte.
    const std::vector<u8> request = {PACKET_REQ_CHUNK, 1, 0, 2, 0, 3, 0};
    PacketFramer f = {};
    for (u64 i = 0; i < request.size(); i++) {
        FramedRun run = packet_framer_advance(&f, &request[i], 1, ~0ull);
        EXPECT_EQ(run.units, i + 1 == request.size() ? 1u : 0u) << i;
    }
    // A sector header claiming far more than arrives: no unit ends.
    const std::vector<u8> header = {PACKET_SECTOR, 0,    0,    0,    0, 0, 0, 0, 0,
                                    0xFF,          0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0};
    FramedRun run = packet_framer_advance(&f, header.data(), header.size(), ~0ull);
    EXPECT_EQ(run.bytes, header.size());
    EXPECT_EQ(run.units, 0u);
    EXPECT_EQ(f.left, 0x0FFFFFFFu);
}

} // namespace
