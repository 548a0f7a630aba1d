// The model's handlers of the packets through which players act on the
// world: terrain edits and work commands, entity handles, directions and
// pokes. This is where client packets enter the world: every position, count
// and value is checked here, and a packet that fails is refused with one
// line ("Server (%d) <packet> refused: <reason>") and changes nothing. An
// edit, work command, place, throw or direction that needs a sector not in
// memory is refused ("sector not loaded"): a client acts only on terrain its
// requests brought into memory. The one exception is terrain the connection
// was sent and the budget has evicted since: up to
// TERRAIN_REGENERATE_PER_PACKET such sectors of one packet come back, and
// the packet waits for them in the connection's line
// (model_terrain_park_packet) while the workers generate them, so that one
// packet costs the world's tick nothing; a packet that needs more, or more
// than the store can make room for, is refused before any is generated.
// "ServerModelThread" only.
#pragma once

#include "net/qb_packet_types.h"

struct ServerModel;

// Immediate edits go out in portions of at most this many chunks, each
// portion's changes sent (to the editor as they are, to the others in the
// broadcast form) before the next one is applied.
static const u64 SERVER_MODEL_EDIT_PORTION = 64;

// "Server (%d) <packet> refused: <reason>", unless the connection's reports
// are used up for this second (packet_man_may_report_line).
void server_model_refuse(ServerModel* model, u32 connection, const char* packet, const char* reason);

// What the check of a packet's sectors found: all in memory, the packet
// refused (its line printed), or the packet parked until they are back.
enum SectorsCheck : u8 {
    SECTORS_READY,
    SECTORS_REFUSED,
    SECTORS_PARKED,
};

// A packet whose route leads to the world (packet_man_routes_to_world) after
// the dispatcher's line and handler, or a parked one when its sectors are
// back: its handler below, and a place or throw it obeyed is passed on to
// everyone. A type routed here needs its case, else it is reported and does
// nothing. The record's arrays stay the caller's.
void server_model_act_on_world(ServerModel* model, u32 connection, PacketRecord* packet);
// A box of voxels: a work command for brush kind 3, an immediate edit
// otherwise.
void server_model_glob(ServerModel* model, u32 connection, const Brush* brush, const VoxelBox* box);
// A list of voxels (entry i is locals[i] of chunks[i]); its PACKET_STAMP_ACK
// has gone out already, refused or not.
void server_model_stamp(ServerModel* model, u32 connection, const Brush* brush, const ChunkPos* chunks,
                        const LocalPos* locals, u64 n);
// Grab, place or throw of a mirbo, mob or object, or a client's own handle,
// which gets a server serial. The player id becomes the connection's. False
// when the request was refused, ignored or parked: it is then not passed on
// (a parked one is when it runs).
bool server_model_handle(ServerModel* model, u32 connection, PacketHandle* fields);
void server_model_poke_mirbos(ServerModel* model);

// A direction waits until the step's packets are handled, and a mirbo's later
// direction replaces its earlier one: however many a connection sends, a step
// plans at most one path per mirbo.
struct PendingDirect {
    u32 mirbo_id;
    VoxelPos target;
};
// Directions planned per step; the rest wait for the next step in their order.
static const u64 SERVER_MODEL_DIRECTS_PER_STEP = 64;

// Queues the direction of a known mirbo (an unknown id is reported at once).
void server_model_direct_mirbo(ServerModel* model, u32 connection, u32 mirbo_id, VoxelPos target);
// Plans the oldest pending directions (world_direct_mirbo), at most
// SERVER_MODEL_DIRECTS_PER_STEP of them.
void server_model_run_directs(ServerModel* model);
