// Corner frame, frustum, prism, cube corners and bevelled box: the
// documented values and orders.
#include "buffgen_cases.h"

namespace {

struct Bounds {
    vec3 lo, hi;
};

// Smallest axis-aligned box around n points. It starts from the first point, so n must be at least
// 1.
Bounds bounds_of(const vec3* p, u32 n)
{
    Bounds b = {p[0], p[0]};
    for (u32 i = 1; i < n; i++) {
        b.lo = {std::min(b.lo.x, p[i].x), std::min(b.lo.y, p[i].y), std::min(b.lo.z, p[i].z)};
        b.hi = {std::max(b.hi.x, p[i].x), std::max(b.hi.y, p[i].y), std::max(b.hi.z, p[i].z)};
    }
    return b;
}

TEST(BuffgenCornerFrame, PieceAndPlacement)
{
    vec3 piece[60];
    // A piece is 15 quads of 4 vertices. The first quad ends the z arm at distance 3, with half
    // the thickness, 0.5, on either side of the axis.
    EXPECT_EQ(buffgen_corner_piece_positions(1, 3, piece, 0), 60u);
    EXPECT_VEC3_BITS(piece[0], 0.5f, 0.5f, 3);
    EXPECT_VEC3_BITS(piece[1], 0.5f, -0.5f, 3);
    EXPECT_VEC3_BITS(piece[2], -0.5f, 0.5f, 3);
    EXPECT_VEC3_BITS(piece[3], -0.5f, -0.5f, 3);

    vec3 frame[480];
    EXPECT_EQ(buffgen_corner_frame_positions(0.1f, 0.5f, 2, frame, 0), 480u);
    // The eighth piece is placed at 2 on all axes. Its outer faces lie half a thickness further
    // out, at 2.05, and its arms of length 0.5 reach back to 1.5.
    Bounds b = bounds_of(&frame[60 * 7], 60);
    EXPECT_VEC3_NEAR(b.lo, 1.5f, 1.5f, 1.5f, 1e-6f);
    EXPECT_VEC3_NEAR(b.hi, 2.05f, 2.05f, 2.05f, 1e-6f);
    // Piece 7's x arm (quad 3 is its end) ends at x = 1.5.
    for (int v = 12; v < 16; v++)
        EXPECT_NEAR(frame[60 * 7 + v].x, 1.5f, 1e-6f);
    // L = 0 places every piece at the origin, mirrored only.
    buffgen_corner_frame_positions(0.1f, 0.5f, 0, frame, 0);
    // The comparison is by bits, so the mirrored zero has to be written as -0.0.
    EXPECT_VEC3_BITS(frame[60 * 7], -0.05f, -0.05f, -0.0f);

    u32 idx[720];
    EXPECT_EQ(buffgen_corner_frame_indices(idx, 0, 0), 720u);
    EXPECT_EQ(std::vector<u32>(idx, idx + 6), (std::vector<u32>{0, 2, 1, 1, 2, 3}));
    // The second piece starts at index 15 * 6 = 90 and vertex 60. It is mirrored in one axis,
    // which would turn its triangles inside out, so its quads are listed in the opposite sense: 0,
    // 3, 2 where the first piece has 0, 2, 1.
    EXPECT_EQ(std::vector<u32>(idx + 90, idx + 96), (std::vector<u32>{60, 63, 62, 60, 61, 63}));
}

TEST(BuffgenCornerFrame, NormalsAreMirroredLikeThePieces)
{
    vec3 nor[480];
    buffgen_corner_frame_normals(nor, 0);
    // Piece 7 mirrors every axis: its first quad faces -Z.
    EXPECT_VEC3_BITS(nor[60 * 7], -0.0f, -0.0f, -1.0f);
    // The second piece is mirrored in z only, so its x and y zeros keep their positive sign.
    EXPECT_VEC3_BITS(nor[60 * 1], 0.0f, 0.0f, -1.0f);
    EXPECT_VEC3_BITS(nor[0], 0.0f, 0.0f, 1.0f);
}

TEST(BuffgenFrustum, OutwardFacesAndTheirInverse)
{
    // Counter-clockwise seen from outside and normals away from the centre.
    Mesh m = case_mesh(buffgen_case("frustum view"));
    // Midway between near 1 and far 10 on the X axis. The solid is convex, so seen from an inner
    // point the outward side of each face points away, and a dot product with the direction to any
    // vertex of the face is positive.
    dvec3 centre = {5.5, 0, 0};
    for (size_t t = 0; t < 12; t++) {
        dvec3 a = triangle_area2(m, t);
        dvec3 p = to_d(m.positions[m.indices[3 * t]]);
        // This tests the winding of the indices; the next check tests the stored normals
        // separately.
        EXPECT_GT(ddot(a, dsub(p, centre)), 0.0) << "triangle " << t;
        EXPECT_GT(ddot(to_d(m.normals[m.indices[3 * t]]), dsub(p, centre)), 0.0) << "triangle " << t;
    }
    Mesh swapped = case_mesh(buffgen_case("frustum swapped"));
    for (size_t t = 0; t < 12; t++) {
        dvec3 p = to_d(swapped.positions[swapped.indices[3 * t]]);
        EXPECT_LT(ddot(triangle_area2(swapped, t), dsub(p, centre)), 0.0) << "triangle " << t;
    }
}

TEST(BuffgenFrustum, CornerOffsets)
{
    vec3 pos[24];
    buffgen_frustum_positions(0.5f, -0.5f, -0.4f, 0.4f, 1, 10, pos, 0);
    // C0 = (far, y0(far), z2(far)) starts face 0; C7 = (near, y1, z3) ends face 1.
    EXPECT_VEC3_BITS(pos[0], 10, (10 / cosf(0.5f)) * -sinf(0.5f), (10 / cosf(-0.4f)) * sinf(-0.4f));
    EXPECT_VEC3_BITS(pos[7], 1, (1 / cosf(-0.5f)) * -sinf(-0.5f), (1 / cosf(0.4f)) * sinf(0.4f));
    // A quarter turn: cos 0, the offsets infinite.
    buffgen_frustum_positions(1.5707964f, -0.5f, -0.4f, 0.4f, 1, 10, pos, 0);
    // The float nearest to a quarter turn has a cosine of about 4e-8 in size, not exactly 0, so
    // the offset is of the order of 1e8. The bound accepts that as well as an infinity, with
    // either sign.
    EXPECT_GT(std::fabs(pos[0].y), 1e6f);
}

TEST(BuffgenPrismAndCorners, DocumentedVertices)
{
    const vec3 a = {0, 0, 0}, b = {1, 0, 0}, c = {0, 1, 0};
    vec3 pos[6];
    EXPECT_EQ(buffgen_prism_positions(&a, &b, &c, 2, pos, 0), 6u);
    // The thickness 2 is split evenly about the triangle's plane: the first three vertices lie 1
    // above it, the last three 1 below.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(pos[i].z, i < 3 ? 1.0f : -1.0f);
    EXPECT_VEC3_BITS(pos[4], 1, 0, -1);

    const vec3 origin = {0, 0, 0};
    vec3 cube[8];
    buffgen_cube8_positions(&origin, 1, cube, 0);
    EXPECT_VEC3_BITS(cube[0], -1, 1, 1);
    EXPECT_VEC3_BITS(cube[7], 1, -1, -1);

    f32 four[8 * 4];
    EXPECT_EQ(buffgen_box8_positions4(0, 1, 2, 3, 4, 5, 0.25f, four, 0), 8u);
    // Vertex 0 takes the low x, the high y and the high z, followed by the constant 0.25 as fourth
    // component. Vertex 7 starts at element 4 * 7, and its y is the low one, 2.
    EXPECT_EQ(four[0], 0.0f);
    EXPECT_EQ(four[1], 3.0f);
    EXPECT_EQ(four[2], 5.0f);
    EXPECT_EQ(four[3], 0.25f);
    EXPECT_EQ(four[4 * 7 + 1], 2.0f);
}

TEST(BuffgenBevelBox, ZeroBevelPutsTheFacesOnTheBoxCorners)
{
    vec3 pos[24];
    buffgen_bevel_box_positions(0, 2, -1, 1, 0, 3, 0, pos, 0);
    for (const vec3& p : pos) {
        EXPECT_TRUE(p.x == 0 || p.x == 2) << p;
        EXPECT_TRUE(p.y == -1 || p.y == 1) << p;
        EXPECT_TRUE(p.z == 0 || p.z == 3) << p;
    }
    Mesh m = case_mesh(buffgen_case("bevel_box b0"));
    // 44 triangles: 12 for the faces, 24 for the twelve edges and 8 for the corners. The loop
    // below depends on this size and on the faces coming first.
    ASSERT_EQ(m.indices.size(), 132u);
    // The face quads carry the whole surface; edges and corners are flat.
    for (size_t t = 12; t < 44; t++)
        EXPECT_EQ(dlength(triangle_area2(m, t)), 0.0) << "triangle " << t;

    buffgen_bevel_box_positions(0, 2, -1, 1, 0, 3, 0.25f, pos, 0);
    // A bevel pulls a face's corners in along the face but leaves them in its plane: the top stays
    // at z = 3 while x moves from 0 to 0.25 and y from 1 to 0.75.
    EXPECT_VEC3_BITS(pos[0], 0.25f, 0.75f, 3);
    EXPECT_VEC3_BITS(pos[23], 1.75f, -1, 0.25f);
}

} // namespace
