// The mesh tool's progress lines: when one is due as a run goes on, what it
// says, and that the reporter handed to the library writes it to stderr.
#include <gtest/gtest.h>

#include <string>

#include "base/qb_timer.h"
#include "tools/qb_mesh_progress.h"

namespace {

struct DueStep {
    f64 elapsed;
    bool due;
};

// One run's reports in order: silent for 2 s, then a line a second after the
// previous one, counted from when that line came and not from the schedule.
const DueStep DUE_STEPS[] = {
    {0.0, false}, {0.5, false}, {1.999, false}, {2.0, true},   {2.01, false},  {2.99, false},
    {3.0, true},  {3.4, false}, {9.5, true},    {10.0, false}, {10.49, false}, {10.5, true},
};

TEST(MeshProgress, LinesStartAtTwoSecondsAndFollowEverySecond)
{
    MeshProgress progress;
    mesh_progress_init(&progress, "delaunay", "inserted", 0.0);
    for (const DueStep& step : DUE_STEPS)
        EXPECT_EQ(mesh_progress_due(&progress, step.elapsed), step.due) << step.elapsed;
}

TEST(MeshProgress, ANewRunWaitsItsOwnTwoSeconds)
{
    MeshProgress progress;
    mesh_progress_init(&progress, "poisson", "placed", 0.0);
    ASSERT_TRUE(mesh_progress_due(&progress, 50.0));
    mesh_progress_init(&progress, "poisson", "placed", 0.0);
    EXPECT_FALSE(mesh_progress_due(&progress, 1.0));
    EXPECT_TRUE(mesh_progress_due(&progress, 2.0));
}

struct LineCase {
    const char* subcommand;
    const char* verb;
    u32 done;
    u32 total;
    f64 elapsed;
    const char* line;
};

const LineCase LINE_CASES[] = {
    {"delaunay", "inserted", 412, 1000, 4.0, "delaunay: 412 of 1000 points inserted, 4.0 s"},
    {"delaunay", "placed", 9, 20000, 2.04, "delaunay: 9 of 20000 points placed, 2.0 s"},
    {"poisson", "placed", 20000, 20000, 119.96, "poisson: 20000 of 20000 points placed, 120.0 s"},
    {"poisson", "placed", 0, 0, 61234.5, "poisson: 0 of 0 points placed, 61234.5 s"},
};

TEST(MeshProgress, LineSaysCountsAndSeconds)
{
    for (const LineCase& c : LINE_CASES) {
        MeshProgress progress;
        mesh_progress_init(&progress, c.subcommand, c.verb, 0.0);
        EXPECT_EQ(mesh_progress_line(&progress, c.done, c.total, c.elapsed), c.line);
    }
}

TEST(MeshProgress, ReporterWritesTheDueLineToStderr)
{
    // A run that began 100 s ago is past its first line at the first report.
    MeshProgress progress;
    mesh_progress_init(&progress, "delaunay", "inserted", time_seconds() - 100.0);
    ScatterProgress reporter = mesh_progress_reporter(&progress);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    reporter.report(reporter.context, 7, 9);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.rfind("delaunay: 7 of 9 points inserted, 10", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - 3), " s\n") << err;
    EXPECT_GT(progress.next_line, 100.0);
}

} // namespace
