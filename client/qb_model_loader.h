// Binary mesh models (".kxm"): a 32-byte header, vertex arrays of fixed record
// sizes and 32-bit indices, all little-endian with no padding:
//   u32 vertex count V, u32 index count I, u32 flags 1 to 6 (array k present
//   when flag k is not 0), then array 0 (always, 12 bytes a vertex), arrays 1
//   to 6 as present (12, 12, 12, 8, 12 and 16 bytes a vertex), then I u32
//   indices. A file is 32 + V * (its record sizes) + 4 * I bytes.
// The loader copies bytes; what the arrays mean is the writer's and the
// renderer's. Model files come from outside: a size that does not match the
// header is reported ("bad size of input model") and never read past.
#pragma once

#include "base/qb_types.h"

struct ModelFileHeader {
    u32 vertex_count;
    u32 index_count;
    u32 flags[6];
};
static_assert(sizeof(ModelFileHeader) == 32);

static const u32 MODEL_ARRAY_COUNT = 7;
// Bytes per vertex of arrays 0 to 6.
static const u32 MODEL_RECORD_SIZES[MODEL_ARRAY_COUNT] = {12, 12, 12, 12, 8, 12, 16};

enum ModelLoadResult {
    MODEL_LOADED,             // the size matched the header
    MODEL_LOADED_EXTRA_BYTES, // longer than announced: loaded from its first bytes, reported
    MODEL_REFUSED,            // shorter than 32 bytes or than announced: reported, nothing allocated
    MODEL_UNREADABLE,         // model_load only: the file could not be read (util_file_read reports)
};

// Decodes a whole model file held in bytes[0..size). When loaded, the counts
// are set and each present array (array 0 always, the indices always) is a
// new malloc'd copy the caller frees, absent ones null; a zero-length array
// is a 1-byte allocation, so only absence gives null. When refused, the
// counts are 0 and every array null. Allocation failures end the process.
ModelLoadResult model_parse(const u8* bytes, u64 size, u64* vertex_count, u8** array0, u8** array1,
                            u8** array2, u8** array3, u8** array4, u8** array5, u8** array6, u64* index_count,
                            u32** indices);
// Reads "<name>.kxm" whole and parses it as above. An unreadable file
// (missing, a directory, a read error) gives counts 0 and null arrays.
ModelLoadResult model_load(const char* name, u64* vertex_count, u8** array0, u8** array1, u8** array2,
                           u8** array3, u8** array4, u8** array5, u8** array6, u64* index_count,
                           u32** indices);
