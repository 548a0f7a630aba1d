// Feeds one save file's bytes to the unpacking and to the decoding of every
// kind and version: the world file (current and version 3), the single file
// of versions 0 to 2 with its creature split, chunk records under every
// reading rule and the blocks of a content file, loaded into fresh managers;
// and the same bytes as a commit record. Decoding is kept apart from the
// generator: chunk records go into a store whose only region is listed but whose sector limit is already
// reached, so no record can make it generate terrain. Beyond the sanitisers'
// checks it holds the decoders to their contract: every decoded position can
// exist and every chunk load reports what it used; a trusted commit record
// names only save files and is exactly the text a save writes for them, or
// an older build's record that ends with the world file.
// What outlives an input: the store below, made again after any input that
// placed a record in it, and the process-wide random draws (the split of
// old creature lists draws kinds), put back to their first state at each
// input's start; require_keys_once's marks are cleared before it returns.
// So an input that fails fails alone: the binary run on that one file
// reproduces it.
#include "math/qb_rand.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
#include "save/qb_server_save_legacy.h"
#include "save/qb_server_save_man.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_sector_pool.h"
#include "world/qb_server_area_man.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_obj_man.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_save: %s\n", what);
        abort();
    }
}

static void check_creatures(const DynArray<MirboRecord>* list, ChunkAxes axes)
{
    for (u64 i = 0; i < list->count; i++)
        require(save_creature_in_world(list->items[i], axes), "a creature that cannot exist was kept");
}

static void require_keys_once(const DynArray<RegionKey>* keys)
{
    static u8 seen[65536];
    for (u64 i = 0; i < keys->count; i++) {
        require(!seen[keys->items[i]], "a key was kept twice");
        seen[keys->items[i]] = 1;
    }
    for (u64 i = 0; i < keys->count; i++)
        seen[keys->items[i]] = 0;
}

static void decode_world(const u8* payload, u64 n)
{
    SaveWorld w;
    save_world_init(&w);
    if (save_world_decode(payload, n, &w) == SAVE_WORLD_OK) {
        check_creatures(&w.mirbos, CHUNK_AXES_Z_UP);
        check_creatures(&w.mobs, CHUNK_AXES_Z_UP);
        require_keys_once(&w.regions);
        require_keys_once(&w.buckets);
    }
    save_world_free(&w);
}

// The store of the chunk loads and the content managers: it lists region
// (0, 0) through one sector and refuses every other region, so that records
// land in that sector or are skipped. A record placed there (its chunk's
// voxels, flags and stamps) is the only change an input can make to it, so
// a store that took one is made again before the next input: every input
// meets the store as it was made. Its sector's block goes back to a pool
// of no workers and is zeroed whole when the sector is added again, which
// spares the allocator two mebibytes of fresh pages each time.
static ChunkGraph* gstore = nullptr;
static bool gstore_written = false;
static SectorPool gblocks;

static ChunkGraph* fuzz_store()
{
    if (!gstore) {
        if (!gblocks.started)
            sector_pool_init(&gblocks, 0, nullptr);
        gstore = (ChunkGraph*)calloc(1, sizeof(ChunkGraph));
        require(gstore != nullptr, "no memory");
        chunk_graph_init(gstore, nullptr, nullptr);
        gstore->pool = &gblocks;
        chunk_graph_add_sector(gstore, SectorKey{0, 0, 0});
    }
    return gstore;
}

static void fuzz_store_reset()
{
    if (gstore && gstore_written) {
        chunk_graph_evict_sector(gstore, 0);
        chunk_graph_free(gstore);
        free(gstore);
        gstore = nullptr;
    }
    gstore_written = false;
}

static void load_chunks(const u8* records, u64 n, u32 version, u32 revision)
{
    ChunkRecordRules rules = save_chunk_rules(version, revision);
    ChunkLoadScope scopes[2] = {{CHUNK_LOAD_ANY_REGION, 0, 1}, {CHUNK_LOAD_ONE_REGION, 0x0000, 1}};
    for (const ChunkLoadScope& scope : scopes) {
        ChunkLoadReport report;
        u64 used = chunk_graph_load_chunks(fuzz_store(), &rules, records, n, &scope, &report);
        gstore_written = gstore_written || report.loaded > 0;
        require(used + report.partial_bytes == n, "a chunk load lost bytes");
        require(report.loaded + report.outside_world + report.other_region + report.beyond_limit <=
                    used / chunk_record_size(&rules),
                "a chunk load counted more records than it read");
        require(fuzz_store()->sector_count == 1, "a chunk load generated terrain");
    }
}

static void decode_single(const u8* payload, u64 n)
{
    SaveWorld w;
    save_world_init(&w);
    if (save_legacy_decode_single(payload, n, &w) == SAVE_WORLD_OK) {
        DynArray<MirboRecord> mirbos = {};
        DynArray<MirboRecord> mobs = {};
        u64 dropped = 0;
        save_legacy_split_creatures(&w.creatures, w.creature_axes, &mirbos, &mobs, &dropped);
        check_creatures(&mirbos, w.creature_axes);
        check_creatures(&mobs, w.creature_axes);
        require(mirbos.count + mobs.count + dropped == w.creatures.count, "the split lost creatures");
        load_chunks(payload + w.chunk_records_at, n - w.chunk_records_at, w.version, w.revision);
        dyn_array_free(&mirbos);
        dyn_array_free(&mobs);
    }
    save_world_free(&w);
}

// Chunk payloads: a chunk file's own version pair first, or the bare records
// of the oldest region files under each version-3 rule.
static void decode_chunk_payload(const u8* payload, u64 n)
{
    if (n >= 8) {
        SaveReader r;
        save_reader_init(&r, payload, n);
        u32 version = save_read_u32(&r);
        u32 revision = save_read_u32(&r);
        load_chunks(payload + 8, n - 8, version, revision);
    }
    const u32 old_revisions[] = {0, 2, 4, 6, 7};
    for (u32 revision : old_revisions)
        load_chunks(payload, n, 3, revision);
}

// A content payload into fresh managers, as the load hands it over.
static void decode_content(const u8* payload, u64 n)
{
    SaveContentLayout layout;
    if (save_content_layout(payload, n, &layout))
        return;
    const u8* end = payload + n;
    require(layout.mobs + layout.mob_bytes <= end, "the mob block runs past the payload");
    require(!layout.objs || layout.objs + layout.obj_bytes <= end, "the object block runs past the payload");
    MirboMan mirbos = {};
    MobMan mobs = {};
    ObjMan objs = {};
    AreaMan areas = {};
    mirbo_man_init(&mirbos, fuzz_store(), nullptr, nullptr, &mobs);
    mob_man_init(&mobs, fuzz_store(), &mirbos, &areas);
    obj_man_init(&objs, fuzz_store(), &areas);
    area_man_init(&areas, fuzz_store(), &mirbos, &mobs, &objs);
    SaveMan sm = {};
    sm.mob_man = &mobs;
    sm.obj_man = &objs;
    const RegionKey key = (RegionKey)(n * 2654435761u >> 16);
    require(save_man_load_content(&sm, key, "fuzz", payload, n) == nullptr, "a checked payload was refused");
    for (u64 b = 0; b < mobs.buckets.count; b++)
        for (u64 i = 0; i < mobs.buckets.items[b].count; i++)
            require(chunk_graph_voxel_in_world(mobs.buckets.items[b].mobs[i].pos), "a mob that cannot exist");
    for (u64 b = 0; b < objs.buckets.count; b++)
        for (u64 i = 0; i < objs.buckets.items[b].count; i++)
            require(chunk_graph_voxel_in_world(objs.buckets.items[b].objs[i].pos),
                    "an object that cannot exist");
    save_man_free(&sm);
    area_man_free(&areas);
    obj_man_free(&objs);
    mob_man_free(&mobs);
    mirbo_man_free(&mirbos);
}

// A trusted record is this build's text for its files, or an older build's
// names alone: closed by an end line, or ending with the world file.
static void parse_record(const u8* bytes, u64 size)
{
    DynArray<SaveCommitFile> files = {};
    dyn_array_reserve(&files, 16);
    SaveRecordForm form = SAVE_RECORD_SIZED;
    if (!save_commit_parse_record(bytes, size, &files, &form)) {
        std::string names;
        for (u64 i = 0; i < files.count; i++) {
            require(save_is_file_name(files.items[i].name),
                    "a trusted record named something other than a save file");
            names += std::string(files.items[i].name) + "\n";
        }
        if (form == SAVE_RECORD_SIZED) {
            u64 n = 0;
            char* text = save_commit_record_text(&files, &n);
            require(n == size && memcmp(text, bytes, n) == 0, "a trusted record is not a save's text");
            free(text);
        } else {
            const std::string record((const char*)bytes, size);
            const std::string rest = record.substr(std::min(names.size(), record.size()));
            require(record.starts_with(names), "a trusted record of names alone holds other lines");
            require(rest.starts_with("end ") ||
                        (rest.empty() && files.count > 0 &&
                         strcmp(files.items[files.count - 1].name, SAVE_WORLD_NAME) == 0),
                    "a trusted record of names alone is neither closed nor an older build's whole record");
        }
    }
    save_commit_files_free(&files);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const u32 first_draws = rand15_get_state();
    rand15_set_state(first_draws);
    fuzz_store_reset();
    parse_record(data, size);
    SaveBuffer buffer = {};
    u64 n = 0;
    if (!save_file_unpack(data, size, LZ4_MAX_INPUT_SIZE, &buffer, &n)) {
        decode_world(buffer.bytes, n);
        decode_single(buffer.bytes, n);
        decode_chunk_payload(buffer.bytes, n);
        decode_content(buffer.bytes, n);
    }
    save_buffer_free(&buffer);
    return 0;
}
