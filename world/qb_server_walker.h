// The climbing and falling rules that mirbos and mobs share, written once.
// The managers differ in how they read voxels (mirbos generate missing
// terrain, mobs never do and refuse where a chunk is not in memory), in which
// voxels a walker may stand in (mirbos: passable, mobs: empty) and in whom
// they must not share a voxel with; a Walker supplies those three:
//   i32 read(VoxelPos)      the voxel, or -1 when its chunk is not known
//   bool stands_in(u8)      a voxel the walker may end in
//   bool taken(VoxelPos)    another creature stands exactly there
// Internal to the two managers; model thread only (the main thread while the
// world is initialised), like them.
#pragma once

#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"

static const i16 WALKER_TOP_LEVEL = (i16)CHUNK_LEVELS - 1;

static inline bool walker_liquid(u8 v)
{
    return gvoxeltypes.liquid.member[v];
}

// Upward from pos to the first voxel the walker may stand in that nobody
// takes; liquid and taken voxels are passed through, and a walker that leaves
// untaken liquid on the way floats in its top voxel (in-liquid flag 1). Past
// the top of the world it ends just above it. Above the world, or where the
// walker cannot read its voxel: false, nothing written.
template <typename Walker>
bool walker_climb_out(Walker& w, VoxelPos pos, u8* out_in_liquid, VoxelPos* out, u8* out_voxel)
{
    if (pos.cz > WALKER_TOP_LEVEL)
        return false;
    VoxelPos p = pos;
    bool floats = false; // the voxel just passed was liquid nobody takes
    u8 passed = VOXEL_EMPTY;
    for (;;) {
        i32 read = w.read(p);
        if (read < 0)
            return false;
        u8 v = (u8)read;
        bool liquid = walker_liquid(v);
        bool blocked = !w.stands_in(v) && !liquid;
        bool taken = !blocked && w.taken(p);
        if (!blocked && !taken && w.stands_in(v)) {
            if (floats) {
                *out = voxel_pos_step(p, DIR_DOWN);
                *out_voxel = passed;
                *out_in_liquid = 1;
            } else {
                *out = p;
                *out_voxel = v;
                *out_in_liquid = 0;
            }
            return !voxel_pos_equal(*out, pos);
        }
        floats = liquid && !taken;
        passed = v;
        p = voxel_pos_step(p, DIR_UP);
        if (p.cz > WALKER_TOP_LEVEL) {
            *out = p;
            *out_voxel = VOXEL_EMPTY;
            *out_in_liquid = 0;
            return true;
        }
    }
}

// Down through empty voxels nobody takes: ends in the first liquid voxel
// (in-liquid flag 1) or above anything else; a walker in liquid or scaffold
// stays. Below the world, or where the walker cannot read, the fall ends.
// The out voxel is the one at the end. True when it went down at all.
template <typename Walker>
bool walker_fall(Walker& w, VoxelPos pos, u8* out_in_liquid, VoxelPos* out, u8* out_voxel)
{
    *out = pos;
    *out_in_liquid = 0;
    i32 start = w.read(pos);
    if (start < 0) {
        *out_voxel = VOXEL_EMPTY;
        return false;
    }
    *out_voxel = (u8)start;
    if (walker_liquid((u8)start)) {
        *out_in_liquid = 1;
        return false;
    }
    if (start == VOXEL_SCAFFOLD)
        return false;
    VoxelPos last = pos;
    bool stepped = false;
    for (;;) {
        VoxelPos next = voxel_pos_step(last, DIR_DOWN);
        if (next.cz < 0)
            break;
        i32 v = w.read(next);
        if (v < 0)
            break;
        if (walker_liquid((u8)v)) {
            *out = next;
            *out_voxel = (u8)v;
            *out_in_liquid = 1;
            return true;
        }
        if (v != VOXEL_EMPTY || w.taken(next))
            break;
        last = next;
        stepped = true;
    }
    *out = last;
    if (stepped)
        *out_voxel = VOXEL_EMPTY;
    return stepped;
}

// A turn by one of the two tables, chosen by a draw bit; a facing of 4 or
// more (only a file can hold one) is never turned.
static inline u8 walker_turn(u8 facing, u32 table_b)
{
    static const u8 turn_a[4] = {1, 2, 1, 2};
    static const u8 turn_b[4] = {3, 0, 3, 0};
    if (facing > 3)
        return facing;
    return table_b ? turn_b[facing] : turn_a[facing];
}

// A turn by the rest of a wander draw: none for bit 0 clear, else by bit 1;
// true when it turned.
static inline bool walker_turn_by_draw(u8 facing, u32 rest, u8* out_facing)
{
    if (!(rest & 1) || facing > 3)
        return false;
    *out_facing = walker_turn(facing, rest & 2);
    return true;
}

// What the walk rule does with draw bits 0 to 2 once the walker neither
// climbed out nor fell.
enum WalkerWalk : u8 {
    WALK_STAYS, // bit 0 clear and not in liquid: nothing happens
    WALK_MOVED, // it rose in liquid, or turned, or both (*out, *out_facing)
    WALK_STEP,  // bits 0 and 1 set: the walker tries its step
};

static inline WalkerWalk walker_walk_draw(VoxelPos pos, u8 facing, u32 r, u8 in_liquid, VoxelPos* out,
                                          u8* out_facing)
{
    if ((r & 3) == 3)
        return WALK_STEP;
    if (!(r & 1) && !in_liquid)
        return WALK_STAYS;
    if (in_liquid)
        *out = voxel_pos_step(pos, DIR_UP);
    if (r & 1)
        *out_facing = walker_turn(facing, r & 4);
    return WALK_MOVED;
}

// The chunk levels from which a flier or swimmer may sink one voxel as it
// goes forward (sink_from to sink_to) and up to which it may rise.
struct WanderLevels {
    i16 sink_from, sink_to;
    i16 rise_to;
};

static const WanderLevels WANDER_ANY_LEVEL = {INT16_MIN, INT16_MAX, INT16_MAX};

// The forward target of a flier or swimmer, moved down (bit 0 set, bit 1
// clear) or up (bits 0 and 1 set) within the levels; returns the draw left
// for the turn.
static inline u32 walker_wander_target(VoxelPos pos, u8 facing, u32 r, WanderLevels levels, VoxelPos* target,
                                       u8* dir)
{
    *target = voxel_pos_step(pos, facing);
    *dir = facing;
    if (!(r & 1))
        return r >> 1;
    if (!(r & 2)) {
        if (pos.cz >= levels.sink_from && pos.cz <= levels.sink_to) {
            *target = voxel_pos_step(*target, DIR_DOWN);
            *dir = DIR_DOWN;
        }
    } else if (pos.cz <= levels.rise_to) {
        *target = voxel_pos_step(*target, DIR_UP);
        *dir = DIR_UP;
    }
    return r >> 2;
}

// From a chunk the caller holds: a walker that may stand where it is and
// that nobody else takes stays (false); any other climbs out.
template <typename Walker>
bool walker_unblock_in_chunk(Walker& w, const u8* voxels, VoxelPos pos, u8* out_in_liquid, VoxelPos* out,
                             u8* out_voxel)
{
    u8 v = voxels[chunk_graph_voxel_index_of(pos)];
    if (w.stands_in(v) && !w.taken(pos)) {
        *out = pos;
        *out_voxel = v;
        *out_in_liquid = 0;
        return false;
    }
    return walker_climb_out(w, pos, out_in_liquid, out, out_voxel);
}

// Unblocks, and when the walker stayed, lets it sink into liquid or fall,
// reading the voxel below from the same chunk where it lies there. A walker
// in liquid or scaffold stays.
template <typename Walker>
bool walker_settle_in_chunk(Walker& w, const u8* voxels, VoxelPos pos, u8* out_in_liquid, VoxelPos* out,
                            u8* out_voxel)
{
    if (walker_unblock_in_chunk(w, voxels, pos, out_in_liquid, out, out_voxel))
        return true;
    u8 v = voxels[chunk_graph_voxel_index_of(pos)];
    *out = pos;
    *out_voxel = v;
    *out_in_liquid = walker_liquid(v) ? 1 : 0;
    if (walker_liquid(v) || v == VOXEL_SCAFFOLD)
        return false;
    if (pos.z == 0)
        return walker_fall(w, pos, out_in_liquid, out, out_voxel);
    VoxelPos below = pos;
    below.z = (i8)(below.z - 1);
    u8 under = voxels[chunk_graph_voxel_index_of(below)];
    if (w.taken(below))
        return false;
    if (walker_liquid(under)) {
        *out = below;
        *out_voxel = under;
        *out_in_liquid = 1;
        return true;
    }
    if (under != VOXEL_EMPTY)
        return false;
    return walker_fall(w, pos, out_in_liquid, out, out_voxel);
}
