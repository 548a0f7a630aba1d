// Conversion between RGB and HSL colours, each an f32 triple with channels
// nominally in [0, 1] and never clamped. The thirds of the hue circle are
// taken as 0.333 and 0.666, so a round trip shifts some colours slightly and
// channels can leave [0, 1] by a few thousandths.
#pragma once

#include "math/qb_math.h"

// (hue, saturation, lightness), each in [0, 1].
vec3* rgb_to_hsl(vec3* out, vec3 rgb);
// (red, green, blue).
vec3* hsl_to_rgb(vec3* out, vec3 hsl);
