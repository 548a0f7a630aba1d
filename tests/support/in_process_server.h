// The whole server inside the calling process (network thread, model thread
// and world, through the host operations) on a port the system picks: shared
// by the integration tests and the load tool.
#pragma once

#include "app/qb_app.h"
#include "voxel/qb_voxel_types.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// Far beyond any run of a test (ctest ends one after ten minutes) or of the
// load tool: a client that a loaded machine keeps waiting is not closed as
// idle by a server whose test is not one of the idle limits.
static const f64 TEST_NO_IDLE_LIMIT_MS = 3600000.0;

// Starts a server on a port the system picks and waits until it listens (at
// most timeout_ms); in_process_server_port names the port. Returns the app,
// which becomes gapp, or null when it did not come up (the app is then torn
// down again).
inline void in_process_server_stop(ServerApp* app);

// configure, when given, changes the default settings before the server
// starts; configure_app the fields a host may change then (the model's
// generator workers and sector budget, the server's limits: the idle ones
// are TEST_NO_IDLE_LIMIT_MS unless it sets them).
inline ServerApp* in_process_server_start(int timeout_ms,
                                          const std::function<void(AppConfig*)>& configure = {},
                                          const std::function<void(ServerApp*)>& configure_app = {})
{
    ServerApp* app = (ServerApp*)calloc(1, sizeof(ServerApp));
    app_init(app);
    gapp = app;
    scratch_stack_init(&app->scratch_a);
    scratch_stack_init(&app->scratch_b);
    voxel_types_init();
    config_settings_init(&app->config);
    if (configure)
        configure(&app->config);
    app->server.first_packet_timeout_ms = TEST_NO_IDLE_LIMIT_MS;
    app->server.idle_timeout_ms = TEST_NO_IDLE_LIMIT_MS;
    if (configure_app)
        configure_app(app);
    net_startup(&app->net);
    // Every client of the tests and the load tool comes from 127.0.0.1.
    app->server.connections_per_address = SERVER_MAX_WATCHED_CONNECTIONS;
    if (!app_start_server(app, SERVER_ANY_PORT)) {
        in_process_server_stop(app);
        return nullptr;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (app->server.state.load() != SERVER_STATE_LISTENING) {
        if (std::chrono::steady_clock::now() > end) {
            in_process_server_stop(app);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return app;
}

// The port a started server listens on, as text for a client.
inline std::string in_process_server_port(const ServerApp* app)
{
    return std::to_string(app->server.port);
}

inline void in_process_server_stop(ServerApp* app)
{
    app_stop(app, APP_STOP_QUIT);
    app_shutdown(app, false);
    scratch_stack_free(&app->scratch_a);
    scratch_stack_free(&app->scratch_b);
    app_free(app);
    gapp = nullptr;
    free(app);
}
