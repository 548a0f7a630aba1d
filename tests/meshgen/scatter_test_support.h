// Sampling and triangulating a scatter under a fixed random state, and the
// structural checks every triangulation must pass: counter-clockwise
// triangles (in wrapped coordinates when periodic), areas filling the unit
// square, and every edge matched by its reverse except on the square's border.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "math/qb_rand.h"
#include "meshgen/qb_buffgen_scatter.h"

// Two builders fill this struct. One seeds rand15 and draws its points, the other takes them from
// the caller; both then triangulate with stdout captured and keep the printed text. The generators
// write through raw pointers, so the buffers are sized before the call, and index_count, not the
// vector's size, says how many indices the checker reads. The checker must get the same periodic
// flag as the builder, since it decides both the wrapping and whether open edges may exist.
struct Scatter {
    std::vector<vec2> points;
    std::vector<u32> indices;
    u32 count = 0;
    u32 index_count = 0;
    std::string printed;
};

inline Scatter scatter_sample(u32 n, u32 periodic, u32 state)
{
    Scatter s;
    // A point that is never written stays NaN, so a triangle using it gets a NaN area and fails
    // the test for a positive one.
    s.points.assign(buffgen_scatter_vertex_count(n), vec2{NAN, NAN});
    s.indices.assign(buffgen_scatter_index_count(n), 0xFFFFFFFF);
    rand15_set_state(state);
    testing::internal::CaptureStdout();
    s.count = buffgen_poisson_points(n, (i32)periodic, s.points.data(), 0);
    s.index_count = buffgen_delaunay_indices(s.count, periodic, s.points.data(), s.indices.data(), 0, 0);
    s.printed = testing::internal::GetCapturedStdout();
    return s;
}

inline Scatter scatter_of(const std::vector<vec2>& points, u32 periodic)
{
    Scatter s;
    s.points = points;
    s.count = (u32)points.size();
    s.indices.assign(buffgen_scatter_index_count(s.count), 0xFFFFFFFF);
    testing::internal::CaptureStdout();
    s.index_count = buffgen_delaunay_indices(s.count, periodic, s.points.data(), s.indices.data(), 0, 0);
    s.printed = testing::internal::GetCapturedStdout();
    return s;
}

inline f64 scatter_wrap(f64 d)
{
    // Brings a difference to the nearest copy: from 0.1 to 0.9 is 0.8, which becomes -0.2. Exactly
    // 0.5 or -0.5 is left alone.
    while (d < -0.5)
        d += 1.0;
    while (d > 0.5)
        d -= 1.0;
    return d;
}

// Twice the signed area of triangle t, from its first corner.
inline f64 scatter_cross(const Scatter& s, const u32* t, u32 periodic)
{
    vec2 a = s.points[t[0]], b = s.points[t[1]], c = s.points[t[2]];
    f64 bx = (f64)b.x - a.x, by = (f64)b.y - a.y, cx = (f64)c.x - a.x, cy = (f64)c.y - a.y;
    if (periodic) {
        // With a = (0.9, 0), b = (0.1, 0) and c = (0.9, 0.2), bx goes from -0.8 to 0.2, so the
        // result is 0.04 instead of -0.16.
        bx = scatter_wrap(bx);
        by = scatter_wrap(by);
        cx = scatter_wrap(cx);
        cy = scatter_wrap(cy);
    }
    return bx * cy - by * cx;
}

inline bool scatter_on_same_border(vec2 a, vec2 b)
{
    // The comparison is exact, so border points must lie at precisely 0 or 1.
    return (a.x == b.x && (a.x == 0.0f || a.x == 1.0f)) || (a.y == b.y && (a.y == 0.0f || a.y == 1.0f));
}

inline void expect_valid_triangulation(const Scatter& s, u32 periodic, const char* what)
{
    ASSERT_GT(s.index_count, 0u) << what;
    ASSERT_EQ(s.index_count % 3, 0u) << what;
    f64 area = 0.0;
    std::map<std::pair<u32, u32>, u32> directed;
    for (u32 i = 0; i < s.index_count; i += 3) {
        const u32* t = &s.indices[i];
        for (u32 k = 0; k < 3; ++k)
            ASSERT_LT(t[k], s.count) << what;
        f64 cross = scatter_cross(s, t, periodic);
        ASSERT_GT(cross, 0.0) << what << " triangle " << i / 3;
        area += cross * 0.5;
        for (u32 k = 0; k < 3; ++k)
            directed[{t[k], t[(k + 1) % 3]}] += 1;
    }
    EXPECT_NEAR(area, 1.0, 1e-4) << what;
    for (const auto& [edge, n] : directed) {
        // A directed edge used twice would mean two triangles on the same side of it.
        ASSERT_EQ(n, 1u) << what << " edge " << edge.first << "-" << edge.second;
        bool reversed = directed.count({edge.second, edge.first}) == 1;
        if (!reversed) {
            ASSERT_FALSE(periodic) << what;
            ASSERT_TRUE(scatter_on_same_border(s.points[edge.first], s.points[edge.second]))
                << what << " open edge " << edge.first << "-" << edge.second;
        }
    }
}
