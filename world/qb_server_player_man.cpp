/*
 * Keeps a flat array of player records and turns each head pose in metres into a voxel, a chunk
 * and a region of 32 by 32 chunks. Updates and removals look the record up by id with a linear
 * scan and do nothing on a miss. Removal shifts later records, so an index or record pointer holds
 * only until the array next changes.
 */
#include "world/qb_server_player_man.h"

#include "base/qb_log.h"
#include "base/qb_util.h"

#include <cmath>
#include <cstdio>

static const u64 PLAYER_RESERVE = 100;
// Voxel coordinates beyond this cannot be held in 32 bits.
static const f32 PLAYER_VOXEL_LIMIT = 2147483520.0f;

void player_man_init(PlayerMan* pm)
{
    *pm = {};
    dyn_array_reserve(&pm->players, PLAYER_RESERVE);
}

void player_man_free(PlayerMan* pm)
{
    dyn_array_free(&pm->players);
}

void player_man_add(PlayerMan* pm, u32 id)
{
    PlayerRecord record = {};
    record.id = id;
    record.rx = PLAYER_NO_REGION;
    record.ry = PLAYER_NO_REGION;
    record.head = VoxelPos{PLAYER_NO_CHUNK, PLAYER_NO_CHUNK, PLAYER_NO_CHUNK, 0, 0, 0, 0};
    record.updates = PLAYER_NEW_UPDATES;
    dyn_array_append(&pm->players, record);
}

void player_man_remove(PlayerMan* pm, u32 id)
{
    i64 index = player_man_index_of(pm, id);
    if (index < 0)
        return;
    PlayerRecord* items = pm->players.items;
    // Moves the tail down one place; with 5 records and index 1, three move, and for the last
    // record the size is 0.
    memmove(&items[index], &items[index + 1], (pm->players.count - (u64)index - 1) * sizeof(PlayerRecord));
    pm->players.count--;
}

i64 player_man_index_of(const PlayerMan* pm, u32 id)
{
    for (u64 i = 0; i < pm->players.count; i++) {
        if (pm->players.items[i].id == id)
            return (i64)i;
    }
    return -1;
}

i64 player_man_find(const PlayerMan* pm, u32 id)
{
    i64 index = player_man_index_of(pm, id);
    if (index < 0)
        UTIL_ERROR_AT("qb_server_player_man", 27, "Could not find player id");
    return index;
}

// Rounds towards minus infinity where C++ division truncates: -1 / 16 gives -1 instead of 0, while
// -16 / 16 stays -1.
static i32 floor_div(i32 a, i32 b)
{
    i32 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The voxel coordinate of a metre value; false when it has none.
static bool player_voxel_coord(f32 metres, i32* out)
{
    f32 v = floorf(metres / PLAYER_VOXEL_METRES);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(v >= -PLAYER_VOXEL_LIMIT && v <= PLAYER_VOXEL_LIMIT))
        return false;
    *out = (i32)v;
    return true;
}

void player_man_update(PlayerMan* pm, u32 id, f32 x, f32 y, f32 z)
{
    i64 index = player_man_index_of(pm, id);
    if (index < 0)
        return;
    i32 vx, vy, vz;
    if (!player_voxel_coord(x, &vx) || !player_voxel_coord(y, &vy) || !player_voxel_coord(z, &vz)) {
        UTIL_ERROR("qb_server_player_man", "head position out of range for player %u", id);
        return;
    }
    i32 cx = floor_div(vx, 16), cy = floor_div(vy, 16), cz = floor_div(vz, 16);
    // Flooring keeps the local parts in 0..15: voxel -1 lies in chunk -1 at local 15.
    VoxelPos head = {(i16)cx, (i16)cy, (i16)cz, (i8)(vx - 16 * cx), (i8)(vy - 16 * cy), (i8)(vz - 16 * cz),
                     0};
    i8 rx = (i8)floor_div(cx, 32), ry = (i8)floor_div(cy, 32);

    PlayerRecord* p = &pm->players.items[index];
    bool region_differs = rx != p->rx || ry != p->ry;
    // The count is tested before it grows: after an accepted change 41 poses only count, and the
    // 42nd may change the region again.
    if (region_differs && p->updates >= PLAYER_REGION_HYSTERESIS) {
        if (p->rx == PLAYER_NO_REGION && p->ry == PLAYER_NO_REGION)
            log_line("Server (%d) spawned in region (%d,%d)", (i32)id, rx, ry);
        else
            log_line("Server (%d) moved region (%d,%d) -> (%d,%d)", (i32)id, p->rx, p->ry, rx, ry);
        p->rx = rx;
        p->ry = ry;
        p->updates = 0;
    } else {
        p->updates++;
    }
    // Stored even while a region change is held back, so head can lie outside rx, ry for a while.
    p->head = head;
}
