#include "save/qb_server_save_commit.h"

#include "base/qb_log.h"
#include "base/qb_util.h"
#include "save/qb_server_save_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

static const u32 SAVE_ASIDE_TRIES = 100000;
// A record names at most the world file and a chunk and a content file per
// region key, each of at most "region_-128_-128.content" with " <size>
// <16 hex digits>" and its newline, and ends with "end <count> <16 hex
// digits>" and its newline.
static const u64 SAVE_COMMIT_NAME_MAX = 24;
static const u64 SAVE_COMMIT_SUM_MAX = 1 + 20 + 1 + 16;
static const char SAVE_COMMIT_END_WORD[] = "end ";
static const u64 SAVE_COMMIT_END_MAX = 4 + 20 + 1 + 16 + 1;
static const u64 SAVE_COMMIT_RECORD_MAX =
    (1 + 2 * 65536) * (SAVE_COMMIT_NAME_MAX + SAVE_COMMIT_SUM_MAX + 1) + SAVE_COMMIT_END_MAX;
static const char SAVE_COMMIT_NOT_SAVE_FILES[] = "names something other than save files";
// "<path>.bad-N": a file kept out of the save's way.
static const char SAVE_ASIDE_SUFFIX[] = ".bad-";
// A save of up to this many files syncs each, one of more the folder's
// file system once: a sync a file waits for the disk once a file, one of
// the file system for all that any writer left unsynced there.
static const u64 SAVE_COMMIT_SYNC_EACH_MAX = 32;

void save_commit_init(SaveCommit* c, const char* folder, const UtilDirLock* held)
{
    c->folder = folder;
    c->held = *held;
    c->moved = {};
    c->staged = {};
    c->failed = {};
    c->added = {};
    dyn_array_reserve(&c->staged, 16);
}

static void save_commit_free_added(SaveCommit* c)
{
    for (u64 i = 0; i < c->added.count; i++) {
        free(c->added.items[i].name);
        free(c->added.items[i].bytes);
    }
    dyn_array_free(&c->added);
}

void save_commit_free(SaveCommit* c)
{
    save_commit_files_free(&c->staged);
    for (u64 i = 0; i < c->failed.count; i++)
        free(c->failed.items[i].path);
    dyn_array_free(&c->failed);
    save_commit_free_added(c);
}

static char* save_commit_temp_path(const char* folder, const char* name)
{
    return util_format("%s/%s%s", folder, name, SAVE_TEMP_SUFFIX);
}

bool save_commit_stage(SaveCommit* c, const char* name, const u8* bytes, u64 n)
{
    char* path = util_format("%s/%s", c->folder, name);
    bool ok = util_file_write_beside(path, SAVE_TEMP_SUFFIX, bytes, n);
    int code = errno;
    free(path);
    if (ok)
        dyn_array_append(&c->staged,
                         SaveCommitFile{util_format("%s", name), n, save_commit_checksum(bytes, n)});
    else
        dyn_array_append(&c->failed, SaveFailedFile{save_commit_temp_path(c->folder, name), code});
    return ok;
}

void save_commit_add(SaveCommit* c, const char* name, const u8* bytes, u64 n)
{
    dyn_array_append(&c->added, SaveAddedFile{util_format("%s", name), util_copy_bytes(bytes, n), n});
}

bool save_commit_stage_added(SaveCommit* c)
{
    bool ok = true;
    for (u64 i = 0; i < c->added.count; i++) {
        const SaveAddedFile& f = c->added.items[i];
        ok = save_commit_stage(c, f.name, f.bytes, f.n) && ok;
    }
    save_commit_free_added(c);
    return ok;
}

void save_commit_abandon(SaveCommit* c)
{
    for (u64 i = 0; i < c->staged.count; i++) {
        char* temp = save_commit_temp_path(c->folder, c->staged.items[i].name);
        util_file_remove(temp);
        free(temp);
    }
}

// Of the files' lines it makes the end line say which lines it closes: a
// record whose lines were changed after it was written is damaged too.
u64 save_commit_checksum(const u8* bytes, u64 n)
{
    u64 h = 0xCBF29CE484222325ull;
    for (u64 i = 0; i < n; i++)
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

static char* save_commit_end_line(const u8* names_text, u64 n, u64 count)
{
    return util_format("%s%llu %016llx\n", SAVE_COMMIT_END_WORD, (unsigned long long)count,
                       (unsigned long long)save_commit_checksum(names_text, n));
}

// "<name> <size> <checksum>" and its newline.
static char* save_commit_file_line(const SaveCommitFile* f)
{
    return util_format("%s %llu %016llx\n", f->name, (unsigned long long)f->size,
                       (unsigned long long)f->checksum);
}

char* save_commit_record_text(const DynArray<SaveCommitFile>* files, u64* n)
{
    u64 lines_size = 0;
    for (u64 i = 0; i < files->count; i++)
        lines_size += util_str_len(files->items[i].name) + SAVE_COMMIT_SUM_MAX + 1;
    char* text = (char*)malloc(lines_size + SAVE_COMMIT_END_MAX + 1);
    if (!text)
        exit(1);
    u64 at = 0;
    for (u64 i = 0; i < files->count; i++) {
        char* line = save_commit_file_line(&files->items[i]);
        u64 len = util_str_len(line);
        memcpy(text + at, line, len);
        free(line);
        at += len;
    }
    char* end = save_commit_end_line((const u8*)text, at, files->count);
    u64 end_len = util_str_len(end);
    memcpy(text + at, end, end_len + 1);
    free(end);
    *n = at + end_len;
    return text;
}

static bool save_commit_write_record(SaveCommit* c, const char* record)
{
    u64 n = 0;
    char* text = save_commit_record_text(&c->staged, &n);
    bool ok = util_file_write(record, text, n);
    free(text);
    return ok;
}

// The staged temporaries, bytes and entries, made durable.
static bool save_commit_sync_staged(SaveCommit* c)
{
    if (c->staged.count > SAVE_COMMIT_SYNC_EACH_MAX)
        return util_file_system_sync(c->folder);
    bool ok = true;
    for (u64 i = 0; i < c->staged.count && ok; i++) {
        char* path = util_format("%s/%s", c->folder, c->staged.items[i].name);
        ok = util_file_sync_beside(path, SAVE_TEMP_SUFFIX);
        free(path);
    }
    return ok && util_dir_sync(c->folder);
}

// Renames every listed temporary that is still there over its file; a
// temporary already gone (no such file) was placed before an interruption
// (a start checks that first: save_commit_check_files), and one that
// cannot be looked at is tried like one that is there.
static bool save_commit_place(const char* folder, const DynArray<SaveCommitFile>* files)
{
    bool ok = true;
    for (u64 i = 0; i < files->count; i++) {
        char* temp = save_commit_temp_path(folder, files->items[i].name);
        char* path = util_format("%s/%s", folder, files->items[i].name);
        if (util_path_exists(temp))
            ok = util_file_rename(temp, path) && ok;
        free(temp);
        free(path);
    }
    return ok;
}

// The renames are made durable before the record goes: a record removed
// ahead of its renames would let a crash undo part of them.
static bool save_commit_place_and_close(const char* folder, const DynArray<SaveCommitFile>* files,
                                        const char* record)
{
    return save_commit_place(folder, files) && util_dir_sync(folder) && util_file_remove(record) &&
           util_dir_sync(folder);
}

// Whether the folder's name still leads to the held folder (or no lock is
// held to tell by); where it leads otherwise goes to moved.
static bool save_commit_folder_in_place(SaveCommit* c)
{
    if (c->held.status != UTIL_DIR_LOCKED)
        return true;
    c->moved = util_dir_lock_place(&c->held, c->folder);
    return c->moved.place == UTIL_DIR_PLACE_LOCKED;
}

bool save_commit_committed(SaveCommitResult result)
{
    return result == SAVE_COMMIT_DONE || result == SAVE_COMMIT_UNFINISHED;
}

SaveCommitResult save_commit_finish(SaveCommit* c)
{
    // A folder moved while the files were staged may have taken some of
    // them, and its record would commit a part of a save there. Checked
    // before the sync too, whose failure in a moved folder would remove
    // temporaries by name from whatever is there now; and again after it,
    // which may take long, right before the record.
    if (!save_commit_folder_in_place(c))
        return SAVE_COMMIT_FOLDER_MOVED;
    // The temporaries are durable before the record names them.
    if (!save_commit_sync_staged(c)) {
        save_commit_abandon(c);
        return SAVE_COMMIT_NOT_COMMITTED;
    }
    if (!save_commit_folder_in_place(c))
        return SAVE_COMMIT_FOLDER_MOVED;
    char* record = util_format("%s/%s", c->folder, SAVE_COMMIT_NAME);
    if (!save_commit_write_record(c, record) || !util_dir_sync(c->folder)) {
        // A record that reached the folder but not the disk names files that
        // are gone after the next start's roll back: remove it too.
        if (util_path_exists(record))
            util_file_remove(record);
        save_commit_abandon(c);
        free(record);
        return SAVE_COMMIT_NOT_COMMITTED;
    }
    bool placed = save_commit_place_and_close(c->folder, &c->staged, record);
    free(record);
    return placed ? SAVE_COMMIT_DONE : SAVE_COMMIT_UNFINISHED;
}

// ---------------------------------------------------------------------------
// Names

bool save_is_file_name(const char* name)
{
    RegionKey key = 0;
    return strcmp(name, SAVE_WORLD_NAME) == 0 || save_region_file_of(name, &key) != SAVE_REGION_FILE_NONE;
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

// " <size> <checksum>" after a name, into the file's fields: false unless
// spelt as the writer spells it (no sign, zeros, capitals or spaces of its
// own, and a size that fits).
static bool save_commit_parse_sum(const u8* at, u64 n, SaveCommitFile* file)
{
    if (n > SAVE_COMMIT_SUM_MAX)
        return false;
    char text[SAVE_COMMIT_SUM_MAX + 1];
    memcpy(text, at, n);
    text[n] = 0;
    char* end = nullptr;
    file->size = strtoull(text, &end, 10);
    if (*end != ' ')
        return false;
    file->checksum = strtoull(end + 1, &end, 16);
    if (*end != 0)
        return false;
    char* line = save_commit_file_line(file);
    u64 name_len = util_str_len(file->name);
    // The line ends in its newline, which the text has not.
    bool same = util_str_len(line) == name_len + n + 1 && memcmp(line + name_len, text, n) == 0;
    free(line);
    return same;
}

// One file's line of n bytes (without its newline), checked and appended:
// null, or why the record cannot be trusted. form receives the line's.
static const char* save_commit_parse_line(const u8* line, u64 n, DynArray<SaveCommitFile>* files,
                                          SaveRecordForm* form)
{
    const u8* space = (const u8*)memchr(line, ' ', n);
    u64 name_len = space ? (u64)(space - line) : n;
    if (name_len > SAVE_COMMIT_NAME_MAX)
        return SAVE_COMMIT_NOT_SAVE_FILES;
    SaveCommitFile file = {util_format("%.*s", (int)name_len, (const char*)line), 0, 0};
    // A zero byte inside would shorten the name.
    if (util_str_len(file.name) != name_len || !save_is_file_name(file.name)) {
        free(file.name);
        return SAVE_COMMIT_NOT_SAVE_FILES;
    }
    *form = space ? SAVE_RECORD_SIZED : SAVE_RECORD_NAMES;
    if (space && !save_commit_parse_sum(space, n - name_len, &file)) {
        free(file.name);
        return "a file's size or checksum is malformed";
    }
    dyn_array_append(files, file);
    return nullptr;
}

// The files' lines of [0, n), each checked and appended, all of one form;
// null, or why the record cannot be trusted. How many name the world file.
static const char* save_commit_parse_files(const u8* bytes, u64 n, DynArray<SaveCommitFile>* files,
                                           SaveRecordForm* form, u64* world_lines)
{
    u64 start = 0;
    for (u64 i = 0; i < n; i++) {
        if (bytes[i] != '\n')
            continue;
        SaveRecordForm line_form = SAVE_RECORD_SIZED;
        if (const char* reason = save_commit_parse_line(bytes + start, i - start, files, &line_form))
            return reason;
        if (start > 0 && line_form != *form)
            return "mixes lines with and without sizes";
        *form = line_form;
        if (strcmp(files->items[files->count - 1].name, SAVE_WORLD_NAME) == 0)
            (*world_lines)++;
        start = i + 1;
    }
    return nullptr;
}

const char* save_commit_parse_record(const u8* bytes, u64 size, DynArray<SaveCommitFile>* files,
                                     SaveRecordForm* form)
{
    *form = SAVE_RECORD_SIZED;
    if (size == 0)
        return "empty";
    if (bytes[size - 1] != '\n')
        return "cut inside a line";
    u64 last = size - 1;
    while (last > 0 && bytes[last - 1] != '\n')
        last--;
    u64 word = sizeof(SAVE_COMMIT_END_WORD) - 1;
    bool has_end = size - last > word && memcmp(bytes + last, SAVE_COMMIT_END_WORD, word) == 0;
    u64 lines_size = has_end ? last : size;
    u64 before = files->count;
    u64 world_lines = 0;
    if (const char* reason = save_commit_parse_files(bytes, lines_size, files, form, &world_lines))
        return reason;
    if (!has_end) {
        bool whole_old_record = *form == SAVE_RECORD_NAMES && world_lines == 1 &&
                                strcmp(files->items[files->count - 1].name, SAVE_WORLD_NAME) == 0;
        return whole_old_record ? nullptr : "without its end line";
    }
    // The end line in its one spelling, for exactly these lines.
    char* expected = save_commit_end_line(bytes, lines_size, files->count - before);
    bool same = util_str_len(expected) == size - last && memcmp(expected, bytes + last, size - last) == 0;
    free(expected);
    return same ? nullptr : "its end line does not match its names";
}

void save_commit_files_free(DynArray<SaveCommitFile>* files)
{
    for (u64 i = 0; i < files->count; i++)
        free(files->items[i].name);
    dyn_array_free(files);
}

void save_names_free(DynArray<char*>* names)
{
    for (u64 i = 0; i < names->count; i++)
        free(names->items[i]);
    dyn_array_free(names);
}

// The record's files, each checked; null, or why it cannot be trusted.
static const char* save_commit_read_record(const char* record, DynArray<SaveCommitFile>* files,
                                           SaveRecordForm* form)
{
    u8* bytes = nullptr;
    u64 size = 0;
    UtilReadResult read = util_file_read_bounded(record, SAVE_COMMIT_RECORD_MAX, &bytes, &size);
    if (read.status == UTIL_READ_TOO_LARGE)
        return "larger than a record can be";
    if (read.status != UTIL_READ_OK)
        return util_read_failure_text(read);
    const char* reason = save_commit_parse_record(bytes, size, files, form);
    free(bytes);
    return reason;
}

// What the operator must do before the folder loads again.
static void save_commit_tell_operator(const char* folder, const char* record)
{
    log_line("save: to load %s again, check its files by hand against %s (each file it names, and its .new "
             "temporary where one is left), keep one whole save, then remove %s; until then every start "
             "refuses %s and saves nothing",
             folder, record, record, folder);
}

// A damaged record that an earlier build set aside (any name it could have
// been given, the first in name order); null when the folder holds none.
static char* save_commit_find_kept_record(const char* folder)
{
    DIR* d = opendir(folder);
    if (!d)
        return nullptr;
    char* kept_prefix = util_format("%s%s", SAVE_COMMIT_NAME, SAVE_ASIDE_SUFFIX);
    u64 prefix = util_str_len(kept_prefix);
    char* first = nullptr;
    while (dirent* entry = readdir(d)) {
        const char* name = entry->d_name;
        if (strncmp(name, kept_prefix, prefix) != 0 || (first && strcmp(name, first) >= 0))
            continue;
        free(first);
        first = util_format("%s", name);
    }
    closedir(d);
    free(kept_prefix);
    if (!first)
        return nullptr;
    char* path = util_format("%s/%s", folder, first);
    free(first);
    return path;
}

// Why the file in place is not the one its line names; null when it is.
static const char* save_commit_differs(const char* path, const SaveCommitFile* f)
{
    u8* bytes = nullptr;
    u64 size = 0;
    // Read no further than the size named: a larger file differs already.
    UtilReadResult read = util_file_read_bounded(path, f->size, &bytes, &size);
    if (read.status == UTIL_READ_TOO_LARGE)
        return "its size differs";
    if (read.status != UTIL_READ_OK)
        return util_read_failure_text(read);
    const char* reason = size != f->size                                    ? "its size differs"
                         : save_commit_checksum(bytes, size) != f->checksum ? "its bytes differ"
                                                                            : nullptr;
    free(bytes);
    return reason;
}

// Whether each named file's temporary holds the bytes its line names, or,
// where the temporary is gone, the file does, as a file renamed before an
// interruption does; false, with the refusal's lines, at the first that
// does not. Nothing is renamed before all are checked, so a refused folder
// stays as it was.
static bool save_commit_check_files(const char* folder, const char* record,
                                    const DynArray<SaveCommitFile>* files)
{
    const char* reason = nullptr;
    for (u64 i = 0; i < files->count && !reason; i++) {
        char* temp = save_commit_temp_path(folder, files->items[i].name);
        char* path = util_format("%s/%s", folder, files->items[i].name);
        if (util_path_exists(temp)) {
            reason = save_commit_differs(temp, &files->items[i]);
            if (reason)
                UTIL_ERROR(
                    SAVE_MODULE,
                    "an interrupted save could not be completed: %s is not the temporary that %s names "
                    "for %s (%s): the folder may hold parts of two saves and is not loaded",
                    temp, record, path, reason);
        } else {
            reason = save_commit_differs(path, &files->items[i]);
            if (reason)
                UTIL_ERROR(SAVE_MODULE,
                           "an interrupted save could not be completed: %s is gone and %s is not the file "
                           "that %s names (%s): the folder may hold parts of two saves and is not loaded",
                           temp, path, record, reason);
        }
        free(temp);
        free(path);
    }
    if (reason)
        save_commit_tell_operator(folder, record);
    return !reason;
}

// Whether the record may be rolled forward: it is whole, and each file it
// names has its temporary or holds the bytes named; false, with the
// refusal's lines, when not.
static bool save_commit_trusted(const char* folder, const char* record, DynArray<SaveCommitFile>* files)
{
    SaveRecordForm form = SAVE_RECORD_SIZED;
    if (const char* reason = save_commit_read_record(record, files, &form)) {
        UTIL_ERROR(SAVE_MODULE,
                   "commit record %s unusable (%s): the folder may hold parts of two saves and is not loaded",
                   record, reason);
        save_commit_tell_operator(folder, record);
        return false;
    }
    // A record of an earlier build names no bytes to check a file by.
    return form == SAVE_RECORD_NAMES || save_commit_check_files(folder, record, files);
}

static SaveRecoverResult save_commit_roll_forward(const char* folder, const char* record)
{
    DynArray<SaveCommitFile> files = {};
    dyn_array_reserve(&files, 16);
    SaveRecoverResult result = SAVE_RECOVER_FAILED;
    if (save_commit_trusted(folder, record, &files)) {
        if (save_commit_place_and_close(folder, &files, record)) {
            log_line("save: an interrupted save was completed (%llu files)", (unsigned long long)files.count);
            result = SAVE_RECOVER_ROLLED_FORWARD;
        } else {
            UTIL_ERROR(SAVE_MODULE, "an interrupted save could not be completed: %s is not loaded", folder);
        }
    }
    save_commit_files_free(&files);
    return result;
}

SaveRecoverResult save_commit_recover(const char* folder)
{
    // A damaged record that an earlier build set aside protects the folder
    // until the operator removes it: its temporaries are never rolled back.
    if (char* kept = save_commit_find_kept_record(folder)) {
        UTIL_ERROR(SAVE_MODULE,
                   "commit record %s was found damaged at an earlier start: the folder may hold parts of two "
                   "saves and is not loaded",
                   kept);
        save_commit_tell_operator(folder, kept);
        free(kept);
        return SAVE_RECOVER_FAILED;
    }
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
        log_line("save: an interrupted save was undone (%u files removed)", removed);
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
        char* aside = util_format("%s%s%u", path, SAVE_ASIDE_SUFFIX, n);
        if (!util_path_exists(aside))
            return aside;
        free(aside);
    }
    return nullptr;
}

bool save_sync_parent(const char* path)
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
