// Menu layout: measuring bottom-up, placing top-down, and the small lookups
// the owner and the drawing passes share.
#include "client/qb_menu.h"

#include <cassert>
#include <cstring>

#include "base/qb_util.h"
#include "client/qb_menu_internal.h"

u8 menu_char_index(char c)
{
    // Plain char may be signed, so the cast comes before the comparison: a byte of -23 becomes 233
    // and maps to 0 instead of indexing before the table.
    const u8 code = (u8)c;
    return code < 128 ? code : 0;
}

f32 menu_char_advance(const f32* advances, char c)
{
    return advances[menu_char_index(c)];
}

u32 menu_digit_count(i32 maximum)
{
    // Counts divisions by ten: 100 goes to 10 and then 1, giving 3 digits. Zero and negative
    // values skip the loop and count as one digit.
    u32 n = 1;
    while (maximum >= 10) {
        maximum /= 10;
        n++;
    }
    return n;
}

u64 menu_label_run_length(const MenuWidget* w)
{
    // Debug builds stop on an overlong label; with asserts compiled out the clamp below keeps
    // readers inside the label array.
    assert(w->label_length <= MENU_LABEL_CAPACITY);
    return w->label_length < MENU_LABEL_CAPACITY ? w->label_length : MENU_LABEL_CAPACITY;
}

u64 menu_item_limit(u64 item_count)
{
    assert(item_count <= MENU_MAX_ITEMS);
    return item_count < MENU_MAX_ITEMS ? item_count : MENU_MAX_ITEMS;
}

bool menu_has_label(const MenuWidget* w)
{
    return w->label_length > 0;
}

f32 menu_text_width(const f32* advances, const char* text, u64 length, f32 text_size)
{
    f32 width = 0.0f;
    for (u64 i = 0; i < length; i++)
        width += menu_char_advance(advances, text[i]) * text_size;
    return width;
}

u8 menu_item_text_length(const char* text)
{
    // The limit of 255 is the largest length that fits the u8, so the cast cannot wrap on a longer
    // text.
    return text ? (u8)util_str_nlen(text, 255) : 0;
}

u8 menu_find_byte(const u8* table, u8 value)
{
    // All 7 entries may be read, so a shorter table has to be padded with a value that is never
    // searched for.
    for (u8 i = 0; i < MENU_MAX_ITEMS; i++) {
        if (table[i] == value)
            return i;
    }
    return 255;
}

u8 menu_find_string(const char* const* table, const char* text)
{
    if (!text)
        return 255;
    for (u8 i = 0; i < MENU_MAX_ITEMS; i++) {
        // A null entry ends a shorter table; without one, all 7 pointers have to be valid texts.
        if (!table[i])
            return 255;
        if (strcmp(table[i], text) == 0)
            return i;
    }
    return 255;
}

void menu_text_field_unfocus(MenuWidget* widget)
{
    // The type blocks share one union, so without this check the write would land in another
    // type's data.
    if (widget->type == MENU_TEXT_FIELD)
        widget->text_field.focused = 0;
}

// ---------------------------------------------------------------------------
// Measuring

static f32 menu_widget_fit_height(const MenuWidget* w, f32 unit)
{
    if (w->type == MENU_TEXT_BLOCK) {
        const MenuTextBlock& b = w->text_block;
        // The scale acts on the text row only, while the margins are plain units: scale 2 with
        // margins of 0.5 each and a unit of 10 gives a height of 30.
        return (b.scale + b.top_margin + b.bottom_margin) * unit;
    }
    if (w->type == MENU_TALL_STEPPER)
        return 1.5f * unit;
    return unit;
}

// Stores each item's length and width; the widest width and longest length
// go to a choice.
static void menu_measure_items(u64 count, const char* const* items, u8* lengths, f32* widths,
                               const f32* advances, f32 text_size)
{
    for (u64 i = 0; i < count; i++) {
        lengths[i] = menu_item_text_length(items[i]);
        // The width covers only the clipped length, so the stored length and width describe the
        // same characters. A null text gets 0 for both.
        widths[i] = items[i] ? menu_text_width(advances, items[i], lengths[i], text_size) : 0.0f;
    }
}

static f32 menu_choice_measure(MenuChoice* c, const f32* advances, f32 text_size)
{
    // The control takes the width of its widest item, so its size does not depend on which one is
    // selected. The longest and the widest are tracked apart because they can be different items:
    // a few wide letters may outrun many narrow ones.
    const u64 n = menu_item_limit(c->item_count);
    menu_measure_items(n, c->items, c->item_lengths, c->item_widths, advances, text_size);
    c->longest_length = 0;
    c->widest_width = 0.0f;
    for (u64 i = 0; i < n; i++) {
        if (c->item_lengths[i] > c->longest_length)
            c->longest_length = c->item_lengths[i];
        if (c->item_widths[i] > c->widest_width)
            c->widest_width = c->item_widths[i];
    }
    return c->widest_width;
}

static f32 menu_segments_measure(MenuSegments* s, f32 padding, const f32* advances, f32 text_size)
{
    const u64 n = menu_item_limit(s->item_count);
    menu_measure_items(n, s->items, s->item_lengths, s->item_widths, advances, text_size);
    f32 total = 0.0f;
    for (u64 i = 0; i < n; i++) {
        // Hidden items are measured too but take no room. Each visible one brings a padding and
        // the last padding is taken off after the loop: widths 10, 20 and 30 with padding 2 add up
        // to 66, then 64.
        if (s->item_states[i] != MENU_HIDDEN)
            total += s->item_widths[i] + padding;
    }
    s->total_width = total - padding;
    return s->total_width;
}

static f32 menu_icon_row_width(const MenuIconRow* r, f32 unit, f32 padding)
{
    const u64 n = menu_item_limit(r->item_count);
    u64 shown = 0;
    for (u64 i = 0; i < n; i++) {
        if (r->item_states[i] != MENU_HIDDEN)
            shown++;
    }
    // Three visible icons with a unit of 10 and a padding of 2 take 3 * 12 - 2 = 34.
    return (f32)shown * (unit + padding) - padding;
}

// The control's width as measuring sees it; false when the type keeps the
// author's width. The label is added by the caller.
static bool menu_control_fit_width(MenuWidget* w, f32 padding, const f32* advances, f32 unit, f32 text_size,
                                   f32* out)
{
    switch (w->type) {
    case MENU_ICON_PAIR:
        *out = unit + padding;
        return true;
    case MENU_BUTTON:
        // Such a button is drawn as nothing, so no width is worked out for it and the author's
        // stays.
        if (w->button.item_count > 2)
            return false;
        *out = unit;
        return true;
    case MENU_CYCLE_BUTTON:
        *out = unit;
        return true;
    case MENU_CHOICE:
        *out = menu_choice_measure(&w->choice, advances, text_size);
        return true;
    case MENU_ICON_ROW:
        *out = menu_icon_row_width(&w->icon_row, unit, padding);
        return true;
    case MENU_SEGMENTS:
        *out = menu_segments_measure(&w->segments, padding, advances, text_size);
        return true;
    // Four units plus half a unit per digit of the maximum: with a unit of 10, a maximum of 100
    // gives 40 + 15 = 55. The current value plays no part, so the width holds while it changes.
    case MENU_SLIDER:
        *out = 4.0f * unit + (f32)menu_digit_count(w->slider.maximum) * unit / 2.0f;
        return true;
    // Whole units per digit here: a maximum of 99 takes (2 + 2) * 10 = 40 at a unit of 10, and the
    // tall stepper below takes 50.
    case MENU_STEPPER:
        *out = (f32)(menu_digit_count(w->stepper.maximum) + 2) * unit;
        return true;
    case MENU_TALL_STEPPER:
        *out = (f32)(menu_digit_count(w->stepper.maximum) + 3) * unit;
        return true;
    // The room follows from the capacity and the advance of one digit, not from the text, so
    // typing does not resize the field.
    case MENU_TEXT_FIELD:
        *out = (f32)w->text_field.capacity * menu_char_advance(advances, '2') * text_size;
        return true;
    default:
        return false;
    }
}

static void menu_widget_fit_width(MenuNode* leaf, MenuWidget* w, const f32* advances, f32 unit, f32 text_size)
{
    const f32 label = leaf->label_width;
    if (w->type == MENU_TEXT_BLOCK) {
        // The label was measured at the plain text size, so the block's scale is applied here.
        leaf->width = label * w->text_block.scale;
        return;
    }
    // A text button is its label alone.
    if (w->type == MENU_BUTTON && w->button.item_count == 0) {
        leaf->width = label;
        return;
    }
    f32 width = 0.0f;
    if (!menu_control_fit_width(w, leaf->padding, advances, unit, text_size, &width))
        return;
    // The gap is added only when there is a label to separate. The test goes by label_length while
    // the label's width was measured up to the NUL, so the owner has to keep the two in step.
    if (menu_has_label(w))
        width += label + leaf->gap;
    leaf->width = width;
}

bool menu_widget_measure(MenuNode* leaf, const f32* advances, f32 unit, f32 text_size)
{
    MenuWidget* w = leaf->widget;
    // The sizes are zeroed even without fit flags, and false tells the parent to leave out both
    // this leaf and its gap.
    if (w->state == MENU_HIDDEN) {
        leaf->width = 0.0f;
        leaf->height = 0.0f;
        return false;
    }
    // Written whatever the fit flags say. label_width shares its storage with child_count, which
    // is fine only because this node is a leaf.
    leaf->label_width =
        menu_text_width(advances, w->label, util_str_nlen(w->label, MENU_LABEL_CAPACITY), text_size);
    if (leaf->fit_height == 1)
        leaf->height = menu_widget_fit_height(w, unit);
    if (leaf->fit_width == 1)
        menu_widget_fit_width(leaf, w, advances, unit, text_size);
    return true;
}

bool menu_node_measure(MenuNode* node, const f32* advances, f32 unit)
{
    if (node->kind == MENU_LEAF)
        return menu_widget_measure(node, advances, unit, 0.8f * unit);
    // With neither flag set the whole subtree is skipped, so the nodes below keep the sizes they
    // already had. One flag is enough to measure the children in both directions.
    if (node->fit_width != 1 && node->fit_height != 1)
        return true;
    f32 content_w = 0.0f;
    f32 content_h = 0.0f;
    if (node->kind == MENU_ROW || node->kind == MENU_COLUMN) {
        const bool row = node->kind == MENU_ROW;
        f32 along = 0.0f;
        f32 across = 0.0f;
        // Along the axis sizes and gaps add up; across it the largest child counts. A row with gap
        // 5 and padding 2 holding widths 30, hidden and 20 gets 35 + 25 - 5 = 55, and 59 with the
        // padding.
        for (u8 i = 0; i < node->child_count; i++) {
            MenuNode* child = &node->children[i];
            if (!menu_node_measure(child, advances, unit))
                continue;
            along += (row ? child->width : child->height) + node->gap;
            const f32 side = row ? child->height : child->width;
            if (side > across)
                across = side;
        }
        along -= node->gap;
        content_w = row ? along : across;
        content_h = row ? across : along;
    }
    if (node->fit_width == 1)
        node->width = content_w + 2.0f * node->padding;
    if (node->fit_height == 1)
        node->height = content_h + 2.0f * node->padding;
    // Also true for a row or column whose leaves are all hidden, so it still takes its place and a
    // gap in its parent.
    return true;
}

// ---------------------------------------------------------------------------
// Placing

static bool menu_child_shown(const MenuNode* child)
{
    // This has to agree with the case where menu_widget_measure returns false, or placing would
    // share out room for other children than were measured. The kind is tested first because
    // widget shares its storage with children.
    return !(child->kind == MENU_LEAF && child->widget->state == MENU_HIDDEN);
}

// One axis of a row (along x) or a column (along y, downward). The running
// coordinate goes to every child; only shown children move it on.
struct MenuAxis {
    bool row;
};

static f32 menu_along_size(const MenuAxis& a, const MenuNode* n)
{
    return a.row ? n->width : n->height;
}

static void menu_set_along(const MenuAxis& a, MenuNode* n, f32 v)
{
    if (a.row)
        n->position.x = v;
    else
        n->position.y = v;
}

// Works in two passes: the first totals the shown children, the second hands out positions from a
// start and a step chosen by the alignment. It reads the node's own position and size, so both
// must be final by then.
static void menu_arrange_along(const MenuAxis& a, MenuNode* node)
{
    const u8 align = a.row ? node->align_x : node->align_y;
    if (align > MENU_ALIGN_SPREAD)
        return;
    const f32 pad = node->padding;
    const f32 size = menu_along_size(a, node);
    f32 sum = 0.0f; // widths (heights) of the shown children
    f32 packed = 0.0f;
    u64 shown = 0;
    for (u8 i = 0; i < node->child_count; i++) {
        const MenuNode* child = &node->children[i];
        if (!menu_child_shown(child))
            continue;
        sum += menu_along_size(a, child);
        packed += menu_along_size(a, child) + node->gap;
        shown++;
    }
    packed -= node->gap;
    // Rows run right from the left edge, columns down from the top edge.
    const f32 start = a.row ? node->position.x : node->position.y;
    f32 step = node->gap;
    f32 at = 0.0f;
    switch (align) {
    case MENU_ALIGN_START:
        at = a.row ? start + pad : start - pad;
        break;
    case MENU_ALIGN_CENTRE:
        // A row at x 0, 100 wide, with children of 20 and 30 and a gap of 10 has packed = 60, so
        // they start at 20 and 50. A column mirrors the signs because y falls as it goes down.
        at = a.row ? start + size / 2.0f - packed / 2.0f : start - size / 2.0f + packed / 2.0f;
        break;
    case MENU_ALIGN_END:
        at = a.row ? start + (size - pad) - packed : start - size + pad + packed;
        break;
    // Only spread gets here, since larger values returned above. It replaces the gap with the free
    // room: the same row with padding 5 has a step of 100 - 50 - 10 = 40, putting the children at
    // 5 and 65, the last ending at 95.
    default:
        at = a.row ? start + pad : start - pad;
        // One shown child stands at the start; the spacing of one would divide by zero.
        step = shown > 1 ? (size - sum - 2.0f * pad) / (f32)(shown - 1) : 0.0f;
        break;
    }
    for (u8 i = 0; i < node->child_count; i++) {
        MenuNode* child = &node->children[i];
        menu_set_along(a, child, at);
        if (menu_child_shown(child)) {
            if (a.row)
                at += menu_along_size(a, child) + step;
            else
                at -= menu_along_size(a, child) + step;
        }
    }
}

// Centre and spread share the last branch. After menu_stretch_across no child is smaller than the
// inner size, and one that just fills it lands in the same place under every alignment, so the
// choice shows only for larger children, which overhang the end, both sides or the start.
static void menu_arrange_across(const MenuAxis& a, MenuNode* node)
{
    const u8 align = a.row ? node->align_y : node->align_x;
    if (align > MENU_ALIGN_SPREAD)
        return;
    const f32 pad = node->padding;
    for (u8 i = 0; i < node->child_count; i++) {
        MenuNode* child = &node->children[i];
        if (a.row) {
            const f32 y = node->position.y;
            const f32 h = node->height;
            if (align == MENU_ALIGN_START)
                child->position.y = y - pad;
            else if (align == MENU_ALIGN_END)
                child->position.y = y - h + pad + child->height;
            else
                child->position.y = y - h / 2.0f + child->height / 2.0f;
        } else {
            const f32 x = node->position.x;
            const f32 w = node->width;
            if (align == MENU_ALIGN_START)
                child->position.x = x + pad;
            else if (align == MENU_ALIGN_END)
                child->position.x = x + w - pad - child->width;
            else
                child->position.x = x + w / 2.0f - child->width / 2.0f;
        }
    }
}

// Children smaller across than the node's inner size are stretched to it.
static void menu_stretch_across(const MenuAxis& a, MenuNode* node)
{
    // Sizes are raised, never lowered. A child without the matching fit flag keeps the stretched
    // size for later layouts.
    const f32 inner = (a.row ? node->height : node->width) - 2.0f * node->padding;
    for (u8 i = 0; i < node->child_count; i++) {
        MenuNode* child = &node->children[i];
        f32* side = a.row ? &child->height : &child->width;
        if (*side < inner)
            *side = inner;
    }
}

void menu_node_place(MenuNode* node, const f32* advances, f32 unit, vec2 position)
{
    node->position = position;
    if (node->kind == MENU_LEAF)
        return;
    // The order matters: stretching changes the sizes that aligning across reads. Nodes of other
    // kinds leave their children's positions as they are.
    if (node->kind == MENU_ROW || node->kind == MENU_COLUMN) {
        const MenuAxis axis = {node->kind == MENU_ROW};
        menu_stretch_across(axis, node);
        menu_arrange_along(axis, node);
        menu_arrange_across(axis, node);
    }
    // Recursion comes last because each child arranges its own children from the position and
    // stretched size just written.
    for (u8 i = 0; i < node->child_count; i++)
        menu_node_place(&node->children[i], advances, unit, node->children[i].position);
}

// ---------------------------------------------------------------------------
// Array sizes

static u64 menu_widget_glyphs(const MenuWidget* w)
{
    u64 n = menu_label_run_length(w);
    switch (w->type) {
    case MENU_CHOICE: {
        u8 longest = 0;
        // The lengths are taken from the texts, not from the stored longest_length, so the count
        // is right before the menu has ever been measured. Room for the longest item is enough for
        // any selection.
        for (u64 i = 0; i < menu_item_limit(w->choice.item_count); i++) {
            const u8 len = menu_item_text_length(w->choice.items[i]);
            longest = len > longest ? len : longest;
        }
        return n + longest;
    }
    // Every item counts, hidden ones included, so showing one later needs no more room.
    case MENU_SEGMENTS:
        for (u64 i = 0; i < menu_item_limit(w->segments.item_count); i++)
            n += menu_item_text_length(w->segments.items[i]);
        return n;
    // A slider with a label of 5 characters and a maximum of 100 needs 5 + 3 + 3 = 11 records; a
    // stepper with the same label and maximum needs 10.
    case MENU_SLIDER:
        return n + 3 + menu_digit_count(w->slider.maximum);
    case MENU_STEPPER:
    case MENU_TALL_STEPPER:
        return n + 2 + menu_digit_count(w->stepper.maximum);
    case MENU_TEXT_FIELD:
        return n + w->text_field.capacity;
    default:
        return n;
    }
}

static u64 menu_widget_icons(const MenuWidget* w)
{
    switch (w->type) {
    case MENU_ICON_PAIR:
        return 2;
    case MENU_BUTTON:
    case MENU_CYCLE_BUTTON:
    case MENU_SEGMENTS:
        return 1;
    case MENU_ICON_ROW:
        return 1 + menu_item_limit(w->icon_row.item_count);
    default:
        return 0;
    }
}

MenuArraySizes menu_array_sizes(const Menu* menu)
{
    // Starts with the background and one hover highlight in quads, and the hover record in icons.
    // The loop walks the widget array instead of the tree, so no layout has to come first, and it
    // ignores the state, so hiding or showing widgets leaves the sizes valid.
    MenuArraySizes sizes = {0, MENU_ROUNDED_RECT_QUADS * 2, 1, 0};
    for (u64 i = 0; i < menu->widget_count; i++) {
        const MenuWidget* w = &menu->widgets[i];
        sizes.glyphs += menu_widget_glyphs(w);
        sizes.icons += menu_widget_icons(w);
        // Text fields count whether focused or not, so moving the focus needs no larger array: two
        // fields give 50 + 2 * 25 = 100 quads.
        if (w->type == MENU_TEXT_FIELD)
            sizes.quads += MENU_ROUNDED_RECT_QUADS;
    }
    return sizes;
}
