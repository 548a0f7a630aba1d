// Runs the math library's self-test; exits 0 when every check passes (a
// failing check ends the process with exit code 1).
#include "math/qb_math_selftest.h"

int main()
{
    return math_selftest() ? 0 : 1;
}
