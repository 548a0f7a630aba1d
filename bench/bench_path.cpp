// Path searches on one thread over hand-made terrain: the worst case (the
// goal sealed away, so the search closes its full 512 nodes and falls back
// to a partial path) and a typical plan to a goal 20 voxels away over uneven
// ground.
#include "math/qb_rand.h"
#include "support/terrain_fixture.h"
#include "world/qb_server_path_man.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

const int GROUND = 40;

// Ground rolling by up to three voxels, so that some steps are climbs of one,
// some walls of two to walk around, and some descents are falls.
u8 rolling_ground(int x, int y, int z)
{
    int top = GROUND + (int)lround(3.0 * sin(x * 0.45) * cos(y * 0.3));
    return z <= top ? (u8)VOXEL_EARTH : (u8)VOXEL_EMPTY;
}

int rolling_top(int x, int y)
{
    int z = 127;
    while (rolling_ground(x, y, z) == VOXEL_EMPTY)
        z--;
    return z;
}

// Flat ground with the goal inside a sealed block of clay.
u8 sealed_goal(int x, int y, int z)
{
    if (z <= GROUND)
        return VOXEL_EARTH;
    bool block = x >= 80 && x <= 90 && y >= 55 && y <= 65 && z <= GROUND + 5;
    return block ? (u8)VOXEL_CLAY : (u8)VOXEL_EMPTY;
}

void run_search(benchmark::State& state, TerrainFixture& terrain, VoxelPos start, VoxelPos goal)
{
    PathMan pm;
    path_man_init(&pm, &terrain.cg);
    PathRecord* record = path_man_new(&pm);
    u64 steps = 0;
    for (auto _ : state) {
        path_man_search(&pm, start, goal, 0, 0, 0, 0, 0.0f, record);
        steps = record->step_count;
        benchmark::DoNotOptimize(record->steps[0]);
    }
    state.counters["steps"] = (double)steps;
    state.counters["reached"] = record->reached;
    path_man_free(&pm);
}

void BM_PathWorstCaseUnreachable(benchmark::State& state)
{
    TerrainFixture terrain;
    terrain.add_sector(0, 0, sealed_goal);
    rand15_set_state(1);
    run_search(state, terrain, test_voxel(20, 60, GROUND + 1), test_voxel(85, 60, GROUND + 3));
}
BENCHMARK(BM_PathWorstCaseUnreachable);

void BM_PathTypicalUnevenTwentyVoxels(benchmark::State& state)
{
    TerrainFixture terrain;
    terrain.add_sector(0, 0, rolling_ground);
    rand15_set_state(1);
    run_search(state, terrain, test_voxel(30, 30, rolling_top(30, 30) + 1),
               test_voxel(44, 36, rolling_top(44, 36) + 1));
}
BENCHMARK(BM_PathTypicalUnevenTwentyVoxels);

} // namespace

BENCHMARK_MAIN();
