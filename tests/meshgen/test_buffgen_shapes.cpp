// Whole-mesh properties of the generator cases: closed solids with their
// volumes (negative for the families that face inward), boundary loops
// exactly where the shapes are open, the facing of flat shapes, and the
// crack-free refined grids.
#include "buffgen_cases.h"

namespace {

// At distance x the cross-section measures x * width by x * height, so the volume is the integral
// of x^2 from near to far, (far^3 - near^3) / 3, times both. For near 1 and far 10 that factor is
// 333.
double frustum_volume(f32 a0, f32 a1, f32 a2, f32 a3, double near, double far)
{
    double width = -std::tan((double)a1) + std::tan((double)a0);
    double height = std::tan((double)a3) - std::tan((double)a2);
    return width * height * (far * far * far - near * near * near) / 3.0;
}

// Area of the regular n-gon inscribed in a circle of radius r, as n triangles from the centre.
// Round cases with n sides are compared with this and not with the circle: n = 4 and r = 1 give 2,
// not pi.
double polygon_area(u32 n, double r)
{
    return 0.5 * n * r * r * std::sin(2.0 * M_PI / n);
}

struct Solid {
    const char* name;
    double volume;    // expected signed volume, when known
    double tolerance; // for the expected volume
    int sign;         // +1 outward, -1 inward
};

// NaN is unequal even to itself, so an unknown volume has to be recognised with isnan and not with
// a comparison.
const double UNKNOWN = NAN;

// Expected volumes follow from the parts. The voxel L-shape is 5 voxels of side 0.5, 5 * 0.125. A
// shell counts the cells left after the interior is removed: 27 - 1 = 26 for 3x3x3 and 60 - 2 * 1
// * 3 = 54 for 4x3x5, while 1x4x4 has no interior and keeps all 16.
const Solid SOLIDS[] = {
    {"cube unit", 1.0, 1e-9, 1},
    {"cube offset", 2.5, 1e-9, 1},
    {"box8", 3.0, 1e-6, 1},
    {"cube8", 3.375, 1e-6, 1},
    {"capbox t1 b1", 12.0, 1e-9, 1},
    {"beam x", -0.02, 1e-6, -1},
    {"beam -x", -0.04, 1e-6, -1},
    {"beam skew", -0.06, 1e-6, -1},
    {"wirebox", 0.2, 1e-6, 1},
    {"frame s0", 0.2, 1e-6, 1},
    {"frame s0.5", 0.1, 1e-6, 1},
    // t^3 + 3 t^2 (c - t/2) per corner piece.
    {"corner_piece", 1.0 + 3.0 * 2.5, 1e-9, 1},
    {"corner_frame s0.5", 8 * (0.001 + 3 * 0.01 * (0.5 - 0.05)), 1e-6, 1},
    {"corner_frame s0", 8 * (0.001 + 3 * 0.01 * (1.0 - 0.05)), 1e-6, 1},
    {"frustum view", frustum_volume(0.5f, -0.5f, -0.4f, 0.4f, 1, 10), 1e-3, 1},
    {"frustum offset", frustum_volume(0.9f, 0.1f, 0.2f, 0.7f, 1, 10), 1e-3, 1},
    {"frustum swapped", -frustum_volume(0.5f, -0.5f, -0.4f, 0.4f, 1, 10), 1e-3, -1},
    {"prism flat", 1.0, 1e-6, 1},
    {"prism tilted", UNKNOWN, 0, 1},
    {"bevel_box b0", 12.0, 1e-9, 1},
    {"bevel_box b0.25", UNKNOWN, 0, 1},
    {"lathe descending", UNKNOWN, 0, 1},
    {"lathe one point", UNKNOWN, 0, 1},
    {"lathe rising", UNKNOWN, 0, -1},
    {"sphere 3x4", UNKNOWN, 0, 1},
    {"sphere 4x6", UNKNOWN, 0, 1},
    {"sphere 9x12", UNKNOWN, 0, 1},
    {"torus 8x6", UNKNOWN, 0, 1},
    {"torus 3x3", UNKNOWN, 0, 1},
    {"ring n4", (polygon_area(4, 2) - polygon_area(4, 1)) * 0.5, 1e-5, 1},
    {"ring n9", (polygon_area(9, 2) - polygon_area(9, 1)) * 0.5, 1e-5, 1},
    {"cylinder n3", polygon_area(3, 1) * 2, 1e-5, 1},
    {"cylinder n10", polygon_area(10, 1) * 2, 1e-5, 1},
    {"bevel_cylinder n4", UNKNOWN, 0, 1},
    {"bevel_cylinder n10", UNKNOWN, 0, 1},
    {"drop 4x8", UNKNOWN, 0, 1},
    {"drop 3x3", UNKNOWN, 0, 1},
    {"drop 12x16", UNKNOWN, 0, 1},
    {"axes 0.05", UNKNOWN, 0, 1},
    {"cursor mode1", UNKNOWN, 0, 1},
    {"voxels one", 0.125, 1e-9, 1},
    {"voxels pair z", 0.25, 1e-9, 1},
    {"voxels l-shape", 5 * 0.125, 1e-9, 1},
    {"voxels border", 0.125, 1e-9, 1},
    {"voxels_faces one", 0.125, 1e-9, 1},
    {"voxels_faces pair z", 0.25, 1e-9, 1},
    {"voxels_faces l-shape", 5 * 0.125, 1e-9, 1},
    {"shell 3x3x3", 26 * 3.375, 1e-6, 1},
    {"shell 1x4x4", 16 * 3.375, 1e-6, 1},
    {"shell 4x3x5", (60 - 2 * 1 * 3) * 3.375, 1e-6, 1},
};

TEST(BuffgenSolids, ClosedWithTheirSignedVolumes)
{
    for (const Solid& s : SOLIDS) {
        SCOPED_TRACE(s.name);
        Mesh m = case_mesh(buffgen_case(s.name));
        // A mesh without triangles has no open edges either, so emptiness is ruled out before the
        // closed check.
        ASSERT_FALSE(m.indices.empty());
        // Closedness comes before the volume because the signed sum depends on where the origin
        // lies unless the surface is closed.
        EXPECT_CLOSED(m);
        double v = signed_volume(m);
        // Checked for every entry, including those of unknown volume. For an inward family both
        // factors are negative, as in -0.02 * -1, and a volume of zero fails.
        EXPECT_GT(v * s.sign, 0.0) << "volume " << v;
        if (!std::isnan(s.volume)) {
            EXPECT_NEAR(v, s.volume, s.tolerance);
        }
    }
}

// Round solids approach their ideal volume from below as they get finer.
TEST(BuffgenSolids, RoundSolidsApproachTheirVolumes)
{
    Mesh sphere = case_mesh(buffgen_case("sphere 9x12"));
    // Radius 2, so r^3 is 8. The vertices lie on the sphere and the flat facets cut inside it,
    // which keeps the mesh volume below the ideal.
    double ideal = 4.0 / 3.0 * M_PI * 8.0;
    EXPECT_LT(signed_volume(sphere), ideal);
    EXPECT_GT(signed_volume(sphere), 0.8 * ideal);
    Mesh torus = case_mesh(buffgen_case("torus 8x6"));
    // 2 pi^2 R r^2 with R = 2 and r = 1. The lower limit is wide because 8 by 6 is a coarse torus.
    double torus_ideal = 2 * M_PI * M_PI * 2.0 * 1.0;
    EXPECT_LT(signed_volume(torus), torus_ideal);
    EXPECT_GT(signed_volume(torus), 0.7 * torus_ideal);
}

TEST(BuffgenSolids, CubePairFirstCubeOutwardSecondInward)
{
    Mesh m = case_mesh(buffgen_case("cube_pair"));
    // Both copies keep the full vertex list; only the index lists are cut, at 36 indices or 12
    // triangles per cube.
    Mesh outer = m, inner = m;
    outer.indices.assign(m.indices.begin(), m.indices.begin() + 36);
    inner.indices.assign(m.indices.begin() + 36, m.indices.end());
    EXPECT_CLOSED(outer);
    EXPECT_CLOSED(inner);
    EXPECT_NEAR(signed_volume(outer), 8.0, 1e-9);
    EXPECT_NEAR(signed_volume(inner), -1.0, 1e-9);
    // Normals are outward on both: the second cube's oppose its triangles.
    for (size_t t = 0; t < 12; t++) {
        // Triangle t belongs to the first cube and t + 12 to the second. The area vector follows
        // the index order, so its dot product with a stored normal tells whether winding and
        // normal agree.
        dvec3 a = triangle_area2(m, t), b = triangle_area2(m, t + 12);
        EXPECT_GT(ddot(a, to_d(m.normals[m.indices[3 * t]])), 0.0);
        EXPECT_LT(ddot(b, to_d(m.normals[m.indices[3 * (t + 12)]])), 0.0);
    }
}

// ---------------------------------------------------------------------------
// Open shapes: the boundary loops and where they lie.

struct Open {
    const char* name;
    // Number of vertices in each boundary loop, one entry per opening.
    std::vector<int> loops;
    std::function<bool(vec3)> on_boundary; // every boundary vertex satisfies it
};

TEST(BuffgenOpenShapes, BoundaryLoopsLieWhereTheShapeIsOpen)
{
    // An open tube of n sides has two loops of n, a cap closes one of them, and a flat grid has
    // one loop along its border, 2 * (3 + 4) = 14 for 3 by 4 cells. A null predicate checks the
    // loops alone.
    const Open shapes[] = {
        {"segment_tube z n4",
         {4, 4},
         [](vec3 p) {
             return p.z == 0.0f || p.z == 1.0f;
         }},
        {"segment_tube skew n7", {7, 7}, nullptr},
        {"tube n8",
         {8, 8},
         [](vec3 p) {
             return p.z == 1.5f || p.z == -0.5f;
         }},
        {"capbox t0 b1",
         {4},
         [](vec3 p) {
             // With the top cap left out, the rim to find is the one at the box height of 3.
             return p.z == 3.0f;
         }},
        {"capbox t1 b0",
         {4},
         [](vec3 p) {
             return p.z == 0.0f;
         }},
        {"capbox t0 b0",
         {4, 4},
         [](vec3 p) {
             // Without either cap both rims are open, so the predicate accepts the two heights and
             // the loop list has two entries.
             return p.z == 0.0f || p.z == 3.0f;
         }},
        {"plate b0.3",
         {4},
         [](vec3 p) {
             return p.z == 0.0f;
         }},
        {"plate b0",
         {4},
         [](vec3 p) {
             return p.z == 0.0f;
         }},
        {"tube_path 4", {3, 3}, nullptr},
        {"tube_path 2", {3, 3}, nullptr},
        {"apex_rings n4 m3",
         {4},
         [](vec3 p) {
             // The ring heights are compared with a small tolerance, unlike the exact heights of
             // the boxes and tubes above.
             return std::fabs(p.z - 0.5f) < 1e-6f;
         }},
        {"apex_rings n5 m1",
         {5},
         [](vec3 p) {
             return std::fabs(p.z - 1.5f) < 1e-6f;
         }},
        {"disc n6", {6}, nullptr},
        {"circle levels3", {12}, nullptr},
        {"annulus n9", {9, 9}, nullptr},
        {"grid 3x4", {14}, nullptr},
        {"rect_grid 3x4", {14}, nullptr},
        {"quad_grid 3x4", {14}, nullptr},
        {"quad rect", {4}, nullptr},
        {"triangle", {3}, nullptr},
    };
    for (const Open& o : shapes) {
        SCOPED_TRACE(o.name);
        Mesh m = case_mesh(buffgen_case(o.name));
        EXPECT_EQ(boundary_loops(m), o.loops);
        if (!o.on_boundary)
            continue;
        // The open edges are given in welded ids, not in vertex numbers. Rebuilding the same ids,
        // with a zero tolerance that merges only equal positions, lets the search below turn an id
        // back into a vertex that has it.
        std::vector<u32> id = weld_by_position(m.positions, 0.0f);
        for (auto [a, b] : open_edges(m))
            for (u32 w : {a, b}) {
                u32 v = (u32)(std::find(id.begin(), id.end(), w) - id.begin());
                EXPECT_TRUE(o.on_boundary(m.positions[v])) << m.positions[v];
            }
    }
}

// The path tube's joints close the bends: only the two end rings are open,
// and they sit at the first and the last point.
TEST(BuffgenOpenShapes, PathTubeEndsAtItsEndPoints)
{
    Mesh m = case_mesh(buffgen_case("tube_path 4"));
    for (u32 v : {0u, 1u, 2u})
        EXPECT_NEAR(dlength(to_d(m.positions[v])), 0.1, 1e-6);
    // Vertices 15 to 17 are the sixth group of three. Each must lie one tube radius, 0.1, from the
    // path's last point (0, 2, 0).
    for (u32 v : {15u, 16u, 17u})
        EXPECT_NEAR(dlength(dsub(to_d(m.positions[v]), dvec3{0, 2, 0})), 0.1, 1e-6);
}

// ---------------------------------------------------------------------------
// Facing of flat shapes.

struct Flat {
    const char* name;
    int facing; // +1 faces +Z, -1 faces -Z
    // First entry of the index list to look at, so that one block of a two-sided grid can be
    // tested by itself.
    u32 first_index = 0;
    u32 index_count = 0; // 0: all
};

// Reduces a mesh to a range of its index list; a count of 0 leaves it whole. The mesh is taken by
// value, so the caller's copy does not change, and the vertices stay, which keeps the indices
// valid.
Mesh slice(Mesh m, u32 first, u32 count)
{
    if (count) {
        // Copied into a separate vector first, because a vector must not be assigned from a range
        // of its own elements.
        std::vector<u32> part(m.indices.begin() + first, m.indices.begin() + first + count);
        m.indices = part;
    }
    return m;
}

TEST(BuffgenFlatShapes, FaceTheStatedSide)
{
    // The two-sided grids appear twice. One block of 3 by 4 cells has 12 * 6 = 72 indices, so the
    // front is the range from 0 and the back the range from 72.
    const Flat flats[] = {
        {"triangle", 1},
        {"quad rect", 1},
        {"quad points", 1},
        {"quads 3", 1},
        {"grid 2x1", -1},
        {"grid 3x4", -1},
        {"rect_grid 1x2", 1},
        {"rect_grid 3x4", 1},
        {"rect_grid2 3x4", 1, 0, 72},
        {"rect_grid2 3x4", -1, 72, 72},
        {"quad_grid 3x4", 1},
        {"quad_grid2 3x4", 1, 0, 72},
        {"quad_grid2 3x4", -1, 72, 72},
        {"disc n6", 1},
        {"circle levels1", 1},
        {"circle levels5", 1},
        {"annulus n4", -1},
        {"annulus n9", -1},
        {"cells 3x4", 1},
        {"refined_grid plain", 1},
        {"refined_grid nested", 1},
        {"refined_quad nested", 1},
    };
    for (const Flat& f : flats) {
        SCOPED_TRACE(f.name);
        Mesh m = slice(case_mesh(buffgen_case(f.name)), f.first_index, f.index_count);
        // With no triangles the loop below would check nothing and the entry would pass.
        ASSERT_FALSE(m.indices.empty());
        // Every triangle on the stated side, not merely the sum.
        for (size_t t = 0; 3 * t + 2 < m.indices.size(); t++)
            EXPECT_GT(triangle_area2(m, t).z * f.facing, 0.0) << "triangle " << t;
    }
}

TEST(BuffgenFlatShapes, UnindexedQuadTrianglesAreClockwise)
{
    Mesh m = case_mesh(buffgen_case("quad_triangles2"));
    // The case is a plain triangle list, so consecutive indices are supplied for the helpers,
    // which work on indexed triangles.
    m.indices = {0, 1, 2, 3, 4, 5};
    EXPECT_LT(triangle_area2(m, 0).z, 0.0);
    EXPECT_LT(triangle_area2(m, 1).z, 0.0);
    EXPECT_NEAR(facing_z(m), -4.0, 1e-9);
}

// ---------------------------------------------------------------------------
// Refined grids: the area of the rectangle, and no crack inside it.

double quad_area(vec3 c0, vec3 c1, vec3 c2, vec3 c3)
{
    // c0 top-left, c2 top-right, c3 bottom-right, c1 bottom-left.
    vec3 ring[4] = {c0, c1, c3, c2};
    double a = 0;
    for (int i = 0; i < 4; i++) {
        vec3 p = ring[i], q = ring[(i + 1) % 4];
        a += (double)p.x * q.y - (double)q.x * p.y;
    }
    // The sum is negative for a clockwise outline, hence the absolute value. For the quad used
    // below the terms are -1, 2, 5 and 6, which gives 12 / 2 = 6.
    return std::fabs(a) / 2;
}

TEST(BuffgenRefinedGrid, CoversTheRectangleWithoutCracks)
{
    struct Case {
        const char* name;
        // Rows and columns of the base grid. Refinement happens inside it, so the outer border
        // keeps the base step however many levels there are.
        u32 ny, nx;
        double area;
    } cases[] = {
        {"refined_grid plain", 2, 3, 8.0},
        {"refined_grid one region", 4, 4, 8.0},
        {"refined_grid off-centre", 5, 6, 8.0},
        {"refined_grid nested", 5, 5, 8.0},
        {"refined_quad one region", 4, 4, quad_area({0, 2, 0}, {0.5f, -1, 0}, {3, 2.5f, 0}, {2, 0, 0})},
        {"refined_quad nested", 5, 5, quad_area({0, 2, 0}, {0.5f, -1, 0}, {3, 2.5f, 0}, {2, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m = case_mesh(buffgen_case(c.name));
        // The area alone could hide a gap balanced by an overlap, so the loop check below is
        // needed as well. A finer vertex on an unsplit coarse edge would leave open edges inside
        // and show up there as a further loop.
        EXPECT_NEAR(total_area(m), c.area, 1e-4);
        // Finer borders repeat coarser positions as separate vertices, equal
        // only to rounding: weld with a tolerance. The one loop left is the
        // rectangle's own border.
        EXPECT_EQ(boundary_loops(m, 1e-5f), std::vector<int>{(int)(2 * (c.nx + c.ny))});
    }
}

} // namespace
