#include "world/qb_server_path_man.h"

#include "math/qb_rand.h"
#include "support/terrain_fixture.h"
#include "terrain/qb_server_terrain_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

VoxelPos at_x(int x)
{
    return test_voxel(x, 0, 0);
}

std::vector<u32> pop_all_f(OpenList* open)
{
    std::vector<u32> fs;
    while (open->count > 0) {
        u32 h;
        fs.push_back(path_man_open_pop(open, &h).f);
    }
    return fs;
}

// Inserts nodes told apart by their x, with g = 0 so that f = h.
void insert_f(OpenList* open, int x, u32 f)
{
    path_man_open_insert(open, at_x(x), at_x(x), 0, f, 0);
}

std::vector<int> live_xs(const OpenList& open)
{
    std::vector<int> xs;
    for (u64 i = open.start; i < open.start + open.count; i++)
        xs.push_back(test_global_x(open.nodes[i].pos));
    return xs;
}

} // namespace

TEST(PathOpenListTest, EqualCostsPopNewestFirst)
{
    OpenList open;
    path_man_open_init(&open);
    insert_f(&open, 1, 5);
    insert_f(&open, 2, 5);
    insert_f(&open, 3, 3);
    insert_f(&open, 4, 5);
    insert_f(&open, 5, 9);
    insert_f(&open, 6, 3);
    EXPECT_EQ(live_xs(open), (std::vector<int>{6, 3, 4, 2, 1, 5}));
    u32 h = 0;
    PathNode front = path_man_open_pop(&open, &h);
    EXPECT_EQ(test_global_x(front.pos), 6);
    EXPECT_EQ(h, 3u);
    EXPECT_EQ(pop_all_f(&open), (std::vector<u32>{3, 5, 5, 5, 9}));
}

TEST(PathOpenListTest, MakesRoomOnTheShorterSide)
{
    OpenList open;
    path_man_open_init(&open);
    insert_f(&open, 1, 10); // the empty list takes slot 256
    EXPECT_EQ(open.start, 256u);
    insert_f(&open, 2, 20); // after the last: the tail side
    insert_f(&open, 3, 0);  // in front: the start moves down
    EXPECT_EQ(open.start, 255u);
    insert_f(&open, 4, 15); // one node after, two before: the tail moves up
    EXPECT_EQ(open.start, 255u);
    insert_f(&open, 5, 5); // one before, three after: the head moves down
    EXPECT_EQ(open.start, 254u);
    EXPECT_EQ(live_xs(open), (std::vector<int>{3, 5, 1, 4, 2}));
}

TEST(PathOpenListTest, AFrontInsertAtSlotZeroMovesTheWholeListUp)
{
    OpenList open;
    path_man_open_init(&open);
    for (int i = 0; i <= 256; i++)
        insert_f(&open, i, (u32)(1000 - i));
    EXPECT_EQ(open.start, 0u);
    insert_f(&open, 999, 1);
    EXPECT_EQ(open.start, 0u);
    EXPECT_EQ(open.count, 258u);
    std::vector<int> xs = live_xs(open);
    EXPECT_EQ(xs.front(), 999);
    EXPECT_EQ(xs[1], 256);
    EXPECT_EQ(xs.back(), 0);
}

TEST(PathOpenListTest, AnInsertAfterTheLastAtSlot511MovesTheWholeListDown)
{
    OpenList open;
    path_man_open_init(&open);
    for (int i = 0; i < 256; i++)
        insert_f(&open, i, (u32)i); // 256..511
    EXPECT_EQ(open.start + open.count, PATH_LIST_SLOTS);
    insert_f(&open, 500, 1000);
    EXPECT_EQ(open.start, 255u);
    EXPECT_EQ(live_xs(open).back(), 500);
    // Inside the list, with fewer nodes after than before but no room at the
    // end: the head moves down.
    insert_f(&open, 501, 200);
    EXPECT_EQ(open.start, 254u);
    EXPECT_EQ(live_xs(open)[200], 501);
    std::vector<u32> fs = pop_all_f(&open);
    EXPECT_TRUE(std::is_sorted(fs.begin(), fs.end()));
    EXPECT_EQ(fs.size(), 258u);
}

TEST(PathOpenListTest, APopThatEmptiesTheListReturnsItsStartToTheMiddle)
{
    // A one-wide corridor inserts one node and pops it, again and again.
    OpenList open;
    path_man_open_init(&open);
    for (int i = 0; i < 2000; i++) {
        insert_f(&open, i, (u32)i);
        u32 h;
        ASSERT_EQ(test_global_x(path_man_open_pop(&open, &h).pos), i);
        ASSERT_EQ(open.start, 256u);
    }
    // Two in, one out drifts toward the end without leaving the slots.
    for (int i = 0; i < 255; i++) {
        insert_f(&open, i, 10);
        insert_f(&open, i, 10);
        u32 h;
        path_man_open_pop(&open, &h);
        ASSERT_LE(open.start + open.count, PATH_LIST_SLOTS);
    }
}

TEST(PathOpenListTest, UpdateMovesTheNodeBeforeTheFirstOfEqualOrHigherCost)
{
    OpenList open;
    path_man_open_init(&open);
    insert_f(&open, 1, 2);
    insert_f(&open, 2, 4);
    insert_f(&open, 3, 6);
    insert_f(&open, 4, 8);
    // Node 4 (slot start + 3) now costs 4 and goes before node 2.
    path_man_open_update(&open, open.start + 3, at_x(77), 1, 3);
    EXPECT_EQ(live_xs(open), (std::vector<int>{1, 4, 2, 3}));
    const PathNode& moved = open.nodes[open.start + 1];
    EXPECT_EQ(moved.g, 1u);
    EXPECT_EQ(moved.f, 4u);
    EXPECT_EQ(test_global_x(moved.parent), 77);
    // To the front, and a node that keeps its place.
    path_man_open_update(&open, open.start + 3, at_x(0), 0, 1);
    EXPECT_EQ(live_xs(open), (std::vector<int>{3, 1, 4, 2}));
    path_man_open_update(&open, open.start + 1, at_x(0), 0, 2);
    EXPECT_EQ(live_xs(open), (std::vector<int>{3, 1, 4, 2}));
}

// ---------------------------------------------------------------------------
// Searches

namespace {

const int GROUND = 40; // walkers stand at height 41

class PathSearchTest : public ::testing::Test {
  protected:
    TerrainFixture terrain;
    PathMan pm;
    void SetUp() override
    {
        path_man_init(&pm, &terrain.cg);
    }
    void TearDown() override
    {
        path_man_free(&pm);
    }

    PathRecord* plan(VoxelPos start, VoxelPos goal, u64 range, u8 reach, f32 threshold, u32 draw)
    {
        Rand15Script script(&draw, 1);
        return path_man_plan(&pm, start, goal, range, reach, 0, 0, threshold, 0);
    }
};

// Heights 41 and 42 are clay except along the corridor cells, which are air:
// a walker in the corridor can neither leave it nor climb its walls.
auto corridor(int y, int x0, int x1)
{
    return [=](int x, int vy, int z) -> u8 {
        if (z <= GROUND)
            return VOXEL_EARTH;
        if (z > GROUND + 2)
            return VOXEL_EMPTY;
        return (vy == y && x >= x0 && x <= x1) ? (u8)VOXEL_EMPTY : (u8)VOXEL_CLAY;
    };
}

void expect_connected(const PathRecord* r, VoxelPos start)
{
    VoxelPos prev = start;
    for (u64 i = 0; i < r->step_count; i++) {
        EXPECT_GE(voxel_pos_distance(prev, r->steps[i]), 1u) << "step " << i;
        prev = r->steps[i];
    }
}

} // namespace

TEST_F(PathSearchTest, TheDrawsParityChoosesTheNeighbourOrder)
{
    terrain.add_sector(0, 0, test_flat_ground(GROUND));
    VoxelPos start = test_voxel(10, 10, 41);
    VoxelPos goal = test_voxel(12, 12, 41);
    // +x and +y tie; the one inserted last is closed first: +y for an even
    // draw (order +x -x -y +y), +x for an odd one (order +y -y -x +x).
    PathRecord* even = plan(start, goal, 0, 0, 0.0f, 4);
    ASSERT_NE(even, nullptr);
    EXPECT_TRUE(test_same_voxel(even->steps[0], test_voxel(10, 11, 41)));
    PathRecord* odd = plan(start, goal, 0, 0, 0.0f, 7);
    ASSERT_NE(odd, nullptr);
    EXPECT_TRUE(test_same_voxel(odd->steps[0], test_voxel(11, 10, 41)));
    for (const PathRecord* r : {&pm.paths.items[0], &pm.paths.items[1]}) {
        EXPECT_EQ(r->step_count, 4u);
        EXPECT_EQ(r->reached, 1);
        EXPECT_TRUE(test_same_voxel(r->steps[3], goal));
        expect_connected(r, start);
    }
    // The same draw over the same terrain gives the same path.
    PathRecord* again = plan(start, goal, 0, 0, 0.0f, 4);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(memcmp(again->steps, pm.paths.items[0].steps, sizeof(again->steps)), 0);
    EXPECT_EQ(again->id, 3u);
}

TEST_F(PathSearchTest, RangeAndReachTestDecideWhereThePathEnds)
{
    terrain.add_sector(0, 0, test_flat_ground(GROUND));
    VoxelPos start = test_voxel(10, 10, 41);
    start.spare = 0x5A;
    VoxelPos goal = test_voxel(20, 10, 41);
    PathRecord* exact = plan(start, goal, 0, 0, 0.0f, 0);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->step_count, 10u);
    EXPECT_TRUE(test_same_voxel(exact->steps[9], goal));
    for (u64 i = 0; i < exact->step_count; i++)
        EXPECT_EQ(exact->steps[i].spare, 0x5A);

    // Range 2 with the reach test: the first node within 2 that is adjacent.
    PathRecord* near = plan(start, goal, 2, 1, 0.2f, 0);
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(near->step_count, 9u);
    EXPECT_EQ(voxel_pos_distance(near->steps[8], goal), 1u);
    EXPECT_EQ(near->reached, 1);
    EXPECT_EQ(near->range, 2u);
    EXPECT_EQ(near->partial_threshold, 0.2f);

    // A goal buried in the ground: the walker ends one diagonal step above
    // it.
    VoxelPos buried = test_voxel(20, 10, 40);
    PathRecord* diagonal = plan(start, buried, 2, 1, 0.0f, 0);
    ASSERT_NE(diagonal, nullptr);
    EXPECT_TRUE(voxel_is_adjacent(diagonal->steps[diagonal->step_count - 1], buried, 0, 0));
}

TEST_F(PathSearchTest, AStartThatHasArrivedGivesNoPathAndNoRecord)
{
    terrain.add_sector(0, 0, test_flat_ground(GROUND));
    VoxelPos start = test_voxel(10, 10, 41);
    EXPECT_EQ(plan(start, start, 0, 0, 0.0f, 0), nullptr);
    EXPECT_EQ(plan(start, test_voxel(11, 10, 41), 2, 0, 0.0f, 0), nullptr);
    EXPECT_EQ(pm.paths.count, 0u);
    EXPECT_EQ(pm.last_id, 2u);
}

TEST_F(PathSearchTest, PartialPathsAreRefusedBelowTheThresholdShare)
{
    // A dead-end corridor: its cells close in order, so the cell nearest the
    // goal behind the end wall is closed at index length - 1.
    struct {
        int cells;
        bool accepted;
    } cases[] = {{103, false}, {104, true}};
    for (const auto& c : cases) {
        TerrainFixture local;
        local.add_sector(0, 0, corridor(10, 5, 5 + c.cells - 1));
        PathMan paths;
        path_man_init(&paths, &local.cg);
        u32 draw = 0;
        Rand15Script script(&draw, 1);
        VoxelPos start = test_voxel(5, 10, 41);
        VoxelPos goal = test_voxel(5 + c.cells + 3, 10, 41);
        PathRecord* r = path_man_plan(&paths, start, goal, 0, 0, 0, 0, 0.2f, 0);
        EXPECT_EQ(r != nullptr, c.accepted) << c.cells << " cells";
        if (r) {
            EXPECT_EQ(r->reached, 0);
            EXPECT_EQ(r->step_count, (u64)c.cells - 1);
            EXPECT_TRUE(test_same_voxel(r->steps[r->step_count - 1], test_voxel(5 + c.cells - 1, 10, 41)));
        }
        path_man_free(&paths);
    }
}

TEST_F(PathSearchTest, LongCorridorsKeepTheFirst256Steps)
{
    terrain.add_sectors(0, 0, 3, 0, corridor(10, 5, 305));
    VoxelPos start = test_voxel(5, 10, 41);
    for (int steps : {255, 256, 300}) {
        PathRecord* r = plan(start, test_voxel(5 + steps, 10, 41), 0, 0, 0.0f, 1);
        ASSERT_NE(r, nullptr) << steps;
        EXPECT_EQ(r->reached, 1) << steps;
        u64 kept = steps < 256 ? (u64)steps : 256;
        ASSERT_EQ(r->step_count, kept) << steps;
        for (u64 i = 0; i < kept; i++)
            ASSERT_TRUE(test_same_voxel(r->steps[i], test_voxel(5 + (int)i + 1, 10, 41)))
                << steps << " " << i;
    }
}

TEST_F(PathSearchTest, AnUnreachableGoalFillsTheClosedListAndLeavesAPartialPath)
{
    // Open ground with the goal sealed inside a block of clay.
    terrain.add_sector(0, 0, [](int x, int y, int z) -> u8 {
        if (z <= GROUND)
            return VOXEL_EARTH;
        bool block = x >= 80 && x <= 90 && y >= 5 && y <= 15 && z <= GROUND + 5;
        return block ? (u8)VOXEL_CLAY : (u8)VOXEL_EMPTY;
    });
    VoxelPos start = test_voxel(20, 10, 41);
    VoxelPos goal = test_voxel(85, 10, 43);
    PathRecord* r = plan(start, goal, 0, 0, 0.0f, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reached, 0);
    expect_connected(r, start);
    // 512 closed nodes reach no further than 511 steps from the start.
    u32 end_distance = voxel_pos_distance(r->steps[r->step_count - 1], goal);
    EXPECT_LT(end_distance, voxel_pos_distance(start, goal));
    EXPECT_GT(end_distance, 0u);
    EXPECT_LE(r->step_count, 256u);
}

TEST_F(PathSearchTest, StepsUpOneVoxelAndFallsDownCliffs)
{
    // Ground at 40 for x < 20, at 41 for 20 <= x < 30, at 37 from 30 on.
    terrain.add_sector(0, 0, [](int x, int, int z) -> u8 {
        int top = x < 20 ? GROUND : (x < 30 ? GROUND + 1 : GROUND - 3);
        return z <= top ? (u8)VOXEL_EARTH : (u8)VOXEL_EMPTY;
    });
    VoxelPos start = test_voxel(18, 10, 41);
    PathRecord* up = plan(start, test_voxel(22, 10, 42), 0, 0, 0.0f, 0);
    ASSERT_NE(up, nullptr);
    ASSERT_EQ(up->step_count, 4u);
    EXPECT_TRUE(test_same_voxel(up->steps[0], test_voxel(19, 10, 41)));
    EXPECT_TRUE(test_same_voxel(up->steps[1], test_voxel(20, 10, 42)));

    PathRecord* down = plan(test_voxel(28, 10, 42), test_voxel(32, 10, 38), 0, 0, 0.0f, 0);
    ASSERT_NE(down, nullptr);
    ASSERT_EQ(down->step_count, 4u);
    EXPECT_TRUE(test_same_voxel(down->steps[1], test_voxel(30, 10, 38))); // the whole fall in one step
    EXPECT_TRUE(test_same_voxel(down->steps[3], test_voxel(32, 10, 38)));
}

TEST_F(PathSearchTest, DistancesBeyondSixteenBitsAreNotArrivals)
{
    terrain.add_sector(0, 0, test_flat_ground(GROUND));
    VoxelPos start = test_voxel(10, 10, 41);
    // Exactly 65,536 voxels away: as a 16-bit difference this would read 0.
    VoxelPos far = voxel_pos_offset(start, 0, 0, 0);
    far.cx = (i16)(far.cx + 4096);
    ASSERT_EQ(voxel_pos_distance(start, far), 65536u);
    PathRecord* r = plan(start, far, 0, 0, 0.0f, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reached, 0);
    EXPECT_GT(test_global_x(r->steps[r->step_count - 1]), test_global_x(start));
}

TEST_F(PathSearchTest, ReplanRepeatsTheStoredSearchAndMissingIdsAreReported)
{
    terrain.add_sector(0, 0, test_flat_ground(GROUND));
    PathRecord* r = plan(test_voxel(10, 10, 41), test_voxel(20, 10, 41), 0, 0, 0.0f, 0);
    ASSERT_NE(r, nullptr);
    u64 id = r->id;
    r->current_step = 3;
    u32 draw = 0;
    Rand15Script script(&draw, 1);
    r = path_man_replan(&pm, test_voxel(15, 12, 41), id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->current_step, 0u);
    EXPECT_EQ(r->step_count, 7u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(path_man_replan(&pm, test_voxel(15, 12, 41), 99), nullptr);
    EXPECT_EQ(path_man_plan(&pm, test_voxel(15, 12, 41), test_voxel(20, 10, 41), 0, 0, 0, 0, 0.0f, 99),
              nullptr);
    EXPECT_EQ(path_man_get(&pm, 99), nullptr);
    path_man_release(&pm, 99);
    const std::string line = "error: (qb_server_path_man:15) Failed to find path id\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line + line + line);
    EXPECT_EQ(pm.paths.count, 1u);

    // A replan that finds nothing removes the record.
    EXPECT_EQ(path_man_replan(&pm, test_voxel(20, 10, 41), id), nullptr);
    EXPECT_EQ(pm.paths.count, 0u);
}

TEST_F(PathSearchTest, ReleaseKeepsTheOrderOfTheOthers)
{
    for (int i = 0; i < 4; i++)
        path_man_new(&pm);
    path_man_release(&pm, 2);
    ASSERT_EQ(pm.paths.count, 3u);
    EXPECT_EQ(pm.paths.items[0].id, 1u);
    EXPECT_EQ(pm.paths.items[1].id, 3u);
    EXPECT_EQ(pm.paths.items[2].id, 4u);
    path_man_remove_record(&pm, &pm.paths.items[0]);
    EXPECT_EQ(pm.paths.items[0].id, 3u);
}

namespace {

// A voxel written as an edit writes it: the store's change step with it.
void edit_voxel(TerrainFixture* t, int x, int y, int z, u8 v)
{
    ChunkGraph* cg = &t->cg;
    VoxelPos p = test_voxel(x, y, z);
    ChunkPos c = {p.cx, p.cy, p.cz};
    i32 sector = -1, chunk = -1;
    u8* voxels = chunk_graph_find_chunk(cg, c, &sector, &chunk);
    ASSERT_NE(voxels, nullptr);
    voxels[chunk_graph_voxel_index_of(p)] = v;
    i32 region = chunk_graph_find_region(cg, chunk_graph_region_key(chunk_graph_sector_key(c)));
    chunk_graph_mark_chunk_changed(cg, region, sector, chunk);
}

} // namespace

// The first draw of a state: its parity decides the first neighbour order.
u32 state_with_first_parity(u32 parity)
{
    for (u32 s = 1;; s++) {
        rand15_set_state(s);
        if ((rand15() & 1) == parity)
            return s;
    }
}

// Open ground with the goal sealed in a block of clay (x 28..32, y 8..12,
// six voxels high) beside the start: the search fills its closed list, and
// the start stays the node nearest the goal, so it fails. The same search,
// with the same first order, is answered from memory and its draw still
// taken, until a chunk it read changes.
TEST_F(PathSearchTest, AFailedSearchIsRememberedUntilTheTerrainItReadChanges)
{
    terrain.add_sector(0, 0, [](int x, int y, int z) -> u8 {
        if (z <= GROUND)
            return VOXEL_EARTH;
        bool block = x >= 28 && x <= 32 && y >= 8 && y <= 12 && z <= GROUND + 6;
        return block ? (u8)VOXEL_CLAY : (u8)VOXEL_EMPTY;
    });
    VoxelPos start = test_voxel(27, 10, 41), goal = test_voxel(30, 10, 41);
    auto plan_from_state = [&](u32 state) {
        rand15_set_state(state);
        PathRecord* r = path_man_plan(&pm, start, goal, 0, 0, 0, 0, 0.2f, 0);
        return std::pair<bool, u32>{r != nullptr, rand15_get_state()};
    };
    u32 even = state_with_first_parity(0), odd = state_with_first_parity(1);
    auto first = plan_from_state(even);
    EXPECT_FALSE(first.first);
    EXPECT_EQ(pm.last_search_closed, PATH_LIST_SLOTS);
    EXPECT_EQ(pm.searches_skipped, 0u);

    EXPECT_EQ(plan_from_state(even), first);
    EXPECT_EQ(pm.searches_skipped, 1u);
    EXPECT_EQ(pm.last_search_closed, 0u);
    // The other order was never searched: it is, then it is remembered too.
    EXPECT_FALSE(plan_from_state(odd).first);
    EXPECT_EQ(pm.searches_skipped, 1u);
    EXPECT_FALSE(plan_from_state(odd).first);
    EXPECT_EQ(pm.searches_skipped, 2u);
    // Another start is another search.
    start = test_voxel(27, 9, 41);
    EXPECT_FALSE(plan_from_state(even).first);
    EXPECT_EQ(pm.searches_skipped, 2u);
    start = test_voxel(27, 10, 41);

    // A change in a chunk the search never read.
    edit_voxel(&terrain, 100, 100, 41, VOXEL_CLAY);
    EXPECT_FALSE(plan_from_state(even).first);
    EXPECT_EQ(pm.searches_skipped, 3u);
    // A change in a chunk it read, which opens no way: searched again.
    edit_voxel(&terrain, 20, 20, 44, VOXEL_CLAY);
    EXPECT_FALSE(plan_from_state(even).first);
    EXPECT_EQ(pm.searches_skipped, 3u);
    // A tunnel to the goal: searched, and found.
    for (int x = 28; x <= 30; x++)
        edit_voxel(&terrain, x, 10, 41, VOXEL_EMPTY);
    EXPECT_TRUE(plan_from_state(even).first);
    EXPECT_EQ(pm.searches_skipped, 3u);
    EXPECT_EQ(pm.searches, 8u);
    EXPECT_EQ(pm.searches_failed, 7u);
}

// A dead-end corridor (x 5..47; its end wall at 48 is the first voxel of the
// next chunk): a search to a goal beyond the wall closes all 43 cells and
// fails. A search from any cell of it to any goal that no cell reaches fails
// too, in either order: answered from memory, until the terrain it read
// changes, however near the edge of what it read.
TEST_F(PathSearchTest, AFailureThatReachedAllItCouldAnswersOtherStartsAndGoals)
{
    terrain.add_sector(0, 0, corridor(10, 5, 47));
    auto plan = [&](int x0, int x1, u32 parity) {
        rand15_set_state(state_with_first_parity(parity));
        return path_man_plan(&pm, test_voxel(x0, 10, 41), test_voxel(x1, 10, 41), 0, 0, 0, 0, 0.2f, 0) !=
               nullptr;
    };
    EXPECT_FALSE(plan(5, 51, 0));
    EXPECT_EQ(pm.last_search_closed, 43u);
    EXPECT_FALSE(plan(20, 60, 1));
    EXPECT_FALSE(plan(47, 49, 0));
    EXPECT_EQ(pm.searches_skipped, 2u);
    // A goal in the corridor is reached.
    EXPECT_TRUE(plan(20, 30, 1));
    EXPECT_EQ(pm.searches_skipped, 2u);
    // A sector that comes far away changes nothing the searches read.
    terrain.add_sector(1, 1, test_flat_ground(GROUND));
    EXPECT_FALSE(plan(5, 51, 1));
    EXPECT_EQ(pm.searches_skipped, 3u);
    // A start outside the corridor (on the clay beside it) is searched.
    rand15_set_state(state_with_first_parity(0));
    path_man_plan(&pm, test_voxel(5, 20, 43), test_voxel(51, 10, 41), 0, 0, 0, 0, 0.2f, 0);
    EXPECT_EQ(pm.searches_skipped, 3u);
    EXPECT_GT(pm.last_search_closed, 0u);
    // The wall, one voxel beyond the corridor and in the next chunk, opens
    // onto the goal: searched, and found.
    for (int x = 48; x <= 51; x++)
        edit_voxel(&terrain, x, 10, 41, VOXEL_EMPTY);
    EXPECT_TRUE(plan(20, 51, 1));
    EXPECT_EQ(pm.searches_skipped, 3u);
}

// A corridor that runs into a sector not in memory (which walkers may not
// enter): when that sector comes, or a sector that was read goes, the search
// is made again.
TEST_F(PathSearchTest, SectorsThatComeOrGoInTheSearchedAreaAreSearchedAgain)
{
    terrain.add_sector(0, 0, corridor(10, 90, 127));
    VoxelPos start = test_voxel(90, 10, 41), goal = test_voxel(140, 10, 41);
    auto fails = [&]() {
        u32 draw = 0;
        Rand15Script script(&draw, 1);
        return path_man_plan(&pm, start, goal, 0, 0, 0, 0, 0.2f, 0) == nullptr;
    };
    EXPECT_TRUE(fails());
    EXPECT_TRUE(fails());
    EXPECT_EQ(pm.searches_skipped, 1u);
    // A sector away from the corridor changes nothing it read.
    terrain.add_sector(3, 3, test_flat_ground(GROUND));
    EXPECT_TRUE(fails());
    EXPECT_EQ(pm.searches_skipped, 2u);
    // The corridor goes on in the sector that comes.
    terrain.add_sector(1, 0, corridor(10, 128, 150));
    EXPECT_FALSE(fails());
    EXPECT_EQ(pm.searches_skipped, 2u);

    // Away again: the search fails, once searched and then remembered, and
    // the sector's return is seen.
    chunk_graph_evict_sector(&terrain.cg, (u32)chunk_graph_find_sector_xy(&terrain.cg, 1, 0));
    EXPECT_TRUE(fails());
    EXPECT_TRUE(fails());
    EXPECT_EQ(pm.searches_skipped, 3u);
    terrain.add_sector(1, 0, corridor(10, 128, 150));
    EXPECT_FALSE(fails());
    EXPECT_EQ(pm.searches_skipped, 3u);
}

// Without remembering, every search is made.
TEST_F(PathSearchTest, WithoutRememberingEverySearchIsMade)
{
    terrain.add_sector(0, 0, corridor(10, 5, 47));
    pm.remember_failures = 0;
    for (int k = 0; k < 3; k++) {
        u32 draw = 0;
        Rand15Script script(&draw, 1);
        EXPECT_EQ(path_man_plan(&pm, test_voxel(5, 10, 41), test_voxel(51, 10, 41), 0, 0, 0, 0, 0.2f, 0),
                  nullptr);
        EXPECT_EQ(pm.last_search_closed, 43u);
    }
    EXPECT_EQ(pm.searches_skipped, 0u);
}
