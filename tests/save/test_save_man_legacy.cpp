// Older saves through the save manager: a version-3 world of the oldest axes
// with its ".region" file, the single file of version 2 in the working
// directory, and a single file that cannot be used. Each is read whole,
// flagged for saving and rewritten in the current form by the next save,
// while the old files stay as they were.
#include "save/qb_server_save_man.h"

#include "math/qb_rand.h"
#include "save/qb_server_save_legacy.h"
#include "save_fixture_files.h"
#include "save_world_harness.h"
#include "support/save_test_support.h"
#include "support/unprivileged_child.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

void write_packed(const std::string& path, const std::vector<u8>& payload)
{
    SaveBuffer file = {};
    ASSERT_TRUE(
        save_file_write(path.c_str(), payload.data(), payload.size(), &file, SAVE_LINE_COMPRESS_WORLD));
    save_buffer_free(&file);
}

// The single file of version 2 in the working directory; returns its bytes.
std::vector<u8> write_single_file()
{
    for (const save_fixture::File& f : save_fixture::files())
        if (f.name == "single_2")
            write_packed("mirbo.world", f.payload);
    return save_test_read_bytes("mirbo.world");
}

// Every region flagged for the next save.
void expect_all_unsaved(const ChunkGraph* cg)
{
    for (u64 r = 0; r < cg->region_count; r++)
        EXPECT_EQ(cg->region_unsaved[r], 1) << r;
}

void expect_current_world_file()
{
    SaveBuffer payload = {};
    u64 n = 0;
    ASSERT_EQ(save_file_load("save0/mirbo.world", ~0ull, &payload, &n).reason, nullptr);
    EXPECT_EQ(payload.bytes[0], 0xCB);
    EXPECT_EQ(payload.bytes[1], 4);
    EXPECT_EQ(payload.bytes[5], 5);
    save_buffer_free(&payload);
}

class SaveManLegacy : public SaveFolderTest {};

} // namespace

TEST_F(SaveManLegacy, AVersionThreeWorldOfTheOldestAxesIsTurnedOnce)
{
    // Revision 0: the first record is a mob, the second (type 1) a mirbo,
    // both in the old axes; one region key of four bytes; its ".region"
    // file holds one record in the old axes with layers on their side and
    // the first remap table.
    SaveBytes world;
    world.u8v(0xCB).u32v(3).u32v(0).u8v(4).u8v(9).u32v(2);
    world.creature(7, 0, 0, 1, {5, 6, 2, 1, 2, 3, 0}).creature(8, 1, 0, 2, {5, 6, 2, 4, 5, 6, 0});
    world.u32v(1).u8v(0xFF).u8v(0).u8v(0xFF).u8v(0);
    write_packed("save0/mirbo.world", world.bytes);
    SaveBytes region;
    save_fixture::chunk_record(region, {5, 6, 2}, false, 0);
    region.bytes[6 + chunk_graph_voxel_index(0, 0, 15)] = 4;
    write_packed("save0/region_-1_-1.region", region.bytes);
    const std::vector<u8> region_file = save_test_read_bytes("save0/region_-1_-1.region");

    const u32 draws[] = {0, 32767};
    std::unique_ptr<SaveTestWorld> w;
    {
        Rand15Script script(draws, 2);
        w = loaded_world();
    }
    ASSERT_EQ(w->mirbos.mirbos.count, 1u);
    EXPECT_EQ(w->mirbos.mirbos.items[0].id, 8u);
    EXPECT_EQ(w->mirbos.mirbos.items[0].kind, 18);
    EXPECT_TRUE(save_test_same_pos(w->mirbos.mirbos.items[0].pos, {-2, -5, 6, 9, 11, 5, 0}));
    ASSERT_EQ(mob_man_count(&w->mobs), 1u);
    const MobBucket& mobs = w->mobs.buckets.items[0];
    EXPECT_EQ(mobs.mobs[0].kind, 1);
    EXPECT_TRUE(save_test_same_pos(mobs.mobs[0].pos, {-2, -5, 6, 12, 14, 2, 0}));
    EXPECT_EQ(w->world.clock.hour, 4);
    EXPECT_EQ(w->world.clock.hour_counter, 9);
    EXPECT_EQ(w->mirbos.last_id, 8u); // the file stores none: raised to the ids loaded
    EXPECT_EQ(w->mobs.last_id, 7u);
    // The record's chunk (-2, -5, 6): its (0, 0, 15) turned to (15, 15, 0),
    // 4 remapped to 11.
    const u8* chunk = chunk_graph_find_chunk(w->cg(), {-2, -5, 6}, nullptr, nullptr);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk[chunk_graph_voxel_index(15, 15, 0)], 11);
    expect_all_unsaved(w->cg());

    ASSERT_TRUE(save_man_save(&w->save));
    expect_current_world_file();
    EXPECT_TRUE(std::filesystem::exists("save0/region_-1_-1.chunks"));
    EXPECT_EQ(save_test_read_bytes("save0/region_-1_-1.region"), region_file);
    // The next load reads the current form and turns nothing again.
    w.reset();
    auto again = loaded_world();
    EXPECT_TRUE(save_test_same_pos(again->mirbos.mirbos.items[0].pos, {-2, -5, 6, 9, 11, 5, 0}));
    EXPECT_EQ(chunk_graph_find_chunk(again->cg(), {-2, -5, 6}, nullptr,
                                     nullptr)[chunk_graph_voxel_index(15, 15, 0)],
              11);
}

TEST_F(SaveManLegacy, TheSingleFileIsReadAndTheFolderWrittenInItsPlace)
{
    // Types 0, 1 and 3: two mobs (the first and the third) and a mirbo,
    // three draws in record order; one chunk record in the old axes.
    const std::vector<u8> single_file = write_single_file();

    const u32 draws[] = {16384, 0, 32767};
    std::unique_ptr<SaveTestWorld> w;
    {
        Rand15Script script(draws, 3);
        w = loaded_world();
    }
    ASSERT_EQ(w->mirbos.mirbos.count, 1u);
    EXPECT_EQ(w->mirbos.mirbos.items[0].id, 2u);
    EXPECT_EQ(w->mirbos.mirbos.items[0].kind, 1);
    ASSERT_EQ(mob_man_count(&w->mobs), 2u);
    EXPECT_EQ(w->mobs.buckets.items[0].mobs[0].kind, 4);
    EXPECT_EQ(w->mobs.buckets.items[0].mobs[1].kind, 6);
    // The file stores no last ids: raised to the ids loaded (mobs 1 and 3).
    EXPECT_EQ(w->mirbos.last_id, 2u);
    EXPECT_EQ(w->mobs.last_id, 3u);
    EXPECT_EQ(w->world.clock.hour, 4);
    EXPECT_EQ(w->world.procgen.seed, 0u);
    EXPECT_NE(chunk_graph_find_chunk(w->cg(), {-2, -5, 6}, nullptr, nullptr), nullptr);
    expect_all_unsaved(w->cg());

    ASSERT_TRUE(save_man_save(&w->save));
    expect_current_world_file();
    EXPECT_EQ(save_test_read_bytes("mirbo.world"), single_file);
    // From now on the folder is read, not the single file.
    w.reset();
    auto again = loaded_world();
    EXPECT_EQ(again->mirbos.mirbos.count, 1u);
    for (u64 r = 0; r < again->cg()->region_count; r++)
        EXPECT_EQ(again->cg()->region_unsaved[r], 0) << r;
}

TEST_F(SaveManLegacy, AnUnusableSingleFileGivesANewWorldAndStays)
{
    SaveBytes wrong;
    wrong.u8v(0xCA).u32v(2).u32v(0).u8v(0).u8v(0).u32v(0);
    write_packed("mirbo.world", wrong.bytes);
    const std::vector<u8> kept = save_test_read_bytes("mirbo.world");
    CaptureStdout();
    auto w = loaded_world();
    EXPECT_NE(GetCapturedStdout().find("(qb_server_save_man:472) save file is incorrect format"),
              std::string::npos);
    ASSERT_EQ(w->mirbos.mirbos.count, 1u);
    EXPECT_EQ(w->mirbos.mirbos.items[0].kind, 18);
    EXPECT_EQ(save_test_read_bytes("mirbo.world"), kept);
}

// An older single file that is there but cannot be read is not taken for
// none: the start is refused, so no folder world takes the file's place.
TEST_F(SaveManLegacy, ASingleFileThatCannotBeReadIsNotSavedOver)
{
    const std::vector<u8> single_file = write_single_file();
    ASSERT_EQ(chmod(".", 0777), 0);
    ASSERT_EQ(chmod("save0", 0777), 0);
    ASSERT_EQ(chmod("mirbo.world", 0), 0);
    std::string out = unprivileged_run([this] {
        std::unique_ptr<SaveTestWorld> w = loaded_world();
        printf("refused %d\n", w->outcome == SAVE_LOAD_REFUSED ? 1 : 0);
        printf("saved %d\n", save_man_save(&w->save) ? 1 : 0);
    });
    EXPECT_NE(
        out.find("save file mirbo.world unusable (Permission denied): the saved world is not loaded and "
                 "the server does not start"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("refused 1"), std::string::npos) << out;
    EXPECT_NE(out.find("saved 0"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty("save0"));
    ASSERT_EQ(chmod("mirbo.world", 0644), 0);
    EXPECT_EQ(save_test_read_bytes("mirbo.world"), single_file);
    const u32 draws[] = {16384, 0, 32767};
    std::unique_ptr<SaveTestWorld> w;
    {
        Rand15Script script(draws, 3);
        w = loaded_world();
    }
    EXPECT_STREQ(w->save.loaded_from, "mirbo.world");
    EXPECT_EQ(w->mirbos.mirbos.count, 1u);
    EXPECT_EQ(mob_man_count(&w->mobs), 2u);
}
