/*
 * Scatters random points over the unit square with a minimum spacing and joins them into a
 * Delaunay triangulation, either with the four corners included or periodic, wrapping round at the
 * edges. Points are made first, and their leading slots are arranged to fit a fixed seed
 * triangulation. The triangulator starts from that seed, inserts the remaining points one by one
 * and flips edges after each insertion. A periodic result is checked at the end and rejected with
 * a count of 0 if it does not tile the torus. Both stages report through an optional progress
 * callback.
 */
#include "meshgen/qb_buffgen_scatter.h"

#include <cmath>
#include <cstdio>

#include "math/qb_math_geometry.h"
#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen.h"

static const u32 SEED_POINTS = 4;
static const u32 PERIODIC_SEED_POINTS = 9;
static const u32 SAMPLE_TRIES = 1000;
// Between progress reports inside one insertion's flips, and inside the
// periodic tiling check: each step costs up to a pass over the list, so these
// keep reports well under a second apart at the largest sets while a small
// set's clock reads stay rare.
static const u32 LEGALIZE_STEPS_PER_REPORT = 1024;
static const u32 TILING_TRIANGLES_PER_REPORT = 64;

// The order matters: SEED_TRIANGLES refers to these corners by slot, and both its triangles are
// counter-clockwise.
static const vec2 SEED_CORNERS[SEED_POINTS] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, {1.0f, 0.0f}};
static const f32 ANCHOR_X[3] = {0.18f, 0.51f, 0.84f};
static const f32 ANCHOR_Y[3] = {0.84f, 0.51f, 0.18f};

static const u32 SEED_TRIANGLES[6] = {0, 2, 1, 1, 2, 3};
// Eighteen triangles over a 3 by 3 grid of points, including those that wrap across the edges.
// They presume the points lie roughly at the ANCHOR_X and ANCHOR_Y positions.
static const u32 PERIODIC_SEED_TRIANGLES[54] = {
    0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5, 3, 6, 4, 4, 6, 7, 4, 7, 5, 5, 7, 8, 6, 0, 7,
    7, 0, 1, 7, 1, 8, 8, 1, 2, 2, 5, 0, 0, 5, 3, 5, 8, 3, 3, 8, 6, 8, 2, 6, 6, 2, 0,
};

u32 buffgen_scatter_vertex_count(u32 n)
{
    // The four corners are written even when fewer points are asked for, so the buffer needs at
    // least 4 slots.
    return n > SEED_POINTS ? n : SEED_POINTS;
}

u32 buffgen_scatter_index_count(u32 n)
{
    // A triangulated torus has two triangles per point, so six indices each: 9 points need the 54
    // of the periodic seed. Without wrapping, the seed has 6 indices for 4 points and a point
    // placed inside a triangle adds 6.
    return 6 * buffgen_scatter_vertex_count(n);
}

void buffgen_points_swap(u32 i, u32 j, vec2* points, u32 first)
{
    vec2 t = points[first + i];
    points[first + i] = points[first + j];
    points[first + j] = t;
}

u32 buffgen_points_nearest(u32 n, vec2 p, const vec2* points, u32 first)
{
    // Compared with squared distances, so a point at 999 or more is not picked. An empty range
    // gives 0, and a tie keeps the lower index.
    f32 best = 999.0f;
    u32 best_i = 0;
    for (u32 i = 0; i < n; ++i) {
        f32 d = vec2_length_sq(vec2_sub(points[first + i], p));
        if (d < best) {
            best = d;
            best_i = i;
        }
    }
    return best_i;
}

f32 buffgen_tri_extent(vec2 a, vec2 b, vec2 c)
{
    f32 x_lo = fminf(fminf(a.x, b.x), c.x);
    f32 x_hi = fmaxf(fmaxf(a.x, b.x), c.x);
    f32 y_lo = fminf(fminf(a.y, b.y), c.y);
    f32 y_hi = fmaxf(fmaxf(a.y, b.y), c.y);
    f32 w = x_hi - x_lo;
    f32 h = y_hi - y_lo;
    return w > h ? w : h;
}

static f32 wrap_component(f32 d)
{
    // Brings a difference into -0.5 to 0.5, the shortest way round the unit period: 0.9 - 0.1 =
    // 0.8 becomes -0.2. It moves one unit per pass, so it suits coordinates near the unit square.
    while (d < -0.5f)
        d += 1.0f;
    while (d > 0.5f)
        d -= 1.0f;
    return d;
}

vec2 buffgen_wrap_delta(vec2 a, vec2 b)
{
    return {wrap_component(a.x - b.x), wrap_component(a.y - b.y)};
}

static vec2 rand_point()
{
    f32 x = rand_float();
    f32 y = rand_float();
    return {x, y};
}

static bool far_from_all(vec2 c, const vec2* points, u32 count, f32 r2)
{
    for (u32 i = 0; i < count; ++i) {
        f32 dx = c.x - points[i].x;
        f32 dy = c.y - points[i].y;
        // The test is strict, so a point at exactly the minimum distance is accepted.
        if (dx * dx + dy * dy < r2)
            return false;
    }
    return true;
}

void buffgen_points_repair_duplicates(u32 count, vec2* points, u32 first)
{
    vec2* p = points + first;
    u32 i = 0;
    while (i < count) {
        bool repaired = false;
        for (u32 j = i + 1; j < count && !repaired; ++j) {
            if (p[i].x == p[j].x && p[i].y == p[j].y) {
                printf("dup found!\n");
                fflush(stdout);
                p[j] = rand_point();
                repaired = true;
            }
        }
        // Starts over after a repair, because the new random point may equal one already checked.
        // The later of two equal points is the one replaced, so the distinct corners in slots 0 to
        // 3 stay put.
        i = repaired ? 0 : i + 1;
    }
}

static void report(const ScatterProgress* progress, u32 done, u32 total)
{
    if (progress)
        progress->report(progress->context, done, total);
}

// Grows the set outwards from points already accepted, trying up to SAMPLE_TRIES candidates around
// each in turn. It can return fewer than n when no point has room left, or 4 when n is smaller and
// not periodic, so callers must use the returned count.
u32 buffgen_poisson_points(u32 n, i32 periodic, vec2* out, u32 first, const ScatterProgress* progress)
{
    vec2* p = out + first;
    u32 count = 0;
    if (periodic) {
        p[count++] = rand_point();
    } else {
        for (vec2 corner : SEED_CORNERS)
            p[count++] = corner;
    }
    // The spacing shrinks with the number of points: n = 100 gives 0.1.
    f32 s = (f32)(1.0 / sqrt((f64)n));
    f32 r2 = s * s;
    f32 r = sqrtf(r2);
    if (count < n) {
        u32 active = 0;
        do {
            for (u32 t = 0; t < SAMPLE_TRIES && count < n; ++t) {
                // With rand_float in 0 to 1, the candidate lies between one and two spacings from
                // the active point.
                f32 d = rand_float() * r + r;
                f32 angle = rand_float() * MATH_TWO_PI;
                vec2 c = {p[active].x + cosf(angle) * d, p[active].y + sinf(angle) * d};
                if (c.x < 0.0f || c.x > 1.0f || c.y < 0.0f || c.y > 1.0f)
                    continue;
                if (far_from_all(c, p, count, r2))
                    p[count++] = c;
            }
            ++active;
            report(progress, count, n);
        } while (active != count && count < n);
    }
    // Must come before the anchor swaps, since a replacement could otherwise move a point out of
    // its anchor slot.
    buffgen_points_repair_duplicates(count, out, first);
    if (periodic) {
        // A sparse sample may hold fewer points than anchors: only written
        // slots take part.
        for (u32 a = 0; a < PERIODIC_SEED_POINTS && a < count; ++a) {
            vec2 anchor = {ANCHOR_X[a % 3], ANCHOR_Y[a / 3]};
            buffgen_points_swap(a, buffgen_points_nearest(count, anchor, out, first), out, first);
        }
    }
    report(progress, count, n);
    return count;
}

// A triangulation under construction: n indices at tris.
struct TriangleList {
    u32* tris;
    u32 n;
};

// The triangulation's reports: points handled of the total, and the steps
// taken since the last report.
struct TriangulationProgress {
    const ScatterProgress* progress;
    u32 done;
    u32 total;
    u32 steps;
};

static void report_now(TriangulationProgress* p)
{
    p->steps = 0;
    report(p->progress, p->done, p->total);
}

static void report_every(TriangulationProgress* p, u32 steps_per_report)
{
    // Without a callback the steps are not even counted.
    if (p->progress && ++p->steps >= steps_per_report)
        report_now(p);
}

static vec2 relative_to(const vec2* points, u32 periodic, u32 index, vec2 origin)
{
    // In periodic mode the origin becomes (0, 0) and the point its nearest wrapped copy. Otherwise
    // coordinates stay absolute, so callers must place the origin point itself to match.
    return periodic ? buffgen_wrap_delta(points[index], origin) : points[index];
}

// The circumcircle of T in the coordinates it is tested in.
struct Circumcircle {
    f32 d;
    f32 cx;
    f32 cy;
    f32 radius;
};

static Circumcircle circumcircle(vec2 a, vec2 b, vec2 c)
{
    Circumcircle k;
    // Twice the signed area, 0 for collinear corners, in which case the centre and radius are
    // unusable and d must be checked first. The centre solves the two bisector equations by
    // Cramer's rule. Corners (0, 0), (1, 0), (0, 1) give d = 1, centre (0.5, 0.5) and radius
    // 0.707.
    k.d = (a.x - c.x) * (b.y - c.y) - (a.y - c.y) * (b.x - c.x);
    f32 ka = ((c.x + a.x) * (a.x - c.x) + (c.y + a.y) * (a.y - c.y)) * 0.5f;
    f32 kb = ((c.x + b.x) * (b.x - c.x) + (b.y + c.y) * (b.y - c.y)) * 0.5f;
    k.cx = ((b.y - c.y) * ka - (a.y - c.y) * kb) / k.d;
    k.cy = (kb * (a.x - c.x) - ka * (b.x - c.x)) / k.d;
    f32 dx = c.x - k.cx;
    f32 dy = c.y - k.cy;
    k.radius = (f32)sqrt((f64)dx * (f64)dx + (f64)dy * (f64)dy);
    return k;
}

static u32 shared_vertex_pairs(const u32* t, const u32* u)
{
    u32 equal = 0;
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 3; ++j)
            equal += t[i] == u[j];
    }
    return equal;
}

static bool holds(const u32* t, u32 v)
{
    return t[0] == v || t[1] == v || t[2] == v;
}

// Tests every triangle from index `start` on against the earlier ones.
static void legalize_from(u32 start, u32 count, u32 periodic, const vec2* points, u32* tris,
                          TriangulationProgress* progress)
{
    if (count < 9)
        return;
    u32 t = start;
    while (t < count) {
        report_every(progress, LEGALIZE_STEPS_PER_REPORT);
        // Triangle 0 has no earlier one to be tested against.
        if (t == 0) {
            t = 3;
            continue;
        }
        u32* tt = tris + t;
        vec2 origin = points[tt[0]];
        vec2 pa = periodic ? vec2{0.0f, 0.0f} : origin;
        Circumcircle k = circumcircle(pa, relative_to(points, periodic, tt[1], origin),
                                      relative_to(points, periodic, tt[2], origin));
        bool flipped = false;
        for (u32 s = 0; s < t && !flipped; s += 3) {
            u32* u = tris + s;
            // Two common vertices mean a shared edge.
            if (shared_vertex_pairs(tt, u) != 2)
                continue;
            u32 r = !holds(tt, u[0]) ? 0 : (!holds(tt, u[1]) ? 1 : 2);
            u32 o = u[r];
            u32 k1 = u[(r + 1) % 3];
            u32 k2 = u[(r + 2) % 3];
            vec2 po = relative_to(points, periodic, o, origin);
            f32 dx = po.x - k.cx;
            f32 dy = po.y - k.cy;
            f32 dist = sqrtf(dx * dx + dy * dy);
            // The margin just below 1 leaves points on the circle alone. Without it, the two
            // diagonals of a square could be flipped back and forth forever.
            if (!(k.d == 0.0f || dist / k.radius <= 0.999999f))
                continue;
            u32 v = !holds(u, tt[2]) ? tt[2] : (!holds(u, tt[1]) ? tt[1] : tt[0]);
            // Replaces the shared edge k1-k2 by v-o and keeps the winding. T = (0, 1, 2) and U =
            // (3, 2, 1) become (0, 1, 3) and (0, 3, 2).
            tt[0] = v;
            tt[1] = k2;
            tt[2] = o;
            u[0] = v;
            u[1] = o;
            u[2] = k1;
            flipped = true;
        }
        // A flip also changes an earlier slot, so all pairs are gone through again from the start.
        t = flipped ? 0 : t + 3;
    }
}

void buffgen_delaunay_legalize(u32 count, u32 periodic, const vec2* points, u32* tris)
{
    if (count < 9)
        return;
    TriangulationProgress silent = {nullptr, 0, 0, 0};
    legalize_from(count - 9, count, periodic, points, tris, &silent);
}

// The edge of T that q lies on, as the neighbour across it lists it (e1, e2),
// with T's opposite vertex o.
struct SplitEdge {
    u32 e1;
    u32 e2;
    u32 o;
};

// The edge whose side sign came out exactly 0 in the inclusive test, in the
// order a-b, c-a, b-c. Only a degenerate T (a corner on its opposite edge's
// line) falls back to the cross-product thresholds.
static SplitEdge edge_holding(const u32* t, vec2 pa, vec2 pb, vec2 pc, vec2 pq)
{
    // A neighbour with the same winding runs along the shared edge the other way. For t = (4, 7,
    // 9), edge 4-7 is stored as 7, 4 with 9 opposite.
    const SplitEdge ab = {t[1], t[0], t[2]};
    const SplitEdge ca = {t[0], t[2], t[1]};
    const SplitEdge bc = {t[2], t[1], t[0]};
    vec2 e_ab = vec2_sub(pb, pa);
    vec2 e_bc = vec2_sub(pc, pb);
    vec2 e_ca = vec2_sub(pa, pc);
    bool degenerate = vec2_side_sign(pa, e_ab, pc) == 0.0f || vec2_side_sign(pb, e_bc, pa) == 0.0f ||
                      vec2_side_sign(pc, e_ca, pb) == 0.0f;
    if (degenerate) {
        if (fabsf(vec2_cross(e_ab, vec2_sub(pq, pa))) < 0.0001f)
            return ab;
        if (fabsf(vec2_cross(vec2_sub(pc, pa), vec2_sub(pq, pa))) < 0.001f)
            return ca;
        return bc;
    }
    if (vec2_side_sign(pa, e_ab, pq) == 0.0f)
        return ab;
    if (vec2_side_sign(pc, e_ca, pq) == 0.0f)
        return ca;
    return bc;
}

static bool follows_cyclically(const u32* t, u32 first, u32 second)
{
    for (u32 i = 0; i < 3; ++i) {
        if (t[i] == first && t[(i + 1) % 3] == second)
            return true;
    }
    return false;
}

// Splits the triangle at slot `at` and its neighbour across the edge that q
// lies on. Returns the lowest slot rewritten, where legalisation starts.
static u32 split_on_edge(TriangleList* list, u32 at, SplitEdge e, u32 q)
{
    u32* tris = list->tris;
    // Only later slots are searched, as insert_point stops at the first triangle that holds q. On
    // the outer border there is no neighbour, and T is split alone.
    for (u32 s = at + 3; s < list->n; s += 3) {
        u32* u = tris + s;
        if (!follows_cyclically(u, e.e1, e.e2))
            continue;
        u32 i = u[0] == e.e1 ? 0 : (u[1] == e.e1 ? 1 : 2);
        u32 w = u[(i + 2) % 3];
        // With q = 12 on edge 4-7, neighbour (7, 4, 3) becomes (12, 4, 3) and (3, 7, 12), and T =
        // (4, 7, 9) becomes (9, 4, 12) and (9, 12, 7).
        u[i] = q;
        buffgen_put_triangle(w, e.e1, q, tris, 0, list->n);
        list->n += 3;
    }
    buffgen_put_triangle(e.o, e.e2, q, tris, 0, at);
    buffgen_put_triangle(e.o, q, e.e1, tris, 0, list->n);
    list->n += 3;
    return at;
}

static void split_inside(TriangleList* list, u32 at, const u32* t, u32 q)
{
    u32 a = t[0];
    u32 b = t[1];
    u32 c = t[2];
    u32* tris = list->tris;
    u32 last = list->n - 3;
    // The last triangle fills the freed slot so that the three new ones end the list, where
    // insert_point reports them as n - 9. The slot is overwritten here, so t has to be a copy.
    buffgen_put_triangle(tris[last], tris[last + 1], tris[last + 2], tris, 0, at);
    buffgen_put_triangle(a, b, q, tris, 0, last);
    buffgen_put_triangle(b, c, q, tris, 0, last + 3);
    buffgen_put_triangle(c, a, q, tris, 0, last + 6);
    list->n += 6;
}

// Inserts q into the first triangle present at its turn that holds it; a
// point that none holds stays out. Returns where legalisation starts.
static u32 insert_point(TriangleList* list, u32 periodic, const vec2* points, u32 q)
{
    u32 present = list->n;
    vec2 pq = points[q];
    for (u32 at = 0; at < present; at += 3) {
        u32 t[3] = {list->tris[at], list->tris[at + 1], list->tris[at + 2]};
        vec2 pa = relative_to(points, periodic, t[0], pq);
        vec2 pb = relative_to(points, periodic, t[1], pq);
        vec2 pc = relative_to(points, periodic, t[2], pq);
        vec2 p = periodic ? vec2{0.0f, 0.0f} : pq;
        // Corners wrapped separately can come from different copies of a triangle. Seen from x =
        // 0.65, corners at 0.1 and 0.2 land at 0.45 and -0.45, a false width of 0.9.
        if (periodic && buffgen_tri_extent(pa, pb, pc) >= 0.5f)
            continue;
        if (vec2_in_triangle_strict(pa, pb, pc, p)) {
            split_inside(list, at, t, q);
            return list->n - 9;
        }
        if (vec2_in_triangle(pa, pb, pc, p)) {
            printf("inclusive!\n");
            fflush(stdout);
            return split_on_edge(list, at, edge_holding(t, pa, pb, pc, p), q);
        }
    }
    return list->n < 9 ? 0 : list->n - 9;
}

static f64 wrapped_cross(const vec2* points, const u32* t)
{
    vec2 b = buffgen_wrap_delta(points[t[1]], points[t[0]]);
    vec2 c = buffgen_wrap_delta(points[t[2]], points[t[0]]);
    return (f64)b.x * (f64)c.y - (f64)b.y * (f64)c.x;
}

static u32 directed_edge_count(const u32* tris, u32 n, u32 from, u32 to)
{
    u32 found = 0;
    for (u32 s = 0; s < n; s += 3)
        found += follows_cyclically(tris + s, from, to);
    return found;
}

// A periodic result tiles the torus when every triangle is counter-clockwise
// in wrapped coordinates, their areas fill the unit square, and each directed
// edge appears once with its reverse.
static bool tiles_torus(const vec2* points, const u32* tris, u32 n, TriangulationProgress* progress)
{
    f64 area = 0.0;
    for (u32 s = 0; s < n; s += 3) {
        report_every(progress, TILING_TRIANGLES_PER_REPORT);
        f64 cross = wrapped_cross(points, tris + s);
        // Written as a negated comparison so that NaN is rejected too.
        if (!(cross > 0.0))
            return false;
        area += cross * 0.5;
        for (u32 i = 0; i < 3; ++i) {
            u32 from = tris[s + i];
            u32 to = tris[s + (i + 1) % 3];
            // Each count scans the whole list, so the check grows with the square of the triangle
            // count.
            if (directed_edge_count(tris, n, from, to) != 1 || directed_edge_count(tris, n, to, from) != 1)
                return false;
        }
    }
    return fabs(area - 1.0) <= 1e-4;
}

u32 buffgen_delaunay_indices(u32 end, u32 periodic, const vec2* points, u32* indices, u32 base, u32 first,
                             const ScatterProgress* progress)
{
    const u32 seed_points = periodic ? PERIODIC_SEED_POINTS : SEED_POINTS;
    // The first comparison keeps end - base from wrapping. The leading points must already be the
    // corners or the anchored points, as buffgen_poisson_points leaves them.
    if (end < base || end - base < seed_points)
        return 0;
    const u32* seed = periodic ? PERIODIC_SEED_TRIANGLES : SEED_TRIANGLES;
    const u32 seed_indices = periodic ? 54 : 6;
    TriangleList list = {indices + first, 0};
    for (u32 i = 0; i < seed_indices; ++i)
        list.tris[list.n++] = seed[i] + base;
    TriangulationProgress reports = {progress, seed_points, end - base, 0};
    report_now(&reports);
    for (u32 q = base + seed_points; q < end; ++q) {
        u32 start = insert_point(&list, periodic, points, q);
        legalize_from(start, list.n, periodic, points, list.tris, &reports);
        reports.done = q + 1 - base;
        report_now(&reports);
    }
    // The index buffer has been written by now, so a return of 0 means its contents must not be
    // used.
    if (periodic && !tiles_torus(points, list.tris, list.n, &reports))
        return 0;
    return list.n;
}
