// The triangulation against independent references: every circumcircle
// checked for emptiness in exact rational arithmetic, and the edge sets
// compared with a convex-hull Delaunay library (on 3 x 3 tiled copies for
// periodic sets). Both references are test-only dependencies.
#include <gmpxx.h>
#include <gtest/gtest.h>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

#include <cmath>
#include <set>
#include <vector>

#include "scatter_test_support.h"

namespace {

struct P2 {
    f64 x, y;
};

// Corner positions of triangle i in one frame: plain, or for periodic sets
// the second and third corners and any other point taken at their wrapped
// offsets from the first.
P2 frame_point(const Scatter& s, u32 periodic, u32 origin, u32 v)
{
    vec2 o = s.points[origin], p = s.points[v];
    if (!periodic)
        return {p.x, p.y};
    vec2 d = buffgen_wrap_delta(p, o);
    return {(f64)o.x + d.x, (f64)o.y + d.y};
}

// > 0 when d lies strictly inside the circle through the counter-clockwise a, b, c.
int incircle_sign(P2 a, P2 b, P2 c, P2 d)
{
    mpq_class adx = mpq_class(a.x) - d.x, ady = mpq_class(a.y) - d.y;
    mpq_class bdx = mpq_class(b.x) - d.x, bdy = mpq_class(b.y) - d.y;
    mpq_class cdx = mpq_class(c.x) - d.x, cdy = mpq_class(c.y) - d.y;
    mpq_class ad = adx * adx + ady * ady, bd = bdx * bdx + bdy * bdy, cd = cdx * cdx + cdy * cdy;
    mpq_class det = adx * (bdy * cd - bd * cdy) - ady * (bdx * cd - bd * cdx) + ad * (bdx * cdy - bdy * cdx);
    return sgn(det);
}

// Distance of d from the circumcentre over the circumradius.
f64 circle_ratio(P2 a, P2 b, P2 c, P2 d)
{
    f64 bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
    f64 den = 2.0 * (bx * cy - by * cx);
    f64 ux = (cy * (bx * bx + by * by) - by * (cx * cx + cy * cy)) / den;
    f64 uy = (bx * (cx * cx + cy * cy) - cx * (bx * bx + by * by)) / den;
    return std::hypot(d.x - a.x - ux, d.y - a.y - uy) / std::hypot(ux, uy);
}

// The triangulation decides in single precision, as the flip test computes
// it: a point that its circumcircle test puts on or beyond 0.999999 of the
// radius counts as on the circle. Thin triangles along the square's border
// have radii of tens of units, where that test cannot resolve points that lie
// just inside.
bool single_precision_tie(u32 periodic, P2 a, P2 b, P2 c, P2 d)
{
    auto f = [&](P2 p, f64 ox, f64 oy) {
        return vec2{(f32)(p.x - ox), (f32)(p.y - oy)};
    };
    f64 ox = periodic ? a.x : 0.0, oy = periodic ? a.y : 0.0;
    vec2 pa = f(a, ox, oy), pb = f(b, ox, oy), pc = f(c, ox, oy), pd = f(d, ox, oy);
    f32 den = (pa.x - pc.x) * (pb.y - pc.y) - (pa.y - pc.y) * (pb.x - pc.x);
    f32 ka = ((pc.x + pa.x) * (pa.x - pc.x) + (pc.y + pa.y) * (pa.y - pc.y)) * 0.5f;
    f32 kb = ((pc.x + pb.x) * (pb.x - pc.x) + (pb.y + pc.y) * (pb.y - pc.y)) * 0.5f;
    f32 cx = ((pb.y - pc.y) * ka - (pa.y - pc.y) * kb) / den;
    f32 cy = (kb * (pa.x - pc.x) - ka * (pb.x - pc.x)) / den;
    f32 rx = pc.x - cx, ry = pc.y - cy;
    f32 radius = (f32)std::sqrt((f64)rx * rx + (f64)ry * ry);
    f32 dx = pd.x - cx, dy = pd.y - cy;
    return !(std::sqrt(dx * dx + dy * dy) / radius <= 0.999999f) ||
           std::fabs(circle_ratio(a, b, c, d) - 1.0) < 1e-6;
}

struct RefTriangle {
    u32 v[3];
    P2 p[3];
};

std::vector<RefTriangle> ours(const Scatter& s, u32 periodic)
{
    std::vector<RefTriangle> tris;
    for (u32 i = 0; i < s.index_count; i += 3) {
        RefTriangle t;
        for (u32 k = 0; k < 3; ++k) {
            t.v[k] = s.indices[i + k];
            t.p[k] = frame_point(s, periodic, s.indices[i], t.v[k]);
        }
        tris.push_back(t);
    }
    return tris;
}

u32 shared_vertices(const RefTriangle& t, const RefTriangle& u)
{
    u32 n = 0;
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 3; ++j)
            n += t.v[i] == u.v[j];
    }
    return n;
}

u32 far_corner(const RefTriangle& t, const RefTriangle& u)
{
    u32 k = 0;
    while (u.v[k] == t.v[0] || u.v[k] == t.v[1] || u.v[k] == t.v[2])
        ++k;
    return k;
}

// u's corner k in t's frame, shifted by the offset of a shared vertex.
P2 in_frame_of(const RefTriangle& t, const RefTriangle& u, u32 k)
{
    u32 in_u = 0;
    while (u.v[in_u] != t.v[0] && u.v[in_u] != t.v[1] && u.v[in_u] != t.v[2])
        ++in_u;
    u32 in_t = 0;
    while (t.v[in_t] != u.v[in_u])
        ++in_t;
    return {u.p[k].x - u.p[in_u].x + t.p[in_t].x, u.p[k].y - u.p[in_u].y + t.p[in_t].y};
}

// Adjacent triangles whose flip test, in single precision from either
// side, cannot tell them from cocircular.
bool pair_is_tie(u32 periodic, const RefTriangle& t, const RefTriangle& u)
{
    return single_precision_tie(periodic, t.p[0], t.p[1], t.p[2], in_frame_of(t, u, far_corner(t, u))) ||
           single_precision_tie(periodic, u.p[0], u.p[1], u.p[2], in_frame_of(u, t, far_corner(u, t)));
}

// Points strictly inside some circumcircle, beyond the flip test's
// resolution for the far corners of neighbours.
u32 circumcircle_violations(const Scatter& s, u32 periodic)
{
    std::vector<RefTriangle> tris = ours(s, periodic);
    u32 bad = 0;
    for (const RefTriangle& t : tris) {
        for (u32 v = 0; v < s.count; ++v) {
            if (v == t.v[0] || v == t.v[1] || v == t.v[2])
                continue;
            P2 d = frame_point(s, periodic, t.v[0], v);
            // Far outside in double precision needs no exact test.
            if (circle_ratio(t.p[0], t.p[1], t.p[2], d) > 1.001 ||
                incircle_sign(t.p[0], t.p[1], t.p[2], d) <= 0)
                continue;
            bool tie = false;
            for (const RefTriangle& u : tris) {
                bool holds_v = u.v[0] == v || u.v[1] == v || u.v[2] == v;
                if (holds_v && shared_vertices(t, u) == 2)
                    tie |= pair_is_tie(periodic, t, u);
            }
            bad += !tie;
        }
    }
    return bad;
}

TEST(DelaunayExact, CircumcirclesAreEmpty)
{
    for (u32 periodic : {0u, 1u}) {
        for (u32 n : {20u, 100u, 300u}) {
            if (periodic && n < 100)
                continue;
            for (u32 state : {1u, 17u, 4242u}) {
                Scatter s = scatter_sample(n, periodic, state);
                ASSERT_GT(s.index_count, 0u);
                EXPECT_EQ(circumcircle_violations(s, periodic), 0u) << n << " " << periodic << " " << state;
            }
        }
    }
}

TEST(DelaunayExact, GridPointsEndDelaunay)
{
    std::vector<vec2> p = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    for (u32 j = 0; j <= 16; ++j) {
        for (u32 i = 0; i <= 16; ++i) {
            if (!((i == 0 || i == 16) && (j == 0 || j == 16)))
                p.push_back({(f32)i / 16.0f, (f32)j / 16.0f});
        }
    }
    Scatter s = scatter_of(p, 0);
    expect_valid_triangulation(s, 0, "grid");
    EXPECT_EQ(circumcircle_violations(s, 0), 0u);
}

using EdgeSet = std::set<std::pair<u32, u32>>;

std::pair<u32, u32> undirected(u32 a, u32 b)
{
    return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

EdgeSet edges_of(const std::vector<RefTriangle>& tris)
{
    EdgeSet e;
    for (const RefTriangle& t : tris) {
        for (u32 k = 0; k < 3; ++k)
            e.insert(undirected(t.v[k], t.v[(k + 1) % 3]));
    }
    return e;
}

// An edge of ours that the reference lacks is a tie when the two triangles
// beside it are.
bool edge_is_tie(const std::vector<RefTriangle>& tris, std::pair<u32, u32> edge, u32 periodic)
{
    std::vector<const RefTriangle*> beside;
    for (const RefTriangle& t : tris) {
        bool has_a = false, has_b = false;
        for (u32 k = 0; k < 3; ++k) {
            has_a |= t.v[k] == edge.first;
            has_b |= t.v[k] == edge.second;
        }
        if (has_a && has_b)
            beside.push_back(&t);
    }
    return beside.size() == 2 && pair_is_tie(periodic, *beside[0], *beside[1]);
}

// The library's Delaunay triangles of the points, vertex ids taken modulo
// `modulo`, keeping those whose centroid passes `keep`.
template <typename Keep>
std::vector<RefTriangle> reference(std::vector<f64> coords, u32 modulo, Keep keep)
{
    qhT qh_qh;
    qhT* qh = &qh_qh;
    qh_zero(qh, stderr);
    char options[] = "qhull d Qt Qbb Qz";
    std::vector<RefTriangle> tris;
    int failed =
        qh_new_qhull(qh, 2, (int)(coords.size() / 2), coords.data(), False, options, nullptr, stderr);
    EXPECT_EQ(failed, 0);
    facetT* facet;
    vertexT *vertex, **vertexp;
    FORALLfacets
    {
        if (facet->upperdelaunay)
            continue;
        RefTriangle t;
        u32 k = 0;
        FOREACHvertex_(facet->vertices)
        {
            int id = qh_pointid(qh, vertex->point);
            if (k < 3) {
                t.v[k] = (u32)id % modulo;
                t.p[k] = {coords[2 * id], coords[2 * id + 1]};
            }
            k++;
        }
        if (k != 3)
            continue;
        P2 centroid = {(t.p[0].x + t.p[1].x + t.p[2].x) / 3.0, (t.p[0].y + t.p[1].y + t.p[2].y) / 3.0};
        if (keep(centroid))
            tris.push_back(t);
    }
    qh_freeqhull(qh, !qh_ALL);
    int curlong, totlong;
    qh_memfreeshort(qh, &curlong, &totlong);
    return tris;
}

// Both triangulate the same points over the same hull, so differing edges
// come in flipped pairs: equal edge counts, and each edge of ours that the
// reference lacks must be a tie.
u32 unexplained_differences(const std::vector<RefTriangle>& mine, const std::vector<RefTriangle>& ref,
                            u32 periodic)
{
    EdgeSet em = edges_of(mine), er = edges_of(ref);
    EXPECT_EQ(em.size(), er.size());
    u32 bad = 0;
    for (auto e : em)
        bad += !er.count(e) && !edge_is_tie(mine, e, periodic);
    return bad;
}

TEST(DelaunayOracle, SameEdgesAsTheReference)
{
    for (u32 n : {20u, 60u, 150u, 300u}) {
        for (u32 state : {2u, 8u, 1000u}) {
            Scatter s = scatter_sample(n, 0, state);
            std::vector<f64> coords;
            for (u32 i = 0; i < s.count; ++i) {
                coords.push_back(s.points[i].x);
                coords.push_back(s.points[i].y);
            }
            auto ref = reference(coords, s.count, [](P2) { return true; });
            EXPECT_EQ(unexplained_differences(ours(s, 0), ref, 0), 0u) << n << " " << state;
        }
    }
}

TEST(DelaunayOracle, PeriodicSetsMatchTheTiledReference)
{
    for (u32 n : {100u, 200u, 300u}) {
        for (u32 state : {3u, 77u}) {
            Scatter s = scatter_sample(n, 1, state);
            ASSERT_GT(s.index_count, 0u);
            std::vector<f64> coords;
            for (i32 ty = -1; ty <= 1; ++ty) {
                for (i32 tx = -1; tx <= 1; ++tx) {
                    for (u32 i = 0; i < s.count; ++i) {
                        coords.push_back((f64)s.points[i].x + tx);
                        coords.push_back((f64)s.points[i].y + ty);
                    }
                }
            }
            auto middle = [](P2 c) {
                return c.x >= 0.0 && c.x < 1.0 && c.y >= 0.0 && c.y < 1.0;
            };
            auto ref = reference(coords, s.count, middle);
            EXPECT_EQ(ref.size() * 3, s.index_count);
            EXPECT_EQ(unexplained_differences(ours(s, 1), ref, 1), 0u) << n << " " << state;
        }
    }
}

} // namespace
