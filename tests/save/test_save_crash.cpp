// Crash safety: a child process saves a changed world over an earlier save
// and is killed with SIGKILL at every step of the file writes in turn (after
// each temporary write, sync and rename and after each folder sync, stopped
// by a hook, not by timing) and at drawn moments. Each time the folder must
// load without an error line and hold the earlier save or the new one: the
// world's fields as a whole, each rewritten region old or new.
#include "save/qb_server_save_man.h"

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_rand.h"
#include "save_world_harness.h"
#include "support/save_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// The start chunk the new save changes: its region's file is rewritten.
const ChunkPos CHANGED[1] = {{3, 3, 4}};
const u8 OLD_VALUE = 0;
const u8 NEW_VALUE = 77;
const u64 OLD_TICK = 0;
const u64 NEW_TICK = 4242;

std::map<std::string, std::vector<u8>> read_folder()
{
    std::map<std::string, std::vector<u8>> files;
    for (const auto& e : std::filesystem::directory_iterator("save0")) {
        files[e.path().filename().string()] = save_test_read_bytes(e.path().string());
    }
    return files;
}

void write_folder(const std::map<std::string, std::vector<u8>>& files)
{
    std::filesystem::remove_all("save0");
    std::filesystem::create_directory("save0");
    for (const auto& [name, bytes] : files) {
        std::ofstream out("save0/" + name, std::ios::binary);
        out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
}

// The child's hook: counts the steps and dies at the chosen one.
u32 gstep_count = 0;
u32 gkill_at = 0;

void kill_at_step(UtilFileStep, const char*)
{
    if (++gstep_count == gkill_at)
        raise(SIGKILL);
}

class SaveCrash : public SaveFolderTest {
  protected:
    // The earlier save: a new world's first, made once for both tests.
    static std::map<std::string, std::vector<u8>>* earlier_;
    std::unique_ptr<SaveTestWorld> changed_;

    void SetUp() override
    {
        SaveFolderTest::SetUp();
        if (!earlier_) {
            auto first = loaded_world();
            ASSERT_TRUE(save_man_save(&first->save));
            earlier_ = new std::map<std::string, std::vector<u8>>(read_folder());
        }
        write_folder(*earlier_);
        // The world the child saves: a new tick and mirbo, a changed region
        // of the start area.
        changed_ = loaded_world();
        changed_->world.tick = NEW_TICK;
        mirbo_man_create(&changed_->mirbos, 5);
        for (ChunkPos pos : CHANGED) {
            i32 region = -1;
            i32 sector = -1;
            i32 chunk = -1;
            u8* voxels = chunk_graph_get_chunk_ex(changed_->cg(), pos, &region, &sector, &chunk, nullptr);
            ASSERT_NE(voxels, nullptr);
            voxels[0] = NEW_VALUE;
            chunk_graph_mark_chunk_changed(changed_->cg(), region, sector, chunk);
        }
    }

    // Saves in a child that the hook kills at the given step (0: never);
    // returns the child's wait status.
    int save_in_child(u32 kill_at)
    {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            gstep_count = 0;
            gkill_at = kill_at;
            util_file_set_step_hook(kill_at_step);
            bool saved = save_man_save(&changed_->save);
            _exit(saved ? (int)gstep_count : 255);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    static void TearDownTestSuite()
    {
        delete earlier_;
        earlier_ = nullptr;
    }

    // The folder loads without a line, and holds one save or the other.
    void expect_earlier_or_new(const std::string& when)
    {
        SCOPED_TRACE(when);
        CaptureStdout();
        auto w = loaded_world();
        EXPECT_EQ(GetCapturedStdout(), "");
        bool is_new = w->world.tick == NEW_TICK;
        EXPECT_TRUE(is_new || w->world.tick == OLD_TICK) << w->world.tick;
        EXPECT_EQ(w->mirbos.mirbos.count, is_new ? 2u : 1u);
        for (ChunkPos pos : CHANGED) {
            const u8* voxels = chunk_graph_find_chunk(w->cg(), pos, nullptr, nullptr);
            ASSERT_NE(voxels, nullptr);
            EXPECT_TRUE(voxels[0] == OLD_VALUE || voxels[0] == NEW_VALUE) << (int)voxels[0];
            // A committed new world names regions whose files were written.
            if (is_new) {
                EXPECT_EQ(voxels[0], NEW_VALUE);
            }
        }
        for (const auto& e : std::filesystem::directory_iterator("save0"))
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
};

std::map<std::string, std::vector<u8>>* SaveCrash::earlier_ = nullptr;

} // namespace

TEST_F(SaveCrash, KilledAtEveryStepTheFolderHoldsOneSaveOrTheOther)
{
    write_folder(*earlier_);
    int whole = save_in_child(0);
    ASSERT_TRUE(WIFEXITED(whole));
    // The chunk file and the world file, three steps each, and the two folder
    // syncs.
    u32 steps = (u32)WEXITSTATUS(whole);
    ASSERT_EQ(steps, 2u * 3 + 2);
    expect_earlier_or_new("after the whole save");

    for (u32 k = 1; k <= steps; k++) {
        write_folder(*earlier_);
        int status = save_in_child(k);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
        expect_earlier_or_new("killed at step " + std::to_string(k));
    }
}

TEST_F(SaveCrash, KilledAtDrawnMomentsTheFolderHoldsOneSaveOrTheOther)
{
    write_folder(*earlier_);
    f64 start = time_now_ms();
    save_in_child(0);
    f64 whole_ms = time_now_ms() - start;
    for (u32 i = 0; i < 4; i++) {
        write_folder(*earlier_);
        u32 delay_us = (u32)(whole_ms * 1000.0 * (f64)rand15() / RAND15_MAX);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            bool saved = save_man_save(&changed_->save);
            _exit(saved ? 0 : 1);
        }
        usleep(delay_us);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        expect_earlier_or_new("killed after " + std::to_string(delay_us) + " us");
    }
}
