// Crash safety through a whole server: a server process (forked before any
// thread starts, it runs the network thread, the model thread and the world
// like the executable) loads an earlier save; a client on loopback removes one
// voxel in each of two start regions, draws a zone and asks for a save. The
// process is killed with SIGKILL at every step of the save's file writes in
// turn (stopped there by the file-step hook, not by timing) and at drawn
// moments. Each time the folder must load without an error line and hold the
// earlier save or the new one whole: never one region new and the other old,
// never the world file of one save with the chunks of the other. The same
// holds for the save that a sector budget full of unsaved edits forces,
// which no client asked for.
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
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

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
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
// Each file's temporary written, then each synced, the folder synced, the
// record's three steps and a sync, each file renamed, a sync, the record
// removed and a last sync.
const u32 SAVE_STEPS = 2 * SAVED_FILES + 1 + 3 + 1 + SAVED_FILES + 1 + 1 + 1;
// The step that puts the record in place, the first file's rename, and the
// record's removal.
const u32 RECORD_IN_PLACE_STEP = 2 * SAVED_FILES + 1 + 3;
const u32 FIRST_PLACED_STEP = RECORD_IN_PLACE_STEP + 2;
const u32 RECORD_REMOVED_STEP = SAVE_STEPS - 1;
const int CHILD_WAIT_MS = 30000;

// The save a full sector budget forces. The server runs with the generator
// workers the executable has, on a budget of its start area and
// FORCED_FITTING sectors more (below what an operator may give, which only
// makes the run shorter: the model treats every budget alike). A client is sent the sectors of FORCED_REGIONS
// whole regions in a row, far from the start area, the mirbo and the player,
// one region's worth more than the budget has room for; it is sent them in
// the opposite order of its edits, so that the sectors of the first
// FORCED_FITTING edits are those still in memory and the last region's went
// to make room. It places one voxel in each sector and asks for no save:
// once the edits that fill the budget are made, the first of the rest needs
// its sector back and finds no room, and the model saves so that edited
// regions can leave. The client lets two ticks pass before the rest, so
// that the water step has seen every edit before the save in every run:
// the records' flag bytes then come out the same in each.
const u32 SECTORS_PER_REGION = 16; // 4 x 4
const u32 FORCED_REGIONS = 3;
const u32 FORCED_SECTORS = FORCED_REGIONS * SECTORS_PER_REGION;
const u32 FORCED_FITTING = FORCED_SECTORS - SECTORS_PER_REGION;
const u64 FORCED_BUDGET = 4 * SECTORS_PER_REGION + FORCED_FITTING;
// Ticks seen after the first batch: the water step runs every second one.
const u32 FORCED_SETTLE_TICKS = 2;
const i32 FORCED_FIRST_RX = 4;
const i32 FORCED_RY = 4;
// In the top chunk of a column in the sector's middle: sky, far from water.
const LocalPos FORCED_VOXEL = {8, 8, 15};
// After each batch of edits: a chunk of the start area with voxels, whose
// answer comes once every edit before it has been handled.
const ChunkPos FORCED_END_CHUNK = {3, 3, 1};

// The sector of the row's i-th edit.
SectorKey forced_key(u32 i)
{
    i32 rx = FORCED_FIRST_RX + (i32)(i / SECTORS_PER_REGION);
    u32 in_region = i % SECTORS_PER_REGION;
    return SectorKey{(i8)(4 * rx + (i32)(in_region % 4)), (i8)(4 * FORCED_RY + (i32)(in_region / 4)), 0};
}

// The chunk of the sector whose top column's voxel the edits place.
ChunkPos placed_chunk(SectorKey key)
{
    return ChunkPos{(i16)(key.sx * 8 + 3), (i16)(key.sy * 8 + 3), 7};
}

// One voxel of earth placed at FORCED_VOXEL of the chunk, on the wire.
std::vector<u8> place_wire(ChunkPos chunk)
{
    LocalPos local = FORCED_VOXEL;
    PacketRecord r = {};
    r.type = PACKET_STAMP;
    r.stamp.brush = Brush{0, EDIT_PLACE, 0, PLACE_UNPROTECTED, VOXEL_EARTH, 0};
    r.stamp.count = 1;
    r.stamp.chunks = &chunk;
    r.stamp.locals = &local;
    return test_wire(r);
}

std::vector<u8> sector_request_wire(SectorKey key)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = key;
    return test_wire(r);
}

ChunkPos forced_chunk(u32 i)
{
    return placed_chunk(forced_key(i));
}

bool same_chunk(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// A chunk file's payload as what it holds: its version pair, then its
// chunk records in order of their bytes (a save writes them in the store's
// order, which the timing of the generator workers decides); empty when the
// file cannot be unpacked.
std::vector<std::string> chunk_file_records(const std::vector<u8>& file)
{
    const u64 pair_bytes = 8; // two u32
    SaveBuffer payload = {};
    u64 n = 0;
    std::vector<std::string> records;
    if (!save_file_unpack(file.data(), file.size(), SAVE_CHUNK_PAYLOAD_MAX, &payload, &n) &&
        n >= pair_bytes && (n - pair_bytes) % CHUNK_RECORD_BYTES == 0) {
        const char* bytes = (const char*)payload.bytes;
        for (u64 at = pair_bytes; at < n; at += CHUNK_RECORD_BYTES)
            records.emplace_back(bytes + at, CHUNK_RECORD_BYTES);
        std::sort(records.begin(), records.end());
        records.insert(records.begin(), std::string(bytes, pair_bytes));
    }
    save_buffer_free(&payload);
    return records;
}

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

// A save of more files than are synced one by one: a sector of each of
// MANY_REGIONS far regions edited, with the start regions and the world file.
const u32 MANY_REGIONS = 32;

SectorKey many_key(u32 i)
{
    return SectorKey{(i8)(4 * ((i32)i - 16)), (i8)-40, 0};
}

// The server process's hook: tells the test each step, and dies at the
// chosen one: the gkill_at-th, or the first of kind gkill_step on the file
// gkill_path.
int gstep_fd = -1;
u32 gstep_count = 0;
u32 gkill_at = 0;
UtilFileStep gkill_step = FILE_STEP_TEMP_WRITTEN;
const char* gkill_path = nullptr;

void report_step(UtilFileStep step, const char* path)
{
    u8 b = (u8)step;
    (void)!write(gstep_fd, &b, 1);
    if (++gstep_count == gkill_at || (gkill_path && step == gkill_step && strcmp(path, gkill_path) == 0))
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
    // system picks and tells it through a pipe of its own; configure_app
    // changes what a host may change before it starts.
    bool start(u32 kill_at, const std::function<void(ServerApp*)>& configure_app = {})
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
            ServerApp* app = in_process_server_start(
                TEST_WAIT_MS, [](AppConfig* config) { config->autosave_ticks = 0; }, configure_app);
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

    // Connects and waits until the model thread has taken the join.
    static void connect_and_join(ServerChild* server)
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
    }

    // The zone that marks the new world file: the earlier one has none.
    static std::vector<u8> marker_zone_wire()
    {
        PacketRecord zone = {};
        zone.type = PACKET_CREATE_ZONE;
        zone.create_zone.zone.type = 2;
        zone.create_zone.zone.box = VoxelBox{{0, 0, 4, 1, 1, 1, 0}, {0, 0, 4, 2, 2, 2, 0}};
        return test_wire(zone);
    }

    // Connects, then changes the world and asks for a save.
    static void change_and_save(ServerChild* server)
    {
        ASSERT_NO_FATAL_FAILURE(connect_and_join(server));
        ASSERT_NO_FATAL_FAILURE(send_change_and_save(server));
    }

    static void send_change_and_save(ServerChild* server)
    {
        std::vector<ChunkPos> chunks(std::begin(REMOVED_CHUNKS), std::end(REMOVED_CHUNKS));
        std::vector<LocalPos> locals(std::begin(REMOVED_LOCALS), std::end(REMOVED_LOCALS));
        PacketRecord stamp = {};
        stamp.type = PACKET_STAMP;
        stamp.stamp.brush = Brush{0, EDIT_REMOVE, 0, 0, 0, 1};
        stamp.stamp.count = (u16)chunks.size();
        stamp.stamp.chunks = chunks.data();
        stamp.stamp.locals = locals.data();
        std::vector<u8> bytes = test_wire(stamp);
        std::vector<u8> more = marker_zone_wire();
        bytes.insert(bytes.end(), more.begin(), more.end());
        bytes.push_back(PACKET_SAVE);
        ASSERT_TRUE(server->client.send_bytes(bytes));
    }

    // The folder loaded: no error line, its one mirbo, and the marker zone
    // for the new save (is_new) or none for the earlier one.
    std::unique_ptr<SaveTestWorld> load_without_error(bool* is_new)
    {
        CaptureStdout();
        auto w = loaded_world();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        *is_new = w->world.zone_man.zones.count == 1;
        EXPECT_TRUE(*is_new || w->world.zone_man.zones.count == 0);
        EXPECT_EQ(w->mirbos.mirbos.count, 1u);
        return w;
    }

    // The folder loads without an error line and holds one save or the
    // other, whole.
    void expect_earlier_or_new(const std::string& when)
    {
        SCOPED_TRACE(when);
        bool is_new = false;
        auto w = load_without_error(&is_new);
        for (ChunkPos pos : REMOVED_CHUNKS) {
            const u8* voxels = chunk_graph_find_chunk(w->cg(), pos, nullptr, nullptr);
            ASSERT_NE(voxels, nullptr);
            u8 v = voxels[chunk_graph_voxel_index(0, 0, 0)];
            if (is_new)
                EXPECT_EQ(v, VOXEL_EMPTY) << "a new world file over an old chunk file";
            else
                EXPECT_NE(v, VOXEL_EMPTY) << "an old world file over a new chunk file";
        }
        expect_only_save_files();
    }

    // Connects, is sent a sector of each of the many regions and places a
    // voxel in each.
    static void edit_many_regions(ServerChild* server)
    {
        ASSERT_NO_FATAL_FAILURE(connect_and_join(server));
        TestClient& c = server->client;
        std::vector<u8> bytes;
        for (u32 i = 0; i < MANY_REGIONS; i++) {
            std::vector<u8> one = sector_request_wire(many_key(i));
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(c.send_bytes(bytes));
        std::vector<u8> p;
        for (u32 i = 0; i < MANY_REGIONS; i++)
            ASSERT_TRUE(test_take_packet_of(&c, PACKET_SECTOR, &p)) << "sector " << i;
        bytes.clear();
        for (u32 i = 0; i < MANY_REGIONS; i++) {
            std::vector<u8> one = place_wire(placed_chunk(many_key(i)));
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(c.send_bytes(bytes));
    }

    // The many regions the loaded world lists: all of them with the new
    // save, none with the earlier one.
    static void expect_many_regions_of(SaveTestWorld* w, bool is_new)
    {
        u32 listed = 0;
        for (u32 i = 0; i < MANY_REGIONS; i++)
            listed += chunk_graph_region_on_disk(w->cg(), chunk_graph_region_key(many_key(i))) ? 1 : 0;
        EXPECT_EQ(listed, is_new ? MANY_REGIONS : 0u);
    }

    // A record that a kill left names each file as this build does: with
    // the size and checksum of the bytes staged for it, those of its
    // temporary, or of the file once placed. Whether there was one.
    static bool expect_record_of_staged_bytes()
    {
        if (!std::filesystem::exists("save0/save.commit"))
            return false;
        std::vector<u8> record = save_test_read_bytes("save0/save.commit");
        DynArray<SaveCommitFile> files = {};
        dyn_array_reserve(&files, 8);
        SaveRecordForm form = SAVE_RECORD_NAMES;
        EXPECT_EQ(save_commit_parse_record(record.data(), record.size(), &files, &form), nullptr);
        EXPECT_EQ(form, SAVE_RECORD_SIZED);
        EXPECT_GT(files.count, 0u);
        for (u64 i = 0; i < files.count; i++) {
            const std::string path = std::string("save0/") + files.items[i].name;
            const std::string temp = path + SAVE_TEMP_SUFFIX;
            std::vector<u8> bytes = save_test_read_bytes(std::filesystem::exists(temp) ? temp : path);
            EXPECT_EQ(bytes.size(), files.items[i].size) << path;
            EXPECT_EQ(save_commit_checksum(bytes.data(), bytes.size()), files.items[i].checksum) << path;
        }
        save_commit_files_free(&files);
        return true;
    }

    static void expect_only_save_files()
    {
        for (const auto& e : std::filesystem::directory_iterator("save0")) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(save_is_file_name(name.c_str())) << name;
        }
    }

    // The server of the forced saves: the smallest budget, set as the
    // executable sets --max-sectors, and the generator workers left as the
    // executable has them (at least one), so that an edit whose sector the
    // budget evicted waits for the workers in its connection's line.
    static bool start_on_small_budget(ServerChild* server, u32 kill_at)
    {
        return server->start(kill_at, [](ServerApp* app) { app->model.sector_limit = FORCED_BUDGET; });
    }

    // Connects, creates the marker zone and is sent every sector of the row,
    // the last edit's first; none holds the voxel the edits place.
    static void receive_forced_sectors(ServerChild* server)
    {
        ASSERT_NO_FATAL_FAILURE(connect_and_join(server));
        TestClient& c = server->client;
        std::vector<u8> bytes = marker_zone_wire();
        for (u32 i = FORCED_SECTORS; i-- > 0;) {
            std::vector<u8> one = sector_request_wire(forced_key(i));
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(c.send_bytes(bytes));
        const u32 at = chunk_graph_voxel_index(FORCED_VOXEL.x, FORCED_VOXEL.y, FORCED_VOXEL.z);
        for (u32 i = FORCED_SECTORS; i-- > 0;) {
            std::vector<u8> p;
            ASSERT_TRUE(test_take_packet_of(&c, PACKET_SECTOR, &p)) << "sector " << i;
            PacketRecord r = test_parse(p);
            EXPECT_EQ(r.sector.key.sx, forced_key(i).sx);
            EXPECT_EQ(r.sector.key.sy, forced_key(i).sy);
            EXPECT_GT(r.sector.count, 0u) << "sector " << i << " not sent";
            for (u32 k = 0; k < r.sector.count; k++) {
                if (same_chunk(r.sector.chunks[k], forced_chunk(i))) {
                    EXPECT_NE(r.sector.voxels[(u64)k * CHUNK_VOXELS + at], VOXEL_EARTH) << "sector " << i;
                }
            }
            packet_record_free(&r);
        }
    }

    // Places one voxel in each sector of the edits [first, end), in order,
    // then asks for FORCED_END_CHUNK.
    static void send_forced_edits(ServerChild* server, u32 first, u32 end)
    {
        std::vector<u8> bytes;
        for (u32 i = first; i < end; i++) {
            std::vector<u8> one = place_wire(forced_chunk(i));
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        PacketRecord marker = {};
        marker.type = PACKET_REQ_CHUNK;
        marker.req_chunk.pos = FORCED_END_CHUNK;
        std::vector<u8> one = test_wire(marker);
        bytes.insert(bytes.end(), one.begin(), one.end());
        ASSERT_TRUE(server->client.send_bytes(bytes));
    }

    // Marks in done ('1') the edits the server made, whose chunks came back
    // with the voxel placed, up to the answer for FORCED_END_CHUNK.
    static void take_forced_edits(ServerChild* server, std::string* done)
    {
        const u32 at = chunk_graph_voxel_index(FORCED_VOXEL.x, FORCED_VOXEL.y, FORCED_VOXEL.z);
        std::vector<u8> p;
        for (;;) {
            ASSERT_TRUE(test_take_packet_of(&server->client, PACKET_CHUNK, &p)) << *done;
            PacketRecord r = test_parse(p);
            bool end = same_chunk(r.chunk.pos, FORCED_END_CHUNK);
            for (u32 i = 0; i < FORCED_SECTORS && !end; i++) {
                if (same_chunk(r.chunk.pos, forced_chunk(i)) && r.chunk.voxels[at] == VOXEL_EARTH)
                    (*done)[i] = '1';
            }
            packet_record_free(&r);
            if (end)
                return;
        }
    }

    // Everything up to the edit that needs room: the sectors sent, the edits
    // that fill the budget made, and the water step run over them. done
    // receives the edits made.
    static void fill_budget_with_edits(ServerChild* server, std::string* done)
    {
        ASSERT_NO_FATAL_FAILURE(receive_forced_sectors(server));
        ASSERT_NO_FATAL_FAILURE(send_forced_edits(server, 0, FORCED_FITTING));
        done->assign(FORCED_SECTORS, '0');
        ASSERT_NO_FATAL_FAILURE(take_forced_edits(server, done));
        std::vector<u8> tick;
        for (u32 i = 0; i < FORCED_SETTLE_TICKS; i++)
            ASSERT_TRUE(test_take_packet_of(&server->client, PACKET_TICK, &tick));
    }

    // The edits of the row a loaded world holds ('1' for each): its regions
    // on disk are read back; a sector it holds no record of is generated
    // again, without the voxel (receive_forced_sectors saw it so).
    static std::string forced_edits_held(SaveTestWorld* w)
    {
        std::string held(FORCED_SECTORS, '0');
        const u32 at = chunk_graph_voxel_index(FORCED_VOXEL.x, FORCED_VOXEL.y, FORCED_VOXEL.z);
        ChunkGraph* cg = w->cg();
        for (u32 i = 0; i < FORCED_SECTORS; i++) {
            RegionKey region = chunk_graph_region_key(forced_key(i));
            if (chunk_graph_region_on_disk(cg, region))
                save_man_read_region_now(&w->save, region);
            const u8* voxels = chunk_graph_find_chunk(cg, forced_chunk(i), nullptr, nullptr);
            if (voxels && voxels[at] == VOXEL_EARTH)
                held[i] = '1';
        }
        return held;
    }

    // The row's regions the loaded world lists ('1' for each): those its
    // world file names, whose edits stay on disk until asked for.
    static std::string forced_regions_listed(SaveTestWorld* w)
    {
        std::string listed(FORCED_REGIONS, '0');
        for (u32 r = 0; r < FORCED_REGIONS; r++) {
            if (chunk_graph_region_on_disk(w->cg(),
                                           chunk_graph_region_key(forced_key(r * SECTORS_PER_REGION))))
                listed[r] = '1';
        }
        return listed;
    }

    // The folder loads without an error line and holds one save or the
    // other, whole: the earlier world file with the earlier files and none of
    // the row's regions, or the forced save's (with the marker zone) with
    // the files that save left (forced) and the same records in every chunk
    // file. What those chunk files hold, run_forced_whole has read back.
    void expect_earlier_or_forced(const std::string& when,
                                  const std::map<std::string, std::vector<u8>>& forced)
    {
        SCOPED_TRACE(when);
        bool is_new = false;
        auto w = load_without_error(&is_new);
        const u32 saved = FORCED_FITTING / SECTORS_PER_REGION;
        std::string saved_regions = std::string(saved, '1') + std::string(FORCED_REGIONS - saved, '0');
        EXPECT_EQ(forced_regions_listed(w.get()), is_new ? saved_regions : std::string(FORCED_REGIONS, '0'));
        w.reset();
        const std::map<std::string, std::vector<u8>>& want = is_new ? forced : *earlier_;
        std::map<std::string, std::vector<u8>> files = read_folder();
        std::string names, want_names;
        for (const auto& [name, bytes] : files)
            names += name + " ";
        for (const auto& [name, bytes] : want)
            want_names += name + " ";
        EXPECT_EQ(names, want_names) << (is_new ? "the new world file" : "the earlier world file");
        for (const auto& [name, bytes] : files) {
            auto other = want.find(name);
            if (name.ends_with(".chunks") && other != want.end()) {
                std::vector<std::string> records = chunk_file_records(bytes);
                EXPECT_FALSE(records.empty()) << name;
                EXPECT_TRUE(records == chunk_file_records(other->second))
                    << name << (is_new ? " not the new one" : " not the earlier one");
            }
        }
        expect_only_save_files();
    }

    // What a run that is not killed shows of the forced save.
    struct ForcedSave {
        u32 steps = 0;                                 // its file steps
        f64 whole_ms = 0;                              // from the edit that needs room to its last step
        std::map<std::string, std::vector<u8>> folder; // the files it left
    };

    // A run that is not killed: no save while the budget fills; then, with
    // the next edit, one save without a request (a whole save's steps); every
    // edit done; and the folder holds the marker zone and the edits that
    // filled the budget, not those made after the save.
    void run_forced_whole(ForcedSave* save)
    {
        {
            ServerChild server;
            ASSERT_TRUE(start_on_small_budget(&server, 0));
            std::string done;
            ASSERT_NO_FATAL_FAILURE(fill_budget_with_edits(&server, &done));
            EXPECT_EQ(done, std::string(FORCED_FITTING, '1') + std::string(SECTORS_PER_REGION, '0'));
            EXPECT_EQ(server.next_step(0), -1) << "a save before the edit that needs room";
            f64 start = time_now_ms();
            ASSERT_NO_FATAL_FAILURE(send_forced_edits(&server, FORCED_FITTING, FORCED_SECTORS));
            std::vector<int> steps;
            while (steps.size() < 2 || steps[steps.size() - 2] != FILE_STEP_REMOVED ||
                   steps.back() != FILE_STEP_DIR_SYNCED) {
                int step = server.next_step();
                ASSERT_GE(step, 0) << "no save after " << steps.size() << " steps";
                steps.push_back(step);
            }
            save->whole_ms = time_now_ms() - start;
            save->steps = (u32)steps.size();
            ASSERT_NO_FATAL_FAILURE(take_forced_edits(&server, &done));
            EXPECT_EQ(done, std::string(FORCED_SECTORS, '1')) << "edits after the save refused";
            EXPECT_EQ(server.next_step(0), -1) << "a second save";
        }
        save->folder = read_folder();
        CaptureStdout();
        auto w = loaded_world();
        std::string held = forced_edits_held(w.get());
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        EXPECT_EQ(w->world.zone_man.zones.count, 1u);
        EXPECT_EQ(held, std::string(FORCED_FITTING, '1') + std::string(SECTORS_PER_REGION, '0'));
        w.reset();
        expect_earlier_or_forced("after the whole run", save->folder);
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
        // The temporaries are all written before any is synced: a kill
        // between two writes, between the last write and the first sync or
        // between two syncs leaves temporaries that no record names.
        for (u32 i = 0; i < SAVED_FILES; i++) {
            EXPECT_EQ(steps[i], FILE_STEP_TEMP_WRITTEN) << i;
            EXPECT_EQ(steps[SAVED_FILES + i], FILE_STEP_TEMP_SYNCED) << i;
        }
        EXPECT_EQ(steps[2 * SAVED_FILES], FILE_STEP_DIR_SYNCED);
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
        EXPECT_EQ(expect_record_of_staged_bytes(), k >= RECORD_IN_PLACE_STEP && k < RECORD_REMOVED_STEP)
            << "step " << k;
        expect_earlier_or_new("killed at step " + std::to_string(k));
    }
}

// A record whose temporary is gone: once the first file is placed, the next
// start completes the save; but a temporary taken away before it was placed
// (as an operator clearing a folder that a rename could not replace would)
// leaves its file of the earlier save, and the start refuses the folder as
// it is rather than load the new world over an earlier region.
TEST_F(SaveCrash, ARecordWhoseTemporaryIsGoneRollsForwardOnlyOverItsPlacedFile)
{
    struct Case {
        const char* what;
        u32 kill_at;
        bool take_a_temporary;
    } cases[] = {
        {"killed after the first rename", FIRST_PLACED_STEP, false},
        {"killed before any rename, a chunk file's temporary taken away", RECORD_IN_PLACE_STEP + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_folder(*earlier_);
        {
            ServerChild server;
            ASSERT_TRUE(server.start(c.kill_at));
            change_and_save(&server);
            ASSERT_TRUE(server.wait_killed());
        }
        ASSERT_TRUE(expect_record_of_staged_bytes());
        std::string taken;
        u32 temporaries = 0;
        for (const auto& [name, bytes] : read_folder()) {
            if (!name.ends_with(SAVE_TEMP_SUFFIX))
                continue;
            temporaries++;
            if (taken.empty() && name.ends_with(std::string(".chunks") + SAVE_TEMP_SUFFIX))
                taken = name;
        }
        if (!c.take_a_temporary) {
            EXPECT_EQ(temporaries, SAVED_FILES - 1) << "the first file not placed";
            expect_earlier_or_new("the save completed");
            auto w = loaded_world();
            EXPECT_EQ(w->world.zone_man.zones.count, 1u) << "not the new save";
            continue;
        }
        ASSERT_EQ(temporaries, SAVED_FILES);
        ASSERT_FALSE(taken.empty());
        std::filesystem::remove("save0/" + taken);
        const std::map<std::string, std::vector<u8>> before = read_folder();
        CaptureStdout();
        auto w = loaded_world();
        std::string out = GetCapturedStdout();
        const std::string file = taken.substr(0, taken.size() - (sizeof(SAVE_TEMP_SUFFIX) - 1));
        EXPECT_NE(out.find("an interrupted save could not be completed: save0/" + taken +
                           " is gone and save0/" + file + " is not the file that save0/save.commit names ("),
                  std::string::npos)
            << out;
        // Nothing is loaded of either save: a refused folder starts no world.
        EXPECT_EQ(w->world.zone_man.zones.count, 0u);
        EXPECT_FALSE(w->world.procgen.seeded);
        EXPECT_EQ(w->cg()->region_count, 0u);
        w.reset();
        EXPECT_TRUE(read_folder() == before) << "the refused folder was changed";
    }
}

// A save of many files syncs them all at once: killed once every file is
// written but none synced, at that sync, once the record is written but
// not synced, and once it is in place but no file renamed (the start then
// completes the save).
TEST_F(SaveCrash, KilledAroundTheOneSyncOfAManyFileSaveTheFolderHoldsOneSaveOrTheOther)
{
    struct Kill {
        UtilFileStep step;
        const char* path;
    };
    const Kill kills[] = {
        {FILE_STEP_TEMP_WRITTEN, "save0/mirbo.world"}, // staged last
        {FILE_STEP_FILE_SYSTEM_SYNCED, "save0"},
        {FILE_STEP_TEMP_WRITTEN, "save0/save.commit"},
        {FILE_STEP_RENAMED, "save0/save.commit"},
    };
    for (const Kill& kill : kills) {
        std::string when = std::string("killed at step ") + std::to_string(kill.step) + " of " + kill.path;
        write_folder(*earlier_);
        {
            ServerChild server;
            gkill_step = kill.step;
            gkill_path = kill.path;
            bool started = server.start(0);
            gkill_path = nullptr;
            ASSERT_TRUE(started);
            ASSERT_NO_FATAL_FAILURE(edit_many_regions(&server));
            ASSERT_NO_FATAL_FAILURE(send_change_and_save(&server));
            ASSERT_TRUE(server.wait_killed()) << when;
        }
        EXPECT_EQ(expect_record_of_staged_bytes(), kill.step == FILE_STEP_RENAMED) << when;
        expect_earlier_or_new(when);
        bool is_new = false;
        auto w = load_without_error(&is_new);
        expect_many_regions_of(w.get(), is_new);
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

// Every run fills the budget again (a few hundred sectors generated), and
// the forced save takes some 90 steps: the steps are dealt out over
// FORCED_STEP_PARTS cases, each with its own whole run, so that each case
// stays well inside the test time-out (under the sanitizers too) and CTest
// can run them side by side.
const u32 FORCED_STEP_PARTS = 4;

class SaveCrashForcedSteps : public SaveCrash, public ::testing::WithParamInterface<u32> {};

TEST_P(SaveCrashForcedSteps, KilledAtEveryStepOfTheSaveAFullBudgetForcesTheFolderHoldsOneSaveOrTheOther)
{
    ForcedSave forced;
    ASSERT_NO_FATAL_FAILURE(run_forced_whole(&forced));
    for (u32 k = 1 + GetParam(); k <= forced.steps; k += FORCED_STEP_PARTS) {
        write_folder(*earlier_);
        {
            ServerChild server;
            ASSERT_TRUE(start_on_small_budget(&server, k));
            std::string done;
            ASSERT_NO_FATAL_FAILURE(fill_budget_with_edits(&server, &done));
            ASSERT_EQ(server.next_step(0), -1) << "a save before the edit that needs room";
            ASSERT_NO_FATAL_FAILURE(send_forced_edits(&server, FORCED_FITTING, FORCED_SECTORS));
            ASSERT_TRUE(server.wait_killed()) << "step " << k;
        }
        expect_record_of_staged_bytes();
        expect_earlier_or_forced("killed at step " + std::to_string(k), forced.folder);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFourthStep, SaveCrashForcedSteps, ::testing::Range(0u, FORCED_STEP_PARTS));

TEST_F(SaveCrash, KilledAtDrawnMomentsOfTheSaveAFullBudgetForcesTheFolderHoldsOneSaveOrTheOther)
{
    ForcedSave forced;
    ASSERT_NO_FATAL_FAILURE(run_forced_whole(&forced));
    for (u32 i = 0; i < 4; i++) {
        write_folder(*earlier_);
        u32 delay_us = (u32)(forced.whole_ms * 1000.0 * (f64)rand15() / RAND15_MAX);
        {
            ServerChild server;
            ASSERT_TRUE(start_on_small_budget(&server, 0));
            std::string done;
            ASSERT_NO_FATAL_FAILURE(fill_budget_with_edits(&server, &done));
            ASSERT_NO_FATAL_FAILURE(send_forced_edits(&server, FORCED_FITTING, FORCED_SECTORS));
            usleep(delay_us);
        }
        expect_earlier_or_forced("killed " + std::to_string(delay_us) + " us after the edit that needs room",
                                 forced.folder);
    }
}
