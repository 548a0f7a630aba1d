// Saving through a running server on loopback: the console's save, the
// autosave, a client's save requests, a missing save folder and a replaced
// one, a restart that resumes the saved world, and a world file of another
// seed.
#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_rand.h"
#include "net/server_test_support.h"
#include "save/qb_server_save_file.h"
#include "support/file_faults.h"
#include "support/in_process_server.h"
#include "support/save_test_support.h"
#include "terrain/qb_server_chunk_edit.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Only a hang ends the waits of the tests that stop a busy or failing world:
// forty copies of one on a single core take minutes.
const int LOADED_WAIT_MS = 600000;

// The world ticks at which a world file was committed, as the file says:
// the world goes on while the file is written.
std::mutex gcommits_mutex;
std::vector<u64> gcommits;

u64 saved_tick(const char* path)
{
    SaveBuffer payload = {};
    u64 n = 0;
    if (save_file_load(path, ~0ull, &payload, &n).reason)
        return 0;
    SaveReader r;
    save_reader_init(&r, payload.bytes, n);
    SaveWorld w;
    save_world_init(&w);
    bool read =
        save_world_read_header(&r, &w) == SAVE_WORLD_OK && save_world_decode_v4(&r, &w) == SAVE_WORLD_OK;
    u64 tick = read ? w.tick : 0;
    save_world_free(&w);
    save_buffer_free(&payload);
    return tick;
}

void record_commit(UtilFileStep step, const char* path)
{
    if (step != FILE_STEP_RENAMED || std::string(path) != "save0/mirbo.world")
        return;
    u64 tick = saved_tick(path);
    std::lock_guard<std::mutex> lock(gcommits_mutex);
    gcommits.push_back(tick);
}

u64 commit_count()
{
    std::lock_guard<std::mutex> lock(gcommits_mutex);
    return gcommits.size();
}

class SaveServer : public testing::Test {
  protected:
    ServerApp* app = nullptr;
    std::string port;
    std::string dir;
    std::filesystem::path old_dir;

    void SetUp() override
    {
        rand15_set_state(1);
        char templ[] = "/tmp/qb_save_server_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        old_dir = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        std::filesystem::create_directory("save0");
        {
            std::lock_guard<std::mutex> lock(gcommits_mutex);
            gcommits.clear();
        }
        util_file_set_step_hook(record_commit);
    }

    void TearDown() override
    {
        stop();
        util_file_set_step_hook(nullptr);
        std::filesystem::current_path(old_dir);
        std::filesystem::remove_all(dir);
    }

    void start(i32 autosave_ticks = 0, const std::function<void(ServerApp*)>& configure_app = {})
    {
        app = in_process_server_start(
            TEST_WAIT_MS, [=](AppConfig* config) { config->autosave_ticks = autosave_ticks; }, configure_app);
        ASSERT_NE(app, nullptr);
        port = in_process_server_port(app);
    }

    void stop()
    {
        if (app)
            in_process_server_stop(app);
        app = nullptr;
    }

    // The stop of a server whose last pass saves the world.
    void stop_with_save()
    {
        app_stop(app, APP_STOP_SAVE);
        app_shutdown(app, true);
        scratch_stack_free(&app->scratch_a);
        scratch_stack_free(&app->scratch_b);
        app_free(app);
        gapp = nullptr;
        free(app);
        app = nullptr;
    }

    void console(u8 type, u8 value = 0)
    {
        PacketRecord r = {};
        r.type = type;
        if (type == PACKET_PLAYHEAD)
            r.playhead.value = value;
        if (type == PACKET_PLAYSPEED)
            r.playspeed.value = value;
        if (type == PACKET_SCOMMAND) {
            r.scommand.command = value;
            r.scommand.handle = {HANDLE_MIRBO, 0};
        }
        EXPECT_TRUE(server_model_inject_packet(&app->model, &r));
    }

    // Saves from the console and waits for the world file's commit.
    void save_and_wait()
    {
        u64 before = commit_count();
        console(PACKET_SAVE);
        ASSERT_TRUE(test_wait_until([&] { return commit_count() > before; }));
    }
};

// Standard output redirected to a file that the test reads while the
// server runs, so that it can wait for a line.
struct StdoutFile {
    int saved = -1;
    std::string path = "stdout.txt";

    StdoutFile()
    {
        fflush(stdout);
        saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutFile()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    std::string text() const
    {
        fflush(stdout);
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool wait_for(const std::string& line) const
    {
        return test_wait_until([&] { return text().find(line) != std::string::npos; });
    }
};

u64 occurrences(const std::string& text, const std::string& part)
{
    u64 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The ids of a console listing: "id (cx,cy,cz) (lx,ly,lz) state" lines.
std::set<u32> listed_ids(const std::string& text)
{
    std::set<u32> ids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned id = 0;
        int v[7];
        if (sscanf(line.c_str(), "%u (%d,%d,%d) (%d,%d,%d) %d", &id, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                   &v[6]) == 8)
            ids.insert(id);
    }
    return ids;
}

// The generator's own terrain of a seed, outside any server.
struct SeedTerrain {
    ProcgenMan* pm = new ProcgenMan{};
    ScratchStack scratch;
    ChunkGraph cg;

    explicit SeedTerrain(u64 seed)
    {
        procgen_man_init(pm);
        procgen_man_seed(pm, seed);
        scratch_stack_init(&scratch);
        chunk_graph_init(&cg, pm, nullptr);
        cg.scratch = &scratch;
    }
    ~SeedTerrain()
    {
        chunk_graph_free(&cg);
        procgen_man_free(pm);
        delete pm;
        scratch_stack_free(&scratch);
    }
    SeedTerrain(const SeedTerrain&) = delete;
    SeedTerrain& operator=(const SeedTerrain&) = delete;
};

// The next tick the client is sent, its number in *tick.
bool take_tick(TestClient* c, u64* tick)
{
    std::vector<u8> p;
    if (!test_take_packet_of(c, PACKET_TICK, &p))
        return false;
    *tick = test_read_u64(&p[1]);
    return true;
}

} // namespace

TEST_F(SaveServer, ConsoleSaveWritesTheFolder)
{
    start();
    CaptureStdout();
    save_and_wait();
    stop();
    std::string out = GetCapturedStdout();
    size_t request = out.find("Server SAVE\n");
    size_t saving = out.find("server model: saving world\n");
    size_t saved = out.find("server model: world saved\n");
    ASSERT_NE(request, std::string::npos) << out;
    ASSERT_NE(saving, std::string::npos) << out;
    ASSERT_NE(saved, std::string::npos) << out;
    EXPECT_LT(request, saving);
    EXPECT_LT(saving, saved);
    for (const char* name : {"mirbo.world", "region_-1_-1.chunks", "region_-1_0.chunks", "region_0_-1.chunks",
                             "region_0_0.chunks"})
        EXPECT_TRUE(std::filesystem::exists(std::string("save0/") + name)) << name;
}

// The autosave comes due at each tick that is a multiple of its interval. It
// begins at once when no save is being written, and otherwise once the
// writer is free, whichever later step that is: the due ticks that pass
// during one write make one save. Nothing else begins one. So the first
// autosave is at the first multiple, and between any two a due tick lies
// after the first and at or before the second; which ticks they are is the
// schedule's, and a loaded machine's writer may take any number of them.
TEST_F(SaveServer, AutosaveEveryFiveTicksWithoutLines)
{
    const u64 every = 5;
    // The first save's writer waits at its first file while the world ticks
    // past two more due ticks.
    test_hold_writer(record_commit);
    start((i32)every);
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    CaptureStdout();
    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYSPEED, 3))));
    ASSERT_TRUE(test_writer_held());
    u64 tick = 0;
    while (tick <= 3 * every)
        ASSERT_TRUE(take_tick(&c, &tick));
    // Paused, the world stays at the last tick before the echo, and the
    // waiting autosave takes that tick once the writer is free.
    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYHEAD, 0))));
    std::vector<u8> p;
    do {
        ASSERT_TRUE(test_take_packet(&c, &p));
        if (p[0] == PACKET_TICK)
            tick = test_read_u64(&p[1]);
    } while (p[0] != PACKET_PLAYHEAD);
    const u64 paused_at = tick;
    test_release_writer();
    ASSERT_TRUE(test_wait_until([&] { return commit_count() >= 2; }));
    // Two more, of whatever schedule the machine gives the world.
    ASSERT_TRUE(c.send_bytes(test_wire(test_byte_packet(PACKET_PLAYHEAD, 1))));
    ASSERT_TRUE(test_wait_until([&] { return commit_count() >= 4; }));
    stop();
    std::string out = GetCapturedStdout();
    std::lock_guard<std::mutex> lock(gcommits_mutex);
    ASSERT_GE(gcommits.size(), 4u);
    EXPECT_EQ(gcommits[0], every);
    EXPECT_EQ(gcommits[1], paused_at) << "the waiting autosave, once the writer was free";
    for (u64 i = 1; i < gcommits.size(); i++)
        EXPECT_GT(gcommits[i] / every, gcommits[i - 1] / every)
            << "no due tick between the autosaves of ticks " << gcommits[i - 1] << " and " << gcommits[i];
    EXPECT_EQ(out.find("server model: saving world"), std::string::npos);
}

TEST_F(SaveServer, ClientSaveRequestsOfOneStepSaveOnce)
{
    start();
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.read_exact(9).size(), 9u);
    CaptureStdout();
    ASSERT_TRUE(c.send_bytes({PACKET_SAVE, PACKET_SAVE, PACKET_SAVE}));
    ASSERT_TRUE(test_wait_until([&] { return commit_count() >= 1; }));
    // A later console save is the second: the three requests made one.
    save_and_wait();
    stop();
    std::string out = GetCapturedStdout();
    // The three requests of the step share one set of lines.
    EXPECT_EQ(occurrences(out, "Server SAVE\n"), 2u);
    EXPECT_EQ(occurrences(out, "server model: world saved\n"), 2u);
    EXPECT_EQ(commit_count(), 2u);
}

// Requests that keep coming, each in a step of its own, save once a second:
// those within a second of a save wait for its end and are saved together,
// none lost. How many seconds the flood lasts is the machine's: the count is
// bounded by the time it took.
TEST_F(SaveServer, AFloodOfSaveRequestsSavesOnceASecond)
{
    start();
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.read_exact(9).size(), 9u);
    CaptureStdout();
    const f64 start_ms = time_now_ms();
    for (int i = 0; i < 60; i++) {
        ASSERT_TRUE(c.send_bytes({PACKET_SAVE}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The requests after the first save make one more, at the second's end.
    ASSERT_TRUE(test_wait_until([&] { return commit_count() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    stop();
    const f64 stopped_ms = time_now_ms();
    std::string out = GetCapturedStdout();
    u64 saves = commit_count();
    EXPECT_GE(saves, 2u);
    // One at the start of each second of it, and the stop's, which makes a
    // request that waits for its second at once.
    EXPECT_LE(saves, 2 + (u64)((stopped_ms - start_ms) / SERVER_MODEL_SAVE_GAP_MS));
    EXPECT_EQ(occurrences(out, "Server SAVE\n"), saves);
    EXPECT_EQ(occurrences(out, "server model: world saved\n"), saves);
}

TEST_F(SaveServer, AMissingFolderIsNotCreatedAndSavesAgainOnceBack)
{
    std::filesystem::remove("save0");
    start();
    StdoutFile out;
    console(PACKET_SAVE);
    ASSERT_TRUE(out.wait_for("server model: world not saved\n"));
    EXPECT_FALSE(std::filesystem::exists("save0"));
    EXPECT_NE(out.text().find("failed to write save0/region_-1_-1.chunks.new: No such file or directory"),
              std::string::npos);
    std::filesystem::create_directory("save0");
    save_and_wait();
    ASSERT_TRUE(out.wait_for("server model: world saved\n"));
    stop();
    EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world"));
    EXPECT_EQ(commit_count(), 1u);
}

namespace {

// The writes of the start area's chunk file, each refused as a read-only
// folder refuses it: every save tries it again while it fails.
std::atomic<u32> grefused_chunk_files{0};

int refuse_and_count(const char* path)
{
    if (std::string(path).find("save0/region_0_0.chunks") == 0)
        grefused_chunk_files.fetch_add(1);
    return test_refuse_writes(path);
}

} // namespace

// Autosaves into a folder that cannot be written: the first tells why, the
// next ones within the repeat time say nothing. The stop's save then says
// why once more, in its own lines, before "world not saved": they are the
// last its reader gets.
TEST_F(SaveServer, AFailingStopsSaveSaysWhyWhateverTheAutosavesBeforeItSaid)
{
    const std::string reason = "failed to write save0/region_0_0.chunks.new: Permission denied\n";
    grefused_chunk_files.store(0);
    util_file_set_open_fault(refuse_and_count);
    start(1);
    CaptureStdout();
    const bool autosaves_failed =
        test_wait_until([] { return grefused_chunk_files.load() >= 2; }, LOADED_WAIT_MS);
    stop_with_save();
    util_file_set_open_fault(nullptr);
    std::string out = GetCapturedStdout();
    ASSERT_TRUE(autosaves_failed) << out;
    const u64 stop = out.find("server model: saving world\n");
    ASSERT_NE(stop, std::string::npos) << out;
    EXPECT_NE(out.find(reason), std::string::npos) << "the first autosave: " << out;
    EXPECT_LT(out.find(reason), stop) << out;
    const std::string stop_lines = out.substr(stop);
    EXPECT_EQ(occurrences(stop_lines, reason), 1u) << stop_lines;
    EXPECT_LT(stop_lines.find(reason), stop_lines.find("server model: world not saved\n")) << stop_lines;
    EXPECT_EQ(occurrences(stop_lines, "the save failed again"), 0u) << stop_lines;
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world"));
}

// "save0" replaced by an empty folder under the running server: the
// console's save writes nothing, its one line says why and "world not
// saved" follows; with the held folder back the next save writes the world;
// and a stop's save into a replaced folder fails the same way.
TEST_F(SaveServer, ASaveIntoAReplacedFolderWritesNothingUntilTheFolderIsBack)
{
    const std::string moved =
        "save folder save0 is no longer the folder this server opened (another folder is "
        "in its place): nothing was saved";
    auto replace_folder = [] {
        std::filesystem::rename("save0", "held-away");
        std::filesystem::create_directory("save0");
    };
    start();
    StdoutFile out;
    replace_folder();
    console(PACKET_SAVE);
    ASSERT_TRUE(out.wait_for("server model: world not saved\n"));
    EXPECT_EQ(occurrences(out.text(), moved), 1u) << out.text();
    EXPECT_EQ(occurrences(out.text(), "server model: world saved"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty("save0"));
    EXPECT_TRUE(std::filesystem::is_empty("held-away"));

    std::filesystem::remove("save0");
    std::filesystem::rename("held-away", "save0");
    save_and_wait();
    ASSERT_TRUE(out.wait_for("server model: world saved\n"));
    for (const char* name : {"mirbo.world", "region_-1_-1.chunks", "region_-1_0.chunks", "region_0_-1.chunks",
                             "region_0_0.chunks"})
        EXPECT_TRUE(std::filesystem::exists(std::string("save0/") + name)) << name;

    replace_folder();
    const u64 commits = commit_count();
    stop_with_save();
    std::string text = out.text();
    EXPECT_EQ(occurrences(text, moved), 2u) << text;
    EXPECT_EQ(occurrences(text, "server model: world not saved\n"), 2u) << text;
    EXPECT_EQ(commit_count(), commits);
    EXPECT_TRUE(std::filesystem::is_empty("save0"));
}

TEST_F(SaveServer, ARestartListsTheSameMirbos)
{
    start();
    console(PACKET_PLAYHEAD, 0);
    console(PACKET_SCOMMAND, SERVER_COMMAND_MIRBO_ADD);
    console(PACKET_SCOMMAND, SERVER_COMMAND_MIRBO_ADD);
    CaptureStdout();
    console(PACKET_SCOMMAND, SERVER_COMMAND_MIRBO_LIST);
    save_and_wait();
    stop();
    std::set<u32> before = listed_ids(GetCapturedStdout());
    ASSERT_EQ(before.size(), 3u);

    start();
    console(PACKET_PLAYHEAD, 0);
    CaptureStdout();
    console(PACKET_SCOMMAND, SERVER_COMMAND_MIRBO_LIST);
    save_and_wait();
    stop();
    EXPECT_EQ(listed_ids(GetCapturedStdout()), before);
}

TEST_F(SaveServer, AWorldOfAnotherSeedGeneratesThatSeed)
{
    const u64 seed = 0x9E3779B97F4A7C15ull;
    ASSERT_TRUE(save_test_write_seed_world("save0/mirbo.world", seed));
    start();
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_MIRBOS, &p));
    PacketRecord mirbos = test_parse(p);
    ASSERT_EQ(mirbos.mirbos.count, 1u);
    EXPECT_EQ(mirbos.mirbos.records[0].kind, 18);
    packet_record_free(&mirbos);

    const ChunkPos pos = {-7, 12, 2};
    PacketRecord request = {};
    request.type = PACKET_REQ_CHUNK;
    request.req_chunk.pos = pos;
    ASSERT_TRUE(c.send_bytes(test_wire(request)));
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_CHUNK, &p));
    PacketRecord chunk = test_parse(p);
    ASSERT_NE(chunk.chunk.voxels, nullptr);

    // The generator's own chunk of that seed, not seed 0's.
    SeedTerrain own(seed);
    EXPECT_EQ(memcmp(chunk.chunk.voxels, chunk_graph_get_chunk(&own.cg, pos, nullptr), CHUNK_VOXELS), 0);
    SeedTerrain zero(0);
    EXPECT_NE(memcmp(chunk.chunk.voxels, chunk_graph_get_chunk(&zero.cg, pos, nullptr), CHUNK_VOXELS), 0);
    packet_record_free(&chunk);
}

TEST_F(SaveServer, AStopWithSaveWritesTheWorldAndQuittingDoesNot)
{
    start();
    CaptureStdout();
    stop();
    EXPECT_EQ(GetCapturedStdout().find("saving world"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("save0/mirbo.world"));

    start();
    CaptureStdout();
    stop_with_save();
    std::string out = GetCapturedStdout();
    size_t saved = out.find("server model: world saved\n");
    ASSERT_NE(saved, std::string::npos) << out;
    EXPECT_LT(saved, out.find("killing server model thread"));
    EXPECT_TRUE(std::filesystem::exists("save0/mirbo.world"));
}

// What is still queued when the server stops, the model's reading held
// until then (the network thread closes the client's connection at the same
// time), is handled by the model's last pass: a save among it is made
// before the stop returns, anything else saves nothing.
TEST_F(SaveServer, WhatIsQueuedAtTheStopIsHandledAndASaveAmongItIsMade)
{
    struct Case {
        const char* name;
        bool from_console; // else from a client
        std::vector<u8> bytes;
        std::string line; // of the packet, printed at the stop
        u64 commits;
        // The network thread has left, closing the connection, before the
        // model is told to quit: the far end of their race.
        bool network_first = false;
    };
    const Case cases[] = {
        {"a client's save", false, {PACKET_SAVE}, "Server SAVE\n", 1},
        {"a client's save, its connection closed first", false, {PACKET_SAVE}, "Server SAVE\n", 1, true},
        {"the console's save", true, {}, "Server SAVE\n", 1},
        {"a client's message", false, {PACKET_MESSAGE, 'h', 'i', 0}, "Server received message: hi\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        TestClient client;
        ASSERT_TRUE(client.connect_to(port));
        ASSERT_EQ(client.read_exact(9).size(), 9u);
        app->model.hold_incoming.store(1);
        if (c.from_console)
            console(PACKET_SAVE);
        else
            ASSERT_TRUE(client.send_bytes(c.bytes));
        ASSERT_TRUE(test_wait_until([&] {
            std::lock_guard<std::mutex> lock(app->server.inbound.mutex);
            return app->server.inbound.count > 0;
        }));
        CaptureStdout();
        if (c.network_first) {
            server_request_stop(&app->server);
            EXPECT_TRUE(test_wait_until([&] { return app->server.state.load() == SERVER_STATE_STOPPED; }));
        }
        stop();
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(commit_count(), c.commits);
        EXPECT_EQ(occurrences(out, "server model: world saved\n"), c.commits) << out;
        EXPECT_EQ(std::filesystem::exists("save0/mirbo.world"), c.commits > 0);
        std::filesystem::remove_all("save0");
        std::filesystem::create_directory("save0");
        std::lock_guard<std::mutex> lock(gcommits_mutex);
        gcommits.clear();
    }
}

namespace {

// The first voxel of seed 0's region (0, 0) that chopping turns into an
// object (a tree's log), found in the generator's own terrain.
bool find_chopable(VoxelPos* out, u8* out_kind)
{
    SeedTerrain terrain(0);
    for (i16 cx = 0; cx < 32; cx++) {
        for (i16 cy = 0; cy < 32; cy++) {
            for (i16 cz = 3; cz < 8; cz++) {
                const u8* voxels = chunk_graph_get_chunk(&terrain.cg, ChunkPos{cx, cy, cz}, nullptr);
                for (u32 i = 0; voxels && i < CHUNK_VOXELS; i++) {
                    u8 v = voxels[i];
                    if (!gvoxeltypes.chopable.member[v] || gvoxeltypes.drop_object[v] == VOXEL_DROP_NONE)
                        continue;
                    *out = VoxelPos{cx, cy, cz, (i8)(i % 16), (i8)(i / 16 % 16), (i8)(15 - i / 256), 0};
                    *out_kind = gvoxeltypes.drop_object[v];
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

// A log chopped where no mob was ever spawned (the client asks for no
// sector, so the world has no mob bucket) is in the save and comes back
// after a restart, and its voxel stays chopped.
TEST_F(SaveServer, AnObjectOfARegionWithoutMobsSurvivesARestart)
{
    voxel_types_init();
    VoxelPos tree = {};
    u8 kind = 0;
    ASSERT_TRUE(find_chopable(&tree, &kind));
    start();
    {
        TestClient c;
        ASSERT_TRUE(c.connect_to(port));
        std::vector<u8> p;
        ASSERT_TRUE(test_take_packet_of(&c, PACKET_ZONES, &p));
        std::vector<ChunkPos> chunks = {{tree.cx, tree.cy, tree.cz}};
        std::vector<LocalPos> locals = {{(u8)tree.x, (u8)tree.y, (u8)tree.z}};
        PacketRecord chop = {};
        chop.type = PACKET_STAMP;
        chop.stamp.brush = Brush{0, EDIT_CHOP, 0, 0, 0, 1};
        chop.stamp.count = 1;
        chop.stamp.chunks = chunks.data();
        chop.stamp.locals = locals.data();
        ASSERT_TRUE(c.send_bytes(test_wire(chop)));
        ASSERT_TRUE(test_take_packet_of(&c, PACKET_OBJ_DELTA, &p));
    }
    EXPECT_EQ(app->model.world.mob_man.buckets.count, 0u);
    save_and_wait();
    stop();

    start();
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    std::vector<u8> p;
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_OBJS, &p));
    PacketRecord objs = test_parse(p);
    ASSERT_EQ(objs.objs.count, 1u);
    EXPECT_EQ(objs.objs.records[0].kind, kind);
    EXPECT_EQ(objs.objs.records[0].count, 1);
    packet_record_free(&objs);
    PacketRecord request = {};
    request.type = PACKET_REQ_CHUNK;
    request.req_chunk.pos = ChunkPos{tree.cx, tree.cy, tree.cz};
    ASSERT_TRUE(c.send_bytes(test_wire(request)));
    ASSERT_TRUE(test_take_packet_of(&c, PACKET_CHUNK, &p));
    PacketRecord chunk = test_parse(p);
    ASSERT_NE(chunk.chunk.voxels, nullptr);
    EXPECT_FALSE(
        gvoxeltypes.chopable.member[chunk.chunk.voxels[chunk_graph_voxel_index(tree.x, tree.y, tree.z)]]);
    packet_record_free(&chunk);
}

namespace {

// More sectors than a small budget leaves room for beside the start area,
// in three regions far from it: the client that was sent them all edits
// each, and the edits of those evicted since wait for their terrain.
const u64 WAITING_BUDGET = 64 + 16; // the start area's sectors, and room for 16
const u32 WAITING_EDITS = 48;
// Only a hang ends the stop's wait for them here: a loaded machine may need
// longer than a server's own bound.
const f64 WAITING_STOP_MS = LOADED_WAIT_MS;
const LocalPos WAITING_VOXEL = {8, 8, 15}; // the sky, at the top of a chunk

ChunkPos waiting_chunk(u32 i)
{
    return ChunkPos{(i16)((20 + i % 12) * 8 + 3), (i16)((20 + i / 12) * 8 + 3), 7};
}

PacketRecord sector_request(u32 i)
{
    ChunkPos c = waiting_chunk(i);
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = chunk_graph_sector_key(c);
    return r;
}

PacketRecord chunk_request(u32 i)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = waiting_chunk(i);
    return r;
}

// The edited chunks that hold their earth, as the client is sent them.
u32 chunks_with_earth(TestClient* c)
{
    EXPECT_TRUE(c->send_bytes(test_wire_of_each(WAITING_EDITS, chunk_request)));
    u32 with_earth = 0;
    std::vector<u8> p;
    for (u32 i = 0; i < WAITING_EDITS; i++) {
        if (!test_take_packet_of(c, PACKET_CHUNK, &p, LOADED_WAIT_MS))
            break;
        PacketRecord chunk = test_parse(p);
        with_earth +=
            chunk.chunk.voxels[chunk_graph_voxel_index(WAITING_VOXEL.x, WAITING_VOXEL.y, WAITING_VOXEL.z)] ==
                    VOXEL_EARTH
                ? 1
                : 0;
        packet_record_free(&chunk);
    }
    return with_earth;
}

} // namespace

// The stop comes while the edits of a client wait for their terrain
// (generated again, or read back once a save has sent their region to
// disk), with the client still there (its edits all queued, not one taken
// yet) or gone (the stop comes as soon as the first was taken). The stop
// applies every one before its save, saving to make room as the budget
// needs: the restarted world holds them all.
TEST_F(SaveServer, AStopAppliesTheEditsThatWaitForTheirTerrain)
{
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "the client gone" : "the client still there");
        start(0, [](ServerApp* a) {
            a->model.sector_limit = WAITING_BUDGET;
            a->model.stop_edits_ms = WAITING_STOP_MS;
        });
        TestClient c;
        ASSERT_TRUE(c.connect_to(port));
        std::vector<u8> p;
        ASSERT_TRUE(test_take_packet_of(&c, PACKET_ZONES, &p, LOADED_WAIT_MS));
        CaptureStdout();
        ASSERT_TRUE(c.send_bytes(test_wire_of_each(WAITING_EDITS, sector_request)));
        for (u32 i = 0; i < WAITING_EDITS; i++)
            ASSERT_TRUE(test_take_packet_of(&c, PACKET_SECTOR, &p, LOADED_WAIT_MS)) << i;
        std::vector<ChunkPos> chunks(WAITING_EDITS);
        std::vector<LocalPos> locals(WAITING_EDITS, WAITING_VOXEL);
        std::vector<u8> edits = test_wire_of_each(WAITING_EDITS, [&](u32 i) {
            chunks[i] = waiting_chunk(i);
            return test_place_earth(&chunks[i], &locals[i]);
        });
        if (closes) {
            ASSERT_TRUE(c.send_bytes(edits));
            ASSERT_TRUE(test_take_packet_of(&c, PACKET_STAMP_ACK, &p, LOADED_WAIT_MS));
            c.disconnect();
        } else {
            app->model.hold_incoming.store(1);
            ASSERT_TRUE(c.send_bytes(edits));
            ASSERT_TRUE(test_wait_until(
                [&] {
                    std::lock_guard<std::mutex> lock(app->server.inbound.mutex);
                    return app->server.inbound.count > 0;
                },
                LOADED_WAIT_MS));
        }
        stop_with_save();
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("saving: the sector budget is full of unsaved edits\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("dropped at the stop"), std::string::npos) << out;
        EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        EXPECT_NE(out.find("server model: world saved\n"), std::string::npos) << out;

        start();
        TestClient reader;
        ASSERT_TRUE(reader.connect_to(port));
        ASSERT_TRUE(test_take_packet_of(&reader, PACKET_ZONES, &p, LOADED_WAIT_MS));
        CaptureStdout();
        EXPECT_EQ(chunks_with_earth(&reader), WAITING_EDITS);
        stop();
        GetCapturedStdout();
        std::filesystem::remove_all("save0");
        std::filesystem::create_directory("save0");
    }
}
