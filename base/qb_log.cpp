#include "base/qb_log.h"

#include "base/qb_thread.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

// A piece formatted on the stack; a longer one (a packet's hex dump) is
// formatted on the heap.
static const u64 LOG_INLINE_PIECE_BYTES = 1024;
// A write of at most PIPE_BUF bytes into a pipe goes in whole or waits: each
// write ends at a line's end (or at the end of what waits, a piece's end),
// so a pipe whose reader stalls never holds part of a line, not even when
// the process ends meanwhile; only a line longer than that is written in
// parts. A slow reader so frees the buffer as it reads.
static const u64 LOG_WRITE_BYTES = PIPE_BUF;

void log_output_init(LogOutput* out, FILE* stream, u64 capacity)
{
    out->stream = stream;
    out->fd = -1;
    out->mode = LOG_MODE_DIRECT;
    out->quit = 0;
    out->refusing = 0;
    out->line_open = 0;
    out->dropped_lines = 0;
    out->capacity = capacity < LOG_MIN_BUFFER_BYTES ? LOG_MIN_BUFFER_BYTES : capacity;
    out->ring = nullptr;
    out->head = 0;
    out->fill = 0;
}

// Under the mutex; the caller has made sure the n (at least one) bytes fit.
static void log_ring_append(LogOutput* out, const char* bytes, u64 n)
{
    u64 tail = (out->head + out->fill) % out->capacity;
    u64 first = n < out->capacity - tail ? n : out->capacity - tail;
    memcpy(out->ring + tail, bytes, first);
    memcpy(out->ring, bytes + first, n - first);
    out->fill += n;
    out->line_open = bytes[n - 1] != '\n';
}

static u64 log_count_newlines(const char* piece, u64 n)
{
    u64 count = 0;
    for (u64 i = 0; i < n; i++)
        count += piece[i] == '\n';
    return count;
}

// Under the mutex: once a refusal has drained to half, its count line takes
// the place of the lines it dropped, on a line of its own.
static void log_resume_when_drained(LogOutput* out)
{
    if (!out->refusing || out->fill > out->capacity / 2)
        return;
    if (out->dropped_lines > 0) {
        char line[64];
        int n = snprintf(line, sizeof(line), "%slog: %llu lines dropped\n", out->line_open ? "\n" : "",
                         (unsigned long long)out->dropped_lines);
        log_ring_append(out, line, (u64)n);
    }
    out->refusing = 0;
    out->dropped_lines = 0;
}

enum LogWriteResult : u8 {
    LOG_WRITE_DONE,
    LOG_WRITE_GONE, // the reader has gone, or the file cannot take more
};

// Writes some of the n bytes (at least one) or finds the output gone; *done
// is what it took. A descriptor that someone else made non-blocking is
// waited for here: its mode is theirs.
static LogWriteResult log_write_some(int fd, const char* bytes, u64 n, u64* done)
{
    for (;;) {
        ssize_t w = write(fd, bytes, n);
        if (w > 0) {
            *done = (u64)w;
            return LOG_WRITE_DONE;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        return LOG_WRITE_GONE;
    }
}

// Copies the next write's bytes out of the ring (across its end) and ends
// them after their last newline, unless they are all that waits; their
// count. Under the mutex.
static u64 log_take_chunk(const LogOutput* out, u64 fill, char (&chunk)[LOG_WRITE_BYTES])
{
    u64 n = fill < LOG_WRITE_BYTES ? fill : LOG_WRITE_BYTES;
    u64 first = out->capacity - out->head;
    first = first < n ? first : n;
    memcpy(chunk, out->ring + out->head, first);
    memcpy(chunk + first, out->ring, n - first);
    if (n == fill)
        return n;
    const char* last = (const char*)memrchr(chunk, '\n', n);
    return last ? (u64)(last - chunk) + 1 : n;
}

static void log_writer_run(LogOutput* out)
{
    thread_set_name("LogWriterThread");
    char chunk[LOG_WRITE_BYTES];
    std::unique_lock<std::mutex> lock(out->mutex);
    for (;;) {
        out->pieces.wait(lock, [out] { return out->fill > 0 || out->quit; });
        if (out->quit)
            return;
        u64 n = log_take_chunk(out, out->fill, chunk);
        lock.unlock();
        u64 done = 0;
        LogWriteResult result = log_write_some(out->fd, chunk, n, &done);
        lock.lock();
        // What waits behind a failed write would fail as well; it ends at a
        // piece's end, so a reader that comes back starts at a whole line.
        if (result == LOG_WRITE_GONE)
            done = out->fill;
        out->head = (out->head + done) % out->capacity;
        out->fill -= done;
        log_resume_when_drained(out);
        out->written.notify_all();
    }
}

void log_output_start(LogOutput* out)
{
    std::lock_guard<std::mutex> lock(out->mutex);
    if (out->mode == LOG_MODE_WRITER)
        return;
    out->ring = (char*)malloc(out->capacity);
    if (!out->ring)
        exit(1);
    fflush(out->stream);
    out->fd = fileno(out->stream);
    // The thread inherits the mask it is created with.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    out->writer = std::thread(log_writer_run, out);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    out->mode = LOG_MODE_WRITER;
}

void log_output_put(LogOutput* out, const char* piece, u64 n)
{
    if (n == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        // Under the mutex, so that no piece of this mode comes after one that
        // the writer, started meanwhile, has written.
        if (out->mode == LOG_MODE_DIRECT) {
            fwrite(piece, 1, n, out->stream);
            fflush(out->stream);
            return;
        }
        log_resume_when_drained(out);
        if (out->refusing || n > out->capacity - out->fill) {
            out->refusing = 1;
            out->dropped_lines += log_count_newlines(piece, n);
            return;
        }
        log_ring_append(out, piece, n);
    }
    out->pieces.notify_one();
}

bool log_output_drain(LogOutput* out, f64 timeout_ms)
{
    std::unique_lock<std::mutex> lock(out->mutex);
    if (out->mode == LOG_MODE_DIRECT)
        return true;
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<f64, std::milli>(timeout_ms));
    return out->written.wait_until(lock, std::chrono::steady_clock::now() + wait,
                                   [out] { return out->fill == 0; });
}

void log_output_free(LogOutput* out)
{
    if (out->writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(out->mutex);
            out->quit = 1;
        }
        out->pieces.notify_all();
        out->writer.join();
    }
    free(out->ring);
    log_output_init(out, out->stream, out->capacity);
}

// ---------------------------------------------------------------------------
// The process's log

// Made at the first line, in storage of its own that is never destroyed:
// the writer may still be in a write while exit() runs the destructors. Its
// buffer is allocated when the writer starts; a piece of
// LOG_INLINE_PIECE_BYTES or more is formatted on the heap.
static LogOutput* log_process_output()
{
    alignas(LogOutput) static unsigned char storage[sizeof(LogOutput)];
    static LogOutput* out = [] {
        LogOutput* made = new (storage) LogOutput();
        log_output_init(made, stdout, LOG_BUFFER_BYTES);
        return made;
    }();
    return out;
}

// The formatted text and the ending as one piece.
static void log_put_formatted(const char* ending, const char* format, va_list args)
{
    char inline_text[LOG_INLINE_PIECE_BYTES];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(inline_text, sizeof(inline_text), format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    const u64 ending_length = strlen(ending);
    const u64 total = (u64)length + ending_length;
    char* text = inline_text;
    if (total >= sizeof(inline_text)) {
        text = (char*)malloc(total + 1);
        if (!text)
            exit(1);
        vsnprintf(text, (u64)length + 1, format, again);
    }
    va_end(again);
    memcpy(text + length, ending, ending_length);
    log_output_put(log_process_output(), text, total);
    if (text != inline_text)
        free(text);
}

void log_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_put_formatted("\n", format, args);
    va_end(args);
}

void log_line_v(const char* format, va_list args)
{
    log_put_formatted("\n", format, args);
}

void log_text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_put_formatted("", format, args);
    va_end(args);
}

void log_start_writer()
{
    log_output_start(log_process_output());
}

bool log_drain(f64 timeout_ms)
{
    return log_output_drain(log_process_output(), timeout_ms);
}
