// The server's log: every piece of text it prints (a line with its newline,
// or the console's prompt), from any thread, goes out through a LogOutput.
// Until its writer is started a piece is written and flushed through stdio
// by the thread that prints it, as a tool or a test that captures standard
// output expects. Once started, a piece is only copied into a bounded buffer
// that a thread of its own ("LogWriterThread") writes out, so that no thread
// that serves or saves ever waits for whoever reads the output: a reader
// that stalls costs lines, never the world.
//
// When the buffer cannot take a piece, the piece is dropped whole, and so is
// every piece after it until the buffer has drained to half (so that a slow
// reader gets one count for a long stall, not one every few lines); then one
// line "log: N lines dropped" takes their place, and pieces are taken again.
// N counts the newlines of the dropped pieces: a line is what a newline
// ends, so the console's prompt, a piece without one, is no line, and a
// command lost with its prompt counts once. A line whose first piece was
// taken and whose end was dropped counts as dropped; a refusal that dropped
// no newline leaves no count line. The count line always starts a line of
// its own: after a taken piece that ended without a newline, it begins with
// one, so `grep '^log:'` finds every count line.
//
// Lines keep their order. A line of at most PIPE_BUF bytes goes into a pipe
// in one write, so a pipe whose reader stalls never holds part of it; a
// longer one is written in parts, and a reader that stalls, or goes, or the
// process's end may leave only its first parts. A reader that has gone (a
// write fails with EPIPE, EIO, ...) costs the pieces then waiting, without a
// count, as a dropped stdio buffer did. The descriptor's mode is never
// changed (it is shared with a terminal or a shell's pipe): one that someone
// else made non-blocking is waited for with poll.
#pragma once

#include "base/qb_types.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

// What the process's log holds for a reader that does not read: about ten
// thousand lines.
static const u64 LOG_BUFFER_BYTES = 1u << 20;
// How long the end of the process waits for the lines still held, once the
// stop's save is made; a reader that does not read them by then loses them.
static const f64 LOG_EXIT_DRAIN_MS = 2000.0;
// The smallest buffer a LogOutput takes: half of it holds the count line.
static const u64 LOG_MIN_BUFFER_BYTES = 256;

// ---------------------------------------------------------------------------
// The process's own log on standard output, through the one LogOutput of the
// process (never freed: its writer may still be in a write when the process
// ends, and exit() must find nothing of it in stdio's buffer).

// Any thread. A line gets its newline; a text goes out as it is formatted.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line_v(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void log_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The real server's main thread (app_run) and the load benchmarks that run
// a server in their process, before their other threads start: from here on
// the log's pieces go out through the writer. Text printed through stdio's
// stdout still reaches the same descriptor, beside the writer and not
// through its buffer: it keeps no order with the log's lines and waits for
// the reader as stdio does. The load benchmarks print their reports so, once
// their server has stopped and log_drain has written what it held.
void log_start_writer();
// The end of the process: at most timeout_ms for the lines still held; false
// when some still wait. Any thread.
bool log_drain(f64 timeout_ms);

// ---------------------------------------------------------------------------
// One output, for a stream of the caller's (the process's log is one on
// stdout; the tests make theirs on a pipe).

struct LogOutput;

// The output starts in direct mode on the stream, which stays the caller's;
// capacity is at least LOG_MIN_BUFFER_BYTES. Owner's thread, before any
// piece.
void log_output_init(LogOutput* out, FILE* stream, u64 capacity);
// Flushes the stream, which is not written through stdio again, and starts
// "LogWriterThread" on its descriptor; every piece from now on goes through
// the buffer, after all those written directly before. The writer handles no
// signal (a stop signal goes to a thread that can act on it, and a write to a
// reader that has gone fails with EPIPE whatever SIGPIPE's action). A second
// call does nothing. Any thread.
void log_output_start(LogOutput* out);
// Any thread: the n bytes go out whole, in the order the calls took the
// mutex, or are dropped whole. Once the writer runs, the mutex is held only
// for the copy (and, for a dropped piece, the count of its newlines).
void log_output_put(LogOutput* out, const char* piece, u64 n);
// Waits until every piece put so far is written (or lost to a reader that
// has gone), at most timeout_ms; false when pieces still wait. True at once
// in direct mode. Any thread.
bool log_output_drain(LogOutput* out, f64 timeout_ms);
// Stops the writer once its write under way returns, which takes as long as
// a stalled reader holds that write (until it reads, or goes and the write
// fails); drops what still waits and frees the buffer; the output is direct
// again. Owner's thread, once no other thread puts.
void log_output_free(LogOutput* out);

// What follows is qb_log.cpp's own: a caller holds a LogOutput (defined here
// only so that it can be a member or a local), passes it to the functions
// above and never reads or writes a field.

enum LogMode : u8 {
    LOG_MODE_DIRECT = 0, // the printing thread writes and flushes its piece through stdio
    LOG_MODE_WRITER = 1, // the piece is buffered for "LogWriterThread"
};

// The pieces waiting are ring[head .. head + fill) (modulo capacity).
struct LogOutput {
    std::mutex mutex;
    std::condition_variable pieces;  // the writer waits here for bytes or quit
    std::condition_variable written; // a drain waits here for the writer's progress
    FILE* stream;                    // the direct mode's
    int fd;                          // the writer's: the stream's descriptor
    LogMode mode;
    u8 quit;
    u8 refusing;       // pieces are dropped until the buffer has drained to half
    u8 line_open;      // the last piece the ring took ended without a newline
    u64 dropped_lines; // the newlines of the pieces this refusal dropped
    u64 capacity;      // of ring
    char* ring;        // allocated when the writer starts
    u64 head;
    u64 fill; // waiting bytes, those of the write under way included
    std::thread writer;
};
