// Menu drawing primitives (coloured quads, rounded rectangles, glyph and icon
// records, textured quads) and the text panel of textured glyph cells.
#include "client/qb_menu.h"

#include <cassert>

#include "client/qb_menu_internal.h"

// cos and sin of 0, 9, ..., 90 degrees in single precision.
static const f32 MENU_FAN_STEPS[11][2] = {
    {1.0f, 0.0f},
    {0.987688363f, 0.156434461f},
    {0.95105654f, 0.309017003f},
    {0.891006529f, 0.453990489f},
    {0.809017003f, 0.587785244f},
    {0.707106769f, 0.707106769f},
    {0.587785244f, 0.809017003f},
    {0.453990489f, 0.891006529f},
    {0.309017003f, 0.95105654f},
    {0.156434461f, 0.987688363f},
    {0.0f, 1.0f},
};

// colour holds red, green, blue and alpha in that order.
static void menu_vertex_set(MenuVertex* v, const f32* colour, f32 x, f32 y)
{
    v->x = x;
    v->y = y;
    v->r = colour[0];
    v->g = colour[1];
    v->b = colour[2];
    v->a = colour[3];
}

// position is the top left corner and y grows upwards, so the lower corners subtract size.y.
// Corners go top left, top right, bottom left, bottom right: position (1, 5) with size (2, 3)
// gives (1, 5), (3, 5), (1, 2), (3, 2).
void menu_quad_set(const f32* colour, vec2 position, vec2 size, MenuVertex* quad)
{
    const f32 x = position.x, y = position.y;
    menu_vertex_set(&quad[0], colour, x, y);
    menu_vertex_set(&quad[1], colour, x + size.x, y);
    menu_vertex_set(&quad[2], colour, x, y - size.y);
    menu_vertex_set(&quad[3], colour, x + size.x, y - size.y);
}

// Takes the top left and bottom right corners as they are instead of adding a size, so
// neighbouring quads given the same edge value get identical coordinates and leave no rounding
// seam.
void menu_quad_set_corners(const f32* colour, vec2 a, vec2 b, MenuVertex* quad)
{
    menu_vertex_set(&quad[0], colour, a.x, a.y);
    menu_vertex_set(&quad[1], colour, b.x, a.y);
    menu_vertex_set(&quad[2], colour, a.x, b.y);
    menu_vertex_set(&quad[3], colour, b.x, b.y);
}

void menu_quad(Menu* menu, const f32* colour, vec2 position, vec2 size, MenuVertex* quads)
{
    // quad_count is the append position, counted in quads of four vertices; the caller provides
    // the room.
    menu_quad_set(colour, position, size, quads + menu->quad_count * 4);
    menu->quad_count++;
}

// One corner: its centre, the signs that point it outward, whether it runs
// from 90 degrees down to 0, and the exact ends of the straight edges it joins.
struct MenuFan {
    vec2 centre;
    f32 sx, sy;
    bool downward;
    vec2 first, last;
};

static vec2 menu_fan_point(const MenuFan& fan, f32 radius, u32 step)
{
    // The end points are the caller's own values, since centre plus radius can round slightly off
    // the straight edge and open a crack there.
    if (step == 0)
        return fan.first;
    if (step == 10)
        return fan.last;
    // A downward fan reads the table backwards, step 3 taking entry 7, which keeps all four
    // corners running clockwise and their triangles wound alike.
    const u32 k = fan.downward ? 10 - step : step;
    return {fan.centre.x + fan.sx * radius * MENU_FAN_STEPS[k][0],
            fan.centre.y + fan.sy * radius * MENU_FAN_STEPS[k][1]};
}

static void menu_fan_set(const f32* colour, const MenuFan& fan, f32 radius, MenuVertex* quads)
{
    // Eleven rim points make five quads of 18 degrees; each uses three neighbouring points, and
    // its last is the first of the next quad.
    for (u32 k = 0; k < 5; k++) {
        MenuVertex* q = quads + k * 4;
        const vec2 a = menu_fan_point(fan, radius, 2 * k);
        const vec2 b = menu_fan_point(fan, radius, 2 * k + 1);
        const vec2 c = menu_fan_point(fan, radius, 2 * k + 2);
        menu_vertex_set(&q[0], colour, a.x, a.y);
        menu_vertex_set(&q[1], colour, b.x, b.y);
        // The centre takes the third slot, so the diagonal from corner 1 to corner 2 splits the
        // quad into two 9 degree wedges.
        menu_vertex_set(&q[2], colour, fan.centre.x, fan.centre.y);
        menu_vertex_set(&q[3], colour, c.x, c.y);
    }
}

// Builds the shape from five body quads and four corner fans of five quads, 25 in all, which
// MENU_ROUNDED_RECT_QUADS has to equal for quad_count to stay right. The radius must not exceed
// half the shorter side, or the inner edges cross and pieces overlap.
void menu_rounded_rect(Menu* menu, const f32* colour, vec2 position, vec2 size, f32 radius, MenuVertex* quads)
{
    MenuVertex* q = quads + menu->quad_count * 4;
    const f32 x = position.x, y = position.y, r = radius;
    const f32 right = x + size.x, bottom = y - size.y;
    // The inner edges lie one radius in from each side: position (0, 10), size (20, 10) and radius
    // 2 give xl 2, xr 18, yt 8 and yb 2.
    const f32 xl = x + r, xr = x + size.x - r;
    const f32 yt = y - r, yb = y - size.y + r;
    // The top, left, middle, right and bottom pieces touch without overlapping, so a translucent
    // colour is not laid down twice.
    menu_quad_set_corners(colour, {xl, y}, {xr, yt}, q);
    menu_quad_set_corners(colour, {x, yt}, {xl, yb}, q + 4);
    menu_quad_set_corners(colour, {xl, yt}, {xr, yb}, q + 8);
    menu_quad_set_corners(colour, {xr, yt}, {right, yb}, q + 12);
    menu_quad_set_corners(colour, {xl, yb}, {xr, bottom}, q + 16);
    const MenuFan fans[4] = {
        {{xl, yt}, -1.0f, 1.0f, false, {x, yt}, {xl, y}},
        {{xr, yt}, 1.0f, 1.0f, true, {xr, y}, {right, yt}},
        {{xl, yb}, -1.0f, -1.0f, true, {xl, bottom}, {x, yb}},
        {{xr, yb}, 1.0f, -1.0f, false, {right, yb}, {xr, bottom}},
    };
    // The fans start after the five body quads, 20 vertices in, and take 20 vertices each.
    for (u32 i = 0; i < 4; i++)
        menu_fan_set(colour, fans[i], r, q + 20 + i * 20);
    menu->quad_count += MENU_ROUNDED_RECT_QUADS;
}

// Adds half a radius at either end and leaves the height alone: x 10, width 20 and radius 4 become
// x 8 and width 24.
void menu_rounded_rect_wide(Menu* menu, const f32* colour, vec2 position, vec2 size, f32 radius,
                            MenuVertex* quads)
{
    menu_rounded_rect(menu, colour, {position.x - radius / 2.0f, position.y}, {size.x + radius, size.y},
                      radius, quads);
}

u64 menu_rounded_rect_quad_count()
{
    return MENU_ROUNDED_RECT_QUADS;
}

// ---------------------------------------------------------------------------
// Glyph and icon records: only position, size and code are written.

static void menu_record_set(MenuGlyph* record, f32 x, f32 y, f32 size, i32 code)
{
    record->x = x;
    record->y = y;
    record->size = size;
    record->code = code;
}

// pen.y is the top of the line; the result is the lower edge of a glyph box centred in it. Pen 10,
// line height 2 and glyph height 1 give 8.5, so the box covers 8.5 to 9.5 of a line from 8 to 10.
static f32 menu_line_glyph_y(vec2 pen, f32 line_height, f32 glyph_height)
{
    return pen.y - ((line_height - glyph_height) / 2.0f + glyph_height);
}

f32 menu_glyph_set(const f32* advances, char c, vec2 pen, f32 line_height, f32 glyph_height,
                   MenuGlyph* record)
{
    menu_record_set(record, pen.x, menu_line_glyph_y(pen, line_height, glyph_height), glyph_height,
                    menu_char_index(c));
    return menu_char_advance(advances, c) * glyph_height;
}

f32 menu_glyph_push(Menu* menu, const f32* advances, char c, MenuSpaces spaces, vec2 pen, f32 scale,
                    MenuGlyph* glyphs)
{
    // scale applies to the glyph and to the line height, so enlarged text remains centred in its
    // enlarged line.
    const f32 g = menu->text_size * scale;
    // A skipped space moves the pen but takes no record, so record and character indexes match
    // only with MENU_SPACES_WRITTEN.
    if (c == ' ' && spaces == MENU_SPACES_SKIPPED)
        return menu_char_advance(advances, c) * g;
    return menu_glyph_set(advances, c, pen, menu->unit * scale, g, &glyphs[menu->glyph_count++]);
}

// pen.x is the glyph's right edge here. The negative return lets callers add it as usual and walk
// leftwards: advance 0.5 at height 2 from pen 10 writes x 9 and returns -1.
f32 menu_glyph_set_right(const f32* advances, char c, vec2 pen, f32 line_height, f32 glyph_height,
                         MenuGlyph* record)
{
    const f32 advance = menu_char_advance(advances, c) * glyph_height;
    menu_record_set(record, pen.x - advance, menu_line_glyph_y(pen, line_height, glyph_height), glyph_height,
                    menu_char_index(c));
    return -advance;
}

f32 menu_glyph_push_right(Menu* menu, const f32* advances, char c, MenuSpaces spaces, vec2 pen,
                          MenuGlyph* glyphs)
{
    if (c == ' ' && spaces == MENU_SPACES_SKIPPED)
        return -(menu_char_advance(advances, c) * menu->text_size);
    return menu_glyph_set_right(advances, c, pen, menu->unit, menu->text_size, &glyphs[menu->glyph_count++]);
}

void menu_glyph_set_centred(const GlyphAtlasEntry* atlas, char c, vec2 pen, f32 cell_width, f32 line_height,
                            f32 glyph_height, MenuGlyph* record)
{
    const GlyphAtlasEntry& e = atlas[menu_char_index(c)];
    // Centres by the glyph's box width in the atlas, not its advance: cell 2, box width 0.5 and
    // height 1 put x 0.75 past the pen.
    const f32 x = pen.x + cell_width / 2.0f - (e.x1 - e.x0) * glyph_height / 2.0f;
    menu_record_set(record, x, menu_line_glyph_y(pen, line_height, glyph_height), glyph_height,
                    menu_char_index(c));
}

f32 menu_glyph_push_centred(Menu* menu, const GlyphAtlasEntry* atlas, char c, MenuSpaces spaces, vec2 pen,
                            f32 cell_width, MenuGlyph* glyphs)
{
    if (c == ' ' && spaces == MENU_SPACES_SKIPPED)
        return cell_width;
    menu_glyph_set_centred(atlas, c, pen, cell_width, menu->unit, menu->text_size,
                           &glyphs[menu->glyph_count++]);
    return cell_width;
}

void menu_icon_set(i32 code, vec2 position, f32 size, MenuGlyph* record)
{
    menu_record_set(record, position.x, position.y, size, code);
}

// Position and size stay as they were, so an icon can be swapped in place.
void menu_icon_set_code(i32 code, MenuGlyph* record)
{
    record->code = code;
}

void menu_icon_push(Menu* menu, i32 code, vec2 position, f32 size, MenuGlyph* icons)
{
    menu_icon_set(code, position, size, &icons[menu->icon_count++]);
}

// ---------------------------------------------------------------------------
// Textured quads

void menu_tex_quad_set_uv(const MenuTexRect* atlas, u8 index, MenuTexVertex* quad)
{
    const MenuTexRect& t = atlas[index];
    // v grows from the top corners to the bottom ones, the reverse of the text panel's cells,
    // which have vmax on top.
    quad[0].u = t.u;
    quad[0].v = t.v;
    quad[1].u = t.u + t.width;
    quad[1].v = t.v;
    quad[2].u = t.u;
    quad[2].v = t.v + t.height;
    quad[3].u = t.u + t.width;
    quad[3].v = t.v + t.height;
}

void menu_tex_quad_set(const MenuTexRect* atlas, u8 index, vec2 position, vec2 size, MenuTexVertex* quad)
{
    const f32 x = position.x, y = position.y;
    quad[0].x = x;
    quad[0].y = y;
    quad[1].x = x + size.x;
    quad[1].y = y;
    quad[2].x = x;
    quad[2].y = y - size.y;
    quad[3].x = x + size.x;
    quad[3].y = y - size.y;
    menu_tex_quad_set_uv(atlas, index, quad);
}

void menu_tex_quad_push(Menu* menu, const MenuTexRect* atlas, u8 index, vec2 position, vec2 size,
                        MenuTexVertex* quads)
{
    menu_tex_quad_set(atlas, index, position, size, quads + menu->tex_quad_count * 4);
    menu->tex_quad_count++;
}

// ---------------------------------------------------------------------------
// Text panel

// Four corners in quad order, v from vmax at the top to vmin at the bottom.
static void menu_cell_quad(MenuTexVertex* q, vec2 a, vec2 b, vec2 c, vec2 d, const GlyphAtlasEntry& tex)
{
    q[0] = {a.x, a.y, tex.umin, tex.vmax};
    q[1] = {b.x, b.y, tex.umax, tex.vmax};
    q[2] = {c.x, c.y, tex.umin, tex.vmin};
    q[3] = {d.x, d.y, tex.umax, tex.vmin};
}

// Grows the box by the cell's edges in turn: left, right, top, bottom.
static void menu_panel_take_in(MenuTextPanel* panel, f32 x, f32 y, f32 w, f32 h)
{
    // corner is the top left and extent reaches right and down, so moving the corner left must
    // lengthen the extent to keep the right edge: corner 2, extent 3 and x 1 become corner 1,
    // extent 4.
    if (x < panel->corner.x) {
        panel->extent.x += panel->corner.x - x;
        panel->corner.x = x;
    }
    if (x + w > panel->corner.x + panel->extent.x)
        panel->extent.x = x + w - panel->corner.x;
    if (y > panel->corner.y) {
        panel->extent.y += y - panel->corner.y;
        panel->corner.y = y;
    }
    if (y - h < panel->corner.y - panel->extent.y)
        panel->extent.y = panel->corner.y - (y - h);
}

// Fills the whole cell with five quads: the glyph's box in the middle and four pieces round it
// that sample the space character. It then records the cell and grows the panel's box to hold it.
void menu_draw_glyph(MenuTextPanel* panel, u8 c, vec2 position, vec2 size, const GlyphAtlasEntry* atlas,
                     const void* reserved, MenuTexVertex* vertices)
{
    (void)reserved;
    assert(panel->glyph_count < MENU_PANEL_MAX_CELLS);
    // Keeps the limit where assert is compiled out; the extra character is dropped before anything
    // is written.
    if (panel->glyph_count >= MENU_PANEL_MAX_CELLS)
        return;
    const GlyphAtlasEntry& e = atlas[menu_char_index((char)c)];
    const GlyphAtlasEntry& space = atlas[menu_char_index(' ')];
    const f32 x = position.x, y = position.y, w = size.x, h = size.y;
    const f32 gs = 0.8f * h;
    const f32 gx0 = x + w / 2.0f - (e.x1 - e.x0) * gs / 2.0f;
    const f32 gx1 = x + w / 2.0f + (e.x1 - e.x0) * gs / 2.0f;
    // The baseline lies 0.9 of the cell height below its top. A box reaching under the cell is
    // lifted whole, not cut: y 10, h 10 and y0 -0.2 give -0.6, raised to 0.
    const f32 on_baseline = y - 0.9f * h + e.y0 * gs;
    const f32 gb = on_baseline > y - h ? on_baseline : y - h;
    const f32 gt = gb + (e.y1 - e.y0) * gs;
    const vec2 top_left = {x, y}, top_right = {x + w, y};
    const vec2 bottom_left = {x, y - h}, bottom_right = {x + w, y - h};
    MenuTexVertex* q = vertices + panel->glyph_count * 20;
    menu_cell_quad(q, top_left, top_right, {gx0, gt}, {gx1, gt}, space);
    menu_cell_quad(q + 4, top_left, {gx0, gt}, bottom_left, {gx0, gb}, space);
    menu_cell_quad(q + 8, {gx0, gt}, {gx1, gt}, {gx0, gb}, {gx1, gb}, e);
    menu_cell_quad(q + 12, {gx1, gt}, top_right, {gx1, gb}, bottom_right, space);
    menu_cell_quad(q + 16, {gx0, gb}, {gx1, gb}, bottom_left, bottom_right, space);
    panel->cells[panel->glyph_count] = {x, y, w, h};
    panel->characters[panel->glyph_count] = c;
    panel->glyph_count++;
    menu_panel_take_in(panel, x, y, w, h);
}

void menu_text_panel_build(MenuTextPanel* panel, const GlyphAtlasEntry* atlas, const void* reserved,
                           MenuTexVertex* vertices)
{
    assert(panel->line_count <= MENU_PANEL_MAX_LINES);
    const u64 lines = panel->line_count < MENU_PANEL_MAX_LINES ? panel->line_count : MENU_PANEL_MAX_LINES;
    const f32 s = panel->cell_size, a = panel->pitch;
    panel->glyph_count = 0;
    // Starts at one cell's size, which the first line anchors, so an empty first line still counts
    // as a cell.
    panel->extent = {s, s};
    u64 first = 0; // the line's first character
    for (u64 j = 0; j < lines; j++) {
        // Lines lie back to back in characters, and each is cut to the cells left over by those
        // before it.
        const u64 room = MENU_PANEL_MAX_CELLS - first;
        assert(panel->line_lengths[j] <= room);
        const u64 n = panel->line_lengths[j] < room ? panel->line_lengths[j] : room;
        // Centres the line about 0 without counting the gap after the last cell: two cells of size
        // 1 at pitch 1.5 start at -1.25 and 0.25, and the line ends at 1.25.
        f32 x = -(f32)n * s * a / 2.0f + (a - 1.0f) * s / 2.0f;
        const f32 y = (f32)lines * s * a / 2.0f - (f32)j * s * a - (a - 1.0f) * s / 2.0f;
        if (j == 0)
            panel->corner = {x, y};
        for (u64 i = 0; i < n; i++) {
            menu_draw_glyph(panel, panel->characters[first + i], {x, y}, {s, s}, atlas, reserved, vertices);
            x += s * a;
        }
        first += n;
    }
    // Two cell steps are added on every side, hence four in the width and the height.
    const f32 margin = 2.0f * a * s;
    const f32 wide = 4.0f * a * s;
    panel->bounds = {panel->corner.x - margin, panel->corner.y + margin, panel->extent.x + wide,
                     panel->extent.y + wide};
}
