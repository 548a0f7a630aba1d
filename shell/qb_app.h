// The one application object: the scratch memory, the configuration and the
// signal that wakes the model thread, created by main and reachable through
// gapp for the process's whole life.
#pragma once

#include "shell/qb_config.h"
#include "shell/qb_containers.h"
#include "shell/qb_types.h"

struct ServerApp {
    // A serves config_save only; B holds the model thread's temporary
    // buffers. Each is touched by one thread.
    ScratchStack scratch_a;
    ScratchStack scratch_b;
    AppConfig config;
    char* exe_dir; // stored at start-up, never read again
    WakeSignal wake;
};

extern ServerApp* gapp;

// Builds the parts that are not all zero; the app must be zeroed first.
void app_init(ServerApp* app);
// Idempotent: everything it frees is left null.
void app_free(ServerApp* app);
// The server's whole life on the main thread. The ip text is accepted and
// not used; a non-null port text overrides the configured listening port.
void app_run(ServerApp* app, const char* ip, const char* port);
