// The chunk face mesher against a brute-force reference written from the
// occlusion corners (not from the ring masks the library uses), on crafted
// cases, random padded chunks and seed-0 terrain; and the shape of what it
// emits: opaque chunks give closed surfaces.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "meshgen/qb_buffgen.h"
#include "meshgen/qb_buffgen_chunk.h"
#include "tools/qb_mesh_terrain.h"
#include "voxel/qb_voxel_types.h"

namespace {

// Length of the bucket and count arrays handed to the mesher. The bucket indices read from
// gvoxeltypes must stay below it.
const u32 BUCKETS = 26;

struct Vec3i {
    i32 x, y, z;
};

Vec3i operator+(Vec3i a, Vec3i b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

// Indexed by face number. Faces f and (f + 3) % 6 are opposite each other: 0 is +Z and 3 is -Z.
const Vec3i NORMAL[6] = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};
const Vec3i PX = {1, 0, 0}, NX = {-1, 0, 0}, PY = {0, 1, 0}, NY = {0, -1, 0}, PZ = {0, 0, 1}, NZ = {0, 0, -1};
// The corner of each occlusion value O3, O2, O1, O0 as its two in-plane steps.
const Vec3i CORNER[6][4][2] = {
    {{PX, PY}, {PX, NY}, {NX, PY}, {NX, NY}}, {{PY, NZ}, {NY, NZ}, {PY, PZ}, {NY, PZ}},
    {{PX, NZ}, {NX, NZ}, {PX, PZ}, {NX, PZ}}, {{NX, PY}, {NX, NY}, {PX, PY}, {PX, NY}},
    {{NY, NZ}, {PY, NZ}, {NY, PZ}, {PY, PZ}}, {{NX, NZ}, {PX, NZ}, {NX, PZ}, {PX, PZ}},
};

// Padded index of chunk-local (x, y, z), each -1..16.
u32 padded_index(Vec3i c)
{
    // x runs fastest, a row is 18 bytes and a layer 18 * 18 = 324. Layers go from the top down,
    // with z = 16 first, so (0, 0, 15) is at 1 + 18 + 324 = 343.
    return (u32)((c.x + 1) + 18 * (c.y + 1) + 324 * (16 - c.z));
}

struct Padded {
    std::vector<u8> bytes = std::vector<u8>(PADDED_CHUNK_BYTES, 0);
    u8& at(Vec3i c)
    {
        return bytes[padded_index(c)];
    }
    u8 at(Vec3i c) const
    {
        return bytes[padded_index(c)];
    }
};

u32 reference_ao(const Padded& p, Vec3i cell, u32 f)
{
    Vec3i front = cell + NORMAL[f];
    // Any voxel in front, translucent ones included, gives 255. That equals four corners of 3, so
    // a covered face reads as fully occluded.
    if (p.at(front) != 0)
        return 255;
    u32 field = 0;
    for (u32 k = 0; k < 4; ++k) {
        Vec3i u = CORNER[f][k][0], v = CORNER[f][k][1];
        u32 side1 = p.at(front + u) != 0, side2 = p.at(front + v) != 0;
        u32 diagonal = p.at(front + u + v) != 0;
        // When both sides are filled the corner is closed and the diagonal no longer matters.
        // Otherwise the sum is at most 2, so 3 always means two filled sides.
        u32 o = (side1 && side2) ? 3 : side1 + side2 + diagonal;
        // The first corner lands in the top two bits: the shifts are 6, 4, 2 and 0.
        field |= o << (6 - 2 * k);
    }
    return field;
}

struct Faces {
    std::vector<u32> opaque;
    std::vector<u32> translucent;
};

Faces reference_mesh(const Padded& p, const u16* textures, bool no_bottom)
{
    std::vector<std::vector<u32>> buckets(BUCKETS);
    Faces out;
    // The lists are compared element by element, so this walk is part of the contract: layers from
    // the top down, then y, then x, and faces in ascending order inside a cell.
    for (i32 z = 15; z >= 0; --z) {
        for (i32 y = 0; y < 16; ++y) {
            for (i32 x = 0; x < 16; ++x) {
                Vec3i cell = {x, y, z};
                u8 v = p.at(cell);
                if (v == 0)
                    continue;
                bool opaque = gvoxeltypes.opaque.member[v];
                // All liquids share the water bucket, so still and moving water stay together in
                // cell order. The texture below still uses the voxel's own value.
                u8 bucket_of = gvoxeltypes.liquid.member[v] ? (u8)VOXEL_WATER : v;
                std::vector<u32>& dst =
                    opaque ? out.opaque : buckets[gvoxeltypes.non_opaque.index[bucket_of]];
                for (u32 f = 0; f < 6; ++f) {
                    // Only the lowest layer loses its downward faces; higher cells keep theirs.
                    if (no_bottom && z == 0 && f == 3)
                        continue;
                    u8 n = p.at(cell + NORMAL[f]);
                    // An opaque voxel shows toward anything that is not opaque, while a
                    // translucent one shows only toward an empty cell. Where earth meets glass,
                    // that yields the earth face alone.
                    bool shown = opaque ? !gvoxeltypes.opaque.member[n] : n == 0;
                    if (!shown)
                        continue;
                    // From the top: 4 bits each for x, y and z, 3 for the face, 8 for the
                    // occlusion and 9 for the texture. Face 0 of a lone voxel at (0, 0, 15) with
                    // texture 6 is 0x00F00006.
                    dst.push_back((u32)x << 28 | (u32)y << 24 | (u32)z << 20 | f << 17 |
                                  reference_ao(p, cell, f) << 9 | textures[v * 6 + f]);
                }
            }
        }
    }
    // The buckets are joined in index order, so translucent faces are sorted by bucket first and
    // by cell second.
    for (const std::vector<u32>& b : buckets)
        out.translucent.insert(out.translucent.end(), b.begin(), b.end());
    return out;
}

struct Mesher {
    // buckets holds raw pointers into these vectors. They must not be resized after construction,
    // and a copied Mesher would still point into the original.
    std::vector<std::vector<u32>> bucket_words =
        std::vector<std::vector<u32>>(BUCKETS, std::vector<u32>(CHUNK_FACES_MAX));
    std::vector<u32*> buckets;
    // Filled with a junk value so that a count the mesher forgets to reset stands out.
    std::vector<u32> counts = std::vector<u32>(BUCKETS, 0xDEAD);
    std::vector<u32> opaque = std::vector<u32>(CHUNK_FACES_MAX);
    std::vector<u32> translucent = std::vector<u32>(CHUNK_FACES_MAX * 2);

    Mesher()
    {
        for (std::vector<u32>& b : bucket_words)
            buckets.push_back(b.data());
    }

    Faces run(const Padded& p, const u16* textures, bool no_bottom)
    {
        u32 n_opaque = 0, n_translucent = 0;
        // Both entry points share one signature, so a single call serves either.
        auto mesh = no_bottom ? buffgen_chunk_faces_no_bottom : buffgen_chunk_faces;
        mesh(p.bytes.data(), textures, opaque.data(), buckets.data(), counts.data(), translucent.data(),
             BUCKETS, &n_opaque, &n_translucent);
        // The buffers are reused by the next run, so the counted words are copied out.
        return {std::vector<u32>(opaque.begin(), opaque.begin() + n_opaque),
                std::vector<u32>(translucent.begin(), translucent.begin() + n_translucent)};
    }
};

class ChunkFaces : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Has to come before a test body reads gvoxeltypes or runs the mesher.
        voxel_types_init();
        // Each defined voxel and face pair has its own number, so a lookup with the wrong voxel or
        // face changes the word. Values from VOXEL_COUNT up map to 0.
        for (u32 v = 0; v < 256; ++v) {
            for (u32 f = 0; f < 6; ++f)
                textures[v * 6 + f] = v < VOXEL_COUNT ? (u16)(v * 6 + f) : 0;
        }
    }

    // A failed ASSERT leaves only this helper, so the calling test carries on with its next chunk.
    void expect_matches_reference(const Padded& p, const char* what)
    {
        for (bool no_bottom : {false, true}) {
            Faces want = reference_mesh(p, textures, no_bottom);
            Faces got = mesher->run(p, textures, no_bottom);
            ASSERT_EQ(got.opaque, want.opaque) << what << " no_bottom " << no_bottom;
            ASSERT_EQ(got.translucent, want.translucent) << what << " no_bottom " << no_bottom;
        }
    }

    u16 textures[FACE_TEXTURE_TABLE_SIZE];
    // Built anew for each test but reused inside one, so words left over from an earlier run would
    // show up as differences.
    std::unique_ptr<Mesher> mesher = std::make_unique<Mesher>();
};

u32 word(Vec3i c, u32 f, u32 ao, u32 texture)
{
    // Nothing is masked: coordinates must be 0 to 15, the occlusion at most 255 and the texture
    // below 512, or the fields run into each other.
    return (u32)c.x << 28 | (u32)c.y << 24 | (u32)c.z << 20 | f << 17 | ao << 9 | texture;
}

TEST_F(ChunkFaces, CraftedCases)
{
    const u8 E = VOXEL_EARTH, W = VOXEL_WATER, WE = VOXEL_WATER_MOVING_E, G = VOXEL_BUILT_GLASS;
    struct Voxel {
        Vec3i at;
        u8 v;
    };
    struct Case {
        const char* name;
        std::vector<Voxel> voxels;
        std::vector<u32> opaque;
        std::vector<u32> translucent;
        std::vector<u32> bucket_sizes; // (bucket, count) pairs that must hold
    };
    // A voxel with no neighbours shows all six faces with no occlusion.
    auto six = [](Vec3i c, u8 v) {
        std::vector<u32> w;
        for (u32 f = 0; f < 6; ++f)
            w.push_back(word(c, f, 0, v * 6 + f));
        return w;
    };
    // The expected words are spelled out by hand, so they also guard the reference mesher. Earth's
    // textures are 6 to 11. Beside glass its face 1 stays, with occlusion 255, while the glass
    // loses face 4. In the water case each voxel loses one face, so bucket 12 gets 5 + 5.
    const Case cases[] = {
        {"empty", {}, {}, {}, {}},
        {"lone opaque voxel", {{{0, 0, 15}, E}}, six({0, 0, 15}, E), {}, {}},
        {"two opaque neighbours share no face",
         {{{3, 3, 3}, E}, {{4, 3, 3}, E}},
         {word({3, 3, 3}, 0, 0, 6), word({3, 3, 3}, 2, 0, 8), word({3, 3, 3}, 3, 0, 9),
          word({3, 3, 3}, 4, 0, 10), word({3, 3, 3}, 5, 0, 11), word({4, 3, 3}, 0, 0, 6),
          word({4, 3, 3}, 1, 0, 7), word({4, 3, 3}, 2, 0, 8), word({4, 3, 3}, 3, 0, 9),
          word({4, 3, 3}, 5, 0, 11)},
         {},
         {}},
        {"opaque shows toward glass, glass hides toward opaque",
         {{{3, 3, 3}, E}, {{4, 3, 3}, G}},
         {word({3, 3, 3}, 0, 0, 6), word({3, 3, 3}, 1, 255, 7), word({3, 3, 3}, 2, 0, 8),
          word({3, 3, 3}, 3, 0, 9), word({3, 3, 3}, 4, 0, 10), word({3, 3, 3}, 5, 0, 11)},
         {word({4, 3, 3}, 0, 0, G * 6 + 0), word({4, 3, 3}, 1, 0, G * 6 + 1),
          word({4, 3, 3}, 2, 0, G * 6 + 2), word({4, 3, 3}, 3, 0, G * 6 + 3),
          word({4, 3, 3}, 5, 0, G * 6 + 5)},
         {}},
        {"water beside moving water, both in bucket 12",
         {{{5, 5, 5}, W}, {{6, 5, 5}, WE}},
         {},
         {word({5, 5, 5}, 0, 0, W * 6 + 0), word({5, 5, 5}, 2, 0, W * 6 + 2),
          word({5, 5, 5}, 3, 0, W * 6 + 3), word({5, 5, 5}, 4, 0, W * 6 + 4),
          word({5, 5, 5}, 5, 0, W * 6 + 5), word({6, 5, 5}, 0, 0, WE * 6 + 0),
          word({6, 5, 5}, 1, 0, WE * 6 + 1), word({6, 5, 5}, 2, 0, WE * 6 + 2),
          word({6, 5, 5}, 3, 0, WE * 6 + 3), word({6, 5, 5}, 5, 0, WE * 6 + 5)},
         {12, 10}},
    };
    for (const Case& c : cases) {
        Padded p;
        for (const Voxel& v : c.voxels)
            p.at(v.at) = v.v;
        Faces got = mesher->run(p, textures, false);
        EXPECT_EQ(got.opaque, c.opaque) << c.name;
        EXPECT_EQ(got.translucent, c.translucent) << c.name;
        for (u64 i = 0; i + 1 < c.bucket_sizes.size(); i += 2)
            EXPECT_EQ(mesher->counts[c.bucket_sizes[i]], c.bucket_sizes[i + 1]) << c.name;
        expect_matches_reference(p, c.name);
    }
}

TEST_F(ChunkFaces, TopFaceOcclusionFromTheRing)
{
    // Cell (5, 5, 5); its +Z front plane is z = 6. O3 is the (+x, +y) corner:
    // sides R2 (+x) and R4 (+y), diagonal R3.
    struct Case {
        std::vector<Vec3i> ring;
        u32 o3;
    };
    // Two filled sides give 3 with or without the diagonal, the diagonal alone gives 1, and the
    // diagonal with one side gives 2.
    const Case cases[] = {
        {{{1, 0, 1}, {0, 1, 1}}, 3},
        {{{1, 0, 1}, {0, 1, 1}, {1, 1, 1}}, 3},
        {{{1, 1, 1}}, 1},
        {{{1, 1, 1}, {1, 0, 1}}, 2},
        {{}, 0},
    };
    for (const Case& c : cases) {
        Padded p;
        Vec3i cell = {5, 5, 5};
        p.at(cell) = VOXEL_EARTH;
        for (Vec3i d : c.ring)
            p.at(cell + d) = VOXEL_BUILT_GLASS; // translucent: the opaque list holds only the cell
        // The only opaque voxel is the cell itself, and face 0 comes first, so the first word is
        // its top face.
        u32 top = mesher->run(p, textures, false).opaque[0];
        EXPECT_EQ(top >> 17 & 7, 0u);
        // The occlusion field starts at bit 9, which puts its top two bits, O3, at 15 and 16.
        EXPECT_EQ(top >> 15 & 3, c.o3);
    }
    Padded covered;
    covered.at({5, 5, 5}) = VOXEL_EARTH;
    covered.at({5, 5, 6}) = VOXEL_BUILT_GLASS;
    EXPECT_EQ(mesher->run(covered, textures, false).opaque[0] >> 9 & 0xFF, 0xFFu);
}

TEST_F(ChunkFaces, FaceAoMatchesTheMesherAndRejectsBadFaces)
{
    std::mt19937 rng(7);
    Padded p;
    for (u8& b : p.bytes)
        b = (rng() % 3 == 0) ? VOXEL_EARTH : 0;
    const i16 X = 6, Y = 8, L = 4; // padded coordinates of cell (5, 7, 12)
    for (u8 f = 0; f < 6; ++f) {
        // Neighbours are passed as offsets along x, y and z, the lower coordinate first. Layers
        // are stored from the top down, so the layer below the cell is L + 1 and comes first.
        u32 ao = buffgen_face_ao(f, X - 1, X, X + 1, 18 * (Y - 1), 18 * Y, 18 * (Y + 1), 324 * (L + 1),
                                 324 * L, 324 * (L - 1), p.bytes.data());
        // The function returns the field already shifted to its place in the face word.
        EXPECT_EQ(ao, reference_ao(p, {X - 1, Y - 1, 16 - L}, f) << 9) << (int)f;
    }
    // A face number past 5 gives 0, not the 255 of a covered face.
    EXPECT_EQ(buffgen_face_ao(6, 0, 1, 2, 0, 18, 36, 648, 324, 0, p.bytes.data()), 0u);
}

TEST_F(ChunkFaces, BottomLayerFaceOnlyWithTheBottom)
{
    Padded p;
    p.at({2, 2, 0}) = VOXEL_EARTH;
    p.at({9, 9, 1}) = VOXEL_EARTH;
    auto down_faces = [](const Faces& f) {
        std::vector<u32> z;
        for (u32 w : f.opaque) {
            if ((w >> 17 & 7) == 3)
                z.push_back(w >> 20 & 15);
        }
        return z;
    };
    // The layer at z = 1 is walked before the one at z = 0, hence {1, 0}. Without the bottom only
    // the z = 0 entry goes.
    EXPECT_EQ(down_faces(mesher->run(p, textures, false)), (std::vector<u32>{1, 0}));
    EXPECT_EQ(down_faces(mesher->run(p, textures, true)), (std::vector<u32>{1}));
}

TEST_F(ChunkFaces, TranslucentListIsTheBucketsInIndexOrder)
{
    // Water lies before glass in cell order, yet glass's lower bucket comes
    // first.
    Padded p;
    p.at({0, 0, 15}) = VOXEL_WATER;
    p.at({8, 8, 0}) = VOXEL_BUILT_GLASS;
    Faces got = mesher->run(p, textures, false);
    ASSERT_EQ(got.translucent.size(), 12u);
    u32 water = (u32)gvoxeltypes.non_opaque.index[VOXEL_WATER];
    u32 glass = (u32)gvoxeltypes.non_opaque.index[VOXEL_BUILT_GLASS];
    // The order checks below mean something only if glass really has the lower bucket.
    ASSERT_LT(glass, water);
    // The top four bits are x, so the 8 identifies the glass voxel and the 0 further down the
    // water.
    EXPECT_EQ(got.translucent[0] >> 28, 8u);
    EXPECT_EQ(got.translucent[6] >> 28, 0u);
    EXPECT_EQ(mesher->counts[water], 6u);
    EXPECT_EQ(mesher->counts[glass], 6u);
}

TEST_F(ChunkFaces, RandomChunksMatchTheReference)
{
    std::mt19937 rng(1234);
    for (u32 density : {5u, 30u, 50u, 70u, 95u}) {
        for (u32 round = 0; round < 4; ++round) {
            Padded p;
            // The border cells are filled as well, and with values that no voxel type may define,
            // so faces at the chunk's edge are compared too.
            for (u8& b : p.bytes)
                b = (rng() % 100 < density) ? (u8)(1 + rng() % 255) : 0;
            expect_matches_reference(p, "random");
        }
    }
    // Only the defined values, mostly opaque: many occluded faces.
    for (u32 round = 0; round < 4; ++round) {
        Padded p;
        for (u8& b : p.bytes)
            b = (rng() % 100 < 60) ? (u8)(1 + rng() % (VOXEL_COUNT - 1)) : 0;
        expect_matches_reference(p, "defined values");
    }
}

TEST_F(ChunkFaces, SeedZeroTerrainMatchesTheReference)
{
    MeshTerrain terrain;
    mesh_terrain_init(&terrain);
    u64 meshed = 0;
    for (i16 z = 1; z <= 5; ++z) {
        // Three columns on a diagonal, (0, 7), (3, 4) and (6, 1), at five heights: 15 chunks.
        for (i16 xy = 0; xy < 8; xy += 3) {
            Padded p;
            mesh_terrain_padded_chunk(&terrain.cg, {xy, (i16)(7 - xy), z}, p.bytes.data());
            expect_matches_reference(p, "terrain");
            meshed += !mesher->run(p, textures, false).opaque.empty();
        }
    }
    // Empty chunks would match trivially, so at least four must have produced opaque faces.
    EXPECT_GT(meshed, 3u);
    mesh_terrain_free(&terrain);
}

TEST_F(ChunkFaces, PaddedChunkTakesEachNeighbourCell)
{
    std::vector<std::vector<u8>> chunks(27, std::vector<u8>(4096));
    const u8* pointers[27];
    for (u32 k = 0; k < 27; ++k) {
        // The bytes depend on both the chunk and the position, so a cell taken from the wrong
        // neighbour or the wrong offset reads differently.
        for (u32 i = 0; i < 4096; ++i)
            chunks[k][i] = (u8)(k * 7 + i);
        // Entry 4 is the chunk straight below the centre. A null pointer must read as 4096 empty
        // cells.
        pointers[k] = k == 4 ? nullptr : chunks[k].data();
    }
    Padded p;
    buffgen_padded_chunk(pointers, p.bytes.data());
    for (i32 z = -1; z <= 16; ++z) {
        for (i32 y = -1; y <= 16; ++y) {
            for (i32 x = -1; x <= 16; ++x) {
                // Each offset is -1, 0 or 1 and picks the neighbour: x = -1 gives dx = -1, and the
                // local x becomes -1 + 16 = 15, the neighbour's last column.
                i32 dx = x < 0 ? -1 : x > 15, dy = y < 0 ? -1 : y > 15, dz = z < 0 ? -1 : z > 15;
                u32 k = (u32)((dx + 1) + 3 * (dy + 1) + 9 * (dz + 1));
                u32 local = (u32)((x - 16 * dx) + 16 * (y - 16 * dy) + 256 * (15 - (z - 16 * dz)));
                u8 want = k == 4 ? 0 : chunks[k][local];
                ASSERT_EQ(p.at({x, y, z}), want) << x << " " << y << " " << z;
            }
        }
    }
}

// Corners of face f of the unit box at c, from the face cube.
std::array<Vec3i, 4> face_corners(Vec3i c, u32 f)
{
    vec3 cube[24];
    buffgen_cube_positions((f32)c.x, (f32)c.x + 1, (f32)c.y, (f32)c.y + 1, (f32)c.z, (f32)c.z + 1, cube, 0);
    std::array<Vec3i, 4> q;
    // Each face has four vertices in a row, so face f starts at 4f. The coordinates are small
    // whole numbers, so the casts are exact.
    for (u32 k = 0; k < 4; ++k)
        q[k] = {(i32)cube[4 * f + k].x, (i32)cube[4 * f + k].y, (i32)cube[4 * f + k].z};
    return q;
}

TEST_F(ChunkFaces, OpaqueChunkWithEmptyBorderIsClosed)
{
    std::mt19937 rng(99);
    for (u32 density : {20u, 60u, 100u}) {
        Padded p;
        for (i32 z = 0; z < 16; ++z) {
            for (i32 y = 0; y < 16; ++y) {
                // Only the inner 16 x 16 x 16 cells are filled; the empty border leaves the
                // outside of the solid exposed.
                for (i32 x = 0; x < 16; ++x)
                    p.at({x, y, z}) = (rng() % 100 < density) ? VOXEL_SLATE : 0;
            }
        }
        Faces got = mesher->run(p, textures, false);
        ASSERT_TRUE(got.translucent.empty());
        // Keyed by a directed edge, start point then end point.
        std::map<std::tuple<i32, i32, i32, i32, i32, i32>, i32> edges;
        for (u32 w : got.opaque) {
            auto q = face_corners({(i32)(w >> 28), (i32)(w >> 24 & 15), (i32)(w >> 20 & 15)}, w >> 17 & 7);
            // The four corners are stored in a zigzag, so 0, 2, 3, 1 is the walk around the rim;
            // 0, 1, 2, 3 would cut across the quad.
            const Vec3i loop[4] = {q[0], q[2], q[3], q[1]};
            for (u32 i = 0; i < 4; ++i) {
                Vec3i a = loop[i], b = loop[(i + 1) % 4];
                // An edge cancels when another face runs along it the other way. A missing face or
                // one with reversed winding leaves a balance other than zero.
                edges[{a.x, a.y, a.z, b.x, b.y, b.z}] += 1;
                edges[{b.x, b.y, b.z, a.x, a.y, a.z}] -= 1;
            }
        }
        for (const auto& [edge, balance] : edges) {
            ASSERT_EQ(balance, 0) << "density " << density;
        }
        // A full chunk shows just its outer sides, 16 * 16 = 256 faces on each of the six.
        if (density == 100) {
            EXPECT_EQ(got.opaque.size(), 6u * 256u);
        }
    }
}

} // namespace
