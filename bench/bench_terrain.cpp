// Terrain generation on one thread: a new sector of a prepared region, the
// preparation of a region (cells, Voronoi diagram, borders), the start area
// of a new world, and the column samplers and chunk fill on their own; and
// the store's lookups at its full size.
#include "base/qb_containers.h"
#include "math/qb_rand.h"
#include "terrain/qb_server_chunk_fill.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_height.h"
#include "terrain/qb_server_procgen_man.h"
#include "terrain/qb_server_sector_pool.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Generator {
    std::unique_ptr<ProcgenMan> pm{new ProcgenMan{}};
    Generator()
    {
        procgen_man_init(pm.get());
        procgen_man_seed(pm.get(), 0);
    }
    ~Generator()
    {
        procgen_man_free(pm.get());
    }
};

struct Store {
    ChunkGraph cg{};
    Store(ProcgenMan* pm, ScratchStack* scratch)
    {
        chunk_graph_init(&cg, pm, nullptr);
        cg.scratch = scratch;
    }
    ~Store()
    {
        chunk_graph_free(&cg);
    }
};

struct Scratch {
    ScratchStack stack{};
    Scratch()
    {
        scratch_stack_init(&stack);
    }
    ~Scratch()
    {
        scratch_stack_free(&stack);
    }
};

// Region keys walked by the sector and region benchmarks, all inside the world.
RegionKey region_number(u64 n)
{
    i8 rx = (i8)((i64)(n % 16) - 8);
    i8 ry = (i8)((i64)((n / 16) % 16) - 8);
    return chunk_graph_region_key_xy(rx, ry);
}

// One new sector per iteration, with or without the reply buffers of a
// sector request filled. Its region is prepared outside the timing
// (consecutive sectors of a region share the preparation), and the store is
// renewed every region so that memory stays bounded.
void generate_sectors(benchmark::State& state, bool fill_reply)
{
    Generator gen;
    Scratch scratch;
    std::unique_ptr<Store> store;
    std::vector<ChunkPos> list(fill_reply ? SECTOR_CHUNKS : 0);
    std::vector<u8> voxels(fill_reply ? SECTOR_VOXELS : 0);
    u64 n = 0;
    for (auto _ : state) {
        u64 in_region = n % 16;
        RegionKey region = region_number(n / 16);
        if (in_region == 0) {
            state.PauseTiming();
            store.reset();
            store.reset(new Store(gen.pm.get(), &scratch.stack));
            procgen_man_prepare_region(gen.pm.get(), region);
            state.ResumeTiming();
        }
        SectorKey key{(i8)(chunk_graph_region_x(region) * 4 + (i8)(in_region & 3)),
                      (i8)(chunk_graph_region_y(region) * 4 + (i8)(in_region >> 2)), 0};
        i32 sector = -1;
        u32 chunks = chunk_graph_get_sector(&store->cg, key, &sector, fill_reply ? list.data() : nullptr,
                                            fill_reply ? voxels.data() : nullptr, nullptr);
        benchmark::DoNotOptimize(chunks);
        n++;
    }
    state.counters["voxels/s"] =
        benchmark::Counter((f64)state.iterations() * (f64)SECTOR_VOXELS, benchmark::Counter::kIsRate);
}

void BM_GenerateSector(benchmark::State& state)
{
    generate_sectors(state, false);
}
BENCHMARK(BM_GenerateSector)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_GenerateSectorReply(benchmark::State& state)
{
    generate_sectors(state, true);
}
BENCHMARK(BM_GenerateSectorReply)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Preparing a region whose cells are cached already (the Voronoi diagram and
// the borders), and one whose nine cells are drawn first.
void BM_PrepareRegion(benchmark::State& state)
{
    Generator gen;
    const u64 regions = 32;
    for (u64 i = 0; i < regions; i++)
        procgen_man_prepare_region(gen.pm.get(), region_number(i));
    u64 n = 0;
    for (auto _ : state) {
        procgen_man_prepare_region(gen.pm.get(), region_number(n % regions));
        n++;
    }
}
BENCHMARK(BM_PrepareRegion)->Unit(benchmark::kMicrosecond);

void BM_PrepareNewRegion(benchmark::State& state)
{
    std::unique_ptr<Generator> gen;
    u64 n = 0;
    for (auto _ : state) {
        if (n % 64 == 0) {
            state.PauseTiming();
            gen.reset();
            gen.reset(new Generator);
            state.ResumeTiming();
        }
        // Every third region along a row: none of the nine cells is cached.
        i8 rx = (i8)((i64)(n % 64 % 8) * 3 - 12);
        i8 ry = (i8)((i64)(n % 64 / 8) * 3 - 12);
        procgen_man_prepare_region(gen->pm.get(), chunk_graph_region_key_xy(rx, ry));
        n++;
    }
}
BENCHMARK(BM_PrepareNewRegion)->Unit(benchmark::kMicrosecond);

// The start area of a new world: four regions, 64 sectors, from a freshly
// seeded generator, inline (workers 0) or by that many generator workers
// (started before the clock runs, as the server starts them before the load).
void BM_GenerateStartArea(benchmark::State& state)
{
    Scratch scratch;
    SectorPool pool = {};
    sector_pool_init(&pool, (u32)state.range(0), nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        auto gen = std::make_unique<Generator>();
        auto store = std::make_unique<Store>(gen->pm.get(), &scratch.stack);
        store->cg.pool = &pool;
        state.ResumeTiming();
        chunk_graph_generate_start_area(&store->cg);
        benchmark::DoNotOptimize(store->cg.sector_count);
        state.PauseTiming();
        store.reset();
        gen.reset();
        state.ResumeTiming();
    }
    sector_pool_free(&pool);
}
BENCHMARK(BM_GenerateStartArea)
    ->ArgNames({"workers"})
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Arg((i64)sector_pool_default_workers())
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The column samplers of one chunk column (256 voxel columns), with the
// biome pairs of a prepared region.
void BM_SampleChunkColumn(benchmark::State& state)
{
    Generator gen;
    RegionKey region = chunk_graph_region_key_xy(0, 0);
    procgen_man_prepare_region(gen.pm.get(), region);
    u8 ids[1024];
    f32 weights[1024];
    f32 heights[256], seconds[256], rocks[256], lavas[256];
    i16 cx = 0;
    for (auto _ : state) {
        for (u32 col = 0; col < 256; col++) {
            procgen_man_sample_biomes(gen.pm.get(), ids + col * 4, weights + col * 4,
                                      (i16)(cx * 16 + (i16)(col & 15)), (i16)(col >> 4));
        }
        procgen_man_sample_levels(gen.pm.get(), cx, 0, ids, weights, heights, seconds, rocks, lavas);
        benchmark::DoNotOptimize(heights);
        cx = (i16)((cx + 1) & 31);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_SampleChunkColumn)->Unit(benchmark::kMicrosecond);

// The fill of all eight chunks of one chunk column from its sampled values.
void BM_FillChunkColumn(benchmark::State& state)
{
    Generator gen;
    RegionKey region = chunk_graph_region_key_xy(0, 0);
    procgen_man_prepare_region(gen.pm.get(), region);
    const u32 columns = 32;
    std::vector<u8> ids(columns * 1024);
    std::vector<f32> weights(columns * 1024), heights(columns * 256), seconds(columns * 256),
        rocks(columns * 256), lavas(columns * 256);
    for (u32 c = 0; c < columns; c++) {
        for (u32 col = 0; col < 256; col++) {
            procgen_man_sample_biomes(gen.pm.get(), &ids[(c * 256 + col) * 4], &weights[(c * 256 + col) * 4],
                                      (i16)(c * 16 + (col & 15)), (i16)(col >> 4));
        }
        procgen_man_sample_levels(gen.pm.get(), (i16)c, 0, &ids[c * 1024], &weights[c * 1024],
                                  &heights[c * 256], &seconds[c * 256], &rocks[c * 256], &lavas[c * 256]);
    }
    std::vector<u8> voxels(8 * CHUNK_VOXELS);
    u32 c = 0;
    for (auto _ : state) {
        std::fill(voxels.begin(), voxels.end(), 0);
        for (i16 cz = 0; cz < 8; cz++) {
            ChunkPos pos{(i16)c, 0, cz};
            u8 filled = chunk_graph_generate_chunk(
                gen.pm.get(), &heights[c * 256], &seconds[c * 256], &rocks[c * 256], &lavas[c * 256],
                &ids[c * 1024], &weights[c * 1024], region, &pos, voxels.data() + (u64)cz * CHUNK_VOXELS);
            benchmark::DoNotOptimize(filled);
        }
        c = (c + 1) % columns;
    }
    state.SetItemsProcessed(state.iterations() * 8 * CHUNK_VOXELS);
}
BENCHMARK(BM_FillChunkColumn)->Unit(benchmark::kMicrosecond);

// A store of CHUNK_GRAPH_MAX_SECTORS sectors, keys (-32..31, -32..31) added
// row by row, whose blocks are never written: mmapped calloc memory stays
// untouched zero pages, so the full store costs page tables instead of 8 GiB.
// (Blocks freed earlier in the process would otherwise have raised malloc's
// mmap threshold and had it serve, and clear, these from its heap.)
struct FullStore {
    static const i32 SIDE = 64;
    ChunkGraph cg{};
    FullStore()
    {
        mallopt(M_MMAP_THRESHOLD, (int)(SECTOR_BLOCK_BYTES / 2));
        chunk_graph_init(&cg, nullptr, nullptr);
        for (i32 sy = -SIDE / 2; sy < SIDE / 2; sy++) {
            for (i32 sx = -SIDE / 2; sx < SIDE / 2; sx++) {
                u8* block = (u8*)calloc(1, SECTOR_BLOCK_BYTES);
                if (!block)
                    abort();
                chunk_graph_install_sector(&cg, SectorKey{(i8)sx, (i8)sy, 0}, block);
            }
        }
    }
    ~FullStore()
    {
        chunk_graph_free(&cg);
    }
};

static_assert(FullStore::SIDE * FullStore::SIDE == CHUNK_GRAPH_MAX_SECTORS);

const u32 LOOKUP_KEYS = 4096;

i8 random_stored_axis()
{
    return (i8)((i32)(rand15() % FullStore::SIDE) - FullStore::SIDE / 2);
}

// Random keys in the full store, or random ones beside it (x beyond its
// columns, y anywhere).
std::vector<SectorKey> lookup_keys(bool stored)
{
    std::vector<SectorKey> keys(LOOKUP_KEYS);
    for (SectorKey& k : keys) {
        if (stored)
            k = SectorKey{random_stored_axis(), random_stored_axis(), 0};
        else
            k = SectorKey{(i8)(FullStore::SIDE / 2 + (i32)(rand15() % (256 - FullStore::SIDE))),
                          (i8)(rand15() % 256), 0};
    }
    return keys;
}

void BM_FindSectorFullStore(benchmark::State& state)
{
    FullStore store;
    std::vector<SectorKey> keys = lookup_keys(state.range(0) != 0);
    u64 n = 0;
    i64 found = 0;
    for (auto _ : state) {
        i32 sector = chunk_graph_find_sector(&store.cg, keys[n % LOOKUP_KEYS]);
        benchmark::DoNotOptimize(sector);
        found += sector >= 0;
        n++;
    }
    if (found != (state.range(0) ? (i64)state.iterations() : 0))
        state.SkipWithError("a lookup answered wrong");
}
BENCHMARK(BM_FindSectorFullStore)->ArgNames({"stored"})->Arg(1)->Arg(0);

// Voxel queries of the movers: every one misses the caller's chunk cache and
// looks its chunk up, at random voxels of the full store.
void BM_VoxelAtCachedMissFullStore(benchmark::State& state)
{
    FullStore store;
    std::vector<VoxelPos> voxels(LOOKUP_KEYS);
    for (u32 i = 0; i < LOOKUP_KEYS; i++) {
        VoxelPos& p = voxels[i];
        do {
            p.cx = (i16)(random_stored_axis() * 8 + (i32)(rand15() % 8));
            p.cy = (i16)(random_stored_axis() * 8 + (i32)(rand15() % 8));
            p.cz = (i16)(rand15() % CHUNK_LEVELS);
        } while (i > 0 && p.cx == voxels[i - 1].cx && p.cy == voxels[i - 1].cy && p.cz == voxels[i - 1].cz);
        p.x = (i8)(rand15() % CHUNK_SIZE);
        p.y = (i8)(rand15() % CHUNK_SIZE);
        p.z = (i8)(rand15() % CHUNK_SIZE);
    }
    ChunkCache cache;
    chunk_cache_init(&cache);
    u64 n = 0;
    i64 invalid = 0;
    for (auto _ : state) {
        i8 v = chunk_graph_voxel_at_cached(&store.cg, voxels[n % LOOKUP_KEYS], &cache);
        benchmark::DoNotOptimize(v);
        invalid += v < 0;
        n++;
    }
    if (invalid)
        state.SkipWithError("a stored voxel was not found");
}
BENCHMARK(BM_VoxelAtCachedMissFullStore);

} // namespace

BENCHMARK_MAIN();
