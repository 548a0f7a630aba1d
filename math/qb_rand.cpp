/*
 * Hands out 15-bit draws from one shared atomic state, or from a test script while one is active.
 */
#include "math/qb_rand.h"

#include <atomic>

static std::atomic<u32> grand15_state{1};

// Scripted draws for tests. Each draw claims one index atomically, so
// concurrent draws never read past the script.
static std::atomic<const u32*> grand15_script{nullptr};
static std::atomic<u64> grand15_script_count{0};
static std::atomic<u64> grand15_script_next{0};

static bool rand15_scripted(u32* draw)
{
    u64 count = grand15_script_count.load();
    if (count == 0)
        return false;
    u64 index = grand15_script_next.fetch_add(1);
    if (index >= count)
        return false;
    *draw = grand15_script.load()[index] & RAND15_MAX;
    return true;
}

static u32 rand15_next(u32 state)
{
    return state * 1103515245u + 12345u;
}

u32 rand15()
{
    u32 draw = 0;
    if (rand15_scripted(&draw))
        return draw;
    u32 state = grand15_state.load(std::memory_order_relaxed);
    u32 next = rand15_next(state);
    // A failed exchange reloads state with the current value, so next must be recomputed before
    // retrying; each step of the sequence is thus taken by one caller.
    while (!grand15_state.compare_exchange_weak(state, next, std::memory_order_relaxed))
        next = rand15_next(state);
    // Keeps bits 16 to 30: state 1 steps to 1103527590, which draws 16838.
    return (next / 65536u) % 32768u;
}

void rand15_set_state(u32 state)
{
    grand15_state.store(state);
}

u32 rand15_get_state()
{
    return grand15_state.load();
}

// The count is zeroed first and set last, so a draw starting in between uses the generator.
Rand15Script::Rand15Script(const u32* draws, u64 count)
{
    grand15_script_count.store(0);
    grand15_script.store(draws);
    grand15_script_next.store(0);
    grand15_script_count.store(count);
}

Rand15Script::~Rand15Script()
{
    grand15_script_count.store(0);
    grand15_script.store(nullptr);
}
