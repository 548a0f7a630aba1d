// The root of the simulation: the generator, the chunk store, every manager
// of the world, the clock and the players, advanced together by world_tick.
// Owned by the model, which also owns the save manager that loads and saves
// it; initialised (and loaded) on the main thread before the model thread
// starts, used on the model thread afterwards and freed after it was joined.
#pragma once

#include "net/qb_entity_types.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"
#include "world/qb_server_area_man.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_obj_man.h"
#include "world/qb_server_path_man.h"
#include "world/qb_server_player_man.h"
#include "world/qb_server_task_man.h"
#include "world/qb_server_world_clock.h"
#include "world/qb_server_world_work.h"
#include "world/qb_server_zone_man.h"

struct PacketMan;

struct World {
    u64 tick;
    ProcgenMan procgen;
    ChunkGraph chunk_graph;
    MirboMan mirbo_man;
    MobMan mob_man;
    ObjMan obj_man;
    ZoneMan zone_man;
    AreaMan area_man;
    PathMan path_man;
    TaskMan task_man;
    WorldClock clock;
    PlayerMan player_man;
    // Serial for the ids of entity handles that clients make; 1 after
    // world_init.
    u32 handle_serial;
    // The only road from the world to the clients.
    PacketMan* packet_man;
    // What the next work pass may spend on planning: the owner sets it before
    // each tick (a count of WORK_PLANNING_PER_TICK after world_init).
    WorkBudget work_budget;
    // How long the last work pass planned, in milliseconds: the owner's
    // measure of the rest of the tick.
    f64 work_planning_ms;
    // The model thread's scratch stack, for the world's temporary buffers
    // (the main thread uses it while the world is initialised, before that
    // thread starts).
    ScratchStack* scratch;
};

// Initialises every manager, empty: the owner's save manager then loads the
// world into it (a new one when there is no save). A pool with workers (may
// be null) generates the start area and the regions of the load; the world
// keeps the pointer for its store.
void world_init(World* world, PacketMan* packet_man, ScratchStack* scratch, SectorPool* pool);
// The same without a pool: every sector is generated on the calling thread
// (tests build their worlds on it).
void world_init_managers(World* world, PacketMan* packet_man, ScratchStack* scratch);
// The same but for the generator and the chunk store, which the caller has
// put into the world already: for a host with terrain of its own (the stream
// fuzzer installs it from a fixture). world_free frees them as well.
void world_init_around_terrain(World* world, PacketMan* packet_man, ScratchStack* scratch);
// Releases every manager; saves nothing. A zeroed World may be freed.
void world_free(World* world);
// One tick: the clock (a new hour goes to every connection); the regions
// around the mirbos become active; the mobs and then the objects of the
// active regions and of the transit lists move; the tick counter.
void world_tick(World* world);

// A thrown owner's ballistic flight: every tick counts as 200 ms of its arc
// (flight_ticks, which a throw starts at 1, grows by one per step). The
// owner moves along the line toward the arc's point, at most 63 voxels,
// until a voxel that is not empty stops it: then it has landed at the last
// free point. Below the world, beyond the world's edge and a throw without a
// finite arc count as a hit. Generates the terrain the line reaches.
static const u64 WORLD_FLIGHT_LINE_POINTS = 64;
bool world_flight_step(ChunkGraph* cg, VoxelPos* pos, const MotionRecord* motion, u64* flight_ticks);

// The regions whose terrain the world works on: within one region (in x
// and in y) of a mirbo, where mobs move and mirbos walk, and of a player's
// head. Sets their bits (by packed RegionKey) in bits, 65,536 of them, and
// clears none.
static const u64 WORLD_REGION_BITS = 65536;
void world_mark_active_regions(const World* world, u8* bits);
// Sets the region's bit in such a set.
void world_mark_region(u8* bits, RegionKey key);

// A player's zone: its id, or 0 when the zone limit refused it.
u32 world_create_zone(World* world, u8 type, VoxelBox box);
// Whether the zone existed.
bool world_delete_zone(World* world, u32 id);
