/*
 * Builds quaternions and rotation matrices from axes, angles, Euler angles and directions, and
 * turns vectors with them. Matrices are stored column by column, so row r, column c of a mat3 is
 * element 3 * c + r, and both the matrix constructors and the conversions back to quaternions
 * depend on that layout. The mat4 constructors widen a 3x3 block, and the vec4 rotations call the
 * vec3 ones and carry w across. Vectors, matrices and quaternions to read arrive by value, so out
 * may alias them, and no state is kept between calls.
 */
#include "math/qb_math_rotate.h"

#include <cmath>

#include "math/qb_math_matrix.h"
#include "math/qb_math_vec.h"

// The angle is halved because a quaternion acts on a vector twice, as q * v * q*. A quarter turn
// about +Z gives about (0, 0, 0.7071, 0.7071).
quat* quat_from_axis_angle(quat* out, vec3 axis, f32 angle)
{
    f32 half = angle * 0.5f;
    f32 s = sinf(half);
    *out = {axis.x * s, axis.y * s, axis.z * s, cosf(half)};
    return out;
}

// Equals qz(yaw) * q(-Y, pitch) * qx(roll), written out.
quat* quat_from_euler(quat* out, vec3 e)
{
    f32 sp = sinf(e.x * 0.5f), cp = cosf(e.x * 0.5f);
    f32 sr = sinf(e.y * 0.5f), cr = cosf(e.y * 0.5f);
    f32 sy = sinf(e.z * 0.5f), cy = cosf(e.z * 0.5f);
    out->x = cr * sp * sy + cy * sr * cp;
    // Pitch turns about -Y, hence the minus sign: with roll and yaw 0 this is -sin(pitch / 2), and
    // x and z are 0.
    out->y = sr * cp * sy - cy * cr * sp;
    out->z = sy * cp * cr + cy * sr * sp;
    out->w = cy * cp * cr - sy * sr * sp;
    return out;
}

// The trace method on the elements m_rc (row r, column c). The comparisons
// are strict: a trace of exactly 0 takes the diagonal branches, and among
// equal diagonal elements the later axis wins.
static quat* quat_from_rotation(quat* out, f32 m00, f32 m01, f32 m02, f32 m10, f32 m11, f32 m12, f32 m20,
                                f32 m21, f32 m22)
{
    // For a rotation matrix the trace is 4w^2 - 1, so a positive t means |w| > 0.5 and a divisor
    // well away from zero. The identity has t = 3, s = 0.25 and w = 0.25 / 0.25 = 1. This branch
    // returns a positive w, so q and -q come back as the same quaternion.
    f32 t = m00 + m11 + m22;
    if (t > 0.0f) {
        f32 s = 0.5f / sqrtf(t + 1.0f);
        *out = {(m21 - m12) * s, (m02 - m20) * s, (m10 - m01) * s, 0.25f / s};
    } else if (m00 > m11 && m00 > m22) {
        f32 s = 2.0f * sqrtf(1.0f + m00 - m11 - m22);
        *out = {0.25f * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
    } else if (m11 > m22) {
        f32 s = 2.0f * sqrtf(1.0f + m11 - m00 - m22);
        *out = {(m01 + m10) / s, 0.25f * s, (m12 + m21) / s, (m02 - m20) / s};
    } else {
        // Here s is four times |z|. With the trace at or below 0, the largest of x, y and z is at
        // least 0.5 in size, which is why the branch follows the largest diagonal element. A half
        // turn about +Z has diagonal (-1, -1, 1): s = 2 * sqrt(4) = 4, z = 1, w = 0.
        f32 s = 2.0f * sqrtf(1.0f + m22 - m00 - m11);
        *out = {(m02 + m20) / s, (m12 + m21) / s, 0.25f * s, (m10 - m01) / s};
    }
    return out;
}

quat* quat_from_mat3(quat* out, mat3 m)
{
    // The arguments go row by row while the array runs by column, so m01 is e[3], the top of the
    // second column.
    const f32* e = m.m;
    return quat_from_rotation(out, e[0], e[3], e[6], e[1], e[4], e[7], e[2], e[5], e[8]);
}

quat* quat_from_mat4(quat* out, mat4 m)
{
    // Columns are four elements apart; the translation column and the bottom row are not read.
    const f32* e = m.m;
    return quat_from_rotation(out, e[0], e[4], e[8], e[1], e[5], e[9], e[2], e[6], e[10]);
}

quat* quat_from_forward_up(quat* out, vec3 forward, vec3 up)
{
    vec3 l, u;
    // Up cross forward points left: (0, 0, 1) x (1, 0, 0) = (0, 1, 0). If up equals forward the
    // cross product is zero, and the division by its length puts NaN in the quaternion.
    vec3_normalize(&l, *vec3_cross(&l, up, forward));
    // Recomputed instead of using up, so a tilted up still gives perpendicular columns. It has
    // unit length only when forward does.
    vec3_cross(&u, forward, l);
    mat3 m;
    return quat_from_mat3(out, *mat3_from_columns(&m, forward, l, u));
}

quat* quat_look_at(quat* out, vec3 eye, vec3 target, vec3 up)
{
    vec3 f;
    // The frame builder keeps forward as given, so it has to be normalized here. An eye equal to
    // target gives NaN.
    vec3_normalize(&f, *vec3_sub(&f, target, eye));
    return quat_from_forward_up(out, f, up);
}

// Up is kept and forward only fixes the heading: its part along up is dropped. Forward (1, 0, 1)
// with up (0, 0, 1) gives l = (0, 1, 0) and f = (1, 0, 0). Up must be unit length, and forward
// must not be parallel to it.
quat* quat_from_up_forward(quat* out, vec3 forward, vec3 up)
{
    vec3 l, f;
    vec3_normalize(&l, *vec3_cross(&l, up, forward));
    vec3_cross(&f, l, up);
    mat3 m;
    return quat_from_mat3(out, *mat3_from_columns(&m, f, l, up));
}

// This is the inverse rotation only for a unit quaternion, since no division by the squared length
// takes place.
quat* quat_conjugate(quat* out, quat q)
{
    *out = {-q.x, -q.y, -q.z, q.w};
    return out;
}

quat* quat_mul(quat* out, quat a, quat b)
{
    out->x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
    out->y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
    out->z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
    out->w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    return out;
}

quat* quat_mul_assign(quat* a, quat b)
{
    // *a is copied into the call before a is overwritten, so the product reads the old value
    // throughout.
    return quat_mul(a, *a, b);
}

quat* quat_rotate_axis_angle(quat* out, quat q, vec3 axis, f32 angle)
{
    quat r;
    return quat_mul(out, q, *quat_from_axis_angle(&r, axis, angle));
}

mat3* mat3_from_quat(mat3* out, quat q)
{
    f32 x = q.x, y = q.y, z = q.z, w = q.w;
    f32* e = out->m;
    // The 1 on the diagonal stands for the squared length, so q must be unit. With q = (0, 0, 0,
    // 2) this gives the identity, while vec3_rotate_quat scales by 4.
    e[0] = 1.0f - 2.0f * (y * y + z * z);
    e[1] = 2.0f * (x * y + z * w);
    e[2] = 2.0f * (x * z - y * w);
    e[3] = 2.0f * (x * y - z * w);
    e[4] = 1.0f - 2.0f * (x * x + z * z);
    e[5] = 2.0f * (y * z + x * w);
    e[6] = 2.0f * (x * z + y * w);
    e[7] = 2.0f * (y * z - x * w);
    e[8] = 1.0f - 2.0f * (x * x + y * y);
    return out;
}

// The 3x3 block b in mat4 form: no translation, element 15 = 1.
static mat4* mat4_from_block(mat4* out, mat3 b)
{
    const f32* e = b.m;
    *out = {{e[0], e[1], e[2], 0, e[3], e[4], e[5], 0, e[6], e[7], e[8], 0, 0, 0, 0, 1}};
    return out;
}

mat4* mat4_from_quat(mat4* out, quat q)
{
    mat3 r;
    return mat4_from_block(out, *mat3_from_quat(&r, q));
}

mat3* mat3_rotation_quat(mat3* out, quat q)
{
    mat3 identity;
    return mat3_mul_quat(out, q, *mat3_identity(&identity));
}

mat4* mat4_rotation_quat(mat4* out, quat q)
{
    mat4 identity;
    return mat4_mul_quat(out, q, *mat4_identity(&identity));
}

mat3* mat3_mul_quat(mat3* out, quat q, mat3 m)
{
    mat3 r;
    // R(q) stands on the right, so a column vector is turned by q first and then transformed by m.
    return mat3_mul(out, m, *mat3_from_quat(&r, q));
}

mat4* mat4_mul_quat(mat4* out, quat q, mat4 m)
{
    mat4 r;
    return mat4_mul(out, m, *mat4_from_quat(&r, q));
}

mat2* mat2_rotation(mat2* out, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    *out = {{c, s, -s, c}};
    return out;
}

mat3* mat3_rotation_x(mat3* out, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    *out = {{1, 0, 0, 0, c, s, 0, -s, c}};
    return out;
}

// A positive angle turns +Z toward +X: a quarter turn takes (1, 0, 0) to (0, 0, -1). Upward pitch
// is therefore a negative angle here.
mat3* mat3_rotation_y(mat3* out, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    *out = {{c, 0, -s, 0, 1, 0, s, 0, c}};
    return out;
}

mat3* mat3_rotation_z(mat3* out, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    *out = {{c, s, 0, -s, c, 0, 0, 0, 1}};
    return out;
}

mat3* mat3_rotation_axis_angle(mat3* out, vec3 axis, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    // Rodrigues' formula: k weights the part along the axis, c the vector itself and s the cross
    // product with the axis.
    f32 k = 1.0f - c;
    f32 x = axis.x, y = axis.y, z = axis.z;
    *out = {{x * x * k + c, x * y * k + z * s, x * z * k - y * s, x * y * k - z * s, y * y * k + c,
             y * z * k + x * s, x * z * k + y * s, y * z * k - x * s, z * z * k + c}};
    return out;
}

mat3* mat3_rotation_euler(mat3* out, vec3 e)
{
    f32 sp = sinf(e.x), cp = cosf(e.x);
    f32 sr = sinf(e.y), cr = cosf(e.y);
    f32 sy = sinf(e.z), cy = cosf(e.z);
    *out = {{cp * cy, cp * sy, sp, -sr * sp * cy - sy * cr, cy * cr - sr * sy * sp, sr * cp,
             sy * sr - cy * sp * cr, -sy * sp * cr - cy * sr, cp * cr}};
    return out;
}

mat4* mat4_rotation_x(mat4* out, f32 a)
{
    mat3 r;
    return mat4_from_block(out, *mat3_rotation_x(&r, a));
}

mat4* mat4_rotation_y(mat4* out, f32 a)
{
    mat3 r;
    return mat4_from_block(out, *mat3_rotation_y(&r, a));
}

mat4* mat4_rotation_z(mat4* out, f32 a)
{
    mat3 r;
    return mat4_from_block(out, *mat3_rotation_z(&r, a));
}

mat4* mat4_rotation_axis_angle(mat4* out, vec3 axis, f32 a)
{
    mat3 r;
    return mat4_from_block(out, *mat3_rotation_axis_angle(&r, axis, a));
}

mat4* mat4_rotation_euler(mat4* out, vec3 e)
{
    mat3 r;
    return mat4_from_block(out, *mat3_rotation_euler(&r, e));
}

vec2 vec2_rotate(vec2 v, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

vec3* vec3_rotate_x(vec3* out, vec3 v, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    return vec3_set(out, v.x, v.y * c - v.z * s, v.y * s + v.z * c);
}

vec3* vec3_rotate_y(vec3* out, vec3 v, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    return vec3_set(out, v.x * c + v.z * s, v.y, v.z * c - v.x * s);
}

vec3* vec3_rotate_z(vec3* out, vec3 v, f32 a)
{
    f32 c = cosf(a), s = sinf(a);
    return vec3_set(out, v.x * c - v.y * s, v.x * s + v.y * c, v.z);
}

// The rotation of v by the quaternion (u, w) = (axis sin(a/2), cos(a/2)):
// t = u x v + w v; v + 2 (u x t).
vec3* vec3_rotate_axis_angle(vec3* out, vec3 v, vec3 axis, f32 a)
{
    f32 half = a * 0.5f;
    vec3 u, t, wv, ut;
    // A quarter turn of (1, 0, 0) about +Z: u = (0, 0, 0.7071), t = (0.7071, 0.7071, 0), u x t =
    // (-0.5, 0.5, 0), and v plus twice that is (0, 1, 0).
    vec3_mul_scalar(&u, axis, sinf(half));
    vec3_mul_scalar(&wv, v, cosf(half));
    vec3_add(&t, *vec3_cross(&t, u, v), wv);
    vec3_cross(&ut, u, t);
    vec3_mul_scalar(&ut, ut, 2.0f);
    return vec3_add(out, v, ut);
}

vec3* vec3_rotate_euler(vec3* out, vec3 v, vec3 e)
{
    f32 sp = sinf(e.x), cp = cosf(e.x);
    f32 sr = sinf(e.y), cr = cosf(e.y);
    f32 sy = sinf(e.z), cy = cosf(e.z);
    // Roll step: about +X by -roll.
    vec3 r = {v.x, v.y * cr + v.z * sr, v.z * cr - v.y * sr};
    // Pitch step: about +Y by pitch, then the whole vector negated.
    vec3 p = {-r.x * cp - r.z * sp, -r.y, r.x * sp - r.z * cp};
    // Yaw step: about +Z by yaw.
    return vec3_set(out, p.x * cy - p.y * sy, p.x * sy + p.y * cy, p.z);
}

// 2 (u.v) u + (w^2 - u.u) v + 2 w (u x v), with u the vector part of q.
vec3* vec3_rotate_quat(vec3* out, vec3 v, quat q)
{
    vec3 u = {q.x, q.y, q.z};
    f32 along = 2.0f * vec3_dot(u, v);
    // For a unit q turning by angle a, keep is cos(a) and turn * c is sin(a) times axis x v.
    f32 keep = q.w * q.w - vec3_dot(u, u);
    f32 turn = 2.0f * q.w;
    vec3 c;
    vec3_cross(&c, u, v);
    return vec3_set(out, along * u.x + keep * v.x + turn * c.x, along * u.y + keep * v.y + turn * c.y,
                    along * u.z + keep * v.z + turn * c.z);
}

vec3* quat_rotate_vec3(vec3* out, quat q, vec3 v)
{
    return vec3_rotate_quat(out, v, q);
}

vec3* vec3_euler_from_direction(vec3* out, vec3 d)
{
    // Handled apart because atan2f tells signed zeros apart: an x of -0 would give a yaw of pi or
    // -pi. A zero d counts as pointing up.
    if (d.x == 0.0f && d.y == 0.0f) {
        f32 quarter = MATH_PI * 0.5f;
        return vec3_set(out, d.z >= 0.0f ? quarter : -quarter, 0.0f, 0.0f);
    }
    f32 h = sqrtf(d.x * d.x + d.y * d.y);
    f32 yaw = atan2f(d.y, d.x);
    // Only ratios matter, so d need not be unit length: (1, 0, 1) has h = 1 and gives pitch pi/4,
    // yaw 0.
    return vec3_set(out, atan2f(d.z, h), 0.0f, yaw);
}

static vec4* vec4_with_w(vec4* out, vec3 xyz, f32 w)
{
    return vec4_set(out, xyz.x, xyz.y, xyz.z, w);
}

vec4* vec4_rotate_x(vec4* out, vec4 v, f32 a)
{
    vec3 r;
    return vec4_with_w(out, *vec3_rotate_x(&r, {v.x, v.y, v.z}, a), v.w);
}

vec4* vec4_rotate_y(vec4* out, vec4 v, f32 a)
{
    vec3 r;
    return vec4_with_w(out, *vec3_rotate_y(&r, {v.x, v.y, v.z}, a), v.w);
}

vec4* vec4_rotate_z(vec4* out, vec4 v, f32 a)
{
    vec3 r;
    return vec4_with_w(out, *vec3_rotate_z(&r, {v.x, v.y, v.z}, a), v.w);
}

vec4* vec4_rotate_axis_angle(vec4* out, vec4 v, vec3 axis, f32 a)
{
    vec3 r;
    return vec4_with_w(out, *vec3_rotate_axis_angle(&r, {v.x, v.y, v.z}, axis, a), v.w);
}

vec4* vec4_rotate_euler(vec4* out, vec4 v, vec3 e)
{
    vec3 r;
    return vec4_with_w(out, *vec3_rotate_euler(&r, {v.x, v.y, v.z}, e), v.w);
}

vec4* vec4_rotate_quat(vec4* out, vec4 v, quat q)
{
    vec3 r;
    return vec4_with_w(out, *vec3_rotate_quat(&r, {v.x, v.y, v.z}, q), v.w);
}
