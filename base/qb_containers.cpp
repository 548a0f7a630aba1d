/*
 * Provides a bump allocator with a stack of marks, a fallback path for growing heap blocks, and a
 * latched wake-up flag for threads. A push records its start and the bytes it consumed, and a pop
 * gives back the latest push, so pushes and pops must pair in reverse order. Exhaustion or an
 * unmatched pop ends the process instead of returning an error.
 */
#include "base/qb_containers.h"

#include "base/qb_log.h"

#include <chrono>

static void scratch_stack_overflow()
{
    log_line("scratch stack overflow");
    // The line is the one trace of why the process ended.
    log_drain(LOG_EXIT_DRAIN_MS);
    exit(1);
}

void scratch_stack_init(ScratchStack* stack)
{
    // A failed allocation isn't reported here: the first push finds the null pointer and ends the
    // process.
    stack->base = (u8*)malloc(SCRATCH_STACK_CAPACITY);
    stack->mark_ptrs = (u8**)malloc(SCRATCH_STACK_MAX_DEPTH * sizeof(u8*));
    stack->mark_sizes = (u64*)malloc(SCRATCH_STACK_MAX_DEPTH * sizeof(u64));
    stack->used = 0;
    stack->depth = 0;
    stack->capacity = SCRATCH_STACK_CAPACITY;
    stack->max_depth = SCRATCH_STACK_MAX_DEPTH;
}

void* scratch_stack_push(ScratchStack* stack, u64 size)
{
    if (!stack->base || !stack->mark_ptrs || !stack->mark_sizes)
        scratch_stack_overflow();
    // Every push starts on a 16-byte boundary, as malloc's blocks do: callers
    // lay typed arrays into their pushes, and a push of odd size before them
    // would leave those misaligned.
    u64 start = (stack->used + SCRATCH_STACK_ALIGN - 1) & ~(SCRATCH_STACK_ALIGN - 1);
    // Comparing size with what remains, after start is known to be within capacity, keeps the
    // unsigned arithmetic from wrapping.
    if (stack->depth >= stack->max_depth || start > stack->capacity || size > stack->capacity - start)
        scratch_stack_overflow();
    u8* p = stack->base + start;
    stack->mark_ptrs[stack->depth] = p;
    // The mark includes the alignment padding, so a pop restores used exactly: with used 20 and
    // size 10, start is 32, the mark 22 and used 42, and the pop returns to 20.
    stack->mark_sizes[stack->depth] = size + (start - stack->used);
    stack->used = start + size;
    stack->depth++;
    return p;
}

// Repeats push's rounding on a local copy, so a caller can learn whether a series of pushes fits
// without ending the process.
bool scratch_stack_fits(const ScratchStack* stack, const u64* sizes, u64 n)
{
    if (!stack->base || !stack->mark_ptrs || !stack->mark_sizes || n > stack->max_depth - stack->depth)
        return false;
    u64 used = stack->used;
    for (u64 i = 0; i < n; i++) {
        u64 start = (used + SCRATCH_STACK_ALIGN - 1) & ~(SCRATCH_STACK_ALIGN - 1);
        if (start > stack->capacity || sizes[i] > stack->capacity - start)
            return false;
        used = start + sizes[i];
    }
    return true;
}

void scratch_stack_pop(ScratchStack* stack)
{
    if (stack->depth == 0)
        scratch_stack_overflow();
    stack->used -= stack->mark_sizes[stack->depth - 1];
    stack->depth--;
}

// Also frees the mark arrays of a stack whose block failed to allocate.
void scratch_stack_free(ScratchStack* stack)
{
    free(stack->base);
    free(stack->mark_ptrs);
    free(stack->mark_sizes);
    stack->base = nullptr;
    stack->mark_ptrs = nullptr;
    stack->mark_sizes = nullptr;
    stack->used = 0;
    stack->depth = 0;
}

void* dyn_array_grow_block(void* items, u64 old_bytes, u64 new_bytes)
{
    void* grown = realloc(items, new_bytes);
    if (grown)
        return grown;
    log_line("failed realloc");
    void* fresh = malloc(new_bytes);
    if (!fresh) {
        // Its line says why the process ends.
        log_drain(LOG_EXIT_DRAIN_MS);
        exit(1);
    }
    // A failed realloc leaves the old block intact, so its contents can still be copied.
    if (items)
        memcpy(fresh, items, old_bytes);
    free(items);
    return fresh;
}

void wake_signal_init(WakeSignal* signal)
{
    new (&signal->mutex) std::mutex();
    new (&signal->cond) std::condition_variable();
    signal->raised.store(false);
}

void wake_signal_raise(WakeSignal* signal)
{
    {
        // Holding the mutex keeps a raise from falling between a waiter's check of the flag and
        // its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(signal->mutex);
        signal->raised.store(true);
    }
    signal->cond.notify_all();
}

void wake_signal_clear(WakeSignal* signal)
{
    std::lock_guard<std::mutex> lock(signal->mutex);
    signal->raised.store(false);
}

void wake_signal_wait(WakeSignal* signal, u32 timeout_ms)
{
    std::unique_lock<std::mutex> lock(signal->mutex);
    // An earlier raise returns at once. Timeouts and spurious wake-ups look the same as a raise,
    // so callers must check for work themselves.
    if (!signal->raised.load())
        signal->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms));
    signal->raised.store(false);
}

bool wake_signal_is_raised(const WakeSignal* signal)
{
    return signal->raised.load();
}

// No thread may still be waiting on the signal or holding its mutex.
void wake_signal_free(WakeSignal* signal)
{
    signal->cond.~condition_variable();
    signal->mutex.~mutex();
}
