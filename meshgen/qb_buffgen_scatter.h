// Points scattered evenly over the unit square and joined into triangles:
// Poisson-disc sampling places about n points no closer than 1 / sqrt(n),
// and an incremental triangulation inserts them one by one into a seed mesh
// and flips edges until every triangle's circumcircle is empty. In periodic
// mode the square wraps in x and y (differences are taken modulo 1) so the
// mesh tiles seamlessly. Random draws come from rand_float, the process-wide
// source, so calls on several threads interleave their streams. The sampler's
// time grows with the square of the point count and the triangulation's with
// the cube (every flip tests the whole list again): these serve small meshes
// made once, and a caller that runs large ones asks for progress reports.
#pragma once

#include "base/qb_types.h"
#include "math/qb_math.h"

// Room for a scatter of n points: max(n, 4) points, as the non-periodic seed
// always writes four, and six indices per point.
u32 buffgen_scatter_vertex_count(u32 n);
u32 buffgen_scatter_index_count(u32 n);

// How far a long run has come, for a caller that wants to show it. The
// sampler and the triangulation call report on the caller's thread, from
// inside the call, with done never smaller than at the previous report and
// total the same for the whole run. The library prints nothing itself: the
// caller decides what a report is worth (a line every few seconds, say), so
// report must be cheap, a clock read, and must not touch the arrays being
// written. A null ScatterProgress asks for no reports.
struct ScatterProgress {
    void (*report)(void* context, u32 done, u32 total);
    void* context;
};

// Samples up to n points into out[first..] and returns how many it wrote.
// Non-periodic: the corners (0, 1), (1, 1), (0, 0), (1, 0) first, so at least
// 4. Periodic: from one random point, then the point nearest each of nine
// anchors on a 3 x 3 grid is moved into slots 0..8 (rows from y 0.84 down,
// columns from x 0.18); with fewer points only those slots are filled. It may
// end short of n when every point has used its 1,000 tries. Progress: the
// points placed of n, after each point's round of tries (so also while no
// point is being placed) and last with the count it returns.
u32 buffgen_poisson_points(u32 n, i32 periodic, vec2* out, u32 first,
                           const ScatterProgress* progress = nullptr);
// Redraws the later point of every exactly equal pair among points[first ..
// first + count - 1], printing "dup found!" for each and scanning again from
// the start. Sampled points are never closer than their minimum distance, so
// the sampler's own call finds nothing.
void buffgen_points_repair_duplicates(u32 count, vec2* points, u32 first);

// Triangulates the points base .. end-1 (sampled with first = base, so the
// seed points lead) into indices[first..]; returns the number of indices,
// 6 + 6(N - 4), or 6N periodic, for N points when none is left out. Writes
// nothing and returns 0 when there are fewer points than the seed (4, or 9
// periodic), and returns 0 in periodic mode when the result is not a tiling
// (a triangle clockwise or an edge unmatched in wrapped coordinates, or the
// areas not summing to 1), which sparse sets can cause: periodic sets want 100
// points or more. A point that falls on an edge prints "inclusive!".
// Progress: the points taken in turn (the seed's first) of end - base, once
// the seed is laid, after each insertion, every 1,024 triangle tests while one
// insertion's flips run (late in a large set one insertion takes seconds) and,
// once done equals the total, every 64 triangles of the periodic tiling
// check; none when it writes nothing for too few points.
u32 buffgen_delaunay_indices(u32 end, u32 periodic, const vec2* points, u32* indices, u32 base, u32 first,
                             const ScatterProgress* progress = nullptr);
// Flips edges of the count indices at tris until each triangle's
// circumcircle holds no vertex of a neighbour, testing from the newest three
// triangles on; after any flip the whole list is tested again.
void buffgen_delaunay_legalize(u32 count, u32 periodic, const vec2* points, u32* tris);

void buffgen_points_swap(u32 i, u32 j, vec2* points, u32 first);
// The i in 0..n-1 whose points[first + i] is nearest p (squared distance,
// strictly smaller replaces, from 999, so the first of equal minima wins); 0
// when n is 0 or nothing lies within a squared distance of 999.
u32 buffgen_points_nearest(u32 n, vec2 p, const vec2* points, u32 first);
// The larger of the bounding box's x and y extents.
f32 buffgen_tri_extent(vec2 a, vec2 b, vec2 c);
// a - b with each component brought into [-0.5, 0.5] by whole steps; the
// components must be finite and of modest size (each step moves by 1).
vec2 buffgen_wrap_delta(vec2 a, vec2 b);
