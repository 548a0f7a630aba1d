// Round families: the disc, the refined circle, the lathe, the apex rings,
// and the solids of revolution (sphere, torus, annulus, thick ring,
// cylinders and teardrop).
#include "meshgen/qb_buffgen.h"

#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen_internal.h"

#include <cmath>

static const vec3 AXIS_Z = {0.0f, 0.0f, 1.0f};

// ---------------------------------------------------------------------------
// Disc.

u32 buffgen_disc_vertex_count(u32 n)
{
    // The centre takes a slot of its own beside the n rim vertices, so n = 6 gives 7 vertices and
    // 18 indices. With n = 0 the centre is dropped too.
    return n == 0 ? 0 : n + 1;
}

u32 buffgen_disc_index_count(u32 n)
{
    return 3 * n;
}

// Writes the centre, then the radius vector turned about the axis in n equal steps, so the rim
// starts at centre + radius. No vertex repeats the first one at the end; buffgen_disc_indices
// closes the rim by index instead.
u32 buffgen_disc_positions(const vec3* centre, const vec3* radius, const vec3* axis, u32 n, vec3* out,
                           u32 first)
{
    // Leaving here avoids the division by n and keeps the output in step with a vertex count of 0.
    if (n == 0)
        return 0;
    out[first] = *centre;
    f32 step = MATH_TWO_PI / (f32)n;
    for (u32 i = 0; i < n; i++) {
        vec3 r;
        vec3_rotate_axis_angle(&r, *radius, *axis, (f32)i * step);
        vec3_add(&out[first + 1 + i], *centre, r);
    }
    return n + 1;
}

u32 buffgen_disc_indices(u32 n, u32* out, u32 base, u32 first)
{
    for (u32 k = 1; k <= n; k++) {
        u32* t = &out[first + 3 * (k - 1)];
        t[0] = base;
        t[1] = base + k;
        // The last triangle wraps to the first rim vertex. With n = 4 and base 10 the triangles
        // are (10, 11, 12), (10, 12, 13), (10, 13, 14) and (10, 14, 11).
        t[2] = base + (k < n ? k + 1 : 1);
    }
    return 3 * n;
}

// ---------------------------------------------------------------------------
// Refined circle.

static const f32 CIRCLE_BASE_ANGLES[3] = {0.0f, 2.0943952f, 4.1887903f};

// The size of the polygon that levels 0 .. l-1 form, which level l (>= 1)
// doubles: 3 * 2^(l-1), computed in double precision as it always was.
static u32 circle_polygon_size(u32 l)
{
    // l - 1 is unsigned and would wrap at l = 0, so callers must rule that out first. l = 3 gives
    // exp2(2) * 3 = 12.
    return (u32)(exp2((f64)(l - 1)) * 3.0);
}

u32 buffgen_circle_vertex_count(u32 levels)
{
    return levels == 0 ? 0 : circle_polygon_size(levels);
}

u32 buffgen_circle_index_count(u32 levels)
{
    // Cutting a polygon of V vertices into triangles without adding vertices takes V - 2 of them,
    // hence 3V - 6 indices. Three levels give 12 vertices, 10 triangles and 30 indices.
    return levels == 0 ? 0 : 3 * buffgen_circle_vertex_count(levels) - 6;
}

u32 buffgen_circle_level_vertex_count(u32 l)
{
    // Counts only the vertices that level l adds: 3, 3, 6, 12 and so on. From level 1 on this is
    // also the size of the polygon the level refines, which buffgen_circle_corner relies on. The
    // shifted value fits 32 bits only up to l = 31.
    return l == 0 ? 3 : 3u << (l - 1);
}

u32 buffgen_circle_total_vertex_count(u32 levels)
{
    // The sum comes to the same number as buffgen_circle_vertex_count: three levels add 3 + 3 + 6
    // = 12.
    u32 total = 0;
    for (u32 l = 0; l < levels; l++)
        total += buffgen_circle_level_vertex_count(l);
    return total;
}

u32 buffgen_circle_level_triangle_count(u32 l)
{
    // Level 0 is the base triangle. Each later level puts one triangle on every edge of the
    // polygon so far, so it has as many triangles as new vertices.
    return l == 0 ? 1 : 3u << (l - 1);
}

// The vertex at position k of the polygon of N vertices (angle k * 2pi/N):
// even positions are the previous polygon's, odd ones the vertices that
// doubled it.
static u32 circle_polygon_vertex(u32 N, u32 k)
{
    // Halves the polygon until k turns odd, which marks the level that created the vertex, or
    // until the base triangle is reached. With N = 12, k = 3 is odd and gives 6 + 1 = 7, while k =
    // 2 becomes k = 1 of N = 6 and gives 3.
    while (N > 3) {
        if (k & 1)
            return N / 2 + (k - 1) / 2;
        N /= 2;
        k /= 2;
    }
    return k;
}

// Triangle j of level l joins polygon vertex j, the new vertex N + j between j and j + 1, and
// polygon vertex j + 1. At level 1, j = 2 gives (2, 5, 0), the last corner wrapping round.
u32 buffgen_circle_corner(u32 l, u32 j, u32 corner)
{
    if (l == 0)
        return corner;
    u32 N = buffgen_circle_level_vertex_count(l);
    if (corner == 0)
        return circle_polygon_vertex(N, j);
    if (corner == 1)
        return N + j;
    return circle_polygon_vertex(N, (j + 1) % N);
}

// Vertices are stored in the order the levels add them, not by angle, so buffgen_circle_corner has
// to translate angular positions into indices. Changing the order here means changing
// circle_polygon_vertex as well.
u32 buffgen_circle_positions(u64, f32 radius, u32 levels, vec3* out, u32 first)
{
    if (levels == 0)
        return 0;
    vec3 v = {radius, radius * 0.0f, radius * 0.0f};
    u32 k = first;
    for (f32 angle : CIRCLE_BASE_ANGLES)
        vec3_rotate_axis_angle(&out[k++], v, AXIS_Z, angle);
    for (u32 l = 1; l < levels; l++) {
        u32 N = circle_polygon_size(l);
        f32 step = MATH_TWO_PI / (f32)N;
        // The half step puts each new vertex midway between two neighbours of the polygon so far.
        // Level 1 has a step of 120 degrees and writes 60, 180 and 300.
        for (u32 j = 0; j < N; j++)
            vec3_rotate_axis_angle(&out[k++], v, AXIS_Z, (f32)j * step + step * 0.5f);
    }
    return k - first;
}

u32 buffgen_circle_indices(u32 levels, u32* out, u32 base, u32 first)
{
    if (levels == 0)
        return 0;
    u32 k = first;
    // Levels go out from coarse to fine, so the indices of a circle with fewer levels are a prefix
    // of this list.
    for (u32 l = 0; l < levels; l++)
        for (u32 j = 0; j < buffgen_circle_level_triangle_count(l); j++)
            for (u32 corner = 0; corner < 3; corner++)
                out[k++] = base + buffgen_circle_corner(l, j, corner);
    return k - first;
}

// ---------------------------------------------------------------------------
// Lathe.

u32 buffgen_lathe_vertex_count(u32 np, u32 ns)
{
    // The 2 stands for the end points on the axis, which all sectors share.
    return np == 0 ? 0 : np * ns + 2;
}

u32 buffgen_lathe_index_count(u32 np, u32 ns)
{
    // Each sector has one triangle at either end and 2 (np - 1) between them, so 2 np triangles.
    // np = 3 and ns = 4 give 72 indices.
    return 6 * np * ns;
}

// Writes the z0 end, then ns turned copies of the profile one after another, then the z1 end.
// Point p of copy s is therefore at 1 + s * np + p, the layout that R in buffgen_lathe_indices
// assumes.
u32 buffgen_lathe_positions(f32 z0, f32 z1, const vec3* profile, u32 np, u32 ns, vec3* out, u32 first)
{
    if (np == 0)
        return 0;
    u32 k = first;
    out[k++] = {0.0f, 0.0f, z0};
    for (u32 s = 0; s < ns; s++) {
        f32 angle = ((f32)s / (f32)ns) * MATH_TWO_PI;
        for (u32 p = 0; p < np; p++)
            vec3_rotate_axis_angle(&out[k++], profile[p], AXIS_Z, angle);
    }
    out[k++] = {0.0f, 0.0f, z1};
    return k - first;
}

u32 buffgen_lathe_indices(u32 np, u32 ns, u32* out, u32 base, u32 first)
{
    if (np == 0)
        return 0;
    // base is already part of P0, P1 and R, so the triangles below are put with a base of 0.
    const u32 P0 = base, P1 = base + 1 + ns * np;
    auto R = [&](u32 s, u32 p) {
        return base + 1 + s * np + p;
    };
    u32 k = first;
    for (u32 s = 0; s < ns; s++) {
        // The last sector joins back to copy 0, so no profile is stored twice at the seam.
        u32 t = (s + 1) % ns;
        k += buffgen_put_triangle(P0, R(s, 0), R(t, 0), out, 0, k);
        for (u32 p = 0; p + 1 < np; p++) {
            k += buffgen_put_triangle(R(s, p), R(s, p + 1), R(t, p), out, 0, k);
            k += buffgen_put_triangle(R(t, p), R(s, p + 1), R(t, p + 1), out, 0, k);
        }
        k += buffgen_put_triangle(R(t, np - 1), R(s, np - 1), P1, out, 0, k);
    }
    return k - first;
}

// ---------------------------------------------------------------------------
// Apex rings.

u32 buffgen_apex_rings_vertex_count(u32 n, u32 m)
{
    return n * m + 1;
}

u32 buffgen_apex_rings_index_count(u32 n, u32 m)
{
    // The fan at the apex has n triangles and each of the m - 1 bands has 2n, so n = 4 and m = 3
    // give 15 * 4 = 60 indices. m = 0 is a special case because 6 * m - 3 would wrap.
    return m == 0 ? 0 : (6 * m - 3) * n;
}

// Ring points are given relative to the apex, and each ring is lowered along z by its own entry in
// drops. The apex is written even when m is 0, matching the vertex count of 1.
u32 buffgen_apex_rings_positions(u32 n, u32 m, const vec3* rings, const f32* drops, const vec3* apex,
                                 vec3* out, u32 first)
{
    out[first] = *apex;
    for (u32 r = 0; r < m; r++)
        for (u32 i = 0; i < n; i++) {
            const vec3& p = rings[(size_t)r * n + i];
            out[first + 1 + r * n + i] = {p.x + apex->x, p.y + apex->y, (p.z + apex->z) - drops[r]};
        }
    return n * m + 1;
}

u32 buffgen_apex_rings_indices(u32 n, u32 m, u32* out, u32 base, u32 first)
{
    if (m == 0)
        return 0;
    auto V = [&](u32 r, u32 i) {
        return base + 1 + r * n + i;
    };
    u32 k = first;
    for (u32 i = 0; i < n; i++)
        k += buffgen_put_triangle(base, V(0, i), V(0, (i + 1) % n), out, 0, k);
    for (u32 r = 1; r < m; r++)
        for (u32 i = 0; i < n; i++) {
            u32 next = (i + 1) % n;
            u32 a = V(r - 1, i), a2 = V(r - 1, next), b = V(r, i), b2 = V(r, next);
            // The diagonals alternate around the ring.
            if (i & 1) {
                // Odd quads are cut along b-a2, even ones along a-b2. If n is odd, the last quad
                // and quad 0 are both even, so the alternation breaks at that seam.
                k += buffgen_put_triangle(a, b, a2, out, 0, k);
                k += buffgen_put_triangle(a2, b, b2, out, 0, k);
            } else {
                k += buffgen_put_triangle(a, b, b2, out, 0, k);
                k += buffgen_put_triangle(a, b2, a2, out, 0, k);
            }
        }
    return k - first;
}

// ---------------------------------------------------------------------------
// Sphere and teardrop: a pole, latitude rings of s vertices, and fans or
// bands between them.

static u32 pole_fan(u32 s, u32* out, u32 base, u32 k)
{
    // The result is the next write position, not a count, so the parts of a solid can be chained
    // by passing k along. The same holds for ring_band, cap_fan and side_band.
    for (u32 j = 0; j + 1 < s; j++)
        k += buffgen_put_triangle(0, 1 + j, 2 + j, out, base, k);
    // This closing triangle is written whatever s is, so callers must reject small values of s
    // first.
    k += buffgen_put_triangle(0, s, 1, out, base, k);
    return k;
}

// The band from ring A to the ring B = A + s below it.
static u32 ring_band(u32 A, u32 s, u32* out, u32 base, u32 k)
{
    // Works only if the two rings are stored back to back with s vertices each. Every quad is cut
    // along the diagonal from A + j to B + j + 1.
    u32 B = A + s;
    for (u32 j = 0; j + 1 < s; j++) {
        k += buffgen_put_triangle(A + j, B + j, B + j + 1, out, base, k);
        k += buffgen_put_triangle(A + j, B + j + 1, A + j + 1, out, base, k);
    }
    k += buffgen_put_triangle(A + s - 1, B + s - 1, B, out, base, k);
    k += buffgen_put_triangle(A + s - 1, B, A, out, base, k);
    return k;
}

u32 buffgen_sphere_vertex_count(u32 rings, u32 segments)
{
    // There are rings - 2 latitude rings plus two poles. The test for fewer than 3 comes first
    // because rings - 2 is unsigned.
    return rings < 3 || segments < 3 ? 0 : (rings - 2) * segments + 2;
}

u32 buffgen_sphere_index_count(u32 rings, u32 segments)
{
    // The pole fans have s triangles each and the rings - 3 bands 2s each, together 2s (rings -
    // 2). For rings = 4 and segments = 8 that is 96 indices.
    return rings < 3 || segments < 3 ? 0 : 6 * segments * (rings - 2);
}

// Holds the geometry for both the vec3 and the vec4 output. put receives an index counted from 0,
// and the caller's lambda adds first and converts the point.
template <typename Put>
static u32 sphere_vertices(const vec3* centre, f32 r, u32 rings, u32 segments, Put put)
{
    if (rings < 3 || segments < 3)
        return 0;
    u32 k = 0;
    // Adding 0.0f turns a negative zero in the centre into a positive one, while the subtraction
    // at the other pole keeps its sign. Dropping either can change the output bits.
    put(k++, {centre->x + 0.0f, centre->y + 0.0f, centre->z + r});
    f32 step = MATH_TWO_PI / (f32)segments;
    for (u32 i = 1; i <= rings - 2; i++) {
        f32 zc = cosf(((f32)i / (f32)rings) * MATH_PI) * r;
        // The ring radius follows from x * x + zc * zc = r * r. For rings = 4 and i = 1, zc and rr
        // are both about 0.707 r.
        f32 rr = sqrtf(r * r - zc * zc);
        for (u32 j = 0; j < segments; j++) {
            f32 a = (f32)j * step;
            put(k++, {centre->x + cosf(a) * rr, centre->y + sinf(a) * rr, centre->z + zc});
        }
    }
    put(k++, {centre->x - 0.0f, centre->y - 0.0f, centre->z - r});
    return k;
}

u32 buffgen_sphere_positions(const vec3* centre, f32 radius, u32 rings, u32 segments, vec3* out, u32 first)
{
    return sphere_vertices(centre, radius, rings, segments, [&](u32 k, vec3 p) { out[first + k] = p; });
}

u32 buffgen_sphere_positions4(const vec3* centre, f32 radius, u32 rings, u32 segments, vec4* out, u32 first)
{
    return sphere_vertices(centre, radius, rings, segments,
                           [&](u32 k, vec3 p) { out[first + k] = buffgen_vec4_from(p, 0.0f); });
}

u32 buffgen_sphere_indices(u32 rings, u32 segments, u32* out, u32 base, u32 first)
{
    if (rings < 3 || segments < 3)
        return 0;
    const u32 s = segments;
    u32 k = pole_fan(s, out, base, first);
    // With rings = 3 there is a single latitude ring and no band. Writing q + 3 < rings avoids an
    // unsigned subtraction.
    for (u32 q = 0; q + 3 < rings; q++)
        k = ring_band(1 + q * s, s, out, base, k);
    // L is the first vertex of the last ring, and P the lower pole right behind that ring.
    u32 L = 1 + (rings - 3) * s, P = L + s;
    for (u32 j = 0; j + 1 < s; j++)
        k += buffgen_put_triangle(L + j, P, L + j + 1, out, base, k);
    k += buffgen_put_triangle(L + s - 1, P, L, out, base, k);
    return k - first;
}

// Teardrop: the latitude rings stop at 3n/4 - 1.
static u32 drop_latitude_rings(u32 n)
{
    // n = 8 gives 24 / 4 - 1 = 5 rings. The smallest accepted n, 3, still gives 1, so the
    // subtraction does not wrap for callers that check n.
    return ((3 * n) >> 2) - 1;
}

u32 buffgen_drop_vertex_count(u32 n, u32 m)
{
    // One pole, the latitude rings and m copies of the tip: with n = 8 and m = 6 that is 1 + 30 +
    // 6 = 37.
    return n < 3 || m < 3 ? 0 : ((3 * n) >> 2) * m + 1;
}

u32 buffgen_drop_index_count(u32 n, u32 m)
{
    return n < 3 || m < 3 ? 0 : 6 * m * drop_latitude_rings(n);
}

// The drop lies along x: a sphere of radius size / 2 starting at -r, cut off after the last
// latitude ring and drawn out to a tip at 1.25 r.
u32 buffgen_drop_positions(f32 size, u32 n, u32 m, vec3* out, u32 first)
{
    if (n < 3 || m < 3)
        return 0;
    f32 r = size / 2.0f;
    u32 k = first;
    out[k++] = {-r, 0.0f, 0.0f};
    f32 step = MATH_TWO_PI / (f32)m;
    for (u32 i = 1; i <= drop_latitude_rings(n); i++) {
        f32 x = -r * cosf(((f32)i / (f32)n) * MATH_PI);
        f32 rr = sqrtf(r * r - x * x);
        for (u32 j = 0; j < m; j++) {
            f32 b = (f32)j * step;
            out[k++] = {x, -cosf(b) * rr, sinf(b) * rr};
        }
    }
    // The tip is stored m times at one position, so that each longitude can have its own normal
    // there.
    for (u32 j = 0; j < m; j++)
        out[k++] = {1.25f * r, 0.0f, 0.0f};
    return k - first;
}

// Visits pole, rings and tip copies in the same order as buffgen_drop_positions, so entry k is the
// normal of vertex k. Any change of order has to be made in both.
template <typename Put>
static u32 drop_normal_vectors(u32 n, u32 m, Put put)
{
    if (n < 3 || m < 3)
        return 0;
    u32 k = 0;
    put(k++, {-1.0f, 0.0f, 0.0f});
    f32 step = MATH_TWO_PI / (f32)m;
    const u32 rings = drop_latitude_rings(n);
    for (u32 i = 1; i <= rings; i++) {
        f32 c = cosf(((f32)i / (f32)n) * MATH_PI);
        f32 s = sqrtf(1.0f - c * c);
        for (u32 j = 0; j < m; j++) {
            f32 b = (f32)j * step;
            // Unit length already, since c * c + s * s = 1. On the rounded part this is the
            // position divided by r.
            put(k++, {-c, -cosf(b) * s, sinf(b) * s});
        }
    }
    // Each tip copy takes the normal of the last ring at its longitude.
    f32 c = cosf(((f32)rings / (f32)n) * MATH_PI);
    f32 s = sqrtf(1.0f - c * c);
    for (u32 j = 0; j < m; j++) {
        f32 b = (f32)j * step;
        put(k++, {-c, -cosf(b) * s, sinf(b) * s});
    }
    return k;
}

u32 buffgen_drop_normals(u32 n, u32 m, vec3* out, u32 first)
{
    return drop_normal_vectors(n, m, [&](u32 k, vec3 v) { out[first + k] = v; });
}

u32 buffgen_drop_normals4(u32 n, u32 m, vec4* out, u32 first)
{
    return drop_normal_vectors(n, m, [&](u32 k, vec3 v) { out[first + k] = buffgen_vec4_from(v, 0.0f); });
}

u32 buffgen_drop_indices(u32 n, u32 m, u32* out, u32 base, u32 first)
{
    if (n < 3 || m < 3)
        return 0;
    const u32 rings = drop_latitude_rings(n);
    u32 k = pole_fan(m, out, base, first);
    for (u32 q = 0; q + 1 < rings; q++)
        k = ring_band(1 + q * m, m, out, base, k);
    // L is the last latitude ring and T the row of tip copies. Each longitude uses its own copy T
    // + j, so one triangle per segment is enough.
    u32 L = 1 + (rings - 1) * m, T = L + m;
    for (u32 j = 0; j + 1 < m; j++)
        k += buffgen_put_triangle(L + j, T + j, L + j + 1, out, base, k);
    k += buffgen_put_triangle(L + m - 1, T + m - 1, L, out, base, k);
    return k - first;
}

// ---------------------------------------------------------------------------
// Torus, annulus and thick ring: the angle of segment k is (k / n) 2pi.

static f32 segment_angle(u32 k, u32 n)
{
    // Divides before multiplying, whereas the cylinders multiply k by a ready step. The two can
    // round differently, so swapping them may change vertex bits.
    return ((f32)k / (f32)n) * MATH_TWO_PI;
}

u32 buffgen_torus_vertex_count(u32 n, u32 m)
{
    return n * m;
}

u32 buffgen_torus_index_count(u32 n, u32 m)
{
    return 6 * n * m;
}

u32 buffgen_torus_positions(u64, f32 inner_radius, f32 outer_radius, u32 n, u32 m, vec3* out, u32 first)
{
    if (n == 0 || m == 0)
        return 0;
    // t is the radius of the tube and R the distance from the axis to the tube's middle. Inner 1
    // and outer 3 give t = 1 and R = 2.
    f32 t = (outer_radius - inner_radius) / 2.0f;
    f32 R = inner_radius + t;
    for (u32 i = 0; i < n; i++) {
        f32 a = segment_angle(i, n);
        f32 ca = cosf(a), sa = sinf(a);
        for (u32 j = 0; j < m; j++) {
            f32 b = segment_angle(j, m);
            f32 cb = cosf(b), sb = sinf(b);
            // Section i holds m consecutive vertices, and buffgen_torus_indices depends on this i
            // * m + j order.
            out[first + i * m + j] = {ca * R + (ca * cb) * t, sa * R + (cb * sa) * t, sb * t};
        }
    }
    return n * m;
}

// Takes no first, unlike the sphere's version: writing starts at out[0], and base only shifts the
// index values.
u32 buffgen_torus_indices(u32 n, u32 m, u32* out, u32 base)
{
    u32 k = 0;
    for (u32 i = 0; i < n; i++) {
        // K and N are the starts of this section and the next. Both directions wrap by modulo, so
        // no seam vertices are stored.
        u32 K = base + i * m, N = base + ((i + 1) % n) * m;
        for (u32 j = 0; j < m; j++) {
            u32 j2 = (j + 1) % m;
            k += buffgen_put_triangle(N + j, N + j2, K + j, out, 0, k);
            k += buffgen_put_triangle(K + j, N + j2, K + j2, out, 0, k);
        }
    }
    return k;
}

u32 buffgen_annulus_vertex_count(u32 n)
{
    return 2 * n;
}

u32 buffgen_annulus_index_count(u32 n)
{
    return 6 * n;
}

u32 buffgen_annulus_positions(u64, f32 inner_radius, f32 outer_radius, u32 n, vec3* out, u32 first)
{
    for (u32 k = 0; k < n; k++) {
        f32 a = segment_angle(k, n);
        f32 c = cosf(a), s = sinf(a);
        out[first + 2 * k] = {c * outer_radius, s * outer_radius, 0.0f};
        out[first + 2 * k + 1] = {c * inner_radius, s * inner_radius, 0.0f};
    }
    return 2 * n;
}

u32 buffgen_annulus_indices(u32 n, u32* out, u32 base)
{
    u32 w = 0;
    for (u32 k = 0; k < n; k++) {
        u32 O = base + 2 * k, I = O + 1;
        u32 O2 = base + 2 * ((k + 1) % n), I2 = O2 + 1;
        w += buffgen_put_triangle(O2, I, I2, out, 0, w);
        w += buffgen_put_triangle(O2, O, I, out, 0, w);
    }
    return w;
}

u32 buffgen_ring_vertex_count(u32 n)
{
    return 4 * n;
}

u32 buffgen_ring_index_count(u32 n)
{
    // Four sides of two triangles each make 8 triangles, or 24 indices, per segment.
    return 24 * n;
}

u32 buffgen_ring_positions(u64, f32 inner_radius, f32 outer_radius, f32 height, u32 n, vec3* out, u32 first)
{
    f32 hh = height / 2.0f;
    for (u32 k = 0; k < n; k++) {
        f32 a = segment_angle(k, n);
        f32 c = cosf(a), s = sinf(a);
        vec3* v = &out[first + 4 * k];
        // The corner order goes round the cross-section. The index code joins corner q to q + 1,
        // so reordering these four lines would turn its walls into diagonals.
        v[0] = {c * outer_radius, s * outer_radius, -hh};
        v[1] = {c * outer_radius, s * outer_radius, hh};
        v[2] = {c * inner_radius, s * inner_radius, hh};
        v[3] = {c * inner_radius, s * inner_radius, -hh};
    }
    return 4 * n;
}

u32 buffgen_ring_indices(u32 n, u32* out, u32 base)
{
    u32 w = 0;
    for (u32 k = 0; k < n; k++) {
        u32 K = base + 4 * k, N = base + 4 * ((k + 1) % n);
        // Cross-section edges: outer wall, top, inner wall, bottom.
        for (u32 q = 0; q < 4; q++) {
            u32 q2 = (q + 1) % 4;
            w += buffgen_put_triangle(N + q, N + q2, K + q, out, 0, w);
            w += buffgen_put_triangle(K + q, N + q2, K + q2, out, 0, w);
        }
    }
    return w;
}

// ---------------------------------------------------------------------------
// Cylinders: rings of n at the angles k (2pi / n).

// Ring vertices at radius r and height z about centre.
static void cylinder_ring(const vec3* centre, f32 r, f32 z, u32 n, vec3* out)
{
    f32 step = MATH_TWO_PI / (f32)n;
    for (u32 k = 0; k < n; k++) {
        f32 a = (f32)k * step;
        out[k] = {centre->x + cosf(a) * r, centre->y + sinf(a) * r, z};
    }
}

static u32 two_rings(const vec3* centre, f32 radius, f32 height, u32 n, vec3* out, u32 first)
{
    f32 hh = height / 2.0f;
    // The upper ring comes first. cap_fan and side_band are then called with ring 0 on top, which
    // fixes the way the triangles face.
    cylinder_ring(centre, radius, centre->z + hh, n, &out[first]);
    cylinder_ring(centre, radius, centre->z + -hh, n, &out[first + n]);
    return 2 * n;
}

// The cap fan on the ring at A: (A, A + k, A + k + 1) seen from above, or
// the reverse for a bottom cap.
static u32 cap_fan(u32 A, u32 n, bool bottom, u32* out, u32 base, u32 k)
{
    // The fan starts from a ring vertex instead of a centre, so a cap has n - 2 triangles and adds
    // no vertices.
    for (u32 j = 1; j + 1 < n; j++)
        k += bottom ? buffgen_put_triangle(A, A + j + 1, A + j, out, base, k)
                    : buffgen_put_triangle(A, A + j, A + j + 1, out, base, k);
    return k;
}

// The side band from ring A down to the ring B = A + n.
static u32 side_band(u32 A, u32 n, u32* out, u32 base, u32 k)
{
    // Cuts each quad from B + j to A + j + 1, the other diagonal from ring_band, so the two are
    // not interchangeable index for index.
    u32 B = A + n;
    for (u32 j = 0; j + 1 < n; j++) {
        k += buffgen_put_triangle(A + j, B + j, A + j + 1, out, base, k);
        k += buffgen_put_triangle(A + j + 1, B + j, B + j + 1, out, base, k);
    }
    k += buffgen_put_triangle(A + n - 1, B + n - 1, A, out, base, k);
    k += buffgen_put_triangle(A, B + n - 1, B, out, base, k);
    return k;
}

u32 buffgen_cylinder_vertex_count(u32 n)
{
    return n < 3 ? 0 : 2 * n;
}

u32 buffgen_cylinder_index_count(u32 n)
{
    // Two caps of n - 2 triangles and 2n side triangles make 4n - 4. n = 8 gives 84 indices.
    return n < 3 ? 0 : 12 * n - 12;
}

u32 buffgen_cylinder_positions(const vec3* centre, f32 radius, f32 height, u32 n, vec3* out, u32 first)
{
    return n < 3 ? 0 : two_rings(centre, radius, height, n, out, first);
}

u32 buffgen_cylinder_indices(u32 n, u32* out, u32 base, u32 first)
{
    if (n < 3)
        return 0;
    u32 k = cap_fan(0, n, false, out, base, first);
    k = side_band(0, n, out, base, k);
    k = cap_fan(n, n, true, out, base, k);
    return k - first;
}

u32 buffgen_tube_vertex_count(u32 n)
{
    return 2 * n;
}

u32 buffgen_tube_index_count(u32 n)
{
    return 6 * n;
}

u32 buffgen_tube_positions(const vec3* centre, f32 radius, f32 height, u32 n, vec3* out, u32 first)
{
    return two_rings(centre, radius, height, n, out, first);
}

u32 buffgen_tube_normals(u32 n, vec3* out, u32 first)
{
    // The angles match cylinder_ring, and the lower ring repeats the upper one's normals. They
    // have no z part because a tube has only its side wall.
    f32 step = MATH_TWO_PI / (f32)n;
    for (u32 k = 0; k < n; k++) {
        f32 a = (f32)k * step;
        out[first + k] = {cosf(a), sinf(a), 0.0f};
        out[first + n + k] = out[first + k];
    }
    return 2 * n;
}

u32 buffgen_tube_indices(u32 n, u32* out, u32 base, u32 first)
{
    // side_band writes its two closing triangles even for n = 0, with indices that would have
    // wrapped, so that case has to stop here.
    if (n == 0)
        return 0;
    return side_band(0, n, out, base, first) - first;
}

u32 buffgen_bevel_cylinder_vertex_count(u32 n)
{
    return n < 3 ? 0 : 4 * n;
}

u32 buffgen_bevel_cylinder_index_count(u32 n)
{
    // Two caps of n - 2 triangles and three bands of 2n make 8n - 4 triangles.
    return n < 3 ? 0 : 24 * n - 12;
}

u32 buffgen_bevel_cylinder_positions(const vec3* centre, f32 radius, f32 height, f32 bevel, u32 n, vec3* out,
                                     u32 first)
{
    if (n < 3)
        return 0;
    f32 hh = height / 2.0f;
    f32 top = centre->z + hh, bottom = centre->z - hh;
    // Four rings from top to bottom, the outer two drawn in by the bevel. Radius 2, height 4 and
    // bevel 0.5 about the origin give radius and z of (1.5, 2), (2, 1.5), (2, -1.5) and (1.5, -2).
    cylinder_ring(centre, radius - bevel, top, n, &out[first]);
    cylinder_ring(centre, radius, top - bevel, n, &out[first + n]);
    cylinder_ring(centre, radius, bottom + bevel, n, &out[first + 2 * n]);
    cylinder_ring(centre, radius - bevel, bottom, n, &out[first + 3 * n]);
    return 4 * n;
}

u32 buffgen_bevel_cylinder_indices(u32 n, u32* out, u32 base, u32 first)
{
    if (n < 3)
        return 0;
    u32 k = cap_fan(0, n, false, out, base, first);
    // Band s joins ring s to ring s + 1: the upper slope, the wall, then the lower slope.
    for (u32 s = 0; s < 3; s++)
        k = side_band(s * n, n, out, base, k);
    k = cap_fan(3 * n, n, true, out, base, k);
    return k - first;
}
