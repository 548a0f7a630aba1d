/*
 * Turns what the model thread has to say into packets on the server's outbound queue, and turns
 * the bytes it receives back into records for the dispatch callback. The senders fill a
 * PacketRecord, have it prepared into bytes and push it, waking the network thread. Received
 * messages run through their connection's ReassemblyBuffer, which keeps an incomplete packet, the
 * bytes still to skip and the report counts between messages. When may_take refuses a packet the
 * connection stalls: its input is held in arrival order until packet_man_resume_stalled feeds it
 * on. A connection's buffer lives from its join or first use until packet_man_forget_connection.
 */
#include "net/qb_server_packet_man.h"

#include "base/qb_log.h"
#include "base/qb_util.h"
#include "net/qb_network_packet.h"
#include "net/qb_packet_framer.h"
#include "net/qb_server.h"
#include "terrain/qb_server_chunk_graph.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The stride of the records packet_man_send_chunk_blocks reads: the target at byte 0, the position
// from byte 2 and the bitmap from byte 8, which leaves 512 bytes for the bitmap.
static const u64 CHUNK_BLOCK_RECORD_BYTES = 520;
// The flag byte of PACKET_VOXELS and its broadcast form, as the server sends it.
static const u8 VOXELS_SERVER_FLAG = 1;

// The held messages own their data, whether taken over whole or copied, so it is freed here before
// the list. The offset belongs to the first held message and has no meaning without one.
static void packet_man_drop_held(ReassemblyBuffer* b)
{
    for (u64 i = 0; i < b->held.count; i++)
        free(b->held.items[i].message.data);
    dyn_array_free(&b->held);
    b->held_offset = 0;
}

// Leaves bytes, fill and capacity as they were, so the entry must be overwritten or dropped right
// afterwards, as both callers do.
static void packet_man_free_buffer(ReassemblyBuffer* b)
{
    free(b->bytes);
    packet_man_drop_held(b);
}

void packet_man_free(PacketMan* pm)
{
    for (u64 i = 0; i < pm->buffers.count; i++)
        packet_man_free_buffer(&pm->buffers.items[i]);
    dyn_array_free(&pm->buffers);
}

// ---------------------------------------------------------------------------
// Senders

// Pushes prepared messages in one go; what the queue refuses is freed.
static void packet_man_push(PacketMan* pm, NetMessage* messages, u64 n)
{
    if (n == 0)
        return;
    // Hands the data of the accepted messages to the queue: they must not be read or freed here
    // afterwards. Fewer than n are accepted once the queue has been closed to pushes by a stop.
    u64 pushed = blocking_queue_push(&pm->server->outbound, messages, n);
    for (u64 i = pushed; i < n; i++)
        free(messages[i].data);
    // The wake comes after the push, so that the network thread finds the messages when it looks;
    // if nothing was accepted there is nothing to wake it for.
    if (pushed > 0)
        server_notify_outbound(pm->server);
}

// The common end of the single-packet senders. A positive peer is one connection and a negated id
// stands for the connections other than that one; ends_join marks the message that ends a
// connection's join lists.
static void packet_man_send_record(PacketMan* pm, const PacketRecord* record, i32 peer, u8 ends_join)
{
    NetMessage message = {};
    packet_prepare(record, &message);
    message.peer = peer;
    message.ends_join = ends_join;
    packet_man_push(pm, &message, 1);
}

void packet_man_send_packet(PacketMan* pm, const PacketRecord* record, i32 peer)
{
    packet_man_send_record(pm, record, peer, 0);
}

static void packet_man_send_id(PacketMan* pm, u8 type, u32 id, i32 peer)
{
    PacketRecord r = {};
    r.type = type;
    r.player.id = id;
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_player_joined(PacketMan* pm, u32 id)
{
    // The negated id leaves out the player concerned: for id 7 the peer is -7. Ids stay within
    // SERVER_MAX_CONNECTION_ID, so the cast and the negation fit an i32.
    packet_man_send_id(pm, PACKET_PLAYER_JOIN, id, -(i32)id);
}

void packet_man_send_player_left(PacketMan* pm, u32 id)
{
    packet_man_send_id(pm, PACKET_PLAYER_LEAVE, id, -(i32)id);
}

void packet_man_send_tick(PacketMan* pm, i32 peer, u64 tick)
{
    PacketRecord r = {};
    r.type = PACKET_TICK;
    r.tick.value = tick;
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_entity_event(PacketMan* pm, i32 peer, GenHandle handle, u8 event)
{
    PacketRecord r = {};
    r.type = PACKET_ENTITY_EVENT;
    r.entity_event.handle = handle;
    r.entity_event.event = event;
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_hour(PacketMan* pm, i32 peer, u8 hour, u8 count)
{
    PacketRecord r = {};
    r.type = PACKET_HOUR;
    r.hour.hour = hour;
    r.hour.count = count;
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_sector(PacketMan* pm, i32 peer, u16 n, SectorKey key, ChunkPos* chunks, u8* voxels)
{
    PacketRecord r = {};
    r.type = PACKET_SECTOR;
    r.sector.value = 0;
    r.sector.key = key;
    r.sector.count = n;
    r.sector.chunks = chunks;
    r.sector.voxels = voxels;
    packet_man_send_packet(pm, &r, peer);
}

// Null voxels select the packet type for an empty chunk, so a caller must not pass null to mean
// that the voxels are unknown.
static PacketRecord packet_man_chunk_record(ChunkPos pos, u8* voxels, u64 revision)
{
    PacketRecord r = {};
    r.type = voxels ? PACKET_CHUNK : PACKET_CHUNK_EMPTY;
    r.chunk.revision = revision;
    r.chunk.pos = pos;
    r.chunk.voxels = voxels;
    return r;
}

void packet_man_send_chunk(PacketMan* pm, i32 peer, ChunkPos pos, u8* voxels)
{
    // Chunks sent this way carry revision 0; packet_man_send_chunks passes on the revision of each
    // change.
    PacketRecord r = packet_man_chunk_record(pos, voxels, 0);
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_voxels(PacketMan* pm, i32 peer, u8 voxel, ChunkPos pos, LocalPos* locals, SendForm form)
{
    PacketRecord r = {};
    r.type = form == SEND_BROADCAST ? PACKET_VOXELS_BROADCAST : PACKET_VOXELS;
    r.voxels.value = 0;
    r.voxels.pos = pos;
    r.voxels.voxel = voxel;
    // Each packet carries one changed voxel, so locals needs to point at one position only.
    r.voxels.count = 1;
    r.voxels.flag = VOXELS_SERVER_FLAG;
    r.voxels.locals = locals;
    packet_man_send_packet(pm, &r, peer);
}

// The broadcast form of a prepared chunk packet, in new bytes.
static NetMessage packet_man_broadcast_copy(const NetMessage& m, i32 requester)
{
    // The copy needs bytes of its own, because the requester's message and this one are queued and
    // freed separately. Only the type byte at the front differs, so the chunk need not be prepared
    // a second time.
    NetMessage copy = {-requester, m.size, (u8*)malloc(m.size)};
    if (!copy.data)
        exit(1);
    memcpy(copy.data, m.data, m.size);
    if (copy.data[0] == PACKET_CHUNK)
        copy.data[0] = PACKET_CHUNK_BROADCAST;
    else if (copy.data[0] == PACKET_CHUNK_EMPTY)
        copy.data[0] = PACKET_CHUNK_EMPTY_BROADCAST;
    else
        UTIL_ERROR("qb_server_packet_man", "failure to convert chunk for broadcast");
    return copy;
}

// Prepares each change once and derives the broadcast form from those bytes. The requester's
// messages and the others' go out as two groups, each pushed in one go.
void packet_man_send_chunks(PacketMan* pm, i32 requester, const ChunkChange* changes, u32 n,
                            ChunkAudience audience)
{
    bool to_requester = (audience & CHUNKS_TO_REQUESTER) != 0;
    bool broadcast = (audience & CHUNKS_TO_OTHERS) != 0;
    // Both arrays below have this fixed size, so changes beyond it are left out of both groups.
    if (n > PACKET_MAN_MAX_CHUNK_CHANGES)
        n = PACKET_MAN_MAX_CHUNK_CHANGES;
    NetMessage direct[PACKET_MAN_MAX_CHUNK_CHANGES];
    NetMessage others[PACKET_MAN_MAX_CHUNK_CHANGES];
    for (u32 i = 0; i < n; i++) {
        // The direct form is prepared even when the requester gets nothing, since the broadcast
        // copy is made from it. The copy must come before the free below and before the push,
        // after which the bytes belong to the queue.
        PacketRecord r = packet_man_chunk_record(changes[i].pos, changes[i].voxels, changes[i].revision);
        direct[i] = {};
        packet_prepare(&r, &direct[i]);
        direct[i].peer = requester;
        if (broadcast)
            others[i] = packet_man_broadcast_copy(direct[i], requester);
        if (!to_requester)
            free(direct[i].data);
    }
    if (to_requester)
        packet_man_push(pm, direct, n);
    if (broadcast)
        packet_man_push(pm, others, n);
}

void packet_man_send_mirbo_list(PacketMan* pm, i32 peer, MirboRecord* records, u32 n)
{
    PacketRecord r = {};
    r.type = PACKET_MIRBOS;
    r.mirbos.count = n;
    r.mirbos.records = records;
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_mob_list(PacketMan* pm, i32 peer, MirboRecord* records, u32 n)
{
    PacketRecord r = {};
    r.type = PACKET_MOBS;
    r.mirbos.count = n;
    r.mirbos.records = records;
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_obj_list(PacketMan* pm, i32 peer, ObjRecord* records, u32 n, SendListForm form)
{
    PacketRecord r = {};
    r.type = form == SEND_CHANGES ? PACKET_OBJ_DELTA : PACKET_OBJS;
    r.objs.count = n;
    r.objs.records = records;
    packet_man_send_packet(pm, &r, peer);
}

static PacketRecord packet_man_zone_record(ZoneRecord* zones, u32 n, SendListForm form)
{
    PacketRecord r = {};
    r.type = form == SEND_CHANGES ? PACKET_ZONE_CHANGE : PACKET_ZONES;
    r.zones.count = n;
    r.zones.records = zones;
    return r;
}

void packet_man_send_zone_list(PacketMan* pm, i32 peer, ZoneRecord* zones, u32 n, SendListForm form)
{
    PacketRecord r = packet_man_zone_record(zones, n, form);
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_join_zones(PacketMan* pm, u32 id, ZoneRecord* zones, u32 n)
{
    PacketRecord r = packet_man_zone_record(zones, n, SEND_FULL_LIST);
    // The zone list must be the last of the join lists: its ends_join mark is what joins the
    // connection, and from then on the network thread relays between it and the others.
    packet_man_send_record(pm, &r, (i32)id, 1);
}

void packet_man_send_chunk_block(PacketMan* pm, i32 peer, u8 target, ChunkPos pos, const u8* bitmap)
{
    PacketRecord r = {};
    r.type = PACKET_CHUNK_BLOCK;
    r.chunk_block.target = target;
    r.chunk_block.pos = pos;
    memcpy(r.chunk_block.bitmap, bitmap, CHUNK_BITMAP_BYTES);
    packet_man_send_packet(pm, &r, peer);
}

void packet_man_send_chunk_blocks(PacketMan* pm, i32 peer, const u8* records, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        // For i = 2 the record starts at byte 1040, its position at 1042 and its bitmap at 1048.
        // The position is copied out because it need not be aligned there.
        const u8* record = records + (u64)i * CHUNK_BLOCK_RECORD_BYTES;
        ChunkPos pos;
        memcpy(&pos, record + 2, sizeof(pos));
        packet_man_send_chunk_block(pm, peer, record[0], pos, record + 8);
    }
}

// ---------------------------------------------------------------------------
// Reassembly

static ReassemblyBuffer* packet_man_find(PacketMan* pm, u32 connection)
{
    for (u64 i = 0; i < pm->buffers.count; i++) {
        if (pm->buffers.items[i].connection == connection)
            return &pm->buffers.items[i];
    }
    return nullptr;
}

// Finds the connection's buffer or appends a zeroed one. The result points into the table, and
// forgetting any connection can move an entry, so the pointer must not be kept across that.
ReassemblyBuffer* packet_man_connection(PacketMan* pm, u32 connection)
{
    ReassemblyBuffer* b = packet_man_find(pm, connection);
    if (b)
        return b;
    ReassemblyBuffer fresh = {};
    fresh.connection = connection;
    return dyn_array_append(&pm->buffers, fresh);
}

void packet_man_join_connection(PacketMan* pm, u32 connection)
{
    // Creates the buffer before any message arrives. The highest joined id lets
    // packet_man_message_buffer tell a connection that has left from one not seen yet.
    packet_man_connection(pm, connection);
    if (connection > pm->last_joined)
        pm->last_joined = connection;
}

static bool packet_man_has_unreported(const ReassemblyBuffer* b)
{
    return b->reports.unreported > 0 || b->reports.unreported_lines > 0;
}

static void packet_man_print_unreported(ReassemblyBuffer* b)
{
    ReportLimit* r = &b->reports;
    if (r->unreported > 0)
        log_line("Server (%d): %llu bad bytes not reported", (i32)b->connection,
                 (unsigned long long)r->unreported);
    if (r->unreported_lines > 0)
        log_line("Server (%d): %llu lines not reported", (i32)b->connection,
                 (unsigned long long)r->unreported_lines);
    r->unreported = 0;
    r->unreported_lines = 0;
}

// ---------------------------------------------------------------------------
// The report limit: a connection sending junk or a flood of requests must not
// fill the operator's disk with its lines.

// Whether one more line may be printed now; counts it.
static bool packet_man_may_report(ReassemblyBuffer* b, f64 now)
{
    ReportLimit* r = &b->reports;
    // The window is fixed rather than sliding: it opens with the first report asked for after the
    // previous one ran out, and its count starts again at 0. A refused report is not counted here;
    // the caller adds it to the unreported ones.
    if (now - r->window_start_ms >= PACKET_MAN_REPORT_WINDOW_MS) {
        r->window_start_ms = now;
        r->window_reports = 0;
    }
    if (r->window_reports >= PACKET_MAN_REPORTS_PER_SECOND)
        return false;
    r->window_reports++;
    return true;
}

// Counts bad bytes or lines that got no report; packet_man_report_unreported
// prints the counts a second after the first of them.
static void packet_man_count_unreported(ReassemblyBuffer* b, u64 bytes, u64 lines, f64 now)
{
    ReportLimit* r = &b->reports;
    // The time is set only when both counts are 0, so later additions do not postpone the line
    // that reports them.
    if (!packet_man_has_unreported(b))
        r->unreported_since_ms = now;
    r->unreported += bytes;
    r->unreported_lines += lines;
}

// The relays the network thread dropped for the connection count as lines
// of its that were not reported.
static void packet_man_take_dropped_relays(PacketMan* pm, ReassemblyBuffer* b, f64 now)
{
    u64 dropped = server_take_dropped_relays(pm->server, b->connection);
    if (dropped > 0)
        packet_man_count_unreported(b, 0, dropped, now);
}

void packet_man_forget_connection(PacketMan* pm, u32 connection)
{
    for (u64 i = 0; i < pm->buffers.count; i++) {
        ReassemblyBuffer* b = &pm->buffers.items[i];
        if (b->connection != connection)
            continue;
        // The last dropped relays are fetched and the counts printed at once, without waiting for
        // the window, because they disappear with the buffer.
        packet_man_take_dropped_relays(pm, b, pm->clock_ms());
        if (packet_man_has_unreported(b))
            packet_man_print_unreported(b);
        // Frees what the entry owns, then fills the gap with the last entry, so the order of the
        // table changes. When the entry is the last one it is assigned to itself and the count
        // alone removes it.
        packet_man_free_buffer(b);
        *b = pm->buffers.items[pm->buffers.count - 1];
        pm->buffers.count--;
        return;
    }
}

bool packet_man_may_report_line(PacketMan* pm, u32 connection)
{
    // The console's lines have no limit and are not counted.
    if (connection == 0)
        return true;
    ReassemblyBuffer* b = packet_man_connection(pm, connection);
    f64 now = pm->clock_ms();
    if (packet_man_may_report(b, now))
        return true;
    packet_man_count_unreported(b, 0, 1, now);
    return false;
}

void packet_man_report_line(PacketMan* pm, u32 connection, const char* format, ...)
{
    if (!packet_man_may_report_line(pm, connection))
        return;
    va_list args;
    va_start(args, format);
    log_line_v(format, args);
    va_end(args);
}

void packet_man_report_unreported(PacketMan* pm)
{
    f64 now = pm->clock_ms();
    for (u64 i = 0; i < pm->buffers.count; i++) {
        ReassemblyBuffer* b = &pm->buffers.items[i];
        packet_man_take_dropped_relays(pm, b, now);
        if (packet_man_has_unreported(b) &&
            now - b->reports.unreported_since_ms >= PACKET_MAN_REPORT_WINDOW_MS)
            packet_man_print_unreported(b);
    }
}

static void packet_man_reserve(ReassemblyBuffer* b, u64 n)
{
    if (b->capacity >= n)
        return;
    u64 capacity = b->capacity ? b->capacity : PACKET_MAN_FIRST_BUFFER;
    // Doubling keeps the number of reallocations low while a packet arrives in pieces: a capacity
    // of 4096 asked for 9000 becomes 16384. The pending bytes are kept by realloc.
    while (capacity < n)
        capacity *= 2;
    u8* grown = (u8*)realloc(b->bytes, capacity);
    if (!grown)
        exit(1);
    b->bytes = grown;
    b->capacity = capacity;
}

// A packet too large to wait for: the connection is closed and whatever it
// sends until then is dropped.
static void packet_man_give_up(PacketMan* pm, ReassemblyBuffer* b)
{
    // From here on parsing stops and packet_man_feed reports all further bytes as taken, so the
    // connection cannot stall again while its close is on the way.
    b->discarding = 1;
    b->fill = 0;
    b->skip = 0;
    // The console cannot be closed; its commands are prepared here.
    if (b->connection != 0)
        server_request_close_connection(pm->server, b->connection);
}

// The run of unknown type bytes at the front of bytes[0..n): each is
// reported by the parser while the connection's reports allow, counted
// otherwise; the connection is given up when the run reaches its limit.
// Returns the bytes taken.
static u64 packet_man_take_junk(PacketMan* pm, ReassemblyBuffer* b, const u8* bytes, u64 n)
{
    u64 run = 0;
    // The run counts across messages until a whole packet resets it. With 10 bytes left to the
    // limit and 25 unknown bytes here, 10 are taken and the connection is given up. Room is never
    // 0, as a connection at its limit is discarding and is not parsed.
    u64 room = PACKET_MAN_MAX_JUNK_RUN - b->junk_run;
    while (run < n && run < room && bytes[run] >= PACKET_TYPE_COUNT)
        run++;
    f64 now = pm->clock_ms();
    u64 reported = 0;
    while (reported < run && packet_man_may_report(b, now)) {
        // The parser is called for the line it prints about the first byte; the record is not
        // used. Of a run of 50 with 3 reports left in the window, 3 are printed and 47 counted.
        NetMessage input = {(i32)b->connection, n - reported, (u8*)bytes + reported};
        PacketRecord none;
        packet_parse(&input, &none);
        reported++;
    }
    if (reported < run)
        packet_man_count_unreported(b, run - reported, 0, now);
    b->junk_run += run;
    if (b->junk_run >= PACKET_MAN_MAX_JUNK_RUN)
        packet_man_give_up(pm, b);
    return run;
}

static void packet_man_report_unhandled(PacketMan* pm, ReassemblyBuffer* b, u8 type, u64 length)
{
    f64 now = pm->clock_ms();
    if (packet_man_may_report(b, now))
        UTIL_ERROR("qb_server_packet_man", "unhandled server packet %d", type);
    else
        packet_man_count_unreported(b, length, 0, now);
}

// Parses and dispatches the complete packets at the front of bytes[0..n) and
// returns the bytes used; an incomplete packet is left over. A packet the
// server does not take is skipped by its length, and what has not arrived of
// it is noted in the buffer's skip count.
static u64 packet_man_parse_run(PacketMan* pm, ReassemblyBuffer* b, const u8* bytes, u64 n)
{
    u64 used = 0;
    while (used < n && !b->discarding) {
        const u8* p = bytes + used;
        u64 left = n - used;
        if (p[0] >= PACKET_TYPE_COUNT) {
            used += packet_man_take_junk(pm, b, p, left);
            continue;
        }
        i64 length = packet_measure(p, left);
        // Checked before the type, so that it also holds for packets the server does not take. It
        // bounds what a peer can make the reassembly buffer grow to.
        if (length > (i64)PACKET_MAN_MAX_PENDING) {
            packet_man_give_up(pm, b);
            return n;
        }
        if (!pm->takes_type(p[0])) {
            // A negative length means that the head is not complete yet; the bytes are left over
            // and measured again with the next ones.
            if (length < 0)
                break;
            b->junk_run = 0;
            packet_man_report_unhandled(pm, b, p[0], (u64)length);
            if ((u64)length > left) {
                // With a length of 100 and 30 bytes here, 70 are noted to skip and the 30 count as
                // used, so a packet that is not wanted is never buffered.
                b->skip = (u64)length - left;
                return n;
            }
            used += (u64)length;
            continue;
        }
        // Asked before the packet is parsed, so that a refused one stays unused and is parsed from
        // its first byte at the resume. Junk and packets the server does not take are passed over
        // above without asking.
        if (pm->may_take && !pm->may_take(pm, b->connection)) {
            b->stalled = 1;
            server_hold_input(pm->server, b->connection);
            break;
        }
        NetMessage input = {(i32)b->connection, left, (u8*)p};
        PacketRecord record = {};
        PacketFault fault = PACKET_FAULT_NONE;
        i64 r = packet_parse_noting(&input, &record, &fault);
        // Incomplete: the bytes from here on become the pending packet.
        if (r < 0)
            break;
        b->junk_run = 0;
        used += (u64)r;
        // A handle whose action carries nothing would carry nothing to the
        // others either: dropped, with its line.
        if (fault != PACKET_FAULT_NONE) {
            if (packet_man_may_report_line(pm, b->connection))
                packet_report_fault(fault);
            packet_record_free(&record);
            continue;
        }
        // The record is not freed here after the call. The buffer and its bytes are still in use
        // when dispatch returns, so dispatch must not forget a connection: that frees bytes and
        // moves table entries.
        pm->dispatch(pm, record, b->connection);
    }
    return used;
}

// Adds message bytes to the pending packet until it is complete (or the
// message is used up) and dispatches it; returns the bytes taken.
static u64 packet_man_complete_pending(PacketMan* pm, ReassemblyBuffer* b, const u8* bytes, u64 n)
{
    u64 taken = 0;
    while (b->fill > 0 && taken < n && !b->discarding && !b->stalled) {
        // With 3 bytes pending of a packet of 12, a message of 5 is taken whole and leaves 8
        // pending. The next message gives 4, the packet is dispatched, and packet_man_feed parses
        // the rest of that message in place.
        i64 length = packet_measure(b->bytes, b->fill);
        // Until the length is settled, one byte at a time: the head of a
        // packet is short.
        u64 want = length > 0 ? (u64)length - b->fill : 1;
        u64 take = want < n - taken ? want : n - taken;
        packet_man_reserve(b, b->fill + take);
        memcpy(b->bytes + b->fill, bytes + taken, take);
        b->fill += take;
        taken += take;
        u64 used = packet_man_parse_run(pm, b, b->bytes, b->fill);
        // Giving up has set fill to 0, so subtracting the used bytes below would wrap around.
        if (b->discarding)
            return n;
        memmove(b->bytes, b->bytes + used, b->fill - used);
        b->fill -= used;
        // On a stall the complete packet stays in the pending bytes, where the resume finds it. A
        // skip applies to the message's next bytes, so the caller has to handle it first.
        if (b->skip > 0 || b->stalled)
            return taken;
    }
    return taken;
}

static u64 packet_man_apply_skip(ReassemblyBuffer* b, u64 n)
{
    // A skip of 70 against a message of 50 takes all 50 and leaves 20 for the next message.
    u64 skipped = b->skip < n ? b->skip : n;
    b->skip -= skipped;
    return skipped;
}

// Feeds bytes to the connection's reassembly and returns how many it took:
// all of them unless the connection stalled.
static u64 packet_man_feed(PacketMan* pm, ReassemblyBuffer* b, const u8* bytes, u64 n)
{
    const u64 total = n;
    while (n > 0 && !b->discarding && !b->stalled) {
        u64 skipped = packet_man_apply_skip(b, n);
        bytes += skipped;
        n -= skipped;
        // The order is that of the stream: bytes to skip, then the rest of the pending packet,
        // then the packets that lie whole in the message. These last are parsed in place, and only
        // an incomplete tail is copied.
        u64 taken = packet_man_complete_pending(pm, b, bytes, n);
        bytes += taken;
        n -= taken;
        if (b->fill > 0 || b->skip > 0 || n == 0 || b->stalled)
            continue;
        u64 used = packet_man_parse_run(pm, b, bytes, n);
        if (b->stalled) {
            // The refused packet and what follows it stay counted in n, so the return value tells
            // the caller where the held part begins.
            n -= used;
            continue;
        }
        if (b->discarding || b->skip > 0) {
            // With a skip noted, the run has used all the bytes. When discarding, the return below
            // does not depend on n.
            n = b->skip > 0 ? 0 : n;
            continue;
        }
        // The incomplete rest waits for the next message.
        u64 rest = n - used;
        if (rest > 0) {
            packet_man_reserve(b, rest);
            memcpy(b->bytes, bytes + used, rest);
            b->fill = rest;
        }
        n = 0;
    }
    return b->discarding ? total : total - n;
}

static void packet_man_hold(ReassemblyBuffer* b, const NetMessage& m, u8 taken)
{
    dyn_array_append(&b->held, HeldInput{m, taken});
}

static void packet_man_hold_copy(ReassemblyBuffer* b, const u8* bytes, u64 n)
{
    // The caller keeps its message, so the held part needs bytes of its own. It is marked as
    // taken, so that the resume does not call server_take_inbound for it.
    NetMessage copy = {(i32)b->connection, n, (u8*)malloc(n)};
    if (!copy.data)
        exit(1);
    memcpy(copy.data, bytes, n);
    packet_man_hold(b, copy, 1);
}

// The buffer of the message's connection, or null when the message is to be
// dropped (its connection has left).
static ReassemblyBuffer* packet_man_message_buffer(PacketMan* pm, const NetMessage& m)
{
    u32 connection = (u32)m.peer;
    ReassemblyBuffer* b = packet_man_find(pm, connection);
    // Connection 0 is the console, which never joins.
    if (!b && connection != 0 && connection <= pm->last_joined)
        return nullptr;
    return b ? b : packet_man_connection(pm, connection);
}

bool packet_man_holds_input(const ReassemblyBuffer* b)
{
    // While this holds, new messages must go behind the held ones, or packets would be dispatched
    // out of order.
    return b->stalled || b->held.count > 0;
}

bool packet_man_connection_holds_input(PacketMan* pm, u32 connection)
{
    const ReassemblyBuffer* b = packet_man_find(pm, connection);
    return b && packet_man_holds_input(b);
}

// On true the buffer owns the message's data and the caller must not free it; on false nothing has
// changed. The message is held as not taken: its bytes still count in the connection's share, so
// the network thread hands on nothing more until the resume takes them.
bool packet_man_hold_if_stalled(PacketMan* pm, const NetMessage& m)
{
    ReassemblyBuffer* b = packet_man_find(pm, (u32)m.peer);
    if (!b || !packet_man_holds_input(b))
        return false;
    packet_man_hold(b, m, 0);
    return true;
}

// Does not take over the message: what cannot be served now is copied, and the caller still frees
// m.data.
void packet_man_process_message(PacketMan* pm, const NetMessage& m)
{
    ReassemblyBuffer* b = packet_man_message_buffer(pm, m);
    if (!b)
        return;
    if (packet_man_holds_input(b)) {
        packet_man_hold_copy(b, m.data, m.size);
        return;
    }
    u64 used = packet_man_feed(pm, b, m.data, m.size);
    if (used < m.size)
        packet_man_hold_copy(b, m.data + used, m.size - used);
}

// The stalled connection's pending packets first, then its held messages in
// order, until it stalls again.
static void packet_man_resume(PacketMan* pm, ReassemblyBuffer* b)
{
    b->stalled = 0;
    // The pending bytes arrived before the held messages. They can hold the very packet that was
    // refused, which needs no further input to be dispatched.
    if (b->fill > 0 && !b->discarding) {
        u64 used = packet_man_parse_run(pm, b, b->bytes, b->fill);
        memmove(b->bytes, b->bytes + used, b->fill - used);
        b->fill -= used;
    }
    while (!b->stalled && b->held.count > 0) {
        HeldInput* h = &b->held.items[0];
        // A connection closed meanwhile: nothing of it is served any more.
        if (!h->taken && !server_take_inbound(pm->server, h->message)) {
            packet_man_drop_held(b);
            return;
        }
        // Set before feeding, so that a message that stalls halfway is not taken off the share a
        // second time at the next resume.
        h->taken = 1;
        u64 left = h->message.size - b->held_offset;
        b->held_offset += packet_man_feed(pm, b, h->message.data + b->held_offset, left);
        // Stalled within this message; the offset marks where to go on. A stall can also come with
        // the message used up, when its last bytes completed the pending packet: the message is
        // then removed and the loop ends.
        if (b->held_offset < h->message.size)
            return;
        free(h->message.data);
        memmove((void*)b->held.items, (const void*)(b->held.items + 1),
                (b->held.count - 1) * sizeof(HeldInput));
        b->held.count--;
        b->held_offset = 0;
    }
    // Released only when nothing is held any more, since the connection's idle clock starts again
    // here.
    if (!b->stalled)
        server_release_input(pm->server, b->connection);
}

static bool packet_man_may_resume(PacketMan* pm, const ReassemblyBuffer* b)
{
    return packet_man_holds_input(b) && (!pm->may_take || pm->may_take(pm, b->connection));
}

// A connection's held input is parsed as one stream: the pending bytes
// (segment 0), then the held messages (the first from held_offset on).
static const u8* packet_man_held_segment(const ReassemblyBuffer* b, u64 segment, u64* n)
{
    // Valid segments run from 0 to held.count inclusive; segment s is held message s - 1.
    if (segment == 0) {
        *n = b->fill;
        return b->bytes;
    }
    const NetMessage& m = b->held.items[segment - 1].message;
    u64 from = segment == 1 ? b->held_offset : 0;
    *n = m.size - from;
    return m.data + from;
}

static u64 packet_man_held_size(const ReassemblyBuffer* b)
{
    u64 size = 0;
    for (u64 segment = 0; segment <= b->held.count; segment++) {
        u64 n = 0;
        packet_man_held_segment(b, segment, &n);
        size += n;
    }
    return size;
}

// The stream's bytes from at on, up to max, into out; the count copied.
static u64 packet_man_held_copy(const ReassemblyBuffer* b, u64 at, u8* out, u64 max)
{
    u64 copied = 0;
    for (u64 segment = 0; segment <= b->held.count && copied < max; segment++) {
        u64 n = 0;
        const u8* bytes = packet_man_held_segment(b, segment, &n);
        // With 3 pending bytes and a first message of 10 read from offset 4, position 5 passes
        // segment 0 and becomes 2 in segment 1, which is byte 6 of that message.
        if (at >= n) {
            at -= n;
            continue;
        }
        u64 take = n - at < max - copied ? n - at : max - copied;
        memcpy(out + copied, bytes + at, take);
        copied += take;
        at = 0;
    }
    return copied;
}

// Each packet is measured by its head alone (PACKET_FRAMER_HEAD_BYTES settle
// every length), so the held input is not copied.
static u64 packet_man_held_packets_of(const ReassemblyBuffer* b, PacketTakesTypeFn counted)
{
    const u64 size = packet_man_held_size(b);
    u64 packets = 0;
    // Bytes still to skip belong to a packet already passed over, so counting starts behind them.
    // Pending bytes start at a packet's head, so with any of them it starts at 0.
    for (u64 at = b->fill > 0 ? 0 : b->skip; at < size;) {
        u8 head[PACKET_FRAMER_HEAD_BYTES];
        u64 n = packet_man_held_copy(b, at, head, sizeof(head));
        i64 length = packet_measure(head, n);
        // An incomplete packet at the end is not counted, and nothing can follow it.
        if (length < 0 || (u64)length > size - at)
            break;
        if (counted(head[0]))
            packets++;
        at += (u64)length;
    }
    return packets;
}

u64 packet_man_held_packets(const PacketMan* pm, PacketTakesTypeFn counted)
{
    u64 packets = 0;
    for (u64 i = 0; i < pm->buffers.count; i++) {
        const ReassemblyBuffer* b = &pm->buffers.items[i];
        // Input of a connection that was given up will be thrown away, so its packets do not
        // count.
        if (packet_man_holds_input(b) && !b->discarding)
            packets += packet_man_held_packets_of(b, counted);
    }
    return packets;
}

void packet_man_resume_stalled(PacketMan* pm)
{
    for (u64 i = 0; i < pm->buffers.count; i++) {
        ReassemblyBuffer* b = &pm->buffers.items[i];
        // may_take is asked for each connection in turn, after the ones before it have been
        // served, so room they used up is no longer offered to the later ones.
        if (packet_man_may_resume(pm, b))
            packet_man_resume(pm, b);
    }
}

// Asks the same question as packet_man_resume_stalled without serving anything, so a true result
// means that a call to it would resume at least one connection, as long as may_take answers the
// same.
bool packet_man_has_resumable_input(PacketMan* pm)
{
    for (u64 i = 0; i < pm->buffers.count; i++) {
        if (packet_man_may_resume(pm, &pm->buffers.items[i]))
            return true;
    }
    return false;
}
