// The generator workers: threads that fill sector blocks from the world seed
// and the sector key beside the model thread. Each worker has its own
// generator (seeded like the world's, with its own cell cache and prepared
// region) and its own scratch memory, so workers share nothing but the job
// lists; what they make is byte for byte what sector_generate makes on the
// model thread.
//
// The pool also keeps the sector blocks that the store gave back, so that new
// sectors reuse their pages instead of asking the kernel for fresh ones.
//
// Threads: submit, take_finished, wait_all, the block calls, init and free
// belong to the owner's thread (the main thread while the world loads, the
// model thread afterwards); the workers only run jobs.
#pragma once

#include "base/qb_containers.h"
#include "base/qb_types.h"
#include "voxel/qb_terrain_types.h"

#include <condition_variable>
#include <mutex>
#include <thread>

struct ProcgenMan;

// One sector to generate. The owner fills key, seed and block (from
// sector_pool_take_block) and keeps the job until it comes back from
// sector_pool_take_finished; the worker writes the block, nonempty and
// nonempty_count.
//
// Or, with read_region set, a region to read back from its file: the worker
// runs read_region(region, its generator, its scratch memory) instead, and
// the owner keeps what region points to until the job comes back. The
// reader may seed the generator with another seed.
struct SectorJob {
    SectorKey key;
    u64 seed;
    u8* block;
    u8 nonempty[SECTOR_CHUNKS];
    u32 nonempty_count;
    void (*read_region)(void* region, ProcgenMan* pm, ScratchStack* scratch);
    void* region;
};

struct SectorWorker {
    ProcgenMan* procgen; // seeded with the seed of its last job
    ScratchStack scratch;
    std::thread thread;
};

struct SectorPool {
    u32 worker_count; // 0: nothing runs here, the owner generates inline
    SectorWorker* workers;
    // Raised after each finished job (may be null).
    WakeSignal* wake;

    std::mutex mutex;
    std::condition_variable work; // a job was queued, or the pool stops
    std::condition_variable idle; // a job finished
    DynArray<SectorJob*> queued;  // taken from queued_front on
    u64 queued_front;
    DynArray<SectorJob*> finished;
    u32 running;
    u8 stopping;
    u8 started; // between init and free

    // Blocks given back, owner's thread only.
    DynArray<u8*> spare_blocks;
};

// The default worker count of a server: every core but two for the model and
// network threads, at least one.
u32 sector_pool_default_workers();

// Starts worker_count threads named "GeneratorThread" (none for 0).
void sector_pool_init(SectorPool* pool, u32 worker_count, WakeSignal* wake);
// Stops and joins the workers; jobs still queued are dropped (their blocks
// stay the owner's), finished ones are forgotten. Frees the spare blocks.
void sector_pool_free(SectorPool* pool);

// Queues a job; workers take jobs in submission order.
void sector_pool_submit(SectorPool* pool, SectorJob* job);
// Moves up to max finished jobs to out, in the order they finished; returns
// how many.
u64 sector_pool_take_finished(SectorPool* pool, SectorJob** out, u64 max);
// Waits until every submitted job has finished (for a caller that submits a
// batch and needs all of it, such as the start area).
void sector_pool_wait_all(SectorPool* pool);
// Jobs submitted and not yet taken back.
u64 sector_pool_pending(SectorPool* pool);

// A block for a new sector: a spare one, or a fresh allocation (the process
// ends when there is none). Its bytes are undefined: sector_generate zeroes
// it.
u8* sector_pool_take_block(SectorPool* pool);
// A block the store or a dropped job no longer needs.
void sector_pool_give_block(SectorPool* pool, u8* block);
