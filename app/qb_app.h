// The one application object: the scratch memory, the configuration, the
// signal that wakes the model thread, the network server and the model,
// created by main and reachable through gapp for the process's whole life.
#pragma once

#include "base/qb_config.h"
#include "base/qb_containers.h"
#include "base/qb_types.h"
#include "model/qb_server_model.h"
#include "net/qb_network.h"
#include "net/qb_server.h"

struct ServerApp {
    // The main thread's stack: config_save's text buffer.
    ScratchStack scratch_a;
    // The model thread's stack, lent to the World and the sector answers
    // (the main thread uses it only while the world is initialised, before
    // that thread starts).
    ScratchStack scratch_b;
    AppConfig config;
    char* exe_dir; // stored at start-up, never read again
    NetStartup net;
    WakeSignal wake;
    Server server;
    ServerModel model;
};

extern ServerApp* gapp;

// Builds the parts that are not all zero; the app must be zeroed first.
void app_init(ServerApp* app);
// Idempotent: everything it frees is left null. Ends the process when a
// thread of the app is still running.
void app_free(ServerApp* app);
// Exit status of a process whose settings.txt is there but cannot be read:
// nothing was started and the file was left as it is.
static const int APP_EXIT_SETTINGS_UNREADABLE = 2;
// Exit status of a stop by SIGTERM or SIGHUP whose save failed: the server
// stopped, and the changes since the last save that committed are lost. A
// supervisor that restarts the server on it restarts an older world.
static const int APP_EXIT_STOP_SAVE_FAILED = 3;

// How the console ended, which decides whether the teardown saves.
enum AppStop : u8 {
    APP_STOP_QUIT = 0, // "q", "quit", "exit" or SIGINT: nothing saved that was not asked for
    // SIGTERM or SIGHUP: a service manager or a lost terminal, with nobody at
    // the console to save first; the world is saved before the end.
    APP_STOP_SAVE = 1,
};

// The server's whole life on the main thread; returns the process's exit
// status: 0; 1 when the server could not listen or the load refused its
// save folder (it then stops in order before its ready line, without
// running or saving a world); APP_EXIT_SETTINGS_UNREADABLE (2) when
// settings.txt could not be read (it then frees what it set up and starts
// neither the network nor the world); APP_EXIT_STOP_SAVE_FAILED (3) when
// the save of a SIGTERM's or SIGHUP's stop failed. It starts the log's writer
// first (base/qb_log.h): output that cannot be written (a log reader gone, a
// terminal closed) is dropped and ends nothing, a reader that does not read
// costs the lines beyond the log's buffer, and the return waits at most
// LOG_EXIT_DRAIN_MS for the lines still held. The ip text is accepted and
// not used; a non-null port text overrides the configured listening port.
int app_run(ServerApp* app, const char* ip, const char* port);

// The same server for a host program, without the console. app_start_server
// expects the configuration, the socket layer and the scratch stacks to be
// set up; app_start sets up all but the scratch stacks first. Both wait
// until the network thread listens, and start the model only then: false
// when it could not listen or the model did not start (the save folder
// refused), for app_start also when settings.txt could not be read (and
// then nothing is started), and the host then stops and shuts down as
// usual.
bool app_start_server(ServerApp* app, const char* port);
bool app_start(ServerApp* app, const char* port);
// Asks both threads to stop; a stop that saves (APP_STOP_SAVE) has the model
// apply the edits that wait for their terrain first. The same stop is then
// the shutdown's save.
void app_stop(ServerApp* app, AppStop stop);
// Joins both threads and frees what they used, saving the world first when
// asked (unless it is saved as it stands); then the socket layer and the
// configuration. Leaves the scratch stacks alone. False when it was asked to
// save and the world is not saved.
bool app_shutdown(ServerApp* app, bool save);

// The console's road (app/qb_console.cpp, then the model thread): a line
// other than a quit is parsed by console_command (the mirbo sub-commands by
// console_mirbo), which fills a PacketRecord: PACKET_SAVE, PACKET_HOUR, or
// PACKET_SCOMMAND with a ServerCommand (net/qb_packet_types.h) built by
// console_server_command. server_model_inject_packet prepares its wire bytes
// and queues them as connection 0 on the inbound queue. On
// "ServerModelThread", packet_man_process_incoming parses them as it parses
// a client's bytes and packet_man_dispatch (model/qb_server_packet_dispatch.cpp)
// acts on the packet; a PACKET_SCOMMAND goes on to packet_man_server_command,
// which refuses every connection but 0 and calls the model's handler
// (server_model_list_mirbos and the like). A new server command is a
// ServerCommand value, a word in console_mirbo or console_command, a case in
// packet_man_server_command and its handler.

// Reads operator commands from standard input until a quit command or a
// stop signal; once input has ended it waits for the signal alone. A stop
// signal first runs the lines that standard input held when it came, so
// that a save written just before it is made. Returns how it ended: by a
// stop signal's kind when one has come (a quit line among the lines it
// runs included), else APP_STOP_QUIT. Main thread.
AppStop app_console_loop(ServerApp* app);
// Blocks SIGINT, SIGTERM and SIGHUP, so that one that comes waits, pending,
// for app_console_catch_stop_signals (or app_release_stop_signals) instead
// of ending the process by its default action. The server program's first
// step, before its static initialisers; main thread, before any other
// thread exists (a thread takes its mask from the one that starts it).
void app_hold_stop_signals();
// Unblocks the three with the actions they have, also when the process was
// started with them blocked: one that came while they were held acts now.
// Main thread.
void app_release_stop_signals();
// From here on SIGINT, SIGTERM and SIGHUP end the console loop (SIGHUP only
// when the process was not started with it ignored, as nohup does); after
// the first, a second one ends the process at once, except a SIGHUP after a
// SIGHUP, which is ignored: a terminal that goes away hangs up its foreground
// job twice, once from its shell and once from the kernel as the shell ends.
// The handlers are in place before the signals are released, so one that
// came while they were held is the first, and the start runs to its end
// before the console acts on it. Main thread, before the server's threads
// start (the log's writer, started before it, blocks every signal).
void app_console_catch_stop_signals();
