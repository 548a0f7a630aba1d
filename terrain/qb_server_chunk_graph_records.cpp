// The chunk records of the save files: writing a region's modified chunks and
// reading records of every save version back into the store.
#include "terrain/qb_server_chunk_graph.h"

#include "base/qb_util.h"
#include "terrain/qb_server_procgen_man.h"
#include "terrain/qb_server_sector_pool.h"

#include <cstdlib>
#include <cstring>

// Three i16 coordinates of two bytes each. The flag byte comes next in records that have one,
// otherwise the voxels start right here.
static const u32 CHUNK_POS_BYTES = 6;

// The same little-endian layout as the protocol's chunk position.
static void chunk_record_write_pos(ChunkPos pos, u8* out)
{
    const i16 values[3] = {pos.x, pos.y, pos.z};
    for (u32 i = 0; i < 3; i++) {
        // The cast to u16 comes before the split so that negative coordinates keep their two's
        // complement bytes: -2 is 0xFFFE and is stored as 254, 255.
        out[2 * i] = (u8)((u16)values[i] & 255);
        out[2 * i + 1] = (u8)((u16)values[i] >> 8);
    }
}

static i16 chunk_record_read_i16(const u8* in)
{
    // Undoes the split of chunk_record_write_pos: the bytes 254, 255 join to 0xFFFE, and the outer
    // cast to i16 turns that back into -2.
    return (i16)(u16)(in[0] | (u16)in[1] << 8);
}

u32 chunk_record_size(const ChunkRecordRules* rules)
{
    // The loops over a record buffer step by this size, so rules that do not match the file would
    // misplace each record after the first. The writer does not ask here, as it produces the
    // flagged form only.
    return rules->flag == CHUNK_RECORD_FLAG ? CHUNK_RECORD_BYTES : CHUNK_RECORD_PLAIN_BYTES;
}

// The caller has made sure that chunk_record_size bytes are there.
static ChunkPos chunk_record_read_pos(const ChunkRecordRules* rules, const u8* record)
{
    // The rotation happens on reading, so callers compare and look up positions in the store's own
    // axes. chunk_record_decode tests the same rules->axes for the voxels; the two must stay in
    // step.
    ChunkPos pos = {chunk_record_read_i16(record), chunk_record_read_i16(record + 2),
                    chunk_record_read_i16(record + 4)};
    return rules->axes == CHUNK_AXES_ROTATE ? chunk_pos_rotate_axes(pos) : pos;
}

// The voxel at (x, y, z) of the record goes to (15 - z, 15 - x, y).
static void chunk_record_rotate_voxels(const u8* stored, u8* out)
{
    // For example (1, 2, 3) goes to (12, 14, 2). Each target is hit exactly once, so out is filled
    // completely, but the two buffers must not overlap.
    for (u32 z = 0; z < CHUNK_SIZE; z++)
        for (u32 y = 0; y < CHUNK_SIZE; y++)
            for (u32 x = 0; x < CHUNK_SIZE; x++)
                out[chunk_graph_voxel_index(15 - z, 15 - x, y)] = stored[chunk_graph_voxel_index(x, y, z)];
}

// The voxel at (x, y, z) takes the value that was at (z, y, 15 - x).
static void chunk_record_turn_layers(u8* voxels)
{
    // The turn works in place, so it reads from a copy; otherwise later voxels would pick up
    // values already replaced. The value at (0, 0, 0) ends at (15, 0, 0), and y stays as it is.
    u8 before[CHUNK_VOXELS];
    memcpy(before, voxels, CHUNK_VOXELS);
    for (u32 z = 0; z < CHUNK_SIZE; z++)
        for (u32 y = 0; y < CHUNK_SIZE; y++)
            for (u32 x = 0; x < CHUNK_SIZE; x++)
                voxels[chunk_graph_voxel_index(x, y, z)] = before[chunk_graph_voxel_index(z, y, 15 - x)];
}

// Returns how many voxels had a value at or past remap_entries. Those are looked up as well, so
// the table must be readable for each of the 256 byte values.
static u32 chunk_record_remap(const ChunkRecordRules* rules, u8* voxels)
{
    u32 beyond = 0;
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        // Has to be counted before the next line overwrites the stored value.
        beyond += voxels[i] >= rules->remap_entries;
        voxels[i] = rules->remap[voxels[i]];
    }
    return beyond;
}

// Takes the record apart in file order: position, optional flag byte, voxels. It then turns and
// remaps the voxels in out and returns the count from chunk_record_remap, or 0 for rules without a
// table.
u32 chunk_record_decode(const ChunkRecordRules* rules, const u8* record, ChunkRecord* out)
{
    out->pos = chunk_record_read_pos(rules, record);
    const u8* at = record + CHUNK_POS_BYTES;
    // Records without a flag byte come out as inactive.
    out->active = 0;
    if (rules->flag == CHUNK_RECORD_FLAG)
        out->active = *at++ != 0;
    if (rules->axes == CHUNK_AXES_ROTATE)
        chunk_record_rotate_voxels(at, out->voxels);
    else
        memcpy(out->voxels, at, CHUNK_VOXELS);
    // Works on voxels that are already rotated, and the two steps do not commute. With both in
    // force, (1, 2, 3) goes to (12, 14, 2) and from there to (13, 14, 12).
    if (rules->layers == CHUNK_LAYERS_TURN)
        chunk_record_turn_layers(out->voxels);
    return rules->remap ? chunk_record_remap(rules, out->voxels) : 0;
}

// ---------------------------------------------------------------------------
// Loading

static RegionKey chunk_record_region(ChunkPos pos)
{
    return chunk_graph_region_key(chunk_graph_sector_key(pos));
}

// The sectors of the region whose 512 chunks all have a record in the file.
static u16 chunk_graph_sectors_stored_whole(const ChunkRecordRules* rules, const u8* records, u64 count,
                                            RegionKey region)
{
    // One bit per chunk, so 512 chunks take 8 words. Bits rather than a counter, because two
    // records of the same chunk must not count as two chunks.
    static const u32 WORDS = SECTOR_CHUNKS / 64;
    u64 present[16][WORDS] = {};
    u32 record_bytes = chunk_record_size(rules);
    for (u64 i = 0; i < count; i++) {
        ChunkPos pos = chunk_record_read_pos(rules, records + i * record_bytes);
        // Records that the loading loop refuses must not count here, or a sector would pass as
        // whole while one of its chunks is lacking.
        if (!chunk_graph_chunk_in_world(pos) || chunk_record_region(pos) != region)
            continue;
        // Chunk 130, for example, sets bit 2 of word 2.
        u32 chunk = chunk_graph_chunk_index(pos);
        present[chunk_graph_sector_in_region(chunk_graph_sector_key(pos))][chunk / 64] |= 1ull
                                                                                          << (chunk % 64);
    }
    u16 stored = 0;
    for (u32 s = 0; s < 16; s++) {
        bool whole = true;
        for (u32 w = 0; w < WORDS; w++)
            whole = whole && present[s][w] == ~0ull;
        if (whole)
            stored |= (u16)(1u << s);
    }
    return stored;
}

// Generates the record's region when it is not in memory, unless that would
// pass the sector limit; false when the record cannot be placed.
static bool chunk_graph_make_room(ChunkGraph* cg, const ChunkRecordRules* rules, const u8* records, u64 count,
                                  const ChunkLoadScope* scope, RegionKey region, ChunkLoadReport* report)
{
    // The first record of a region brings the region in; the ones after it end here.
    if (chunk_graph_find_region(cg, region) >= 0)
        return true;
    // A region comes in with all 16 sectors or not at all. With a limit of 100 it still fits at 84
    // sectors and is refused at 85.
    if (cg->sector_count + 16 > scope->sector_limit) {
        // Counts records, not regions: nothing remembers the refusal, so each further record of
        // that region is tested and counted again.
        report->beyond_limit++;
        return false;
    }
    u16 stored = 0;
    // Only a load of one region looks for whole sectors. Other loads leave stored at 0, so no
    // sector is excepted from generation.
    if (scope->which == CHUNK_LOAD_ONE_REGION)
        stored = chunk_graph_sectors_stored_whole(rules, records, count, region);
    chunk_graph_generate_region_except(cg, region, stored);
    return true;
}

// Whether a record's chunk can exist and lies in the region (when only is
// given); what it is not is counted.
static bool chunk_record_in_scope(ChunkPos pos, const RegionKey* only, ChunkLoadReport* report)
{
    // Each refused record raises exactly one counter; one outside the world is not also counted as
    // belonging to another region.
    if (!chunk_graph_chunk_in_world(pos)) {
        report->outside_world++;
        return false;
    }
    if (only && chunk_record_region(pos) != *only) {
        report->other_region++;
        return false;
    }
    return true;
}

// Overwrites the chunk in the store, so of two records for one chunk the later one decides the
// voxels.
static bool chunk_graph_place_record(ChunkGraph* cg, const ChunkRecord* record)
{
    i32 sector = -1;
    i32 chunk = -1;
    u8* voxels = chunk_graph_find_chunk(cg, record->pos, &sector, &chunk);
    if (!voxels)
        return false;
    memcpy(voxels, record->voxels, CHUNK_VOXELS);
    chunk_graph_stamp_chunk(cg, (u32)sector, (u32)chunk);
    // The flags are only set here, not cleared: an inactive record leaves an already active chunk
    // active. Chunk and sector flag are raised together.
    if (record->active) {
        cg->chunk_active[sector][chunk] = 1;
        cg->sector_active[sector] = 1;
    }
    return true;
}

// Handles the records one by one in file order: position, scope, room for the region, decoding,
// placing. A record that fails a step is skipped and the loop goes on.
u64 chunk_graph_load_chunks(ChunkGraph* cg, const ChunkRecordRules* rules, const u8* records, u64 size,
                            const ChunkLoadScope* scope, ChunkLoadReport* report)
{
    memset(report, 0, sizeof(*report));
    u32 record_bytes = chunk_record_size(rules);
    // Only complete records are read. A shorter tail is reported in partial_bytes and left alone.
    u64 count = size / record_bytes;
    report->partial_bytes = size % record_bytes;
    ChunkRecord* record = (ChunkRecord*)malloc(sizeof(ChunkRecord));
    if (!record)
        exit(1);
    // A null pointer switches off the region test in chunk_record_in_scope.
    const RegionKey* only = scope->which == CHUNK_LOAD_ONE_REGION ? &scope->region : nullptr;
    for (u64 i = 0; i < count; i++) {
        const u8* at = records + i * record_bytes;
        ChunkPos pos = chunk_record_read_pos(rules, at);
        RegionKey region = chunk_record_region(pos);
        // Must come before chunk_graph_make_room, so that a refused record does not cause a region
        // to be generated.
        if (!chunk_record_in_scope(pos, only, report))
            continue;
        if (!chunk_graph_make_room(cg, rules, records, count, scope, region, report))
            continue;
        report->beyond_table += chunk_record_decode(rules, at, record);
        if (chunk_graph_place_record(cg, record))
            report->loaded++;
    }
    free(record);
    // The bytes of all complete records, including those that were skipped; the caller learns from
    // the report what was placed.
    return count * record_bytes;
}

// ---------------------------------------------------------------------------
// Building a region's sectors beside the store

// The records a region's file holds for its own chunks, by sector bit.
static u16 chunk_records_sectors_edited(const ChunkRecordRules* rules, const u8* records, u64 count,
                                        RegionKey region)
{
    // A single record is enough to set its sector's bit, unlike in
    // chunk_graph_sectors_stored_whole, which wants all of them.
    u16 edited = 0;
    u32 record_bytes = chunk_record_size(rules);
    for (u64 i = 0; i < count; i++) {
        ChunkPos pos = chunk_record_read_pos(rules, records + i * record_bytes);
        if (chunk_graph_chunk_in_world(pos) && chunk_record_region(pos) == region)
            edited |= (u16)(1u << chunk_graph_sector_in_region(chunk_graph_sector_key(pos)));
    }
    return edited;
}

// The blocks of the edited sectors, in sector bit order, each generated
// unless the file holds it whole (it is then zeroed: every chunk comes from
// a record).
static void chunk_records_prepare_sectors(ProcgenMan* pm, ScratchStack* scratch, u16 edited, u16 whole,
                                          RegionSectors* out)
{
    // sector_generate takes this array, but nothing here reads it afterwards.
    u8 nonempty[SECTOR_CHUNKS];
    for (u32 i = 0; i < 16; i++) {
        if (!(edited >> i & 1))
            continue;
        // k is a dense slot, not the sector's number: with bits 2 and 5 set, sector 2 gets slot 0
        // and sector 5 slot 1. The keys lead back from slot to sector.
        u32 k = out->count++;
        // block_count is how many blocks are allocated, count how many are in use. A build resets
        // only count, so blocks of an earlier build are used again and memory is taken only for
        // slots beyond them.
        if (k >= out->block_count) {
            out->blocks[k] = (u8*)util_alloc_large(SECTOR_BLOCK_BYTES);
            if (!out->blocks[k])
                exit(1);
            out->block_count = k + 1;
        }
        out->keys[k] = chunk_graph_region_sector_key(out->region, i);
        // A reused block may still hold an earlier region's voxels, hence the clearing.
        if (whole >> i & 1)
            memset(out->blocks[k], 0, SECTOR_BLOCK_BYTES);
        else
            sector_generate(pm, scratch, out->keys[k], out->blocks[k], nonempty);
    }
}

// Finds the slot by key; -1 means the sector was not built. A linear search will do, as there are
// at most 16 slots.
static i32 chunk_records_built_index(const RegionSectors* out, SectorKey key)
{
    for (u32 k = 0; k < out->count; k++)
        if (out->keys[k].sx == key.sx && out->keys[k].sy == key.sy)
            return (i32)k;
    return -1;
}

// The caller sets region, wanted, blocks and block_count in out beforehand. Everything else in it
// is filled here, and the store is not touched.
void chunk_records_build_region(ProcgenMan* pm, ScratchStack* scratch, u64 seed,
                                const ChunkRecordRules* rules, const u8* records, u64 size,
                                RegionSectors* out)
{
    out->count = 0;
    memset(&out->report, 0, sizeof(out->report));
    memset(out->modified, 0, sizeof(out->modified));
    memset(out->active, 0, sizeof(out->active));
    u32 record_bytes = chunk_record_size(rules);
    u64 count = size / record_bytes;
    out->report.partial_bytes = size % record_bytes;
    // Sectors that have records but are not wanted get no block; their records are passed over in
    // the loop below.
    u16 edited = chunk_records_sectors_edited(rules, records, count, out->region) & out->wanted;
    // Seeding redraws the noise tables and empties the cell cache, so it is done only for a
    // different seed and when there is a sector to prepare.
    if (edited != 0 && (!pm->seeded || pm->seed != seed))
        procgen_man_seed(pm, seed);
    // May contain sectors that are not in edited; chunk_records_prepare_sectors looks at this mask
    // only after the edited bit.
    u16 whole = chunk_graph_sectors_stored_whole(rules, records, count, out->region);
    chunk_records_prepare_sectors(pm, scratch, edited, whole, out);
    ChunkRecord* record = (ChunkRecord*)malloc(sizeof(ChunkRecord));
    if (!record)
        exit(1);
    for (u64 i = 0; i < count; i++) {
        const u8* at = records + i * record_bytes;
        ChunkPos pos = chunk_record_read_pos(rules, at);
        if (!chunk_record_in_scope(pos, &out->region, &out->report))
            continue;
        i32 k = chunk_records_built_index(out, chunk_graph_sector_key(pos));
        if (k < 0)
            continue; // another part's sector
        // Decoded only once a slot is known, so beyond_table covers just the sectors built here.
        out->report.beyond_table += chunk_record_decode(rules, at, record);
        u32 chunk = chunk_graph_chunk_index(pos);
        memcpy(out->blocks[k] + (u64)chunk * CHUNK_VOXELS, record->voxels, CHUNK_VOXELS);
        out->modified[k][chunk] = 1;
        // With two records for one chunk the later voxels win, while the active flag stays once it
        // is set, as in chunk_graph_place_record.
        out->active[k][chunk] |= record->active;
        out->report.loaded++;
    }
    free(record);
}

// ---------------------------------------------------------------------------
// Writing

// The one walk of both writers: every modified chunk of every modified sector
// of the region (of every region when only is null).
static u64 chunk_graph_write_records(const ChunkGraph* cg, const RegionKey* only, u8* out, u64 size)
{
    // Doubles as the measuring pass: with out null nothing is copied and at ends as the number of
    // bytes needed.
    u64 at = 0;
    for (u64 s = 0; s < cg->sector_count; s++) {
        // The sector flag is a gate: chunk flags in a sector that is not marked modified are not
        // looked at.
        if (!cg->sector_modified[s] || (only && chunk_graph_region_key(cg->sector_keys[s]) != *only))
            continue;
        for (u32 c = 0; c < SECTOR_CHUNKS; c++) {
            if (!cg->chunk_modified[s][c])
                continue;
            if (out) {
                // Stops before the first record that does not fit, so the output ends on a record
                // boundary. at never passes size, so the unsigned subtraction cannot wrap.
                if (size - at < CHUNK_RECORD_BYTES)
                    return at;
                u8* record = out + at;
                chunk_record_write_pos(chunk_graph_chunk_pos(cg, (u32)s, c), record);
                record[CHUNK_POS_BYTES] = cg->chunk_active[s][c] ? 1 : 0;
                memcpy(record + CHUNK_POS_BYTES + 1, chunk_graph_chunk_ptr(cg, (u32)s, c), CHUNK_VOXELS);
            }
            at += CHUNK_RECORD_BYTES;
        }
    }
    return at;
}

// Call with a null out to get the size, then again with a buffer. A result below that size means
// the buffer was too small.
u64 chunk_graph_serialize_region(const ChunkGraph* cg, RegionKey key, u8* out, u64 size)
{
    return chunk_graph_write_records(cg, &key, out, size);
}

u64 chunk_graph_serialize_modified(const ChunkGraph* cg, u8* out, u64 size)
{
    return chunk_graph_write_records(cg, nullptr, out, size);
}
