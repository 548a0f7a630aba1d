#include "world/qb_server_zone_man.h"

#include "base/qb_util.h"

static const u64 ZONE_RESERVE = 100;

void zone_man_init(ZoneMan* zm)
{
    zm->last_id = 0;
    zm->zones = {};
    dyn_array_reserve(&zm->zones, ZONE_RESERVE);
}

void zone_man_free(ZoneMan* zm)
{
    dyn_array_free(&zm->zones);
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
    return record.id;
}

bool zone_man_add(ZoneMan* zm, ZoneRecord record)
{
    if (!zone_man_has_room(zm))
        return false;
    record.spare = 0;
    dyn_array_append(&zm->zones, record);
    return true;
}

i32 zone_man_index_of(const ZoneMan* zm, u32 id)
{
    for (u64 i = 0; i < zm->zones.count; i++) {
        if (zm->zones.items[i].id == id)
            return (i32)i;
    }
    return -1;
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
    zm->zones.items[index] = zm->zones.items[zm->zones.count - 1];
    zm->zones.count--;
    return true;
}
