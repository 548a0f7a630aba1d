/*
 * Holds the global application pointer and pairs the set-up of the application's parts with their
 * release, the configuration going before the scratch stacks.
 */
#include "shell/qb_app.h"

#include <cstdlib>

ServerApp* gapp = nullptr;

void app_init(ServerApp* app)
{
    wake_signal_init(&app->wake);
}

void app_free(ServerApp* app)
{
    wake_signal_free(&app->wake);
    free(app->exe_dir);
    app->exe_dir = nullptr;
}

void app_run(ServerApp* app, const char* ip, const char* port)
{
    (void)ip;
    (void)port;
    scratch_stack_init(&app->scratch_a);
    scratch_stack_init(&app->scratch_b);
    config_init(&app->config, true);
    // The path outlives this call; app_free releases it.
    config_exe_dir(&app->exe_dir);

    config_shutdown(&app->config);
    scratch_stack_free(&app->scratch_a);
    scratch_stack_free(&app->scratch_b);
}
