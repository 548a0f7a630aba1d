// Disc, refined circle, lathe, apex rings and the solids of revolution:
// the documented values and orders. Positions go through sinf and cosf, so
// they are compared with a tolerance.
#include "buffgen_cases.h"

namespace {

// Loose enough for float rounding in the sines and cosines of shapes a few units in size.
const f32 ROUND = 1e-5f;

// Angle of a point about +Z in radians, from 0 up to a full turn. atan2f gives negative angles
// below the X axis, so 240 degrees arrives as -120 and is moved up by a turn.
f32 angle_of(vec3 p)
{
    f32 a = atan2f(p.y, p.x);
    // The small slack keeps a vertex meant to lie at angle 0, but rounded to just below it, from
    // being reported as nearly 360 degrees.
    return a < -1e-4f ? a + 6.2831855f : a;
}

TEST(BuffgenDisc, FanAroundTheCentre)
{
    u32 idx[12];
    EXPECT_EQ(buffgen_disc_indices(4, idx, 10, 0), 12u);
    // Each triangle is the centre, rim vertex i and rim vertex i + 1, all offset by the base
    // vertex 10. The last one closes the fan by returning to the first rim vertex, 11.
    EXPECT_EQ(std::vector<u32>(idx, idx + 12),
              (std::vector<u32>{10, 11, 12, 10, 12, 13, 10, 13, 14, 10, 14, 11}));
    const vec3 centre = {1, 2, 3}, radius = {0, 0, 2}, axis = {1, 0, 0};
    vec3 pos[5];
    // The first rim vertex is the centre plus the radius vector, (1, 2, 3 + 2). With 4 sides the
    // next one is a quarter turn about the axis further on.
    EXPECT_EQ(buffgen_disc_positions(&centre, &radius, &axis, 4, pos, 0), 5u);
    EXPECT_VEC3_BITS(pos[0], 1, 2, 3);
    EXPECT_VEC3_NEAR(pos[1], 1, 2, 5, ROUND);
    // Counter-clockwise about +X: +Z turns towards -Y.
    EXPECT_VEC3_NEAR(pos[2], 1, 0, 3, ROUND);
    // Zero sides give no vertices at all, not a lone centre; three sides give the centre and three
    // rim vertices.
    EXPECT_EQ(buffgen_disc_vertex_count(0), 0u);
    EXPECT_EQ(buffgen_disc_vertex_count(3), 4u);
}

TEST(BuffgenCircle, CountsPerLevel)
{
    struct Case {
        // Level 0 is one triangle, and the later levels add 3, 6 and 12 triangles along the rim.
        // Four levels give 1 + 3 + 6 + 12 = 22 triangles, or 66 indices, and the rim doubles from
        // 3 to 24 vertices.
        u32 levels, vertices, indices;
    } cases[] = {{0, 0, 0}, {1, 3, 3}, {2, 6, 12}, {3, 12, 30}, {4, 24, 66}};
    for (const Case& c : cases) {
        EXPECT_EQ(buffgen_circle_vertex_count(c.levels), c.vertices) << c.levels;
        EXPECT_EQ(buffgen_circle_total_vertex_count(c.levels), c.vertices) << c.levels;
        EXPECT_EQ(buffgen_circle_index_count(c.levels), c.indices) << c.levels;
    }
    // The per-level functions take a level number from 0 and count only what that level adds,
    // while the functions above take the number of levels. Level 3 adds 12 vertices to the 12
    // before it.
    EXPECT_EQ(buffgen_circle_level_vertex_count(0), 3u);
    EXPECT_EQ(buffgen_circle_level_vertex_count(3), 12u);
    EXPECT_EQ(buffgen_circle_level_triangle_count(0), 1u);
    EXPECT_EQ(buffgen_circle_level_triangle_count(3), 12u);
}

TEST(BuffgenCircle, ThreeLevels)
{
    u32 idx[30];
    EXPECT_EQ(buffgen_circle_indices(3, idx, 0, 0), 30u);
    // Past the first triangle, each one is an edge of the previous outline with a new vertex
    // between its ends: 0, 3, 1 puts vertex 3 between 0 and 1. The last edge of a level returns to
    // vertex 0, as in 5, 11, 0.
    EXPECT_EQ(std::vector<u32>(idx, idx + 30),
              (std::vector<u32>{0, 1, 2, 0, 3, 1, 1, 4, 2, 2, 5,  0, 0, 6,  3,
                                3, 7, 1, 1, 8, 4, 4, 9, 2, 2, 10, 5, 5, 11, 0}));
    // The corner function gives the same numbers.
    u32 k = 0;
    for (u32 l = 0; l < 3; l++)
        for (u32 j = 0; j < buffgen_circle_level_triangle_count(l); j++)
            for (u32 corner = 0; corner < 3; corner++)
                EXPECT_EQ(buffgen_circle_corner(l, j, corner), idx[k++]) << l << " " << j << " " << corner;

    vec3 pos[12];
    EXPECT_EQ(buffgen_circle_positions(0xDEADBEEFull, 2, 3, pos, 0), 12u);
    // Each level halves the angle between neighbours and appends its new vertices behind the older
    // ones, so vertex order is not the order around the rim.
    const f32 degrees[12] = {0, 120, 240, 60, 180, 300, 30, 90, 150, 210, 270, 330};
    for (int i = 0; i < 12; i++) {
        EXPECT_NEAR(angle_of(pos[i]) * 180 / 3.1415927f, degrees[i], 1e-3) << "vertex " << i;
        EXPECT_NEAR(dlength(to_d(pos[i])), 2.0, 1e-5);
        EXPECT_EQ(pos[i].z, 0.0f);
    }
}

TEST(BuffgenLathe, PolesProfilesAndBands)
{
    const vec3 profile[2] = {{1, 0, 0.5f}, {1, 0, -0.5f}};
    vec3 pos[8];
    // With no sides only the two poles remain, whatever the profile holds, and there is nothing to
    // index.
    EXPECT_EQ(buffgen_lathe_positions(1, -1, profile, 2, 0, pos, 0), 2u);
    EXPECT_VEC3_BITS(pos[0], 0, 0, 1);
    EXPECT_VEC3_BITS(pos[1], 0, 0, -1);
    EXPECT_EQ(buffgen_lathe_vertex_count(2, 0), 2u);
    EXPECT_EQ(buffgen_lathe_index_count(2, 0), 0u);

    EXPECT_EQ(buffgen_lathe_positions(1, -1, profile, 2, 3, pos, 0), 8u);
    // Three sides and two profile points give a pole, rings at 1 to 3 and 4 to 6, and the other
    // pole at 7. Vertex 3 is thus the last of the first ring.
    EXPECT_VEC3_NEAR(pos[3], -0.5f, 0.8660254f, 0.5f, ROUND);
    EXPECT_VEC3_BITS(pos[7], 0, 0, -1);

    u32 idx[18];
    EXPECT_EQ(buffgen_lathe_indices(1, 3, idx, 0, 0), 18u);
    // The list goes side by side rather than ring by ring: one side runs from the top pole 0 to
    // the bottom pole 4 before the next begins. The third side wraps from vertex 3 back to 1.
    EXPECT_EQ(std::vector<u32>(idx, idx + 18),
              (std::vector<u32>{0, 1, 2, 2, 1, 4, 0, 2, 3, 3, 2, 4, 0, 3, 1, 1, 3, 4}));
}

TEST(BuffgenApexRings, FanThenAlternatingBands)
{
    u32 idx[36];
    EXPECT_EQ(buffgen_apex_rings_indices(4, 2, idx, 0, 0), 36u);
    // After the fan, the diagonal of the band's quads changes direction from one quad to the next:
    // 1-6, 3-6, 3-8, 1-8. The diagonals therefore meet in pairs at the vertices 1, 6, 3 and 8.
    EXPECT_EQ(std::vector<u32>(idx, idx + 36),
              (std::vector<u32>{0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1, 1, 5, 6, 1, 6, 2,
                                2, 6, 3, 3, 6, 7, 3, 7, 8, 3, 8, 4, 4, 8, 1, 1, 8, 5}));
    const vec3 rings[2] = {{1, 0, 0}, {0, 1, 1}};
    const f32 drops[2] = {0.5f, 2};
    const vec3 apex = {10, 20, 30};
    vec3 pos[3];
    EXPECT_EQ(buffgen_apex_rings_positions(1, 2, rings, drops, &apex, pos, 0), 3u);
    EXPECT_VEC3_BITS(pos[0], 10, 20, 30);
    // A ring vertex is the apex plus the ring's offset, lowered by that ring's drop. For the
    // second ring z is 30 + 1 - 2 = 29.
    EXPECT_VEC3_BITS(pos[1], 11, 20, 29.5f);
    EXPECT_VEC3_BITS(pos[2], 10, 21, 29);
    EXPECT_EQ(buffgen_apex_rings_positions(4, 0, rings, drops, &apex, pos, 0), 1u);
    EXPECT_EQ(buffgen_apex_rings_index_count(4, 0), 0u);
    EXPECT_EQ(buffgen_apex_rings_indices(4, 0, idx, 0, 0), 0u);
}

TEST(BuffgenSphere, PolesAndLatitudeRings)
{
    const vec3 c = {1, 2, 3};
    vec3 pos[64];
    // The ring count includes both poles, so 3 rings of 5 sides make 1 * 5 + 2 = 7 vertices. The
    // angle from the pole steps by 180 / 3 = 60 degrees, which gives z = 2 * cos 60 = 1 above the
    // centre and a ring radius of 1.732.
    EXPECT_EQ(buffgen_sphere_positions(&c, 2, 3, 5, pos, 0), 7u);
    EXPECT_EQ(buffgen_sphere_index_count(3, 5), 30u);
    EXPECT_VEC3_BITS(pos[0], 1, 2, 5);
    EXPECT_VEC3_BITS(pos[6], 1, 2, 1);
    // One ring at z = r/2, vertex 1 at longitude 0.
    for (int i = 1; i <= 5; i++)
        EXPECT_NEAR(pos[i].z, 4.0f, ROUND);
    EXPECT_VEC3_NEAR(pos[1], 1 + 1.7320508f, 2, 4, ROUND);
    // rings 4: the second ring is the equator.
    EXPECT_EQ(buffgen_sphere_positions(&c, 2, 4, 6, pos, 0), 14u);
    for (int i = 7; i <= 12; i++)
        EXPECT_NEAR(pos[i].z, 3.0f, ROUND);
    // Below 3 rings or 3 sides the count is zero.
    EXPECT_EQ(buffgen_sphere_vertex_count(2, 6), 0u);
    EXPECT_EQ(buffgen_sphere_vertex_count(4, 2), 0u);
}

TEST(BuffgenTorusAndRings, DocumentedVertices)
{
    vec3 pos[48];
    // The radii 1 and 3 are the inner and outer edge of the torus, so the tube has radius 1 around
    // a circle of radius 2. The loop checks that distance, and the array is exactly full with 8 *
    // 6 vertices.
    EXPECT_EQ(buffgen_torus_positions(0, 1, 3, 8, 6, pos, 0), 48u);
    EXPECT_VEC3_BITS(pos[0], 3, 0, 0);
    for (const vec3& p : pos) {
        double ring = std::sqrt((double)p.x * p.x + (double)p.y * p.y);
        EXPECT_NEAR(std::hypot(ring - 2.0, (double)p.z), 1.0, 1e-5);
    }
    EXPECT_EQ(buffgen_annulus_positions(0, 1, 2, 4, pos, 0), 8u);
    // Outer and inner vertices alternate, so 2 and 3 are the pair a quarter turn on.
    EXPECT_VEC3_NEAR(pos[2], 0, 2, 0, ROUND);
    EXPECT_VEC3_NEAR(pos[3], 0, 1, 0, ROUND);
    u32 idx[96];
    EXPECT_EQ(buffgen_annulus_indices(4, idx, 0), 24u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{2, 1, 3, 2, 0, 1}));
    EXPECT_EQ(buffgen_ring_positions(0, 1, 2, 0.5f, 4, pos, 0), 16u);
    // Each side contributes four vertices around the cross-section: outer low, outer high, inner
    // high, inner low. The height 0.5 is split evenly about z = 0.
    EXPECT_VEC3_BITS(pos[0], 2, 0, -0.25f);
    EXPECT_VEC3_BITS(pos[1], 2, 0, 0.25f);
    EXPECT_VEC3_BITS(pos[2], 1, 0, 0.25f);
    EXPECT_VEC3_BITS(pos[3], 1, 0, -0.25f);
    EXPECT_EQ(buffgen_ring_indices(4, idx, 0), 96u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{4, 5, 0, 0, 5, 1}));
}

TEST(BuffgenCylinders, CapsSidesAndNormals)
{
    // The caps have no centre vertex: each is a fan of n - 2 triangles. For n = 4 that is 2 + 2
    // cap triangles and 8 side triangles, or 36 indices.
    EXPECT_EQ(buffgen_cylinder_index_count(3), 24u);
    EXPECT_EQ(buffgen_cylinder_index_count(4), 36u);
    const vec3 c = {0, 0, 1};
    vec3 pos[16];
    EXPECT_EQ(buffgen_cylinder_positions(&c, 2, 4, 4, pos, 0), 8u);
    EXPECT_VEC3_BITS(pos[0], 2, 0, 3);
    EXPECT_VEC3_BITS(pos[4], 2, 0, -1);
    u32 idx[36];
    buffgen_cylinder_indices(4, idx, 0, 0);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(std::vector<u32>(idx + 24, idx + 30), (std::vector<u32>{3, 7, 0, 0, 7, 4}));
    // The bottom fan runs in the opposite sense to the top one, 4, 6, 5 against 0, 1, 2, so that
    // it faces down.
    EXPECT_EQ(std::vector<u32>(idx + 30, idx + 36), (std::vector<u32>{4, 6, 5, 4, 7, 6}));

    vec3 nor[8];
    EXPECT_EQ(buffgen_tube_normals(4, nor, 0), 8u);
    EXPECT_VEC3_BITS(nor[0], 1, 0, 0);
    EXPECT_VEC3_NEAR(nor[5], 0, 1, 0, ROUND);
    // Two sides are enough for the open tube but not for the capped cylinder, whose end would have
    // no area.
    EXPECT_EQ(buffgen_tube_positions(&c, 2, 4, 2, pos, 0), 4u);
    EXPECT_EQ(buffgen_cylinder_positions(&c, 2, 4, 2, pos, 0), 0u);

    EXPECT_EQ(buffgen_bevel_cylinder_positions(&c, 2, 4, 0.5f, 4, pos, 0), 16u);
    EXPECT_VEC3_BITS(pos[0], 1.5f, 0, 3);
    EXPECT_VEC3_BITS(pos[4], 2, 0, 2.5f);
    EXPECT_VEC3_BITS(pos[8], 2, 0, -0.5f);
    EXPECT_VEC3_BITS(pos[12], 1.5f, 0, -1);
}

TEST(BuffgenDrop, ThreeQuartersOfASphereAndATip)
{
    // One pole, two rings of 8 and 8 copies of the tip make 25 vertices, with the tip copies
    // starting at 17.
    EXPECT_EQ(buffgen_drop_vertex_count(4, 8), 25u);
    EXPECT_EQ(buffgen_drop_index_count(4, 8), 96u);
    vec3 pos[25], nor[25];
    EXPECT_EQ(buffgen_drop_positions(2, 4, 8, pos, 0), 25u);
    EXPECT_EQ(buffgen_drop_normals(4, 8, nor, 0), 25u);
    EXPECT_VEC3_BITS(pos[0], -1, 0, 0);
    EXPECT_VEC3_BITS(nor[0], -1, 0, 0);
    for (int i = 17; i < 25; i++) {
        EXPECT_VEC3_BITS(pos[i], 1.25f, 0, 0);
        // The tip is repeated so that each copy can carry the normal of the ring vertex 8 places
        // before it, which lies on the same side line.
        EXPECT_PRED2(vec3_bits_eq, nor[i], nor[i - 8]);
    }
    // Ring 1 at x = -r cos(pi/4), its first vertex on -Y.
    EXPECT_VEC3_NEAR(pos[1], -0.70710677f, -0.70710677f, 0, ROUND);
    EXPECT_EQ(buffgen_drop_vertex_count(2, 8), 0u);
}

} // namespace
