// Meshes made of unit boxes: the voxel box meshes of a padded byte grid and
// the hollow shell of a block. Their generators return first plus the number
// written.
#include "meshgen/qb_buffgen.h"

#include "meshgen/qb_buffgen_internal.h"

// The padded grid of a x b x c cells: z fastest, x slowest, one border cell
// on every side.
struct PaddedGrid {
    u32 a, b, c;
    const u8* bytes;
};

static bool padded_grid_usable(u32 a)
{
    return a != 0 && a != 0xFFFFFFFFu;
}

// Cell coordinates run from -1 to the size (the border).
static u8 padded_cell(const PaddedGrid& g, i64 x, i64 y, i64 z)
{
    u64 zs = (u64)g.c + 2, ys = (u64)g.b + 2;
    return g.bytes[(u64)(z + 1) + zs * ((u64)(y + 1) + ys * (u64)(x + 1))];
}

// Calls visit(x, y, z) for every filled cell in visiting order.
template <typename Visit>
static void padded_grid_filled(const PaddedGrid& g, Visit visit)
{
    if (!padded_grid_usable(g.a))
        return;
    for (u32 x = 0; x < g.a; x++)
        for (u32 y = 0; y < g.b; y++)
            for (u32 z = 0; z < g.c; z++)
                if (padded_cell(g, x, y, z))
                    visit(x, y, z);
}

static u32 cell_cube(u32 x, u32 y, u32 z, f32 s, vec3* out, u32 first)
{
    return buffgen_cube_positions((f32)x * s, (f32)(x + 1) * s, (f32)y * s, (f32)(y + 1) * s, (f32)z * s,
                                  (f32)(z + 1) * s, out, first);
}

u32 buffgen_voxels_count(u32 a, u32 b, u32 c, const u8* grid)
{
    u32 filled = 0;
    padded_grid_filled({a, b, c, grid}, [&](u32, u32, u32) { filled++; });
    return filled;
}

u32 buffgen_voxels_vertex_count(u32 a, u32 b, u32 c, const u8* grid)
{
    return 24 * buffgen_voxels_count(a, b, c, grid);
}

u32 buffgen_voxels_index_count(u32 a, u32 b, u32 c, const u8* grid)
{
    return 36 * buffgen_voxels_count(a, b, c, grid);
}

u32 buffgen_voxels_positions(u32 a, u32 b, u32 c, const u8* grid, f32 s, vec3* out, u32 first)
{
    u32 slot = first;
    padded_grid_filled({a, b, c, grid},
                       [&](u32 x, u32 y, u32 z) { slot += cell_cube(x, y, z, s, out, slot); });
    return slot;
}

u32 buffgen_voxels_normals(u32 a, u32 b, u32 c, const u8* grid, vec3* out, u32 first)
{
    u32 slot = first;
    padded_grid_filled({a, b, c, grid}, [&](u32, u32, u32) { slot += buffgen_cube_normals(out, slot); });
    return slot;
}

u32 buffgen_voxels_indices(u32 a, u32 b, u32 c, const u8* grid, u32* out, u32 base, u32 first)
{
    u32 slot = first, vertex = base;
    padded_grid_filled({a, b, c, grid}, [&](u32, u32, u32) {
        slot += buffgen_cube_indices(out, vertex, slot);
        vertex += 24;
    });
    return slot;
}

// The exposed-face table: neighbour offset, the four corners (bit 0 x1 over
// x0, bit 1 y1 over y0, bit 2 z1 over z0) and the outward normal.
struct ExposedFace {
    i8 dx, dy, dz;
    u8 corners[4];
    vec3 normal;
};

static const ExposedFace EXPOSED_FACES[6] = {
    {0, 1, 0, {2, 3, 6, 7}, {0.0f, 1.0f, 0.0f}},   // y + 1
    {0, 0, -1, {3, 2, 1, 0}, {0.0f, 0.0f, -1.0f}}, // z - 1
    {1, 0, 0, {7, 3, 5, 1}, {1.0f, 0.0f, 0.0f}},   // x + 1
    {0, -1, 0, {1, 0, 5, 4}, {0.0f, -1.0f, 0.0f}}, // y - 1
    {0, 0, 1, {6, 7, 4, 5}, {0.0f, 0.0f, 1.0f}},   // z + 1
    {-1, 0, 0, {2, 6, 0, 4}, {-1.0f, 0.0f, 0.0f}}, // x - 1
};

u32 buffgen_voxels_faces(u32 a, u32 b, u32 c, const u8* grid, f32 s, vec3* positions, vec3* normals,
                         u32 first)
{
    PaddedGrid g = {a, b, c, grid};
    u32 slot = first;
    padded_grid_filled(g, [&](u32 x, u32 y, u32 z) {
        const f32 xs[2] = {(f32)x * s, (f32)(x + 1) * s};
        const f32 ys[2] = {(f32)y * s, (f32)(y + 1) * s};
        const f32 zs[2] = {(f32)z * s, (f32)(z + 1) * s};
        for (const ExposedFace& f : EXPOSED_FACES) {
            if (padded_cell(g, (i64)x + f.dx, (i64)y + f.dy, (i64)z + f.dz))
                continue;
            for (u32 v = 0; v < 4; v++) {
                u8 k = f.corners[v];
                positions[slot + v] = {xs[k & 1], ys[(k >> 1) & 1], zs[(k >> 2) & 1]};
                normals[slot + v] = f.normal;
            }
            slot += 4;
        }
    });
    return slot;
}

// ---------------------------------------------------------------------------
// Hollow shell.

static bool shell_sizes_valid(u32 a, u32 b, u32 c)
{
    return a != 0 && b != 0 && c != 0;
}

static u32 shell_inner(u32 d)
{
    return d >= 2 ? d - 2 : 0;
}

// Calls visit(x, y, z) for every shell cell in the shell's order: the z
// layers, then the y walls, then the x walls between them.
template <typename Visit>
static void shell_cells(u32 a, u32 b, u32 c, Visit visit)
{
    if (!shell_sizes_valid(a, b, c))
        return;
    for (u32 x = 0; x < a; x++)
        for (u32 y = 0; y < b; y++) {
            visit(x, y, 0);
            if (c >= 2)
                visit(x, y, c - 1);
        }
    if (c >= 3)
        for (u32 x = 0; x < a; x++)
            for (u32 z = 1; z + 1 < c; z++) {
                visit(x, 0, z);
                if (b >= 2)
                    visit(x, b - 1, z);
            }
    if (b >= 3 && c >= 3)
        for (u32 y = 1; y + 1 < b; y++)
            for (u32 z = 1; z + 1 < c; z++) {
                visit(0, y, z);
                if (a >= 2)
                    visit(a - 1, y, z);
            }
}

u32 buffgen_shell_count(u32 a, u32 b, u32 c)
{
    if (!shell_sizes_valid(a, b, c))
        return 0;
    return a * b * c - shell_inner(a) * shell_inner(b) * shell_inner(c);
}

u32 buffgen_shell_vertex_count(u32 a, u32 b, u32 c)
{
    return 24 * buffgen_shell_count(a, b, c);
}

u32 buffgen_shell_index_count(u32 a, u32 b, u32 c)
{
    return 36 * buffgen_shell_count(a, b, c);
}

u32 buffgen_shell_positions(u32 a, u32 b, u32 c, f32 s, vec3* out, u32 first)
{
    u32 slot = first;
    shell_cells(a, b, c, [&](u32 x, u32 y, u32 z) { slot += cell_cube(x, y, z, s, out, slot); });
    return slot;
}

u32 buffgen_shell_normals(u32 a, u32 b, u32 c, vec3* out, u32 first)
{
    u32 count = buffgen_shell_count(a, b, c);
    for (u32 k = 0; k < count; k++)
        buffgen_cube_normals(out, first + 24 * k);
    return first + 24 * count;
}

u32 buffgen_shell_indices(u32 a, u32 b, u32 c, u32* out, u32 base, u32 first)
{
    u32 count = buffgen_shell_count(a, b, c);
    for (u32 k = 0; k < count; k++)
        buffgen_cube_indices(out, base + 24 * k, first + 36 * k);
    return first + 36 * count;
}
