// Box-shaped families: the face cube (the library's winding reference and
// face numbering), the eight-corner box and beam, the capped box, and the
// wire box and frame built from face cubes used as bars.
#include "meshgen/qb_buffgen.h"

#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen_internal.h"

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

static const vec3 FACE_NORMALS[BUFFGEN_FACE_COUNT] = {
    {0.0f, 0.0f, 1.0f},  {1.0f, 0.0f, 0.0f},  {0.0f, -1.0f, 0.0f},
    {0.0f, 0.0f, -1.0f}, {-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
};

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

u32 buffgen_cube_indices(u32* out, u32 base, u32 first)
{
    for (u32 f = 0; f < BUFFGEN_FACE_COUNT; f++)
        buffgen_standard_quad(base + 4 * f, out, first + 6 * f);
    return 36;
}
