// The chunk store: every chunk of terrain in memory, kept by sector (8 x 8
// chunk columns by 8 levels, 512 chunks in one 2 MiB block), with a region
// table (4 x 4 sectors) above it for the save bookkeeping, and the modified,
// active and unsaved flags that drive saving and the water step.
//
// Sectors are added on demand (a missing sector is generated from the world
// seed) and never removed while the world runs, so pointers to chunk voxels
// stay valid until chunk_graph_free; growing the tables moves only the arrays
// of pointers and flags. Used by one thread at a time, without locks.
#pragma once

#include "base/qb_types.h"
#include "voxel/qb_terrain_types.h"

#include <cassert>

struct ProcgenMan;
struct ObjMan;
struct ScratchStack;

static const u64 SECTOR_BLOCK_BYTES = SECTOR_VOXELS;
// 8 GiB of terrain: neither requests nor loads add sectors beyond this many.
static const u64 CHUNK_GRAPH_MAX_SECTORS = 4096;
// The regions of a new world's start area, in the order they are generated:
// (-1,-1), (-1,0), (0,-1), (0,0).
static const u16 START_AREA_REGIONS[4] = {0xFFFF, 0x00FF, 0xFF00, 0x0000};

struct ChunkGraph {
    ProcgenMan* procgen;
    // Receives the drop objects of edits.
    ObjMan* objman;

    // Sector table, parallel arrays of sector_capacity entries.
    u64 sector_count;
    u64 sector_capacity;
    u64 modified_sector_count;
    u64 modified_chunk_count;
    u8** blocks;
    SectorKey* sector_keys;
    u8** chunk_modified;
    u8** chunk_active;
    u8* sector_modified;
    u8* sector_active;

    // Region table, parallel arrays of region_capacity entries.
    u64 region_count;
    u64 region_capacity;
    u64 modified_region_count;
    u16* region_keys;
    u8* region_modified;
    u8* region_unsaved;

    // The water step's current sector: lookups inside it skip the table search.
    SectorKey current_key;
    ChunkPos current_chunk;
    u32 current_sector;

    // 1 while the world runs; copied into every ChunkChange of an edit.
    u64 revision;

    // Generation takes its column arrays from here; set by the owner after
    // chunk_graph_init. Generating without one ends the process.
    ScratchStack* scratch;
};

// A changed chunk handed from the terrain to the network: the voxels are a
// heap copy owned by the receiver when they come from an edit, the stored
// chunk itself when they come from the water step.
struct ChunkChange {
    ChunkPos pos;
    u8* voxels;
    u64 revision;
};

// The caller-held one-chunk cache of the voxel queries; start it with
// chunk_cache_init so that its first query misses.
struct ChunkCache {
    ChunkPos pos;
    u8* chunk;
};

// The axes of the oldest saves, whose third axis was not up: (x, y, z)
// becomes (-z, -x, y) (voxel_pos_turn_axes turns positions inside chunks).
static inline ChunkPos chunk_pos_rotate_axes(ChunkPos p)
{
    return ChunkPos{(i16)(-(i32)p.z), (i16)(-(i32)p.x), p.y};
}

static inline void chunk_cache_init(ChunkCache* cache)
{
    // No query can hit this position with a chunk behind it.
    cache->pos = ChunkPos{INT16_MIN, INT16_MIN, INT16_MIN};
    cache->chunk = nullptr;
}

// ---------------------------------------------------------------------------
// Lifecycle. Allocation failures end the process with exit code 1.

void chunk_graph_init(ChunkGraph* cg, ProcgenMan* procgen, ObjMan* objman);
void chunk_graph_free(ChunkGraph* cg);

// ---------------------------------------------------------------------------
// Table lookups: an index, or -1 when absent. Sectors compare sx and sy only.

i32 chunk_graph_find_sector(const ChunkGraph* cg, SectorKey key);
i32 chunk_graph_find_sector_xy(const ChunkGraph* cg, i8 sx, i8 sy);
i32 chunk_graph_find_region(const ChunkGraph* cg, RegionKey key);
i32 chunk_graph_find_region_xy(const ChunkGraph* cg, i8 rx, i8 ry);

u8* chunk_graph_chunk_ptr(const ChunkGraph* cg, u32 sector, u32 chunk);
ChunkPos chunk_graph_chunk_pos(const ChunkGraph* cg, u32 sector, u32 chunk);

// Appends an empty sector (and its region when new), all flags 0.
i32 chunk_graph_add_sector(ChunkGraph* cg, SectorKey key);

// ---------------------------------------------------------------------------
// Generating lookups.

// A stored sector: index out, generated 0, all 512 chunks copied to the
// optional outputs, returns 512. A missing one is added and generated
// (generated 1) and only its non-empty chunks are copied, in index order;
// returns their count. The list needs room for 512 positions and the voxel
// buffer for 512 x 4096 bytes. A key whose third byte is not 0 returns 0 and
// writes nothing.
u32 chunk_graph_get_sector(ChunkGraph* cg, SectorKey key, i32* out_sector, ChunkPos* out_list, u8* out_voxels,
                           u8* out_generated);
// The sector's index, generating it when missing (-1 for a key whose third
// byte is not 0).
i32 chunk_graph_ensure_sector(ChunkGraph* cg, SectorKey key, u8* out_generated);
// The chunk's voxels, generating its sector when missing; null, indexes -1 and
// flag 0 for a chunk that cannot exist.
u8* chunk_graph_get_chunk_ex(ChunkGraph* cg, ChunkPos pos, i32* out_region, i32* out_sector, i32* out_chunk,
                             u8* out_generated);
u8* chunk_graph_get_chunk(ChunkGraph* cg, ChunkPos pos, u8* out_generated);
// The voxel value, generating the sector when missing; 0 when there is no
// chunk or the local position lies outside it.
u8 chunk_graph_voxel_at(ChunkGraph* cg, VoxelPos pos, ChunkCache* cache, u8* out_generated);

// ---------------------------------------------------------------------------
// Non-generating lookups.

// known = 1 and null above the world (level 8 and up); known = 1 and the
// pointer when the sector is in memory; known = 0 and null otherwise
// (including below level 0 and beyond the keyable x, y range, which movers
// treat like terrain they may not enter).
u8* chunk_graph_chunk_at(const ChunkGraph* cg, ChunkPos pos, u8* out_known);
u8* chunk_graph_chunk_at_voxel(const ChunkGraph* cg, VoxelPos pos);
u8* chunk_graph_find_chunk(const ChunkGraph* cg, ChunkPos pos, i32* out_sector, i32* out_chunk);
// Local chunk coordinates 0..7 inside the sector; null and -1 outside.
u8* chunk_graph_sector_chunk_at(const ChunkGraph* cg, SectorKey key, i16 lx, i16 ly, i16 lz, i32* out_sector,
                                i32* out_chunk);
// The voxel as i8; -1 when the chunk is not in memory, cannot exist, or the
// local position lies outside it.
i8 chunk_graph_voxel_at_cached(const ChunkGraph* cg, VoxelPos pos, ChunkCache* cache);

// The water step's cursor and its lookup.
void chunk_graph_sector_cache_init(ChunkGraph* cg, u32 sector, SectorKey key, ChunkPos pos);
u8* chunk_graph_sector_cache_chunk_at(const ChunkGraph* cg, ChunkPos pos, i32* out_sector, i32* out_chunk);

// ---------------------------------------------------------------------------
// Flags.

// The step shared by edits and water for one changed chunk: modified, active
// and unsaved set; each count grows only when its flag goes from 0 to 1.
void chunk_graph_mark_chunk_changed(ChunkGraph* cg, i32 region, i32 sector, i32 chunk);
void chunk_graph_mark_all_modified(ChunkGraph* cg);
void chunk_graph_mark_all_unsaved(ChunkGraph* cg);
void chunk_graph_clear_unsaved(ChunkGraph* cg);
// One region's unsaved flag, by region index (an index outside the table
// changes nothing).
void chunk_graph_set_region_unsaved(ChunkGraph* cg, i32 region, u8 unsaved);

// ---------------------------------------------------------------------------
// Generation of whole regions.

// Generates every missing sector of the region unless the region is listed
// already (as soon as any of its sectors exists).
void chunk_graph_generate_region(ChunkGraph* cg, RegionKey key);
// The regions (-1,-1), (-1,0), (0,-1), (0,0) in this order.
void chunk_graph_generate_start_area(ChunkGraph* cg);
// Generates the region like chunk_graph_generate_region, except that the
// sectors whose bit (sector index (sx - 4 rx) + 4 (sy - 4 ry)) is set in
// stored are only added, zeroed: the caller fills all 512 of their chunks.
void chunk_graph_generate_region_except(ChunkGraph* cg, RegionKey key, u16 stored);

// ---------------------------------------------------------------------------
// Chunk records of the save files: the ChunkPos (6 bytes, little-endian),
// from some versions an active flag byte, then the 4096 voxels in memory
// order. The records of a region follow the sector table order and, inside a
// sector, the chunk index order.

static const u32 CHUNK_RECORD_BYTES = 4103;
// The records of the versions without a flag byte.
static const u32 CHUNK_RECORD_PLAIN_BYTES = 4102;
// A region's chunks: the most records one region's file can hold.
static const u32 REGION_CHUNKS = 16 * SECTOR_CHUNKS;

enum ChunkAxes : u8 {
    CHUNK_AXES_Z_UP = 0,
    // The oldest records: positions and voxels turn as chunk_pos_rotate_axes.
    CHUNK_AXES_ROTATE = 1,
};

enum ChunkLayers : u8 {
    CHUNK_LAYERS_AS_STORED = 0,
    // Old records whose layers lay on their side: the voxel at (x, y, z) takes
    // the value stored at (z, y, 15 - x).
    CHUNK_LAYERS_TURN = 1,
};

enum ChunkFlagByte : u8 {
    CHUNK_RECORD_NO_FLAG = 0,
    CHUNK_RECORD_FLAG = 1,
};

// How the records of one save version are read. remap, when given, has 256
// entries from an old voxel value to the current one; old values at or beyond
// remap_entries had no entry in the old table and are counted.
struct ChunkRecordRules {
    ChunkAxes axes;
    ChunkLayers layers;
    ChunkFlagByte flag;
    const u8* remap;
    u32 remap_entries;
};

// One record in the current axes and values.
struct ChunkRecord {
    ChunkPos pos;
    u8 active;
    u8 voxels[CHUNK_VOXELS];
};

u32 chunk_record_size(const ChunkRecordRules* rules);
// The caller has made sure that chunk_record_size bytes are there.
ChunkPos chunk_record_read_pos(const ChunkRecordRules* rules, const u8* record);
// Decodes a whole record; returns the number of voxels whose old value had no
// entry in the remap table.
u32 chunk_record_decode(const ChunkRecordRules* rules, const u8* record, ChunkRecord* out);

enum ChunkLoadRegion : u8 {
    CHUNK_LOAD_ANY_REGION = 0,
    // A region's own file: records of other regions are skipped.
    CHUNK_LOAD_ONE_REGION = 1,
};

struct ChunkLoadScope {
    ChunkLoadRegion which;
    RegionKey region; // with CHUNK_LOAD_ONE_REGION
    // Regions the load generates count toward this many sectors; a record
    // whose region would pass it is skipped.
    u64 sector_limit;
};

// What one load did with its records, for the caller's one line per file.
struct ChunkLoadReport {
    u64 loaded;
    u64 outside_world; // chunks that cannot exist
    u64 other_region;  // records of another region in a region's file
    u64 beyond_limit;  // records whose region would pass the sector limit
    u64 partial_bytes; // a cut last record, ignored
    u64 beyond_table;  // voxels whose old value had no remap entry
};

// Reads whole records until the size is used up. A record's region is
// generated first when it is not in memory (sectors that the records fill
// whole of a region's own file are not generated: their bytes come from the
// file); the voxels replace the stored chunk's and a set flag byte flags the
// chunk and its sector active. Returns the bytes of the whole records read.
u64 chunk_graph_load_chunks(ChunkGraph* cg, const ChunkRecordRules* rules, const u8* records, u64 size,
                            const ChunkLoadScope* scope, ChunkLoadReport* report);

// Writes a record (with its flag byte) for every modified chunk of every
// modified sector of the region, while they fit in size bytes; returns the
// bytes written. A null out writes nothing and returns the bytes needed.
u64 chunk_graph_serialize_region(const ChunkGraph* cg, RegionKey key, u8* out, u64 size);
// The same for every region.
u64 chunk_graph_serialize_modified(const ChunkGraph* cg, u8* out, u64 size);
