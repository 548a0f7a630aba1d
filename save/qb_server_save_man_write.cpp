// Saving: the chunk files of the regions flagged unsaved, a content file per
// mob bucket, then the world file, which names the others and is therefore
// written last and only when every other file was. Every file replaces its
// old self whole (util_file_write), and the folder is synced before and after
// the world file, so a crash at any moment leaves the last committed world
// loadable.
#include "save/qb_server_save_man.h"

#include "base/qb_util.h"
#include "net/qb_network_util.h"
#include "save/qb_server_save_file.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_obj_man.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_clock.h"
#include "world/qb_server_zone_man.h"

#include <cstdlib>

static const u64 SAVE_PAIR_BYTES = 8;

static u64 save_write_pair(u8* out)
{
    netutil_write_u32(SAVE_VERSION, out);
    netutil_write_u32(SAVE_REVISION, out + 4);
    return SAVE_PAIR_BYTES;
}

// One payload buffer, sized by the largest unsaved region, serves every
// region; a region's flag is cleared only when its file was written.
static bool save_man_write_chunk_files(SaveMan* sm)
{
    ChunkGraph* cg = sm->chunk_graph;
    u64 largest = 0;
    for (u64 r = 0; r < cg->region_count; r++) {
        if (!cg->region_unsaved[r])
            continue;
        u64 bytes = chunk_graph_serialize_region(cg, cg->region_keys[r], nullptr, 0);
        largest = bytes > largest ? bytes : largest;
    }
    save_buffer_reserve(&sm->chunk_payload, SAVE_PAIR_BYTES + largest);
    bool ok = true;
    for (u64 r = 0; r < cg->region_count; r++) {
        if (!cg->region_unsaved[r])
            continue;
        u8* payload = sm->chunk_payload.bytes;
        u64 n = save_write_pair(payload);
        n += chunk_graph_serialize_region(cg, cg->region_keys[r], payload + n, largest);
        char* path = save_region_path(cg->region_keys[r], "chunks");
        if (save_file_write(path, payload, n, &sm->chunk_file, SAVE_LINE_COMPRESS_CHUNKS))
            chunk_graph_set_region_unsaved(cg, (i32)r, 0);
        else
            ok = false;
        free(path);
    }
    return ok;
}

// Room for the largest content payload: a full bucket of each kind and every
// transit entry, which is stored with the region it lies in.
static u64 save_man_content_room(const SaveMan* sm)
{
    u64 mobs = MOB_BUCKET_SLOTS + sm->mob_man->transit.count;
    u64 objs = OBJ_BUCKET_SLOTS + sm->obj_man->transit.count;
    return SAVE_PAIR_BYTES + MOB_BLOCK_HEAD_BYTES + MOB_BLOCK_RECORD_BYTES * mobs + OBJ_BLOCK_HEAD_BYTES +
           OBJ_BLOCK_RECORD_BYTES * objs;
}

// One file per mob bucket, in bucket order: objects of a region without a
// mob bucket are not saved.
static bool save_man_write_content_files(SaveMan* sm)
{
    save_buffer_reserve(&sm->content_payload, save_man_content_room(sm));
    bool ok = true;
    const DynArray<MobBucket>& buckets = sm->mob_man->buckets;
    for (u64 b = 0; b < buckets.count; b++) {
        RegionKey key = chunk_graph_region_key_xy(buckets.items[b].rx, buckets.items[b].ry);
        u8* payload = sm->content_payload.bytes;
        u64 n = save_write_pair(payload);
        n += mob_man_serialize_bucket(sm->mob_man, key, payload + n);
        n += obj_man_serialize_region(sm->obj_man, key, payload + n);
        char* path = save_region_path(key, "content");
        ok = save_file_write(path, payload, n, &sm->content_file, SAVE_LINE_COMPRESS_CONTENT) && ok;
        free(path);
    }
    return ok;
}

static bool save_man_write_world_file(SaveMan* sm)
{
    const ChunkGraph* cg = sm->chunk_graph;
    DynArray<RegionKey> regions = {};
    dyn_array_reserve(&regions, cg->region_count);
    for (u64 r = 0; r < cg->region_count; r++)
        if (cg->region_modified[r])
            dyn_array_append(&regions, cg->region_keys[r]);
    const DynArray<MobBucket>& buckets = sm->mob_man->buckets;
    DynArray<RegionKey> bucket_keys = {};
    dyn_array_reserve(&bucket_keys, buckets.count);
    for (u64 b = 0; b < buckets.count; b++)
        dyn_array_append(&bucket_keys, chunk_graph_region_key_xy(buckets.items[b].rx, buckets.items[b].ry));

    SaveWorldView v = {};
    v.tick = sm->world->tick;
    v.seed = sm->procgen->seed;
    v.hour = sm->clock->hour;
    v.hour_counter = sm->clock->hour_counter;
    v.last_mirbo_id = sm->mirbo_man->last_id;
    v.last_mob_id = sm->mob_man->last_id;
    v.last_obj_id = sm->obj_man->last_id;
    v.last_zone_id = sm->zone_man->last_id;
    v.mirbos = sm->mirbo_man->mirbos.items;
    v.mirbo_count = (u32)sm->mirbo_man->mirbos.count;
    v.zones = sm->zone_man->zones.items;
    v.zone_count = (u32)sm->zone_man->zones.count;
    v.regions = regions.items;
    v.region_count = (u32)regions.count;
    v.buckets = bucket_keys.items;
    v.bucket_count = (u32)bucket_keys.count;

    u64 predicted = save_world_size(&v);
    save_buffer_reserve(&sm->world_payload, predicted);
    u64 n = save_world_encode(&v, sm->world_payload.bytes);
    if (n != predicted)
        UTIL_ERROR_AT(SAVE_MODULE, SAVE_LINE_PREDICTED, "Saved more data than predicted");
    char* path = util_format("%s/%s", SAVE_FOLDER, SAVE_WORLD_NAME);
    bool ok = save_file_write(path, sm->world_payload.bytes, n, &sm->world_file, SAVE_LINE_COMPRESS_WORLD);
    free(path);
    dyn_array_free(&regions);
    dyn_array_free(&bucket_keys);
    return ok;
}

bool save_man_save(SaveMan* sm)
{
    if (sm->saving_refused) {
        UTIL_ERROR(SAVE_MODULE, "an unusable save could not be set aside: this run saves nothing");
        return false;
    }
    bool ok = save_man_write_chunk_files(sm);
    ok = save_man_write_content_files(sm) && ok;
    ok = ok && util_dir_sync(SAVE_FOLDER);
    // The commit point: the world file names every file written above.
    ok = ok && save_man_write_world_file(sm);
    return ok && util_dir_sync(SAVE_FOLDER);
}
