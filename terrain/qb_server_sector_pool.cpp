/*
 * Runs generation jobs on worker threads and hands them back to the owner. A submitted job waits
 * in the queued list, is run by a worker without the lock held, and then rests in the finished
 * list until the owner takes it. One mutex guards both lists, the running count and the stop flag,
 * while the spare blocks are used without it. Init has to come before the other pool calls, and
 * free joins the threads before it releases what they use.
 */
#include "terrain/qb_server_sector_pool.h"

#include "base/qb_thread.h"
#include "base/qb_util.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"

#include <cstdlib>
#include <new>

// Cores kept for the model thread and the network thread.
static const u32 SECTOR_POOL_RESERVED_CORES = 2;

u32 sector_pool_default_workers()
{
    u32 cores = std::thread::hardware_concurrency();
    // Comparing before subtracting keeps the unsigned value from wrapping when the core count is 0
    // (unknown) or 1. 8 cores give 6 workers, 3 give 1.
    return cores > SECTOR_POOL_RESERVED_CORES + 1 ? cores - SECTOR_POOL_RESERVED_CORES : 1;
}

// The next job, or null when the pool stops.
static SectorJob* sector_pool_next_job(SectorPool* pool)
{
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->work.wait(lock, [pool] { return pool->stopping || pool->queued_front < pool->queued.count; });
    // Tested before the queue, so jobs still waiting at a stop are not started.
    if (pool->stopping)
        return nullptr;
    SectorJob* job = pool->queued.items[pool->queued_front++];
    // Once drained, the list restarts at index 0; otherwise the part already taken would keep
    // growing.
    if (pool->queued_front == pool->queued.count) {
        pool->queued.count = 0;
        pool->queued_front = 0;
    }
    // Counted under the same lock that takes the job, so wait_all cannot see it as neither queued
    // nor running.
    pool->running++;
    return job;
}

static void sector_pool_run_job(SectorWorker* worker, SectorJob* job)
{
    ProcgenMan* pm = worker->procgen;
    if (job->read_region) {
        job->read_region(job->region, pm, &worker->scratch);
        return;
    }
    // A read_region job may have left another seed in this worker's generator, so the seed is
    // compared for each sector job.
    if (!pm->seeded || pm->seed != job->seed)
        procgen_man_seed(pm, job->seed);
    job->nonempty_count = sector_generate(pm, &worker->scratch, job->key, job->block, job->nonempty);
}

static void sector_pool_worker_main(SectorPool* pool, SectorWorker* worker)
{
    thread_set_name("GeneratorThread");
    while (SectorJob* job = sector_pool_next_job(pool)) {
        sector_pool_run_job(worker, job);
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            dyn_array_append(&pool->finished, job);
            pool->running--;
        }
        pool->idle.notify_all();
        // Raised after the job is in the finished list, so an owner that wakes up can find it
        // there.
        if (pool->wake)
            wake_signal_raise(pool->wake);
    }
}

void sector_pool_init(SectorPool* pool, u32 worker_count, WakeSignal* wake)
{
    new (&pool->mutex) std::mutex();
    new (&pool->work) std::condition_variable();
    new (&pool->idle) std::condition_variable();
    pool->queued = {};
    pool->queued_front = 0;
    pool->finished = {};
    pool->spare_blocks = {};
    pool->running = 0;
    pool->stopping = 0;
    pool->wake = wake;
    pool->started = 1;
    pool->worker_count = worker_count;
    pool->workers = nullptr;
    // With no workers nothing empties the queue: a submitted job would stay there and wait_all
    // would block.
    if (worker_count == 0)
        return;
    pool->workers = new SectorWorker[worker_count];
    for (u32 i = 0; i < worker_count; i++) {
        SectorWorker* w = &pool->workers[i];
        w->procgen = new ProcgenMan{};
        procgen_man_init(w->procgen);
        scratch_stack_init(&w->scratch);
        // Started last, because the thread uses the generator and scratch memory at once. It keeps
        // the pointer w, so the workers array must not move.
        w->thread = std::thread(sector_pool_worker_main, pool, w);
    }
}

void sector_pool_free(SectorPool* pool)
{
    if (!pool->started)
        return;
    pool->started = 0;
    {
        // Setting the flag under the lock keeps a worker from missing the notification between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stopping = 1;
    }
    pool->work.notify_all();
    for (u32 i = 0; i < pool->worker_count; i++) {
        SectorWorker* w = &pool->workers[i];
        w->thread.join();
        procgen_man_free(w->procgen);
        delete w->procgen;
        scratch_stack_free(&w->scratch);
    }
    delete[] pool->workers;
    pool->workers = nullptr;
    pool->worker_count = 0;
    for (u64 i = 0; i < pool->spare_blocks.count; i++)
        free(pool->spare_blocks.items[i]);
    dyn_array_free(&pool->spare_blocks);
    dyn_array_free(&pool->queued);
    dyn_array_free(&pool->finished);
}

void sector_pool_submit(SectorPool* pool, SectorJob* job)
{
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        dyn_array_append(&pool->queued, job);
    }
    pool->work.notify_one();
}

u64 sector_pool_take_finished(SectorPool* pool, SectorJob** out, u64 max)
{
    std::lock_guard<std::mutex> lock(pool->mutex);
    u64 n = pool->finished.count < max ? pool->finished.count : max;
    for (u64 i = 0; i < n; i++)
        out[i] = pool->finished.items[i];
    // With 5 finished and max 2, the first 2 go out and the other 3 move to the front, still in
    // order.
    u64 rest = pool->finished.count - n;
    for (u64 i = 0; i < rest; i++)
        pool->finished.items[i] = pool->finished.items[n + i];
    pool->finished.count = rest;
    return n;
}

void sector_pool_wait_all(SectorPool* pool)
{
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->idle.wait(lock, [pool] { return pool->queued_front == pool->queued.count && pool->running == 0; });
}

u64 sector_pool_pending(SectorPool* pool)
{
    std::lock_guard<std::mutex> lock(pool->mutex);
    return (pool->queued.count - pool->queued_front) + pool->running + pool->finished.count;
}

u8* sector_pool_take_block(SectorPool* pool)
{
    if (pool->spare_blocks.count > 0)
        return pool->spare_blocks.items[--pool->spare_blocks.count];
    u8* block = (u8*)util_alloc_large(SECTOR_BLOCK_BYTES);
    if (!block)
        exit(1);
    return block;
}

void sector_pool_give_block(SectorPool* pool, u8* block)
{
    dyn_array_append(&pool->spare_blocks, block);
}
