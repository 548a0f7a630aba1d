/*
 * Turns an eye or a direction plus an up hint into a Frame of three axes, then writes those axes
 * as matrix columns to place an object or as matrix rows to form a view. Target-based functions
 * first derive a unit forward, then share the frame construction of the forward-based ones. The
 * projections use no Frame but assume its axis order: x is depth, y left, z up.
 */
#include "math/qb_math_camera.h"

#include <cmath>

#include "math/qb_math_matrix.h"
#include "math/qb_math_vec.h"

struct Frame {
    vec3 forward, left, up;
};

// l = normalize(up x forward), u = forward x l, with forward as given.
static Frame frame_from_forward(vec3 forward, vec3 up)
{
    Frame f;
    f.forward = forward;
    vec3_normalize(&f.left, *vec3_cross(&f.left, up, forward));
    // Recomputing up makes it perpendicular to both other axes even when the caller's up is
    // tilted. Its length equals that of forward, because left is a unit vector at right angles to
    // forward.
    vec3_cross(&f.up, forward, f.left);
    return f;
}

static Frame frame_toward(vec3 eye, vec3 target, vec3 up)
{
    vec3 forward;
    vec3_normalize(&forward, *vec3_sub(&forward, target, eye));
    return frame_from_forward(forward, up);
}

static mat4* object_matrix(mat4* out, const Frame& f, vec3 position)
{
    return mat4_from_columns(out, {f.forward.x, f.forward.y, f.forward.z, 0},
                             {f.left.x, f.left.y, f.left.z, 0}, {f.up.x, f.up.y, f.up.z, 0},
                             {position.x, position.y, position.z, 1});
}

// Rows forward, left, up, and column 3 = (t, 1).
static mat4* view_matrix(mat4* out, const Frame& f, vec3 t)
{
    const vec3& a = f.forward;
    const vec3& b = f.left;
    const vec3& c = f.up;
    return mat4_from_columns(out, {a.x, b.x, c.x, 0}, {a.y, b.y, c.y, 0}, {a.z, b.z, c.z, 0},
                             {t.x, t.y, t.z, 1});
}

mat4* mat4_look_at(mat4* out, vec3 eye, vec3 target, vec3 up)
{
    return object_matrix(out, frame_toward(eye, target, up), eye);
}

mat4* mat4_look_at_basis(mat4* out, vec3 eye, vec3 target, vec3 up, mat3* basis)
{
    Frame f = frame_toward(eye, target, up);
    vec3 right;
    // f x u = -l, so forward, up, right is a right-handed set; left as the third column would make
    // the basis a mirror.
    mat3_from_columns(basis, f.forward, f.up, *vec3_negate(&right, f.left));
    return object_matrix(out, f, eye);
}

vec3* vec3_add_in_basis(vec3* acc, vec3 v, mat3 basis)
{
    // Elements 6 to 8 hold -l, hence the minus on v.y: with l along +y, b[7] is -1 and v.y = 3
    // raises acc->y by 3.
    const f32* b = basis.m;
    return vec3_set(acc, acc->x + v.x * b[0] - v.y * b[6] + v.z * b[3],
                    acc->y + v.x * b[1] - v.y * b[7] + v.z * b[4],
                    acc->z + v.x * b[2] - v.y * b[8] + v.z * b[5]);
}

mat4* mat4_basis_from_forward(mat4* out, vec3 forward, vec3 up)
{
    return object_matrix(out, frame_from_forward(forward, up), {0, 0, 0});
}

mat4* mat4_view_look_at(mat4* out, vec3 eye, vec3 target, vec3 up)
{
    Frame f = frame_toward(eye, target, up);
    vec3 t = {-vec3_dot(f.forward, eye), -vec3_dot(f.left, eye), -vec3_dot(f.up, eye)};
    return view_matrix(out, f, t);
}

mat4* mat4_view_from_forward(mat4* out, vec3 forward, vec3 up)
{
    return view_matrix(out, frame_from_forward(forward, up), {0, 0, 0});
}

// View x (depth) becomes clip w; view y spreads clip x, view z clip y; clip z
// is the constant near, so NDC depth is near / depth.
mat4* mat4_perspective_fov(mat4* out, f32 left, f32 right, f32 up, f32 down, f32 near)
{
    f32 tl = tanf(left), tr = tanf(right), tu = tanf(up), td = tanf(down);
    f32 width = tr - tl;
    f32 height = tu - td;
    return mat4_from_columns(out, {-(tl + tr) / width, (tu + td) / height, 0, 1}, {-2.0f / width, 0, 0, 0},
                             {0, -2.0f / height, 0, 0}, {0, 0, near, 0});
}

mat4* mat4_perspective(mat4* out, f32 fov, f32 aspect, f32 near)
{
    // The aspect scales the angle, not its tangent: fov 1 and aspect 1.5 give edges at 0.75 and
    // 0.5 radians, whose tangents have a ratio near 1.71.
    f32 horizontal = fov * aspect;
    return mat4_perspective_fov(out, horizontal * -0.5f, horizontal * 0.5f, fov * 0.5f, fov * -0.5f, near);
}

mat4* mat4_orthographic(mat4* out, f32 width, f32 height, f32 near, f32 far)
{
    // With near 1 and far 5, d is 4 and depth is 1.25 - x / 4: 1 at x = 1, 0 at x = 5. Equal
    // planes divide by zero.
    f32 d = far - near;
    return mat4_from_columns(out, {0, 0, -1.0f / d, 0}, {-2.0f / width, 0, 0, 0}, {0, -2.0f / height, 0, 0},
                             {0, 0, near / d + 1.0f, 1});
}
