// Occupancy bitsets, the corner order tables and the key sort behind them.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <random>
#include <vector>

#include "meshgen/qb_chunk_order.h"

namespace {

// Checks how the set bits of an occupancy bitset are listed, plainly and in eight corner orders,
// along with the key sort and several small word packers. The helpers restate the cell numbering,
// the packed layout and the corner distance separately, so the library's output is judged against
// independent formulas. The order tables are global state: the first test needs them unbuilt, and
// the fixture fills them once before its own tests, so the order of the suites matters.
struct Cell {
    u32 x, y, z;
};

// Gives a cell's bit index. x varies fastest and z runs backwards, so bit 0 is {0, 0, 15} and {15,
// 15, 15} is 15 + 240 + 0 = 255. Coordinates must stay within 0 to 15, or two cells could share a
// number.
u32 cell_number(Cell c)
{
    return c.x + 16 * c.y + 256 * (15 - c.z);
}

// Unpacks a plain listing word: x in bits 8 to 11, y in 4 to 7, z in 0 to 3. The word 15 gives {0,
// 0, 15}, which is cell number 0.
Cell packed(u32 w)
{
    return {w >> 8 & 15, w >> 4 & 15, w & 15};
}

// Squared distance to corner k. A set bit of k picks coordinate 0 and a clear one 15, with bit 2
// for x, bit 1 for y and bit 0 for z. Differences are signed because a coordinate may lie below
// its corner; results run from 0 to 3 * 15 * 15 = 675.
u32 corner_distance(Cell c, u32 k)
{
    i32 cx = (k & 4) ? 0 : 15, cy = (k & 2) ? 0 : 15, cz = (k & 1) ? 0 : 15;
    i32 dx = (i32)c.x - cx, dy = (i32)c.y - cy, dz = (i32)c.z - cz;
    return (u32)(dx * dx + dy * dy + dz * dz);
}

void set_bit(std::vector<u8>& bits, u32 c)
{
    bits[c >> 3] |= (u8)(1u << (c & 7));
}

TEST(ChunkOrder, ListingsBeforeInitFindNothing)
{
    // Runs first in this file: nothing else has built the tables yet.
    std::vector<u8> bits(CHUNK_BITSET_BYTES, 0xFF);
    // The fill value and the 77 are markers: each call has to store the 0 in count itself and
    // leave the first output word alone.
    std::vector<u32> out(CHUNK_ORDER_CELLS * 8, 0xDEADBEEF);
    u32 count = 77;
    buffgen_bits_list_ordered(bits.data(), 0, out.data(), &count);
    EXPECT_EQ(count, 0u);
    count = 77;
    buffgen_bits_list_ordered_attr(bits.data(), 1, out.data(), &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out[0], 0xDEADBEEFu);
}

TEST(SortU32ByKey, SmallCases)
{
    struct Case {
        std::vector<u32> keys;
        std::vector<u32> sorted_keys;
        std::vector<u32> payloads;
    };
    // A payload entry is the old index of the key now in that place, so {3, 1, 2} yields {1, 2,
    // 0}. The four sevens end as {3, 1, 2, 0}: the sort is not stable, and this row pins the exact
    // order of ties.
    const Case cases[] = {
        {{}, {}, {}},
        {{9}, {9}, {0}},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}},
        {{7, 7, 7, 7}, {7, 7, 7, 7}, {3, 1, 2, 0}},
        {{3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        std::vector<u32> keys = c.keys;
        std::vector<u32> payload(keys.size());
        for (u32 i = 0; i < payload.size(); ++i)
            payload[i] = i;
        sort_u32_by_key(payload.data(), keys.data(), keys.size());
        EXPECT_EQ(keys, c.sorted_keys);
        EXPECT_EQ(payload, c.payloads);
    }
}

// Accepts any order among ties: the keys must match std::sort, the payloads must still be a
// permutation of 0 to n - 1, and each payload must lead back to its key's old place. The modulus
// only labels a failure.
void expect_sorted_with_payloads(const std::vector<u32>& original, u32 modulus)
{
    std::vector<u32> keys = original;
    std::vector<u32> payload(keys.size());
    for (u32 i = 0; i < payload.size(); ++i)
        payload[i] = i;
    sort_u32_by_key(payload.data(), keys.data(), keys.size());
    std::vector<u32> want = original;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(keys, want) << "modulus " << modulus;
    std::vector<u32> seen = payload;
    std::sort(seen.begin(), seen.end());
    for (u32 i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i);
    for (u32 i = 0; i < keys.size(); ++i)
        ASSERT_EQ(original[payload[i]], keys[i]);
}

TEST(SortU32ByKey, MatchesStdSortOnManyTies)
{
    std::mt19937 rng(5);
    // Modulus 1 makes every key 0, while 1 << 30 makes ties rare.
    for (u32 modulus : {1u, 2u, 3u, 17u, 676u, 1u << 30}) {
        for (u32 n : {2u, 3u, 10u, 1000u, 5000u}) {
            std::vector<u32> keys(n);
            for (u32& k : keys)
                k = rng() % modulus;
            expect_sorted_with_payloads(keys, modulus);
        }
    }
}

// Runs fn on a thread whose stack is small enough that a recursion as deep
// as the input is long overflows it.
template <typename Fn>
void run_on_small_stack(Fn fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // A pthread start routine is a plain function pointer, to which only a lambda without captures
    // converts, so fn travels through the void* argument.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<Fn*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
    // fn lives in this frame and the thread uses it by address, so the join must come before the
    // return.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(SortU32ByKey, AdversarialInputsKeepTheStackShallow)
{
    // A first-element pivot peels these two elements at a time: recursing
    // into the larger part would go n / 2 frames deep and overflow the stack.
    const u32 n = 1u << 15;
    // organ climbs to 16384 at the middle and falls back to 1, so most keys occur twice. With n =
    // 32768, n / 2 frames would leave just 16 bytes of the 256 KiB stack for each.
    std::vector<u32> ascending(n), organ(n);
    for (u32 i = 0; i < n; ++i) {
        ascending[i] = i;
        organ[i] = i < n / 2 ? i : n - i;
    }
    ascending[n - 1] = 0; // defeats the early "already sorted" exit
    run_on_small_stack([&] {
        expect_sorted_with_payloads(ascending, 0);
        expect_sorted_with_payloads(organ, 0);
    });
}

class ChunkOrderTables : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        chunk_render_tables_init();
    }
};

TEST_F(ChunkOrderTables, FirstCellsAndEntries)
{
    // Squared distances from corner 0 here are 0, then 1 three times, then 2 three times. The
    // order inside each group comes from how the sort leaves ties, so a change to the sort can
    // fail this test.
    const Cell first[] = {{15, 15, 15}, {15, 14, 15}, {14, 15, 15}, {15, 15, 14},
                          {14, 15, 14}, {15, 14, 14}, {14, 14, 15}};
    for (u32 i = 0; i < 7; ++i) {
        u32 e = gchunkorder[0][i];
        // An entry holds a byte index in its low 16 bits and a one-bit mask above them. The first
        // one, byte 31 with mask 0x80, is 31 * 8 + 7 = 255.
        u32 c = (e & 0xFFFF) * 8 + (u32)__builtin_ctz(e >> 16);
        EXPECT_EQ(c, cell_number(first[i])) << i;
    }
    EXPECT_EQ(gchunkorder[0][0], 31u | 0x80u << 16);
    EXPECT_EQ(gchunkorder[7][0], 480u | 1u << 16);
}

TEST_F(ChunkOrderTables, EachTableIsAPermutationByDistance)
{
    for (u32 k = 0; k < 8; ++k) {
        std::vector<bool> seen(CHUNK_ORDER_CELLS, false);
        u32 last = 0;
        for (u32 e : gchunkorder[k]) {
            ASSERT_EQ(e >> 24, 0u);
            u32 mask = e >> 16 & 0xFF;
            // Must precede the __builtin_ctz below, whose result is undefined for 0.
            ASSERT_EQ(__builtin_popcount(mask), 1);
            u32 c = (e & 0xFFFF) * 8 + (u32)__builtin_ctz(mask);
            ASSERT_LT(c, CHUNK_ORDER_CELLS);
            ASSERT_FALSE(seen[c]);
            seen[c] = true;
            // Inverts cell_number, turning the z row back with 15 - (c >> 8).
            Cell cell = {c & 15, c >> 4 & 15, 15 - (c >> 8)};
            u32 d = corner_distance(cell, k);
            ASSERT_GE(d, last) << "table " << k;
            last = d;
        }
        // The farthest cell is the opposite corner, at 3 * 225.
        EXPECT_EQ(last, 675u);
    }
}

TEST_F(ChunkOrderTables, RebuildGivesTheSameTables)
{
    // Copied first because the rebuild writes to the same global arrays. Equality covers the order
    // of ties too.
    std::vector<u32> before(&gchunkorder[0][0], &gchunkorder[0][0] + 8 * CHUNK_ORDER_CELLS);
    chunk_render_tables_init();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), &gchunkorder[0][0]));
}

TEST_F(ChunkOrderTables, ListingsOfOneBitAndOfAFullSet)
{
    std::vector<u32> out(CHUNK_ORDER_CELLS * 8);
    std::vector<u8> one(CHUNK_BITSET_BYTES, 0);
    one[0] = 1;
    u32 count = 0;
    buffgen_bits_list(one.data(), 0, out.data(), &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[0], 15u);
    buffgen_bits_list_ordered(one.data(), 0, out.data(), &count);
    // One list per corner, laid end to end, so a single set bit appears eight times.
    ASSERT_EQ(count, 8u);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], 15u);

    std::vector<u8> full(CHUNK_BITSET_BYTES, 0xFF);
    buffgen_bits_list(full.data(), 0, out.data(), &count);
    ASSERT_EQ(count, CHUNK_ORDER_CELLS);
    for (u32 c = 0; c < CHUNK_ORDER_CELLS; ++c)
        ASSERT_EQ(out[c], (15 - (c >> 8)) | (c & 0xF0) | (c & 15) << 8);
    buffgen_bits_list_ordered(full.data(), 0, out.data(), &count);
    ASSERT_EQ(count, 8 * CHUNK_ORDER_CELLS);
    // {15, 15, 15} is nearest to corner 0 and farthest from corner 7, so it both opens the first
    // list and closes the last.
    EXPECT_EQ(out[0], 0xFFFu);
    EXPECT_EQ(out[count - 1], 0xFFFu);
}

TEST_F(ChunkOrderTables, OrderedListsAreTheSetBitsByCornerDistance)
{
    std::mt19937 rng(11);
    std::vector<u8> bits(CHUNK_BITSET_BYTES, 0);
    std::vector<u32> set;
    for (u32 c = 0; c < CHUNK_ORDER_CELLS; ++c) {
        if (rng() % 5 == 0) {
            set_bit(bits, c);
            set.push_back(c);
        }
    }
    std::vector<u32> plain(CHUNK_ORDER_CELLS), ordered(CHUNK_ORDER_CELLS * 8);
    u32 n_plain = 0, n_ordered = 0;
    buffgen_bits_list(bits.data(), 0, plain.data(), &n_plain);
    buffgen_bits_list_ordered(bits.data(), 0, ordered.data(), &n_ordered);
    ASSERT_EQ(n_plain, set.size());
    ASSERT_EQ(n_ordered, 8 * set.size());
    std::vector<u32> want(plain.begin(), plain.begin() + n_plain);
    std::sort(want.begin(), want.end());
    for (u32 k = 0; k < 8; ++k) {
        // Corner k's list starts at k * n_plain, since all eight hold the same cells. Distances
        // are checked before the sort below destroys the order.
        std::vector<u32> list(ordered.begin() + k * n_plain, ordered.begin() + (k + 1) * n_plain);
        for (u32 i = 1; i < list.size(); ++i)
            ASSERT_LE(corner_distance(packed(list[i - 1]), k), corner_distance(packed(list[i]), k));
        std::sort(list.begin(), list.end());
        EXPECT_EQ(list, want) << "corner " << k;
    }
}

TEST_F(ChunkOrderTables, AttributeWordsAndInstanceWords)
{
    std::vector<u8> bits(CHUNK_BITSET_BYTES, 0);
    set_bit(bits, cell_number({1, 2, 3}));
    std::vector<u32> out(8);
    u32 count = 0;
    // These words keep the attribute in the low bits and move z to bit 9, y to bit 13 and x to bit
    // 17.
    buffgen_bits_list_ordered_attr(bits.data(), 0x2A, out.data(), &count);
    ASSERT_EQ(count, 8u);
    for (u32 w : out)
        EXPECT_EQ(w, 0x2Au | 3u << 9 | 2u << 13 | 1u << 17);

    const u16 abc[] = {1, 0x3FF, 2, 0x1FF, 0, 0x1FF};
    const u8 attrs[] = {5, 31};
    u32 words[2];
    EXPECT_EQ(buffgen_pack_instances(2, abc, attrs, words), 2u);
    // Each instance takes three values from abc, placed at bits 23, 14 and 5, with its attribute
    // in the low five bits.
    EXPECT_EQ(words[0], 1u << 23 | 0x1FFu << 14 | 2u << 5 | 5u);
    EXPECT_EQ(words[1], 0x1FFu << 23 | 0x1FFu << 5 | 31u);
    EXPECT_EQ(buffgen_pack_instances(0, abc, attrs, words), 0u);
}

TEST_F(ChunkOrderTables, VoxelClasses)
{
    struct Case {
        u8 value;
        u8 cls;
    };
    const Case cases[] = {{0, 0},  {1, 3},   {3, 7},   {4, 5},   {6, 4},   {18, 12}, {20, 6}, {23, 8},
                          {30, 7}, {45, 8},  {56, 11}, {64, 11}, {65, 10}, {71, 9},  {72, 0}, {78, 15},
                          {80, 0}, {81, 13}, {84, 0},  {86, 14}, {87, 0},  {255, 0}};
    // The cast makes a failure print the value as a number, not as a character.
    for (const Case& c : cases)
        EXPECT_EQ(gvoxelclass[c.value], c.cls) << (int)c.value;
}

TEST(ChunkOrderWriters, EachWritesOneWord)
{
    u32 out[4] = {};
    EXPECT_EQ(buffgen_put_or8(0x12, 0x3400, out, 1), 1u);
    EXPECT_EQ(out[1], 0x3412u);
    EXPECT_EQ(buffgen_put_or8_2(0x01, 0x10, out, 2), 1u);
    EXPECT_EQ(out[2], 0x11u);
    EXPECT_EQ(buffgen_put_word(0xCAFEBABE, out, 3), 1u);
    EXPECT_EQ(out[3], 0xCAFEBABEu);
    EXPECT_EQ(buffgen_put_pair4(3, 1, out, 0), 1u);
    EXPECT_EQ(out[0], 13u);
    // Slot 0 is reused to show that a write replaces the word: 13 combined with 10 by OR would
    // give 15.
    EXPECT_EQ(buffgen_put_pair4_2(2, 2, out, 0), 1u);
    EXPECT_EQ(out[0], 10u);
    EXPECT_EQ(buffgen_put_pair32(255, 7, out, 0), 1u);
    EXPECT_EQ(out[0], 255u << 5 | 7u);
}

} // namespace
