// Packet boundaries in a connection's byte stream, found without parsing:
// the network thread counts what a connection has sent in packets, for its
// share of the inbound queue and to know when its first whole packet has
// arrived. The lengths come from packet_measure, so the boundaries are the
// ones the packet manager finds when it parses the same bytes.
#pragma once

#include "base/qb_types.h"

// Room for the head of a packet until its length is settled; the longest
// head any type needs is 18 bytes.
static const u32 PACKET_FRAMER_HEAD_BYTES = 32;

// Where the stream stands between two runs: inside a packet whose length is
// known (bytes left to come), inside a head that does not settle the length
// yet, or at a boundary (both zero). Starts zeroed.
struct PacketFramer {
    u64 left;
    u8 head[PACKET_FRAMER_HEAD_BYTES];
    u32 head_fill;
};

// A unit is a packet or one byte of an unknown type (which the packet
// manager skips as such); packets counts only the units of a known type.
struct FramedRun {
    u64 bytes;
    u64 units;
    u64 packets;
};

// Advances over bytes[0..n) until max_units units have ended or the bytes
// are used up, and returns what it took: the bytes up to the end of the last
// unit counted, or all n. The framer then stands at the first byte not taken.
FramedRun packet_framer_advance(PacketFramer* f, const u8* bytes, u64 n, u64 max_units);
