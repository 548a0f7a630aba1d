/*
 * Keeps the generated world in memory as a table of sectors and a table of regions, each a set of
 * parallel arrays with an index from key to entry. A request for a sector looks in the table
 * first, then has the region reader bring in a region marked as on disk, and only then adds a
 * zeroed block and generates it from the seed. Whole regions can instead be generated by the
 * pool's workers. Eviction moves the last sector into the freed place, so a sector index holds
 * only until the next eviction. A change clock and a use clock stamp the entries, for checks of
 * what changed and for choosing what to evict.
 */
#include "terrain/qb_server_chunk_graph.h"

#include "base/qb_containers.h"
#include "base/qb_util.h"
#include "terrain/qb_server_chunk_fill.h"
#include "terrain/qb_server_procgen_height.h"
#include "terrain/qb_server_procgen_man.h"
#include "terrain/qb_server_sector_pool.h"
#include "voxel/qb_voxel_types.h"

#include <cstdlib>
#include <cstring>

// Both capacities must start above 0, because growing doubles them: 16 becomes 32, while 0 would
// stay 0.
static const u64 SECTOR_CAPACITY_INIT = 16;
static const u64 REGION_CAPACITY_INIT = 4;

// The terrain cannot go on without its tables: a failed allocation ends the
// process, without a message.
static void* chunk_graph_alloc(u64 bytes)
{
    // Memory comes back zeroed, and chunk_graph_install_sector relies on that for the flags of a
    // new sector's chunks.
    void* p = calloc(1, bytes);
    if (!p)
        exit(1);
    return p;
}

// The part added by growing is not zeroed, unlike chunk_graph_alloc's memory, so whoever adds a
// table entry has to write every field of it.
static void* chunk_graph_realloc(void* p, u64 bytes)
{
    void* grown = realloc(p, bytes);
    if (!grown)
        exit(1);
    return grown;
}

// Replaces the caller's pointer, since the array may move. The capacity counts elements, not
// bytes.
template <typename T>
static void chunk_graph_grow_array(T** array, u64 capacity)
{
    *array = (T*)chunk_graph_realloc(*array, capacity * sizeof(T));
}

static u16* chunk_graph_alloc_index()
{
    // The zeroes of the allocation would name entry 0 for every key, so each slot is set to the
    // mark for no entry.
    u16* index = (u16*)chunk_graph_alloc(CHUNK_GRAPH_INDEX_ENTRIES * sizeof(u16));
    for (u32 i = 0; i < CHUNK_GRAPH_INDEX_ENTRIES; i++)
        index[i] = CHUNK_GRAPH_NOT_INDEXED;
    return index;
}

// An index entry names a table entry only below the count (see
// CHUNK_GRAPH_NOT_INDEXED).
static i32 chunk_graph_index_lookup(const u16* index, u32 slot, u64 count)
{
    // The test against the count also covers an empty table: with a count of 0 every slot gives
    // -1.
    u32 i = index[slot];
    return i < count ? (i32)i : -1;
}

// Clears the whole struct first, so the pool, the scratch stack and the region reader can only be
// set after this call. The index arrays have a fixed size and never grow. The other arrays start
// small and are doubled when full.
void chunk_graph_init(ChunkGraph* cg, ProcgenMan* procgen, ObjMan* objman)
{
    memset(cg, 0, sizeof(*cg));
    cg->procgen = procgen;
    cg->objman = objman;

    cg->sector_capacity = SECTOR_CAPACITY_INIT;
    cg->blocks = (u8**)chunk_graph_alloc(SECTOR_CAPACITY_INIT * sizeof(u8*));
    cg->sector_keys = (SectorKey*)chunk_graph_alloc(SECTOR_CAPACITY_INIT * sizeof(SectorKey));
    cg->chunk_modified = (u8**)chunk_graph_alloc(SECTOR_CAPACITY_INIT * sizeof(u8*));
    cg->chunk_active = (u8**)chunk_graph_alloc(SECTOR_CAPACITY_INIT * sizeof(u8*));
    cg->sector_modified = (u8*)chunk_graph_alloc(SECTOR_CAPACITY_INIT);
    cg->sector_active = (u8*)chunk_graph_alloc(SECTOR_CAPACITY_INIT);
    cg->sector_used = (u64*)chunk_graph_alloc(SECTOR_CAPACITY_INIT * sizeof(u64));
    cg->sector_index = chunk_graph_alloc_index();
    cg->chunk_changed_at = (u64**)chunk_graph_alloc(SECTOR_CAPACITY_INIT * sizeof(u64*));
    cg->sector_changed_at = (u64*)chunk_graph_alloc(CHUNK_GRAPH_INDEX_ENTRIES * sizeof(u64));
    memset(cg->sector_changed_at, 0, CHUNK_GRAPH_INDEX_ENTRIES * sizeof(u64));

    cg->region_capacity = REGION_CAPACITY_INIT;
    cg->region_keys = (u16*)chunk_graph_alloc(REGION_CAPACITY_INIT * sizeof(u16));
    cg->region_modified = (u8*)chunk_graph_alloc(REGION_CAPACITY_INIT);
    cg->region_unsaved = (u8*)chunk_graph_alloc(REGION_CAPACITY_INIT);
    cg->region_unsaved_marks = (u32*)chunk_graph_alloc(REGION_CAPACITY_INIT * sizeof(u32));
    cg->region_on_disk = (u8*)chunk_graph_alloc(REGION_CAPACITY_INIT);
    cg->region_file_sectors = (u16*)chunk_graph_alloc(REGION_CAPACITY_INIT * sizeof(u16));
    cg->region_index = chunk_graph_alloc_index();

    // The water cursor matches nothing until the water step sets it: a key
    // whose third byte is not 0 names no sector.
    cg->current_key = SectorKey{0, 0, 1};
    // A second guard beside the key: chunk_graph_sector_cache_chunk_at also wants the cursor's
    // sector to be below the count, which this value never is.
    cg->current_sector = UINT32_MAX;
    cg->revision = 1;
}

// Frees what hangs on each sector before the arrays that hold those pointers. The generator, the
// object manager and the pool are not freed here: the graph only points at them.
void chunk_graph_free(ChunkGraph* cg)
{
    for (u64 i = 0; i < cg->sector_count; i++) {
        free(cg->blocks[i]);
        free(cg->chunk_modified[i]);
        free(cg->chunk_active[i]);
        free(cg->chunk_changed_at[i]);
    }
    free(cg->chunk_changed_at);
    free(cg->sector_changed_at);
    free(cg->blocks);
    free(cg->sector_keys);
    free(cg->chunk_modified);
    free(cg->chunk_active);
    free(cg->sector_modified);
    free(cg->sector_active);
    free(cg->sector_used);
    free(cg->sector_index);
    free(cg->region_keys);
    free(cg->region_modified);
    free(cg->region_unsaved);
    free(cg->region_unsaved_marks);
    free(cg->region_on_disk);
    free(cg->region_file_sectors);
    free(cg->region_index);
    // With all counts and pointers zero, a second call loops over no sectors and frees only null
    // pointers.
    memset(cg, 0, sizeof(*cg));
}

// ---------------------------------------------------------------------------
// Lookups

i32 chunk_graph_find_sector_xy(const ChunkGraph* cg, i8 sx, i8 sy)
{
    return chunk_graph_index_lookup(cg->sector_index, chunk_graph_sector_slot(sx, sy), cg->sector_count);
}

// The third byte of the key plays no part here, so a caller for whom it matters has to test it
// first, as chunk_graph_get_sector does.
i32 chunk_graph_find_sector(const ChunkGraph* cg, SectorKey key)
{
    return chunk_graph_find_sector_xy(cg, key.sx, key.sy);
}

i32 chunk_graph_find_region(const ChunkGraph* cg, RegionKey key)
{
    return chunk_graph_index_lookup(cg->region_index, key, cg->region_count);
}

i32 chunk_graph_find_region_xy(const ChunkGraph* cg, i8 rx, i8 ry)
{
    return chunk_graph_find_region(cg, chunk_graph_region_key_xy(rx, ry));
}

// Neither index is checked. Each sector has a block of its own, so the pointer survives growth of
// the table and other sectors being moved to a new index, but not the eviction of its own sector.
u8* chunk_graph_chunk_ptr(const ChunkGraph* cg, u32 sector, u32 chunk)
{
    return cg->blocks[sector] + (u64)chunk * CHUNK_VOXELS;
}

ChunkPos chunk_graph_chunk_pos(const ChunkGraph* cg, u32 sector, u32 chunk)
{
    return chunk_graph_sector_chunk_pos(cg->sector_keys[sector], chunk);
}

// Every array indexed by sector entry must be listed here, or it would be written past its end
// once the count passes the old capacity. sector_changed_at is left out because it is indexed by
// key slot and has its full size from the start.
static void chunk_graph_grow_sectors(ChunkGraph* cg)
{
    u64 capacity = cg->sector_capacity * 2;
    chunk_graph_grow_array(&cg->blocks, capacity);
    chunk_graph_grow_array(&cg->sector_keys, capacity);
    chunk_graph_grow_array(&cg->chunk_modified, capacity);
    chunk_graph_grow_array(&cg->chunk_active, capacity);
    chunk_graph_grow_array(&cg->chunk_changed_at, capacity);
    chunk_graph_grow_array(&cg->sector_modified, capacity);
    chunk_graph_grow_array(&cg->sector_active, capacity);
    chunk_graph_grow_array(&cg->sector_used, capacity);
    cg->sector_capacity = capacity;
}

// The same rule as for the sectors: each array indexed by region entry is grown together, and the
// capacity is raised last.
static void chunk_graph_grow_regions(ChunkGraph* cg)
{
    u64 capacity = cg->region_capacity * 2;
    chunk_graph_grow_array(&cg->region_keys, capacity);
    chunk_graph_grow_array(&cg->region_modified, capacity);
    chunk_graph_grow_array(&cg->region_unsaved, capacity);
    chunk_graph_grow_array(&cg->region_unsaved_marks, capacity);
    chunk_graph_grow_array(&cg->region_on_disk, capacity);
    chunk_graph_grow_array(&cg->region_file_sectors, capacity);
    cg->region_capacity = capacity;
}

// Returns the existing entry untouched when the region is known, so it can be called for every
// sector that arrives. Region entries are never removed one by one, which keeps a region's index
// stable while its sectors come and go.
static u64 chunk_graph_add_region(ChunkGraph* cg, RegionKey key)
{
    i32 found = chunk_graph_find_region(cg, key);
    if (found >= 0)
        return (u64)found;
    if (cg->region_count == cg->region_capacity)
        chunk_graph_grow_regions(cg);
    u64 r = cg->region_count;
    cg->region_keys[r] = key;
    cg->region_modified[r] = 0;
    cg->region_unsaved[r] = 0;
    cg->region_unsaved_marks[r] = 0;
    cg->region_on_disk[r] = 0;
    cg->region_file_sectors[r] = 0;
    cg->region_index[key] = (u16)r;
    cg->region_count++;
    return r;
}

// Takes over the block, which goes back through chunk_graph_give_block on eviction. The block's
// voxels are not touched, so it may arrive filled by a worker or a file read. The key must not be
// in the table yet: a second entry would leave the first without an index.
i32 chunk_graph_install_sector(ChunkGraph* cg, SectorKey key, u8* block)
{
    assert(chunk_graph_find_sector(cg, key) < 0);
    if (cg->sector_count == cg->sector_capacity)
        chunk_graph_grow_sectors(cg);
    u64 s = cg->sector_count;
    cg->blocks[s] = block;
    cg->sector_keys[s] = key;
    cg->chunk_modified[s] = (u8*)chunk_graph_alloc(SECTOR_CHUNKS);
    cg->chunk_active[s] = (u8*)chunk_graph_alloc(SECTOR_CHUNKS);
    // One tick serves all chunks of the sector and its slot, so any clock value taken before the
    // arrival is older than every stamp.
    u64 now = ++cg->change_clock;
    cg->chunk_changed_at[s] = (u64*)chunk_graph_alloc(SECTOR_CHUNKS * sizeof(u64));
    for (u32 c = 0; c < SECTOR_CHUNKS; c++)
        cg->chunk_changed_at[s][c] = now;
    // The slot is stamped as well as the chunks. The slot stamp outlasts the entry, so a sector
    // that came and went is still noticed.
    cg->sector_changed_at[chunk_graph_sector_key_slot(key)] = now;
    cg->sector_modified[s] = 0;
    cg->sector_active[s] = 0;
    cg->sector_used[s] = ++cg->use_clock;
    cg->sector_index[chunk_graph_sector_key_slot(key)] = (u16)s;
    cg->sector_count++;
    // The region must have an entry as soon as one of its sectors does, because edits are marked
    // through the region's index.
    chunk_graph_add_region(cg, chunk_graph_region_key(key));
    return (i32)s;
}

i32 chunk_graph_add_sector(ChunkGraph* cg, SectorKey key)
{
    // Every chunk of a new sector is written at once (generated or loaded).
    u8* block = cg->pool ? sector_pool_take_block(cg->pool) : (u8*)util_alloc_large(SECTOR_BLOCK_BYTES);
    if (!block)
        exit(1);
    // Generation leaves the voxels above the surface unwritten, so they are empty only because the
    // block is cleared here, whichever source it came from.
    memset(block, 0, SECTOR_BLOCK_BYTES);
    return chunk_graph_install_sector(cg, key, block);
}

// Makes the sector the most recently used. chunk_graph_evict_least_used goes by these values, and
// looking a sector up does not change them.
void chunk_graph_touch_sector(ChunkGraph* cg, u32 sector)
{
    cg->sector_used[sector] = ++cg->use_clock;
}

static bool chunk_graph_any_flag(const u8* flags)
{
    for (u32 i = 0; i < SECTOR_CHUNKS; i++)
        if (flags[i])
            return true;
    return false;
}

// Whether the sector holds only terrain that generation gives back: no chunk
// modified, none active (water that may move).
static bool chunk_graph_sector_regenerable(const ChunkGraph* cg, u32 sector)
{
    // The water step clears a sector's active flag before it has visited all
    // of its chunks, so the chunk flags decide.
    return !cg->sector_modified[sector] && !cg->sector_active[sector] &&
           !chunk_graph_any_flag(cg->chunk_modified[sector]) &&
           !chunk_graph_any_flag(cg->chunk_active[sector]);
}

// Makes the same choice between pool and heap as chunk_graph_add_sector, so a block returns to the
// place it is taken from.
static void chunk_graph_give_block(ChunkGraph* cg, u8* block)
{
    if (cg->pool)
        sector_pool_give_block(cg->pool, block);
    else
        free(block);
}

// Counts entries that are not 0 and does not add up their values, to match modified_chunk_count,
// which goes up by one for each chunk.
static u32 chunk_graph_count_flags(const u8* flags)
{
    u32 n = 0;
    for (u32 i = 0; i < SECTOR_CHUNKS; i++)
        n += flags[i] != 0;
    return n;
}

// Drops one sector and fills the gap with the last entry. With 5 sectors, evicting index 1 moves
// entry 4 to index 1 and leaves 4 sectors, so an index 4 held elsewhere no longer names anything.
// Pointers into the evicted block, also those kept in a ChunkCache, are dead afterwards. The
// region's entry stays.
void chunk_graph_evict_sector(ChunkGraph* cg, u32 sector)
{
    // Block and key are set aside because the move below overwrites them.
    u8* block = cg->blocks[sector];
    SectorKey gone = cg->sector_keys[sector];
    // A saved region leaves with its edits: they are counted again when it
    // comes back.
    cg->modified_chunk_count -= chunk_graph_count_flags(cg->chunk_modified[sector]);
    cg->modified_sector_count -= cg->sector_modified[sector] ? 1 : 0;
    free(cg->chunk_modified[sector]);
    free(cg->chunk_active[sector]);
    free(cg->chunk_changed_at[sector]);
    // The slot gets a new stamp because the chunk stamps are freed with the sector:
    // chunk_graph_unchanged_since would otherwise take the missing sector for one that was never
    // there.
    cg->sector_changed_at[chunk_graph_sector_key_slot(gone)] = ++cg->change_clock;
    // When the evicted sector is itself the last, the copies below copy the entry onto itself.
    u64 last = cg->sector_count - 1;
    cg->blocks[sector] = cg->blocks[last];
    cg->sector_keys[sector] = cg->sector_keys[last];
    cg->chunk_modified[sector] = cg->chunk_modified[last];
    cg->chunk_active[sector] = cg->chunk_active[last];
    cg->chunk_changed_at[sector] = cg->chunk_changed_at[last];
    cg->sector_modified[sector] = cg->sector_modified[last];
    cg->sector_active[sector] = cg->sector_active[last];
    cg->sector_used[sector] = cg->sector_used[last];
    // The moved key first: when the last entry itself goes, it is the one
    // left without an index.
    cg->sector_index[chunk_graph_sector_key_slot(cg->sector_keys[sector])] = (u16)sector;
    cg->sector_index[chunk_graph_sector_key_slot(gone)] = CHUNK_GRAPH_NOT_INDEXED;
    cg->sector_count--;
    // The water cursor may name the moved index: it matches nothing now.
    cg->current_key = SectorKey{0, 0, 1};
    chunk_graph_give_block(cg, block);
}

// ---------------------------------------------------------------------------
// Regions on disk

SectorKey chunk_graph_region_sector_key(RegionKey key, u32 i)
{
    // The low two bits of i step in x and the next two in y, over 4 by 4 sectors. For region (-1,
    // 2) and i = 6 that gives sx = -4 + 2 = -2 and sy = 8 + 1 = 9. Bit i of the region's sector
    // masks means this same sector.
    return SectorKey{(i8)(chunk_graph_region_x(key) * 4 + (i32)(i & 3)),
                     (i8)(chunk_graph_region_y(key) * 4 + (i32)(i >> 2)), 0};
}

// A region without an entry counts as not on disk.
bool chunk_graph_region_on_disk(const ChunkGraph* cg, RegionKey key)
{
    i32 r = chunk_graph_find_region(cg, key);
    return r >= 0 && cg->region_on_disk[r];
}

// Whether water of the sector may move: an active chunk that holds water.
// The water step moves only the water of active chunks, so an active chunk
// without any (as every edit leaves its chunk) changes nothing but its flag,
// which its record keeps.
static bool chunk_graph_sector_water_may_move(const ChunkGraph* cg, u32 sector)
{
    for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
        // The flag is tested first, so the search through all voxels runs for active chunks only.
        if (cg->chunk_active[sector][c] &&
            memchr(chunk_graph_chunk_ptr(cg, sector, c), VOXEL_WATER, CHUNK_VOXELS) != nullptr)
            return true;
    }
    return false;
}

// Whether the region may leave memory whole: it has edits, none of them waits to be saved, it is
// not already marked as on disk, and no stored sector holds water that may move. Sectors of the
// region that are not in memory do not stand in the way.
bool chunk_graph_region_evictable(const ChunkGraph* cg, u32 region)
{
    if (!cg->region_modified[region] || cg->region_unsaved[region] || cg->region_on_disk[region])
        return false;
    RegionKey key = cg->region_keys[region];
    for (u32 i = 0; i < 16; i++) {
        i32 s = chunk_graph_find_sector(cg, chunk_graph_region_sector_key(key, i));
        if (s >= 0 && chunk_graph_sector_water_may_move(cg, (u32)s))
            return false;
    }
    return true;
}

// Evicts the region's stored sectors and marks it as on disk, without checking that it may go:
// chunk_graph_region_evictable answers that beforehand. The region's entry stays and keeps its
// modified flag, so the count of modified regions does not change.
void chunk_graph_evict_region(ChunkGraph* cg, u32 region)
{
    RegionKey key = cg->region_keys[region];
    u16 edited = 0;
    for (u32 i = 0; i < 16; i++) {
        // Looked up afresh on each turn, because the eviction of the sector before may have moved
        // this one to another index.
        i32 s = chunk_graph_find_sector(cg, chunk_graph_region_sector_key(key, i));
        if (s < 0)
            continue;
        // Has to come before the eviction, which frees the flags it reads. Should sectors 0 and 5
        // have been edited, the mask ends as 1 + 32 = 0x0021.
        if (!chunk_graph_sector_regenerable(cg, (u32)s))
            edited |= (u16)(1u << i);
        chunk_graph_evict_sector(cg, (u32)s);
    }
    // From here on a request for any missing sector of this region goes to the region reader
    // before the seed.
    cg->region_on_disk[region] = 1;
    cg->region_file_sectors[region] = edited;
}

// The most recent use of the region's stored sectors.
static u64 chunk_graph_region_last_use(const ChunkGraph* cg, RegionKey key)
{
    // Stays 0 when no sector of the region is stored. The use clock is raised before it is handed
    // out, so stored sectors have at least 1.
    u64 last = 0;
    for (u32 i = 0; i < 16; i++) {
        i32 s = chunk_graph_find_sector(cg, chunk_graph_region_sector_key(key, i));
        if (s >= 0 && cg->sector_used[s] > last)
            last = cg->sector_used[s];
    }
    return last;
}

// Frees the sector, or the whole region, that has gone unused longest, and returns how many
// sectors went, 0 when nothing may go. A sector the seed gives back can go alone. One with edits
// goes only with its region, whose age is that of its most recently used sector: with sectors used
// at 10 and 90 the region counts as 90, so a plain sector used at 40 goes first.
u32 chunk_graph_evict_least_used(ChunkGraph* cg, const u8* kept_regions)
{
    i32 best = -1;
    u64 best_use = UINT64_MAX;
    i32 best_region = -1; // the region that goes whole, or -1 for the sector alone
    for (u64 s = 0; s < cg->sector_count; s++) {
        // Skipping here loses no region: a region's last use is at least that of each of its
        // sectors, so it could not beat the best either.
        if (cg->sector_used[s] >= best_use)
            continue;
        RegionKey key = chunk_graph_region_key(cg->sector_keys[s]);
        // One bit for each region key: key 19 is bit 3 of byte 2. The shift binds tighter than the
        // mask, so the expression yields that single bit. A null pointer keeps nothing back.
        if (kept_regions && (kept_regions[key / 8] >> (key % 8) & 1))
            continue;
        if (chunk_graph_sector_regenerable(cg, (u32)s)) {
            best = (i32)s;
            best_use = cg->sector_used[s];
            best_region = -1;
            continue;
        }
        i32 region = chunk_graph_find_region(cg, key);
        if (region < 0 || !chunk_graph_region_evictable(cg, (u32)region))
            continue;
        u64 use = chunk_graph_region_last_use(cg, key);
        // The sector index only records that something was found. What goes is decided by
        // best_region.
        if (use < best_use) {
            best = (i32)s;
            best_use = use;
            best_region = region;
        }
    }
    if (best < 0)
        return 0;
    if (best_region < 0) {
        chunk_graph_evict_sector(cg, (u32)best);
        return 1;
    }
    // A region may have anything from 1 to 16 sectors in memory, so the number freed is taken from
    // the change in the count.
    u64 before = cg->sector_count;
    chunk_graph_evict_region(cg, (u32)best_region);
    return (u32)(before - cg->sector_count);
}

// The built sector's flags as its records give them; counts as
// chunk_graph_mark_chunk_changed keeps them.
static void chunk_graph_take_built_flags(ChunkGraph* cg, u32 sector, const u8* modified, const u8* active)
{
    // Expects a sector that was just installed, with all flags 0. On a sector already flagged, its
    // chunks would be counted twice.
    for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
        if (modified[c]) {
            cg->chunk_modified[sector][c] = 1;
            cg->modified_chunk_count++;
        }
        if (active[c]) {
            cg->chunk_active[sector][c] = 1;
            cg->sector_active[sector] = 1;
        }
    }
    // Done after the loop so that a sector with many modified chunks is counted once. Active
    // chunks have no such count.
    if (chunk_graph_any_flag(cg->chunk_modified[sector])) {
        cg->sector_modified[sector] = 1;
        cg->modified_sector_count++;
    }
}

// Moves a region read from its file into the table and takes over the first count blocks of the
// set. Blocks taken in advance beyond that number stay with the set, for
// chunk_graph_release_region_read.
void chunk_graph_install_region(ChunkGraph* cg, RegionSectors* built)
{
    for (u32 k = 0; k < built->count; k++) {
        // A sector already in memory wins over its record: the record's block is given back and
        // its flags are ignored.
        if (chunk_graph_find_sector(cg, built->keys[k]) >= 0) {
            chunk_graph_give_block(cg, built->blocks[k]);
            continue;
        }
        i32 s = chunk_graph_install_sector(cg, built->keys[k], built->blocks[k]);
        chunk_graph_take_built_flags(cg, (u32)s, built->modified[k], built->active[k]);
    }
    // Needed even after the loop, since a region may arrive without any sector and still has to
    // lose its mark as on disk.
    u64 r = chunk_graph_add_region(cg, built->region);
    // A region that was evicted kept its modified flag, so it is not counted a second time when it
    // returns.
    if (built->count > 0 && !cg->region_modified[r]) {
        cg->region_modified[r] = 1;
        cg->modified_region_count++;
    }
    // Memory now stands for the region. Sectors that are still missing are generated from the seed
    // and no longer asked of the reader.
    cg->region_on_disk[r] = 0;
    cg->region_file_sectors[r] = 0;
}

// For a region whose file cannot give its sectors: it stops counting as on disk, so its terrain
// comes from the seed again. Being marked unsaved, it cannot be evicted whole until that mark is
// cleared.
void chunk_graph_region_lost_file(ChunkGraph* cg, RegionKey key)
{
    u64 r = chunk_graph_add_region(cg, key);
    if (!cg->region_modified[r]) {
        cg->region_modified[r] = 1;
        cg->modified_region_count++;
    }
    cg->region_on_disk[r] = 0;
    cg->region_file_sectors[r] = 0;
    chunk_graph_set_region_unsaved(cg, (i32)r, 1);
}

// The number of sectors the region's file is expected to hold, one for each bit of the mask:
// 0x0021 gives 2, and the 0xFFFF of a region not yet read gives 16. An unknown region gives 0.
u32 chunk_graph_region_read_sectors(const ChunkGraph* cg, RegionKey key)
{
    i32 r = chunk_graph_find_region(cg, key);
    return r >= 0 ? (u32)__builtin_popcount(cg->region_file_sectors[r]) : 0;
}

// Sets up an empty result for reading a region and, with a pool, takes one block for each sector
// the file is expected to hold. Without a pool block_count is 0 and no blocks are taken ahead.
void chunk_graph_prepare_region_read(ChunkGraph* cg, RegionKey key, RegionSectors* out)
{
    out->region = key;
    out->wanted = 0xFFFF;
    out->count = 0;
    out->block_count = cg->pool ? chunk_graph_region_read_sectors(cg, key) : 0;
    for (u32 k = 0; k < out->block_count; k++)
        out->blocks[k] = sector_pool_take_block(cg->pool);
}

// Gives back the blocks from index from onwards: with 5 blocks and from = 3, blocks 3 and 4 go.
// Lowering block_count keeps a second call with the same value from giving them back again.
// Passing count after an install returns just the blocks that were not used.
void chunk_graph_release_region_read(ChunkGraph* cg, RegionSectors* built, u32 from)
{
    for (u32 k = from; k < built->block_count; k++)
        chunk_graph_give_block(cg, built->blocks[k]);
    built->block_count = from;
}

// Enters a region known only from its file, with no sector in memory. It must not have an entry
// yet, because the modified count is raised without a test.
void chunk_graph_add_region_on_disk(ChunkGraph* cg, RegionKey key)
{
    assert(chunk_graph_find_region(cg, key) < 0);
    u64 r = chunk_graph_add_region(cg, key);
    cg->region_modified[r] = 1;
    cg->modified_region_count++;
    cg->region_on_disk[r] = 1;
    // Which sectors the file holds is not known before it is read, so all 16 are assumed and a
    // read takes blocks for all of them.
    cg->region_file_sectors[r] = 0xFFFF;
}

// ---------------------------------------------------------------------------
// Non-generating lookups

u8* chunk_graph_find_chunk(const ChunkGraph* cg, ChunkPos pos, i32* out_sector, i32* out_chunk)
{
    // Sector and chunk are set together or both stay -1, so a caller may test either one.
    i32 sector = -1;
    i32 chunk = -1;
    u8* voxels = nullptr;
    if (chunk_graph_chunk_in_world(pos)) {
        sector = chunk_graph_find_sector(cg, chunk_graph_sector_key(pos));
        if (sector >= 0) {
            chunk = (i32)chunk_graph_chunk_index(pos);
            voxels = chunk_graph_chunk_ptr(cg, (u32)sector, (u32)chunk);
        }
    }
    if (out_sector)
        *out_sector = sector;
    if (out_chunk)
        *out_chunk = chunk;
    return voxels;
}

// Tells an empty place from an unknown one, both of which return null: above the top level known
// is 1, while for a sector not in memory, or a position below level 0 or beyond the sides, it is
// 0.
u8* chunk_graph_chunk_at(const ChunkGraph* cg, ChunkPos pos, u8* out_known)
{
    u8 known = 0;
    u8* voxels = nullptr;
    bool xy_in_world =
        pos.x >= CHUNK_XY_MIN && pos.x <= CHUNK_XY_MAX && pos.y >= CHUNK_XY_MIN && pos.y <= CHUNK_XY_MAX;
    if (xy_in_world && pos.z >= (i16)CHUNK_LEVELS) {
        known = 1; // above the world: empty
    } else {
        voxels = chunk_graph_find_chunk(cg, pos, nullptr, nullptr);
        known = voxels ? 1 : 0;
    }
    if (out_known)
        *out_known = known;
    return voxels;
}

static ChunkPos chunk_graph_voxel_chunk(VoxelPos pos)
{
    return ChunkPos{pos.cx, pos.cy, pos.cz};
}

// The local coordinates are signed, so both ends need a test. A value outside 0 to 15 would turn
// into the index of another voxel or lie outside the chunk.
static bool chunk_graph_local_in_chunk(VoxelPos pos)
{
    return pos.x >= 0 && pos.x < (i8)CHUNK_SIZE && pos.y >= 0 && pos.y < (i8)CHUNK_SIZE && pos.z >= 0 &&
           pos.z < (i8)CHUNK_SIZE;
}

// Makes no checks: callers test the local coordinates and the chunk pointer first.
static u8 chunk_graph_read_voxel(const u8* chunk, VoxelPos pos)
{
    return chunk[chunk_graph_voxel_index_of(pos)];
}

// Uses only the chunk part of the position, so the local coordinates may hold anything.
u8* chunk_graph_chunk_at_voxel(const ChunkGraph* cg, VoxelPos pos)
{
    return chunk_graph_find_chunk(cg, chunk_graph_voxel_chunk(pos), nullptr, nullptr);
}

// Like chunk_graph_find_chunk, but with the chunk given by its place inside the sector.
u8* chunk_graph_sector_chunk_at(const ChunkGraph* cg, SectorKey key, i16 lx, i16 ly, i16 lz, i32* out_sector,
                                i32* out_chunk)
{
    i32 sector = -1;
    i32 chunk = -1;
    u8* voxels = nullptr;
    // Without this test lx = 8 would silently name the first chunk of the next row.
    bool local_ok = lx >= 0 && lx < 8 && ly >= 0 && ly < 8 && lz >= 0 && lz < (i16)CHUNK_LEVELS;
    if (local_ok) {
        sector = chunk_graph_find_sector(cg, key);
        if (sector >= 0) {
            // For lx = 3, ly = 2, lz = 1 the index is 3 + 16 + 64 = 83.
            chunk = lx + ly * 8 + lz * 64;
            voxels = chunk_graph_chunk_ptr(cg, (u32)sector, (u32)chunk);
        }
    }
    if (out_sector)
        *out_sector = sector;
    if (out_chunk)
        *out_chunk = chunk;
    return voxels;
}

// Compares positions only. It cannot tell whether the sector has since been evicted or added, so a
// cache must not be carried over such a change.
static bool chunk_graph_cache_hit(const ChunkCache* cache, ChunkPos pos)
{
    return cache->pos.x == pos.x && cache->pos.y == pos.y && cache->pos.z == pos.z;
}

// Reads one voxel without generating anything. Local coordinates outside the chunk and chunks not
// in memory both give VOXEL_INVALID.
i8 chunk_graph_voxel_at_cached(const ChunkGraph* cg, VoxelPos pos, ChunkCache* cache)
{
    if (!chunk_graph_local_in_chunk(pos))
        return VOXEL_INVALID;
    ChunkPos cpos = chunk_graph_voxel_chunk(pos);
    if (!chunk_graph_cache_hit(cache, cpos)) {
        cache->pos = cpos;
        // A null result is remembered too, so repeated reads in a missing chunk cost one lookup.
        cache->chunk = chunk_graph_find_chunk(cg, cpos, nullptr, nullptr);
    }
    if (!cache->chunk)
        return VOXEL_INVALID;
    return (i8)chunk_graph_read_voxel(cache->chunk, pos);
}

// Sets the cursor that chunk_graph_sector_cache_chunk_at compares with. The key has to be that of
// the sector index, as nothing here checks it, and any eviction resets the cursor's key.
void chunk_graph_sector_cache_init(ChunkGraph* cg, u32 sector, SectorKey key, ChunkPos pos)
{
    cg->current_sector = sector;
    cg->current_key = key;
    cg->current_chunk = pos;
}

// Gives the same answer as chunk_graph_find_chunk, but skips the index when the position lies in
// the cursor's sector. It never moves the cursor.
u8* chunk_graph_sector_cache_chunk_at(const ChunkGraph* cg, ChunkPos pos, i32* out_sector, i32* out_chunk)
{
    if (!chunk_graph_chunk_in_world(pos))
        return chunk_graph_find_chunk(cg, pos, out_sector, out_chunk);
    SectorKey key = chunk_graph_sector_key(pos);
    // The test of the third byte turns away the resting cursor, whose other two bytes would
    // otherwise match sector (0, 0).
    bool cursor = cg->current_key.sz == 0 && cg->current_key.sx == key.sx && cg->current_key.sy == key.sy &&
                  cg->current_sector < cg->sector_count;
    if (!cursor)
        return chunk_graph_find_chunk(cg, pos, out_sector, out_chunk);
    u32 chunk = chunk_graph_chunk_index(pos);
    if (out_sector)
        *out_sector = (i32)cg->current_sector;
    if (out_chunk)
        *out_chunk = (i32)chunk;
    return chunk_graph_chunk_ptr(cg, cg->current_sector, chunk);
}

// ---------------------------------------------------------------------------
// Flags

void chunk_graph_stamp_chunk(ChunkGraph* cg, u32 sector, u32 chunk)
{
    // Stamps the chunk alone. The sector's slot stamp is kept for a sector's arrival and
    // departure.
    cg->chunk_changed_at[sector][chunk] = ++cg->change_clock;
}

// Whether no chunk of the box from lo to hi, both included, has changed since the change clock
// stood at the given value. Stamps equal to that value count as old. Sectors that came or went in
// the meantime count as changes, and the parts of the box outside the world are ignored.
bool chunk_graph_unchanged_since(const ChunkGraph* cg, ChunkPos lo, ChunkPos hi, u64 clock)
{
    i32 x0 = lo.x > CHUNK_XY_MIN ? lo.x : CHUNK_XY_MIN, x1 = hi.x < CHUNK_XY_MAX ? hi.x : CHUNK_XY_MAX;
    i32 y0 = lo.y > CHUNK_XY_MIN ? lo.y : CHUNK_XY_MIN, y1 = hi.y < CHUNK_XY_MAX ? hi.y : CHUNK_XY_MAX;
    i32 z0 = lo.z > 0 ? lo.z : 0, z1 = hi.z < (i32)CHUNK_LEVELS - 1 ? hi.z : (i32)CHUNK_LEVELS - 1;
    // The shift rounds down, so negative chunks find their sector: x from -3 to 9 covers sectors
    // -1, 0 and 1.
    for (i32 sy = y0 >> 3; sy <= y1 >> 3; sy++) {
        for (i32 sx = x0 >> 3; sx <= x1 >> 3; sx++) {
            u32 slot = chunk_graph_sector_slot((i8)sx, (i8)sy);
            // Comes before the lookup, because a sector evicted since then has no entry left that
            // could show the change.
            if (cg->sector_changed_at[slot] > clock)
                return false;
            i32 s = chunk_graph_index_lookup(cg->sector_index, slot, cg->sector_count);
            // Absent then and now: nothing was there to change.
            if (s < 0)
                continue;
            const u64* stamps = cg->chunk_changed_at[s];
            // Cuts the box to this sector: for x from -3 to 9, sector 1 is left with chunks 8 to
            // 9.
            i32 cx0 = x0 > sx * 8 ? x0 : sx * 8, cx1 = x1 < sx * 8 + 7 ? x1 : sx * 8 + 7;
            i32 cy0 = y0 > sy * 8 ? y0 : sy * 8, cy1 = y1 < sy * 8 + 7 ? y1 : sy * 8 + 7;
            for (i32 z = z0; z <= z1; z++)
                for (i32 y = cy0; y <= cy1; y++)
                    for (i32 x = cx0; x <= cx1; x++)
                        if (stamps[chunk_graph_chunk_index(ChunkPos{(i16)x, (i16)y, (i16)z})] > clock)
                            return false;
        }
    }
    return true;
}

// Records an edit of one chunk at every level: stamp, modified and active flags, counts, and the
// region's unsaved mark. An index out of range, such as the -1 of a failed lookup, leaves
// everything as it was.
void chunk_graph_mark_chunk_changed(ChunkGraph* cg, i32 region, i32 sector, i32 chunk)
{
    if (region < 0 || (u64)region >= cg->region_count || sector < 0 || (u64)sector >= cg->sector_count ||
        chunk < 0 || chunk >= (i32)SECTOR_CHUNKS)
        return;
    // Stamped on every call, also for a chunk modified long ago, since later checks ask for the
    // time of the latest change.
    chunk_graph_stamp_chunk(cg, (u32)sector, (u32)chunk);
    // Each count goes up only when its flag turns from 0 to 1, which keeps it equal to the number
    // of flags set.
    if (!cg->sector_modified[sector]) {
        cg->sector_modified[sector] = 1;
        cg->modified_sector_count++;
    }
    cg->sector_active[sector] = 1;
    if (!cg->chunk_modified[sector][chunk]) {
        cg->chunk_modified[sector][chunk] = 1;
        cg->modified_chunk_count++;
    }
    // Makes the water step look at the chunk again, as the edit may have opened a way for water.
    cg->chunk_active[sector][chunk] = 1;
    if (!cg->region_modified[region]) {
        cg->region_modified[region] = 1;
        cg->modified_region_count++;
    }
    chunk_graph_set_region_unsaved(cg, region, 1);
}

// Flags everything in memory as modified and sets the counts outright, so earlier flags are not
// counted twice. Afterwards no sector can be evicted on its own as plain terrain. The active
// flags, change stamps and unsaved marks stay as they are.
void chunk_graph_mark_all_modified(ChunkGraph* cg)
{
    for (u64 s = 0; s < cg->sector_count; s++) {
        cg->sector_modified[s] = 1;
        memset(cg->chunk_modified[s], 1, SECTOR_CHUNKS);
    }
    cg->modified_sector_count = cg->sector_count;
    cg->modified_chunk_count = cg->sector_count * SECTOR_CHUNKS;
    memset(cg->region_modified, 1, cg->region_count);
    cg->modified_region_count = cg->region_count;
}

void chunk_graph_mark_all_unsaved(ChunkGraph* cg)
{
    for (u64 r = 0; r < cg->region_count; r++)
        chunk_graph_set_region_unsaved(cg, (i32)r, 1);
}

// Clears the flags but leaves region_unsaved_marks alone, so those numbers only ever go up while
// the region has its entry.
void chunk_graph_clear_unsaved(ChunkGraph* cg)
{
    memset(cg->region_unsaved, 0, cg->region_count);
}

void chunk_graph_set_region_unsaved(ChunkGraph* cg, i32 region, u8 unsaved)
{
    if (region < 0 || (u64)region >= cg->region_count)
        return;
    cg->region_unsaved[region] = unsaved ? 1 : 0;
    // Goes up on every mark, also when the region is already unsaved, so comparing two readings
    // shows whether a change came in between.
    if (unsaved)
        cg->region_unsaved_marks[region]++;
}

// ---------------------------------------------------------------------------
// Generation

static const u32 SECTOR_COLUMNS = 64;
// 16 * 16 = 256 voxel columns in a chunk column, and 64 times that, 16384, in a sector.
static const u32 COLUMN_VOXEL_COLUMNS = CHUNK_SIZE * CHUNK_SIZE;
static const u32 SECTOR_VOXEL_COLUMNS = SECTOR_COLUMNS * COLUMN_VOXEL_COLUMNS;
// Must match the number of pushes in generation_scratch_take, or the stack is left unbalanced
// after generating.
static const u32 GENERATION_SCRATCH_ARRAYS = 7;

// The column values of a sector being generated, indexed by chunk column
// k = (cx & 7) + (cy & 7) * 8 and inside it by ly * 16 + lx (four biome
// slots per voxel column).
struct GenerationScratch {
    // One flag for each chunk column, set once its values below are filled in.
    u8* sampled;
    u8* ids;
    f32* weights;
    f32* heights;
    f32* seconds;
    f32* rocks;
    f32* lavas;
};

static void generation_scratch_take(ScratchStack* stack, GenerationScratch* gs)
{
    // Generation cannot run without its scratch memory.
    if (!stack)
        exit(1);
    // The seven arrays ask for 64 + 65536 + 262144 + 4 * 65536 = 589888 bytes together, which the
    // stack must have room for.
    gs->sampled = (u8*)scratch_stack_push(stack, SECTOR_COLUMNS);
    gs->ids = (u8*)scratch_stack_push(stack, SECTOR_VOXEL_COLUMNS * 4);
    gs->weights = (f32*)scratch_stack_push(stack, SECTOR_VOXEL_COLUMNS * 4 * sizeof(f32));
    gs->heights = (f32*)scratch_stack_push(stack, SECTOR_VOXEL_COLUMNS * sizeof(f32));
    gs->seconds = (f32*)scratch_stack_push(stack, SECTOR_VOXEL_COLUMNS * sizeof(f32));
    gs->rocks = (f32*)scratch_stack_push(stack, SECTOR_VOXEL_COLUMNS * sizeof(f32));
    gs->lavas = (f32*)scratch_stack_push(stack, SECTOR_VOXEL_COLUMNS * sizeof(f32));
}

// Takes all seven arrays off again, so every pointer in the GenerationScratch is dead afterwards.
// Nothing else may be left on top of them.
static void generation_scratch_release(ScratchStack* stack)
{
    for (u32 i = 0; i < GENERATION_SCRATCH_ARRAYS; i++)
        scratch_stack_pop(stack);
}

static void chunk_graph_scratch_take(ChunkGraph* cg, GenerationScratch* gs)
{
    // Inline generation samples through the graph's own generator and cannot start without one.
    if (!cg->procgen)
        exit(1);
    generation_scratch_take(cg->scratch, gs);
}

static void chunk_graph_scratch_release(ChunkGraph* cg)
{
    generation_scratch_release(cg->scratch);
}

// Samples the 256 voxel columns of chunk column k at (cx, cy): the biome pass
// first, then the height, rock and lava levels, each pass ly outer, lx inner.
static void sector_sample_column(ProcgenMan* pm, const GenerationScratch* gs, RegionKey region, i16 cx,
                                 i16 cy, u32 k)
{
    // The offset in voxels from the region's corner, a region being 32 chunks wide. Chunk 37 in
    // region 1 gives (37 - 32) * 16 = 80, and chunk -3 in region -1 gives (-3 + 32) * 16 = 464, so
    // adding lx stays within 0 to 511.
    i32 u0 = (cx - chunk_graph_region_x(region) * 32) * 16;
    i32 v0 = (cy - chunk_graph_region_y(region) * 32) * 16;
    u8* ids = gs->ids + k * COLUMN_VOXEL_COLUMNS * 4;
    f32* weights = gs->weights + k * COLUMN_VOXEL_COLUMNS * 4;
    for (i32 ly = 0; ly < (i32)CHUNK_SIZE; ly++) {
        for (i32 lx = 0; lx < (i32)CHUNK_SIZE; lx++) {
            u32 c = (u32)(ly * 16 + lx) * 4;
            procgen_man_sample_biomes(pm, ids + c, weights + c, (i16)(u0 + lx), (i16)(v0 + ly));
        }
    }
    u32 at = k * COLUMN_VOXEL_COLUMNS;
    // Takes the ids and weights just sampled as input, which is why all 256 columns get their
    // biomes first.
    procgen_man_sample_levels(pm, cx, cy, ids, weights, gs->heights + at, gs->seconds + at, gs->rocks + at,
                              gs->lavas + at);
}

// Fills the block chunk by chunk in index order (all of level 0 first) and
// flags the chunks that count as non-empty; returns their number.
static u32 sector_generate_with(ProcgenMan* pm, const GenerationScratch* gs, SectorKey key, u8* block,
                                u8* nonempty)
{
    RegionKey region = chunk_graph_region_key(key);
    // Comes before the first sample, because the columns are sampled relative to this region.
    procgen_man_prepare_region(pm, region);
    // The scratch memory may still hold the flags of an earlier sector, which would pass its
    // columns off as this one's.
    memset(gs->sampled, 0, SECTOR_COLUMNS);
    u32 n = 0;
    for (u32 i = 0; i < SECTOR_CHUNKS; i++) {
        ChunkPos pos = chunk_graph_sector_chunk_pos(key, i);
        // The low six bits of the chunk index name the chunk column: chunk 83 is column 19 on
        // level 1. The first 64 chunks therefore sample every column, and the higher levels reuse
        // the values.
        u32 k = i & (SECTOR_COLUMNS - 1);
        if (!gs->sampled[k]) {
            gs->sampled[k] = 1;
            sector_sample_column(pm, gs, region, pos.x, pos.y, k);
        }
        u32 at = k * COLUMN_VOXEL_COLUMNS;
        u8 filled = chunk_graph_generate_chunk(pm, gs->heights + at, gs->seconds + at, gs->rocks + at,
                                               gs->lavas + at, gs->ids + at * 4, gs->weights + at * 4, region,
                                               &pos, block + (u64)i * CHUNK_VOXELS);
        // The result is 0 or 1, so it serves as the flag and as the amount to add.
        nonempty[i] = filled;
        n += filled;
    }
    return n;
}

// Works only on what it is handed and touches no ChunkGraph, so it can fill a block that is not in
// any table yet. It clears the block itself, so a used one will do. The generator and the scratch
// stack are written to and must not be shared with another generation running at the same time.
u32 sector_generate(ProcgenMan* pm, ScratchStack* scratch, SectorKey key, u8* block, u8* nonempty)
{
    memset(block, 0, SECTOR_BLOCK_BYTES);
    GenerationScratch gs;
    generation_scratch_take(scratch, &gs);
    u32 n = sector_generate_with(pm, &gs, key, block, nonempty);
    generation_scratch_release(scratch);
    return n;
}

// Packs the flagged chunks one after another: with chunks 0, 2 and 5 flagged they land at places
// 0, 1 and 2. Either output may be null, and one that is given needs room for SECTOR_CHUNKS
// entries in the worst case.
u32 chunk_graph_copy_nonempty(const ChunkGraph* cg, u32 sector, const u8* nonempty, ChunkPos* out_list,
                              u8* out_voxels)
{
    u32 n = 0;
    for (u32 i = 0; i < SECTOR_CHUNKS; i++) {
        if (!nonempty[i])
            continue;
        if (out_list)
            out_list[n] = chunk_graph_chunk_pos(cg, sector, i);
        if (out_voxels)
            memcpy(out_voxels + (u64)n * CHUNK_VOXELS, chunk_graph_chunk_ptr(cg, sector, i), CHUNK_VOXELS);
        n++;
    }
    return n;
}

// Generates a sector whose table entry was just added; the chunks that count
// as non-empty are appended to the optional outputs. Returns their number.
static u32 chunk_graph_generate_sector(ChunkGraph* cg, const GenerationScratch* gs, u32 sector,
                                       ChunkPos* out_list, u8* out_voxels)
{
    u8 nonempty[SECTOR_CHUNKS];
    sector_generate_with(cg->procgen, gs, cg->sector_keys[sector], cg->blocks[sector], nonempty);
    return chunk_graph_copy_nonempty(cg, sector, nonempty, out_list, out_voxels);
}

// Finds the sector, or has it read, or generates it. The result depends on which: a stored sector
// lists all its chunks and returns SECTOR_CHUNKS, while a newly generated one lists and returns
// only its non-empty chunks, so the place in the list is then not the chunk index. A key whose
// third byte is not 0 returns 0 and writes no output.
u32 chunk_graph_get_sector(ChunkGraph* cg, SectorKey key, i32* out_sector, ChunkPos* out_list, u8* out_voxels,
                           u8* out_generated)
{
    if (key.sz != 0)
        return 0;
    i32 sector = chunk_graph_find_sector(cg, key);
    // Terrain whose edits are in a file never comes from the seed alone.
    if (sector < 0 && cg->region_reader.read && chunk_graph_region_on_disk(cg, chunk_graph_region_key(key))) {
        cg->region_reader.read(cg->region_reader.context, chunk_graph_region_key(key));
        // Looked up again because the read may have installed the sector. If it is still missing,
        // it is generated below.
        sector = chunk_graph_find_sector(cg, key);
    }
    if (sector >= 0) {
        if (out_sector)
            *out_sector = sector;
        if (out_generated)
            *out_generated = 0;
        if (out_list)
            for (u32 i = 0; i < SECTOR_CHUNKS; i++)
                out_list[i] = chunk_graph_chunk_pos(cg, (u32)sector, i);
        if (out_voxels)
            memcpy(out_voxels, cg->blocks[sector], SECTOR_BLOCK_BYTES);
        return SECTOR_CHUNKS;
    }
    // Added before it is generated, because generation writes straight into the entry's zeroed
    // block.
    sector = chunk_graph_add_sector(cg, key);
    if (out_sector)
        *out_sector = sector;
    if (out_generated)
        *out_generated = 1;
    GenerationScratch gs;
    chunk_graph_scratch_take(cg, &gs);
    u32 n = chunk_graph_generate_sector(cg, &gs, (u32)sector, out_list, out_voxels);
    chunk_graph_scratch_release(cg);
    return n;
}

// Returns -1 only for a key whose third byte is not 0. Otherwise the sector is in the table
// afterwards, whatever it took to get it there.
i32 chunk_graph_ensure_sector(ChunkGraph* cg, SectorKey key, u8* out_generated)
{
    i32 sector = -1;
    chunk_graph_get_sector(cg, key, &sector, nullptr, nullptr, out_generated);
    return sector;
}

// Generates the chunk's whole sector when it is missing. A position outside the world generates
// nothing and gives null with all indexes -1.
u8* chunk_graph_get_chunk_ex(ChunkGraph* cg, ChunkPos pos, i32* out_region, i32* out_sector, i32* out_chunk,
                             u8* out_generated)
{
    i32 region = -1;
    i32 sector = -1;
    i32 chunk = -1;
    u8 generated = 0;
    u8* voxels = nullptr;
    if (chunk_graph_chunk_in_world(pos)) {
        SectorKey key = chunk_graph_sector_key(pos);
        chunk_graph_get_sector(cg, key, &sector, nullptr, nullptr, &generated);
        // Looked up after the sector, because adding a sector is what creates its region's entry.
        region = chunk_graph_find_region(cg, chunk_graph_region_key(key));
        chunk = (i32)chunk_graph_chunk_index(pos);
        voxels = chunk_graph_chunk_ptr(cg, (u32)sector, (u32)chunk);
    }
    if (out_region)
        *out_region = region;
    if (out_sector)
        *out_sector = sector;
    if (out_chunk)
        *out_chunk = chunk;
    if (out_generated)
        *out_generated = generated;
    return voxels;
}

u8* chunk_graph_get_chunk(ChunkGraph* cg, ChunkPos pos, u8* out_generated)
{
    return chunk_graph_get_chunk_ex(cg, pos, nullptr, nullptr, nullptr, out_generated);
}

// Unlike chunk_graph_voxel_at_cached, this generates missing terrain on a cache miss and answers 0
// for what it cannot read. out_generated tells about this call alone, so it is 0 on a cache hit.
u8 chunk_graph_voxel_at(ChunkGraph* cg, VoxelPos pos, ChunkCache* cache, u8* out_generated)
{
    u8 generated = 0;
    u8 voxel = 0;
    if (chunk_graph_local_in_chunk(pos)) {
        ChunkPos cpos = chunk_graph_voxel_chunk(pos);
        if (!chunk_graph_cache_hit(cache, cpos)) {
            cache->pos = cpos;
            cache->chunk = chunk_graph_get_chunk_ex(cg, cpos, nullptr, nullptr, nullptr, &generated);
        }
        if (cache->chunk)
            voxel = chunk_graph_read_voxel(cache->chunk, pos);
    }
    if (out_generated)
        *out_generated = generated;
    return voxel;
}

// Whether the region's sectors can be keyed at all: beyond these regions the
// sector keys would wrap onto other terrain.
static bool chunk_graph_region_keyable(RegionKey key)
{
    i32 rx = chunk_graph_region_x(key);
    i32 ry = chunk_graph_region_y(key);
    return rx >= REGION_XY_MIN && rx <= REGION_XY_MAX && ry >= REGION_XY_MIN && ry <= REGION_XY_MAX;
}

// Adds the region's missing sectors in the order of i and generates those whose bit in stored is
// 0. With stored = 0x0005 sectors 0 and 2 stay zeroed for the caller to fill. Sectors already in
// the table are left alone.
static void chunk_graph_generate_region_inline(ChunkGraph* cg, RegionKey key, u16 stored)
{
    // With all 16 bits set nothing is generated, so neither the generator nor the scratch memory
    // is needed.
    bool generates = stored != 0xFFFF;
    GenerationScratch gs;
    if (generates)
        chunk_graph_scratch_take(cg, &gs);
    for (i32 i = 0; i < 16; i++) {
        SectorKey sector_key = chunk_graph_region_sector_key(key, (u32)i);
        if (chunk_graph_find_sector(cg, sector_key) >= 0)
            continue;
        i32 sector = chunk_graph_add_sector(cg, sector_key);
        if (!(stored >> i & 1))
            chunk_graph_generate_sector(cg, &gs, (u32)sector, nullptr, nullptr);
    }
    if (generates)
        chunk_graph_scratch_release(cg);
}

// The regions' sectors from the pool's workers, added to the table in the
// order the inline generation adds them, so that the table (and with it the
// save's record order) does not depend on who generated them. A sector whose
// bit is set in the region's stored mask is only added, zeroed.
static void chunk_graph_generate_regions_pooled(ChunkGraph* cg, const RegionKey* keys, const u16* stored,
                                                u32 count)
{
    SectorPool* pool = cg->pool;
    u32 capacity = count * 16;
    // Sized for the worst case at the start, since the pool holds pointers into the array and it
    // must not move while jobs run.
    SectorJob* jobs = new SectorJob[capacity]();
    SectorKey* order = new SectorKey[capacity];
    // Ties a planned sector to its job, with -1 for one that is only added.
    i32* job_of = new i32[capacity];
    u32 planned = 0;
    u32 submitted = 0;
    for (u32 r = 0; r < count; r++) {
        // A region with an entry is skipped whole, even if only some of its sectors are in memory.
        if (chunk_graph_find_region(cg, keys[r]) >= 0 || !chunk_graph_region_keyable(keys[r]))
            continue;
        for (i32 i = 0; i < 16; i++) {
            SectorKey sector_key = chunk_graph_region_sector_key(keys[r], (u32)i);
            if (chunk_graph_find_sector(cg, sector_key) >= 0)
                continue;
            order[planned] = sector_key;
            job_of[planned] = -1;
            if (!(stored[r] >> i & 1)) {
                SectorJob* job = &jobs[submitted];
                job->key = sector_key;
                job->seed = cg->procgen->seed;
                // Blocks are taken here on the calling thread and enter the table only after the
                // wait, so workers never touch the graph's arrays.
                job->block = sector_pool_take_block(pool);
                job_of[planned] = (i32)submitted++;
                sector_pool_submit(pool, job);
            }
            planned++;
        }
    }
    sector_pool_wait_all(pool);
    SectorJob* done[16];
    // Collects the finished jobs, up to 16 at a time, until as many have come back as were
    // submitted. Their order does not matter, as the blocks are reached through jobs.
    for (u32 taken = 0; taken < submitted;)
        taken += (u32)sector_pool_take_finished(pool, done, 16);
    // Goes by the planned order and not the order of finishing, which is what keeps the table the
    // same as with inline generation.
    for (u32 p = 0; p < planned; p++) {
        if (job_of[p] < 0)
            chunk_graph_add_sector(cg, order[p]);
        else
            chunk_graph_install_sector(cg, order[p], jobs[job_of[p]].block);
    }
    delete[] job_of;
    delete[] order;
    delete[] jobs;
}

// A pool without workers still supplies blocks, but generation then has to run inline, since
// nobody would take the jobs.
static bool chunk_graph_uses_pool(const ChunkGraph* cg)
{
    return cg->pool && cg->pool->worker_count > 0;
}

// Generates a region that has no entry yet, apart from the sectors whose bit is set in stored:
// those are added zeroed. A region already known, or one whose sectors cannot be keyed, is left as
// it is. The pooled path makes the same two tests itself.
void chunk_graph_generate_region_except(ChunkGraph* cg, RegionKey key, u16 stored)
{
    if (chunk_graph_uses_pool(cg)) {
        chunk_graph_generate_regions_pooled(cg, &key, &stored, 1);
        return;
    }
    if (chunk_graph_find_region(cg, key) >= 0 || !chunk_graph_region_keyable(key))
        return;
    chunk_graph_generate_region_inline(cg, key, stored);
}

void chunk_graph_generate_region(ChunkGraph* cg, RegionKey key)
{
    chunk_graph_generate_region_except(cg, key, 0);
}

void chunk_graph_generate_start_area(ChunkGraph* cg)
{
    // All four regions go to the workers as one batch of up to 64 sectors with a single wait,
    // instead of one wait for each region.
    if (chunk_graph_uses_pool(cg)) {
        const u16 nothing_stored[4] = {0, 0, 0, 0};
        chunk_graph_generate_regions_pooled(cg, START_AREA_REGIONS, nothing_stored, 4);
        return;
    }
    for (RegionKey key : START_AREA_REGIONS)
        chunk_graph_generate_region(cg, key);
}
