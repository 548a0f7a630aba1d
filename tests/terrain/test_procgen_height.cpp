/*
 * Tests the terrain levels in layers, each resting on the one before. The stored-level rule and
 * the nine biome formulas come first, then the weighted blend, whose expected values are taken
 * from those formulas. The samplers that turn world coordinates into height, rock and lava levels
 * follow, and last the batch version for a whole chunk column, held to the single samplers. Only
 * the formula test allows a rounding margin; comparisons between two results of the terrain code
 * are exact.
 */
#include "terrain/qb_server_procgen_height.h"

#include "terrain/generation_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

namespace {

// The float nearest to 0.99, given by its bits so that comparisons with it are exact. It is what a
// level of 1 is stored as, and so the top of a clamped blend.
const f32 STORED_TOP = std::bit_cast<f32>(0x3F7D70A4u);

TEST(LevelStored, OnlyExactlyOneBecomesPointNineNine)
{
    EXPECT_EQ(std::bit_cast<u32>(procgen_level_stored(1.0f)), 0x3F7D70A4u);
    // The largest float below 1 must pass through untouched, which rules out a threshold or a
    // tolerance around 1.
    const f32 unchanged[] = {0.0f, 0.5f, std::nextafter(1.0f, 0.0f), 0.99f, 0.3f};
    for (f32 v : unchanged) {
        EXPECT_EQ(std::bit_cast<u32>(procgen_level_stored(v)), std::bit_cast<u32>(v)) << v;
    }
}

// Each biome's height formula, written out in double precision from its
// decimal constants: a wrong constant, a swapped noise (Ne for ne) or a wrong
// grouping shows up far above the single-precision rounding.
TEST(BiomeHeight, FormulasMatchTheirDecimalForm)
{
    using Formula = std::function<f64(f64, f64, f64)>;
    // Maps noise from -1..1 to 0..1: -1 gives 0, 0 gives 0.5 and 1 gives 1.
    auto n01 = [](f64 v) {
        return (v + 1) * 0.5;
    };
    // Indexed by biome id. Ids start at 1, so entry 0 is empty and must not be called.
    const Formula formulas[10] = {
        nullptr,
        [&](f64 Ne, f64 Nd, f64 Nf) { return std::max(0.0, n01(Ne) / 6 + Nd / 24 * Nf * 0.5); },
        [&](f64 Ne, f64, f64 Nf) { return (0.01 * Nf + 0.2 * Ne - 0.48666662 + 1) * 0.5; },
        [&](f64 Ne, f64 Nd, f64 Nf) {
            return (Ne * 0.25 + 0.05 * n01(Nd) + 0.02 * Nf - 0.44166663 + 1) * 0.5;
        },
        [&](f64 Ne, f64 Nd, f64 Nf) { return (0.15 * Nd + 0.2 * Ne + 0.02 * Nf - 0.48666662 + 1) * 0.5; },
        [&](f64 Ne, f64 Nd, f64 Nf) { return n01(Nf) * 0.25 + n01(Ne) * 0.25 + n01(Nd) * 0.4 + 0.1; },
        [&](f64 Ne, f64 Nd, f64 Nf) {
            // Differs from biome 3 only in two factors, 0.2 for 0.25 and 0.01 for 0.02. With all
            // noises at 0 both give about 0.2917, while at 1 they give about 0.409 and 0.439, so
            // only non-zero points tell them apart.
            return (0.2 * Ne + 0.05 * n01(Nd) + 0.01 * Nf - 0.44166663 + 1) * 0.5;
        },
        [&](f64 Ne, f64 Nd, f64 Nf) {
            // Just under half of pi. Each sine keeps 0 in place and leaves 1 practically unchanged
            // but pushes values between them outwards: 0.3 becomes about 0.45, 0.65 and then 0.86.
            // This flattens the ground near both ends and steepens it in the middle.
            const f64 K = 1.57079632675;
            f64 u = (std::sin(std::sin(std::sin(Nd * K) * K) * K) + 1) * 0.5;
            return u * 0.15 + 0.2 * n01(Ne) + 0.01 * Nd + 0.005 * Nf + 0.15;
        },
        [&](f64 Ne, f64 Nd, f64 Nf) { return (0.03 * Nf + Ne * 0.15 + Nd * 0.1 - 0.6666666 + 1) * 0.5; },
        [&](f64 Ne, f64 Nd, f64 Nf) { return 0.075 * Nf + n01(Ne) * 0.5 + n01(Nd) * 0.1; },
    };
    // The first three points have equal coordinates and test the constants at zero and at both
    // extremes. A swapped noise cannot show there, only at the four mixed points.
    const HeightNoise points[] = {
        {0.0f, 0.0f, 0.0f},    {1.0f, 1.0f, 1.0f},   {-1.0f, -1.0f, -1.0f}, {0.3f, -0.7f, 0.55f},
        {-0.45f, 0.9f, -0.2f}, {0.8f, 0.1f, -0.95f}, {-0.9f, -0.3f, 0.75f},
    };
    for (u8 biome = 1; biome <= 9; biome++) {
        for (const HeightNoise& n : points) {
            f64 expected = formulas[biome](n.ne, n.nd, n.nf);
            EXPECT_NEAR(procgen_biome_height(biome, n), expected, 2e-6)
                << "biome " << (int)biome << " at " << n.ne << ", " << n.nd << ", " << n.nf;
        }
    }
}

TEST(BiomeHeight, SandstoneNeverGoesNegative)
{
    // ne * 1/6 is small next to the detail term at the lowest elevation.
    HeightNoise n{-1.0f, 1.0f, -1.0f};
    // The first term is 0 at ne = -1 and the detail term is -1/48, about -0.021, so an exact 0 can
    // only come from the clamp.
    EXPECT_EQ(procgen_biome_height(1, n), 0.0f);
}

TEST(BlendHeight, WeightsClampingAndMissingBiomes)
{
    const HeightNoise n{0.25f, -0.5f, 0.75f};
    // Taken from the code's own formulas, so this test judges the blending alone. By hand, forest
    // is about 0.324 and mountain about 0.575 at this noise.
    const f32 forest = procgen_biome_height(3, n);
    const f32 mountain = procgen_biome_height(5, n);
    struct Case {
        const char* name;
        u8 ids[4];
        f32 weights[4];
        f32 expected;
        u64 reports;
    };
    // A bad id in the first slot, 0 or 12, is reported once and the later slots still count. A 0
    // in a later slot ends the blend silently, so biome 5 adds nothing after it. Weights are not
    // normalised: two mountains at weight 1 sum to about 1.15, which is clamped to 1 and stored as
    // 0.99.
    const Case cases[] = {
        {"one biome", {3, 0, 0, 0}, {1, 0, 0, 0}, forest, 0},
        {"two biomes", {3, 5, 0, 0}, {0.75f, 0.25f, 0, 0}, forest * 0.75f + mountain * 0.25f, 0},
        {"negative sum", {3, 0, 0, 0}, {-1, 0, 0, 0}, 0.0f, 0},
        {"above one", {5, 5, 0, 0}, {1, 1, 0, 0}, STORED_TOP, 0},
        {"missing first", {0, 3, 0, 0}, {1, 1, 0, 0}, forest, 1},
        {"invalid first", {12, 5, 0, 0}, {1, 0.5f, 0, 0}, mountain * 0.5f, 1},
        {"missing later stops", {3, 0, 5, 0}, {0.5f, 0.25f, 0.25f, 0}, forest * 0.5f, 0},
        {"nothing valid", {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f, 1},
    };
    for (const Case& k : cases) {
        // Captured separately for each case, so the number of reports belongs to this one call.
        testing::internal::CaptureStdout();
        f32 h = procgen_blend_height(k.ids, k.weights, n);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::bit_cast<u32>(h), std::bit_cast<u32>(k.expected)) << k.name;
        EXPECT_EQ(count_occurrences(out, "error: (qb_server_procgen_man:177) no biome at voxel\n"), k.reports)
            << k.name;
    }
}

// Googletest builds a new fixture for each test, so every test starts with its own generator of
// seed 0.
class Samplers : public ::testing::Test {
  protected:
    SeededGenerator gen{0};
};

TEST_F(Samplers, ValuesStayInTheirRanges)
{
    const u8 ids[4] = {5, 9, 0, 0};
    const f32 weights[4] = {0.8f, 0.2f, 0, 0};
    // Each minimum starts at 1 and each maximum at 0, so the samples have to move them for the
    // checks after the loop to pass.
    f32 lava_min = 1, lava_max = 0, rock_min = 1, rock_max = 0;
    // The odd steps 37 and 41 share no factor with the chunk width of 16, so the samples fall on
    // every offset within a chunk, on both sides of the origin.
    for (i64 y = -3000; y < 3000; y += 37) {
        for (i64 x = -3000; x < 3000; x += 41) {
            // -1 lies outside both accepted ranges, so an output the sampler failed to write is
            // caught.
            f32 h = -1, nf = -1;
            f32 r = procgen_man_sample_height(gen.get(), x, y, ids, weights, &h, &nf);
            ASSERT_EQ(r, h);
            ASSERT_GE(h, 0.0f);
            ASSERT_LT(h, 1.0f);
            // The noise may overshoot -1..1 a little; 1.2, for example, normalises to 1.1.
            ASSERT_GE(nf, -0.1f);
            ASSERT_LE(nf, 1.1f);
            f32 rock = procgen_man_sample_rock_level(gen.get(), x, y, ids, weights);
            ASSERT_GE(rock, 0.0f);
            ASSERT_LT(rock, 1.0f);
            f32 lava = procgen_man_sample_lava_level(gen.get(), x, y, ids, weights);
            ASSERT_GE(lava, 0.1f);
            ASSERT_LE(lava, 0.3f);
            lava_min = std::min(lava_min, lava);
            lava_max = std::max(lava_max, lava);
            rock_min = std::min(rock_min, rock);
            rock_max = std::max(rock_max, rock);
        }
    }
    // The fields vary over the area rather than sitting at one value.
    EXPECT_LT(lava_min, 0.15f);
    EXPECT_GT(lava_max, 0.25f);
    EXPECT_LT(rock_min, 0.3f);
    EXPECT_GT(rock_max, 0.7f);
}

TEST_F(Samplers, SecondOutputIsTheNormalisedFineNoise)
{
    const u8 ids[4] = {4, 0, 0, 0};
    const f32 weights[4] = {1, 0, 0, 0};
    for (i64 x = -100; x < 100; x += 13) {
        f32 h = 0, nf = 0;
        procgen_man_sample_height(gen.get(), x, 3 * x, ids, weights, &h, &nf);
        HeightNoise n = procgen_man_height_noise(gen.get(), x, 3 * x);
        EXPECT_EQ(nf, (n.nf + 1.0f) * 0.5f);
        EXPECT_EQ(h, procgen_blend_height(ids, weights, n));
    }
}

// The batch sampler of a chunk column must give the single samplers' bits.
TEST_F(Samplers, ChunkColumnBatchEqualsSingleSamplers)
{
    const i16 columns[][2] = {{0, 0}, {-1, -1}, {37, -20}, {-1024, 1023}};
    for (auto [cx, cy] : columns) {
        u8 ids[1024];
        f32 weights[1024];
        for (u32 i = 0; i < 1024; i++) {
            u32 col = i / 4, slot = i % 4;
            // Column col fills its first 1 + col % 4 slots and leaves the rest 0, so one to four
            // biomes occur. Column 5 gets ids 9, 3, 0, 0 with weights 1 and 0.5. Four filled slots
            // weigh about 2.08 together, so sums above one are covered too.
            ids[i] = slot < 1 + col % 4 ? (u8)(1 + (col * 7 + slot * 3) % 9) : 0;
            weights[i] = ids[i] ? 1.0f / (f32)(1 + slot) : 0.0f;
        }
        f32 heights[256], seconds[256], rocks[256], lavas[256];
        procgen_man_sample_levels(gen.get(), cx, cy, ids, weights, heights, seconds, rocks, lavas);
        for (u32 col = 0; col < 256; col++) {
            // The low four bits of col are x and the high four are y, so column 37 is at offset
            // (5, 2). Widening to i64 before multiplying keeps negative chunks right: cx = -1
            // covers x from -16 to -1.
            i64 x = (i64)cx * 16 + (col & 15), y = (i64)cy * 16 + (col >> 4);
            f32 h = 0, nf = 0;
            procgen_man_sample_height(gen.get(), x, y, ids + col * 4, weights + col * 4, &h, &nf);
            ASSERT_EQ(std::bit_cast<u32>(heights[col]), std::bit_cast<u32>(h)) << col;
            ASSERT_EQ(std::bit_cast<u32>(seconds[col]), std::bit_cast<u32>(nf)) << col;
            // Rock and lava are asked with column 0's ids and weights throughout, so these checks
            // rest on levels that do not vary with a column's biomes.
            ASSERT_EQ(std::bit_cast<u32>(rocks[col]),
                      std::bit_cast<u32>(procgen_man_sample_rock_level(gen.get(), x, y, ids, weights)));
            ASSERT_EQ(std::bit_cast<u32>(lavas[col]),
                      std::bit_cast<u32>(procgen_man_sample_lava_level(gen.get(), x, y, ids, weights)));
        }
    }
}

} // namespace
