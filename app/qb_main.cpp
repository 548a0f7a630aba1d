// Process entry: settings mode ("--gen_settings") writes settings.txt and
// ends; otherwise the one ServerApp is created, run and destroyed. A command
// line with a mistake starts nothing and writes nothing.
// Exit statuses: 0 done (a stop by SIGTERM or SIGHUP saved the world first);
// 1 the server could not listen or the load refused the save folder (or
// memory ran out), or settings mode could not write settings.txt; 2 a command
// line with a mistake, or a settings.txt that is there but cannot be read (in
// settings mode too: it is never written over); 3 a stop by SIGTERM or SIGHUP
// whose save failed (APP_EXIT_STOP_SAVE_FAILED).
#include "app/qb_app.h"
#include "base/qb_util.h"
#include "net/qb_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

// Exit status of a command line that could not be used.
static const int MAIN_EXIT_USAGE = 2;
// Exit status of settings mode when settings.txt could not be written.
static const int MAIN_EXIT_SETTINGS_NOT_WRITTEN = 1;

static const char MAIN_USAGE[] =
    "usage: qb_server [--port N] [--max-sectors N] [--gen_settings [--ip HOST] [--port N]]\n"
    "  --port N        listen on TCP port N (1 to 65535; 0: a free one, named in the ready line), not on\n"
    "                  the port of defaultConnect in settings.txt\n"
    "  --max-sectors N keep at most N terrain sectors (2 MiB each, N at least 256) in memory; by default\n"
    "                  a quarter of the physical memory, at least 256; never more than 4096\n"
    "  --ip HOST       with --gen_settings: the host part of defaultConnect\n"
    "  --gen_settings  write settings.txt (defaultConnect from --ip and --port) and exit\n"
    "  -h, --help      print this text and exit\n";

static_assert(CHUNK_GRAPH_MAX_SECTORS == 4096, "the usage names the chunk store's cap");

struct CommandLine {
    bool gen_settings;
    bool help;
    const char* ip;
    const char* port;
    const char* max_sectors;
    u64 sector_budget; // from max_sectors, 0 when not given
};

// The line for an argument that cannot be used, then the usage, on stderr.
static void main_refuse(const char* format, const char* argument)
{
    fprintf(stderr, format, argument);
    fprintf(stderr, "\n%s", MAIN_USAGE);
    fflush(stderr);
}

static bool main_is_option(const char* argument, const char* option)
{
    return strcmp(argument, option) == 0;
}

// A port to listen on: 1..65535, or 0 for one the system picks (the ready
// line names it). Settings mode writes the port clients are to be told, so
// there it must be one that settings.txt takes back.
static bool main_port_is_valid(const char* port, const CommandLine& cl)
{
    if (config_parse_port(port, util_str_len(port)) != 0)
        return true;
    return !cl.gen_settings && strcmp(port, SERVER_ANY_PORT) == 0;
}

// A host that the settings file could not read back: its tokens end at
// whitespace, and defaultConnect ends its host at the first ':'.
static bool main_host_is_valid(const char* host)
{
    u64 length = util_str_len(host);
    return util_str_find_space(host, (i64)length) < 0 && !strchr(host, ':');
}

// The budget of resident sectors: decimal digits only, at least the default's
// minimum (below it a new world's start area alone can fill the store, and
// every new sector is refused).
static bool main_parse_sector_budget(const char* text, u64* out)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || value < SERVER_MODEL_MIN_SECTOR_BUDGET)
        return false;
    *out = (u64)value;
    return true;
}

// Every argument counts, the program path included (it may itself be an
// option); "--ip" and "--port" take the next argument, and a later one wins.
// False, with the reason and the usage printed, for an argument that is no
// option, an option without its value, or a value that cannot be used.
static bool main_parse_command_line(int argc, char** argv, CommandLine* cl)
{
    *cl = {};
    for (int i = 0; i < argc; i++) {
        const char* a = argv[i];
        if (main_is_option(a, "--gen_settings")) {
            cl->gen_settings = true;
        } else if (main_is_option(a, "-h") || main_is_option(a, "--help")) {
            cl->help = true;
        } else if (main_is_option(a, "--ip") || main_is_option(a, "--port") ||
                   main_is_option(a, "--max-sectors")) {
            if (i + 1 >= argc) {
                main_refuse("missing value for %s", a);
                return false;
            }
            const char** value = main_is_option(a, "--ip")     ? &cl->ip
                                 : main_is_option(a, "--port") ? &cl->port
                                                               : &cl->max_sectors;
            *value = argv[++i];
        } else if (i > 0) {
            main_refuse("unknown argument %s", a);
            return false;
        }
    }
    if (cl->port && !main_port_is_valid(cl->port, *cl)) {
        main_refuse("invalid port %s", cl->port);
        return false;
    }
    if (cl->ip && !main_host_is_valid(cl->ip)) {
        main_refuse("invalid ip %s", cl->ip);
        return false;
    }
    if (cl->max_sectors && !main_parse_sector_budget(cl->max_sectors, &cl->sector_budget)) {
        main_refuse("invalid sector budget %s", cl->max_sectors);
        return false;
    }
    return true;
}

// Puts the command line's host and port into defaultConnect; false when a
// part or the whole would not fit its 256-byte field.
static bool main_apply_connect(AppConfig* cfg, const char* ip, const char* port)
{
    const u64 max_len = CONFIG_TEXT_SIZE - 1;
    u64 host_len = ip ? util_str_len(ip) : cfg->host_len;
    u64 port_len = port ? util_str_len(port) : cfg->port_len;
    if (host_len > max_len || port_len > max_len || host_len + 1 + port_len > max_len)
        return false;
    if (ip)
        cfg->host_len = util_str_copy(cfg->host, ip);
    if (port)
        cfg->port_len = util_str_copy(cfg->port, port);
    config_join_connect(cfg);
    return true;
}

static int main_gen_settings(const CommandLine& cl)
{
    AppConfig* cfg = (AppConfig*)calloc(1, sizeof(AppConfig));
    if (!cfg)
        exit(1);
    // A file that could not be read may hold the operator's settings:
    // writing it from the defaults would lose them.
    if (config_init(cfg, CONFIG_MISSING_KEEP) == CONFIG_FILE_UNREADABLE) {
        free(cfg);
        return APP_EXIT_SETTINGS_UNREADABLE;
    }
    if ((cl.ip || cl.port) && !main_apply_connect(cfg, cl.ip, cl.port)) {
        main_refuse("%s", "Error parsing arguments: --ip/--port value too long");
        free(cfg);
        return MAIN_EXIT_USAGE;
    }
    // An operator's script must not take an unwritten file for its settings.
    bool written = config_save(cfg, nullptr);
    free(cfg);
    return written ? 0 : MAIN_EXIT_SETTINGS_NOT_WRITTEN;
}

// A process started with standard input, output or error closed (a unit
// without a console, "<&-", ">&-") would hand that number to the next file
// or socket it opens, and the log would be written into a save file or to a
// client. Each one closed is held by /dev/null instead.
static void main_hold_standard_files()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", O_RDWR);
        if (held != fd)
            exit(1); // the lowest free number is fd: nothing else can take it
    }
}

// A stop signal in the first milliseconds of a start (a supervisor that
// stops the server it has just started) would otherwise end it by its
// default action until app_run's handlers are in place. Held from the first
// code of the program's own, before its static initialisers; only the
// dynamic loader's mapping and the shared libraries' initialisers come
// before.
__attribute__((constructor(101))) static void main_hold_stop_signals()
{
    app_hold_stop_signals();
}

int main(int argc, char** argv)
{
    main_hold_standard_files();
    CommandLine cl;
    const bool usable = main_parse_command_line(argc, argv, &cl);
    // Only a server stops in order. The usage and settings mode end by a
    // stop signal's default action, as any program does, also by one that
    // came while it was held.
    if (!usable || cl.help || cl.gen_settings)
        app_release_stop_signals();
    if (!usable)
        return MAIN_EXIT_USAGE;
    if (cl.help) {
        // Nothing runs yet, nor the log's writer: the usage goes out through
        // stdio, as the refusals' does on stderr.
        fputs(MAIN_USAGE, stdout);
        return 0;
    }
    if (cl.gen_settings)
        return main_gen_settings(cl);
    ServerApp* app = (ServerApp*)calloc(1, sizeof(ServerApp));
    if (!app)
        exit(1);
    app_init(app);
    if (cl.sector_budget > 0)
        app->model.sector_limit = cl.sector_budget;
    gapp = app;
    int status = app_run(app, cl.ip, cl.port);
    app_free(app);
    gapp = nullptr;
    free(app);
    return status;
}
