#include "base/qb_containers.h"
#include "math/qb_rand.h"
#include "terrain/qb_server_chunk_edit.h"
#include "terrain/qb_server_chunk_graph.h"
#include "voxel/qb_voxel_types.h"

#include <cstdlib>
#include <cstring>

// The highest level of the endless sea.
static const i16 SEA_TOP_LEVEL = 2;

static const i8 WATER_DIRECTIONS[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// A voxel of the store: its chunk (null when there is no voxel: below level
// 0, above level 7, or in a sector not in memory) and its place.
struct WaterCell {
    u8* chunk;
    i32 sector;
    i32 chunk_index;
    i16 level;
    u16 voxel;
};

// A write into another chunk, made at the end of the step. A move drains its
// source then; the sea spreading keeps its source as it is.
struct WaterMove {
    WaterCell target;
    WaterCell source;
    u8 drains;
};

struct WaterStep {
    ChunkGraph* cg;
    u64 capacity;
    u64* out_count;
    ChunkChange* out;
    WaterMove* queue;
    u64 queued;
    i8 dirs[4][2]; // the upper rule's shuffled working copy
    // The chunk being processed.
    WaterCell here;
    ChunkPos pos;
    u8 changed;
    u8 keep_active; // a move of this chunk could not be queued
};

static bool water_cell_is(const WaterCell& cell, u8 value)
{
    return cell.chunk && cell.chunk[cell.voxel] == value;
}

static bool water_same_chunk(const WaterCell& a, const WaterCell& b)
{
    return a.chunk == b.chunk;
}

// The voxel at local (lx, ly, lz) of the chunk being processed, where each
// coordinate may lie one step outside 0..15.
static WaterCell water_cell(const WaterStep* step, i32 lx, i32 ly, i32 lz)
{
    WaterCell cell = step->here;
    ChunkPos pos = step->pos;
    bool inside = lx >= 0 && lx < 16 && ly >= 0 && ly < 16 && lz >= 0 && lz < 16;
    if (!inside) {
        pos.x = (i16)(pos.x + (lx >> 4));
        pos.y = (i16)(pos.y + (ly >> 4));
        pos.z = (i16)(pos.z + (lz >> 4));
        cell.chunk = chunk_graph_sector_cache_chunk_at(step->cg, pos, &cell.sector, &cell.chunk_index);
        cell.level = pos.z;
    }
    cell.voxel = (u16)chunk_graph_voxel_index((u32)(lx & 15), (u32)(ly & 15), (u32)(lz & 15));
    return cell;
}

static i32 water_region_of(const ChunkGraph* cg, i32 sector)
{
    return chunk_graph_find_region(cg, chunk_graph_region_key(cg->sector_keys[sector]));
}

static void water_mark_changed(ChunkGraph* cg, const WaterCell& cell)
{
    chunk_graph_mark_chunk_changed(cg, water_region_of(cg, cell.sector), cell.sector, cell.chunk_index);
}

// Visited again by the next step, without counting as a change.
static void water_keep_active(ChunkGraph* cg, const WaterCell& cell)
{
    cg->sector_active[cell.sector] = 1;
    cg->chunk_active[cell.sector][cell.chunk_index] = 1;
}

static bool water_recorded(const WaterStep* step, const u8* chunk)
{
    for (u64 i = 0; i < *step->out_count; i++)
        if (step->out[i].voxels == chunk)
            return true;
    return false;
}

static void water_record(WaterStep* step, const WaterCell& cell)
{
    ChunkGraph* cg = step->cg;
    water_mark_changed(cg, cell);
    step->out[(*step->out_count)++] = ChunkChange{
        chunk_graph_chunk_pos(cg, (u32)cell.sector, (u32)cell.chunk_index), cell.chunk, cg->revision};
}

// Water into target: at once inside the chunk being processed (a move drains
// the source at the same time), queued for the end of the step otherwise.
static void water_write(WaterStep* step, const WaterCell& source, const WaterCell& target, u8 drains)
{
    if (water_same_chunk(target, step->here)) {
        target.chunk[target.voxel] = VOXEL_WATER;
        if (drains)
            source.chunk[source.voxel] = VOXEL_EMPTY;
        step->changed = 1;
        return;
    }
    if (step->queued == step->capacity) {
        step->keep_active = 1;
        return;
    }
    step->queue[step->queued++] = WaterMove{target, source, drains};
}

static void water_sea_rule(WaterStep* step, const WaterCell& w, const WaterCell& below, i32 lx, i32 ly,
                           i32 lz)
{
    if (water_cell_is(below, VOXEL_EMPTY)) {
        water_write(step, w, below, 1);
        return;
    }
    bool over_water = water_cell_is(below, VOXEL_WATER);
    for (const auto& d : WATER_DIRECTIONS) {
        WaterCell nb = water_cell(step, lx + d[0], ly + d[1], lz);
        if (!water_cell_is(nb, VOXEL_EMPTY))
            continue;
        if (over_water) {
            WaterCell under = water_cell(step, lx + d[0], ly + d[1], lz - 1);
            if (!under.chunk || water_cell_is(under, VOXEL_EMPTY))
                continue;
        }
        water_write(step, w, nb, 0);
    }
}

static void water_shuffle(WaterStep* step)
{
    auto swap = [step](u32 i, u32 j) {
        i8 x = step->dirs[i][0], y = step->dirs[i][1];
        step->dirs[i][0] = step->dirs[j][0];
        step->dirs[i][1] = step->dirs[j][1];
        step->dirs[j][0] = x;
        step->dirs[j][1] = y;
    };
    swap(0, rand15() & 3);
    swap(1, 1 + rand15() % 3);
    swap(2, 2 + (rand15() & 1));
    (void)rand15();
}

static void water_upper_rule(WaterStep* step, const WaterCell& w, const WaterCell& below, i32 lx, i32 ly,
                             i32 lz)
{
    bool into_sea = water_cell_is(below, VOXEL_WATER) && below.level <= SEA_TOP_LEVEL;
    if (water_cell_is(below, VOXEL_EMPTY) || into_sea) {
        water_write(step, w, below, 1);
        return;
    }
    water_shuffle(step);
    for (const auto& d : step->dirs) {
        WaterCell nb = water_cell(step, lx + d[0], ly + d[1], lz);
        if (!water_cell_is(nb, VOXEL_EMPTY))
            continue;
        WaterCell under = water_cell(step, lx + d[0], ly + d[1], lz - 1);
        if (water_cell_is(under, VOXEL_EMPTY)) {
            water_write(step, w, nb, 1);
            return;
        }
    }
    if (!water_cell_is(below, VOXEL_WATER))
        return;
    for (const auto& d : step->dirs) {
        WaterCell nb = water_cell(step, lx + d[0], ly + d[1], lz);
        if (water_cell_is(nb, VOXEL_EMPTY)) {
            water_write(step, w, nb, 1);
            return;
        }
    }
}

static void water_process_chunk(WaterStep* step, u32 sector, u32 chunk)
{
    ChunkGraph* cg = step->cg;
    step->pos = chunk_graph_chunk_pos(cg, sector, chunk);
    chunk_graph_sector_cache_init(cg, sector, cg->sector_keys[sector], step->pos);
    u8* voxels = chunk_graph_chunk_ptr(cg, sector, chunk);
    step->here = WaterCell{voxels, (i32)sector, (i32)chunk, step->pos.z, 0};
    step->changed = 0;
    step->keep_active = 0;

    // Water that arrives while the chunk is processed waits for the next step.
    u64 water[CHUNK_VOXELS / 64] = {};
    for (u32 i = 0; i < CHUNK_VOXELS; i++)
        if (voxels[i] == VOXEL_WATER)
            water[i >> 6] |= 1ull << (i & 63);
    bool sea = step->pos.z <= SEA_TOP_LEVEL;
    for (u32 word = 0; word < CHUNK_VOXELS / 64; word++) {
        for (u64 bits = water[word]; bits; bits &= bits - 1) {
            u32 i = word * 64 + (u32)__builtin_ctzll(bits);
            i32 lx = (i32)(i & 15), ly = (i32)((i >> 4) & 15), lz = 15 - (i32)(i >> 8);
            WaterCell w = water_cell(step, lx, ly, lz);
            WaterCell below = water_cell(step, lx, ly, lz - 1);
            if (sea)
                water_sea_rule(step, w, below, lx, ly, lz);
            else
                water_upper_rule(step, w, below, lx, ly, lz);
        }
    }
    if (step->keep_active && !step->changed)
        water_keep_active(cg, step->here);
}

// Chunks of the move not yet in the output, and so needing a record.
static u64 water_new_records(const WaterStep* step, const WaterMove& move, bool fills)
{
    u64 n = 0;
    if (fills && !water_recorded(step, move.target.chunk))
        n++;
    if (move.drains && !water_recorded(step, move.source.chunk))
        n++;
    return n;
}

// Applies what may still happen; a move that may not keeps its source's water
// and is tried again in the next step. False when the output ran out of room.
static bool water_apply_queue(WaterStep* step)
{
    bool room_for_all = true;
    for (u64 q = 0; q < step->queued; q++) {
        const WaterMove& move = step->queue[q];
        bool fills = water_cell_is(move.target, VOXEL_EMPTY);
        bool absorbed =
            move.drains && water_cell_is(move.target, VOXEL_WATER) && move.target.level <= SEA_TOP_LEVEL;
        bool possible = fills || absorbed;
        bool room = possible && water_new_records(step, move, fills) <= step->capacity - *step->out_count;
        if (!room) {
            room_for_all = room_for_all && !possible;
            water_keep_active(step->cg, move.source);
            continue;
        }
        if (fills) {
            move.target.chunk[move.target.voxel] = VOXEL_WATER;
            if (!water_recorded(step, move.target.chunk))
                water_record(step, move.target);
        }
        if (move.drains) {
            move.source.chunk[move.source.voxel] = VOXEL_EMPTY;
            if (!water_recorded(step, move.source.chunk))
                water_record(step, move.source);
        }
    }
    return room_for_all;
}

// The scan stopped with moves still queued: none of them happens, and their
// sources are visited again.
static void water_drop_queue(WaterStep* step)
{
    for (u64 q = 0; q < step->queued; q++)
        water_keep_active(step->cg, step->queue[q].source);
}

bool chunk_graph_step_water(ChunkGraph* cg, u64 n, u64* sector_cursor, u64* chunk_cursor, u64* out_count,
                            ChunkChange* out)
{
    *out_count = 0;
    if (!cg->scratch)
        exit(1);
    WaterStep step = {};
    step.cg = cg;
    step.capacity = n;
    step.out_count = out_count;
    step.out = out;
    step.queue = scratch_stack_push_array<WaterMove>(cg->scratch, n);
    memcpy(step.dirs, WATER_DIRECTIONS, sizeof(step.dirs));

    u64 first_chunk = *chunk_cursor;
    for (u64 s = *sector_cursor; s < cg->sector_count; s++, first_chunk = 0) {
        if (!cg->sector_active[s])
            continue;
        cg->sector_active[s] = 0;
        for (u64 c = first_chunk; c < SECTOR_CHUNKS; c++) {
            if (!cg->chunk_active[s][c])
                continue;
            cg->chunk_active[s][c] = 0;
            water_process_chunk(&step, (u32)s, (u32)c);
            if (!step.changed)
                continue;
            water_record(&step, step.here);
            if (*out_count == n) {
                *sector_cursor = s;
                *chunk_cursor = c;
                water_drop_queue(&step);
                scratch_stack_pop(cg->scratch);
                return false;
            }
        }
    }
    bool applied = water_apply_queue(&step);
    scratch_stack_pop(cg->scratch);
    return applied;
}
