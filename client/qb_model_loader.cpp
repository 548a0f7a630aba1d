/*
 * Turns the bytes of a mesh file into separately allocated arrays and reports a size that
 * disagrees with the header. model_load builds the path, reads the file and hands the bytes to
 * model_parse, which clears the outputs, adds up the expected size and only then copies. The
 * checks that can refuse a model come before the first allocation, so a refusal leaves nothing to
 * free.
 */
#include "client/qb_model_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qb_util.h"

// Indices are copied as they lie in the file.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Builds the value byte by byte, so p needs no alignment.
static u32 model_read_u32(const u8* p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static void model_report_size()
{
    printf("bad size of input model\n");
    fflush(stdout);
}

// A copy of n bytes; a zero-length array still gets a (1-byte) allocation.
static u8* model_copy(const u8* from, u64 n)
{
    u8* to = (u8*)malloc(n > 0 ? n : 1);
    if (!to)
        exit(1);
    memcpy(to, from, n);
    return to;
}

// Counts 0 and every array null: what a refused or unreadable model gives.
static void model_clear(u64* vertex_count, u8** const* arrays, u64* index_count, u32** indices)
{
    *vertex_count = 0;
    *index_count = 0;
    *indices = nullptr;
    for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++)
        *arrays[k] = nullptr;
}

ModelLoadResult model_parse(const u8* bytes, u64 size, u64* vertex_count, u8** array0, u8** array1,
                            u8** array2, u8** array3, u8** array4, u8** array5, u8** array6, u64* index_count,
                            u32** indices)
{
    // One table of the outputs lets array k, its flag and its record size share an index.
    u8** const arrays[MODEL_ARRAY_COUNT] = {array0, array1, array2, array3, array4, array5, array6};
    model_clear(vertex_count, arrays, index_count, indices);
    if (size < sizeof(ModelFileHeader)) {
        model_report_size();
        return MODEL_REFUSED;
    }
    // Both counts are widened to 64 bits so that the products below cannot wrap: at most 84 bytes
    // a vertex times a 32-bit count.
    const u64 v = model_read_u32(bytes);
    const u64 i = model_read_u32(bytes + 4);
    bool present[MODEL_ARRAY_COUNT] = {true};
    u64 expected = sizeof(ModelFileHeader) + 4 * i;
    for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++) {
        // Flag k lies at byte 4 + 4 * k, so flag 1 is at byte 8; array 0 has no flag.
        if (k > 0)
            present[k] = model_read_u32(bytes + 4 + 4 * k) != 0;
        if (present[k])
            expected += v * MODEL_RECORD_SIZES[k];
    }
    // With V = 3, I = 3 and only flag 1 set, expected is 32 + 12 + 36 + 36 = 116: 115 bytes are
    // refused, 117 load with a report.
    if (size < expected) {
        model_report_size();
        return MODEL_REFUSED;
    }
    u64 at = sizeof(ModelFileHeader);
    for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++) {
        if (!present[k])
            continue;
        *arrays[k] = model_copy(bytes + at, v * MODEL_RECORD_SIZES[k]);
        at += v * MODEL_RECORD_SIZES[k];
    }
    *indices = (u32*)model_copy(bytes + at, 4 * i);
    *vertex_count = v;
    *index_count = i;
    if (size > expected) {
        model_report_size();
        return MODEL_LOADED_EXTRA_BYTES;
    }
    return MODEL_LOADED;
}

ModelLoadResult model_load(const char* name, u64* vertex_count, u8** array0, u8** array1, u8** array2,
                           u8** array3, u8** array4, u8** array5, u8** array6, u64* index_count,
                           u32** indices)
{
    const u64 length = util_str_len(name);
    // Four characters of suffix and the terminating zero.
    char* path = (char*)malloc(length + 5);
    if (!path)
        exit(1);
    util_str_copy(path, name);
    util_str_copy(path + length, ".kxm");
    u8* bytes = nullptr;
    u64 size = 0;
    const bool read = util_file_read(path, &bytes, &size);
    free(path);
    if (!read) {
        // model_parse is not reached on this path, so the outputs are cleared here.
        u8** const arrays[MODEL_ARRAY_COUNT] = {array0, array1, array2, array3, array4, array5, array6};
        model_clear(vertex_count, arrays, index_count, indices);
        return MODEL_UNREADABLE;
    }
    const ModelLoadResult result = model_parse(bytes, size, vertex_count, array0, array1, array2, array3,
                                               array4, array5, array6, index_count, indices);
    // The arrays handed out are copies, so the file's buffer can go.
    free(bytes);
    return result;
}
