// One world tick with 100 idle mirbos in region (0, 0) and 48 mobs in each
// of the 9 regions around them (walkers, fliers and swimmers), over uneven
// hand-made ground: the mob and object passes of the active regions; with no
// zones and with the most zones a world keeps.
#include "support/terrain_fixture.h"
#include "world/qb_server_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

const u32 MIRBOS = 100;
const u32 MOBS_PER_REGION = 48;

MirboRecord creature(u32 id, u8 kind, int x, int y, int z)
{
    MirboRecord r = {};
    r.id = id;
    r.kind = kind;
    r.pos = test_voxel(x, y, z);
    return r;
}

struct TickWorld {
    ScratchStack scratch{};
    World* world;

    TickWorld()
    {
        voxel_types_init();
        scratch_stack_init(&scratch);
        world = (World*)calloc(1, sizeof(World));
        world_init_managers(world, nullptr, &scratch);
        auto ground = [](int x, int y, int z) -> u8 {
            return z <= 40 + (x / 4 + y / 4) % 3 ? (u8)VOXEL_EARTH : (u8)VOXEL_EMPTY;
        };
        u32 id = 1;
        for (int ry = -1; ry <= 1; ry++) {
            for (int rx = -1; rx <= 1; rx++) {
                // One sector in each region's middle holds its mobs.
                i8 sx = (i8)(4 * rx + 1), sy = (i8)(4 * ry + 1);
                test_install_sector(&world->chunk_graph, sx, sy, ground);
                for (u32 m = 0; m < MOBS_PER_REGION; m++) {
                    int x = sx * 128 + 32 + (int)(m % 8) * 8, y = sy * 128 + 32 + (int)(m / 8) * 8;
                    mob_man_add(&world->mob_man, creature(id++, (u8)(1 + m % 6), x, y, 50));
                }
            }
        }
        for (u32 m = 0; m < MIRBOS; m++)
            mirbo_man_add(&world->mirbo_man,
                          creature(m + 1, 1, 128 + 20 + (int)(m % 10), 128 + 20 + (int)(m / 10), 45));
        // The mobs fall to the ground and start wandering.
        for (int i = 0; i < 50; i++)
            tick();
    }
    ~TickWorld()
    {
        world_free(world);
        free(world);
        scratch_stack_free(&scratch);
    }
    void tick()
    {
        // No packet manager here: the clock stays inside its hour.
        world->clock.ticks = 0;
        world_tick(world);
    }
};

void BM_WorldTickIdleMirbosAndNineActiveRegions(benchmark::State& state)
{
    TickWorld w;
    for (i64 i = 0; i < state.range(0); i++)
        zone_man_create(&w.world->zone_man, 1,
                        VoxelBox{test_voxel((int)i % 512, 0, 40), test_voxel((int)i % 512, 0, 40)});
    for (auto _ : state)
        w.tick();
    state.counters["mobs"] = (double)mob_man_count(&w.world->mob_man);
}
BENCHMARK(BM_WorldTickIdleMirbosAndNineActiveRegions)
    ->ArgName("zones")
    ->Arg(0)
    ->Arg((i64)ZONE_LIVE_MAX)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
