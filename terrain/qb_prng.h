// The seeded generators of world generation: splitmix64 to expand a seed and
// xoroshiro128+ for every random decision of the terrain. Both are bit-exact
// on every platform (plain u64 arithmetic with wrap-around).
#pragma once

#include "base/qb_types.h"

struct XoroshiroState {
    u64 s0;
    u64 s1;
};

// Advances the state by the golden-ratio increment and returns its mix.
u64 splitmix64_next(u64* state);

// Returns s0 + s1 and steps the state (rotations 24, 16, 37).
u64 xoroshiro_next(XoroshiroState* state);

// Advance the state by 2^64 and 2^96 steps.
void xoroshiro_jump(XoroshiroState* state);
void xoroshiro_long_jump(XoroshiroState* state);
