// The model thread's side of the protocol, dispatch half: the table that
// turns each parsed packet into a call of the model's handlers, and the
// drain of the inbound queue. It sits above the world (its handlers run the
// world), so the world sees only the senders of net/qb_server_packet_man.h.
// Runs on "ServerModelThread" only.
#pragma once

#include "net/qb_server_packet_man.h"

// Stores the pointers, reserves the connection buffers and installs the
// dispatcher below.
void packet_man_init(PacketMan* pm, Server* server, ServerModel* model);

// Drains the inbound queue, 8 messages at a time, until it is empty, the
// model is to quit, or (after the first 8) a tick is due and the step's
// packets have had their share (server_model_step_packets_go_on): the
// step's tick comes next, the rest waits for the next step.
void packet_man_process_incoming(PacketMan* pm);
// The model's last pass after its quit: every message still queued, whatever
// the quit flag and the ticks. The caller has closed the inbound queue to
// pushes, so that it ends.
void packet_man_process_queued(PacketMan* pm);
// Acts on one parsed packet from a connection (0 is the console); frees the
// record's arrays.
void packet_man_dispatch(PacketMan* pm, PacketRecord record, u32 connection);
// Whether packets of the type are routed to the world
// (server_model_act_on_world): the edits, work commands, places, throws and
// directions that a stop waits for and counts. Any thread: it reads nothing
// but the constant routes.
bool packet_man_routes_to_world(u8 type);
