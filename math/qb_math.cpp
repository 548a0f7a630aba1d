/*
 * Turns 15-bit draws into floats and 32-bit words, compares vectors and matrices element by
 * element, and does angle arithmetic along the shorter arc. The comparisons share one loop over
 * consecutive floats. The angle functions first pass their inputs through angle_wrap, so a gap
 * above pi means the other way round is shorter.
 */
#include "math/qb_math.h"

#include "math/qb_rand.h"

#include <cmath>

// 2^-15: maps a 15-bit draw into [0, 1).
static const f32 MATH_RAND_SCALE = 3.0517578e-5f;

f32 rand_float()
{
    return (f32)rand15() * MATH_RAND_SCALE;
}

f32 rand_float_signed()
{
    f32 t = (f32)rand15() * MATH_RAND_SCALE - 0.5f;
    return t + t;
}

u32 rand_u32()
{
    // Separate statements fix the order of the draws; inside one expression it would be
    // unspecified.
    u32 r0 = rand15();
    u32 r1 = rand15();
    u32 r2 = rand15();
    u32 r3 = rand15();
    return (r0 & 255) << 24 | (r1 & 255) << 16 | (r2 & 255) << 8 | (r3 & 255);
}

static bool math_elements_approx_eq(const f32* a, const f32* b, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        // The negated test also rejects NaN, and equal infinities, whose difference is NaN.
        if (!(fabsf(a[i] - b[i]) < 1e-6f))
            return false;
    }
    return true;
}

bool quat_approx_eq(quat a, quat b)
{
    return math_elements_approx_eq(&a.x, &b.x, 4);
}

bool vec4_approx_eq(vec4 a, vec4 b)
{
    return math_elements_approx_eq(&a.x, &b.x, 4);
}

bool mat3_approx_eq(mat3 a, mat3 b)
{
    return math_elements_approx_eq(a.m, b.m, 9);
}

bool mat4_approx_eq(mat4 a, mat4 b)
{
    return math_elements_approx_eq(a.m, b.m, 16);
}

// Above 2^24 a step of 2pi is lost to rounding sooner or later, so such
// values are reduced by fmodf first; below it the loops alone decide.
static const f32 MATH_WRAP_LOOP_LIMIT = 16777216.0f;

static f32 angle_wrap(f32 x)
{
    // An infinity would never leave the loops below, as adding or subtracting 2pi does not change
    // it.
    if (!std::isfinite(x))
        return x;
    if (fabsf(x) >= MATH_WRAP_LOOP_LIMIT)
        x = fmodf(x, MATH_TWO_PI);
    // fmodf keeps the sign of x, so a reduced negative value still needs this step.
    while (x < 0.0f)
        x += MATH_TWO_PI;
    while (x > MATH_TWO_PI)
        x -= MATH_TWO_PI;
    return x;
}

f32 angle_lerp(f32 a, f32 b, f32 t)
{
    a = angle_wrap(a);
    b = angle_wrap(b);
    // From 6.0 to 0.2 the gap is 5.8, so b becomes about 6.483; t = 0.5 then gives about 6.242.
    if (b > a && b - a > MATH_PI)
        b = b - MATH_TWO_PI;
    else if (b < a && a - b > MATH_PI)
        b = b + MATH_TWO_PI;
    f32 r = (b - a) * t + a;
    return angle_wrap(r);
}

f32 angle_diff(f32 a, f32 b)
{
    a = angle_wrap(a);
    b = angle_wrap(b);
    if (b > a) {
        f32 d = b - a;
        if (d > MATH_PI)
            return (b - MATH_TWO_PI) - a;
        return d;
    }
    if (a > b) {
        if (a - b > MATH_PI)
            return (b + MATH_TWO_PI) - a;
        return b - a;
    }
    return 0.0f;
}

f32 angle_turn_sign(f32 a, f32 b)
{
    static const f32 when_b_greater[2] = {1.0f, -1.0f};
    static const f32 when_a_greater[2] = {-1.0f, 1.0f};
    a = angle_wrap(a);
    b = angle_wrap(b);
    // The comparison indexes the table: 0 for the direct way, 1 for the way across zero.
    if (b > a)
        return when_b_greater[b - a > MATH_PI];
    if (a > b)
        return when_a_greater[a - b > MATH_PI];
    return 0.0f;
}

vec3* vec3_zero(vec3* out)
{
    out->x = 0.0f;
    out->y = 0.0f;
    out->z = 0.0f;
    return out;
}
