// Saving: the chunk files of the regions flagged unsaved, a content file per
// region with a mob or object bucket (or a held or flying entity) whose
// payload is not the one the folder holds, and the world file, which names
// them all. The save commits as one (qb_server_save_commit): every file is
// staged under a temporary name and all synced at once, the commit record
// makes them the save, and only then are they placed; a crash at any moment
// leaves one whole save, the old or the new.
//
// The world goes on while its save is on its way to the disk: the model
// thread takes every payload and packs it at the moment of the save, and
// the thread "SaveWriterThread" stages, commits and places the files. What
// the save changes in memory (the regions' unsaved flags, what the folder is
// known to hold) waits for its result, collected on the model thread.
#include "save/qb_server_save_man.h"

#include "base/qb_log.h"
#include "base/qb_thread.h"
#include "base/qb_util.h"
#include "net/qb_network_util.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_obj_man.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_clock.h"
#include "world/qb_server_zone_man.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

static u64 save_write_pair(u8* out)
{
    netutil_write_u32(SAVE_VERSION, out);
    netutil_write_u32(SAVE_REVISION, out + 4);
    return SAVE_PAIR_BYTES;
}

// A file of the folder that this run must not lose (one that loaded with
// dropped or lost records, or one its world file does not list) is kept
// whole as "<path>.bad-N" before its first replacement; false when no copy
// could be made, and then it is not replaced.
static bool save_man_keep_before_replacing(DynArray<char*>* kept, const char* path, const char* why)
{
    for (u64 i = 0; i < kept->count; i++) {
        if (strcmp(kept->items[i], path) != 0)
            continue;
        char* copy = save_keep_copy(path);
        if (!copy) {
            UTIL_ERROR(SAVE_MODULE, "save file %s %s and could not be kept: not replaced", path, why);
            return false;
        }
        log_line("save: %s %s, kept as %s before it is replaced", path, why, copy);
        free(copy);
        free(kept->items[i]);
        kept->items[i] = kept->items[--kept->count];
        return true;
    }
    return true;
}

// A file of the folder that could not be read nor set aside at its load:
// writing it would bury what it may hold, so its region's save skips it.
static bool save_man_leaves_alone(const SaveMan* sm, const char* name)
{
    char* path = save_folder_path(name);
    bool found = false;
    for (u64 i = 0; i < sm->left_alone.count && !found; i++)
        found = strcmp(sm->left_alone.items[i], path) == 0;
    free(path);
    return found;
}

// Packs the payload into file as the named file of the folder (its size in
// *size); false when the folder's file must not be replaced.
static bool save_man_pack(SaveMan* sm, const char* name, const u8* payload, u64 n, SaveBuffer* file,
                          int compress_fail_line, u64* size)
{
    char* path = save_folder_path(name);
    bool ok = save_man_keep_before_replacing(&sm->damaged, path, "loaded with losses") &&
              save_man_keep_before_replacing(&sm->unlisted, path, "not listed by its world file");
    free(path);
    if (ok)
        *size = save_file_pack(payload, n, file, compress_fail_line);
    return ok;
}

// Packs the payload and adds it to the save as the named file.
static bool save_man_stage(SaveMan* sm, SaveCommit* commit, const char* name, const u8* payload, u64 n,
                           SaveBuffer* file, int compress_fail_line)
{
    u64 size = 0;
    if (!save_man_pack(sm, name, payload, n, file, compress_fail_line, &size))
        return false;
    save_commit_add(commit, name, file->bytes, size);
    return true;
}

// A region whose chunk file a save stages, and its count of unsaved flaggings
// when its payload was taken: an edit made while the save is written keeps
// it unsaved.
struct SaveStagedRegion {
    i32 region;
    u32 marks;
};

// One payload buffer, sized by the largest unsaved region, serves every
// region; the staged regions are listed for clearing their flags once the
// save has committed.
static bool save_man_stage_chunk_files(SaveMan* sm, SaveCommit* commit, DynArray<SaveStagedRegion>* staged)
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
        char* name = save_region_name(cg->region_keys[r], SAVE_CHUNKS_EXT);
        if (save_man_leaves_alone(sm, name)) {
            free(name);
            continue;
        }
        u8* payload = sm->chunk_payload.bytes;
        u64 n = save_write_pair(payload);
        n += chunk_graph_serialize_region(cg, cg->region_keys[r], payload + n, largest);
        if (save_man_stage(sm, commit, name, payload, n, &sm->chunk_file, SAVE_LINE_COMPRESS_CHUNKS))
            dyn_array_append(staged, SaveStagedRegion{(i32)r, cg->region_unsaved_marks[r]});
        else
            ok = false;
        free(name);
    }
    return ok;
}

// Room for the largest content payload: a full bucket of each kind and every
// transit entry, which is stored with the region it lies in.
static u64 save_man_content_room(const SaveMan* sm)
{
    u64 mobs = MOB_BUCKET_SLOTS + sm->mob_man->transit.count;
    u64 objs = OBJ_BUCKET_SLOTS + sm->obj_man->transit.count;
    return save_content_payload_bytes(mobs, objs);
}

// The regions that get a content file, each once: the mob buckets' in bucket
// order, then the other regions of object buckets in bucket order, then
// those of held or flying mobs and objects. The world file lists them; seen
// receives them too.
static void save_man_content_keys(const SaveMan* sm, DynArray<RegionKey>* out, SaveKeySet* seen)
{
    const MobMan* mobs = sm->mob_man;
    const ObjMan* objs = sm->obj_man;
    dyn_array_reserve(out,
                      mobs->buckets.count + objs->buckets.count + mobs->transit.count + objs->transit.count);
    auto add = [&](RegionKey key) {
        if (save_key_set_insert(seen, key))
            dyn_array_append(out, key);
    };
    for (u64 b = 0; b < mobs->buckets.count; b++)
        add(chunk_graph_region_key_xy(mobs->buckets.items[b].rx, mobs->buckets.items[b].ry));
    for (u64 b = 0; b < objs->buckets.count; b++)
        add(chunk_graph_region_key_xy(objs->buckets.items[b].rx, objs->buckets.items[b].ry));
    for (u64 i = 0; i < mobs->transit.count; i++)
        add(voxel_pos_region(mobs->transit.mobs[i].pos));
    for (u64 i = 0; i < objs->transit.count; i++)
        add(voxel_pos_region(objs->transit.objs[i].pos));
}

// A content file a save staged, with its payload (owned), for noting what
// the folder holds once the save is in place.
struct SaveStagedContent {
    RegionKey key;
    SaveContentPayload payload;
};

// What a save is made of: the content files it lists, and the chunk and
// content files it staged.
struct SaveParts {
    DynArray<RegionKey> content_keys;
    SaveKeySet* content_key_set;
    DynArray<SaveStagedRegion> staged_regions;
    DynArray<SaveStagedContent> staged_content;
};

// A save on its way to the disk: its files packed by the model thread,
// written by the writer thread, which alone uses commit and world until it
// sets done.
struct SaveWrite {
    SaveCommit commit;
    SaveParts parts;
    SaveAddedFile world; // staged last, once every file it names is
    u8 packed;           // every file could be packed (none was refused)
    SaveCommitResult result;
    std::atomic<u8> done;
    std::thread thread;
};

static void save_parts_init(SaveParts* p, const SaveMan* sm)
{
    *p = SaveParts{};
    p->content_key_set = (SaveKeySet*)calloc(1, sizeof(SaveKeySet));
    if (!p->content_key_set)
        exit(1);
    save_man_content_keys(sm, &p->content_keys, p->content_key_set);
    dyn_array_reserve(&p->staged_regions, sm->chunk_graph->region_count);
    dyn_array_reserve(&p->staged_content, p->content_keys.count);
}

static void save_parts_free(SaveParts* p)
{
    for (u64 i = 0; i < p->staged_content.count; i++)
        free(p->staged_content.items[i].payload.bytes);
    dyn_array_free(&p->staged_content);
    dyn_array_free(&p->staged_regions);
    dyn_array_free(&p->content_keys);
    free(p->content_key_set);
}

// A content file the folder already holds with this payload is left alone:
// rewriting it would change no byte of the save. One moved or removed since
// (kept aside, or by hand) is written again.
static bool save_man_content_unchanged(const SaveMan* sm, RegionKey key, const u8* payload, u64 n)
{
    if (!save_man_content_in_folder_is(sm, key, payload, n))
        return false;
    char* path = save_region_path(key, SAVE_CONTENT_EXT);
    bool there = util_path_exists(path);
    free(path);
    return there;
}

static bool save_man_stage_content_files(SaveMan* sm, SaveCommit* commit, SaveParts* parts)
{
    save_buffer_reserve(&sm->content_payload, save_man_content_room(sm));
    bool ok = true;
    for (u64 k = 0; k < parts->content_keys.count; k++) {
        RegionKey key = parts->content_keys.items[k];
        char* name = save_region_name(key, SAVE_CONTENT_EXT);
        if (save_man_leaves_alone(sm, name)) {
            free(name);
            continue;
        }
        u8* payload = sm->content_payload.bytes;
        u64 n = save_write_pair(payload);
        n += mob_man_serialize_bucket(sm->mob_man, key, payload + n);
        n += obj_man_serialize_region(sm->obj_man, key, payload + n);
        if (save_man_content_unchanged(sm, key, payload, n)) {
            free(name);
            continue;
        }
        if (save_man_stage(sm, commit, name, payload, n, &sm->content_file, SAVE_LINE_COMPRESS_CONTENT))
            dyn_array_append(&parts->staged_content,
                             SaveStagedContent{key, {util_copy_bytes(payload, n), n}});
        else
            ok = false;
        free(name);
    }
    return ok;
}

static bool save_man_stage_world_file(SaveMan* sm, SaveAddedFile* world, const DynArray<RegionKey>* content)
{
    const ChunkGraph* cg = sm->chunk_graph;
    DynArray<RegionKey> regions = {};
    dyn_array_reserve(&regions, cg->region_count);
    for (u64 r = 0; r < cg->region_count; r++)
        if (cg->region_modified[r])
            dyn_array_append(&regions, cg->region_keys[r]);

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
    v.buckets = content->items;
    v.bucket_count = (u32)content->count;

    u64 predicted = save_world_size(&v);
    save_buffer_reserve(&sm->world_payload, predicted);
    u64 n = save_world_encode(&v, sm->world_payload.bytes);
    if (n != predicted)
        UTIL_ERROR_AT(SAVE_MODULE, SAVE_LINE_PREDICTED, "Saved more data than predicted");
    u64 size = 0;
    bool ok = save_man_pack(sm, SAVE_WORLD_NAME, sm->world_payload.bytes, n, &sm->world_file,
                            SAVE_LINE_COMPRESS_WORLD, &size);
    if (ok) {
        world->bytes = util_copy_bytes(sm->world_file.bytes, size);
        world->n = size;
    }
    dyn_array_free(&regions);
    return ok;
}

// A save of this run that committed but could not place every file is
// completed before the next one stages anything.
static bool save_man_finish_earlier_save()
{
    char* record = save_folder_path(SAVE_COMMIT_NAME);
    bool pending = util_path_exists(record);
    free(record);
    return !pending || save_commit_recover(SAVE_FOLDER) != SAVE_RECOVER_FAILED;
}

// Every file is packed and, on the writer, tried and reported; the world
// file only when the others could be.
static bool save_man_pack_all(SaveMan* sm, SaveWrite* w)
{
    bool ok = save_man_stage_chunk_files(sm, &w->commit, &w->parts.staged_regions);
    ok = save_man_stage_content_files(sm, &w->commit, &w->parts) && ok;
    return ok && save_man_stage_world_file(sm, &w->world, &w->parts.content_keys);
}

// What the folder holds of the content files once a save's fate is known.
// Placed: the staged payloads, and nothing for a region the new world file
// no longer lists. Committed but not placed: the staged files may be the
// old or the new ones until the next save completes them, so each is
// written again. Not committed (a failure, or a folder moved meanwhile): its
// files are as they were.
static void save_man_note_content_placed(SaveMan* sm, SaveParts* parts, SaveCommitResult result)
{
    if (!save_commit_committed(result))
        return;
    for (u64 i = 0; i < parts->staged_content.count; i++)
        save_man_forget_content_in_folder(sm, parts->staged_content.items[i].key);
    if (result != SAVE_COMMIT_DONE)
        return;
    for (u32 key = 0; sm->content_in_folder && key < SAVE_REGION_KEYS; key++)
        if (!save_key_set_contains(parts->content_key_set, (RegionKey)key))
            save_man_forget_content_in_folder(sm, (RegionKey)key);
    for (u64 i = 0; i < parts->staged_content.count; i++) {
        const SaveStagedContent& c = parts->staged_content.items[i];
        save_man_note_content_in_folder(sm, c.key, c.payload.bytes, c.payload.n);
    }
}

// The reason that the failed files from the first not named share, or
// "various reasons".
static const char* save_failures_reason(const DynArray<SaveFailedFile>* failed, u64 from)
{
    int code = failed->items[from].code;
    for (u64 i = from + 1; i < failed->count; i++)
        if (failed->items[i].code != code)
            return "various reasons";
    return strerror(code);
}

// The first failed files get a line each and the rest one together, unless
// the save fails as the last one did: a folder that cannot be written then
// costs one line a while, not one per file and save.
static void save_man_report_failures(SaveMan* sm, const DynArray<SaveFailedFile>* failed)
{
    int code = failed->count > 0 ? failed->items[0].code : 0;
    bool repeated = code != 0 && code == sm->failing_code;
    sm->failing_code = code;
    if (code == 0)
        return;
    f64 now = sm->clock_ms();
    if (!repeated) {
        u64 shown = failed->count < SAVE_FAILURES_SHOWN ? failed->count : SAVE_FAILURES_SHOWN;
        for (u64 i = 0; i < shown; i++)
            UTIL_ERROR(SAVE_MODULE, "failed to write %s: %s", failed->items[i].path,
                       strerror(failed->items[i].code));
        if (failed->count > shown)
            UTIL_ERROR(SAVE_MODULE, "failed to write %llu more files: %s",
                       (unsigned long long)(failed->count - shown), save_failures_reason(failed, shown));
    } else if (now - sm->failure_told_ms >= SAVE_FAILURE_REPEAT_MS) {
        UTIL_ERROR(SAVE_MODULE, "the save failed again: %llu file%s not written (%s)",
                   (unsigned long long)failed->count, failed->count == 1 ? "" : "s", strerror(code));
    } else {
        return;
    }
    sm->failure_told_ms = now;
}

// The writer thread's part: every file staged, then the world file, then the
// commit; a save with any file missing leaves the folder as it was.
static void save_write_run(SaveWrite* w)
{
    thread_set_name("SaveWriterThread");
    bool ok = save_commit_stage_added(&w->commit) && w->packed;
    if (ok)
        ok = save_commit_stage(&w->commit, SAVE_WORLD_NAME, w->world.bytes, w->world.n);
    if (ok) {
        w->result = save_commit_finish(&w->commit);
    } else {
        save_commit_abandon(&w->commit);
        w->result = SAVE_COMMIT_NOT_COMMITTED;
    }
    w->done.store(1, std::memory_order_release);
}

static void save_write_free(SaveWrite* w)
{
    free(w->world.bytes);
    save_parts_free(&w->parts);
    save_commit_free(&w->commit);
    delete w;
}

// Whether a save failing for the folder's sake tells it now: the first of
// its kind, or the first once SAVE_FAILURE_REPEAT_MS have passed since the
// last line, as a failure's lines do.
static bool save_man_tells_folder_failure(SaveMan* sm, int code)
{
    f64 now = sm->clock_ms();
    bool tell = sm->failing_code != code || now - sm->failure_told_ms >= SAVE_FAILURE_REPEAT_MS;
    if (tell)
        sm->failure_told_ms = now;
    sm->failing_code = code;
    return tell;
}

static const char* save_folder_place_text(UtilDirPlaceResult at)
{
    switch (at.place) {
    case UTIL_DIR_PLACE_OTHER_FOLDER:
        return "another folder is in its place";
    case UTIL_DIR_PLACE_NOT_A_FOLDER:
        return "something that is not a folder is in its place";
    case UTIL_DIR_PLACE_GONE:
        return "it is gone";
    default:
        return strerror(at.error);
    }
}

// What the held folder's save of this run held and what memory holds since
// are both still whole: the operator chooses which goes on.
static void save_man_tell_folder_moved(SaveMan* sm, UtilDirPlaceResult at)
{
    if (!save_man_tells_folder_failure(sm, SAVE_FAILING_FOLDER_MOVED))
        return;
    UTIL_ERROR(SAVE_MODULE,
               "save folder %s is no longer the folder this server opened (%s): nothing was saved, and the "
               "changes since the last save are kept in memory; put that folder back as %s and save again, "
               "or quit and start the server again, which loses those changes",
               SAVE_FOLDER, save_folder_place_text(at), SAVE_FOLDER);
}

// A folder made after the start is held by the first save that finds it;
// one that another server took first is never written, nor is a folder in
// the place of the held one. Their lines follow the failures' repeat rule.
// A folder that could not be locked has nothing to be told by and is
// written as before.
static bool save_man_folder_is_ours(SaveMan* sm)
{
    if (!save_man_hold_folder(sm)) {
        if (save_man_tells_folder_failure(sm, EWOULDBLOCK))
            UTIL_ERROR(SAVE_MODULE,
                       "save folder %s is in use by another server: this server does not save into it",
                       SAVE_FOLDER);
        return false;
    }
    if (sm->folder_lock.status != UTIL_DIR_LOCKED)
        return true;
    UtilDirPlaceResult at = util_dir_lock_place(&sm->folder_lock, SAVE_FOLDER);
    if (at.place == UTIL_DIR_PLACE_LOCKED)
        return true;
    save_man_tell_folder_moved(sm, at);
    return false;
}

SaveOutcome save_man_save_begin(SaveMan* sm)
{
    if (sm->writing)
        return SAVE_OUTCOME_WRITING;
    if (sm->saving_refused) {
        UTIL_ERROR(SAVE_MODULE, "this run saves nothing: the save folder is kept as it was");
        return SAVE_OUTCOME_FAILED;
    }
    if (!save_man_folder_is_ours(sm) || !save_man_finish_earlier_save())
        return SAVE_OUTCOME_FAILED;
    SaveWrite* w = new SaveWrite{};
    save_commit_init(&w->commit, SAVE_FOLDER, &sm->folder_lock);
    save_parts_init(&w->parts, sm);
    w->packed = save_man_pack_all(sm, w) ? 1 : 0;
    w->thread = std::thread(save_write_run, w);
    sm->writing = w;
    return SAVE_OUTCOME_WRITING;
}

// The written save's result applied on the model thread.
static SaveOutcome save_man_save_finish(SaveMan* sm)
{
    SaveWrite* w = sm->writing;
    w->thread.join();
    sm->writing = nullptr;
    save_man_report_failures(sm, &w->commit.failed);
    if (w->result == SAVE_COMMIT_FOLDER_MOVED)
        save_man_tell_folder_moved(sm, w->commit.moved);
    // Committed: the regions' files are part of the save, placed now or by
    // the next save or start. Until they are in place a region stays
    // unsaved, so that it cannot leave memory for a file not yet there; one
    // edited since its payload was taken stays unsaved for the next save.
    ChunkGraph* cg = sm->chunk_graph;
    for (u64 i = 0; w->result == SAVE_COMMIT_DONE && i < w->parts.staged_regions.count; i++) {
        SaveStagedRegion staged = w->parts.staged_regions.items[i];
        if (cg->region_unsaved_marks[staged.region] == staged.marks)
            chunk_graph_set_region_unsaved(cg, staged.region, 0);
    }
    save_man_note_content_placed(sm, &w->parts, w->result);
    SaveOutcome outcome = save_commit_committed(w->result) ? SAVE_OUTCOME_SAVED : SAVE_OUTCOME_FAILED;
    save_write_free(w);
    return outcome;
}

SaveOutcome save_man_save_poll(SaveMan* sm)
{
    if (!sm->writing)
        return SAVE_OUTCOME_NONE;
    if (!sm->writing->done.load(std::memory_order_acquire))
        return SAVE_OUTCOME_WRITING;
    return save_man_save_finish(sm);
}

SaveOutcome save_man_save_wait(SaveMan* sm)
{
    return sm->writing ? save_man_save_finish(sm) : SAVE_OUTCOME_NONE;
}

void save_man_tell_next_failure(SaveMan* sm)
{
    // A failure that follows none is told in full.
    sm->failing_code = 0;
}

bool save_man_saving(const SaveMan* sm)
{
    return sm->writing != nullptr;
}

bool save_man_save(SaveMan* sm)
{
    save_man_save_wait(sm);
    SaveOutcome outcome = save_man_save_begin(sm);
    if (outcome == SAVE_OUTCOME_WRITING)
        outcome = save_man_save_wait(sm);
    return outcome == SAVE_OUTCOME_SAVED;
}
