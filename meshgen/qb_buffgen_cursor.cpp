// Small fixed meshes: the cursor (bars and face squares), the cube pair and
// the plate.
#include "meshgen/qb_buffgen.h"

#include "meshgen/qb_buffgen_internal.h"

// ---------------------------------------------------------------------------
// Cursor.

static const u32 CURSOR_BARS_VERTICES = 72;
// Three boxes of 24 vertices and 36 indices each, one per bar.
static const u32 CURSOR_BARS_INDICES = 108;
static const u32 CURSOR_SQUARES_VERTICES = 24;
// Six quads of two triangles: each of the three squares has a front and a back, so it is seen from
// both sides.
static const u32 CURSOR_SQUARES_INDICES = 36;

// Mode 1 gives bars, 2 squares and 3 both. With any other value both tests fail, so the counts are
// 0 and the writers below write nothing.
static bool cursor_has_bars(u64 mode)
{
    return mode == 1 || mode == 3;
}

static bool cursor_has_squares(u64 mode)
{
    return mode == 2 || mode == 3;
}

u32 buffgen_cursor_vertex_count(u64 mode)
{
    return (cursor_has_bars(mode) ? CURSOR_BARS_VERTICES : 0) +
           (cursor_has_squares(mode) ? CURSOR_SQUARES_VERTICES : 0);
}

u32 buffgen_cursor_index_count(u64 mode)
{
    return (cursor_has_bars(mode) ? CURSOR_BARS_INDICES : 0) +
           (cursor_has_squares(mode) ? CURSOR_SQUARES_INDICES : 0);
}

// The fractions place the cursor in a box of side s centred on the origin: with s = 2 and fx =
// 0.75, px is 0.5. Each bar runs the whole box along one axis and is w thick across the other two.
// The order is the z bar, the y bar, then the x bar.
static u32 cursor_bars(f32 s, f32 w, f32 fx, f32 fy, f32 fz, vec3* out, u32 first)
{
    f32 hs = s / 2.0f, hw = w / 2.0f;
    f32 px = (fx - 0.5f) * s, py = (fy - 0.5f) * s, pz = (fz - 0.5f) * s;
    buffgen_cube_positions(px - hw, px + hw, py - hw, py + hw, -hs, hs, out, first);
    buffgen_cube_positions(px - hw, px + hw, -hs, hs, pz - hw, pz + hw, out, first + 24);
    buffgen_cube_positions(-hs, hs, py - hw, py + hw, pz - hw, pz + hw, out, first + 48);
    return CURSOR_BARS_VERTICES;
}

// The square's corners in its plane, as (u, v) signs of the half size: the
// front, then its back side.
static const i8 CURSOR_SQUARE_CORNERS[8][2] = {
    {-1, -1}, {1, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}, {1, 1}, {-1, 1},
};

// Writes one square per axis, near the box face that the fraction leans toward and larger the
// closer it gets. With t = 0.75, e is 0.5, so the square lies at 0.49s and its half size h is
// 0.25s. At t = 0.5 it shrinks to a point but still fills its 8 vertices, which keeps the counts
// fixed.
static u32 cursor_squares(f32 s, f32 fx, f32 fy, f32 fz, vec3* out, u32 first)
{
    const f32 fractions[3] = {fx, fy, fz};
    for (u32 axis = 0; axis < 3; axis++) {
        f32 t = fractions[axis];
        f32 e, plane;
        if (t >= 0.5f) {
            e = 2.0f * t - 1.0f;
            // The inset of s / 100 keeps the square just inside the box face instead of in the
            // same plane.
            plane = s / 2.0f - s / 100.0f;
        } else {
            e = 1.0f - 2.0f * t;
            plane = s / 100.0f - s / 2.0f;
        }
        f32 h = (e * s) / 2.0f;
        for (u32 v = 0; v < 8; v++) {
            f32 u = CURSOR_SQUARE_CORNERS[v][0] < 0 ? -h : h;
            f32 w = CURSOR_SQUARE_CORNERS[v][1] < 0 ? -h : h;
            vec3& p = out[first + 8 * axis + v];
            // The x square spans (y, z), the y square (x, z), the z square (x, y).
            if (axis == 0)
                p = {plane, u, w};
            else if (axis == 1)
                p = {u, plane, w};
            else
                p = {u, w, plane};
        }
    }
    return CURSOR_SQUARES_VERTICES;
}

// Bars come before squares here, in the normals and in the indices. The three must keep the same
// order, or normals and triangles would refer to the wrong vertices.
u32 buffgen_cursor_positions(u64 mode, f32 s, f32 w, f32 fx, f32 fy, f32 fz, vec3* out, u32 first)
{
    u32 k = first;
    if (cursor_has_bars(mode))
        k += cursor_bars(s, w, fx, fy, fz, out, k);
    if (cursor_has_squares(mode))
        k += cursor_squares(s, fx, fy, fz, out, k);
    return k - first;
}

// Each square's front and back normals; the front faces the way its
// triangles do.
static const vec3 CURSOR_SQUARE_NORMALS[6] = {
    {-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f},  {0.0f, 1.0f, 0.0f},
    {0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f},
};

// Walks the normals in vertex order and hands each to put with a slot counted from 0, so the
// three-float and four-float forms share one order. The callers add their own offset.
template <typename Put>
static u32 cursor_normal_vectors(u64 mode, Put put)
{
    u32 k = 0;
    if (cursor_has_bars(mode)) {
        // The bars are boxes along the axes that differ only in size and place, so one set of 24
        // normals serves all three.
        vec3 cube[24];
        buffgen_cube_normals(cube, 0);
        for (u32 bar = 0; bar < 3; bar++)
            for (u32 v = 0; v < 24; v++)
                put(k++, cube[v]);
    }
    // Four vertices share a normal: v 0-3 take entry 0, v 4-7 entry 1. The y pair starts with the
    // positive normal, unlike x and z, because its in-plane axes (x, z) have the opposite
    // handedness.
    if (cursor_has_squares(mode))
        for (u32 v = 0; v < CURSOR_SQUARES_VERTICES; v++)
            put(k++, CURSOR_SQUARE_NORMALS[v / 4]);
    return k;
}

u32 buffgen_cursor_normals(u64 mode, vec3* out, u32 first)
{
    return cursor_normal_vectors(mode, [&](u32 k, vec3 n) { out[first + k] = n; });
}

u32 buffgen_cursor_normals4(u64 mode, f32* out, u32 first)
{
    return cursor_normal_vectors(mode, [&](u32 k, vec3 n) {
        // first counts vertices, not floats. It is widened before the multiplication so that 4 *
        // slot does not wrap at 32 bits where size_t is wider.
        f32* e = &out[4 * ((size_t)first + k)];
        e[0] = n.x;
        e[1] = n.y;
        e[2] = n.z;
        e[3] = 0.0f;
    });
}

// base is the number of the cursor's first vertex and first the slot in out. Since vertex moves on
// only past bars that exist, the squares start at base + 72 in mode 3 but at base in mode 2.
u32 buffgen_cursor_indices(u64 mode, u32* out, u32 base, u32 first)
{
    u32 k = first, vertex = base;
    if (cursor_has_bars(mode))
        for (u32 bar = 0; bar < 3; bar++) {
            k += buffgen_cube_indices(out, vertex, k);
            vertex += 24;
        }
    if (cursor_has_squares(mode))
        for (u32 q = 0; q < CURSOR_SQUARES_VERTICES; q += 4)
            k += buffgen_standard_quad(vertex + q, out, k);
    return k - first;
}

// ---------------------------------------------------------------------------
// Cube pair.

u32 buffgen_cube_pair_vertex_count()
{
    return 48;
}

u32 buffgen_cube_pair_index_count()
{
    return 72;
}

// h1 and h2 are half sizes, and both cubes are centred on the origin. The second starts 24
// vertices after the first, which the index writer relies on.
u32 buffgen_cube_pair_positions(f32 h1, f32 h2, vec3* out, u32 first)
{
    buffgen_cube_positions(-h1, h1, -h1, h1, -h1, h1, out, first);
    buffgen_cube_positions(-h2, h2, -h2, h2, -h2, h2, out, first + 24);
    return 48;
}

u32 buffgen_cube_pair_normals(vec3* out, u32 first)
{
    buffgen_cube_normals(out, first);
    buffgen_cube_normals(out, first + 24);
    return 48;
}

static void put_floats4(f32* out, u32 slot, f32 x, f32 y, f32 z, f32 w)
{
    f32* e = &out[4 * (size_t)slot];
    e[0] = x;
    e[1] = y;
    e[2] = z;
    e[3] = w;
}

// The fourth component tells the cubes apart: 0 for the first, 1 for the second.
u32 buffgen_cube_pair_normals4(f32* out, u32 first)
{
    vec3 cube[24];
    buffgen_cube_normals(cube, 0);
    for (u32 k = 0; k < 48; k++)
        put_floats4(out, first + k, cube[k % 24].x, cube[k % 24].y, cube[k % 24].z, k < 24 ? 0.0f : 1.0f);
    return 48;
}

// Gives +Z the layer a, -Z the layer c and the four sides b. The face comes from the vertex
// number, four vertices per face: k = 29 is vertex 5 of the second cube, so face 1. This needs the
// cube's vertices to follow the face numbering.
u32 buffgen_cube_pair_texcoords(u16 a, u16 b, u16 c, f32* out, u32 first)
{
    const f32 uv[4][2] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}};
    for (u32 k = 0; k < 48; k++) {
        u32 face = (k % 24) / 4;
        u16 layer = face == BUFFGEN_FACE_POS_Z ? a : face == BUFFGEN_FACE_NEG_Z ? c : b;
        put_floats4(out, first + k, uv[k % 4][0], uv[k % 4][1], (f32)layer, k < 24 ? 0.0f : 1.0f);
    }
    return 48;
}

u32 buffgen_cube_pair_indices(u32* out, u32 base, u32 first)
{
    u32 k = first;
    for (u32 q = 0; q < 24; q += 4)
        k += buffgen_standard_quad(base + q, out, k);
    // The second cube is wound the other way: seen from inside.
    for (u32 q = 24; q < 48; q += 4)
        k += buffgen_put_quad(q, q + 1, q + 2, q + 3, 0, out, base, k);
    return k - first;
}

// ---------------------------------------------------------------------------
// Plate.

static const u32 PLATE_INDICES[30] = {0, 4, 1, 1, 4, 5, 1, 5, 3, 3, 5, 7, 3, 7, 2,
                                      2, 7, 6, 2, 6, 0, 0, 6, 4, 4, 6, 5, 5, 6, 7};

u32 buffgen_plate_vertex_count()
{
    return 8;
}

u32 buffgen_plate_index_count()
{
    // Eight triangles form the four sloping sides and two the top; there is no bottom.
    return 30;
}

u32 buffgen_plate_triangle_count()
{
    return 10;
}

// The base lies at z = 0 and the top at height, drawn in by bevel on each side: x from 0 to 10
// with a bevel of 2 gives a top from 2 to 8. A bevel above half the width or depth would make the
// top's edges cross.
u32 buffgen_plate_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 bevel, f32 height, vec3* out, u32 first)
{
    vec3* v = &out[first];
    v[0] = {x0, y0, 0.0f};
    v[1] = {x0, y1, 0.0f};
    v[2] = {x1, y0, 0.0f};
    v[3] = {x1, y1, 0.0f};
    // Vertex 4 + i is the top corner belonging to base corner i; PLATE_INDICES depends on this
    // pairing.
    v[4] = {x0 + bevel, y0 + bevel, height};
    v[5] = {x0 + bevel, y1 - bevel, height};
    v[6] = {x1 - bevel, y0 + bevel, height};
    v[7] = {x1 - bevel, y1 - bevel, height};
    return 8;
}

u32 buffgen_plate_indices(u32* out, u32 base, u32 first)
{
    for (u32 i = 0; i < 30; i++)
        out[first + i] = base + PLATE_INDICES[i];
    return 30;
}
