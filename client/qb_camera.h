// Where the client looks from and to, and the view, projection and
// view-projection matrices a renderer needs, set up in the five ways the
// client uses. The world's axes: +x forward, +z up.
#pragma once

#include "math/qb_math.h"

struct Camera {
    vec3 position;
    vec3 target;
    f32 roll; // radians
    quat orientation;
    mat4 view;
    f32 field_of_view; // vertical, radians
    f32 aspect;        // width over height
    f32 near, far;
    mat4 projection;
    mat4 view_projection; // projection * view
};

// A look-at whose up vector is (0, 0, 1) rolled about x by the roll and then
// turned to the camera's heading, and a perspective whose near plane is
// near * near_scale (the stored near stays; the perspective has no far plane).
void camera_update_look_roll(Camera* camera, f32 near_scale);
void camera_update_perspective(Camera* camera, vec3 up, f32 near_scale);
// An orthographic projection of aspect * size by size, near and far times depth_scale.
void camera_update_ortho(Camera* camera, vec3 up, f32 size, f32 depth_scale);
// The view of a tracked pose: the conjugate orientation times the
// translation by -position; the projection is kept.
void camera_update_from_pose(Camera* camera);
// The orientation that looks from the position to the target; kept when the
// two coincide or their difference is not finite. The matrices are kept.
void camera_look_along(Camera* camera);
