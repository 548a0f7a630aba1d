/*
 * Checks matrix, camera and colour functions against hand-worked values and against one another,
 * with seeded random input where one example would prove little. The math calls write through a
 * destination pointer, and many are dereferenced on return so that one result feeds the next call
 * or expectation. Matrices are column-major and act on column vectors, so a product applies its
 * right factor first. The camera tests take +X as forward, +Y as left and +Z as up, and check
 * projections after the division by w. Tests share constants and helpers but no changing state, so
 * their order is free.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "math/qb_math_camera.h"
#include "math/qb_math_colour.h"
#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"

namespace {

// A quarter turn in radians, rounded to f32. Its cosine is tiny but not exactly 0, so results that
// go through it are compared with a tolerance.
const f32 kQuarter = 1.5707964f;

// The element count comes from the size of the array m, so one template serves mat2, mat3 and
// mat4. A tolerance of 0 demands equal values, though 0 and -0 still match, and a NaN element
// fails.
template <typename M>
void expect_mat_near(const M& actual, const M& expected, f32 tol)
{
    for (size_t i = 0; i < sizeof(actual.m) / sizeof(actual.m[0]); ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tol) << "element " << i;
}

void expect_vec3_near(vec3 actual, vec3 expected, f32 tol)
{
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    EXPECT_NEAR(actual.z, expected.z, tol);
}

// The generator is passed by reference so that successive calls go on through its sequence; a copy
// would return the same matrix each time. Nothing keeps the result away from singular, so callers
// that invert must test the determinant.
mat4 random_mat4(std::mt19937& gen)
{
    std::uniform_real_distribution<f32> u(-2, 2);
    mat4 m;
    for (f32& e : m.m)
        e = u(gen);
    return m;
}

mat3 random_mat3(std::mt19937& gen)
{
    std::uniform_real_distribution<f32> u(-2, 2);
    mat3 m;
    for (f32& e : m.m)
        e = u(gen);
    return m;
}

// False as soon as one element is NaN or infinite, which is how the degenerate cases below are
// recognised.
bool all_finite(const mat4& m)
{
    for (f32 e : m.m) {
        if (!std::isfinite(e))
            return false;
    }
    return true;
}

// Takes a view-space point to clip space and divides x, y and z by w. The fourth component
// returned is w before the division. A point with w = 0 has no finite result, so callers must keep
// perspective points off the plane x = 0.
vec4 ndc(mat4 projection, vec3 view_point)
{
    vec4 c;
    mat4_mul_vec4(&c, projection, {view_point.x, view_point.y, view_point.z, 1});
    return {c.x / c.w, c.y / c.w, c.z / c.w, c.w};
}

TEST(MathMatrix, ConstructorsFillColumns)
{
    mat4 t;
    // Column 3 begins at element 12, so the offset must land in 12 to 14. Element 3 belongs to the
    // bottom row and must stay 0, or points would gain a changing w.
    mat4_translation(&t, {4, 5, 6});
    EXPECT_EQ(t.m[12], 4.0f);
    EXPECT_EQ(t.m[13], 5.0f);
    EXPECT_EQ(t.m[14], 6.0f);
    EXPECT_EQ(t.m[15], 1.0f);
    EXPECT_EQ(t.m[3], 0.0f);
    mat4 s;
    mat4_scaling(&s, 3);
    const mat4 expected_scaling = {{3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1}};
    expect_mat_near(s, expected_scaling, 0.0f);
    mat3 s3;
    expect_mat_near(*mat3_scaling(&s3, 2), mat3{{2, 0, 0, 0, 2, 0, 0, 0, 2}}, 0.0f);
    mat2 s2;
    expect_mat_near(*mat2_scaling(&s2, -1), mat2{{-1, 0, 0, -1}}, 0.0f);
    mat4 c;
    mat4_from_columns(&c, {1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16});
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(c.m[i], (f32)(i + 1));
    mat3 c3;
    mat3_from_columns(&c3, {1, 2, 3}, {4, 5, 6}, {7, 8, 9});
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(c3.m[i], (f32)(i + 1));
    // Starts from the filled matrix so that an element mat4_zero missed would still show its old
    // value.
    mat4 z = c;
    mat4_zero(&z);
    for (f32 e : z.m)
        EXPECT_EQ(e, 0.0f);
}

TEST(MathMatrix, ProductsActRightFactorFirst)
{
    // Translate then rotate about +Z: the point (1, 0, 0) goes to (2, 0, 0)
    // and then to (0, 2, 0).
    mat4 r, t, m;
    // The two arguments fill different matrices, so it does not matter which is evaluated first.
    // Both r and t are complete after this statement and are used again for the assigning form.
    mat4_mul(&m, *mat4_rotation_z(&r, kQuarter), *mat4_translation(&t, {1, 0, 0}));
    vec4 p;
    mat4_mul_vec4(&p, m, {1, 0, 0, 1});
    EXPECT_NEAR(p.x, 0.0f, 1e-6f);
    EXPECT_NEAR(p.y, 2.0f, 1e-6f);
    EXPECT_EQ(p.w, 1.0f);
    mat4 assigned = r;
    // Must agree to the last bit with the three-operand product, with the old value as the left
    // factor.
    mat4_mul_assign(&assigned, t);
    expect_mat_near(assigned, m, 0.0f);

    std::mt19937 gen(1);
    mat3 a = random_mat3(gen), b = random_mat3(gen), ab, assigned3 = a;
    // Random factors do not commute in general, so a swapped order would show. Element 5 is column
    // 1, row 2.
    mat3_mul(&ab, a, b);
    // Element (r, c) is row r of a times column c of b.
    EXPECT_NEAR(ab.m[1 * 3 + 2], a.m[2] * b.m[3] + a.m[5] * b.m[4] + a.m[8] * b.m[5], 1e-6f);
    mat3_mul_assign(&assigned3, b);
    expect_mat_near(assigned3, ab, 0.0f);
}

TEST(MathMatrix, Transpose)
{
    mat4 m, t;
    // Sixteen distinct values make a misplaced element visible: t.m[1] must be m.m[4], which is 4.
    for (int i = 0; i < 16; ++i)
        m.m[i] = (f32)i;
    mat4_transpose(&t, m);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(t.m[c * 4 + r], m.m[r * 4 + c]);
    }
    mat3 m3 = {{0, 1, 2, 3, 4, 5, 6, 7, 8}}, t3;
    expect_mat_near(*mat3_transpose(&t3, m3), mat3{{0, 3, 6, 1, 4, 7, 2, 5, 8}}, 0.0f);
    mat2 m2 = {{1, 2, 3, 4}};
    // Elements 1 and 2 trade places. Writing one over the other before both are read would leave
    // two equal values instead of 3 and 2.
    mat2_transpose(&m2, m2); // in place
    expect_mat_near(m2, mat2{{1, 3, 2, 4}}, 0.0f);
}

TEST(MathMatrix, Determinant)
{
    mat4 i;
    EXPECT_EQ(mat4_determinant(*mat4_identity(&i)), 1.0f);
    const mat4 diag = {{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5}};
    // For a diagonal matrix the determinant is the product of the diagonal: 2 * 3 * 4 * 5 = 120.
    EXPECT_EQ(mat4_determinant(diag), 120.0f);
    std::mt19937 gen(2);
    for (int n = 0; n < 20; ++n) {
        mat4 m = random_mat4(gen), swapped = m;
        // Swaps columns 0 and 2, elements 0 to 3 with 8 to 11. Exchanging one pair of columns
        // flips the determinant's sign and keeps its size.
        for (int row = 0; row < 4; ++row)
            std::swap(swapped.m[0 * 4 + row], swapped.m[2 * 4 + row]);
        EXPECT_NEAR(mat4_determinant(swapped), -mat4_determinant(m), 1e-4f);
        // A product's determinant is the product of the determinants.
        mat4 k = random_mat4(gen), mk;
        mat4_mul(&mk, m, k);
        // The tolerance grows with the result because rounding error does too: a determinant of 99
        // is allowed an error of 0.1.
        EXPECT_NEAR(mat4_determinant(mk), mat4_determinant(m) * mat4_determinant(k),
                    1e-3f * (1 + std::fabs(mat4_determinant(mk))));
    }
}

TEST(MathMatrix, InverseUndoesTheMatrix)
{
    std::mt19937 gen(4);
    mat4 identity;
    mat4_identity(&identity);
    for (int n = 0; n < 50; ++n) {
        mat4 m = random_mat4(gen);
        // Inverting divides by the determinant, so near 0 rounding errors grow beyond the
        // tolerance used below. Such matrices are skipped.
        if (std::fabs(mat4_determinant(m)) < 0.5f)
            continue;
        mat4 inv, product;
        mat4_inverse(&inv, m);
        // Both orders are tried, since a wrong inverse could come close to the identity on one
        // side only.
        expect_mat_near(*mat4_mul(&product, inv, m), identity, 2e-4f);
        expect_mat_near(*mat4_mul(&product, m, inv), identity, 2e-4f);
    }
    // A rigid transform inverts to its transpose rotation and the back
    // translation.
    mat4 rigid, inv;
    // The rotation is written into rigid before mat4_translate reads it and writes its result
    // there. The offset is turned with the frame, so (1, 2, 3) ends up as the position (-2, 1, 3).
    mat4_translate(&rigid, *mat4_rotation_z(&rigid, kQuarter), {1, 2, 3});
    mat4_inverse(&inv, rigid);
    vec4 p;
    // The matrix's own position is where it sends the origin, so the inverse must bring it back to
    // the origin.
    mat4_mul_vec4(&p, inv, {rigid.m[12], rigid.m[13], rigid.m[14], 1});
    EXPECT_NEAR(p.x, 0.0f, 1e-6f);
    EXPECT_NEAR(p.y, 0.0f, 1e-6f);
    EXPECT_NEAR(p.z, 0.0f, 1e-6f);
}

TEST(MathMatrix, InverseOfASingularMatrixIsTheIdentity)
{
    // Small whole numbers multiply and add without rounding in f32, so the determinant can come
    // out as exactly 0, the value that selects the identity.
    mat4 m = {{1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 2, 5, 0, 1, 1}}; // two equal columns
    mat4 inv, identity;
    mat4_inverse(&inv, m);
    // This call also fills identity, which the next expectation reuses.
    expect_mat_near(inv, *mat4_identity(&identity), 0.0f);
    mat4 zero;
    expect_mat_near(*mat4_inverse(&inv, *mat4_zero(&zero)), identity, 0.0f);
    // A NaN determinant is not zero: the inverse goes on and is not finite.
    m.m[5] = NAN;
    mat4_inverse(&inv, m);
    EXPECT_FALSE(all_finite(inv));
}

TEST(MathMatrix, TranslateAppliesInTheRotatedFrame)
{
    mat4 r, m;
    // The matrix is rotation times translation, so the offset (1, 0, 0) is turned first and
    // appears as (0, 1, 0).
    mat4_translate(&m, *mat4_rotation_z(&r, kQuarter), {1, 0, 0});
    EXPECT_NEAR(m.m[12], 0.0f, 1e-6f);
    EXPECT_NEAR(m.m[13], 1.0f, 1e-6f);
    EXPECT_NEAR(m.m[14], 0.0f, 1e-6f);
    EXPECT_EQ(m.m[15], 1.0f);
    // The first three columns must be those of the rotation bit for bit; only the translation
    // column may change.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(m.m[i], r.m[i]);
}

TEST(MathMatrix, ScaleKeepsTheTranslation)
{
    mat4 t, s;
    // Scaling on the right touches columns 0 to 2 only. Scaling on the left would have doubled the
    // position as well, to (2, 4, 6).
    mat4_scale(&s, *mat4_translation(&t, {1, 2, 3}), 2);
    EXPECT_EQ(s.m[0], 2.0f);
    EXPECT_EQ(s.m[5], 2.0f);
    EXPECT_EQ(s.m[10], 2.0f);
    EXPECT_EQ(s.m[12], 1.0f);
    EXPECT_EQ(s.m[13], 2.0f);
    EXPECT_EQ(s.m[14], 3.0f);
    EXPECT_EQ(s.m[15], 1.0f);
}

// Every apply operation post-multiplies by its constructor's matrix.
TEST(MathMatrix, ApplyOperationsPostMultiply)
{
    std::mt19937 gen(6);
    const f32 a = 0.7f;
    // A unit vector: 0.2304 + 0.36 + 0.4096 = 1. The axis-angle rows need that for a pure
    // rotation.
    const vec3 axis = {0.48f, 0.6f, 0.64f};
    const vec3 e = {0.3f, -1.2f, 2.0f};
    quat q;
    quat_from_euler(&q, {0.4f, 0.5f, -0.6f});
    mat3 m3 = random_mat3(gen), got3, t3, want3;
    mat4 m4 = random_mat4(gen), got4, t4, want4;

    struct Case3 {
        const char* name;
        mat3 got, t;
    };
    // Each row copies its two matrices into the struct before the next row overwrites got3 and t3,
    // so all rows can share those destinations. Members in braces are evaluated from left to
    // right.
    const Case3 cases3[] = {
        {"scale", *mat3_scale(&got3, m3, 1.5f), *mat3_scaling(&t3, 1.5f)},
        {"x", *mat3_rotate_x(&got3, m3, a), *mat3_rotation_x(&t3, a)},
        {"y", *mat3_rotate_y(&got3, m3, a), *mat3_rotation_y(&t3, a)},
        {"z", *mat3_rotate_z(&got3, m3, a), *mat3_rotation_z(&t3, a)},
        {"axis", *mat3_rotate_axis_angle(&got3, m3, axis, a), *mat3_rotation_axis_angle(&t3, axis, a)},
        {"euler", *mat3_rotate_euler(&got3, m3, e), *mat3_rotation_euler(&t3, e)},
        {"quat", *mat3_rotate_quat(&got3, m3, q), *mat3_from_quat(&t3, q)},
    };
    for (const Case3& c : cases3) {
        SCOPED_TRACE(c.name);
        expect_mat_near(c.got, *mat3_mul(&want3, m3, c.t), 1e-6f);
    }

    struct Case4 {
        const char* name;
        mat4 got, t;
    };
    // The same rows for 4x4 matrices plus a translation, which uses axis simply as an offset.
    const Case4 cases4[] = {
        {"scale", *mat4_scale(&got4, m4, 1.5f), *mat4_scaling(&t4, 1.5f)},
        {"x", *mat4_rotate_x(&got4, m4, a), *mat4_rotation_x(&t4, a)},
        {"y", *mat4_rotate_y(&got4, m4, a), *mat4_rotation_y(&t4, a)},
        {"z", *mat4_rotate_z(&got4, m4, a), *mat4_rotation_z(&t4, a)},
        {"axis", *mat4_rotate_axis_angle(&got4, m4, axis, a), *mat4_rotation_axis_angle(&t4, axis, a)},
        {"euler", *mat4_rotate_euler(&got4, m4, e), *mat4_rotation_euler(&t4, e)},
        {"quat", *mat4_rotate_quat(&got4, m4, q), *mat4_from_quat(&t4, q)},
        {"translate", *mat4_translate(&got4, m4, axis), *mat4_translation(&t4, axis)},
    };
    for (const Case4& c : cases4) {
        SCOPED_TRACE(c.name);
        expect_mat_near(c.got, *mat4_mul(&want4, m4, c.t), 1e-6f);
    }

    mat2 m2 = {{1, 2, 3, 4}}, got2, r2;
    mat2_rotation(&r2, a);
    mat2_rotate(&got2, m2, a);
    // Elements 0 and 3 are opposite corners of m2 times r2, written out from the rows of m2 and
    // the columns of r2.
    EXPECT_NEAR(got2.m[0], m2.m[0] * r2.m[0] + m2.m[2] * r2.m[1], 1e-6f);
    EXPECT_NEAR(got2.m[3], m2.m[1] * r2.m[2] + m2.m[3] * r2.m[3], 1e-6f);
    // A mat2 has no translation column to spare, so all four elements are multiplied.
    mat2_scale(&got2, m2, 3);
    expect_mat_near(got2, mat2{{3, 6, 9, 12}}, 0.0f);
}

TEST(MathMatrix, QuaternionProductOrderOfArguments)
{
    std::mt19937 gen(8);
    quat q;
    quat_from_axis_angle(&q, {0, 0.6f, 0.8f}, 1.3f);
    mat3 m = random_mat3(gen), a, b;
    // The quaternion comes first in the argument list but still acts as the right factor: the
    // result equals mat3_rotate_quat of m by q exactly.
    mat3_mul_quat(&a, q, m);
    mat3_rotate_quat(&b, m, q);
    expect_mat_near(a, b, 0.0f);
    mat4 m4 = random_mat4(gen), c;
    mat4_mul_quat(&c, q, m4);
    // The rotation's matrix has (0, 0, 0, 1) as its last column, so column 3 of m4 must come
    // through unchanged.
    for (int i = 12; i < 16; ++i)
        EXPECT_EQ(c.m[i], m4.m[i]);
}

TEST(MathCamera, LookAtPlacesAndViewInverts)
{
    mat4 view, identity;
    // Looking from the origin along +X with +Z up is the rest pose, so the view is the identity.
    // The expectation below also fills identity for the loop.
    mat4_view_look_at(&view, {0, 0, 0}, {1, 0, 0}, {0, 0, 1});
    expect_mat_near(view, *mat4_identity(&identity), 0.0f);

    std::mt19937 gen(9);
    std::uniform_real_distribution<f32> u(-10, 10);
    for (int n = 0; n < 30; ++n) {
        vec3 eye = {u(gen), u(gen), u(gen)}, target = {u(gen), u(gen), u(gen)};
        mat4 object, inverse_view, product;
        mat4_look_at(&object, eye, target, {0, 0, 1});
        mat4_view_look_at(&inverse_view, eye, target, {0, 0, 1});
        expect_mat_near(*mat4_mul(&product, inverse_view, object), identity, 1e-5f);
        // The object's forward points at the target and its position is eye.
        f32 dx = target.x - eye.x, dy = target.y - eye.y, dz = target.z - eye.z;
        f32 len = std::sqrt(dx * dx + dy * dy + dz * dz);
        // Column 0 of the object matrix is the unit forward vector and column 3 is the position,
        // which is copied without rounding.
        expect_vec3_near({object.m[0], object.m[1], object.m[2]}, {dx / len, dy / len, dz / len}, 1e-5f);
        expect_vec3_near({object.m[12], object.m[13], object.m[14]}, eye, 0.0f);
        // With up +Z the left axis is horizontal.
        EXPECT_NEAR(object.m[6], 0.0f, 1e-6f);
    }
}

TEST(MathCamera, LookAtBasisAddsLocalOffsets)
{
    mat4 object;
    mat3 basis;
    mat4_look_at_basis(&object, {1, 1, 1}, {1, 5, 1}, {0, 0, 1}, &basis);
    // forward +Y, left -X, up +Z; the basis holds f, u, -l.
    expect_mat_near(basis, mat3{{0, 1, 0, 0, 0, 1, 1, 0, 0}}, 1e-6f);
    vec3 acc = {10, 20, 30};
    // Local offsets are given as forward, left, up, while the columns are forward, up, right. The
    // second offset therefore has to be subtracted along column 2 and the third applied to column
    // 1.
    vec3_add_in_basis(&acc, {2, 3, 4}, basis); // 2 f + 3 l + 4 u
    expect_vec3_near(acc, {10 - 3, 20 + 2, 30 + 4}, 1e-6f);
    mat4 plain;
    mat4_look_at(&plain, {1, 1, 1}, {1, 5, 1}, {0, 0, 1});
    // Asking for the basis must not alter the object matrix.
    expect_mat_near(object, plain, 0.0f);
}

TEST(MathCamera, BasisAndViewFromForward)
{
    // Forward is used as given, not normalized.
    mat4 basis, view;
    mat4_basis_from_forward(&basis, {0, 2, 0}, {0, 0, 1});
    // Left is (-1, 0, 0), of unit length, but up is forward cross left and so keeps the length 2
    // of forward.
    expect_mat_near(basis, mat4{{0, 2, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}}, 1e-6f);
    mat4_view_from_forward(&view, {0, 1, 0}, {0, 0, 1});
    vec4 p;
    // View space has depth in x, left in y and up in z.
    mat4_mul_vec4(&p, view, {0, 5, 0, 1}); // straight ahead: depth 5
    EXPECT_NEAR(p.x, 5.0f, 1e-6f);
    EXPECT_NEAR(p.y, 0.0f, 1e-6f);
    mat4_mul_vec4(&p, view, {-1, 0, 0, 1}); // -X is to the left of +Y
    EXPECT_NEAR(p.y, 1.0f, 1e-6f);
    EXPECT_EQ(view.m[12], 0.0f);
    EXPECT_EQ(view.m[15], 1.0f);
}

TEST(MathCamera, DegenerateLookAtIsNotFinite)
{
    mat4 m;
    // Eye and target coincide, so the direction has length 0 and cannot be normalized.
    mat4_look_at(&m, {1, 2, 3}, {1, 2, 3}, {0, 0, 1});
    EXPECT_FALSE(all_finite(m));
    // The direction is parallel to up, so their cross product is zero and gives no left axis.
    mat4_look_at(&m, {0, 0, 0}, {0, 0, 5}, {0, 0, 1});
    EXPECT_FALSE(all_finite(m));
}

TEST(MathCamera, PerspectiveElementsAndEdges)
{
    mat4 p;
    // The aspect ratio multiplies the angle, not its tangent: half the horizontal angle is 1.2 *
    // 1.5 / 2 = 0.9. Element 4 is -1 / tan(0.9) and element 9 is -1 / tan(0.6).
    mat4_perspective(&p, 1.2f, 1.5f, 0.1f);
    EXPECT_NEAR(p.m[4], -0.793551f, 1e-6f);
    EXPECT_NEAR(p.m[9], -1.461696f, 1e-6f);
    EXPECT_EQ(p.m[0], 0.0f);
    EXPECT_EQ(p.m[1], 0.0f);
    EXPECT_EQ(p.m[3], 1.0f);
    EXPECT_NEAR(p.m[14], 0.1f, 0.0f);
    EXPECT_EQ(p.m[15], 0.0f);
    // Clip w is the view depth and clip z is the near distance, so depth is 0.1 / x. It is 1 at
    // the near plane and falls toward 0 with distance, without a far plane.
    EXPECT_NEAR(ndc(p, {0.1f, 0, 0}).z, 1.0f, 1e-6f);
    EXPECT_NEAR(ndc(p, {10, 0, 0}).z, 0.01f, 1e-6f);
    // Right edge (angle fov * aspect / 2 toward -Y) at NDC x = +1, top edge
    // at NDC y = -1.
    const f32 h = std::tan(0.9f), v = std::tan(0.6f);
    EXPECT_NEAR(ndc(p, {2, -2 * h, 0}).x, 1.0f, 1e-5f);
    EXPECT_NEAR(ndc(p, {2, 2 * h, 0}).x, -1.0f, 1e-5f);
    EXPECT_NEAR(ndc(p, {2, 0, 2 * v}).y, -1.0f, 1e-5f);
    EXPECT_NEAR(ndc(p, {2, 0, -2 * v}).y, 1.0f, 1e-5f);
}

TEST(MathCamera, OffCentrePerspectiveMapsEachEdge)
{
    // Signed angles from straight ahead, positive to the right and upward. They are uneven on
    // purpose: the straight-ahead point lands near x = -0.61, so a projection without the
    // off-centre term would miss the edges.
    const f32 left = -0.3f, right = 0.9f, up = 0.5f, down = -0.2f;
    mat4 p;
    mat4_perspective_fov(&p, left, right, up, down, 0.5f);
    const f32 d = 3;
    EXPECT_NEAR(ndc(p, {d, -d * std::tan(right), 0}).x, 1.0f, 1e-5f);
    EXPECT_NEAR(ndc(p, {d, -d * std::tan(left), 0}).x, -1.0f, 1e-5f);
    EXPECT_NEAR(ndc(p, {d, 0, d * std::tan(up)}).y, -1.0f, 1e-5f);
    EXPECT_NEAR(ndc(p, {d, 0, d * std::tan(down)}).y, 1.0f, 1e-5f);
}

TEST(MathCamera, Orthographic)
{
    mat4 o;
    // Width 4 and height 2 give the factors -2 / 4 and -2 / 2. Depth is (10 - x) / 9.5, which is 1
    // at 0.5 and 0 at 10.
    mat4_orthographic(&o, 4, 2, 0.5f, 10);
    const mat4 expected = {{0, 0, -0.105263f, 0, -0.5f, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1.052632f, 1}};
    expect_mat_near(o, expected, 1e-6f);
    EXPECT_NEAR(ndc(o, {0.5f, 0, 0}).z, 1.0f, 1e-6f);
    EXPECT_NEAR(ndc(o, {10, 0, 0}).z, 0.0f, 1e-6f);
    EXPECT_NEAR(ndc(o, {3, -2, 1}).x, 1.0f, 1e-6f);
    EXPECT_NEAR(ndc(o, {3, 0, 1}).y, -1.0f, 1e-6f);
}

// An input, its expected result and a tolerance for that row, so rows with exact answers can ask
// for equality.
struct ColourCase {
    vec3 in;
    vec3 out;
    f32 tol;
};

TEST(MathColour, RgbToHsl)
{
    // Hue is counted in turns from 0 to 1. For (0.2, 0.4, 0.3) the spread is 0.2 and lightness
    // 0.3, so saturation is 0.2 / 0.6. Above lightness 0.5 the divisor becomes 2 - max - min,
    // hence 0.2 / 0.4 in the last row. Greys have no spread and get hue and saturation 0.
    const ColourCase cases[] = {
        {{1, 0, 0}, {0, 1, 0.5f}, 0},
        {{0, 0, 0}, {0, 0, 0}, 0},
        {{1, 1, 1}, {0, 0, 1}, 0},
        {{0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}, 0},
        {{1, 1, 0}, {1.0f / 6, 1, 0.5f}, 1e-6f},
        {{0, 0, 1}, {4.0f / 6, 1, 0.5f}, 1e-6f},
        {{1, 0, 1}, {5.0f / 6, 1, 0.5f}, 1e-6f},        // blue wins the tie with red
        {{1, 0, 0.5f}, {1 - 0.5f / 6, 1, 0.5f}, 1e-6f}, // negative hue wraps
        {{0.2f, 0.4f, 0.3f}, {(0.3f - 0.2f) / 0.2f / 6 + 2.0f / 6, 1.0f / 3, 0.3f}, 1e-6f},
        {{0.9f, 0.8f, 0.7f}, {(0.8f - 0.7f) / 0.2f / 6, 0.2f / 0.4f, 0.8f}, 1e-6f},
    };
    for (const ColourCase& t : cases) {
        SCOPED_TRACE(testing::Message() << t.in.x << " " << t.in.y << " " << t.in.z);
        vec3 out;
        expect_vec3_near(*rgb_to_hsl(&out, t.in), t.out, t.tol);
    }
}

TEST(MathColour, HslToRgbUsesThreeDecimalThirds)
{
    // With 0.333 for a third, hue 1/3 leaves blue at 6 * (1/3 - 0.333) = 0.002 and red as far
    // below 0. These small offsets are part of the expected result, and the output is not clamped.
    const ColourCase cases[] = {
        {{0, 1, 0.5f}, {1, 0, 0}, 1e-6f},
        {{1.0f / 3, 1, 0.5f}, {-0.002f, 1, 0.002f}, 1e-5f},
        {{0.5f, 0.5f, 0.25f}, {0.125f, 0.374f, 0.375f}, 1e-5f},
        {{0.3f, 0, 0.6f}, {0.6f, 0.6f, 0.6f}, 1e-6f},
        // Hues out of range wrap by whole turns.
        {{2.0f, 1, 0.5f}, {1, 0, 0}, 1e-6f},
        {{-1.0f, 1, 0.5f}, {1, 0, 0}, 1e-6f},
    };
    for (const ColourCase& t : cases) {
        SCOPED_TRACE(testing::Message() << t.in.x << " " << t.in.y << " " << t.in.z);
        vec3 out;
        expect_vec3_near(*hsl_to_rgb(&out, t.in), t.out, t.tol);
    }
}

TEST(MathColour, HugeAndNonFiniteHuesEndWithoutLooping)
{
    vec3 out;
    // So large a hue is a whole number of turns, and adding a third to it
    // changes nothing: every channel sits at hue 0.
    hsl_to_rgb(&out, {1e30f, 1, 0.5f});
    // With all three channels at hue 0 the ramp has not begun, so even full saturation gives
    // black, unlike hue 2.0 above, which gives red.
    expect_vec3_near(out, {0, 0, 0}, 0.0f);
    hsl_to_rgb(&out, {INFINITY, 1, 0.5f});
    EXPECT_EQ(out.y, 0.0f); // falls through to p
    // Comparisons with NaN are false, so no ramp is chosen. At full saturation and lightness 0.5,
    // p is 0.
    hsl_to_rgb(&out, {NAN, 1, 0.5f});
    EXPECT_EQ(out.y, 0.0f);
    rgb_to_hsl(&out, {NAN, 0, 0});
    EXPECT_EQ(out.x, 0.0f); // a NaN hue becomes 0
}

TEST(MathColour, RoundTripShiftsOnlySlightly)
{
    std::mt19937 gen(12);
    std::uniform_real_distribution<f32> u(0, 1);
    for (int n = 0; n < 200; ++n) {
        vec3 rgb = {u(gen), u(gen), u(gen)}, hsl, back;
        hsl_to_rgb(&back, *rgb_to_hsl(&hsl, rgb));
        // The rounded thirds move a channel by up to about 0.002, so the tolerance is far wider
        // than rounding alone would need.
        expect_vec3_near(back, rgb, 0.01f);
    }
}

} // namespace
