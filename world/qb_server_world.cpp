#include "world/qb_server_world.h"

#include "net/qb_server_packet_man.h"
#include "terrain/qb_server_terrain_query.h"
#include "terrain/qb_voxel_types.h"

#include <cmath>

static void world_create_new(World* world)
{
    procgen_man_seed(&world->procgen, 0);
    chunk_graph_generate_start_area(&world->chunk_graph);
    chunk_graph_mark_all_modified(&world->chunk_graph);
    chunk_graph_mark_all_unsaved(&world->chunk_graph);
}

void world_init(World* world, PacketMan* packet_man, ScratchStack* scratch)
{
    world->packet_man = packet_man;
    world->scratch = scratch;
    procgen_man_init(&world->procgen);
    chunk_graph_init(&world->chunk_graph, &world->procgen, nullptr);
    world->chunk_graph.scratch = scratch;
    zone_man_init(&world->zone_man);
    clock_init(&world->clock);
    world_create_new(world);
    player_man_init(&world->player_man);
    world->handle_serial = 1;
}

void world_free(World* world)
{
    procgen_man_free(&world->procgen);
    chunk_graph_free(&world->chunk_graph);
    zone_man_free(&world->zone_man);
    clock_free(&world->clock);
    player_man_free(&world->player_man);
}

void world_tick(World* world)
{
    if (clock_tick(&world->clock))
        packet_man_send_hour(world->packet_man, 0, world->clock.hour, world->clock.hour_counter);
    world->tick += 1;
}

u32 world_create_zone(World* world, u8 type, VoxelBox box)
{
    return zone_man_create(&world->zone_man, type, box);
}

bool world_delete_zone(World* world, u32 id)
{
    return zone_man_remove(&world->zone_man, id);
}

// ---------------------------------------------------------------------------
// Flight

static const f32 WORLD_VOXEL_METRES = 0.025f;
// Global voxel coordinates the arc may aim at: the keyable chunks on x and y
// (beyond, the walk stops at the edge), a few levels around the world on z
// (the level is clamped afterwards).
static const f32 WORLD_FLIGHT_XY_MIN = (f32)(CHUNK_XY_MIN * 16);
static const f32 WORLD_FLIGHT_XY_MAX = (f32)(CHUNK_XY_MAX * 16 + 15);
static const f32 WORLD_FLIGHT_Z_MIN = -1024.0f;
static const f32 WORLD_FLIGHT_Z_MAX = 1024.0f;

static f32 world_clampf(f32 v, f32 lo, f32 hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// One axis of the arc's point: the voxel, its chunk and its local coordinate.
static void world_flight_axis(f32 metres, f32 lo, f32 hi, i16* chunk, i8* local)
{
    i32 v = (i32)world_clampf(floorf(metres / WORLD_VOXEL_METRES), lo, hi);
    i32 c = (i32)floorf((f32)v * 0.0625f);
    *chunk = (i16)c;
    *local = (i8)(v - 16 * c);
}

// The arc's point after flight_ticks ticks (which then grow by one); false
// when the arc has none.
static bool world_flight_target(const MotionRecord* motion, u64* flight_ticks, VoxelPos* out)
{
    f32 t = (f32)(*flight_ticks * 200) / 1000.0f;
    *flight_ticks += 1;
    const auto& f = motion->flight;
    f32 x = t * f.vx + f.x;
    f32 y = f.vy * t + f.y;
    f32 z = (f.vz * t + f.z) - ((t * 4.9f) * t) * 0.5f;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return false;
    *out = {};
    world_flight_axis(x, WORLD_FLIGHT_XY_MIN, WORLD_FLIGHT_XY_MAX, &out->cx, &out->x);
    world_flight_axis(y, WORLD_FLIGHT_XY_MIN, WORLD_FLIGHT_XY_MAX, &out->cy, &out->y);
    world_flight_axis(z, WORLD_FLIGHT_Z_MIN, WORLD_FLIGHT_Z_MAX, &out->cz, &out->z);
    if (out->cz > (i16)CHUNK_LEVELS - 1) {
        out->cz = (i16)CHUNK_LEVELS - 1;
        out->z = 15;
    } else if (out->cz < 0) {
        out->cz = 0;
        out->z = 0;
    }
    return true;
}

// The voxel of a line point whose chunk was fetched: above the world is air;
// a chunk that cannot exist stops the flight like terrain.
static bool world_flight_free(const u8* chunk, VoxelPos p)
{
    if (!chunk)
        return p.cz >= (i16)CHUNK_LEVELS;
    return chunk[chunk_graph_voxel_index_of(p)] == VOXEL_EMPTY;
}

static bool world_same_chunk(VoxelPos p, ChunkPos c)
{
    return p.cx == c.x && p.cy == c.y && p.cz == c.z;
}

// Moves the owner along the line from its own point w[0] until a voxel
// stops it; true when it stopped (landed).
static bool world_flight_walk(ChunkGraph* cg, VoxelPos* pos, const VoxelPos* w, u64 k)
{
    u8 generated = 0;
    ChunkPos fetched = {w[0].cx, w[0].cy, w[0].cz};
    u8* chunk = chunk_graph_get_chunk(cg, fetched, &generated);
    for (u64 i = 1; i < k; i++) {
        if (!world_same_chunk(w[i], fetched)) {
            if (w[i].cz < 0)
                return true;
            fetched = {w[i].cx, w[i].cy, w[i].cz};
            chunk = chunk_graph_get_chunk(cg, fetched, &generated);
        }
        if (!world_flight_free(chunk, w[i]))
            return true;
        u8 spare = pos->spare;
        *pos = w[i];
        pos->spare = spare;
    }
    return false;
}

bool world_flight_step(ChunkGraph* cg, VoxelPos* pos, const MotionRecord* motion, u64* flight_ticks)
{
    VoxelPos target;
    if (!world_flight_target(motion, flight_ticks, &target))
        return true;
    VoxelPos from = *pos;
    VoxelPos line[WORLD_FLIGHT_LINE_POINTS];
    u64 k = voxel_walk_line(&from, target, line, WORLD_FLIGHT_LINE_POINTS);
    if (k < 2)
        return false;
    return world_flight_walk(cg, pos, line, k);
}
