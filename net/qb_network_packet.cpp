#include "net/qb_network_packet.h"

#include "net/qb_network_util.h"
#include "shell/qb_util.h"

#include <lz4.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char* PACKET_MODULE = "qb_network_packet";

// Wire lengths of the types whose length never varies; 0 marks the types
// whose length follows from their contents.
static const u16 PACKET_FIXED_LENGTH[PACKET_TYPE_COUNT] = {
    9,    // PACKET_WELCOME
    5,    // PACKET_PLAYER_JOIN
    5,    // PACKET_PLAYER_LEAVE
    5,    // PACKET_UNUSED_3
    0,    // PACKET_MESSAGE: up to a NUL or 16 characters
    0,    // PACKET_SCOMMAND: by the handle's kind
    9,    // PACKET_TICK
    1,    // PACKET_SAVE
    1,    // PACKET_QUIT
    9,    // PACKET_STAMP_ACK
    0,    // PACKET_ENTITY_EVENT: by the handle's kind
    2,    // PACKET_PLAYHEAD
    2,    // PACKET_PLAYSPEED
    3,    // PACKET_HOUR
    7,    // PACKET_REQ_CHUNK
    4111, // PACKET_CHUNK
    4111, // PACKET_CHUNK_BROADCAST
    15,   // PACKET_CHUNK_EMPTY
    15,   // PACKET_CHUNK_EMPTY_BROADCAST
    0,    // PACKET_VOXELS: 19 + 3n
    0,    // PACKET_VOXELS_BROADCAST
    4,    // PACKET_REQ_SECTOR
    0,    // PACKET_SECTOR: 18 + 6n + block
    0,    // PACKET_MIRBOS: 5 + 16n
    0,    // PACKET_MOBS
    0,    // PACKET_OBJS: 5 + 15n
    0,    // PACKET_OBJ_DELTA
    20,   // PACKET_CREATE_ZONE
    5,    // PACKET_DELETE_ZONE
    0,    // PACKET_ZONES: 5 + 23n
    0,    // PACKET_ZONE_CHANGE
    29,   // PACKET_RELAY_GLOB
    5,    // PACKET_RELAY_ID
    29,   // PACKET_GLOB
    0,    // PACKET_STAMP: 17 + 9n
    1,    // PACKET_POKE_MIRBOS
    520,  // PACKET_CHUNK_BLOCK
    81,   // PACKET_PLAYER_POSE
    0,    // PACKET_HANDLE: by the handle's kind and the action
    14,   // PACKET_DIRECT
};

static const u32 MESSAGE_MAX_CHARS = 16;
static const u32 HANDLE_BYTES_WITH_ID = 5;
static const u32 HANDLE_BYTES_KIND_ONLY = 1;
// Type and sub-command, or type and event, beside the handle.
static const u32 SCOMMAND_OTHER_BYTES = 2;
static const u32 ENTITY_EVENT_OTHER_BYTES = 2;
// Type, player id and action beside the handle.
static const u32 HANDLE_HEAD_OTHER_BYTES = 6;
static const u32 HANDLE_PLACE_BYTES = 10; // VoxelPos and hand
static const u32 HANDLE_THROW_BYTES = 18; // 3 x i32 position, 3 x i16 velocity
static const f32 THROW_POSITION_SCALE = 5000000.0f;
static const f32 THROW_VELOCITY_SCALE = 50000.0f;
static const u32 VOXELS_HEADER = 19;
static const u32 VOXELS_COUNT_OFFSET = 16;
static const u32 SECTOR_HEADER = 18;
static const u32 SECTOR_BLOCK_SIZE_OFFSET = 9;
static const u32 SECTOR_COUNT_OFFSET = 13;
static const u32 LIST_HEADER = 5;
static const u32 MIRBO_ENTRY = 16;
static const u32 OBJ_ENTRY = 15;
static const u32 ZONE_ENTRY = 23;
static const u32 STAMP_HEAD = 11;
static const u32 STAMP_ENTRY = 9;
// How many bytes of an unknown packet the dump shows: enough to recognise
// the junk, small enough that junk cannot flood the output.
static const u64 UNKNOWN_DUMP_BYTES = 64;

static u32 handle_wire_size(u8 kind)
{
    return netutil_handle_kind_has_id(kind) ? HANDLE_BYTES_WITH_ID : HANDLE_BYTES_KIND_ONLY;
}

static u32 handle_body_size(u8 action)
{
    if (action == HANDLE_GRAB || action == HANDLE_PLACE)
        return HANDLE_PLACE_BYTES;
    if (action == HANDLE_THROW)
        return HANDLE_THROW_BYTES;
    return 0;
}

static u16 peek_u16(const u8* in)
{
    u16 v;
    netutil_read_u16(&v, in);
    return v;
}

static u32 peek_u32(const u8* in)
{
    u32 v;
    netutil_read_u32(&v, in);
    return v;
}

// Memory for a parsed record; none for an empty list.
static void* packet_alloc(u64 bytes)
{
    if (bytes == 0)
        return nullptr;
    void* p = malloc(bytes);
    if (!p)
        exit(1);
    return p;
}

u32 packet_read_u64(u64* v, const u8* in)
{
    u64 value = 0;
    for (u32 i = 0; i < 8; i++)
        value |= (u64)in[i] << (8 * i);
    *v = value;
    return 8;
}

// ---------------------------------------------------------------------------
// Measuring.

static i64 measure_message(const u8* bytes, u64 n)
{
    for (u64 i = 1; i < n && i <= MESSAGE_MAX_CHARS; i++) {
        if (bytes[i] == 0)
            return (i64)i + 1;
    }
    if (n > MESSAGE_MAX_CHARS)
        return 1 + MESSAGE_MAX_CHARS;
    return -1;
}

static i64 measure_handle_packet(const u8* bytes, u64 n)
{
    const u64 kind_offset = 5;
    if (n <= kind_offset)
        return -1;
    const u64 action_offset = kind_offset + handle_wire_size(bytes[kind_offset]);
    if (n <= action_offset)
        return -1;
    return (i64)(action_offset + 1 + handle_body_size(bytes[action_offset]));
}

// The length of a packet of n entries after a u32 count at offset 1.
static i64 measure_list(const u8* bytes, u64 n, u64 entry)
{
    if (n < LIST_HEADER)
        return -1;
    return (i64)(LIST_HEADER + entry * peek_u32(bytes + 1));
}

i64 packet_measure(const u8* bytes, u64 n)
{
    if (n == 0)
        return -1;
    const u8 type = bytes[0];
    if (type >= PACKET_TYPE_COUNT)
        return 1;
    if (PACKET_FIXED_LENGTH[type] != 0)
        return PACKET_FIXED_LENGTH[type];
    switch (type) {
    case PACKET_MESSAGE:
        return measure_message(bytes, n);
    case PACKET_SCOMMAND:
        if (n < 3)
            return -1;
        return SCOMMAND_OTHER_BYTES + handle_wire_size(bytes[2]);
    case PACKET_ENTITY_EVENT:
        if (n < 2)
            return -1;
        return ENTITY_EVENT_OTHER_BYTES + handle_wire_size(bytes[1]);
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        if (n < VOXELS_HEADER - 1)
            return -1;
        return (i64)(VOXELS_HEADER + 3 * (u64)peek_u16(bytes + VOXELS_COUNT_OFFSET));
    case PACKET_SECTOR:
        if (n < SECTOR_HEADER)
            return -1;
        return (i64)(SECTOR_HEADER + 6 * (u64)peek_u16(bytes + SECTOR_COUNT_OFFSET) +
                     (u64)peek_u32(bytes + SECTOR_BLOCK_SIZE_OFFSET));
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        return measure_list(bytes, n, MIRBO_ENTRY);
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        return measure_list(bytes, n, OBJ_ENTRY);
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        return measure_list(bytes, n, ZONE_ENTRY);
    case PACKET_STAMP:
        if (n < STAMP_HEAD)
            return -1;
        return (i64)(STAMP_HEAD + STAMP_ENTRY * (u64)peek_u16(bytes + 9) + sizeof(Brush));
    case PACKET_HANDLE:
        return measure_handle_packet(bytes, n);
    default:
        return -1; // every type is either fixed or listed above
    }
}

// ---------------------------------------------------------------------------
// Decoding. Each decoder reads a packet that packet_measure found complete and
// returns the bytes it read.

static u64 decode_message(const u8* in, PacketMessage* m)
{
    u64 i = 0;
    while (i < MESSAGE_MAX_CHARS && in[i] != 0) {
        m->text[i] = (char)in[i];
        i++;
    }
    m->text[i] = 0;
    return i < MESSAGE_MAX_CHARS ? i + 1 : i;
}

static u64 decode_chunk(const u8* in, PacketChunk* c, bool has_voxels)
{
    const u8* p = in;
    p += packet_read_u64(&c->revision, p);
    p += netutil_read_chunk_pos(&c->pos, p);
    if (has_voxels) {
        c->voxels = (u8*)packet_alloc(CHUNK_VOXELS);
        memcpy(c->voxels, p, CHUNK_VOXELS);
        p += CHUNK_VOXELS;
    }
    return (u64)(p - in);
}

static u64 decode_voxels(const u8* in, PacketVoxels* v)
{
    const u8* p = in;
    p += packet_read_u64(&v->value, p);
    p += netutil_read_chunk_pos(&v->pos, p);
    v->voxel = *p++;
    p += netutil_read_u16(&v->count, p);
    v->flag = *p++ != 0 ? 1 : 0;
    v->locals = (LocalPos*)packet_alloc((u64)v->count * sizeof(LocalPos));
    for (u32 i = 0; i < v->count; i++)
        p += netutil_read_local_pos(&v->locals[i], p);
    return (u64)(p - in);
}

// False when the block does not hold exactly the chunks' voxels.
static bool decompress_sector(const u8* block, u32 block_size, u8* voxels, u64 voxel_bytes)
{
    if (block_size == 0)
        return voxel_bytes == 0;
    if (block_size > (u32)INT_MAX)
        return false;
    // An empty sector still needs somewhere to point.
    char no_voxels = 0;
    char* destination = voxels ? (char*)voxels : &no_voxels;
    const int produced =
        LZ4_decompress_safe((const char*)block, destination, (int)block_size, (int)voxel_bytes);
    return produced >= 0 && (u64)produced == voxel_bytes;
}

// Returns false, with nothing held, when the voxel block is damaged.
static bool decode_sector(const u8* in, PacketSector* s, u64* used)
{
    const u8* p = in;
    p += packet_read_u64(&s->value, p);
    p += netutil_read_u32(&s->block_size, p);
    p += netutil_read_u16(&s->count, p);
    p += netutil_read_sector_key(&s->key, p);
    s->chunks = (ChunkPos*)packet_alloc((u64)s->count * sizeof(ChunkPos));
    for (u32 i = 0; i < s->count; i++)
        p += netutil_read_chunk_pos(&s->chunks[i], p);
    const u64 voxel_bytes = (u64)s->count * CHUNK_VOXELS;
    s->voxels = (u8*)packet_alloc(voxel_bytes);
    const bool whole = decompress_sector(p, s->block_size, s->voxels, voxel_bytes);
    p += s->block_size;
    *used = (u64)(p - in);
    if (!whole) {
        free(s->chunks);
        free(s->voxels);
        s->chunks = nullptr;
        s->voxels = nullptr;
    }
    return whole;
}

static u64 decode_mirbos(const u8* in, PacketMirbos* m)
{
    const u8* p = in;
    p += netutil_read_u32(&m->count, p);
    m->records = (MirboRecord*)packet_alloc((u64)m->count * sizeof(MirboRecord));
    for (u32 i = 0; i < m->count; i++) {
        MirboRecord* r = &m->records[i];
        memset(r, 0, sizeof(*r));
        p += netutil_read_u32(&r->id, p);
        r->kind = *p++;
        r->state = *p++;
        r->facing = *p++;
        p += netutil_read_voxel_pos(&r->pos, p);
    }
    return (u64)(p - in);
}

static u64 decode_objs(const u8* in, PacketObjs* o)
{
    const u8* p = in;
    p += netutil_read_u32(&o->count, p);
    o->records = (ObjRecord*)packet_alloc((u64)o->count * sizeof(ObjRecord));
    for (u32 i = 0; i < o->count; i++) {
        ObjRecord* r = &o->records[i];
        memset(r, 0, sizeof(*r)); // the state does not travel: OBJ_RESTING
        p += netutil_read_u32(&r->id, p);
        r->kind = *p++;
        p += netutil_read_voxel_pos(&r->pos, p);
        r->count = *p++;
    }
    return (u64)(p - in);
}

static u64 decode_zone(const u8* in, ZoneRecord* z)
{
    const u8* p = in;
    p += netutil_read_u32(&z->id, p);
    z->type = *p++;
    p += netutil_read_voxel_box(&z->box, p);
    return (u64)(p - in);
}

static u64 decode_zones(const u8* in, PacketZones* z)
{
    const u8* p = in;
    p += netutil_read_u32(&z->count, p);
    z->records = (ZoneRecord*)packet_alloc((u64)z->count * sizeof(ZoneRecord));
    for (u32 i = 0; i < z->count; i++) {
        memset(&z->records[i], 0, sizeof(ZoneRecord));
        p += decode_zone(p, &z->records[i]);
    }
    return (u64)(p - in);
}

static u64 decode_glob(const u8* in, PacketGlob* g)
{
    const u8* p = in;
    p += netutil_read_voxel_box(&g->box, p);
    p += netutil_read_u32(&g->value, p);
    p += netutil_read_brush(&g->brush, p);
    return (u64)(p - in);
}

static u64 decode_stamp(const u8* in, PacketStamp* s)
{
    const u8* p = in;
    p += packet_read_u64(&s->tag, p);
    p += netutil_read_u16(&s->count, p);
    s->chunks = (ChunkPos*)packet_alloc((u64)s->count * sizeof(ChunkPos));
    s->locals = (LocalPos*)packet_alloc((u64)s->count * sizeof(LocalPos));
    for (u32 i = 0; i < s->count; i++) {
        p += netutil_read_chunk_pos(&s->chunks[i], p);
        p += netutil_read_local_pos(&s->locals[i], p);
    }
    p += netutil_read_brush(&s->brush, p);
    return (u64)(p - in);
}

static u64 decode_handle(const u8* in, PacketHandle* h)
{
    const u8* p = in;
    p += netutil_read_u32(&h->player_id, p);
    p += netutil_read_handle(&h->handle, p);
    h->action = *p++;
    if (h->action == HANDLE_GRAB || h->action == HANDLE_PLACE) {
        p += netutil_read_voxel_pos(&h->pos, p);
        h->hand = *p++;
    } else if (h->action == HANDLE_THROW) {
        vec3 raw;
        p += netutil_vec3_from_i32(&raw, p);
        h->position =
            vec3{raw.x / THROW_POSITION_SCALE, raw.y / THROW_POSITION_SCALE, raw.z / THROW_POSITION_SCALE};
        p += netutil_vec3_from_i16(&raw, p);
        h->velocity =
            vec3{raw.x / THROW_VELOCITY_SCALE, raw.y / THROW_VELOCITY_SCALE, raw.z / THROW_VELOCITY_SCALE};
    } else {
        UTIL_ERROR(PACKET_MODULE, "bad handle packet");
    }
    return (u64)(p - in);
}

// Decodes the fields after the type byte; returns the bytes read after it.
// A damaged sector turns the record into PACKET_NONE.
static u64 decode_fields(const u8* in, PacketRecord* r)
{
    const u8* p = in;
    switch (r->type) {
    case PACKET_WELCOME:
        p += netutil_read_u32(&r->welcome.connection_id, p);
        p += netutil_read_u32(&r->welcome.value, p);
        break;
    case PACKET_PLAYER_JOIN:
    case PACKET_PLAYER_LEAVE:
    case PACKET_UNUSED_3:
    case PACKET_RELAY_ID:
        p += netutil_read_u32(&r->player.id, p);
        break;
    case PACKET_MESSAGE:
        p += decode_message(p, &r->message);
        break;
    case PACKET_SCOMMAND:
        r->scommand.command = *p++;
        p += netutil_read_handle(&r->scommand.handle, p);
        break;
    case PACKET_TICK:
        p += packet_read_u64(&r->tick.value, p);
        break;
    case PACKET_STAMP_ACK:
        p += packet_read_u64(&r->stamp_ack.value, p);
        break;
    case PACKET_SAVE:
    case PACKET_QUIT:
    case PACKET_POKE_MIRBOS:
        break;
    case PACKET_ENTITY_EVENT:
        p += netutil_read_handle(&r->entity_event.handle, p);
        r->entity_event.event = *p++;
        break;
    case PACKET_PLAYHEAD:
        r->playhead.value = *p++;
        break;
    case PACKET_PLAYSPEED:
        r->playspeed.value = *p++;
        break;
    case PACKET_HOUR:
        r->hour.hour = *p++;
        r->hour.count = *p++;
        break;
    case PACKET_REQ_CHUNK:
        p += netutil_read_chunk_pos(&r->req_chunk.pos, p);
        break;
    case PACKET_CHUNK:
    case PACKET_CHUNK_BROADCAST:
        p += decode_chunk(p, &r->chunk, true);
        break;
    case PACKET_CHUNK_EMPTY:
    case PACKET_CHUNK_EMPTY_BROADCAST:
        p += decode_chunk(p, &r->chunk, false);
        break;
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        p += decode_voxels(p, &r->voxels);
        break;
    case PACKET_REQ_SECTOR:
        p += netutil_read_sector_key(&r->req_sector.key, p);
        break;
    case PACKET_SECTOR: {
        u64 used = 0;
        if (!decode_sector(p, &r->sector, &used)) {
            UTIL_ERROR(PACKET_MODULE, "bad sector packet");
            memset(r, 0, sizeof(*r));
            r->type = PACKET_NONE;
        }
        p += used;
        break;
    }
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        p += decode_mirbos(p, &r->mirbos);
        break;
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        p += decode_objs(p, &r->objs);
        break;
    case PACKET_CREATE_ZONE:
        r->create_zone.zone.type = *p++;
        p += netutil_read_voxel_box(&r->create_zone.zone.box, p);
        break;
    case PACKET_DELETE_ZONE:
        r->delete_zone.zone.kind = HANDLE_ZONE;
        p += netutil_read_u32(&r->delete_zone.zone.id, p);
        break;
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        p += decode_zones(p, &r->zones);
        break;
    case PACKET_RELAY_GLOB:
    case PACKET_GLOB:
        p += decode_glob(p, &r->glob);
        break;
    case PACKET_STAMP:
        p += decode_stamp(p, &r->stamp);
        break;
    case PACKET_CHUNK_BLOCK:
        r->chunk_block.target = *p++;
        p += netutil_read_chunk_pos(&r->chunk_block.pos, p);
        p += netutil_read_block512(r->chunk_block.bitmap, p);
        break;
    case PACKET_PLAYER_POSE:
        p += netutil_read_u32(&r->pose.player_id, p);
        p += netutil_read_origin(&r->pose.origin, p);
        p += netutil_read_pose(&r->pose.pose, p);
        break;
    case PACKET_HANDLE:
        p += decode_handle(p, &r->handle);
        break;
    case PACKET_DIRECT:
        p += netutil_read_u32(&r->direct.mirbo_id, p);
        p += netutil_read_voxel_pos(&r->direct.target, p);
        break;
    }
    return (u64)(p - in);
}

static void report_unknown_type(const u8* bytes, u64 n)
{
    printf("bytes len: %llu\n", (unsigned long long)n);
    char* hex = util_bytes_to_hex(bytes, n < UNKNOWN_DUMP_BYTES ? n : UNKNOWN_DUMP_BYTES);
    printf("%s\n", hex);
    fflush(stdout);
    free(hex);
    UTIL_ERROR(PACKET_MODULE, "unhandled parse packet %d", (int)bytes[0]);
}

i64 packet_parse(const NetMessage* input, PacketRecord* out)
{
    const u8* bytes = input->data;
    const u64 n = input->size;
    const i64 length = packet_measure(bytes, n);
    if (length < 0 || (u64)length > n)
        return -1;
    memset(out, 0, sizeof(*out));
    if (bytes[0] >= PACKET_TYPE_COUNT) {
        report_unknown_type(bytes, n);
        out->type = PACKET_NONE;
        return 1;
    }
    out->type = bytes[0];
    return (i64)(1 + decode_fields(bytes + 1, out));
}

// ---------------------------------------------------------------------------
// Owned arrays.

void packet_record_free(PacketRecord* r)
{
    switch (r->type) {
    case PACKET_CHUNK:
    case PACKET_CHUNK_BROADCAST:
    case PACKET_CHUNK_EMPTY:
    case PACKET_CHUNK_EMPTY_BROADCAST:
        free(r->chunk.voxels);
        r->chunk.voxels = nullptr;
        break;
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        free(r->voxels.locals);
        r->voxels.locals = nullptr;
        r->voxels.count = 0;
        break;
    case PACKET_SECTOR:
        free(r->sector.chunks);
        free(r->sector.voxels);
        r->sector.chunks = nullptr;
        r->sector.voxels = nullptr;
        r->sector.count = 0;
        break;
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        free(r->mirbos.records);
        r->mirbos.records = nullptr;
        r->mirbos.count = 0;
        break;
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        free(r->objs.records);
        r->objs.records = nullptr;
        r->objs.count = 0;
        break;
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        free(r->zones.records);
        r->zones.records = nullptr;
        r->zones.count = 0;
        break;
    case PACKET_STAMP:
        free(r->stamp.chunks);
        free(r->stamp.locals);
        r->stamp.chunks = nullptr;
        r->stamp.locals = nullptr;
        r->stamp.count = 0;
        break;
    default:
        break; // nothing on the heap
    }
}

// ---------------------------------------------------------------------------
// Debugging printout.

static void print_vec3_line(vec3 v)
{
    printf("%f,%f,%f\n", (f64)v.x, (f64)v.y, (f64)v.z);
    fflush(stdout);
}

static void print_quat_line(quat q)
{
    printf("%f,%f,%f,%f\n", (f64)q.x, (f64)q.y, (f64)q.z, (f64)q.w);
    fflush(stdout);
}

void packet_print_pose(const PacketRecord* record)
{
    const PacketPlayerPose* p = &record->pose;
    print_vec3_line(vec3{p->origin.x, p->origin.y, p->origin.z});
    printf("%f\n", (f64)p->origin.yaw);
    fflush(stdout);
    print_vec3_line(p->pose.head.position);
    print_quat_line(p->pose.head.rotation);
    for (u32 i = 0; i < 2; i++) {
        print_vec3_line(p->pose.hands[i].position);
        print_quat_line(p->pose.hands[i].rotation);
    }
}

// ---------------------------------------------------------------------------
// Preparing.

static u64 message_chars(const PacketMessage& m)
{
    u64 n = 0;
    while (n < MESSAGE_MAX_CHARS && m.text[n] != 0)
        n++;
    return n;
}

static u64 sector_voxel_bytes(const PacketSector& s)
{
    return (u64)s.count * CHUNK_VOXELS;
}

// The buffer a record needs: its exact wire length, except for a sector,
// whose block may take up to LZ4's bound.
static u64 prepare_capacity(const PacketRecord* r)
{
    if (r->type >= PACKET_TYPE_COUNT)
        return 1;
    if (PACKET_FIXED_LENGTH[r->type] != 0)
        return PACKET_FIXED_LENGTH[r->type];
    switch (r->type) {
    case PACKET_MESSAGE: {
        const u64 chars = message_chars(r->message);
        return 1 + chars + (chars < MESSAGE_MAX_CHARS ? 1 : 0);
    }
    case PACKET_SCOMMAND:
        return SCOMMAND_OTHER_BYTES + handle_wire_size(r->scommand.handle.kind);
    case PACKET_ENTITY_EVENT:
        return ENTITY_EVENT_OTHER_BYTES + handle_wire_size(r->entity_event.handle.kind);
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        return VOXELS_HEADER + 3 * (u64)r->voxels.count;
    case PACKET_SECTOR:
        return SECTOR_HEADER + 6 * (u64)r->sector.count +
               (u64)LZ4_compressBound((int)sector_voxel_bytes(r->sector));
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        return LIST_HEADER + MIRBO_ENTRY * (u64)r->mirbos.count;
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        return LIST_HEADER + OBJ_ENTRY * (u64)r->objs.count;
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        return LIST_HEADER + ZONE_ENTRY * (u64)r->zones.count;
    case PACKET_STAMP:
        return STAMP_HEAD + STAMP_ENTRY * (u64)r->stamp.count + sizeof(Brush);
    case PACKET_HANDLE:
        return HANDLE_HEAD_OTHER_BYTES + handle_wire_size(r->handle.handle.kind) +
               handle_body_size(r->handle.action);
    default:
        return 1; // every type is either fixed or listed above
    }
}

static u64 encode_message(const PacketMessage& m, u8* out)
{
    const u64 chars = message_chars(m);
    memcpy(out, m.text, chars);
    if (chars == MESSAGE_MAX_CHARS)
        return chars;
    out[chars] = 0;
    return chars + 1;
}

static u64 encode_chunk(const PacketChunk& c, bool has_voxels, u8* out)
{
    u8* p = out;
    p += netutil_write_u64(c.revision, p);
    p += netutil_write_chunk_pos(c.pos, p);
    if (has_voxels) {
        memcpy(p, c.voxels, CHUNK_VOXELS);
        p += CHUNK_VOXELS;
    }
    return (u64)(p - out);
}

static u64 encode_voxels(const PacketVoxels& v, u8* out)
{
    u8* p = out;
    p += netutil_write_u64(v.value, p);
    p += netutil_write_chunk_pos(v.pos, p);
    *p++ = v.voxel;
    p += netutil_write_u16(v.count, p);
    *p++ = v.flag;
    for (u32 i = 0; i < v.count; i++)
        p += netutil_write_local_pos(v.locals[i], p);
    return (u64)(p - out);
}

// Header and chunk list, then the voxels as one LZ4 block in the room that
// prepare_capacity left for it.
static u64 encode_sector(const PacketSector& s, u8* out)
{
    u8* p = out;
    p += netutil_write_u64(s.value, p);
    u8* block_size_field = p;
    p += 4;
    p += netutil_write_u16(s.count, p);
    p += netutil_write_sector_key(s.key, p);
    for (u32 i = 0; i < s.count; i++)
        p += netutil_write_chunk_pos(s.chunks[i], p);
    const int voxel_bytes = (int)sector_voxel_bytes(s);
    const char no_voxels = 0;
    const char* source = s.voxels ? (const char*)s.voxels : &no_voxels;
    int block_size = LZ4_compress_default(source, (char*)p, voxel_bytes, LZ4_compressBound(voxel_bytes));
    if (block_size < 1) {
        UTIL_ERROR(PACKET_MODULE, "Failed to compress");
        block_size = 0;
    }
    netutil_write_u32((u32)block_size, block_size_field);
    p += block_size;
    return (u64)(p - out);
}

static u64 encode_mirbos(const PacketMirbos& m, u8* out)
{
    u8* p = out;
    p += netutil_write_u32(m.count, p);
    for (u32 i = 0; i < m.count; i++) {
        const MirboRecord& r = m.records[i];
        p += netutil_write_u32(r.id, p);
        *p++ = r.kind;
        *p++ = r.state;
        *p++ = r.facing;
        p += netutil_write_voxel_pos(r.pos, p);
    }
    return (u64)(p - out);
}

static u64 encode_objs(const PacketObjs& o, u8* out)
{
    u8* p = out;
    p += netutil_write_u32(o.count, p);
    for (u32 i = 0; i < o.count; i++) {
        const ObjRecord& r = o.records[i];
        p += netutil_write_u32(r.id, p);
        *p++ = r.kind;
        p += netutil_write_voxel_pos(r.pos, p);
        *p++ = r.count;
    }
    return (u64)(p - out);
}

static u64 encode_zone(const ZoneRecord& z, u8* out)
{
    u8* p = out;
    p += netutil_write_u32(z.id, p);
    *p++ = z.type;
    p += netutil_write_voxel_box(z.box, p);
    return (u64)(p - out);
}

static u64 encode_zones(const PacketZones& z, u8* out)
{
    u8* p = out;
    p += netutil_write_u32(z.count, p);
    for (u32 i = 0; i < z.count; i++)
        p += encode_zone(z.records[i], p);
    return (u64)(p - out);
}

static u64 encode_glob(const PacketGlob& g, u8* out)
{
    u8* p = out;
    p += netutil_write_voxel_box(g.box, p);
    p += netutil_write_u32(g.value, p);
    p += netutil_write_brush(g.brush, p);
    return (u64)(p - out);
}

static u64 encode_stamp(const PacketStamp& s, u8* out)
{
    u8* p = out;
    p += netutil_write_u64(s.tag, p);
    p += netutil_write_u16(s.count, p);
    for (u32 i = 0; i < s.count; i++) {
        p += netutil_write_chunk_pos(s.chunks[i], p);
        p += netutil_write_local_pos(s.locals[i], p);
    }
    p += netutil_write_brush(s.brush, p);
    return (u64)(p - out);
}

static u64 encode_handle(const PacketHandle& h, u8* out)
{
    u8* p = out;
    p += netutil_write_u32(h.player_id, p);
    p += netutil_write_handle(h.handle, p);
    *p++ = h.action;
    if (h.action == HANDLE_GRAB || h.action == HANDLE_PLACE) {
        p += netutil_write_voxel_pos(h.pos, p);
        *p++ = h.hand;
    } else if (h.action == HANDLE_THROW) {
        const vec3 position = {h.position.x * THROW_POSITION_SCALE, h.position.y * THROW_POSITION_SCALE,
                               h.position.z * THROW_POSITION_SCALE};
        const vec3 velocity = {h.velocity.x * THROW_VELOCITY_SCALE, h.velocity.y * THROW_VELOCITY_SCALE,
                               h.velocity.z * THROW_VELOCITY_SCALE};
        p += netutil_vec3_to_i32(position, p);
        p += netutil_vec3_to_i16(velocity, p);
    } else {
        UTIL_ERROR(PACKET_MODULE, "bad handle packet");
    }
    return (u64)(p - out);
}

// Writes the fields after the type byte; returns their bytes.
static u64 encode_fields(const PacketRecord* r, u8* out)
{
    u8* p = out;
    switch (r->type) {
    case PACKET_WELCOME:
        p += netutil_write_u32(r->welcome.connection_id, p);
        p += netutil_write_u32(r->welcome.value, p);
        break;
    case PACKET_PLAYER_JOIN:
    case PACKET_PLAYER_LEAVE:
    case PACKET_UNUSED_3:
    case PACKET_RELAY_ID:
        p += netutil_write_u32(r->player.id, p);
        break;
    case PACKET_MESSAGE:
        p += encode_message(r->message, p);
        break;
    case PACKET_SCOMMAND:
        *p++ = r->scommand.command;
        p += netutil_write_handle(r->scommand.handle, p);
        break;
    case PACKET_TICK:
        p += netutil_write_u64(r->tick.value, p);
        break;
    case PACKET_STAMP_ACK:
        p += netutil_write_u64(r->stamp_ack.value, p);
        break;
    case PACKET_SAVE:
    case PACKET_QUIT:
    case PACKET_POKE_MIRBOS:
        break;
    case PACKET_ENTITY_EVENT:
        p += netutil_write_handle(r->entity_event.handle, p);
        *p++ = r->entity_event.event;
        break;
    case PACKET_PLAYHEAD:
        *p++ = r->playhead.value;
        break;
    case PACKET_PLAYSPEED:
        *p++ = r->playspeed.value;
        break;
    case PACKET_HOUR:
        *p++ = r->hour.hour;
        *p++ = r->hour.count;
        break;
    case PACKET_REQ_CHUNK:
        p += netutil_write_chunk_pos(r->req_chunk.pos, p);
        break;
    case PACKET_CHUNK:
    case PACKET_CHUNK_BROADCAST:
        p += encode_chunk(r->chunk, true, p);
        break;
    case PACKET_CHUNK_EMPTY:
    case PACKET_CHUNK_EMPTY_BROADCAST:
        p += encode_chunk(r->chunk, false, p);
        break;
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        p += encode_voxels(r->voxels, p);
        break;
    case PACKET_REQ_SECTOR:
        p += netutil_write_sector_key(r->req_sector.key, p);
        break;
    case PACKET_SECTOR:
        p += encode_sector(r->sector, p);
        break;
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        p += encode_mirbos(r->mirbos, p);
        break;
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        p += encode_objs(r->objs, p);
        break;
    case PACKET_CREATE_ZONE:
        *p++ = r->create_zone.zone.type;
        p += netutil_write_voxel_box(r->create_zone.zone.box, p);
        break;
    case PACKET_DELETE_ZONE:
        p += netutil_write_u32(r->delete_zone.zone.id, p);
        break;
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        p += encode_zones(r->zones, p);
        break;
    case PACKET_RELAY_GLOB:
    case PACKET_GLOB:
        p += encode_glob(r->glob, p);
        break;
    case PACKET_STAMP:
        p += encode_stamp(r->stamp, p);
        break;
    case PACKET_CHUNK_BLOCK:
        *p++ = r->chunk_block.target;
        p += netutil_write_chunk_pos(r->chunk_block.pos, p);
        p += netutil_write_block512(r->chunk_block.bitmap, p);
        break;
    case PACKET_PLAYER_POSE:
        p += netutil_write_u32(r->pose.player_id, p);
        p += netutil_write_origin(r->pose.origin, p);
        p += netutil_write_pose(r->pose.pose, p);
        break;
    case PACKET_HANDLE:
        p += encode_handle(r->handle, p);
        break;
    case PACKET_DIRECT:
        p += netutil_write_u32(r->direct.mirbo_id, p);
        p += netutil_write_voxel_pos(r->direct.target, p);
        break;
    default:
        UTIL_ERROR(PACKET_MODULE, "unhandled prepare load %d", (int)r->type);
        break;
    }
    return (u64)(p - out);
}

void packet_prepare(const PacketRecord* record, NetMessage* out)
{
    u8* bytes = (u8*)malloc(prepare_capacity(record));
    if (!bytes)
        exit(1);
    bytes[0] = record->type;
    out->size = 1 + encode_fields(record, bytes + 1);
    out->data = bytes;
}
