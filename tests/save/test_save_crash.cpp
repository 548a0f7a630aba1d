// Crash safety through a whole server: a server process (forked before any
// thread starts, it runs the network thread, the model thread and the world
// like the executable) loads an earlier save; a client on loopback removes one
// voxel in each of two start regions, draws a zone and asks for a save. The
// process is killed with SIGKILL at every step of the save's file writes in
// turn (stopped there by the file-step hook, not by timing) and at drawn
// moments. Each time the folder must load without an error line and hold the
// earlier save or the new one whole: never one region new and the other old,
// never the world file of one save with the chunks of the other.
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_man.h"

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_rand.h"
#include "net/server_test_support.h"
#include "save_world_harness.h"
#include "support/in_process_server.h"
#include "support/save_test_support.h"
#include "terrain/qb_server_chunk_edit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// One voxel of the slate level in each of two start regions: the earlier
// save holds slate there, the new one nothing.
const ChunkPos REMOVED_CHUNKS[2] = {{3, 3, 1}, {-3, -3, 1}};
const LocalPos REMOVED_LOCALS[2] = {{0, 0, 0}, {0, 0, 0}};
// Files of the save: the two regions' chunk files and the world file.
const u32 SAVED_FILES = 3;
// Each file's temporary written and synced, the folder synced, the record's
// three steps and a sync, each file renamed, a sync, the record removed and
// a last sync.
const u32 SAVE_STEPS = 2 * SAVED_FILES + 1 + 3 + 1 + SAVED_FILES + 1 + 1 + 1;
const int CHILD_WAIT_MS = 30000;

std::map<std::string, std::vector<u8>> read_folder()
{
    std::map<std::string, std::vector<u8>> files;
    for (const auto& e : std::filesystem::directory_iterator("save0"))
        files[e.path().filename().string()] = save_test_read_bytes(e.path().string());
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

// The server process's hook: tells the test each step, and dies at the
// chosen one.
int gstep_fd = -1;
u32 gstep_count = 0;
u32 gkill_at = 0;

void report_step(UtilFileStep step, const char*)
{
    u8 b = (u8)step;
    (void)!write(gstep_fd, &b, 1);
    if (++gstep_count == gkill_at)
        raise(SIGKILL);
}

// A server in a child process of its own, killed at the end of every run.
struct ServerChild {
    pid_t pid = -1;
    int steps = -1; // the read end of the step pipe
    std::string port;
    // Connected until the process ends: the bytes of a connection that
    // closes are not read.
    TestClient client;

    // kill_at 0: never killed by the hook. The child listens on a port the
    // system picks and tells it through a pipe of its own.
    bool start(u32 kill_at)
    {
        int fds[2], port_fds[2];
        if (pipe(fds) != 0)
            return false;
        if (pipe(port_fds) != 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            close(port_fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            gstep_fd = fds[1];
            gkill_at = kill_at;
            util_file_set_step_hook(report_step);
            ServerApp* app =
                in_process_server_start(TEST_WAIT_MS, [](AppConfig* config) { config->autosave_ticks = 0; });
            if (!app)
                _exit(3);
            u32 listening = app->server.port;
            (void)!write(port_fds[1], &listening, sizeof(listening));
            close(port_fds[1]);
            for (;;)
                pause();
        }
        close(fds[1]);
        close(port_fds[1]);
        steps = fds[0];
        port = read_port(port_fds[0]);
        close(port_fds[0]);
        return pid > 0 && !port.empty();
    }

    // The port the child wrote, or empty when none came in time.
    static std::string read_port(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        u32 listening = 0;
        if (poll(&p, 1, CHILD_WAIT_MS) != 1 || read(fd, &listening, sizeof(listening)) != sizeof(listening))
            return "";
        return std::to_string(listening);
    }

    // The next step the server reported, or -1 when none came in time.
    int next_step(int timeout_ms = CHILD_WAIT_MS)
    {
        pollfd p = {steps, POLLIN, 0};
        u8 b = 0;
        if (poll(&p, 1, timeout_ms) != 1 || read(steps, &b, 1) != 1)
            return -1;
        return b;
    }

    // Waits for the hook's kill; false when the process did not die of it.
    bool wait_killed()
    {
        for (int waited = 0; waited < CHILD_WAIT_MS; waited++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            usleep(1000);
        }
        return false;
    }

    void kill_now()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    ~ServerChild()
    {
        kill_now();
        if (steps >= 0)
            close(steps);
    }
};

class SaveCrash : public SaveFolderTest {
  protected:
    // The earlier save: a new world's first, made once for the suite.
    static std::map<std::string, std::vector<u8>>* earlier_;

    void SetUp() override
    {
        SaveFolderTest::SetUp();
        if (!earlier_) {
            auto first = loaded_world();
            ASSERT_TRUE(save_man_save(&first->save));
            earlier_ = new std::map<std::string, std::vector<u8>>(read_folder());
        }
        write_folder(*earlier_);
    }

    static void TearDownTestSuite()
    {
        delete earlier_;
        earlier_ = nullptr;
    }

    // Connects, waits until the model thread has taken the join, then changes
    // the world and asks for a save.
    static void change_and_save(ServerChild* server)
    {
        TestClient& c = server->client;
        bool connected = false;
        for (int i = 0; i < TEST_WAIT_MS && !connected; i++) {
            connected = c.connect_to(server->port);
            if (!connected) {
                c.disconnect();
                usleep(1000);
            }
        }
        ASSERT_TRUE(connected);
        std::vector<u8> zones;
        ASSERT_TRUE(test_take_packet_of(&c, PACKET_ZONES, &zones));
        std::vector<ChunkPos> chunks(std::begin(REMOVED_CHUNKS), std::end(REMOVED_CHUNKS));
        std::vector<LocalPos> locals(std::begin(REMOVED_LOCALS), std::end(REMOVED_LOCALS));
        PacketRecord stamp = {};
        stamp.type = PACKET_STAMP;
        stamp.stamp.brush = Brush{0, EDIT_REMOVE, 0, 0, 0, 1};
        stamp.stamp.count = (u16)chunks.size();
        stamp.stamp.chunks = chunks.data();
        stamp.stamp.locals = locals.data();
        PacketRecord zone = {};
        zone.type = PACKET_CREATE_ZONE;
        zone.create_zone.zone.type = 2;
        zone.create_zone.zone.box = VoxelBox{{0, 0, 4, 1, 1, 1, 0}, {0, 0, 4, 2, 2, 2, 0}};
        std::vector<u8> bytes = test_wire(stamp);
        std::vector<u8> more = test_wire(zone);
        bytes.insert(bytes.end(), more.begin(), more.end());
        bytes.push_back(PACKET_SAVE);
        ASSERT_TRUE(c.send_bytes(bytes));
    }

    // The folder loads without an error line and holds one save or the
    // other, whole.
    void expect_earlier_or_new(const std::string& when)
    {
        SCOPED_TRACE(when);
        CaptureStdout();
        auto w = loaded_world();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        bool is_new = w->world.zone_man.zones.count == 1;
        EXPECT_TRUE(is_new || w->world.zone_man.zones.count == 0);
        EXPECT_EQ(w->mirbos.mirbos.count, 1u);
        for (ChunkPos pos : REMOVED_CHUNKS) {
            const u8* voxels = chunk_graph_find_chunk(w->cg(), pos, nullptr, nullptr);
            ASSERT_NE(voxels, nullptr);
            u8 v = voxels[chunk_graph_voxel_index(0, 0, 0)];
            if (is_new)
                EXPECT_EQ(v, VOXEL_EMPTY) << "a new world file over an old chunk file";
            else
                EXPECT_NE(v, VOXEL_EMPTY) << "an old world file over a new chunk file";
        }
        for (const auto& e : std::filesystem::directory_iterator("save0")) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(save_is_file_name(name.c_str())) << name;
        }
    }
};

std::map<std::string, std::vector<u8>>* SaveCrash::earlier_ = nullptr;

} // namespace

TEST_F(SaveCrash, KilledAtEveryStepTheFolderHoldsOneSaveOrTheOther)
{
    {
        ServerChild server;
        ASSERT_TRUE(server.start(0));
        change_and_save(&server);
        // The whole save: every step, then the world is the new one.
        std::vector<int> steps;
        while (steps.size() < SAVE_STEPS) {
            int step = server.next_step();
            ASSERT_GE(step, 0) << "after " << steps.size() << " steps";
            steps.push_back(step);
        }
        EXPECT_EQ(steps[SAVE_STEPS - 2], FILE_STEP_REMOVED);
        EXPECT_EQ(steps[SAVE_STEPS - 1], FILE_STEP_DIR_SYNCED);
        EXPECT_EQ(server.next_step(200), -1) << "more steps than a save of three files takes";
    }
    expect_earlier_or_new("after the whole save");
    auto w = loaded_world();
    EXPECT_EQ(w->world.zone_man.zones.count, 1u);
    w.reset();

    for (u32 k = 1; k <= SAVE_STEPS; k++) {
        write_folder(*earlier_);
        {
            ServerChild server;
            ASSERT_TRUE(server.start(k));
            change_and_save(&server);
            ASSERT_TRUE(server.wait_killed()) << "step " << k;
        }
        expect_earlier_or_new("killed at step " + std::to_string(k));
    }
}

TEST_F(SaveCrash, KilledAtDrawnMomentsTheFolderHoldsOneSaveOrTheOther)
{
    // How long a save takes from the request to its last step.
    f64 whole_ms = 0;
    {
        ServerChild server;
        ASSERT_TRUE(server.start(0));
        change_and_save(&server);
        f64 start = time_now_ms();
        for (u32 i = 0; i < SAVE_STEPS; i++)
            ASSERT_GE(server.next_step(), 0);
        whole_ms = time_now_ms() - start;
    }
    for (u32 i = 0; i < 4; i++) {
        write_folder(*earlier_);
        u32 delay_us = (u32)(whole_ms * 1000.0 * (f64)rand15() / RAND15_MAX);
        {
            ServerChild server;
            ASSERT_TRUE(server.start(0));
            change_and_save(&server);
            usleep(delay_us);
        }
        expect_earlier_or_new("killed " + std::to_string(delay_us) + " us after the request");
    }
}
