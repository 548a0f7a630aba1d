#include "base/qb_util.h"

#include "base/qb_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const u64 UTIL_FORMAT_SIZE = 2048;

void util_error(const char* location, const char* message)
{
    log_line("error: (%s) %s", location, message);
}

char* util_format(const char* format, ...)
{
    char* text = (char*)malloc(UTIL_FORMAT_SIZE);
    if (!text)
        exit(1);
    va_list args;
    va_start(args, format);
    vsnprintf(text, UTIL_FORMAT_SIZE, format, args);
    va_end(args);
    return text;
}

u8* util_copy_bytes(const void* bytes, u64 n)
{
    u8* copy = (u8*)malloc(n > 0 ? n : 1);
    if (!copy)
        exit(1);
    if (n > 0)
        memcpy(copy, bytes, n);
    return copy;
}

void util_error_report(const char* module, int line, char* message)
{
    char location[128];
    snprintf(location, sizeof(location), "%s:%d", module, line);
    util_error(location, message);
    free(message);
}

// ---------------------------------------------------------------------------
// Strings

u64 util_str_len(const char* s)
{
    u64 n = 0;
    while (s[n])
        n++;
    return n;
}

u64 util_str_nlen(const char* s, u64 n)
{
    for (u64 i = 0; i < n; i++) {
        if (!s[i])
            return i;
    }
    return n;
}

i32 util_str_cmp(const char* a, const char* b)
{
    if (a == b)
        return 0;
    for (u64 i = 0;; i++) {
        if (a[i] != b[i] || !a[i])
            return (i32)(i8)b[i] - (i32)(i8)a[i];
    }
}

u64 util_str_prefix_len(const char* a, const char* b)
{
    if (!a || !b)
        return 0;
    u64 n = 0;
    while (a[n] && a[n] == b[n])
        n++;
    return n;
}

u64 util_str_copy(char* dst, const char* src)
{
    u64 n = 0;
    while ((dst[n] = src[n]))
        n++;
    return n;
}

u64 util_str_ncopy(char* dst, const char* src, u64 n)
{
    for (u64 i = 0; i < n; i++) {
        dst[i] = src[i];
        if (!src[i])
            return i;
    }
    if (n > 0)
        dst[n] = 0;
    return n;
}

u32 util_str_from_int(i32 v, char* dst)
{
    // The magnitude is taken unsigned so that INT32_MIN has one too.
    u32 magnitude = v < 0 ? 0u - (u32)v : (u32)v;
    char digits[10];
    u32 count = 0;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    u32 len = 0;
    if (v < 0)
        dst[len++] = '-';
    while (count)
        dst[len++] = digits[--count];
    dst[len] = 0;
    return len;
}

// ---------------------------------------------------------------------------
// Word parsers

static bool util_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits accumulate unsigned, so a long number wraps instead of
// overflowing a signed type; the caller negates and narrows the result.
static u32 util_accumulate_digits_u32(const char* text, i64 n, i64* index)
{
    u32 value = 0;
    while (*index < n && util_is_digit(text[*index])) {
        value = value * 10u + (u32)(text[*index] - '0');
        (*index)++;
    }
    return value;
}

// The word at the start of text, then one space: returns the index after
// that space, or -1.
static i64 util_match_word_space(const char* text, const char* word)
{
    u64 len = util_str_len(word);
    for (u64 i = 0; i < len; i++) {
        if (text[i] != word[i])
            return -1;
    }
    if (text[len] != ' ')
        return -1;
    return (i64)len + 1;
}

static i64 util_skip_spaces_only(const char* text, i64 i)
{
    while (text[i] == ' ')
        i++;
    return i;
}

bool util_str_parse_word_int(const char* text, const char* word, i32* out)
{
    i64 i = util_match_word_space(text, word);
    if (i < 0)
        return false;
    i = util_skip_spaces_only(text, i);
    bool negative = false;
    if (text[i] == '-') {
        if (text[i + 1] < '1' || text[i + 1] > '9')
            return false;
        negative = true;
        i++;
    }
    u32 value = util_accumulate_digits_u32(text, INT64_MAX, &i);
    *out = (i32)(negative ? 0u - value : value);
    return true;
}

bool util_str_parse_word_rest(const char* text, const char* word, const char** out)
{
    i64 i = util_match_word_space(text, word);
    if (i < 0)
        return false;
    i = util_skip_spaces_only(text, i);
    if (!text[i])
        return false;
    *out = text + i;
    return true;
}

i32 util_str_to_int(const char* text, i32* out)
{
    i64 i = 0;
    bool negative = false;
    if (text[0] == '-') {
        if (text[1] < '1' || text[1] > '9')
            return 0;
        negative = true;
        i = 1;
    }
    u32 value = util_accumulate_digits_u32(text, INT64_MAX, &i);
    *out = (i32)(negative ? 0u - value : value);
    return (i32)(i + 1);
}

// ---------------------------------------------------------------------------
// Token scanners and value parsers

static bool util_is_space(char c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

static bool util_is_newline(char c)
{
    return c == 0 || c == '\n' || c == '\r';
}

i64 util_str_find_space(const char* text, i64 n)
{
    for (i64 i = 0; i < n; i++) {
        if (util_is_space(text[i]))
            return i;
    }
    return -1;
}

i64 util_str_find_newline(const char* text, i64 n)
{
    for (i64 i = 0; i < n; i++) {
        if (util_is_newline(text[i]))
            return i;
    }
    return -1;
}

i64 util_str_skip_space(const char* text, i64 n)
{
    for (i64 i = 0; i < n; i++) {
        if (!util_is_space(text[i]))
            return i;
    }
    return -1;
}

i64 util_str_skip_newline(const char* text, i64 n)
{
    for (i64 i = 0; i < n; i++) {
        if (!util_is_newline(text[i]))
            return i;
    }
    return -1;
}

// f32 holds about 7 significant digits; later fraction digits change nothing
// and would overflow the 64-bit divisor (10^19 is the largest that fits).
static const u32 UTIL_FLOAT_MAX_FRACTION_DIGITS = 19;
// Half an f32 step above its largest value: from here on a value rounds to
// infinity.
static const double UTIL_F32_ROUNDS_TO_INFINITY = 0x1.ffffffp127;

i64 util_str_parse_float(const char* text, i64 n, f32* out)
{
    i64 i = 0;
    bool negative = false;
    if (i < n && text[i] == '-') {
        negative = true;
        i++;
    }
    bool any_digit = false;
    // A whole part past u64 goes on in a double: f32 reaches about 3.4e38,
    // and a wrapped u64 would be a value nobody wrote.
    u64 whole = 0;
    bool wide = false;
    double wide_whole = 0.0;
    while (i < n && util_is_digit(text[i])) {
        u64 digit = (u64)(text[i] - '0');
        if (!wide && whole > (UINT64_MAX - digit) / 10u) {
            wide = true;
            wide_whole = (double)whole;
        }
        if (wide)
            wide_whole = wide_whole * 10.0 + (double)digit;
        else
            whole = whole * 10u + digit;
        any_digit = true;
        i++;
    }
    u64 fraction = 0;
    u64 divisor = 1;
    if (i < n && text[i] == '.') {
        i++;
        u32 fraction_digits = 0;
        while (i < n && util_is_digit(text[i])) {
            if (fraction_digits < UTIL_FLOAT_MAX_FRACTION_DIGITS) {
                fraction = fraction * 10u + (u64)(text[i] - '0');
                divisor *= 10u;
                fraction_digits++;
            }
            any_digit = true;
            i++;
        }
    }
    if (!any_digit || (wide && wide_whole >= UTIL_F32_ROUNDS_TO_INFINITY))
        return -1;
    f32 value = (wide ? (f32)wide_whole : (f32)whole) + (f32)fraction / (f32)divisor;
    *out = negative ? -value : value;
    return i;
}

// Optional '-', then at least one digit, within [min, max]: a number outside
// is refused (-1), never wrapped into the type.
static i64 util_parse_int_in_range(const char* text, i64 n, i32 min, i32 max, i32* out)
{
    i64 i = 0;
    bool negative = false;
    if (i < n && text[i] == '-') {
        negative = true;
        i++;
    }
    const i64 first_digit = i;
    const u64 limit = negative ? (u64)(-(i64)min) : (u64)max;
    // Refused as soon as it passes limit, the magnitude never exceeds
    // 10 * limit + 9, far inside u64.
    u64 magnitude = 0;
    while (i < n && util_is_digit(text[i])) {
        magnitude = magnitude * 10u + (u64)(text[i] - '0');
        if (magnitude > limit)
            return -1;
        i++;
    }
    if (i == first_digit)
        return -1;
    *out = (i32)(negative ? -(i64)magnitude : (i64)magnitude);
    return i;
}

i64 util_str_parse_i8(const char* text, i64 n, i8* out)
{
    i32 value = 0;
    i64 end = util_parse_int_in_range(text, n, INT8_MIN, INT8_MAX, &value);
    if (end >= 0)
        *out = (i8)value;
    return end;
}

i64 util_str_parse_i32(const char* text, i64 n, i32* out)
{
    i32 value = 0;
    i64 end = util_parse_int_in_range(text, n, INT32_MIN, INT32_MAX, &value);
    if (end >= 0)
        *out = value;
    return end;
}

static bool util_starts_with(const char* text, i64 n, const char* word, i64 len)
{
    if (n < len)
        return false;
    for (i64 i = 0; i < len; i++) {
        if (text[i] != word[i])
            return false;
    }
    return true;
}

i64 util_str_parse_bool(const char* text, i64 n, u8* out)
{
    struct BoolWord {
        const char* word;
        i64 len;
        u8 value;
    };
    static const BoolWord words[] = {
        {"false", 5, 0}, {"no", 2, 0}, {"0", 1, 0}, {"true", 4, 1}, {"yes", 3, 1}, {"1", 1, 1},
    };
    for (const BoolWord& w : words) {
        if (util_starts_with(text, n, w.word, w.len)) {
            *out = w.value;
            return w.len;
        }
    }
    return -1;
}

i64 util_str_copy_token(const char* text, i64 n, char* dst)
{
    i64 end = util_str_find_space(text, n);
    if (end < 0)
        return -1;
    for (i64 i = 0; i < end; i++)
        dst[i] = text[i];
    dst[end] = 0;
    return end - 1;
}

// ---------------------------------------------------------------------------
// Files

// Without O_NONBLOCK an open of a FIFO waits for a writer.
static int util_open_read_nonblocking(int dir_fd, const char* name)
{
    return openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool util_file_exists(const char* path)
{
    int fd = util_open_read_nonblocking(AT_FDCWD, path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

static bool util_write_all(int fd, const u8* bytes, u64 n)
{
    while (n > 0) {
        ssize_t written = write(fd, bytes, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO; // a regular file that takes no byte: nothing better to say
        if (written <= 0)
            return false;
        bytes += written;
        n -= (u64)written;
    }
    return true;
}

static bool util_error_means_missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool util_path_exists(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0 || !util_error_means_missing(errno);
}

bool util_dir_exists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool util_dir_create(const char* path)
{
    if (mkdir(path, 0777) == 0)
        return true;
    UTIL_ERROR("qb_util", "failed to create folder %s", path);
    return false;
}

UtilDirLock util_dir_lock(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        return {util_error_means_missing(code) ? UTIL_DIR_LOCK_MISSING : UTIL_DIR_LOCK_FAILED, -1, code};
    }
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return {UTIL_DIR_LOCKED, fd, 0};
    int code = errno;
    close(fd);
    return {code == EWOULDBLOCK ? UTIL_DIR_LOCK_IN_USE : UTIL_DIR_LOCK_FAILED, -1, code};
}

void util_dir_unlock(UtilDirLock* lock)
{
    if (lock->status == UTIL_DIR_LOCKED)
        close(lock->fd);
    *lock = UtilDirLock{};
}

UtilDirPlaceResult util_dir_lock_place(const UtilDirLock* lock, const char* path)
{
    struct stat held;
    if (fstat(lock->fd, &held) != 0)
        return {UTIL_DIR_PLACE_UNKNOWN, errno};
    struct stat now;
    if (stat(path, &now) != 0) {
        int code = errno;
        return {util_error_means_missing(code) ? UTIL_DIR_PLACE_GONE : UTIL_DIR_PLACE_UNKNOWN, code};
    }
    if (!S_ISDIR(now.st_mode))
        return {UTIL_DIR_PLACE_NOT_A_FOLDER, 0};
    bool same = now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    return {same ? UTIL_DIR_PLACE_LOCKED : UTIL_DIR_PLACE_OTHER_FOLDER, 0};
}

static std::atomic<UtilFileStepHook> gfile_step_hook{nullptr};

void util_file_set_step_hook(UtilFileStepHook hook)
{
    gfile_step_hook.store(hook);
}

static void util_file_step(UtilFileStep step, const char* path)
{
    UtilFileStepHook hook = gfile_step_hook.load();
    if (hook)
        hook(step, path);
}

static std::atomic<UtilFileOpenFault> gfile_open_fault{nullptr};

void util_file_set_open_fault(UtilFileOpenFault fault)
{
    gfile_open_fault.store(fault);
}

// Creates a file for writing, or fails with the test's fault in errno.
static int util_open_for_writing(const char* path, int flags)
{
    UtilFileOpenFault fault = gfile_open_fault.load();
    int code = fault ? fault(path) : 0;
    if (code != 0) {
        errno = code;
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
}

// Temporary names are "<target>.tmp.<pid>.<serial>".
static const char UTIL_TEMP_MARK[] = ".tmp.";

// Writes an opened file; the step goes to the hook under the target's name.
static bool util_write_reported(int fd, const void* bytes, u64 n, const char* target)
{
    bool ok = util_write_all(fd, (const u8*)bytes, n);
    if (ok)
        util_file_step(FILE_STEP_TEMP_WRITTEN, target);
    return ok;
}

// When a file's bytes must be on the disk: before util_file_write renames
// it, or later, when a writer of many files syncs them together.
enum UtilTempSync : u8 {
    UTIL_TEMP_SYNC_NOW = 0,
    UTIL_TEMP_SYNC_LATER = 1,
};

// Writes the bytes to the file it creates (or truncates) at temp, syncs it
// when asked, and closes it; on failure the file is removed again and errno
// says why (the first failure, not the close or the removal after it).
static bool util_write_temp(const char* temp, int flags, const void* bytes, u64 n, const char* target,
                            UtilTempSync sync)
{
    int fd = util_open_for_writing(temp, flags);
    if (fd < 0)
        return false;
    bool ok = util_write_reported(fd, bytes, n, target);
    if (ok && sync == UTIL_TEMP_SYNC_NOW) {
        ok = fsync(fd) == 0;
        if (ok)
            util_file_step(FILE_STEP_TEMP_SYNCED, target);
    }
    int code = ok ? 0 : errno;
    if (close(fd) != 0 && code == 0)
        code = errno;
    if (code == 0)
        return true;
    unlink(temp);
    errno = code;
    return false;
}

// How many names util_file_write tries for its temporary: a name can be
// taken by the leftover of an earlier process with the same pid (a
// container's first process is always pid 1), which is passed over.
static const u32 UTIL_TEMP_NAME_TRIES = 64;

// Creates, writes and syncs the temporary of path under the first name that
// nothing holds (never one that is there: it may be another writer's); the
// name tried last goes to *temp_path (the caller frees it).
static bool util_write_new_temp(const char* path, const void* bytes, u64 n, char** temp_path)
{
    static std::atomic<u32> gtemp_counter{0};
    *temp_path = nullptr;
    for (u32 i = 0; i < UTIL_TEMP_NAME_TRIES; i++) {
        free(*temp_path);
        *temp_path =
            util_format("%s%s%d.%u", path, UTIL_TEMP_MARK, (int)getpid(), gtemp_counter.fetch_add(1));
        if (util_write_temp(*temp_path, O_EXCL, bytes, n, path, UTIL_TEMP_SYNC_NOW))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The bytes go to a temporary file beside the target, which is then renamed
// over it: a crash or a full disk never leaves a truncated file behind.
bool util_file_write(const char* path, const void* bytes, u64 n)
{
    char* temp_path = nullptr;
    bool ok = util_write_new_temp(path, bytes, n, &temp_path);
    if (!ok) {
        UTIL_ERROR("qb_util", "failed to write file %s: %s", temp_path, strerror(errno));
    } else if (rename(temp_path, path) != 0) {
        UTIL_ERROR("qb_util", "failed to rename %s to %s: %s", temp_path, path, strerror(errno));
        unlink(temp_path);
        ok = false;
    }
    if (ok)
        util_file_step(FILE_STEP_RENAMED, path);
    free(temp_path);
    return ok;
}

bool util_file_write_beside(const char* path, const char* suffix, const void* bytes, u64 n)
{
    char* beside = util_format("%s%s", path, suffix);
    bool ok = util_write_temp(beside, O_TRUNC, bytes, n, path, UTIL_TEMP_SYNC_LATER);
    free(beside);
    return ok;
}

bool util_file_sync_beside(const char* path, const char* suffix)
{
    char* beside = util_format("%s%s", path, suffix);
    int fd = open(beside, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    int code = errno;
    if (fd >= 0)
        close(fd);
    if (!ok)
        UTIL_ERROR("qb_util", "failed to sync file %s: %s", beside, strerror(code));
    free(beside);
    if (ok)
        util_file_step(FILE_STEP_TEMP_SYNCED, path);
    return ok;
}

// Hands the opened folder to sync (fsync: its entries; syncfs: everything
// written on its file system); failure names the folder after its words.
static bool util_sync_through_folder(const char* path, int (*sync)(int), UtilFileStep step,
                                     const char* failure)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && sync(fd) == 0;
    int code = errno;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        UTIL_ERROR("qb_util", "%s %s: %s", failure, path, strerror(code));
        return false;
    }
    util_file_step(step, path);
    return true;
}

bool util_file_system_sync(const char* dir)
{
    return util_sync_through_folder(dir, syncfs, FILE_STEP_FILE_SYSTEM_SYNCED,
                                    "failed to sync the files of folder");
}

bool util_file_rename(const char* from, const char* to)
{
    if (rename(from, to) != 0) {
        UTIL_ERROR("qb_util", "failed to rename %s to %s: %s", from, to, strerror(errno));
        return false;
    }
    util_file_step(FILE_STEP_RENAMED, to);
    return true;
}

bool util_file_remove(const char* path)
{
    if (unlink(path) != 0) {
        UTIL_ERROR("qb_util", "failed to remove %s: %s", path, strerror(errno));
        return false;
    }
    util_file_step(FILE_STEP_REMOVED, path);
    return true;
}

bool util_dir_sync(const char* path)
{
    return util_sync_through_folder(path, fsync, FILE_STEP_DIR_SYNCED, "failed to sync folder");
}

static bool util_is_digits(const char* text, u64 n)
{
    for (u64 i = 0; i < n; i++)
        if (!util_is_digit(text[i]))
            return false;
    return n > 0;
}

// Whether the text is the temporary mark, digits, a dot and digits.
static bool util_is_temporary_suffix(const char* text)
{
    if (strncmp(text, UTIL_TEMP_MARK, sizeof(UTIL_TEMP_MARK) - 1) != 0)
        return false;
    const char* pid = text + sizeof(UTIL_TEMP_MARK) - 1;
    const char* dot = strchr(pid, '.');
    return dot && util_is_digits(pid, (u64)(dot - pid)) && util_is_digits(dot + 1, util_str_len(dot + 1));
}

// Whether the name is that of a temporary of any file.
static bool util_is_temporary_name(const char* name)
{
    const char* mark = strstr(name, UTIL_TEMP_MARK);
    if (!mark)
        return false;
    while (const char* later = strstr(mark + 1, UTIL_TEMP_MARK))
        mark = later;
    return util_is_temporary_suffix(mark);
}

// Removes the entries of the folder that are temporaries: of the file named
// base, or of any file when base is null.
static u32 util_remove_temporaries_in(const char* dir, const char* base)
{
    DIR* d = opendir(dir);
    if (!d)
        return 0;
    const u64 base_len = base ? util_str_len(base) : 0;
    u32 removed = 0;
    while (dirent* entry = readdir(d)) {
        const char* name = entry->d_name;
        bool temporary = base
                             ? strncmp(name, base, base_len) == 0 && util_is_temporary_suffix(name + base_len)
                             : util_is_temporary_name(name);
        if (!temporary)
            continue;
        char* path = util_format("%s/%s", dir, name);
        if (unlink(path) == 0)
            removed++;
        free(path);
    }
    closedir(d);
    return removed;
}

u32 util_file_remove_temporaries(const char* dir)
{
    return util_remove_temporaries_in(dir, nullptr);
}

u32 util_file_remove_temporaries_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return util_remove_temporaries_in(".", path);
    char* dir = util_format("%.*s", (int)(slash - path), path);
    u32 removed = util_remove_temporaries_in(slash == path ? "/" : dir, slash + 1);
    free(dir);
    return removed;
}

// 0, or the errno of the read that failed (EIO for an end before n bytes).
static int util_read_all(int fd, u8* bytes, u64 n)
{
    while (n > 0) {
        ssize_t got = read(fd, bytes, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return EIO;
        bytes += got;
        n -= (u64)got;
    }
    return 0;
}

static UtilReadResult util_read_open_file(int fd, u64 max_size, u8** out_bytes, u64* out_size)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return {UTIL_READ_FAILED, errno};
    if (!S_ISREG(info.st_mode))
        return {UTIL_READ_NOT_REGULAR, S_ISDIR(info.st_mode) ? EISDIR : 0};
    u64 size = (u64)info.st_size;
    if (size > max_size)
        return {UTIL_READ_TOO_LARGE, 0};
    u8* bytes = (u8*)malloc(size + 1);
    if (!bytes)
        exit(1);
    if (int error = util_read_all(fd, bytes, size)) {
        free(bytes);
        return {UTIL_READ_FAILED, error};
    }
    bytes[size] = 0;
    *out_bytes = bytes;
    *out_size = size;
    return {UTIL_READ_OK, 0};
}

UtilReadResult util_file_read_bounded(const char* path, u64 max_size, u8** out_bytes, u64* out_size)
{
    return util_file_read_bounded_at(AT_FDCWD, path, max_size, out_bytes, out_size);
}

UtilReadResult util_file_read_bounded_at(int dir_fd, const char* name, u64 max_size, u8** out_bytes,
                                         u64* out_size)
{
    int fd = util_open_read_nonblocking(dir_fd, name);
    if (fd < 0)
        return {util_error_means_missing(errno) ? UTIL_READ_MISSING : UTIL_READ_CANNOT_OPEN, errno};
    UtilReadResult read = util_read_open_file(fd, max_size, out_bytes, out_size);
    close(fd);
    return read;
}

const char* util_read_failure_text(UtilReadResult read)
{
    return read.error != 0 ? strerror(read.error) : "not a regular file";
}

bool util_file_read(const char* path, u8** out_bytes, u64* out_size)
{
    UtilReadResult read = util_file_read_bounded(path, UINT64_MAX, out_bytes, out_size);
    if (read.status == UTIL_READ_CANNOT_OPEN || read.status == UTIL_READ_MISSING)
        UTIL_ERROR("qb_util", "failed to open file %s", path);
    else if (read.status != UTIL_READ_OK)
        UTIL_ERROR("qb_util", "failed to read file %s", path);
    return read.status == UTIL_READ_OK;
}

static bool util_is_csv_separator(char c)
{
    return c == ',' || c == '\n' || c == '\r';
}

static void util_csv_append(f32** values, u64* capacity, u64* count, f32 v)
{
    if (*count == *capacity) {
        *capacity *= 2;
        f32* grown = (f32*)realloc(*values, *capacity * sizeof(f32));
        if (!grown)
            exit(1);
        *values = grown;
    }
    (*values)[(*count)++] = v;
}

bool util_file_read_csv_floats(const char* path, f32** out_values, u64* out_count)
{
    u8* data = nullptr;
    u64 size = 0;
    if (!util_file_read(path, &data, &size))
        return false;
    char* text = (char*)data;
    // Every separator becomes a terminator, so a conversion cannot run on
    // into the next token (the read buffer is terminated after the data).
    for (u64 i = 0; i < size; i++) {
        if (util_is_csv_separator(text[i]))
            text[i] = 0;
    }
    u64 capacity = 256;
    u64 count = 0;
    f32* values = (f32*)malloc(capacity * sizeof(f32));
    if (!values)
        exit(1);
    u64 i = 0;
    while (i < size) {
        if (!text[i]) {
            i++;
            continue;
        }
        const char* token = text + i;
        f32 v = strtof(token, nullptr);
        if (v == 0.0f && token[0] != '0') {
            UTIL_ERROR("qb_util", "failure reading float from CSV");
            v = 0.0f;
        }
        util_csv_append(&values, &capacity, &count, v);
        i += util_str_len(token);
    }
    free(data);
    *out_values = values;
    *out_count = count;
    return true;
}

// ---------------------------------------------------------------------------
// Large blocks

static const u64 UTIL_HUGE_PAGE_BYTES = 2ull * 1024 * 1024;

void* util_alloc_large(u64 bytes)
{
    // A smaller block would take a whole huge page for what it uses.
    if (bytes < UTIL_HUGE_PAGE_BYTES)
        return malloc(bytes ? bytes : 1);
    u64 rounded = (bytes + UTIL_HUGE_PAGE_BYTES - 1) / UTIL_HUGE_PAGE_BYTES * UTIL_HUGE_PAGE_BYTES;
    void* p = aligned_alloc(UTIL_HUGE_PAGE_BYTES, rounded);
    // Only advice: without huge pages the block works all the same.
    if (p)
        madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

// ---------------------------------------------------------------------------
// Sizes and hex

u32 util_str_format_size(u64 n, char* dst)
{
    struct SizeUnit {
        u32 shift;
        f32 tenth;
        char letter;
        const char* open;
        const char* close;
    };
    static const SizeUnit units[] = {
        {30, 107374184.0f, 'g', "[[[", "]]]"},
        {20, 104857.6f, 'm', "[[", "]]"},
        {10, 102.4f, 'k', "[", "]"},
    };
    for (const SizeUnit& unit : units) {
        if (n >> unit.shift == 0)
            continue;
        u64 whole = n >> unit.shift;
        u64 remainder = n & ((1ull << unit.shift) - 1);
        u32 tenths = (u32)((f32)remainder / unit.tenth);
        // Rounding of the float division may reach 10 just below the next
        // whole unit; the digit stays a digit.
        if (tenths > 9)
            tenths = 9;
        return (u32)sprintf(dst, "%s%llu.%u%c%s", unit.open, (unsigned long long)whole, tenths, unit.letter,
                            unit.close);
    }
    return (u32)sprintf(dst, "%llub", (unsigned long long)n);
}

u8 util_hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return (u8)(c - '0');
    if (c >= 'A' && c <= 'F')
        return (u8)(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return (u8)(c - 'a' + 10);
    return 0;
}

char util_hex_digit_char(u8 v)
{
    static const char digits[] = "0123456789ABCDEF";
    return v < 16 ? digits[v] : 0;
}

u8 util_hex_to_byte(const char* two)
{
    return (u8)(util_hex_digit_value(two[0]) * 16 + util_hex_digit_value(two[1]));
}

void util_byte_to_hex(u8 b, char* out_two)
{
    out_two[0] = util_hex_digit_char(b >> 4);
    out_two[1] = util_hex_digit_char(b & 15);
}

u8* util_hex_to_bytes(const char* text, u64 n)
{
    u64 count = n / 2;
    u8* bytes = (u8*)malloc(count ? count : 1);
    if (!bytes)
        exit(1);
    for (u64 i = 0; i < count; i++)
        bytes[i] = util_hex_to_byte(text + 2 * i);
    return bytes;
}

char* util_bytes_to_hex(const u8* bytes, u64 n)
{
    char* text = (char*)malloc(2 * n + 1);
    if (!text)
        exit(1);
    for (u64 i = 0; i < n; i++)
        util_byte_to_hex(bytes[i], text + 2 * i);
    text[2 * n] = 0;
    return text;
}

void util_print_bytes_hex(const u8* bytes, u64 n)
{
    char* text = util_bytes_to_hex(bytes, n);
    log_line("bytes len: %llu", (unsigned long long)n);
    log_line("%s", text);
    free(text);
}

void util_print_hex_roundtrip(const char* text)
{
    u64 n = util_str_len(text);
    u8* bytes = util_hex_to_bytes(text, n);
    char* back = util_bytes_to_hex(bytes, n / 2);
    log_line("%s", back);
    free(back);
    free(bytes);
}

void util_print_padded(const char* text)
{
    static const int UTIL_PAD_WIDTH = 16;
    log_text("%-*s", UTIL_PAD_WIDTH, text);
}
