/*
 * Turns nanosecond readings of the monotonic clock into seconds or milliseconds, and the gap
 * between two readings into a call rate.
 */
#include "base/qb_timer.h"

#include <atomic>
#include <ctime>

// The counter ticks in nanoseconds.
static const u64 TIME_FREQUENCY = 1000000000ull;

static bool time_read_counter(u64* counter)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *counter = (u64)ts.tv_sec * TIME_FREQUENCY + (u64)ts.tv_nsec;
    return true;
}

f64 time_seconds()
{
    u64 counter = 0;
    if (!time_read_counter(&counter))
        return 0.0;
    return (f64)counter / (f64)TIME_FREQUENCY;
}

f64 time_seconds_copy()
{
    return time_seconds();
}

f64 time_now_ms()
{
    u64 counter = 0;
    if (!time_read_counter(&counter))
        return 0.0;
    return (f64)counter / (f64)TIME_FREQUENCY * 1000.0;
}

f64 time_seconds_to_ms(f64 seconds)
{
    return seconds * 1000.0;
}

f64 time_ms_to_seconds(f64 ms)
{
    return ms / 1000.0;
}

static std::atomic<f64> gtime_fps_last{0.0};

i64 time_fps()
{
    f64 now = time_seconds();
    // Reading and replacing in one step keeps two threads from measuring against the same earlier
    // call.
    f64 last = gtime_fps_last.exchange(now);
    f64 elapsed = now - last;
    // Also covers a failed clock read, where now is 0.0 and elapsed cannot be positive.
    if (!(elapsed > 0.0))
        return 0;
    // A gap of 0.016 s gives 62.5, returned as 62.
    return (i64)(1.0 / elapsed);
}

i64 time_zero()
{
    return 0;
}

void time_hook()
{}
