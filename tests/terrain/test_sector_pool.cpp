// The generator workers make what the model thread makes: the same sector
// bytes and non-empty chunks for every key, whichever worker took it and in
// whatever order the jobs finished, and the same start area in the same
// table order.
#include "base/qb_containers.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_sector_pool.h"
#include "voxel/qb_voxel_types.h"

#include "terrain/generation_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

static const u32 TEST_WORKERS = 3;

// A store that generates inline, or through a pool when one is given.
struct Store {
    SeededGenerator gen;
    ScratchStack scratch{};
    ChunkGraph cg{};

    Store(u64 seed, SectorPool* pool) : gen(seed)
    {
        voxel_types_init();
        scratch_stack_init(&scratch);
        chunk_graph_init(&cg, gen.get(), nullptr);
        cg.scratch = &scratch;
        cg.pool = pool;
    }
    ~Store()
    {
        chunk_graph_free(&cg);
        scratch_stack_free(&scratch);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The inline sector and its non-empty chunk flags.
    std::vector<u8> sector(SectorKey key, std::vector<u8>* nonempty)
    {
        std::vector<ChunkPos> list(SECTOR_CHUNKS);
        i32 index = -1;
        u32 n = chunk_graph_get_sector(&cg, key, &index, list.data(), nullptr, nullptr);
        nonempty->assign(SECTOR_CHUNKS, 0);
        for (u32 i = 0; i < n; i++)
            (*nonempty)[chunk_graph_chunk_index(list[i])] = 1;
        const u8* block = chunk_graph_chunk_ptr(&cg, (u32)index, 0);
        return std::vector<u8>(block, block + SECTOR_BLOCK_BYTES);
    }
};

struct Pool {
    SectorPool pool{};
    explicit Pool(u32 workers)
    {
        sector_pool_init(&pool, workers, nullptr);
    }
    ~Pool()
    {
        sector_pool_free(&pool);
    }
};

// A sector holding a site of each biome: for each biome, the first region
// (scanning rows of regions outward from the origin) whose cell has a site
// of it, and the sector under that site.
std::vector<SectorKey> sectors_of_every_biome(ProcgenMan* pm)
{
    std::vector<SectorKey> keys;
    for (u8 biome = 1; biome <= BIOME_COUNT; biome++) {
        bool found = false;
        for (i32 ry = -8; ry < 8 && !found; ry++) {
            for (i32 rx = -8; rx < 8 && !found; rx++) {
                const BiomeCell* cell =
                    procgen_man_generate_cell(pm, chunk_graph_region_key_xy((i8)rx, (i8)ry));
                for (u32 s = 0; s < cell->count && !found; s++) {
                    if (cell->sites[s].biome != biome)
                        continue;
                    keys.push_back(SectorKey{(i8)(rx * 4 + cell->sites[s].x / 4),
                                             (i8)(ry * 4 + cell->sites[s].y / 4), 0});
                    found = true;
                }
            }
        }
        EXPECT_TRUE(found) << "no site of biome " << (int)biome;
    }
    return keys;
}

std::string key_text(SectorKey key)
{
    return "(" + std::to_string(key.sx) + ", " + std::to_string(key.sy) + ")";
}

} // namespace

TEST(SectorPool, SectorsEqualInlineGenerationForEveryKind)
{
    for (u64 seed : {0ull, 0x5EEDull}) {
        SeededGenerator cells(seed);
        std::vector<SectorKey> keys = {
            {127, 127, 0}, {-128, -128, 0}, {127, -128, 0}, {-128, 127, 0}, // world edges
            {3, 0, 0},     {4, 0, 0},       {-1, -1, 0},    {0, -1, 0},     // region borders
            {-4, 3, 0},    {-5, -1, 0},     {31, -32, 0},
        };
        for (SectorKey key : sectors_of_every_biome(cells.get())) {
            bool listed = false;
            for (SectorKey k : keys)
                listed = listed || (k.sx == key.sx && k.sy == key.sy);
            if (!listed)
                keys.push_back(key);
        }

        Pool pool(TEST_WORKERS);
        std::vector<SectorJob> jobs(keys.size());
        for (u64 i = 0; i < keys.size(); i++) {
            jobs[i].key = keys[i];
            jobs[i].seed = seed;
            jobs[i].block = sector_pool_take_block(&pool.pool);
            memset(jobs[i].block, 0xCD, SECTOR_BLOCK_BYTES); // a reused block holds old bytes
            sector_pool_submit(&pool.pool, &jobs[i]);
        }
        sector_pool_wait_all(&pool.pool);
        std::vector<SectorJob*> finished(keys.size());
        ASSERT_EQ(sector_pool_take_finished(&pool.pool, finished.data(), keys.size()), keys.size());
        EXPECT_EQ(sector_pool_pending(&pool.pool), 0u);

        Store inline_store(seed, nullptr);
        for (const SectorJob& job : jobs) {
            std::vector<u8> nonempty;
            std::vector<u8> expected = inline_store.sector(job.key, &nonempty);
            SCOPED_TRACE("seed " + std::to_string(seed) + " sector " + key_text(job.key));
            EXPECT_EQ(memcmp(job.block, expected.data(), SECTOR_BLOCK_BYTES), 0);
            EXPECT_EQ(memcmp(job.nonempty, nonempty.data(), SECTOR_CHUNKS), 0);
            u32 count = 0;
            for (u8 flag : nonempty)
                count += flag;
            EXPECT_EQ(job.nonempty_count, count);
        }
        for (SectorJob& job : jobs)
            sector_pool_give_block(&pool.pool, job.block);
    }
}

TEST(SectorPool, StartAreaEqualsInlineGenerationInTableOrder)
{
    Pool pool(TEST_WORKERS);
    Store pooled(0, &pool.pool);
    Store alone(0, nullptr);
    chunk_graph_generate_start_area(&pooled.cg);
    chunk_graph_generate_start_area(&alone.cg);
    ASSERT_EQ(pooled.cg.sector_count, 64u);
    ASSERT_EQ(alone.cg.sector_count, 64u);
    for (u64 s = 0; s < 64; s++) {
        SectorKey a = pooled.cg.sector_keys[s];
        SectorKey b = alone.cg.sector_keys[s];
        ASSERT_TRUE(a.sx == b.sx && a.sy == b.sy) << "table entry " << s;
        EXPECT_EQ(memcmp(pooled.cg.blocks[s], alone.cg.blocks[s], SECTOR_BLOCK_BYTES), 0) << key_text(a);
    }
    ASSERT_EQ(pooled.cg.region_count, alone.cg.region_count);
    EXPECT_EQ(memcmp(pooled.cg.region_keys, alone.cg.region_keys, alone.cg.region_count * sizeof(u16)), 0);
    // A second time adds nothing, and no job is left behind.
    chunk_graph_generate_start_area(&pooled.cg);
    EXPECT_EQ(pooled.cg.sector_count, 64u);
    EXPECT_EQ(sector_pool_pending(&pool.pool), 0u);
}

TEST(SectorPool, RegionWithStoredSectorsAddsThemZeroed)
{
    Pool pool(TEST_WORKERS);
    Store pooled(0, &pool.pool);
    Store alone(0, nullptr);
    // A region whose one sector came on demand is not completed; a region
    // with stored sectors leaves those zeroed.
    u8 generated = 0;
    chunk_graph_ensure_sector(&pooled.cg, SectorKey{9, 9, 0}, &generated);
    chunk_graph_generate_region(&pooled.cg, chunk_graph_region_key(SectorKey{9, 9, 0}));
    EXPECT_EQ(pooled.cg.sector_count, 1u);
    const u16 stored = 0x8001;
    chunk_graph_generate_region_except(&pooled.cg, 0x0000, stored);
    chunk_graph_generate_region_except(&alone.cg, 0x0000, stored);
    ASSERT_EQ(pooled.cg.sector_count, 17u);
    for (u64 s = 0; s < 16; s++) {
        EXPECT_EQ(pooled.cg.sector_keys[s + 1].sx, alone.cg.sector_keys[s].sx);
        EXPECT_EQ(pooled.cg.sector_keys[s + 1].sy, alone.cg.sector_keys[s].sy);
        EXPECT_EQ(memcmp(pooled.cg.blocks[s + 1], alone.cg.blocks[s], SECTOR_BLOCK_BYTES), 0)
            << "sector " << s;
    }
}
