/*
 * Checks which sets of shader letters form a valid variant and how a variant becomes a file name.
 * Tests write a variant as a string of letters, which variant_of turns into flag bytes; the
 * validity and naming functions then work on those bytes. Naming does not depend on validity.
 */
#include "client/qb_shader_variant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

const char LETTERS[] = "pnthuocrgl";
// Matches LETTERS position by position, so both must change together.
const u8 LETTER_FLAGS[10] = {SHADER_FLAG_P, SHADER_FLAG_N, SHADER_FLAG_T, SHADER_FLAG_H, SHADER_FLAG_U,
                             SHADER_FLAG_O, SHADER_FLAG_C, SHADER_FLAG_R, SHADER_FLAG_G, SHADER_FLAG_L};

ShaderVariant variant_of(const std::string& letters, u8 on = 1)
{
    ShaderVariant v = {};
    for (char c : letters) {
        const char* at = strchr(LETTERS, c);
        EXPECT_NE(at, nullptr) << c;
        v.flags[LETTER_FLAGS[at - LETTERS]] = on;
    }
    return v;
}

// The name comes back in a heap buffer that the caller must free, so it is copied into a string
// first.
std::string file_name(const ShaderVariant& v, const char* dir, ShaderStage stage, ShaderForm form)
{
    char* name = shader_variant_file_name(&v, dir, stage, form);
    std::string s = name;
    free(name);
    return s;
}

} // namespace

TEST(ShaderVariant, ExactlyTheTwentySevenLetterSetsAreValid)
{
    const std::set<std::string> valid = {
        "pc",     "po",      "pul",    "puc",     "puo",    "pnc",     "pno",     "pnul",    "pnugl",
        "pnuc",   "pnucg",   "pnuo",   "pnuog",   "pnhc",   "pnho",    "pnhul",   "pnhuc",   "pnhuo",
        "pnturl", "pnturgl", "pntucr", "pntucrg", "pntuor", "pntuorg", "pnthurl", "pnthucr", "pnthuor",
    };
    // A set drops duplicates, so this catches a repeated entry in the list.
    ASSERT_EQ(valid.size(), 27u);
    std::set<std::string> found;
    // Tries all 1024 subsets of the ten letters. Bit k stands for LETTERS[k], so bits = 65 gives
    // "pc". The strings come out in that order, and the list above must use it too.
    for (u32 bits = 0; bits < 1024; bits++) {
        std::string letters;
        for (u32 k = 0; k < 10; k++) {
            if (bits & (1u << k))
                letters += LETTERS[k];
        }
        // Any non-zero byte is on.
        const ShaderVariant v = variant_of(letters, 7);
        if (shader_variant_valid(&v))
            found.insert(letters);
    }
    EXPECT_EQ(found, valid);
}

TEST(ShaderVariant, BytesWithoutLettersTakeNoPart)
{
    ShaderVariant v = variant_of("pc");
    v.flags[0] = 1;
    v.flags[8] = 1;
    EXPECT_TRUE(shader_variant_valid(&v));
    EXPECT_EQ(file_name(v, "dir", SHADER_VERTEX, SHADER_SOURCE), "dir/pc_glsl.vert");
    v = variant_of("pol");
    // The same bytes cannot make an invalid set valid either.
    v.flags[0] = v.flags[8] = 1;
    EXPECT_FALSE(shader_variant_valid(&v));
}

TEST(ShaderVariant, TheFourNameForms)
{
    const ShaderVariant v = variant_of("puo");
    EXPECT_EQ(file_name(v, "shaders", SHADER_VERTEX, SHADER_SOURCE), "shaders/puo_glsl.vert");
    EXPECT_EQ(file_name(v, "shaders", SHADER_VERTEX, SHADER_SPIRV), "shaders/puo_glsl.vert.spv");
    EXPECT_EQ(file_name(v, "shaders", SHADER_FRAGMENT, SHADER_SOURCE), "shaders/puo_glsl.frag");
    EXPECT_EQ(file_name(v, "shaders", SHADER_FRAGMENT, SHADER_SPIRV), "shaders/puo_glsl.frag.spv");
    // Names are built in letter order, whatever the variant.
    EXPECT_EQ(file_name(variant_of("lrgtunhocp"), "", SHADER_FRAGMENT, SHADER_SPIRV),
              "/pnthuocrgl_glsl.frag.spv");
}

TEST(ShaderVariant, ALongDirectoryGetsABufferLongEnough)
{
    const std::string dir(300, 'd');
    const ShaderVariant every = variant_of("pnthuocrgl");
    // 300 + 1 + 10 + 14 = 325 characters, plus the terminator.
    EXPECT_EQ(file_name(every, dir.c_str(), SHADER_VERTEX, SHADER_SPIRV), dir + "/pnthuocrgl_glsl.vert.spv");
}

TEST(ShaderVariant, AppendHelpersTerminateAndCount)
{
    char buffer[16];
    // The filler makes a missing terminator show.
    memset(buffer, 'x', sizeof(buffer));
    // The return value is the length added, not the new end: 3 characters at offset 2 put the next
    // one at 5.
    EXPECT_EQ(shader_name_append(buffer, "abc", 2), 3u);
    EXPECT_STREQ(buffer + 2, "abc");
    EXPECT_EQ(shader_name_append_char(buffer, 'q', 5), 1u);
    EXPECT_STREQ(buffer + 2, "abcq");
    // Even an empty append writes its terminator.
    EXPECT_EQ(shader_name_append(buffer, "", 0), 0u);
    EXPECT_EQ(buffer[0], 0);
}
