#include "model/qb_server_packet_dispatch.h"

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_math_rotate.h"
#include "model/qb_server_model.h"
#include "net/qb_network_packet.h"
#include "net/qb_packet_relay.h"
#include "net/qb_server.h"

#include <array>
#include <cstdio>
#include <cstdlib>

static const u64 PACKET_MAN_INITIAL_BUFFERS = 10;

// Whether the server acts on packets of this type (the table below says);
// the others are skipped by their length. "ServerModelThread", through the
// packet manager's takes_type.
static bool packet_man_takes_type(u8 type);

// A connection held back by its parked requests or its unread output sends
// nothing more until that has cleared, and one whose slice of the step is
// over waits for the next step: one message of costly packets must not hold
// back the world's tick and every other connection.
static bool packet_man_may_take(PacketMan* pm, u32 connection)
{
    return !server_model_held_back(pm->model, connection) && server_model_may_take(pm->model, connection);
}

void packet_man_init(PacketMan* pm, Server* server, ServerModel* model)
{
    pm->model = model;
    pm->server = server;
    pm->takes_type = packet_man_takes_type;
    pm->dispatch = packet_man_dispatch;
    pm->may_take = packet_man_may_take;
    pm->clock_ms = time_now_ms;
    pm->buffers = {};
    pm->last_joined = 0;
    dyn_array_reserve(&pm->buffers, PACKET_MAN_INITIAL_BUFFERS);
}

// ---------------------------------------------------------------------------
// Dispatch

// The line a packet prints on arrival, before its handler runs.
using PacketLineFn = void (*)(PacketMan* pm, const PacketRecord* r, u32 c);
// What the server does with a packet; the record's arrays stay the
// dispatcher's.
using PacketHandlerFn = void (*)(PacketMan* pm, PacketRecord* r, u32 c);

// Where a taken packet ends: with the server's handler alone, or in the
// world (server_model_act_on_world), after the handler if it has one.
enum PacketTarget : u8 {
    PACKET_TARGET_SERVER = 0,
    PACKET_TARGET_WORLD = 1,
};

// The server's side of one packet type. A type with neither a handler nor
// the world as its target is not taken: its packets are skipped by their
// length. A type whose line depends on what its handler finds prints it
// there, and has none here. The table is constant; its functions run on
// "ServerModelThread".
struct PacketRoute {
    PacketLineFn line;
    PacketHandlerFn handle;
    PacketTarget target;
};

// A client's text on the operator's console: at most 16 characters, and
// nothing that a terminal would take as a control sequence.
static void packet_man_print_message(PacketMan* pm, PacketRecord* r, u32 c)
{
    char shown[16 * 4 + 1];
    u64 n = 0;
    for (u64 i = 0; i < 16 && r->message.text[i]; i++) {
        u8 ch = (u8)r->message.text[i];
        if (ch >= 0x20 && ch < 0x7F) {
            shown[n++] = (char)ch;
        } else {
            snprintf(shown + n, sizeof(shown) - n, "\\x%02X", ch);
            n += 4;
        }
    }
    shown[n] = 0;
    packet_man_report_line(pm, c, "Server received message: %s", shown);
}

// The console's mirbo commands.
static void packet_man_server_command(PacketMan* pm, PacketRecord* r, u32 c)
{
    const PacketServerCommand& command = r->scommand;
    if (c != 0 || command.handle.kind != HANDLE_MIRBO)
        return;
    switch (command.command) {
    case SERVER_COMMAND_MIRBO_REMOVE:
        packet_man_report_line(pm, c, "Server (%d) SCOMMAND MIRBO REMOVE %d", (i32)c, (i32)command.handle.id);
        server_model_remove_mirbo(pm->model, command.handle.id);
        break;
    case SERVER_COMMAND_MIRBO_ADD:
        packet_man_report_line(pm, c, "Server (%d) SCOMMAND MIRBO ADD", (i32)c);
        server_model_add_mirbo(pm->model);
        break;
    case SERVER_COMMAND_MIRBO_LIST:
        packet_man_report_line(pm, c, "Server (%d) SCOMMAND MIRBO LIST", (i32)c);
        server_model_list_mirbos(pm->model);
        break;
    default:
        break;
    }
}

static void packet_man_save(PacketMan* pm, PacketRecord*, u32 c)
{
    // Requests that join a waiting save share its lines.
    if (server_model_request_save(pm->model))
        packet_man_report_line(pm, c, "Server SAVE");
}

static void packet_man_quit(PacketMan* pm, PacketRecord*, u32 c)
{
    // One byte from a stranger must not stop the world for everyone.
    if (c != 0 && !server_connection_is_loopback(pm->server, c)) {
        packet_man_report_line(pm, c, "Server (%d) QUIT refused", (i32)c);
        return;
    }
    packet_man_report_line(pm, c, "Server QUIT");
    server_model_quit(pm->model);
}

static void packet_man_playhead_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    packet_man_report_line(pm, c, "Server received playhead: %d", r->playhead.value);
}

static void packet_man_rebroadcast(PacketMan* pm, const PacketRecord* r)
{
    packet_man_send_packet(pm, r, 0);
}

static void packet_man_playhead(PacketMan* pm, PacketRecord* r, u32 c)
{
    server_model_set_playhead(pm->model, c, r->playhead.value);
    packet_man_rebroadcast(pm, r);
}

static void packet_man_playspeed_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    packet_man_report_line(pm, c, "Server received playspeed: %d", r->playspeed.value);
}

static void packet_man_playspeed(PacketMan* pm, PacketRecord* r, u32 c)
{
    server_model_set_playspeed(pm->model, c, r->playspeed.value);
    packet_man_rebroadcast(pm, r);
}

static void packet_man_hour_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    packet_man_report_line(pm, c, "Server (%d) HOUR %d", (i32)c, r->hour.hour);
}

// Only the console sets the clock.
static void packet_man_hour(PacketMan* pm, PacketRecord* r, u32 c)
{
    if (c == 0)
        server_model_set_hour(pm->model, r->hour.hour);
}

static void packet_man_req_chunk_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    const ChunkPos& pos = r->req_chunk.pos;
    packet_man_report_line(pm, c, "Server (%d) REQ CHUNK %d %d %d", (i32)c, pos.x, pos.y, pos.z);
}

static void packet_man_req_chunk(PacketMan* pm, PacketRecord* r, u32 c)
{
    server_model_request_chunk(pm->model, c, r->req_chunk.pos);
}

static void packet_man_req_sector(PacketMan* pm, PacketRecord* r, u32 c)
{
    server_model_request_sector(pm->model, c, r->req_sector.key);
}

static void packet_man_create_zone_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    const VoxelPos& a = r->create_zone.zone.box.a;
    packet_man_report_line(pm, c, "Server (%d) CREATE ZONE %d %d %d", (i32)c, a.cx, a.cy, a.cz);
}

static void packet_man_create_zone(PacketMan* pm, PacketRecord* r, u32 c)
{
    server_model_create_zone(pm->model, c, &r->create_zone.zone);
}

static void packet_man_delete_zone_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    packet_man_report_line(pm, c, "Server (%d) DELETE ZONE %d", (i32)c, (i32)r->delete_zone.zone.id);
}

static void packet_man_delete_zone(PacketMan* pm, PacketRecord* r, u32 c)
{
    server_model_delete_zone(pm->model, c, r->delete_zone.zone.id);
}

// The network thread relayed it as it read it.
static void packet_man_relayed(PacketMan*, PacketRecord*, u32)
{}

// An edit's line names its packet and its brush.
static void packet_man_brush_line(PacketMan* pm, u32 c, const char* packet, const Brush& brush)
{
    packet_man_report_line(pm, c, "Server (%d) PACKET %s %d %d %d", (i32)c, packet, brush.kind, brush.mode,
                           brush.voxel);
}

static void packet_man_glob_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    packet_man_brush_line(pm, c, "GLOB", r->glob.brush);
}

static void packet_man_stamp_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    packet_man_brush_line(pm, c, "STAMP", r->stamp.brush);
}

// The stamp's tag comes back before its edit, whether or not the edit is
// refused, so that the client can let go of it.
static void packet_man_send_stamp_ack(PacketMan* pm, PacketRecord* r, u32 c)
{
    PacketRecord ack = {};
    ack.type = PACKET_STAMP_ACK;
    ack.stamp_ack.value = r->stamp.tag;
    packet_man_send_packet(pm, &ack, (i32)c);
}

static void packet_man_poke_mirbos_line(PacketMan* pm, const PacketRecord*, u32 c)
{
    packet_man_report_line(pm, c, "Server PACKET POKE MIRBOS");
}

static void packet_man_poke_mirbos(PacketMan* pm, PacketRecord*, u32)
{
    server_model_poke_mirbos(pm->model);
}

// The head in world metres: the rig's origin plus the head's offset turned
// by the origin's yaw.
static vec3 packet_man_head_position(const PacketPlayerPose& pose)
{
    vec3 turned;
    vec3_rotate_z(&turned, pose.pose.head.position, pose.origin.yaw);
    return vec3{pose.origin.x + turned.x, pose.origin.y + turned.y, pose.origin.z + turned.z};
}

// Relayed by the network thread as it read it; the head's position is the
// world's, taken here in the order the poses came.
static void packet_man_player_pose(PacketMan* pm, PacketRecord* r, u32 c)
{
    if (packet_relay_accepts(r, c))
        server_model_update_player(pm->model, c, packet_man_head_position(r->pose));
}

static void packet_man_handle_line(PacketMan* pm, const PacketRecord* r, u32 c)
{
    const GenHandle& handle = r->handle.handle;
    packet_man_report_line(pm, c, "Server (%d) PACKET HANDLE %d %d", (i32)c, handle.kind, (i32)handle.id);
}

static void packet_man_direct_line(PacketMan* pm, const PacketRecord*, u32 c)
{
    packet_man_report_line(pm, c, "Server PACKET DIRECT");
}

// The dispatcher, the skipping of untaken types and the stop's count of
// the edits it could not apply all read this table: a type the server takes
// from clients has its route here and nowhere else in the dispatch, and a
// type that acts on the world is the one whose target is the world. A new
// type needs more than its route: see PacketType (net/qb_packet_types.h).
static constexpr std::array<PacketRoute, PACKET_TYPE_COUNT> packet_man_routes()
{
    std::array<PacketRoute, PACKET_TYPE_COUNT> t = {};
    t[PACKET_MESSAGE] = {nullptr, packet_man_print_message, PACKET_TARGET_SERVER};
    t[PACKET_SCOMMAND] = {nullptr, packet_man_server_command, PACKET_TARGET_SERVER};
    t[PACKET_SAVE] = {nullptr, packet_man_save, PACKET_TARGET_SERVER};
    t[PACKET_QUIT] = {nullptr, packet_man_quit, PACKET_TARGET_SERVER};
    t[PACKET_PLAYHEAD] = {packet_man_playhead_line, packet_man_playhead, PACKET_TARGET_SERVER};
    t[PACKET_PLAYSPEED] = {packet_man_playspeed_line, packet_man_playspeed, PACKET_TARGET_SERVER};
    t[PACKET_HOUR] = {packet_man_hour_line, packet_man_hour, PACKET_TARGET_SERVER};
    t[PACKET_REQ_CHUNK] = {packet_man_req_chunk_line, packet_man_req_chunk, PACKET_TARGET_SERVER};
    t[PACKET_REQ_SECTOR] = {nullptr, packet_man_req_sector, PACKET_TARGET_SERVER};
    t[PACKET_CREATE_ZONE] = {packet_man_create_zone_line, packet_man_create_zone, PACKET_TARGET_SERVER};
    t[PACKET_DELETE_ZONE] = {packet_man_delete_zone_line, packet_man_delete_zone, PACKET_TARGET_SERVER};
    t[PACKET_RELAY_GLOB] = {nullptr, packet_man_relayed, PACKET_TARGET_SERVER};
    t[PACKET_RELAY_ID] = {nullptr, packet_man_relayed, PACKET_TARGET_SERVER};
    t[PACKET_GLOB] = {packet_man_glob_line, nullptr, PACKET_TARGET_WORLD};
    t[PACKET_STAMP] = {packet_man_stamp_line, packet_man_send_stamp_ack, PACKET_TARGET_WORLD};
    t[PACKET_POKE_MIRBOS] = {packet_man_poke_mirbos_line, packet_man_poke_mirbos, PACKET_TARGET_SERVER};
    t[PACKET_PLAYER_POSE] = {nullptr, packet_man_player_pose, PACKET_TARGET_SERVER};
    t[PACKET_HANDLE] = {packet_man_handle_line, nullptr, PACKET_TARGET_WORLD};
    t[PACKET_DIRECT] = {packet_man_direct_line, nullptr, PACKET_TARGET_WORLD};
    return t;
}

static constexpr std::array<PacketRoute, PACKET_TYPE_COUNT> PACKET_MAN_ROUTES = packet_man_routes();

static bool packet_man_takes_type(u8 type)
{
    return type < PACKET_TYPE_COUNT &&
           (PACKET_MAN_ROUTES[type].handle || PACKET_MAN_ROUTES[type].target == PACKET_TARGET_WORLD);
}

bool packet_man_routes_to_world(u8 type)
{
    return type < PACKET_TYPE_COUNT && PACKET_MAN_ROUTES[type].target == PACKET_TARGET_WORLD;
}

void packet_man_dispatch(PacketMan* pm, PacketRecord r, u32 c)
{
    if (packet_man_takes_type(r.type)) {
        const PacketRoute& route = PACKET_MAN_ROUTES[r.type];
        if (route.line)
            route.line(pm, &r, c);
        if (route.handle)
            route.handle(pm, &r, c);
        if (route.target == PACKET_TARGET_WORLD)
            server_model_act_on_world(pm->model, c, &r);
    } else if (r.type != PACKET_NONE) {
        UTIL_ERROR("qb_server_packet_man", "unhandled server packet %d", r.type);
    }
    packet_record_free(&r);
}

// Handles popped messages and frees their bytes.
static void packet_man_take_messages(PacketMan* pm, NetMessage* messages, u64 n)
{
    for (u64 i = 0; i < n; i++) {
        // A stalled connection's input waits behind what it holds.
        if (packet_man_hold_if_stalled(pm, messages[i]))
            continue;
        // What a connection sent before it was closed is not served.
        if (server_take_inbound(pm->server, messages[i]))
            packet_man_process_message(pm, messages[i]);
        free(messages[i].data);
    }
}

void packet_man_process_incoming(PacketMan* pm)
{
    NetMessage messages[PACKET_MAN_POP_COUNT];
    // Connections that keep sending must not hold back the world's ticks,
    // nor a world that cannot keep its clock its connections: after the
    // first batch, more are taken while the step's packets have their share.
    for (bool first = true; !server_model_quit_requested(pm->model); first = false) {
        if (!first && !server_model_step_packets_go_on(pm->model, pm->clock_ms()))
            return;
        u64 n = blocking_queue_pop(&pm->server->inbound, messages, PACKET_MAN_POP_COUNT);
        if (n == 0)
            return;
        packet_man_take_messages(pm, messages, n);
    }
}

void packet_man_process_queued(PacketMan* pm)
{
    NetMessage messages[PACKET_MAN_POP_COUNT];
    for (;;) {
        u64 n = blocking_queue_pop(&pm->server->inbound, messages, PACKET_MAN_POP_COUNT);
        if (n == 0)
            return;
        packet_man_take_messages(pm, messages, n);
    }
}
