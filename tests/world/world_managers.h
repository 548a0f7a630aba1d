// The world's entity managers wired together as world_init wires them, over
// hand-made terrain (tests/support/terrain_fixture.h).
#pragma once

#include "support/terrain_fixture.h"
#include "world/qb_server_area_man.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_path_man.h"
#include "world/qb_server_task_man.h"

#include <cstring>

struct WorldManagers {
    TerrainFixture terrain;
    PathMan paths;
    TaskMan tasks;
    MirboMan mirbos;
    MobMan mobs;
    AreaMan areas;

    // The managers refer to each other in a circle, so some get the address of a member that is
    // initialised further down.
    WorldManagers()
    {
        path_man_init(&paths, &terrain.cg);
        task_man_init(&tasks, nullptr, nullptr);
        mirbo_man_init(&mirbos, &terrain.cg, &paths, &tasks, &mobs);
        mob_man_init(&mobs, &terrain.cg, &mirbos, &areas);
        area_man_init(&areas, &terrain.cg, &mirbos, &mobs, nullptr);
    }
    // Members are destroyed after this body has run, so the terrain still exists while the
    // managers are freed.
    ~WorldManagers()
    {
        mirbo_man_free(&mirbos);
        mob_man_free(&mobs);
        area_man_free(&areas);
        path_man_free(&paths);
        task_man_free(&tasks);
    }
    // The managers are given addresses of their sibling members, which a copy would still aim at
    // the original.
    WorldManagers(const WorldManagers&) = delete;
    WorldManagers& operator=(const WorldManagers&) = delete;

    // A mirbo or mob record at a global voxel position.
    static MirboRecord creature(u32 id, u8 kind, int x, int y, int z)
    {
        MirboRecord r;
        // Fields not set below are zero.
        memset(&r, 0, sizeof(r));
        r.id = id;
        r.kind = kind;
        r.pos = test_voxel(x, y, z);
        return r;
    }
};
