#include "terrain/qb_server_chunk_fill.h"

#include "base/qb_util.h"
#include "terrain/qb_server_procgen_man.h"
#include "voxel/qb_voxel_types.h"

#include <bit>

namespace {

constexpr f32 f32_bits(u32 bits)
{
    return std::bit_cast<f32>(bits);
}

// Chances of a spot's decoration, as multiples of the column's main weight.
constexpr f32 BUSH_CHANCE_MEADOW = f32_bits(0x3DCCCCCD); // 0.1
constexpr f32 BUSH_CHANCE_SCRUB = 0.5f;
constexpr f32 CACTUS_CHANCE = f32_bits(0x3D4CCCCD); // 0.05
constexpr f32 TREE_CHANCE = f32_bits(0x3F733333);   // 0.95
constexpr f32 SPOT_R_SCALE = 0.00390625f;           // 1/256
static_assert(BUSH_CHANCE_MEADOW == 0.1f && CACTUS_CHANCE == 0.05f && TREE_CHANCE == 0.95f);

// Snow lies on mountain columns whose fine noise times weight passes 0.7.
constexpr f64 SNOW_OFFSET = -0.7;

// Meadow flowers and scrub items drawn per surface voxel, out of 1000.
constexpr u64 SURFACE_DRAW_RANGE = 1000;
constexpr u64 FLOWER_KINDS = 11;

// Where fill errors are reported: the chunk store's module and the lines that
// operators' logs have always shown.
constexpr i32 LINE_LEVEL_1 = 672;
constexpr i32 LINE_LEVEL_2 = 624;
constexpr i32 LINE_SURFACE = 428;
constexpr i32 LINE_SPOT = 574;
constexpr i32 LINE_NEGATIVE_LEVEL = 789;
const char* const MODULE = "qb_server_chunk_graph";

inline bool valid_biome(u8 id)
{
    return id >= BIOME_SANDSTONE && id <= BIOME_GRAVEL;
}

void report_missing_biome(i32 line, u32 times)
{
    for (u32 i = 0; i < times; i++) {
        UTIL_ERROR_AT(MODULE, line, "no biome at voxel");
    }
}

// World surface height in voxels, 32 .. 127.04.
inline f32 surface_height(f32 h)
{
    return ((h * 6.0f) + 2.0f) * 16.0f;
}

// The highest local layer at or below a level v given in voxels above the
// chunk's floor: -1 when nothing of the column lies in the chunk, above 15
// when all of it does. The byte wrap is part of the generated terrain.
inline i8 local_surface(f32 v)
{
    i64 n = (i64)((f64)v + 1.0);
    return (i8)((n & 255) - 1);
}

// First local layer of the upper material of the clay and gravel terraces.
inline i8 terrace_line(f32 surface, i32 cz)
{
    i64 n = (i64)((f64)(surface + -48.0f) * 0.5 + 1.0);
    return (i8)((n & 255) + (47 - cz * 16));
}

// The local surface as the decorations take it (rounded differently from
// local_surface, which the fill uses).
inline i8 spot_surface(f32 h, i32 cz)
{
    f32 v = (((h * 6.0f) + 2.0f) - (f32)cz) * 16.0f + 128.0f;
    i64 n = (i64)v;
    return (i8)(n ^ 128);
}

inline u8* voxel_at(u8* voxels, i32 lx, i32 ly, i32 lz)
{
    return voxels + chunk_graph_voxel_index((u32)lx, (u32)ly, (u32)lz);
}

inline bool inside_layers(i32 lz)
{
    return lz >= 0 && lz <= 15;
}

// A generator mixed with a position: s0 ^= a, s1 ^= b.
inline XoroshiroState mixed_state(XoroshiroState state, i64 a, i64 b)
{
    state.s0 ^= (u64)a;
    state.s1 ^= (u64)b;
    return state;
}

u8 level_1_soil(u8 biome)
{
    switch (biome) {
    case BIOME_SANDSTONE:
        return VOXEL_SANDSTONE;
    case BIOME_MOUNTAIN:
        return VOXEL_MUCK;
    case BIOME_CLAY:
        return VOXEL_GRAVEL_1;
    default:
        return VOXEL_EARTH;
    }
}

u8 level_2_soil(u8 biome)
{
    switch (biome) {
    case BIOME_SANDSTONE:
        return VOXEL_SANDSTONE;
    case BIOME_MOUNTAIN:
        return VOXEL_MUCK;
    case BIOME_DESERT:
        return VOXEL_SAND;
    case BIOME_CLAY:
        return VOXEL_GRAVEL_1;
    default:
        return VOXEL_EARTH;
    }
}

// Writes layer by layer: a voxel is `above` where lz > threshold[col], else
// `below`. Written as a byte mask without branches so that the compiler
// turns each layer into vector operations.
void fill_by_threshold(u8* __restrict voxels, const i8* __restrict threshold, const u8* __restrict above,
                       const u8* __restrict below)
{
    for (i32 lz = 15; lz >= 0; lz--) {
        u8* layer = voxels + (15 - lz) * 256;
        const i8 z = (i8)lz;
        for (u32 col = 0; col < 256; col++) {
            u8 take_above = (u8) - (u8)(z > threshold[col]);
            layer[col] = (u8)((above[col] & take_above) | (below[col] & (u8)~take_above));
        }
    }
}

// Layers above the threshold (0..16 of them) and at or below it.
inline u32 layers_above(i8 threshold)
{
    i32 t = threshold < -1 ? -1 : (threshold > 15 ? 15 : threshold);
    return (u32)(15 - t);
}

void fill_lava_level(const f32* lavas, u8* voxels)
{
    i8 threshold[256];
    u8 above[256];
    u8 below[256];
    for (u32 col = 0; col < 256; col++) {
        threshold[col] = local_surface(lavas[col] * 16.0f);
        above[col] = VOXEL_SLATE;
        below[col] = VOXEL_LAVA;
    }
    fill_by_threshold(voxels, threshold, above, below);
}

void fill_rock_level(const f32* rocks, const u8* ids, u8* voxels)
{
    i8 threshold[256];
    u8 above[256];
    u8 below[256];
    for (u32 col = 0; col < 256; col++) {
        threshold[col] = local_surface(((rocks[col] + 1.0f) * 16.0f) + -16.0f);
        u8 biome = ids[col * 4];
        if (valid_biome(biome)) {
            above[col] = level_1_soil(biome);
        } else {
            above[col] = VOXEL_EMPTY;
            report_missing_biome(LINE_LEVEL_1, layers_above(threshold[col]));
        }
        below[col] = VOXEL_SLATE;
    }
    fill_by_threshold(voxels, threshold, above, below);
}

void fill_sea_level(const f32* heights, const u8* ids, u8* voxels)
{
    i8 threshold[256];
    u8 above[256];
    u8 below[256];
    for (u32 col = 0; col < 256; col++) {
        threshold[col] = local_surface(surface_height(heights[col]) + -32.0f);
        u8 biome = ids[col * 4];
        if (valid_biome(biome)) {
            below[col] = level_2_soil(biome);
        } else {
            below[col] = VOXEL_EMPTY;
            report_missing_biome(LINE_LEVEL_2, 16 - layers_above(threshold[col]));
        }
        above[col] = VOXEL_WATER;
    }
    fill_by_threshold(voxels, threshold, above, below);
}

// Context of one chunk of level 3 or higher.
struct SurfaceChunk {
    const f32* heights;
    const f32* seconds;
    const u8* ids;
    const f32* weights;
    i32 cz;
    u8* voxels;
};

// Fills the voxels of one column from its top layer inside the chunk down to
// layer 0, except the surface voxel of the biomes that draw it.
void fill_surface_column(const SurfaceChunk& c, u32 col, i8 s, f32 surface)
{
    const i32 top = s > 15 ? 15 : s;
    const u8 biome = c.ids[col * 4];
    u8* column = c.voxels + col;
    auto put = [column](i32 lz, u8 v) {
        column[(15 - lz) * 256] = v;
    };
    switch (biome) {
    case BIOME_SANDSTONE:
    case BIOME_DESERT: {
        u8 v = biome == BIOME_SANDSTONE ? VOXEL_SANDSTONE : VOXEL_SAND;
        for (i32 lz = top; lz >= 0; lz--) {
            put(lz, v);
        }
        break;
    }
    case BIOME_MEADOW:
    case BIOME_SCRUB:
    case BIOME_FOREST:
    case BIOME_GRASSLAND:
        for (i32 lz = top; lz >= 0; lz--) {
            put(lz, VOXEL_EARTH);
        }
        if (s <= 15 && (biome == BIOME_FOREST || biome == BIOME_GRASSLAND)) {
            put(s, VOXEL_EARTH_GRASS);
        }
        break;
    case BIOME_MOUNTAIN: {
        f32 d = (f32)((f64)(c.seconds[col] * c.weights[col * 4]) + SNOW_OFFSET);
        f32 snow_floor = d * -5.0f + (f32)s;
        for (i32 lz = top; lz >= 0; lz--) {
            put(lz, (d > 0.0f && (f32)lz > snow_floor) ? VOXEL_SNOW : VOXEL_MUCK);
        }
        break;
    }
    case BIOME_CLAY:
    case BIOME_GRAVEL: {
        i8 t = terrace_line(surface, c.cz);
        u8 upper = biome == BIOME_CLAY ? VOXEL_CLAY : VOXEL_GRAVEL_0;
        u8 lower = biome == BIOME_CLAY ? VOXEL_GRAVEL_1 : VOXEL_EARTH;
        for (i32 lz = top; lz >= 0; lz--) {
            put(lz, lz >= t ? upper : lower);
        }
        break;
    }
    default:
        report_missing_biome(LINE_SURFACE, (u32)(top + 1));
        break;
    }
}

u8 meadow_surface(u64 r)
{
    if (r < FLOWER_KINDS)
        return (u8)(VOXEL_FLOWER_0 + r);
    return VOXEL_EARTH_GRASS;
}

u8 scrub_surface(u64 r)
{
    if (r <= 10)
        return VOXEL_BUSH;
    if (r <= 21)
        return VOXEL_EARTH_GRASS;
    if (r <= 32)
        return VOXEL_LOG_NS;
    if (r <= 43)
        return VOXEL_LOG_EW;
    if (r <= 54)
        return VOXEL_LOG;
    return VOXEL_EARTH;
}

// The drawn surface voxels of meadow and scrub columns, in voxel order
// (layers from the top, then rows, then columns), which is the order of the
// draws.
void draw_surfaces(const SurfaceChunk& c, const i8* surf, XoroshiroState* gen)
{
    u8 per_layer[16] = {};
    u8 columns[256];
    u32 drawn = 0;
    for (u32 col = 0; col < 256; col++) {
        u8 biome = c.ids[col * 4];
        if ((biome == BIOME_MEADOW || biome == BIOME_SCRUB) && inside_layers(surf[col])) {
            per_layer[surf[col]]++;
            drawn++;
        }
    }
    if (drawn == 0) {
        return;
    }
    u32 start[16];
    u32 next = 0;
    for (i32 lz = 15; lz >= 0; lz--) {
        start[lz] = next;
        next += per_layer[lz];
    }
    for (u32 col = 0; col < 256; col++) {
        u8 biome = c.ids[col * 4];
        if ((biome == BIOME_MEADOW || biome == BIOME_SCRUB) && inside_layers(surf[col])) {
            columns[start[surf[col]]++] = (u8)col;
        }
    }
    for (u32 i = 0; i < drawn; i++) {
        u32 col = columns[i];
        u64 r = xoroshiro_next(gen) % SURFACE_DRAW_RANGE;
        u8 v = c.ids[col * 4] == BIOME_MEADOW ? meadow_surface(r) : scrub_surface(r);
        c.voxels[col + (u32)(15 - surf[col]) * 256] = v;
    }
}

struct Decorator {
    u8* voxels;
    u8 wrote;

    void put(i32 lx, i32 ly, i32 lz, u8 v)
    {
        *voxel_at(voxels, lx, ly, lz) = v;
        wrote = 1;
    }
};

// A tree on spot (x, y) with local surface sl: t + 3 voxels of trunk from the
// surface up and k + 1 layers of 3 x 3 leaves on its top, the top layer's
// corners thinned by four drawn bits. Draws happen whether or not any of it
// lies in this chunk, so every level of the column sees the same tree.
void grow_tree(Decorator* d, XoroshiroState* gen, i32 x, i32 y, i32 sl)
{
    const i32 t = (i32)(xoroshiro_next(gen) % 3);
    const i32 k = (i32)(xoroshiro_next(gen) % 3);
    u8 corner_bits[4];
    for (u8& bit : corner_bits) {
        bit = (u8)(xoroshiro_next(gen) & 1);
    }
    const i32 crown = sl + t + 2;
    for (i32 i = 0; i <= k; i++) {
        i32 lz = crown + i;
        if (lz < 0)
            continue;
        if (lz > 15)
            break;
        u32 corner = 0;
        for (i32 px = x - 1; px <= x + 1; px++) {
            for (i32 py = y - 1; py <= y + 1; py++) {
                if (px < 0 || px > 15 || py < 0 || py > 15)
                    continue;
                // A corner whose bit is 1 is left as it is.
                if (i == k && px != x && py != y && corner_bits[corner++])
                    continue;
                d->put(px, py, lz, VOXEL_LEAVES);
            }
        }
    }
    if (inside_layers(sl)) {
        d->put(x, y, sl, VOXEL_LOG);
    }
    for (i32 lz = sl + 1; lz <= crown; lz++) {
        if (lz < 0)
            continue;
        if (lz > 15)
            break;
        d->put(x, y, lz, VOXEL_LOG);
    }
}

u8 decorate(const ProcgenMan* pm, const SurfaceChunk& c, u16 region_key, i16 cx, i16 cy)
{
    XoroshiroState gen;
    u8 count = 0;
    DecorSpot spots[DECOR_SPOTS_MAX];
    chunk_graph_random_spots(pm, &gen, region_key, cx, cy, &count, spots);
    Decorator d{c.voxels, 0};
    for (u32 i = 0; i < count; i++) {
        const DecorSpot& spot = spots[i];
        u32 col = (u32)spot.y * 16 + spot.x;
        u8 biome = c.ids[col * 4];
        if (!valid_biome(biome)) {
            report_missing_biome(LINE_SPOT, 1);
            continue;
        }
        f32 w0 = c.weights[col * 4];
        i32 sl = spot_surface(c.heights[col], c.cz);
        switch (biome) {
        case BIOME_MEADOW:
        case BIOME_SCRUB: {
            f32 chance = biome == BIOME_MEADOW ? BUSH_CHANCE_MEADOW : BUSH_CHANCE_SCRUB;
            if (w0 * chance > spot.r && sl >= -1 && sl <= 14) {
                d.put(spot.x, spot.y, sl + 1, VOXEL_BUSH);
            }
            break;
        }
        case BIOME_DESERT:
            if (w0 * CACTUS_CHANCE > spot.r) {
                for (i32 lz = sl + 1; lz <= sl + 2; lz++) {
                    if (inside_layers(lz))
                        d.put(spot.x, spot.y, lz, VOXEL_CACTUS);
                }
            }
            break;
        case BIOME_FOREST:
            if (w0 * TREE_CHANCE > spot.r) {
                grow_tree(&d, &gen, spot.x, spot.y, sl);
            }
            break;
        default:
            break;
        }
    }
    return d.wrote;
}

u8 fill_surface_level(const ProcgenMan* pm, const SurfaceChunk& c, u16 region_key, i16 cx, i16 cy)
{
    const f32 floor_height = (f32)(c.cz * 16);
    i8 surf[256];
    u8 filled = 0;
    bool draws = false;
    for (u32 col = 0; col < 256; col++) {
        f32 surface = surface_height(c.heights[col]);
        i8 s = local_surface(surface - floor_height);
        surf[col] = s;
        if (s < 0)
            continue;
        filled = 1;
        fill_surface_column(c, col, s, surface);
        u8 biome = c.ids[col * 4];
        draws = draws || ((biome == BIOME_MEADOW || biome == BIOME_SCRUB) && s <= 15);
    }
    if (draws) {
        XoroshiroState gen =
            mixed_state(pm->decoration_state, (i64)chunk_graph_region_x(region_key) ^ (i64)cx,
                        (i64)chunk_graph_region_y(region_key) ^ (i64)(u16)c.cz ^ (i64)cy);
        draw_surfaces(c, surf, &gen);
    }
    u8 decorated = decorate(pm, c, region_key, cx, cy);
    return (filled || decorated) ? 1 : 0;
}

} // namespace

u8 chunk_graph_generate_chunk(const ProcgenMan* pm, const f32* heights, const f32* seconds, const f32* rocks,
                              const f32* lavas, const u8* ids, const f32* weights, u16 region_key,
                              const ChunkPos* pos, u8* voxels)
{
    switch (pos->z) {
    case 0:
        fill_lava_level(lavas, voxels);
        return 1;
    case 1:
        fill_rock_level(rocks, ids, voxels);
        return 1;
    case 2:
        fill_sea_level(heights, ids, voxels);
        return 1;
    default:
        break;
    }
    if (pos->z < 0) {
        UTIL_ERROR_AT(MODULE, LINE_NEGATIVE_LEVEL, "impossible chunk");
        return 0;
    }
    SurfaceChunk c{heights, seconds, ids, weights, pos->z, voxels};
    return fill_surface_level(pm, c, region_key, pos->x, pos->y);
}

void chunk_graph_random_spots(const ProcgenMan* pm, XoroshiroState* out_state, u32 region_key, i16 cx, i16 cy,
                              u8* out_count, DecorSpot spots[DECOR_SPOTS_MAX])
{
    // The key is a packed RegionKey; its upper bytes carry nothing.
    RegionKey key = (RegionKey)(region_key & 0xFFFF);
    XoroshiroState gen = mixed_state(pm->spot_state, (i64)chunk_graph_region_x(key) ^ (i64)cx,
                                     (i64)chunk_graph_region_y(key) ^ (i64)cy);
    u8 count = (u8)(xoroshiro_next(&gen) & 15);
    for (u32 k = 0; k < count; k++) {
        u8 x = 0;
        u8 y = 0;
        bool taken = true;
        while (taken) {
            x = (u8)(xoroshiro_next(&gen) & 15);
            y = (u8)(xoroshiro_next(&gen) & 15);
            taken = false;
            for (u32 j = 0; j < k; j++) {
                taken = taken || (spots[j].x == x && spots[j].y == y);
            }
        }
        spots[k].x = x;
        spots[k].y = y;
        spots[k].r = (f32)(xoroshiro_next(&gen) & 255) * SPOT_R_SCALE;
    }
    *out_count = count;
    *out_state = gen;
}
