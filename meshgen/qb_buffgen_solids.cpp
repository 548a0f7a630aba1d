// Closed solids of fixed size: the corner frame and its corner piece, the
// frustum, the prism, the cube corners and the bevelled box.
#include "meshgen/qb_buffgen.h"

#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen_internal.h"

#include <cmath>

// ---------------------------------------------------------------------------
// Corner piece and corner frame.

static const u32 CORNER_PIECE_QUADS = 15;
static const u32 CORNER_FRAME_PIECES = 8;

// The piece's vertices, quad by quad, as (x, y, z) symbols: 'H' is h, 'N'
// is -h, 'P' the arm reach.
static const char CORNER_PIECE_VERTICES[CORNER_PIECE_QUADS * 4][4] = {
    "HHP", "HNP", "NHP", "NNP", // end of the z arm
    "PHH", "PNH", "HHH", "HNH", // top of the x arm
    "HPH", "HHH", "NPH", "NHH", // top of the y arm
    "PNH", "PHH", "PNN", "PHN", // end of the x arm
    "HNP", "HHP", "HNH", "HHH", // inner side of the z arm
    "HHH", "HPH", "HHN", "HPN", // inner side of the y arm
    "HPH", "NPH", "HPN", "NPN", // end of the y arm
    "PHH", "HHH", "PHN", "HHN", // inner side of the x arm
    "HHP", "NHP", "HHH", "NHH", // inner side of the z arm
    "PNN", "PHN", "NNN", "HHN", // z = -h: x arm and half the centre
    "HHN", "HPN", "NNN", "NPN", // z = -h: y arm and the other half
    "NPH", "NHH", "NPN", "NNN", // x = -h: y arm and half
    "NHP", "NNP", "NHH", "NNN", // x = -h: z arm and the other half
    "HNH", "PNH", "NNN", "PNN", // y = -h: x arm and half
    "NNP", "HNP", "NNN", "HNH", // y = -h: z arm and the other half
};

static const vec3 CORNER_PIECE_QUAD_NORMALS[CORNER_PIECE_QUADS] = {
    {0.0f, 0.0f, 1.0f},  {0.0f, 0.0f, 1.0f},  {0.0f, 0.0f, 1.0f},  {1.0f, 0.0f, 0.0f},  {1.0f, 0.0f, 0.0f},
    {1.0f, 0.0f, 0.0f},  {0.0f, 1.0f, 0.0f},  {0.0f, 1.0f, 0.0f},  {0.0f, 1.0f, 0.0f},  {0.0f, 0.0f, -1.0f},
    {0.0f, 0.0f, -1.0f}, {-1.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, {0.0f, -1.0f, 0.0f},
};

struct CornerPlacement {
    const char* orient;
    u8 tx, ty, tz; // translation by L along the set axes
};

static const CornerPlacement CORNER_PLACEMENTS[CORNER_FRAME_PIECES] = {
    {"xyz", 0, 0, 0},  {"xy-z", 0, 0, 1},  {"x-yz", 0, 1, 0},  {"x-y-z", 0, 1, 1},
    {"-xyz", 1, 0, 0}, {"-xy-z", 1, 0, 1}, {"-x-yz", 1, 1, 0}, {"-x-y-z", 1, 1, 1},
};

// Bit k set: piece k mirrors an even number of axes and keeps the standard
// winding; the others reverse it to stay counter-clockwise from outside.
static const u32 CORNER_EVEN_MIRROR_MASK = 0x69;

static f32 corner_symbol(char s, f32 h, f32 P)
{
    return s == 'H' ? h : s == 'N' ? -h : P;
}

u32 buffgen_corner_piece_vertex_count()
{
    return 4 * CORNER_PIECE_QUADS;
}

u32 buffgen_corner_piece_index_count()
{
    return 6 * CORNER_PIECE_QUADS;
}

u32 buffgen_corner_piece_positions(f32 t, f32 c, vec3* out, u32 first)
{
    f32 h = t * 0.5f;
    f32 P = (c - h) + h;
    for (u32 v = 0; v < 4 * CORNER_PIECE_QUADS; v++) {
        const char* s = CORNER_PIECE_VERTICES[v];
        out[first + v] = {corner_symbol(s[0], h, P), corner_symbol(s[1], h, P), corner_symbol(s[2], h, P)};
    }
    return 4 * CORNER_PIECE_QUADS;
}

u32 buffgen_corner_piece_normals(vec3* out, u32 first)
{
    for (u32 v = 0; v < 4 * CORNER_PIECE_QUADS; v++)
        out[first + v] = CORNER_PIECE_QUAD_NORMALS[v / 4];
    return 4 * CORNER_PIECE_QUADS;
}

u32 buffgen_corner_piece_normals4(vec4* out, u32 first)
{
    for (u32 v = 0; v < 4 * CORNER_PIECE_QUADS; v++)
        out[first + v] = buffgen_vec4_from(CORNER_PIECE_QUAD_NORMALS[v / 4], 0.0f);
    return 4 * CORNER_PIECE_QUADS;
}

u32 buffgen_corner_piece_indices(u8 flip, u32* out, u32 base, u32 first)
{
    for (u32 q = 0; q < CORNER_PIECE_QUADS; q++) {
        u32 a = base + 4 * q;
        u32* t = &out[first + 6 * q];
        if (!flip) {
            buffgen_standard_quad(a, t, 0);
            continue;
        }
        const u32 reversed[6] = {a, a + 3, a + 2, a, a + 1, a + 3};
        for (u32 i = 0; i < 6; i++)
            t[i] = reversed[i];
    }
    return 6 * CORNER_PIECE_QUADS;
}

u32 buffgen_corner_frame_vertex_count()
{
    return CORNER_FRAME_PIECES * buffgen_corner_piece_vertex_count();
}

u32 buffgen_corner_frame_index_count()
{
    return CORNER_FRAME_PIECES * buffgen_corner_piece_index_count();
}

u32 buffgen_corner_frame_positions(f32 t, f32 s, f32 L, vec3* out, u32 first)
{
    f32 c = ((1.0f - s) * L) * 0.5f;
    const u32 n = buffgen_corner_piece_vertex_count();
    for (u32 k = 0; k < CORNER_FRAME_PIECES; k++) {
        const CornerPlacement& p = CORNER_PLACEMENTS[k];
        vec3* piece = &out[first + n * k];
        buffgen_corner_piece_positions(t, c, piece, 0);
        buffgen_orient_vec3(piece, n, p.orient);
        if (L != 0.0f) {
            vec3 move = {p.tx ? L : 0.0f, p.ty ? L : 0.0f, p.tz ? L : 0.0f};
            buffgen_translate_vec3(piece, n, &move);
        }
    }
    return CORNER_FRAME_PIECES * n;
}

u32 buffgen_corner_frame_normals(vec3* out, u32 first)
{
    const u32 n = buffgen_corner_piece_vertex_count();
    for (u32 k = 0; k < CORNER_FRAME_PIECES; k++) {
        buffgen_corner_piece_normals(out, first + n * k);
        buffgen_orient_vec3(&out[first + n * k], n, CORNER_PLACEMENTS[k].orient);
    }
    return CORNER_FRAME_PIECES * n;
}

u32 buffgen_corner_frame_normals4(vec4* out, u32 first)
{
    const u32 n = buffgen_corner_piece_vertex_count();
    for (u32 k = 0; k < CORNER_FRAME_PIECES; k++) {
        buffgen_corner_piece_normals4(out, first + n * k);
        buffgen_orient_vec4(&out[first + n * k], n, CORNER_PLACEMENTS[k].orient);
    }
    return CORNER_FRAME_PIECES * n;
}

u32 buffgen_corner_frame_indices(u32* out, u32 base, u32 first)
{
    const u32 n = buffgen_corner_piece_vertex_count(), ni = buffgen_corner_piece_index_count();
    for (u32 k = 0; k < CORNER_FRAME_PIECES; k++) {
        u8 flip = (CORNER_EVEN_MIRROR_MASK >> k) & 1 ? 0 : 1;
        buffgen_corner_piece_indices(flip, out, base + n * k, first + ni * k);
    }
    return CORNER_FRAME_PIECES * ni;
}

// ---------------------------------------------------------------------------
// Frustum.

// The faces' corners: a2 plane, a3 plane, a0 plane, a1 plane, far, near.
static const u8 FRUSTUM_FACE_CORNERS[6][4] = {
    {0, 1, 2, 3}, {4, 5, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5}, {2, 3, 6, 7},
};

static const u32 FRUSTUM_INDICES[36] = {
    0,  2,  1,  1,  2,  3,  6,  4,  7,  7,  4,  5,  8,  10, 9,  9,  10, 11,
    13, 15, 12, 12, 15, 14, 17, 19, 16, 16, 19, 18, 20, 22, 21, 21, 22, 23,
};

u32 buffgen_frustum_vertex_count()
{
    return 24;
}

u32 buffgen_frustum_index_count()
{
    return 36;
}

u32 buffgen_frustum_positions(f32 a0, f32 a1, f32 a2, f32 a3, f32 near, f32 far, vec3* out, u32 first)
{
    f32 c0 = cosf(a0), s0 = sinf(a0), c1 = cosf(a1), s1 = sinf(a1);
    f32 c2 = cosf(a2), s2 = sinf(a2), c3 = cosf(a3), s3 = sinf(a3);
    vec3 corners[8];
    for (u32 k = 0; k < 8; k++) {
        // Bit 0: the a1 side over a0; bit 1: near over far; bit 2: a3 over a2.
        f32 d = k & 2 ? near : far;
        f32 y = k & 1 ? (d / c1) * -s1 : (d / c0) * -s0;
        f32 z = k & 4 ? (d / c3) * s3 : (d / c2) * s2;
        corners[k] = {d, y, z};
    }
    for (u32 f = 0; f < 6; f++)
        for (u32 v = 0; v < 4; v++)
            out[first + 4 * f + v] = corners[FRUSTUM_FACE_CORNERS[f][v]];
    return 24;
}

u32 buffgen_frustum_normals(f32 a0, f32 a1, f32 a2, f32 a3, vec3* out, u32 first)
{
    const vec3 normals[6] = {
        {sinf(a2), 0.0f, -cosf(a2)}, {-sinf(a3), 0.0f, cosf(a3)}, {-sinf(a0), -cosf(a0), 0.0f},
        {sinf(a1), cosf(a1), 0.0f},  {1.0f, 0.0f, 0.0f},          {-1.0f, 0.0f, 0.0f},
    };
    for (u32 f = 0; f < 6; f++)
        for (u32 v = 0; v < 4; v++)
            out[first + 4 * f + v] = normals[f];
    return 24;
}

u32 buffgen_frustum_indices(u32* out, u32 base, u32 first)
{
    for (u32 i = 0; i < 36; i++)
        out[first + i] = base + FRUSTUM_INDICES[i];
    return 36;
}

// ---------------------------------------------------------------------------
// Prism, cube corners.

static const u32 PRISM_INDICES[24] = {0, 1, 2, 3, 5, 4, 0, 2, 3, 3, 2, 5, 1, 0, 4, 4, 0, 3, 2, 1, 5, 5, 1, 4};

u32 buffgen_prism_vertex_count()
{
    return 6;
}

u32 buffgen_prism_index_count()
{
    return 24;
}

u32 buffgen_prism_positions(const vec3* a, const vec3* b, const vec3* c, f32 thickness, vec3* out, u32 first)
{
    vec3 d1, d2, n, offset;
    vec3_normalize(&d1, *vec3_sub(&d1, *c, *a));
    vec3_normalize(&d2, *vec3_sub(&d2, *b, *a));
    vec3_normalize(&n, *vec3_cross(&n, d2, d1));
    vec3_mul_scalar(&offset, n, thickness * 0.5f);
    const vec3* corners[3] = {a, b, c};
    for (u32 i = 0; i < 3; i++) {
        vec3_add(&out[first + i], *corners[i], offset);
        vec3_sub(&out[first + 3 + i], *corners[i], offset);
    }
    return 6;
}

u32 buffgen_prism_indices(u32* out, u32 base, u32 first)
{
    for (u32 i = 0; i < 24; i++)
        out[first + i] = base + PRISM_INDICES[i];
    return 24;
}

u32 buffgen_cube8_positions(const vec3* centre, f32 half, vec3* out, u32 first)
{
    return buffgen_box8_positions(centre->x - half, centre->x + half, centre->y - half, centre->y + half,
                                  centre->z - half, centre->z + half, out, first);
}

u32 buffgen_box8_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, f32 w, f32* out, u32 first)
{
    vec3 corners[8];
    buffgen_box8_positions(x0, x1, y0, y1, z0, z1, corners, 0);
    for (u32 k = 0; k < 8; k++) {
        f32* e = &out[4 * ((size_t)first + k)];
        e[0] = corners[k].x;
        e[1] = corners[k].y;
        e[2] = corners[k].z;
        e[3] = w;
    }
    return 8;
}

// ---------------------------------------------------------------------------
// Bevelled box.

// Vertex (x, y, z) as digits: 0 the low bound, 1 low + bevel, 2 high - bevel,
// 3 the high bound.
static const char BEVEL_BOX_VERTICES[24][4] = {
    "123", "223", "113", "213", // +Z
    "220", "120", "210", "110", // -Z
    "312", "322", "311", "321", // +X
    "022", "012", "021", "011", // -X
    "232", "132", "231", "131", // +Y
    "102", "202", "101", "201", // -Y
};

static const u32 BEVEL_BOX_INDICES[132] = {
    // faces
    0, 2, 1, 1, 2, 3, 4, 6, 5, 5, 6, 7, 8, 10, 9, 9, 10, 11, 12, 14, 13, 13, 14, 15, 16, 18, 17, 17, 18, 19,
    20, 22, 21, 21, 22, 23,
    // edges
    1, 16, 0, 0, 16, 17, 2, 20, 3, 3, 20, 21, 3, 8, 1, 1, 8, 9, 0, 12, 2, 2, 12, 13, 5, 19, 4, 4, 19, 18, 6,
    23, 7, 7, 23, 22, 4, 11, 6, 6, 11, 10, 7, 15, 5, 5, 15, 14, 19, 14, 17, 17, 14, 12, 15, 22, 13, 13, 22,
    20, 23, 10, 21, 21, 10, 8, 11, 18, 9, 9, 18, 16,
    // corners
    1, 9, 16, 0, 17, 12, 3, 21, 8, 2, 13, 20, 4, 18, 11, 5, 14, 19, 6, 10, 23, 7, 22, 15};

u32 buffgen_bevel_box_vertex_count()
{
    return 24;
}

u32 buffgen_bevel_box_index_count()
{
    return 132;
}

u32 buffgen_bevel_box_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1, f32 bevel, vec3* out,
                                u32 first)
{
    const f32 xs[4] = {x0, x0 + bevel, x1 - bevel, x1};
    const f32 ys[4] = {y0, y0 + bevel, y1 - bevel, y1};
    const f32 zs[4] = {z0, z0 + bevel, z1 - bevel, z1};
    for (u32 v = 0; v < 24; v++) {
        const char* s = BEVEL_BOX_VERTICES[v];
        out[first + v] = {xs[s[0] - '0'], ys[s[1] - '0'], zs[s[2] - '0']};
    }
    return 24;
}

u32 buffgen_bevel_box_indices(u32* out, u32 base, u32 first)
{
    for (u32 i = 0; i < 132; i++)
        out[first + i] = base + BEVEL_BOX_INDICES[i];
    return 132;
}
