/*
 * Sets up and frees the save manager, locks the save folder, remembers which content payloads the
 * folder holds and brings up a loaded or new world. save_man_init wires the manager to the world's
 * parts and hooks it into the chunk graph, which can then ask for regions on demand; save_man_free
 * unhooks it. save_man_load needs that wiring, tries the saved world first and otherwise generates
 * one.
 */
#include "save/qb_server_save_man.h"

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_rand.h"
#include "save/qb_server_save_commit.h"
#include "world/qb_server_world.h"

#include <cstdlib>
#include <cstring>

static void save_man_region_reader(void* sm, RegionKey key)
{
    save_man_read_region_now((SaveMan*)sm, key);
}

void save_man_init(SaveMan* sm, World* world)
{
    *sm = SaveMan{};
    sm->world = world;
    sm->chunk_graph = &world->chunk_graph;
    sm->procgen = &world->procgen;
    sm->mirbo_man = &world->mirbo_man;
    sm->mob_man = &world->mob_man;
    sm->obj_man = &world->obj_man;
    sm->zone_man = &world->zone_man;
    sm->clock = &world->clock;
    sm->clock_ms = time_now_ms;
    dyn_array_reserve(&sm->damaged, 4);
    // The chunk graph keeps this raw pointer, so the manager must stay at its address until
    // save_man_free clears the hook.
    sm->chunk_graph->region_reader = RegionReader{save_man_region_reader, sm};
}

void save_man_free_loaded_ids(SaveMan* sm)
{
    save_id_set_free(&sm->loaded_mirbo_ids);
    save_id_set_free(&sm->loaded_mob_ids);
    save_id_set_free(&sm->loaded_obj_ids);
    save_id_set_free(&sm->loaded_zone_ids);
}

void save_man_free(SaveMan* sm)
{
    // Collecting a running save may still note content payloads in the manager, so it comes before
    // anything is freed.
    save_man_save_wait(sm);
    if (sm->chunk_graph)
        sm->chunk_graph->region_reader = RegionReader{};
    save_buffer_free(&sm->chunk_payload);
    save_buffer_free(&sm->chunk_file);
    save_buffer_free(&sm->content_payload);
    save_buffer_free(&sm->content_file);
    save_buffer_free(&sm->world_payload);
    save_buffer_free(&sm->world_file);
    save_man_free_loaded_ids(sm);
    save_names_free(&sm->damaged);
    save_names_free(&sm->unlisted);
    save_names_free(&sm->left_alone);
    if (sm->content_in_folder) {
        for (u32 key = 0; key < SAVE_REGION_KEYS; key++)
            free(sm->content_in_folder[key].bytes);
        free(sm->content_in_folder);
        sm->content_in_folder = nullptr;
    }
    util_dir_unlock(&sm->folder_lock);
}

bool save_man_hold_folder(SaveMan* sm)
{
    UtilDirLockStatus held = sm->folder_lock.status;
    // A failed lock counts as settled, so it is not tried again and its line is printed once.
    // After any other status the next call tries afresh.
    if (held == UTIL_DIR_LOCKED || held == UTIL_DIR_LOCK_FAILED)
        return true;
    sm->folder_lock = util_dir_lock(SAVE_FOLDER);
    if (sm->folder_lock.status == UTIL_DIR_LOCK_FAILED)
        UTIL_ERROR(SAVE_MODULE,
                   "save folder %s could not be locked (%s): a second server on it is not kept out",
                   SAVE_FOLDER, strerror(sm->folder_lock.error));
    return sm->folder_lock.status != UTIL_DIR_LOCK_IN_USE;
}

void save_man_note_content_in_folder(SaveMan* sm, RegionKey key, const u8* payload, u64 n)
{
    if (!sm->content_in_folder) {
        // Zeroed entries have null bytes, which stands for a payload not known.
        sm->content_in_folder = (SaveContentPayload*)calloc(SAVE_REGION_KEYS, sizeof(SaveContentPayload));
        if (!sm->content_in_folder)
            exit(1);
    }
    SaveContentPayload* p = &sm->content_in_folder[key];
    // The old copy goes before the new one is made, so payload must not point into this entry.
    free(p->bytes);
    p->bytes = util_copy_bytes(payload, n);
    p->n = n;
}

void save_man_forget_content_in_folder(SaveMan* sm, RegionKey key)
{
    if (!sm->content_in_folder)
        return;
    free(sm->content_in_folder[key].bytes);
    sm->content_in_folder[key] = SaveContentPayload{};
}

bool save_man_content_in_folder_is(const SaveMan* sm, RegionKey key, const u8* payload, u64 n)
{
    if (!sm->content_in_folder)
        return false;
    const SaveContentPayload* p = &sm->content_in_folder[key];
    // The sizes are compared first, so memcmp stays within the stored copy. An unknown entry does
    // not match, and the file is then written.
    return p->bytes && p->n == n && memcmp(p->bytes, payload, n) == 0;
}

static void save_man_create_new_world(SaveMan* sm)
{
    // The seed comes first because the start area is generated from it.
    procgen_man_seed(sm->procgen, 0);
    chunk_graph_generate_start_area(sm->chunk_graph);
    chunk_graph_mark_all_modified(sm->chunk_graph);
    chunk_graph_mark_all_unsaved(sm->chunk_graph);
}

// Loaded mirbos kept neither their paths nor their claims: each starts over.
static void save_man_set_all_idle(SaveMan* sm)
{
    DynArray<MirboRecord>& mirbos = sm->mirbo_man->mirbos;
    for (u64 i = 0; i < mirbos.count; i++) {
        // work runs parallel to mirbos: one index means the same mirbo in both.
        sm->mirbo_man->work.items[i].situation = SITUATION_REEVALUATE;
        mirbos.items[i].state = MIRBO_IDLE;
    }
    DynArray<MobBucket>& buckets = sm->mob_man->buckets;
    for (u64 b = 0; b < buckets.count; b++)
        for (u64 i = 0; i < buckets.items[b].count; i++)
            buckets.items[b].mobs[i].state = MIRBO_IDLE;
}

SaveLoadOutcome save_man_load(SaveMan* sm)
{
    if (save_man_load_saved_world(sm) == SAVE_LOAD_REFUSED)
        return SAVE_LOAD_REFUSED;
    // An unseeded generator is the sign that no world was loaded, whether none was there or it was
    // unusable.
    if (!sm->procgen->seeded)
        save_man_create_new_world(sm);
    if (sm->mirbo_man->mirbos.count == 0) {
        // The draw keeps the first mirbo where every new world has had it.
        rand_float();
        mirbo_man_create(sm->mirbo_man, MIRBO_FIRST_KIND);
    }
    // Comes after the creation above, so that a first mirbo made there is reset too.
    save_man_set_all_idle(sm);
    return SAVE_LOAD_SERVED;
}
