// Client-side view helpers: the four side planes of a view given by its edge
// angles, moving them with a pose and culling spheres against them; screen
// points to pick rays and plane points and world points to the screen; the
// pivot transforms that place a model at a position with an orientation, a
// local offset and a scale (optionally after a fixed axis change) and their
// inverses; and the controller offset matrix.
#pragma once

#include "math/qb_math.h"

// Side planes of a view, in the order left, right, top, bottom: each passes
// through the eye, its point is the unit direction of that edge of the view
// and its normal points into the view volume.
struct FrustumPlanes {
    vec3 points[4];
    vec3 normals[4];
};
static_assert(sizeof(FrustumPlanes) == 24 * sizeof(f32));

// A view centred on +X with its edges at the four angles (radians; left and
// down negative for a view around forward).
FrustumPlanes* frustum_side_planes(FrustumPlanes* out, f32 left, f32 right, f32 up, f32 down);
// Points turned by q and moved by position, normals turned by q.
FrustumPlanes* frustum_transform(FrustumPlanes* out, FrustumPlanes planes, vec3 position, quat q);
// False as soon as the sphere lies wholly outside one plane (tested left,
// right, top, bottom).
bool frustum_sphere_visible(FrustumPlanes planes, vec3 center, f32 radius);

// Screen coordinates u, v run from 0 to 1, (0, 0) being NDC (-1, -1). The
// pick ray leaves the eye along its eye-space -Z axis spread by x and y; the
// result is the point one unit from origin along it.
vec3* screen_point_to_ray(vec3* out, f32 u, f32 v, vec3 origin, mat4 view_inverse, mat4 projection_inverse);
// Where that ray meets the plane n.x = d.
vec3* screen_point_to_plane(vec3* out, f32 u, f32 v, vec3 n, f32 d, vec3 origin, mat4 view_inverse,
                            mat4 projection_inverse);
// Normalized device x and y of a world point (not mapped to pixels).
vec2 world_to_screen(vec3 p, mat4 view, mat4 projection);

// Pivot transforms: M = T(position) * R(q) * T(offset * scale), q a unit
// quaternion. The turned (half turn about +Z), swapped (local x to +z, y to
// -y, z to +x) and pitched (forward raised to up) forms apply their axis
// change first, on the model's own coordinates; each inverse undoes its form.
mat4* pivot_matrix(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_turned(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_turned_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_swapped(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_swapped_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_pitched(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);
mat4* pivot_matrix_pitched_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale);

// position + rotate(q, point * scale), and its inverse.
vec3* pivot_point_to_world(vec3* out, vec3 point, vec3 position, quat q, f32 scale);
vec3* pivot_point_to_local(vec3* out, vec3 point, vec3 position, quat q, f32 scale);
// Object matrix at the pivot point (offset placed by the pose) looking at
// target with up +Z, and its inverse, a view matrix. A target straight above
// or below the pivot point gives non-finite elements.
mat4* pivot_look_at(mat4* out, vec3 offset, vec3 position, quat q, vec3 target, f32 scale);
mat4* pivot_view_look_at(mat4* out, vec3 offset, vec3 position, quat q, vec3 target, f32 scale);

// Rz(-a) * Rx(a) * T(o) with o the offset scaled by s and nudged 0.01 s
// forward and 0.005 s sideways, and a = pi/16; mirror flips the sideways
// nudge and the tilt, for the other hand.
mat4* controller_offset_matrix(mat4* out, vec3 offset, f32 scale, bool mirror);
