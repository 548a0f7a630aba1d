#include "net/qb_network_packet.h"

#include "base/qb_log.h"
#include "base/qb_util.h"
#include "net/qb_network_util.h"

#include <lz4.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

// Each packet type's layout is written once, in packet_fields, as calls on a
// visitor; the visitors below turn those calls into measuring a byte prefix,
// decoding, sizing the buffer, encoding and freeing. A fixed-size field is
// visited as field(), whatever its type; FieldCodec maps the type to its
// codec. The other operations name the parts whose length varies.

static const char* PACKET_MODULE = "qb_network_packet";

static const u32 MESSAGE_MAX_CHARS = 16;
static const f32 THROW_POSITION_SCALE = 5000000.0f;
static const f32 THROW_VELOCITY_SCALE = 50000.0f;
// How many bytes of an unknown packet the dump shows: enough to recognise
// the junk, small enough that junk cannot flood the output.
static const u64 UNKNOWN_DUMP_BYTES = 64;

static u32 packet_read_u64(u64* v, const u8* in)
{
    u64 value = 0;
    for (u32 i = 0; i < 8; i++)
        value |= (u64)in[i] << (8 * i);
    *v = value;
    return 8;
}

// ---------------------------------------------------------------------------
// Codecs of the fixed-size fields, by their in-memory type.

static u32 read_u8(u8* v, const u8* in)
{
    *v = in[0];
    return 1;
}

static u32 write_u8(u8 v, u8* out)
{
    out[0] = v;
    return 1;
}

static u32 u8_size()
{
    return 1;
}

static u32 read_bitmap(u8 (*bitmap)[CHUNK_BITMAP_BYTES], const u8* in)
{
    return netutil_read_block512(*bitmap, in);
}

template <class T>
struct FieldCodec;

template <>
struct FieldCodec<u8> {
    static constexpr auto read = read_u8;
    static constexpr auto write = write_u8;
    static constexpr auto size = u8_size;
};

template <>
struct FieldCodec<u16> {
    static constexpr auto read = netutil_read_u16;
    static constexpr auto write = netutil_write_u16;
    static constexpr auto size = netutil_u16_size;
};

template <>
struct FieldCodec<u32> {
    static constexpr auto read = netutil_read_u32;
    static constexpr auto write = netutil_write_u32;
    static constexpr auto size = netutil_u32_size;
};

template <>
struct FieldCodec<u64> {
    static constexpr auto read = packet_read_u64;
    static constexpr auto write = netutil_write_u64;
    static constexpr auto size = netutil_u64_size;
};

template <>
struct FieldCodec<LocalPos> {
    static constexpr auto read = netutil_read_local_pos;
    static constexpr auto write = netutil_write_local_pos;
    static constexpr auto size = netutil_local_pos_size;
};

template <>
struct FieldCodec<ChunkPos> {
    static constexpr auto read = netutil_read_chunk_pos;
    static constexpr auto write = netutil_write_chunk_pos;
    static constexpr auto size = netutil_chunk_pos_size;
};

template <>
struct FieldCodec<VoxelPos> {
    static constexpr auto read = netutil_read_voxel_pos;
    static constexpr auto write = netutil_write_voxel_pos;
    static constexpr auto size = netutil_voxel_pos_size;
};

template <>
struct FieldCodec<SectorKey> {
    static constexpr auto read = netutil_read_sector_key;
    static constexpr auto write = netutil_write_sector_key;
    static constexpr auto size = netutil_sector_key_size;
};

template <>
struct FieldCodec<VoxelBox> {
    static constexpr auto read = netutil_read_voxel_box;
    static constexpr auto write = netutil_write_voxel_box;
    static constexpr auto size = netutil_voxel_box_size;
};

template <>
struct FieldCodec<Brush> {
    static constexpr auto read = netutil_read_brush;
    static constexpr auto write = netutil_write_brush;
    static constexpr auto size = netutil_brush_size;
};

template <>
struct FieldCodec<u8[CHUNK_BITMAP_BYTES]> {
    static constexpr auto read = read_bitmap;
    static constexpr auto write = netutil_write_block512;
    static constexpr auto size = netutil_block512_size;
};

template <>
struct FieldCodec<PlayerOrigin> {
    static constexpr auto read = netutil_read_origin;
    static constexpr auto write = netutil_write_origin;
    static constexpr auto size = netutil_origin_size;
};

template <>
struct FieldCodec<VrPose> {
    static constexpr auto read = netutil_read_pose;
    static constexpr auto write = netutil_write_pose;
    static constexpr auto size = netutil_pose_size;
};

// Quantised vectors, the scale applied by the visitor.
struct Vec3AsI32 {
    static constexpr auto read = netutil_vec3_from_i32;
    static constexpr auto write = netutil_vec3_to_i32;
    static constexpr auto size = netutil_vec3_i32_size;
};

struct Vec3AsI16 {
    static constexpr auto read = netutil_vec3_from_i16;
    static constexpr auto write = netutil_vec3_to_i16;
    static constexpr auto size = netutil_vec3_i16_size;
};

// ---------------------------------------------------------------------------
// The layouts. Record is PacketRecord, const where the visitor only reads it.
// Operations beside field():
//   flag(b)               a byte that arrives as 0 or 1
//   implied(x, value)     not on the wire; the type sets it on arrival
//   handle(h)             a GenHandle, whose kind decides its length
//   text(t)               up to 16 characters, then a NUL unless all 16 came
//   count(n), selector(a) fields that what follows depends on
//   block_length(c)       the length of the LZ4 block, written once it is made
//   header_end()          the length is settled only once all the bytes
//                         before this point have arrived
//   list(n, entry, a...)  n entries, entry i made of a[i]... (heap arrays)
//   raw_bytes(data, n)    n bytes on the heap, as they are
//   lz4_block(c, data, n) n bytes on the heap, as one LZ4 block of c bytes
//   scaled(v, s, Q)       v times s, quantised by the codec Q
//   bad_handle()          an action that carries nothing: reported (a parse
//                         may leave that to its caller)
//   unknown_type(t)       not a packet type

// The entries of the lists.
static constexpr auto one_field = [](auto& v, auto& x) {
    v.field(x);
};

static constexpr auto mirbo_entry = [](auto& v, auto& m) {
    v.field(m.id);
    v.field(m.kind);
    v.field(m.state);
    v.field(m.facing);
    v.field(m.pos);
};

// The object state does not travel: it arrives as OBJ_RESTING.
static constexpr auto obj_entry = [](auto& v, auto& o) {
    v.field(o.id);
    v.field(o.kind);
    v.field(o.pos);
    v.field(o.count);
};

static constexpr auto zone_entry = [](auto& v, auto& z) {
    v.field(z.id);
    v.field(z.type);
    v.field(z.box);
};

static constexpr auto stamp_entry = [](auto& v, auto& chunk, auto& local) {
    v.field(chunk);
    v.field(local);
};

template <class V, class Record>
static void packet_fields(V& v, Record& r)
{
    switch (r.type) {
    case PACKET_WELCOME:
        v.field(r.welcome.connection_id);
        v.field(r.welcome.value);
        break;
    case PACKET_PLAYER_JOIN:
    case PACKET_PLAYER_LEAVE:
    case PACKET_UNUSED_3:
    case PACKET_RELAY_ID:
        v.field(r.player.id);
        break;
    case PACKET_MESSAGE:
        v.text(r.message.text);
        break;
    case PACKET_SCOMMAND:
        v.field(r.scommand.command);
        v.handle(r.scommand.handle);
        break;
    case PACKET_TICK:
        v.field(r.tick.value);
        break;
    case PACKET_SAVE:
    case PACKET_QUIT:
    case PACKET_POKE_MIRBOS:
        break;
    case PACKET_STAMP_ACK:
        v.field(r.stamp_ack.value);
        break;
    case PACKET_ENTITY_EVENT:
        v.handle(r.entity_event.handle);
        v.field(r.entity_event.event);
        break;
    case PACKET_PLAYHEAD:
        v.field(r.playhead.value);
        break;
    case PACKET_PLAYSPEED:
        v.field(r.playspeed.value);
        break;
    case PACKET_HOUR:
        v.field(r.hour.hour);
        v.field(r.hour.count);
        break;
    case PACKET_REQ_CHUNK:
        v.field(r.req_chunk.pos);
        break;
    case PACKET_CHUNK:
    case PACKET_CHUNK_BROADCAST:
        v.field(r.chunk.revision);
        v.field(r.chunk.pos);
        v.raw_bytes(r.chunk.voxels, CHUNK_VOXELS);
        break;
    case PACKET_CHUNK_EMPTY:
    case PACKET_CHUNK_EMPTY_BROADCAST:
        v.field(r.chunk.revision);
        v.field(r.chunk.pos);
        break;
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        v.field(r.voxels.value);
        v.field(r.voxels.pos);
        v.field(r.voxels.voxel);
        v.count(r.voxels.count);
        v.flag(r.voxels.flag);
        v.list(r.voxels.count, one_field, r.voxels.locals);
        break;
    case PACKET_REQ_SECTOR:
        v.field(r.req_sector.key);
        break;
    case PACKET_SECTOR:
        v.field(r.sector.value);
        v.block_length(r.sector.block_size);
        v.count(r.sector.count);
        v.field(r.sector.key);
        v.header_end();
        v.list(r.sector.count, one_field, r.sector.chunks);
        v.lz4_block(r.sector.block_size, r.sector.voxels, (u64)r.sector.count * CHUNK_VOXELS);
        break;
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        v.count(r.mirbos.count);
        v.list(r.mirbos.count, mirbo_entry, r.mirbos.records);
        break;
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        v.count(r.objs.count);
        v.list(r.objs.count, obj_entry, r.objs.records);
        break;
    case PACKET_CREATE_ZONE:
        v.field(r.create_zone.zone.type);
        v.field(r.create_zone.zone.box);
        break;
    case PACKET_DELETE_ZONE:
        v.implied(r.delete_zone.zone.kind, HANDLE_ZONE);
        v.field(r.delete_zone.zone.id);
        break;
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        v.count(r.zones.count);
        v.list(r.zones.count, zone_entry, r.zones.records);
        break;
    case PACKET_RELAY_GLOB:
    case PACKET_GLOB:
        v.field(r.glob.box);
        v.field(r.glob.value);
        v.field(r.glob.brush);
        break;
    case PACKET_STAMP:
        v.field(r.stamp.tag);
        v.count(r.stamp.count);
        v.list(r.stamp.count, stamp_entry, r.stamp.chunks, r.stamp.locals);
        v.field(r.stamp.brush);
        break;
    case PACKET_CHUNK_BLOCK:
        v.field(r.chunk_block.target);
        v.field(r.chunk_block.pos);
        v.field(r.chunk_block.bitmap);
        break;
    case PACKET_PLAYER_POSE:
        v.field(r.pose.player_id);
        v.field(r.pose.origin);
        v.field(r.pose.pose);
        break;
    case PACKET_HANDLE:
        v.field(r.handle.player_id);
        v.handle(r.handle.handle);
        v.selector(r.handle.action);
        if (r.handle.action == HANDLE_GRAB || r.handle.action == HANDLE_PLACE) {
            v.field(r.handle.pos);
            v.field(r.handle.hand);
        } else if (r.handle.action == HANDLE_THROW) {
            v.scaled(r.handle.position, THROW_POSITION_SCALE, Vec3AsI32{});
            v.scaled(r.handle.velocity, THROW_VELOCITY_SCALE, Vec3AsI16{});
        } else {
            v.bad_handle();
        }
        break;
    case PACKET_DIRECT:
        v.field(r.direct.mirbo_id);
        v.field(r.direct.target);
        break;
    default:
        v.unknown_type(r.type);
        break;
    }
}

// ---------------------------------------------------------------------------
// What the visitors share.

static u32 handle_wire_size(u8 kind)
{
    return netutil_handle_kind_has_id(kind) ? netutil_handle_size() : FieldCodec<u8>::size();
}

// A text of 16 characters fills its room and goes without its NUL.
static u64 text_wire_size(u64 chars)
{
    return chars < MESSAGE_MAX_CHARS ? chars + 1 : chars;
}

static u64 text_chars(const char* text)
{
    u64 n = 0;
    while (n < MESSAGE_MAX_CHARS && text[n] != 0)
        n++;
    return n;
}

static void report_bad_handle()
{
    UTIL_ERROR(PACKET_MODULE, "bad handle packet");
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

// False when the block does not decompress to exactly the bytes expected.
static bool decompress_block(const u8* block, u32 block_size, u8* voxels, u64 voxel_bytes)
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

// ---------------------------------------------------------------------------
// List entries hold fixed-size fields only (anything else does not compile
// here), so a list's length is its count times one entry's size.

struct EntrySizer {
    u64 total;

    template <class T>
    void field(const T&)
    {
        total += FieldCodec<T>::size();
    }
};

template <class... T, class E>
static u64 entry_size(E entry)
{
    EntrySizer sizer = {0};
    std::tuple<T...> element = {};
    std::apply([&](auto&... parts) { entry(sizer, parts...); }, element);
    return sizer.total;
}

// ---------------------------------------------------------------------------
// Measuring a byte prefix: the fixed-size fields are counted, never read;
// what the length depends on is read into a scratch record once its bytes
// have arrived. Allocates and prints nothing.

struct Measurer {
    const u8* in;
    u64 n;
    u64 at;
    bool settled;

    bool arrived(u64 width)
    {
        if (at + width <= n)
            return true;
        settled = false;
        return false;
    }
    template <class T>
    void decide(T& value)
    {
        const u32 width = FieldCodec<T>::size();
        value = T{};
        if (arrived(width))
            FieldCodec<T>::read(&value, in + at);
        at += width;
    }

    template <class T>
    void field(T&)
    {
        at += FieldCodec<T>::size();
    }
    void flag(u8& b)
    {
        field(b);
    }
    void implied(u8&, u8)
    {}
    void handle(GenHandle&)
    {
        at += arrived(1) ? handle_wire_size(in[at]) : 1;
    }
    void text(char*)
    {
        u64 chars = 0;
        while (chars < MESSAGE_MAX_CHARS) {
            if (at + chars >= n) {
                settled = false;
                return;
            }
            if (in[at + chars] == 0)
                break;
            chars++;
        }
        at += text_wire_size(chars);
    }
    template <class C>
    void count(C& value)
    {
        decide(value);
    }
    void selector(u8& a)
    {
        decide(a);
    }
    void block_length(u32& c)
    {
        decide(c);
    }
    void header_end()
    {
        arrived(0);
    }
    template <class C, class E, class... T>
    void list(C count, E entry, T*&...)
    {
        at += (u64)count * entry_size<T...>(entry);
    }
    void raw_bytes(u8*&, u64 bytes)
    {
        at += bytes;
    }
    void lz4_block(u32 block_size, u8*&, u64)
    {
        at += block_size;
    }
    template <class Q>
    void scaled(vec3&, f32, Q)
    {
        at += Q::size();
    }
    void bad_handle()
    {}
    void unknown_type(u8)
    {}
};

// ---------------------------------------------------------------------------
// Decoding a packet that packet_measure found whole: nothing to check.

struct Reader {
    const u8* p;
    bool damaged;    // an LZ4 block that does not hold what it should
    bool bad_action; // a handle action that carries nothing

    template <class T>
    void field(T& x)
    {
        p += FieldCodec<T>::read(&x, p);
    }
    void flag(u8& b)
    {
        b = *p++ != 0 ? 1 : 0;
    }
    void implied(u8& x, u8 value)
    {
        x = value;
    }
    void handle(GenHandle& h)
    {
        p += netutil_read_handle(&h, p);
    }
    void text(char* t)
    {
        u64 chars = 0;
        while (chars < MESSAGE_MAX_CHARS && p[chars] != 0) {
            t[chars] = (char)p[chars];
            chars++;
        }
        t[chars] = 0;
        p += text_wire_size(chars);
    }
    template <class C>
    void count(C& n)
    {
        field(n);
    }
    void selector(u8& a)
    {
        field(a);
    }
    void block_length(u32& c)
    {
        field(c);
    }
    void header_end()
    {}
    // Whatever an entry does not carry (spare bytes, an object's state)
    // arrives as zero.
    template <class C, class E, class... T>
    void list(C count, E entry, T*&... arrays)
    {
        ((arrays = (T*)packet_alloc((u64)count * sizeof(T))), ...);
        for (u64 i = 0; i < count; i++) {
            ((arrays[i] = T{}), ...);
            entry(*this, arrays[i]...);
        }
    }
    void raw_bytes(u8*& data, u64 bytes)
    {
        data = (u8*)packet_alloc(bytes);
        memcpy(data, p, bytes);
        p += bytes;
    }
    void lz4_block(u32 block_size, u8*& data, u64 bytes)
    {
        data = (u8*)packet_alloc(bytes);
        if (!decompress_block(p, block_size, data, bytes))
            damaged = true;
        p += block_size;
    }
    template <class Q>
    void scaled(vec3& x, f32 scale, Q)
    {
        vec3 raw;
        p += Q::read(&raw, p);
        x = vec3{raw.x / scale, raw.y / scale, raw.z / scale};
    }
    void bad_handle()
    {
        bad_action = true;
    }
    void unknown_type(u8)
    {}
};

// ---------------------------------------------------------------------------
// Sizing a record's buffer: its exact wire length, except that an LZ4 block
// is given the compressor's bound.

struct Sizer {
    u64 total;

    template <class T>
    void field(const T&)
    {
        total += FieldCodec<T>::size();
    }
    void flag(u8 b)
    {
        field(b);
    }
    void implied(u8, u8)
    {}
    void handle(const GenHandle& h)
    {
        total += handle_wire_size(h.kind);
    }
    void text(const char* t)
    {
        total += text_wire_size(text_chars(t));
    }
    template <class C>
    void count(C n)
    {
        field(n);
    }
    void selector(u8 a)
    {
        field(a);
    }
    void block_length(u32 c)
    {
        field(c);
    }
    void header_end()
    {}
    template <class C, class E, class... T>
    void list(C count, E entry, T* const&...)
    {
        total += (u64)count * entry_size<T...>(entry);
    }
    void raw_bytes(const u8*, u64 bytes)
    {
        total += bytes;
    }
    void lz4_block(u32, const u8*, u64 bytes)
    {
        total += (u64)LZ4_compressBound((int)bytes);
    }
    template <class Q>
    void scaled(const vec3&, f32, Q)
    {
        total += Q::size();
    }
    void bad_handle()
    {}
    void unknown_type(u8)
    {}
};

// ---------------------------------------------------------------------------
// Encoding into a buffer that Sizer measured.

struct Writer {
    u8* p;
    u8* block_length_at; // filled in once the block is compressed

    template <class T>
    void field(const T& x)
    {
        p += FieldCodec<T>::write(x, p);
    }
    void flag(u8 b)
    {
        field(b);
    }
    void implied(u8, u8)
    {}
    void handle(const GenHandle& h)
    {
        p += netutil_write_handle(h, p);
    }
    void text(const char* t)
    {
        const u64 chars = text_chars(t);
        memcpy(p, t, chars);
        if (chars < MESSAGE_MAX_CHARS)
            p[chars] = 0;
        p += text_wire_size(chars);
    }
    template <class C>
    void count(C n)
    {
        field(n);
    }
    void selector(u8 a)
    {
        field(a);
    }
    void block_length(u32)
    {
        block_length_at = p;
        p += netutil_u32_size();
    }
    void header_end()
    {}
    template <class C, class E, class... T>
    void list(C count, E entry, T* const&... arrays)
    {
        for (u64 i = 0; i < count; i++)
            entry(*this, arrays[i]...);
    }
    void raw_bytes(const u8* data, u64 bytes)
    {
        memcpy(p, data, bytes);
        p += bytes;
    }
    // The room Sizer left is the compressor's bound.
    void lz4_block(u32, const u8* data, u64 bytes)
    {
        const char no_data = 0;
        const char* source = data ? (const char*)data : &no_data;
        const int bound = LZ4_compressBound((int)bytes);
        int block_size = LZ4_compress_default(source, (char*)p, (int)bytes, bound);
        if (block_size < 1) {
            UTIL_ERROR(PACKET_MODULE, "Failed to compress");
            block_size = 0;
        }
        netutil_write_u32((u32)block_size, block_length_at);
        p += block_size;
    }
    template <class Q>
    void scaled(const vec3& x, f32 scale, Q)
    {
        p += Q::write(vec3{x.x * scale, x.y * scale, x.z * scale}, p);
    }
    void bad_handle()
    {
        report_bad_handle();
    }
    void unknown_type(u8 type)
    {
        UTIL_ERROR(PACKET_MODULE, "unhandled prepare load %d", (int)type);
    }
};

// ---------------------------------------------------------------------------
// Freeing a parsed record's arrays.

template <class T>
static void free_array(T*& array)
{
    free(array);
    array = nullptr;
}

struct Freer {
    template <class T>
    void field(T&)
    {}
    void flag(u8&)
    {}
    void implied(u8&, u8)
    {}
    void handle(GenHandle&)
    {}
    void text(char*)
    {}
    template <class C>
    void count(C&)
    {}
    void selector(u8&)
    {}
    void block_length(u32&)
    {}
    void header_end()
    {}
    template <class C, class E, class... T>
    void list(C& count, E, T*&... arrays)
    {
        (free_array(arrays), ...);
        count = 0;
    }
    void raw_bytes(u8*& data, u64)
    {
        free_array(data);
    }
    void lz4_block(u32, u8*& data, u64)
    {
        free_array(data);
    }
    template <class Q>
    void scaled(vec3&, f32, Q)
    {}
    void bad_handle()
    {}
    void unknown_type(u8)
    {}
};

// ---------------------------------------------------------------------------

// The length of the packet of this type at the front of bytes[0..n), or -1.
static i64 measure_fields(u8 type, const u8* bytes, u64 n)
{
    PacketRecord scratch;
    scratch.type = type;
    Measurer measurer = {bytes, n, 1, true};
    packet_fields(measurer, scratch);
    return measurer.settled ? (i64)measurer.at : -1;
}

// The fast path of the steady packets (poses above all): the length of each
// type whose layout has no variable part, 0 for the others. A type is fixed
// when its length is settled before any of its bytes have arrived.
struct FixedLengths {
    u32 of[PACKET_TYPE_COUNT];
};

static FixedLengths measure_fixed_lengths()
{
    FixedLengths lengths;
    for (u32 type = 0; type < PACKET_TYPE_COUNT; type++) {
        const i64 length = measure_fields((u8)type, nullptr, 0);
        lengths.of[type] = length > 0 ? (u32)length : 0;
    }
    return lengths;
}

// Filled before main. Should a static initialiser elsewhere come first, it
// finds zeros and takes the walk, which gives the same lengths.
static const FixedLengths FIXED_LENGTHS = measure_fixed_lengths();

i64 packet_measure(const u8* bytes, u64 n)
{
    if (n == 0)
        return -1;
    const u8 type = bytes[0];
    if (type >= PACKET_TYPE_COUNT)
        return 1;
    const u32 fixed = FIXED_LENGTHS.of[type];
    if (fixed != 0)
        return fixed;
    return measure_fields(type, bytes, n);
}

static void report_unknown_type(const u8* bytes, u64 n)
{
    log_line("bytes len: %llu", (unsigned long long)n);
    char* hex = util_bytes_to_hex(bytes, n < UNKNOWN_DUMP_BYTES ? n : UNKNOWN_DUMP_BYTES);
    log_line("%s", hex);
    free(hex);
    UTIL_ERROR(PACKET_MODULE, "unhandled parse packet %d", (int)bytes[0]);
}

i64 packet_parse(const NetMessage* input, PacketRecord* out)
{
    PacketFault fault = PACKET_FAULT_NONE;
    i64 used = packet_parse_noting(input, out, &fault);
    packet_report_fault(fault);
    return used;
}

void packet_report_fault(PacketFault fault)
{
    if (fault == PACKET_FAULT_BAD_HANDLE)
        report_bad_handle();
}

i64 packet_parse_noting(const NetMessage* input, PacketRecord* out, PacketFault* fault)
{
    *fault = PACKET_FAULT_NONE;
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
    Reader reader = {bytes + 1, false, false};
    packet_fields(reader, *out);
    if (reader.bad_action)
        *fault = PACKET_FAULT_BAD_HANDLE;
    if (reader.damaged) {
        // Only a sector carries a compressed block.
        packet_record_free(out);
        UTIL_ERROR(PACKET_MODULE, "bad sector packet");
        memset(out, 0, sizeof(*out));
        out->type = PACKET_NONE;
    }
    return (i64)(reader.p - bytes);
}

static u64 prepare_capacity(const PacketRecord* record)
{
    const u32 fixed = record->type < PACKET_TYPE_COUNT ? FIXED_LENGTHS.of[record->type] : 0;
    if (fixed != 0)
        return fixed;
    Sizer sizer = {1};
    packet_fields(sizer, *record);
    return sizer.total;
}

void packet_prepare(const PacketRecord* record, NetMessage* out)
{
    u8* bytes = (u8*)malloc(prepare_capacity(record));
    if (!bytes)
        exit(1);
    bytes[0] = record->type;
    Writer writer = {bytes + 1, nullptr};
    packet_fields(writer, *record);
    out->size = (u64)(writer.p - bytes);
    out->data = bytes;
}

void packet_record_free(PacketRecord* r)
{
    Freer freer;
    packet_fields(freer, *r);
}

// ---------------------------------------------------------------------------
// Debugging printout.

static void print_vec3_line(vec3 v)
{
    log_line("%f,%f,%f", (f64)v.x, (f64)v.y, (f64)v.z);
}

static void print_quat_line(quat q)
{
    log_line("%f,%f,%f,%f", (f64)q.x, (f64)q.y, (f64)q.z, (f64)q.w);
}

void packet_print_pose(const PacketRecord* record)
{
    const PacketPlayerPose* p = &record->pose;
    print_vec3_line(vec3{p->origin.x, p->origin.y, p->origin.z});
    log_line("%f", (f64)p->origin.yaw);
    print_vec3_line(p->pose.head.position);
    print_quat_line(p->pose.head.rotation);
    for (u32 i = 0; i < 2; i++) {
        print_vec3_line(p->pose.hands[i].position);
        print_quat_line(p->pose.hands[i].rotation);
    }
}
