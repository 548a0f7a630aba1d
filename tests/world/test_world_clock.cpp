#include "world/qb_server_world_clock.h"

#include <gtest/gtest.h>

TEST(WorldClock, FourHundredthTickStartsTheNextHour)
{
    WorldClock clock = {};
    clock.hour = 11;
    for (int i = 1; i < 400; i++) {
        ASSERT_FALSE(clock_tick(&clock)) << "tick " << i;
        ASSERT_EQ(clock.ticks, i);
    }
    EXPECT_TRUE(clock_tick(&clock));
    EXPECT_EQ(clock.ticks, 0);
    EXPECT_EQ(clock.hour, 0);
    EXPECT_EQ(clock.hour_counter, 1);
}

TEST(WorldClock, HourCounterWrapsAfter255)
{
    WorldClock clock = {399, 4, 255};
    EXPECT_TRUE(clock_tick(&clock));
    EXPECT_EQ(clock.hour, 5);
    EXPECT_EQ(clock.hour_counter, 0);
}

struct RunToHourCase {
    WorldClock start;
    u8 hour;
    u8 expected_counter;
    u16 expected_ticks;
};

TEST(WorldClock, RunToHourPassesEveryHourInBetween)
{
    const RunToHourCase cases[] = {
        {{17, 5, 0}, 5, 0, 17},    // already there: nothing changes
        {{0, 5, 0}, 3, 10, 0},     // wraps past 11
        {{250, 5, 7}, 4, 18, 0},   // eleven hours from the middle of an hour
        {{0, 5, 250}, 6, 251, 0},  // one hour
        {{399, 11, 255}, 0, 0, 0}, // counter wraps on the way
        {{10, 2, 0}, 12, 0, 10},   // no such hour: unchanged
        {{10, 2, 0}, 255, 0, 10},
    };
    for (const RunToHourCase& c : cases) {
        WorldClock clock = c.start;
        clock_run_to_hour(&clock, c.hour);
        SCOPED_TRACE(testing::Message() << "from hour " << (int)c.start.hour << " to " << (int)c.hour);
        EXPECT_EQ(clock.hour, c.hour < 12 ? c.hour : c.start.hour);
        EXPECT_EQ(clock.hour_counter, c.expected_counter);
        EXPECT_EQ(clock.ticks, c.expected_ticks);
    }
}

TEST(WorldClock, HourOutOfRangeFromALoadFallsBackIntoTheDay)
{
    // A damaged save may hold any hour byte; stepping still ends.
    WorldClock clock = {0, 200, 0};
    clock_run_to_hour(&clock, 3);
    EXPECT_EQ(clock.hour, 3);
}
