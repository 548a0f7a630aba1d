// A ring of square cloud cells, one or two blocks high, chosen by 2-D simplex
// noise: cells inside a disc of the given diameter and outside an optional
// round hole hold cloud where the noise, faded toward both rims, is above
// 0.2 (a second block where it is above 0.4). The noise is sampled at each
// cell's index plus a position divided by a scale, so moving the position
// drifts the pattern across the ring. Each visible block face becomes one
// CloudFaceWord. Pure computation on the caller's arrays; any thread.
#pragma once

#include "base/qb_types.h"

// CloudFaceWord: i << 19 | j << 6 | layer << 3 | face, with i and j the cell's
// column and row (13 bits each, so rings up to 8,192 cells across), layer 0
// lower and 1 upper, faces numbered as the chunk mesher numbers them.
static const u32 CLOUD_FACE_I_SHIFT = 19;
static const u32 CLOUD_FACE_J_SHIFT = 6;
static const u32 CLOUD_FACE_UPPER = 8;
static const i32 CLOUD_RING_DIAMETER_MAX = 8192;
// One cell adds at most 11 words; the capacity test leaves room for one more.
static const u64 CLOUD_CELL_ROOM = 12;

// Writes the faces of the ring from out[0] and their number to *count. perm is
// the 256-byte table handed to simplex_noise2_perm; the noise offset is
// (pos[0] / scale, pos[1] / scale), divided toward zero and taken as i16. The
// ring's centre lies at (R, R), R = diameter / 2, its hole's radius is
// inner_diameter / 2 (both divided toward zero). Columns go from i 0 up, each
// from its lowest row; after each cell that holds cloud, the generator stops
// when fewer than 12 words of room are left. Needs scale not 0, capacity of
// at least 12, out of capacity words and diameter at most 8,192.
void buffgen_cloud_ring_faces(const u8* perm, const i32* pos, i16 scale, i16 diameter, i16 inner_diameter,
                              u64 capacity, u32* out, u32* count);
// Appends the faces of one cell at out[*count] and counts them: base is
// i << 19 | j << 6, v the cell's value and the others its neighbours' at i-1,
// i+1, j-1 and j+1. A side or top shows where the neighbouring block is
// missing (the neighbour's value, halved for the upper layer, is not above
// 0.2); the lower block always shows its bottom, the upper block never.
void buffgen_cloud_cell_faces(u32 base, f32 v, f32 v_xm, f32 v_xp, f32 v_ym, f32 v_yp, u32* out, u32* count);
