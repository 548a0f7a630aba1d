// Regions that leave memory and come back: a saved region is evicted whole
// and read back from its chunk file, and every sector of it must come back
// as the world held it before it left (voxels and flags), for a table of
// regions; a region whose file became unusable while it was out comes back
// unedited, with the file's line, the file kept aside. Then what a start
// leaves on disk, and what a save writes while regions are out.
#include "save/qb_server_save_man.h"

#include "save/qb_server_save_region.h"
#include "save_world_harness.h"
#include "support/save_test_support.h"
#include "support/unprivileged_child.h"
#include "terrain/qb_server_chunk_edit.h"
#include "terrain/qb_server_sector_pool.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// A region away from the start area and from any mirbo.
const RegionKey REGION = 0x0303; // (3, 3): sectors 12..15 x 12..15
const SectorKey FIRST = {12, 12, 0};
const SectorKey SECOND = {14, 13, 0};
const SectorKey UNEDITED = {13, 12, 0};

// What the world holds of one sector: its voxels and its chunks' flags.
struct SectorImage {
    SectorKey key;
    std::vector<u8> voxels;
    std::vector<u8> modified;
    std::vector<u8> active;
};

bool same_image(const SectorImage& a, const SectorImage& b)
{
    return a.voxels == b.voxels && a.modified == b.modified && a.active == b.active;
}

// One voxel of the chunk at the top of the sector's corner column set to
// value, as an edit does it: the chunk flagged changed.
void edit_voxel(ChunkGraph* cg, SectorKey key, u32 chunk_in_column, u8 value)
{
    ChunkPos pos = {(i16)(key.sx * 8), (i16)(key.sy * 8), (i16)(CHUNK_LEVELS - 1 - chunk_in_column)};
    i32 region = -1, sector = -1, chunk = -1;
    u8* voxels = chunk_graph_get_chunk_ex(cg, pos, &region, &sector, &chunk, nullptr);
    ASSERT_NE(voxels, nullptr);
    voxels[chunk_graph_voxel_index(3, 4, 5)] = value;
    chunk_graph_mark_chunk_changed(cg, region, sector, chunk);
}

class RegionReadBack : public SaveFolderTest {
  protected:
    std::unique_ptr<SaveTestWorld> w;

    void SetUp() override
    {
        SaveFolderTest::SetUp();
        w = new_world();
        procgen_man_seed(&w->world.procgen, 0);
    }
    void TearDown() override
    {
        w.reset();
        SaveFolderTest::TearDown();
    }
    ChunkGraph* cg()
    {
        return w->cg();
    }
    i32 region_index()
    {
        return chunk_graph_find_region(cg(), REGION);
    }

    SectorImage image(SectorKey key, i32 s)
    {
        const u8* block = cg()->blocks[s];
        return {key, std::vector<u8>(block, block + SECTOR_BLOCK_BYTES),
                std::vector<u8>(cg()->chunk_modified[s], cg()->chunk_modified[s] + SECTOR_CHUNKS),
                std::vector<u8>(cg()->chunk_active[s], cg()->chunk_active[s] + SECTOR_CHUNKS)};
    }

    // Every sector of the region, each generated (or read back) when
    // missing.
    std::vector<SectorImage> images()
    {
        std::vector<SectorImage> out;
        for (u32 i = 0; i < 16; i++) {
            SectorKey key = chunk_graph_region_sector_key(REGION, i);
            i32 s = chunk_graph_ensure_sector(cg(), key, nullptr);
            EXPECT_GE(s, 0);
            if (s >= 0)
                out.push_back(image(key, s));
        }
        return out;
    }

    // The region's sectors as they are in memory now, without generating.
    std::vector<SectorImage> stored_images()
    {
        std::vector<SectorImage> out;
        for (u32 i = 0; i < 16; i++) {
            SectorKey key = chunk_graph_region_sector_key(REGION, i);
            i32 s = chunk_graph_find_sector(cg(), key);
            if (s >= 0)
                out.push_back(image(key, s));
        }
        return out;
    }

    void save_and_evict()
    {
        ASSERT_TRUE(save_man_save(&w->save));
        i32 r = region_index();
        ASSERT_GE(r, 0);
        ASSERT_TRUE(chunk_graph_region_evictable(cg(), (u32)r));
        chunk_graph_evict_region(cg(), (u32)r);
        ASSERT_TRUE(chunk_graph_region_on_disk(cg(), REGION));
        for (u32 i = 0; i < 16; i++)
            ASSERT_LT(chunk_graph_find_sector(cg(), chunk_graph_region_sector_key(REGION, i)), 0);
    }

    bool any_chunk_flagged()
    {
        for (u64 s = 0; s < cg()->sector_count; s++)
            for (u32 c = 0; c < SECTOR_CHUNKS; c++)
                if (cg()->chunk_active[s][c])
                    return true;
        return false;
    }

    // The water step, as the world's tick runs it, until no active chunk is
    // left (bounded): an edit flags its chunk until the step has seen it.
    void settle_water()
    {
        ChunkChange out[256];
        u64 sector_cursor = 0, chunk_cursor = 0, count = 0;
        for (int step = 0; step < 1000 && any_chunk_flagged(); step++)
            chunk_graph_step_water(cg(), 256, &sector_cursor, &chunk_cursor, &count, out);
        ASSERT_FALSE(any_chunk_flagged()) << "the water never rested";
    }

    // The region read back by a worker of a pool of its own (the job form)
    // with the given copy of the folder's lock, and installed as the model
    // thread installs it; returns how many blocks the read was handed.
    u32 read_back_on_worker(UtilDirLock folder)
    {
        SectorPool pool;
        sector_pool_init(&pool, 2, nullptr);
        cg()->pool = &pool;
        RegionReadback rb = {};
        rb.seed = w->world.procgen.seed;
        rb.folder = folder;
        chunk_graph_prepare_region_read(cg(), REGION, &rb.sectors);
        const u32 blocks = rb.sectors.block_count;
        SectorJob job = {};
        job.read_region = save_region_read_job;
        job.region = &rb;
        sector_pool_submit(&pool, &job);
        sector_pool_wait_all(&pool);
        SectorJob* done[1];
        EXPECT_EQ(sector_pool_take_finished(&pool, done, 1), 1u);
        save_man_install_region(&w->save, &rb);
        chunk_graph_release_region_read(cg(), &rb.sectors, rb.sectors.count);
        save_region_readback_free(&rb);
        // The store keeps the pool's blocks it installed; the world frees
        // them.
        cg()->pool = nullptr;
        sector_pool_free(&pool);
        return blocks;
    }

    // Water dropped in the air of the first sector: while it may move the
    // region stays, even saved.
    void pour_water()
    {
        edit_voxel(cg(), FIRST, 0, VOXEL_WATER);
        ASSERT_TRUE(save_man_save(&w->save));
        ASSERT_FALSE(chunk_graph_region_evictable(cg(), (u32)region_index()));
    }
};

enum class Shape {
    EDIT_NOT_YET_STEPPED, // its chunk still flagged for the water step
    ONE_EDITED_SECTOR,
    EDITED_AND_UNEDITED_SECTORS,
    WATER_AT_REST,
    EDITED_AGAIN_AFTER_IT_CAME_BACK,
};

struct ReadBackCase {
    const char* what;
    Shape shape;
};

class RegionReadBackTable : public RegionReadBack, public ::testing::WithParamInterface<ReadBackCase> {};

// The region as it was before it left, sector for sector: what a world that
// never evicted would hold.
TEST_P(RegionReadBackTable, ASavedRegionComesBackAsItLeft)
{
    const ReadBackCase& c = GetParam();
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    if (c.shape != Shape::ONE_EDITED_SECTOR && c.shape != Shape::EDIT_NOT_YET_STEPPED) {
        edit_voxel(cg(), SECOND, 2, VOXEL_SCAFFOLD);
        chunk_graph_ensure_sector(cg(), UNEDITED, nullptr);
    }
    if (c.shape == Shape::WATER_AT_REST)
        pour_water();
    if (c.shape == Shape::EDITED_AGAIN_AFTER_IT_CAME_BACK) {
        settle_water();
        save_and_evict();
        chunk_graph_ensure_sector(cg(), FIRST, nullptr);
        edit_voxel(cg(), FIRST, 1, VOXEL_SCAFFOLD);
    }
    if (c.shape != Shape::EDIT_NOT_YET_STEPPED)
        settle_water();
    else
        ASSERT_TRUE(any_chunk_flagged()) << "the edit's chunk is flagged";
    std::vector<SectorImage> before = images();
    save_and_evict();
    CaptureStdout();
    std::vector<SectorImage> after = images();
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_EQ(after.size(), before.size());
    for (u64 i = 0; i < before.size(); i++)
        EXPECT_TRUE(same_image(before[i], after[i]))
            << "sector " << (int)before[i].key.sx << "," << (int)before[i].key.sy;
    EXPECT_EQ(cg()->region_unsaved[region_index()], 0) << "nothing left to save";
}

const ReadBackCase READ_BACK_CASES[] = {
    {"EditNotYetSeenByTheWaterStep", Shape::EDIT_NOT_YET_STEPPED},
    {"OneEditedSector", Shape::ONE_EDITED_SECTOR},
    {"EditedAndUneditedSectors", Shape::EDITED_AND_UNEDITED_SECTORS},
    {"WaterComeToRest", Shape::WATER_AT_REST},
    {"EditedAgainAfterItCameBack", Shape::EDITED_AGAIN_AFTER_IT_CAME_BACK},
};

INSTANTIATE_TEST_SUITE_P(Regions, RegionReadBackTable, ::testing::ValuesIn(READ_BACK_CASES),
                         [](const ::testing::TestParamInfo<ReadBackCase>& info) { return info.param.what; });

// The read-back of a worker (the job form) installs what the reading on the
// caller's thread does.
TEST_F(RegionReadBack, AWorkersReadBackInstallsWhatTheCallersDoes)
{
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    edit_voxel(cg(), SECOND, 3, VOXEL_SCAFFOLD);
    save_and_evict();
    save_man_read_region_now(&w->save, REGION);
    std::vector<SectorImage> inline_read = stored_images();
    ASSERT_EQ(inline_read.size(), 2u) << "only the edited sectors come back from the file";

    chunk_graph_evict_region(cg(), (u32)region_index());
    EXPECT_EQ(read_back_on_worker(w->save.folder_lock), 2u)
        << "blocks for the sectors the file was known to hold";
    std::vector<SectorImage> pooled_read = stored_images();
    ASSERT_EQ(pooled_read.size(), inline_read.size());
    for (u64 i = 0; i < inline_read.size(); i++)
        EXPECT_TRUE(same_image(inline_read[i], pooled_read[i])) << i;
    EXPECT_FALSE(chunk_graph_region_on_disk(cg(), REGION));
}

enum class Reader {
    CALLERS_THREAD, // the store's own lookup
    WORKER,         // a worker of the pool, with the lock copied into its job
};

enum class InPlace {
    EMPTY_FOLDER,
    EARLIER_COPY, // a backup of the folder, from before the last edit
};

struct MovedFolderCase {
    const char* what;
    Reader reader;
    InPlace in_place;
};

class RegionReadBackMovedFolder : public RegionReadBack,
                                  public ::testing::WithParamInterface<MovedFolderCase> {};

// "save0" renamed away while a region of the loaded world is still on disk,
// and another folder put in its place: the region comes from the folder the
// server holds, edits and all, never regenerated nor taken from the other
// folder, and nothing is left to save; once the folder is back, a save and
// a start keep those edits.
TEST_P(RegionReadBackMovedFolder, ARegionReadWhileTheFolderIsMovedComesFromTheHeldFolder)
{
    const MovedFolderCase& c = GetParam();
    const char* held_away = "held-away";
    w->load();
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    ASSERT_TRUE(save_man_save(&w->save));
    std::filesystem::copy("save0", "earlier", std::filesystem::copy_options::recursive);
    edit_voxel(cg(), SECOND, 2, VOXEL_SCAFFOLD);
    std::vector<SectorImage> before = images();
    ASSERT_TRUE(save_man_save(&w->save));
    w.reset();
    w = loaded_world();
    ASSERT_TRUE(chunk_graph_region_on_disk(cg(), REGION));
    ASSERT_EQ(w->save.folder_lock.status, UTIL_DIR_LOCKED);

    std::filesystem::rename("save0", held_away);
    if (c.in_place == InPlace::EARLIER_COPY)
        std::filesystem::rename("earlier", "save0");
    else
        std::filesystem::create_directory("save0");
    CaptureStdout();
    if (c.reader == Reader::WORKER)
        read_back_on_worker(w->save.folder_lock);
    std::vector<SectorImage> after = images();
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_EQ(after.size(), before.size());
    for (u64 i = 0; i < before.size(); i++)
        EXPECT_EQ(after[i].voxels, before[i].voxels)
            << "sector " << (int)before[i].key.sx << "," << (int)before[i].key.sy;
    EXPECT_EQ(cg()->region_unsaved[region_index()], 0) << "nothing for a save to overwrite the file with";

    std::filesystem::remove_all("save0");
    std::filesystem::rename(held_away, "save0");
    edit_voxel(cg(), {-1, -1, 0}, 0, VOXEL_SCAFFOLD);
    ASSERT_TRUE(save_man_save(&w->save));
    w.reset();
    w = loaded_world();
    std::vector<SectorImage> reloaded = images();
    ASSERT_EQ(reloaded.size(), before.size());
    for (u64 i = 0; i < before.size(); i++)
        EXPECT_EQ(reloaded[i].voxels, before[i].voxels) << i;
}

const MovedFolderCase MOVED_FOLDER_CASES[] = {
    {"OnTheCallersThreadWithAnEmptyFolderInPlace", Reader::CALLERS_THREAD, InPlace::EMPTY_FOLDER},
    {"OnTheCallersThreadWithAnEarlierCopyInPlace", Reader::CALLERS_THREAD, InPlace::EARLIER_COPY},
    {"OnAWorkerWithAnEmptyFolderInPlace", Reader::WORKER, InPlace::EMPTY_FOLDER},
    {"OnAWorkerWithAnEarlierCopyInPlace", Reader::WORKER, InPlace::EARLIER_COPY},
};

INSTANTIATE_TEST_SUITE_P(Readers, RegionReadBackMovedFolder, ::testing::ValuesIn(MOVED_FOLDER_CASES),
                         [](const ::testing::TestParamInfo<MovedFolderCase>& info) {
                             return info.param.what;
                         });

// Without a held folder (none taken yet, or one that could not be locked)
// a region comes back from what "save0" is now, as before.
TEST_F(RegionReadBack, ARegionReadWithoutAHeldFolderReadsTheSaveFolderByItsName)
{
    const struct {
        const char* what;
        UtilDirLock folder;
    } cases[] = {
        {"no lock taken", UtilDirLock{}},
        {"a lock that failed", UtilDirLock{UTIL_DIR_LOCK_FAILED, -1, ENOLCK}},
    };
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    edit_voxel(cg(), SECOND, 3, VOXEL_SCAFFOLD);
    std::vector<SectorImage> before = images();
    save_and_evict();
    util_dir_unlock(&w->save.folder_lock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w->save.folder_lock = c.folder;
        for (Reader reader : {Reader::CALLERS_THREAD, Reader::WORKER}) {
            if (reader == Reader::WORKER)
                read_back_on_worker(c.folder);
            std::vector<SectorImage> after = images();
            ASSERT_EQ(after.size(), before.size());
            for (u64 i = 0; i < before.size(); i++)
                EXPECT_EQ(after[i].voxels, before[i].voxels) << i;
            chunk_graph_evict_region(cg(), (u32)region_index());
        }
    }
}

// A file that became unusable while its region was out: the region comes
// back generated, listed still and saved anew, the file kept aside.
TEST_F(RegionReadBack, AFileDamagedWhileItsRegionWasOutIsKeptAndTheRegionRegenerated)
{
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    save_and_evict();
    const std::string path = "save0/region_3_3.chunks";
    std::vector<u8> damaged = save_test_read_bytes(path);
    ASSERT_GT(damaged.size(), 16u);
    damaged.resize(damaged.size() - 5);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(damaged.data(), 1, damaged.size(), f);
    fclose(f);

    CaptureStdout();
    std::vector<SectorImage> after = images();
    std::string out = GetCapturedStdout();
    // One line: the file, why, and where it was kept.
    const std::string line = "invalid chunk file save0/region_3_3.chunks: unusable (";
    const u64 at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(at, out.rfind("invalid chunk file")) << out;
    EXPECT_NE(out.find("): kept as save0/region_3_3.chunks.bad-1\n", at), std::string::npos) << out;
    EXPECT_EQ(out.find("save file save0/region_3_3.chunks"), std::string::npos) << out;
    EXPECT_EQ(save_test_read_bytes("save0/region_3_3.chunks.bad-1"), damaged);

    // The sectors a fresh store generates, flags clear.
    ChunkGraph fresh;
    chunk_graph_init(&fresh, &w->world.procgen, nullptr);
    fresh.scratch = cg()->scratch;
    for (const SectorImage& image : after) {
        i32 s = chunk_graph_ensure_sector(&fresh, image.key, nullptr);
        ASSERT_GE(s, 0);
        EXPECT_EQ(0, memcmp(fresh.blocks[s], image.voxels.data(), SECTOR_BLOCK_BYTES));
        EXPECT_EQ(image.modified, std::vector<u8>(SECTOR_CHUNKS, 0));
    }
    chunk_graph_free(&fresh);
    i32 r = region_index();
    ASSERT_GE(r, 0);
    EXPECT_EQ(cg()->region_modified[r], 1) << "still listed";
    EXPECT_EQ(cg()->region_unsaved[r], 1) << "its file is written again";
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(save_test_read_bytes("save0/region_3_3.chunks.bad-1"), damaged);
}

// A file that cannot be read when its region comes back is not taken for
// none: it is kept by its rename, which needs no read permission, with its
// line and reason, and the region, regenerated, is written to a new file.
TEST_F(RegionReadBack, AFileThatCannotBeReadWhenItsRegionComesBackIsKept)
{
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    edit_voxel(cg(), SECOND, 2, VOXEL_SCAFFOLD);
    save_and_evict();
    const std::string path = "save0/region_3_3.chunks";
    const std::string kept = path + ".bad-1";
    const std::vector<u8> saved = save_test_read_bytes(path);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(chmod(".", 0777), 0);
    ASSERT_EQ(chmod("save0", 0777), 0);
    for (const UnreadableWay& c : UNREADABLE_WAYS) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kept);
        std::filesystem::remove_all(path);
        save_test_write_bytes(path, saved);
        ASSERT_TRUE(unreadable_make(path, c));
        // The child has its own copy of the world, with the region out.
        std::string out = unprivileged_run([this] {
            std::vector<SectorImage> back = images();
            bool written = save_man_save(&w->save);
            printf("%llu sectors, saved %d\n", (unsigned long long)back.size(), written ? 1 : 0);
        });
        const std::string line =
            "invalid chunk file " + path + ": unusable (" + c.reason + "): kept as " + kept;
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("invalid chunk file"), out.rfind("invalid chunk file")) << "one line: " << out;
        EXPECT_NE(out.find("16 sectors, saved 1"), std::string::npos) << out;
        EXPECT_EQ(save_test_read_bytes(unreadable_bytes_at(kept, c)), saved);
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "the region written anew";
    }
}

// A start reads the start area and the regions around the mirbos; the rest
// stay on disk until asked for, and a save leaves their files alone.
TEST_F(RegionReadBack, AStartLeavesRegionsAwayFromTheMirbosOnDisk)
{
    w.reset();
    w = new_world();
    w->load();
    edit_voxel(cg(), FIRST, 0, VOXEL_SCAFFOLD);
    const RegionKey near_mirbo = voxel_pos_region(w->mirbos.mirbos.items[0].pos);
    std::vector<SectorImage> before = images();
    ASSERT_TRUE(save_man_save(&w->save));
    const std::vector<u8> file = save_test_read_bytes("save0/region_3_3.chunks");
    ASSERT_FALSE(file.empty());

    w.reset();
    w = new_world();
    w->load();
    EXPECT_TRUE(chunk_graph_region_on_disk(cg(), REGION));
    EXPECT_FALSE(chunk_graph_region_on_disk(cg(), near_mirbo));
    for (RegionKey start : START_AREA_REGIONS)
        EXPECT_FALSE(chunk_graph_region_on_disk(cg(), start));
    EXPECT_EQ(cg()->sector_count, 64u) << "the start area alone";
    // An edit elsewhere: the save lists the region out and keeps its file.
    edit_voxel(cg(), {-1, -1, 0}, 0, VOXEL_SCAFFOLD);
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(save_test_read_bytes("save0/region_3_3.chunks"), file);
    w.reset();
    w = new_world();
    w->load();
    ASSERT_TRUE(chunk_graph_region_on_disk(cg(), REGION));
    std::vector<SectorImage> after = images();
    ASSERT_EQ(after.size(), before.size());
    for (u64 i = 0; i < before.size(); i++)
        EXPECT_EQ(after[i].voxels, before[i].voxels) << i;
}

} // namespace
