/*
 * Pins down exact results of the 15-bit random source, the floats and words built from its draws,
 * the approximate comparisons and the angle helpers. The generator's state is shared by all
 * threads and tests, so each test that draws first sets the state or puts a Rand15Script in scope.
 * A script replaces the draws until it runs out or its scope ends, and the generator then carries
 * on from its untouched state. The threaded tests join their workers before they look at the state
 * or the collected draws.
 */
#include "math/qb_math.h"
#include "math/qb_rand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// The 15-bit source

TEST(Rand15, FollowsTheStandardExampleGeneratorFromStateOne)
{
    rand15_set_state(1);
    // A draw is bits 16 to 30 of the new state. From state 1 the first step gives 1103527590, and
    // 1103527590 / 65536 rounds down to 16838.
    const u32 expected[] = {16838, 5758, 10113, 17515, 31051, 5627, 23010, 7419, 16212, 4086};
    for (u32 e : expected)
        EXPECT_EQ(rand15(), e);
    // The state is the full 32-bit LCG value, not the draw.
    rand15_set_state(1);
    rand15();
    EXPECT_EQ(rand15_get_state(), 1u * 1103515245u + 12345u);
}

TEST(Rand15, DrawsStayWithin15Bits)
{
    rand15_set_state(12345);
    // The upper bound alone would also pass for a source stuck at small values, so the largest
    // draw must come near 32767 as well.
    u32 max_seen = 0;
    for (int i = 0; i < 100000; i++) {
        u32 r = rand15();
        ASSERT_LE(r, RAND15_MAX);
        max_seen = r > max_seen ? r : max_seen;
    }
    EXPECT_GT(max_seen, 32000u);
}

TEST(Rand15, ScriptFeedsExactDrawsThenFallsBack)
{
    rand15_set_state(1);
    {
        const u32 draws[] = {32767, 0, 257, 2, 3, 4};
        Rand15Script script(draws, 6);
        for (u32 d : draws)
            EXPECT_EQ(rand15(), d);
        // The scripted draws leave the generator's state alone.
        EXPECT_EQ(rand15_get_state(), 1u);
        // The six scripted draws are used up while the script is still in scope, so this draw
        // makes the generator's first step from state 1.
        EXPECT_EQ(rand15(), 16838u);
    }
    const u32 more[] = {9};
    {
        // This script ends without a single draw. The 9 must not leak out, and the next draw is
        // 5758, the second value of the sequence from state 1.
        Rand15Script script(more, 1);
    }
    // A script ended by its scope feeds nothing more.
    EXPECT_EQ(rand15(), 5758u);
}

TEST(Rand15, ConcurrentDrawsLoseNoStep)
{
    // Every draw advances the shared state exactly once, whichever thread
    // makes it: after N draws in all, the state is the N-th successor.
    const u32 threads = 4;
    const u32 per_thread = 50000;
    rand15_set_state(7);
    std::vector<std::thread> workers;
    for (u32 t = 0; t < threads; t++)
        workers.emplace_back([] {
            for (u32 i = 0; i < per_thread; i++)
                rand15();
        });
    for (std::thread& w : workers)
        w.join();
    // Replays 4 * 50000 = 200000 steps on one thread. The u32 arithmetic wraps modulo 2^32 just as
    // the state does. A lost update in any worker would leave the shared state behind this value.
    u32 state = 7;
    for (u32 i = 0; i < threads * per_thread; i++)
        state = state * 1103515245u + 12345u;
    EXPECT_EQ(rand15_get_state(), state);
}

// ---------------------------------------------------------------------------
// Random floats

TEST(RandFloat, ExtremesOfTheDraw)
{
    // Each call takes one draw: rand_float is draw / 32768 and the signed form is twice that minus
    // 1. So 32767 gives 32767 / 32768 and 32766 / 32768, and 16384 gives 0.5 and 0. These values
    // are exact in f32, which is why equality is used.
    const u32 draws[] = {32767, 0, 32767, 0, 16384, 16384};
    Rand15Script script(draws, 6);
    EXPECT_EQ(rand_float(), 0.999969482421875f);
    EXPECT_EQ(rand_float(), 0.0f);
    EXPECT_EQ(rand_float_signed(), 0.99993896484375f);
    EXPECT_EQ(rand_float_signed(), -1.0f);
    EXPECT_EQ(rand_float(), 0.5f);
    EXPECT_EQ(rand_float_signed(), 0.0f);
}

TEST(RandFloat, RangesOverManyDraws)
{
    rand15_set_state(99);
    for (int i = 0; i < 20000; i++) {
        f32 u = rand_float();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        f32 s = rand_float_signed();
        ASSERT_GE(s, -1.0f);
        ASSERT_LT(s, 1.0f);
    }
}

TEST(RandU32, LowByteOfEachDrawFirstDrawOnTop)
{
    // Values above 255 show that the higher bits are dropped: 257 contributes 0x01, 32767
    // contributes 0xff and 256 contributes 0x00. Each word uses up four draws.
    const u32 draws[] = {257, 2, 3, 4, 32767, 0, 255, 256};
    Rand15Script script(draws, 8);
    EXPECT_EQ(rand_u32(), 0x01020304u);
    EXPECT_EQ(rand_u32(), 0xff00ff00u);
}

// ---------------------------------------------------------------------------
// Approximate comparisons

TEST(ApproxEq, StrictToleranceOnEveryElement)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 delta;
        bool equal;
    };
    // The bound itself counts as different: a gap of 9e-7 passes and 1e-6 fails, for either sign.
    // A NaN gap must fail too, so a comparison that only looks for gaps that are too large would
    // not do.
    const Case cases[] = {
        {0.0f, true},    {9e-7f, true}, {-9e-7f, true}, {1e-6f, false},
        {-1e-6f, false}, {1.0f, false}, {nan, false},
    };
    for (const Case& c : cases) {
        // The difference in each position in turn.
        for (int at = 0; at < 16; at++) {
            mat4 a = {}, b = {};
            for (int i = 0; i < 16; i++) {
                a.m[i] = 0.0f;
                b.m[i] = 0.0f;
            }
            b.m[at] = c.delta;
            EXPECT_EQ(mat4_approx_eq(a, b), c.equal) << c.delta << " at " << at;
            // The smaller types join in only while the position exists in them: 9 elements for
            // mat3, 4 for quat and vec4.
            if (at < 9) {
                mat3 a3 = {}, b3 = {};
                b3.m[at] = c.delta;
                EXPECT_EQ(mat3_approx_eq(a3, b3), c.equal) << c.delta << " at " << at;
            }
            if (at < 4) {
                f32 q[4] = {0, 0, 0, 0};
                q[at] = c.delta;
                EXPECT_EQ(quat_approx_eq(quat{0, 0, 0, 0}, quat{q[0], q[1], q[2], q[3]}), c.equal);
                EXPECT_EQ(vec4_approx_eq(vec4{0, 0, 0, 0}, vec4{q[0], q[1], q[2], q[3]}), c.equal);
            }
        }
    }
    EXPECT_TRUE(quat_approx_eq(quat{0.1f, -2.0f, 3.5f, 1.0f}, quat{0.1f, -2.0f, 3.5f, 1.0f}));
    // Identical inputs are still unequal when they hold NaN, because NaN minus NaN is NaN.
    EXPECT_FALSE(vec4_approx_eq(vec4{nan, 0, 0, 0}, vec4{nan, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Angles

static const f32 TWO_PI = 6.2831855f;

TEST(Angle, Lerp)
{
    struct Case {
        f32 a, b, t;
        f32 expected;
        f32 tolerance;
    };
    // The path follows the shorter arc, across zero if need be: 0.1 is taken as 6.38319 against
    // 6.0, and halfway lies 6.19159. The result is wrapped, so 7 comes back as 7 - 2pi even with t
    // = 0. A tolerance of 0 asks for exact equality.
    const Case cases[] = {
        {0.1f, 6.0f, 0.5f, 6.19159f, 1e-5f}, {1.0f, 2.0f, 0.25f, 1.25f, 0.0f},
        {-1.0f, 1.0f, 0.5f, TWO_PI, 0.0f}, // 2pi itself is kept
        {6.0f, 0.1f, 0.5f, 6.19159f, 1e-5f}, {3.0f, 3.0f, 0.7f, 3.0f, 0.0f},
        {0.0f, 3.0f, 1.0f, 3.0f, 0.0f},      {7.0f, 7.0f, 0.0f, 7.0f - TWO_PI, 0.0f},
    };
    for (const Case& c : cases) {
        f32 r = angle_lerp(c.a, c.b, c.t);
        if (c.tolerance == 0.0f)
            EXPECT_EQ(r, c.expected) << c.a << " " << c.b << " " << c.t;
        else
            EXPECT_NEAR(r, c.expected, c.tolerance) << c.a << " " << c.b << " " << c.t;
    }
}

TEST(Angle, DiffIsTheShorterSignedArc)
{
    struct Case {
        f32 a, b;
        f32 expected;
        f32 tolerance;
    };
    // The result is b - a brought to the short side: 6.0 - 0.1 = 5.9 is more than pi, so 2pi comes
    // off and leaves -0.38319. An exact half turn from 0 to pi stays positive.
    const Case cases[] = {
        {0.1f, 6.0f, -0.38319f, 1e-5f}, {6.0f, 0.1f, 0.38319f, 1e-5f}, {0.0f, 3.1415927f, 3.1415927f, 0.0f},
        {0.0f, TWO_PI, 0.0f, 0.0f},     {1.0f, 1.0f, 0.0f, 0.0f},      {1.0f, 2.5f, 1.5f, 0.0f},
        {2.5f, 1.0f, -1.5f, 0.0f},      {-0.5f, 0.5f, 1.0f, 1e-6f},
    };
    for (const Case& c : cases) {
        f32 r = angle_diff(c.a, c.b);
        if (c.tolerance == 0.0f)
            EXPECT_EQ(r, c.expected) << c.a << " " << c.b;
        else
            EXPECT_NEAR(r, c.expected, c.tolerance) << c.a << " " << c.b;
    }
}

TEST(Angle, TurnSign)
{
    struct Case {
        f32 a, b;
        f32 expected;
    };
    // 0 and 2pi count as different angles here and give -1, although angle_diff returns 0 for the
    // same pair. 1 + 2pi does wrap to 1 and gives 0.
    const Case cases[] = {
        {1.0f, 1.0f, 0.0f},  {0.0f, TWO_PI, -1.0f}, {1.0f, 2.0f, 1.0f},       {2.0f, 1.0f, -1.0f},
        {0.1f, 6.0f, -1.0f}, {6.0f, 0.1f, 1.0f},    {0.0f, 3.1415927f, 1.0f}, {1.0f, 1.0f + TWO_PI, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(angle_turn_sign(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(Angle, HugeAndNonFiniteInputsEnd)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Each call must return at all; results of finite inputs lie in [0, 2pi].
    const f32 huge[] = {1e30f, -1e30f, 3.4e38f, -3.4e38f, 16777216.0f, -16777216.0f, 1e10f};
    // Near 1e30 neighbouring f32 values lie much further apart than 2pi, so taking 2pi off changes
    // nothing and a wrap by repeated subtraction would never end. With equal angles and t = 0 the
    // lerp result is just the wrapped input.
    for (f32 x : huge) {
        f32 r = angle_lerp(x, x, 0.0f);
        EXPECT_GE(r, 0.0f) << x;
        EXPECT_LE(r, TWO_PI) << x;
        EXPECT_EQ(angle_diff(x, x), 0.0f) << x;
        EXPECT_EQ(angle_turn_sign(x, x), 0.0f) << x;
    }
    EXPECT_TRUE(std::isnan(angle_lerp(nan, 1.0f, 0.5f)));
    EXPECT_EQ(angle_turn_sign(nan, 1.0f), 0.0f);
    // Infinity is kept as it is, so it compares above every finite angle.
    EXPECT_EQ(angle_turn_sign(inf, 1.0f), 1.0f);
    // Plain subtraction of equal infinities gives NaN, so the 0 has to come from something other
    // than b - a alone.
    EXPECT_EQ(angle_diff(inf, inf), 0.0f);
    EXPECT_EQ(angle_diff(-inf, -inf), 0.0f);
}

TEST(Vec3Zero, WritesZerosAndReturnsTheDestination)
{
    vec3 v = {1.0f, -2.0f, 3.0f};
    EXPECT_EQ(vec3_zero(&v), &v);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
}

TEST(Rand15, ScriptSharedByThreadsHandsOutEachDrawOnce)
{
    // Every value equals its index and the 4 * 1000 draws below use up the script exactly, so a
    // value seen twice or not at all points to its slot.
    std::vector<u32> draws(4000);
    for (u32 i = 0; i < draws.size(); i++)
        draws[i] = i;
    rand15_set_state(1);
    Rand15Script script(draws.data(), draws.size());
    std::vector<std::vector<u32>> seen(4);
    std::vector<std::thread> workers;
    for (u32 t = 0; t < 4; t++)
        workers.emplace_back([&seen, t] {
            for (int i = 0; i < 1000; i++)
                seen[t].push_back(rand15());
        });
    for (std::thread& w : workers)
        w.join();
    std::vector<int> times(draws.size(), 0);
    for (const std::vector<u32>& s : seen)
        for (u32 v : s) {
            // A draw that came from the generator instead could be as large as 32767, so the value
            // is checked before it is used as an index.
            ASSERT_LT(v, times.size());
            times[v]++;
        }
    for (u32 i = 0; i < draws.size(); i++)
        ASSERT_EQ(times[i], 1) << i;
    EXPECT_EQ(rand15_get_state(), 1u);
    // Past the end of the script the generator takes over.
    EXPECT_EQ(rand15(), 16838u);
}
