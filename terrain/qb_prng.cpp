/*
 * Steps small generator states with plain 64-bit shifts, adds, multiplies and XORs. Everything
 * that carries over between calls lives in the state the caller passes in, so equal states give
 * equal sequences.
 */
#include "terrain/qb_prng.h"

u64 splitmix64_next(u64* state)
{
    *state += 0x9E3779B97F4A7C15ull;
    u64 z = *state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static inline u64 rotl(u64 x, int k)
{
    // k must lie in 1..63, since a k of 0 would shift right by 64, which is undefined.
    return (x << k) | (x >> (64 - k));
}

u64 xoroshiro_next(XoroshiroState* state)
{
    u64 s0 = state->s0;
    u64 s1 = state->s1;
    // Taken before the step, so the first call returns the sum of the starting words.
    u64 result = s0 + s1;
    s1 ^= s0;
    state->s0 = rotl(s0, 24) ^ s1 ^ (s1 << 16);
    state->s1 = rotl(s1, 37);
    return result;
}

// Multiplies the state by the jump polynomial: the XOR of the states reached
// after each set bit's number of steps.
static void xoroshiro_apply_polynomial(XoroshiroState* state, const u64 polynomial[2])
{
    u64 acc0 = 0;
    u64 acc1 = 0;
    for (int word = 0; word < 2; word++) {
        for (int bit = 0; bit < 64; bit++) {
            if (polynomial[word] & (1ull << bit)) {
                acc0 ^= state->s0;
                acc1 ^= state->s1;
            }
            // Steps on clear bits too, because a bit's position stands for its number of steps.
            xoroshiro_next(state);
        }
    }
    state->s0 = acc0;
    state->s1 = acc1;
}

void xoroshiro_jump(XoroshiroState* state)
{
    static const u64 JUMP[2] = {0xDF900294D8F554A5ull, 0x170865DF4B3201FCull};
    xoroshiro_apply_polynomial(state, JUMP);
}

void xoroshiro_long_jump(XoroshiroState* state)
{
    static const u64 LONG_JUMP[2] = {0xD2A98B26625EEE7Bull, 0xDDDF9B1090AA7AC1ull};
    xoroshiro_apply_polynomial(state, LONG_JUMP);
}
