#include "net/qb_network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

void net_startup(NetStartup* startup)
{
    startup->started = 1;
}

void net_cleanup(NetStartup* startup)
{
    startup->started = 0;
}

int net_last_error()
{
    return errno;
}

// A peer that vanished: not worth a log line.
static bool net_error_is_reset(int error)
{
    return error == ECONNRESET || error == EPIPE;
}

static bool net_error_is_retry(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

NetRecvResult net_recv(Connection* c, NetMessage* out, u8* buffer, u64 size)
{
    ssize_t n = recv(c->socket, buffer, size, 0);
    if (n == 0)
        return NET_RECV_CLOSED;
    if (n < 0) {
        int error = net_last_error();
        if (net_error_is_retry(error))
            return NET_RECV_NOTHING;
        if (!net_error_is_reset(error)) {
            printf("Error receiving data #%d\n", error);
            fflush(stdout);
        }
        return NET_RECV_CLOSED;
    }
    u8* copy = (u8*)malloc((u64)n);
    if (!copy)
        exit(1);
    memcpy(copy, buffer, (u64)n);
    out->peer = (i32)c->id;
    out->size = (u64)n;
    out->data = copy;
    return NET_RECV_DATA;
}

bool net_send(Connection* c, const u8* bytes, u64 n, u64* sent)
{
    *sent = 0;
    while (*sent < n) {
        ssize_t r = send(c->socket, bytes + *sent, n - *sent, MSG_NOSIGNAL);
        if (r > 0) {
            *sent += (u64)r;
            continue;
        }
        int error = r < 0 ? net_last_error() : 0;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return true;
        if (!net_error_is_reset(error)) {
            printf("Error sending data, Err #%d\n", error);
            fflush(stdout);
        }
        return false;
    }
    return true;
}

u64 net_unsent(const Connection* c)
{
    return c->out_tail - c->out_head;
}

bool net_flush(Connection* c)
{
    u64 waiting = net_unsent(c);
    if (waiting == 0)
        return true;
    u64 sent = 0;
    bool ok = net_send(c, c->out_bytes + c->out_head, waiting, &sent);
    c->out_head += sent;
    if (c->out_head == c->out_tail) {
        c->out_head = 0;
        c->out_tail = 0;
        if (c->out_capacity > NET_KEPT_OUTPUT_CAPACITY) {
            free(c->out_bytes);
            c->out_bytes = nullptr;
            c->out_capacity = 0;
        }
    }
    return ok;
}

// Makes room for n more bytes at the tail: first by moving the waiting bytes
// to the front, then by growing the block.
static void net_reserve_output(Connection* c, u64 n)
{
    if (c->out_tail + n <= c->out_capacity)
        return;
    u64 waiting = net_unsent(c);
    if (c->out_head > 0) {
        memmove(c->out_bytes, c->out_bytes + c->out_head, waiting);
        c->out_head = 0;
        c->out_tail = waiting;
    }
    if (waiting + n <= c->out_capacity)
        return;
    u64 capacity = c->out_capacity ? c->out_capacity : 4096;
    while (capacity < waiting + n)
        capacity *= 2;
    u8* grown = (u8*)realloc(c->out_bytes, capacity);
    if (!grown)
        exit(1);
    c->out_bytes = grown;
    c->out_capacity = capacity;
}

void net_queue_output(Connection* c, const u8* bytes, u64 n)
{
    net_reserve_output(c, n);
    memcpy(c->out_bytes + c->out_tail, bytes, n);
    c->out_tail += n;
}

void net_update_backed_up(Connection* c)
{
    u64 unsent = net_unsent(c);
    if (unsent > NET_READ_PAUSE_UNSENT_BYTES)
        c->backed_up = 1;
    else if (unsent < NET_READ_RESUME_UNSENT_BYTES)
        c->backed_up = 0;
}

void net_connection_free_buffers(Connection* c)
{
    free(c->out_bytes);
    c->out_bytes = nullptr;
    c->out_head = 0;
    c->out_tail = 0;
    c->out_capacity = 0;
    free(c->held.data);
    c->held = {};
    c->held_offset = 0;
}
