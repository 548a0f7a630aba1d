// The region buckets of the mob and the object manager, written once: a
// bucket is a fixed block of BUCKET_SLOTS entities in parallel arrays (the
// records, their motion and their tick side) with the region key rx, ry and
// a count; slots 0 to count - 1 are live, in insertion order. A manager keeps
// at most one bucket a region, never removes one, and has one transit block
// beside them, which the index BUCKET_TRANSIT names. The helpers that read
// records take the bucket's record array as a member pointer (&MobBucket::mobs).
// Internal to the two managers and the world operations on them; model thread
// only, like the managers (the main thread while the world is initialised).
#pragma once

#include "base/qb_containers.h"
#include "voxel/qb_terrain_types.h"

#include <cassert>
#include <cstring>

struct AreaMan;

static const u64 BUCKET_SLOTS = 64;
// The bucket index that names the transit block.
static const i32 BUCKET_TRANSIT = -1;

// How a manager records a new bucket with the AreaMan.
using BucketEnroll = void (*)(AreaMan* am, RegionKey key, u32 index);

template <typename Bucket>
Bucket* bucket_or_transit(DynArray<Bucket>* buckets, Bucket* transit, i32 block)
{
    return block == BUCKET_TRANSIT ? transit : &buckets->items[block];
}

// The region's bucket index, or -1.
template <typename Bucket>
i32 bucket_index_of(const DynArray<Bucket>& buckets, RegionKey key)
{
    i8 rx = chunk_graph_region_x(key);
    i8 ry = chunk_graph_region_y(key);
    for (u64 i = 0; i < buckets.count; i++) {
        if (buckets.items[i].rx == rx && buckets.items[i].ry == ry)
            return (i32)i;
    }
    return -1;
}

// A new empty bucket for the region, enrolled with the AreaMan; returns its
// index. Adding moves the bucket array.
template <typename Bucket>
u32 bucket_add(DynArray<Bucket>* buckets, AreaMan* areas, BucketEnroll enroll, RegionKey key)
{
    Bucket* b = dyn_array_append(buckets, Bucket{});
    b->rx = chunk_graph_region_x(key);
    b->ry = chunk_graph_region_y(key);
    u32 index = (u32)(buckets->count - 1);
    enroll(areas, key, index);
    return index;
}

// The entities of all buckets (not the transit block).
template <typename Bucket>
u64 bucket_total(const DynArray<Bucket>& buckets)
{
    u64 n = 0;
    for (u64 i = 0; i < buckets.count; i++)
        n += buckets.items[i].count;
    return n;
}

template <auto Records, typename Bucket>
bool bucket_find_slot(const Bucket& b, u32 id, u64* out_slot)
{
    for (u64 i = 0; i < b.count; i++) {
        if ((b.*Records)[i].id == id) {
            *out_slot = i;
            return true;
        }
    }
    return false;
}

// The buckets in array order, then the transit block; a miss leaves the
// outputs as they were.
template <auto Records, typename Bucket>
bool bucket_locate(const DynArray<Bucket>& buckets, const Bucket& transit, u32 id, i32* out_bucket,
                   u64* out_slot)
{
    for (u64 i = 0; i < buckets.count; i++) {
        if (bucket_find_slot<Records>(buckets.items[i], id, out_slot)) {
            *out_bucket = (i32)i;
            return true;
        }
    }
    if (bucket_find_slot<Records>(transit, id, out_slot)) {
        *out_bucket = BUCKET_TRANSIT;
        return true;
    }
    return false;
}

// Copies the block's records to out; returns how many.
template <auto Records, typename Bucket, typename Record>
u64 bucket_copy_records(const Bucket& b, Record* out)
{
    memcpy((void*)out, (const void*)(b.*Records), b.count * sizeof(Record));
    return b.count;
}

// The one way into a block: the slot an append fills, the next one, or,
// when the block is full, its last one, whose entity is lost.
template <typename Bucket>
u64 bucket_append_slot(Bucket* b)
{
    return b->count < BUCKET_SLOTS ? b->count++ : BUCKET_SLOTS - 1;
}

// Removes the slot from each of the block's parallel arrays, the later
// entities moving down one place (their order kept).
template <typename Bucket, typename... Items>
void bucket_remove_slot(Bucket* b, u64 slot, Items*... arrays)
{
    assert(slot < b->count);
    u64 later = b->count - slot - 1;
    (memmove((void*)&arrays[slot], (const void*)&arrays[slot + 1], later * sizeof(Items)), ...);
    b->count--;
}
