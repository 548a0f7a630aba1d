// A stop of the server program as a service manager, a lost terminal or a
// gone log reader makes it: SIGTERM and SIGHUP save before the end, a failed
// save has a status of its own, a second signal ends it at once, and output
// that nobody reads any more ends nothing.
#include "app/qb_app.h"
#include "base/qb_log.h"
#include "base/qb_timer.h"
#include "net/server_test_support.h"
#include "support/server_process.h"
#include "support/shell_test_support.h"
#include "terrain/qb_server_chunk_edit.h"
#include "voxel/qb_terrain_types.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* PROMPT = "command (q to quit): ";
const std::string SAVING = "server model: saving world\n";
const std::string SAVED = "server model: world saved\n";
const std::string NOT_SAVED = "server model: world not saved\n";
const std::string KILLING = "killing server model thread";
const std::string LOG_WRITER = "LogWriterThread";

// The signals the server catches to stop, as bits of SigCgt.
const u64 STOP_SIGNALS = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));

// ThreadSanitizer runs a signal's handler only once the thread the signal
// landed on next enters a call it watches; a main thread blocked writing to
// a full pipe may never do, where the kernel runs the handler at once.
#if defined(__SANITIZE_THREAD__)
const bool HANDLERS_DEFERRED = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool HANDLERS_DEFERRED = true;
#else
const bool HANDLERS_DEFERRED = false;
#endif
#else
const bool HANDLERS_DEFERRED = false;
#endif

// What a new pipe holds before its writer waits.
u64 pipe_capacity()
{
    int ends[2];
    if (pipe(ends) != 0)
        return 0;
    int capacity = fcntl(ends[0], F_GETPIPE_SZ);
    close(ends[0]);
    close(ends[1]);
    return capacity > 0 ? (u64)capacity : 0;
}

// A working directory with an empty save0, where only a requested or a
// stop's save writes (no autosave).
struct SaveFolderWithoutAutosave : TestFolder {
    SaveFolderWithoutAutosave()
    {
        std::filesystem::create_directory(file("save0"));
        write_text_file(file("settings.txt"), "autosaveTicks -1\n");
    }
};

// Edits in this many regions, each a sector of its own far from the start
// area: the work of many players since the last save.
const u32 EDITED_REGIONS = 24;
// In the top chunk of a column in the sector's middle: sky, far from water.
const LocalPos PLACED_VOXEL = {8, 8, 15};

SectorKey edited_sector(u32 i)
{
    return SectorKey{(i8)(4 * ((i32)i - (i32)EDITED_REGIONS / 2)), (i8)-40, 0};
}

ChunkPos edited_chunk(u32 i)
{
    SectorKey key = edited_sector(i);
    return ChunkPos{(i16)(key.sx * 8 + 3), (i16)(key.sy * 8 + 3), 7};
}

// Connects and waits until the model has sent the join's lists.
void join(TestClient* client, const std::string& port)
{
    ASSERT_TRUE(client->connect_to(port));
    std::vector<u8> zones;
    ASSERT_TRUE(test_take_packet_of(client, PACKET_ZONES, &zones));
}

PacketRecord sector_request(u32 i)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = edited_sector(i);
    return r;
}

PacketRecord chunk_request(ChunkPos pos)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = pos;
    return r;
}

bool same_chunk(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Takes packets up to the answer for the chunk: whether it holds the placed
// earth.
bool take_chunk_with_earth(TestClient* client, ChunkPos pos)
{
    std::vector<u8> p;
    while (test_take_packet(client, &p)) {
        if (p[0] != PACKET_CHUNK && p[0] != PACKET_CHUNK_EMPTY)
            continue;
        PacketRecord chunk = test_parse(p);
        bool answer = same_chunk(chunk.chunk.pos, pos);
        bool earth =
            chunk.chunk.voxels &&
            chunk.chunk.voxels[chunk_graph_voxel_index(PLACED_VOXEL.x, PLACED_VOXEL.y, PLACED_VOXEL.z)] ==
                VOXEL_EARTH;
        packet_record_free(&chunk);
        if (answer)
            return earth;
    }
    ADD_FAILURE() << "no answer for chunk " << pos.x << " " << pos.y << " " << pos.z;
    return false;
}

// Asks for every edited chunk in turn; how many of them hold the earth.
u32 edited_chunks_with_earth(TestClient* client)
{
    u32 with_earth = 0;
    for (u32 i = 0; i < EDITED_REGIONS; i++) {
        EXPECT_TRUE(client->send_bytes(test_wire(chunk_request(edited_chunk(i)))));
        with_earth += take_chunk_with_earth(client, edited_chunk(i)) ? 1 : 0;
    }
    return with_earth;
}

// A client is sent a sector of each region and places its voxel in each;
// every edit is in the world when they come back with it.
void edit_many_regions(TestClient* client)
{
    ASSERT_TRUE(client->send_bytes(test_wire_of_each(EDITED_REGIONS, sector_request)));
    std::vector<u8> p;
    for (u32 i = 0; i < EDITED_REGIONS; i++)
        ASSERT_TRUE(test_take_packet_of(client, PACKET_SECTOR, &p)) << "sector " << i;
    std::vector<ChunkPos> chunks(EDITED_REGIONS);
    std::vector<LocalPos> locals(EDITED_REGIONS, PLACED_VOXEL);
    ASSERT_TRUE(client->send_bytes(test_wire_of_each(EDITED_REGIONS, [&](u32 i) {
        chunks[i] = edited_chunk(i);
        return test_place_earth(&chunks[i], &locals[i]);
    })));
    ASSERT_EQ(edited_chunks_with_earth(client), EDITED_REGIONS);
}

// The stop's save: its lines before the model's end, and no save request
// among them.
void expect_stop_saved(const std::string& out)
{
    u64 saving = out.find(SAVING);
    ASSERT_NE(saving, std::string::npos) << out;
    u64 saved = out.find(SAVED, saving);
    EXPECT_LT(saved, out.find(KILLING)) << out;
    EXPECT_NOT_CONTAINS(out, "Server SAVE");
}

// The folder's world as a new server loads it: its ready line, and the
// edited chunks that hold their earth.
void expect_world_back(const TestFolder& folder, const std::string& loaded, u32 edited)
{
    ServerProcess again(&folder);
    ASSERT_NE(again.wait_for(PROMPT), std::string::npos) << again.output;
    EXPECT_CONTAINS(again.output, loaded);
    if (edited > 0) {
        TestClient client;
        ASSERT_NO_FATAL_FAILURE(join(&client, again.port));
        EXPECT_EQ(edited_chunks_with_earth(&client), edited);
    }
    EXPECT_TRUE(again.send_line("q"));
    EXPECT_EQ(again.wait_exit(), 0) << again.output;
}

} // namespace

// Nobody is at the console to save first: every edit since the last save
// comes back after the restart.
TEST(ConsoleStop, SigtermAndSighupSaveTheWorldAndEndWithStatusZero)
{
    for (int number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        SaveFolderWithoutAutosave folder;
        {
            ServerProcess server(&folder);
            ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
            TestClient client;
            ASSERT_NO_FATAL_FAILURE(join(&client, server.port));
            ASSERT_NO_FATAL_FAILURE(edit_many_regions(&client));
            server.signal(number);
            EXPECT_EQ(server.wait_exit(), 0) << server.output;
            expect_stop_saved(server.output);
        }
        expect_world_back(folder, ", world loaded from save0 (seed 0, mirbos 1, regions 28)", EDITED_REGIONS);
    }
}

// A supervisor and an operator learn that the world was not saved.
TEST(ConsoleStop, AStopWhoseSaveFailsEndsWithItsOwnStatus)
{
    struct Case {
        const char* what;
        bool folder_at_start;
        std::function<void(const TestFolder&)> after_start;
        int signal;
    };
    const Case cases[] = {
        {"no save0", false, [](const TestFolder&) {}, SIGTERM},
        {"save0 removed under the server", true,
         [](const TestFolder& f) { std::filesystem::remove_all(f.file("save0")); }, SIGTERM},
        {"save0 replaced by a file", true,
         [](const TestFolder& f) {
             std::filesystem::remove_all(f.file("save0"));
             write_text_file(f.file("save0"), "not a folder");
         },
         SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestFolder folder;
        if (c.folder_at_start) {
            ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
        }
        ServerProcess server(&folder);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
        c.after_start(folder);
        server.signal(c.signal);
        EXPECT_EQ(server.wait_exit(), APP_EXIT_STOP_SAVE_FAILED) << server.output;
        u64 saving = server.output.find(SAVING);
        ASSERT_NE(saving, std::string::npos) << server.output;
        u64 not_saved = server.output.find(NOT_SAVED, saving);
        ASSERT_NE(not_saved, std::string::npos) << server.output;
        EXPECT_LT(not_saved, server.output.find(KILLING));
        EXPECT_NOT_CONTAINS(server.output, SAVED);
    }
}

// A client's PACKET_QUIT ended the model thread, the world still in memory:
// the stop saves it on the main thread, unless the console saved it since.
TEST(ConsoleStop, AfterAClientEndedTheModelTheStopStillSaves)
{
    for (bool console_saved : {false, true}) {
        SCOPED_TRACE(console_saved ? "saved from the console since" : "not saved since");
        SaveFolderWithoutAutosave folder;
        {
            ServerProcess server(&folder);
            ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
            EXPECT_TRUE(server.send_line("mirbo birth"));
            ASSERT_NE(server.wait_for("mirbo 2 born\n"), std::string::npos) << server.output;
            TestClient client;
            ASSERT_NO_FATAL_FAILURE(join(&client, server.port));
            ASSERT_TRUE(client.send_bytes({PACKET_QUIT}));
            ASSERT_NE(server.wait_for("Server QUIT"), std::string::npos) << server.output;
            u64 from = server.output.size();
            if (console_saved) {
                EXPECT_TRUE(server.send_line("s"));
                u64 saved = server.wait_for(SAVED);
                ASSERT_NE(saved, std::string::npos) << server.output;
                from = saved + SAVED.size();
            }
            server.signal(SIGTERM);
            EXPECT_EQ(server.wait_exit(), 0) << server.output;
            const std::string stop = server.output.substr(from);
            if (console_saved)
                EXPECT_NOT_CONTAINS(stop, SAVING);
            else
                expect_stop_saved(stop);
            EXPECT_CONTAINS(stop, KILLING);
        }
        expect_world_back(folder, ", world loaded from save0 (seed 0, mirbos 2, regions 4)", 0);
    }
}

// A stop signal while the server starts (sent once its handlers are in
// place, while it still reads a settings file of many lines and loads its
// world): the start runs to its end, then the server stops as the signal
// asks, the loaded world saved for SIGTERM alone.
TEST(ConsoleStop, AStopSignalDuringTheStartStopsOnceTheWorldIsLoaded)
{
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        SaveFolderWithoutAutosave folder;
        const std::string line = "Settings: unknown key noSuchSetting ignored\n";
        std::string settings = "autosaveTicks -1\n";
        for (u64 i = 0; i < 2 * pipe_capacity() / line.size(); i++)
            settings += "noSuchSetting 1\n";
        write_text_file(folder.file("settings.txt"), settings);
        ServerProcess starting(&folder);
        ASSERT_TRUE(
            test_wait_until([&] { return (starting.caught_signals() & STOP_SIGNALS) == STOP_SIGNALS; }));
        starting.signal(number);
        EXPECT_EQ(starting.wait_exit(), 0) << starting.output.substr(starting.output.size() - 2000);
        EXPECT_CONTAINS(starting.output, "Server: ready on port ");
        if (number == SIGTERM)
            expect_stop_saved(starting.output);
        else
            EXPECT_NOT_CONTAINS(starting.output, SAVING);
        EXPECT_EQ(std::filesystem::exists(folder.file("save0/mirbo.world")), number == SIGTERM);
    }
}

namespace {

// A whole start and its stop, as long as a loaded machine needs (40 servers
// starting and saving on one core take minutes each): the deadline only ends
// a hang.
const int START_AND_STOP_WAIT_MS = 15 * 60 * 1000;

u64 signal_bit(int number)
{
    return 1ull << (number - 1);
}

// Until the server program's own code holds the stop signals: blocked by
// its first step, or caught once its handlers are in place. Before, the
// child may still be the test's fork or in the dynamic loader, where a
// signal has its default action whatever the server does.
bool wait_until_the_program_holds_the_stop_signals(ServerProcess* server)
{
    return test_wait_until(
        [&] {
            return server->runs_the_server_program() &&
                   ((server->blocked_signals() & STOP_SIGNALS) == STOP_SIGNALS ||
                    (server->caught_signals() & STOP_SIGNALS) == STOP_SIGNALS);
        },
        START_AND_STOP_WAIT_MS);
}

// Where a test counts the delay of an early signal from.
enum EarlySignalFrom {
    // The spawn, with the stop signals blocked from the fork on: at 0 ms the
    // signal often comes before the program runs at all.
    FROM_THE_SPAWN_WITH_THE_SIGNALS_BLOCKED,
    // The moment the program's own code holds them, started as a shell
    // starts it.
    FROM_THE_PROGRAM_HOLDING_THEM,
};

} // namespace

// A supervisor that stops the server it has just started sees a stop, not a
// death: a stop signal at any moment from the program's first step on acts
// once the start has ended, as one after the ready line does (SIGTERM and
// SIGHUP save the new world and end with status 0, SIGINT ends without a
// save). The delays put it at different steps of the start; none may change
// the outcome.
TEST(ConsoleStop, AStopSignalFromTheFirstStepOnStopsTheServerInOrder)
{
    for (EarlySignalFrom from : {FROM_THE_SPAWN_WITH_THE_SIGNALS_BLOCKED, FROM_THE_PROGRAM_HOLDING_THEM}) {
        for (int number : {SIGTERM, SIGHUP, SIGINT}) {
            for (int delay_ms : {0, 1, 2, 5}) {
                SCOPED_TRACE(std::string(strsignal(number)) + ", " + std::to_string(delay_ms) + " ms after " +
                             (from == FROM_THE_PROGRAM_HOLDING_THEM ? "the program holds the signals"
                                                                    : "the spawn, blocked from the fork on"));
                SaveFolderWithoutAutosave folder;
                ServerSignalStart start;
                start.blocked = from == FROM_THE_SPAWN_WITH_THE_SIGNALS_BLOCKED ? STOP_SIGNALS : 0;
                ServerProcess server(&folder, "", {}, SERVER_OUTPUT_PIPE, start);
                if (from == FROM_THE_PROGRAM_HOLDING_THEM) {
                    ASSERT_TRUE(wait_until_the_program_holds_the_stop_signals(&server));
                }
                usleep((useconds_t)delay_ms * 1000);
                server.signal(number);
                EXPECT_EQ(server.wait_exit(START_AND_STOP_WAIT_MS), 0) << server.output;
                EXPECT_EQ(server.exit_signal, 0);
                EXPECT_CONTAINS(server.output, "Server: ready on port ");
                const bool saves = number != SIGINT;
                if (saves) {
                    expect_stop_saved(server.output);
                } else {
                    EXPECT_NOT_CONTAINS(server.output, SAVING);
                }
                EXPECT_EQ(std::filesystem::exists(folder.file("save0/mirbo.world")), saves);
            }
        }
    }
}

// The usage and settings mode run no server: a stop signal that came before
// them ends them by its default action, as it would any program, and none
// waits for a signal that was held for a server.
TEST(ConsoleStop, WithoutAServerAStopSignalThatCameEndsTheProcessByItsDefaultAction)
{
    struct Case {
        const char* what;
        const char* port;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"--help", "", {"--help"}},
        {"a usage error", "", {"--bogus"}},
        {"--gen_settings", "54000", {"--gen_settings"}},
    };
    for (const Case& c : cases) {
        for (int number : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(std::string(c.what) + ", " + strsignal(number));
            TestFolder folder;
            ServerSignalStart start;
            start.blocked = STOP_SIGNALS;
            start.pending = number;
            ServerProcess process(&folder, c.port, c.args, SERVER_OUTPUT_PIPE, start);
            EXPECT_EQ(process.wait_exit(START_AND_STOP_WAIT_MS), -1) << process.output;
            EXPECT_EQ(process.exit_signal, number);
            EXPECT_FALSE(std::filesystem::exists(folder.file("settings.txt")));
        }
    }
}

// Started under nohup, the server keeps SIGHUP ignored, also one that came
// before its first step, and held there; SIGTERM still stops it.
TEST(ConsoleStop, UnderNohupAHangupIsIgnoredFromTheFirstStepOn)
{
    SaveFolderWithoutAutosave folder;
    ServerSignalStart start;
    start.blocked = STOP_SIGNALS;
    start.ignored = signal_bit(SIGHUP);
    start.pending = SIGHUP;
    ServerProcess server(&folder, "", {}, SERVER_OUTPUT_PIPE, start);
    ASSERT_NE(server.wait_for(PROMPT, 0, START_AND_STOP_WAIT_MS), std::string::npos) << server.output;
    EXPECT_EQ(server.caught_signals() & STOP_SIGNALS, STOP_SIGNALS & ~signal_bit(SIGHUP));
    EXPECT_EQ(server.blocked_signals() & STOP_SIGNALS, 0u);
    server.signal(SIGHUP);
    EXPECT_TRUE(server.send_line("hour 5"));
    ASSERT_NE(server.wait_for("Server (0) HOUR 5\n", 0, START_AND_STOP_WAIT_MS), std::string::npos)
        << server.output;
    EXPECT_NOT_CONTAINS(server.output, SAVING);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(START_AND_STOP_WAIT_MS), 0) << server.output;
    expect_stop_saved(server.output);
}

// The first signal's stop ends with its wait of up to 2 s for a log that
// the test does not read (the output pipe holds less than the answers); a
// second signal sent within it ends the process at once. A terminal that
// goes away hangs up twice (from its shell, then from the kernel as the
// shell ends): a hangup after a hangup is not a second signal.
TEST(ConsoleStop, ASecondSignalEndsTheProcessAtOnce)
{
    if (HANDLERS_DEFERRED)
        GTEST_SKIP() << "the handler of a signal that lands on the blocked main thread is deferred";
    struct Case {
        int first;
        int second;
        bool ends_at_once; // else the stop goes on to its save and status 0
    };
    const Case cases[] = {
        {SIGTERM, SIGTERM, true}, {SIGTERM, SIGINT, true}, {SIGINT, SIGHUP, true},
        {SIGINT, SIGINT, true},   {SIGHUP, SIGTERM, true}, {SIGHUP, SIGHUP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.second));
        SaveFolderWithoutAutosave folder;
        ServerProcess server(&folder);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
        ASSERT_EQ(server.caught_signals() & STOP_SIGNALS, STOP_SIGNALS);
        // Twice what the output pipe holds: the stop that runs these lines
        // cannot write all their answers until the test reads.
        const std::string answer = "command unrecognized\n" + std::string(PROMPT);
        std::string lines = "x";
        for (u64 i = 0; i < 2 * pipe_capacity() / answer.size(); i++)
            lines += "\nx";
        ASSERT_TRUE(server.send_line(lines));
        server.signal(c.first);
        ASSERT_TRUE(test_wait_until([&] { return (server.caught_signals() & STOP_SIGNALS) == 0; }));
        server.signal(c.second);
        if (c.ends_at_once) {
            EXPECT_EQ(server.wait_exit(), -1);
            EXPECT_EQ(server.exit_signal, c.second);
            continue;
        }
        EXPECT_EQ(server.wait_exit(), 0) << server.output.substr(server.output.size() - 2000);
        expect_stop_saved(server.output);
    }
}

// A log shipper restarted, `qb_server | tee` stopped: the lines meanwhile
// are lost, the server serves and saves on, and a reader that comes back
// gets what follows, without the lines it missed.
TEST(ConsoleStop, OutputThatNobodyReadsIsDroppedAndTheServerGoesOn)
{
    SaveFolderWithoutAutosave folder;
    {
        ServerProcess server(&folder, "", {}, SERVER_OUTPUT_NAMED_PIPE);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
        server.close_output();
        // The network thread wrote its line for the client before the
        // welcome.
        TestClient client;
        ASSERT_NO_FATAL_FAILURE(join(&client, server.port));
        EXPECT_TRUE(server.send_line("mirbo birth"));
        EXPECT_TRUE(server.send_line("s"));
        // Its "saving world" line came before the save's files.
        ASSERT_TRUE(test_wait_until([&] { return std::filesystem::exists(folder.file("save0/mirbo.world")); },
                                    SERVER_PROCESS_WAIT_MS));
        EXPECT_TRUE(server.running());
        // The log's writer has tried every line so far once it has tried a
        // later one: a failed write drops everything that waits.
        const u64 writes = server.thread_writes(LOG_WRITER);
        EXPECT_TRUE(server.send_line("hour 4"));
        ASSERT_TRUE(test_wait_until([&] { return server.thread_writes(LOG_WRITER) > writes; }));

        ASSERT_TRUE(server.reopen_output());
        EXPECT_TRUE(server.send_line("hour 5"));
        ASSERT_NE(server.wait_for("Server (0) HOUR 5\n"), std::string::npos) << server.output;
        EXPECT_NOT_CONTAINS(server.output, "accepting connection");
        EXPECT_NOT_CONTAINS(server.output, "mirbo 2 born");
        EXPECT_NOT_CONTAINS(server.output, SAVING);
        EXPECT_TRUE(server.send_line("q"));
        EXPECT_EQ(server.wait_exit(), 0) << server.output;
    }
    expect_world_back(folder, ", world loaded from save0 (seed 0, mirbos 2, regions 4)", 0);
}

namespace {

const std::string DROPPED = " lines dropped\n";
const std::string UNRECOGNIZED = "command unrecognized\n";

// Console lines whose answers and prompts (two pieces of one length) are a
// tenth more than the output pipe and the log's buffer hold together; the
// input itself fits in the input pipe, so sending it never waits for the
// console.
u64 overflowing_lines()
{
    static_assert(sizeof("command unrecognized\n") == sizeof("command (q to quit): "));
    return (LOG_BUFFER_BYTES + pipe_capacity()) * 11 / 10 / (2 * UNRECOGNIZED.size());
}

// At least the answers that the pipe and the buffer could not have held
// with their prompts: each is a line lost (a prompt is no line).
u64 overflowing_answers()
{
    return overflowing_lines() - (LOG_BUFFER_BYTES + pipe_capacity()) / (2 * UNRECOGNIZED.size());
}

void overflow_the_log(ServerProcess* server)
{
    std::string lines = "x";
    for (u64 i = 1; i < overflowing_lines(); i++)
        lines += "\nx";
    ASSERT_LT(lines.size(), pipe_capacity());
    ASSERT_TRUE(server->send_line(lines));
}

// Asks for a save and waits until it has put its world file (a new one,
// renamed over the one before, if any).
void save_and_wait(ServerProcess* server, const TestFolder& folder)
{
    const std::string world = folder.file("save0/mirbo.world");
    struct stat before = {};
    const bool existed = stat(world.c_str(), &before) == 0;
    ASSERT_TRUE(server->send_line("s"));
    ASSERT_TRUE(test_wait_until(
        [&] {
            struct stat now = {};
            return stat(world.c_str(), &now) == 0 && (!existed || now.st_ino != before.st_ino);
        },
        SERVER_PROCESS_WAIT_MS));
}

} // namespace

// A log shipper that stalls, a pager left open, a terminal held by Ctrl+S:
// the reader keeps the output open and reads nothing. The lines fill the
// pipe and the log's buffer: the console, the saves, the joins and the
// relays go on, the lines beyond are dropped whole and counted, and once the
// reader reads again one count line says how many. Stalled again, with
// sectors, edits and chunks answered meanwhile, a SIGTERM's stop saves them
// and ends with status 0 although nothing reads what it printed.
TEST(ConsoleStop, AReaderThatStopsReadingHoldsNeitherTheWorldNorTheStop)
{
    SaveFolderWithoutAutosave folder;
    {
        ServerProcess server(&folder, "", {}, SERVER_OUTPUT_NAMED_PIPE);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
        const u64 stalled_at = server.output.size();

        // The console answers every line, then saves.
        ASSERT_NO_FATAL_FAILURE(overflow_the_log(&server));
        ASSERT_NO_FATAL_FAILURE(save_and_wait(&server, folder));
        TestClient first, second;
        ASSERT_NO_FATAL_FAILURE(join(&first, server.port));
        ASSERT_NO_FATAL_FAILURE(join(&second, server.port));
        PacketRecord pose = {};
        pose.type = PACKET_PLAYER_POSE;
        pose.pose.player_id = 1;
        pose.pose.pose.head.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        ASSERT_TRUE(first.send_bytes(test_wire(pose)));
        std::vector<u8> relayed;
        ASSERT_TRUE(test_take_packet_of(&second, PACKET_PLAYER_POSE, &relayed));
        EXPECT_EQ(relayed, test_wire(pose));

        // The reader reads again: what it missed is one count, on a line of
        // its own after whole pieces (a kept prompt's line ends before it),
        // and the log goes on after it.
        u64 dropped_at = server.wait_for(DROPPED, stalled_at);
        ASSERT_NE(dropped_at, std::string::npos) << server.output.substr(server.output.size() - 2000);
        const u64 count_at = server.output.rfind("log: ", dropped_at);
        ASSERT_NE(count_at, std::string::npos);
        ASSERT_GT(count_at, stalled_at);
        const std::string before = server.output.substr(stalled_at, count_at - stalled_at);
        unsigned long long dropped = 0;
        ASSERT_EQ(sscanf(server.output.c_str() + count_at, "log: %llu lines dropped\n", &dropped), 1);
        EXPECT_GE(dropped, overflowing_answers());
        EXPECT_TRUE(server.send_line("hour 5"));
        ASSERT_NE(server.wait_for("Server (0) HOUR 5\n", dropped_at), std::string::npos);
        EXPECT_EQ(server.output.find(DROPPED, dropped_at + DROPPED.size()), std::string::npos);
        EXPECT_EQ(before.back(), '\n') << before.substr(before.size() - 200);

        // Stalled again.
        ASSERT_NO_FATAL_FAILURE(overflow_the_log(&server));
        ASSERT_NO_FATAL_FAILURE(save_and_wait(&server, folder));
        ASSERT_NO_FATAL_FAILURE(edit_many_regions(&first));
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit_unread(), 0);
    }
    expect_world_back(folder, ", world loaded from save0 (seed 0, mirbos 1, regions 28)", EDITED_REGIONS);
}

namespace {

// Where the process's descriptor leads ("/dev/null", "socket:[...]", a path).
std::string descriptor_target(pid_t pid, int fd)
{
    std::error_code error;
    std::filesystem::path target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? "" : target.string();
}

// Whether the process holds a socket: it listens once it has one.
bool holds_a_socket(pid_t pid)
{
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (descriptor_target(pid, std::stoi(entry.path().filename().string())).rfind("socket:", 0) == 0)
            return true;
    return false;
}

} // namespace

// Started with its standard input and output closed, the server holds them
// with /dev/null, so no socket or save file of its own takes their numbers
// (its log would go into it), and a stop still saves.
TEST(ConsoleStop, StandardFilesThatAreClosedAtTheStartAreHeldByDevNull)
{
    SaveFolderWithoutAutosave folder;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(folder.path.c_str()) != 0)
            _exit(126);
        signal(SIGTERM, SIG_DFL);
        close(0);
        close(1);
        execl(QB_SERVER_PATH, QB_SERVER_PATH, "--port", "0", (char*)nullptr);
        _exit(127);
    }
    // The socket comes after main's first steps; the deadline only bounds a
    // broken start, which a loaded machine's slow one must not reach.
    const f64 deadline = time_now_ms() + SERVER_PROCESS_WAIT_MS;
    while (!holds_a_socket(pid) && time_now_ms() < deadline)
        usleep(1000);
    EXPECT_TRUE(holds_a_socket(pid));
    EXPECT_EQ(descriptor_target(pid, 0), "/dev/null");
    EXPECT_EQ(descriptor_target(pid, 1), "/dev/null");
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(folder.file("save0/mirbo.world")));
}
