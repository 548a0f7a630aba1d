/*
 * Checks how a chunk of 16 x 16 x 16 voxels is filled from sampled column values, and how
 * decorations are placed on the surface. Columns holds the samples, `fill` hands them to the
 * generator with the region key, and Chunk takes the voxels and the non-empty result, which the
 * tests compare with layers worked out from the samples. Columns are numbered x + y * 16.
 * Decorations come from draws tied to the seed, the region and the chunk column, so the tree and
 * spot tests replay those draws through chunk_graph_random_spots instead of fixing positions.
 */
#include "terrain/qb_server_chunk_fill.h"
#include "terrain/qb_server_chunk_graph.h"
#include "voxel/qb_voxel_types.h"

#include "terrain/generation_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// The sampled columns of one chunk column, uniform unless a test changes one.
struct Columns {
    // The surface lies at world height 32 + 96 * h, cut to a whole voxel: 0.125 gives 44 and 0.25
    // gives 56.
    f32 heights[256];
    // In these tests it decides the depth of the mountain's snow cap.
    f32 seconds[256];
    // Sets the top slate layer of level 1, as 16 * rock cut to a whole number.
    f32 rocks[256];
    // Sets the top lava layer of level 0 in the same way.
    f32 lavas[256];
    // Four biome slots per column: column col owns entries col * 4 to col * 4 + 3, and `weights`
    // is laid out alike.
    u8 ids[1024] = {};
    f32 weights[1024] = {};

    // The one biome goes into the first slot at full weight; the other three slots stay at id 0
    // and weight 0.
    Columns(u8 biome, f32 h, f32 nf = 0.5f, f32 rock = 0.5f, f32 lava = 0.2f)
    {
        for (u32 col = 0; col < 256; col++) {
            heights[col] = h;
            seconds[col] = nf;
            rocks[col] = rock;
            lavas[col] = lava;
            ids[col * 4] = biome;
            weights[col * 4] = 1.0f;
        }
    }
};

struct Chunk {
    // Zeroed before generation, so a voxel the generator leaves alone reads as VOXEL_EMPTY. The
    // tests of columns without a biome depend on this.
    std::vector<u8> voxels = std::vector<u8>(CHUNK_VOXELS, 0);
    // The generator's own answer, kept apart from the voxels so that a test can check one against
    // the other.
    u8 non_empty = 0;

    u8 at(u32 lx, u32 ly, u32 lz) const
    {
        return voxels[chunk_graph_voxel_index(lx, ly, lz)];
    }
};

// The level is fixed at 0, so all chunks of a column get the same key and with it the same draws.
RegionKey region_of(i16 cx, i16 cy)
{
    return chunk_graph_region_key(chunk_graph_sector_key(ChunkPos{cx, cy, 0}));
}

// Calls the generator with the given samples directly, so noise sampling has no part in the
// result.
Chunk fill(const ProcgenMan* pm, const Columns& c, ChunkPos pos)
{
    Chunk chunk;
    chunk.non_empty = chunk_graph_generate_chunk(pm, c.heights, c.seconds, c.rocks, c.lavas, c.ids, c.weights,
                                                 region_of(pos.x, pos.y), &pos, chunk.voxels.data());
    return chunk;
}

class ChunkFill : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each starts from seed 0 and its draws
    // repeat from run to run.
    SeededGenerator gen{0};
};

// Every column of a uniform chunk: voxel `low` for lz <= top, `high` above.
void expect_layers(const Chunk& chunk, i32 top, u8 low, u8 high)
{
    // A `top` of 15 or more means that the whole chunk is `low`.
    for (u32 lz = 0; lz < 16; lz++) {
        u8 expected = (i32)lz <= top ? low : high;
        for (u32 col = 0; col < 256; col++) {
            // A failed ASSERT returns from this helper only, so the caller goes on with its next
            // case.
            ASSERT_EQ(chunk.at(col & 15, col >> 4, lz), expected) << "lz " << lz << " col " << col;
        }
    }
}

TEST_F(ChunkFill, LavaLiesUnderSlateAtLevelZero)
{
    struct Case {
        f32 lava;
        i32 top_lava_layer;
    };
    // 16 * lava is 1.6, 3.2 and 4.8, which cut to layers 1, 3 and 4.
    const Case cases[] = {{0.1f, 1}, {0.2f, 3}, {0.3f, 4}};
    for (const Case& k : cases) {
        Columns c(BIOME_MEADOW, 0.5f, 0.5f, 0.5f, k.lava);
        Chunk chunk = fill(gen.get(), c, ChunkPos{0, 0, 0});
        EXPECT_EQ(chunk.non_empty, 1);
        expect_layers(chunk, k.top_lava_layer, VOXEL_LAVA, VOXEL_SLATE);
    }
}

TEST_F(ChunkFill, LevelOneHasSoilAboveTheRockLevel)
{
    struct Case {
        u8 biome;
        f32 rock;
        i32 top_slate_layer;
        u8 soil;
    };
    // The layer at the limit is still slate, so rock 0 leaves slate in layer 0. Rock 0.99 gives
    // 15.84, layer 15, and no soil shows at all. Desert has earth here, though sand one level
    // higher.
    const Case cases[] = {
        {BIOME_SANDSTONE, 0.5f, 8, VOXEL_SANDSTONE}, {BIOME_MEADOW, 0.0f, 0, VOXEL_EARTH},
        {BIOME_FOREST, 0.5f, 8, VOXEL_EARTH},        {BIOME_GRASSLAND, 0.25f, 4, VOXEL_EARTH},
        {BIOME_MOUNTAIN, 0.5f, 8, VOXEL_MUCK},       {BIOME_DESERT, 0.5f, 8, VOXEL_EARTH},
        {BIOME_CLAY, 0.5f, 8, VOXEL_GRAVEL_1},       {BIOME_SCRUB, 0.5f, 8, VOXEL_EARTH},
        {BIOME_GRAVEL, 0.99f, 15, VOXEL_EARTH},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "biome " << (int)k.biome);
        Columns c(k.biome, 0.5f, 0.5f, k.rock);
        Chunk chunk = fill(gen.get(), c, ChunkPos{3, -2, 1});
        EXPECT_EQ(chunk.non_empty, 1);
        expect_layers(chunk, k.top_slate_layer, VOXEL_SLATE, k.soil);
    }
}

TEST_F(ChunkFill, LevelTwoHasSoilUnderTheSea)
{
    struct Case {
        u8 biome;
        f32 h;
        i32 top_soil_layer; // world height 32 + layer
        u8 soil;
    };
    // The layer is 96 * h, as level 2 starts at world height 32. The mountain's 0.25 gives layer
    // 24, above this chunk, so the level is all soil without water.
    const Case cases[] = {
        {BIOME_MEADOW, 1.0f / 12.0f, 8, VOXEL_EARTH}, // surface at world height 40
        {BIOME_SANDSTONE, 0.0f, 0, VOXEL_SANDSTONE},  {BIOME_DESERT, 0.125f, 12, VOXEL_SAND},
        {BIOME_MOUNTAIN, 0.25f, 24, VOXEL_MUCK},      {BIOME_CLAY, 0.125f, 12, VOXEL_GRAVEL_1},
        {BIOME_GRAVEL, 0.125f, 12, VOXEL_EARTH},      {BIOME_SCRUB, 0.125f, 12, VOXEL_EARTH},
        {BIOME_FOREST, 0.125f, 12, VOXEL_EARTH},      {BIOME_GRASSLAND, 0.125f, 12, VOXEL_EARTH},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "biome " << (int)k.biome << " h " << k.h);
        Columns c(k.biome, k.h);
        Chunk chunk = fill(gen.get(), c, ChunkPos{-5, 7, 2});
        EXPECT_EQ(chunk.non_empty, 1);
        expect_layers(chunk, k.top_soil_layer, k.soil, VOXEL_WATER);
    }
}

TEST_F(ChunkFill, LowLevelsFollowEachColumnsOwnValues)
{
    Columns c(BIOME_FOREST, 0.0f, 0.5f, 0.0f, 0.1f);
    // This column differs from the rest in all its samples: its lava ends at layer 4 (16 * 0.3 =
    // 4.8), its slate at 8 and its sand at 12.
    const u32 col = 5 + 9 * 16;
    c.heights[col] = 0.125f;
    c.rocks[col] = 0.5f;
    c.lavas[col] = 0.3f;
    c.ids[col * 4] = BIOME_DESERT;
    Chunk lava = fill(gen.get(), c, ChunkPos{0, 0, 0});
    Chunk rock = fill(gen.get(), c, ChunkPos{0, 0, 1});
    Chunk sea = fill(gen.get(), c, ChunkPos{0, 0, 2});
    EXPECT_EQ(lava.at(5, 9, 4), VOXEL_LAVA);
    EXPECT_EQ(lava.at(5, 9, 5), VOXEL_SLATE);
    // The neighbour in x keeps lava 0.1, which ends at layer 1; samples taken from the wrong
    // column would show here.
    EXPECT_EQ(lava.at(4, 9, 2), VOXEL_SLATE);
    EXPECT_EQ(rock.at(5, 9, 8), VOXEL_SLATE);
    EXPECT_EQ(rock.at(5, 9, 9), VOXEL_EARTH);
    EXPECT_EQ(rock.at(6, 9, 1), VOXEL_EARTH);
    EXPECT_EQ(sea.at(5, 9, 12), VOXEL_SAND);
    EXPECT_EQ(sea.at(5, 9, 13), VOXEL_WATER);
    // One row back in y the height is 0, so soil fills layer 0 only and water starts at 1.
    EXPECT_EQ(sea.at(5, 8, 1), VOXEL_WATER);
}

// Level 3 with h = 0.25: surface at world height 56, local layer 8.
const f32 SURFACE_8 = 0.25f;
// The same surface as a layer number: 32 + 96 * 0.25 = 56, less the 48 where level 3 starts. The
// two constants must change together.
const i32 S8 = 8;

TEST_F(ChunkFill, UndecoratedBiomesBuildTheirSurfaceColumns)
{
    struct Case {
        u8 biome;
        f32 nf;
        u8 top;       // at lz == 8
        u8 upper;     // lz 4..7
        u8 lower;     // lz 0..3
        u8 upper_top; // lz 7 (the snow cap reaches two layers down)
    };
    // For the mountain, nf 1.0 and 0.95 give depths of 1.5 and 1.25, which cover layers 8 and 7. A
    // depth of about 1 at 0.9 covers layer 8 only, and 0.7 gives no snow.
    const Case cases[] = {
        {BIOME_SANDSTONE, 0.5f, VOXEL_SANDSTONE, VOXEL_SANDSTONE, VOXEL_SANDSTONE, VOXEL_SANDSTONE},
        {BIOME_GRASSLAND, 0.5f, VOXEL_EARTH_GRASS, VOXEL_EARTH, VOXEL_EARTH, VOXEL_EARTH},
        {BIOME_MOUNTAIN, 0.5f, VOXEL_MUCK, VOXEL_MUCK, VOXEL_MUCK, VOXEL_MUCK},
        // The cap is about 5 * (nf * weight - 0.7) voxels deep.
        {BIOME_MOUNTAIN, 1.0f, VOXEL_SNOW, VOXEL_MUCK, VOXEL_MUCK, VOXEL_SNOW},
        {BIOME_MOUNTAIN, 0.95f, VOXEL_SNOW, VOXEL_MUCK, VOXEL_MUCK, VOXEL_SNOW},
        {BIOME_MOUNTAIN, 0.9f, VOXEL_SNOW, VOXEL_MUCK, VOXEL_MUCK, VOXEL_MUCK},
        {BIOME_MOUNTAIN, 0.7f, VOXEL_MUCK, VOXEL_MUCK, VOXEL_MUCK, VOXEL_MUCK},
        // Terrace line at world height 52: local layer 4.
        {BIOME_CLAY, 0.5f, VOXEL_CLAY, VOXEL_CLAY, VOXEL_GRAVEL_1, VOXEL_CLAY},
        {BIOME_GRAVEL, 0.5f, VOXEL_GRAVEL_0, VOXEL_GRAVEL_0, VOXEL_EARTH, VOXEL_GRAVEL_0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "biome " << (int)k.biome << " nf " << k.nf);
        Columns c(k.biome, SURFACE_8, k.nf);
        Chunk chunk = fill(gen.get(), c, ChunkPos{2, 3, 3});
        EXPECT_EQ(chunk.non_empty, 1);
        for (u32 col = 0; col < 256; col++) {
            u32 lx = col & 15, ly = col >> 4;
            for (u32 lz = 0; lz < 16; lz++) {
                // Layer 7 must be tested before the range from 4 up, or the table's `upper_top`
                // would never be used.
                u8 expected = lz > 8    ? (u8)VOXEL_EMPTY
                              : lz == 8 ? k.top
                              : lz == 7 ? k.upper_top
                              : lz >= 4 ? k.upper
                                        : k.lower;
                ASSERT_EQ(chunk.at(lx, ly, lz), expected) << "col " << col << " lz " << lz;
            }
        }
    }
}

// Biomes whose surface or decorations are drawn: the ground below the surface
// is fixed, the surface voxel and what stands on it come from a fixed set.
TEST_F(ChunkFill, DecoratedBiomesKeepToTheirMaterials)
{
    struct Case {
        u8 biome;
        u8 below;
        std::set<u8> surface;
        std::set<u8> above;
    };
    // A flower takes the place of the grass voxel itself, so flowers belong to the surface set and
    // not to the voxels above.
    std::set<u8> meadow_surface = {VOXEL_EARTH_GRASS};
    for (u8 v = VOXEL_FLOWER_0; v <= VOXEL_FLOWER_10; v++)
        meadow_surface.insert(v);
    const Case cases[] = {
        {BIOME_MEADOW, VOXEL_EARTH, meadow_surface, {VOXEL_BUSH}},
        {BIOME_SCRUB,
         VOXEL_EARTH,
         {VOXEL_BUSH, VOXEL_EARTH_GRASS, VOXEL_LOG_NS, VOXEL_LOG_EW, VOXEL_LOG, VOXEL_EARTH},
         {VOXEL_BUSH}},
        {BIOME_FOREST, VOXEL_EARTH, {VOXEL_EARTH_GRASS, VOXEL_LOG}, {VOXEL_LOG, VOXEL_LEAVES}},
        {BIOME_DESERT, VOXEL_SAND, {VOXEL_SAND}, {VOXEL_CACTUS}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "biome " << (int)k.biome);
        // Collected over all 16 chunk columns, since a single one may lack some decoration.
        std::set<u8> seen_above;
        for (i16 cx = 0; cx < 16; cx++) {
            Columns c(k.biome, SURFACE_8);
            Chunk chunk = fill(gen.get(), c, ChunkPos{cx, 1, 3});
            EXPECT_EQ(chunk.non_empty, 1);
            for (u32 col = 0; col < 256; col++) {
                u32 lx = col & 15, ly = col >> 4;
                for (u32 lz = 0; lz < 16; lz++) {
                    u8 v = chunk.at(lx, ly, lz);
                    if (lz < (u32)S8) {
                        ASSERT_EQ(v, k.below);
                    } else if (lz == (u32)S8) {
                        ASSERT_TRUE(k.surface.count(v)) << "surface " << (int)v;
                    } else if (v != VOXEL_EMPTY) {
                        ASSERT_TRUE(k.above.count(v)) << "above " << (int)v;
                        seen_above.insert(v);
                    }
                }
            }
        }
        // Voxels outside the set have already failed above, so equality here means that each
        // allowed kind did appear.
        EXPECT_EQ(seen_above, k.above) << "every decoration appears somewhere in 16 chunk columns";
    }
}

TEST_F(ChunkFill, SurfaceDrawsFollowTheirOdds)
{
    // 64 chunk columns of 256 surface voxels: 16,384 draws out of 1000.
    u64 flowers = 0, scrub_items[6] = {};
    for (i16 cx = 0; cx < 8; cx++) {
        for (i16 cy = 0; cy < 8; cy++) {
            Chunk meadow = fill(gen.get(), Columns(BIOME_MEADOW, SURFACE_8), ChunkPos{cx, cy, 3});
            Chunk scrub = fill(gen.get(), Columns(BIOME_SCRUB, SURFACE_8), ChunkPos{cx, cy, 3});
            for (u32 col = 0; col < 256; col++) {
                u8 m = meadow.at(col & 15, col >> 4, S8);
                // Counts the eleven flower kinds together, relying on their ids forming one
                // unbroken run.
                flowers += (m >= VOXEL_FLOWER_0 && m <= VOXEL_FLOWER_10) ? 1 : 0;
                u8 s = scrub.at(col & 15, col >> 4, S8);
                // The last kind, plain earth, is what remains where none of the five items was
                // drawn.
                const u8 kinds[6] = {VOXEL_BUSH,   VOXEL_EARTH_GRASS, VOXEL_LOG_NS,
                                     VOXEL_LOG_EW, VOXEL_LOG,         VOXEL_EARTH};
                for (u32 i = 0; i < 6; i++)
                    scrub_items[i] += s == kinds[i] ? 1 : 0;
            }
        }
    }
    // 11 in 1000 each: about 180 of 16,384.
    EXPECT_GT(flowers, 110u);
    // The standard deviation is near 13, so the bounds lie more than five of them from 180. Odds
    // of 5 or 20 in 1000 would give about 82 or 328 and fail.
    EXPECT_LT(flowers, 260u);
    for (u32 i = 0; i < 5; i++) {
        EXPECT_GT(scrub_items[i], 110u) << "item " << i;
        EXPECT_LT(scrub_items[i], 260u) << "item " << i;
    }
    // Five items at 11 in 1000 leave 945 in 1000 for earth, about 15,480 voxels.
    EXPECT_GT(scrub_items[5], 15000u);
}

// A decoration that crosses the top of a chunk is completed by the chunk above
// with the same draws: a surface at local 14 or 15 of level 3 stacked with
// level 4 must show what a surface at local 8 shows inside one chunk.
TEST_F(ChunkFill, DecorationsContinueIntoTheChunkAbove)
{
    const u8 biomes[] = {BIOME_FOREST, BIOME_DESERT, BIOME_MEADOW, BIOME_SCRUB};
    struct Raised {
        f32 h;
        u32 surface;
    };
    // 96 * 0.3125 = 30 puts the surface at world height 62, layer 14 of level 3; 96 * 0.3255 =
    // 31.2 puts it at 63, layer 15.
    const Raised raised_cases[] = {{0.3125f, 14}, {0.3255f, 15}};
    for (u8 biome : biomes) {
        for (const Raised& rc : raised_cases) {
            SCOPED_TRACE(testing::Message() << "biome " << (int)biome << " surface " << rc.surface);
            u64 decoration_voxels = 0;
            for (i16 cx = -4; cx < 4; cx++) {
                const ChunkPos low{cx, 5, 3}, high{cx, 5, 4};
                Chunk single = fill(gen.get(), Columns(biome, SURFACE_8), low);
                Columns raised(biome, rc.h);
                Chunk lower = fill(gen.get(), raised, low);
                Chunk upper = fill(gen.get(), raised, high);
                EXPECT_EQ(lower.non_empty, 1);
                for (u32 col = 0; col < 256; col++) {
                    u32 lx = col & 15, ly = col >> 4;
                    // Seven layers reach from 9 to 15, the top of the single chunk. They hold the
                    // tallest tree, whose crown ends at most 2 + 2 + 2 = 6 above the surface.
                    for (u32 above = 1; above <= 7; above++) {
                        u8 expected = single.at(lx, ly, S8 + above);
                        u32 z = rc.surface + above;
                        // With the surface at 14, the first layer above it is 15 in the lower
                        // chunk, and the other six are 0 to 5 of the upper one.
                        u8 got = z < 16 ? lower.at(lx, ly, z) : upper.at(lx, ly, z - 16);
                        ASSERT_EQ(got, expected) << "col " << col << " +" << above;
                        decoration_voxels += expected != VOXEL_EMPTY ? 1 : 0;
                    }
                }
                bool upper_has_any = false;
                for (u8 v : upper.voxels)
                    upper_has_any = upper_has_any || v != VOXEL_EMPTY;
                // The upper chunk has no ground of its own, so the result depends only on whether
                // a decoration reached it.
                EXPECT_EQ(upper.non_empty, upper_has_any ? 1 : 0);
            }
            // Without this, a generator that placed no decorations at all would pass.
            EXPECT_GT(decoration_voxels, 0u);
        }
    }
}

// One forest column among sandstone (which grows nothing), on the chunk's
// first spot: the tree's size and corner bits are the next draws of the spot
// generator after the spots.
struct LoneTree {
    ChunkPos pos;
    DecorSpot spot;
    // Each is 0 to 2: extra trunk height, and crown layers beyond the first.
    u64 trunk_extra, crown_layers; // t, k
    // Each is 0 or 1 and decides whether a corner of the top crown layer is cleared.
    u8 bits[4];
};

// Tries one chunk column after another until its first spot suits the test, then reads the tree's
// draws from the state that chunk_graph_random_spots leaves behind.
LoneTree find_lone_tree(const ProcgenMan* pm, bool on_x_edge)
{
    for (i16 cx = 0; cx < 2000; cx++) {
        ChunkPos pos{cx, 9, 3};
        XoroshiroState state;
        u8 count = 0;
        DecorSpot spots[DECOR_SPOTS_MAX];
        chunk_graph_random_spots(pm, &state, region_of(pos.x, pos.y), pos.x, pos.y, &count, spots);
        if (count == 0 || spots[0].r >= 0.95f)
            continue;
        const DecorSpot& s = spots[0];
        // The crown reaches one voxel to each side, so 1 to 14 keeps it whole in y. In x it is cut
        // only when the edge case is asked for.
        bool inner_y = s.y >= 1 && s.y <= 14;
        bool fits = on_x_edge ? s.x == 0 : (s.x >= 1 && s.x <= 14);
        if (!fits || !inner_y)
            continue;
        LoneTree tree{pos, s, 0, 0, {}};
        // The order of the draws is fixed: trunk, crown, then the four corners. Reading them in
        // another order would give each part the wrong number.
        tree.trunk_extra = xoroshiro_next(&state) % 3;
        tree.crown_layers = xoroshiro_next(&state) % 3;
        for (u8& b : tree.bits)
            b = (u8)(xoroshiro_next(&state) & 1);
        return tree;
    }
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty tree returned.
    ADD_FAILURE() << "no chunk column with a fitting first spot";
    return LoneTree{};
}

TEST_F(ChunkFill, TreeShapeFollowsItsDraws)
{
    for (bool on_x_edge : {false, true}) {
        SCOPED_TRACE(on_x_edge ? "spot on the x = 0 edge" : "inner spot");
        LoneTree tree = find_lone_tree(gen.get(), on_x_edge);
        Columns c(BIOME_SANDSTONE, SURFACE_8);
        const i32 x = tree.spot.x, y = tree.spot.y;
        c.ids[(y * 16 + x) * 4] = BIOME_FOREST;
        Chunk chunk = fill(gen.get(), c, tree.pos);

        // Holds the tree alone; the ground at the surface layer is filled in during the
        // comparison.
        std::vector<u8> expected(CHUNK_VOXELS, VOXEL_EMPTY);
        // Cuts the tree off at the chunk's sides. Height needs no test, since the crown ends at
        // layer 8 + 6 = 14 at most.
        auto set = [&](i32 lx, i32 ly, i32 lz, u8 v) {
            if (lx >= 0 && lx < 16 && ly >= 0 && ly < 16) {
                expected[chunk_graph_voxel_index((u32)lx, (u32)ly, (u32)lz)] = v;
            }
        };
        // With trunk_extra 1 and crown_layers 2, the crown runs from 8 + 1 + 2 = 11 to 13 and the
        // trunk from 8 to 11.
        const i32 crown = S8 + (i32)tree.trunk_extra + 2;
        const i32 top = crown + (i32)tree.crown_layers;
        for (i32 lz = crown; lz <= top; lz++) {
            for (i32 dx = -1; dx <= 1; dx++) {
                for (i32 dy = -1; dy <= 1; dy++)
                    set(x + dx, y + dy, lz, VOXEL_LEAVES);
            }
        }
        // Corners of the top layer inside the chunk, in order, take the bits.
        const i32 corners[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        u32 bit = 0;
        for (const auto& k : corners) {
            // A corner outside the chunk uses up no bit. At x = 0 the first two corners fall away,
            // so bits 0 and 1 go to (1, -1) and (1, 1). Testing this one side is enough, as
            // find_lone_tree keeps the other sides inside.
            if (x + k[0] < 0)
                continue;
            if (tree.bits[bit++])
                set(x + k[0], y + k[1], top, VOXEL_EMPTY);
        }
        // Written last, because the trunk replaces the middle leaf of the lowest crown layer. It
        // also replaces the surface voxel.
        for (i32 lz = S8; lz <= crown; lz++)
            set(x, y, lz, VOXEL_LOG);

        for (u32 col = 0; col < 256; col++) {
            for (u32 lz = S8; lz < 16; lz++) {
                u32 at = chunk_graph_voxel_index(col & 15, col >> 4, lz);
                u8 want = expected[at];
                // Apart from the trunk's foot, the surface layer is plain sandstone.
                if (lz == (u32)S8 && want == VOXEL_EMPTY)
                    want = VOXEL_SANDSTONE;
                ASSERT_EQ(chunk.voxels[at], want) << "col " << col << " lz " << lz;
            }
        }
    }
}

TEST_F(ChunkFill, TreesUnderTheSurfaceWriteNothing)
{
    // Surface at world height 127.04: level 3 lies wholly below it.
    Chunk chunk = fill(gen.get(), Columns(BIOME_FOREST, 0.99f), ChunkPos{1, 1, 3});
    // The trees of this column stand on level 7, while this chunk ends at height 63, so even the
    // spots must show plain earth.
    EXPECT_EQ(chunk.non_empty, 1);
    for (u8 v : chunk.voxels)
        ASSERT_EQ(v, VOXEL_EARTH);
}

TEST_F(ChunkFill, ChunksAboveEverySurfaceAreEmpty)
{
    const u8 biomes[] = {BIOME_FOREST, BIOME_DESERT, BIOME_MEADOW, BIOME_MOUNTAIN};
    for (u8 biome : biomes) {
        for (i16 cz = 3; cz < 8; cz++) {
            // With h = 0 the surface is at 32 and level 3 starts at 48, higher than a tree's 6
            // voxels can reach.
            Chunk chunk = fill(gen.get(), Columns(biome, 0.0f), ChunkPos{-3, 2, cz});
            EXPECT_EQ(chunk.non_empty, 0);
            for (u8 v : chunk.voxels)
                ASSERT_EQ(v, VOXEL_EMPTY);
        }
    }
}

TEST_F(ChunkFill, NegativeLevelWritesNothing)
{
    Columns c(BIOME_MEADOW, 0.5f);
    ChunkPos pos{0, 0, -1};
    // A fill other than zero, so that even writing VOXEL_EMPTY would show.
    std::vector<u8> voxels(CHUNK_VOXELS, 0xAB);
    testing::internal::CaptureStdout();
    u8 non_empty = chunk_graph_generate_chunk(gen.get(), c.heights, c.seconds, c.rocks, c.lavas, c.ids,
                                              c.weights, 0, &pos, voxels.data());
    // Ends the capture before the checks, so that their failure messages reach the console.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(non_empty, 0);
    EXPECT_EQ(out, "error: (qb_server_chunk_graph:789) impossible chunk\n");
    for (u8 v : voxels)
        ASSERT_EQ(v, 0xAB);
}

// A column without a biome leaves its soil voxels as they were and reports
// each of them; the rest of the chunk is generated as usual.
TEST_F(ChunkFill, ColumnWithoutBiomeIsReportedPerVoxel)
{
    struct Case {
        i16 cz;
        f32 h;
        u64 reports; // soil voxels of the column
        const char* location;
    };
    const Case cases[] = {
        {1, 0.25f, 7, "(qb_server_chunk_graph:672)"},        // rock 0.5: soil at 9..15
        {2, 1.0f / 12.0f, 9, "(qb_server_chunk_graph:624)"}, // soil at 0..8
        {3, SURFACE_8, 9, "(qb_server_chunk_graph:428)"},    // surface at 8
    };
    // Column (3, 4) must not be a decoration spot of chunk (0, 0): a spot without a biome is
    // reported too, which would raise the first count at level 3.
    const u32 col = 3 + 4 * 16;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "level " << k.cz);
        Columns c(BIOME_GRASSLAND, k.h);
        c.ids[col * 4] = 0;
        c.weights[col * 4] = 0.0f;
        testing::internal::CaptureStdout();
        Chunk chunk = fill(gen.get(), c, ChunkPos{0, 0, k.cz});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chunk.non_empty, 1);
        // Equal counts for the message and for its location mean that no report came from anywhere
        // else.
        EXPECT_EQ(count_occurrences(out, "no biome at voxel"), k.reports);
        EXPECT_EQ(count_occurrences(out, k.location), k.reports);
        Columns plain(BIOME_GRASSLAND, k.h);
        Chunk reference = fill(gen.get(), plain, ChunkPos{0, 0, k.cz});
        for (u32 lz = 0; lz < 16; lz++) {
            for (u32 other = 0; other < 256; other++) {
                u8 plain_voxel = reference.at(other & 15, other >> 4, lz);
                // Slate and water do not depend on the biome, so the column keeps them. Sky counts
                // as soil here too, which does no harm as it is empty in both chunks.
                bool soil = plain_voxel != VOXEL_WATER && plain_voxel != VOXEL_SLATE;
                u8 expected = other == col && soil ? (u8)VOXEL_EMPTY : plain_voxel;
                ASSERT_EQ(chunk.at(other & 15, other >> 4, lz), expected) << other << " " << lz;
            }
        }
    }
}

TEST_F(ChunkFill, SpotsWithoutBiomeAreReportedAndSkipped)
{
    // The constructor gives id 0 full weight, so the weights have to be cleared as well.
    Columns c(0, SURFACE_8);
    for (f32& w : c.weights)
        w = 0.0f;
    const ChunkPos pos{6, -6, 3};
    XoroshiroState state;
    u8 count = 0;
    DecorSpot spots[DECOR_SPOTS_MAX];
    // Draws the same spots beforehand to learn how many reports to expect.
    chunk_graph_random_spots(gen.get(), &state, region_of(pos.x, pos.y), pos.x, pos.y, &count, spots);
    ASSERT_GT(count, 0);
    testing::internal::CaptureStdout();
    Chunk chunk = fill(gen.get(), c, pos);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_occurrences(out, "(qb_server_chunk_graph:574) no biome at voxel"), count);
    // Layers 0 to 8 of all 256 columns, 2304 voxels, since none of them has a biome.
    EXPECT_EQ(count_occurrences(out, "(qb_server_chunk_graph:428) no biome at voxel"), 256u * 9);
    for (u8 v : chunk.voxels)
        ASSERT_EQ(v, VOXEL_EMPTY);
}

struct SpotDraw {
    // Generator state after the draw; comparing it also reveals two draws that gave equal spots
    // but left the generator at different points.
    XoroshiroState state;
    u8 count = 0;
    DecorSpot spots[DECOR_SPOTS_MAX] = {};
};

SpotDraw draw_spots(const ProcgenMan* pm, u32 key, i16 cx, i16 cy)
{
    SpotDraw d;
    chunk_graph_random_spots(pm, &d.state, key, cx, cy, &d.count, d.spots);
    return d;
}

// The values r are compared exactly, because equal draws must give equal bits.
bool same_draw(const SpotDraw& a, const SpotDraw& b)
{
    if (a.count != b.count || a.state.s0 != b.state.s0 || a.state.s1 != b.state.s1)
        return false;
    for (u32 i = 0; i < a.count; i++) {
        if (a.spots[i].x != b.spots[i].x || a.spots[i].y != b.spots[i].y || a.spots[i].r != b.spots[i].r) {
            return false;
        }
    }
    return true;
}

TEST_F(ChunkFill, SpotsAreDistinctBoundedAndRepeatable)
{
    std::set<u32> distinct_draws;
    u32 max_count = 0;
    // Steps of 3 and 7 give 27 * 12 = 324 chunk columns on both sides of zero.
    for (i16 cx = -40; cx < 40; cx += 3) {
        for (i16 cy = -40; cy < 40; cy += 7) {
            SpotDraw d = draw_spots(gen.get(), region_of(cx, cy), cx, cy);
            ASSERT_LE(d.count, DECOR_SPOTS_MAX);
            max_count = std::max<u32>(max_count, d.count);
            std::set<u32> positions;
            for (u32 i = 0; i < d.count; i++) {
                const DecorSpot& s = d.spots[i];
                ASSERT_LT(s.x, 16);
                ASSERT_LT(s.y, 16);
                // x + y * 16 is unique while both are below 16, and insert reports false for a
                // number already in the set.
                ASSERT_TRUE(positions.insert(s.x + s.y * 16u).second) << "repeated spot";
                ASSERT_GE(s.r, 0.0f);
                ASSERT_LT(s.r, 1.0f);
                // Multiplying by 256 is exact in f32, so any remainder would come from r itself.
                ASSERT_EQ(s.r * 256.0f, (f32)(u32)(s.r * 256.0f)) << "r is a multiple of 1/256";
            }
            ASSERT_TRUE(same_draw(d, draw_spots(gen.get(), region_of(cx, cy), cx, cy)));
            // The first spot's number is below 256, so adding count * 256 keeps different pairs
            // apart. A draw without spots has no first one to read.
            if (d.count > 0)
                distinct_draws.insert(d.spots[0].x + d.spots[0].y * 16u + d.count * 256u);
        }
    }
    // The sample must reach the largest count, not merely stay under the limit.
    EXPECT_EQ(max_count, 15u);
    EXPECT_GT(distinct_draws.size(), 50u) << "positions mix into the draws";
}

// The region and chunk coordinates mix in sign-extended: region -1 with chunk
// -1 cancels to the same mix as region 0 with chunk 0, and so on.
TEST_F(ChunkFill, SpotMixingSignExtends)
{
    const RegionKey minus_one = chunk_graph_region_key_xy(-1, -1);
    const RegionKey zero = chunk_graph_region_key_xy(0, 0);
    // The pairs fit an exclusive or: -1 has all bits set and flips the chunk coordinate, so -2
    // matches 1 and -3 matches 2. A value widened with zeros would leave the upper bits set.
    EXPECT_TRUE(same_draw(draw_spots(gen.get(), minus_one, -1, -1), draw_spots(gen.get(), zero, 0, 0)));
    EXPECT_TRUE(same_draw(draw_spots(gen.get(), minus_one, -2, -1), draw_spots(gen.get(), zero, 1, 0)));
    EXPECT_TRUE(same_draw(draw_spots(gen.get(), minus_one, -1, -3), draw_spots(gen.get(), zero, 0, 2)));
    // Here nothing cancels the region's -1, so the draws must differ.
    EXPECT_FALSE(same_draw(draw_spots(gen.get(), minus_one, 0, 0), draw_spots(gen.get(), zero, 0, 0)));
}

} // namespace
