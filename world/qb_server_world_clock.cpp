/*
 * Rolls ticks over into hours; running to a given hour repeats the single tick, so both share one
 * rollover.
 */
#include "world/qb_server_world_clock.h"

void clock_init(WorldClock* clock)
{
    (void)clock;
}

bool clock_tick(WorldClock* clock)
{
    clock->ticks = (u16)(clock->ticks + 1);
    if (clock->ticks < CLOCK_TICKS_PER_HOUR)
        return false;
    clock->ticks = 0;
    clock->hour = (u8)((clock->hour + 1) % CLOCK_HOURS_PER_DAY);
    clock->hour_counter = (u8)(clock->hour_counter + 1);
    return true;
}

void clock_free(WorldClock* clock)
{
    (void)clock;
}

void clock_run_to_hour(WorldClock* clock, u8 hour)
{
    // The hour wraps from 11 to 0, so the loop below would never end.
    if (hour >= CLOCK_HOURS_PER_DAY)
        return;
    while (clock->hour != hour)
        clock_tick(clock);
}
