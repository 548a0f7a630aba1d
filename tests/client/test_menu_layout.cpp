/*
 * Builds small menu trees and checks the two layout passes and the lookup helpers beside them.
 * Measuring works out sizes from the leaves up, and placing then hands positions down from the
 * root, so placing needs sizes that are already measured or fixed by the test. A hidden widget
 * gets zero width and is left out of the gaps. A position is a node's top-left corner with y
 * pointing up, so going down a column subtracts. The last test runs the whole path, through to the
 * drawn records.
 */
#include "client/menu_test_support.h"

using namespace menu_test;

namespace {

// Measures one leaf as menu_node_measure does.
bool measure(MenuNode& n)
{
    return menu_node_measure(&n, advance_table(), UNIT);
}

// Measures first because alignment needs the final widths and heights. The root goes to the
// origin, so expected positions can be read as offsets from its top-left corner.
void place(TestMenu& t)
{
    menu_node_measure(t.menu.root, advance_table(), UNIT);
    menu_node_place(t.menu.root, advance_table(), UNIT, {0.0f, 0.0f});
}

} // namespace

// Control widths by type with the label "ab" (L = 1) and without; P = 0.5,
// G = 0.25, u = 1.25.
TEST(MenuMeasure, WidthsAndHeightsByType)
{
    // One widget type with the sizes expected of it. The fill function sets type-specific fields
    // after the widget is made.
    struct Case {
        const char* name;
        u8 type;
        void (*fill)(MenuWidget&);
        f32 control;   // without a label
        bool labelled; // the label is added as L + G
        f32 height;
    };
    // A width given in advance. It survives for a button of several items and for an unknown type,
    // which have no width rule of their own, and is replaced for the others.
    const f32 author = 7.0f;
    const Case cases[] = {
        {"text block", MENU_TEXT_BLOCK,
         [](MenuWidget& w) {
             // The height is the sum of the three values in units: (2 + 0.5 + 0.25) * 1.25. The
             // first value also scales the text's width, so the -1 in this row is never compared.
             w.text_block = {2.0f, 0.5f, 0.25f};
         },
         -1.0f, false, 2.75f * UNIT},
        {"icon pair", MENU_ICON_PAIR, [](MenuWidget&) {}, UNIT + 0.5f, true, UNIT},
        {"icon button", MENU_BUTTON, [](MenuWidget& w) { w.button.item_count = 1; }, UNIT, true, UNIT},
        {"button of 3", MENU_BUTTON, [](MenuWidget& w) { w.button.item_count = 3; }, author, false, UNIT},
        {"cycle button", MENU_CYCLE_BUTTON, [](MenuWidget&) {}, UNIT, true, UNIT},
        {"choice", MENU_CHOICE,
         [](MenuWidget& w) {
             // The control is as wide as its widest item: "yyy" at 0.5 a character gives 1.5.
             w.choice.item_count = 3;
             w.choice.items[0] = "x";
             w.choice.items[1] = "yyy";
             w.choice.items[2] = "zz";
         },
         1.5f, true, UNIT},
        {"icon row", MENU_ICON_ROW,
         [](MenuWidget& w) {
             // Two of the three items have a non-zero state, so two are counted: each takes 1.25 +
             // 0.5, less one 0.5 at the end, which gives 3.
             w.icon_row.item_count = 3;
             w.icon_row.item_states[0] = 2;
             w.icon_row.item_states[1] = 1;
         },
         2.0f * (UNIT + 0.5f) - 0.5f, true, UNIT},
        {"segments", MENU_SEGMENTS,
         [](MenuWidget& w) {
             w.segments.item_count = 3;
             w.segments.items[0] = "a";
             w.segments.items[1] = "bb";
             w.segments.items[2] = "c";
             w.segments.item_states[0] = 2;
             w.segments.item_states[2] = 1;
         },
         1.5f, true, UNIT},
        {"slider of 100", MENU_SLIDER, [](MenuWidget& w) { w.slider.maximum = 100; }, 4 * UNIT + 3 * UNIT / 2,
         true, UNIT},
        {"slider of 0", MENU_SLIDER, [](MenuWidget&) {}, 4 * UNIT + UNIT / 2, true, UNIT},
        {"stepper of 100", MENU_STEPPER, [](MenuWidget& w) { w.stepper.maximum = 100; }, 5 * UNIT, true,
         UNIT},
        {"tall stepper of 9", MENU_TALL_STEPPER, [](MenuWidget& w) { w.stepper.maximum = 9; }, 4 * UNIT, true,
         1.5f * UNIT},
        {"text field of 4", MENU_TEXT_FIELD, [](MenuWidget& w) { w.text_field.capacity = 4; },
         4 * ADVANCE_TWO, true, UNIT},
        {"type 11", 11, [](MenuWidget&) {}, author, false, UNIT},
    };
    for (const Case& c : cases) {
        for (bool label : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (label ? " with a label" : ""));
            // A new menu for each case, so no size or stored measurement carries over.
            TestMenu t;
            MenuWidget& w = t.widget(c.type, MENU_SHOWN, label ? "ab" : "");
            c.fill(w);
            MenuNode n = t.leaf(w, {.padding = 0.5f, .gap = 0.25f, .width = author});
            EXPECT_TRUE(measure(n));
            EXPECT_EQ(n.label_width, label ? 1.0f : 0.0f);
            EXPECT_FLOAT_EQ(n.height, c.height);
            // A text block has no width apart from its text, so the expected value comes from the
            // measured label times its scale of 2.
            const f32 control = c.type == MENU_TEXT_BLOCK ? 2.0f * n.label_width : c.control;
            // The label adds its own width of 1 and the gap of 0.25, but only for types that place
            // a control beside it.
            EXPECT_FLOAT_EQ(n.width, control + (label && c.labelled ? 1.25f : 0.0f));
        }
    }
}

TEST(MenuMeasure, TextButtonIsItsLabel)
{
    TestMenu t;
    MenuWidget& w = t.widget(MENU_BUTTON, MENU_SHOWN, "a b");
    // The gap of 3 must not show up: without icons there is no control to keep apart from the
    // label, so the width is 3 * 0.5.
    MenuNode n = t.leaf(w, {.gap = 3.0f});
    EXPECT_TRUE(measure(n));
    EXPECT_EQ(n.width, 1.5f);
}

TEST(MenuMeasure, ItemsAreMeasuredAndStored)
{
    TestMenu t;
    MenuWidget& w = t.widget(MENU_CHOICE);
    w.choice.item_count = 4;
    w.choice.items[0] = "a b";
    w.choice.items[1] = nullptr; // an empty item
    // The longest and the widest item differ on purpose: "abcde" has more characters, but "2222"
    // is wider, 3 against 2.5. Both maxima must therefore be kept separately.
    w.choice.items[2] = "2222";
    w.choice.items[3] = "abcde";
    MenuNode n = t.leaf(w);
    measure(n);
    const u8 lengths[] = {3, 0, 4, 5};
    const f32 widths[] = {1.5f, 0.0f, 4 * ADVANCE_TWO, 2.5f};
    for (int i = 0; i < 4; i++) {
        // The null item is stored as length and width 0, so the arrays stay in step with the item
        // numbers.
        EXPECT_EQ(w.choice.item_lengths[i], lengths[i]);
        EXPECT_EQ(w.choice.item_widths[i], widths[i]);
    }
    EXPECT_EQ(w.choice.longest_length, 5);
    EXPECT_EQ(w.choice.widest_width, 4 * ADVANCE_TWO);
    EXPECT_EQ(n.width, 3.0f);
}

TEST(MenuMeasure, HiddenWidgetTakesNoRoom)
{
    TestMenu t;
    MenuWidget& w = t.widget(MENU_SLIDER, MENU_HIDDEN, "label");
    // Both fit flags are off and sizes are given, yet hiding wins and clears them. The false
    // result tells the caller that nothing is shown.
    MenuNode n = t.leaf(w, {.fit_width = 0, .fit_height = 0, .width = 3.0f, .height = 2.0f});
    EXPECT_FALSE(measure(n));
    EXPECT_EQ(n.width, 0.0f);
    EXPECT_EQ(n.height, 0.0f);
}

TEST(MenuMeasure, EmptyRowIsTwoPaddingsLessAGap)
{
    TestMenu t;
    MenuNode row = t.row({}, {.padding = 0.5f, .gap = 0.25f});
    EXPECT_TRUE(measure(row));
    // Children add their width plus a gap, and one gap is taken off at the end. With no children
    // that leaves 2 * 0.5 - 0.25 = 0.75; the height has no gap in it.
    EXPECT_EQ(row.width, 0.75f);
    EXPECT_EQ(row.height, 1.0f);
}

TEST(MenuMeasure, NodesWithoutFitFlagsKeepTheirSizeAndSubtree)
{
    TestMenu t;
    MenuWidget& w = t.widget(MENU_STEPPER);
    // The child's sizes are deliberately unlike what measuring would give, so a visit to the
    // subtree would be noticed.
    MenuNode fixed = t.row({t.leaf(w, {.width = 123.0f, .height = 45.0f})},
                           {.fit_width = 0, .fit_height = 0, .padding = 1.0f, .width = 2.0f, .height = 3.0f});
    EXPECT_TRUE(measure(fixed));
    EXPECT_EQ(fixed.width, 2.0f);
    EXPECT_EQ(fixed.height, 3.0f);
    EXPECT_EQ(fixed.children[0].width, 123.0f); // not measured
    // Placing still stretches and aligns the child inside.
    fixed.align_y = MENU_ALIGN_END;
    fixed.children[0].height = 0.5f;
    menu_node_place(&fixed, advance_table(), UNIT, {10.0f, 20.0f});
    // The row is 3 high with padding 1, which leaves 1 inside, and the child grows from 0.5 to
    // fill it.
    EXPECT_EQ(fixed.children[0].height, 1.0f);
    EXPECT_EQ(fixed.children[0].position.x, 11.0f);
    // The row's bottom is at 20 - 3 = 17, the padding lifts that to 18, and the child's height of
    // 1 puts its top at 19.
    EXPECT_EQ(fixed.children[0].position.y, 20.0f - 3.0f + 1.0f + 1.0f);
    // One fit flag is enough to measure the subtree.
    fixed.fit_height = 1;
    EXPECT_TRUE(measure(fixed));
    // The subtree is measured now, so 123 gives way to the stepper's own width, while the parent's
    // width stays at 2 because its flag is still off.
    EXPECT_EQ(fixed.children[0].width, 3 * UNIT);
    EXPECT_EQ(fixed.width, 2.0f);
    EXPECT_EQ(fixed.height, UNIT + 2.0f);
}

TEST(MenuMeasure, OtherNodeKindsHaveNoContent)
{
    TestMenu t;
    MenuWidget& w = t.widget(MENU_STEPPER);
    // Kind 7 is neither a row nor a column. Its size is just the padding on both sides, and its
    // child is not measured.
    MenuNode odd = t.parent(7, {t.leaf(w, {.width = 9.0f})}, {.padding = 0.5f});
    EXPECT_TRUE(measure(odd));
    EXPECT_EQ(odd.width, 1.0f);
    EXPECT_EQ(odd.height, 1.0f);
    EXPECT_EQ(odd.children[0].width, 9.0f);
    // Placing only passes the children's positions down.
    odd.children[0].position = {4.0f, 5.0f};
    menu_node_place(&odd, advance_table(), UNIT, {1.0f, 1.0f});
    EXPECT_EQ(odd.children[0].position.x, 4.0f);
    EXPECT_EQ(odd.children[0].position.y, 5.0f);
}

TEST(MenuPlace, HiddenChildIsSkippedAlongARow)
{
    TestMenu t;
    MenuWidget& a = t.widget(MENU_CYCLE_BUTTON);
    MenuWidget& b = t.widget(MENU_CYCLE_BUTTON, MENU_HIDDEN);
    MenuWidget& c = t.widget(MENU_CYCLE_BUTTON);
    t.set_root(t.row({t.leaf(a), t.leaf(b), t.leaf(c)}, {.padding = 0.5f, .gap = 0.25f}));
    place(t);
    // Two buttons, one gap and two paddings: the hidden child adds neither width nor a second gap.
    EXPECT_EQ(t.root().width, 2 * UNIT + 0.25f + 1.0f);
    EXPECT_EQ(t.child(0).position.x, 0.5f);
    EXPECT_EQ(t.child(2).position.x, 0.5f + UNIT + 0.25f);
    // A hidden child gets the running x without moving it on, so it shares the place of the next
    // shown one, 2.0.
    EXPECT_EQ(t.child(1).position.x, t.child(2).position.x);
}

TEST(MenuPlace, AlignmentsAlongARow)
{
    // The alignment along the row and the x expected for both children.
    struct Case {
        u8 align;
        f32 x0, x1;
    };
    // Row 20 wide, padding 1, gap 0.5; children 1.25 and 3.75 wide (K = 5.5).
    const Case cases[] = {
        {MENU_ALIGN_START, 1.0f, 2.75f},
        {MENU_ALIGN_CENTRE, 10.0f - 2.75f, 10.0f - 2.75f + 1.75f},
        {MENU_ALIGN_END, 19.0f - 5.5f, 19.0f - 3.75f},
        {MENU_ALIGN_SPREAD, 1.0f, 19.0f - 3.75f},
        {4, 33.0f, 44.0f}, // unknown: positions stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.align);
        TestMenu t;
        MenuWidget& a = t.widget(MENU_CYCLE_BUTTON);
        MenuWidget& b = t.widget(MENU_STEPPER);
        // A maximum of 0 still has one digit, which makes the stepper three units wide, 3.75.
        b.stepper.maximum = 0;
        t.set_root(t.row({t.leaf(a), t.leaf(b)},
                         {.fit_width = 0, .align_x = c.align, .padding = 1.0f, .gap = 0.5f, .width = 20.0f}));
        // Placed far off in advance, so an alignment that assigns nothing can be told from one
        // that does.
        t.child(0).position.x = 33.0f;
        t.child(1).position.x = 44.0f;
        place(t);
        EXPECT_FLOAT_EQ(t.child(0).position.x, c.x0);
        EXPECT_FLOAT_EQ(t.child(1).position.x, c.x1);
    }
}

TEST(MenuPlace, SpreadWithOneShownChildStandsAtTheStart)
{
    TestMenu t;
    MenuWidget& a = t.widget(MENU_CYCLE_BUTTON);
    MenuWidget& b = t.widget(MENU_CYCLE_BUTTON, MENU_HIDDEN);
    t.set_root(t.row({t.leaf(a), t.leaf(b)},
                     {.fit_width = 0, .align_x = MENU_ALIGN_SPREAD, .padding = 1.0f, .width = 20.0f}));
    place(t);
    // Spreading shares the free space between neighbours, and a single shown child has none, so it
    // stays at the padding.
    EXPECT_EQ(t.child(0).position.x, 1.0f);
    // The hidden child takes the running x straight after the button.
    EXPECT_EQ(t.child(1).position.x, 1.0f + UNIT);
}

TEST(MenuPlace, CentredColumnHasEqualSpaceAboveAndBelow)
{
    TestMenu t;
    MenuWidget& a = t.widget(MENU_CYCLE_BUTTON);
    MenuWidget& b = t.widget(MENU_TALL_STEPPER);
    t.set_root(t.column(
        {t.leaf(a), t.leaf(b)},
        {.fit_height = 0, .align_y = MENU_ALIGN_CENTRE, .padding = 0.5f, .gap = 0.25f, .height = 10.0f}));
    place(t);
    const MenuNode& top = t.child(0);
    const MenuNode& bottom = t.child(1);
    // The contents are 1.25 + 0.25 + 1.875 = 3.375 high, so both spaces are (10 - 3.375) / 2 =
    // 3.3125.
    const f32 above = 0.0f - top.position.y;
    const f32 below = (bottom.position.y - bottom.height) - (-10.0f);
    EXPECT_FLOAT_EQ(above, below);
    // The lower child hangs one gap under the bottom edge of the upper one.
    EXPECT_FLOAT_EQ(top.position.y - UNIT - 0.25f, bottom.position.y);
}

TEST(MenuPlace, AlignmentsAcrossARowAndAColumn)
{
    // The alignment with the child's y in a row and its x in a column.
    struct Case {
        u8 align;
        f32 row_y, column_x;
    };
    // A 6 by 6 node with padding 1 at the origin, its child 5 across (taller
    // or wider than the inner 4, so stretching leaves it).
    const Case cases[] = {
        {MENU_ALIGN_START, -1.0f, 1.0f},
        {MENU_ALIGN_CENTRE, -0.5f, 0.5f},
        {MENU_ALIGN_END, 0.0f, 0.0f},
        {MENU_ALIGN_SPREAD, -0.5f, 0.5f},
        {9, 7.0f, 7.0f},
    };
    for (const Case& c : cases) {
        for (u8 kind : {MENU_ROW, MENU_COLUMN}) {
            SCOPED_TRACE(testing::Message() << (kind == MENU_ROW ? "row " : "column ") << (int)c.align);
            TestMenu t;
            MenuWidget& a = t.widget(MENU_CYCLE_BUTTON);
            // With both fit flags off, the sizes stand as given and the node can be placed without
            // being measured.
            NodeOpts o = {.fit_width = 0, .fit_height = 0, .padding = 1.0f, .width = 6.0f, .height = 6.0f};
            (kind == MENU_ROW ? o.align_y : o.align_x) = c.align;
            MenuNode parent = t.parent(
                kind, {t.leaf(a, {.fit_width = 0, .fit_height = 0, .width = 5.0f, .height = 5.0f})}, o);
            parent.children[0].position = {7.0f, 7.0f};
            // Stretching only ever enlarges, so the child stays 5 across. Centred it starts at (6
            // - 5) / 2 = 0.5, and at the end 6 - 1 - 5 = 0. Spreading has no meaning across, and
            // acts as centring.
            menu_node_place(&parent, advance_table(), UNIT, {0.0f, 0.0f});
            const MenuNode& child = parent.children[0];
            EXPECT_FLOAT_EQ(kind == MENU_ROW ? child.position.y : child.position.x,
                            kind == MENU_ROW ? c.row_y : c.column_x);
        }
    }
}

TEST(MenuFind, BytesAndStrings)
{
    // The 9 occurs twice and the first index wins. A result of 255 means not found, which cannot
    // clash with the indices 0 to 6.
    const u8 bytes[7] = {4, 9, 9, 0, 1, 2, 3};
    EXPECT_EQ(menu_find_byte(bytes, 9), 1);
    EXPECT_EQ(menu_find_byte(bytes, 3), 6);
    EXPECT_EQ(menu_find_byte(bytes, 8), 255);
    const char* texts[7] = {"low", "mid", nullptr, "high", "mid", nullptr, nullptr};
    EXPECT_EQ(menu_find_string(texts, "mid"), 1);
    // The search ends at the first null pointer, so strings behind it are not seen.
    EXPECT_EQ(menu_find_string(texts, "high"), 255); // after a null pointer
    EXPECT_EQ(menu_find_string(texts, nullptr), 255);
    EXPECT_EQ(menu_find_string(texts, "none"), 255);
    // With no null pointer in the list, the search has to stop after seven entries by itself.
    const char* full[7] = {"a", "b", "c", "d", "e", "f", "g"};
    EXPECT_EQ(menu_find_string(full, "g"), 6);
    EXPECT_EQ(menu_find_string(full, "h"), 255);
}

TEST(MenuFind, UnfocusOnlyTouchesTextFields)
{
    TestMenu t;
    MenuWidget& field = t.widget(MENU_TEXT_FIELD);
    field.text_field.focused = 1;
    menu_text_field_unfocus(&field);
    EXPECT_EQ(field.text_field.focused, 0);
    MenuWidget& slider = t.widget(MENU_SLIDER);
    // The type-specific fields of a widget share memory, so clearing the flag without checking the
    // type would damage this minimum.
    slider.slider.minimum = 77; // where a text field keeps its flag
    const MenuWidget before = slider;
    menu_text_field_unfocus(&slider);
    // The whole widget is compared, to catch a write to any of its fields.
    EXPECT_EQ(memcmp(&before, &slider, sizeof(MenuWidget)), 0);
}

TEST(MenuDigits, CountsDecimalDigitsOfTheMaximum)
{
    EXPECT_EQ(menu_digit_count(0), 1u);
    EXPECT_EQ(menu_digit_count(9), 1u);
    EXPECT_EQ(menu_digit_count(10), 2u);
    EXPECT_EQ(menu_digit_count(100), 3u);
    // The largest 32-bit value, where comparing against growing powers of ten could overflow.
    EXPECT_EQ(menu_digit_count(2147483647), 10u);
    // A negative maximum still gets room for one digit.
    EXPECT_EQ(menu_digit_count(-5), 1u);
}

// A whole menu with every size and position worked out by hand: a column
// holding a text block, a spread row of a text button, an icon button and a
// hidden button, and a labelled stepper.
TEST(MenuLayout, WorkedMenu)
{
    TestMenu t;
    MenuWidget& title = t.widget(MENU_TEXT_BLOCK, MENU_SHOWN, "Menu");
    // The title is 4 * 0.5 * 1.5 = 3 wide and (1.5 + 0.2 + 0.1) * 1.25 = 2.25 high.
    title.text_block = {1.5f, 0.2f, 0.1f};
    MenuWidget& ok = t.widget(MENU_BUTTON, MENU_SHOWN, "OK");
    MenuWidget& icon = t.widget(MENU_BUTTON);
    icon.button.item_count = 1;
    MenuWidget& hidden = t.widget(MENU_BUTTON, MENU_HIDDEN);
    MenuWidget& count = t.widget(MENU_STEPPER, MENU_SHOWN, "n");
    // Two digits make the stepper four units, 5 wide. With the label and gap the leaf is 5.75, the
    // widest child, which sets the column's inner width.
    count.stepper.maximum = 99;
    t.set_root(t.column(
        {t.leaf(title, {.align_x = MENU_ALIGN_CENTRE}),
         t.row({t.leaf(ok), t.leaf(icon), t.leaf(hidden)},
               {.align_x = MENU_ALIGN_SPREAD, .align_y = MENU_ALIGN_CENTRE, .padding = 0.25f, .gap = 0.5f}),
         t.leaf(count, {.padding = 0.5f, .gap = 0.25f})},
        {.padding = 0.5f, .gap = 0.25f}));
    Output out;
    // Rendering lays the menu out as well as drawing it, so the node positions below are only
    // valid after this call.
    out.render(t.menu);

    // Points at the live nodes rather than copying them, so the values read are those the render
    // left.
    struct Expected {
        const MenuNode* node;
        f32 x, y, w, h;
    };
    const MenuNode& row = t.child(1);
    // The column is 5.75 + 2 * 0.5 = 6.75 wide and 2.25 + 1.75 + 1.25 + 2 * 0.25 + 1 = 6.75 high.
    // Centred on the origin, its top-left corner is (-3.375, 3.375). Inside the row 5.25 is free
    // to use, the buttons take 2.25, and the remaining 3 all falls between them.
    const Expected nodes[] = {
        {&t.root(), -3.375f, 3.375f, 6.75f, 6.75f},
        {&t.child(0), -2.875f, 2.875f, 5.75f, 2.25f},
        {&row, -2.875f, 0.375f, 5.75f, 1.75f},
        {&row.children[0], -2.625f, 0.125f, 1.0f, 1.25f},
        {&row.children[1], 1.375f, 0.125f, 1.25f, 1.25f},
        {&row.children[2], 5.625f, 0.125f, 0.0f, 1.25f}, // hidden: the running x, stretched across
        {&t.child(2), -2.875f, -1.625f, 5.75f, 1.25f},
    };
    for (const Expected& e : nodes) {
        SCOPED_TRACE(&e - nodes);
        EXPECT_FLOAT_EQ(e.node->position.x, e.x);
        EXPECT_FLOAT_EQ(e.node->position.y, e.y);
        EXPECT_FLOAT_EQ(e.node->width, e.w);
        EXPECT_FLOAT_EQ(e.node->height, e.h);
    }
    EXPECT_EQ(t.child(0).label_width, 2.0f);
    EXPECT_EQ(t.child(2).label_width, 0.5f);
    EXPECT_FLOAT_EQ(t.menu.position.x, -3.375f);
    EXPECT_FLOAT_EQ(t.menu.position.y, 3.375f);
    EXPECT_FLOAT_EQ(t.menu.size.x, 6.75f);
    EXPECT_FLOAT_EQ(t.menu.size.y, 6.75f);
    // The bounds stand 2.5, two units, outside the menu on every side: -3.375 - 2.5 = -5.875 and
    // 6.75 + 5 = 11.75.
    const vec4 b = t.menu.bounds;
    EXPECT_FLOAT_EQ(b.x, -5.875f);
    EXPECT_FLOAT_EQ(b.y, 5.875f);
    EXPECT_FLOAT_EQ(b.z, 11.75f);
    EXPECT_FLOAT_EQ(b.w, 11.75f);
    // Title (4) + "OK" (2) + "n" (1) + the stepper's "<", two digits and ">".
    EXPECT_EQ(t.menu.glyph_count, 11u);
    EXPECT_EQ(t.menu.icon_count, 2u);
    // A single rounded rectangle accounts for all of these.
    EXPECT_EQ(t.menu.quad_count, 25u);
    // The title centred in its leaf: 3 wide in 5.75.
    EXPECT_FLOAT_EQ(out.glyphs[0].x, -2.875f + (5.75f - 3.0f) / 2.0f);
    out.expect_only_counted_records_written(t.menu);
}
