// The world generator's state: the seed with its permutation tables and
// generator states, the cache of biome cells (one per region), and the biome
// map of the one region prepared for column sampling (its 3 x 3 neighbourhood
// of cells, their Voronoi diagram turned into jagged biome borders).
//
// Everything here is regenerated from the seed whenever unchanged terrain is
// needed again, so every step is bit-exact: f32 arithmetic one operation at a
// time in a fixed order, f64 only in the Voronoi geometry.
#pragma once

#include "base/qb_containers.h"
#include "base/qb_types.h"
#include "math/qb_math.h"
#include "terrain/qb_prng.h"
#include "voxel/qb_terrain_types.h"

// Biome ids; 0 means no biome.
enum : u8 {
    BIOME_NONE = 0,
    BIOME_SANDSTONE = 1,
    BIOME_MEADOW = 2,
    BIOME_FOREST = 3,
    BIOME_GRASSLAND = 4,
    BIOME_MOUNTAIN = 5,
    BIOME_DESERT = 6,
    BIOME_CLAY = 7,
    BIOME_SCRUB = 8,
    BIOME_GRAVEL = 9,
};
static const u8 BIOME_COUNT = 9;

// ---------------------------------------------------------------------------
// Biome cells: 4 to 15 sites per region on a 16 x 16 lattice.

static const u32 BIOME_CELL_MAX_SITES = 16;
static const u32 BIOME_CELL_MIN_DRAWN = 4;
static const u32 BIOME_CELL_MAX_DRAWN = 15;

// x and y in sixteenths of the region (0..15). Spread and the random byte are
// drawn and kept, but no generation step reads them.
struct BiomeSite {
    u8 biome;
    u8 x;
    u8 y;
    u8 spread;
    u8 random;
};

// Sites beyond the count are zero.
struct BiomeCell {
    BiomeSite sites[BIOME_CELL_MAX_SITES];
    u8 count;
};

static_assert(sizeof(BiomeSite) == 5);
static_assert(sizeof(BiomeCell) == 81);

// The longest lottery list: the nine biomes once plus the largest weighted
// entries (20 + 2*20 + 20 + 20 + 2*20 + 15 + 20).
static const u32 BIOME_LOTTERY_MAX = 184;

// ---------------------------------------------------------------------------
// Biome borders of the prepared region.

// A border piece or a short-edge link of a site's slot. The tagged site is the
// one on the other side; coordinates are in region units with the centre
// region covering [0, 1) x [0, 1).
struct BiomeEdge {
    u8 cell;
    u8 site;
    f32 x0, y0, x1, y1;
    u8 distance_only; // 1 for a link, which counts for distances but never contains a column
};

// Slots 0..15 are the centre cell's sites by site index; slot 16 + f is entry
// f of the foreign list (a neighbouring site that received border pieces).
static const u32 BORDER_FOREIGN_FIRST_SLOT = 16;
static const u32 BORDER_SLOT_COUNT = 144;
static const u32 BORDER_SLOT_EDGES = 64;
static const u32 BORDER_MAX_FOREIGN = 128;

// Column sampling looks a column up by the 32 x 32 block of the region it
// lies in. Each block lists, in sampling order, the sites that can be among
// a column's four nearest there, and for each such site the border pieces
// whose triangle (site, x0 y0, x1 y1) can hold a column of the block, and
// those near enough to blend. The lists only leave out what provably changes
// no result.
static const u32 SAMPLER_BLOCK_COLUMNS = 32;
static const u32 SAMPLER_BLOCKS_PER_SIDE = 16;
static const u32 SAMPLER_BLOCKS = SAMPLER_BLOCKS_PER_SIDE * SAMPLER_BLOCKS_PER_SIDE;

// A site of the centre cell or the foreign list, in voxels of the region.
struct SamplerSite {
    i32 u, v;
    u8 cell, site;
    u16 slot;
};

// A border piece seen from the site of its slot. The edges run site ->
// (x0, y0) -> (x1, y1) -> site; corner_sign is the sign of the corner
// opposite each edge when it is beyond doubt, else 0.
struct BorderTriangle {
    vec2 edge[3];
    i8 corner_sign[3];
    u8 usable; // a border piece (not a link), not a single point, not on a line through the site
};

// Two runs in ColumnSampler::pieces: the pieces whose triangle can hold a
// column of the block, then those within blending reach of the block.
struct SamplerEntry {
    u8 site; // index into ColumnSampler::sites
    u32 first_piece;
    u32 piece_count;
    u32 first_near;
    u32 near_count;
};

struct ColumnSampler {
    u32 site_count;
    SamplerSite sites[BORDER_SLOT_COUNT];
    BorderTriangle triangles[BORDER_SLOT_COUNT * BORDER_SLOT_EDGES]; // parallel to the compacted edges
    u32 block_first[SAMPLER_BLOCKS + 1];                             // into entries
    DynArray<SamplerEntry> entries;
    DynArray<u16> pieces; // border edge indexes
};

// The neighbourhood's cells: index (dx + 1) * 3 + (dy + 1); 4 is the centre.
static const u32 NEIGHBOURHOOD_CELLS = 9;
static const u32 NEIGHBOURHOOD_CENTRE = 4;

// No real region has this packed key: chunk coordinates stay within
// -1024..1023, so region bytes within -32..31.
static const u16 PROCGEN_NO_REGION = 0x9D9D; // (-99, -99)
static const u64 PROCGEN_CELL_CACHE_INITIAL = 100;

struct ProcgenMan {
    // Seeding.
    u8 seeded;
    u64 seed;
    u64 splitmix_state;
    u8 elevation_table[256]; // elevation (0.001), rock level, site elevation
    u8 detail_table[256];    // height detail (0.01)
    u8 fine_table[256];      // height detail (0.04)
    u8 spare_table[256];     // shuffled, read by nothing; it keeps the later tables in step
    u8 rock_table[256];      // rock level (0.005)
    u8 lava_table[256];      // lava level (0.01)
    // Never advanced in place: every use copies one and mixes a position in.
    XoroshiroState cell_state;       // biome sites
    XoroshiroState spot_state;       // decoration spots
    XoroshiroState decoration_state; // chunk decorations

    // Cell cache, one cell per region ever prepared; it only grows.
    u64 cell_capacity;
    u64 cell_count;
    u16* cell_keys; // packed RegionKey
    BiomeCell* cells;

    // The prepared region and its neighbourhood.
    u16 current_region;
    BiomeCell neighbourhood[NEIGHBOURHOOD_CELLS];

    // Border tables of the prepared region.
    u64 foreign_count;
    u8 foreign_cell[BORDER_SLOT_COUNT];
    u8 foreign_site[BORDER_SLOT_COUNT];
    u64 border_edge_total;
    u8 group[NEIGHBOURHOOD_CELLS][BIOME_CELL_MAX_SITES]; // merge group per site, numbered from 1
    // While collecting: the edge count of each slot. After compaction: the
    // start of each slot's edges, the entry after a slot's last holding its
    // end (one spare entry so that a full foreign list still has an end).
    u16 slot_table[BORDER_SLOT_COUNT + 1];
    // While collecting, slot k owns entries k*64 .. k*64 + 63; after
    // compaction one contiguous list.
    BiomeEdge border_edges[BORDER_SLOT_COUNT * BORDER_SLOT_EDGES];
    // Lookup tables derived from the borders for column sampling (heap).
    ColumnSampler* sampler;
};

// ---------------------------------------------------------------------------
// Voronoi workspace of one preparation (not kept). Geometry in f64.

static const u32 VORONOI_MAX_SITES = NEIGHBOURHOOD_CELLS * BIOME_CELL_MAX_DRAWN; // 135
static const u32 VORONOI_NONE = 0xFFFFFFFFu;

enum : u8 {
    VORONOI_EVENT_CANCELLED = 0,
    VORONOI_EVENT_SITE = 1,
    VORONOI_EVENT_CIRCLE = 2,
};

// x, y in region units over the neighbourhood [-1, 2) x [-1, 2).
struct VoronoiSite {
    u8 cell;
    u8 site;
    f32 x;
    f32 y;
};

struct VoronoiPoint {
    f64 x;
    f64 y;
};

// Indexes into the workspace arrays, VORONOI_NONE for none.
struct VoronoiArc {
    u32 site;
    u32 prev;
    u32 next;
    u32 left_edge;
    u32 right_edge;
    u32 event;
};

// Sites are sorted-site indexes (the two guards follow the real sites).
struct VoronoiEdge {
    f64 x0, y0;
    f64 x1, y1;
    u32 site_a;
    u32 site_b;
    u8 vertex_count;
};

// ref: the site of a site event, the arc of a circle event.
struct VoronoiEvent {
    u8 kind;
    u32 ref;
    f64 y;
};

struct VoronoiWorkspace {
    u32 site_count;
    VoronoiSite sites[VORONOI_MAX_SITES];
    // The sites in sorted order, then the guards (0, -2) and (0, 3).
    VoronoiPoint points[VORONOI_MAX_SITES + 2];
    DynArray<VoronoiArc> arcs; // arc 0, the lower guard's, stays first
    DynArray<VoronoiEdge> edges;
    DynArray<VoronoiEvent> events;
    DynArray<u32> queue; // event indexes ordered by y, consumed from queue_front
    u64 queue_front;
};

// ---------------------------------------------------------------------------
// Lifecycle and seeding.

// Cell cache with capacity 100, count 0; no region prepared. Ends the
// process (exit 1) when an allocation fails.
void procgen_man_init(ProcgenMan* pm);
void procgen_man_free(ProcgenMan* pm);

// Shuffles the six tables and draws the three generator states from the
// seed (18 splitmix64 outputs); empties the cell cache and forgets the
// prepared region, so cells of two seeds never mix.
void procgen_man_seed(ProcgenMan* pm, u64 seed);

// ---------------------------------------------------------------------------
// Biome cells.

// Appends a cell under its key and returns the stored copy.
BiomeCell* procgen_man_cache_cell(ProcgenMan* pm, RegionKey key, const BiomeCell* cell);
// The first cached cell of the key, or null.
BiomeCell* procgen_man_find_cell(ProcgenMan* pm, RegionKey key);
// Draws the region's cell from the cell state, caches it and returns it.
BiomeCell* procgen_man_generate_cell(ProcgenMan* pm, RegionKey key);

// The elevation-weighted lottery of a site at elevation e in [0, 1]: writes
// the list and returns its length.
u32 procgen_man_biome_lottery(f32 elevation, u8 list[BIOME_LOTTERY_MAX]);

// Site j of neighbourhood cell i in region units.
vec2 procgen_man_site_position(const ProcgenMan* pm, u32 cell, u32 site);

// u32 cell count, then per cell its key (rx, ry), u8 site count and 5 bytes
// per site. Returns the bytes written, 0 (and writes nothing) when they would
// not fit in capacity.
u64 procgen_man_serialize_cells(const ProcgenMan* pm, u8* out, u64 capacity);

// Returns its third argument and does nothing else.
u64 procgen_man_stub(ProcgenMan* pm, u64 unused, u64 value);

// ---------------------------------------------------------------------------
// Voronoi diagram.

void procgen_man_voronoi_init(VoronoiWorkspace* ws);
void procgen_man_voronoi_free(VoronoiWorkspace* ws);
// Empties sites, arcs, edges and events.
void procgen_man_voronoi_reset(VoronoiWorkspace* ws);
// Appends the site at (x * 0.0625 + dx, y * 0.0625 + dy); false when the
// workspace already holds VORONOI_MAX_SITES.
bool procgen_man_voronoi_add_site(VoronoiWorkspace* ws, u8 cell, u8 site, i16 dx, i16 dy,
                                  const BiomeSite* record);
// Sorts sites by ascending key (keys move along).
void procgen_man_voronoi_sort_sites(VoronoiSite* sites, u32* keys, u64 count);
// Fortune's sweep over the added sites; the workspace grows as needed.
void procgen_man_voronoi_build(VoronoiWorkspace* ws);

// ---------------------------------------------------------------------------
// Region preparation and column sampling.

// Gathers the 3 x 3 neighbourhood of cells, builds the Voronoi diagram and
// the biome borders, unless the region is the current one already.
void procgen_man_prepare_region(ProcgenMan* pm, RegionKey key);

// Derives the column sampler's block tables from the prepared borders (the
// last step of a preparation).
void procgen_man_build_sampler(ProcgenMan* pm);

// Writes the pieces of the jagged border line from p0 to p1 (x0, y0, x1, y1
// each) from piece `first` on, never past `capacity`, and returns how many it
// wrote. Endpoints that are not finite give no pieces.
u64 procgen_man_jag_edge(f32 (*pieces)[4], u64 capacity, vec2 p0, vec2 p1, u64 first);

// Squared distance from p to the segment a-b.
f32 procgen_man_segment_distance_sq(vec2 a, vec2 b, vec2 p);

// Up to four (biome, weight) pairs of the column at voxel (u, v) of the
// prepared region (0..511 each); entries beyond the pairs found are 0.
void procgen_man_sample_biomes(const ProcgenMan* pm, u8 ids[4], f32 weights[4], i16 u, i16 v);
