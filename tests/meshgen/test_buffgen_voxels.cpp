// Voxel box meshes, the hollow shell, the cursor, the cube pair and the
// plate: the documented values and orders.
#include "buffgen_cases.h"

namespace {

// A padded grid of a x b x c cells with the given cells (border cells
// included, from -1) set.
struct Grid {
    // Cell counts without the border; the byte array is two cells larger along each axis.
    u32 a, b, c;
    std::vector<u8> bytes;

    // bytes is sized from a, b and c, which works because members are initialised in declaration
    // order. Keep bytes declared after them.
    Grid(u32 a_, u32 b_, u32 c_) : a(a_), b(b_), c(c_), bytes((size_t)(a + 2) * (b + 2) * (c + 2), 0)
    {}
    Grid& set(i32 x, i32 y, i32 z)
    {
        // z runs fastest, then y, then x, each shifted by one for the border. In a 1 x 1 x 1 grid
        // the cell (0, 0, 0) is 1 + 3 * (1 + 3 * 1) = 13. Nothing checks the range, so coordinates
        // must stay between -1 and the cell count.
        bytes[(size_t)(z + 1) + (c + 2) * ((y + 1) + (b + 2) * (x + 1))] = 1;
        return *this;
    }
};

u32 exposed_faces(const Grid& g, std::vector<vec3>* positions = nullptr, std::vector<vec3>* normals = nullptr)
{
    // Room for the worst case, in which each cell shows 6 faces of 4 vertices. The extra slot
    // keeps the vectors non-empty.
    std::vector<vec3> p(6 * 4 * g.a * g.b * g.c + 1), n(p.size());
    // Writing starts at slot 0, so the returned end is also the number of vertices.
    u32 end = buffgen_voxels_faces(g.a, g.b, g.c, g.bytes.data(), 1.0f, p.data(), n.data(), 0);
    if (positions)
        *positions = std::vector<vec3>(p.begin(), p.begin() + end);
    if (normals)
        *normals = std::vector<vec3>(n.begin(), n.begin() + end);
    return end / 4;
}

TEST(BuffgenVoxels, OneCellIsOneBoxAndSixFaces)
{
    Grid g(1, 1, 1);
    g.set(0, 0, 0);
    EXPECT_EQ(g.bytes.size(), 27u);
    EXPECT_EQ(g.bytes[13], 1);
    EXPECT_EQ(buffgen_voxels_count(1, 1, 1, g.bytes.data()), 1u);
    EXPECT_EQ(buffgen_voxels_vertex_count(1, 1, 1, g.bytes.data()), 24u);
    EXPECT_EQ(buffgen_voxels_index_count(1, 1, 1, g.bytes.data()), 36u);
    std::vector<vec3> pos, nor;
    EXPECT_EQ(exposed_faces(g, &pos, &nor), 6u);
    // The face order is part of the contract: +Y, -Z, +X, -Y, +Z, -X, with four equal normals for
    // each face.
    const vec3 order[6] = {{0, 1, 0}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {-1, 0, 0}};
    for (int f = 0; f < 6; f++)
        for (int v = 0; v < 4; v++)
            EXPECT_VEC3_BITS(nor[4 * f + v], order[f].x, order[f].y, order[f].z);
    EXPECT_VEC3_BITS(pos[0], 0, 1, 0);
    EXPECT_VEC3_BITS(pos[3], 1, 1, 1);
}

TEST(BuffgenVoxels, NeighboursHideFacesAndBorderCellsAreNotMeshed)
{
    Grid pair(1, 1, 2);
    pair.set(0, 0, 0).set(0, 0, 1);
    EXPECT_EQ(buffgen_voxels_count(1, 1, 2, pair.bytes.data()), 2u);
    // Two boxes have 12 faces, and the two that touch are hidden.
    EXPECT_EQ(exposed_faces(pair), 10u);

    Grid bordered(1, 1, 1);
    // The last two cells lie in the border. They are not counted or meshed themselves, but they
    // hide the +Z and -X faces of the real cell, which leaves 4.
    bordered.set(0, 0, 0).set(0, 0, 1).set(-1, 0, 0);
    EXPECT_EQ(buffgen_voxels_count(1, 1, 1, bordered.bytes.data()), 1u);
    std::vector<vec3> nor;
    EXPECT_EQ(exposed_faces(bordered, nullptr, &nor), 4u);
    for (const vec3& n : nor) {
        EXPECT_NE(n.z, 1.0f);
        EXPECT_NE(n.x, -1.0f);
    }
}

TEST(BuffgenVoxels, ResultsAreTheSlotAfterTheLast)
{
    Grid g(2, 1, 1);
    g.set(0, 0, 0).set(1, 0, 0);
    // Ten slots are left free in front, and two boxes need 2 * 24 vertices and 2 * 36 indices.
    // Each call should return 10 plus what it wrote.
    std::vector<vec3> pos(10 + 48), nor(10 + 48);
    std::vector<u32> idx(10 + 72);
    EXPECT_EQ(buffgen_voxels_positions(2, 1, 1, g.bytes.data(), 0.5f, pos.data(), 10), 58u);
    EXPECT_EQ(buffgen_voxels_normals(2, 1, 1, g.bytes.data(), nor.data(), 10), 58u);
    // 3 is added to each vertex index and 10 is the first slot. The second box starts 36 indices
    // later and refers to vertex 3 + 24.
    EXPECT_EQ(buffgen_voxels_indices(2, 1, 1, g.bytes.data(), idx.data(), 3, 10), 82u);
    EXPECT_EQ(idx[10 + 36], 3u + 24);
    // The second box is the cell (1, 0, 0) at edge 0.5.
    EXPECT_VEC3_BITS(pos[10 + 24], 1, 0.5f, 0.5f);
    // The face form drops the two touching faces, so 10 faces of 4 vertices remain where the box
    // form wrote 48 vertices.
    EXPECT_EQ(buffgen_voxels_faces(2, 1, 1, g.bytes.data(), 0.5f, pos.data(), nor.data(), 10), 10u + 40);
}

TEST(BuffgenVoxels, UnusableSizesYieldNothing)
{
    // All cells are filled, border included, so a loop that did run on these sizes would have
    // something to count.
    const u8 filled[27] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // 0xFFFFFFFF + 2 wraps to 1 in u32, so the padded size of such a grid is meaningless. The
    // output pointers are null: any write would crash, and the start slot must come back
    // unchanged.
    for (u32 a : {0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(buffgen_voxels_count(a, 1, 1, filled), 0u);
        EXPECT_EQ(buffgen_voxels_positions(a, 1, 1, filled, 1, nullptr, 5), 5u);
        EXPECT_EQ(buffgen_voxels_indices(a, 1, 1, filled, nullptr, 0, 5), 5u);
        EXPECT_EQ(buffgen_voxels_faces(a, 1, 1, filled, 1, nullptr, nullptr, 5), 5u);
    }
}

TEST(BuffgenShell, CountsAndOrder)
{
    struct Case {
        // The count is the whole box minus its hollow inside: 5 x 4 x 3 gives 60 - 3 * 2 * 1 = 54.
        // A box with a side of 1 or 2 has no inside and counts in full, and a side of 0 gives
        // none.
        u32 a, b, c, count;
    } cases[] = {{3, 3, 3, 26},     {1, 4, 4, 16}, {2, 2, 2, 8}, {4, 4, 1, 16}, {1, 1, 1, 1},
                 {5, 4, 3, 60 - 6}, {0, 3, 3, 0},  {3, 0, 3, 0}, {3, 3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "x" + std::to_string(c.b) + "x" + std::to_string(c.c));
        EXPECT_EQ(buffgen_shell_count(c.a, c.b, c.c), c.count);
        std::vector<vec3> pos(24 * c.count + 1);
        EXPECT_EQ(buffgen_shell_positions(c.a, c.b, c.c, 1, pos.data(), 1), 1 + 24 * c.count);
    }
    std::vector<vec3> pos(24 * 26);
    buffgen_shell_positions(3, 3, 3, 1, pos.data(), 0);
    // Vertex 24k + 3 of a face cube is its (x0, y0, z1) corner.
    auto cell = [&](u32 k) {
        // That corner sits on the far z side of a cell of edge 1, so subtracting 1 gives the
        // cell's own coordinates.
        return vec3{pos[24 * k + 3].x, pos[24 * k + 3].y, pos[24 * k + 3].z - 1};
    };
    // The order is not a plain walk over the grid: (0, 0, 0) is followed by (0, 0, 2), its
    // opposite in z, and the list ends in the middle of the x = 2 side.
    EXPECT_VEC3_BITS(cell(0), 0, 0, 0);
    EXPECT_VEC3_BITS(cell(1), 0, 0, 2);
    EXPECT_VEC3_BITS(cell(2), 0, 1, 0);
    EXPECT_VEC3_BITS(cell(3), 0, 1, 2);
    EXPECT_VEC3_BITS(cell(25), 2, 1, 1);
}

TEST(BuffgenCursor, CountsSquaresAndModes)
{
    // The mode is a pair of bits: 1 for the bars, 2 for the squares. 0 and 4 select neither and
    // yield nothing, and 3 adds 72 and 24 vertices.
    EXPECT_EQ(buffgen_cursor_vertex_count(0), 0u);
    EXPECT_EQ(buffgen_cursor_vertex_count(4), 0u);
    EXPECT_EQ(buffgen_cursor_index_count(4), 0u);
    EXPECT_EQ(buffgen_cursor_vertex_count(3), 96u);
    EXPECT_EQ(buffgen_cursor_index_count(3), 144u);

    vec3 sq[24];
    // fx = 0.5: the x square has half size 0.
    buffgen_cursor_positions(2, 2, 0.1f, 0.5f, 1.0f, 0.0f, sq, 0);
    // The half size is zero, so the low corner is its negation, -0, and the high corner is +0. The
    // bitwise check tells them apart. At exactly 0.5 the square lies on the positive side.
    EXPECT_VEC3_BITS(sq[0], 0.98f, -0.0f, -0.0f);
    EXPECT_VEC3_BITS(sq[3], 0.98f, 0, 0);
    // fy = 1: the whole face, at y = s/2 - s/100.
    EXPECT_VEC3_BITS(sq[8], -1, 0.98f, -1);
    EXPECT_VEC3_BITS(sq[11], 1, 0.98f, 1);
    // fz = 0: at z = -(s/2 - s/100).
    EXPECT_VEC3_BITS(sq[16], -1, -1, -0.98f);

    // In mode 3 the bars come first and the squares follow from vertex 72, each bit for bit as in
    // its own mode. For fx = 0.8 and size 2 the point is at x = 0.3 * 2 = 0.6, and half the 0.1
    // thickness puts the bar's corner at 0.65.
    vec3 bars[72], both[96];
    buffgen_cursor_positions(1, 2, 0.1f, 0.8f, 0.3f, 0.6f, bars, 0);
    buffgen_cursor_positions(2, 2, 0.1f, 0.8f, 0.3f, 0.6f, sq, 0);
    buffgen_cursor_positions(3, 2, 0.1f, 0.8f, 0.3f, 0.6f, both, 0);
    for (int i = 0; i < 72; i++)
        EXPECT_PRED2(vec3_bits_eq, both[i], bars[i]);
    for (int i = 0; i < 24; i++)
        EXPECT_PRED2(vec3_bits_eq, both[72 + i], sq[i]);
    // The bar along z passes through the point.
    EXPECT_VEC3_NEAR(bars[0], 0.65f, -0.35f, 1, 1e-6f);
}

// The y square's front quad faces +Y, and its normals say so.
TEST(BuffgenCursor, SquareNormalsFaceTheirTriangles)
{
    vec3 nor[24];
    buffgen_cursor_normals(2, nor, 0);
    // One normal for each quad. The y pair starts with +Y while the x and z pairs start with the
    // negative side, so the order cannot be derived from one rule for all three axes.
    const vec3 expected[6] = {{-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (int i = 0; i < 24; i++)
        EXPECT_VEC3_BITS(nor[i], expected[i / 4].x, expected[i / 4].y, expected[i / 4].z);
    f32 four[96 * 4];
    EXPECT_EQ(buffgen_cursor_normals4(3, four, 0), 96u);
    // Vertex 72 + 8 is the first of the y square's +Y quad, so its second float is 1; the fourth
    // float is 0.
    EXPECT_EQ(four[4 * (72 + 8) + 1], 1.0f);
    EXPECT_EQ(four[4 * (72 + 8) + 3], 0.0f);
    u32 idx[144];
    buffgen_cursor_indices(3, idx, 0, 0);
    // The bars take 72 / 4 * 6 = 108 indices, so the first square quad starts there and refers to
    // vertices from 72 on.
    EXPECT_EQ(std::vector<u32>(idx + 108, idx + 114), (std::vector<u32>{72, 74, 73, 73, 74, 75}));
}

TEST(BuffgenCubePair, LayersAndSecondCubeWinding)
{
    f32 tex[48 * 4];
    EXPECT_EQ(buffgen_cube_pair_texcoords(1, 2, 3, tex, 0), 48u);
    for (int v = 0; v < 48; v++) {
        int local = v % 24;
        // Vertices 0 to 3 of a cube take the first layer argument, 12 to 15 the third, and the
        // other four faces share the second. The fourth float tells the cubes apart: 0 for the
        // first, 1 for the second.
        f32 layer = local < 4 ? 1.0f : local >= 12 && local < 16 ? 3.0f : 2.0f;
        EXPECT_EQ(tex[4 * v + 2], layer) << "vertex " << v;
        EXPECT_EQ(tex[4 * v + 3], v < 24 ? 0.0f : 1.0f);
        const f32 uv[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        EXPECT_EQ(tex[4 * v], uv[v % 4][0]);
        EXPECT_EQ(tex[4 * v + 1], uv[v % 4][1]);
    }
    f32 nor4[48 * 4];
    buffgen_cube_pair_normals4(nor4, 0);
    EXPECT_EQ(nor4[3], 0.0f);
    EXPECT_EQ(nor4[4 * 24 + 3], 1.0f);
    EXPECT_EQ(nor4[4 * 24 + 2], 1.0f);
    u32 idx[72];
    buffgen_cube_pair_indices(idx, 5, 0);
    // The second cube starts at index 36 and at vertex 5 + 24 = 29. Its first quad runs a, d, c,
    // then a, b, d.
    EXPECT_EQ(std::vector<u32>(idx + 36, idx + 42), (std::vector<u32>{29, 32, 31, 29, 30, 32}));
}

TEST(BuffgenPlate, ZeroBevelHasVerticalSides)
{
    vec3 pos[8];
    EXPECT_EQ(buffgen_plate_positions(0, 2, 0, 1, 0, 0.5f, pos, 0), 8u);
    // Corner i at the bottom and corner i + 4 at the top share x and y, which is what makes the
    // sides vertical.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pos[i].x, pos[i + 4].x);
        EXPECT_EQ(pos[i].y, pos[i + 4].y);
        EXPECT_EQ(pos[i].z, 0.0f);
        EXPECT_EQ(pos[i + 4].z, 0.5f);
    }
    EXPECT_EQ(buffgen_plate_triangle_count() * 3, buffgen_plate_index_count());
}

} // namespace
