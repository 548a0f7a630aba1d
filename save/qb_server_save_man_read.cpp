// Loading a saved world: the world file of the save folder (current or
// version 3) with its chunk and content files, or the older single file of
// the working directory. Everything read is outside input: files that cannot
// be used (a version newer than this build's among the reasons) are reported
// and set aside, never overwritten later, what the others hold beyond the
// world is dropped with one line per file, and files the world file does not
// list are named and kept from being replaced without a copy.
#include "save/qb_server_save_man.h"

#include "base/qb_util.h"
#include "net/qb_network_util.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
#include "save/qb_server_save_legacy.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"
#include "terrain/qb_server_sector_pool.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_obj_man.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_clock.h"
#include "world/qb_server_zone_man.h"

#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

// Adds a copy of the path to the list unless the list holds it.
static void save_note_path(DynArray<char*>* list, const char* path)
{
    for (u64 i = 0; i < list->count; i++)
        if (strcmp(list->items[i], path) == 0)
            return;
    dyn_array_append(list, util_format("%s", path));
}

// A listed region file that cannot be used, in one line at the line number
// of its kind (kind: "chunk" or "content"): missing, or else unusable and
// kept out of the next save's way by a rename, which needs no read
// permission. When it cannot be moved, no save of this run writes it, so the
// file stays as it was.
static void save_man_report_region_file(SaveMan* sm, int line, const char* kind, const char* path,
                                        SaveFileLoad loaded)
{
    if (loaded.state == SAVE_FILE_MISSING) {
        UTIL_ERROR_AT(SAVE_MODULE, line, "invalid %s file %s: missing", kind, path);
        return;
    }
    char* aside = save_set_aside(path);
    if (aside) {
        UTIL_ERROR_AT(SAVE_MODULE, line, "invalid %s file %s: unusable (%s): kept as %s", kind, path,
                      loaded.reason, aside);
        free(aside);
        return;
    }
    save_note_path(&sm->left_alone, path);
    UTIL_ERROR_AT(SAVE_MODULE, line,
                  "invalid %s file %s: unusable (%s) and not set aside: no save of this run writes it", kind,
                  path, loaded.reason);
}

// A world file that is there but cannot be read may be a whole save: the
// folder is neither loaded nor saved over, nor set aside, until the operator
// has seen to the file.
static void save_man_refuse_unreadable_world(SaveMan* sm, const char* path, const char* reason)
{
    sm->saving_refused = 1;
    UTIL_ERROR(
        SAVE_MODULE,
        "save file %s unusable (%s): the saved world is not loaded and the server does not start; make %s "
        "a file the server can read (or move it away to start a new world), then start the server "
        "again",
        path, reason, path);
}

static void save_man_refuse_folder_in_use(SaveMan* sm)
{
    sm->saving_refused = 1;
    UTIL_ERROR(SAVE_MODULE,
               "save folder %s is in use by another server: the server does not start; stop the other "
               "server first, or start this one in another working directory",
               SAVE_FOLDER);
}

// The new folder is held before the kept one is let go, so that no second
// server slips in between.
static bool save_man_hold_new_folder(SaveMan* sm)
{
    UtilDirLock kept = sm->folder_lock;
    sm->folder_lock = UtilDirLock{};
    bool held = save_man_hold_folder(sm);
    util_dir_unlock(&kept);
    return held;
}

// The folder that the save folder's name leads to (the caller frees it):
// the name itself, or, for a link, the folder it names after every link is
// followed. A link set aside would leave its folder where it is and make
// the new world on the working directory's disk.
static char* save_folder_target()
{
    struct stat info;
    if (lstat(SAVE_FOLDER, &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* target = realpath(SAVE_FOLDER, nullptr))
            return target;
    }
    return util_format("%s", SAVE_FOLDER);
}

// An unusable world file: the whole folder is kept aside and an empty one
// made, or else the new world's first save would overwrite the old start
// regions' chunk files. A link keeps leading to the new folder.
static void save_man_set_folder_aside(SaveMan* sm, const char* path, const char* reason)
{
    char* folder = save_folder_target();
    char* aside = save_set_aside(folder);
    if (aside && util_dir_create(folder) && save_sync_parent(folder)) {
        UTIL_ERROR(SAVE_MODULE,
                   "save file %s unusable (%s): the save is kept as %s, a new world starts in %s", path,
                   reason, aside, SAVE_FOLDER);
        if (!save_man_hold_new_folder(sm))
            save_man_refuse_folder_in_use(sm);
    } else if (aside) {
        sm->saving_refused = 1;
        UTIL_ERROR(SAVE_MODULE,
                   "save file %s unusable (%s): the save is kept as %s, but no new %s was made: the server "
                   "does not start; make a folder %s it can write, then start it again",
                   path, reason, aside, folder, folder);
    } else {
        sm->saving_refused = 1;
        UTIL_ERROR(SAVE_MODULE,
                   "save file %s unusable (%s) and not set aside: the server does not start; move %s away, "
                   "then start it again",
                   path, reason, folder);
    }
    free(aside);
    free(folder);
}

static bool save_keys_contain(const DynArray<RegionKey>* keys, RegionKey key)
{
    for (u64 i = 0; i < keys->count; i++)
        if (keys->items[i] == key)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Creatures and the world's fields

// Hands every record whose id is new to add; records with id 0 or an id
// loaded before are dropped and counted.
template <typename T, typename Add>
static void save_add_unique(const DynArray<T>* records, SaveIdSet* ids, u64* dropped_ids, Add add)
{
    for (u64 i = 0; i < records->count; i++) {
        if (save_id_set_insert(ids, records->items[i].id))
            add(records->items[i]);
        else
            (*dropped_ids)++;
    }
}

static void save_man_add_mirbos(SaveMan* sm, const DynArray<MirboRecord>* mirbos, u64* dropped_ids)
{
    mirbo_man_reserve(sm->mirbo_man, sm->mirbo_man->mirbos.count + mirbos->count);
    save_add_unique(mirbos, &sm->loaded_mirbo_ids, dropped_ids,
                    [sm](const MirboRecord& m) { mirbo_man_add(sm->mirbo_man, m); });
}

static void save_man_add_mobs(SaveMan* sm, const DynArray<MirboRecord>* mobs, u64* dropped_ids)
{
    save_add_unique(mobs, &sm->loaded_mob_ids, dropped_ids,
                    [sm](const MirboRecord& m) { mob_man_add(sm->mob_man, m); });
}

// A combined list of old versions: split with one draw per record, then,
// in the oldest axes, every mob and every mirbo turned once where it lies.
static void save_man_add_combined_list(SaveMan* sm, SaveWorld* w, u64* dropped_ids)
{
    DynArray<MirboRecord> mirbos = {};
    DynArray<MirboRecord> mobs = {};
    save_legacy_split_creatures(&w->creatures, w->creature_axes, &mirbos, &mobs, &w->dropped_positions);
    save_man_add_mobs(sm, &mobs, dropped_ids);
    save_man_add_mirbos(sm, &mirbos, dropped_ids);
    if (w->creature_axes == CHUNK_AXES_ROTATE && w->creatures.count > 0) {
        mob_man_convert_axes(sm->mob_man);
        mirbo_man_convert_axes(sm->mirbo_man);
    }
    dyn_array_free(&mirbos);
    dyn_array_free(&mobs);
}

static void save_man_apply_world(SaveMan* sm, SaveWorld* w, const char* path)
{
    sm->world->tick = w->tick;
    // The tick of the hour is not saved: a loaded clock starts the hour.
    sm->clock->ticks = 0;
    sm->clock->hour = w->hour;
    sm->clock->hour_counter = w->hour_counter;
    sm->mirbo_man->last_id = w->last_mirbo_id;
    sm->mob_man->last_id = w->last_mob_id;
    sm->obj_man->last_id = w->last_obj_id;
    sm->zone_man->last_id = w->last_zone_id;
    u64 dropped_ids = 0;
    save_man_add_mirbos(sm, &w->mirbos, &dropped_ids);
    save_add_unique(&w->zones, &sm->loaded_zone_ids, &dropped_ids,
                    [sm](const ZoneRecord& z) { zone_man_add(sm->zone_man, z); });
    save_man_add_mobs(sm, &w->mobs, &dropped_ids);
    save_man_add_combined_list(sm, w, &dropped_ids);
    if (w->dropped_positions > 0)
        UTIL_ERROR(SAVE_MODULE, "save file %s: %llu creatures whose position cannot exist dropped", path,
                   (unsigned long long)w->dropped_positions);
    if (w->repeated_keys > 0)
        UTIL_ERROR(SAVE_MODULE, "save file %s: %llu region keys listed again read once", path,
                   (unsigned long long)w->repeated_keys);
    if (dropped_ids > 0)
        UTIL_ERROR(SAVE_MODULE, "save file %s: %llu records with id 0 or an id loaded before dropped", path,
                   (unsigned long long)dropped_ids);
    // The single file of the working directory is never replaced, so noting
    // it keeps nothing.
    if (w->dropped_positions + w->repeated_keys + dropped_ids > 0)
        save_note_path(&sm->damaged, path);
}

// Ids are never handed out twice: old files carry no last ids, and a file
// may carry one below its own creatures' ids.
static void save_man_raise_last_ids(SaveMan* sm)
{
    MirboMan* mirbos = sm->mirbo_man;
    for (u64 i = 0; i < mirbos->mirbos.count; i++)
        if (mirbos->mirbos.items[i].id > mirbos->last_id)
            mirbos->last_id = mirbos->mirbos.items[i].id;
    MobMan* mobs = sm->mob_man;
    for (u64 b = 0; b < mobs->buckets.count; b++)
        for (u64 i = 0; i < mobs->buckets.items[b].count; i++)
            if (mobs->buckets.items[b].mobs[i].id > mobs->last_id)
                mobs->last_id = mobs->buckets.items[b].mobs[i].id;
    ObjMan* objs = sm->obj_man;
    for (u64 b = 0; b < objs->buckets.count; b++)
        for (u64 i = 0; i < objs->buckets.items[b].count; i++)
            if (objs->buckets.items[b].objs[i].id > objs->last_id)
                objs->last_id = objs->buckets.items[b].objs[i].id;
    ZoneMan* zones = sm->zone_man;
    for (u64 i = 0; i < zones->zones.count; i++)
        if (zones->zones.items[i].id > zones->last_id)
            zones->last_id = zones->zones.items[i].id;
}

// ---------------------------------------------------------------------------
// Chunk files

// True when the file lost anything.
static bool save_report_chunks(const char* path, const ChunkLoadReport* r)
{
    if (r->other_region + r->outside_world + r->beyond_limit + r->partial_bytes + r->beyond_table == 0)
        return false;
    UTIL_ERROR(
        SAVE_MODULE,
        "chunk file %s: %llu records of other regions, %llu outside the world and %llu beyond the sector "
        "limit skipped, %llu bytes of a cut record ignored, %llu voxel values without an entry emptied",
        path, (unsigned long long)r->other_region, (unsigned long long)r->outside_world,
        (unsigned long long)r->beyond_limit, (unsigned long long)r->partial_bytes,
        (unsigned long long)r->beyond_table);
    return true;
}

// True when records were skipped or changed.
static bool save_man_load_records(SaveMan* sm, const char* path, const u8* records, u64 n, u32 version,
                                  u32 revision, const ChunkLoadScope* scope)
{
    ChunkRecordRules rules = save_chunk_rules(version, revision);
    ChunkLoadReport report;
    chunk_graph_load_chunks(sm->chunk_graph, &rules, records, n, scope, &report);
    return save_report_chunks(path, &report);
}

// A listed region's ".region" file of a world pair before 3.8, read with
// the world's pair and never replaced. True when it was read.
static bool save_man_load_old_region_file(SaveMan* sm, const SaveWorld* w, RegionKey key)
{
    char* path = save_region_path(key, SAVE_OLD_CHUNKS_EXT);
    u64 n = 0;
    const char* reason = save_region_load(&sm->folder_lock, key, SAVE_OLD_CHUNKS_EXT, SAVE_CHUNK_PAYLOAD_MAX,
                                          &sm->chunk_payload, &n)
                             .reason;
    if (!reason) {
        ChunkLoadScope scope = {CHUNK_LOAD_ONE_REGION, key, CHUNK_GRAPH_MAX_SECTORS};
        save_man_load_records(sm, path, sm->chunk_payload.bytes, n, w->version, w->revision, &scope);
    } else {
        UTIL_ERROR_AT(SAVE_MODULE, SAVE_LINE_INVALID_CHUNK_FILE, "invalid chunk file %s: %s", path, reason);
    }
    free(path);
    return reason == nullptr;
}

void save_man_install_region(SaveMan* sm, RegionReadback* rb)
{
    RegionKey key = rb->sectors.region;
    char* path = save_region_path(key, SAVE_CHUNKS_EXT);
    if (rb->reason) {
        SaveFileLoad loaded = {rb->exists ? SAVE_FILE_DAMAGED : SAVE_FILE_MISSING, rb->reason};
        save_man_report_region_file(sm, SAVE_LINE_INVALID_CHUNK_FILE, "chunk", path, loaded);
        chunk_graph_region_lost_file(sm->chunk_graph, key);
    } else {
        ChunkLoadReport* report = &rb->sectors.report;
        bool fits = sm->chunk_graph->sector_count + rb->sectors.count <= CHUNK_GRAPH_MAX_SECTORS;
        if (!fits) {
            report->beyond_limit = report->loaded;
            report->loaded = 0;
            rb->sectors.count = 0;
        }
        if (save_report_chunks(path, report))
            save_note_path(&sm->damaged, path);
        if (fits)
            chunk_graph_install_region(sm->chunk_graph, &rb->sectors);
    }
    free(path);
}

// The start, or the store's own generating lookups while the world runs:
// the region read on this thread.
static bool save_man_read_region_here(SaveMan* sm, RegionKey key)
{
    RegionReadback rb = {};
    rb.seed = sm->procgen->seed;
    rb.folder = sm->folder_lock;
    chunk_graph_prepare_region_read(sm->chunk_graph, key, &rb.sectors);
    save_region_read(&rb, sm->procgen, sm->chunk_graph->scratch);
    save_man_install_region(sm, &rb);
    chunk_graph_release_region_read(sm->chunk_graph, &rb.sectors, rb.sectors.count);
    bool read = rb.reason == nullptr;
    save_region_readback_free(&rb);
    return read;
}

void save_man_read_region_now(SaveMan* sm, RegionKey key)
{
    if (chunk_graph_region_on_disk(sm->chunk_graph, key))
        save_man_read_region_here(sm, key);
}

// The regions' ".chunks" files, read by the pool's workers when it has
// them, installed in the order given; the keys of the files that could be
// used are appended to read.
static void save_man_read_regions(SaveMan* sm, const DynArray<RegionKey>* keys, DynArray<RegionKey>* read)
{
    SectorPool* pool = sm->chunk_graph->pool;
    if (!pool || pool->worker_count == 0) {
        for (u64 i = 0; i < keys->count; i++)
            if (save_man_read_region_here(sm, keys->items[i]))
                dyn_array_append(read, keys->items[i]);
        return;
    }
    u64 count = keys->count;
    RegionReadback* reads = new RegionReadback[count]();
    SectorJob* jobs = new SectorJob[count]();
    for (u64 i = 0; i < count; i++) {
        reads[i].seed = sm->procgen->seed;
        reads[i].folder = sm->folder_lock;
        chunk_graph_prepare_region_read(sm->chunk_graph, keys->items[i], &reads[i].sectors);
        jobs[i].read_region = save_region_read_job;
        jobs[i].region = &reads[i];
        sector_pool_submit(pool, &jobs[i]);
    }
    sector_pool_wait_all(pool);
    SectorJob* done[16];
    for (u64 taken = 0; taken < count;)
        taken += sector_pool_take_finished(pool, done, 16);
    for (u64 i = 0; i < count; i++) {
        save_man_install_region(sm, &reads[i]);
        bool used = reads[i].reason == nullptr;
        chunk_graph_release_region_read(sm->chunk_graph, &reads[i].sectors, reads[i].sectors.count);
        if (used)
            dyn_array_append(read, keys->items[i]);
        save_region_readback_free(&reads[i]);
    }
    delete[] jobs;
    delete[] reads;
}

static bool save_region_is_start(RegionKey key)
{
    for (RegionKey start : START_AREA_REGIONS)
        if (start == key)
            return true;
    return false;
}

// Worlds before pair 3.8: every region's ".region" file at once, the whole
// world flagged modified and written in the current form at the next save.
static void save_man_load_old_terrain(SaveMan* sm, const SaveWorld* w)
{
    ChunkGraph* cg = sm->chunk_graph;
    for (RegionKey key : START_AREA_REGIONS)
        if (!save_keys_contain(&w->regions, key))
            chunk_graph_generate_region(cg, key);
    for (u64 i = 0; i < w->regions.count; i++)
        save_man_load_old_region_file(sm, w, w->regions.items[i]);
    chunk_graph_generate_start_area(cg);
    chunk_graph_mark_all_modified(cg);
    chunk_graph_mark_all_unsaved(cg);
}

// The listed regions by when they are read: the start area's first, then
// the others the world works on (every other one for an older pair, which
// is written whole in the current form), the rest stay on disk.
struct SaveStartRegions {
    DynArray<RegionKey> start;
    DynArray<RegionKey> worked;
    DynArray<RegionKey> later;
};

// Worked regions beyond these many wait on disk like the rest: all of them
// whole and the start area fit in the store.
static const u64 SAVE_WORKED_REGIONS_MAX = (CHUNK_GRAPH_MAX_SECTORS - 4 * 16) / 16;

static void save_start_regions_sort(SaveMan* sm, const SaveWorld* w, bool lazy, SaveStartRegions* out)
{
    u8* active = (u8*)calloc(WORLD_REGION_BITS / 8, 1);
    if (!active)
        exit(1);
    world_mark_active_regions(sm->world, active);
    for (u64 i = 0; i < w->regions.count; i++) {
        RegionKey key = w->regions.items[i];
        bool worked = active[key / 8] >> (key % 8) & 1;
        if (save_region_is_start(key))
            dyn_array_append(&out->start, key);
        else if (!lazy || (worked && out->worked.count < SAVE_WORKED_REGIONS_MAX))
            dyn_array_append(&out->worked, key);
        else
            dyn_array_append(&out->later, key);
    }
    free(active);
}

static void save_start_regions_free(SaveStartRegions* r)
{
    dyn_array_free(&r->start);
    dyn_array_free(&r->worked);
    dyn_array_free(&r->later);
}

static void save_man_load_terrain(SaveMan* sm, const SaveWorld* w)
{
    ChunkGraph* cg = sm->chunk_graph;
    procgen_man_seed(sm->procgen, w->seed);
    if (!save_pair_at_least(w->version, w->revision, 3, 8)) {
        save_man_load_old_terrain(sm, w);
        return;
    }
    bool current = w->version == SAVE_VERSION && w->revision == SAVE_REVISION;
    SaveStartRegions regions = {};
    save_start_regions_sort(sm, w, current, &regions);
    // Start regions that the world file lists come from their chunk files,
    // which spares generating the sectors those hold whole.
    for (RegionKey key : START_AREA_REGIONS)
        if (!save_keys_contain(&w->regions, key))
            chunk_graph_generate_region(cg, key);
    DynArray<RegionKey> read = {};
    dyn_array_reserve(&read, w->regions.count);
    save_man_read_regions(sm, &regions.start, &read);
    // Start regions whose file could not be used; the start area is saved
    // whole, as a new world's is.
    chunk_graph_generate_start_area(cg);
    chunk_graph_mark_all_modified(cg);
    save_man_read_regions(sm, &regions.worked, &read);
    for (u64 i = 0; i < regions.later.count; i++)
        chunk_graph_add_region_on_disk(cg, regions.later.items[i]);
    if (current) {
        // A region in memory whose file was not read gets one at the next
        // save: the world file never lists a region without its file.
        for (u64 r = 0; r < cg->region_count; r++)
            if (!cg->region_on_disk[r] && !save_keys_contain(&read, cg->region_keys[r]))
                chunk_graph_set_region_unsaved(cg, (i32)r, 1);
    } else {
        // An older world is written whole in the current form.
        chunk_graph_mark_all_unsaved(cg);
    }
    dyn_array_free(&read);
    save_start_regions_free(&regions);
}

// ---------------------------------------------------------------------------
// Content files

// What a content file's blocks dropped and lost.
struct SaveContentLosses {
    u64 positions; // records whose position cannot exist
    u64 ids;       // records with id 0 or an id loaded before
    u64 full;      // entities lost to a full bucket
};

// Copies a block without the records whose position (read with the save
// files' fix-up at pos_at) cannot exist or whose id (the u32 each record
// starts with) is 0 or was loaded before, its count rewritten; returns the
// copy's size.
static u64 save_filter_block(const u8* block, u64 head_bytes, u64 count_at, u32 count, u64 record_bytes,
                             u64 pos_at, SaveIdSet* ids, u8* out, SaveContentLosses* losses)
{
    memcpy(out, block, head_bytes);
    u64 n = head_bytes;
    u32 kept = 0;
    for (u32 i = 0; i < count; i++) {
        const u8* record = block + head_bytes + (u64)i * record_bytes;
        VoxelPos pos;
        netutil_read_voxel_pos_fixup(&pos, record + pos_at);
        if (!chunk_graph_voxel_in_world(pos)) {
            losses->positions++;
            continue;
        }
        u32 id = 0;
        netutil_read_u32(&id, record);
        if (!save_id_set_insert(ids, id)) {
            losses->ids++;
            continue;
        }
        memcpy(out + n, record, record_bytes);
        n += record_bytes;
        kept++;
    }
    netutil_write_u32(kept, out + count_at);
    return n;
}

static u64 save_lost_to_full_bucket(u64 before, u64 added, u64 slots)
{
    return before + added > slots ? before + added - slots : 0;
}

// The mob block (none for a region stored without a mob bucket, which
// leaves its spawning as it was), then (from pair 4.2) the object block,
// both already checked to fit.
static void save_man_load_blocks(SaveMan* sm, RegionKey key, const SaveContentLayout* c, u8* copy,
                                 SaveContentLosses* losses)
{
    if (!c->no_mob_bucket) {
        bool count_first = save_pair_at_least(c->version, c->revision, 4, 2);
        u64 n = save_filter_block(c->mobs, MOB_BLOCK_HEAD_BYTES, count_first ? 0 : 2, c->mob_count,
                                  CREATURE_RECORD_BYTES, 7, &sm->loaded_mob_ids, copy, losses);
        i32 bucket = mob_man_bucket_index(sm->mob_man, key);
        u64 before = bucket >= 0 ? sm->mob_man->buckets.items[bucket].count : 0;
        u64 kept = (n - MOB_BLOCK_HEAD_BYTES) / CREATURE_RECORD_BYTES;
        losses->full += save_lost_to_full_bucket(before, kept, MOB_BUCKET_SLOTS);
        mob_man_load_bucket(sm->mob_man, key, copy, n, c->version, c->revision);
    }
    if (!c->objs)
        return;
    u64 record = save_obj_record_bytes(c->version, c->revision);
    u64 n = save_filter_block(c->objs, OBJ_BLOCK_HEAD_BYTES, 0, c->obj_count, record, 5, &sm->loaded_obj_ids,
                              copy, losses);
    i32 bucket = obj_man_bucket_index(sm->obj_man, key);
    u64 before = bucket >= 0 ? sm->obj_man->buckets.items[bucket].count : 0;
    losses->full += save_lost_to_full_bucket(before, (n - OBJ_BLOCK_HEAD_BYTES) / record, OBJ_BUCKET_SLOTS);
    obj_man_load_region(sm->obj_man, key, copy, n, c->version, c->revision);
}

const char* save_man_load_content(SaveMan* sm, RegionKey key, const char* name, const u8* payload, u64 n)
{
    SaveContentLayout layout;
    if (const char* reason = save_content_layout(payload, n, &layout))
        return reason;
    u8* copy = (u8*)malloc(n);
    if (!copy)
        exit(1);
    SaveContentLosses losses = {};
    save_man_load_blocks(sm, key, &layout, copy, &losses);
    free(copy);
    if (losses.positions + losses.full > 0)
        UTIL_ERROR(SAVE_MODULE,
                   "content file %s: %llu whose position cannot exist dropped, %llu lost to a full bucket",
                   name, (unsigned long long)losses.positions, (unsigned long long)losses.full);
    if (losses.ids > 0)
        UTIL_ERROR(SAVE_MODULE, "content file %s: %llu records with id 0 or an id loaded before dropped",
                   name, (unsigned long long)losses.ids);
    if (losses.positions + losses.full + losses.ids > 0)
        save_note_path(&sm->damaged, name);
    return nullptr;
}

static void save_man_load_content_file(SaveMan* sm, RegionKey key)
{
    char* path = save_region_path(key, SAVE_CONTENT_EXT);
    u64 n = 0;
    SaveFileLoad loaded = save_region_load(&sm->folder_lock, key, SAVE_CONTENT_EXT, SAVE_CONTENT_PAYLOAD_MAX,
                                           &sm->content_payload, &n);
    const char* reason = loaded.reason;
    // The layout refuses a newer pair too; read here first, its line names
    // the pair.
    char* newer = nullptr;
    if (!reason) {
        SaveReader r;
        save_reader_init(&r, sm->content_payload.bytes, n);
        u32 version = save_read_u32(&r);
        u32 revision = save_read_u32(&r);
        if (!r.failed && save_pair_is_newer(version, revision))
            reason = newer = save_newer_pair_reason(version, revision);
    }
    u64 damaged_before = sm->damaged.count;
    if (!reason)
        reason = save_man_load_content(sm, key, path, sm->content_payload.bytes, n);
    // Loaded whole: a save that would write the same payload leaves it.
    if (!reason && sm->damaged.count == damaged_before)
        save_man_note_content_in_folder(sm, key, sm->content_payload.bytes, n);
    if (reason) {
        loaded.reason = reason;
        save_man_report_region_file(sm, SAVE_LINE_INVALID_CONTENT_FILE, "content", path, loaded);
    }
    free(newer);
    free(path);
}

// ---------------------------------------------------------------------------
// Files the world file does not list

// How many names the line shows.
static const u64 SAVE_UNLISTED_SHOWN = 4;

static int save_compare_names(const void* a, const void* b)
{
    return strcmp(*(char* const*)a, *(char* const*)b);
}

// The chunk and content files of the folder that the world file (null: none)
// does not list, in name order; the caller frees them.
static void save_find_unlisted(const SaveWorld* w, DynArray<char*>* out)
{
    SaveKeySet* listed = (SaveKeySet*)calloc(2, sizeof(SaveKeySet));
    if (!listed)
        exit(1);
    // Before pair 3.8 the chunk files are ".region" ones and there are no
    // content files: no ".chunks" or ".content" file is listed.
    if (w && save_pair_at_least(w->version, w->revision, 3, 8)) {
        for (u64 i = 0; i < w->regions.count; i++)
            save_key_set_insert(&listed[0], w->regions.items[i]);
        for (u64 i = 0; i < w->buckets.count; i++)
            save_key_set_insert(&listed[1], w->buckets.items[i]);
    }
    if (DIR* d = opendir(SAVE_FOLDER)) {
        while (dirent* entry = readdir(d)) {
            RegionKey key = 0;
            SaveRegionFile kind = save_region_file_of(entry->d_name, &key);
            if (kind == SAVE_REGION_FILE_NONE)
                continue;
            // A folder holds each name once, so adding the key of an unlisted
            // file changes no later answer.
            if (save_key_set_insert(&listed[kind == SAVE_REGION_FILE_CHUNKS ? 0 : 1], key))
                dyn_array_append(out, util_format("%s", entry->d_name));
        }
        closedir(d);
    }
    free(listed);
    qsort(out->items, out->count, sizeof(char*), save_compare_names);
}

// Named in one line and kept from being replaced without a copy: a world
// file that lost part of its lists must not make the next save bury what
// they named.
static void save_man_note_unlisted(SaveMan* sm, const SaveWorld* w)
{
    DynArray<char*> names = {};
    dyn_array_reserve(&names, 16);
    save_find_unlisted(w, &names);
    if (names.count > 0) {
        char* shown = util_format("%s", names.items[0]);
        for (u64 i = 1; i < names.count && i < SAVE_UNLISTED_SHOWN; i++) {
            char* longer = util_format("%s, %s", shown, names.items[i]);
            free(shown);
            shown = longer;
        }
        UTIL_ERROR(SAVE_MODULE,
                   "%s: %llu chunk and content files not listed by its world file are not loaded (%s%s); a "
                   "save keeps each as <name>.bad-N before it replaces it",
                   SAVE_FOLDER, (unsigned long long)names.count, shown,
                   names.count > SAVE_UNLISTED_SHOWN ? ", ..." : "");
        free(shown);
    }
    dyn_array_reserve(&sm->unlisted, sm->unlisted.count + names.count);
    for (u64 i = 0; i < names.count; i++)
        dyn_array_append(&sm->unlisted, save_folder_path(names.items[i]));
    save_names_free(&names);
}

// ---------------------------------------------------------------------------
// The world file of the folder and the single file

static const char* save_world_status_text(SaveWorldStatus status)
{
    switch (status) {
    case SAVE_WORLD_BAD_MAGIC:
        return "wrong magic byte";
    case SAVE_WORLD_BAD_VERSION:
        return "unknown version";
    default:
        return "a field or count runs past the end";
    }
}

// The Part's own messages for a wrong magic byte or version, at their lines.
static void save_report_world_status(SaveWorldStatus status, int magic_line, int version_line)
{
    if (status == SAVE_WORLD_BAD_MAGIC)
        UTIL_ERROR_AT(SAVE_MODULE, magic_line, "save file is incorrect format");
    else if (status == SAVE_WORLD_BAD_VERSION)
        UTIL_ERROR_AT(SAVE_MODULE, version_line, "invalid save file version");
}

// The bytes of the world file, or of the older single file when the folder
// holds none, as read into world_payload before anything of the folder may
// change.
struct SaveWorldBytes {
    const char* path;
    SaveFileLoad loaded;
    u64 n;
};

static SaveWorldBytes save_man_read_world_bytes(SaveMan* sm, const char* folder_world)
{
    SaveWorldBytes b = {folder_world, {}, 0};
    b.loaded = save_file_load(folder_world, LZ4_MAX_INPUT_SIZE, &sm->world_payload, &b.n);
    if (b.loaded.state == SAVE_FILE_MISSING) {
        b.path = SAVE_WORLD_NAME;
        b.loaded = save_file_load(SAVE_WORLD_NAME, LZ4_MAX_INPUT_SIZE, &sm->world_payload, &b.n);
    }
    return b;
}

// The folder's world file, read whole: its world loaded, or when it cannot
// be used the folder set aside.
static void save_man_load_folder_world(SaveMan* sm, const SaveWorldBytes* b)
{
    const char* reason = b->loaded.reason;
    SaveWorld w;
    save_world_init(&w);
    char* newer = nullptr;
    if (!reason) {
        SaveWorldStatus status = save_world_decode(sm->world_payload.bytes, b->n, &w);
        save_report_world_status(status, SAVE_LINE_BAD_MAGIC, SAVE_LINE_BAD_VERSION);
        if (status == SAVE_WORLD_BAD_VERSION && save_pair_is_newer(w.version, w.revision))
            reason = newer = save_newer_pair_reason(w.version, w.revision);
        else if (status != SAVE_WORLD_OK)
            reason = save_world_status_text(status);
    }
    if (reason) {
        save_man_set_folder_aside(sm, b->path, reason);
    } else {
        save_man_note_unlisted(sm, &w);
        save_man_apply_world(sm, &w, b->path);
        save_man_load_terrain(sm, &w);
        for (u64 i = 0; i < w.buckets.count; i++)
            save_man_load_content_file(sm, w.buckets.items[i]);
        save_man_raise_last_ids(sm);
    }
    free(newer);
    save_world_free(&w);
}

// The single file of versions 0 to 2 is read, never written: the next save
// writes the world into the folder and the file is ignored from then on.
static void save_man_load_single_file(SaveMan* sm, const SaveWorldBytes* b)
{
    const char* reason = b->loaded.reason;
    const u8* payload = sm->world_payload.bytes;
    u64 n = b->n;
    SaveWorld w;
    save_world_init(&w);
    if (!reason) {
        SaveWorldStatus status = save_legacy_decode_single(payload, n, &w);
        save_report_world_status(status, SAVE_LINE_SINGLE_BAD_MAGIC, SAVE_LINE_SINGLE_BAD_VERSION);
        if (status != SAVE_WORLD_OK)
            reason = save_world_status_text(status);
    }
    if (reason) {
        UTIL_ERROR(SAVE_MODULE, "save file %s unusable (%s)", SAVE_WORLD_NAME, reason);
    } else {
        save_man_apply_world(sm, &w, SAVE_WORLD_NAME);
        procgen_man_seed(sm->procgen, 0);
        chunk_graph_generate_start_area(sm->chunk_graph);
        ChunkLoadScope scope = {CHUNK_LOAD_ANY_REGION, 0, CHUNK_GRAPH_MAX_SECTORS};
        save_man_load_records(sm, SAVE_WORLD_NAME, payload + w.chunk_records_at, n - w.chunk_records_at,
                              w.version, w.revision, &scope);
        chunk_graph_mark_all_modified(sm->chunk_graph);
        chunk_graph_mark_all_unsaved(sm->chunk_graph);
        save_man_raise_last_ids(sm);
    }
    save_world_free(&w);
}

// Whether this run may serve the folder: held against a second server, an
// interrupted save completed or undone, and the world's bytes read. Nothing
// is removed before the answer is known: a committed save is completed first
// (it may replace the world file), but a save that never committed is undone
// only once the world file (or the single file) could be read, since one
// that cannot be read may be a whole save. False, with the line, when the
// folder is refused.
static bool save_man_claim_folder(SaveMan* sm, const char* folder_world, SaveWorldBytes* world)
{
    bool folder = util_dir_exists(SAVE_FOLDER);
    if (folder && !save_man_hold_folder(sm)) {
        save_man_refuse_folder_in_use(sm);
        return false;
    }
    char* record = save_folder_path(SAVE_COMMIT_NAME);
    bool committed = folder && util_path_exists(record);
    free(record);
    // Loading could mix two saves and saving would bury the rest.
    if (committed && save_commit_recover(SAVE_FOLDER) == SAVE_RECOVER_FAILED)
        return false;
    *world = save_man_read_world_bytes(sm, folder_world);
    if (world->loaded.state == SAVE_FILE_UNREADABLE) {
        save_man_refuse_unreadable_world(sm, world->path, world->loaded.reason);
        return false;
    }
    return committed || !folder || save_commit_recover(SAVE_FOLDER) != SAVE_RECOVER_FAILED;
}

SaveLoadOutcome save_man_load_saved_world(SaveMan* sm)
{
    char* path = save_folder_path(SAVE_WORLD_NAME);
    SaveWorldBytes world = {};
    if (!save_man_claim_folder(sm, path, &world)) {
        sm->saving_refused = 1;
    } else if (world.path == path) {
        save_man_load_folder_world(sm, &world);
    } else {
        // Without a world file every region file of the folder is unlisted:
        // the new world's first save would write over the start regions'
        // files.
        if (util_dir_exists(SAVE_FOLDER))
            save_man_note_unlisted(sm, nullptr);
        if (world.loaded.state != SAVE_FILE_MISSING)
            save_man_load_single_file(sm, &world);
    }
    if (sm->procgen->seeded)
        sm->loaded_from = world.path == path ? SAVE_FOLDER : SAVE_WORLD_NAME;
    // The leftovers of interrupted single writes go only from a folder this
    // run serves.
    if (!sm->saving_refused && util_dir_exists(SAVE_FOLDER))
        util_file_remove_temporaries(SAVE_FOLDER);
    free(path);
    save_man_free_loaded_ids(sm);
    return sm->saving_refused ? SAVE_LOAD_REFUSED : SAVE_LOAD_SERVED;
}
