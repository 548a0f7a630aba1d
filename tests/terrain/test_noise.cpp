// Simplex noise: the lattice floor, reference values from a separate model
// that rounds every operation to single precision, and the behaviours at the
// edges of the formulas.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "noise/qb_noise.h"

namespace {

// Builds a float from its exact bit pattern, so a case table can hold inputs and results that no
// decimal literal has rounded.
f32 f(u32 bits)
{
    return std::bit_cast<f32>(bits);
}

u32 bits_of(f32 v)
{
    // Comparing bits is stricter than comparing floats: 0.0f and -0.0f differ here, and a NaN
    // equals a NaN with the same bits.
    return std::bit_cast<u32>(v);
}

TEST(SimplexFloor, TruncatesThenStepsDownBelowZero)
{
    struct Case {
        f32 v;
        i32 floor;
    };
    // Truncation alone takes -0.5 to 0, and the step down then gives -1. -1.0 is already whole and
    // must not step. NaN, infinities and values beyond the i32 range all have to come out as
    // INT32_MIN, for the negative ones without a further step that would wrap.
    const Case cases[] = {
        {-0.5f, -1},        {0.5f, 0},
        {-1.0f, -1},        {1.0f, 1},
        {-0.0f, 0},         {-1e-9f, -1},
        {2.9999998f, 2},    {-2.0000002f, -3},
        {1e9f, 1000000000}, {-4194304.5f, -4194305},
        {NAN, INT32_MIN},   {3e9f, INT32_MIN},
        {-3e9f, INT32_MIN}, {INFINITY, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simplex_floor(c.v), c.floor) << c.v;
}

TEST(SimplexReferencePermutation, IsTheClassicTable)
{
    // Marks the values met so far. A u8 has 256 possible values, so a table of 256 entries without
    // a repeat holds each value once.
    bool seen[256] = {};
    for (u8 v : SIMPLEX_REFERENCE_PERM) {
        EXPECT_FALSE(seen[v]);
        seen[v] = true;
    }
    const u8 head[] = {151, 160, 137, 91, 90, 15, 131, 13, 201, 95};
    const u8 tail[] = {215, 61, 156, 180};
    EXPECT_EQ(memcmp(SIMPLEX_REFERENCE_PERM, head, sizeof(head)), 0);
    EXPECT_EQ(memcmp(SIMPLEX_REFERENCE_PERM + 252, tail, sizeof(tail)), 0);
}

TEST(SimplexNoise2, MatchesSinglePrecisionModel)
{
    struct Case {
        u32 x, y, value;
    };
    // The row at the origin expects all bits zero, so a result of -0.0f would fail there.
    const Case cases[] = {
        {0x42937b67, 0x4311127b, 0xbf646e75},        {0x43311dbb, 0x4384bc2f, 0xbf2963d2},
        {0x430ff06c, 0x437d651f, 0x3eccafdb},        {0xc20d6f91, 0x42b423f6, 0x3f3631d4},
        {0xc394ed04, 0x42be1e9a, 0x3f03a6ba},        {0xc30d4a8e, 0x42e83a03, 0xbeb09e17},
        {bits_of(-0.5f), bits_of(0.5f), 0x3f2510de}, {bits_of(0.5f), bits_of(0.5f), 0xbf186cc3},
        {bits_of(0.0f), bits_of(0.0f), 0x00000000},  {bits_of(1000.25f), bits_of(-2047.75f), 0x3f2fb51a},
    };
    for (const Case& c : cases) {
        // There is no tolerance: a fused multiply-add or a wider intermediate that changes the
        // last bit fails the case.
        EXPECT_EQ(bits_of(simplex_noise2_perm(SIMPLEX_REFERENCE_PERM, f(c.x), f(c.y))), c.value)
            << f(c.x) << ", " << f(c.y);
    }
}

TEST(SimplexNoise13, MatchSinglePrecisionModel)
{
    struct Case {
        u32 x, y, z, noise3, noise1;
    };
    const Case cases[] = {
        {0xc2d36693, 0xc3517d91, 0x42b51f12, 0xbec5c2a4, 0xbe8fe156},
        {0xc38044e5, 0x41ac3bcf, 0xc2a12c5d, 0x3f5789b8, 0xbdaafa85},
        {0xc38499af, 0x408ec41e, 0xc38ac055, 0xbd199f74, 0x3ed98fc6},
        {0xc36eaffb, 0xc2bcd645, 0xc30d2557, 0xbdf2b629, 0x3e76d859},
        {0x439581a9, 0xc3946cba, 0x4281655b, 0x3d9b07af, 0xbca7c541},
        {0xc29b7259, 0xc0b7578e, 0x4378cd9f, 0x3d28863b, 0x3f397049},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits_of(simplex_noise3_perm(SIMPLEX_REFERENCE_PERM, f(c.x), f(c.y), f(c.z))), c.noise3);
        // The one-dimensional noise takes no permutation table, so it just reuses x from the row.
        EXPECT_EQ(bits_of(simplex_noise1(f(c.x))), c.noise1);
    }
}

// At x = -0.5 the lattice index is -1, read through the mask as entry 255:
// exchanging entries 251 and 255 flips the sign of the first corner's x term.
TEST(SimplexNoise2, NegativeLatticeIndexReadsEntry255)
{
    // Both tables are permutations and differ in two entries only, so a changed result must come
    // from a lookup of 251 or 255.
    u8 identity[256], exchanged[256];
    for (int i = 0; i < 256; i++)
        identity[i] = exchanged[i] = (u8)i;
    exchanged[251] = 255;
    exchanged[255] = 251;
    f32 a = simplex_noise2_perm(identity, -0.5f, 0.25f);
    f32 b = simplex_noise2_perm(exchanged, -0.5f, 0.25f);
    EXPECT_TRUE(std::isfinite(a));
    EXPECT_NE(bits_of(a), bits_of(b));
}

// At (0.5, 0.5) the first corner lies exactly on the radius (r == 0) and the
// second outside it (r < 0), so the value is the third corner's term alone.
TEST(SimplexNoise2, CornersOnOrOutsideTheRadiusContributeNothing)
{
    // At this point the skewed cell is (0, 0), and the first corner has r = 0.5 - 0.25 - 0.25 = 0.
    u8 identity[256], other[256];
    for (int i = 0; i < 256; i++)
        identity[i] = other[i] = (u8)i;
    // A 3-cycle through 0 changes only the first corner's hash P[P[0]].
    other[0] = 5;
    // The first corner's hash goes from 0 to P[5] = 9, while entries 1 and 2, which the third
    // corner reads, stay as they were. Equal bits therefore show that the first term is dropped.
    other[5] = 9;
    other[9] = 0;
    f32 value = simplex_noise2_perm(identity, 0.5f, 0.5f);
    EXPECT_EQ(bits_of(simplex_noise2_perm(other, 0.5f, 0.5f)), bits_of(value));

    // Third corner: offsets (-0.5 + 2G) both, hash P[P[1] + 1] = 2, so the
    // gradient is 2 * x2 - y2.
    f32 c = (0.5f + -1.0f) + f(0x3ED8658C);
    // c is about -0.077, so r is about 0.488 and the corner counts. The grouping matters:
    // subtracting c * c twice can round differently from subtracting 2 * c * c once, and the
    // comparison below is by bits.
    f32 r = (0.5f - c * c) - c * c;
    f32 term = ((r * r) * (r * r)) * (c * 2.0f + -c);
    EXPECT_EQ(bits_of(value), bits_of(((0.0f + 0.0f) + term) * f(0x4234EC30)));
}

TEST(SimplexNoise2, StaysWithinUnitRangeOverAGrid)
{
    // Both extremes start at zero and can only move outwards. The grid runs from -17 to about 17.4
    // in x and from -9 to about 17.1 in y, so negative lattice cells are covered too.
    f32 lo = 0.0f, hi = 0.0f;
    for (int i = 0; i < 200; i++) {
        for (int j = 0; j < 200; j++) {
            f32 v =
                simplex_noise2_perm(SIMPLEX_REFERENCE_PERM, (f32)i * 0.173f - 17.0f, (f32)j * 0.131f - 9.0f);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    EXPECT_GE(lo, -1.0f);
    EXPECT_LE(hi, 1.0f);
    // Noise that was zero everywhere would pass the two bounds above; these two demand that the
    // values really spread.
    EXPECT_LT(lo, -0.6f);
    EXPECT_GT(hi, 0.6f);
}

TEST(SimplexFractal, ZeroOctavesGiveNaN)
{
    // The fractal sum is divided by the sum of the amplitudes, as the two-octave test below works
    // out. Without octaves both are zero, and 0 / 0 is NaN.
    EXPECT_TRUE(std::isnan(simplex_fractal1(0, 1.0f, 1.0f, 2.0f, 0.5f, 0.3f)));
    EXPECT_TRUE(std::isnan(simplex_fractal2(0, 1.0f, 1.0f, 2.0f, 0.5f, 0.3f, 0.7f)));
    EXPECT_TRUE(std::isnan(simplex_fractal3(0, 1.0f, 1.0f, 2.0f, 0.5f, 0.3f, 0.7f, 0.1f)));
    EXPECT_TRUE(
        std::isnan(simplex_fractal2_perm(SIMPLEX_REFERENCE_PERM, 0, 1.0f, 1.0f, 2.0f, 0.5f, 0.3f, 0.7f)));
}

TEST(SimplexFractal, OneOctaveIsTheNoiseAtScaledCoordinates)
{
    // With amplitude 1 the final division is by 1 and leaves the bits alone. Lacunarity and
    // persistence only act from the second octave on.
    const f32 frequency = 0.37f, x = 12.5f, y = -3.25f, z = 7.75f;
    EXPECT_EQ(bits_of(simplex_fractal1(1, frequency, 1.0f, 2.0f, 0.5f, x)),
              bits_of(simplex_noise1(x * frequency)));
    EXPECT_EQ(bits_of(simplex_fractal2(1, frequency, 1.0f, 2.0f, 0.5f, x, y)),
              bits_of(simplex_noise2_perm(SIMPLEX_REFERENCE_PERM, x * frequency, y * frequency)));
    EXPECT_EQ(
        bits_of(simplex_fractal3(1, frequency, 1.0f, 2.0f, 0.5f, x, y, z)),
        bits_of(simplex_noise3_perm(SIMPLEX_REFERENCE_PERM, x * frequency, y * frequency, z * frequency)));
}

TEST(SimplexFractal, LaterOctavesScaleFrequencyAndAmplitude)
{
    // Octave 0 has frequency 0.5 and amplitude 2. Octave 1 has 0.5 * 3 = 1.5 and 2 * 0.25 = 0.5,
    // and the amplitudes add up to 2.5.
    const f32 frequency = 0.5f, amplitude = 2.0f, lacunarity = 3.0f, persistence = 0.25f, x = 1.3f, y = 4.1f;
    f32 n0 = simplex_noise2_perm(SIMPLEX_REFERENCE_PERM, x * 0.5f, y * 0.5f);
    f32 n1 = simplex_noise2_perm(SIMPLEX_REFERENCE_PERM, x * 1.5f, y * 1.5f);
    f32 expected = (n0 * 2.0f + n1 * 0.5f) / 2.5f;
    EXPECT_EQ(bits_of(simplex_fractal2(2, frequency, amplitude, lacunarity, persistence, x, y)),
              bits_of(expected));
}

} // namespace
