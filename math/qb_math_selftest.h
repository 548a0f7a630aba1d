// The math library's self-test: 77 numbered checks of its conventions and
// rotation operations against each other, one line each on standard output.
// The first failing check prints its lines and ends the process with exit
// code 1.
#pragma once

#include "math/qb_math.h"

// Runs checks 0 to 76 in order; returns true when all pass (it does not
// return after a failure).
bool math_selftest();

// Compares two vectors per component (|a - b| < 1e-6); on a mismatch prints
// "FAIL: {ax,ay,az} != {ex,ey,ez}" before the report line.
bool selftest_check_vec3(vec3 actual, vec3 expected, const char* label, int number);

// Prints "test N success: label" or "test N FAIL: label"; after a failure
// ends the process with exit code 1.
void selftest_report(bool passed, const char* label, int number);
