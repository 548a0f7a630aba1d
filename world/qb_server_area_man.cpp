/*
 * Keeps one entry per region in an unsorted array and finds it by linear scan on the region's x
 * and y. The bucket setters go through area_man_entry_for_region, which appends a missing entry,
 * while marking touches existing entries alone. Marks add up over several keys until
 * area_man_clear_active resets them.
 */
#include "world/qb_server_area_man.h"

#include "terrain/qb_server_chunk_graph.h"

static const u64 AREA_RESERVE = 4;

void area_man_init(AreaMan* am, ChunkGraph* cg, MirboMan* mirbos, MobMan* mobs, ObjMan* objs)
{
    am->chunk_graph = cg;
    am->mirbo_man = mirbos;
    am->mob_man = mobs;
    am->obj_man = objs;
    am->entries = {};
    dyn_array_reserve(&am->entries, AREA_RESERVE);
}

void area_man_free(AreaMan* am)
{
    dyn_array_free(&am->entries);
}

u32 area_man_entry_for_region(AreaMan* am, RegionKey key)
{
    i8 rx = chunk_graph_region_x(key);
    i8 ry = chunk_graph_region_y(key);
    for (u64 i = 0; i < am->entries.count; i++) {
        const AreaEntry& e = am->entries.items[i];
        if (e.rx == rx && e.ry == ry)
            return (u32)i;
    }
    dyn_array_append(&am->entries, AreaEntry{rx, ry, 0, AREA_NO_BUCKET, AREA_NO_BUCKET});
    return (u32)(am->entries.count - 1);
}

void area_man_set_mob_bucket(AreaMan* am, RegionKey key, u32 index)
{
    u32 entry = area_man_entry_for_region(am, key);
    am->entries.items[entry].mob_bucket = index;
}

void area_man_set_obj_bucket(AreaMan* am, RegionKey key, u32 index)
{
    u32 entry = area_man_entry_for_region(am, key);
    am->entries.items[entry].obj_bucket = index;
}

void area_man_clear_active(AreaMan* am)
{
    for (u64 i = 0; i < am->entries.count; i++)
        am->entries.items[i].active = 0;
}

void area_man_mark_active(AreaMan* am, RegionKey key)
{
    i8 rx = chunk_graph_region_x(key);
    i8 ry = chunk_graph_region_y(key);
    for (u64 i = 0; i < am->entries.count; i++) {
        AreaEntry& e = am->entries.items[i];
        // One unsigned compare covers the differences -1, 0 and 1, which become 0, 1 and 2. For rx
        // 127 and e.rx -128 the sum is 256, cut to 0 by the cast, so the two are neighbours.
        bool near_x = (u8)(rx + 1 - e.rx) < 3;
        // The casts wrap likewise: 127 - (-128) is 255, which reads as -1.
        i8 dy = (i8)(u8)(ry - e.ry);
        if (near_x && dy >= -1 && dy <= 1)
            e.active = 1;
    }
}
