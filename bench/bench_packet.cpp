// Throughput of the packets that carry the steady load: the player pose (up to
// 63 clients at 90 Hz, each relayed to the others) and the answer to a sector
// request, whose preparation should cost little more than its compression.
#include "net/qb_network_packet.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Measures packets being turned into wire bytes and parsed back, from records built before the
// timed loops. pose_record() feeds both pose benchmarks, with unset fields left zero by the
// memset. The two sector benchmarks share the voxels of full_sector(), so the packet's preparation
// can be held against LZ4 alone. Each packet_prepare hands back a heap buffer that its caller must
// release with free().
PacketRecord pose_record()
{
    PacketRecord r;
    memset(&r, 0, sizeof(r));
    r.type = PACKET_PLAYER_POSE;
    r.pose.player_id = 3;
    r.pose.origin = {12.25f, -40.5f, 47.0f, 1.25f, 0.5f};
    r.pose.pose.head = {{0.1f, -0.2f, 1.7f}, {0.01f, 0.0f, -0.02f}, {0.0f, 0.0f, 0.3826834f, 0.9238795f}};
    r.pose.pose.hands[0] = {1, {0.3f, 0.25f, 1.1f}, {0.2f, 0.1f, 0.0f}, {0.1f, 0.2f, 0.3f, 0.9273618f}};
    r.pose.pose.hands[1] = {1, {0.3f, -0.25f, 1.0f}, {-0.1f, 0.0f, 0.05f}, {-0.1f, 0.2f, -0.3f, 0.9273618f}};
    return r;
}

void BM_ParsePlayerPose(benchmark::State& state)
{
    const PacketRecord source = pose_record();
    NetMessage wire;
    // Prepared once and parsed in every iteration, so packet_parse must leave the message as it
    // found it.
    packet_prepare(&source, &wire);
    PacketRecord r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet_parse(&wire, &r));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (i64)wire.size);
    free(wire.data);
}
BENCHMARK(BM_ParsePlayerPose);

void BM_PreparePlayerPose(benchmark::State& state)
{
    const PacketRecord r = pose_record();
    // Allocating and freeing the message are part of the timed cost of each packet.
    for (auto _ : state) {
        NetMessage m;
        packet_prepare(&r, &m);
        benchmark::DoNotOptimize(m.data);
        free(m.data);
    }
    state.SetItemsProcessed(state.iterations());
    // The bytes per packet are a constant here, to be kept equal to the size that packet_prepare
    // gives for a pose.
    state.SetBytesProcessed(state.iterations() * 81);
}
BENCHMARK(BM_PreparePlayerPose);

// A full sector shaped like generated land: three solid levels, a rough
// surface level with stone, soil and plants, and air above.
struct FullSector {
    std::vector<ChunkPos> chunks;
    std::vector<u8> voxels;

    FullSector() : chunks(SECTOR_CHUNKS), voxels(SECTOR_VOXELS)
    {
        u32 seed = 12345;
        for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
            const u32 cz = c / 64;
            // x runs fastest, then y, then the level: chunk 139 is at (3, 1, 2), as 2 * 64 + 1 * 8
            // + 3 = 139.
            chunks[c] = {(i16)(c & 7), (i16)((c >> 3) & 7), (i16)cz};
            u8* chunk = voxels.data() + (u64)c * CHUNK_VOXELS;
            for (u32 i = 0; i < CHUNK_VOXELS; i++) {
                const u32 height = 15 - i / 256; // top layer first
                // The fixed seed and wrapping u32 arithmetic give the same sector in each run; the
                // top four bits make noise 0 to 15.
                seed = seed * 1103515245u + 12345u;
                const u32 noise = seed >> 28;
                u8 v = 0;
                // Solid levels hold one value with about one voxel in 16 raised by 1, such as 5
                // and 6 at level 1. At level 3 the limit varies from 6 to 9, so heights 0 to 5 are
                // filled, 6 to 8 are mixed and the rest is empty.
                if (cz < 3)
                    v = (u8)(1 + cz * 4 + (noise == 0 ? 1 : 0));
                else if (cz == 3 && height < 6 + (noise & 3))
                    v = noise < 2 ? 20 : noise < 12 ? 12 : 30 + (u8)noise;
                chunk[i] = v;
            }
        }
    }
};

const FullSector& full_sector()
{
    // Built on the first call, which both callers make before their timed loops, and then shared.
    static const FullSector sector;
    return sector;
}

void BM_PrepareFullSector(benchmark::State& state)
{
    const FullSector& s = full_sector();
    PacketRecord r;
    memset(&r, 0, sizeof(r));
    r.type = PACKET_SECTOR;
    r.sector.key = {0, 0, 0};
    r.sector.count = SECTOR_CHUNKS;
    // The casts only fit the record's non-const pointers; the sector is shared, so nothing may
    // write through them.
    r.sector.chunks = (ChunkPos*)s.chunks.data();
    r.sector.voxels = (u8*)s.voxels.data();
    u64 wire_bytes = 0;
    for (auto _ : state) {
        NetMessage m;
        packet_prepare(&r, &m);
        wire_bytes = m.size;
        benchmark::DoNotOptimize(m.data);
        free(m.data);
    }
    // Counts unpacked voxel bytes, as the LZ4 benchmark does, so that the two rates compare
    // directly; the packed size is in wire_bytes.
    state.SetBytesProcessed(state.iterations() * (i64)SECTOR_VOXELS);
    state.counters["wire_bytes"] = (f64)wire_bytes;
}
BENCHMARK(BM_PrepareFullSector)->Unit(benchmark::kMicrosecond);

// LZ4 alone on the same voxels, into a buffer that is already there.
void BM_Lz4CompressFullSector(benchmark::State& state)
{
    const FullSector& s = full_sector();
    const int raw = (int)SECTOR_VOXELS;
    // With room for LZ4's worst case, compression cannot fail for want of space.
    std::vector<char> block(LZ4_compressBound(raw));
    int block_size = 0;
    for (auto _ : state) {
        block_size = LZ4_compress_default((const char*)s.voxels.data(), block.data(), raw, (int)block.size());
        benchmark::DoNotOptimize(block_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (i64)SECTOR_VOXELS);
    state.counters["block_bytes"] = block_size;
}
BENCHMARK(BM_Lz4CompressFullSector)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
