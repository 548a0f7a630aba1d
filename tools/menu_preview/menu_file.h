// The menu files of qb_menu_preview: one entry a line, "#" starts a comment.
//
//   menu unit=U [id=N] [textsize=T]        first; the text size defaults to 0.8U
//   advance C V | width C V                advances[C] and the atlas width of code C
//   row KEYS... | column KEYS... ... end   a node and its children
//   TYPE KEYS...                           a leaf: text iconpair button cycle choice
//                                          iconrow segments slider stepper
//                                          tallstepper textfield, or a type number
//
// C is a code 0..127 or a character in single quotes. Keys are key=value,
// lists separated by commas, texts in double quotes. Every node: fit=W,H
// (1,1) align=H,V (0,0) pad gap size=W,H; every leaf: state (2) label; per
// type: scale margins=T,B (text), icons (iconpair, cycle, iconrow), count icon
// (button), current (cycle), items (choice, segments), states (iconrow,
// segments), selected, min max value (slider, steppers), capacity text
// focused (textfield). Item counts are the lengths of the lists. Only what the
// records cannot hold is refused; every other value reaches the library as
// written.
#pragma once

#include "client/qb_menu.h"

#include <deque>
#include <string>
#include <vector>

struct MenuFile {
    Menu menu;
    f32 advances[128];
    GlyphAtlasEntry atlas[128];
    std::vector<MenuWidget> widgets;
    std::vector<MenuNode*> nodes; // in file order; nodes[0] is the root
    std::deque<std::vector<MenuNode>> child_arrays;
    std::deque<std::string> texts; // item texts the widgets point at
    MenuNode root;

    MenuFile() = default;
    MenuFile(const MenuFile&) = delete;
    MenuFile& operator=(const MenuFile&) = delete;
};

// The default tables: advances and atlas widths 0.5, glyph boxes one glyph
// height above the baseline, code c's texture cell (c mod 16, c div 16) of a
// 16 by 8 grid.
void menu_file_default_tables(f32* advances, GlyphAtlasEntry* atlas);

// Parses the text of a menu file into out. False with a message
// ("menu file line N: ...") when a line cannot be taken.
bool menu_file_parse(const std::string& text, MenuFile* out, std::string* error);
