// Wire framing of the packet stream: one type byte, then that type's fields,
// with no length prefix; the length follows from the type and the counts
// inside the packet. Parsing turns the front of a byte run into a
// PacketRecord, preparing turns a record into the bytes of a NetMessage.
#pragma once

#include "net/qb_net_types.h"
#include "net/qb_network_util.h"
#include "net/qb_packet_types.h"

// A PACKET_PLAYER_POSE on the wire as packet_fields lays it out: the type
// byte, the player id, the origin and the pose. Each has a fixed size, so
// every pose has this length.
static const u32 PACKET_PLAYER_POSE_BYTES = 1 + NETUTIL_U32_BYTES + NETUTIL_ORIGIN_BYTES + NETUTIL_POSE_BYTES;

// The length in bytes of the packet at the front of bytes[0..n), whether or
// not all of it has arrived; -1 while the bytes so far do not settle it. An
// unknown type byte measures 1 (the byte to skip). Decodes nothing, allocates
// nothing and prints nothing, so the packets the server does not take can be
// skipped however large they claim to be.
i64 packet_measure(const u8* bytes, u64 n);

// Parses the packet at the front of input's bytes into out (the connection id
// is not used) and returns the bytes it used (at least 1), or -1 when the
// input does not yet hold the whole packet; then nothing is allocated and out
// is left as it was. Arrays of the record are allocated here and belong to
// the caller (packet_record_free).
// An unknown type byte is dumped, reported and skipped (returns 1); a sector
// whose block does not decompress to its chunks is reported and consumed
// whole. Both leave out of type PACKET_NONE, which carries nothing.
i64 packet_parse(const NetMessage* input, PacketRecord* out);

// What a parse found wrong in a whole packet that it still hands on: nothing,
// or a PACKET_HANDLE whose action carries nothing ("bad handle packet").
enum PacketFault : u8 {
    PACKET_FAULT_NONE,
    PACKET_FAULT_BAD_HANDLE,
};
// packet_parse without the fault's line: the fault is noted in fault, for a
// caller that limits the lines a peer causes (packet_report_fault prints it).
// Unknown types and damaged sectors are reported as by packet_parse.
i64 packet_parse_noting(const NetMessage* input, PacketRecord* out, PacketFault* fault);
// The fault's line; nothing for PACKET_FAULT_NONE.
void packet_report_fault(PacketFault fault);

// Writes the record's packet into one new buffer: out's data and size (the
// exact wire length) are set, its peer is left to the caller. The record's
// arrays are read, not taken. A PACKET_SECTOR's voxels are compressed here,
// its block_size field is not read.
void packet_prepare(const PacketRecord* record, NetMessage* out);

// Frees the arrays a parsed record owns; leaves null pointers and zero counts,
// so a second call does nothing.
void packet_record_free(PacketRecord* record);

// Debugging printout of a PACKET_PLAYER_POSE record, one line per value.
void packet_print_pose(const PacketRecord* record);
