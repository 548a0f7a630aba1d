// Fortune's sweep-line construction of the Voronoi diagram of a region's
// neighbourhood of biome sites. The sweep runs toward +y; all geometry is f64
// and follows a fixed operation order, because the vertices it finds become
// biome borders of regenerated terrain.
#include <cmath>

#include "terrain/qb_server_procgen_man.h"

static const u64 VORONOI_RESERVE_ARCS = 256;
static const u64 VORONOI_RESERVE_EDGES = 512;
static const u64 VORONOI_RESERVE_EVENTS = 1024;

// The memset overwrites the array headers, so this must run on a workspace that owns no buffers
// yet; on a live one they would be lost.
void procgen_man_voronoi_init(VoronoiWorkspace* ws)
{
    memset((void*)ws, 0, sizeof(*ws));
    dyn_array_reserve(&ws->arcs, VORONOI_RESERVE_ARCS);
    dyn_array_reserve(&ws->edges, VORONOI_RESERVE_EDGES);
    dyn_array_reserve(&ws->events, VORONOI_RESERVE_EVENTS);
    dyn_array_reserve(&ws->queue, VORONOI_RESERVE_EVENTS);
}

void procgen_man_voronoi_free(VoronoiWorkspace* ws)
{
    dyn_array_free(&ws->arcs);
    dyn_array_free(&ws->edges);
    dyn_array_free(&ws->events);
    dyn_array_free(&ws->queue);
    ws->site_count = 0;
    ws->queue_front = 0;
}

// Drops the contents by count alone, so the four lists keep their storage. Build clears the lists
// again itself; the site count is what must be zeroed here before new sites are added.
void procgen_man_voronoi_reset(VoronoiWorkspace* ws)
{
    ws->site_count = 0;
    ws->arcs.count = 0;
    ws->edges.count = 0;
    ws->events.count = 0;
    ws->queue.count = 0;
    ws->queue_front = 0;
}

bool procgen_man_voronoi_add_site(VoronoiWorkspace* ws, u8 cell, u8 site, i16 dx, i16 dy,
                                  const BiomeSite* record)
{
    if (ws->site_count >= VORONOI_MAX_SITES)
        return false;
    VoronoiSite* s = &ws->sites[ws->site_count++];
    s->cell = cell;
    s->site = site;
    // Record coordinates count sixteenths of a cell and dx, dy shift by whole cells: x 8 with dx
    // -1 gives 0.5 - 1 = -0.5.
    s->x = (f32)record->x * 0.0625f + (f32)dx;
    s->y = (f32)record->y * 0.0625f + (f32)dy;
    return true;
}

static void swap_sites(VoronoiSite* sites, u32* keys, i64 a, i64 b)
{
    VoronoiSite site = sites[a];
    sites[a] = sites[b];
    sites[b] = site;
    u32 key = keys[a];
    keys[a] = keys[b];
    keys[b] = key;
}

// Lomuto partition around the middle element; recursion into the smaller
// side keeps the depth logarithmic.
static void sort_site_range(VoronoiSite* sites, u32* keys, i64 lo, i64 hi)
{
    while (lo < hi) {
        swap_sites(sites, keys, lo + (hi - lo) / 2, hi);
        u32 pivot = keys[hi];
        i64 store = lo;
        for (i64 i = lo; i < hi; i++) {
            if (keys[i] < pivot)
                swap_sites(sites, keys, i, store++);
        }
        swap_sites(sites, keys, store, hi);
        if (store - lo < hi - store) {
            sort_site_range(sites, keys, lo, store - 1);
            lo = store + 1;
        } else {
            sort_site_range(sites, keys, store + 1, hi);
            hi = store - 1;
        }
    }
}

void procgen_man_voronoi_sort_sites(VoronoiSite* sites, u32* keys, u64 count)
{
    if (count > 1)
        sort_site_range(sites, keys, 0, (i64)count - 1);
}

// Truncation toward zero, kept defined for coordinates no lattice site has.
static u16 truncate_to_u16(f32 v)
{
    // The negated range test also catches NaN; casting such values to i32 would be undefined.
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return 0;
    return (u16)(i32)v;
}

// Row-major lattice order: sites on the 1/16 lattice of [-1, 2) x [-1, 2)
// give distinct keys ordered by y, then x.
static u32 site_sort_key(const VoronoiSite* s)
{
    // The lattice is 3 * 16 = 48 columns wide, hence the factor. A site at (-0.5, 0.25) has column
    // 8 and row 20, so its key is 8 + 20 * 48 = 968.
    u32 column = truncate_to_u16((s->x + 1.0f) * 16.0f);
    u32 row = truncate_to_u16((s->y + 1.0f) * 16.0f);
    return column + row * 48;
}

// ---------------------------------------------------------------------------
// Sweep

enum BreakpointRule {
    BREAKPOINT_LEVEL,       // both foci at the same height: the midpoint
    BREAKPOINT_RIGHT_FOCUS, // the right focus lies on the sweep line
    BREAKPOINT_LEFT_FOCUS,  // the left focus lies on the sweep line
    BREAKPOINT_PARABOLAS,   // the intersection of two parabolas
};

// Both forms compute x^2 + y^2 minus the squared sweep height and differ only in the order of
// operations, hence in rounding. Site events use one and circle events the other; merging them
// could change the last bits of a vertex.
enum FocusForm {
    FOCUS_FORM_SITE,
    FOCUS_FORM_CIRCLE,
};

static f64 focus_term(VoronoiPoint f, f64 y, FocusForm form)
{
    if (form == FOCUS_FORM_SITE)
        return ((-y) * y + f.x * f.x) + f.y * f.y;
    return (f.x * f.x + f.y * f.y) - y * y;
}

// x of the breakpoint between the arcs of foci l (left) and r (right) with
// the sweep line at y. A negative radicand gives NaN, as the square root does.
static f64 breakpoint_x(VoronoiPoint l, VoronoiPoint r, f64 y, FocusForm form, BreakpointRule* rule)
{
    // The special cases come before the quadratic because it would divide by zero in them: equal
    // heights make a zero, and a focus on the sweep line makes dl or dr zero.
    if (l.y == r.y) {
        *rule = BREAKPOINT_LEVEL;
        return (r.x + l.x) * 0.5;
    }
    if (r.y == y) {
        *rule = BREAKPOINT_RIGHT_FOCUS;
        return r.x;
    }
    if (l.y == y) {
        *rule = BREAKPOINT_LEFT_FOCUS;
        return l.x;
    }
    *rule = BREAKPOINT_PARABOLAS;
    // An arc is the curve Y = ((x - f.x)^2 + f.y^2 - y^2) / (2 * (f.y - y)), and equating two arcs
    // gives a*x^2 + b*x + c = 0. For l (0, 0), r (1, 1) and y 2: dl is -4, dr -2, a 0.25, b -1 and
    // c 0, with roots 0 and 4.
    f64 dl = (l.y - y) + (l.y - y);
    f64 dr = (r.y - y) + (r.y - y);
    f64 a = 1.0 / dl - 1.0 / dr;
    f64 b = (l.x / dl - r.x / dr) * -2.0;
    f64 c = focus_term(l, y, form) / dl - focus_term(r, y, form) / dr;
    // Picks the crossing with l's arc on its left, 0 in the example. Swapping l and r would give
    // 4, so the argument order matters.
    return (-b - std::sqrt(b * b + (a * -4.0) * c)) / (a + a);
}

static VoronoiPoint arc_focus(const VoronoiWorkspace* ws, u32 arc)
{
    return ws->points[ws->arcs.items[arc].site];
}

static u32 new_event(VoronoiWorkspace* ws, u8 kind, u32 ref, f64 y)
{
    VoronoiEvent event = {kind, ref, y};
    dyn_array_append(&ws->events, event);
    return (u32)(ws->events.count - 1);
}

// After every queued event whose y is <= the new one's, so among equal y it
// comes last.
static void queue_event(VoronoiWorkspace* ws, u32 event)
{
    f64 y = ws->events.items[event].y;
    u64 at = ws->queue.count;
    // Entries before queue_front are already handled, so an event whose y lies behind the sweep
    // simply becomes the next one.
    while (at > ws->queue_front && !(ws->events.items[ws->queue.items[at - 1]].y <= y))
        at--;
    dyn_array_append(&ws->queue, 0u);
    u32* q = ws->queue.items;
    memmove(&q[at + 1], &q[at], (ws->queue.count - 1 - at) * sizeof(u32));
    q[at] = event;
}

static void cancel_pending_event(VoronoiWorkspace* ws, u32 arc)
{
    // The queue entry stays in place; the build loop passes over it because of its changed kind.
    VoronoiArc* a = &ws->arcs.items[arc];
    if (a->event != VORONOI_NONE) {
        ws->events.items[a->event].kind = VORONOI_EVENT_CANCELLED;
        a->event = VORONOI_NONE;
    }
}

// Until vertex_count reaches 2, the unset ends hold zeros that are no position. Either site may be
// one of build's guards, with an index of site_count or above.
static u32 new_edge(VoronoiWorkspace* ws, u32 site_a, u32 site_b)
{
    VoronoiEdge edge = {0.0, 0.0, 0.0, 0.0, site_a, site_b, 0};
    dyn_array_append(&ws->edges, edge);
    return (u32)(ws->edges.count - 1);
}

// An edge keeps the first two vertices it is given.
static void edge_add_vertex(VoronoiWorkspace* ws, u32 edge, f64 x, f64 y)
{
    if (edge == VORONOI_NONE)
        return;
    VoronoiEdge* e = &ws->edges.items[edge];
    if (e->vertex_count == 0) {
        e->x0 = x;
        e->y0 = y;
    } else if (e->vertex_count == 1) {
        e->x1 = x;
        e->y1 = y;
    } else {
        return;
    }
    e->vertex_count++;
}

// Schedules the disappearance of arc b when its neighbours' breakpoints
// converge: at the bottom of the circle through the three foci.
static void check_circle_event(VoronoiWorkspace* ws, u32 b)
{
    // Callers cancel b's old event first, because the early returns below would leave it pending.
    u32 a = ws->arcs.items[b].prev;
    u32 c = ws->arcs.items[b].next;
    if (a == VORONOI_NONE || c == VORONOI_NONE)
        return;
    VoronoiPoint p = arc_focus(ws, a);
    VoronoiPoint q = arc_focus(ws, b);
    VoronoiPoint r = arc_focus(ws, c);
    f64 d1 = q.y - p.y;
    f64 d2 = r.x - p.x;
    f64 d3 = r.y - p.y;
    f64 d4 = q.x - p.x;
    // Goes on when p, q, r turn counterclockwise, which squeezes b out, or lie on one line, which
    // det sorts out. For p (-1, 0), q (0, -1), r (1, 0) the value is -1 * 2 - 1 * 0 = -2, so b
    // shrinks.
    if (!(d1 * d2 - d4 * d3 <= 0.0))
        return;
    f64 det = (r.x - q.x) * d1 - (r.y - q.y) * d4;
    det = det + det;
    // Also zero when a and c belong to the same site, which leaves no single circle.
    if (det == 0.0)
        return;
    // t1 and t2 are the squared lengths of q and r less that of p. In the example both are 0, the
    // centre is (0, 0), the radius 1, and the event comes at y = 1.
    f64 t1 = (q.y + p.y) * d1 + (q.x + p.x) * d4;
    f64 t2 = (r.y + p.y) * d3 + (r.x + p.x) * d2;
    f64 cy = (t1 * d2 + (-d4) * t2) / det;
    f64 ex = p.x - (d1 * t2 + (-d3) * t1) / det;
    f64 ey = p.y - cy;
    f64 y = cy + std::sqrt(ex * ex + ey * ey);
    u32 event = new_event(ws, VORONOI_EVENT_CIRCLE, b, y);
    queue_event(ws, event);
    cancel_pending_event(ws, b);
    ws->arcs.items[b].event = event;
}

static u32 new_arc(VoronoiWorkspace* ws, u32 site, u32 prev, u32 next, u32 left_edge, u32 right_edge)
{
    VoronoiArc arc = {site, prev, next, left_edge, right_edge, VORONOI_NONE};
    dyn_array_append(&ws->arcs, arc);
    return (u32)(ws->arcs.count - 1);
}

static void handle_site_event(VoronoiWorkspace* ws, u32 site)
{
    VoronoiPoint s = ws->points[site];
    // Arc 0 is the first arc build makes and stays leftmost: splits insert to its right, and an
    // arc without a left neighbour gets no circle event.
    u32 arc = 0;
    for (;;) {
        u32 next = ws->arcs.items[arc].next;
        if (next == VORONOI_NONE)
            break;
        BreakpointRule rule;
        f64 x = breakpoint_x(arc_focus(ws, arc), arc_focus(ws, next), s.y, FOCUS_FORM_SITE, &rule);
        // A site exactly on a breakpoint goes to the right. Sites of equal y arrive in order of x,
        // so a later one passes both breakpoints of the earlier one's zero-width arc.
        if (!(x <= s.x))
            break;
        arc = next;
    }

    cancel_pending_event(ws, arc);
    u32 split_site = ws->arcs.items[arc].site;
    u32 old_next = ws->arcs.items[arc].next;
    u32 old_right = ws->arcs.items[arc].right_edge;
    // Both breakpoints of the new arc trace this one edge in opposite directions, so middle holds
    // it on both sides.
    u32 edge = new_edge(ws, split_site, site);
    u32 middle = new_arc(ws, site, arc, VORONOI_NONE, edge, edge);
    u32 copy = new_arc(ws, split_site, middle, old_next, edge, old_right);
    ws->arcs.items[middle].next = copy;
    ws->arcs.items[arc].next = middle;
    ws->arcs.items[arc].right_edge = edge;
    // old_next keeps its pending event: its new left neighbour has the same site as the old one,
    // so its circle is unchanged.
    if (old_next != VORONOI_NONE)
        ws->arcs.items[old_next].prev = copy;

    check_circle_event(ws, arc);
    check_circle_event(ws, copy);
}

static void handle_circle_event(VoronoiWorkspace* ws, u32 b, f64 y)
{
    // Both neighbours exist, since an event is made only for an arc between two others.
    VoronoiArc gone = ws->arcs.items[b];
    u32 left = gone.prev;
    u32 right = gone.next;
    ws->arcs.items[left].next = right;
    ws->arcs.items[right].prev = left;

    VoronoiPoint l = arc_focus(ws, left);
    VoronoiPoint r = arc_focus(ws, right);
    BreakpointRule rule;
    f64 x = breakpoint_x(l, r, y, FOCUS_FORM_CIRCLE, &rule);
    // vy is the height of f's parabola at x; r replaces l when l lies on the sweep line, where the
    // divisor would be zero. For l (-1, 0), r (1, 0) and y 1: x is 0, dx -1, and vy (1 - 1) / (0 -
    // 2) = 0.
    VoronoiPoint f = (rule == BREAKPOINT_LEFT_FOCUS) ? r : l;
    f64 dx = f.x - x;
    f64 vy = ((f.y * f.y + dx * dx) - y * y) / ((f.y + f.y) - (y + y));

    edge_add_vertex(ws, gone.left_edge, x, vy);
    edge_add_vertex(ws, gone.right_edge, x, vy);
    // Concerns an edge begun by a site event that just got its first vertex; one begun by a circle
    // event starts with a vertex and has two by now.
    if (gone.right_edge != VORONOI_NONE && ws->edges.items[gone.right_edge].vertex_count == 1) {
        VoronoiEdge* e = &ws->edges.items[gone.right_edge];
        u32 site = e->site_a;
        e->site_a = e->site_b;
        e->site_b = site;
    }

    u32 edge = new_edge(ws, ws->arcs.items[left].site, ws->arcs.items[right].site);
    edge_add_vertex(ws, edge, x, vy);
    ws->arcs.items[left].right_edge = edge;
    ws->arcs.items[right].left_edge = edge;

    cancel_pending_event(ws, left);
    cancel_pending_event(ws, right);
    check_circle_event(ws, left);
    check_circle_event(ws, right);
}

// Sorts the sites in place, so site indices in arcs and edges refer to the sorted order, not the
// order of adding. points needs two slots beyond the sites. With no sites the result is one edge
// between the guards, without vertices.
void procgen_man_voronoi_build(VoronoiWorkspace* ws)
{
    u32 n = ws->site_count;
    u32 keys[VORONOI_MAX_SITES];
    for (u32 k = 0; k < n; k++)
        keys[k] = site_sort_key(&ws->sites[k]);
    procgen_man_voronoi_sort_sites(ws->sites, keys, n);
    for (u32 k = 0; k < n; k++)
        ws->points[k] = {(f64)ws->sites[k].x, (f64)ws->sites[k].y};
    // The guards lie outside the lattice. The lower one supplies the first arc, so a site event
    // has an arc to split from the start.
    u32 lower_guard = n;
    u32 upper_guard = n + 1;
    ws->points[lower_guard] = {0.0, -2.0};
    ws->points[upper_guard] = {0.0, 3.0};

    ws->arcs.count = 0;
    ws->edges.count = 0;
    ws->events.count = 0;
    ws->queue.count = 0;
    ws->queue_front = 0;
    // Sites are in ascending y and the upper guard lies beyond them, so plain appends leave the
    // queue in the order queue_event relies on.
    for (u32 k = 0; k < n; k++)
        dyn_array_append(&ws->queue, new_event(ws, VORONOI_EVENT_SITE, k, ws->points[k].y));
    dyn_array_append(&ws->queue, new_event(ws, VORONOI_EVENT_SITE, upper_guard, ws->points[upper_guard].y));
    new_arc(ws, lower_guard, VORONOI_NONE, VORONOI_NONE, VORONOI_NONE, VORONOI_NONE);

    while (ws->queue_front < ws->queue.count) {
        // Copied by value, because the handlers append to events and may move its storage.
        VoronoiEvent event = ws->events.items[ws->queue.items[ws->queue_front++]];
        if (event.kind == VORONOI_EVENT_SITE)
            handle_site_event(ws, event.ref);
        else if (event.kind == VORONOI_EVENT_CIRCLE)
            handle_circle_event(ws, event.ref, event.y);
    }
}
