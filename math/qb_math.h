// Single-precision value types of the math library. Forward is +X, left +Y,
// up +Z; right-handed; column vectors; matrices column-major (element
// [column * n + row]); quat is x, y, z, w with w last.
#pragma once

#include "shell/qb_types.h"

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
