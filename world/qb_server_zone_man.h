// The zones that players draw: boxes of voxels with a type whose meaning
// belongs to the clients. The server creates and deletes them on request,
// saves them in the world file and sends the whole list to a joining player.
// Model thread only (the main thread while the world is initialised).
#pragma once

#include "base/qb_containers.h"
#include "net/qb_entity_types.h"

// The live zones are listed in one packet and one world file count.
static const u64 ZONE_LIVE_MAX = 65536;

struct ZoneSlot {
    u32 id;
    u32 record;
};

struct ZoneMan {
    // The highest id handed out; saved in the world file, so ids are never
    // reused.
    u32 last_id;
    // Records are changed only through the operations below, which keep the
    // index.
    DynArray<ZoneRecord> zones;
    // Open addressing from id (0: a free slot) to the record's index, so
    // that a lookup costs the same with 65,536 zones as with one; a power of
    // two of slots, at most half of them used.
    ZoneSlot* index;
    u64 index_slots;
};

void zone_man_init(ZoneMan* zm);
void zone_man_free(ZoneMan* zm);

// A new zone {last id + 1, type, box, spare 0}, appended as the last record;
// returns its id. At the zone limit, or when the last id has reached its
// maximum, nothing is created: a line ("zone limit reached") and 0 (never an
// id).
u32 zone_man_create(ZoneMan* zm, u8 type, VoxelBox box);
// Appends a loaded record as it is (its spare set to 0); refused like a
// create at the zone limit. The last id is the loader's to restore. Of
// records with the same id (a damaged file) lookups find the first.
bool zone_man_add(ZoneMan* zm, ZoneRecord record);
// The index of the zone, or -1 ("Could not find zone id" reported).
i32 zone_man_find(const ZoneMan* zm, u32 id);
// The index of the zone, or -1 without a message.
i32 zone_man_index_of(const ZoneMan* zm, u32 id);
// The last zone takes the removed one's place (order is not kept); false when
// the id is not live.
bool zone_man_remove(ZoneMan* zm, u32 id);
