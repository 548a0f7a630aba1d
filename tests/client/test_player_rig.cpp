/*
 * Checks the rig that places a user in the world: its position, yaw, scale, posture and eye
 * height. Setters change target values, and the update functions then bring the current values
 * towards them, either smoothed over several calls or at once when forced or when smoothing is
 * off. The tests follow that split: scale curve and start state first, then setters, turns and
 * moves, then the updates of height, posture and scale, and last the matrices built from the
 * result. Many tests write rig fields directly to reach a state, so they depend on which fields
 * each update reads.
 */
#include "client/qb_player_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"

namespace {

const f32 TOL = 1e-6f;

// Gives a rig of natural scale (preset 1, slider 0.5) standing upright, so its eye offset is 0.
// Smoothing is off and settling is on after rig_init; tests of gradual motion must set both
// themselves.
PlayerRig standing_rig(vec3 position = {1.0f, 2.0f, 3.0f})
{
    PlayerRig rig;
    rig_init(&rig, 1.6f, 0, 1, position, RIG_PRESETS_STANDARD);
    return rig;
}

} // namespace

// The middle needs its own exact check: the lower quadratic used in the next test, carried on to t
// = 0.5, gives 0.02 + 4.98 * 0.4454 * 0.4454, about 1.008 and not 1.
TEST(RigScale, EndsAndMiddleAreExact)
{
    RigScale b;
    EXPECT_EQ(rig_scale_params(0.5f, 0, &b), 1.0f);
    EXPECT_EQ(b.s, 1.0f);
    // The level is the whole part of 5 * s, at least 1: s = 1 gives 5, s = 5 gives 25, and s =
    // 0.02 gives 0.1, which is raised to 1.
    EXPECT_EQ(b.level, 5u);
    // At s = 1 the distance d = 1 - s is 0, so every factor must be neutral.
    for (f32 f : {b.f1, b.f2, b.f3, b.f4, b.f5, b.f6, b.f7, b.f8, b.f9, b.f10, b.f11})
        EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(rig_scale_params(1.0f, 0, &b), 5.0f);
    EXPECT_EQ(b.level, 25u);
    EXPECT_EQ(rig_scale_params(0.0f, 0, &b), 0.02f);
    EXPECT_EQ(b.level, 1u); // the whole part 0, raised to 1
}

TEST(RigScale, FactorsBelowAndAboveOne)
{
    struct Case {
        f32 t;
        u8 flag;
        f64 s;
        f64 factors[11];
        u64 level;
    };
    // s from the slider's two quadratic halves; the factors from d = 1 - s.
    const f64 lo = 0.02 + 4.98 * (0.5 * 0.4454) * (0.5 * 0.4454); // t = 0.25
    const f64 ul = 0.4454 + 0.5 * 0.5546;
    const f64 hi = 0.02 + 4.98 * ul * ul; // t = 0.75
    const f64 dl = 1 - lo, dh = 1 - hi;
    // The first two cases differ only in the flag, which changes f5 alone. With lo about 0.267,
    // flag 1 gives lo + 0.3 * dl, about 0.487, and flag 0 gives the smooth curve lo * lo * (3 - 2
    // * lo), about 0.176. In the third case hi is about 2.621, and 5 * 2.621 = 13.1 gives level
    // 13.
    const Case cases[] = {
        {0.25f,
         1,
         lo,
         {lo + 0.05 * dl, 5 - 4 * lo, lo + 0.1 * dl, lo + 0.3 * dl, lo + 0.3 * dl, lo, lo, lo + 0.05 * dl,
          lo + 0.5 * dl, lo + 0.2 * dl, 1},
         1},
        {0.25f,
         0,
         lo,
         {lo + 0.05 * dl, 5 - 4 * lo, lo + 0.1 * dl, lo + 0.3 * dl, lo * lo * (3 - 2 * lo), lo, lo,
          lo + 0.05 * dl, lo + 0.5 * dl, lo + 0.2 * dl, 1},
         1},
        {0.75f, 0, hi, {hi + 0.75 * dh, 1, 1, hi, hi, hi + 0.5 * dh, 1, 1, 1, 1, hi}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t " << c.t << " flag " << (int)c.flag);
        RigScale b;
        EXPECT_NEAR(rig_scale_params(c.t, c.flag, &b), c.s, TOL);
        const f32 got[11] = {b.f1, b.f2, b.f3, b.f4, b.f5, b.f6, b.f7, b.f8, b.f9, b.f10, b.f11};
        for (u32 k = 0; k < 11; k++)
            EXPECT_NEAR(got[k], c.factors[k], TOL) << "f" << k + 1;
        EXPECT_EQ(b.level, c.level);
    }
}

TEST(RigScale, SliderFarOutsideItsRangeSaturates)
{
    RigScale b;
    // Converting an infinite float to an integer is undefined in C++, so the level has to be
    // limited before the conversion. A NaN slider gives the same result as the middle one.
    rig_scale_params(std::numeric_limits<f32>::infinity(), 0, &b);
    EXPECT_EQ(b.level, UINT64_MAX);
    rig_scale_params(std::numeric_limits<f32>::quiet_NaN(), 0, &b);
    EXPECT_EQ(b.s, 1.0f);
    EXPECT_EQ(b.level, 5u);
}

TEST(RigInit, VoxelOfThePosition)
{
    struct Case {
        vec3 p;
        VoxelPos v; // chunk x, y, z, voxel x, y, z
    };
    // A voxel is 0.025 wide and a chunk holds 16 along each axis. Division rounds down, not
    // towards zero: -0.01 / 0.025 = -0.4 becomes voxel -1, which is voxel 15 of chunk -1. Height
    // is limited instead of wrapped: z = 4.0 gives 160, held at 127 = 7 * 16 + 15, and z = -1.0 is
    // held at 0.
    const Case cases[] = {
        // vz = 160 lies above the world: the top voxel of chunk level 7.
        {{0.4f, -0.01f, 4.0f}, {1, -1, 7, 0, 15, 15, 0}},
        // 0.7f / 0.025f is 28 in single precision (27.99... in double).
        {{0.7f, 0.0f, 0.5f}, {1, 0, 1, 12, 0, 4, 0}},
        {{-0.0001f, 0.0f, -1.0f}, {-1, 0, 0, 15, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PlayerRig rig = standing_rig(c.p);
        for (const VoxelPos& got : {rig.voxel, rig.previous_voxel}) {
            EXPECT_EQ(got.cx, c.v.cx);
            EXPECT_EQ(got.cy, c.v.cy);
            EXPECT_EQ(got.cz, c.v.cz);
            EXPECT_EQ(got.x, c.v.x);
            EXPECT_EQ(got.y, c.v.y);
            EXPECT_EQ(got.z, c.v.z);
        }
    }
}

TEST(RigInit, StartsAtItsTargets)
{
    PlayerRig rig;
    rig_init(&rig, 1.6f, 1, 2, {0.0f, 0.0f, 1.0f}, RIG_PRESETS_STANDARD);
    EXPECT_EQ(rig.smoothing, 0);
    EXPECT_EQ(rig.height_enabled, 1);
    EXPECT_EQ(rig.settling, 1);
    EXPECT_EQ(rig.slider_target, 1.0f);
    EXPECT_EQ(rig.slider_current, 1.0f);
    EXPECT_EQ(rig.scale, 5.0f);
    EXPECT_EQ(rig.scale_current.level, 25u);
    EXPECT_EQ(rig.posture_current, 1.0f);
    // Crouched eyes sit half the body height lower, times the scale: 1.6 / 2 * 5 = 4 below the
    // rig.
    EXPECT_FLOAT_EQ(rig.eye_offset_current, -0.8f * 5.0f);
    EXPECT_EQ(rig.eye_offset_target, rig.eye_offset_current);
    EXPECT_EQ(rig.target_z, 1.0f);
    EXPECT_EQ(rig.yaw, 0.0f);

    rig_init(&rig, 1.6f, 1, 1, {}, RIG_PRESETS_ALTERNATE);
    EXPECT_EQ(rig.slider_target, 0.3f);
    // Unknown presets and posture modes stand for the middle slider and standing.
    rig_init(&rig, 1.6f, 9, 9, {}, RIG_PRESETS_STANDARD);
    EXPECT_EQ(rig.slider_target, 0.5f);
    EXPECT_EQ(rig.scale, 1.0f);
    EXPECT_EQ(rig.posture_target, 0.0f);
    EXPECT_EQ(rig.eye_offset_current, 0.0f);
    // The number is kept as given, although the slider fell back to the middle.
    EXPECT_EQ(rig.scale_preset, 9);
}

TEST(RigSetters, MoveTargetsOnly)
{
    PlayerRig rig = standing_rig();
    // Cleared by hand so that the check below proves the setter turned it on again.
    rig.settling = 0;
    rig_set_posture(&rig, 1);
    EXPECT_EQ(rig.posture_target, 1.0f);
    EXPECT_EQ(rig.posture_current, 0.0f);
    EXPECT_FLOAT_EQ(rig.eye_offset_target, -0.8f);
    EXPECT_EQ(rig.settling, 1);
    rig_set_posture(&rig, 5); // keeps the target
    EXPECT_EQ(rig.posture_target, 1.0f);
    rig_set_scale_preset(&rig, 0, RIG_PRESETS_STANDARD);
    EXPECT_EQ(rig.slider_target, 0.01f);
    EXPECT_EQ(rig.slider_current, 0.5f);
    EXPECT_TRUE(rig_scale_moving(&rig));
    // The target offset uses the scale being moved to, not the current one, so posture and scale
    // targets agree once both are reached.
    EXPECT_FLOAT_EQ(rig.eye_offset_target, -0.8f * rig.scale_target.s);
    rig_set_height(&rig, 2.0f);
    EXPECT_FLOAT_EQ(rig.eye_offset_target, -1.0f * rig.scale_target.s);
    // Growth is a fraction of the height: 2.0 * 1.25 = 2.5, not 2.25.
    rig_grow_height(&rig, 0.25f);
    EXPECT_EQ(rig.height, 2.5f);
    EXPECT_EQ(rig.eye_offset_current, 0.0f); // still standing
}

TEST(RigTurn, QuarterTurnAboutAPoint)
{
    PlayerRig rig = standing_rig({0.0f, 0.0f, 0.0f});
    // Seen from the pivot the rig is at (-1, 0). A quarter turn takes that to (0, -1), and adding
    // the pivot gives (1, -1).
    rig_turn_about(&rig, {1.0f, 0.0f}, MATH_PI / 2.0f);
    EXPECT_NEAR(rig.position.x, 1.0f, TOL);
    EXPECT_NEAR(rig.position.y, -1.0f, TOL);
    EXPECT_NEAR(rig.yaw, MATH_PI / 2.0f, TOL);
    // Turning back about the same point returns.
    rig_shift_turn_about(&rig, {0.0f, 0.0f, 0.0f}, 0.0f);
    // The zero shift and turn just before leave the rig at (1, -1). From the pivot that is (0,
    // -1), which turns back to (-1, 0) and so to the origin.
    rig_turn_about(&rig, {1.0f, 0.0f}, -MATH_PI / 2.0f);
    EXPECT_NEAR(rig.position.x, 0.0f, TOL);
    EXPECT_NEAR(rig.position.y, 0.0f, TOL);
}

TEST(RigTurn, ShiftTurnMovesThenTurnsTheOtherWay)
{
    PlayerRig rig = standing_rig({0.0f, 0.0f, 1.0f});
    rig_shift_turn_about(&rig, {0.0f, 1.0f, 0.5f}, MATH_PI / 2.0f);
    // a = -p = (0, -1); b = a turned by -pi/2 = (-1, 0).
    EXPECT_NEAR(rig.position.x, -1.0f, TOL);
    EXPECT_NEAR(rig.position.y, 0.0f, TOL);
    EXPECT_EQ(rig.position.z, 0.5f);
    EXPECT_NEAR(rig.yaw, -MATH_PI / 2.0f, TOL);
}

TEST(RigTurn, YawStaysInRangeAndBadAnglesAreIgnored)
{
    PlayerRig rig = standing_rig();
    // The first quarter turn already passes two pi (6.0 + 1.57 = 7.57), so wrapping is needed from
    // the start.
    rig.yaw = 6.0f;
    for (int i = 0; i < 5; i++) {
        rig_turn_about(&rig, {0.0f, 0.0f}, MATH_PI / 2.0f);
        EXPECT_LE(rig.yaw, MATH_TWO_PI);
        EXPECT_GE(rig.yaw, -MATH_TWO_PI);
    }
    // Taking two pi from 1e30 leaves the same float, so wrapping by repeated subtraction would
    // never end for such angles.
    for (f32 huge : {1e30f, -3e38f, 1e7f}) {
        rig_turn_about(&rig, {0.5f, 0.0f}, huge);
        EXPECT_TRUE(std::isfinite(rig.yaw));
        EXPECT_LE(fabsf(rig.yaw), MATH_TWO_PI);
    }
    // A bad angle must cancel the whole call. The shift by (1, 1, 1) would move the rig even
    // without a turn, so the position is compared as well as the yaw.
    const PlayerRig before = rig;
    for (f32 bad : {std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity(),
                    -std::numeric_limits<f32>::infinity()}) {
        rig_turn_about(&rig, {1.0f, 0.0f}, bad);
        rig_shift_turn_about(&rig, {1.0f, 1.0f, 1.0f}, bad);
        EXPECT_EQ(rig.yaw, before.yaw);
        EXPECT_EQ(rig.position.x, before.position.x);
        EXPECT_EQ(rig.position.z, before.position.z);
    }
}

TEST(RigMove, LocalMovesAndPointsAhead)
{
    PlayerRig rig = standing_rig({1.0f, 1.0f, 2.0f});
    rig.yaw = MATH_PI / 2.0f;
    // The move is turned by the yaw and then subtracted: (1, 0) becomes (0, 1), taking the rig
    // from (1, 1) to (1, 0), and z drops from 2 to 1.5. The target height follows, or the next
    // height update would pull the rig back.
    rig_move_local(&rig, {1.0f, 0.0f, 0.5f});
    EXPECT_NEAR(rig.position.x, 1.0f, TOL);
    EXPECT_NEAR(rig.position.y, 0.0f, TOL);
    EXPECT_EQ(rig.position.z, 1.5f);
    EXPECT_EQ(rig.target_z, 1.5f);
    // q turns forward to +y; with the rig's quarter turn it points to -x.
    quat q;
    quat_from_axis_angle(&q, {0.0f, 0.0f, 1.0f}, MATH_PI / 2.0f);
    vec3 p;
    rig_point_ahead(&rig, &p, q, 2.0f);
    EXPECT_NEAR(p.x, -1.0f, 1e-5f);
    EXPECT_NEAR(p.y, 0.0f, 1e-5f);
    EXPECT_EQ(p.z, 1.5f);
    // The rig must land exactly on the point that rig_point_ahead gave, hence the exact
    // comparison.
    rig_move_ahead(&rig, q, 2.0f);
    EXPECT_EQ(rig.position.x, p.x);
    rig.position.z = 4.0f;
    // Makes the present height the target, so a z written directly is kept.
    rig_hold_z(&rig);
    EXPECT_EQ(rig.target_z, 4.0f);
}

TEST(RigHeight, ClimbsAtTheLevelRateAndStopsAtTheTarget)
{
    PlayerRig rig = standing_rig({0.0f, 0.0f, 0.0f});
    ASSERT_EQ(rig.scale_current.level, 5u);
    // Smoothing on and settling off select the rate-based climb; with settling on, the height
    // eases by a share of the distance instead.
    rig.smoothing = 1;
    rig.settling = 0;
    rig.target_z = 1.0f;
    const f32 dt = 0.1f;
    // (1.0 / 0.125) * dt / 6 on the first update.
    EXPECT_TRUE(rig_update_z(&rig, dt, RIG_STEP_SMOOTHED));
    EXPECT_EQ(rig.position.z, 8.0f * dt / 6.0f);
    f32 last = rig.position.z;
    int updates = 1;
    // The loop ends only on exact equality, so the climb has to land on the target and not just
    // creep closer. The limit of 1000 keeps a stalled climb from hanging the test.
    while (rig.position.z != rig.target_z && updates < 1000) {
        EXPECT_TRUE(rig_update_z(&rig, dt, RIG_STEP_SMOOTHED));
        EXPECT_GT(rig.position.z, last);
        EXPECT_LE(rig.position.z, 1.0f);
        last = rig.position.z;
        updates++;
    }
    EXPECT_EQ(rig.position.z, 1.0f);
    EXPECT_FALSE(rig_update_z(&rig, dt, RIG_STEP_SMOOTHED));
}

TEST(RigHeight, FallsSettlesAndJumpsWhenForced)
{
    PlayerRig rig = standing_rig({0.0f, 0.0f, 1.0f});
    rig.smoothing = 1;
    rig.settling = 0;
    rig.target_z = 0.95f;
    // The fall is dt / 6 = 0.02, from 1.0 to 0.98. The next step would be 0.1 with only 0.03 left,
    // so it is cut short.
    EXPECT_TRUE(rig_update_z(&rig, 0.12f, RIG_STEP_SMOOTHED));
    EXPECT_EQ(rig.position.z, 1.0f - 0.12f / 6.0f);
    EXPECT_TRUE(rig_update_z(&rig, 0.6f, RIG_STEP_SMOOTHED));
    EXPECT_EQ(rig.position.z, 0.95f); // a step past the target stops on it
    // Settling eases by 5% of the distance.
    rig.target_z = 1.95f;
    rig.settling = 1;
    EXPECT_TRUE(rig_update_z(&rig, 0.1f, RIG_STEP_SMOOTHED));
    EXPECT_FLOAT_EQ(rig.position.z, 0.95f + 0.05f);
    EXPECT_EQ(rig.easing, 1);
    // Forced: at once, whatever smoothing says.
    EXPECT_TRUE(rig_update_z(&rig, 0.1f, RIG_STEP_FORCED));
    EXPECT_EQ(rig.position.z, 1.95f);
    EXPECT_EQ(rig.easing, 0);
    EXPECT_EQ(rig.settling, 0);
    // A disabled height wins even over a forced step.
    rig.height_enabled = 0;
    rig.target_z = 0.0f;
    EXPECT_FALSE(rig_update_z(&rig, 0.1f, RIG_STEP_FORCED));
}

TEST(RigPosture, BlendsWithoutSmoothingAtOnce)
{
    PlayerRig rig = standing_rig();
    rig_set_posture(&rig, 1);
    EXPECT_TRUE(rig_update_posture(&rig, RIG_STEP_SMOOTHED));
    EXPECT_EQ(rig.posture_current, 1.0f);
    EXPECT_FLOAT_EQ(rig.eye_offset_current, -0.8f);
    // The return value tells whether anything changed, so a rig already at its target gives false.
    EXPECT_FALSE(rig_update_posture(&rig, RIG_STEP_SMOOTHED));
    rig.smoothing = 1;
    // The rig is at its target height here, so standing up is a plain blend; the next test covers
    // a rig with height to give up.
    rig_set_posture(&rig, 0);
    EXPECT_TRUE(rig_update_posture(&rig, RIG_STEP_SMOOTHED));
    EXPECT_FLOAT_EQ(rig.posture_current, 0.95f);
}

// Standing up while the rig stands above its target height: the eyes keep
// their height in the world, the height the rig gives up going to the eyes.
TEST(RigPosture, RisingEyesTakeOverTheRigsExtraHeight)
{
    struct Case {
        f32 dz;      // rig above its target
        f32 z_after; // relative to the target
        f32 posture_after;
    };
    // Eye offset crouched: -0.8; standing up raises the eyes by e = 0.8.
    const Case cases[] = {
        {0.3f, 0.0f, 0.625f}, // e > dz: the rig drops to its target, the posture to where the eyes stay
        {1.0f, 0.2f, 0.0f},   // e < dz: the rig drops by e and the posture is reached
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dz);
        PlayerRig rig;
        rig_init(&rig, 1.6f, 1, 1, {0.0f, 0.0f, 2.0f}, RIG_PRESETS_STANDARD);
        rig.smoothing = 1;
        rig.target_z = 2.0f - c.dz;
        rig_set_posture(&rig, 0);
        const f32 eyes = rig.position.z + rig.eye_offset_current;
        rig_update_posture(&rig, RIG_STEP_SMOOTHED);
        EXPECT_NEAR(rig.position.z - rig.target_z, c.z_after, TOL);
        EXPECT_NEAR(rig.posture_current, c.posture_after, TOL);
        EXPECT_NEAR(rig.position.z + rig.eye_offset_current, eyes, 1e-5f);
    }
}

TEST(RigScaleBlend, KeepsThePivotStillInTheWorld)
{
    PlayerRig rig;
    rig_init(&rig, 1.6f, 1, 1, {2.0f, -1.0f, 1.0f}, RIG_PRESETS_STANDARD);
    rig.smoothing = 1;
    rig.yaw = 0.7f;
    // Starts growth from scale 1 towards 5. The crouched posture and the odd yaw make sure the eye
    // offset and the turn both count in the correction.
    rig_set_scale_preset(&rig, 2, RIG_PRESETS_STANDARD);
    // A point of the user's body, in natural size, measured from the eyes.
    const vec3 body = {0.3f, -0.2f, 0.1f};
    auto world_of_body = [&](const PlayerRig& r) {
        const vec2 xy = vec2_rotate({body.x * r.scale, body.y * r.scale}, r.yaw);
        return vec3{r.position.x + xy.x, r.position.y + xy.y,
                    r.position.z + r.eye_offset_current + body.z * r.scale};
    };
    for (int step = 0; step < 3; step++) {
        const vec3 before = world_of_body(rig);
        // The pivot is given in the rig's current scale, so it has to be worked out again after
        // each change of scale.
        vec3 pivot = {body.x * rig.scale, body.y * rig.scale, body.z * rig.scale};
        const f32 s_old = rig.scale;
        EXPECT_TRUE(rig_update_scale(&rig, &pivot, RIG_STEP_SMOOTHED));
        EXPECT_GT(rig.scale, s_old);
        const vec3 after = world_of_body(rig);
        EXPECT_NEAR(after.x, before.x, 1e-5f);
        EXPECT_NEAR(after.y, before.y, 1e-5f);
        EXPECT_NEAR(after.z, before.z, 1e-5f);
    }
    vec3 pivot = {};
    // Forcing finishes the blend in one call, after which nothing is left to move.
    EXPECT_TRUE(rig_update_scale(&rig, &pivot, RIG_STEP_FORCED));
    EXPECT_EQ(rig.slider_current, 1.0f);
    EXPECT_EQ(rig.scale, 5.0f);
    EXPECT_FALSE(rig_scale_moving(&rig));
    EXPECT_FALSE(rig_update_scale(&rig, &pivot, RIG_STEP_SMOOTHED));
}

TEST(RigView, RigToWorldUndoesWorldToRig)
{
    PlayerRig rig;
    rig_init(&rig, 1.8f, 1, 1, {3.0f, -2.0f, 1.5f}, RIG_PRESETS_STANDARD);
    rig.yaw = 2.2f;
    // The yaw was written directly, so the matrices must be rebuilt before they are read.
    rig_update_view(&rig);
    mat4 product;
    // The product must be the identity, whose ones sit at elements 0, 5, 10 and 15, the multiples
    // of 5.
    mat4_mul(&product, rig.rig_to_world, rig.world_to_rig);
    for (int k = 0; k < 16; k++)
        EXPECT_NEAR(product.m[k], (k % 5 == 0) ? 1.0f : 0.0f, 1e-5f) << k;
    // The origin sits at the eyes.
    EXPECT_EQ(rig.origin_translation.m[14], 1.5f + rig.eye_offset_current);
    vec4 origin;
    mat4_mul_vec4(&origin, rig.rig_to_world, {0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_NEAR(origin.z, 1.5f - 0.9f, TOL);
    // A point transform is the same turn about the point lifted by the eyes.
    mat4 t;
    // Elements 12 to 14 hold the translation: the point itself, with z lowered by the crouched
    // offset of 1.8 / 2 = 0.9.
    rig_point_transform(&rig, &t, {1.0f, 1.0f, 1.0f});
    EXPECT_NEAR(t.m[12], 1.0f, TOL);
    EXPECT_NEAR(t.m[14], 1.0f - 0.9f, TOL);
    EXPECT_NEAR(t.m[0], rig.rig_to_world.m[0], TOL);
    vec3 p = {0.0f, 0.0f, 2.0f}, out;
    // The point passed in is changed too: its z drops from 2.0 to 1.1. The turn is about the
    // vertical axis, so the result has the same z.
    rig_eye_point(&rig, &out, &p);
    EXPECT_FLOAT_EQ(p.z, 2.0f - 0.9f);
    EXPECT_EQ(out.z, p.z);
}
