// Menu rendering (layout, background, parked hover record, widget drawing)
// and the per-frame input pass that shows the hovered part and writes each
// widget's value into the records drawing reserved for it.
#include "client/qb_menu.h"

#include <cassert>

#include "base/qb_util.h"
#include "client/qb_menu_internal.h"

static const f32 MENU_BACKGROUND_COLOUR[4] = {193.0f / 255.0f, 69.0f / 255.0f, 173.0f / 255.0f, 0.8f};
static const f32 MENU_HIGHLIGHT_COLOUR[4] = {1.0f, 1.0f, 1.0f, 0.5f};
// While nothing is framed, icon record 0 waits here with size 0 instead of being removed, so the
// indexes of later records do not shift.
static const vec2 MENU_PARKED = {-99.0f, -99.0f};

static MenuRect menu_rect(f32 x, f32 y, f32 w, f32 h)
{
    return {{x, y}, {w, h}};
}

// ---------------------------------------------------------------------------
// Drawing one leaf

// One leaf while it is drawn: the menu's arrays, and the leaf's geometry in
// the notation of the widget tables (X, Y, NW, P, G, L, u, t).
struct MenuLeafDraw {
    Menu* menu;
    const GlyphAtlasEntry* atlas;
    const f32* advances;
    MenuGlyph* glyphs;
    MenuGlyph* icons;
    MenuWidget* w;
    bool emit; // shown: records are written; placed: parts are only positioned
    // The node's position, width, padding, gap and label width, then the menu's unit and text
    // size. menu_node_draw fills this struct by position, so the order of the fields matters.
    f32 X, Y, NW, P, G, L, u, t;
    u8 align;
    bool label;
};

// Where the control goes: the label run's start, the first part's x, and
// the control rectangle (which covers the label too).
struct MenuControlPlace {
    f32 run_x;
    f32 parts_x;
    MenuRect control;
};

// Without a label these types treat spread as centre; the others start at the left, and their
// control rectangle spans the node.
static bool menu_spread_centres(u8 type)
{
    return type == MENU_BUTTON || type == MENU_CYCLE_BUTTON || type == MENU_CHOICE;
}

// An alignment above 3 places the control as alignment 0 does.
static MenuControlPlace menu_place_control(const MenuLeafDraw& d, f32 cw, f32 line_y, f32 height, bool label)
{
    MenuControlPlace p;
    const f32 right = d.X + d.NW;
    if (!label) {
        u8 align = d.align;
        if (align == MENU_ALIGN_SPREAD && menu_spread_centres(d.w->type))
            align = MENU_ALIGN_CENTRE;
        f32 x = d.X;
        if (align == MENU_ALIGN_CENTRE)
            x = d.X + (d.NW - cw) / 2.0f;
        else if (align == MENU_ALIGN_END)
            x = right - cw;
        p.run_x = x;
        p.parts_x = x;
        p.control = menu_rect(x, line_y, align == MENU_ALIGN_SPREAD ? d.NW : cw, height);
        return p;
    }
    // Label, gap and control move as one block, except when spread, which leaves the label at the
    // left and sends the parts to the right end. With node width 20, label 6, gap 1 and control 5
    // the block is 12 wide: centred, the label starts at 4 and the parts at 11; spread, they start
    // at 0 and 15.
    const f32 whole = d.L + d.G + cw;
    f32 x = d.X;
    if (d.align == MENU_ALIGN_CENTRE)
        x = d.X + (d.NW - whole) / 2.0f;
    else if (d.align == MENU_ALIGN_END)
        x = right - whole;
    p.run_x = x;
    p.parts_x = d.align == MENU_ALIGN_SPREAD ? right - cw : x + d.L + d.G;
    p.control = menu_rect(x, line_y, d.align == MENU_ALIGN_SPREAD ? d.NW : whole, height);
    return p;
}

// The label run on a line whose top is line_y: spaces advance the pen only.
// Returns the pen's x after the run; writes only for a shown widget.
static f32 menu_run(MenuLeafDraw& d, const char* text, u64 length, f32 x, f32 line_y)
{
    // Both branches advance by the same amount, because scale 1 makes menu_glyph_push use the
    // plain text size, so a placed widget's parts land where a shown one's would.
    for (u64 i = 0; i < length; i++) {
        if (d.emit)
            x += menu_glyph_push(d.menu, d.advances, text[i], MENU_SPACES_SKIPPED, {x, line_y}, 1.0f,
                                 d.glyphs);
        else
            x += menu_char_advance(d.advances, text[i]) * d.t;
    }
    return x;
}

static void menu_label_run(MenuLeafDraw& d, const MenuControlPlace& p, f32 line_y)
{
    if (d.label)
        menu_run(d, d.w->label, menu_label_run_length(d.w), p.run_x, line_y);
}

// A record in a cell, centred by its atlas width (a blank is a space).
static f32 menu_cell_glyph(MenuLeafDraw& d, char c, f32 x, f32 line_y, f32 cell)
{
    // The pen moves even when nothing is written, so placed widgets are laid out through the same
    // calls.
    if (d.emit)
        menu_glyph_push_centred(d.menu, d.atlas, c, MENU_SPACES_WRITTEN, {x, line_y}, cell, d.glyphs);
    return x + cell;
}

// count records of code 0 from x, each advancing by advances[0] * t.
static void menu_pad_records(MenuLeafDraw& d, u64 count, f32 x, f32 line_y)
{
    if (!d.emit)
        return;
    // Padding keeps a widget's record count fixed, so the input pass can rewrite the run by index
    // without shifting the records after it.
    for (u64 i = 0; i < count; i++)
        x += menu_glyph_push(d.menu, d.advances, 0, MENU_SPACES_WRITTEN, {x, line_y}, 1.0f, d.glyphs);
}

static void menu_icon(MenuLeafDraw& d, i32 code, vec2 position, f32 size)
{
    // icon_count stands still for a placed widget, so the record indexes such a widget stores name
    // no record of its own, and menu_input has to skip it.
    if (d.emit)
        menu_icon_push(d.menu, code, position, size, d.icons);
}

static void menu_draw_text_block(MenuLeafDraw& d)
{
    const MenuTextBlock& b = d.w->text_block;
    // The label width is multiplied by scale here to match the scaled advances used below.
    const f32 width = b.scale * d.L;
    f32 x = d.X;
    if (d.align == MENU_ALIGN_CENTRE || d.align == MENU_ALIGN_SPREAD)
        x = d.X + (d.NW - width) / 2.0f;
    else if (d.align == MENU_ALIGN_END)
        x = d.X + d.NW - width;
    if (!d.emit)
        return;
    // top_margin is counted in units, and y grows upwards, so the margin lowers the pen.
    const f32 pen_y = d.Y - b.top_margin * d.u;
    const u64 n = menu_label_run_length(d.w);
    for (u64 i = 0; i < n; i++)
        x += menu_glyph_push(d.menu, d.advances, d.w->label[i], MENU_SPACES_SKIPPED, {x, pen_y}, b.scale,
                             d.glyphs);
}

// The two icons hang from the node's right end under every alignment; alignment moves only the
// label, and with a label the control rectangle reaches from its start to that end.
static void menu_draw_icon_pair(MenuLeafDraw& d)
{
    MenuIconPair& ip = d.w->icon_pair;
    const f32 cw = d.u + d.P;
    const f32 right = d.X + d.NW;
    if (!d.label) {
        ip.control = menu_rect(right - cw, d.Y, cw, d.u);
    } else {
        const f32 whole = d.L + d.G + cw;
        f32 x = d.X;
        if (d.align == MENU_ALIGN_CENTRE) {
            const f32 centred = d.X + (d.NW - d.L) / 2.0f;
            // Centres the label alone, but moves it left when it would run into the icons. In a
            // node 20 wide with gap 1 and an icon area of 3, a label of 6 starts at 7, while one
            // of 14 starts at 2 rather than 3.
            x = centred < right - whole ? centred : right - whole;
        } else if (d.align == MENU_ALIGN_END) {
            x = right - whole;
        }
        ip.control = menu_rect(x, d.Y, right - x, d.u);
        menu_run(d, d.w->label, menu_label_run_length(d.w), x, d.Y);
    }
    const f32 half = d.u / 2.0f;
    ip.icon_a_rect = menu_rect(right - d.u - d.P, d.Y, half, half);
    ip.icon_b_rect = menu_rect(ip.icon_a_rect.position.x + d.P, d.Y, half, half);
    ip.first_icon = d.menu->icon_count;
    menu_icon(d, ip.icon_a, ip.icon_a_rect.position, half);
    menu_icon(d, ip.icon_b, ip.icon_b_rect.position, half);
}

// Icon buttons and cycle buttons: the label, then one icon a unit wide.
static void menu_draw_icon_button(MenuLeafDraw& d, MenuRect* control, MenuRect* hover, u64* record, u8 code)
{
    // The hover area is the whole control, label included, while the icon itself takes one unit.
    const MenuControlPlace p = menu_place_control(d, d.u, d.Y, d.u, d.label);
    *control = p.control;
    *hover = p.control;
    menu_label_run(d, p, d.Y);
    *record = d.menu->icon_count;
    menu_icon(d, code, {p.parts_x, d.Y}, d.u);
}

static void menu_draw_button(MenuLeafDraw& d)
{
    MenuButton& b = d.w->button;
    // More than two items draw nothing; menu_widget_part_count and menu_input_value use the same
    // limit, so all three must change together.
    if (b.item_count > 2)
        return;
    if (b.item_count > 0) {
        menu_draw_icon_button(d, &b.control, &b.hover, &b.first_record, b.icon);
        return;
    }
    // A text button is a control as wide as its label, placed as one without a label.
    const MenuControlPlace p = menu_place_control(d, d.L, d.Y, d.u, false);
    b.control = menu_rect(p.parts_x, d.Y, d.L, d.u);
    b.hover = b.control;
    b.first_record = d.menu->glyph_count;
    menu_run(d, d.w->label, menu_label_run_length(d.w), p.parts_x, d.Y);
}

// Reserves longest_length records whatever the first text's length, because the input pass writes
// other selections into the same run. Longest 6 and a first text of 4 give four glyph records and
// two of padding.
static void menu_draw_choice(MenuLeafDraw& d)
{
    MenuChoice& c = d.w->choice;
    const MenuControlPlace p = menu_place_control(d, c.widest_width, d.Y, d.u, d.label);
    c.control = p.control;
    c.hover = p.control;
    menu_label_run(d, p, d.Y);
    c.first_glyph = d.menu->glyph_count;
    // An empty list or a null first text counts as length 0, which leaves padding only.
    const u8 first_length = menu_item_limit(c.item_count) > 0 && c.items[0] ? c.item_lengths[0] : 0;
    const u64 length = first_length < c.longest_length ? first_length : c.longest_length;
    f32 x = p.parts_x;
    if (d.emit) {
        for (u64 i = 0; i < length; i++)
            x += menu_glyph_push(d.menu, d.advances, c.items[0][i], MENU_SPACES_WRITTEN, {x, d.Y}, 1.0f,
                                 d.glyphs);
    }
    menu_pad_records(d, c.longest_length - length, x, d.Y);
}

static u64 menu_items_placed(u64 count, const u8* states)
{
    u64 n = 0;
    for (u64 i = 0; i < count; i++) {
        if (states[i] == MENU_PLACED || states[i] == MENU_SHOWN)
            n++;
    }
    return n;
}

static void menu_draw_icon_row(MenuLeafDraw& d)
{
    MenuIconRow& r = d.w->icon_row;
    const u64 count = menu_item_limit(r.item_count);
    const u64 n = menu_items_placed(count, r.item_states);
    const f32 cw = (f32)n * (d.u + d.P) - d.P;
    const MenuControlPlace p = menu_place_control(d, cw, d.Y, d.u, d.label);
    r.control = p.control;
    f32 x = p.parts_x;
    f32 step = d.u + d.P;
    const f32 from_end = d.X + d.NW - (f32)n * (d.u + d.P) + d.P;
    // Spread without a label divides the leftover width among the n - 1 gaps: width 20, unit 2 and
    // four icons give a step of 6, with icons at 0, 6, 12 and 18, the last ending at 20. The n > 1
    // test keeps the divisor from being 0.
    if (d.align == MENU_ALIGN_END || (d.label && d.align == MENU_ALIGN_SPREAD))
        x = from_end;
    else if (d.align == MENU_ALIGN_SPREAD && n > 1)
        step = d.u + (d.NW - (f32)n * d.u) / (f32)(n - 1);
    // Taken before the push, so it names the background record that menu_input_selection later
    // moves onto the selected item.
    r.selection_record = d.menu->icon_count;
    menu_label_run(d, p, d.Y);
    menu_icon(d, MENU_ICON_BACKGROUND, {p.parts_x, d.Y}, d.u);
    for (u64 i = 0; i < count; i++) {
        // An item that takes no room still gets a rectangle, at the x the next item will use, so
        // rectangle and part indexes equal item indexes.
        r.item_rects[i] = menu_rect(x, d.Y, d.u, d.u);
        if (r.item_states[i] == MENU_SHOWN)
            menu_icon(d, r.icons[i], {x, d.Y}, d.u);
        if (r.item_states[i] == MENU_PLACED || r.item_states[i] == MENU_SHOWN)
            x += step;
    }
}

static void menu_draw_segments(MenuLeafDraw& d)
{
    MenuSegments& s = d.w->segments;
    const u64 count = menu_item_limit(s.item_count);
    const MenuControlPlace p = menu_place_control(d, s.total_width, d.Y, d.u, d.label);
    s.control = p.control;
    f32 placed = 0.0f;
    for (u64 i = 0; i < count; i++) {
        if (s.item_states[i] == MENU_PLACED || s.item_states[i] == MENU_SHOWN)
            placed += s.item_widths[i] + d.P;
    }
    placed -= d.P;
    // Spread ends the items at the node's right edge, with or without a label.
    f32 x = d.align == MENU_ALIGN_SPREAD ? d.X + d.NW - placed : p.parts_x;
    s.selection_record = d.menu->icon_count;
    menu_label_run(d, p, d.Y);
    menu_icon(d, MENU_ICON_BACKGROUND, {p.parts_x, d.Y}, d.u);
    for (u64 i = 0; i < count; i++) {
        s.item_rects[i] = menu_rect(x, d.Y, s.item_widths[i], d.u);
        if (s.item_states[i] == MENU_SHOWN) {
            // A null text counts as empty, so menu_run reads nothing from it.
            const u64 length = s.items[i] ? s.item_lengths[i] : 0;
            x = menu_run(d, s.items[i], length, x, d.Y) + d.P;
        } else if (s.item_states[i] == MENU_PLACED) {
            x += s.item_widths[i];
            x += d.P;
        }
    }
}

static void menu_draw_slider(MenuLeafDraw& d)
{
    // The records are "<", the marker, n blanks for the digits and ">", one after another, n + 3
    // in all. menu_input_slider looks for the digits at marker_glyph + 1 and depends on that
    // order.
    MenuSlider& s = d.w->slider;
    const u32 n = menu_digit_count(s.maximum);
    const f32 half = d.u / 2.0f;
    // One unit for each arrow, two for the track and half a unit per digit: three digits at unit 2
    // make 11.
    const f32 cw = 4.0f * d.u + (f32)n * d.u / 2.0f;
    const MenuControlPlace p = menu_place_control(d, cw, d.Y, d.u, d.label);
    s.control = p.control;
    menu_label_run(d, p, d.Y);
    const f32 x = p.parts_x;
    s.first_glyph = d.menu->glyph_count;
    s.less = menu_rect(x, d.Y, d.u, d.u);
    menu_cell_glyph(d, '<', x, d.Y, d.u);
    s.marker_glyph = d.menu->glyph_count;
    s.track = menu_rect(x + d.u, d.Y, 2.0f * d.u, d.u);
    menu_cell_glyph(d, 'I', x + d.u, d.Y, d.u);
    f32 digit_x = x + 3.0f * d.u;
    // Spread without a label pushes the digits and ">" to the node's right end, leaving "<" and
    // the track at the left.
    if (!d.label && d.align == MENU_ALIGN_SPREAD)
        digit_x = d.X + d.NW - d.u - (f32)n * d.u / 2.0f;
    for (u32 i = 0; i < n; i++)
        digit_x = menu_cell_glyph(d, ' ', digit_x, d.Y, half);
    s.more = menu_rect(digit_x, d.Y, d.u, d.u);
    menu_cell_glyph(d, '>', digit_x, d.Y, d.u);
}

// The stepper (tall: its line a quarter unit lower, 1.5 units high, and one
// empty cell before the digits).
static void menu_draw_stepper(MenuLeafDraw& d, bool tall)
{
    MenuStepper& s = d.w->stepper;
    const u32 n = menu_digit_count(s.maximum);
    const f32 line_y = tall ? d.Y - d.u / 4.0f : d.Y;
    // Arrows and digits take a unit each, plus the empty cell when tall: three digits need 5
    // cells, or 6 when tall.
    const f32 cw = (f32)(n + (tall ? 3 : 2)) * d.u;
    const MenuControlPlace p = menu_place_control(d, cw, line_y, tall ? 1.5f * d.u : d.u, d.label);
    s.control = p.control;
    menu_label_run(d, p, line_y);
    const f32 x = p.parts_x;
    const bool spread_alone = !d.label && d.align == MENU_ALIGN_SPREAD;
    s.first_glyph = d.menu->glyph_count;
    s.less = menu_rect(x, line_y, d.u, d.u);
    menu_cell_glyph(d, '<', x, line_y, d.u);
    // Digit records start straight after "<"; the tall stepper's empty cell takes room but no
    // record.
    s.first_digit = d.menu->glyph_count;
    f32 digit_x = x + d.u;
    if (tall) {
        // Centres the empty cell together with the digits: width 12, unit 1 and two digits put the
        // cell at 4.5 and the first digit at 5.5.
        if (spread_alone)
            digit_x = d.X + (d.NW - (f32)(n + 1) * d.u) / 2.0f;
        digit_x += d.u; // the empty cell
    } else if (spread_alone) {
        digit_x = d.X + (d.NW - (f32)n * d.u) / 2.0f;
    }
    for (u32 i = 0; i < n; i++)
        digit_x = menu_cell_glyph(d, ' ', digit_x, line_y, d.u);
    const bool at_end = tall ? spread_alone : !d.label;
    const f32 more_x = at_end ? d.X + d.NW - d.u : digit_x;
    s.more = menu_rect(more_x, line_y, d.u, d.u);
    menu_cell_glyph(d, '>', more_x, line_y, d.u);
}

static void menu_draw_text_field(MenuLeafDraw& d)
{
    MenuTextField& f = d.w->text_field;
    // Each character is given the advance of "2", so the width depends on the capacity and not on
    // the text.
    const f32 cw = (f32)f.capacity * menu_char_advance(d.advances, '2') * d.t;
    const MenuControlPlace p = menu_place_control(d, cw, d.Y, d.u, d.label);
    f.control = p.control;
    f.hover = p.control;
    menu_label_run(d, p, d.Y);
    f.first_glyph = d.menu->glyph_count;
    menu_pad_records(d, f.capacity, p.parts_x, d.Y);
}

static void menu_leaf_draw(MenuLeafDraw& d)
{
    switch (d.w->type) {
    case MENU_TEXT_BLOCK:
        menu_draw_text_block(d);
        break;
    case MENU_ICON_PAIR:
        menu_draw_icon_pair(d);
        break;
    case MENU_BUTTON:
        menu_draw_button(d);
        break;
    case MENU_CYCLE_BUTTON:
        // Drawn with the first icon; the input pass puts in the current one through icon_record.
        menu_draw_icon_button(d, &d.w->cycle.control, &d.w->cycle.hover, &d.w->cycle.icon_record,
                              d.w->cycle.icons[0]);
        break;
    case MENU_CHOICE:
        menu_draw_choice(d);
        break;
    case MENU_ICON_ROW:
        menu_draw_icon_row(d);
        break;
    case MENU_SEGMENTS:
        menu_draw_segments(d);
        break;
    case MENU_SLIDER:
        menu_draw_slider(d);
        break;
    case MENU_STEPPER:
        menu_draw_stepper(d, false);
        break;
    case MENU_TALL_STEPPER:
        menu_draw_stepper(d, true);
        break;
    case MENU_TEXT_FIELD:
        menu_draw_text_field(d);
        break;
    }
}

// Walks the tree in child order, and only leaves produce records. Each leaf first notes where its
// records begin in every array, then builds a MenuLeafDraw and hands it to the function for its
// type.
void menu_node_draw(Menu* menu, MenuNode* node, const GlyphAtlasEntry* atlas, const f32* advances,
                    const void* reserved, MenuGlyph* glyphs, MenuVertex* quads, MenuGlyph* icons,
                    MenuTexVertex* tex_quads)
{
    if (node->kind != MENU_LEAF) {
        for (u8 i = 0; i < node->child_count; i++)
            menu_node_draw(menu, &node->children[i], atlas, advances, reserved, glyphs, quads, icons,
                           tex_quads);
        return;
    }
    MenuWidget* w = node->widget;
    // Returns before any field is written, so a hidden widget's indexes and rectangle are left as
    // they were.
    if (w->state == MENU_HIDDEN)
        return;
    w->first_glyph = menu->glyph_count;
    w->first_vertex = menu->quad_count * 4;
    w->first_icon = menu->icon_count;
    w->first_tex_vertex = menu->tex_quad_count * 4;
    w->rect = menu_rect(node->position.x, node->position.y, node->width, node->height);
    if (w->type >= MENU_WIDGET_TYPE_COUNT) {
        UTIL_ERROR_AT("qb_menu", 1620, "invalid widget type");
        return;
    }
    MenuLeafDraw d = {menu,
                      atlas,
                      advances,
                      glyphs,
                      icons,
                      w,
                      w->state == MENU_SHOWN,
                      node->position.x,
                      node->position.y,
                      node->width,
                      node->padding,
                      node->gap,
                      node->label_width,
                      menu->unit,
                      menu->text_size,
                      node->align_x,
                      menu_has_label(w)};
    menu_leaf_draw(d);
}

// Lays the menu out, then restarts the counts at 0 and draws. Measuring must come first, because
// placing the root uses its width and height to centre the menu on the origin. The records and
// rectangles written here are what menu_input works on afterwards.
void menu_render(Menu* menu, const GlyphAtlasEntry* atlas, const f32* advances, const void* reserved,
                 MenuGlyph* glyphs, MenuVertex* quads, MenuGlyph* icons, MenuTexVertex* tex_quads)
{
    MenuNode* root = menu->root;
    menu_node_measure(root, advances, menu->unit);
    menu_node_place(root, advances, menu->unit, {-root->width / 2.0f, root->height / 2.0f});
    menu->position = root->position;
    menu->size = {root->width, root->height};
    menu->glyph_count = 0;
    menu->quad_count = 0;
    menu->icon_count = 0;
    menu->tex_quad_count = 0;
    // Without quads or icons only the layout and the bounds are produced, and the counts stay 0.
    if (quads && icons) {
        // Has to be the first rectangle: menu_input resets quad_count to just past it and writes
        // highlights from there.
        menu_rounded_rect(menu, MENU_BACKGROUND_COLOUR, menu->position, menu->size, menu->unit / 2.0f, quads);
        // Record 0 is kept for the hover frame, so widget icons start at index 1.
        menu_icon_set(MENU_ICON_BACKGROUND, MENU_PARKED, 0.0f, &icons[0]);
        menu->icon_count = 1;
        menu_node_draw(menu, root, atlas, advances, reserved, glyphs, quads, icons, tex_quads);
    }
    const f32 u = menu->unit;
    menu->bounds = {menu->position.x - 2.0f * u, menu->position.y + 2.0f * u, menu->size.x + 4.0f * u,
                    menu->size.y + 4.0f * u};
}

// ---------------------------------------------------------------------------
// Parts

u32 menu_widget_part_count(const MenuWidget* widget)
{
    // Part numbers below this count are the ones menu_widget_part_rect accepts, so the two
    // switches must agree for each type.
    switch (widget->type) {
    case MENU_ICON_PAIR:
        return 2;
    case MENU_BUTTON:
        return widget->button.item_count <= 2 ? 1 : 0;
    case MENU_CYCLE_BUTTON:
    case MENU_CHOICE:
    case MENU_TEXT_FIELD:
        return 1;
    case MENU_ICON_ROW:
        // Items count in any state, up to the limit, so a part number is an item index.
        return (u32)menu_item_limit(widget->icon_row.item_count);
    case MENU_SEGMENTS:
        return (u32)menu_item_limit(widget->segments.item_count);
    case MENU_SLIDER:
        return 3;
    case MENU_STEPPER:
    case MENU_TALL_STEPPER:
        return 2;
    default:
        return 0;
    }
}

bool menu_widget_part_rect(const MenuWidget* widget, i32 part, MenuRect* out)
{
    // A negative or too large part is rejected with out left untouched.
    if (part < 0 || (u32)part >= menu_widget_part_count(widget))
        return false;
    switch (widget->type) {
    case MENU_ICON_PAIR:
        *out = part == 0 ? widget->icon_pair.icon_a_rect : widget->icon_pair.icon_b_rect;
        break;
    case MENU_BUTTON:
        *out = widget->button.hover;
        break;
    case MENU_CYCLE_BUTTON:
        *out = widget->cycle.hover;
        break;
    case MENU_CHOICE:
        *out = widget->choice.hover;
        break;
    case MENU_TEXT_FIELD:
        *out = widget->text_field.hover;
        break;
    case MENU_ICON_ROW:
        *out = widget->icon_row.item_rects[part];
        break;
    case MENU_SEGMENTS:
        *out = widget->segments.item_rects[part];
        break;
    case MENU_SLIDER:
        *out = part == 0 ? widget->slider.less : part == 1 ? widget->slider.track : widget->slider.more;
        break;
    // Only the two steppers get here; the remaining types have no parts and were turned away
    // above.
    default:
        *out = part == 0 ? widget->stepper.less : widget->stepper.more;
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Input

// One shown widget during the input pass.
struct MenuLeafInput {
    Menu* menu;
    const GlyphAtlasEntry* atlas;
    const f32* advances;
    MenuGlyph* glyphs;
    MenuVertex* quads;
    MenuGlyph* icons;
    MenuWidget* w;
    bool hovered;
    // The hover's part is copied in for every widget, so it means something only while hovered is
    // true.
    i32 part;
};

// The frame: the hover record over the part.
static void menu_show_frame(MenuLeafInput& in, const MenuRect& r)
{
    // The frame is a square with the part's height as its side, and it moves record 0 instead of
    // adding one.
    menu_icon_set(MENU_ICON_FRAME, r.position, r.size.y, &in.icons[0]);
}

static void menu_show_highlight(MenuLeafInput& in, const MenuRect& r)
{
    // Adds quads after those already there, so a focused field and a hovered part can both be lit;
    // the array needs room for one more rounded rectangle per highlight. With this radius the
    // shape reaches unit / 8 past the part at each end.
    menu_rounded_rect_wide(in.menu, MENU_HIGHLIGHT_COLOUR, r.position, r.size, in.menu->unit / 4.0f,
                           in.quads);
}

// Whether the hovered part is shown as a highlight rather than a frame.
static bool menu_part_highlighted(const MenuWidget* w, i32 part)
{
    switch (w->type) {
    case MENU_BUTTON:
        return w->button.item_count == 0;
    case MENU_CYCLE_BUTTON:
        return menu_has_label(w);
    case MENU_CHOICE:
    case MENU_TEXT_FIELD:
        return true;
    // Part 1 is the track; the arrows, parts 0 and 2, take the frame.
    case MENU_SLIDER:
        return part == 1;
    default:
        return false;
    }
}

static void menu_show_hover(MenuLeafInput& in)
{
    const bool field = in.w->type == MENU_TEXT_FIELD;
    // A text field takes the pointer on any part and stays lit while focused.
    if (field && (in.hovered || in.w->text_field.focused)) {
        menu_show_highlight(in, in.w->text_field.hover);
        return;
    }
    MenuRect r;
    // A text field that reaches this point is neither hovered nor focused and shows nothing; a
    // part out of range shows nothing either.
    if (!in.hovered || field || !menu_widget_part_rect(in.w, in.part, &r))
        return;
    if (menu_part_highlighted(in.w, in.part))
        menu_show_highlight(in, r);
    else
        menu_show_frame(in, r);
}

// A text right-aligned in the rectangle, into the last length of count
// records; the first count - length get code 0 and follow the text.
static void menu_write_right_aligned(MenuLeafInput& in, const MenuRect& r, const char* text, u64 length,
                                     f32 width, MenuGlyph* records, u64 count)
{
    const f32 u = in.menu->unit, t = in.menu->text_size;
    const f32 y = r.position.y;
    f32 x = r.position.x + r.size.x - width;
    // length must not exceed count, or the unsigned subtraction wraps; both callers clamp it
    // first.
    const u64 pad = count - length;
    // With count 6 and length 4 the text fills records 2 to 5 and the padding records 0 and 1,
    // though on the line the padding comes after the text.
    for (u64 i = 0; i < length; i++)
        x += menu_glyph_set(in.advances, text[i], {x, y}, u, t, &records[pad + i]);
    for (u64 i = 0; i < pad; i++)
        x += menu_glyph_set(in.advances, 0, {x, y}, u, t, &records[i]);
}

static void menu_input_choice(MenuLeafInput& in)
{
    const MenuChoice& c = in.w->choice;
    const u8 s = c.selected;
    assert(c.item_count == 0 || s < menu_item_limit(c.item_count));
    // An index out of range or a null text counts as empty, which turns the whole run into padding
    // and clears the earlier text.
    const bool selected = s < menu_item_limit(c.item_count) && c.items[s];
    // Cut to the records menu_draw_choice reserved, so the next widget's records are not
    // overwritten.
    const u64 length =
        selected ? (c.item_lengths[s] < c.longest_length ? c.item_lengths[s] : c.longest_length) : 0;
    const f32 width = selected ? c.item_widths[s] : 0.0f;
    menu_write_right_aligned(in, c.hover, selected ? c.items[s] : "", length, width,
                             &in.glyphs[c.first_glyph], c.longest_length);
}

static void menu_input_selection(MenuLeafInput& in, i8 selected, u64 item_count, const MenuRect* items,
                                 u64 record)
{
    // An invalid selection hides the background through its code and borrows the first rectangle
    // for a position, so the index into items stays in range.
    const bool valid = selected >= 0 && (u64)selected < menu_item_limit(item_count);
    const MenuRect& r = items[valid ? selected : 0];
    menu_icon_set(valid ? (i32)MENU_ICON_BACKGROUND : (i32)MENU_ICON_NONE, r.position, in.menu->unit,
                  &in.icons[record]);
}

static char menu_digit_char(i64 digit)
{
    // The remainder of a negative value is negative in C++, so a digit of -3 gives character 0 and
    // not one below '0'.
    return digit >= 0 && digit <= 9 ? (char)('0' + digit) : 0;
}

// n digit records from the least significant, right-aligned ending at x:
// a value of 0 shows a single "0", and unused places stay blank.
static void menu_digits_right(MenuLeafInput& in, i32 value, u32 n, f32 x, f32 line_y, MenuGlyph* records)
{
    const f32 u = in.menu->unit, t = in.menu->text_size;
    i64 v = value;
    for (u32 i = 0; i < n; i++) {
        // A place goes blank once the number is used up, but the first place is let through when
        // the value itself is 0. Value 305 with four places writes 5, 0, 3 and a blank.
        if (v == 0 && (i > 0 || value != 0)) {
            menu_glyph_set_right(in.advances, ' ', {x, line_y}, u, t, &records[i]);
            continue;
        }
        // The return is negative, so x moves left past the digit just written.
        x += menu_glyph_set_right(in.advances, menu_digit_char(v % 10), {x, line_y}, u, t, &records[i]);
        v /= 10;
    }
}

static void menu_input_slider(MenuLeafInput& in)
{
    const MenuSlider& s = in.w->slider;
    const f32 t = in.menu->text_size;
    const GlyphAtlasEntry& marker = in.atlas[menu_char_index('I')];
    f32 along = 0.0f;
    // An empty range would divide by 0, so it leaves the marker at the track's start. Widening to
    // i64 keeps the differences from overflowing. For a range of 0 to 10, value 5 puts the marker
    // halfway.
    if (s.maximum > s.minimum)
        along = (f32)((i64)s.value - s.minimum) / (f32)((i64)s.maximum - s.minimum) * s.track.size.x;
    // Half the marker's box is taken off, so its middle marks the value.
    const f32 x = s.track.position.x + along - (marker.x1 - marker.x0) * t / 2.0f;
    menu_glyph_set(in.advances, 'I', {x, s.track.position.y}, in.menu->unit, t, &in.glyphs[s.marker_glyph]);
    const u32 n = menu_digit_count(s.maximum);
    const f32 end = s.track.position.x + s.track.size.x + (f32)n * in.menu->unit / 2.0f;
    menu_digits_right(in, s.value, n, end, s.track.position.y, &in.glyphs[s.marker_glyph + 1]);
}

// Most significant first, centred in unit cells after "<"; leading places blank.
static void menu_input_stepper(MenuLeafInput& in)
{
    const MenuStepper& s = in.w->stepper;
    const f32 u = in.menu->unit, t = in.menu->text_size;
    const u32 n = menu_digit_count(s.maximum);
    const f32 y = s.less.position.y;
    // In the tall stepper first_digit holds the units, since digits are written from the right;
    // the plain stepper below stores the leading place first.
    if (in.w->type == MENU_TALL_STEPPER) {
        menu_digits_right(in, s.value, n, s.more.position.x, y, &in.glyphs[s.first_digit]);
        return;
    }
    // p becomes the weight of the leading place, 100 for three digits.
    i64 p = 1;
    for (u32 i = 1; i < n; i++)
        p *= 10;
    i64 rest = s.value;
    bool written = false;
    f32 x = s.less.position.x + u;
    for (u32 i = 0; i < n; i++, p /= 10, x += u) {
        MenuGlyph* record = &in.glyphs[s.first_digit + i];
        // written keeps zeros inside a number, and the last place is always filled so that 0
        // shows. Three places show 42 as blank, 4, 2 and 105 as 1, 0, 5.
        if (written || p <= rest || i == n - 1) {
            menu_glyph_set_centred(in.atlas, menu_digit_char(rest / p), {x, y}, u, u, t, record);
            rest %= p;
            written = true;
        } else {
            menu_glyph_set_centred(in.atlas, ' ', {x, y}, u, u, t, record);
        }
    }
}

static void menu_input_text_field(MenuLeafInput& in)
{
    const MenuTextField& f = in.w->text_field;
    assert(f.text_length <= f.capacity && f.text_length <= MENU_TEXT_FIELD_CAPACITY);
    // Cut to the reserved records and then to MENU_TEXT_FIELD_CAPACITY, since the field's own
    // capacity may differ from it.
    u64 length = f.text_length < f.capacity ? f.text_length : f.capacity;
    length = length < MENU_TEXT_FIELD_CAPACITY ? length : MENU_TEXT_FIELD_CAPACITY;
    const f32 width = menu_text_width(in.advances, f.text, length, in.menu->text_size);
    menu_write_right_aligned(in, f.hover, f.text, length, width, &in.glyphs[f.first_glyph], f.capacity);
}

static void menu_input_value(MenuLeafInput& in)
{
    MenuWidget* w = in.w;
    switch (w->type) {
    case MENU_BUTTON:
        // A text button's run does not change with input, so only an icon button is rewritten.
        if (w->button.item_count == 1 || w->button.item_count == 2)
            menu_icon_set_code(w->button.icon, &in.icons[w->button.first_record]);
        break;
    case MENU_CYCLE_BUTTON: {
        const u8 current = w->cycle.current;
        assert(current < MENU_MAX_ITEMS);
        // Where assert is compiled out, an index out of range shows MENU_ICON_NONE instead of
        // reading past the icons.
        menu_icon_set_code(current < MENU_MAX_ITEMS ? (i32)w->cycle.icons[current] : (i32)MENU_ICON_NONE,
                           &in.icons[w->cycle.icon_record]);
        break;
    }
    case MENU_CHOICE:
        menu_input_choice(in);
        break;
    case MENU_ICON_ROW:
        menu_input_selection(in, w->icon_row.selected, w->icon_row.item_count, w->icon_row.item_rects,
                             w->icon_row.selection_record);
        break;
    case MENU_SEGMENTS:
        menu_input_selection(in, w->segments.selected, w->segments.item_count, w->segments.item_rects,
                             w->segments.selection_record);
        break;
    case MENU_SLIDER:
        menu_input_slider(in);
        break;
    case MENU_STEPPER:
    case MENU_TALL_STEPPER:
        menu_input_stepper(in);
        break;
    case MENU_TEXT_FIELD:
        menu_input_text_field(in);
        break;
    default:
        break;
    }
}

// Runs after menu_render and can be repeated: it updates records in place through the indexes and
// rectangles stored in the widgets, without laying anything out. A change that alters the layout
// or a record count needs menu_render first.
void menu_input(Menu* menu, MenuHover hover, const GlyphAtlasEntry* atlas, const f32* advances,
                const void* reserved, MenuGlyph* glyphs, MenuVertex* quads, MenuGlyph* icons)
{
    (void)reserved;
    // The same test as in menu_render, which reserves no records without these arrays.
    if (!quads || !icons)
        return;
    // Drops the highlights of the previous pass and keeps the background's quads.
    menu->quad_count = MENU_ROUNDED_RECT_QUADS;
    // Parked before the loop, so the frame disappears unless a widget claims it below.
    menu_icon_set(MENU_ICON_BACKGROUND, MENU_PARKED, 0.0f, &icons[0]);
    for (u64 i = 0; i < menu->widget_count; i++) {
        MenuWidget* w = &menu->widgets[i];
        // A placed widget wrote no records, so its stored indexes may belong to a later widget.
        if (w->state != MENU_SHOWN)
            continue;
        if (w->type >= MENU_WIDGET_TYPE_COUNT) {
            UTIL_ERROR_AT("qb_menu", 1930, "invalid widget type");
            continue;
        }
        // Comparing the menu id lets one hover value be passed to several menus. A negative widget
        // matches none, and is ruled out before the cast to unsigned.
        const bool hovered = hover.menu_id == menu->id && hover.widget >= 0 && (u64)hover.widget == i;
        MenuLeafInput in = {menu, atlas, advances, glyphs, quads, icons, w, hovered, hover.part};
        menu_show_hover(in);
        menu_input_value(in);
    }
}
