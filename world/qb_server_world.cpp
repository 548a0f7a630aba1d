#include "world/qb_server_world.h"

#include "base/qb_util.h"
#include "net/qb_server_packet_man.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"

#include <cmath>

void world_init_managers(World* world, PacketMan* packet_man, ScratchStack* scratch)
{
    procgen_man_init(&world->procgen);
    chunk_graph_init(&world->chunk_graph, &world->procgen, &world->obj_man);
    world_init_around_terrain(world, packet_man, scratch);
}

void world_init_around_terrain(World* world, PacketMan* packet_man, ScratchStack* scratch)
{
    world->packet_man = packet_man;
    world->scratch = scratch;
    // The store's edits hand their drops to this world's objects.
    world->chunk_graph.objman = &world->obj_man;
    world->chunk_graph.scratch = scratch;
    path_man_init(&world->path_man, &world->chunk_graph);
    task_man_init(&world->task_man, &world->obj_man, scratch);
    mirbo_man_init(&world->mirbo_man, &world->chunk_graph, &world->path_man, &world->task_man,
                   &world->mob_man);
    mob_man_init(&world->mob_man, &world->chunk_graph, &world->mirbo_man, &world->area_man);
    obj_man_init(&world->obj_man, &world->chunk_graph, &world->area_man);
    zone_man_init(&world->zone_man);
    area_man_init(&world->area_man, &world->chunk_graph, &world->mirbo_man, &world->mob_man, &world->obj_man);
    clock_init(&world->clock);
    player_man_init(&world->player_man);
    world->handle_serial = 1;
    world->work_budget = work_budget_count(WORK_PLANNING_PER_TICK);
}

void world_init(World* world, PacketMan* packet_man, ScratchStack* scratch, SectorPool* pool)
{
    world_init_managers(world, packet_man, scratch);
    world->chunk_graph.pool = pool;
}

void world_free(World* world)
{
    procgen_man_free(&world->procgen);
    chunk_graph_free(&world->chunk_graph);
    mirbo_man_free(&world->mirbo_man);
    mob_man_free(&world->mob_man);
    obj_man_free(&world->obj_man);
    zone_man_free(&world->zone_man);
    area_man_free(&world->area_man);
    path_man_free(&world->path_man);
    task_man_free(&world->task_man);
    clock_free(&world->clock);
    player_man_free(&world->player_man);
}

// The tick's mob and object parts, below with their blocks.
static void world_update_mobs(World* world);
static void world_update_objs(World* world);

void world_tick(World* world)
{
    if (clock_tick(&world->clock))
        packet_man_send_hour(world->packet_man, 0, world->clock.hour, world->clock.hour_counter);
    if (world->clock.ticks % 2 == 0)
        world_sync_dirty_chunks(world);
    area_man_clear_active(&world->area_man);
    world_work_mirbos(world);
    world_update_mobs(world);
    world_update_objs(world);
    world->tick += 1;
}

// ---------------------------------------------------------------------------
// Mobs

// One idle mob's wander step; true when it crossed into another region's
// bucket (the block's later mobs moved down).
static bool world_wander_mob(World* world, i32 block, u64 i)
{
    MobMan* mm = &world->mob_man;
    MobBucket* b = mob_man_block(mm, block);
    MobRecord* mob = &b->mobs[i];
    VoxelPos to;
    u8 facing;
    bool moved =
        mob_man_wander(mm, mob->pos, mob->facing, mob_man_move_mode(mob->kind), mob->id, &to, &facing);
    mob->pos = to;
    mob->facing = facing;
    RegionKey region = voxel_pos_region(to);
    // Only region buckets hold idle mobs; a transit mob stays where it is
    // listed.
    if (!moved || block == MOB_TRANSIT || region == chunk_graph_region_key_xy(b->rx, b->ry))
        return false;
    mob_man_move_to_bucket(mm, (u32)block, i, region);
    return true;
}

// One thrown mob's flight step; true when it landed out of the transit list.
static bool world_fly_mob(World* world, i32 block, u64 i)
{
    MobBucket* b = mob_man_block(&world->mob_man, block);
    if (!world_flight_step(&world->chunk_graph, &b->mobs[i].pos, &b->motion[i], &b->ticks[i].flight_ticks))
        return false;
    b->mobs[i].state = MIRBO_IDLE;
    if (block != MOB_TRANSIT)
        return false;
    mob_man_place_transit(&world->mob_man, i);
    return true;
}

// One mob's update by its state; true when it left the block.
static bool world_update_mob(World* world, i32 block, u64 i)
{
    switch (mob_man_block(&world->mob_man, block)->mobs[i].state) {
    case MIRBO_IDLE:
        return world_wander_mob(world, block, i);
    case MIRBO_HELD:
        return false;
    case MIRBO_FLYING:
        return world_fly_mob(world, block, i);
    case MIRBO_BLOCKED:
    case MIRBO_WALKING:
    case MIRBO_ARRIVED:
    case MIRBO_WORKING:
        UTIL_ERROR_AT("qb_server_world", 1466, "Mob in mirbo state");
        return false;
    default:
        UTIL_ERROR_AT("qb_server_world", 1469, "Mob in unexpected state");
        return false;
    }
}

// One update of every mob of a block (a bucket index, or MOB_TRANSIT): idle
// mobs wander (into another region's bucket when they cross a border),
// thrown ones fly and land in their region's bucket.
static void world_update_mob_block(World* world, i32 block)
{
    MobBucket* b = mob_man_block(&world->mob_man, block);
    b->ticked = 1;
    // A mob that leaves the block moves the later ones down: the same index
    // holds the next mob. The block is looked up again after every mob,
    // since moving one may create a bucket.
    for (u64 i = 0; i < b->count; b = mob_man_block(&world->mob_man, block)) {
        if (b->ticks[i].handled) {
            i++;
            continue;
        }
        b->ticks[i].handled = 1;
        if (!world_update_mob(world, block, i))
            i++;
    }
}

// The mob part of the tick: the handled flags cleared, the buckets of the
// active regions in area order, then the transit list.
static void world_update_mobs(World* world)
{
    mob_man_clear_tick_flags(&world->mob_man);
    const DynArray<AreaEntry>& entries = world->area_man.entries;
    for (u64 e = 0; e < entries.count; e++) {
        const AreaEntry& entry = entries.items[e];
        if (entry.active && entry.mob_bucket != AREA_NO_BUCKET)
            world_update_mob_block(world, (i32)entry.mob_bucket);
    }
    world_update_mob_block(world, MOB_TRANSIT);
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

// The line from the owner toward the arc's point (the start first); -1 when
// the arc has no point.
static i64 world_flight_line(VoxelPos pos, const MotionRecord* motion, u64* flight_ticks, VoxelPos* line)
{
    VoxelPos target;
    if (!world_flight_target(motion, flight_ticks, &target))
        return -1;
    return (i64)voxel_walk_line(&pos, target, line, WORLD_FLIGHT_LINE_POINTS);
}

bool world_flight_step(ChunkGraph* cg, VoxelPos* pos, const MotionRecord* motion, u64* flight_ticks)
{
    VoxelPos line[WORLD_FLIGHT_LINE_POINTS];
    i64 k = world_flight_line(*pos, motion, flight_ticks, line);
    if (k < 0)
        return true;
    if (k < 2)
        return false;
    return world_flight_walk(cg, pos, line, (u64)k);
}

// ---------------------------------------------------------------------------
// Objects

// Whether another object of the block lies on one of the line's points after
// its start.
static bool world_line_meets_object(const ObjBucket* b, u64 self, const VoxelPos* line, u64 k)
{
    for (u64 j = 0; j < b->count; j++) {
        if (j == self)
            continue;
        for (u64 i = 1; i < k; i++) {
            if (voxel_pos_equal(b->objs[j].pos, line[i]))
                return true;
        }
    }
    return false;
}

// One thrown object's flight step; true when it landed out of the transit
// list (into the world, with its events).
static bool world_fly_obj(World* world, i32 block, u64 i)
{
    ObjBucket* b = obj_man_block(&world->obj_man, block);
    VoxelPos line[WORLD_FLIGHT_LINE_POINTS];
    i64 k = world_flight_line(b->objs[i].pos, &b->motion[i], &b->flight_ticks[i], line);
    if (k >= 0 && k < 2)
        return false;
    // Another held or flying object in the way stops it where it is.
    bool landed = k < 0 || world_line_meets_object(b, i, line, (u64)k) ||
                  world_flight_walk(&world->chunk_graph, &b->objs[i].pos, line, (u64)k);
    if (!landed)
        return false;
    b->objs[i].state = OBJ_RESTING;
    if (block != OBJ_TRANSIT)
        return false;
    obj_man_release(&world->obj_man, i);
    return true;
}

// One update of every object of a block (a bucket index, or OBJ_TRANSIT):
// thrown ones fly, stopped by the terrain or by another object of the block
// in their way, and land back in the world.
static void world_update_obj_block(World* world, i32 block)
{
    // A landed object leaves the transit list and the later ones move down:
    // the same index holds the next object.
    ObjBucket* b = obj_man_block(&world->obj_man, block);
    for (u64 i = 0; i < b->count; b = obj_man_block(&world->obj_man, block)) {
        bool left = false;
        switch (b->objs[i].state) {
        case OBJ_RESTING:
        case OBJ_HELD:
            break;
        case OBJ_FLYING:
            left = world_fly_obj(world, block, i);
            break;
        default:
            UTIL_ERROR_AT("qb_server_world", 1556, "Obj in unexpected state");
            break;
        }
        if (!left)
            i++;
    }
}

// The object part of the tick, in the order of the mob part.
static void world_update_objs(World* world)
{
    const DynArray<AreaEntry>& entries = world->area_man.entries;
    for (u64 e = 0; e < entries.count; e++) {
        const AreaEntry& entry = entries.items[e];
        if (entry.active && entry.obj_bucket != AREA_NO_BUCKET)
            world_update_obj_block(world, (i32)entry.obj_bucket);
    }
    world_update_obj_block(world, OBJ_TRANSIT);
}

void world_mark_region(u8* bits, RegionKey key)
{
    bits[key / 8] |= (u8)(1 << (key % 8));
}

static void world_mark_around(u8* bits, RegionKey key)
{
    i8 rx = chunk_graph_region_x(key);
    i8 ry = chunk_graph_region_y(key);
    for (i32 dx = -1; dx <= 1; dx++) {
        for (i32 dy = -1; dy <= 1; dy++)
            world_mark_region(bits, chunk_graph_region_key_xy((i8)(rx + dx), (i8)(ry + dy)));
    }
}

void world_mark_active_regions(const World* world, u8* bits)
{
    const DynArray<MirboRecord>& mirbos = world->mirbo_man.mirbos;
    for (u64 i = 0; i < mirbos.count; i++)
        world_mark_around(bits, voxel_pos_region(mirbos.items[i].pos));
    const DynArray<PlayerRecord>& players = world->player_man.players;
    for (u64 i = 0; i < players.count; i++)
        world_mark_around(bits, voxel_pos_region(players.items[i].head));
}
