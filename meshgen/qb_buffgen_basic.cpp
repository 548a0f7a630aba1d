// Small families: the segment tube, the fixed triangle, quads, the regular
// grid, random triangles, the axes gizmo and the path tube.
#include "meshgen/qb_buffgen.h"

#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen_internal.h"

#include <cmath>

// Within this of +X or -X a segment takes (0, -1, 0) as its reference: the
// cross product with +X would vanish.
static const f32 SEGMENT_AXIS_EPSILON = 1e-6f;

// Builds the two unit vectors the tube code works from: dir along the segment from p0 to p1, and
// side perpendicular to it. A segment along +Z gives dir (0, 0, 1) and, crossed with (1, 0, 0),
// side (0, 1, 0). One along +X switches to the other reference and gets side (0, 0, -1).
SegmentFrame buffgen_segment_frame(const vec3* p0, const vec3* p1)
{
    SegmentFrame frame;
    vec3 d;
    vec3_sub(&d, *p1, *p0);
    vec3_normalize(&frame.dir, d);
    const vec3& dir = frame.dir;
    bool along_x =
        (fabsf(dir.x - 1.0f) < SEGMENT_AXIS_EPSILON || fabsf(dir.x + 1.0f) < SEGMENT_AXIS_EPSILON) &&
        fabsf(dir.y) < SEGMENT_AXIS_EPSILON && fabsf(dir.z) < SEGMENT_AXIS_EPSILON;
    vec3 reference = along_x ? vec3{0.0f, -1.0f, 0.0f} : vec3{1.0f, 0.0f, 0.0f};
    vec3 side;
    // The cross product of two unit vectors is only as long as the sine of the angle between them,
    // so side has to be normalized before it can serve as a radius direction or a normal.
    vec3_cross(&side, dir, reference);
    vec3_normalize(&frame.side, side);
    return frame;
}

// ---------------------------------------------------------------------------
// Segment tube.

u32 buffgen_segment_tube_vertex_count(u32 n)
{
    // Two rings of n vertices. The seam vertex is not duplicated, because the index code wraps
    // back to the start of the ring.
    return 2 * n;
}

u32 buffgen_segment_tube_index_count(u32 n)
{
    return 6 * n;
}

// Ring vertex i of the tube: v turned about dir by i steps.
static vec3 tube_ring_offset(const SegmentFrame& frame, vec3 v, u32 i, f32 step)
{
    vec3 r;
    return *vec3_rotate_axis_angle(&r, v, frame.dir, (f32)i * step);
}

// Shared loop behind the tube positions and normals. It passes put a running number k from 0 to 2n
// - 1, with the ring at p0 first, then the ring at p1. Both rings use the same angles, so vertex i
// and vertex n + i lie on one line parallel to dir. With add_points false the bare offsets come
// out, which is what normals need.
template <typename Put>
static u32 segment_tube_rings(const vec3* p0, const vec3* p1, u32 n, vec3 v, const SegmentFrame& frame,
                              bool add_points, Put put)
{
    // Returning early keeps the step below from dividing by zero.
    if (n == 0)
        return 0;
    f32 step = MATH_TWO_PI / (f32)n;
    for (u32 ring = 0; ring < 2; ring++) {
        const vec3* p = ring == 0 ? p0 : p1;
        for (u32 i = 0; i < n; i++) {
            vec3 r = tube_ring_offset(frame, v, i, step);
            if (add_points)
                vec3_add(&r, *p, r);
            put(ring * n + i, r);
        }
    }
    return 2 * n;
}

static vec3 tube_radius_vector(const SegmentFrame& frame, f32 diameter)
{
    vec3 v;
    return *vec3_mul_scalar(&v, frame.side, diameter * 0.5f);
}

// Fills out[first] to out[first + 2n - 1] and returns the number written, so a caller can add it
// to its offset and append another tube, as buffgen_tube_path_positions does.
u32 buffgen_segment_tube_positions(const vec3* p0, const vec3* p1, u32 n, f32 diameter, vec3* out, u32 first)
{
    SegmentFrame frame = buffgen_segment_frame(p0, p1);
    return segment_tube_rings(p0, p1, n, tube_radius_vector(frame, diameter), frame, true,
                              [&](u32 k, vec3 p) { out[first + k] = p; });
}

u32 buffgen_segment_tube_positions4(const vec3* p0, const vec3* p1, u32 n, f32 diameter, vec4* out, u32 first)
{
    SegmentFrame frame = buffgen_segment_frame(p0, p1);
    return segment_tube_rings(p0, p1, n, tube_radius_vector(frame, diameter), frame, true,
                              [&](u32 k, vec3 p) { out[first + k] = buffgen_vec4_from(p, 0.0f); });
}

// Turns the unit side vector itself instead of the scaled radius, so the results are radial
// normals that need no further normalizing. The order matches the positions, and both rings get
// the same normals.
u32 buffgen_segment_tube_normals(const vec3* p0, const vec3* p1, u32 n, vec3* out, u32 first)
{
    SegmentFrame frame = buffgen_segment_frame(p0, p1);
    return segment_tube_rings(p0, p1, n, frame.side, frame, false,
                              [&](u32 k, vec3 p) { out[first + k] = p; });
}

u32 buffgen_segment_tube_normals4(const vec3* p0, const vec3* p1, u32 n, vec4* out, u32 first)
{
    SegmentFrame frame = buffgen_segment_frame(p0, p1);
    return segment_tube_rings(p0, p1, n, frame.side, frame, false,
                              [&](u32 k, vec3 p) { out[first + k] = buffgen_vec4_from(p, 0.0f); });
}

// Two triangles per side and no end caps. base is added to the vertex numbers, while first only
// shifts where they are stored. With n = 3 and base 0, the last side (k = 2) wraps to next = 0 and
// gives 2, 0, 5 and 5, 0, 3.
u32 buffgen_segment_tube_indices(u32 n, u32* out, u32 base, u32 first)
{
    for (u32 k = 0; k < n; k++) {
        u32 next = k + 1 < n ? k + 1 : 0;
        u32 a = base + k, a_next = base + next;
        u32 b = base + n + k, b_next = base + n + next;
        u32* t = &out[first + 6 * k];
        t[0] = a;
        t[1] = a_next;
        t[2] = b;
        t[3] = b;
        t[4] = a_next;
        t[5] = b_next;
    }
    return 6 * n;
}

// ---------------------------------------------------------------------------
// Triangle and quads.

static const vec3 TRIANGLE_CORNERS[3] = {{0.0f, 2.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}};

u32 buffgen_triangle_vertex_count()
{
    return 3;
}

u32 buffgen_triangle_index_count()
{
    return 3;
}

u32 buffgen_triangle_positions2(vec2* out, u32 first)
{
    for (u32 i = 0; i < 3; i++)
        out[first + i] = {TRIANGLE_CORNERS[i].x, TRIANGLE_CORNERS[i].y};
    return 3;
}

// A right triangle in the z = 0 plane with legs of length 2, counter-clockwise when seen from +Z.
u32 buffgen_triangle_positions(vec3* out, u32 first)
{
    for (u32 i = 0; i < 3; i++)
        out[first + i] = TRIANGLE_CORNERS[i];
    return 3;
}

u32 buffgen_triangle_positions4(vec4* out, u32 first)
{
    for (u32 i = 0; i < 3; i++)
        out[first + i] = buffgen_vec4_from(TRIANGLE_CORNERS[i], 1.0f);
    return 3;
}

u32 buffgen_triangle_indices(u32* out, u32 base, u32 first)
{
    out[first] = base;
    out[first + 1] = base + 1;
    out[first + 2] = base + 2;
    return 3;
}

u32 buffgen_quad_vertex_count()
{
    return 4;
}

u32 buffgen_quad_index_count()
{
    return 6;
}

// Corners go row by row, the y1 row first, and not around the perimeter. Joining them in sequence
// would cross the rectangle.
u32 buffgen_quad_rect_positions2(f32 x0, f32 x1, f32 y0, f32 y1, vec2* out, u32 first)
{
    out[first] = {x0, y1};
    out[first + 1] = {x1, y1};
    out[first + 2] = {x0, y0};
    out[first + 3] = {x1, y0};
    return 4;
}

u32 buffgen_quad_rect_positions(f32 x0, f32 x1, f32 y0, f32 y1, vec3* out, u32 first)
{
    out[first] = {x0, y1, 0.0f};
    out[first + 1] = {x1, y1, 0.0f};
    out[first + 2] = {x0, y0, 0.0f};
    out[first + 3] = {x1, y0, 0.0f};
    return 4;
}

u32 buffgen_quad_positions(const vec3* a, const vec3* b, const vec3* c, const vec3* d, vec3* out, u32 first)
{
    out[first] = *a;
    out[first + 1] = *b;
    out[first + 2] = *c;
    out[first + 3] = *d;
    return 4;
}

u32 buffgen_quad_positions4(const vec3* a, const vec3* b, const vec3* c, const vec3* d, vec4* out, u32 first)
{
    out[first] = buffgen_vec4_from(*a, 0.0f);
    out[first + 1] = buffgen_vec4_from(*b, 0.0f);
    out[first + 2] = buffgen_vec4_from(*c, 0.0f);
    out[first + 3] = buffgen_vec4_from(*d, 0.0f);
    return 4;
}

// A constant +Z, which suits the rectangles in the z = 0 plane. The corners given to
// buffgen_quad_positions play no part in it.
u32 buffgen_quad_normals(vec3* out, u32 first)
{
    for (u32 i = 0; i < 4; i++)
        out[first + i] = {0.0f, 0.0f, 1.0f};
    return 4;
}

u32 buffgen_quad_normals4(vec4* out, u32 first)
{
    for (u32 i = 0; i < 4; i++)
        out[first + i] = {0.0f, 0.0f, 1.0f, 0.0f};
    return 4;
}

u32 buffgen_quad_indices(u32* out, u32 base, u32 first)
{
    return buffgen_standard_quad(base, out, first);
}

// Each quad owns 4 vertices and 6 indices, so quad 2 refers to vertices from base + 8 and is
// stored from first + 12.
u32 buffgen_quads_indices(u32 count, u32* out, u32 base, u32 first)
{
    for (u32 q = 0; q < count; q++)
        buffgen_standard_quad(base + 4 * q, out, first + 6 * q);
    return 6 * count;
}

// Unindexed form of the rectangle: corners 0, 1, 2 and then 1, 3, 2 in the order of
// buffgen_quad_rect_positions2, with the diagonal's two corners repeated. Both triangles wind the
// same way.
u32 buffgen_quad_triangles2(f32 x0, f32 x1, f32 y0, f32 y1, vec2* out, u32 first)
{
    out[first] = {x0, y1};
    out[first + 1] = {x1, y1};
    out[first + 2] = {x0, y0};
    out[first + 3] = {x1, y1};
    out[first + 4] = {x1, y0};
    out[first + 5] = {x0, y0};
    return 6;
}

// ---------------------------------------------------------------------------
// Regular grid.

u32 buffgen_grid_vertex_count(u32 nx, u32 ny)
{
    // nx and ny count cells, and a row of nx cells has nx + 1 points. The zero test is needed
    // because nx = 0 would otherwise still count one column of points, while the position and
    // index functions write nothing.
    if (nx == 0 || ny == 0)
        return 0;
    return (nx + 1) * (ny + 1);
}

u32 buffgen_grid_index_count(u32 nx, u32 ny)
{
    return 6 * nx * ny;
}

// Writes points row by row with x changing fastest, the layout buffgen_grid_indices relies on.
// Both loops include their upper bound, so the far edges are covered: with nx = 4, x0 = 0 and x1 =
// 2, i = 3 gives x = 1.5 and i = 4 gives 2.
u32 buffgen_grid_positions(u64 nx, u64 ny, f32 x0, f32 x1, f32 y0, f32 y1, vec3* out, u32 first)
{
    if (nx == 0 || ny == 0)
        return 0;
    for (u64 j = 0; j <= ny; j++) {
        f32 y = ((f32)j / (f32)ny) * (y1 - y0) + y0;
        for (u64 i = 0; i <= nx; i++) {
            f32 x = ((f32)i / (f32)nx) * (x1 - x0) + x0;
            out[first + j * (nx + 1) + i] = {x, y, 0.0f};
        }
    }
    return (u32)((nx + 1) * (ny + 1));
}

u32 buffgen_grid_indices(u64 nx, u64 ny, u32* out, u32 base, u32 first)
{
    if (nx == 0 || ny == 0)
        return 0;
    u64 k = first;
    for (u64 j = 0; j < ny; j++)
        for (u64 i = 0; i < nx; i++) {
            // The row stride is nx + 1 points, not nx. With nx = 2 and base 0, cell i = 0, j = 1
            // has a = 3 and b = 6, giving triangles 3, 6, 4 and 4, 6, 7.
            u32 a = base + (u32)(j * (nx + 1) + i);
            u32 b = a + (u32)nx + 1;
            out[k++] = a;
            out[k++] = b;
            out[k++] = a + 1;
            out[k++] = a + 1;
            out[k++] = b;
            out[k++] = b + 1;
        }
    return (u32)(6 * nx * ny);
}

// ---------------------------------------------------------------------------
// Random triangles.

u32 buffgen_random_tris_vertex_count(u32 n)
{
    return 3 * n;
}

u32 buffgen_random_tris_index_count(u32 n)
{
    return 3 * n;
}

// Every vertex takes three draws in x, y, z order, 9n in all, so reordering them would change the
// triangles obtained from a given random sequence. No vertices are shared.
u32 buffgen_random_tris_positions(f32 scale, u32 n, vec3* out, u32 first)
{
    for (u64 i = 0; i < 3 * (u64)n; i++) {
        f32 x = rand_float() * scale;
        f32 y = rand_float() * scale;
        f32 z = rand_float() * scale;
        out[first + i] = {x, y, z};
    }
    return 3 * n;
}

// n counts triangles, not indices. The plain run of numbers fits vertex data without sharing, such
// as the random triangles above.
u32 buffgen_sequential_indices(u32 n, u32* out, u32 base, u32 first)
{
    for (u32 i = 0; i < 3 * n; i++)
        out[first + i] = base + i;
    return 3 * n;
}

// ---------------------------------------------------------------------------
// Axes gizmo.

static const vec3 AXES_COLOURS[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};

u32 buffgen_axes_vertex_count()
{
    return 24;
}

u32 buffgen_axes_index_count()
{
    return 108;
}

// Each bar runs from -w to 1 along its own axis and from -w to w across it, so all three overlap
// around the origin. The X, Y, Z order must stay in step with AXES_COLOURS, since the colour
// functions pick a bar by vertex number.
u32 buffgen_axes_positions(f32 w, vec3* out, u32 first)
{
    buffgen_box8_positions(-w, 1.0f, -w, w, -w, w, out, first);
    buffgen_box8_positions(-w, w, -w, 1.0f, -w, w, out, first + 8);
    buffgen_box8_positions(-w, w, -w, w, -w, 1.0f, out, first + 16);
    return 24;
}

u32 buffgen_axes_corner_normals(vec3* out, u32 first)
{
    for (u32 bar = 0; bar < 3; bar++)
        buffgen_box8_corner_normals(out, first + 8 * bar);
    return 24;
}

u32 buffgen_axes_colors(vec3* out, u32 first)
{
    // i / 8 is the bar number: vertices 0 to 7 are red, 8 to 15 green and 16 to 23 blue.
    for (u32 i = 0; i < 24; i++)
        out[first + i] = AXES_COLOURS[i / 8];
    return 24;
}

u32 buffgen_axes_colors4(vec4* out, u32 first)
{
    for (u32 i = 0; i < 24; i++)
        out[first + i] = buffgen_vec4_from(AXES_COLOURS[i / 8], 1.0f);
    return 24;
}

u32 buffgen_axes_indices(u32* out, u32 base, u32 first)
{
    // Bar 2 refers to vertices from base + 16 and stores its 36 indices from first + 72.
    for (u32 bar = 0; bar < 3; bar++)
        buffgen_box8_indices(out, base + 8 * bar, first + 36 * bar);
    return 108;
}

// ---------------------------------------------------------------------------
// Path tube.

u32 buffgen_tube_path_vertex_count(u32 n)
{
    // n points make n - 1 segments, each with two rings of 3 vertices. The test for n < 2 also
    // stops the unsigned subtraction from wrapping at n = 0.
    return n < 2 ? 0 : 6 * n - 6;
}

u32 buffgen_tube_path_index_count(u32 n)
{
    // Bands of 18 indices: n - 1 along the segments and n - 2 across the joints. For n = 4 that is
    // 54 + 36 = 90.
    return n < 2 ? 0 : 36 * n - 54;
}

u32 buffgen_tube_path_positions(f32 diameter, const vec3* points, u32 n, vec3* out)
{
    u32 written = 0;
    // Comparing i + 1 with n, instead of i with n - 1, makes an empty path write nothing, as n - 1
    // would wrap. Interior points get two rings, one from each adjoining segment with its own
    // frame.
    for (u32 i = 0; i + 1 < n; i++)
        written += buffgen_segment_tube_positions(&points[i], &points[i + 1], 3, diameter, out, written);
    return written;
}

// The three side quads between the ring at vertex a and the ring at a + 3.
static u32 path_ring_band(u32 a, u32* out)
{
    // The same triangles as buffgen_segment_tube_indices with n = 3, written out as a table.
    const u32 pattern[18] = {0, 1, 3, 3, 1, 4, 1, 2, 4, 4, 2, 5, 2, 0, 5, 5, 0, 3};
    for (u32 i = 0; i < 18; i++)
        out[i] = a + pattern[i];
    return 18;
}

u32 buffgen_tube_path_indices(u32 n, u32* out)
{
    u32 written = 0;
    for (u32 i = 0; i + 1 < n; i++) {
        written += path_ring_band(6 * i, &out[written]);
        // Bridges the end ring of segment i, at 6i + 3, to the start ring of segment i + 1, at 6i
        // + 6. The last segment has no successor, so it gets no bridge.
        if (i + 2 < n)
            written += path_ring_band(6 * i + 3, &out[written]);
    }
    return written;
}
