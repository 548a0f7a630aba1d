// Subdivided planes: the rectangle and bilinear grids with their two-sided
// forms, the cell quads and the refined grids with their de-indexing.
#include "meshgen/qb_buffgen.h"

#include "meshgen/qb_buffgen_internal.h"

#include <cstdlib>

// ---------------------------------------------------------------------------
// Rectangle grid: rows from y1 down to y0.

static bool grid_counts_valid(u32 rows, u32 columns)
{
    // A grid without rows or columns is an empty mesh. The position writers test this first, which
    // also keeps their divisions by the counts away from zero.
    return rows != 0 && columns != 0;
}

u32 buffgen_rect_grid_vertex_count(u32 ny, u32 nx)
{
    return grid_counts_valid(ny, nx) ? (ny + 1) * (nx + 1) : 0;
}

u32 buffgen_rect_grid_index_count(u32 ny, u32 nx)
{
    // Two triangles per cell. The product is already 0 for an empty grid, so no test is needed.
    return 6 * nx * ny;
}

// Calls put(slot, x, y) row by row; the mirrored form runs x from x1 back to
// x0. Returns the vertex count.
template <typename Put>
static u32 rect_grid_block(f32 x0, f32 x1, f32 y0, f32 y1, u32 ny, u32 nx, bool mirrored, Put put)
{
    if (!grid_counts_valid(ny, nx))
        return 0;
    u32 k = 0;
    for (u32 r = 0; r <= ny; r++) {
        // Row 0 gives y1 and row ny gives y0: with y0 = 0, y1 = 8 and ny = 4, row 1 lies at 0.25 *
        // -8 + 8 = 6.
        f32 y = ((f32)r / (f32)ny) * (y0 - y1) + y1;
        for (u32 c = 0; c <= nx; c++) {
            // Mirrored column c lies where plain column nx - c does. The same index pattern over
            // mirrored vertices therefore winds the other way, which is how the two-sided grids
            // get their back.
            f32 x = mirrored ? ((f32)c / (f32)nx) * (x0 - x1) + x1 : ((f32)c / (f32)nx) * (x1 - x0) + x0;
            put(k++, x, y);
        }
    }
    return k;
}

u32 buffgen_rect_grid_positions2(f32 x0, f32 x1, f32 y0, f32 y1, u32 ny, u32 nx, vec2* out, u32 first)
{
    return rect_grid_block(x0, x1, y0, y1, ny, nx, false, [&](u32 k, f32 x, f32 y) {
        out[first + k] = {x, y};
    });
}

u32 buffgen_rect_grid_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 ny, u32 nx, vec3* out, u32 first)
{
    return rect_grid_block(x0, x1, y0, y1, ny, nx, false, [&](u32 k, f32 x, f32 y) {
        out[first + k] = {x, y, z};
    });
}

u32 buffgen_rect_grid_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, f32 w, u32 ny, u32 nx, vec4* out,
                                 u32 first)
{
    return rect_grid_block(x0, x1, y0, y1, ny, nx, false, [&](u32 k, f32 x, f32 y) {
        out[first + k] = {x, y, z, w};
    });
}

// Cells of `rows` x `columns` from vertex row `row0`: the rectangle form
// (a, b, a+1), (a+1, b, b+1), the bilinear form (a, b, a+1), (b, b+1, a+1).
enum class CellPattern {
    // Both patterns cut the cell along the same diagonal, b to a+1, with the same winding. Only
    // the vertex that the second triangle starts from differs.
    Rectangle,
    Bilinear
};

// row0 lets one routine index either block of a two-sided grid, by skipping the vertex rows of the
// block before it. Returns the number of indices written.
static u32 grid_cells(u32 rows, u32 columns, u32 row0, CellPattern pattern, u32* out, u32 base, u32 first)
{
    if (!grid_counts_valid(rows, columns))
        return 0;
    u32 k = first;
    for (u32 r = 0; r < rows; r++)
        for (u32 c = 0; c < columns; c++) {
            // a is the cell's first corner and b the vertex one row further on. With 3 columns,
            // base 0 and row0 0, cell r = 1, c = 2 has a = 6 and b = 10, giving (6, 10, 7) and (7,
            // 10, 11) in the rectangle form.
            u32 a = base + (row0 + r) * (columns + 1) + c;
            u32 b = a + columns + 1;
            // a and b already include base, so 0 is passed here; adding it again would shift the
            // triangles.
            k += buffgen_put_triangle(a, b, a + 1, out, 0, k);
            k += pattern == CellPattern::Rectangle ? buffgen_put_triangle(a + 1, b, b + 1, out, 0, k)
                                                   : buffgen_put_triangle(b, b + 1, a + 1, out, 0, k);
        }
    return k - first;
}

u32 buffgen_rect_grid_indices(u32 ny, u32 nx, u32* out, u32 base, u32 first)
{
    return grid_cells(ny, nx, 0, CellPattern::Rectangle, out, base, first);
}

u32 buffgen_rect_grid2_vertex_count(u32 ny, u32 nx)
{
    // Two full blocks of (ny + 1) * (nx + 1) vertices. Front and back share none, so each side can
    // carry its own normals.
    return grid_counts_valid(ny, nx) ? (2 * ny + 2) * (nx + 1) : 0;
}

u32 buffgen_rect_grid2_index_count(u32 ny, u32 nx)
{
    return 12 * nx * ny;
}

u32 buffgen_rect_grid2_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 ny, u32 nx, vec3* out, u32 first)
{
    // n is both the size of the front block and the offset of the back block, which covers the
    // same plane with x reversed.
    u32 n = buffgen_rect_grid_positions(x0, x1, y0, y1, z, ny, nx, out, first);
    return n + rect_grid_block(x0, x1, y0, y1, ny, nx, true, [&](u32 k, f32 x, f32 y) {
               out[first + n + k] = {x, y, z};
           });
}

u32 buffgen_rect_grid2_positions4(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, f32 w, u32 ny, u32 nx, vec4* out,
                                  u32 first)
{
    u32 n = buffgen_rect_grid_positions4(x0, x1, y0, y1, z, w, ny, nx, out, first);
    return n + rect_grid_block(x0, x1, y0, y1, ny, nx, true, [&](u32 k, f32 x, f32 y) {
               out[first + n + k] = {x, y, z, w};
           });
}

u32 buffgen_rect_grid2_indices(u32 ny, u32 nx, u32* out, u32 base, u32 first)
{
    u32 n = grid_cells(ny, nx, 0, CellPattern::Rectangle, out, base, first);
    // The back block begins at vertex row ny + 1, right after the front's ny + 1 rows. Its pattern
    // is unchanged, since the mirrored positions already turn the winding round.
    return n + grid_cells(ny, nx, ny + 1, CellPattern::Rectangle, out, base, first + n);
}

// ---------------------------------------------------------------------------
// Bilinear grid: row 0 from A to C, row nr from B to D.

static vec2 grid_lerp(vec2 from, vec2 to, f32 t)
{
    // Written so that t = 0 returns from itself; at t = 1 rounding may leave the result slightly
    // off to.
    return {(to.x - from.x) * t + from.x, (to.y - from.y) * t + from.y};
}

static vec3 grid_lerp(vec3 from, vec3 to, f32 t)
{
    return {(to.x - from.x) * t + from.x, (to.y - from.y) * t + from.y, (to.z - from.z) * t + from.z};
}

static vec4 grid_lerp(vec4 from, vec4 to, f32 t)
{
    return {(to.x - from.x) * t + from.x, (to.y - from.y) * t + from.y, (to.z - from.z) * t + from.z,
            (to.w - from.w) * t + from.w};
}

// Interpolates along the edges A-B and C-D for each row, then between those two points for each
// column. With nr = nc = 2, the middle vertex has s = 0.5 and comes out as the mean of the four
// corners.
template <typename V>
static u32 quad_grid_block(V A, V B, V C, V D, u32 nr, u32 nc, V* out)
{
    if (!grid_counts_valid(nr, nc))
        return 0;
    // The steps multiply by a reciprocal, so the last row or column can land a rounding error away
    // from its corner. The rectangle grid divides instead and reaches a fraction of exactly 1.
    f32 ir = 1.0f / (f32)nr;
    f32 ic = 1.0f / (f32)nc;
    u32 k = 0;
    for (u32 r = 0; r <= nr; r++) {
        f32 s = (f32)r * ir;
        V L = grid_lerp(A, B, s);
        V R = grid_lerp(C, D, s);
        for (u32 c = 0; c <= nc; c++)
            out[k++] = grid_lerp(L, R, (f32)c * ic);
    }
    return k;
}

u32 buffgen_quad_grid_vertex_count(u32 nr, u32 nc)
{
    return grid_counts_valid(nr, nc) ? (nr + 1) * (nc + 1) : 0;
}

u32 buffgen_quad_grid_index_count(u32 nr, u32 nc)
{
    return 6 * nr * nc;
}

u32 buffgen_quad_grid_positions2(vec2 A, vec2 B, vec2 C, vec2 D, u32 nr, u32 nc, vec2* out, u32 first)
{
    return quad_grid_block(A, B, C, D, nr, nc, &out[first]);
}

u32 buffgen_quad_grid_positions(const vec3* A, const vec3* B, const vec3* C, const vec3* D, u32 nr, u32 nc,
                                vec3* out, u32 first)
{
    return quad_grid_block(*A, *B, *C, *D, nr, nc, &out[first]);
}

u32 buffgen_quad_grid_positions4(const vec4* A, const vec4* B, const vec4* C, const vec4* D, u32 nr, u32 nc,
                                 vec4* out, u32 first)
{
    return quad_grid_block(*A, *B, *C, *D, nr, nc, &out[first]);
}

u32 buffgen_quad_grid_indices(u32 nr, u32 nc, u32* out, u32 base, u32 first)
{
    return grid_cells(nr, nc, 0, CellPattern::Bilinear, out, base, first);
}

u32 buffgen_quad_grid2_vertex_count(u32 nr, u32 nc)
{
    return grid_counts_valid(nr, nc) ? (2 * nr + 2) * (nc + 1) : 0;
}

u32 buffgen_quad_grid2_index_count(u32 nr, u32 nc)
{
    return 12 * nr * nc;
}

// The second block takes the corners as (C, D, A, B): its columns run from
// the C-D edge back to the A-B edge.
u32 buffgen_quad_grid2_positions(const vec3* A, const vec3* B, const vec3* C, const vec3* D, u32 nr, u32 nc,
                                 vec3* out, u32 first)
{
    // Swapping the two edges reverses the columns, so the back block's cells wind opposite to the
    // front's under the same index pattern.
    u32 n = quad_grid_block(*A, *B, *C, *D, nr, nc, &out[first]);
    return n + quad_grid_block(*C, *D, *A, *B, nr, nc, &out[first + n]);
}

u32 buffgen_quad_grid2_positions4(const vec4* A, const vec4* B, const vec4* C, const vec4* D, u32 nr, u32 nc,
                                  vec4* out, u32 first)
{
    u32 n = quad_grid_block(*A, *B, *C, *D, nr, nc, &out[first]);
    return n + quad_grid_block(*C, *D, *A, *B, nr, nc, &out[first + n]);
}

u32 buffgen_quad_grid2_indices(u32 nr, u32 nc, u32* out, u32 base, u32 first)
{
    u32 n = grid_cells(nr, nc, 0, CellPattern::Bilinear, out, base, first);
    return n + grid_cells(nr, nc, nr + 1, CellPattern::Bilinear, out, base, first + n);
}

// ---------------------------------------------------------------------------
// Cell quads.

u32 buffgen_cells_vertex_count(u32 a, u32 b)
{
    // Cells do not share vertices, even when they touch; the order of the two counts does not
    // matter.
    return 4 * a * b;
}

u32 buffgen_cells_index_count(u32 a, u32 b)
{
    return 6 * a * b;
}

// The gap between n cells of size `size` spread over `span`; none for one.
static f32 cells_gap(f32 span, u32 n, f32 size)
{
    // For example, 3 cells of size 2 over a span of 10 leave gaps of (10 - 6) / 2 = 2. Cells too
    // large for the span give a negative gap and overlap. The test for n >= 2 avoids dividing by
    // zero.
    return n >= 2 ? (span - (f32)n * size) / (f32)(n - 1) : 0.0f;
}

template <typename Put>
static u32 cells_vertices(f32 x0, f32 x1, f32 y0, f32 y1, f32 w, f32 h, u32 ny, u32 nx, Put put)
{
    if (!grid_counts_valid(ny, nx))
        return 0;
    f32 gx = cells_gap(x1 - x0, nx, w);
    f32 gy = cells_gap(y1 - y0, ny, h);
    u32 k = 0;
    for (u32 j = 0; j < ny; j++) {
        // One step down is a cell plus a gap. With y1 = 10, y0 = 0, h = 2 and ny = 3 the gap is 2
        // and the tops lie at 10, 6 and 2, so the last cell ends on y0. A single row starts at y1
        // and is h high, wherever y0 is.
        f32 top = y1 + ((f32)j / (f32)ny) * ((y0 - gy) - y1);
        // A row of cells is stored as all its top edges, then all its bottom edges, 2 * nx
        // vertices each. The index writer counts on this layout.
        for (u32 edge = 0; edge < 2; edge++) {
            f32 y = edge == 0 ? top : top - h;
            for (u32 i = 0; i < nx; i++) {
                f32 xl = x0 + ((f32)i / (f32)nx) * ((x1 + gx) - x0);
                put(k++, xl, y);
                put(k++, xl + w, y);
            }
        }
    }
    return k;
}

u32 buffgen_cells_positions2(f32 x0, f32 x1, f32 y0, f32 y1, f32 w, f32 h, u32 ny, u32 nx, vec2* out,
                             u32 first)
{
    return cells_vertices(x0, x1, y0, y1, w, h, ny, nx, [&](u32 k, f32 x, f32 y) {
        out[first + k] = {x, y};
    });
}

u32 buffgen_cells_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 w, f32 h, u32 ny, u32 nx, vec3* out,
                            u32 first)
{
    return cells_vertices(x0, x1, y0, y1, w, h, ny, nx, [&](u32 k, f32 x, f32 y) {
        out[first + k] = {x, y, 0.0f};
    });
}

u32 buffgen_cells_indices(u32 ny, u32 nx, u32* out, u32, u32 first)
{
    u32 k = first;
    for (u32 j = 0; j < ny; j++)
        for (u32 i = 0; i < nx; i++) {
            // t is the cell's top left vertex and b the one below it, 2 * nx further on. With nx =
            // 3, cell j = 1, i = 2 has t = 16 and b = 22, giving (16, 22, 17) and (22, 23, 17).
            u32 t = 4 * nx * j + 2 * i, b = t + 2 * nx;
            k += buffgen_put_triangle(t, b, t + 1, out, 0, k);
            k += buffgen_put_triangle(b, b + 1, t + 1, out, 0, k);
        }
    return k - first;
}

// ---------------------------------------------------------------------------
// Refined grids.

// The working list of levels: entry 0 spans the whole base grid as the
// region (-1, -1, nx, ny) of an imaginary level around it, so that every
// level's size follows from its entry alike. The caller frees it.
static RefineRegion* refine_levels(u32 ny, u32 nx, const RefineRegion* regions, u32 count)
{
    // count includes the base grid, so regions holds count - 1 entries. It must be at least 1,
    // because entry 0 is written regardless; callers check that first.
    RefineRegion* levels = buffgen_alloc_array<RefineRegion>(count);
    // 0xFFFFFFFF stands for -1 in wrapping arithmetic: c1 - c0 - 1 then comes out as nx, and the
    // rows likewise as ny.
    levels[0] = {0xFFFFFFFFu, 0xFFFFFFFFu, nx, ny};
    for (u32 k = 1; k < count; k++)
        levels[k] = regions[k - 1];
    return levels;
}

// Cells across the level of entry k.
static u32 refine_columns(const RefineRegion& e, u32 k)
{
    // Cells c0 and c1 themselves belong to the transition ring, so only those between them are
    // refined, each into two. With c0 = 2 and c1 = 6, 3 inner cells become 6 columns. A refined
    // level needs c1 to be at least c0 + 2 to have any cells; the same goes for the rows.
    u32 n = e.c1 - e.c0 - 1;
    return k >= 1 ? 2 * n : n;
}

static u32 refine_rows(const RefineRegion& e, u32 k)
{
    u32 n = e.r1 - e.r0 - 1;
    return k >= 1 ? 2 * n : n;
}

static bool refine_counts_valid(u32 ny, u32 nx, u32 count)
{
    return count != 0 && grid_counts_valid(ny, nx);
}

u32 buffgen_refined_grid_vertex_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count)
{
    if (!refine_counts_valid(ny, nx, count))
        return 0;
    // The base grid keeps all its vertices, including those under a refined region that no
    // triangle uses, so vertex numbers stay a simple row and column sum.
    u32 total = (nx + 1) * (ny + 1);
    for (u32 k = 0; k + 1 < count; k++) {
        const RefineRegion& r = regions[k];
        // This is the finer level's columns plus one times its rows plus one. A region with c 2 to
        // 6 and r 1 to 4 has 7 * 5 = 35 vertices.
        total += (2 * (r.c1 - r.c0) - 1) * (2 * (r.r1 - r.r0) - 1);
    }
    return total;
}

u32 buffgen_refined_grid_index_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count)
{
    if (!refine_counts_valid(ny, nx, count))
        return 0;
    u32 total = 6 * nx * ny;
    for (u32 k = 0; k + 1 < count; k++) {
        const RefineRegion& r = regions[k];
        // An upper bound, not the exact number: it allows for the whole region at the finer
        // density and takes off nothing for the coarse cells it replaces. The index writer marks
        // the end when it writes fewer.
        total += 24 * (r.c1 - r.c0) * (r.r1 - r.r0);
    }
    return total;
}

u32 buffgen_refined_grid_positions(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 ny, u32 nx,
                                   const RefineRegion* regions, u32 count, vec3* out, u32 first)
{
    if (!refine_counts_valid(ny, nx, count))
        return 0;
    RefineRegion* levels = refine_levels(ny, nx, regions, count);
    // The rectangle of the current level. Each region counts in cells of the level before it, so
    // the rectangle shrinks step by step.
    f32 X0 = x0, X1 = x1, Y0 = y0, Y1 = y1;
    u32 nc = nx, nr = ny;
    u32 written = 0;
    for (u32 k = 0; k < count; k++) {
        const RefineRegion& e = levels[k];
        if (k >= 1) {
            // The finer grid spans from vertex (r0 + 1, c0 + 1) to (r1, c1).
            f32 nX0 = X0 + ((f32)(e.c0 + 1) / (f32)nc) * (X1 - X0);
            f32 nX1 = X0 + ((f32)e.c1 / (f32)nc) * (X1 - X0);
            // Rows run down from Y1, so row numbers are turned round before scaling up from Y0.
            // With Y from 0 to 6, nr = 6, r0 = 1 and r1 = 4, the finer grid runs from 4 down to 2.
            f32 nY1 = Y0 + ((f32)(nr - e.r0 - 1) / (f32)nr) * (Y1 - Y0);
            f32 nY0 = Y0 + ((f32)(nr - e.r1) / (f32)nr) * (Y1 - Y0);
            // Assigned together, after all four are computed, because each new bound depends on
            // the old rectangle.
            X0 = nX0, X1 = nX1, Y0 = nY0, Y1 = nY1;
        }
        // These must change only after the new rectangle is worked out, since the region's numbers
        // are fractions of the previous level's counts.
        nc = refine_columns(e, k);
        nr = refine_rows(e, k);
        for (u32 j = 0; j <= nr; j++) {
            f32 y = Y1 + ((f32)j / (f32)nr) * (Y0 - Y1);
            for (u32 i = 0; i <= nc; i++)
                out[first + written++] = {X0 + ((f32)i / (f32)nc) * (X1 - X0), y, z};
        }
    }
    free(levels);
    return written;
}

// The refined grid on a bilinear patch: c0 and c1 are the ends of the first column, c2 and c3
// those of the last. The corners are overwritten with each finer level's own, so with count above
// 1 the caller gets back those of the innermost level.
u32 buffgen_refined_quad_positions(vec3* c0, vec3* c1, vec3* c2, vec3* c3, u32 ny, u32 nx,
                                   const RefineRegion* regions, u32 count, vec3* out, u32 first)
{
    if (!refine_counts_valid(ny, nx, count))
        return 0;
    RefineRegion* levels = refine_levels(ny, nx, regions, count);
    u32 nc = nx, nr = ny;
    u32 written = 0;
    for (u32 k = 0; k < count; k++) {
        const RefineRegion& e = levels[k];
        if (k >= 1) {
            // The region's bounds as fractions of the previous level, v along the rows and u along
            // the columns. A rectangle cut from a bilinear patch is again bilinear in its own
            // corners, so four points describe the next level fully.
            f32 va = (f32)(e.r0 + 1) / (f32)nr, vb = (f32)e.r1 / (f32)nr;
            f32 ua = (f32)(e.c0 + 1) / (f32)nc, ub = (f32)e.c1 / (f32)nc;
            // All four edge points are taken before any corner is replaced, because each new
            // corner depends on several old ones.
            vec3 La = grid_lerp(*c0, *c1, va), Ma = grid_lerp(*c2, *c3, va);
            vec3 Lb = grid_lerp(*c0, *c1, vb), Mb = grid_lerp(*c2, *c3, vb);
            *c0 = grid_lerp(La, Ma, ua);
            *c2 = grid_lerp(La, Ma, ub);
            *c1 = grid_lerp(Lb, Mb, ua);
            *c3 = grid_lerp(Lb, Mb, ub);
        }
        nc = refine_columns(e, k);
        nr = refine_rows(e, k);
        f32 ir = 1.0f / (f32)nr, ic = 1.0f / (f32)nc;
        for (u32 j = 0; j <= nr; j++) {
            f32 t = (f32)j * ir;
            vec3 A = grid_lerp(*c0, *c1, t), B = grid_lerp(*c2, *c3, t);
            for (u32 i = 0; i <= nc; i++)
                out[first + written++] = grid_lerp(A, B, (f32)i * ic);
        }
    }
    free(levels);
    return written;
}

// The cells of one level: plain, or transition cells on the border ring of
// the next level's region, or nothing inside it.
struct RefineLevel {
    u32 lv; // first vertex
    u32 nr; // rows of cells
    u32 nc; // columns of cells
    // Transition cells need this to reach the finer level's border vertices.
    u32 nv; // first vertex of the next level
    bool has_next;
    RefineRegion next;
};

// Writes one level's triangles from slot k on and returns the slot after the last one. Ring cells
// beside the finer grid have an extra vertex in the middle of the shared edge; splitting them into
// three triangles around it leaves no gap along the border.
static u32 refine_level_cells(const RefineLevel& L, u32* out, u32 k)
{
    const u32 S = L.nc + 1;
    const RefineRegion& g = L.next;
    // Vertices across and down the next level. Without a next level the region is zeroed and the
    // results go unused, since each cell then counts as outside.
    const u32 PW = 2 * (g.c1 - g.c0) - 1, PH = 2 * (g.r1 - g.r0) - 1;
    for (u32 j = 0; j < L.nr; j++)
        for (u32 i = 0; i < L.nc; i++) {
            u32 a = L.lv + j * S + i, c = a + S;
            bool outside = !L.has_next || i < g.c0 || i > g.c1 || j < g.r0 || j > g.r1;
            bool ring_col = i == g.c0 || i == g.c1, ring_row = j == g.r0 || j == g.r1;
            // A corner cell of the ring touches the finer grid at a single point, so it has no
            // middle vertex and is split like a plain cell.
            if (outside || (ring_col && ring_row)) {
                k += buffgen_put_triangle(a, c, a + 1, out, 0, k);
                k += buffgen_put_triangle(a + 1, c, c + 1, out, 0, k);
            } else if (j == g.r0) {
                // The middle of the cell's lower edge, in the finer grid's first row. For i = c0 +
                // 1 it is vertex 1, between vertices 0 and 2 at the ends of that edge.
                u32 m = L.nv + 2 * (i - g.c0) - 1;
                k += buffgen_put_triangle(a, c, m, out, 0, k);
                k += buffgen_put_triangle(a, m, a + 1, out, 0, k);
                k += buffgen_put_triangle(a + 1, m, c + 1, out, 0, k);
            } else if (j == g.r1) {
                // The same in the finer grid's last row, on the cell's upper edge. With PW = 7 and
                // PH = 5, i = c0 + 1 gives nv + 28 + 1.
                u32 m = L.nv + (PH - 1) * PW + 2 * (i - g.c0) - 1;
                k += buffgen_put_triangle(a, c, m, out, 0, k);
                k += buffgen_put_triangle(m, c, c + 1, out, 0, k);
                k += buffgen_put_triangle(m, c + 1, a + 1, out, 0, k);
            } else if (i == g.c0) {
                // On the cell's right edge, in the finer grid's first column. Its odd rows hold
                // the middles: j = r0 + 1 gives row 1, so nv + PW.
                u32 m = L.nv + (2 * (j - g.r0) - 1) * PW;
                k += buffgen_put_triangle(a, m, a + 1, out, 0, k);
                k += buffgen_put_triangle(a, c, m, out, 0, k);
                k += buffgen_put_triangle(m, c, c + 1, out, 0, k);
            } else if (i == g.c1) {
                // On the cell's left edge, in the finer grid's last column: PW - 1 past the start
                // of the row.
                u32 m = L.nv + (2 * (j - g.r0) - 1) * PW + PW - 1;
                k += buffgen_put_triangle(a, m, a + 1, out, 0, k);
                k += buffgen_put_triangle(a + 1, m, c + 1, out, 0, k);
                k += buffgen_put_triangle(m, c, c + 1, out, 0, k);
            }
            // Inner cells are covered by the next level.
        }
    return k;
}

u32 buffgen_refined_grid_indices(u32 ny, u32 nx, const RefineRegion* regions, u32 count, u32* out, u32,
                                 u32 first)
{
    if (!refine_counts_valid(ny, nx, count))
        return 0;
    // The room that the count function promises, kept to tell below whether an end mark is needed
    // and fits.
    const u32 reserve = buffgen_refined_grid_index_count(ny, nx, regions, count);
    RefineRegion* levels = refine_levels(ny, nx, regions, count);
    u32 k = first, lv = 0;
    for (u32 level = 0; level < count; level++) {
        RefineLevel L = {};
        L.lv = lv;
        L.nc = refine_columns(levels[level], level);
        L.nr = refine_rows(levels[level], level);
        // Levels lie one after another, in the order the position writers emit them; lv and nv
        // must follow that order.
        L.nv = lv + (L.nr + 1) * (L.nc + 1);
        L.has_next = level + 1 < count;
        if (L.has_next)
            L.next = levels[level + 1];
        k = refine_level_cells(L, out, k);
        lv = L.nv;
    }
    free(levels);
    u32 written = k - first;
    // With nx = 8, ny = 6 and one region of c 2 to 6 and r 1 to 4, 426 of the 576 promised indices
    // are written, and slot first + 426 gets the mark. A grid without regions fills its room
    // exactly and gets none. The mark is not counted in the return value.
    if (written < reserve)
        out[first + written] = BUFFGEN_INDEX_END;
    return written;
}

u32 buffgen_refined_quad_vertex_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count)
{
    // The quad form differs only in its positions, so its counts and indices are those of the flat
    // refined grid.
    return buffgen_refined_grid_vertex_count(ny, nx, regions, count);
}

u32 buffgen_refined_quad_index_count(u32 ny, u32 nx, const RefineRegion* regions, u32 count)
{
    return buffgen_refined_grid_index_count(ny, nx, regions, count);
}

u32 buffgen_refined_quad_indices(u32 ny, u32 nx, const RefineRegion* regions, u32 count, u32* out, u32 spare,
                                 u32 first)
{
    return buffgen_refined_grid_indices(ny, nx, regions, count, out, spare, first);
}

// ---------------------------------------------------------------------------
// De-indexing.

void buffgen_mesh_unshare(vec3** positions, u64, u32** indices, u32 index_count, u32* vertex_count,
                          u32* out_index_count)
{
    // Gives each index a vertex of its own, so neighbouring triangles share none: the indices 0,
    // 1, 2, 2, 1, 3 become six positions numbered 0 to 5. Both arrays must come from an allocation
    // that free accepts; they are freed, and the caller's pointers are set to the new ones.
    vec3* gathered = buffgen_alloc_array<vec3>(index_count);
    u32 n = 0;
    // index_count may be the promised room rather than the number in use; the loop stops at the
    // end mark that the refined grid's index writer leaves. The bound is tested first, so a list
    // without a mark is not read past its end.
    while (n < index_count && (*indices)[n] != BUFFGEN_INDEX_END) {
        gathered[n] = (*positions)[(*indices)[n]];
        n++;
    }
    // The gathered copy holds all that is still needed, so the old arrays can go before the new
    // ones, sized to the n indices found, are allocated.
    free(*positions);
    free(*indices);
    vec3* fresh_positions = buffgen_alloc_array<vec3>(n);
    u32* fresh_indices = buffgen_alloc_array<u32>(n);
    for (u32 i = 0; i < n; i++) {
        fresh_positions[i] = gathered[i];
        fresh_indices[i] = i;
    }
    free(gathered);
    *positions = fresh_positions;
    *indices = fresh_indices;
    *vertex_count = n;
    *out_index_count = n;
}

void buffgen_mesh_unshare_2(vec3** positions, u64 spare, u32** indices, u32 index_count, u32* vertex_count,
                            u32* out_index_count)
{
    buffgen_mesh_unshare(positions, spare, indices, index_count, vertex_count, out_index_count);
}
