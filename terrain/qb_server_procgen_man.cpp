// Seeding, the biome cell cache and the drawing of a region's biome cell.
#include "terrain/qb_server_procgen_man.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "noise/qb_noise.h"

// Ends the process when memory runs out, so callers use the result unchecked.
static void* procgen_alloc_or_exit(u64 bytes)
{
    void* block = malloc(bytes);
    if (!block)
        exit(1);
    return block;
}

// Clears the struct without freeing anything, so a generator already in use must go through
// procgen_man_free first. Afterwards seeded is 0 and the tables are empty until procgen_man_seed
// runs.
void procgen_man_init(ProcgenMan* pm)
{
    memset((void*)pm, 0, sizeof(*pm));
    pm->cell_capacity = PROCGEN_CELL_CACHE_INITIAL;
    pm->cell_keys = (u16*)procgen_alloc_or_exit(pm->cell_capacity * sizeof(u16));
    pm->cells = (BiomeCell*)procgen_alloc_or_exit(pm->cell_capacity * sizeof(BiomeCell));
    pm->sampler = (ColumnSampler*)procgen_alloc_or_exit(sizeof(ColumnSampler));
    memset((void*)pm->sampler, 0, sizeof(ColumnSampler));
    pm->current_region = PROCGEN_NO_REGION;
}

void procgen_man_free(ProcgenMan* pm)
{
    free(pm->cell_keys);
    free(pm->cells);
    // The sampler owns two arrays of its own, which must go before the block that holds their
    // pointers. The null test lets a second call pass.
    if (pm->sampler) {
        dyn_array_free(&pm->sampler->entries);
        dyn_array_free(&pm->sampler->pieces);
    }
    free(pm->sampler);
    pm->cell_keys = nullptr;
    pm->cells = nullptr;
    pm->sampler = nullptr;
    pm->cell_capacity = 0;
    pm->cell_count = 0;
    pm->current_region = PROCGEN_NO_REGION;
}

// Fisher-Yates over the reference permutation, one table generator per table.
static void procgen_man_shuffle_table(ProcgenMan* pm, u8 table[256])
{
    // Takes two outputs of the shared splitmix stream, so each table depends on how many were
    // drawn before it.
    XoroshiroState state;
    state.s0 = splitmix64_next(&pm->splitmix_state);
    state.s1 = splitmix64_next(&pm->splitmix_state);
    memcpy(table, SIMPLEX_REFERENCE_PERM, 256);
    // Stops at 254 because the last entry has nothing left to swap with. At i = 254 the modulus is
    // 2 and j is 254 or 255.
    for (u64 i = 0; i < 255; i++) {
        u64 j = i + xoroshiro_next(&state) % (256 - i);
        u8 held = table[i];
        table[i] = table[j];
        table[j] = held;
    }
}

static void procgen_man_draw_state(ProcgenMan* pm, XoroshiroState* state)
{
    state->s0 = splitmix64_next(&pm->splitmix_state);
    state->s1 = splitmix64_next(&pm->splitmix_state);
}

// Tables and states come from one stream in a fixed order. Moving, adding or dropping a draw would
// change everything drawn after it, and with it the world of a given seed.
void procgen_man_seed(ProcgenMan* pm, u64 seed)
{
    pm->seeded = 1;
    pm->seed = seed;
    pm->splitmix_state = seed;
    procgen_man_shuffle_table(pm, pm->elevation_table);
    procgen_man_shuffle_table(pm, pm->detail_table);
    procgen_man_shuffle_table(pm, pm->fine_table);
    // Its two draws hold the place in the stream that the rock and lava tables after it depend on.
    procgen_man_shuffle_table(pm, pm->spare_table);
    procgen_man_shuffle_table(pm, pm->rock_table);
    procgen_man_shuffle_table(pm, pm->lava_table);
    procgen_man_draw_state(pm, &pm->cell_state);
    procgen_man_draw_state(pm, &pm->spot_state);
    procgen_man_draw_state(pm, &pm->decoration_state);
    // Cells and borders of another seed would no longer match the tables.
    pm->cell_count = 0;
    pm->current_region = PROCGEN_NO_REGION;
}

// ---------------------------------------------------------------------------
// Cell cache

static void procgen_man_grow_cell_cache(ProcgenMan* pm)
{
    // Capacity is 0 after procgen_man_free; growth then starts afresh, with realloc on a null
    // pointer acting as malloc.
    u64 capacity = pm->cell_capacity ? pm->cell_capacity * 2 : PROCGEN_CELL_CACHE_INITIAL;
    u16* keys = (u16*)realloc(pm->cell_keys, capacity * sizeof(u16));
    if (!keys)
        exit(1);
    // Stored at once, since the old pointer is no longer valid after a successful realloc.
    pm->cell_keys = keys;
    BiomeCell* cells = (BiomeCell*)realloc(pm->cells, capacity * sizeof(BiomeCell));
    if (!cells)
        exit(1);
    pm->cells = cells;
    pm->cell_capacity = capacity;
}

// Copies the cell, so the caller's may live on the stack. There is no check for a key already
// present; of two entries with one key, procgen_man_find_cell returns the first.
BiomeCell* procgen_man_cache_cell(ProcgenMan* pm, RegionKey key, const BiomeCell* cell)
{
    if (pm->cell_count >= pm->cell_capacity)
        procgen_man_grow_cell_cache(pm);
    u64 index = pm->cell_count;
    pm->cell_keys[index] = key;
    pm->cells[index] = *cell;
    // The neighbourhood has room for 15 sites per cell.
    if (pm->cells[index].count > BIOME_CELL_MAX_DRAWN)
        pm->cells[index].count = (u8)BIOME_CELL_MAX_DRAWN;
    pm->cell_count++;
    // Grows before the address is taken, so the returned pointer lies in the final array. It holds
    // until a later call grows the cache again.
    if (pm->cell_count == pm->cell_capacity)
        procgen_man_grow_cell_cache(pm);
    return &pm->cells[index];
}

// Returns null for a region not cached yet. The pointer goes stale when the cache grows.
BiomeCell* procgen_man_find_cell(ProcgenMan* pm, RegionKey key)
{
    for (u64 i = 0; i < pm->cell_count; i++) {
        if (pm->cell_keys[i] == key)
            return &pm->cells[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Drawing a cell

static constexpr f32 F32_0_001 = std::bit_cast<f32>(0x3A83126Fu);

// Only the site's x enters both noise coordinates; that is how the worlds
// already out there were made.
static f32 procgen_man_site_elevation(const ProcgenMan* pm, i8 rx, i8 ry, u8 x)
{
    // x counts sixteenths of a region. For x = 8 and rx = ry = 1, u is 0.256 + 512 and v is
    // 131.072; with ry = 0, v is 0 for each x.
    f32 xs = (f32)x * 0.0625f;
    f32 u = (xs * 512.0f) * F32_0_001 + (f32)(rx * 512);
    f32 v = ((xs * (f32)(ry * 512)) * 512.0f) * F32_0_001;
    return (simplex_noise2_perm(pm->elevation_table, u, v) + 1.0f) * 0.5f;
}

// min(1, 1 / ((e - c)^2 * 100)) with the centre c given negated; at e == c
// the quotient is infinite and the weight 1.
static f32 biome_weight(f32 elevation, f32 negated_centre)
{
    // A distance of 0.1 or less gives the full weight of 1, up to rounding; 0.2 gives 0.25.
    f32 d = elevation + negated_centre;
    f32 quotient = 1.0f / ((d * d) * 100.0f);
    return (1.0f < quotient) ? 1.0f : quotient;
}

// Weights lie in [0, 1], so the truncation stays within 0..scale.
static u32 weighted_count(f32 weight, f32 scale)
{
    // Weight 0.25 at scale 20 gives 5 entries.
    return (u32)(weight * scale);
}

static u32 append_entries(u8* list, u32 length, u8 biome, u32 count)
{
    for (u32 i = 0; i < count; i++)
        list[length++] = biome;
    return length;
}

// Builds a list in which a biome's chance is its number of entries. At elevation 0.35, sandstone
// gets 8 extra entries, meadow and forest 20 each and mountain none. The caller picks by index, so
// the order of the groups matters as much as their sizes.
u32 procgen_man_biome_lottery(f32 elevation, u8 list[BIOME_LOTTERY_MAX])
{
    u32 length = 0;
    // One entry for each biome keeps them all possible and the length above 0, which the caller's
    // modulo needs. The scales below add up to 175, the most that can follow.
    for (u8 biome = 1; biome <= BIOME_COUNT; biome++)
        list[length++] = biome;
    length =
        append_entries(list, length, BIOME_SANDSTONE, weighted_count(biome_weight(elevation, -0.2f), 20.0f));
    u32 k = weighted_count(biome_weight(elevation, -0.35f), 20.0f);
    length = append_entries(list, length, BIOME_MEADOW, k);
    length = append_entries(list, length, BIOME_FOREST, k);
    u32 m = weighted_count(biome_weight(elevation, -0.4f), 20.0f);
    length = append_entries(list, length, BIOME_GRASSLAND, m);
    length =
        append_entries(list, length, BIOME_MOUNTAIN, weighted_count(biome_weight(elevation, -0.8f), 20.0f));
    length = append_entries(list, length, BIOME_DESERT, m);
    length = append_entries(list, length, BIOME_CLAY, m);
    f32 w3 = biome_weight(elevation, -0.3f);
    length = append_entries(list, length, BIOME_SCRUB, weighted_count(w3, 15.0f));
    length = append_entries(list, length, BIOME_GRAVEL, weighted_count(w3, 20.0f));
    return length;
}

// Takes the count separately because cell->count is still 0 while the sites are being drawn.
static bool cell_has_site_at(const BiomeCell* cell, u32 count, u8 x, u8 y)
{
    for (u32 k = 0; k < count; k++) {
        if (cell->sites[k].x == x && cell->sites[k].y == y)
            return true;
    }
    return false;
}

// The first four sites take one quadrant each; the rest anywhere not taken.
static void draw_site_position(XoroshiroState* state, const BiomeCell* cell, u32 k, u8* x, u8* y)
{
    auto low = [state]() {
        return (u8)(xoroshiro_next(state) & 7);
    };
    auto high = [state]() {
        return (u8)((xoroshiro_next(state) & 7) | 8);
    };
    // x is drawn before y in each case; swapping them would change the sites of existing seeds.
    switch (k) {
    case 0:
        *x = low();
        *y = high();
        return;
    case 1:
        *x = high();
        *y = high();
        return;
    case 2:
        *x = low();
        *y = low();
        return;
    case 3:
        *x = high();
        *y = low();
        return;
    default:
        // Repeats until the spot is free among the 256. Each retry uses up two more draws, which
        // shifts the later ones of this cell.
        do {
            *x = (u8)(xoroshiro_next(state) & 15);
            *y = (u8)(xoroshiro_next(state) & 15);
        } while (cell_has_site_at(cell, k, *x, *y));
    }
}

BiomeCell* procgen_man_generate_cell(ProcgenMan* pm, RegionKey key)
{
    // The key holds rx in its low byte and ry in its high byte, both signed: 0xFF02 is rx 2, ry
    // -1.
    i8 rx = (i8)(u8)(key & 255);
    i8 ry = (i8)(u8)(key >> 8);
    // Works on a copy, so a cell depends only on seed and key and not on the order in which
    // regions are generated.
    XoroshiroState state = pm->cell_state;
    state.s0 ^= (u64)(i64)rx;
    state.s1 ^= (u64)(i64)ry;

    BiomeCell cell;
    memset((void*)&cell, 0, sizeof(cell));
    // Between BIOME_CELL_MIN_DRAWN and 11 more.
    u32 count = (u32)(xoroshiro_next(&state) % 12) + BIOME_CELL_MIN_DRAWN;
    u8 lottery[BIOME_LOTTERY_MAX];
    for (u32 k = 0; k < count; k++) {
        BiomeSite* site = &cell.sites[k];
        draw_site_position(&state, &cell, k, &site->x, &site->y);
        f32 elevation = procgen_man_site_elevation(pm, rx, ry, site->x);
        u32 length = procgen_man_biome_lottery(elevation, lottery);
        site->biome = lottery[xoroshiro_next(&state) % length];
        u8 b = (u8)(xoroshiro_next(&state) & 255);
        // b = 64 gives r = 0.75 and a spread of 112. b = 0 gives 0 and b = 255 gives 255, so the
        // result fits a byte; large spreads are more frequent than small ones.
        f32 r = ((f32)b * -0.00390625f) + 1.0f;
        site->spread = (u8)((1.0f - r * r) * 256.0f);
        site->random = (u8)(xoroshiro_next(&state) & 255);
    }
    cell.count = (u8)count;
    return procgen_man_cache_cell(pm, key, &cell);
}

vec2 procgen_man_site_position(const ProcgenMan* pm, u32 cell, u32 site)
{
    const BiomeSite* s = &pm->neighbourhood[cell].sites[site];
    // In region units, with the middle cell of the 3 by 3 neighbourhood at the origin. Cell 5 lies
    // at offset (0, 1), so a site there with x = 8, y = 4 is at (0.5, 1.25).
    return {(f32)((i32)(cell / 3) - 1) + (f32)s->x * 0.0625f,
            (f32)((i32)(cell % 3) - 1) + (f32)s->y * 0.0625f};
}

// ---------------------------------------------------------------------------

u64 procgen_man_serialize_cells(const ProcgenMan* pm, u8* out, u64 capacity)
{
    // The size is worked out first, so either everything is written or nothing. One cell with four
    // sites takes 4 + 3 + 20 = 27 bytes.
    u64 needed = 4;
    for (u64 i = 0; i < pm->cell_count; i++)
        needed += 3 + 5 * (u64)pm->cells[i].count;
    // 0 means that the buffer is too small; an empty cache still gives 4 bytes.
    if (needed > capacity)
        return 0;
    u32 count = (u32)pm->cell_count;
    u64 at = 0;
    // Low byte first, like the two key bytes of each cell below.
    for (int b = 0; b < 4; b++)
        out[at++] = (u8)(count >> (8 * b));
    for (u64 i = 0; i < pm->cell_count; i++) {
        const BiomeCell* cell = &pm->cells[i];
        out[at++] = (u8)(pm->cell_keys[i] & 255);
        out[at++] = (u8)(pm->cell_keys[i] >> 8);
        out[at++] = cell->count;
        for (u32 k = 0; k < cell->count; k++) {
            const BiomeSite* s = &cell->sites[k];
            out[at++] = s->biome;
            out[at++] = s->x;
            out[at++] = s->y;
            out[at++] = s->spread;
            out[at++] = s->random;
        }
    }
    return at;
}

u64 procgen_man_stub(ProcgenMan* pm, u64 unused, u64 value)
{
    (void)pm;
    (void)unused;
    // Hands the value back unchanged and leaves the generator alone.
    return value;
}
