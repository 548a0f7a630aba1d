// Cross-check of the math library against GLM for random inputs.
//
// Where the two libraries share a convention the results are compared
// directly: column-major storage (GLM m[column][row] is our element
// [column * 4 + row]), column vectors, Hamilton quaternion products (GLM
// q1 * q2 also applies q2 first; GLM's constructor takes w first, its storage
// is x, y, z, w like ours), angleAxis, mat3_cast and rotate with a unit axis.
//
// Where the conventions differ, the mapping is:
// - Frames. Our local and view frames are x forward, y left, z up; GLM's
//   right-handed view space is x right, y up, z backward (the camera looks
//   down -z). A point (x, y, z) of ours is (-y, z, -x) in GLM's view space,
//   so our view matrix is C * GLM's, with C taking GLM's view coordinates to
//   ours: rows (0, 0, -1, 0), (-1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 0, 1).
// - Euler angles. GLM's Euler helpers use another axis order, so our Euler
//   forms are compared with products of GLM axis-angle rotations:
//   Rz(yaw) * R(-Y, pitch) * Rx(roll).
// - Projections. Our NDC x equals GLM's; our NDC y is GLM's negated (our top
//   edge maps to -1); our depth is 1 - GLM's zero-to-one depth (1 at the near
//   plane). Our perspective has no far plane, compared with a GLM frustum
//   whose far plane is very far (double precision). Our mat4_perspective
//   takes its horizontal half-angle as fov * aspect / 2, not GLM
//   perspective's atan(aspect * tan(fov / 2)), so it is compared with a GLM
//   frustum built from the same edge angles.
// - quat_from_mat3 may return -q where GLM's quat_cast returns q: both are
//   the same rotation, so quaternions from matrices compare up to sign.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "math/qb_math_camera.h"
#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"

namespace {

const int kSamples = 200;

glm::vec3 to_glm(vec3 v)
{
    return {v.x, v.y, v.z};
}

glm::quat to_glm(quat q)
{
    return glm::quat(q.w, q.x, q.y, q.z);
}

glm::mat4 to_glm(const mat4& m)
{
    glm::mat4 g;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            g[c][r] = m.m[c * 4 + r];
    }
    return g;
}

// GLM view coordinates to ours.
glm::mat4 glm_view_to_ours()
{
    glm::mat4 c(0.0f);
    c[2][0] = -1;
    c[0][1] = -1;
    c[1][2] = 1;
    c[3][3] = 1;
    return c;
}

void expect_mat4_near(const mat4& ours, const glm::mat4& theirs, f32 tol)
{
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(ours.m[c * 4 + r], theirs[c][r], tol) << "row " << r << " column " << c;
    }
}

void expect_mat3_near(const mat3& ours, const glm::mat3& theirs, f32 tol)
{
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(ours.m[c * 3 + r], theirs[c][r], tol) << "row " << r << " column " << c;
    }
}

void expect_quat_near(quat ours, glm::quat theirs, f32 tol)
{
    EXPECT_NEAR(ours.x, theirs.x, tol);
    EXPECT_NEAR(ours.y, theirs.y, tol);
    EXPECT_NEAR(ours.z, theirs.z, tol);
    EXPECT_NEAR(ours.w, theirs.w, tol);
}

void expect_vec3_near(vec3 ours, glm::vec3 theirs, f32 tol)
{
    EXPECT_NEAR(ours.x, theirs.x, tol);
    EXPECT_NEAR(ours.y, theirs.y, tol);
    EXPECT_NEAR(ours.z, theirs.z, tol);
}

class GlmCrossCheck : public testing::Test {
  protected:
    std::mt19937 gen{20251215};

    f32 uniform(f32 lo, f32 hi)
    {
        return std::uniform_real_distribution<f32>(lo, hi)(gen);
    }
    f32 angle()
    {
        return uniform(-3.1f, 3.1f);
    }
    vec3 vector(f32 range)
    {
        return {uniform(-range, range), uniform(-range, range), uniform(-range, range)};
    }
    vec3 unit_vector()
    {
        for (;;) {
            vec3 v = vector(1);
            f32 len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
            if (len > 0.1f)
                return {v.x / len, v.y / len, v.z / len};
        }
    }
    quat unit_quat()
    {
        quat q;
        return *quat_from_axis_angle(&q, unit_vector(), angle());
    }
};

TEST_F(GlmCrossCheck, QuaternionProductsAndConjugates)
{
    for (int i = 0; i < kSamples; ++i) {
        // Products are exercised on non-unit quaternions as well.
        quat a = {uniform(-2, 2), uniform(-2, 2), uniform(-2, 2), uniform(-2, 2)};
        quat b = {uniform(-2, 2), uniform(-2, 2), uniform(-2, 2), uniform(-2, 2)};
        quat ab, c;
        quat_mul(&ab, a, b);
        expect_quat_near(ab, to_glm(a) * to_glm(b), 1e-5f);
        quat_conjugate(&c, a);
        expect_quat_near(c, glm::conjugate(to_glm(a)), 0.0f);
    }
}

TEST_F(GlmCrossCheck, AxisAngleQuaternionsAndVectorRotation)
{
    for (int i = 0; i < kSamples; ++i) {
        vec3 axis = unit_vector(), v = vector(5);
        f32 a = angle();
        quat q;
        quat_from_axis_angle(&q, axis, a);
        glm::quat g = glm::angleAxis(a, to_glm(axis));
        expect_quat_near(q, g, 1e-6f);
        vec3 r;
        expect_vec3_near(*vec3_rotate_quat(&r, v, q), g * to_glm(v), 1e-5f);
        expect_vec3_near(*vec3_rotate_axis_angle(&r, v, axis, a), g * to_glm(v), 1e-5f);
        vec3 extra_axis = unit_vector();
        f32 extra = angle();
        quat turned;
        quat_rotate_axis_angle(&turned, q, extra_axis, extra);
        expect_quat_near(turned, g * glm::angleAxis(extra, to_glm(extra_axis)), 1e-5f);
    }
}

TEST_F(GlmCrossCheck, QuaternionMatrixConversions)
{
    for (int i = 0; i < kSamples; ++i) {
        quat q = unit_quat();
        mat3 m3;
        mat4 m4;
        mat3_from_quat(&m3, q);
        mat4_from_quat(&m4, q);
        expect_mat3_near(m3, glm::mat3_cast(to_glm(q)), 2e-6f);
        expect_mat4_near(m4, glm::mat4_cast(to_glm(q)), 2e-6f);

        quat back;
        quat_from_mat3(&back, m3);
        glm::quat g = glm::quat_cast(glm::mat3_cast(to_glm(q)));
        f32 sign = back.x * g.x + back.y * g.y + back.z * g.z + back.w * g.w < 0 ? -1.0f : 1.0f;
        expect_quat_near({back.x * sign, back.y * sign, back.z * sign, back.w * sign}, g, 1e-5f);
        quat_from_mat4(&back, m4);
        sign = back.x * g.x + back.y * g.y + back.z * g.z + back.w * g.w < 0 ? -1.0f : 1.0f;
        expect_quat_near({back.x * sign, back.y * sign, back.z * sign, back.w * sign}, g, 1e-5f);
    }
}

TEST_F(GlmCrossCheck, AxisAngleMatrices)
{
    for (int i = 0; i < kSamples; ++i) {
        vec3 axis = unit_vector();
        f32 a = angle();
        glm::mat4 g = glm::rotate(glm::mat4(1.0f), a, to_glm(axis));
        mat4 m4;
        mat3 m3;
        expect_mat4_near(*mat4_rotation_axis_angle(&m4, axis, a), g, 2e-6f);
        expect_mat3_near(*mat3_rotation_axis_angle(&m3, axis, a), glm::mat3(g), 2e-6f);
        // The apply form post-multiplies, as GLM's rotate does.
        mat4 base;
        mat4_translate(&base, *mat4_rotation_z(&base, angle()), vector(3));
        expect_mat4_near(*mat4_rotate_axis_angle(&m4, base, axis, a),
                         glm::rotate(to_glm(base), a, to_glm(axis)), 1e-5f);
        vec3 t = vector(3);
        expect_mat4_near(*mat4_translate(&m4, base, t), glm::translate(to_glm(base), to_glm(t)), 1e-5f);
    }
}

TEST_F(GlmCrossCheck, EulerFormsAsAxisAngleProducts)
{
    const glm::vec3 plus_x(1, 0, 0), minus_y(0, -1, 0), plus_z(0, 0, 1);
    for (int i = 0; i < kSamples; ++i) {
        vec3 e = {angle(), angle(), angle()}; // pitch, roll, yaw
        glm::quat g =
            glm::angleAxis(e.z, plus_z) * glm::angleAxis(e.x, minus_y) * glm::angleAxis(e.y, plus_x);
        quat q;
        expect_quat_near(*quat_from_euler(&q, e), g, 2e-6f);
        glm::mat4 gm = glm::rotate(glm::mat4(1.0f), e.z, plus_z) *
                       glm::rotate(glm::mat4(1.0f), e.x, minus_y) * glm::rotate(glm::mat4(1.0f), e.y, plus_x);
        mat4 m;
        expect_mat4_near(*mat4_rotation_euler(&m, e), gm, 2e-6f);
    }
}

TEST_F(GlmCrossCheck, DeterminantAndInverse)
{
    int compared = 0;
    while (compared < kSamples) {
        mat4 m;
        for (f32& e : m.m)
            e = uniform(-2, 2);
        glm::mat4 g = to_glm(m);
        f32 det = mat4_determinant(m);
        EXPECT_NEAR(det, glm::determinant(g), 1e-4f * (1 + std::fabs(det)));
        if (std::fabs(det) < 0.5f)
            continue; // keep to well-conditioned matrices
        mat4 inv;
        mat4_inverse(&inv, m);
        glm::mat4 ginv = glm::inverse(g);
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                f32 ref = ginv[c][r];
                EXPECT_NEAR(inv.m[c * 4 + r], ref, 1e-4f * (1 + std::fabs(ref)));
            }
        }
        ++compared;
    }
}

TEST_F(GlmCrossCheck, LookAtMatricesMapGlmFrames)
{
    const glm::mat4 c = glm_view_to_ours();
    for (int i = 0; i < kSamples; ++i) {
        vec3 eye = vector(20), target = vector(20), up = {0, 0, 1};
        glm::mat4 gview = glm::lookAtRH(to_glm(eye), to_glm(target), to_glm(up));
        mat4 view, object;
        expect_mat4_near(*mat4_view_look_at(&view, eye, target, up), c * gview, 1e-4f);
        // Our object matrix is the inverse of our view: GLM's camera-to-world
        // matrix with our axes relabelled.
        expect_mat4_near(*mat4_look_at(&object, eye, target, up), glm::inverse(gview) * glm::transpose(c),
                         1e-4f);

        // quat_look_at turns our forward, left and up onto GLM's -z, -x and
        // +y of the same orientation.
        vec3 dir = {target.x - eye.x, target.y - eye.y, target.z - eye.z};
        glm::quat g = glm::quatLookAtRH(glm::normalize(to_glm(dir)), to_glm(up));
        quat q;
        quat_look_at(&q, eye, target, up);
        vec3 r;
        expect_vec3_near(*vec3_rotate_quat(&r, {1, 0, 0}, q), g * glm::vec3(0, 0, -1), 1e-5f);
        expect_vec3_near(*vec3_rotate_quat(&r, {0, 1, 0}, q), g * glm::vec3(-1, 0, 0), 1e-5f);
        expect_vec3_near(*vec3_rotate_quat(&r, {0, 0, 1}, q), g * glm::vec3(0, 1, 0), 1e-5f);
    }
}

// NDC of one of our view points through our projection, and of the same
// point in GLM's view space through GLM's.
struct NdcPair {
    glm::dvec3 ours, theirs;
};

NdcPair project_both(const mat4& ours, const glm::dmat4& theirs, vec3 p)
{
    vec4 c;
    mat4_mul_vec4(&c, ours, {p.x, p.y, p.z, 1});
    glm::dvec4 g = theirs * glm::dvec4(-p.y, p.z, -p.x, 1);
    return {{c.x / c.w, c.y / c.w, c.z / c.w}, {g.x / g.w, g.y / g.w, g.z / g.w}};
}

void expect_ndc_mapped(const NdcPair& n, double tol)
{
    EXPECT_NEAR(n.ours.x, n.theirs.x, tol);
    EXPECT_NEAR(n.ours.y, -n.theirs.y, tol);
    EXPECT_NEAR(n.ours.z, 1.0 - n.theirs.z, tol);
}

TEST_F(GlmCrossCheck, PerspectiveProjections)
{
    for (int i = 0; i < kSamples; ++i) {
        f32 left = uniform(-1.2f, -0.1f), right = uniform(0.1f, 1.2f);
        f32 up = uniform(0.1f, 1.0f), down = uniform(-1.0f, -0.1f);
        f32 near = uniform(0.05f, 1.0f);
        const double far = 1e9;
        glm::dmat4 g =
            glm::frustumRH_ZO(near * std::tan((double)left), near * std::tan((double)right),
                              near * std::tan((double)down), near * std::tan((double)up), (double)near, far);
        mat4 p;
        mat4_perspective_fov(&p, left, right, up, down, near);
        vec3 point = {uniform(near, 50), uniform(-20, 20), uniform(-20, 20)};
        expect_ndc_mapped(project_both(p, g, point), 1e-4);

        f32 fov = uniform(0.3f, 1.5f), aspect = uniform(0.5f, 2.0f);
        double h = std::tan((double)fov * aspect * 0.5), v = std::tan((double)fov * 0.5);
        glm::dmat4 gs = glm::frustumRH_ZO(-near * h, near * h, -near * v, near * v, (double)near, far);
        mat4_perspective(&p, fov, aspect, near);
        expect_ndc_mapped(project_both(p, gs, point), 1e-4);
    }
}

TEST_F(GlmCrossCheck, OrthographicProjection)
{
    for (int i = 0; i < kSamples; ++i) {
        f32 width = uniform(0.5f, 50), height = uniform(0.5f, 50);
        f32 near = uniform(-5, 5), far = near + uniform(1, 100);
        glm::dmat4 g = glm::orthoRH_ZO(-width * 0.5, width * 0.5, -height * 0.5, height * 0.5, (double)near,
                                       (double)far);
        mat4 o;
        mat4_orthographic(&o, width, height, near, far);
        vec3 point = {uniform(near, far), uniform(-width, width), uniform(-height, height)};
        expect_ndc_mapped(project_both(o, g, point), 1e-4);
    }
}

} // namespace
