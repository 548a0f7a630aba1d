// The model thread's side of the protocol, wire half: joins each connection's
// received bytes into whole packets and hands each to the dispatcher its owner
// installed (model/qb_server_packet_dispatch.h), and offers the send operations
// through which the model and the world reach the clients (each prepares one
// packet and pushes it onto the outbound queue with its addressee: 0 every
// connection, > 0 that one, < 0 all but -peer). The world includes this header
// and never sees the dispatch. Runs on "ServerModelThread" only.
#pragma once

#include "base/qb_containers.h"
#include "net/qb_net_types.h"
#include "net/qb_packet_types.h"

struct Server;
struct ServerModel;
struct ChunkChange;

// The largest packet a connection may leave incomplete; the largest one a
// client sends (a PACKET_STAMP of 65,535 voxels) is 589,832 bytes.
static const u64 PACKET_MAN_MAX_PENDING = 1048576;
static const u64 PACKET_MAN_FIRST_BUFFER = 10240;
static const u64 PACKET_MAN_POP_COUNT = 8;
static const u32 PACKET_MAN_MAX_CHUNK_CHANGES = 64;
// Lines a connection causes (the log line of each of its packets, the
// refusals of the model's handlers, the world's lines about its requests, the
// reports of its bad bytes) printed per connection and second; the rest are
// counted, and the counts printed a second after the first of them.
static const u32 PACKET_MAN_REPORTS_PER_SECOND = 16;
static const f64 PACKET_MAN_REPORT_WINDOW_MS = 1000.0;
// A connection whose bytes do not parse for this long in a row is closed.
static const u64 PACKET_MAN_MAX_JUNK_RUN = 65536;

// How many lines a connection has had printed this second, and the bad
// bytes and lines counted without one since the time given.
struct ReportLimit {
    f64 window_start_ms;
    u32 window_reports;
    u64 unreported;       // bad bytes
    u64 unreported_lines; // log lines and refusals
    f64 unreported_since_ms;
};

// Received bytes that wait while their connection is stalled. A message not
// taken yet still counts on the connection's inbound share, so that the
// network thread stops reading the connection.
struct HeldInput {
    NetMessage message;
    u8 taken;
};

// One per connection from its join (or its first bytes) to its leave: the
// incomplete packet it has sent so far, what is still to be skipped of a
// packet the server does not take, its bad-byte reports, and what the
// model's handlers count for it.
struct ReassemblyBuffer {
    u32 connection;
    u8* bytes;
    u64 fill;
    u64 capacity;
    u64 skip;
    u8 discarding; // the connection is being closed: its bytes are dropped
    ReportLimit reports;
    u64 junk_run; // unknown type bytes since the last packet
    // Set when the owner's may_take said no: the packet at the front of what
    // is left waits, with everything the connection sent after it, in
    // held (the first message from held_offset on).
    u8 stalled;
    DynArray<HeldInput> held;
    u64 held_offset;
};

struct PacketMan;
// Whether the server acts on packets of this type; the others are skipped by
// their length.
using PacketTakesTypeFn = bool (*)(u8 type);
// Acts on one parsed packet from a connection (0 is the console); frees the
// record's arrays.
using PacketDispatchFn = void (*)(PacketMan* pm, PacketRecord record, u32 connection);
// Whether a connection's next packet may be handled now; when it may not,
// its input waits until packet_man_resume_stalled.
using PacketMayTakeFn = bool (*)(PacketMan* pm, u32 connection);
// The clock of the report limit, of the model's slices of a step and of its
// ticks, in milliseconds.
using PacketClockFn = f64 (*)();

struct PacketMan {
    ServerModel* model;
    Server* server;
    DynArray<ReassemblyBuffer> buffers;
    // The highest connection id that has joined: ids are handed out in
    // order, so a connection up to it without a buffer has left.
    u32 last_joined;
    // Installed by packet_man_init beside the model's handlers.
    PacketTakesTypeFn takes_type;
    PacketDispatchFn dispatch;
    PacketMayTakeFn may_take; // null: always
    PacketClockFn clock_ms;   // time_now_ms; a test may install its own
};

// packet_man_init lives with the dispatcher it installs.
void packet_man_free(PacketMan* pm);

// Parses the bytes of one received message (taken off its connection's
// inbound share already) and dispatches every packet they complete (one the
// parse found a fault in is dropped with the fault's line, within the
// connection's report limit); what a stalled connection leaves is copied
// into its held input. The message of a
// connection that has left is dropped. The caller keeps the bytes.
void packet_man_process_message(PacketMan* pm, const NetMessage& message);
// When the message's connection is stalled, the message joins its held
// input untaken (its bytes are the packet manager's from here on) and the
// result is true.
bool packet_man_hold_if_stalled(PacketMan* pm, const NetMessage& message);
// Handles the input of every stalled connection that may take packets again,
// until it stalls again or nothing is left.
void packet_man_resume_stalled(PacketMan* pm);
// Whether the connection's input waits: it stalled, or holds messages.
bool packet_man_holds_input(const ReassemblyBuffer* b);
// The same by the connection's id; false for one without a buffer.
bool packet_man_connection_holds_input(PacketMan* pm, u32 connection);
// Whether a stalled connection may take packets again, so that
// packet_man_resume_stalled has work.
bool packet_man_has_resumable_input(PacketMan* pm);
// The whole packets of the types that counted selects in the input every
// connection holds: what was received and not handled yet because the
// connection stalled. Those still incomplete are not counted.
u64 packet_man_held_packets(const PacketMan* pm, PacketTakesTypeFn counted);
// A connection has joined: its buffer is made unless its bytes came first.
void packet_man_join_connection(PacketMan* pm, u32 connection);
// Whether a line the connection caused may be printed now: the log line of
// one of its packets, a refusal, or a line of the world about its request.
// They share the connection's limit with its bad bytes. One that may not is
// counted, and the count printed ("Server (%d): %llu lines not reported") by
// packet_man_report_unreported a second after the first of them, or when the
// connection leaves. The console's lines (connection 0) are always printed:
// they answer what the operator typed.
bool packet_man_may_report_line(PacketMan* pm, u32 connection);
// One such line, with its newline, logged as one piece (base/qb_log.h) when
// packet_man_may_report_line allows it.
__attribute__((format(printf, 3, 4))) void packet_man_report_line(PacketMan* pm, u32 connection,
                                                                  const char* format, ...);
// Prints the counts of every connection whose unreported bad bytes or lines
// have waited a second: called once a step, so that the count comes when
// the connection has gone quiet too. The relays the network thread dropped
// for a connection (server_take_dropped_relays) are counted among its lines
// here, and at its leave.
void packet_man_report_unreported(PacketMan* pm);
// A connection has left: the counts of its unreported bad bytes and lines
// are printed and its buffer goes; what it sent is not handled any more.
void packet_man_forget_connection(PacketMan* pm, u32 connection);
// The connection's buffer, made when it has none (for the model's
// handlers, which run for connections that have one).
ReassemblyBuffer* packet_man_connection(PacketMan* pm, u32 connection);

// Which packet a terrain sender prepares: the requester's own form, or the
// broadcast form that tells the others what someone else changed.
enum SendForm : u8 {
    SEND_DIRECT,
    SEND_BROADCAST,
};

// Which packet a list sender prepares: the whole list, or the entries that
// changed.
enum SendListForm : u8 {
    SEND_FULL_LIST,
    SEND_CHANGES,
};

// Who receives changed chunks: the requester as they are, every other
// connection in the broadcast form, or both.
enum ChunkAudience : u8 {
    CHUNKS_TO_REQUESTER = 1,
    CHUNKS_TO_OTHERS = 2,
    CHUNKS_TO_EVERYONE = CHUNKS_TO_REQUESTER | CHUNKS_TO_OTHERS,
};

// Senders. The caller keeps every array it passes.
void packet_man_send_packet(PacketMan* pm, const PacketRecord* record, i32 peer);
void packet_man_send_player_joined(PacketMan* pm, u32 id);
void packet_man_send_player_left(PacketMan* pm, u32 id);
void packet_man_send_tick(PacketMan* pm, i32 peer, u64 tick);
void packet_man_send_entity_event(PacketMan* pm, i32 peer, GenHandle handle, u8 event);
void packet_man_send_hour(PacketMan* pm, i32 peer, u8 hour, u8 count);
void packet_man_send_sector(PacketMan* pm, i32 peer, u16 n, SectorKey key, ChunkPos* chunks, u8* voxels);
// PACKET_CHUNK with revision 0, or PACKET_CHUNK_EMPTY for null voxels.
void packet_man_send_chunk(PacketMan* pm, i32 peer, ChunkPos pos, u8* voxels);
// One voxel, with the flag byte the server always sends (1).
void packet_man_send_voxels(PacketMan* pm, i32 peer, u8 voxel, ChunkPos pos, LocalPos* locals, SendForm form);
// At most 64 changes.
void packet_man_send_chunks(PacketMan* pm, i32 requester, const ChunkChange* changes, u32 n,
                            ChunkAudience audience);
void packet_man_send_mirbo_list(PacketMan* pm, i32 peer, MirboRecord* records, u32 n);
void packet_man_send_mob_list(PacketMan* pm, i32 peer, MirboRecord* records, u32 n);
void packet_man_send_obj_list(PacketMan* pm, i32 peer, ObjRecord* records, u32 n, SendListForm form);
void packet_man_send_zone_list(PacketMan* pm, i32 peer, ZoneRecord* zones, u32 n, SendListForm form);
// The whole zone list as the last of a connection's join lists: from the
// moment the network thread has queued it, the poses and relays the
// connection sends go to every other joined connection, and those of the
// others to it, until it closes.
void packet_man_send_join_zones(PacketMan* pm, u32 id, ZoneRecord* zones, u32 n);
void packet_man_send_chunk_block(PacketMan* pm, i32 peer, u8 target, ChunkPos pos, const u8* bitmap);
// Records of 520 bytes: target, a spare byte, ChunkPos, 512-byte bitmap.
void packet_man_send_chunk_blocks(PacketMan* pm, i32 peer, const u8* records, u32 n);
