// Poisson-disc sampling and the incremental Delaunay triangulation: the seed
// cases, the structure of every result, the on-edge splits, periodic tiling
// and the spare slots of sparse periodic samples; the progress reports and
// that asking for them changes no result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "math/qb_math_vec.h"
#include "scatter_test_support.h"

namespace {

// The order is the seed order: top left, top right, bottom left, bottom right. The tests compare
// sampler slots 0 to 3 with it and expect the seed triangles 0-2-1 and 1-2-3, which share the
// diagonal from (1, 1) to (0, 0); another order would change the expected indices.
const vec2 CORNERS[4] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};

// Puts the corners in slots 0 to 3, where a non-periodic triangulation takes its seed from, so the
// first inner point has index 4.
std::vector<vec2> with_corners(std::vector<vec2> inner)
{
    std::vector<vec2> p(CORNERS, CORNERS + 4);
    p.insert(p.end(), inner.begin(), inner.end());
    return p;
}

// Vertices that some triangle holds; a point that no triangle held at its
// turn is left out of the mesh.
u32 used_vertex_count(const Scatter& s)
{
    std::vector<bool> used(s.count, false);
    // Reads no further than index_count, as the index buffer can be longer than the mesh written
    // into it.
    for (u32 i = 0; i < s.index_count; ++i)
        used[s.indices[i]] = true;
    u32 n = 0;
    for (bool u : used)
        n += u;
    return n;
}

TEST(PoissonPoints, SmallNonPeriodicCountsAreTheCorners)
{
    for (u32 n : {0u, 1u, 4u}) {
        // Five slots for four points, written from slot 1: the NaN left in slot 0 shows that
        // nothing lands before the offset.
        std::vector<vec2> out(5, vec2{NAN, NAN});
        rand15_set_state(1);
        ASSERT_EQ(buffgen_poisson_points(n, 0, out.data(), 1), 4u) << n;
        EXPECT_TRUE(std::isnan(out[0].x));
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(out[1 + i].x, CORNERS[i].x);
            EXPECT_EQ(out[1 + i].y, CORNERS[i].y);
        }
    }
    // A request below four is sized for the corners, and the index buffer has six indices for each
    // vertex: 4 * 6 = 24 for two points, 50 * 6 = 300 for fifty.
    EXPECT_EQ(buffgen_scatter_vertex_count(2), 4u);
    EXPECT_EQ(buffgen_scatter_index_count(2), 24u);
    EXPECT_EQ(buffgen_scatter_vertex_count(50), 50u);
    EXPECT_EQ(buffgen_scatter_index_count(50), 300u);
}

TEST(PoissonPoints, PointsLieInTheSquareAndKeepTheirDistance)
{
    for (u32 periodic : {0u, 1u}) {
        for (u32 n : {9u, 30u, 100u, 240u}) {
            for (u32 state : {1u, 77u, 123456u}) {
                Scatter s = scatter_sample(n, periodic, state);
                // The requested count is a ceiling that a sample may stay below. A non-periodic
                // sample has at least its four corners; a periodic one starts with no fixed
                // points.
                ASSERT_LE(s.count, buffgen_scatter_vertex_count(n));
                ASSERT_GE(s.count, periodic ? 1u : 4u);
                // The smallest allowed distance is 1 / sqrt(n), so 0.1 for n = 100. It is computed
                // in f64, then narrowed and squared in f32, and the check has no tolerance: other
                // rounding here could fail a pair that sits just at the limit.
                f32 sd = (f32)(1.0 / sqrt((f64)n));
                f32 r2 = sd * sd;
                for (u32 i = 0; i < s.count; ++i) {
                    vec2 p = s.points[i];
                    ASSERT_TRUE(p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f);
                    for (u32 j = 0; j < i; ++j) {
                        f32 dx = p.x - s.points[j].x, dy = p.y - s.points[j].y;
                        ASSERT_GE(dx * dx + dy * dy, r2) << i << " " << j;
                    }
                }
                if (!periodic) {
                    for (u32 i = 0; i < 4; ++i)
                        EXPECT_TRUE(s.points[i].x == CORNERS[i].x && s.points[i].y == CORNERS[i].y);
                }
            }
        }
    }
}

TEST(PoissonPoints, SameStateSameSample)
{
    Scatter a = scatter_sample(120, 1, 42), b = scatter_sample(120, 1, 42), c = scatter_sample(120, 1, 43);
    ASSERT_EQ(a.count, b.count);
    for (u32 i = 0; i < a.count; ++i)
        EXPECT_TRUE(a.points[i].x == b.points[i].x && a.points[i].y == b.points[i].y);
    // One differing point is enough to show that the state reaches the draws.
    EXPECT_FALSE(a.points[5].x == c.points[5].x && a.points[5].y == c.points[5].y);
}

TEST(PoissonPoints, PeriodicSlotsHoldThePointsNearestTheirAnchors)
{
    // Nine anchors in rows of three, from the top row down. Slot 5 has column 5 % 3 = 2 and row 5
    // / 3 = 1, so its anchor is (0.84, 0.51).
    const f32 ax[3] = {0.18f, 0.51f, 0.84f}, ay[3] = {0.84f, 0.51f, 0.18f};
    for (u32 state : {3u, 9u, 2024u}) {
        Scatter s = scatter_sample(100, 1, state);
        ASSERT_GE(s.count, 9u);
        for (u32 a = 0; a < 9; ++a) {
            vec2 anchor = {ax[a % 3], ay[a / 3]};
            // The search covers the whole sample, so slot a must hold the closest point of all,
            // not just the closest among the first nine.
            EXPECT_EQ(buffgen_points_nearest(s.count, anchor, s.points.data(), 0), a) << state;
        }
    }
}

TEST(PoissonPoints, DuplicateRepairRedrawsTheLaterPoint)
{
    // Two pairs; each repair redraws the later point (x first) and rescans.
    std::vector<vec2> p = {{0.5f, 0.5f}, {0.25f, 0.75f}, {0.5f, 0.5f}, {0.25f, 0.75f}, {0.125f, 0.125f}};
    // A draw becomes a coordinate by division by 32768: 16384 and 8192 put p[2] at (0.5, 0.25),
    // then 24576 and 4096 put p[3] at (0.75, 0.125). Four draws are enough for exactly two
    // repairs.
    const u32 draws[] = {16384, 8192, 24576, 4096};
    Rand15Script script(draws, 4);
    testing::internal::CaptureStdout();
    buffgen_points_repair_duplicates(5, p.data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dup found!\ndup found!\n");
    EXPECT_EQ(p[2].x, 0.5f);
    EXPECT_EQ(p[2].y, 0.25f);
    EXPECT_EQ(p[3].x, 0.75f);
    EXPECT_EQ(p[3].y, 0.125f);
    EXPECT_EQ(p[4].x, 0.125f);
}

TEST(PoissonPoints, RepairLoopsUntilNoPairIsEqual)
{
    // The first redraw lands on p[0] and is found again from the start.
    std::vector<vec2> p = {{0.5f, 0.5f}, {0.25f, 0.25f}, {0.25f, 0.25f}};
    // The first two draws give (0.5, 0.5), the place of p[0]; the next two give (0.75, 0.125),
    // which is free. A repair that carried on after the pair 1-2 without a new scan would leave
    // p[2] on top of p[0].
    const u32 draws[] = {16384, 16384, 24576, 4096};
    Rand15Script script(draws, 4);
    testing::internal::CaptureStdout();
    buffgen_points_repair_duplicates(3, p.data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dup found!\ndup found!\n");
    EXPECT_EQ(p[2].x, 0.75f);
    EXPECT_EQ(p[2].y, 0.125f);
    EXPECT_EQ(p[1].x, 0.25f);
}

TEST(PointHelpers, SwapNearestExtentAndWrap)
{
    // p[0] lies before the offset of 1 used below, so results count from p[1]. p[1] and p[3] are
    // equal, which makes the first query a tie between 0 and 2 that must go to the lower index.
    std::vector<vec2> p = {{9, 9}, {0.1f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.1f}};
    EXPECT_EQ(buffgen_points_nearest(3, {0.0f, 0.0f}, p.data(), 1), 0u);
    EXPECT_EQ(buffgen_points_nearest(3, {1.0f, 1.0f}, p.data(), 1), 1u);
    // An empty range also gives 0, so a caller can't tell it from a hit on the first point by the
    // result alone.
    EXPECT_EQ(buffgen_points_nearest(0, {1.0f, 1.0f}, p.data(), 1), 0u);
    EXPECT_EQ(buffgen_points_nearest(1, {100.0f, 0.0f}, p.data(), 1), 0u);
    // The swap counts from the offset too: 0 and 1 with offset 1 exchange p[1] and p[2].
    buffgen_points_swap(0, 1, p.data(), 1);
    EXPECT_EQ(p[1].x, 0.9f);
    EXPECT_EQ(p[2].x, 0.1f);
    // The extent is the larger side of the bounding box, here 0.3 wide and 0.6 high; the longest
    // edge, about 0.608, would not match.
    EXPECT_EQ(buffgen_tri_extent({0, 0}, {0.3f, 0.1f}, {0.1f, 0.6f}), 0.6f);
    // Each difference moves by a whole period to the nearer copy: 0.9 - 0.1 = 0.8 becomes -0.2,
    // and 0.1 - 0.9 = -0.8 becomes 0.2.
    vec2 d = buffgen_wrap_delta({0.9f, 0.1f}, {0.1f, 0.9f});
    EXPECT_NEAR(d.x, -0.2f, 1e-6f);
    EXPECT_NEAR(d.y, 0.2f, 1e-6f);
    // A difference of exactly half a period has two equally near copies; it stays as it is and
    // keeps its sign.
    EXPECT_EQ(buffgen_wrap_delta({0.75f, 0.25f}, {0.25f, 0.75f}).x, 0.5f);
    EXPECT_EQ(buffgen_wrap_delta({0.75f, 0.25f}, {0.25f, 0.75f}).y, -0.5f);
}

TEST(Delaunay, SeedOnlyAndTooFewPoints)
{
    Scatter s = scatter_of(with_corners({}), 0);
    ASSERT_EQ(s.index_count, 6u);
    EXPECT_EQ(std::vector<u32>(s.indices.begin(), s.indices.begin() + 6),
              (std::vector<u32>{0, 2, 1, 1, 2, 3}));
    // The fill is a mark: out[0] must still hold it after the three calls that return 0.
    std::vector<u32> out(60, 0xAB);
    std::vector<vec2> three(CORNERS, CORNERS + 3);
    // A non-periodic set needs four points and a periodic one nine, so 3 and 8 are each one short.
    EXPECT_EQ(buffgen_delaunay_indices(3, 0, three.data(), out.data(), 0, 0), 0u);
    EXPECT_EQ(buffgen_delaunay_indices(8, 1, three.data(), out.data(), 0, 0), 0u);
    // The count takes in the points before the base, so a count of 2 with a base of 5 leaves none.
    // In u32 the difference 2 - 5 would wrap to a huge number instead of going negative.
    EXPECT_EQ(buffgen_delaunay_indices(2, 0, three.data(), out.data(), 5, 0), 0u);
    EXPECT_EQ(out[0], 0xABu);
    // Offsets: base moves every index, first moves where they go.
    std::vector<vec2> shifted = {{NAN, NAN}, {NAN, NAN}};
    shifted.insert(shifted.end(), CORNERS, CORNERS + 4);
    // A count of 6 less the base of 2 leaves the four corners. Each seed index goes up by 2, so
    // 0-2-1 becomes 2-4-3.
    EXPECT_EQ(buffgen_delaunay_indices(6, 0, shifted.data(), out.data(), 2, 3), 6u);
    EXPECT_EQ(std::vector<u32>(out.begin() + 3, out.begin() + 9), (std::vector<u32>{2, 4, 3, 3, 4, 5}));
}

TEST(Delaunay, PointOnTheSeedDiagonalSplitsBothTriangles)
{
    // The point lies on edge 1-2, which both seed triangles share. Each of them splits in two, so
    // four triangles, or 12 indices, result, and all four must hold the new vertex 4.
    Scatter s = scatter_of(with_corners({{0.5f, 0.5f}}), 0);
    EXPECT_EQ(s.printed, "inclusive!\n");
    ASSERT_EQ(s.index_count, 12u);
    for (u32 i = 0; i < 12; i += 3)
        EXPECT_TRUE(s.indices[i] == 4 || s.indices[i + 1] == 4 || s.indices[i + 2] == 4);
    expect_valid_triangulation(s, 0, "diagonal");
}

TEST(Delaunay, PointsOnEdgesOfSmallTriangles)
{
    // A small right triangle in several places and orientations, then the
    // exact midpoint of one of its edges: every cross product there is below
    // the large-triangle thresholds, so only the exact side sign names the
    // edge.
    const f32 h = 0.0078125f;
    u32 cases = 0;
    for (u32 place = 0; place < 6; ++place) {
        for (u32 turn = 0; turn < 4; ++turn) {
            for (u32 edge = 0; edge < 3; ++edge) {
                // The steps are short sums of powers of two (0.0625 is 2^-4, 0.046875 is 3 *
                // 2^-6), so corners and midpoints are exact in f32. A rounded midpoint could fall
                // beside the edge and miss the case under test.
                vec2 a = {0.25f + 0.0625f * (f32)place, 0.3125f + 0.046875f * (f32)place};
                // Bit 0 mirrors the triangle in x and bit 1 in y. One mirror alone reverses the
                // way a, b and c turn; both together restore it.
                f32 sx = (turn & 1) ? -h : h, sy = (turn & 2) ? -h : h;
                vec2 b = {a.x + sx, a.y}, c = {a.x, a.y + sy};
                const vec2 ends[3][2] = {{a, b}, {b, c}, {c, a}};
                vec2 q = {(ends[edge][0].x + ends[edge][1].x) * 0.5f,
                          (ends[edge][0].y + ends[edge][1].y) * 0.5f};
                Scatter s = scatter_of(with_corners({a, b, c, q}), 0);
                // The message is searched for, not compared whole, because it can come more than
                // once: at place 4, a is (0.5, 0.5) and itself lies on the seed diagonal.
                EXPECT_NE(s.printed.find("inclusive!"), std::string::npos);
                // The four corners plus a, b, c and q: no point may be left out.
                EXPECT_EQ(used_vertex_count(s), 8u);
                expect_valid_triangulation(s, 0, "small triangle");
                cases++;
            }
        }
    }
    EXPECT_EQ(cases, 72u);
}

TEST(Delaunay, GridPointsOnEdgesStayATriangulation)
{
    for (u32 step : {4u, 16u}) {
        std::vector<vec2> inner;
        for (u32 j = 0; j <= step; ++j) {
            for (u32 i = 0; i <= step; ++i) {
                // The corners already come from with_corners; adding them here would make
                // duplicate points.
                bool corner = (i == 0 || i == step) && (j == 0 || j == step);
                if (!corner)
                    inner.push_back({(f32)i / (f32)step, (f32)j / (f32)step});
            }
        }
        Scatter s = scatter_of(with_corners(inner), 0);
        EXPECT_NE(s.printed.find("inclusive!"), std::string::npos);
        // Each point on the square's border adds one triangle, inner ones two.
        u32 border = 4 * (step - 1);
        // For step 4, 25 points with 12 on the border give 6 + 6 * 21 - 3 * 12 = 96 indices: 32
        // triangles, two for each of the 16 cells.
        EXPECT_EQ(s.index_count, 6u + 6u * (s.count - 4) - 3u * border);
        expect_valid_triangulation(s, 0, "grid");
    }
}

TEST(Delaunay, SampledSetsAreCompleteTriangulations)
{
    for (u32 n : {5u, 20u, 60u, 150u}) {
        for (u32 state : {1u, 99u}) {
            Scatter s = scatter_sample(n, 0, state);
            // Two seed triangles, then two more for each point after the corners. The count holds
            // if no point is left out and none falls on the border, where it would add one
            // triangle.
            EXPECT_EQ(s.index_count, 6u + 6u * (s.count - 4)) << n;
            expect_valid_triangulation(s, 0, "sampled");
        }
    }
}

TEST(Delaunay, PeriodicSetsTileTheTorus)
{
    for (u32 n : {100u, 160u, 240u}) {
        for (u32 state : {1u, 5u, 31337u}) {
            Scatter s = scatter_sample(n, 1, state);
            // A closed triangulation of a torus has twice as many triangles as vertices, hence six
            // indices a vertex and no correction for a border.
            ASSERT_EQ(s.index_count, 6u * s.count) << n << " " << state;
            expect_valid_triangulation(s, 1, "periodic");
        }
    }
}

TEST(Delaunay, SparsePeriodicSetsTileOrReturnNothing)
{
    u32 tiled = 0;
    for (u32 n : {9u, 10u, 16u, 25u, 40u}) {
        for (u32 state = 1; state <= 30; ++state) {
            Scatter s = scatter_sample(n, 1, state);
            // Slots from count on must still be NaN, so the placed points form one run from slot 0
            // without a gap.
            for (u32 i = 0; i < s.points.size(); ++i)
                ASSERT_EQ(std::isnan(s.points[i].x), i >= s.count) << n << " " << state << " slot " << i;
            if (s.count < 9) {
                EXPECT_EQ(s.index_count, 0u);
                continue;
            }
            // Nine points or more may still give no mesh, and that is accepted here; a mesh that
            // is returned has to tile completely.
            if (s.index_count == 0)
                continue;
            tiled++;
            // Counted from the vertices in use, not from s.count, because a sparse mesh can leave
            // points out.
            EXPECT_EQ(s.index_count, 6u * used_vertex_count(s));
            expect_valid_triangulation(s, 1, "sparse periodic");
        }
    }
    // Without this the test would pass even if no sample ever gave a mesh.
    EXPECT_GT(tiled, 0u);
}

TEST(Delaunay, LegalizeWithFewIndicesDoesNothing)
{
    std::vector<vec2> p = with_corners({});
    // Two triangles, six indices, must come back as they were; one index of each is checked.
    u32 tris[6] = {0, 1, 2, 1, 3, 2};
    buffgen_delaunay_legalize(6, 0, p.data(), tris);
    EXPECT_EQ(tris[1], 1u);
    EXPECT_EQ(tris[4], 3u);
}

TEST(Delaunay, LegalizeFlipsANonDelaunayPair)
{
    // Two thin triangles on their long shared edge 0-1, and a third far away:
    // the pair flips to the short diagonal 2-3 and keeps its winding.
    std::vector<vec2> p = {{0.0f, 0.5f}, {1.0f, 0.5f}, {0.5f, 0.4f}, {0.5f, 0.6f}, {2, 2}, {3, 2}, {2, 3}};
    // The circle through 0, 1 and 2 has its centre at (0.5, 1.7) and radius 1.3. Point 3 is 1.1
    // from that centre, so inside, and the pair must flip. The third triangle brings the list to
    // nine indices, since a list of six is left alone.
    std::vector<u32> list = {0, 2, 1, 0, 1, 3, 4, 5, 6};
    buffgen_delaunay_legalize(9, 0, p.data(), list.data());
    EXPECT_EQ(list, (std::vector<u32>{3, 2, 1, 3, 0, 2, 4, 5, 6}));
}

// Every report a run makes, in order.
struct ReportLog {
    std::vector<std::pair<u32, u32>> reports; // done, total

    // Static, so that it fits a plain function pointer; the log comes back through context.
    static void record(void* context, u32 done, u32 total)
    {
        ((ReportLog*)context)->reports.push_back({done, total});
    }
    // The result holds a raw pointer to this log, so the log must stay alive and in place until
    // the run ends.
    ScatterProgress progress()
    {
        return {record, this};
    }

    // How many reports had done equal to `done`.
    u32 reports_of(u32 done) const
    {
        u32 n = 0;
        for (const auto& [d, total] : reports)
            n += d == done;
        return n;
    }
};

// Checks that done may repeat but not fall, that the total is the same in each report, and that
// the final report reaches `last`.
void expect_reports_climb_to(const ReportLog& log, u32 last, u32 total, const std::string& what)
{
    // A failed ASSERT returns from this helper, so back() below is not reached with an empty log;
    // the calling test goes on.
    ASSERT_FALSE(log.reports.empty()) << what;
    for (u32 i = 0; i < log.reports.size(); ++i) {
        EXPECT_EQ(log.reports[i].second, total) << what << " report " << i;
        if (i > 0) {
            EXPECT_GE(log.reports[i].first, log.reports[i - 1].first) << what << " report " << i;
        }
    }
    EXPECT_EQ(log.reports.back().first, last) << what;
}

// Compares bits, not values, because unused slots hold NaN, which is not equal to itself. The size
// test comes first and keeps memcmp inside both vectors.
bool same_bits(const std::vector<vec2>& a, const std::vector<vec2>& b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(vec2)) == 0;
}

struct ProgressCase {
    u32 n;
    u32 periodic;
    u32 state;
};

// The corners alone, the smallest periodic set, and sets with insertions long
// enough to report inside their flips (periodic: the tiling check reports too).
const ProgressCase PROGRESS_CASES[] = {
    {4, 0, 1}, {60, 0, 1}, {150, 0, 99}, {9, 1, 3}, {120, 1, 5}, {150, 1, 31337},
};

TEST(ScatterProgress, SamplerReportsPlacedPointsAndPlacesTheSame)
{
    for (const ProgressCase& c : PROGRESS_CASES) {
        std::string what = "n=" + std::to_string(c.n) + " periodic=" + std::to_string(c.periodic);
        Scatter plain = scatter_sample(c.n, c.periodic, c.state);
        std::vector<vec2> points(buffgen_scatter_vertex_count(c.n), vec2{NAN, NAN});
        ReportLog log;
        ScatterProgress progress = log.progress();
        // The same state as the plain run: if reporting used up a draw, the points after it would
        // differ.
        rand15_set_state(c.state);
        u32 count = buffgen_poisson_points(c.n, (i32)c.periodic, points.data(), 0, &progress);
        EXPECT_EQ(count, plain.count) << what;
        EXPECT_TRUE(same_bits(points, plain.points)) << what;
        // The total is the requested count, while the last report carries the number placed, which
        // may be smaller.
        expect_reports_climb_to(log, count, c.n, what);
        // The reports come as the points are placed, not only at the end.
        if (c.n >= 60) {
            EXPECT_LT(log.reports.front().first, count) << what;
        }
    }
}

TEST(ScatterProgress, TriangulationReportsEveryInsertionAndTriangulatesTheSame)
{
    for (const ProgressCase& c : PROGRESS_CASES) {
        std::string what = "n=" + std::to_string(c.n) + " periodic=" + std::to_string(c.periodic);
        Scatter plain = scatter_sample(c.n, c.periodic, c.state);
        // The vectors are compared whole below, so the entries past index_count have to match as
        // well, and the fill decides what they hold.
        std::vector<u32> indices(plain.indices.size(), 0xFFFFFFFF);
        ReportLog log;
        ScatterProgress progress = log.progress();
        testing::internal::CaptureStdout();
        u32 index_count = buffgen_delaunay_indices(plain.count, c.periodic, plain.points.data(),
                                                   indices.data(), 0, 0, &progress);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), plain.printed) << what;
        EXPECT_EQ(index_count, plain.index_count) << what;
        EXPECT_EQ(indices, plain.indices) << what;
        expect_reports_climb_to(log, plain.count, plain.count, what);
        // Insertion starts after the seed, nine points for a periodic set and four corners
        // otherwise. From there on no count may be skipped.
        const u32 seed = c.periodic ? 9 : 4;
        for (u32 done = seed; done <= plain.count; ++done)
            EXPECT_GE(log.reports_of(done), 1u) << what << " after point " << done;
    }
}

TEST(ScatterProgress, LongInsertionsAndTheTilingCheckReportBetweenPoints)
{
    // With 150 points and more some insertions flip for over a thousand
    // triangle tests, and a periodic set's check covers hundreds of triangles
    // after the last point: both report more than once for one count.
    for (u32 periodic : {0u, 1u}) {
        Scatter plain = scatter_sample(180, periodic, 5);
        std::vector<u32> indices(plain.indices.size());
        ReportLog log;
        ScatterProgress progress = log.progress();
        testing::internal::CaptureStdout();
        buffgen_delaunay_indices(plain.count, periodic, plain.points.data(), indices.data(), 0, 0, &progress);
        testing::internal::GetCapturedStdout();
        u32 repeated_before_last = 0;
        // Stops short of plain.count, whose reports in a periodic run include those of the tiling
        // check; each lower count reported more than once adds one.
        for (u32 done = 0; done < plain.count; ++done)
            repeated_before_last += log.reports_of(done) > 1;
        EXPECT_GT(repeated_before_last, 0u) << periodic;
        if (periodic) {
            EXPECT_GT(log.reports_of(plain.count), 1u);
        }
    }
}

TEST(ScatterProgress, TooFewPointsReportNothing)
{
    // One point short of the four corners: a run that returns 0 must not call back at all.
    std::vector<vec2> p = {{0, 1}, {1, 1}, {0, 0}};
    std::vector<u32> indices(buffgen_scatter_index_count(3), 0xFFFFFFFF);
    ReportLog log;
    ScatterProgress progress = log.progress();
    EXPECT_EQ(buffgen_delaunay_indices(3, 0, p.data(), indices.data(), 0, 0, &progress), 0u);
    EXPECT_TRUE(log.reports.empty());
}

} // namespace
