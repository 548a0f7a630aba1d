/*
 * Received bytes leave here as heap copies tagged with the connection's id, while outgoing bytes
 * join the tail of a block chain in net_queue_output and leave from its front in net_flush. Both
 * keep out_unsent equal to the used bytes of all blocks less out_head, the part of the first block
 * already sent. Queueing touches no socket, so nothing moves until net_flush runs. Failures are
 * only returned: the caller closes the socket.
 */
#include "net/qb_network.h"

#include "base/qb_log.h"

#include <algorithm>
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
    // A request for zero bytes would also return 0 and pass for a close, hence the minimum size of
    // 1.
    if (n == 0)
        return NET_RECV_CLOSED;
    if (n < 0) {
        int error = net_last_error();
        if (net_error_is_retry(error))
            return NET_RECV_NOTHING;
        if (!net_error_is_reset(error)) {
            log_line("Error receiving data #%d", error);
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

// One send of up to n bytes that never waits; *sent is what the socket took (0
// when its buffer is full). False when the connection failed; errors other
// than a reset by the peer are printed. "ServerThread", which owns the socket.
static bool net_send(Connection* c, const u8* bytes, u64 n, u64* sent)
{
    *sent = 0;
    while (*sent < n) {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
        // default ends the process; this way it comes back as EPIPE.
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
            log_line("Error sending data, Err #%d", error);
        }
        return false;
    }
    return true;
}

u64 net_unsent(const Connection* c)
{
    return c->out_unsent;
}

bool net_flush(Connection* c)
{
    while (c->out_unsent > 0) {
        OutputBlock* block = c->out_first;
        u64 sent = 0;
        bool ok = net_send(c, block->bytes + c->out_head, block->used - c->out_head, &sent);
        // Counted before ok is looked at, because net_send may have sent part of the block before
        // it failed.
        c->out_head += sent;
        c->out_unsent -= sent;
        if (!ok)
            return false;
        if (c->out_head < block->used)
            return true;
        c->out_head = 0;
        // The kept block stays both first and last, with used and out_head back at 0 together, so
        // the next output starts at its beginning.
        if (block == c->out_last) {
            block->used = 0;
            return true;
        }
        c->out_first = block->next;
        free(block);
    }
    return true;
}

static void net_append_block(Connection* c)
{
    OutputBlock* block = (OutputBlock*)malloc(sizeof(OutputBlock));
    if (!block)
        exit(1);
    block->next = nullptr;
    block->used = 0;
    if (c->out_last)
        c->out_last->next = block;
    else
        c->out_first = block;
    c->out_last = block;
}

void net_queue_output(Connection* c, const u8* bytes, u64 n)
{
    while (n > 0) {
        if (!c->out_last || c->out_last->used == NET_OUTPUT_BLOCK_BYTES)
            net_append_block(c);
        OutputBlock* last = c->out_last;
        // With 60000 bytes in the last block, 100000 new ones are split into 5536, 65536 and
        // 28928.
        u64 take = std::min(n, NET_OUTPUT_BLOCK_BYTES - last->used);
        memcpy(last->bytes + last->used, bytes, take);
        last->used += take;
        c->out_unsent += take;
        bytes += take;
        n -= take;
    }
}

bool net_update_backed_up(Connection* c, u64 pause_bytes)
{
    // Between the two limits the old state stands: with a pause figure of 64 MiB, 40 MiB unsent
    // changes nothing.
    u8 was = c->backed_up;
    u64 unsent = net_unsent(c);
    if (unsent > pause_bytes)
        c->backed_up = 1;
    else if (unsent < pause_bytes / NET_READ_RESUME_DIVISOR)
        c->backed_up = 0;
    return c->backed_up != was;
}

void net_connection_free_output(Connection* c)
{
    while (c->out_first) {
        OutputBlock* next = c->out_first->next;
        free(c->out_first);
        c->out_first = next;
    }
    // Left set, it would make net_queue_output write into a freed block.
    c->out_last = nullptr;
    c->out_head = 0;
    c->out_unsent = 0;
}

void net_connection_free_buffers(Connection* c)
{
    net_connection_free_output(c);
    free(c->held.data);
    c->held = {};
    c->held_offset = 0;
    c->held_capacity = 0;
}
