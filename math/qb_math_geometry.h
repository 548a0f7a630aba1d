// 2D and 3D geometry: projections and reflections, closest points and
// distances to lines and segments, clamps, box overlap, line and circle
// intersections, orientation and point-in-triangle tests, centroid, ray-plane
// intersection and barycentric interpolation.
//
// Rectangles and boxes are a corner and a size; a plane is a unit normal n and
// an offset d (the points x with n.x = d). Nothing here guards a division: a
// zero-length direction or a degenerate input gives non-finite results, which
// the callers are expected to avoid.
#pragma once

#include "math/qb_math.h"

// Projection of a onto the direction of b, and reflection of v about the
// unit normal n.
vec2 vec2_project(vec2 a, vec2 b);
vec3* vec3_project(vec3* out, vec3 a, vec3 b);
vec2 vec2_reflect(vec2 v, vec2 n);
vec3* vec3_reflect(vec3* out, vec3 v, vec3 n);

// Lines through a and b (a != b), and the segment from a to b. The segment
// operations return the orthogonal projection of p when it falls within the
// segment and otherwise the nearer end (a on a tie); a segment with a == b
// gives a.
vec2 vec2_closest_point_on_line(vec2 a, vec2 b, vec2 p);
vec3* vec3_closest_point_on_line(vec3* out, vec3 a, vec3 b, vec3 p);
f32 vec2_distance_to_line(vec2 a, vec2 b, vec2 p);
f32 vec3_distance_to_line(vec3 a, vec3 b, vec3 p);
vec2 vec2_closest_point_on_segment(vec2 a, vec2 b, vec2 p);
vec3* vec3_closest_point_on_segment(vec3* out, vec3 a, vec3 b, vec3 p);
f32 vec2_distance_sq_to_segment(vec2 a, vec2 b, vec2 p);
f32 vec3_distance_sq_to_segment(vec3 a, vec3 b, vec3 p);
f32 vec2_distance_to_segment(vec2 a, vec2 b, vec2 p);
f32 vec3_distance_to_segment(vec3 a, vec3 b, vec3 p);

// Per component: lo below lo, v up to hi, hi above (lo wins below itself
// when lo > hi).
vec2 vec2_clamp(vec2 v, vec2 lo, vec2 hi);
vec3* vec3_clamp(vec3* out, vec3 v, vec3 lo, vec3 hi);

// Overlap of two boxes given by corner and non-negative size; touching counts.
bool vec2_box_overlap(vec2 a_corner, vec2 a_size, vec2 b_corner, vec2 b_size);
bool vec3_box_overlap(vec3 a_corner, vec3 a_size, vec3 b_corner, vec3 b_size);

// rect = (x, y, w, h) with (x, y) the top-left corner, extending toward +x
// and -y; strict on all four edges.
bool vec2_in_rect(vec2 p, vec4 rect);

// Intersection of the infinite lines through a, b and through c, d; false
// (out untouched) when they are parallel.
bool vec2_line_intersection(vec2 a, vec2 b, vec2 c, vec2 d, vec2* out);

// Where the segment p1 -> p2 enters (out1) and leaves (out2) the circle; an
// end inside the circle is its own entry or exit. A tangent line misses.
// When both ends lie outside and the segment stops short of the circle that
// its line crosses, the result is false but out1 and out2 hold the line's
// two crossing points.
bool vec2_circle_segment_intersection(vec2 center, f32 radius, vec2 p1, vec2 p2, vec2* out1, vec2* out2);

// Point where the ray origin + t * dir meets the plane n.x = d (t may be
// negative); a ray parallel to the plane divides by zero.
vec3* vec3_ray_plane(vec3* out, vec3 origin, vec3 dir, vec3 n, f32 d);

f32 vec2_cross(vec2 a, vec2 b);
// True when c lies strictly to the left of the directed line from a to b.
bool vec2_orientation(vec2 a, vec2 b, vec2 c);

// Point-in-triangle for either winding. The side sign of a point p against a
// directed edge from u with direction e (-1, 0 or +1; +1 on the left) is
// evaluated exactly as e.x * (p.y - u.y) - e.y * (p.x - u.x), each step
// rounded to f32, with e = end - start of the edge, so a point on or near an
// edge shared by two triangles gets a consistent answer. The inclusive test
// counts edges and corners as inside (and a degenerate triangle contains
// every point); the strict test counts them as outside.
bool vec2_in_triangle(vec2 a, vec2 b, vec2 c, vec2 p);
bool vec2_in_triangle_strict(vec2 a, vec2 b, vec2 c, vec2 p);
// The side sign those tests take for p against the edge from u with
// direction e: -1, 0 or +1 (+1 on the left).
f32 vec2_side_sign(vec2 u, vec2 e, vec2 p);
// True when p's side signs against the edges from a, b and c with the given
// directions equal sign_a, sign_b and sign_c.
bool vec2_in_triangle_signs(vec2 a, vec2 b, vec2 c, vec2 p, vec2 edge_c, vec2 edge_a, vec2 edge_b, f32 sign_a,
                            f32 sign_b, f32 sign_c);

vec3* vec3_centroid(vec3* out, vec3 a, vec3 b, vec3 c);

// Value at p interpolated from va, vb, vc at the corners a, b, c, weighted by
// the unsigned areas of the sub-triangles opposite each corner. Inside the
// triangle the weights sum to 1, outside to more; a degenerate triangle gives
// non-finite weights. The _alt name gives the same result.
vec3* vec3_barycentric(vec3* out, vec3 a, vec3 b, vec3 c, vec3 va, vec3 vb, vec3 vc, vec3 p);
vec3* vec3_barycentric_alt(vec3* out, vec3 a, vec3 b, vec3 c, vec3 va, vec3 vb, vec3 vc, vec3 p);
