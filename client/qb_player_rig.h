// The local VR user's place in the world: the origin of the tracked play
// space, its turn about +z, the body height and posture, and the world scale
// s (the body's size in the voxel world relative to its natural size, 0.02 to
// 5). Positions are world units (a voxel is 0.025 units), z up. The rig
// turns and moves in its own frame, eases its height, blends posture and
// scale over successive updates and builds the matrices that place the
// tracked space in the world. Everything is single precision and runs on the
// caller's thread.
//
// Per frame the owner turns smoothing on and calls rig_update_z,
// rig_update_posture and rig_update_scale, then rig_update_view. The preset
// and posture setters only move targets; the height setters only recompute
// the eye offsets; the updates carry the rig toward the targets.
#pragma once

#include "math/qb_math.h"
#include "voxel/qb_terrain_types.h"

// The factors one slider value gives; level drives the climb of
// rig_update_z, the factors are offered to the rest of the client.
struct RigScale {
    f32 s;
    f32 f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11;
    u64 level;
};

struct PlayerRig {
    u8 smoothing; // 0: every change at once; 1: height, posture and scale ease over updates
    vec3 position;
    f32 yaw; // about +z, kept within [-2pi, 2pi]
    f32 scale;
    f32 height;
    VoxelPos voxel; // the voxel holding the position, set by rig_init
    VoxelPos previous_voxel;
    f32 target_z;
    u8 height_enabled, settling, easing;
    mat4 origin_translation;
    quat yaw_rotation;
    mat4 rig_to_world;
    mat4 world_to_rig;
    u8 posture_mode;                     // 0 standing, 1 crouched
    f32 posture_current, posture_target; // 0 standing to 1 crouched
    u8 scale_preset;
    f32 slider_current, slider_target; // in [0, 1]
    RigScale scale_current, scale_target;
    f32 eye_offset_current, eye_offset_target; // added to position z wherever the rig is placed
};

// Which slider value preset 1 stands for.
enum RigPresetTable {
    RIG_PRESETS_STANDARD,  // 0.5
    RIG_PRESETS_ALTERNATE, // 0.3
};

enum RigStep {
    RIG_STEP_SMOOTHED, // as smoothing says
    RIG_STEP_FORCED,   // at once, whatever smoothing says
};

// Fills block from slider value t (flag: the preset; it chooses f5 below
// scale 1) and returns its s: 0.02 at t = 0, 1 at t = 0.5, 5 at t = 1.
f32 rig_scale_params(f32 t, u8 flag, RigScale* block);
// posture * (height * -0.5) * scale.
f32 rig_eye_offset(f32 posture, f32 height, f32 scale);

// A rig at position with smoothing off and every target reached: an unknown
// preset stands for slider value 0.5 and an unknown posture mode for
// standing.
void rig_init(PlayerRig* rig, f32 height, u8 posture_mode, u8 scale_preset, vec3 position,
              RigPresetTable table);
// Presets 0, 1 and 2 move the slider target (0.01, 0.5 or 0.3, 1.0); others keep it.
void rig_set_scale_preset(PlayerRig* rig, u8 preset, RigPresetTable table);
// Modes 0 and 1 move the posture target; others keep it.
void rig_set_posture(PlayerRig* rig, u8 mode);
void rig_set_height(PlayerRig* rig, f32 h);
// height += 2 * d.
void rig_grow_height(PlayerRig* rig, f32 d);

// Turns by +angle keeping the point p (an xy offset in the rig's frame) still
// in the world. A non-finite angle is ignored.
void rig_turn_about(PlayerRig* rig, vec2 p, f32 angle);
// Moves the position by -p, then turns by -angle about p as above. A
// non-finite angle is ignored.
void rig_shift_turn_about(PlayerRig* rig, vec3 p, f32 angle);
// position -= d, its xy turned by the yaw; the new z becomes the target.
void rig_move_local(PlayerRig* rig, vec3 d);
// The point distance along the horizontal part of q's forward (not
// normalised), turned by the yaw, from the position; z is the position's.
vec3* rig_point_ahead(const PlayerRig* rig, vec3* out, quat q, f32 distance);
void rig_move_ahead(PlayerRig* rig, quat q, f32 distance);
void rig_hold_z(PlayerRig* rig);

// One step of the height update; true when position z changed by a step
// that counts.
bool rig_update_z(PlayerRig* rig, f32 dt, RigStep step);
// One step of the posture blend; true when the posture moved by more than 0.002.
bool rig_update_posture(PlayerRig* rig, RigStep step);
// One step of the scale blend; pivot (an offset from the origin in the rig's
// frame, z counted from the eyes) is read and rewritten so that its world
// point stays still. True when the slider moved by more than 0.0025.
bool rig_update_scale(PlayerRig* rig, vec3* pivot, RigStep step);
bool rig_scale_moving(const PlayerRig* rig);

// Origin translation, yaw rotation, rig-to-world and world-to-rig from the
// position, the eye offset and the yaw.
void rig_update_view(PlayerRig* rig);
// The same without world-to-rig.
void rig_update_transform(PlayerRig* rig);
// translation(p + eye offset) * the yaw rotation.
mat4* rig_point_transform(const PlayerRig* rig, mat4* out, vec3 p);
// Adds the eye offset to p's z in p itself and copies p to out.
vec3* rig_eye_point(const PlayerRig* rig, vec3* out, vec3* p);
