// Error reporting, message formatting, strings, number parsing, whole-file
// reading and writing, and hex conversion.
#pragma once

#include "base/qb_types.h"

// Logs "error: (<location>) <message>" as one line (base/qb_log.h). Any thread.
void util_error(const char* location, const char* message);

// A new 2048-byte heap string holding the formatted text, cut to 2047
// characters. The caller frees it.
char* util_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A heap copy of n bytes (the caller frees it; never null, also for n 0).
u8* util_copy_bytes(const void* bytes, u64 n);

// Prints an error located at "<module>:<line>" and frees the message.
void util_error_report(const char* module, int line, char* message);

// UTIL_ERROR_AT("qb_server_chunk_graph", 672, "bad chunk %d", i) reports at a
// fixed line; UTIL_ERROR("qb_util", ...) at the calling source line. The
// format is always a literal: outside text goes in as an argument.
// A fixed line is not a stale one: the world's, the terrain's and the
// managers' reports keep the locations their log lines have always had
// ("qb_server_world:235"), which an operator's log filters and the tests
// match, so they must not move whenever a file is edited. Every other
// report names the source line it comes from.
#define UTIL_ERROR_AT(module, line, ...) util_error_report((module), (line), util_format(__VA_ARGS__))
#define UTIL_ERROR(module, ...) UTIL_ERROR_AT((module), __LINE__, __VA_ARGS__)

// Strings.
u64 util_str_len(const char* s);
u64 util_str_nlen(const char* s, u64 n);
i32 util_str_cmp(const char* a, const char* b);
u64 util_str_prefix_len(const char* a, const char* b);
u64 util_str_copy(char* dst, const char* src);
u64 util_str_ncopy(char* dst, const char* src, u64 n);
u32 util_str_from_int(i32 v, char* dst);

// Word parsers of the console.
bool util_str_parse_word_int(const char* text, const char* word, i32* out);
bool util_str_parse_word_rest(const char* text, const char* word, const char** out);
i32 util_str_to_int(const char* text, i32* out);

// Token scanners and value parsers: read at most n bytes, return an index or -1.
i64 util_str_find_space(const char* text, i64 n);
i64 util_str_find_newline(const char* text, i64 n);
i64 util_str_skip_space(const char* text, i64 n);
i64 util_str_skip_newline(const char* text, i64 n);
// A number beyond its type's range is refused (-1), never wrapped: an
// integer outside i8 or i32, a float that would round to infinity in f32.
i64 util_str_parse_float(const char* text, i64 n, f32* out);
i64 util_str_parse_i8(const char* text, i64 n, i8* out);
i64 util_str_parse_i32(const char* text, i64 n, i32* out);
i64 util_str_parse_bool(const char* text, i64 n, u8* out);
i64 util_str_copy_token(const char* text, i64 n, char* dst);

// Files, relative to the working directory.
// Whether it can be opened for reading (opened without blocking, so a FIFO
// answers at once).
bool util_file_exists(const char* path);
// Whether a file, folder or anything else of that name may be there: false
// only when there is none (ENOENT, or ENOTDIR for a part of the path that is
// no folder). A name that cannot be looked at (permission denied on a folder
// of the path, an I/O error) may hide a file, so it answers true.
bool util_path_exists(const char* path);
bool util_dir_exists(const char* path);
bool util_dir_create(const char* path);
// An advisory lock that one process at a time holds on a folder: taken
// (flock, without waiting) on a descriptor of the folder itself, so that
// nothing is written into it. The system drops it when the descriptor is
// closed or the process ends, however it ends. Two descriptors of one process
// exclude each other as two processes do; a forked child shares its parent's
// (the descriptor is not passed on by exec). Any thread; the caller owns the
// descriptor.
enum UtilDirLockStatus : u8 {
    UTIL_DIR_NOT_LOCKED = 0,  // none taken (a zeroed record), or released
    UTIL_DIR_LOCKED = 1,      // fd holds the lock
    UTIL_DIR_LOCK_IN_USE = 2, // another descriptor holds it
    // No folder of that name (ENOENT, ENOTDIR).
    UTIL_DIR_LOCK_MISSING = 3,
    // It could not be opened or locked: error is the errno.
    UTIL_DIR_LOCK_FAILED = 4,
};
struct UtilDirLock {
    UtilDirLockStatus status;
    int fd; // the folder's descriptor while locked
    int error;
};
UtilDirLock util_dir_lock(const char* path);
// Ends a held lock (its descriptor closed) and leaves the record not
// locked; any other record is only reset.
void util_dir_unlock(UtilDirLock* lock);
// What the path leads to now (its links followed) beside a held lock's
// folder: that folder, by its device and inode, or not, since it was renamed
// away, replaced or removed. The held descriptor keeps its inode from being
// reused, so a folder made later never passes for it. Any thread; the lock
// must be held (UTIL_DIR_LOCKED).
enum UtilDirPlace : u8 {
    UTIL_DIR_PLACE_LOCKED = 0,       // the path leads to the locked folder
    UTIL_DIR_PLACE_OTHER_FOLDER = 1, // another folder
    UTIL_DIR_PLACE_NOT_A_FOLDER = 2, // a file, or anything else
    UTIL_DIR_PLACE_GONE = 3,         // nothing (ENOENT, ENOTDIR)
    // The path or the held folder could not be looked at: error is the errno.
    UTIL_DIR_PLACE_UNKNOWN = 4,
};
struct UtilDirPlaceResult {
    UtilDirPlace place;
    int error;
};
UtilDirPlaceResult util_dir_lock_place(const UtilDirLock* lock, const char* path);
// True only when every byte reached the disk and replaced the file whole:
// the bytes go to a temporary file beside it, which is synced and renamed
// over it. The temporary's name is one that nothing holds: a leftover of
// the same name (an earlier process of the same pid) is left and passed
// over. The folder's entry is durable only after util_dir_sync. A failure
// prints one line naming the temporary (or the rename) and the reason.
bool util_file_write(const char* path, const void* bytes, u64 n);
// Makes the folder's entries (files renamed into it) durable.
bool util_dir_sync(const char* path);
// Removes the temporary files that util_file_write calls interrupted by a
// crash left in the folder; returns how many.
u32 util_file_remove_temporaries(const char* dir);
// The same for the temporaries of one file, beside it; files of other names
// and anything that cannot be unlinked (a folder) are left.
u32 util_file_remove_temporaries_of(const char* path);
// The parts of util_file_write for writers that place several files at once:
// the bytes written to "<path><suffix>" (created or truncated) but not
// synced, its step reported to the hook under path; a failure removes that
// file again and prints nothing: errno says why, and the writer, which knows
// whether the same failure was told before, reports it. Then that file
// synced later (its step too under path); one sync of every file written on
// the folder's file system, with the folder's entries (syncfs: a writer of
// many files waits for the disk once, not once a file, but also for
// whatever else was written there); a rename; a removal. Each of these
// reports a failure with a line naming the path and the reason, and its step
// to the hook.
bool util_file_write_beside(const char* path, const char* suffix, const void* bytes, u64 n);
bool util_file_sync_beside(const char* path, const char* suffix);
bool util_file_system_sync(const char* dir);
bool util_file_rename(const char* from, const char* to);
bool util_file_remove(const char* path);

// The steps of util_file_write, util_dir_sync and the parts above, reported
// to a hook that only tests set (to stop a process at an exact step).
enum UtilFileStep : u8 {
    FILE_STEP_TEMP_WRITTEN = 0,
    FILE_STEP_TEMP_SYNCED = 1,
    FILE_STEP_RENAMED = 2,
    FILE_STEP_DIR_SYNCED = 3,
    FILE_STEP_REMOVED = 4,
    FILE_STEP_FILE_SYSTEM_SYNCED = 5,
};
typedef void (*UtilFileStepHook)(UtilFileStep step, const char* path);
void util_file_set_step_hook(UtilFileStepHook hook);
// Asked, when set, before util_file_write and util_file_write_beside create
// their file: a nonzero errno fails the open with it. For tests, which run as
// root, and root writes into a read-only folder.
typedef int (*UtilFileOpenFault)(const char* path);
void util_file_set_open_fault(UtilFileOpenFault fault);
// Regular files only. The buffer (the caller frees it) holds the size bytes
// and one terminator after them, which the size does not count.
bool util_file_read(const char* path, u8** out_bytes, u64* out_size);
enum UtilReadStatus : u8 {
    UTIL_READ_OK = 0,
    // There is a file, or something, that could not be opened.
    UTIL_READ_CANNOT_OPEN = 1,
    UTIL_READ_NOT_REGULAR = 2, // a FIFO, a folder, a device...
    UTIL_READ_TOO_LARGE = 3,
    UTIL_READ_FAILED = 4,
    // No such file (ENOENT, or ENOTDIR for a part of the path that is no
    // folder): the one outcome that says nothing is there.
    UTIL_READ_MISSING = 5,
};
struct UtilReadResult {
    UtilReadStatus status;
    // The errno of the call that failed: of the open, of the read, EISDIR
    // for a folder, EIO for a file that ended before its size; 0 for the
    // other outcomes.
    int error;
};
// util_file_read without lines, for files of at most max_size bytes: the
// file is opened without blocking and its type and size are checked before
// anything is allocated or read.
UtilReadResult util_file_read_bounded(const char* path, u64 max_size, u8** out_bytes, u64* out_size);
// The same for a name inside the folder of the descriptor dir_fd (openat):
// the file of that folder wherever it was moved since it was opened.
// AT_FDCWD reads a path, as util_file_read_bounded does.
UtilReadResult util_file_read_bounded_at(int dir_fd, const char* name, u64 max_size, u8** out_bytes,
                                         u64* out_size);
// A failed read's reason for a line: the strerror text of its error, or
// "not a regular file" for one without an error that was not too large.
const char* util_read_failure_text(UtilReadResult read);
// Floats separated by runs of ',', LF and CR; the caller frees the array.
bool util_file_read_csv_floats(const char* path, f32** out_values, u64* out_count);

// Memory for blocks that are written whole soon after: from 2 MiB on,
// aligned to 2 MiB and backed by huge pages where the kernel offers them, so
// that the first writes cost one page fault per 2 MiB instead of one per
// 4 KiB. Not zeroed; null when the allocation failed; released with free.
void* util_alloc_large(u64 bytes);

// Sizes and hex.
u32 util_str_format_size(u64 n, char* dst);
u8 util_hex_digit_value(char c);
char util_hex_digit_char(u8 v);
u8 util_hex_to_byte(const char* two);
void util_byte_to_hex(u8 b, char* out_two);
u8* util_hex_to_bytes(const char* text, u64 n);
char* util_bytes_to_hex(const u8* bytes, u64 n);
// The printers log their text (base/qb_log.h).
void util_print_bytes_hex(const u8* bytes, u64 n);
void util_print_hex_roundtrip(const char* text);
void util_print_padded(const char* text);
