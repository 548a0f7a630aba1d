/*
 * Answers movement questions about voxel positions: which voxels a line crosses, where a mover
 * ends up after climbing or falling, and whether a single step is possible. Terrain is read
 * through one helper that turns a missing sector into -1, and each caller decides what that means.
 * Settling tries to climb out of an obstacle first and falls only if that did not move the mover.
 * The variants that take a voxel array answer the common cases from that one chunk and turn to the
 * graph for the rest.
 */
#include "terrain/qb_server_terrain_query.h"

#include "terrain/qb_server_chunk_graph.h"
#include "voxel/qb_voxel_types.h"

#include <cstdlib>

static const i16 TOP_LEVEL = (i16)CHUNK_LEVELS - 1;

// ---------------------------------------------------------------------------
// Positions

VoxelPos voxel_pos_offset(VoxelPos pos, i8 dx, i8 dy, i8 dz)
{
    voxel_pos_carry_one(&pos.x, &pos.cx, dx);
    voxel_pos_carry_one(&pos.y, &pos.cy, dy);
    voxel_pos_carry_one(&pos.z, &pos.cz, dz);
    return pos;
}

// In global voxels this maps (X, Y, Z) to (15 - Z, 15 - X, Y), and three turns restore the
// position. With cz 2 and z 3, Z is 35; the result has cx -2 and x 12, which is -32 + 12 = -20 =
// 15 - 35.
VoxelPos voxel_pos_turn_axes(VoxelPos p)
{
    VoxelPos t = p;
    t.cx = (i16)-p.cz;
    t.cy = (i16)-p.cx;
    t.cz = p.cy;
    t.x = (i8)(15 - p.z);
    t.y = (i8)(15 - p.x);
    t.z = p.y;
    return t;
}

RegionKey voxel_pos_region(VoxelPos p)
{
    // A region spans 32 chunks per axis. The shift rounds down, so chunk -1 belongs to region -1,
    // where a division would give 0.
    return chunk_graph_region_key_xy((i8)(p.cx >> 5), (i8)(p.cy >> 5));
}

// ---------------------------------------------------------------------------
// Lines and adjacency

// Per axis: the time of its next step along the line (1 / |d| per step), or
// never for an axis without difference.
struct LineAxis {
    i32 length;
    i8 sign;
    u32 next_step;
    f32 t;
};

static LineAxis line_axis(i32 d)
{
    LineAxis a;
    a.length = abs(d);
    a.sign = (i8)(d > 0 ? 1 : (d < 0 ? -1 : 0));
    a.next_step = 1;
    // The large time keeps an axis without difference from being chosen while another axis still
    // has steps left.
    a.t = a.length ? 1.0f / (f32)a.length : 999999.0f;
    return a;
}

static void line_axis_advance(LineAxis* a)
{
    // Divided afresh from the step number rather than summed, so rounding errors do not pile up
    // along a long line.
    if (a->length)
        a->t = (f32)(a->next_step + 1) / (f32)a->length;
    a->next_step++;
}

// Writes the start and then one face neighbour per step, so a full line has |dx| + |dy| + |dz| + 1
// entries. *from moves along and ends equal to the last entry written, which is short of the
// target when capacity runs out.
u64 voxel_walk_line(VoxelPos* from, VoxelPos to, VoxelPos* out, u64 capacity)
{
    if (capacity == 0)
        return 0;
    LineAxis ax = line_axis(voxel_pos_global_x(to) - voxel_pos_global_x(*from));
    LineAxis ay = line_axis(voxel_pos_global_y(to) - voxel_pos_global_y(*from));
    LineAxis az = line_axis(voxel_pos_global_z(to) - voxel_pos_global_z(*from));
    out[0] = *from;
    u64 count = 1;
    while (!voxel_pos_equal(*from, to) && count < capacity) {
        // Ties go to x, then y, then z. For a difference of (2, 1, 0), x steps at 0.5, x wins the
        // tie at 1.0, and y follows: 4 positions with the start.
        if (ay.t >= ax.t && az.t >= ax.t) {
            *from = voxel_pos_offset(*from, ax.sign, 0, 0);
            line_axis_advance(&ax);
        } else if (az.t >= ay.t) {
            *from = voxel_pos_offset(*from, 0, ay.sign, 0);
            line_axis_advance(&ay);
        } else {
            *from = voxel_pos_offset(*from, 0, 0, az.sign);
            line_axis_advance(&az);
        }
        out[count++] = *from;
    }
    return count;
}

bool voxel_is_adjacent(VoxelPos a, VoxelPos b, u8 arg1, u8 arg2)
{
    (void)arg1;
    (void)arg2;
    i32 dz = abs(voxel_pos_global_z(a) - voxel_pos_global_z(b));
    u32 m = voxel_pos_distance(a, b);
    if (m < 2)
        return true;
    return m == 2 && dz == 1;
}

// ---------------------------------------------------------------------------
// Climbing, falling and settling

static bool voxel_passable(u8 v)
{
    return gvoxeltypes.passable.member[v];
}

static bool voxel_liquid(u8 v)
{
    return gvoxeltypes.liquid.member[v];
}

// The voxel, or -1 when its sector is not in memory (or the position has no
// chunk).
static i32 terrain_voxel(const ChunkGraph* cg, VoxelPos p, ChunkCache* cache)
{
    i8 v = chunk_graph_voxel_at_cached(cg, p, cache);
    // Going through u8 keeps voxel values of 128 and above positive, so they cannot be mistaken
    // for -1.
    return v == VOXEL_INVALID ? -1 : (i32)(u8)v;
}

// True means the mover has to move. On false, out is written if the start is passable or the top
// liquid voxel, but left untouched if the start is above the world or not in memory. *pos is used
// as the climbing position and may come back changed.
bool chunk_graph_climb_out(const ChunkGraph* cg, VoxelPos* pos, VoxelPos* out, u8* out_voxel)
{
    if (pos->cz > TOP_LEVEL)
        return false;
    ChunkCache cache;
    chunk_cache_init(&cache);
    i32 start = terrain_voxel(cg, *pos, &cache);
    if (start < 0)
        return false;
    u8 v = (u8)start;
    if (voxel_passable(v)) {
        *out = *pos;
        *out_voxel = v;
        return false;
    }
    u32 steps = 0;
    u8 left;
    do {
        left = v;
        *pos = voxel_pos_step(*pos, DIR_UP);
        steps++;
        // Above the top level there is no voxel to read, so the last one climbed through is
        // reported.
        if (pos->cz > TOP_LEVEL) {
            *out = *pos;
            *out_voxel = left;
            return true;
        }
        i32 read = terrain_voxel(cg, *pos, &cache);
        v = read < 0 ? (u8)VOXEL_EMPTY : (u8)read;
    } while (!voxel_passable(v));
    if (voxel_liquid(left)) {
        // Floating: the mover stays in the top liquid voxel.
        *out = voxel_pos_step(*pos, DIR_DOWN);
        *out_voxel = left;
        // Starting in the top liquid voxel takes one step up and one back, which is no move.
        // Starting two voxels deeper takes 3 steps and ends 2 higher.
        return steps > 1;
    }
    *out = *pos;
    *out_voxel = v;
    return true;
}

bool chunk_graph_climb_out_in(const ChunkGraph* cg, VoxelPos pos, const u8* voxels, VoxelPos* out,
                              u8* out_voxel)
{
    u8 v = voxels[chunk_graph_voxel_index_of(pos)];
    if (voxel_passable(v)) {
        *out = pos;
        *out_voxel = v;
        return false;
    }
    return chunk_graph_climb_out(cg, &pos, out, out_voxel);
}

// The fall once the start voxel is known (-1: the sector is not in memory;
// above the world it is empty).
static bool terrain_fall_from(const ChunkGraph* cg, VoxelPos pos, i32 start, ChunkCache* cache, VoxelPos* out,
                              u8* out_voxel)
{
    // Liquid and scaffold hold the mover where it is. An unknown start also stays put, reported as
    // empty.
    if (start < 0 || voxel_liquid((u8)start) || start == VOXEL_SCAFFOLD) {
        *out = pos;
        *out_voxel = start < 0 ? (u8)VOXEL_EMPTY : (u8)start;
        return false;
    }
    VoxelPos last = pos;
    bool stepped = false;
    for (;;) {
        VoxelPos next = voxel_pos_step(last, DIR_DOWN);
        if (next.cz < 0)
            break;
        // Levels above the world count as empty without a lookup, so a fall may begin there.
        if (next.cz <= TOP_LEVEL) {
            i32 v = terrain_voxel(cg, next, cache);
            // Terrain that is not in memory stops the fall just above it.
            if (v < 0)
                break;
            if (voxel_liquid((u8)v)) {
                *out = next;
                *out_voxel = (u8)v;
                return true;
            }
            // Only empty voxels are fallen through; another kind stops the mover even if it is
            // passable. From height 10 with 9 and 8 empty and 7 solid, the result is 8; with
            // liquid at 7 it is 7.
            if (v != VOXEL_EMPTY)
                break;
        }
        last = next;
        stepped = true;
    }
    *out = last;
    *out_voxel = stepped ? (u8)VOXEL_EMPTY : (u8)start;
    return stepped;
}

static bool terrain_fall(const ChunkGraph* cg, VoxelPos pos, ChunkCache* cache, VoxelPos* out, u8* out_voxel)
{
    i32 start = pos.cz <= TOP_LEVEL ? terrain_voxel(cg, pos, cache) : (i32)VOXEL_EMPTY;
    return terrain_fall_from(cg, pos, start, cache, out, out_voxel);
}

bool chunk_graph_fall(const ChunkGraph* cg, VoxelPos pos, VoxelPos* out, u8* out_voxel)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    return terrain_fall(cg, pos, &cache, out, out_voxel);
}

bool chunk_graph_settle(const ChunkGraph* cg, VoxelPos pos, VoxelPos* out, u8* out_voxel)
{
    // A copy, because climbing moves its argument and the fall has to start from the original
    // position. The fall writes out in the cases where the climb left it unset.
    VoxelPos climb = pos;
    if (chunk_graph_climb_out(cg, &climb, out, out_voxel))
        return true;
    return chunk_graph_fall(cg, pos, out, out_voxel);
}

bool chunk_graph_settle_in(const ChunkGraph* cg, VoxelPos pos, const u8* voxels, VoxelPos* out, u8* out_voxel)
{
    u8 v = voxels[chunk_graph_voxel_index_of(pos)];
    if (voxel_passable(v)) {
        *out = pos;
    } else {
        VoxelPos climb = pos;
        if (chunk_graph_climb_out(cg, &climb, out, out_voxel))
            return true;
    }
    if (voxel_liquid(v) || v == VOXEL_SCAFFOLD) {
        *out = pos;
        *out_voxel = v;
        return false;
    }
    // Only with z above 0 does the voxel below lie in the same chunk array. Liquid or ground there
    // settles the answer without a graph lookup; otherwise the full fall decides.
    if (pos.z > 0) {
        VoxelPos below = pos;
        below.z = (i8)(below.z - 1);
        u8 under = voxels[chunk_graph_voxel_index_of(below)];
        if (voxel_liquid(under)) {
            *out = below;
            *out_voxel = under;
            return true;
        }
        if (under != VOXEL_EMPTY) {
            *out = pos;
            *out_voxel = v;
            return false;
        }
    }
    return chunk_graph_fall(cg, pos, out, out_voxel);
}

// ---------------------------------------------------------------------------
// Step probe

static bool probe_mode_accepts(u8 mode, u8 v)
{
    switch (mode) {
    case MOVE_WALK:
        return voxel_passable(v);
    case MOVE_SWIM:
        return voxel_liquid(v);
    case MOVE_FLY:
        return v == VOXEL_EMPTY;
    default:
        return false;
    }
}

// True means the step is possible, with out as the place where it ends. *target is raised by one
// voxel when an obstacle is tried, and stays raised even if the result is then false.
bool chunk_graph_probe_step(const ChunkGraph* cg, VoxelPos* target, i8 from_voxel, u8 dir, u8 mode,
                            ChunkCache* cache, VoxelPos* out, u8* out_voxel)
{
    if (dir == DIR_UP && from_voxel != (i8)VOXEL_SCAFFOLD)
        return false;
    i32 v = terrain_voxel(cg, *target, cache);
    if (v < 0)
        return false;
    if (probe_mode_accepts(mode, (u8)v)) {
        // A walker may step over an edge, so out is where the fall ends. The fall's own result is
        // ignored, since the step counts even without a drop.
        if (mode == MOVE_WALK)
            terrain_fall_from(cg, *target, v, cache, out, out_voxel);
        else {
            *out = *target;
            *out_voxel = (u8)v;
        }
        return true;
    }
    if (dir == DIR_UP || dir == DIR_DOWN)
        return false;
    // A one-voxel obstacle: the mover may stand on it.
    *target = voxel_pos_step(*target, DIR_UP);
    if (target->cz > TOP_LEVEL)
        return false;
    v = terrain_voxel(cg, *target, cache);
    if (v < 0 || !probe_mode_accepts(mode, (u8)v))
        return false;
    *out = *target;
    *out_voxel = (u8)v;
    return true;
}
