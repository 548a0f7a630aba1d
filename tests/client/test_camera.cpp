/*
 * Runs one camera update on a small Camera built by value and compares the resulting matrices or
 * orientation with values composed from the matrix helpers or worked out by hand. Where the same
 * helpers can build both sides, the tolerance is zero, so the update has to equal the composition
 * spelled out in the test. Cases that go through trigonometry or quaternions allow a small error
 * instead.
 */
#include "client/qb_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math/qb_math_camera.h"
#include "math/qb_math_matrix.h"

namespace {

// Fields not set here stay zero, so roll is 0 and the matrices hold nothing useful until an update
// runs.
Camera camera_at(vec3 position, vec3 target)
{
    Camera c = {};
    c.position = position;
    c.target = target;
    c.field_of_view = 1.2f;
    c.aspect = 1.5f;
    c.near = 0.1f;
    c.far = 50.0f;
    c.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    return c;
}

// A tolerance of 0 demands equal elements, so even a different order of multiplication could fail.
void expect_mat4_near(const mat4& a, const mat4& b, f32 tol)
{
    for (int k = 0; k < 16; k++)
        EXPECT_NEAR(a.m[k], b.m[k], tol) << "element " << k;
}

} // namespace

TEST(Camera, UnrolledLookAlongXEqualsThePerspectiveWithZUp)
{
    Camera a = camera_at({1.0f, 2.0f, 3.0f}, {5.0f, 2.0f, 3.0f});
    Camera b = a;
    camera_update_look_roll(&a, 0.5f);
    camera_update_perspective(&b, {0.0f, 0.0f, 1.0f}, 0.5f);
    expect_mat4_near(a.view, b.view, 0.0f);
    expect_mat4_near(a.projection, b.projection, 0.0f);
    mat4 expected;
    // The scale 0.5 turns the near plane of 0.1 into 0.05. The camera's own near must still read
    // 0.1 afterwards, or repeated updates would keep shrinking it.
    mat4_perspective(&expected, 1.2f, 1.5f, 0.05f);
    expect_mat4_near(a.projection, expected, 0.0f);
    mat4_mul(&expected, a.projection, a.view);
    expect_mat4_near(a.view_projection, expected, 0.0f);
    EXPECT_EQ(a.near, 0.1f);
}

// The roll tilts the up vector sideways in the camera's own heading.
TEST(Camera, RollTiltsUpWhateverTheHeading)
{
    const f32 roll = 0.4f;
    for (f32 heading : {0.0f, 1.5707964f, 2.5f, -2.0f}) {
        SCOPED_TRACE(heading);
        // The target is one unit away at the same height, so there is no pitch. At heading 0 the
        // up axis is about (0, -0.389, 0.921), and a quarter turn makes it (0.389, 0, 0.921).
        Camera c = camera_at({0.0f, 0.0f, 1.0f}, {cosf(heading), sinf(heading), 1.0f});
        c.roll = roll;
        camera_update_look_roll(&c, 1.0f);
        // The view's third row is its up axis: (0, -sin r, cos r) turned by the heading.
        const vec3 up = {sinf(roll) * sinf(heading), -sinf(roll) * cosf(heading), cosf(roll)};
        EXPECT_NEAR(c.view.m[2], up.x, 1e-5f);
        EXPECT_NEAR(c.view.m[6], up.y, 1e-5f);
        EXPECT_NEAR(c.view.m[10], up.z, 1e-5f);
    }
}

TEST(Camera, OrthographicFromSizeAndDepthScale)
{
    Camera c = camera_at({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    camera_update_ortho(&c, {0.0f, 0.0f, 1.0f}, 4.0f, 2.0f);
    mat4 expected;
    // The width is 4 * 1.5 = 6 from the aspect, and the depth scale 2 moves the planes from 0.1
    // and 50 to 0.2 and 100.
    mat4_orthographic(&expected, 6.0f, 4.0f, 0.2f, 100.0f);
    expect_mat4_near(c.projection, expected, 0.0f);
    mat4 view;
    mat4_view_look_at(&view, c.position, c.target, {0.0f, 0.0f, 1.0f});
    expect_mat4_near(c.view, view, 0.0f);
    mat4_mul(&expected, c.projection, c.view);
    expect_mat4_near(c.view_projection, expected, 0.0f);
}

TEST(Camera, PoseWithoutTurnIsAPureTranslation)
{
    Camera c = camera_at({1.0f, -2.0f, 3.0f}, {});
    // The pose update multiplies by the projection already in the camera, so an identity makes
    // view_projection equal the view.
    mat4_identity(&c.projection);
    camera_update_from_pose(&c);
    mat4 expected;
    mat4_translation(&expected, {-1.0f, 2.0f, -3.0f});
    expect_mat4_near(c.view, expected, 1e-6f);
    expect_mat4_near(c.view_projection, expected, 1e-6f);
}

TEST(Camera, PoseViewUndoesThePose)
{
    Camera c = camera_at({1.0f, -2.0f, 3.0f}, {});
    const f32 h = 0.6f;
    // A turn of 0.6 about y: the quaternion takes the sine and cosine of half the angle.
    c.orientation = {0.0f, sinf(h / 2.0f), 0.0f, cosf(h / 2.0f)};
    mat4_identity(&c.projection);
    camera_update_from_pose(&c);
    mat4 pose, product;
    mat4_translation(&pose, c.position);
    mat4_rotate_quat(&pose, pose, c.orientation);
    mat4_mul(&product, c.view, pose);
    mat4 identity;
    mat4_identity(&identity);
    expect_mat4_near(product, identity, 1e-6f);
}

TEST(Camera, LookAlongTurnsToTheTarget)
{
    Camera c = camera_at({1.0f, 1.0f, 1.0f}, {1.0f, 2.0f, 1.0f});
    camera_look_along(&c);
    // Turning from x to y is 90 degrees about z, and the sine and cosine of 45 degrees are equal.
    const f32 half = 0.70710677f;
    EXPECT_NEAR(c.orientation.x, 0.0f, 1e-6f);
    EXPECT_NEAR(c.orientation.y, 0.0f, 1e-6f);
    EXPECT_NEAR(c.orientation.z, half, 1e-6f);
    EXPECT_NEAR(c.orientation.w, half, 1e-6f);
}

TEST(Camera, LookAlongKeepsTheOrientationWithoutADirection)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // In order: a target on the camera itself, an infinite one and a NaN one.
    const vec3 targets[] = {{1.0f, 1.0f, 1.0f}, {inf, 1.0f, 1.0f}, {1.0f, nan, 1.0f}};
    for (const vec3& t : targets) {
        Camera c = camera_at({1.0f, 1.0f, 1.0f}, t);
        // Not the identity, so a reset would show.
        c.orientation = {0.1f, 0.2f, 0.3f, 0.9273618f};
        camera_look_along(&c);
        EXPECT_EQ(c.orientation.x, 0.1f);
        EXPECT_EQ(c.orientation.w, 0.9273618f);
    }
}
