/*
 * Decides whether a combination of shader features may exist and builds the file name for one that
 * does. The name grows left to right: each append writes at the running position and returns the
 * count it added, and the next append overwrites the NUL it left. Nothing is kept between calls.
 */
#include "client/qb_shader_variant.h"

#include <cstdlib>

#include "base/qb_util.h"

// The letters in file-name order.
static const struct {
    u8 flag;
    char letter;
} SHADER_LETTERS[10] = {
    {SHADER_FLAG_P, 'p'}, {SHADER_FLAG_N, 'n'}, {SHADER_FLAG_T, 't'}, {SHADER_FLAG_H, 'h'},
    {SHADER_FLAG_U, 'u'}, {SHADER_FLAG_O, 'o'}, {SHADER_FLAG_C, 'c'}, {SHADER_FLAG_R, 'r'},
    {SHADER_FLAG_G, 'g'}, {SHADER_FLAG_L, 'l'},
};

// Past the directory a name needs "/", ten letters, "_glsl.", four letters,
// ".spv" and the terminating NUL.
static const u64 SHADER_NAME_TAIL = 26;
static const u64 SHADER_NAME_MIN_BUFFER = 256;

bool shader_variant_valid(const ShaderVariant* variant)
{
    const u8* f = variant->flags;
    // Conversion to bool makes a flag byte of 2 count as 1, so the sum below really counts flags.
    const bool p = f[SHADER_FLAG_P], n = f[SHADER_FLAG_N], t = f[SHADER_FLAG_T], h = f[SHADER_FLAG_H];
    const bool u = f[SHADER_FLAG_U], o = f[SHADER_FLAG_O], c = f[SHADER_FLAG_C], r = f[SHADER_FLAG_R];
    const bool g = f[SHADER_FLAG_G], l = f[SHADER_FLAG_L];
    if (!p || (int)o + (int)c + (int)l != 1)
        return false;
    // With the next test this ties t to r: a valid variant has both or neither.
    if (r && !(u && n && t))
        return false;
    if (!r && (t || ((g || l) && !u)))
        return false;
    if ((h || g) && !n)
        return false;
    return !(h && g);
}

u64 shader_name_append(char* buffer, const char* text, u64 position)
{
    return util_str_copy(buffer + position, text);
}

u64 shader_name_append_char(char* buffer, char c, u64 position)
{
    buffer[position] = c;
    buffer[position + 1] = 0;
    return 1;
}

char* shader_variant_file_name(const ShaderVariant* variant, const char* directory, ShaderStage stage,
                               ShaderForm form)
{
    // A directory of 230 characters needs exactly 256 bytes; one more makes the buffer grow to
    // 257.
    const u64 needed = util_str_len(directory) + SHADER_NAME_TAIL;
    char* name = (char*)malloc(needed > SHADER_NAME_MIN_BUFFER ? needed : SHADER_NAME_MIN_BUFFER);
    if (!name)
        exit(1);
    u64 at = shader_name_append(name, directory, 0);
    at += shader_name_append_char(name, '/', at);
    // Flags p, n, t, u, o and r give "pntuor".
    for (const auto& letter : SHADER_LETTERS) {
        if (variant->flags[letter.flag])
            at += shader_name_append_char(name, letter.letter, at);
    }
    at += shader_name_append(name, "_glsl.", at);
    at += shader_name_append(name, stage == SHADER_VERTEX ? "vert" : "frag", at);
    if (form == SHADER_SPIRV)
        shader_name_append(name, ".spv", at);
    return name;
}
