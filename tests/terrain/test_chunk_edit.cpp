/*
 * Checks edits of voxels in a chunk graph, given either as a box or as a list of chunk and local
 * positions. The tests build a small world from a fill function, run an edit through EditFixture,
 * and compare the returned chunk copies, drops, flags and counters with values worked out by hand.
 * Each edit first frees the copies of the one before, so a test must read `changes` before it
 * edits again with the same fixture. Many expected values follow from `layered`, whose voxel
 * depends only on world height, with 16 voxels to a level and levels 0 to 7.
 */
#include "terrain/qb_server_chunk_edit.h"

#include "base/qb_containers.h"
#include "support/terrain_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// World position is chunk * 16 + local: at(0, 0, 3, 2, 2, 2) is the voxel (2, 2, 50).
VoxelPos at(i16 cx, i16 cy, i16 cz, i8 x, i8 y, i8 z)
{
    return VoxelPos{cx, cy, cz, x, y, z, 0};
}

// Both corners belong to the box, so a box from a voxel to itself edits that one voxel. The
// corners are not sorted, which lets a test build inverted boxes.
VoxelBox box_of(VoxelPos a, VoxelPos b)
{
    return VoxelBox{a, b};
}

// The defaults serve modes that need neither a rule nor a target voxel, such as EDIT_REMOVE. Brush
// is filled by position, so a change in its field order would shift these values.
Brush brush(u8 mode, u8 rule = 0, u8 voxel = 0)
{
    return Brush{0, mode, 0, rule, voxel, 0};
}

bool same_chunk(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Gives failure messages a readable position, since a failed same_chunk reports only false.
std::string show(ChunkPos p)
{
    return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.z) + ")";
}

// A store with a scratch stack, as the world gives it; the edits' copies are
// freed with it.
struct EditFixture : TerrainFixture {
    // The graph keeps a pointer to this member, so a fixture must stay where it was built.
    ScratchStack scratch;
    // The edits get the bare array without its capacity, so a test's edit may cover at most 1024
    // chunks.
    std::vector<ChunkChange> changes = std::vector<ChunkChange>(1024);
    // Number of entries in `changes` whose voxel copies still have to be freed.
    u64 count = 0;

    EditFixture()
    {
        scratch_stack_init(&scratch);
        cg.scratch = &scratch;
    }
    ~EditFixture()
    {
        free_changes();
        // The base class is destroyed after this body, so the graph still exists while its scratch
        // stack is freed.
        scratch_stack_free(&scratch);
    }

    void free_changes()
    {
        for (u64 i = 0; i < count; i++)
            free(changes[i].voxels);
        // Makes a second call free nothing, which matters because both edit helpers and the
        // destructor call this.
        count = 0;
    }

    void edit_box(VoxelBox box, Brush b)
    {
        // The edit writes its records from the start of `changes`, so copies still held there
        // would lose their only pointer.
        free_changes();
        chunk_graph_edit_box(&cg, &box, &b, changes.data(), &count);
    }

    // Entry i is the voxel locals[i] of chunks[i]. Only one length is passed on, so both lists
    // must be equally long.
    std::vector<EditDrop> edit_list(const std::vector<ChunkPos>& chunks, const std::vector<LocalPos>& locals,
                                    Brush b)
    {
        free_changes();
        // One slot per entry is enough, as an entry leaves at most one drop; the vector is cut to
        // the number written afterwards.
        std::vector<EditDrop> drops(chunks.size());
        u64 drop_count = 0;
        chunk_graph_edit_voxels(&cg, chunks.data(), locals.data(), chunks.size(), &b, changes.data(), &count,
                                drops.data(), &drop_count);
        drops.resize(drop_count);
        // The edit must give back all the scratch memory it took, or use would pile up from edit
        // to edit.
        EXPECT_EQ(scratch.used, 0u);
        return drops;
    }

    // True only when the chunk and its sector are each marked both modified and active. False
    // therefore means that at least one of the four marks is missing, not that all are clear.
    bool chunk_flagged(ChunkPos pos)
    {
        // Starting at -1 and testing the sector first keeps a position without a sector from being
        // used as an array index.
        i32 sector = -1, chunk = -1;
        chunk_graph_find_chunk(&cg, pos, &sector, &chunk);
        return sector >= 0 && cg.chunk_modified[sector][chunk] && cg.chunk_active[sector][chunk] &&
               cg.sector_modified[sector] && cg.sector_active[sector];
    }
};

// Earth up to height 40 over two layers of lava, grass on top.
u8 layered(int, int, int z)
{
    // Lava fills heights 0 and 1, earth 2 to 39 and grass 40. Levels 0 to 2 thus hold ground, with
    // the grass at local height 8 of level 2, and levels 3 to 7 are sky.
    if (z < 2)
        return VOXEL_LAVA;
    if (z < 40)
        return VOXEL_EARTH;
    return z == 40 ? (u8)VOXEL_EARTH_GRASS : (u8)VOXEL_EMPTY;
}

// A voxel an edit case expects to get a new value.
struct VoxelChange {
    ChunkPos chunk;
    LocalPos local;
    u8 value;
};

// The chunk of `layered` as an edit leaves it: the fill but for the changes
// that fall into it.
std::vector<u8> layered_chunk_after(ChunkPos pos, const std::vector<VoxelChange>& changes)
{
    // Built from the fill function and not read from the graph, so a wrong edit cannot agree with
    // itself.
    std::vector<u8> voxels(CHUNK_VOXELS);
    for (u32 lz = 0; lz < CHUNK_SIZE; lz++)
        for (u32 ly = 0; ly < CHUNK_SIZE; ly++)
            for (u32 lx = 0; lx < CHUNK_SIZE; lx++)
                voxels[chunk_graph_voxel_index(lx, ly, lz)] =
                    layered(pos.x * 16 + (int)lx, pos.y * 16 + (int)ly, pos.z * 16 + (int)lz);
    for (const VoxelChange& c : changes)
        if (same_chunk(c.chunk, pos))
            voxels[chunk_graph_voxel_index(c.local.x, c.local.y, c.local.z)] = c.value;
    return voxels;
}

} // namespace

TEST(ChunkEditBox, LevelsAreClampedAndTheChunksComeFromTheTopDown)
{
    EditFixture f;
    f.add_sector(0, 0, layered);
    // The corners lie at levels -1 and 9. Clamping must replace their local heights as well,
    // giving level 0 height 0 to level 7 height 15; keeping the 5 would leave earth at heights 2
    // to 4.
    f.edit_box(box_of(at(0, 0, -1, 0, 0, 5), at(0, 0, 9, 0, 0, 3)), brush(EDIT_REMOVE));
    ASSERT_EQ(f.count, 8u);
    for (u64 i = 0; i < 8; i++) {
        // Record i holds level 7 - i, so records 5 to 7 are levels 2 to 0.
        EXPECT_TRUE(same_chunk(f.changes[i].pos, ChunkPos{0, 0, (i16)(7 - i)})) << show(f.changes[i].pos);
        EXPECT_EQ(f.changes[i].revision, 1u);
        // Only levels 0..2 held earth to remove; the sky above stays as it was.
        EXPECT_EQ(f.chunk_flagged(f.changes[i].pos), i >= 5) << show(f.changes[i].pos);
    }
    // The column x = y = 0 is emptied from level 0 lz 0 to the top, but lava
    // is protected.
    for (int z = 0; z < 128; z++)
        EXPECT_EQ(f.get(0, 0, z), z < 2 ? VOXEL_LAVA : VOXEL_EMPTY) << z;
    EXPECT_EQ(f.get(1, 0, 20), VOXEL_EARTH);
    // The copy is the chunk after the edit.
    const u8* level1 = f.changes[6].voxels;
    // Record 6 is level 1, where local height 4 is world height 16 + 4 = 20.
    EXPECT_EQ(level1[chunk_graph_voxel_index(0, 0, 4)], VOXEL_EMPTY);
    EXPECT_EQ(level1[chunk_graph_voxel_index(1, 0, 4)], VOXEL_EARTH);
    EXPECT_EQ(f.cg.modified_region_count, 1u);
    EXPECT_EQ(f.cg.region_unsaved[0], 1);
}

TEST(ChunkEditBox, EmptyBoxesTouchNothing)
{
    const VoxelBox boxes[] = {
        box_of(at(0, 0, 8, 0, 0, 0), at(0, 0, 9, 15, 15, 15)),   // wholly above the world
        box_of(at(0, 0, -3, 0, 0, 0), at(0, 0, -1, 15, 15, 15)), // wholly below
        box_of(at(1, 0, 2, 0, 0, 0), at(0, 0, 2, 15, 15, 15)),   // x chunks inverted
        box_of(at(0, 0, 2, 0, 9, 0), at(0, 0, 2, 15, 8, 15)),    // y locals inverted in one chunk
        box_of(at(0, 0, 3, 0, 0, 0), at(0, 0, 2, 15, 15, 15)),   // levels inverted
    };
    for (const VoxelBox& b : boxes) {
        EditFixture f;
        f.add_sector(0, 0, layered);
        // Clamping works in place, so it gets a copy and the edit below starts from the unclamped
        // box.
        VoxelBox clamped = b;
        EXPECT_FALSE(chunk_graph_clamp_box(&clamped));
        f.edit_box(b, brush(EDIT_REMOVE));
        EXPECT_EQ(f.count, 0u);
        EXPECT_EQ(f.cg.modified_chunk_count, 0u);
    }
}

TEST(ChunkEditBox, ChunkCountIsSixtyFourBit)
{
    // Each side spans 30000 + 30000 + 1 chunks, and 60001 * 60001 * 8 is 28,800,960,008, far past
    // 32 bits. Clamping limits the levels but leaves x and y this wide.
    VoxelBox b = box_of(at(-30000, -30000, 0, 0, 0, 0), at(30000, 30000, 7, 15, 15, 15));
    ASSERT_TRUE(chunk_graph_clamp_box(&b));
    EXPECT_EQ(chunk_graph_box_chunk_count(&b), 60001ull * 60001ull * 8ull);
}

TEST(ChunkEditBox, PlaceRulesDecideWhichVoxelsChange)
{
    struct Case {
        u8 rule, target, before, after;
    } cases[] = {
        {PLACE_REPLACEABLE, VOXEL_SAND, VOXEL_EMPTY, VOXEL_SAND},
        {PLACE_REPLACEABLE, VOXEL_SAND, VOXEL_SCAFFOLD, VOXEL_SAND},
        {PLACE_REPLACEABLE, VOXEL_SAND, VOXEL_EARTH, VOXEL_EARTH},
        {PLACE_UNPROTECTED, VOXEL_SAND, VOXEL_EARTH, VOXEL_SAND},
        {PLACE_UNPROTECTED, VOXEL_SAND, VOXEL_EMPTY, VOXEL_SAND},
        {PLACE_UNPROTECTED, VOXEL_SAND, VOXEL_LAVA, VOXEL_LAVA},
        {PLACE_OCCUPIED, VOXEL_SAND, VOXEL_EARTH, VOXEL_SAND},
        {PLACE_OCCUPIED, VOXEL_SAND, VOXEL_EMPTY, VOXEL_EMPTY},
        {PLACE_OCCUPIED, VOXEL_SAND, VOXEL_LAVA, VOXEL_LAVA},
        {7, VOXEL_SAND, VOXEL_EMPTY, VOXEL_EMPTY}, // an unknown rule places nothing
        // Placing empty removes whatever is not protected, by any rule.
        {PLACE_REPLACEABLE, VOXEL_EMPTY, VOXEL_EARTH_GRASS, VOXEL_EMPTY},
        {PLACE_OCCUPIED, VOXEL_EMPTY, VOXEL_EARTH_GRASS, VOXEL_EMPTY},
        {9, VOXEL_EMPTY, VOXEL_EARTH_GRASS, VOXEL_EMPTY},
        {PLACE_UNPROTECTED, VOXEL_EMPTY, VOXEL_LAVA, VOXEL_LAVA},
    };
    for (const Case& c : cases) {
        EditFixture f;
        f.add_sector(0, 0, [&](int, int, int) { return c.before; });
        f.edit_box(box_of(at(0, 0, 3, 2, 2, 2), at(0, 0, 3, 2, 2, 2)), brush(EDIT_PLACE, c.rule, c.target));
        // The chunk comes back even when the rule leaves its voxel as it was.
        ASSERT_EQ(f.count, 1u);
        EXPECT_EQ(f.get(2, 2, 50), c.after) << (int)c.rule << " " << (int)c.target << " " << (int)c.before;
        EXPECT_EQ(f.get(3, 2, 50), c.before);
    }
}

TEST(ChunkEditBox, ATaskOperationCopiesItsChunksButFlagsNone)
{
    EditFixture f;
    f.add_sector(0, 0, layered);
    // Mining by box changes nothing, although the same mode given as a list empties earth.
    f.edit_box(box_of(at(0, 0, 2, 0, 0, 0), at(1, 0, 2, 15, 15, 15)), brush(EDIT_MINE));
    ASSERT_EQ(f.count, 2u);
    EXPECT_TRUE(same_chunk(f.changes[0].pos, ChunkPos{0, 0, 2}));
    EXPECT_TRUE(same_chunk(f.changes[1].pos, ChunkPos{1, 0, 2}));
    EXPECT_EQ(f.cg.modified_chunk_count, 0u);
    EXPECT_EQ(f.cg.modified_sector_count, 0u);
    EXPECT_EQ(f.cg.modified_region_count, 0u);
    // World height 39 is the top earth layer, local height 7 of level 2.
    EXPECT_EQ(f.get(5, 5, 39), VOXEL_EARTH);
    EXPECT_EQ(f.changes[1].voxels[chunk_graph_voxel_index(5, 5, 7)], VOXEL_EARTH);
}

// Portions of any size touch the same voxels, chunk for chunk in the same
// order, as the whole box.
TEST(ChunkEditBox, PortionsRepeatTheWholeBoxEdit)
{
    // Clamped, these cover 6 * 4 * 3 = 72, 9 and 8 * 8 = 64 chunks: above the largest limit,
    // between the limits, and equal to the largest. The second also crosses into negative chunk
    // coordinates.
    const VoxelBox boxes[] = {
        box_of(at(0, 0, 1, 3, 4, 5), at(5, 3, 3, 9, 2, 11)),
        box_of(at(-2, 1, 2, 15, 0, 0), at(6, 1, 2, 0, 15, 15)),
        box_of(at(0, 0, -4, 0, 0, 0), at(0, 7, 12, 0, 0, 0)),
    };
    for (const VoxelBox& b : boxes) {
        EditFixture whole;
        whole.add_sectors(-1, 0, 0, 0, layered);
        whole.edit_box(b, brush(EDIT_REMOVE));
        VoxelBox clamped = b;
        ASSERT_TRUE(chunk_graph_clamp_box(&clamped));
        ASSERT_EQ(chunk_graph_box_chunk_count(&clamped), whole.count);
        for (u64 limit : {1ull, 3ull, 64ull}) {
            // Each limit needs a fresh world: in one already edited, a portion that missed a voxel
            // would still return the expected bytes.
            EditFixture parts;
            parts.add_sectors(-1, 0, 0, 0, layered);
            BoxPortions portions;
            chunk_graph_box_portions_begin(&portions, &clamped);
            VoxelBox part;
            // Runs on across the portions, so that a gap, a repeat or a change of order shows
            // against the whole edit's records.
            u64 seen = 0;
            while (chunk_graph_box_portions_next(&portions, limit, &part)) {
                VoxelBox counted = part;
                ASSERT_TRUE(chunk_graph_clamp_box(&counted));
                EXPECT_LE(chunk_graph_box_chunk_count(&counted), limit);
                parts.edit_box(part, brush(EDIT_REMOVE));
                for (u64 i = 0; i < parts.count; i++, seen++) {
                    // Stops before reading past the whole edit's records if the portions return
                    // too many.
                    ASSERT_LT(seen, whole.count);
                    const ChunkChange& expected = whole.changes[seen];
                    EXPECT_TRUE(same_chunk(parts.changes[i].pos, expected.pos));
                    EXPECT_EQ(memcmp(parts.changes[i].voxels, expected.voxels, CHUNK_VOXELS), 0)
                        << show(expected.pos) << " limit " << limit;
                }
            }
            // Catches portions that end too early, which the comparisons in the loop cannot see.
            EXPECT_EQ(seen, whole.count);
        }
    }
}

TEST(ChunkEditBox, ContainsComparesChunkThenLocal)
{
    // In world x the box runs from 10 to 16 + 3 = 19. Local 0 of chunk 1 is world 16 and inside,
    // although 0 is less than 10; world 9 and 20 are the first voxels outside.
    VoxelBox b = box_of(at(0, 0, 2, 10, 0, 0), at(1, 0, 2, 3, 15, 15));
    EXPECT_TRUE(voxel_box_contains(&b, at(0, 0, 2, 15, 4, 4)));
    EXPECT_TRUE(voxel_box_contains(&b, at(1, 0, 2, 0, 4, 4)));
    EXPECT_FALSE(voxel_box_contains(&b, at(0, 0, 2, 9, 4, 4)));
    EXPECT_FALSE(voxel_box_contains(&b, at(1, 0, 2, 4, 4, 4)));
    EXPECT_FALSE(voxel_box_contains(&b, at(0, 0, 3, 12, 4, 4)));
}

TEST(ChunkEditList, GroupsFollowFirstAppearanceAndSkipChunksOutsideTheWorld)
{
    ScratchStack scratch;
    scratch_stack_init(&scratch);
    // Entries 3, 5 and 7 lie outside the world. Chunk (1, 0, 3) appears first, so entries 0, 2 and
    // 6 form group 0, and entries 1 and 4 form group 1.
    const std::vector<ChunkPos> chunks = {{1, 0, 3}, {0, 0, 3},  {1, 0, 3}, {0, 0, 8},
                                          {0, 0, 3}, {2, 0, -1}, {1, 0, 3}, {0, 2000, 3}};
    VoxelGroups groups;
    chunk_graph_group_voxels(&scratch, chunks.data(), chunks.size(), &groups);
    ASSERT_EQ(groups.count, 2u);
    // `order` lists entry indices, and group g owns those from starts[g] up to starts[g + 1]. One
    // extra start closes the last group, here 0, 3, 5.
    EXPECT_EQ(std::vector<u32>(groups.order, groups.order + groups.starts[2]),
              (std::vector<u32>{0, 2, 6, 1, 4}));
    EXPECT_EQ(groups.starts[1], 3u);
    scratch_stack_pop(&scratch);
    scratch_stack_free(&scratch);
}

TEST(ChunkEditList, OneRecordPerDistinctChunkInOrderOfFirstAppearance)
{
    EditFixture f;
    f.add_sector(0, 0, layered);
    // The last entry names level 9 and must give neither a record nor a drop.
    std::vector<ChunkPos> chunks = {{1, 0, 2}, {0, 0, 2}, {1, 0, 2}, {1, 0, 2}, {0, 0, 9}};
    std::vector<LocalPos> locals = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {0, 0, 0}};
    std::vector<EditDrop> drops = f.edit_list(chunks, locals, brush(EDIT_REMOVE));
    EXPECT_TRUE(drops.empty());
    ASSERT_EQ(f.count, 2u);
    EXPECT_TRUE(same_chunk(f.changes[0].pos, ChunkPos{1, 0, 2}));
    EXPECT_TRUE(same_chunk(f.changes[1].pos, ChunkPos{0, 0, 2}));
    // Local (1, 1, 1) of chunk (1, 0, 2) is world (16 + 1, 1, 32 + 1).
    EXPECT_EQ(f.get(17, 1, 33), VOXEL_EMPTY);
    EXPECT_EQ(f.get(19, 3, 35), VOXEL_EMPTY);
    EXPECT_EQ(f.get(20, 4, 36), VOXEL_EMPTY);
    EXPECT_EQ(f.get(2, 2, 34), VOXEL_EMPTY);
    // Local (2, 2, 2) was listed for chunk (0, 0, 2) only; pairing it with the wrong chunk would
    // empty this voxel.
    EXPECT_EQ(f.get(18, 2, 34), VOXEL_EARTH);
    EXPECT_EQ(f.changes[0].voxels[chunk_graph_voxel_index(3, 3, 3)], VOXEL_EMPTY);
}

TEST(ChunkEditList, TaskOperationsNeedTheirPropertyAndLeaveDrops)
{
    // A voxel the mode does not apply to stays and drops nothing. Harvesting swaps the voxel for
    // another instead of emptying it, and the plain numbers 2 and 7 change nothing.
    struct Case {
        u8 op, before, after;
        int drop_kind; // -1 for none
    } cases[] = {
        {EDIT_CHOP, VOXEL_LOG, VOXEL_EMPTY, 1},
        {EDIT_CHOP, VOXEL_LEAVES, VOXEL_EMPTY, -1},
        {EDIT_CHOP, VOXEL_EARTH, VOXEL_EARTH, -1},
        {EDIT_MINE, VOXEL_EARTH, VOXEL_EMPTY, -1},
        {EDIT_MINE, VOXEL_LOG, VOXEL_LOG, -1},
        {EDIT_HARVEST, VOXEL_EARTH_GRASS, VOXEL_EARTH, -1},
        {EDIT_HARVEST, VOXEL_LEAVES_FRUIT, VOXEL_LEAVES, -1},
        {EDIT_DECONSTRUCT, VOXEL_BUILT_LOG, VOXEL_EMPTY, 1},
        {EDIT_DECONSTRUCT, VOXEL_EARTH, VOXEL_EARTH, -1},
        {2, VOXEL_EARTH, VOXEL_EARTH, -1},
        {7, VOXEL_EARTH, VOXEL_EARTH, -1},
    };
    for (const Case& c : cases) {
        EditFixture f;
        f.add_sector(0, 0, [&](int, int, int) { return c.before; });
        std::vector<EditDrop> drops = f.edit_list({{0, 1, 4}}, {{5, 6, 7}}, brush(c.op));
        ASSERT_EQ(f.count, 1u);
        // Chunk (0, 1, 4) with local (5, 6, 7) is world (5, 16 + 6, 64 + 7).
        EXPECT_EQ(f.get(5, 22, 71), c.after) << (int)c.op << " " << (int)c.before;
        if (c.drop_kind < 0) {
            EXPECT_TRUE(drops.empty());
        } else {
            ASSERT_EQ(drops.size(), 1u);
            EXPECT_EQ(drops[0].kind, c.drop_kind);
            EXPECT_TRUE(test_same_voxel(drops[0].pos, at(0, 1, 4, 5, 6, 7)));
        }
    }
}

TEST(ChunkEditList, ARepeatedEntryActsOnceOnTheNewVoxel)
{
    EditFixture f;
    f.add_sector(0, 0, [](int, int, int) { return (u8)VOXEL_LOG; });
    // The first entry empties the log, so the second finds an empty voxel. Testing both against
    // the old voxel would leave two drops.
    std::vector<EditDrop> drops =
        f.edit_list({{0, 0, 4}, {0, 0, 4}}, {{1, 1, 1}, {1, 1, 1}}, brush(EDIT_CHOP));
    EXPECT_EQ(drops.size(), 1u);
    EXPECT_EQ(f.count, 1u);
}

// Box and list edits that leave some or all of their chunks as they were:
// every chunk still comes back in out, in the same order with the same bytes,
// but only the chunks that had a voxel changed are flagged, so that a no-op
// edit pins no sector and gives the next save nothing to write.
TEST(ChunkEditFlags, OnlyChunksWithAChangedVoxelAreFlagged)
{
    enum Shape {
        BOX,
        LIST
    };
    // `out` lists the chunks expected back, in order, and `changed` the voxels that differ
    // afterwards. A chunk in `out` that `changed` does not name must come back unflagged.
    struct Case {
        const char* name;
        Shape shape;
        VoxelBox box;
        std::vector<ChunkPos> chunks;
        std::vector<LocalPos> locals;
        Brush brush;
        std::vector<ChunkPos> out;
        std::vector<VoxelChange> changed;
    } cases[] = {
        {"box remove on empty sky",
         BOX,
         box_of(at(0, 0, 5, 0, 0, 0), at(1, 0, 5, 15, 15, 15)),
         {},
         {},
         brush(EDIT_REMOVE),
         {{0, 0, 5}, {1, 0, 5}},
         {}},
        {"box place of earth over earth",
         BOX,
         box_of(at(0, 0, 1, 3, 3, 3), at(0, 0, 1, 3, 3, 3)),
         {},
         {},
         brush(EDIT_PLACE, PLACE_UNPROTECTED, VOXEL_EARTH),
         {{0, 0, 1}},
         {}},
        {"box removing one grass voxel among sky",
         BOX,
         box_of(at(0, 0, 2, 0, 0, 8), at(0, 0, 4, 0, 0, 0)),
         {},
         {},
         brush(EDIT_REMOVE),
         {{0, 0, 4}, {0, 0, 3}, {0, 0, 2}},
         {{{0, 0, 2}, {0, 0, 8}, VOXEL_EMPTY}}},
        {"list removing sky and protected lava",
         LIST,
         {},
         {{1, 0, 5}, {0, 0, 0}, {1, 0, 5}},
         {{3, 3, 3}, {1, 1, 1}, {4, 4, 4}},
         brush(EDIT_REMOVE),
         {{1, 0, 5}, {0, 0, 0}},
         {}},
        {"list chopping earth", LIST, {}, {{2, 1, 1}}, {{5, 6, 7}}, brush(EDIT_CHOP), {{2, 1, 1}}, {}},
        {"list where one entry removes earth",
         LIST,
         {},
         {{0, 0, 5}, {1, 0, 1}, {0, 0, 5}},
         {{1, 2, 3}, {2, 2, 2}, {4, 5, 6}},
         brush(EDIT_REMOVE),
         {{0, 0, 5}, {1, 0, 1}},
         {{{1, 0, 1}, {2, 2, 2}, VOXEL_EMPTY}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditFixture f;
        f.add_sector(0, 0, layered);
        if (c.shape == BOX)
            f.edit_box(c.box, c.brush);
        else
            EXPECT_TRUE(f.edit_list(c.chunks, c.locals, c.brush).empty());

        ASSERT_EQ(f.count, c.out.size());
        u64 flagged = 0;
        for (u64 i = 0; i < f.count; i++) {
            const ChunkChange& got = f.changes[i];
            ASSERT_TRUE(same_chunk(got.pos, c.out[i])) << show(got.pos);
            // Even an edit that changes nothing stamps its records with the graph's current
            // revision.
            EXPECT_EQ(got.revision, f.cg.revision);
            EXPECT_EQ(memcmp(got.voxels, layered_chunk_after(got.pos, c.changed).data(), CHUNK_VOXELS), 0)
                << show(got.pos);
            bool changed = false;
            for (const VoxelChange& v : c.changed)
                changed = changed || same_chunk(v.chunk, got.pos);
            i32 sector = -1, chunk = -1;
            // Ends the test before an index of -1 could be used below.
            ASSERT_NE(chunk_graph_find_chunk(&f.cg, got.pos, &sector, &chunk), nullptr);
            EXPECT_EQ(f.cg.chunk_modified[sector][chunk], changed) << show(got.pos);
            EXPECT_EQ(f.cg.chunk_active[sector][chunk], changed) << show(got.pos);
            flagged += changed;
        }
        // The world has one sector and one region, so each count at those levels equals its flag,
        // 0 or 1, and one value serves for both.
        const u8 any = flagged > 0;
        EXPECT_EQ(f.cg.modified_chunk_count, flagged);
        EXPECT_EQ(f.cg.sector_modified[0], any);
        EXPECT_EQ(f.cg.sector_active[0], any);
        EXPECT_EQ(f.cg.modified_sector_count, any);
        ASSERT_EQ(f.cg.region_count, 1u);
        EXPECT_EQ(f.cg.region_modified[0], any);
        EXPECT_EQ(f.cg.region_unsaved[0], any);
        EXPECT_EQ(f.cg.modified_region_count, any);
    }
}
