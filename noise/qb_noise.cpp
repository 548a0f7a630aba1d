/*
 * Computes gradient noise by locating the lattice cell around a point, hashing the cell's corners
 * through a 256-byte permutation, and adding one contribution per corner that fades to zero with
 * distance. The 2-D and 3-D samplers skew the point so that its cell can be found with plain
 * floors, then unskew to get true offsets from the corners. The fractal functions call a sampler
 * once per octave and divide by the summed weights; the variants without a table argument pass the
 * reference table. Nothing here keeps state between calls, so a result depends only on the
 * arguments and the table's contents.
 */
#include "noise/qb_noise.h"

#include <bit>
#include <cstdint>
#include <limits>

// The extern declaration in the header is what gives this const array external linkage; defined
// without it, the table would be private to this translation unit. The position of each entry
// matters, because the samplers use it as a hash: reordering entries changes the noise.
const u8 SIMPLEX_REFERENCE_PERM[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,
    69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,
    94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136,
    171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122,
    60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161,
    1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126,
    255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213,
    119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,  242, 193,
    238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
};

// Builds a constant from its exact bit pattern, so no decimal literal has to be rounded.
static constexpr f32 bits(u32 pattern)
{
    return std::bit_cast<f32>(pattern);
}

// Lattice arithmetic wraps like two's complement integers, so that inputs far
// outside any sensible range still give a defined (if meaningless) value.
static inline i32 wrap_add(i32 a, i32 b)
{
    return (i32)((u32)a + (u32)b);
}

// Masking the unsigned index keeps any lattice coordinate inside the table, negative ones
// included: -1 reads entry 255 and 256 reads entry 0. The table must therefore hold 256 entries,
// and the lattice hashes repeat every 256 cells along each axis.
static inline u8 perm_at(const u8* perm, i32 index)
{
    return perm[(u32)index & 255u];
}

i32 simplex_floor(f32 v)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is caught too.
    // The cast below is undefined for values outside the range.
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return INT32_MIN;
    i32 t = (i32)v;
    // The cast truncates toward zero, so negative fractions land one too high: -1.5 becomes -1,
    // which is above -1.5, and is lowered to -2.
    if ((f32)t > v)
        t -= 1;
    return t;
}

// ---------------------------------------------------------------------------
// 1-D

static f32 noise1_corner(u8 h, f32 xc)
{
    f32 g = (f32)(h & 7) + 1.0f;
    if (h & 8)
        g = -g;
    f32 a = 1.0f - xc * xc;
    f32 b = a * a;
    f32 c = b * b;
    return (g * xc) * c;
}

// The two corners are the whole numbers on either side of x: 2.25 gives offsets 0.25 and -0.75.
// The falloff (1 - d * d)^4 reaches zero at distance 1, so a corner drops out smoothly as x enters
// the next cell, and the noise is 0 at whole numbers.
f32 simplex_noise1_perm(const u8* perm, f32 x)
{
    i32 i = simplex_floor(x);
    f32 x0 = x - (f32)i;
    f32 x1 = -1.0f + x0;
    f32 q0 = noise1_corner(perm_at(perm, i), x0);
    f32 q1 = noise1_corner(perm_at(perm, wrap_add(i, 1)), x1);
    return (q1 + q0) * bits(0x3ECA3D71); // 0.395
}

// ---------------------------------------------------------------------------
// 2-D

static constexpr f32 F2 = bits(0x3EBB67AE);   // 0.3660254
static constexpr f32 G2 = bits(0x3E58658C);   // 0.21132487
static constexpr f32 G2M1 = bits(0x3ED8658C); // 2 * G2 as the last corner takes it
static constexpr f32 SCALE2 = bits(0x4234EC30);

// The low three bits of the hash choose one of eight gradients: bit 0 swaps the axes, bit 1
// negates the single term and bit 2 the doubled one. A hash of 5 gives xc - 2 * yc.
static f32 noise2_corner(u8 h, f32 xc, f32 yc)
{
    f32 r = (0.5f - xc * xc) - yc * yc;
    // Needed because the even power below would turn a negative r into a positive contribution
    // from a corner that is out of reach.
    if (r < 0.0f)
        return 0.0f;
    f32 u = (h & 1) ? yc : xc;
    f32 v = (h & 1) ? xc : yc;
    f32 g = u * ((h & 4) ? -2.0f : 2.0f) + ((h & 2) ? -v : v);
    return ((r * r) * (r * r)) * g;
}

f32 simplex_noise2_perm(const u8* perm, f32 x, f32 y)
{
    // For (1.5, 0.2), s is about 0.622, so the cell is (2, 0); t is then about 0.423 and the
    // offsets from that corner are about -0.077 and 0.623.
    f32 s = (x + y) * F2;
    i32 i = simplex_floor(x + s);
    i32 j = simplex_floor(y + s);
    f32 t = (f32)wrap_add(i, j) * G2;
    f32 x0 = x - ((f32)i - t);
    f32 y0 = y - ((f32)j - t);

    i32 i1 = 0;
    i32 j1 = 1;
    // Picks which of the cell's two triangles holds the point. In the example above y0 is larger,
    // so the middle corner is (2, 1); equal offsets also step along y first.
    if (x0 > y0) {
        i1 = 1;
        j1 = 0;
    }
    f32 x1 = (x0 - (f32)i1) + G2;
    f32 y1 = (y0 - (f32)j1) + G2;
    f32 x2 = (x0 + -1.0f) + G2M1;
    f32 y2 = (y0 + -1.0f) + G2M1;

    // The row is hashed before the column is added, so the nesting order is part of the result:
    // swapping i and j would give different noise.
    u8 h0 = perm_at(perm, wrap_add(perm_at(perm, j), i));
    u8 h1 = perm_at(perm, wrap_add(wrap_add(perm_at(perm, wrap_add(j, j1)), i), i1));
    u8 h2 = perm_at(perm, wrap_add(wrap_add(perm_at(perm, wrap_add(j, 1)), i), 1));

    f32 q0 = noise2_corner(h0, x0, y0);
    f32 q1 = noise2_corner(h1, x1, y1);
    f32 q2 = noise2_corner(h2, x2, y2);
    return ((q0 + q1) + q2) * SCALE2;
}

// ---------------------------------------------------------------------------
// 3-D

static constexpr f32 F3 = bits(0x3EAAAAAB);      // 1/3
static constexpr f32 G3 = bits(0x3E2AAAAB);      // 1/6
static constexpr f32 G3X2 = bits(0x3EAAAAAB);    // 2 * G3 as the second corner takes it
static constexpr f32 RADIUS3 = bits(0x3F19999A); // 0.6

// Hashes the corner (i + a, j + b, k + c), innermost axis k first, down to a value from 0 to 31.
static u8 noise3_hash(const u8* perm, i32 i, i32 j, i32 k, i32 a, i32 b, i32 c)
{
    u8 hk = perm_at(perm, wrap_add(k, c));
    u8 hj = perm_at(perm, wrap_add(wrap_add(hk, j), b));
    u8 hi = perm_at(perm, wrap_add(wrap_add(hj, i), a));
    return hi & 31;
}

static f32 noise3_corner(u8 h, f32 x, f32 y, f32 z)
{
    f32 r = ((RADIUS3 - x * x) - y * y) - z * z;
    if (r < 0.0f)
        return 0.0f;
    // The hash selects a sum of two offsets: 0 to 10 gives x + y, 11 to 21 gives x + z, and 22 to
    // 31 gives y + z.
    f32 g = (h < 22 ? x : y) + (h < 11 ? y : z);
    return ((r * r) * (r * r)) * g;
}

f32 simplex_noise3_perm(const u8* perm, f32 x, f32 y, f32 z)
{
    f32 s = ((x + y) + z) * F3;
    i32 i = simplex_floor(x + s);
    i32 j = simplex_floor(y + s);
    i32 k = simplex_floor(z + s);
    f32 t = (f32)wrap_add(wrap_add(i, j), k) * G3;
    f32 x0 = x - ((f32)i - t);
    f32 y0 = y - ((f32)j - t);
    f32 z0 = z - ((f32)k - t);

    // The second and third corners are reached by stepping along the largest offset, then the next
    // largest. Offsets 0.3, 0.1, 0.2 step along x, then z, giving (1, 0, 0) and (1, 0, 1). Ties
    // favour x over y over z. Each branch must set all six values, which have no initial ones.
    i32 i1, j1, k1, i2, j2, k2;
    if (x0 >= y0) {
        if (y0 >= z0) {
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        } else if (x0 >= z0) {
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 0, k2 = 1;
        } else {
            i1 = 0, j1 = 0, k1 = 1, i2 = 1, j2 = 0, k2 = 1;
        }
    } else {
        if (y0 < z0) {
            i1 = 0, j1 = 0, k1 = 1, i2 = 0, j2 = 1, k2 = 1;
        } else if (x0 < z0) {
            i1 = 0, j1 = 1, k1 = 0, i2 = 0, j2 = 1, k2 = 1;
        } else {
            i1 = 0, j1 = 1, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        }
    }

    f32 x1 = (x0 - (f32)i1) + G3;
    f32 y1 = (y0 - (f32)j1) + G3;
    f32 z1 = (z0 - (f32)k1) + G3;
    f32 x2 = (x0 - (f32)i2) + G3X2;
    f32 y2 = (y0 - (f32)j2) + G3X2;
    f32 z2 = (z0 - (f32)k2) + G3X2;
    // The last corner is one step along all three axes, so its unskew term is 3 * G3, exactly 0.5.
    f32 x3 = (x0 + -1.0f) + 0.5f;
    f32 y3 = (y0 + -1.0f) + 0.5f;
    f32 z3 = (z0 + -1.0f) + 0.5f;

    f32 q0 = noise3_corner(noise3_hash(perm, i, j, k, 0, 0, 0), x0, y0, z0);
    f32 q1 = noise3_corner(noise3_hash(perm, i, j, k, i1, j1, k1), x1, y1, z1);
    f32 q2 = noise3_corner(noise3_hash(perm, i, j, k, i2, j2, k2), x2, y2, z2);
    f32 q3 = noise3_corner(noise3_hash(perm, i, j, k, 1, 1, 1), x3, y3, z3);
    return (((q0 + q1) + q2) + q3) * 32.0f;
}

// ---------------------------------------------------------------------------
// Fractal sums

static const f32 NO_OCTAVES = std::numeric_limits<f32>::quiet_NaN();

// Dividing by the summed weights keeps the scale independent of the octave count: amplitude 1 and
// persistence 0.5 over three octaves divide by 1.75. An amplitude of 0 makes this 0 / 0, which is
// NaN as well.
f32 simplex_fractal1_perm(const u8* perm, u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity,
                          f32 persistence, f32 x)
{
    if (octaves == 0)
        return NO_OCTAVES;
    f32 sum = 0.0f, weight = 0.0f, f = frequency, a = amplitude;
    for (u64 o = 0; o < octaves; o++) {
        sum += simplex_noise1_perm(perm, x * f) * a;
        weight += a;
        f *= lacunarity;
        a *= persistence;
    }
    return sum / weight;
}

// Frequency and amplitude are updated after use, so the first octave takes them as given:
// frequency 0.01 with lacunarity 2 samples at 0.01, 0.02 and 0.04 times the position.
f32 simplex_fractal2_perm(const u8* perm, u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity,
                          f32 persistence, f32 x, f32 y)
{
    if (octaves == 0)
        return NO_OCTAVES;
    f32 sum = 0.0f, weight = 0.0f, f = frequency, a = amplitude;
    for (u64 o = 0; o < octaves; o++) {
        sum += simplex_noise2_perm(perm, x * f, y * f) * a;
        weight += a;
        f *= lacunarity;
        a *= persistence;
    }
    return sum / weight;
}

// Octaves share one table and no offset is added between them, so at the origin they all sample
// the same point.
f32 simplex_fractal3_perm(const u8* perm, u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity,
                          f32 persistence, f32 x, f32 y, f32 z)
{
    if (octaves == 0)
        return NO_OCTAVES;
    f32 sum = 0.0f, weight = 0.0f, f = frequency, a = amplitude;
    for (u64 o = 0; o < octaves; o++) {
        sum += simplex_noise3_perm(perm, x * f, y * f, z * f) * a;
        weight += a;
        f *= lacunarity;
        a *= persistence;
    }
    return sum / weight;
}

f32 simplex_noise1(f32 x)
{
    return simplex_noise1_perm(SIMPLEX_REFERENCE_PERM, x);
}

f32 simplex_fractal1(u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity, f32 persistence, f32 x)
{
    return simplex_fractal1_perm(SIMPLEX_REFERENCE_PERM, octaves, frequency, amplitude, lacunarity,
                                 persistence, x);
}

f32 simplex_fractal2(u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity, f32 persistence, f32 x, f32 y)
{
    return simplex_fractal2_perm(SIMPLEX_REFERENCE_PERM, octaves, frequency, amplitude, lacunarity,
                                 persistence, x, y);
}

f32 simplex_fractal3(u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity, f32 persistence, f32 x, f32 y,
                     f32 z)
{
    return simplex_fractal3_perm(SIMPLEX_REFERENCE_PERM, octaves, frequency, amplitude, lacunarity,
                                 persistence, x, y, z);
}
