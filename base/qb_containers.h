// The small containers that carry memory and hand-over between the parts of
// the server: a linear scratch allocator, a growable array, a bounded blocking
// queue between threads and the signal that wakes the model thread.
#pragma once

#include "base/qb_types.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

// ---------------------------------------------------------------------------
// ScratchStack: one 64 MiB block handed out front to back, with up to 32
// nested marks. Pops release the most recent push.

static const u64 SCRATCH_STACK_CAPACITY = 64ull * 1024 * 1024;
static const u64 SCRATCH_STACK_MAX_DEPTH = 32;

struct ScratchStack {
    u8* base;
    u64 used;
    u64 depth;
    u8** mark_ptrs;
    u64* mark_sizes;
    u64 capacity;
    u64 max_depth;
};

// Allocates the block and the mark arrays; a failed allocation is noticed by
// the first push.
void scratch_stack_init(ScratchStack* stack);
// Ends the process ("scratch stack overflow", exit code 1) when the block is
// missing, full or all marks are taken.
// The next bytes from the next 16-byte boundary on.
static const u64 SCRATCH_STACK_ALIGN = 16;
void* scratch_stack_push(ScratchStack* stack, u64 size);
void scratch_stack_pop(ScratchStack* stack);
// Whether n pushes of these sizes, one after another, would all succeed: for
// callers that refuse a request rather than end the process.
bool scratch_stack_fits(const ScratchStack* stack, const u64* sizes, u64 n);
void scratch_stack_free(ScratchStack* stack);

// Room for count items of T; one push, released by one pop.
template <typename T>
T* scratch_stack_push_array(ScratchStack* stack, u64 count)
{
    static_assert(alignof(T) <= SCRATCH_STACK_ALIGN);
    return (T*)scratch_stack_push(stack, count * sizeof(T));
}

// ---------------------------------------------------------------------------
// DynArray: {capacity, count, items}, reserved before its first append; the
// capacity doubles when an append finds it full. Items are moved with memcpy,
// so T must be trivially copyable.

template <typename T>
struct DynArray {
    u64 capacity;
    u64 count;
    T* items;
};

// Reallocation that never gives up quietly: when realloc fails, a fresh block
// takes the items; when that fails too the process ends.
void* dyn_array_grow_block(void* items, u64 old_bytes, u64 new_bytes);

template <typename T>
void dyn_array_reserve(DynArray<T>* array, u64 n)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (array->capacity >= n)
        return;
    array->items = (T*)dyn_array_grow_block(array->items, array->count * sizeof(T), n * sizeof(T));
    array->capacity = n;
}

// T comes from the array alone, so a literal or a convertible value can be
// appended.
template <typename T>
T* dyn_array_append(DynArray<T>* array, const std::type_identity_t<T>& item)
{
    if (array->count == array->capacity)
        dyn_array_reserve(array, array->capacity ? array->capacity * 2 : 1);
    T* slot = &array->items[array->count];
    memcpy((void*)slot, (const void*)&item, sizeof(T));
    array->count++;
    return slot;
}

template <typename T>
void dyn_array_free(DynArray<T>* array)
{
    free(array->items);
    array->items = nullptr;
    array->capacity = 0;
    array->count = 0;
}

// ---------------------------------------------------------------------------
// BlockingQueue: a bounded ring of N items guarded by one mutex. A blocking
// push waits for room; pops never wait. "open" gates pushes (cleared when the
// server stops, so the queue can still be drained); "closed" refuses
// everything after the final shutdown.

template <typename T, u64 N>
struct BlockingQueue {
    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    T items[N];
    u64 count;
    u64 write_index;
    u64 read_index;
    u8 closed;
    u8 open;
    u64 capacity;
};

template <typename T, u64 N>
void blocking_queue_init(BlockingQueue<T, N>* q)
{
    new (&q->mutex) std::mutex();
    new (&q->not_full) std::condition_variable();
    new (&q->not_empty) std::condition_variable();
    memset((void*)q->items, 0, sizeof(q->items));
    q->count = 0;
    q->write_index = 0;
    q->read_index = 0;
    q->closed = 0;
    q->open = 0;
    q->capacity = N;
}

template <typename T, u64 N>
void blocking_queue_open(BlockingQueue<T, N>* q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    q->count = 0;
    q->write_index = 0;
    q->read_index = 0;
    q->closed = 0;
    q->open = 1;
}

template <typename T, u64 N>
static inline bool blocking_queue_refuses_push(const BlockingQueue<T, N>* q)
{
    return !q->open || q->closed;
}

template <typename T, u64 N>
static inline void blocking_queue_store(BlockingQueue<T, N>* q, const T& item)
{
    q->items[q->write_index] = item;
    q->write_index = (q->write_index + 1) % N;
    q->count++;
}

// Stores the items in order, waiting while the queue is full; returns how
// many were stored (fewer when the queue stopped accepting meanwhile).
template <typename T, u64 N>
u64 blocking_queue_push(BlockingQueue<T, N>* q, const T* items, u64 n)
{
    std::unique_lock<std::mutex> lock(q->mutex);
    if (blocking_queue_refuses_push(q))
        return 0;
    for (u64 i = 0; i < n; i++) {
        while (q->count == N) {
            if (blocking_queue_refuses_push(q))
                return i;
            q->not_full.wait(lock);
            if (blocking_queue_refuses_push(q))
                return i;
        }
        blocking_queue_store(q, items[i]);
    }
    lock.unlock();
    q->not_empty.notify_all();
    return n;
}

// Stores what fits without waiting; the rest is dropped.
template <typename T, u64 N>
u64 blocking_queue_try_push(BlockingQueue<T, N>* q, const T* items, u64 n)
{
    std::unique_lock<std::mutex> lock(q->mutex);
    if (blocking_queue_refuses_push(q))
        return 0;
    for (u64 i = 0; i < n; i++) {
        if (q->count == N)
            return i;
        blocking_queue_store(q, items[i]);
    }
    lock.unlock();
    q->not_empty.notify_all();
    return n;
}

// Takes up to n items in queue order; never waits. Refused only once closed.
template <typename T, u64 N>
u64 blocking_queue_pop(BlockingQueue<T, N>* q, T* out, u64 n)
{
    std::unique_lock<std::mutex> lock(q->mutex);
    if (q->closed)
        return 0;
    u64 taken = 0;
    while (q->count > 0 && taken < n) {
        out[taken++] = q->items[q->read_index];
        q->read_index = (q->read_index + 1) % N;
        q->count--;
    }
    lock.unlock();
    if (taken > 0)
        q->not_full.notify_all();
    return taken;
}

// Sets one of the queue's state flags under its mutex and wakes every
// waiter, so that each sees the new state.
template <typename T, u64 N>
void blocking_queue_set_state(BlockingQueue<T, N>* q, u8 BlockingQueue<T, N>::*flag, u8 value)
{
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->*flag = value;
    }
    q->not_full.notify_all();
    q->not_empty.notify_all();
}

// Stops accepting pushes; a push waiting for room returns.
template <typename T, u64 N>
void blocking_queue_close_pushes(BlockingQueue<T, N>* q)
{
    blocking_queue_set_state(q, &BlockingQueue<T, N>::open, 0);
}

// Final close: pushes and pops are refused from here on.
template <typename T, u64 N>
void blocking_queue_close(BlockingQueue<T, N>* q)
{
    blocking_queue_set_state(q, &BlockingQueue<T, N>::closed, 1);
}

template <typename T, u64 N>
void blocking_queue_free(BlockingQueue<T, N>* q)
{
    q->not_empty.~condition_variable();
    q->not_full.~condition_variable();
    q->mutex.~mutex();
}

// ---------------------------------------------------------------------------
// WakeSignal: wakes the model thread for received bytes, connection changes
// and quit requests. "raised" is also read without the lock to decide whether
// to wait at all, hence atomic.

struct WakeSignal {
    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<bool> raised;
};

void wake_signal_init(WakeSignal* signal);
void wake_signal_raise(WakeSignal* signal);
void wake_signal_clear(WakeSignal* signal);
// Waits at most timeout_ms unless already raised, then clears the flag.
void wake_signal_wait(WakeSignal* signal, u32 timeout_ms);
bool wake_signal_is_raised(const WakeSignal* signal);
void wake_signal_free(WakeSignal* signal);
