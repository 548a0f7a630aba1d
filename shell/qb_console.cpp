// The operator's console on the main thread. Every command except quitting
// becomes a packet of connection 0 in the inbound queue, so it takes the same
// road as a client's packet; only connection 0 may send server commands and
// set the hour.
#include "shell/qb_app.h"
#include "shell/qb_timer.h"
#include "shell/qb_util.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

static const u64 CONSOLE_LINE_SIZE = 1024;

static bool console_is(const char* line, const char* word)
{
    return util_str_cmp(line, word) == 0;
}

static void console_inject(ServerApp* app, const PacketRecord& record)
{
    server_model_inject_packet(&app->model, &record);
}

static void console_server_command(ServerApp* app, u8 command, u32 id)
{
    PacketRecord r = {};
    r.type = PACKET_SCOMMAND;
    r.scommand.command = command;
    r.scommand.handle.kind = HANDLE_MIRBO;
    r.scommand.handle.id = id;
    console_inject(app, r);
}

// The rest after "mirbo ": a sub-command, or nothing at all.
static void console_mirbo(ServerApp* app, const char* rest)
{
    i32 id = 0;
    if (console_is(rest, "list") || console_is(rest, "l"))
        console_server_command(app, 0, 0);
    else if (console_is(rest, "birth") || console_is(rest, "b"))
        console_server_command(app, 1, 0);
    else if (util_str_parse_word_int(rest, "kill", &id) || util_str_parse_word_int(rest, "k", &id))
        console_server_command(app, 2, (u32)id);
}

// The hour as the clients know it: the number read as a 64-bit unsigned
// value, modulo 12 (so -1 is hour 3).
static u8 console_hour_of(i32 n)
{
    return (u8)((u64)(i64)n % 12);
}

static void console_command(ServerApp* app, const char* line)
{
    i32 n = 0;
    const char* rest = nullptr;
    if (console_is(line, "s") || console_is(line, "save")) {
        PacketRecord r = {};
        r.type = PACKET_SAVE;
        console_inject(app, r);
    } else if (util_str_parse_word_int(line, "hour", &n)) {
        PacketRecord r = {};
        r.type = PACKET_HOUR;
        r.hour.hour = console_hour_of(n);
        r.hour.count = 0;
        console_inject(app, r);
    } else if (util_str_parse_word_rest(line, "mirbo", &rest)) {
        console_mirbo(app, rest);
    } else {
        printf("command unrecognized\n");
        fflush(stdout);
    }
}

// Cuts the line at its first NUL, LF or CR.
static void console_cut_line(char* line)
{
    line[strcspn(line, "\r\n")] = 0;
}

void app_console_loop(ServerApp* app)
{
    char line[CONSOLE_LINE_SIZE];
    bool prompt = true;
    for (;;) {
        time_hook();
        if (prompt) {
            printf("command (q to quit): ");
            fflush(stdout);
        }
        if (!fgets(line, sizeof(line), stdin)) {
            // Input has ended (or failed): the server keeps running. The
            // prompt waits for input to come back instead of filling the log
            // a thousand times a second.
            clearerr(stdin);
            prompt = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        prompt = true;
        console_cut_line(line);
        if (console_is(line, "q") || console_is(line, "quit") || console_is(line, "exit"))
            return;
        console_command(app, line);
    }
}
