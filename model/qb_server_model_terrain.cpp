#include "model/qb_server_model_terrain.h"

#include "base/qb_util.h"
#include "model/qb_server_model.h"
#include "net/qb_network_packet.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_world_work.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const u64 SECTOR_ANSWER_BYTES = SECTOR_CHUNKS * sizeof(ChunkPos) + SECTOR_VOXELS;
static const u64 TERRAIN_TAKE_FINISHED = 16;
// One bit per packed RegionKey.
static const u64 TERRAIN_REGION_BITS = 65536;

void model_terrain_init(ModelTerrain* t, SectorPool* pool)
{
    t->pool = pool;
    t->lines = {};
    t->received = {};
    t->running = {};
    t->turn = 0;
}

static ParkedRequest* terrain_line_at(TerrainLine* line, u32 i);

static void terrain_free_line(TerrainLine* line)
{
    for (u32 i = 0; i < line->count; i++)
        free(terrain_line_at(line, i)->packet.data);
    line->count = 0;
}

void model_terrain_free(ModelTerrain* t)
{
    // The pool is stopped first, so no worker still writes a running job.
    for (u64 i = 0; i < t->running.count; i++) {
        free(t->running.items[i]->block);
        delete t->running.items[i];
    }
    dyn_array_free(&t->running);
    for (u64 i = 0; i < t->lines.count; i++)
        terrain_free_line(&t->lines.items[i]);
    dyn_array_free(&t->lines);
    dyn_array_free(&t->received);
}

static bool terrain_uses_workers(const ModelTerrain* t)
{
    return t->pool && t->pool->worker_count > 0;
}

// ---------------------------------------------------------------------------
// Received sectors

static ReceivedSectors* terrain_find_received(const ModelTerrain* t, u32 connection)
{
    for (u64 i = 0; i < t->received.count; i++) {
        if (t->received.items[i].connection == connection)
            return &t->received.items[i];
    }
    return nullptr;
}

static void terrain_mark_received(ModelTerrain* t, u32 connection, SectorKey key)
{
    ReceivedSectors* r = terrain_find_received(t, connection);
    if (!r) {
        ReceivedSectors fresh;
        memset((void*)&fresh, 0, sizeof(fresh));
        fresh.connection = connection;
        r = dyn_array_append(&t->received, fresh);
    }
    u32 bit = chunk_graph_sector_key_slot(key);
    r->bits[bit / 8] |= (u8)(1 << (bit % 8));
}

static void terrain_forget_received(ModelTerrain* t, u32 connection)
{
    for (u64 i = 0; i < t->received.count; i++) {
        if (t->received.items[i].connection == connection) {
            t->received.items[i] = t->received.items[t->received.count - 1];
            t->received.count--;
            return;
        }
    }
}

bool model_terrain_has_received(const ServerModel* model, u32 connection, SectorKey key)
{
    const ReceivedSectors* r = terrain_find_received(&model->terrain, connection);
    u32 bit = chunk_graph_sector_key_slot(key);
    return r && (r->bits[bit / 8] >> (bit % 8) & 1);
}

// ---------------------------------------------------------------------------
// Lines

static TerrainLine* terrain_find_line(const ModelTerrain* t, u32 connection)
{
    for (u64 i = 0; i < t->lines.count; i++) {
        if (t->lines.items[i].connection == connection)
            return &t->lines.items[i];
    }
    return nullptr;
}

static ParkedRequest* terrain_line_at(TerrainLine* line, u32 i)
{
    return &line->parked[(line->head + i) % TERRAIN_MAX_PARKED];
}

static void terrain_park(ModelTerrain* t, u32 connection, const ParkedRequest& request)
{
    TerrainLine* line = terrain_find_line(t, connection);
    if (!line) {
        TerrainLine fresh;
        memset((void*)&fresh, 0, sizeof(fresh));
        fresh.connection = connection;
        line = dyn_array_append(&t->lines, fresh);
    }
    // may_take keeps a full line from receiving more.
    if (line->count >= TERRAIN_MAX_PARKED) {
        free(request.packet.data);
        return;
    }
    *terrain_line_at(line, line->count) = request;
    line->count++;
}

static void terrain_remove_line(ModelTerrain* t, u64 index)
{
    t->lines.items[index] = t->lines.items[t->lines.count - 1];
    t->lines.count--;
}

// A parked packet holds back the connection's input, so it is always the
// last of its line.
static bool terrain_line_holds_packet(TerrainLine* line)
{
    return line->count > 0 && terrain_line_at(line, line->count - 1)->kind == PARKED_PACKET;
}

bool model_terrain_may_take(const ServerModel* model, u32 connection)
{
    TerrainLine* line = terrain_find_line(&model->terrain, connection);
    return !line || (line->count < TERRAIN_MAX_PARKED && !terrain_line_holds_packet(line));
}

void model_terrain_forget(ServerModel* model, u32 connection)
{
    ModelTerrain* t = &model->terrain;
    terrain_forget_received(t, connection);
    for (u64 i = 0; i < t->lines.count; i++) {
        if (t->lines.items[i].connection == connection) {
            terrain_free_line(&t->lines.items[i]);
            terrain_remove_line(t, i);
            return;
        }
    }
}

u64 model_terrain_parked(const ServerModel* model)
{
    u64 n = 0;
    for (u64 i = 0; i < model->terrain.lines.count; i++)
        n += model->terrain.lines.items[i].count;
    return n;
}

// ---------------------------------------------------------------------------
// The store

static bool terrain_resident(const ServerModel* model, SectorKey key)
{
    return chunk_graph_find_sector(&model->world.chunk_graph, key) >= 0;
}

static bool terrain_running(const ModelTerrain* t, SectorKey key)
{
    for (u64 i = 0; i < t->running.count; i++) {
        SectorKey k = t->running.items[i]->key;
        if (k.sx == key.sx && k.sy == key.sy)
            return true;
    }
    return false;
}

static void terrain_mark_region(u8* kept, RegionKey key)
{
    kept[key / 8] |= (u8)(1 << (key % 8));
}

// The regions the world keeps active: within one region (in x and in y) of
// a mirbo, where mobs move and mirbos walk, and of a player's head.
static void terrain_mark_around(u8* kept, RegionKey key)
{
    i8 rx = chunk_graph_region_x(key);
    i8 ry = chunk_graph_region_y(key);
    for (i32 dx = -1; dx <= 1; dx++) {
        for (i32 dy = -1; dy <= 1; dy++) {
            terrain_mark_region(kept, chunk_graph_region_key_xy((i8)(rx + dx), (i8)(ry + dy)));
        }
    }
}

// A parked packet waits for all its sectors at once: those that came back
// already must not go again to make room for the rest.
static void terrain_mark_parked_packets(const ModelTerrain* t, u8* kept)
{
    for (u64 l = 0; l < t->lines.count; l++) {
        TerrainLine* line = &t->lines.items[l];
        if (!terrain_line_holds_packet(line))
            continue;
        const ParkedRequest* r = terrain_line_at(line, line->count - 1);
        for (u32 i = 0; i < r->need_count; i++)
            terrain_mark_region(kept, chunk_graph_region_key(r->needs[i]));
    }
}

static void terrain_kept_regions(const ServerModel* model, u8* kept)
{
    memset(kept, 0, TERRAIN_REGION_BITS / 8);
    terrain_mark_parked_packets(&model->terrain, kept);
    const DynArray<MirboRecord>& mirbos = model->world.mirbo_man.mirbos;
    for (u64 i = 0; i < mirbos.count; i++)
        terrain_mark_around(kept, voxel_pos_region(mirbos.items[i].pos));
    const DynArray<PlayerRecord>& players = model->world.player_man.players;
    for (u64 i = 0; i < players.count; i++)
        terrain_mark_around(kept, voxel_pos_region(players.items[i].head));
}

// Whether one more sector fits in the store's budget beside `reserved` ones
// already on their way, evicting the least recently requested regenerable
// sectors outside the kept regions as far as needed.
static bool terrain_has_room(ServerModel* model, u64 reserved)
{
    ChunkGraph* cg = &model->world.chunk_graph;
    if (cg->sector_count + reserved < model->sector_limit)
        return true;
    u8* kept = (u8*)scratch_stack_push(model->scratch, TERRAIN_REGION_BITS / 8);
    terrain_kept_regions(model, kept);
    while (cg->sector_count + reserved >= model->sector_limit) {
        i32 victim = chunk_graph_least_used_regenerable(cg, kept);
        if (victim < 0)
            break;
        chunk_graph_evict_sector(cg, (u32)victim);
    }
    scratch_stack_pop(model->scratch);
    return cg->sector_count + reserved < model->sector_limit;
}

bool model_terrain_has_room_for(ServerModel* model, u32 count)
{
    return terrain_has_room(model, model->terrain.running.count + count - 1);
}

static void terrain_touch(ServerModel* model, SectorKey key)
{
    i32 sector = chunk_graph_find_sector(&model->world.chunk_graph, key);
    if (sector >= 0)
        chunk_graph_touch_sector(&model->world.chunk_graph, (u32)sector);
}

// The sectors a request needs, into keys (room for
// TERRAIN_REGENERATE_PER_PACKET): none for a chunk outside the world or a
// sector key whose third byte is not 0.
static u32 terrain_needed_sectors(const ParkedRequest* r, SectorKey* keys)
{
    switch (r->kind) {
    case PARKED_CHUNK:
        if (!chunk_graph_chunk_in_world(r->pos))
            return 0;
        keys[0] = chunk_graph_sector_key(r->pos);
        return 1;
    case PARKED_SECTOR:
        keys[0] = r->key;
        return r->key.sz == 0 ? 1 : 0;
    case PARKED_PACKET:
        memcpy((void*)keys, (const void*)r->needs, r->need_count * sizeof(SectorKey));
        return r->need_count;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Answers

// New terrain may already satisfy designated edits or cross mirbos' paths.
static void terrain_update_tasks(ServerModel* model, const ChunkPos* chunks, u8* voxels, u32 n)
{
    World* world = &model->world;
    ChunkChange* changes = scratch_stack_push_array<ChunkChange>(model->scratch, n);
    for (u32 i = 0; i < n; i++)
        changes[i] = ChunkChange{chunks[i], voxels + (u64)i * CHUNK_VOXELS, world->chunk_graph.revision};
    u8 replan = 0;
    world_update_chunk_tasks(world, changes, n, &replan);
    scratch_stack_pop(model->scratch);
}

// The store is full: reported once while the server runs.
static void terrain_report_full(ServerModel* model)
{
    if (!model->sector_limit_reported)
        UTIL_ERROR("qb_server_model", "sector limit reached");
    model->sector_limit_reported = 1;
}

static void terrain_send_chunk(ServerModel* model, u32 connection, ChunkPos pos)
{
    u8* voxels = nullptr;
    if (chunk_graph_chunk_in_world(pos)) {
        bool stored = terrain_resident(model, chunk_graph_sector_key(pos));
        if (stored || terrain_has_room(model, 0)) {
            u8 generated = 0;
            voxels = chunk_graph_get_chunk(&model->world.chunk_graph, pos, &generated);
            if (voxels && generated)
                terrain_update_tasks(model, &pos, voxels, 1);
            terrain_touch(model, chunk_graph_sector_key(pos));
        } else {
            terrain_report_full(model);
        }
    }
    if (voxels)
        terrain_mark_received(&model->terrain, connection, chunk_graph_sector_key(pos));
    // Prepared into the outbound message at once, so the stored chunk itself
    // can be handed over.
    packet_man_send_chunk(&model->packet_man, (i32)connection, pos, voxels);
}

// A sector's chunks as chunk_graph_get_sector gives them; a sector generated
// now updates the task board.
static u32 terrain_get_sector(ServerModel* model, SectorKey key, ChunkPos* chunks, u8* voxels)
{
    i32 sector = -1;
    u8 generated = 0;
    u32 n = chunk_graph_get_sector(&model->world.chunk_graph, key, &sector, chunks, voxels, &generated);
    if (generated)
        terrain_update_tasks(model, chunks, voxels, n);
    return n;
}

// The answer of a sector request; one with chunks makes the sector received.
static void terrain_send_sector_answer(ServerModel* model, u32 connection, u32 n, SectorKey key,
                                       ChunkPos* chunks, u8* voxels)
{
    if (n > 0)
        terrain_mark_received(&model->terrain, connection, key);
    packet_man_send_sector(&model->packet_man, (i32)connection, (u16)n, key, chunks, voxels);
}

// A sector request's answer: the stored sector (all 512 chunks), a sector
// generated now (its non-empty chunks), the sector installed from a job for
// this request (the chunks of nonempty_bits), or, when the store is full, a
// PACKET_SECTOR without chunks. A key whose third byte is not 0 gets none.
// The sector's mobs spawn in every case.
static void terrain_send_sector(ServerModel* model, u32 connection, SectorKey key, const u8* nonempty_bits)
{
    ChunkGraph* cg = &model->world.chunk_graph;
    ScratchStack* scratch = model->scratch;
    u8* buffer = (u8*)scratch_stack_push(scratch, SECTOR_ANSWER_BYTES);
    ChunkPos* chunks = (ChunkPos*)buffer;
    u8* voxels = buffer + SECTOR_CHUNKS * sizeof(ChunkPos);
    i32 sector = chunk_graph_find_sector(cg, key);
    if (key.sz != 0) {
        // no answer
    } else if (sector >= 0 && nonempty_bits) {
        u8 nonempty[SECTOR_CHUNKS];
        for (u32 i = 0; i < SECTOR_CHUNKS; i++)
            nonempty[i] = (nonempty_bits[i / 8] >> (i % 8)) & 1;
        u32 n = chunk_graph_copy_nonempty(cg, (u32)sector, nonempty, chunks, voxels);
        terrain_send_sector_answer(model, connection, n, key, chunks, voxels);
    } else if (sector >= 0 || terrain_has_room(model, 0)) {
        u32 n = terrain_get_sector(model, key, chunks, voxels);
        terrain_send_sector_answer(model, connection, n, key, chunks, voxels);
    } else {
        terrain_report_full(model);
        terrain_send_sector_answer(model, connection, 0, key, chunks, voxels);
    }
    scratch_stack_pop(scratch);
    if (key.sz == 0)
        terrain_touch(model, key);
    // Answered or not, the first request of a sector spawns its mobs.
    mob_man_spawn_in_sector(&model->world.mob_man, chunk_graph_region_key(key), key);
}

bool model_terrain_regenerate_received(ServerModel* model, u32 connection, SectorKey key)
{
    if (terrain_resident(model, key))
        return true;
    if (key.sz != 0 || !model_terrain_has_received(model, connection, key) || !terrain_has_room(model, 0))
        return false;
    ScratchStack* scratch = model->scratch;
    u8* buffer = (u8*)scratch_stack_push(scratch, SECTOR_ANSWER_BYTES);
    terrain_get_sector(model, key, (ChunkPos*)buffer, buffer + SECTOR_CHUNKS * sizeof(ChunkPos));
    scratch_stack_pop(scratch);
    return true;
}

// A parked packet runs from its wire form, parsed again, as it would have
// when it arrived; its handler checks its sectors once more.
static void terrain_run_packet(ServerModel* model, u32 connection, NetMessage* packet)
{
    PacketRecord record = {};
    packet_parse(packet, &record);
    free(packet->data);
    packet->data = nullptr;
    server_model_act_on_world(model, connection, &record);
    packet_record_free(&record);
}

// The request's answer; it owns what the request held.
static void terrain_answer(ServerModel* model, u32 connection, ParkedRequest* r)
{
    switch (r->kind) {
    case PARKED_CHUNK:
        terrain_send_chunk(model, connection, r->pos);
        break;
    case PARKED_SECTOR:
        terrain_send_sector(model, connection, r->key, r->fresh ? r->nonempty_bits : nullptr);
        break;
    case PARKED_PACKET:
        terrain_run_packet(model, connection, &r->packet);
        break;
    }
}

// Whether the request can be answered now: every sector it needs is in
// memory, or one of them can never come (no job brings it and the store has
// no room).
static bool terrain_answerable(ServerModel* model, const ParkedRequest* r)
{
    SectorKey keys[TERRAIN_REGENERATE_PER_PACKET];
    u32 n = terrain_needed_sectors(r, keys);
    for (u32 i = 0; i < n; i++) {
        if (terrain_resident(model, keys[i]))
            continue;
        if (terrain_running(&model->terrain, keys[i]) ||
            terrain_has_room(model, model->terrain.running.count))
            return false;
        return true;
    }
    return true;
}

// Answers the line's requests from its oldest on, up to the first that must
// wait; false when the line was left empty and went.
static bool terrain_answer_line(ServerModel* model, u64 index)
{
    ModelTerrain* t = &model->terrain;
    TerrainLine* line = &t->lines.items[index];
    while (line->count > 0 && terrain_answerable(model, terrain_line_at(line, 0))) {
        ParkedRequest r = *terrain_line_at(line, 0);
        line->head = (line->head + 1) % TERRAIN_MAX_PARKED;
        line->count--;
        terrain_answer(model, line->connection, &r);
        // An answer may have parked its packet again, or added a line.
        line = &t->lines.items[index];
    }
    if (line->count > 0)
        return true;
    terrain_remove_line(t, index);
    return false;
}

static void terrain_answer_ready(ServerModel* model)
{
    ModelTerrain* t = &model->terrain;
    for (u64 i = 0; i < t->lines.count;) {
        if (terrain_answer_line(model, i))
            i++;
    }
}

// ---------------------------------------------------------------------------
// Jobs

static void terrain_submit(ServerModel* model, SectorKey key)
{
    ModelTerrain* t = &model->terrain;
    SectorJob* job = new SectorJob{};
    job->key = key;
    job->seed = model->world.procgen.seed;
    job->block = sector_pool_take_block(t->pool);
    dyn_array_append(&t->running, job);
    sector_pool_submit(t->pool, job);
}

// The first sector, in the line's order, that is missing and not on its way.
static bool terrain_line_next_job(const ServerModel* model, TerrainLine* line, SectorKey* out)
{
    for (u32 i = 0; i < line->count; i++) {
        SectorKey keys[TERRAIN_REGENERATE_PER_PACKET];
        u32 n = terrain_needed_sectors(terrain_line_at(line, i), keys);
        for (u32 k = 0; k < n; k++) {
            if (!terrain_resident(model, keys[k]) && !terrain_running(&model->terrain, keys[k])) {
                *out = keys[k];
                return true;
            }
        }
    }
    return false;
}

// Hands out jobs while a worker is free, one line at a time after the line
// served last.
static void terrain_feed(ServerModel* model)
{
    ModelTerrain* t = &model->terrain;
    while (t->running.count < t->pool->worker_count && terrain_has_room(model, t->running.count)) {
        bool found = false;
        for (u64 step = 1; step <= t->lines.count && !found; step++) {
            u64 index = (t->turn + step) % t->lines.count;
            SectorKey key;
            if (terrain_line_next_job(model, &t->lines.items[index], &key)) {
                terrain_submit(model, key);
                t->turn = index;
                found = true;
            }
        }
        if (!found)
            return;
    }
}

// Every request parked for the sector is answered as a new sector: with the
// job's non-empty chunks.
static void terrain_mark_fresh(ModelTerrain* t, const SectorJob* job)
{
    u8 bits[SECTOR_CHUNKS / 8] = {};
    for (u32 i = 0; i < SECTOR_CHUNKS; i++)
        bits[i / 8] |= (u8)(job->nonempty[i] << (i % 8));
    for (u64 l = 0; l < t->lines.count; l++) {
        TerrainLine* line = &t->lines.items[l];
        for (u32 i = 0; i < line->count; i++) {
            ParkedRequest* r = terrain_line_at(line, i);
            if (r->kind != PARKED_SECTOR || r->key.sx != job->key.sx || r->key.sy != job->key.sy)
                continue;
            r->fresh = 1;
            memcpy(r->nonempty_bits, bits, sizeof(bits));
        }
    }
}

// A finished job's block goes into the store, unless the world has
// generated the sector itself meanwhile (the store's copy wins) or the
// store has no room left.
static void terrain_install(ServerModel* model, SectorJob* job)
{
    ModelTerrain* t = &model->terrain;
    ChunkGraph* cg = &model->world.chunk_graph;
    if (terrain_resident(model, job->key) || !terrain_has_room(model, 0)) {
        sector_pool_give_block(t->pool, job->block);
        return;
    }
    i32 sector = chunk_graph_install_sector(cg, job->key, job->block);
    ScratchStack* scratch = model->scratch;
    u8* buffer = (u8*)scratch_stack_push(scratch, SECTOR_ANSWER_BYTES);
    ChunkPos* chunks = (ChunkPos*)buffer;
    u8* voxels = buffer + SECTOR_CHUNKS * sizeof(ChunkPos);
    u32 n = chunk_graph_copy_nonempty(cg, (u32)sector, job->nonempty, chunks, voxels);
    terrain_update_tasks(model, chunks, voxels, n);
    scratch_stack_pop(scratch);
    terrain_mark_fresh(t, job);
}

static void terrain_take_finished(ServerModel* model)
{
    ModelTerrain* t = &model->terrain;
    SectorJob* done[TERRAIN_TAKE_FINISHED];
    u64 n;
    while ((n = sector_pool_take_finished(t->pool, done, TERRAIN_TAKE_FINISHED)) > 0) {
        for (u64 i = 0; i < n; i++) {
            for (u64 j = 0; j < t->running.count; j++) {
                if (t->running.items[j] == done[i]) {
                    t->running.items[j] = t->running.items[--t->running.count];
                    break;
                }
            }
            terrain_install(model, done[i]);
            delete done[i];
        }
    }
}

// ---------------------------------------------------------------------------
// Requests and the step

static bool terrain_waits(const ServerModel* model, u32 connection, const ParkedRequest& r)
{
    if (!terrain_uses_workers(&model->terrain))
        return false;
    if (terrain_find_line(&model->terrain, connection))
        return true;
    SectorKey keys[TERRAIN_REGENERATE_PER_PACKET];
    return terrain_needed_sectors(&r, keys) == 1 && !terrain_resident(model, keys[0]);
}

static void terrain_request(ServerModel* model, u32 connection, ParkedRequest r)
{
    if (!terrain_waits(model, connection, r)) {
        terrain_answer(model, connection, &r);
        return;
    }
    terrain_park(&model->terrain, connection, r);
    // Only this connection's line has changed; the others wait for the step,
    // so that no packet parked there runs in the middle of this one.
    TerrainLine* line = terrain_find_line(&model->terrain, connection);
    terrain_answer_line(model, (u64)(line - model->terrain.lines.items));
    terrain_feed(model);
}

bool model_terrain_park_packet(ServerModel* model, u32 connection, const PacketRecord* packet,
                               const SectorKey* missing, u32 missing_count)
{
    if (!terrain_uses_workers(&model->terrain))
        return false;
    ParkedRequest r = {};
    r.kind = PARKED_PACKET;
    r.need_count = (u8)missing_count;
    memcpy((void*)r.needs, (const void*)missing, missing_count * sizeof(SectorKey));
    packet_prepare(packet, &r.packet);
    terrain_park(&model->terrain, connection, r);
    terrain_feed(model);
    return true;
}

void server_model_request_chunk(ServerModel* model, u32 connection, ChunkPos pos)
{
    ParkedRequest r = {};
    r.kind = PARKED_CHUNK;
    r.pos = pos;
    terrain_request(model, connection, r);
}

void server_model_request_sector(ServerModel* model, u32 connection, SectorKey key)
{
    ParkedRequest r = {};
    r.kind = PARKED_SECTOR;
    r.key = key;
    terrain_request(model, connection, r);
}

void model_terrain_step(ServerModel* model)
{
    if (!terrain_uses_workers(&model->terrain))
        return;
    terrain_take_finished(model);
    terrain_answer_ready(model);
    terrain_feed(model);
}
