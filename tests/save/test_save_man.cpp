// The save manager over a whole world: a round trip of every kind of record,
// the files of a save byte by byte, what a second save rewrites, and one
// table of damaged files with the line each prints and what the world falls
// back to. A new world's start area is generated once for the whole suite;
// the tests start from copies of its first save.
#include "save/qb_server_save_man.h"

#include "base/qb_util.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
#include "save_world_harness.h"
#include "support/file_faults.h"
#include "support/save_folder.h"
#include "support/save_test_support.h"
#include "support/unprivileged_child.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

std::vector<u8> unpacked(const std::vector<u8>& file)
{
    SaveBuffer payload = {};
    u64 n = 0;
    EXPECT_EQ(save_file_unpack(file.data(), file.size(), ~0ull, &payload, &n), nullptr);
    std::vector<u8> bytes(payload.bytes, payload.bytes + n);
    save_buffer_free(&payload);
    return bytes;
}

std::vector<u8> packed(const std::vector<u8>& payload)
{
    SaveBuffer file = {};
    u64 size = save_file_pack(payload.data(), payload.size(), &file, SAVE_LINE_COMPRESS_WORLD);
    std::vector<u8> bytes(file.bytes, file.bytes + size);
    save_buffer_free(&file);
    return bytes;
}

// A folder inside counts by its name alone.
std::map<std::string, std::vector<u8>> folder_files(const std::string& dir)
{
    std::map<std::string, std::vector<u8>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] =
            e.is_directory() ? std::vector<u8>{} : save_test_read_bytes(e.path().string());
    return files;
}

// The region of the base save outside the start area, with one edited chunk.
const ChunkPos EDITED = {40, 3, 4};
const RegionKey EDITED_REGION = 0x0001;
// The base save's mob bucket region, holding mobs and objects.
const RegionKey CONTENT_REGION = 0x0000;

// Unless the mirbo is near the edited region, a load leaves it on disk: a
// client asking for its chunk has it read, with its file's lines. A world
// that does not list it is left as it is.
void ask_for_edited_chunk(SaveTestWorld* w)
{
    if (chunk_graph_find_region(w->cg(), EDITED_REGION) >= 0)
        chunk_graph_get_chunk(w->cg(), EDITED, nullptr);
}

// A temporary of a save that never committed, and one of a single write cut
// short: a start that serves the folder removes both, a refused one neither.
void write_leftover_temporaries()
{
    save_test_write_bytes("save0/mirbo.world.new", {1, 2, 3});
    save_test_write_bytes("save0/region_0_0.chunks.tmp.77.1", {4});
}

void edit_chunk(ChunkGraph* cg, ChunkPos pos, u8 value)
{
    i32 region = -1;
    i32 sector = -1;
    i32 chunk = -1;
    u8 generated = 0;
    u8* voxels = chunk_graph_get_chunk_ex(cg, pos, &region, &sector, &chunk, &generated);
    ASSERT_NE(voxels, nullptr);
    for (u32 i = 0; i < CHUNK_VOXELS; i += 3)
        voxels[i] = value;
    chunk_graph_mark_chunk_changed(cg, region, sector, chunk);
}

MirboRecord creature(u32 id, u8 kind, u8 state, u8 facing, VoxelPos pos)
{
    MirboRecord m = {};
    m.id = id;
    m.kind = kind;
    m.state = state;
    m.facing = facing;
    m.pos = pos;
    return m;
}

enum DamageFallback {
    NEW_WORLD,
    EDITED_REGION_UNEDITED, // listed still, generated without its edit, saved anew
    EDITED_REGION_LOADED,
    NO_CONTENT,
    CONTENT,
    BASE_CONTENT
};

struct DamagedFile {
    const char* what;
    const char* file;
    std::vector<u8> bytes;
    std::vector<const char*> lines;
    DamageFallback fallback;
    const char* aside; // the name the damaged file or folder is kept under
};

// The first save of a new world with one edited chunk outside the start area
// and a bucket of three mobs and two objects: made once, copied into every
// test's folder.
class SaveManTest : public SaveFolderTest {
  protected:
    static std::map<std::string, std::vector<u8>>* base_;

    static void SetUpTestSuite()
    {
        char templ[] = "/tmp/qb_save_base_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        std::filesystem::path old = std::filesystem::current_path();
        std::filesystem::current_path(templ);
        std::filesystem::create_directory("save0");
        ScratchStack scratch;
        scratch_stack_init(&scratch);
        {
            auto w = std::make_unique<SaveTestWorld>(&scratch);
            w->load();
            edit_chunk(w->cg(), EDITED, 9);
            for (u32 i = 0; i < 3; i++)
                mob_man_add(&w->mobs, creature(100 + i, (u8)(i + 1), 0, (u8)i, {(i16)i, 2, 5, 3, 4, 5, 0}));
            w->mobs.last_id = 102;
            obj_man_bucket_insert(&w->objs, ObjRecord{200, 1, OBJ_RESTING, {4, 4, 4, 1, 1, 1, 0}, 5});
            obj_man_bucket_insert(&w->objs, ObjRecord{201, 2, OBJ_RESTING, {5, 4, 4, 1, 1, 1, 0}, 1});
            w->objs.last_id = 201;
            ASSERT_TRUE(save_man_save(&w->save));
        }
        scratch_stack_free(&scratch);
        base_ = new std::map<std::string, std::vector<u8>>(folder_files("save0"));
        std::filesystem::current_path(old);
        std::filesystem::remove_all(templ);
    }
    static void TearDownTestSuite()
    {
        delete base_;
        base_ = nullptr;
    }

    void SetUp() override
    {
        SaveFolderTest::SetUp();
        write_base_folder();
    }

    // A fresh "save0" holding the base save, nothing set aside beside it.
    void write_base_folder()
    {
        std::filesystem::remove_all("save0");
        std::filesystem::remove_all("save0.bad-1");
        std::filesystem::create_directory("save0");
        for (const auto& [name, bytes] : *base_)
            save_test_write_bytes("save0/" + name, bytes);
    }

    std::vector<u8> base_world_payload() const
    {
        return unpacked(base_->at("mirbo.world"));
    }

    void check_damaged(const std::vector<DamagedFile>& cases);
};

std::map<std::string, std::vector<u8>>* SaveManTest::base_ = nullptr;

} // namespace

TEST_F(SaveManTest, FirstSaveOfANewWorld)
{
    // The world file, the four start regions' files with all 8192 chunks and
    // the edited region's file with its one chunk, one content file.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : *base_)
        names.push_back(name);
    std::vector<std::string> expected = {"mirbo.world",        "region_-1_-1.chunks", "region_-1_0.chunks",
                                         "region_0_-1.chunks", "region_0_0.chunks",   "region_0_0.content",
                                         "region_1_0.chunks"};
    EXPECT_EQ(names, expected);
    for (const char* start :
         {"region_-1_-1.chunks", "region_-1_0.chunks", "region_0_-1.chunks", "region_0_0.chunks"}) {
        std::vector<u8> file = base_->at(start);
        u64 n = save_test_u64(file.data());
        EXPECT_EQ(n, 33611784u) << start;
        // The plain LZ4 decoder reads the block back.
        std::vector<u8> payload(n);
        i64 block = (i64)save_test_u64(file.data() + 8);
        EXPECT_EQ(
            LZ4_decompress_safe((const char*)file.data() + 16, (char*)payload.data(), (int)block, (int)n),
            (int)n);
        EXPECT_EQ(save_test_u64(payload.data()), 4u | (5ull << 32)) << start;
    }
    std::vector<u8> edited = unpacked(base_->at("region_1_0.chunks"));
    ASSERT_EQ(edited.size(), 8u + CHUNK_RECORD_BYTES);
    EXPECT_EQ(edited[8] | edited[9] << 8, EDITED.x);
    EXPECT_EQ(edited[14], 1); // active: the edit flagged it
}

TEST_F(SaveManTest, WorldFileListsRegionsInTableOrderAndBucketsInBucketOrder)
{
    std::vector<u8> p = base_world_payload();
    // One mirbo, no zone, five regions, one bucket.
    ASSERT_EQ(p.size(), 59u + 16 + 2 * 5 + 2);
    EXPECT_EQ(save_test_hex(std::vector<u8>(p.begin(), p.begin() + 9)), "CB0400000005000000");
    EXPECT_EQ(p[43], 1);
    EXPECT_EQ(p[47 + 4], 18); // the first mirbo's kind
    EXPECT_EQ(p[63], 0);      // Z
    EXPECT_EQ(p[67], 5);      // R, then the keys
    EXPECT_EQ(save_test_hex(std::vector<u8>(p.begin() + 71, p.begin() + 81)), "FFFFFF0000FF00000100");
    EXPECT_EQ(save_test_hex(std::vector<u8>(p.end() - 6, p.end())), "010000000000");

    std::vector<u8> content = unpacked(base_->at("region_0_0.content"));
    // Pair, three mobs (count, mask, records), two objects.
    ASSERT_EQ(content.size(), 8u + 6 + 3 * 16 + 4 + 2 * 15);
    EXPECT_EQ(content[8], 3);
    EXPECT_EQ(content[8 + 6], 100);
    EXPECT_EQ(content[8 + 6 + 48], 2);
    EXPECT_EQ(content[8 + 6 + 48 + 4], 200);
    EXPECT_EQ(content.back(), 1); // the last object's item count
}

TEST_F(SaveManTest, RoundTripIntoAFreshWorld)
{
    {
        auto w = loaded_world();
        w->world.tick = 123456789012ull;
        w->world.clock.hour = 7;
        w->world.clock.hour_counter = 201;
        w->world.clock.ticks = 55;
        mirbo_man_add(&w->mirbos, creature(40, 3, MIRBO_WALKING, 2, {-3, 1, 6, 15, 0, 7, 0}));
        mirbo_man_add(&w->mirbos, creature(41, 17, MIRBO_HELD, 1, {2, -2, 0, 1, 2, 3, 0}));
        w->mirbos.last_id = 44;
        zone_man_create(&w->world.zone_man, 3, VoxelBox{{-1, -1, 2, 0, 1, 2, 0}, {1, 1, 3, 15, 14, 13, 0}});
        // A held mob and a held object are stored in their region's file.
        mob_man_move_to_transit(&w->mobs, 0, 1);
        obj_man_take(&w->objs, 0, 0);
        edit_chunk(w->cg(), ChunkPos{-5, -6, 2}, 33);
        // A neighbour's edit has the edited region written again, with its
        // first chunk's water settled meanwhile.
        edit_chunk(w->cg(), ChunkPos{41, 3, 4}, 10);
        i32 s = -1;
        i32 c = -1;
        chunk_graph_find_chunk(w->cg(), EDITED, &s, &c);
        w->cg()->chunk_active[s][c] = 0;
        ASSERT_TRUE(save_man_save(&w->save));
    }
    auto w = loaded_world();
    EXPECT_EQ(w->world.tick, 123456789012ull);
    EXPECT_EQ(w->world.clock.hour, 7);
    EXPECT_EQ(w->world.clock.hour_counter, 201);
    EXPECT_EQ(w->world.clock.ticks, 0);
    ASSERT_EQ(w->mirbos.mirbos.count, 3u);
    EXPECT_TRUE(save_test_same_creature(w->mirbos.mirbos.items[1],
                                        creature(40, 3, MIRBO_IDLE, 2, {-3, 1, 6, 15, 0, 7, 0})));
    EXPECT_TRUE(save_test_same_creature(w->mirbos.mirbos.items[2],
                                        creature(41, 17, MIRBO_IDLE, 1, {2, -2, 0, 1, 2, 3, 0})));
    EXPECT_EQ(w->mirbos.last_id, 44u);
    ASSERT_EQ(w->world.zone_man.zones.count, 1u);
    EXPECT_EQ(w->world.zone_man.zones.items[0].type, 3);
    EXPECT_TRUE(save_test_same_pos(w->world.zone_man.zones.items[0].box.b, {1, 1, 3, 15, 14, 13, 0}));
    EXPECT_EQ(w->world.zone_man.last_id, 1u);

    // The transit mob comes back last in its region's bucket.
    i32 bucket = mob_man_bucket_index(&w->mobs, CONTENT_REGION);
    ASSERT_GE(bucket, 0);
    const MobBucket& mobs = w->mobs.buckets.items[bucket];
    ASSERT_EQ(mobs.count, 3u);
    EXPECT_EQ(mobs.mobs[0].id, 100u);
    EXPECT_EQ(mobs.mobs[1].id, 102u);
    EXPECT_EQ(mobs.mobs[2].id, 101u);
    EXPECT_EQ(mobs.mobs[2].kind, 2);
    EXPECT_EQ(w->mobs.transit.count, 0u);
    EXPECT_EQ(w->mobs.last_id, 102u);
    const ObjBucket& objs = w->objs.buckets.items[obj_man_bucket_index(&w->objs, CONTENT_REGION)];
    ASSERT_EQ(objs.count, 2u);
    EXPECT_EQ(objs.objs[0].id, 201u);
    EXPECT_EQ(objs.objs[1].id, 200u);
    EXPECT_EQ(objs.objs[1].count, 5);
    EXPECT_EQ(objs.objs[1].state, OBJ_RESTING);
    EXPECT_EQ(w->objs.last_id, 201u);

    // Chunk bytes and active flags, and nothing left to save.
    i32 s = -1;
    i32 c = -1;
    const u8* edited = chunk_graph_find_chunk(w->cg(), EDITED, &s, &c);
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(edited[0], 9);
    EXPECT_EQ(edited[3], 9);
    EXPECT_EQ(w->cg()->chunk_active[s][c], 0);
    const u8* start = chunk_graph_find_chunk(w->cg(), ChunkPos{-5, -6, 2}, &s, &c);
    EXPECT_EQ(start[4095], 33);
    EXPECT_EQ(w->cg()->chunk_active[s][c], 1);
    // The start area is saved whole, of the edited region its two chunks.
    EXPECT_EQ(w->cg()->modified_chunk_count, 64u * SECTOR_CHUNKS + 2);
    for (u64 r = 0; r < w->cg()->region_count; r++)
        EXPECT_EQ(w->cg()->region_unsaved[r], 0) << r;
}

namespace {

std::vector<std::string> gwritten;

// The files a save placed, its commit record left out.
void record_write(UtilFileStep step, const char* path)
{
    if (step == FILE_STEP_RENAMED && std::string(path) != "save0/save.commit")
        gwritten.push_back(path);
}

// What the folder holds of the base save's content file, unpacked.
std::vector<u8> content_in_folder()
{
    return unpacked(save_test_read_bytes("save0/region_0_0.content"));
}

// Turns the first mob of the base save's bucket: its content file changes.
void turn_first_mob(SaveTestWorld* w)
{
    w->mobs.buckets.items[0].mobs[0].facing ^= 1;
}

} // namespace

// The chunk files of the regions edited since, the content files whose
// mobs or objects changed since, and the world file each time.
TEST_F(SaveManTest, ASaveRewritesTheWorldFileAndOnlyTheFilesThatChanged)
{
    auto w = loaded_world();
    gwritten.clear();
    util_file_set_step_hook(record_write);
    // A start notes the content files that loaded whole: a save right after
    // it, or with nothing changed, writes the world file alone.
    bool saved = save_man_save(&w->save);
    bool saved_again = save_man_save(&w->save);
    edit_chunk(w->cg(), ChunkPos{-1, -1, 3}, 1);
    bool saved_edit = save_man_save(&w->save);
    turn_first_mob(w.get());
    bool saved_turn = save_man_save(&w->save);
    util_file_set_step_hook(nullptr);
    ASSERT_TRUE(saved && saved_again && saved_edit && saved_turn);
    std::vector<std::string> expected = {"save0/mirbo.world",         "save0/mirbo.world",
                                         "save0/region_-1_-1.chunks", "save0/mirbo.world",
                                         "save0/region_0_0.content",  "save0/mirbo.world"};
    EXPECT_EQ(gwritten, expected);
}

// A file left alone holds, byte for byte, what writing it would have put
// there; and what the folder was not left holding is written again: a file
// removed by hand, one of a save that failed before its record, one of a
// save whose files were not all placed.
TEST_F(SaveManTest, AContentFileIsLeftAloneOnlyWhenTheFolderHoldsItsPayload)
{
    auto w = loaded_world();
    ASSERT_TRUE(save_man_save(&w->save));
    const std::vector<u8> first = content_in_folder();
    edit_chunk(w->cg(), ChunkPos{-1, -1, 3}, 1);
    ASSERT_TRUE(save_man_save(&w->save));
    std::map<std::string, std::vector<u8>> left = folder_files("save0");
    save_man_forget_content_in_folder(&w->save, CONTENT_REGION);
    ASSERT_TRUE(save_man_save(&w->save));
    std::map<std::string, std::vector<u8>> rewritten = folder_files("save0");
    ASSERT_EQ(left.size(), rewritten.size());
    for (const auto& [name, bytes] : left) {
        ASSERT_EQ(rewritten.count(name), 1u) << name;
        EXPECT_EQ(unpacked(bytes), unpacked(rewritten[name])) << name;
    }

    std::filesystem::remove("save0/region_0_0.content");
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(content_in_folder(), first) << "a removed file is written again";

    // The world file's temporary cannot be opened: nothing is committed.
    turn_first_mob(w.get());
    std::filesystem::create_directory("save0/mirbo.world.new");
    CaptureStdout();
    bool saved = save_man_save(&w->save);
    GetCapturedStdout();
    EXPECT_FALSE(saved);
    EXPECT_EQ(content_in_folder(), first);
    std::filesystem::remove("save0/mirbo.world.new");
    ASSERT_TRUE(save_man_save(&w->save));
    const std::vector<u8> turned = content_in_folder();
    EXPECT_NE(turned, first) << "the file of a failed save is written by the next";
}

namespace {

// Once the record is in place, a folder where the content file was: its
// temporary cannot be placed, and the save stays unfinished.
void block_content_file(UtilFileStep step, const char* path)
{
    if (step == FILE_STEP_RENAMED && std::string(path) == "save0/save.commit") {
        std::filesystem::remove("save0/region_0_0.content");
        std::filesystem::create_directory("save0/region_0_0.content");
    }
}

} // namespace

TEST_F(SaveManTest, AContentFileOfASaveNotWhollyPlacedIsWrittenAgain)
{
    auto w = loaded_world();
    ASSERT_TRUE(save_man_save(&w->save));
    const std::vector<u8> first = content_in_folder();
    turn_first_mob(w.get());
    util_file_set_step_hook(block_content_file);
    CaptureStdout();
    bool committed = save_man_save(&w->save);
    GetCapturedStdout();
    util_file_set_step_hook(nullptr);
    ASSERT_TRUE(committed);
    ASSERT_TRUE(std::filesystem::exists("save0/save.commit"));
    std::filesystem::remove("save0/region_0_0.content");
    // Back as it was at the first save: the next one completes the earlier
    // save, which places the turned mob's file, and then writes this one.
    turn_first_mob(w.get());
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_FALSE(std::filesystem::exists("save0/save.commit"));
    EXPECT_EQ(content_in_folder(), first);
}

namespace {

std::vector<std::pair<UtilFileStep, std::string>> gsteps;

void record_step(UtilFileStep step, const char* path)
{
    gsteps.emplace_back(step, path);
}

} // namespace

// A save of more files than are synced one by one writes every temporary,
// then syncs the file system once, then writes its record.
TEST_F(SaveManTest, ASaveOfManyFilesSyncsThemAllAtOnceBeforeItsRecord)
{
    const u32 regions = 40;
    auto w = loaded_world();
    for (u32 i = 0; i < regions; i++)
        mob_man_add(&w->mobs, creature(500 + i, 1, 0, 0, {(i16)(32 * (i32)i - 640), 40, 5, 3, 4, 5, 0}));
    w->mobs.last_id = 500 + regions - 1;
    gsteps.clear();
    util_file_set_step_hook(record_step);
    bool saved = save_man_save(&w->save);
    util_file_set_step_hook(nullptr);
    ASSERT_TRUE(saved);
    // The new regions' content files and the world file.
    const u64 staged = regions + 1;
    ASSERT_GT(gsteps.size(), staged + 1);
    for (u64 i = 0; i < staged; i++)
        EXPECT_EQ(gsteps[i].first, FILE_STEP_TEMP_WRITTEN) << gsteps[i].second;
    EXPECT_EQ(gsteps[staged], std::make_pair(FILE_STEP_FILE_SYSTEM_SYNCED, std::string("save0")));
    EXPECT_EQ(gsteps[staged + 1], std::make_pair(FILE_STEP_TEMP_WRITTEN, std::string("save0/save.commit")));
    w.reset();
    w = loaded_world();
    EXPECT_EQ(mob_man_count(&w->mobs), 3u + regions);
}

// The world goes on while its save is written: the save holds what the
// world was at its begin, a second begin starts nothing, and a region
// edited again meanwhile stays unsaved until the next save has its edit.
TEST_F(SaveManTest, TheWorldGoesOnWhileItsSaveIsWritten)
{
    const ChunkPos again = {0, 0, 7};
    const ChunkPos once = {-1, -1, 3};
    auto w = loaded_world();
    edit_chunk(w->cg(), again, 2);
    edit_chunk(w->cg(), once, 4);
    const i32 again_region = chunk_graph_find_region(w->cg(), chunk_graph_region_key_xy(0, 0));
    const i32 once_region = chunk_graph_find_region(w->cg(), chunk_graph_region_key_xy(-1, -1));
    ASSERT_GE(again_region, 0);
    ASSERT_GE(once_region, 0);

    test_hold_writer();
    ASSERT_EQ(save_man_save_begin(&w->save), SAVE_OUTCOME_WRITING);
    ASSERT_TRUE(test_writer_held());
    EXPECT_TRUE(save_man_saving(&w->save));
    EXPECT_EQ(save_man_save_poll(&w->save), SAVE_OUTCOME_WRITING);
    EXPECT_EQ(save_man_save_begin(&w->save), SAVE_OUTCOME_WRITING);
    edit_chunk(w->cg(), again, 3);
    EXPECT_FALSE(chunk_graph_region_evictable(w->cg(), (u32)once_region)) << "its file is not in place yet";
    test_release_writer();
    EXPECT_EQ(save_man_save_wait(&w->save), SAVE_OUTCOME_SAVED);
    EXPECT_FALSE(save_man_saving(&w->save));
    EXPECT_EQ(save_man_save_poll(&w->save), SAVE_OUTCOME_NONE);
    EXPECT_EQ(w->cg()->region_unsaved[again_region], 1) << "edited while its save was written";
    EXPECT_EQ(w->cg()->region_unsaved[once_region], 0);
    EXPECT_FALSE(std::filesystem::exists("save0/save.commit"));
    // Another manager reads what is on disk: this one lets the folder go,
    // and its next save takes it again.
    util_dir_unlock(&w->save.folder_lock);
    {
        auto saved = loaded_world();
        const u8* voxels = chunk_graph_get_chunk(saved->cg(), again, nullptr);
        ASSERT_NE(voxels, nullptr);
        EXPECT_EQ(voxels[0], 2) << "the save holds the world at its begin";
        voxels = chunk_graph_get_chunk(saved->cg(), once, nullptr);
        ASSERT_NE(voxels, nullptr);
        EXPECT_EQ(voxels[0], 4);
    }

    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(w->cg()->region_unsaved[again_region], 0);
    w.reset();
    auto back = loaded_world();
    const u8* voxels = chunk_graph_get_chunk(back->cg(), again, nullptr);
    ASSERT_NE(voxels, nullptr);
    EXPECT_EQ(voxels[0], 3) << "the edit made meanwhile is saved by the next save";
}

TEST_F(SaveManTest, ARawWorldFileLoadsAsItsPayload)
{
    std::vector<u8> payload = base_world_payload();
    SaveBytes raw;
    raw.u64v(payload.size()).u64v(0).append(payload);
    save_test_write_bytes("save0/mirbo.world", raw.bytes);
    CaptureStdout();
    auto w = loaded_world();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(w->mobs.buckets.count, 1u);
    EXPECT_EQ(w->cg()->region_count, 5u);
}

TEST_F(SaveManTest, TemporariesOfAKilledSaveAreRemoved)
{
    save_test_write_bytes("save0/mirbo.world.tmp.99.0", {1, 2, 3});
    save_test_write_bytes("save0/region_0_0.chunks.tmp.99.1", {1});
    auto w = loaded_world();
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world.tmp.99.0"));
    EXPECT_FALSE(std::filesystem::exists("save0/region_0_0.chunks.tmp.99.1"));
    EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world"));
}

// ---------------------------------------------------------------------------
// Damaged files

namespace {

std::vector<u8> with_u64(std::vector<u8> file, u64 at, u64 v)
{
    for (u32 i = 0; i < 8; i++)
        file[at + i] = (u8)(v >> (8 * i));
    return file;
}

std::vector<u8> with_u32(std::vector<u8> payload, u64 at, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        payload[at + i] = (u8)(v >> (8 * i));
    return payload;
}

// A content file of the current pair with n mobs in region (0, 0), the
// first of them outside the world, and one object outside it.
std::vector<u8> content_with_mobs(u32 n)
{
    SaveBytes b;
    b.u32v(4).u32v(5).u32v(n).u16v(0);
    for (u32 i = 0; i < n; i++)
        b.creature(300 + i, 1, 0, 0, {(i16)(i % 8), 1, (i16)(i == 0 ? 9 : 5), 1, 1, 1, 0});
    b.u32v(2)
        .u32v(400)
        .u8v(1)
        .pos({1, 1, 5, 1, 1, 1, 0})
        .u8v(3)
        .u32v(401)
        .u8v(1)
        .pos({1, 1, 5, 16, 1, 1, 0})
        .u8v(3);
    return packed(b.bytes);
}

} // namespace

// Each case: the base save with one file replaced, loaded; its lines printed,
// the world it falls back to, and a damaged file or folder kept aside that
// the next save leaves as it was.
void SaveManTest::check_damaged(const std::vector<DamagedFile>& cases)
{
    for (const DamagedFile& c : cases) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        save_test_write_bytes(std::string("save0/") + c.file, c.bytes);

        CaptureStdout();
        auto w = loaded_world();
        ask_for_edited_chunk(w.get());
        std::string out = GetCapturedStdout();
        for (const char* line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << "looked for: " << line << "\nin: " << out;

        switch (c.fallback) {
        case NEW_WORLD:
            ASSERT_EQ(w->mirbos.mirbos.count, 1u);
            EXPECT_EQ(w->mirbos.mirbos.items[0].kind, 18);
            EXPECT_EQ(w->world.procgen.seed, 0u);
            EXPECT_EQ(w->cg()->region_count, 4u);
            EXPECT_EQ(w->mobs.buckets.count, 0u);
            break;
        case EDITED_REGION_UNEDITED: {
            i32 r = chunk_graph_find_region(w->cg(), EDITED_REGION);
            ASSERT_GE(r, 0);
            EXPECT_EQ(w->cg()->region_on_disk[r], 0);
            EXPECT_EQ(w->cg()->region_unsaved[r], 1);
            ASSERT_NE(chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr), nullptr);
            EXPECT_NE(chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr)[0], 9);
            break;
        }
        case EDITED_REGION_LOADED:
            ASSERT_NE(chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr), nullptr);
            EXPECT_EQ(chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr)[0], 9);
            break;
        case NO_CONTENT:
            EXPECT_EQ(mob_man_count(&w->mobs), 0u);
            break;
        case CONTENT:
            EXPECT_EQ(mob_man_count(&w->mobs), 64u);
            EXPECT_EQ(obj_man_count(&w->objs), 1u);
            EXPECT_EQ(w->mobs.buckets.items[0].mobs[63].id, 369u); // the last one read took slot 63
            break;
        case BASE_CONTENT:
            EXPECT_EQ(mob_man_count(&w->mobs), 3u);
            EXPECT_EQ(obj_man_count(&w->objs), 2u);
            break;
        }
        if (!c.aside)
            continue;
        // The damaged file or folder is kept, and the next save leaves it be.
        std::string aside = c.aside;
        ASSERT_TRUE(std::filesystem::exists(aside)) << aside;
        std::vector<u8> kept = std::filesystem::is_directory(aside)
                                   ? save_test_read_bytes(aside + "/" + c.file)
                                   : save_test_read_bytes(aside);
        EXPECT_EQ(kept, c.bytes);
        EXPECT_TRUE(save_man_save(&w->save));
        std::vector<u8> after = std::filesystem::is_directory(aside)
                                    ? save_test_read_bytes(aside + "/" + c.file)
                                    : save_test_read_bytes(aside);
        EXPECT_EQ(after, c.bytes);
        EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world"));
    }
}

TEST_F(SaveManTest, DamagedWorldFiles)
{
    const std::vector<u8> world = base_->at("mirbo.world");
    const std::vector<u8> world_payload = base_world_payload();
    // The world with the mirbo moved to level 9, and the edited region
    // listed twice.
    std::vector<u8> outside = world_payload;
    outside[47 + 7 + 4] = 9;
    std::vector<u8> listed_twice(world_payload.begin(), world_payload.begin() + 67);
    SaveBytes keys;
    keys.u32v(6).u16v(0xFFFF).u16v(0x00FF).u16v(0xFF00).u16v(0x0000).u16v(0x0001).u16v(0x0001).u32v(1).u16v(
        0);
    listed_twice.insert(listed_twice.end(), keys.bytes.begin(), keys.bytes.end());
    check_damaged({
        {"world header cut",
         "mirbo.world",
         std::vector<u8>(world.begin(), world.begin() + 12),
         {"save file save0/mirbo.world unusable (header cut): the save is kept as save0.bad-1"},
         NEW_WORLD,
         "save0.bad-1"},
        {"world version 5",
         "mirbo.world",
         packed(with_u32(world_payload, 1, 5)),
         {"(qb_server_save_man:252) invalid save file version",
          "unusable (version 5.5, newer than 4.5 which this build writes)"},
         NEW_WORLD,
         "save0.bad-1"},
        {"world version 2 in the folder",
         "mirbo.world",
         packed(with_u32(world_payload, 1, 2)),
         {"(qb_server_save_man:252) invalid save file version", "unusable (unknown version)"},
         NEW_WORLD,
         "save0.bad-1"},
        {"world wrong magic",
         "mirbo.world",
         packed(with_u32(world_payload, 0, 0xCA)),
         {"(qb_server_save_man:72) save file is incorrect format"},
         NEW_WORLD,
         "save0.bad-1"},
        {"world: a key twice",
         "mirbo.world",
         packed(listed_twice),
         {"1 region keys listed again read once"},
         EDITED_REGION_LOADED,
         nullptr},
        {"world: a mirbo outside",
         "mirbo.world",
         packed(outside),
         {"save file save0/mirbo.world: 1 creatures whose position cannot exist dropped"},
         EDITED_REGION_LOADED,
         nullptr},
    });
}

namespace {

// Stands in for whatever takes the name "save0" between the moment the old
// folder is set aside and the moment a new one would be made.
void take_the_folder_name(UtilFileStep step, const char* path)
{
    if (step == FILE_STEP_DIR_SYNCED && strcmp(path, ".") == 0 && !std::filesystem::exists("save0"))
        save_test_write_bytes("save0", {1});
}

} // namespace

// A set-aside save without a new folder: the folder is refused and the
// manager saves nothing, even once a folder is back, so nothing can land
// beside or over the kept save.
TEST_F(SaveManTest, AnUnusableWorldWithoutANewFolderSavesNothing)
{
    const std::vector<u8> cut = {1, 2, 3};
    save_test_write_bytes("save0/mirbo.world", cut);
    util_file_set_step_hook(take_the_folder_name);
    CaptureStdout();
    auto w = loaded_world();
    util_file_set_step_hook(nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("failed to create folder save0"), std::string::npos) << out;
    EXPECT_NE(
        out.find("the save is kept as save0.bad-1, but no new save0 was made: the server does not start; "
                 "make a folder save0 it can write, then start it again"),
        std::string::npos)
        << out;
    EXPECT_EQ(w->outcome, SAVE_LOAD_REFUSED);
    EXPECT_FALSE(w->world.procgen.seeded);
    EXPECT_EQ(w->mirbos.mirbos.count, 0u) << "a refused folder makes no world";

    std::filesystem::remove("save0");
    std::filesystem::create_directory("save0");
    CaptureStdout();
    EXPECT_FALSE(save_man_save(&w->save));
    EXPECT_NE(GetCapturedStdout().find("this run saves nothing"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty("save0"));
    EXPECT_EQ(folder_files("save0.bad-1").size(), base_->size());
    EXPECT_EQ(save_test_read_bytes("save0.bad-1/mirbo.world"), cut);
}

TEST_F(SaveManTest, DamagedRegionFiles)
{
    const std::vector<u8> edited = base_->at("region_1_0.chunks");
    const std::vector<u8> edited_payload = unpacked(edited);
    const u64 edited_block = edited.size() - 16;
    std::vector<u8> cut_record = edited_payload;
    cut_record.resize(cut_record.size() + 100, 7);
    const std::vector<u8> content = unpacked(base_->at("region_0_0.content"));
    check_damaged({
        {"chunks L past the end",
         "region_1_0.chunks",
         with_u64(edited, 8, edited_block + 1),
         {"(qb_server_save_man:364) invalid chunk file save0/region_1_0.chunks: unusable (block past the end "
          "of the file): kept as save0/region_1_0.chunks.bad-1"},
         EDITED_REGION_UNEDITED,
         "save0/region_1_0.chunks.bad-1"},
        {"chunks L negative",
         "region_1_0.chunks",
         with_u64(edited, 8, (u64)-5),
         {"unusable (negative block size)", "invalid chunk file save0/region_1_0.chunks"},
         EDITED_REGION_UNEDITED,
         "save0/region_1_0.chunks.bad-1"},
        {"chunks N not matching",
         "region_1_0.chunks",
         with_u64(edited, 0, edited_payload.size() + 1),
         {"unusable (block does not unpack to the payload size)"},
         EDITED_REGION_UNEDITED,
         "save0/region_1_0.chunks.bad-1"},
        {"chunks: a tiny L claiming 2 GB",
         "region_1_0.chunks",
         with_u64(with_u64(edited, 0, 2000000000ull), 8, 1),
         {"unusable (payload size beyond the limit)"},
         EDITED_REGION_UNEDITED,
         "save0/region_1_0.chunks.bad-1"},
        {"chunks: a cut record",
         "region_1_0.chunks",
         packed(cut_record),
         {"chunk file save0/region_1_0.chunks: 0 records of other regions, 0 outside the world and 0 beyond "
          "the sector limit skipped, 100 bytes of a cut record ignored"},
         EDITED_REGION_LOADED,
         nullptr},
        {"content: mobs past the end",
         "region_0_0.content",
         packed(with_u32(content, 8, 40)),
         {"(qb_server_save_man:425) invalid content file save0/region_0_0.content: unusable (mob block past "
          "the end): kept as save0/region_0_0.content.bad-1",
          "(qb_server_save_man:425) invalid content file save0/region_0_0.content"},
         NO_CONTENT,
         "save0/region_0_0.content.bad-1"},
        {"content: 70 mobs",
         "region_0_0.content",
         content_with_mobs(70),
         {"content file save0/region_0_0.content: 2 whose position cannot exist dropped, 5 lost to a full "
          "bucket"},
         CONTENT,
         nullptr},
        {"content: objects past the end",
         "region_0_0.content",
         packed(with_u32(content, 8 + 6 + 48, 3)),
         {"unusable (object block past the end): kept as save0/region_0_0.content.bad-1"},
         NO_CONTENT,
         "save0/region_0_0.content.bad-1"},
    });
}

namespace {

// Where the held folder goes when "save0" stops being it.
const char HELD_AWAY[] = "held-away";

// The one line a save prints when "save0" is not the held folder.
void expect_folder_moved_line(const std::string& out, const std::string& reason)
{
    const std::string line =
        "save folder save0 is no longer the folder this server opened (" + reason +
        "): nothing was saved, and the changes since the last save are kept in memory; put that folder back "
        "as "
        "save0 and save again, or quit and start the server again, which loses those changes\n";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("error: (qb_server_save_man:", 0), 0u) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

// Edits of a loaded base world in two regions, one of them far from the
// start area, and of its content file: each waits for a save.
const ChunkPos NEAR_EDIT = {-1, -1, 3};
void make_unsaved_edits(SaveTestWorld* w)
{
    edit_chunk(w->cg(), EDITED, 7);
    edit_chunk(w->cg(), NEAR_EDIT, 5);
    turn_first_mob(w);
}

// A world loaded from "save0" holds every edit of make_unsaved_edits.
void expect_edits_saved(SaveTestWorld* w, u8 base_facing)
{
    ask_for_edited_chunk(w);
    const u8* far = chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr);
    const u8* near = chunk_graph_find_chunk(w->cg(), NEAR_EDIT, nullptr, nullptr);
    ASSERT_NE(far, nullptr);
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(far[0], 7);
    EXPECT_EQ(near[0], 5);
    ASSERT_EQ(w->mobs.buckets.count, 1u);
    EXPECT_EQ(w->mobs.buckets.items[0].mobs[0].facing, base_facing ^ 1);
}

// The held folder back as "save0", whatever took the name meanwhile gone.
void put_held_folder_back()
{
    std::filesystem::remove_all("save0");
    std::filesystem::rename(HELD_AWAY, "save0");
}

} // namespace

// "save0" is no longer the folder the manager holds (renamed away, with
// another folder, a file, a link to another folder or nothing in its place):
// the save writes nothing anywhere, says so in one line, and keeps every
// change unsaved; once the held folder is back, the next save writes all
// that the failed one would have, and a start loads it.
TEST_F(SaveManTest, ASaveIntoAFolderThatIsNoLongerTheHeldOneWritesNothing)
{
    struct Case {
        const char* what;
        std::function<void()> replace; // after the held folder is renamed away
        const char* reason;
    } cases[] = {
        {"an empty folder in its place", [] { std::filesystem::create_directory("save0"); },
         "another folder is in its place"},
        {"a file in its place", [] { save_test_write_bytes("save0", {'x'}); },
         "something that is not a folder is in its place"},
        {"nothing in its place", [] {}, "it is gone"},
        {"a link to another folder in its place",
         [] {
             std::filesystem::create_directory("other");
             std::filesystem::create_directory_symlink("other", "save0");
         },
         "another folder is in its place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        std::filesystem::remove_all(HELD_AWAY);
        std::filesystem::remove_all("other");
        auto w = loaded_world();
        const u8 base_facing = w->mobs.buckets.items[0].mobs[0].facing;
        make_unsaved_edits(w.get());
        std::vector<u8> unsaved(w->cg()->region_unsaved, w->cg()->region_unsaved + w->cg()->region_count);
        const std::map<std::string, std::string> held = folder_snapshot("save0");
        std::filesystem::rename("save0", HELD_AWAY);
        c.replace();
        const std::filesystem::file_type in_place = std::filesystem::symlink_status("save0").type();
        const bool file = in_place == std::filesystem::file_type::regular;
        const std::vector<u8> file_bytes = file ? save_test_read_bytes("save0") : std::vector<u8>{};

        CaptureStdout();
        EXPECT_FALSE(save_man_save(&w->save));
        std::string out = GetCapturedStdout();
        expect_folder_moved_line(out, c.reason);
        EXPECT_EQ(folder_snapshot(HELD_AWAY), held);
        EXPECT_EQ(std::filesystem::symlink_status("save0").type(), in_place);
        if (std::filesystem::is_directory("save0")) {
            EXPECT_TRUE(std::filesystem::is_empty("save0")) << "written into the folder in its place";
        }
        if (file) {
            EXPECT_EQ(save_test_read_bytes("save0"), file_bytes);
        }
        EXPECT_EQ(std::vector<u8>(w->cg()->region_unsaved, w->cg()->region_unsaved + w->cg()->region_count),
                  unsaved);

        put_held_folder_back();
        CaptureStdout();
        EXPECT_TRUE(save_man_save(&w->save));
        out = GetCapturedStdout();
        EXPECT_EQ(out, "");
        w.reset();
        auto back = loaded_world();
        expect_edits_saved(back.get(), base_facing);
    }
}

// The folder is told by what it is, not by its name: the held one reached
// through a link in its old place is saved into.
TEST_F(SaveManTest, TheHeldFolderReachedThroughALinkIsSavedInto)
{
    auto w = loaded_world();
    const u8 base_facing = w->mobs.buckets.items[0].mobs[0].facing;
    make_unsaved_edits(w.get());
    std::filesystem::rename("save0", HELD_AWAY);
    std::filesystem::create_directory_symlink(HELD_AWAY, "save0");
    CaptureStdout();
    EXPECT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(GetCapturedStdout(), "");
    w.reset();
    auto back = loaded_world();
    expect_edits_saved(back.get(), base_facing);
}

namespace {

// Moves the held folder away, an empty folder put in its place, at the
// first report of the step (for the path, when one is given) while the
// writer writes the save's files.
UtilFileStep gmove_step;
std::string gmove_path;
bool gmoved = false;

void move_folder_at_step(UtilFileStep step, const char* path)
{
    if (gmoved || step != gmove_step || (!gmove_path.empty() && gmove_path != path))
        return;
    gmoved = true;
    std::filesystem::rename("save0", HELD_AWAY);
    std::filesystem::create_directory("save0");
}

// The entries whose name does not end in the temporaries' suffix.
std::map<std::string, std::string> without_temporaries(std::map<std::string, std::string> entries)
{
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& name = it->first;
        bool temp = name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0;
        it = temp ? entries.erase(it) : std::next(it);
    }
    return entries;
}

} // namespace

// A folder moved while the writer writes the save's files: no commit record
// goes anywhere, so neither folder holds a part of the save as a save (the
// temporaries that reached either are no save's); the one line says why,
// and once the held folder is back the next save writes everything.
TEST_F(SaveManTest, AFolderMovedWhileItsSaveIsWrittenGetsNoRecord)
{
    struct Case {
        const char* what;
        UtilFileStep step;
        const char* path; // "": the first report of the step
    } cases[] = {
        {"once its first file is written", FILE_STEP_TEMP_WRITTEN, ""},
        {"once its last file is written", FILE_STEP_TEMP_WRITTEN, "save0/mirbo.world"},
        {"once its files are synced", FILE_STEP_DIR_SYNCED, "save0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        std::filesystem::remove_all(HELD_AWAY);
        auto w = loaded_world();
        const u8 base_facing = w->mobs.buckets.items[0].mobs[0].facing;
        make_unsaved_edits(w.get());
        const std::map<std::string, std::string> held = folder_snapshot("save0");
        gmove_step = c.step;
        gmove_path = c.path;
        gmoved = false;
        util_file_set_step_hook(move_folder_at_step);
        CaptureStdout();
        bool saved = save_man_save(&w->save);
        std::string out = GetCapturedStdout();
        util_file_set_step_hook(nullptr);
        ASSERT_TRUE(gmoved);
        EXPECT_FALSE(saved);
        expect_folder_moved_line(out, "another folder is in its place");
        EXPECT_EQ(without_temporaries(folder_snapshot(HELD_AWAY)), held);
        EXPECT_TRUE(without_temporaries(folder_snapshot("save0")).empty()) << "a save file in its place";

        put_held_folder_back();
        CaptureStdout();
        EXPECT_TRUE(save_man_save(&w->save));
        EXPECT_EQ(GetCapturedStdout(), "");
        w.reset();
        auto back = loaded_world();
        expect_edits_saved(back.get(), base_facing);
    }
}

namespace {

// The clock of the saves below.
f64 g_save_clock_ms = 0.0;
f64 save_clock()
{
    return g_save_clock_ms;
}

// The lines of a save at the time with the fault in place; it must fail.
std::string failing_save(SaveTestWorld* w, UtilFileOpenFault fault, f64 at_ms)
{
    g_save_clock_ms = at_ms;
    util_file_set_open_fault(fault);
    CaptureStdout();
    bool saved = save_man_save(&w->save);
    util_file_set_open_fault(nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(saved) << out;
    return out;
}

u64 line_count(const std::string& text)
{
    return (u64)std::count(text.begin(), text.end(), '\n');
}

} // namespace

// A folder that cannot be written: the first failing save names each
// temporary and why; while the same failure repeats, a save tells only its
// count, at most once in ten seconds; another reason, or a failure after a
// save that worked, is told file by file again. Nothing of the folder
// changes, the region stays unsaved, and once the folder takes files again
// the save writes what was missed.
TEST_F(SaveManTest, AFailureIsToldFileByFileOnceThenByItsCountEveryTenSeconds)
{
    const std::string chunks_denied = "failed to write save0/region_0_0.chunks.new: Permission denied\n";
    const std::string again = "the save failed again: 1 file not written (Permission denied)\n";
    const std::map<std::string, std::vector<u8>> before = folder_files("save0");
    auto w = loaded_world();
    w->save.clock_ms = save_clock;
    const ChunkPos pos = {0, 0, 7};
    edit_chunk(w->cg(), pos, 2);
    i32 region = chunk_graph_find_region(w->cg(), 0x0000);
    ASSERT_GE(region, 0);

    std::string first = failing_save(w.get(), test_refuse_writes, 1000.0);
    EXPECT_NE(first.find(chunks_denied), std::string::npos) << first;
    EXPECT_EQ(line_count(first), 1u) << first;
    struct Later {
        f64 at_ms;
        UtilFileOpenFault fault;
        std::vector<std::string> lines;
    };
    const Later later[] = {
        {5000.0, test_refuse_writes, {}},
        {10999.0, test_refuse_writes, {}},
        {11000.0, test_refuse_writes, {again}},
        {20999.0, test_refuse_writes, {}},
        {21000.0, test_refuse_writes, {again}},
        {22000.0, test_disk_full, {"failed to write save0/region_0_0.chunks.new: No space left on device\n"}},
        {23000.0, test_disk_full, {}},
    };
    for (const Later& l : later) {
        SCOPED_TRACE(l.at_ms);
        std::string out = failing_save(w.get(), l.fault, l.at_ms);
        EXPECT_EQ(line_count(out), l.lines.size()) << out;
        for (const std::string& line : l.lines)
            EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    EXPECT_EQ(folder_files("save0"), before);
    EXPECT_EQ(w->cg()->region_unsaved[region], 1);

    g_save_clock_ms = 24000.0;
    CaptureStdout();
    EXPECT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(w->cg()->region_unsaved[region], 0);
    edit_chunk(w->cg(), pos, 3);
    std::string after_success = failing_save(w.get(), test_refuse_writes, 25000.0);
    EXPECT_EQ(line_count(after_success), 1u) << after_success;
    EXPECT_NE(after_success.find(chunks_denied), std::string::npos) << after_success;

    w.reset();
    auto back = loaded_world();
    const u8* voxels = chunk_graph_get_chunk(back->cg(), pos, nullptr);
    ASSERT_NE(voxels, nullptr);
    EXPECT_EQ(voxels[0], 2) << "the edit a failed save missed was saved once it could be";
}

TEST_F(SaveManTest, AfterALoadOnlyRegionsWithoutAReadFileAreUnsaved)
{
    std::filesystem::remove("save0/region_-1_0.chunks");
    CaptureStdout();
    auto w = loaded_world();
    EXPECT_NE(GetCapturedStdout().find("invalid chunk file save0/region_-1_0.chunks"), std::string::npos);
    for (u64 r = 0; r < w->cg()->region_count; r++)
        EXPECT_EQ(w->cg()->region_unsaved[r], w->cg()->region_keys[r] == 0x00FF ? 1 : 0) << r;
}

TEST_F(SaveManTest, BucketsOfManyRegionsComeBackInTheirOrder)
{
    // More buckets than the arrays first hold: loading grows them.
    const i16 xs[6] = {-40, 0, 40, 80, -80, 120};
    {
        auto w = loaded_world();
        for (u32 r = 0; r < 6; r++) {
            mob_man_add(&w->mobs, creature(500 + r, 1, 0, 0, {xs[r], 2, 5, 1, 1, 1, 0}));
            obj_man_bucket_insert(&w->objs, ObjRecord{600 + r, 1, OBJ_RESTING, {xs[r], 3, 5, 2, 2, 2, 0}, 2});
        }
        ASSERT_TRUE(save_man_save(&w->save));
    }
    auto w = loaded_world();
    ASSERT_EQ(w->mobs.buckets.count, 6u); // region (0, 0) was first
    const i8 order[6] = {0, -2, 1, 2, -3, 3};
    for (u32 b = 0; b < 6; b++)
        EXPECT_EQ(w->mobs.buckets.items[b].rx, order[b]) << b;
    EXPECT_EQ(mob_man_count(&w->mobs), 3u + 6);
    EXPECT_EQ(obj_man_count(&w->objs), 2u + 6);
    i32 far = obj_man_bucket_index(&w->objs, chunk_graph_region_key_xy(3, 0));
    ASSERT_GE(far, 0);
    EXPECT_EQ(w->objs.buckets.items[far].objs[0].id, 605u);
}

// ---------------------------------------------------------------------------
// Interrupted saves, files of other types and sizes, ids, kept copies

namespace {

std::string read_text(const std::string& path)
{
    std::vector<u8> bytes = save_test_read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// What a killed save leaves, and what the next start makes of it: the
// record completes the renames, temporaries without it are removed.
TEST_F(SaveManTest, AnInterruptedSaveIsCompletedOrUndone)
{
    const std::vector<u8> later_world = packed(with_u64(base_world_payload(), 9, 77));
    const std::vector<u8> later_chunks = packed(unpacked(base_->at("region_1_0.chunks")));
    struct Case {
        const char* what;
        std::map<std::string, std::vector<u8>> files; // written over the base save
        const char* line;
        u64 tick; // of the world that loads
    } cases[] = {
        {"a record and its temporaries",
         {{"save.commit", {'m', 'i', 'r', 'b', 'o', '.', 'w', 'o', 'r', 'l', 'd', '\n'}},
          {"mirbo.world.new", later_world}},
         "save: an interrupted save was completed (1 files)",
         77},
        {"a record whose first file was placed already",
         {{"save.commit", {}}, {"mirbo.world.new", later_world}},
         "save: an interrupted save was completed (2 files)",
         77},
        {"temporaries without a record",
         {{"mirbo.world.new", later_world}, {"region_1_0.chunks.new", later_chunks}},
         "save: an interrupted save was undone (2 files removed)",
         0},
    };
    const std::string two_names = "region_1_0.chunks\nmirbo.world\n";
    cases[1].files["save.commit"] = std::vector<u8>(two_names.begin(), two_names.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        for (const auto& [name, bytes] : c.files)
            save_test_write_bytes("save0/" + name, bytes);
        save_test_write_bytes("save0/notes.new", {1}); // not the save's: left alone
        CaptureStdout();
        auto w = loaded_world();
        ask_for_edited_chunk(w.get());
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        EXPECT_EQ(w->world.tick, c.tick);
        EXPECT_EQ(w->mobs.buckets.count, 1u);
        std::map<std::string, std::vector<u8>> after = folder_files("save0");
        EXPECT_EQ(after.size(), base_->size() + 1);
        EXPECT_EQ(after.count("notes.new"), 1u);
        EXPECT_EQ(after.at("mirbo.world"), c.tick == 77 ? later_world : base_->at("mirbo.world"));
    }
}

// A record that names anything but save files was not written by a save:
// the folder may hold parts of two saves, so nothing of it is loaded or
// written over.
TEST_F(SaveManTest, ADamagedCommitRecordLoadsNothingAndSavesNothing)
{
    const std::string record = "mirbo.world\n../settings.txt\n";
    save_test_write_bytes("save0/save.commit", std::vector<u8>(record.begin(), record.end()));
    save_test_write_bytes("save0/mirbo.world.new", {1, 2, 3});
    CaptureStdout();
    auto w = loaded_world();
    std::string out = GetCapturedStdout();
    EXPECT_NE(
        out.find("commit record save0/save.commit unusable (names something other than save files): the "
                 "folder may hold parts of two saves and is not loaded"),
        std::string::npos)
        << out;
    EXPECT_EQ(w->outcome, SAVE_LOAD_REFUSED);
    EXPECT_EQ(w->mobs.buckets.count, 0u);
    std::map<std::string, std::vector<u8>> before = folder_files("save0");
    CaptureStdout();
    EXPECT_FALSE(save_man_save(&w->save));
    EXPECT_NE(GetCapturedStdout().find("this run saves nothing"), std::string::npos);
    EXPECT_EQ(folder_files("save0"), before);
    EXPECT_EQ(read_text("save0/save.commit"), record);
}

// Objects of a region without a mob bucket, and held ones in a region with
// no bucket at all, have content files of their own; loading them makes no
// mob bucket, so the region spawns its mobs as it would have.
TEST_F(SaveManTest, ObjectsOfRegionsWithoutMobsComeBack)
{
    const RegionKey objects_only = chunk_graph_region_key_xy(2, 0);
    const RegionKey held_only = chunk_graph_region_key_xy(3, 0);
    {
        auto w = loaded_world();
        obj_man_bucket_insert(&w->objs, ObjRecord{700, 1, OBJ_RESTING, {70, 4, 4, 1, 1, 1, 0}, 3});
        // Taken into the transit list: its region keeps an empty bucket.
        obj_man_bucket_insert(&w->objs, ObjRecord{701, 2, OBJ_RESTING, {100, 4, 4, 1, 1, 1, 0}, 1});
        i32 b = obj_man_bucket_index(&w->objs, held_only);
        ASSERT_GE(b, 0);
        obj_man_take(&w->objs, (u32)b, 0);
        w->objs.last_id = 701;
        ASSERT_TRUE(save_man_save(&w->save));
    }
    std::vector<u8> world = unpacked(save_test_read_bytes("save0/mirbo.world"));
    // Content keys: the mob bucket's, then the object buckets' regions.
    EXPECT_EQ(save_test_hex(std::vector<u8>(world.end() - 10, world.end())), "03000000000002000300");
    std::vector<u8> content = unpacked(save_test_read_bytes("save0/region_2_0.content"));
    EXPECT_EQ(content.size(), 8u + 4 + 4 + 15);
    auto w = loaded_world();
    EXPECT_EQ(mob_man_bucket_index(&w->mobs, objects_only), -1);
    EXPECT_EQ(mob_man_bucket_index(&w->mobs, held_only), -1);
    i32 b = obj_man_bucket_index(&w->objs, objects_only);
    ASSERT_GE(b, 0);
    ASSERT_EQ(w->objs.buckets.items[b].count, 1u);
    EXPECT_EQ(w->objs.buckets.items[b].objs[0].id, 700u);
    EXPECT_EQ(w->objs.buckets.items[b].objs[0].count, 3);
    b = obj_man_bucket_index(&w->objs, held_only);
    ASSERT_GE(b, 0);
    ASSERT_EQ(w->objs.buckets.items[b].count, 1u);
    EXPECT_EQ(w->objs.buckets.items[b].objs[0].id, 701u);
    EXPECT_EQ(obj_man_count(&w->objs), 2u + 2);
}

// A held mob in a region without any bucket comes back in a bucket there
// that has spawned no sector.
TEST_F(SaveManTest, AHeldMobOfARegionWithoutBucketsComesBack)
{
    const RegionKey far = chunk_graph_region_key_xy(-3, 0);
    {
        auto w = loaded_world();
        mob_man_move_to_transit(&w->mobs, 0, 0);
        w->mobs.transit.mobs[0].pos = VoxelPos{-90, 4, 5, 1, 1, 1, 0};
        ASSERT_TRUE(save_man_save(&w->save));
    }
    auto w = loaded_world();
    i32 b = mob_man_bucket_index(&w->mobs, far);
    ASSERT_GE(b, 0);
    EXPECT_EQ(w->mobs.buckets.items[b].spawned_mask, 0);
    ASSERT_EQ(w->mobs.buckets.items[b].count, 1u);
    EXPECT_EQ(w->mobs.buckets.items[b].mobs[0].id, 100u);
}

// A FIFO (or a folder) under a save file's name is unusable, found so
// without blocking, and set aside like a damaged file.
TEST_F(SaveManTest, FilesThatAreNotRegularAreSetAsideWithoutBlocking)
{
    struct Case {
        const char* file;
        bool fifo; // else a folder
        const char* line;
        const char* aside;
    } cases[] = {
        {"region_1_0.chunks", true,
         "invalid chunk file save0/region_1_0.chunks: unusable (not a regular file): kept as "
         "save0/region_1_0.chunks.bad-1",
         "save0/region_1_0.chunks.bad-1"},
        {"region_0_0.content", false, "unusable (Is a directory): kept as save0/region_0_0.content.bad-1",
         "save0/region_0_0.content.bad-1"},
        {"mirbo.world", true, "unusable (not a regular file): the save is kept as save0.bad-1",
         "save0.bad-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_base_folder();
        std::string path = std::string("save0/") + c.file;
        std::filesystem::remove(path);
        if (c.fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            std::filesystem::create_directory(path);
        CaptureStdout();
        auto w = loaded_world();
        ask_for_edited_chunk(w.get());
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_TRUE(std::filesystem::exists(c.aside));
        EXPECT_TRUE(save_man_save(&w->save));
    }
}

// A file larger than the largest of its kind is refused before it is read:
// a sparse file of gigabytes costs nothing.
TEST_F(SaveManTest, FilesLargerThanTheirKindCanHoldAreRefusedUnread)
{
    struct Case {
        const char* file;
        u64 size;
        const char* line;
    } cases[] = {
        {"mirbo.world", 5ull << 30,
         "save file save0/mirbo.world unusable (larger than a file of its kind can be): the save is kept as "
         "save0.bad-1"},
        {"region_1_0.chunks", save_file_size_max(SAVE_CHUNK_PAYLOAD_MAX) + 1,
         "invalid chunk file save0/region_1_0.chunks: unusable (larger than a file of its kind can be)"},
        {"region_0_0.content", save_file_size_max(SAVE_CONTENT_PAYLOAD_MAX) + 1,
         "invalid content file save0/region_0_0.content: unusable (larger than a file of its kind can be)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_base_folder();
        std::string path = std::string("save0/") + c.file;
        std::filesystem::resize_file(path, c.size);
        CaptureStdout();
        auto w = loaded_world();
        ask_for_edited_chunk(w.get());
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

// Records with id 0 or an id loaded before are dropped with the file's line;
// the file is then kept as "<name>.bad-1" before the first save that
// replaces it, and only then.
TEST_F(SaveManTest, RecordsWithTakenIdsAreDroppedAndTheFileKept)
{
    // The base world's mirbo (id 1) twice, a mirbo of id 0 and a zone of id 0.
    std::vector<u8> p = base_world_payload();
    std::vector<u8> mirbo(p.begin() + 47, p.begin() + 63);
    std::vector<u8> world(p.begin(), p.begin() + 47);
    SaveBytes more;
    more.append(mirbo).append(mirbo).append(with_u32(mirbo, 0, 0));
    more.u32v(1).u32v(0).u8v(1).append(std::vector<u8>(18, 0));
    world = with_u32(world, 43, 3);
    world.insert(world.end(), more.bytes.begin(), more.bytes.end());
    world.insert(world.end(), p.begin() + 67, p.end());
    const std::vector<u8> damaged_world = packed(world);
    // The base content with its first mob's id given to the second.
    std::vector<u8> content = unpacked(base_->at("region_0_0.content"));
    content = with_u32(content, 8 + 6 + 16, 100);
    const std::vector<u8> damaged_content = packed(content);
    save_test_write_bytes("save0/mirbo.world", damaged_world);
    save_test_write_bytes("save0/region_0_0.content", damaged_content);

    CaptureStdout();
    auto w = loaded_world();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("save file save0/mirbo.world: 3 records with id 0 or an id loaded before dropped"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("content file save0/region_0_0.content: 1 records with id 0 or an id loaded before "
                       "dropped"),
              std::string::npos)
        << out;
    EXPECT_EQ(w->mirbos.mirbos.count, 1u);
    EXPECT_EQ(w->world.zone_man.zones.count, 0u);
    EXPECT_EQ(mob_man_count(&w->mobs), 2u);
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world.bad-1"));

    CaptureStdout();
    ASSERT_TRUE(save_man_save(&w->save));
    out = GetCapturedStdout();
    EXPECT_NE(out.find("save: save0/mirbo.world loaded with losses, kept as save0/mirbo.world.bad-1"),
              std::string::npos)
        << out;
    EXPECT_EQ(save_test_read_bytes("save0/mirbo.world.bad-1"), damaged_world);
    EXPECT_EQ(save_test_read_bytes("save0/region_0_0.content.bad-1"), damaged_content);
    EXPECT_NE(save_test_read_bytes("save0/mirbo.world"), damaged_world);
    // Kept once: the next save replaces the repaired file.
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world.bad-2"));
}

// A chunk file with a cut record is rewritten only when its region changes,
// and kept before that.
TEST_F(SaveManTest, ADamagedChunkFileIsKeptBeforeItsRegionIsWritten)
{
    std::vector<u8> payload = unpacked(base_->at("region_1_0.chunks"));
    payload.resize(payload.size() + 100, 7);
    const std::vector<u8> damaged = packed(payload);
    save_test_write_bytes("save0/region_1_0.chunks", damaged);
    CaptureStdout();
    auto w = loaded_world();
    GetCapturedStdout();
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_FALSE(std::filesystem::exists("save0/region_1_0.chunks.bad-1"));
    EXPECT_EQ(save_test_read_bytes("save0/region_1_0.chunks"), damaged);
    edit_chunk(w->cg(), ChunkPos{41, 3, 4}, 10);
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_EQ(save_test_read_bytes("save0/region_1_0.chunks.bad-1"), damaged);
    EXPECT_NE(save_test_read_bytes("save0/region_1_0.chunks"), damaged);
}

// ---------------------------------------------------------------------------
// Newer versions, files the world file does not list, damaged commit records

// A file of a version or revision newer than this build writes follows no
// rule of this build: it is unusable, named with its pair, and kept before
// anything replaces it; older pairs of the same layout are read as before.
TEST_F(SaveManTest, FilesOfANewerVersionAreKeptUnread)
{
    const std::vector<u8> world = base_world_payload();
    const std::vector<u8> chunks = unpacked(base_->at("region_1_0.chunks"));
    const std::vector<u8> start_chunks = unpacked(base_->at("region_0_0.chunks"));
    const std::vector<u8> content = unpacked(base_->at("region_0_0.content"));
    auto with_pair = [](const std::vector<u8>& payload, u64 at, u32 version, u32 revision) {
        return packed(with_u32(with_u32(payload, at, version), at + 4, revision));
    };
    const std::string newer = ", newer than 4.5 which this build writes)";
    const std::string world_line = "save file save0/mirbo.world unusable (version ";
    const std::string chunks_line = "invalid chunk file save0/region_1_0.chunks: unusable (version ";
    const std::string content_line = "invalid content file save0/region_0_0.content: unusable (version ";
    const std::string lines[] = {
        world_line + "4.6" + newer + ": the save is kept as save0.bad-1",
        world_line + "4.99" + newer + ": the save is kept as save0.bad-1",
        world_line + "5.0" + newer + ": the save is kept as save0.bad-1",
        chunks_line + "4.6" + newer + ": kept as save0/region_1_0.chunks.bad-1",
        chunks_line + "5.0" + newer + ": kept as save0/region_1_0.chunks.bad-1",
        "invalid chunk file save0/region_0_0.chunks: unusable (version 5.5" + newer +
            ": kept as save0/region_0_0.chunks.bad-1",
        content_line + "4.6" + newer + ": kept as save0/region_0_0.content.bad-1",
        content_line + "5.0" + newer + ": kept as save0/region_0_0.content.bad-1",
    };
    check_damaged({
        {"world 4.6",
         "mirbo.world",
         with_pair(world, 1, 4, 6),
         {lines[0].c_str(), "invalid save file version"},
         NEW_WORLD,
         "save0.bad-1"},
        {"world 4.99",
         "mirbo.world",
         with_pair(world, 1, 4, 99),
         {lines[1].c_str()},
         NEW_WORLD,
         "save0.bad-1"},
        {"world 5.0", "mirbo.world", with_pair(world, 1, 5, 0), {lines[2].c_str()}, NEW_WORLD, "save0.bad-1"},
        {"chunks 4.6",
         "region_1_0.chunks",
         with_pair(chunks, 0, 4, 6),
         {lines[3].c_str(), "(qb_server_save_man:364) invalid chunk file save0/region_1_0.chunks"},
         EDITED_REGION_UNEDITED,
         "save0/region_1_0.chunks.bad-1"},
        {"chunks 5.0",
         "region_1_0.chunks",
         with_pair(chunks, 0, 5, 0),
         {lines[4].c_str()},
         EDITED_REGION_UNEDITED,
         "save0/region_1_0.chunks.bad-1"},
        // A start region comes back generated, and the save writes its file
        // anew beside the kept one.
        {"start region chunks 5.5",
         "region_0_0.chunks",
         with_pair(start_chunks, 0, 5, 5),
         {lines[5].c_str()},
         EDITED_REGION_LOADED,
         "save0/region_0_0.chunks.bad-1"},
        {"content 4.6",
         "region_0_0.content",
         with_pair(content, 0, 4, 6),
         {lines[6].c_str(), "(qb_server_save_man:425) invalid content file save0/region_0_0.content"},
         NO_CONTENT,
         "save0/region_0_0.content.bad-1"},
        {"content 5.0",
         "region_0_0.content",
         with_pair(content, 0, 5, 0),
         {lines[7].c_str()},
         NO_CONTENT,
         "save0/region_0_0.content.bad-1"},
        {"chunks 4.4 are read",
         "region_1_0.chunks",
         with_pair(chunks, 0, 4, 4),
         {},
         EDITED_REGION_LOADED,
         nullptr},
        {"content 4.4 is read", "region_0_0.content", with_pair(content, 0, 4, 4), {}, BASE_CONTENT, nullptr},
    });
    EXPECT_TRUE(std::filesystem::exists("save0/region_0_0.chunks"));
}

namespace {

const char* const START_CHUNK_FILES[] = {"region_-1_-1.chunks", "region_-1_0.chunks", "region_0_-1.chunks",
                                         "region_0_0.chunks"};

std::string kept_line(const std::string& name)
{
    std::string path = "save0/" + name;
    return "save: " + path + " not listed by its world file, kept as " + path +
           ".bad-1 before it is replaced";
}

} // namespace

// A world file whose lists were cut to nothing (as a damaged count leaves
// it) names every file of the folder unlisted: none is loaded, and none is
// lost to a save, which keeps each before it writes that name. The next
// start names those still unlisted.
TEST_F(SaveManTest, FilesTheWorldFileDoesNotListAreNamedAndKeptAcrossStarts)
{
    std::vector<u8> lists_nothing = base_world_payload();
    lists_nothing.resize(67); // up to its region list
    lists_nothing.insert(lists_nothing.end(), 8, 0);
    save_test_write_bytes("save0/mirbo.world", packed(lists_nothing));
    const std::map<std::string, std::vector<u8>> before = folder_files("save0");

    CaptureStdout();
    auto w = loaded_world();
    std::string out = GetCapturedStdout();
    EXPECT_NE(
        out.find("save0: 6 chunk and content files not listed by its world file are not loaded "
                 "(region_-1_-1.chunks, region_-1_0.chunks, region_0_-1.chunks, region_0_0.chunks, ...); "
                 "a save keeps each as <name>.bad-N before it replaces it"),
        std::string::npos)
        << out;
    EXPECT_EQ(chunk_graph_find_region(w->cg(), EDITED_REGION), -1);
    EXPECT_EQ(w->mobs.buckets.count, 0u);
    CaptureStdout();
    ASSERT_TRUE(save_man_save(&w->save));
    out = GetCapturedStdout();
    for (const char* name : START_CHUNK_FILES) {
        EXPECT_NE(out.find(kept_line(name)), std::string::npos) << out;
        EXPECT_EQ(save_test_read_bytes(std::string("save0/") + name + ".bad-1"), before.at(name)) << name;
    }
    // Files the save does not write are left as they were, uncopied.
    EXPECT_EQ(save_test_read_bytes("save0/region_1_0.chunks"), before.at("region_1_0.chunks"));
    EXPECT_EQ(save_test_read_bytes("save0/region_0_0.content"), before.at("region_0_0.content"));
    EXPECT_FALSE(std::filesystem::exists("save0/region_1_0.chunks.bad-1"));
    // Kept once: a later save of this run replaces the new file.
    edit_chunk(w->cg(), ChunkPos{0, 0, 7}, 2);
    ASSERT_TRUE(save_man_save(&w->save));
    EXPECT_FALSE(std::filesystem::exists("save0/region_0_0.chunks.bad-2"));
    w.reset();

    CaptureStdout();
    w = loaded_world();
    out = GetCapturedStdout();
    EXPECT_NE(out.find("save0: 2 chunk and content files not listed by its world file are not loaded "
                       "(region_0_0.content, region_1_0.chunks); a save keeps"),
              std::string::npos)
        << out;
    edit_chunk(w->cg(), EDITED, 5);
    CaptureStdout();
    ASSERT_TRUE(save_man_save(&w->save));
    out = GetCapturedStdout();
    EXPECT_NE(out.find(kept_line("region_1_0.chunks")), std::string::npos) << out;
    EXPECT_EQ(save_test_read_bytes("save0/region_1_0.chunks.bad-1"), before.at("region_1_0.chunks"));
}

// Without a world file the new world's first save writes the start regions'
// files: those of the folder are named and kept first.
TEST_F(SaveManTest, WithoutAWorldFileEveryRegionFileIsUnlisted)
{
    std::filesystem::remove("save0/mirbo.world");
    CaptureStdout();
    auto w = loaded_world();
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("save0: 6 chunk and content files not listed by its world file are not loaded"),
              std::string::npos)
        << out;
    EXPECT_EQ(w->mobs.buckets.count, 0u);
    CaptureStdout();
    ASSERT_TRUE(save_man_save(&w->save));
    out = GetCapturedStdout();
    for (const char* name : START_CHUNK_FILES)
        EXPECT_EQ(save_test_read_bytes(std::string("save0/") + name + ".bad-1"), base_->at(name)) << name;
}

namespace {

// The record a save of these files and bytes writes, as a file's bytes.
std::vector<u8> record_bytes(const std::vector<SaveTestFile>& files)
{
    const std::string text = save_test_record(files);
    return std::vector<u8>(text.begin(), text.end());
}

std::string gplaced_record;

void read_record_when_placed(UtilFileStep step, const char* path)
{
    if (step == FILE_STEP_RENAMED && std::string(path) == "save0/save.commit")
        gplaced_record = read_text(path);
}

} // namespace

TEST_F(SaveManTest, ASaveCommitsWithARecordThatSaysItIsWhole)
{
    auto w = loaded_world();
    turn_first_mob(w.get());
    gplaced_record.clear();
    util_file_set_step_hook(read_record_when_placed);
    bool saved = save_man_save(&w->save);
    util_file_set_step_hook(nullptr);
    ASSERT_TRUE(saved);
    // Each file it names with the size and checksum of the bytes placed.
    const std::map<std::string, std::vector<u8>> placed = folder_files("save0");
    const std::vector<u8> want = record_bytes(
        {{"region_0_0.content", placed.at("region_0_0.content")}, {"mirbo.world", placed.at("mirbo.world")}});
    EXPECT_EQ(gplaced_record, std::string(want.begin(), want.end()));
    EXPECT_FALSE(std::filesystem::exists("save0/save.commit"));
}

// A record that is not whole (cut anywhere, empty, not a record at all, or
// a folder in its place) refuses the folder at this start and at every
// later one while it is there: the folder is left byte for byte as it was,
// record and temporaries included, nothing is loaded or saved, and each
// start says what the operator must do. Once the operator has sorted the
// folder out and removed the record, it loads again.
TEST_F(SaveManTest, ADamagedCommitRecordRefusesTheFolderAtEveryStart)
{
    const std::vector<u8> later_world = packed(with_u64(base_world_payload(), 9, 77));
    const std::vector<u8> later_chunks = {1, 2, 3};
    const std::vector<u8> whole =
        record_bytes({{"region_1_0.chunks", later_chunks}, {"mirbo.world", later_world}});
    auto cut = [&](u64 n) {
        return std::vector<u8>(whole.begin(), whole.begin() + (long)n);
    };
    const u64 first_line = (u64)(std::find(whole.begin(), whole.end(), '\n') - whole.begin()) + 1;
    std::vector<u8> random(64);
    for (u32 i = 0; i < random.size(); i++)
        random[i] = (u8)(i * 167 + 13);
    std::vector<u8> random_lines = random;
    random_lines.push_back('\n');
    std::vector<u8> name_changed = whole;
    name_changed[7] = '0'; // region_0_0.chunks
    struct Case {
        const char* what;
        std::vector<u8> record;
        bool folder;
        const char* reason;
    } cases[] = {
        {"cut inside a name", cut(10), false, "cut inside a line"},
        {"cut inside its end line", cut(whole.size() - 3), false, "cut inside a line"},
        {"cut at a line boundary", cut(first_line), false, "without its end line"},
        {"empty", {}, false, "empty"},
        {"random bytes", random, false, "cut inside a line"},
        {"random lines", random_lines, false, "names something other than save files"},
        {"a name changed", name_changed, false, "its end line does not match its names"},
        {"a folder in its place", {}, true, "Is a directory"},
    };
    const std::string record = "save0/save.commit";
    const std::string operator_line = "save: to load save0 again, check its files by hand against " + record +
                                      " (each file it names, and its .new temporary where one is left), keep "
                                      "one whole save, then remove " +
                                      record + "; until then every start refuses save0 and saves nothing";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        save_test_write_bytes("save0/mirbo.world.new", later_world);
        save_test_write_bytes("save0/region_1_0.chunks.new", later_chunks);
        if (c.folder)
            std::filesystem::create_directory(record);
        else
            save_test_write_bytes(record, c.record);
        const std::map<std::string, std::vector<u8>> written = folder_files("save0");
        const std::string refusal = "commit record " + record + " unusable (" + std::string(c.reason) +
                                    "): the folder may hold parts of two saves and is not loaded";
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE(start);
            CaptureStdout();
            auto w = loaded_world();
            std::string out = GetCapturedStdout();
            EXPECT_NE(out.find(refusal), std::string::npos) << out;
            EXPECT_NE(out.find(operator_line), std::string::npos) << out;
            EXPECT_EQ(w->outcome, SAVE_LOAD_REFUSED);
            EXPECT_EQ(w->world.tick, 0u);
            EXPECT_EQ(w->mobs.buckets.count, 0u);
            EXPECT_EQ(chunk_graph_find_region(w->cg(), EDITED_REGION), -1);
            EXPECT_EQ(folder_files("save0"), written);
            CaptureStdout();
            EXPECT_FALSE(save_man_save(&w->save));
            EXPECT_NE(GetCapturedStdout().find("this run saves nothing"), std::string::npos);
            EXPECT_EQ(folder_files("save0"), written);
        }
        EXPECT_EQ(std::filesystem::is_directory(record), c.folder);
        // Sorted out by hand: the earlier save kept, the temporaries and the
        // record removed.
        std::filesystem::remove("save0/mirbo.world.new");
        std::filesystem::remove("save0/region_1_0.chunks.new");
        std::filesystem::remove_all(record);
        CaptureStdout();
        auto w = loaded_world();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        EXPECT_EQ(w->mobs.buckets.count, 1u);
        EXPECT_NE(chunk_graph_find_region(w->cg(), EDITED_REGION), -1);
    }
}

// ---------------------------------------------------------------------------
// Files that are there but cannot be read

namespace {

// The working directory and "save0" opened to the unprivileged child, which
// renames, writes and removes files there.
void open_folders_to_child()
{
    ASSERT_EQ(chmod(".", 0777), 0);
    ASSERT_EQ(chmod("save0", 0777), 0);
}

// In the child: a start on the folder, then a save; the load's and the
// save's lines, then what the world holds.
void start_and_save(const std::function<std::unique_ptr<SaveTestWorld>()>& load)
{
    std::unique_ptr<SaveTestWorld> w = load();
    ask_for_edited_chunk(w.get());
    printf("%s\n", w->outcome == SAVE_LOAD_REFUSED ? "refused" : "served");
    bool saved = save_man_save(&w->save);
    printf("saved %d, %llu mobs\n", saved ? 1 : 0, (unsigned long long)mob_man_count(&w->mobs));
}

} // namespace

// A world file that is there but cannot be read may hold the whole world:
// the folder is neither loaded nor set aside nor saved over, and the line
// says what the operator must do. Once the file can be read, the world
// comes back whole.
TEST_F(SaveManTest, AWorldFileThatCannotBeReadRefusesTheFolder)
{
    for (const UnreadableWay& c : UNREADABLE_WAYS) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        write_leftover_temporaries();
        open_folders_to_child();
        ASSERT_TRUE(unreadable_make("save0/mirbo.world", c));
        std::string out = unprivileged_run([this] { start_and_save([this] { return loaded_world(); }); });
        EXPECT_NE(out.find("save file save0/mirbo.world unusable (" + std::string(c.reason) +
                           "): the saved world is not loaded and the server does not start; make "
                           "save0/mirbo.world a file the server can read (or move it away to start a new "
                           "world), then start the server again"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("refused\n"), std::string::npos) << out;
        EXPECT_NE(out.find("this run saves nothing: the save folder is kept as it was"), std::string::npos)
            << out;
        EXPECT_NE(out.find("saved 0"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists("save0.bad-1"));
        EXPECT_EQ(save_test_read_bytes(unreadable_bytes_at("save0/mirbo.world", c)),
                  base_->at("mirbo.world"));
        // Its leftover temporaries too: nothing is removed before the refusal.
        std::map<std::string, std::vector<u8>> expected = *base_;
        expected["mirbo.world.new"] = {1, 2, 3};
        expected["region_0_0.chunks.tmp.77.1"] = {4};
        if (c.folder)
            expected["mirbo.world"] = {};
        EXPECT_EQ(folder_files("save0"), expected);
    }
    // Once the file can be read, the whole world loads.
    write_base_folder();
    auto w = loaded_world();
    EXPECT_EQ(w->mobs.buckets.count, 1u);
    EXPECT_EQ(w->cg()->region_count, 5u);
    EXPECT_EQ(w->save.saving_refused, 0);
}

// A chunk file of the start area or a content file that is there but cannot
// be read: its region loads unedited, and the file is kept by its rename,
// which needs no read permission, before the save writes the region anew.
// The world's mirbos, ids and region list stay.
TEST_F(SaveManTest, ARegionFileThatCannotBeReadIsKeptAndTheRegionLoadsUnedited)
{
    const UnreadableWay& no_permission = UNREADABLE_WAYS[0];
    const UnreadableWay& folder = UNREADABLE_WAYS[1];
    struct Case {
        const char* file;
        const UnreadableWay& way;
        std::vector<std::string> lines;
        u64 mobs; // in the child's world
    } cases[] = {
        {"region_0_0.chunks",
         no_permission,
         {"invalid chunk file save0/region_0_0.chunks: unusable (Permission denied): kept as "
          "save0/region_0_0.chunks.bad-1"},
         3},
        {"region_0_0.chunks",
         folder,
         {"invalid chunk file save0/region_0_0.chunks: unusable (Is a directory): kept as "
          "save0/region_0_0.chunks.bad-1"},
         3},
        {"region_0_0.content",
         no_permission,
         {"invalid content file save0/region_0_0.content: unusable (Permission denied): kept as "
          "save0/region_0_0.content.bad-1"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", " + c.way.what);
        write_base_folder();
        open_folders_to_child();
        const std::string path = std::string("save0/") + c.file;
        ASSERT_TRUE(unreadable_make(path, c.way));
        std::string out = unprivileged_run([this] { start_and_save([this] { return loaded_world(); }); });
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << "looked for: " << line << "\nin: " << out;
        EXPECT_EQ(out.find("invalid "), out.rfind("invalid ")) << "one line for the file: " << out;
        EXPECT_NE(out.find("saved 1, " + std::to_string(c.mobs) + " mobs"), std::string::npos) << out;
        EXPECT_EQ(save_test_read_bytes(unreadable_bytes_at(path + ".bad-1", c.way)), base_->at(c.file));
        // Written anew; a content file only while its region holds mobs.
        EXPECT_EQ(std::filesystem::is_regular_file(path), c.mobs > 0);

        // What the save wrote is the world the folder held, but for the
        // kept file's region.
        auto w = loaded_world();
        EXPECT_EQ(w->cg()->region_count, 5u);
        ASSERT_EQ(w->mirbos.mirbos.count, 1u);
        EXPECT_EQ(w->mirbos.mirbos.items[0].kind, 18);
        EXPECT_EQ(w->mobs.last_id, 102u);
        EXPECT_EQ(w->objs.last_id, 201u);
        ask_for_edited_chunk(w.get());
        ASSERT_NE(chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr), nullptr);
        EXPECT_EQ(chunk_graph_find_chunk(w->cg(), EDITED, nullptr, nullptr)[0], 9);
        EXPECT_EQ(mob_man_count(&w->mobs), c.mobs);
    }
}

// A file that can be neither read nor renamed (root's file in a sticky
// folder, to the child) is never written by the run: its region's save
// skips it, the rest of the world is saved.
TEST_F(SaveManTest, AFileThatCannotBeReadNorKeptIsLeftAlone)
{
    if (!unprivileged_running_as_root())
        GTEST_SKIP() << "only root can hand the folder to another user";
    open_folders_to_child();
    ASSERT_EQ(chmod("save0", 01777), 0);
    for (const auto& [name, bytes] : *base_) {
        if (name != "region_0_0.chunks") {
            ASSERT_EQ(chown(("save0/" + name).c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
        }
    }
    ASSERT_EQ(chmod("save0/region_0_0.chunks", 0), 0);
    std::string out = unprivileged_run([this] {
        std::unique_ptr<SaveTestWorld> w = loaded_world();
        edit_chunk(w->cg(), ChunkPos{-1, -1, 3}, 1);
        bool saved = save_man_save(&w->save);
        printf("saved %d\n", saved ? 1 : 0);
    });
    EXPECT_NE(
        out.find(
            "invalid chunk file save0/region_0_0.chunks: unusable (Permission denied) and not set aside: no "
            "save of this run writes it"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("saved 1"), std::string::npos) << out;
    std::map<std::string, std::vector<u8>> after = folder_files("save0");
    EXPECT_EQ(after.size(), base_->size());
    EXPECT_EQ(after.at("region_0_0.chunks"), base_->at("region_0_0.chunks"));
    EXPECT_NE(after.at("region_-1_-1.chunks"), base_->at("region_-1_-1.chunks")) << "the edit was saved";
    auto w = loaded_world();
    EXPECT_EQ(w->cg()->region_count, 5u);
    EXPECT_EQ(mob_man_count(&w->mobs), 3u);
}

// What a start makes of a commit record or a temporary that is there but
// cannot be read: a record is refused as a damaged one, and a temporary that
// a whole record names, which cannot be checked against it, as one that
// differs from it; so none of their bytes is lost, nor placed unchecked.
TEST_F(SaveManTest, ACommitRecordOrTemporaryThatCannotBeReadLosesNothing)
{
    std::vector<u8> changed_payload = unpacked(base_->at("region_1_0.chunks"));
    changed_payload[8 + 7 + 100] = 42;
    const std::vector<u8> later_chunks = packed(changed_payload);
    const std::vector<u8> later_world = packed(with_u64(base_world_payload(), 9, 77));
    enum Unreadable {
        RECORD,
        TEMPORARY
    };
    const UnreadableWay& no_permission = UNREADABLE_WAYS[0];
    const UnreadableWay& folder = UNREADABLE_WAYS[1];
    struct Case {
        const char* what;
        std::vector<u8> record;
        const char* temp; // the temporary written beside it
        std::vector<u8> temp_bytes;
        Unreadable unreadable;
        const UnreadableWay& way;
        const char* line;
        const char* kept; // where the unreadable bytes are afterwards
    } cases[] = {
        {"a record", record_bytes({{"mirbo.world", later_world}}), "mirbo.world.new", later_world, RECORD,
         no_permission,
         "commit record save0/save.commit unusable (Permission denied): the folder may hold parts of two "
         "saves "
         "and is not loaded",
         "save0/save.commit"},
        {"a record", record_bytes({{"mirbo.world", later_world}}), "mirbo.world.new", later_world, RECORD,
         folder,
         "commit record save0/save.commit unusable (Is a directory): the folder may hold parts of two saves "
         "and "
         "is not loaded",
         "save0/save.commit"},
        // Not renamed over a file: the interrupted save waits for the
        // operator.
        {"a chunk temporary", record_bytes({{"region_1_0.chunks", later_chunks}}), "region_1_0.chunks.new",
         later_chunks, TEMPORARY, no_permission,
         "an interrupted save could not be completed: save0/region_1_0.chunks.new is not the temporary that "
         "save0/save.commit names for save0/region_1_0.chunks (Permission denied)",
         "save0/region_1_0.chunks.new"},
        {"a world temporary", record_bytes({{"mirbo.world", later_world}}), "mirbo.world.new", later_world,
         TEMPORARY, no_permission,
         "an interrupted save could not be completed: save0/mirbo.world.new is not the temporary that "
         "save0/save.commit names for save0/mirbo.world (Permission denied)",
         "save0/mirbo.world.new"},
        {"a chunk temporary", record_bytes({{"region_1_0.chunks", later_chunks}}), "region_1_0.chunks.new",
         later_chunks, TEMPORARY, folder,
         "an interrupted save could not be completed: save0/region_1_0.chunks.new is not the temporary that "
         "save0/save.commit names for save0/region_1_0.chunks (Is a directory)",
         "save0/region_1_0.chunks.new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.way.what);
        write_base_folder();
        open_folders_to_child();
        const std::string record = "save0/save.commit";
        const std::string temp = std::string("save0/") + c.temp;
        save_test_write_bytes(record, c.record);
        save_test_write_bytes(temp, c.temp_bytes);
        ASSERT_TRUE(unreadable_make(c.unreadable == RECORD ? record : temp, c.way));
        std::string out = unprivileged_run([this] { start_and_save([this] { return loaded_world(); }); });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("saved 0"), std::string::npos) << out;
        EXPECT_EQ(save_test_read_bytes(unreadable_bytes_at(c.kept, c.way)),
                  c.unreadable == RECORD ? c.record : c.temp_bytes);
        // A refused folder is as it was.
        EXPECT_EQ(save_test_read_bytes("save0/region_1_0.chunks"), base_->at("region_1_0.chunks"));
        EXPECT_EQ(save_test_read_bytes("save0/mirbo.world"), base_->at("mirbo.world"));
        if (c.unreadable == RECORD)
            EXPECT_EQ(save_test_read_bytes(temp), c.temp_bytes);
        else
            EXPECT_TRUE(std::filesystem::exists(record)) << "the interrupted save stays to be completed";
    }
}

// ---------------------------------------------------------------------------
// A folder the start must not serve, and one server per folder

// Each way the load refuses the folder: nothing loaded, the line names what
// to do, and the folder byte for byte as it was, leftover temporaries too.
TEST_F(SaveManTest, ARefusedFolderIsLeftAsItWas)
{
    const std::string damaged_record = "mirbo.world\n../settings.txt\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* line;
    } cases[] = {
        {"a record found damaged at an earlier start",
         [] {
             save_test_write_bytes("save0/save.commit.bad-1", {'x', '\n'});
         },
         "commit record save0/save.commit.bad-1 was found damaged at an earlier start"},
        {"a damaged record",
         [&] {
             save_test_write_bytes("save0/save.commit",
                                   std::vector<u8>(damaged_record.begin(), damaged_record.end()));
         },
         "commit record save0/save.commit unusable (names something other than save files)"},
        {"a roll forward that cannot be completed",
         [] {
             save_test_write_bytes("save0/save.commit",
                                   record_bytes({{"region_1_0.chunks", std::string("new")}}));
             save_test_write_bytes("save0/region_1_0.chunks.new", {'n', 'e', 'w'});
             std::filesystem::remove("save0/region_1_0.chunks");
             std::filesystem::create_directory("save0/region_1_0.chunks");
         },
         "an interrupted save could not be completed: save0 is not loaded"},
        {"a temporary that is not the one its record names",
         [] {
             save_test_write_bytes("save0/save.commit",
                                   record_bytes({{"region_1_0.chunks", std::string("new")}}));
             save_test_write_bytes("save0/region_1_0.chunks.new", {'n', 'e', 'x'});
         },
         "an interrupted save could not be completed: save0/region_1_0.chunks.new is not the temporary that "
         "save0/save.commit names for save0/region_1_0.chunks (its bytes differ)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_base_folder();
        write_leftover_temporaries();
        c.make();
        const std::map<std::string, std::string> before = folder_snapshot("save0");
        CaptureStdout();
        auto w = loaded_world();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(w->outcome, SAVE_LOAD_REFUSED);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_FALSE(w->world.procgen.seeded);
        EXPECT_EQ(w->mirbos.mirbos.count, 0u);
        EXPECT_EQ(w->cg()->region_count, 0u);
        EXPECT_EQ(folder_snapshot("save0"), before);
        CaptureStdout();
        EXPECT_FALSE(save_man_save(&w->save));
        GetCapturedStdout();
        EXPECT_EQ(folder_snapshot("save0"), before);
        EXPECT_FALSE(std::filesystem::exists("save0.bad-1"));
    }
}

// A second manager on a held folder is refused before it reads anything;
// the first saves on, and once it is gone the folder loads again.
TEST_F(SaveManTest, AFolderHeldByAnotherServerIsRefused)
{
    write_leftover_temporaries();
    const std::map<std::string, std::string> before = folder_snapshot("save0");
    UtilDirLock other = util_dir_lock("save0");
    ASSERT_EQ(other.status, UTIL_DIR_LOCKED);
    CaptureStdout();
    auto w = loaded_world();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(w->outcome, SAVE_LOAD_REFUSED);
    EXPECT_NE(out.find("save folder save0 is in use by another server: the server does not start; stop the "
                       "other server first, or start this one in another working directory\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(w->mirbos.mirbos.count, 0u);
    EXPECT_EQ(folder_snapshot("save0"), before);
    w.reset();
    util_dir_unlock(&other);

    auto first = loaded_world();
    EXPECT_EQ(first->outcome, SAVE_LOAD_SERVED);
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world.new")) << "served: its leftovers go";
    EXPECT_FALSE(std::filesystem::exists("save0/region_0_0.chunks.tmp.77.1"));
    auto second = loaded_world();
    EXPECT_EQ(second->outcome, SAVE_LOAD_REFUSED);
    edit_chunk(first->cg(), ChunkPos{-1, -1, 3}, 6);
    EXPECT_TRUE(save_man_save(&first->save));
    second.reset();
    first.reset();
    auto back = loaded_world();
    EXPECT_EQ(back->outcome, SAVE_LOAD_SERVED);
    ASSERT_NE(chunk_graph_find_chunk(back->cg(), ChunkPos{-1, -1, 3}, nullptr, nullptr), nullptr);
    EXPECT_EQ(chunk_graph_find_chunk(back->cg(), ChunkPos{-1, -1, 3}, nullptr, nullptr)[0], 6);
}

// A damaged world file sets the folder aside: the new folder is held from
// the start, the kept one let go.
TEST_F(SaveManTest, AFolderSetAsideIsLetGoAndItsNewOneHeld)
{
    save_test_write_bytes("save0/mirbo.world", {1, 2, 3});
    CaptureStdout();
    auto w = loaded_world();
    GetCapturedStdout();
    EXPECT_EQ(w->outcome, SAVE_LOAD_SERVED);
    ASSERT_TRUE(std::filesystem::exists("save0.bad-1/mirbo.world"));
    EXPECT_EQ(util_dir_lock("save0").status, UTIL_DIR_LOCK_IN_USE);
    UtilDirLock kept = util_dir_lock("save0.bad-1");
    EXPECT_EQ(kept.status, UTIL_DIR_LOCKED);
    util_dir_unlock(&kept);
    EXPECT_TRUE(save_man_save(&w->save));
}

// A damaged world file under a "save0" that is a link: the folder the link
// leads to is set aside beside itself, on its own volume, a new one made
// under its name, so the link leads to the new world; the lock passes to the
// new folder before the kept one is let go.
TEST_F(SaveManTest, ADamagedWorldUnderALinkSetsAsideTheFolderItLeadsTo)
{
    std::filesystem::create_directory("volume");
    std::filesystem::rename("save0", "volume/world");
    std::filesystem::create_directory_symlink("volume/world", "save0");
    const std::vector<u8> cut = {1, 2, 3};
    save_test_write_bytes("volume/world/mirbo.world", cut);
    const std::string kept = (std::filesystem::canonical("volume") / "world.bad-1").string();
    CaptureStdout();
    auto w = loaded_world();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(w->outcome, SAVE_LOAD_SERVED);
    EXPECT_NE(out.find("save file save0/mirbo.world unusable (header cut): the save is kept as " + kept +
                       ", a new world starts in save0\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(std::filesystem::is_symlink("save0"));
    EXPECT_EQ(std::filesystem::read_symlink("save0"), "volume/world");
    EXPECT_FALSE(std::filesystem::exists("save0.bad-1")) << "the link was set aside";
    EXPECT_EQ(folder_files(kept).size(), base_->size());
    EXPECT_EQ(save_test_read_bytes(kept + "/mirbo.world"), cut);
    EXPECT_TRUE(std::filesystem::is_empty("volume/world"));
    EXPECT_EQ(util_dir_lock("volume/world").status, UTIL_DIR_LOCK_IN_USE);
    UtilDirLock let_go = util_dir_lock(kept.c_str());
    EXPECT_EQ(let_go.status, UTIL_DIR_LOCKED);
    util_dir_unlock(&let_go);

    EXPECT_TRUE(save_man_save(&w->save));
    EXPECT_TRUE(std::filesystem::exists("volume/world/mirbo.world"));
    EXPECT_EQ(folder_files(kept).size(), base_->size()) << "the kept save is left alone";
}

// A folder made after the start is held by the first save that finds it; a
// folder another server took first is not written.
TEST_F(SaveManTest, AFolderMadeAfterTheStartIsHeldByTheFirstSaveThatFindsIt)
{
    std::filesystem::remove_all("save0");
    auto w = loaded_world();
    EXPECT_EQ(w->outcome, SAVE_LOAD_SERVED);
    std::filesystem::create_directory("save0");
    UtilDirLock other = util_dir_lock("save0");
    ASSERT_EQ(other.status, UTIL_DIR_LOCKED);
    CaptureStdout();
    EXPECT_FALSE(save_man_save(&w->save));
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("save folder save0 is in use by another server: this server does not save into it\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(std::filesystem::is_empty("save0"));
    util_dir_unlock(&other);

    EXPECT_TRUE(save_man_save(&w->save));
    EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world"));
    EXPECT_EQ(util_dir_lock("save0").status, UTIL_DIR_LOCK_IN_USE) << "held from its first save on";
}

// A save of 300 new content files into a folder that takes none: eight
// named, one line for the rest with their reason; the first save that works
// afterwards writes them all.
TEST_F(SaveManTest, AFailingSaveOfManyFilesNamesAFewAndCountsTheRest)
{
    const u32 regions = 300;
    struct Case {
        UtilFileOpenFault fault;
        const char* rest;
    } cases[] = {
        {test_refuse_writes, "failed to write 292 more files: Permission denied\n"},
        {test_disk_full, "failed to write 292 more files: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        write_base_folder();
        auto w = loaded_world();
        for (u32 i = 0; i < regions; i++)
            mob_man_add(&w->mobs, creature(500 + i, 1, 0, 0,
                                           {(i16)(32 * (i32)(i % 20) - 320), (i16)(32 * (i32)(i / 20) - 240),
                                            5, 3, 4, 5, 0}));
        w->mobs.last_id = 500 + regions - 1;
        const std::map<std::string, std::string> before = folder_snapshot("save0");
        util_file_set_open_fault(c.fault);
        CaptureStdout();
        bool saved = save_man_save(&w->save);
        std::string out = GetCapturedStdout();
        util_file_set_open_fault(nullptr);
        EXPECT_FALSE(saved);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
        u64 named = 0;
        for (u64 at = out.find("failed to write save0/"); at != std::string::npos;
             at = out.find("failed to write save0/", at + 1))
            named++;
        EXPECT_EQ(named, SAVE_FAILURES_SHOWN) << out;
        EXPECT_NE(out.find(c.rest), std::string::npos) << out;
        EXPECT_EQ(folder_snapshot("save0"), before);

        ASSERT_TRUE(save_man_save(&w->save));
        w.reset();
        auto back = loaded_world();
        EXPECT_EQ(mob_man_count(&back->mobs), 3u + regions) << "every region's file written";
    }
}

// Reasons that differ among the files not named are told as such.
TEST_F(SaveManTest, FailedFilesOfDifferentReasonsAreCountedTogether)
{
    auto w = loaded_world();
    for (u32 i = 0; i < 20; i++)
        mob_man_add(&w->mobs, creature(500 + i, 1, 0, 0, {(i16)(32 * (i32)i - 640), 40, 5, 3, 4, 5, 0}));
    w->mobs.last_id = 519;
    // Regions -20 to -1: of the twelve not named, -12 to -10 and -1 refused.
    util_file_set_open_fault([](const char* path) { return strstr(path, "region_-1") ? EACCES : ENOSPC; });
    CaptureStdout();
    EXPECT_FALSE(save_man_save(&w->save));
    std::string out = GetCapturedStdout();
    util_file_set_open_fault(nullptr);
    EXPECT_NE(out.find("failed to write 12 more files: various reasons\n"), std::string::npos) << out;
}

// A listed region file that is not there, or cannot be used, gets one line
// that says which and why.
TEST_F(SaveManTest, AListedRegionFileThatIsMissingSaysSo)
{
    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {"region_1_0.chunks",
         "(qb_server_save_man:364) invalid chunk file save0/region_1_0.chunks: missing\n"},
        {"region_0_0.content",
         "(qb_server_save_man:425) invalid content file save0/region_0_0.content: missing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_base_folder();
        std::filesystem::remove(std::string("save0/") + c.file);
        CaptureStdout();
        auto w = loaded_world();
        ask_for_edited_chunk(w.get());
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("error"), out.rfind("error")) << "one line: " << out;
        EXPECT_FALSE(std::filesystem::exists(std::string("save0/") + c.file + ".bad-1"));
    }
}
