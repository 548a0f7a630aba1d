/*
 * Builds sector packets, parses them back and checks that chunk positions and voxels survive the
 * trip. Well-formed packets come from sector_record and go through prepare and parse, while
 * malformed ones are assembled byte by byte in sector_bytes, which bypasses the encoder. Both use
 * one layout: an 18-byte header, six bytes per chunk position, then a single LZ4 block. Heap
 * readings taken around parse show that a rejected or incomplete packet leaves nothing allocated.
 */
#include "net/qb_network_packet.h"
#include "net/qb_network_util.h"
#include "test_packet_support.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace packet_test;

// n chunks of voxels shaped like terrain: full layers, empty layers, noise.
std::vector<u8> terrain_voxels(u32 chunks)
{
    std::vector<u8> v((u64)chunks * CHUNK_VOXELS);
    for (u64 i = 0; i < v.size(); i++) {
        const u64 layer = (i / 256) % 16;
        // Layers are runs of 256 voxels: 0 to 5 are zeros, 6 to 11 are noise and 12 to 15 are all
        // 14. Index 1536 is the first noisy voxel, since 1536 / 256 is 6.
        v[i] = layer < 6 ? 0 : layer < 12 ? (u8)(3 + (i * 2654435761u >> 29)) : 14;
    }
    return v;
}

std::vector<ChunkPos> chunk_list(u32 n)
{
    std::vector<ChunkPos> chunks(n);
    // Positions are distinct and fill eight by eight columns before z rises: i = 75 gives x -5, y
    // 17, z 1. The x span -8 to -1 and the y span 16 to 23 fit the key {-1, 2, 0} in
    // sector_record.
    for (u32 i = 0; i < n; i++)
        chunks[i] = {(i16)(-8 + (i & 7)), (i16)(16 + ((i >> 3) & 7)), (i16)(i >> 6)};
    return chunks;
}

// The record borrows both vectors, so they must outlive it and it must not go to
// packet_record_free.
PacketRecord sector_record(std::vector<ChunkPos>& chunks, std::vector<u8>& voxels)
{
    PacketRecord r;
    memset(&r, 0, sizeof(r));
    r.type = PACKET_SECTOR;
    r.sector.key = {-1, 2, 0};
    r.sector.count = (u16)chunks.size();
    r.sector.chunks = chunks.data();
    r.sector.voxels = voxels.data();
    return r;
}

// A sector packet with the given header count and any block bytes.
std::vector<u8> sector_bytes(u16 n, const std::vector<u8>& block)
{
    // Key and positions stay zero; just the type, block size and count are filled in. The size
    // written is that of the block passed in, so the packet is complete in length even when its
    // block is damaged.
    std::vector<u8> bytes(18 + 6 * (u64)n);
    bytes[0] = PACKET_SECTOR;
    netutil_write_u32((u32)block.size(), bytes.data() + 9);
    netutil_write_u16(n, bytes.data() + 13);
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

std::vector<u8> lz4_block(const std::vector<u8>& raw)
{
    // LZ4_compressBound gives the worst-case size, so compression cannot run out of room; the
    // vector is then cut to the bytes really written.
    std::vector<u8> block(LZ4_compressBound((int)raw.size()));
    const int c = LZ4_compress_default((const char*)raw.data(), (char*)block.data(), (int)raw.size(),
                                       (int)block.size());
    block.resize((u64)c);
    return block;
}

TEST(PacketSector, ThreeChunksTravelAsOneLz4Block)
{
    std::vector<ChunkPos> chunks = chunk_list(3);
    std::vector<u8> voxels = terrain_voxels(3);
    const std::vector<u8> bytes = prepare(sector_record(chunks, voxels));

    // The block starts at byte 36: 18 of header plus 3 * 6 of positions.
    ASSERT_GT(bytes.size(), 36u);
    u32 c;
    netutil_read_u32(&c, bytes.data() + 9);
    EXPECT_EQ(bytes.size(), 36u + c);
    EXPECT_LT(c, voxels.size()) << "the voxels are compressed";
    std::vector<u8> unpacked(voxels.size());
    // Unpacking with LZ4 directly, not through parse, shows that the block is plain LZ4 without a
    // frame or prefix.
    EXPECT_EQ(LZ4_decompress_safe((const char*)bytes.data() + 36, (char*)unpacked.data(), (int)c,
                                  (int)unpacked.size()),
              (int)voxels.size());
    EXPECT_EQ(unpacked, voxels);

    PacketRecord r;
    ASSERT_EQ(parse(bytes, &r), (i64)bytes.size());
    ASSERT_EQ(r.type, PACKET_SECTOR);
    EXPECT_EQ(r.sector.count, 3);
    EXPECT_EQ(r.sector.block_size, c);
    EXPECT_EQ(r.sector.key.sx, -1);
    EXPECT_EQ(r.sector.key.sy, 2);
    EXPECT_EQ(0, memcmp(r.sector.chunks, chunks.data(), 18));
    EXPECT_EQ(0, memcmp(r.sector.voxels, voxels.data(), voxels.size()));
    packet_record_free(&r);
}

TEST(PacketSector, FullSectorRoundTrips)
{
    std::vector<ChunkPos> chunks = chunk_list(SECTOR_CHUNKS);
    std::vector<u8> voxels = terrain_voxels(SECTOR_CHUNKS);
    const std::vector<u8> bytes = prepare(sector_record(chunks, voxels));
    PacketRecord r;
    ASSERT_EQ(parse(bytes, &r), (i64)bytes.size());
    ASSERT_EQ(r.sector.count, SECTOR_CHUNKS);
    EXPECT_EQ(0, memcmp(r.sector.chunks, chunks.data(), 6 * SECTOR_CHUNKS));
    EXPECT_EQ(0, memcmp(r.sector.voxels, voxels.data(), voxels.size()));
    packet_record_free(&r);
}

TEST(PacketSector, EmptySectorHasAnEmptyBlock)
{
    std::vector<ChunkPos> chunks;
    std::vector<u8> voxels;
    const std::vector<u8> bytes = prepare(sector_record(chunks, voxels));
    // LZ4 packs empty input into one token byte, hence 18 + 1.
    ASSERT_EQ(bytes.size(), 19u);
    PacketRecord r;
    ASSERT_EQ(parse(bytes, &r), 19);
    EXPECT_EQ(r.type, PACKET_SECTOR);
    EXPECT_EQ(r.sector.chunks, nullptr);
    EXPECT_EQ(r.sector.voxels, nullptr);

    ASSERT_EQ(parse(sector_bytes(0, {}), &r), 18) << "no chunks and no block";
    EXPECT_EQ(r.type, PACKET_SECTOR);
}

// Blocks that do not hold exactly the chunks' voxels: the packet is consumed
// whole, reported, and yields no record and holds no memory.
TEST(PacketSector, DamagedBlocksAreConsumedWithoutARecord)
{
    const std::vector<u8> three = terrain_voxels(3);
    std::vector<u8> truncated = lz4_block(three);
    // The cut comes before sector_bytes records the size, so the packet is whole and its LZ4 data
    // ends early.
    truncated.resize(truncated.size() - 5);
    struct Case {
        const char* name;
        u16 n;
        std::vector<u8> block;
    };
    const Case cases[] = {
        {"truncated", 3, truncated},
        {"garbage", 3, std::vector<u8>(200, 0xFF)},
        {"too_few_chunks", 3, lz4_block(terrain_voxels(2))},
        {"too_many_chunks", 3, lz4_block(terrain_voxels(4))},
        {"no_block", 3, {}},
        {"block_without_chunks", 0, lz4_block(terrain_voxels(1))},
    };
    for (const Case& c : cases) {
        const std::vector<u8> bytes = sector_bytes(c.n, c.block);
        PacketRecord r;
        testing::internal::CaptureStdout();
        // Both readings lie inside the stdout capture, so the strings made when it ends are not
        // counted.
        const size_t heap_before = heap_in_use();
        const i64 used = parse(bytes, &r);
        const size_t heap_after = heap_in_use();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(used, (i64)bytes.size()) << c.name;
        EXPECT_EQ(r.type, PACKET_NONE) << c.name;
        EXPECT_NE(out.find("bad sector packet"), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(heap_after, heap_before) << c.name;
    }
}

TEST(PacketSector, HugeClaimIsMeasuredWithoutAllocating)
{
    // A header claiming 65,535 chunks and a 4 GB block: the length is known
    // from 18 bytes, and parsing it stays incomplete.
    std::vector<u8> header(18, 0);
    header[0] = PACKET_SECTOR;
    netutil_write_u32(0xFFFFFFFFu, header.data() + 9);
    netutil_write_u16(65535, header.data() + 13);
    const size_t heap_before = heap_in_use();
    // The sum is 4,295,360,523, which does not fit in 32 bits, so the length has to be computed in
    // 64.
    EXPECT_EQ(packet_measure(header.data(), header.size()), 18 + 6 * 65535 + (i64)0xFFFFFFFFu);
    PacketRecord r;
    EXPECT_EQ(parse(header, &r), -1);
    EXPECT_EQ(heap_in_use(), heap_before);
    EXPECT_EQ(packet_measure(header.data(), 17), -1);
}

} // namespace
