#include "model/qb_server_packet_dispatch.h"

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_math_rotate.h"
#include "model/qb_server_model.h"
#include "net/qb_network_packet.h"
#include "net/qb_packet_relay.h"
#include "net/qb_server.h"

#include <cstdio>
#include <cstdlib>

static const u64 PACKET_MAN_INITIAL_BUFFERS = 10;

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

bool packet_man_takes_type(u8 type)
{
    switch (type) {
    case PACKET_MESSAGE:
    case PACKET_SCOMMAND:
    case PACKET_SAVE:
    case PACKET_QUIT:
    case PACKET_PLAYHEAD:
    case PACKET_PLAYSPEED:
    case PACKET_HOUR:
    case PACKET_REQ_CHUNK:
    case PACKET_REQ_SECTOR:
    case PACKET_CREATE_ZONE:
    case PACKET_DELETE_ZONE:
    case PACKET_RELAY_GLOB:
    case PACKET_RELAY_ID:
    case PACKET_GLOB:
    case PACKET_STAMP:
    case PACKET_POKE_MIRBOS:
    case PACKET_PLAYER_POSE:
    case PACKET_HANDLE:
    case PACKET_DIRECT:
        return true;
    default:
        return false;
    }
}

// A client's text on the operator's console: at most 16 characters, and
// nothing that a terminal would take as a control sequence.
static void packet_man_print_message(PacketMan* pm, u32 connection, const PacketMessage& m)
{
    char shown[16 * 4 + 1];
    u64 n = 0;
    for (u64 i = 0; i < 16 && m.text[i]; i++) {
        u8 c = (u8)m.text[i];
        if (c >= 0x20 && c < 0x7F) {
            shown[n++] = (char)c;
        } else {
            snprintf(shown + n, sizeof(shown) - n, "\\x%02X", c);
            n += 4;
        }
    }
    shown[n] = 0;
    packet_man_report_line(pm, connection, "Server received message: %s", shown);
}

// The console's mirbo commands.
static void packet_man_server_command(ServerModel* model, const PacketServerCommand& c, u32 connection)
{
    if (connection != 0 || c.handle.kind != HANDLE_MIRBO)
        return;
    switch (c.command) {
    case SERVER_COMMAND_MIRBO_REMOVE:
        printf("Server (%d) SCOMMAND MIRBO REMOVE %d\n", 0, (i32)c.handle.id);
        fflush(stdout);
        server_model_remove_mirbo(model, c.handle.id);
        break;
    case SERVER_COMMAND_MIRBO_ADD:
        printf("Server (%d) SCOMMAND MIRBO ADD\n", 0);
        fflush(stdout);
        server_model_add_mirbo(model);
        break;
    case SERVER_COMMAND_MIRBO_LIST:
        printf("Server (%d) SCOMMAND MIRBO LIST\n", 0);
        fflush(stdout);
        server_model_list_mirbos(model);
        break;
    default:
        break;
    }
}

// The head in world metres: the rig's origin plus the head's offset turned
// by the origin's yaw.
static vec3 packet_man_head_position(const PacketPlayerPose& pose)
{
    vec3 turned;
    vec3_rotate_z(&turned, pose.pose.head.position, pose.origin.yaw);
    return vec3{pose.origin.x + turned.x, pose.origin.y + turned.y, pose.origin.z + turned.z};
}

static void packet_man_rebroadcast(PacketMan* pm, const PacketRecord* r)
{
    packet_man_send_packet(pm, r, 0);
}

// The stamp's tag comes back before its edit, whether or not the edit is
// refused, so that the client can let go of it.
static void packet_man_send_stamp_ack(PacketMan* pm, u32 connection, u64 tag)
{
    PacketRecord ack = {};
    ack.type = PACKET_STAMP_ACK;
    ack.stamp_ack.value = tag;
    packet_man_send_packet(pm, &ack, (i32)connection);
}

void packet_man_dispatch(PacketMan* pm, PacketRecord r, u32 c)
{
    ServerModel* model = pm->model;
    switch (r.type) {
    case PACKET_MESSAGE:
        packet_man_print_message(pm, c, r.message);
        break;
    case PACKET_SCOMMAND:
        packet_man_server_command(model, r.scommand, c);
        break;
    case PACKET_SAVE:
        // Requests that join a waiting save share its lines.
        if (server_model_request_save(model))
            packet_man_report_line(pm, c, "Server SAVE");
        break;
    case PACKET_QUIT:
        // One byte from a stranger must not stop the world for everyone.
        if (c != 0 && !server_connection_is_loopback(pm->server, c)) {
            packet_man_report_line(pm, c, "Server (%d) QUIT refused", (i32)c);
            break;
        }
        packet_man_report_line(pm, c, "Server QUIT");
        server_model_quit(model);
        break;
    case PACKET_PLAYHEAD:
        packet_man_report_line(pm, c, "Server received playhead: %d", r.playhead.value);
        server_model_set_playhead(model, c, r.playhead.value);
        packet_man_rebroadcast(pm, &r);
        break;
    case PACKET_PLAYSPEED:
        packet_man_report_line(pm, c, "Server received playspeed: %d", r.playspeed.value);
        server_model_set_playspeed(model, c, r.playspeed.value);
        packet_man_rebroadcast(pm, &r);
        break;
    case PACKET_HOUR:
        packet_man_report_line(pm, c, "Server (%d) HOUR %d", (i32)c, r.hour.hour);
        if (c == 0)
            server_model_set_hour(model, r.hour.hour);
        break;
    case PACKET_REQ_CHUNK:
        packet_man_report_line(pm, c, "Server (%d) REQ CHUNK %d %d %d", (i32)c, r.req_chunk.pos.x,
                               r.req_chunk.pos.y, r.req_chunk.pos.z);
        server_model_request_chunk(model, c, r.req_chunk.pos);
        break;
    case PACKET_REQ_SECTOR:
        server_model_request_sector(model, c, r.req_sector.key);
        break;
    case PACKET_CREATE_ZONE:
        packet_man_report_line(pm, c, "Server (%d) CREATE ZONE %d %d %d", (i32)c, r.create_zone.zone.box.a.cx,
                               r.create_zone.zone.box.a.cy, r.create_zone.zone.box.a.cz);
        server_model_create_zone(model, c, &r.create_zone.zone);
        break;
    case PACKET_DELETE_ZONE:
        packet_man_report_line(pm, c, "Server (%d) DELETE ZONE %d", (i32)c, (i32)r.delete_zone.zone.id);
        server_model_delete_zone(model, c, r.delete_zone.zone.id);
        break;
    case PACKET_RELAY_GLOB:
    case PACKET_RELAY_ID:
        // The network thread relayed it as it read it.
        break;
    case PACKET_GLOB:
        packet_man_report_line(pm, c, "Server (%d) PACKET GLOB %d %d %d", (i32)c, r.glob.brush.kind,
                               r.glob.brush.mode, r.glob.brush.voxel);
        server_model_act_on_world(model, c, &r);
        break;
    case PACKET_STAMP:
        packet_man_report_line(pm, c, "Server (%d) PACKET STAMP %d %d %d", (i32)c, r.stamp.brush.kind,
                               r.stamp.brush.mode, r.stamp.brush.voxel);
        packet_man_send_stamp_ack(pm, c, r.stamp.tag);
        server_model_act_on_world(model, c, &r);
        break;
    case PACKET_POKE_MIRBOS:
        packet_man_report_line(pm, c, "Server PACKET POKE MIRBOS");
        server_model_poke_mirbos(model);
        break;
    case PACKET_PLAYER_POSE:
        // Relayed by the network thread as it read it; the head's position
        // is the world's, taken here in the order the poses came.
        if (packet_relay_accepts(&r, c))
            server_model_update_player(model, c, packet_man_head_position(r.pose));
        break;
    case PACKET_HANDLE:
        packet_man_report_line(pm, c, "Server (%d) PACKET HANDLE %d %d", (i32)c, r.handle.handle.kind,
                               (i32)r.handle.handle.id);
        server_model_act_on_world(model, c, &r);
        break;
    case PACKET_DIRECT:
        packet_man_report_line(pm, c, "Server PACKET DIRECT");
        server_model_act_on_world(model, c, &r);
        break;
    case PACKET_NONE:
        break;
    default:
        UTIL_ERROR("qb_server_packet_man", "unhandled server packet %d", r.type);
        break;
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
