// The task board's claim on a busy board: 100 mirbos and 1,000 command
// chunks of 64 pending edits each, spread over 25 x 5 chunk columns of all 8
// levels, removals and placements side by side; and a mirbo's claims one
// after another while its edits are out of reach.
#include "math/qb_rand.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_task_man.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const u32 MIRBOS = 100;
const u32 EDITS_PER_CC = 64;

struct Board {
    ScratchStack scratch{};
    TaskMan tm{};
    std::vector<VoxelPos> mirbos;

    Board()
    {
        voxel_types_init();
        scratch_stack_init(&scratch);
        task_man_init(&tm, nullptr, &scratch);
        rand15_set_state(1);
        for (i16 cx = 0; cx < 25; cx++)
            for (i16 cy = 0; cy < 5; cy++)
                for (i16 cz = 0; cz < 8; cz++)
                    fill({cx, cy, cz}, (cx + cy + cz) % 2 ? VOXEL_MINEABLE : VOXEL_BUILT_PLANK);
        for (u32 m = 0; m < MIRBOS; m++)
            mirbos.push_back(VoxelPos{(i16)(rand15() % 25), (i16)(rand15() % 5), (i16)(rand15() % 8),
                                      (i8)(rand15() % 16), (i8)(rand15() % 16), (i8)(rand15() % 16), 0});
    }
    ~Board()
    {
        task_man_free(&tm);
        scratch_stack_free(&scratch);
    }
    void fill(ChunkPos pos, u8 type)
    {
        CommandChunk* cc = task_man_add_cc(&tm, pos, type);
        u8* bits = task_man_edit_bits(&tm, cc);
        while (cc->edits < (i16)EDITS_PER_CC) {
            u32 v = rand15() % CHUNK_VOXELS;
            if (!task_bit_test(bits, v)) {
                task_bit_set(bits, v);
                cc->edits++;
            }
        }
    }
    // One claim of mirbo m, its lock given back so that every claim meets the
    // same board.
    void claim_and_release(u32 m)
    {
        CommandChunk* cc;
        u16 voxel;
        KnownCommandChunk* known;
        u32 previous;
        if (task_man_claim(&tm, m + 1, mirbos[m], &cc, &voxel, &known, &previous))
            task_man_unlock(&tm, cc, (i16)voxel);
    }
};

// Every mirbo has claimed before: the entry of its claim exists.
void BM_TaskClaimKnownBoard(benchmark::State& state)
{
    Board board;
    for (u32 m = 0; m < MIRBOS; m++)
        board.claim_and_release(m);
    u32 m = 0;
    for (auto _ : state) {
        board.claim_and_release(m);
        m = (m + 1) % MIRBOS;
    }
    state.counters["known_entries"] = (double)board.tm.known.count;
}
BENCHMARK(BM_TaskClaimKnownBoard)->Unit(benchmark::kMicrosecond);

// The 100th mirbo's first claim, the other 99 holding their entries and a
// lock each: it creates the entry of the edit it claims.
void BM_TaskClaimNewMirbo(benchmark::State& state)
{
    Board board;
    for (u32 m = 0; m + 1 < MIRBOS; m++) {
        CommandChunk* cc;
        u16 voxel;
        KnownCommandChunk* known;
        u32 previous;
        task_man_claim(&board.tm, m + 1, board.mirbos[m], &cc, &voxel, &known, &previous);
    }
    for (auto _ : state) {
        board.claim_and_release(MIRBOS - 1);
        state.PauseTiming();
        task_man_forget_mirbo(&board.tm, MIRBOS);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TaskClaimNewMirbo)->Unit(benchmark::kMicrosecond);

// A mirbo whose edits are out of reach: a claim and 7 more, each claimed
// edit becoming its hold before the next claim, then its holds cleared and
// its lock given back for the next round. The 7 are plain claims (arg 0) or
// claims after the hold (arg 1), which go on from the walk before.
void BM_TaskClaimRetries(benchmark::State& state)
{
    const u32 retries = 7;
    const TaskClaimCall retry = state.range(0) ? task_man_claim_after_hold : task_man_claim;
    Board board;
    TaskMan* tm = &board.tm;
    for (u32 m = 0; m < MIRBOS; m++)
        board.claim_and_release(m);
    u32 m = 0;
    for (auto _ : state) {
        CommandChunk* cc;
        u16 voxel;
        KnownCommandChunk* known;
        u32 previous;
        bool claimed = task_man_claim(tm, m + 1, board.mirbos[m], &cc, &voxel, &known, &previous);
        for (u32 r = 0; r < retries && claimed; r++) {
            task_man_release_to_hold(tm, cc, known, (i16)voxel);
            claimed = retry(tm, m + 1, board.mirbos[m], &cc, &voxel, &known, &previous);
        }
        if (claimed)
            task_man_unlock(tm, cc, (i16)voxel);
        task_man_clear_holds_of(tm, m + 1);
        m = (m + 1) % MIRBOS;
    }
    state.counters["claims_resumed"] = (double)tm->claims_resumed / (double)state.iterations();
}
BENCHMARK(BM_TaskClaimRetries)->ArgName("after_hold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
