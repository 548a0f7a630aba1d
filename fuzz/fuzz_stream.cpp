// Feeds byte streams to the model side of the server the way connections
// deliver them: cut at arbitrary points and spread over a few connections,
// through reassembly, dispatch and the model's handlers, with leaves and
// joins in between. No sockets and no threads: the model's sends are
// prepared and dropped, as no network thread takes them. The world is made
// afresh for each input, with one sector of terrain from a fixture and no
// room for more, so that requests generate nothing and a run stays fast. Only
// the generator and the chunk store outlive an input (setting them up again
// would cost more than most inputs): the fixture's voxels are put back
// before each one.
// Beyond the sanitisers' checks it holds the model to three rules: every
// message gives its scratch memory back, nothing is kept of a connection
// that has left, and the task board keeps its invariants.
#include "app/qb_app.h"
#include "fuzz_pieces.h"
#include "model/qb_server_packet_dispatch.h"
#include "support/task_board_check.h"
#include "support/terrain_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_stream: %s\n", what);
        abort();
    }
}

// The terrain every input starts from: ground up to height 40 with a few
// kinds of voxel, air above.
static u8 fuzz_fixture_voxel(int x, int y, int z)
{
    if (z > 40)
        return VOXEL_EMPTY;
    return (u8)(1 + (u32)(x * 7 + y * 13 + z) % 20);
}

struct FuzzServer {
    ServerApp* app;
    // The world's generator and chunk store between inputs, and the voxels
    // of the store's one sector as the fixture made them.
    ProcgenMan procgen;
    ChunkGraph terrain;
    u8* fixture;
    u32 ids[FUZZ_SLOTS];
    u32 next_id;
    u32 last_left; // 0 while none has left
};

// The application's records without its threads. The queues stay closed to
// pushes: nothing waits for room, and what the model sends is freed.
static FuzzServer* fuzz_server()
{
    static FuzzServer server = {};
    if (server.app)
        return &server;
    voxel_types_init();
    server.app = (ServerApp*)calloc(1, sizeof(ServerApp));
    require(server.app != nullptr, "no memory");
    app_init(server.app);
    scratch_stack_init(&server.app->scratch_b);
    server.app->server.wake = &server.app->wake;
    // Should world code look beyond the fixture, it finds seed 0's terrain.
    procgen_man_init(&server.procgen);
    procgen_man_seed(&server.procgen, 0);
    chunk_graph_init(&server.terrain, nullptr, nullptr);
    i32 sector = test_install_sector(&server.terrain, 0, 0, fuzz_fixture_voxel);
    // Kept as a save would keep it, so that no request evicts it to make room.
    chunk_graph_mark_all_modified(&server.terrain);
    server.fixture = (u8*)malloc(SECTOR_BLOCK_BYTES);
    require(server.fixture != nullptr, "no memory");
    memcpy(server.fixture, chunk_graph_chunk_ptr(&server.terrain, (u32)sector, 0), SECTOR_BLOCK_BYTES);
    return &server;
}

static void fuzz_model_begin(FuzzServer* f)
{
    ServerApp* app = f->app;
    ServerModel* model = &app->model;
    model->server = &app->server;
    model->wake = &app->wake;
    model->config = &app->config;
    model->scratch = &app->scratch_b;
    model->playhead = 1;
    model->playspeed = 2;
    model->step_request = 0;
    model->quit.store(0);
    model->sector_limit_reported = 0;
    packet_man_init(&model->packet_man, model->server, model);
    World* world = &model->world;
    world->procgen = f->procgen;
    world->chunk_graph = f->terrain;
    world->chunk_graph.procgen = &world->procgen;
    memcpy(chunk_graph_chunk_ptr(&world->chunk_graph, 0, 0), f->fixture, SECTOR_BLOCK_BYTES);
    world_init_around_terrain(world, &model->packet_man, model->scratch);
    // Requests for terrain beyond the fixture are refused instead of
    // generated.
    model->sector_limit = world->chunk_graph.sector_count;
    f->ids[0] = 0;
    for (u32 slot = 1; slot < FUZZ_SLOTS; slot++) {
        f->ids[slot] = slot;
        server_model_connection_event(model, (ConnectionEvent)slot);
    }
    f->next_id = FUZZ_SLOTS;
    f->last_left = 0;
}

static bool fuzz_has_buffer(const PacketMan* pm, u32 connection)
{
    for (u64 i = 0; i < pm->buffers.count; i++) {
        if (pm->buffers.items[i].connection == connection)
            return true;
    }
    return false;
}

static void fuzz_leave(FuzzServer* f, u32 slot)
{
    ServerModel* model = &f->app->model;
    server_model_connection_event(model, -(ConnectionEvent)f->ids[slot]);
    require(!fuzz_has_buffer(&model->packet_man, f->ids[slot]), "a buffer outlived its connection's leave");
    f->last_left = f->ids[slot];
}

static void fuzz_check_board(World* world)
{
    testing::AssertionResult board = task_board_check(
        &world->task_man, [world](u32 id) { return mirbo_man_index_of(&world->mirbo_man, id) >= 0; });
    if (!board)
        fprintf(stderr, "fuzz_stream: %s\n", board.message());
    require(board, "the task board broke an invariant");
}

static void fuzz_model_end(FuzzServer* f)
{
    ServerModel* model = &f->app->model;
    fuzz_check_board(&model->world);
    for (u32 slot = 1; slot < FUZZ_SLOTS; slot++)
        fuzz_leave(f, slot);
    require(model->packet_man.buffers.count <= 1, "buffers left of connections that have left");
    // The generator and the store are kept for the next input; the world
    // frees empty ones.
    f->procgen = model->world.procgen;
    f->terrain = model->world.chunk_graph;
    memset((void*)&model->world.procgen, 0, sizeof(ProcgenMan));
    memset((void*)&model->world.chunk_graph, 0, sizeof(ChunkGraph));
    world_free(&model->world);
    packet_man_free(&model->packet_man);
    dyn_array_free(&model->directs);
}

// One piece in a block of its own, so that a read past its end is caught.
static void fuzz_deliver(FuzzServer* f, u32 connection, const u8* bytes, u64 n)
{
    u8* copy = (u8*)malloc(n);
    require(copy != nullptr, "no memory");
    memcpy(copy, bytes, n);
    NetMessage message = {(i32)connection, n, copy};
    packet_man_process_message(&f->app->model.packet_man, message);
    server_model_run_directs(&f->app->model);
    free(copy);
    require(f->app->scratch_b.depth == 0, "scratch memory not given back");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzServer* f = fuzz_server();
    fuzz_model_begin(f);
    FuzzPiece piece;
    for (u64 at = 0; fuzz_next_piece(data, size, &at, &piece);) {
        if (piece.kind == FUZZ_PIECE_RECONNECT) {
            if (piece.slot == 0)
                continue; // the console never leaves
            fuzz_leave(f, piece.slot);
            f->ids[piece.slot] = f->next_id++;
            server_model_connection_event(&f->app->model, (ConnectionEvent)f->ids[piece.slot]);
            continue;
        }
        const bool stale = piece.kind == FUZZ_PIECE_STALE;
        const u32 connection = stale ? f->last_left : f->ids[piece.slot];
        fuzz_deliver(f, connection, piece.bytes, piece.n);
        if (stale && connection != 0)
            require(!fuzz_has_buffer(&f->app->model.packet_man, connection), "bytes handled after a leave");
    }
    fuzz_model_end(f);
    return 0;
}
