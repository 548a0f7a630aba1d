// The monotonic high-resolution clock, read as seconds or milliseconds in a
// double. Readings are absolute; differences are elapsed time.
#pragma once

#include "base/qb_types.h"

// 0.0 when the clock cannot be read.
f64 time_seconds();
f64 time_seconds_copy();
f64 time_now_ms();
f64 time_seconds_to_ms(f64 seconds);
f64 time_ms_to_seconds(f64 ms);
// Calls per second since the previous call, truncated; 0 when no time has
// passed. One shared "previous" for the whole process.
i64 time_fps();
i64 time_zero();
// Called by the console once per turn; does nothing.
void time_hook();
