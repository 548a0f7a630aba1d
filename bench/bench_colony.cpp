// The colony at work on the seed-0 terrain of the start area in steady
// state, as a server runs it (the world tick, with the claims and path
// searches a tick and how many fail); and its costs on hand-made ground
// (earth up to height 40): a world tick with 100 mirbos working a 64-chunk
// mine designation beside 1,000 more command chunks, a tick with 50 mirbos
// beside a board filled to its limit, an immediate 64-chunk box edit and a
// 65,535-entry stamp through the model's handlers, and a water step over 64
// active chunks. A thread stands in for the network thread and empties the
// outbound queue.
#include "app/qb_app.h"
#include "base/qb_timer.h"
#include "bench_colony_board.h"
#include "math/qb_rand.h"
#include "model/qb_server_model_world.h"
#include "model/qb_server_packet_dispatch.h"
#include "support/terrain_fixture.h"
#include "support/threadless_world.h"
#include "terrain/qb_server_chunk_edit.h"
#include "terrain/qb_server_procgen_man.h"
#include "world/qb_server_world_work.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const int GROUND = 40;

struct Colony {
    ServerApp* app;
    World* world;
    std::atomic<bool> draining{true};
    std::thread drain;

    // Sectors (0..sectors-1, 0..sectors-1) of ground.
    explicit Colony(i8 sectors, int ground = GROUND)
    {
        rand15_set_state(1);
        app = test_threadless_world_new(sectors, ground);
        world = &app->model.world;
        drain = std::thread([this] {
            NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
            while (draining.load()) {
                u64 n = blocking_queue_pop(&app->server.outbound, m, SERVER_MESSAGE_QUEUE_SIZE);
                for (u64 i = 0; i < n; i++)
                    free(m[i].data);
                if (n == 0)
                    std::this_thread::yield();
            }
        });
    }
    ~Colony()
    {
        draining.store(false);
        drain.join();
        NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
        while (u64 n = blocking_queue_pop(&app->server.outbound, m, SERVER_MESSAGE_QUEUE_SIZE))
            for (u64 i = 0; i < n; i++)
                free(m[i].data);
        test_threadless_world_free(app);
    }

    void command(u8 mode, VoxelBox box)
    {
        Brush b = {3, mode, 0, 0, 0, 1};
        world_command_glob(world, 1, &b, &box);
    }

    void add_mirbo(VoxelPos pos)
    {
        MirboRecord r = {};
        r.id = ++world->mirbo_man.last_id;
        r.kind = 1;
        r.pos = pos;
        mirbo_man_add(&world->mirbo_man, r);
        world->mirbo_man.work.items[world->mirbo_man.work.count - 1].situation = SITUATION_REEVALUATE;
    }
};

VoxelBox chunk_box(i16 cx0, i16 cy0, i16 cz0, i16 cx1, i16 cy1, i16 cz1)
{
    return VoxelBox{{cx0, cy0, cz0, 0, 0, 0, 0}, {cx1, cy1, cz1, 15, 15, 15, 0}};
}

void BM_WorldTickWorkingMine(benchmark::State& state)
{
    Colony c(4);
    // 64 chunks of mine designation under the mirbos: 8 x 8 chunk columns of
    // the surface level; 1,024 command chunks of scaffold in the air far
    // away.
    c.command(4, chunk_box(0, 0, 2, 7, 7, 2));
    c.command(2, chunk_box(16, 16, 4, 31, 31, 7));
    for (u32 m = 0; m < 100; m++)
        c.add_mirbo(test_voxel((int)(rand15() % 128), (int)(rand15() % 128), GROUND + 1));
    state.counters["command_chunks"] = (double)c.world->task_man.ccs.count;
    for (auto _ : state)
        world_tick(c.world);
    state.counters["edits_left"] = (double)c.world->task_man.ccs.items[0].edits;
}
BENCHMARK(BM_WorldTickWorkingMine)->Unit(benchmark::kMillisecond)->Iterations(300);

// Peak resident memory of the process in MiB.
double peak_resident_mib()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_maxrss / 1024.0;
}

// The heap the board's arrays and indexes hold.
double board_mib(const TaskMan* tm)
{
    u64 bytes = tm->ccs.capacity * sizeof(CommandChunk) + tm->slot_used.capacity +
                tm->edit_bitmaps.capacity * sizeof(TaskBitmap) + tm->slot_lock_block.capacity * sizeof(u32) +
                tm->lock_block_used.capacity + tm->locks.capacity * sizeof(EditLock) +
                tm->known.capacity * sizeof(KnownCommandChunk) + tm->hold_slot_used.capacity +
                tm->hold_bitmaps.capacity * sizeof(TaskBitmap) + tm->chunk_next.capacity * sizeof(u32);
    for (const TaskIndex* index : {&tm->cc_by_cid, &tm->known_by_key, &tm->cc_by_chunk})
        bytes += index->capacity * (sizeof(u64) + sizeof(u32));
    return (double)bytes / (1024.0 * 1024.0);
}

// The ground of the full-board benchmarks: 4 x 2 regions of earth up to
// height 8, so that every chunk has air to place in.
const int LOW_GROUND = 8;

Colony* full_board_colony()
{
    Colony* c = new Colony(1, LOW_GROUND);
    for (i8 sx = 0; sx < 16; sx++)
        for (i8 sy = 0; sy < 8; sy++)
            if (sx || sy)
                test_install_sector(&c->world->chunk_graph, sx, sy, test_flat_ground(LOW_GROUND));
    return c;
}

// Work command k of the fill as a client sends it: placements over the 32 x
// 32 chunks of region k % 8 at level k / 8, the value placed being 1 + the
// level unless given.
void fill_command(Colony* c, u32 k, u8 value = 0)
{
    i16 cz = (i16)(k / 8), cx = (i16)(k % 8 % 4 * 32), cy = (i16)(k % 8 / 4 * 32);
    Brush b = {3, 1, 0, 0, value ? value : (u8)(1 + cz), 1};
    VoxelBox box = chunk_box(cx, cy, cz, (i16)(cx + 31), (i16)(cy + 31), cz);
    server_model_glob(&c->app->model, 1, &b, &box);
}

// A client fills the board to its limit as a hostile one can: the 64 fill
// commands. 50 mirbos stand on the ground of the first region (arg 0) or
// each in a pocket of the ground from which no edit can be reached (arg 1:
// every tick each of them claims and fails as often as a tick allows). The
// first tick (every mirbo claims) is counted apart from the ticks after it.
void BM_WorldTickFullBoard(benchmark::State& state)
{
    Colony* c = full_board_colony();
    double rss_before = peak_resident_mib();
    auto fill_start = std::chrono::steady_clock::now();
    for (u32 k = 0; k < 64; k++)
        fill_command(c, k);
    std::chrono::duration<double> fill = std::chrono::steady_clock::now() - fill_start;
    for (u32 m = 0; m < 50; m++) {
        int x = (int)(rand15() % 512), y = (int)(rand15() % 512);
        if (state.range(0) == 0) {
            c->add_mirbo(test_voxel(x, y, LOW_GROUND + 1));
            continue;
        }
        VoxelPos pocket = test_voxel(x, y, LOW_GROUND - 4);
        chunk_graph_chunk_at_voxel(&c->world->chunk_graph, pocket)[chunk_graph_voxel_index_of(pocket)] =
            VOXEL_EMPTY;
        c->add_mirbo(pocket);
    }
    auto first_start = std::chrono::steady_clock::now();
    world_tick(c->world);
    std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - first_start;
    for (auto _ : state)
        world_tick(c->world);
    state.counters["command_chunks"] = (double)c->world->task_man.ccs.count;
    state.counters["known_entries"] = (double)c->world->task_man.known.count;
    state.counters["fill_s"] = fill.count();
    state.counters["first_tick_ms"] = first.count();
    state.counters["board_MiB"] = board_mib(&c->world->task_man);
    state.counters["peak_rss_growth_MiB"] = peak_resident_mib() - rss_before;
    delete c;
}
BENCHMARK(BM_WorldTickFullBoard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// One more maximal command beside a board of 63,488 command chunks (62 fill
// commands): the last region's top level is designated again and again,
// each time with the other of two values, so that each command cancels the
// 1,024 command chunks of the one before and makes 1,024 new ones (the
// board never reaches its limit).
void BM_WorkCommandBesideFullBoard(benchmark::State& state)
{
    Colony* c = full_board_colony();
    for (u32 k = 0; k < 62; k++)
        fill_command(c, k);
    u8 value = 8;
    for (auto _ : state) {
        fill_command(c, 63, value);
        value = value == 8 ? 9 : 8;
    }
    state.counters["command_chunks"] = (double)c->world->task_man.ccs.count;
    delete c;
}
BENCHMARK(BM_WorkCommandBesideFullBoard)->Unit(benchmark::kMillisecond)->Iterations(6);

// The failed plans of a tick end as holds, one per edit tried.
u64 total_holds(const TaskMan* tm)
{
    u64 holds = 0;
    for (u64 k = 0; k < tm->known.count; k++)
        holds += tm->known.items[k].holds;
    return holds;
}

// One mirbo shut in a pocket of rock beside a 64-chunk mine designation: every
// plan fails. The first tick of each run tries the edits.
void BM_WorldTickEnclosedMirbo(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        {
            Colony c(1);
            c.command(4, chunk_box(0, 0, 2, 7, 7, 2));
            VoxelPos pocket = test_voxel(60, 60, 20);
            chunk_graph_chunk_at_voxel(&c.world->chunk_graph, pocket)[chunk_graph_voxel_index_of(pocket)] =
                VOXEL_EMPTY;
            MirboRecord r = {};
            r.id = ++c.world->mirbo_man.last_id;
            r.kind = 1;
            r.pos = pocket;
            mirbo_man_add(&c.world->mirbo_man, r);
            c.world->mirbo_man.work.items[0].situation = SITUATION_REEVALUATE;
            state.ResumeTiming();
            world_tick(c.world);
            state.PauseTiming();
            state.counters["holds"] = (double)total_holds(&c.world->task_man);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WorldTickEnclosedMirbo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImmediateBoxEdit64Chunks(benchmark::State& state)
{
    Colony c(1);
    VoxelBox box = chunk_box(0, 0, 0, 3, 3, 3);
    u8 mode = 0;
    for (auto _ : state) {
        Brush b = {0, mode, 0, PLACE_UNPROTECTED, VOXEL_SAND, 0};
        server_model_glob(&c.app->model, 1, &b, &box);
        mode ^= 1; // remove, then place back
    }
}
BENCHMARK(BM_ImmediateBoxEdit64Chunks)->Unit(benchmark::kMillisecond);

void stamp_bench(benchmark::State& state, u8 kind, u8 mode)
{
    Colony c(1);
    // 65,535 voxels spread over 64 chunks, the chunks interleaved.
    std::vector<ChunkPos> chunks(65535);
    std::vector<LocalPos> locals(65535);
    for (u32 i = 0; i < 65535; i++) {
        u32 chunk = i % 64, voxel = i / 64;
        chunks[i] = {(i16)(chunk & 7), (i16)(chunk >> 3 & 7), 2};
        locals[i] = {(u8)(voxel & 15), (u8)(voxel >> 4 & 15), (u8)(voxel >> 8 & 7)};
    }
    u8 additive = 1;
    for (auto _ : state) {
        Brush b = {kind, mode, 0, PLACE_UNPROTECTED, VOXEL_SAND, additive};
        server_model_stamp(&c.app->model, 1, &b, chunks.data(), locals.data(), chunks.size());
        additive ^= 1;
    }
}

void BM_Stamp65535Immediate(benchmark::State& state)
{
    stamp_bench(state, 0, 1);
}
BENCHMARK(BM_Stamp65535Immediate)->Unit(benchmark::kMillisecond);

void BM_Stamp65535WorkCommand(benchmark::State& state)
{
    stamp_bench(state, 3, 4);
}
BENCHMARK(BM_Stamp65535WorkCommand)->Unit(benchmark::kMillisecond);

// 64 chunks of level 4, each with a layer of water in its middle over air:
// every water voxel falls, and the bottom layer's moves cross into the
// chunks below.
void BM_WaterStep64ActiveChunks(benchmark::State& state)
{
    Colony c(1);
    ChunkGraph* cg = &c.world->chunk_graph;
    std::vector<u8> with_water(CHUNK_VOXELS, VOXEL_EMPTY);
    for (u32 i = 0; i < 256; i++)
        with_water[chunk_graph_voxel_index(i & 15, i >> 4, 0)] = VOXEL_WATER;
    for (u32 i = 0; i < 256; i++)
        with_water[chunk_graph_voxel_index(i & 15, i >> 4, 8)] = VOXEL_WATER;
    std::vector<u8> air(CHUNK_VOXELS, VOXEL_EMPTY);
    for (auto _ : state) {
        state.PauseTiming();
        for (u32 k = 0; k < 64; k++) {
            i32 sector = -1, chunk = -1;
            u8* v = chunk_graph_find_chunk(cg, ChunkPos{(i16)(k & 7), (i16)(k >> 3), 4}, &sector, &chunk);
            memcpy(v, with_water.data(), CHUNK_VOXELS);
            memcpy(chunk_graph_find_chunk(cg, ChunkPos{(i16)(k & 7), (i16)(k >> 3), 3}, nullptr, nullptr),
                   air.data(), CHUNK_VOXELS);
            cg->chunk_active[sector][chunk] = 1;
            cg->sector_active[sector] = 1;
        }
        state.ResumeTiming();
        world_sync_dirty_chunks(c.world);
    }
}
BENCHMARK(BM_WaterStep64ActiveChunks)->Unit(benchmark::kMillisecond);

// Work command k of the start area's board, as the load benchmark's clients
// send it.
void start_area_fill_command(Colony* c, u32 k)
{
    BoardCommand command = start_area_board_command(k);
    server_model_glob(&c->app->model, 1, &command.brush, &command.box);
}

// The ticks before the measured ones: the colony has claimed, failed and
// planned again long enough to be in its steady state.
const u32 STEADY_WARMUP_TICKS = 300;

// Board edits still pending.
i64 pending_edits(const TaskMan* tm)
{
    i64 edits = 0;
    for (u64 q = 0; q < tm->ccs.count; q++)
        edits += tm->ccs.items[q].edits;
    return edits;
}

// A new world's start area (seed 0) with its first mirbo; the console's
// births up to arg 0 mirbos; a client asks for the 64 sectors (their mobs
// spawn) and fills the board over them with 64 work commands (fill(c, k)
// sends command k). Every tick is
// the model's world tick, with the planning budget of a server playing at
// speed 2 that no connection keeps busy, followed by the planning such a
// server does before the next tick. After the warm-up each measured
// iteration is one tick and that planning; the counters are per measured
// tick: the claims (those that failed, those that went on from the walk of
// the claim before), the path searches and how many of them failed, the
// edits done (in all and per mirbo), the world tick's time (mean and
// longest) and its planning's, the planning between ticks, and the share
// of the ticks whose planning the budget ended.
void colony_steady(benchmark::State& state, void (*fill)(Colony* c, u32 k))
{
    Colony c(0);
    ServerModel* model = &c.app->model;
    model->playhead = 1;
    model->playspeed = 2;
    World* world = c.world;
    procgen_man_seed(&world->procgen, 0);
    chunk_graph_generate_start_area(&world->chunk_graph);
    mirbo_man_create(&world->mirbo_man, 18);
    world->mirbo_man.work.items[0].situation = SITUATION_REEVALUATE;
    for (i64 m = 1; m < state.range(0); m++)
        server_model_add_mirbo(model);
    for (u32 i = 0; i < START_AREA_SECTORS; i++)
        server_model_request_sector(model, 1, start_area_sector(i));
    for (u32 k = 0; k < BOARD_COMMANDS; k++)
        fill(&c, k);
    state.counters["command_chunks"] = (double)world->task_man.ccs.count;
    state.counters["mobs"] = (double)mob_man_count(&world->mob_man);
    // A server's tick, and its planning until the next one.
    auto tick = [model]() {
        model->last_tick = time_now_ms();
        server_model_tick_world(model);
        while (server_model_plan_spare(model))
            continue;
    };
    for (u32 t = 0; t < STEADY_WARMUP_TICKS; t++)
        tick();
    const TaskMan* tm = &world->task_man;
    const PathMan* pm = &world->path_man;
    u64 claims = tm->claims, claims_failed = tm->claims_failed, claims_resumed = tm->claims_resumed;
    u64 searches = pm->searches, searches_failed = pm->searches_failed;
    u64 searches_skipped = pm->searches_skipped;
    i64 edits = pending_edits(tm);
    double tick_ms = 0.0, tick_ms_max = 0.0, planning_ms = 0.0, spare_ms = 0.0;
    u64 ticks_cut = 0;
    for (auto _ : state) {
        model->last_tick = time_now_ms();
        auto start = std::chrono::steady_clock::now();
        server_model_tick_world(model);
        std::chrono::duration<double, std::milli> world_tick_ms = std::chrono::steady_clock::now() - start;
        tick_ms += world_tick_ms.count();
        planning_ms += world->work_planning_ms;
        tick_ms_max = std::max(tick_ms_max, world_tick_ms.count());
        auto spare_start = std::chrono::steady_clock::now();
        while (server_model_plan_spare(model))
            continue;
        spare_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spare_start).count();
        ticks_cut += pm->planning_turn != 0 ? 1 : 0;
    }
    auto per_tick = [&](double n) {
        return benchmark::Counter(n / (double)state.iterations());
    };
    double edits_done = (double)(edits - pending_edits(tm));
    state.counters["claims"] = per_tick((double)(tm->claims - claims));
    state.counters["claims_failed"] = per_tick((double)(tm->claims_failed - claims_failed));
    // Of the claims, those that went on from the walk of the claim before.
    state.counters["claims_resumed"] = per_tick((double)(tm->claims_resumed - claims_resumed));
    state.counters["searches"] = per_tick((double)(pm->searches - searches));
    state.counters["searches_failed"] = per_tick((double)(pm->searches_failed - searches_failed));
    // Of the failed searches, those answered from a remembered failure.
    state.counters["searches_skipped"] = per_tick((double)(pm->searches_skipped - searches_skipped));
    state.counters["edits_done"] = per_tick(edits_done);
    state.counters["edits_per_mirbo"] = per_tick(edits_done / (double)world->mirbo_man.mirbos.count);
    state.counters["tick_ms"] = per_tick(tick_ms);
    state.counters["tick_ms_max"] = tick_ms_max;
    state.counters["planning_ms"] = per_tick(planning_ms);
    state.counters["spare_planning_ms"] = per_tick(spare_ms);
    state.counters["ticks_cut"] = per_tick((double)ticks_cut);
}
void BM_ColonySteadyStartArea(benchmark::State& state)
{
    colony_steady(state, start_area_fill_command);
}
BENCHMARK(BM_ColonySteadyStartArea)
    ->ArgName("mirbos")
    ->Arg(1)
    ->Arg(20)
    ->Arg(50)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// Work command k of the board nobody can reach, as the load benchmark's
// clients send it.
void sky_fill_command(Colony* c, u32 k)
{
    BoardCommand command = sky_board_command(k);
    server_model_glob(&c->app->model, 1, &command.brush, &command.box);
}

// The colony of BM_ColonySteadyStartArea beside a board of edits at sky
// level: every claim's plan fails, the colony changes nothing, and what it
// costs a tick is all waste.
void BM_ColonyUnreachableStartArea(benchmark::State& state)
{
    colony_steady(state, sky_fill_command);
}
BENCHMARK(BM_ColonyUnreachableStartArea)
    ->ArgName("mirbos")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

} // namespace

BENCHMARK_MAIN();
