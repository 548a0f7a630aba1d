// Older save versions: the rules by which old chunk records are read (one
// case per row of the table, a record with a position and a few voxels
// each), the remap tables and their ends, the version-3 world files and the
// single file of versions 0 to 2, and the splitting of combined lists.
#include "save/qb_server_save_legacy.h"

#include "math/qb_rand.h"
#include "support/save_test_support.h"
#include "voxel/qb_voxel_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One cell of a chunk and the byte stored there, with coordinates from 0 to 15. The same type
// lists what a test writes in the old layout and what it expects after the load, so the two lists
// of a row may name different cells for one voxel.
struct Voxel {
    u8 x, y, z;
    u8 value;
};

// A record of the version's layout at an old position with a few voxels set.
std::vector<u8> old_record(const ChunkRecordRules& rules, ChunkPos pos, std::initializer_list<Voxel> voxels,
                           u8 active = 0)
{
    SaveBytes b;
    // Negative coordinates are stored as their 16-bit two's complement: -33 is written as 0xFFDF.
    // The three fields make a head of 6 bytes, or 7 with the flag byte below.
    b.uint((u16)pos.x, 2).uint((u16)pos.y, 2).uint((u16)pos.z, 2);
    if (rules.flag == CHUNK_RECORD_FLAG)
        b.u8v(active);
    // Cells that no voxel names stay 0, the empty value, so a test can also check that a cell was
    // left empty after the others moved.
    std::vector<u8> chunk(CHUNK_VOXELS, 0);
    for (const Voxel& v : voxels)
        chunk[chunk_graph_voxel_index(v.x, v.y, v.z)] = v.value;
    return b.append(chunk).bytes;
}

// Loads one record into a store that already lists its region (so nothing
// is generated) and returns the stored chunk.
struct OneRecordLoad {
    ChunkGraph cg;
    ChunkLoadReport report;
    // Points into cg's own storage, so it is good only while this object lives.
    const u8* chunk = nullptr;
    i32 sector = -1;
    i32 index = -1;

    // The position expected is the one after any turning of axes. Its sector has to be listed, not
    // that of the stored position: a 3.0 record stored at (5, 6, 2) is looked for at (-2, -5, 6).
    OneRecordLoad(const ChunkRecordRules& rules, const std::vector<u8>& record, ChunkPos expected)
    {
        chunk_graph_init(&cg, nullptr, nullptr);
        chunk_graph_add_sector(&cg, chunk_graph_sector_key(expected));
        ChunkLoadScope scope = {CHUNK_LOAD_ANY_REGION, 0, 4096};
        chunk_graph_load_chunks(&cg, &rules, record.data(), record.size(), &scope, &report);
        // The lookup also fills sector and index, which a test needs to reach the chunk's active
        // flag in cg.
        chunk = chunk_graph_find_chunk(&cg, expected, &sector, &index);
    }
    ~OneRecordLoad()
    {
        chunk_graph_free(&cg);
    }
    u8 at(u32 x, u32 y, u32 z) const
    {
        // Reads through chunk without a check, so the record must have been found first.
        return chunk[chunk_graph_voxel_index(x, y, z)];
    }
};

} // namespace

// The rows stand on both sides of each change of rule: the axes between 3.0 and 3.1, the layers
// between 3.3 and 3.4, the table between 3.4 and 3.5 and between 3.6 and 3.7, no table from 4.0,
// and the flag byte from 4.1. A limit moved by one revision fails at least one row.
TEST(SaveLegacyRules, TheTableByVersionPair)
{
    struct Case {
        u32 version, revision;
        ChunkAxes axes;
        ChunkLayers layers;
        u32 table_entries; // 0: no remap
        ChunkFlagByte flag;
    } cases[] = {
        {0, 0, CHUNK_AXES_ROTATE, CHUNK_LAYERS_TURN, 30, CHUNK_RECORD_NO_FLAG},
        {2, 9, CHUNK_AXES_ROTATE, CHUNK_LAYERS_TURN, 30, CHUNK_RECORD_NO_FLAG},
        {3, 0, CHUNK_AXES_ROTATE, CHUNK_LAYERS_TURN, 30, CHUNK_RECORD_NO_FLAG},
        {3, 1, CHUNK_AXES_Z_UP, CHUNK_LAYERS_TURN, 30, CHUNK_RECORD_NO_FLAG},
        {3, 3, CHUNK_AXES_Z_UP, CHUNK_LAYERS_TURN, 30, CHUNK_RECORD_NO_FLAG},
        {3, 4, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 30, CHUNK_RECORD_NO_FLAG},
        {3, 5, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 58, CHUNK_RECORD_NO_FLAG},
        {3, 6, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 58, CHUNK_RECORD_NO_FLAG},
        {3, 7, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 69, CHUNK_RECORD_NO_FLAG},
        {3, 12, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 69, CHUNK_RECORD_NO_FLAG},
        {4, 0, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 0, CHUNK_RECORD_NO_FLAG},
        {4, 1, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 0, CHUNK_RECORD_FLAG},
        {4, 5, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 0, CHUNK_RECORD_FLAG},
        {5, 0, CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, 0, CHUNK_RECORD_FLAG},
    };
    for (const Case& c : cases) {
        ChunkRecordRules r = save_chunk_rules(c.version, c.revision);
        EXPECT_EQ(r.axes, c.axes) << c.version << "." << c.revision;
        EXPECT_EQ(r.layers, c.layers) << c.version << "." << c.revision;
        EXPECT_EQ(r.remap_entries, c.table_entries) << c.version << "." << c.revision;
        // The pointer must be null exactly when the count is 0, so that no rule names a table
        // without its length or a length without a table.
        EXPECT_EQ(r.remap != nullptr, c.table_entries != 0) << c.version << "." << c.revision;
        EXPECT_EQ(r.flag, c.flag) << c.version << "." << c.revision;
    }
}

TEST(SaveLegacyRules, OneRecordPerRow)
{
    voxel_types_init();
    struct Case {
        const char* row;
        u32 version, revision;
        // Stored and written are in the record's old layout, expected and read in the new one. For
        // the rotated rows (5, 6, 2) becomes (-2, -5, 6): minus the old z, minus the old x, then
        // the old y as the level. The turn of the layers leaves the chunk's position alone and
        // moves cells inside it: y stays, and the corner (x, z) goes from (0, 0) to (15, 0), from
        // (15, 0) to (15, 15) and from (15, 15) to (0, 15).
        ChunkPos stored;
        std::vector<Voxel> written;
        ChunkPos expected;
        std::vector<Voxel> read;
    } cases[] = {
        // Axes turned, layers turned: the record's (0, 0, 15) goes to (0, 15, 0),
        // then to (15, 15, 0), and its (0, 0, 0) to (15, 15, 0), then to
        // (15, 15, 15); table 1 turns 4 into 11 and 1 into 3.
        {"0 to 2",
         1,
         3,
         {5, 6, 2},
         {{0, 0, 15, 4}, {0, 0, 0, 1}},
         {-2, -5, 6},
         {{15, 15, 0, 11}, {15, 15, 15, 3}}},
        {"3.0", 3, 0, {5, 6, 2}, {{0, 0, 15, 4}}, {-2, -5, 6}, {{15, 15, 0, 11}, {0, 15, 0, 0}}},
        // Layers alone: (0, 0, 15) takes what lay at (15, 0, 15); 9 becomes 4.
        {"3.1 to 3.3", 3, 2, {5, 6, 2}, {{15, 0, 15, 9}}, {5, 6, 2}, {{0, 0, 15, 4}, {15, 0, 15, 0}}},
        {"3.4",
         3,
         4,
         {-7, 30, 1},
         {{3, 4, 5, 1}, {15, 15, 15, 29}},
         {-7, 30, 1},
         {{3, 4, 5, 3}, {15, 15, 15, 65}}},
        // Table 2: 18 becomes 19 and 57 becomes 80, the type count, kept.
        {"3.5 and 3.6",
         3,
         6,
         {0, 0, 3},
         {{1, 1, 1, 18}, {2, 2, 2, 57}, {3, 3, 3, 17}},
         {0, 0, 3},
         {{1, 1, 1, 19}, {2, 2, 2, 80}, {3, 3, 3, 17}}},
        {"3.7 and later",
         3,
         7,
         {0, 0, 3},
         {{1, 1, 1, 30}, {2, 2, 2, 68}, {3, 3, 3, 29}},
         {0, 0, 3},
         {{1, 1, 1, 45}, {2, 2, 2, 80}, {3, 3, 3, 29}}},
        {"4.0",
         4,
         0,
         {-33, -1, 7},
         {{1, 2, 3, 200}, {0, 0, 0, 77}},
         {-33, -1, 7},
         {{1, 2, 3, 200}, {0, 0, 0, 77}}},
        {"4.1 and later", 4, 3, {-33, -1, 7}, {{1, 2, 3, 200}}, {-33, -1, 7}, {{1, 2, 3, 200}}},
    };
    for (const Case& c : cases) {
        ChunkRecordRules rules = save_chunk_rules(c.version, c.revision);
        // Active is passed as 1 for each row, but old_record writes it only where the rules have a
        // flag byte. The other rows must therefore load as inactive, which the last check of the
        // loop relies on.
        std::vector<u8> record = old_record(rules, c.stored, {}, 1);
        // The voxels of a row are in a vector, which cannot be passed as old_record's initializer
        // list, so they are patched in here. Counting back from the end finds the first voxel
        // under either head: 4102 - 4096 = 6 without a flag byte, 4103 - 4096 = 7 with one.
        for (const Voxel& v : c.written)
            record[record.size() - CHUNK_VOXELS + chunk_graph_voxel_index(v.x, v.y, v.z)] = v.value;
        EXPECT_EQ(record.size(), rules.flag == CHUNK_RECORD_FLAG ? 4103u : 4102u) << c.row;
        OneRecordLoad load(rules, record, c.expected);
        // Stops the test here when the record landed elsewhere, since the checks below read
        // through the pointer and use its indices.
        ASSERT_NE(load.chunk, nullptr) << c.row;
        EXPECT_EQ(load.report.loaded, 1u) << c.row;
        for (const Voxel& v : c.read)
            EXPECT_EQ(load.at(v.x, v.y, v.z), v.value)
                << c.row << " at " << (int)v.x << "," << (int)v.y << "," << (int)v.z;
        // Only the rows with a flag byte carry the active flag.
        EXPECT_EQ(load.cg.chunk_active[load.sector][load.index], rules.flag == CHUNK_RECORD_FLAG ? 1 : 0)
            << c.row;
    }
}

TEST(SaveLegacyRules, ValuesBeyondATableBecomeEmptyAndAreCounted)
{
    voxel_types_init();
    struct Case {
        u32 version, revision;
        // Equal to the table's length: 30 entries cover the values 0 to 29, so 30 is the first
        // without one.
        u8 first_without_entry;
    } cases[] = {{3, 4, 30}, {3, 5, 58}, {3, 8, 69}};
    for (const Case& c : cases) {
        ChunkRecordRules rules = save_chunk_rules(c.version, c.revision);
        // The first value past the table and the largest byte test both ends of the range without
        // entries; the 1 has an entry and must survive. These revisions turn neither axes nor
        // layers, so the cells are read back where they were written.
        std::vector<u8> record =
            old_record(rules, {1, 1, 1}, {{0, 0, 0, c.first_without_entry}, {1, 0, 0, 255}, {2, 0, 0, 1}});
        OneRecordLoad load(rules, record, {1, 1, 1});
        EXPECT_EQ(load.at(0, 0, 0), 0) << c.revision;
        EXPECT_EQ(load.at(1, 0, 0), 0) << c.revision;
        EXPECT_NE(load.at(2, 0, 0), 0) << c.revision;
        EXPECT_EQ(load.report.beyond_table, 2u) << c.revision;
    }
}

// ---------------------------------------------------------------------------
// Version-3 world files

namespace {

// The start shared by the version-3 files below: 9 bytes of magic, version and revision, then the
// seed from revision 2 on, then the clock. That is 11 bytes for revisions 0 and 1 and 19 for later
// ones.
SaveBytes v3_head(u32 revision, u64 seed)
{
    SaveBytes b;
    b.u8v(0xCB).u32v(3).u32v(revision);
    if (revision >= 2)
        b.u64v(seed);
    return b.u8v(6).u8v(200); // hour, hour counter
}

// Initialises the world before decoding, so each call needs a save_world_free afterwards, also
// when the status is not OK.
SaveWorldStatus decode(const SaveBytes& b, SaveWorld* w)
{
    save_world_init(w);
    return save_world_decode(b.data(), b.size(), w);
}

} // namespace

TEST(SaveLegacyWorld, RevisionsZeroToFourHoldOneCombinedListAndWideKeys)
{
    // Revision 0 still has the rotated axes, 1 has the new axes but no seed, and 4 is the last
    // with a combined list.
    for (u32 revision : {0u, 1u, 4u}) {
        SaveBytes b = v3_head(revision, 99);
        // Both positions can exist whichever axis is the level: y gives the levels 6 and 1, z
        // gives 2 and 3.
        b.u32v(2).creature(1, 0, 6, 2, {5, 6, 2, 1, 2, 3, 0}).creature(2, 3, 0, 1, {-4, 1, 3, 0, 0, 9, 0});
        // Each key takes four bytes here, of which the second and fourth do not count. 0xAA and
        // 0xBB stand there to show up in the key if the wrong bytes were read: FE AA 03 BB has to
        // give 0x03FE.
        b.u32v(2).u8v(0xFE).u8v(0xAA).u8v(0x03).u8v(0xBB).u8v(1).u8v(0).u8v(2).u8v(0);
        SaveWorld w;
        ASSERT_EQ(decode(b, &w), SAVE_WORLD_OK) << revision;
        EXPECT_EQ(w.seed, revision >= 2 ? 99u : 0u) << revision;
        EXPECT_EQ(w.hour, 6);
        EXPECT_EQ(w.hour_counter, 200);
        ASSERT_EQ(w.creatures.count, 2u);
        EXPECT_EQ(w.creatures.items[1].kind, 3); // the type, before the split
        EXPECT_EQ(w.creatures.items[0].state, 6);
        EXPECT_EQ(w.creature_axes, revision == 0 ? CHUNK_AXES_ROTATE : CHUNK_AXES_Z_UP);
        ASSERT_EQ(w.regions.count, 2u);
        EXPECT_EQ(w.regions.items[0], 0x03FE); // rx in byte 0, ry in byte 2
        EXPECT_EQ(w.regions.items[1], 0x0201);
        EXPECT_EQ(w.mirbos.count + w.mobs.count + w.buckets.count, 0u);
        save_world_free(&w);
    }
}

TEST(SaveLegacyWorld, RevisionsFiveToSevenListMirbosThenMobs)
{
    for (u32 revision : {5u, 6u, 7u}) {
        SaveBytes b = v3_head(revision, 5);
        b.u32v(1).creature(10, 17, 12, 3, {0, 0, 5, 1, 1, 1, 0});
        b.u32v(2).creature(11, 4, 3, 1, {1, 1, 5, 1, 1, 1, 0}).creature(12, 6, 0, 0, {1, 1, 9, 1, 1, 1, 0});
        // Revision 5 still has the four-byte keys, 6 and 7 have two-byte ones. Both forms spell
        // the same region, so one expected value serves all three.
        if (revision == 5)
            b.u32v(1).u8v(0xFF).u8v(0).u8v(0xFF).u8v(0);
        else
            b.u32v(1).u16v(0xFFFF);
        SaveWorld w;
        ASSERT_EQ(decode(b, &w), SAVE_WORLD_OK) << revision;
        ASSERT_EQ(w.mirbos.count, 1u);
        EXPECT_EQ(w.mirbos.items[0].kind, 17);
        EXPECT_EQ(w.mirbos.items[0].state, 12); // as stored: the load sets it idle
        ASSERT_EQ(w.mobs.count, 1u);            // the mob at level 9 cannot exist
        EXPECT_EQ(w.mobs.items[0].id, 11u);
        EXPECT_EQ(w.dropped_positions, 1u);
        ASSERT_EQ(w.regions.count, 1u);
        EXPECT_EQ(w.regions.items[0], 0xFFFF);
        // Last ids are stored from revision 8 on; before that the field keeps 0.
        EXPECT_EQ(w.last_mirbo_id, 0u);
        save_world_free(&w);
    }
}

TEST(SaveLegacyWorld, RevisionEightAddsLastIdsAndContentKeys)
{
    SaveBytes b = v3_head(8, 1234);
    // The mirbos' last id comes first, then the mobs'; two different numbers would show them
    // swapped.
    b.u32v(41).u32v(42);
    b.u32v(1).creature(40, 2, 0, 0, {0, 0, 5, 1, 1, 1, 0});
    // After the region keys comes a second counted list, the content keys. No mob list stands
    // between the mirbos and the regions in this revision, so the world's mobs stay empty.
    b.u32v(1).u16v(0x0001).u32v(2).u16v(0x0001).u16v(0x0100);
    SaveWorld w;
    ASSERT_EQ(decode(b, &w), SAVE_WORLD_OK);
    EXPECT_EQ(w.last_mirbo_id, 41u);
    EXPECT_EQ(w.last_mob_id, 42u);
    EXPECT_EQ(w.mirbos.count, 1u);
    EXPECT_EQ(w.mobs.count, 0u);
    EXPECT_EQ(w.regions.count, 1u);
    ASSERT_EQ(w.buckets.count, 2u);
    EXPECT_EQ(w.buckets.items[1], 0x0100);
    save_world_free(&w);
}

TEST(SaveLegacyWorld, CutVersionThreeFiles)
{
    SaveBytes full = v3_head(8, 1);
    full.u32v(0).u32v(0).u32v(1).creature(1, 1, 0, 0, {0, 0, 5, 1, 1, 1, 0}).u32v(1).u16v(0).u32v(1).u16v(0);
    // Starts at 9, where magic, version and revision are whole, and cuts at each length up to one
    // byte short of the full 59. A cut inside a count, a record or a key must all end in the same
    // status.
    for (u64 n = 9; n < full.size(); n++) {
        SaveBytes cut;
        cut.bytes.assign(full.bytes.begin(), full.bytes.begin() + (long)n);
        SaveWorld w;
        EXPECT_EQ(decode(cut, &w), SAVE_WORLD_CUT) << n;
        save_world_free(&w);
    }
    SaveBytes combined = v3_head(3, 1);
    // At 16 bytes a record this count asks for 2^32 bytes, which is 0 in 32 bits. The length check
    // has to be made in a wider type, or the list would seem to fit.
    combined.u32v(0x10000000);
    SaveWorld w;
    EXPECT_EQ(decode(combined, &w), SAVE_WORLD_CUT);
    save_world_free(&w);
}

// ---------------------------------------------------------------------------
// The single file

TEST(SaveLegacySingle, EveryVersionsLayout)
{
    const VoxelPos p = {1, 2, 3, 4, 5, 6, 0};
    struct Case {
        const char* what;
        u32 version, revision;
        bool clock;
        // Whether a creature's record has a state byte. The short form of 0 and 1.0 leaves it out,
        // and the state then reads as 0.
        bool full;
    } cases[] = {
        {"0", 0, 0, false, false}, {"1.0", 1, 0, false, false}, {"1.1", 1, 1, false, true},
        {"1.2", 1, 2, true, true}, {"2", 2, 4, true, true},
    };
    for (const Case& c : cases) {
        SaveBytes b;
        b.u8v(0xCB).u32v(c.version).u32v(c.revision);
        if (c.clock)
            b.u8v(9).u8v(3);
        b.u32v(2);
        for (u32 id : {7u, 8u}) {
            if (c.full)
                b.creature(id, 1, 2, 3, p);
            else
                b.short_creature(id, 1, 3, p);
        }
        u64 records_at = b.size();
        // The decoder does not take the chunk records in; it only reports where they begin. For
        // 2.4 that is 9 + 2 for the clock + 4 for the count + 2 x 16 = 47.
        b.append(std::vector<u8>(2 * CHUNK_RECORD_PLAIN_BYTES, 1));
        SaveWorld w;
        save_world_init(&w);
        ASSERT_EQ(save_legacy_decode_single(b.data(), b.size(), &w), SAVE_WORLD_OK) << c.what;
        EXPECT_EQ(w.chunk_records_at, records_at) << c.what;
        EXPECT_EQ(w.hour, c.clock ? 9 : 0) << c.what;
        EXPECT_EQ(w.hour_counter, c.clock ? 3 : 0) << c.what;
        EXPECT_EQ(w.seed, 0u);
        EXPECT_EQ(w.creature_axes, CHUNK_AXES_ROTATE);
        ASSERT_EQ(w.creatures.count, 2u) << c.what;
        EXPECT_EQ(w.creatures.items[1].id, 8u) << c.what;
        EXPECT_EQ(w.creatures.items[1].state, c.full ? 2 : 0) << c.what;
        EXPECT_EQ(w.creatures.items[1].facing, 3) << c.what;
        EXPECT_TRUE(save_test_same_pos(w.creatures.items[1].pos, p)) << c.what;
        save_world_free(&w);
    }
}

TEST(SaveLegacySingle, RefusedFiles)
{
    struct Case {
        const char* what;
        SaveBytes bytes;
        SaveWorldStatus status;
    } cases[] = {
        {"wrong magic", SaveBytes().u8v(0xCA).u32v(2).u32v(0).u8v(0).u8v(0).u32v(0), SAVE_WORLD_BAD_MAGIC},
        {"version 3", SaveBytes().u8v(0xCB).u32v(3).u32v(0).u8v(0).u8v(0).u32v(0), SAVE_WORLD_BAD_VERSION},
        {"cut pair", SaveBytes().u8v(0xCB).u32v(2), SAVE_WORLD_CUT},
        {"list past the end", SaveBytes().u8v(0xCB).u32v(2).u32v(0).u8v(0).u8v(0).u32v(3), SAVE_WORLD_CUT},
    };
    // The first two files are well formed but for the one field under test, so nothing else can
    // cause their refusal. The last claims three creatures and ends right after the count.
    for (const Case& c : cases) {
        SaveWorld w;
        save_world_init(&w);
        EXPECT_EQ(save_legacy_decode_single(c.bytes.data(), c.bytes.size(), &w), c.status) << c.what;
        save_world_free(&w);
    }
}

// ---------------------------------------------------------------------------
// Splitting

TEST(SaveLegacySplit, FirstRecordAndTypesAboveTwoBecomeMobs)
{
    // Types 0, 1 and 3: the first and the third are mobs, the second a
    // mirbo; three draws in record order.
    DynArray<MirboRecord> creatures = {};
    dyn_array_append(&creatures, MirboRecord{1, 0, 6, 1, 0, {0, 0, 5, 1, 1, 1, 0}});
    dyn_array_append(&creatures, MirboRecord{2, 1, 12, 2, 0, {0, 0, 5, 2, 2, 2, 0}});
    dyn_array_append(&creatures, MirboRecord{3, 3, 0, 3, 0, {0, 0, 5, 3, 3, 3, 0}});
    DynArray<MirboRecord> mirbos = {};
    DynArray<MirboRecord> mobs = {};
    u64 dropped = 0;
    // A draw is divided by 32768, so 32767 is the largest fraction possible and tests that the
    // highest kind is not passed. The 111 is a marker: the split must leave it for the check after
    // the call.
    const u32 draws[] = {0, 32767, 16384, 111};
    {
        Rand15Script script(draws, 4);
        save_legacy_split_creatures(&creatures, CHUNK_AXES_Z_UP, &mirbos, &mobs, &dropped);
        EXPECT_EQ(rand15(), 111u); // exactly three draws were taken
    }
    // The counts are asserted before the items are indexed. Ids, states and facings pass through
    // the split unchanged; only the kind is drawn anew.
    ASSERT_EQ(mobs.count, 2u);
    ASSERT_EQ(mirbos.count, 1u);
    EXPECT_EQ(mobs.items[0].id, 1u);
    EXPECT_EQ(mobs.items[0].kind, 1);    // trunc(0 x 6 + 1)
    EXPECT_EQ(mirbos.items[0].kind, 18); // trunc(0.99997 x 18 + 1): 18 stays 18
    EXPECT_EQ(mirbos.items[0].state, 12);
    EXPECT_EQ(mobs.items[1].id, 3u);
    EXPECT_EQ(mobs.items[1].kind, 4); // trunc(0.5 x 6 + 1)
    EXPECT_EQ(mobs.items[1].facing, 3);
    EXPECT_EQ(dropped, 0u);
    dyn_array_free(&creatures);
    dyn_array_free(&mirbos);
    dyn_array_free(&mobs);
}

TEST(SaveLegacySplit, PositionsAreCheckedInTheNewAxes)
{
    // In the old axes (x, y, z) the level is y: (5, 6, 2) is level 6 once
    // turned, (5, 9, 2) would be level 9 and cannot exist.
    DynArray<MirboRecord> creatures = {};
    dyn_array_append(&creatures, MirboRecord{1, 0, 0, 0, 0, {5, 6, 2, 1, 1, 1, 0}});
    dyn_array_append(&creatures, MirboRecord{2, 1, 0, 0, 0, {5, 9, 2, 1, 1, 1, 0}});
    // Its z of 12 would be refused if z were taken as the level; in the old axes its level is y =
    // 0, so it is kept.
    dyn_array_append(&creatures, MirboRecord{3, 1, 0, 0, 0, {5, 0, 12, 1, 1, 1, 0}});
    DynArray<MirboRecord> mirbos = {};
    DynArray<MirboRecord> mobs = {};
    u64 dropped = 0;
    // No draws are scripted here, so the kinds are random and only ids, positions and counts are
    // checked.
    save_legacy_split_creatures(&creatures, CHUNK_AXES_ROTATE, &mirbos, &mobs, &dropped);
    EXPECT_EQ(mobs.count, 1u);
    ASSERT_EQ(mirbos.count, 1u);
    EXPECT_EQ(mirbos.items[0].id, 3u);
    EXPECT_EQ(mirbos.items[0].pos.cz, 12); // still in the old axes: the load turns it
    EXPECT_EQ(dropped, 1u);
    dyn_array_free(&creatures);
    dyn_array_free(&mirbos);
    dyn_array_free(&mobs);
}
