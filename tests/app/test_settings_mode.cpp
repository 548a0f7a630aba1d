// The server executable in settings mode, run as a child process in a
// private working directory, and the settings file as a serving server
// reads it.
#include "support/server_process.h"
#include "support/shell_test_support.h"
#include "support/unprivileged_child.h"

#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

// How long a child may run: settings mode and a refused command line take
// milliseconds.
static const unsigned RUN_SECONDS = 30;

struct RunResult {
    int exit_code; // -1 when the child did not exit normally
    int signal;
    std::string output; // standard output
    std::string errors; // standard error
};

// Any socket the child tries to create kills it with SIGSYS: settings mode
// must not touch the network.
static void forbid_sockets()
{
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static sock_fprog program = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(120);
}

static std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

// Runs the server with exactly these argument texts (argv[0] included). Its
// two outputs are read one after the other: each is far smaller than a pipe.
// before_start, when given, runs first with the process id the server is to
// have (the child waits for it before it becomes the server).
static RunResult run_server(const std::vector<std::string>& args,
                            const std::function<void(pid_t)>& before_start = {})
{
    int out_fds[2], err_fds[2], gate[2];
    if (pipe(out_fds) != 0 || pipe(err_fds) != 0 || pipe(gate) != 0)
        return {-1, 0, "pipe failed", ""};
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char released = 0;
        if (read(gate[0], &released, 1) != 1)
            _exit(125);
        close(gate[0]);
        dup2(out_fds[1], 1);
        dup2(err_fds[1], 2);
        close(out_fds[0]);
        close(out_fds[1]);
        close(err_fds[0]);
        close(err_fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        forbid_sockets();
        // A server that starts after all ends here, not in a hung test.
        alarm(RUN_SECONDS);
        execv(QB_SERVER_PATH, argv.data());
        _exit(127);
    }
    close(gate[0]);
    close(out_fds[1]);
    close(err_fds[1]);
    if (before_start)
        before_start(pid);
    if (write(gate[1], "g", 1) != 1)
        kill(pid, SIGKILL);
    close(gate[1]);
    RunResult result = {-1, 0, "", ""};
    result.output = read_all(out_fds[0]);
    result.errors = read_all(err_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

static std::string setting_line(const std::string& file, const std::string& key)
{
    size_t at = file.find(key + " ");
    if (at == std::string::npos || (at != 0 && file[at - 1] != '\n'))
        return "";
    return file.substr(at, file.find('\n', at) - at);
}

static int line_count(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

class SettingsMode : public TempDirTest {
  protected:
    std::string settings()
    {
        return read_text_file(path("settings.txt"));
    }
};

TEST_F(SettingsMode, WritesTheDefaultsWithoutOpeningASocket)
{
    RunResult r = run_server({"qb_server", "--gen_settings"});
    EXPECT_EQ(r.signal, 0) << r.output;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "Saving settings\n");
    EXPECT_EQ(settings(), DEFAULT_SETTINGS_TEXT);
}

TEST(SettingsModeHarness, ASocketKillsTheChild)
{
    pid_t pid = fork();
    if (pid == 0) {
        forbid_sockets();
        socket(AF_INET, SOCK_STREAM, 0);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

TEST_F(SettingsMode, RewritesAnExistingFileFromItsValues)
{
    write_text_file(path("settings.txt"),
                    "autosaveTicks 0\nheight 1.75\ndefaultConnect game.example:80\nshadows no\n");
    RunResult r = run_server({"qb_server", "--gen_settings"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_CONTAINS(r.output, "Settings: autosaveTicks 0\n");
    std::string file = settings();
    EXPECT_EQ(line_count(file), 37);
    EXPECT_EQ(setting_line(file, "autosaveTicks"), "autosaveTicks 0");
    EXPECT_EQ(setting_line(file, "height"), "height 1.750000");
    EXPECT_EQ(setting_line(file, "shadows"), "shadows 0");
    EXPECT_EQ(setting_line(file, "defaultConnect"), "defaultConnect game.example:80");
}

TEST_F(SettingsMode, HostAndPortFromTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string existing; // settings.txt before the run, "" for none
        std::string connect;
    };
    const Case cases[] = {
        {{"qb_server", "--gen_settings", "--ip", "10.1.2.3"}, "", "10.1.2.3:54000"},
        {{"qb_server", "--gen_settings", "--ip", "10.1.2.3"},
         "defaultConnect old:80\nautosaveTicks 3\n",
         "10.1.2.3:80"},
        {{"qb_server", "--port", "6000", "--gen_settings"}, "", "127.0.0.1:6000"},
        {{"qb_server", "--ip", "a", "--port", "1", "--ip", "b", "--port", "2", "--gen_settings"}, "", "b:2"},
        {{"qb_server", "--gen_settings", "--port", "65535"}, "", "127.0.0.1:65535"},
        // The taken argument is not examined as an option.
        {{"qb_server", "--ip", "--gen_settings", "--gen_settings"}, "", "--gen_settings:54000"},
        // The program path is an argument like any other.
        {{"--port", "7000", "--gen_settings"}, "", "127.0.0.1:7000"},
        {{"--gen_settings", "--ip", "h"}, "", "h:54000"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path("settings.txt"));
        if (!c.existing.empty())
            write_text_file(path("settings.txt"), c.existing);
        RunResult r = run_server(c.args);
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        ASSERT_EQ(r.exit_code, 0) << joined << "\n" << r.output;
        std::string file = settings();
        EXPECT_EQ(setting_line(file, "defaultConnect"), "defaultConnect " + c.connect) << joined;
        if (!c.existing.empty()) {
            EXPECT_EQ(setting_line(file, "autosaveTicks"), "autosaveTicks 3") << joined;
        }
    }
}

TEST_F(SettingsMode, ValuesTooLongForTheFieldsAreRefused)
{
    struct Case {
        std::string ip;
        std::string port;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(256, 'h'), "", false},
        {std::string(250, 'h'), "", false}, // with ":54000" the whole is 256
        {std::string(249, 'h'), "", true},  // exactly 255
        {std::string(254, 'h'), "", false},
        {std::string(250, 'h'), "1234", true},
        {std::string(253, 'h'), "1", true},
        {std::string(254, 'h'), "1", false},
    };
    for (const Case& c : cases) {
        const std::string before = "autosaveTicks 42\n";
        write_text_file(path("settings.txt"), before);
        std::vector<std::string> args = {"qb_server", "--gen_settings", "--ip", c.ip};
        if (!c.port.empty()) {
            args.push_back("--port");
            args.push_back(c.port);
        }
        RunResult r = run_server(args);
        std::string label = std::to_string(c.ip.size()) + "/" + c.port;
        if (c.accepted) {
            EXPECT_EQ(r.exit_code, 0) << label;
            std::string expected = c.ip + ":" + (c.port.empty() ? "54000" : c.port);
            EXPECT_EQ(setting_line(settings(), "defaultConnect"), "defaultConnect " + expected) << label;
        } else {
            EXPECT_EQ(r.exit_code, 2) << label;
            EXPECT_CONTAINS(r.errors, "Error parsing arguments: --ip/--port value too long\nusage: ");
            EXPECT_EQ(settings(), before) << label;
        }
    }
}

// The usage as --help prints it.
static std::string usage_text()
{
    return run_server({"qb_server", "--help"}).output;
}

TEST_F(SettingsMode, HelpPrintsEveryOptionAndStartsNothing)
{
    const std::string usage = usage_text();
    EXPECT_EQ(usage.rfind("usage: qb_server", 0), 0u) << usage;
    for (const char* option : {"\n  --port N ", "\n  --max-sectors N ", "\n  --ip HOST ",
                               "\n  --gen_settings ", "\n  -h, --help "})
        EXPECT_CONTAINS(usage, option);
    const std::vector<std::string> helps[] = {
        {"qb_server", "--help"},
        {"qb_server", "-h"},
        {"qb_server", "--gen_settings", "-h", "--port", "7"},
    };
    for (const std::vector<std::string>& args : helps) {
        RunResult r = run_server(args);
        EXPECT_EQ(r.signal, 0) << args.back(); // no socket
        EXPECT_EQ(r.exit_code, 0) << args.back();
        EXPECT_EQ(r.output, usage);
        EXPECT_EQ(r.errors, "");
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << args.back();
    }
}

TEST_F(SettingsMode, MistakesAreRefusedWithTheUsageAndWriteNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"qb_server", "--bogus"}, "unknown argument --bogus"},
        {{"qb_server", "--gen_settings", "extra"}, "unknown argument extra"},
        // Matching is exact and case-sensitive.
        {{"qb_server", "--gen_settings", "--IP", "x"}, "unknown argument --IP"},
        {{"qb_server", "--port=7"}, "unknown argument --port=7"},
        {{"qb_server", "-help"}, "unknown argument -help"},
        {{"qb_server", "--port", "99999"}, "invalid port 99999"},
        {{"qb_server", "--gen_settings", "--port", "99999"}, "invalid port 99999"},
        // Port 0 (a free one) is for a server, not for the port clients are told.
        {{"qb_server", "--gen_settings", "--port", "0"}, "invalid port 0"},
        {{"qb_server", "--port", "00"}, "invalid port 00"},
        {{"qb_server", "--port", "54000x"}, "invalid port 54000x"},
        // A port is a whole number, never the part of one before a typo.
        {{"qb_server", "--port", "1,000"}, "invalid port 1,000"},
        {{"qb_server", "--port", "0x10"}, "invalid port 0x10"},
        {{"qb_server", "--gen_settings", "--port", "5e2"}, "invalid port 5e2"},
        {{"qb_server", "--gen_settings", "--port", "80.5"}, "invalid port 80.5"},
        {{"qb_server", "--port", ""}, "invalid port "},
        {{"qb_server", "--gen_settings", "--port", std::string(256, '9')},
         "invalid port " + std::string(256, '9')},
        // A later value wins, and is the one checked.
        {{"qb_server", "--port", "7", "--port", "-7"}, "invalid port -7"},
        {{"qb_server", "--gen_settings", "--port"}, "missing value for --port"},
        {{"qb_server", "--ip"}, "missing value for --ip"},
        // The settings file could not read these back.
        {{"qb_server", "--gen_settings", "--ip", "a b"}, "invalid ip a b"},
        {{"qb_server", "--gen_settings", "--ip", "host:1"}, "invalid ip host:1"},
        // A budget below the default's minimum cannot serve a new world.
        {{"qb_server", "--max-sectors", "0"}, "invalid sector budget 0"},
        {{"qb_server", "--max-sectors", "100"}, "invalid sector budget 100"},
        {{"qb_server", "--max-sectors", "255"}, "invalid sector budget 255"},
        {{"qb_server", "--max-sectors", "-300"}, "invalid sector budget -300"},
        {{"qb_server", "--max-sectors", "300x"}, "invalid sector budget 300x"},
        {{"qb_server", "--max-sectors", "99999999999999999999"},
         "invalid sector budget 99999999999999999999"},
        {{"qb_server", "--max-sectors"}, "missing value for --max-sectors"},
    };
    const std::string usage = usage_text();
    const std::string existing = "autosaveTicks 7\n";
    for (bool with_file : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line.substr(0, 40) + (with_file ? " (with settings.txt)" : ""));
            std::filesystem::remove(path("settings.txt"));
            if (with_file)
                write_text_file(path("settings.txt"), existing);
            RunResult r = run_server(c.args);
            EXPECT_EQ(r.signal, 0); // no socket
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.output, "");
            EXPECT_EQ(r.errors, c.line + "\n" + usage);
            if (with_file)
                EXPECT_EQ(settings(), existing);
            else
                EXPECT_TRUE(std::filesystem::is_empty(dir_));
        }
    }
}

// A settings.txt that is there but cannot be read may hold the operator's
// settings: the server starts nothing (a socket would kill it here) and
// settings mode writes nothing; both end with status 2, name the file and
// the reason, and leave it byte for byte as it was.
TEST_F(SettingsMode, AnUnreadableFileStopsTheStartAndIsNeverWrittenOver)
{
    const std::vector<std::string> runs[] = {
        {"qb_server"},
        {"qb_server", "--port", "6000"},
        {"qb_server", "--gen_settings"},
        {"qb_server", "--gen_settings", "--ip", "10.1.2.3", "--port", "81"},
    };
    const std::string text = "autosaveTicks 42\ndefaultConnect game.example:80\n";
    for (const UnreadableWay& way : UNREADABLE_WAYS) {
        for (const std::vector<std::string>& args : runs) {
            SCOPED_TRACE(std::string(way.what) + ": " + args.back());
            std::filesystem::remove_all(path("settings.txt"));
            write_text_file(path("settings.txt"), text);
            ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
            ASSERT_TRUE(unreadable_make(path("settings.txt"), way));
            std::string out = unprivileged_run([&args] {
                RunResult r = run_server(args);
                printf("exit %d, signal %d\n%s%s", r.exit_code, r.signal, r.output.c_str(), r.errors.c_str());
            });
            EXPECT_EQ(out, "exit 2, signal 0\nSettings: settings.txt cannot be read (" +
                               std::string(way.reason) +
                               "): it is kept as it is; make it readable or move it away, then start the "
                               "server again\n");
            EXPECT_EQ(read_text_file(unreadable_bytes_at(path("settings.txt"), way)), text);
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir_))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"settings.txt"});
        }
    }
}

// A port the server cannot listen on is a bad value of settings.txt like any
// other, with --port and without: the value before it (here the default)
// stands, and the command line's port still takes its place.
TEST_F(SettingsMode, APortOutside1To65535InTheFileIsABadValue)
{
    struct Case {
        std::string port;
        bool taken;
    };
    const Case cases[] = {
        {"99999", false}, {"abc", false}, {"0", false}, {"", false}, {"65535", true}, {"1", true},
    };
    for (const Case& c : cases) {
        for (bool with_port : {false, true}) {
            SCOPED_TRACE(":" + c.port + (with_port ? " --port 4567" : ""));
            write_text_file(path("settings.txt"),
                            "defaultConnect 10.1.2.3:" + c.port + "\nautosaveTicks 3\n");
            std::vector<std::string> args = {"qb_server", "--gen_settings"};
            if (with_port)
                args.insert(args.end(), {"--port", "4567"});
            RunResult r = run_server(args);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
            EXPECT_EQ(r.errors, "");
            EXPECT_NOT_CONTAINS(r.output, "invalid port");
            const std::string host = c.taken ? "10.1.2.3" : "127.0.0.1";
            const std::string port = with_port ? "4567" : c.taken ? c.port : "54000";
            if (c.taken)
                EXPECT_CONTAINS(r.output, "Settings: defaultConnect 10.1.2.3:" + c.port + "\n");
            else
                EXPECT_CONTAINS(r.output, "Error parsing settings: defaultConnect\n");
            std::string file = settings();
            EXPECT_EQ(setting_line(file, "defaultConnect"), "defaultConnect " + host + ":" + port);
            EXPECT_EQ(setting_line(file, "autosaveTicks"), "autosaveTicks 3");
        }
    }
}

// The port that --port gives is the one listened on, but the file's bad
// port is named all the same: the operator learns of it before a start
// without --port.
TEST(SettingsFileOfAServer, ABadPortInTheFileIsNamedWhenTheCommandLineGivesOne)
{
    TestFolder folder;
    write_text_file(folder.file("settings.txt"), "defaultConnect 127.0.0.1:99999\nautosaveTicks 300\n");
    ServerProcess server(&folder);
    ASSERT_NE(server.wait_for("Server: ready on port "), std::string::npos) << server.output;
    EXPECT_CONTAINS(server.output, "Error parsing settings: defaultConnect\nSettings: autosaveTicks 300\n");
    EXPECT_NOT_CONTAINS(server.output, "invalid port");
    EXPECT_TRUE(server.send_line("q"));
    EXPECT_EQ(server.wait_exit(), 0) << server.output;
}

// A container's first process always has pid 1: what an earlier run of the
// same pid left never stops settings.txt being written. A file it left is
// removed; a folder of that name is nothing a write left and stays.
TEST_F(SettingsMode, ALeftoverTemporaryOfTheServersOwnPidIsNoObstacle)
{
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        std::string leftover;
        RunResult r =
            run_server({"qb_server", "--gen_settings", "--ip", "10.1.2.3", "--port", "4567"}, [&](pid_t pid) {
                leftover = path("settings.txt.tmp." + std::to_string(pid) + ".0");
                if (folder)
                    std::filesystem::create_directory(leftover);
                else
                    write_text_file(leftover, "autosaveTicks 1\n");
            });
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "Saving settings\n");
        EXPECT_EQ(setting_line(settings(), "defaultConnect"), "defaultConnect 10.1.2.3:4567");
        EXPECT_EQ(line_count(settings()), 36);
        EXPECT_EQ(std::filesystem::is_directory(leftover), folder);
        EXPECT_EQ(std::filesystem::exists(leftover), folder);
        int entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            entries += entry.path() != leftover;
        EXPECT_EQ(entries, 1); // settings.txt, and no temporary of this run
    }
}

// Settings mode that could not place the file says so in its status, so a
// script that writes the settings before a start does not go on without
// them; a file that was there is left whole.
TEST_F(SettingsMode, AFileThatCannotBeWrittenEndsWithStatus1)
{
    const std::string text = "autosaveTicks 42\n";
    write_text_file(path("settings.txt"), text);
    ASSERT_EQ(chmod(path("settings.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    std::string out = unprivileged_run([] {
        RunResult r = run_server({"qb_server", "--gen_settings", "--port", "4567"});
        printf("exit %d, signal %d\n%s", r.exit_code, r.signal, r.output.c_str());
    });
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_CONTAINS(out, "exit 1, signal 0\n");
    EXPECT_CONTAINS(out, "failed to write file settings.txt.tmp.");
    EXPECT_CONTAINS(out, ": Permission denied\n");
    EXPECT_EQ(read_text_file(path("settings.txt")), text);
}
