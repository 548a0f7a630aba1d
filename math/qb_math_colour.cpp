#include "math/qb_math_colour.h"

#include <algorithm>
#include <cmath>

#include "math/qb_math_vec.h"

vec3* rgb_to_hsl(vec3* out, vec3 rgb)
{
    f32 r = rgb.x, g = rgb.y, b = rgb.z;
    f32 max = std::max(std::max(r, g), b);
    f32 min = std::min(std::min(r, g), b);
    f32 l = (max + min) * 0.5f;
    f32 d = max - min;
    f32 s = 0.0f;
    f32 h = 0.0f;
    if (d != 0.0f) {
        s = l < 0.5f ? d / (max + min) : d / (2.0f - max - min);
        // When channels share the maximum, the later test decides.
        if (max == r)
            h = (g - b) / d;
        if (max == g)
            h = (b - r) / d + 2.0f;
        if (max == b)
            h = (r - g) / d + 4.0f;
    }
    h = h / 6.0f;
    if (h < 0.0f)
        h = h + 1.0f;
    // Also turns a NaN hue into 0.
    h = h >= 0.0f ? h : 0.0f;
    return vec3_set(out, h, s, l);
}

// Values this large have no fraction left and would never change under the
// subtraction loop; they reduce to 0 directly. Below this the loops are
// exact and alone decide.
static const f32 HUE_WRAP_LOOP_LIMIT = 16777216.0f;

static f32 hue_wrap(f32 t)
{
    if (!std::isfinite(t))
        return t;
    if (fabsf(t) >= HUE_WRAP_LOOP_LIMIT)
        t = fmodf(t, 1.0f);
    while (t > 1.0f)
        t -= 1.0f;
    while (t < 0.0f)
        t += 1.0f;
    return t;
}

static f32 hue_channel(f32 p, f32 q, f32 t)
{
    t = hue_wrap(t);
    if (6.0f * t < 1.0f)
        return (q - p) * 6.0f * t + p;
    if (2.0f * t < 1.0f)
        return q;
    if (3.0f * t < 2.0f)
        return (f32)((0.666 - (f64)t) * ((f64)q - (f64)p) * 6.0 + (f64)p);
    return p;
}

vec3* hsl_to_rgb(vec3* out, vec3 hsl)
{
    f32 h = hsl.x, s = hsl.y, l = hsl.z;
    f32 q = l < 0.5f ? l * (1.0f + s) : (l + s) - s * l;
    f32 p = 2.0f * l - q;
    return vec3_set(out, hue_channel(p, q, h + 0.333f), hue_channel(p, q, h), hue_channel(p, q, h - 0.333f));
}
