/*
 * Tests the view helpers: culling spheres against four side planes, mapping between screen and
 * world, and building pivot matrices with their inverses. The frustum and screen tests compare
 * with values worked out by hand, while the pivot tests draw random poses from a seeded generator
 * and check relations such as inverse times matrix giving the identity. The expected values fix
 * the conventions: forward is +X, left is +Y and up is +Z, and matrices are stored by columns with
 * the translation in elements 12 to 14.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "math/qb_math_camera.h"
#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"
#include "math/qb_math_view.h"

namespace {

// These are pi/4, pi/2 and the square root of 1/2, which is both the sine and the cosine of pi/4.
const f32 kEighth = 0.7853982f;
const f32 kQuarter = 1.5707964f;
const f32 kR2 = 0.70710677f;

void expect_vec3_near(vec3 actual, vec3 expected, f32 tol)
{
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    EXPECT_NEAR(actual.z, expected.z, tol);
}

void expect_mat4_near(const mat4& actual, const mat4& expected, f32 tol)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tol) << "element " << i;
}

// The w of 1 lets the translation act on the point. The resulting w is dropped without a divide,
// so this suits affine matrices and not projections.
vec3 transform_point(const mat4& m, vec3 p)
{
    vec4 r;
    mat4_mul_vec4(&r, m, {p.x, p.y, p.z, 1});
    return {r.x, r.y, r.z};
}

// A view along +X from the origin that opens 45 degrees to each side, so its side planes are y =
// x, y = -x, z = x and z = -x.
FrustumPlanes quarter_view()
{
    FrustumPlanes planes;
    frustum_side_planes(&planes, -kEighth, kEighth, kEighth, -kEighth);
    return planes;
}

TEST(MathView, SidePlanesPointIntoTheView)
{
    FrustumPlanes p = quarter_view();
    // Plane order is left, right, top, bottom. Each point is a unit step along the middle of its
    // plane, and each normal is perpendicular to it and leans toward +X.
    const vec3 points[4] = {{kR2, kR2, 0}, {kR2, -kR2, 0}, {kR2, 0, kR2}, {kR2, 0, -kR2}};
    const vec3 normals[4] = {{kR2, -kR2, 0}, {kR2, kR2, 0}, {kR2, 0, -kR2}, {kR2, 0, kR2}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expect_vec3_near(p.points[i], points[i], 1e-6f);
        expect_vec3_near(p.normals[i], normals[i], 1e-6f);
    }
}

struct SphereCase {
    vec3 center;
    f32 radius;
    bool visible;
};

TEST(MathView, SphereCulling)
{
    FrustumPlanes p = quarter_view();
    // A sphere is hidden once its centre lies more than its radius behind a plane. For (1, 2.5, 0)
    // the distance to the left plane is (1 - 2.5) * 0.7071 = -1.06, past radius 1; for (1, 1.5, 0)
    // it is -0.35, so that sphere still reaches in. At (-10, 0, 0) it is -7.07, which radius 20
    // covers and radius 1 does not.
    const SphereCase cases[] = {
        {{10, 0, 0}, 1, true},     {{-10, 0, 0}, 1, false},
        {{-10, 0, 0}, 20, true},   {{1, 2.5f, 0}, 1, false},  // beyond the left plane
        {{1, 1.5f, 0}, 1, true},   {{1, -2.5f, 0}, 1, false}, // beyond the right plane
        {{1, 0, 2.5f}, 1, false},                             // above the top plane
        {{1, 0, -2.5f}, 1, false},                            // below the bottom plane
    };
    for (const SphereCase& t : cases) {
        EXPECT_EQ(frustum_sphere_visible(p, t.center, t.radius), t.visible)
            << t.center.x << " " << t.center.y << " " << t.center.z << " r " << t.radius;
    }
}

TEST(MathView, TransformMovesPointsAndTurnsNormals)
{
    quat q;
    quat_from_axis_angle(&q, {0, 0, 1}, kQuarter);
    FrustumPlanes moved;
    frustum_transform(&moved, quarter_view(), {1, 2, 3}, q);
    // The rotation comes before the move: a quarter turn about Z takes (0.7071, 0.7071, 0) to
    // (-0.7071, 0.7071, 0), then (1, 2, 3) is added. The normal is turned but not moved.
    expect_vec3_near(moved.points[0], {1 - kR2, 2 + kR2, 3}, 1e-5f);
    expect_vec3_near(moved.normals[0], {kR2, kR2, 0}, 1e-6f);
    // The moved view looks along +Y from (1, 2, 3).
    EXPECT_TRUE(frustum_sphere_visible(moved, {1, 12, 3}, 1));
    EXPECT_FALSE(frustum_sphere_visible(moved, {11, 2, 3}, 1));
    // The destination may be the input.
    FrustumPlanes same = quarter_view();
    // A tolerance of zero demands the same result as with separate objects, so no plane may be
    // read after it has been overwritten.
    frustum_transform(&same, same, {1, 2, 3}, q);
    expect_vec3_near(same.points[0], moved.points[0], 0.0f);
}

TEST(MathView, ScreenPointToRayAndPlane)
{
    mat4 identity;
    mat4_identity(&identity);
    vec3 r;
    screen_point_to_ray(&r, 0.75f, 0.5f, {1, 2, 3}, identity, identity);
    // Screen 0.75 maps to 2 * 0.75 - 1 = 0.5 and 0.5 maps to 0, giving the direction (0.5, 0, -1).
    // Its length is 1.118, so the unit vector is (0.4472, 0, -0.8944), and the result is the
    // origin plus that vector.
    expect_vec3_near(r, {1.4472136f, 2, 2.1055728f}, 1e-6f);
    // The centre of the screen looks straight down eye-space -Z.
    screen_point_to_ray(&r, 0.5f, 0.5f, {0, 0, 0}, identity, identity);
    expect_vec3_near(r, {0, 0, -1}, 1e-6f);
    // That ray meets the plane z = -4 at (0, 0, -4).
    screen_point_to_plane(&r, 0.5f, 0.5f, {0, 0, 1}, -4, {0, 0, 0}, identity, identity);
    expect_vec3_near(r, {0, 0, -4}, 1e-6f);
    // Off-centre rays spread with x and y and still meet the plane.
    screen_point_to_plane(&r, 1.0f, 0.0f, {0, 0, 1}, -2, {5, 5, 0}, identity, identity);
    // Screen (1, 0) gives the direction (1, -1, -1). Reaching z = -2 from z = 0 takes two such
    // steps, so (5, 5, 0) becomes (7, 3, -2); screen y = 0 is thus the low side.
    expect_vec3_near(r, {7, 3, -2}, 1e-5f);
}

TEST(MathView, WorldToScreen)
{
    mat4 identity, projection;
    mat4_identity(&identity);
    mat4_perspective(&projection, 1.2f, 1.5f, 0.1f);
    vec2 s = world_to_screen({5, -1, 1}, identity, projection);
    // With an identity view the point is 5 ahead, 1 right and 1 up. The values agree with 1 /
    // tan(0.9) / 5 = 0.1587 across, where 0.9 is 1.2 * 1.5 / 2, and 1 / tan(0.6) / 5 = 0.2923
    // upward, with up counted as negative. The tolerance matches the four decimals written here.
    EXPECT_NEAR(s.x, 0.1587f, 1e-4f);
    EXPECT_NEAR(s.y, -0.2923f, 1e-4f);
    // Through a camera: a point ahead of a camera at (10, 0, 0) looking
    // along -X lands at the centre.
    mat4 view;
    mat4_view_look_at(&view, {10, 0, 0}, {0, 0, 0}, {0, 0, 1});
    s = world_to_screen({3, 0, 0}, view, projection);
    EXPECT_NEAR(s.x, 0.0f, 1e-6f);
    EXPECT_NEAR(s.y, 0.0f, 1e-6f);
}

struct Pose {
    vec3 offset, position;
    quat q;
    f32 scale;
};

class PivotTest : public testing::Test {
  protected:
    // The fixture is built anew for each test, so its draws start from seed 77 and repeat on every
    // run. Adding or reordering draws inside a test changes the poses that follow.
    std::mt19937 gen{77};
    f32 uniform(f32 lo, f32 hi)
    {
        return std::uniform_real_distribution<f32>(lo, hi)(gen);
    }
    vec3 vector(f32 range)
    {
        return {uniform(-range, range), uniform(-range, range), uniform(-range, range)};
    }
    Pose pose()
    {
        Pose p;
        p.offset = vector(2);
        p.position = vector(20);
        vec3 e = vector(3);
        quat_from_euler(&p.q, e);
        // The lower bound keeps the scale away from zero, where the inverse matrices and the
        // mapping back to local would not exist.
        p.scale = uniform(0.2f, 3);
        return p;
    }
};

TEST_F(PivotTest, PointsRoundTrip)
{
    for (int i = 0; i < 50; ++i) {
        Pose p = pose();
        vec3 x = vector(5), world, back;
        pivot_point_to_world(&world, x, p.position, p.q, p.scale);
        pivot_point_to_local(&back, world, p.position, p.q, p.scale);
        expect_vec3_near(back, x, 1e-4f);
    }
}

TEST_F(PivotTest, MatrixPlacesTheScaledOffset)
{
    for (int i = 0; i < 50; ++i) {
        Pose p = pose();
        mat4 m;
        pivot_matrix(&m, p.offset, p.position, p.q, p.scale);
        // The model origin lands at the pivot point of the offset.
        vec3 expected;
        pivot_point_to_world(&expected, p.offset, p.position, p.q, p.scale);
        expect_vec3_near(transform_point(m, {0, 0, 0}), expected, 1e-4f);
    }
}

TEST_F(PivotTest, EachInverseUndoesItsForm)
{
    // The eight functions share one signature, so a form is a row of two pointers and a new form
    // needs just another row.
    typedef mat4* (*PivotFn)(mat4*, vec3, vec3, quat, f32);
    struct Form {
        const char* name;
        PivotFn forward, inverse;
    };
    const Form forms[] = {
        {"plain", pivot_matrix, pivot_matrix_inverse},
        {"turned", pivot_matrix_turned, pivot_matrix_turned_inverse},
        {"swapped", pivot_matrix_swapped, pivot_matrix_swapped_inverse},
        {"pitched", pivot_matrix_pitched, pivot_matrix_pitched_inverse},
    };
    mat4 identity;
    mat4_identity(&identity);
    for (int i = 0; i < 20; ++i) {
        Pose p = pose();
        for (const Form& f : forms) {
            SCOPED_TRACE(f.name);
            mat4 m, inv, product;
            f.forward(&m, p.offset, p.position, p.q, p.scale);
            f.inverse(&inv, p.offset, p.position, p.q, p.scale);
            // mat4_mul returns its destination, so product can be passed on at once and reused.
            // Both orders are checked.
            expect_mat4_near(*mat4_mul(&product, inv, m), identity, 1e-4f);
            expect_mat4_near(*mat4_mul(&product, m, inv), identity, 1e-4f);
        }
    }
}

// The axis change acts first, on the model's own coordinates.
TEST_F(PivotTest, AxisChangesActOnModelCoordinates)
{
    struct Change {
        mat4* (*form)(mat4*, vec3, vec3, quat, f32);
        vec3 model, local;
    };
    // Turned is a half turn about Z. Swapped exchanges x and z and negates y, which is again a
    // rotation. Pitched is a quarter turn about Y, probed by where it sends the x and z axes. The
    // plain matrix applied to the converted point must give the same world point.
    const Change changes[] = {
        {pivot_matrix_turned, {1, 2, 3}, {-1, -2, 3}},
        {pivot_matrix_swapped, {1, 2, 3}, {3, -2, 1}},
        {pivot_matrix_pitched, {1, 0, 0}, {0, 0, 1}}, // forward raised to up
        {pivot_matrix_pitched, {0, 0, 1}, {-1, 0, 0}},
    };
    Pose p = pose();
    mat4 plain;
    pivot_matrix(&plain, p.offset, p.position, p.q, p.scale);
    for (const Change& c : changes) {
        mat4 m;
        c.form(&m, p.offset, p.position, p.q, p.scale);
        expect_vec3_near(transform_point(m, c.model), transform_point(plain, c.local), 1e-4f);
    }
}

TEST_F(PivotTest, LookAtFromThePivotPoint)
{
    quat identity_q = {0, 0, 0, 1};
    mat4 m, view, product, identity;
    pivot_look_at(&m, {1, 0, 0}, {0, 0, 0}, identity_q, {1, 5, 0}, 2);
    // Eye at (2, 0, 0); forward toward (1, 5, 0); up stays +Z.
    expect_vec3_near({m.m[12], m.m[13], m.m[14]}, {2, 0, 0}, 1e-6f);
    f32 len = std::sqrt(1.0f + 25.0f);
    // The eye is the offset (1, 0, 0) times scale 2, so the direction to the target is (1 - 2, 5,
    // 0) = (-1, 5, 0) with length sqrt(26). Forward is the first column and up the third.
    expect_vec3_near({m.m[0], m.m[1], m.m[2]}, {-1 / len, 5 / len, 0}, 1e-6f);
    expect_vec3_near({m.m[8], m.m[9], m.m[10]}, {0, 0, 1}, 1e-6f);
    for (int i = 0; i < 20; ++i) {
        Pose p = pose();
        vec3 target = vector(30);
        pivot_look_at(&m, p.offset, p.position, p.q, target, p.scale);
        pivot_view_look_at(&view, p.offset, p.position, p.q, target, p.scale);
        expect_mat4_near(*mat4_mul(&product, view, m), *mat4_identity(&identity), 1e-4f);
    }
    // Straight above the pivot point the left axis is undefined.
    pivot_look_at(&m, {0, 0, 0}, {1, 1, 1}, identity_q, {1, 1, 9}, 1);
    // From (1, 1, 1) to (1, 1, 9) forward is (0, 0, 1), parallel to up. Their cross product is
    // zero and cannot be normalised, so callers have to keep the target off this vertical line.
    EXPECT_FALSE(std::isfinite(m.m[4]));
}

TEST(MathView, ControllerOffsetMatrix)
{
    mat4 m;
    controller_offset_matrix(&m, {0.2f, 0.3f, 0.4f}, 2, false);
    expect_vec3_near({m.m[12], m.m[13], m.m[14]}, {0.4982f, 0.3518f, 0.9036f}, 1e-4f);
    EXPECT_EQ(m.m[15], 1.0f);
    controller_offset_matrix(&m, {0.2f, 0.3f, 0.4f}, 2, true);
    expect_vec3_near({m.m[12], m.m[13], m.m[14]}, {0.2686f, 0.8026f, 0.6695f}, 1e-4f);
    // The rotation block is Rz(-a) * Rx(a) with a = -pi/16 when mirrored.
    mat4 r;
    mat4_rotation_z(&r, 0.19634955f);
    mat4_rotate_x(&r, r, -0.19634955f);
    // The matrix still holds the mirrored result from the last call. The first twelve elements are
    // the three axis columns; the translation was compared above.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(m.m[i], r.m[i], 1e-6f) << "element " << i;
}

} // namespace
