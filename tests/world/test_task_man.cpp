#include "support/task_board_check.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_task_man.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

static u32 voxel_index(u32 lx, u32 ly, u32 lz)
{
    return lx + ly * 16 + (15 - lz) * 256;
}

static VoxelPos at(i16 cx, i16 cy, i16 cz, i8 x, i8 y, i8 z)
{
    return VoxelPos{cx, cy, cz, x, y, z, 0};
}

struct TaskBoard : testing::Test {
    ScratchStack scratch;
    TaskMan tm;

    void SetUp() override
    {
        voxel_types_init();
        scratch_stack_init(&scratch);
        task_man_init(&tm, nullptr, &scratch);
    }
    void TearDown() override
    {
        EXPECT_TRUE(task_board_check(&tm));
        task_man_free(&tm);
        scratch_stack_free(&scratch);
    }

    // Adds pending edits the way the work commands do: bit, count, and the
    // cached count of every known entry of the command chunk.
    CommandChunk* cc_with(ChunkPos pos, u8 type, std::initializer_list<u32> voxels)
    {
        CommandChunk* cc = task_man_add_cc(&tm, pos, type);
        for (u32 v : voxels)
            add_edit(cc, v);
        return cc;
    }
    void add_edit(CommandChunk* cc, u32 v)
    {
        task_bit_set(task_man_edit_bits(&tm, cc), v);
        cc->edits++;
        for (u64 i = 0; i < tm.known.count; i++)
            if (tm.known.items[i].cid == cc->cid)
                tm.known.items[i].cache_edits++;
    }

    struct Claim {
        bool claimed;
        u16 cid;
        u16 voxel;
        u32 previous;
        u16 affinity;
    };
    Claim claim(u32 mirbo, VoxelPos pos, TaskClaimCall call = task_man_claim)
    {
        CommandChunk* cc;
        KnownCommandChunk* k;
        Claim c = {};
        c.claimed = call(&tm, mirbo, pos, &cc, &c.voxel, &k, &c.previous);
        if (c.claimed) {
            c.cid = cc->cid;
            c.affinity = task_man_slot_locks(&tm, cc)[c.voxel].affinity;
            EXPECT_EQ(k->mirbo_id, mirbo);
            EXPECT_EQ(k->cid, cc->cid);
        } else {
            EXPECT_EQ(cc, nullptr);
            EXPECT_EQ(k, nullptr);
        }
        return c;
    }
};

// ---------------------------------------------------------------------------
// Scores

struct AffinityCase {
    TaskEditKind kind;
    i16 dz;
    i16 d;
    u16 score;
};

TEST(TaskScore, TableOfRemovalAndPlacementRules)
{
    const AffinityCase cases[] = {
        // Removals prefer edits one to four voxels above.
        {TASK_REMOVAL, 0, 0, 32768 - 5},
        {TASK_REMOVAL, -1, 1, 32768 - 6},
        {TASK_REMOVAL, 1, 1, 32768 - 4},
        {TASK_REMOVAL, 4, 4, 32768 - 1},
        {TASK_REMOVAL, 4, 10, 32768 - 7},
        {TASK_REMOVAL, 5, 5, 32768 - 0},
        {TASK_REMOVAL, 5, 20, 32768 - 15},
        // Placements prefer edits one to four voxels below.
        {TASK_PLACEMENT, 0, 0, 32768 - 5},
        {TASK_PLACEMENT, 1, 1, 32768 - 6},
        {TASK_PLACEMENT, -1, 1, 32768 - 4},
        {TASK_PLACEMENT, -4, 4, 32768 - 1},
        {TASK_PLACEMENT, -5, 5, 32768 - 0},
        {TASK_PLACEMENT, -9, 12, 32768 - 7},
        // Compression beyond 256: one per 32 voxels.
        {TASK_PLACEMENT, 0, 251, 32768 - 256},
        {TASK_PLACEMENT, 0, 252, 32768 - 256}, // c0 257 -> 256 + 1 / 32
        {TASK_PLACEMENT, 0, 1000, 32489},      // c0 1005 -> 256 + 749 / 32 = 279
        {TASK_REMOVAL, -3, 1000, 32489},
        // c0 beyond i16 wraps negative: a score above 32768.
        {TASK_REMOVAL, 0, 32765, 32768 + 32766},
    };
    for (const AffinityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind << " dz " << c.dz << " d " << c.d);
        EXPECT_EQ(task_man_affinity(c.kind, c.dz, c.d), c.score);
    }
}

TEST_F(TaskBoard, DesignationTypesAreRemovalsOthersPlacements)
{
    EXPECT_EQ(task_man_edit_kind(VOXEL_MINEABLE), TASK_REMOVAL);
    EXPECT_EQ(task_man_edit_kind(VOXEL_DECONSTRUCTABLE), TASK_REMOVAL);
    EXPECT_EQ(task_man_edit_kind(VOXEL_SCAFFOLD), TASK_PLACEMENT);
    EXPECT_EQ(task_man_edit_kind(VOXEL_BUILT_PLANK), TASK_PLACEMENT);
}

// ---------------------------------------------------------------------------
// Claims

TEST_F(TaskBoard, EmptyBoardClaimsNothingAndLeavesTheScratchAsItWas)
{
    u64 used = scratch.used, depth = scratch.depth;
    EXPECT_FALSE(claim(1, at(0, 0, 3, 4, 4, 4)).claimed);
    EXPECT_EQ(scratch.used, used);
    EXPECT_EQ(scratch.depth, depth);
}

TEST_F(TaskBoard, RemovalAboveTheMirboBeatsTheOneBelow)
{
    cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(4, 4, 3), voxel_index(4, 4, 5)});
    Claim c = claim(1, at(0, 0, 2, 4, 4, 4));
    ASSERT_TRUE(c.claimed);
    EXPECT_EQ(c.voxel, voxel_index(4, 4, 5));
    EXPECT_EQ(c.affinity, 32768 - 4);
    EXPECT_EQ(c.previous, 0u);
    // The other one scores 32768 - 6 and is still free for the next mirbo.
    Claim d = claim(2, at(0, 0, 2, 4, 4, 4));
    EXPECT_EQ(d.voxel, voxel_index(4, 4, 3));
    EXPECT_EQ(d.affinity, 32768 - 6);
}

TEST_F(TaskBoard, EqualScoresGoToTheFirstCommandChunkThenTheLowestIndex)
{
    // From (8, 0) of chunk 0: (0, 1) of chunk 1 and (15, 0) of chunk -1 are
    // both 9 voxels away. The board order decides, not the voxel index.
    CommandChunk* east = cc_with({1, 0, 2}, VOXEL_MINEABLE, {voxel_index(0, 1, 4)});
    u16 east_cid = east->cid;
    cc_with({-1, 0, 2}, VOXEL_MINEABLE, {voxel_index(15, 0, 4)});
    Claim c = claim(1, at(0, 0, 2, 8, 0, 4));
    EXPECT_EQ(c.cid, east_cid);
    EXPECT_EQ(c.voxel, voxel_index(0, 1, 4));

    // Inside one command chunk the lower index of two equal scores wins.
    cc_with({5, 5, 2}, VOXEL_MINEABLE, {voxel_index(1, 0, 5), voxel_index(0, 1, 5)});
    Claim d = claim(2, at(5, 5, 2, 0, 0, 5));
    EXPECT_EQ(d.voxel, voxel_index(1, 0, 5));
}

TEST_F(TaskBoard, PenaltyOfAPendingRemovalAboveInTheSameChunk)
{
    // Two columns at the same distance; the left one has a pending edit
    // above it, which the mirbo holds (so only the penalty remains).
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE,
                               {voxel_index(3, 0, 4), voxel_index(3, 0, 5), voxel_index(0, 3, 4)});
    u16 cid = cc->cid;
    KnownCommandChunk* k = task_man_add_known(&tm, 1, cc);
    task_man_add_hold(&tm, cc, k, (i16)voxel_index(3, 0, 5));
    Claim c = claim(1, at(0, 0, 2, 0, 0, 4));
    EXPECT_EQ(c.cid, cid);
    EXPECT_EQ(c.voxel, voxel_index(0, 3, 4));
    EXPECT_EQ(c.affinity, 32768 - 8);
    // Taken away, the penalised edit scores 100 less than its neighbour did.
    task_man_unlock(&tm, task_man_get_cc(&tm, cid), (i16)c.voxel);
    task_man_remove_edit(&tm, task_man_get_cc(&tm, cid), (i16)voxel_index(0, 3, 4));
    Claim d = claim(1, at(0, 0, 2, 0, 0, 4));
    EXPECT_EQ(d.voxel, voxel_index(3, 0, 4));
    EXPECT_EQ(d.affinity, 32768 - 8 - 100);
}

TEST_F(TaskBoard, RemovalOnTheTopLayerIsPenalisedFromTheLevelAbove)
{
    // A pending removal of another type at the bottom of the chunk above
    // counts; a pending placement there is another kind and does not. The
    // mirbo holds both, so only their penalties remain.
    CommandChunk* top = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(2, 2, 15)});
    u16 top_cid = top->cid;
    for (u8 type : {VOXEL_CHOPABLE, VOXEL_BUILT_PLANK}) {
        CommandChunk* above = cc_with({0, 0, 3}, type, {voxel_index(2, 2, 0)});
        task_man_add_hold(&tm, above, task_man_add_known(&tm, 1, above), (i16)voxel_index(2, 2, 0));
    }
    Claim c = claim(1, at(0, 0, 2, 2, 2, 15));
    ASSERT_TRUE(c.claimed);
    EXPECT_EQ(c.cid, top_cid);
    EXPECT_EQ(c.affinity, 32768 - 5 - 100);
}

TEST_F(TaskBoard, SiblingRemovalAboveInTheSameChunkIsPenalised)
{
    CommandChunk* low = cc_with({4, 0, 2}, VOXEL_MINEABLE, {voxel_index(2, 2, 10)});
    u16 low_cid = low->cid;
    for (u8 type : {VOXEL_DECONSTRUCTABLE, VOXEL_CHOPABLE, VOXEL_BUILT_BRICK}) {
        CommandChunk* sibling = cc_with({4, 0, 2}, type, {voxel_index(2, 2, 11)});
        task_man_add_hold(&tm, sibling, task_man_add_known(&tm, 2, sibling), (i16)voxel_index(2, 2, 11));
    }
    Claim d = claim(2, at(4, 0, 2, 2, 2, 10));
    EXPECT_EQ(d.cid, low_cid);
    EXPECT_EQ(d.affinity, 32768 - 5 - 200); // two removal siblings, not the placement
}

TEST_F(TaskBoard, PlacementPenaltyLooksBelowAndAcrossTheBottom)
{
    CommandChunk* bottom = cc_with({0, 0, 3}, VOXEL_BUILT_PLANK, {voxel_index(1, 1, 0)});
    u16 cid = bottom->cid;
    CommandChunk* below = cc_with({0, 0, 2}, VOXEL_BUILT_BRICK, {voxel_index(1, 1, 15)});
    KnownCommandChunk* k = task_man_add_known(&tm, 1, below);
    task_man_add_hold(&tm, below, k, (i16)voxel_index(1, 1, 15));
    Claim c = claim(1, at(0, 0, 3, 1, 1, 1));
    EXPECT_EQ(c.cid, cid);
    EXPECT_EQ(c.affinity, 32768 - 4 - 100);
}

// The placement of the voxel a mirbo stands in comes before edits that score
// better and is taken from whoever has it, for good; not when it is the
// mirbo's hold, nor from another mirbo standing there, nor for a removal.
struct StandingClaimCase {
    const char* name;
    u8 type;     // of both edits: a placement or a removal
    bool held;   // the voxel mirbo 1 stands in is its hold
    i8 first_lz; // mirbo 2 claims first from this level over it (-1: no claim)
    bool standing_claim;
    u32 previous;
};

static const StandingClaimCase standing_claim_cases[] = {
    {"a free placement", VOXEL_BUILT_PLANK, false, -1, true, 0},
    // Four above, mirbo 2 scores the voxel higher than mirbo 1 standing in it.
    {"taken from the owner that scores it best", VOXEL_BUILT_PLANK, false, 9, true, 2},
    {"not the mirbo's hold", VOXEL_BUILT_PLANK, true, -1, false, 0},
    {"not from another mirbo standing there", VOXEL_BUILT_PLANK, false, 5, false, 0},
    {"not a removal", VOXEL_MINEABLE, false, -1, false, 0},
};

TEST_F(TaskBoard, AMirboClaimsThePlacementOfTheVoxelItStandsInFirst)
{
    const u32 standing = voxel_index(3, 3, 5);
    for (const StandingClaimCase& kase : standing_claim_cases) {
        SCOPED_TRACE(kase.name);
        task_man_free(&tm);
        task_man_init(&tm, nullptr, &scratch);
        bool placement = task_man_edit_kind(kase.type) == TASK_PLACEMENT;
        // The other edit scores better for mirbo 1: four below it for a
        // placement, two above it for a removal.
        u32 other = voxel_index(3, 3, placement ? 1 : 7);
        u16 cid = cc_with({0, 0, 2}, kase.type, {standing, other})->cid;
        VoxelPos p = at(0, 0, 2, 3, 3, 5);
        if (kase.held) {
            CommandChunk* cc = task_man_get_cc(&tm, cid);
            task_man_add_hold(&tm, cc, task_man_add_known(&tm, 1, cc), (i16)standing);
        }
        if (kase.first_lz >= 0) {
            ASSERT_EQ(claim(2, at(0, 0, 2, 3, 3, kase.first_lz)).voxel, standing);
        }

        Claim c = claim(1, p);
        ASSERT_TRUE(c.claimed);
        EXPECT_EQ(c.cid, cid);
        EXPECT_EQ(c.previous, kase.previous);
        if (!kase.standing_claim) {
            EXPECT_EQ(c.voxel, other);
            EXPECT_EQ(c.affinity, task_man_edit_score(task_man_get_cc(&tm, cid), other, p));
            continue;
        }
        EXPECT_EQ(c.voxel, standing);
        EXPECT_EQ(c.affinity, TASK_AFFINITY_STANDING);
        // Five above, the best score there is does not take it away.
        EXPECT_EQ(claim(3, at(0, 0, 2, 3, 3, 10)).voxel, other);
    }
}

// A lock carries the standing affinity while its owner stands in the voxel
// of its placement, and the score again once it stands elsewhere.
TEST_F(TaskBoard, ALockCarriesTheStandingAffinityOnlyWhileItsOwnerStandsThere)
{
    const u32 edit = voxel_index(3, 3, 5);
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_BUILT_PLANK, {edit});
    u16 cid = cc->cid;
    Claim c = claim(1, at(0, 0, 2, 3, 3, 6));
    ASSERT_EQ(c.voxel, edit);
    EXPECT_EQ(c.affinity, 32768 - 4);
    auto affinity = [&] {
        return task_man_slot_locks(&tm, task_man_get_cc(&tm, cid))[edit].affinity;
    };
    task_man_update_affinity(&tm, cid, (i16)edit, at(0, 0, 2, 3, 3, 5));
    EXPECT_EQ(affinity(), TASK_AFFINITY_STANDING);
    task_man_update_affinity(&tm, cid, (i16)edit, at(0, 0, 2, 4, 3, 6));
    EXPECT_EQ(affinity(), 32768 - 5);
}

// The candidate must beat the best strictly before its penalties; after a
// penalty, a score equal to the best still replaces it.
TEST_F(TaskBoard, TiesAreStrictBeforeAPenaltyAndNotAfter)
{
    struct Case {
        i8 far_x;       // the earlier candidate, 96 + far_x voxels away
        bool near_wins; // the later one: 10 away, penalised once
    };
    const Case cases[] = {
        {14, true},  // 32768 - 115 each: the penalised one replaces it
        {13, false}, // 32768 - 114 beats the penalised 32768 - 115
        {15, true},
    };
    u32 mirbo = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "far x " << (int)c.far_x);
        i16 base = (i16)(mirbo * 100); // a fresh stretch of the world per case
        CommandChunk* far =
            cc_with({(i16)(base + 6), 0, 2}, VOXEL_MINEABLE, {voxel_index((u32)c.far_x, 0, 5)});
        u16 far_cid = far->cid;
        CommandChunk* near =
            cc_with({base, 0, 2}, VOXEL_MINEABLE, {voxel_index(10, 0, 5), voxel_index(10, 0, 6)});
        u16 near_cid = near->cid;
        KnownCommandChunk* k = task_man_add_known(&tm, mirbo, near);
        task_man_add_hold(&tm, near, k, (i16)voxel_index(10, 0, 6));
        Claim got = claim(mirbo, at(base, 0, 2, 0, 0, 5));
        EXPECT_EQ(got.cid, c.near_wins ? near_cid : far_cid);
        task_man_unlock(&tm, task_man_get_cc(&tm, got.cid), (i16)got.voxel);
        mirbo++;
    }
}

TEST_F(TaskBoard, OnlyAStrictlyHigherScoreTakesALockOver)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(8, 8, 8)});
    u16 cid = cc->cid;
    Claim first = claim(1, at(0, 0, 2, 4, 8, 8));
    ASSERT_TRUE(first.claimed);
    // The mirror position scores the same: no takeover, nothing else to do.
    EXPECT_FALSE(claim(2, at(0, 0, 2, 12, 8, 8)).claimed);
    EXPECT_EQ(task_man_find_known(&tm, 1, cid)->locks, 1);
    Claim closer = claim(3, at(0, 0, 2, 7, 8, 8));
    ASSERT_TRUE(closer.claimed);
    EXPECT_EQ(closer.previous, 1u);
    EXPECT_EQ(closer.voxel, first.voxel);
    EXPECT_GT(closer.affinity, first.affinity);
    EXPECT_EQ(task_man_find_known(&tm, 1, cid)->locks, 0);
    EXPECT_EQ(task_man_find_known(&tm, 3, cid)->locks, 1);
    EXPECT_EQ(task_man_get_cc(&tm, cid)->locks, 1);
}

TEST_F(TaskBoard, TakeoverOfALockWhoseOwnerIsGone)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(8, 8, 8)});
    u16 cid = cc->cid;
    ASSERT_TRUE(claim(1, at(0, 0, 2, 0, 8, 8)).claimed);
    task_man_forget_mirbo(&tm, 1); // the lock stays behind
    EXPECT_TRUE(task_board_check(&tm, [](u32 id) { return id != 1; }));
    Claim c = claim(2, at(0, 0, 2, 8, 8, 9));
    EXPECT_EQ(c.previous, 1u);
    EXPECT_EQ(task_man_get_cc(&tm, cid)->locks, 1);
}

TEST_F(TaskBoard, DistancesBeyondSixteenBitsScoreAsTheWrappedFormula)
{
    // 64,000 voxels away: d wraps to a negative 16-bit value, so the score
    // lies above 32768 and beats a nearby edit.
    CommandChunk* far = cc_with({1000, 1000, 2}, VOXEL_MINEABLE, {voxel_index(3, 3, 3)});
    u16 far_cid = far->cid;
    cc_with({-1000, -999, 2}, VOXEL_MINEABLE, {voxel_index(3, 3, 3)});
    VoxelPos p = at(-1000, -1000, 2, 0, 0, 3);
    u16 expected = task_man_edit_score(far, voxel_index(3, 3, 3), p);
    EXPECT_GT(expected, 32768);
    Claim c = claim(1, p);
    EXPECT_EQ(c.cid, far_cid);
    EXPECT_EQ(c.affinity, expected);
}

TEST_F(TaskBoard, ChunksFartherThanTheBestAreSkippedEvenWhenTheyScoreBetter)
{
    // The mirbo stands in the corner of chunk (0, 0, 2) next to chunk
    // (1, 1, 2), whose edit lies 2 voxels away; its own chunk's edit lies 30
    // away. Whichever comes first in board order sets the distance bound.
    VoxelPos p = at(0, 0, 2, 15, 15, 5);
    u16 own = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(0, 0, 5)})->cid;
    cc_with({1, 1, 2}, VOXEL_MINEABLE, {voxel_index(0, 0, 5)}); // s = 2 > 0 + 1
    EXPECT_EQ(claim(1, p).cid, own);
    // An entry only for the command chunk claimed.
    EXPECT_EQ(tm.known.count, 1u);

    u16 beside = cc_with({1, 0, 2}, VOXEL_MINEABLE, {voxel_index(0, 15, 5)})->cid; // s = 1, 1 voxel away
    Claim c = claim(2, p);
    EXPECT_EQ(c.cid, beside);
    EXPECT_EQ(c.affinity, 32768 - 6);
}

// ---------------------------------------------------------------------------
// Holds

TEST_F(TaskBoard, HeldEditsAreSkippedUntilTheHoldsAreCleared)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(1, 1, 5), voxel_index(2, 2, 5)});
    u16 cid = cc->cid;
    VoxelPos p = at(0, 0, 2, 0, 0, 5);
    Claim a = claim(1, p);
    KnownCommandChunk* k = task_man_find_known(&tm, 1, cid);
    task_man_release_to_hold(&tm, task_man_get_cc(&tm, cid), k, (i16)a.voxel);
    EXPECT_EQ(k->holds, 1);
    EXPECT_EQ(k->locks, 0);
    Claim b = claim(1, p);
    ASSERT_TRUE(b.claimed);
    EXPECT_NE(b.voxel, a.voxel);
    task_man_release_to_hold(&tm, task_man_get_cc(&tm, cid), task_man_find_known(&tm, 1, cid), (i16)b.voxel);
    // Holds equal the pending edits: the command chunk is skipped.
    EXPECT_FALSE(claim(1, p).claimed);
    // Another mirbo does not share the holds.
    Claim other = claim(2, p);
    EXPECT_EQ(other.voxel, a.voxel);
    task_man_unlock(&tm, task_man_get_cc(&tm, cid), (i16)other.voxel);

    task_man_clear_holds_of(&tm, 1);
    EXPECT_EQ(task_man_find_known(&tm, 1, cid)->holds, 0);
    EXPECT_TRUE(claim(1, p).claimed);
}

TEST_F(TaskBoard, ClearAllHoldsDropsEntriesWithoutLocks)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(1, 1, 5), voxel_index(2, 2, 5)});
    u16 cid = cc->cid;
    Claim a = claim(1, at(0, 0, 2, 0, 0, 5));
    Claim b = claim(2, at(0, 0, 2, 0, 0, 5));
    task_man_release_to_hold(&tm, task_man_get_cc(&tm, cid), task_man_find_known(&tm, 2, cid), (i16)b.voxel);
    task_man_clear_all_holds(&tm);
    ASSERT_EQ(tm.known.count, 1u);
    EXPECT_EQ(tm.known.items[0].mirbo_id, 1u);
    EXPECT_EQ(tm.known.items[0].locks, 1);
    EXPECT_EQ(task_man_slot_locks(&tm, task_man_get_cc(&tm, cid))[a.voxel].owner, 1u);
}

TEST_F(TaskBoard, ClearHoldsNearReachesTheChunkAndItsFaceNeighboursOnly)
{
    struct Case {
        ChunkPos cc;
        bool cleared;
    };
    const Case cases[] = {
        {{0, 0, 2}, true}, {{1, 0, 2}, true},  {{0, -1, 2}, true},
        {{0, 0, 3}, true}, {{1, 1, 2}, false}, {{2, 0, 2}, false},
    };
    u32 mirbo = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cc.x << "," << c.cc.y << "," << c.cc.z);
        CommandChunk* cc = cc_with(c.cc, VOXEL_MINEABLE, {voxel_index(3, 3, 3)});
        u16 cid = cc->cid;
        KnownCommandChunk* k = task_man_add_known(&tm, mirbo, cc);
        task_man_add_hold(&tm, cc, k, (i16)voxel_index(3, 3, 3));
        EXPECT_EQ(task_man_clear_holds_near(&tm, {0, 0, 2}), c.cleared);
        EXPECT_EQ(task_man_find_known(&tm, mirbo, cid)->holds, c.cleared ? 0 : 1);
        task_man_forget_cc(&tm, cid);
        task_man_remove_cc_at(&tm, task_man_cc_index(&tm, task_man_get_cc(&tm, cid)));
        mirbo++;
    }
}

// ---------------------------------------------------------------------------
// Finishing and completing

TEST_F(TaskBoard, WorkedLastEditRemovesTheCommandChunkAndItsSlotIsReused)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(1, 1, 5), voxel_index(2, 2, 5)});
    u16 cid = cc->cid, slot = cc->slot;
    Claim a = claim(1, at(0, 0, 2, 0, 0, 5));
    Claim b = claim(2, at(0, 0, 2, 0, 0, 5));
    KnownCommandChunk* k2 = task_man_find_known(&tm, 2, cid);
    task_man_release_to_hold(&tm, task_man_get_cc(&tm, cid), k2, (i16)b.voxel);
    // Worked: the other mirbo's hold on that voxel goes with it.
    task_man_add_hold(&tm, nullptr, task_man_find_known(&tm, 2, cid), (i16)a.voxel);
    task_man_remove_edit(&tm, task_man_get_cc(&tm, cid), (i16)a.voxel);
    EXPECT_EQ(task_man_find_known(&tm, 2, cid)->holds, 1);
    EXPECT_EQ(task_man_find_known(&tm, 1, cid)->locks, 0);
    EXPECT_EQ(task_man_find_known(&tm, 1, cid)->cache_edits, 1);
    ASSERT_TRUE(task_board_check(&tm));

    Claim c = claim(1, at(0, 0, 2, 0, 0, 5));
    task_man_remove_edit(&tm, task_man_get_cc(&tm, cid), (i16)c.voxel);
    EXPECT_EQ(task_man_get_cc(&tm, cid), nullptr);
    EXPECT_EQ(tm.known.count, 0u);
    CommandChunk* next = task_man_add_cc(&tm, {7, 7, 2}, VOXEL_MINEABLE);
    EXPECT_EQ(next->slot, slot);
    EXPECT_EQ(task_board_popcount(task_man_edit_bits(&tm, next)), 0u);
    task_man_remove_cc_at(&tm, task_man_cc_index(&tm, next));
}

TEST_F(TaskBoard, TerrainThatSatisfiesEditsCompletesThem)
{
    u32 v1 = voxel_index(1, 1, 5), v2 = voxel_index(2, 2, 5), v3 = voxel_index(3, 3, 5);
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {v1, v2, v3});
    u16 cid = cc->cid;
    Claim a = claim(7, at(0, 0, 2, 1, 1, 6));
    ASSERT_EQ(a.voxel, v1);
    KnownCommandChunk* k8 = task_man_add_known(&tm, 8, task_man_get_cc(&tm, cid));
    task_man_add_hold(&tm, nullptr, k8, (i16)v3);

    std::vector<u8> voxels(CHUNK_VOXELS, VOXEL_SLATE);
    voxels[v1] = VOXEL_EMPTY; // mined out: done
    u32 owners[CHUNK_VOXELS];
    u16 indices[CHUNK_VOXELS];
    u16 count = 0, done = 0;
    u8 removed = 9;
    task_man_complete_edits(&tm, task_man_cc_index(&tm, task_man_get_cc(&tm, cid)), voxels.data(), owners,
                            indices, &count, &done, &removed);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(owners[0], 7u);
    EXPECT_EQ(indices[0], v1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(task_man_get_cc(&tm, cid)->edits, 2);
    EXPECT_EQ(task_man_find_known(&tm, 8, cid)->holds, 0); // cleared with any completion
    ASSERT_TRUE(task_board_check(&tm));

    voxels[v2] = voxels[v3] = VOXEL_EMPTY;
    count = done = 0;
    task_man_complete_edits(&tm, task_man_cc_index(&tm, task_man_get_cc(&tm, cid)), voxels.data(), owners,
                            indices, &count, &done, &removed);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(tm.ccs.count, 0u);
    EXPECT_EQ(tm.known.count, 0u);
}

TEST_F(TaskBoard, NothingSatisfiedChangesNothing)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(1, 1, 5)});
    KnownCommandChunk* k = task_man_add_known(&tm, 8, cc);
    task_man_add_hold(&tm, nullptr, k, (i16)voxel_index(1, 1, 5));
    std::vector<u8> voxels(CHUNK_VOXELS, VOXEL_SLATE);
    u32 owners[CHUNK_VOXELS];
    u16 indices[CHUNK_VOXELS];
    u16 count = 0, done = 0;
    u8 removed = 9;
    task_man_complete_edits(&tm, 0, voxels.data(), owners, indices, &count, &done, &removed);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(tm.known.items[0].holds, 1);
}

// ---------------------------------------------------------------------------
// Ids, misuse and text

TEST_F(TaskBoard, CidsWrapAndSkipLiveOnes)
{
    CommandChunk* one = task_man_add_cc(&tm, {0, 0, 0}, VOXEL_MINEABLE);
    EXPECT_EQ(one->cid, 1);
    tm.last_cid = 65534;
    EXPECT_EQ(task_man_add_cc(&tm, {0, 0, 1}, VOXEL_MINEABLE)->cid, 65535);
    EXPECT_EQ(task_man_add_cc(&tm, {0, 0, 2}, VOXEL_MINEABLE)->cid, 0);
    EXPECT_EQ(task_man_add_cc(&tm, {0, 0, 3}, VOXEL_MINEABLE)->cid, 2); // 1 is live
    EXPECT_EQ(task_man_find_cc(&tm, {0, 0, 2}, VOXEL_MINEABLE)->cid, 0);
    EXPECT_EQ(task_man_find_cc(&tm, {0, 0, 2}, VOXEL_CHOPABLE), nullptr);
    while (tm.ccs.count)
        task_man_remove_cc_at(&tm, 0);
}

TEST_F(TaskBoard, MisuseIsReportedAndChangesNothing)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(1, 1, 5)});
    KnownCommandChunk* k = task_man_add_known(&tm, 3, cc);
    testing::internal::CaptureStdout();
    task_man_unlock(&tm, cc, (i16)voxel_index(1, 1, 5));
    task_man_release_to_hold(&tm, cc, k, (i16)voxel_index(1, 1, 5));
    task_man_remove_edit(&tm, cc, (i16)voxel_index(9, 9, 9));
    task_man_remove_edit(&tm, cc, 4096);
    task_man_add_hold(&tm, cc, k, -1);
    task_man_update_affinity(&tm, 999, 0, at(0, 0, 0, 0, 0, 0));
    task_man_remove_cc_at(&tm, 5);
    task_man_remove_known_at(&tm, 5);
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t p = out.find("error: (qb_server_task_man:"); p != std::string::npos;
         p = out.find("error: (qb_server_task_man:", p + 1))
        lines++;
    EXPECT_EQ(lines, 8u) << out;
    EXPECT_EQ(cc->locks, 0);
    EXPECT_EQ(cc->edits, 1);
    EXPECT_EQ(k->holds, 0);
}

TEST_F(TaskBoard, AffinityUpdateUsesTheNewPositionWithoutPenalties)
{
    CommandChunk* cc = cc_with({0, 0, 2}, VOXEL_MINEABLE, {voxel_index(3, 0, 4), voxel_index(3, 0, 5)});
    u16 cid = cc->cid;
    Claim c = claim(1, at(0, 0, 2, 3, 0, 0));
    ASSERT_EQ(c.voxel, voxel_index(3, 0, 5));
    task_man_update_affinity(&tm, cid, (i16)c.voxel, at(0, 0, 2, 3, 0, 4));
    EXPECT_EQ(task_man_slot_locks(&tm, task_man_get_cc(&tm, cid))[c.voxel].affinity, 32768 - 4);
}

static std::vector<std::string> lines_of(const char* buffer, u64 used)
{
    std::vector<std::string> lines;
    for (u64 p = 0; p < used;) {
        std::string line(buffer + p);
        p += line.size() + 1;
        lines.push_back(line);
    }
    return lines;
}

TEST_F(TaskBoard, DebugTextIsNulSeparatedLines)
{
    CommandChunk* cc = cc_with({1, -2, 3}, VOXEL_MINEABLE, {voxel_index(1, 2, 15), voxel_index(4, 5, 6)});
    u16 cid = cc->cid;
    Claim c = claim(9, at(1, -2, 3, 4, 5, 6));
    ASSERT_EQ(c.voxel, voxel_index(4, 5, 6));
    char buffer[4096];

    u64 used = task_man_log_edits(&tm, task_man_get_cc(&tm, cid), buffer);
    std::vector<std::string> expected = {
        "logging edits for c:1 (1,-2,3) v:VOXEL_MINEABLE\n",
        "  edit 33 (1,2,15) lockm:0 affinity:0\n",
        "  edit 2388 (4,5,6) lockm:9 affinity:32763\n",
        "  2 edits\n",
    };
    EXPECT_EQ(lines_of(buffer, used), expected);
    u64 total = 0;
    for (const std::string& l : expected)
        total += l.size() + 1;
    EXPECT_EQ(used, total);

    KnownCommandChunk* k = task_man_find_known(&tm, 9, cid);
    task_man_add_hold(&tm, nullptr, k, (i16)voxel_index(1, 2, 15));
    used = task_man_log_holds(&tm, k, buffer);
    EXPECT_EQ(lines_of(buffer, used), (std::vector<std::string>{"logging holds for c:1 m:9\n",
                                                                "  holds 33 (1,2,15)\n", "  1 holds\n"}));

    used = task_man_log_known(&tm, 9, buffer);
    EXPECT_EQ(lines_of(buffer, used),
              (std::vector<std::string>{"known command chunks for mid 9:\n",
                                        "  cc: cid 1 (1,-2,3) edits:2 locks:1 available:o\n",
                                        "    cck: i:0 cache_edits:2 holds:1 locks:1 seems_available:x\n"}));
}

// ---------------------------------------------------------------------------
// The claim against the board walk as the rules give it, edit by edit: the
// claim passes whole blocks of the board and rows of a command chunk over,
// and must pick what this walk picks.

struct ReferenceBest {
    i32 score;
    u64 distance;
    i64 cc;
    u32 voxel;
};

// The placement of the voxel the mirbo stands in comes first, unless it is
// the mirbo's hold or another mirbo standing there has it.
static bool reference_standing_claim(TaskMan* tm, u32 mirbo, VoxelPos p, ReferenceBest* out)
{
    u32 voxel = chunk_graph_voxel_index_of(p);
    for (u64 qi = 0; qi < tm->ccs.count; qi++) {
        const CommandChunk* q = &tm->ccs.items[qi];
        if (q->cx != p.cx || q->cy != p.cy || q->cz != p.cz ||
            task_man_edit_kind(q->type) != TASK_PLACEMENT || !task_bit_test(task_man_edit_bits(tm, q), voxel))
            continue;
        EditLock lock = task_man_slot_locks(tm, q)[voxel];
        const KnownCommandChunk* k = task_man_find_known(tm, mirbo, q->cid);
        if ((lock.owner && lock.affinity == TASK_AFFINITY_STANDING) ||
            (k && task_bit_test(task_man_hold_bits(tm, k), voxel)))
            return false;
        *out = {TASK_AFFINITY_STANDING, 0, (i64)qi, voxel};
        return true;
    }
    return false;
}

static ReferenceBest reference_claim(TaskMan* tm, u32 mirbo, VoxelPos p)
{
    ReferenceBest best = {0, 9999999999ull, -1, 0};
    if (reference_standing_claim(tm, mirbo, p, &best))
        return best;
    for (u64 qi = 0; qi < tm->ccs.count; qi++) {
        const CommandChunk* q = &tm->ccs.items[qi];
        i64 dx = (i16)(p.cx - q->cx), dy = (i16)(p.cy - q->cy), dz = (i16)(p.cz - q->cz);
        u64 s = (u64)(dx * dx + dy * dy + dz * dz);
        if (s > best.distance + 1)
            continue;
        const KnownCommandChunk* k = task_man_find_known(tm, mirbo, q->cid);
        if (k && k->holds >= q->edits)
            continue;
        TaskEditKind kind = task_man_edit_kind(q->type);
        std::vector<const u8*> siblings, levels;
        for (u64 j = 0; j < tm->ccs.count; j++) {
            const CommandChunk* d = &tm->ccs.items[j];
            if (j == qi || task_man_edit_kind(d->type) != kind || d->cx != q->cx || d->cy != q->cy)
                continue;
            if (d->cz == q->cz)
                siblings.push_back(task_man_edit_bits(tm, d));
            else if (d->cz == q->cz + (kind == TASK_REMOVAL ? 1 : -1))
                levels.push_back(task_man_edit_bits(tm, d));
        }
        const u8* bits = task_man_edit_bits(tm, q);
        for (u32 i = 0; i < CHUNK_VOXELS; i++) {
            if (!task_bit_test(bits, i))
                continue;
            i32 t = task_man_edit_score(q, i, p);
            if (t <= best.score)
                continue;
            EditLock lock = task_man_slot_locks(tm, q)[i];
            if ((lock.owner && lock.affinity >= t) || (k && task_bit_test(task_man_hold_bits(tm, k), i)))
                continue;
            u32 lz = 15 - (i >> 8);
            bool inside = kind == TASK_REMOVAL ? lz <= 14 : lz >= 1;
            u32 across = inside ? (kind == TASK_REMOVAL ? i - 256 : i + 256)
                                : (kind == TASK_REMOVAL ? i + 15 * 256 : i - 15 * 256);
            std::vector<const u8*> costs;
            if (inside) {
                costs.push_back(bits);
                costs.insert(costs.end(), siblings.begin(), siblings.end());
            } else {
                costs = levels;
            }
            bool dropped = false;
            for (const u8* other : costs) {
                if (!task_bit_test(other, across))
                    continue;
                t -= TASK_PENALTY;
                if (t < best.score || (lock.owner && t <= (i32)lock.affinity)) {
                    dropped = true;
                    break;
                }
            }
            if (!dropped)
                best = {t, s, (i64)qi, i};
        }
    }
    return best;
}

// Boards for the walk: command chunks over 12 x 12 columns of levels 1..3 in
// each area, areas 300 chunks apart along x, filled in runs of attempts per
// area (an attempt on a taken chunk and type adds nothing); the mirbos stand
// in the first spread x spread columns of an area or far beside it.
struct ClaimBoardCase {
    const char* name;
    u32 seed;
    u32 attempts;
    u32 areas;
    u32 run;
    u32 spread;
    u32 rounds;
    u32 min_claims;
};

static const ClaimBoardCase claim_board_cases[] = {
    {"one area in random order", 5, 250, 1, 250, 12, 300, 250},
    // Far areas whose runs fill whole blocks and groups of blocks, which the
    // walk passes over while the mirbo is in another area.
    {"three far areas in long runs", 7, 1500, 3, 500, 3, 200, 150},
};

TEST_F(TaskBoard, ClaimsPickWhatTheEditByEditWalkPicks)
{
    for (const ClaimBoardCase& kase : claim_board_cases) {
        SCOPED_TRACE(kase.name);
        task_man_free(&tm);
        task_man_init(&tm, nullptr, &scratch);
        std::mt19937 rng(kase.seed);
        auto pick = [&](u32 n) {
            return (u32)(rng() % n);
        };
        auto area_x = [&](u32 area) {
            return (i16)(area * 300);
        };
        // Sparse and full command chunks of both kinds in random board order.
        const u8 types[] = {VOXEL_MINEABLE, VOXEL_CHOPABLE, VOXEL_BUILT_PLANK, VOXEL_SCAFFOLD};
        for (u32 n = 0; n < kase.attempts; n++) {
            ChunkPos pos = {(i16)(area_x(n / kase.run % kase.areas) + pick(12)), (i16)pick(12),
                            (i16)(1 + pick(3))};
            u8 type = types[pick(4)];
            if (task_man_find_cc(&tm, pos, type))
                continue;
            CommandChunk* cc = task_man_add_cc(&tm, pos, type);
            u32 edits = pick(4) == 0 ? CHUNK_VOXELS : 1 + pick(300);
            for (u32 e = 0; e < edits; e++) {
                u32 v = edits == CHUNK_VOXELS ? e : pick(CHUNK_VOXELS);
                if (!task_bit_test(task_man_edit_bits(&tm, cc), v))
                    add_edit(cc, v);
            }
        }
        const u32 mirbos = 30;
        u32 claims = 0, takeovers = 0, standing = 0;
        for (u32 round = 0; round < kase.rounds; round++) {
            u32 m = 1 + pick(mirbos);
            // Positions over an area and far beside it.
            i16 x0 = kase.areas > 1 ? area_x(pick(kase.areas)) : 0;
            VoxelPos p = at((i16)(x0 + (pick(5) == 0 ? 40 + pick(40) : pick(kase.spread))),
                            (i16)pick(kase.spread), (i16)pick(8), (i8)pick(16), (i8)pick(16), (i8)pick(16));
            // A mirbo owns one lock: it gives up the one it has first.
            for (u64 i = 0; i < tm.ccs.count; i++) {
                CommandChunk* cc = &tm.ccs.items[i];
                for (u32 v = 0; v < CHUNK_VOXELS && cc->locks; v++)
                    if (task_man_slot_locks(&tm, cc)[v].owner == m)
                        task_man_unlock(&tm, cc, (i16)v);
            }
            // Some claims end as holds, so that later walks meet held edits;
            // some of those are followed by the mirbo's claims after its hold
            // (a plan that found no path, again and again), which go on from
            // the walk of the claim before.
            u32 retries = pick(3) == 0 ? 1 + pick(6) : 0;
            for (u32 r = 0; r <= retries; r++) {
                SCOPED_TRACE(testing::Message() << "round " << round << ", claim " << r);
                ReferenceBest expected = reference_claim(&tm, m, p);
                u16 expected_cid = expected.cc >= 0 ? tm.ccs.items[expected.cc].cid : 0;
                Claim c = claim(m, p, r == 0 ? task_man_claim : task_man_claim_after_hold);
                ASSERT_EQ(c.claimed, expected.cc >= 0);
                if (!c.claimed)
                    break;
                ASSERT_EQ(c.cid, expected_cid);
                ASSERT_EQ(c.voxel, expected.voxel);
                ASSERT_EQ(c.affinity, (u16)expected.score);
                claims++;
                takeovers += c.previous != 0;
                standing += c.affinity == TASK_AFFINITY_STANDING;
                if (r < retries)
                    task_man_release_to_hold(&tm, task_man_get_cc(&tm, c.cid),
                                             task_man_find_known(&tm, m, c.cid), (i16)c.voxel);
                ASSERT_TRUE(task_board_check(&tm));
            }
        }
        EXPECT_GT(claims, kase.min_claims);
        EXPECT_GT(takeovers, 0u);
        EXPECT_GT(standing, 0u);
        EXPECT_GT(tm.claims_resumed, kase.min_claims / 10);
    }
}

// A claim after the mirbo's hold goes on from the walk of the claim before
// only when nothing but that hold changed; after any other change it walks
// the whole board, and either way it claims what the edit-by-edit walk does.
struct ChangeBetweenClaims {
    const char* name;
    bool resumes;
    // Changes the board (or the mirbo's place p) after mirbo 1's first
    // claim became its hold; mirbo 2 holds the lock on edit other_edit of
    // command chunk cid.
    void (*change)(TaskMan* tm, VoxelPos* p, u16 cid, u16 other_edit);
};

static const ChangeBetweenClaims changes_between_claims[] = {
    {"nothing but the hold", true,
     [](TaskMan*, VoxelPos*, u16, u16) {
     }},
    {"another mirbo's claim", false,
     [](TaskMan* tm, VoxelPos* p, u16, u16) {
         CommandChunk* cc;
         KnownCommandChunk* k;
         u16 voxel;
         u32 previous;
         task_man_claim(tm, 3, *p, &cc, &voxel, &k, &previous);
     }},
    {"the mirbo moved", false,
     [](TaskMan*, VoxelPos* p, u16, u16) {
         p->x = (i8)(p->x + 3);
     }},
    {"an edit worked", false,
     [](TaskMan* tm, VoxelPos*, u16 cid, u16 other_edit) {
         task_man_remove_edit(tm, task_man_get_cc(tm, cid), (i16)other_edit);
     }},
    {"another lock's affinity", false,
     [](TaskMan* tm, VoxelPos* p, u16 cid, u16 other_edit) {
         task_man_update_affinity(tm, cid, (i16)other_edit, *p);
     }},
};

TEST_F(TaskBoard, AClaimAfterAHoldGoesOnFromTheLastWalkOnlyWhenNothingElseChanged)
{
    for (const ChangeBetweenClaims& kase : changes_between_claims) {
        SCOPED_TRACE(kase.name);
        task_man_free(&tm);
        task_man_init(&tm, nullptr, &scratch);
        // Two chunks of removals; mirbo 2 has claimed from far off, so that the
        // nearer mirbo 1 may take its lock over.
        cc_with({0, 0, 2}, VOXEL_MINEABLE,
                {voxel_index(1, 1, 5), voxel_index(2, 2, 5), voxel_index(6, 6, 9)});
        cc_with({1, 0, 2}, VOXEL_MINEABLE, {voxel_index(0, 1, 5), voxel_index(3, 3, 3)});
        Claim other = claim(2, at(0, 3, 2, 8, 8, 0));
        ASSERT_TRUE(other.claimed);
        VoxelPos p = at(0, 0, 2, 0, 0, 5);
        Claim first = claim(1, p);
        ASSERT_TRUE(first.claimed);
        task_man_release_to_hold(&tm, task_man_get_cc(&tm, first.cid), task_man_find_known(&tm, 1, first.cid),
                                 (i16)first.voxel);
        kase.change(&tm, &p, other.cid, other.voxel);

        u64 resumed = tm.claims_resumed;
        ReferenceBest expected = reference_claim(&tm, 1, p);
        Claim next = claim(1, p, task_man_claim_after_hold);
        EXPECT_EQ(tm.claims_resumed, resumed + (kase.resumes ? 1 : 0));
        ASSERT_EQ(next.claimed, expected.cc >= 0);
        if (next.claimed) {
            EXPECT_EQ(next.cid, tm.ccs.items[expected.cc].cid);
            EXPECT_EQ(next.voxel, expected.voxel);
        }
    }
}

// ---------------------------------------------------------------------------
// A random walk through the operations, the invariants checked after each.

TEST_F(TaskBoard, InvariantsHoldAfterEveryOperationOfARandomSequence)
{
    std::mt19937 rng(11);
    auto pick = [&](u32 n) {
        return (u32)(rng() % n);
    };
    const u8 types[] = {VOXEL_MINEABLE, VOXEL_CHOPABLE, VOXEL_BUILT_PLANK, VOXEL_SCAFFOLD};
    const u32 mirbos = 10;
    auto mirbo_lock = [&](u32 m, CommandChunk** out_cc, u32* out_voxel) {
        for (u64 i = 0; i < tm.ccs.count; i++) {
            const EditLock* locks = task_man_slot_locks(&tm, &tm.ccs.items[i]);
            for (u32 v = 0; v < CHUNK_VOXELS; v++)
                if (locks[v].owner == m) {
                    *out_cc = &tm.ccs.items[i];
                    *out_voxel = v;
                    return true;
                }
        }
        return false;
    };
    auto random_pos = [&]() {
        return at((i16)pick(2), (i16)pick(2), (i16)(1 + pick(2)), (i8)pick(16), (i8)pick(16), (i8)pick(16));
    };
    u64 claims = 0, takeovers = 0, removals = 0;
    for (int step = 0; step < 1500; step++) {
        u32 op = pick(12);
        u32 m = 1 + pick(mirbos);
        CommandChunk* cc = tm.ccs.count ? &tm.ccs.items[pick((u32)tm.ccs.count)] : nullptr;
        CommandChunk* owned_cc = nullptr;
        u32 owned_voxel = 0;
        bool owns = mirbo_lock(m, &owned_cc, &owned_voxel);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
        switch (op) {
        case 0: { // a work command adds edits, creating the command chunk when new
            ChunkPos p = {(i16)pick(2), (i16)pick(2), (i16)(1 + pick(2))};
            u8 type = types[pick(4)];
            CommandChunk* target = task_man_find_cc(&tm, p, type);
            if (!target)
                target = task_man_add_cc(&tm, p, type);
            for (u32 n = 1 + pick(6); n > 0; n--) {
                u32 v = pick(CHUNK_VOXELS);
                if (!task_bit_test(task_man_edit_bits(&tm, target), v))
                    add_edit(target, v);
            }
            break;
        }
        case 1:
        case 2:
            if (!owns) {
                CommandChunk* got;
                u16 voxel;
                KnownCommandChunk* k;
                u32 previous;
                if (task_man_claim(&tm, m, random_pos(), &got, &voxel, &k, &previous)) {
                    claims++;
                    takeovers += previous != 0;
                }
            }
            break;
        case 3:
            if (owns)
                task_man_unlock(&tm, owned_cc, (i16)owned_voxel);
            break;
        case 4:
            if (owns)
                task_man_release_to_hold(&tm, owned_cc, task_man_find_known(&tm, m, owned_cc->cid),
                                         (i16)owned_voxel);
            break;
        case 5:
            if (owns) {
                task_man_remove_edit(&tm, owned_cc, (i16)owned_voxel);
                removals++;
            }
            break;
        case 6:
            if (cc) {
                std::vector<u8> voxels(CHUNK_VOXELS, VOXEL_SLATE);
                for (u32 n = pick(400); n > 0; n--)
                    voxels[pick(CHUNK_VOXELS)] = VOXEL_EMPTY;
                u32 owners[CHUNK_VOXELS];
                u16 indices[CHUNK_VOXELS];
                u16 count = 0, done = 0;
                u8 removed;
                task_man_complete_edits(&tm, task_man_cc_index(&tm, cc), voxels.data(), owners, indices,
                                        &count, &done, &removed);
            }
            break;
        case 7:
            if (pick(8) == 0)
                task_man_clear_all_holds(&tm);
            break;
        case 8:
            task_man_clear_holds_of(&tm, m);
            break;
        case 9:
            task_man_clear_holds_near(&tm, {(i16)pick(2), (i16)pick(2), (i16)(1 + pick(2))});
            break;
        case 10: // the mirbo is removed: its lock first, then its entries
            if (owns)
                task_man_unlock(&tm, owned_cc, (i16)owned_voxel);
            task_man_forget_mirbo(&tm, m);
            break;
        case 11:
            if (owns)
                task_man_update_affinity(&tm, owned_cc->cid, (i16)owned_voxel, random_pos());
            break;
        }
        ASSERT_TRUE(task_board_check(&tm));
    }
    // The walk reached the interesting paths.
    EXPECT_GT(claims, 100u);
    EXPECT_GT(takeovers, 5u);
    EXPECT_GT(removals, 20u);
}
