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

#include "math/qb_math.h"
#include "shell/qb_types.h"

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
