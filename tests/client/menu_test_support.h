// Test-only menu builder, tables and output arrays for the menu tests.
//
// The unit is 1.25, so measuring's glyph height 0.8 * unit and the menu's
// text size are exactly 1: an advance of 0.5 is half a unit of x. '2' (the
// text field's cell) and code 0 (padding records) have advances of their own
// so that a wrong character shows; 'I' (the slider's marker) has an atlas
// width of its own.
#pragma once

#include "client/qb_menu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace menu_test {

const f32 UNIT = 1.25f;
const f32 TEXT = 1.0f;
const f32 ADVANCE = 0.5f;
const f32 ADVANCE_TWO = 0.75f;
const f32 ADVANCE_ZERO = 0.25f;
const f32 ATLAS_WIDTH = 0.5f;
const f32 ATLAS_WIDTH_I = 0.25f;
const u8 SENTINEL = 0xA5;

inline const f32* advance_table()
{
    static const std::array<f32, 128> table = [] {
        std::array<f32, 128> t;
        t.fill(ADVANCE);
        t['2'] = ADVANCE_TWO;
        t[0] = ADVANCE_ZERO;
        return t;
    }();
    return table.data();
}

// Glyph boxes from the baseline up one glyph height; texture cells of a 16 x 8 grid.
inline const GlyphAtlasEntry* atlas_table()
{
    static const std::array<GlyphAtlasEntry, 128> table = [] {
        std::array<GlyphAtlasEntry, 128> t;
        for (u32 c = 0; c < 128; c++) {
            const f32 u = (f32)(c % 16) / 16.0f, v = (f32)(c / 16) / 8.0f;
            t[c] = {
                0.0f,           0.0f, c == 'I' ? ATLAS_WIDTH_I : ATLAS_WIDTH, 1.0f, u, v, u + 1.0f / 16.0f,
                v + 1.0f / 8.0f};
        }
        return t;
    }();
    return table.data();
}

struct NodeOpts {
    u8 fit_width = 1, fit_height = 1;
    u8 align_x = MENU_ALIGN_START, align_y = MENU_ALIGN_START;
    f32 padding = 0.0f, gap = 0.0f;
    f32 width = 0.0f, height = 0.0f;
};

// Widgets in one array that never moves; node arrays that never move.
class TestMenu {
  public:
    explicit TestMenu(u8 id = 0)
    {
        widgets_.reserve(64);
        menu = {};
        menu.id = id;
        menu.unit = UNIT;
        menu.text_size = TEXT;
    }
    TestMenu(const TestMenu&) = delete;
    TestMenu& operator=(const TestMenu&) = delete;

    MenuWidget& widget(u8 type, u8 state = MENU_SHOWN, const char* label = "")
    {
        EXPECT_LT(widgets_.size(), widgets_.capacity());
        widgets_.emplace_back();
        MenuWidget& w = widgets_.back();
        memset(&w, 0, sizeof(w));
        w.type = type;
        w.state = state;
        strcpy(w.label, label);
        w.label_length = strlen(label);
        if (type == MENU_TEXT_BLOCK)
            w.text_block.scale = 1.0f;
        menu.widgets = widgets_.data();
        menu.widget_count = widgets_.size();
        return w;
    }

    MenuNode leaf(MenuWidget& w, NodeOpts o = {})
    {
        MenuNode n = node(MENU_LEAF, o);
        n.widget = &w;
        return n;
    }
    MenuNode row(std::vector<MenuNode> children, NodeOpts o = {})
    {
        return parent(MENU_ROW, std::move(children), o);
    }
    MenuNode column(std::vector<MenuNode> children, NodeOpts o = {})
    {
        return parent(MENU_COLUMN, std::move(children), o);
    }
    MenuNode parent(u8 kind, std::vector<MenuNode> children, NodeOpts o)
    {
        MenuNode n = node(kind, o);
        arrays_.push_back(std::move(children));
        n.children = arrays_.back().data();
        n.child_count = (u8)arrays_.back().size();
        return n;
    }
    void set_root(MenuNode root)
    {
        root_ = root;
        menu.root = &root_;
    }
    MenuNode& root()
    {
        return root_;
    }
    // The n-th child of the root.
    MenuNode& child(u32 n)
    {
        return root_.children[n];
    }

    Menu menu;

  private:
    static MenuNode node(u8 kind, const NodeOpts& o)
    {
        MenuNode n;
        memset(&n, 0, sizeof(n));
        n.kind = kind;
        n.fit_width = o.fit_width;
        n.fit_height = o.fit_height;
        n.align_x = o.align_x;
        n.align_y = o.align_y;
        n.padding = o.padding;
        n.gap = o.gap;
        n.width = o.width;
        n.height = o.height;
        return n;
    }

    std::vector<MenuWidget> widgets_;
    std::deque<std::vector<MenuNode>> arrays_;
    MenuNode root_;
};

// The four output arrays, filled with a sentinel byte so that every byte the
// library writes, and every byte it must not, can be seen.
template <typename T>
std::vector<T> sentinel_array(size_t n)
{
    std::vector<T> v(n);
    memset((void*)v.data(), SENTINEL, n * sizeof(T));
    return v;
}

inline bool untouched(const void* p, size_t n)
{
    const u8* b = (const u8*)p;
    for (size_t i = 0; i < n; i++) {
        if (b[i] != SENTINEL)
            return false;
    }
    return true;
}

struct Output {
    std::vector<MenuGlyph> glyphs = sentinel_array<MenuGlyph>(256);
    std::vector<MenuVertex> quads = sentinel_array<MenuVertex>(4 * 25 * 8);
    std::vector<MenuGlyph> icons = sentinel_array<MenuGlyph>(64);
    std::vector<MenuTexVertex> tex = sentinel_array<MenuTexVertex>(16);

    void render(Menu& m)
    {
        menu_render(&m, atlas_table(), advance_table(), nullptr, glyphs.data(), quads.data(), icons.data(),
                    tex.data());
    }
    void input(Menu& m, MenuHover hover = {0, -1, -1})
    {
        menu_input(&m, hover, atlas_table(), advance_table(), nullptr, glyphs.data(), quads.data(),
                   icons.data());
    }
    // The spare bytes of every glyph and icon record are never written, nor
    // anything past the counts.
    void expect_only_counted_records_written(const Menu& m) const
    {
        for (const auto* records : {&glyphs, &icons}) {
            for (const MenuGlyph& g : *records) {
                EXPECT_TRUE(untouched(g.spare0, sizeof(g.spare0)));
                EXPECT_TRUE(untouched(g.spare1, sizeof(g.spare1)));
            }
        }
        EXPECT_TRUE(
            untouched(glyphs.data() + m.glyph_count, (glyphs.size() - m.glyph_count) * sizeof(MenuGlyph)));
        EXPECT_TRUE(
            untouched(icons.data() + m.icon_count, (icons.size() - m.icon_count) * sizeof(MenuGlyph)));
        EXPECT_TRUE(untouched(quads.data() + 4 * m.quad_count,
                              (quads.size() - 4 * m.quad_count) * sizeof(MenuVertex)));
        EXPECT_TRUE(untouched(tex.data(), tex.size() * sizeof(MenuTexVertex)));
    }
};

// A glyph or icon record's written fields.
struct Record {
    f32 x, y, size;
    i32 code;
};

inline void expect_record(const MenuGlyph& g, Record r)
{
    EXPECT_FLOAT_EQ(g.x, r.x);
    EXPECT_FLOAT_EQ(g.y, r.y);
    EXPECT_FLOAT_EQ(g.size, r.size);
    EXPECT_EQ(g.code, r.code);
}

inline void expect_rect(const MenuRect& got, f32 x, f32 y, f32 w, f32 h)
{
    EXPECT_FLOAT_EQ(got.position.x, x);
    EXPECT_FLOAT_EQ(got.position.y, y);
    EXPECT_FLOAT_EQ(got.size.x, w);
    EXPECT_FLOAT_EQ(got.size.y, h);
}

// The y of a glyph record of text size on a line whose top is line_y.
inline f32 glyph_y(f32 line_y)
{
    return line_y - ((UNIT - TEXT) / 2.0f + TEXT);
}

} // namespace menu_test
