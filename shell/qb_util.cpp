/*
 * Formats messages into heap text and prints error lines to standard output, flushed at once.
 */
#include "shell/qb_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static const u64 UTIL_FORMAT_SIZE = 2048;

void util_error(const char* location, const char* message)
{
    printf("error: (%s) %s", location, message);
    printf("\n");
    fflush(stdout);
}

char* util_format(const char* format, ...)
{
    char* text = (char*)malloc(UTIL_FORMAT_SIZE);
    if (!text)
        exit(1);
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 characters and its terminator.
    vsnprintf(text, UTIL_FORMAT_SIZE, format, args);
    va_end(args);
    return text;
}

// Takes ownership of message, which must be heap memory such as util_format returns.
void util_error_report(const char* module, int line, char* message)
{
    char location[128];
    snprintf(location, sizeof(location), "%s:%d", module, line);
    util_error(location, message);
    free(message);
}
