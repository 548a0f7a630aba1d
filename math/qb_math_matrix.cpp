#include "math/qb_math_matrix.h"

#include <cmath>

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

// out(r, c) = sum over k of a(r, k) * b(k, c); the inputs are copies, so out
// may be either of them.
template <int N>
static void mat_mul_elements(f32* out, const f32* a, const f32* b)
{
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < N; ++r) {
            f32 sum = a[r] * b[c * N];
            for (int k = 1; k < N; ++k)
                sum = sum + a[k * N + r] * b[c * N + k];
            out[c * N + r] = sum;
        }
    }
}

mat3* mat3_mul(mat3* out, mat3 a, mat3 b)
{
    mat_mul_elements<3>(out->m, a.m, b.m);
    return out;
}

mat3* mat3_mul_assign(mat3* a, mat3 b)
{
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
