// Box-shaped families: the face cube (the library's winding reference and
// face numbering), the eight-corner box and beam, the capped box, and the
// wire box and frame built from face cubes used as bars.
#include "meshgen/qb_buffgen.h"

#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen_internal.h"

#include <cstring>

// Corner of the face cube vertex 4f + v: bit 0 picks x1 over x0, bit 1 y1
// over y0, bit 2 z1 over z0.
static const u8 FACE_CUBE_CORNERS[BUFFGEN_FACE_COUNT][4] = {
    {7, 5, 6, 4}, // +Z: (x1 y1 z1) (x1 y0 z1) (x0 y1 z1) (x0 y0 z1)
    {5, 7, 1, 3}, // +X: (x1 y0 z1) (x1 y1 z1) (x1 y0 z0) (x1 y1 z0)
    {4, 5, 0, 1}, // -Y: (x0 y0 z1) (x1 y0 z1) (x0 y0 z0) (x1 y0 z0)
    {1, 3, 0, 2}, // -Z: (x1 y0 z0) (x1 y1 z0) (x0 y0 z0) (x0 y1 z0)
    {6, 4, 2, 0}, // -X: (x0 y1 z1) (x0 y0 z1) (x0 y1 z0) (x0 y0 z0)
    {7, 6, 3, 2}, // +Y: (x1 y1 z1) (x0 y1 z1) (x1 y1 z0) (x0 y1 z0)
};

// Rows keep the face order of FACE_CUBE_CORNERS (+Z, +X, -Y, -Z, -X, +Y), so one face number picks
// both the corners and the normal. Reordering one table alone would give faces another side's
// normal.
static const vec3 FACE_NORMALS[BUFFGEN_FACE_COUNT] = {
    {0.0f, 0.0f, 1.0f},  {1.0f, 0.0f, 0.0f},  {0.0f, -1.0f, 0.0f},
    {0.0f, 0.0f, -1.0f}, {-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
};

// Tests the three bits of the corner code, one per axis. Face 1, vertex 2 has corner 1, so only
// bit 0 is set and the point is (x1, y0, z0). The bounds are not sorted: passing x0 greater than
// x1 mirrors the box and reverses the winding of its triangles.
static vec3 face_cube_vertex(u32 face, u32 v, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1)
{
    u8 corner = FACE_CUBE_CORNERS[face][v];
    return {corner & 1 ? x1 : x0, corner & 2 ? y1 : y0, corner & 4 ? z1 : z0};
}

u32 buffgen_cube_vertex_count()
{
    return 24;
}

u32 buffgen_cube_index_count()
{
    return 36;
}

// Corners are repeated for each face instead of shared, because a corner needs a different normal
// on each of its three faces. The offset first counts vertices, not bytes, and out needs room up
// to first + 24.
u32 buffgen_cube_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out, u32 first)
{
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        for (u32 v = 0; v < 4; v++)
            out[first + 4 * f + v] = face_cube_vertex(f, v, x0, x1, y0, y1, z0, z1);
    return 24;
}

u32 buffgen_cube_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec4* out, u32 first)
{
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        for (u32 v = 0; v < 4; v++)
            out[first + 4 * f + v] = buffgen_vec4_from(face_cube_vertex(f, v, x0, x1, y0, y1, z0, z1), 0.0f);
    return 24;
}

// Vertex 4f + v here belongs to the position at 4f + v, so both streams must be written with the
// same starting vertex.
u32 buffgen_cube_normals(vec3* out, u32 first)
{
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        for (u32 v = 0; v < 4; v++)
            out[first + 4 * f + v] = FACE_NORMALS[f];
    return 24;
}

u32 buffgen_cube_normals4(vec4* out, u32 first)
{
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        for (u32 v = 0; v < 4; v++)
            out[first + 4 * f + v] = buffgen_vec4_from(FACE_NORMALS[f], 0.0f);
    return 24;
}

// base and first advance separately: base is the number of the cube's first vertex, first the slot
// in out. With base 24 and first 36, face 2 refers to vertices 32 to 35 and fills slots 48 to 53.
u32 buffgen_cube_indices(u32* out, u32 base, u32 first)
{
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        buffgen_standard_quad(base + 4 * f, out, first + 6 * f);
    return 36;
}

// ---------------------------------------------------------------------------
// Eight-corner box.

// On unit-length corner directions: 1/sqrt(3) rounded to f32.
static const f32 BOX8_CORNER_NORMAL = 0.57735026f;

// Corner numbers are those of buffgen_box8_positions, not the face cube's codes. Each row splits a
// quad into a, b, c and c, b, d, counter-clockwise seen from outside when the bounds ascend: 0, 2,
// 1 is (x0 y1 z1), (x0 y0 z1), (x1 y1 z1), which faces +Z. The rows are not in face-number order,
// so a BUFFGEN_FACE value cannot index them.
static const u32 BOX8_INDICES[36] = {
    0, 2, 1, 1, 2, 3, // +Z
    2, 6, 3, 3, 6, 7, // -Y
    0, 4, 2, 2, 4, 6, // -X
    3, 7, 1, 1, 7, 5, // +X
    1, 5, 0, 0, 5, 4, // +Y
    6, 4, 7, 7, 4, 5, // -Z
};

u32 buffgen_box8_vertex_count()
{
    return 8;
}

u32 buffgen_box8_index_count()
{
    return 36;
}

// Bit 0 picks x1, but bits 1 and 2 pick the low bounds y0 and z0, the reverse of the face cube.
// Corner 5 is therefore (x1, y1, z0), and corner 0 is (x0, y1, z1).
u32 buffgen_box8_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out, u32 first)
{
    for (u32 k = 0; k < 8; k++)
        out[first + k] = {k & 1 ? x1 : x0, k & 2 ? y0 : y1, k & 4 ? z0 : z1};
    return 8;
}

// The signs follow the same bits as the positions, so each normal points away from the box along a
// cube diagonal. The direction ignores the box's proportions: a long thin box gets the same eight
// normals as a cube.
u32 buffgen_box8_corner_normals(vec3* out, u32 first)
{
    const f32 c = BOX8_CORNER_NORMAL;
    for (u32 k = 0; k < 8; k++)
        out[first + k] = {k & 1 ? c : -c, k & 2 ? -c : c, k & 4 ? -c : c};
    return 8;
}

// Adding base to each entry lets several boxes share one vertex buffer; first only moves the place
// of writing.
u32 buffgen_box8_indices(u32* out, u32 base, u32 first)
{
    for (u32 i = 0; i < 36; i++)
        out[first + i] = base + BOX8_INDICES[i];
    return 36;
}

// ---------------------------------------------------------------------------
// Beam.

// Corner k and k + 4 sit at these turns of the side vector about the axis.
static const f32 BEAM_CORNER_ANGLES[4] = {1.5707964f, 0.0f, 3.1415927f, 4.712389f};

u32 buffgen_beam_vertex_count()
{
    return 8;
}

u32 buffgen_beam_index_count()
{
    return 36;
}

// Builds a square section around each end by turning one side vector about the segment's
// direction. Corners 0 to 3 surround p0 and corners 4 to 7 surround p1, at matching angles so that
// the long edges join k to k + 4.
u32 buffgen_beam_positions(const vec3* p0, const vec3* p1, f32 width, vec3* out, u32 first)
{
    SegmentFrame frame = buffgen_segment_frame(p0, p1);
    // Halving makes width the distance between opposite corners, not the length of a section's
    // side. With a unit side vector, width 2 puts corners 1 from the axis and makes the section's
    // sides about 1.414.
    vec3 v = {(frame.side.x * width) * 0.5f, (frame.side.y * width) * 0.5f, (frame.side.z * width) * 0.5f};
    for (u32 k = 0; k < 8; k++) {
        vec3 r;
        vec3_rotate_axis_angle(&r, v, frame.dir, BEAM_CORNER_ANGLES[k % 4]);
        vec3_add(&out[first + k], k < 4 ? *p0 : *p1, r);
    }
    return 8;
}

// Uses the same frame and angles as the positions, so each normal points from the axis through its
// own corner. Width plays no part; the length is that of the frame's side vector.
u32 buffgen_beam_normals(const vec3* p0, const vec3* p1, vec3* out, u32 first)
{
    SegmentFrame frame = buffgen_segment_frame(p0, p1);
    for (u32 k = 0; k < 8; k++)
        vec3_rotate_axis_angle(&out[first + k], frame.side, frame.dir, BEAM_CORNER_ANGLES[k % 4]);
    return 8;
}

// The box table fits because it walks a section as 0, 1, 3, 2, and BEAM_CORNER_ANGLES gives those
// corners successive quarter turns: 90, 0, 270 and 180 degrees. Sorting the angles would make the
// quads cross over.
u32 buffgen_beam_indices(u32* out, u32 base, u32 first)
{
    return buffgen_box8_indices(out, base, first);
}

// ---------------------------------------------------------------------------
// Capped box.

static const u32 CAPBOX_RECORD_BYTES = 64;

// Only the two z faces are optional; the four side faces are present whatever the flags.
static bool capbox_has_face(u8 top, u8 bottom, u32 face)
{
    if (face == BUFFGEN_FACE_POS_Z)
        return top != 0;
    if (face == BUFFGEN_FACE_NEG_Z)
        return bottom != 0;
    return true;
}

// Calls put(face, slot) for each face present, slot counting the faces
// written so far; returns the number of faces.
template <typename Put>
static u32 capbox_faces(u8 top, u8 bottom, Put put)
{
    // Slots close the gap left by a missing cap. Without a top but with a bottom, +X takes slot 0
    // and -Z slot 2, and the result is 5. Every vertex and index writer of the capped box goes
    // through this walk, which keeps their streams aligned.
    u32 slot = 0;
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        if (capbox_has_face(top, bottom, f))
            put(f, slot++);
    return slot;
}

// The flags are added as numbers, so the count agrees with the writers for flags of 0 or 1: 16
// vertices with no cap, 20 with one, 24 with both.
u32 buffgen_capbox_vertex_count(u8 top, u8 bottom)
{
    return 16 + 4 * ((u32)top + bottom);
}

u32 buffgen_capbox_index_count(u8 top, u8 bottom)
{
    return 24 + 6 * ((u32)top + bottom);
}

u32 buffgen_capbox_positions(u8 top, u8 bottom, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out,
                             u32 first)
{
    // The face number f chooses the geometry while slot chooses the destination; the two differ
    // for faces after a missing top.
    return 4 * capbox_faces(top, bottom, [&](u32 f, u32 slot) {
               for (u32 v = 0; v < 4; v++)
                   out[first + 4 * slot + v] = face_cube_vertex(f, v, x0, x1, y0, y1, z0, z1);
           });
}

u32 buffgen_capbox_positions4(u8 top, u8 bottom, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec4* out,
                              u32 first)
{
    return 4 * capbox_faces(top, bottom, [&](u32 f, u32 slot) {
               for (u32 v = 0; v < 4; v++)
                   out[first + 4 * slot + v] =
                       buffgen_vec4_from(face_cube_vertex(f, v, x0, x1, y0, y1, z0, z1), 0.0f);
           });
}

u32 buffgen_capbox_normals(u8 top, u8 bottom, vec3* out, u32 first)
{
    return 4 * capbox_faces(top, bottom, [&](u32 f, u32 slot) {
               for (u32 v = 0; v < 4; v++)
                   out[first + 4 * slot + v] = FACE_NORMALS[f];
           });
}

u32 buffgen_capbox_normals4(u8 top, u8 bottom, vec4* out, u32 first)
{
    return 4 * capbox_faces(top, bottom, [&](u32 f, u32 slot) {
               for (u32 v = 0; v < 4; v++)
                   out[first + 4 * slot + v] = buffgen_vec4_from(FACE_NORMALS[f], 0.0f);
           });
}

// Corners are given by vertex position within the face, the same for each face. On the four side
// faces, vertices 0 and 1 lie at z1 and 2 and 3 at z0, so the second coordinate runs from 0 at the
// top to 1 at the bottom.
u32 buffgen_capbox_texcoords(u8 top, u8 bottom, vec2* out, u32 first)
{
    const vec2 corners[4] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}};
    return 4 * capbox_faces(top, bottom, [&](u32, u32 slot) {
               for (u32 v = 0; v < 4; v++)
                   out[first + 4 * slot + v] = corners[v];
           });
}

// Copies one 64-byte record to each of a face's four vertices. The source is indexed by face
// number, so blocks keeps its six-face layout even when a cap is absent; first counts records, not
// bytes.
u32 buffgen_capbox_face_blocks(u8 top, u8 bottom, const u8* blocks, u8* out, u32 first)
{
    return 4 * capbox_faces(top, bottom, [&](u32 f, u32 slot) {
               for (u32 v = 0; v < 4; v++)
                   memcpy(&out[((size_t)first + 4 * slot + v) * CAPBOX_RECORD_BYTES],
                          &blocks[(size_t)f * CAPBOX_RECORD_BYTES], CAPBOX_RECORD_BYTES);
           });
}

// Vertices are addressed by slot because the positions are packed the same way. Using the face
// number would point past the written vertices when the top is missing.
u32 buffgen_capbox_indices(u8 top, u8 bottom, u32* out, u32 base, u32 first)
{
    return 6 * capbox_faces(top, bottom, [&](u32, u32 slot) {
               buffgen_standard_quad(base + 4 * slot, out, first + 6 * slot);
           });
}

// ---------------------------------------------------------------------------
// Wire box and frame: face cubes as bars.

struct BarBox {
    f32 x0, x1, y0, y1, z0, z1;
};

// Each bar takes a fixed 24 vertices, so bar k starts at first + 24k; the other streams rely on
// the same stride.
static u32 bars_positions(const BarBox* bars, u32 count, vec3* out, u32 first)
{
    for (u32 k = 0; k < count; k++) {
        const BarBox& b = bars[k];
        buffgen_cube_positions(b.x0, b.x1, b.y0, b.y1, b.z0, b.z1, out, first + 24 * k);
    }
    return 24 * count;
}

static u32 bars_positions4(const BarBox* bars, u32 count, vec4* out, u32 first)
{
    for (u32 k = 0; k < count; k++) {
        const BarBox& b = bars[k];
        buffgen_cube_positions4(b.x0, b.x1, b.y0, b.y1, b.z0, b.z1, out, first + 24 * k);
    }
    return 24 * count;
}

// Needs only the number of bars: axis-aligned boxes share the same face normals whatever their
// extents.
static u32 bars_normals(u32 count, vec3* out, u32 first)
{
    for (u32 k = 0; k < count; k++)
        buffgen_cube_normals(out, first + 24 * k);
    return 24 * count;
}

static u32 bars_normals4(u32 count, vec4* out, u32 first)
{
    for (u32 k = 0; k < count; k++)
        buffgen_cube_normals4(out, first + 24 * k);
    return 24 * count;
}

// Vertices step by 24 and indices by 36 for each bar. With base and first at 0, bar 2 refers to
// vertices from 48 and writes from slot 72.
static u32 bars_indices(u32 count, u32* out, u32 base, u32 first)
{
    for (u32 k = 0; k < count; k++)
        buffgen_cube_indices(out, base + 24 * k, first + 36 * k);
    return 36 * count;
}

static const u32 WIREBOX_BARS = 12;
static const u32 FRAME_BARS = 24;

// The bars centred on the 12 edges: 4 along z, 4 along y, 4 along x.
static void wirebox_bars(f32 t, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, BarBox* bars)
{
    // Bars are centred on the edges, so half the thickness sticks out of the box: with t 0.2 and
    // x0 0, a bar there spans -0.1 to 0.1.
    f32 h = t * 0.5f;
    const f32 xs[2] = {x0, x1}, ys[2] = {y0, y1}, zs[2] = {z0, z1};
    for (u32 k = 0; k < 4; k++) {
        // The two bits of k pick the two fixed coordinates of an edge. For k = 2, the z bar stands
        // at x1, y0, the y bar at x1, z0 and the x bar at y1, z0.
        f32 xc = xs[k >> 1];
        f32 yc = ys[k & 1], zc = zs[k & 1];
        bars[k] = {xc - h, xc + h, yc - h, yc + h, z0, z1};
        bars[4 + k] = {xc - h, xc + h, y0, y1, zc - h, zc + h};
        f32 yx = ys[k >> 1];
        bars[8 + k] = {x0, x1, yx - h, yx + h, zc - h, zc + h};
    }
}

u32 buffgen_wirebox_vertex_count()
{
    return 24 * WIREBOX_BARS;
}

u32 buffgen_wirebox_index_count()
{
    return 36 * WIREBOX_BARS;
}

u32 buffgen_wirebox_positions(f32 t, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out, u32 first)
{
    BarBox bars[WIREBOX_BARS];
    wirebox_bars(t, x0, x1, y0, y1, z0, z1, bars);
    return bars_positions(bars, WIREBOX_BARS, out, first);
}

u32 buffgen_wirebox_positions4(f32 t, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec4* out, u32 first)
{
    BarBox bars[WIREBOX_BARS];
    wirebox_bars(t, x0, x1, y0, y1, z0, z1, bars);
    return bars_positions4(bars, WIREBOX_BARS, out, first);
}

u32 buffgen_wirebox_normals(vec3* out, u32 first)
{
    return bars_normals(WIREBOX_BARS, out, first);
}

u32 buffgen_wirebox_normals4(vec4* out, u32 first)
{
    return bars_normals4(WIREBOX_BARS, out, first);
}

u32 buffgen_wirebox_indices(u32* out, u32 base, u32 first)
{
    return bars_indices(WIREBOX_BARS, out, base, first);
}

u32 buffgen_frame_vertex_count()
{
    return 24 * FRAME_BARS;
}

u32 buffgen_frame_index_count()
{
    return 36 * FRAME_BARS;
}

// Like the wire box, but each edge is cut into two bars with a gap between them. The thickness t
// is an absolute length, while s is the fraction of the edge left open.
u32 buffgen_frame_positions(f32 t, f32 s, f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, vec3* out,
                            u32 first)
{
    f32 h = t * 0.5f;
    // a and b are where the gap ends and starts, as fractions of the edge. With s 0.5 they are
    // 0.75 and 0.25, so an edge from 0 to 4 keeps 0 to 1 and 3 to 4. At s 0 the pieces meet in the
    // middle; at s 1 they have no length.
    f32 a = s * 0.5f + 0.5f;
    f32 b = 0.5f - s * 0.5f;
    f32 xb = b * (x1 - x0) + x0, xa = (x1 - x0) * a + x0;
    f32 yb = (y1 - y0) * b + y0, ya = (y1 - y0) * a + y0;
    f32 zb = (z1 - z0) * b + z0, za = (z1 - z0) * a + z0;
    const f32 xs[2] = {x0, x1}, ys[2] = {y0, y1}, zs[2] = {z0, z1};
    BarBox bars[FRAME_BARS];
    for (u32 k = 0; k < 4; k++) {
        f32 xc = xs[k >> 1];
        f32 yc = ys[k & 1], zc = zs[k & 1];
        f32 yx = ys[k >> 1];
        // Each group of four holds one end of the parallel edges: the low piece runs from the
        // corner to the gap, the high piece from the gap to the far corner.
        bars[k] = {xc - h, xc + h, yc - h, yc + h, z0, zb};
        bars[4 + k] = {xc - h, xc + h, yc - h, yc + h, za, z1};
        bars[8 + k] = {xc - h, xc + h, y0, yb, zc - h, zc + h};
        bars[12 + k] = {xc - h, xc + h, ya, y1, zc - h, zc + h};
        bars[16 + k] = {x0, xb, yx - h, yx + h, zc - h, zc + h};
        bars[20 + k] = {xa, x1, yx - h, yx + h, zc - h, zc + h};
    }
    return bars_positions(bars, FRAME_BARS, out, first);
}

u32 buffgen_frame_normals(vec3* out, u32 first)
{
    return bars_normals(FRAME_BARS, out, first);
}

u32 buffgen_frame_normals4(vec4* out, u32 first)
{
    return bars_normals4(FRAME_BARS, out, first);
}

u32 buffgen_frame_indices(u32* out, u32 base, u32 first)
{
    return bars_indices(FRAME_BARS, out, base, first);
}
