// Rectangle, bilinear and cell grids, refined grids and de-indexing: the
// documented values and orders.
#include "buffgen_cases.h"

#include <cstdlib>

namespace {

TEST(BuffgenRectGrid, RowsRunDownFromY1)
{
    vec2 pos[6];
    // The size arguments give rows before columns, so 1 row by 2 columns needs (1 + 1) * (2 + 1) =
    // 6 vertices.
    EXPECT_EQ(buffgen_rect_grid_positions2(0, 2, 0, 1, 1, 2, pos, 0), 6u);
    const vec2 expected[6] = {{0, 1}, {1, 1}, {2, 1}, {0, 0}, {1, 0}, {2, 0}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(pos[i].x, expected[i].x);
        EXPECT_EQ(pos[i].y, expected[i].y);
    }
    u32 idx[12];
    EXPECT_EQ(buffgen_rect_grid_indices(1, 2, idx, 0, 0), 12u);
    // Each cell lists top-left, bottom-left, top-right, then top-right, bottom-left, bottom-right.
    // With 3 vertices in a row, the first cell gives 0, 3, 1 and 1, 3, 4, counter-clockwise when
    // seen from +Z.
    EXPECT_EQ(std::vector<u32>(idx, idx + 12), (std::vector<u32>{0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5}));
    vec4 four[6];
    buffgen_rect_grid_positions4(0, 2, 0, 1, 7, 9, 1, 2, four, 0);
    EXPECT_EQ(four[4].z, 7.0f);
    EXPECT_EQ(four[4].w, 9.0f);
}

TEST(BuffgenRectGrid, TwoSidedSecondBlockIsMirrored)
{
    vec3 pos[8];
    EXPECT_EQ(buffgen_rect_grid2_vertex_count(1, 1), 2 * buffgen_rect_grid_vertex_count(1, 1));
    EXPECT_EQ(buffgen_rect_grid2_positions(0, 1, 0, 1, 5, 1, 1, pos, 0), 8u);
    // The second block covers the same rectangle with its rows running from right to left, so it
    // starts at (1, 1) where the first block starts at (0, 1).
    const vec3 expected[8] = {{0, 1, 5}, {1, 1, 5}, {0, 0, 5}, {1, 0, 5},
                              {1, 1, 5}, {0, 1, 5}, {1, 0, 5}, {0, 0, 5}};
    for (int i = 0; i < 8; i++)
        EXPECT_VEC3_BITS(pos[i], expected[i].x, expected[i].y, expected[i].z);
    u32 idx[12];
    EXPECT_EQ(buffgen_rect_grid2_indices(1, 1, idx, 0, 0), 12u);
    // The index pattern is the first block's, moved up by 4 vertices. The mirrored positions alone
    // turn the triangles round: 4, 6, 5 is (1, 1), (1, 0), (0, 1), clockwise when seen from +Z.
    EXPECT_EQ(std::vector<u32>(idx + 6, idx + 12), (std::vector<u32>{4, 6, 5, 5, 6, 7}));
}

TEST(BuffgenQuadGrid, UnitCornersGiveTheRectangleGrid)
{
    // A is top-left, B bottom-left, C top-right and D bottom-right. With unit corners and 2 by 2
    // cells the coordinates are 0, 0.5 and 1, which floats hold exactly, so the comparison below
    // can be exact.
    const vec2 A = {0, 1}, B = {0, 0}, C = {1, 1}, D = {1, 0};
    vec2 quad[9], rect[9];
    EXPECT_EQ(buffgen_quad_grid_positions2(A, B, C, D, 2, 2, quad, 0), 9u);
    buffgen_rect_grid_positions2(0, 1, 0, 1, 2, 2, rect, 0);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(quad[i].x, rect[i].x) << i;
        EXPECT_EQ(quad[i].y, rect[i].y) << i;
    }
    u32 idx[6];
    EXPECT_EQ(buffgen_quad_grid_indices(1, 1, idx, 0, 0), 6u);
    // The second triangle is 2, 3, 1 where the rectangle grid has 1, 2, 3. It is the same triangle
    // with the same winding, but the two lists differ element by element.
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{0, 2, 1, 2, 3, 1}));

    // The two-sided form starts its second block from the C-D edge.
    const vec3 A3 = {0, 1, 0}, B3 = {0, 0, 0}, C3 = {1, 1, 0}, D3 = {1, 0, 0};
    vec3 both[18];
    EXPECT_EQ(buffgen_quad_grid2_positions(&A3, &B3, &C3, &D3, 2, 2, both, 0), 18u);
    // Each side has 3 * 3 = 9 vertices, so index 9 opens the second block at C, 11 ends its first
    // row at A and 17 ends its last row at B.
    EXPECT_VEC3_BITS(both[9], 1, 1, 0);
    EXPECT_VEC3_BITS(both[11], 0, 1, 0);
    EXPECT_VEC3_BITS(both[17], 0, 0, 0);
    // All four components of the 4-float corners are interpolated.
    const vec4 A4 = {0, 1, 0, 0}, B4 = {0, 0, 0, 2}, C4 = {1, 1, 0, 4}, D4 = {1, 0, 0, 6};
    vec4 four[4];
    buffgen_quad_grid_positions4(&A4, &B4, &C4, &D4, 1, 1, four, 0);
    // The vertices come out row by row as A, C, B, D, which is not the argument order, so w reads
    // 0, 4, 2, 6.
    EXPECT_EQ(four[0].w, 0.0f);
    EXPECT_EQ(four[1].w, 4.0f);
    EXPECT_EQ(four[2].w, 2.0f);
    EXPECT_EQ(four[3].w, 6.0f);
}

TEST(BuffgenCells, RectanglesWithEqualGaps)
{
    vec2 one[4];
    // A lone cell has no neighbour to share a gap with. It keeps its own size and sits in the
    // top-left corner of the span: x from 1 to 1.5, y from 6 down to 5.75.
    EXPECT_EQ(buffgen_cells_positions2(1, 5, 2, 6, 0.5f, 0.25f, 1, 1, one, 0), 4u);
    const vec2 corners[4] = {{1, 6}, {1.5f, 6}, {1, 5.75f}, {1.5f, 5.75f}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(one[i].x, corners[i].x);
        EXPECT_EQ(one[i].y, corners[i].y);
    }
    u32 idx[6];
    // The 99 leaves no trace in the result: the list still starts at vertex 0.
    EXPECT_EQ(buffgen_cells_indices(1, 1, idx, 99, 0), 6u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{0, 2, 1, 2, 3, 1}));

    // Cells that fill the span exactly: each right edge is the next left edge.
    vec3 row[16];
    buffgen_cells_positions(0, 4, 0, 1, 1, 1, 1, 4, row, 0);
    // The top edges of the whole row come first, two vertices per cell, so 2 * i + 1 is the right
    // end of cell i and 2 * i + 2 the left end of cell i + 1.
    for (int i = 0; i + 1 < 4; i++)
        EXPECT_NEAR(row[2 * i + 1].x, row[2 * i + 2].x, 1e-6f);
    // With gaps the first cell starts at x0, the last ends at x1, the last row at y0.
    vec3 grid[24];
    // Two rows of three 2 by 1 cells in a 10 by 5 span leave gaps of (10 - 3 * 2) / 2 = 2 across
    // and 5 - 2 * 1 = 3 down. Vertex 5 ends the top edge of the first row, and vertex 23 is the
    // last of all.
    buffgen_cells_positions(0, 10, 0, 5, 2, 1, 2, 3, grid, 0);
    EXPECT_EQ(grid[0].x, 0.0f);
    EXPECT_NEAR(grid[5].x, 10.0f, 1e-5f);
    EXPECT_NEAR(grid[23].y, 0.0f, 1e-5f);
    EXPECT_EQ(grid[23].z, 0.0f);
}

TEST(BuffgenRefinedGrid, OneLevelIsThePlainGrid)
{
    vec3 refined[12], plain[12];
    EXPECT_EQ(buffgen_refined_grid_vertex_count(2, 3, nullptr, 1), 12u);
    EXPECT_EQ(buffgen_refined_grid_index_count(2, 3, nullptr, 1), 36u);
    EXPECT_EQ(buffgen_refined_grid_positions(0, 3, 0, 2, 1, 2, 3, nullptr, 1, refined, 0), 12u);
    buffgen_rect_grid_positions(0, 3, 0, 2, 1, 2, 3, plain, 0);
    for (int i = 0; i < 12; i++)
        EXPECT_PRED2(vec3_bits_eq, refined[i], plain[i]);
    // One element more than the 36 reserved, filled with 7, so that a write past the reserve would
    // show.
    std::vector<u32> idx(37, 7);
    EXPECT_EQ(buffgen_refined_grid_indices(2, 3, nullptr, 1, idx.data(), 0, 0), 36u);
    EXPECT_EQ(idx[36], 7u) << "no end marker when the reserve is filled";
    std::vector<u32> rect(36);
    buffgen_rect_grid_indices(2, 3, rect.data(), 0, 0);
    EXPECT_EQ(std::vector<u32>(idx.begin(), idx.begin() + 36), rect);
    // Zero levels are below the minimum.
    EXPECT_EQ(buffgen_refined_grid_positions(0, 3, 0, 2, 1, 2, 3, nullptr, 0, refined, 0), 0u);
    EXPECT_EQ(buffgen_refined_grid_vertex_count(2, 3, nullptr, 0), 0u);
    EXPECT_EQ(buffgen_refined_grid_indices(2, 3, nullptr, 0, idx.data(), 0, 0), 0u);
}

TEST(BuffgenRefinedGrid, OneRegionDoublesTheInnerCells)
{
    // The region leaves the outermost ring of the 4 by 4 base cells coarse. The inner 2 by 2 cells
    // become 4 by 4 finer ones, whose 25 vertices follow the base grid's 25, giving 50.
    const RefineRegion region = {0, 0, 3, 3};
    EXPECT_EQ(buffgen_refined_grid_vertex_count(4, 4, &region, 2), 50u);
    EXPECT_EQ(buffgen_refined_grid_index_count(4, 4, &region, 2), 312u);
    std::vector<vec3> pos(50);
    EXPECT_EQ(buffgen_refined_grid_positions(0, 4, 0, 4, 0, 4, 4, &region, 2, pos.data(), 0), 50u);
    // The finer grid spans vertex (1, 1) to (3, 3) of the base at half the step.
    EXPECT_VEC3_BITS(pos[25], 1, 3, 0);
    EXPECT_VEC3_BITS(pos[26], 1.5f, 3, 0);
    EXPECT_VEC3_BITS(pos[49], 3, 1, 0);
    std::vector<u32> idx(312, 7);
    // The count function gives an upper bound of 312, of which 192 are used. The finer grid takes
    // 16 * 6 = 96. The coarse ring takes 4 corner cells of 2 triangles and 8 transition cells of
    // 3, so 32 triangles or another 96. The marker follows the last used index and the rest stays
    // untouched.
    EXPECT_EQ(buffgen_refined_grid_indices(4, 4, &region, 2, idx.data(), 0, 0), 192u);
    EXPECT_EQ(idx[192], 0xFFFFFFFFu);
    EXPECT_EQ(idx[193], 7u);
    // The top ring's first transition cell (row 0, column 1) meets the finer
    // grid's vertex in the middle of its bottom edge.
    EXPECT_EQ(std::vector<u32>(idx.begin() + 6, idx.begin() + 15),
              (std::vector<u32>{1, 6, 26, 1, 26, 2, 2, 26, 7}));
    for (u32 i = 0; i < 192; i++)
        EXPECT_LT(idx[i], 50u);
}

TEST(BuffgenRefinedQuad, RectangleCornersMatchTheAxisAlignedForm)
{
    const RefineRegion regions[2] = {{0, 0, 3, 3}, {1, 0, 3, 2}};
    vec3 c0 = {0, 2, 0.5f}, c1 = {0, 0, 0.5f}, c2 = {4, 2, 0.5f}, c3 = {4, 0, 0.5f};
    const vec3 k0 = c0, k1 = c1, k2 = c2, k3 = c3;
    // One level means the base grid alone, so the regions passed along have no effect here.
    u32 n = buffgen_refined_quad_vertex_count(4, 4, regions, 1);
    std::vector<vec3> quad(n), grid(n);
    EXPECT_EQ(buffgen_refined_quad_positions(&c0, &c1, &c2, &c3, 4, 4, regions, 1, quad.data(), 0), n);
    buffgen_refined_grid_positions(0, 4, 0, 2, 0.5f, 4, 4, regions, 1, grid.data(), 0);
    for (u32 i = 0; i < n; i++)
        EXPECT_VEC3_NEAR(quad[i], grid[i].x, grid[i].y, grid[i].z, 1e-5f);
    // Without a region the corners come back unchanged.
    EXPECT_PRED2(vec3_bits_eq, c0, k0);
    EXPECT_PRED2(vec3_bits_eq, c3, k3);

    // With regions they hold the innermost level's corners.
    n = buffgen_refined_quad_vertex_count(4, 4, regions, 3);
    quad.resize(n);
    grid.resize(n);
    // This call relies on the first one having left the corners alone: they must still describe
    // the whole quad on entry, and are overwritten on the way down the levels.
    buffgen_refined_quad_positions(&c0, &c1, &c2, &c3, 4, 4, regions, 3, quad.data(), 0);
    buffgen_refined_grid_positions(0, 4, 0, 2, 0.5f, 4, 4, regions, 3, grid.data(), 0);
    for (u32 i = 0; i < n; i++)
        EXPECT_VEC3_NEAR(quad[i], grid[i].x, grid[i].y, grid[i].z, 1e-5f);
    // The innermost level is the last block of vertices. Its region spans a single cell each way,
    // doubled to 2 by 2, so it holds 9 vertices: n - 9 is its top-left corner and n - 1 its
    // bottom-right.
    EXPECT_VEC3_NEAR(c0, grid[n - 9].x, grid[n - 9].y, 0.5f, 1e-5f);
    EXPECT_VEC3_NEAR(c3, grid[n - 1].x, grid[n - 1].y, 0.5f, 1e-5f);
    EXPECT_FALSE(vec3_bits_eq(c1, k1) && vec3_bits_eq(c2, k2));
}

TEST(BuffgenUnshare, StopsAtTheEndMarker)
{
    for (auto unshare : {buffgen_mesh_unshare, buffgen_mesh_unshare_2}) {
        // Both arrays come from malloc because the call takes the addresses of the pointers and
        // may exchange the blocks. Afterwards the test frees whatever the pointers then hold.
        vec3* pos = (vec3*)malloc(4 * sizeof(vec3));
        for (int i = 0; i < 4; i++)
            pos[i] = {(f32)i, 0, 0};
        u32* idx = (u32*)malloc(6 * sizeof(u32));
        // Vertex 3 is used twice and so is copied twice. The two zeros behind the marker must not
        // be counted, although they are valid indices.
        const u32 list[6] = {3, 1, 3, 0xFFFFFFFFu, 0, 0};
        memcpy(idx, list, sizeof(list));
        u32 vertices = 0, indices = 0;
        unshare(&pos, 0, &idx, 6, &vertices, &indices);
        EXPECT_EQ(vertices, 3u);
        EXPECT_EQ(indices, 3u);
        EXPECT_EQ(pos[0].x, 3.0f);
        EXPECT_EQ(pos[1].x, 1.0f);
        EXPECT_EQ(pos[2].x, 3.0f);
        EXPECT_EQ(std::vector<u32>(idx, idx + 3), (std::vector<u32>{0, 1, 2}));
        free(pos);
        free(idx);
    }
    // A list without a marker uses every index; an empty one is valid.
    vec3* pos = (vec3*)malloc(sizeof(vec3));
    pos[0] = {1, 2, 3};
    u32* idx = (u32*)malloc(2 * sizeof(u32));
    idx[0] = idx[1] = 0;
    u32 vertices = 0, indices = 0;
    // The position array has to grow here: one vertex used by two indices becomes two vertices.
    buffgen_mesh_unshare(&pos, 0, &idx, 2, &vertices, &indices);
    EXPECT_EQ(vertices, 2u);
    buffgen_mesh_unshare(&pos, 0, &idx, 0, &vertices, &indices);
    EXPECT_EQ(vertices, 0u);
    // A request for zero bytes may return null, so an empty result is checked to leave real blocks
    // behind.
    ASSERT_NE(pos, nullptr);
    ASSERT_NE(idx, nullptr);
    free(pos);
    free(idx);
}

} // namespace
