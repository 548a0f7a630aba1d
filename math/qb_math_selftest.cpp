/*
 * Checks that the rotation routines agree on one set of axes: forward +X, up +Z, right -Y. Tables
 * of quarter turns drive the same cases through vectors, matrices and quaternions, and each result
 * goes either to a vector comparison or to a pass/fail report. A SelftestRun passed by reference
 * through the groups supplies the running check number, so the order of the calls fixes the
 * numbering. The first failure ends the process, which means later checks can rely on earlier ones
 * having passed.
 */
#include "math/qb_math_selftest.h"

#include <cstdio>
#include <cstdlib>

#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"

void selftest_report(bool passed, const char* label, int number)
{
    if (passed) {
        printf("test %d success: %s\n", number, label);
        // Flushing each line keeps the results so far visible if a later check crashes.
        fflush(stdout);
        return;
    }
    printf("test %d FAIL: %s\n", number, label);
    fflush(stdout);
    // Ends the whole process, so code after a failed report does not run and callers need no
    // failure path of their own.
    exit(1);
}

bool selftest_check_vec3(vec3 actual, vec3 expected, const char* label, int number)
{
    // Both w components are 0, so the vec4 comparison is decided by x, y and z alone.
    if (vec4_approx_eq({actual.x, actual.y, actual.z, 0.0f}, {expected.x, expected.y, expected.z, 0.0f})) {
        selftest_report(true, label, number);
        return true;
    }
    // The values are printed before the report because the report does not return on failure.
    printf("FAIL: {%f,%f,%f} != {%f,%f,%f}\n", actual.x, actual.y, actual.z, expected.x, expected.y,
           expected.z);
    fflush(stdout);
    selftest_report(false, label, number);
    return false;
}

namespace {

// Quarter turns carry the axes onto each other, so expected results can be written exactly and
// only rounding in sinf and cosf needs the tolerance.
const f32 QUARTER = MATH_PI * 0.5f;
const vec3 FORWARD = {1, 0, 0};
const vec3 UP = {0, 0, 1};
// Right is -Y because left is +Y in this right-handed frame with +X forward and +Z up.
const vec3 RIGHT = {0, -1, 0};
const vec3 AXIS_X = {1, 0, 0};
// Pitch turns about this axis, so that a positive angle lifts forward toward up.
const vec3 AXIS_NEG_Y = {0, -1, 0};
const vec3 AXIS_Z = {0, 0, 1};

// One quarter turn of the chain forward -> up -> right -> forward.
struct ChainStep {
    vec3 axis;
    vec3 from;
    vec3 to;
};

// Each step starts where the previous one ended, so three turns close the loop. The table copies
// the constants above and must stay below them, since initialization within a file runs from top
// to bottom.
const ChainStep CHAIN[3] = {
    {AXIS_NEG_Y, FORWARD, UP},
    {AXIS_X, UP, RIGHT},
    {AXIS_Z, RIGHT, FORWARD},
};

// Two quarter turns A * B (B first) and where they take a vector.
struct PairStep {
    vec3 axis_a;
    vec3 axis_b;
    vec3 from;
    vec3 to;
};

// First row: B about -Y takes forward to up, then A about +X takes up to right. Applied in the
// other order, the turn about +X would leave forward alone and the result would be up, so a
// swapped product fails.
const PairStep PAIRS[3] = {
    {AXIS_X, AXIS_NEG_Y, FORWARD, RIGHT},
    {AXIS_NEG_Y, AXIS_Z, RIGHT, UP},
    {AXIS_Z, AXIS_X, UP, FORWARD},
};

// An Euler rotation and the axis-angle product it must equal: up to three
// factors, applied last to first.
struct ParityCase {
    const char* mat_label;
    const char* quat_label;
    vec3 euler;
    // Number of entries of axes and angles in use; the rest are zero and are not read.
    int factors;
    // Leftmost factor first. With all three present the order is yaw, pitch, roll, so roll, the
    // last entry, acts on the vector first.
    vec3 axes[3];
    f32 angles[3];
};

// Euler vectors list pitch, roll, yaw, but the factors list yaw, pitch, roll. The case {QUARTER,
// QUARTER, 0} therefore pairs with the axes -Y, then X.
const ParityCase PARITY[9] = {
    {"mat4 parity axisangle/pitch",
     "quat parity axisangle/pitch",
     {QUARTER, 0, 0},
     1,
     {AXIS_NEG_Y},
     {QUARTER}},
    {"mat4 parity axisangle/roll", "quat parity axisangle/roll", {0, QUARTER, 0}, 1, {AXIS_X}, {QUARTER}},
    {"mat4 parity axisangle/yaw", "quat parity axisangle/yaw", {0, 0, QUARTER}, 1, {AXIS_Z}, {QUARTER}},
    {"mat4 parity axisangle/-pitch",
     "quat parity axisangle/-pitch",
     {-QUARTER, 0, 0},
     1,
     {AXIS_NEG_Y},
     {-QUARTER}},
    {"mat4 parity axisangle/-roll", "quat parity axisangle/-roll", {0, -QUARTER, 0}, 1, {AXIS_X}, {-QUARTER}},
    {"mat4 parity axisangle/-yaw", "quat parity axisangle/-yaw", {0, 0, -QUARTER}, 1, {AXIS_Z}, {-QUARTER}},
    {"mat4 parity axisangle/roll->pitch",
     "quat parity axisangle/roll->pitch",
     {QUARTER, QUARTER, 0},
     2,
     {AXIS_NEG_Y, AXIS_X},
     {QUARTER, QUARTER}},
    {"mat4 parity axisangle/roll->-pitch",
     "quat parity axisangle/roll->-pitch",
     {-QUARTER, QUARTER, 0},
     2,
     {AXIS_NEG_Y, AXIS_X},
     {-QUARTER, QUARTER}},
    {"mat4 parity axisangle/roll->pitch->yaw",
     "quat parity axisangle/roll->pitch->yaw",
     {QUARTER, QUARTER, QUARTER},
     3,
     {AXIS_Z, AXIS_NEG_Y, AXIS_X},
     {QUARTER, QUARTER, QUARTER}},
};

// Hands out the check numbers in order.
struct SelftestRun {
    // Number of the next check. Both methods below take it and then advance it, so vector and
    // pass/fail checks share one sequence.
    int next = 0;

    void vec(vec3 actual, vec3 expected, const char* label)
    {
        selftest_check_vec3(actual, expected, label, next++);
    }
    void report(bool passed, const char* label)
    {
        selftest_report(passed, label, next++);
    }
};

vec3 mat4_apply(mat4 m, vec3 v)
{
    vec4 r;
    // With w = 1 a translation in m would shift the result too, so a matrix that should be a pure
    // rotation fails if it carries one.
    mat4_mul_vec4(&r, m, {v.x, v.y, v.z, 1.0f});
    return {r.x, r.y, r.z};
}

vec3 mat3_apply(mat3 m, vec3 v)
{
    vec3 r;
    // The result is copied out through the returned pointer before the local r goes away.
    return *mat3_mul_vec3(&r, m, v);
}

quat axis_angle_quat(vec3 axis, f32 angle)
{
    quat q;
    // Returning by value lets the checks nest this inside products without naming a temporary.
    return *quat_from_axis_angle(&q, axis, angle);
}

mat4 axis_angle_mat4(vec3 axis, f32 angle)
{
    mat4 m;
    return *mat4_rotation_axis_angle(&m, axis, angle);
}

// The same forward, up, right loop is walked by single-axis turns, by axis-angle turns and by
// vec3_rotate_euler, which follows its own rule and so has its own angle choices.
void check_vector_rotations(SelftestRun& run)
{
    vec3 r;
    // Pins forward to +X with literal numbers; the later checks compare named directions.
    run.vec(FORWARD, {1, 0, 0}, "begin at forward");
    // Minus a quarter turn about +Y is the same rotation as a quarter turn about -Y, the first
    // step of the chain.
    run.vec(*vec3_rotate_y(&r, FORWARD, -QUARTER), UP, "-y rotate up");
    run.vec(*vec3_rotate_x(&r, UP, QUARTER), RIGHT, "x rotate right");
    run.vec(*vec3_rotate_z(&r, RIGHT, QUARTER), FORWARD, "z rotate forward");

    const char* axis_angle_labels[3] = {"axis angle rotate up", "axis angle rotate right",
                                        "axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        run.vec(*vec3_rotate_axis_angle(&r, s.from, s.axis, QUARTER), s.to, axis_angle_labels[i]);
    }

    run.vec(*vec3_rotate_euler(&r, FORWARD, {QUARTER, 0, 0}), UP, "pitch rotate up");
    // Up passes the roll step unchanged, the negated pitch step makes it (-1, 0, 0), and the yaw
    // step turns that to (0, -1, 0), which is right.
    run.vec(*vec3_rotate_euler(&r, UP, {QUARTER, 0, QUARTER}), RIGHT, "yaw+pitch rotate right");
    run.vec(*vec3_rotate_euler(&r, UP, {-QUARTER, 0, -QUARTER}), RIGHT, "-yaw-pitch rotate right");
    // Roll takes (0, -1, 0) to (0, 0, 1), then the pitch step with sin = -1 gives (1, 0, 0).
    run.vec(*vec3_rotate_euler(&r, RIGHT, {-QUARTER, QUARTER, 0}), FORWARD, "-pitch+roll rotate forward");
}

void check_mat4_rotations(SelftestRun& run)
{
    mat4 m;
    run.vec(mat4_apply(*mat4_rotation_y(&m, -QUARTER), FORWARD), UP, "mat axis aligned rotate up");
    run.vec(mat4_apply(*mat4_rotation_x(&m, QUARTER), UP), RIGHT, "mat axis aligned rotate right");
    run.vec(mat4_apply(*mat4_rotation_z(&m, QUARTER), RIGHT), FORWARD, "mat axis aligned rotate forward");

    const char* single_labels[3] = {"mat axis angle rotate up", "mat axis angle rotate right",
                                    "mat axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        run.vec(mat4_apply(axis_angle_mat4(s.axis, QUARTER), s.from), s.to, single_labels[i]);
    }

    const char* pair_labels[3] = {"mat axis angle rotate up+right", "mat axis angle rotate forward+up",
                                  "mat axis angle rotate right+forward"};
    for (int i = 0; i < 3; ++i) {
        const PairStep& s = PAIRS[i];
        mat4 a = axis_angle_mat4(s.axis_a, QUARTER);
        // The second matrix is multiplied in on the right, so axis_b acts on the vector before
        // axis_a, as the PAIRS table expects.
        mat4_mul_assign(&a, axis_angle_mat4(s.axis_b, QUARTER));
        run.vec(mat4_apply(a, s.from), s.to, pair_labels[i]);
    }

    run.vec(mat4_apply(*mat4_rotation_y(&m, -QUARTER), FORWARD), UP, "mat rot rotate up");
    // Roll and yaw each alone in the Euler matrix; pitch is compared in check_mat4_parity.
    run.vec(mat4_apply(*mat4_rotation_euler(&m, {0, QUARTER, 0}), UP), RIGHT, "mat rot rotate right");
    run.vec(mat4_apply(*mat4_rotation_euler(&m, {0, 0, QUARTER}), RIGHT), FORWARD, "mat rot rotate forward");
}

void check_quat_rotations(SelftestRun& run)
{
    vec3 r;
    const char* single_labels[3] = {"quat axis angle rotate up", "quat axis angle rotate right",
                                    "quat axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        run.vec(*vec3_rotate_quat(&r, s.from, axis_angle_quat(s.axis, QUARTER)), s.to, single_labels[i]);
    }

    const char* pair_labels[3] = {"quat axis angle rotate up+right", "quat axis angle rotate forward+up",
                                  "quat axis angle rotate right+forward"};
    for (int i = 0; i < 3; ++i) {
        const PairStep& s = PAIRS[i];
        quat a = axis_angle_quat(s.axis_a, QUARTER);
        // Same factor order as the matrix version, so both representations must agree on what acts
        // first.
        quat_mul_assign(&a, axis_angle_quat(s.axis_b, QUARTER));
        run.vec(*vec3_rotate_quat(&r, s.from, a), s.to, pair_labels[i]);
    }
}

// Products with the identity change nothing, including for a matrix of
// random values.
void check_identity_products(SelftestRun& run)
{
    mat3 identity, product;
    mat3_identity(&identity);
    run.report(mat3_approx_eq(*mat3_mul(&product, identity, identity), identity), "id matmul id*id");

    mat3 m;
    for (f32& e : m.m)
        e = rand_float_signed();
    run.report(mat3_approx_eq(*mat3_mul(&product, m, identity), m), "id matmul m*id");
    run.report(mat3_approx_eq(*mat3_mul(&product, identity, m), m), "id matmul id*m");
    // The in-place product works on a copy so that m remains as the expected value.
    mat3 copy = m;
    mat3_mul_assign(&copy, identity);
    run.report(mat3_approx_eq(copy, m), "id matmul m*=id");
}

void check_mat4_parity(SelftestRun& run)
{
    for (const ParityCase& p : PARITY) {
        // Starts from the leftmost factor and multiplies the others in on the right; a case with
        // one factor skips the loop.
        mat4 product = axis_angle_mat4(p.axes[0], p.angles[0]);
        for (int i = 1; i < p.factors; ++i)
            mat4_mul(&product, product, axis_angle_mat4(p.axes[i], p.angles[i]));
        mat4 euler;
        run.report(mat4_approx_eq(*mat4_rotation_euler(&euler, p.euler), product), p.mat_label);
    }

    mat4 rz, ry, rx, product, euler;
    // Uneven angles make every term of the Euler matrix count, where quarter turns reduce many to
    // 0. The pitch of 0.1 enters as -0.1 because mat4_rotation_y turns about +Y.
    mat4_mul(&product, *mat4_rotation_z(&rz, 0.5235988f), *mat4_rotation_y(&ry, -0.1f));
    mat4_mul(&product, product, *mat4_rotation_x(&rx, 0.6666f));
    mat4_rotation_euler(&euler, {0.1f, 0.6666f, 0.5235988f});
    run.report(mat4_approx_eq(product, euler), "mat4 parity axis aligned/rot");
}

// Starting from the identity leaves just the added rotation, so these checks hold whichever side
// the routine multiplies on.
void check_apply_rotations(SelftestRun& run)
{
    mat3 identity3, m3;
    mat4 identity4, m4;
    mat3_identity(&identity3);
    mat4_identity(&identity4);

    const char* mat3_labels[3] = {"mat3 axis angle rotate up", "mat3 axis angle rotate right",
                                  "mat3 axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        mat3_rotate_axis_angle(&m3, identity3, s.axis, QUARTER);
        run.vec(mat3_apply(m3, s.from), s.to, mat3_labels[i]);
    }
    const char* mat4_labels[3] = {"mat4 axis angle rotate up", "mat4 axis angle rotate right",
                                  "mat4 axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        mat4_rotate_axis_angle(&m4, identity4, s.axis, QUARTER);
        run.vec(mat4_apply(m4, s.from), s.to, mat4_labels[i]);
    }

    run.vec(mat3_apply(*mat3_rotate_y(&m3, identity3, -QUARTER), FORWARD), UP, "mat3 -y rotate up");
    run.vec(mat3_apply(*mat3_rotate_x(&m3, identity3, QUARTER), UP), RIGHT, "mat3 x rotate right");
    run.vec(mat3_apply(*mat3_rotate_z(&m3, identity3, QUARTER), RIGHT), FORWARD, "mat3 z rotate forward");
    run.vec(mat4_apply(*mat4_rotate_y(&m4, identity4, -QUARTER), FORWARD), UP, "mat4 -y rotate up");
    run.vec(mat4_apply(*mat4_rotate_x(&m4, identity4, QUARTER), UP), RIGHT, "mat4 x rotate right");
    run.vec(mat4_apply(*mat4_rotate_z(&m4, identity4, QUARTER), RIGHT), FORWARD, "mat4 z rotate forward");
}

void check_quat_parity(SelftestRun& run)
{
    for (const ParityCase& p : PARITY) {
        quat product = axis_angle_quat(p.axes[0], p.angles[0]);
        // Mirrors the loop of check_mat4_parity, so the Euler quaternion and the Euler matrix are
        // held to the same factor order.
        for (int i = 1; i < p.factors; ++i)
            quat_mul(&product, product, axis_angle_quat(p.axes[i], p.angles[i]));
        quat euler;
        run.report(quat_approx_eq(*quat_from_euler(&euler, p.euler), product), p.quat_label);
    }

    mat3 identity, m;
    mat3_identity(&identity);
    quat from_matrix;
    mat3_rotate_axis_angle(&m, identity, AXIS_NEG_Y, QUARTER);
    // A quarter turn has trace 1, so the conversion takes its trace branch and returns w = 0.7071,
    // positive like cos(pi/4) on the other side. The signs therefore match, although q and -q
    // describe the same rotation.
    run.report(quat_approx_eq(*quat_from_mat3(&from_matrix, m), axis_angle_quat(AXIS_NEG_Y, QUARTER)),
               "quat parity axisangle/quatmat rotate up");
    mat3_rotate_axis_angle(&m, identity, AXIS_X, QUARTER);
    run.report(quat_approx_eq(*quat_from_mat3(&from_matrix, m), axis_angle_quat(AXIS_X, QUARTER)),
               "quat parity axisangle/quatmat rotate right");
}

void check_quat_from_euler_rotations(SelftestRun& run)
{
    quat q;
    vec3 r;
    // These apply the quaternion to a vector, so a fault in either the Euler conversion or
    // vec3_rotate_quat shows up here.
    run.vec(*quat_rotate_vec3(&r, *quat_from_euler(&q, {QUARTER, 0, 0}), FORWARD), UP,
            "quat pitch rotate up");
    run.vec(*quat_rotate_vec3(&r, *quat_from_euler(&q, {QUARTER, 0, QUARTER}), UP), RIGHT,
            "quat yaw+pitch rotate right");
    run.vec(*quat_rotate_vec3(&r, *quat_from_euler(&q, {-QUARTER, 0, -QUARTER}), UP), RIGHT,
            "quat -yaw-pitch rotate right");
    // The same label as check 10 but other angles: the quaternion follows
    // the Euler rule, which differs from vec3_rotate_euler's.
    run.vec(*quat_rotate_vec3(&r, *quat_from_euler(&q, {QUARTER, QUARTER, 0}), RIGHT), FORWARD,
            "quat -pitch+roll rotate forward");
    run.vec(*quat_rotate_vec3(&r, *quat_from_euler(&q, {0, 0, QUARTER}), RIGHT), FORWARD,
            "quat yaw rotate forward");
}

// A round trip: axis and angle to matrix, matrix to quaternion, quaternion applied to a vector. It
// catches a transposed read of the matrix, which would turn the vector the opposite way.
void check_quat_from_matrix_rotations(SelftestRun& run)
{
    mat3 identity3, m3;
    mat4 identity4, m4;
    mat3_identity(&identity3);
    mat4_identity(&identity4);
    quat q;
    vec3 r;

    const char* mat3_labels[3] = {"quat from mat3 axis angle rotate up",
                                  "quat from mat3 axis angle rotate right",
                                  "quat from mat3 axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        quat_from_mat3(&q, *mat3_rotate_axis_angle(&m3, identity3, s.axis, QUARTER));
        run.vec(*quat_rotate_vec3(&r, q, s.from), s.to, mat3_labels[i]);
    }
    const char* mat4_labels[3] = {"quat from mat4 axis angle rotate up",
                                  "quat from mat4 axis angle rotate right",
                                  "quat from mat4 axis angle rotate forward"};
    for (int i = 0; i < 3; ++i) {
        const ChainStep& s = CHAIN[i];
        // Uses the 4x4 layout with its wider column stride, so the mat3 checks do not cover it.
        quat_from_mat4(&q, *mat4_rotate_axis_angle(&m4, identity4, s.axis, QUARTER));
        run.vec(*quat_rotate_vec3(&r, q, s.from), s.to, mat4_labels[i]);
    }
}

} // namespace

bool math_selftest()
{
    // Counting starts at 0 for each run. A check added inside a group shifts the numbers of
    // everything after it, including the ranges noted beside the calls.
    SelftestRun run;
    check_vector_rotations(run);           // 0 to 10
    check_mat4_rotations(run);             // 11 to 22
    check_quat_rotations(run);             // 23 to 28
    check_identity_products(run);          // 29 to 32
    check_mat4_parity(run);                // 33 to 42
    check_apply_rotations(run);            // 43 to 54
    check_quat_parity(run);                // 55 to 65
    check_quat_from_euler_rotations(run);  // 66 to 70
    check_quat_from_matrix_rotations(run); // 71 to 76
    // Reached only when no check has failed, because a failure exits inside selftest_report.
    return true;
}
