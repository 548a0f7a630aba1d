// A log-file writer with indented lines and an in-memory output buffer. The
// caller sets both capacities before opening, composes each line in the line
// buffer (text, terminator, line_length counting the terminator) and owns
// the path text. The server itself logs to standard output only.
#pragma once

#include "base/qb_types.h"

#include <cstdio>

struct LogFile {
    const char* path;
    FILE* file;
    u64 line_capacity;
    u64 line_length; // characters of the current line plus its terminator
    char* line;
    u64 output_capacity;
    u64 output_length;
    char* output;
};

// A file that cannot be opened is reported; the object stays usable and its
// file writes do nothing.
void logfile_open(LogFile* log, const char* path);
// The line gets a newline and goes to the file after 2 * indent spaces.
void logfile_write_line(LogFile* log, u8 indent);
// The same into the output buffer.
void logfile_buffer_line(LogFile* log, u8 indent);
void logfile_flush(LogFile* log);
void logfile_clear(LogFile* log);
// Idempotent.
void logfile_close(LogFile* log);
