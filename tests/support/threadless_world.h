// A ServerApp whose model and world are wired as the model thread wires them,
// over sectors of flat hand-made ground, with no thread running: the packet
// manager's sends wait in the outbound queue for the caller to take them.
// For the colony's tests and benchmarks.
#pragma once

#include "app/qb_app.h"
#include "model/qb_server_packet_dispatch.h"
#include "support/terrain_fixture.h"
#include "world/qb_server_world.h"

#include <cstdlib>

// Sectors (0..sectors-1, 0..sectors-1) are earth up to height ground. The app
// is the caller's, to give back with test_threadless_world_free.
inline ServerApp* test_threadless_world_new(i8 sectors, int ground)
{
    ServerApp* app = (ServerApp*)calloc(1, sizeof(ServerApp));
    if (!app)
        abort();
    app_init(app);
    scratch_stack_init(&app->scratch_b);
    voxel_types_init();
    Server* s = &app->server;
    s->wake = &app->wake;
    blocking_queue_open(&s->events);
    blocking_queue_open(&s->inbound);
    blocking_queue_open(&s->outbound);
    ServerModel* model = &app->model;
    model->server = s;
    model->wake = &app->wake;
    model->scratch = &app->scratch_b;
    packet_man_init(&model->packet_man, s, model);
    world_init_managers(&model->world, &model->packet_man, &app->scratch_b);
    for (i8 sx = 0; sx < sectors; sx++)
        for (i8 sy = 0; sy < sectors; sy++)
            test_install_sector(&model->world.chunk_graph, sx, sy, test_flat_ground(ground));
    return app;
}

// The world goes with the app; what is still queued outbound is the caller's
// to take first.
inline void test_threadless_world_free(ServerApp* app)
{
    app_free(app);
    scratch_stack_free(&app->scratch_b);
    free(app);
}
