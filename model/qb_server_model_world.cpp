#include "model/qb_server_model_world.h"

#include "base/qb_util.h"
#include "model/qb_server_model.h"
#include "terrain/qb_server_chunk_edit.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_world_work.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void server_model_refuse(ServerModel* model, u32 connection, const char* packet, const char* reason)
{
    packet_man_report_line(&model->packet_man, connection, "Server (%d) %s refused: %s", (i32)connection,
                           packet, reason);
}

static bool server_model_xy_ok(i32 cx, i32 cy)
{
    return cx >= CHUNK_XY_MIN && cx <= CHUNK_XY_MAX && cy >= CHUNK_XY_MIN && cy <= CHUNK_XY_MAX;
}

static bool server_model_local_ok(i32 lx, i32 ly, i32 lz)
{
    return lx >= 0 && lx < (i32)CHUNK_SIZE && ly >= 0 && ly < (i32)CHUNK_SIZE && lz >= 0 &&
           lz < (i32)CHUNK_SIZE;
}

// A voxel a client names: inside its chunk, and the chunk inside the store's
// x and y range (any level: edits clamp or skip levels themselves).
static bool server_model_voxel_ok(VoxelPos p)
{
    return server_model_xy_ok(p.cx, p.cy) && server_model_local_ok(p.x, p.y, p.z);
}

static bool server_model_brush_ok(ServerModel* model, u32 connection, const char* packet, const Brush* brush)
{
    if (brush->voxel < VOXEL_COUNT)
        return true;
    char reason[64];
    snprintf(reason, sizeof(reason), "brush voxel %d", brush->voxel);
    server_model_refuse(model, connection, packet, reason);
    return false;
}

static bool server_model_size_ok(ServerModel* model, u32 connection, const char* packet, u64 chunks)
{
    if (chunks <= WORLD_EDIT_MAX_CHUNKS)
        return true;
    char reason[96];
    snprintf(reason, sizeof(reason), "%llu chunks (at most %llu)", (unsigned long long)chunks,
             (unsigned long long)WORLD_EDIT_MAX_CHUNKS);
    server_model_refuse(model, connection, packet, reason);
    return false;
}

static bool server_model_resident(const ServerModel* model, SectorKey key)
{
    return chunk_graph_find_sector(&model->world.chunk_graph, key) >= 0;
}

static bool server_model_listed(const SectorKey* keys, u32 n, SectorKey key)
{
    for (u32 i = 0; i < n; i++) {
        if (keys[i].sx == key.sx && keys[i].sy == key.sy)
            return true;
    }
    return false;
}

// The sectors of the packet not in memory, each once, into missing; false
// when one of them was never sent to the connection or there are more than
// TERRAIN_REGENERATE_PER_PACKET.
static bool server_model_missing_sectors(const ServerModel* model, u32 connection, const SectorKey* keys,
                                         u64 n, SectorKey* missing, u32* missing_count)
{
    *missing_count = 0;
    for (u64 i = 0; i < n; i++) {
        if (server_model_resident(model, keys[i]) || server_model_listed(missing, *missing_count, keys[i]))
            continue;
        if (!model_terrain_has_received(model, connection, keys[i]) ||
            *missing_count == TERRAIN_REGENERATE_PER_PACKET)
            return false;
        missing[(*missing_count)++] = keys[i];
    }
    return true;
}

// The packet's sectors in memory are used now: touched first, so that the
// room for the missing ones is made from others. Only when nothing else
// could be evicted may that room cost one of them.
static void server_model_touch_sectors(ServerModel* model, const SectorKey* keys, u64 n)
{
    ChunkGraph* cg = &model->world.chunk_graph;
    for (u64 i = 0; i < n; i++) {
        i32 sector = chunk_graph_find_sector(cg, keys[i]);
        if (sector >= 0)
            chunk_graph_touch_sector(cg, (u32)sector);
    }
}

// Generates the missing sectors on the model thread, room for all of them
// made before (no workers: tests and fuzzers).
static bool server_model_regenerate_inline(ServerModel* model, u32 connection, const SectorKey* keys, u64 n,
                                           const SectorKey* missing, u32 missing_count)
{
    for (u32 i = 0; i < missing_count; i++) {
        if (!model_terrain_regenerate_received(model, connection, missing[i]))
            return false;
    }
    for (u64 i = 0; i < n; i++) {
        if (!server_model_resident(model, keys[i]))
            return false;
    }
    return true;
}

// A client edits, places and directs only on terrain it has received. A
// sector it received that the budget has evicted since comes back, at most
// TERRAIN_REGENERATE_PER_PACKET for one packet: the packet waits in the
// connection's line while the workers generate them, or, without workers,
// they are generated inline. A packet that needs any other sector not in
// memory, or more of them, or more than the store can make room for, is
// refused at once, before any is generated. packet is the packet as its
// handler was given it, for its wait.
static SectorsCheck server_model_check_sectors(ServerModel* model, u32 connection, const char* name,
                                               const PacketRecord* packet, const SectorKey* keys, u64 n)
{
    SectorKey missing[TERRAIN_REGENERATE_PER_PACKET];
    u32 missing_count = 0;
    if (server_model_missing_sectors(model, connection, keys, n, missing, &missing_count)) {
        if (missing_count == 0)
            return SECTORS_READY;
        server_model_touch_sectors(model, keys, n);
        if (model_terrain_has_room_for(model, missing, missing_count)) {
            if (model_terrain_park_packet(model, connection, packet, missing, missing_count))
                return SECTORS_PARKED;
            if (server_model_regenerate_inline(model, connection, keys, n, missing, missing_count))
                return SECTORS_READY;
        }
    }
    server_model_refuse(model, connection, name, "sector not loaded");
    return SECTORS_REFUSED;
}

static SectorsCheck server_model_check_voxel_sector(ServerModel* model, u32 connection, const char* name,
                                                    const PacketRecord* packet, VoxelPos p)
{
    SectorKey key = chunk_graph_sector_key(ChunkPos{p.cx, p.cy, p.cz});
    return server_model_check_sectors(model, connection, name, packet, &key, 1);
}

// Every sector under a box that chunk_graph_clamp_box accepted and
// server_model_size_ok passed: each holds a column of its chunks, so there
// are at most WORLD_EDIT_MAX_CHUNKS.
static SectorsCheck server_model_check_box_sectors(ServerModel* model, u32 connection, const char* name,
                                                   const PacketRecord* packet, const VoxelBox* clamped)
{
    SectorKey keys[WORLD_EDIT_MAX_CHUNKS];
    u64 n = 0;
    for (i32 sy = clamped->a.cy >> 3; sy <= clamped->b.cy >> 3; sy++) {
        for (i32 sx = clamped->a.cx >> 3; sx <= clamped->b.cx >> 3; sx++)
            keys[n++] = SectorKey{(i8)sx, (i8)sy, 0};
    }
    return server_model_check_sectors(model, connection, name, packet, keys, n);
}

// The changes of one portion go out, then their copies are freed.
static void server_model_send_changes(ServerModel* model, u32 connection, ChunkChange* changes, u64 n)
{
    if (n > 0)
        packet_man_send_chunks(&model->packet_man, (i32)connection, changes, (u32)n, CHUNKS_TO_EVERYONE);
    for (u64 i = 0; i < n; i++)
        free(changes[i].voxels);
}

// ---------------------------------------------------------------------------
// Boxes

void server_model_glob(ServerModel* model, u32 connection, const Brush* brush, const VoxelBox* box)
{
    static const char* packet = "PACKET GLOB";
    if (!server_model_voxel_ok(box->a) || !server_model_voxel_ok(box->b)) {
        server_model_refuse(model, connection, packet, "box corner outside the world");
        return;
    }
    if (!server_model_brush_ok(model, connection, packet, brush))
        return;
    VoxelBox clamped = *box;
    bool touches = chunk_graph_clamp_box(&clamped);
    if (!server_model_size_ok(model, connection, packet, touches ? chunk_graph_box_chunk_count(&clamped) : 0))
        return;
    if (touches) {
        PacketRecord as_sent = {};
        as_sent.type = PACKET_GLOB;
        as_sent.glob.brush = *brush;
        as_sent.glob.box = *box;
        if (server_model_check_box_sectors(model, connection, packet, &as_sent, &clamped) != SECTORS_READY)
            return;
    }
    World* world = &model->world;
    if (brush->kind == BRUSH_KIND_WORK_COMMAND) {
        world_command_glob(world, connection, brush, box);
        return;
    }
    if (!touches)
        return;
    ChunkChange changes[SERVER_MODEL_EDIT_PORTION];
    BoxPortions portions;
    chunk_graph_box_portions_begin(&portions, &clamped);
    VoxelBox part;
    while (chunk_graph_box_portions_next(&portions, SERVER_MODEL_EDIT_PORTION, &part)) {
        u64 n = SERVER_MODEL_EDIT_PORTION;
        world_apply_glob(world, brush, &part, changes, &n);
        server_model_send_changes(model, connection, changes, n);
    }
}

// ---------------------------------------------------------------------------
// Voxel lists

static bool server_model_stamp_ok(ServerModel* model, u32 connection, const ChunkPos* chunks,
                                  const LocalPos* locals, u64 n)
{
    for (u64 i = 0; i < n; i++) {
        if (server_model_xy_ok(chunks[i].x, chunks[i].y) &&
            server_model_local_ok(locals[i].x, locals[i].y, locals[i].z))
            continue;
        char reason[64];
        snprintf(reason, sizeof(reason), "entry %llu outside the world", (unsigned long long)i);
        server_model_refuse(model, connection, "PACKET STAMP", reason);
        return false;
    }
    return true;
}

// Every sector under the list's chunks, whose groups server_model_size_ok
// has passed; neighbouring groups often share one.
static SectorsCheck server_model_check_groups_sectors(ServerModel* model, u32 connection,
                                                      const PacketRecord* packet, const VoxelGroups* groups)
{
    const ChunkPos* chunks = packet->stamp.chunks;
    SectorKey keys[WORLD_EDIT_MAX_CHUNKS];
    u64 n = 0;
    for (u64 g = 0; g < groups->count; g++) {
        SectorKey key = chunk_graph_sector_key(chunks[groups->order[groups->starts[g]]]);
        if (n == 0 || key.sx != keys[n - 1].sx || key.sy != keys[n - 1].sy)
            keys[n++] = key;
    }
    return server_model_check_sectors(model, connection, "PACKET STAMP", packet, keys, n);
}

// The groups first .. first + count - 1 as lists of their own, entry by entry.
static u64 server_model_copy_groups(const VoxelGroups* groups, u64 first, u64 count, const ChunkPos* chunks,
                                    const LocalPos* locals, ChunkPos* out_chunks, LocalPos* out_locals)
{
    u64 m = 0;
    for (u32 k = groups->starts[first]; k < groups->starts[first + count]; k++, m++) {
        out_chunks[m] = chunks[groups->order[k]];
        out_locals[m] = locals[groups->order[k]];
    }
    return m;
}

// An immediate list edit of many chunks goes in portions of whole chunks.
static void server_model_apply_stamp(ServerModel* model, u32 connection, const Brush* brush,
                                     const ChunkPos* chunks, const LocalPos* locals, u64 n,
                                     const VoxelGroups* groups)
{
    World* world = &model->world;
    ChunkChange changes[SERVER_MODEL_EDIT_PORTION];
    if (groups->count <= SERVER_MODEL_EDIT_PORTION) {
        u64 count = SERVER_MODEL_EDIT_PORTION;
        world_apply_stamp(world, brush, chunks, locals, n, changes, &count);
        server_model_send_changes(model, connection, changes, count);
        return;
    }
    ChunkPos* part_chunks = scratch_stack_push_array<ChunkPos>(model->scratch, n);
    LocalPos* part_locals = scratch_stack_push_array<LocalPos>(model->scratch, n);
    for (u64 g = 0; g < groups->count; g += SERVER_MODEL_EDIT_PORTION) {
        u64 take =
            groups->count - g < SERVER_MODEL_EDIT_PORTION ? groups->count - g : SERVER_MODEL_EDIT_PORTION;
        u64 m = server_model_copy_groups(groups, g, take, chunks, locals, part_chunks, part_locals);
        u64 count = SERVER_MODEL_EDIT_PORTION;
        world_apply_stamp(world, brush, part_chunks, part_locals, m, changes, &count);
        server_model_send_changes(model, connection, changes, count);
    }
    scratch_stack_pop(model->scratch);
    scratch_stack_pop(model->scratch);
}

void server_model_stamp(ServerModel* model, u32 connection, const Brush* brush, const ChunkPos* chunks,
                        const LocalPos* locals, u64 n)
{
    static const char* packet = "PACKET STAMP";
    if (!server_model_stamp_ok(model, connection, chunks, locals, n) ||
        !server_model_brush_ok(model, connection, packet, brush))
        return;
    VoxelGroups groups;
    chunk_graph_group_voxels(model->scratch, chunks, n, &groups);
    PacketRecord as_sent = {};
    as_sent.type = PACKET_STAMP;
    as_sent.stamp.brush = *brush;
    as_sent.stamp.count = (u16)n;
    as_sent.stamp.chunks = (ChunkPos*)chunks;
    as_sent.stamp.locals = (LocalPos*)locals;
    if (server_model_size_ok(model, connection, packet, groups.count) &&
        server_model_check_groups_sectors(model, connection, &as_sent, &groups) == SECTORS_READY) {
        if (brush->kind == BRUSH_KIND_WORK_COMMAND)
            world_command_stamp(&model->world, connection, brush, chunks, locals, n);
        else
            server_model_apply_stamp(model, connection, brush, chunks, locals, n, &groups);
    }
    scratch_stack_pop(model->scratch);
}

// ---------------------------------------------------------------------------
// Entities

bool server_model_handle(ServerModel* model, u32 connection, PacketHandle* fields)
{
    // Nobody announces grabs in another player's name.
    fields->player_id = connection;
    bool carries_pos = fields->action == HANDLE_GRAB || fields->action == HANDLE_PLACE;
    bool entity = fields->handle.kind == HANDLE_MIRBO || fields->handle.kind == HANDLE_MOB ||
                  fields->handle.kind == HANDLE_OBJ;
    if (entity && carries_pos && !server_model_voxel_ok(fields->pos)) {
        server_model_refuse(model, connection, "PACKET HANDLE", "voxel outside the world");
        return false;
    }
    // A grab takes the entity from where it is; a place or throw puts it
    // where the client says.
    bool puts_down = fields->action == HANDLE_PLACE || fields->action == HANDLE_THROW;
    if (entity && puts_down) {
        PacketRecord as_sent = {};
        as_sent.type = PACKET_HANDLE;
        as_sent.handle = *fields;
        VoxelPos target = fields->action == HANDLE_PLACE ? fields->pos : world_throw_voxel(fields);
        // A parked one is passed on when it runs.
        if (server_model_check_voxel_sector(model, connection, "PACKET HANDLE", &as_sent, target) !=
            SECTORS_READY)
            return false;
    }
    World* world = &model->world;
    i32 bucket = -1;
    u64 slot = 0;
    switch (fields->handle.kind) {
    case HANDLE_MIRBO: {
        i32 i = mirbo_man_index_of(&world->mirbo_man, fields->handle.id);
        return i < 0 || world_handle_mirbo(world, connection, (u64)i, fields);
    }
    // An id that names nothing is the lookup's line, within the connection's
    // limit; the record is still passed on.
    case HANDLE_MOB:
        if (mob_man_locate(&world->mob_man, fields->handle.id, &bucket, &slot))
            return world_handle_mob(world, connection, bucket, slot, fields);
        if (packet_man_may_report_line(&model->packet_man, connection))
            mob_man_report_missing(fields->handle.id);
        return true;
    case HANDLE_OBJ:
        if (obj_man_locate(&world->obj_man, fields->handle.id, &bucket, &slot))
            return world_handle_obj(world, connection, bucket, slot, fields);
        if (packet_man_may_report_line(&model->packet_man, connection))
            obj_man_report_missing(fields->handle.id);
        return true;
    case HANDLE_CLIENT:
        // A client's own handle gets a server-wide serial, so that every
        // client learns one id for it.
        if (fields->handle.id <= 255) {
            fields->handle.id = (world->handle_serial << 8) | fields->handle.id;
            world->handle_serial += 1;
        }
        return true;
    default:
        if (packet_man_may_report_line(&model->packet_man, connection))
            UTIL_ERROR("qb_server_model", "unhandled server grab packet");
        return true;
    }
}

void server_model_act_on_world(ServerModel* model, u32 connection, PacketRecord* packet)
{
    switch (packet->type) {
    case PACKET_GLOB:
        server_model_glob(model, connection, &packet->glob.brush, &packet->glob.box);
        break;
    case PACKET_STAMP:
        server_model_stamp(model, connection, &packet->stamp.brush, packet->stamp.chunks,
                           packet->stamp.locals, packet->stamp.count);
        break;
    case PACKET_HANDLE:
        if (server_model_handle(model, connection, &packet->handle))
            packet_man_send_packet(&model->packet_man, packet, 0);
        break;
    case PACKET_DIRECT:
        server_model_direct_mirbo(model, connection, packet->direct.mirbo_id, packet->direct.target);
        break;
    default:
        UTIL_ERROR("qb_server_model", "packet %d does not act on the world", packet->type);
        break;
    }
}

void server_model_poke_mirbos(ServerModel* model)
{
    world_poke_mirbos(&model->world);
}

void server_model_direct_mirbo(ServerModel* model, u32 connection, u32 mirbo_id, VoxelPos target)
{
    if (!server_model_voxel_ok(target)) {
        server_model_refuse(model, connection, "PACKET DIRECT", "target outside the world");
        return;
    }
    PacketRecord as_sent = {};
    as_sent.type = PACKET_DIRECT;
    as_sent.direct = PacketDirect{mirbo_id, target};
    if (server_model_check_voxel_sector(model, connection, "PACKET DIRECT", &as_sent, target) !=
        SECTORS_READY)
        return;
    World* world = &model->world;
    if (mirbo_man_index_of(&world->mirbo_man, mirbo_id) < 0) {
        if (packet_man_may_report_line(&model->packet_man, connection))
            mirbo_man_report_missing();
        return;
    }
    DynArray<PendingDirect>& directs = model->directs;
    for (u64 i = 0; i < directs.count; i++) {
        if (directs.items[i].mirbo_id == mirbo_id) {
            directs.items[i].target = target;
            return;
        }
    }
    dyn_array_append(&directs, PendingDirect{mirbo_id, target});
}

void server_model_run_directs(ServerModel* model)
{
    DynArray<PendingDirect>& directs = model->directs;
    if (directs.count == 0)
        return;
    u64 n = directs.count < SERVER_MODEL_DIRECTS_PER_STEP ? directs.count : SERVER_MODEL_DIRECTS_PER_STEP;
    for (u64 i = 0; i < n; i++)
        world_direct_mirbo(&model->world, directs.items[i].mirbo_id, directs.items[i].target);
    memmove((void*)directs.items, (const void*)(directs.items + n),
            (directs.count - n) * sizeof(PendingDirect));
    directs.count -= n;
}
