/*
 * Composes log lines in place and sends them to a file, either at once or through an output
 * buffer. Both routes first turn the caller's terminated text into a newline-ended line. Buffered
 * text reaches the file only through a flush, so a direct write made in between lands ahead of it.
 */
#include "base/qb_logfile.h"

#include "base/qb_util.h"

#include <cstdlib>
#include <cstring>

void logfile_open(LogFile* log, const char* path)
{
    log->path = path;
    // A capacity of zero still gets one byte, so a null result means only failure and line[0] can
    // be set.
    log->line = (char*)malloc(log->line_capacity ? log->line_capacity : 1);
    log->output = (char*)malloc(log->output_capacity ? log->output_capacity : 1);
    if (!log->line || !log->output)
        exit(1);
    log->line[0] = 0;
    log->line_length = 0;
    log->output_length = 0;
    log->file = fopen(path, "wb");
    if (!log->file)
        UTIL_ERROR("qb_logfile", "failed to open server log file %s", path);
}

// Turns the terminator into a newline and terminates again. A line without
// its terminator, or one that has no room for the newline, is refused.
static bool logfile_end_line(LogFile* log)
{
    u64 len = log->line_length;
    // The line grows by one byte: "ab" with length 3 becomes "ab\n" with length 4, so it needs a
    // capacity of at least 4.
    if (len == 0 || len >= log->line_capacity || log->line[len - 1] != 0) {
        UTIL_ERROR("qb_logfile", "log line does not fit its buffer");
        return false;
    }
    log->line[len - 1] = '\n';
    log->line[len] = 0;
    log->line_length = len + 1;
    return true;
}

static const char LOGFILE_SPACES[] = "                                                                ";

static void logfile_write_spaces(FILE* file, u64 count)
{
    while (count > 0) {
        u64 chunk = count < sizeof(LOGFILE_SPACES) - 1 ? count : sizeof(LOGFILE_SPACES) - 1;
        fwrite(LOGFILE_SPACES, 1, chunk, file);
        count -= chunk;
    }
}

void logfile_write_line(LogFile* log, u8 indent)
{
    if (!logfile_end_line(log))
        return;
    if (!log->file)
        return;
    logfile_write_spaces(log->file, 2 * (u64)indent);
    fwrite(log->line, 1, log->line_length - 1, log->file);
}

void logfile_buffer_line(LogFile* log, u8 indent)
{
    if (!logfile_end_line(log))
        return;
    u64 spaces = 2 * (u64)indent;
    u64 chars = log->line_length - 1;
    // Subtracting keeps the check free of overflow, as output_length never exceeds the capacity.
    if (spaces + chars > log->output_capacity - log->output_length) {
        UTIL_ERROR("qb_logfile", "log output buffer full");
        return;
    }
    memset(log->output + log->output_length, ' ', spaces);
    memcpy(log->output + log->output_length + spaces, log->line, chars);
    log->output_length += spaces + chars;
}

void logfile_flush(LogFile* log)
{
    if (log->file && log->output_length > 0) {
        fwrite(log->output, 1, log->output_length, log->file);
        fflush(log->file);
    }
    // Emptied even without a file, so buffered lines are then discarded.
    log->output_length = 0;
}

void logfile_clear(LogFile* log)
{
    log->output_length = 0;
}

// Drops unflushed output; the nulled pointers make a second call harmless.
void logfile_close(LogFile* log)
{
    free(log->line);
    free(log->output);
    log->line = nullptr;
    log->output = nullptr;
    log->line_length = 0;
    log->output_length = 0;
    if (log->file)
        fclose(log->file);
    log->file = nullptr;
}
