#include "save/qb_server_save_commit.h"

#include "base/qb_util.h"
#include "save/qb_server_save_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

static const u32 SAVE_ASIDE_TRIES = 100000;
// A record names at most the world file and a chunk and a content file per
// region key, each of at most "region_-128_-128.content" and its newline.
static const u64 SAVE_COMMIT_NAME_MAX = 24;
static const u64 SAVE_COMMIT_RECORD_MAX = (1 + 2 * 65536) * (SAVE_COMMIT_NAME_MAX + 1);

void save_commit_init(SaveCommit* c, const char* folder)
{
    c->folder = folder;
    c->names = {};
    dyn_array_reserve(&c->names, 16);
}

void save_commit_free(SaveCommit* c)
{
    for (u64 i = 0; i < c->names.count; i++)
        free(c->names.items[i]);
    dyn_array_free(&c->names);
}

static char* save_commit_temp_path(const char* folder, const char* name)
{
    return util_format("%s/%s%s", folder, name, SAVE_TEMP_SUFFIX);
}

bool save_commit_stage(SaveCommit* c, const char* name, const u8* bytes, u64 n)
{
    char* path = util_format("%s/%s", c->folder, name);
    bool ok = util_file_write_beside(path, SAVE_TEMP_SUFFIX, bytes, n);
    free(path);
    if (ok)
        dyn_array_append(&c->names, util_format("%s", name));
    return ok;
}

void save_commit_abandon(SaveCommit* c)
{
    for (u64 i = 0; i < c->names.count; i++) {
        char* temp = save_commit_temp_path(c->folder, c->names.items[i]);
        util_file_remove(temp);
        free(temp);
    }
}

static bool save_commit_write_record(SaveCommit* c, const char* record)
{
    u64 n = 0;
    for (u64 i = 0; i < c->names.count; i++)
        n += util_str_len(c->names.items[i]) + 1;
    char* text = (char*)malloc(n + 1);
    if (!text)
        exit(1);
    u64 at = 0;
    for (u64 i = 0; i < c->names.count; i++) {
        u64 len = util_str_len(c->names.items[i]);
        memcpy(text + at, c->names.items[i], len);
        at += len;
        text[at++] = '\n';
    }
    bool ok = util_file_write(record, text, n);
    free(text);
    return ok;
}

// Renames every listed temporary that is still there over its file; a
// temporary already gone was placed before an interruption.
static bool save_commit_place(const char* folder, DynArray<char*>* names)
{
    bool ok = true;
    for (u64 i = 0; i < names->count; i++) {
        char* temp = save_commit_temp_path(folder, names->items[i]);
        char* path = util_format("%s/%s", folder, names->items[i]);
        if (util_path_exists(temp))
            ok = util_file_rename(temp, path) && ok;
        free(temp);
        free(path);
    }
    return ok;
}

// The renames are made durable before the record goes: a record removed
// ahead of its renames would let a crash undo part of them.
static bool save_commit_place_and_close(const char* folder, DynArray<char*>* names, const char* record)
{
    return save_commit_place(folder, names) && util_dir_sync(folder) && util_file_remove(record) &&
           util_dir_sync(folder);
}

SaveCommitResult save_commit_finish(SaveCommit* c)
{
    char* record = util_format("%s/%s", c->folder, SAVE_COMMIT_NAME);
    // The temporaries' entries are durable before the record names them.
    if (!util_dir_sync(c->folder) || !save_commit_write_record(c, record) || !util_dir_sync(c->folder)) {
        // A record that reached the folder but not the disk names files that
        // are gone after the next start's roll back: remove it too.
        if (util_path_exists(record))
            util_file_remove(record);
        save_commit_abandon(c);
        free(record);
        return SAVE_COMMIT_NOT_COMMITTED;
    }
    bool placed = save_commit_place_and_close(c->folder, &c->names, record);
    free(record);
    return placed ? SAVE_COMMIT_DONE : SAVE_COMMIT_UNFINISHED;
}

// ---------------------------------------------------------------------------
// Names

static bool save_is_region_file_name(const char* name)
{
    int rx = 0;
    int ry = 0;
    int end = 0;
    if (sscanf(name, "region_%d_%d.%n", &rx, &ry, &end) != 2 || end == 0)
        return false;
    if (rx < -128 || rx > 127 || ry < -128 || ry > 127)
        return false;
    const char* ext = name + end;
    if (strcmp(ext, "chunks") != 0 && strcmp(ext, "content") != 0)
        return false;
    // Only the writer's own spelling: no sign, zeros or spaces of its own.
    char* canonical = util_format("region_%d_%d.%s", rx, ry, ext);
    bool same = strcmp(canonical, name) == 0;
    free(canonical);
    return same;
}

bool save_is_file_name(const char* name)
{
    return strcmp(name, SAVE_WORLD_NAME) == 0 || save_is_region_file_name(name);
}

// "<save file name>.new": the name without the suffix, or null.
static char* save_temp_target(const char* name)
{
    u64 len = util_str_len(name);
    u64 suffix = sizeof(SAVE_TEMP_SUFFIX) - 1;
    if (len <= suffix || strcmp(name + len - suffix, SAVE_TEMP_SUFFIX) != 0)
        return nullptr;
    char* target = util_format("%.*s", (int)(len - suffix), name);
    if (save_is_file_name(target))
        return target;
    free(target);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Recovery

// Removes every save file temporary of the folder; returns how many.
static u32 save_commit_remove_temporaries(const char* folder)
{
    DIR* d = opendir(folder);
    if (!d)
        return 0;
    u32 removed = 0;
    while (dirent* entry = readdir(d)) {
        char* target = save_temp_target(entry->d_name);
        if (!target)
            continue;
        free(target);
        char* path = util_format("%s/%s", folder, entry->d_name);
        if (util_file_remove(path))
            removed++;
        free(path);
    }
    closedir(d);
    return removed;
}

// The record's names, each checked; false when it cannot be read or names
// anything but save files.
static bool save_commit_read_record(const char* record, DynArray<char*>* names, const char** reason)
{
    u8* bytes = nullptr;
    u64 size = 0;
    UtilReadStatus status = util_file_read_bounded(record, SAVE_COMMIT_RECORD_MAX, &bytes, &size);
    if (status != UTIL_READ_OK) {
        *reason = status == UTIL_READ_TOO_LARGE     ? "larger than a record can be"
                  : status == UTIL_READ_NOT_REGULAR ? "not a regular file"
                                                    : "cannot be read";
        return false;
    }
    bool ok = size == 0 || bytes[size - 1] == '\n';
    u64 start = 0;
    for (u64 i = 0; ok && i < size; i++) {
        if (bytes[i] != '\n')
            continue;
        bytes[i] = 0;
        const char* name = (const char*)bytes + start;
        ok = i - start <= SAVE_COMMIT_NAME_MAX && save_is_file_name(name);
        if (ok)
            dyn_array_append(names, util_format("%s", name));
        start = i + 1;
    }
    free(bytes);
    if (!ok)
        *reason = "names something other than save files";
    return ok;
}

static void save_free_names(DynArray<char*>* names)
{
    for (u64 i = 0; i < names->count; i++)
        free(names->items[i]);
    dyn_array_free(names);
}

static SaveRecoverResult save_commit_roll_forward(const char* folder, const char* record)
{
    DynArray<char*> names = {};
    dyn_array_reserve(&names, 16);
    const char* reason = nullptr;
    SaveRecoverResult result = SAVE_RECOVER_FAILED;
    if (!save_commit_read_record(record, &names, &reason)) {
        char* aside = save_set_aside(record);
        UTIL_ERROR("qb_server_save_man",
                   "commit record %s unusable (%s)%s%s: the folder may hold parts of two saves and is not "
                   "loaded",
                   record, reason, aside ? ", kept as " : "", aside ? aside : "");
        free(aside);
    } else if (!save_commit_place_and_close(folder, &names, record)) {
        UTIL_ERROR("qb_server_save_man", "an interrupted save could not be completed: %s is not loaded",
                   folder);
    } else {
        printf("save: an interrupted save was completed (%llu files)\n", (unsigned long long)names.count);
        fflush(stdout);
        result = SAVE_RECOVER_ROLLED_FORWARD;
    }
    save_free_names(&names);
    return result;
}

SaveRecoverResult save_commit_recover(const char* folder)
{
    char* record = util_format("%s/%s", folder, SAVE_COMMIT_NAME);
    SaveRecoverResult result = SAVE_RECOVER_CLEAN;
    if (util_path_exists(record))
        result = save_commit_roll_forward(folder, record);
    free(record);
    if (result == SAVE_RECOVER_FAILED)
        return result;
    // Temporaries that no record names belong to a save that never committed.
    u32 removed = save_commit_remove_temporaries(folder);
    if (removed > 0 && result == SAVE_RECOVER_CLEAN) {
        printf("save: an interrupted save was undone (%u files removed)\n", removed);
        fflush(stdout);
        result = SAVE_RECOVER_ROLLED_BACK;
    }
    if (removed > 0)
        util_dir_sync(folder);
    return result;
}

// ---------------------------------------------------------------------------
// Files kept aside

// "<path>.bad-N" with the first N that names nothing; null when none is free.
static char* save_aside_name(const char* path)
{
    for (u32 n = 1; n < SAVE_ASIDE_TRIES; n++) {
        char* aside = util_format("%s.bad-%u", path, n);
        if (!util_path_exists(aside))
            return aside;
        free(aside);
    }
    return nullptr;
}

// Syncs the folder that holds the path.
static bool save_sync_parent(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return util_dir_sync(".");
    char* parent = util_format("%.*s", (int)(slash - path), path);
    bool ok = util_dir_sync(parent);
    free(parent);
    return ok;
}

char* save_set_aside(const char* path)
{
    char* aside = save_aside_name(path);
    if (aside && rename(path, aside) == 0 && save_sync_parent(path))
        return aside;
    free(aside);
    return nullptr;
}

// A second name for the same bytes where the file system has links, a copy
// where it has not.
static bool save_copy_bytes(const char* from, const char* to)
{
    if (link(from, to) == 0)
        return true;
    u8* bytes = nullptr;
    u64 size = 0;
    if (!util_file_read(from, &bytes, &size))
        return false;
    bool ok = util_file_write(to, bytes, size);
    free(bytes);
    return ok;
}

char* save_keep_copy(const char* path)
{
    char* aside = save_aside_name(path);
    if (aside && save_copy_bytes(path, aside))
        return aside;
    free(aside);
    return nullptr;
}
