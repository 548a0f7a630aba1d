// Simplex noise in one, two and three dimensions over a 256-entry permutation
// table, and fractal sums of octaves. Every value is computed in single
// precision one operation at a time in a fixed order, so that terrain
// regenerated from the seed by another run or build gives the same bits.
#pragma once

#include "base/qb_types.h"

// The classic reference permutation: the fixed table of the table-less
// functions and the starting point of every seeded table.
extern const u8 SIMPLEX_REFERENCE_PERM[256];

// floor(v) as the noise lattice takes it: truncation toward zero, minus one
// when the truncated value is above v. NaN and values outside the i32 range
// give INT32_MIN.
i32 simplex_floor(f32 v);

f32 simplex_noise1_perm(const u8* perm, f32 x);
// About -1..1.
f32 simplex_noise2_perm(const u8* perm, f32 x, f32 y);
f32 simplex_noise3_perm(const u8* perm, f32 x, f32 y, f32 z);

// Sum over octaves of noise(coordinates * f) * a, divided by the sum of the
// amplitudes; f starts at frequency and is multiplied by lacunarity, a starts
// at amplitude and is multiplied by persistence. 0 octaves gives NaN.
f32 simplex_fractal1_perm(const u8* perm, u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity,
                          f32 persistence, f32 x);
f32 simplex_fractal2_perm(const u8* perm, u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity,
                          f32 persistence, f32 x, f32 y);
f32 simplex_fractal3_perm(const u8* perm, u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity,
                          f32 persistence, f32 x, f32 y, f32 z);

// The same on the reference permutation.
f32 simplex_noise1(f32 x);
f32 simplex_fractal1(u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity, f32 persistence, f32 x);
f32 simplex_fractal2(u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity, f32 persistence, f32 x,
                     f32 y);
f32 simplex_fractal3(u64 octaves, f32 frequency, f32 amplitude, f32 lacunarity, f32 persistence, f32 x, f32 y,
                     f32 z);
