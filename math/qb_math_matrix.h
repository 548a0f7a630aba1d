// Matrix construction, products, transposes, determinant and inverse, and the
// apply operations.
//
// Matrices are column-major (element [column * n + row]) and act on column
// vectors: M * p, and in M * N the transform N acts first. Apply operations
// (names ending in _scale, _rotate_..., and mat4_translate) post-multiply:
// the result is m * T, so the new transform acts in m's local frame, before
// m. They compute the full product, including the zeros and ones of T.
#pragma once

#include "math/qb_math.h"

// Constructors.
mat3* mat3_identity(mat3* out);
mat4* mat4_identity(mat4* out);
mat3* mat3_from_columns(mat3* out, vec3 a, vec3 b, vec3 c);
mat4* mat4_from_columns(mat4* out, vec4 a, vec4 b, vec4 c, vec4 d);
// Identity with column 3 = (v, 1).
mat4* mat4_translation(mat4* out, vec3 v);
mat2* mat2_scaling(mat2* out, f32 s);
mat3* mat3_scaling(mat3* out, f32 s);
// diag(s, s, s, 1).
mat4* mat4_scaling(mat4* out, f32 s);
mat4* mat4_zero(mat4* out);

// Products, each element summed over k = 0..n-1 in order.
mat3* mat3_mul(mat3* out, mat3 a, mat3 b);
mat3* mat3_mul_assign(mat3* a, mat3 b);
mat4* mat4_mul(mat4* out, mat4 a, mat4 b);
mat4* mat4_mul_assign(mat4* a, mat4 b);
vec3* mat3_mul_vec3(vec3* out, mat3 m, vec3 v);
vec4* mat4_mul_vec4(vec4* out, mat4 m, vec4 v);

mat2* mat2_transpose(mat2* out, mat2 m);
mat3* mat3_transpose(mat3* out, mat3 m);
mat4* mat4_transpose(mat4* out, mat4 m);

// Sum over the 24 permutations of the signed element products.
f32 mat4_determinant(mat4 m);
// The adjugate over the determinant; the identity when the determinant is
// exactly 0 (a NaN determinant goes on and gives NaN elements).
mat4* mat4_inverse(mat4* out, mat4 m);

// Apply operations: m * T.
mat2* mat2_scale(mat2* out, mat2 m, f32 s);
mat3* mat3_scale(mat3* out, mat3 m, f32 s);
// Scales columns 0 to 2; column 3 (a translation) is kept.
mat4* mat4_scale(mat4* out, mat4 m, f32 s);
mat2* mat2_rotate(mat2* out, mat2 m, f32 a);
mat3* mat3_rotate_x(mat3* out, mat3 m, f32 a);
mat3* mat3_rotate_y(mat3* out, mat3 m, f32 a);
mat3* mat3_rotate_z(mat3* out, mat3 m, f32 a);
mat3* mat3_rotate_axis_angle(mat3* out, mat3 m, vec3 axis, f32 a);
mat3* mat3_rotate_euler(mat3* out, mat3 m, vec3 e);
mat3* mat3_rotate_quat(mat3* out, mat3 m, quat q);
mat4* mat4_rotate_x(mat4* out, mat4 m, f32 a);
mat4* mat4_rotate_y(mat4* out, mat4 m, f32 a);
mat4* mat4_rotate_z(mat4* out, mat4 m, f32 a);
mat4* mat4_rotate_axis_angle(mat4* out, mat4 m, vec3 axis, f32 a);
mat4* mat4_rotate_euler(mat4* out, mat4 m, vec3 e);
mat4* mat4_rotate_quat(mat4* out, mat4 m, quat q);
// Column 3 becomes v.x c0 + v.y c1 + v.z c2 + c3: the translation happens
// in m's rotated frame.
mat4* mat4_translate(mat4* out, mat4 m, vec3 v);
