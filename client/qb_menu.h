// Menus: flat panels of widgets floating in the VR scene, as a tree of rows,
// columns and leaves, each leaf carrying one widget. The owner fills the
// records (tree, widgets, texts, values); menu_render lays the tree out
// (measuring bottom-up, then placing top-down), draws it into four arrays the
// caller owns and a renderer uploads as they are, and stores in every widget
// where its parts and records lie; menu_input then shows what the pointer is
// over and writes the current values into the records drawing reserved.
//
// Geometry is in the menu's own plane, x to the right and y upward; a node's
// position is its top-left corner and it covers x to x + width and y down to
// y - height. The menu's unit is the height of one widget row; texts are
// measured at a glyph height of 0.8 units.
//
// Texts are 7-bit: character codes index 128-entry tables through unsigned
// char, and a code of 128 or more counts as code 0. Counts and indices a
// caller gets wrong (label length, item counts, selected and current items,
// text length, hover part) are clamped to what the records hold or count as
// none, so a slip never reaches outside a record; debug builds assert on
// them. Everything runs on the caller's thread and allocates nothing.
//
// Room in the output arrays (menu_array_sizes computes it): the quad array
// holds 25 quads for the background and 25 for each highlight (one for the
// hovered part and one per focused text field); the icon array one record for
// the hover record plus 2 per icon pair, 1 per button, cycle button and
// segments widget, and 1 + its item count per icon row; the glyph array one
// record per label character, per choice its longest item, per segments
// widget its item texts, 3 plus the maximum's digits per slider, 2 plus them
// per stepper, and the capacity per text field. No menu writes textured quads.
#pragma once

#include "math/qb_math.h"

enum : u8 {
    MENU_ROW = 0,    // children side by side, left to right
    MENU_COLUMN = 1, // children top to bottom
    MENU_LEAF = 2,   // one widget
};

enum : u8 {
    MENU_HIDDEN = 0, // takes no room and is never drawn
    MENU_PLACED = 1, // laid out and its parts positioned, nothing emitted
    MENU_SHOWN = 2,  // drawn and served by menu_input
};

enum : u8 {
    MENU_TEXT_BLOCK = 0,
    MENU_ICON_PAIR = 1,
    MENU_BUTTON = 2,
    MENU_CYCLE_BUTTON = 3,
    MENU_CHOICE = 4,
    MENU_ICON_ROW = 5,
    MENU_SEGMENTS = 6,
    MENU_SLIDER = 7,
    MENU_STEPPER = 8,
    MENU_TALL_STEPPER = 9,
    MENU_TEXT_FIELD = 10,
    MENU_WIDGET_TYPE_COUNT = 11,
};

enum : u8 {
    MENU_ALIGN_START = 0, // left, top
    MENU_ALIGN_CENTRE = 1,
    MENU_ALIGN_END = 2, // right, bottom
    MENU_ALIGN_SPREAD = 3,
};

// Icon codes the library writes itself.
enum : i32 {
    MENU_ICON_NONE = 0,       // a selection marker with nothing selected
    MENU_ICON_FRAME = 1,      // the hover record over a hovered part
    MENU_ICON_BACKGROUND = 2, // a control's background, a selection marker, the parked hover record
};

// Whether a glyph function writes a record for a space or only returns its advance.
enum MenuSpaces {
    MENU_SPACES_WRITTEN,
    MENU_SPACES_SKIPPED,
};

static const u64 MENU_LABEL_CAPACITY = 96;
static const u64 MENU_MAX_ITEMS = 7;
static const u64 MENU_TEXT_FIELD_CAPACITY = 32;
static const u64 MENU_ROUNDED_RECT_QUADS = 25;
static const u64 MENU_PANEL_MAX_LINES = 10;
static const u64 MENU_PANEL_MAX_CELLS = 30;

// ---------------------------------------------------------------------------
// Upload formats

// One corner of a coloured quad; a quad is 4 of them: top-left, top-right,
// bottom-left, bottom-right. How they are cut into triangles is the renderer's.
struct MenuVertex {
    f32 x, y;
    f32 r, g, b, a;
};

// One glyph (glyph array: the character code) or icon (icon array: the icon
// code). The library never writes the spare bytes: they are the renderer's.
struct MenuGlyph {
    f32 x, y;
    f32 size; // glyph or icon height
    u8 spare0[4];
    i32 code;
    u8 spare1[12];
};

// A corner of a textured quad, in the same corner order as a coloured quad.
struct MenuTexVertex {
    f32 x, y, u, v;
};

// One entry of an image atlas: a texture rectangle by its corner and size.
struct MenuTexRect {
    f32 u, v, width, height;
};

// One entry per character code of the glyph atlas: the glyph's box in glyph
// heights (x1 - x0 its relative width, y0 its bottom relative to the
// baseline, y1 - y0 its height), then its texture rectangle. The space's
// entry also serves as the texture rectangle of plain background.
struct GlyphAtlasEntry {
    f32 x0, y0, x1, y1;
    f32 umin, vmin, umax, vmax;
};

static_assert(sizeof(MenuVertex) == 24);
static_assert(sizeof(MenuGlyph) == 32);
static_assert(sizeof(MenuTexVertex) == 16);
static_assert(sizeof(MenuTexRect) == 16);
static_assert(sizeof(GlyphAtlasEntry) == 32);

// ---------------------------------------------------------------------------
// Records

// A top-left corner and a size.
struct MenuRect {
    vec2 position;
    vec2 size;
};

struct MenuWidget;

struct MenuNode {
    u8 kind; // MENU_ROW, MENU_COLUMN, MENU_LEAF
    union {
        MenuNode* children; // row or column: child_count nodes in one array
        MenuWidget* widget; // leaf
    };
    union {
        u8 child_count;  // row or column
        f32 label_width; // leaf: written by measuring
    };
    u8 fit_width;  // 1: measuring writes the width; otherwise it is the author's
    u8 fit_height; // 1: measuring writes the height
    u8 align_x;    // MENU_ALIGN_*; above 3 leaves positions along x as they are
    u8 align_y;
    f32 padding; // inner margin
    f32 gap;     // between neighbouring children, and between a leaf's label and its control
    vec2 position;
    f32 width, height;
};

// The per-type blocks. Item lengths and widths, the longest length, the
// widest and the total width are written by measuring; rectangles and record
// positions by drawing; everything else by the menu's owner.
struct MenuTextBlock {
    f32 scale;
    f32 top_margin; // in units
    f32 bottom_margin;
};

struct MenuIconPair {
    u8 icon_a, icon_b;
    MenuRect control;
    MenuRect icon_a_rect;
    MenuRect icon_b_rect;
    u64 first_icon;
};

struct MenuButton {
    u64 item_count; // 0: text button; 1 or 2: icon button; more: drawn as nothing
    u8 icon;
    MenuRect control;
    MenuRect hover;
    u64 first_record; // the first glyph of a text button, the icon record of an icon button
};

struct MenuCycleButton {
    u8 icons[MENU_MAX_ITEMS];
    u8 current;
    MenuRect control;
    MenuRect hover;
    u64 icon_record;
};

struct MenuChoice {
    u64 item_count;
    const char* items[MENU_MAX_ITEMS]; // NUL-terminated; a null text is empty
    u8 item_lengths[MENU_MAX_ITEMS];
    f32 item_widths[MENU_MAX_ITEMS];
    u8 longest_length;
    f32 widest_width;
    u8 selected;
    MenuRect control;
    MenuRect hover;
    u64 first_glyph;
};

struct MenuIconRow {
    u64 item_count;
    u8 icons[MENU_MAX_ITEMS];
    u8 item_states[MENU_MAX_ITEMS]; // 0 hidden, 1 placed without an icon, 2 shown
    i8 selected;                    // negative: none
    MenuRect control;
    MenuRect item_rects[MENU_MAX_ITEMS];
    u64 selection_record;
};

struct MenuSegments {
    u64 item_count;
    const char* items[MENU_MAX_ITEMS];
    u8 item_lengths[MENU_MAX_ITEMS];
    f32 item_widths[MENU_MAX_ITEMS];
    f32 total_width;
    u8 item_states[MENU_MAX_ITEMS];
    i8 selected;
    MenuRect control;
    MenuRect item_rects[MENU_MAX_ITEMS];
    u64 selection_record;
};

// Values are non-negative and lie between minimum and maximum.
struct MenuSlider {
    i32 minimum, maximum, value;
    MenuRect control;
    MenuRect less, track, more; // "<", the track, ">"
    u64 first_glyph;            // "<"
    u64 marker_glyph;
};

// The stepper and the tall stepper.
struct MenuStepper {
    i32 minimum, maximum, value;
    MenuRect control;
    MenuRect less, more;
    u64 first_glyph; // "<"
    u64 first_digit;
};

struct MenuTextField {
    u64 capacity; // at most 31 characters
    u8 focused;
    u64 text_length;
    char text[MENU_TEXT_FIELD_CAPACITY];
    MenuRect control;
    MenuRect hover;
    u64 first_glyph;
};

struct MenuWidget {
    u8 state; // MENU_HIDDEN, MENU_PLACED, MENU_SHOWN
    u8 type;  // MENU_TEXT_BLOCK .. MENU_TEXT_FIELD
    u64 label_length;
    char label[MENU_LABEL_CAPACITY]; // measuring reads it to the NUL, drawing label_length characters
    MenuRect rect;                   // the leaf's rectangle, written by drawing
    u64 first_glyph, first_vertex, first_icon, first_tex_vertex;
    union {
        MenuTextBlock text_block;
        MenuIconPair icon_pair;
        MenuButton button;
        MenuCycleButton cycle;
        MenuChoice choice;
        MenuIconRow icon_row;
        MenuSegments segments;
        MenuSlider slider;
        MenuStepper stepper; // also the tall stepper
        MenuTextField text_field;
    };
};

struct Menu {
    u8 id;               // compared with the hover record's menu id
    vec2 position, size; // the placed root's
    vec4 bounds;         // the placed root with a margin of two units all round
    f32 unit;
    f32 text_size; // glyph height of drawing; 0.8 units, the size measuring assumes
    u64 widget_count;
    MenuNode* root;
    MenuWidget* widgets; // every leaf points into this array; the position is the widget's index
    u64 glyph_count, quad_count, icon_count, tex_quad_count;
};

// The pointer's target, worked out by the caller from the rectangles drawing
// stored: a widget of the widget array and a part of it (menu_widget_part_rect).
struct MenuHover {
    u8 menu_id;
    i8 widget;
    i8 part;
};

// A centred block of monospaced text built of textured glyph cells.
struct MenuTextPanel {
    vec2 corner, extent; // the box the cells cover, grown while building
    vec4 bounds;         // the box with a margin, written at the end of a build
    f32 cell_size;       // glyph cell height
    f32 pitch;           // cell pitch in cell sizes, across and down
    u64 line_count;      // at most 10
    u64 line_lengths[MENU_PANEL_MAX_LINES];
    u64 glyph_count;
    vec4 cells[MENU_PANEL_MAX_CELLS];    // position and size of each built cell
    u8 characters[MENU_PANEL_MAX_CELLS]; // all lines one after the other, at most 30 in all
};

// ---------------------------------------------------------------------------
// Layout

// Measures one leaf's widget with the given glyph height: writes the leaf's
// label width and, where its fit flags say so, its width and height. False
// (width and height 0) for a hidden widget. Types above 10 keep their width.
bool menu_widget_measure(MenuNode* leaf, const f32* advances, f32 unit, f32 text_size);
// Measures a subtree bottom-up; a node without fit flags keeps its size and
// its subtree is not measured. True for every node but a hidden leaf.
bool menu_node_measure(MenuNode* node, const f32* advances, f32 unit);
// Places a subtree top-down from the node's own top-left corner, stretching
// children across and aligning them along. Advances and unit are passed down
// unused.
void menu_node_place(MenuNode* node, const f32* advances, f32 unit, vec2 position);
// Index 0..6 of the first of the 7 bytes equal to value; 255 when none is.
u8 menu_find_byte(const u8* table, u8 value);
// Index of the first of the 7 texts equal to text (strcmp order), the scan
// stopping at the first null pointer; 255 when text is null or none matches.
u8 menu_find_string(const char* const* table, const char* text);
// Clears a text field's focused flag; other types are left alone.
void menu_text_field_unfocus(MenuWidget* widget);

// The table index of a character: codes of 128 or more count as 0.
u8 menu_char_index(char c);
// Decimal digits of the maximum of a slider or stepper: 1 for anything below 10.
u32 menu_digit_count(i32 maximum);

struct MenuArraySizes {
    u64 glyphs, quads, icons, tex_quads;
};
// Records enough for any render and input pass of the menu as its widget
// array stands (labels, items, capacities and maxima).
MenuArraySizes menu_array_sizes(const Menu* menu);

// ---------------------------------------------------------------------------
// Drawing primitives. Appending writes at the menu's count and raises it;
// nothing checks room: the caller sizes the arrays. A colour is four f32
// r, g, b, a.

void menu_quad(Menu* menu, const f32* colour, vec2 position, vec2 size, MenuVertex* quads);
void menu_quad_set(const f32* colour, vec2 position, vec2 size, MenuVertex* quad);
// From two opposite corners: (a.x, a.y), (b.x, a.y), (a.x, b.y), (b.x, b.y).
void menu_quad_set_corners(const f32* colour, vec2 a, vec2 b, MenuVertex* quad);
// 25 quads: five straight ones, then the top-left, top-right, bottom-left and
// bottom-right corner fans of five quads each in 9-degree steps, each fan
// starting and ending exactly on its straight edges.
void menu_rounded_rect(Menu* menu, const f32* colour, vec2 position, vec2 size, f32 radius,
                       MenuVertex* quads);
// The same widened by half the radius on each side.
void menu_rounded_rect_wide(Menu* menu, const f32* colour, vec2 position, vec2 size, f32 radius,
                            MenuVertex* quads);
u64 menu_rounded_rect_quad_count();

// Glyphs sit vertically centred in a line whose top is the pen's y: with line
// height H and glyph height g the record's y is pen y - ((H - g) / 2 + g).
// The push forms append at the menu's glyph count with H = unit and g = text
// size; skipping spaces writes no record for a space, only its advance.
// Returns advances[c] * g.
f32 menu_glyph_set(const f32* advances, char c, vec2 pen, f32 line_height, f32 glyph_height,
                   MenuGlyph* record);
// H = unit * scale, g = text size * scale. Returns advances[c] * g.
f32 menu_glyph_push(Menu* menu, const f32* advances, char c, MenuSpaces spaces, vec2 pen, f32 scale,
                    MenuGlyph* glyphs);
// Ends at the pen: x = pen x - advances[c] * g. Returns -advances[c] * g.
f32 menu_glyph_set_right(const f32* advances, char c, vec2 pen, f32 line_height, f32 glyph_height,
                         MenuGlyph* record);
f32 menu_glyph_push_right(Menu* menu, const f32* advances, char c, MenuSpaces spaces, vec2 pen,
                          MenuGlyph* glyphs);
// Centred in a cell by the atlas width: x = pen x + cell width / 2 - (x1 - x0) * g / 2.
void menu_glyph_set_centred(const GlyphAtlasEntry* atlas, char c, vec2 pen, f32 cell_width, f32 line_height,
                            f32 glyph_height, MenuGlyph* record);
// Returns the cell width.
f32 menu_glyph_push_centred(Menu* menu, const GlyphAtlasEntry* atlas, char c, MenuSpaces spaces, vec2 pen,
                            f32 cell_width, MenuGlyph* glyphs);

void menu_icon_push(Menu* menu, i32 code, vec2 position, f32 size, MenuGlyph* icons);
void menu_icon_set(i32 code, vec2 position, f32 size, MenuGlyph* record);
void menu_icon_set_code(i32 code, MenuGlyph* record);

// Textured quads from an image atlas entry: (u, v) at the top-left corner,
// (u + width, v + height) at the bottom-right.
void menu_tex_quad_push(Menu* menu, const MenuTexRect* atlas, u8 index, vec2 position, vec2 size,
                        MenuTexVertex* quads);
void menu_tex_quad_set(const MenuTexRect* atlas, u8 index, vec2 position, vec2 size, MenuTexVertex* quad);
void menu_tex_quad_set_uv(const MenuTexRect* atlas, u8 index, MenuTexVertex* quad);

// ---------------------------------------------------------------------------
// Text panel: the panel's lines centred on its origin, each cell of 20
// textured vertices (five quads tiling the cell: the glyph and four bands of
// plain background, v running from vmax at a quad's top to vmin at its
// bottom). Vertices holds 20 per character; at most 10 lines and 30
// characters are built, the rest is ignored. The reserved argument is unused.

void menu_text_panel_build(MenuTextPanel* panel, const GlyphAtlasEntry* atlas, const void* reserved,
                           MenuTexVertex* vertices);
// Appends one cell with top-left position at the panel's glyph count and
// grows the panel's box to take it in; does nothing once 30 cells are built.
void menu_draw_glyph(MenuTextPanel* panel, u8 c, vec2 position, vec2 size, const GlyphAtlasEntry* atlas,
                     const void* reserved, MenuTexVertex* vertices);

// ---------------------------------------------------------------------------
// Rendering and input

// Lays the menu out centred on its origin, zeroes the four counts and sets
// position, size and bounds; when both quads and icons are given it also
// draws the background (25 quads), parks the hover record at icon 0 and
// draws the tree. Reserved and the textured quad array are only passed down.
void menu_render(Menu* menu, const GlyphAtlasEntry* atlas, const f32* advances, const void* reserved,
                 MenuGlyph* glyphs, MenuVertex* quads, MenuGlyph* icons, MenuTexVertex* tex_quads);
// Draws a subtree: sets each drawn widget's rectangle and first records, its
// parts' rectangles and, for a shown widget, its records. A widget type
// above 10 is reported ("invalid widget type") and skipped.
void menu_node_draw(Menu* menu, MenuNode* node, const GlyphAtlasEntry* atlas, const f32* advances,
                    const void* reserved, MenuGlyph* glyphs, MenuVertex* quads, MenuGlyph* icons,
                    MenuTexVertex* tex_quads);
// The per-frame pass over the widget array, relying on the last menu_render
// of this menu into the same arrays: drops earlier highlights (quad count
// 25), re-parks the hover record, shows the hovered part (frame or
// highlight) and writes every shown widget's value into its records. Returns
// at once when quads or icons is null.
void menu_input(Menu* menu, MenuHover hover, const GlyphAtlasEntry* atlas, const f32* advances,
                const void* reserved, MenuGlyph* glyphs, MenuVertex* quads, MenuGlyph* icons);

// Parts a widget offers to the pointer: 2 for an icon pair, 1 for a text or
// icon button, a cycle button, a choice and a text field, the item count for
// an icon row or segments, 3 for a slider, 2 for a stepper, 0 otherwise.
u32 menu_widget_part_count(const MenuWidget* widget);
// The rectangle that input frames or highlights for the part, as the last
// drawing stored it; false when the widget has no such part.
bool menu_widget_part_rect(const MenuWidget* widget, i32 part, MenuRect* out);
