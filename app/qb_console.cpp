// The operator's console on the main thread. Every command except quitting
// becomes a packet of connection 0 in the inbound queue, so it takes the same
// road as a client's packet; only connection 0 may send server commands and
// set the hour. Once a client's quit has ended the model thread, a save runs
// on this thread instead and the other commands are dropped. SIGINT quits as
// "q" does, once the lines already written have run; SIGTERM and SIGHUP
// likewise, and the teardown then saves.
#include "app/qb_app.h"
#include "base/qb_log.h"
#include "base/qb_timer.h"
#include "base/qb_util.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const u64 CONSOLE_LINE_SIZE = 1024;

// ---------------------------------------------------------------------------
// Stop signals. The handler does no work: it writes the signal's number into
// a pipe the console waits on, and gives the signals it catches their default
// action back (a hangup after a hangup stays ignored), so that a second one
// ends the process at once.

static std::atomic<int> gconsole_stop_write_fd{-1};
static int gconsole_stop_read_fd = -1;

static void console_on_stop_signal(int number);

// A signal this handler catches gets the action; one the process was started
// with ignored is left so. Async-signal-safe.
static void console_release_signal(int number, void (*action)(int))
{
    struct sigaction current = {};
    if (sigaction(number, nullptr, &current) != 0 || current.sa_handler != console_on_stop_signal)
        return;
    struct sigaction next = {};
    next.sa_handler = action;
    sigemptyset(&next.sa_mask);
    sigaction(number, &next, nullptr);
}

static void console_on_stop_signal(int number)
{
    int saved = errno;
    console_release_signal(SIGINT, SIG_DFL);
    console_release_signal(SIGTERM, SIG_DFL);
    console_release_signal(SIGHUP, number == SIGHUP ? SIG_IGN : SIG_DFL);
    u8 byte = (u8)number;
    ssize_t written = write(gconsole_stop_write_fd.load(), &byte, 1);
    (void)written; // a full pipe already wakes the console
    errno = saved;
}

static sigset_t console_stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void app_hold_stop_signals()
{
    sigset_t set = console_stop_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void app_release_stop_signals()
{
    sigset_t set = console_stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void app_console_catch_stop_signals()
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        UTIL_ERROR("qb_console", "pipe failed err#%d", errno);
        // Without handlers a stop signal still ends the process, by its
        // default action, rather than waiting blocked for ever.
        app_release_stop_signals();
        return;
    }
    gconsole_stop_read_fd = fds[0];
    gconsole_stop_write_fd.store(fds[1]);
    struct sigaction action = {};
    action.sa_handler = console_on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The other threads' calls go on as if nothing had happened.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Started under nohup, the server is meant to outlive its terminal.
    struct sigaction hangup = {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    app_release_stop_signals();
}

// What the first stop signal asks of the teardown; APP_STOP_QUIT while none
// has come (the pipe is read without waiting).
static AppStop console_stop_of_signal()
{
    u8 number = 0;
    if (gconsole_stop_read_fd < 0 || read(gconsole_stop_read_fd, &number, 1) != 1)
        return APP_STOP_QUIT;
    return number == SIGTERM || number == SIGHUP ? APP_STOP_SAVE : APP_STOP_QUIT;
}

// ---------------------------------------------------------------------------
// Commands

static bool console_is(const char* line, const char* word)
{
    return util_str_cmp(line, word) == 0;
}

static void console_inject(ServerApp* app, const PacketRecord& record)
{
    server_model_inject_packet(&app->model, &record);
}

static void console_server_command(ServerApp* app, ServerCommand command, u32 id)
{
    PacketRecord r = {};
    r.type = PACKET_SCOMMAND;
    r.scommand.command = command;
    r.scommand.handle.kind = HANDLE_MIRBO;
    r.scommand.handle.id = id;
    console_inject(app, r);
}

static void console_print(const char* text)
{
    log_line("%s", text);
}

// A whole argument as a decimal number: an optional '-' followed by a digit
// 1 to 9, then digits and nothing after them, within 64 bits. A mistyped
// number must not become a command for some other value.
static bool console_parse_number(const char* text, i64* out)
{
    bool negative = text[0] == '-';
    const char* p = negative ? text + 1 : text;
    if (*p == 0 || (negative && *p == '0'))
        return false;
    u64 limit = negative ? (u64)INT64_MAX + 1 : (u64)INT64_MAX;
    u64 value = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        u64 digit = (u64)(*p - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = negative ? (i64)(0 - value) : (i64)value;
    return true;
}

// The number after "word ": false when the text is not the word, one or
// more spaces and a whole number.
static bool console_parse_word_number(const char* text, const char* word, i64* out)
{
    const char* rest = nullptr;
    return util_str_parse_word_rest(text, word, &rest) && console_parse_number(rest, out);
}

// A mirbo id as typed: negative numbers are taken as their unsigned 32-bit
// value, as the clients count; a number no id can be is refused.
static bool console_parse_id(const char* text, const char* word, u32* out)
{
    i64 n = 0;
    if (!console_parse_word_number(text, word, &n) || n < INT32_MIN || n > (i64)UINT32_MAX)
        return false;
    *out = (u32)n;
    return true;
}

// The rest after "mirbo ": a sub-command; false for anything else.
static bool console_mirbo(ServerApp* app, const char* rest)
{
    u32 id = 0;
    if (console_is(rest, "list") || console_is(rest, "l"))
        console_server_command(app, SERVER_COMMAND_MIRBO_LIST, 0);
    else if (console_is(rest, "birth") || console_is(rest, "b"))
        console_server_command(app, SERVER_COMMAND_MIRBO_ADD, 0);
    else if (console_parse_id(rest, "kill", &id) || console_parse_id(rest, "k", &id))
        console_server_command(app, SERVER_COMMAND_MIRBO_REMOVE, id);
    else
        return false;
    return true;
}

// The hour as the clients know it: the number read as a 64-bit unsigned
// value, modulo 12 (so -1 is hour 3).
static u8 console_hour_of(i64 n)
{
    return (u8)((u64)n % 12);
}

// A mistake changes nothing and is answered: an unknown word or a number
// that does not parse is "command unrecognized".
static void console_command(ServerApp* app, const char* line)
{
    i64 n = 0;
    const char* rest = nullptr;
    if (console_is(line, "s") || console_is(line, "save")) {
        // After a client's quit the world is still there to be saved.
        if (server_model_save_ended(&app->model))
            return;
        PacketRecord r = {};
        r.type = PACKET_SAVE;
        console_inject(app, r);
    } else if (console_parse_word_number(line, "hour", &n)) {
        PacketRecord r = {};
        r.type = PACKET_HOUR;
        r.hour.hour = console_hour_of(n);
        r.hour.count = 0;
        console_inject(app, r);
    } else if (!util_str_parse_word_rest(line, "mirbo", &rest) || !console_mirbo(app, rest)) {
        console_print("command unrecognized");
    }
}

// ---------------------------------------------------------------------------
// Input: whole lines of at most 1,023 characters from standard input, read
// without stdio so that the wait can include the stop pipe.

struct ConsoleInput {
    char bytes[CONSOLE_LINE_SIZE]; // a line and its end, or its first part
    u64 fill;
    u8 too_long; // the line being read is dropped up to its end
    u8 ended;
    // A stop signal has come: the lines that were readable then still run
    // (a stop script writes its save just before it signals), and no more.
    u8 stopping;
    u64 stop_bytes; // of those, still to be read
};

// Takes the next whole line out of what was read, cut at its first NUL, LF
// or CR. A line longer than the buffer is dropped whole, with one message.
static bool console_take_line(ConsoleInput* in, char* line)
{
    for (;;) {
        char* end = (char*)memchr(in->bytes, '\n', in->fill);
        if (!end) {
            if (in->fill < CONSOLE_LINE_SIZE)
                return false;
            if (!in->too_long)
                console_print("command too long");
            in->too_long = 1;
            in->fill = 0;
            return false;
        }
        u64 length = (u64)(end - in->bytes);
        bool dropped = in->too_long;
        if (!dropped) {
            memcpy(line, in->bytes, length);
            line[length] = 0;
        }
        in->too_long = 0;
        in->fill -= length + 1;
        memmove(in->bytes, end + 1, in->fill);
        if (!dropped) {
            line[strcspn(line, "\r")] = 0;
            return true;
        }
    }
}

// The last line when input ends without a line end.
static bool console_take_last_line(ConsoleInput* in, char* line)
{
    bool some = in->fill > 0 && !in->too_long;
    if (some) {
        memcpy(line, in->bytes, in->fill);
        line[in->fill] = 0;
        line[strcspn(line, "\r")] = 0;
    }
    in->fill = 0;
    return some;
}

enum ConsoleWait : u8 {
    CONSOLE_INPUT,
    CONSOLE_STOP,
};

// Waits, without a time-out, for input (unless it has ended) or a stop
// signal.
static ConsoleWait console_wait(const ConsoleInput* in)
{
    for (;;) {
        pollfd fds[2] = {{gconsole_stop_read_fd, POLLIN, 0}, {in->ended ? -1 : 0, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR)
            return CONSOLE_STOP; // nothing left to wait on
        if (fds[0].revents)
            return CONSOLE_STOP;
        if (fds[1].revents)
            return CONSOLE_INPUT;
    }
}

enum ConsoleRead : u8 {
    CONSOLE_LINE,
    CONSOLE_QUIT,
};

// Reads at most limit bytes of standard input into the buffer, which has
// room (console_take_line leaves it so); the count read.
static u64 console_read_input(ConsoleInput* in, u64 limit)
{
    u64 room = CONSOLE_LINE_SIZE - in->fill;
    ssize_t n = read(0, in->bytes + in->fill, room < limit ? room : limit);
    if (n > 0) {
        in->fill += (u64)n;
        return (u64)n;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN))
        in->ended = 1;
    return 0;
}

// What standard input holds at the stop signal, counted so that a writer
// that goes on cannot keep the console from quitting.
static void console_begin_stop(ConsoleInput* in)
{
    int readable = 0;
    in->stopping = 1;
    in->stop_bytes = !in->ended && ioctl(0, FIONREAD, &readable) == 0 && readable > 0 ? (u64)readable : 0;
}

// Whether standard input can be read without waiting.
static bool console_input_ready()
{
    pollfd fd = {0, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
}

// After the stop signal: what was readable then, read without waiting.
static bool console_read_before_stop(ConsoleInput* in)
{
    if (in->ended || in->stop_bytes == 0 || !console_input_ready())
        return false;
    in->stop_bytes -= console_read_input(in, in->stop_bytes);
    return true;
}

// The next line; when input has ended the console waits for the stop
// signal instead of polling.
static ConsoleRead console_read_line(ConsoleInput* in, char* line)
{
    for (;;) {
        if (console_take_line(in, line))
            return CONSOLE_LINE;
        if (in->ended && console_take_last_line(in, line))
            return CONSOLE_LINE;
        if (in->stopping) {
            if (!console_read_before_stop(in))
                return CONSOLE_QUIT;
        } else if (console_wait(in) == CONSOLE_STOP) {
            console_begin_stop(in);
        } else {
            console_read_input(in, CONSOLE_LINE_SIZE);
        }
    }
}

AppStop app_console_loop(ServerApp* app)
{
    ConsoleInput in = {};
    char line[CONSOLE_LINE_SIZE];
    for (;;) {
        time_hook();
        if (!in.ended) {
            log_text("command (q to quit): ");
        }
        if (console_read_line(&in, line) == CONSOLE_QUIT)
            break;
        if (console_is(line, "q") || console_is(line, "quit") || console_is(line, "exit"))
            break;
        console_command(app, line);
    }
    // A quit line among those a stop signal let run still stops as the
    // signal asked.
    return console_stop_of_signal();
}
