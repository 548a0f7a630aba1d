// The operator's console: the server program as a subprocess, its standard
// input and output through pipes.
#include "app/qb_app.h"
#include "base/qb_types.h"
#include "net/qb_network_packet.h"
#include "support/in_process_server.h"
#include "support/server_process.h"
#include "support/shell_test_support.h"
#include "terrain/qb_server_sector_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int WAIT_MS = SERVER_PROCESS_WAIT_MS;
const char* PROMPT = "command (q to quit): ";

std::string without_prompts(std::string text)
{
    for (u64 at = text.find(PROMPT); at != std::string::npos; at = text.find(PROMPT))
        text.erase(at, strlen(PROMPT));
    return text;
}

// The mirbos wander from the first tick on: where they stand is not compared.
// Nor are the source lines of error locations ("(module:line)").
std::string without_positions(const std::string& text)
{
    std::string out;
    for (u64 i = 0; i < text.size(); i++) {
        u64 close = text.find(')', i);
        bool numbers = text[i] == '(' && close != std::string::npos &&
                       text.find_first_not_of("-0123456789,", i + 1) == close;
        u64 colon = text.find(':', i);
        bool location = text[i] == '(' && colon < close &&
                        text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", i + 1) == colon &&
                        text.find_first_not_of("0123456789", colon + 1) == close;
        if (numbers)
            out += "(*)";
        else if (location)
            out += text.substr(i, colon + 1 - i) + "*)";
        else
            out += text.substr(i, 1);
        if (numbers || location)
            i = close;
    }
    return out;
}

// A loopback client that reads the welcome.
int connect_and_welcome(const std::string& port, std::vector<u8>* welcome)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u16)std::stoi(port));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        if (std::chrono::steady_clock::now() > end)
            return fd;
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    timeval t = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    welcome->resize(9);
    u64 got = 0;
    while (got < 9) {
        ssize_t n = recv(fd, welcome->data() + got, 9 - got, 0);
        if (n <= 0)
            break;
        got += (u64)n;
    }
    welcome->resize(got);
    return fd;
}

struct ConsoleCase {
    std::string line;
    std::string expected; // what the console and the model print for it
    // The model prints the end of it after the step's other commands (a
    // save): the case waits for its last line before the marker follows.
    bool ends_after_the_step = false;
    // What it prints instead once SAVE_FAILURE_REPEAT_MS have passed since
    // its failure was last told, which a loaded machine may take between
    // two cases (when the count line comes is the save tests' to check, on
    // a clock they hold).
    std::string once_told_long_ago = "";
};

// A save in a folder without "save0": every chunk file of the new world
// fails, so the world file is not written.
const std::string SAVE_WITHOUT_FOLDER =
    "Server SAVE\n"
    "server model: saving world\n"
    "error: (qb_server_save_man:*) failed to write save0/region_-1_-1.chunks.new: No such file or directory\n"
    "error: (qb_server_save_man:*) failed to write save0/region_-1_0.chunks.new: No such file or directory\n"
    "error: (qb_server_save_man:*) failed to write save0/region_0_-1.chunks.new: No such file or directory\n"
    "error: (qb_server_save_man:*) failed to write save0/region_0_0.chunks.new: No such file or directory\n"
    "server model: world not saved\n";
// The same failure again within seconds: told once already.
const std::string SAVE_WITHOUT_FOLDER_AGAIN = "Server SAVE\n"
                                              "server model: saving world\n"
                                              "server model: world not saved\n";
// The same failure again once its last line is old: one count line.
const std::string SAVE_WITHOUT_FOLDER_TOLD_AGAIN =
    "Server SAVE\n"
    "server model: saving world\n"
    "error: (qb_server_save_man:*) the save failed again: 4 files not written (No such file or directory)\n"
    "server model: world not saved\n";

TEST(Console, LinesBecomeCommandsOfConnectionZero)
{
    const std::string unrecognized = "command unrecognized\n";
    const ConsoleCase cases[] = {
        {"s", SAVE_WITHOUT_FOLDER, true},
        {"save", SAVE_WITHOUT_FOLDER_AGAIN, true, SAVE_WITHOUT_FOLDER_TOLD_AGAIN},
        {"s\r", SAVE_WITHOUT_FOLDER_AGAIN, true, SAVE_WITHOUT_FOLDER_TOLD_AGAIN},
        {"hour 13", "Server (0) HOUR 1\n"},
        {"hour -1", "Server (0) HOUR 3\n"},
        {"hour 24", "Server (0) HOUR 0\n"},
        {"hour -12", "Server (0) HOUR 4\n"},
        {"hour   7", "Server (0) HOUR 7\n"},
        {"hour 007", "Server (0) HOUR 7\n"},
        // Read as 64 bits, then modulo 12.
        {"hour 4294967297", "Server (0) HOUR 5\n"},
        {"hour 9223372036854775807", "Server (0) HOUR 7\n"},
        {"hour -9223372036854775808", "Server (0) HOUR 8\n"},
        // A number that does not parse changes nothing.
        {"hour 9223372036854775808", unrecognized},
        {"hour   7x", unrecognized},
        {"hour x", unrecognized},
        {"hour abc", unrecognized},
        {"hour ", unrecognized},
        {"hour", unrecognized},
        {"hours 5", unrecognized},
        {"hour -0", unrecognized},
        {"hour -", unrecognized},
        {"hour +5", unrecognized},
        // The first mirbo of the new world, where the 15-bit draws from
        // the process's start put it.
        {"mirbo list", "Server (0) SCOMMAND MIRBO LIST\n1 (-1,0,7) (15,2,11) 0\n"},
        {"mirbo  l", "Server (0) SCOMMAND MIRBO LIST\n1 (-1,0,7) (15,2,11) 0\n"},
        // The new mirbo's id, for the next command.
        {"mirbo birth", "Server (0) SCOMMAND MIRBO ADD\nmirbo 2 born\n"},
        {"mirbo b", "Server (0) SCOMMAND MIRBO ADD\nmirbo 3 born\n"},
        {"mirbo kill 3", "Server (0) SCOMMAND MIRBO REMOVE 3\n"},
        {"mirbo k 3", "Server (0) SCOMMAND MIRBO REMOVE 3\nno mirbo 3\n"},
        {"mirbo kill 7", "Server (0) SCOMMAND MIRBO REMOVE 7\nno mirbo 7\n"},
        {"mirbo k  12", "Server (0) SCOMMAND MIRBO REMOVE 12\nno mirbo 12\n"},
        {"mirbo kill -1", "Server (0) SCOMMAND MIRBO REMOVE -1\nno mirbo -1\n"},
        {"mirbo kill 4294967295", "Server (0) SCOMMAND MIRBO REMOVE -1\nno mirbo -1\n"},
        {"mirbo kill 4294967297", unrecognized},
        {"mirbo kill 2x", unrecognized},
        {"mirbo kill ", unrecognized},
        {"mirbo kill", unrecognized},
        {"mirbo dance", unrecognized},
        {"mirbo foo", unrecognized},
        {"mirbo list now", unrecognized},
        {"mirbo", unrecognized},
        {"mirbo ", unrecognized},
        {"quit ", unrecognized},
        {"Q", unrecognized},
        {"", unrecognized},
        {"exit now", unrecognized},
        // Too long for the line buffer: dropped whole, never two commands.
        {std::string(1023, 'x') + "q", "command too long\n"},
        {std::string(5000, 'x') + "s", "command too long\n"},
        {std::string(1023, 'x'), unrecognized},
    };
    ServerProcess server;
    ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
    // Each case is followed by a marker command: whatever the case printed
    // lies between the two markers' lines.
    const std::string marker = "hour 11";
    const std::string marker_line = "Server (0) HOUR 11\n";
    EXPECT_TRUE(server.send_line(marker));
    u64 at = server.wait_for(marker_line);
    ASSERT_NE(at, std::string::npos);
    at += marker_line.size();
    for (const ConsoleCase& c : cases) {
        SCOPED_TRACE(c.line.size() > 40 ? c.line.substr(0, 10) + "..." : c.line);
        EXPECT_TRUE(server.send_line(c.line));
        if (c.ends_after_the_step) {
            ASSERT_NE(server.wait_for("server model: world not saved\n", at), std::string::npos);
        }
        EXPECT_TRUE(server.send_line(marker));
        u64 marker_at = server.wait_for(marker_line, at);
        ASSERT_NE(marker_at, std::string::npos) << server.output.substr(at);
        std::string printed = without_positions(without_prompts(server.output.substr(at, marker_at - at)));
        bool told_again = !c.once_told_long_ago.empty() && printed == without_positions(c.once_told_long_ago);
        EXPECT_EQ(printed, without_positions(told_again ? c.once_told_long_ago : c.expected));
        at = marker_at + marker_line.size();
    }
    EXPECT_TRUE(server.send_line("q"));
    EXPECT_EQ(server.wait_exit(), 0) << server.output;
}

// The teardown's lines in their order.
void expect_ordered_shutdown(const std::string& out)
{
    u64 on_purpose = out.find("Server: abort connection (on purpose)");
    u64 left = out.find("Server: disconnecting (left tick loop)");
    u64 closing = out.find("Server: closing connection 1");
    u64 killing = out.find("killing server model thread");
    u64 aborted = out.find("Server: aborted");
    ASSERT_NE(on_purpose, std::string::npos) << out;
    ASSERT_NE(left, std::string::npos) << out;
    ASSERT_NE(closing, std::string::npos) << out;
    ASSERT_NE(killing, std::string::npos) << out;
    ASSERT_NE(aborted, std::string::npos) << out;
    EXPECT_LT(on_purpose, killing);
    EXPECT_LT(left, closing);
    EXPECT_LT(killing, aborted);
    EXPECT_LT(closing, aborted);
}

// A quit saves nothing.
void expect_quit_without_save(const std::string& out)
{
    expect_ordered_shutdown(out);
    EXPECT_NOT_CONTAINS(out, "saving world");
}

TEST(Console, StartsUpAndQuitsInOrderOnExitOrAStopSignal)
{
    struct Case {
        int signal; // 0: the exit command
        // A service manager's stop saves, and with no save0 here its save
        // fails.
        int status;
    };
    const Case cases[] = {
        {0, 0}, {SIGINT, 0}, {SIGTERM, APP_EXIT_STOP_SAVE_FAILED}, {SIGHUP, APP_EXIT_STOP_SAVE_FAILED}};
    for (const Case& c : cases) {
        const int number = c.signal;
        SCOPED_TRACE(number);
        ServerProcess server;
        u64 prompt = server.wait_for(PROMPT);
        ASSERT_NE(prompt, std::string::npos) << server.output;
        u64 starting = server.output.find("starting server model thread");
        ASSERT_NE(starting, std::string::npos);
        EXPECT_LT(starting, prompt);
        // Once ready the operator hears where clients connect, which world
        // runs and that saves cannot succeed in this folder.
        u64 ready = server.output.find("Server: ready on port " + server.port +
                                       ", new world (seed 0), sector budget ");
        ASSERT_NE(ready, std::string::npos) << server.output;
        EXPECT_LT(starting, ready);
        EXPECT_LT(ready, prompt);
        u64 no_folder =
            server.output.find("Server: save0 does not exist: saves will fail until it is created\n");
        EXPECT_LT(ready, no_folder);
        EXPECT_LT(no_folder, prompt);
        // The network thread listens by now.
        std::vector<u8> welcome;
        int fd = connect_and_welcome(server.port, &welcome);
        EXPECT_EQ(welcome, (std::vector<u8>{0, 1, 0, 0, 0, 7, 0, 0, 0}));
        if (number == 0)
            EXPECT_TRUE(server.send_line("exit"));
        else
            server.signal(number);
        EXPECT_EQ(server.wait_exit(), c.status);
        close(fd);
        if (c.status == 0) {
            expect_quit_without_save(server.output);
            continue;
        }
        expect_ordered_shutdown(server.output);
        u64 not_saved = server.output.find("server model: world not saved\n");
        EXPECT_LT(server.output.find("server model: saving world\n"), not_saved);
        EXPECT_LT(not_saved, server.output.find("killing server model thread"));
    }
}

// The operator sees how much terrain the server keeps and how many threads
// generate it: the command line's budget, else the default, and never more
// than the chunk store holds.
TEST(Console, TheReadyLineNamesTheSectorBudgetAndTheGeneratorWorkers)
{
    const std::string workers = ", " + std::to_string(sector_pool_default_workers()) + " generator workers\n";
    const std::string defaults =
        ", sector budget " + std::to_string(server_model_default_sector_budget()) + workers;
    struct Case {
        std::vector<std::string> args;
        std::string ending;
    };
    const Case cases[] = {
        {{}, defaults},
        {{"--max-sectors", "256"}, ", sector budget 256" + workers},
        {{"--max-sectors", "300"}, ", sector budget 300" + workers},
        {{"--max-sectors", "4096"}, ", sector budget 4096" + workers},
        {{"--max-sectors", "4097"}, ", sector budget 4096" + workers},
        {{"--max-sectors", "100000"}, ", sector budget 4096" + workers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        ServerProcess server(nullptr, "", c.args);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
        EXPECT_CONTAINS(server.output,
                        "Server: ready on port " + server.port + ", new world (seed 0)" + c.ending);
        EXPECT_TRUE(server.send_line("q"));
        EXPECT_EQ(server.wait_exit(), 0) << server.output;
    }
}

TEST(Console, EndOfInputKeepsTheServerRunning)
{
    ServerProcess server;
    ASSERT_NE(server.wait_for(PROMPT), std::string::npos);
    server.close_input();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server.running());
    std::vector<u8> welcome;
    int fd = connect_and_welcome(server.port, &welcome);
    EXPECT_EQ(welcome.size(), 9u);
    // The world still ticks for the client.
    std::vector<u8> stream;
    bool ticked = false;
    while (!ticked) {
        u8 buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        stream.insert(stream.end(), buffer, buffer + n);
        for (i64 length = packet_measure(stream.data(), stream.size());
             length > 0 && (u64)length <= stream.size();
             length = packet_measure(stream.data(), stream.size())) {
            ticked = ticked || stream[0] == PACKET_TICK;
            stream.erase(stream.begin(), stream.begin() + length);
        }
    }
    EXPECT_TRUE(ticked);
    // The prompt is not repeated without input, and the console does not
    // wake to look for it.
    u64 sleeps = server.main_thread_sleeps();
    server.wait_for("never printed", 0, 300);
    EXPECT_LE(server.main_thread_sleeps() - sleeps, 5u);
    u64 prompts = 0;
    for (u64 at = server.output.find(PROMPT); at != std::string::npos;
         at = server.output.find(PROMPT, at + 1))
        prompts++;
    EXPECT_LE(prompts, 2u);
    // A stop signal still ends it in order.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);
    close(fd);
    expect_quit_without_save(server.output);
}

typedef std::map<std::string, std::string> FolderFiles;

// Every file of a folder with its bytes.
FolderFiles folder_files(const std::string& path)
{
    FolderFiles files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        files[entry.path().filename().string()] = read_text_file(entry.path().string());
    return files;
}

// The same names with the same bytes; a difference is named, not dumped.
void expect_same_files(const FolderFiles& expected, const FolderFiles& actual)
{
    std::string expected_names, actual_names;
    for (const auto& file : expected)
        expected_names += file.first + " ";
    for (const auto& file : actual)
        actual_names += file.first + " ";
    EXPECT_EQ(expected_names, actual_names);
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        EXPECT_TRUE(found == actual.end() || found->second == bytes) << name << " changed";
    }
}

// A client that pauses the world, so that nothing ticks and no autosave
// changes what is on disk.
int pause_world(ServerProcess* server)
{
    std::vector<u8> welcome;
    int fd = connect_and_welcome(server->port, &welcome);
    const u8 pause[] = {PACKET_PLAYHEAD, 0};
    EXPECT_EQ(send(fd, pause, sizeof(pause), MSG_NOSIGNAL), (ssize_t)sizeof(pause));
    EXPECT_NE(server->wait_for("Server received playhead: 0\n"), std::string::npos) << server->output;
    return fd;
}

TEST(Console, AServerThatCannotListenEndsWithoutTouchingTheSave)
{
    TestFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
    // Often enough that a second server running for a second would save.
    write_text_file(folder.file("settings.txt"), "autosaveTicks 5\n");
    ServerProcess first(&folder);
    ASSERT_NE(first.wait_for(PROMPT), std::string::npos) << first.output;
    int client = pause_world(&first);
    EXPECT_TRUE(first.send_line("mirbo birth"));
    EXPECT_TRUE(first.send_line("s"));
    ASSERT_NE(first.wait_for("server model: world saved\n"), std::string::npos) << first.output;
    const FolderFiles saved = folder_files(folder.file("save0"));
    ASSERT_EQ(saved.count("mirbo.world"), 1u);

    // The same folder and port: it reports the bind and ends before any
    // world is loaded.
    ServerProcess second(&folder, first.port);
    EXPECT_EQ(second.wait_exit(30000), 1) << second.output;
    EXPECT_CONTAINS(second.output, "Server: failed to bind to port err#98\nServer: port " + first.port +
                                       ": " + strerror(EADDRINUSE) + "\n");
    EXPECT_NOT_CONTAINS(second.output, "starting server model thread");
    EXPECT_NOT_CONTAINS(second.output, "Server: ready");
    EXPECT_NOT_CONTAINS(second.output, PROMPT);
    EXPECT_CONTAINS(second.output, "Server: aborted\n");
    expect_same_files(saved, folder_files(folder.file("save0")));

    // The first one goes on as before.
    EXPECT_TRUE(first.send_line("q"));
    EXPECT_EQ(first.wait_exit(), 0) << first.output;
    close(client);
    expect_same_files(saved, folder_files(folder.file("save0")));
}

TEST(Console, AfterAClientEndedTheModelTheConsoleStillSavesAndQuits)
{
    TestFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
    {
        ServerProcess server(&folder);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos);
        EXPECT_NOT_CONTAINS(server.output, "does not exist");
        EXPECT_TRUE(server.send_line("mirbo birth"));
        ASSERT_NE(server.wait_for("Server (0) SCOMMAND MIRBO ADD\n"), std::string::npos);
        std::vector<u8> welcome;
        int fd = connect_and_welcome(server.port, &welcome);
        u8 quit = PACKET_QUIT;
        ASSERT_EQ(send(fd, &quit, 1, MSG_NOSIGNAL), 1);
        ASSERT_NE(server.wait_for("Server QUIT"), std::string::npos) << server.output;
        // Other commands find no model any more and are dropped at once.
        for (int i = 0; i < 300; i++)
            EXPECT_TRUE(server.send_line("hour 1"));
        ASSERT_NE(server.wait_for("server model not running: command dropped"), std::string::npos);
        // A save runs on the console's thread, twice over.
        const std::string save_lines = "Server SAVE\nserver model: saving world\nserver model: world saved\n";
        u64 at = server.output.size();
        EXPECT_TRUE(server.send_line("s"));
        at = server.wait_for(save_lines, at);
        ASSERT_NE(at, std::string::npos) << server.output.substr(server.output.size() - 2000);
        EXPECT_TRUE(server.send_line("save"));
        ASSERT_NE(server.wait_for(save_lines, at + save_lines.size()), std::string::npos);
        EXPECT_TRUE(server.send_line("q"));
        EXPECT_EQ(server.wait_exit(), 0) << server.output.substr(server.output.size() - 2000);
        close(fd);
    }
    // The colony of that run comes back.
    ServerProcess again(&folder);
    ASSERT_NE(again.wait_for(PROMPT), std::string::npos) << again.output;
    EXPECT_CONTAINS(again.output,
                    "Server: ready on port " + again.port +
                        ", world loaded from save0 (seed 0, mirbos 2, regions 4), sector budget ");
    EXPECT_TRUE(again.send_line("q"));
    EXPECT_EQ(again.wait_exit(), 0);
}

// A stop script writes its save and quits (or signals) at once: the save
// still comes first, its lines printed and the world in save0, and a quit
// alone (or SIGINT) writes nothing.
TEST(Console, ASaveAskedForJustBeforeAQuitIsMadeAndAQuitAloneSavesNothing)
{
    struct Case {
        const char* name;
        std::string lines; // written in one go, a mirbo born first
        int signal;        // sent at once after the lines; 0: the lines quit
        bool saved_before; // a save a moment ago: this one comes within its gap
        bool saves;
    };
    const Case cases[] = {
        {"save and quit in one write", "mirbo birth\ns\nq", 0, false, true},
        {"save, then SIGTERM", "mirbo birth\ns", SIGTERM, false, true},
        {"save, then SIGINT", "mirbo birth\ns", SIGINT, false, true},
        {"save, then SIGHUP", "mirbo birth\ns", SIGHUP, false, true},
        {"a second save within a second, then quit", "mirbo birth\ns\nq", 0, true, true},
        {"quit alone", "mirbo birth\nq", 0, false, false},
        {"SIGINT alone", "mirbo birth", SIGINT, false, false},
    };
    // The network thread's stop lines may come between the model's lines.
    const std::string asked = "Server SAVE\n";
    const std::string saving = "server model: saving world\n";
    const std::string saved = "server model: world saved\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
        ServerProcess server(&folder);
        ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
        u64 from = 0;
        if (c.saved_before) {
            EXPECT_TRUE(server.send_line("s"));
            from = server.wait_for(saved);
            ASSERT_NE(from, std::string::npos) << server.output;
            from += saved.size();
        }
        EXPECT_TRUE(server.send_line(c.lines));
        if (c.signal != 0)
            server.signal(c.signal);
        EXPECT_EQ(server.wait_exit(), 0) << server.output;
        const std::string out = without_prompts(server.output.substr(from));
        u64 killing = out.find("killing server model thread");
        ASSERT_NE(killing, std::string::npos) << out;
        if (!c.saves) {
            EXPECT_NOT_CONTAINS(out, "saving world");
            EXPECT_TRUE(folder_files(folder.file("save0")).empty());
            continue;
        }
        u64 asked_at = out.find(asked);
        ASSERT_NE(asked_at, std::string::npos) << out;
        EXPECT_LT(out.find("mirbo 2 born\n"), asked_at);
        u64 at = out.find(saving, asked_at);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_LT(out.find(saved, at), killing) << out;
        // The world saved is the one of the save: the mirbo born before it
        // comes back.
        ServerProcess again(&folder);
        ASSERT_NE(again.wait_for(PROMPT), std::string::npos) << again.output;
        EXPECT_CONTAINS(again.output, ", world loaded from save0 (seed 0, mirbos 2, regions 4)");
        EXPECT_TRUE(again.send_line("q"));
        EXPECT_EQ(again.wait_exit(), 0);
    }
}

} // namespace
