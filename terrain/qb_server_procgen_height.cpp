/*
 * Computes the surface height, rock level and lava level of voxel columns from simplex noise. The
 * noise is read through the permutation tables of a ProcgenMan, which must have been seeded first
 * and is only read here. For the height, three noise values feed one formula per biome id, and the
 * weighted sum is clamped and passed through procgen_level_stored; rock and lava take shorter
 * paths to that same last step. The single samplers and the batch over a chunk column share these
 * helpers, which keeps their results equal. Grouping, casts and order of operations are part of
 * the result.
 */
#include "terrain/qb_server_procgen_height.h"

#include "base/qb_util.h"
#include "noise/qb_noise.h"
#include "terrain/qb_server_procgen_man.h"

#include <bit>
#include <cmath>

namespace {

// Where a missing biome is reported: the generator's own module and line,
// which operators' logs have always shown.
const char* const MISSING_BIOME_MODULE = "qb_server_procgen_man";
constexpr i32 MISSING_BIOME_LINE = 177;

// Constants are given as bit patterns so that their exact value does not hang on how a decimal
// literal is rounded.
constexpr f32 f32_bits(u32 bits)
{
    return std::bit_cast<f32>(bits);
}
constexpr f64 f64_bits(u64 bits)
{
    return std::bit_cast<f64>(bits);
}

// Noise frequencies.
constexpr f32 FREQ_ELEVATION = f32_bits(0x3A83126F); // 0.001
constexpr f32 FREQ_DETAIL = f32_bits(0x3C23D70A);    // 0.01
constexpr f32 FREQ_FINE = f32_bits(0x3D23D70A);      // 0.04
constexpr f32 FREQ_ROCK = f32_bits(0x3BA3D70A);      // 0.005
constexpr f32 FREQ_LAVA = f32_bits(0x3C23D70A);      // 0.01

// Factors and addends of the biome formulas.
constexpr f32 C_SIXTH = f32_bits(0x3E2AAAAB);        // 0.16666667
constexpr f32 C_TWENTYFOURTH = f32_bits(0x3D2AAAAB); // 0.041666668
constexpr f32 C_0_075 = f32_bits(0x3D99999A);
constexpr f32 C_0_15 = f32_bits(0x3E19999A);
constexpr f32 C_0_03 = f32_bits(0x3CF5C28F);
constexpr f32 C_0_005 = f32_bits(0x3BA3D70A);
constexpr f32 C_0_01 = f32_bits(0x3C23D70A);
constexpr f32 C_0_02 = f32_bits(0x3CA3D70A);
constexpr f32 C_0_4 = f32_bits(0x3ECCCCCD);
constexpr f32 C_0_05 = f32_bits(0x3D4CCCCD);
constexpr f32 C_0_1 = f32_bits(0x3DCCCCCD);
constexpr f32 C_0_2 = f32_bits(0x3E4CCCCD);
constexpr f32 ADD_MEADOW = f32_bits(0xBEF92C5E); // -0.48666662
constexpr f32 ADD_FOREST = f32_bits(0xBEE22221); // -0.44166663
constexpr f32 ADD_SCRUB = f32_bits(0xBF2AAAAA);  // -0.6666666

// The clay biome's wave: K is slightly off pi/2 and must stay so.
constexpr f64 CLAY_K = f64_bits(0x3FF921FB54411744);
// The double nearest to 0.15, while CLAY_LAST is the widened float and about 6e-9 larger. The clay
// formula uses both, and they are not interchangeable.
constexpr f64 CLAY_0_15 = f64_bits(0x3FC3333333333333);
constexpr f64 CLAY_LAST = 0.15000000596046448; // the double of the f32 0.15

// Together with LAVA_BASE this maps normalised noise 0..1 to 0.1..0.3.
constexpr f64 LAVA_SPAN = f64_bits(0x3FC999999999999A); // 0.2
constexpr f64 LAVA_BASE = f64_bits(0x3FB999999999999A); // 0.1

constexpr f32 LEVEL_STORED_TOP = f32_bits(0x3F7D70A4); // 0.99

// Each bit pattern is the nearest float of its decimal.
static_assert(C_0_15 == 0.15f && C_0_2 == 0.2f && C_0_01 == 0.01f && C_0_005 == 0.005f &&
              C_SIXTH == 1.0f / 6.0f && FREQ_ELEVATION == 0.001f && FREQ_FINE == 0.04f &&
              ADD_MEADOW == -0.48666662f && ADD_SCRUB == -0.6666666f);
static_assert(CLAY_LAST == (f64)C_0_15);
static_assert(CLAY_K == 1.57079632675);

inline f32 normalised(f32 noise)
{
    // Maps -1..1 to 0..1, so noise 0 gives 0.5.
    return (noise + 1.0f) * 0.5f;
}

inline f32 clamp01(f32 v)
{
    f32 low = v < 0.0f ? 0.0f : v;
    return 1.0f < low ? 1.0f : low;
}

inline f32 rock_level(f32 ne, f32 e)
{
    // Averaged in double and rounded to single once. Inputs 0.2 and 0.6 give 0.4 and so a level of
    // 0.7.
    f32 mixed = (f32)((f64)ne * 0.5 + (f64)e * 0.5);
    return procgen_level_stored((mixed + 1.0f) * 0.5f);
}

inline f32 lava_level(f32 f)
{
    return procgen_level_stored((f32)((f64)normalised(f) * LAVA_SPAN + LAVA_BASE));
}

inline f32 rock_noise(const ProcgenMan* pm, f32 x, f32 y)
{
    return simplex_noise2_perm(pm->rock_table, x * FREQ_ROCK, y * FREQ_ROCK);
}

inline f32 lava_noise(const ProcgenMan* pm, f32 x, f32 y)
{
    return simplex_noise2_perm(pm->lava_table, x * FREQ_LAVA, y * FREQ_LAVA);
}

} // namespace

f32 procgen_level_stored(f32 level)
{
    // Only exactly 1.0 is replaced. A level of 0.995 passes unchanged and so ends up above a
    // former 1.0.
    return level == 1.0f ? LEVEL_STORED_TOP : level;
}

HeightNoise procgen_man_height_noise(const ProcgenMan* pm, i64 x, i64 y)
{
    // The coordinates turn into single precision before the frequency is applied; whole numbers up
    // to 2^24 survive that exactly.
    f32 fx = (f32)x;
    f32 fy = (f32)y;
    HeightNoise n;
    n.ne = simplex_noise2_perm(pm->elevation_table, fx * FREQ_ELEVATION, fy * FREQ_ELEVATION);
    n.nd = simplex_noise2_perm(pm->detail_table, fx * FREQ_DETAIL, fy * FREQ_DETAIL);
    n.nf = simplex_noise2_perm(pm->fine_table, fx * FREQ_FINE, fy * FREQ_FINE);
    return n;
}

f32 procgen_clay_wave(f32 nd)
{
    // Each pass pushes values away from 0 towards -1 or 1: 0.5 becomes about 0.707, then 0.896,
    // then 0.987. Only the last result is rounded to single.
    return (f32)std::sin(std::sin(std::sin((f64)nd * CLAY_K) * CLAY_K) * CLAY_K);
}

f32 procgen_biome_height(u8 biome, const HeightNoise& n)
{
    const f32 Ne = n.ne;
    const f32 Nd = n.nd;
    const f32 Nf = n.nf;
    switch (biome) {
    case 1: {
        f32 v = normalised(Ne) * C_SIXTH + ((Nd * C_TWENTYFOURTH) * Nf) * 0.5f;
        // The detail product can outweigh the first term: Ne = -1, Nd = 1, Nf = -1 gives about
        // -0.021. It is cut off here because the blend clamps only the sum, where a negative part
        // would lower the other biomes.
        return v < 0.0f ? 0.0f : v;
    }
    case 2:
        return ((((C_0_01 * Nf) + (C_0_2 * Ne)) + ADD_MEADOW) + 1.0f) * 0.5f;
    case 3:
        return (((((Ne * 0.25f) + (C_0_05 * normalised(Nd))) + (C_0_02 * Nf)) + ADD_FOREST) + 1.0f) * 0.5f;
    case 4:
        return (((((C_0_15 * Nd) + (C_0_2 * Ne)) + (C_0_02 * Nf)) + ADD_MEADOW) + 1.0f) * 0.5f;
    case 5:
        return ((normalised(Nf) * 0.25f) + ((normalised(Ne) * 0.25f) + (normalised(Nd) * C_0_4))) + C_0_1;
    case 6:
        return (((((C_0_2 * Ne) + (C_0_05 * normalised(Nd))) + (C_0_01 * Nf)) + ADD_FOREST) + 1.0f) * 0.5f;
    case 7: {
        f32 u = (procgen_clay_wave(Nd) + 1.0f) * 0.5f;
        // The products with C_ constants are rounded to single before they are widened; the sum
        // stays in double until the return. With all noise at 0 it is 0.075 + 0.1 + 0.15 = 0.325.
        f64 v = (f64)u * CLAY_0_15 + (f64)(C_0_2 * normalised(Ne));
        v = v + (f64)(C_0_01 * Nd);
        v = v + (f64)(C_0_005 * Nf);
        return (f32)(v + CLAY_LAST);
    }
    case 8:
        return ((((C_0_03 * Nf) + ((Ne * C_0_15) + (Nd * C_0_1))) + ADD_SCRUB) + 1.0f) * 0.5f;
    case 9:
        return (C_0_075 * Nf) + ((normalised(Ne) * 0.5f) + (normalised(Nd) * C_0_1));
    default:
        return 0.0f;
    }
}

f32 procgen_blend_height(const u8 ids[4], const f32 weights[4], const HeightNoise& n)
{
    f32 sum = 0.0f;
    for (u32 slot = 0; slot < 4; slot++) {
        u8 id = ids[slot];
        if (id < 1 || id > 9) {
            // After an invalid slot 0 the loop goes on, so valid later slots still add their
            // share. Ids 3, 0, 5, 0 use slot 0 alone.
            if (slot != 0) {
                break;
            }
            UTIL_ERROR_AT(MISSING_BIOME_MODULE, MISSING_BIOME_LINE, "no biome at voxel");
            continue;
        }
        // The weights are taken as given and not scaled to a sum of 1.
        sum += procgen_biome_height(id, n) * weights[slot];
    }
    // Clamping comes first, so a sum of 1.2 becomes 1 and is then stored as 0.99.
    return procgen_level_stored(clamp01(sum));
}

f32 procgen_man_sample_height(const ProcgenMan* pm, i64 x, i64 y, const u8 ids[4], const f32 weights[4],
                              f32* out_h, f32* out_nf)
{
    HeightNoise n = procgen_man_height_noise(pm, x, y);
    f32 h = procgen_blend_height(ids, weights, n);
    *out_h = h;
    *out_nf = normalised(n.nf);
    return h;
}

f32 procgen_man_sample_rock_level(const ProcgenMan* pm, i64 x, i64 y, const u8*, const f32*)
{
    f32 fx = (f32)x;
    f32 fy = (f32)y;
    // The same table and frequency as ne in procgen_man_height_noise; procgen_man_sample_levels
    // relies on that when it reuses n.ne.
    f32 ne = simplex_noise2_perm(pm->elevation_table, fx * FREQ_ELEVATION, fy * FREQ_ELEVATION);
    return rock_level(ne, rock_noise(pm, fx, fy));
}

f32 procgen_man_sample_lava_level(const ProcgenMan* pm, i64 x, i64 y, const u8*, const f32*)
{
    return lava_level(lava_noise(pm, (f32)x, (f32)y));
}

void procgen_man_sample_levels(const ProcgenMan* pm, i16 cx, i16 cy, const u8* ids, const f32* weights,
                               f32* heights, f32* seconds, f32* rocks, f32* lavas)
{
    for (u32 col = 0; col < 256; col++) {
        // For cx = -1, column 35 has lx 3 and ly 2, so x is -16 + 3 = -13. Its ids and weights
        // start at entry 140.
        i64 x = (i64)cx * 16 + (col & 15);
        i64 y = (i64)cy * 16 + (col >> 4);
        f32 fx = (f32)x;
        f32 fy = (f32)y;
        HeightNoise n = procgen_man_height_noise(pm, x, y);
        heights[col] = procgen_blend_height(ids + col * 4, weights + col * 4, n);
        seconds[col] = normalised(n.nf);
        rocks[col] = rock_level(n.ne, rock_noise(pm, fx, fy));
        lavas[col] = lava_level(lava_noise(pm, fx, fy));
    }
}
