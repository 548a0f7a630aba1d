// Box-shaped families: the face cube as the winding reference and face
// numbering, the eight-corner box and beam, the capped box, the wire box and
// the frame.
#include "buffgen_cases.h"

namespace {

TEST(BuffgenFaceCube, UnitCubeVerticesInFaceOrder)
{
    const vec3 expected[24] = {
        {1, 1, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}, // +Z
        {1, 0, 1}, {1, 1, 1}, {1, 0, 0}, {1, 1, 0}, // +X
        {0, 0, 1}, {1, 0, 1}, {0, 0, 0}, {1, 0, 0}, // -Y
        {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {0, 1, 0}, // -Z
        {0, 1, 1}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}, // -X
        {1, 1, 1}, {0, 1, 1}, {1, 1, 0}, {0, 1, 0}, // +Y
    };
    vec3 pos[24];
    vec3 nor[24];
    u32 idx[36];
    buffgen_cube_positions(0, 1, 0, 1, 0, 1, pos, 0);
    buffgen_cube_normals(nor, 0);
    buffgen_cube_indices(idx, 0, 0);
    for (int i = 0; i < 24; i++)
        EXPECT_VEC3_BITS(pos[i], expected[i].x, expected[i].y, expected[i].z) << "vertex " << i;
    const vec3 face_normals[6] = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};
    for (int i = 0; i < 24; i++)
        EXPECT_VEC3_BITS(nor[i], face_normals[i / 4].x, face_normals[i / 4].y, face_normals[i / 4].z);
    EXPECT_VEC3_BITS(pos[idx[0]], 1, 1, 1);
    EXPECT_VEC3_BITS(pos[idx[1]], 0, 1, 1);
    EXPECT_VEC3_BITS(pos[idx[2]], 1, 0, 1);
    EXPECT_EQ(BUFFGEN_FACE_POS_Z, 0);
    EXPECT_EQ(BUFFGEN_FACE_NEG_Y, 2);
    EXPECT_EQ(BUFFGEN_FACE_POS_Y, 5);
}

TEST(BuffgenFaceCube, ClosedWithTheBoxVolume)
{
    for (const MeshCase& c : buffgen_cases_named("cube ")) {
        SCOPED_TRACE(c.name);
        Mesh m = case_mesh(c);
        EXPECT_CLOSED(m);
        dvec3 lo = to_d(m.positions[0]), hi = lo;
        for (vec3 p : m.positions) {
            lo = {std::min(lo.x, (double)p.x), std::min(lo.y, (double)p.y), std::min(lo.z, (double)p.z)};
            hi = {std::max(hi.x, (double)p.x), std::max(hi.y, (double)p.y), std::max(hi.z, (double)p.z)};
        }
        EXPECT_NEAR(signed_volume(m), (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z), 1e-9);
    }
}

} // namespace
