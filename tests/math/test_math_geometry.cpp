/*
 * Checks the 2D and 3D geometry helpers against small figures whose answers can be worked out by
 * hand, mostly as tables of cases run through one loop. Beyond the plain results it fixes the edge
 * behaviour that callers can see: whether touching counts, what flat or zero-length input gives,
 * and whether an output is written when the answer is false. Many 3D calls reuse the 2D cases with
 * a third coordinate chosen to leave the answer unchanged. The near-edge triangle table depends on
 * single-precision rounding, so its numbers can't be tidied.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "math/qb_math_geometry.h"

namespace {

const f32 kTol = 1e-5f;

// A NaN component fails the check, since no comparison with NaN holds. The expectations are not
// fatal, so a wrong x doesn't hide a wrong y.
void expect_vec2_near(vec2 actual, vec2 expected)
{
    EXPECT_NEAR(actual.x, expected.x, kTol);
    EXPECT_NEAR(actual.y, expected.y, kTol);
}

void expect_vec3_near(vec3 actual, vec3 expected)
{
    EXPECT_NEAR(actual.x, expected.x, kTol);
    EXPECT_NEAR(actual.y, expected.y, kTol);
    EXPECT_NEAR(actual.z, expected.z, kTol);
}

// Inclusive counts edges and corners as inside, strict does not.
struct TriangleCase {
    vec2 p;
    bool inclusive;
    bool strict;
};

TEST(MathGeometry, PointInTriangleForBothWindings)
{
    const vec2 a = {0, 0}, b = {4, 0}, c = {0, 4};
    const TriangleCase cases[] = {
        {{1, 1}, true, true},    {{2, 0}, true, false},         // on an edge
        {{0, 0}, true, false},                                  // on a corner
        {{2, 2}, true, false},                                  // on the hypotenuse
        {{5, 5}, false, false},  {{1, -0.0001f}, false, false}, // just below an edge
        {{-1, 2}, false, false},
    };
    // a, b, c runs counter-clockwise and a, c, b clockwise. The third call of each group starts
    // from another corner, so the answer may depend neither on the winding nor on the first
    // corner.
    for (const TriangleCase& t : cases) {
        SCOPED_TRACE(testing::Message() << "p = (" << t.p.x << ", " << t.p.y << ")");
        EXPECT_EQ(vec2_in_triangle(a, b, c, t.p), t.inclusive);
        EXPECT_EQ(vec2_in_triangle(a, c, b, t.p), t.inclusive);
        EXPECT_EQ(vec2_in_triangle(c, a, b, t.p), t.inclusive);
        EXPECT_EQ(vec2_in_triangle_strict(a, b, c, t.p), t.strict);
        EXPECT_EQ(vec2_in_triangle_strict(a, c, b, t.p), t.strict);
        EXPECT_EQ(vec2_in_triangle_strict(b, c, a, t.p), t.strict);
    }
}

TEST(MathGeometry, DegenerateTriangleContainsEveryPointButOnlyItsLineStrictly)
{
    // The corners lie on one line, so the triangle has no area. Even the strict form accepts (5,
    // 0), which is on that line but beyond c. A caller that must reject flat triangles has to test
    // for them first.
    const vec2 a = {0, 0}, b = {1, 0}, c = {2, 0};
    EXPECT_TRUE(vec2_in_triangle(a, b, c, {5, 1}));
    EXPECT_TRUE(vec2_in_triangle(a, b, c, {-3, -7}));
    EXPECT_FALSE(vec2_in_triangle_strict(a, b, c, {5, 1}));
    EXPECT_TRUE(vec2_in_triangle_strict(a, b, c, {5, 0}));
}

// Points within rounding distance of an edge: the side sign is measured from
// the edge's start corner in single precision, which here disagrees with the
// exact geometry (and with measuring from the end corner or in double
// precision). The terrain generator's cell lookups rely on these answers.
struct NearEdgeCase {
    vec2 a, b, c, p;
    bool inclusive;
    bool strict;
};

TEST(MathGeometry, PointInTriangleNearAnEdgeFollowsTheSingleEvaluation)
{
    // The coordinates carry up to nine significant digits, enough to name one exact f32.
    // Shortening them could move a point to a neighbouring value and lose the rounding effect.
    const NearEdgeCase cases[] = {
        // p lies exactly a hair left of a->b (inside), but evaluates right.
        {{14.5014515f, 37.3439827f},
         {57.0040474f, 60.1151581f},
         {13.0f, 91.0f},
         {50.4618683f, 56.6101227f},
         false,
         false},
        // p lies exactly a hair right of a->b (outside), but evaluates left.
        {{60.3865662f, 5.44672203f},
         {7.14831495f, 51.9286003f},
         {-12.7f, -24.5f},
         {19.1352272f, 41.4629288f},
         true,
         true},
        // p lies exactly right of a->b (outside); its two products round to
        // the same value, so it evaluates as on the edge.
        {{60.8798943f, 30.5536747f},
         {22.3204079f, 23.4169846f},
         {48.7f, -11.6f},
         {48.494133f, 28.2612858f},
         true,
         false},
    };
    // Only one corner order is tried here: swapping corners would measure an edge from its other
    // end, which may round to another side.
    for (const NearEdgeCase& t : cases) {
        EXPECT_EQ(vec2_in_triangle(t.a, t.b, t.c, t.p), t.inclusive);
        EXPECT_EQ(vec2_in_triangle_strict(t.a, t.b, t.c, t.p), t.strict);
    }
}

TEST(MathGeometry, InTriangleSignsPairsEachEdgeWithItsCorner)
{
    const vec2 a = {0, 0}, b = {4, 0}, c = {0, 4};
    // Edge vectors are end minus start. They are passed in the order c, a, b, but the last sign
    // belongs to the edge from c. For (0, 2) the cross products are 8 for the edges from a and b
    // and 0 for the one from c, so only signs 1, 1, 0 fit.
    const vec2 edge_a = {4, 0};  // a -> b
    const vec2 edge_b = {-4, 4}; // b -> c
    const vec2 edge_c = {0, -4}; // c -> a
    EXPECT_TRUE(vec2_in_triangle_signs(a, b, c, {1, 1}, edge_c, edge_a, edge_b, 1, 1, 1));
    EXPECT_FALSE(vec2_in_triangle_signs(a, b, c, {5, 5}, edge_c, edge_a, edge_b, 1, 1, 1));
    // (0, 2) lies on the edge from c only.
    EXPECT_TRUE(vec2_in_triangle_signs(a, b, c, {0, 2}, edge_c, edge_a, edge_b, 1, 1, 0));
    EXPECT_FALSE(vec2_in_triangle_signs(a, b, c, {0, 2}, edge_c, edge_a, edge_b, 1, 1, 1));
    EXPECT_FALSE(vec2_in_triangle_signs(a, b, c, {0, 2}, edge_c, edge_a, edge_b, 0, 1, 1));
}

TEST(MathGeometry, OrientationAndCross)
{
    EXPECT_TRUE(vec2_orientation({0, 0}, {1, 0}, {0, 1}));
    EXPECT_FALSE(vec2_orientation({0, 0}, {1, 0}, {0, -1}));
    // Collinear points count as not counter-clockwise, so false alone doesn't prove a clockwise
    // turn.
    EXPECT_FALSE(vec2_orientation({0, 0}, {1, 0}, {2, 0}));
    EXPECT_EQ(vec2_cross({1, 0}, {0, 1}), 1.0f);
    EXPECT_EQ(vec2_cross({0, 1}, {1, 0}), -1.0f);
    // The order of the operands sets the sign: x1 * y2 - x2 * y1 is 10 - 12 = -2 here.
    EXPECT_EQ(vec2_cross({2, 3}, {4, 5}), 2.0f * 5.0f - 4.0f * 3.0f);
}

TEST(MathGeometry, ClosestPointAndDistanceToLine)
{
    expect_vec2_near(vec2_closest_point_on_line({0, 0}, {10, 0}, {5, 3}), {5, 0});
    EXPECT_NEAR(vec2_distance_to_line({0, 0}, {10, 0}, {5, 3}), 3.0f, kTol);
    // The line extends past both points.
    expect_vec2_near(vec2_closest_point_on_line({0, 0}, {1, 1}, {4, 0}), {2, 2});
    vec3 c;
    // The projection parameter is (5 * 2) / (2 * 2) = 2.5, past the second point at 1, and it is
    // not clamped: 2.5 * 2 gives z = 5.
    expect_vec3_near(*vec3_closest_point_on_line(&c, {0, 0, 0}, {0, 0, 2}, {1, 1, 5}), {0, 0, 5});
    EXPECT_NEAR(vec3_distance_to_line({0, 0, 0}, {0, 0, 2}, {3, 4, 5}), 5.0f, kTol);
}

TEST(MathGeometry, LineOperationsWithCoincidentPointsAreNotFinite)
{
    // The line has no direction, so the projection divides 0 by 0. Callers must make sure the
    // points differ; the segment functions accept a single point instead.
    vec2 c = vec2_closest_point_on_line({1, 1}, {1, 1}, {3, 2});
    EXPECT_FALSE(std::isfinite(c.x));
    EXPECT_FALSE(std::isfinite(vec2_distance_to_line({1, 1}, {1, 1}, {3, 2})));
    vec2 pr = vec2_project({1, 2}, {0, 0});
    EXPECT_FALSE(std::isfinite(pr.x));
}

struct SegmentCase {
    vec2 a, b, p;
    vec2 closest;
};

TEST(MathGeometry, ClosestPointOnSegmentAndItsDistances)
{
    const SegmentCase cases[] = {
        {{0, 0}, {10, 0}, {5, 3}, {5, 0}},    // projection inside
        {{0, 0}, {10, 0}, {-4, 3}, {0, 0}},   // before the start
        {{0, 0}, {10, 0}, {13, -4}, {10, 0}}, // past the end
        {{0, 0}, {10, 0}, {10, 2}, {10, 0}},  // projection on the end
        {{2, 2}, {2, 2}, {5, 6}, {2, 2}},     // a single point
        {{10, 0}, {0, 0}, {5, 3}, {5, 0}},    // reversed
    };
    for (const SegmentCase& t : cases) {
        SCOPED_TRACE(testing::Message() << "p = (" << t.p.x << ", " << t.p.y << ")");
        vec2 c = vec2_closest_point_on_segment(t.a, t.b, t.p);
        expect_vec2_near(c, t.closest);
        // The reference distance comes from the table's closest point, not from the computed one,
        // so an error in c can't cancel itself out. For (5, 3) it is 9 squared and 3 plain.
        f32 dx = t.p.x - t.closest.x, dy = t.p.y - t.closest.y;
        EXPECT_NEAR(vec2_distance_sq_to_segment(t.a, t.b, t.p), dx * dx + dy * dy, 1e-4f);
        EXPECT_NEAR(vec2_distance_to_segment(t.a, t.b, t.p), std::sqrt(dx * dx + dy * dy), kTol);

        // The same case lifted into 3D on a tilted plane z = x + 1.
        vec3 a3 = {t.a.x, t.a.y, t.a.x + 1}, b3 = {t.b.x, t.b.y, t.b.x + 1};
        // z is taken from the closest point so that the offset from it has no z part and the 2D
        // distances still hold. With p.x + 1 the second row would measure 16 + 9 + 16 = 41 instead
        // of 25.
        vec3 p3 = {t.p.x, t.p.y, t.closest.x + 1};
        vec3 c3;
        vec3_closest_point_on_segment(&c3, a3, b3, p3);
        expect_vec3_near(c3, {t.closest.x, t.closest.y, t.closest.x + 1});
        EXPECT_NEAR(vec3_distance_sq_to_segment(a3, b3, p3), dx * dx + dy * dy, 1e-4f);
        EXPECT_NEAR(vec3_distance_to_segment(a3, b3, p3), std::sqrt(dx * dx + dy * dy), kTol);
    }
}

TEST(MathGeometry, ProjectAndReflect)
{
    expect_vec2_near(vec2_project({3, 4}, {2, 0}), {3, 0});
    expect_vec2_near(vec2_project({1, 0}, {1, 1}), {0.5f, 0.5f});
    vec3 out;
    // Neither the length nor the sign of the target vector matters: the factor is -15 / 25 = -0.6,
    // and -0.6 * -5 = 3.
    expect_vec3_near(*vec3_project(&out, {1, 2, 3}, {0, 0, -5}), {0, 0, 3});
    // Reflection takes away twice the part along the unit normal: the dot product is -1, so y
    // becomes -1 + 2 = 1.
    expect_vec2_near(vec2_reflect({1, -1}, {0, 1}), {1, 1});
    expect_vec3_near(*vec3_reflect(&out, {1, 2, -3}, {0, 0, 1}), {1, 2, 3});
    // The destination may be the input itself.
    vec3 v = {0, 5, 0};
    expect_vec3_near(*vec3_reflect(&v, v, {0, 1, 0}), {0, -5, 0});
}

struct ClampCase {
    vec2 v, lo, hi, expected;
};

TEST(MathGeometry, ClampPerComponent)
{
    const ClampCase cases[] = {
        {{5, -5}, {0, 0}, {1, 1}, {1, 0}},
        {{0.5f, 1}, {0, 0}, {1, 1}, {0.5f, 1}},
        // lo > hi: values below lo get lo, the rest hi.
        {{-1, 3}, {2, 2}, {1, 1}, {2, 1}},
    };
    for (const ClampCase& t : cases) {
        vec2 r = vec2_clamp(t.v, t.lo, t.hi);
        EXPECT_EQ(r.x, t.expected.x);
        EXPECT_EQ(r.y, t.expected.y);
        vec3 r3;
        // x is used again as the third component, so z has to follow the expected x.
        vec3_clamp(&r3, {t.v.x, t.v.y, t.v.x}, {t.lo.x, t.lo.y, t.lo.x}, {t.hi.x, t.hi.y, t.hi.x});
        EXPECT_EQ(r3.x, t.expected.x);
        EXPECT_EQ(r3.y, t.expected.y);
        EXPECT_EQ(r3.z, t.expected.x);
    }
}

struct BoxCase {
    vec2 a_corner, a_size, b_corner, b_size;
    bool overlap;
};

TEST(MathGeometry, BoxOverlapCountsTouching)
{
    const BoxCase cases[] = {
        {{0, 0}, {1, 1}, {1, 0}, {1, 1}, true}, // touching on x
        {{0, 0}, {1, 1}, {1.001f, 0}, {1, 1}, false}, {{1.001f, 0}, {1, 1}, {0, 0}, {1, 1}, false},
        {{0, 0}, {1, 1}, {0, -1}, {1, 1}, true}, // touching on y
        {{0, 0}, {1, 1}, {0, 1.5f}, {1, 1}, false},   {{0, 0}, {10, 10}, {2, 3}, {1, 1}, true}, // contained
        {{2, 3}, {1, 1}, {0, 0}, {10, 10}, true},
    };
    for (const BoxCase& t : cases) {
        EXPECT_EQ(vec2_box_overlap(t.a_corner, t.a_size, t.b_corner, t.b_size), t.overlap);
        // Both boxes span 0 to 1 on z, so that axis overlaps and x and y alone decide.
        vec3 a = {t.a_corner.x, t.a_corner.y, 0}, as = {t.a_size.x, t.a_size.y, 1};
        vec3 b = {t.b_corner.x, t.b_corner.y, 0}, bs = {t.b_size.x, t.b_size.y, 1};
        EXPECT_EQ(vec3_box_overlap(a, as, b, bs), t.overlap);
        // Apart on z only.
        b.z = 1.5f;
        EXPECT_FALSE(vec3_box_overlap(a, as, b, bs));
        // At 1.0 the second box starts exactly where the first ends on z. Touching counts, so the
        // answer is again that of x and y.
        b.z = 1.0f;
        EXPECT_EQ(vec3_box_overlap(a, as, b, bs), t.overlap);
    }
}

TEST(MathGeometry, InRectIsStrictOnEveryEdge)
{
    const vec4 rect = {0, 0, 1, 1}; // top-left (0, 0), extends toward +x and -y
    EXPECT_TRUE(vec2_in_rect({0.5f, -0.5f}, rect));
    // The first four points lie on one edge each. (0.5, 0.5) would be inside if the height ran
    // toward +y.
    const vec2 outside[] = {{0, -0.5f}, {1, -0.5f}, {0.5f, 0}, {0.5f, -1}, {0.5f, 0.5f}, {2, -0.5f}};
    for (vec2 p : outside)
        EXPECT_FALSE(vec2_in_rect(p, rect)) << p.x << ", " << p.y;
}

TEST(MathGeometry, LineIntersection)
{
    vec2 out = {7, 7};
    EXPECT_TRUE(vec2_line_intersection({0, 0}, {1, 1}, {0, 1}, {1, 0}, &out));
    expect_vec2_near(out, {0.5f, 0.5f});
    // The lines extend beyond the given points.
    EXPECT_TRUE(vec2_line_intersection({0, 0}, {1, 0}, {5, 1}, {5, 2}, &out));
    expect_vec2_near(out, {5, 0});
    // Parallel lines must leave the output alone, so it is reset to a value that no earlier call
    // has produced.
    out = {7, 7};
    EXPECT_FALSE(vec2_line_intersection({0, 0}, {1, 1}, {0, 1}, {1, 2}, &out));
    EXPECT_EQ(out.x, 7.0f);
    EXPECT_EQ(out.y, 7.0f);
}

// hit and writes are separate because the function can store both points and still return false.
struct CircleCase {
    vec2 p1, p2;
    bool hit;
    bool writes;
    vec2 out1, out2;
};

TEST(MathGeometry, CircleSegmentIntersection)
{
    const vec2 center = {0, 0};
    const vec2 unset = {99, 99};
    // The points come in the order met from p1 to p2, so reversing the segment swaps them. An end
    // inside the circle replaces the crossing beyond it: from (0, 0) to (2, 0) the first point is
    // (0, 0), not (-1, 0). A segment wholly inside returns its own ends.
    const CircleCase cases[] = {
        {{-2, 0}, {2, 0}, true, true, {-1, 0}, {1, 0}},
        {{2, 0}, {-2, 0}, true, true, {1, 0}, {-1, 0}},
        {{0, 0}, {2, 0}, true, true, {0, 0}, {1, 0}},
        {{-0.5f, 0}, {0.5f, 0}, true, true, {-0.5f, 0}, {0.5f, 0}},
        {{0, 2}, {0, -2}, true, true, {0, 1}, {0, -1}},
        {{2, 0}, {0, 0}, true, true, {1, 0}, {0, 0}},
        // The line crosses the circle but the segment stops short: false,
        // yet both crossing points are written.
        {{2, 0}, {3, 0}, false, true, {-1, 0}, {1, 0}},
        // Tangent and missing lines write nothing.
        {{-2, 1}, {2, 1}, false, false, unset, unset},
        {{-2, 3}, {2, 3}, false, false, unset, unset},
    };
    for (const CircleCase& t : cases) {
        SCOPED_TRACE(testing::Message()
                     << "(" << t.p1.x << ", " << t.p1.y << ") -> (" << t.p2.x << ", " << t.p2.y << ")");
        vec2 out1 = unset, out2 = unset;
        EXPECT_EQ(vec2_circle_segment_intersection(center, 1.0f, t.p1, t.p2, &out1, &out2), t.hit);
        if (t.writes) {
            expect_vec2_near(out1, t.out1);
            expect_vec2_near(out2, t.out2);
        } else {
            EXPECT_EQ(out1.x, unset.x);
            EXPECT_EQ(out2.x, unset.x);
        }
    }
}

TEST(MathGeometry, CircleSegmentIntersectionAwayFromTheOrigin)
{
    vec2 out1, out2;
    // The centre is away from zero on both axes, so forgetting to subtract it or to add it back
    // would show: 5 - 2 = 3 and 5 + 2 = 7.
    EXPECT_TRUE(vec2_circle_segment_intersection({10, 5}, 2.0f, {10, 0}, {10, 10}, &out1, &out2));
    expect_vec2_near(out1, {10, 3});
    expect_vec2_near(out2, {10, 7});
}

TEST(MathGeometry, RayPlane)
{
    vec3 out;
    // The plane is dot(normal, point) = d. Here t = (4 - 10) / -2 = 3, and z = 10 - 3 * 2 = 4.
    expect_vec3_near(*vec3_ray_plane(&out, {1, 2, 10}, {0, 0, -2}, {0, 0, 1}, 4), {1, 2, 4});
    // Behind the origin: t is negative.
    expect_vec3_near(*vec3_ray_plane(&out, {0, 0, 1}, {1, 0, 1}, {0, 0, 1}, -1), {-2, 0, -1});
    // The ray runs parallel to the plane, so t divides by zero. Callers must rule this out or
    // check the result.
    vec3_ray_plane(&out, {0, 0, 1}, {1, 0, 0}, {0, 0, 1}, 0);
    EXPECT_FALSE(std::isfinite(out.x));
}

TEST(MathGeometry, CentroidAndBarycentric)
{
    const vec3 a = {0, 0, 0}, b = {3, 0, 0}, c = {0, 3, 3};
    // With unit vectors as corner values the blended result is the three weights themselves, so
    // they can be read straight from out.
    const vec3 va = {1, 0, 0}, vb = {0, 1, 0}, vc = {0, 0, 1};
    vec3 centroid, out;
    vec3_centroid(&centroid, a, b, c);
    expect_vec3_near(centroid, {1, 1, 1});
    expect_vec3_near(*vec3_barycentric(&out, a, b, c, va, vb, vc, a), va);
    expect_vec3_near(*vec3_barycentric(&out, a, b, c, va, vb, vc, b), vb);
    expect_vec3_near(*vec3_barycentric(&out, a, b, c, va, vb, vc, c), vc);
    expect_vec3_near(*vec3_barycentric(&out, a, b, c, va, vb, vc, centroid), {1.0f / 3, 1.0f / 3, 1.0f / 3});
    expect_vec3_near(*vec3_barycentric_alt(&out, a, b, c, va, vb, vc, centroid),
                     {1.0f / 3, 1.0f / 3, 1.0f / 3});
    // Unsigned weights: outside the triangle they sum to more than one.
    vec3_barycentric(&out, a, b, c, va, vb, vc, {6, 0, 0});
    // The weights are area ratios without a sign: 1, 2 and 0 at (6, 0, 0), which sum to 3. Signed
    // weights would be -1, 2 and 0 and would still sum to 1.
    EXPECT_GT(out.x + out.y + out.z, 1.5f);
    // Repeating b gives a triangle of zero area, and the weights are divided by that area.
    vec3_barycentric(&out, a, b, b, va, vb, vc, {1, 0, 0});
    EXPECT_FALSE(std::isfinite(out.x));
}

} // namespace
