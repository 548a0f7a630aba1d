// Work commands and the chunk task update over hand-made ground.
#include "colony_world.h"

#include "voxel/qb_voxel_types.h"

#include <string>

namespace {

using WorkCommand = ColonyWorld;

const ChunkPos SURFACE = {0, 0, 2}; // holds heights 32..47: earth up to 40

bool same(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The search resumes one character past each match, not past its end, so overlapping matches count
// too: "aa" is found twice in "aaa". The text passed in is captured stdout, and the part is a
// whole log line or its start.
u64 count_of(const std::string& text, const std::string& part)
{
    u64 n = 0;
    for (u64 at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The clock of the packet manager's report limit, set by the test.
f64 g_report_clock_ms = 0.0;
// The packet manager takes its clock as a plain function pointer, which can carry no state, so the
// time it returns lives in a global. It stands still until a test moves it.
f64 report_clock()
{
    return g_report_clock_ms;
}

} // namespace

TEST_F(WorkCommand, AMineCommandDesignatesExactlyTheMineableVoxels)
{
    // The box is exactly the chunk SURFACE, so a single block packet must carry the whole result.
    command(brush(3, 4), 0, 0, 32, 15, 15, 47);
    auto blocks = sent_of(PACKET_CHUNK_BLOCK);
    ASSERT_EQ(blocks.size(), 1u);
    const PacketChunkBlock& b = blocks[0]->record.chunk_block;
    EXPECT_EQ(blocks[0]->peer, 0);
    EXPECT_EQ(b.target, VOXEL_MINEABLE);
    EXPECT_TRUE(same(b.pos, SURFACE));
    // The expected bitmap is built from the world's own voxels and the mineable table, so it
    // checks which voxels were chosen, not just how many.
    EXPECT_EQ(bits_of(blocks[0]->record),
              bitmap_where(SURFACE, [](u8 v) { return gvoxeltypes.mineable.member[v]; }));
    ASSERT_EQ(world->task_man.ccs.count, 1u);
    // Nine layers of earth, heights 32 to 40, lie in this chunk; the seven layers of air above
    // them must not count.
    EXPECT_EQ(world->task_man.ccs.items[0].edits, 16 * 16 * 9);
    EXPECT_TRUE(board_ok());

    // The same box as a removal command takes them all away again.
    command(brush(3, 4, 0), 0, 0, 32, 15, 15, 47);
    blocks = sent_of(PACKET_CHUNK_BLOCK);
    ASSERT_EQ(blocks.size(), 1u);
    // Clients learn of the removal through a bitmap of zeros. That packet has to go out even
    // though the command chunk it describes has already left the board.
    EXPECT_EQ(bits_of(blocks[0]->record), std::vector<u8>(TASK_BITMAP_BYTES, 0));
    EXPECT_EQ(world->task_man.ccs.count, 0u);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCommand, EachModeDesignatesWhatItsTargetTableSays)
{
    // In a row with no edits the target is not compared, since the loop moves on before those
    // checks. Every other row expects two edits out of the four voxels in the box: either the two
    // of the ground layer or the two of air above them, depending on the mode. For a placement the
    // target is the brush's own voxel value.
    struct Case {
        const char* name;
        u8 mode, additive, brush_voxel, ground_voxel, target;
        int edits; // in the 2 x 1 x 2 box at the surface (heights 40 and 41)
    } cases[] = {
        {"chop", 5, 1, 0, VOXEL_LOG, VOXEL_CHOPABLE, 2},
        {"harvest", 6, 1, 0, VOXEL_EARTH_GRASS, VOXEL_HARVESTABLE, 2},
        {"deconstruct", 3, 1, 0, VOXEL_BUILT_BRICK, VOXEL_DECONSTRUCTABLE, 2},
        {"scaffold on air", 2, 1, 0, VOXEL_EARTH, VOXEL_SCAFFOLD, 2},
        {"place on air", 1, 1, VOXEL_BUILT_PLANK, VOXEL_EARTH, VOXEL_BUILT_PLANK, 2},
        {"remove scaffold", 2, 0, 0, VOXEL_SCAFFOLD, VOXEL_DECONSTRUCTABLE, 2},
        {"mine finds nothing to mine", 4, 1, 0, VOXEL_LOG, VOXEL_MINEABLE, 0},
        {"mode 0", 0, 1, 0, VOXEL_EARTH, 0, 0},
        {"mode 7", 7, 1, 0, VOXEL_EARTH, VOXEL_ATTACKABLE, 0},
        {"mode 8", 8, 1, VOXEL_SAND, VOXEL_EARTH, VOXEL_SAND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty board and fresh ground. Tearing down first keeps the calls
        // paired: the framework made the first SetUp and will make the last TearDown.
        TearDown();
        SetUp();
        // The top layer of ground holds the voxel under test; air above.
        for (int x = 0; x < 2; x++)
            set_voxel(x, 0, GROUND, c.ground_voxel);
        command(brush(3, c.mode, c.additive, c.brush_voxel), 0, 0, GROUND, 1, 0, GROUND + 1);
        auto blocks = sent_of(PACKET_CHUNK_BLOCK);
        EXPECT_TRUE(board_ok());
        if (c.edits == 0) {
            // A command that matches nothing must stay silent and must not leave an empty command
            // chunk behind.
            EXPECT_TRUE(blocks.empty());
            EXPECT_EQ(world->task_man.ccs.count, 0u);
            continue;
        }
        ASSERT_EQ(world->task_man.ccs.count, 1u);
        const CommandChunk& cc = world->task_man.ccs.items[0];
        EXPECT_EQ(cc.type, c.target);
        EXPECT_EQ(cc.edits, c.edits);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0]->record.chunk_block.target, c.target);
    }
}

TEST_F(WorkCommand, ANewDesignationCancelsTheOneItContradicts)
{
    set_voxel(3, 3, GROUND, VOXEL_EARTH_GRASS);
    command(brush(3, 6), 3, 3, GROUND, 3, 3, GROUND); // harvest the grass
    ASSERT_EQ(world->task_man.ccs.count, 1u);
    // Takes the harvest's packets out of the way, so that the blocks read below come from the mine
    // command alone.
    sent();
    command(brush(3, 4), 3, 3, GROUND, 3, 3, GROUND); // mine it instead
    auto blocks = sent_of(PACKET_CHUNK_BLOCK);
    // The harvest's command chunk leaves with a zero bitmap, then the mine's
    // bitmap follows.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->record.chunk_block.target, VOXEL_HARVESTABLE);
    EXPECT_EQ(bits_of(blocks[0]->record), std::vector<u8>(TASK_BITMAP_BYTES, 0));
    EXPECT_EQ(blocks[1]->record.chunk_block.target, VOXEL_MINEABLE);
    ASSERT_EQ(world->task_man.ccs.count, 1u);
    EXPECT_EQ(world->task_man.ccs.items[0].type, VOXEL_MINEABLE);
    EXPECT_TRUE(board_ok());
}

// The brick already stands there, so there is nothing to place, yet the command still has to clear
// the opposite designation. A count of zero proves both: the deconstruction is gone and no
// placement was added.
TEST_F(WorkCommand, PlacingTheValueAVoxelHasCancelsItsDeconstruction)
{
    set_voxel(3, 3, GROUND, VOXEL_BUILT_BRICK);
    command(brush(3, 3), 3, 3, GROUND, 3, 3, GROUND);
    ASSERT_EQ(world->task_man.ccs.count, 1u);
    command(brush(3, 1, 1, VOXEL_BUILT_BRICK), 3, 3, GROUND, 3, 3, GROUND);
    EXPECT_EQ(world->task_man.ccs.count, 0u);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCommand, ARepeatedStampEntryCountsOnce)
{
    ChunkPos chunks[3] = {SURFACE, SURFACE, SURFACE};
    // Local height 8 in chunk layer 2 is world height 2 * 16 + 8 = 40, the top layer of earth, so
    // the voxel can be mined.
    LocalPos locals[3] = {{1, 1, 8}, {1, 1, 8}, {1, 1, 8}};
    Brush b = brush(3, 4);
    world_command_stamp(world, 1, &b, chunks, locals, 3);
    ASSERT_EQ(world->task_man.ccs.count, 1u);
    // The edit count has to equal the number of set bits. Counting each entry would give 3 for a
    // single bit.
    EXPECT_EQ(world->task_man.ccs.items[0].edits, 1);
    EXPECT_TRUE(board_ok());
    // The removal takes it away, and the command chunk with it.
    Brush off = brush(3, 4, 0);
    world_command_stamp(world, 1, &off, chunks, locals, 3);
    EXPECT_EQ(world->task_man.ccs.count, 0u);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCommand, AMirboWhoseLockIsCancelledStartsOver)
{
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 8, 5, GROUND, 8, 5, GROUND);
    // Finding the task takes the lock and planning then gives the mirbo its path, so the order
    // matters. The cancellation below has to undo both.
    ASSERT_TRUE(world_find_task(world, m));
    ASSERT_TRUE(world_plan_task_path(world, m));
    EXPECT_EQ(mirbo(m).state, MIRBO_WALKING);
    EXPECT_NE(work(m).path_id, 0u);
    command(brush(3, 4, 0), 8, 5, GROUND, 8, 5, GROUND);
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_EQ(work(m).situation, SITUATION_REEVALUATE);
    EXPECT_EQ(work(m).path_id, 0u);
    // The path itself must be released, not just forgotten by the mirbo, or it would stay in the
    // path manager with no owner.
    EXPECT_EQ(world->path_man.paths.count, 0u);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCommand, AFullBoardRefusesNewCommandChunksWithOneLinePerCommand)
{
    TaskMan* tm = &world->task_man;
    // The board at its limit, the first command chunk a mine designation of
    // chunk (0, 0, 2).
    u32 ground = chunk_graph_voxel_index_of(test_voxel(0, 0, GROUND));
    // Fills the board directly instead of through commands. The positions are all different: n = 1
    // gives (101, 0), n = 255 gives (355, 0) and n = 256 gives (100, 1). None of them is chunk (1,
    // 0, 2) or (2, 0, 2), which the command below needs to find without a command chunk.
    for (u64 n = 0; n < TASK_MAX_COMMAND_CHUNKS; n++) {
        ChunkPos pos = n == 0 ? ChunkPos{0, 0, 2} : ChunkPos{(i16)(100 + n % 256), (i16)(n / 256), 2};
        CommandChunk* cc = task_man_add_cc(tm, pos, VOXEL_MINEABLE);
        ASSERT_NE(cc, nullptr);
        // The bit and the count are set together because the board's edit count must match its
        // bitmap.
        task_bit_set(task_man_edit_bits(tm, cc), ground);
        cc->edits = 1;
    }
    testing::internal::CaptureStdout();
    // The row from x = 0 to 47 crosses three chunks. The first has a command chunk already; the
    // other two would each need a new one, hence the 2 in the line.
    command(brush(3, 4), 0, 0, GROUND, 47, 0, GROUND);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("designation limit reached, 2 chunks skipped\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("designation limit reached", out.find("designation limit reached") + 1),
              std::string::npos);
    EXPECT_EQ(tm->ccs.count, TASK_MAX_COMMAND_CHUNKS);
    // The chunk that had its command chunk took the new edits.
    EXPECT_EQ(tm->ccs.items[0].edits, 16);
    EXPECT_EQ(task_man_find_cc(tm, ChunkPos{1, 0, 2}, VOXEL_MINEABLE), nullptr);

    // Each command's line counts against its connection's report limit: a
    // flood of them from one connection prints its second's share and a
    // count, and another connection's line still comes.
    PacketMan* pm = world->packet_man;
    pm->clock_ms = report_clock;
    // With the clock standing still, all the commands below fall into the same second of the
    // report limit.
    g_report_clock_ms = 1000.0;
    testing::internal::CaptureStdout();
    for (u64 i = 0; i < 40; i++) {
        command(brush(3, 4), 0, 0, GROUND, 47, 0, GROUND, 4);
        drain();
    }
    command(brush(3, 4), 0, 0, GROUND, 47, 0, GROUND, 5);
    // Once the second is over, the lines held back can be reported as one count.
    g_report_clock_ms += 1000.0;
    packet_man_report_unreported(pm);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "designation limit reached, 2 chunks skipped\n"),
              PACKET_MAN_REPORTS_PER_SECOND + 1)
        << out;
    EXPECT_EQ(count_of(out, "Server (4): 24 lines not reported\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "Server (5)"), 0u) << out;
}

TEST_F(WorkCommand, ACancelledCommandLeavesNoRecordsBehind)
{
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 8, 5, GROUND, 9, 5, GROUND);
    ASSERT_TRUE(world_find_task(world, m));
    const TaskMan* tm = &world->task_man;
    ASSERT_EQ(tm->ccs.count, 1u);
    // The slot number is copied now because the command chunk is gone after the cancellation,
    // while its slot's records still have to be checked.
    u16 slot = tm->ccs.items[0].slot;
    ASSERT_NE(tm->slot_lock_block.items[slot], TASK_NO_LOCK_BLOCK);
    command(brush(3, 4, 0), 8, 5, GROUND, 9, 5, GROUND);
    EXPECT_EQ(tm->ccs.count, 0u);
    EXPECT_EQ(tm->known.count, 0u);
    EXPECT_EQ(tm->slot_used.items[slot], 0);
    EXPECT_EQ(tm->slot_lock_block.items[slot], TASK_NO_LOCK_BLOCK);
    // The only lock block in use belonged to this mirbo's task, so none may remain taken.
    for (u64 b = 0; b < tm->lock_block_used.count; b++)
        EXPECT_EQ(tm->lock_block_used.items[b], 0) << "lock block " << b;
    EXPECT_EQ(task_man_first_in_chunk(tm, ChunkPos{0, 0, 2}), TASK_NO_CC);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCommand, AnImmediateRemovalCompletesDesignationsAndFreesTheirWorkers)
{
    u64 m = add_mirbo(5, 5, GROUND + 1);
    command(brush(3, 4), 6, 5, GROUND - 1, 7, 5, GROUND);
    ASSERT_TRUE(world_find_task(world, m));
    // Drops the packets of the designation, leaving only what the immediate removal sends.
    sent();
    Brush remove = brush(0, 0);
    VoxelBox b = box(6, 5, GROUND - 1, 7, 5, GROUND);
    ChunkChange changes[64];
    // Goes in as the room in the array and comes back as the number of chunks changed. All four
    // voxels lie in one chunk, so it becomes 1.
    u64 n = 64;
    world_apply_glob(world, &remove, &b, changes, &n);
    ASSERT_EQ(n, 1u);
    // The voxels handed back with a change belong to the caller, who must free them.
    free(changes[0].voxels);
    auto blocks = sent_of(PACKET_CHUNK_BLOCK);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(bits_of(blocks[0]->record), std::vector<u8>(TASK_BITMAP_BYTES, 0));
    EXPECT_EQ(world->task_man.ccs.count, 0u);
    EXPECT_EQ(mirbo(m).state, MIRBO_IDLE);
    EXPECT_EQ(work(m).situation, SITUATION_REEVALUATE);
    EXPECT_TRUE(board_ok());
}

TEST_F(WorkCommand, APathThroughAChangedChunkIsPlannedAgain)
{
    u64 m = add_mirbo(2, 2, GROUND + 1);
    // The walk from x = 2 to x = 30 at height 41 runs through chunks (0, 0, 2) and (1, 0, 2). The
    // first change reported below lies far from it, the second on it.
    world_direct_mirbo(world, mirbo(m).id, test_voxel(30, 2, GROUND + 1));
    ASSERT_EQ(mirbo(m).state, MIRBO_WALKING);
    u8 replan = 0;
    ChunkChange unrelated = {
        {5, 5, 2}, chunk_graph_find_chunk(&world->chunk_graph, {5, 5, 2}, nullptr, nullptr), 1};
    // No voxel is altered here. The update is only told that a chunk changed, which is enough to
    // decide whose path must be planned again.
    world_update_chunk_tasks(world, &unrelated, 1, &replan);
    EXPECT_EQ(replan, 0);
    EXPECT_EQ(mirbo(m).state, MIRBO_WALKING);
    ChunkChange crossed = {
        {1, 0, 2}, chunk_graph_find_chunk(&world->chunk_graph, {1, 0, 2}, nullptr, nullptr), 1};
    world_update_chunk_tasks(world, &crossed, 1, &replan);
    EXPECT_EQ(replan, 1);
    EXPECT_EQ(mirbo(m).state, MIRBO_PLANNING);
    EXPECT_EQ(world->path_man.paths.count, 1u); // kept for the plan
}

// A command whose lists find no room on the scratch stack is refused or skips
// its chunk, with a line; the process goes on and the board stays whole.
TEST_F(WorkCommand, ACommandWithoutScratchRoomIsRefusedNotFatal)
{
    struct Case {
        const char* name;
        u64 marks_taken; // small pushes made before the command
        bool as_list;
        const char* line;
    } cases[] = {
        {"box: no mark left for a chunk's lists", 30, false,
         "work command skips chunk 0 0 2: no scratch room"},
        {"list: no mark left for the command's lists", 30, true, "work command refused: no scratch room"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchStack* scratch = world->scratch;
        // The pushes use up the stack's marks rather than its bytes: 30 of them take only 480
        // bytes of data.
        for (u64 i = 0; i < c.marks_taken; i++)
            scratch_stack_push(scratch, 16);
        testing::internal::CaptureStdout();
        Brush mine = brush(3, 4);
        // The two forms fail differently. A box gathers lists chunk by chunk and skips just the
        // chunk that found no room, while a list needs its room up front and is refused as a
        // whole.
        if (c.as_list) {
            ChunkPos chunks[1] = {SURFACE};
            LocalPos locals[1] = {{1, 1, 8}};
            world_command_stamp(world, 1, &mine, chunks, locals, 1);
        } else {
            command(mine, 0, 0, GROUND, 3, 3, GROUND);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        for (u64 i = 0; i < c.marks_taken; i++)
            scratch_stack_pop(scratch);
        // After the test's own pops the depth must be zero, which shows that the failed command
        // left none of its own pushes behind.
        EXPECT_EQ(scratch->depth, 0u);
        EXPECT_EQ(world->task_man.ccs.count, 0u) << "no command chunk, not even an empty one";
        EXPECT_TRUE(board_ok());
        // With the room back the same command designates.
        command(mine, 0, 0, GROUND, 3, 3, GROUND);
        EXPECT_EQ(world->task_man.ccs.count, 1u);
        // The world is not rebuilt between these cases, so the designation is taken back and its
        // packets dropped; the next case expects an empty board.
        command(brush(3, 4, 0), 0, 0, GROUND, 3, 3, GROUND);
        sent();
    }
}
