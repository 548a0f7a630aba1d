// The chunk records of the save files: what the writers put out, in which
// order, and how the loader places records, skips what it must and generates
// only the sectors that the records do not fill whole. Stores without a
// generator end the process on any generation, so every test that must not
// generate proves it by running to its end.
#include "terrain/qb_server_chunk_graph.h"

#include "base/qb_containers.h"
#include "generation_test_support.h"
#include "voxel/qb_voxel_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Rules for records as the writers put them out: six position bytes, an active byte, then the
// voxels. The null table and 0 leave voxel values unmapped; the decode test at the end fills those
// two fields in.
const ChunkRecordRules CURRENT = {CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, CHUNK_RECORD_FLAG, nullptr, 0};

// The store gets neither a generator nor scratch memory, so a test adds the sectors it needs
// before it edits or loads single chunks.
class ChunkRecords : public ::testing::Test {
  protected:
    ChunkGraph cg;

    void SetUp() override
    {
        voxel_types_init();
        chunk_graph_init(&cg, nullptr, nullptr);
    }
    void TearDown() override
    {
        chunk_graph_free(&cg);
    }

    // Every sector of a region, added empty.
    void add_region(i8 rx, i8 ry)
    {
        // The low two bits of i step x and the next two step y, so i = 1 adds sector (1, 0) and i
        // = 4 adds (0, 1). In an empty store i is also the table index, which the tests rely on
        // when they index sectors directly.
        for (i32 i = 0; i < 16; i++)
            chunk_graph_add_sector(&cg, SectorKey{(i8)(rx * 4 + (i & 3)), (i8)(ry * 4 + (i >> 2)), 0});
    }

    // Marks a chunk changed as an edit does and fills it with a pattern.
    void edit(ChunkPos pos, u8 seed)
    {
        // The find call fills in both indices, which the mark call below needs. The sector must
        // have been added before. A failed ASSERT leaves this helper only, not the test that
        // called it.
        i32 sector = -1;
        i32 chunk = -1;
        u8* voxels = chunk_graph_find_chunk(&cg, pos, &sector, &chunk);
        ASSERT_NE(voxels, nullptr);
        // The period of 7 does not divide the chunk size or its rows of 16, so voxels copied to a
        // shifted place show up in a memcmp. Voxel 0 equals the seed, which identifies the chunk.
        for (u32 i = 0; i < CHUNK_VOXELS; i++)
            voxels[i] = (u8)(seed + i % 7);
        i32 region = chunk_graph_find_region(&cg, chunk_graph_region_key(chunk_graph_sector_key(pos)));
        chunk_graph_mark_chunk_changed(&cg, region, sector, chunk);
    }
};

// Builds a record by hand, independently of the writer. The fill goes in first and the position
// then overwrites bytes 0 to 5, low byte first: x = -2 is stored as 254, 255. The size must be at
// least 6.
std::vector<u8> record_bytes(ChunkPos pos, u8 active, u8 fill, u32 size = CHUNK_RECORD_BYTES)
{
    std::vector<u8> r(size, fill);
    const i16 v[3] = {pos.x, pos.y, pos.z};
    for (u32 i = 0; i < 3; i++) {
        r[2 * i] = (u8)((u16)v[i] & 255);
        r[2 * i + 1] = (u8)((u16)v[i] >> 8);
    }
    // A plain record has no active byte. Its byte 6 is already the first voxel, so writing the
    // flag there would spoil the fill.
    if (size == CHUNK_RECORD_BYTES)
        r[6] = active;
    return r;
}

void append(std::vector<u8>* out, const std::vector<u8>& bytes)
{
    out->insert(out->end(), bytes.begin(), bytes.end());
}

ChunkPos pos_at(const u8* record)
{
    // The bytes are joined as an int and then narrowed to i16, which brings the sign back: 254 and
    // 255 give 65534, which becomes -2.
    return ChunkPos{(i16)(record[0] | record[1] << 8), (i16)(record[2] | record[3] << 8),
                    (i16)(record[4] | record[5] << 8)};
}

} // namespace

TEST_F(ChunkRecords, RegionWriterTakesModifiedChunksInSectorThenChunkOrder)
{
    // This call fills table entries 0 to 15 and the next one 16 to 31, so records of region (-1,
    // 0) come last in a walk over the table.
    add_region(0, 0);
    add_region(-1, 0);
    // Sector (1, 0) was added before (0, 1): table order, not key order.
    edit(ChunkPos{12, 0, 3}, 10);    // sector (1,0), chunk 4 + 192
    edit(ChunkPos{0, 8, 0}, 20);     // sector (0,1), chunk 0
    edit(ChunkPos{9, 1, 0}, 30);     // sector (1,0), chunk 1 + 8
    edit(ChunkPos{-1, 5, 7}, 40);    // region (-1, 0)
    // Table entry 1 is sector (1, 0). Clearing the active flag leaves the modified flag set, so
    // the chunk must still be written, with 0 in its active byte.
    cg.chunk_active[1][4 + 192] = 0; // the water step passed it

    // A null buffer of size 0 asks for the byte count alone. The second call, with a buffer of
    // that size, must report the same count.
    u64 need = chunk_graph_serialize_region(&cg, 0x0000, nullptr, 0);
    ASSERT_EQ(need, 3u * CHUNK_RECORD_BYTES);
    std::vector<u8> out(need);
    ASSERT_EQ(chunk_graph_serialize_region(&cg, 0x0000, out.data(), out.size()), need);

    // Chunks 9 and 196 of table entry 1 come first, then chunk 0 of entry 4. The edits were made
    // in another order, so the order of editing must not show.
    const ChunkPos order[3] = {{9, 1, 0}, {12, 0, 3}, {0, 8, 0}};
    const u8 fill[3] = {30, 10, 20};
    const u8 active[3] = {1, 0, 1};
    for (u32 i = 0; i < 3; i++) {
        const u8* r = out.data() + i * CHUNK_RECORD_BYTES;
        ChunkPos p = pos_at(r);
        EXPECT_EQ(p.x, order[i].x) << i;
        EXPECT_EQ(p.y, order[i].y) << i;
        EXPECT_EQ(p.z, order[i].z) << i;
        EXPECT_EQ(r[6], active[i]) << i;
        const u8* voxels = chunk_graph_find_chunk(&cg, order[i], nullptr, nullptr);
        EXPECT_EQ(memcmp(r + 7, voxels, CHUNK_VOXELS), 0) << i;
        EXPECT_EQ(r[7], fill[i]);
    }

    // The unfiltered walk takes the other region's chunk too, in table order.
    EXPECT_EQ(chunk_graph_serialize_modified(&cg, nullptr, 0), 4u * CHUNK_RECORD_BYTES);
    std::vector<u8> all(4 * CHUNK_RECORD_BYTES);
    ASSERT_EQ(chunk_graph_serialize_modified(&cg, all.data(), all.size()), all.size());
    EXPECT_EQ(pos_at(all.data() + 3 * CHUNK_RECORD_BYTES).x, -1);
    // Region (1, 1) has no sectors in the store, so there is nothing to write and the size is 0.
    EXPECT_EQ(chunk_graph_serialize_region(&cg, 0x0101, nullptr, 0), 0u);
}

TEST_F(ChunkRecords, WriterStopsAtTheLastWholeRecordThatFits)
{
    add_region(0, 0);
    edit(ChunkPos{0, 0, 0}, 1);
    edit(ChunkPos{1, 0, 0}, 2);
    // One byte short of two records. The 0xEE filling shows whether the writer began a second
    // record that it could not finish.
    std::vector<u8> out(2 * CHUNK_RECORD_BYTES - 1, 0xEE);
    EXPECT_EQ(chunk_graph_serialize_region(&cg, 0, out.data(), out.size()), (u64)CHUNK_RECORD_BYTES);
    EXPECT_EQ(out[CHUNK_RECORD_BYTES], 0xEE);
}

TEST_F(ChunkRecords, WrittenRecordsLoadBackWithTheirActiveFlags)
{
    add_region(-1, -1);
    edit(ChunkPos{-1, -1, 0}, 5);
    edit(ChunkPos{-32, -3, 7}, 6);
    // The water step has passed the first chunk's sector since.
    i32 s = -1;
    i32 c = -1;
    chunk_graph_find_chunk(&cg, ChunkPos{-1, -1, 0}, &s, &c);
    // The record carries the chunk's flag but has no place for the sector's, so the loader has to
    // work out the sector's flag from its chunks.
    cg.chunk_active[s][c] = 0;
    cg.sector_active[s] = 0;
    std::vector<u8> out(chunk_graph_serialize_region(&cg, 0xFFFF, nullptr, 0));
    chunk_graph_serialize_region(&cg, 0xFFFF, out.data(), out.size());

    ChunkGraph loaded;
    chunk_graph_init(&loaded, nullptr, nullptr);
    // The file holds just two chunks, so their sectors are not filled whole. They have to exist
    // already, because this store cannot generate them.
    for (i32 i = 0; i < 16; i++)
        chunk_graph_add_sector(&loaded, SectorKey{(i8)(-4 + (i & 3)), (i8)(-4 + (i >> 2)), 0});
    ChunkLoadReport report;
    ChunkLoadScope scope = {CHUNK_LOAD_ONE_REGION, 0xFFFF, 4096};
    EXPECT_EQ(chunk_graph_load_chunks(&loaded, &CURRENT, out.data(), out.size(), &scope, &report),
              out.size());
    EXPECT_EQ(report.loaded, 2u);
    for (ChunkPos p : {ChunkPos{-1, -1, 0}, ChunkPos{-32, -3, 7}}) {
        i32 s = -1;
        i32 c = -1;
        const u8* got = chunk_graph_find_chunk(&loaded, p, &s, &c);
        EXPECT_EQ(memcmp(got, chunk_graph_find_chunk(&cg, p, nullptr, nullptr), CHUNK_VOXELS), 0);
        bool was_active = p.x == -32;
        EXPECT_EQ(loaded.chunk_active[s][c], was_active ? 1 : 0);
        // Loading flags nothing modified: the save manager does that for all.
        EXPECT_EQ(loaded.chunk_modified[s][c], 0);
    }
    // Chunk x -32 lies in sector -4, whose record was active, so the loaded sector becomes active.
    // Sector -1 got only an inactive record and stays inactive.
    EXPECT_EQ(loaded.sector_active[chunk_graph_find_sector_xy(&loaded, -4, -1)], 1);
    EXPECT_EQ(loaded.sector_active[chunk_graph_find_sector_xy(&loaded, -1, -1)], 0);
    chunk_graph_free(&loaded);
}

TEST_F(ChunkRecords, LoaderSkipsWhatCannotBePlacedAndIgnoresACutRecord)
{
    add_region(0, 0);
    std::vector<u8> file;
    append(&file, record_bytes({3, 3, 8}, 0, 1));    // above the world
    append(&file, record_bytes({3, 3, -1}, 0, 1));   // below it
    // Sector keys are i8 and a sector is 8 chunks wide: 1024 / 8 = 128 is one past the largest
    // key. Chunk layers run from 0 to 7, which rules out the two records above.
    append(&file, record_bytes({1024, 0, 1}, 0, 1)); // beyond the keyable range
    append(&file, record_bytes({40, 0, 1}, 0, 1));   // region (1, 0)
    append(&file, record_bytes({2, 3, 4}, 1, 9));    // placed
    append(&file, record_bytes({5, 5, 5}, 0, 7));    // placed
    file.resize(file.size() + 100, 3);               // a cut last record

    ChunkLoadScope scope = {CHUNK_LOAD_ONE_REGION, 0x0000, 4096};
    ChunkLoadReport report;
    u64 used = chunk_graph_load_chunks(&cg, &CURRENT, file.data(), file.size(), &scope, &report);
    // Skipped records count as used, but the cut tail does not: six whole records are consumed and
    // the 100 bytes left are reported apart.
    EXPECT_EQ(used, 6u * CHUNK_RECORD_BYTES);
    EXPECT_EQ(report.loaded, 2u);
    EXPECT_EQ(report.outside_world, 3u);
    EXPECT_EQ(report.other_region, 1u);
    EXPECT_EQ(report.partial_bytes, 100u);
    EXPECT_EQ(report.beyond_limit, 0u);
    // Records that are skipped must not add sectors to the store.
    EXPECT_EQ(cg.sector_count, 16u);
    EXPECT_EQ(chunk_graph_find_chunk(&cg, {2, 3, 4}, nullptr, nullptr)[100], 9);
    EXPECT_EQ(chunk_graph_find_chunk(&cg, {5, 5, 5}, nullptr, nullptr)[4095], 7);
}

TEST_F(ChunkRecords, RegionsPastTheSectorLimitAreNotGenerated)
{
    add_region(0, 0);
    std::vector<u8> file;
    append(&file, record_bytes({40, 0, 1}, 0, 1)); // region (1, 0) would be 16 more sectors
    append(&file, record_bytes({0, 0, 1}, 0, 2));
    // The store has 16 sectors and the far region would make 32, one over the limit of 31. With
    // any region allowed, the record counts as beyond the limit and not as another region's. It
    // comes first in the file, so the next record also shows that loading goes on after it.
    ChunkLoadScope scope = {CHUNK_LOAD_ANY_REGION, 0, 31};
    ChunkLoadReport report;
    chunk_graph_load_chunks(&cg, &CURRENT, file.data(), file.size(), &scope, &report);
    EXPECT_EQ(report.beyond_limit, 1u);
    EXPECT_EQ(report.loaded, 1u);
    EXPECT_EQ(cg.sector_count, 16u);
}

TEST_F(ChunkRecords, AWholeRegionFileNeedsNoGeneration)
{
    // Every chunk of region (2, -1) in the file: no sector is generated (this
    // store has no generator), and the sectors come in the generator's order.
    const i8 rx = 2;
    const i8 ry = -1;
    std::vector<u8> file((u64)REGION_CHUNKS * CHUNK_RECORD_BYTES);
    u64 at = 0;
    // Counts down from 15. After 0 the unsigned s wraps to a huge value, which fails s < 16 and
    // ends the loop. The file thus has its sectors in reverse, so the table order checked below
    // cannot come from the file.
    for (u32 s = 15; s < 16; s--) {
        for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
            // Sector and chunk indices become world chunk coordinates: s = 15, c = 511 gives x =
            // (8 + 3) * 8 + 7 = 95, y = (-4 + 3) * 8 + 7 = -1 and z = 7.
            ChunkPos p = {(i16)((rx * 4 + (i32)(s & 3)) * 8 + (i32)(c & 7)),
                          (i16)((ry * 4 + (i32)(s >> 2)) * 8 + (i32)((c >> 3) & 7)), (i16)(c >> 6)};
            // The largest fill is 15 * 16 + 15 = 255, so it fits a byte and no two sectors share a
            // value.
            std::vector<u8> r = record_bytes(p, 0, (u8)(s * 16 + c % 16));
            memcpy(file.data() + at, r.data(), r.size());
            at += r.size();
        }
    }
    ChunkLoadScope scope = {CHUNK_LOAD_ONE_REGION, chunk_graph_region_key_xy(rx, ry), 4096};
    ChunkLoadReport report;
    chunk_graph_load_chunks(&cg, &CURRENT, file.data(), file.size(), &scope, &report);
    EXPECT_EQ(report.loaded, (u64)REGION_CHUNKS);
    ASSERT_EQ(cg.sector_count, 16u);
    for (u32 s = 0; s < 16; s++) {
        EXPECT_EQ(cg.sector_keys[s].sx, rx * 4 + (i32)(s & 3));
        EXPECT_EQ(cg.sector_keys[s].sy, ry * 4 + (i32)(s >> 2));
        // The last byte belongs to chunk 511, and 511 % 16 = 15, so sector 2 must end in 47. This
        // ties the voxels to their sector and not just the keys to the table.
        EXPECT_EQ(cg.blocks[s][SECTOR_BLOCK_BYTES - 1], (u8)(s * 16 + 511 % 16));
    }
}

TEST(ChunkRecordsGeneration, OnlySectorsTheFileDoesNotFillWholeAreGenerated)
{
    voxel_types_init();
    SeededGenerator gen(0);
    ScratchStack scratch;
    scratch_stack_init(&scratch);
    ChunkGraph cg;
    chunk_graph_init(&cg, gen.get(), nullptr);
    // Sector 0 will be generated here, so unlike the fixture this store needs scratch memory set
    // before the load.
    cg.scratch = &scratch;

    // Region (0, 0): sectors 1..15 whole in the file, sector 0 with one chunk.
    std::vector<u8> file;
    for (u32 s = 1; s < 16; s++)
        for (u32 c = 0; c < SECTOR_CHUNKS; c++)
            append(&file, record_bytes({(i16)((s & 3) * 8 + (c & 7)), (i16)((s >> 2) * 8 + ((c >> 3) & 7)),
                                        (i16)(c >> 6)},
                                       0, 0xAB));
    append(&file, record_bytes({1, 1, 7}, 0, 0xCD));
    ChunkLoadScope scope = {CHUNK_LOAD_ONE_REGION, 0x0000, 4096};
    ChunkLoadReport report;
    chunk_graph_load_chunks(&cg, &CURRENT, file.data(), file.size(), &scope, &report);
    EXPECT_EQ(report.loaded, 15u * SECTOR_CHUNKS + 1);

    // Sector 0 holds the generator's terrain except for the one record.
    ChunkGraph fresh;
    // A second store on the same generator supplies the reference terrain. The comparison relies
    // on a sector's bytes depending on the seed and key alone.
    chunk_graph_init(&fresh, gen.get(), nullptr);
    fresh.scratch = &scratch;
    i32 reference = chunk_graph_ensure_sector(&fresh, SectorKey{0, 0, 0}, nullptr);
    i32 loaded = chunk_graph_find_sector_xy(&cg, 0, 0);
    ASSERT_GE(loaded, 0);
    // Chunk index 1 + 1 * 8 + 7 * 64 = 457; the other 511 chunks must match the reference byte for
    // byte.
    u32 replaced = chunk_graph_chunk_index({1, 1, 7});
    for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
        const u8* got = chunk_graph_chunk_ptr(&cg, (u32)loaded, c);
        if (c == replaced)
            EXPECT_EQ(got[0], 0xCD);
        else
            EXPECT_EQ(memcmp(got, chunk_graph_chunk_ptr(&fresh, (u32)reference, c), CHUNK_VOXELS), 0) << c;
    }
    // Byte 12345 is voxel 57 of chunk 3 (3 * 4096 = 12288) in a sector that came whole from the
    // file, so it must hold the file's fill.
    EXPECT_EQ(cg.blocks[chunk_graph_find_sector_xy(&cg, 3, 3)][12345], 0xAB);
    chunk_graph_free(&fresh);
    chunk_graph_free(&cg);
    scratch_stack_free(&scratch);
}

TEST(ChunkRecordsDecode, RotationTurnAndRemapApplyInTheirOrder)
{
    // An old record at (5, 6, 2): stored at (-2, -5, 6); its voxel (0, 0, 15)
    // goes to (0, 15, 0) with the rotation and to (15, 15, 0) with the turn.
    u8 remap[256] = {};
    // The sum wraps at 256: 42 becomes 142, while 200 becomes 44.
    for (u32 v = 0; v < 256; v++)
        remap[v] = (u8)(v + 100);
    // Plain records have no active byte, so the voxel indices below are offset by 6 and not 7.
    std::vector<u8> r = record_bytes({5, 6, 2}, 0, 0, CHUNK_RECORD_PLAIN_BYTES);
    r[6 + chunk_graph_voxel_index(0, 0, 15)] = 42;
    r[6 + chunk_graph_voxel_index(3, 4, 5)] = 200;

    // In the rotated cases the expected chunk position takes x from -z, y from -x and z from y.
    // The turn leaves the position alone. In the turn-only case (0, 0, 15) expects 0, because the
    // 42 stored there has moved away. The remap case counts one value past 150, the stored 200.
    struct Case {
        ChunkRecordRules rules;
        ChunkPos pos;
        u32 x, y, z;
        u8 value;
        u32 beyond;
    } cases[] = {
        {{CHUNK_AXES_ROTATE, CHUNK_LAYERS_AS_STORED, CHUNK_RECORD_NO_FLAG, nullptr, 0},
         {-2, -5, 6},
         0,
         15,
         0,
         42,
         0},
        {{CHUNK_AXES_ROTATE, CHUNK_LAYERS_TURN, CHUNK_RECORD_NO_FLAG, nullptr, 0},
         {-2, -5, 6},
         15,
         15,
         0,
         42,
         0},
        {{CHUNK_AXES_Z_UP, CHUNK_LAYERS_TURN, CHUNK_RECORD_NO_FLAG, nullptr, 0}, {5, 6, 2}, 0, 0, 15, 0, 0},
        {{CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, CHUNK_RECORD_NO_FLAG, remap, 150},
         {5, 6, 2},
         0,
         0,
         15,
         142,
         1},
    };
    for (const Case& c : cases) {
        ChunkRecord out;
        u32 beyond = chunk_record_decode(&c.rules, r.data(), &out);
        EXPECT_EQ(out.pos.x, c.pos.x);
        EXPECT_EQ(out.pos.y, c.pos.y);
        EXPECT_EQ(out.pos.z, c.pos.z);
        EXPECT_EQ(out.voxels[chunk_graph_voxel_index(c.x, c.y, c.z)], c.value);
        EXPECT_EQ(beyond, c.beyond);
        // With no flag byte in the record, the chunk decodes as inactive.
        EXPECT_EQ(out.active, 0);
    }
    // With the turn alone, (0, 0, 15) holds what was stored at (15, 0, 15).
    r[6 + chunk_graph_voxel_index(15, 0, 15)] = 77;
    ChunkRecordRules turn = {CHUNK_AXES_Z_UP, CHUNK_LAYERS_TURN, CHUNK_RECORD_NO_FLAG, nullptr, 0};
    ChunkRecord out;
    chunk_record_decode(&turn, r.data(), &out);
    // The 77 lands where the turn-only case above found 0, which shows where that voxel is taken
    // from.
    EXPECT_EQ(out.voxels[chunk_graph_voxel_index(0, 0, 15)], 77);
}
