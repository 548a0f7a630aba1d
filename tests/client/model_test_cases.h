// Crafted model files: the loader's test table and the model fuzzer's seeds.
#pragma once

#include "client/qb_model_loader.h"

#include <string>
#include <vector>

namespace model_test {

inline void put_u32(std::vector<u8>& bytes, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        bytes.push_back((u8)(v >> (8 * i)));
}

// A header with the counts and flags given, then body bytes counting up.
inline std::vector<u8> model_bytes(u32 v, u32 i, std::vector<u32> flags, u64 body)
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

struct ModelCase {
    std::string name;
    std::vector<u8> bytes;
    ModelLoadResult result;
    u64 vertices, indices;
    u8 present; // bit k: array k comes back
};

inline std::vector<ModelCase> model_cases()
{
    const u32 all = 0xFFFFFFFFu;
    return {
        {"three_vertices_and_indices", model_bytes(3, 3, {}, 48), MODEL_LOADED, 3, 3, 0x01},
        {"one_byte_more", model_bytes(3, 3, {}, 49), MODEL_LOADED_EXTRA_BYTES, 3, 3, 0x01},
        {"one_byte_less", model_bytes(3, 3, {}, 47), MODEL_REFUSED, 0, 0, 0},
        {"flags_4_and_6", model_bytes(2, 1, {0, 0, 0, 1, 0, 1}, 2 * (12 + 8 + 16) + 4), MODEL_LOADED, 2, 1,
         0x51},
        {"a_flag_of_7_is_present", model_bytes(1, 0, {7}, 24), MODEL_LOADED, 1, 0, 0x03},
        {"every_array", model_bytes(1, 2, {1, 1, 1, 1, 1, 1}, 84 + 8), MODEL_LOADED, 1, 2, 0x7F},
        {"no_vertices_or_indices", model_bytes(0, 0, {1, 0, 0, 0, 0, 0}, 0), MODEL_LOADED, 0, 0, 0x03},
        // 12 and 4 times 2^30 wrap to 0 in 32 bits.
        {"2^30_vertices", model_bytes(1u << 30, 0, {}, 0), MODEL_REFUSED, 0, 0, 0},
        {"2^30_indices", model_bytes(0, 1u << 30, {}, 0), MODEL_REFUSED, 0, 0, 0},
        {"every_field_all_ones", model_bytes(all, all, {all, all, all, all, all, all}, 64), MODEL_REFUSED, 0,
         0, 0},
        {"31_bytes", std::vector<u8>(31, 0), MODEL_REFUSED, 0, 0, 0},
        {"empty", {}, MODEL_REFUSED, 0, 0, 0},
    };
}

} // namespace model_test
