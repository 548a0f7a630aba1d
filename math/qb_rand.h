// The one process-wide source of 15-bit random draws (0..32767) for the
// simulation and the client-side libraries. It is never seeded by the
// program, so every run draws the same sequence. World generation never uses
// it: it has its own seeded generators.
#pragma once

#include "base/qb_types.h"

static const u32 RAND15_MAX = 32767;

// next = next * 1103515245 + 12345; draw = (next / 65536) % 32768.
u32 rand15();

// Test seams: the generator's state, and a scripted mode in which rand15()
// returns the given draws in order (then falls back to the generator).
void rand15_set_state(u32 state);
u32 rand15_get_state();

struct Rand15Script {
    Rand15Script(const u32* draws, u64 count);
    ~Rand15Script();
    Rand15Script(const Rand15Script&) = delete;
    Rand15Script& operator=(const Rand15Script&) = delete;
};
