// The loose objects of the world: stacks of up to 16 items of one kind lying
// in empty voxels (the log a felled tree leaves), kept by region in buckets of
// 64 with one transit list of 64 for the objects held by players or in
// flight. An object that comes to rest where a stack of its kind has room is
// merged into it. Every change is recorded as a delta event; the events of a
// tick are broadcast together and then cleared. The manager also writes and
// reads the object block of the per-region content files.
// Model thread only (the main thread while the world is initialised).
#pragma once

#include "base/qb_containers.h"
#include "net/qb_entity_types.h"
#include "world/qb_server_bucket.h"

struct ChunkGraph;
struct AreaMan;

static const u64 OBJ_BUCKET_SLOTS = BUCKET_SLOTS;
static const u8 OBJ_STACK_MAX = 16;
// The bucket index that names the transit list.
static const i32 OBJ_TRANSIT = BUCKET_TRANSIT;
// A content file's object block: u32 n, then n records of 15 bytes (14
// before version 4 revision 3, which stored no item count).
static const u64 OBJ_BLOCK_HEAD_BYTES = 4;
static const u64 OBJ_BLOCK_RECORD_BYTES = 15;

struct ObjBucket {
    i8 rx, ry;
    u64 count;
    ObjRecord objs[OBJ_BUCKET_SLOTS];
    MotionRecord motion[OBJ_BUCKET_SLOTS]; // the throw of a flying object
    u64 flight_ticks[OBJ_BUCKET_SLOTS];
};

struct ObjMan {
    ChunkGraph* chunk_graph;
    AreaMan* area_man; // every bucket is registered there
    u32 last_id;       // saved in the world file, so ids are never reused
    ObjBucket transit; // its key is not used
    DynArray<ObjBucket> buckets;
    // The changes of the current tick, in order: a copy of each created,
    // recounted or moved object; a removed object with state OBJ_REMOVED and
    // no items; an object lost to a full bucket as its id alone.
    DynArray<ObjRecord> events;
};

void obj_man_init(ObjMan* om, ChunkGraph* cg, AreaMan* areas);
void obj_man_free(ObjMan* om);

// The bucket (or, for OBJ_TRANSIT, the transit list) of a block index. The
// pointer stays valid until a bucket is created.
ObjBucket* obj_man_block(ObjMan* om, i32 block);
// The region's bucket index, or -1.
i32 obj_man_bucket_index(const ObjMan* om, RegionKey key);

// Whether an object with the id lives in a bucket (array order) or the
// transit list (bucket OBJ_TRANSIT); a miss leaves the outputs as they were,
// and find reports it ("Could not find obj id %d", obj_man_report_missing)
// where locate is silent (for a caller that limits the line).
bool obj_man_find(const ObjMan* om, u32 id, i32* out_bucket, u64* out_slot);
bool obj_man_locate(const ObjMan* om, u32 id, i32* out_bucket, u64* out_slot);
void obj_man_report_missing(u32 id);
// The objects of all buckets (not the transit list).
u64 obj_man_count(const ObjMan* om);
// Every bucket's objects in order, then the transit list (the list a joining
// player gets); room for obj_man_count plus the transit count is enough.
u64 obj_man_copy_all(const ObjMan* om, ObjRecord* out);

// Appends the record to its region's bucket (created when missing) with
// zeroed side records. Returns 0, or the id of the object a full bucket lost
// from its last slot.
u32 obj_man_bucket_insert(ObjMan* om, ObjRecord record);
// Adds n (1..16) items of a kind at *pos: they go to the spot found from
// there, filling stacks of the kind on the way; *pos ends at the last spot.
// Items that need a new object when the last id has reached its maximum are
// not made (a line).
void obj_man_spawn(ObjMan* om, u8 kind, u8 n, VoxelPos* pos);
// Moves a bucket object to its resting spot after the voxels around it
// changed, merging it into a stack it meets (and removing it when all its
// items went). The caller's chunk, when given, is read for the first test.
void obj_man_settle(ObjMan* om, const u8* voxels, u32 bucket, u64 slot);
void obj_man_settle_at(ObjMan* om, u32 bucket, u64 slot);
// A grab: the object moves to the transit list (a full list loses its last
// one), without an event.
void obj_man_take(ObjMan* om, u32 bucket, u64 slot);
// Puts a transit object back into the world: merged into stacks at its spot
// or appended to its region's bucket (a full bucket loses its last object
// without an event). An index past the transit count is reported and changes
// nothing.
void obj_man_release(ObjMan* om, u64 transit_index);
// Releases every transit object, the last first.
void obj_man_release_all(ObjMan* om);
// Moves an object to another region's bucket; a full target loses its last
// object, announced by a removal event.
void obj_man_move_to_bucket(ObjMan* om, u32 bucket, u64 slot, RegionKey key);
void obj_man_clear_delta(ObjMan* om);

// Whether an object other than own_id lies exactly at pos in the bucket; the
// first in slot order decides, and *out_slot is set to it when it is a stack
// of the kind with room.
bool obj_man_object_at(const ObjMan* om, i32 bucket, VoxelPos pos, u32 own_id, u8 kind, i64* out_slot);

// Spot searches for an object of a kind (bucket -1: no bucket to look in).
// A spot is an empty voxel holding no other object, or a stack of the kind
// with room (then *out_slot names it; it starts at -1). The voxels are read
// with the generating lookup.
//
// Upward from pos itself; true when the spot lies above pos (past the top of
// the world it is level 8). Above the world: false at once.
bool obj_man_spot_up(ObjMan* om, VoxelPos pos, u32 own_id, u8 kind, i32 bucket, i64* out_slot, VoxelPos* out);
// Downward from below pos: ends above the first non-empty voxel or above a
// stack with room, or in the voxel of any other object (sharing it); true
// when it went down.
bool obj_man_spot_down(ObjMan* om, VoxelPos pos, u32 own_id, u8 kind, i32 bucket, i64* out_slot,
                       VoxelPos* out);
// Up; when that neither moved nor offered a stack, down.
bool obj_man_find_spot(ObjMan* om, VoxelPos pos, u32 own_id, u8 kind, i32 bucket, i64* out_slot,
                       VoxelPos* out);
// The same with pos's voxel read from the caller's chunk.
bool obj_man_spot_up_in_chunk(ObjMan* om, const u8* voxels, VoxelPos pos, u32 own_id, u8 kind, i32 bucket,
                              i64* out_slot, VoxelPos* out);
bool obj_man_find_spot_in_chunk(ObjMan* om, const u8* voxels, VoxelPos pos, u32 own_id, u8 kind, i32 bucket,
                                i64* out_slot, VoxelPos* out);

// The region's object block: the bucket's objects, then the transit objects
// lying in the region (u32 0 alone when there are none). Room for
// OBJ_BLOCK_HEAD_BYTES + 15 x (64 + the transit count) is enough. Returns
// the bytes written.
u64 obj_man_serialize_region(const ObjMan* om, RegionKey key, u8* out);
// Reads a region's object block into its bucket (created when missing and
// the block holds objects); a bucket keeps its first 63 objects and the last
// one read. Blocks before version 4 revision 3 hold no item count: such
// objects are single items. Returns the bytes used, or 0 (reported, nothing
// read) when the block does not fit in size.
u64 obj_man_load_region(ObjMan* om, RegionKey key, const u8* data, u64 size, u32 version, u32 revision);
