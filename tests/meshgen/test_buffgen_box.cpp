// Box-shaped families: the face cube as the winding reference and face
// numbering, the eight-corner box and beam, the capped box, the wire box and
// the frame.
#include "buffgen_cases.h"

namespace {

// The face cube is pinned first against literal coordinates, normals and winding. The capped box
// tests then use the generated cube as their expected data, so a change to the cube's vertex order
// shows up here rather than there. The box, beam, wire box and frame are checked at hand-worked
// corners. Shapes with separate faces use four vertices and six indices per face, which is where
// the slot offsets in these tests come from.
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
    // The first triangle runs (1,1,1), (0,1,1), (1,0,1). Its edges (-1,0,0) and (0,-1,0) have the
    // cross product (0,0,1), so it is counter-clockwise seen from outside.
    EXPECT_VEC3_BITS(pos[idx[0]], 1, 1, 1);
    EXPECT_VEC3_BITS(pos[idx[1]], 0, 1, 1);
    EXPECT_VEC3_BITS(pos[idx[2]], 1, 0, 1);
    // A face constant is also the face's block number: face f owns vertices 4f to 4f + 3, so -Y
    // starts at vertex 8.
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
        // The extents multiply to a volume that cannot be negative, so a cube wound inwards would
        // give the opposite sign and fail.
        EXPECT_NEAR(signed_volume(m), (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z), 1e-9);
    }
}

TEST(BuffgenBox8, CornersByBitsAndUnitCornerNormals)
{
    vec3 pos[8], nor[8];
    buffgen_box8_positions(0, 1, 0, 1, 0, 1, pos, 0);
    buffgen_box8_corner_normals(nor, 0);
    // Bit 0 of k selects high x, while bits 1 and 2 select low y and low z. Corner 5, binary 101,
    // is therefore (1, 1, 0).
    const vec3 corners[8] = {{0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1},
                             {0, 1, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}};
    for (int k = 0; k < 8; k++) {
        EXPECT_VEC3_BITS(pos[k], corners[k].x, corners[k].y, corners[k].z);
        // The normal points from the centre to its corner.
        const f32 c = f32_from_bits(0x3F13CD3Au);
        EXPECT_VEC3_BITS(nor[k], corners[k].x ? c : -c, corners[k].y ? c : -c, corners[k].z ? c : -c);
    }
}

TEST(BuffgenBeam, CornersAroundTheSegment)
{
    const vec3 p0 = {0, 0, 0}, p1 = {1, 0, 0};
    vec3 pos[8], nor[8];
    buffgen_beam_positions(&p0, &p1, 0.2f, pos, 0);
    buffgen_beam_normals(&p0, &p1, nor, 0);
    // The thickness 0.2 is measured across the diagonal: each corner lies 0.1 from the axis, along
    // Y or Z. Corners 0 and 3 are opposite, as are 1 and 2.
    const vec3 ends[4] = {{0, 0.1f, 0}, {0, 0, -0.1f}, {0, 0, 0.1f}, {0, -0.1f, 0}};
    for (int k = 0; k < 4; k++) {
        EXPECT_VEC3_NEAR(pos[k], ends[k].x, ends[k].y, ends[k].z, 1e-6f);
        EXPECT_VEC3_NEAR(pos[4 + k], 1, ends[k].y, ends[k].z, 1e-6f);
        // Radial: the corner direction scaled to unit length, no axial part.
        EXPECT_VEC3_NEAR(nor[k], 0, ends[k].y * 10, ends[k].z * 10, 1e-6f);
    }
}

TEST(BuffgenCapbox, FacesPresentInFaceOrder)
{
    vec3 pos[24], cube[24];
    u32 idx[36];
    // The first flag keeps the +Z face and the second the -Z face. A dropped face leaves no gap,
    // so five faces fill 5 * 4 = 20 consecutive vertices.
    EXPECT_EQ(buffgen_capbox_positions(0, 1, 0, 1, 0, 1, 0, 1, pos, 0), 20u);
    buffgen_cube_positions(0, 1, 0, 1, 0, 1, cube, 0);
    // +X, -Y, -Z, -X, +Y: the face cube without its first face.
    for (int i = 0; i < 20; i++)
        EXPECT_PRED2(vec3_bits_eq, pos[i], cube[4 + i]);
    EXPECT_EQ(buffgen_capbox_indices(0, 1, idx, 100, 0), 30u);
    // Index 12 opens the third face present, whose vertices start at 100 + 2 * 4 = 108.
    EXPECT_EQ(std::vector<u32>(idx + 12, idx + 18), (std::vector<u32>{108, 110, 109, 109, 110, 111}));

    EXPECT_EQ(buffgen_capbox_positions(1, 0, 0, 1, 0, 1, 0, 1, pos, 0), 20u);
    for (int i = 0; i < 12; i++)
        EXPECT_PRED2(vec3_bits_eq, pos[i], cube[i]);
    for (int i = 12; i < 20; i++)
        EXPECT_PRED2(vec3_bits_eq, pos[i], cube[i + 4]);

    // Both flags: the face cube itself.
    EXPECT_EQ(buffgen_capbox_positions(1, 1, 0, 1, 0, 1, 0, 1, pos, 0), 24u);
    for (int i = 0; i < 24; i++)
        EXPECT_PRED2(vec3_bits_eq, pos[i], cube[i]);
    // The generators test the flags for non-zero.
    EXPECT_EQ(buffgen_capbox_positions(7, 9, 0, 1, 0, 1, 0, 1, pos, 0), 24u);
    // The counts add them as numbers.
    EXPECT_EQ(buffgen_capbox_vertex_count(2, 0), 24u);
    // Four faces are there without any flag, so this is (4 + 1 + 1) * 6. The count for (2, 0)
    // above is (4 + 2) * 4 = 24, so counts match the generators only when flags are 0 or 1.
    EXPECT_EQ(buffgen_capbox_index_count(1, 1), 36u);
}

TEST(BuffgenCapbox, TexcoordsAndFaceBlocks)
{
    vec2 uv[24];
    EXPECT_EQ(buffgen_capbox_texcoords(1, 1, uv, 0), 24u);
    const vec2 pattern[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(uv[i].x, pattern[i % 4].x);
        EXPECT_EQ(uv[i].y, pattern[i % 4].y);
    }
    EXPECT_EQ(buffgen_capbox_texcoords(0, 0, uv, 0), 16u);

    u8 blocks[6 * 64];
    for (int f = 0; f < 6; f++)
        memset(blocks + 64 * f, 'A' + f, 64);
    std::vector<u8> out((2 + 20) * 64, 0);
    // Each vertex receives a full copy of its face's 64 bytes. The last argument counts vertices,
    // not bytes, so output starts at byte 128, and face A is skipped because the first flag is 0.
    EXPECT_EQ(buffgen_capbox_face_blocks(0, 1, blocks, out.data(), 2), 20u);
    const char faces[5] = {'B', 'C', 'D', 'E', 'F'};
    for (int v = 0; v < 20; v++)
        for (int b = 0; b < 64; b++)
            ASSERT_EQ(out[(2 + v) * 64 + b], faces[v / 4]) << "vertex " << v;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[127], 0);
}

TEST(BuffgenWireboxFrame, BarsOnTheEdges)
{
    u32 idx[3 + 432];
    buffgen_wirebox_indices(idx, 100, 3);
    // Bar 1 starts 36 indices after the first slot 3, and its vertices start at 100 + 24 = 124.
    EXPECT_EQ(std::vector<u32>(idx + 3 + 36, idx + 3 + 39), (std::vector<u32>{124, 126, 125}));

    vec3 pos[288];
    buffgen_wirebox_positions(0.2f, 0, 1, 0, 2, 0, 3, pos, 0);
    // Bar 3 runs along z at (x1, y1); bar 11 along x at (y1, z1).
    EXPECT_VEC3_NEAR(pos[24 * 3], 1.1f, 2.1f, 3, 1e-6f);
    EXPECT_VEC3_NEAR(pos[24 * 3 + 3], 0.9f, 1.9f, 3, 1e-6f);
    // Half of the thickness 0.2 goes to each side of the edge, giving 2.1 and 3.1, while x ends at
    // 1 because bars are not lengthened.
    EXPECT_VEC3_NEAR(pos[24 * 11], 1, 2.1f, 3.1f, 1e-6f);

    vec3 frame[576];
    buffgen_frame_positions(0.1f, 0.5f, 0, 1, 0, 1, 0, 1, frame, 0);
    // The vertical bars: z 0 .. 0.25 and 0.75 .. 1.
    for (int k = 0; k < 8; k++) {
        // Both starting values lie outside the 0 to 1 box, so the first vertex replaces them.
        f32 lo = 9, hi = -9;
        for (int v = 0; v < 24; v++) {
            lo = std::min(lo, frame[24 * k + v].z);
            hi = std::max(hi, frame[24 * k + v].z);
        }
        // The share s = 0.5 of the edge stays open in the middle, leaving (1 - 0.5) / 2 = 0.25 for
        // each bar. The first four bars rise from the bottom and the next four end at the top.
        EXPECT_EQ(lo, k < 4 ? 0.0f : 0.75f) << "bar " << k;
        EXPECT_EQ(hi, k < 4 ? 0.25f : 1.0f) << "bar " << k;
    }
    // s = 1 leaves bars of zero length.
    buffgen_frame_positions(0.1f, 1.0f, 0, 1, 0, 1, 0, 1, frame, 0);
    EXPECT_EQ(frame[0].z, 0.0f);
    EXPECT_EQ(frame[3].z, 0.0f);
}

} // namespace
