// The clay biome's triple sine uses the C library's double sin, which is not
// correctly rounded for every argument. Worlds must come out the same whatever
// library a build links, so the f32 result of the wave has to equal the one
// computed with a correctly rounded sine over the whole range of its input.
#include "terrain/qb_server_procgen_height.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdio>

namespace {

const f64 CLAY_K = std::bit_cast<f64>(0x3FF921FB54411744ull);

// One correctly rounded (to nearest) double sine, and whether the C library
// agreed with it.
struct RoundedSine {
    mpfr_t value;
    u64 calls = 0;
    u64 libc_misrounded = 0;

    RoundedSine()
    {
        mpfr_init2(value, 53);
    }
    ~RoundedSine()
    {
        mpfr_clear(value);
    }

    f64 operator()(f64 x)
    {
        mpfr_set_d(value, x, MPFR_RNDN);
        mpfr_sin(value, value, MPFR_RNDN);
        f64 exact = mpfr_get_d(value, MPFR_RNDN);
        calls++;
        if (exact != std::sin(x)) {
            libc_misrounded++;
        }
        return exact;
    }
};

f32 clay_wave_correctly_rounded(RoundedSine& sine, f32 nd)
{
    return (f32)sine(sine(sine((f64)nd * CLAY_K) * CLAY_K) * CLAY_K);
}

// Small deterministic generator for arbitrary f32 mantissas in [-1, 1].
u64 next_bits(u64* state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

void expect_same_wave(RoundedSine& sine, f32 nd, u64* mismatches)
{
    f32 library = procgen_clay_wave(nd);
    f32 reference = clay_wave_correctly_rounded(sine, nd);
    if (std::bit_cast<u32>(library) != std::bit_cast<u32>(reference)) {
        if (*mismatches < 10) {
            ADD_FAILURE() << "wave differs at nd = " << std::hexfloat << nd << ": " << library
                          << " vs correctly rounded " << reference;
        }
        (*mismatches)++;
    }
}

// Over a million arguments; the sanitizer build checks how memory is used,
// not the numbers, and its allocator makes MPFR slow, so it takes a sample.
#if defined(__SANITIZE_ADDRESS__)
const u32 SAMPLE_STEPS = 1u << 14;
#else
const u32 SAMPLE_STEPS = 1u << 19;
#endif

TEST(ClayWave, MatchesCorrectlyRoundedSineOverTheNoiseRange)
{
    RoundedSine sine;
    u64 mismatches = 0;
    // Every multiple of 2 / steps in [-1, 1] (each exact in f32)...
    for (u32 i = 0; i <= SAMPLE_STEPS; i++) {
        f32 nd = -1.0f + (f32)i * (2.0f / (f32)SAMPLE_STEPS);
        expect_same_wave(sine, nd, &mismatches);
    }
    // ...and as many values with arbitrary low mantissa bits.
    u64 state = 0x9E3779B97F4A7C15ull;
    for (u32 i = 0; i < SAMPLE_STEPS; i++) {
        u64 bits = next_bits(&state);
        f32 magnitude = (f32)(bits >> 40) * 0x1p-24f; // [0, 1)
        f32 nd = (bits & 1) ? -magnitude : magnitude;
        expect_same_wave(sine, nd, &mismatches);
    }
    EXPECT_EQ(mismatches, 0u);
    std::printf("clay wave: %llu sines, %llu not correctly rounded by the C library\n",
                (unsigned long long)sine.calls, (unsigned long long)sine.libc_misrounded);
    std::fflush(stdout);
}

} // namespace
