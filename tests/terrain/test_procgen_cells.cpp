// Biome cells: reference cells of a separate model of the draws, the draw
// order of one cell, determinism per key, the quadrant rule, the lottery, the
// cache and the region keys' wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "generation_test_support.h"
#include "terrain/qb_prng.h"

namespace {

// Each coordinate is cut to its low byte, rx in bits 0-7 and ry in bits 8-15, so negative values
// and values past the range wrap. key_of(127, -128) is 0x807F, and key_of(128, -128) equals
// key_of(-128, -128).
RegionKey key_of(int rx, int ry)
{
    return (RegionKey)((u8)rx | ((u8)ry << 8));
}

// One expected cell: the generator seed, the region's signed coordinates and the sites in the
// order they are drawn. Each site's five numbers are biome, x, y, spread and random.
struct ReferenceCell {
    u64 seed;
    int rx, ry;
    std::vector<BiomeSite> sites;
};

TEST(BiomeCell, MatchesReferenceCells)
{
    const ReferenceCell cases[] = {
        {0,
         0,
         0,
         {{5, 3, 11, 241, 49},
          {9, 12, 12, 123, 110},
          {6, 0, 6, 255, 91},
          {5, 9, 6, 130, 76},
          {5, 6, 11, 225, 137},
          {5, 2, 13, 241, 77}}},
        {0, -1, -1, {{1, 2, 14, 215, 86}, {7, 12, 10, 140, 161}, {3, 0, 7, 196, 86}, {5, 13, 7, 253, 12}}},
        {0,
         3,
         -6,
         {{8, 5, 12, 98, 171},
          {2, 15, 12, 43, 186},
          {1, 5, 5, 85, 215},
          {1, 15, 3, 104, 71},
          {5, 11, 8, 125, 238},
          {9, 8, 2, 255, 17},
          {5, 13, 2, 147, 140},
          {5, 11, 2, 13, 137},
          {5, 2, 11, 160, 38}}},
        {12345,
         127,
         0,
         {{9, 4, 10, 251, 223},
          {4, 15, 9, 158, 122},
          {7, 1, 3, 244, 127},
          {5, 8, 3, 188, 195},
          {9, 2, 12, 179, 218},
          {8, 15, 2, 206, 64},
          {2, 7, 2, 240, 70},
          {5, 4, 1, 95, 161}}},
    };
    for (const ReferenceCell& c : cases) {
        SeededGenerator gen(c.seed);
        const BiomeCell* cell = procgen_man_generate_cell(gen.get(), key_of(c.rx, c.ry));
        // A wrong count must stop the test here, because the loop below indexes c.sites by the
        // cell's own count and could run past its end.
        ASSERT_EQ(cell->count, c.sites.size()) << c.rx << "," << c.ry;
        for (u32 k = 0; k < cell->count; k++) {
            const BiomeSite& s = cell->sites[k];
            const BiomeSite& e = c.sites[k];
            EXPECT_EQ(memcmp(&s, &e, sizeof(BiomeSite)), 0)
                << "site " << k << ": " << (int)s.biome << " " << (int)s.x << " " << (int)s.y << " "
                << (int)s.spread << " " << (int)s.random;
        }
        // Slots past the count must have biome, x and y at zero. Combining the three with OR lets
        // one comparison catch a leftover in any of them.
        for (u32 k = cell->count; k < BIOME_CELL_MAX_SITES; k++)
            EXPECT_EQ(cell->sites[k].biome | cell->sites[k].x | cell->sites[k].y, 0);
    }
}

// Each site takes its position draws, its lottery draw, the spread byte and
// the random byte before the next site draws anything.
TEST(BiomeCell, DrawsEachSiteCompletelyBeforeTheNext)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    const int rx = 5, ry = -3;
    // The state is copied, so the draws made here leave the generator's own state as it was for
    // the real call below.
    XoroshiroState state = pm->cell_state;
    // The coordinates are sign-extended to 64 bits before the XOR. For ry = -3 this flips nearly
    // all of s1's bits, the upper half included; zero extension of the key byte would start a
    // different sequence.
    state.s0 ^= (u64)(i64)rx;
    state.s1 ^= (u64)(i64)ry;
    // Draw 0 sets the count and every site then takes five: draws 1-5 belong to site 0 and 6-10 to
    // site 1. The indices below shift if a site takes one draw more or fewer.
    u64 draws[12];
    for (u64& d : draws)
        d = xoroshiro_next(&state);
    const BiomeCell* cell = procgen_man_generate_cell(pm, key_of(rx, ry));

    // The remainder is 0 to 11, so a cell gets 4 to 15 sites.
    EXPECT_EQ(cell->count, draws[0] % 12 + 4);
    EXPECT_EQ(cell->sites[0].x, draws[1] & 7);
    // Masking with 7 gives 0-7, and OR with 8 moves that to 8-15. Site 0 therefore lies in the
    // low-x, high-y quarter, and site 1 below in the quarter where both are high.
    EXPECT_EQ(cell->sites[0].y, (draws[2] & 7) | 8);
    // draws[3] picks the biome from the lottery
    f32 r = ((f32)(draws[4] & 255) * -0.00390625f) + 1.0f;
    // With b the low byte of the draw, r is 1 - b/256. Byte 0 gives spread 0, byte 128 gives r =
    // 0.5 and spread 192, and byte 255 gives 255, so the result always fits a byte and leans
    // towards high values.
    EXPECT_EQ(cell->sites[0].spread, (u8)((1.0f - r * r) * 256.0f));
    EXPECT_EQ(cell->sites[0].random, draws[5] & 255);
    EXPECT_EQ(cell->sites[1].x, (draws[6] & 7) | 8);
    EXPECT_EQ(cell->sites[1].y, (draws[7] & 7) | 8);
    EXPECT_EQ(cell->sites[1].random, draws[10] & 255);
}

TEST(BiomeCell, SameKeyGivesSameCellWhateverWasDrawnBetween)
{
    SeededGenerator first(99);
    // Taken by value, so the bytes compared at the end do not depend on a pointer into the
    // generator.
    BiomeCell alone = *procgen_man_generate_cell(first.get(), key_of(-7, 12));

    SeededGenerator second(99);
    // These keys stay within -20..19 and 0..117 and miss (-7, 12), since rx = -7 comes with ry =
    // 39. The later request is thus the second generator's first for that key, and the one after
    // it is a repeat.
    for (int i = 0; i < 40; i++)
        procgen_man_generate_cell(second.get(), key_of(i - 20, i * 3));
    procgen_man_prepare_region(second.get(), key_of(2, 2));
    BiomeCell later = *procgen_man_generate_cell(second.get(), key_of(-7, 12));
    BiomeCell again = *procgen_man_generate_cell(second.get(), key_of(-7, 12));

    EXPECT_EQ(memcmp(&alone, &later, sizeof(BiomeCell)), 0);
    EXPECT_EQ(memcmp(&alone, &again, sizeof(BiomeCell)), 0);
}

TEST(BiomeCell, FirstFourSitesTakeOneQuadrantEachAndNoSiteRepeats)
{
    SeededGenerator gen(3);
    struct Quadrant {
        bool high_x, high_y;
    };
    // The quadrants in the order sites 0 to 3 must fill them, matching the masks in the draw order
    // test. With at least four sites in a cell, no quadrant is ever left empty.
    const Quadrant order[4] = {{false, true}, {true, true}, {false, false}, {true, false}};
    // Steps of 3 from -20 to 19 give 14 values per axis, so 196 cells with both signs are checked.
    for (int rx = -20; rx < 20; rx += 3) {
        for (int ry = -20; ry < 20; ry += 3) {
            const BiomeCell* cell = procgen_man_generate_cell(gen.get(), key_of(rx, ry));
            ASSERT_GE(cell->count, BIOME_CELL_MIN_DRAWN);
            ASSERT_LE(cell->count, BIOME_CELL_MAX_DRAWN);
            for (u32 k = 0; k < cell->count; k++) {
                const BiomeSite& s = cell->sites[k];
                EXPECT_GE(s.biome, BIOME_SANDSTONE);
                EXPECT_LE(s.biome, BIOME_GRAVEL);
                EXPECT_LT(s.x, 16);
                EXPECT_LT(s.y, 16);
                // Only the first four sites are tied to a quadrant; later ones may land anywhere
                // in the 16 x 16 grid.
                if (k < 4) {
                    EXPECT_EQ(s.x >= 8, order[k].high_x) << "site " << k;
                    EXPECT_EQ(s.y >= 8, order[k].high_y) << "site " << k;
                }
                // Only positions must differ. Biomes may repeat within a cell, as biome 5 does in
                // the first reference cell.
                for (u32 j = 0; j < k; j++)
                    EXPECT_FALSE(cell->sites[j].x == s.x && cell->sites[j].y == s.y);
            }
        }
    }
}

// Entries per biome (the nine base entries included); reference figures from
// a separate single-precision model of the weights.
TEST(BiomeLottery, WeightsByElevation)
{
    // per_biome[b] belongs to biome id b + 1, and its nine numbers add up to length. At elevation
    // 0.2, biome 1 has 21 entries: its base entry plus the 20 from its weight.
    struct Case {
        f32 elevation;
        u32 length;
        u32 per_biome[9];
    };
    const Case cases[] = {
        {0.0f, 21, {5, 2, 2, 2, 1, 2, 2, 2, 3}},
        // At exactly 0.2 the quotient is infinite: w(0.2) = 1 gives 20 entries of biome 1.
        {0.2f, 90, {21, 9, 9, 5, 1, 5, 5, 15, 20}},
        {0.3f, 163, {20, 21, 21, 21, 1, 21, 21, 16, 21}},
        {0.35f, 152, {9, 21, 21, 21, 1, 21, 21, 16, 21}},
        {0.5f, 97, {3, 9, 9, 21, 3, 21, 21, 4, 6}},
        {0.8f, 32, {1, 1, 1, 2, 21, 2, 2, 1, 1}},
        {1.0f, 14, {1, 1, 1, 1, 6, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        u8 list[BIOME_LOTTERY_MAX];
        u32 length = procgen_man_biome_lottery(c.elevation, list);
        // Checked before counting, because std::count reads exactly length entries of the
        // fixed-size list.
        ASSERT_EQ(length, c.length) << c.elevation;
        for (u32 b = 0; b < 9; b++)
            EXPECT_EQ((u32)std::count(list, list + length, (u8)(b + 1)), c.per_biome[b])
                << "elevation " << c.elevation << " biome " << b + 1;
        // Biome by biome in id order, the base entries first.
        for (u32 i = 0; i < 9; i++)
            EXPECT_EQ(list[i], i + 1);
    }
}

TEST(CellCache, GrowsAndKeepsEveryCell)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    EXPECT_EQ(pm->cell_capacity, PROCGEN_CELL_CACHE_INITIAL);
    BiomeCell first = *procgen_man_generate_cell(pm, key_of(0, 0));
    // Starts at 1 because i = 0 would ask for (0, 0) again. The 449 remaining keys are distinct
    // and end at (29, 14), which is why the count below is exactly 450.
    for (int i = 1; i < 450; i++)
        procgen_man_generate_cell(pm, key_of(i % 30, i / 30));
    EXPECT_EQ(pm->cell_count, 450u);
    // Strictly greater: the table must keep at least one free entry.
    EXPECT_GT(pm->cell_capacity, 450u);
    const BiomeCell* found = procgen_man_find_cell(pm, key_of(0, 0));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(memcmp(found, &first, sizeof(BiomeCell)), 0);
    EXPECT_NE(procgen_man_find_cell(pm, key_of(29, 14)), nullptr);
    // A lookup of a key that was never generated returns null and does not create the cell.
    EXPECT_EQ(procgen_man_find_cell(pm, key_of(100, 100)), nullptr);
}

TEST(CellCache, InjectedCellsAreCutToFifteenSites)
{
    SeededGenerator gen(0);
    BiomeCell big;
    memset((void*)&big, 0, sizeof(big));
    big.count = 200;
    // The limit is applied to the cell that the cache returns; the caller's copy is not checked.
    EXPECT_EQ(procgen_man_cache_cell(gen.get(), key_of(1, 1), &big)->count, BIOME_CELL_MAX_DRAWN);
}

TEST(PrepareRegion, GathersTheNeighbourhoodWithWrappedKeys)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    // The corner of the region grid, where the right-hand and lower neighbours both wrap.
    procgen_man_prepare_region(pm, key_of(127, -128));
    EXPECT_EQ(pm->current_region, key_of(127, -128));
    ASSERT_EQ(pm->cell_count, 9u);
    // A second generator with the same seed makes the expected cells by direct calls, independent
    // of the preparation under test.
    SeededGenerator fresh(0);
    for (int dx = -1; dx <= 1; dx++) {
        for (int dy = -1; dy <= 1; dy++) {
            // 127 + 1 wraps to -128, -128 - 1 to 127.
            RegionKey neighbour = key_of(127 + dx, -128 + dy);
            ASSERT_NE(procgen_man_find_cell(pm, neighbour), nullptr) << dx << "," << dy;
            const BiomeCell* expected = procgen_man_generate_cell(fresh.get(), neighbour);
            // The neighbourhood is stored with dx as the slow index: (-1, -1) is entry 0, the
            // region itself is entry 4 and (1, 1) is entry 8.
            EXPECT_EQ(memcmp(&pm->neighbourhood[(dx + 1) * 3 + (dy + 1)], expected, sizeof(BiomeCell)), 0);
        }
    }
    EXPECT_NE(procgen_man_find_cell(pm, key_of(-128, 127)), nullptr);
}

TEST(PrepareRegion, SecondPreparationOfTheSameRegionDoesNothing)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    procgen_man_prepare_region(pm, key_of(1, 2));
    u64 cells = pm->cell_count;
    // A rebuild would overwrite these.
    pm->border_edge_total = 77777;
    // Entry 4 is the centre cell. Nine cells of at most 15 sites hand out numbers up to 135, so
    // 250 cannot be a real group and any rebuild would be noticed.
    pm->group[4][0] = 250;
    procgen_man_prepare_region(pm, key_of(1, 2));
    EXPECT_EQ(pm->cell_count, cells);
    EXPECT_EQ(pm->border_edge_total, 77777u);
    EXPECT_EQ(pm->group[4][0], 250);

    // Moving one region along x changes the covered columns from 0..2 to 1..3, so only the three
    // cells at x = 3 are new.
    procgen_man_prepare_region(pm, key_of(2, 2));
    EXPECT_NE(pm->border_edge_total, 77777u);
    // Six of the nine cells were cached already.
    EXPECT_EQ(pm->cell_count, cells + 3);
}

TEST(PrepareRegion, GroupsAreNumbersHandedToTheSites)
{
    SeededGenerator gen(8);
    ProcgenMan* pm = gen.get();
    // Merging renumbers sites, so every group is one of the numbers handed
    // out (1..site count) and sites beyond a cell's count keep none.
    procgen_man_prepare_region(pm, key_of(0, 0));
    // Group numbers run across all nine cells, so the upper bound is the sum of their counts and
    // has to be known before any group is checked.
    u32 total = 0;
    for (u32 c = 0; c < NEIGHBOURHOOD_CELLS; c++)
        total += pm->neighbourhood[c].count;
    for (u32 c = 0; c < NEIGHBOURHOOD_CELLS; c++) {
        for (u32 s = 0; s < BIOME_CELL_MAX_SITES; s++) {
            if (s < pm->neighbourhood[c].count) {
                EXPECT_GE(pm->group[c][s], 1);
                EXPECT_LE(pm->group[c][s], total);
            } else {
                EXPECT_EQ(pm->group[c][s], 0);
            }
        }
    }
}

TEST(SerializeCells, WritesCountKeysAndSites)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    const BiomeCell* a = procgen_man_generate_cell(pm, key_of(-1, 2));
    // The count and first site are copied before the second cell is generated, so nothing is read
    // through the first pointer after the cache has changed.
    u8 count_a = a->count;
    BiomeSite site0 = a->sites[0];
    const BiomeCell* b = procgen_man_generate_cell(pm, key_of(3, 4));
    // Four bytes of cell count, then per cell two key bytes, one site count and five bytes per
    // site. Cells of 4 and 5 sites would take 4 + 23 + 28 = 55 bytes.
    u64 expected = 4 + (3 + 5 * (u64)count_a) + (3 + 5 * (u64)b->count);

    std::vector<u8> out(expected);
    // A buffer one byte too small must give 0, not a partial length.
    EXPECT_EQ(procgen_man_serialize_cells(pm, out.data(), expected - 1), 0u);
    ASSERT_EQ(procgen_man_serialize_cells(pm, out.data(), expected), expected);
    // The cell count is written low byte first, and rx = -1 appears as 0xFF. Cells come out in the
    // order they were generated.
    const u8 head[] = {2,       0,           0,       0,       0xFF,         2,
                       count_a, site0.biome, site0.x, site0.y, site0.spread, site0.random};
    EXPECT_EQ(memcmp(out.data(), head, sizeof(head)), 0);
    u64 second = 4 + 3 + 5 * (u64)count_a;
    EXPECT_EQ(out[second], 3);
    EXPECT_EQ(out[second + 1], 4);
    EXPECT_EQ(out[second + 2], b->count);
}

TEST(ProcgenStub, ReturnsItsThirdArgument)
{
    SeededGenerator gen(0);
    EXPECT_EQ(procgen_man_stub(gen.get(), 5, 123456789), 123456789u);
}

TEST(ProcgenMan, FreeIsIdempotent)
{
    // Built by hand, so that the test itself decides when and how often the free runs.
    ProcgenMan* pm = new ProcgenMan{};
    procgen_man_init(pm);
    procgen_man_seed(pm, 0);
    procgen_man_prepare_region(pm, 0);
    procgen_man_free(pm);
    EXPECT_EQ(pm->cells, nullptr);
    EXPECT_EQ(pm->cell_keys, nullptr);
    EXPECT_EQ(pm->cell_count, 0u);
    EXPECT_EQ(pm->cell_capacity, 0u);
    // The second call meets null pointers and zero counts and must accept them.
    procgen_man_free(pm);
    delete pm;
}

} // namespace
