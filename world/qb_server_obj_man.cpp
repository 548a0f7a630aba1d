/*
 * Keeps the objects lying in the world in one bucket per region, with a transit list for those
 * held or in flight, and merges items of one kind into stacks. Spawning, settling and releasing
 * share one pattern: search for a spot, fill a stack found there, and search again with what is
 * left until the items are used up or a spot without a usable stack turns up. Changes made this
 * way are queued in events as record copies, which stay until obj_man_clear_delta. Taking moves an
 * object to transit and releasing brings it back. Regions are also written to and read from
 * content files.
 */
#include "world/qb_server_obj_man.h"

#include "base/qb_util.h"
#include "net/qb_network_util.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_area_man.h"
#include "world/qb_server_bucket.h"

#include <cstring>

static const u64 OBJ_BUCKET_RESERVE = 4;
static const u64 OBJ_EVENT_RESERVE = 64;
static const i16 OBJ_TOP_LEVEL = (i16)CHUNK_LEVELS - 1;

void obj_man_init(ObjMan* om, ChunkGraph* cg, AreaMan* areas)
{
    om->chunk_graph = cg;
    om->area_man = areas;
    om->last_id = 0;
    memset((void*)&om->transit, 0, sizeof(om->transit));
    om->buckets = {};
    om->events = {};
    dyn_array_reserve(&om->buckets, OBJ_BUCKET_RESERVE);
    dyn_array_reserve(&om->events, OBJ_EVENT_RESERVE);
}

void obj_man_free(ObjMan* om)
{
    dyn_array_free(&om->buckets);
    dyn_array_free(&om->events);
}

ObjBucket* obj_man_block(ObjMan* om, i32 block)
{
    return bucket_or_transit(&om->buckets, &om->transit, block);
}

i32 obj_man_bucket_index(const ObjMan* om, RegionKey key)
{
    return bucket_index_of(om->buckets, key);
}

// The region's bucket index, created and registered when missing. Creating
// moves the bucket array.
static u32 obj_man_bucket_for_region(ObjMan* om, RegionKey key)
{
    i32 existing = obj_man_bucket_index(om, key);
    if (existing >= 0)
        return (u32)existing;
    return bucket_add(&om->buckets, om->area_man, area_man_set_obj_bucket, key);
}

// Returns the id of the object that a full block lost, or 0.
static u32 obj_block_append(ObjBucket* b, const ObjRecord& obj, const MotionRecord& motion, u64 flight_ticks)
{
    // Read before the append, which in a full block hands out the last slot and so overwrites this
    // object.
    u32 lost = b->count < OBJ_BUCKET_SLOTS ? 0 : b->objs[OBJ_BUCKET_SLOTS - 1].id;
    u64 slot = bucket_append_slot(b);
    b->objs[slot] = obj;
    b->motion[slot] = motion;
    b->flight_ticks[slot] = flight_ticks;
    return lost;
}

static u32 obj_block_append_new(ObjBucket* b, const ObjRecord& obj)
{
    MotionRecord motion;
    memset(&motion, 0, sizeof(motion));
    return obj_block_append(b, obj, motion, 0);
}

static void obj_block_remove(ObjBucket* b, u64 slot)
{
    bucket_remove_slot(b, slot, b->objs, b->motion, b->flight_ticks);
}

bool obj_man_find(const ObjMan* om, u32 id, i32* out_bucket, u64* out_slot)
{
    if (obj_man_locate(om, id, out_bucket, out_slot))
        return true;
    obj_man_report_missing(id);
    return false;
}

void obj_man_report_missing(u32 id)
{
    UTIL_ERROR_AT("qb_server_obj_man", 38, "Could not find obj id %d", (i32)id);
}

bool obj_man_locate(const ObjMan* om, u32 id, i32* out_bucket, u64* out_slot)
{
    return bucket_locate<&ObjBucket::objs>(om->buckets, om->transit, id, out_bucket, out_slot);
}

u64 obj_man_count(const ObjMan* om)
{
    return bucket_total(om->buckets);
}

u64 obj_man_copy_all(const ObjMan* om, ObjRecord* out)
{
    u64 n = 0;
    for (u64 i = 0; i < om->buckets.count; i++)
        n += bucket_copy_records<&ObjBucket::objs>(om->buckets.items[i], out + n);
    return n + bucket_copy_records<&ObjBucket::objs>(om->transit, out + n);
}

static void obj_push_event(ObjMan* om, const ObjRecord& r)
{
    dyn_array_append(&om->events, r);
}

// The event of an object lost: its id, every other field 0 (nothing for id 0).
static void obj_man_push_removal(ObjMan* om, u32 id)
{
    if (id == 0)
        return;
    ObjRecord r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    obj_push_event(om, r);
}

void obj_man_clear_delta(ObjMan* om)
{
    // Only the count is reset; the storage serves the next events.
    om->events.count = 0;
}

// Queues no event, not even for an object that a full bucket lost: its id is returned for the
// caller to report, as obj_man_spawn does.
u32 obj_man_bucket_insert(ObjMan* om, ObjRecord record)
{
    u32 bucket = obj_man_bucket_for_region(om, voxel_pos_region(record.pos));
    return obj_block_append_new(&om->buckets.items[bucket], record);
}

// ---------------------------------------------------------------------------
// Spot searches

bool obj_man_object_at(const ObjMan* om, i32 bucket, VoxelPos pos, u32 own_id, u8 kind, i64* out_slot)
{
    const ObjBucket& b = bucket == OBJ_TRANSIT ? om->transit : om->buckets.items[bucket];
    for (u64 i = 0; i < b.count; i++) {
        const ObjRecord& o = b.objs[i];
        if (o.id == own_id || !voxel_pos_equal(o.pos, pos))
            continue;
        // A return of true says only that another object lies here; out_slot is written just when
        // that object can take more of this kind. Callers set it to -1 beforehand to tell the two
        // cases apart.
        if (o.kind == kind && o.count < OBJ_STACK_MAX)
            *out_slot = (i64)i;
        return true;
    }
    return false;
}

static u8 obj_voxel(ObjMan* om, VoxelPos p, ChunkCache* cache)
{
    return chunk_graph_voxel_at(om->chunk_graph, p, cache, nullptr);
}

// Upward from pos; the first voxel comes from the caller's chunk when one is
// given.
static bool obj_spot_up(ObjMan* om, const u8* first_chunk, VoxelPos pos, u32 own_id, u8 kind, i32 bucket,
                        i64* out_slot, VoxelPos* out)
{
    *out_slot = -1;
    *out = pos;
    if (pos.cz > OBJ_TOP_LEVEL)
        return false;
    ChunkCache cache;
    chunk_cache_init(&cache);
    VoxelPos q = pos;
    // Passes filled voxels and those whose object cannot take the items, and stops at the first
    // empty voxel that is free or holds a stack with room. If there is none up to the top, q ends
    // one voxel above the top level and is returned as the spot.
    for (bool first = true; q.cz <= OBJ_TOP_LEVEL; first = false, q = voxel_pos_step(q, DIR_UP)) {
        // The caller's chunk answers for pos alone, as the voxels above may lie in another chunk.
        u8 v = first && first_chunk ? first_chunk[chunk_graph_voxel_index_of(q)] : obj_voxel(om, q, &cache);
        if (v != VOXEL_EMPTY)
            continue;
        if (bucket < 0)
            break;
        i64 stack = -1;
        if (!obj_man_object_at(om, bucket, q, own_id, kind, &stack))
            break;
        if (stack >= 0) {
            *out_slot = stack;
            break;
        }
    }
    *out = q;
    return !voxel_pos_equal(q, pos);
}

bool obj_man_spot_up(ObjMan* om, VoxelPos pos, u32 own_id, u8 kind, i32 bucket, i64* out_slot, VoxelPos* out)
{
    return obj_spot_up(om, nullptr, pos, own_id, kind, bucket, out_slot, out);
}

bool obj_man_spot_up_in_chunk(ObjMan* om, const u8* voxels, VoxelPos pos, u32 own_id, u8 kind, i32 bucket,
                              i64* out_slot, VoxelPos* out)
{
    return obj_spot_up(om, voxels, pos, own_id, kind, bucket, out_slot, out);
}

bool obj_man_spot_down(ObjMan* om, VoxelPos pos, u32 own_id, u8 kind, i32 bucket, i64* out_slot,
                       VoxelPos* out)
{
    *out_slot = -1;
    ChunkCache cache;
    chunk_cache_init(&cache);
    VoxelPos q = pos;
    // Starts below pos, which is not tested itself. From height 10 over solid ground at 6, q ends
    // at 7; a stack with room at 7 stops it at 8, with that stack's slot in out_slot.
    for (;;) {
        VoxelPos next = voxel_pos_step(q, DIR_DOWN);
        if (next.cz < 0 || obj_voxel(om, next, &cache) != VOXEL_EMPTY)
            break;
        i64 stack = -1;
        if (bucket >= 0 && obj_man_object_at(om, bucket, next, own_id, kind, &stack)) {
            if (stack >= 0) {
                *out_slot = stack;
                break;
            }
            // Another object: the new one shares its voxel.
            q = next;
            break;
        }
        q = next;
    }
    *out = q;
    return !voxel_pos_equal(q, pos);
}

static bool obj_find_spot(ObjMan* om, const u8* first_chunk, VoxelPos pos, u32 own_id, u8 kind, i32 bucket,
                          i64* out_slot, VoxelPos* out)
{
    // No move is not the same as nothing found: a stack with room at pos itself gives a slot
    // without a move, so both are tested. The search down follows when the upward one gave
    // neither.
    bool moved = obj_spot_up(om, first_chunk, pos, own_id, kind, bucket, out_slot, out);
    if (moved || *out_slot >= 0)
        return moved;
    return obj_man_spot_down(om, pos, own_id, kind, bucket, out_slot, out);
}

bool obj_man_find_spot(ObjMan* om, VoxelPos pos, u32 own_id, u8 kind, i32 bucket, i64* out_slot,
                       VoxelPos* out)
{
    return obj_find_spot(om, nullptr, pos, own_id, kind, bucket, out_slot, out);
}

bool obj_man_find_spot_in_chunk(ObjMan* om, const u8* voxels, VoxelPos pos, u32 own_id, u8 kind, i32 bucket,
                                i64* out_slot, VoxelPos* out)
{
    return obj_find_spot(om, voxels, pos, own_id, kind, bucket, out_slot, out);
}

// ---------------------------------------------------------------------------
// Spawning, settling, taking and releasing

// Items go into the stack up to its limit (an event with the stack); returns
// the items left over.
static u8 obj_fill_stack(ObjMan* om, ObjRecord* stack, u32 items)
{
    // With room for 2, five items fill the stack and 3 are returned. The stacks passed in come
    // from obj_man_object_at and are below the limit, so at least one item goes in each time and
    // the callers' loops end.
    u32 total = items + stack->count;
    u32 kept = total <= OBJ_STACK_MAX ? total : OBJ_STACK_MAX;
    stack->count = (u8)kept;
    obj_push_event(om, *stack);
    return (u8)(total - kept);
}

// The searches go straight up or down, so the region of the first pos holds for every round. pos
// is also an output: it ends where the items came to lie.
void obj_man_spawn(ObjMan* om, u8 kind, u8 n, VoxelPos* pos)
{
    u32 bucket = obj_man_bucket_for_region(om, voxel_pos_region(*pos));
    if (n == 0)
        return;
    for (;;) {
        i64 stack;
        // The next id skips no object.
        obj_man_find_spot(om, *pos, om->last_id + 1, kind, (i32)bucket, &stack, pos);
        if (stack < 0)
            break;
        // Items left over search on from the new pos. The stack is then full and no longer offers
        // its slot, so they go above it or share its voxel.
        n = obj_fill_stack(om, &om->buckets.items[bucket].objs[stack], n);
        if (n == 0)
            return;
    }
    // Reached only with items that no stack took, so a complete merge uses up no id.
    u32 id = entity_next_id(om->last_id);
    if (id == 0) {
        UTIL_ERROR("qb_server_obj_man", "the last object id is taken: %d items of kind %d not made", (i32)n,
                   (i32)kind);
        return;
    }
    om->last_id = id;
    ObjRecord r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.kind = kind;
    r.state = OBJ_RESTING;
    r.pos = *pos;
    r.count = n;
    // The insert runs first and gives the lost id, so that removal is queued ahead of the new
    // object.
    obj_man_push_removal(om, obj_man_bucket_insert(om, r));
    obj_push_event(om, r);
}

void obj_man_settle(ObjMan* om, const u8* voxels, u32 bucket, u64 slot)
{
    ObjBucket* b = &om->buckets.items[bucket];
    // Stays valid through the loop: nothing here creates a bucket, and the object's own removal
    // comes last.
    ObjRecord* o = &b->objs[slot];
    bool moved = false;
    const u8* first_chunk = voxels;
    while (o->count > 0) {
        i64 stack;
        VoxelPos spot;
        obj_find_spot(om, first_chunk, o->pos, o->id, o->kind, (i32)bucket, &stack, &spot);
        // The caller's chunk fits the starting position only; after a move the next searches read
        // through the chunk graph.
        first_chunk = nullptr;
        // Gathered over the rounds, since the last search may find no move although an earlier one
        // did.
        moved = moved || !voxel_pos_equal(spot, o->pos);
        o->pos = spot;
        if (stack < 0) {
            if (moved)
                obj_push_event(om, *o);
            return;
        }
        o->count = obj_fill_stack(om, &b->objs[stack], o->count);
    }
    o->state = OBJ_REMOVED;
    // Queued before the removal, after which this slot holds the next object. The count is 0 here,
    // as the stacks took everything.
    obj_push_event(om, *o);
    obj_block_remove(b, slot);
}

void obj_man_settle_at(ObjMan* om, u32 bucket, u64 slot)
{
    obj_man_settle(om, nullptr, bucket, slot);
}

void obj_man_take(ObjMan* om, u32 bucket, u64 slot)
{
    ObjBucket* b = &om->buckets.items[bucket];
    // Copied before the removal, which moves later objects down over the slot. No event is queued
    // and the state is left as it was.
    obj_block_append(&om->transit, b->objs[slot], b->motion[slot], b->flight_ticks[slot]);
    obj_block_remove(b, slot);
}

void obj_man_release(ObjMan* om, u64 transit_index)
{
    if (transit_index >= om->transit.count) {
        UTIL_ERROR("qb_server_obj_man", "no transit object %d (of %d)", (i32)transit_index,
                   (i32)om->transit.count);
        return;
    }
    // A copy to work on: the rounds below change its position and count, while the transit slot
    // keeps the motion and flight ticks for the append.
    ObjRecord o = om->transit.objs[transit_index];
    u32 bucket = obj_man_bucket_for_region(om, voxel_pos_region(o.pos));
    ObjBucket* b = &om->buckets.items[bucket];
    while (o.count > 0) {
        i64 stack;
        // The position goes in by value, so it can be the output as well.
        obj_man_find_spot(om, o.pos, o.id, o.kind, (i32)bucket, &stack, &o.pos);
        if (stack < 0)
            break;
        o.count = obj_fill_stack(om, &b->objs[stack], o.count);
    }
    if (o.count > 0) {
        obj_block_append(b, o, om->transit.motion[transit_index], om->transit.flight_ticks[transit_index]);
    } else {
        o.state = OBJ_REMOVED;
    }
    // Sent in both outcomes, with the final spot and count or as a removal.
    obj_push_event(om, o);
    // Comes last because the append above still reads this slot.
    obj_block_remove(&om->transit, transit_index);
}

void obj_man_release_all(ObjMan* om)
{
    // Releasing the last one shifts nothing, and the count falls each round until the loop ends.
    while (om->transit.count > 0)
        obj_man_release(om, om->transit.count - 1);
}

void obj_man_move_to_bucket(ObjMan* om, u32 bucket, u64 slot, RegionKey key)
{
    // Looked up before the source pointer is taken, since a new bucket moves the array.
    u32 target = obj_man_bucket_for_region(om, key);
    ObjBucket* source = &om->buckets.items[bucket];
    u32 lost = obj_block_append(&om->buckets.items[target], source->objs[slot], source->motion[slot],
                                source->flight_ticks[slot]);
    obj_man_push_removal(om, lost);
    obj_block_remove(source, slot);
}

// ---------------------------------------------------------------------------
// Content-file block

static u64 obj_write_record(const ObjRecord& r, u8* out)
{
    // The state is not written, as loading sets OBJ_RESTING. The count comes last, so older
    // records without it have the same layout up to there.
    u64 n = netutil_write_u32(r.id, out);
    out[n++] = r.kind;
    n += netutil_write_voxel_pos(r.pos, out + n);
    out[n++] = r.count;
    return n;
}

u64 obj_man_serialize_region(const ObjMan* om, RegionKey key, u8* out)
{
    i32 bucket = obj_man_bucket_index(om, key);
    // The head is left free and filled in last, when the count is known. A region without objects
    // gives the head alone, with a count of 0.
    u64 n = OBJ_BLOCK_HEAD_BYTES;
    u32 count = 0;
    if (bucket >= 0) {
        const ObjBucket& b = om->buckets.items[bucket];
        for (u64 i = 0; i < b.count; i++, count++)
            n += obj_write_record(b.objs[i], out + n);
    }
    // Held and flying objects are stored where they are, and come back
    // resting.
    for (u64 i = 0; i < om->transit.count; i++) {
        if (voxel_pos_region(om->transit.objs[i].pos) == key) {
            n += obj_write_record(om->transit.objs[i], out + n);
            count++;
        }
    }
    netutil_write_u32(count, out);
    return n;
}

u64 obj_man_load_region(ObjMan* om, RegionKey key, const u8* data, u64 size, u32 version, u32 revision)
{
    if (size < OBJ_BLOCK_HEAD_BYTES) {
        UTIL_ERROR("qb_server_obj_man", "object block of %d bytes", (i32)size);
        return 0;
    }
    u32 n = 0;
    netutil_read_u32(&n, data);
    // Version 4 revision 2 has no count byte: its records are one byte shorter and are read as
    // single items.
    bool counted = version > 4 || (version == 4 && revision >= 3);
    u64 record_bytes = counted ? OBJ_BLOCK_RECORD_BYTES : OBJ_BLOCK_RECORD_BYTES - 1;
    u64 used = OBJ_BLOCK_HEAD_BYTES + record_bytes * (u64)n;
    // Tested before anything is created, so a refused block leaves the manager unchanged.
    if (used > size) {
        UTIL_ERROR("qb_server_obj_man", "object block of %d bytes holds no %d objects", (i32)size, (i32)n);
        return 0;
    }
    // An empty block creates no bucket for its region.
    if (n == 0)
        return used;
    // The index first: creating the bucket moves the array.
    u32 index = obj_man_bucket_for_region(om, key);
    ObjBucket* b = &om->buckets.items[index];
    const u8* in = data + OBJ_BLOCK_HEAD_BYTES;
    for (u32 i = 0; i < n; i++, in += record_bytes) {
        ObjRecord r;
        memset(&r, 0, sizeof(r));
        u64 at = netutil_read_u32(&r.id, in);
        r.kind = in[at++];
        at += netutil_read_voxel_pos_fixup(&r.pos, in + at);
        r.count = counted ? in[at] : 1;
        r.state = OBJ_RESTING;
        // Loading queues no events; in a full bucket the new object takes the last slot.
        obj_block_append_new(b, r);
    }
    return used;
}
