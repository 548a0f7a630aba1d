#include "model/qb_server_model.h"

#include "base/qb_config.h"
#include "base/qb_log.h"
#include "base/qb_thread.h"
#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "model/qb_server_packet_dispatch.h"
#include "net/qb_network_packet.h"
#include "net/qb_server.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

ServerModel* gservermodel = nullptr;

// The event of PACKET_ENTITY_EVENT that tells a mirbo was removed.
static const u8 ENTITY_EVENT_REMOVED = 1;

static void model_log(const char* text)
{
    log_line("%s", text);
}

// ---------------------------------------------------------------------------
// Construction and life

void server_model_construct(ServerModel* model)
{
    new (&model->quit) std::atomic<u8>(0);
    new (&model->running) std::atomic<u8>(0);
    new (&model->hold_incoming) std::atomic<u8>(0);
    new (&model->quit_drops_world) std::atomic<u8>(0);
    new (&model->thread) std::thread();
    model->stop_edits_ms = SERVER_MODEL_STOP_EDITS_MS;
    model->generator_workers = sector_pool_default_workers();
    model->sector_limit = server_model_default_sector_budget();
}

u64 server_model_sector_budget_of_memory(u64 memory_bytes)
{
    u64 budget = memory_bytes / 4 / SECTOR_BLOCK_BYTES;
    if (budget > CHUNK_GRAPH_MAX_SECTORS)
        return CHUNK_GRAPH_MAX_SECTORS;
    return budget > SERVER_MODEL_MIN_SECTOR_BUDGET ? budget : SERVER_MODEL_MIN_SECTOR_BUDGET;
}

u64 server_model_default_sector_budget()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    u64 memory = pages > 0 && page_size > 0 ? (u64)pages * (u64)page_size : 0;
    return server_model_sector_budget_of_memory(memory);
}

u64 server_model_sector_budget(const ServerModel* model)
{
    return model->sector_limit < CHUNK_GRAPH_MAX_SECTORS ? model->sector_limit : CHUNK_GRAPH_MAX_SECTORS;
}

// The workers stop before the world and the jobs they might still write go.
static void server_model_free_terrain(ServerModel* model)
{
    sector_pool_free(&model->pool);
    model_terrain_free(&model->terrain);
}

void server_model_destroy(ServerModel* model)
{
    dyn_array_free(&model->directs);
    dyn_array_free(&model->leaving);
    server_model_free_terrain(model);
    packet_man_free(&model->packet_man);
    save_man_free(&model->save_man);
    world_free(&model->world);
    model->thread.~thread();
}

// The entry of "ServerModelThread", started by server_model_init: it runs
// server_model_run on gservermodel.
static void server_model_thread_main();

bool server_model_init(ServerModel* model, Server* server, WakeSignal* wake, AppConfig* config,
                       ScratchStack* scratch)
{
    if (gservermodel) {
        UTIL_ERROR("qb_server_model", "Can't instantiate multiple server models");
        return false;
    }
    gservermodel = model;
    model->server = server;
    model->wake = wake;
    model->config = config;
    model->scratch = scratch;
    packet_man_init(&model->packet_man, server, model);
    sector_pool_init(&model->pool, model->generator_workers, wake);
    model_terrain_init(&model->terrain, &model->pool);
    world_init(&model->world, &model->packet_man, scratch, &model->pool);
    save_man_init(&model->save_man, &model->world);
    if (save_man_load(&model->save_man) == SAVE_LOAD_REFUSED)
        return false;
    model->playhead = 1;
    model->playspeed = 2;
    model->quit.store(0);
    model_log("starting server model thread");
    if (model->thread.joinable())
        abort();
    model->running.store(1);
    model->saved_since_end = 0;
    model->thread = std::thread(server_model_thread_main);
    model->thread_started = 1;
    return true;
}

static void server_model_collect_save(ServerModel* model, SaveOutcome outcome);

// A save asked for before the quit (by the console or a client, queued or
// waiting for the gap after the last save) is made now, after the save being
// written; otherwise that one ends with the thread, its lines told. The
// quit itself saves nothing. True when a save made here committed the world
// as the thread leaves it.
static bool server_model_finish_saves(ServerModel* model)
{
    if (!model->save_request) {
        server_model_collect_save(model, save_man_save_wait(&model->save_man));
        return false;
    }
    model->save_request = 0;
    return server_model_save(model);
}

// The packets that act on the world and wait: parked for their sectors, or
// in input held behind a parked packet or a full line.
static u64 server_model_waiting_edits(const ServerModel* model)
{
    return model_terrain_parked_packets(model) +
           packet_man_held_packets(&model->packet_man, packet_man_routes_to_world);
}

// The edits that wait for their terrain when the thread ends would all have
// been applied had it gone on: they are, by the steps' own terrain and
// input rounds (a full budget may save to make room, as it does in a step),
// waiting for the workers between rounds. No round begins once
// stop_edits_ms is over; the one under way then is not cut short, its saves
// included. What is left then is dropped with the thread, its edits counted
// in one line.
static void server_model_apply_waiting_edits(ServerModel* model)
{
    PacketMan* pm = &model->packet_man;
    const f64 end = pm->clock_ms() + model->stop_edits_ms;
    model->applying_waiting_edits = 1;
    u64 waiting = server_model_waiting_edits(model);
    while (waiting > 0 && pm->clock_ms() < end) {
        model_terrain_step(model);
        packet_man_resume_stalled(pm);
        server_model_finish_leaves(model);
        waiting = server_model_waiting_edits(model);
        if (waiting > 0)
            wake_signal_wait(model->wake, SERVER_MODEL_WAIT_MS);
    }
    model->applying_waiting_edits = 0;
    if (waiting > 0)
        log_line("server model: %llu waiting edits dropped at the stop", (unsigned long long)waiting);
}

void server_model_run(ServerModel* model)
{
    while (!server_model_quit_requested(model))
        server_model_step(model);
    // From here on the console saves on its own thread. No push waits for
    // room any more, and every push that got in before the close is taken by
    // the last pass, which waits for no tick or slice: what was asked before
    // the quit is still done.
    model->running.store(0);
    blocking_queue_close_pushes(&model->server->inbound);
    packet_man_process_queued(&model->packet_man);
    // A world that will be saved holds every edit the server was sent.
    if (!model->quit_drops_world.load() || model->save_request)
        server_model_apply_waiting_edits(model);
    model->saved_since_end = server_model_finish_saves(model) ? 1 : 0;
}

static void server_model_thread_main()
{
    if (!gservermodel) {
        UTIL_ERROR("qb_server_model", "Forking without gservermodel");
        return;
    }
    thread_set_name("ServerModelThread");
    server_model_run(gservermodel);
}

void server_model_request_quit(ServerModel* model, ServerModelQuit quit)
{
    if (quit == SERVER_MODEL_QUIT_DROP_WORLD)
        model->quit_drops_world.store(1);
    model->quit.store(1);
    wake_signal_raise(model->wake);
}

void server_model_quit(ServerModel* model)
{
    server_model_request_quit(model, SERVER_MODEL_QUIT_KEEP_WORLD);
}

bool server_model_quit_requested(const ServerModel* model)
{
    return model->quit.load() != 0;
}

// Joining from the thread itself would never return.
static void server_model_join(ServerModel* model)
{
    if (!model->thread.joinable())
        return;
    if (model->thread.get_id() == std::this_thread::get_id())
        abort();
    model->thread.join();
}

// The stop's save says why it failed in its own lines, as a first failure
// does: they are the last its reader gets, and the autosaves' count line may
// be seconds old.
static bool server_model_save_at_stop(ServerModel* model)
{
    server_model_collect_save(model, save_man_save_wait(&model->save_man));
    save_man_tell_next_failure(&model->save_man);
    return server_model_save(model);
}

bool server_model_stop(ServerModel* model, bool save)
{
    server_model_join(model);
    bool saved = !save || model->saved_since_end || server_model_save_at_stop(model);
    server_model_free_terrain(model);
    save_man_free(&model->save_man);
    world_free(&model->world);
    packet_man_free(&model->packet_man);
    dyn_array_free(&model->directs);
    gservermodel = nullptr;
    if (model->thread_started)
        model_log("killing server model thread");
    model->thread_started = 0;
    return saved;
}

bool server_model_save_ended(ServerModel* model)
{
    // A thread asked to quit is ending: a save pushed to it now could miss
    // its last pass, so the console waits for its end and saves itself.
    if (model->running.load() && !server_model_quit_requested(model))
        return false;
    server_model_join(model);
    model_log("Server SAVE");
    model->saved_since_end = server_model_save(model) ? 1 : 0;
    return true;
}

bool server_model_inject_packet(ServerModel* model, const PacketRecord* record)
{
    if (model->running.load()) {
        NetMessage message = {};
        packet_prepare(record, &message);
        message.peer = 0;
        if (blocking_queue_push(&model->server->inbound, &message, 1) == 1)
            return true;
        free(message.data);
    }
    if (!model->running.load())
        model_log("server model not running: command dropped");
    return false;
}

// ---------------------------------------------------------------------------
// One step

// The milliseconds of a tick: by play speed, 400 while paused.
static f64 server_model_period_ms(const ServerModel* model)
{
    if (!model->playhead)
        return 400.0;
    switch (model->playspeed) {
    case 1:
        return 400.0;
    case 3:
        return 100.0;
    default:
        return 200.0;
    }
}

// Whether a tick is due at now (ms, the packet manager's clock, which the
// slices of a step read too): playing, more than the period since the last;
// paused, when a step was asked for.
static bool server_model_tick_due(const ServerModel* model, f64 now)
{
    return model->playhead ? now - model->last_tick > server_model_period_ms(model)
                           : model->step_request != 0;
}

template <typename T, u64 N>
static u64 server_model_queue_count(BlockingQueue<T, N>* q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->count;
}

static bool server_model_spare_planning_due(ServerModel* model, f64 now);

// Whether a step has something to take: the wake signal raised (input
// arrived, terrain answers are ready or a quit was asked for), messages or
// connection events queued, or held input that may go on. The signal comes
// first: it is an atomic read, the queues take their locks.
static bool server_model_input_waits(ServerModel* model)
{
    bool held = model->hold_incoming.load() != 0;
    return wake_signal_is_raised(model->wake) ||
           (!held && server_model_queue_count(&model->server->inbound) > 0) ||
           server_model_queue_count(&model->server->events) > 0 ||
           packet_man_has_resumable_input(&model->packet_man);
}

// Waits at most one short wait when nothing is queued, no spare planning is
// due and the next tick is not close; a paused world keeps waiting as long
// as no step was asked for.
static void server_model_idle(ServerModel* model, f64 period)
{
    if (server_model_input_waits(model)) {
        wake_signal_clear(model->wake);
        return;
    }
    f64 now = model->packet_man.clock_ms();
    bool due_soon = model->playhead ? period - (now - model->last_tick) <= SERVER_MODEL_IDLE_MARGIN_MS
                                    : model->step_request != 0;
    if (!due_soon && !server_model_spare_planning_due(model, now))
        wake_signal_wait(model->wake, SERVER_MODEL_WAIT_MS);
}

static void server_model_send_mirbos(ServerModel* model, i32 peer)
{
    DynArray<MirboRecord>& mirbos = model->world.mirbo_man.mirbos;
    packet_man_send_mirbo_list(&model->packet_man, peer, mirbos.items, (u32)mirbos.count);
}

// The mobs of the active regions and the transit list, collected on the
// scratch stack.
static void server_model_send_mobs(ServerModel* model, i32 peer)
{
    MobMan* mobs = &model->world.mob_man;
    MirboRecord* records =
        scratch_stack_push_array<MirboRecord>(model->scratch, mob_man_count(mobs) + mobs->transit.count);
    u64 n = mob_man_collect(mobs, records);
    packet_man_send_mob_list(&model->packet_man, peer, records, (u32)n);
    scratch_stack_pop(model->scratch);
}

// Every object, buckets first, collected on the scratch stack.
static void server_model_send_objs(ServerModel* model, i32 peer)
{
    ObjMan* objs = &model->world.obj_man;
    ObjRecord* records =
        scratch_stack_push_array<ObjRecord>(model->scratch, obj_man_count(objs) + objs->transit.count);
    u64 n = obj_man_copy_all(objs, records);
    packet_man_send_obj_list(&model->packet_man, peer, records, (u32)n, SEND_FULL_LIST);
    scratch_stack_pop(model->scratch);
}

// The tick's object changes, once.
static void server_model_send_obj_delta(ServerModel* model)
{
    DynArray<ObjRecord>& events = model->world.obj_man.events;
    if (events.count == 0)
        return;
    packet_man_send_obj_list(&model->packet_man, 0, events.items, (u32)events.count, SEND_CHANGES);
    obj_man_clear_delta(&model->world.obj_man);
}

static void server_model_join_player(ServerModel* model, u32 id)
{
    PacketMan* pm = &model->packet_man;
    const WorldClock& clock = model->world.clock;
    packet_man_join_connection(pm, id);
    packet_man_send_player_joined(pm, id);
    packet_man_send_hour(pm, (i32)id, clock.hour, clock.hour_counter);
    server_model_send_mirbos(model, (i32)id);
    server_model_send_mobs(model, (i32)id);
    server_model_send_objs(model, (i32)id);
    const DynArray<ZoneRecord>& zones = model->world.zone_man.zones;
    // The last list, behind the player's join to the others in the outbound
    // queue: the network thread relays to and from the player from then on.
    packet_man_send_join_zones(pm, id, zones.items, (u32)zones.count);
    player_man_add(&model->world.player_man, id);
}

// The connection's last line (its count of unreported bad bytes) comes
// before its leave goes out: whoever sees the leave has seen all of it.
static void server_model_leave_player(ServerModel* model, u32 id)
{
    packet_man_forget_connection(&model->packet_man, id);
    model_terrain_forget(model, id);
    packet_man_send_player_left(&model->packet_man, id);
    player_man_remove(&model->world.player_man, id);
    world_release_player(&model->world, id);
}

// Every packet a player sent before it closed is handled before its leave
// (its edits too, while they wait for their sectors); only the answers of
// its requests go, with it.
static bool server_model_packets_wait(ServerModel* model, u32 id)
{
    return packet_man_connection_holds_input(&model->packet_man, id) || model_terrain_holds_packet(model, id);
}

static void server_model_close_player(ServerModel* model, u32 id)
{
    if (server_model_packets_wait(model, id))
        dyn_array_append(&model->leaving, id);
    else
        server_model_leave_player(model, id);
}

void server_model_finish_leaves(ServerModel* model)
{
    for (u64 i = 0; i < model->leaving.count;) {
        u32 id = model->leaving.items[i];
        if (server_model_packets_wait(model, id)) {
            i++;
            continue;
        }
        server_model_leave_player(model, id);
        model->leaving.items[i] = model->leaving.items[--model->leaving.count];
    }
}

void server_model_connection_event(ServerModel* model, ConnectionEvent event)
{
    if (event > 0)
        server_model_join_player(model, (u32)event);
    else if (event < 0)
        server_model_close_player(model, (u32) - (i64)event);
}

static void server_model_handle_events(ServerModel* model)
{
    ConnectionEvent events[SERVER_MODEL_EVENT_POP_COUNT];
    while (!server_model_quit_requested(model)) {
        u64 n = blocking_queue_pop(&model->server->events, events, SERVER_MODEL_EVENT_POP_COUNT);
        if (n == 0)
            return;
        for (u64 i = 0; i < n; i++)
            server_model_connection_event(model, events[i]);
    }
}

static void server_model_begin_save(ServerModel* model, ServerModelSaveKind kind);

static void server_model_run_tick(ServerModel* model, f64 now)
{
    PacketMan* pm = &model->packet_man;
    model->step_request = 0;
    model->last_tick = now;
    server_model_tick_world(model);
    server_model_send_mirbos(model, 0);
    server_model_send_mobs(model, 0);
    server_model_send_obj_delta(model);
    packet_man_send_tick(pm, 0, model->world.tick);
    // The autosave prints nothing of its own; a negative interval never saves.
    i32 every = model->config ? model->config->autosave_ticks : 0;
    if (every > 0 && model->world.tick % (u64)every == 0) {
        if (save_man_saving(&model->save_man))
            model->autosave_waiting = 1;
        else
            server_model_begin_save(model, SERVER_MODEL_SAVE_AUTO);
    }
}

// A save written meanwhile is collected; then the step's requests, or an
// autosave that waited, begin the next one.
static void server_model_step_saves(ServerModel* model)
{
    server_model_collect_save(model, save_man_save_poll(&model->save_man));
    if (save_man_saving(&model->save_man))
        return;
    // One save for every request of the step, and at most one a second: a
    // byte from any peer must not cost a round of file syncs.
    if (model->save_request && model->save_man.clock_ms() >= model->next_save_ms) {
        model->save_request = 0;
        model->autosave_waiting = 0;
        model_log("server model: saving world");
        server_model_begin_save(model, SERVER_MODEL_SAVE_REQUESTED);
    } else if (model->autosave_waiting) {
        model->autosave_waiting = 0;
        server_model_begin_save(model, SERVER_MODEL_SAVE_AUTO);
    }
}

void server_model_step(ServerModel* model)
{
    server_model_idle(model, server_model_period_ms(model));
    if (server_model_quit_requested(model))
        return;
    model->slicing = 1;
    model->slice_open = 0;
    model->step_start = model->packet_man.clock_ms();
    if (!model->hold_incoming.load())
        packet_man_process_incoming(&model->packet_man);
    server_model_run_directs(model);
    model_terrain_step(model);
    packet_man_resume_stalled(&model->packet_man);
    server_model_finish_leaves(model);
    model->slicing = 0;
    model->turns_ms += model->packet_man.clock_ms() - model->step_start;
    packet_man_report_unreported(&model->packet_man);
    server_model_step_saves(model);
    server_model_handle_events(model);
    if (server_model_quit_requested(model))
        return;
    f64 now = model->packet_man.clock_ms();
    if (server_model_tick_due(model, now))
        server_model_run_tick(model, now);
    else
        server_model_plan_spare(model);
}

WorkBudget server_model_work_budget(const ServerModel* model)
{
    f64 period = server_model_period_ms(model);
    f64 spare = period * SERVER_MODEL_PLANNING_SHARE - model->turns_ms - model->world_rest_ms;
    f64 least = period * SERVER_MODEL_PLANNING_MIN_SHARE;
    return work_budget_time(spare > least ? spare : least);
}

// The planning between ticks gives way to whatever a step would take, and to
// a due tick.
static bool server_model_planning_gives_way(void* owner)
{
    ServerModel* model = (ServerModel*)owner;
    return server_model_input_waits(model) || server_model_tick_due(model, model->packet_man.clock_ms());
}

WorkBudget server_model_planning_slice(ServerModel* model)
{
    WorkBudget slice = work_budget_time(server_model_period_ms(model) * SERVER_MODEL_PLANNING_SLICE_SHARE);
    slice.give_way = server_model_planning_gives_way;
    slice.owner = model;
    return slice;
}

bool server_model_step_packets_go_on(const ServerModel* model, f64 now)
{
    return !server_model_tick_due(model, now) || now - model->step_start < SERVER_MODEL_STEP_PACKETS_MS;
}

void server_model_tick_world(ServerModel* model)
{
    model->world.work_budget = server_model_work_budget(model);
    f64 start = time_now_ms();
    world_tick(&model->world);
    model->world_rest_ms = time_now_ms() - start - model->world.work_planning_ms;
    model->turns_ms = 0.0;
}

// Whether a slice of spare planning may run now.
static bool server_model_spare_planning_due(ServerModel* model, f64 now)
{
    if (!model->playhead)
        return false;
    f64 period = server_model_period_ms(model);
    f64 slice = server_model_planning_slice(model).ms;
    return period - (now - model->last_tick) > slice + SERVER_MODEL_IDLE_MARGIN_MS &&
           world_planning_left(&model->world);
}

bool server_model_plan_spare(ServerModel* model)
{
    if (!server_model_spare_planning_due(model, model->packet_man.clock_ms()))
        return false;
    world_plan_mirbos(&model->world, server_model_planning_slice(model));
    return true;
}

bool server_model_held_back(ServerModel* model, u32 connection)
{
    return !model_terrain_may_take(model, connection) ||
           server_connection_backed_up(model->server, connection);
}

// Input of a connection other than this one that the step could take now:
// queued messages, or the held input of a connection that is not held back.
static bool server_model_others_wait(ServerModel* model, u32 connection)
{
    if (server_model_queue_count(&model->server->inbound) > 0)
        return true;
    const DynArray<ReassemblyBuffer>& buffers = model->packet_man.buffers;
    for (u64 i = 0; i < buffers.count; i++) {
        u32 other = buffers.items[i].connection;
        if (other != connection && packet_man_holds_input(&buffers.items[i]) &&
            !server_model_held_back(model, other))
            return true;
    }
    return false;
}

bool server_model_may_take(ServerModel* model, u32 connection)
{
    if (!model->slicing)
        return true;
    f64 now = model->packet_man.clock_ms();
    if (!model->slice_open || model->slice_connection != connection) {
        if (now - model->step_start >= SERVER_MODEL_STEP_PACKETS_MS && server_model_tick_due(model, now))
            return false;
        model->slice_open = 1;
        model->slice_connection = connection;
        model->slice_start = now;
        return true;
    }
    if (now - model->slice_start < SERVER_MODEL_SLICE_MS)
        return true;
    return !server_model_tick_due(model, now) && !server_model_others_wait(model, connection);
}

// ---------------------------------------------------------------------------
// Handlers

bool server_model_request_save(ServerModel* model)
{
    bool joins = model->save_request != 0;
    model->save_request = 1;
    return !joins;
}

// The forced save's gap after a save: doubled for each failed save in a row
// after the first.
static f64 server_model_forced_save_gap_ms(u32 failed_saves)
{
    f64 gap = SERVER_MODEL_SAVE_GAP_MS;
    for (u32 i = 1; i < failed_saves && gap < SERVER_MODEL_FORCED_SAVE_MAX_GAP_MS; i++)
        gap *= 2.0;
    return gap < SERVER_MODEL_FORCED_SAVE_MAX_GAP_MS ? gap : SERVER_MODEL_FORCED_SAVE_MAX_GAP_MS;
}

// A save's result, once known: the gaps to the next saves, and the line of
// the kind of save it was.
static void server_model_saved(ServerModel* model, ServerModelSaveKind kind, bool saved)
{
    f64 now = model->save_man.clock_ms();
    model->failed_saves = saved ? 0 : model->failed_saves + 1;
    model->next_save_ms = now + SERVER_MODEL_SAVE_GAP_MS;
    model->next_forced_save_ms = now + server_model_forced_save_gap_ms(model->failed_saves);
    if (kind == SERVER_MODEL_SAVE_REQUESTED)
        model_log(saved ? "server model: world saved" : "server model: world not saved");
    else if (kind == SERVER_MODEL_SAVE_FORCED && !saved)
        model_log("server model: world not saved");
}

static void server_model_collect_save(ServerModel* model, SaveOutcome outcome)
{
    if (outcome != SAVE_OUTCOME_SAVED && outcome != SAVE_OUTCOME_FAILED)
        return;
    ServerModelSaveKind kind = model->save_writing;
    model->save_writing = SERVER_MODEL_SAVE_NONE;
    server_model_saved(model, kind, outcome == SAVE_OUTCOME_SAVED);
}

static void server_model_begin_save(ServerModel* model, ServerModelSaveKind kind)
{
    if (save_man_save_begin(&model->save_man) == SAVE_OUTCOME_WRITING)
        model->save_writing = kind;
    else
        server_model_saved(model, kind, false);
}

// A save of the kind written before this returns; true when it committed.
static bool server_model_save_now(ServerModel* model, ServerModelSaveKind kind)
{
    bool saved = save_man_save(&model->save_man);
    server_model_saved(model, kind, saved);
    return saved;
}

bool server_model_save_for_room(ServerModel* model)
{
    if (save_man_saving(&model->save_man)) {
        SaveOutcome outcome = save_man_save_wait(&model->save_man);
        server_model_collect_save(model, outcome);
        return outcome == SAVE_OUTCOME_SAVED;
    }
    f64 now = model->save_man.clock_ms();
    bool gap = now < model->next_save_ms || now < model->next_forced_save_ms;
    if (gap && (!model->applying_waiting_edits || model->failed_saves > 0))
        return false;
    model_log("saving: the sector budget is full of unsaved edits");
    return server_model_save_now(model, SERVER_MODEL_SAVE_FORCED);
}

bool server_model_save(ServerModel* model)
{
    server_model_collect_save(model, save_man_save_wait(&model->save_man));
    model_log("server model: saving world");
    return server_model_save_now(model, SERVER_MODEL_SAVE_REQUESTED);
}

void server_model_set_playhead(ServerModel* model, u32 connection, u8 value)
{
    if (value == 1) {
        model->playhead = 1;
        model->playspeed = 2;
    } else if (value == 0) {
        model->playhead = 0;
    } else if (packet_man_may_report_line(&model->packet_man, connection)) {
        UTIL_ERROR("qb_server_model", "bogus playhead received");
    }
}

void server_model_set_playspeed(ServerModel* model, u32 connection, u8 value)
{
    if (value >= 1 && value <= 3) {
        model->playspeed = value;
    } else if (value == 0) {
        if (!model->playhead)
            model->step_request = 1;
    } else if (packet_man_may_report_line(&model->packet_man, connection)) {
        UTIL_ERROR("qb_server_model", "bogus playspeed received");
    }
}

void server_model_set_hour(ServerModel* model, u8 hour)
{
    WorldClock* clock = &model->world.clock;
    clock_run_to_hour(clock, hour);
    packet_man_send_hour(&model->packet_man, 0, clock->hour, clock->hour_counter);
}

void server_model_list_mirbos(ServerModel* model)
{
    mirbo_man_print(&model->world.mirbo_man);
}

void server_model_add_mirbo(ServerModel* model)
{
    // The operator's next command may well name it.
    u32 id = mirbo_man_create_random(&model->world.mirbo_man);
    if (id == 0)
        return;
    log_line("mirbo %u born", id);
}

void server_model_remove_mirbo(ServerModel* model, u32 id)
{
    if (!mirbo_man_kill(&model->world.mirbo_man, id)) {
        // The operator typed the id: say that it named nothing.
        log_line("no mirbo %d", (i32)id);
        return;
    }
    packet_man_send_entity_event(&model->packet_man, 0, GenHandle{HANDLE_MIRBO, id}, ENTITY_EVENT_REMOVED);
}

void server_model_create_zone(ServerModel* model, u32 connection, const ZoneRecord* zone)
{
    World* world = &model->world;
    DynArray<ZoneRecord>& zones = world->zone_man.zones;
    if (zones.count >= ZONE_LIVE_MAX) {
        server_model_refuse(model, connection, "CREATE ZONE", "zone limit reached");
        return;
    }
    world_create_zone(world, zone->type, zone->box);
    // The new zone is the last record.
    packet_man_send_zone_list(&model->packet_man, 0, &zones.items[zones.count - 1], 1, SEND_CHANGES);
}

void server_model_delete_zone(ServerModel* model, u32 connection, u32 id)
{
    (void)connection;
    if (!world_delete_zone(&model->world, id))
        return;
    ZoneRecord gone = {};
    gone.id = id;
    packet_man_send_zone_list(&model->packet_man, 0, &gone, 1, SEND_CHANGES);
}

void server_model_update_player(ServerModel* model, u32 player_id, vec3 head)
{
    player_man_update(&model->world.player_man, player_id, head.x, head.y, head.z);
}
