// The model side of the server: the World, its save manager and the packet
// manager, run in
// time by the thread "ServerModelThread". Each step waits briefly when there
// is nothing to do, hands the received packets to the packet manager, turns
// connection events into joins and leaves, and runs a world tick when one is
// due, sending its results to every client.
#pragma once

#include "model/qb_server_model_terrain.h"
#include "model/qb_server_model_world.h"
#include "net/qb_server_packet_man.h"
#include "save/qb_server_save_man.h"
#include "world/qb_server_world.h"

#include <atomic>
#include <thread>

struct AppConfig;
struct Server;
struct WakeSignal;

// Within this many milliseconds of a due tick the thread no longer waits.
static const f64 SERVER_MODEL_IDLE_MARGIN_MS = 22.0;
static const u32 SERVER_MODEL_WAIT_MS = 20;
static const u64 SERVER_MODEL_EVENT_POP_COUNT = 4;
// While a tick is due or another connection's input waits, one connection
// keeps the model at most this long; its further packets wait for the next
// step. Fifteen connections with costly requests then hold up a cheap one
// for one short round of turns.
static const f64 SERVER_MODEL_SLICE_MS = 1.0;
// While a tick is due, no connection starts a turn, and no further batch of
// the inbound queue is taken, once the step's packets have taken this long:
// the tick comes next.
static const f64 SERVER_MODEL_STEP_PACKETS_MS = 5.0;
// A save request within this long after a save waits for its end, joined by
// every request meanwhile: a flood of saves costs one save a second.
static const f64 SERVER_MODEL_SAVE_GAP_MS = 1000.0;
// While saves fail, the forced save (server_model_save_for_room) waits
// SERVER_MODEL_SAVE_GAP_MS after the first failure, twice as long after each
// further one, and at most this long.
static const f64 SERVER_MODEL_FORCED_SAVE_MAX_GAP_MS = 60000.0;
// The world's tick may take this share of a tick's period, less what the
// connections' turns took since the last tick: its planning gets what the
// rest of the world tick (as long as in the last tick) leaves of it, and
// never less than the smaller share, so that a tick busy with connections
// or a large colony still plans. Every connection's packets wait for the
// tick, so it plans little more than a slice: what it leaves is planned
// between ticks, in slices, before the mirbos' next steps.
static const f64 SERVER_MODEL_PLANNING_SHARE = 0.2;
static const f64 SERVER_MODEL_PLANNING_MIN_SHARE = 0.1;
// The mirbos a tick left over, and the retries of its failed plans, plan
// between ticks in slices of this share of the period, the connections'
// packets taken between them, so that a large colony keeps no client
// waiting longer than its tick.
static const f64 SERVER_MODEL_PLANNING_SLICE_SHARE = 0.1;
// The smallest default budget of resident sectors.
static const u64 SERVER_MODEL_MIN_SECTOR_BUDGET = 256;
// How long the thread's end begins new rounds of the edits that wait for
// their terrain (and the input held behind them) before the world it leaves
// is saved: well within a service manager's grace period, beside the stop's
// own save. The bound is checked between rounds, so the round under way
// when it passes runs to its end, with every save it makes for their room.
static const f64 SERVER_MODEL_STOP_EDITS_MS = 5000.0;

// What asked for a save, for the lines its result gets.
enum ServerModelSaveKind : u8 {
    SERVER_MODEL_SAVE_NONE = 0,
    SERVER_MODEL_SAVE_AUTO = 1,      // the autosave: no line
    SERVER_MODEL_SAVE_REQUESTED = 2, // the console or a client (server_model_save)
    SERVER_MODEL_SAVE_FORCED = 3,    // server_model_save_for_room
};

// What a quit leaves behind: a world that is still to be saved (by the
// stop, or from the console once a client's quit has ended the thread), so
// that the thread's end first applies the edits that wait for their
// terrain; or one that is dropped unsaved, as "q" and SIGINT drop it.
enum ServerModelQuit : u8 {
    SERVER_MODEL_QUIT_KEEP_WORLD = 0,
    SERVER_MODEL_QUIT_DROP_WORLD = 1,
};

struct ServerModel {
    Server* server;
    World world;
    // Loads the world at start and saves it: on the console's and the
    // clients' requests and when the tick count reaches the autosave.
    SaveMan save_man;
    PacketMan packet_man;
    f64 last_tick; // ms, the packet manager's clock
    u8 playhead;   // 1 playing, 0 paused
    u8 playspeed;  // 1, 2 or 3
    u8 step_request;
    u8 save_request; // a save asked for, and not made yet
    // The autosave came due while a save was being written: it follows.
    u8 autosave_waiting;
    // What asked for the save being written by the save manager's writer
    // (SERVER_MODEL_SAVE_NONE when none is): a step collects its result.
    ServerModelSaveKind save_writing;
    // Times of the save manager's clock: no save starts before next_save_ms,
    // no forced save before next_forced_save_ms; 0 at first.
    f64 next_save_ms;
    f64 next_forced_save_ms;
    u32 failed_saves; // in a row, up to the last save
    // Set while the thread's end applies the edits that wait for their
    // terrain: no request can come any more, so the saves that make room for
    // them wait for no gap but a failing folder's.
    u8 applying_waiting_edits;
    std::atomic<u8> quit;
    // Set by a quit that drops the world (SERVER_MODEL_QUIT_DROP_WORLD) before
    // it sets quit; a later quit that keeps the world does not clear it. Read
    // by the thread's end.
    std::atomic<u8> quit_drops_world;
    // How long the thread's end begins rounds of the edits that wait for
    // their terrain: set by server_model_construct to
    // SERVER_MODEL_STOP_EDITS_MS; a host may change it before the thread
    // starts.
    f64 stop_edits_ms;
    std::thread thread;
    WakeSignal* wake;
    AppConfig* config;
    // The model thread's scratch stack (the application's second), lent to
    // the World and the sector answers.
    ScratchStack* scratch;
    // Set while the thread runs its steps: the console's commands are
    // dropped otherwise.
    std::atomic<u8> running;
    // Set by server_model_init once the thread is started; the stop tells of
    // the thread only then. Main thread.
    u8 thread_started;
    // Once the thread has ended the world no longer changes: set while the
    // last save made since then (the thread's last pass, or
    // server_model_save_ended) committed it, so that a stop's save has
    // nothing left to write. Read and written by the thread's last pass, then
    // by the main thread after the join.
    u8 saved_since_end;
    // The budget of resident sectors asked for: a new sector beyond the
    // budget in force (server_model_sector_budget) evicts the least
    // recently requested regenerable one outside the regions the world keeps
    // active, and a request that finds none to evict is refused. Set by
    // server_model_construct to server_model_default_sector_budget(); a host
    // may change it before the thread starts.
    u64 sector_limit;
    u8 sector_limit_reported;
    // Directions of this step's packets, planned after them.
    DynArray<PendingDirect> directs;
    // Generator threads; set by server_model_construct to
    // sector_pool_default_workers(), a host may change it before
    // server_model_init. 0 generates on the model thread (deterministic, for
    // tests and the fuzzers).
    u32 generator_workers;
    SectorPool pool;
    ModelTerrain terrain;
    // The slice of the connection whose packets the step handles now:
    // slicing is set by server_model_step around its packets (handlers called
    // outside a step take every packet), slice_open once a connection has
    // started, at slice_start; the step's packets started at step_start.
    // Both are read on packet_man.clock_ms, as the slice's checks are.
    u8 slicing;
    u8 slice_open;
    u32 slice_connection;
    f64 slice_start;
    f64 step_start;
    // Milliseconds the steps' packets have taken since the last tick.
    f64 turns_ms;
    // Milliseconds the last world tick took outside its planning.
    f64 world_rest_ms;
    // Connections closed while the packet manager still held their input
    // (they had stalled): each leaves once that has been handled.
    DynArray<u32> leaving;
    // For tests: while set, steps leave the inbound queue alone (events are
    // still handled), so that a leave can be handled before what the
    // connection sent.
    std::atomic<u8> hold_incoming;
};

extern ServerModel* gservermodel;

// A quarter of the machine's physical memory in sector blocks, at least
// SERVER_MODEL_MIN_SECTOR_BUDGET and at most what the chunk store holds
// (CHUNK_GRAPH_MAX_SECTORS).
u64 server_model_default_sector_budget();
// The same for a machine of that many bytes of memory.
u64 server_model_sector_budget_of_memory(u64 memory_bytes);
// The budget in force: the one asked for (sector_limit), at most what the
// chunk store holds. Any thread: a host sets sector_limit before the thread
// starts.
u64 server_model_sector_budget(const ServerModel* model);

// Builds the record in zeroed memory; server_model_destroy frees what is
// left (the thread must have been joined).
void server_model_construct(ServerModel* model);
void server_model_destroy(ServerModel* model);

// Initialises the packet manager and the World, loads the World (the saved
// one, or a new one) on the calling thread, sets
// playing at speed 2 and starts "ServerModelThread". The owner keeps the
// configuration and the scratch stack; from here on only the model thread
// uses the stack. False when the load refused the save folder (its line said
// why) or a model exists already: no thread is started, and the owner stops
// the model (server_model_stop, without a save) as after a run.
bool server_model_init(ServerModel* model, Server* server, WakeSignal* wake, AppConfig* config,
                       ScratchStack* scratch);
// The thread's loop without naming the thread: steps until the quit, then
// one last pass over the packets already queued; then, unless the quit drops
// the world and no save was asked for, the edits that wait for their terrain
// and the input held behind them are applied as the steps would have (in
// rounds begun within stop_edits_ms, the last one run to its end with the
// saves it makes for room; what is left then is dropped, with one line that
// counts the edits among it); then the save asked for before the quit, if
// any (made at once, whatever the gap since the last one), its lines printed
// before it returns. Model thread.
void server_model_run(ServerModel* model);
void server_model_step(ServerModel* model);
// What the next tick's planning may spend: in time, the planning share of
// the period less the turns so far and the last world tick's rest, at least
// the smaller share.
WorkBudget server_model_work_budget(const ServerModel* model);
// What one slice of planning between ticks may spend: the slice share of
// the period, ended before that as soon as a connection's input, a
// connection event, terrain answers or a due tick wait for the thread (asked
// before each mirbo and between a mirbo's tries), so that no packet waits
// for the planning much longer than one path search. The tick's own planning
// (server_model_work_budget) does not give way. Model thread.
WorkBudget server_model_planning_slice(ServerModel* model);
// Whether the step's packets may go on to another batch of the inbound
// queue at now (ms, packet_man.clock_ms): while no tick is due, or while the step's
// packets (since step_start) have had less than SERVER_MODEL_STEP_PACKETS_MS.
// So a world that cannot keep its clock (a tick always due) still takes its
// connections' input in every step, its ticks coming that much later.
// Model thread.
bool server_model_step_packets_go_on(const ServerModel* model, f64 now);
// The world's part of a tick: the world gets its budget and ticks; the rest
// of its tick is measured and the turns start again from 0. The model's
// tick, and whoever measures the world as the server runs it.
void server_model_tick_world(ServerModel* model);
// Between ticks, while playing: one slice of planning for the mirbos that
// have planning to do, when the next tick is more than a slice (and the
// idle margin) away. True when it planned.
bool server_model_plan_spare(ServerModel* model);
// Whether the connection's packets wait whatever the step: its most terrain
// requests are parked, or its unsent output has backed up (each request
// would only add to it).
bool server_model_held_back(ServerModel* model, u32 connection);
// Whether the connection's next packet may be handled in this step: within
// a step, not once the connection has had the model for SERVER_MODEL_SLICE_MS
// while a tick is due or another connection's input waits (queued, or held
// by a connection that may go on). A connection whose turn starts gets its
// slice, unless a tick is due and the step's packets have had
// SERVER_MODEL_STEP_PACKETS_MS.
bool server_model_may_take(ServerModel* model, u32 connection);
// A connection joins (+id) or leaves (-id); what a step does for each event
// it pops. A connection that closed while packets of it still wait (held
// input, or an edit parked for its sectors) leaves once they have been
// handled: server_model_finish_leaves, once a step after the stalled input.
void server_model_connection_event(ServerModel* model, ConnectionEvent event);
void server_model_finish_leaves(ServerModel* model);
// Both set the quit flag and raise the wake signal: the first for the
// application, which says what becomes of the world (main thread), the
// second for a client's PACKET_QUIT, which keeps it for a later save (model
// thread).
void server_model_request_quit(ServerModel* model, ServerModelQuit quit);
void server_model_quit(ServerModel* model);
bool server_model_quit_requested(const ServerModel* model);
// Joins the thread (unless server_model_save_ended already did), saves the
// world when asked (with the save handler's lines; a failure tells its
// reason in them, whatever the saves before it told) unless the world,
// unchanged since the thread ended, is the one the last save committed, and
// frees the World, its save manager and the packet manager. "killing server
// model thread" only when a thread was started. False when it was asked to
// save and the world is not saved (a file could not be written, the folder is
// gone): the owner tells whoever stopped it. Main thread.
bool server_model_stop(ServerModel* model, bool save);
// The console's save once the thread has ended or been asked to quit (a
// client's PACKET_QUIT): the thread is joined once it ends and the world,
// still in memory, is saved on the calling thread with the lines of a save
// request. False, doing nothing, while the thread runs on. Main thread.
bool server_model_save_ended(ServerModel* model);
// Prepares a console command and queues it as connection 0 without raising
// the wake signal. False (and the bytes freed) when the model thread is not
// running or the queue refuses it.
bool server_model_inject_packet(ServerModel* model, const PacketRecord* record);

// Handlers of the packet manager's dispatcher.
// A save request: the world is saved after the step's packets, once for
// every request until then, and not within SERVER_MODEL_SAVE_GAP_MS of the
// last save (the request then waits for that second's end). False when the
// request joins one that waits already.
bool server_model_request_save(ServerModel* model);
// A save because unsaved edits hold the whole sector budget: "saving: the
// sector budget is full of unsaved edits", the save, and "server model:
// world not saved" when it failed. Not before next_forced_save_ms: a second
// after the last save, longer while saves fail (up to
// SERVER_MODEL_FORCED_SAVE_MAX_GAP_MS), so that a folder that cannot be
// written is not tried again at every request that needs room; those are
// refused meanwhile. The request that needs the room is answered now, so
// this save is written before it returns; a save being written is waited
// for instead, its result collected. True when it (or the save waited for)
// committed. While the thread's end applies the waiting edits, the gap after
// a save that committed does not hold it back.
bool server_model_save_for_room(ServerModel* model);
// "server model: saving world", the save, then "server model: world saved"
// (or "... world not saved" when a file could not be written), written
// before it returns, after any save being written (whose result is
// collected first). True when it committed.
bool server_model_save(ServerModel* model);
// A bad value is reported (within the connection's report limit) and changes
// nothing.
void server_model_set_playhead(ServerModel* model, u32 connection, u8 value);
void server_model_set_playspeed(ServerModel* model, u32 connection, u8 value);
void server_model_set_hour(ServerModel* model, u8 hour);
void server_model_request_chunk(ServerModel* model, u32 connection, ChunkPos pos);
void server_model_request_sector(ServerModel* model, u32 connection, SectorKey key);
// The console's mirbo commands: the listing, a new mirbo of a drawn kind
// ("mirbo N born"), and a removal, which every client hears of ("no mirbo N" when the id names
// none).
void server_model_list_mirbos(ServerModel* model);
void server_model_add_mirbo(ServerModel* model);
void server_model_remove_mirbo(ServerModel* model, u32 id);
// A new zone goes to everyone as a change; a deleted one as its id with a
// zero type and box.
void server_model_create_zone(ServerModel* model, u32 connection, const ZoneRecord* zone);
void server_model_delete_zone(ServerModel* model, u32 connection, u32 id);
// The head's position in world metres.
void server_model_update_player(ServerModel* model, u32 player_id, vec3 head);
