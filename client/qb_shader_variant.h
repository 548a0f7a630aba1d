// Shader programs come in variants, each a combination of features held as
// flag bytes. This decides which combinations exist and names the file of a
// variant's vertex or fragment shader, as GLSL source or compiled SPIR-V, in
// a directory the caller gives: "<directory>/<letters>_glsl.vert", "....frag",
// and either followed by ".spv" for the compiled form.
#pragma once

#include "base/qb_types.h"

// Flag bytes (0 off, anything else on); bytes 0 and 8 carry no letter.
enum : u8 {
    SHADER_FLAG_P = 1,
    SHADER_FLAG_N = 2,
    SHADER_FLAG_T = 3,
    SHADER_FLAG_H = 4,
    SHADER_FLAG_U = 5,
    SHADER_FLAG_O = 6,
    SHADER_FLAG_C = 7,
    SHADER_FLAG_R = 9,
    SHADER_FLAG_G = 10,
    SHADER_FLAG_L = 11,
};

struct ShaderVariant {
    u8 flags[12];
};

enum ShaderStage {
    SHADER_FRAGMENT,
    SHADER_VERTEX,
};

enum ShaderForm {
    SHADER_SPIRV,
    SHADER_SOURCE,
};

// p on; exactly one of o, c, l; r needs u, n and t; without r, t is off and
// g or l needs u; h or g needs n; never both h and g.
bool shader_variant_valid(const ShaderVariant* variant);
// A new heap buffer (the caller frees it) of max(256, directory length + 26)
// bytes holding the NUL-terminated file name. The variant is not checked:
// callers test shader_variant_valid first.
char* shader_variant_file_name(const ShaderVariant* variant, const char* directory, ShaderStage stage,
                               ShaderForm form);
// Copies text to buffer[position] onward and ends it with a NUL; returns the
// characters copied.
u64 shader_name_append(char* buffer, const char* text, u64 position);
// Writes c at buffer[position] and a NUL after it; returns 1.
u64 shader_name_append_char(char* buffer, char c, u64 position);
