// Records of the world's entities, shared by the world simulation, the
// protocol and the save files.
#pragma once

#include "voxel/qb_terrain_types.h"

enum GenHandleKind : u8 {
    HANDLE_MIRBO = 1,
    HANDLE_MOB = 2,
    HANDLE_OBJ = 3,
    HANDLE_ZONE = 4,   // inside records only
    HANDLE_CLIENT = 5, // made by a client
};

// Ids of mirbos, mobs, objects and zones count up from their manager's last
// id and never wrap: the id after last_id, or 0 (never an id) when last_id
// has reached the maximum; a birth is then refused.
static inline u32 entity_next_id(u32 last_id)
{
    return last_id == 0xFFFFFFFFu ? 0 : last_id + 1;
}

// An entity reference: 5 bytes on the wire.
struct GenHandle {
    u8 kind;
    u32 id;
};

enum MirboState : u8 {
    MIRBO_IDLE = 0,
    MIRBO_PLANNING = 1,
    MIRBO_BLOCKED = 2,
    MIRBO_HELD = 3,
    MIRBO_FLYING = 6,
    // 4, 5, 7, 8 and 9 are never set. From MIRBO_HELD to 9 a mirbo is in a
    // hand or in the air; a kill reports 8 and 9 as states it cannot be in.
    MIRBO_UNSET_HIGH_FIRST = 8,
    MIRBO_HELD_OR_FLYING_LAST = 9,
    MIRBO_WALKING = 10,
    MIRBO_ARRIVED = 11,
    MIRBO_WORKING = 12,
};

// Shared by mirbos and mobs.
struct MirboRecord {
    u32 id;
    u8 kind;
    u8 state;  // MirboState
    u8 facing; // 0 +x, 1 +y, 2 -x, 3 -y
    u8 spare;
    VoxelPos pos;
};

// While flying: the throw's start in metres and its velocity in metres per
// second. While held: the holder's connection id and the hand (in the first
// bytes). All zero otherwise.
struct MotionRecord {
    union {
        struct {
            f32 x, y, z;
            f32 vx, vy, vz;
        } flight;
        struct {
            u32 holder;
            u8 hand;
        } held;
    };
};

enum TaskSituation : u8 {
    SITUATION_NONE = 0,
    SITUATION_REEVALUATE = 1,
    SITUATION_DIRECTED = 2, // walking to a voxel that a player chose
    SITUATION_TASK = 3,     // owns the lock of one designated edit
};

// The work side of a mirbo; neither saved nor sent. The flight count has a
// field of its own: laid over the situation it would soon read as a task and
// make a grab unlock an edit the mirbo never owned.
// A mirbo whose tries keep failing waits before it tries again
// (qb_server_world_work.cpp): how long, and what the failed tries of its
// last round read, any change of which ends the wait at once.
struct WorkBackoff {
    u8 round_failed;  // a plan of the current round failed and none was found since
    u8 failed_rounds; // rounds in a row that ended with no plan found
    u8 waits;         // it makes no tries before resume_pass
    u64 resume_pass;  // the first work pass (MirboMan's count) that may try again
    ChunkPos chunk;   // where it stood
    u32 board_serial; // the task board's change serial then
    // The chunks its failed searches read (read_terrain), and the terrain's
    // change clock before the first of them.
    u8 read_terrain;
    ChunkPos lo, hi;
    u64 clock;
};

struct WorkRecord {
    u8 situation; // TaskSituation
    u64 path_id;  // 0 = none
    u64 path_step;
    u16 cid;         // command chunk of the claimed edit
    u16 voxel_index; // of the claimed edit inside its chunk
    u8 handled;      // the work pass has handled it in this tick
    u8 failed_plans; // plans that found no path since this tick's work pass began
    u8 retry_waits;  // its next claim waits for the planning between ticks
    WorkBackoff backoff;
    u64 flight_ticks;
};

// The tick side of a mob.
struct MobTickRecord {
    u64 flight_ticks;
    u8 handled; // updated in the current tick
};

enum ObjState : u8 {
    OBJ_RESTING = 0,
    OBJ_HELD = 1,
    OBJ_FLYING = 4,
    OBJ_REMOVED = 255,
};

struct ObjRecord {
    u32 id;
    u8 kind;
    u8 state; // ObjState
    VoxelPos pos;
    u8 count; // items in the stack, 1..16; 0 in removal events
};

struct ZoneRecord {
    u32 id;
    u8 type;
    VoxelBox box;
    u16 spare;
};

static_assert(sizeof(MirboRecord) == 20);
static_assert(sizeof(ObjRecord) == 20);
static_assert(sizeof(MotionRecord) == 24);
