// Whole sectors generated from the seed: what every generated column must
// look like, and that a sector's bytes depend only on the seed and its key.
#include "base/qb_containers.h"
#include "terrain/qb_server_chunk_graph.h"
#include "voxel/qb_voxel_types.h"

#include "terrain/generation_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// A seeded generator with its chunk store and generation scratch memory.
struct World {
    SeededGenerator gen;
    ScratchStack scratch{};
    ChunkGraph cg{};

    explicit World(u64 seed) : gen(seed)
    {
        scratch_stack_init(&scratch);
        chunk_graph_init(&cg, gen.get(), nullptr);
        cg.scratch = &scratch;
    }
    ~World()
    {
        chunk_graph_free(&cg);
        scratch_stack_free(&scratch);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Generates the sector and returns its 512 chunks as stored.
    std::vector<u8> sector(i8 sx, i8 sy)
    {
        i32 index = -1;
        chunk_graph_get_sector(&cg, SectorKey{sx, sy, 0}, &index, nullptr, nullptr, nullptr);
        const u8* block = chunk_graph_chunk_ptr(&cg, (u32)index, 0);
        return std::vector<u8>(block, block + SECTOR_BLOCK_BYTES);
    }
};

// Voxel at world height z (0..127) of column (lx, ly) of the sector's chunk
// column (ccx, ccy), from a stored sector block.
u8 voxel(const std::vector<u8>& block, u32 ccx, u32 ccy, u32 lx, u32 ly, u32 z)
{
    u32 chunk = ccx + ccy * 8 + (z / 16) * 64;
    return block[(u64)chunk * CHUNK_VOXELS + chunk_graph_voxel_index(lx, ly, z % 16)];
}

// A set of voxel values as a membership table (the checks below run over
// millions of voxels).
struct VoxelSet {
    bool member[256] = {};

    VoxelSet(std::initializer_list<u8> values, u8 first = 1, u8 last = 0)
    {
        for (u8 v : values)
            member[v] = true;
        for (u32 v = first; v <= last; v++)
            member[v] = true;
    }
    bool has(u8 v) const
    {
        return member[v];
    }
};

const VoxelSet LEVEL_1_SOIL = {VOXEL_SANDSTONE, VOXEL_EARTH, VOXEL_MUCK, VOXEL_GRAVEL_1};
const VoxelSet LEVEL_2_SOIL = {VOXEL_SANDSTONE, VOXEL_EARTH, VOXEL_MUCK, VOXEL_SAND, VOXEL_GRAVEL_1};
// What the surfaces of levels 3 and up are made of, flowers included.
const VoxelSet GROUND({VOXEL_SANDSTONE, VOXEL_EARTH, VOXEL_EARTH_GRASS, VOXEL_MUCK, VOXEL_SNOW, VOXEL_SAND,
                       VOXEL_CLAY, VOXEL_GRAVEL_0, VOXEL_GRAVEL_1},
                      VOXEL_FLOWER_0, VOXEL_FLOWER_10);
// What stands on a surface: scrub items, bushes, cacti and trees.
const VoxelSet DECORATION = {VOXEL_BUSH, VOXEL_LOG, VOXEL_LOG_EW, VOXEL_LOG_NS, VOXEL_CACTUS, VOXEL_LEAVES};

struct ColumnStats {
    u32 land = 0; // surface above the sea
    u32 sea = 0;  // surface below world height 47
    u32 decorated = 0;
};

// Checks one voxel column of a generated sector against the shape every
// column has: lava under slate (level 0), slate under soil (level 1), soil
// under sea water (level 2), then ground up to the surface with only
// decorations and air above it. Returns what is wrong, or "".
std::string column_problem(const std::vector<u8>& block, u32 ccx, u32 ccy, u32 lx, u32 ly, ColumnStats* stats)
{
    auto at = [&](u32 z) {
        return voxel(block, ccx, ccy, lx, ly, z);
    };
    auto bad = [&](const char* what, u32 z) {
        return std::string(what) + " at z " + std::to_string(z) + " (voxel " +
               std::to_string(z < 128 ? at(z) : 0) + ")";
    };

    // Level 0: lava in layers 0..L with L in 1..4 (lava level 0.1..0.3).
    u32 z = 0;
    while (z < 16 && at(z) == VOXEL_LAVA)
        z++;
    if (z < 2 || z > 5)
        return bad("lava layers end", z);
    for (; z < 16; z++) {
        if (at(z) != VOXEL_SLATE)
            return bad("no slate over the lava", z);
    }

    // Level 1: slate from its bottom layer up to the rock level, then one soil.
    for (z = 16; z < 32 && at(z) == VOXEL_SLATE; z++) {
    }
    if (z == 16)
        return bad("no slate at the bottom of level 1", z);
    if (z < 32) {
        const u8 soil = at(z);
        if (!LEVEL_1_SOIL.has(soil))
            return bad("not a level-1 soil", z);
        for (; z < 32; z++) {
            if (at(z) != soil)
                return bad("level-1 soil changes", z);
        }
    }

    // Level 2: soil from its bottom layer up to the surface, sea water above.
    const u8 soil = at(32);
    if (!LEVEL_2_SOIL.has(soil))
        return bad("not a level-2 soil", 32);
    for (z = 33; z < 48 && at(z) == soil; z++) {
    }
    const u32 level_2_top = z; // first layer that is not soil
    for (; z < 48; z++) {
        if (at(z) != VOXEL_WATER)
            return bad("no sea water over the soil", z);
    }

    // Levels 3 and up: ground continues the soil only when level 2 is full;
    // leaves of a neighbouring tree may cut into it.
    z = 48;
    if (level_2_top == 48) {
        while (z < 128 && (GROUND.has(at(z)) || at(z) == VOXEL_LEAVES))
            z++;
    }
    // Highest ground voxel, world height 32..127.
    const u32 surface = level_2_top < 48 ? level_2_top - 1 : z - 1;
    bool decorated = false;
    for (; z < 128; z++) {
        u8 v = at(z);
        if (v == VOXEL_WATER)
            return bad("water above the sea", z);
        if (v != VOXEL_EMPTY && !DECORATION.has(v))
            return bad("not a decoration over ground", z);
        decorated = decorated || v != VOXEL_EMPTY;
    }
    if (surface >= 47)
        stats->land++;
    else
        stats->sea++;
    if (decorated)
        stats->decorated++;
    return "";
}

void check_sector(const std::vector<u8>& block, ColumnStats* stats)
{
    for (u32 ccy = 0; ccy < 8; ccy++) {
        for (u32 ccx = 0; ccx < 8; ccx++) {
            for (u32 col = 0; col < 256; col++) {
                std::string problem = column_problem(block, ccx, ccy, col & 15, col >> 4, stats);
                if (!problem.empty()) {
                    FAIL() << "chunk column " << ccx << "," << ccy << " voxel " << (col & 15) << ","
                           << (col >> 4) << ": " << problem;
                }
            }
        }
    }
}

u64 fnv1a(const std::vector<u8>& bytes)
{
    u64 h = 0xCBF29CE484222325ull;
    for (u8 b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Sectors spread over several regions, negative coordinates included.
const i8 SAMPLE_SECTORS[][2] = {{0, 0}, {-1, -1}, {5, -3}, {-9, 6}, {17, 22}, {8, -27}};

TEST(Generation, SectorsHaveTheLayeredShapeAndNoErrors)
{
    World w(0);
    ColumnStats stats;
    for (auto [sx, sy] : SAMPLE_SECTORS) {
        SCOPED_TRACE(testing::Message() << "sector " << (int)sx << "," << (int)sy);
        testing::internal::CaptureStdout();
        std::vector<u8> block = w.sector(sx, sy);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("error"), std::string::npos) << out.substr(0, 500);
        check_sector(block, &stats);
        if (HasFatalFailure())
            return;
    }
    // The sample holds both land and sea, and decorated columns.
    EXPECT_GT(stats.land, 0u);
    EXPECT_GT(stats.sea, 0u);
    EXPECT_GT(stats.decorated, 0u);
}

TEST(Generation, OtherSeedsKeepTheShape)
{
    World w(0x5EED5EED12345678ull);
    ColumnStats stats;
    for (auto [sx, sy] : {std::pair<i8, i8>{2, 2}, std::pair<i8, i8>{-7, 11}}) {
        check_sector(w.sector(sx, sy), &stats);
        if (HasFatalFailure())
            return;
    }
}

// The non-empty chunks of a new sector are exactly its levels 0 to 2 and the
// higher chunks holding something; the reply lists them in index order.
TEST(Generation, NewSectorReplyListsTheNonEmptyChunks)
{
    World w(0);
    std::vector<ChunkPos> list(SECTOR_CHUNKS);
    std::vector<u8> voxels(SECTOR_BLOCK_BYTES);
    i32 index = -1;
    u8 generated = 0;
    u32 n =
        chunk_graph_get_sector(&w.cg, SectorKey{-1, 0, 0}, &index, list.data(), voxels.data(), &generated);
    ASSERT_EQ(generated, 1);
    ASSERT_GE(n, 192u);
    const u8* block = chunk_graph_chunk_ptr(&w.cg, (u32)index, 0);
    u32 listed = 0;
    for (u32 i = 0; i < SECTOR_CHUNKS; i++) {
        const u8* chunk = block + (u64)i * CHUNK_VOXELS;
        bool any = i < 192;
        for (u32 v = 0; v < CHUNK_VOXELS && !any; v++)
            any = chunk[v] != VOXEL_EMPTY;
        if (!any)
            continue;
        ASSERT_LT(listed, n);
        ChunkPos expected = chunk_graph_chunk_pos(&w.cg, (u32)index, i);
        EXPECT_EQ(list[listed].x, expected.x);
        EXPECT_EQ(list[listed].y, expected.y);
        EXPECT_EQ(list[listed].z, expected.z);
        EXPECT_EQ(memcmp(voxels.data() + (u64)listed * CHUNK_VOXELS, chunk, CHUNK_VOXELS), 0);
        listed++;
    }
    EXPECT_EQ(listed, n);
    EXPECT_LT(n, SECTOR_CHUNKS) << "the sky above the terrain is left out";
}

// Generation depends only on the seed and the key: not on the sectors and
// regions generated before, nor on the generator's history.
TEST(Generation, SectorBytesDoNotDependOnHistory)
{
    World fresh(0);
    std::vector<u8> a = fresh.sector(5, -3);
    std::vector<u8> b = fresh.sector(4, -3); // same region, prepared already

    World busy(0);
    busy.sector(-9, 6);
    busy.sector(0, 0);
    std::vector<u8> b2 = busy.sector(4, -3);
    busy.sector(17, 22);
    std::vector<u8> a2 = busy.sector(5, -3);

    EXPECT_TRUE(a == a2);
    EXPECT_TRUE(b == b2);
    EXPECT_FALSE(a == b);

    World other_seed(1);
    EXPECT_FALSE(other_seed.sector(5, -3) == a);
}

// Pinned regression: any change of the generator (noise, biome cells,
// borders, height formulas, fill or decorations) changes these.
TEST(Generation, PinnedSectorHashes)
{
    struct Pin {
        i8 sx, sy;
        u64 hash;
    };
    const Pin pins[] = {
        {0, 0, 0x82F38A9F109785A6ull},
        {-1, -1, 0x10D02387E103BB27ull},
        {8, -27, 0x423EE9D9E183B197ull},
    };
    World w(0);
    for (const Pin& p : pins) {
        EXPECT_EQ(fnv1a(w.sector(p.sx, p.sy)), p.hash)
            << "sector " << (int)p.sx << "," << (int)p.sy << std::hex << " hash 0x"
            << fnv1a(w.sector(p.sx, p.sy));
    }
}

} // namespace
