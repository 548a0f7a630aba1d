/*
 * Thins a scatter run's progress reports into occasional lines on stderr. The library calls
 * mesh_progress_report through the function and context pair that mesh_progress_reporter returns;
 * it reads the clock, asks mesh_progress_due, and only then formats and prints.
 */
#include "tools/qb_mesh_progress.h"

#include <cstdio>

#include "base/qb_timer.h"

// A run this short needs no line; after it the lines come this often.
static const f64 PROGRESS_FIRST_LINE = 2.0;
static const f64 PROGRESS_LINE_EVERY = 1.0;

void mesh_progress_init(MeshProgress* progress, const char* subcommand, const char* verb, f64 start)
{
    progress->subcommand = subcommand;
    progress->verb = verb;
    progress->start = start;
    progress->next_line = PROGRESS_FIRST_LINE;
}

bool mesh_progress_due(MeshProgress* progress, f64 elapsed)
{
    if (elapsed < progress->next_line)
        return false;
    // Counted from this line, not from the old mark: a line at 7.5 s sets 8.5 s, so late reports
    // bring no burst of overdue lines.
    progress->next_line = elapsed + PROGRESS_LINE_EVERY;
    return true;
}

std::string mesh_progress_line(const MeshProgress* progress, u32 done, u32 total, f64 elapsed)
{
    // snprintf cuts a longer line to 159 characters.
    char line[160];
    snprintf(line, sizeof line, "%s: %u of %u points %s, %.1f s", progress->subcommand, done, total,
             progress->verb, elapsed);
    return line;
}

static void mesh_progress_report(void* context, u32 done, u32 total)
{
    MeshProgress* progress = (MeshProgress*)context;
    f64 elapsed = time_seconds() - progress->start;
    if (!mesh_progress_due(progress, elapsed))
        return;
    fprintf(stderr, "%s\n", mesh_progress_line(progress, done, total, elapsed).c_str());
    fflush(stderr);
}

ScatterProgress mesh_progress_reporter(MeshProgress* progress)
{
    return {mesh_progress_report, progress};
}
