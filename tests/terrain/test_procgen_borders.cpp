// The Voronoi diagram of a neighbourhood, the jagged border lines, and the
// biome pairs that column sampling derives from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "generation_test_support.h"
#include "math/qb_math_geometry.h"

namespace {

// Packs the region x into the low byte and y into the high byte, each modulo 256. Negative
// coordinates keep their two's complement form: (-3, -5) becomes 0xFBFD.
RegionKey key_of(int rx, int ry)
{
    return (RegionKey)((u8)rx | ((u8)ry << 8));
}

// The sites of a prepared neighbourhood, added as the preparation adds them.
void add_neighbourhood_sites(const ProcgenMan* pm, VoronoiWorkspace* ws)
{
    // The cell index is (dx + 1) * 3 + (dy + 1), so x varies slowest. Index 7 gives dx = 7 / 3 - 1
    // = 1 and dy = 7 % 3 - 1 = 0, the neighbour on the +x side.
    for (u32 i = 0; i < NEIGHBOURHOOD_CELLS; i++) {
        for (u32 j = 0; j < pm->neighbourhood[i].count; j++)
            procgen_man_voronoi_add_site(ws, (u8)i, (u8)j, (i16)(i / 3) - 1, (i16)(i % 3) - 1,
                                         &pm->neighbourhood[i].sites[j]);
    }
}

// Ties the workspace memory to a scope. A failing ASSERT returns from the test at once, and the
// destructor still frees the buffers.
struct Workspace {
    VoronoiWorkspace ws;
    Workspace()
    {
        procgen_man_voronoi_init(&ws);
    }
    ~Workspace()
    {
        procgen_man_voronoi_free(&ws);
    }
};

// Looks at both ends whatever vertex_count says, so a caller that needs two real vertices has to
// check the count as well.
bool has_nan_vertex(const VoronoiEdge& e)
{
    return std::isnan(e.x0) || std::isnan(e.y0) || std::isnan(e.x1) || std::isnan(e.y1);
}

// Every finite vertex is equidistant from the edge's two sites, and no site
// lies nearer to it than they do.
TEST(VoronoiBuild, VerticesAreEquidistantAndNoSiteIsNearer)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    // Counts the vertices actually checked, so that the test can't pass by skipping every edge.
    u64 vertices = 0;
    for (int r = 0; r < 6; r++) {
        procgen_man_prepare_region(pm, key_of(r - 3, 2 * r - 5));
        Workspace w;
        add_neighbourhood_sites(pm, &w.ws);
        procgen_man_voronoi_build(&w.ws);
        // The build appends two extra points after the sites. They take part in the diagram like
        // sites, so they belong in the empty-circle check too.
        const u32 points = w.ws.site_count + 2;
        for (u64 i = 0; i < w.ws.edges.count; i++) {
            const VoronoiEdge& e = w.ws.edges.items[i];
            if (has_nan_vertex(e))
                continue;
            // Only the first vertex_count ends of an edge are meaningful.
            for (u32 v = 0; v < e.vertex_count; v++) {
                f64 x = v ? e.x1 : e.x0, y = v ? e.y1 : e.y0;
                const VoronoiPoint& a = w.ws.points[e.site_a];
                const VoronoiPoint& b = w.ws.points[e.site_b];
                f64 da = std::hypot(x - a.x, y - a.y);
                f64 db = std::hypot(x - b.x, y - b.y);
                ASSERT_NEAR(da, db, 1e-6) << "edge " << i << " vertex " << v;
                for (u32 k = 0; k < points; k++) {
                    // The circle around a vertex through its two sites must be empty. One site
                    // inside it would mean the sweep joined the wrong arcs.
                    f64 dk = std::hypot(x - w.ws.points[k].x, y - w.ws.points[k].y);
                    ASSERT_GE(dk, da - 1e-6) << "site " << k << " inside the empty circle";
                }
                vertices++;
            }
        }
    }
    EXPECT_GT(vertices, 1000u);
}

TEST(VoronoiBuild, SortsSitesByRowThenColumn)
{
    SeededGenerator gen(4);
    ProcgenMan* pm = gen.get();
    procgen_man_prepare_region(pm, key_of(0, 0));
    Workspace w;
    add_neighbourhood_sites(pm, &w.ws);
    procgen_man_voronoi_build(&w.ws);
    // The comparison is strict, so it also shows that no two sites of this neighbourhood share a
    // position.
    for (u32 k = 1; k < w.ws.site_count; k++) {
        const VoronoiSite& a = w.ws.sites[k - 1];
        const VoronoiSite& b = w.ws.sites[k];
        EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x)) << k;
        // The points run parallel to the sorted sites, which lets an edge's site number index
        // either array.
        EXPECT_EQ(w.ws.points[k].x, (f64)b.x);
    }
    // The extra points lie below and above the sites: lattice coordinates of 0 to 15 in the cells
    // -1 to 1 span only -1 to 1.9375.
    EXPECT_EQ(w.ws.points[w.ws.site_count].y, -2.0);
    EXPECT_EQ(w.ws.points[w.ws.site_count + 1].y, 3.0);
}

TEST(VoronoiSort, OrdersRecordsByKeyAndMovesThemAlong)
{
    const u32 keys_in[] = {40, 3, 99, 7, 1, 64, 12, 2, 88, 5};
    const u64 n = sizeof(keys_in) / sizeof(keys_in[0]);
    u32 keys[n];
    VoronoiSite sites[n];
    for (u64 i = 0; i < n; i++) {
        keys[i] = keys_in[i];
        // Each record carries its key in x and twice its cell in site. After sorting, the first
        // shows that keys and records moved together and the second that the record moved whole.
        sites[i] = {(u8)i, (u8)(i * 2), (f32)keys_in[i], 0.0f};
    }
    procgen_man_voronoi_sort_sites(sites, keys, n);
    for (u64 i = 0; i < n; i++) {
        EXPECT_EQ((u32)sites[i].x, keys[i]);
        EXPECT_EQ(sites[i].site, sites[i].cell * 2);
        if (i > 0) {
            // The input keys are distinct, so the sorted order must be strictly increasing; a key
            // lost or written twice would break it.
            EXPECT_LT(keys[i - 1], keys[i]);
        }
    }
}

// A workspace that starts with no room at all grows to what the sweep needs
// and gives the same diagram.
TEST(VoronoiBuild, WorkspaceGrowsAsNeeded)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    for (int r = 0; r < 4; r++) {
        procgen_man_prepare_region(pm, key_of(r, -r));
        Workspace reserved;
        add_neighbourhood_sites(pm, &reserved.ws);
        procgen_man_voronoi_build(&reserved.ws);

        VoronoiWorkspace empty;
        // An all-zero workspace has no buffers and no capacity, and it skips the init call on
        // purpose. Adding sites and building must both cope with that.
        memset((void*)&empty, 0, sizeof(empty));
        add_neighbourhood_sites(pm, &empty);
        procgen_man_voronoi_build(&empty);
        // These counts stop the test when they differ, because the loop below indexes both edge
        // lists with one counter.
        ASSERT_EQ(empty.edges.count, reserved.ws.edges.count);
        ASSERT_EQ(empty.events.count, reserved.ws.events.count);
        EXPECT_GT(empty.arcs.count, 100u);
        for (u64 i = 0; i < empty.edges.count; i++) {
            const VoronoiEdge& a = empty.edges.items[i];
            const VoronoiEdge& b = reserved.ws.edges.items[i];
            EXPECT_EQ(a.site_a, b.site_a);
            EXPECT_EQ(a.site_b, b.site_b);
            EXPECT_EQ(a.vertex_count, b.vertex_count);
            // Comparing the four coordinates as bytes lets NaN vertices match, which == would
            // refuse. It needs x0, y0, x1 and y1 to be adjacent in the struct, starting at x0.
            EXPECT_EQ(memcmp(&a.x0, &b.x0, 4 * sizeof(f64)), 0);
        }
        procgen_man_voronoi_free(&empty);
    }
}

TEST(VoronoiAddSite, RefusesMoreThanTheNeighbourhoodHolds)
{
    Workspace w;
    BiomeSite site = {1, 3, 4, 0, 0};
    // The same site is added again and again: adding does not look for duplicates, and only the
    // count decides when a site is refused.
    for (u32 i = 0; i < VORONOI_MAX_SITES; i++)
        ASSERT_TRUE(procgen_man_voronoi_add_site(&w.ws, 4, 0, 1, -1, &site));
    EXPECT_FALSE(procgen_man_voronoi_add_site(&w.ws, 4, 0, 1, -1, &site));
    // The positions are 3 / 16 + 1 = 1.1875 and 4 / 16 - 1 = -0.75. Sixteenths are exact in
    // binary, so exact equality is fair.
    EXPECT_EQ(w.ws.sites[0].x, 3.0f * 0.0625f + 1.0f);
    EXPECT_EQ(w.ws.sites[0].y, 4.0f * 0.0625f - 1.0f);
    procgen_man_voronoi_reset(&w.ws);
    EXPECT_EQ(w.ws.site_count, 0u);
}

// ---------------------------------------------------------------------------
// Hand-made neighbourhoods: the centre cell's sites, the neighbours empty.

struct SiteSpec {
    // The order here is x, y, biome, whereas BiomeSite starts with the biome; prepare_handmade
    // swaps them over.
    u8 x, y, biome;
};

// Puts nine hand-made cells into the cache and then prepares the region, which takes its
// neighbourhood from them. By default other_cell is the centre and other is empty, so nothing is
// added to any neighbour.
void prepare_handmade(ProcgenMan* pm, const std::vector<SiteSpec>& centre, RegionKey key = 0,
                      u32 other_cell = NEIGHBOURHOOD_CENTRE, const std::vector<SiteSpec>& other = {})
{
    // Undoes key_of. The casts to i8 restore the sign, so 0xFBFD gives -3 and -5 again.
    i8 rx = (i8)(key & 255), ry = (i8)(key >> 8);
    for (int dx = -1; dx <= 1; dx++) {
        for (int dy = -1; dy <= 1; dy++) {
            BiomeCell cell;
            // Sets the count to zero before the sites are appended and leaves the unused entries
            // in a known state.
            memset((void*)&cell, 0, sizeof(cell));
            u32 index = (u32)((dx + 1) * 3 + (dy + 1));
            for (const SiteSpec& s : index == NEIGHBOURHOOD_CENTRE ? centre : std::vector<SiteSpec>{})
                cell.sites[cell.count++] = {s.biome, s.x, s.y, 0, 0};
            for (const SiteSpec& s : index == other_cell ? other : std::vector<SiteSpec>{})
                cell.sites[cell.count++] = {s.biome, s.x, s.y, 0, 0};
            procgen_man_cache_cell(pm, key_of(rx + dx, ry + dy), &cell);
        }
    }
    // This has to come after all nine cells are cached; a cell still absent at this point would
    // not be the hand-made one.
    procgen_man_prepare_region(pm, key);
}

// Ordinary lattice sites whose diagram has a NaN vertex: preparing must end,
// and sampling must still give valid pairs.
TEST(BorderConstruction, NaNVertexFixtureTerminates)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    const std::vector<SiteSpec> sites = {
        {1, 4, BIOME_SANDSTONE}, {3, 4, BIOME_MEADOW}, {2, 7, BIOME_FOREST}, {0, 0, BIOME_GRASSLAND}};
    prepare_handmade(pm, sites);

    // The diagram is built a second time in a workspace of the test's own, only so that its edges
    // can be inspected.
    Workspace w;
    add_neighbourhood_sites(pm, &w.ws);
    procgen_man_voronoi_build(&w.ws);
    bool nan_found = false;
    // Both vertices must be present, so an edge left open at one end can't pass for the wanted
    // case.
    for (u64 i = 0; i < w.ws.edges.count; i++)
        nan_found |= w.ws.edges.items[i].vertex_count == 2 && has_nan_vertex(w.ws.edges.items[i]);
    EXPECT_TRUE(nan_found) << "the fixture no longer produces a NaN vertex";

    // A step of 7 visits 74 positions per axis, about 5500 columns spread over the region.
    for (int v = 0; v < 512; v += 7) {
        for (int u = 0; u < 512; u += 7) {
            u8 ids[4];
            f32 weights[4];
            procgen_man_sample_biomes(pm, ids, weights, (i16)u, (i16)v);
            ASSERT_GE(ids[0], BIOME_SANDSTONE);
            ASSERT_LE(ids[0], BIOME_GRASSLAND);
        }
    }
}

// The border between the centre site (0.9375, 0.5) and the neighbour's site
// (1.9375, 0.5) runs at x = 1.4375, wholly outside the margin: it gives no
// pieces, yet the neighbour's site is listed (with an empty slot).
TEST(BorderConstruction, SiteAcrossABorderWithoutPiecesIsListed)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    // Cell 7 is the neighbour at dx = 1, dy = 0, which moves its site from 0.9375 to 1.9375.
    prepare_handmade(pm, {{15, 8, BIOME_SANDSTONE}}, 0, 7, {{15, 8, BIOME_MEADOW}});
    ASSERT_EQ(pm->foreign_count, 1u);
    EXPECT_EQ(pm->foreign_cell[0], 7);
    EXPECT_EQ(pm->foreign_site[0], 0);
    // A slot's pieces run from its own table entry up to the next one, so equal neighbouring
    // entries mean an empty slot.
    EXPECT_EQ(pm->slot_table[0], 0);
    EXPECT_EQ(pm->slot_table[1], 0);
    EXPECT_EQ(pm->slot_table[BORDER_FOREIGN_FIRST_SLOT + 1], 0);
    EXPECT_EQ(pm->border_edge_total, 0u);
}

TEST(JagEdge, NonFiniteEndpointsGiveNoPieces)
{
    f32 pieces[64][4];
    const vec2 a = {0.125f, 0.1015625f};
    // The bad value sits in either endpoint and in one or both coordinates. A non-finite length
    // must be rejected before the splitting, which would never reach a short enough piece.
    EXPECT_EQ(procgen_man_jag_edge(pieces, 64, a, {NAN, NAN}, 0), 0u);
    EXPECT_EQ(procgen_man_jag_edge(pieces, 64, {NAN, 0.5f}, a, 0), 0u);
    EXPECT_EQ(procgen_man_jag_edge(pieces, 64, a, {INFINITY, 0.5f}, 0), 0u);
    EXPECT_EQ(procgen_man_jag_edge(pieces, 64, {0.3f, -INFINITY}, a, 0), 0u);
}

TEST(JagEdge, ShortSegmentStaysOnePiece)
{
    // The length squared is 0.005625, the same limit that the next test puts on each piece.
    f32 pieces[8][4];
    // 0.075 long: not subdivided.
    ASSERT_EQ(procgen_man_jag_edge(pieces, 8, {0.5f, 0.5f}, {0.5f, 0.575f}, 0), 1u);
    EXPECT_EQ(pieces[0][0], 0.5f);
    EXPECT_EQ(pieces[0][1], 0.5f);
    EXPECT_EQ(pieces[0][2], 0.5f);
    EXPECT_EQ(pieces[0][3], 0.575f);
}

// A long segment inside the margin becomes a chain of short pieces from p0
// to p1 through its first midpoint, displaced to the side its coordinates
// choose.
TEST(JagEdge, LongSegmentSplitsThroughDisplacedMidpoint)
{
    struct Case {
        vec2 p0, p1;
        vec2 midpoint;
    };
    // The shift of 0.06 is a tenth of the length 0.6. In the second row the plain midpoint is
    // (0.5, 0.50075) and the unit normal is about (-0.0025, 1), so moving by -0.06 gives (0.50015,
    // 0.44075).
    const Case cases[] = {
        // s = 2.0, 1998 is even: the midpoint moves by +0.06 along (-dy, dx) / len.
        {{0.2f, 0.5f}, {0.8f, 0.5f}, {0.5f, 0.56f}},
        // s = 2.0015, 1999 is odd: it moves the other way.
        {{0.2f, 0.5f}, {0.8f, 0.5015f}, {0.50015f, 0.44075f}},
    };
    for (const Case& c : cases) {
        f32 pieces[64][4];
        u64 n = procgen_man_jag_edge(pieces, 64, c.p0, c.p1, 0);
        ASSERT_GT(n, 2u);
        // The outer ends must be the given points bit for bit, not values recomputed during the
        // splitting.
        EXPECT_EQ(pieces[0][0], c.p0.x);
        EXPECT_EQ(pieces[0][1], c.p0.y);
        EXPECT_EQ(pieces[n - 1][2], c.p1.x);
        EXPECT_EQ(pieces[n - 1][3], c.p1.y);
        bool through_midpoint = false;
        for (u64 i = 0; i < n; i++) {
            f32 dx = pieces[i][2] - pieces[i][0], dy = pieces[i][3] - pieces[i][1];
            // The factor leaves room for rounding in the recomputed length.
            EXPECT_LE(dx * dx + dy * dy, 0.005625f * 1.0001f);
            if (i + 1 < n) {
                // Neighbouring pieces share their joint exactly; even a tiny gap would open a hole
                // in the polygon built from them.
                EXPECT_EQ(pieces[i][2], pieces[i + 1][0]);
                EXPECT_EQ(pieces[i][3], pieces[i + 1][1]);
            }
            // Looking at the far ends is enough, since each inner joint is the far end of one
            // piece.
            through_midpoint |= std::fabs(pieces[i][2] - c.midpoint.x) < 1e-5f &&
                                std::fabs(pieces[i][3] - c.midpoint.y) < 1e-5f;
        }
        EXPECT_TRUE(through_midpoint);
    }
}

TEST(JagEdge, WritesFromFirstAndStopsAtCapacity)
{
    f32 pieces[6][4];
    // Zeroes the rows so that a write before the first index would be visible.
    memset(pieces, 0, sizeof(pieces));
    // The diagonal is about 1.41 long and needs far more than four pieces. With capacity 6 and
    // first index 2, only rows 2 to 5 are free, and the returned number counts the pieces written,
    // not the end index.
    u64 n = procgen_man_jag_edge(pieces, 6, {0.0f, 0.0f}, {1.0f, 1.0f}, 2);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(pieces[0][0], 0.0f);
    EXPECT_EQ(pieces[1][2], 0.0f);
    EXPECT_EQ(pieces[2][0], 0.0f);
    EXPECT_EQ(pieces[2][1], 0.0f);
    EXPECT_EQ(procgen_man_jag_edge(pieces, 6, {0.0f, 0.0f}, {1.0f, 1.0f}, 6), 0u);
}

TEST(SegmentDistance, NearestPointOfTheSegment)
{
    struct Case {
        vec2 a, b, p;
        f32 distance_sq;
    };
    // The parameter of the nearest point is clamped to the segment. Beyond b the distance is to
    // (1, 0), so 0.25 + 0.25 = 0.5. The single-point row has length zero and must not divide by
    // it.
    const Case cases[] = {
        {{0, 0}, {1, 0}, {0.5f, 0.25f}, 0.0625f},                 // foot inside
        {{0, 0}, {1, 0}, {-0.5f, 0.0f}, 0.25f},                   // before a
        {{0, 0}, {1, 0}, {1.5f, 0.5f}, 0.5f},                     // beyond b
        {{0.25f, 0.25f}, {0.25f, 0.25f}, {0.5f, 0.25f}, 0.0625f}, // a single point
        {{0, 0}, {1, 1}, {1, 0}, 0.5f},
        {{0, 0}, {1, 0}, {0.75f, 0.0f}, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(procgen_man_segment_distance_sq(c.a, c.b, c.p), c.distance_sq);
}

// Two centre sites of different biomes: one jagged border between them.
struct TwoSites : ::testing::Test {
    SeededGenerator gen{0};
    void SetUp() override
    {
        // The sites lie at (0.25, 0.5) and (0.75, 0.5), and their order makes sandstone slot 0 and
        // meadow slot 1.
        prepare_handmade(gen.get(), {{4, 8, BIOME_SANDSTONE}, {12, 8, BIOME_MEADOW}});
    }
    // x of the border where site 0's pieces cross y = 0.5.
    f32 border_x_at_middle() const
    {
        const ProcgenMan* pm = gen.get();
        for (u32 i = pm->slot_table[0]; i < pm->slot_table[1]; i++) {
            const BiomeEdge& e = pm->border_edges[i];
            // The product is zero or negative when the ends lie on opposite sides of y = 0.5 or
            // touch it. Excluding level pieces keeps the interpolation from dividing by zero.
            if ((e.y0 - 0.5f) * (e.y1 - 0.5f) <= 0.0f && e.y0 != e.y1)
                return e.x0 + (e.x1 - e.x0) * ((0.5f - e.y0) / (e.y1 - e.y0));
        }
        // NaN reports that no piece crosses the line; the caller asserts a finite value before
        // using it.
        return NAN;
    }
};

TEST_F(TwoSites, FarFromTheBorderOnePair)
{
    u8 ids[4];
    f32 weights[4];
    procgen_man_sample_biomes(gen.get(), ids, weights, 8, 256);
    EXPECT_EQ(ids[0], BIOME_SANDSTONE);
    EXPECT_EQ(weights[0], 1.0f);
    for (int k = 1; k < 4; k++) {
        EXPECT_EQ(ids[k], 0);
        EXPECT_EQ(weights[k], 0.0f);
    }
}

// The column's polygon decides, not the nearest site: between the straight
// bisector (x = 0.5) and the jagged border the nearer site is on the other
// side.
TEST_F(TwoSites, ContainingPolygonBeatsNearestSite)
{
    f32 border = border_x_at_middle();
    ASSERT_TRUE(std::isfinite(border));
    // With a gap above 0.02, the column halfway between lies at least about five columns from both
    // lines, so truncating it can't change sides.
    ASSERT_GT(std::fabs(border - 0.5f), 0.02f);
    // Halfway between bisector and border, in columns. For a border at 0.44 this is 0.47 * 512 =
    // 240.64, so column 240: nearer to the sandstone site, but on the meadow side of the border.
    i16 u = (i16)((border + 0.5f) * 0.5f * 512.0f);
    u8 ids[4];
    f32 weights[4];
    procgen_man_sample_biomes(gen.get(), ids, weights, u, 256);
    EXPECT_EQ(ids[0], border < 0.5f ? BIOME_MEADOW : BIOME_SANDSTONE) << "border at " << border;
}

TEST_F(TwoSites, BlendFollowsDistanceToTheBorder)
{
    const ProcgenMan* pm = gen.get();
    bool saw_half = false;
    for (int u = 0; u < 512; u++) {
        u8 ids[4];
        f32 weights[4];
        procgen_man_sample_biomes(pm, ids, weights, (i16)u, 256);
        // The centre sites use their own index as slot, so the sampled biome tells which list of
        // pieces to search.
        u32 slot = ids[0] == BIOME_SANDSTONE ? 0 : 1;
        // The factor is 1 / 512, a power of two, so the position is exact and the distances can
        // match the sampler's bit for bit.
        vec2 p = {(f32)u * 0.001953125f, 0.5f};
        f32 nearest = 99999.9f;
        for (u32 i = pm->slot_table[slot]; i < pm->slot_table[slot + 1]; i++) {
            const BiomeEdge& e = pm->border_edges[i];
            f32 q = procgen_man_segment_distance_sq({e.x0, e.y0}, {e.x1, e.y1}, p);
            nearest = q < nearest ? q : nearest;
        }
        f32 r = std::sqrt(nearest);
        // Beyond 0.1 the border has no influence, and the column keeps its own biome at full
        // weight.
        if (r > 0.1f) {
            EXPECT_EQ(ids[1], 0) << u;
            EXPECT_EQ(weights[0], 1.0f);
            continue;
        }
        // The own biome counts 1 and the other the squared closeness. On the border both are 1 and
        // share equally; at r = 0.02 the other gets 0.8 * 0.8 = 0.64, which gives about 0.61 and
        // 0.39.
        f32 closeness = 1.0f - r / 0.1f;
        f32 w = closeness * closeness;
        f32 sum = w + 1.0f;
        EXPECT_EQ(ids[1], slot == 0 ? BIOME_MEADOW : BIOME_SANDSTONE);
        EXPECT_EQ(weights[0], 1.0f / sum) << u;
        EXPECT_EQ(weights[1], w / sum) << u;
        EXPECT_EQ(ids[2], 0);
        if (std::fabs(r - 0.05f) < 0.002f) {
            // About 0.05 from the border: weights near 1/1.25 and 0.25/1.25.
            EXPECT_NEAR(weights[0], 1.0f / 1.25f, 0.02f);
            EXPECT_NEAR(weights[1], 0.25f / 1.25f, 0.02f);
            // Makes sure that some column of the row really fell into the narrow band checked
            // here.
            saw_half = true;
        }
    }
    EXPECT_TRUE(saw_half);
}

// Two sites of one biome next to each other merge: no border between them,
// and their borders with a third biome count as one group.
TEST(BorderConstruction, SameBiomeNeighboursMergeAndCountOnce)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    // The fifth site closes the meadow sites' shared edge (an edge needs two
    // vertices to count).
    prepare_handmade(pm, {{4, 8, BIOME_SANDSTONE},
                          {10, 5, BIOME_MEADOW},
                          {10, 11, BIOME_MEADOW},
                          {3, 14, BIOME_FOREST},
                          {15, 8, BIOME_FOREST}});
    // Groups are indexed by cell, then site; cell 4 is the centre.
    EXPECT_EQ(pm->group[4][1], pm->group[4][2]);
    EXPECT_NE(pm->group[4][0], pm->group[4][1]);
    EXPECT_NE(pm->group[4][0], pm->group[4][3]);
    for (u32 s = 0; s < 5; s++) {
        u8 own = pm->neighbourhood[4].sites[s].biome;
        // A piece names the site on its far side. If the merging missed an edge, a site would list
        // a piece leading to its own biome.
        for (u32 i = pm->slot_table[s]; i < pm->slot_table[s + 1]; i++)
            EXPECT_NE(pm->neighbourhood[pm->border_edges[i].cell].sites[pm->border_edges[i].site].biome, own);
    }

    bool three_pairs = false;
    for (int v = 0; v < 512; v += 3) {
        for (int u = 0; u < 512; u += 3) {
            u8 ids[4];
            f32 weights[4];
            procgen_man_sample_biomes(pm, ids, weights, (i16)u, (i16)v);
            int meadow_borders = 0;
            for (int k = 1; k < 4; k++) {
                meadow_borders += ids[k] == BIOME_MEADOW;
                // Unused entries hold 0, which no home biome has, so they pass too.
                EXPECT_NE(ids[k], ids[0]) << u << "," << v;
            }
            EXPECT_LE(meadow_borders, 1) << u << "," << v;
            // Requires a column near two different groups, so that merging which dropped too many
            // borders would not go unnoticed.
            three_pairs |= ids[2] != 0;
        }
    }
    EXPECT_TRUE(three_pairs);
}

// Generated regions: every column gets valid pairs whose weights sum to 1.
TEST(SampleBiomes, PairsOfGeneratedRegionsAreNormalised)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    u64 blended = 0;
    for (int r = 0; r < 3; r++) {
        procgen_man_prepare_region(pm, key_of(r - 1, 1 - r));
        EXPECT_LE(pm->foreign_count, BORDER_MAX_FOREIGN);
        // The slot table holds running offsets, with the centre slots before the foreign ones. The
        // end of the last foreign slot must therefore equal the total number of pieces.
        EXPECT_EQ(pm->border_edge_total, pm->slot_table[BORDER_FOREIGN_FIRST_SLOT + pm->foreign_count]);
        for (int v = 0; v < 512; v += 5) {
            for (int u = 0; u < 512; u += 5) {
                u8 ids[4];
                f32 weights[4];
                procgen_man_sample_biomes(pm, ids, weights, (i16)u, (i16)v);
                ASSERT_GE(ids[0], BIOME_SANDSTONE);
                ASSERT_LE(ids[0], BIOME_GRAVEL);
                f32 sum = 0.0f;
                int used = 0;
                for (int k = 0; k < 4; k++) {
                    if (ids[k] == 0) {
                        EXPECT_EQ(weights[k], 0.0f);
                        continue;
                    }
                    // Every earlier pair must have been in use: a used pair after an empty one
                    // finds the count below k.
                    EXPECT_EQ(used, k) << "pairs are consecutive";
                    used++;
                    EXPECT_GT(weights[k], 0.0f);
                    // Before the division the own biome has weight 1 and a border at most 1, so
                    // none can exceed the first.
                    EXPECT_LE(weights[k], weights[0]);
                    sum += weights[k];
                }
                EXPECT_NEAR(sum, 1.0f, 1e-6f);
                blended += used > 1;
            }
        }
    }
    EXPECT_GT(blended, 1000u);
}

// The sampling rule read plainly: every site, every piece, every triangle.
// The sampler's block tables must give the very same bits.
void reference_sample(const ProcgenMan* pm, u8 ids[4], f32 weights[4], i16 u, i16 v)
{
    // Distances are squared and in columns, 512 to a region. The slot says where the site's pieces
    // are found in the slot table.
    struct Candidate {
        i32 d;
        u8 cell, site;
        u16 slot;
    } c[4];
    // Empty places carry cell 255 and a limit distance of 2359296 = 1536 * 1536. A site at or
    // beyond it is not inserted.
    for (Candidate& k : c)
        k = {0x240000, 255, 255, 0};
    auto insert = [&](Candidate n) {
        for (int k = 0; k < 4; k++) {
            // The list stays sorted with the nearest first. The strict comparison leaves an
            // earlier site ahead of a later one at equal distance, so the order of insertion is
            // part of the result.
            if (c[k].d > n.d) {
                for (int m = 3; m > k; m--)
                    c[m] = c[m - 1];
                c[k] = n;
                return;
            }
        }
    };
    const BiomeCell* centre = &pm->neighbourhood[4];
    for (u32 s = 0; s < centre->count; s++) {
        // One lattice step is 32 columns, so site coordinate 15 lies at column 480.
        i32 dx = centre->sites[s].x * 32 - u, dy = centre->sites[s].y * 32 - v;
        insert({dx * dx + dy * dy, 4, (u8)s, (u16)s});
    }
    for (u64 f = 0; f < pm->foreign_count; f++) {
        u8 cell = pm->foreign_cell[f], site = pm->foreign_site[f];
        const BiomeSite* b = &pm->neighbourhood[cell].sites[site];
        // Adds the neighbour's offset: cell 7 gives 2 * 512 - 512 = 512 in x and 1 * 512 - 512 = 0
        // in y. Foreign slots start at 16, so centre indices have to stay below that.
        i32 dx = b->x * 32 + (cell / 3) * 512 - 512 - u, dy = b->y * 32 + (cell % 3) * 512 - 512 - v;
        insert({dx * dx + dy * dy, cell, site, (u16)(16 + f)});
    }
    for (int k = 0; k < 4; k++) {
        ids[k] = 0;
        weights[k] = 0.0f;
    }
    vec2 p = {(f32)u * 0.001953125f, (f32)v * 0.001953125f};
    // The nearest site remains the home if none of the four polygons contains the column.
    const Candidate* home = &c[0];
    bool contained = false;
    // Candidates are tried from the nearest on, and the first polygon that contains the column
    // wins. An empty place ends the search.
    for (int k = 0; k < 4 && c[k].cell != 255 && !contained; k++) {
        const BiomeSite* site = &pm->neighbourhood[c[k].cell].sites[c[k].site];
        vec2 s = {(f32)(c[k].cell / 3 - 1) + (f32)site->x * 0.0625f,
                  (f32)(c[k].cell % 3 - 1) + (f32)site->y * 0.0625f};
        bool found = false;
        // The polygon is treated as a fan of triangles, each spanned by the site and one piece.
        for (u32 i = pm->slot_table[c[k].slot]; i < pm->slot_table[c[k].slot + 1] && !found; i++) {
            const BiomeEdge* e = &pm->border_edges[i];
            if (e->distance_only || (e->x0 == e->x1 && e->y0 == e->y1))
                continue;
            // Skips triangles that are almost flat, judged by the slopes from the site to both
            // ends. A vertical side divides by zero, which makes the difference infinite or NaN;
            // the comparison is then false and the piece is kept.
            if (std::fabs((e->y0 - s.y) / (e->x0 - s.x) - (e->y1 - s.y) / (e->x1 - s.x)) < 1e-6f)
                continue;
            found = vec2_in_triangle(s, {e->x0, e->y0}, {e->x1, e->y1}, p);
        }
        if (found) {
            home = &c[k];
            contained = true;
        }
    }
    const f32 none = 99999.9f;
    // The three nearest borders, sorted by distance, with at most one entry per group.
    struct Near {
        f32 d;
        u8 group, biome;
    } n[3] = {{none, 0, 0}, {none, 0, 0}, {none, 0, 0}};
    for (u32 i = pm->slot_table[home->slot]; i < pm->slot_table[home->slot + 1]; i++) {
        const BiomeEdge* e = &pm->border_edges[i];
        f32 q = procgen_man_segment_distance_sq({e->x0, e->y0}, {e->x1, e->y1}, p);
        u8 g = pm->group[e->cell][e->site];
        // Written as a negation so that a NaN distance is rejected as well.
        if (!(q < n[2].d))
            continue;
        // The distance to each entry is tested before its group. A piece whose group is already
        // held at a smaller or equal distance is dropped, since it adds nothing.
        int pos;
        if (q < n[0].d) {
            pos = 0;
        } else if (g == n[0].group) {
            continue;
        } else if (q < n[1].d) {
            pos = 1;
        } else if (g == n[1].group) {
            continue;
        } else {
            pos = 2;
        }
        // Picks the entry that makes room: an older, farther one of the same group, or else the
        // last. With A at 0.01, B at 0.02 and C at 0.03, a piece of B at 0.005 goes first and
        // removes the old B, which leaves B, A, C.
        int drop = g == n[2].group                 ? 2
                   : (pos <= 1 && g == n[1].group) ? 1
                   : (pos == 0 && g == n[0].group) ? 0
                                                   : 2;
        for (int k = drop; k > pos; k--)
            n[k] = n[k - 1];
        n[pos] = {q, g, pm->neighbourhood[e->cell].sites[e->site].biome};
    }
    ids[0] = pm->neighbourhood[home->cell].sites[home->site].biome;
    weights[0] = 1.0f;
    int used = 1;
    f32 sum = 0.0f;
    for (int k = 0; k < 3; k++) {
        if (n[k].d == none)
            break;
        f32 r = std::sqrt(n[k].d);
        // The entries are sorted, so once one is out of reach the rest are too.
        if (r > 0.1f)
            break;
        f32 w = (1.0f - r / 0.1f) * (1.0f - r / 0.1f);
        ids[used] = n[k].biome;
        weights[used] = w;
        // The order of these additions affects the rounding, and the result is compared by bits.
        sum = k == 0 ? w + 1.0f : sum + w;
        used++;
    }
    // With no border in reach the sum is still zero, so the division is skipped and the single
    // weight stays 1.
    for (int k = 0; used > 1 && k < used; k++)
        weights[k] = weights[k] / sum;
}

TEST(SampleBiomes, BlockTablesGiveTheSameBitsAsThePlainRule)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    auto check = [pm](i16 u, i16 v) {
        u8 ids[4], ref_ids[4];
        f32 weights[4], ref_weights[4];
        procgen_man_sample_biomes(pm, ids, weights, u, v);
        reference_sample(pm, ref_ids, ref_weights, u, v);
        // Compares 4 id bytes and 16 weight bytes, so a difference in the last bit of one weight
        // is enough to fail.
        return memcmp(ids, ref_ids, 4) == 0 && memcmp(weights, ref_weights, 16) == 0;
    };
    for (int r = 0; r < 3; r++) {
        procgen_man_prepare_region(pm, key_of(3 * r - 4, 1 - 2 * r));
        // A quarter of the columns of the region, and columns outside it.
        for (int v = 0; v < 512; v += 2) {
            // The start alternates between 0 and 1 from one visited row to the next, so both even
            // and odd columns are covered: 256 * 256 of the 512 * 512 columns.
            for (int u = (v >> 1) & 1; u < 512; u += 2)
                ASSERT_TRUE(check((i16)u, (i16)v)) << u << "," << v;
        }
        for (int a = -40; a < 560; a += 7) {
            // Each b lies outside 0 to 511 and is used once as v and once as u, so positions
            // beyond all four sides are sampled.
            for (int b : {-1, 512, -40, 700})
                ASSERT_TRUE(check((i16)a, (i16)b) && check((i16)b, (i16)a)) << a << "," << b;
        }
    }
}

u64 sample_hash(const ProcgenMan* pm)
{
    u64 h = 1469598103934665603ull;
    for (int v = 0; v < 512; v += 3) {
        for (int u = 0; u < 512; u += 3) {
            // A sample fills all 20 bytes, four ids and then four weights of 4 bytes, so each
            // hashed byte has been written.
            u8 bytes[20];
            procgen_man_sample_biomes(pm, bytes, (f32*)(void*)(bytes + 4), (i16)u, (i16)v);
            for (u8 b : bytes) {
                // XOR followed by a multiplication makes the hash depend on the order of the
                // bytes, so samples that swap places change it.
                h ^= b;
                h *= 1099511628211ull;
            }
        }
    }
    return h;
}

TEST(SampleBiomes, SameRegionSamplesTheSameWhateverWasPreparedBefore)
{
    SeededGenerator a(0);
    procgen_man_prepare_region(a.get(), key_of(1, -2));
    u64 direct = sample_hash(a.get());

    SeededGenerator b(0);
    // Region (5, 5) shares no cell with (1, -2), while (1, -1) shares six of the nine. The result
    // must not depend on which region first needed a cell or on tables left from the previous one.
    procgen_man_prepare_region(b.get(), key_of(5, 5));
    procgen_man_prepare_region(b.get(), key_of(1, -1));
    procgen_man_prepare_region(b.get(), key_of(1, -2));
    EXPECT_EQ(sample_hash(b.get()), direct);
    // Moves to a neighbour and back, so the region is now prepared a second time in the same
    // generator.
    procgen_man_prepare_region(b.get(), key_of(0, -2));
    procgen_man_prepare_region(b.get(), key_of(1, -2));
    EXPECT_EQ(sample_hash(b.get()), direct);
}

} // namespace
