#include "app/qb_app.h"

#include "voxel/qb_voxel_types.h"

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

void app_start_server(ServerApp* app, const char* port)
{
    server_init(&app->server, port, &app->wake);
    server_start(&app->server);
    server_model_init(&app->model, &app->server, &app->wake, &app->config, &app->scratch_b);
}

void app_start(ServerApp* app, const char* port)
{
    voxel_types_init();
    config_init(&app->config, true);
    free(app->exe_dir);
    config_exe_dir(&app->exe_dir);
    net_startup(&app->net);
    app_start_server(app, port ? port : app->config.port);
}

static bool app_server_exists(const ServerApp* app)
{
    return app->server.state.load() != SERVER_STATE_NONE;
}

void app_stop(ServerApp* app)
{
    if (!app_server_exists(app))
        return;
    server_model_request_quit(&app->model);
    server_request_stop(&app->server);
}

void app_shutdown(ServerApp* app, bool save)
{
    if (app_server_exists(app)) {
        server_model_stop(&app->model, save);
        server_shutdown(&app->server);
    }
    net_cleanup(&app->net);
    config_shutdown(&app->config);
}

void app_run(ServerApp* app, const char* ip, const char* port)
{
    (void)ip;
    // A service manager's stop during start-up still gets the ordered
    // teardown.
    app_console_catch_stop_signals();
    scratch_stack_init(&app->scratch_a);
    scratch_stack_init(&app->scratch_b);
    voxel_types_init();
    config_init(&app->config, true);
    config_exe_dir(&app->exe_dir);
    net_startup(&app->net);
    app_start_server(app, port ? port : app->config.port);

    app_console_loop(app);

    app_stop(app);
    app_shutdown(app, false);
    scratch_stack_free(&app->scratch_a);
    scratch_stack_free(&app->scratch_b);
}
