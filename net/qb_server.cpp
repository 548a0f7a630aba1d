#include "net/qb_server.h"

#include "base/qb_config.h"
#include "base/qb_log.h"
#include "base/qb_thread.h"
#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "net/qb_server_packet_man.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

Server* gserver = nullptr;

static const u64 SERVER_INITIAL_CONNECTIONS = 10;
static const u32 WELCOME_VALUE = 7;
static const u8 WELCOME_TYPE = 0;
static const u64 WELCOME_SIZE = 9;

// The entry of "ServerThread", started by server_start: it runs server_run
// on gserver.
static void server_thread_main();
// Closes the socket at index, tells the model of the leave and takes the
// connection out of the table. "ServerThread", which owns the table.
static void server_close_connection(Server* s, u64 index);

// A receiver owes poses by its senders' places in the connection table, one
// bit each.
static_assert(SERVER_MAX_WATCHED_CONNECTIONS < 64, "a connection's owed poses are the bits of a u64");

static u64 server_pose_bit(u64 sender_index)
{
    return 1ull << sender_index;
}

static void server_set_state(Server* s, ServerState state)
{
    s->state.exchange((u8)state);
    s->state.notify_all();
}

static ServerState server_state(const Server* s)
{
    return (ServerState)s->state.load();
}

static void server_log(const char* text)
{
    log_line("%s", text);
}

// The format prints the id with %d.
static void server_log_id(const char* format, u32 id)
{
    log_line(format, (i32)id);
}

// ---------------------------------------------------------------------------
// Construction

void server_construct(Server* s)
{
    s->receive_buffer_size = SERVER_RECEIVE_BUFFER_SIZE;
    s->receive_buffer = nullptr;
    new (&s->state) std::atomic<u8>((u8)SERVER_STATE_NONE);
    s->connections = {};
    s->next_connection_id = 0;
    s->listen_socket = NET_INVALID_SOCKET;
    blocking_queue_init(&s->events);
    blocking_queue_init(&s->inbound);
    blocking_queue_init(&s->outbound);
    new (&s->thread) std::thread();
    s->pending_events = {};
    s->outbound_wake_fd = -1;
    new (&s->outbound_wake_pending) std::atomic<bool>(false);
    new (&s->share_mutex) std::mutex();
    s->shares = {};
    s->unsent_total = 0;
    s->relays = {};
    new (&s->backed_up_shares) std::atomic<u32>(0);
    new (&s->relays_dropped_waiting) std::atomic<u64>(0);
    s->closed_dropped = {};
    s->connections_per_address = SERVER_CONNECTIONS_PER_ADDRESS;
    s->first_packet_timeout_ms = SERVER_FIRST_PACKET_TIMEOUT_MS;
    s->idle_timeout_ms = SERVER_IDLE_TIMEOUT_MS;
    s->clock_ms = time_now_ms;
    s->inbound_share_bytes = SERVER_INBOUND_SHARE_BYTES;
    s->inbound_share_units = SERVER_INBOUND_SHARE_UNITS;
    s->unsent_total_limit = SERVER_UNSENT_TOTAL_BYTES;
}

void server_destroy(Server* s)
{
    blocking_queue_free(&s->events);
    blocking_queue_free(&s->inbound);
    blocking_queue_free(&s->outbound);
    for (u64 i = 0; i < s->connections.count; i++)
        net_connection_free_buffers(&s->connections.items[i]);
    dyn_array_free(&s->connections);
    dyn_array_free(&s->pending_events);
    dyn_array_free(&s->shares);
    for (u64 i = 0; i < s->relays.count; i++)
        free(s->relays.items[i].data);
    dyn_array_free(&s->relays);
    dyn_array_free(&s->closed_dropped);
    free(s->port_text);
    s->port_text = nullptr;
    free(s->receive_buffer);
    s->receive_buffer = nullptr;
    if (s->outbound_wake_fd >= 0)
        close(s->outbound_wake_fd);
    s->outbound_wake_fd = -1;
    s->thread.~thread();
    s->share_mutex.~mutex();
}

// ---------------------------------------------------------------------------
// Life

// Main thread, before "ServerThread" owns the table.
static void server_reserve_connections(Server* s, u64 n)
{
    dyn_array_reserve(&s->connections, n);
}

// "ServerThread", at accept.
static Connection* server_add_connection(Server* s, const Connection& c)
{
    return dyn_array_append(&s->connections, c);
}

void server_init(Server* s, const char* port_text, WakeSignal* wake)
{
    if (gserver) {
        UTIL_ERROR("qb_server", "Can't instantiate multiple servers");
        return;
    }
    gserver = s;
    s->receive_buffer = (u8*)malloc(s->receive_buffer_size);
    if (!s->receive_buffer)
        exit(1);
    free(s->port_text);
    const char* text = port_text ? port_text : "";
    u64 length = strlen(text);
    s->port_text = (char*)malloc(length + 1);
    if (!s->port_text)
        exit(1);
    memcpy(s->port_text, text, length + 1);
    s->port = config_parse_port(s->port_text, length);
    s->wake = wake;
    server_reserve_connections(s, SERVER_INITIAL_CONNECTIONS);
    dyn_array_reserve(&s->pending_events, SERVER_EVENT_QUEUE_SIZE);
    dyn_array_reserve(&s->shares, SERVER_INITIAL_CONNECTIONS);
    if (s->outbound_wake_fd < 0) {
        s->outbound_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s->outbound_wake_fd < 0)
            UTIL_ERROR("qb_server", "eventfd failed err#%d", net_last_error());
    }
    server_set_state(s, SERVER_STATE_READY);
    s->next_connection_id = 1;
}

void server_start(Server* s)
{
    if (server_state(s) != SERVER_STATE_READY) {
        UTIL_ERROR("qb_server", "Server: refuse connect (connection exists)");
        return;
    }
    server_set_state(s, SERVER_STATE_STARTING);
    blocking_queue_open(&s->events);
    blocking_queue_open(&s->inbound);
    blocking_queue_open(&s->outbound);
    if (s->thread.joinable())
        abort();
    s->thread = std::thread(server_thread_main);
}

bool server_wait_listening(Server* s)
{
    for (;;) {
        u8 state = s->state.load();
        if (state != SERVER_STATE_STARTING)
            return state == SERVER_STATE_LISTENING;
        s->state.wait(state);
    }
}

// Refuses pushes onto the three queues, so that no push waits for room: the
// main thread at a stop, "ServerThread" as it leaves its loop.
static void server_close_queues(Server* s)
{
    blocking_queue_close_pushes(&s->events);
    blocking_queue_close_pushes(&s->outbound);
    blocking_queue_close_pushes(&s->inbound);
}

void server_request_stop(Server* s)
{
    ServerState state = server_state(s);
    if (state == SERVER_STATE_STOPPING || state == SERVER_STATE_READY)
        return;
    if (state == SERVER_STATE_STOPPED)
        server_log("Server: abort connection (cleanup)");
    else
        server_log("Server: abort connection (on purpose)");
    server_set_state(s, SERVER_STATE_STOPPING);
    server_close_queues(s);
}

// request_stop, then joins the thread -> SERVER_STATE_READY. Main thread.
static void server_abort(Server* s)
{
    server_request_stop(s);
    // Joining what is not joinable, or from the thread itself, ends the process.
    if (!s->thread.joinable() || s->thread.get_id() == std::this_thread::get_id())
        abort();
    s->thread.join();
    if (s->listen_socket != NET_INVALID_SOCKET) {
        server_log("server thread joined with unclosed socket");
        if (close(s->listen_socket) != 0)
            UTIL_ERROR("qb_server", "error closing socket err#%d", net_last_error());
        s->listen_socket = NET_INVALID_SOCKET;
    }
    server_set_state(s, SERVER_STATE_READY);
    server_log("Server: aborted");
}

static void server_free_messages(ServerMessageQueue* q)
{
    NetMessage messages[SERVER_MESSAGE_QUEUE_SIZE];
    for (;;) {
        u64 n = blocking_queue_pop(q, messages, SERVER_MESSAGE_QUEUE_SIZE);
        if (n == 0)
            return;
        for (u64 i = 0; i < n; i++)
            free(messages[i].data);
    }
}

// Refuses pushes, then frees every message still queued. Main thread, once
// the thread is joined.
static void server_drain_queues(Server* s)
{
    server_close_queues(s);
    server_free_messages(&s->outbound);
    server_free_messages(&s->inbound);
}

void server_shutdown(Server* s)
{
    server_abort(s);
    server_drain_queues(s);
    blocking_queue_close(&s->events);
    blocking_queue_close(&s->inbound);
    blocking_queue_close(&s->outbound);
    free(s->receive_buffer);
    s->receive_buffer = nullptr;
    server_set_state(s, SERVER_STATE_NONE);
    gserver = nullptr;
}

// ---------------------------------------------------------------------------
// Hand-over to the model thread

// Pushes the waiting events in order, as many as the queue takes.
static void server_flush_events(Server* s)
{
    if (s->pending_events.count == 0)
        return;
    u64 pushed = blocking_queue_try_push(&s->events, s->pending_events.items, s->pending_events.count);
    if (pushed == 0)
        return;
    u64 rest = s->pending_events.count - pushed;
    memmove(s->pending_events.items, s->pending_events.items + pushed, rest * sizeof(ConnectionEvent));
    s->pending_events.count = rest;
}

static void server_push_event(Server* s, ConnectionEvent event)
{
    dyn_array_append(&s->pending_events, event);
    server_flush_events(s);
}

// The bytes of the next push: the held bytes from held_offset on, up to the
// end of the last unit the connection's share still has room for. They are
// the held message itself when it goes whole.
static NetMessage server_next_part(const Connection* c, u64 bytes)
{
    u64 left = c->held.size - c->held_offset;
    if (c->held_offset == 0 && bytes == left)
        return c->held;
    NetMessage part = {c->held.peer, bytes, (u8*)malloc(bytes)};
    if (!part.data)
        exit(1);
    memcpy(part.data, c->held.data + c->held_offset, bytes);
    return part;
}

// Whether the connection's share is empty, so that its held bytes may take
// a place in the inbound queue: a connection has at most one message there,
// and what it sends meanwhile is joined behind the held bytes, so that the
// queue has room for every connection whatever one of them sends. When it is
// not empty the model's take of the waiting bytes wakes this thread. Only
// this thread adds to a share: one found empty stays so until it does.
static bool server_share_is_empty(Server* s, u64 index)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    ConnectionShare* share = &s->shares.items[index];
    share->holds_more = share->waiting_bytes > 0;
    if (share->holds_more)
        return false;
    share->paused = 0;
    return true;
}

// The bytes of a part go into the connection's share before it is pushed:
// the model may take it as soon as it is in the queue. A push that fails
// takes them out again.
static void server_add_to_share(Server* s, u64 index, u64 bytes)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    s->shares.items[index].waiting_bytes += bytes;
}

static void server_remove_from_share(Server* s, u64 index, u64 bytes)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    s->shares.items[index].waiting_bytes -= bytes;
}

// A pushed part that fills the connection's share, in bytes or in units,
// pauses the connection.
static void server_pause_if_full(Server* s, u64 index, u64 units)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    ConnectionShare* share = &s->shares.items[index];
    share->paused = share->waiting_bytes >= s->inbound_share_bytes || units >= s->inbound_share_units;
    s->connections.items[index].paused = share->paused;
}

// Hands the connection's held bytes on to the inbound queue, as one message
// up to the end of the last unit its share has room for, once the model has
// taken the one before; the rest stays held. A full queue (the console's
// commands may fill it) leaves them held too, for the next pass.
static void server_hand_on(Server* s, u64 index)
{
    Connection* c = &s->connections.items[index];
    if (!c->held.data || !server_share_is_empty(s, index))
        return;
    // Framed on a copy: nothing counts until the push succeeds.
    PacketFramer framer = c->framer;
    FramedRun run = packet_framer_advance(&framer, c->held.data + c->held_offset,
                                          c->held.size - c->held_offset, s->inbound_share_units);
    NetMessage part = server_next_part(c, run.bytes);
    server_add_to_share(s, index, run.bytes);
    if (blocking_queue_try_push(&s->inbound, &part, 1) != 1) {
        server_remove_from_share(s, index, run.bytes);
        if (part.data != c->held.data)
            free(part.data);
        return;
    }
    wake_signal_raise(s->wake);
    c->framer = framer;
    if (run.packets > 0)
        c->sent_packet = 1;
    c->held_offset += run.bytes;
    if (c->held_offset == c->held.size) {
        if (part.data != c->held.data)
            free(c->held.data);
        c->held = {};
        c->held_offset = 0;
        c->held_capacity = 0;
    }
    server_pause_if_full(s, index, run.units);
}

// Newly received bytes join those still held, behind them. The held bytes
// grow by doubling: a client that sends a byte per segment must not cost a
// copy of all it has sent per segment.
static void server_hold_received(Connection* c, NetMessage received)
{
    if (!c->held.data) {
        c->held = received;
        c->held_capacity = received.size;
        return;
    }
    u64 left = c->held.size - c->held_offset;
    memmove(c->held.data, c->held.data + c->held_offset, left);
    u64 size = left + received.size;
    if (size > c->held_capacity) {
        c->held_capacity = std::max(size, 2 * c->held_capacity);
        c->held.data = (u8*)realloc(c->held.data, c->held_capacity);
        if (!c->held.data)
            exit(1);
    }
    memcpy(c->held.data + left, received.data, received.size);
    free(received.data);
    c->held.size = size;
    c->held_offset = 0;
}

// What the model thread has taken meanwhile: a share it emptied resumes its
// connection, and how much one receive may take follows what still waits,
// in the queue and held. A connection the model has given up on is heard no
// more.
static void server_update_shares(Server* s)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* c = &s->connections.items[i];
        ConnectionShare* share = &s->shares.items[i];
        if (share->waiting_bytes == 0)
            share->paused = 0;
        c->paused = share->paused;
        u64 waiting = share->waiting_bytes + (c->held.size - c->held_offset);
        c->receive_room = waiting < s->inbound_share_bytes ? s->inbound_share_bytes - waiting : 0;
        if (share->given_up)
            c->given_up = 1;
        if (c->relays_dropped > 0) {
            share->relays_dropped += c->relays_dropped;
            s->relays_dropped_waiting.fetch_add(c->relays_dropped);
            c->relays_dropped = 0;
        }
    }
}

static void server_retry_held(Server* s)
{
    for (u64 i = 0; i < s->connections.count; i++)
        server_hand_on(s, i);
}

void server_notify_outbound(Server* s)
{
    if (s->outbound_wake_fd < 0 || s->outbound_wake_pending.exchange(true))
        return;
    u64 one = 1;
    ssize_t written = write(s->outbound_wake_fd, &one, sizeof(one));
    (void)written; // a full counter already wakes the poll
}

static void server_clear_outbound_wake(Server* s)
{
    u64 value = 0;
    ssize_t got = read(s->outbound_wake_fd, &value, sizeof(value));
    (void)got; // nothing to read is as good as cleared
    s->outbound_wake_pending.store(false);
}

// The share of an open connection; the caller holds share_mutex.
static ConnectionShare* server_find_share(Server* s, u32 id)
{
    for (u64 i = 0; i < s->shares.count; i++) {
        if (s->shares.items[i].id == id)
            return &s->shares.items[i];
    }
    return nullptr;
}

// The network thread closes every connection on its way out, at the same
// time as the model's last pass: what they sent before is still served.
static bool server_is_stopping(const Server* s)
{
    ServerState state = server_state(s);
    return state == SERVER_STATE_STOPPING || state == SERVER_STATE_STOPPED;
}

bool server_take_inbound(Server* s, const NetMessage& message)
{
    if (message.peer <= 0)
        return true;
    bool resumes = false;
    {
        std::lock_guard<std::mutex> lock(s->share_mutex);
        ConnectionShare* share = server_find_share(s, (u32)message.peer);
        if (!share)
            return server_is_stopping(s);
        share->waiting_bytes -= message.size;
        share->last_read_ms = s->clock_ms();
        resumes = (share->paused || share->ended || share->holds_more) && share->waiting_bytes == 0;
    }
    if (resumes)
        server_notify_outbound(s);
    return true;
}

void server_hold_input(Server* s, u32 id)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    if (ConnectionShare* share = server_find_share(s, id))
        share->input_held = 1;
}

void server_release_input(Server* s, u32 id)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    if (ConnectionShare* share = server_find_share(s, id)) {
        share->input_held = 0;
        share->last_read_ms = s->clock_ms();
    }
}

// A closed connection's count, which goes with its record; the caller holds
// share_mutex.
static u64 server_take_closed_dropped(Server* s, u32 id)
{
    for (u64 i = 0; i < s->closed_dropped.count; i++) {
        if (s->closed_dropped.items[i].id != id)
            continue;
        u64 count = s->closed_dropped.items[i].count;
        s->closed_dropped.items[i] = s->closed_dropped.items[s->closed_dropped.count - 1];
        s->closed_dropped.count--;
        return count;
    }
    return 0;
}

u64 server_take_dropped_relays(Server* s, u32 id)
{
    if (id == 0 || s->relays_dropped_waiting.load() == 0)
        return 0;
    std::lock_guard<std::mutex> lock(s->share_mutex);
    u64 count = 0;
    if (ConnectionShare* share = server_find_share(s, id)) {
        count = share->relays_dropped;
        share->relays_dropped = 0;
    } else {
        count = server_take_closed_dropped(s, id);
    }
    s->relays_dropped_waiting.fetch_sub(count);
    return count;
}

bool server_connection_backed_up(Server* s, u32 id)
{
    if (s->backed_up_shares.load() == 0)
        return false;
    std::lock_guard<std::mutex> lock(s->share_mutex);
    const ConnectionShare* share = server_find_share(s, id);
    return share && share->backed_up != 0;
}

void server_request_close_connection(Server* s, u32 id)
{
    {
        std::lock_guard<std::mutex> lock(s->share_mutex);
        if (ConnectionShare* share = server_find_share(s, id))
            share->given_up = 1;
    }
    // A message without bytes is the close request; it is handled in queue
    // order, after what was queued for the connection before.
    NetMessage request = {(i32)id, 0, nullptr};
    if (blocking_queue_push(&s->outbound, &request, 1) == 1)
        server_notify_outbound(s);
}

// ---------------------------------------------------------------------------
// Peer addresses

static bool server_address_is_loopback(const Connection* c)
{
    const sockaddr* address = (const sockaddr*)c->address;
    if (address->sa_family != AF_INET)
        return false;
    const sockaddr_in* in = (const sockaddr_in*)c->address;
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

bool server_connection_is_loopback(Server* s, u32 id)
{
    std::lock_guard<std::mutex> lock(s->share_mutex);
    const ConnectionShare* share = server_find_share(s, id);
    return share && share->loopback != 0;
}

// ---------------------------------------------------------------------------
// Connections

static void server_write_u32(u8* out, u32 v)
{
    out[0] = (u8)v;
    out[1] = (u8)(v >> 8);
    out[2] = (u8)(v >> 16);
    out[3] = (u8)(v >> 24);
}

// A connection's half share of the cap on all unsent output: 15 clients that
// stop reading are paused with a quarter of the cap each at the most.
static u64 server_read_pause_bytes(const Server* s)
{
    u64 open = s->connections.count > 0 ? s->connections.count : 1;
    return std::min(NET_READ_PAUSE_UNSENT_BYTES, s->unsent_total_limit / (2 * open));
}

// Follows the connection's unsent output with its backed_up flag and its
// share's. Once it has drained, the model is woken to take the input it
// held, and the time it was not read does not count as idle.
static void server_update_backed_up(Server* s, Connection* c)
{
    if (!net_update_backed_up(c, server_read_pause_bytes(s)))
        return;
    {
        std::lock_guard<std::mutex> lock(s->share_mutex);
        s->shares.items[c - s->connections.items].backed_up = c->backed_up;
    }
    if (c->backed_up) {
        s->backed_up_shares.fetch_add(1);
        return;
    }
    s->backed_up_shares.fetch_sub(1);
    c->welcome_ms = s->clock_ms();
    c->last_receive_ms = c->welcome_ms;
    wake_signal_raise(s->wake);
}

// The socket layer's output calls, with the total of all connections kept.
static void server_queue_output(Server* s, Connection* c, const u8* bytes, u64 n)
{
    if (c->unwritable)
        return;
    net_queue_output(c, bytes, n);
    s->unsent_total += n;
    server_update_backed_up(s, c);
}

static bool server_flush(Server* s, Connection* c)
{
    u64 before = net_unsent(c);
    bool ok = net_flush(c);
    s->unsent_total -= before - net_unsent(c);
    server_update_backed_up(s, c);
    return ok;
}

static bool server_send_welcome(Server* s, Connection* c)
{
    u8 welcome[WELCOME_SIZE];
    welcome[0] = WELCOME_TYPE;
    server_write_u32(welcome + 1, c->id);
    server_write_u32(welcome + 5, WELCOME_VALUE);
    server_queue_output(s, c, welcome, WELCOME_SIZE);
    return server_flush(s, c);
}

static bool server_same_address(const Connection* a, const Connection* b)
{
    const sockaddr_in* x = (const sockaddr_in*)a->address;
    const sockaddr_in* y = (const sockaddr_in*)b->address;
    return x->sin_addr.s_addr == y->sin_addr.s_addr;
}

// A table full to the watched connections, or as many connections from the
// new one's address as one address may hold.
static bool server_is_full_for(const Server* s, const Connection* c)
{
    if (s->connections.count >= SERVER_MAX_WATCHED_CONNECTIONS)
        return true;
    u32 same = 0;
    for (u64 i = 0; i < s->connections.count; i++) {
        if (server_same_address(&s->connections.items[i], c))
            same++;
    }
    return same >= s->connections_per_address;
}

static bool server_accept_error_is_exhaustion(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

static bool server_accept_error_is_transient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
           error == EPROTO;
}

// Takes one waiting connection off the listener and welcomes it, or refuses
// it. "ServerThread".
static void server_accept_connection(Server* s)
{
    Connection c = {};
    c.address_length = (i32)sizeof(sockaddr_in);
    socklen_t length = sizeof(c.address);
    c.socket = accept4(s->listen_socket, (sockaddr*)c.address, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c.socket < 0) {
        int error = net_last_error();
        if (server_accept_error_is_transient(error))
            return;
        if (server_accept_error_is_exhaustion(error)) {
            // Out of descriptors: rest the listener instead of failing every pass.
            s->accept_resume_ms = s->clock_ms() + SERVER_ACCEPT_BACKOFF_MS;
            if (s->accept_failure_reported)
                return;
            s->accept_failure_reported = 1;
        }
        log_line("Server: error accepting err#%d", error);
        return;
    }
    s->accept_failure_reported = 0;
    c.address_length = (i32)length;
    // Each pass already joins what it has for a connection into one send;
    // holding small packets back for an acknowledgement would only delay
    // poses and ticks by up to a delayed-ACK time.
    int on = 1;
    setsockopt(c.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // What is not read is not served: a connection the passes would not
    // watch, or one more from an address that holds its share, is refused.
    if (server_is_full_for(s, &c)) {
        server_log("Server: refuse connect (server full)");
        close(c.socket);
        return;
    }
    if (s->next_connection_id > SERVER_MAX_CONNECTION_ID) {
        server_log("Server: refuse connect (connection ids exhausted)");
        close(c.socket);
        return;
    }
    c.id = s->next_connection_id;
    s->next_connection_id += 1;
    server_log_id("Server: accepting connection %d", c.id);
    if (getnameinfo((const sockaddr*)c.address, length, c.host, sizeof(c.host), c.service, sizeof(c.service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        server_log("failure to get connected name info");
    c.welcome_ms = s->clock_ms();
    c.last_receive_ms = c.welcome_ms;
    c.receive_room = s->inbound_share_bytes;
    c.relay_tokens = SERVER_RELAY_BURST;
    c.relay_tokens_ms = c.welcome_ms;
    {
        std::lock_guard<std::mutex> lock(s->share_mutex);
        ConnectionShare share = {};
        share.id = c.id;
        share.loopback = server_address_is_loopback(&c) ? 1 : 0;
        dyn_array_append(&s->shares, share);
    }
    Connection* added = server_add_connection(s, c);
    server_push_event(s, (ConnectionEvent)c.id);
    wake_signal_raise(s->wake);
    if (!server_send_welcome(s, added))
        server_close_connection(s, s->connections.count - 1);
}

// What waited unsent on the connection goes, and the backed-up state it
// caused.
static void server_drop_output(Server* s, Connection* c)
{
    s->unsent_total -= net_unsent(c);
    net_connection_free_output(c);
    c->owed_poses = 0;
    if (c->backed_up) {
        c->backed_up = 0;
        s->backed_up_shares.fetch_sub(1);
        std::lock_guard<std::mutex> lock(s->share_mutex);
        s->shares.items[c - s->connections.items].backed_up = 0;
    }
}

// The socket goes, and what waited unsent on it.
static void server_close_socket(Server* s, Connection* c)
{
    if (c->socket == NET_INVALID_SOCKET)
        return;
    if (close(c->socket) != 0)
        UTIL_ERROR("qb_server", "error closing connection socket err#%d", net_last_error());
    c->socket = NET_INVALID_SOCKET;
    server_drop_output(s, c);
}

// The peer has closed: nothing more is read or sent, but the connection's
// bytes still go to the model, and its leave only once the model has them.
static void server_end_connection(Server* s, u64 index)
{
    Connection* c = &s->connections.items[index];
    server_close_socket(s, c);
    c->ended = 1;
    std::lock_guard<std::mutex> lock(s->share_mutex);
    s->shares.items[index].ended = 1;
}

// The ended connections whose input the model has taken and holds no more
// are closed now: their leave follows what they sent.
static void server_close_ended_connections(Server* s)
{
    for (u64 i = 0; i < s->connections.count;) {
        Connection* c = &s->connections.items[i];
        bool served = false;
        if (c->ended && !c->held.data) {
            std::lock_guard<std::mutex> lock(s->share_mutex);
            const ConnectionShare* share = &s->shares.items[i];
            served = share->waiting_bytes == 0 && !share->input_held;
        }
        if (served) {
            server_close_connection(s, i);
            continue;
        }
        i++;
    }
}

// The poses owed of a closed sender go with it; the bits of the senders
// after it in the table move down with their records.
static void server_forget_owed_poses(Server* s, u64 index)
{
    u64 below = server_pose_bit(index) - 1;
    for (u64 i = 0; i < s->connections.count; i++) {
        u64 bits = s->connections.items[i].owed_poses;
        s->connections.items[i].owed_poses = (bits & below) | ((bits >> (index + 1)) << index);
    }
}

static void server_close_connection(Server* s, u64 index)
{
    Connection* c = &s->connections.items[index];
    u32 id = c->id;
    server_log_id("Server: closing connection %d", id);
    server_close_socket(s, c);
    net_connection_free_buffers(c);
    server_push_event(s, -(ConnectionEvent)id);
    // Its count, the part not moved to its share yet too, waits for the
    // model's leave.
    u64 unshared_dropped = c->relays_dropped;
    u64 later = s->connections.count - index - 1;
    memmove((void*)c, (const void*)(c + 1), later * sizeof(Connection));
    s->connections.count--;
    server_forget_owed_poses(s, index);
    {
        // From here on the model drops what the connection sent.
        std::lock_guard<std::mutex> lock(s->share_mutex);
        ConnectionShare* share = &s->shares.items[index];
        u64 dropped = unshared_dropped + share->relays_dropped;
        if (dropped > 0) {
            dyn_array_append(&s->closed_dropped, DroppedRelays{id, dropped});
            s->relays_dropped_waiting.fetch_add(unshared_dropped);
        }
        memmove((void*)share, (const void*)(share + 1), later * sizeof(ConnectionShare));
        s->shares.count--;
    }
    wake_signal_raise(s->wake);
}

static i64 server_find_connection(const Server* s, u32 id)
{
    for (u64 i = 0; i < s->connections.count; i++) {
        if (s->connections.items[i].id == id)
            return (i64)i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// One pass

static bool server_listener_resting(const Server* s)
{
    return s->accept_resume_ms > 0.0 && s->clock_ms() < s->accept_resume_ms;
}

// The poll set: the listening socket (unless resting), the outbound wake,
// then every connection in table order. Returns the number of entries;
// *listener and *wake get their slots or -1.
static u64 server_build_poll_set(Server* s, pollfd* fds, i64* listener, i64* wake)
{
    u64 n = 0;
    *listener = -1;
    *wake = -1;
    if (s->listen_socket != NET_INVALID_SOCKET && !server_listener_resting(s)) {
        *listener = (i64)n;
        fds[n++] = {s->listen_socket, POLLIN, 0};
    }
    if (s->outbound_wake_fd >= 0) {
        *wake = (i64)n;
        fds[n++] = {s->outbound_wake_fd, POLLIN, 0};
    }
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* c = &s->connections.items[i];
        c->poll_events = 0;
        short events = 0;
        if (c->receive_room > 0 && !c->paused && !c->backed_up && !c->ended)
            events |= POLLIN | POLLPRI;
        if (net_unsent(c) > 0)
            events |= POLLOUT;
        // A connection that is neither read nor written is left out, so that a
        // hung-up peer cannot keep ending the wait.
        fds[n++] = {events ? c->socket : -1, events, 0};
    }
    return n;
}

// A sender's rate: the tokens it has earned since it was last refilled.
static void server_refill_relay_tokens(Connection* c, f64 now)
{
    c->relay_tokens += (now - c->relay_tokens_ms) * (SERVER_RELAYS_PER_SECOND / 1000.0);
    c->relay_tokens = std::min(c->relay_tokens, SERVER_RELAY_BURST);
    c->relay_tokens_ms = now;
}

static bool server_take_relay_token(Connection* c)
{
    if (c->relay_tokens < 1.0)
        return false;
    c->relay_tokens -= 1.0;
    return true;
}

// Prepares one relay of the sender's for the pass; one the sender may not
// have relayed (a pose in another player's name) goes nowhere.
static void server_add_relay(Server* s, const Connection* c, const u8* bytes, u64 n)
{
    NetMessage relay = {};
    if (!packet_relay_prepare(bytes, n, c->id, &relay))
        return;
    relay.peer = (i32)c->id;
    dyn_array_append(&s->relays, relay);
}

// The sender's waiting pose goes to the pass's relays when its rate allows.
// A pose is PACKET_RELAY_MAX_BYTES long, whatever it holds.
static void server_release_pose(Server* s, Connection* c)
{
    if (!c->pose_waits || !server_take_relay_token(c))
        return;
    c->pose_waits = 0;
    server_add_relay(s, c, c->waiting_pose, PACKET_RELAY_MAX_BYTES);
}

// A pose is a state: only the sender's newest one waits to be relayed, and
// one it replaces is counted as dropped when the rate held it back.
static void server_catch_pose(Connection* c, const CaughtRelay& caught)
{
    if (c->pose_waits && c->relay_tokens < 1.0)
        c->relays_dropped++;
    memcpy(c->waiting_pose, caught.bytes, caught.size);
    c->pose_waits = 1;
}

// An event keeps its place after the sender's pose before it; past the
// sender's rate it is dropped.
static void server_catch_event(Server* s, Connection* c, const CaughtRelay& caught)
{
    server_release_pose(s, c);
    if (c->pose_waits || !server_take_relay_token(c)) {
        c->relays_dropped++;
        return;
    }
    server_add_relay(s, c, caught.bytes, caught.size);
}

// The relays a receive completes. Those of a connection that has not joined
// are dropped, as the others have not heard of it; a connection the model
// gives up on relays nothing more, from the byte on which the model gives up
// (it reads the same stream later). The bytes are the newly received ones.
static void server_catch_relays(Server* s, Connection* c, const u8* bytes, u64 n)
{
    server_refill_relay_tokens(c, s->clock_ms());
    for (u64 at = 0; at < n && !c->given_up;) {
        CaughtRelay caught;
        at += relay_catcher_next(&c->relays, bytes + at, n - at, &caught);
        if (c->relays.junk_run >= PACKET_MAN_MAX_JUNK_RUN)
            c->given_up = 1;
        if (!caught.bytes || !c->joined)
            continue;
        if (caught.bytes[0] == PACKET_PLAYER_POSE)
            server_catch_pose(c, caught);
        else
            server_catch_event(s, c, caught);
    }
}

static void server_read_connections(Server* s)
{
    for (u64 i = 0; i < s->connections.count;) {
        Connection* c = &s->connections.items[i];
        if (c->ended || c->paused || c->backed_up || c->receive_room == 0 ||
            !(c->poll_events & (POLLIN | POLLERR | POLLHUP))) {
            i++;
            continue;
        }
        // A receive never takes more than the connection's share has room for.
        u64 size = std::min(s->receive_buffer_size, c->receive_room);
        NetMessage received = {};
        NetRecvResult result = net_recv(c, &received, s->receive_buffer, size);
        if (result == NET_RECV_CLOSED) {
            server_end_connection(s, i++);
            continue;
        }
        if (result == NET_RECV_DATA) {
            c->last_receive_ms = s->clock_ms();
            c->receive_room -= received.size;
            server_catch_relays(s, c, received.data, received.size);
            server_hold_received(c, received);
            server_hand_on(s, i);
        }
        i++;
    }
}

// Input that waits for the model (in the queue, or held by it) is no
// silence of the peer: the connection is only idle from its last byte or the
// model's last read, whichever is later.
static bool server_is_idle(Server* s, u64 index, f64 now)
{
    const Connection* c = &s->connections.items[index];
    if (c->backed_up || c->ended)
        return false;
    f64 last_read_ms = 0.0;
    {
        std::lock_guard<std::mutex> lock(s->share_mutex);
        const ConnectionShare* share = &s->shares.items[index];
        if (share->waiting_bytes > 0 || share->input_held)
            return false;
        last_read_ms = share->last_read_ms;
    }
    if (!c->sent_packet)
        return now - c->welcome_ms >= s->first_packet_timeout_ms;
    return now - std::max(c->last_receive_ms, last_read_ms) >= s->idle_timeout_ms;
}

// A slot held by a client that sends nothing is a slot lost to the others.
static void server_close_idle_connections(Server* s)
{
    f64 now = s->clock_ms();
    for (u64 i = 0; i < s->connections.count;) {
        if (!server_is_idle(s, i, now)) {
            i++;
            continue;
        }
        server_log_id("Server: closing idle connection %d", s->connections.items[i].id);
        server_close_connection(s, i);
    }
}

static bool server_hears_relays(const Connection* receiver, const Connection* sender)
{
    return receiver->joined && !receiver->ended && !receiver->unwritable && receiver != sender;
}

// A relayed pose becomes the sender's latest, which every receiver then owes
// until its output has room: a newer one replaces it there.
static void server_owe_pose(Server* s, u64 sender_index, const NetMessage& pose)
{
    Connection* sender = &s->connections.items[sender_index];
    memcpy(sender->latest_pose, pose.data, pose.size);
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* receiver = &s->connections.items[i];
        if (server_hears_relays(receiver, sender))
            receiver->owed_poses |= server_pose_bit(sender_index);
    }
}

// The latest pose as prepared: PACKET_RELAY_MAX_BYTES long, as every pose.
static void server_write_owed_pose(Server* s, Connection* receiver, u64 sender_index)
{
    receiver->owed_poses &= ~server_pose_bit(sender_index);
    server_queue_output(s, receiver, s->connections.items[sender_index].latest_pose, PACKET_RELAY_MAX_BYTES);
}

// An event goes out behind the sender's pose that came before it, and only to
// the receivers with room for it: a relay never queues past that room, and
// never closes a receiver.
static void server_send_event(Server* s, u64 sender_index, const NetMessage& event)
{
    Connection* sender = &s->connections.items[sender_index];
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* receiver = &s->connections.items[i];
        if (!server_hears_relays(receiver, sender))
            continue;
        if (receiver->owed_poses & server_pose_bit(sender_index))
            server_write_owed_pose(s, receiver, sender_index);
        if (net_unsent(receiver) + event.size <= SERVER_RELAY_ROOM_BYTES)
            server_queue_output(s, receiver, event.data, event.size);
        else
            sender->relays_dropped++;
    }
}

// The pass's relays, in the order they were read, after the poses that
// waited for their senders' rate; a sender closed since (to make room for
// output) is heard no more.
static void server_send_relays(Server* s)
{
    f64 now = s->clock_ms();
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* c = &s->connections.items[i];
        if (!c->pose_waits)
            continue;
        server_refill_relay_tokens(c, now);
        server_release_pose(s, c);
    }
    for (u64 i = 0; i < s->relays.count; i++) {
        const NetMessage& relay = s->relays.items[i];
        i64 sender = server_find_connection(s, (u32)relay.peer);
        if (sender >= 0 && relay.data[0] == PACKET_PLAYER_POSE)
            server_owe_pose(s, (u64)sender, relay);
        else if (sender >= 0)
            server_send_event(s, (u64)sender, relay);
        free(relay.data);
    }
    s->relays.count = 0;
}

// Owed poses are written once what the receiver was sent before has gone
// out, so that it never holds more than one unsent pose of each sender.
static void server_write_owed_poses(Server* s, Connection* receiver)
{
    for (u64 bits = receiver->owed_poses; bits != 0; bits &= bits - 1)
        server_write_owed_pose(s, receiver, (u64)__builtin_ctzll(bits));
}

// A connection whose output has all gone out takes its owed poses at once,
// not a poll's time-out later.
static bool server_flush_with_owed_poses(Server* s, Connection* c)
{
    if (!server_flush(s, c))
        return false;
    if (c->owed_poses == 0 || net_unsent(c) > 0)
        return true;
    server_write_owed_poses(s, c);
    return server_flush(s, c);
}

// A socket that refuses output is not closed at once: a headset that quits
// right after its last edit, with our output unread, resets the connection,
// and its edit still waits to be read behind the reset.
static void server_flush_connections(Server* s)
{
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* c = &s->connections.items[i];
        if (!server_flush_with_owed_poses(s, c)) {
            c->unwritable = 1;
            server_drop_output(s, c);
        }
    }
}

static i64 server_most_unsent(const Server* s)
{
    i64 most = -1;
    for (u64 i = 0; i < s->connections.count; i++) {
        if (most < 0 || net_unsent(&s->connections.items[i]) > net_unsent(&s->connections.items[most]))
            most = (i64)i;
    }
    return most;
}

// Keeps the unsent output of all connections within its limit before n more
// bytes are queued for the connection at *index: the connections with the
// most unsent bytes are closed first, as clients that have stopped reading.
// False when that was the connection itself; *index follows its record
// otherwise.
static bool server_make_room(Server* s, u64* index, u64 n)
{
    while (s->unsent_total + n > s->unsent_total_limit) {
        i64 most = server_most_unsent(s);
        if (most < 0 || net_unsent(&s->connections.items[most]) == 0)
            return true; // nothing to free: the message alone passes the limit
        server_close_connection(s, (u64)most);
        if ((u64)most == *index)
            return false;
        if ((u64)most < *index)
            (*index)--;
    }
    return true;
}

static bool server_addresses(const NetMessage& m, u32 id)
{
    if (m.peer == 0)
        return true;
    if (m.peer > 0)
        return (u32)m.peer == id;
    return (i64)id != -(i64)m.peer;
}

// A close request of the model's, for a connection that may have closed
// since: what the socket takes of the bytes queued before still goes out.
static void server_handle_close_request(Server* s, const NetMessage& m)
{
    i64 index = m.peer > 0 ? server_find_connection(s, (u32)m.peer) : -1;
    if (index < 0)
        return;
    server_flush(s, &s->connections.items[index]);
    server_close_connection(s, (u64)index);
}

// The join lists are queued in this same step, so that no pass reads a
// relay between the lists and the join.
static void server_join_addressee(Server* s, const NetMessage& m)
{
    i64 index = m.peer > 0 ? server_find_connection(s, (u32)m.peer) : -1;
    if (index >= 0)
        s->connections.items[index].joined = 1;
}

// Queues a message for its addressees; a connection that cannot take it any
// more is closed.
static void server_deliver(Server* s, const NetMessage& m)
{
    for (u64 i = 0; i < s->connections.count;) {
        const Connection* c = &s->connections.items[i];
        if (c->ended || !server_addresses(m, c->id)) {
            i++;
            continue;
        }
        if (!server_make_room(s, &i, m.size))
            continue;
        server_queue_output(s, &s->connections.items[i], m.data, m.size);
        if (m.peer > 0)
            break;
        i++;
    }
}

static void server_route_message(Server* s, const NetMessage& m)
{
    if (!m.data) {
        server_handle_close_request(s, m);
        return;
    }
    server_deliver(s, m);
    if (m.ends_join)
        server_join_addressee(s, m);
}

// The pass's messages are queued first and each connection then gets one
// send for all of them: a relay to 62 players costs 62 sends per pass, not
// per message.
static void server_send_outbound(Server* s)
{
    NetMessage messages[SERVER_SENDS_PER_PASS];
    u64 n = blocking_queue_pop(&s->outbound, messages, SERVER_SENDS_PER_PASS);
    for (u64 i = 0; i < n; i++) {
        server_route_message(s, messages[i]);
        free(messages[i].data);
    }
    server_flush_connections(s);
    // A full pass may have left messages behind: the next poll must not sit
    // out its time-out before sending them.
    if (n == SERVER_SENDS_PER_PASS)
        server_notify_outbound(s);
}

static void server_report_exceptions(Server* s)
{
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* c = &s->connections.items[i];
        if (!(c->poll_events & POLLPRI))
            continue;
        server_log_id("Connection sock exception ! %d", c->id);
        // Take the urgent byte out, or every following wait would end at once
        // and report it again.
        u8 urgent = 0;
        recv(c->socket, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    }
}

// One pass of the loop: events, shares and closes, then one wait on the
// sockets and what it found. "ServerThread".
static void server_tick(Server* s)
{
    server_flush_events(s);
    server_update_shares(s);
    server_retry_held(s);
    server_close_ended_connections(s);
    server_close_idle_connections(s);

    pollfd fds[2 + SERVER_MAX_WATCHED_CONNECTIONS];
    i64 listener = -1;
    i64 wake = -1;
    u64 n = server_build_poll_set(s, fds, &listener, &wake);
    int ready = poll(fds, n, SERVER_POLL_TIMEOUT_MS);
    if (ready < 0 && net_last_error() != EINTR) {
        server_set_state(s, SERVER_STATE_STOPPING);
        return;
    }
    if (ready > 0) {
        u64 first = n - s->connections.count;
        for (u64 i = first; i < n; i++)
            s->connections.items[i - first].poll_events = fds[i].revents;
        if (wake >= 0 && fds[wake].revents)
            server_clear_outbound_wake(s);
        if (listener >= 0 && (fds[listener].revents & POLLIN))
            server_accept_connection(s);
        server_report_exceptions(s);
        server_read_connections(s);
    }
    // Also after a quiet wait: a pose may have waited for its sender's rate.
    server_send_relays(s);
    server_send_outbound(s);
}

// ---------------------------------------------------------------------------
// The thread

static bool server_resolve(Server* s)
{
    memset(&s->address, 0, sizeof(s->address));
    s->address.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    s->address.ai_family = AF_INET;
    s->address.ai_socktype = SOCK_STREAM;
    s->address.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    int error = getaddrinfo(nullptr, s->port_text, &s->address, &result);
    if (error != 0) {
        UTIL_ERROR("qb_server", "getaddrinfo failed err#%d", error);
        return false;
    }
    s->address = *result;
    memcpy(&s->resolved_address, result->ai_addr,
           std::min<u64>(result->ai_addrlen, sizeof(s->resolved_address)));
    s->address.ai_addr = (sockaddr*)&s->resolved_address;
    s->address.ai_canonname = nullptr;
    s->address.ai_next = nullptr;
    freeaddrinfo(result);
    return true;
}

// The port the system gave the listening socket: the one asked for, or a
// free one for SERVER_ANY_PORT.
static bool server_read_bound_port(Server* s)
{
    sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    if (getsockname(s->listen_socket, (sockaddr*)&bound, &length) != 0) {
        UTIL_ERROR("qb_server", "Server: cannot read the listening port err#%d", net_last_error());
        return false;
    }
    s->port = ntohs(bound.sin_port);
    return true;
}

static bool server_bind_and_listen(Server* s)
{
    s->listen_socket = socket(s->address.ai_family, s->address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              s->address.ai_protocol);
    if (s->listen_socket < 0) {
        UTIL_ERROR("qb_server", "Can't create server socket err#%d", net_last_error());
        s->listen_socket = NET_INVALID_SOCKET;
    } else {
        // A restarted server can bind again at once, beside old connections
        // still in TIME_WAIT.
        int on = 1;
        setsockopt(s->listen_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    memset(&s->bind_address, 0, sizeof(s->bind_address));
    s->bind_address.sin_family = AF_INET;
    s->bind_address.sin_port = htons((u16)s->port);
    s->bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s->listen_socket, (const sockaddr*)&s->bind_address, sizeof(s->bind_address)) != 0) {
        int error = net_last_error();
        log_line("Server: failed to bind to port err#%d", error);
        // The operator's next question: which port, and why.
        log_line("Server: port %u: %s", s->port, strerror(error));
        return false;
    }
    if (listen(s->listen_socket, SOMAXCONN) != 0) {
        log_line("Server: failed to listen err#%d", net_last_error());
        return false;
    }
    return server_read_bound_port(s);
}

static void server_leave(Server* s)
{
    server_log("Server: disconnecting (left tick loop)");
    server_set_state(s, SERVER_STATE_STOPPING);
    // The inbound messages are the model thread's until it has been joined:
    // its last pass after a quit still takes them (server_shutdown frees
    // what is left).
    server_close_queues(s);
    server_free_messages(&s->outbound);
    while (s->connections.count > 0)
        server_close_connection(s, 0);
    // The model is not told of connections closed on the way out.
    s->pending_events.count = 0;
    if (s->listen_socket != NET_INVALID_SOCKET && close(s->listen_socket) != 0)
        UTIL_ERROR("qb_server", "Server: error closing socket err#%d", net_last_error());
    s->listen_socket = NET_INVALID_SOCKET;
    server_set_state(s, SERVER_STATE_STOPPED);
}

// The loop of "ServerThread". Leaving it, the thread closes the queues to
// pushes, frees the outbound messages and closes every connection; the
// inbound messages stay for the model thread's last pass until
// server_shutdown.
static void server_run(Server* s)
{
    bool listening = false;
    if (s->port == 0 && strcmp(s->port_text, SERVER_ANY_PORT) != 0)
        UTIL_ERROR("qb_server", "invalid port %s", s->port_text);
    else if (server_resolve(s))
        listening = server_bind_and_listen(s);
    if (listening) {
        // Unless a stop was asked for meanwhile.
        u8 expected = (u8)SERVER_STATE_STARTING;
        s->state.compare_exchange_strong(expected, (u8)SERVER_STATE_LISTENING);
        s->state.notify_all();
        while (server_state(s) == SERVER_STATE_LISTENING)
            server_tick(s);
    }
    server_leave(s);
}

static void server_thread_main()
{
    if (!gserver) {
        UTIL_ERROR("qb_server", "Forking without gserver");
        return;
    }
    thread_set_name("ServerThread");
    server_run(gserver);
}
