// The save files' container and the world file: every file is a 16-byte
// header (payload size N, LZ4 block size L, 0 for a raw payload) and the
// payload as one LZ4 block or raw. Everything read here comes from outside:
// one bounded reader checks every size and count before anything is
// allocated or read, and the decoders turn payloads into plain records
// without touching the world.
#pragma once

#include "base/qb_containers.h"
#include "base/qb_util.h"
#include "net/qb_entity_types.h"
#include "terrain/qb_server_chunk_graph.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_obj_man.h"

static const u64 SAVE_HEADER_BYTES = 16;
// The u32 version and u32 revision that open a chunk or content payload.
static const u64 SAVE_PAIR_BYTES = 8;
// The largest payload a chunk file of one region can hold: its version pair
// and all 8192 chunks.
static const u64 SAVE_CHUNK_PAYLOAD_MAX = SAVE_PAIR_BYTES + (u64)CHUNK_RECORD_BYTES * REGION_CHUNKS;
// A current content payload: its version pair, a mob block of that many mobs
// and an object block of that many objects.
static constexpr u64 save_content_payload_bytes(u64 mobs, u64 objs)
{
    return SAVE_PAIR_BYTES + MOB_BLOCK_HEAD_BYTES + CREATURE_RECORD_BYTES * mobs + OBJ_BLOCK_HEAD_BYTES +
           OBJ_BLOCK_RECORD_BYTES * objs;
}
// The largest payload a content file can hold: a full bucket and a full
// transit list of each kind.
static const u64 SAVE_CONTENT_PAYLOAD_MAX =
    save_content_payload_bytes(2 * MOB_BUCKET_SLOTS, 2 * OBJ_BUCKET_SLOTS);
static const u8 SAVE_MAGIC = 0xCB;
static const u32 SAVE_VERSION = 4;
static const u32 SAVE_REVISION = 5;

// The save folder of the working directory (never created by the server) and
// its world file; the chunk and content files are named by region.
static const char SAVE_FOLDER[] = "save0";
static const char SAVE_WORLD_NAME[] = "mirbo.world";

// "save0/<name>"; the caller frees it.
char* save_folder_path(const char* name);

// The extensions of a region's files: its chunk file, its content file and
// the chunk file of worlds before pair 3.8.
static const char SAVE_CHUNKS_EXT[] = "chunks";
static const char SAVE_CONTENT_EXT[] = "content";
static const char SAVE_OLD_CHUNKS_EXT[] = "region";

// "region_<rx>_<ry>.<ext>" with rx, ry as signed numbers, and the same inside
// "save0/"; the caller frees it.
char* save_region_name(RegionKey key, const char* ext);
char* save_region_path(RegionKey key, const char* ext);

enum SaveRegionFile : u8 {
    SAVE_REGION_FILE_NONE = 0,
    SAVE_REGION_FILE_CHUNKS = 1,
    SAVE_REGION_FILE_CONTENT = 2,
};
// Which region file of the current version the name is, spelled as
// save_region_name spells it, and its key; SAVE_REGION_FILE_NONE (key
// untouched) for any other name.
SaveRegionFile save_region_file_of(const char* name, RegionKey* key);

// Every value a RegionKey can take.
static const u32 SAVE_REGION_KEYS = 65536;

// A set of region keys, one bit per key.
struct SaveKeySet {
    u64 bits[SAVE_REGION_KEYS / 64];
};
// Adds the key; false when it was in the set already.
bool save_key_set_insert(SaveKeySet* set, RegionKey key);
bool save_key_set_contains(const SaveKeySet* set, RegionKey key);

// A set of entity ids (never 0) by open addressing, for telling the ids
// loaded before from new ones.
struct SaveIdSet {
    u32* slots; // 0: empty
    u64 capacity;
    u64 count;
};
// Adds the id; false when it is 0 or was in the set already.
bool save_id_set_insert(SaveIdSet* set, u32 id);
void save_id_set_free(SaveIdSet* set);

// The fixed lines of the save manager's messages.
static const char SAVE_MODULE[] = "qb_server_save_man";
static const int SAVE_LINE_BAD_MAGIC = 72;
static const int SAVE_LINE_BAD_VERSION = 252;
static const int SAVE_LINE_INVALID_CHUNK_FILE = 364;
static const int SAVE_LINE_INVALID_CONTENT_FILE = 425;
static const int SAVE_LINE_SINGLE_BAD_MAGIC = 472;
static const int SAVE_LINE_SINGLE_BAD_VERSION = 624;
static const int SAVE_LINE_PREDICTED = 755;
static const int SAVE_LINE_COMPRESS_WORLD = 759;
static const int SAVE_LINE_COMPRESS_CHUNKS = 825;
static const int SAVE_LINE_COMPRESS_CONTENT = 871;

// "Pair v.r or later": a later version, or the same version and at least
// that revision.
static inline bool save_pair_at_least(u32 version, u32 revision, u32 want_version, u32 want_revision)
{
    return version > want_version || (version == want_version && revision >= want_revision);
}

// A pair newer than the one this build writes: its layout is unknown here,
// so a file of that pair is unusable rather than read as the current one.
static inline bool save_pair_is_newer(u32 version, u32 revision)
{
    return version > SAVE_VERSION || (version == SAVE_VERSION && revision > SAVE_REVISION);
}
static const char SAVE_REASON_NEWER_PAIR[] = "a version newer than this build writes";
// Why a file of a pair newer than this build's cannot be used, the pair
// named for the operator; the caller frees it.
char* save_newer_pair_reason(u32 version, u32 revision);

// ---------------------------------------------------------------------------
// The bounded reader. A read past the end reads nothing, returns zeros and
// marks the reader failed; callers test failed once after a group of reads.

struct SaveReader {
    const u8* data;
    u64 size;
    u64 at;
    u8 failed;
};

void save_reader_init(SaveReader* r, const u8* data, u64 size);
u64 save_reader_left(const SaveReader* r);
// True when count records of record_bytes each fit in the bytes left, checked
// before anything is reserved for them; otherwise marks the reader failed.
bool save_reader_fits(SaveReader* r, u64 count, u64 record_bytes);
u8 save_read_u8(SaveReader* r);
u16 save_read_u16(SaveReader* r);
u32 save_read_u32(SaveReader* r);
u64 save_read_u64(SaveReader* r);

// ---------------------------------------------------------------------------
// Container

struct SaveFileHeader {
    u64 payload_size; // N
    i64 block_size;   // L; 0: the payload follows raw
};

// A file image reused for every file of one kind during a save.
struct SaveBuffer {
    u8* bytes;
    u64 capacity;
};

// Grows to at least n bytes; a failed allocation ends the process.
void save_buffer_reserve(SaveBuffer* b, u64 n);
void save_buffer_free(SaveBuffer* b);

// Packs the payload into the buffer (header and LZ4 block; the raw payload
// with "Failed to compress" at the given line when compression fails) and
// returns the file's size.
u64 save_file_pack(const u8* payload, u64 n, SaveBuffer* file, int compress_fail_line);
// Packs and writes through util_file_write; false (with its line) when the
// file was not written.
bool save_file_write(const char* path, const u8* payload, u64 n, SaveBuffer* file, int compress_fail_line);

// Unpacks a file image into the payload buffer (grown when needed, reused by
// the caller from file to file): null and the payload size in out_n, or the
// reason the file cannot be used. max_payload bounds N for the file kind.
const char* save_file_unpack(const u8* file, u64 size, u64 max_payload, SaveBuffer* payload, u64* out_n);
// The largest file that holds a payload of at most max_payload bytes.
u64 save_file_size_max(u64 max_payload);
enum SaveFileState : u8 {
    SAVE_FILE_USABLE = 0,
    // No such file: the one state in which nothing of the save is there.
    SAVE_FILE_MISSING = 1,
    // There, but it could not be opened or read, or it is a folder: it may
    // hold a whole save file that this run cannot see.
    SAVE_FILE_UNREADABLE = 2,
    // Read, or its type or size refused it unread, and it cannot be used.
    SAVE_FILE_DAMAGED = 3,
};
struct SaveFileLoad {
    SaveFileState state;
    // Null when usable; else why not, static text: "missing", the failing
    // call's strerror text for an unreadable file, what is wrong with a
    // damaged one.
    const char* reason;
};
// Reads the file whole and unpacks it; it is refused unread when it is no
// regular file (checked without blocking) or is larger than
// save_file_size_max (checked before it is read).
SaveFileLoad save_file_load(const char* path, u64 max_payload, SaveBuffer* payload, u64* out_n);
// The same for a region's file of the save folder: read inside the folder the
// lock holds while it is held (UTIL_DIR_LOCKED), so that a run reads the
// world it loaded wherever that folder was moved and never what another
// folder under SAVE_FOLDER's name holds; by save_region_path while none is
// held. The lock is the caller's, or a copy of it that a worker reads by:
// its descriptor must stay open until the read returns. Any thread.
SaveFileLoad save_region_load(const UtilDirLock* folder, RegionKey key, const char* ext, u64 max_payload,
                              SaveBuffer* payload, u64* out_n);

// ---------------------------------------------------------------------------
// The world file

// What a world file of the current version holds, for writing.
struct SaveWorldView {
    u64 tick;
    u64 seed;
    u8 hour;
    u8 hour_counter;
    u32 last_mirbo_id;
    u32 last_mob_id;
    u32 last_obj_id;
    u32 last_zone_id;
    const MirboRecord* mirbos;
    u32 mirbo_count;
    const ZoneRecord* zones;
    u32 zone_count;
    const RegionKey* regions; // the regions flagged modified, in table order
    u32 region_count;
    const RegionKey* buckets; // the mob buckets' regions, in bucket order
    u32 bucket_count;
};

// A zone record: u32 id, u8 type, the 18-byte VoxelBox (the spare u16 of a
// ZoneRecord is not stored).
static const u32 SAVE_ZONE_BYTES = 23;
// A listed RegionKey: a u16 with rx in the low byte; the oldest world files
// spend four bytes on it, rx in the first and ry in the third.
static const u32 SAVE_KEY_BYTES = 2;
static const u32 SAVE_OLD_KEY_BYTES = 4;

// 59 + 16 M + 23 Z + 2 R + 2 B.
u64 save_world_size(const SaveWorldView* w);
// Writes the payload; returns the bytes written.
u64 save_world_encode(const SaveWorldView* w, u8* out);

enum SaveWorldStatus : u8 {
    SAVE_WORLD_OK = 0,
    SAVE_WORLD_BAD_MAGIC = 1,
    SAVE_WORLD_BAD_VERSION = 2,
    SAVE_WORLD_CUT = 3, // a field or count runs past the end
};

// A decoded world file of any version, as plain records.
struct SaveWorld {
    u32 version;
    u32 revision;
    u64 tick;
    u64 seed;
    u8 hour;
    u8 hour_counter;
    u32 last_mirbo_id;
    u32 last_mob_id;
    u32 last_obj_id;
    u32 last_zone_id;
    DynArray<MirboRecord> mirbos;
    // Mobs listed in the world file itself (version 3, revisions 5 to 7).
    DynArray<MirboRecord> mobs;
    // A combined list of old versions, as stored (none dropped yet), not yet
    // split into mirbos and mobs: each kind holds the record's type byte.
    DynArray<MirboRecord> creatures;
    // CHUNK_AXES_ROTATE: the creatures' positions are in the old axes.
    ChunkAxes creature_axes;
    DynArray<ZoneRecord> zones;
    DynArray<RegionKey> regions; // each key once, first listing first
    DynArray<RegionKey> buckets;
    // The single file: where its chunk records start.
    u64 chunk_records_at;
    // Records whose position cannot exist, dropped, and keys listed again.
    u64 dropped_positions;
    u64 repeated_keys;
};

void save_world_init(SaveWorld* w);
void save_world_free(SaveWorld* w);
// A version-4 world file of a revision up to the current one, the reader
// past its version pair. On anything but SAVE_WORLD_OK the records are
// partial.
SaveWorldStatus save_world_decode_v4(SaveReader* r, SaveWorld* w);

// The magic byte, version and revision that open every world payload, the
// single file's too: SAVE_WORLD_CUT when the bytes end first,
// SAVE_WORLD_BAD_MAGIC on another first byte.
SaveWorldStatus save_world_read_header(SaveReader* r, SaveWorld* w);

// Shared by the current and the older decoders.
enum SaveCreatureForm : u8 {
    SAVE_CREATURE_FULL = 0,  // 16 bytes: id, kind, state, facing, position
    SAVE_CREATURE_SHORT = 1, // 15 bytes without the state (0)
};
u64 save_creature_bytes(SaveCreatureForm form);
MirboRecord save_read_creature(SaveReader* r, SaveCreatureForm form);
// Whether the position, turned to the current axes, can exist.
bool save_creature_in_world(const MirboRecord& m, ChunkAxes axes);
// Reads count records (the caller checked that they fit) into an empty list,
// dropping those whose position cannot exist.
void save_read_creatures(SaveReader* r, u64 count, SaveCreatureForm form, DynArray<MirboRecord>* out,
                         u64* dropped);
// Reads a count and that many keys (SAVE_KEY_BYTES or SAVE_OLD_KEY_BYTES) into
// an empty list, each key kept once.
bool save_read_keys(SaveReader* r, u32 key_bytes, DynArray<RegionKey>* out, u64* repeated);

// ---------------------------------------------------------------------------
// Content files: their own version pair, the region's mob block, then (from
// pair 4.2) its object block.

struct SaveContentLayout {
    u32 version;
    u32 revision;
    // The mob block, mob_bytes long, holding mob_count records; a region
    // without a mob bucket stores the count 0 alone (no_mob_bucket set).
    const u8* mobs;
    u8 no_mob_bucket;
    u64 mob_bytes;
    u32 mob_count;
    const u8* objs; // the object block, or null before pair 4.2
    u64 obj_bytes;
    u32 obj_count;
};

// The object record: 15 bytes with the item count from pair 4.3, 14 before.
u64 save_obj_record_bytes(u32 version, u32 revision);
// Finds both blocks and checks their counts against the bytes there before
// either is read: null, or the reason the payload cannot be used (a pair
// newer than the current one among them). A mob
// count of 0 followed by no mask is told from one followed by a mask by the
// object block, which then ends exactly at the payload's end (with a mask it
// cannot: the two ends differ by 2 bytes, never a whole record).
const char* save_content_layout(const u8* payload, u64 n, SaveContentLayout* out);
