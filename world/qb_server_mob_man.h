// The mobs, the wild creatures of the world: kept by region in buckets of 64
// (only the regions near mirbos are simulated and sent), with one transit
// list of 64 for the mobs held by players or in flight. Mobs are spawned two
// or three at a time the first time a sector is requested, wander by a rule
// of their kind (walk, fly or swim) and never generate terrain. The manager
// also writes and reads the mob block of the per-region content files.
// Model thread only (the main thread while the world is initialised).
#pragma once

#include "base/qb_containers.h"
#include "net/qb_entity_types.h"
#include "world/qb_server_bucket.h"

struct ChunkGraph;
struct MirboMan;
struct AreaMan;

static const u64 MOB_BUCKET_SLOTS = BUCKET_SLOTS;
// The bucket index that names the transit list.
static const i32 MOB_TRANSIT = BUCKET_TRANSIT;
// A content file's mob block: the head (a u32 count and a u16 spawned-sector
// mask), then one record per mob; a region stored without a bucket has the
// count alone.
static const u64 MOB_BLOCK_COUNT_BYTES = 4;
static const u64 MOB_BLOCK_HEAD_BYTES = MOB_BLOCK_COUNT_BYTES + 2;
// The stored form of a MirboRecord, a mob's in the mob block and a mirbo's in
// the world file alike: u32 id, u8 kind, state and facing, the 9-byte
// VoxelPos.
static const u64 CREATURE_RECORD_BYTES = 16;
// Writes that stored form at out; returns CREATURE_RECORD_BYTES. Whoever
// writes a mob block or a world file; it touches out alone.
u64 mob_man_write_creature(const MirboRecord& r, u8* out);

// A mob's record: the mirbos' layout (id, kind, MirboState, facing, spare,
// position), as the clients and the content files know it.
using MobRecord = MirboRecord;

struct MobBucket {
    u8 changed; // contents changed since the load
    u8 ticked;  // updated in the current tick
    i8 rx, ry;
    // Bit (sx - 4 rx) + 4 (sy - 4 ry): that sector's mobs were spawned.
    u16 spawned_mask;
    u64 count;
    MobRecord mobs[MOB_BUCKET_SLOTS];
    MotionRecord motion[MOB_BUCKET_SLOTS];
    MobTickRecord ticks[MOB_BUCKET_SLOTS];
};

struct MobMan {
    ChunkGraph* chunk_graph;
    MirboMan* mirbo_man; // for the occupancy test
    AreaMan* area_man;   // every bucket is registered there
    u32 last_id;         // saved in the world file, so ids are never reused
    MobBucket transit;   // its key, mask and changed flag are not used
    DynArray<MobBucket> buckets;
};

void mob_man_init(MobMan* mm, ChunkGraph* cg, MirboMan* mirbos, AreaMan* areas);
void mob_man_free(MobMan* mm);

// The move mode of a mob kind: 1, 2 walk, 3, 4 fly, 5, 6 swim; 0 (no
// movement) for any other kind.
u8 mob_man_move_mode(u8 kind);

// The bucket (or, for MOB_TRANSIT, the transit list) of a block index. The
// pointer stays valid until a bucket is created.
MobBucket* mob_man_block(MobMan* mm, i32 block);
// The region's bucket index, or -1.
i32 mob_man_bucket_index(const MobMan* mm, RegionKey key);

// Whether a mob with the id lives in a bucket (array order) or the transit
// list (bucket MOB_TRANSIT); a miss leaves the outputs as they were, and
// find reports it ("Could not find mob id %d", mob_man_report_missing) where
// locate is silent (for a caller that limits the line).
bool mob_man_find(const MobMan* mm, u32 id, i32* out_bucket, u64* out_slot);
bool mob_man_locate(const MobMan* mm, u32 id, i32* out_bucket, u64* out_slot);
void mob_man_report_missing(u32 id);
// The mobs of all buckets (not the transit list).
u64 mob_man_count(const MobMan* mm);
// Copies the mobs of the buckets of the active area entries (in entry order),
// then the transit list; returns the number copied. Room for mob_man_count
// plus the transit count is enough.
u64 mob_man_collect(const MobMan* mm, MobRecord* out);

// Appends the record to the bucket of its position's region (created when
// missing) with zeroed side records. A full bucket loses its last mob.
void mob_man_add(MobMan* mm, MobRecord record);
// A random idle mob (seven draws: kind, facing, chunk x, chunk y, local x, y,
// z) in the top chunk level over chunks -5..4; returns its id. When the last
// id has reached its maximum nothing is drawn or born: a line, and 0.
u32 mob_man_create_random(MobMan* mm);
// The first call for a sector spawns its 2 or 3 mobs in the sector's top
// chunk level; later calls do nothing. The sector must lie in the region.
// Mobs past the last id's maximum are not born (a line).
void mob_man_spawn_in_sector(MobMan* mm, RegionKey region, SectorKey sector);

// The handled flags of the buckets updated in the last tick, and their ticked
// flags, cleared (the transit list's too).
void mob_man_clear_tick_flags(MobMan* mm);

// Moves the mob to the bucket of another region (created when missing); a
// full target loses its last mob. The source keeps its order.
void mob_man_move_to_bucket(MobMan* mm, u32 bucket, u64 slot, RegionKey key);
// Moves the mob to the transit list (a grab); a full list loses its last one.
void mob_man_move_to_transit(MobMan* mm, u32 bucket, u64 slot);
// Settles a transit mob (fliers only climb out; the others climb out or
// else fall) and moves it into its region's bucket. An index past the
// transit count is reported and changes nothing.
void mob_man_place_transit(MobMan* mm, u64 transit_index);
// Places every transit mob, the last first.
void mob_man_place_all_transit(MobMan* mm);

// The region's mob block of a content file: u32 n, u16 spawned mask, then n
// records of 16 bytes (the bucket's mobs, then the transit mobs lying in the
// region; the mask is 0 without a bucket); u32 0 alone when the region has
// neither a bucket nor transit mobs. Room for
// MOB_BLOCK_HEAD_BYTES + 16 x (64 + the transit count) is enough. Returns the
// bytes written.
u64 mob_man_serialize_bucket(const MobMan* mm, RegionKey key, u8* out);
// Reads a region's mob block (the head order of version 4 revision 2 and
// later, or the older one with the mask first) into the region's bucket,
// created unchanged when missing; a bucket keeps its first 63 mobs and the
// last one read. Returns the bytes used, or 0 (reported, nothing read) when
// the block does not fit in size.
u64 mob_man_load_bucket(MobMan* mm, RegionKey key, const u8* data, u64 size, u32 version, u32 revision);

// The axis turn of old saves applied to every mob position, in place: a mob
// stays in its bucket. Every bucket is flagged changed.
void mob_man_convert_axes(MobMan* mm);

// ---------------------------------------------------------------------------
// Movement: the mirbo rules with these differences. Chunks are never
// generated: a chunk not in memory refuses the move (above the world there is
// no chunk, which walkers and fliers may enter). Mobs stand in empty voxels
// (doors and scaffold block them when they climb out). A walking mob moves
// up only into scaffold; a blocked move in any direction tries the voxel
// above. A voxel is taken where a mirbo, or another mob of the region's
// bucket, stands exactly. Each writes where the mob ends.

bool mob_man_try_enter(MobMan* mm, VoxelPos target, u8 dir, u8 mode, u32 own_id, VoxelPos* out);
bool mob_man_wander(MobMan* mm, VoxelPos pos, u8 facing, u8 mode, u32 own_id, VoxelPos* out, u8* out_facing);
bool mob_man_climb_out(MobMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out);
bool mob_man_fall(MobMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out);
bool mob_man_settle(MobMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out);
bool mob_man_unblock_in_chunk(MobMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                              VoxelPos* out);
bool mob_man_settle_in_chunk(MobMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                             VoxelPos* out);
