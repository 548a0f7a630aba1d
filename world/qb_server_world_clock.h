// The day clock of the world: 12 hours of 400 ticks. It advances once per
// world tick; its hour goes to the clients when it changes and to every
// player who joins.
#pragma once

#include "base/qb_types.h"

static const u16 CLOCK_TICKS_PER_HOUR = 400;
static const u8 CLOCK_HOURS_PER_DAY = 12;

struct WorldClock {
    u16 ticks;       // ticks elapsed in the current hour, 0..399
    u8 hour;         // 0..11
    u8 hour_counter; // hours elapsed, wrapping from 255 to 0
};

void clock_init(WorldClock* clock);
// Advances one tick; true when a new hour began.
bool clock_tick(WorldClock* clock);
void clock_free(WorldClock* clock);

// Runs the clock forward tick by tick until its hour is the given one (at
// once when it already is), so the counter grows by the hours passed and the
// ticks end at 0. An hour outside 0..11 is never reached and changes nothing.
void clock_run_to_hour(WorldClock* clock, u8 hour);
