/*
 * Codes single fields between values and little-endian bytes at a position the caller passes in,
 * returning the byte count so the caller can step to the next field. Integers go through store_le
 * and load_le, which fix the byte order whatever the host uses. Floats are first multiplied by a
 * scale where one applies, then truncated by netutil_quantise; the readers convert the integer
 * back and divide by the same scale. Nothing is kept between calls, so a writer and its reader
 * agree only through matching offsets, widths and scales.
 */
#include "net/qb_network_util.h"

#include "base/qb_util.h"

#include <cstring>

static const char* NETUTIL_MODULE = "qb_network_util";

// Scales of the fixed-point fields.
static const f32 ORIGIN_POSITION_SCALE = 5000000.0f;
// An i16 field holds ±32767, so this scale leaves yaw a range of about ±6.55.
static const f32 ORIGIN_YAW_SCALE = 5000.0f;
// Range of about ±1.638 in an i16, in steps of 0.00005.
static const f32 ORIGIN_EXTRA_SCALE = 20000.0f;
static const f32 POSE_POSITION_SCALE = 20000.0f;
// The largest scale of the i16 fields and so the narrowest range: each component must stay within
// about ±0.655.
static const f32 POSE_VECTOR_SCALE = 50000.0f;
static const f32 POSE_ROTATION_SCALE = 5000.0f;

// ---------------------------------------------------------------------------
// Little-endian integers of any width up to 8 bytes.

template <u32 BYTES>
static void store_le(u64 v, u8* out)
{
    // Low byte first: 0x0102 in two bytes becomes 02, 01. Bits above BYTES bytes are dropped.
    for (u32 i = 0; i < BYTES; i++)
        out[i] = (u8)(v >> (8 * i));
}

template <u32 BYTES>
static u64 load_le(const u8* in)
{
    u64 v = 0;
    // Each byte is widened to u64 before the shift; as a promoted int, a shift by 32 or more would
    // be undefined.
    for (u32 i = 0; i < BYTES; i++)
        v |= (u64)in[i] << (8 * i);
    return v;
}

// Two's complement value of the low BYTES bytes.
template <u32 BYTES>
static i64 load_le_signed(const u8* in)
{
    u64 v = load_le<BYTES>(in);
    // Flipping the sign bit and subtracting it extends the sign through all 64 bits. With two
    // bytes, 0xFFFF becomes 0x7FFF, and minus 0x8000 gives -1; 0x0005 becomes 0x8005 and returns
    // to 5. Eight bytes already fill the i64.
    if (BYTES < 8) {
        const u64 sign = 1ull << (8 * BYTES - 1);
        v = (v ^ sign) - sign;
    }
    return (i64)v;
}

u32 netutil_write_u16(u16 v, u8* out)
{
    store_le<2>(v, out);
    return 2;
}

u32 netutil_read_u16(u16* v, const u8* in)
{
    *v = (u16)load_le<2>(in);
    return 2;
}

u32 netutil_u16_size()
{
    return 2;
}

u32 netutil_write_u32(u32 v, u8* out)
{
    store_le<4>(v, out);
    return 4;
}

u32 netutil_read_u32(u32* v, const u8* in)
{
    *v = (u32)load_le<4>(in);
    return 4;
}

// Returns the header's constant, so sizes summed at run time and sizes computed at compile time
// cannot drift apart.
u32 netutil_u32_size()
{
    return NETUTIL_U32_BYTES;
}

u32 netutil_write_u64(u64 v, u8* out)
{
    store_le<8>(v, out);
    return 8;
}

u32 netutil_u64_size()
{
    return 8;
}

static void write_i16(i16 v, u8* out)
{
    store_le<2>((u16)v, out);
}

static i16 read_i16(const u8* in)
{
    return (i16)load_le_signed<2>(in);
}

// ---------------------------------------------------------------------------
// Positions, keys, boxes, blocks.

u32 netutil_write_local_pos(LocalPos v, u8* out)
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
    return 3;
}

u32 netutil_read_local_pos(LocalPos* v, const u8* in)
{
    v->x = in[0];
    v->y = in[1];
    v->z = in[2];
    return 3;
}

u32 netutil_local_pos_size()
{
    return 3;
}

// Members are written one by one, so the field stays 6 packed bytes whatever padding or byte order
// the struct has in memory.
u32 netutil_write_chunk_pos(ChunkPos v, u8* out)
{
    write_i16(v.x, out);
    write_i16(v.y, out + 2);
    write_i16(v.z, out + 4);
    return 6;
}

u32 netutil_read_chunk_pos(ChunkPos* v, const u8* in)
{
    v->x = read_i16(in);
    v->y = read_i16(in + 2);
    v->z = read_i16(in + 4);
    return 6;
}

u32 netutil_chunk_pos_size()
{
    return 6;
}

u32 netutil_write_voxel_pos(VoxelPos v, u8* out)
{
    write_i16(v.cx, out);
    write_i16(v.cy, out + 2);
    write_i16(v.cz, out + 4);
    out[6] = (u8)v.x;
    out[7] = (u8)v.y;
    out[8] = (u8)v.z;
    return 9;
}

u32 netutil_read_voxel_pos(VoxelPos* v, const u8* in)
{
    v->cx = read_i16(in);
    v->cy = read_i16(in + 2);
    v->cz = read_i16(in + 4);
    // The i8 cast brings negative voxel coordinates back: byte 0xFF reads as -1.
    v->x = (i8)in[6];
    v->y = (i8)in[7];
    v->z = (i8)in[8];
    return 9;
}

u32 netutil_read_voxel_pos_fixup(VoxelPos* v, const u8* in)
{
    u32 n = netutil_read_voxel_pos(v, in);
    // Both values must be at or below 0. Chunk z 0 with voxel z 0 becomes 7 and 15, while chunk z
    // 0 with voxel z 3 is kept. The test runs on the decoded values, so the byte count is still 9.
    // Where a zero position is meant literally, netutil_read_voxel_pos is the one to use.
    if (v->cz <= 0 && v->z <= 0) {
        v->cz = 7;
        v->z = 15;
    }
    return n;
}

u32 netutil_voxel_pos_size()
{
    return 9;
}

u32 netutil_write_sector_key(SectorKey v, u8* out)
{
    out[0] = (u8)v.sx;
    out[1] = (u8)v.sy;
    out[2] = (u8)v.sz;
    return 3;
}

u32 netutil_read_sector_key(SectorKey* v, const u8* in)
{
    v->sx = (i8)in[0];
    v->sy = (i8)in[1];
    v->sz = (i8)in[2];
    return 3;
}

u32 netutil_sector_key_size()
{
    return 3;
}

// The corners are interleaved: chunk coordinates at 0 and 6, voxel coordinates at 12 and 15. Two
// calls of netutil_write_voxel_pos would also fill 18 bytes, but in a different order that this
// reader cannot take.
u32 netutil_write_voxel_box(VoxelBox v, u8* out)
{
    write_i16(v.a.cx, out);
    write_i16(v.a.cy, out + 2);
    write_i16(v.a.cz, out + 4);
    write_i16(v.b.cx, out + 6);
    write_i16(v.b.cy, out + 8);
    write_i16(v.b.cz, out + 10);
    out[12] = (u8)v.a.x;
    out[13] = (u8)v.a.y;
    out[14] = (u8)v.a.z;
    out[15] = (u8)v.b.x;
    out[16] = (u8)v.b.y;
    out[17] = (u8)v.b.z;
    return 18;
}

u32 netutil_read_voxel_box(VoxelBox* v, const u8* in)
{
    v->a.cx = read_i16(in);
    v->a.cy = read_i16(in + 2);
    v->a.cz = read_i16(in + 4);
    v->b.cx = read_i16(in + 6);
    v->b.cy = read_i16(in + 8);
    v->b.cz = read_i16(in + 10);
    v->a.x = (i8)in[12];
    v->a.y = (i8)in[13];
    v->a.z = (i8)in[14];
    v->b.x = (i8)in[15];
    v->b.y = (i8)in[16];
    v->b.z = (i8)in[17];
    return 18;
}

u32 netutil_voxel_box_size()
{
    return 18;
}

// Raw bytes, so no byte order applies. The two ranges must not overlap, as memcpy requires.
u32 netutil_write_block512(const u8* block, u8* out)
{
    memcpy(out, block, 512);
    return 512;
}

u32 netutil_read_block512(u8* block, const u8* in)
{
    memcpy(block, in, 512);
    return 512;
}

u32 netutil_block512_size()
{
    return 512;
}

u32 netutil_write_brush(Brush v, u8* out)
{
    // Copies the struct's first six bytes as they lie in memory, which makes the member order of
    // Brush part of the format.
    memcpy(out, &v, 6);
    return 6;
}

u32 netutil_read_brush(Brush* v, const u8* in)
{
    // Five bytes are copied as they are; the sixth is normalised, so a flag byte of 0xFF arrives
    // as 1.
    memcpy(v, in, 5);
    v->additive = in[5] != 0 ? 1 : 0;
    return 6;
}

u32 netutil_brush_size()
{
    return 6;
}

// ---------------------------------------------------------------------------
// Entity handles.

bool netutil_handle_kind_has_id(u8 kind)
{
    // Writer and reader both decide the length here, which keeps them in step. A kind added to
    // this list grows from 1 byte to 5 in both directions, so data stored or sent under the old
    // rule would no longer line up.
    return kind == HANDLE_MIRBO || kind == HANDLE_MOB || kind == HANDLE_OBJ || kind == HANDLE_CLIENT;
}

u32 netutil_write_handle(GenHandle v, u8* out)
{
    out[0] = v.kind;
    if (netutil_handle_kind_has_id(v.kind))
        return 1 + netutil_write_u32(v.id, out + 1);
    UTIL_ERROR(NETUTIL_MODULE, "unhandled gen packet");
    return 1;
}

u32 netutil_read_handle(GenHandle* v, const u8* in)
{
    v->kind = in[0];
    if (netutil_handle_kind_has_id(v->kind))
        return 1 + netutil_read_u32(&v->id, in + 1);
    // The kind has already been stored, so the caller sees which kind came in and can step over
    // its one byte.
    UTIL_ERROR(NETUTIL_MODULE, "unhandled gen packet");
    return 1;
}

// The length of a handle that carries its id. Other kinds use 1 byte, so a position must be
// advanced by the count the writer or reader returns, not by this.
u32 netutil_handle_size()
{
    return 5;
}

// ---------------------------------------------------------------------------
// Quantisation.

u64 netutil_quantise(f32 v, u32 width_bits)
{
    // Truncation is done on the float's bits: every finite value has an exact
    // integer part modulo 2^64, where a cast would be undefined out of range.
    u32 bits;
    // Copying the bytes is the defined way to see a float's bits; a pointer cast would break the
    // aliasing rules.
    memcpy(&bits, &v, 4);
    const u32 biased_exponent = (bits >> 23) & 0xFF;
    if (biased_exponent == 0xFF)
        return 0;
    u64 magnitude = 0;
    const i32 exponent = (i32)biased_exponent - 127;
    // A negative exponent means a magnitude below 1, which truncates to 0; zero and subnormal
    // floats end here too.
    if (exponent >= 0) {
        // Puts back the leading one bit that the format leaves implicit. The magnitude is then
        // mantissa times 2^(exponent - 23), so a left shift scales large values up and a right
        // shift cuts the fraction off.
        const u64 mantissa = (bits & 0x7FFFFF) | 0x800000;
        const i32 shift = exponent - 23;
        // Shifting a u64 by 64 or more is undefined, and at that size no bit of the value is left
        // modulo 2^64.
        if (shift >= 64)
            magnitude = 0;
        else if (shift >= 0)
            magnitude = mantissa << shift;
        else
            magnitude = mantissa >> -shift;
    }
    // Negating after the shift makes truncation go toward zero. For -2.5 the exponent is 1 and the
    // mantissa 0xA00000; shifted right by 22 it is 2, and the unsigned negation masked to 16 bits
    // is 0xFFFE, which a signed reader takes as -2.
    const u64 value = (bits >> 31) ? 0 - magnitude : magnitude;
    // A shift by 64 would be undefined in the mask below, and the full width needs no mask.
    if (width_bits >= 64)
        return value;
    // Out-of-range values wrap and are not clamped: 70000 in 16 bits becomes 4464.
    return value & ((1ull << width_bits) - 1);
}

template <u32 BYTES>
static void quantise_to(f32 v, u8* out)
{
    store_le<BYTES>(netutil_quantise(v, 8 * BYTES), out);
}

// An f32 has 24 significant bits, so larger integers may round: 16777217 gives 16777216. Quantised
// floats never have more bits than that, so a value that fitted its field converts back exactly.
template <u32 BYTES, bool SIGNED>
static f32 integer_to_float(const u8* in)
{
    if (SIGNED)
        return (f32)load_le_signed<BYTES>(in);
    return (f32)load_le<BYTES>(in);
}

// Signed and unsigned writers produce the same bits; only reading differs.
template <u32 BYTES>
static u32 vec3_to(vec3 v, u8* out)
{
    quantise_to<BYTES>(v.x, out);
    quantise_to<BYTES>(v.y, out + BYTES);
    quantise_to<BYTES>(v.z, out + 2 * BYTES);
    return 3 * BYTES;
}

template <u32 BYTES, bool SIGNED>
static u32 vec3_from(vec3* v, const u8* in)
{
    v->x = integer_to_float<BYTES, SIGNED>(in);
    v->y = integer_to_float<BYTES, SIGNED>(in + BYTES);
    v->z = integer_to_float<BYTES, SIGNED>(in + 2 * BYTES);
    return 3 * BYTES;
}

// Starts with w, although the struct's own order is x, y, z, w; quat_from has to keep the same
// offsets.
template <u32 BYTES>
static u32 quat_to(quat v, u8* out)
{
    quantise_to<BYTES>(v.w, out);
    quantise_to<BYTES>(v.x, out + BYTES);
    quantise_to<BYTES>(v.y, out + 2 * BYTES);
    quantise_to<BYTES>(v.z, out + 3 * BYTES);
    return 4 * BYTES;
}

template <u32 BYTES>
static u32 quat_from(quat* v, const u8* in)
{
    v->w = integer_to_float<BYTES, true>(in);
    v->x = integer_to_float<BYTES, true>(in + BYTES);
    v->y = integer_to_float<BYTES, true>(in + 2 * BYTES);
    v->z = integer_to_float<BYTES, true>(in + 3 * BYTES);
    return 4 * BYTES;
}

u32 netutil_vec3_to_u8(vec3 v, u8* out)
{
    return vec3_to<1>(v, out);
}
// Must be paired with values written as non-negative: -1 is stored as 0xFF and comes back from
// here as 255, from netutil_vec3_from_i8 as -1.
u32 netutil_vec3_from_u8(vec3* v, const u8* in)
{
    return vec3_from<1, false>(v, in);
}
u32 netutil_vec3_u8_size()
{
    return 3;
}
// Without scaling by the caller the fraction is lost: 0.7 is stored as 0 and -1.9 as -1.
u32 netutil_vec3_to_i8(vec3 v, u8* out)
{
    return vec3_to<1>(v, out);
}
u32 netutil_vec3_from_i8(vec3* v, const u8* in)
{
    return vec3_from<1, true>(v, in);
}
u32 netutil_vec3_i8_size()
{
    return 3;
}
u32 netutil_quat_to_i8(quat v, u8* out)
{
    return quat_to<1>(v, out);
}
u32 netutil_quat_from_i8(quat* v, const u8* in)
{
    return quat_from<1>(v, in);
}
u32 netutil_quat_i8_size()
{
    return 4;
}

u32 netutil_vec3_to_u16(vec3 v, u8* out)
{
    return vec3_to<2>(v, out);
}
u32 netutil_vec3_from_u16(vec3* v, const u8* in)
{
    return vec3_from<2, false>(v, in);
}
u32 netutil_vec3_u16_size()
{
    return 6;
}
u32 netutil_vec3_to_i16(vec3 v, u8* out)
{
    return vec3_to<2>(v, out);
}
u32 netutil_vec3_from_i16(vec3* v, const u8* in)
{
    return vec3_from<2, true>(v, in);
}
u32 netutil_vec3_i16_size()
{
    return 6;
}
u32 netutil_quat_to_i16(quat v, u8* out)
{
    return quat_to<2>(v, out);
}
u32 netutil_quat_from_i16(quat* v, const u8* in)
{
    return quat_from<2>(v, in);
}
u32 netutil_quat_i16_size()
{
    return 8;
}

u32 netutil_vec3_to_u32(vec3 v, u8* out)
{
    return vec3_to<4>(v, out);
}
u32 netutil_vec3_from_u32(vec3* v, const u8* in)
{
    return vec3_from<4, false>(v, in);
}
u32 netutil_vec3_u32_size()
{
    return 12;
}
u32 netutil_vec3_to_i32(vec3 v, u8* out)
{
    return vec3_to<4>(v, out);
}
u32 netutil_vec3_from_i32(vec3* v, const u8* in)
{
    return vec3_from<4, true>(v, in);
}
u32 netutil_vec3_i32_size()
{
    return 12;
}
u32 netutil_quat_to_i32(quat v, u8* out)
{
    return quat_to<4>(v, out);
}
u32 netutil_quat_from_i32(quat* v, const u8* in)
{
    return quat_from<4>(v, in);
}
u32 netutil_quat_i32_size()
{
    return 16;
}

u32 netutil_vec3_to_u64(vec3 v, u8* out)
{
    return vec3_to<8>(v, out);
}
u32 netutil_vec3_from_u64(vec3* v, const u8* in)
{
    return vec3_from<8, false>(v, in);
}
u32 netutil_vec3_u64_size()
{
    return 24;
}
u32 netutil_vec3_to_i64(vec3 v, u8* out)
{
    return vec3_to<8>(v, out);
}
u32 netutil_vec3_from_i64(vec3* v, const u8* in)
{
    return vec3_from<8, true>(v, in);
}
u32 netutil_vec3_i64_size()
{
    return 24;
}
u32 netutil_quat_to_i64(quat v, u8* out)
{
    return quat_to<8>(v, out);
}
u32 netutil_quat_from_i64(quat* v, const u8* in)
{
    return quat_from<8>(v, in);
}
u32 netutil_quat_i64_size()
{
    return 32;
}

// ---------------------------------------------------------------------------
// Player origin and VR pose.

static vec3 vec3_scaled(vec3 v, f32 s)
{
    return vec3{v.x * s, v.y * s, v.z * s};
}

static vec3 vec3_divided(vec3 v, f32 s)
{
    return vec3{v.x / s, v.y / s, v.z / s};
}

// The braces fill the members in memory order, with w last; the wire order is applied later by
// quat_to.
static quat quat_scaled(quat v, f32 s)
{
    return quat{v.x * s, v.y * s, v.z * s, v.w * s};
}

static quat quat_divided(quat v, f32 s)
{
    return quat{v.x / s, v.y / s, v.z / s, v.w / s};
}

u32 netutil_write_origin(PlayerOrigin v, u8* out)
{
    quantise_to<4>(v.x * ORIGIN_POSITION_SCALE, out);
    quantise_to<4>(v.y * ORIGIN_POSITION_SCALE, out + 4);
    quantise_to<4>(v.z * ORIGIN_POSITION_SCALE, out + 8);
    quantise_to<2>(v.yaw * ORIGIN_YAW_SCALE, out + 12);
    quantise_to<2>(v.extra * ORIGIN_EXTRA_SCALE, out + 14);
    return 16;
}

u32 netutil_read_origin(PlayerOrigin* v, const u8* in)
{
    v->x = integer_to_float<4, true>(in) / ORIGIN_POSITION_SCALE;
    v->y = integer_to_float<4, true>(in + 4) / ORIGIN_POSITION_SCALE;
    v->z = integer_to_float<4, true>(in + 8) / ORIGIN_POSITION_SCALE;
    v->yaw = integer_to_float<2, true>(in + 12) / ORIGIN_YAW_SCALE;
    v->extra = integer_to_float<2, true>(in + 14) / ORIGIN_EXTRA_SCALE;
    return 16;
}

u32 netutil_origin_size()
{
    return NETUTIL_ORIGIN_BYTES;
}

// Three position words, three vector words and four rotation words of 2 bytes: 6 + 6 + 8.
static const u32 POSE_DEVICE_BYTES = 20;
static_assert(NETUTIL_POSE_BYTES == 3 * POSE_DEVICE_BYTES, "a pose is its head and two hands");

// Position at 0, vector at 6, rotation at 12; read_pose_device and the untracked form in
// write_pose_hand rely on these offsets.
static void write_pose_device(vec3 position, vec3 vector, quat rotation, u8* out)
{
    vec3_to<2>(vec3_scaled(position, POSE_POSITION_SCALE), out);
    vec3_to<2>(vec3_scaled(vector, POSE_VECTOR_SCALE), out + 6);
    quat_to<2>(quat_scaled(rotation, POSE_ROTATION_SCALE), out + 12);
}

static void read_pose_device(vec3* position, vec3* vector, quat* rotation, const u8* in)
{
    vec3 raw;
    vec3_from<2, true>(&raw, in);
    *position = vec3_divided(raw, POSE_POSITION_SCALE);
    vec3_from<2, true>(&raw, in + 6);
    *vector = vec3_divided(raw, POSE_VECTOR_SCALE);
    quat raw_rotation;
    quat_from<2>(&raw_rotation, in + 12);
    *rotation = quat_divided(raw_rotation, POSE_ROTATION_SCALE);
}

static void write_pose_hand(const VrHand& hand, u8* out)
{
    if (hand.tracked) {
        write_pose_device(hand.position, hand.vector, hand.rotation, out);
        return;
    }
    // An untracked hand: zero position and vector, the identity rotation as
    // raw words.
    memset(out, 0, POSE_DEVICE_BYTES);
    // Offset 12 is the w word. It bypasses POSE_ROTATION_SCALE, so the reader's division turns it
    // into 0.0002; callers should look at tracked before using the rotation.
    write_i16(1, out + 12);
}

static void read_pose_hand(VrHand* hand, const u8* in)
{
    read_pose_device(&hand->position, &hand->vector, &hand->rotation, in);
    // No flag is sent: the position words carry the state, so an all-zero position is reserved for
    // an untracked hand. The other values are filled in either way.
    hand->tracked = (read_i16(in) != 0 || read_i16(in + 2) != 0 || read_i16(in + 4) != 0) ? 1 : 0;
}

// The head has no tracked form and is always written in full. Hands take the same 20 bytes in
// either state, which keeps the pose's length fixed.
u32 netutil_write_pose(const VrPose& v, u8* out)
{
    write_pose_device(v.head.position, v.head.vector, v.head.rotation, out);
    write_pose_hand(v.hands[0], out + POSE_DEVICE_BYTES);
    write_pose_hand(v.hands[1], out + 2 * POSE_DEVICE_BYTES);
    return 3 * POSE_DEVICE_BYTES;
}

u32 netutil_read_pose(VrPose* v, const u8* in)
{
    read_pose_device(&v->head.position, &v->head.vector, &v->head.rotation, in);
    read_pose_hand(&v->hands[0], in + POSE_DEVICE_BYTES);
    read_pose_hand(&v->hands[1], in + 2 * POSE_DEVICE_BYTES);
    return 3 * POSE_DEVICE_BYTES;
}

u32 netutil_pose_size()
{
    return NETUTIL_POSE_BYTES;
}
