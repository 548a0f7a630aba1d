// Segment tube, triangle, quads, grid, random triangles, axes gizmo and the
// path tube: the documented values and orders.
#include "buffgen_cases.h"

#include "math/qb_rand.h"

namespace {

// Each test calls a generator on an input small enough to work out by hand and compares the output
// with literal values. Results that pass through a normalisation or a rotation are compared within
// this tolerance, while values that must come out exactly are compared by bits or by equality.
// Most calls pass 0 for the first slot to write. The path tube is checked against the segment
// tube's own output, so it relies on the segment tests for its actual coordinates.
const f32 ROUND = 1e-6f;

TEST(BuffgenSegmentTube, RingsStartAtTheSideVectorAndTurnAboutTheAxis)
{
    const vec3 p0 = {0, 0, 0}, p1 = {0, 0, 1};
    vec3 pos[8];
    EXPECT_EQ(buffgen_segment_tube_positions(&p0, &p1, 4, 2.0f, pos, 0), 8u);
    // For a segment along +Z the side vector is (0, 1, 0), and width 2 puts the ring at radius 1.
    // Four sides give quarter turns towards -X. The ring at p0 fills slots 0 to 3 and the one at
    // p1 slots 4 to 7.
    const vec3 ring[4] = {{0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 0, 0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_VEC3_NEAR(pos[i], ring[i].x, ring[i].y, 0.0f, ROUND);
        EXPECT_VEC3_NEAR(pos[4 + i], ring[i].x, ring[i].y, 1.0f, ROUND);
    }
    vec3 nor[8];
    buffgen_segment_tube_normals(&p0, &p1, 4, nor, 0);
    EXPECT_VEC3_NEAR(nor[1], -1, 0, 0, ROUND);
    EXPECT_VEC3_NEAR(nor[5], -1, 0, 0, ROUND);
}

TEST(BuffgenSegmentTube, SegmentsAlongXTakeTheOtherReference)
{
    // Along X the generic side vector (0, dir.z, -dir.y) has zero length and cannot be normalised,
    // so another reference is needed. Width 1 gives the offset of 0.5. Reversing the segment
    // starts it at x = 1 and flips the offset from -Z to +Z.
    struct Case {
        vec3 p0, p1;
        vec3 first;
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 0, -0.5f}},
        {{1, 0, 0}, {0, 0, 0}, {1, 0, 0.5f}},
        // Within 1e-6 of +X still counts as along it.
        {{0, 0, 0}, {1, 5e-7f, 0}, {0, 0, -0.5f}},
        // A generic direction: (0, dir.z, -dir.y) normalised.
        {{0, 0, 0}, {0, 1, 0}, {0, 0, -0.5f}},
        {{0, 0, 0}, {0, 0, 2}, {0, 0.5f, 0}},
    };
    for (const Case& c : cases) {
        vec3 pos[6];
        buffgen_segment_tube_positions(&c.p0, &c.p1, 3, 1.0f, pos, 0);
        EXPECT_VEC3_NEAR(pos[0], c.first.x, c.first.y, c.first.z, ROUND) << c.p1;
    }
}

TEST(BuffgenSegmentTube, IndexPatterns)
{
    // Three sides take six indices each. Side i joins corners i and i + 1 of the first ring to the
    // same corners three slots later, and the last side wraps from 2 back to 0.
    u32 idx[18];
    EXPECT_EQ(buffgen_segment_tube_indices(3, idx, 0, 0), 18u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 18),
              (std::vector<u32>{0, 1, 3, 3, 1, 4, 1, 2, 4, 4, 2, 5, 2, 0, 5, 5, 0, 3}));
    // One side: only the closing pair, degenerate.
    EXPECT_EQ(buffgen_segment_tube_indices(1, idx, 7, 0), 6u);
    // With one corner per ring, both ends of the side are the same vertex: 7 on the first ring and
    // 8 on the second.
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{7, 7, 8, 8, 7, 8}));
}

TEST(BuffgenSegmentTube, CoincidentPointsGiveNonFiniteVertices)
{
    const vec3 p = {1, 1, 1};
    vec3 pos[6];
    buffgen_segment_tube_positions(&p, &p, 3, 1.0f, pos, 0);
    // Coincident ends leave no direction to normalise. One non-finite component is enough to pass,
    // so the test does not fix which one it is.
    EXPECT_FALSE(std::isfinite(pos[0].x) && std::isfinite(pos[0].y) && std::isfinite(pos[0].z));
}

TEST(BuffgenQuads, FixedCornersAndPatterns)
{
    vec3 tri[3];
    buffgen_triangle_positions(tri, 0);
    EXPECT_VEC3_BITS(tri[0], 0, 2, 0);
    EXPECT_VEC3_BITS(tri[2], 2, 0, 0);
    vec4 tri4[3];
    buffgen_triangle_positions4(tri4, 0);
    EXPECT_EQ(tri4[1].w, 1.0f);

    vec2 q[4];
    buffgen_quad_rect_positions2(0, 2, 1, 3, q, 0);
    // The arguments are x0, x1, y0, y1, and the corners start at (x0, y1), with the upper row
    // before the lower.
    const vec2 corners[4] = {{0, 3}, {2, 3}, {0, 1}, {2, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(q[i].x, corners[i].x);
        EXPECT_EQ(q[i].y, corners[i].y);
    }
    u32 idx[12];
    EXPECT_EQ(buffgen_quad_indices(idx, 3, 0), 6u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{3, 5, 4, 4, 5, 6}));
    EXPECT_EQ(buffgen_quads_indices(2, idx, 8, 0), 12u);
    // Each quad owns four vertices, so the second starts at 8 + 4 = 12 and repeats the same
    // pattern.
    EXPECT_EQ(std::vector<u32>(idx, idx + 12),
              (std::vector<u32>{8, 10, 9, 9, 10, 11, 12, 14, 13, 13, 14, 15}));
    EXPECT_EQ(buffgen_quads_indices(0, idx, 8, 0), 0u);

    vec2 t[6];
    buffgen_quad_triangles2(0, 2, 1, 3, t, 0);
    // With y up, these triangles turn clockwise, while the indexed pattern 0, 2, 1 over the
    // corners above turns counter-clockwise. The two forms are not interchangeable when back faces
    // are culled.
    const vec2 unindexed[6] = {{0, 3}, {2, 3}, {0, 1}, {2, 3}, {2, 1}, {0, 1}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(t[i].x, unindexed[i].x);
        EXPECT_EQ(t[i].y, unindexed[i].y);
    }
}

TEST(BuffgenGrid, RowsClimbFromY0)
{
    vec3 pos[6];
    EXPECT_EQ(buffgen_grid_positions(2, 1, 0, 2, 0, 1, pos, 0), 6u);
    const vec3 expected[6] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
    for (int i = 0; i < 6; i++)
        EXPECT_VEC3_BITS(pos[i], expected[i].x, expected[i].y, expected[i].z);
    u32 idx[12];
    EXPECT_EQ(buffgen_grid_indices(2, 1, idx, 0, 0), 12u);
    // Two columns make rows of 2 + 1 = 3 vertices, so the vertex above 0 is 3, and the second cell
    // starts at 1.
    EXPECT_EQ(std::vector<u32>(idx, idx + 12), (std::vector<u32>{0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5}));
}

// Zero counts are below the minimum: nothing is written, 0 is returned.
TEST(BuffgenGrid, ZeroCountsWriteNothing)
{
    // A zero in either direction empties the whole grid; it does not leave the single line of 1 *
    // 5 vertices that (columns + 1) * (rows + 1) would give.
    EXPECT_EQ(buffgen_grid_vertex_count(0, 4), 0u);
    EXPECT_EQ(buffgen_grid_vertex_count(4, 0), 0u);
    EXPECT_EQ(buffgen_grid_index_count(0, 4), 0u);
    EXPECT_EQ(buffgen_segment_tube_vertex_count(0), 0u);
    EXPECT_EQ(buffgen_segment_tube_indices(0, nullptr, 0, 0), 0u);
    // The null destination backs up the returned 0, as there is no buffer to write into.
    EXPECT_EQ(buffgen_grid_positions(3, 0, 0, 1, 0, 1, nullptr, 0), 0u);
    EXPECT_EQ(buffgen_grid_indices(0, 3, nullptr, 0, 0), 0u);
}

TEST(BuffgenRandomTris, ThreeScaledDrawsPerVertexInOrder)
{
    // A draw d becomes d / 32768 * 4, so 16384 gives 2 and the largest draw, 32767, stays just
    // below 4. Six draws cover x, y, z of two vertices, which are the ones compared.
    const u32 draws[6] = {0, 16384, 32767, 8192, 1, 24576};
    Rand15Script script(draws, 6);
    vec3 pos[3];
    EXPECT_EQ(buffgen_random_tris_positions(4.0f, 1, pos, 0), 3u);
    const f32 unit = 1.0f / 32768.0f;
    EXPECT_VEC3_BITS(pos[0], 0.0f, 2.0f, 32767 * unit * 4.0f);
    EXPECT_VEC3_BITS(pos[1], 1.0f, unit * 4.0f, 3.0f);

    u32 idx[6];
    EXPECT_EQ(buffgen_sequential_indices(2, idx, 5, 0), 6u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{5, 6, 7, 8, 9, 10}));
}

TEST(BuffgenRandomTris, NoTrianglesDrawNothing)
{
    const u32 draws[1] = {777};
    Rand15Script script(draws, 1);
    EXPECT_EQ(buffgen_random_tris_positions(4.0f, 0, nullptr, 0), 0u);
    // The scripted value is still next in line, which shows that the empty call consumed no draw.
    EXPECT_EQ(rand15(), 777u);
}

TEST(BuffgenAxes, ThreeBarsWithTheirColours)
{
    vec3 pos[24];
    buffgen_axes_positions(0.05f, pos, 0);
    // Each bar has eight corners, so 1 belongs to the X bar, 9 to the Y bar and 16 to the Z bar.
    // The value 0.05 is the half-thickness, and the far end sits at 1.
    EXPECT_VEC3_BITS(pos[1], 1, 0.05f, 0.05f);
    EXPECT_VEC3_BITS(pos[9], 0.05f, 1, 0.05f);
    EXPECT_VEC3_BITS(pos[16], -0.05f, 0.05f, 1);
    u32 idx[108];
    buffgen_axes_indices(idx, 0, 0);
    // A bar takes 36 indices, so the second bar begins at index 36 with vertex 8 and the third at
    // index 72 with vertex 16.
    EXPECT_EQ(std::vector<u32>(idx + 36, idx + 39), (std::vector<u32>{8, 10, 9}));
    EXPECT_EQ(idx[72], 16u);
    vec3 colours[24];
    vec4 colours4[24];
    EXPECT_EQ(buffgen_axes_colors(colours, 0), 24u);
    EXPECT_EQ(buffgen_axes_colors4(colours4, 0), 24u);
    const vec3 rgb[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 24; i++) {
        EXPECT_VEC3_BITS(colours[i], rgb[i / 8].x, rgb[i / 8].y, rgb[i / 8].z);
        EXPECT_VEC3_BITS((vec3{colours4[i].x, colours4[i].y, colours4[i].z}), rgb[i / 8].x, rgb[i / 8].y,
                         rgb[i / 8].z);
        EXPECT_EQ(colours4[i].w, 1.0f);
    }
}

TEST(BuffgenPathTube, PrismsPerSegmentAndJointsBetween)
{
    // A segment needs 6 vertices and 18 indices, and each joint between two segments adds 18
    // indices but no vertices. Three points give 2 * 6 = 12 vertices and 2 * 18 + 18 = 54 indices;
    // fewer than two points give nothing.
    struct Case {
        u32 points, vertices, indices;
    } cases[] = {{3, 12, 54}, {2, 6, 18}, {1, 0, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(buffgen_tube_path_vertex_count(c.points), c.vertices) << c.points;
        EXPECT_EQ(buffgen_tube_path_index_count(c.points), c.indices) << c.points;
    }
    const vec3 points[3] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}};
    vec3 pos[12], ring[6];
    EXPECT_EQ(buffgen_tube_path_positions(0.4f, points, 3, pos), 12u);
    // Segment i is the three-sided segment tube of its two points.
    buffgen_segment_tube_positions(&points[1], &points[2], 3, 0.4f, ring, 0);
    for (int i = 0; i < 6; i++)
        EXPECT_PRED2(vec3_bits_eq, pos[6 + i], ring[i]);
    u32 idx[54];
    EXPECT_EQ(buffgen_tube_path_indices(3, idx), 54u);
    // The joint sits between its two prisms in the index order. It links the end ring of the first
    // segment, 3 to 5, to the start ring of the second, 6 to 8, and the second prism follows at
    // index 36.
    EXPECT_EQ(std::vector<u32>(idx + 18, idx + 24), (std::vector<u32>{3, 4, 6, 6, 4, 7}));
    EXPECT_EQ(std::vector<u32>(idx + 36, idx + 39), (std::vector<u32>{6, 7, 9}));
    EXPECT_EQ(buffgen_tube_path_positions(0.4f, points, 1, pos), 0u);
    EXPECT_EQ(buffgen_tube_path_indices(1, idx), 0u);
}

} // namespace
