// Feeds byte streams to the model side of the server the way connections
// deliver them: cut at arbitrary points and spread over a few connections,
// through reassembly, dispatch and the model's handlers, with leaves and
// joins in between. No sockets and no threads of the model's own: the
// model's sends are prepared and dropped, as no network thread takes them.
// Each input gets a model made afresh, as server_model_init makes it
// without the load: a world of one sector of terrain from a fixture (every
// chunk of it unsaved, as a new world's start area is) with one mirbo on
// it, within a budget of that one sector, and a save manager with a folder
// of its own, so that once nothing keeps the fixture a request beyond it
// saves for room (the fixture's region then leaves for its file and comes
// back from it) as in the server. The model's clocks are the
// harness's. Once its pieces are handled, the model's last pass runs as
// after a quit: a save asked for is made then.
//
// What outlives an input, and why none of it can carry state to the next:
// - the process's directory (FuzzFolder): each input makes "save0" anew;
// - the application's records around the model: the scratch stack, back
//   at depth 0 after every input (checked); the configuration, which
//   nothing here writes; the wake signal, which nothing waits for; and the
//   network server, which has no connection and whose queues stay closed to
//   pushes (app_init never opens them), so that nothing gets in;
// - the fixture's voxels, only ever read;
// - the blocks of sectors that have left the store (FuzzServer::blocks),
//   kept to spare the allocator two mebibytes of fresh pages at each input:
//   a block's bytes are written whole (copied, generated or zeroed) before
//   anything reads them;
// - the process-wide random draws, put back to their first state at each
//   input's start; and the temporaries' counter of the file layer, which
//   names files only, in a folder emptied since.
// So an input that fails fails alone: the binary run on that one file
// reproduces it.
//
// Beyond the sanitisers' checks it holds the model to three rules: every
// message gives its scratch memory back, nothing is kept of a connection
// that has left, and the task board keeps its invariants.
#include "app/qb_app.h"
#include "fuzz_pieces.h"
#include "math/qb_rand.h"
#include "model/qb_server_packet_dispatch.h"
#include "support/task_board_check.h"
#include "support/terrain_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The clock of each input's packet manager and save manager, set here so
// that report windows and the gaps between saves fall alike at every run
// of an input: it starts far from 0, where every gap measured from 0 has
// passed, and each piece moves it on, so that an input of a hundred pieces
// spans the saves' one-second gap.
static const f64 FUZZ_CLOCK_START_MS = 100000.0;
static const f64 FUZZ_PIECE_MS = 10.0;
static f64 gfuzz_clock_ms = FUZZ_CLOCK_START_MS;

static f64 fuzz_clock_ms()
{
    return gfuzz_clock_ms;
}

static void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_stream: %s\n", what);
        abort();
    }
}

// libFuzzer names the file of an input that failed by its artifact prefix,
// relative to the working directory at that moment, which during an input
// is the process's folder; so the prefix is made absolute (the current
// directory when none is given) before libFuzzer reads its flags.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    const std::string here = std::filesystem::current_path().string() + "/";
    const std::string flags[] = {"-artifact_prefix=", "-exact_artifact_path="};
    bool named = false;
    for (int i = 0; i < *argc; i++) {
        std::string arg = (*argv)[i];
        for (const std::string& flag : flags) {
            if (arg.rfind(flag, 0) != 0)
                continue;
            named = true;
            if (arg.size() == flag.size() || arg[flag.size()] != '/')
                arg = flag + here + arg.substr(flag.size());
        }
        args.push_back(arg);
    }
    // Before every other flag: any after -ignore_remaining_args are ignored.
    if (!named)
        args.insert(args.begin() + 1, flags[0] + here);
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argc = (int)args.size();
    *argv = pointers.data();
    return 0;
}

// The save folder is the working directory's "save0", so each process has
// a directory of its own in which every input runs, its "save0" made at the
// input's start and removed at its end. The directory is made at the first
// input and removed at the exit; libFuzzer's exits after a crash or an
// interrupt leave it (a crash with the failing input's "save0"). It is made
// in TMPDIR when that is set, else on the memory file system (/dev/shm)
// where there is one, else in /tmp: the saves sync their files and the
// whole file system, which on a disk waits for whatever else the machine
// writes.
struct FuzzFolder {
    std::string dir;
    int dir_fd;
    int home_fd; // the working directory libFuzzer runs in
};

static void fuzz_remove_folder();

static FuzzFolder* fuzz_folder()
{
    static FuzzFolder folder = {"", -1, -1};
    if (folder.dir_fd >= 0)
        return &folder;
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && tmp[0] ? tmp : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = base + "/qb_fuzz_stream_XXXXXX";
    require(mkdtemp(templ.data()) != nullptr, "no folder for the saves");
    folder.dir = templ;
    folder.dir_fd = open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY);
    folder.home_fd = open(".", O_RDONLY | O_DIRECTORY);
    require(folder.dir_fd >= 0 && folder.home_fd >= 0, "cannot open the working directories");
    atexit(fuzz_remove_folder);
    return &folder;
}

static void fuzz_remove_folder()
{
    std::error_code error;
    std::filesystem::remove_all(fuzz_folder()->dir, error);
}

static void fuzz_enter_folder(FuzzFolder* folder)
{
    require(fchdir(folder->dir_fd) == 0, "cannot enter the save folder's directory");
    std::error_code error;
    require(std::filesystem::create_directory(SAVE_FOLDER, error), "cannot make the save folder");
}

static void fuzz_leave_folder(FuzzFolder* folder)
{
    std::error_code error;
    std::filesystem::remove_all(SAVE_FOLDER, error);
    require(!error, "cannot remove the save folder");
    require(fchdir(folder->home_fd) == 0, "cannot go back to the working directory");
}

// The terrain every input starts from: ground up to FUZZ_GROUND_TOP with a
// few kinds of voxel, air above.
static const int FUZZ_GROUND_TOP = 40;

static u8 fuzz_fixture_voxel(int x, int y, int z)
{
    if (z > FUZZ_GROUND_TOP)
        return VOXEL_EMPTY;
    return (u8)(1 + (u32)(x * 7 + y * 13 + z) % 20);
}

static const SectorKey FUZZ_FIXTURE_KEY = {0, 0, 0};

struct FuzzServer {
    ServerApp* app;
    FuzzFolder* folder;
    u8* fixture; // the fixture sector's block
    // The pool of the model's terrain and store, in place of the model's
    // own, so that its spare blocks outlive the model.
    SectorPool blocks;
    u32 rand_state;
    u32 ids[FUZZ_SLOTS];
    u32 next_id;
    u32 last_left; // 0 while none has left
};

static u8* fuzz_make_fixture()
{
    ChunkGraph cg;
    chunk_graph_init(&cg, nullptr, nullptr);
    i32 sector = test_install_sector(&cg, FUZZ_FIXTURE_KEY.sx, FUZZ_FIXTURE_KEY.sy, fuzz_fixture_voxel);
    u8* block = (u8*)malloc(SECTOR_BLOCK_BYTES);
    require(block != nullptr, "no memory");
    memcpy(block, chunk_graph_chunk_ptr(&cg, (u32)sector, 0), SECTOR_BLOCK_BYTES);
    chunk_graph_free(&cg);
    return block;
}

// The application's records without its threads; the model is made at each
// input's start.
static FuzzServer* fuzz_server()
{
    static FuzzServer server = {};
    if (server.app)
        return &server;
    server.rand_state = rand15_get_state();
    voxel_types_init();
    server.folder = fuzz_folder();
    server.app = (ServerApp*)calloc(1, sizeof(ServerApp));
    require(server.app != nullptr, "no memory");
    app_init(server.app);
    scratch_stack_init(&server.app->scratch_b);
    server.app->server.wake = &server.app->wake;
    server.fixture = fuzz_make_fixture();
    sector_pool_init(&server.blocks, 0, &server.app->wake);
    return &server;
}

// The world works on the fixture's region as a new world works on its
// start area, where its first mirbo is: a mirbo standing on the fixture's
// ground keeps the region in memory, so that while it is there a request
// beyond the fixture is refused (the budget is full), not generated. An
// input that removes it lets the region leave: the world then saves for
// room.
static void fuzz_add_mirbo(World* world)
{
    MirboRecord mirbo = {};
    mirbo.id = 1;
    mirbo.kind = MIRBO_FIRST_KIND;
    mirbo.state = MIRBO_IDLE;
    mirbo.pos = test_voxel(60, 60, FUZZ_GROUND_TOP + 1);
    mirbo_man_add(&world->mirbo_man, mirbo);
    world->mirbo_man.last_id = mirbo.id;
}

// The world's store holds the fixture's sector alone, every chunk of it
// unsaved, and its budget is that one sector.
static void fuzz_install_fixture(FuzzServer* f, ServerModel* model)
{
    World* world = &model->world;
    procgen_man_seed(&world->procgen, 0);
    u8* block = sector_pool_take_block(&f->blocks);
    memcpy(block, f->fixture, SECTOR_BLOCK_BYTES);
    chunk_graph_install_sector(&world->chunk_graph, FUZZ_FIXTURE_KEY, block);
    chunk_graph_mark_all_modified(&world->chunk_graph);
    chunk_graph_mark_all_unsaved(&world->chunk_graph);
    model->sector_limit = world->chunk_graph.sector_count;
}

// A model as server_model_init makes it, without the load and the thread,
// with the harness's clocks and pool, which has no generator workers (every
// sector is made on this thread, the same at every run), and three clients
// joined.
static void fuzz_model_begin(FuzzServer* f)
{
    fuzz_enter_folder(f->folder);
    rand15_set_state(f->rand_state);
    gfuzz_clock_ms = FUZZ_CLOCK_START_MS;
    ServerApp* app = f->app;
    ServerModel* model = &app->model;
    memset((void*)model, 0, sizeof(*model));
    server_model_construct(model);
    model->server = &app->server;
    model->wake = &app->wake;
    model->config = &app->config;
    model->scratch = &app->scratch_b;
    packet_man_init(&model->packet_man, model->server, model);
    model->packet_man.clock_ms = fuzz_clock_ms;
    model_terrain_init(&model->terrain, &f->blocks);
    world_init(&model->world, &model->packet_man, model->scratch, &f->blocks);
    fuzz_install_fixture(f, model);
    fuzz_add_mirbo(&model->world);
    save_man_init(&model->save_man, &model->world);
    model->save_man.clock_ms = fuzz_clock_ms;
    model->playhead = 1;
    model->playspeed = 2;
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
    // The thread's last pass after a quit that keeps the world: a save asked
    // for is made now.
    server_model_request_quit(model, SERVER_MODEL_QUIT_KEEP_WORLD);
    server_model_run(model);
    for (u32 slot = 1; slot < FUZZ_SLOTS; slot++)
        fuzz_leave(f, slot);
    require(model->packet_man.buffers.count <= 1, "buffers left of connections that have left");
    require(f->app->scratch_b.depth == 0, "scratch memory not given back");
    // Evicted, the sectors give their blocks to the pool; freed, they would
    // not.
    ChunkGraph* cg = &model->world.chunk_graph;
    while (cg->sector_count > 0)
        chunk_graph_evict_sector(cg, (u32)cg->sector_count - 1);
    server_model_destroy(model);
    fuzz_leave_folder(f->folder);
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
        gfuzz_clock_ms += FUZZ_PIECE_MS;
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
