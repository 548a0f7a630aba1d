#include "client/qb_model_loader.h"

#include "shell/shell_test_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

void put_u32(std::vector<u8>& bytes, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        bytes.push_back((u8)(v >> (8 * i)));
}

// A file with the header given and `body` bytes counting up after it.
std::vector<u8> model_bytes(u32 v, u32 i, std::vector<u32> flags, u64 body)
{
    flags.resize(6, 0);
    std::vector<u8> bytes;
    put_u32(bytes, v);
    put_u32(bytes, i);
    for (u32 f : flags)
        put_u32(bytes, f);
    for (u64 k = 0; k < body; k++)
        bytes.push_back((u8)(k * 7 + 1));
    return bytes;
}

struct Loaded {
    ModelLoadResult result = MODEL_REFUSED;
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
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        ModelLoadResult result = MODEL_REFUSED;
        u64 vertices, indices;
        u8 present; // bit k: array k came back
    };
    const u32 all = 0xFFFFFFFFu;
    const Case cases[] = {
        {"three vertices and indices", model_bytes(3, 3, {}, 48), MODEL_LOADED, 3, 3, 0x01},
        {"one byte more", model_bytes(3, 3, {}, 49), MODEL_LOADED_EXTRA_BYTES, 3, 3, 0x01},
        {"one byte less", model_bytes(3, 3, {}, 47), MODEL_REFUSED, 0, 0, 0},
        {"flags 4 and 6", model_bytes(2, 1, {0, 0, 0, 1, 0, 1}, 2 * (12 + 8 + 16) + 4), MODEL_LOADED, 2, 1, 0x51},
        {"a flag of 7 is present", model_bytes(1, 0, {7}, 24), MODEL_LOADED, 1, 0, 0x03},
        {"every array", model_bytes(1, 2, {1, 1, 1, 1, 1, 1}, 84 + 8), MODEL_LOADED, 1, 2, 0x7F},
        {"no vertices or indices", model_bytes(0, 0, {1, 0, 0, 0, 0, 0}, 0), MODEL_LOADED, 0, 0, 0x03},
        // 12 and 4 times 2^30 wrap to 0 in 32 bits.
        {"2^30 vertices", model_bytes(1u << 30, 0, {}, 0), MODEL_REFUSED, 0, 0, 0},
        {"2^30 indices", model_bytes(0, 1u << 30, {}, 0), MODEL_REFUSED, 0, 0, 0},
        {"every field all ones", model_bytes(all, all, {all, all, all, all, all, all}, 64), MODEL_REFUSED, 0, 0, 0},
        {"31 bytes", std::vector<u8>(31, 0), MODEL_REFUSED, 0, 0, 0},
        {"empty", {}, MODEL_REFUSED, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded m;
        m.parse(c.bytes);
        EXPECT_EQ(m.result, c.result);
        EXPECT_EQ(m.out, c.result == MODEL_LOADED ? "" : SIZE_MESSAGE);
        EXPECT_EQ(m.vertex_count, c.vertices);
        EXPECT_EQ(m.index_count, c.indices);
        if (c.result == MODEL_REFUSED) {
            m.expect_nothing_returned();
            continue;
        }
        // Each present array is the next run of bytes after the header.
        u64 at = sizeof(ModelFileHeader);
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
    write_text_file(path("short.kxm"), std::string(20, 'x'));
    Loaded m;
    m.load("short");
    EXPECT_EQ(m.result, MODEL_REFUSED);
    EXPECT_EQ(m.out, SIZE_MESSAGE);
    m.expect_nothing_returned();
}
