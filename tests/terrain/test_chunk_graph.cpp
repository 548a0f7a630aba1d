/*
 * Exercises a chunk store that keeps voxel sectors in a growing table, from key arithmetic and
 * lookups to change flags, eviction and generation on demand. A sector is one block of 512 chunks
 * with 4096 voxel bytes each, and sectors are grouped four by four into regions that have a table
 * of their own. The first fixture gives the store no generator, so its tests add sectors by hand
 * and work on zeroed blocks; the second supplies a seeded generator and a scratch stack. Many
 * tests walk a table of cases, preset outputs to odd values such as 7 or 9 to see which ones a
 * call writes, and check the sector count to show whether a request created anything.
 */
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"
#include "voxel/qb_voxel_types.h"

#include "base/qb_containers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// With null in place of the generator, requests can only be answered from sectors a test has added
// itself. Tests on this fixture therefore call the generating functions only for stored sectors or
// for keys and positions that get refused.
class ChunkGraphTest : public ::testing::Test {
  protected:
    ChunkGraph cg;

    void SetUp() override
    {
        voxel_types_init();
        chunk_graph_init(&cg, nullptr, nullptr);
    }
    void TearDown() override
    {
        // InitAndFree has already freed the store twice when this runs, so freeing must stay
        // harmless on a store that is already empty.
        chunk_graph_free(&cg);
    }

    // Returns the table index of the new sector, which is what the calls taking a sector number
    // expect. The third key byte stays 0 because sector requests with another value yield nothing.
    i32 add(i8 sx, i8 sy)
    {
        return chunk_graph_add_sector(&cg, SectorKey{sx, sy, 0});
    }
};

bool same_pos(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

} // namespace

TEST(ChunkGraphKeys, SectorRegionAndChunkIndexes)
{
    // Sector coordinates are chunk coordinates divided by 8 and rounded down, and region
    // coordinates divide those by 4 the same way. For chunk (-33, -1, 2) that gives sector (-5,
    // -1) and region (-2, -1), packed with x in the low byte as 0xFFFE. The chunk index uses the
    // remainders 7, 7 and 2: 7 + 7 * 8 + 2 * 64 = 191.
    struct {
        ChunkPos pos;
        i8 sx, sy;
        RegionKey region;
        u32 chunk;
    } cases[] = {
        {{0, 0, 0}, 0, 0, 0x0000, 0},
        {{7, 7, 7}, 0, 0, 0x0000, 511},
        {{8, 0, 0}, 1, 0, 0x0000, 0},
        {{-1, -1, 0}, -1, -1, 0xFFFF, 63},
        {{-9, 0, 0}, -2, 0, 0x00FF, 7},
        {{-8, -16, 1}, -1, -2, 0xFFFF, 64},
        {{-32, 31, 3}, -4, 3, 0x00FF, 0 + 7 * 8 + 3 * 64},
        {{-33, -1, 2}, -5, -1, 0xFFFE, 7 + 7 * 8 + 128},
        {{32, -33, 5}, 4, -5, 0xFE01, 0 + 7 * 8 + 5 * 64},
        {{1023, -1024, 2}, 127, -128, 0xE01F, 7 + 0 + 128},
    };
    for (const auto& c : cases) {
        SectorKey key = chunk_graph_sector_key(c.pos);
        EXPECT_EQ(key.sx, c.sx) << c.pos.x << "," << c.pos.y;
        EXPECT_EQ(key.sy, c.sy) << c.pos.x << "," << c.pos.y;
        EXPECT_EQ(key.sz, 0);
        EXPECT_EQ(chunk_graph_region_key(key), c.region) << c.pos.x << "," << c.pos.y;
        EXPECT_EQ(chunk_graph_chunk_index(c.pos), c.chunk) << c.pos.x << "," << c.pos.y << "," << c.pos.z;
    }

    // Each byte of a region key reads back as a signed number: 0xE01F holds x = 0x1F = 31 in the
    // low byte and y = 0xE0 = -32 in the high one.
    EXPECT_EQ(chunk_graph_region_x(0xE01F), 31);
    EXPECT_EQ(chunk_graph_region_y(0xE01F), -32);
    EXPECT_EQ(chunk_graph_region_x(0x00FF), -1);
    EXPECT_EQ(chunk_graph_region_y(0x00FF), 0);
}

TEST(ChunkGraphKeys, VoxelIndexStoresLayersFromTheTop)
{
    // The index is (15 - lz) * 256 + ly * 16 + lx, so (3, 2, 14) gives 256 + 32 + 3 = 291. Code
    // that walks the bytes forward therefore moves down through the chunk.
    struct {
        u32 lx, ly, lz, index;
    } cases[] = {
        {0, 0, 15, 0},   {15, 0, 15, 15}, {0, 1, 15, 16},    {0, 0, 14, 256},
        {3, 2, 14, 291}, {0, 0, 0, 3840}, {15, 15, 0, 4095},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chunk_graph_voxel_index(c.lx, c.ly, c.lz), c.index) << c.lx << "," << c.ly << "," << c.lz;
}

TEST_F(ChunkGraphTest, InitAndFree)
{
    EXPECT_EQ(cg.sector_capacity, 16u);
    EXPECT_EQ(cg.region_capacity, 4u);
    EXPECT_EQ(cg.sector_count, 0u);
    // A fresh store starts at revision 1 and a freed one reads 0, so the two can be told apart
    // although both hold no sectors.
    EXPECT_EQ(cg.revision, 1u);
    add(0, 0);
    chunk_graph_free(&cg);
    EXPECT_EQ(cg.revision, 0u);
    EXPECT_EQ(cg.sector_count, 0u);
    EXPECT_EQ(cg.region_count, 0u);
    EXPECT_EQ(cg.blocks, nullptr);
    chunk_graph_free(&cg);
    EXPECT_EQ(cg.blocks, nullptr);
}

TEST_F(ChunkGraphTest, ChunkPositionsOfSectorIndexes)
{
    // Sector (-3, 5) starts at chunk (-24, 40, 0). Index 63 is local (7, 7, 0), hence (-17, 47,
    // 0), and index 64 starts the next level up.
    i32 s = add(-3, 5);
    struct {
        u32 chunk;
        ChunkPos pos;
    } cases[] = {
        {0, {-24, 40, 0}},  {7, {-17, 40, 0}},  {8, {-24, 41, 0}},
        {63, {-17, 47, 0}}, {64, {-24, 40, 1}}, {511, {-17, 47, 7}},
    };
    for (const auto& c : cases) {
        ChunkPos p = chunk_graph_chunk_pos(&cg, (u32)s, c.chunk);
        EXPECT_TRUE(same_pos(p, c.pos)) << c.chunk << ": " << p.x << "," << p.y << "," << p.z;
        EXPECT_EQ(chunk_graph_chunk_index(p), c.chunk);
        EXPECT_EQ(chunk_graph_chunk_ptr(&cg, (u32)s, c.chunk), cg.blocks[s] + c.chunk * 4096);
    }
}

TEST_F(ChunkGraphTest, AddedSectorIsZeroedWithClearFlagsAndItsRegion)
{
    i32 s = add(-1, -1);
    ASSERT_EQ(s, 0);
    // The stride is 3 bytes short of a chunk, so the samples fall at a shifting offset from chunk
    // to chunk instead of testing the same voxel each time, without reading all 2 MiB.
    for (u64 i = 0; i < SECTOR_BLOCK_BYTES; i += 4093)
        ASSERT_EQ(cg.blocks[0][i], 0) << i;
    for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
        EXPECT_EQ(cg.chunk_modified[0][c], 0);
        EXPECT_EQ(cg.chunk_active[0][c], 0);
    }
    EXPECT_EQ(cg.sector_modified[0], 0);
    EXPECT_EQ(cg.sector_active[0], 0);
    ASSERT_EQ(cg.region_count, 1u);
    EXPECT_EQ(cg.region_keys[0], 0xFFFF);
    EXPECT_EQ(cg.region_modified[0], 0);
    EXPECT_EQ(cg.region_unsaved[0], 0);

    // A second sector of the same region adds no region.
    add(-4, -3);
    EXPECT_EQ(cg.region_count, 1u);
    // Sector x -5 rounds down to region x -2, one region further than -4, which still belongs to
    // region -1. This is where a division that truncates towards zero would go wrong.
    add(-5, -3);
    EXPECT_EQ(cg.region_count, 2u);
    EXPECT_EQ(cg.region_keys[1], 0xFFFE);
}

TEST_F(ChunkGraphTest, LookupsFindByFirstTwoKeyBytes)
{
    add(0, 0);
    add(-1, 0);
    add(0, -1);
    add(5, -7);
    // Keys (-1, 0) and (0, -1) would be confused by a lookup that swaps the two bytes. Key (-1,
    // -1) is made of bytes that both occur in stored keys, but not together, so it must miss.
    struct {
        SectorKey key;
        i32 index;
    } cases[] = {
        {{0, 0, 0}, 0},  {{-1, 0, 0}, 1},   {{0, -1, 0}, 2}, {{5, -7, 0}, 3},
        {{5, -7, 3}, 3}, {{-1, -1, 0}, -1}, {{7, 5, 0}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_graph_find_sector(&cg, c.key), c.index) << (int)c.key.sx << "," << (int)c.key.sy;
        EXPECT_EQ(chunk_graph_find_sector_xy(&cg, c.key.sx, c.key.sy), c.index);
    }
    // Regions in order of first use: (0,0), (-1,0), (0,-1), (1,-2).
    EXPECT_EQ(chunk_graph_find_region(&cg, 0x0000), 0);
    EXPECT_EQ(chunk_graph_find_region(&cg, 0x00FF), 1);
    EXPECT_EQ(chunk_graph_find_region_xy(&cg, 0, -1), 2);
    // Sector (5, -7) lies in region (1, -2), because -7 / 4 rounds down to -2.
    EXPECT_EQ(chunk_graph_find_region_xy(&cg, 1, -2), 3);
    EXPECT_EQ(chunk_graph_find_region_xy(&cg, -1, -1), -1);
}

// The first key, over every possible one, whose lookup differs from a plain
// scan of the tables; empty when none does.
static std::string first_lookup_unlike_scan(const ChunkGraph* cg)
{
    // Sector x and y are unpacked from the same bytes that a region key uses, x low and y high, so
    // one pass over 65536 values covers each sector key and each region key.
    for (u32 packed = 0; packed < 65536; packed++) {
        i8 x = (i8)(u8)(packed & 0xFF), y = (i8)(u8)(packed >> 8);
        i32 sector = -1;
        // The scan stops at the first match, so the expected answer is the lowest index holding
        // the key, or -1 when there is none.
        for (u64 s = 0; s < cg->sector_count && sector < 0; s++)
            if (cg->sector_keys[s].sx == x && cg->sector_keys[s].sy == y)
                sector = (i32)s;
        // The third key byte takes no part.
        if (chunk_graph_find_sector_xy(cg, x, y) != sector ||
            chunk_graph_find_sector(cg, {x, y, 0}) != sector ||
            chunk_graph_find_sector(cg, {x, y, 5}) != sector)
            return "sector " + std::to_string(x) + "," + std::to_string(y);

        i32 region = -1;
        for (u64 r = 0; r < cg->region_count && region < 0; r++)
            if (cg->region_keys[r] == (RegionKey)packed)
                region = (i32)r;
        if (chunk_graph_find_region(cg, (RegionKey)packed) != region ||
            chunk_graph_find_region_xy(cg, x, y) != region)
            return "region " + std::to_string(packed);
    }
    return "";
}

TEST_F(ChunkGraphTest, LookupsFollowEveryTableChange)
{
    // ADD lets the store make the block itself, while INSTALL hands it one the test allocated.
    // Both must leave the lookups in the same state.
    enum StepKind : u8 {
        ADD,
        INSTALL,
        EVICT,
        RENEW
    };
    const i32 LAST = -1;
    // Table indexes shift as the steps run. After the six opening inserts (5, -7) sits at index 5;
    // evicting index 0 moves it there, and evicting index 2 then moves (-128, 127) from index 4
    // into the gap. Inserting or reordering a step changes which sectors the later evictions hit.
    struct {
        StepKind kind;
        SectorKey key; // ADD, INSTALL
        i32 at;        // EVICT: a table index or LAST
        const char* what;
    } steps[] = {
        {ADD, {0, 0, 0}, 0, "first sector and region"},
        {ADD, {1, 0, 0}, 0, "a sector of a listed region"},
        {INSTALL, {-1, -1, 0}, 0, "an installed block"},
        {ADD, {127, -128, 0}, 0, "a corner of the key range"},
        {ADD, {-128, 127, 0}, 0, "the opposite corner"},
        {INSTALL, {5, -7, 0}, 0, "installed last"},
        {EVICT, {}, 0, "evict the first: the last moves there"},
        {EVICT, {}, 2, "evict one in the middle"},
        {EVICT, {}, LAST, "evict the last"},
        {ADD, {0, 0, 0}, 0, "an evicted key again"},
        {INSTALL, {127, -128, 0}, 0, "an evicted key again, installed"},
        {ADD, {-5, 9, 0}, 0, "a new region after evictions"},
        {EVICT, {}, 1, "evict the second"},
        {EVICT, {}, LAST, "evict the last again"},
        {EVICT, {}, 0, "evict the first again"},
        {EVICT, {}, 0, "evict down to one"},
        {EVICT, {}, 0, "evict the only sector"},
        {ADD, {1, 0, 0}, 0, "an empty table takes a sector again"},
        {RENEW, {}, 0, "free and init"},
        {ADD, {-1, -1, 0}, 0, "a renewed store"},
    };
    EXPECT_EQ(first_lookup_unlike_scan(&cg), "") << "init";
    for (const auto& step : steps) {
        u64 before = cg.sector_count;
        switch (step.kind) {
        case ADD:
            // A new sector goes at the end of the table, so its index equals the count before the
            // call.
            ASSERT_EQ(chunk_graph_add_sector(&cg, step.key), (i32)before) << step.what;
            break;
        case INSTALL:
            // The block must span a whole sector. The test keeps no pointer to it and never frees
            // it, so the store owns it from here on.
            ASSERT_EQ(chunk_graph_install_sector(&cg, step.key, (u8*)calloc(1, SECTOR_BLOCK_BYTES)),
                      (i32)before)
                << step.what;
            break;
        case EVICT:
            ASSERT_GT(before, 0u) << step.what;
            // LAST is resolved at run time from the current count. The check above keeps before -
            // 1 from wrapping around on an empty table.
            chunk_graph_evict_sector(&cg, step.at == LAST ? (u32)(before - 1) : (u32)step.at);
            ASSERT_EQ(cg.sector_count, before - 1) << step.what;
            break;
        case RENEW:
            chunk_graph_free(&cg);
            chunk_graph_init(&cg, nullptr, nullptr);
            break;
        }
        // Comparing against a scan after each step ties a wrong lookup to the change that caused
        // it, including stale entries for keys that have just left.
        EXPECT_EQ(first_lookup_unlike_scan(&cg), "") << step.what;
    }
    // Evictions keep region records: the renewed store lists only its own.
    EXPECT_EQ(cg.sector_count, 1u);
    EXPECT_EQ(cg.region_count, 1u);
}

TEST_F(ChunkGraphTest, GrowthKeepsChunkPointersValid)
{
    // These pointers are kept across the growth of the tables. Only the table of block pointers
    // may move; a sector block has to stay where it is, or pointers handed out earlier would
    // dangle.
    std::vector<u8*> chunks;
    // Sectors 0..16 along x: the 17th sector doubles the sector table, and its
    // region (4, 0) is the 5th, which doubles the region table.
    for (i8 sx = 0; sx <= 16; sx++) {
        if (sx == 16) {
            EXPECT_EQ(cg.sector_capacity, 16u);
            EXPECT_EQ(cg.region_capacity, 4u);
        }
        i32 s = add(sx, 0);
        ASSERT_EQ(s, sx);
        // Picks a different chunk in each sector and stays in range: the last one is 16 * 31 =
        // 496, below 512.
        u8* chunk = chunk_graph_chunk_ptr(&cg, (u32)s, (u32)(sx * 31));
        // Adding 1 keeps the mark of sector 0 distinct from the zeroed block.
        chunk[4095] = (u8)(sx + 1);
        chunks.push_back(chunk);
    }
    EXPECT_EQ(cg.sector_capacity, 32u);
    EXPECT_EQ(cg.region_count, 5u);
    EXPECT_EQ(cg.region_capacity, 8u);
    for (i8 sx = 0; sx <= 16; sx++) {
        EXPECT_EQ(chunk_graph_find_sector_xy(&cg, sx, 0), sx);
        EXPECT_EQ(chunk_graph_chunk_ptr(&cg, (u32)sx, (u32)(sx * 31)), chunks[sx]);
        EXPECT_EQ(chunks[sx][4095], sx + 1);
    }
    for (i8 rx = 0; rx <= 4; rx++)
        EXPECT_EQ(chunk_graph_find_region_xy(&cg, rx, 0), rx);
}

TEST_F(ChunkGraphTest, FlagCountsGrowOnlyWhenAFlagIsFirstSet)
{
    add(0, 0); // region 0
    add(1, 0); // region 0
    add(4, 0); // region 1
    // The last three columns are running totals after the step. Marking chunk 10 of sector 1
    // raises sectors to 2 and chunks to 3, but regions stay at 1 because both sectors share region
    // 0.
    struct {
        i32 region, sector, chunk;
        u64 sectors, chunks, regions;
    } steps[] = {
        {0, 0, 10, 1, 1, 1},  {0, 0, 10, 1, 1, 1}, // already set: nothing counts again
        {0, 0, 11, 1, 2, 1},  {0, 1, 10, 2, 3, 1}, {1, 2, 0, 3, 4, 2},
        {1, 2, 0, 3, 4, 2},   {-1, 0, 0, 3, 4, 2}, // no such region
        {0, 3, 0, 3, 4, 2},                        // no such sector
        {0, 0, 512, 3, 4, 2},                      // no such chunk
    };
    for (const auto& s : steps) {
        // An index out of range, -1 included, must leave the counts alone instead of writing
        // outside the flag tables.
        chunk_graph_mark_chunk_changed(&cg, s.region, s.sector, s.chunk);
        EXPECT_EQ(cg.modified_sector_count, s.sectors) << s.region << "/" << s.sector << "/" << s.chunk;
        EXPECT_EQ(cg.modified_chunk_count, s.chunks) << s.region << "/" << s.sector << "/" << s.chunk;
        EXPECT_EQ(cg.modified_region_count, s.regions) << s.region << "/" << s.sector << "/" << s.chunk;
    }
    EXPECT_EQ(cg.chunk_modified[0][10], 1);
    EXPECT_EQ(cg.chunk_active[0][10], 1);
    EXPECT_EQ(cg.chunk_modified[0][12], 0);
    EXPECT_EQ(cg.sector_active[1], 1);
    EXPECT_EQ(cg.region_unsaved[1], 1);

    // The water step clears active flags; marking sets them again without
    // counting the already modified chunk a second time.
    cg.chunk_active[0][10] = 0;
    cg.sector_active[0] = 0;
    // Only the unsaved flags are reset. The modified flags and their counts survive, which is why
    // the next mark leaves the chunk count at 4.
    chunk_graph_clear_unsaved(&cg);
    EXPECT_EQ(cg.region_unsaved[0], 0);
    EXPECT_EQ(cg.region_unsaved[1], 0);
    chunk_graph_mark_chunk_changed(&cg, 0, 0, 10);
    EXPECT_EQ(cg.chunk_active[0][10], 1);
    EXPECT_EQ(cg.sector_active[0], 1);
    EXPECT_EQ(cg.region_unsaved[0], 1);
    EXPECT_EQ(cg.region_unsaved[1], 0);
    // Marking set the active and unsaved flags again, but the modified flag of this chunk was
    // still set, so nothing was added.
    EXPECT_EQ(cg.modified_chunk_count, 4u);
}

TEST_F(ChunkGraphTest, MarkAllModifiedAndUnsaved)
{
    add(0, 0);
    add(1, 0);
    add(0, 1);
    // Sets one active flag beforehand, so that the checks below can tell "left as they were" from
    // "all cleared" and from "all set".
    chunk_graph_mark_chunk_changed(&cg, 0, 1, 3);
    chunk_graph_mark_all_modified(&cg);
    EXPECT_EQ(cg.modified_sector_count, 3u);
    // Three sectors of 512 chunks each; the chunk marked earlier is not counted twice.
    EXPECT_EQ(cg.modified_chunk_count, 1536u);
    EXPECT_EQ(cg.modified_region_count, 1u);
    for (u32 s = 0; s < 3; s++)
        for (u32 c = 0; c < SECTOR_CHUNKS; c++)
            ASSERT_EQ(cg.chunk_modified[s][c], 1);
    // Active flags are left as they were.
    EXPECT_EQ(cg.chunk_active[1][3], 1);
    EXPECT_EQ(cg.chunk_active[0][3], 0);
    EXPECT_EQ(cg.sector_active[0], 0);

    // An edit of chunks already flagged changes no count.
    chunk_graph_mark_chunk_changed(&cg, 0, 2, 100);
    EXPECT_EQ(cg.modified_sector_count, 3u);
    EXPECT_EQ(cg.modified_chunk_count, 1536u);
    EXPECT_EQ(cg.modified_region_count, 1u);

    // Sector x 8 opens region (2, 0) after everything was marked modified. It can thus show that
    // the unsaved flag is set without the modified one.
    add(8, 0);
    chunk_graph_clear_unsaved(&cg);
    chunk_graph_mark_all_unsaved(&cg);
    EXPECT_EQ(cg.region_unsaved[0], 1);
    EXPECT_EQ(cg.region_unsaved[1], 1);
    EXPECT_EQ(cg.region_modified[1], 0);
    chunk_graph_clear_unsaved(&cg);
    EXPECT_EQ(cg.region_unsaved[0], 0);
    EXPECT_EQ(cg.region_unsaved[1], 0);
}

TEST_F(ChunkGraphTest, NonGeneratingChunkLookups)
{
    i32 s = add(0, 0);
    add(-128, 0); // the sector that x = 1024 would wrap onto
    u8* stored = chunk_graph_chunk_ptr(&cg, (u32)s, chunk_graph_chunk_index(ChunkPos{3, 4, 5}));
    u8* wrapped = cg.blocks[1];
    // The known flag is 1 when the answer is final without generating anything: a chunk in memory,
    // or the empty space above the world. The x and y range is checked before the height, so
    // (1024, 0, 9) is unknown although it lies above level 7.
    struct {
        ChunkPos pos;
        u8* chunk;
        u8 known;
    } cases[] = {
        {{3, 4, 5}, stored, 1},      {{3, 4, 8}, nullptr, 1},    // above the world
        {{3, 4, 100}, nullptr, 1},   {{3, 4, -1}, nullptr, 0},   // below the world
        {{-1, 0, 0}, nullptr, 0},                                // sector not in memory
        {{-1024, 0, 0}, wrapped, 1}, {{1024, 0, 0}, nullptr, 0}, // would wrap onto sector -128
        {{0, -1025, 0}, nullptr, 0}, {{1024, 0, 9}, nullptr, 0},
    };
    for (const auto& c : cases) {
        u8 known = 7;
        EXPECT_EQ(chunk_graph_chunk_at(&cg, c.pos, &known), c.chunk)
            << c.pos.x << "," << c.pos.y << "," << c.pos.z;
        EXPECT_EQ(known, c.known) << c.pos.x << "," << c.pos.y << "," << c.pos.z;

        // Both indexes must be overwritten on a miss too, so a caller never goes on with those of
        // an earlier lookup.
        i32 si = 5, ci = 5;
        u8* found = chunk_graph_find_chunk(&cg, c.pos, &si, &ci);
        EXPECT_EQ(found, c.chunk);
        if (c.chunk) {
            EXPECT_EQ(ci, (i32)chunk_graph_chunk_index(c.pos));
            EXPECT_GE(si, 0);
        } else {
            EXPECT_EQ(si, -1);
            EXPECT_EQ(ci, -1);
        }
        // Only the chunk part of a voxel position selects the chunk; the local 1, 2, 3 must make
        // no difference.
        VoxelPos vp = {c.pos.x, c.pos.y, c.pos.z, 1, 2, 3, 0};
        EXPECT_EQ(chunk_graph_chunk_at_voxel(&cg, vp), c.chunk);
    }
    // None of these lookups may add the sector it failed to find.
    EXPECT_EQ(cg.sector_count, 2u);
}

TEST_F(ChunkGraphTest, SectorChunkAtUsesLocalChunkCoordinates)
{
    i32 s = add(2, -3);
    // Local coordinates run from 0 to 7 on each axis. (1, 2, 3) gives 1 + 2 * 8 + 3 * 64 = 209,
    // while a single coordinate outside the range makes the whole lookup fail, as 8 would
    // otherwise spill into the next row or level.
    struct {
        i16 lx, ly, lz;
        i32 chunk;
    } cases[] = {
        {0, 0, 0, 0},  {7, 0, 0, 7},   {0, 7, 0, 56}, {1, 2, 3, 1 + 16 + 192}, {7, 7, 7, 511},
        {8, 0, 0, -1}, {-1, 0, 0, -1}, {0, 8, 0, -1}, {0, 0, 8, -1},           {0, 0, -1, -1},
    };
    for (const auto& c : cases) {
        i32 si = 9, ci = 9;
        u8* p = chunk_graph_sector_chunk_at(&cg, SectorKey{2, -3, 0}, c.lx, c.ly, c.lz, &si, &ci);
        EXPECT_EQ(ci, c.chunk) << c.lx << "," << c.ly << "," << c.lz;
        if (c.chunk >= 0) {
            EXPECT_EQ(si, s);
            EXPECT_EQ(p, chunk_graph_chunk_ptr(&cg, (u32)s, (u32)c.chunk));
        } else {
            EXPECT_EQ(si, -1);
            EXPECT_EQ(p, nullptr);
        }
    }
    i32 si = 9;
    // The chunk index output is optional, and the sector index is still reset to -1 when the
    // sector is missing.
    EXPECT_EQ(chunk_graph_sector_chunk_at(&cg, SectorKey{3, -3, 0}, 0, 0, 0, &si, nullptr), nullptr);
    EXPECT_EQ(si, -1);
}

TEST_F(ChunkGraphTest, CachedVoxelQuery)
{
    i32 s = add(0, 0);
    u8* chunk = chunk_graph_chunk_ptr(&cg, (u32)s, chunk_graph_chunk_index(ChunkPos{1, 0, 2}));
    chunk[chunk_graph_voxel_index(4, 5, 6)] = VOXEL_CLAY;
    chunk[chunk_graph_voxel_index(15, 15, 15)] = VOXEL_WATER;

    ChunkCache cache;
    chunk_cache_init(&cache);
    // -1 means no answer and differs from VOXEL_EMPTY, which is what an untouched byte of a stored
    // chunk reads as. The last case returns to the first chunk after several misses, so the cache
    // must end up holding chunk (1, 0, 2) whatever the misses did to it.
    struct {
        VoxelPos pos;
        i8 voxel;
    } cases[] = {
        {{1, 0, 2, 4, 5, 6, 0}, VOXEL_CLAY},  {{1, 0, 2, 15, 15, 15, 0}, VOXEL_WATER},
        {{1, 0, 2, 0, 0, 0, 0}, VOXEL_EMPTY}, {{1, 0, 8, 0, 0, 0, 0}, -1},  // above the world
        {{1, 0, -1, 0, 0, 0, 0}, -1},         {{-1, 0, 2, 0, 0, 0, 0}, -1}, // not in memory
        {{1, 0, 2, 16, 0, 0, 0}, -1}, // local position outside the chunk
        {{1, 0, 2, 0, -1, 0, 0}, -1},         {{1, 0, 2, 4, 5, 6, 0}, VOXEL_CLAY},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chunk_graph_voxel_at_cached(&cg, c.pos, &cache), c.voxel)
            << c.pos.cx << "," << c.pos.cy << "," << c.pos.cz << " / " << (int)c.pos.x << "," << (int)c.pos.y
            << "," << (int)c.pos.z;
    EXPECT_EQ(cg.sector_count, 1u);

    // A hit reads through the cached pointer without a new lookup.
    EXPECT_TRUE(same_pos(cache.pos, ChunkPos{1, 0, 2}));
    EXPECT_EQ(cache.chunk, chunk);
}

TEST_F(ChunkGraphTest, WaterCursorLookup)
{
    add(1, 0);
    add(0, 0);
    // Before the water step sets the cursor nothing may match it: a cursor
    // left at key (0, 0) and index 0 would answer sector (1, 0) here.
    i32 si = 9, ci = 9;
    EXPECT_EQ(chunk_graph_sector_cache_chunk_at(&cg, ChunkPos{0, 0, 0}, &si, &ci), cg.blocks[1]);
    EXPECT_EQ(si, 1);

    // Points the cursor at table index 0, giving the key of that sector and the position of its
    // first chunk, x = 1 * 8.
    chunk_graph_sector_cache_init(&cg, 0, SectorKey{1, 0, 0}, ChunkPos{8, 0, 0});
    // Chunk (9, 1, 2) lies in the cursor's sector at local (1, 1, 2), index 1 + 8 + 128 = 137.
    // Chunk (0, 0, 1) lies outside it and has to be found through the table. Heights outside 0 to
    // 7 miss even inside the cursor's sector.
    struct {
        ChunkPos pos;
        i32 sector, chunk;
    } cases[] = {
        {{9, 1, 2}, 0, 1 + 8 + 128}, {{0, 0, 1}, 1, 64},   {{-1, 0, 0}, -1, -1},
        {{9, 1, 8}, -1, -1},         {{9, 1, -1}, -1, -1},
    };
    for (const auto& c : cases) {
        u8* p = chunk_graph_sector_cache_chunk_at(&cg, c.pos, &si, &ci);
        EXPECT_EQ(si, c.sector) << c.pos.x << "," << c.pos.y << "," << c.pos.z;
        EXPECT_EQ(ci, c.chunk) << c.pos.x << "," << c.pos.y << "," << c.pos.z;
        EXPECT_EQ(p, c.sector >= 0 ? chunk_graph_chunk_ptr(&cg, (u32)c.sector, (u32)c.chunk) : nullptr);
    }
}

TEST_F(ChunkGraphTest, StoredSectorGivesAll512Chunks)
{
    i32 s = add(-1, 2);
    // Gives each chunk a nonzero mark at its own offset, so chunks copied in the wrong order or to
    // the wrong place show up in the memcmp below.
    for (u32 c = 0; c < SECTOR_CHUNKS; c++)
        chunk_graph_chunk_ptr(&cg, (u32)s, c)[c % 4096] = (u8)(c % 79 + 1);

    std::vector<ChunkPos> list(SECTOR_CHUNKS);
    std::vector<u8> voxels(SECTOR_BLOCK_BYTES);
    i32 index = -5;
    u8 generated = 7;
    // Both buffers need room for all 512 chunks, since a stored sector is returned whole, empty
    // chunks included.
    u32 n = chunk_graph_get_sector(&cg, SectorKey{-1, 2, 0}, &index, list.data(), voxels.data(), &generated);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(index, s);
    EXPECT_EQ(generated, 0);
    for (u32 c = 0; c < SECTOR_CHUNKS; c++)
        ASSERT_TRUE(same_pos(list[c], chunk_graph_chunk_pos(&cg, (u32)s, c))) << c;
    EXPECT_EQ(0, memcmp(voxels.data(), cg.blocks[s], SECTOR_BLOCK_BYTES));

    // Without output buffers only the index and the flag come back.
    index = -5;
    generated = 7;
    EXPECT_EQ(chunk_graph_get_sector(&cg, SectorKey{-1, 2, 0}, &index, nullptr, nullptr, &generated), 512u);
    EXPECT_EQ(index, s);
    EXPECT_EQ(generated, 0);
    generated = 7;
    EXPECT_EQ(chunk_graph_ensure_sector(&cg, SectorKey{-1, 2, 0}, &generated), s);
    EXPECT_EQ(generated, 0);
    EXPECT_EQ(cg.sector_count, 1u);
}

TEST_F(ChunkGraphTest, SectorKeyWithThirdByteYieldsNothing)
{
    add(0, 0);
    // The list has room for one entry only, which is enough because a refused key must write
    // nothing at all.
    ChunkPos list[1] = {{77, 77, 77}};
    i32 index = -5;
    u8 generated = 7;
    EXPECT_EQ(chunk_graph_get_sector(&cg, SectorKey{0, 0, 1}, &index, list, nullptr, &generated), 0u);
    EXPECT_EQ(chunk_graph_get_sector(&cg, SectorKey{3, 3, -1}, &index, list, nullptr, &generated), 0u);
    // A refused key leaves the outputs as they were, unlike the chunk lookups, which set them to
    // -1. Callers have to test the returned count before they read the index.
    EXPECT_EQ(index, -5);
    EXPECT_EQ(generated, 7);
    EXPECT_EQ(list[0].x, 77);
    EXPECT_EQ(chunk_graph_ensure_sector(&cg, SectorKey{3, 3, 2}, &generated), -1);
    EXPECT_EQ(cg.sector_count, 1u);
}

TEST_F(ChunkGraphTest, GetChunkOfStoredSectorAndChunksThatCannotExist)
{
    add(0, 0);
    i32 s = add(-1, -1);
    // Positions that cannot exist must be turned down before any attempt to generate, as this
    // store has no generator. The generated flag is still written, as 0.
    struct {
        ChunkPos pos;
        bool exists;
    } cases[] = {
        {{-1, -1, 0}, true},   {{-8, -3, 7}, true},   {{-1, -1, 8}, false},
        {{-1, -1, -1}, false}, {{1024, 0, 0}, false}, {{0, -1025, 3}, false},
    };
    for (const auto& c : cases) {
        i32 ri = 9, si = 9, ci = 9;
        u8 generated = 7;
        u8* p = chunk_graph_get_chunk_ex(&cg, c.pos, &ri, &si, &ci, &generated);
        EXPECT_EQ(generated, 0) << c.pos.x << "," << c.pos.y << "," << c.pos.z;
        if (c.exists) {
            EXPECT_EQ(si, s);
            EXPECT_EQ(ri, chunk_graph_find_region(&cg, 0xFFFF));
            EXPECT_EQ(ci, (i32)chunk_graph_chunk_index(c.pos));
            EXPECT_EQ(p, chunk_graph_chunk_ptr(&cg, (u32)s, (u32)ci));
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(ri, -1);
            EXPECT_EQ(si, -1);
            EXPECT_EQ(ci, -1);
        }
        // The short form has to give the same pointer as the extended one, null included.
        EXPECT_EQ(chunk_graph_get_chunk(&cg, c.pos, &generated), p);
    }
    EXPECT_EQ(cg.sector_count, 2u);

    chunk_graph_chunk_ptr(&cg, (u32)s,
                          chunk_graph_chunk_index(ChunkPos{-2, -1, 4}))[chunk_graph_voxel_index(9, 8, 7)] =
        VOXEL_SNOW;
    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 generated = 7;
    EXPECT_EQ(chunk_graph_voxel_at(&cg, VoxelPos{-2, -1, 4, 9, 8, 7, 0}, &cache, &generated), VOXEL_SNOW);
    EXPECT_EQ(generated, 0);
    EXPECT_EQ(chunk_graph_voxel_at(&cg, VoxelPos{-2, -1, 4, 9, 8, 6, 0}, &cache, &generated), VOXEL_EMPTY);
    // Here a voxel that cannot exist reads as 0, whereas the cached query above answers -1. The
    // same holds for a local coordinate of 16.
    EXPECT_EQ(chunk_graph_voxel_at(&cg, VoxelPos{-2, -1, 8, 0, 0, 0, 0}, &cache, &generated), 0);
    EXPECT_EQ(chunk_graph_voxel_at(&cg, VoxelPos{-2, -1, 4, 16, 8, 7, 0}, &cache, &generated), 0);
    EXPECT_EQ(cg.sector_count, 2u);
}

// ---------------------------------------------------------------------------
// Generation (seed 0). Every generated sector costs real time in sanitizer
// builds, so these tests generate as few as they can.

namespace {

// The fixture owns the generator and the scratch stack, and the store only points at them.
// TearDown therefore frees the store first and the two things it uses afterwards.
class ChunkGraphGenTest : public ::testing::Test {
  protected:
    ProcgenMan* pm = nullptr;
    ScratchStack scratch;
    ChunkGraph cg;

    void SetUp() override
    {
        voxel_types_init();
        pm = (ProcgenMan*)calloc(1, sizeof(ProcgenMan));
        procgen_man_init(pm);
        procgen_man_seed(pm, 0);
        scratch_stack_init(&scratch);
        chunk_graph_init(&cg, pm, nullptr);
        // The scratch stack is not passed to the init call, so it has to be set before the first
        // request that generates; without it generating ends the process.
        cg.scratch = &scratch;
    }
    void TearDown() override
    {
        chunk_graph_free(&cg);
        scratch_stack_free(&scratch);
        procgen_man_free(pm);
        free(pm);
    }
};

bool all_empty(const u8* voxels)
{
    for (u32 i = 0; i < CHUNK_VOXELS; i++)
        if (voxels[i] != VOXEL_EMPTY)
            return false;
    return true;
}

// 64-bit FNV-1a: xor in a byte, then multiply. The order of the bytes counts, so voxels that
// merely trade places change the result as well.
u64 hash_bytes(const u8* bytes, u64 n)
{
    u64 h = 0xCBF29CE484222325ull;
    for (u64 i = 0; i < n; i++)
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

} // namespace

TEST_F(ChunkGraphGenTest, NewSectorGivesOnlyItsNonEmptyChunks)
{
    // An odd push first: the column arrays must still come out aligned, and
    // the stack must come back to where it was.
    scratch_stack_push(&scratch, 3);
    u64 used = scratch.used;
    u64 depth = scratch.depth;

    // Neither fill value is one that a reported chunk would leave behind, so untouched entries
    // past the last reported chunk can be recognised.
    std::vector<ChunkPos> list(SECTOR_CHUNKS, ChunkPos{-1, -1, -1});
    std::vector<u8> voxels(SECTOR_BLOCK_BYTES, 0xAB);
    i32 index = -5;
    u8 generated = 0;
    testing::internal::CaptureStdout();
    u32 n = chunk_graph_get_sector(&cg, SectorKey{0, -1, 0}, &index, list.data(), voxels.data(), &generated);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    // Whatever generation pushes it must pop again, leaving both the byte count and the nesting
    // depth as they were.
    EXPECT_EQ(scratch.used, used);
    EXPECT_EQ(scratch.depth, depth);
    scratch_stack_pop(&scratch);

    ASSERT_EQ(index, 0);
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(cg.region_count, 1u);
    EXPECT_EQ(cg.region_keys[0], 0xFF00);
    // Every chunk of levels 0 to 2 comes first, in index order; a few higher
    // ones follow (the sea lies at level 2, the land above it).
    ASSERT_GT(n, 192u);
    ASSERT_LT(n, 512u);
    std::vector<bool> listed(SECTOR_CHUNKS, false);
    u32 previous = 0;
    for (u32 i = 0; i < n; i++) {
        u32 c = chunk_graph_chunk_index(list[i]);
        ASSERT_TRUE(same_pos(list[i], chunk_graph_chunk_pos(&cg, 0, c))) << i;
        // In the first three levels no chunk is skipped, so list position and chunk index agree.
        // Above them gaps appear and the indexes only have to rise.
        if (i < 192) {
            ASSERT_EQ(c, i);
        } else {
            ASSERT_GT(c, previous) << i;
        }
        previous = c;
        listed[c] = true;
        // The voxels are packed by list position, not by chunk index: entry i starts at i * 4096
        // even when it describes a chunk with a higher index.
        ASSERT_EQ(0, memcmp(&voxels[(u64)i * CHUNK_VOXELS], chunk_graph_chunk_ptr(&cg, 0, c), CHUNK_VOXELS))
            << i;
    }
    // Chunks left out of the reply hold nothing; those in it above level 2
    // hold something.
    for (u32 c = 192; c < SECTOR_CHUNKS; c++)
        EXPECT_EQ(all_empty(chunk_graph_chunk_ptr(&cg, 0, c)), !listed[c]) << c;
    for (u32 c = 0; c < 192; c++)
        EXPECT_FALSE(all_empty(chunk_graph_chunk_ptr(&cg, 0, c))) << c;
    // Nothing was written past the chunks it reported.
    EXPECT_EQ(voxels[(u64)n * CHUNK_VOXELS], 0xAB);
    EXPECT_EQ(list[n].z, -1);

    // The second request finds the stored sector: all 512 chunks.
    std::vector<u8> again(SECTOR_BLOCK_BYTES);
    generated = 7;
    // The reply for a stored sector is not filtered, so the same key now returns more chunks than
    // when it was generated. The generated flag tells the two forms apart.
    EXPECT_EQ(chunk_graph_get_sector(&cg, SectorKey{0, -1, 0}, &index, list.data(), again.data(), &generated),
              512u);
    EXPECT_EQ(generated, 0);
    EXPECT_EQ(0, memcmp(again.data(), cg.blocks[0], SECTOR_BLOCK_BYTES));
    EXPECT_EQ(cg.sector_count, 1u);
    // Generation flags nothing for saving or water.
    EXPECT_EQ(cg.modified_chunk_count, 0u);
    EXPECT_EQ(cg.sector_active[0], 0);
    EXPECT_EQ(cg.region_unsaved[0], 0);
}

TEST_F(ChunkGraphGenTest, ChunkAndVoxelRequestsGenerateTheirSectorOnce)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 generated = 0;
    // Level 0 is lava under slate, always: its bottom voxel is lava.
    EXPECT_EQ(chunk_graph_voxel_at(&cg, VoxelPos{-3, -3, 0, 5, 6, 0, 0}, &cache, &generated), VOXEL_LAVA);
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(cg.sector_count, 1u);
    EXPECT_EQ(chunk_graph_voxel_at(&cg, VoxelPos{-3, -3, 0, 5, 6, 15, 0}, &cache, &generated), VOXEL_SLATE);
    EXPECT_EQ(generated, 0);

    i32 r = 9, s = 9, c = 9;
    // Chunk (-4, -2) lies in sector (-1, -1), like chunk (-3, -3) above, so the sector made for
    // the voxel request answers this one too.
    u8* chunk = chunk_graph_get_chunk_ex(&cg, ChunkPos{-4, -2, 1}, &r, &s, &c, &generated);
    EXPECT_EQ(generated, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c, (i32)chunk_graph_chunk_index(ChunkPos{-4, -2, 1}));
    EXPECT_EQ(chunk, chunk_graph_chunk_ptr(&cg, 0, (u32)c));
    EXPECT_EQ(cg.sector_count, 1u);
    EXPECT_EQ(scratch.used, 0u);
}

TEST_F(ChunkGraphGenTest, StartAreaOnceAndOnDemandSectorsAgree)
{
    testing::internal::CaptureStdout();
    chunk_graph_generate_start_area(&cg);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    EXPECT_EQ(scratch.used, 0u);
    EXPECT_EQ(scratch.depth, 0u);

    ASSERT_EQ(cg.sector_count, 64u);
    ASSERT_EQ(cg.region_count, 4u);
    // The four regions around the origin, in the order they are generated: (-1, -1), (-1, 0), (0,
    // -1), (0, 0). Together they cover sectors -4 to 3 on both axes.
    const RegionKey regions[4] = {0xFFFF, 0x00FF, 0xFF00, 0x0000};
    for (u32 r = 0; r < 4; r++) {
        EXPECT_EQ(cg.region_keys[r], regions[r]);
        i32 rx = chunk_graph_region_x(regions[r]);
        i32 ry = chunk_graph_region_y(regions[r]);
        // Sectors of a region row by row.
        for (u32 i = 0; i < 16; i++) {
            // Entry i of a region is column i & 3 and row i >> 2. Entry 6 of region (-1, -1) is
            // column 2, row 1, hence sector (-4 + 2, -4 + 1) = (-2, -3).
            SectorKey k = cg.sector_keys[r * 16 + i];
            EXPECT_EQ(k.sx, rx * 4 + (i32)(i & 3)) << r << "/" << i;
            EXPECT_EQ(k.sy, ry * 4 + (i32)(i >> 2)) << r << "/" << i;
            EXPECT_EQ(k.sz, 0);
        }
    }
    // Copies the block pointers, so that a block which was replaced by an identical one would be
    // noticed as well as changed contents.
    std::vector<u8*> blocks(cg.blocks, cg.blocks + 64);
    std::vector<u64> hashes;
    for (u32 s = 0; s < 64; s++)
        hashes.push_back(hash_bytes(cg.blocks[s], SECTOR_BLOCK_BYTES));

    // Generating it again does nothing.
    chunk_graph_generate_start_area(&cg);
    chunk_graph_generate_region(&cg, 0x0000);
    EXPECT_EQ(cg.sector_count, 64u);
    EXPECT_EQ(cg.region_count, 4u);
    for (u32 s = 0; s < 64; s++) {
        EXPECT_EQ(cg.blocks[s], blocks[s]);
        EXPECT_EQ(hash_bytes(cg.blocks[s], SECTOR_BLOCK_BYTES), hashes[s]) << s;
    }

    // The same sector asked for alone by a fresh store and generator comes out
    // byte for byte as it did inside its region.
    ProcgenMan* fresh = (ProcgenMan*)calloc(1, sizeof(ProcgenMan));
    procgen_man_init(fresh);
    procgen_man_seed(fresh, 0);
    ChunkGraph other;
    chunk_graph_init(&other, fresh, nullptr);
    // Both stores can share one scratch stack because they generate one after the other and leave
    // it empty in between.
    other.scratch = &scratch;
    i32 index = -1;
    chunk_graph_get_sector(&other, SectorKey{2, -3, 0}, &index, nullptr, nullptr, nullptr);
    // Sector (2, -3) was the 39th one made in the start area: third region, entry 6. Equality with
    // a lone sector shows that the result depends neither on the sectors made before it nor on
    // state left in the generator.
    i32 in_area = chunk_graph_find_sector_xy(&cg, 2, -3);
    ASSERT_GE(in_area, 0);
    EXPECT_EQ(0, memcmp(other.blocks[index], cg.blocks[in_area], SECTOR_BLOCK_BYTES));
    chunk_graph_free(&other);
    procgen_man_free(fresh);
    free(fresh);
}

// What may leave memory, least recently used first: a regenerable sector
// alone, a region whose edits are all saved whole (an edit's chunk still
// flagged for the water step included); never a region of unsaved edits or
// of water that may move, nor a kept one.
TEST_F(ChunkGraphGenTest, TheLeastRecentlyUsedOfWhatMayLeaveGoesFirst)
{
    // STILL clears the active flags. EDIT_NOT_STEPPED keeps them on a chunk that holds no water,
    // and MAY_MOVE keeps them on a chunk that does.
    enum Water {
        STILL,
        EDIT_NOT_STEPPED,
        MAY_MOVE
    };
    struct Setup {
        SectorKey key;
        bool edited;
        bool saved;
        Water water;
    } sectors[] = {
        {{8, 8, 0}, true, true, EDIT_NOT_STEPPED}, // region (2, 2), saved: goes whole
        {{9, 8, 0}, false, true, STILL},           // its unedited neighbour
        {{24, 24, 0}, false, false, STILL},        // region (6, 6): regenerable
        {{16, 16, 0}, true, false, STILL},         // region (4, 4): unsaved edits
        {{32, 32, 0}, true, true, MAY_MOVE},       // region (8, 8): saved, water in an active chunk
        {{40, 40, 0}, false, false, STILL},        // region (10, 10): kept
    };
    for (const Setup& s : sectors) {
        i32 index = chunk_graph_add_sector(&cg, s.key);
        i32 region = chunk_graph_find_region(&cg, chunk_graph_region_key(s.key));
        // Marking also sets the active and unsaved flags, so it has to come before the steps below
        // that clear them for some of the sectors.
        if (s.edited)
            chunk_graph_mark_chunk_changed(&cg, region, index, 5);
        if (s.water == MAY_MOVE)
            chunk_graph_chunk_ptr(&cg, (u32)index, 5)[100] = VOXEL_WATER;
        // With its active flags cleared, the edited sector (16, 16) can be held back by its
        // unsaved edits alone and not by water.
        if (s.water == STILL) {
            cg.sector_active[index] = 0;
            memset(cg.chunk_active[index], 0, SECTOR_CHUNKS);
        }
        if (s.saved)
            chunk_graph_set_region_unsaved(&cg, region, 0);
    }
    // One bit for each possible region key, 8192 bytes in all. Sector (40, 40) lies in region (10,
    // 10), key 0x0A0A = 2570, which is bit 2 of byte 321.
    u8 kept[65536 / 8] = {};
    RegionKey kept_key = chunk_graph_region_key(SectorKey{40, 40, 0});
    kept[kept_key / 8] |= (u8)(1 << (kept_key % 8));
    // Used in the table's order, but for the kept sector: the oldest of all.
    cg.sector_used[chunk_graph_find_sector(&cg, {40, 40, 0})] = 0;

    // The result counts sectors, not regions: the edited sector and its unedited neighbour leave
    // together. The kept sector was used longer ago, yet it is passed over.
    EXPECT_EQ(chunk_graph_evict_least_used(&cg, kept), 2u);
    const RegionKey saved = chunk_graph_region_key(SectorKey{8, 8, 0});
    EXPECT_TRUE(chunk_graph_region_on_disk(&cg, saved));
    EXPECT_EQ(chunk_graph_region_read_sectors(&cg, saved), 1u) << "its file holds the edited sector alone";
    EXPECT_EQ(chunk_graph_find_sector(&cg, {9, 8, 0}), -1);
    // Three sectors were modified at first; the evicted one no longer counts, which leaves (16,
    // 16) and (32, 32).
    EXPECT_EQ(cg.modified_sector_count, 2u);
    EXPECT_EQ(chunk_graph_evict_least_used(&cg, kept), 1u);
    EXPECT_EQ(chunk_graph_find_sector(&cg, {24, 24, 0}), -1);
    // With nothing left that may go, the call returns 0 and removes nothing, so a caller freeing
    // memory in a loop has to stop there.
    EXPECT_EQ(chunk_graph_evict_least_used(&cg, kept), 0u);
    EXPECT_EQ(cg.sector_count, 3u);
    // A null bitmap keeps nothing, so the sector at (40, 40) becomes an ordinary candidate. The
    // other two are still held by unsaved edits and by water.
    EXPECT_EQ(chunk_graph_evict_least_used(&cg, nullptr), 1u) << "the kept sector, once no longer kept";
}

TEST_F(ChunkGraphGenTest, RegionWithASectorAlreadyPresentIsNotCompleted)
{
    // Sector (5, 4) belongs to region (1, 1), the one asked for below. Finding it there makes the
    // region call return without adding the other 15 sectors.
    chunk_graph_ensure_sector(&cg, SectorKey{5, 4, 0}, nullptr);
    ASSERT_EQ(cg.sector_count, 1u);
    chunk_graph_generate_region(&cg, chunk_graph_region_key_xy(1, 1));
    EXPECT_EQ(cg.sector_count, 1u);
    EXPECT_EQ(cg.region_count, 1u);
}

TEST_F(ChunkGraphGenTest, RegionsBeyondTheKeyableRangeAreNotGenerated)
{
    // rx = 32 would give sector x 128.., which wraps onto sector -128.
    const RegionKey keys[] = {chunk_graph_region_key_xy(32, 0), chunk_graph_region_key_xy(0, -33),
                              chunk_graph_region_key_xy(-128, 127)};
    for (RegionKey key : keys)
        chunk_graph_generate_region(&cg, key);
    EXPECT_EQ(cg.sector_count, 0u);
    EXPECT_EQ(cg.region_count, 0u);
}

TEST_F(ChunkGraphGenTest, GeneratingWithoutScratchStackEndsTheProcess)
{
    cg.scratch = nullptr;
    // The call runs in a child process, so its exit does not end the test run and the store in
    // this process stays as it was for TearDown.
    EXPECT_EXIT(chunk_graph_ensure_sector(&cg, SectorKey{0, 0, 0}, nullptr), testing::ExitedWithCode(1), "");
}
