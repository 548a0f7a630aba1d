// The directory of the regions that hold mob or object buckets: per region
// the index of each bucket and whether the region is simulated in the current
// tick. Only regions within one region of a mirbo are simulated. Entries are
// appended when a region gets its first bucket and never removed, so their
// order is the order in which regions got buckets. Model thread only (the
// main thread while the world is initialised and loaded).
#pragma once

#include "base/qb_containers.h"
#include "voxel/qb_terrain_types.h"

struct ChunkGraph;
struct MirboMan;
struct MobMan;
struct ObjMan;

// A bucket index meaning "this region has no bucket of that kind".
static const u32 AREA_NO_BUCKET = 0xFFFFFFFF;

struct AreaEntry {
    i8 rx, ry;
    u8 active; // simulated in the current tick
    u32 mob_bucket;
    u32 obj_bucket;
};

struct AreaMan {
    ChunkGraph* chunk_graph;
    MirboMan* mirbo_man;
    MobMan* mob_man;
    ObjMan* obj_man;
    DynArray<AreaEntry> entries; // at most one per region
};

void area_man_init(AreaMan* am, ChunkGraph* cg, MirboMan* mirbos, MobMan* mobs, ObjMan* objs);
void area_man_free(AreaMan* am);

// The index of the region's entry, appended (no buckets, inactive) when
// missing. Appending may move the entries.
u32 area_man_entry_for_region(AreaMan* am, RegionKey key);
// Record the region's bucket of each kind, appending its entry when missing.
void area_man_set_mob_bucket(AreaMan* am, RegionKey key, u32 index);
void area_man_set_obj_bucket(AreaMan* am, RegionKey key, u32 index);

void area_man_clear_active(AreaMan* am);
// Every entry within one region of the key in x and in y becomes active.
// Region coordinates are signed bytes and the test wraps with them: -128 is
// next to 127.
void area_man_mark_active(AreaMan* am, RegionKey key);
