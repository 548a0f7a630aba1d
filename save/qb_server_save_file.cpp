/*
 * Turns world state into save file images and file images back into plain records. Writing runs
 * from save_world_encode or a ready payload through save_file_pack, which puts a header before an
 * LZ4 block, to save_file_write. Loading goes the other way: a size-bounded file read, header
 * checks, unpacking into a reusable SaveBuffer, then decoding through a SaveReader whose failed
 * mark sticks. Decoders test a count with save_reader_fits before reserving for it, and the
 * version and revision read first decide which fields follow. Key and id sets beside them tell
 * repeated entries from new ones.
 */
#include "save/qb_server_save_file.h"

#include "base/qb_util.h"
#include "net/qb_network_util.h"
#include "terrain/qb_server_terrain_query.h"

#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

char* save_region_name(RegionKey key, const char* ext)
{
    return util_format("region_%d_%d.%s", chunk_graph_region_x(key), chunk_graph_region_y(key), ext);
}

char* save_folder_path(const char* name)
{
    return util_format("%s/%s", SAVE_FOLDER, name);
}

char* save_region_path(RegionKey key, const char* ext)
{
    char* name = save_region_name(key, ext);
    char* path = save_folder_path(name);
    free(name);
    return path;
}

SaveRegionFile save_region_file_of(const char* name, RegionKey* key)
{
    int rx = 0;
    int ry = 0;
    int end = 0;
    // sscanf does not count %n in its result, so 2 proves just the two numbers; end stays 0 unless
    // the dot after them matched too.
    if (sscanf(name, "region_%d_%d.%n", &rx, &ry, &end) != 2 || end == 0)
        return SAVE_REGION_FILE_NONE;
    // The narrowing to i8 below would turn 128 into -128, so numbers outside a signed byte are
    // turned away first.
    if (rx < -128 || rx > 127 || ry < -128 || ry > 127)
        return SAVE_REGION_FILE_NONE;
    const char* ext = name + end;
    SaveRegionFile kind = strcmp(ext, SAVE_CHUNKS_EXT) == 0    ? SAVE_REGION_FILE_CHUNKS
                          : strcmp(ext, SAVE_CONTENT_EXT) == 0 ? SAVE_REGION_FILE_CONTENT
                                                               : SAVE_REGION_FILE_NONE;
    if (kind == SAVE_REGION_FILE_NONE)
        return kind;
    // Only the writer's own spelling: no sign, zeros or spaces of its own.
    RegionKey parsed = chunk_graph_region_key_xy((i8)rx, (i8)ry);
    // Printing the parsed key again and comparing settles the spelling: "region_+1_02.chunks"
    // parses as 1 and 2, prints as "region_1_2.chunks" and is refused.
    char* canonical = save_region_name(parsed, ext);
    bool same = strcmp(canonical, name) == 0;
    free(canonical);
    if (!same)
        return SAVE_REGION_FILE_NONE;
    *key = parsed;
    return kind;
}

bool save_key_set_insert(SaveKeySet* set, RegionKey key)
{
    if (save_key_set_contains(set, key))
        return false;
    // Key 200 is bit 8 of word 3 (200 / 64 = 3, 200 % 64 = 8). The words cover every RegionKey
    // value, so no range check is needed.
    set->bits[key / 64] |= 1ull << (key % 64);
    return true;
}

bool save_key_set_contains(const SaveKeySet* set, RegionKey key)
{
    return (set->bits[key / 64] >> (key % 64)) & 1;
}

// The shift binds tighter than the mask: the product's upper 32 bits are taken, then cut to the
// table. Id 1 with capacity 64 gives 0x9E3779B9 & 63 = slot 57.
static u64 save_id_slot(u32 id, u64 capacity)
{
    // Fibonacci hashing; the capacity is a power of two.
    return ((u64)id * 0x9E3779B97F4A7C15ull) >> 32 & (capacity - 1);
}

// Linear probing that wraps at the table's end. It neither looks for the id nor counts it, so the
// id must be new to the table and a free slot must exist; save_id_set_grow, moving distinct ids
// into a larger table, meets both.
static void save_id_set_place(u32* slots, u64 capacity, u32 id)
{
    u64 at = save_id_slot(id, capacity);
    while (slots[at] != 0)
        at = (at + 1) & (capacity - 1);
    slots[at] = id;
}

static void save_id_set_grow(SaveIdSet* set)
{
    // Doubling from 64 keeps the capacity a power of two, which the masks in the probing rely on.
    u64 capacity = set->capacity ? set->capacity * 2 : 64;
    u32* slots = (u32*)calloc(capacity, sizeof(u32));
    if (!slots)
        exit(1);
    // A slot depends on the capacity, so ids are placed anew rather than copied across. The count
    // stays as it is.
    for (u64 i = 0; i < set->capacity; i++)
        if (set->slots[i] != 0)
            save_id_set_place(slots, capacity, set->slots[i]);
    free(set->slots);
    set->slots = slots;
    set->capacity = capacity;
}

bool save_id_set_insert(SaveIdSet* set, u32 id)
{
    // 0 marks an empty slot, so it cannot be stored as an id.
    if (id == 0)
        return false;
    // Keeps the table at most half full, so the probe below always meets an empty slot and ends.
    // With capacity 64 the 33rd id grows it first (2 * 33 > 64); a zeroed set grows on its first
    // insert.
    if (2 * (set->count + 1) > set->capacity)
        save_id_set_grow(set);
    u64 at = save_id_slot(id, set->capacity);
    for (; set->slots[at] != 0; at = (at + 1) & (set->capacity - 1))
        if (set->slots[at] == id)
            return false;
    set->slots[at] = id;
    set->count++;
    return true;
}

void save_id_set_free(SaveIdSet* set)
{
    // The reset leaves an empty set that can be filled again, its next insert allocating a new
    // table.
    free(set->slots);
    *set = SaveIdSet{};
}

// ---------------------------------------------------------------------------
// The bounded reader

void save_reader_init(SaveReader* r, const u8* data, u64 size)
{
    // The bytes are borrowed, not copied: they must outlive the reader and any pointer taken from
    // it.
    r->data = data;
    r->size = size;
    r->at = 0;
    r->failed = 0;
}

u64 save_reader_left(const SaveReader* r)
{
    // Relies on at never passing size, else the difference would wrap to a huge number. Code that
    // moves at by hand must check the bytes first.
    return r->size - r->at;
}

// True when n more bytes are there; otherwise marks the reader failed.
static bool save_reader_has(SaveReader* r, u64 n)
{
    // A failure sticks: with 3 bytes left a u32 read fails, and a u8 read after it returns 0 as
    // well although a byte is there. That is what lets callers test failed once per group.
    if (!r->failed && n <= save_reader_left(r))
        return true;
    r->failed = 1;
    return false;
}

// With 100 bytes left and 23-byte records, 100 / 23 = 4, so a count of 5 fails. Records of 0 bytes
// pass without dividing. The reader does not move.
bool save_reader_fits(SaveReader* r, u64 count, u64 record_bytes)
{
    // Division, so that a huge count cannot wrap the product.
    if (!r->failed && (record_bytes == 0 || count <= save_reader_left(r) / record_bytes))
        return true;
    r->failed = 1;
    return false;
}

// The position of the record at the reader, and the reader past it.
static const u8* save_read_bytes(SaveReader* r, u64 n)
{
    // On failure the position stays where it was and the null tells the typed reads to return
    // zeros.
    if (!save_reader_has(r, n))
        return nullptr;
    const u8* at = r->data + r->at;
    r->at += n;
    return at;
}

u8 save_read_u8(SaveReader* r)
{
    const u8* at = save_read_bytes(r, 1);
    return at ? at[0] : 0;
}

u16 save_read_u16(SaveReader* r)
{
    u16 v = 0;
    if (const u8* at = save_read_bytes(r, 2))
        netutil_read_u16(&v, at);
    return v;
}

u32 save_read_u32(SaveReader* r)
{
    u32 v = 0;
    if (const u8* at = save_read_bytes(r, 4))
        netutil_read_u32(&v, at);
    return v;
}

u64 save_read_u64(SaveReader* r)
{
    const u8* at = save_read_bytes(r, 8);
    u64 v = 0;
    // Little-endian: byte i lands at bit 8 * i. A null at skips the loop and leaves 0.
    for (u32 i = 0; at && i < 8; i++)
        v |= (u64)at[i] << (8 * i);
    return v;
}

// With the save files' fix-up: a chunk z and voxel z both at or below 0 mean
// the top of the world.
static VoxelPos save_read_voxel_pos(SaveReader* r)
{
    VoxelPos v = {};
    if (const u8* at = save_read_bytes(r, netutil_voxel_pos_size()))
        netutil_read_voxel_pos_fixup(&v, at);
    return v;
}

static VoxelBox save_read_voxel_box(SaveReader* r)
{
    VoxelBox v = {};
    if (const u8* at = save_read_bytes(r, netutil_voxel_box_size()))
        netutil_read_voxel_box(&v, at);
    return v;
}

// ---------------------------------------------------------------------------
// Container

void save_buffer_reserve(SaveBuffer* b, u64 n)
{
    // A large enough buffer is kept with its old bytes in it, so readers must go by the payload
    // size, not by the capacity.
    if (b->bytes && b->capacity >= n)
        return;
    // The old contents are not carried over: reserve before writing, and drop pointers into the
    // buffer when it may grow.
    free(b->bytes);
    // A region's chunk payload is written whole by every save and load.
    b->bytes = (u8*)util_alloc_large(n);
    if (!b->bytes)
        exit(1);
    b->capacity = n;
}

void save_buffer_free(SaveBuffer* b)
{
    free(b->bytes);
    b->bytes = nullptr;
    b->capacity = 0;
}

static void save_write_header(u64 n, i64 block, u8* out)
{
    for (u32 i = 0; i < 8; i++) {
        out[i] = (u8)(n >> (8 * i));
        out[8 + i] = (u8)((u64)block >> (8 * i));
    }
}

static SaveFileHeader save_read_header(const u8* in)
{
    u64 n = 0;
    u64 block = 0;
    for (u32 i = 0; i < 8; i++) {
        n |= (u64)in[i] << (8 * i);
        block |= (u64)in[8 + i] << (8 * i);
    }
    // A stored block size with its top bit set comes back negative here, which save_check_header
    // refuses.
    return SaveFileHeader{n, (i64)block};
}

u64 save_file_pack(const u8* payload, u64 n, SaveBuffer* file, int compress_fail_line)
{
    // A payload beyond LZ4's input limit gets bound 0, which skips compression and takes the raw
    // path below; the test also keeps the cast to int in range.
    u64 bound = n <= LZ4_MAX_INPUT_SIZE ? (u64)LZ4_compressBound((int)n) : 0;
    // Room for the larger of the two outcomes, as the raw fallback reuses this buffer. For n =
    // 1000 the bound is 1000 + 3 + 16 = 1019, so 1035 bytes are reserved.
    save_buffer_reserve(file, SAVE_HEADER_BYTES + (bound > n ? bound : n));
    int block = 0;
    if (bound > 0)
        block = LZ4_compress_default((const char*)payload, (char*)file->bytes + SAVE_HEADER_BYTES, (int)n,
                                     (int)bound);
    if (block < 1) {
        UTIL_ERROR_AT(SAVE_MODULE, compress_fail_line, "Failed to compress");
        // Block size 0 is what tells the reader that the payload follows raw.
        save_write_header(n, 0, file->bytes);
        memcpy(file->bytes + SAVE_HEADER_BYTES, payload, n);
        return SAVE_HEADER_BYTES + n;
    }
    save_write_header(n, block, file->bytes);
    return SAVE_HEADER_BYTES + (u64)block;
}

bool save_file_write(const char* path, const u8* payload, u64 n, SaveBuffer* file, int compress_fail_line)
{
    u64 size = save_file_pack(payload, n, file, compress_fail_line);
    return util_file_write(path, file->bytes, size);
}

// Every size is checked before the payload is allocated: a tiny file cannot
// make the reader reserve gigabytes.
static const char* save_check_header(SaveFileHeader h, u64 size, u64 max_payload)
{
    // Needs size to be at least SAVE_HEADER_BYTES, which save_file_unpack checks before calling;
    // otherwise this would wrap.
    u64 body = size - SAVE_HEADER_BYTES;
    if (h.block_size < 0)
        return "negative block size";
    // The LZ4 limit applies whatever max_payload is, since the size is passed to LZ4 as an int
    // further on.
    if (h.payload_size > max_payload || h.payload_size > LZ4_MAX_INPUT_SIZE)
        return "payload size beyond the limit";
    // A raw payload may end before the file does; the bytes after it are ignored.
    if (h.block_size == 0)
        return h.payload_size <= body ? nullptr : "payload past the end of the file";
    // Not negative at this point, so the cast keeps the value. A 10-byte block then admits a
    // payload of at most 255 * 10 + 16 = 2566 bytes.
    u64 block = (u64)h.block_size;
    if (block > body)
        return "block past the end of the file";
    // An LZ4 block expands at most 255 to 1.
    if (h.payload_size > 255 * block + 16)
        return "payload size beyond what the block can hold";
    // This also keeps the block size within an int for LZ4_decompress_safe.
    if (block > (u64)LZ4_compressBound((int)h.payload_size))
        return "block larger than its payload can compress to";
    return nullptr;
}

// Sets out_n on success alone. After a block that fails to unpack, the payload buffer may already
// be partly overwritten, so its former contents are lost too.
const char* save_file_unpack(const u8* file, u64 size, u64 max_payload, SaveBuffer* payload, u64* out_n)
{
    if (size < SAVE_HEADER_BYTES)
        return "header cut";
    SaveFileHeader h = save_read_header(file);
    if (const char* reason = save_check_header(h, size, max_payload))
        return reason;
    save_buffer_reserve(payload, h.payload_size);
    const u8* body = file + SAVE_HEADER_BYTES;
    if (h.block_size == 0) {
        memcpy(payload->bytes, body, h.payload_size);
    } else {
        int got = LZ4_decompress_safe((const char*)body, (char*)payload->bytes, (int)h.block_size,
                                      (int)h.payload_size);
        // A shorter result is refused as well: the buffer is reused, and its tail would still hold
        // bytes of an earlier payload.
        if (got < 0 || (u64)got != h.payload_size)
            return "block does not unpack to the payload size";
    }
    *out_n = h.payload_size;
    return nullptr;
}

u64 save_file_size_max(u64 max_payload)
{
    // The same cap that save_check_header applies, which keeps the cast to int in range. The
    // compress bound exceeds the payload size, so a raw file of that payload fits within the
    // result too.
    u64 payload = max_payload < LZ4_MAX_INPUT_SIZE ? max_payload : LZ4_MAX_INPUT_SIZE;
    return SAVE_HEADER_BYTES + (u64)LZ4_compressBound((int)payload);
}

// What a read that did not succeed says of the save file.
static SaveFileLoad save_file_read_failure(UtilReadResult read)
{
    switch (read.status) {
    case UTIL_READ_MISSING:
        return {SAVE_FILE_MISSING, "missing"};
    case UTIL_READ_TOO_LARGE:
        return {SAVE_FILE_DAMAGED, "larger than a file of its kind can be"};
    case UTIL_READ_NOT_REGULAR:
        // A folder is refused as unreadable; a FIFO or device is no save file.
        return {read.error != 0 ? SAVE_FILE_UNREADABLE : SAVE_FILE_DAMAGED, util_read_failure_text(read)};
    // Nothing is known of the contents after such a failure, so the file counts as unreadable, not
    // as damaged.
    default:
        return {SAVE_FILE_UNREADABLE, util_read_failure_text(read)};
    }
}

static SaveFileLoad save_file_load_at(int dir_fd, const char* name, u64 max_payload, SaveBuffer* payload,
                                      u64* out_n)
{
    u8* file = nullptr;
    u64 size = 0;
    UtilReadResult read =
        util_file_read_bounded_at(dir_fd, name, save_file_size_max(max_payload), &file, &size);
    if (read.status != UTIL_READ_OK)
        return save_file_read_failure(read);
    const char* reason = save_file_unpack(file, size, max_payload, payload, out_n);
    // The payload was unpacked into its own buffer and the reasons are static text, so neither
    // depends on the file image.
    free(file);
    return {reason ? SAVE_FILE_DAMAGED : SAVE_FILE_USABLE, reason};
}

SaveFileLoad save_file_load(const char* path, u64 max_payload, SaveBuffer* payload, u64* out_n)
{
    // With AT_FDCWD a relative path is resolved against the working directory.
    return save_file_load_at(AT_FDCWD, path, max_payload, payload, out_n);
}

SaveFileLoad save_region_load(const UtilDirLock* folder, RegionKey key, const char* ext, u64 max_payload,
                              SaveBuffer* payload, u64* out_n)
{
    bool held = folder->status == UTIL_DIR_LOCKED;
    // Name and directory must switch together: a bare name goes with the held folder's descriptor,
    // a path that includes the folder with AT_FDCWD.
    char* name = held ? save_region_name(key, ext) : save_region_path(key, ext);
    SaveFileLoad loaded = save_file_load_at(held ? folder->fd : AT_FDCWD, name, max_payload, payload, out_n);
    free(name);
    return loaded;
}

// ---------------------------------------------------------------------------
// The world file

u64 save_world_size(const SaveWorldView* w)
{
    // The fixed 59 are magic 1, version and revision 8, tick and seed 16, the two hour bytes 2,
    // four last ids 16 and four counts 16. One mirbo, one zone, two regions and three buckets make
    // 59 + 16 + 23 + 4 + 6 = 108. A field added to save_world_encode must be added here.
    return 59 + CREATURE_RECORD_BYTES * w->mirbo_count + (u64)SAVE_ZONE_BYTES * w->zone_count +
           SAVE_KEY_BYTES * (u64)w->region_count + SAVE_KEY_BYTES * (u64)w->bucket_count;
}

static u32 save_write_zone(const ZoneRecord& z, u8* out)
{
    u32 at = netutil_write_u32(z.id, out);
    out[at++] = z.type;
    return at + netutil_write_voxel_box(z.box, out + at);
}

// A u32 count, then two bytes per key: three keys take 4 + 6 = 10 bytes. save_read_keys reads this
// form back.
static u32 save_write_keys(const RegionKey* keys, u32 count, u8* out)
{
    u32 at = netutil_write_u32(count, out);
    for (u32 i = 0; i < count; i++)
        at += netutil_write_u16(keys[i], out + at);
    return at;
}

// out must have room for save_world_size bytes. The field order is the file format:
// save_world_read_header and save_world_decode_v4 read the same sequence, so a change here needs
// one there and a new revision.
u64 save_world_encode(const SaveWorldView* w, u8* out)
{
    u64 at = 0;
    out[at++] = SAVE_MAGIC;
    at += netutil_write_u32(SAVE_VERSION, out + at);
    at += netutil_write_u32(SAVE_REVISION, out + at);
    at += netutil_write_u64(w->tick, out + at);
    at += netutil_write_u64(w->seed, out + at);
    out[at++] = w->hour;
    out[at++] = w->hour_counter;
    at += netutil_write_u32(w->last_mirbo_id, out + at);
    at += netutil_write_u32(w->last_mob_id, out + at);
    at += netutil_write_u32(w->last_obj_id, out + at);
    at += netutil_write_u32(w->last_zone_id, out + at);
    at += netutil_write_u32(w->mirbo_count, out + at);
    for (u32 i = 0; i < w->mirbo_count; i++)
        at += mob_man_write_creature(w->mirbos[i], out + at);
    at += netutil_write_u32(w->zone_count, out + at);
    for (u32 i = 0; i < w->zone_count; i++)
        at += save_write_zone(w->zones[i], out + at);
    at += save_write_keys(w->regions, w->region_count, out + at);
    at += save_write_keys(w->buckets, w->bucket_count, out + at);
    return at;
}

void save_world_init(SaveWorld* w)
{
    // Zeroed lists are empty ones. Calling this on a world that still owns lists would leak them;
    // save_world_free comes first.
    memset(w, 0, sizeof(*w));
}

void save_world_free(SaveWorld* w)
{
    dyn_array_free(&w->mirbos);
    dyn_array_free(&w->mobs);
    dyn_array_free(&w->creatures);
    dyn_array_free(&w->zones);
    dyn_array_free(&w->regions);
    dyn_array_free(&w->buckets);
}

u64 save_creature_bytes(SaveCreatureForm form)
{
    return form == SAVE_CREATURE_FULL ? CREATURE_RECORD_BYTES : CREATURE_RECORD_BYTES - 1;
}

// Fields are read in stored order. The short form goes from kind straight to facing and leaves
// state 0. A record cut short yields zeros and a failed reader, not an error from here.
MirboRecord save_read_creature(SaveReader* r, SaveCreatureForm form)
{
    MirboRecord m = {};
    m.id = save_read_u32(r);
    m.kind = save_read_u8(r);
    if (form == SAVE_CREATURE_FULL)
        m.state = save_read_u8(r);
    m.facing = save_read_u8(r);
    m.pos = save_read_voxel_pos(r);
    return m;
}

bool save_creature_in_world(const MirboRecord& m, ChunkAxes axes)
{
    // The world's bounds are tested in the current axes, so an old position is turned first; the
    // record itself keeps its stored position.
    return chunk_graph_voxel_in_world(axes == CHUNK_AXES_ROTATE ? voxel_pos_turn_axes(m.pos) : m.pos);
}

void save_read_creatures(SaveReader* r, u64 count, SaveCreatureForm form, DynArray<MirboRecord>* out,
                         u64* dropped)
{
    dyn_array_reserve(out, count);
    for (u64 i = 0; i < count; i++) {
        // The record is read whole before it is judged, so a dropped one still moves the reader to
        // the next. Five records with two outside the world append three and add 2 to dropped.
        // Positions must already be in the current axes.
        MirboRecord m = save_read_creature(r, form);
        if (save_creature_in_world(m, CHUNK_AXES_Z_UP))
            dyn_array_append(out, m);
        else
            (*dropped)++;
    }
}

bool save_read_keys(SaveReader* r, u32 key_bytes, DynArray<RegionKey>* out, u64* repeated)
{
    u32 count = save_read_u32(r);
    if (!save_reader_fits(r, count, key_bytes))
        return false;
    // A fresh set per list: a key in both the regions and the buckets is no repeat, though both
    // lists add to the same counter.
    SaveKeySet seen = {};
    dyn_array_reserve(out, count);
    for (u32 i = 0; i < count; i++) {
        // Cannot be null, because save_reader_fits covered all count records above. In the old
        // form the bytes 5, 0, 2, 0 give key 0x0205: rx 5, ry 2.
        const u8* at = save_read_bytes(r, key_bytes);
        // The oldest keys are four bytes: rx in the first, ry in the third.
        RegionKey key =
            key_bytes == SAVE_KEY_BYTES ? (RegionKey)(at[0] | at[1] << 8) : (RegionKey)(at[0] | at[2] << 8);
        if (save_key_set_insert(&seen, key))
            dyn_array_append(out, key);
        else
            (*repeated)++;
    }
    return true;
}

static void save_read_zones(SaveReader* r, u32 count, DynArray<ZoneRecord>* out)
{
    // The caller must have checked that count zones fit; there is no check here.
    dyn_array_reserve(out, count);
    for (u32 i = 0; i < count; i++) {
        ZoneRecord z = {};
        z.id = save_read_u32(r);
        z.type = save_read_u8(r);
        z.box = save_read_voxel_box(r);
        dyn_array_append(out, z);
    }
}

// Version 4: the tick from revision 4, the last zone id and the zones from
// revision 5.
SaveWorldStatus save_world_decode_v4(SaveReader* r, SaveWorld* w)
{
    // Fields that an older revision lacks keep what w held, so w must come from save_world_init
    // and its revision from save_world_read_header.
    if (w->revision >= 4)
        w->tick = save_read_u64(r);
    w->seed = save_read_u64(r);
    w->hour = save_read_u8(r);
    w->hour_counter = save_read_u8(r);
    w->last_mirbo_id = save_read_u32(r);
    w->last_mob_id = save_read_u32(r);
    w->last_obj_id = save_read_u32(r);
    if (w->revision >= 5)
        w->last_zone_id = save_read_u32(r);
    u32 mirbos = save_read_u32(r);
    // Also reports a cut in any field above: the failed reader returned 0 for the count, and
    // save_reader_fits refuses a failed reader even then.
    if (!save_reader_fits(r, mirbos, CREATURE_RECORD_BYTES))
        return SAVE_WORLD_CUT;
    save_read_creatures(r, mirbos, SAVE_CREATURE_FULL, &w->mirbos, &w->dropped_positions);
    if (w->revision >= 5) {
        u32 zones = save_read_u32(r);
        if (!save_reader_fits(r, zones, SAVE_ZONE_BYTES))
            return SAVE_WORLD_CUT;
        save_read_zones(r, zones, &w->zones);
    }
    // The lists are read left to right, and a cut in the regions stops before the buckets.
    if (!save_read_keys(r, SAVE_KEY_BYTES, &w->regions, &w->repeated_keys) ||
        !save_read_keys(r, SAVE_KEY_BYTES, &w->buckets, &w->repeated_keys))
        return SAVE_WORLD_CUT;
    return r->failed ? SAVE_WORLD_CUT : SAVE_WORLD_OK;
}

SaveWorldStatus save_world_read_header(SaveReader* r, SaveWorld* w)
{
    // An empty payload reads as 0, which is not the magic, so failed separates a cut file from a
    // wrong first byte. Whether the version can be decoded is left to the caller.
    if (save_read_u8(r) != SAVE_MAGIC)
        return r->failed ? SAVE_WORLD_CUT : SAVE_WORLD_BAD_MAGIC;
    w->version = save_read_u32(r);
    w->revision = save_read_u32(r);
    return r->failed ? SAVE_WORLD_CUT : SAVE_WORLD_OK;
}

// ---------------------------------------------------------------------------
// Content files

u64 save_obj_record_bytes(u32 version, u32 revision)
{
    return save_pair_at_least(version, revision, 4, 3) ? OBJ_BLOCK_RECORD_BYTES : OBJ_BLOCK_RECORD_BYTES - 1;
}

// The object block at the offset; null, or the reason it cannot be used.
static const char* save_content_object_block(SaveContentLayout* out, const u8* payload, u64 n, u64 at)
{
    SaveReader r;
    save_reader_init(&r, payload, n);
    r.at = at;
    // Points into the payload, so the layout holds just as long as that buffer is neither freed
    // nor refilled.
    out->objs = payload + at;
    out->obj_count = save_read_u32(&r);
    u64 record = save_obj_record_bytes(out->version, out->revision);
    if (!save_reader_fits(&r, out->obj_count, record))
        return "object block past the end";
    out->obj_bytes = OBJ_BLOCK_HEAD_BYTES + record * out->obj_count;
    return nullptr;
}

// After a mob count of 0 at offset 8: whether an object block right after
// the count ends exactly at the payload's end.
static bool save_content_without_mob_bucket(const SaveContentLayout* c, const u8* payload, u64 n)
{
    u64 at = SAVE_PAIR_BYTES + MOB_BLOCK_COUNT_BYTES;
    if (n < at + OBJ_BLOCK_HEAD_BYTES)
        return false;
    u32 objs = 0;
    netutil_read_u32(&objs, payload + at);
    u64 record = save_obj_record_bytes(c->version, c->revision);
    // The length check above keeps the subtraction from wrapping. Two 15-byte objects without a
    // mask make 8 + 4 + 4 + 30 = 46 bytes; with a mask the payload is 48, and the 32 bytes then
    // left are no multiple of 15.
    return n - at - OBJ_BLOCK_HEAD_BYTES == record * (u64)objs;
}

const char* save_content_layout(const u8* payload, u64 n, SaveContentLayout* out)
{
    // Zeroing is what leaves objs null and its counts 0 for pairs before 4.2, which return without
    // an object block.
    memset(out, 0, sizeof(*out));
    SaveReader r;
    save_reader_init(&r, payload, n);
    out->version = save_read_u32(&r);
    out->revision = save_read_u32(&r);
    if (r.failed)
        return "version pair cut";
    // Version and revision are already in out at this refusal, ready for save_newer_pair_reason.
    // The test must come before any block is located, as a newer layout is unknown.
    if (save_pair_is_newer(out->version, out->revision))
        return SAVE_REASON_NEWER_PAIR;
    // From pair 4.2 the count comes first, the spawned-sector mask second.
    out->mobs = payload + r.at;
    if (save_pair_at_least(out->version, out->revision, 4, 2)) {
        out->mob_count = save_read_u32(&r);
        // The form is ambiguous just for a count of 0. The reader stands right after the count
        // here, where the object block starts if there is no mask.
        if (out->mob_count == 0 && save_content_without_mob_bucket(out, payload, n)) {
            out->no_mob_bucket = 1;
            out->mob_bytes = MOB_BLOCK_COUNT_BYTES;
            return save_content_object_block(out, payload, n, r.at);
        }
        // The mask is stepped over, not kept; it stays reachable through mobs, which points at the
        // head of the block.
        save_read_u16(&r);
    } else {
        save_read_u16(&r);
        out->mob_count = save_read_u32(&r);
    }
    // A cut count or mask is caught here as well, since a failed reader fits nothing.
    if (!save_reader_fits(&r, out->mob_count, CREATURE_RECORD_BYTES))
        return "mob block past the end";
    out->mob_bytes = MOB_BLOCK_HEAD_BYTES + CREATURE_RECORD_BYTES * out->mob_count;
    // The records are skipped unread, which the check above allows. With 3 mobs the object block
    // starts at 8 + 6 + 48 = 62.
    r.at += CREATURE_RECORD_BYTES * out->mob_count;
    if (!save_pair_at_least(out->version, out->revision, 4, 2))
        return nullptr;
    return save_content_object_block(out, payload, n, r.at);
}

char* save_newer_pair_reason(u32 version, u32 revision)
{
    // For pair 4.6 this gives "version 4.6, newer than 4.5 which this build writes". Unlike the
    // static SAVE_REASON_NEWER_PAIR it is allocated.
    return util_format("version %u.%u, newer than %u.%u which this build writes", version, revision,
                       SAVE_VERSION, SAVE_REVISION);
}
