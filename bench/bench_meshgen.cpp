// The chunk face mesher on one thread over prepared padded chunks (the
// typical set is every non-empty chunk of two seed-0 sectors, one of land and
// one of sea), and, with no goal, the corner-order tables, an ordered
// listing, a cloud ring and Poisson sampling with its triangulation.
#include "math/qb_rand.h"
#include "meshgen/qb_buffgen_chunk.h"
#include "meshgen/qb_buffgen_cloud.h"
#include "meshgen/qb_buffgen_scatter.h"
#include "meshgen/qb_chunk_order.h"
#include "noise/qb_noise.h"
#include "tools/qb_mesh_terrain.h"
#include "voxel/qb_voxel_types.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times the mesh generators on inputs that are made before the timed loops, so that setup stays
// out of the figures. For the face mesher, fixture() picks a set of padded chunks, and each
// iteration runs the whole set through one MesherArrays, whose output buffers are overwritten
// chunk after chunk. The other benchmarks follow the same pattern with buffers of their own,
// allocated once. Results go through DoNotOptimize, since nothing else reads most of them and the
// compiler could otherwise drop work.
const u32 BUCKETS = 26;

// The entries of buckets point into the storage of bucket_words, so a copied MesherArrays would
// still write to the original's buffers, and resizing an inner vector would leave its pointer
// dangling.
struct MesherArrays {
    std::vector<std::vector<u32>> bucket_words =
        std::vector<std::vector<u32>>(BUCKETS, std::vector<u32>(CHUNK_FACES_MAX));
    std::vector<u32*> buckets;
    u32 counts[BUCKETS];
    std::vector<u32> opaque = std::vector<u32>(CHUNK_FACES_MAX);
    std::vector<u32> translucent = std::vector<u32>(CHUNK_FACES_MAX * 2);
    u16 textures[FACE_TEXTURE_TABLE_SIZE];

    MesherArrays()
    {
        for (std::vector<u32>& b : bucket_words)
            buckets.push_back(b.data());
        // Gives each face of a known voxel a number of its own, v * 6 + f, so voxel 2, face 3 gets
        // 15 if 2 is below VOXEL_COUNT. Values from VOXEL_COUNT up get 0. The loops fill 256 * 6 =
        // 1,536 entries, which the table must have room for.
        for (u32 v = 0; v < 256; ++v) {
            for (u32 f = 0; f < 6; ++f)
                textures[v * 6 + f] = v < VOXEL_COUNT ? (u16)(v * 6 + f) : 0;
        }
    }
};

using PaddedSet = std::vector<std::vector<u8>>;

PaddedSet typical_chunks()
{
    MeshTerrain terrain;
    mesh_terrain_init(&terrain);
    PaddedSet set;
    std::vector<ChunkPos> list(SECTOR_CHUNKS);
    std::vector<u8> voxels(SECTOR_VOXELS);
    const SectorKey sectors[] = {{0, 0, 0}, {-4, -2, 0}};
    for (SectorKey key : sectors) {
        i32 sector = -1;
        u8 generated = 0;
        u32 n = chunk_graph_get_sector(&terrain.cg, key, &sector, list.data(), voxels.data(), &generated);
        for (u32 i = 0; i < n; ++i) {
            std::vector<u8> padded(PADDED_CHUNK_BYTES);
            mesh_terrain_padded_chunk(&terrain.cg, list[i], padded.data());
            set.push_back(std::move(padded));
        }
    }
    // The set owns copies of the padded bytes, so the terrain can go before the set is returned.
    mesh_terrain_free(&terrain);
    return set;
}

PaddedSet single(std::vector<u8> padded)
{
    return PaddedSet{std::move(padded)};
}

// Any value other than 0 to 3 gives the checkerboard. The random fixture has a fixed seed, so its
// pattern is the same in each run. Fixtures 2 and 3 fill the one-voxel border too, while the
// checkerboard leaves it empty.
PaddedSet fixture(int which)
{
    std::vector<u8> p(PADDED_CHUNK_BYTES, 0);
    std::mt19937 rng(30);
    switch (which) {
    case 0:
        return typical_chunks();
    case 1:
        return single(p);
    case 2:
        return single(std::vector<u8>(PADDED_CHUNK_BYTES, VOXEL_SLATE));
    case 3:
        for (u8& b : p)
            b = rng() % 100 < 30 ? VOXEL_SLATE : 0;
        return single(p);
    default:
        // Coordinates 1 to 16 are the chunk itself inside an 18 x 18 x 18 block, so (1, 1, 1) is
        // at 1 + 18 + 324 = 343. Neighbours differ in parity, so each of the 2,048 slate voxels
        // has all six sides open.
        for (u32 l = 1; l <= 16; ++l) {
            for (u32 y = 1; y <= 16; ++y) {
                for (u32 x = 1; x <= 16; ++x)
                    p[x + 18 * y + 324 * l] = (x + y + l) % 2 ? VOXEL_SLATE : 0;
            }
        }
        return single(p);
    }
}

void BM_ChunkFaces(benchmark::State& state)
{
    voxel_types_init();
    PaddedSet set = fixture((int)state.range(0));
    MesherArrays a;
    u64 chunks = 0;
    u64 faces = 0;
    for (auto _ : state) {
        for (const std::vector<u8>& padded : set) {
            // Zeroed for each chunk, so that the sum below gains this chunk's faces alone.
            u32 n_opaque = 0;
            u32 n_translucent = 0;
            buffgen_chunk_faces(padded.data(), a.textures, a.opaque.data(), a.buckets.data(), a.counts,
                                a.translucent.data(), BUCKETS, &n_opaque, &n_translucent);
            benchmark::DoNotOptimize(a.opaque.data());
            faces += n_opaque + n_translucent;
        }
        chunks += set.size();
    }
    // kIsRate divides by the measured time, so these two must be totals over all iterations; the
    // plain "chunks" counter is the size of one set.
    state.counters["chunks/s"] = benchmark::Counter((f64)chunks, benchmark::Counter::kIsRate);
    state.counters["faces/s"] = benchmark::Counter((f64)faces, benchmark::Counter::kIsRate);
    state.counters["chunks"] = (f64)set.size();
}
BENCHMARK(BM_ChunkFaces)
    ->ArgName("fixture")
    ->Arg(0)  // typical
    ->Arg(1)  // empty
    ->Arg(2)  // buried full
    ->Arg(3)  // 30 % random opaque
    ->Arg(4); // checkerboard

void BM_ChunkOrderTablesBuild(benchmark::State& state)
{
    for (auto _ : state) {
        chunk_order_tables_build();
        benchmark::DoNotOptimize(gchunkorder);
    }
}
BENCHMARK(BM_ChunkOrderTablesBuild);

void BM_BitsListOrderedFull(benchmark::State& state)
{
    chunk_render_tables_init();
    // Every bit is set, so the listing has the most cells to write.
    std::vector<u8> bits(CHUNK_BITSET_BYTES, 0xFF);
    std::vector<u32> out(CHUNK_ORDER_CELLS * CHUNK_ORDER_CORNERS);
    for (auto _ : state) {
        u32 count = 0;
        buffgen_bits_list_ordered(bits.data(), 0, out.data(), &count);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_BitsListOrderedFull);

void BM_CloudRing256(benchmark::State& state)
{
    // Sizes the vector and is also the limit passed to the generator, so the two must change
    // together.
    const u64 capacity = 1 << 20;
    std::vector<u32> out(capacity);
    const i32 pos[2] = {1000, -300};
    for (auto _ : state) {
        u32 count = 0;
        buffgen_cloud_ring_faces(SIMPLEX_REFERENCE_PERM, pos, 10, 256, 64, capacity, out.data(), &count);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_CloudRing256);

void BM_PoissonDelaunay(benchmark::State& state)
{
    u32 n = (u32)state.range(0);
    std::vector<vec2> points(buffgen_scatter_vertex_count(n));
    std::vector<u32> indices(buffgen_scatter_index_count(n));
    for (auto _ : state) {
        // Restarting the generator in each iteration keeps the point set, and so the work, the
        // same.
        rand15_set_state(1);
        // The triangulation takes the count returned here, not n, which only sizes the buffers.
        u32 count = buffgen_poisson_points(n, 0, points.data(), 0);
        benchmark::DoNotOptimize(buffgen_delaunay_indices(count, 0, points.data(), indices.data(), 0, 0));
    }
}
BENCHMARK(BM_PoissonDelaunay)->Arg(100)->Arg(240)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
