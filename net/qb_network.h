// The socket layer under the network thread: start-up, one receive, and
// non-blocking sends through a per-connection output buffer, so that a slow
// client never holds up the others.
#pragma once

#include "base/qb_types.h"
#include "net/qb_net_types.h"
#include "net/qb_packet_framer.h"
#include "net/qb_packet_relay.h"

typedef int NetSocket;
static const NetSocket NET_INVALID_SOCKET = -1;

// A connection with more unsent bytes than its pause figure (at most this
// many) is not read, since its requests would only add to them, until they
// drain below a quarter of that figure.
static const u64 NET_READ_PAUSE_UNSENT_BYTES = 64ull * 1024 * 1024;
static const u64 NET_READ_RESUME_DIVISOR = 4;
// A connection's output waits in a chain of blocks of this size. A sent
// block is released (all but the last, which the next output reuses): a
// burst must not pin its memory for the rest of the connection's life, and
// a backlog that drains a little at a time is never moved about.
static const u64 NET_OUTPUT_BLOCK_BYTES = 65536;

// What the socket library needs at start-up; POSIX sockets need nothing.
struct NetStartup {
    u8 started;
};

struct OutputBlock {
    OutputBlock* next;
    u64 used;
    u8 bytes[NET_OUTPUT_BLOCK_BYTES];
};

// One accepted socket. The output blocks hold, in order, the bytes the socket
// has not taken yet: from out_head in out_first on, out_unsent of them.
// Received bytes not yet handed on to the inbound queue (the model has not
// taken the connection's message there yet, or the queue had no room) are
// held from held_offset on, in a buffer of held_capacity bytes; what is read
// meanwhile joins them, as far as the connection's share has room.
struct Connection {
    u32 id;
    NetSocket socket;
    i32 address_length;
    u8 address[28];
    char host[1025];
    char service[32];
    OutputBlock* out_first;
    OutputBlock* out_last;
    u64 out_head;
    u64 out_unsent;
    NetMessage held;
    u64 held_offset;
    u64 held_capacity;
    i16 poll_events; // what the last poll reported for this socket
    // The stream framed up to the held bytes.
    PacketFramer framer;
    // The stream framed as it is read, for the packets the network thread
    // relays itself; whether the model has sent this connection's join, from
    // when on it relays to and from it; and whether the model gives up on
    // it (its stream is junk, or the model asked for its close), from when
    // on nothing more of it is relayed.
    RelayCatcher relays;
    u8 joined;
    u8 given_up;
    // As a sender: its newest pose as read, not relayed yet (at most one: a
    // newer one replaces it); its latest relayed pose, prepared, which the
    // receivers that owe it are written; the tokens of its relay rate, as of
    // relay_tokens_ms; the relays dropped since the model last took the count.
    u8 waiting_pose[PACKET_RELAY_MAX_BYTES];
    u8 pose_waits;
    u8 latest_pose[PACKET_RELAY_MAX_BYTES];
    f64 relay_tokens;
    f64 relay_tokens_ms;
    u64 relays_dropped;
    // As a receiver: the senders, one bit per place in the connection table,
    // whose latest pose it has not been written yet.
    u64 owed_poses;
    // Bytes one receive may take before the share is full.
    u64 receive_room;
    u8 paused;      // not read until the model has taken its share
    u8 backed_up;   // not read until its unsent output has drained
    u8 sent_packet; // a whole packet of a known type has arrived
    // The peer has closed (or the socket failed): the socket is closed and
    // nothing is sent, but the record stays until the model has taken every
    // byte that arrived before, so that its leave comes after them.
    u8 ended;
    // Its socket has refused output (a peer that reset while its own input
    // was unread): nothing more is sent to it, but the bytes that arrived
    // before the reset are still read and served until the read ends.
    u8 unwritable;
    f64 welcome_ms; // Server::clock_ms of the welcome
    f64 last_receive_ms;
};

enum NetRecvResult : u8 {
    NET_RECV_DATA,    // the message holds a new heap copy of the bytes
    NET_RECV_NOTHING, // nothing to read right now
    NET_RECV_CLOSED,  // the peer closed or the connection failed
};

void net_startup(NetStartup* startup);
void net_cleanup(NetStartup* startup);

// The last socket error (errno).
int net_last_error();

// One receive of at most size bytes (at least 1) into buffer. Errors other
// than a reset by the peer are printed.
NetRecvResult net_recv(Connection* c, NetMessage* out, u8* buffer, u64 size);

// Puts the bytes after those already waiting; net_flush sends them.
void net_queue_output(Connection* c, const u8* bytes, u64 n);

// Sends what is waiting as far as the socket takes it; the blocks sent whole
// are released. False when the connection failed.
bool net_flush(Connection* c);

u64 net_unsent(const Connection* c);
// Sets or clears backed_up by the unsent bytes: set above pause_bytes,
// cleared below pause_bytes / NET_READ_RESUME_DIVISOR. Returns whether it
// changed.
bool net_update_backed_up(Connection* c, u64 pause_bytes);

// Frees the output buffer.
void net_connection_free_output(Connection* c);
// Frees the output buffer and the held bytes.
void net_connection_free_buffers(Connection* c);
