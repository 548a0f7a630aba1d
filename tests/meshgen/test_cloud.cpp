// The cloud ring: one cell's faces, which cells the ring visits, where it
// stops for room, what its faces show toward, and how the position moves the
// pattern.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>
#include <tuple>
#include <vector>

#include "meshgen/qb_buffgen_cloud.h"
#include "noise/qb_noise.h"

namespace {

// Tests the cloud mesh at two levels: the faces of one cell, given its value and its four
// neighbours' values, and the face words of a whole ring. ring() runs the library with a fixed
// permutation table, while ring_cells() works out separately which cells may appear. The tests
// then decode the words, which carry i from bit 19, j from bit 6, an upper-block flag in bit 3 and
// a face number in bits 0 to 2, and compare them with that set, with each other or with a second
// run.
std::vector<u32> cell_faces(f32 v, f32 xm, f32 xp, f32 ym, f32 yp)
{
    std::vector<u32> out(16);
    u32 count = 0;
    buffgen_cloud_cell_faces(0, v, xm, xp, ym, yp, out.data(), &count);
    out.resize(count);
    return out;
}

TEST(CloudCellFaces, LowerAndUpperBlocks)
{
    struct Case {
        f32 v, xm, xp, ym, yp;
        std::vector<u32> faces;
    };
    // A value above 0.2 gives a lower block, and 0.9 adds an upper one. In the fourth row only xp
    // = 0.1 is low enough to expose a side, face 1, beside top 0 and bottom 3. With both blocks,
    // the faces where they touch, 0 and 11, are left out.
    const Case cases[] = {
        {0.1f, 0, 0, 0, 0, {}},
        {0.2f, 0, 0, 0, 0, {}},
        {0.3f, 0, 0, 0, 0, {0, 1, 2, 3, 4, 5}},
        {0.3f, 0.5f, 0.1f, 0.9f, 0.25f, {0, 1, 3}},
        // At exactly 0.2 the neighbour has no block, so the face shows.
        {0.3f, 0.2f, 0.2f, 0.2f, 0.2f, {0, 1, 2, 3, 4, 5}},
        {0.9f, 0, 0, 0, 0, {1, 2, 3, 4, 5, 8, 9, 10, 12, 13}},
        {0.9f, 0.3f, 0.5f, 0.41f, 0.9f, {3, 8, 12}},
        {0.9f, 0.4f, 0.4f, 0.4f, 0.4f, {3, 8, 9, 10, 12, 13}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cell_faces(c.v, c.xm, c.xp, c.ym, c.yp), c.faces) << c.v;
    std::vector<u32> out(11);
    u32 count = 0;
    // The first argument is a base word merged into every face, here i = 5 and j = 7.
    buffgen_cloud_cell_faces(5u << 19 | 7u << 6, 0.3f, 0, 0, 0, 0, out.data(), &count);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(out[2], 5u << 19 | 7u << 6 | 2u);
}

struct Ring {
    std::vector<u32> words;
};

// Runs one ring and trims the buffer to the reported count. Starting count at 77 exposes a call
// that returns without storing it. The default capacity exceeds 12 words for each of the 200 * 200
// cells of the largest square used here, so it does not cut a ring short.
Ring ring(i32 px, i32 py, i16 scale, i16 d, i16 inner, u64 capacity = 1 << 20)
{
    Ring r;
    r.words.assign(capacity, 0xFFFFFFFF);
    const i32 pos[2] = {px, py};
    u32 count = 77;
    buffgen_cloud_ring_faces(SIMPLEX_REFERENCE_PERM, pos, scale, d, inner, capacity, r.words.data(), &count);
    EXPECT_LE(count, capacity);
    r.words.resize(count);
    return r;
}

// The cells that the ring visits, by the column rule.
std::set<std::pair<i32, i32>> ring_cells(i32 d, i32 inner)
{
    std::set<std::pair<i32, i32>> cells;
    i32 R = d / 2, r = inner / 2;
    for (i32 i = 0; i < d; ++i) {
        f32 dx = ((f32)i + 0.5f) - (f32)R;
        f32 q = (f32)R * (f32)R - dx * dx;
        // An odd d leaves a last column outside the circle: for d = 65, R is 32 and column 64 has
        // dx = 32.5. With d = 1 the sole column drops out the same way.
        if (q < 0)
            continue;
        i32 hw = (i32)std::sqrt(q);
        // Columns that miss the inner circle get iw = 0, which makes the test below accept the
        // whole column.
        i32 iw = (f32)r * (f32)r > dx * dx ? (i32)std::sqrt((f32)r * (f32)r - dx * dx) : 0;
        for (i32 j = R - hw; j < R + hw; ++j) {
            if (j < R - iw || j >= R + iw)
                cells.insert({i, j});
        }
    }
    return cells;
}

i32 word_i(u32 w)
{
    return (i32)(w >> 19);
}
i32 word_j(u32 w)
{
    return (i32)(w >> 6 & 0x1FFF);
}

TEST(CloudRing, NothingBelowDiameterOne)
{
    EXPECT_TRUE(ring(0, 0, 1, 0, 0).words.empty());
    EXPECT_TRUE(ring(0, 0, 1, -5, 0).words.empty());
    EXPECT_TRUE(ring(0, 0, 1, 1, 0).words.empty());
}

TEST(CloudRing, EveryWordNamesAVisitedCellInColumnOrder)
{
    for (auto [d, inner] : {std::pair<i16, i16>{64, 0}, {64, 20}, {65, 31}, {200, 120}}) {
        std::set<std::pair<i32, i32>> cells = ring_cells(d, inner);
        Ring r = ring(1234, -777, 3, d, inner);
        ASSERT_FALSE(r.words.empty()) << d;
        i32 last_i = -1;
        for (u32 w : r.words) {
            // Bits 4 and 5 stay clear between the face code and j.
            ASSERT_EQ(w >> 4 & 3, 0u);
            ASSERT_LE(w & 7, 5u);
            ASSERT_TRUE(cells.count({word_i(w), word_j(w)})) << word_i(w) << " " << word_j(w);
            ASSERT_GE(word_i(w), last_i);
            last_i = word_i(w);
            if (w & 8) {
                // The underside of an upper block rests on the lower one and is not emitted.
                ASSERT_NE(w & 7, 3u);
            }
        }
    }
}

TEST(CloudRing, SideFacesShowOnlyTowardMissingBlocks)
{
    Ring r = ring(40, 90, 1, 160, 40);
    std::set<std::tuple<i32, i32, u32>> lower, upper; // cells holding each block
    for (u32 w : r.words) {
        // The bottom marks a lower block because its top disappears under an upper block. For
        // upper blocks the top serves.
        if ((w & 8) == 0 && (w & 7) == 3)
            lower.insert({word_i(w), word_j(w), 0});
        if ((w & 8) && (w & 7) == 0)
            upper.insert({word_i(w), word_j(w), 0});
    }
    ASSERT_FALSE(lower.empty());
    ASSERT_FALSE(upper.empty());
    std::set<std::pair<i32, i32>> visited = ring_cells(160, 40);
    // Neighbour offsets indexed by face number; 0 and 3 are top and bottom and have none.
    const i32 step[6][2] = {{0, 0}, {1, 0}, {0, -1}, {0, 0}, {-1, 0}, {0, 1}};
    u32 sides = 0;
    for (u32 w : r.words) {
        u32 f = w & 7;
        if (f == 0 || f == 3)
            continue;
        i32 ni = word_i(w) + step[f][0], nj = word_j(w) + step[f][1];
        // Cells outside the ring emit no words, so nothing here tells whether they would hold a
        // block.
        if (!visited.count({ni, nj}))
            continue;
        const auto& blocks = (w & 8) ? upper : lower;
        ASSERT_FALSE(blocks.count({ni, nj, 0})) << word_i(w) << " " << word_j(w) << " face " << f;
        sides++;
    }
    // Guards against a pass in which every side face was skipped.
    EXPECT_GT(sides, 0u);
    // A lower block's top shows exactly when there is no upper block on it.
    for (u32 w : r.words) {
        if ((w & 8) == 0 && (w & 7) == 0) {
            EXPECT_FALSE(upper.count({word_i(w), word_j(w), 0}));
        }
    }
}

TEST(CloudRing, StopsAtCellBoundariesWhenRoomRunsShort)
{
    Ring full = ring(5, 5, 1, 96, 30);
    ASSERT_GT(full.words.size(), 100u);
    // Cumulative counts after each emitting cell.
    std::vector<u32> ends;
    for (u32 k = 0; k < full.words.size(); ++k) {
        bool last_of_cell = k + 1 == full.words.size() || (full.words[k + 1] >> 6) != (full.words[k] >> 6);
        if (last_of_cell)
            ends.push_back(k + 1);
    }
    for (u64 capacity : {12ull, 13ull, 30ull, 100ull, 257ull}) {
        u32 want = (u32)full.words.size();
        for (u32 e : ends) {
            // The ring goes on to another cell only while 12 words are free, however few that cell
            // would need. With capacity 30 it stops at the first cell end of 19 or more; with 12,
            // right after the first emitting cell.
            if (e + 12 > capacity) {
                want = e;
                break;
            }
        }
        Ring r = ring(5, 5, 1, 96, 30, capacity);
        ASSERT_EQ(r.words.size(), want) << capacity;
        EXPECT_TRUE(std::equal(r.words.begin(), r.words.end(), full.words.begin()));
    }
    EXPECT_EQ(ring(5, 5, 1, 96, 30, 12).words.size(), ends[0]);
}

TEST(CloudRing, MovingByOneScaleStepShiftsThePatternAlongMinusI)
{
    const i16 d = 200, inner = 40, scale = 7;
    // 700 / 7 = 100 and 707 / 7 = 101, so the second run is exactly one cell further along.
    Ring a = ring(700, 350, scale, d, inner), b = ring(700 + scale, 350, scale, d, inner);
    auto faces_by_cell = [](const Ring& r) {
        std::set<std::tuple<i32, i32, u32>> s;
        for (u32 w : r.words)
            s.insert({word_i(w), word_j(w), w & 15});
        return s;
    };
    auto fa = faces_by_cell(a), fb = faces_by_cell(b);
    // Cells whose value and neighbours' values carry no fade in either run:
    // between the two fade bands, W = 20 cells wide.
    auto unfaded = [](i32 i, i32 j) {
        for (i32 di = -1; di <= 1; ++di) {
            for (i32 dj = -1; dj <= 1; ++dj) {
                f32 dx = ((f32)(i + di) + 0.5f) - 100.0f, dy = ((f32)(j + dj) + 0.5f) - 100.0f;
                f32 dist = std::sqrt(dx * dx + dy * dy);
                // With radii 100 and 20, the fades cover distances 20 to 40 and 80 to 100. One
                // cell of margin leaves 41 to 79, checked for all nine cells because faces depend
                // on neighbours' values.
                if (dist - 20.0f < 20.0f + 1.0f || dist > 80.0f - 1.0f)
                    return false;
            }
        }
        return true;
    };
    u32 compared = 0;
    for (i32 i = 0; i + 1 < d; ++i) {
        for (i32 j = 0; j < d; ++j) {
            // Cell i of the second run matches cell i + 1 of the first, so both places must be
            // free of fade.
            if (!unfaded(i, j) || !unfaded(i + 1, j))
                continue;
            for (u32 f = 0; f < 16; ++f)
                ASSERT_EQ(fb.count({i, j, f}), fa.count({i + 1, j, f})) << i << " " << j << " " << f;
            compared++;
        }
    }
    // Fails if the filter leaves too few cells for the comparison to mean anything.
    EXPECT_GT(compared, 1000u);
}

TEST(CloudRing, PositionDivisionNeverTraps)
{
    // INT_MIN / -1 overflows 32 bits; in 64 bits it is 2^31, whose low 16
    // bits are 0: the same field as position 0.
    Ring a = ring(INT_MIN, 0, -1, 60, 10), b = ring(0, 0, 1, 60, 10);
    EXPECT_EQ(a.words, b.words);
}

} // namespace
