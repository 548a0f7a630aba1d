// Single-precision value types of the math library. Forward is +X, left +Y,
// up +Z; right-handed; column vectors; matrices column-major (element
// [column * n + row]); quat is x, y, z, w with w last.
#pragma once

#include "base/qb_types.h"

struct vec2 {
    f32 x, y;
};
struct vec3 {
    f32 x, y, z;
};
struct vec4 {
    f32 x, y, z, w;
};
struct quat {
    f32 x, y, z, w;
};
struct mat2 {
    f32 m[4];
};
struct mat3 {
    f32 m[9];
};
struct mat4 {
    f32 m[16];
};

static const f32 MATH_PI = 3.1415927f;
static const f32 MATH_TWO_PI = 6.2831855f;

// Operations whose result is a vec3 or larger write it into the destination
// passed first and return it; inputs are copies, so the destination may be
// an input.

// Random floats from the process-wide 15-bit source (math/qb_rand.h).
// [0, 1): draw * 2^-15; 1 is never reached.
f32 rand_float();
// [-1, 1): (draw * 2^-15 - 0.5) doubled.
f32 rand_float_signed();
// Four draws, the low byte of each; the first draw gives the top byte.
u32 rand_u32();

// True when every element pair differs by strictly less than 1e-6 (NaN never
// compares equal).
bool quat_approx_eq(quat a, quat b);
bool vec4_approx_eq(vec4 a, vec4 b);
bool mat3_approx_eq(mat3 a, mat3 b);
bool mat4_approx_eq(mat4 a, mat4 b);

// Angles in radians. All three wrap their inputs into [0, 2pi] first.
// Interpolation by t along the shorter arc, wrapped.
f32 angle_lerp(f32 a, f32 b, f32 t);
// Signed shorter-arc difference from a to b, in (-pi, pi].
f32 angle_diff(f32 a, f32 b);
// +1 when the shorter turn from a to b is counter-clockwise, -1 when
// clockwise, 0 when the wrapped angles are equal.
f32 angle_turn_sign(f32 a, f32 b);

vec3* vec3_zero(vec3* out);
