/*
 * Keeps the position, yaw, posture and scale of a player rig and builds its matrices from them.
 * Setters mostly write targets; rig_update_z, rig_update_posture and rig_update_scale then bring
 * the current values towards them, at once or a little per call. The eye offset ties these
 * together: it depends on posture, height and scale, so a change to one of them has to recompute
 * it. rig_init must come first, and rig_update_transform or rig_update_view must run after
 * movement for the stored matrices to follow.
 */
#include "client/qb_player_rig.h"

#include <climits>
#include <cmath>

#include "math/qb_math_matrix.h"
#include "math/qb_math_rotate.h"
#include "math/qb_math_vec.h"

static const f32 RIG_VOXEL_SIZE = 0.025f;

// ---------------------------------------------------------------------------
// Scale

static void rig_scale_factors_below_one(RigScale* b, f32 s, u8 flag)
{
    // s + k * d runs in a straight line from k at s = 0 to 1 at s = 1, so these factors join the
    // all-ones case without a jump.
    const f32 d = 1.0f - s;
    b->f1 = s + 0.05f * d;
    b->f2 = 5.0f - 4.0f * s;
    b->f3 = s + 0.1f * d;
    b->f4 = s + 0.3f * d;
    // A set flag gives the straight line, a zero flag a smoothstep: at s = 0.5 that is 0.65
    // against 0.5. The rig passes its scale preset as the flag, so only preset 0 gets the
    // smoothstep.
    b->f5 = flag ? s + 0.3f * d : s * s * (3.0f - 2.0f * s);
    b->f6 = s;
    b->f7 = s;
    b->f8 = s + 0.05f * d;
    b->f9 = s + 0.5f * d;
    b->f10 = s + 0.2f * d;
    b->f11 = 1.0f;
}

static void rig_scale_factors_above_one(RigScale* b, f32 s)
{
    // d is negative here, so the blends grow more slowly than s: at s = 5, d is -4, f1 is 2 and f6
    // is 3.
    const f32 d = 1.0f - s;
    b->f1 = s + 0.75f * d;
    b->f2 = 1.0f;
    b->f3 = 1.0f;
    b->f4 = s;
    b->f5 = s;
    b->f6 = s + 0.5f * d;
    b->f7 = 1.0f;
    b->f8 = 1.0f;
    b->f9 = 1.0f;
    b->f10 = 1.0f;
    b->f11 = s;
}

static void rig_scale_factors_one(RigScale* b)
{
    b->f1 = b->f2 = b->f3 = b->f4 = b->f5 = b->f6 = b->f7 = b->f8 = b->f9 = b->f10 = b->f11 = 1.0f;
}

// The whole part of 5s, at least 1; a slider far outside [0, 1] saturates
// instead of overflowing the conversion.
static u64 rig_scale_level(f32 s)
{
    const f32 five_s = 5.0f * s;
    // Written as a negated test so that NaN also ends up at level 1, as do negative values.
    if (!(five_s >= 2.0f))
        return 1;
    if (five_s >= 18446744073709551616.0f)
        return UINT64_MAX;
    return (u64)five_s;
}

// Maps the slider t to a scale s along a squared curve: 0 gives 0.02, 0.3 about 0.376 and 1 gives
// 5. Exactly 0.5 takes neither branch and keeps s at 1, and so does NaN. s never falls below 0.02,
// which lets rig_update_scale divide by it.
f32 rig_scale_params(f32 t, u8 flag, RigScale* block)
{
    f32 s = 1.0f;
    if (t < 0.5f) {
        const f32 u = 2.0f * t * 0.4454f;
        s = 0.02f + 4.98f * (u * u);
    } else if (t > 0.5f) {
        // Only t - 0.5 is formed in double precision.
        const f32 u = (f32)((f64)0.4454f + 2.0 * ((f64)t - 0.5) * (f64)0.5546f);
        s = 0.02f + 4.98f * (u * u);
    }
    // The factor set is chosen by s, not by t.
    if (s < 1.0f)
        rig_scale_factors_below_one(block, s, flag);
    else if (s > 1.0f)
        rig_scale_factors_above_one(block, s);
    else
        rig_scale_factors_one(block);
    block->level = rig_scale_level(s);
    block->s = s;
    return s;
}

// Posture 0 gives no offset and posture 1 lowers the eyes by half the scaled height: height 1.8 at
// scale 1 gives -0.9.
f32 rig_eye_offset(f32 posture, f32 height, f32 scale)
{
    return posture * (height * -0.5f) * scale;
}

// ---------------------------------------------------------------------------
// Set-up and targets

static void rig_update_eye_targets(PlayerRig* rig)
{
    // Reads scale_target.s, so the target scale has to be computed before this is called.
    rig->eye_offset_target = rig_eye_offset(rig->posture_target, rig->height, rig->scale_target.s);
}

// Changes only targets; rig_update_scale moves the current scale later. A preset above 2 is stored
// but leaves the slider target as it was.
void rig_set_scale_preset(PlayerRig* rig, u8 preset, RigPresetTable table)
{
    if (preset == 0)
        rig->slider_target = 0.01f;
    else if (preset == 1)
        rig->slider_target = table == RIG_PRESETS_ALTERNATE ? 0.3f : 0.5f;
    else if (preset == 2)
        rig->slider_target = 1.0f;
    rig->scale_preset = preset;
    rig_scale_params(rig->slider_target, preset, &rig->scale_target);
    rig_update_eye_targets(rig);
    rig->height_enabled = 1;
    // Makes rig_update_z ease towards its target instead of climbing or falling at a set rate.
    rig->settling = 1;
}

// A mode other than 0 or 1 is stored but keeps the earlier posture target.
void rig_set_posture(PlayerRig* rig, u8 mode)
{
    rig->posture_mode = mode;
    if (mode == 0)
        rig->posture_target = 0.0f;
    else if (mode == 1)
        rig->posture_target = 1.0f;
    rig_update_eye_targets(rig);
    rig->height_enabled = 1;
    rig->settling = 1;
}

static void rig_update_eye_offsets(PlayerRig* rig)
{
    // The current offset uses the scale reached so far, the target offset the scale being
    // approached.
    rig->eye_offset_current = rig_eye_offset(rig->posture_current, rig->height, rig->scale);
    rig_update_eye_targets(rig);
}

void rig_set_height(PlayerRig* rig, f32 h)
{
    rig->height = h;
    rig_update_eye_offsets(rig);
}

void rig_grow_height(PlayerRig* rig, f32 d)
{
    // The eye offset uses half the height, so at posture 1 and scale 1 adding 2d lowers it by
    // exactly d.
    rig->height += 2.0f * d;
    rig_update_eye_offsets(rig);
}

// floorf(coordinate / voxel size), in single precision; far outside the
// world (or not a number) it saturates instead of overflowing.
static i32 rig_voxel_coordinate(f32 coordinate)
{
    const f32 v = floorf(coordinate / RIG_VOXEL_SIZE);
    if (v != v)
        return 0;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    // 2^31 is exact in single precision while INT32_MAX is not, hence the comparison with >=
    // before the cast.
    if (v >= 2147483648.0f)
        return INT32_MAX;
    return (i32)v;
}

static VoxelPos rig_voxel_of(vec3 p)
{
    const i32 vx = rig_voxel_coordinate(p.x);
    const i32 vy = rig_voxel_coordinate(p.y);
    const i32 vz = rig_voxel_coordinate(p.z);
    VoxelPos v = {};
    // Sixteen voxels make a chunk. Shift and mask agree for negatives: x = -0.01 floors to voxel
    // -1, which is chunk -1, voxel 15.
    v.cx = (i16)(vx >> 4);
    v.cy = (i16)(vy >> 4);
    v.x = (i8)(vx & 15);
    v.y = (i8)(vy & 15);
    const i32 cz = vz >> 4;
    // Heights outside the chunk levels are clamped to the top or bottom voxel; x and y are not
    // clamped.
    if (cz >= (i32)CHUNK_LEVELS) {
        v.cz = (i16)(CHUNK_LEVELS - 1);
        v.z = 15;
    } else if (cz < 0) {
        v.cz = 0;
        v.z = 0;
    } else {
        v.cz = (i16)cz;
        v.z = (i8)(vz & 15);
    }
    return v;
}

void rig_init(PlayerRig* rig, f32 height, u8 posture_mode, u8 scale_preset, vec3 position,
              RigPresetTable table)
{
    *rig = {};
    // Gives the slider a defined target even when the preset is none of 0, 1 and 2.
    rig->slider_target = 0.5f;
    rig_set_scale_preset(rig, scale_preset, table);
    rig->slider_current = rig->slider_target;
    rig->posture_mode = posture_mode;
    if (posture_mode == 0)
        rig->posture_target = 0.0f;
    else if (posture_mode == 1)
        rig->posture_target = 1.0f;
    rig->posture_current = rig->posture_target;
    rig->height = height;
    rig->position = position;
    // The turning and moving functions below change position but leave voxel alone.
    rig->voxel = rig_voxel_of(position);
    rig->previous_voxel = rig->voxel;
    rig->target_z = position.z;
    rig->scale = rig_scale_params(rig->slider_target, scale_preset, &rig->scale_current);
    rig_scale_params(rig->slider_target, scale_preset, &rig->scale_target);
    // Computed again because rig_set_scale_preset ran while height and posture were still zero.
    rig->eye_offset_target = rig_eye_offset(rig->posture_target, height, rig->scale_target.s);
    rig->eye_offset_current = rig_eye_offset(rig->posture_current, height, rig->scale);
}

// ---------------------------------------------------------------------------
// Turning and moving

// A huge yaw is brought near the range first so that the loops stay short
// (and a non-finite one ends them at once).
static f32 rig_wrap_yaw(f32 yaw)
{
    // The result lies in [-2π, 2π], so one heading can have two values: 7.0 becomes about 0.717,
    // while -3.0 stays.
    if (fabsf(yaw) > 2.0f * MATH_TWO_PI)
        yaw = fmodf(yaw, MATH_TWO_PI);
    while (yaw > MATH_TWO_PI)
        yaw -= MATH_TWO_PI;
    while (yaw < -MATH_TWO_PI)
        yaw += MATH_TWO_PI;
    return yaw;
}

// Turns the rig while the point at offset p, given in the rig's own frame, stays where it is. a is
// the vector from that point to the rig and b the same vector after the turn, so the rig moves by
// b - a. With yaw 0, p = (1, 0) and half a turn, a is (-1, 0), b is (1, 0) and the rig moves by 2
// along x, to the other side of the point.
static void rig_turn_in_place(PlayerRig* rig, vec2 p, f32 angle)
{
    const vec2 a = vec2_rotate({-p.x, -p.y}, rig->yaw);
    const vec2 b = vec2_rotate(a, angle);
    const vec2 shift = vec2_sub(b, a);
    rig->position.x += shift.x;
    rig->position.y += shift.y;
    rig->yaw = rig_wrap_yaw(rig->yaw + angle);
}

void rig_turn_about(PlayerRig* rig, vec2 p, f32 angle)
{
    // A non-finite angle would spread into position and yaw, and later turns could not remove it.
    if (!std::isfinite(angle))
        return;
    rig_turn_in_place(rig, p, angle);
}

void rig_shift_turn_about(PlayerRig* rig, vec3 p, f32 angle)
{
    if (!std::isfinite(angle))
        return;
    // The shift is along the world axes, whereas the turn takes p as an offset in the rig's frame.
    // At yaw 0 the pivot is therefore the rig's old position.
    vec3_sub(&rig->position, rig->position, p);
    rig_turn_in_place(rig, {p.x, p.y}, -angle);
}

// Moves the rig against d: at yaw 0, d.x = 1 lowers position.x by 1. target_z follows, so
// rig_update_z does not undo the vertical part.
void rig_move_local(PlayerRig* rig, vec3 d)
{
    const vec2 turned = vec2_rotate({d.x, d.y}, rig->yaw);
    rig->position.x -= turned.x;
    rig->position.y -= turned.y;
    rig->position.z -= d.z;
    rig->target_z = rig->position.z;
}

// Only the horizontal part of the direction is used and it is not normalised, so a q tilted up by
// 60 degrees reaches half the distance. The rig's z is kept.
vec3* rig_point_ahead(const PlayerRig* rig, vec3* out, quat q, f32 distance)
{
    vec3 forward;
    quat_rotate_vec3(&forward, q, {1.0f, 0.0f, 0.0f});
    const vec2 ahead = vec2_rotate({forward.x * distance, forward.y * distance}, rig->yaw);
    return vec3_set(out, rig->position.x + ahead.x, rig->position.y + ahead.y, rig->position.z);
}

void rig_move_ahead(PlayerRig* rig, quat q, f32 distance)
{
    vec3 p;
    rig->position = *rig_point_ahead(rig, &p, q, distance);
}

// Ends any pending climb or fall by making the present z the target.
void rig_hold_z(PlayerRig* rig)
{
    rig->target_z = rig->position.z;
}

// ---------------------------------------------------------------------------
// Updates

static bool rig_immediate(const PlayerRig* rig, RigStep step)
{
    return step == RIG_STEP_FORCED || rig->smoothing == 0;
}

// Eases by 5% of the distance; false when the step was too small to count.
static bool rig_ease_z(PlayerRig* rig, f32 step)
{
    const f32 before = rig->position.z;
    rig->position.z += step;
    // The step was lost in rounding. Moving the target to z lets the equality test in rig_update_z
    // end the motion.
    if (rig->position.z == before) {
        rig->easing = 0;
        rig->target_z = rig->position.z;
    }
    if (fabsf(rig->position.z - before) > 5e-5f) {
        rig->easing = 1;
        return true;
    }
    // Reached about 0.001 from the target, where 5% of the gap is 5e-5. If easing was set by an
    // earlier step it stays set, so later calls finish the remainder here.
    rig->settling = 0;
    return false;
}

// Climbs at 1/6 unit per second, slower over the last level-many voxels;
// falls at 1/6 unit per second; stops at the target.
static bool rig_climb_or_fall(PlayerRig* rig, f32 dt)
{
    // A reference, so the steps below move the rig itself. rig_update_z has already ruled out z
    // equal to the target.
    f32& z = rig->position.z;
    const f32 target = rig->target_z;
    if (z < target) {
        const f32 reach = (f32)rig->scale_current.level * RIG_VOXEL_SIZE;
        // Within reach k is 1; beyond it k grows with the gap. At level 5 reach is 0.125, so a gap
        // of 0.25 gives k = 2 and 1/3 unit per second.
        const f32 k = target <= z + reach ? 1.0f : (target - z) / reach;
        z += k * dt / 6.0f;
        if (z > target)
            z = target;
    } else {
        z -= dt / 6.0f;
        if (z < target)
            z = target;
    }
    return true;
}

// Returns whether the rig moved noticeably. A forced or unsmoothed step jumps to the target;
// otherwise the rig eases while settling or when nearly there, and climbs or falls at a rate in
// all other cases.
bool rig_update_z(PlayerRig* rig, f32 dt, RigStep step)
{
    if (!rig->height_enabled)
        return false;
    if (rig_immediate(rig, step)) {
        rig->settling = 0;
        rig->easing = 0;
        if (rig->position.z == rig->target_z)
            return false;
        rig->position.z = rig->target_z;
        return true;
    }
    if (rig->position.z == rig->target_z) {
        rig->settling = 0;
        return false;
    }
    if (rig->easing || rig->settling) {
        const f32 ease = 0.05f * (rig->target_z - rig->position.z);
        if (rig->settling || fabsf(ease) <= 5e-5f)
            return rig_ease_z(rig, ease);
        // The target has moved away since the last easing step, so the rate-limited motion takes
        // over.
        rig->easing = 0;
    }
    return rig_climb_or_fall(rig, dt);
}

// The ratio of the slider's current value to its target, at most 1.
static f32 rig_slider_ratio(const PlayerRig* rig)
{
    // Both values must be above zero, or the division is undefined.
    const f32 c = rig->slider_current, g = rig->slider_target;
    return c <= g ? c / g : g / c;
}

// A rising eye (posture falling) while the rig stands above its target
// height: the height the rig gives up is taken over by the eyes.
static f32 rig_posture_step(PlayerRig* rig, f32 p, f32 step)
{
    const f32 target = rig->posture_target;
    const f32 dz = rig->position.z - rig->target_z;
    if (!(target < p && dz > 0.0f))
        return p + step;
    const f32 e = rig->eye_offset_target - rig->eye_offset_current;
    // The eyes have further to rise than the rig has to fall. The rig drops all of dz, and
    // handover is the posture whose eye offset is dz higher, found by inverting rig_eye_offset.
    // With height 2, scale 1, posture going from 1 to 0 and dz = 0.25, handover is (0.25 - 1) / 1
    // / -1 = 0.75; the smaller posture wins, so the eyes do not sink.
    if (e > dz) {
        rig->position.z = rig->target_z;
        const f32 handover = (dz + rig->eye_offset_current) / rig->scale / (-rig->height / 2.0f);
        return p + step < handover ? p + step : handover;
    }
    // The rig has further to fall than the eyes have to rise: posture finishes at once, and
    // rig_update_z handles the rest of the drop.
    if (e < dz) {
        rig->position.z -= e;
        return target;
    }
    return p + step;
}

bool rig_update_posture(PlayerRig* rig, RigStep step)
{
    const f32 before = rig->posture_current;
    if (before == rig->posture_target)
        return false;
    const bool immediate = rig_immediate(rig, step);
    f32 p = rig->posture_target;
    if (!immediate) {
        // A scale change in progress slows the posture: slider 0.5 on its way to 1 gives r = 0.5,
        // so the step is 1.25% of the distance instead of 5%.
        const f32 r = rig_slider_ratio(rig);
        p = rig_posture_step(rig, before, r * r * 0.05f * (rig->posture_target - before));
        // The step vanished in rounding; without this the two values would never become equal.
        if (p == before)
            rig->posture_target = p;
    }
    rig->posture_current = p;
    rig->eye_offset_current = rig_eye_offset(p, rig->height, rig->scale);
    // False can also mean a step too small to count, not only that the target was reached.
    return immediate || fabsf(p - before) > 0.002f;
}

// Scales the rig while the pivot, an offset from the eyes in the rig's frame, keeps its place in
// the world. Going from scale 1 to 2 gives f = -1, so a pivot 1 ahead moves the rig back by 1 and
// is then 2 ahead. pivot is overwritten with the shift before the yaw turn, but is left untouched
// when the slider is already at its target.
bool rig_update_scale(PlayerRig* rig, vec3* pivot, RigStep step)
{
    const f32 before = rig->slider_current;
    if (before == rig->slider_target)
        return false;
    const bool immediate = rig_immediate(rig, step);
    if (immediate) {
        rig->slider_current = rig->slider_target;
    } else {
        rig->slider_current += 0.05f * (rig->slider_target - before);
        if (rig->slider_current == before)
            rig->slider_target = rig->slider_current;
    }
    const f32 s_old = rig->scale;
    rig->scale = rig_scale_params(rig->slider_current, rig->scale_preset, &rig->scale_current);
    // Read before the next line replaces it: the vertical shift needs the offset that belonged to
    // s_old.
    const f32 eye_old = rig->eye_offset_current;
    rig->eye_offset_current = rig_eye_offset(rig->posture_current, rig->height, rig->scale);
    const f32 f = 1.0f - rig->scale / s_old;
    pivot->x *= f;
    pivot->y *= f;
    pivot->z = f * (eye_old + pivot->z);
    const vec2 turned = vec2_rotate({pivot->x, pivot->y}, rig->yaw);
    rig->position.x += turned.x;
    rig->position.y += turned.y;
    rig->position.z += pivot->z;
    return immediate || fabsf(rig->slider_current - before) > 0.0025f;
}

bool rig_scale_moving(const PlayerRig* rig)
{
    // An exact comparison works because rig_update_scale ends by making the two values equal.
    return rig->slider_current != rig->slider_target;
}

// ---------------------------------------------------------------------------
// Matrices

static vec3 rig_eye_origin(const PlayerRig* rig)
{
    return {rig->position.x, rig->position.y, rig->position.z + rig->eye_offset_current};
}

// Also stores yaw_rotation, which rig_point_transform reads, so run this after a turn and before
// that function.
void rig_update_transform(PlayerRig* rig)
{
    mat4_translation(&rig->origin_translation, rig_eye_origin(rig));
    quat_from_axis_angle(&rig->yaw_rotation, {0.0f, 0.0f, 1.0f}, rig->yaw);
    mat4_rotate_quat(&rig->rig_to_world, rig->origin_translation, rig->yaw_rotation);
}

// The reverse of rig_to_world: the opposite yaw is the base and the negated eye origin is applied
// to it, where the other matrix starts from the translation and then rotates.
void rig_update_view(PlayerRig* rig)
{
    rig_update_transform(rig);
    mat4 turn;
    vec3 back;
    mat4_rotation_z(&turn, -rig->yaw);
    mat4_translate(&rig->world_to_rig, turn, *vec3_negate(&back, rig_eye_origin(rig)));
}

mat4* rig_point_transform(const PlayerRig* rig, mat4* out, vec3 p)
{
    mat4 t;
    mat4_translation(&t, {p.x, p.y, p.z + rig->eye_offset_current});
    // Uses the stored rotation, not rig->yaw, so the result reflects the yaw at the last
    // rig_update_transform.
    return mat4_rotate_quat(out, t, rig->yaw_rotation);
}

vec3* rig_eye_point(const PlayerRig* rig, vec3* out, vec3* p)
{
    // Changes the caller's p as well as out, so passing the same p twice adds the offset twice.
    p->z += rig->eye_offset_current;
    *out = *p;
    return out;
}
