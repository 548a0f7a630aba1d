// Procedural mesh buffers: vertex attributes and triangle indices of shapes,
// written into arrays that the caller owns, and the array utilities the
// shapes are assembled with.
//
// Calling style of every shape family (buffgen_<shape>_<output>):
// - <shape>_vertex_count / <shape>_index_count: pure arithmetic over the shape
//   counts; the caller sizes its arrays from them. No generator checks sizes.
// - Attribute generators (_positions, _normals, _texcoords, _colors) write
//   out[first], out[first + 1], ... and return the number of elements
//   written, which equals the vertex count for the same parameters.
// - Index generators write out[first], ... and add `base` (the position of
//   the shape's first vertex in the vertex arrays) to every shape-local
//   vertex number; they return the number of indices written.
// - Several shapes go into the same arrays one after another: advance first
//   by the previous call's result and base by the previous vertex count.
// - Suffix 4: 16-byte elements (x, y, z, w; each family says what w holds).
//   Suffix 2: vec2 elements. Otherwise vec3. Vectors of 12 or 16 bytes are
//   passed by pointer, vec2 and scalars by value.
// - Meshes are indexed triangle lists. Front faces are counter-clockwise
//   seen from outside (the side the normal points to); the face cube is the
//   reference, and a family that winds otherwise says so at its declaration.
// - Flat shapes lie in the xy plane and face +Z unless their family says
//   otherwise. Angles are radians, a full turn the f32 constant 6.2831855.
// - Counts below a family's stated minimum are not an error: count functions
//   return 0 and generators write nothing and return 0 (the voxel box and
//   shell families return `first`).
//
// Every float operation runs one at a time in the order documented, so the
// pure-arithmetic shapes give the same bits in every build; the round shapes
// go through the C library's sinf and cosf.
//
// Functions keep no state and touch only their arguments; any thread. The
// allocating utilities end the process with exit code 1 and no message when
// memory runs out; the arrays they hand back are the caller's to free().
#pragma once

#include "base/qb_types.h"
#include "math/qb_math.h"

// Face numbering shared by the face cube, the capped box, the wire box, the
// frame and the chunk face mesher: face f owns vertices 4f .. 4f+3.
enum BuffgenFace : u8 {
    BUFFGEN_FACE_POS_Z = 0,
    BUFFGEN_FACE_POS_X = 1,
    BUFFGEN_FACE_NEG_Y = 2,
    BUFFGEN_FACE_NEG_Z = 3,
    BUFFGEN_FACE_NEG_X = 4,
    BUFFGEN_FACE_POS_Y = 5,
    BUFFGEN_FACE_COUNT = 6,
};

// ---------------------------------------------------------------------------
// Orientation, scale and translation of attribute arrays.

// 0, 1, 2 for 'x', 'y', 'z'; any other character reports "problematic
// orientation" at qb_buffgen:20 and gives -1.
i32 buffgen_axis_index(char c);

// Re-orients n elements in place by a string of three terms, each an
// optional '-' and an axis letter: output component i is the input component
// named by term i, sign-flipped by its '-' ("xy-z" mirrors z, "zxy" permutes).
// A null string or exactly "xyz" changes nothing. The string is parsed once
// before any element is touched: a bad or missing letter (the parse stops at
// the NUL) is reported at qb_buffgen:20, once per term, and names the constant
// 1e7 (negated by a '-' already read); characters after the third term are
// reported at qb_buffgen:42 (vec3) or qb_buffgen:69 (vec4) and the three terms
// are applied all the same. The vec4 form leaves w alone.
void buffgen_orient_vec3(vec3* a, u64 n, const char* orient);
void buffgen_orient_vec4(vec4* a, u64 n, const char* orient);

// Component-wise a[i] * s; nothing when s is null or exactly (1, 1, 1) (a NaN
// component counts as different). The vec4 form leaves w alone.
void buffgen_scale_vec3(vec3* a, u64 n, const vec3* s);
void buffgen_scale_vec4(vec4* a, u64 n, const vec3* s);
// a[i] + t; nothing when t is null or exactly (0, 0, 0), so -0 components
// survive an identity translation. The vec4 form adds 0 to w.
void buffgen_translate_vec3(vec3* a, u64 n, const vec3* t);
void buffgen_translate_vec4(vec4* a, u64 n, const vec3* t);
// a[first .. first+count-1] += t or *= s, with no identity test (adding
// (0, 0, 0) turns -0 into +0).
void buffgen_translate_range(u32 first, u32 count, const vec3* t, vec3* a);
void buffgen_scale_range(u32 first, u32 count, const vec3* s, vec3* a);
// Flips the sign bit of every component of a[0 .. n-1] (0 becomes -0).
void buffgen_negate_vec3(u32 n, vec3* a);

// ---------------------------------------------------------------------------
// Repeats: count copies of src[0 .. n-1] back to back at dst[first + r*n].
// All copies are bitwise; vec4 stands for any 16-byte element.

f32* buffgen_repeat_f32(u32 n, const f32* src, u32 count, u32 first, f32* dst);
u32* buffgen_repeat_u32(u32 n, const u32* src, u32 count, u32 first, u32* dst);
u64* buffgen_repeat_u64(u32 n, const u64* src, u32 count, u32 first, u64* dst);
vec3* buffgen_repeat_vec3(u32 n, const vec3* src, u32 count, u32 first, vec3* dst);
vec4* buffgen_repeat_vec4(u32 n, const vec4* src, u32 count, u32 first, vec4* dst);
// Copy r of an index list gets src[i] + r*n + (r+1)*k (u32, wrapping).
u32* buffgen_repeat_indices(u32 n, const u32* src, u32 count, u32 first, u32 k, u32* dst);

// The same after resizing arr (null allowed; contents kept) to
// count*n + first elements; returns the resized array, which the caller owns.
// A zero-element result is valid and still a live allocation.
f32* buffgen_repeat_grow_f32(u32 n, const f32* src, u32 count, u32 first, f32* arr);
u32* buffgen_repeat_grow_u32(u32 n, const u32* src, u32 count, u32 first, u32* arr);
u64* buffgen_repeat_grow_u64(u32 n, const u64* src, u32 count, u32 first, u64* arr);
vec3* buffgen_repeat_grow_vec3(u32 n, const vec3* src, u32 count, u32 first, vec3* arr);
vec4* buffgen_repeat_grow_vec4(u32 n, const vec4* src, u32 count, u32 first, vec4* arr);
u32* buffgen_repeat_grow_indices(u32 n, const u32* src, u32 count, u32 first, u32 k, u32* arr);

// ---------------------------------------------------------------------------
// Gather, compaction, de-indexing, flat normals and weld. Each replaces the
// heap arrays it is given: the old array is freed, the new one (n elements,
// a live allocation even for n 0) is stored through the pointer.

// new[i] = old[index[i]] for i < n.
void buffgen_gather_f32(const u32* index, u32 n, f32** arr);
void buffgen_gather_u32(const u32* index, u32 n, u32** arr);
void buffgen_gather_u64(const u32* index, u32 n, u64** arr);
void buffgen_gather_vec3(const u32* index, u32 n, vec3** arr);
void buffgen_gather_vec4(const u32* index, u32 n, vec4** arr);

// The inverse step of a weld: map[j] is the new index of old element j;
// new[k] = old[first j with map[j] == k] for k < n. The map must hold every
// value below n with first occurrences in increasing order, as
// buffgen_weld leaves it; the search has no other bound.
void buffgen_compact_f32(const u32* map, u32 n, f32** arr);
void buffgen_compact_u32(const u32* map, u32 n, u32** arr);
void buffgen_compact_u64(const u32* map, u32 n, u64** arr);
void buffgen_compact_vec3(const u32* map, u32 n, vec3** arr);
void buffgen_compact_vec4(const u32* map, u32 n, vec4** arr);

// Expands each of the array_count arrays through the index list (new[i] =
// old[indices[i]]), then rewrites the list to 0 .. index_count-1. Returns
// index_count.
i32 buffgen_deindex(vec3** arrays, u64 array_count, u32* indices, u64 index_count);

// One normal per triangle of consecutive positions (k, k+1, k+2), written to
// all three: the cross product of the two normalised edges from k,
// normalised. Whole triangles only: a trailing one or two positions get
// nothing. Coincident corners give non-finite normals.
void buffgen_flat_normals(const vec3* positions, vec3* normals, u64 n);

// Merges the vertices whose elements are equal in every one of the
// array_count arrays (float equality: +0 equals -0, a NaN equals nothing).
// map[i] receives the new number of old vertex i (first occurrences keep
// their order); each array is compacted to the new count, which is returned.
// Rewriting index lists through the map is the caller's step. Quadratic in n.
u32 buffgen_weld(vec3** arrays, u64 array_count, u32* map, u64 n);

// ---------------------------------------------------------------------------
// Small index and coordinate helpers.

// out[first .. first+2] = a, b, c plus base; returns 3.
u32 buffgen_put_triangle(u32 a, u32 b, u32 c, u32* out, u32 base, u32 first);
// flip 0: (a, d, c), (a, b, d); otherwise (a, c, b), (b, c, d); base added;
// returns 6.
u32 buffgen_put_quad(u32 a, u32 b, u32 c, u32 d, u8 flip, u32* out, u32 base, u32 first);
// Maps pts[first .. first+n-1], unit-square points (u, v), in place onto the
// quadrilateral: (0, 0) to B, (0, 1) to A, (1, 0) to D, (1, 1) to C. A bias
// other than exactly 1 first bends v to (v - v*v)*bias + v*v.
void buffgen_bilinear_map2(u32 n, vec2 A, vec2 B, vec2 C, vec2 D, f32 bias, vec2* pts, u32 first);

// ---------------------------------------------------------------------------
// Face cube: 24 vertices, four per face in face order, each face the
// standard quad (a, a+2, a+1), (a+1, a+2, a+3) with a = base + 4f. The
// library's winding reference. x1, y1, z1 are the larger bounds.

u32 buffgen_cube_vertex_count();
u32 buffgen_cube_index_count();
u32 buffgen_cube_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out, u32 first);
u32 buffgen_cube_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec4* out, u32 first);
// Four copies of each face's outward unit normal, in face order (w = 0).
u32 buffgen_cube_normals(vec3* out, u32 first);
u32 buffgen_cube_normals4(vec4* out, u32 first);
u32 buffgen_cube_indices(u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Segment tube, triangle, quad and grid.
//
// The segment frame of p0 -> p1: dir = (p1 - p0) / |p1 - p0|; the reference
// R is (0, -1, 0) when dir lies within 1e-6 of +X or -X, otherwise (1, 0, 0);
// side = dir x R normalised. Coincident points have no frame and give
// non-finite vertices. Rings turn counter-clockwise about dir from side.

// Minimum n: 1. 2n vertices (the ring at p0, then the ring at p1), 6n
// indices; the side wall is closed, the two ends are open.
u32 buffgen_segment_tube_vertex_count(u32 n);
u32 buffgen_segment_tube_index_count(u32 n);
u32 buffgen_segment_tube_positions(const vec3* p0, const vec3* p1, u32 n, f32 diameter, vec3* out, u32 first);
u32 buffgen_segment_tube_positions4(const vec3* p0, const vec3* p1, u32 n, f32 diameter, vec4* out,
                                    u32 first);
// Radial unit normals (the rotated side vector), both rings, w = 0.
u32 buffgen_segment_tube_normals(const vec3* p0, const vec3* p1, u32 n, vec3* out, u32 first);
u32 buffgen_segment_tube_normals4(const vec3* p0, const vec3* p1, u32 n, vec4* out, u32 first);
u32 buffgen_segment_tube_indices(u32 n, u32* out, u32 base, u32 first);

// The fixed triangle (0, 2), (0, 0), (2, 0); the 4-float form writes w = 1.
u32 buffgen_triangle_vertex_count();
u32 buffgen_triangle_index_count();
u32 buffgen_triangle_positions2(vec2* out, u32 first);
u32 buffgen_triangle_positions(vec3* out, u32 first);
u32 buffgen_triangle_positions4(vec4* out, u32 first);
u32 buffgen_triangle_indices(u32* out, u32 base, u32 first);

// Quads: 4 vertices and the standard quad pattern. The rectangle forms write
// (x0, y1), (x1, y1), (x0, y0), (x1, y0) (z = 0), counter-clockwise seen
// from +Z for x0 < x1 and y0 < y1; the point form writes a, b, c, d.
u32 buffgen_quad_vertex_count();
u32 buffgen_quad_index_count();
u32 buffgen_quad_rect_positions2(f32 x0, f32 x1, f32 y0, f32 y1, vec2* out, u32 first);
u32 buffgen_quad_rect_positions(f32 x0, f32 x1, f32 y0, f32 y1, vec3* out, u32 first);
u32 buffgen_quad_positions(const vec3* a, const vec3* b, const vec3* c, const vec3* d, vec3* out, u32 first);
u32 buffgen_quad_positions4(const vec3* a, const vec3* b, const vec3* c, const vec3* d, vec4* out, u32 first);
// (0, 0, 1) four times (w = 0).
u32 buffgen_quad_normals(vec3* out, u32 first);
u32 buffgen_quad_normals4(vec4* out, u32 first);
u32 buffgen_quad_indices(u32* out, u32 base, u32 first);
// The standard quad for count quads of 4 consecutive vertices; 6*count.
u32 buffgen_quads_indices(u32 count, u32* out, u32 base, u32 first);
// Six unindexed vertices (x0, y1), (x1, y1), (x0, y0), (x1, y1), (x1, y0),
// (x0, y0): clockwise seen from +Z, unlike the indexed quad.
u32 buffgen_quad_triangles2(f32 x0, f32 x1, f32 y0, f32 y1, vec2* out, u32 first);

// Regular grid in the xy plane, z = 0: rows j = 0 .. ny climb from y0 to y1,
// vertex j*(nx+1) + i. Its cells (a, b, a+1), (a+1, b, b+1) with b = a+nx+1
// are clockwise seen from +Z: this grid faces -Z. Minimum nx and ny: 1.
u32 buffgen_grid_vertex_count(u32 nx, u32 ny);
u32 buffgen_grid_index_count(u32 nx, u32 ny);
u32 buffgen_grid_positions(u64 nx, u64 ny, f32 x0, f32 x1, f32 y0, f32 y1, vec3* out, u32 first);
u32 buffgen_grid_indices(u64 nx, u64 ny, u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Eight-corner box, beam, capped box, wire box and frame.

// Corner k: x1 if bit 0 else x0, y0 if bit 1 else y1, z0 if bit 2 else z1;
// corner normals (+-0.57735026 per axis) follow the same bits. 8 vertices,
// 36 indices, counter-clockwise seen from outside.
u32 buffgen_box8_vertex_count();
u32 buffgen_box8_index_count();
u32 buffgen_box8_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out, u32 first);
u32 buffgen_box8_corner_normals(vec3* out, u32 first);
u32 buffgen_box8_indices(u32* out, u32 base, u32 first);

// A square beam around the segment p0 -> p1 (segment frame above): corners
// lie width/2 from the axis. Its corner order mirrors the box8's, so its
// index list (the box8's) is clockwise seen from outside. Normals: the
// radial corner directions.
u32 buffgen_beam_vertex_count();
u32 buffgen_beam_index_count();
u32 buffgen_beam_positions(const vec3* p0, const vec3* p1, f32 width, vec3* out, u32 first);
u32 buffgen_beam_normals(const vec3* p0, const vec3* p1, vec3* out, u32 first);
u32 buffgen_beam_indices(u32* out, u32 base, u32 first);

// The face cube without its +Z face when top is 0 and without its -Z face
// when bottom is 0; the faces present keep face order. The count functions
// add the flags as numbers (pass 0 or 1); the generators test for non-zero.
u32 buffgen_capbox_vertex_count(u8 top, u8 bottom);
u32 buffgen_capbox_index_count(u8 top, u8 bottom);
u32 buffgen_capbox_positions(u8 top, u8 bottom, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out,
                             u32 first);
u32 buffgen_capbox_positions4(u8 top, u8 bottom, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec4* out,
                              u32 first);
u32 buffgen_capbox_normals(u8 top, u8 bottom, vec3* out, u32 first);
u32 buffgen_capbox_normals4(u8 top, u8 bottom, vec4* out, u32 first);
// (0, 0), (1, 0), (0, 1), (1, 1) for every face present.
u32 buffgen_capbox_texcoords(u8 top, u8 bottom, vec2* out, u32 first);
// blocks holds six 64-byte records in face order; each face present copies
// its record to its four vertices, out record first onward. The +Z and -Z
// records are read only when their flag is set.
u32 buffgen_capbox_face_blocks(u8 top, u8 bottom, const u8* blocks, u8* out, u32 first);
u32 buffgen_capbox_indices(u8 top, u8 bottom, u32* out, u32 base, u32 first);

// The 12 edges of a box as face cubes of thickness t centred on them (they
// overlap at the corners); bar k owns vertices 24k and indices 36k.
u32 buffgen_wirebox_vertex_count();
u32 buffgen_wirebox_index_count();
u32 buffgen_wirebox_positions(f32 t, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out, u32 first);
u32 buffgen_wirebox_positions4(f32 t, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec4* out, u32 first);
u32 buffgen_wirebox_normals(vec3* out, u32 first);
u32 buffgen_wirebox_normals4(vec4* out, u32 first);
u32 buffgen_wirebox_indices(u32* out, u32 base, u32 first);

// The 12 edges each split into two bars that leave a gap of relative size s
// in the middle (s 0: the bars meet; s 1: zero length); 24 face cubes.
u32 buffgen_frame_vertex_count();
u32 buffgen_frame_index_count();
u32 buffgen_frame_positions(f32 t, f32 s, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out,
                            u32 first);
u32 buffgen_frame_normals(vec3* out, u32 first);
u32 buffgen_frame_normals4(vec4* out, u32 first);
u32 buffgen_frame_indices(u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Corner frame and frustum.

// One corner piece: the cube -h..h (h = t/2) with three square arms reaching
// to c along +X, +Y and +Z; 15 quads of 4 consecutive vertices. flip 0 uses
// the standard quad, otherwise (a, a+3, a+2), (a, a+1, a+3).
u32 buffgen_corner_piece_vertex_count();
u32 buffgen_corner_piece_index_count();
u32 buffgen_corner_piece_positions(f32 t, f32 c, vec3* out, u32 first);
u32 buffgen_corner_piece_normals(vec3* out, u32 first);
u32 buffgen_corner_piece_normals4(vec4* out, u32 first);
u32 buffgen_corner_piece_indices(u8 flip, u32* out, u32 base, u32 first);

// The cube 0..L outlined by eight mirrored corner pieces whose arms leave a
// gap of s*L in the middle of every edge; piece k at vertices 60k and
// indices 90k, each kept counter-clockwise seen from outside.
u32 buffgen_corner_frame_vertex_count();
u32 buffgen_corner_frame_index_count();
u32 buffgen_corner_frame_positions(f32 t, f32 s, f32 L, vec3* out, u32 first);
u32 buffgen_corner_frame_normals(vec3* out, u32 first);
u32 buffgen_corner_frame_normals4(vec4* out, u32 first);
u32 buffgen_corner_frame_indices(u32* out, u32 base, u32 first);

// The volume along +X between near and far bounded by y = -x tan(a0),
// y = -x tan(a1), z = x tan(a2), z = x tan(a3); six faces of four vertices.
// It faces outward when a0 > a1 and a3 > a2 and inward otherwise. A quarter
// turn makes the offsets infinite.
u32 buffgen_frustum_vertex_count();
u32 buffgen_frustum_index_count();
u32 buffgen_frustum_positions(f32 a0, f32 a1, f32 a2, f32 a3, f32 near, f32 far, vec3* out, u32 first);
u32 buffgen_frustum_normals(f32 a0, f32 a1, f32 a2, f32 a3, vec3* out, u32 first);
u32 buffgen_frustum_indices(u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Disc, refined circle, lathe and apex rings.

// The centre, then n rim points centre + rot(radius, axis, i * 2pi/n);
// radius should be perpendicular to the unit axis, and the disc faces the
// axis. Minimum n: 1 (the vertex count is 0 below it, like the generator).
u32 buffgen_disc_vertex_count(u32 n);
u32 buffgen_disc_index_count(u32 n);
u32 buffgen_disc_positions(const vec3* centre, const vec3* radius, const vec3* axis, u32 n, vec3* out,
                           u32 first);
u32 buffgen_disc_indices(u32 n, u32* out, u32 base, u32 first);

// A circle of radius about the origin in the xy plane, refined level by
// level: level 0 is a triangle, each further level puts a vertex in the
// middle of every arc and one triangle on it; 3*2^(levels-1) vertices and
// one triangle fewer than two below that. Counter-clockwise seen from +Z.
// Minimum levels: 1. The leading argument of the positions is not read.
u32 buffgen_circle_vertex_count(u32 levels);
u32 buffgen_circle_index_count(u32 levels);
// Vertices (and triangles) that level l adds: 3 (1) for l 0, else 3*2^(l-1).
u32 buffgen_circle_level_vertex_count(u32 l);
u32 buffgen_circle_total_vertex_count(u32 levels);
u32 buffgen_circle_level_triangle_count(u32 l);
// Corner 0 (left neighbour), 1 (the level's new vertex) or 2 (right
// neighbour; any larger corner too) of triangle j of level l; level 0
// returns the corner itself.
u32 buffgen_circle_corner(u32 l, u32 j, u32 corner);
u32 buffgen_circle_positions(u64 spare, f32 radius, u32 levels, vec3* out, u32 first);
u32 buffgen_circle_indices(u32 levels, u32* out, u32 base, u32 first);

// The profile turned ns times about +Z between the poles (0, 0, z0) and
// (0, 0, z1): pole, ns copies of the np points, pole. Counter-clockwise seen
// from outside when the profile runs down from z0 to z1 at positive x; a
// rising profile faces inward. Minimum np: 1; ns 0 leaves the two poles.
u32 buffgen_lathe_vertex_count(u32 np, u32 ns);
u32 buffgen_lathe_index_count(u32 np, u32 ns);
u32 buffgen_lathe_positions(f32 z0, f32 z1, const vec3* profile, u32 np, u32 ns, vec3* out, u32 first);
u32 buffgen_lathe_indices(u32 np, u32 ns, u32* out, u32 base, u32 first);

// The apex, then m rings of n points (rings holds m*n offsets from the apex),
// ring r lowered by drops[r]; a fan from the apex and m - 1 bands. m 0 keeps
// the apex alone (no indices).
u32 buffgen_apex_rings_vertex_count(u32 n, u32 m);
u32 buffgen_apex_rings_index_count(u32 n, u32 m);
u32 buffgen_apex_rings_positions(u32 n, u32 m, const vec3* rings, const f32* drops, const vec3* apex,
                                 vec3* out, u32 first);
u32 buffgen_apex_rings_indices(u32 n, u32 m, u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Random triangles, axes gizmo and path tube.

// 3n positions, each x, y, z a draw rand_float() * scale in that order, so
// the output depends on the process-wide random source.
u32 buffgen_random_tris_vertex_count(u32 n);
u32 buffgen_random_tris_index_count(u32 n);
u32 buffgen_random_tris_positions(f32 scale, u32 n, vec3* out, u32 first);
// base, base + 1, ..., base + 3n - 1.
u32 buffgen_sequential_indices(u32 n, u32* out, u32 base, u32 first);

// Three box8 bars from -w to 1 along +X (red), +Y (green) and +Z (blue),
// w thick; colours per bar (alpha 1 in the 4-float form).
u32 buffgen_axes_vertex_count();
u32 buffgen_axes_index_count();
u32 buffgen_axes_positions(f32 w, vec3* out, u32 first);
u32 buffgen_axes_corner_normals(vec3* out, u32 first);
u32 buffgen_axes_colors(vec3* out, u32 first);
u32 buffgen_axes_colors4(vec4* out, u32 first);
u32 buffgen_axes_indices(u32* out, u32 base, u32 first);

// A tube along the polyline of n points: one three-sided segment tube per
// segment (6 vertices), joined ring to ring at the bends; the two ends stay
// open. Always written from out[0] with vertex numbers from 0 (no first, no
// base). Minimum n: 2.
u32 buffgen_tube_path_vertex_count(u32 n);
u32 buffgen_tube_path_index_count(u32 n);
u32 buffgen_tube_path_positions(f32 diameter, const vec3* points, u32 n, vec3* out);
u32 buffgen_tube_path_indices(u32 n, u32* out);

// ---------------------------------------------------------------------------
// Rectangle and bilinear grids: (rows + 1) rows of (columns + 1) vertices,
// row-major; the row count comes first. A two-sided form (grid2) writes a
// second, mirrored block right after the first, whose triangles face the
// other way. Minimum rows and columns: 1.

// Rows run from y1 down to y0; faces +Z for x0 < x1 and y0 < y1.
u32 buffgen_rect_grid_vertex_count(u32 ny, u32 nx);
u32 buffgen_rect_grid_index_count(u32 ny, u32 nx);
u32 buffgen_rect_grid_positions2(f32 x0, f32 x1, f32 y0, f32 y1, u32 ny, u32 nx, vec2* out, u32 first);
u32 buffgen_rect_grid_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 ny, u32 nx, vec3* out, u32 first);
u32 buffgen_rect_grid_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, f32 w, u32 ny, u32 nx, vec4* out,
                                 u32 first);
u32 buffgen_rect_grid_indices(u32 ny, u32 nx, u32* out, u32 base, u32 first);
u32 buffgen_rect_grid2_vertex_count(u32 ny, u32 nx);
u32 buffgen_rect_grid2_index_count(u32 ny, u32 nx);
u32 buffgen_rect_grid2_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 ny, u32 nx, vec3* out, u32 first);
u32 buffgen_rect_grid2_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, f32 w, u32 ny, u32 nx, vec4* out,
                                  u32 first);
u32 buffgen_rect_grid2_indices(u32 ny, u32 nx, u32* out, u32 base, u32 first);

// Spanned by four corners: row 0 runs from A to C, row nr from B to D. With
// A top-left, B bottom-left, C top-right, D bottom-right (seen from +Z) it
// faces +Z. The 4-float form interpolates all four components.
u32 buffgen_quad_grid_vertex_count(u32 nr, u32 nc);
u32 buffgen_quad_grid_index_count(u32 nr, u32 nc);
u32 buffgen_quad_grid_positions2(vec2 A, vec2 B, vec2 C, vec2 D, u32 nr, u32 nc, vec2* out, u32 first);
u32 buffgen_quad_grid_positions(const vec3* A, const vec3* B, const vec3* C, const vec3* D, u32 nr, u32 nc,
                                vec3* out, u32 first);
u32 buffgen_quad_grid_positions4(const vec4* A, const vec4* B, const vec4* C, const vec4* D, u32 nr, u32 nc,
                                 vec4* out, u32 first);
u32 buffgen_quad_grid_indices(u32 nr, u32 nc, u32* out, u32 base, u32 first);
u32 buffgen_quad_grid2_vertex_count(u32 nr, u32 nc);
u32 buffgen_quad_grid2_index_count(u32 nr, u32 nc);
u32 buffgen_quad_grid2_positions(const vec3* A, const vec3* B, const vec3* C, const vec3* D, u32 nr, u32 nc,
                                 vec3* out, u32 first);
u32 buffgen_quad_grid2_positions4(const vec4* A, const vec4* B, const vec4* C, const vec4* D, u32 nr, u32 nc,
                                  vec4* out, u32 first);
u32 buffgen_quad_grid2_indices(u32 nr, u32 nc, u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Cell quads and refined grids. Their index generators number the vertices
// from 0; the spare arguments are not read. Minimum counts: 1 (rows,
// columns, refined levels).

// nx x ny separate w x h rectangles with equal gaps, the first starting at
// (x0, y1), the last ending at (x1, y0); 4 vertices and 6 indices each.
u32 buffgen_cells_vertex_count(u32 a, u32 b);
u32 buffgen_cells_index_count(u32 a, u32 b);
u32 buffgen_cells_positions2(f32 x0, f32 x1, f32 y0, f32 y1, f32 w, f32 h, u32 ny, u32 nx, vec2* out,
                             u32 first);
u32 buffgen_cells_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 w, f32 h, u32 ny, u32 nx, vec3* out,
                            u32 first);
u32 buffgen_cells_indices(u32 ny, u32 nx, u32* out, u32 spare, u32 first);

// An inclusive block of cells of the previous level: its border ring turns
// into transition cells, its inner cells into a grid of twice the
// resolution. It must lie inside its level and keep an inner cell each way;
// nothing checks it.
struct RefineRegion {
    u32 c0; // first column
    u32 r0; // first row
    u32 c1; // last column
    u32 r1; // last row
};

// Closes a refined index list that ends before its reserved size.
static const u32 BUFFGEN_INDEX_END = 0xFFFFFFFFu;

// Level 0 is the nx x ny grid; count - 1 regions follow, each given in the
// cells of the level before it. Rows run from y1 towards y0; faces +Z.
u32 buffgen_refined_grid_vertex_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count);
// The room to reserve: the generator may write fewer, then closes the list
// with BUFFGEN_INDEX_END (not counted in its result).
u32 buffgen_refined_grid_index_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count);
u32 buffgen_refined_grid_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 ny, u32 nx,
                                   const RefineRegion* regions, u32 count, vec3* out, u32 first);
u32 buffgen_refined_grid_indices(u32 ny, u32 nx, const RefineRegion* regions, u32 count, u32* out, u32 spare,
                                 u32 first);
u32 buffgen_refined_quad_vertex_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count);
u32 buffgen_refined_quad_index_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count);
// The bilinear form: c0 is the first vertex, c2 ends the first row, c1
// starts the last row and c3 ends it. The four corners are updated in place
// and hold the innermost level's corners on return.
u32 buffgen_refined_quad_positions(vec3* c0, vec3* c1, vec3* c2, vec3* c3, u32 ny, u32 nx,
                                   const RefineRegion* regions, u32 count, vec3* out, u32 first);
u32 buffgen_refined_quad_indices(u32 ny, u32 nx, const RefineRegion* regions, u32 count, u32* out, u32 spare,
                                 u32 first);

// One vertex per index: reads indices until the end marker or index_count,
// frees the caller's two heap arrays and stores new ones (positions in index
// order, indices 0 .. n-1) with n in both counts. The two names are one
// function.
void buffgen_mesh_unshare(vec3** positions, u64 spare, u32** indices, u32 index_count, u32* vertex_count,
                          u32* out_index_count);
void buffgen_mesh_unshare_2(vec3** positions, u64 spare, u32** indices, u32 index_count, u32* vertex_count,
                            u32* out_index_count);

// ---------------------------------------------------------------------------
// Prism, cube corners and bevelled box.

// The triangle a, b, c moved by +-thickness/2 along its unit normal
// ((b - a) x (c - a)): 6 vertices, 24 indices, closed.
u32 buffgen_prism_vertex_count();
u32 buffgen_prism_index_count();
u32 buffgen_prism_positions(const vec3* a, const vec3* b, const vec3* c, f32 thickness, vec3* out, u32 first);
u32 buffgen_prism_indices(u32* out, u32 base, u32 first);
// The box8 corner order around centre +- half, and the 4-float box8 with a
// caller-given w; both take the box8 index list.
u32 buffgen_cube8_positions(const vec3* centre, f32 half, vec3* out, u32 first);
u32 buffgen_box8_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, f32 w, f32* out, u32 first);
// Six face quads inset by the bevel, joined by edge quads and corner
// triangles; bevel 0 leaves those with zero area.
u32 buffgen_bevel_box_vertex_count();
u32 buffgen_bevel_box_index_count();
u32 buffgen_bevel_box_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, f32 bevel, vec3* out,
                                u32 first);
u32 buffgen_bevel_box_indices(u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Sphere, torus, rings, cylinders and teardrop. The spare arguments are not
// read. The torus, annulus and ring index generators write from out[0].

// Top pole, rings - 2 latitude rings at steps of pi/rings (the last band to
// the bottom pole spans two steps), bottom pole. Minimum rings and
// segments: 3.
u32 buffgen_sphere_vertex_count(u32 rings, u32 segments);
u32 buffgen_sphere_index_count(u32 rings, u32 segments);
u32 buffgen_sphere_positions(const vec3* centre, f32 radius, u32 rings, u32 segments, vec3* out, u32 first);
u32 buffgen_sphere_positions4(const vec3* centre, f32 radius, u32 rings, u32 segments, vec4* out, u32 first);
u32 buffgen_sphere_indices(u32 rings, u32 segments, u32* out, u32 base, u32 first);

// Tube radius (outer - inner)/2 around the circle of radius (inner + outer)/2
// about +Z; vertex i*m + j. Minimum n and m: 1.
u32 buffgen_torus_vertex_count(u32 n, u32 m);
u32 buffgen_torus_index_count(u32 n, u32 m);
u32 buffgen_torus_positions(u64 spare, f32 inner_radius, f32 outer_radius, u32 n, u32 m, vec3* out,
                            u32 first);
u32 buffgen_torus_indices(u32 n, u32 m, u32* out, u32 base);

// Flat ring in z = 0: outer vertex 2k, inner 2k + 1; faces -Z. Minimum n: 1.
u32 buffgen_annulus_vertex_count(u32 n);
u32 buffgen_annulus_index_count(u32 n);
u32 buffgen_annulus_positions(u64 spare, f32 inner_radius, f32 outer_radius, u32 n, vec3* out, u32 first);
u32 buffgen_annulus_indices(u32 n, u32* out, u32 base);

// Thick ring between z = -height/2 and +height/2, four vertices per segment
// (outer low, outer high, inner high, inner low); closed. Minimum n: 1.
u32 buffgen_ring_vertex_count(u32 n);
u32 buffgen_ring_index_count(u32 n);
u32 buffgen_ring_positions(u64 spare, f32 inner_radius, f32 outer_radius, f32 height, u32 n, vec3* out,
                           u32 first);
u32 buffgen_ring_indices(u32 n, u32* out, u32 base);

// Two rings of n about centre, the top (z + height/2) first. The cylinder
// closes both ends with fans (minimum n: 3); the tube is the side band alone
// with radial normals (minimum n: 1). The two positions functions differ
// only in their minimum.
u32 buffgen_cylinder_vertex_count(u32 n);
u32 buffgen_cylinder_index_count(u32 n);
u32 buffgen_cylinder_positions(const vec3* centre, f32 radius, f32 height, u32 n, vec3* out, u32 first);
u32 buffgen_cylinder_indices(u32 n, u32* out, u32 base, u32 first);
u32 buffgen_tube_vertex_count(u32 n);
u32 buffgen_tube_index_count(u32 n);
u32 buffgen_tube_positions(const vec3* centre, f32 radius, f32 height, u32 n, vec3* out, u32 first);
u32 buffgen_tube_normals(u32 n, vec3* out, u32 first);
u32 buffgen_tube_indices(u32 n, u32* out, u32 base, u32 first);

// A closed cylinder whose rims are cut back by the bevel: four rings of n.
// Minimum n: 3.
u32 buffgen_bevel_cylinder_vertex_count(u32 n);
u32 buffgen_bevel_cylinder_index_count(u32 n);
u32 buffgen_bevel_cylinder_positions(const vec3* centre, f32 radius, f32 height, f32 bevel, u32 n, vec3* out,
                                     u32 first);
u32 buffgen_bevel_cylinder_indices(u32 n, u32* out, u32 base, u32 first);

// A teardrop along +X: a sphere of diameter size from the pole (-size/2, 0,
// 0) for about three quarters of n latitude steps, then m copies of the tip
// (1.25 * size/2, 0, 0). Minimum n and m: 3.
u32 buffgen_drop_vertex_count(u32 n, u32 m);
u32 buffgen_drop_index_count(u32 n, u32 m);
u32 buffgen_drop_positions(f32 size, u32 n, u32 m, vec3* out, u32 first);
u32 buffgen_drop_normals(u32 n, u32 m, vec3* out, u32 first);
u32 buffgen_drop_normals4(u32 n, u32 m, vec4* out, u32 first);
u32 buffgen_drop_indices(u32 n, u32 m, u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Voxel box meshes and hollow shell. Unlike the rest of the library, their
// generators return first plus the number written.
//
// grid: a x b x c cells inside a one-cell border, (a+2)(b+2)(c+2) bytes; cell
// (x, y, z) is byte (z+1) + (c+2)((y+1) + (b+2)(x+1)); non-zero is filled.
// Cells are visited x outermost, then y, then z; cell boxes have edge s.
// a of 0 or 0xFFFFFFFF yields nothing.

u32 buffgen_voxels_count(u32 a, u32 b, u32 c, const u8* grid);
u32 buffgen_voxels_vertex_count(u32 a, u32 b, u32 c, const u8* grid);
u32 buffgen_voxels_index_count(u32 a, u32 b, u32 c, const u8* grid);
// One face cube per filled cell.
u32 buffgen_voxels_positions(u32 a, u32 b, u32 c, const u8* grid, f32 s, vec3* out, u32 first);
u32 buffgen_voxels_normals(u32 a, u32 b, u32 c, const u8* grid, vec3* out, u32 first);
u32 buffgen_voxels_indices(u32 a, u32 b, u32 c, const u8* grid, u32* out, u32 base, u32 first);
// Only the faces of filled cells next to an empty cell (border included),
// four positions and normals each in the standard quad's vertex order; no
// index companion.
u32 buffgen_voxels_faces(u32 a, u32 b, u32 c, const u8* grid, f32 s, vec3* positions, vec3* normals,
                         u32 first);

// One face cube per cell on the surface of an a x b x c block. Minimum a, b
// and c: 1.
u32 buffgen_shell_count(u32 a, u32 b, u32 c);
u32 buffgen_shell_vertex_count(u32 a, u32 b, u32 c);
u32 buffgen_shell_index_count(u32 a, u32 b, u32 c);
u32 buffgen_shell_positions(u32 a, u32 b, u32 c, f32 s, vec3* out, u32 first);
u32 buffgen_shell_normals(u32 a, u32 b, u32 c, vec3* out, u32 first);
u32 buffgen_shell_indices(u32 a, u32 b, u32 c, u32* out, u32 base, u32 first);

// ---------------------------------------------------------------------------
// Cursor, cube pair and plate.

// A point at fractions fx, fy, fz of the cube -s/2 .. s/2: mode 1 three bars
// of thickness w through it (72 vertices), mode 2 three double-sided squares
// on the nearest faces sized by the distance (24), mode 3 both, bars first
// (96); any other mode nothing.
u32 buffgen_cursor_vertex_count(u64 mode);
u32 buffgen_cursor_index_count(u64 mode);
u32 buffgen_cursor_positions(u64 mode, f32 s, f32 w, f32 fx, f32 fy, f32 fz, vec3* out, u32 first);
u32 buffgen_cursor_normals(u64 mode, vec3* out, u32 first);
u32 buffgen_cursor_normals4(u64 mode, f32* out, u32 first);
u32 buffgen_cursor_indices(u64 mode, u32* out, u32 base, u32 first);

// Two face cubes of half sizes h1 and h2 about the origin; the second is
// wound inside out (seen from inside) and keeps outward normals. Texture
// coordinates (u, v, layer, w): layer a on +Z, c on -Z, b on the sides; w
// (also of the 4-float normals) 0 on the first cube and 1 on the second.
u32 buffgen_cube_pair_vertex_count();
u32 buffgen_cube_pair_index_count();
u32 buffgen_cube_pair_positions(f32 h1, f32 h2, vec3* out, u32 first);
u32 buffgen_cube_pair_normals(vec3* out, u32 first);
u32 buffgen_cube_pair_normals4(f32* out, u32 first);
u32 buffgen_cube_pair_texcoords(u16 a, u16 b, u16 c, f32* out, u32 first);
u32 buffgen_cube_pair_indices(u32* out, u32 base, u32 first);

// A slab from the rectangle at z = 0 up to the rectangle inset by bevel at
// z = height: four bevelled sides and the top; the bottom is open.
u32 buffgen_plate_vertex_count();
u32 buffgen_plate_index_count();
u32 buffgen_plate_triangle_count();
u32 buffgen_plate_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 bevel, f32 height, vec3* out, u32 first);
u32 buffgen_plate_indices(u32* out, u32 base, u32 first);
