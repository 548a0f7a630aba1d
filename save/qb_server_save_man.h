// The save manager: writes the world to the save folder and reads it back.
// The load runs once, inside world_init on the main thread before the model
// thread starts. Until the save folder is read, every start is a new world.
#pragma once

struct World;
struct ChunkGraph;
struct ProcgenMan;
struct MirboMan;
struct MobMan;
struct ObjMan;
struct ZoneMan;
struct WorldClock;

struct SaveMan {
    World* world;
    ChunkGraph* chunk_graph;
    ProcgenMan* procgen;
    MirboMan* mirbo_man;
    MobMan* mob_man;
    ObjMan* obj_man;
    ZoneMan* zone_man;
    WorldClock* clock;
};

void save_man_init(SaveMan* sm, World* world, ChunkGraph* cg, ProcgenMan* procgen, MirboMan* mirbos,
                   MobMan* mobs, ObjMan* objs, ZoneMan* zones, WorldClock* clock);
void save_man_free(SaveMan* sm);
// Fills the managers (initialised before): a world the generator has no
// seed for becomes a new world (the start area of seed 0, all of it flagged
// for saving); a world without mirbos gets its first one, of kind 18; then
// every mirbo and every mob of a bucket is idle.
void save_man_load(SaveMan* sm);
