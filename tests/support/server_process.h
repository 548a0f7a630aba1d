// The server program as a child process in a working directory of its own,
// its standard input and output through pipes: shared by the console tests
// and the load tools that start the real binary. QB_SERVER_PATH names the
// binary (the build passes it).
#pragma once

#include "base/qb_types.h"
#include "net/qb_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Generous: the server generates its start area first, and CI may run the
// sanitizers on two cores.
static const int SERVER_PROCESS_WAIT_MS = 120000;

// Where the server's standard output and error go: an unnamed pipe, or a
// named one ("server-output.fifo" in its working directory), which a reader
// that closed it can open again, as a log shipper that restarts does.
enum ServerOutput {
    SERVER_OUTPUT_PIPE,
    SERVER_OUTPUT_NAMED_PIPE,
};

// The signals as the server program finds them at its start, bit n - 1 for
// signal n. By default as a shell leaves them: SIGINT, SIGTERM, SIGHUP and
// SIGPIPE with their default action and not blocked, whatever the test
// runner set.
struct ServerSignalStart {
    // Blocked from the fork on, as a program whose threads block signals
    // passes them on to what it starts: a signal sent at any moment after
    // the spawn waits for the server's own code.
    u64 blocked = 0;
    // Ignored, as nohup leaves SIGHUP.
    u64 ignored = 0;
    // Sent by the child to itself before it becomes the server, and held
    // there by the block: a signal that came before the program's first
    // step. 0 for none.
    int pending = 0;
};

// A fresh working directory, removed with all it holds.
struct TestFolder {
    std::string path;

    TestFolder()
    {
        char pattern[] = "/tmp/qb_server_process_XXXXXX";
        path = mkdtemp(pattern) ? pattern : "";
    }
    ~TestFolder()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    std::string file(const std::string& name) const
    {
        return path + "/" + name;
    }
};

// The server in a working directory (a fresh one unless given), listening on
// a port (unless one is given, the one the system picks, known once the
// ready line has been read), with further arguments when given. It starts as
// from a shell unless told otherwise: the stop signals and SIGPIPE have their
// default action and are not blocked, whatever the test runner set.
class ServerProcess {
  public:
    std::string port;
    std::string output;
    int exit_signal = 0; // the signal that ended the process, once wait_exit saw it end

    explicit ServerProcess(const TestFolder* folder = nullptr, const std::string& port_text = "",
                           const std::vector<std::string>& more_args = {},
                           ServerOutput output_kind = SERVER_OUTPUT_PIPE,
                           const ServerSignalStart& signals = {})
    {
        if (!folder) {
            own_folder = std::make_unique<TestFolder>();
            folder = own_folder.get();
        }
        dir = folder->path;
        port = port_text;
        int in[2], out[2];
        if (pipe(in) != 0 || !open_output(output_kind, out))
            return;
        // The fork's own thread only, and only until the child has its
        // mask: the test runner's other threads are not touched.
        sigset_t blocked = signal_set(signals.blocked);
        sigset_t runner_mask;
        pthread_sigmask(SIG_BLOCK, &blocked, &runner_mask);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            start_signals(signals);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::vector<std::string> args = {QB_SERVER_PATH, "--port", port.empty() ? SERVER_ANY_PORT : port};
            args.insert(args.end(), more_args.begin(), more_args.end());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(QB_SERVER_PATH, argv.data());
            _exit(127);
        }
        pthread_sigmask(SIG_SETMASK, &runner_mask, nullptr);
        close(in[0]);
        close(out[1]);
        to_server = in[1];
        from_server = out[0];
        fcntl(from_server, F_SETFL, O_NONBLOCK);
    }

    ~ServerProcess()
    {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close_input();
        if (from_server >= 0)
            close(from_server);
    }

    // False when the line could not be written whole.
    bool send_line(const std::string& line)
    {
        std::string text = line + "\n";
        return write(to_server, text.data(), text.size()) == (ssize_t)text.size();
    }

    void close_input()
    {
        if (to_server >= 0)
            close(to_server);
        to_server = -1;
    }

    // The reader of the server's output goes away: its next line finds no
    // reader (EPIPE).
    void close_output()
    {
        if (from_server >= 0)
            close(from_server);
        from_server = -1;
    }

    // A named pipe's reader comes back: what the server writes from now on
    // is read again. False when it could not be opened.
    bool reopen_output()
    {
        if (fifo.empty() || from_server >= 0)
            return false;
        from_server = open_fifo_reader();
        return from_server >= 0;
    }

    // Reads until the output holds the text after position from; returns
    // its position or npos on time-out.
    u64 wait_for(const std::string& text, u64 from = 0, int timeout_ms = SERVER_PROCESS_WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            u64 at = output.find(text, from);
            if (at != std::string::npos)
                return at;
            if (std::chrono::steady_clock::now() > end || !read_some(20))
                return std::string::npos;
        }
    }

    // Waits for the process to end; its exit code, or -1.
    int wait_exit(int timeout_ms = SERVER_PROCESS_WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            read_some(10);
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                exit_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                read_rest();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

    // Waits for the process to end without reading its output, as a
    // reader that stalls does; its exit code, or -1.
    int wait_exit_unread(int timeout_ms = SERVER_PROCESS_WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                exit_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

    bool running()
    {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    void signal(int number)
    {
        kill(pid, number);
    }

    // How often the main thread has gone to sleep so far.
    u64 main_thread_sleeps()
    {
        return proc_number("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status",
                           "voluntary_ctxt_switches: %llu");
    }

    // How many writes the server's thread of that name (as the kernel keeps
    // it, 15 characters) has made so far, failed ones included; 0 when there
    // is no such thread.
    u64 thread_writes(const std::string& name)
    {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            FILE* comm = fopen((task.path().string() + "/comm").c_str(), "r");
            char text[64] = {};
            bool named = comm && fgets(text, sizeof(text), comm) && name.substr(0, 15) + "\n" == text;
            if (comm)
                fclose(comm);
            if (named)
                return proc_number(task.path().string() + "/io", "syscw: %llu");
        }
        return 0;
    }

    // The signals the server has a handler for now (SigCgt of its status),
    // bit n - 1 for signal n; 0 when it cannot be read.
    u64 caught_signals()
    {
        return proc_number("/proc/" + std::to_string(pid) + "/status", "SigCgt: %llx");
    }

    // The signals its main thread blocks now (SigBlk), as caught_signals.
    u64 blocked_signals()
    {
        return proc_number("/proc/" + std::to_string(pid) + "/status", "SigBlk: %llx");
    }

    // Whether the child is the server program yet: false while it is still
    // the test's fork, before its exec.
    bool runs_the_server_program() const
    {
        std::error_code error;
        std::filesystem::path exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        return !error && exe == std::filesystem::canonical(QB_SERVER_PATH, error);
    }

    // The child's process id, for reading its /proc entries.
    pid_t process_id() const
    {
        return pid;
    }

    // Reads what the output holds within the time into output; false once
    // the output has ended. A caller that waits on something else calls it
    // now and then, so that a chatty server never blocks on a full pipe.
    bool read_some(int timeout_ms)
    {
        pollfd p = {from_server, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return true;
        char buffer[4096];
        ssize_t n = read(from_server, buffer, sizeof(buffer));
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        output.append(buffer, (u64)n);
        learn_port();
        return true;
    }

  private:
    // The number of the first line of a /proc file that the format (one
    // unsigned long long) reads; 0 when there is none.
    static u64 proc_number(const std::string& path, const char* format)
    {
        FILE* f = fopen(path.c_str(), "r");
        if (!f)
            return 0;
        char text[256];
        unsigned long long n = 0;
        while (fgets(text, sizeof(text), f)) {
            if (sscanf(text, format, &n) == 1)
                break;
        }
        fclose(f);
        return n;
    }

    std::unique_ptr<TestFolder> own_folder;
    std::string dir;
    std::string fifo; // the named pipe's path, for SERVER_OUTPUT_NAMED_PIPE
    pid_t pid = -1;
    int to_server = -1;
    int from_server = -1;
    bool exited = false;

    // What the output still holds once the process has ended: up to the end
    // of the pipe, or of what the named pipe holds (the test's end keeps it
    // open for writing).
    void read_rest()
    {
        u64 before = 0;
        do {
            before = output.size();
        } while (from_server >= 0 && read_some(10) && output.size() != before);
    }

    // Read and write ends of the output as pipe() gives them.
    bool open_output(ServerOutput kind, int* ends)
    {
        if (kind == SERVER_OUTPUT_PIPE)
            return pipe(ends) == 0;
        fifo = dir + "/server-output.fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return false;
        ends[0] = open_fifo_reader();
        ends[1] = open(fifo.c_str(), O_WRONLY);
        return ends[0] >= 0 && ends[1] >= 0;
    }

    // Read and write access at once: the test's end never reads an end of
    // file while the server has not opened its own, and the server's writes
    // still find no reader once it is closed.
    int open_fifo_reader() const
    {
        return open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    }

    static bool has_signal(u64 mask, int number)
    {
        return (mask >> (number - 1)) & 1;
    }

    static sigset_t signal_set(u64 mask)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int number = 1; number <= 64; number++) {
            if (has_signal(mask, number))
                sigaddset(&set, number);
        }
        return set;
    }

    // In the child, before its exec. The signals to be blocked were so from
    // the fork on and are never unblocked here: a signal sent meanwhile
    // waits for the server.
    static void start_signals(const ServerSignalStart& signals)
    {
        sigset_t unblocked;
        sigemptyset(&unblocked);
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            ::signal(number, has_signal(signals.ignored, number) ? SIG_IGN : SIG_DFL);
            if (!has_signal(signals.blocked, number))
                sigaddset(&unblocked, number);
        }
        sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
        if (signals.pending != 0)
            kill(getpid(), signals.pending);
    }

    // A server asked for any port names the one it got in its ready line.
    void learn_port()
    {
        const std::string ready = "Server: ready on port ";
        u64 at = output.find(ready);
        u64 end = at == std::string::npos ? at : output.find(',', at);
        if (port.empty() && end != std::string::npos)
            port = output.substr(at + ready.size(), end - at - ready.size());
    }
};
