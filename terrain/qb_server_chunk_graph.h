// The chunk store: every chunk of terrain in memory, kept by sector (8 x 8
// chunk columns by 8 levels, 512 chunks in one 2 MiB block), with a region
// table (4 x 4 sectors) above it for the save bookkeeping, and the modified,
// active and unsaved flags that drive saving and the water step.
//
// Sectors are added on demand (a missing sector is generated from the world
// seed). They leave by eviction: one sector that holds nothing but generated
// terrain, or a whole region whose edits are all in its saved chunk file
// (the region is then on disk, and its sectors come back through that file,
// never from the seed alone). Either way they come back byte for byte. Every
// pointer to chunk voxels and every sector index is valid until the next
// eviction, region read-back (or chunk_graph_free), so none is kept across
// a model step. Growing the tables moves only the arrays of pointers and
// flags. Used by one thread at a time, without locks.
#pragma once

#include "base/qb_types.h"
#include "voxel/qb_terrain_types.h"

#include <cassert>

struct ProcgenMan;
struct RegionSectors;
struct ObjMan;
struct ScratchStack;
struct SectorPool;

static const u64 SECTOR_BLOCK_BYTES = SECTOR_VOXELS;
// 8 GiB of terrain: neither requests nor loads add sectors beyond this many.
static const u64 CHUNK_GRAPH_MAX_SECTORS = 4096;
// The regions of a new world's start area, in the order they are generated:
// (-1,-1), (-1,0), (0,-1), (0,0).
static const u16 START_AREA_REGIONS[4] = {0xFFFF, 0x00FF, 0xFF00, 0x0000};
// The entries of the key indexes: one per possible key (two key bytes).
static const u32 CHUNK_GRAPH_INDEX_ENTRIES = 65536;
// An index entry of a key that is not in its table. A lookup takes an entry
// only below the table's count, so that with all 65,536 sector keys stored
// the same value still names the last index.
static const u16 CHUNK_GRAPH_NOT_INDEXED = 0xFFFF;

// Brings a region that is on disk back into the store (see
// ChunkGraph::region_reader); when it returns the region is no longer on
// disk, with its edits or, when its file could not be used, without.
struct RegionReader {
    void (*read)(void* context, RegionKey key);
    void* context;
};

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
    u64* sector_used; // use_clock when the sector was added or last requested
    u64 use_clock;
    // The table index of every sector key, by (u8)sx | (u8)sy << 8 (65,536
    // entries, 128 KiB), kept by every call that adds or evicts a sector.
    u16* sector_index;

    // Region table, parallel arrays of region_capacity entries.
    u64 region_count;
    u64 region_capacity;
    u64 modified_region_count;
    u16* region_keys;
    u8* region_modified;
    u8* region_unsaved;
    // How often the region was flagged unsaved (wrapping): a save written
    // while the world goes on clears the flag only when no edit came since
    // its payload was taken.
    u32* region_unsaved_marks;
    // 1 while the region's edits are in its chunk file only: none of its
    // sectors is in the store, and they come back through region_reader.
    u8* region_on_disk;
    // The region's sectors that its file holds records of (bit
    // chunk_graph_sector_in_region), as far as the store knows: every bit
    // for a region that was never in memory. Read-backs reserve room by it.
    u16* region_file_sectors;
    // The table index of every RegionKey (65,536 entries, 128 KiB), kept by
    // every call that adds a region.
    u16* region_index;

    // The water step's current sector: lookups inside it skip the key index.
    SectorKey current_key;
    ChunkPos current_chunk;
    u32 current_sector;

    // 1 while the world runs; copied into every ChunkChange of an edit.
    u64 revision;

    // Change stamps, for those who keep what they learnt from the terrain: a
    // clock counted up by every change of a chunk's voxels (edits, water,
    // loaded records) and by every sector that comes or goes. Each stored
    // chunk keeps the clock of its last change (or of its sector's coming),
    // each sector key that of its sector's last coming or going, so that a
    // chunk whose stamps are not newer than a clock value reads as it did
    // then (see chunk_graph_unchanged_since).
    u64 change_clock;
    u64** chunk_changed_at; // per stored sector, 512 stamps
    u64* sector_changed_at; // 65,536, by chunk_graph_sector_key_slot

    // Generation takes its column arrays from here; set by the owner after
    // chunk_graph_init. Generating without one ends the process.
    ScratchStack* scratch;
    // When set: new sectors take their blocks from it and evicted ones give
    // them back, and (when it has workers) whole regions and the start area
    // are generated by its workers; set by the owner after chunk_graph_init.
    SectorPool* pool;
    // Set by the owner that puts regions on disk (the save manager): a
    // generating lookup of a sector whose region is on disk reads the region
    // back through it first, on the caller's thread.
    RegionReader region_reader;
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
// Table lookups: an index, or -1 when absent; one read of the key index, as
// cheap with a full store as with one sector. Sectors compare sx and sy only.

i32 chunk_graph_find_sector(const ChunkGraph* cg, SectorKey key);
i32 chunk_graph_find_sector_xy(const ChunkGraph* cg, i8 sx, i8 sy);
i32 chunk_graph_find_region(const ChunkGraph* cg, RegionKey key);
i32 chunk_graph_find_region_xy(const ChunkGraph* cg, i8 rx, i8 ry);

u8* chunk_graph_chunk_ptr(const ChunkGraph* cg, u32 sector, u32 chunk);
ChunkPos chunk_graph_chunk_pos(const ChunkGraph* cg, u32 sector, u32 chunk);

// Appends an empty sector (and its region when new), all flags 0. The key's
// sx and sy must not be stored yet.
i32 chunk_graph_add_sector(ChunkGraph* cg, SectorKey key);
// The same with a block of SECTOR_BLOCK_BYTES filled elsewhere (by
// sector_generate); the store owns the block from here on.
i32 chunk_graph_install_sector(ChunkGraph* cg, SectorKey key, u8* block);
// A request has used the sector: it becomes the most recently used.
void chunk_graph_touch_sector(ChunkGraph* cg, u32 sector);
// Removes the sector from the table (the last entry takes its index; its
// region record stays) and gives its block to the pool, or frees it
// without one.
void chunk_graph_evict_sector(ChunkGraph* cg, u32 sector);

// ---------------------------------------------------------------------------
// Regions on disk.

// The sector's bit in a region's sector masks: (sx - 4 rx) + 4 (sy - 4 ry).
static inline u32 chunk_graph_sector_in_region(SectorKey key)
{
    return (u32)(key.sx & 3) + 4 * (u32)(key.sy & 3);
}
// Sector i (a bit of the masks) of the region.
SectorKey chunk_graph_region_sector_key(RegionKey key, u32 i);
bool chunk_graph_region_on_disk(const ChunkGraph* cg, RegionKey key);
// Whether the region, by table index, can leave memory whole: it holds
// edits (it is listed by the save), all of them saved, and no water of it
// may move (no active chunk of it holds water; the flags of the others go
// with their records); it is not on disk already.
bool chunk_graph_region_evictable(const ChunkGraph* cg, u32 region);
// Every stored sector of the region leaves (their blocks as with
// chunk_graph_evict_sector) and the region is on disk, its file's sectors
// those that held edits. The region must be evictable.
void chunk_graph_evict_region(ChunkGraph* cg, u32 region);
// Evicts the least recently used of what may leave, outside the regions
// whose bit (by packed RegionKey, 65,536 bits) is set in kept_regions (may
// be null): a regenerable sector alone, or an evictable region whole, as
// recent as its most recently used sector. Returns the sectors freed, 0
// when nothing may leave.
u32 chunk_graph_evict_least_used(ChunkGraph* cg, const u8* kept_regions);
// How many sectors reading the region back may add: its file's sectors, as
// far as known.
u32 chunk_graph_region_read_sectors(const ChunkGraph* cg, RegionKey key);
// Starts a read-back of the whole region: out names it, wants every sector
// and holds blocks for the sectors it may add (from the pool when there is
// one).
void chunk_graph_prepare_region_read(ChunkGraph* cg, RegionKey key, RegionSectors* out);
// The blocks a read-back did not use (blocks[count ..], all of them when it
// was not installed) go back to the pool, or are freed without one.
void chunk_graph_release_region_read(ChunkGraph* cg, RegionSectors* built, u32 from);
// A region the save lists whose terrain stays in its file until asked for:
// a table entry modified, saved and on disk. The key must not be in the
// table.
void chunk_graph_add_region_on_disk(ChunkGraph* cg, RegionKey key);
// Copies the chunks of a stored sector whose nonempty flag (512 of them) is
// set to the optional outputs, in index order; returns their number.
u32 chunk_graph_copy_nonempty(const ChunkGraph* cg, u32 sector, const u8* nonempty, ChunkPos* out_list,
                              u8* out_voxels);

// Generates the sector of the key into block (SECTOR_BLOCK_BYTES, zeroed
// first) with the given generator and scratch memory, which nothing else may
// use meanwhile; the store is not touched, so each generator thread can run
// it with its own. nonempty (512 bytes) gets 1 for every chunk that counts
// as non-empty; returns their number. The bytes depend only on the seed and
// the key.
u32 sector_generate(ProcgenMan* pm, ScratchStack* scratch, SectorKey key, u8* block, u8* nonempty);

// ---------------------------------------------------------------------------
// Generating lookups.

// A stored sector: index out, generated 0, all 512 chunks copied to the
// optional outputs, returns 512. A missing one is added and generated
// (generated 1) and only its non-empty chunks are copied, in index order;
// returns their count. The list needs room for 512 positions and the voxel
// buffer for 512 x 4096 bytes. A key whose third byte is not 0 returns 0 and
// writes nothing. A missing sector of a region on disk is read back through
// region_reader first (it is then stored, or generated when its file held
// none of it). Every generating lookup below goes through here.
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
// The chunk's voxels changed (the stamp alone; the step above includes it).
void chunk_graph_stamp_chunk(ChunkGraph* cg, u32 sector, u32 chunk);
void chunk_graph_mark_all_modified(ChunkGraph* cg);
// Whether every chunk from lo to hi (inclusive on each axis) reads as it did
// when the change clock stood at clock: no voxel of it changed and its
// sector neither came nor went since. Chunks that cannot exist never change.
bool chunk_graph_unchanged_since(const ChunkGraph* cg, ChunkPos lo, ChunkPos hi, u64 clock);
void chunk_graph_mark_all_unsaved(ChunkGraph* cg);
void chunk_graph_clear_unsaved(ChunkGraph* cg);
// One region's unsaved flag, by region index (an index outside the table
// changes nothing); each flagging counts in region_unsaved_marks.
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

// The sectors of one region's file, built beside the store (a generator
// worker's job, with its own generator and scratch memory): every sector of
// the region that the records edit is generated from the seed (unless they
// hold all 512 of its chunks) and takes its records; its recorded chunks
// are modified, those with a set flag byte active.
struct RegionSectors {
    RegionKey region;
    // The sectors to build (bit chunk_graph_sector_in_region), so that one
    // region's sectors can be built by several workers at once; the others'
    // records are passed over.
    u16 wanted;
    // Blocks handed in by the owner (sector_pool_take_block), used in order;
    // a region needing more takes fresh ones (util_alloc_large).
    u32 block_count;
    u8* blocks[16];
    u32 count; // sectors built: blocks[0 .. count - 1]
    SectorKey keys[16];
    u8 modified[16][SECTOR_CHUNKS];
    u8 active[16][SECTOR_CHUNKS];
    ChunkLoadReport report;
};

// Builds the wanted sectors of out->region from its file's records (the
// rules of the file's version), seeding pm with seed when it holds another.
// Records of other regions and of chunks that cannot exist are skipped and
// counted (every part of a region counts those the same), the wanted
// sectors' records loaded and counted; touches no store.
void chunk_records_build_region(ProcgenMan* pm, ScratchStack* scratch, u64 seed,
                                const ChunkRecordRules* rules, const u8* records, u64 size,
                                RegionSectors* out);
// Installs what chunk_records_build_region built (the store owns those
// blocks from here on, blocks[count ..] stay the caller's) and the region
// is no longer on disk. A sector stored meanwhile keeps the store's copy
// (the built block is given back as an evicted one is).
void chunk_graph_install_region(ChunkGraph* cg, RegionSectors* built);
// The region's file could not be used: the region is listed still (added
// when missing), no longer on disk, and its sectors are generated unedited
// when asked for; it is unsaved, so that the next save gives it a file
// again.
void chunk_graph_region_lost_file(ChunkGraph* cg, RegionKey key);

// Writes a record (with its flag byte) for every modified chunk of every
// modified sector of the region, while they fit in size bytes; returns the
// bytes written. A null out writes nothing and returns the bytes needed.
u64 chunk_graph_serialize_region(const ChunkGraph* cg, RegionKey key, u8* out, u64 size);
// The same for every region.
u64 chunk_graph_serialize_modified(const ChunkGraph* cg, u8* out, u64 size);
