// Saving and loading on one thread, in a temporary folder on the disk that
// holds /tmp: the first save of a new world, saves after edits of N chunks,
// saves with nothing unsaved, loads of the start area and of 16 regions
// (generation apart), and per file kind the bytes on disk against a bare
// LZ4 block of the same payload.
#include "save/qb_server_save_file.h"
#include "save/qb_server_save_region.h"
#include "support/save_folder.h"
#include "support/save_world.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Scratch {
    ScratchStack stack;
    Scratch()
    {
        scratch_stack_init(&stack);
    }
    ~Scratch()
    {
        scratch_stack_free(&stack);
    }
};

u64 folder_bytes(const char* suffix = "")
{
    u64 n = 0;
    for (const auto& e : std::filesystem::directory_iterator("save0")) {
        std::string name = e.path().filename().string();
        if (name.size() >= strlen(suffix) &&
            name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0)
            n += e.file_size();
    }
    return n;
}

void edit(ChunkGraph* cg, ChunkPos pos)
{
    i32 region = -1;
    i32 sector = -1;
    i32 chunk = -1;
    u8 generated = 0;
    u8* voxels = chunk_graph_get_chunk_ex(cg, pos, &region, &sector, &chunk, &generated);
    voxels[0] ^= 1;
    chunk_graph_mark_chunk_changed(cg, region, sector, chunk);
}

// The n-th of the chunks edited outside the start area: regions 1, 2, ... in
// x, all of a region's chunks before the next.
ChunkPos outside_chunk(u32 i)
{
    u32 region = i / REGION_CHUNKS;
    u32 c = i % REGION_CHUNKS;
    return ChunkPos{(i16)(32 * (1 + region) + c % 32), (i16)(c / 32 % 32), (i16)(c / 1024)};
}

void set_counters(benchmark::State& state, u64 payload)
{
    state.counters["payload_bytes"] = (double)payload;
    state.counters["disk_bytes"] = (double)folder_bytes();
}

// ---------------------------------------------------------------------------

void BM_FirstSaveOfANewWorld(benchmark::State& state)
{
    SaveFolder folder;
    Scratch scratch;
    auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
    w->load();
    u64 payload = chunk_graph_serialize_modified(w->cg(), nullptr, 0) + 4 * 8;
    for (auto _ : state) {
        chunk_graph_mark_all_unsaved(w->cg());
        benchmark::DoNotOptimize(save_man_save(&w->save));
    }
    set_counters(state, payload);
}
BENCHMARK(BM_FirstSaveOfANewWorld)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// N edited chunks outside the start area of a saved world: only their
// regions' files, the content and world files are written.
void BM_SaveAfterEdits(benchmark::State& state)
{
    SaveFolder folder;
    Scratch scratch;
    auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
    w->load();
    save_man_save(&w->save);
    u32 n = (u32)state.range(0);
    for (u32 i = 0; i < n; i++)
        edit(w->cg(), outside_chunk(i));
    save_man_save(&w->save);
    for (auto _ : state) {
        for (u32 i = 0; i < n; i++)
            edit(w->cg(), outside_chunk(i));
        benchmark::DoNotOptimize(save_man_save(&w->save));
    }
    // The files each save writes: the edited regions' and the world file.
    u64 written = std::filesystem::file_size("save0/mirbo.world");
    for (u32 r = 0; r <= (n - 1) / REGION_CHUNKS; r++)
        written += std::filesystem::file_size("save0/region_" + std::to_string(1 + r) + "_0.chunks");
    state.counters["written_bytes"] = (double)written;
    state.counters["chunks"] = n;
}
BENCHMARK(BM_SaveAfterEdits)->Arg(1)->Arg(64)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);

// One edit in a start region of a loaded world: every chunk of a loaded
// region is stored, so its whole file is written again.
void BM_SaveAfterOneEditInALoadedRegion(benchmark::State& state)
{
    SaveFolder folder;
    Scratch scratch;
    {
        auto first = std::make_unique<SaveTestWorld>(&scratch.stack);
        first->load();
        save_man_save(&first->save);
    }
    auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
    w->load();
    for (auto _ : state) {
        edit(w->cg(), ChunkPos{5, 5, 3});
        benchmark::DoNotOptimize(save_man_save(&w->save));
    }
    state.counters["region_file_bytes"] = (double)std::filesystem::file_size("save0/region_0_0.chunks");
}
BENCHMARK(BM_SaveAfterOneEditInALoadedRegion)->Unit(benchmark::kMillisecond);

// Nothing unsaved: the world file and one content file per bucket.
void BM_SaveWithNothingUnsaved(benchmark::State& state)
{
    SaveFolder folder;
    Scratch scratch;
    auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
    w->load();
    for (i64 b = 0; b < state.range(0); b++) {
        RegionKey key = chunk_graph_region_key_xy((i8)(b % 8), (i8)(b / 8));
        for (u32 m = 0; m < 20; m++) {
            MirboRecord mob = {};
            mob.id = (u32)(b * 100 + m + 1);
            mob.kind = 1;
            mob.pos = VoxelPos{(i16)(chunk_graph_region_x(key) * 32 + (i16)m),
                               (i16)(chunk_graph_region_y(key) * 32),
                               5,
                               1,
                               1,
                               1,
                               0};
            mob_man_add(&w->mobs, mob);
        }
    }
    save_man_save(&w->save);
    for (auto _ : state)
        benchmark::DoNotOptimize(save_man_save(&w->save));
    state.counters["buckets"] = (double)state.range(0);
}
BENCHMARK(BM_SaveWithNothingUnsaved)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// Loading a saved world: the start area alone, and 16 regions (the start
// area and 12 more stored whole; those away from the mirbo stay on disk).
// The chunk files fill every sector of their regions, so no sector is
// generated.
void BM_Load(benchmark::State& state)
{
    SaveFolder folder;
    Scratch scratch;
    {
        auto first = std::make_unique<SaveTestWorld>(&scratch.stack);
        first->load();
        u32 extra = (u32)state.range(0) - 4;
        for (u32 r = 0; r < extra; r++) {
            RegionKey key = chunk_graph_region_key_xy((i8)(1 + r % 4), (i8)(r / 4));
            chunk_graph_generate_region(first->cg(), key);
        }
        chunk_graph_mark_all_modified(first->cg());
        chunk_graph_mark_all_unsaved(first->cg());
        save_man_save(&first->save);
    }
    for (auto _ : state) {
        auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
        w->load();
        benchmark::DoNotOptimize(w->cg()->sector_count);
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["regions"] = (double)state.range(0);
}
BENCHMARK(BM_Load)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// A saved region out of memory, each of its 16 sectors edited in N chunks:
// the region's file as the budget left it.
struct RegionOnDisk {
    SaveFolder folder;
    Scratch scratch;
    std::unique_ptr<SaveTestWorld> w;
    static constexpr RegionKey KEY = 0x0505;

    explicit RegionOnDisk(u32 chunks_per_sector)
    {
        w = std::make_unique<SaveTestWorld>(&scratch.stack);
        procgen_man_seed(&w->world.procgen, 0);
        for (u32 i = 0; i < 16; i++) {
            SectorKey key = chunk_graph_region_sector_key(KEY, i);
            for (u32 c = 0; c < chunks_per_sector; c++)
                edit(w->cg(), chunk_graph_sector_chunk_pos(key, SECTOR_CHUNKS - 1 - c));
        }
        clear_water();
        save_man_save(&w->save);
        evict();
    }
    // No water moves in the region: the edits' flags as the water step
    // leaves them.
    void clear_water()
    {
        ChunkGraph* cg = w->cg();
        for (u64 s = 0; s < cg->sector_count; s++) {
            cg->sector_active[s] = 0;
            memset(cg->chunk_active[s], 0, SECTOR_CHUNKS);
        }
    }
    void evict()
    {
        chunk_graph_evict_region(w->cg(), (u32)chunk_graph_find_region(w->cg(), KEY));
    }
};

// The model thread's share of a region read back by a worker: the file's
// lines and installing its sectors (what a step spends on a finished
// read-back job). The worker's share runs between iterations, untimed, so
// the count is fixed.
void BM_RegionReadBackInstall(benchmark::State& state)
{
    RegionOnDisk region((u32)state.range(0));
    ChunkGraph* cg = region.w->cg();
    for (auto _ : state) {
        state.PauseTiming();
        RegionReadback rb = {};
        rb.seed = region.w->world.procgen.seed;
        chunk_graph_prepare_region_read(cg, RegionOnDisk::KEY, &rb.sectors);
        save_region_read(&rb, &region.w->world.procgen, &region.scratch.stack);
        state.ResumeTiming();
        save_man_install_region(&region.w->save, &rb);
        chunk_graph_release_region_read(cg, &rb.sectors, rb.sectors.count);
        state.PauseTiming();
        save_region_readback_free(&rb);
        region.evict();
        state.ResumeTiming();
    }
    state.counters["sectors"] = 16;
    state.counters["chunks_per_sector"] = (double)state.range(0);
}
BENCHMARK(BM_RegionReadBackInstall)->Arg(1)->Arg(512)->Iterations(20)->Unit(benchmark::kMicrosecond);

// The worker's share: reading, unpacking, generating the region's edited
// sectors and applying their records.
void BM_RegionReadBackWorker(benchmark::State& state)
{
    RegionOnDisk region((u32)state.range(0));
    ChunkGraph* cg = region.w->cg();
    for (auto _ : state) {
        RegionReadback rb = {};
        rb.seed = region.w->world.procgen.seed;
        chunk_graph_prepare_region_read(cg, RegionOnDisk::KEY, &rb.sectors);
        save_region_read(&rb, &region.w->world.procgen, &region.scratch.stack);
        benchmark::DoNotOptimize(rb.sectors.count);
        state.PauseTiming();
        chunk_graph_release_region_read(cg, &rb.sectors, 0);
        save_region_readback_free(&rb);
        state.ResumeTiming();
    }
    state.counters["sectors"] = 16;
    state.counters["chunks_per_sector"] = (double)state.range(0);
}
BENCHMARK(BM_RegionReadBackWorker)->Arg(1)->Arg(512)->Iterations(10)->Unit(benchmark::kMillisecond);

// The generation a load spares: the start area of a new world.
void BM_GenerateStartArea(benchmark::State& state)
{
    Scratch scratch;
    for (auto _ : state) {
        auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
        procgen_man_seed(&w->world.procgen, 0);
        chunk_graph_generate_start_area(w->cg());
        benchmark::DoNotOptimize(w->cg()->sector_count);
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GenerateStartArea)->Unit(benchmark::kMillisecond);

// The parts of a first save, apart: serialising the four start regions,
// compressing their payloads, and unpacking them again.
void BM_FirstSaveParts(benchmark::State& state)
{
    Scratch scratch;
    auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
    procgen_man_seed(&w->world.procgen, 0);
    chunk_graph_generate_start_area(w->cg());
    chunk_graph_mark_all_modified(w->cg());
    u64 region_bytes = 8 + chunk_graph_serialize_region(w->cg(), 0, nullptr, 0);
    std::vector<u8> payload(region_bytes);
    std::vector<u8> block(LZ4_compressBound((int)region_bytes));
    std::vector<u8> back(region_bytes);
    double serialise = 0, compress = 0, decompress = 0;
    for (auto _ : state) {
        for (RegionKey key : START_AREA_REGIONS) {
            auto t0 = std::chrono::steady_clock::now();
            chunk_graph_serialize_region(w->cg(), key, payload.data() + 8, region_bytes - 8);
            auto t1 = std::chrono::steady_clock::now();
            int l = LZ4_compress_default((const char*)payload.data(), (char*)block.data(), (int)region_bytes,
                                         (int)block.size());
            auto t2 = std::chrono::steady_clock::now();
            LZ4_decompress_safe((const char*)block.data(), (char*)back.data(), l, (int)region_bytes);
            auto t3 = std::chrono::steady_clock::now();
            serialise += std::chrono::duration<double, std::milli>(t1 - t0).count();
            compress += std::chrono::duration<double, std::milli>(t2 - t1).count();
            decompress += std::chrono::duration<double, std::milli>(t3 - t2).count();
        }
    }
    double n = (double)state.iterations();
    state.counters["serialise_ms"] = serialise / n;
    state.counters["lz4_ms"] = compress / n;
    state.counters["decompress_ms"] = decompress / n;
}
BENCHMARK(BM_FirstSaveParts)->Unit(benchmark::kMillisecond);

// Per file kind: the bytes on disk over a bare LZ4 block of the same
// payload (the 16-byte header keeps it just above 1).
void BM_FileKindOverhead(benchmark::State& state)
{
    SaveFolder folder;
    Scratch scratch;
    auto w = std::make_unique<SaveTestWorld>(&scratch.stack);
    w->load();
    for (u32 m = 0; m < 40; m++) {
        MirboRecord mob = {};
        mob.id = m + 1;
        mob.kind = (u8)(m % 6 + 1);
        mob.pos = VoxelPos{(i16)m, 3, 5, 1, 2, 3, 0};
        mob_man_add(&w->mobs, mob);
    }
    save_man_save(&w->save);
    std::map<std::string, std::pair<double, double>> kinds;
    for (auto _ : state) {
        kinds.clear();
        for (const auto& e : std::filesystem::directory_iterator("save0")) {
            std::string path = e.path().string();
            SaveBuffer payload = {};
            u64 n = 0;
            if (save_file_load(path.c_str(), LZ4_MAX_INPUT_SIZE, &payload, &n).reason)
                continue;
            std::vector<u8> block(LZ4_compressBound((int)n));
            int bare = LZ4_compress_default((const char*)payload.bytes, (char*)block.data(), (int)n,
                                            (int)block.size());
            save_buffer_free(&payload);
            std::string kind = e.path().extension().string();
            kinds[kind].first += (double)e.file_size();
            kinds[kind].second += (double)bare;
        }
    }
    for (const auto& [kind, sizes] : kinds)
        state.counters["disk_over_lz4" + kind] = sizes.first / sizes.second;
}
BENCHMARK(BM_FileKindOverhead)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
