#include "net/qb_server.h"

#include "shell/qb_thread.h"
#include "shell/qb_timer.h"
#include "shell/qb_util.h"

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

static void server_set_state(Server* s, ServerState state)
{
    s->state.exchange((u8)state);
}

static ServerState server_state(const Server* s)
{
    return (ServerState)s->state.load();
}

static void server_log(const char* text)
{
    printf("%s\n", text);
    fflush(stdout);
}

// The format prints the id with %d.
static void server_log_id(const char* format, u32 id)
{
    printf(format, (i32)id);
    printf("\n");
    fflush(stdout);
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
    new (&s->loopback_mutex) std::mutex();
    s->loopback_ids = {};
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
    dyn_array_free(&s->loopback_ids);
    free(s->port_text);
    s->port_text = nullptr;
    free(s->receive_buffer);
    s->receive_buffer = nullptr;
    if (s->outbound_wake_fd >= 0)
        close(s->outbound_wake_fd);
    s->outbound_wake_fd = -1;
    s->thread.~thread();
    s->loopback_mutex.~mutex();
}

// ---------------------------------------------------------------------------
// Life

u32 server_parse_port(const char* text)
{
    if (!text || !text[0])
        return 0;
    u32 value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (u32)(*p - '0');
        if (value > 65535)
            return 0;
    }
    return value;
}

void server_reserve_connections(Server* s, u64 n)
{
    dyn_array_reserve(&s->connections, n);
}

Connection* server_add_connection(Server* s, const Connection& c)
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
    s->port = server_parse_port(s->port_text);
    s->wake = wake;
    server_reserve_connections(s, SERVER_INITIAL_CONNECTIONS);
    dyn_array_reserve(&s->pending_events, SERVER_EVENT_QUEUE_SIZE);
    dyn_array_reserve(&s->loopback_ids, SERVER_INITIAL_CONNECTIONS);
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

void server_close_queues(Server* s)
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

void server_abort(Server* s)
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

void server_drain_queues(Server* s)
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

// Hands a received message on, or keeps it in the connection while the
// inbound queue is full.
static void server_hand_on(Server* s, Connection* c, const NetMessage& message)
{
    if (blocking_queue_try_push(&s->inbound, &message, 1) == 1) {
        wake_signal_raise(s->wake);
        return;
    }
    c->held = message;
}

static void server_retry_held(Server* s)
{
    for (u64 i = 0; i < s->connections.count; i++) {
        Connection* c = &s->connections.items[i];
        if (!c->held.data)
            continue;
        if (blocking_queue_try_push(&s->inbound, &c->held, 1) != 1)
            return;
        c->held = {};
        wake_signal_raise(s->wake);
    }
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

void server_request_close_connection(Server* s, u32 id)
{
    // A message without bytes is the close request; it is handled in queue
    // order, after what was queued for the connection before.
    NetMessage request = {(i32)id, 0, nullptr};
    if (blocking_queue_push(&s->outbound, &request, 1) == 1)
        server_notify_outbound(s);
}

// ---------------------------------------------------------------------------
// Loopback peers

static bool server_address_is_loopback(const Connection* c)
{
    const sockaddr* address = (const sockaddr*)c->address;
    if (address->sa_family != AF_INET)
        return false;
    const sockaddr_in* in = (const sockaddr_in*)c->address;
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

static void server_remember_loopback(Server* s, u32 id)
{
    std::lock_guard<std::mutex> lock(s->loopback_mutex);
    dyn_array_append(&s->loopback_ids, id);
}

static void server_forget_loopback(Server* s, u32 id)
{
    std::lock_guard<std::mutex> lock(s->loopback_mutex);
    for (u64 i = 0; i < s->loopback_ids.count; i++) {
        if (s->loopback_ids.items[i] != id)
            continue;
        s->loopback_ids.items[i] = s->loopback_ids.items[s->loopback_ids.count - 1];
        s->loopback_ids.count--;
        return;
    }
}

bool server_connection_is_loopback(Server* s, u32 id)
{
    std::lock_guard<std::mutex> lock(s->loopback_mutex);
    for (u64 i = 0; i < s->loopback_ids.count; i++) {
        if (s->loopback_ids.items[i] == id)
            return true;
    }
    return false;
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

static bool server_send_welcome(Connection* c)
{
    u8 welcome[WELCOME_SIZE];
    welcome[0] = WELCOME_TYPE;
    server_write_u32(welcome + 1, c->id);
    server_write_u32(welcome + 5, WELCOME_VALUE);
    return net_queue_output(c, welcome, WELCOME_SIZE) && net_flush(c);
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

void server_accept_connection(Server* s)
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
            s->accept_resume_ms = time_now_ms() + SERVER_ACCEPT_BACKOFF_MS;
            if (s->accept_failure_reported)
                return;
            s->accept_failure_reported = 1;
        }
        printf("Server: error accepting err#%d\n", error);
        fflush(stdout);
        return;
    }
    s->accept_failure_reported = 0;
    c.address_length = (i32)length;
    // Each pass already joins what it has for a connection into one send;
    // holding small packets back for an acknowledgement would only delay
    // poses and ticks by up to a delayed-ACK time.
    int on = 1;
    setsockopt(c.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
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
    c.loopback = server_address_is_loopback(&c) ? 1 : 0;
    if (c.loopback)
        server_remember_loopback(s, c.id);
    Connection* added = server_add_connection(s, c);
    server_push_event(s, (ConnectionEvent)c.id);
    wake_signal_raise(s->wake);
    if (!server_send_welcome(added))
        server_close_connection(s, s->connections.count - 1);
}

void server_close_connection(Server* s, u64 index)
{
    Connection* c = &s->connections.items[index];
    u32 id = c->id;
    server_log_id("Server: closing connection %d", id);
    if (close(c->socket) != 0)
        UTIL_ERROR("qb_server", "error closing connection socket err#%d", net_last_error());
    if (c->loopback)
        server_forget_loopback(s, id);
    net_connection_free_buffers(c);
    server_push_event(s, -(ConnectionEvent)id);
    u64 later = s->connections.count - index - 1;
    memmove((void*)c, (const void*)(c + 1), later * sizeof(Connection));
    s->connections.count--;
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
    return s->accept_resume_ms > 0.0 && time_now_ms() < s->accept_resume_ms;
}

// The poll set: the listening socket (unless resting), the outbound wake,
// then the first connections in table order. Returns the number of entries;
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
        if (i >= SERVER_MAX_WATCHED_CONNECTIONS)
            continue;
        short events = 0;
        if (!c->held.data)
            events |= POLLIN | POLLPRI;
        if (net_unsent(c) > 0)
            events |= POLLOUT;
        // A connection that is neither read nor written is left out, so that a
        // hung-up peer cannot keep ending the wait.
        fds[n++] = {events ? c->socket : -1, events, 0};
    }
    return n;
}

static void server_read_connections(Server* s)
{
    for (u64 i = 0; i < s->connections.count;) {
        Connection* c = &s->connections.items[i];
        if (c->held.data || !(c->poll_events & (POLLIN | POLLERR | POLLHUP))) {
            i++;
            continue;
        }
        NetMessage message = {};
        NetRecvResult result = net_recv(c, &message, s->receive_buffer, s->receive_buffer_size);
        if (result == NET_RECV_CLOSED) {
            server_close_connection(s, i);
            continue;
        }
        if (result == NET_RECV_DATA)
            server_hand_on(s, c, message);
        i++;
    }
}

static void server_flush_connections(Server* s)
{
    for (u64 i = 0; i < s->connections.count;) {
        if (!net_flush(&s->connections.items[i])) {
            server_close_connection(s, i);
            continue;
        }
        i++;
    }
}

static bool server_addresses(const NetMessage& m, u32 id)
{
    if (m.peer == 0)
        return true;
    if (m.peer > 0)
        return (u32)m.peer == id;
    return (i64)id != -(i64)m.peer;
}

// Queues a message for its addressees; a connection that cannot take it any
// more is closed.
static void server_route_message(Server* s, const NetMessage& m)
{
    if (!m.data) {
        // A close request: what the socket takes of the bytes queued before
        // still goes out.
        i64 index = m.peer > 0 ? server_find_connection(s, (u32)m.peer) : -1;
        if (index < 0)
            return;
        net_flush(&s->connections.items[index]);
        server_close_connection(s, (u64)index);
        return;
    }
    for (u64 i = 0; i < s->connections.count;) {
        Connection* c = &s->connections.items[i];
        if (!server_addresses(m, c->id)) {
            i++;
            continue;
        }
        if (!net_queue_output(c, m.data, m.size)) {
            server_close_connection(s, i);
            continue;
        }
        if (m.peer > 0)
            break;
        i++;
    }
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

void server_tick(Server* s)
{
    server_flush_events(s);
    server_retry_held(s);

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
        u64 first = n - (u64)std::min<u64>(s->connections.count, SERVER_MAX_WATCHED_CONNECTIONS);
        for (u64 i = first; i < n; i++)
            s->connections.items[i - first].poll_events = fds[i].revents;
        if (wake >= 0 && fds[wake].revents)
            server_clear_outbound_wake(s);
        if (listener >= 0 && (fds[listener].revents & POLLIN))
            server_accept_connection(s);
        server_report_exceptions(s);
        server_read_connections(s);
    }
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
        printf("Server: failed to bind to port err#%d\n", net_last_error());
        fflush(stdout);
        return false;
    }
    if (listen(s->listen_socket, SOMAXCONN) != 0) {
        printf("Server: failed to listen err#%d\n", net_last_error());
        fflush(stdout);
        return false;
    }
    return true;
}

static void server_leave(Server* s)
{
    server_log("Server: disconnecting (left tick loop)");
    server_set_state(s, SERVER_STATE_STOPPING);
    server_drain_queues(s);
    while (s->connections.count > 0)
        server_close_connection(s, 0);
    // The model is not told of connections closed on the way out.
    s->pending_events.count = 0;
    if (s->listen_socket != NET_INVALID_SOCKET && close(s->listen_socket) != 0)
        UTIL_ERROR("qb_server", "Server: error closing socket err#%d", net_last_error());
    s->listen_socket = NET_INVALID_SOCKET;
    server_set_state(s, SERVER_STATE_STOPPED);
}

void server_run(Server* s)
{
    bool listening = false;
    if (s->port == 0)
        UTIL_ERROR("qb_server", "invalid port %s", s->port_text);
    else if (server_resolve(s))
        listening = server_bind_and_listen(s);
    if (listening) {
        // Unless a stop was asked for meanwhile.
        u8 expected = (u8)SERVER_STATE_STARTING;
        s->state.compare_exchange_strong(expected, (u8)SERVER_STATE_LISTENING);
        while (server_state(s) == SERVER_STATE_LISTENING)
            server_tick(s);
    }
    server_leave(s);
}

void server_thread_main()
{
    if (!gserver) {
        UTIL_ERROR("qb_server", "Forking without gserver");
        return;
    }
    thread_set_name("ServerThread");
    server_run(gserver);
}
