/*
 * Answers geometric queries on points, lines, segments, boxes, circles, planes and triangles,
 * without state between calls. The distance functions build on the closest-point functions, which
 * normalise a direction and measure along it with a dot product. The triangle tests all reduce to
 * vec2_side_sign, so they agree on which side of an edge a point lies. Larger results go through
 * an out pointer that is also returned, which lets calls nest.
 */
#include "math/qb_math_geometry.h"

#include <cmath>

#include "math/qb_math_vec.h"

vec2 vec2_project(vec2 a, vec2 b)
{
    // Normalising first makes the length of b irrelevant: a = (3, 4) on b = (10, 0) gives (3, 0).
    vec2 n = vec2_normalize(b);
    return vec2_mul_scalar(n, vec2_dot(a, n));
}

vec3* vec3_project(vec3* out, vec3 a, vec3 b)
{
    vec3 n;
    vec3_normalize(&n, b);
    return vec3_mul_scalar(out, n, vec3_dot(a, n));
}

vec2 vec2_reflect(vec2 v, vec2 n)
{
    // The factor 2 is right only for a unit n, which is not normalised here. For v = (1, -1) and n
    // = (0, 1), d is -1 and the result is (1, 1).
    f32 d = vec2_dot(v, n);
    return {v.x - 2.0f * n.x * d, v.y - 2.0f * n.y * d};
}

vec3* vec3_reflect(vec3* out, vec3 v, vec3 n)
{
    f32 d = vec3_dot(v, n);
    return vec3_set(out, v.x - 2.0f * n.x * d, v.y - 2.0f * n.y * d, v.z - 2.0f * n.z * d);
}

vec2 vec2_closest_point_on_line(vec2 a, vec2 b, vec2 p)
{
    // With d of unit length, the dot product below is a distance along the line from a. It is not
    // limited, so the result may lie before a or beyond b.
    vec2 d = vec2_normalize(vec2_sub(b, a));
    return vec2_add(a, vec2_mul_scalar(d, vec2_dot(vec2_sub(p, a), d)));
}

vec3* vec3_closest_point_on_line(vec3* out, vec3 a, vec3 b, vec3 p)
{
    vec3 d, ap, along;
    vec3_normalize(&d, *vec3_sub(&d, b, a));
    vec3_sub(&ap, p, a);
    vec3_mul_scalar(&along, d, vec3_dot(ap, d));
    return vec3_add(out, a, along);
}

f32 vec2_distance_to_line(vec2 a, vec2 b, vec2 p)
{
    return vec2_length(vec2_sub(p, vec2_closest_point_on_line(a, b, p)));
}

f32 vec3_distance_to_line(vec3 a, vec3 b, vec3 p)
{
    vec3 c;
    vec3_closest_point_on_line(&c, a, b, p);
    return vec3_length(*vec3_sub(&c, p, c));
}

// The projection c = a + d * t (d the unit direction from a to b) lies within
// the segment when 0 <= t <= |b - a|; otherwise the nearer end is closest.
// With a == b, t is NaN, both tests fail and the end a is returned.
vec2 vec2_closest_point_on_segment(vec2 a, vec2 b, vec2 p)
{
    vec2 ab = vec2_sub(b, a);
    vec2 d = vec2_normalize(ab);
    f32 t = vec2_dot(vec2_sub(p, a), d);
    // t is a distance, not a fraction, so the upper bound is the segment's length rather than 1.
    if (t >= 0.0f && t <= vec2_length(ab))
        return vec2_add(a, vec2_mul_scalar(d, t));
    // Squared lengths suffice to pick the nearer end. For a = (0, 0), b = (4, 0), p = (7, 3), t is
    // 7, to_a is 58 and to_b is 18, so b is returned.
    f32 to_a = vec2_length_sq(vec2_sub(p, a));
    f32 to_b = vec2_length_sq(vec2_sub(p, b));
    return to_b < to_a ? b : a;
}

vec3* vec3_closest_point_on_segment(vec3* out, vec3 a, vec3 b, vec3 p)
{
    vec3 ab, d, ap, bp;
    vec3_sub(&ab, b, a);
    vec3_normalize(&d, ab);
    vec3_sub(&ap, p, a);
    f32 t = vec3_dot(ap, d);
    if (t >= 0.0f && t <= vec3_length(ab)) {
        // The unit direction is no longer needed, so d is reused for the offset from a.
        vec3_mul_scalar(&d, d, t);
        return vec3_add(out, a, d);
    }
    vec3_sub(&bp, p, b);
    *out = vec3_length_sq(bp) < vec3_length_sq(ap) ? b : a;
    return out;
}

f32 vec2_distance_sq_to_segment(vec2 a, vec2 b, vec2 p)
{
    return vec2_length_sq(vec2_sub(p, vec2_closest_point_on_segment(a, b, p)));
}

f32 vec3_distance_sq_to_segment(vec3 a, vec3 b, vec3 p)
{
    vec3 c;
    vec3_closest_point_on_segment(&c, a, b, p);
    return vec3_length_sq(*vec3_sub(&c, p, c));
}

f32 vec2_distance_to_segment(vec2 a, vec2 b, vec2 p)
{
    return sqrtf(vec2_distance_sq_to_segment(a, b, p));
}

f32 vec3_distance_to_segment(vec3 a, vec3 b, vec3 p)
{
    return sqrtf(vec3_distance_sq_to_segment(a, b, p));
}

static f32 clamp_component(f32 v, f32 lo, f32 hi)
{
    if (v < lo)
        return lo;
    // A NaN v fails both comparisons and yields hi.
    return v <= hi ? v : hi;
}

vec2 vec2_clamp(vec2 v, vec2 lo, vec2 hi)
{
    return {clamp_component(v.x, lo.x, hi.x), clamp_component(v.y, lo.y, hi.y)};
}

vec3* vec3_clamp(vec3* out, vec3 v, vec3 lo, vec3 hi)
{
    return vec3_set(out, clamp_component(v.x, lo.x, hi.x), clamp_component(v.y, lo.y, hi.y),
                    clamp_component(v.z, lo.z, hi.z));
}

bool vec2_box_overlap(vec2 a_corner, vec2 a_size, vec2 b_corner, vec2 b_size)
{
    f32 dx = a_corner.x - (b_corner.x + b_size.x);
    if (dx > 0.0f)
        return false;
    f32 dy = a_corner.y - (b_corner.y + b_size.y);
    if (dy > 0.0f)
        return false;
    // The sum equals a's far edge minus b's near edge. With a spanning 0 to 2 and b spanning 3 to
    // 4, dx is -4 and 2 + 1 - 4 = -1, so the boxes are apart.
    if (a_size.x + b_size.x + dx < 0.0f)
        return false;
    return a_size.y + b_size.y + dy >= 0.0f;
}

bool vec3_box_overlap(vec3 a_corner, vec3 a_size, vec3 b_corner, vec3 b_size)
{
    if (!vec2_box_overlap({a_corner.x, a_corner.y}, {a_size.x, a_size.y}, {b_corner.x, b_corner.y},
                          {b_size.x, b_size.y}))
        return false;
    f32 dz = a_corner.z - (b_corner.z + b_size.z);
    if (dz > 0.0f)
        return false;
    return a_size.z + b_size.z + dz >= 0.0f;
}

bool vec2_in_rect(vec2 p, vec4 rect)
{
    // The height runs downward from y: rect (0, 10, 4, 3) covers 0 < x < 4 and 7 < y < 10.
    return rect.x < p.x && p.x < rect.x + rect.z && rect.y - rect.w < p.y && p.y < rect.y;
}

bool vec2_line_intersection(vec2 a, vec2 b, vec2 c, vec2 d, vec2* out)
{
    f32 a1 = b.y - a.y;
    f32 b1 = a.x - b.x;
    f32 c1 = a1 * a.x + b1 * a.y;
    f32 a2 = d.y - c.y;
    f32 b2 = c.x - d.x;
    f32 c2 = a2 * c.x + b2 * c.y;
    // Each line is held as a * x + b * y = c and the pair is solved by Cramer's rule. Only an
    // exact zero counts as parallel; nearly parallel lines go on and can give a very distant
    // point.
    f32 det = a1 * b2 - b1 * a2;
    if (det == 0.0f)
        return false;
    out->x = (b2 * c1 - b1 * c2) / det;
    out->y = (a1 * c2 - a2 * c1) / det;
    return true;
}

static f32 sign3(f32 v)
{
    if (v > 0.0f)
        return 1.0f;
    if (v < 0.0f)
        return -1.0f;
    // Reached for zero and also for NaN, which fails both comparisons.
    return 0.0f;
}

bool vec2_circle_segment_intersection(vec2 center, f32 radius, vec2 p1, vec2 p2, vec2* out1, vec2* out2)
{
    // Relative to the centre, the line meets the circle where the
    // discriminant of the classic line-circle formula is positive.
    f32 x1 = p1.x - center.x;
    f32 y1 = p1.y - center.y;
    f32 x2 = p2.x - center.x;
    f32 y2 = p2.y - center.y;
    f32 dx = x2 - x1;
    f32 dy = y2 - y1;
    f32 dr = sqrtf(dx * dx + dy * dy);
    f32 big_d = x1 * y2 - y1 * x2;
    f32 dr_sq = dr * dr;
    f32 disc = radius * radius * dr_sq - big_d * big_d;
    // Besides misses and tangents, this stops p1 == p2, where disc is not positive, before the
    // divisions by dr_sq. Such a point gives false even inside the circle.
    if (disc <= 0.0f)
        return false;

    f32 len1 = vec2_length(vec2_sub(p1, center));
    f32 len2 = vec2_length(vec2_sub(p2, center));
    // The comparison is strict, so an end exactly on the circle is treated as outside and gets a
    // computed crossing.
    bool p1_inside = len1 < radius;
    bool p2_inside = len2 < radius;
    if (p1_inside)
        *out1 = p1;
    if (p2_inside) {
        *out2 = p2;
        if (p1_inside)
            return true;
    }

    f32 sd = sqrtf(disc);
    // Zero dy must map to +1, not 0, or both crossings of a horizontal line would collapse into
    // one point.
    f32 sgn = dy < 0.0f ? -1.0f : 1.0f;
    f32 abs_dy = fabsf(dy);
    vec2 pa = {center.x + (big_d * dy - sgn * dx * sd) / dr_sq,
               center.y + (-big_d * dx - abs_dy * sd) / dr_sq};
    vec2 pb = {center.x + (big_d * dy + sgn * dx * sd) / dr_sq,
               center.y + (-big_d * dx + abs_dy * sd) / dr_sq};

    // The crossing met first along p1 -> p2 is the entry: A when the
    // direction from A to B roughly follows the segment's own direction.
    f32 seg_angle = atan2f(p2.y - p1.y, p2.x - p1.x);
    // Both directions lie along the same line, so they differ by about zero or about half a turn,
    // and a limit of 1 radian separates the cases. For radius 5 at the origin and a segment from
    // (-10, 0) to (10, 0), pa is (-5, 0), pb is (5, 0) and pa is the entry.
    f32 ab_angle = atan2f(pb.y - pa.y, pb.x - pa.x);
    bool a_first = fabsf(angle_diff(seg_angle, ab_angle)) <= 1.0f;
    vec2 entry = a_first ? pa : pb;
    vec2 exit = a_first ? pb : pa;

    if (!p1_inside)
        *out1 = entry;
    if (p2_inside)
        return true;
    *out2 = exit;
    if (p1_inside)
        return true;

    // Both ends outside: the segment reaches the circle only when the entry
    // lies between its ends.
    if (sign3(p1.x - out1->x) * sign3(p2.x - out1->x) < 0.0f)
        return true;
    // On a vertical segment the x coordinates coincide and cannot show whether the entry lies
    // between the ends, so y decides.
    return sign3(p1.y - out1->y) * sign3(p2.y - out1->y) < 0.0f;
}

vec3* vec3_ray_plane(vec3* out, vec3 origin, vec3 dir, vec3 n, f32 d)
{
    // t counts multiples of dir, which need not be unit length. With n = (0, 0, 1), d = 2, origin
    // height 10 and dir (0, 0, -4), t is 2 and the hit is at height 2.
    f32 t = -(vec3_dot(n, origin) - d) / vec3_dot(n, dir);
    vec3 step;
    vec3_mul_scalar(&step, dir, t);
    return vec3_add(out, origin, step);
}

f32 vec2_cross(vec2 a, vec2 b)
{
    return a.x * b.y - b.x * a.y;
}

bool vec2_orientation(vec2 a, vec2 b, vec2 c)
{
    return (c.y - a.y) * (b.x - a.x) - (c.x - a.x) * (b.y - a.y) > 0.0f;
}

// The two differences, then the two products, then their difference, each
// rounded to f32: the terrain generator's columns on cell edges depend on
// exactly this evaluation.
f32 vec2_side_sign(vec2 u, vec2 e, vec2 p)
{
    f32 dy = p.y - u.y;
    f32 dx = p.x - u.x;
    f32 lhs = e.x * dy;
    f32 rhs = e.y * dx;
    return sign3(lhs - rhs);
}

struct TriangleSigns {
    f32 point[3];
    f32 corner[3];
};

// Side signs of p and of the opposite corner against the edges a->b, b->c
// and c->a.
static TriangleSigns triangle_signs(vec2 a, vec2 b, vec2 c, vec2 p)
{
    const vec2 start[3] = {a, b, c};
    const vec2 end[3] = {b, c, a};
    const vec2 opposite[3] = {c, a, b};
    TriangleSigns signs;
    for (int i = 0; i < 3; ++i) {
        vec2 e = vec2_sub(end[i], start[i]);
        signs.point[i] = vec2_side_sign(start[i], e, p);
        signs.corner[i] = vec2_side_sign(start[i], e, opposite[i]);
    }
    return signs;
}

bool vec2_in_triangle(vec2 a, vec2 b, vec2 c, vec2 p)
{
    TriangleSigns s = triangle_signs(a, b, c, p);
    for (int i = 0; i < 3; ++i) {
        // Comparing with the opposite corner instead of a fixed sign makes the winding irrelevant:
        // reversing the triangle flips both signs. For corners (0, 0), (4, 0), (0, 4) and p = (1,
        // 1), all signs are +1.
        bool passes = s.point[i] == s.corner[i] || s.point[i] == 0.0f || s.corner[i] == 0.0f;
        if (!passes)
            return false;
    }
    return true;
}

bool vec2_in_triangle_strict(vec2 a, vec2 b, vec2 c, vec2 p)
{
    TriangleSigns s = triangle_signs(a, b, c, p);
    for (int i = 0; i < 3; ++i) {
        // Where the corner's sign is +1 or -1, a point on the edge has sign 0 and is rejected.
        if (s.point[i] != s.corner[i])
            return false;
    }
    return true;
}

bool vec2_in_triangle_signs(vec2 a, vec2 b, vec2 c, vec2 p, vec2 edge_c, vec2 edge_a, vec2 edge_b, f32 sign_a,
                            f32 sign_b, f32 sign_c)
{
    // Each edge starts at the corner of the same letter, yet edge_c comes first in the parameter
    // list while the signs begin with sign_a; mind this order in calls. Passing the edges and
    // signs in spares recomputing them for each point.
    return vec2_side_sign(a, edge_a, p) == sign_a && vec2_side_sign(b, edge_b, p) == sign_b &&
           vec2_side_sign(c, edge_c, p) == sign_c;
}

vec3* vec3_centroid(vec3* out, vec3 a, vec3 b, vec3 c)
{
    return vec3_set(out, (a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f);
}

// Twice the unsigned area of the triangle spanned by two edge vectors.
static f32 cross_length(vec3 u, vec3 v)
{
    vec3 c;
    return vec3_length(*vec3_cross(&c, u, v));
}

vec3* vec3_barycentric(vec3* out, vec3 a, vec3 b, vec3 c, vec3 va, vec3 vb, vec3 vc, vec3 p)
{
    vec3 ab, bc, ap, bp, cp;
    // This is twice the area, as are the products below, so the factor cancels in the weights.
    f32 area = cross_length(*vec3_sub(&ab, a, b), *vec3_sub(&bc, b, c));
    vec3_sub(&ap, a, p);
    vec3_sub(&bp, b, p);
    vec3_sub(&cp, c, p);
    // With p at a, this product equals the whole area and wa is 1, while ap is zero and removes wb
    // and wc.
    f32 wa = cross_length(bp, cp) / area;
    f32 wb = cross_length(cp, ap) / area;
    f32 wc = cross_length(ap, bp) / area;
    return vec3_set(out, va.x * wa + vb.x * wb + vc.x * wc, va.y * wa + vb.y * wb + vc.y * wc,
                    va.z * wa + vb.z * wb + vc.z * wc);
}

// Kept under its second name for the callers that use it.
vec3* vec3_barycentric_alt(vec3* out, vec3 a, vec3 b, vec3 c, vec3 va, vec3 vb, vec3 vc, vec3 p)
{
    return vec3_barycentric(out, a, b, c, va, vb, vc, p);
}
