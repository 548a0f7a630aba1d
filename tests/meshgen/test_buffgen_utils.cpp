// The buffer generator's array utilities: orientation strings, scale and
// translate with their -0 and NaN rules, repeats, gather, compaction,
// de-indexing, flat normals, weld and the small index helpers.
#include "buffgen_test_support.h"

#include <cstdlib>

namespace {

// A quiet NaN with a payload of 0x1234, so a bitwise check can tell a value that was carried over
// from a NaN made by arithmetic.
const f32 NaN = f32_from_bits(0x7FC01234u);
// Compares equal to 0.0f with ==, so tests that care about the sign compare through f32_bits or
// EXPECT_VEC3_BITS.
const f32 NEG0 = -0.0f;
// The value an output component takes when its orientation term is bad. It is below 2^24, so f32
// holds it exactly.
const f32 BAD = 10000000.0f;

// One report as printed to stdout. The number in parentheses is part of the compared text, so a
// report that carries another number fails.
std::string bad_term_line()
{
    return "error: (qb_buffgen:20) problematic orientation\n";
}

// Transforms v in place and returns what was printed. Google Test allows one stdout capture at a
// time, so don't call this while another is open.
std::string orient_output(const char* orient, vec3* v, u64 n)
{
    testing::internal::CaptureStdout();
    buffgen_orient_vec3(v, n, orient);
    return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Orientation strings.

struct SignedPermutation {
    // For "-zxy" axis is {2, 0, 1} and negate is {true, false, false}: entry i describes output
    // component i, and axis[i] is the input component it reads.
    std::string text;
    int axis[3];
    bool negate[3];
};

std::vector<SignedPermutation> all_signed_permutations()
{
    std::vector<SignedPermutation> all;
    // std::next_permutation stops after the last permutation in sorted order, so the loop reaches
    // all 6 only because it starts from the sorted one. With 8 sign patterns each, that gives 48
    // entries.
    int perm[3] = {0, 1, 2};
    do {
        for (int signs = 0; signs < 8; signs++) {
            SignedPermutation p;
            for (int i = 0; i < 3; i++) {
                p.axis[i] = perm[i];
                // Bit i of signs is the minus of output component i: signs = 5 with the unpermuted
                // axes gives "-xy-z".
                p.negate[i] = (signs >> i) & 1;
                if (p.negate[i])
                    p.text += '-';
                p.text += "xyz"[perm[i]];
            }
            all.push_back(p);
        }
    } while (std::next_permutation(perm, perm + 3));
    return all;
}

TEST(BuffgenOrient, EverySignedAxisPermutationMovesAndFlipsComponentsSilently)
{
    std::vector<SignedPermutation> perms = all_signed_permutations();
    ASSERT_EQ(perms.size(), 48u);
    // Both zeros and a NaN are included because arithmetic could lose their sign or payload, while
    // moving components and flipping the sign bit keeps every other bit.
    const vec3 input[3] = {{1.5f, -2.25f, 3.0f}, {0.0f, NEG0, NaN}, {-7.0f, 8.0f, 1e-30f}};
    for (const SignedPermutation& p : perms) {
        SCOPED_TRACE(p.text);
        vec3 v3[3] = {input[0], input[1], input[2]};
        vec4 v4[3];
        // w starts as -0 so that even adding +0 to it would show up in the bits.
        for (int i = 0; i < 3; i++)
            v4[i] = {input[i].x, input[i].y, input[i].z, NEG0};
        // Both forms run inside one capture, so a report from either one breaks the empty-output
        // check.
        testing::internal::CaptureStdout();
        buffgen_orient_vec3(v3, 3, p.text.c_str());
        buffgen_orient_vec4(v4, 3, p.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        for (int e = 0; e < 3; e++) {
            const f32 in[3] = {input[e].x, input[e].y, input[e].z};
            const f32 got3[3] = {v3[e].x, v3[e].y, v3[e].z};
            const f32 got4[3] = {v4[e].x, v4[e].y, v4[e].z};
            for (int i = 0; i < 3; i++) {
                // The expected bits come from an XOR of the sign bit, not from a float negation.
                // For "-yxz" on {0, -0, NaN}, output 0 reads the -0 and flips it: 0x80000000 ^
                // 0x80000000 = 0, which is +0.
                u32 want = f32_bits(in[p.axis[i]]) ^ (p.negate[i] ? 0x80000000u : 0u);
                EXPECT_EQ(f32_bits(got3[i]), want) << "element " << e << " component " << i;
                EXPECT_EQ(f32_bits(got4[i]), want) << "element " << e << " component " << i;
            }
            EXPECT_EQ(f32_bits(v4[e].w), f32_bits(NEG0));
        }
    }
}

TEST(BuffgenOrient, NullAndIdentityStringsLeaveTheBitsAndPrintNothing)
{
    // The cast gives both list items the type const char*; a bare nullptr would leave the loop's
    // list without a common type.
    for (const char* orient : {(const char*)nullptr, "xyz"}) {
        vec3 v[2] = {{NEG0, NaN, 1.0f}, {2.0f, 3.0f, NEG0}};
        EXPECT_EQ(orient_output(orient, v, 2), "");
        EXPECT_VEC3_BITS(v[0], NEG0, NaN, 1.0f);
        EXPECT_VEC3_BITS(v[1], 2.0f, 3.0f, NEG0);
    }
}

TEST(BuffgenOrient, MirrorsAndPermutations)
{
    // A letter names the source of its output slot, not the destination. "zxy" on {1, 2, 3} reads
    // z, x, y and gives {3, 1, 2}; the opposite reading would give {2, 3, 1}. The all-zero row
    // expects -0, which 0 - v would not produce.
    struct Case {
        const char* orient;
        vec3 in, out;
    } cases[] = {
        {"x-yz", {1, 2, 3}, {1, -2, 3}},
        {"zxy", {1, 2, 3}, {3, 1, 2}},
        {"-x-y-z", {0, 0, 0}, {NEG0, NEG0, NEG0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orient);
        vec3 v = c.in;
        EXPECT_EQ(orient_output(c.orient, &v, 1), "");
        EXPECT_VEC3_BITS(v, c.out.x, c.out.y, c.out.z);
    }
}

// Bad and missing letters: one report per term, the constant in its place.
TEST(BuffgenOrient, BadTermsAreReportedOnceEachAndNameTheConstant)
{
    struct Case {
        const char* orient;
        // Number of bad or missing terms, out of three. In "x-" the second term is a minus with no
        // letter and the third is absent, so there are two reports.
        int reports;
        // A minus still applies when the letter after it is bad or missing, hence -BAD for "-q"
        // and for a lone "-". Upper case letters count as bad.
        vec3 out;
    } cases[] = {
        {"xyq", 1, {1, 2, BAD}},     {"-qyz", 1, {-BAD, 2, 3}},   {"", 3, {BAD, BAD, BAD}},
        {"x", 2, {1, BAD, BAD}},     {"x-", 2, {1, -BAD, BAD}},   {"-", 3, {-BAD, BAD, BAD}},
        {"qqq", 3, {BAD, BAD, BAD}}, {"X-Yz", 2, {BAD, -BAD, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orient);
        // Two elements, so a report made per element instead of per term would double the expected
        // text.
        vec3 v[2] = {{1, 2, 3}, {1, 2, 3}};
        std::string expected;
        for (int i = 0; i < c.reports; i++)
            expected += bad_term_line();
        EXPECT_EQ(orient_output(c.orient, v, 2), expected);
        for (const vec3& e : v)
            EXPECT_VEC3_BITS(e, c.out.x, c.out.y, c.out.z);
    }
}

TEST(BuffgenOrient, TrailingCharactersAreReportedAtTheFormsOwnLineAndTheTermsStillApply)
{
    vec3 v3 = {1, 2, 3};
    vec4 v4 = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    // The first three letters fill the three terms and the fourth is left over, which gives one
    // report. The vec3 and vec4 forms print different numbers, 42 and 69.
    buffgen_orient_vec3(&v3, 1, "xyzz");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: (qb_buffgen:42) problematic orientation\n");
    testing::internal::CaptureStdout();
    buffgen_orient_vec4(&v4, 1, "xyzz");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: (qb_buffgen:69) problematic orientation\n");
    EXPECT_VEC3_BITS(v3, 1, 2, 3);
    EXPECT_VEC3_BITS((vec3{v4.x, v4.y, v4.z}), 1, 2, 3);
    EXPECT_EQ(v4.w, 4.0f);

    // The terms are z, y and -x, and the last minus is the leftover: {1, 2, 3} becomes {3, 2, -1}
    // with a single report.
    vec3 m = {1, 2, 3};
    EXPECT_EQ(orient_output("zy-x-", &m, 1), "error: (qb_buffgen:42) problematic orientation\n");
    EXPECT_VEC3_BITS(m, 3, 2, -1);
}

// The string is parsed once: reports do not grow with the element count,
// and an empty array still reports.
TEST(BuffgenOrient, ParsesOncePerCall)
{
    // A hundred elements must give the same single line as one element does.
    std::vector<vec3> many(100, vec3{1, 2, 3});
    EXPECT_EQ(orient_output("xyq", many.data(), many.size()), bad_term_line());
    // With a count of zero the array pointer may be null, so the parse must not depend on reading
    // an element.
    EXPECT_EQ(orient_output("xyq", nullptr, 0), bad_term_line());
}

TEST(BuffgenOrient, AxisIndex)
{
    EXPECT_EQ(buffgen_axis_index('x'), 0);
    EXPECT_EQ(buffgen_axis_index('y'), 1);
    EXPECT_EQ(buffgen_axis_index('z'), 2);
    testing::internal::CaptureStdout();
    // An unknown letter and the string terminator both return -1 and report. A failed check in
    // here would print into the capture, so the final comparison would fail along with it.
    EXPECT_EQ(buffgen_axis_index('w'), -1);
    EXPECT_EQ(buffgen_axis_index('\0'), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), bad_term_line() + bad_term_line());
}

// ---------------------------------------------------------------------------
// Scale, translate, negate: the identity tests and the -0 and NaN rules.

TEST(BuffgenTransform, IdentityOrNullScaleAndTranslateLeaveTheBits)
{
    // -0 equals 0 in a comparison, so a translation of three negative zeros also counts as the
    // identity.
    const vec3 ones = {1, 1, 1}, zeros = {0, 0, 0}, neg_zeros = {NEG0, NEG0, NEG0};
    for (const vec3* s : {(const vec3*)nullptr, &ones}) {
        vec3 v = {NEG0, NaN, 2};
        vec4 w = {NEG0, NaN, 2, NEG0};
        buffgen_scale_vec3(&v, 1, s);
        buffgen_scale_vec4(&w, 1, s);
        EXPECT_VEC3_BITS(v, NEG0, NaN, 2);
        EXPECT_VEC3_BITS((vec3{w.x, w.y, w.z}), NEG0, NaN, 2);
        EXPECT_EQ(f32_bits(w.w), f32_bits(NEG0));
    }
    // Adding +0 would turn the -0 in v.x into +0, so its kept sign shows that the zero translation
    // was skipped, not applied. The same holds for w in the vec4 form.
    for (const vec3* t : {(const vec3*)nullptr, &zeros, &neg_zeros}) {
        vec3 v = {NEG0, NaN, 2};
        vec4 w = {NEG0, NaN, 2, NEG0};
        buffgen_translate_vec3(&v, 1, t);
        buffgen_translate_vec4(&w, 1, t);
        EXPECT_VEC3_BITS(v, NEG0, NaN, 2);
        EXPECT_VEC3_BITS((vec3{w.x, w.y, w.z}), NEG0, NaN, 2);
        EXPECT_EQ(f32_bits(w.w), f32_bits(NEG0));
    }
}

TEST(BuffgenTransform, ANaNComponentIsNotTheIdentity)
{
    // NaN equals neither 1 nor 0, so one NaN component is enough to make the transform run. An
    // identity test built from "less than or greater than" would wrongly skip it.
    const vec3 s = {1, NaN, 1}, t = {0, 0, NaN};
    vec3 v = {2, 3, 4};
    buffgen_scale_vec3(&v, 1, &s);
    EXPECT_EQ(v.x, 2.0f);
    EXPECT_TRUE(std::isnan(v.y));
    vec3 u = {2, 3, 4};
    buffgen_translate_vec3(&u, 1, &t);
    EXPECT_TRUE(std::isnan(u.z));
}

TEST(BuffgenTransform, AppliedTransformsAddZeroToNegativeZeroAndToW)
{
    // Only x is non-zero, but once the translation is applied all three components are added. -0 +
    // 0 is +0, so v[0] = {1, -0, 3} becomes {2, +0, 3}.
    const vec3 t = {1, 0, 0};
    vec3 v[2] = {{1, NEG0, 3}, {NEG0, 5, NEG0}};
    buffgen_translate_vec3(v, 2, &t);
    EXPECT_VEC3_BITS(v[0], 2, 0.0f, 3);
    EXPECT_VEC3_BITS(v[1], 1, 5, 0.0f);

    // The translation reaches w as an addition of +0: a w of -0 turns into +0 and a NaN stays NaN.
    vec4 w[2] = {{0, 0, 0, NEG0}, {0, 0, 0, NaN}};
    buffgen_translate_vec4(w, 2, &t);
    EXPECT_EQ(f32_bits(w[0].w), f32_bits(0.0f));
    EXPECT_TRUE(std::isnan(w[1].w));
    EXPECT_EQ(w[0].x, 1.0f);

    const vec3 s = {2, 3, -1};
    // Scaling keeps the -0 in w, unlike the translation above. Multiplying w by 1 or leaving it
    // alone would both meet this check.
    vec4 q = {1, 1, 1, NEG0};
    buffgen_scale_vec4(&q, 1, &s);
    EXPECT_VEC3_BITS((vec3{q.x, q.y, q.z}), 2, 3, -1);
    EXPECT_EQ(f32_bits(q.w), f32_bits(NEG0));
}

TEST(BuffgenTransform, RangesSkipTheIdentityTestAndTouchOnlyTheirSlots)
{
    const vec3 zeros = {0, 0, 0}, ones = {1, 1, 1};
    vec3 v[4] = {{NEG0, NEG0, NEG0}, {NEG0, NEG0, NEG0}, {NEG0, NEG0, NEG0}, {NEG0, NEG0, NEG0}};
    // The arguments are the first slot and a count, so this touches slots 1 and 2. The range form
    // applies a zero translation too: -0 + 0 gives +0 there, while the outer slots keep their -0.
    buffgen_translate_range(1, 2, &zeros, v);
    EXPECT_VEC3_BITS(v[0], NEG0, NEG0, NEG0);
    EXPECT_VEC3_BITS(v[1], 0.0f, 0.0f, 0.0f);
    EXPECT_VEC3_BITS(v[2], 0.0f, 0.0f, 0.0f);
    EXPECT_VEC3_BITS(v[3], NEG0, NEG0, NEG0);

    vec3 nan_v = {NaN, 1, 2};
    buffgen_scale_range(0, 1, &ones, &nan_v);
    // The multiplication by 1 really runs here, so only NaN-ness is checked and not the payload.
    EXPECT_TRUE(std::isnan(nan_v.x));
    const vec3 s = {2, -1, 0.5f};
    vec3 r[2] = {{1, 1, 1}, {4, 4, 4}};
    // First slot 1, count 1: slot 1 becomes {4 * 2, 4 * -1, 4 * 0.5} = {8, -4, 2} and slot 0
    // stays.
    buffgen_scale_range(1, 1, &s, r);
    EXPECT_VEC3_BITS(r[0], 1, 1, 1);
    EXPECT_VEC3_BITS(r[1], 8, -4, 2);
}

TEST(BuffgenTransform, NegateFlipsOnlySignBits)
{
    // The last value is a signalling NaN. Arithmetic could set its quiet bit, so the expected
    // 0x7F800001 holds only if nothing but the sign changes.
    vec3 v[2] = {{0.0f, NEG0, 1.0f}, {NaN, -2.5f, f32_from_bits(0xFF800001u)}};
    // The count comes before the array here, the reverse of the orient, scale and translate calls.
    buffgen_negate_vec3(2, v);
    EXPECT_VEC3_BITS(v[0], NEG0, 0.0f, -1.0f);
    EXPECT_EQ(f32_bits(v[1].x), 0xFFC01234u);
    EXPECT_EQ(v[1].y, 2.5f);
    EXPECT_EQ(f32_bits(v[1].z), 0x7F800001u);
}

// ---------------------------------------------------------------------------
// Repeats.

TEST(BuffgenRepeat, IndicesGetTheCopyOffsetAndK)
{
    // Copy r of a list of n indices holds src[i] + k + r * (n + k). With n = 6 and k = 4 the
    // copies start from 4, 14 and 24, so the last index, 3, becomes 7, 17 and 27.
    const u32 src[6] = {0, 1, 2, 2, 1, 3};
    // Two guard slots of 99 on each side of the 3 * 6 = 18 written ones catch a write outside the
    // range.
    std::vector<u32> dst(2 + 18 + 2, 99);
    // The return value is the start of dst, not the first slot written.
    EXPECT_EQ(buffgen_repeat_indices(6, src, 3, 2, 4, dst.data()), dst.data());
    const std::vector<u32> expected = {99, 99, 4,  5,  6,  6,  5,  7,  14, 15, 16,
                                       16, 15, 17, 24, 25, 26, 26, 25, 27, 99, 99};
    EXPECT_EQ(dst, expected);
}

TEST(BuffgenRepeat, IndexOffsetsWrap)
{
    // The sums wrap modulo 2^32: 0xFFFFFFF0 + 0x10 is 0, and the second copy adds n + k = 0x11
    // more.
    const u32 src[1] = {0xFFFFFFF0u};
    u32 dst[2];
    buffgen_repeat_indices(1, src, 2, 0, 0x10, dst);
    EXPECT_EQ(dst[0], 0u);
    EXPECT_EQ(dst[1], 0x11u);
}

TEST(BuffgenRepeat, PlainCopiesAreBitwiseAndBackToBack)
{
    const f32 f[2] = {NEG0, NaN};
    // One guard slot, three copies of two values, one guard slot. Copy r therefore starts at slot
    // 1 + 2r.
    std::vector<f32> fd(1 + 6 + 1, 7.0f);
    buffgen_repeat_f32(2, f, 3, 1, fd.data());
    EXPECT_EQ(fd[0], 7.0f);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(f32_bits(fd[1 + 2 * r]), f32_bits(NEG0));
        EXPECT_EQ(f32_bits(fd[2 + 2 * r]), f32_bits(NaN));
    }
    EXPECT_EQ(fd[7], 7.0f);

    // All eight bytes differ, so a copy that passed through a narrower or floating type would not
    // match.
    const u64 big[1] = {0x0123456789ABCDEFull};
    u64 bd[2] = {0, 0};
    buffgen_repeat_u64(1, big, 2, 0, bd);
    EXPECT_EQ(bd[1], big[0]);

    const vec4 q[1] = {{1, 2, 3, 4}};
    vec4 qd[3] = {};
    buffgen_repeat_vec4(1, q, 2, 1, qd);
    EXPECT_EQ(qd[0].w, 0.0f);
    EXPECT_EQ(qd[2].w, 4.0f);

    const vec3 p[1] = {{1, 2, 3}};
    vec3 sentinel = {9, 9, 9};
    // Zero copies must write nothing and still return dst, so the sentinel keeps its nines.
    EXPECT_EQ(buffgen_repeat_vec3(1, p, 0, 0, &sentinel), &sentinel);
    EXPECT_VEC3_BITS(sentinel, 9, 9, 9);
}

TEST(BuffgenRepeat, GrowingFormsResizeKeepTheHeadAndAcceptZeroElements)
{
    // Zero elements from nothing: a live block, never the end of the process.
    u32* none = buffgen_repeat_grow_u32(0, nullptr, 0, 0, nullptr);
    // A request for zero bytes may give null from malloc or realloc, so the growing forms must
    // make sure that an empty result is still a block to pass to free.
    ASSERT_NE(none, nullptr);
    free(none);
    u32* idx = buffgen_repeat_grow_indices(3, nullptr, 0, 0, 5, nullptr);
    ASSERT_NE(idx, nullptr);
    free(idx);

    // The growing forms resize the block they are given and the result is released with free, so
    // it has to come from malloc and not from new or a vector.
    f32* a = (f32*)malloc(2 * sizeof(f32));
    a[0] = 1.0f;
    a[1] = 2.0f;
    const f32 src[2] = {5, 6};
    // Two kept elements plus 2 copies of 2 gives 6. The block may move, so the old pointer is dead
    // and the result must be assigned back.
    a = buffgen_repeat_grow_f32(2, src, 2, 2, a);
    const f32 expected[6] = {1, 2, 5, 6, 5, 6};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(a[i], expected[i]);
    // count 0 still resizes to first elements.
    a = buffgen_repeat_grow_f32(2, src, 0, 1, a);
    // The array now has one element, so a[1] and above must not be read any more.
    EXPECT_EQ(a[0], 1.0f);
    free(a);

    const u32 isrc[2] = {0, 1};
    u32* ind = buffgen_repeat_grow_indices(2, isrc, 2, 0, 1, nullptr);
    // With n = 2 and k = 1 the first index is 0 + 1 = 1, and the last one, from the second copy,
    // is 1 + 1 + 1 * (2 + 1) = 5.
    EXPECT_EQ(ind[0], 1u);
    EXPECT_EQ(ind[3], 5u);
    free(ind);

    const vec3 v[1] = {{1, 2, 3}};
    vec3* vg = buffgen_repeat_grow_vec3(1, v, 2, 0, nullptr);
    EXPECT_VEC3_BITS(vg[1], 1, 2, 3);
    free(vg);
    const vec4 w[1] = {{1, 2, 3, 4}};
    vec4* wg = buffgen_repeat_grow_vec4(1, w, 1, 1, nullptr);
    // The array was null and the copy starts at slot 1, so wg[0] has no source value and only
    // wg[1] is read.
    EXPECT_EQ(wg[1].w, 4.0f);
    free(wg);
    const u64 l[1] = {42};
    u64* lg = buffgen_repeat_grow_u64(1, l, 3, 0, nullptr);
    EXPECT_EQ(lg[2], 42u);
    free(lg);
}

// ---------------------------------------------------------------------------
// Gather, compaction, de-index.

template <typename T>
T* heap_copy(std::initializer_list<T> items)
{
    // The functions under test replace these arrays, and the tests release the results with free,
    // so the memory comes from malloc. T must be a plain type, since the items are assigned into
    // raw memory.
    T* p = (T*)malloc(items.size() * sizeof(T));
    std::copy(items.begin(), items.end(), p);
    return p;
}

TEST(BuffgenGather, PicksThroughTheIndexAndReplacesTheArray)
{
    u32* a = heap_copy<u32>({10, 11, 12, 13});
    // The index list is longer than the source array and repeats an entry, so the result cannot be
    // built in the old block's size. That is why gather takes the address of the pointer and
    // replaces it.
    const u32 index[5] = {3, 3, 0, 2, 1};
    buffgen_gather_u32(index, 5, &a);
    const u32 expected[5] = {13, 13, 10, 12, 11};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(a[i], expected[i]);
    free(a);

    f32* f = heap_copy<f32>({1, 2});
    // index + 4 points at the value 1, so the one-element result is the second item. The vec3 and
    // vec4 calls below use the same trick; index + 2 points at 0 and picks the first item.
    buffgen_gather_f32(index + 4, 1, &f);
    EXPECT_EQ(f[0], 2.0f);
    free(f);
    u64* l = heap_copy<u64>({7, 8});
    buffgen_gather_u64(index + 2, 1, &l);
    EXPECT_EQ(l[0], 7u);
    free(l);
    vec3* v = heap_copy<vec3>({{1, 2, 3}, {4, 5, 6}});
    buffgen_gather_vec3(index + 4, 1, &v);
    EXPECT_VEC3_BITS(v[0], 4, 5, 6);
    free(v);
    vec4* w = heap_copy<vec4>({{1, 2, 3, 4}, {5, 6, 7, 8}});
    buffgen_gather_vec4(index + 4, 1, &w);
    EXPECT_EQ(w[0].w, 8.0f);
    free(w);
}

TEST(BuffgenCompact, KeepsTheFirstOccurrenceOfEachNewIndex)
{
    // map[i] is the new index of old element i. New indices 0, 1 and 2 first appear at old
    // positions 0, 1 and 3, so the kept values are 100, 101 and 103. The call gets the number of
    // new indices, not the length of the map.
    const u32 map[5] = {0, 1, 0, 2, 1};
    u32* a = heap_copy<u32>({100, 101, 102, 103, 104});
    buffgen_compact_u32(map, 3, &a);
    EXPECT_EQ(a[0], 100u);
    EXPECT_EQ(a[1], 101u);
    EXPECT_EQ(a[2], 103u);
    free(a);

    f32* f = heap_copy<f32>({1, 2, 3, 4, 5});
    buffgen_compact_f32(map, 3, &f);
    EXPECT_EQ(f[2], 4.0f);
    free(f);
    u64* l = heap_copy<u64>({1, 2, 3, 4, 5});
    buffgen_compact_u64(map, 3, &l);
    EXPECT_EQ(l[2], 4u);
    free(l);
    vec4* w = heap_copy<vec4>({{0, 0, 0, 1}, {0, 0, 0, 2}, {0, 0, 0, 3}, {0, 0, 0, 4}, {0, 0, 0, 5}});
    buffgen_compact_vec4(map, 3, &w);
    EXPECT_EQ(w[2].w, 4.0f);
    free(w);
}

TEST(BuffgenCompact, ZeroElementRequestsGiveLiveArrays)
{
    // One array runs through gather, compact, de-index and weld, each with a zero count and, where
    // there is one, a null index list or map. Each step needs the live pointer that the step
    // before left behind.
    vec3* v = heap_copy<vec3>({{1, 2, 3}});
    buffgen_gather_vec3(nullptr, 0, &v);
    ASSERT_NE(v, nullptr);
    buffgen_compact_vec3(nullptr, 0, &v);
    ASSERT_NE(v, nullptr);
    vec3* arrays[1] = {v};
    EXPECT_EQ(buffgen_deindex(arrays, 1, nullptr, 0), 0);
    ASSERT_NE(arrays[0], nullptr);
    // Never read, because the weld count is 0; C++ just has no arrays of length zero.
    u32 map[1];
    EXPECT_EQ(buffgen_weld(arrays, 1, map, 0), 0u);
    ASSERT_NE(arrays[0], nullptr);
    free(arrays[0]);
}

TEST(BuffgenDeindex, ExpandsEveryArrayAndResetsTheList)
{
    vec3* pos = heap_copy<vec3>({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    vec3* nor = heap_copy<vec3>({{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}});
    vec3* arrays[2] = {pos, nor};
    // Vertex 2 is used twice and vertex 3 not at all: the expanded arrays repeat the first and
    // drop the second. Afterwards the list must read 0, 1, 2, 3, since each corner has its own
    // vertex.
    u32 indices[4] = {0, 2, 1, 2};
    EXPECT_EQ(buffgen_deindex(arrays, 2, indices, 4), 4);
    const f32 xs[4] = {0, 2, 1, 2};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(indices[i], (u32)i);
        EXPECT_EQ(arrays[0][i].x, xs[i]);
    }
    EXPECT_VEC3_BITS(arrays[1][1], 1, 0, 0);
    // De-indexing replaces the blocks, so the results are released through arrays and not through
    // pos and nor, which may be stale.
    free(arrays[0]);
    free(arrays[1]);
}

// ---------------------------------------------------------------------------
// Flat normals and weld.

TEST(BuffgenFlatNormals, OneNormalPerWholeTriangle)
{
    // The edges (1, 0, 0) and (0, 1, 0) of the first triangle have the cross product (0, 0, 1), so
    // counter-clockwise winding faces the viewer.
    const vec3 pos[5] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}};
    vec3 normals[5];
    for (vec3& n : normals)
        n = {9, 9, 9};
    buffgen_flat_normals(pos, normals, 5);
    for (int i = 0; i < 3; i++)
        EXPECT_VEC3_BITS(normals[i], 0, 0, 1);
    // The trailing two positions are no triangle: nothing is written for them.
    EXPECT_VEC3_BITS(normals[3], 9, 9, 9);
    EXPECT_VEC3_BITS(normals[4], 9, 9, 9);

    // The two edges differ a million times in length. Their cross product points along -x, and the
    // result must still be exactly unit length with +0 in y and z.
    const vec3 skewed[3] = {{0, 0, 0}, {0, 0, 1000}, {0, 0.001f, 0}};
    buffgen_flat_normals(skewed, normals, 3);
    EXPECT_VEC3_BITS(normals[0], -1, 0, 0);
}

TEST(BuffgenWeld, MergesVerticesEqualInEveryArray)
{
    vec3* pos = heap_copy<vec3>({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}});
    // The second slot stays null for the first weld, which is told to look at one array only.
    vec3* arrays[2] = {pos, nullptr};
    u32 map[4];
    EXPECT_EQ(buffgen_weld(arrays, 1, map, 4), 2u);
    EXPECT_EQ(std::vector<u32>(map, map + 4), (std::vector<u32>{0, 1, 0, 1}));
    EXPECT_VEC3_BITS(arrays[0][1], 1, 0, 0);
    free(arrays[0]);

    arrays[0] = heap_copy<vec3>({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}});
    // Vertices 0 and 2 share a position but not a normal, so they stay apart, while 1 and 3 agree
    // in both arrays and merge. That leaves 3 vertices and the map {0, 1, 2, 1}.
    arrays[1] = heap_copy<vec3>({{0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}});
    EXPECT_EQ(buffgen_weld(arrays, 2, map, 4), 3u);
    EXPECT_EQ(std::vector<u32>(map, map + 4), (std::vector<u32>{0, 1, 2, 1}));
    EXPECT_VEC3_BITS(arrays[1][2], 0, 1, 0);
    free(arrays[0]);
    free(arrays[1]);
}

TEST(BuffgenWeld, NegativeZeroMergesAndNaNNeverDoes)
{
    // Vertices compare by float equality: -0 == 0 merges the first two, and NaN differs even from
    // an identical NaN. A comparison of raw bytes would get both pairs the other way round.
    vec3* pos = heap_copy<vec3>({{0, 0, 0}, {NEG0, 0, 0}, {NaN, 0, 0}, {NaN, 0, 0}});
    vec3* arrays[1] = {pos};
    u32 map[4];
    EXPECT_EQ(buffgen_weld(arrays, 1, map, 4), 3u);
    EXPECT_EQ(std::vector<u32>(map, map + 4), (std::vector<u32>{0, 0, 1, 2}));
    // The first occurrence is kept, bit for bit.
    EXPECT_EQ(f32_bits(arrays[0][0].x), f32_bits(0.0f));
    // New index 1 is old vertex 2, the first of the two NaN vertices.
    EXPECT_EQ(f32_bits(arrays[0][1].x), f32_bits(NaN));
    free(arrays[0]);
}

// ---------------------------------------------------------------------------
// Index and coordinate helpers.

TEST(BuffgenIndexHelpers, TriangleAndQuadPatterns)
{
    u32 out[8] = {};
    // The last two arguments are the value added to each index and the first slot to write. The
    // return value is the 6 indices written, not the next free slot. Unflipped, the corners go a,
    // d, c, then a, b, d.
    EXPECT_EQ(buffgen_put_quad(0, 1, 2, 3, 0, out, 10, 1), 6u);
    EXPECT_EQ(std::vector<u32>(out, out + 8), (std::vector<u32>{0, 10, 13, 12, 10, 11, 13, 0}));
    // Flipped, the quad is split along the other diagonal: a, c, b, then b, c, d.
    EXPECT_EQ(buffgen_put_quad(0, 1, 2, 3, 1, out, 10, 0), 6u);
    EXPECT_EQ(std::vector<u32>(out, out + 6), (std::vector<u32>{10, 12, 11, 11, 12, 13}));
    // A flag of 7 behaves as 1: slot 1 holds corner c = 2, where the unflipped order would have
    // put d = 3.
    EXPECT_EQ(buffgen_put_quad(0, 1, 2, 3, 7, out, 0, 0), 6u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(buffgen_put_triangle(4, 5, 6, out, 1, 5), 3u);
    EXPECT_EQ(std::vector<u32>(out + 5, out + 8), (std::vector<u32>{5, 6, 7}));
}

TEST(BuffgenBilinearMap, CornersMeanAndBias)
{
    const vec2 A = {-1, 5}, B = {0, 0}, C = {7, 6}, D = {4, -1};
    struct Case {
        // B is the origin, A lies at v = 1 and D at u = 1. The corners must come out exactly, so
        // they are compared without a tolerance.
        vec2 in, out;
    } corners[] = {{{0, 0}, B}, {{0, 1}, A}, {{1, 0}, D}, {{1, 1}, C}};
    for (const Case& c : corners) {
        vec2 p = c.in;
        buffgen_bilinear_map2(1, A, B, C, D, 1.0f, &p, 0);
        EXPECT_EQ(p.x, c.out.x);
        EXPECT_EQ(p.y, c.out.y);
    }
    // Only the middle point is mapped, from slot 1 on. With a bias of 1 the centre lands on the
    // mean of the corners, here (2.5, 2.5).
    vec2 mid[3] = {{9, 9}, {0.5f, 0.5f}, {9, 9}};
    buffgen_bilinear_map2(1, A, B, C, D, 1.0f, mid, 1);
    EXPECT_FLOAT_EQ(mid[1].x, (A.x + B.x + C.x + D.x) / 4);
    EXPECT_FLOAT_EQ(mid[1].y, (A.y + B.y + C.y + D.y) / 4);
    EXPECT_EQ(mid[0].x, 9.0f);
    EXPECT_EQ(mid[2].x, 9.0f);

    // On the unit square the mapped y is the bent v.
    const vec2 uA = {0, 1}, uB = {0, 0}, uC = {1, 1}, uD = {1, 0};
    // The three rows agree with v * v + bias * v * (1 - v): for v = 0.5 that is 0.25 with bias 0
    // and 0.75 with bias 2, and a bias of 1 returns v unchanged.
    struct Bias {
        f32 bias, v, out;
    } biases[] = {{0.0f, 0.5f, 0.25f}, {2.0f, 0.5f, 0.75f}, {1.0f, 0.3f, 0.3f}};
    for (const Bias& b : biases) {
        vec2 p = {0.0f, b.v};
        buffgen_bilinear_map2(1, uA, uB, uC, uD, b.bias, &p, 0);
        EXPECT_FLOAT_EQ(p.y, b.out) << "bias " << b.bias;
    }
}

} // namespace
