// A world for the save tests and benchmarks: the World's managers wired as
// world_init wires them, on the caller's scratch memory, with a save manager
// beside it as the server model has one; loaded on demand.
#pragma once

#include "base/qb_containers.h"
#include "save/qb_server_save_man.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_world.h"

#include <cstring>

struct SaveTestWorld {
    World world;
    MirboMan& mirbos = world.mirbo_man;
    MobMan& mobs = world.mob_man;
    ObjMan& objs = world.obj_man;
    SaveMan save;
    // What the last load made of the folder.
    SaveLoadOutcome outcome = SAVE_LOAD_SERVED;

    explicit SaveTestWorld(ScratchStack* scratch)
    {
        memset((void*)&world, 0, sizeof(world));
        voxel_types_init();
        world_init_managers(&world, nullptr, scratch);
        save_man_init(&save, &world);
    }
    ~SaveTestWorld()
    {
        save_man_free(&save);
        world_free(&world);
    }
    SaveTestWorld(const SaveTestWorld&) = delete;
    SaveTestWorld& operator=(const SaveTestWorld&) = delete;

    // What the server model does after world_init: the saved world, or a
    // new one, unless the folder is refused.
    void load()
    {
        outcome = save_man_load(&save);
    }
    ChunkGraph* cg()
    {
        return &world.chunk_graph;
    }
};
