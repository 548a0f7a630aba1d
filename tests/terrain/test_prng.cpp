// splitmix64 and xoroshiro128+ against published outputs, the jumps against an
// independent GF(2) matrix power, and the draws one seeding consumes.
#include <gtest/gtest.h>

#include <cstring>

#include "generation_test_support.h"
#include "noise/qb_noise.h"
#include "terrain/qb_prng.h"

namespace {

struct SplitmixCase {
    u64 seed;
    u64 outputs[2];
};

TEST(Splitmix64, MatchesPublishedOutputs)
{
    const SplitmixCase cases[] = {
        {0, {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull}},
        {1234567, {6457827717110365317ull, 3203168211198807973ull}},
    };
    for (const SplitmixCase& c : cases) {
        // Each call advances the state through the pointer, so the two expected values are
        // consecutive outputs of one stream. The copy keeps the seed for the failure message.
        u64 state = c.seed;
        for (u64 expected : c.outputs)
            EXPECT_EQ(splitmix64_next(&state), expected) << "seed " << c.seed;
    }
}

TEST(Xoroshiro128Plus, MatchesReferenceOutputsFromOneTwo)
{
    // The first output is the plain sum of the starting words, 1 + 2 = 3. The later ones depend on
    // the state update as well.
    const u64 expected[] = {
        3ull,
        412333834243ull,
        2360170716294286339ull,
        9295852285959843169ull,
        2797080929874688578ull,
        6019711933173041966ull,
        3076529664176959358ull,
        3521761819100106140ull,
        7493067640054542992ull,
        920801338098114767ull,
    };
    XoroshiroState state = {1, 2};
    for (u64 e : expected)
        EXPECT_EQ(xoroshiro_next(&state), e);
}

// One step of the generator is linear over GF(2): a 128 x 128 bit matrix,
// stored as the images of the 128 unit states. Squaring it n times gives the
// matrix of 2^n steps, computed without the jump polynomials.
struct StepMatrix {
    // Bits 0 to 63 stand for s0 and bits 64 to 127 for s1; apply and matrix_of_two_to_the must
    // agree on this numbering.
    XoroshiroState column[128];
};

XoroshiroState apply(const StepMatrix& m, XoroshiroState v)
{
    // The product is the XOR of the columns whose bit is set in v. For the state {1, 2} those are
    // columns 0 and 65.
    XoroshiroState out = {0, 0};
    for (int bit = 0; bit < 128; bit++) {
        u64 word = bit < 64 ? v.s0 : v.s1;
        if ((word >> (bit & 63)) & 1) {
            out.s0 ^= m.column[bit].s0;
            out.s1 ^= m.column[bit].s1;
        }
    }
    return out;
}

StepMatrix matrix_of_two_to_the(int power)
{
    StepMatrix m;
    for (int bit = 0; bit < 128; bit++) {
        // Each shift is made only for its own half of the bits, because shifting a 64-bit value by
        // 64 or more is undefined.
        XoroshiroState unit = {bit < 64 ? 1ull << bit : 0, bit >= 64 ? 1ull << (bit - 64) : 0};
        // Only the advanced state is wanted; the returned output is not linear over GF(2), since
        // it comes from an addition with carries.
        xoroshiro_next(&unit);
        m.column[bit] = unit;
    }
    for (int i = 0; i < power; i++) {
        // The square needs its own storage, because apply reads all columns of m while the new
        // ones are being written. Column by column it is M * (M * unit), so i squarings give the
        // matrix of 2^i steps.
        StepMatrix squared;
        for (int bit = 0; bit < 128; bit++)
            squared.column[bit] = apply(m, m.column[bit]);
        m = squared;
    }
    return m;
}

TEST(Xoroshiro128Plus, JumpsAdvanceByTwoToThe64And96)
{
    // The first start has just two bits set and so tests two columns; the second sets many bits in
    // both words.
    const XoroshiroState starts[] = {{1, 2}, {0x8621A03FE0BBDB7Bull, 0x8E1F7555983AA92Full}};
    // Each squaring applies the matrix 128 times, so both matrices are built once and shared by
    // the starts.
    StepMatrix jump = matrix_of_two_to_the(64);
    StepMatrix long_jump = matrix_of_two_to_the(96);
    for (XoroshiroState start : starts) {
        XoroshiroState jumped = start;
        xoroshiro_jump(&jumped);
        XoroshiroState expected = apply(jump, start);
        EXPECT_EQ(jumped.s0, expected.s0);
        EXPECT_EQ(jumped.s1, expected.s1);

        XoroshiroState long_jumped = start;
        xoroshiro_long_jump(&long_jumped);
        expected = apply(long_jump, start);
        EXPECT_EQ(long_jumped.s0, expected.s0);
        EXPECT_EQ(long_jumped.s1, expected.s1);
    }
}

bool is_permutation(const u8* table)
{
    // Expects 256 readable entries. With no value repeated among 256 bytes, none can be missing
    // either.
    bool seen[256] = {};
    for (int i = 0; i < 256; i++) {
        if (seen[table[i]])
            return false;
        seen[table[i]] = true;
    }
    return true;
}

// The three generator states are the splitmix outputs 13 to 18, so the six
// tables took 12 (two each) and nothing else drew from the seed.
TEST(ProcgenSeed, ConsumesEighteenSplitmixOutputsInOrder)
{
    // The all-ones seed makes the unsigned 64-bit additions wrap, which is well defined.
    const u64 seeds[] = {0, 1, 0xFFFFFFFFFFFFFFFFull, 12345};
    for (u64 seed : seeds) {
        SeededGenerator gen(seed);
        const ProcgenMan* pm = gen.get();
        // Replays the stream from the same seed. After 18 outputs the replayed state must equal
        // the stored one, so a nineteenth draw, even an unused one, would fail.
        u64 state = seed;
        u64 outputs[18];
        for (u64& o : outputs)
            o = splitmix64_next(&state);
        EXPECT_EQ(pm->splitmix_state, state) << "seed " << seed;
        EXPECT_EQ(pm->cell_state.s0, outputs[12]);
        EXPECT_EQ(pm->cell_state.s1, outputs[13]);
        EXPECT_EQ(pm->spot_state.s0, outputs[14]);
        EXPECT_EQ(pm->spot_state.s1, outputs[15]);
        EXPECT_EQ(pm->decoration_state.s0, outputs[16]);
        EXPECT_EQ(pm->decoration_state.s1, outputs[17]);
        EXPECT_EQ(pm->seeded, 1);
        EXPECT_EQ(pm->seed, seed);
    }
}

// Reference figures of seed 0 from a separate model of the shuffle.
TEST(ProcgenSeed, TablesOfSeedZero)
{
    SeededGenerator gen(0);
    const ProcgenMan* pm = gen.get();
    struct TableCase {
        const u8* table;
        u8 first[8];
    };
    // The order of the rows is the order of the six tables in the draw. Eight leading bytes tie
    // each table to its model, and the permutation check covers the rest of the table.
    const TableCase cases[] = {
        {pm->elevation_table, {2, 239, 120, 255, 76, 161, 148, 190}},
        {pm->detail_table, {136, 244, 208, 246, 189, 48, 161, 179}},
        {pm->fine_table, {123, 127, 180, 35, 150, 117, 99, 89}},
        {pm->spare_table, {190, 0, 131, 3, 224, 165, 185, 236}},
        {pm->rock_table, {76, 29, 253, 181, 154, 158, 164, 107}},
        {pm->lava_table, {180, 35, 214, 225, 124, 115, 254, 31}},
    };
    for (const TableCase& c : cases) {
        EXPECT_TRUE(is_permutation(c.table));
        EXPECT_EQ(memcmp(c.table, c.first, 8), 0);
    }
}

TEST(ProcgenSeed, SameSeedGivesSameTablesAndStates)
{
    SeededGenerator a(77);
    // This generator starts from another seed and is then reseeded, so anything the first seeding
    // left in the tables or states would show as a difference.
    SeededGenerator b(5);
    procgen_man_seed(b.get(), 77);
    const ProcgenMan* x = a.get();
    const ProcgenMan* y = b.get();
    // One comparison spans 6 * 256 = 1536 bytes, so the six tables must lie next to each other in
    // the struct with elevation_table first.
    EXPECT_EQ(memcmp(x->elevation_table, y->elevation_table, 6 * 256), 0);
    EXPECT_EQ(memcmp(&x->cell_state, &y->cell_state, sizeof(XoroshiroState)), 0);
    EXPECT_EQ(memcmp(&x->spot_state, &y->spot_state, sizeof(XoroshiroState)), 0);
    EXPECT_EQ(memcmp(&x->decoration_state, &y->decoration_state, sizeof(XoroshiroState)), 0);
}

TEST(ProcgenSeed, ReseedingForgetsCellsAndPreparedRegion)
{
    SeededGenerator gen(0);
    ProcgenMan* pm = gen.get();
    procgen_man_prepare_region(pm, 0x0000);
    // Preparing a region fills the 3 x 3 cells around it. Without this check the zero expected
    // after reseeding could pass on a cache that was never filled.
    ASSERT_EQ(pm->cell_count, 9u);
    procgen_man_seed(pm, 1);
    EXPECT_EQ(pm->cell_count, 0u);
    EXPECT_EQ(pm->current_region, PROCGEN_NO_REGION);

    // The region's cells are now those of seed 1.
    procgen_man_prepare_region(pm, 0x0000);
    SeededGenerator fresh(1);
    procgen_man_prepare_region(fresh.get(), 0x0000);
    // Compares the whole array by bytes, unused site entries included, so those must not depend on
    // what the cell held under seed 0.
    EXPECT_EQ(memcmp(pm->neighbourhood, fresh.get()->neighbourhood, sizeof(pm->neighbourhood)), 0);
}

} // namespace
