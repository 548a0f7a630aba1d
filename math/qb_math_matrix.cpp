/*
 * Builds matrices and combines them through a few size-generic helpers for products, transposes
 * and determinants. Most apply operations follow one path: fill a local matrix T with a
 * constructor or a rotation builder, then multiply m by it. Public functions take matrices by
 * value and hand the copies to pointer-based helpers, which is what permits writing the result
 * over an operand. The inverse is assembled from determinants of 3x3 minors.
 */
#include "math/qb_math_matrix.h"

#include <algorithm>

#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"

mat3* mat3_identity(mat3* out)
{
    *out = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    return out;
}

mat3* mat3_from_columns(mat3* out, vec3 a, vec3 b, vec3 c)
{
    *out = {{a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z}};
    return out;
}

mat4* mat4_identity(mat4* out)
{
    *out = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    return out;
}

mat4* mat4_from_columns(mat4* out, vec4 a, vec4 b, vec4 c, vec4 d)
{
    *out = {{a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w, c.x, c.y, c.z, c.w, d.x, d.y, d.z, d.w}};
    return out;
}

// The offset fills elements 12 to 14, the top of the last column, so it takes effect on vectors
// with w = 1 and vanishes for directions with w = 0.
mat4* mat4_translation(mat4* out, vec3 v)
{
    *out = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, v.x, v.y, v.z, 1}};
    return out;
}

mat2* mat2_scaling(mat2* out, f32 s)
{
    *out = {{s, 0, 0, s}};
    return out;
}

mat3* mat3_scaling(mat3* out, f32 s)
{
    *out = {{s, 0, 0, 0, s, 0, 0, 0, s}};
    return out;
}

mat4* mat4_scaling(mat4* out, f32 s)
{
    *out = {{s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1}};
    return out;
}

mat4* mat4_zero(mat4* out)
{
    *out = {};
    return out;
}

// out(r, c) = sum over k of a(r, k) * b(k, c); the inputs are copies, so out
// may be either of them.
template <int N>
static void mat_mul_elements(f32* out, const f32* a, const f32* b)
{
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < N; ++r) {
            // Starting from the first product and adding in rising k fixes the rounding; another
            // order could change the last bits of the result.
            f32 sum = a[r] * b[c * N];
            for (int k = 1; k < N; ++k)
                sum = sum + a[k * N + r] * b[c * N + k];
            out[c * N + r] = sum;
        }
    }
}

static mat2* mat2_mul(mat2* out, mat2 a, mat2 b)
{
    mat_mul_elements<2>(out->m, a.m, b.m);
    return out;
}

mat3* mat3_mul(mat3* out, mat3 a, mat3 b)
{
    mat_mul_elements<3>(out->m, a.m, b.m);
    return out;
}

mat3* mat3_mul_assign(mat3* a, mat3 b)
{
    // The second argument is copied before the call writes through a, so the old elements stay
    // readable throughout the product.
    return mat3_mul(a, *a, b);
}

mat4* mat4_mul(mat4* out, mat4 a, mat4 b)
{
    mat_mul_elements<4>(out->m, a.m, b.m);
    return out;
}

mat4* mat4_mul_assign(mat4* a, mat4 b)
{
    return mat4_mul(a, *a, b);
}

vec3* mat3_mul_vec3(vec3* out, mat3 m, vec3 v)
{
    const f32* e = m.m;
    return vec3_set(out, e[0] * v.x + e[3] * v.y + e[6] * v.z, e[1] * v.x + e[4] * v.y + e[7] * v.z,
                    e[2] * v.x + e[5] * v.y + e[8] * v.z);
}

vec4* mat4_mul_vec4(vec4* out, mat4 m, vec4 v)
{
    const f32* e = m.m;
    return vec4_set(out, e[0] * v.x + e[4] * v.y + e[8] * v.z + e[12] * v.w,
                    e[1] * v.x + e[5] * v.y + e[9] * v.z + e[13] * v.w,
                    e[2] * v.x + e[6] * v.y + e[10] * v.z + e[14] * v.w,
                    e[3] * v.x + e[7] * v.y + e[11] * v.z + e[15] * v.w);
}

template <int N>
static void mat_transpose_elements(f32* out, const f32* m)
{
    for (int c = 0; c < N; ++c) {
        // Reads and writes cross the diagonal, so out must not overlap m; the wrappers ensure this
        // by passing the address of their own copy.
        for (int r = 0; r < N; ++r)
            out[c * N + r] = m[r * N + c];
    }
}

mat2* mat2_transpose(mat2* out, mat2 m)
{
    mat_transpose_elements<2>(out->m, m.m);
    return out;
}

mat3* mat3_transpose(mat3* out, mat3 m)
{
    mat_transpose_elements<3>(out->m, m.m);
    return out;
}

mat4* mat4_transpose(mat4* out, mat4 m)
{
    mat_transpose_elements<4>(out->m, m.m);
    return out;
}

// The Leibniz sum over every permutation s of the columns, in lexicographic
// order: sign(s) * m(0, s0) * m(1, s1) * ... with m(r, c) = e[c * N + r].
template <int N>
static f32 permutation_determinant(const f32* e)
{
    int perm[N];
    // The ascending start matters: std::next_permutation returns false once it wraps to sorted
    // order, so starting elsewhere would leave terms out.
    for (int i = 0; i < N; ++i)
        perm[i] = i;
    f32 sum = 0.0f;
    do {
        int inversions = 0;
        for (int i = 0; i < N; ++i) {
            // An odd number of out-of-order pairs makes the term negative. For N = 3, the order 1,
            // 0, 2 has one such pair and contributes -e[3] * e[1] * e[8].
            for (int j = i + 1; j < N; ++j)
                inversions += perm[i] > perm[j];
        }
        f32 product = inversions % 2 ? -1.0f : 1.0f;
        for (int r = 0; r < N; ++r)
            product = product * e[perm[r] * N + r];
        sum = sum + product;
    } while (std::next_permutation(perm, perm + N));
    return sum;
}

f32 mat4_determinant(mat4 m)
{
    return permutation_determinant<4>(m.m);
}

// (-1)^(row + col) times the determinant of m without that row and column.
static f32 mat4_cofactor(const mat4& m, int row, int col)
{
    f32 minor[9];
    int k = 0;
    for (int c = 0; c < 4; ++c) {
        if (c == col)
            continue;
        for (int r = 0; r < 4; ++r) {
            // Walking columns outside and rows inside keeps the minor column-major, as
            // permutation_determinant expects; skipping one of each leaves exactly 9 elements.
            if (r != row)
                minor[k++] = m.m[c * 4 + r];
        }
    }
    f32 d = permutation_determinant<3>(minor);
    return (row + col) % 2 ? -d : d;
}

mat4* mat4_inverse(mat4* out, mat4 m)
{
    f32 det = mat4_determinant(m);
    // The identity returned here looks like any other result, so a caller that must detect a
    // singular matrix has to test the determinant itself. A tiny non-zero determinant still goes
    // on to the division.
    if (det == 0.0f)
        return mat4_identity(out);
    f32 inv = 1.0f / det;
    for (int c = 0; c < 4; ++c) {
        // Row and column are swapped in the cofactor call, which gives the transpose the adjugate
        // needs. For a translation by v, element 12 comes from cofactor (3, 0), which is -v.x.
        for (int r = 0; r < 4; ++r)
            out->m[c * 4 + r] = mat4_cofactor(m, c, r) * inv;
    }
    return out;
}

mat2* mat2_scale(mat2* out, mat2 m, f32 s)
{
    mat2 t;
    return mat2_mul(out, m, *mat2_scaling(&t, s));
}

mat3* mat3_scale(mat3* out, mat3 m, f32 s)
{
    mat3 t;
    return mat3_mul(out, m, *mat3_scaling(&t, s));
}

mat4* mat4_scale(mat4* out, mat4 m, f32 s)
{
    mat4 t;
    return mat4_mul(out, m, *mat4_scaling(&t, s));
}

mat2* mat2_rotate(mat2* out, mat2 m, f32 a)
{
    mat2 t;
    return mat2_mul(out, m, *mat2_rotation(&t, a));
}

mat3* mat3_rotate_x(mat3* out, mat3 m, f32 a)
{
    mat3 t;
    return mat3_mul(out, m, *mat3_rotation_x(&t, a));
}

mat3* mat3_rotate_y(mat3* out, mat3 m, f32 a)
{
    mat3 t;
    return mat3_mul(out, m, *mat3_rotation_y(&t, a));
}

mat3* mat3_rotate_z(mat3* out, mat3 m, f32 a)
{
    mat3 t;
    return mat3_mul(out, m, *mat3_rotation_z(&t, a));
}

mat3* mat3_rotate_axis_angle(mat3* out, mat3 m, vec3 axis, f32 a)
{
    mat3 t;
    return mat3_mul(out, m, *mat3_rotation_axis_angle(&t, axis, a));
}

mat3* mat3_rotate_euler(mat3* out, mat3 m, vec3 e)
{
    mat3 t;
    return mat3_mul(out, m, *mat3_rotation_euler(&t, e));
}

mat3* mat3_rotate_quat(mat3* out, mat3 m, quat q)
{
    // No local T is built here; the work goes to mat3_mul_quat, which takes the quaternion before
    // the matrix.
    return mat3_mul_quat(out, q, m);
}

mat4* mat4_rotate_x(mat4* out, mat4 m, f32 a)
{
    mat4 t;
    // Successive calls on one matrix append on the right: mat4_translate followed by this gives m
    // * T * R, so a point is rotated first and translated afterwards.
    return mat4_mul(out, m, *mat4_rotation_x(&t, a));
}

mat4* mat4_rotate_y(mat4* out, mat4 m, f32 a)
{
    mat4 t;
    return mat4_mul(out, m, *mat4_rotation_y(&t, a));
}

mat4* mat4_rotate_z(mat4* out, mat4 m, f32 a)
{
    mat4 t;
    return mat4_mul(out, m, *mat4_rotation_z(&t, a));
}

mat4* mat4_rotate_axis_angle(mat4* out, mat4 m, vec3 axis, f32 a)
{
    mat4 t;
    return mat4_mul(out, m, *mat4_rotation_axis_angle(&t, axis, a));
}

mat4* mat4_rotate_euler(mat4* out, mat4 m, vec3 e)
{
    // The order of the three turns is settled inside mat4_rotation_euler; this function only
    // appends their combined matrix.
    mat4 t;
    return mat4_mul(out, m, *mat4_rotation_euler(&t, e));
}

mat4* mat4_rotate_quat(mat4* out, mat4 m, quat q)
{
    return mat4_mul_quat(out, q, m);
}

mat4* mat4_translate(mat4* out, mat4 m, vec3 v)
{
    mat4 t;
    // If column 0 of m is (0, 1, 0, 0) and column 3 is (5, 0, 0, 1), then v = (2, 0, 0) moves
    // column 3 to (5, 2, 0, 1): a local x step becomes a world y step.
    return mat4_mul(out, m, *mat4_translation(&t, v));
}
