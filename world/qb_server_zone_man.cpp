#include "world/qb_server_zone_man.h"

#include "base/qb_util.h"

#include <cstdlib>

static const u64 ZONE_RESERVE = 100;
static const u64 ZONE_FIRST_SLOTS = 256;

void zone_man_init(ZoneMan* zm)
{
    zm->last_id = 0;
    zm->zones = {};
    dyn_array_reserve(&zm->zones, ZONE_RESERVE);
    zm->index = nullptr;
    zm->index_slots = 0;
}

void zone_man_free(ZoneMan* zm)
{
    dyn_array_free(&zm->zones);
    free(zm->index);
    zm->index = nullptr;
    zm->index_slots = 0;
}

// ---------------------------------------------------------------------------
// The id index

static u64 zone_slot_home(const ZoneMan* zm, u32 id)
{
    return ((u64)id * 0x9E3779B97F4A7C15ull >> 32) & (zm->index_slots - 1);
}

// The slot holding the id, or the free slot where it would go.
static ZoneSlot* zone_slot_of(const ZoneMan* zm, u32 id)
{
    u64 i = zone_slot_home(zm, id);
    while (zm->index[i].id != 0 && zm->index[i].id != id)
        i = (i + 1) & (zm->index_slots - 1);
    return &zm->index[i];
}

static void zone_index_rebuild(ZoneMan* zm, u64 slots)
{
    free(zm->index);
    zm->index = (ZoneSlot*)calloc(slots, sizeof(ZoneSlot));
    if (!zm->index)
        exit(1);
    zm->index_slots = slots;
    for (u64 r = 0; r < zm->zones.count; r++) {
        ZoneSlot* slot = zone_slot_of(zm, zm->zones.items[r].id);
        if (slot->id == 0)
            *slot = ZoneSlot{zm->zones.items[r].id, (u32)r};
    }
}

// Indexes the last record, unless its id is indexed already.
static void zone_index_last(ZoneMan* zm)
{
    if (zm->zones.count * 2 > zm->index_slots)
        zone_index_rebuild(zm, zm->index_slots ? zm->index_slots * 2 : ZONE_FIRST_SLOTS);
    u64 r = zm->zones.count - 1;
    ZoneSlot* slot = zone_slot_of(zm, zm->zones.items[r].id);
    if (slot->id == 0)
        *slot = ZoneSlot{zm->zones.items[r].id, (u32)r};
}

// Empties the slot and moves up the entries after it that would no longer be
// found past the gap.
static void zone_index_erase(ZoneMan* zm, ZoneSlot* slot)
{
    u64 mask = zm->index_slots - 1;
    u64 gap = (u64)(slot - zm->index);
    for (u64 i = (gap + 1) & mask; zm->index[i].id != 0; i = (i + 1) & mask) {
        u64 home = zone_slot_home(zm, zm->index[i].id);
        // The entry may fill the gap when its home does not lie after the
        // gap on the way to it.
        bool stays = gap <= i ? gap < home && home <= i : gap < home || home <= i;
        if (stays)
            continue;
        zm->index[gap] = zm->index[i];
        gap = i;
    }
    zm->index[gap] = ZoneSlot{};
}

static bool zone_man_has_room(const ZoneMan* zm)
{
    if (zm->zones.count < ZONE_LIVE_MAX)
        return true;
    UTIL_ERROR("qb_server_zone_man", "zone limit reached");
    return false;
}

u32 zone_man_create(ZoneMan* zm, u8 type, VoxelBox box)
{
    if (!zone_man_has_room(zm))
        return 0;
    u32 id = entity_next_id(zm->last_id);
    if (id == 0) {
        UTIL_ERROR("qb_server_zone_man", "the last zone id is taken: no zone created");
        return 0;
    }
    zm->last_id = id;
    ZoneRecord record = {};
    record.id = id;
    record.type = type;
    record.box = box;
    dyn_array_append(&zm->zones, record);
    zone_index_last(zm);
    return record.id;
}

bool zone_man_add(ZoneMan* zm, ZoneRecord record)
{
    if (!zone_man_has_room(zm))
        return false;
    record.spare = 0;
    dyn_array_append(&zm->zones, record);
    zone_index_last(zm);
    return true;
}

i32 zone_man_index_of(const ZoneMan* zm, u32 id)
{
    if (id == 0 || zm->index_slots == 0)
        return -1;
    const ZoneSlot* slot = zone_slot_of(zm, id);
    return slot->id == id ? (i32)slot->record : -1;
}

i32 zone_man_find(const ZoneMan* zm, u32 id)
{
    i32 index = zone_man_index_of(zm, id);
    if (index < 0)
        UTIL_ERROR_AT("qb_server_zone_man", 25, "Could not find zone id");
    return index;
}

bool zone_man_remove(ZoneMan* zm, u32 id)
{
    i32 index = zone_man_index_of(zm, id);
    if (index < 0)
        return false;
    zone_index_erase(zm, zone_slot_of(zm, id));
    u64 last = zm->zones.count - 1;
    ZoneSlot* moved = zone_slot_of(zm, zm->zones.items[last].id);
    // The last record takes the gap; its slot follows unless it is a
    // duplicate of an id indexed elsewhere.
    if (moved->id != 0 && moved->record == last)
        moved->record = (u32)index;
    zm->zones.items[index] = zm->zones.items[last];
    zm->zones.count--;
    return true;
}
