/*
 * Checks that model data splits into a vertex count, up to seven vertex arrays and an index list,
 * and that failures hand nothing back. Parsing tests pass bytes straight from memory, while
 * loading tests first write .kxm files into a temporary directory. Both go through Loaded, which
 * makes the call, captures what it prints and owns the arrays that come back. Each call gets a
 * fresh Loaded, because its marker start values are what show whether the outputs were cleared.
 */
#include "client/qb_model_loader.h"

#include "client/model_test_cases.h"
#include "support/shell_test_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using namespace model_test;

namespace {

struct Loaded {
    ModelLoadResult result = MODEL_REFUSED;
    // 99 is a marker like the pointers below: a count of 0 after a failure must have been written
    // by the call.
    u64 vertex_count = 99, index_count = 99;
    u8* arrays[MODEL_ARRAY_COUNT];
    u32* indices;
    std::string out;

    Loaded()
    {
        for (u8*& a : arrays)
            a = (u8*)&index_count; // anything but null, so clearing shows
        indices = (u32*)&index_count;
    }
    // Only the two loaded results hand over heap arrays. The start result is MODEL_REFUSED, so an
    // object that never loaded does not free its markers, which point into the object itself.
    // Absent arrays are null, which free ignores.
    ~Loaded()
    {
        if (result == MODEL_LOADED || result == MODEL_LOADED_EXTRA_BYTES) {
            for (u8* a : arrays)
                free(a);
            free(indices);
        }
    }
    void parse(const std::vector<u8>& bytes)
    {
        CaptureStdout();
        result = model_parse(bytes.data(), bytes.size(), &vertex_count, &arrays[0], &arrays[1], &arrays[2],
                             &arrays[3], &arrays[4], &arrays[5], &arrays[6], &index_count, &indices);
        out = GetCapturedStdout();
    }
    void load(const std::string& name)
    {
        CaptureStdout();
        result = model_load(name.c_str(), &vertex_count, &arrays[0], &arrays[1], &arrays[2], &arrays[3],
                            &arrays[4], &arrays[5], &arrays[6], &index_count, &indices);
        out = GetCapturedStdout();
    }
    void expect_nothing_returned() const
    {
        EXPECT_EQ(vertex_count, 0u);
        EXPECT_EQ(index_count, 0u);
        for (u8* a : arrays)
            EXPECT_EQ(a, nullptr);
        EXPECT_EQ(indices, nullptr);
    }
};

const char* const SIZE_MESSAGE = "bad size of input model\n";

} // namespace

TEST(ModelParse, CraftedBuffers)
{
    for (const ModelCase& c : model_cases()) {
        SCOPED_TRACE(c.name);
        Loaded m;
        m.parse(c.bytes);
        EXPECT_EQ(m.result, c.result);
        // A load with extra bytes succeeds but still prints the size message, so only a plain
        // MODEL_LOADED must be silent.
        EXPECT_EQ(m.out, c.result == MODEL_LOADED ? "" : SIZE_MESSAGE);
        EXPECT_EQ(m.vertex_count, c.vertices);
        EXPECT_EQ(m.index_count, c.indices);
        if (c.result == MODEL_REFUSED) {
            m.expect_nothing_returned();
            continue;
        }
        // Each present array is the next run of bytes after the header.
        u64 at = sizeof(ModelFileHeader);
        // Only arrays whose bit is set in present move the offset on; an absent one takes no
        // bytes.
        for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++) {
            if (!(c.present & (1u << k))) {
                EXPECT_EQ(m.arrays[k], nullptr) << "array " << k;
                continue;
            }
            ASSERT_NE(m.arrays[k], nullptr) << "array " << k;
            const u64 n = c.vertices * MODEL_RECORD_SIZES[k];
            EXPECT_EQ(memcmp(m.arrays[k], c.bytes.data() + at, n), 0) << "array " << k;
            at += n;
        }
        ASSERT_NE(m.indices, nullptr);
        EXPECT_EQ(memcmp(m.indices, c.bytes.data() + at, c.indices * 4), 0);
        EXPECT_EQ(at + c.indices * 4 + (c.result == MODEL_LOADED_EXTRA_BYTES ? 1 : 0), c.bytes.size());
    }
}

TEST(ModelParse, IndicesAreLittleEndianU32)
{
    // The 12 bytes are the single vertex; the two indices follow them. The first is stored as 04
    // 03 02 01, four different bytes, so a wrong order shows.
    std::vector<u8> bytes = model_bytes(1, 2, {}, 12);
    put_u32(bytes, 0x01020304u);
    put_u32(bytes, 7u);
    Loaded m;
    m.parse(bytes);
    ASSERT_EQ(m.result, MODEL_LOADED);
    EXPECT_EQ(m.indices[0], 0x01020304u);
    EXPECT_EQ(m.indices[1], 7u);
}

class ModelLoad : public TempDirTest {};

TEST_F(ModelLoad, ReadsNameWithTheExtension)
{
    // 3 vertices of 12 bytes and 3 indices of 4 bytes make the 48 bytes after the 32-byte header.
    const std::vector<u8> bytes = model_bytes(3, 3, {}, 48);
    write_text_file(path("cube.kxm"), std::string(bytes.begin(), bytes.end()));
    Loaded m;
    m.load("cube");
    EXPECT_EQ(m.result, MODEL_LOADED);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.vertex_count, 3u);
    ASSERT_NE(m.arrays[0], nullptr);
    EXPECT_EQ(memcmp(m.arrays[0], bytes.data() + 32, 36), 0);
}

TEST_F(ModelLoad, UnreadableFilesReturnNothing)
{
    // A directory with the right name exists but cannot be read as a file.
    std::filesystem::create_directory(path("folder.kxm"));
    for (const char* name : {"missing", "folder"}) {
        SCOPED_TRACE(name);
        Loaded m;
        m.load(name);
        EXPECT_EQ(m.result, MODEL_UNREADABLE);
        m.expect_nothing_returned();
        // Only the file reader's own line.
        EXPECT_CONTAINS(m.out, std::string(name) + ".kxm");
        EXPECT_NOT_CONTAINS(m.out, "bad size");
        EXPECT_EQ(std::count(m.out.begin(), m.out.end(), '\n'), 1);
    }
}

TEST_F(ModelLoad, ShortFileIsRefused)
{
    // 20 bytes are fewer than the 32-byte header.
    write_text_file(path("short.kxm"), std::string(20, 'x'));
    Loaded m;
    m.load("short");
    EXPECT_EQ(m.result, MODEL_REFUSED);
    EXPECT_EQ(m.out, SIZE_MESSAGE);
    m.expect_nothing_returned();
}
