#include "math/qb_rand.h"

#include <atomic>

static std::atomic<u32> grand15_state{1};

// Scripted draws for tests; only a test installs them, on its own thread.
static const u32* grand15_script = nullptr;
static std::atomic<u64> grand15_script_left{0};

static u32 rand15_next(u32 state)
{
    return state * 1103515245u + 12345u;
}

u32 rand15()
{
    if (grand15_script_left.load(std::memory_order_relaxed) > 0) {
        u32 draw = *grand15_script++;
        grand15_script_left.fetch_sub(1, std::memory_order_relaxed);
        return draw & RAND15_MAX;
    }
    u32 state = grand15_state.load(std::memory_order_relaxed);
    u32 next = rand15_next(state);
    while (!grand15_state.compare_exchange_weak(state, next, std::memory_order_relaxed))
        next = rand15_next(state);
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

Rand15Script::Rand15Script(const u32* draws, u64 count)
{
    grand15_script = draws;
    grand15_script_left.store(count);
}

Rand15Script::~Rand15Script()
{
    grand15_script_left.store(0);
    grand15_script = nullptr;
}
