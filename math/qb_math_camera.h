// Object and view matrices from an eye, a target or a forward direction and
// an up vector, and the perspective and orthographic projections.
//
// An object matrix places a model: its columns are the model's forward, left
// and up axes and its position. A view matrix is its inverse: in view space x
// is depth (forward), y is left and z is up. The up × forward normalisations
// are unguarded: an up parallel to the view direction, or a target at the
// eye, gives non-finite elements.
#pragma once

#include "math/qb_math.h"

// f = normalize(target - eye), l = normalize(up x f), u = f x l; columns
// (f, 0), (l, 0), (u, 0), (eye, 1).
mat4* mat4_look_at(mat4* out, vec3 eye, vec3 target, vec3 up);
// The same, and the basis with columns f, u, -l for vec3_add_in_basis.
mat4* mat4_look_at_basis(mat4* out, vec3 eye, vec3 target, vec3 up, mat3* basis);
// acc += v.x f + v.y l + v.z u for a basis from mat4_look_at_basis.
vec3* vec3_add_in_basis(vec3* acc, vec3 v, mat3 basis);
// Columns (forward, 0), (l, 0), (u, 0), (0, 0, 0, 1); forward is kept as
// given.
mat4* mat4_basis_from_forward(mat4* out, vec3 forward, vec3 up);
// The inverse of mat4_look_at: rows f, l, u and translation
// (-f.eye, -l.eye, -u.eye).
mat4* mat4_view_look_at(mat4* out, vec3 eye, vec3 target, vec3 up);
// Rows forward, l, u; no translation.
mat4* mat4_view_from_forward(mat4* out, vec3 forward, vec3 up);

// Off-centre perspective from the angles of the frustum's four edges,
// measured from forward (left and down negative for a view around forward).
// Clip w is view depth; the right edge maps to NDC x = +1, the top edge to
// NDC y = -1; NDC depth is near / depth (1 on the near plane, toward 0 with
// distance; no far plane).
mat4* mat4_perspective_fov(mat4* out, f32 left, f32 right, f32 up, f32 down, f32 near);
// Symmetric: vertical angle fov, horizontal angle fov * aspect.
mat4* mat4_perspective(mat4* out, f32 fov, f32 aspect, f32 near);
// Full extents width and height; depth 1 at near, 0 at far; w = 1.
mat4* mat4_orthographic(mat4* out, f32 width, f32 height, f32 near, f32 far);
