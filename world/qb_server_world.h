// The root of the simulation: the generator, the chunk store and the world
// clock, advanced together by world_tick. Owned by the model; initialised on
// the main thread before the model thread starts, used on the model thread
// afterwards and freed after it was joined.
#pragma once

#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"
#include "world/qb_entity_types.h"
#include "world/qb_server_player_man.h"
#include "world/qb_server_world_clock.h"
#include "world/qb_server_zone_man.h"

struct PacketMan;

struct World {
    u64 tick;
    ProcgenMan procgen;
    ChunkGraph chunk_graph;
    ZoneMan zone_man;
    WorldClock clock;
    PlayerMan player_man;
    // Serial for the ids of entity handles that clients make; 1 after
    // world_init.
    u32 handle_serial;
    // The only road from the world to the clients.
    PacketMan* packet_man;
    // The model thread's scratch stack, for the world's temporary buffers
    // (the main thread uses it while the world is initialised, before that
    // thread starts).
    ScratchStack* scratch;
};

// Until the save manager exists, every start is a new world: the start area
// of seed 0.
void world_init(World* world, PacketMan* packet_man, ScratchStack* scratch);
void world_free(World* world);
// One tick: the clock (a new hour goes to every connection), then the tick
// counter.
void world_tick(World* world);

// A thrown owner's ballistic flight: every tick counts as 200 ms of its arc
// (flight_ticks, which a throw starts at 1, grows by one per step). The
// owner moves along the line toward the arc's point, at most 63 voxels,
// until a voxel that is not empty stops it: then it has landed at the last
// free point. Below the world, beyond the world's edge and a throw without a
// finite arc count as a hit. Generates the terrain the line reaches.
static const u64 WORLD_FLIGHT_LINE_POINTS = 64;
bool world_flight_step(ChunkGraph* cg, VoxelPos* pos, const MotionRecord* motion, u64* flight_ticks);

// A player's zone: its id, or 0 when the zone limit refused it.
u32 world_create_zone(World* world, u8 type, VoxelBox box);
// Whether the zone existed.
bool world_delete_zone(World* world, u32 id);
