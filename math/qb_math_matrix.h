// Matrix construction, products, transposes, determinant and inverse, the
// apply operations, object and view matrices, projections, and RGB / HSL
// colour conversion.
//
// Matrices are column-major (element [column * n + row]) and act on column
// vectors: M * p, and in M * N the transform N acts first. Apply operations
// post-multiply (the result is m * T), so the new transform acts in m's local
// frame. In view space x is depth (forward), y is left and z is up.
#pragma once

#include "math/qb_math.h"

mat3* mat3_identity(mat3* out);
mat3* mat3_from_columns(mat3* out, vec3 a, vec3 b, vec3 c);
mat4* mat4_identity(mat4* out);

// Products, each element summed over k = 0..n-1 in order.
mat3* mat3_mul(mat3* out, mat3 a, mat3 b);
mat3* mat3_mul_assign(mat3* a, mat3 b);
mat4* mat4_mul(mat4* out, mat4 a, mat4 b);
mat4* mat4_mul_assign(mat4* a, mat4 b);
vec3* mat3_mul_vec3(vec3* out, mat3 m, vec3 v);
vec4* mat4_mul_vec4(vec4* out, mat4 m, vec4 v);
