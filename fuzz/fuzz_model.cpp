// Feeds arbitrary bytes to the model parser as a whole file. Beyond the
// sanitisers' own checks it holds the parser to its contract: the result
// follows from the file's size against the size its header announces; a
// refused file gives counts 0 and no arrays; a loaded one gives the header's
// counts, exactly the arrays its flags name, each allocated at exactly its
// size (one byte for an empty array) and holding the file's bytes in order.
// libFuzzer's malloc limit catches any allocation the input does not back.
// Nothing outlives an input: the parser keeps no state between calls, and
// every array it returns is freed here. So an input that fails fails alone:
// the binary run on that one file reproduces it.
#include "client/qb_model_loader.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_model: %s\n", what);
        abort();
    }
}

static u32 read_u32(const u8* p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// The size the header announces, 0 for a file too short to hold one.
static u64 announced_size(const u8* data, size_t size, bool* present)
{
    if (size < sizeof(ModelFileHeader))
        return 0;
    const u64 v = read_u32(data), i = read_u32(data + 4);
    u64 n = sizeof(ModelFileHeader) + 4 * i;
    for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++) {
        present[k] = k == 0 || read_u32(data + 4 + 4 * k) != 0;
        if (present[k])
            n += v * MODEL_RECORD_SIZES[k];
    }
    return n;
}

static void check_copy(const void* array, const u8* from, u64 n)
{
    require(array != nullptr, "a present array is missing");
    require(__sanitizer_get_allocated_size(array) == (n > 0 ? n : 1), "an array of the wrong size");
    require(memcmp(array, from, n) == 0, "an array does not hold the file's bytes");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    u64 vertices = 7, index_count = 7;
    u8* arrays[MODEL_ARRAY_COUNT];
    u32* indices = nullptr;
    const ModelLoadResult result =
        model_parse(data, size, &vertices, &arrays[0], &arrays[1], &arrays[2], &arrays[3], &arrays[4],
                    &arrays[5], &arrays[6], &index_count, &indices);
    bool present[MODEL_ARRAY_COUNT] = {};
    const u64 announced = announced_size(data, size, present);
    if (announced == 0 || size < announced) {
        require(result == MODEL_REFUSED, "a short file was not refused");
        require(vertices == 0 && index_count == 0 && indices == nullptr, "a refused file returned something");
        for (u8* a : arrays)
            require(a == nullptr, "a refused file returned an array");
        return 0;
    }
    require(result == (size == announced ? MODEL_LOADED : MODEL_LOADED_EXTRA_BYTES),
            "wrong result for the size");
    require(vertices == read_u32(data) && index_count == read_u32(data + 4), "counts differ from the header");
    u64 at = sizeof(ModelFileHeader);
    for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++) {
        if (!present[k]) {
            require(arrays[k] == nullptr, "an absent array came back");
            continue;
        }
        check_copy(arrays[k], data + at, vertices * MODEL_RECORD_SIZES[k]);
        at += vertices * MODEL_RECORD_SIZES[k];
        free(arrays[k]);
    }
    check_copy(indices, data + at, index_count * 4);
    free(indices);
    return 0;
}
