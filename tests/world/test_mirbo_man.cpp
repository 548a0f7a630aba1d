/*
 * Drives the mirbo manager on a small world of real managers: births from scripted random draws,
 * removal, lookups, the position queries and the axis conversion. Mirbo, work and motion records
 * lie in parallel arrays, so the tests reach one mirbo's three records through one array place,
 * and removal must shift them together. The later tests check the occupancy index, a hash table of
 * standing places that must give the same answers as a scan over the mirbos. It exists only after
 * mirbo_man_index_positions; from then on moves, additions and removals have to go through the
 * manager, which keeps table and records in step.
 */
#include "world/world_managers.h"

#include "math/qb_math.h"
#include "math/qb_rand.h"
#include "support/task_board_check.h"
#include "terrain/qb_server_terrain_query.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

class MirboManTest : public ::testing::Test {
  protected:
    // Built anew for each test, so ids start at 1 and no mirbo, task or path carries over.
    WorldManagers w;

    // Ids in array order, so that a comparison checks the order as well as the survivors.
    std::vector<u32> ids()
    {
        std::vector<u32> out;
        for (u64 i = 0; i < w.mirbos.mirbos.count; i++)
            out.push_back(w.mirbos.mirbos.items[i].id);
        return out;
    }
    // Takes the place in the array, not the id: after a removal the same number names the mirbo
    // that moved down into it.
    const MirboRecord& mirbo(u64 i)
    {
        return w.mirbos.mirbos.items[i];
    }
};

} // namespace

TEST_F(MirboManTest, TheFirstMirboOfANewWorld)
{
    // The load draws one float before it creates the first mirbo.
    rand15_set_state(1);
    rand_float();
    EXPECT_EQ(mirbo_man_create(&w.mirbos, 18), 1u);
    ASSERT_EQ(w.mirbos.mirbos.count, 1u);
    const MirboRecord& m = mirbo(0);
    EXPECT_EQ(m.kind, 18);
    EXPECT_EQ(m.state, MIRBO_IDLE);
    EXPECT_EQ(m.facing, 0);
    EXPECT_EQ(m.spare, 0);
    EXPECT_TRUE(test_same_voxel(m.pos, VoxelPos{-1, 0, 7, 15, 2, 11, 0}));
    // Checked apart because test_same_voxel leaves the spare byte out of its comparison.
    EXPECT_EQ(m.pos.spare, 0);
    // The work and motion records are added with the mirbo, at the same array place.
    const WorkRecord& work = w.mirbos.work.items[0];
    EXPECT_EQ(work.situation, SITUATION_NONE);
    EXPECT_EQ(work.path_id, 0u);
    EXPECT_EQ(w.mirbos.motion.items[0].flight.vz, 0.0f);
    EXPECT_EQ(w.mirbos.last_id, 1u);
}

TEST_F(MirboManTest, CreationDrawsFacingChunkAndLocalInOrder)
{
    // Draws are used in the order facing, chunk x, chunk y, local x, y, z; chunk z takes none and
    // is 7. A draw d gives facing d * 4 / 32768 (24576 gives 3) and a local coordinate d * 16 /
    // 32768 (30720 gives 15). For a chunk, d is first spread over -1 to just under 1, multiplied
    // by 5 and cut toward zero: 9830 gives about -2.0001, so -2, and 32767 gives 4, never 5.
    struct {
        u32 draws[6];
        u8 facing;
        VoxelPos pos;
    } cases[] = {
        // A draw of 0 is exactly -1 signed: chunk -5.
        {{0, 0, 0, 0, 0, 0}, 0, {-5, -5, 7, 0, 0, 0, 0}},
        {{32767, 32767, 32767, 32767, 32767, 32767}, 3, {4, 4, 7, 15, 15, 15, 0}},
        // Just below and at the middle both give chunk 0.
        {{8192, 16383, 16384, 2048, 4096, 30720}, 1, {0, 0, 7, 1, 2, 15, 0}},
        {{24576, 9830, 22938, 16384, 0, 1}, 3, {-2, 2, 7, 8, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Rand15Script script(c.draws, 6);
        u32 id = mirbo_man_create(&w.mirbos, 5);
        // The cases share one manager, so the newest mirbo is the last in the array.
        const MirboRecord& m = mirbo(w.mirbos.mirbos.count - 1);
        EXPECT_EQ(m.id, id);
        EXPECT_EQ(m.facing, c.facing) << id;
        EXPECT_TRUE(test_same_voxel(m.pos, c.pos))
            << id << ": " << m.pos.cx << "," << m.pos.cy << " | " << (int)m.pos.x << "," << (int)m.pos.y
            << "," << (int)m.pos.z;
    }
}

// Runs through each possible first draw once, so the counts are exact shares and not a random
// sample. The range splits into 18 slots of 32768 / 18, about 1820.4 draws; kind 13 has two of
// them, about 3640.9.
TEST_F(MirboManTest, RandomKindsAreOneToSeventeenWithThirteenTwiceAsLikely)
{
    std::map<int, int> kinds;
    std::vector<u32> draws;
    for (u32 d = 0; d <= RAND15_MAX; d++) {
        // One draw for the kind and six for the creation that follows. The six zeros put all these
        // mirbos on the same voxel, which creation does not refuse.
        draws.assign(7, 0);
        draws[0] = d;
        Rand15Script script(draws.data(), draws.size());
        mirbo_man_create_random(&w.mirbos);
        kinds[mirbo(w.mirbos.mirbos.count - 1).kind]++;
    }
    EXPECT_EQ(kinds.size(), 17u);
    // The map is sorted by kind, so its first and last keys are the lowest and highest kind drawn.
    EXPECT_EQ(kinds.begin()->first, 1);
    EXPECT_EQ(kinds.rbegin()->first, 17);
    for (auto [kind, n] : kinds) {
        // A slot's count can only be off by rounding: by less than 1 for one slot, by less than 2
        // for the pair of kind 13.
        if (kind == 13)
            EXPECT_NEAR(n, 2 * 32768.0 / 18, 2);
        else
            EXPECT_NEAR(n, 32768.0 / 18, 1) << kind;
    }
}

TEST_F(MirboManTest, RemovalKeepsTheOthersInOrderWithTheirRecords)
{
    for (int i = 0; i < 3; i++)
        mirbo_man_create(&w.mirbos, 1);
    // Marks each mirbo's motion and work record with its place, so that a record left behind by
    // the shift would show: the mirbo of id 3 carries 2.5 and 102 from place 2 to place 1.
    for (u64 i = 0; i < 3; i++) {
        w.mirbos.motion.items[i].flight.vx = (f32)i + 0.5f;
        w.mirbos.work.items[i].cid = (u16)(100 + i);
    }
    EXPECT_TRUE(mirbo_man_kill(&w.mirbos, 2));
    EXPECT_EQ(ids(), (std::vector<u32>{1, 3}));
    EXPECT_EQ(w.mirbos.motion.items[1].flight.vx, 2.5f);
    EXPECT_EQ(w.mirbos.work.items[1].cid, 102);
    EXPECT_EQ(w.mirbos.motion.count, 2u);
    EXPECT_EQ(w.mirbos.work.count, 2u);
    // A second kill of the same id finds nothing and returns false.
    EXPECT_FALSE(mirbo_man_kill(&w.mirbos, 2));
    // Ids are not reused: with 2 gone and two mirbos left, the next one is still 4.
    EXPECT_EQ(mirbo_man_create(&w.mirbos, 1), 4u);
}

TEST_F(MirboManTest, RemovalReleasesThePathTheLockAndTheKnownEntries)
{
    u32 a = mirbo_man_create(&w.mirbos, 1);
    u32 b = mirbo_man_create(&w.mirbos, 1);
    CommandChunk* cc = task_man_add_cc(&w.tasks, ChunkPos{0, 0, 2}, VOXEL_MINEABLE);
    ASSERT_NE(cc, nullptr);
    u16 cid = cc->cid;
    const i16 voxel = 300;
    // The edit is put on the board by hand, so the edit count has to be set along with the bit for
    // the board check to hold.
    task_bit_set(task_man_edit_bits(&w.tasks, cc), voxel);
    cc->edits = 1;
    KnownCommandChunk* known = task_man_add_known(&w.tasks, a, cc);
    task_man_lock(&w.tasks, cc, known, voxel, 32768);
    // The other mirbo knows the same command chunk, to show that removal drops the entries of the
    // removed mirbo alone.
    task_man_add_known(&w.tasks, b, cc);
    WorkRecord& work = w.mirbos.work.items[0];
    work.situation = SITUATION_TASK;
    work.cid = cid;
    work.voxel_index = voxel;
    // Path ids count from 1: this mirbo owns path 1, and the path made next, 2, belongs to nobody
    // and must outlive the removal.
    work.path_id = path_man_new(&w.paths)->id;
    path_man_new(&w.paths);
    // The board is consistent before the removal, so a failure of the later check comes from the
    // removal itself.
    ASSERT_TRUE(task_board_check(&w.tasks));

    mirbo_man_remove_at(&w.mirbos, 0);
    // Looked up again by its cid, which also shows that the command chunk stays on the board when
    // a mirbo that worked on it goes.
    cc = task_man_get_cc(&w.tasks, cid);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->locks, 0);
    // Owner 0 marks a free edit; mirbo ids start at 1, so 0 cannot be a real owner.
    EXPECT_EQ(task_man_slot_locks(&w.tasks, cc)[voxel].owner, 0u);
    EXPECT_EQ(task_man_find_known(&w.tasks, a, cid), nullptr);
    EXPECT_NE(task_man_find_known(&w.tasks, b, cid), nullptr);
    ASSERT_EQ(w.paths.paths.count, 1u);
    EXPECT_EQ(w.paths.paths.items[0].id, 2u);
    EXPECT_TRUE(task_board_check(&w.tasks));

    // Now the edit is free for the other mirbo at any score.
    CommandChunk* claimed = nullptr;
    u16 claimed_voxel = 0;
    KnownCommandChunk* claimed_known = nullptr;
    // A value the claim has to overwrite: 0 afterwards cannot be a leftover of the initialisation.
    u32 previous = 99;
    ScratchStack scratch;
    scratch_stack_init(&scratch);
    w.tasks.scratch = &scratch;
    // Asked from well outside chunk (0, 0, 2), whose voxels run from 0 to 15 in x and y and from
    // 32 to 47 in z.
    EXPECT_TRUE(task_man_claim(&w.tasks, b, test_voxel(60, 60, 100), &claimed, &claimed_voxel, &claimed_known,
                               &previous));
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(claimed_voxel, voxel);
    // The scratch stack is local to this test, so the task manager must let go of it before it is
    // freed.
    w.tasks.scratch = nullptr;
    scratch_stack_free(&scratch);
}

TEST_F(MirboManTest, ImpossibleValuesAreReportedAndTheMirboRemovedAnyway)
{
    mirbo_man_create(&w.mirbos, 1);
    mirbo_man_create(&w.mirbos, 1);
    // Neither 4 nor 9 is a value removal accepts. It reports the situation first, then the state,
    // and still takes the mirbo out.
    w.mirbos.work.items[0].situation = 4;
    w.mirbos.mirbos.items[0].state = 9;
    testing::internal::CaptureStdout();
    mirbo_man_remove_at(&w.mirbos, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_mirbo_man:88) killing mirbo in invalid task 4\n"
              "error: (qb_server_mirbo_man:114) killing mirbo in invalid state 9\n");
    EXPECT_EQ(ids(), (std::vector<u32>{2}));
    // Counterpart to the above: a mirbo removed while working is an ordinary case and prints
    // nothing.
    w.mirbos.mirbos.items[0].state = MIRBO_WORKING;
    testing::internal::CaptureStdout();
    mirbo_man_remove_at(&w.mirbos, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MirboManTest, LookupsByIdAndByPath)
{
    for (int i = 0; i < 3; i++)
        mirbo_man_create(&w.mirbos, 1);
    w.mirbos.work.items[2].path_id = 77;
    EXPECT_EQ(mirbo_man_index_of(&w.mirbos, 2), 1);
    EXPECT_EQ(mirbo_man_find_by_path(&w.mirbos, 77), 2);
    // Both lookups by id return -1 for an unknown one, but only mirbo_man_find reports it;
    // mirbo_man_index_of is the one for callers to whom a missing mirbo is normal. The captured
    // text therefore holds two messages for three misses.
    testing::internal::CaptureStdout();
    EXPECT_EQ(mirbo_man_index_of(&w.mirbos, 9), -1);
    EXPECT_EQ(mirbo_man_find(&w.mirbos, 3), 2);
    EXPECT_EQ(mirbo_man_find(&w.mirbos, 9), -1);
    EXPECT_EQ(mirbo_man_find_by_path(&w.mirbos, 78), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: (qb_server_mirbo_man:29) Could not find mirbo id\n"
              "error: (qb_server_mirbo_man:42) Could not find mirbo path id\n");
}

TEST_F(MirboManTest, AddKeepsTheRecordAndPrintListsEveryMirbo)
{
    MirboRecord loaded = WorldManagers::creature(40, 7, -20, 35, 70);
    loaded.state = MIRBO_WALKING;
    mirbo_man_add(&w.mirbos, loaded);
    mirbo_man_add(&w.mirbos, WorldManagers::creature(41, 2, 0, 0, 0));
    // Adding a finished record leaves last_id alone, even for id 40. Whoever adds records has to
    // set last_id too, or later births would start again from 1.
    EXPECT_EQ(w.mirbos.last_id, 0u);
    testing::internal::CaptureStdout();
    mirbo_man_print(&w.mirbos);
    // Positions print as chunk, then local voxel, with chunks rounded down: x -20 is chunk -2,
    // local 12, since -2 * 16 + 12 = -20; z 70 is chunk 4, local 6.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "40 (-2,2,4) (12,3,6) 10\n41 (0,0,0) (0,0,0) 0\n");
}

TEST_F(MirboManTest, ReevaluateAllWakesOnlyMirbosWithoutASituation)
{
    for (int i = 0; i < 3; i++)
        mirbo_man_create(&w.mirbos, 1);
    w.mirbos.work.items[1].situation = SITUATION_TASK;
    w.mirbos.work.items[2].situation = SITUATION_DIRECTED;
    // Mirbos with a task or a direction keep it; being woken would make them drop what they are
    // doing.
    mirbo_man_reevaluate_all(&w.mirbos);
    EXPECT_EQ(w.mirbos.work.items[0].situation, SITUATION_REEVALUATE);
    EXPECT_EQ(w.mirbos.work.items[1].situation, SITUATION_TASK);
    EXPECT_EQ(w.mirbos.work.items[2].situation, SITUATION_DIRECTED);
}

TEST_F(MirboManTest, PositionTakenByAnotherMirboOrAMobOfTheRegionsBucket)
{
    mirbo_man_add(&w.mirbos, WorldManagers::creature(1, 1, 10, 10, 50));
    mirbo_man_add(&w.mirbos, WorldManagers::creature(2, 1, 11, 10, 50));
    mob_man_add(&w.mobs, WorldManagers::creature(1, 1, 12, 10, 50));  // its id is a mirbo's too
    mob_man_add(&w.mobs, WorldManagers::creature(9, 1, 600, 10, 50)); // in region (1, 0)
    // A mob in the transit list stands in no region's bucket, so its voxel counts as free below.
    MirboRecord held = WorldManagers::creature(8, 1, 13, 10, 50);
    w.mobs.transit.mobs[0] = held;
    w.mobs.transit.count = 1;
    const RegionKey home = 0;
    // A mirbo does not block itself: the asker's own id is left out among the mirbos.
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, home, test_voxel(10, 10, 50), 1));
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, home, test_voxel(10, 10, 50), 2));
    // The own id exempts mirbos only. The mob here also has id 1 and still blocks the mirbo of id
    // 1.
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, home, test_voxel(12, 10, 50), 1));
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, home, test_voxel(13, 10, 50), 1));
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, home, test_voxel(10, 10, 51), 2));
    // Only the named region's bucket is looked at.
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, home, test_voxel(600, 10, 50), 1));
    EXPECT_TRUE(
        mirbo_man_position_taken(&w.mirbos, chunk_graph_region_key_xy(1, 0), test_voxel(600, 10, 50), 1));
}

// ---------------------------------------------------------------------------
// The occupancy index

namespace {

// A mirbo to place in a case of the table below. The spare byte travels in the position but is no
// part of which voxel it names.
struct Standing {
    u32 id;
    int x, y, z;
    u8 spare;
};

VoxelPos spared(int x, int y, int z, u8 spare)
{
    VoxelPos p = test_voxel(x, y, z);
    p.spare = spare;
    return p;
}

// The scan's answer while the index is active, for comparison.
bool scan_taken(MirboMan* mm, VoxelPos p, u32 own_id)
{
    // Only the flag is turned off; the table stays as it is and is valid again once the flag is
    // back. That holds because nothing moves, joins or leaves in between.
    u8 active = mm->spots_active;
    mm->spots_active = 0;
    bool taken = mirbo_man_position_taken(mm, 0, p, own_id);
    mm->spots_active = active;
    return taken;
}

// Unlike the taken query this one has no asker to leave out, so a mirbo's own voxel counts as
// occupied.
bool scan_occupied(MirboMan* mm, VoxelPos p)
{
    u8 active = mm->spots_active;
    mm->spots_active = 0;
    bool occupied = mirbo_man_occupied(mm, p);
    mm->spots_active = active;
    return occupied;
}

// Whether an entry of the table stands before its home slot: its run went
// round the end of the table.
bool index_wraps(const MirboMan* mm)
{
    for (u64 i = 0; i < mm->spots.count; i++) {
        const MirboSpot& s = mm->spots.items[i];
        // Entries are put at their home slot or after it, so a home beyond the entry's place means
        // the run passed the end: in a table of 32, an entry with home 31 that finds it full lands
        // in slot 0, and 31 > 0. A count of 0 is an empty slot.
        if (s.count != 0 && voxel_pos_key_hash(s.chunk_key, s.local_key, mm->spot_bits) > i)
            return true;
    }
    return false;
}

} // namespace

TEST_F(MirboManTest, TheIndexAnswersAsTheScan)
{
    // Each case names one way the table could differ from the scan. For the next chunk, x 21 is
    // chunk 1, local 5, the same local voxel as x 5, so only the chunk part of the key tells them
    // apart. For negative chunks, -17 is chunk -2, local 15.
    struct {
        const char* name;
        std::vector<Standing> mirbos;
        VoxelPos asked;
        u32 own_id;
        bool taken, occupied;
    } cases[] = {
        {"two on one voxel, one of them asks",
         {{1, 5, 5, 50, 0}, {2, 5, 5, 50, 0}},
         spared(5, 5, 50, 0),
         1,
         true,
         true},
        {"two on one voxel, the other asks",
         {{1, 5, 5, 50, 0}, {2, 5, 5, 50, 0}},
         spared(5, 5, 50, 0),
         2,
         true,
         true},
        {"alone on its own voxel", {{1, 5, 5, 50, 0}, {2, 6, 5, 50, 0}}, spared(5, 5, 50, 0), 1, false, true},
        {"another one's voxel", {{1, 5, 5, 50, 0}, {2, 6, 5, 50, 0}}, spared(6, 5, 50, 0), 1, true, true},
        {"an id standing nowhere asks", {{1, 5, 5, 50, 0}}, spared(5, 5, 50, 0), 7, true, true},
        {"the spare byte of the question differs", {{1, 5, 5, 50, 0}}, spared(5, 5, 50, 9), 2, true, true},
        {"the spare byte of the mirbo differs", {{1, 5, 5, 50, 200}}, spared(5, 5, 50, 0), 2, true, true},
        {"the spare byte differs and it asks itself",
         {{1, 5, 5, 50, 3}},
         spared(5, 5, 50, 4),
         1,
         false,
         true},
        {"the voxel above", {{1, 5, 5, 50, 0}}, spared(5, 5, 51, 0), 2, false, false},
        {"the same local voxel of the next chunk", {{1, 5, 5, 50, 0}}, spared(21, 5, 50, 0), 2, false, false},
        {"negative chunks", {{1, -1, -17, 50, 0}}, spared(-1, -17, 50, 0), 2, true, true},
        {"no mirbos at all", {}, spared(5, 5, 50, 0), 1, false, false},
    };
    for (const auto& c : cases) {
        // A manager of its own for each case, borrowing the fixture's other managers; no mobs are
        // added, so only mirbos can take a voxel.
        MirboMan mm;
        mirbo_man_init(&mm, &w.terrain.cg, &w.paths, &w.tasks, &w.mobs);
        for (const Standing& m : c.mirbos) {
            MirboRecord r = WorldManagers::creature(m.id, 1, m.x, m.y, m.z);
            r.pos.spare = m.spare;
            mirbo_man_add(&mm, r);
        }
        // Asked first without the index and then with it, against the same expected answers, so
        // the table of cases checks the scan as well.
        EXPECT_EQ(mirbo_man_position_taken(&mm, 0, c.asked, c.own_id), c.taken) << c.name << " (scan)";
        EXPECT_EQ(mirbo_man_occupied(&mm, c.asked), c.occupied) << c.name << " (scan)";
        mirbo_man_index_positions(&mm);
        ASSERT_TRUE(mm.spots_active) << c.name;
        EXPECT_EQ(mirbo_man_position_taken(&mm, 0, c.asked, c.own_id), c.taken) << c.name;
        EXPECT_EQ(mirbo_man_occupied(&mm, c.asked), c.occupied) << c.name;
        mirbo_man_free(&mm);
    }
}

TEST_F(MirboManTest, MovesLeaveTheOldVoxelAndTakeTheNewOne)
{
    const VoxelPos a = spared(5, 5, 50, 0), b = spared(9, 2, 60, 0);
    for (u32 id = 1; id <= 3; id++)
        mirbo_man_add(&w.mirbos, WorldManagers::creature(id, 1, 5, 5, 50));
    mirbo_man_index_positions(&w.mirbos);
    // The spare byte goes along with the position.
    mirbo_man_move(&w.mirbos, 0, spared(9, 2, 60, 77));
    EXPECT_EQ(mirbo(0).pos.spare, 77);
    EXPECT_TRUE(test_same_voxel(mirbo(0).pos, b));
    // Id 2 still finds a taken, because id 3 stands there too. At b id 1 is alone, so b is free to
    // itself and taken for anyone else.
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, 0, a, 2));
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, 0, b, 1));
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, 0, b, 2));
    // Ids 1 and 2 gone from a: the one left is 3, whichever was counted first.
    mirbo_man_move(&w.mirbos, 1, b);
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, 0, a, 3));
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, 0, a, 1));
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, 0, b, 1));
    // A move to the voxel it stands on, the spare byte aside, changes nothing.
    mirbo_man_move(&w.mirbos, 2, spared(5, 5, 50, 1));
    EXPECT_EQ(mirbo(2).pos.spare, 1);
    EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, 0, a, 3));
    // The last mirbo leaves a, so a must now read as empty although three had been counted there.
    mirbo_man_move(&w.mirbos, 2, b);
    EXPECT_FALSE(mirbo_man_occupied(&w.mirbos, a));
    EXPECT_TRUE(mirbo_man_occupied(&w.mirbos, b));
    // Unindexed, the scan sees the same positions.
    mirbo_man_unindex_positions(&w.mirbos);
    EXPECT_FALSE(mirbo_man_occupied(&w.mirbos, a));
    EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, 0, b, 3));
}

TEST_F(MirboManTest, WithoutTheSwitchTheIndexIsNeverBuilt)
{
    w.mirbos.index_positions = 0;
    mirbo_man_add(&w.mirbos, WorldManagers::creature(1, 1, 5, 5, 50));
    // With the switch off this call does nothing, and moves and queries work from the records
    // alone.
    mirbo_man_index_positions(&w.mirbos);
    EXPECT_FALSE(w.mirbos.spots_active);
    mirbo_man_move(&w.mirbos, 0, test_voxel(6, 5, 50));
    EXPECT_TRUE(mirbo_man_occupied(&w.mirbos, test_voxel(6, 5, 50)));
    EXPECT_FALSE(mirbo_man_occupied(&w.mirbos, test_voxel(5, 5, 50)));
}

// Random moves among a few voxels, so that runs of the small table collide,
// wrap round its end and lose entries in their middle; every voxel is asked
// after every move.
TEST_F(MirboManTest, TheIndexAgreesWithTheScanThroughManyMoves)
{
    const int SIDE = 6, LEVELS = 3;
    // Ids six apart start on the same voxel (1 and 7 both at 1, 0, 51), so shared voxels occur
    // from the first step.
    for (u32 id = 1; id <= 12; id++)
        mirbo_man_add(&w.mirbos, WorldManagers::creature(id, 1, (int)id % SIDE, 0, 50 + (int)id % 2));
    mirbo_man_index_positions(&w.mirbos);
    // The first power of two that gives 12 mirbos two slots each. A small table is wanted here: a
    // larger one would seldom collide or wrap.
    ASSERT_EQ(w.mirbos.spots.count, 32u);
    // A fixed seed makes each run take the same moves, so a failing step can be reached again.
    u32 state = 12345;
    bool wrapped = false;
    for (int step = 0; step < 3000; step++) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so the picks come from higher
        // ones. The shifts also keep the values below positive as int, and so the remainders from
        // going negative.
        u64 i = (state >> 8) % w.mirbos.mirbos.count;
        int x = (int)(state >> 16) % SIDE, y = (int)(state >> 20) % SIDE,
            z = 50 + (int)(state >> 24) % LEVELS;
        mirbo_man_move(&w.mirbos, i, test_voxel(x, y, z));
        wrapped = wrapped || index_wraps(&w.mirbos);
        for (int qx = 0; qx < SIDE; qx++)
            for (int qy = 0; qy < SIDE; qy++)
                for (int qz = 50; qz < 50 + LEVELS; qz++) {
                    VoxelPos q = test_voxel(qx, qy, qz);
                    // Runs from 0 to 10: 0 is nobody's id, the others are ids of mirbos, which may
                    // or may not stand on the voxel asked about.
                    u32 own = (u32)(qx + qy) % 13;
                    ASSERT_EQ(mirbo_man_position_taken(&w.mirbos, 0, q, own), scan_taken(&w.mirbos, q, own))
                        << "step " << step << " at " << qx << "," << qy << "," << qz << " by " << own;
                    ASSERT_EQ(mirbo_man_occupied(&w.mirbos, q), scan_occupied(&w.mirbos, q))
                        << "step " << step;
                }
    }
    // Without a wrapped run on the way, the agreement above would say nothing about that case.
    EXPECT_TRUE(wrapped);
}

// Additions while indexed grow the table; removals leave it.
TEST_F(MirboManTest, AdditionsAndRemovalsKeepTheIndex)
{
    mirbo_man_add(&w.mirbos, WorldManagers::creature(1, 1, 0, 0, 50));
    mirbo_man_index_positions(&w.mirbos);
    ASSERT_EQ(w.mirbos.spots.count, 16u);
    const u32 N = 2000;
    // Gives each mirbo a voxel of its own, 50 to a row: id 2000 stands at (0, 40, 60). The checks
    // below rely on nobody sharing.
    for (u32 id = 2; id <= N; id++)
        mirbo_man_add(&w.mirbos, WorldManagers::creature(id, 1, (int)id % 50, (int)id / 50, 60));
    // Growth keeps the table at most half full, which keeps the runs short.
    EXPECT_GE(w.mirbos.spots.count, 2u * N);
    for (u64 i = 0; i < w.mirbos.mirbos.count; i += 7) {
        VoxelPos p = mirbo(i).pos;
        EXPECT_FALSE(mirbo_man_position_taken(&w.mirbos, 0, p, mirbo(i).id)) << i;
        EXPECT_TRUE(mirbo_man_position_taken(&w.mirbos, 0, p, 0)) << i;
    }
    // Copied before the removal, after which place 10 holds the next mirbo.
    VoxelPos gone = mirbo(10).pos;
    mirbo_man_remove_at(&w.mirbos, 10);
    EXPECT_FALSE(mirbo_man_occupied(&w.mirbos, gone));
    EXPECT_EQ(mirbo_man_occupied(&w.mirbos, gone), scan_occupied(&w.mirbos, gone));
    // Emptying a slot in the middle of a run must not hide the entries behind it, so all the
    // remaining mirbos are looked up.
    for (u64 i = 0; i < w.mirbos.mirbos.count; i++)
        ASSERT_TRUE(mirbo_man_occupied(&w.mirbos, mirbo(i).pos)) << i;
}

TEST_F(MirboManTest, OldSavesTurnTheAxes)
{
    mirbo_man_add(&w.mirbos, WorldManagers::creature(1, 1, 10, 20, 50)); // (0, 1, 3 | 10, 4, 2)
    mirbo_man_convert_axes(&w.mirbos);
    // Chunk x is the old chunk z negated (3 to -3) and chunk z the old chunk y (1). Within the
    // chunk, x is 15 - 2 = 13, y is 15 - 10 = 5 and z is the old y, 4.
    EXPECT_TRUE(test_same_voxel(mirbo(0).pos, VoxelPos{-3, 0, 1, 13, 5, 4, 0}));
}

TEST_F(MirboManTest, AtTheLastIdNoMirboIsBornAndNothingDrawn)
{
    // One id is left. Counting past it would wrap to 0, which stands for no mirbo, so creation
    // refuses and returns 0 instead.
    w.mirbos.last_id = 0xFFFFFFFEu;
    EXPECT_EQ(mirbo_man_create(&w.mirbos, 3), 0xFFFFFFFFu);
    // Set after the successful birth, whose draws would otherwise be counted too.
    rand15_set_state(9);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mirbo_man_create_random(&w.mirbos), 0u);
    EXPECT_EQ(mirbo_man_create(&w.mirbos, 3), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("(qb_server_mirbo_man:"), std::string::npos) << out;
    EXPECT_NE(out.find("the last mirbo id is taken: no mirbo born"), std::string::npos) << out;
    EXPECT_EQ(w.mirbos.mirbos.count, 1u);
    EXPECT_EQ(w.mirbos.last_id, 0xFFFFFFFFu);
    // The random kind's draw only.
    u32 after = rand15();
    // Replays the sequence from the same state and skips one draw. The next values agree only if
    // the two refused births together used exactly one.
    rand15_set_state(9);
    rand15();
    EXPECT_EQ(after, rand15());
}
