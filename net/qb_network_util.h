// Field codecs shared by the packets and the save files: each field has a
// writer (value, out bytes) and a reader (out value, in bytes) returning the
// bytes they used, and a size. Integers are little-endian and packed. No
// codec checks the buffer's length: the caller has made sure the bytes are
// there.
#pragma once

#include "net/qb_packet_types.h"

// Little-endian integers the packet layouts use beside the named fields.
u32 netutil_write_u16(u16 v, u8* out);
u32 netutil_read_u16(u16* v, const u8* in);
u32 netutil_u16_size();
// The size of a u32, an origin and a pose, as the compiler knows them too
// (a pose's wire length is made of them).
static const u32 NETUTIL_U32_BYTES = 4;
static const u32 NETUTIL_ORIGIN_BYTES = 16;
static const u32 NETUTIL_POSE_BYTES = 60;

u32 netutil_write_u32(u32 v, u8* out);
u32 netutil_read_u32(u32* v, const u8* in);
u32 netutil_u32_size();
// Read by packet_read_u64.
u32 netutil_write_u64(u64 v, u8* out);
u32 netutil_u64_size();

u32 netutil_write_local_pos(LocalPos v, u8* out);
u32 netutil_read_local_pos(LocalPos* v, const u8* in);
u32 netutil_local_pos_size();

u32 netutil_write_chunk_pos(ChunkPos v, u8* out);
u32 netutil_read_chunk_pos(ChunkPos* v, const u8* in);
u32 netutil_chunk_pos_size();

// Chunk x, y, z as 16-bit, then the voxel x, y, z as one byte each; the
// spare byte is neither written nor read.
u32 netutil_write_voxel_pos(VoxelPos v, u8* out);
u32 netutil_read_voxel_pos(VoxelPos* v, const u8* in);
// For positions of save files: a chunk z and voxel z both at or below 0 were
// stored for the top of the world and become chunk z 7, voxel z 15.
u32 netutil_read_voxel_pos_fixup(VoxelPos* v, const u8* in);
u32 netutil_voxel_pos_size();

u32 netutil_write_sector_key(SectorKey v, u8* out);
u32 netutil_read_sector_key(SectorKey* v, const u8* in);
u32 netutil_sector_key_size();

// Both corners' chunk coordinates, then both corners' voxel coordinates.
u32 netutil_write_voxel_box(VoxelBox v, u8* out);
u32 netutil_read_voxel_box(VoxelBox* v, const u8* in);
u32 netutil_voxel_box_size();

u32 netutil_write_block512(const u8* block, u8* out);
u32 netutil_read_block512(u8* block, const u8* in);
u32 netutil_block512_size();

// Reading turns the additive flag into 0 or 1.
u32 netutil_write_brush(Brush v, u8* out);
u32 netutil_read_brush(Brush* v, const u8* in);
u32 netutil_brush_size();

// Kinds 1, 2, 3 and 5 carry their id (5 bytes); any other kind is reported
// as "unhandled gen packet" and travels as its kind byte alone (1 byte; the
// reader then leaves the id as it was).
u32 netutil_write_handle(GenHandle v, u8* out);
u32 netutil_read_handle(GenHandle* v, const u8* in);
u32 netutil_handle_size();
// Whether a handle of this kind carries its id on the wire.
bool netutil_handle_kind_has_id(u8 kind);

// x, y, z times 5,000,000 as i32; yaw times 5,000 and the fifth value times
// 20,000 as i16.
u32 netutil_write_origin(PlayerOrigin v, u8* out);
u32 netutil_read_origin(PlayerOrigin* v, const u8* in);
u32 netutil_origin_size();

// Head, hand 0, hand 1, 20 bytes each: position times 20,000, the vector
// times 50,000 and the rotation (w, x, y, z) times 5,000, all i16. An
// untracked hand goes out as zero words and the raw rotation words 1, 0, 0, 0;
// a hand arrives tracked when any of its position words is non-zero.
u32 netutil_write_pose(const VrPose& v, u8* out);
u32 netutil_read_pose(VrPose* v, const u8* in);
u32 netutil_pose_size();

// Quantisation: the low bits of trunc(v) for a field of the given width,
// defined for every float (NaN and infinities give 0; values beyond the
// 64-bit range wrap as if reduced modulo 2^width).
u64 netutil_quantise(f32 v, u32 width_bits);

// Plain conversions between floats and integer fields, the scaling left to
// the caller: writers quantise each float, readers convert each integer to
// f32. Quaternions travel w first.
u32 netutil_vec3_to_u8(vec3 v, u8* out);
u32 netutil_vec3_from_u8(vec3* v, const u8* in);
u32 netutil_vec3_u8_size();
u32 netutil_vec3_to_i8(vec3 v, u8* out);
u32 netutil_vec3_from_i8(vec3* v, const u8* in);
u32 netutil_vec3_i8_size();
u32 netutil_quat_to_i8(quat v, u8* out);
u32 netutil_quat_from_i8(quat* v, const u8* in);
u32 netutil_quat_i8_size();

u32 netutil_vec3_to_u16(vec3 v, u8* out);
u32 netutil_vec3_from_u16(vec3* v, const u8* in);
u32 netutil_vec3_u16_size();
u32 netutil_vec3_to_i16(vec3 v, u8* out);
u32 netutil_vec3_from_i16(vec3* v, const u8* in);
u32 netutil_vec3_i16_size();
u32 netutil_quat_to_i16(quat v, u8* out);
u32 netutil_quat_from_i16(quat* v, const u8* in);
u32 netutil_quat_i16_size();

u32 netutil_vec3_to_u32(vec3 v, u8* out);
u32 netutil_vec3_from_u32(vec3* v, const u8* in);
u32 netutil_vec3_u32_size();
u32 netutil_vec3_to_i32(vec3 v, u8* out);
u32 netutil_vec3_from_i32(vec3* v, const u8* in);
u32 netutil_vec3_i32_size();
u32 netutil_quat_to_i32(quat v, u8* out);
u32 netutil_quat_from_i32(quat* v, const u8* in);
u32 netutil_quat_i32_size();

u32 netutil_vec3_to_u64(vec3 v, u8* out);
u32 netutil_vec3_from_u64(vec3* v, const u8* in);
u32 netutil_vec3_u64_size();
u32 netutil_vec3_to_i64(vec3 v, u8* out);
u32 netutil_vec3_from_i64(vec3* v, const u8* in);
u32 netutil_vec3_i64_size();
u32 netutil_quat_to_i64(quat v, u8* out);
u32 netutil_quat_from_i64(quat* v, const u8* in);
u32 netutil_quat_i64_size();
