/*
 * Checks the math self-test from two sides: the built program runs as a child whose whole output
 * is compared with 77 labelled lines, and its check functions are called directly. One direct call
 * passes, and its line is captured inside this process. The others fail, which ends the process
 * with exit code 1, so they run as death tests. A death test matches standard error, so those
 * children point standard output there before the check prints.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "math/qb_math_rotate.h"
#include "math/qb_math_selftest.h"

namespace {

// The checks' labels in their fixed order; the output lines are part of the
// program's interface.
const char* const kLabels[77] = {
    "begin at forward",
    "-y rotate up",
    "x rotate right",
    "z rotate forward",
    "axis angle rotate up",
    "axis angle rotate right",
    "axis angle rotate forward",
    "pitch rotate up",
    "yaw+pitch rotate right",
    "-yaw-pitch rotate right",
    "-pitch+roll rotate forward",
    "mat axis aligned rotate up",
    "mat axis aligned rotate right",
    "mat axis aligned rotate forward",
    "mat axis angle rotate up",
    "mat axis angle rotate right",
    "mat axis angle rotate forward",
    "mat axis angle rotate up+right",
    "mat axis angle rotate forward+up",
    "mat axis angle rotate right+forward",
    "mat rot rotate up",
    "mat rot rotate right",
    "mat rot rotate forward",
    "quat axis angle rotate up",
    "quat axis angle rotate right",
    "quat axis angle rotate forward",
    "quat axis angle rotate up+right",
    "quat axis angle rotate forward+up",
    "quat axis angle rotate right+forward",
    "id matmul id*id",
    "id matmul m*id",
    "id matmul id*m",
    "id matmul m*=id",
    "mat4 parity axisangle/pitch",
    "mat4 parity axisangle/roll",
    "mat4 parity axisangle/yaw",
    "mat4 parity axisangle/-pitch",
    "mat4 parity axisangle/-roll",
    "mat4 parity axisangle/-yaw",
    "mat4 parity axisangle/roll->pitch",
    "mat4 parity axisangle/roll->-pitch",
    "mat4 parity axisangle/roll->pitch->yaw",
    "mat4 parity axis aligned/rot",
    "mat3 axis angle rotate up",
    "mat3 axis angle rotate right",
    "mat3 axis angle rotate forward",
    "mat4 axis angle rotate up",
    "mat4 axis angle rotate right",
    "mat4 axis angle rotate forward",
    "mat3 -y rotate up",
    "mat3 x rotate right",
    "mat3 z rotate forward",
    "mat4 -y rotate up",
    "mat4 x rotate right",
    "mat4 z rotate forward",
    "quat parity axisangle/pitch",
    "quat parity axisangle/roll",
    "quat parity axisangle/yaw",
    "quat parity axisangle/-pitch",
    "quat parity axisangle/-roll",
    "quat parity axisangle/-yaw",
    "quat parity axisangle/roll->pitch",
    "quat parity axisangle/roll->-pitch",
    "quat parity axisangle/roll->pitch->yaw",
    "quat parity axisangle/quatmat rotate up",
    "quat parity axisangle/quatmat rotate right",
    "quat pitch rotate up",
    "quat yaw+pitch rotate right",
    "quat -yaw-pitch rotate right",
    "quat -pitch+roll rotate forward",
    "quat yaw rotate forward",
    "quat from mat3 axis angle rotate up",
    "quat from mat3 axis angle rotate right",
    "quat from mat3 axis angle rotate forward",
    "quat from mat4 axis angle rotate up",
    "quat from mat4 axis angle rotate right",
    "quat from mat4 axis angle rotate forward",
};

TEST(MathSelftest, ProgramPassesEveryCheckInOrder)
{
    // popen goes through a shell and pipes back standard output alone. A null result means that
    // the pipe or process could not be made; a program the shell cannot find shows up later as a
    // nonzero exit status.
    FILE* child = popen(QB_MATH_SELFTEST_PATH, "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    // The last block is usually shorter than the buffer, so n bytes are appended, and a return of
    // 0 ends the loop.
    while ((n = fread(buffer, 1, sizeof(buffer), child)) > 0)
        output.append(buffer, n);
    // pclose waits for the child and returns a wait status, not an exit code. WEXITSTATUS has a
    // meaning only after WIFEXITED holds, hence the fatal assertion before it.
    int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Numbers start at 0, so the text runs from "test 0 success: begin at forward" to test 76.
    // Comparing the whole string also catches a missing, extra or reordered line.
    std::string expected;
    for (int i = 0; i < 77; ++i)
        expected += "test " + std::to_string(i) + " success: " + kLabels[i] + "\n";
    EXPECT_EQ(output, expected);
}

TEST(MathSelftest, PassingVectorCheckReportsSuccess)
{
    testing::internal::CaptureStdout();
    // Negative zeros and rounding far below the tolerance still match.
    bool passed = selftest_check_vec3({-0.0f, -4.371139e-8f, 1.0f}, {0, 0, 1}, "close", 12);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(passed);
    EXPECT_EQ(out, "test 12 success: close\n");
}

// The child's standard output is sent to standard error so that the death
// test can match the printed lines.
void check_vec3_on_stderr(vec3 actual, vec3 expected, const char* label, int number)
{
    // This runs in the death test's child, so the parent keeps its own standard output. Should the
    // check pass, the function returns and the death test fails because the child did not exit.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    selftest_check_vec3(actual, expected, label, number);
}

TEST(MathSelftestDeathTest, EulerMatrixRuleFailsCheckTen)
{
    // Check 10 with the rule of every other Euler form: E(-pi/2, pi/2, 0)
    // takes right to backward, not forward.
    const f32 quarter = 1.5707964f;
    mat3 e;
    mat3_rotation_euler(&e, {-quarter, quarter, 0});
    vec3 right = {0, -1, 0};
    // The matrix is stored by columns. With right = (0, -1, 0) the product is the negated second
    // column, so the expected (-1, 0, 0) means that m[3], m[4], m[5] are (1, 0, 0).
    vec3 got = {e.m[0] * right.x + e.m[3] * right.y + e.m[6] * right.z,
                e.m[1] * right.x + e.m[4] * right.y + e.m[7] * right.z,
                e.m[2] * right.x + e.m[5] * right.y + e.m[8] * right.z};
    EXPECT_EXIT(check_vec3_on_stderr(got, {1, 0, 0}, "-pitch+roll rotate forward", 10),
                testing::ExitedWithCode(1),
                "FAIL: \\{-1\\.000000,0\\.000000,-?0\\.000000\\} != "
                "\\{1\\.000000,0\\.000000,0\\.000000\\}\ntest 10 FAIL: -pitch\\+roll rotate forward\n");
}

TEST(MathSelftestDeathTest, ToleranceIsStrict)
{
    // A difference of 1e-6 in a single component must already fail, while the 4.371139e-8 of the
    // passing test must not, so the limit lies between them.
    EXPECT_EXIT(check_vec3_on_stderr({1.0f, 0, 0}, {1.0f, 0, 1e-6f}, "strict", 3), testing::ExitedWithCode(1),
                "test 3 FAIL: strict");
}

TEST(MathSelftestDeathTest, FailedReportEndsTheProcess)
{
    // No vectors are compared here, so no line of values comes first. The anchors hold the match
    // to the start and end of the output, and such an extra line would break it.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            selftest_report(false, "mat4 parity axis aligned/rot", 42);
        },
        testing::ExitedWithCode(1), "^test 42 FAIL: mat4 parity axis aligned/rot\n$");
}

} // namespace
