// Preparing a region for column sampling: the neighbourhood of biome cells,
// their Voronoi diagram, and the biome borders cut from it.
#include <bit>
#include <cmath>
#include <cstring>

#include "terrain/qb_server_procgen_man.h"

// Turns the sites of a region and its eight neighbours into lists of border segments that column
// sampling measures against. Preparation collects cells and sites, has the Voronoi builder produce
// straight edges, then runs four passes over those edges: linking, merging, cutting and deferred
// cutting. A state per edge carries decisions from one pass to the next, so the order of the
// passes matters. Segments gather in fixed blocks of 64 per slot and are packed into one list at
// the end, after which the sampler tables can be derived.
static constexpr f32 LINK_MAX_LENGTH_SQ = std::bit_cast<f32>(0x3C23D70Bu);      // 0.1 squared, not 0.01
static constexpr f32 JAG_PIECE_MAX_LENGTH_SQ = std::bit_cast<f32>(0x3BB851ECu); // 0.075 squared

// Pieces of one jagged edge; a slot takes at most 64 anyway.
static const u64 JAG_CAPACITY = 256;

// The 0.1 margin around the centre region equals the blend distance used in sampling, so borders
// just outside can still affect columns inside. The bounds are inclusive, and a NaN coordinate
// gives false.
static bool inside_margin(f32 x, f32 y)
{
    return x >= -0.1f && x <= 1.1f && y >= -0.1f && y <= 1.1f;
}

static bool is_finite_point(vec2 p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// Beyond 2^24 every f32 is an even integer; infinities count as even too.
static bool truncates_to_odd(f32 v)
{
    // The negated test also catches NaN, and it keeps the cast below within the range of i32.
    // Truncation is toward zero, so 99.9 counts as 99 (odd) and -99.9 as -99 (also odd).
    if (!(v > -16777216.0f && v < 16777216.0f))
        return false;
    return ((i32)v & 1) != 0;
}

// Midpoint displacement: a line that is too long is split at a point pushed sideways, the first
// half is handled by recursion and the second by the loop. A half is at most about 0.51 of its
// parent's length, the root of 0.25 + 0.01, so splitting ends.
u64 procgen_man_jag_edge(f32 (*pieces)[4], u64 capacity, vec2 p0, vec2 p1, u64 first)
{
    u64 written = 0;
    // A non-finite endpoint would never shrink below the piece length.
    while (first + written < capacity && is_finite_point(p0) && is_finite_point(p1)) {
        f32 dx = p1.x - p0.x;
        f32 dy = p1.y - p0.y;
        f32 length_sq = dx * dx + dy * dy;
        if (length_sq <= JAG_PIECE_MAX_LENGTH_SQ) {
            f32* piece = pieces[first + written];
            piece[0] = p0.x;
            piece[1] = p0.y;
            piece[2] = p1.x;
            piece[3] = p1.y;
            written++;
            break;
        }
        f32 length = std::sqrt(length_sq);
        // The sideways push is a tenth of the length, capped at 0.2, and its direction depends
        // only on the endpoints. For (0, 0) to (0.1, 0) the offset is 0.01, and 0.1 * 999
        // truncates to 99, which is odd, so the midpoint becomes (0.05, -0.01). Both halves then
        // have a squared length of 0.0026 and are written as they are.
        f32 scaled = length * 0.1f;
        f32 offset = (0.2f < scaled) ? 0.2f : scaled;
        f32 s = ((p0.x + p0.y) + p1.x) + p1.y;
        if (truncates_to_odd(s * 999.0f))
            offset = -offset;
        vec2 m;
        m.x = offset * (-dy / length) + (dx * 0.5f + p0.x);
        m.y = offset * (dx / length) + (dy * 0.5f + p0.y);

        if (inside_margin(m.x, m.y)) {
            written += procgen_man_jag_edge(pieces, capacity, p0, m, first + written);
            p0 = m;
            continue;
        }
        // With the midpoint outside the margin, a half is followed only if its other end is
        // inside. This saves capacity for pieces near the region.
        if (inside_margin(p0.x, p0.y))
            written += procgen_man_jag_edge(pieces, capacity, p0, m, first + written);
        if (!inside_margin(p1.x, p1.y))
            break;
        p0 = m;
    }
    return written;
}

// Projects p onto the line and clamps the position to the segment: for a = (0, 0), b = (1, 0), p =
// (2, 1), t goes from 2 to 1 and the result is 2. A NaN coordinate passes through both clamps and
// gives NaN, which the sampler's less-than test rejects.
f32 procgen_man_segment_distance_sq(vec2 a, vec2 b, vec2 p)
{
    f32 dx = b.x - a.x;
    f32 dy = b.y - a.y;
    f32 length_sq = dx * dx + dy * dy;
    f32 ex = p.x - a.x;
    f32 ey = p.y - a.y;
    // A segment of zero length would divide by zero below, so the distance to its single point is
    // returned.
    if (length_sq == 0.0f)
        return ex * ex + ey * ey;
    f32 t = (ex * dx + ey * dy) / length_sq;
    t = (1.0f < t) ? 1.0f : t;
    t = (t < 0.0f) ? 0.0f : t;
    f32 qx = p.x - (dx * t + a.x);
    f32 qy = p.y - (t * dy + a.y);
    return qx * qx + qy * qy;
}

// ---------------------------------------------------------------------------
// Border construction

enum EdgeState : u8 {
    EDGE_IGNORED, // fewer than two vertices, or touching a guard
    EDGE_CANDIDATE,
    EDGE_DROPPED, // between two sites of one biome
    EDGE_DONE,
    EDGE_DEFERRED, // between two outer sites, wholly outside the centre region
};

// What the passes share. The states run parallel to the workspace edges, and pieces is a scratch
// buffer that the next jagged edge overwrites.
struct BorderBuild {
    ProcgenMan* pm;
    const VoronoiWorkspace* ws;
    EdgeState* states;
    f32 (*pieces)[4];
};

// Takes a sorted-site index, which must be below site_count: the two guards have no entry in
// sites. The passes meet this by working only on edges that build_borders did not mark as ignored.
static u8 site_biome(const BorderBuild* bb, u32 s)
{
    const VoronoiSite* site = &bb->ws->sites[s];
    return bb->pm->neighbourhood[site->cell].sites[site->site].biome;
}

static bool in_centre(const BorderBuild* bb, u32 s)
{
    return bb->ws->sites[s].cell == NEIGHBOURHOOD_CENTRE;
}

// The slot of a site: its centre slot, else its foreign slot; -1 when it has
// none (not listed, or the list is full).
static i32 site_slot(ProcgenMan* pm, u8 cell, u8 site, bool add_when_absent)
{
    if (cell == NEIGHBOURHOOD_CENTRE)
        return site;
    for (u64 f = 0; f < pm->foreign_count; f++) {
        if (pm->foreign_cell[f] == cell && pm->foreign_site[f] == site)
            return (i32)(BORDER_FOREIGN_FIRST_SLOT + f);
    }
    if (!add_when_absent || pm->foreign_count >= BORDER_MAX_FOREIGN)
        return -1;
    pm->foreign_cell[pm->foreign_count] = cell;
    pm->foreign_site[pm->foreign_count] = site;
    // The new slot number uses the count before the increment. With at most 128 foreign sites the
    // highest slot is 143.
    return (i32)(BORDER_FOREIGN_FIRST_SLOT + pm->foreign_count++);
}

static i32 sorted_site_slot(const BorderBuild* bb, u32 s, bool add_when_absent)
{
    const VoronoiSite* site = &bb->ws->sites[s];
    return site_slot(bb->pm, site->cell, site->site, add_when_absent);
}

// Drops the edge without notice when the slot is -1 or already holds 64 edges, so callers can pass
// on a failed lookup. Entry 3 of slot 17 lands at 17 * 64 + 3 = 1091.
static void slot_append(ProcgenMan* pm, i32 slot, const BiomeEdge* edge)
{
    if (slot < 0 || pm->slot_table[slot] >= BORDER_SLOT_EDGES)
        return;
    pm->border_edges[(u32)slot * BORDER_SLOT_EDGES + pm->slot_table[slot]] = *edge;
    pm->slot_table[slot]++;
}

static BiomeEdge tagged_edge(const BorderBuild* bb, u32 tag, f32 x0, f32 y0, f32 x1, f32 y1, u8 distance_only)
{
    const VoronoiSite* t = &bb->ws->sites[tag];
    BiomeEdge edge;
    memset((void*)&edge, 0, sizeof(edge));
    edge.cell = t->cell;
    edge.site = t->site;
    edge.x0 = x0;
    edge.y0 = y0;
    edge.x1 = x1;
    edge.y1 = y1;
    edge.distance_only = distance_only;
    return edge;
}

static void slot_append_pieces(const BorderBuild* bb, i32 slot, u32 tag, u64 count)
{
    for (u64 i = 0; i < count; i++) {
        const f32* p = bb->pieces[i];
        BiomeEdge edge = tagged_edge(bb, tag, p[0], p[1], p[2], p[3], 0);
        slot_append(bb->pm, slot, &edge);
    }
}

// Leaves the pieces in the shared buffer, so they must be appended to the slots before the next
// call.
static u64 jag_voronoi_edge(const BorderBuild* bb, const VoronoiEdge* e)
{
    vec2 p0 = {(f32)e->x0, (f32)e->y0};
    vec2 p1 = {(f32)e->x1, (f32)e->y1};
    return procgen_man_jag_edge(bb->pieces, JAG_CAPACITY, p0, p1, 0);
}

static bool edge_touches_margin(const VoronoiEdge* e)
{
    return inside_margin((f32)e->x0, (f32)e->y0) || inside_margin((f32)e->x1, (f32)e->y1);
}

// Points exactly on the region's boundary count as outside.
static bool outside_open_unit_square(f64 x, f64 y)
{
    return x <= 0.0 || x >= 1.0 || y <= 0.0 || y >= 1.0;
}

// Exact comparison without tolerance: two edges meet here only if the builder stored equal f64
// values for the common vertex.
static bool edge_has_vertex(const VoronoiEdge* e, f64 x, f64 y)
{
    return (e->x0 == x && e->y0 == y) || (e->x1 == x && e->y1 == y);
}

// Returns the first match in edge order. Where three sites meet, either of the two other edges
// leads third_site to the same site.
static u32 find_edge_at_vertex(const BorderBuild* bb, u32 skip, f64 x, f64 y)
{
    for (u32 j = 0; j < bb->ws->edges.count; j++) {
        if (j != skip && bb->states[j] == EDGE_CANDIDATE && edge_has_vertex(&bb->ws->edges.items[j], x, y))
            return j;
    }
    return VORONOI_NONE;
}

// The site of edge j that is not a or b; false unless exactly one of j's
// sites is a or b.
static bool third_site(const VoronoiEdge* j, u32 a, u32 b, u32* third)
{
    bool first_shared = j->site_a == a || j->site_a == b;
    bool second_shared = j->site_b == a || j->site_b == b;
    // Equal flags mean that both sites are shared or neither is, so there is no single third site.
    if (first_shared == second_shared)
        return false;
    *third = first_shared ? j->site_b : j->site_a;
    return true;
}

// A short edge between two biomes makes the sites at its two ends near
// neighbours across it: link them so that their distances blend.
static void link_short_edge(BorderBuild* bb, u32 index)
{
    const VoronoiEdge* e = &bb->ws->edges.items[index];
    f32 x0 = (f32)e->x0, y0 = (f32)e->y0, x1 = (f32)e->x1, y1 = (f32)e->y1;
    if (!(inside_margin(x0, y0) || inside_margin(x1, y1)))
        return;
    f32 dx = x1 - x0;
    f32 dy = y1 - y0;
    // An edge spanning 0.03 by 0.04 has a squared length of 0.0025 and qualifies. Writing the test
    // negated makes NaN fail too.
    if (!(dx * dx + dy * dy <= LINK_MAX_LENGTH_SQ))
        return;

    u32 j0 = find_edge_at_vertex(bb, index, e->x0, e->y0);
    u32 j1 = find_edge_at_vertex(bb, index, e->x1, e->y1);
    u32 t0 = VORONOI_NONE, t1 = VORONOI_NONE;
    bool same_biome = false;
    const VoronoiEdge* edges = bb->ws->edges.items;
    if (j0 != VORONOI_NONE) {
        if (!third_site(&edges[j0], e->site_a, e->site_b, &t0))
            return;
        same_biome |= site_biome(bb, edges[j0].site_a) == site_biome(bb, edges[j0].site_b);
    }
    if (j1 != VORONOI_NONE) {
        if (!third_site(&edges[j1], e->site_a, e->site_b, &t1))
            return;
        same_biome |= site_biome(bb, edges[j1].site_a) == site_biome(bb, edges[j1].site_b);
    }
    // A link needs a site at both ends, and two sites of one biome have nothing to blend.
    if (j0 == VORONOI_NONE || j1 == VORONOI_NONE || site_biome(bb, t0) == site_biome(bb, t1))
        return;
    if (!same_biome) {
        // The link given to t0 is the straight edge found at the far end, tagged with t1. The last
        // argument marks it as distance only, so the sampler measures to it but forms no triangle
        // from it.
        const VoronoiEdge* j = &edges[j1];
        BiomeEdge link = tagged_edge(bb, t1, (f32)j->x0, (f32)j->y0, (f32)j->x1, (f32)j->y1, 1);
        slot_append(bb->pm, sorted_site_slot(bb, t0, true), &link);
    }
    const VoronoiEdge* j = &edges[j0];
    BiomeEdge link = tagged_edge(bb, t0, (f32)j->x0, (f32)j->y0, (f32)j->x1, (f32)j->y1, 1);
    slot_append(bb->pm, sorted_site_slot(bb, t1, true), &link);
}

static void merge_same_biome(BorderBuild* bb, u32 index)
{
    const VoronoiEdge* e = &bb->ws->edges.items[index];
    if (site_biome(bb, e->site_a) != site_biome(bb, e->site_b))
        return;
    bb->states[index] = EDGE_DROPPED;
    const VoronoiSite* a = &bb->ws->sites[e->site_a];
    const VoronoiSite* b = &bb->ws->sites[e->site_b];
    ProcgenMan* pm = bb->pm;
    // Relabels the whole group of b, not just b, so joined chains end up with one number. If a is
    // in group 3 and b in group 7, every site numbered 7 becomes 3. Sampling can then compare
    // group numbers directly and keep one border per group.
    u8 g = pm->group[a->cell][a->site];
    u8 h = pm->group[b->cell][b->site];
    pm->group[b->cell][b->site] = g;
    for (u32 c = 0; c < NEIGHBOURHOOD_CELLS; c++) {
        for (u32 s = 0; s < BIOME_CELL_MAX_SITES; s++) {
            if (pm->group[c][s] == h)
                pm->group[c][s] = g;
        }
    }
}

static void cut_border(BorderBuild* bb, u32 index)
{
    const VoronoiEdge* e = &bb->ws->edges.items[index];
    u32 a = e->site_a, b = e->site_b;
    if (in_centre(bb, a)) {
        // The edge is jagged once and the same pieces go to both slots, so the two sites share an
        // identical border and differ only in the tag.
        u64 count = jag_voronoi_edge(bb, e);
        slot_append_pieces(bb, sorted_site_slot(bb, a, false), b, count);
        slot_append_pieces(bb, sorted_site_slot(bb, b, true), a, count);
    } else if (in_centre(bb, b)) {
        u64 count = jag_voronoi_edge(bb, e);
        slot_append_pieces(bb, sorted_site_slot(bb, b, false), a, count);
        slot_append_pieces(bb, sorted_site_slot(bb, a, true), b, count);
    } else if (outside_open_unit_square(e->x0, e->y0) && outside_open_unit_square(e->x1, e->y1)) {
        // Whether these sites matter is known only when the other edges have filled the foreign
        // list, so the decision waits for the last pass.
        bb->states[index] = EDGE_DEFERRED;
        return;
    } else {
        u64 count = jag_voronoi_edge(bb, e);
        slot_append_pieces(bb, sorted_site_slot(bb, a, true), b, count);
        slot_append_pieces(bb, sorted_site_slot(bb, b, true), a, count);
    }
    bb->states[index] = EDGE_DONE;
}

// Outer edges near the centre only reach sites that are listed already.
static void cut_deferred_border(BorderBuild* bb, u32 index)
{
    const VoronoiEdge* e = &bb->ws->edges.items[index];
    if (!edge_touches_margin(e))
        return;
    u64 count = jag_voronoi_edge(bb, e);
    // Passing false gives -1 for an unlisted site, and slot_append then ignores its pieces.
    slot_append_pieces(bb, sorted_site_slot(bb, e->site_a, false), e->site_b, count);
    slot_append_pieces(bb, sorted_site_slot(bb, e->site_b, false), e->site_a, count);
}

// Moves each slot's edges down to one contiguous list; the slot table then
// holds starts, each slot ending where the next begins.
static void compact_slots(ProcgenMan* pm)
{
    u32 centre_count = pm->neighbourhood[NEIGHBOURHOOD_CENTRE].count;
    u16 running = 0;
    auto move_slot = [pm, &running](u32 slot) {
        // The count must be read first, because the same table entry is overwritten with the
        // start.
        u16 count = pm->slot_table[slot];
        pm->slot_table[slot] = running;
        // Earlier slots contributed at most 64 edges each, so the target never lies beyond the
        // source and no later slot is overwritten. The ranges can overlap: slot 1 with 40 edges
        // and a start of 30 moves 64..103 to 30..69, hence memmove.
        memmove((void*)&pm->border_edges[running], (const void*)&pm->border_edges[slot * BORDER_SLOT_EDGES],
                count * sizeof(BiomeEdge));
        running = (u16)(running + count);
    };
    for (u32 s = 0; s < centre_count; s++)
        move_slot(s);
    // Closes the last centre slot. This relies on at most 15 centre sites: with 16 it would
    // overwrite the count of the first foreign slot before that slot is moved.
    pm->slot_table[centre_count] = running;
    for (u64 f = 0; f < pm->foreign_count; f++)
        move_slot((u32)(BORDER_FOREIGN_FIRST_SLOT + f));
    // With 128 foreign sites this writes entry 144, the spare one at the end of the table.
    pm->slot_table[BORDER_FOREIGN_FIRST_SLOT + pm->foreign_count] = running;
    pm->border_edge_total = running;
}

static void build_borders(ProcgenMan* pm, const VoronoiWorkspace* ws)
{
    u64 edge_count = ws->edges.count;
    // One byte per edge is enough because EdgeState is stored as u8. An empty diagram still asks
    // for one byte, since malloc(0) may return null.
    EdgeState* states = (EdgeState*)malloc(edge_count ? edge_count : 1);
    f32(*pieces)[4] = (f32(*)[4])malloc(JAG_CAPACITY * sizeof(f32[4]));
    if (!states || !pieces)
        exit(1);
    BorderBuild bb = {pm, ws, states, pieces};
    pm->foreign_count = 0;

    for (u64 i = 0; i < edge_count; i++) {
        const VoronoiEdge* e = &ws->edges.items[i];
        bool guard = e->site_a >= ws->site_count || e->site_b >= ws->site_count;
        states[i] = (e->vertex_count == 2 && !guard) ? EDGE_CANDIDATE : EDGE_IGNORED;
    }
    // Linking comes before merging because it looks only at candidate edges and must still see
    // those between sites of one biome. Merging in turn comes before cutting, so that dropped
    // edges produce no border.
    for (u32 i = 0; i < edge_count; i++) {
        if (states[i] == EDGE_CANDIDATE)
            link_short_edge(&bb, i);
    }
    for (u32 i = 0; i < edge_count; i++) {
        if (states[i] == EDGE_CANDIDATE)
            merge_same_biome(&bb, i);
    }
    for (u32 i = 0; i < edge_count; i++) {
        if (states[i] == EDGE_CANDIDATE)
            cut_border(&bb, i);
    }
    for (u32 i = 0; i < edge_count; i++) {
        if (states[i] == EDGE_DEFERRED)
            cut_deferred_border(&bb, i);
    }
    compact_slots(pm);
    free(pieces);
    free(states);
}

static void reset_borders(ProcgenMan* pm)
{
    pm->foreign_count = 0;
    memset(pm->foreign_cell, 0, sizeof(pm->foreign_cell));
    memset(pm->foreign_site, 0, sizeof(pm->foreign_site));
    pm->border_edge_total = 0;
    memset(pm->group, 0, sizeof(pm->group));
    // After an earlier compaction the table holds starts, which slot_append would take for edge
    // counts. The edge array itself can keep old data, as only counted entries are read.
    memset(pm->slot_table, 0, sizeof(pm->slot_table));
}

void procgen_man_prepare_region(ProcgenMan* pm, RegionKey key)
{
    if (key == pm->current_region)
        return;
    VoronoiWorkspace* ws = (VoronoiWorkspace*)malloc(sizeof(VoronoiWorkspace));
    if (!ws)
        exit(1);
    procgen_man_voronoi_init(ws);
    reset_borders(pm);
    pm->current_region = key;

    // The key holds rx in the low byte and ry in the high byte, both signed, so 0xFF reads as -1.
    i8 rx = (i8)(u8)(key & 255);
    i8 ry = (i8)(u8)(key >> 8);
    // With at most 15 sites in each of nine cells the numbers end at 135, which fits u8. Zero
    // stays with the unused site entries.
    u8 next_group = 1;
    for (i16 dx = -1; dx <= 1; dx++) {
        for (i16 dy = -1; dy <= 1; dy++) {
            u32 i = (u32)((dx + 1) * 3 + (dy + 1));
            // The casts to u8 wrap negative coordinates back into key bytes: rx = 2, ry = -1 with
            // dx = 1, dy = 0 gives 0xFF03.
            RegionKey neighbour = (RegionKey)((u8)(rx + dx) | ((u8)(ry + dy) << 8));
            BiomeCell* cell = procgen_man_find_cell(pm, neighbour);
            if (!cell)
                cell = procgen_man_generate_cell(pm, neighbour);
            // Stored by value, so the prepared neighbourhood does not depend on the cache, which
            // may grow when the next neighbour is generated.
            pm->neighbourhood[i] = *cell;
            for (u32 j = 0; j < pm->neighbourhood[i].count; j++) {
                procgen_man_voronoi_add_site(ws, (u8)i, (u8)j, dx, dy, &pm->neighbourhood[i].sites[j]);
                pm->group[i][j] = next_group++;
            }
        }
    }
    procgen_man_voronoi_build(ws);
    build_borders(pm, ws);
    // Must follow build_borders, since the sampler reads the slot table as starts and its
    // triangles run parallel to the packed edges.
    procgen_man_build_sampler(pm);
    procgen_man_voronoi_free(ws);
    free(ws);
}
