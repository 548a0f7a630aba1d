/*
 * Builds the view and projection matrices of a camera record, and each matrix update ends by
 * multiplying the two into view_projection. Callers fill in the pose and lens fields first; the
 * functions share no state but that record. The pose update writes only the view, so a projection
 * has to be in place before it. camera_look_along turns position and target into the orientation
 * that the pose update reads.
 */
#include "client/qb_camera.h"

#include <cmath>

#include "math/qb_math_camera.h"
#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"

static void camera_combine(Camera* camera)
{
    mat4_mul(&camera->view_projection, camera->projection, camera->view);
}

void camera_update_look_roll(Camera* camera, f32 near_scale)
{
    vec3 up0, up;
    // The roll comes first, about +x, because that is forward at yaw zero; the yaw then carries
    // the tilted up vector round to the real heading.
    vec3_rotate_axis_angle(&up0, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, camera->roll);
    const f32 yaw = atan2f(camera->target.y - camera->position.y, camera->target.x - camera->position.x);
    vec3_rotate_axis_angle(&up, up0, {0.0f, 0.0f, 1.0f}, yaw);
    mat4_view_look_at(&camera->view, camera->position, camera->target, up);
    mat4_perspective(&camera->projection, camera->field_of_view, camera->aspect, camera->near * near_scale);
    camera_combine(camera);
}

void camera_update_perspective(Camera* camera, vec3 up, f32 near_scale)
{
    mat4_view_look_at(&camera->view, camera->position, camera->target, up);
    mat4_perspective(&camera->projection, camera->field_of_view, camera->aspect, camera->near * near_scale);
    camera_combine(camera);
}

void camera_update_ortho(Camera* camera, vec3 up, f32 size, f32 depth_scale)
{
    mat4_view_look_at(&camera->view, camera->position, camera->target, up);
    mat4_orthographic(&camera->projection, camera->aspect * size, size, camera->near * depth_scale,
                      camera->far * depth_scale);
    camera_combine(camera);
}

void camera_update_from_pose(Camera* camera)
{
    mat4 identity, turn;
    quat inverse;
    vec3 back;
    mat4_identity(&identity);
    // The conjugate undoes the rotation only if the orientation is a unit quaternion.
    mat4_rotate_quat(&turn, identity, *quat_conjugate(&inverse, camera->orientation));
    mat4_translate(&camera->view, turn, *vec3_negate(&back, camera->position));
    camera_combine(camera);
}

void camera_look_along(Camera* camera)
{
    vec3 d;
    vec3_sub(&d, camera->target, camera->position);
    const f32 length = vec3_length(d);
    // A zero or non-finite direction has no orientation.
    if (!(length > 0.0f) || !std::isfinite(length))
        return;
    vec3 euler;
    vec3_div_scalar(&d, d, length);
    quat_from_euler(&camera->orientation, *vec3_euler_from_direction(&euler, d));
}
