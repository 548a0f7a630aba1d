/*
 * Picks the packets meant for other players out of a client's byte stream and encodes them anew.
 * relay_catcher_next yields at most one per call, which packet_relay_prepare can then parse, check
 * against the sender and write out. Each stream needs its own RelayCatcher, fed every byte once
 * and in order.
 */
#include "net/qb_packet_relay.h"

#include "net/qb_network_packet.h"

#include <cstring>

bool packet_is_relayed(u8 type)
{
    return type == PACKET_PLAYER_POSE || type == PACKET_RELAY_GLOB || type == PACKET_RELAY_ID;
}

bool packet_relay_accepts(const PacketRecord* record, u32 sender)
{
    // Only the player's own connection speaks for it.
    if (record->type == PACKET_PLAYER_POSE)
        return record->pose.player_id == sender;
    return packet_is_relayed(record->type);
}

bool packet_relay_prepare(const u8* bytes, u64 n, u32 sender, NetMessage* out)
{
    NetMessage input = {(i32)sender, n, (u8*)bytes};
    PacketRecord record;
    if (packet_parse(&input, &record) < 0)
        return false;
    bool accepted = packet_relay_accepts(&record, sender);
    if (accepted)
        packet_prepare(&record, out);
    // A refused record is freed too, as parsing may have given it arrays.
    packet_record_free(&record);
    return accepted;
}

u64 relay_catcher_next(RelayCatcher* c, const u8* bytes, u64 n, CaughtRelay* caught)
{
    *caught = {};
    // Must precede the advance: bytes[0] is a type byte only at a boundary.
    if (c->framer.left == 0 && c->framer.head_fill == 0)
        c->catching = packet_is_relayed(bytes[0]) ? 1 : 0;
    FramedRun run = packet_framer_advance(&c->framer, bytes, n, 1);
    if (run.units == 1)
        c->junk_run = run.packets == 1 ? 0 : c->junk_run + 1;
    if (!c->catching)
        return run.bytes;
    bool ended = run.units == 1;
    if (ended && c->fill == 0) {
        *caught = {bytes, run.bytes};
        c->catching = 0;
        return run.bytes;
    }
    // A relayed type's length is settled by its type byte and is at most
    // PACKET_RELAY_MAX_BYTES, so its pieces always fit.
    memcpy(c->packet + c->fill, bytes, run.bytes);
    // A pose split 30 and 51 brings fill to 30, then 81.
    c->fill += (u32)run.bytes;
    if (ended) {
        *caught = {c->packet, c->fill};
        // Only the count resets; the bytes caught points to stay.
        c->fill = 0;
        c->catching = 0;
    }
    return run.bytes;
}
