/*
 * Decodes the world payloads of older formats into SaveWorld records and picks the rules for
 * reading their chunk records. save_world_decode reads the header and then dispatches on the
 * version; save_legacy_decode_single takes the payloads below version 3 and leaves their chunk
 * records to the caller, who finds them at chunk_records_at. The layouts differ by revision and
 * carry no field tags, so the order of the reads is the format itself. Combined creature lists
 * stay unsplit in SaveWorld until save_legacy_split_creatures sorts them into mirbos and mobs.
 */
#include "save/qb_server_save_legacy.h"

#include "math/qb_math.h"

// ---------------------------------------------------------------------------
// Remap tables: old voxel value to the current one. Every table is 256 wide
// like the voxel type table, so any stored byte is a safe index; values
// without an entry in the old table become 0 (empty).

struct SaveRemapTable {
    u8 values[256];
};

// The constexpr tables below make this run at compile time, so a list of more than 256 entries
// fails to build instead of writing past the table.
template <u32 N>
static constexpr SaveRemapTable save_remap_table(const u8 (&listed)[N])
{
    SaveRemapTable t = {};
    for (u32 i = 0; i < N; i++)
        t.values[i] = listed[i];
    return t;
}

// Several old values can share a new one, so the mapping cannot be undone: 4 and 6 both become 11
// here.
static constexpr u8 SAVE_REMAP_1[SAVE_REMAP_1_ENTRIES] = {
    0,  3,  1,  2,  11, 12, 11, 12, 5,  4,  19, 20, 25, 25, 29,
    44, 50, 47, 53, 54, 55, 66, 67, 68, 69, 70, 60, 63, 58, 65,
};
// Old value 57 (and 68 in table 3) maps to 80, the voxel type count: such a
// voxel is kept as the value 80, which carries no property.
static constexpr u8 SAVE_REMAP_2[SAVE_REMAP_2_ENTRIES] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 19, 20,
    21, 22, 25, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 47, 44, 50, 49, 48,
    53, 54, 55, 57, 56, 65, 58, 59, 61, 60, 62, 63, 66, 67, 68, 69, 70, 80,
};
static constexpr u8 SAVE_REMAP_3[SAVE_REMAP_3_ENTRIES] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 45, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 47, 46, 44, 50,
    51, 52, 49, 48, 53, 54, 55, 57, 56, 65, 58, 59, 61, 60, 62, 63, 64, 66, 67, 68, 69, 70, 80,
};

static constexpr SaveRemapTable gremap_1 = save_remap_table(SAVE_REMAP_1);
static constexpr SaveRemapTable gremap_2 = save_remap_table(SAVE_REMAP_2);
static constexpr SaveRemapTable gremap_3 = save_remap_table(SAVE_REMAP_3);

// From version 4 on voxel values are current, so remap stays null with 0 entries. Within version 3
// each rule has its own revision threshold: 3.3 keeps its axes, turns the layers and uses table 1;
// 3.5 takes the layers as stored and uses table 2; 3.7 uses table 3.
ChunkRecordRules save_chunk_rules(u32 version, u32 revision)
{
    ChunkRecordRules rules = {CHUNK_AXES_Z_UP, CHUNK_LAYERS_AS_STORED, CHUNK_RECORD_NO_FLAG, nullptr, 0};
    if (version >= 4) {
        if (save_pair_at_least(version, revision, 4, 1))
            rules.flag = CHUNK_RECORD_FLAG;
        return rules;
    }
    // The revision counts only for version 3: a 2.5 pair gets the same rules as 3.0.
    bool oldest = version <= 2 || revision == 0;
    rules.axes = oldest ? CHUNK_AXES_ROTATE : CHUNK_AXES_Z_UP;
    rules.layers = oldest || revision <= 3 ? CHUNK_LAYERS_TURN : CHUNK_LAYERS_AS_STORED;
    if (version <= 2 || revision <= 4) {
        rules.remap = gremap_1.values;
        rules.remap_entries = SAVE_REMAP_1_ENTRIES;
    } else if (revision <= 6) {
        rules.remap = gremap_2.values;
        rules.remap_entries = SAVE_REMAP_2_ENTRIES;
    } else {
        rules.remap = gremap_3.values;
        rules.remap_entries = SAVE_REMAP_3_ENTRIES;
    }
    return rules;
}

// ---------------------------------------------------------------------------
// World files of version 3

static bool save_read_combined_list(SaveReader* r, SaveCreatureForm form, SaveWorld* w)
{
    u32 n = save_read_u32(r);
    // The count comes from the file, so it is checked before it sizes the reservation.
    if (!save_reader_fits(r, n, save_creature_bytes(form)))
        return false;
    dyn_array_reserve(&w->creatures, n);
    for (u32 i = 0; i < n; i++)
        dyn_array_append(&w->creatures, save_read_creature(r, form));
    return true;
}

static bool save_read_creature_list(SaveReader* r, DynArray<MirboRecord>* out, u64* dropped)
{
    u32 n = save_read_u32(r);
    if (!save_reader_fits(r, n, CREATURE_RECORD_BYTES))
        return false;
    save_read_creatures(r, n, SAVE_CREATURE_FULL, out, dropped);
    return true;
}

// A version-3 world file, the reader past its version pair.
static SaveWorldStatus save_legacy_decode_world_v3(SaveReader* r, SaveWorld* w)
{
    u32 rev = w->revision;
    // Pairs 3.0 and 3.1 store no seed; w->seed then keeps the value it had on entry.
    if (rev >= 2)
        w->seed = save_read_u64(r);
    w->hour = save_read_u8(r);
    w->hour_counter = save_read_u8(r);
    if (rev >= 8) {
        w->last_mirbo_id = save_read_u32(r);
        w->last_mob_id = save_read_u32(r);
    }
    bool lists = true;
    if (rev >= 5) {
        lists = save_read_creature_list(r, &w->mirbos, &w->dropped_positions);
        // Revisions 5 to 7 store the mobs right after the mirbos. From 8 on there is no mob list,
        // and the bucket keys at the end are read instead.
        if (lists && rev <= 7)
            lists = save_read_creature_list(r, &w->mobs, &w->dropped_positions);
    } else {
        lists = save_read_combined_list(r, SAVE_CREATURE_FULL, w);
        w->creature_axes = rev == 0 ? CHUNK_AXES_ROTATE : CHUNK_AXES_Z_UP;
    }
    if (!lists ||
        !save_read_keys(r, rev <= 5 ? SAVE_OLD_KEY_BYTES : SAVE_KEY_BYTES, &w->regions, &w->repeated_keys))
        return SAVE_WORLD_CUT;
    if (rev >= 8 && !save_read_keys(r, SAVE_KEY_BYTES, &w->buckets, &w->repeated_keys))
        return SAVE_WORLD_CUT;
    // The fixed fields above are read without a check of their own; the reader's failed flag
    // covers them here.
    return r->failed ? SAVE_WORLD_CUT : SAVE_WORLD_OK;
}

// ---------------------------------------------------------------------------
// The single file, versions 0 to 2

SaveWorldStatus save_legacy_decode_single(const u8* payload, u64 n, SaveWorld* w)
{
    SaveReader r;
    save_reader_init(&r, payload, n);
    SaveWorldStatus header = save_world_read_header(&r, w);
    if (header != SAVE_WORLD_OK)
        return header;
    if (w->version > 2)
        return SAVE_WORLD_BAD_VERSION;
    // The clock is stored from 1.2 on and the full creature record from 1.1 on, so a 1.1 file has
    // full records but no clock, and a 1.0 file has neither.
    bool clock = w->version == 2 || (w->version == 1 && w->revision >= 2);
    if (clock) {
        w->hour = save_read_u8(&r);
        w->hour_counter = save_read_u8(&r);
    }
    bool full = w->version == 2 || (w->version == 1 && w->revision >= 1);
    if (!save_read_combined_list(&r, full ? SAVE_CREATURE_FULL : SAVE_CREATURE_SHORT, w) || r.failed)
        return SAVE_WORLD_CUT;
    w->creature_axes = CHUNK_AXES_ROTATE;
    // The reader now stands just past the creature list; the chunk records fill the rest of the
    // payload.
    w->chunk_records_at = r.at;
    return SAVE_WORLD_OK;
}

// ---------------------------------------------------------------------------
// Combined creature lists

void save_legacy_split_creatures(const DynArray<MirboRecord>* creatures, ChunkAxes axes,
                                 DynArray<MirboRecord>* mirbos, DynArray<MirboRecord>* mobs, u64* dropped)
{
    for (u64 i = 0; i < creatures->count; i++) {
        MirboRecord m = creatures->items[i];
        // The stored kind must be tested before the next line overwrites it with a drawn one. A
        // draw of 0.5 gives a mob kind 4 (0.5 * 6 + 1) or a mirbo kind 10 (0.5 * 18 + 1).
        bool mob = i == 0 || m.kind > 2;
        m.kind = mob ? (u8)(rand_float() * 6.0f + 1.0f) : (u8)(rand_float() * 18.0f + 1.0f);
        // Tested after the draw, so that a dropped record still uses up its random number and the
        // records behind it get the same kinds either way.
        if (!save_creature_in_world(m, axes)) {
            (*dropped)++;
            continue;
        }
        dyn_array_append(mob ? mobs : mirbos, m);
    }
}

SaveWorldStatus save_world_decode(const u8* payload, u64 n, SaveWorld* out)
{
    SaveReader r;
    save_reader_init(&r, payload, n);
    SaveWorldStatus header = save_world_read_header(&r, out);
    if (header != SAVE_WORLD_OK)
        return header;
    // Tested before the dispatch, so that a version 4 payload of a newer revision does not reach
    // the version 4 decoder. The pair stays in out, where the loader finds it for its message.
    if (save_pair_is_newer(out->version, out->revision))
        return SAVE_WORLD_BAD_VERSION;
    if (out->version == 4)
        return save_world_decode_v4(&r, out);
    if (out->version == 3)
        return save_legacy_decode_world_v3(&r, out);
    return SAVE_WORLD_BAD_VERSION;
}
