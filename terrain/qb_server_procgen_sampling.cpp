// Sampling a voxel column's biomes from the borders of the prepared region:
// the site whose border polygon holds the column, blended with up to three
// neighbouring biomes within 0.1 region of it.
//
// The block tables built here only make the search shorter: every site or
// border piece they leave out for a block is one that provably cannot change
// the result of any column in it.
#include <bit>
#include <cmath>
#include <cstring>

#include "math/qb_math_geometry.h"
#include "terrain/qb_server_procgen_man.h"

static constexpr f32 NO_BORDER = std::bit_cast<f32>(0x47C34FF3u); // 99999.9
static const i32 CANDIDATE_FAR = 0x240000;                        // (3 regions of 512 voxels) squared
static const u8 CANDIDATE_NONE = 255;
static const u32 NO_ENTRY = 0xFFFFFFFFu;
static const i32 REGION_COLUMNS = 512;

// The sign of the cross product e x (q - u) when rounding cannot have
// changed it: the point-in-triangle test evaluates the same expression in
// f32, each of its two products within 1.2e-7 (relative) of the exact one,
// so beyond the margin below both evaluations agree and neither is 0. Else 0.
static i8 certain_side(vec2 u, vec2 e, vec2 q)
{
    f64 lhs = (f64)e.x * ((f64)q.y - (f64)u.y);
    f64 rhs = (f64)e.y * ((f64)q.x - (f64)u.x);
    f64 cross = lhs - rhs;
    f64 margin = 1e-5 * (std::fabs(lhs) + std::fabs(rhs)) + 1e-30;
    if (cross > margin)
        return 1;
    if (cross < -margin)
        return -1;
    return 0;
}

static vec2 site_position(const ProcgenMan* pm, u8 cell, u8 site)
{
    const BiomeSite* s = &pm->neighbourhood[cell].sites[site];
    return {(f32)((i32)(cell / 3) - 1) + (f32)s->x * 0.0625f,
            (f32)((i32)(cell % 3) - 1) + (f32)s->y * 0.0625f};
}

// Pieces on a line through the site span no triangle with it; a NaN gap
// (a vertical piece through the site) is kept.
static bool spans_triangle(const BiomeEdge* e, vec2 s)
{
    if (e->distance_only)
        return false;
    if (e->x0 == e->x1 && e->y0 == e->y1)
        return false;
    f32 slope_gap = std::fabs((e->y0 - s.y) / (e->x0 - s.x) - (e->y1 - s.y) / (e->x1 - s.x));
    return !(slope_gap < 1e-6f);
}

static void prepare_triangle(BorderTriangle* t, const BiomeEdge* e, vec2 s)
{
    vec2 p0 = {e->x0, e->y0};
    vec2 p1 = {e->x1, e->y1};
    t->usable = spans_triangle(e, s);
    t->edge[0] = {p0.x - s.x, p0.y - s.y};
    t->edge[1] = {p1.x - p0.x, p1.y - p0.y};
    t->edge[2] = {s.x - p1.x, s.y - p1.y};
    t->corner_sign[0] = certain_side(s, t->edge[0], p1);
    t->corner_sign[1] = certain_side(p0, t->edge[1], s);
    t->corner_sign[2] = certain_side(p1, t->edge[2], p0);
}

// True when every point q given lies on the far side of one of the
// triangle's edges beyond doubt. The cross product is affine in q and the
// margin's terms convex, so when all corners of a rectangle pass, every point
// inside does too; vec2_in_triangle then fails that edge for each of them.
static bool certainly_outside(const BorderTriangle* t, vec2 s, vec2 p0, vec2 p1, const vec2* qs, u32 n)
{
    const vec2 start[3] = {s, p0, p1};
    for (int i = 0; i < 3; i++) {
        if (t->corner_sign[i] == 0)
            continue;
        u32 k = 0;
        while (k < n && certain_side(start[i], t->edge[i], qs[k]) == -t->corner_sign[i])
            k++;
        if (k == n)
            return true;
    }
    return false;
}

static void collect_sampler_sites(const ProcgenMan* pm, ColumnSampler* cs)
{
    cs->site_count = 0;
    const BiomeCell* centre = &pm->neighbourhood[NEIGHBOURHOOD_CENTRE];
    for (u32 s = 0; s < centre->count; s++) {
        cs->sites[cs->site_count++] = {centre->sites[s].x * 32, centre->sites[s].y * 32,
                                       (u8)NEIGHBOURHOOD_CENTRE, (u8)s, (u16)s};
    }
    for (u64 f = 0; f < pm->foreign_count; f++) {
        u8 cell = pm->foreign_cell[f];
        u8 site = pm->foreign_site[f];
        const BiomeSite* bs = &pm->neighbourhood[cell].sites[site];
        cs->sites[cs->site_count++] = {bs->x * 32 + (cell / 3) * 512 - 512,
                                       bs->y * 32 + (cell % 3) * 512 - 512, cell, site,
                                       (u16)(BORDER_FOREIGN_FIRST_SLOT + f)};
    }
}

// A piece whose bounding box is more than 0.1015 away from p cannot come out
// within the blend distance 0.1 (rounding moves the computed distance by far
// less than the 0.0015 to spare). Such pieces only ever fill slots that end
// up unused, and never displace a nearer one, so skipping them changes
// nothing. A piece with a NaN coordinate has a NaN distance and is never
// taken either way. The test takes the rectangle lo..hi of the points p; it
// holds for the whole rectangle exactly when it holds for each point, the
// rounded sums being monotonic.
static bool beyond_blend_reach(const BiomeEdge* e, vec2 lo, vec2 hi)
{
    const f32 reach = 0.1015f;
    f32 lo_x = e->x0 < e->x1 ? e->x0 : e->x1;
    f32 hi_x = e->x0 < e->x1 ? e->x1 : e->x0;
    f32 lo_y = e->y0 < e->y1 ? e->y0 : e->y1;
    f32 hi_y = e->y0 < e->y1 ? e->y1 : e->y0;
    return hi.x + reach < lo_x || lo.x - reach > hi_x || hi.y + reach < lo_y || lo.y - reach > hi_y;
}

static i32 axis_nearest(i32 p, i32 lo, i32 hi)
{
    return p < lo ? lo - p : (p > hi ? p - hi : 0);
}

static i32 axis_farthest(i32 p, i32 lo, i32 hi)
{
    i32 a = p > lo ? p - lo : lo - p;
    i32 b = p > hi ? p - hi : hi - p;
    return a > b ? a : b;
}

// A site stays out of a block's list when it is never inserted (too far for
// the first candidate slot) or when four other sites are strictly nearer at
// every column of the block: the four nearest, ties in list order, are then
// the same with or without it.
static void list_block_sites(const ProcgenMan* pm, ColumnSampler* cs, u32 bx, u32 by)
{
    i32 u0 = (i32)(bx * SAMPLER_BLOCK_COLUMNS), u1 = u0 + (i32)SAMPLER_BLOCK_COLUMNS - 1;
    i32 v0 = (i32)(by * SAMPLER_BLOCK_COLUMNS), v1 = v0 + (i32)SAMPLER_BLOCK_COLUMNS - 1;
    i32 nearest[BORDER_SLOT_COUNT], farthest[BORDER_SLOT_COUNT];
    for (u32 k = 0; k < cs->site_count; k++) {
        i32 du = axis_nearest(cs->sites[k].u, u0, u1), dv = axis_nearest(cs->sites[k].v, v0, v1);
        nearest[k] = du * du + dv * dv;
        du = axis_farthest(cs->sites[k].u, u0, u1);
        dv = axis_farthest(cs->sites[k].v, v0, v1);
        farthest[k] = du * du + dv * dv;
    }
    const vec2 corners[4] = {{(f32)u0 * 0.001953125f, (f32)v0 * 0.001953125f},
                             {(f32)u1 * 0.001953125f, (f32)v0 * 0.001953125f},
                             {(f32)u0 * 0.001953125f, (f32)v1 * 0.001953125f},
                             {(f32)u1 * 0.001953125f, (f32)v1 * 0.001953125f}};
    for (u32 k = 0; k < cs->site_count; k++) {
        if (nearest[k] >= CANDIDATE_FAR)
            continue;
        u32 nearer = 0;
        for (u32 j = 0; j < cs->site_count && nearer < 4; j++)
            nearer += j != k && farthest[j] < nearest[k];
        if (nearer >= 4)
            continue;

        const SamplerSite* site = &cs->sites[k];
        vec2 s = site_position(pm, site->cell, site->site);
        u32 begin = pm->slot_table[site->slot], end = pm->slot_table[site->slot + 1];
        SamplerEntry entry = {(u8)k, (u32)cs->pieces.count, 0, 0, 0};
        for (u32 i = begin; i < end; i++) {
            const BorderTriangle* t = &cs->triangles[i];
            const BiomeEdge* e = &pm->border_edges[i];
            if (!t->usable || certainly_outside(t, s, {e->x0, e->y0}, {e->x1, e->y1}, corners, 4))
                continue;
            dyn_array_append(&cs->pieces, (u16)i);
            entry.piece_count++;
        }
        entry.first_near = (u32)cs->pieces.count;
        for (u32 i = begin; i < end; i++) {
            if (beyond_blend_reach(&pm->border_edges[i], corners[0], corners[3]))
                continue;
            dyn_array_append(&cs->pieces, (u16)i);
            entry.near_count++;
        }
        dyn_array_append(&cs->entries, entry);
    }
}

void procgen_man_build_sampler(ProcgenMan* pm)
{
    ColumnSampler* cs = pm->sampler;
    collect_sampler_sites(pm, cs);
    for (u32 k = 0; k < cs->site_count; k++) {
        const SamplerSite* site = &cs->sites[k];
        vec2 s = site_position(pm, site->cell, site->site);
        for (u32 i = pm->slot_table[site->slot]; i < pm->slot_table[site->slot + 1]; i++)
            prepare_triangle(&cs->triangles[i], &pm->border_edges[i], s);
    }
    cs->entries.count = 0;
    cs->pieces.count = 0;
    for (u32 by = 0; by < SAMPLER_BLOCKS_PER_SIDE; by++) {
        for (u32 bx = 0; bx < SAMPLER_BLOCKS_PER_SIDE; bx++) {
            cs->block_first[by * SAMPLER_BLOCKS_PER_SIDE + bx] = (u32)cs->entries.count;
            list_block_sites(pm, cs, bx, by);
        }
    }
    cs->block_first[SAMPLER_BLOCKS] = (u32)cs->entries.count;
}

// ---------------------------------------------------------------------------
// Sampling

struct SiteCandidate {
    i32 distance;
    u8 site;   // into ColumnSampler::sites
    u32 entry; // the block entry of the site, NO_ENTRY outside the region
};

struct NearBorder {
    f32 distance;
    u8 group;
    u8 biome;
};

// Keeps the four nearest sites, an equal distance behind the earlier one.
static void insert_candidate(SiteCandidate candidates[4], SiteCandidate c)
{
    if (!(c.distance < candidates[3].distance))
        return;
    int k = 0;
    while (!(candidates[k].distance > c.distance))
        k++;
    for (int m = 3; m > k; m--)
        candidates[m] = candidates[m - 1];
    candidates[k] = c;
}

static void gather_candidates(const ColumnSampler* cs, i16 u, i16 v, SiteCandidate candidates[4])
{
    for (int k = 0; k < 4; k++)
        candidates[k] = {CANDIDATE_FAR, CANDIDATE_NONE, NO_ENTRY};
    auto consider = [&](u32 k, u32 entry) {
        i32 dx = cs->sites[k].u - u;
        i32 dy = cs->sites[k].v - v;
        insert_candidate(candidates, {dx * dx + dy * dy, (u8)k, entry});
    };
    if (u >= 0 && u < REGION_COLUMNS && v >= 0 && v < REGION_COLUMNS) {
        u32 block = (u32)(v / (i32)SAMPLER_BLOCK_COLUMNS) * SAMPLER_BLOCKS_PER_SIDE +
                    (u32)(u / (i32)SAMPLER_BLOCK_COLUMNS);
        for (u32 e = cs->block_first[block]; e < cs->block_first[block + 1]; e++)
            consider(cs->entries.items[e].site, e);
    } else {
        for (u32 k = 0; k < cs->site_count; k++)
            consider(k, NO_ENTRY);
    }
}

static bool holds_column(const ProcgenMan* pm, u32 i, vec2 s, vec2 p)
{
    const BorderTriangle* t = &pm->sampler->triangles[i];
    const BiomeEdge* e = &pm->border_edges[i];
    vec2 p0 = {e->x0, e->y0};
    vec2 p1 = {e->x1, e->y1};
    if (certainly_outside(t, s, p0, p1, &p, 1))
        return false;
    return vec2_in_triangle(s, p0, p1, p);
}

static bool candidate_contains(const ProcgenMan* pm, const SiteCandidate* c, vec2 p)
{
    const ColumnSampler* cs = pm->sampler;
    const SamplerSite* site = &cs->sites[c->site];
    vec2 s = site_position(pm, site->cell, site->site);
    if (c->entry != NO_ENTRY) {
        const SamplerEntry* entry = &cs->entries.items[c->entry];
        for (u32 k = 0; k < entry->piece_count; k++) {
            if (holds_column(pm, cs->pieces.items[entry->first_piece + k], s, p))
                return true;
        }
        return false;
    }
    for (u32 i = pm->slot_table[site->slot]; i < pm->slot_table[site->slot + 1]; i++) {
        if (cs->triangles[i].usable && holds_column(pm, i, s, p))
            return true;
    }
    return false;
}

// The three nearest borders of different groups, nearest first.
static void insert_near_border(const ProcgenMan* pm, NearBorder near[3], const BiomeEdge* e, vec2 p)
{
    if (beyond_blend_reach(e, p, p))
        return;
    f32 q = procgen_man_segment_distance_sq({e->x0, e->y0}, {e->x1, e->y1}, p);
    u8 g = pm->group[e->cell][e->site];
    if (!(q < near[2].distance))
        return;
    int pos;
    if (q < near[0].distance) {
        pos = 0;
    } else {
        if (g == near[0].group)
            return;
        if (q < near[1].distance) {
            pos = 1;
        } else {
            if (g == near[1].group)
                return;
            pos = 2;
        }
    }
    int drop;
    if (g == near[2].group)
        drop = 2;
    else if (pos <= 1 && g == near[1].group)
        drop = 1;
    else if (pos == 0 && g == near[0].group)
        drop = 0;
    else
        drop = 2;
    for (int k = drop; k > pos; k--)
        near[k] = near[k - 1];
    near[pos] = {q, g, pm->neighbourhood[e->cell].sites[e->site].biome};
}

void procgen_man_sample_biomes(const ProcgenMan* pm, u8 ids[4], f32 weights[4], i16 u, i16 v)
{
    for (int k = 0; k < 4; k++) {
        ids[k] = 0;
        weights[k] = 0.0f;
    }
    SiteCandidate candidates[4];
    gather_candidates(pm->sampler, u, v, candidates);
    if (candidates[0].site == CANDIDATE_NONE)
        return;

    vec2 p = {(f32)u * 0.001953125f, (f32)v * 0.001953125f};
    const SiteCandidate* home = &candidates[0];
    for (int k = 0; k < 4 && candidates[k].site != CANDIDATE_NONE; k++) {
        if (candidate_contains(pm, &candidates[k], p)) {
            home = &candidates[k];
            break;
        }
    }
    const SamplerSite* home_site = &pm->sampler->sites[home->site];

    NearBorder near[3];
    for (int k = 0; k < 3; k++)
        near[k] = {NO_BORDER, 0, 0};
    if (home->entry != NO_ENTRY) {
        const SamplerEntry* entry = &pm->sampler->entries.items[home->entry];
        const u16* pieces = &pm->sampler->pieces.items[entry->first_near];
        for (u32 k = 0; k < entry->near_count; k++)
            insert_near_border(pm, near, &pm->border_edges[pieces[k]], p);
    } else {
        for (u32 i = pm->slot_table[home_site->slot]; i < pm->slot_table[home_site->slot + 1]; i++)
            insert_near_border(pm, near, &pm->border_edges[i], p);
    }

    f32 reach[3];
    for (int k = 0; k < 3; k++) {
        reach[k] = near[k].distance;
        if (reach[k] != NO_BORDER) {
            f32 r = std::sqrt(reach[k]);
            reach[k] = (r > 0.1f) ? NO_BORDER : r / 0.1f;
        }
    }

    ids[0] = pm->neighbourhood[home_site->cell].sites[home_site->site].biome;
    weights[0] = 1.0f;
    int used = 1;
    f32 sum = 1.0f;
    for (int k = 0; k < 3 && reach[k] != NO_BORDER; k++) {
        f32 closeness = 1.0f - reach[k];
        ids[used] = near[k].biome;
        weights[used] = closeness * closeness;
        sum = (k == 0) ? weights[used] + 1.0f : sum + weights[used];
        used++;
    }
    if (used > 1) {
        for (int k = 0; k < used; k++)
            weights[k] = weights[k] / sum;
    }
}
