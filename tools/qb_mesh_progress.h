// The progress lines of the mesh tool's scatter subcommands, whose runs grow
// from a fraction of a second to hours with n: once a run has taken 2 s, a
// line on stderr at least every 2 s ("delaunay: 412 of 1000 points inserted,
// 4.0 s"), so that a long run is never silent. Standard output and the OBJ
// file do not see them, and a run shorter than 2 s prints none.
#pragma once

#include "base/qb_types.h"
#include "meshgen/qb_buffgen_scatter.h"

#include <string>

// One run's lines. The subcommand owns it, on its stack, for the run; the
// main thread is the only user, through the library's reports.
struct MeshProgress {
    const char* subcommand; // starts the line: "delaunay"
    const char* verb;       // what happens to a point: "inserted"
    f64 start;              // time_seconds() when the run began
    f64 next_line;          // the elapsed seconds at which the next line is due
};

void mesh_progress_init(MeshProgress* progress, const char* subcommand, const char* verb, f64 start);
// Whether a line is due `elapsed` seconds into the run: from 2 s on, and
// then 1 s after the previous line (a second's margin for the reports'
// spacing), however late that line came.
bool mesh_progress_due(MeshProgress* progress, f64 elapsed);
// "<subcommand>: <done> of <total> points <verb>, <elapsed> s", the seconds
// to one decimal.
std::string mesh_progress_line(const MeshProgress* progress, u32 done, u32 total, f64 elapsed);
// The library's reports for progress: each reads the clock and, when a line
// is due, writes it to stderr. progress must outlive the run.
ScatterProgress mesh_progress_reporter(MeshProgress* progress);
