// The packets a client sends for the other players to see: PACKET_PLAYER_POSE,
// PACKET_RELAY_GLOB and PACKET_RELAY_ID. Here is which types they are, whom a
// connection may speak for, the bytes the others receive, and a catcher that
// finds them whole in a connection's byte stream. The network thread relays
// them as it reads them, so that they never wait for the world; the model
// thread still reads the same stream for a pose's head position, and asks
// packet_relay_accepts whether the pose was the sender's to send. Nothing
// here keeps state beyond the catcher its caller owns.
#pragma once

#include "net/qb_net_types.h"
#include "net/qb_network_packet.h"
#include "net/qb_packet_framer.h"
#include "net/qb_packet_types.h"

// The longest relayed packet, a pose; every relayed type has a length that
// its type byte settles. A pose's is that of every pose, so the network
// thread keeps a sender's waiting and latest pose in buffers of this size
// and relays and writes them with this length, unmeasured (net/qb_server.cpp).
static const u32 PACKET_RELAY_MAX_BYTES = 81;
static_assert(PACKET_RELAY_MAX_BYTES == PACKET_PLAYER_POSE_BYTES,
              "a pose is relayed as PACKET_RELAY_MAX_BYTES");

bool packet_is_relayed(u8 type);

// Whether a connection may have this parsed packet relayed, and a pose's
// head position taken: a pose only when it names the sender's own player;
// the two relay packets always.
bool packet_relay_accepts(const PacketRecord* record, u32 sender);

// The bytes every other player receives for one whole relayed packet from the
// sender: parsed and prepared again, so that a pose goes out in the server's
// own quantisation and a glob's brush with its additive byte as 0 or 1.
// False, with out untouched, when the sender may not have it relayed; out's
// data is then the caller's to free, its peer left to the caller.
bool packet_relay_prepare(const u8* bytes, u64 n, u32 sender, NetMessage* out);

// Where a connection's stream stands for the catcher: the boundaries of
// every packet (the same the packet manager finds), the bytes so far of a
// relayed packet split over receives, and the unknown type bytes since the
// last packet, counted as the packet manager counts them to give up on a
// connection. Starts zeroed.
struct RelayCatcher {
    PacketFramer framer;
    u8 packet[PACKET_RELAY_MAX_BYTES];
    u32 fill;
    u8 catching; // the unit under way is a relayed packet
    u64 junk_run;
};

// A whole relayed packet: in the bytes given, or in the catcher's own buffer
// when it came in pieces (valid until the next call). Null bytes when none.
struct CaughtRelay {
    const u8* bytes;
    u64 size;
};

// Advances over bytes[0..n) (n at least 1) to the end of the next unit or of
// the bytes, and returns how many it took; *caught is the relayed packet that
// unit completed, if any.
u64 relay_catcher_next(RelayCatcher* c, const u8* bytes, u64 n, CaughtRelay* caught);
