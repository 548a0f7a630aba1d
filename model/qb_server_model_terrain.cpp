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

void model_terrain_init(ModelTerrain* t, SectorPool* pool)
{
    t->pool = pool;
    t->lines = {};
    t->received = {};
    t->running = {};
    t->reads = {};
    t->turn = 0;
}

static ParkedRequest* terrain_line_at(TerrainLine* line, u32 i);

// What a read-back holds, once its pool has stopped.
static void terrain_free_readback(RegionReadback* rb)
{
    for (u32 k = 0; k < rb->sectors.block_count; k++)
        free(rb->sectors.blocks[k]);
    save_region_readback_free(rb);
}

// A job of a pool that has stopped, with what it held.
static void terrain_free_job(SectorJob* job)
{
    if (RegionReadback* rb = (RegionReadback*)job->region) {
        terrain_free_readback(rb);
        delete rb;
    } else {
        free(job->block);
    }
    delete job;
}

static void terrain_free_line(TerrainLine* line)
{
    for (u32 i = 0; i < line->count; i++)
        free(terrain_line_at(line, i)->packet.data);
    line->count = 0;
}

void model_terrain_free(ModelTerrain* t)
{
    // The pool is stopped first, so no worker still writes a running job.
    for (u64 i = 0; i < t->running.count; i++)
        terrain_free_job(t->running.items[i]);
    dyn_array_free(&t->running);
    for (u64 i = 0; i < t->reads.count; i++) {
        terrain_free_readback(&t->reads.items[i]->merged);
        delete t->reads.items[i];
    }
    dyn_array_free(&t->reads);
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

bool model_terrain_holds_packet(const ServerModel* model, u32 connection)
{
    TerrainLine* line = terrain_find_line(&model->terrain, connection);
    return line && terrain_line_holds_packet(line);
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

u64 model_terrain_parked_packets(const ServerModel* model)
{
    u64 n = 0;
    for (u64 i = 0; i < model->terrain.lines.count; i++)
        n += terrain_line_holds_packet(&model->terrain.lines.items[i]) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------
// The store

static bool terrain_resident(const ServerModel* model, SectorKey key)
{
    return chunk_graph_find_sector(&model->world.chunk_graph, key) >= 0;
}

static RegionReadback* terrain_job_readback(const SectorJob* job)
{
    return (RegionReadback*)job->region;
}

static bool terrain_running(const ModelTerrain* t, SectorKey key)
{
    for (u64 i = 0; i < t->running.count; i++) {
        const SectorJob* job = t->running.items[i];
        if (!job->read_region && job->key.sx == key.sx && job->key.sy == key.sy)
            return true;
    }
    return false;
}

static i64 terrain_find_read(const ModelTerrain* t, RegionKey region)
{
    for (u64 i = 0; i < t->reads.count; i++)
        if (t->reads.items[i]->merged.sectors.region == region)
            return (i64)i;
    return -1;
}

static bool terrain_reading(const ModelTerrain* t, RegionKey region)
{
    return terrain_find_read(t, region) >= 0;
}

// The sectors the jobs on their way may add: one a generation, a part of a
// read-back as many as it holds blocks for, and the parts already in.
static u64 terrain_reserved(const ModelTerrain* t)
{
    u64 n = 0;
    for (u64 i = 0; i < t->running.count; i++) {
        const SectorJob* job = t->running.items[i];
        n += job->read_region ? terrain_job_readback(job)->sectors.block_count : 1;
    }
    for (u64 i = 0; i < t->reads.count; i++)
        n += t->reads.items[i]->merged.sectors.count;
    return n;
}

static bool terrain_on_disk(const ServerModel* model, SectorKey key)
{
    return chunk_graph_region_on_disk(&model->world.chunk_graph, chunk_graph_region_key(key));
}

// The sectors that bringing the key's sector into memory may add: its
// region's file's when the region is on disk.
static u32 terrain_sectors_to_add(const ServerModel* model, SectorKey key)
{
    const ChunkGraph* cg = &model->world.chunk_graph;
    if (!terrain_on_disk(model, key))
        return 1;
    u32 n = chunk_graph_region_read_sectors(cg, chunk_graph_region_key(key));
    return n > 0 ? n : 1;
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
            world_mark_region(kept, chunk_graph_region_key(r->needs[i]));
    }
}

static void terrain_kept_regions(const ServerModel* model, u8* kept)
{
    memset(kept, 0, WORLD_REGION_BITS / 8);
    terrain_mark_parked_packets(&model->terrain, kept);
    world_mark_active_regions(&model->world, kept);
}

// Whether a save would let something leave: a region of unsaved edits
// outside the kept ones whose water is still.
static bool terrain_save_frees_room(const ChunkGraph* cg, const u8* kept)
{
    for (u64 r = 0; r < cg->region_count; r++) {
        RegionKey key = cg->region_keys[r];
        if (!cg->region_unsaved[r] || (kept[key / 8] >> (key % 8) & 1))
            continue;
        cg->region_unsaved[r] = 0;
        bool evictable = chunk_graph_region_evictable(cg, (u32)r);
        cg->region_unsaved[r] = 1;
        if (evictable)
            return true;
    }
    return false;
}

// Whether one more sector fits in the store's budget beside `reserved` ones
// already on their way, evicting the least recently requested of what may
// leave outside the kept regions as far as needed. When unsaved edits hold
// the room, the world saves first (server_model_save_for_room), so that
// they can leave too.
static bool terrain_has_room(ServerModel* model, u64 reserved)
{
    ChunkGraph* cg = &model->world.chunk_graph;
    u64 limit = server_model_sector_budget(model);
    if (cg->sector_count + reserved < limit)
        return true;
    u8* kept = (u8*)scratch_stack_push(model->scratch, WORLD_REGION_BITS / 8);
    terrain_kept_regions(model, kept);
    bool saved = false;
    while (cg->sector_count + reserved >= limit) {
        if (chunk_graph_evict_least_used(cg, kept) > 0)
            continue;
        if (saved || !terrain_save_frees_room(cg, kept) || !server_model_save_for_room(model))
            break;
        saved = true;
    }
    scratch_stack_pop(model->scratch);
    return cg->sector_count + reserved < limit;
}

// Whether keys[i] lies in the region of an earlier key on disk: one
// read-back brings them all.
static bool terrain_read_with_earlier(const ServerModel* model, const SectorKey* keys, u32 i)
{
    RegionKey region = chunk_graph_region_key(keys[i]);
    if (!terrain_on_disk(model, keys[i]))
        return false;
    for (u32 j = 0; j < i; j++)
        if (chunk_graph_region_key(keys[j]) == region)
            return true;
    return false;
}

bool model_terrain_has_room_for(ServerModel* model, const SectorKey* keys, u32 count)
{
    u64 needed = 0;
    for (u32 i = 0; i < count; i++)
        needed += terrain_read_with_earlier(model, keys, i) ? 0 : terrain_sectors_to_add(model, keys[i]);
    return terrain_has_room(model, terrain_reserved(&model->terrain) + needed - 1);
}

// Room for the key's sector (and, on disk, its region's) beside the jobs on
// their way.
static bool terrain_has_room_for_key(ServerModel* model, SectorKey key, u64 reserved)
{
    return terrain_has_room(model, reserved + terrain_sectors_to_add(model, key) - 1);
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
        SectorKey key = chunk_graph_sector_key(pos);
        if (terrain_resident(model, key) || terrain_has_room_for_key(model, key, 0)) {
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
    } else if (sector >= 0 || terrain_has_room_for_key(model, key, 0)) {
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
    if (key.sz != 0 || !model_terrain_has_received(model, connection, key) ||
        !terrain_has_room_for_key(model, key, 0))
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
        bool coming = terrain_on_disk(model, keys[i])
                          ? terrain_reading(&model->terrain, chunk_graph_region_key(keys[i]))
                          : terrain_running(&model->terrain, keys[i]);
        return !coming && !terrain_has_room_for_key(model, keys[i], terrain_reserved(&model->terrain));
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

// What a line needs next: a sector to generate, or the region of a sector
// whose edits are in its file to read back.
struct TerrainNextJob {
    SectorKey key;
    u8 read_region;
};

static void terrain_submit_job(ModelTerrain* t, SectorJob* job)
{
    dyn_array_append(&t->running, job);
    sector_pool_submit(t->pool, job);
}

// One worker per sector the region's file holds (all 16 when that is not
// known), each building its own from the file.
static void terrain_submit_read(ServerModel* model, RegionKey region)
{
    ModelTerrain* t = &model->terrain;
    const ChunkGraph* cg = &model->world.chunk_graph;
    u16 file_sectors = cg->region_file_sectors[chunk_graph_find_region(cg, region)];
    RegionRead* read = new RegionRead{};
    read->merged.seed = model->world.procgen.seed;
    read->merged.sectors.region = region;
    read->merged.sectors.wanted = file_sectors;
    dyn_array_append(&t->reads, read);
    // A file known to hold no sector is still read once: it may say why it
    // cannot be used.
    u32 parts = file_sectors != 0 ? (u32)__builtin_popcount(file_sectors) : 1;
    read->parts_left = parts;
    for (u32 i = 0, bit = 0; i < parts; i++, bit++) {
        while (file_sectors != 0 && !(file_sectors >> bit & 1))
            bit++;
        RegionReadback* part = new RegionReadback{};
        part->seed = read->merged.seed;
        part->folder = model->save_man.folder_lock;
        part->sectors.region = region;
        part->sectors.wanted = file_sectors != 0 ? (u16)(1u << bit) : 0;
        if (file_sectors != 0) {
            part->sectors.block_count = 1;
            part->sectors.blocks[0] = sector_pool_take_block(t->pool);
        }
        SectorJob* job = new SectorJob{};
        job->seed = part->seed;
        job->read_region = save_region_read_job;
        job->region = part;
        terrain_submit_job(t, job);
    }
}

static void terrain_submit(ServerModel* model, const TerrainNextJob& next)
{
    if (next.read_region) {
        terrain_submit_read(model, chunk_graph_region_key(next.key));
        return;
    }
    SectorJob* job = new SectorJob{};
    job->key = next.key;
    job->seed = model->world.procgen.seed;
    job->block = sector_pool_take_block(model->terrain.pool);
    terrain_submit_job(&model->terrain, job);
}

// The first sector, in the line's order, that is missing and not on its way.
static bool terrain_line_next_job(const ServerModel* model, TerrainLine* line, TerrainNextJob* out)
{
    for (u32 i = 0; i < line->count; i++) {
        SectorKey keys[TERRAIN_REGENERATE_PER_PACKET];
        u32 n = terrain_needed_sectors(terrain_line_at(line, i), keys);
        for (u32 k = 0; k < n; k++) {
            if (terrain_resident(model, keys[k]))
                continue;
            bool on_disk = terrain_on_disk(model, keys[k]);
            bool coming = on_disk ? terrain_reading(&model->terrain, chunk_graph_region_key(keys[k]))
                                  : terrain_running(&model->terrain, keys[k]);
            if (!coming) {
                *out = TerrainNextJob{keys[k], (u8)(on_disk ? 1 : 0)};
                return true;
            }
        }
    }
    return false;
}

// Hands out jobs while a worker is free and the store has room for what
// they add, one line at a time after the line served last.
static void terrain_feed(ServerModel* model)
{
    ModelTerrain* t = &model->terrain;
    while (t->running.count < t->pool->worker_count) {
        bool found = false;
        for (u64 step = 1; step <= t->lines.count && !found; step++) {
            u64 index = (t->turn + step) % t->lines.count;
            TerrainNextJob next;
            if (!terrain_line_next_job(model, &t->lines.items[index], &next))
                continue;
            if (!terrain_has_room_for_key(model, next.key, terrain_reserved(t)))
                return;
            terrain_submit(model, next);
            t->turn = index;
            found = true;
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
// generated the sector itself meanwhile (the store's copy wins), its region
// went on disk meanwhile (the sector must come back through the file, which
// may hold edits made after the job started) or the store has no room left.
static void terrain_install(ServerModel* model, SectorJob* job)
{
    ModelTerrain* t = &model->terrain;
    ChunkGraph* cg = &model->world.chunk_graph;
    if (terrain_resident(model, job->key) || terrain_on_disk(model, job->key) ||
        !terrain_has_room(model, 0)) {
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

// A finished read-back goes into the store unless its region came back
// meanwhile (a generating lookup of the world read it itself) or the store
// has no room for it left: the region then stays on disk and its requests
// ask again. Its sectors are answered as stored ones. The task board is
// left as it is: it saw these bytes before they left.
static void terrain_install_region(ServerModel* model, RegionReadback* rb)
{
    ChunkGraph* cg = &model->world.chunk_graph;
    RegionKey region = rb->sectors.region;
    u64 adds = rb->sectors.count > 0 ? rb->sectors.count : 1;
    if (chunk_graph_region_on_disk(cg, region) &&
        terrain_has_room(model, terrain_reserved(&model->terrain) + adds - 1))
        save_man_install_region(&model->save_man, rb);
    else
        rb->sectors.count = 0;
    chunk_graph_release_region_read(cg, &rb->sectors, rb->sectors.count);
    save_region_readback_free(rb);
}

// What one part built goes into its region's read; the file's reason and
// counts of its whole come from the first part that has them.
static void terrain_merge_part(ModelTerrain* t, RegionRead* read, RegionReadback* part)
{
    RegionReadback* merged = &read->merged;
    if (part->reason && !merged->reason) {
        merged->reason = part->reason;
        merged->exists = part->exists;
        part->reason = nullptr;
    }
    merged->exists = merged->exists || part->exists;
    ChunkLoadReport* to = &merged->sectors.report;
    const ChunkLoadReport* from = &part->sectors.report;
    if (!part->reason && !read->file_counted) {
        to->outside_world = from->outside_world;
        to->other_region = from->other_region;
        to->partial_bytes = from->partial_bytes;
        read->file_counted = 1;
    }
    to->loaded += from->loaded;
    to->beyond_table += from->beyond_table;
    RegionSectors* into = &merged->sectors;
    for (u32 k = 0; k < part->sectors.count; k++) {
        u32 m = into->count++;
        into->keys[m] = part->sectors.keys[k];
        into->blocks[m] = part->sectors.blocks[k];
        memcpy(into->modified[m], part->sectors.modified[k], SECTOR_CHUNKS);
        memcpy(into->active[m], part->sectors.active[k], SECTOR_CHUNKS);
    }
    into->block_count = into->count;
    for (u32 k = part->sectors.count; k < part->sectors.block_count; k++)
        sector_pool_give_block(t->pool, part->sectors.blocks[k]);
    save_region_readback_free(part);
}

// A part of a region's read-back is in; the last one installs the region.
static void terrain_take_part(ServerModel* model, SectorJob* job)
{
    ModelTerrain* t = &model->terrain;
    RegionReadback* part = terrain_job_readback(job);
    i64 index = terrain_find_read(t, part->sectors.region);
    RegionRead* read = t->reads.items[index];
    terrain_merge_part(t, read, part);
    delete part;
    if (--read->parts_left > 0)
        return;
    t->reads.items[index] = t->reads.items[--t->reads.count];
    // Not counted as reserved any more: the install makes its own room.
    RegionReadback merged = read->merged;
    delete read;
    terrain_install_region(model, &merged);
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
            if (done[i]->read_region)
                terrain_take_part(model, done[i]);
            else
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
