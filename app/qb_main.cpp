// Process entry: settings mode ("--gen_settings") writes settings.txt and
// ends; otherwise the one ServerApp is created, run and destroyed.
#include "app/qb_app.h"
#include "base/qb_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct CommandLine {
    bool gen_settings;
    const char* ip;
    const char* port;
};

// Every argument counts, the program path included; "--ip" and "--port"
// take the next argument, and a later one wins.
static CommandLine main_parse_command_line(int argc, char** argv)
{
    CommandLine cl = {};
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--gen_settings") == 0) {
            cl.gen_settings = true;
        } else if (strcmp(argv[i], "--ip") == 0) {
            if (i + 1 < argc)
                cl.ip = argv[++i];
        } else if (strcmp(argv[i], "--port") == 0) {
            if (i + 1 < argc)
                cl.port = argv[++i];
        }
    }
    return cl;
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
    char* out = cfg->default_connect;
    memcpy(out, cfg->host, cfg->host_len);
    out[cfg->host_len] = ':';
    memcpy(out + cfg->host_len + 1, cfg->port, cfg->port_len);
    cfg->default_connect_len = cfg->host_len + 1 + cfg->port_len;
    out[cfg->default_connect_len] = 0;
    return true;
}

static int main_gen_settings(const CommandLine& cl)
{
    AppConfig* cfg = (AppConfig*)calloc(1, sizeof(AppConfig));
    if (!cfg)
        exit(1);
    config_init(cfg, false);
    if (cl.ip || cl.port) {
        if (!main_apply_connect(cfg, cl.ip, cl.port)) {
            printf("Error parsing arguments: --ip/--port value too long");
            printf("\n");
            fflush(stdout);
            free(cfg);
            return 1;
        }
    }
    config_save(cfg, nullptr);
    free(cfg);
    return 0;
}

int main(int argc, char** argv)
{
    CommandLine cl = main_parse_command_line(argc, argv);
    if (cl.gen_settings)
        return main_gen_settings(cl);
    ServerApp* app = (ServerApp*)calloc(1, sizeof(ServerApp));
    if (!app)
        exit(1);
    app_init(app);
    gapp = app;
    int status = app_run(app, cl.ip, cl.port);
    app_free(app);
    gapp = nullptr;
    free(app);
    return status;
}
