// Rotations: quaternions from axes and angles, Euler angles, matrices and
// directions; rotation matrices of every size; and the rotation of vectors.
//
// Euler angles are (pitch, roll, yaw) in a vec3 and rotate as
// E = Rz(yaw) * Ry(-pitch) * Rx(roll): roll about +X first, then pitch about
// -Y (positive raises forward toward up), then yaw about +Z (positive turns
// forward toward left). Quaternion products are Hamilton products; in a * b
// the rotation b acts first. Axes and quaternions are expected to be unit
// length and are never normalized: a quaternion of length k also scales what
// it rotates by k^2.
#pragma once

#include "math/qb_math.h"

// Quaternions.
quat* quat_from_axis_angle(quat* out, vec3 axis, f32 angle);
quat* quat_from_euler(quat* out, vec3 e);
// The rotation held in a 3x3 matrix (for mat4, its upper-left block), by the
// trace method.
quat* quat_from_mat3(quat* out, mat3 m);
quat* quat_from_mat4(quat* out, mat4 m);
// Orientation whose forward points from eye to target, with up near up.
quat* quat_look_at(quat* out, vec3 eye, vec3 target, vec3 up);
// Frames from a forward (kept as given) or an up (kept as given) and a second
// direction that fixes the roll.
quat* quat_from_forward_up(quat* out, vec3 forward, vec3 up);
quat* quat_from_up_forward(quat* out, vec3 forward, vec3 up);
quat* quat_conjugate(quat* out, quat q);
quat* quat_mul(quat* out, quat a, quat b);
quat* quat_mul_assign(quat* a, quat b);
// q * rotation(axis, angle): the extra rotation acts first, in q's frame.
quat* quat_rotate_axis_angle(quat* out, quat q, vec3 axis, f32 angle);

// Matrices of a quaternion, R(q).
mat3* mat3_from_quat(mat3* out, quat q);
mat4* mat4_from_quat(mat4* out, quat q);
mat3* mat3_rotation_quat(mat3* out, quat q);
mat4* mat4_rotation_quat(mat4* out, quat q);
// m * R(q); note the quaternion comes before the matrix.
mat3* mat3_mul_quat(mat3* out, quat q, mat3 m);
mat4* mat4_mul_quat(mat4* out, quat q, mat4 m);

// Rotation matrices (mat4 forms have no translation and element 15 = 1).
mat2* mat2_rotation(mat2* out, f32 a);
mat3* mat3_rotation_x(mat3* out, f32 a);
mat3* mat3_rotation_y(mat3* out, f32 a);
mat3* mat3_rotation_z(mat3* out, f32 a);
mat3* mat3_rotation_axis_angle(mat3* out, vec3 axis, f32 a);
mat3* mat3_rotation_euler(mat3* out, vec3 e);
mat4* mat4_rotation_x(mat4* out, f32 a);
mat4* mat4_rotation_y(mat4* out, f32 a);
mat4* mat4_rotation_z(mat4* out, f32 a);
mat4* mat4_rotation_axis_angle(mat4* out, vec3 axis, f32 a);
mat4* mat4_rotation_euler(mat4* out, vec3 e);

// Vector rotations.
vec2 vec2_rotate(vec2 v, f32 a);
vec3* vec3_rotate_x(vec3* out, vec3 v, f32 a);
vec3* vec3_rotate_y(vec3* out, vec3 v, f32 a);
vec3* vec3_rotate_z(vec3* out, vec3 v, f32 a);
vec3* vec3_rotate_axis_angle(vec3* out, vec3 v, vec3 axis, f32 a);
// Its own three-step rule, -Rz(yaw) * Ry(pitch) * Rx(-roll) * v, which is not
// E(e) * v: zero angles give -v. Callers rely on this exact behaviour.
vec3* vec3_rotate_euler(vec3* out, vec3 v, vec3 e);
// q * v * q*.
vec3* vec3_rotate_quat(vec3* out, vec3 v, quat q);
vec3* quat_rotate_vec3(vec3* out, quat q, vec3 v);
// Euler angles (pitch, 0, yaw) that turn forward onto the direction d; a
// vertical or zero d gives yaw 0 and pitch +-pi/2.
vec3* vec3_euler_from_direction(vec3* out, vec3 d);

// The vec4 forms rotate x, y, z as the vec3 forms and keep w.
vec4* vec4_rotate_x(vec4* out, vec4 v, f32 a);
vec4* vec4_rotate_y(vec4* out, vec4 v, f32 a);
vec4* vec4_rotate_z(vec4* out, vec4 v, f32 a);
vec4* vec4_rotate_axis_angle(vec4* out, vec4 v, vec3 axis, f32 a);
vec4* vec4_rotate_euler(vec4* out, vec4 v, vec3 e);
vec4* vec4_rotate_quat(vec4* out, vec4 v, quat q);
