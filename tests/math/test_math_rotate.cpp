/*
 * Checks that the axis, axis-angle, Euler, quaternion and matrix ways of rotating agree, first on
 * quarter turns that can be followed by hand and then on seeded random input. Forward is +X, left
 * +Y and up +Z, and positive angles follow the right-hand rule. Euler angles are stored as pitch,
 * roll and yaw, with positive pitch raising forward. vec3_rotate_euler and its vec4 form follow a
 * different rule and are tested apart from the others. Tests share constants and helpers only, so
 * no test depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"

namespace {

const f32 kQuarter = 1.5707964f;
// Some vectors appear under two names: the first four serve as directions being turned, the last
// three as axes to turn about.
const vec3 kForward = {1, 0, 0};
const vec3 kLeft = {0, 1, 0};
const vec3 kRight = {0, -1, 0};
const vec3 kUp = {0, 0, 1};
const vec3 kPlusX = {1, 0, 0};
const vec3 kMinusY = {0, -1, 0};
const vec3 kPlusZ = {0, 0, 1};

void expect_vec3_near(vec3 actual, vec3 expected, f32 tol = 1e-6f)
{
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    EXPECT_NEAR(actual.z, expected.z, tol);
}

// Compares component by component, so q and -q count as different although they are the same
// rotation. Where the sign can vary, the caller has to align it first.
void expect_quat_near(quat actual, quat expected, f32 tol = 1e-6f)
{
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    EXPECT_NEAR(actual.z, expected.z, tol);
    EXPECT_NEAR(actual.w, expected.w, tol);
}

template <typename M>
void expect_mat_near(const M& actual, const M& expected, f32 tol)
{
    for (size_t i = 0; i < sizeof(actual.m) / sizeof(actual.m[0]); ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tol) << "element " << i;
}

// One turn about a coordinate axis. The function pointer lets one table cover all three axes
// through the wrappers below.
struct AxisTurnCase {
    const char* name;
    vec3 (*turn)(vec3 v, f32 a);
    vec3 from;
    f32 angle;
    vec3 to;
};

// Adapts the destination-first call to a plain function of vector and angle. The result is
// returned as a copy, so it outlives the local it was written to.
vec3 turn_x(vec3 v, f32 a)
{
    vec3 r;
    return *vec3_rotate_x(&r, v, a);
}
vec3 turn_y(vec3 v, f32 a)
{
    vec3 r;
    return *vec3_rotate_y(&r, v, a);
}
vec3 turn_z(vec3 v, f32 a)
{
    vec3 r;
    return *vec3_rotate_z(&r, v, a);
}

TEST(MathRotate, QuarterTurnsAboutTheAxesFollowTheRightHandRule)
{
    // A positive turn about +Y takes up to forward, so raising forward to up needs a negative
    // angle. That is why positive pitch elsewhere is a turn about -Y.
    const AxisTurnCase cases[] = {
        {"x: up to right", turn_x, kUp, kQuarter, kRight},
        {"x: left to up", turn_x, kLeft, kQuarter, kUp},
        {"y: forward to up by -a", turn_y, kForward, -kQuarter, kUp},
        {"y: up to forward", turn_y, kUp, kQuarter, kForward},
        {"z: right to forward", turn_z, kRight, kQuarter, kForward},
        {"z: forward to left", turn_z, kForward, kQuarter, kLeft},
        {"z: half turn", turn_z, {2, 3, 4}, 2 * kQuarter, {-2, -3, 4}},
    };
    for (const AxisTurnCase& t : cases) {
        SCOPED_TRACE(t.name);
        expect_vec3_near(t.turn(t.from, t.angle), t.to);
    }
}

TEST(MathRotate, RotateZKeepsHeightAndLength)
{
    vec3 v = {3, 4, 7};
    vec3_rotate_z(&v, v, 0.7f); // destination may be the input
    EXPECT_EQ(v.z, 7.0f);
    // Computing y from an x that was already overwritten would change the length, so this check
    // guards the in-place call: 9 + 16 = 25.
    EXPECT_NEAR(v.x * v.x + v.y * v.y, 25.0f, 1e-4f);
    EXPECT_NEAR(v.x, 3 * std::cos(0.7f) - 4 * std::sin(0.7f), 1e-6f);
}

TEST(MathRotate, AxisAngleVectorAndQuaternionAndMatrixAgree)
{
    struct Case {
        vec3 axis;
        vec3 from, to;
    };
    // Each step starts where the one before ended, and the third returns to forward.
    const Case chain[] = {{kMinusY, kForward, kUp}, {kPlusX, kUp, kRight}, {kPlusZ, kRight, kForward}};
    for (const Case& c : chain) {
        vec3 r;
        expect_vec3_near(*vec3_rotate_axis_angle(&r, c.from, c.axis, kQuarter), c.to);
        quat q;
        quat_from_axis_angle(&q, c.axis, kQuarter);
        expect_vec3_near(*vec3_rotate_quat(&r, c.from, q), c.to);
        // The same rotation as the line above with the arguments in the other order.
        expect_vec3_near(*quat_rotate_vec3(&r, q, c.from), c.to);
        mat3 m;
        expect_vec3_near(*mat3_mul_vec3(&r, *mat3_rotation_axis_angle(&m, c.axis, kQuarter), c.from), c.to);
    }
}

TEST(MathRotate, AxisAngleQuaternionMatchesEulerPitch)
{
    quat a, b;
    quat_from_axis_angle(&a, kMinusY, kQuarter);
    // The first Euler component is pitch, so this is the same turn as a quarter about -Y.
    quat_from_euler(&b, {kQuarter, 0, 0});
    EXPECT_TRUE(quat_approx_eq(a, b));
    mat4 ma, mb;
    mat4_rotation_axis_angle(&ma, kPlusZ, kQuarter);
    mat4_rotation_euler(&mb, {0, 0, kQuarter});
    EXPECT_TRUE(mat4_approx_eq(ma, mb));
}

TEST(MathRotate, IdentityConversions)
{
    quat q;
    // The sine of 0 is 0 and the cosine is 1, so the identity must come out exact.
    expect_quat_near(*quat_from_euler(&q, {0, 0, 0}), {0, 0, 0, 1}, 0.0f);
    mat3 i3;
    mat3_identity(&i3);
    expect_quat_near(*quat_from_mat3(&q, i3), {0, 0, 0, 1}, 0.0f);
    mat4 i4;
    mat4_identity(&i4);
    expect_quat_near(*quat_from_mat4(&q, i4), {0, 0, 0, 1}, 0.0f);
}

struct TraceBranchCase {
    const char* name;
    f32 d0, d1, d2;
    quat expected;
};

// With a positive trace w is large enough to divide by. Otherwise the conversion starts from the
// largest diagonal element, which keeps the divisor away from 0. A half turn has trace -1 and w =
// 0, so these rows need the other branches.
TEST(MathRotate, QuatFromMat3TakesEachTraceBranch)
{
    // The last row has y = sqrt(1 + 0.5 - 0.5 + 1) / 2 = 0.7071. Its matrix is not a rotation, so
    // the quaternion is not of unit length.
    const f32 h = 0.70710677f;
    const TraceBranchCase cases[] = {
        {"half turn about x", 1, -1, -1, {1, 0, 0, 0}},
        {"half turn about y", -1, 1, -1, {0, 1, 0, 0}},
        {"half turn about z", -1, -1, 1, {0, 0, 1, 0}},
        // Trace exactly 0 and m00 = m11 > m22: the later axis (y) wins.
        {"tie goes to the later axis", 0.5f, 0.5f, -1, {0, h, 0, 0}},
    };
    for (const TraceBranchCase& t : cases) {
        SCOPED_TRACE(t.name);
        mat3 m = {{t.d0, 0, 0, 0, t.d1, 0, 0, 0, t.d2}};
        quat q;
        expect_quat_near(*quat_from_mat3(&q, m), t.expected);
        // The same diagonal with a translation of (7, 8, 9), which must have no effect on the
        // quaternion.
        mat4 m4 = {{t.d0, 0, 0, 0, 0, t.d1, 0, 0, 0, 0, t.d2, 0, 7, 8, 9, 1}};
        expect_quat_near(*quat_from_mat4(&q, m4), t.expected);
    }
}

TEST(MathRotate, AxesAreNotNormalized)
{
    const f32 a = 0.8f;
    quat q;
    // The axis is multiplied by sin(a / 2) as given, so x is 2 * sin(0.4) and the length is about
    // 1.206 rather than 1. A pure rotation needs a unit axis.
    quat_from_axis_angle(&q, {2, 0, 0}, a);
    f32 len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    f32 s = std::sin(a / 2), c = std::cos(a / 2);
    EXPECT_NEAR(len, std::sqrt(4 * s * s + c * c), 1e-6f);
    // Rotating by a quaternion of length k scales by k^2.
    quat doubled = {0, 0, 0, 2};
    vec3 r;
    expect_vec3_near(*vec3_rotate_quat(&r, {1, 2, 3}, doubled), {4, 8, 12});
}

TEST(MathRotate, RotateEulerFollowsItsOwnThreeStepRule)
{
    vec3 r;
    // Zero angles negate the vector instead of leaving it alone, so this function cannot stand in
    // for the Euler matrix or quaternion.
    expect_vec3_near(*vec3_rotate_euler(&r, {1, 2, 3}, {0, 0, 0}), {-1, -2, -3});
    expect_vec3_near(*vec3_rotate_euler(&r, kForward, {kQuarter, 0, 0}), kUp);
    // Reversing the sign of both angles gives the same result, as the next line shows.
    expect_vec3_near(*vec3_rotate_euler(&r, kUp, {kQuarter, 0, kQuarter}), kRight);
    expect_vec3_near(*vec3_rotate_euler(&r, kUp, {-kQuarter, 0, -kQuarter}), kRight);
    expect_vec3_near(*vec3_rotate_euler(&r, kRight, {-kQuarter, kQuarter, 0}), kForward);
    // A small pitch sends forward close to backward.
    vec3_rotate_euler(&r, kForward, {0.01f, 0, 0});
    EXPECT_LT(r.x, -0.99f);
    // E(pi/2, pi/2, 0), the rule of every other Euler form, takes right to
    // forward instead.
    mat3 e;
    expect_vec3_near(*mat3_mul_vec3(&r, *mat3_rotation_euler(&e, {kQuarter, kQuarter, 0}), kRight), kForward);
    vec4 v4;
    // The vec4 form follows the same rule for x, y and z and passes w through.
    vec4_rotate_euler(&v4, {0, 0, 1, 5}, {kQuarter, 0, kQuarter});
    expect_vec3_near({v4.x, v4.y, v4.z}, kRight);
    EXPECT_EQ(v4.w, 5.0f);
}

struct DirectionCase {
    vec3 d;
    vec3 euler;
};

// Pitch comes from the height and yaw from the horizontal part; roll is 0 in all the table's rows.
// The zero vector has no direction and is given the angles of straight up.
TEST(MathRotate, EulerFromDirection)
{
    const f32 r2 = 0.70710677f;
    const DirectionCase cases[] = {
        {{0, 0, 1}, {kQuarter, 0, 0}}, {{0, 0, -1}, {-kQuarter, 0, 0}},
        {{0, 1, 0}, {0, 0, kQuarter}}, {{r2, 0, r2}, {0.7853982f, 0, 0}},
        {{0, 0, 0}, {kQuarter, 0, 0}}, {{-1, 0, 0}, {0, 0, 2 * kQuarter}},
    };
    for (const DirectionCase& t : cases) {
        vec3 e;
        expect_vec3_near(*vec3_euler_from_direction(&e, t.d), t.euler);
    }
    // For a unit direction the quaternion of the angles turns forward onto it.
    std::mt19937 gen(11);
    std::uniform_real_distribution<f32> u(-1, 1);
    for (int i = 0; i < 50; ++i) {
        vec3 d = {u(gen), u(gen), u(gen)};
        f32 len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // The direction is scaled to unit length because the rotated forward vector has length 1
        // and could not match it otherwise.
        d = {d.x / len, d.y / len, d.z / len};
        vec3 e, r;
        quat q;
        quat_from_euler(&q, *vec3_euler_from_direction(&e, d));
        // The looser tolerance allows for going from direction to angles and back through
        // trigonometric functions.
        expect_vec3_near(*vec3_rotate_quat(&r, kForward, q), d, 1e-5f);
    }
}

TEST(MathRotate, RotateAxisAngleActsFirstInTheLocalFrame)
{
    quat q, aa, expected, reverse, r;
    quat_from_axis_angle(&q, kPlusZ, kQuarter);
    quat_from_axis_angle(&aa, kPlusX, kQuarter);
    quat_mul(&expected, q, aa);
    quat_mul(&reverse, aa, q);
    quat_rotate_axis_angle(&r, q, kPlusX, kQuarter);
    EXPECT_TRUE(quat_approx_eq(r, expected));
    // Quarter turns about different axes do not commute. In the reverse order up would stay up
    // about +Z and then end at right instead of forward.
    EXPECT_FALSE(quat_approx_eq(r, reverse));
    // The product applies its right factor first: up turns to right about +X,
    // then right to forward about +Z.
    vec3 v;
    expect_vec3_near(*vec3_rotate_quat(&v, kUp, r), kForward);
    quat acc = q;
    // The assigning form multiplies on the right, so the new turn acts in the local frame here
    // too.
    quat_mul_assign(&acc, aa);
    EXPECT_TRUE(quat_approx_eq(acc, expected));
}

TEST(MathRotate, ConjugateUndoesARotation)
{
    quat q, c, p;
    quat_from_axis_angle(&q, {0.48f, 0.6f, 0.64f}, 1.1f);
    quat_conjugate(&c, q);
    EXPECT_EQ(c.x, -q.x);
    EXPECT_EQ(c.w, q.w);
    // The product has the squared length in w and 0 elsewhere, so it is the identity only because
    // the axis is a unit vector.
    expect_quat_near(*quat_mul(&p, q, c), {0, 0, 0, 1});
}

// Forms of one rotation that are computed by different formulas agree.
TEST(MathRotate, EulerQuaternionAndMatrixFormsAgree)
{
    std::mt19937 gen(3);
    // Pitch also runs past a quarter turn, where other angles can describe the same rotation. The
    // test therefore compares matrices and quaternions and does not try to recover the angles.
    std::uniform_real_distribution<f32> angle(-3.1f, 3.1f);
    for (int i = 0; i < 100; ++i) {
        vec3 e = {angle(gen), angle(gen), angle(gen)};
        SCOPED_TRACE(testing::Message() << e.x << " " << e.y << " " << e.z);
        mat3 from_euler, from_quat, rotation_quat, product, rx, ry, rz;
        quat q;
        quat_from_euler(&q, e);
        mat3_rotation_euler(&from_euler, e);
        mat3_from_quat(&from_quat, q);
        mat3_rotation_quat(&rotation_quat, q);
        // Builds the Euler rotation from its parts: roll about +X acts first, then pitch, then yaw
        // about +Z. Pitch is negated because a positive turn about +Y lowers forward.
        mat3_mul(&product, *mat3_rotation_z(&rz, e.z), *mat3_rotation_y(&ry, -e.x));
        // The product is both destination and left factor, so this also relies on mat3_mul
        // accepting that overlap.
        mat3_mul(&product, product, *mat3_rotation_x(&rx, e.y));
        expect_mat_near(from_quat, from_euler, 2e-6f);
        // Two names for one conversion must give identical elements, hence the tolerance of 0.
        expect_mat_near(rotation_quat, from_quat, 0.0f);
        expect_mat_near(product, from_euler, 2e-6f);

        mat4 m4_euler, m4_quat, m4_rotation_quat;
        mat4_rotation_euler(&m4_euler, e);
        mat4_from_quat(&m4_quat, q);
        mat4_rotation_quat(&m4_rotation_quat, q);
        expect_mat_near(m4_quat, m4_euler, 2e-6f);
        expect_mat_near(m4_rotation_quat, m4_quat, 0.0f);

        // Back from the matrix, up to the sign of the quaternion.
        quat back;
        quat_from_mat3(&back, from_euler);
        // q and -q turn vectors alike, and the matrix does not tell which one it came from. A
        // negative dot product means the other one came back, so its components are flipped before
        // comparing.
        f32 sign = back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z < 0 ? -1.0f : 1.0f;
        expect_quat_near({back.x * sign, back.y * sign, back.z * sign, back.w * sign}, q, 1e-5f);

        // Turning a vector both ways checks that quaternion and matrix act in the same direction,
        // not just that their conversions agree.
        vec3 v = {0.3f, -0.5f, 0.8f}, by_quat, by_matrix;
        vec3_rotate_quat(&by_quat, v, q);
        mat3_mul_vec3(&by_matrix, from_euler, v);
        expect_vec3_near(by_quat, by_matrix, 2e-6f);
    }
}

TEST(MathRotate, AxisAngleMatrixMatchesAxisAngleVector)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<f32> u(-1, 1);
    for (int i = 0; i < 100; ++i) {
        vec3 axis = {u(gen), u(gen), u(gen)};
        f32 len = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
        // Axes are not normalized by the functions under test, so the three forms are compared
        // with a unit axis.
        axis = {axis.x / len, axis.y / len, axis.z / len};
        f32 a = u(gen) * 3.0f;
        vec3 v = {u(gen), u(gen), u(gen)}, by_vector, by_matrix, by_quat;
        mat3 m;
        quat q;
        // The same axis and angle are applied as a direct formula, a matrix and a quaternion. The
        // matrix result is the common reference below.
        vec3_rotate_axis_angle(&by_vector, v, axis, a);
        mat3_mul_vec3(&by_matrix, *mat3_rotation_axis_angle(&m, axis, a), v);
        vec3_rotate_quat(&by_quat, v, *quat_from_axis_angle(&q, axis, a));
        expect_vec3_near(by_vector, by_matrix, 2e-6f);
        expect_vec3_near(by_quat, by_matrix, 2e-6f);
    }
}

TEST(MathRotate, FramesFromDirections)
{
    quat q;
    vec3 r;
    // Looking from the origin toward +Y: forward turns to +Y, up stays up.
    quat_look_at(&q, {0, 0, 0}, {0, 5, 0}, kUp);
    expect_vec3_near(*vec3_rotate_quat(&r, kForward, q), kLeft);
    expect_vec3_near(*vec3_rotate_quat(&r, kUp, q), kUp);
    // The up direction is already perpendicular to forward, so both can be matched exactly in
    // direction.
    quat_from_forward_up(&q, {0, 0, -1}, kForward);
    expect_vec3_near(*vec3_rotate_quat(&r, kForward, q), {0, 0, -1});
    expect_vec3_near(*vec3_rotate_quat(&r, kUp, q), kForward);
    // Up is kept; forward is re-derived perpendicular to it.
    quat_from_up_forward(&q, {1, 0, 1}, kUp);
    // Direction comes first and up second in this call too. Removing the part of (1, 0, 1) along
    // +Z leaves (1, 0, 0), so forward ends level.
    expect_vec3_near(*vec3_rotate_quat(&r, kForward, q), kForward);
    expect_vec3_near(*vec3_rotate_quat(&r, kUp, q), kUp);
}

TEST(MathRotate, TwoDimensionalRotation)
{
    // The two-dimensional form returns its result by value and takes no destination.
    vec2 r = vec2_rotate({1, 0}, kQuarter);
    EXPECT_NEAR(r.x, 0.0f, 1e-6f);
    EXPECT_NEAR(r.y, 1.0f, 1e-6f);
    mat2 m;
    mat2_rotation(&m, kQuarter);
    EXPECT_NEAR(m.m[1], 1.0f, 1e-6f);  // column 0 = (c, s)
    EXPECT_NEAR(m.m[2], -1.0f, 1e-6f); // column 1 = (-s, c)
}

TEST(MathRotate, Vec4FormsKeepW)
{
    vec4 out;
    // Values of w other than 1 show that it is carried over and not reset or mixed into the
    // rotation.
    vec4_rotate_z(&out, {0, -1, 0, 9}, kQuarter);
    expect_vec3_near({out.x, out.y, out.z}, kForward);
    EXPECT_EQ(out.w, 9.0f);
    vec4_rotate_x(&out, {0, 0, 1, -2}, kQuarter);
    expect_vec3_near({out.x, out.y, out.z}, kRight);
    EXPECT_EQ(out.w, -2.0f);
    vec4_rotate_y(&out, {1, 0, 0, 3}, -kQuarter);
    expect_vec3_near({out.x, out.y, out.z}, kUp);
    // A quarter turn about -Y equals the negative quarter turn about +Y just above, so both raise
    // forward to up.
    vec4_rotate_axis_angle(&out, {1, 0, 0, 4}, kMinusY, kQuarter);
    expect_vec3_near({out.x, out.y, out.z}, kUp);
    EXPECT_EQ(out.w, 4.0f);
    quat q;
    vec4_rotate_quat(&out, {0, 0, 1, 6}, *quat_from_axis_angle(&q, kPlusX, kQuarter));
    expect_vec3_near({out.x, out.y, out.z}, kRight);
    EXPECT_EQ(out.w, 6.0f);
}

} // namespace
