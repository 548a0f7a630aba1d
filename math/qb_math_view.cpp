/*
 * Builds and tests the side planes of a view, converts between screen and world points, and
 * composes the transforms that seat a model on a posed pivot. For culling, frustum_side_planes
 * makes planes around +X, frustum_transform carries them into the world and frustum_sphere_visible
 * tests against them. The turned, swapped and pitched forms multiply one constant onto
 * pivot_matrix or its inverse, while the look-at forms take their eye from pivot_point_to_world.
 * No state is kept between calls.
 */
#include "math/qb_math_view.h"

#include <cmath>

#include "math/qb_math_camera.h"
#include "math/qb_math_geometry.h"
#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"

// Indexes both arrays of FrustumPlanes, so the order must match the header's and FRUSTUM_SIDES
// must stay 4, their length.
enum FrustumSide {
    FRUSTUM_LEFT,
    FRUSTUM_RIGHT,
    FRUSTUM_TOP,
    FRUSTUM_BOTTOM,
    FRUSTUM_SIDES
};

// +Y is left and +Z up. For left = -pi/4 the point is (0.707, 0.707, 0) and the normal (0.707,
// -0.707, 0): they are perpendicular, and forward (1, 0, 0) scores +0.707, inside.
FrustumPlanes* frustum_side_planes(FrustumPlanes* out, f32 left, f32 right, f32 up, f32 down)
{
    f32 cl = cosf(left), sl = sinf(left);
    f32 cr = cosf(right), sr = sinf(right);
    f32 cu = cosf(up), su = sinf(up);
    f32 cd = cosf(down), sd = sinf(down);
    out->points[FRUSTUM_LEFT] = {cl, -sl, 0};
    out->points[FRUSTUM_RIGHT] = {cr, -sr, 0};
    out->points[FRUSTUM_TOP] = {cu, 0, su};
    out->points[FRUSTUM_BOTTOM] = {cd, 0, sd};
    out->normals[FRUSTUM_LEFT] = {-sl, -cl, 0};
    out->normals[FRUSTUM_RIGHT] = {sr, cr, 0};
    out->normals[FRUSTUM_TOP] = {su, 0, -cu};
    out->normals[FRUSTUM_BOTTOM] = {-sd, 0, cd};
    return out;
}

// Normals are directions, so they skip the translation. planes is a copy, so out may be the very
// object it was copied from.
FrustumPlanes* frustum_transform(FrustumPlanes* out, FrustumPlanes planes, vec3 position, quat q)
{
    for (int i = 0; i < FRUSTUM_SIDES; ++i) {
        vec3 p;
        vec3_rotate_quat(&p, planes.points[i], q);
        vec3_add(&out->points[i], p, position);
    }
    for (int i = 0; i < FRUSTUM_SIDES; ++i)
        vec3_rotate_quat(&out->normals[i], planes.normals[i], q);
    return out;
}

bool frustum_sphere_visible(FrustumPlanes planes, vec3 center, f32 radius)
{
    for (int i = 0; i < FRUSTUM_SIDES; ++i) {
        vec3 rel;
        vec3_sub(&rel, center, planes.points[i]);
        // The dot product is the signed distance from the plane, positive inside: -2 with radius
        // 1.5 gives -0.5 and culls, while a sphere just touching gives 0 and stays. Near a corner
        // a sphere outside the volume can still pass all four tests.
        if (vec3_dot(rel, planes.normals[i]) + radius < 0.0f)
            return false;
    }
    return true;
}

vec3* screen_point_to_ray(vec3* out, f32 u, f32 v, vec3 origin, mat4 view_inverse, mat4 projection_inverse)
{
    f32 x = 2.0f * u - 1.0f;
    f32 y = 2.0f * v - 1.0f;
    vec4 h, d;
    mat4_mul_vec4(&h, projection_inverse, {x, y, -1.0f, 1.0f});
    // Only x and y of the unprojected point are used, over a fixed depth of -1. With w = 0 the
    // view's translation drops out, leaving a pure direction; the eye position comes from origin
    // instead.
    mat4_mul_vec4(&d, view_inverse, {h.x, h.y, -1.0f, 0.0f});
    vec3 dir;
    vec3_normalize(&dir, {d.x, d.y, d.z});
    return vec3_add(out, origin, dir);
}

vec3* screen_point_to_plane(vec3* out, f32 u, f32 v, vec3 n, f32 d, vec3 origin, mat4 view_inverse,
                            mat4 projection_inverse)
{
    vec3 q, dir;
    screen_point_to_ray(&q, u, v, origin, view_inverse, projection_inverse);
    vec3_sub(&dir, q, origin);
    return vec3_ray_plane(out, origin, dir, n, d);
}

// The result spans -1 to 1 across the view, not the 0 to 1 that screen_point_to_ray takes. k.w is
// not tested: 0 gives non-finite values, and a negative one mirrors the point through the centre.
vec2 world_to_screen(vec3 p, mat4 view, mat4 projection)
{
    vec4 c, k;
    mat4_mul_vec4(&c, view, {p.x, p.y, p.z, 1.0f});
    mat4_mul_vec4(&k, projection, c);
    return {k.x / k.w, k.y / k.w};
}

// The fixed axis changes of the turned, swapped and pitched forms.
static const mat4 PIVOT_HALF_TURN = {{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
// Symmetric as well as orthogonal, so it is its own inverse, like the half turn; one constant
// serves both directions.
static const mat4 PIVOT_SWAP = {{0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}};
static const mat4 PIVOT_PITCH_UP = {{0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1}};
// The transpose of the pitch up, which for a rotation is its inverse: x goes to -z and z to +x.
static const mat4 PIVOT_PITCH_DOWN = {{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}};

// scale stretches only the offset; the matrix itself never scales the model. With no rotation,
// position (10, 0, 0), offset (1, 0, 0) and scale 2, the model's origin lands at (12, 0, 0).
mat4* pivot_matrix(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    vec3 scaled;
    vec3_mul_scalar(&scaled, offset, scale);
    mat4 m;
    mat4_translation(&m, position);
    mat4_rotate_quat(&m, m, q);
    return mat4_translate(out, m, scaled);
}

// T(-offset * scale) * R(q*) * T(-position).
mat4* pivot_matrix_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    vec3 back, away;
    vec3_mul_scalar(&back, offset, scale);
    vec3_negate(&back, back);
    vec3_negate(&away, position);
    // The conjugate equals the inverse only for a unit quaternion.
    quat inverse;
    quat_conjugate(&inverse, q);
    mat4 m;
    mat4_translation(&m, back);
    mat4_rotate_quat(&m, m, inverse);
    return mat4_translate(out, m, away);
}

mat4* pivot_matrix_turned(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    mat4 m;
    return mat4_mul(out, *pivot_matrix(&m, offset, position, q, scale), PIVOT_HALF_TURN);
}

// Inverting a product reverses its order, so the constant moves to the left here and in the other
// inverse forms.
mat4* pivot_matrix_turned_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    mat4 m;
    return mat4_mul(out, PIVOT_HALF_TURN, *pivot_matrix_inverse(&m, offset, position, q, scale));
}

mat4* pivot_matrix_swapped(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    mat4 m;
    return mat4_mul(out, *pivot_matrix(&m, offset, position, q, scale), PIVOT_SWAP);
}

mat4* pivot_matrix_swapped_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    mat4 m;
    return mat4_mul(out, PIVOT_SWAP, *pivot_matrix_inverse(&m, offset, position, q, scale));
}

mat4* pivot_matrix_pitched(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    mat4 m;
    return mat4_mul(out, *pivot_matrix(&m, offset, position, q, scale), PIVOT_PITCH_UP);
}

// A quarter turn is not its own inverse, hence the second constant.
mat4* pivot_matrix_pitched_inverse(mat4* out, vec3 offset, vec3 position, quat q, f32 scale)
{
    mat4 m;
    return mat4_mul(out, PIVOT_PITCH_DOWN, *pivot_matrix_inverse(&m, offset, position, q, scale));
}

vec3* pivot_point_to_world(vec3* out, vec3 point, vec3 position, quat q, f32 scale)
{
    vec3 p;
    vec3_mul_scalar(&p, point, scale);
    vec3_rotate_quat(&p, p, q);
    return vec3_add(out, position, p);
}

// Undoes the steps of pivot_point_to_world in reverse order; scale must not be 0.
vec3* pivot_point_to_local(vec3* out, vec3 point, vec3 position, quat q, f32 scale)
{
    vec3 p;
    quat inverse;
    vec3_sub(&p, point, position);
    vec3_rotate_quat(&p, p, *quat_conjugate(&inverse, q));
    return vec3_div_scalar(out, p, scale);
}

// With up +Z the look-at's left axis normalize(up x f) is normalize((-f.y,
// f.x, 0)), so the pivot forms are the look-at matrices from the pivot point.
static const vec3 PIVOT_UP = {0, 0, 1};

// q only helps to place the eye; the resulting orientation comes from target and PIVOT_UP.
mat4* pivot_look_at(mat4* out, vec3 offset, vec3 position, quat q, vec3 target, f32 scale)
{
    vec3 eye;
    pivot_point_to_world(&eye, offset, position, q, scale);
    return mat4_look_at(out, eye, target, PIVOT_UP);
}

mat4* pivot_view_look_at(mat4* out, vec3 offset, vec3 position, quat q, vec3 target, f32 scale)
{
    vec3 eye;
    pivot_point_to_world(&eye, offset, position, q, scale);
    return mat4_view_look_at(out, eye, target, PIVOT_UP);
}

// pi / 16 in single precision.
static const f32 CONTROLLER_TILT = 0.19634955f;

// The translation is multiplied on last, so it acts on a point first and the offset runs along the
// tilted axes. mirror leaves offset itself as given.
mat4* controller_offset_matrix(mat4* out, vec3 offset, f32 scale, bool mirror)
{
    f32 side = mirror ? -0.5f : 0.5f;
    f32 tilt = mirror ? -CONTROLLER_TILT : CONTROLLER_TILT;
    f32 nudge = 0.01f * scale;
    vec3 o = {offset.x * scale + nudge, offset.y * scale + nudge * side, offset.z * scale};
    mat4 m;
    mat4_rotation_z(&m, -tilt);
    mat4_rotate_x(&m, m, tilt);
    return mat4_translate(out, m, o);
}
