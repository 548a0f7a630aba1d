// The TCP server: the connection table, the three queues it shares with the
// model thread and the thread "ServerThread", which owns every socket. It
// moves bytes, and frames each connection's stream as it reads it: the
// packets players send for each other (poses and the two relay packets) it
// parses and relays itself, between the connections that have been sent
// their join lists, so that they never wait for the world. A sender's relays
// come at a headset's rate at the most (SERVER_RELAYS_PER_SECOND); a pose is
// a state, so each receiver owes at most the newest pose of each sender,
// written once its output has gone out, and a relay event goes only where
// there is room for it. What a sender chooses beyond that is dropped and
// counted for the model, and no relay closes a receiver. Every received
// byte, those packets' included, still goes to the model thread, in order:
// a connection has at most one message in the inbound queue, and what it
// sends meanwhile joins the bytes this thread holds for it, within its
// share, so that no connection's input stops the reading of the others. A
// connection whose peer closed stays until the model has taken what it sent.
// The packets it writes itself are the welcome and those relays.
#pragma once

#include "base/qb_containers.h"
#include "net/qb_net_types.h"
#include "net/qb_network.h"

#include <atomic>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <thread>

enum ServerState : u8 {
    SERVER_STATE_NONE = 0,
    SERVER_STATE_READY = 1,
    SERVER_STATE_STARTING = 2,
    SERVER_STATE_LISTENING = 4,
    SERVER_STATE_STOPPING = 5,
    SERVER_STATE_STOPPED = 6,
};

static const u64 SERVER_RECEIVE_BUFFER_SIZE = 1048576;
static const u64 SERVER_EVENT_QUEUE_SIZE = 4;
static const u64 SERVER_MESSAGE_QUEUE_SIZE = 256;
// The listening socket and at most this many connections are watched; a
// connection beyond them is refused.
static const u32 SERVER_MAX_WATCHED_CONNECTIONS = 63;
static const int SERVER_POLL_TIMEOUT_MS = 5;
static const u32 SERVER_SENDS_PER_PASS = 32;
// Ids above this would turn negative as connection events.
static const u32 SERVER_MAX_CONNECTION_ID = 2147483647u;
// Without free descriptors the listener rests this long before the next accept.
static const f64 SERVER_ACCEPT_BACKOFF_MS = 100.0;
// Defaults of the limits a host may change (see Server).
static const u32 SERVER_CONNECTIONS_PER_ADDRESS = 16;
static const f64 SERVER_FIRST_PACKET_TIMEOUT_MS = 30000.0;
static const f64 SERVER_IDLE_TIMEOUT_MS = 300000.0;
static const u64 SERVER_INBOUND_SHARE_BYTES = 1048576;
static const u64 SERVER_INBOUND_SHARE_UNITS = 4096;
static const u64 SERVER_UNSENT_TOTAL_BYTES = 512ull * 1024 * 1024;
// A headset sends its pose at its display rate, 144 a second at the most, and
// a player's relay events come far more seldom: 400 relayed packets a second
// from one connection are more than any player needs, and what a sender
// chooses beyond them would be paid for by every other player. They are
// dropped instead.
static const f64 SERVER_RELAYS_PER_SECOND = 400.0;
// A tenth of a second of them may come at once, as from a client catching up
// after a stall.
static const f64 SERVER_RELAY_BURST = 40.0;
// A relay event goes into a receiver's output only while no more than this
// waits unsent there (a reader that keeps up has far less waiting); poses,
// being states, wait as one per sender until its output has gone out.
static const u64 SERVER_RELAY_ROOM_BYTES = 65536;

typedef BlockingQueue<ConnectionEvent, SERVER_EVENT_QUEUE_SIZE> ServerEventQueue;
// The clock of the connections' times, in milliseconds.
using ServerClockFn = f64 (*)();
typedef BlockingQueue<NetMessage, SERVER_MESSAGE_QUEUE_SIZE> ServerMessageQueue;

// What both threads know of an open connection: whether its peer is on this
// machine, how many of its received bytes wait in the inbound queue for the
// model thread (one message at the most), and whether its unsent output has
// backed up. While paused the network thread does not read the connection;
// it reads again once the model has taken every waiting byte. While backed
// up neither thread takes its input. A connection whose input waits (in the
// queue, or held by the model) is not idle; its idle clock runs from its
// last byte or from the model's last read of its input, whichever is later.
struct ConnectionShare {
    u32 id;
    u8 loopback;
    u8 paused;
    u8 backed_up;
    u64 waiting_bytes;
    u8 input_held;      // the model stalled it, and holds what it sent
    f64 last_read_ms;   // Server::clock_ms; 0 before the model's first read
    u64 relays_dropped; // not taken by the model yet
    u8 ended;           // its peer has closed; its input is still served
    // The network thread holds more of its bytes, to hand on once the model
    // has taken the waiting ones: that take wakes the network thread.
    u8 holds_more;
    u8 given_up; // the model asked for its close: it relays nothing more
};

// The relays a connection had dropped and the model had not taken when the
// connection was closed.
struct DroppedRelays {
    u32 id;
    u64 count;
};

struct Server {
    u64 receive_buffer_size;
    u8* receive_buffer;
    std::atomic<u8> state; // ServerState
    DynArray<Connection> connections;
    u32 next_connection_id;
    NetSocket listen_socket;
    addrinfo address;
    sockaddr_in bind_address;
    ServerEventQueue events;
    ServerMessageQueue inbound;
    ServerMessageQueue outbound;
    std::thread thread;
    WakeSignal* wake;
    char* port_text;
    // The port text as a number, 0 when it is not a port number; once the
    // server listens (SERVER_STATE_LISTENING), the port it listens on.
    u32 port;

    // Where the resolved address is copied (address.ai_addr points here).
    sockaddr_storage resolved_address;
    // Events the event queue had no room for, pushed first on the next pass.
    DynArray<ConnectionEvent> pending_events;
    // An eventfd that ends the network thread's wait when outbound messages
    // were queued; the flag keeps it to one write per wait.
    int outbound_wake_fd;
    std::atomic<bool> outbound_wake_pending;
    // After a failed accept for lack of descriptors: when to listen again, and
    // whether the failure was already printed.
    f64 accept_resume_ms;
    u8 accept_failure_reported;
    // One entry per open connection, in the order of the connection table;
    // the model thread reads them and takes its bytes off.
    std::mutex share_mutex;
    DynArray<ConnectionShare> shares;
    // Unsent output of all connections together.
    u64 unsent_total;
    // The relays a pass has read, prepared for the others (each message's
    // peer is its sender), sent once the pass has read every connection.
    // Network thread.
    DynArray<NetMessage> relays;
    // Shares with backed_up set: while there are none, the model's check of
    // each packet takes no lock.
    std::atomic<u32> backed_up_shares;
    // Dropped relays in the shares and in closed_dropped together, so that
    // the model's look for them takes no lock while there are none; and
    // those of closed connections, until the model takes them at the leave.
    // Under share_mutex.
    std::atomic<u64> relays_dropped_waiting;
    DynArray<DroppedRelays> closed_dropped;

    // Limits, set by server_construct; a host (the tests and the load tool)
    // may change them before server_start.
    // Open connections from one peer address.
    u32 connections_per_address;
    // A connection is closed as idle when no whole packet arrived within the
    // first time-out of its welcome, or nothing at all for the second one
    // after that.
    f64 first_packet_timeout_ms;
    f64 idle_timeout_ms;
    // time_now_ms; a test may install its own before server_start, to hold
    // the time those limits read. The network thread reads it for the
    // welcome, each receive, the idle check, the relay rate and the accept
    // back-off; the model thread for its reads of a connection's input
    // (server_take_inbound, server_release_input): an installed clock is
    // read from both threads.
    ServerClockFn clock_ms;
    // A connection's share of the inbound queue: it is not read while this
    // many of its bytes wait for the model thread (in the queue and held by
    // the network thread), or while its message in the queue holds this many
    // units (packets and unknown bytes).
    u64 inbound_share_bytes;
    u64 inbound_share_units;
    // The unsent output of all connections together; a message of the
    // model's that would pass it closes the connection with the most unsent
    // bytes (relays, which go only where there is room, never do). A connection's
    // pause figure is its half share of it (at most
    // NET_READ_PAUSE_UNSENT_BYTES), so that clients that stop reading are
    // paused long before they make the server close one of them.
    u64 unsent_total_limit;
};

extern Server* gserver;

// Builds the record in zeroed memory: receive buffer size, state
// SERVER_STATE_NONE, the three queues (neither open nor closed), no sockets,
// the default limits.
void server_construct(Server* s);
// Frees the queues, the connection table and what server_construct built.
// The thread must have been joined.
void server_destroy(Server* s);

// ---------------------------------------------------------------------------
// Life of a server, all on the main thread:
//   server_construct          zeroed record -> SERVER_STATE_NONE
//   server_init               receive buffer, port, tables -> SERVER_STATE_READY
//   server_start              queues opened, "ServerThread" started; it binds,
//                             listens (SERVER_STATE_LISTENING) and loops
//   server_wait_listening     whether it got that far
//   server_request_stop       asks the thread to leave its loop
//                             (SERVER_STATE_STOPPING) and closes the queues
//                             to pushes, so that no push waits for room
//   server_shutdown           request_stop, joins the thread, then drains
//                             and closes the queues and frees the receive
//                             buffer -> SERVER_STATE_NONE
//   server_destroy            frees what construct built

// The port text with which the server listens on a port the system picks,
// and reads back into Server.port before it reports listening: for hosts
// that must not guess a free port (tests, and "--port 0").
static const char SERVER_ANY_PORT[] = "0";

// Refused with "Can't instantiate multiple servers" while another one lives.
void server_init(Server* s, const char* port_text, WakeSignal* wake);
// Refused with "Server: refuse connect (connection exists)" unless ready.
void server_start(Server* s);
// Waits until the started thread listens (true) or has given up: it could
// not resolve, bind or listen and has printed why, or a stop came first.
// False at once for a server that was not started. Main thread.
bool server_wait_listening(Server* s);
void server_request_stop(Server* s);
void server_shutdown(Server* s);

// Ends the network thread's wait so that outbound messages go out at once;
// called after pushes onto the outbound queue.
void server_notify_outbound(Server* s);

// Called by the model thread for each message it takes from the inbound
// queue: the bytes come off their connection's share (waking the network
// thread when that lets it hand on the connection's next message, read it
// again, or close it when its peer has closed: its leave comes once the
// model has taken, and no longer holds, every byte that arrived before). False when the connection has been
// closed by the server since: the message is then to be dropped;
// once the server stops (it closes every connection then) the messages
// still queued are taken, for the model's last pass. Messages of the
// console (peer 0) are always taken.
bool server_take_inbound(Server* s, const NetMessage& message);

// The model holds the connection's input (it stalls until its parked
// requests or its output allow), or has taken all of it again: the idle
// clock stops meanwhile and starts again at the release. Nothing for the
// console or a connection that has been closed. Model thread.
void server_hold_input(Server* s, u32 id);
void server_release_input(Server* s, u32 id);

// Whether the connection's unsent output has backed up: its further packets
// are to wait, as the network thread does not read it either, until it has
// drained (the model's wake signal is raised then). False for the console
// and for a connection that has been closed. Model thread.
bool server_connection_backed_up(Server* s, u32 id);

// A message without bytes asks the network thread to close a connection
// once the messages queued before are sent: a blocking push onto the
// outbound queue. The model has given the connection up: from the call on,
// nothing more it sends is relayed. (A connection joins with the message that ends its join
// lists: NetMessage::ends_join.)
// Model thread, the outbound queue's producer: the close follows what that
// thread queued before it. Never the network thread, which drains the queue:
// a push onto a full queue would wait for it for ever.
void server_request_close_connection(Server* s, u32 id);

// How many of the connection's relays were dropped since the last call (past
// its rate, or at receivers without room for them), the count starting again
// at 0; 0 for the console. The count of a closed connection is kept until it is taken. Model
// thread.
u64 server_take_dropped_relays(Server* s, u32 id);

// Whether the connection's peer address is a loopback address (127.0.0.0/8).
bool server_connection_is_loopback(Server* s, u32 id);
