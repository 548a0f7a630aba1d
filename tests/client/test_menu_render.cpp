// Widget drawing and the input pass, type by type. Every widget stands alone
// in a column 20 wide, so its leaf is stretched to X = -10, NW = 20, with
// padding P = 0.5 and gap G = 0.25; its label, when it has one, is "ab"
// (L = 1). Unit u = 1.25 and text size t = 1.
#include "client/menu_test_support.h"

#include <algorithm>
#include <functional>

using namespace menu_test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// RIGHT is X + NW, so an expected place can be measured from either end of the leaf. The lengths
// are sums of binary fractions and so exact in f32, which is why some of the tests can compare
// with EXPECT_EQ instead of a tolerance.
const f32 X = -10.0f, NW = 20.0f, RIGHT = 10.0f, P = 0.5f, G = 0.25f, L = 1.0f, U = UNIT;

// Holds a one-leaf menu together with the arrays it is drawn into. A test constructs it, may still
// change the widget, calls render, and then calls input as often as it likes; input relies on the
// rectangles and record indices that render stored in the widget. Y is 0 until render has run, so
// expectations that use it must come after.
struct OneWidget {
    TestMenu t;
    MenuWidget* w;
    Output out;
    f32 Y = 0.0f;

    // The fill callback runs before the leaf is built. A test may also edit the widget afterwards,
    // as the text block and the narrow icon pair do, as long as it does so before render, because
    // that is when the layout picks up the change.
    OneWidget(u8 type, bool label, u8 align, const std::function<void(MenuWidget&)>& fill = {},
              u8 state = MENU_SHOWN)
    {
        w = &t.widget(type, state, label ? "ab" : "");
        if (fill)
            fill(*w);
        // The column's width is fixed instead of fitted, so the leaf is wider than the widget's
        // parts and the alignment has spare room to distribute. With a fitted width the four
        // alignments would mostly give the same places.
        t.set_root(t.column({t.leaf(*w, {.align_x = align, .padding = P, .gap = G})},
                            {.fit_width = 0, .width = NW}));
    }
    void render()
    {
        out.render(t.menu);
        // The layout decides the leaf's top edge, so it can be read only after rendering. Heights
        // are subtracted from it: a rectangle at Y with height U covers Y down to Y - U.
        Y = t.child(0).position.y;
    }
    // A hover is a menu, a widget and a part. The default names this menu but has -1 for the other
    // two, so nothing is lit and the pass just writes the values.
    void input(MenuHover hover = {0, -1, -1})
    {
        out.input(t.menu, hover);
    }
    void hover_part(i8 part)
    {
        input({0, 0, part});
    }
    // The index counts from the start of the menu's glyph array. A label "ab" takes records 0 and
    // 1, so the parts of a labelled widget begin at 2 and those of an unlabelled one at 0.
    const MenuGlyph& glyph(u64 i) const
    {
        return out.glyphs[i];
    }
    // Record 0 belongs to the hover frame, so the widget's own icons begin at 1.
    const MenuGlyph& icon(u64 i) const
    {
        return out.icons[i];
    }
};

// The records of a label run "ab" from x on the line at y.
void expect_label(const OneWidget& o, u64 first, f32 x, f32 y)
{
    expect_record(o.glyph(first), {x, glyph_y(y), TEXT, 'a'});
    expect_record(o.glyph(first + 1), {x + ADVANCE, glyph_y(y), TEXT, 'b'});
}

// A record centred in a cell of the given width.
Record centred(f32 cell_x, f32 cell, f32 line_y, i32 code)
{
    // Centring goes by the width of the drawn glyph, not by its advance. 'I' has a width of its
    // own, and using the common one would put the slider's marker off centre.
    const f32 width = code == 'I' ? ATLAS_WIDTH_I : ATLAS_WIDTH;
    return {cell_x + cell / 2.0f - width * TEXT / 2.0f, glyph_y(line_y), TEXT, code};
}

void expect_frame(const OneWidget& o, const MenuRect& r)
{
    // The frame is an icon whose size is the rectangle's height. A labelled icon button stretched
    // to 20 by 1.25 therefore still expects 1.25 here.
    expect_record(o.icon(0), {r.position.x, r.position.y, r.size.y, MENU_ICON_FRAME});
    // A frame adds no quads: the 25 are the background's, one rounded rectangle.
    EXPECT_EQ(o.t.menu.quad_count, 25u);
}

// The highlight: a rounded rectangle of radius u/4 widened by half of it.
void expect_highlight(const OneWidget& o, const MenuRect& r, u64 quad = 25)
{
    // The highlight's 25 quads must have been appended before their vertices are read. ASSERT
    // leaves this helper only; the calling test goes on.
    ASSERT_GE(o.t.menu.quad_count, quad + 25);
    const MenuVertex& top = o.out.quads[4 * quad]; // the top strip's first corner
    // The left edge moves out by u/8 and the top strip starts one radius, u/4, further in. For a
    // rectangle at x = -10 that is -10 - 0.15625 + 0.3125 = -9.84375.
    EXPECT_FLOAT_EQ(top.x, r.position.x - U / 8.0f + U / 4.0f);
    EXPECT_FLOAT_EQ(top.y, r.position.y);
    // With four vertices to a quad, offset 11 is the last corner of the third quad. For the usual
    // quad 25 it is vertex 111.
    const MenuVertex& centre_bottom_right = o.out.quads[4 * quad + 11];
    EXPECT_FLOAT_EQ(centre_bottom_right.x, r.position.x + r.size.x + U / 8.0f - U / 4.0f);
    EXPECT_FLOAT_EQ(centre_bottom_right.y, r.position.y - r.size.y + U / 4.0f);
    EXPECT_EQ(top.r, 1.0f);
    EXPECT_EQ(top.a, 0.5f);
    // A part is shown by a highlight or by a frame, not both, so the frame's record must still be
    // parked out of view.
    expect_record(o.icon(0), {-99.0f, -99.0f, 0.0f, MENU_ICON_BACKGROUND});
}

// The lengths 1, 3 and 2 put the longest item in the middle, so code that measured just the first
// or the last item would fail. Item 1 is selected while render writes item 0, which makes the two
// passes tell apart.
void fill_choice(MenuWidget& w)
{
    w.choice.item_count = 3;
    w.choice.items[0] = "x";
    w.choice.items[1] = "yyy";
    w.choice.items[2] = "zz";
    w.choice.selected = 1;
}

void fill_icon_row(MenuWidget& w)
{
    w.icon_row.item_count = 3;
    // State 2 is shown, 1 is placed and 0 is hidden. The middle item gets a rectangle and takes up
    // room, but its icon 8 must not appear among the records.
    const u8 icons[3] = {7, 8, 9}, states[3] = {2, 1, 2};
    memcpy(w.icon_row.icons, icons, 3);
    memcpy(w.icon_row.item_states, states, 3);
}

void fill_segments(MenuWidget& w)
{
    // The texts are 0.5, 1 and 0.5 wide. The placed middle one is the widest, so leaving it out of
    // the layout would visibly shift the last item.
    w.segments.item_count = 3;
    w.segments.items[0] = "a";
    w.segments.items[1] = "bb";
    w.segments.items[2] = "c";
    const u8 states[3] = {2, 1, 2};
    memcpy(w.segments.item_states, states, 3);
    w.segments.selected = 2;
}

void fill_slider(MenuWidget& w)
{
    // Clearing the whole slider first is what gives it a minimum of 0. A maximum of 10 reserves
    // two digit records and the value 5 fills one, so input has to write a blank as well.
    w.slider = {};
    w.slider.maximum = 10;
    w.slider.value = 5;
}

void fill_stepper(MenuWidget& w)
{
    // The maximum, not the value, decides how many digits are reserved: 100 gives three records,
    // of which the value 7 leaves two blank.
    w.stepper.maximum = 100;
    w.stepper.value = 7;
}

void fill_tall_stepper(MenuWidget& w)
{
    w.stepper.maximum = 9;
    w.stepper.value = 3;
}

void fill_text_field(MenuWidget& w)
{
    // The capacity exceeds the text's length, so two of the four records stay empty and show where
    // input puts unused ones.
    w.text_field.capacity = 4;
    w.text_field.text_length = 2;
    strcpy(w.text_field.text, "ab");
}

} // namespace

// ---------------------------------------------------------------------------
// Rendering as a whole

TEST(MenuRender, BackgroundParkedHoverRecordAndBounds)
{
    OneWidget o(MENU_CYCLE_BUTTON, false, MENU_ALIGN_START);
    o.render();
    const Menu& m = o.t.menu;
    EXPECT_EQ(m.position.x, -10.0f);
    EXPECT_EQ(m.position.y, 0.625f);
    EXPECT_EQ(m.size.x, 20.0f);
    EXPECT_EQ(m.size.y, 1.25f);
    // The bounds are the menu grown by two units, 2.5, on all four sides: x is -10 - 2.5, y is
    // 0.625 + 2.5, the width is 20 + 5 and the height 1.25 + 5.
    EXPECT_FLOAT_EQ(m.bounds.x, -12.5f);
    EXPECT_FLOAT_EQ(m.bounds.y, 3.125f);
    EXPECT_FLOAT_EQ(m.bounds.z, 25.0f);
    EXPECT_FLOAT_EQ(m.bounds.w, 6.25f);
    EXPECT_EQ(m.quad_count, 25u);
    // The background: radius u/2, the menu's colour.
    const MenuVertex& corner = o.out.quads[20];
    // Vertex 20 is the first corner of the sixth quad. It lies on the left edge, one radius of
    // 0.625 below the top at 0.625, hence y = 0.
    EXPECT_EQ(corner.x, -10.0f);
    EXPECT_FLOAT_EQ(corner.y, 0.625f - 0.625f);
    EXPECT_FLOAT_EQ(corner.r, 193.0f / 255.0f);
    EXPECT_FLOAT_EQ(corner.g, 69.0f / 255.0f);
    EXPECT_FLOAT_EQ(corner.b, 173.0f / 255.0f);
    EXPECT_FLOAT_EQ(corner.a, 0.8f);
    expect_record(o.icon(0), {-99.0f, -99.0f, 0.0f, MENU_ICON_BACKGROUND});
    // A widget's first records and rectangle.
    EXPECT_EQ(o.w->first_icon, 1u);
    // The widget starts after what the menu itself has written: 25 background quads of four
    // vertices make 100, and the hover record makes the first icon 1.
    EXPECT_EQ(o.w->first_vertex, 100u);
    EXPECT_EQ(o.w->first_glyph, 0u);
    EXPECT_EQ(o.w->first_tex_vertex, 0u);
    expect_rect(o.w->rect, -10.0f, 0.625f, 20.0f, 1.25f);
    o.out.expect_only_counted_records_written(m);
}

TEST(MenuRender, WithoutQuadsItOnlyLaysOut)
{
    // One round passes no quads and the other no icons; either one missing is enough to stop the
    // drawing.
    for (int missing = 0; missing < 2; missing++) {
        OneWidget o(MENU_SLIDER, true, MENU_ALIGN_START, fill_slider);
        // The counts start at a wrong value, so the zeros expected below prove that render resets
        // them even when it draws nothing.
        o.t.menu.glyph_count = o.t.menu.quad_count = o.t.menu.icon_count = o.t.menu.tex_quad_count = 9;
        menu_render(&o.t.menu, atlas_table(), advance_table(), nullptr, o.out.glyphs.data(),
                    missing == 0 ? nullptr : o.out.quads.data(), missing == 1 ? nullptr : o.out.icons.data(),
                    o.out.tex.data());
        const Menu& m = o.t.menu;
        EXPECT_EQ(m.glyph_count + m.quad_count + m.icon_count + m.tex_quad_count, 0u);
        // The layout has still run, so a caller can measure a menu without giving it all its
        // arrays.
        EXPECT_EQ(m.size.x, 20.0f);
        EXPECT_FLOAT_EQ(m.bounds.z, 25.0f);
        EXPECT_TRUE(untouched(o.out.glyphs.data(), o.out.glyphs.size() * sizeof(MenuGlyph)));
        EXPECT_TRUE(untouched(o.out.icons.data(), o.out.icons.size() * sizeof(MenuGlyph)));
        EXPECT_TRUE(untouched(o.out.quads.data(), o.out.quads.size() * sizeof(MenuVertex)));
        // Input without the arrays returns at once.
        menu_input(&o.t.menu, {0, 0, 0}, atlas_table(), advance_table(), nullptr, o.out.glyphs.data(),
                   missing == 0 ? nullptr : o.out.quads.data(), missing == 1 ? nullptr : o.out.icons.data());
        EXPECT_EQ(o.t.menu.quad_count, 0u);
        EXPECT_TRUE(untouched(o.out.glyphs.data(), o.out.glyphs.size() * sizeof(MenuGlyph)));
    }
}

TEST(MenuRender, UnknownWidgetTypeIsReportedInEachPass)
{
    OneWidget o(11, true, MENU_ALIGN_START);
    CaptureStdout();
    o.render();
    // The whole text is compared, including the number in it, so changing the message in the menu
    // code means changing it here too. The label is not drawn either, as the zero glyph count
    // shows.
    EXPECT_EQ(GetCapturedStdout(), "error: (qb_menu:1620) invalid widget type\n");
    EXPECT_EQ(o.t.menu.glyph_count, 0u);
    EXPECT_EQ(o.t.menu.icon_count, 1u);
    // The layout still gives the widget a rectangle of full width and one unit's height, so its
    // neighbours would keep their places.
    expect_rect(o.w->rect, X, o.Y, NW, U);
    CaptureStdout();
    o.input({0, 0, 0});
    EXPECT_EQ(GetCapturedStdout(), "error: (qb_menu:1930) invalid widget type\n");
    EXPECT_EQ(o.t.menu.quad_count, 25u);
    o.out.expect_only_counted_records_written(o.t.menu);
}

TEST(MenuInput, ReplacesEarlierHighlightsAndReparks)
{
    OneWidget o(MENU_CHOICE, false, MENU_ALIGN_START, fill_choice);
    o.render();
    o.hover_part(0);
    EXPECT_EQ(o.t.menu.quad_count, 50u);
    // Hovering twice without rendering in between must give 50 quads again, not 75: the pass
    // starts over after the background's 25 instead of appending to its last result.
    o.hover_part(0);
    EXPECT_EQ(o.t.menu.quad_count, 50u);
    o.input();
    EXPECT_EQ(o.t.menu.quad_count, 25u);
    // A frame is taken back too.
    OneWidget s(MENU_STEPPER, false, MENU_ALIGN_START, fill_stepper);
    // A second widget type is needed because the choice is lit by quads while the stepper is
    // framed through icon record 0, and the two are taken back in different ways.
    s.render();
    s.hover_part(1);
    expect_frame(s, s.w->stepper.more);
    s.input();
    expect_record(s.icon(0), {-99.0f, -99.0f, 0.0f, MENU_ICON_BACKGROUND});
}

// Another menu's hover shows nothing here, but every value is still written
// and a focused text field stays lit.
TEST(MenuInput, HoverOfAnotherMenu)
{
    TestMenu t(3);
    MenuWidget& field = t.widget(MENU_TEXT_FIELD);
    fill_text_field(field);
    // Focus lights the field without any hover, which is why 25 quads remain beyond the background
    // below.
    field.text_field.focused = 1;
    MenuWidget& stepper = t.widget(MENU_STEPPER);
    fill_stepper(stepper);
    t.set_root(t.column({t.leaf(field), t.leaf(stepper)}));
    Output out;
    out.render(t.menu);
    // Widget 1 and part 0 do exist here, as the stepper's "<". Only the menu, 4 instead of 3,
    // keeps the frame away.
    out.input(t.menu, {4, 1, 0});
    EXPECT_EQ(t.menu.quad_count, 50u); // the focused field only
    expect_record(out.icons[0], {-99.0f, -99.0f, 0.0f, MENU_ICON_BACKGROUND});
    // Values end in the last of their reserved records: the 7 in the third of three digits, the
    // 'b' in the fourth of the field's four records.
    EXPECT_EQ(out.glyphs[stepper.stepper.first_digit + 2].code, '7');
    EXPECT_EQ(out.glyphs[field.text_field.first_glyph + 3].code, 'b');
    // The same hover in this menu frames the stepper's "<".
    out.input(t.menu, {3, 1, 0});
    EXPECT_EQ(out.icons[0].code, MENU_ICON_FRAME);
    EXPECT_EQ(out.icons[0].x, stepper.stepper.less.position.x);
}

// ---------------------------------------------------------------------------
// Types

TEST(MenuTextBlock, PlacedByAlignmentAtItsScale)
{
    const auto fill = [](MenuWidget& w) {
        // The first number is the text's scale and the second the space above it, both visible in
        // the positions below. Together with the third they make the height: 2 + 0.5 + 0.25 = 2.75
        // units.
        w.text_block = {2.0f, 0.5f, 0.25f};
    };
    const f32 width = 2.0f * 1.5f; // "a b" at scale 2
    // For a width of 3 the starts are -10, -1.5, 7 and -1.5. Spread has a single part to place and
    // so centres it.
    const f32 xs[4] = {X, X + (NW - width) / 2.0f, RIGHT - width, X + (NW - width) / 2.0f};
    for (u8 align = 0; align < 4; align++) {
        SCOPED_TRACE((int)align);
        OneWidget o(MENU_TEXT_BLOCK, false, align, fill);
        // The fixture can set just "ab" or nothing, so the text is replaced before render. The
        // length is stored separately and must be changed with it.
        strcpy(o.w->label, "a b");
        o.w->label_length = 3;
        o.render();
        EXPECT_FLOAT_EQ(o.t.child(0).height, 2.75f * U);
        // The space moves the pen but gets no record, so three characters make two glyphs.
        ASSERT_EQ(o.t.menu.glyph_count, 2u);
        const f32 pen_y = o.Y - 0.5f * U;
        // A glyph of size 2 is centred in a line of 2.5: 0.25 is left above it, and its record
        // lies 0.25 + 2 = 2.25 below the pen.
        const f32 y = pen_y - ((2.0f * U - 2.0f) / 2.0f + 2.0f);
        expect_record(o.glyph(0), {xs[align], y, 2.0f, 'a'});
        expect_record(o.glyph(1), {xs[align] + 2.0f, y, 2.0f, 'b'}); // the space advances 0.5 * 2
        o.input({0, 0, 0});
        EXPECT_EQ(o.t.menu.quad_count, 25u);
        EXPECT_EQ(o.icon(0).code, MENU_ICON_BACKGROUND);
    }
}

TEST(MenuIconPair, IconsAtTheRightEnd)
{
    struct Case {
        bool label;
        u8 align;
        f32 control_x; // the control rectangle reaches the node's right edge
    };
    // The label, the gap, one unit and the padding come to 1 + 0.25 + 1.25 + 0.5 = 3. This is the
    // room needed from the label's start to the right edge.
    const f32 whole = L + G + U + P;
    // Alignment moves the label but not the icons, which stay at 8.25 and 8.75. Without a label
    // the control begins at the first icon; with one it begins at the label, so a centred label
    // gives -0.5.
    const Case cases[] = {
        {false, 0, RIGHT - (U + P)},
        {false, 1, RIGHT - (U + P)},
        {false, 2, RIGHT - (U + P)},
        {false, 3, RIGHT - (U + P)},
        {true, 0, X},
        {true, 1, X + (NW - L) / 2.0f},
        {true, 2, RIGHT - whole},
        {true, 3, X},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << (int)c.align);
        OneWidget o(MENU_ICON_PAIR, c.label, c.align, [](MenuWidget& w) {
            w.icon_pair.icon_a = 5;
            w.icon_pair.icon_b = 6;
        });
        o.render();
        const MenuIconPair& ip = o.w->icon_pair;
        expect_rect(ip.control, c.control_x, o.Y, RIGHT - c.control_x, U);
        expect_rect(ip.icon_a_rect, RIGHT - U - P, o.Y, U / 2, U / 2);
        expect_rect(ip.icon_b_rect, RIGHT - U, o.Y, U / 2, U / 2);
        EXPECT_EQ(ip.first_icon, 1u);
        ASSERT_EQ(o.t.menu.icon_count, 3u);
        expect_record(o.icon(1), {RIGHT - U - P, o.Y, U / 2, 5});
        expect_record(o.icon(2), {RIGHT - U, o.Y, U / 2, 6});
        EXPECT_EQ(o.t.menu.glyph_count, c.label ? 2u : 0u);
        if (c.label)
            expect_label(o, 0, c.control_x, o.Y);
        o.hover_part(1);
        expect_frame(o, ip.icon_b_rect);
    }
    // Centred, the label keeps clear of the icons.
    OneWidget narrow(MENU_ICON_PAIR, true, MENU_ALIGN_CENTRE);
    // In a column 3 wide, from -1.5 to 1.5, a centred label would start at -0.5 and run towards
    // the icons. It is held back to the right edge less 3, which is -1.5.
    narrow.t.root().width = 3.0f;
    narrow.render();
    EXPECT_FLOAT_EQ(narrow.w->icon_pair.control.position.x, -1.5f + 3.0f - whole);
}

TEST(MenuButton, TextButtonIsItsLabelPlacedAlone)
{
    // With nothing but a label one unit wide, the starts are -10, -0.5, 9 and -0.5.
    const f32 xs[4] = {X, X + (NW - L) / 2.0f, RIGHT - L, X + (NW - L) / 2.0f};
    for (u8 align = 0; align < 4; align++) {
        SCOPED_TRACE((int)align);
        OneWidget o(MENU_BUTTON, true, align);
        o.render();
        expect_rect(o.w->button.control, xs[align], o.Y, L, U);
        expect_rect(o.w->button.hover, xs[align], o.Y, L, U);
        EXPECT_EQ(o.w->button.first_record, 0u);
        ASSERT_EQ(o.t.menu.glyph_count, 2u);
        expect_label(o, 0, xs[align], o.Y);
        o.hover_part(0);
        // A button without an icon is highlighted; one with an icon gets a frame instead, as the
        // next test shows.
        expect_highlight(o, o.w->button.hover);
    }
}

// Icon buttons and cycle buttons are placed alike: without a label the
// spread alignment centres them.
TEST(MenuButton, IconButtonsAndCycleButtons)
{
    struct Case {
        bool label;
        u8 align;
        f32 control_x, control_w, icon_x;
    };
    const f32 whole = L + G + U;
    // Inside this test the name hides the helper function of the same name. Its value is -10 +
    // 9.375 = -0.625.
    const f32 centred = X + (NW - U) / 2.0f;
    // A label and an icon together are 2.5 wide and move as one block, except under spread, where
    // the label goes to the start and the icon to the right end. The control then covers the whole
    // 20, gap included.
    const Case cases[] = {
        {false, 0, X, U, X},
        {false, 1, centred, U, centred},
        {false, 2, RIGHT - U, U, RIGHT - U},
        {false, 3, centred, U, centred},
        {true, 0, X, whole, X + L + G},
        {true, 1, X + (NW - whole) / 2.0f, whole, X + (NW - whole) / 2.0f + L + G},
        {true, 2, RIGHT - whole, whole, RIGHT - U},
        {true, 3, X, NW, RIGHT - U},
    };
    for (u8 type : {MENU_BUTTON, MENU_CYCLE_BUTTON}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (int)type << " " << c.label << " " << (int)c.align);
            OneWidget o(type, c.label, c.align, [](MenuWidget& w) {
                if (w.type == MENU_BUTTON) {
                    w.button.item_count = 2;
                    w.button.icon = 9;
                } else {
                    const u8 icons[7] = {3, 4, 5, 0, 0, 0, 0};
                    memcpy(w.cycle.icons, icons, 7);
                    // Item 2 is current, but render writes the first icon, 3. The 5 expected after
                    // input shows that choosing the current icon is the input pass's work.
                    w.cycle.current = 2;
                }
            });
            o.render();
            const bool button = type == MENU_BUTTON;
            const MenuRect& control = button ? o.w->button.control : o.w->cycle.control;
            const MenuRect& hover = button ? o.w->button.hover : o.w->cycle.hover;
            expect_rect(control, c.control_x, o.Y, c.control_w, U);
            expect_rect(hover, c.control_x, o.Y, c.control_w, U);
            EXPECT_EQ(button ? o.w->button.first_record : o.w->cycle.icon_record, 1u);
            ASSERT_EQ(o.t.menu.icon_count, 2u);
            expect_record(o.icon(1), {c.icon_x, o.Y, U, button ? 9 : 3});
            if (c.label)
                expect_label(o, 0, c.control_x, o.Y);
            // The icon is changed after render and without laying out again. Input rewrites the
            // code in the record, so a button can change its icon between renders.
            if (button)
                o.w->button.icon = 12;
            o.hover_part(0);
            EXPECT_EQ(o.icon(1).code, button ? 12 : 5);
            // An icon button is framed; a cycle button with a label is highlighted.
            if (!button && c.label)
                expect_highlight(o, hover);
            else
                expect_frame(o, hover);
        }
    }
}

TEST(MenuButton, MoreThanTwoItemsDrawNothing)
{
    OneWidget o(MENU_BUTTON, true, MENU_ALIGN_START, [](MenuWidget& w) { w.button.item_count = 3; });
    o.render();
    EXPECT_EQ(o.t.menu.glyph_count, 0u);
    EXPECT_EQ(o.t.menu.icon_count, 1u);
    // The widget keeps its place in the layout although none of it is drawn, and part 0 then has
    // nothing to light.
    expect_rect(o.w->rect, X, o.Y, NW, U);
    o.hover_part(0);
    EXPECT_EQ(o.t.menu.quad_count, 25u);
    EXPECT_EQ(o.icon(0).code, MENU_ICON_BACKGROUND);
    o.out.expect_only_counted_records_written(o.t.menu);
}

TEST(MenuChoice, ReservesTheLongestItemAndWritesTheSelectedOneRightAligned)
{
    for (bool label : {false, true}) {
        SCOPED_TRACE(label);
        OneWidget o(MENU_CHOICE, label, MENU_ALIGN_SPREAD, fill_choice);
        o.render();
        const MenuChoice& c = o.w->choice;
        // Spread without a label centres the control; with one the parts end at the right.
        const f32 start = label ? RIGHT - 1.5f : X + (NW - 1.5f) / 2.0f;
        // Without a label the control is just the 1.5 of the longest item, starting at -0.75. With
        // one it covers the leaf from the label to the right end.
        expect_rect(c.control, label ? X : start, o.Y, label ? NW : 1.5f, U);
        expect_rect(c.hover, label ? X : start, o.Y, label ? NW : 1.5f, U);
        const u64 first = label ? 2 : 0;
        EXPECT_EQ(c.first_glyph, first);
        // Three records are reserved for "yyy" whichever item is selected, so a change of
        // selection needs no new layout.
        ASSERT_EQ(o.t.menu.glyph_count, first + 3);
        const f32 y = glyph_y(o.Y);
        // Item 0, then code-0 records to the longest length.
        expect_record(o.glyph(first), {start, y, TEXT, 'x'});
        // An empty record still steps the pen, by the advance of code 0, so the second one lies
        // ADVANCE_ZERO beyond the first.
        expect_record(o.glyph(first + 1), {start + ADVANCE, y, TEXT, 0});
        expect_record(o.glyph(first + 2), {start + ADVANCE + ADVANCE_ZERO, y, TEXT, 0});

        struct Selected {
            u8 s;
            Record r[3];
        };
        const f32 right = c.hover.position.x + c.hover.size.x;
        // The text fills the last records and ends at the right edge; unused records come first
        // and step rightwards from that edge. For "zz" record 0 is empty at the edge, and the two
        // letters start 1.0 and 0.5 before it.
        const Selected selections[] = {
            {1, {{right - 1.5f, y, TEXT, 'y'}, {right - 1.0f, y, TEXT, 'y'}, {right - 0.5f, y, TEXT, 'y'}}},
            {2, {{right, y, TEXT, 0}, {right - 1.0f, y, TEXT, 'z'}, {right - 0.5f, y, TEXT, 'z'}}},
            {0, {{right, y, TEXT, 0}, {right + ADVANCE_ZERO, y, TEXT, 0}, {right - 0.5f, y, TEXT, 'x'}}},
        };
        // Render is not repeated between the selections. Going from "yyy" to "zz" shows that input
        // also clears the record the shorter text no longer needs.
        for (const Selected& s : selections) {
            o.w->choice.selected = s.s;
            o.hover_part(0);
            for (int i = 0; i < 3; i++)
                expect_record(o.glyph(first + i), s.r[i]);
            expect_highlight(o, c.hover);
        }
    }
}

TEST(MenuChoice, ItemTextsOfSixCharacters)
{
    OneWidget o(MENU_CHOICE, false, MENU_ALIGN_START, [](MenuWidget& w) {
        w.choice.item_count = 2;
        w.choice.items[0] = "abcdef";
        w.choice.items[1] = "ab";
        w.choice.selected = 1;
    });
    o.render();
    o.input();
    // Six characters at 0.5 each reserve 3 units, so "ab" takes records 4 and 5 while 0 to 3 are
    // left empty.
    const f32 right = X + 3.0f, y = glyph_y(o.Y);
    expect_record(o.glyph(4), {right - 1.0f, y, TEXT, 'a'});
    expect_record(o.glyph(5), {right - 0.5f, y, TEXT, 'b'});
    for (int i = 0; i < 4; i++)
        expect_record(o.glyph(i), {right + i * ADVANCE_ZERO, y, TEXT, 0});
}

TEST(MenuChoice, NullItemsAreEmpty)
{
    OneWidget o(MENU_CHOICE, false, MENU_ALIGN_START, [](MenuWidget& w) {
        w.choice.item_count = 2;
        w.choice.items[0] = nullptr;
        w.choice.items[1] = "ab";
    });
    o.render();
    // The null item counts as length 0, and "ab" alone sets the two reserved records. Both have
    // code 0 at first because render writes item 0.
    ASSERT_EQ(o.t.menu.glyph_count, 2u);
    EXPECT_EQ(o.glyph(0).code, 0);
    EXPECT_EQ(o.glyph(1).code, 0);
    o.input();
    EXPECT_EQ(o.glyph(0).code, 0);
    // Item 0 is still the selected one, so its first unused record goes to the right edge, two
    // characters from the start.
    EXPECT_FLOAT_EQ(o.glyph(0).x, X + 1.0f);
}

TEST(MenuIconRow, ItemsByAlignment)
{
    struct Case {
        bool label;
        u8 align;
        f32 control_x, control_w, selection_x, item_x[3];
    };
    const f32 cw = 3 * (U + P) - P; // 4.75: all three items are placed
    const f32 from_end = RIGHT - 3 * (U + P) + P;
    // Spread divides what three icons leave over between the two gaps: 1.25 + (20 - 3.75) / 2 =
    // 9.375. The items land at -10, -0.625 and 8.75, and the last one ends exactly at 10.
    const f32 spread = U + (NW - 3 * U) / 2.0f;
    const f32 c0 = X + (NW - cw) / 2.0f;
    const f32 lc = X + (NW - (L + G + cw)) / 2.0f;
    // With a label, spread keeps the items 1.75 apart and sends them to the right end as a block;
    // they are spread out only when there is no label. The label and its gap shift the items by
    // 1.25 in the other labelled rows.
    const Case cases[] = {
        {false, 0, X, cw, X, {X, X + 1.75f, X + 3.5f}},
        {false, 1, c0, cw, c0, {c0, c0 + 1.75f, c0 + 3.5f}},
        {false, 2, RIGHT - cw, cw, RIGHT - cw, {from_end, from_end + 1.75f, from_end + 3.5f}},
        {false, 3, X, NW, X, {X, X + spread, X + 2 * spread}},
        {true, 0, X, L + G + cw, X + 1.25f, {X + 1.25f, X + 3.0f, X + 4.75f}},
        {true, 1, lc, L + G + cw, lc + 1.25f, {lc + 1.25f, lc + 3.0f, lc + 4.75f}},
        {true,
         2,
         RIGHT - (L + G + cw),
         L + G + cw,
         RIGHT - cw,
         {from_end, from_end + 1.75f, from_end + 3.5f}},
        {true, 3, X, NW, RIGHT - cw, {from_end, from_end + 1.75f, from_end + 3.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << (int)c.align);
        OneWidget o(MENU_ICON_ROW, c.label, c.align, fill_icon_row);
        o.render();
        const MenuIconRow& r = o.w->icon_row;
        expect_rect(r.control, c.control_x, o.Y, c.control_w, U);
        EXPECT_EQ(r.selection_record, 1u);
        // The placed middle item is checked too: it has a rectangle although no icon is written
        // for it.
        for (int i = 0; i < 3; i++)
            expect_rect(r.item_rects[i], c.item_x[i], o.Y, U, U);
        // The selection background, then icons of the shown items only.
        ASSERT_EQ(o.t.menu.icon_count, 4u);
        expect_record(o.icon(1), {c.selection_x, o.Y, U, MENU_ICON_BACKGROUND});
        expect_record(o.icon(2), {c.item_x[0], o.Y, U, 7});
        expect_record(o.icon(3), {c.item_x[2], o.Y, U, 9});
        o.hover_part(2);
        expect_frame(o, r.item_rects[2]);
    }
}

TEST(MenuIconRow, HiddenItemsTakeNoStepAndOneItemSpreadsFromTheStart)
{
    OneWidget o(MENU_ICON_ROW, false, MENU_ALIGN_START, [](MenuWidget& w) {
        fill_icon_row(w);
        w.icon_row.item_states[1] = 0;
    });
    o.render();
    // The hidden item's rectangle is set at the pen, which then does not move, so the next item
    // takes the same place.
    EXPECT_FLOAT_EQ(o.w->icon_row.item_rects[1].position.x, X + 1.75f);
    EXPECT_FLOAT_EQ(o.w->icon_row.item_rects[2].position.x, X + 1.75f);
    OneWidget one(MENU_ICON_ROW, false, MENU_ALIGN_SPREAD, [](MenuWidget& w) {
        // Two items are counted but only the first is given a state. A single item leaves no gap
        // to share the spare width over, so the usual step of U + P = 1.75 is used and the item
        // stays at the start.
        w.icon_row.item_count = 2;
        w.icon_row.item_states[0] = 2;
    });
    one.render();
    EXPECT_EQ(one.w->icon_row.item_rects[0].position.x, X);
    EXPECT_EQ(one.w->icon_row.item_rects[1].position.x, X + U + P);
}

TEST(MenuSelection, IconRowsAndSegmentsMarkTheSelectedItem)
{
    struct Case {
        i8 selected;
        int rect; // the item the marker goes to
        i32 code;
    };
    // A selection outside the items, below or above, hides the marker through its code while its
    // record still goes to the first item. The record is thus written in full in all four cases.
    const Case cases[] = {{0, 0, MENU_ICON_BACKGROUND},
                          {2, 2, MENU_ICON_BACKGROUND},
                          {-1, 0, MENU_ICON_NONE},
                          {3, 0, MENU_ICON_NONE}};
    for (u8 type : {MENU_ICON_ROW, MENU_SEGMENTS}) {
        OneWidget o(type, false, MENU_ALIGN_START, type == MENU_ICON_ROW ? fill_icon_row : fill_segments);
        o.render();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (int)type << " " << (int)c.selected);
            const MenuRect* rects =
                type == MENU_ICON_ROW ? o.w->icon_row.item_rects : o.w->segments.item_rects;
            (type == MENU_ICON_ROW ? o.w->icon_row.selected : o.w->segments.selected) = c.selected;
            // Only input runs between the cases, so the marker has to move without a new render.
            o.input();
            expect_record(o.icon(1), {rects[c.rect].position.x, rects[c.rect].position.y, U, c.code});
        }
        // A part past the items is no part.
        o.hover_part(3);
        EXPECT_EQ(o.icon(0).code, MENU_ICON_BACKGROUND);
    }
}

TEST(MenuSegments, TextsOfShownItemsPaddedApart)
{
    for (u8 align : {MENU_ALIGN_START, MENU_ALIGN_SPREAD}) {
        SCOPED_TRACE((int)align);
        OneWidget o(MENU_SEGMENTS, false, align, fill_segments);
        o.render();
        const MenuSegments& s = o.w->segments;
        // The texts take 0.5 + 1 + 0.5 and the two paddings between them 0.5 each, which makes 3.
        EXPECT_FLOAT_EQ(s.total_width, 3.0f);
        const f32 x = align == MENU_ALIGN_SPREAD ? RIGHT - 3.0f : X;
        expect_rect(s.control, X, o.Y, align == MENU_ALIGN_SPREAD ? NW : 3.0f, U);
        expect_rect(s.item_rects[0], x, o.Y, 0.5f, U);
        expect_rect(s.item_rects[1], x + 1.0f, o.Y, 1.0f, U);
        expect_rect(s.item_rects[2], x + 2.5f, o.Y, 0.5f, U);
        // "bb" is placed but not shown: it has its rectangle and its room, and no glyphs.
        ASSERT_EQ(o.t.menu.glyph_count, 2u);
        expect_record(o.glyph(0), {x, glyph_y(o.Y), TEXT, 'a'});
        expect_record(o.glyph(1), {x + 2.5f, glyph_y(o.Y), TEXT, 'c'});
        // Render leaves the marker at the control's left edge, even where spread puts the items at
        // 7. The input pass then moves it to the selected item 2.
        expect_record(o.icon(1), {X, o.Y, U, MENU_ICON_BACKGROUND});
        o.hover_part(1);
        expect_frame(o, s.item_rects[1]);
        expect_record(o.icon(1), {x + 2.5f, o.Y, U, MENU_ICON_BACKGROUND});
    }
}

TEST(MenuSlider, PartsMarkerAndDigits)
{
    for (bool label : {false, true}) {
        SCOPED_TRACE(label);
        OneWidget o(MENU_SLIDER, label, MENU_ALIGN_START, fill_slider);
        o.render();
        const MenuSlider& s = o.w->slider;
        const f32 x = label ? X + L + G : X;
        const u64 first = label ? 2 : 0;
        // Four cells of one unit, "<", two for the track and ">", plus two digits of half a unit
        // come to 5u = 6.25. The label and its gap add 1.25.
        expect_rect(s.control, X, o.Y, (label ? L + G : 0.0f) + 4 * U + U, U);
        expect_rect(s.less, x, o.Y, U, U);
        expect_rect(s.track, x + U, o.Y, 2 * U, U);
        expect_rect(s.more, x + 3 * U + U, o.Y, U, U);
        EXPECT_EQ(s.first_glyph, first);
        EXPECT_EQ(s.marker_glyph, first + 1);
        // The order of the records is "<", the marker, the digits, ">". The digits directly follow
        // the marker, so input can find them from marker_glyph.
        ASSERT_EQ(o.t.menu.glyph_count, first + 5);
        expect_record(o.glyph(first), centred(x, U, o.Y, '<'));
        expect_record(o.glyph(first + 1), centred(x + U, U, o.Y, 'I'));
        expect_record(o.glyph(first + 2), centred(x + 3 * U, U / 2, o.Y, ' '));
        expect_record(o.glyph(first + 3), centred(x + 3.5f * U, U / 2, o.Y, ' '));
        expect_record(o.glyph(first + 4), centred(x + 4 * U, U, o.Y, '>'));
        // Value 5 of 10: the marker's centre one unit into the track; a blank and a 5.
        o.input();
        const f32 y = glyph_y(o.Y);
        expect_record(o.glyph(first + 1), {x + U + U - ATLAS_WIDTH_I / 2.0f, y, TEXT, 'I'});
        const f32 end = x + 3 * U + U;
        // The least significant digit comes first and the run goes leftwards from ">", so the
        // blank for the missing tens is the later record, at the smaller x.
        expect_record(o.glyph(first + 2), {end - ADVANCE, y, TEXT, '5'});
        expect_record(o.glyph(first + 3), {end - 2 * ADVANCE, y, TEXT, ' '});
        // The track is highlighted, while the arrow cells are framed.
        o.hover_part(1);
        expect_highlight(o, s.track);
        o.hover_part(2);
        expect_frame(o, s.more);
    }
}

TEST(MenuSlider, SpreadWithoutALabelPutsTheDigitsAtTheEnd)
{
    OneWidget o(MENU_SLIDER, false, MENU_ALIGN_SPREAD, fill_slider);
    o.render();
    const MenuSlider& s = o.w->slider;
    // Spread leaves "<" and the track at the start and moves ">" to the end, so the control covers
    // the whole leaf.
    expect_rect(s.control, X, o.Y, NW, U);
    expect_rect(s.track, X + U, o.Y, 2 * U, U);
    expect_rect(s.more, RIGHT - U, o.Y, U, U);
    expect_record(o.glyph(2), centred(RIGHT - U - U, U / 2, o.Y, ' '));
    // Input writes the digits after the track, where a non-spread slider has them.
    o.input();
    EXPECT_FLOAT_EQ(o.glyph(2).x, X + 4 * U - ADVANCE);
}

TEST(MenuSlider, ValuesAndDegenerateRanges)
{
    struct Case {
        i32 minimum, maximum, value;
        f32 marker_centre;  // in track widths from the track's start
        const char* digits; // least significant first
    };
    // The marker stands at (value - minimum) / (maximum - minimum), so 3 in 2..6 gives 1/4. When
    // the maximum is not above the minimum it stays at the start, which avoids a division by zero.
    // Digits are reserved for the maximum: 205 of 1000 has four, written as 5, 0, 2 and a blank.
    const Case cases[] = {
        {0, 10, 0, 0.0f, "0 "}, {0, 10, 10, 1.0f, "01"}, {2, 6, 3, 0.25f, "3"},
        {5, 5, 5, 0.0f, "5"},   {7, 3, 5, 0.0f, "5"},    {0, 1000, 205, 0.205f, "502 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minimum << ".." << c.maximum << " " << c.value);
        OneWidget o(MENU_SLIDER, false, MENU_ALIGN_START, [&](MenuWidget& w) {
            w.slider.minimum = c.minimum;
            w.slider.maximum = c.maximum;
            w.slider.value = c.value;
        });
        o.render();
        o.input();
        const MenuSlider& s = o.w->slider;
        // A record stores the glyph's left edge, so half its width is added to get back to the
        // centre.
        EXPECT_FLOAT_EQ(o.glyph(s.marker_glyph).x + ATLAS_WIDTH_I / 2.0f,
                        s.track.position.x + c.marker_centre * s.track.size.x);
        const u32 n = (u32)strlen(c.digits);
        ASSERT_EQ(o.t.menu.glyph_count, 3 + n);
        for (u32 i = 0; i < n; i++)
            EXPECT_EQ(o.glyph(s.marker_glyph + 1 + i).code, c.digits[i]) << i;
    }
}

TEST(MenuStepper, PartsByAlignment)
{
    struct Case {
        bool label;
        u8 align;
        f32 less_x, digit_x, more_x;
    };
    // Maximum 100: three digits, cw = 5u.
    const f32 c0 = X + (NW - 5 * U) / 2.0f;
    // This is where "<" starts, after the label: the whole, 7.5 wide, begins at -3.75 and the
    // label with its gap takes 1.25, giving -2.5.
    const f32 lc = X + (NW - (L + G + 5 * U)) / 2.0f + L + G;
    const f32 le = RIGHT - 5 * U;
    // Without a label ">" stays at the right end in all four alignments, and spread centres the
    // digits in the leaf. With a label ">" directly follows the digits, and spread places the
    // controls just as the end alignment does.
    const Case cases[] = {
        {false, 0, X, X + U, RIGHT - U},
        {false, 1, c0, c0 + U, RIGHT - U},
        {false, 2, RIGHT - 5 * U, RIGHT - 4 * U, RIGHT - U},
        {false, 3, X, X + (NW - 3 * U) / 2.0f, RIGHT - U},
        {true, 0, X + L + G, X + L + G + U, X + L + G + 4 * U},
        {true, 1, lc, lc + U, lc + 4 * U},
        {true, 2, le, le + U, le + 4 * U},
        {true, 3, le, le + U, le + 4 * U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << (int)c.align);
        OneWidget o(MENU_STEPPER, c.label, c.align, fill_stepper);
        o.render();
        const MenuStepper& s = o.w->stepper;
        expect_rect(s.less, c.less_x, o.Y, U, U);
        expect_rect(s.more, c.more_x, o.Y, U, U);
        const u64 first = c.label ? 2 : 0;
        EXPECT_EQ(s.first_glyph, first);
        EXPECT_EQ(s.first_digit, first + 1);
        ASSERT_EQ(o.t.menu.glyph_count, first + 5);
        expect_record(o.glyph(first), centred(c.less_x, U, o.Y, '<'));
        // Render fills the digit cells with blanks; the value appears only once input has run.
        for (int i = 0; i < 3; i++)
            expect_record(o.glyph(first + 1 + i), centred(c.digit_x + i * U, U, o.Y, ' '));
        expect_record(o.glyph(first + 4), centred(c.more_x, U, o.Y, '>'));
        o.hover_part(0);
        expect_frame(o, s.less);
    }
}

TEST(MenuStepper, DigitsMostSignificantFirst)
{
    struct Case {
        i32 value;
        const char* shown;
    };
    // Leading places are blank, not zero, but the value 0 still shows one digit. The zeros inside
    // 100 and 10 must not be taken for leading ones.
    const Case cases[] = {{7, "  7"}, {0, "  0"}, {100, "100"}, {42, " 42"}, {10, " 10"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        OneWidget o(MENU_STEPPER, false, MENU_ALIGN_SPREAD, fill_stepper);
        o.render();
        // The value is changed after render. Since the records were reserved for the maximum of
        // 100, input alone can show it.
        o.w->stepper.value = c.value;
        o.input();
        // Input places the digits one unit after "<", centred in unit cells.
        for (int i = 0; i < 3; i++)
            expect_record(o.glyph(1 + i), centred(X + U + i * U, U, o.Y, c.shown[i]));
    }
}

TEST(MenuTallStepper, LowerLineAndRightAlignedDigits)
{
    struct Case {
        bool label;
        u8 align;
        f32 control_x, control_w, less_x, digit_x, more_x;
    };
    // Two cells, the empty one and the digit's, are centred together: they start at -1.25, which
    // puts the digit's cell at 0.
    const f32 s0 = X + (NW - 2 * U) / 2.0f; // spread alone: the empty cell centred with the digit
    const Case cases[] = {
        {false, 0, X, 4 * U, X, X + 2 * U, X + 3 * U},
        {false, 3, X, NW, X, s0 + U, RIGHT - U},
        {true, 0, X, L + G + 4 * U, X + L + G, X + L + G + 2 * U, X + L + G + 3 * U},
        {true, 3, X, NW, RIGHT - 4 * U, RIGHT - 2 * U, RIGHT - U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << (int)c.align);
        OneWidget o(MENU_TALL_STEPPER, c.label, c.align, fill_tall_stepper);
        o.render();
        const MenuStepper& s = o.w->stepper;
        EXPECT_FLOAT_EQ(o.t.child(0).height, 1.5f * U);
        const f32 line = o.Y - U / 4;
        expect_rect(s.control, c.control_x, line, c.control_w, 1.5f * U);
        expect_rect(s.less, c.less_x, line, U, U);
        expect_rect(s.more, c.more_x, line, U, U);
        const u64 first = c.label ? 2 : 0;
        if (c.label)
            expect_label(o, 0, X, line);
        // The empty cell between "<" and the digit takes up room but has no record.
        ASSERT_EQ(o.t.menu.glyph_count, first + 3);
        expect_record(o.glyph(first + 1), centred(c.digit_x, U, line, ' '));
        expect_record(o.glyph(first + 2), centred(c.more_x, U, line, '>'));
        o.input();
        // Input does not keep the centred cell that render used: the digit now ends at the left
        // edge of ">", half a unit before it.
        expect_record(o.glyph(first + 1), {c.more_x - ADVANCE, glyph_y(line), TEXT, '3'});
        o.hover_part(1);
        expect_frame(o, s.more);
    }
}

TEST(MenuTextField, CapacityRecordsThenTheTextRightAligned)
{
    OneWidget o(MENU_TEXT_FIELD, true, MENU_ALIGN_START, fill_text_field);
    o.render();
    const MenuTextField& f = o.w->text_field;
    // The field is as wide as its capacity times ADVANCE_TWO, while its empty records step by
    // ADVANCE_ZERO. The records therefore do not by themselves show how wide the field is.
    const f32 x = X + L + G, cw = 4 * ADVANCE_TWO, y = glyph_y(o.Y);
    expect_rect(f.control, X, o.Y, L + G + cw, U);
    expect_rect(f.hover, X, o.Y, L + G + cw, U);
    EXPECT_EQ(f.first_glyph, 2u);
    ASSERT_EQ(o.t.menu.glyph_count, 6u);
    for (int i = 0; i < 4; i++)
        expect_record(o.glyph(2 + i), {x + i * ADVANCE_ZERO, y, TEXT, 0});
    o.input();
    EXPECT_EQ(o.t.menu.quad_count, 25u);
    const f32 right = X + L + G + cw;
    // The two letters take the last two of the four records and end at the field's right edge; the
    // unused two are moved to start from that edge.
    expect_record(o.glyph(4), {right - 1.0f, y, TEXT, 'a'});
    expect_record(o.glyph(5), {right - 0.5f, y, TEXT, 'b'});
    expect_record(o.glyph(2), {right, y, TEXT, 0});
    expect_record(o.glyph(3), {right + ADVANCE_ZERO, y, TEXT, 0});
    // Any part, or focus, lights the whole field.
    o.hover_part(5);
    expect_highlight(o, f.hover);
    o.w->text_field.focused = 1;
    o.input();
    expect_highlight(o, f.hover);
    // Clearing the focus changes the widget alone. The highlight goes with the next input, which
    // rebuilds the quads.
    menu_text_field_unfocus(o.w);
    o.input();
    EXPECT_EQ(o.t.menu.quad_count, 25u);
}

// ---------------------------------------------------------------------------
// Caller slips stay inside the records

TEST(MenuSlips, CountsAndIndicesAreClamped)
{
#ifdef NDEBUG
    // A label length past the label's room reads only the label.
    OneWidget label(MENU_CYCLE_BUTTON, true, MENU_ALIGN_START);
    // The count passed on is far beyond the label's array, so the loop has to stop at the array's
    // capacity. NULs within that capacity still get records, since it is the length and not the
    // terminator that ends a label.
    label.w->label_length = 1000;
    label.render();
    EXPECT_EQ(label.t.menu.glyph_count, MENU_LABEL_CAPACITY); // "ab" and 94 NULs
    // Item counts past 7.
    OneWidget row(MENU_ICON_ROW, false, MENU_ALIGN_START, [](MenuWidget& w) {
        fill_icon_row(w);
        // Both the count and the selection are out of range, and so is the hovered part below. The
        // row must neither frame an item nor show its marker.
        w.icon_row.item_count = 1000;
        w.icon_row.selected = 100;
    });
    row.render();
    row.hover_part(100);
    EXPECT_EQ(row.icon(0).code, MENU_ICON_BACKGROUND);
    EXPECT_EQ(row.icon(1).code, MENU_ICON_NONE);
    // A cycle button's current item past its icons shows none.
    OneWidget cycle(MENU_CYCLE_BUTTON, false, MENU_ALIGN_START, [](MenuWidget& w) { w.cycle.current = 9; });
    cycle.render();
    cycle.input();
    EXPECT_EQ(cycle.icon(1).code, MENU_ICON_NONE);
    // A choice's selected item past its items shows an empty text.
    OneWidget choice(MENU_CHOICE, false, MENU_ALIGN_START, fill_choice);
    choice.w->choice.selected = 9;
    choice.render();
    choice.input();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(choice.glyph(i).code, 0);
    // A text longer than the capacity fills the capacity.
    OneWidget field(MENU_TEXT_FIELD, false, MENU_ALIGN_START, [](MenuWidget& w) {
        w.text_field.capacity = 3;
        // Length 200 is cut to the capacity of 3, so the first characters "abc" are kept and the
        // rest of the text is dropped.
        w.text_field.text_length = 200;
        strcpy(w.text_field.text, "abcdefgh");
    });
    field.render();
    field.input();
    ASSERT_EQ(field.t.menu.glyph_count, 3u);
    EXPECT_EQ(field.glyph(0).code, 'a');
    EXPECT_EQ(field.glyph(2).code, 'c');
    field.out.expect_only_counted_records_written(field.t.menu);
#else
    OneWidget cycle(MENU_CYCLE_BUTTON, false, MENU_ALIGN_START, [](MenuWidget& w) { w.cycle.current = 9; });
    // Render stays outside the death check because it must survive the bad index: it does not use
    // the current item. The assertion is in input, and the empty pattern accepts whatever it
    // prints.
    cycle.render();
    EXPECT_DEATH(cycle.input(), "");
#endif
}

TEST(MenuSlips, CodesOf128AndAboveAreCode0)
{
    OneWidget o(MENU_TEXT_FIELD, true, MENU_ALIGN_START, fill_text_field);
    // Where char is signed this value is negative, and used directly as an index it would read
    // before the start of the glyph tables.
    o.w->label[0] = (char)0xE9;
    // The two bytes are taken one by one and not decoded as a single character. The length of 2
    // from the fill still matches, so records 4 and 5 are the ones checked below.
    strcpy(o.w->text_field.text, "\xC3\xA9");
    o.render();
    EXPECT_EQ(o.glyph(0).code, 0);
    EXPECT_FLOAT_EQ(o.glyph(1).x, X + ADVANCE_ZERO); // its advance is code 0's
    o.input();
    EXPECT_EQ(o.glyph(4).code, 0);
    EXPECT_EQ(o.glyph(5).code, 0);
}

// ---------------------------------------------------------------------------
// Every type, with and without a label, placed and shown, in every alignment

namespace {

// The counts must agree with what the fill sets up. They are exact expectations for shown widgets,
// not upper limits.
struct TypeCase {
    const char* name;
    u8 type;
    std::function<void(MenuWidget&)> fill;
    u64 glyphs; // records beyond the label
    u64 icons;  // beyond the hover record
};

// The counts follow from the fills: the icon row's 3 are its marker and two shown icons, the
// segments' 2 glyphs are "a" and "c", and the slider's 5 are "<", the marker, two digits and ">".
// The order matters as well: the array size test hovers widget 5, which has to be the choice.
const TypeCase TYPES[] = {
    {"text block", MENU_TEXT_BLOCK, {}, 0, 0},
    {"icon pair", MENU_ICON_PAIR,
     [](MenuWidget& w) {
         w.icon_pair.icon_a = 5;
         w.icon_pair.icon_b = 6;
     },
     0, 2},
    {"text button", MENU_BUTTON, {}, 0, 0},
    {"icon button", MENU_BUTTON,
     [](MenuWidget& w) {
         w.button.item_count = 1;
         w.button.icon = 9;
     },
     0, 1},
    {"cycle button", MENU_CYCLE_BUTTON, [](MenuWidget& w) { w.cycle.icons[0] = 3; }, 0, 1},
    {"choice", MENU_CHOICE, fill_choice, 3, 0},
    {"icon row", MENU_ICON_ROW, fill_icon_row, 0, 3},
    {"segments", MENU_SEGMENTS, fill_segments, 2, 1},
    {"slider", MENU_SLIDER, fill_slider, 5, 0},
    {"stepper", MENU_STEPPER, fill_stepper, 5, 0},
    {"tall stepper", MENU_TALL_STEPPER, fill_tall_stepper, 3, 0},
    {"text field", MENU_TEXT_FIELD, fill_text_field, 4, 0},
};

struct Range {
    u64 first, count;
};

// The records input writes values into.
std::vector<Range> value_glyphs(const MenuWidget& w)
{
    // The ranges come from indices and lengths stored in the widget, so render must have run. The
    // slider's range starts at its marker, which moves with the value: for a maximum of 10 it is 1
    // + 2 records.
    switch (w.type) {
    case MENU_CHOICE:
        return {{w.choice.first_glyph, w.choice.longest_length}};
    case MENU_SLIDER:
        return {{w.slider.marker_glyph, 1 + menu_digit_count(w.slider.maximum)}};
    case MENU_STEPPER:
    case MENU_TALL_STEPPER:
        return {{w.stepper.first_digit, menu_digit_count(w.stepper.maximum)}};
    case MENU_TEXT_FIELD:
        return {{w.text_field.first_glyph, w.text_field.capacity}};
    default:
        return {};
    }
}

std::vector<u64> value_icons(const MenuWidget& w)
{
    switch (w.type) {
    case MENU_BUTTON:
        // A button without an icon gives 0 here. That is the hover record, which the comparison
        // skips anyway, so no record is wrongly excused.
        return {w.button.first_record};
    case MENU_CYCLE_BUTTON:
        return {w.cycle.icon_record};
    case MENU_ICON_ROW:
        return {w.icon_row.selection_record};
    case MENU_SEGMENTS:
        return {w.segments.selection_record};
    default:
        return {};
    }
}

bool in_ranges(u64 i, const std::vector<Range>& ranges)
{
    for (const Range& r : ranges) {
        // The end is excluded, so a range with a count of 0 contains nothing.
        if (i >= r.first && i < r.first + r.count)
            return true;
    }
    return false;
}

} // namespace

TEST(MenuEveryType, CountsPartsAndTheRecordsInputRewrites)
{
    for (const TypeCase& c : TYPES) {
        for (bool label : {false, true}) {
            for (u8 align = 0; align < 4; align++) {
                SCOPED_TRACE(testing::Message()
                             << c.name << (label ? " labelled" : "") << " align " << (int)align);
                OneWidget shown(c.type, label, align, c.fill);
                OneWidget placed(c.type, label, align, c.fill, MENU_PLACED);
                shown.render();
                placed.render();
                // This refers to the live menu, so the counts checked again after input are the
                // current ones.
                const Menu& m = shown.t.menu;
                EXPECT_EQ(m.glyph_count, c.glyphs + (label ? 2 : 0));
                EXPECT_EQ(m.icon_count, 1 + c.icons);
                EXPECT_EQ(m.quad_count, 25u);
                shown.out.expect_only_counted_records_written(m);
                // Placed widgets have their parts where shown ones do, and write nothing.
                EXPECT_EQ(placed.t.menu.glyph_count, 0u);
                EXPECT_EQ(placed.t.menu.icon_count, 1u);
                placed.out.expect_only_counted_records_written(placed.t.menu);
                const u32 parts = menu_widget_part_count(shown.w);
                EXPECT_EQ(parts, menu_widget_part_count(placed.w));
                for (u32 p = 0; p < parts; p++) {
                    MenuRect a, b;
                    // ASSERT is needed because a and b have no values unless the calls succeed.
                    ASSERT_TRUE(menu_widget_part_rect(shown.w, (i32)p, &a));
                    ASSERT_TRUE(menu_widget_part_rect(placed.w, (i32)p, &b));
                    // The rectangles are compared bit by bit, so shown and placed widgets have to
                    // go through the same arithmetic, not merely come close.
                    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << "part " << p;
                    EXPECT_GE(a.position.x, X);
                    EXPECT_LE(a.position.x + a.size.x, RIGHT + 1e-5f);
                    EXPECT_LE(a.position.y, shown.Y);
                }
                MenuRect none;
                // Valid parts run from 0 to the count less one, so both the count itself and -1
                // must be refused.
                EXPECT_FALSE(menu_widget_part_rect(shown.w, (i32)parts, &none));
                EXPECT_FALSE(menu_widget_part_rect(shown.w, -1, &none));

                // Input rewrites only the value records (and the hover record)...
                const std::vector<MenuGlyph> glyphs = shown.out.glyphs, icons = shown.out.icons;
                shown.hover_part(0);
                const std::vector<Range> values = value_glyphs(*shown.w);
                for (u64 i = 0; i < glyphs.size(); i++) {
                    if (!in_ranges(i, values)) {
                        EXPECT_EQ(memcmp(&glyphs[i], &shown.out.glyphs[i], sizeof(MenuGlyph)), 0)
                            << "glyph " << i;
                    }
                }
                const std::vector<u64> value_records = value_icons(*shown.w);
                // Counting starts at 1 because hovering part 0 may rightly turn record 0 into a
                // frame.
                for (u64 i = 1; i < icons.size(); i++) {
                    if (std::find(value_records.begin(), value_records.end(), i) == value_records.end()) {
                        EXPECT_EQ(memcmp(&icons[i], &shown.out.icons[i], sizeof(MenuGlyph)), 0)
                            << "icon " << i;
                    }
                }
                EXPECT_EQ(m.glyph_count, c.glyphs + (label ? 2 : 0));
                EXPECT_EQ(m.icon_count, 1 + c.icons);
                shown.out.expect_only_counted_records_written(m);
                // ...and writes them the same way each time.
                const std::vector<MenuGlyph> once = shown.out.glyphs;
                shown.hover_part(0);
                // Nothing has changed between the two calls, so a difference would mean that input
                // builds on its own earlier output.
                EXPECT_EQ(memcmp(once.data(), shown.out.glyphs.data(), once.size() * sizeof(MenuGlyph)), 0);
            }
        }
    }
}

TEST(MenuArraySizes, RoomForEveryRecord)
{
    TestMenu t;
    std::vector<MenuNode> leaves;
    for (const TypeCase& c : TYPES) {
        MenuWidget& w = t.widget(c.type, MENU_SHOWN, "ab");
        if (c.fill)
            c.fill(w);
        // The focused field adds one highlight to the one from the hover, which brings about the
        // largest number of quads checked below.
        if (c.type == MENU_TEXT_FIELD)
            w.text_field.focused = 1;
        leaves.push_back(t.leaf(w));
    }
    t.set_root(t.column(leaves));
    // The sizes are asked for before any render, as a caller must do to allocate the arrays, so
    // they can depend only on the widgets' contents.
    const MenuArraySizes sizes = menu_array_sizes(&t.menu);
    u64 glyphs = 0, icons = 1;
    for (const TypeCase& c : TYPES) {
        // The 2 is the label "ab", which all the widgets here carry. The types' own 22 glyphs and
        // twelve labels make 46.
        glyphs += c.glyphs + 2;
        icons += c.icons;
    }
    // Room too for the icon row's placed item and the text button's unused icon.
    EXPECT_EQ(sizes.icons, icons + 2);
    // Segments reserve their placed item's text as well.
    EXPECT_EQ(sizes.glyphs, glyphs + 2);
    // Three rounded rectangles of 25 quads can exist at once: the background, the hovered part's
    // highlight and the focused text field's.
    EXPECT_EQ(sizes.quads, 25u * 3);
    EXPECT_EQ(sizes.tex_quads, 0u);
    Output out;
    out.render(t.menu);
    out.input(t.menu, {0, 5, 0});
    // Glyphs and icons may stay below their sizes because placed items are reserved but not drawn.
    // The quads must match exactly, since this hover and the focus use all three rectangles.
    EXPECT_LE(t.menu.glyph_count, sizes.glyphs);
    EXPECT_LE(t.menu.icon_count, sizes.icons);
    EXPECT_EQ(t.menu.quad_count, sizes.quads);
}
