/*
 * Pins down the exact results of the error printer, the string and number parsers, the hex and
 * size formatters, and the file calls for staged writes, folder locks and bounded reads. The
 * parsers run through tables of inputs and expected results, with outputs preset to a marker value
 * where a refused input must leave them alone. The file tests work in a temporary folder that is
 * also the current one, so a bare name and path(name) mean the same file. Fault and step hooks are
 * global, so a test that sets one puts null back before its checks can end it. Printed errors are
 * caught between CaptureStdout and GetCapturedStdout, which must come in pairs.
 */
#include "base/qb_util.h"

#include "support/file_faults.h"
#include "support/shell_test_support.h"
#include "support/unprivileged_child.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------------------
// Errors and messages

TEST(UtilError, LocationIsModuleAndLine)
{
    CaptureStdout();
    UTIL_ERROR_AT("qb_server_chunk_graph", 672, "bad chunk %d", 5);
    // UTIL_ERROR reports the line it stands on, so the call has to stay directly below this one.
    int line = __LINE__ + 1;
    // The "%s" inside the argument must come out unchanged; a message formatted twice would take
    // it for a conversion.
    UTIL_ERROR("qb_util", "failed to open file %s", "a%sb");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "error: (qb_server_chunk_graph:672) bad chunk 5\n"
                   "error: (qb_util:" +
                       std::to_string(line) + ") failed to open file a%sb\n");
}

TEST(UtilFormat, CutsAt2047Characters)
{
    std::string long_text(3000, 'x');
    // The result is heap memory that the caller frees. The 3000 characters are cut so that text
    // and terminator together take 2048 bytes.
    char* s = util_format("%s", long_text.c_str());
    EXPECT_EQ(strlen(s), 2047u);
    free(s);
    s = util_format("%d-%s", 12, "ab");
    EXPECT_STREQ(s, "12-ab");
    free(s);
}

// ---------------------------------------------------------------------------
// Strings

TEST(UtilStr, LengthAndBoundedLength)
{
    EXPECT_EQ(util_str_len(""), 0u);
    EXPECT_EQ(util_str_len("abc"), 3u);
    EXPECT_EQ(util_str_nlen("abc", 10), 3u);
    // The bound wins over the terminator: with n 2 the 'c' is not counted.
    EXPECT_EQ(util_str_nlen("abc", 2), 2u);
    EXPECT_EQ(util_str_nlen("abc", 0), 0u);
}

TEST(UtilStr, CompareIsBMinusAAsSignedBytes)
{
    struct Case {
        const char* a;
        const char* b;
        i32 expected;
    };
    // The sign is the reverse of strcmp: "abc" against "abd" gives 'd' - 'c' = 1. A string that
    // ends first supplies its terminator, so "ab" against "abc" gives 'c' - 0. The byte 0x80 is
    // -128 when signed, so against 'a' the result is 97 + 128 = 225.
    const Case cases[] = {
        {"abc", "abc", 0},   {"abc", "abd", 1}, {"abd", "abc", -1},       {"ab", "abc", 'c'},
        {"abc", "ab", -'c'}, {"", "", 0},       {"\x80", "a", 'a' + 128},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util_str_cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    const char* same = "xyz";
    EXPECT_EQ(util_str_cmp(same, same), 0);
}

TEST(UtilStr, PrefixLength)
{
    EXPECT_EQ(util_str_prefix_len("abc", "abd"), 2u);
    EXPECT_EQ(util_str_prefix_len("abc", "abc"), 3u);
    EXPECT_EQ(util_str_prefix_len("abc", "ab"), 2u);
    EXPECT_EQ(util_str_prefix_len("", "x"), 0u);
    // A null on either side counts as having no common prefix.
    EXPECT_EQ(util_str_prefix_len(nullptr, "a"), 0u);
    EXPECT_EQ(util_str_prefix_len("a", nullptr), 0u);
}

TEST(UtilStr, CopyAndBoundedCopy)
{
    char dst[16];
    EXPECT_EQ(util_str_copy(dst, "hello"), 5u);
    EXPECT_STREQ(dst, "hello");

    struct Case {
        const char* src;
        u64 n;
        u64 expected;
        const char* result;
    };
    const Case cases[] = {
        {"ab", 5, 2, "ab"},
        {"abcdef", 3, 3, "abc"},
        {"abc", 3, 3, "abc"},
        {"", 4, 0, ""},
    };
    for (const Case& c : cases) {
        // The '#' filling exposes a missing terminator. Unlike strncpy, a copy cut at n is
        // terminated as well: "abcdef" with n 3 writes four bytes, so dst needs room for n + 1.
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(util_str_ncopy(dst, c.src, c.n), c.expected) << c.src;
        EXPECT_STREQ(dst, c.result) << c.src;
    }
    memset(dst, '#', sizeof(dst));
    // With n 0 nothing is written, not even the terminator.
    EXPECT_EQ(util_str_ncopy(dst, "abc", 0), 0u);
    EXPECT_EQ(dst[0], '#');
}

TEST(UtilStr, FromInt)
{
    struct Case {
        i32 v;
        const char* text;
    };
    // INT32_MIN has no positive counterpart in i32, so it catches a conversion that simply negates
    // first. It is also the longest text, 11 characters and a terminator.
    const Case cases[] = {
        {0, "0"}, {7, "7"}, {-7, "-7"}, {100, "100"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
    };
    for (const Case& c : cases) {
        char dst[16];
        EXPECT_EQ(util_str_from_int(c.v, dst), strlen(c.text));
        EXPECT_STREQ(dst, c.text);
    }
}

// ---------------------------------------------------------------------------
// Word parsers

TEST(UtilWordParse, WordInt)
{
    struct Case {
        const char* text;
        bool ok;
        i32 value;
    };
    // The word must be followed by a space, so "hour" alone and "hours 5" fail. After it, a
    // missing number counts as 0, but a minus needs a nonzero number behind it: "-" and "-0" both
    // fail. Here 2147483648 wraps to INT32_MIN, while util_str_parse_i32 refuses it.
    const Case cases[] = {
        {"hour -12", true, -12},
        {"hour -0", false, 0},
        {"hour -", false, 0},
        {"hour", false, 0},
        {"hour   7x", true, 7},
        {"hour ", true, 0},
        {"hour x", true, 0},
        {"hours 5", false, 0},
        {"hou 5", false, 0},
        {"hour 007", true, 7},
        {"hour 2147483648", true, INT32_MIN},
        {"hour -2147483648", true, INT32_MIN},
    };
    for (const Case& c : cases) {
        i32 out = 12345;
        EXPECT_EQ(util_str_parse_word_int(c.text, "hour", &out), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(out, c.value) << c.text;
        else
            EXPECT_EQ(out, 12345) << c.text;
    }
}

TEST(UtilWordParse, WordRest)
{
    struct Case {
        const char* text;
        bool ok;
        const char* rest;
    };
    // Blanks after the word are skipped, but something must follow them: "mirbo   " fails, where
    // the integer form takes the same shape as 0. Blanks inside the rest are kept, as in "kill 3".
    const Case cases[] = {
        {"mirbo   ", false, nullptr},      {"mirbo", false, nullptr}, {"mirbos kill", false, nullptr},
        {"mirbo  kill 3", true, "kill 3"}, {"mirbo x", true, "x"},    {"mirbo list", true, "list"},
    };
    for (const Case& c : cases) {
        const char* out = nullptr;
        EXPECT_EQ(util_str_parse_word_rest(c.text, "mirbo", &out), c.ok) << c.text;
        if (c.ok)
            EXPECT_STREQ(out, c.rest);
        else
            EXPECT_EQ(out, nullptr);
    }
}

TEST(UtilWordParse, ToIntCountsCharactersReadPlusOne)
{
    struct Case {
        const char* text;
        i32 ret;
        bool stored;
        i32 value;
    };
    // "-5" gives 2 + 1 = 3, since the sign counts as read. The extra one keeps a success that read
    // nothing, such as "abc" with 1 and the value 0, apart from the refusal 0 that "-" and "-0"
    // give.
    const Case cases[] = {
        {"123", 4, true, 123}, {"-5", 3, true, -5}, {"", 1, true, 0},   {"abc", 1, true, 0},
        {"12a", 3, true, 12},  {"-0", 0, false, 0}, {"-", 0, false, 0}, {"-2147483648", 12, true, INT32_MIN},
    };
    for (const Case& c : cases) {
        i32 out = 999;
        EXPECT_EQ(util_str_to_int(c.text, &out), c.ret) << c.text;
        EXPECT_EQ(out, c.stored ? c.value : 999) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Token scanners and value parsers

struct ScanCase {
    // A std::string instead of a char pointer, so that a case can hold a zero byte in its middle.
    std::string text;
    // How many bytes the scanner may look at. It can be less than the text holds, which shows that
    // the scan stops at the bound.
    i64 n;
    // Index of the character found, or -1 for none.
    i64 expected;
};

// The scanners share one signature, so a single loop serves them through a function pointer. They
// get data() and n, so the end of the text comes from n and not from a terminator.
static void check_scanner(i64 (*scan)(const char*, i64), const std::vector<ScanCase>& cases)
{
    for (const ScanCase& c : cases)
        EXPECT_EQ(scan(c.text.data(), c.n), c.expected) << "\"" << c.text << "\" n=" << c.n;
}

TEST(UtilScan, FindSpace)
{
    // A zero byte counts as a space: "ab\0c" stops at 2. In "ab cd" with n 2 the blank at index 2
    // is already out of reach.
    check_scanner(util_str_find_space, {
                                           {"ab cd", 5, 2},
                                           {"ab\tcd", 5, 2},
                                           {"abcd", 4, -1},
                                           {std::string("ab\0c", 4), 4, 2},
                                           {"ab cd", 2, -1},
                                           {" x", 2, 0},
                                           {"abc", 0, -1},
                                           {"a\rb", 3, 1},
                                       });
}

TEST(UtilScan, FindNewline)
{
    // A carriage return ends a line just as a newline does, while blanks and tabs are passed over:
    // "ab cd\n" gives 5, not 2.
    check_scanner(util_str_find_newline, {
                                             {"ab cd\n", 6, 5},
                                             {"ab\rc", 4, 2},
                                             {"ab\tc", 4, -1},
                                             {"\n", 0, -1},
                                         });
}

TEST(UtilScan, SkipSpace)
{
    // Text that is blank up to the bound gives -1 rather than n, so the result is either a valid
    // index or a clear miss.
    check_scanner(util_str_skip_space, {
                                           {"  \t\r\nx", 6, 5},
                                           {"x", 1, 0},
                                           {"   ", 3, -1},
                                           {"  x", 2, -1},
                                           {"x", 0, -1},
                                       });
}

TEST(UtilScan, SkipNewline)
{
    // Only line ends are skipped: "\r\n x" stops at the blank at index 2.
    check_scanner(util_str_skip_newline, {
                                             {"\r\n x", 4, 2},
                                             {"\n\n", 2, -1},
                                             {"a", 1, 0},
                                             {"a", 0, -1},
                                         });
}

TEST(UtilParse, Float)
{
    struct Case {
        const char* text;
        i64 n;
        i64 ret;
        f32 value;
    };
    // The return is the number of characters used, so a caller can go on from there: "3.x" uses
    // "3." and gives 2. Digits on one side of the point are enough, but a point or a minus alone
    // is refused. Exponents are not read: "1e5" stops before the 'e' with the value 1.
    const Case cases[] = {
        {"-2.50", 5, 5, -2.5f},
        {"abc", 3, -1, 0.0f},
        {"3.x", 3, 2, 3.0f},
        {".5", 2, 2, 0.5f},
        {"5.", 2, 2, 5.0f},
        {"-.25 ", 5, 4, -0.25f},
        {"-", 1, -1, 0.0f},
        {".", 1, -1, 0.0f},
        {"-x", 2, -1, 0.0f},
        {"123", 2, 2, 12.0f},
        {"1.5", 0, -1, 0.0f},
        {"0.200000\n", 9, 8, 0.2f},
        {"1e5", 3, 1, 1.0f},
        // Fraction digits past the 19th change nothing.
        {"0.5000000000000000000000001", 27, 27, 0.5f},
        {"2.2500000000000000000009999", 27, 27, 2.25f},
    };
    for (const Case& c : cases) {
        f32 out = 77.0f;
        EXPECT_EQ(util_str_parse_float(c.text, c.n, &out), c.ret) << c.text;
        EXPECT_EQ(out, c.ret < 0 ? 77.0f : c.value) << c.text;
    }
}

// A whole part too long for 64 bits keeps its magnitude; one past f32's
// largest value is refused rather than taken as infinity.
TEST(UtilParse, FloatBeyondSixtyFourBitsKeepsItsMagnitudeUpToTheLargestF32)
{
    struct Case {
        std::string text;
        i64 ret;
        f32 value;
    };
    // FLT_MAX written out in full. Neighbouring f32 values are 2^104 apart up there, so an
    // addition below 2^103 still rounds back to it.
    const std::string f32_max = "340282346638528859811704183484516925440";
    // The return counts what was read, even where the value can't show it:
    // "-18446744073709551616.5" uses 23 characters, though the .5 is lost because f32 values near
    // 2^64 lie far more than 1 apart. In the same way ".999" adds 4 to the 39 digits of the
    // maximum.
    const Case cases[] = {
        {"99999999999999999999999", 23, 1e23f},
        {"-18446744073709551616.5", 23, -18446744073709551616.0f}, // 2^64
        {f32_max, 39, FLT_MAX},
        {f32_max + ".999", 43, FLT_MAX},
        {"-" + f32_max, 40, -FLT_MAX},
        // Less than half a step past the largest value still rounds to it.
        {"340282351709131260724621789471329746944", 39, FLT_MAX}, // + 2^102
        {"340282366920938463463374607431768211456", -1, 0.0f},    // 2^128
        {"400000000000000000000000000000000000000", -1, 0.0f},
        {"-" + std::string(400, '9'), -1, 0.0f},
    };
    for (const Case& c : cases) {
        f32 out = 77.0f;
        EXPECT_EQ(util_str_parse_float(c.text.c_str(), (i64)c.text.size(), &out), c.ret) << c.text;
        EXPECT_EQ(out, c.ret < 0 ? 77.0f : c.value) << c.text;
    }
}

// A number outside i32 is refused, never wrapped into it.
TEST(UtilParse, Int32RefusesValuesOutsideItsRange)
{
    struct Case {
        const char* text;
        i64 n;
        i64 ret;
        i32 value;
    };
    // 4294967297 is 2^32 + 1 and would wrap to a harmless-looking 1. The cases of 20 and 41 nines
    // do not fit 64 bits either, so a range check made after gathering the digits in an i64 would
    // come too late. Leading zeros don't count against a number: 32 characters still give
    // INT32_MAX.
    const Case cases[] = {
        {"42", 2, 2, 42},
        {"-5x", 3, 2, -5},
        {"2147483647", 10, 10, INT32_MAX},
        {"-2147483648", 11, 11, INT32_MIN},
        {"00000000000000000000002147483647", 32, 32, INT32_MAX},
        {"2147483648", 10, -1, 0},
        {"-2147483649", 11, -1, 0},
        {"4294967297", 10, -1, 0},
        {"99999999999999999999", 20, -1, 0},
        {"99999999999999999999999999999999999999999", 41, -1, 0},
        // Only the n bytes count: the digits after them do not push it out.
        {"21474836470", 10, 10, 2147483647},
        {"-", 1, -1, 0},
        {"x1", 2, -1, 0},
        {"12", 1, 1, 1},
        {"1", 0, -1, 0},
    };
    for (const Case& c : cases) {
        i32 out = 777;
        EXPECT_EQ(util_str_parse_i32(c.text, c.n, &out), c.ret) << c.text;
        EXPECT_EQ(out, c.ret < 0 ? 777 : c.value) << c.text;
    }
}

// A number outside i8 is refused, never cut to its low 8 bits.
TEST(UtilParse, Int8RefusesValuesOutsideItsRange)
{
    struct Case {
        const char* text;
        i64 ret;
        i8 value;
    };
    // Cut to 8 bits, 300 would become 44, 255 would become -1, and 4294967340, which is 2^32 + 44,
    // would become 44 again. "-0" is accepted here, unlike in the word parsers.
    const Case cases[] = {
        {"127", 3, 127}, {"-128", 4, -128}, {"-1", 2, -1},         {"-0", 2, 0},
        {"7 ", 1, 7},    {"300", -1, 0},    {"255", -1, 0},        {"128", -1, 0},
        {"-129", -1, 0}, {"256", -1, 0},    {"4294967340", -1, 0}, {"q", -1, 0},
    };
    for (const Case& c : cases) {
        i8 out = 99;
        EXPECT_EQ(util_str_parse_i8(c.text, (i64)strlen(c.text), &out), c.ret) << c.text;
        EXPECT_EQ(out, c.ret < 0 ? 99 : c.value) << c.text;
    }
}

TEST(UtilParse, BoolWords)
{
    struct Case {
        const char* text;
        i64 n;
        i64 ret;
        u8 value;
    };
    // The words are matched as prefixes: "yesterday" reads as "yes" with 3 characters used, and
    // "nope" as "no" with 2, so a caller that needs a whole word must look at what follows. Case
    // matters, and the word must lie within n: "true" with n 3 is refused.
    const Case cases[] = {
        {"false", 5, 5, 0}, {"no", 2, 2, 0},        {"0", 1, 1, 0},    {"true", 4, 4, 1}, {"yes", 3, 3, 1},
        {"1", 1, 1, 1},     {"yesterday", 9, 3, 1}, {"nope", 4, 2, 0}, {"tru", 3, -1, 0}, {"true", 3, -1, 0},
        {"Yes", 3, -1, 0},  {"", 0, -1, 0},         {"2", 1, -1, 0},
    };
    for (const Case& c : cases) {
        u8 out = 7;
        EXPECT_EQ(util_str_parse_bool(c.text, c.n, &out), c.ret) << c.text;
        EXPECT_EQ(out, c.ret < 0 ? 7 : c.value) << c.text;
    }
}

TEST(UtilParse, CopyToken)
{
    struct Case {
        std::string text;
        i64 ret;
        const char* token;
    };
    // The return is the index of the token's last character, not of the separator: "abc def" gives
    // 2. A zero byte separates too. A separator at the very start gives -1 and an empty token.
    const Case cases[] = {
        {"abc def", 2, "abc"},
        {"ab\tc", 1, "ab"},
        {std::string("abc\0", 4), 2, "abc"},
        {" abc", -1, ""},
    };
    for (const Case& c : cases) {
        char dst[16] = "unchanged";
        EXPECT_EQ(util_str_copy_token(c.text.data(), (i64)c.text.size(), dst), c.ret) << c.text;
        EXPECT_STREQ(dst, c.token) << c.text;
    }
    char dst[16] = "unchanged";
    // With no separator inside n the token may not be complete, so the result is -1 as well, but
    // here dst keeps its old text.
    EXPECT_EQ(util_str_copy_token("abc", 3, dst), -1);
    EXPECT_STREQ(dst, "unchanged");
}

// ---------------------------------------------------------------------------
// Sizes and hex

TEST(UtilFormatSize, UnitsAndBrackets)
{
    struct Case {
        u64 n;
        const char* text;
    };
    // The number of bracket pairs follows the unit: one for k, two for m, three for g. The decimal
    // is cut rather than rounded: 1048575 / 1024 is 1023.999 and prints as 1023.9, so it never
    // reads as a full 1024.0k.
    const Case cases[] = {
        {0, "0b"},
        {512, "512b"},
        {1023, "1023b"},
        {1024, "[1.0k]"},
        {1536, "[1.5k]"},
        {1048575, "[1023.9k]"},
        {1048576, "[[1.0m]]"},
        {3u * 1048576 + 524288, "[[3.5m]]"},
        {1073741824ull, "[[[1.0g]]]"},
        // The float division rounds up to 10 here; the digit stays 9.
        {2147483647ull, "[[[1.9g]]]"},
        {5ull << 30, "[[[5.0g]]]"},
    };
    for (const Case& c : cases) {
        char dst[64];
        EXPECT_EQ(util_str_format_size(c.n, dst), strlen(c.text)) << c.n;
        EXPECT_STREQ(dst, c.text) << c.n;
    }
}

TEST(UtilHex, Digits)
{
    struct Case {
        char c;
        u8 value;
    };
    // A character that is no hex digit gives 0, just as '0' does, so the result alone cannot
    // report bad input.
    const Case cases[] = {{'0', 0},  {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10},
                          {'f', 15}, {'g', 0}, {' ', 0},  {'G', 0}};
    for (const Case& c : cases)
        EXPECT_EQ(util_hex_digit_value(c.c), c.value) << c.c;
    EXPECT_EQ(util_hex_digit_char(0), '0');
    EXPECT_EQ(util_hex_digit_char(10), 'A');
    EXPECT_EQ(util_hex_digit_char(15), 'F');
    // Past 15 the result is the character with code 0, not the digit '0'.
    EXPECT_EQ(util_hex_digit_char(16), 0);
    EXPECT_EQ(util_hex_to_byte("7f"), 0x7f);
    EXPECT_EQ(util_hex_to_byte("A0"), 0xa0);
    // Exactly two bytes, as no terminator is written; hence the explicit length when the strings
    // are built.
    char two[2];
    util_byte_to_hex(0xab, two);
    EXPECT_EQ(std::string(two, 2), "AB");
    util_byte_to_hex(0x05, two);
    EXPECT_EQ(std::string(two, 2), "05");
}

TEST(UtilHex, BytesRoundTripAndPrinting)
{
    // Five digits make two whole bytes. The buffer comes from the heap and is used again by the
    // printing calls below before it is freed.
    u8* bytes = util_hex_to_bytes("0aFF1", 5);
    EXPECT_EQ(bytes[0], 0x0a);
    EXPECT_EQ(bytes[1], 0xff);
    char* text = util_bytes_to_hex(bytes, 2);
    EXPECT_STREQ(text, "0AFF");
    free(text);

    CaptureStdout();
    util_print_bytes_hex(bytes, 2);
    // The odd fifth digit is dropped and the case is not kept: "0aff7" prints as 0AFF.
    util_print_hex_roundtrip("0aff7");
    util_print_padded("abc");
    // Longer than the 16 columns that "abc" is filled up to, so it is printed whole, neither
    // padded nor cut.
    util_print_padded("0123456789abcdefXY");
    EXPECT_EQ(GetCapturedStdout(), "bytes len: 2\n0AFF\n0AFF\nabc             0123456789abcdefXY");
    free(bytes);

    // Zero bytes still give an allocated empty string, which has to be freed like the others.
    char* empty = util_bytes_to_hex(nullptr, 0);
    EXPECT_STREQ(empty, "");
    free(empty);
}

// ---------------------------------------------------------------------------
// Files

class UtilFile : public TempDirTest {};

TEST_F(UtilFile, WriteReplacesWholeFileAndLeavesNoTemporary)
{
    EXPECT_FALSE(util_file_exists("out.bin"));
    // Longer than the new content, so writing over it in place without cutting the rest would
    // leave a tail behind.
    write_text_file(path("out.bin"), "a much longer old content");
    ASSERT_TRUE(util_file_write("out.bin", "new", 3));
    EXPECT_EQ(read_text_file(path("out.bin")), "new");
    EXPECT_TRUE(util_file_exists("out.bin"));
    // Counts what the folder holds: a temporary left beside the target would make it 2.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(UtilFile, WriteIntoMissingFolderReportsOpenFailure)
{
    CaptureStdout();
    EXPECT_FALSE(util_file_write("nofolder/out.bin", "x", 1));
    // The text must start right after the ") " that closes the location. Only the front of the
    // temporary's name is compared, as the numbers at its end change from run to run.
    std::string out = GetCapturedStdout();
    // One line, naming the temporary that could not be created and why.
    EXPECT_EQ(out.find("failed to write file nofolder/out.bin.tmp."), out.find(") ") + 2) << out;
    EXPECT_NE(out.find(": No such file or directory\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// A writer that places several files tells their failures itself: the
// staged write prints nothing, leaves nothing, and errno says why.
TEST_F(UtilFile, AFailedWriteBesideIsQuietAndLeavesTheReasonInErrno)
{
    struct Case {
        const char* path;
        // Asked before a file is created. Null leaves the outcome to the file system, which
        // refuses the missing folder by itself.
        UtilFileOpenFault fault;
        int code;
    };
    const Case cases[] = {
        {"nofolder/a.bin", nullptr, ENOENT},
        {"a.bin", test_refuse_writes, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        util_file_set_open_fault(c.fault);
        CaptureStdout();
        // Cleared first, so that a code left by an earlier call can't pass for the reason of this
        // failure.
        errno = 0;
        EXPECT_FALSE(util_file_write_beside(c.path, ".new", "x", 1));
        // Saved at once, because the calls below may change errno.
        int code = errno;
        util_file_set_open_fault(nullptr);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(code, c.code);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    // With the fault removed the same call succeeds, and the suffix is added to the target's full
    // name.
    ASSERT_TRUE(util_file_write_beside("a.bin", ".new", "x", 1));
    EXPECT_EQ(read_text_file(path("a.bin.new")), "x");
}

TEST_F(UtilFile, AWriteThatCannotCreateItsTemporaryNamesItAndTheReason)
{
    util_file_set_open_fault(test_refuse_writes);
    CaptureStdout();
    EXPECT_FALSE(util_file_write("out.bin", "x", 1));
    util_file_set_open_fault(nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(") failed to write file out.bin.tmp."), std::string::npos) << out;
    EXPECT_NE(out.find(": Permission denied\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(util_path_exists("out.bin"));
}

// The names a write asked to create, the first taken by the time it is
// created (as by the leftover of an earlier process of the same pid, or
// every one of them).
static std::vector<std::string> gasked_temporaries;
// When false only the first name asked for is taken; when true each one is, so that the write runs
// out of tries.
static bool gtake_every_temporary = false;

// Runs as the open fault, just before the write creates its temporary, and puts a file under that
// very name. Returning 0 simulates no error, so the failure is the real one of a name that exists.
static int take_temporaries(const char* path)
{
    gasked_temporaries.push_back(path);
    // The name has been added already, so a size of 1 means this is the first one. The list must
    // therefore be cleared before each test that sets the hook.
    if (gasked_temporaries.size() == 1 || gtake_every_temporary)
        write_text_file(path, "taken");
    return 0;
}

TEST_F(UtilFile, AWriteWhoseTemporaryNameIsTakenTakesTheNextAndLeavesTheOther)
{
    gasked_temporaries.clear();
    gtake_every_temporary = false;
    util_file_set_open_fault(take_temporaries);
    CaptureStdout();
    bool written = util_file_write("out.bin", "new", 3);
    // The hook goes before the checks: a failed ASSERT leaves the test at once and would keep it
    // set for the tests that follow.
    util_file_set_open_fault(nullptr);
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(written);
    EXPECT_EQ(read_text_file(path("out.bin")), "new");
    // One name that was taken and one that was free, so a single retry was enough.
    ASSERT_EQ(gasked_temporaries.size(), 2u);
    const std::string own = "out.bin.tmp." + std::to_string(getpid()) + ".";
    // rfind from position 0 can match only at the start, which makes it a prefix test. The names
    // share the process id and differ in what follows it.
    for (const std::string& name : gasked_temporaries)
        EXPECT_EQ(name.rfind(own, 0), 0u) << name;
    EXPECT_NE(gasked_temporaries[0], gasked_temporaries[1]);
    // The file found in the way belongs to someone else and keeps its content, while the second
    // temporary is gone because it became the target.
    EXPECT_EQ(read_text_file(path(gasked_temporaries[0])), "taken");
    EXPECT_FALSE(util_path_exists(gasked_temporaries[1].c_str()));
}

// Nothing is overwritten however many names are taken, and the write ends.
TEST_F(UtilFile, AWriteThatFindsEveryNameTakenGivesUpWithOneLine)
{
    write_text_file(path("out.bin"), "old");
    gasked_temporaries.clear();
    gtake_every_temporary = true;
    util_file_set_open_fault(take_temporaries);
    CaptureStdout();
    bool written = util_file_write("out.bin", "new", 3);
    util_file_set_open_fault(nullptr);
    gtake_every_temporary = false;
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(written);
    EXPECT_EQ(read_text_file(path("out.bin")), "old");
    // Shows that the write did try again, without fixing how many tries it makes.
    EXPECT_GT(gasked_temporaries.size(), 1u);
    // The message names the last temporary tried, not the first.
    EXPECT_NE(out.find(") failed to write file " + gasked_temporaries.back() + ": File exists\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    for (const std::string& name : gasked_temporaries)
        EXPECT_EQ(read_text_file(path(name)), "taken") << name;
}

// The order in which a write and a folder sync reach the disk, as a test
// hook sees it.
static std::vector<std::pair<UtilFileStep, std::string>> gfile_steps;

// Copies the path into a string, so the list does not depend on the pointer after the call. The
// tests share the list and clear it before they set the hook.
static void record_file_step(UtilFileStep step, const char* path)
{
    gfile_steps.emplace_back(step, path);
}

TEST_F(UtilFile, WriteAndFolderSyncReportTheirStepsInOrder)
{
    gfile_steps.clear();
    std::filesystem::create_directory(path("save"));
    util_file_set_step_hook(record_file_step);
    bool written = util_file_write("save/a.bin", "x", 1);
    bool synced = util_dir_sync("save");
    util_file_set_step_hook(nullptr);
    ASSERT_TRUE(written);
    ASSERT_TRUE(synced);
    // The order is what makes the write survive a crash. The data is synced before the rename, so
    // the target's name never points at content that has not reached the disk, and the folder
    // comes last because the rename is a change to the folder. The file steps name the target, not
    // the temporary.
    std::vector<std::pair<UtilFileStep, std::string>> expected = {
        {FILE_STEP_TEMP_WRITTEN, "save/a.bin"},
        {FILE_STEP_TEMP_SYNCED, "save/a.bin"},
        {FILE_STEP_RENAMED, "save/a.bin"},
        {FILE_STEP_DIR_SYNCED, "save"},
    };
    EXPECT_EQ(gfile_steps, expected);

    CaptureStdout();
    EXPECT_FALSE(util_dir_sync("missing"));
    EXPECT_NE(GetCapturedStdout().find("failed to sync folder missing"), std::string::npos);
}

// A writer of several files writes each beside its target, unsynced, and
// syncs them later: one by one, or all at once with the file system.
TEST_F(UtilFile, WritesBesideAreSyncedLaterEachOrWithTheFileSystem)
{
    gfile_steps.clear();
    std::filesystem::create_directory(path("save"));
    util_file_set_step_hook(record_file_step);
    bool written = util_file_write_beside("save/a.bin", ".new", "x", 1) &&
                   util_file_write_beside("save/b.bin", ".new", "yz", 2);
    // Only a.bin is synced on its own; b.bin is left to the file system sync.
    bool synced = util_file_sync_beside("save/a.bin", ".new") && util_file_system_sync("save");
    util_file_set_step_hook(nullptr);
    ASSERT_TRUE(written);
    ASSERT_TRUE(synced);
    // There is no rename step, since the files stay under their ".new" names, and b.bin has no
    // sync step of its own.
    std::vector<std::pair<UtilFileStep, std::string>> expected = {
        {FILE_STEP_TEMP_WRITTEN, "save/a.bin"},
        {FILE_STEP_TEMP_WRITTEN, "save/b.bin"},
        {FILE_STEP_TEMP_SYNCED, "save/a.bin"},
        {FILE_STEP_FILE_SYSTEM_SYNCED, "save"},
    };
    EXPECT_EQ(gfile_steps, expected);
    EXPECT_EQ(read_text_file(path("save/a.bin.new")), "x");
    EXPECT_EQ(read_text_file(path("save/b.bin.new")), "yz");

    CaptureStdout();
    EXPECT_FALSE(util_file_sync_beside("save/c.bin", ".new"));
    EXPECT_FALSE(util_file_system_sync("missing"));
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("failed to sync file save/c.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to sync the files of folder missing"), std::string::npos) << out;
}

TEST_F(UtilFile, OnlyTheWritersTemporariesAreRemoved)
{
    const char* removed[] = {"mirbo.world.tmp.123.0", "region_-1_0.chunks.tmp.9.41", "a.tmp.1.tmp.2.3"};
    // A temporary's name ends in ".tmp.", a number, a point and another number. These just miss
    // that: "a.tmp.1" has one number, "a.tmp.x.2" has a letter for the first, "a.tmp..2" leaves it
    // empty, and "tmp.1.2" lacks the point in front. Among those removed, "a.tmp.1.tmp.2.3" passes
    // because only its end counts.
    const char* kept[] = {"mirbo.world",   "a.tmp.",   "a.tmp.1", "a.tmp.x.2",
                          "a.tmp.1.2.bad", "a.tmp..2", "tmp.1.2"};
    std::filesystem::create_directory(path("save"));
    for (const char* name : removed)
        write_text_file(path(std::string("save/") + name), "t");
    for (const char* name : kept)
        write_text_file(path(std::string("save/") + name), "k");
    EXPECT_EQ(util_file_remove_temporaries("save"), 3u);
    for (const char* name : removed)
        EXPECT_FALSE(util_path_exists((std::string("save/") + name).c_str())) << name;
    for (const char* name : kept)
        EXPECT_TRUE(util_path_exists((std::string("save/") + name).c_str())) << name;
    // A missing folder simply has nothing to remove.
    EXPECT_EQ(util_file_remove_temporaries("missing"), 0u);
}

// The temporaries of one file, beside it, whichever process left them.
TEST_F(UtilFile, OnlyTheTemporariesOfTheOneFileAreRemoved)
{
    const char* removed[] = {"a.txt.tmp.1.0", "a.txt.tmp.123.45"};
    // What stands before ".tmp." must be the whole file name: "xa.txt.tmp.1.0" merely contains the
    // right text, and "a.tmp.1.0" belongs to a file named "a".
    const char* kept[] = {"a.txt",          "b.txt.tmp.1.0", "xa.txt.tmp.1.0", "a.txt.tmp.1",
                          "a.txt.tmp.1.0x", "a.tmp.1.0",     "a.txt.tmp..0"};
    // Once with a bare name, whose folder is the current one, and once with a folder in front.
    for (const char* folder : {"", "save/"}) {
        SCOPED_TRACE(folder);
        // On the second round the folder is there already, which create_directory takes without an
        // error.
        std::filesystem::create_directory(path("save"));
        for (const char* name : removed)
            write_text_file(path(std::string(folder) + name), "t");
        for (const char* name : kept)
            write_text_file(path(std::string(folder) + name), "k");
        // A folder whose name fits the pattern. It is neither removed nor counted, so the result
        // stays 2.
        std::filesystem::create_directory(path(std::string(folder) + "a.txt.tmp.2.0"));
        EXPECT_EQ(util_file_remove_temporaries_of((std::string(folder) + "a.txt").c_str()), 2u);
        for (const char* name : removed)
            EXPECT_FALSE(util_path_exists((std::string(folder) + name).c_str())) << name;
        for (const char* name : kept)
            EXPECT_TRUE(util_path_exists((std::string(folder) + name).c_str())) << name;
        EXPECT_TRUE(util_dir_exists((std::string(folder) + "a.txt.tmp.2.0").c_str()));
    }
    // Those of the other folder are not touched.
    write_text_file(path("save/a.txt.tmp.3.0"), "t");
    EXPECT_EQ(util_file_remove_temporaries_of("a.txt"), 0u);
    EXPECT_TRUE(util_path_exists("save/a.txt.tmp.3.0"));
    EXPECT_EQ(util_file_remove_temporaries_of("missing/a.txt"), 0u);
}

TEST_F(UtilFile, FoldersAreCreatedAndTold)
{
    EXPECT_FALSE(util_dir_exists("save"));
    EXPECT_TRUE(util_dir_create("save"));
    EXPECT_TRUE(util_dir_exists("save"));
    EXPECT_TRUE(util_path_exists("save"));
    write_text_file(path("file"), "f");
    EXPECT_FALSE(util_dir_exists("file"));
    EXPECT_TRUE(util_path_exists("file"));
    // Only "no such file" says nothing is there: a name that cannot be
    // looked at may hide one.
    EXPECT_FALSE(util_path_exists("file/inside"));
    // A link to itself, so a lookup below it fails with ELOOP. That does not prove the name free,
    // and the answer is true, whereas "file/inside" fails with ENOTDIR and counts as absent.
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    EXPECT_TRUE(util_path_exists("loop/inside"));
    CaptureStdout();
    // A folder that exists already is a failure for util_dir_create, not a silent success.
    EXPECT_FALSE(util_dir_create("save"));
    EXPECT_NE(GetCapturedStdout().find("failed to create folder save"), std::string::npos);
}

// A folder's lock: one descriptor at a time holds it, in this process or
// another; nothing is written into the folder; it ends with its descriptor
// or its process, however the process ends.
TEST_F(UtilFile, AFolderLockIsHeldByOneDescriptorAtATime)
{
    ASSERT_TRUE(util_dir_create("save"));
    UtilDirLock held = util_dir_lock("save");
    ASSERT_EQ(held.status, UTIL_DIR_LOCKED);
    EXPECT_GE(held.fd, 0);
    // Refused within the same process too, so the lock belongs to the open descriptor and not to
    // the process, as a classic fcntl record lock would.
    UtilDirLock second = util_dir_lock("save");
    EXPECT_EQ(second.status, UTIL_DIR_LOCK_IN_USE);
    EXPECT_EQ(second.fd, -1);
    EXPECT_TRUE(std::filesystem::is_empty("save")) << "the lock is no file";

    // Another process, even one forked with the descriptor, cannot take it.
    pid_t child = fork();
    // _exit skips the exit handlers and output buffers copied from the parent, which must not run
    // twice. The answer travels in the exit code.
    if (child == 0)
        _exit(util_dir_lock("save").status == UTIL_DIR_LOCK_IN_USE ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The child has been waited for, so no inherited copy of the descriptor is left that could
    // still hold the lock.
    util_dir_unlock(&held);
    EXPECT_EQ(held.status, UTIL_DIR_NOT_LOCKED);
    UtilDirLock again = util_dir_lock("save");
    EXPECT_EQ(again.status, UTIL_DIR_LOCKED) << "released with its descriptor";
    util_dir_unlock(&again);

    // A record never locked closes nothing (descriptor 0 is standard input).
    UtilDirLock none = {};
    // A zeroed record has fd 0, so the number alone must not decide whether there is something to
    // close.
    util_dir_unlock(&none);
    // F_GETFD gives -1 on a closed descriptor, so this shows that standard input is still open.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST_F(UtilFile, AFolderLockOfAKilledProcessIsGone)
{
    ASSERT_TRUE(util_dir_create("save"));
    // The child reports through this pipe once it has tried the lock; without it the parent might
    // ask before the child holds anything.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        UtilDirLock lock = util_dir_lock("save");
        char told = lock.status == UTIL_DIR_LOCKED ? 'y' : 'n';
        if (write(ready[1], &told, 1) != 1)
            _exit(1);
        // Keeps the lock and never unlocks it, so that its release can only come from the end of
        // the process.
        pause();
        _exit(0);
    }
    // Without this the parent's own copy would keep the pipe open, and the read below would wait
    // forever if the child ended without reporting.
    close(ready[1]);
    char told = 0;
    ASSERT_EQ(read(ready[0], &told, 1), 1);
    close(ready[0]);
    EXPECT_EQ(told, 'y');
    EXPECT_EQ(util_dir_lock("save").status, UTIL_DIR_LOCK_IN_USE);
    kill(holder, SIGKILL);
    // kill only sends the signal. Once the child has been waited for, its descriptors are closed
    // and the lock is sure to be gone.
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    UtilDirLock after = util_dir_lock("save");
    EXPECT_EQ(after.status, UTIL_DIR_LOCKED);
    util_dir_unlock(&after);
}

TEST_F(UtilFile, NoFolderIsNoLock)
{
    write_text_file(path("file"), "x");
    // A file in the folder's place and a path that leads through a file have the same status as a
    // missing folder; the error tells them apart from it.
    struct Case {
        const char* path;
        int error;
    } cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}, {"file/inside", ENOTDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        UtilDirLock lock = util_dir_lock(c.path);
        EXPECT_EQ(lock.status, UTIL_DIR_LOCK_MISSING);
        EXPECT_EQ(lock.error, c.error);
        EXPECT_EQ(lock.fd, -1);
    }
    EXPECT_EQ(read_text_file(path("file")), "x");
}

TEST_F(UtilFile, ReadWholeFileWithTerminator)
{
    // The explicit length keeps the zero byte and what follows; built from the plain literal, the
    // string would end after "ab".
    const std::string content("ab\0cd", 5);
    write_text_file(path("in.bin"), content);
    u8* bytes = nullptr;
    u64 size = 0;
    ASSERT_TRUE(util_file_read("in.bin", &bytes, &size));
    ASSERT_EQ(size, 5u);
    EXPECT_EQ(std::string((char*)bytes, size), content);
    // The terminator lies past the reported size, so the buffer holds size + 1 bytes.
    EXPECT_EQ(bytes[5], 0);
    free(bytes);

    write_text_file(path("empty.bin"), "");
    ASSERT_TRUE(util_file_read("empty.bin", &bytes, &size));
    EXPECT_EQ(size, 0u);
    free(bytes);
}

TEST_F(UtilFile, ReadFailuresAreReported)
{
    u8* bytes = nullptr;
    u64 size = 0;
    CaptureStdout();
    EXPECT_FALSE(util_file_read("missing.txt", &bytes, &size));
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("error: (qb_util:"), std::string::npos);
    EXPECT_NE(out.find(") failed to open file missing.txt\n"), std::string::npos);

    std::filesystem::create_directory(path("folder"));
    CaptureStdout();
    // Linux lets a folder be opened for reading and fails only at the read, hence a different
    // message from that of the missing file.
    EXPECT_FALSE(util_file_read("folder", &bytes, &size));
    out = GetCapturedStdout();
    EXPECT_NE(out.find(") failed to read file folder\n"), std::string::npos);
    EXPECT_EQ(bytes, nullptr);
}

// Files of any type: read only when regular and within the bound, decided on
// the open file before anything is read, and without blocking on a FIFO.
TEST_F(UtilFile, BoundedReadsTakeRegularFilesWithinTheBound)
{
    ASSERT_TRUE(util_file_write("file", "abcd", 4));
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would never return.
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::filesystem::create_directory(path("folder"));
    struct Case {
        const char* path;
        // The bound is inclusive: the four bytes pass with 4 and are too many with 3.
        u64 max;
        UtilReadStatus status;
        // The errno that goes with the status, or 0 when there is none: the folder and the FIFO
        // are both not regular, but only the folder carries EISDIR.
        int error;
    } cases[] = {
        {"file", 4, UTIL_READ_OK, 0},
        {"file", 3, UTIL_READ_TOO_LARGE, 0},
        {"fifo", 100, UTIL_READ_NOT_REGULAR, 0},
        {"folder", 100, UTIL_READ_NOT_REGULAR, EISDIR},
        {"missing", 100, UTIL_READ_MISSING, ENOENT},
        {"file/inside", 100, UTIL_READ_MISSING, ENOTDIR},
    };
    for (const Case& c : cases) {
        u8* bytes = nullptr;
        u64 size = 0;
        UtilReadResult read = util_file_read_bounded(c.path, c.max, &bytes, &size);
        EXPECT_EQ(read.status, c.status) << c.path;
        EXPECT_EQ(read.error, c.error) << c.path;
        if (c.status == UTIL_READ_OK) {
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(memcmp(bytes, "abcd", 4), 0);
        }
        // bytes starts as null, which free accepts, so the refused cases need no branch of their
        // own.
        free(bytes);
    }
    EXPECT_TRUE(util_file_exists("fifo"));
}

// A read by a folder's descriptor finds the folder's file after the folder
// was renamed, and never a file of the folder now under the old name.
TEST_F(UtilFile, ABoundedReadInAFolderFollowsTheFolderWhereverItWasMoved)
{
    std::filesystem::create_directory(path("save"));
    ASSERT_TRUE(util_file_write("save/file", "abcd", 4));
    // The descriptor stands for the folder itself and not for its name, so it stays with the
    // folder through the rename. O_DIRECTORY makes the open fail on anything that is no folder.
    int folder = open("save", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::filesystem::rename(path("save"), path("away"));
    std::filesystem::create_directory(path("save"));
    // Five bytes against the first file's four, so the size alone tells which of the two was read.
    ASSERT_TRUE(util_file_write("save/file", "other", 5));
    u8* bytes = nullptr;
    u64 size = 0;
    UtilReadResult read = util_file_read_bounded_at(folder, "file", 100, &bytes, &size);
    EXPECT_EQ(read.status, UTIL_READ_OK);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(memcmp(bytes, "abcd", 4), 0);
    free(bytes);
    EXPECT_EQ(util_file_read_bounded_at(folder, "missing", 100, &bytes, &size).status, UTIL_READ_MISSING);
    close(folder);
}

// A file without read permission is there but cannot be opened: the read
// says why, and the name is not taken for none.
TEST_F(UtilFile, AFileWithoutReadPermissionIsThereButCannotBeOpened)
{
    ASSERT_TRUE(util_file_write("file", "abcd", 4));
    ASSERT_EQ(chmod("file", 0), 0);
    // Opened to everyone, so that the refusal comes from the file and not from the folder around
    // it. The read runs in unprivileged_run because permission bits do not hold back root.
    ASSERT_EQ(chmod(".", 0777), 0);
    std::string out = unprivileged_run([] {
        u8* bytes = nullptr;
        u64 size = 0;
        UtilReadResult read = util_file_read_bounded("file", 100, &bytes, &size);
        // The findings come back as printed text. The status is printed as a number, so the 1
        // expected below depends on the values of UtilReadStatus.
        printf("status %d, %s, there %d\n", (int)read.status, util_read_failure_text(read),
               util_path_exists("file") ? 1 : 0);
    });
    EXPECT_EQ(out, "status 1, Permission denied, there 1\n");
}

TEST_F(UtilFile, CsvFloats)
{
    struct Case {
        std::string text;
        std::vector<f32> values;
        // Number of tokens reported as unreadable; each of them still takes its place in the array
        // as 0.
        int errors;
    };
    // Empty fields and empty lines give no value: "3,,0" adds two numbers. A blank does not
    // separate, so the first line of " \n5" is a bad token that gives 0, and the 5 follows from
    // the next line. Exponents and hex are read here, unlike in util_str_parse_float: "0x10" is
    // 16.
    const Case cases[] = {
        {"", {}, 0},
        {"1.5,2\n\n3,,0", {1.5f, 2.0f, 3.0f, 0.0f}, 0},
        {"\r\n,,-4.25\r\n", {-4.25f}, 0},
        {"abc,7", {0.0f, 7.0f}, 1},
        // A token never runs on into the next one across a separator.
        {" \n5", {0.0f, 5.0f}, 1},
        {"1e3,0x10", {1000.0f, 16.0f}, 0},
    };
    for (const Case& c : cases) {
        write_text_file(path("v.csv"), c.text);
        f32* values = nullptr;
        // Not 0, so that the empty file shows the count being written.
        u64 count = 99;
        CaptureStdout();
        ASSERT_TRUE(util_file_read_csv_floats("v.csv", &values, &count)) << c.text;
        std::string out = GetCapturedStdout();
        ASSERT_EQ(count, c.values.size()) << c.text;
        for (u64 i = 0; i < count; i++)
            EXPECT_EQ(values[i], c.values[i]) << c.text << " #" << i;
        int errors = 0;
        // Each search starts one past the last hit, which counts the messages without splitting
        // the output into lines.
        for (size_t p = out.find("failure reading float from CSV"); p != std::string::npos;
             p = out.find("failure reading float from CSV", p + 1))
            errors++;
        EXPECT_EQ(errors, c.errors) << c.text;
        free(values);
    }
}

TEST_F(UtilFile, CsvArrayGrowsPastItsFirstBlock)
{
    std::string text;
    // The text ends in a comma, which must not add a value after the 1000th.
    for (int i = 0; i < 1000; i++)
        text += std::to_string(i) + ",";
    write_text_file(path("big.csv"), text);
    f32* values = nullptr;
    u64 count = 0;
    ASSERT_TRUE(util_file_read_csv_floats("big.csv", &values, &count));
    // Stops the test when the count is wrong, since the loop below uses it as its bound.
    ASSERT_EQ(count, 1000u);
    // Each value equals its index, so one lost or moved while the array grows shows up at its
    // place. Whole numbers this small are exact in f32.
    for (u64 i = 0; i < count; i++)
        ASSERT_EQ(values[i], (f32)i);
    free(values);
}

TEST_F(UtilFile, CsvMissingFileFails)
{
    f32* values = nullptr;
    u64 count = 0;
    CaptureStdout();
    EXPECT_FALSE(util_file_read_csv_floats("none.csv", &values, &count));
    // The text is not compared, but the capture has to be ended before another test can start its
    // own.
    GetCapturedStdout();
    EXPECT_EQ(values, nullptr);
}
