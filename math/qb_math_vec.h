// Component-wise vector arithmetic that the rest of the math library and its
// callers build on. Each result component is evaluated one single-precision
// operation at a time in the written order (x first), so every build gives the
// same bits. Operations with a vec3 or vec4 result write it into the
// destination passed first and return it; inputs are copies, so the
// destination may alias an input.
#pragma once

#include <cmath>

#include "math/qb_math.h"

inline vec2 vec2_add(vec2 a, vec2 b)
{
    return {a.x + b.x, a.y + b.y};
}

inline vec2 vec2_sub(vec2 a, vec2 b)
{
    return {a.x - b.x, a.y - b.y};
}

inline vec2 vec2_mul_scalar(vec2 v, f32 s)
{
    return {v.x * s, v.y * s};
}

inline f32 vec2_dot(vec2 a, vec2 b)
{
    return a.x * b.x + a.y * b.y;
}

inline f32 vec2_length_sq(vec2 v)
{
    return v.x * v.x + v.y * v.y;
}

inline f32 vec2_length(vec2 v)
{
    return sqrtf(vec2_length_sq(v));
}

// Divides by the length without a guard: a zero vector gives NaN components.
inline vec2 vec2_normalize(vec2 v)
{
    f32 len = vec2_length(v);
    return {v.x / len, v.y / len};
}

inline vec3* vec3_set(vec3* out, f32 x, f32 y, f32 z)
{
    out->x = x;
    out->y = y;
    out->z = z;
    return out;
}

inline vec3* vec3_add(vec3* out, vec3 a, vec3 b)
{
    return vec3_set(out, a.x + b.x, a.y + b.y, a.z + b.z);
}

inline vec3* vec3_sub(vec3* out, vec3 a, vec3 b)
{
    return vec3_set(out, a.x - b.x, a.y - b.y, a.z - b.z);
}

inline vec3* vec3_mul_scalar(vec3* out, vec3 v, f32 s)
{
    return vec3_set(out, v.x * s, v.y * s, v.z * s);
}

inline vec3* vec3_div_scalar(vec3* out, vec3 v, f32 s)
{
    return vec3_set(out, v.x / s, v.y / s, v.z / s);
}

inline vec3* vec3_negate(vec3* out, vec3 v)
{
    return vec3_set(out, -v.x, -v.y, -v.z);
}

inline f32 vec3_dot(vec3 a, vec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline vec3* vec3_cross(vec3* out, vec3 a, vec3 b)
{
    return vec3_set(out, a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

inline f32 vec3_length_sq(vec3 v)
{
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

inline f32 vec3_length(vec3 v)
{
    return sqrtf(vec3_length_sq(v));
}

// Divides by the length without a guard: a zero vector gives NaN components.
inline vec3* vec3_normalize(vec3* out, vec3 v)
{
    return vec3_div_scalar(out, v, vec3_length(v));
}

inline vec4* vec4_set(vec4* out, f32 x, f32 y, f32 z, f32 w)
{
    out->x = x;
    out->y = y;
    out->z = z;
    out->w = w;
    return out;
}
