#include "base/qb_util.h"
#include "net/qb_server_packet_man.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_work.h"

#include <cmath>
#include <cstring>

static const f32 THROW_VOXEL_METRES = 0.025f;

// One axis of a throw's start: the voxel of the metres, kept inside the
// store's x and y range (or a few levels around the world on z, clamped
// afterwards), so that no throw aliases other terrain through the sector key.
static void world_throw_axis(f32 metres, i32 lo, i32 hi, i16* chunk, i8* local)
{
    f32 v = std::isfinite(metres) ? floorf(metres / THROW_VOXEL_METRES) : 0.0f;
    i32 voxel = v < (f32)lo ? lo : v > (f32)hi ? hi : (i32)v;
    i32 c = voxel >> 4;
    *chunk = (i16)c;
    *local = (i8)(voxel - 16 * c);
}

// Only the chunk and local coordinates are written: the spare byte of the
// position stays as it was.
static void world_throw_place(const PacketHandle* data, VoxelPos* pos)
{
    world_throw_axis(data->position.x, CHUNK_XY_MIN * 16, CHUNK_XY_MAX * 16 + 15, &pos->cx, &pos->x);
    world_throw_axis(data->position.y, CHUNK_XY_MIN * 16, CHUNK_XY_MAX * 16 + 15, &pos->cy, &pos->y);
    world_throw_axis(data->position.z, -1024, 1024, &pos->cz, &pos->z);
    if (pos->cz > (i16)CHUNK_LEVELS - 1) {
        pos->cz = (i16)CHUNK_LEVELS - 1;
        pos->z = 15;
    } else if (pos->cz < 0) {
        pos->cz = 0;
        pos->z = 0;
    }
}

VoxelPos world_throw_voxel(const PacketHandle* data)
{
    VoxelPos pos = {};
    world_throw_place(data, &pos);
    return pos;
}

// The position and motion of a thrown entity; its flight count starts at 1.
static void world_throw_start(const PacketHandle* data, VoxelPos* pos, MotionRecord* motion,
                              u64* flight_ticks)
{
    world_throw_place(data, pos);
    memset(motion, 0, sizeof(*motion));
    motion->flight = {data->position.x, data->position.y, data->position.z,
                      data->velocity.x, data->velocity.y, data->velocity.z};
    *flight_ticks = 1;
}

static void world_hold(MotionRecord* motion, u32 holder, u8 hand)
{
    memset(motion, 0, sizeof(*motion));
    motion->held.holder = holder;
    motion->held.hand = hand;
}

static bool world_holds(const MotionRecord& motion, u32 holder)
{
    return motion.held.holder == holder;
}

bool world_may_report(World* world, u32 connection)
{
    return !world->packet_man || packet_man_may_report_line(world->packet_man, connection);
}

static void world_handle_refused(World* world, u32 connection, const char* what, u32 id)
{
    if (world_may_report(world, connection))
        UTIL_ERROR("qb_server_world", "(%d) %s of %d ignored: not held by this connection", (i32)connection,
                   what, (i32)id);
}

// A grab takes an entity into a player's hands: only players can hold.
static bool world_grab_allowed(World* world, u32 connection, u32 id)
{
    if (player_man_index_of(&world->player_man, connection) >= 0)
        return true;
    if (world_may_report(world, connection))
        UTIL_ERROR("qb_server_world", "(%d) grab of %d ignored: no player", (i32)connection, (i32)id);
    return false;
}

// Gives up the mirbo's lock, when it owns one; true when it did.
static bool world_mirbo_unlock(World* world, u64 i)
{
    WorkRecord* work = &world->mirbo_man.work.items[i];
    if (work->situation != SITUATION_TASK)
        return false;
    TaskMan* tm = &world->task_man;
    CommandChunk* cc = task_man_get_cc(tm, work->cid);
    bool owns = cc && work->voxel_index < CHUNK_VOXELS &&
                task_man_slot_locks(tm, cc)[work->voxel_index].owner == world->mirbo_man.mirbos.items[i].id;
    if (owns)
        task_man_unlock(tm, cc, (i16)work->voxel_index);
    work->cid = 0;
    work->voxel_index = 0;
    return owns;
}

static void world_mirbo_release_path(World* world, u64 i)
{
    WorkRecord* work = &world->mirbo_man.work.items[i];
    if (work->path_id != 0)
        path_man_release(&world->path_man, work->path_id);
    work->path_id = 0;
}

bool world_handle_mirbo(World* world, u32 connection, u64 i, const PacketHandle* data)
{
    MirboMan* mm = &world->mirbo_man;
    MirboRecord* mirbo = &mm->mirbos.items[i];
    MotionRecord* motion = &mm->motion.items[i];
    WorkRecord* work = &mm->work.items[i];
    bool held_here = mirbo->state == MIRBO_HELD && world_holds(*motion, connection);
    switch (data->action) {
    case HANDLE_GRAB: {
        if (held_here && motion->held.hand == data->hand)
            return true;
        if (!world_grab_allowed(world, connection, mirbo->id))
            return false;
        world_mirbo_release_path(world, i);
        bool unlocked = world_mirbo_unlock(world, i);
        work->situation = SITUATION_NONE;
        mirbo->state = MIRBO_HELD;
        world_hold(motion, connection, data->hand);
        if (unlocked)
            mirbo_man_reevaluate_all(mm);
        return true;
    }
    case HANDLE_PLACE: {
        if (!held_here) {
            world_handle_refused(world, connection, "place", mirbo->id);
            return false;
        }
        u8 in_liquid = 0, voxel = 0;
        mirbo->pos = data->pos;
        VoxelPos settled = mirbo->pos;
        mirbo_man_settle(mm, mirbo->pos, mirbo->id, &in_liquid, &settled, &voxel);
        mm->mirbos.items[i].pos = settled;
        mm->mirbos.items[i].state = MIRBO_IDLE;
        world_find_task(world, i);
        return true;
    }
    case HANDLE_THROW:
        if (!held_here) {
            world_handle_refused(world, connection, "throw", mirbo->id);
            return false;
        }
        world_throw_start(data, &mirbo->pos, motion, &work->flight_ticks);
        mirbo->state = MIRBO_FLYING;
        return true;
    default:
        UTIL_ERROR_AT("qb_server_world", 235, "server unhandled handle");
        return false;
    }
}

// The states a mob or an object takes in the hands.
struct HandStates {
    u8 held, placed, flying;
};

// What the hands need of a mob or an object beside its manager's blocks:
// the moves into and out of the transit list, where its record and its
// flight count lie, its states, and how its lines name it. Made on the model
// thread for one operation; it points at the World's manager, owns nothing.
template <typename Man, typename Bucket, typename Record>
struct BucketHands {
    Man* man;
    void (*take)(Man* man, u32 bucket, u64 slot);  // a bucket entity into the transit list
    void (*put_down)(Man* man, u64 transit_index); // a transit entity back into the world
    Record (Bucket::*records)[BUCKET_SLOTS];
    u64* (*flight_ticks)(Bucket* b, u64 slot);
    HandStates states;
    u8 handle_kind; // GenHandleKind in the announcements
    const char* noun;
    i32 unhandled_line;
};

// The bucket, or the transit list for BUCKET_TRANSIT.
template <typename Hands>
static auto* world_hands_block(const Hands& hands, i32 bucket)
{
    return bucket_or_transit(&hands.man->buckets, &hands.man->transit, bucket);
}

static u64* world_mob_flight_ticks(MobBucket* b, u64 slot)
{
    return &b->ticks[slot].flight_ticks;
}

static u64* world_obj_flight_ticks(ObjBucket* b, u64 slot)
{
    return &b->flight_ticks[slot];
}

// A place or throw acts on a transit entity; one that this connection holds
// but that lies in a region bucket is taken into transit first. The transit
// index, or -1 when the connection does not hold it (or the list is full).
template <typename Hands>
static i64 world_held_transit_index(const Hands& hands, i32 bucket, u64 slot, bool held_here)
{
    if (!held_here)
        return -1;
    if (bucket < 0)
        return (i64)slot;
    u64 transit_count = world_hands_block(hands, BUCKET_TRANSIT)->count;
    if (transit_count >= BUCKET_SLOTS)
        return -1;
    hands.take(hands.man, (u32)bucket, slot);
    return (i64)transit_count;
}

// Grab, place or throw of a mob or an object, which lies in a region bucket
// or (bucket BUCKET_TRANSIT) in the transit list.
template <typename Hands>
static bool world_handle_bucketed(World* world, const Hands& hands, u32 connection, i32 bucket, u64 slot,
                                  const PacketHandle* data)
{
    auto* block = world_hands_block(hands, bucket);
    auto* entity = &(block->*hands.records)[slot];
    u32 id = entity->id;
    bool held_here = entity->state == hands.states.held && world_holds(block->motion[slot], connection);
    switch (data->action) {
    case HANDLE_GRAB:
        if (held_here && block->motion[slot].held.hand == data->hand)
            return true;
        if (!world_grab_allowed(world, connection, id))
            return false;
        if (bucket >= 0 && world_hands_block(hands, BUCKET_TRANSIT)->count >= BUCKET_SLOTS) {
            if (world_may_report(world, connection))
                UTIL_ERROR("qb_server_world", "(%d) grab of %s %d refused: hands full", (i32)connection,
                           hands.noun, (i32)id);
            return false;
        }
        entity->state = hands.states.held;
        world_hold(&block->motion[slot], connection, data->hand);
        if (bucket >= 0)
            hands.take(hands.man, (u32)bucket, slot);
        return true;
    case HANDLE_PLACE:
    case HANDLE_THROW: {
        i64 t = world_held_transit_index(hands, bucket, slot, held_here);
        if (t < 0) {
            world_handle_refused(world, connection, data->action == HANDLE_PLACE ? "place" : "throw", id);
            return false;
        }
        auto* transit = world_hands_block(hands, BUCKET_TRANSIT);
        auto* held = &(transit->*hands.records)[t];
        if (data->action == HANDLE_PLACE) {
            held->pos = data->pos;
            held->state = hands.states.placed;
            hands.put_down(hands.man, (u64)t);
        } else {
            world_throw_start(data, &held->pos, &transit->motion[t], hands.flight_ticks(transit, (u64)t));
            held->state = hands.states.flying;
        }
        return true;
    }
    default:
        UTIL_ERROR_AT("qb_server_world", hands.unhandled_line, "server unhandled handle");
        return false;
    }
}

using MobHands = BucketHands<MobMan, MobBucket, MobRecord>;
using ObjHands = BucketHands<ObjMan, ObjBucket, ObjRecord>;

static MobHands world_mob_hands(World* world)
{
    return MobHands{&world->mob_man,
                    mob_man_move_to_transit,
                    mob_man_place_transit,
                    &MobBucket::mobs,
                    world_mob_flight_ticks,
                    HandStates{MIRBO_HELD, MIRBO_IDLE, MIRBO_FLYING},
                    (u8)HANDLE_MOB,
                    "mob",
                    292};
}

static ObjHands world_obj_hands(World* world)
{
    return ObjHands{&world->obj_man,
                    obj_man_take,
                    obj_man_release,
                    &ObjBucket::objs,
                    world_obj_flight_ticks,
                    HandStates{OBJ_HELD, OBJ_RESTING, OBJ_FLYING},
                    (u8)HANDLE_OBJ,
                    "obj",
                    346};
}

bool world_handle_mob(World* world, u32 connection, i32 bucket, u64 slot, const PacketHandle* data)
{
    return world_handle_bucketed(world, world_mob_hands(world), connection, bucket, slot, data);
}

bool world_handle_obj(World* world, u32 connection, i32 bucket, u64 slot, const PacketHandle* data)
{
    return world_handle_bucketed(world, world_obj_hands(world), connection, bucket, slot, data);
}

void world_direct_mirbo(World* world, u32 id, VoxelPos target)
{
    MirboMan* mm = &world->mirbo_man;
    i32 i = mirbo_man_find(mm, id);
    if (i < 0 || world_mirbo_in_hand_or_air(mm->mirbos.items[i].state))
        return;
    VoxelPos settled = target;
    u8 voxel = 0;
    chunk_graph_settle(&world->chunk_graph, target, &settled, &voxel);
    world_mirbo_release_path(world, (u64)i);
    bool unlocked = world_mirbo_unlock(world, (u64)i);
    WorkRecord* work = &mm->work.items[i];
    work->situation = SITUATION_NONE;
    mm->mirbos.items[i].state = MIRBO_IDLE;
    PathRecord* path = path_man_plan(&world->path_man, mm->mirbos.items[i].pos, settled, 0, 0, 0, 0, 0.0f, 0);
    work = &mm->work.items[i];
    work->path_step = 0;
    if (path) {
        path->current_step = 0;
        work->path_id = path->id;
        work->situation = SITUATION_DIRECTED;
        mm->mirbos.items[i].state = MIRBO_WALKING;
    } else {
        work->path_id = 0;
        world_find_task(world, (u64)i);
    }
    if (unlocked)
        mirbo_man_reevaluate_all(mm);
}

// Everyone learns that the leaving player put the entity down.
static void world_announce_put_down(World* world, u32 player, u8 kind, u32 id, u8 hand)
{
    PacketRecord r = {};
    r.type = PACKET_HANDLE;
    r.handle.player_id = player;
    r.handle.handle = GenHandle{kind, id};
    r.handle.action = HANDLE_PLACE;
    r.handle.hand = hand;
    packet_man_send_packet(world->packet_man, &r, 0);
}

// Every entity of the transit list that the player holds is put down, each
// announced first; the list moves down after each, so the same index is
// looked at again.
template <typename Hands>
static void world_release_transit(World* world, const Hands& hands, u32 player)
{
    auto* transit = world_hands_block(hands, BUCKET_TRANSIT);
    for (u64 t = 0; t < transit->count;) {
        auto* entity = &(transit->*hands.records)[t];
        if (entity->state != hands.states.held || !world_holds(transit->motion[t], player)) {
            t++;
            continue;
        }
        world_announce_put_down(world, player, hands.handle_kind, entity->id, transit->motion[t].held.hand);
        entity->state = hands.states.placed;
        hands.put_down(hands.man, t);
    }
}

void world_release_player(World* world, u32 player)
{
    MirboMan* mm = &world->mirbo_man;
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        MirboRecord* mirbo = &mm->mirbos.items[i];
        if (mirbo->state != MIRBO_HELD || !world_holds(mm->motion.items[i], player))
            continue;
        world_announce_put_down(world, player, HANDLE_MIRBO, mirbo->id, mm->motion.items[i].held.hand);
        u8 in_liquid = 0, voxel = 0;
        VoxelPos settled = mirbo->pos;
        mirbo_man_settle(mm, mirbo->pos, mirbo->id, &in_liquid, &settled, &voxel);
        mirbo = &mm->mirbos.items[i];
        mirbo->pos = settled;
        mirbo->state = mm->work.items[i].situation != SITUATION_NONE ? MIRBO_PLANNING : MIRBO_IDLE;
    }
    world_release_transit(world, world_mob_hands(world), player);
    world_release_transit(world, world_obj_hands(world), player);
}

void world_poke_mirbos(World* world)
{
    task_man_clear_all_holds(&world->task_man);
    mirbo_man_reevaluate_all(&world->mirbo_man);
}
