// A picture of a menu's (or a text panel's) output arrays, for looking at:
// the bounds at some pixels per unit on opaque black, the coloured quads as
// two alpha-blended triangles each, icons as squares, glyphs in a monospaced
// font fitted to their boxes, and textured quads as outlines.
#pragma once

#include "client/qb_menu.h"

#include <string>

struct MenuPicture {
    vec4 bounds; // x, y of the top-left corner, width, height
    const MenuVertex* quads;
    u64 quad_count;
    const MenuGlyph* icons;
    u64 icon_count;
    const MenuGlyph* glyphs;
    u64 glyph_count;
    const GlyphAtlasEntry* atlas; // glyph box widths
    const MenuTexVertex* tex_quads;
    u64 tex_quad_count;
};

// Writes the picture as an RGBA PNG; false with a message when the font or
// the file cannot be had.
bool menu_png_write(const MenuPicture& picture, u32 pixels_per_unit, const std::string& path,
                    std::string* error);
