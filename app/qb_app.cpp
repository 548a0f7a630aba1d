#include "app/qb_app.h"

#include "base/qb_log.h"
#include "base/qb_util.h"
#include "save/qb_server_save_file.h"
#include "voxel/qb_voxel_types.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

ServerApp* gapp = nullptr;

void app_init(ServerApp* app)
{
    wake_signal_init(&app->wake);
    server_construct(&app->server);
    server_model_construct(&app->model);
}

void app_free(ServerApp* app)
{
    // Destroying a running thread's records would leave it on freed memory.
    if (app->model.thread.joinable() || app->server.thread.joinable())
        abort();
    server_model_destroy(&app->model);
    server_destroy(&app->server);
    wake_signal_free(&app->wake);
    free(app->exe_dir);
    app->exe_dir = nullptr;
}

bool app_start_server(ServerApp* app, const char* port)
{
    server_init(&app->server, port, &app->wake);
    server_start(&app->server);
    // A server nobody can reach must not load, run or save a world: the
    // save folder may well be that of the server that holds the port.
    if (!server_wait_listening(&app->server))
        return false;
    // A save folder the load refused is served to no client.
    return server_model_init(&app->model, &app->server, &app->wake, &app->config, &app->scratch_b);
}

bool app_start(ServerApp* app, const char* port)
{
    voxel_types_init();
    if (config_init(&app->config, CONFIG_MISSING_WRITE_DEFAULTS) == CONFIG_FILE_UNREADABLE)
        return false;
    free(app->exe_dir);
    config_exe_dir(&app->exe_dir);
    net_startup(&app->net);
    return app_start_server(app, port ? port : app->config.port);
}

static bool app_server_exists(const ServerApp* app)
{
    return app->server.state.load() != SERVER_STATE_NONE;
}

// The model is started only once the server listens.
static bool app_model_exists(const ServerApp* app)
{
    return gservermodel == &app->model;
}

void app_stop(ServerApp* app, AppStop stop)
{
    if (!app_server_exists(app))
        return;
    if (app_model_exists(app))
        server_model_request_quit(&app->model, stop == APP_STOP_SAVE ? SERVER_MODEL_QUIT_KEEP_WORLD
                                                                     : SERVER_MODEL_QUIT_DROP_WORLD);
    server_request_stop(&app->server);
}

bool app_shutdown(ServerApp* app, bool save)
{
    bool saved = !save;
    if (app_server_exists(app)) {
        if (app_model_exists(app))
            saved = server_model_stop(&app->model, save);
        server_shutdown(&app->server);
    }
    net_cleanup(&app->net);
    config_shutdown(&app->config);
    return saved;
}

// What the operator needs before the first command: where clients connect,
// which world runs, how much terrain it keeps and generates at once, and
// whether its saves can succeed at all.
static void app_report_ready(const ServerApp* app)
{
    const ServerModel& model = app->model;
    const World& world = model.world;
    unsigned long long seed = world.procgen.seed;
    // The world's part first, so that the line goes out as one piece: the
    // model thread may be printing already. The loaded name (the save
    // folder's or its world file's) and the numbers fit well within it.
    char which[160];
    if (const char* from = model.save_man.loaded_from)
        snprintf(which, sizeof(which), "world loaded from %s (seed %llu, mirbos %llu, regions %llu)", from,
                 seed, (unsigned long long)world.mirbo_man.mirbos.count,
                 (unsigned long long)world.chunk_graph.region_count);
    else
        snprintf(which, sizeof(which), "new world (seed %llu)", seed);
    log_line("Server: ready on port %u, %s, sector budget %llu, %u generator workers", app->server.port,
             which, (unsigned long long)server_model_sector_budget(&model), model.generator_workers);
    bool folder = util_dir_exists(SAVE_FOLDER);
    if (!folder && util_path_exists(SAVE_FOLDER))
        log_line("Server: %s is not a folder: saves will fail until it is one", SAVE_FOLDER);
    else if (!folder)
        log_line("Server: %s does not exist: saves will fail until it is created", SAVE_FOLDER);
}

// The status, once the log's lines still held are written, or at most
// LOG_EXIT_DRAIN_MS after the stop's save: a reader that does not read must
// not keep a supervisor waiting for the end, nor make it kill the process.
static int app_status_after_log(int status)
{
    log_drain(LOG_EXIT_DRAIN_MS);
    return status;
}

int app_run(ServerApp* app, const char* ip, const char* port)
{
    (void)ip;
    // A log reader that went away costs its lines, not the server: a write
    // to its pipe fails with EPIPE, and the log drops what waited, so later
    // lines neither wait nor come out again to a new reader.
    signal(SIGPIPE, SIG_IGN);
    // From the first line on, no thread waits for whoever reads the log.
    log_start_writer();
    // A service manager's stop during start-up still gets the ordered
    // teardown, after the start has run to its end.
    app_console_catch_stop_signals();
    scratch_stack_init(&app->scratch_a);
    scratch_stack_init(&app->scratch_b);
    voxel_types_init();
    // Running on the defaults would hand clients another port and, at the
    // first settings save, lose the operator's file: nothing more starts.
    if (config_init(&app->config, CONFIG_MISSING_WRITE_DEFAULTS) == CONFIG_FILE_UNREADABLE) {
        config_shutdown(&app->config);
        scratch_stack_free(&app->scratch_a);
        scratch_stack_free(&app->scratch_b);
        return app_status_after_log(APP_EXIT_SETTINGS_UNREADABLE);
    }
    config_exe_dir(&app->exe_dir);
    net_startup(&app->net);
    bool started = app_start_server(app, port ? port : app->config.port);
    AppStop stop = APP_STOP_QUIT;
    if (started) {
        app_report_ready(app);
        stop = app_console_loop(app);
    }

    app_stop(app, stop);
    bool saved = app_shutdown(app, stop == APP_STOP_SAVE);
    scratch_stack_free(&app->scratch_a);
    scratch_stack_free(&app->scratch_b);
    if (!started)
        return app_status_after_log(1);
    return app_status_after_log(saved ? 0 : APP_EXIT_STOP_SAVE_FAILED);
}
