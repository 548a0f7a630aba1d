// One record per connected player: the connection id, the voxel of the head
// and the region the head is in. Fed by every pose; it logs when a player is
// first seen in a region and when the head moves to another one, with a
// hysteresis so that a head swaying over a region border does not flood the
// log. Lives inside the World; model thread only.
#pragma once

#include "base/qb_containers.h"
#include "voxel/qb_terrain_types.h"

static const i8 PLAYER_NO_REGION = -128;
static const i16 PLAYER_NO_CHUNK = -999;
static const u64 PLAYER_NEW_UPDATES = 9999;
// A region change is accepted only this many pose updates after the last one.
static const u64 PLAYER_REGION_HYSTERESIS = 41;
static const f32 PLAYER_VOXEL_METRES = 0.025f;

struct PlayerRecord {
    u32 id; // connection id
    i8 rx, ry;
    VoxelPos head;
    u64 updates; // pose updates since the last accepted region change
};

struct PlayerMan {
    DynArray<PlayerRecord> players; // in order of connection
};

void player_man_init(PlayerMan* pm);
void player_man_free(PlayerMan* pm);
// Appends the record of a new connection: no region yet, so its first pose
// is accepted at once.
void player_man_add(PlayerMan* pm, u32 id);
// Later records move down; a missing id is ignored.
void player_man_remove(PlayerMan* pm, u32 id);
// Tracks the head at (x, y, z) metres, printing "spawned in region" or
// "moved region" lines on accepted changes. A missing id is ignored; a
// position that is not finite or beyond any voxel coordinate is refused with
// an error line and changes nothing.
void player_man_update(PlayerMan* pm, u32 id, f32 x, f32 y, f32 z);
// The record's index, or -1.
i64 player_man_index_of(const PlayerMan* pm, u32 id);
// The same, with an error line on a miss.
i64 player_man_find(const PlayerMan* pm, u32 id);
