/*
 * Calls the menu's drawing functions on hand-made menus and text panels and checks the vertices
 * and glyph records they write. The push forms append at the menu's running count and raise it,
 * while the set forms write straight to the record they are given. Output arrays start filled with
 * a sentinel byte pattern and are often longer than needed, so a write outside the expected
 * records shows up. Positions use a y axis that points up, with boxes given by their top-left
 * corner and extending downwards.
 */
#include "client/menu_test_support.h"

#include <cmath>

using namespace menu_test;

namespace {

const f32 COLOUR[4] = {0.1f, 0.2f, 0.3f, 0.4f};

// Compares exactly, so expected values must be computed with the same float steps as the code
// under test, or be exactly representable.
void expect_vertex(const MenuVertex& v, f32 x, f32 y)
{
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
}

// All the record counts start at zero; a test that wants to see appending sets a count by hand
// first.
Menu empty_menu()
{
    Menu m = {};
    m.unit = UNIT;
    m.text_size = TEXT;
    return m;
}

} // namespace

TEST(MenuQuad, CornerOrderAndCounting)
{
    Menu m = empty_menu();
    // One quad is claimed to exist already, so the new one must land on vertices 4 to 7 and leave
    // 0 to 3 alone.
    m.quad_count = 1;
    std::vector<MenuVertex> quads = sentinel_array<MenuVertex>(12);
    menu_quad(&m, COLOUR, {1.0f, 2.0f}, {3.0f, 4.0f}, quads.data());
    EXPECT_EQ(m.quad_count, 2u);
    EXPECT_TRUE(untouched(quads.data(), 4 * sizeof(MenuVertex)));
    // The corners run top-left, top-right, bottom-left, bottom-right. The box at (1, 2) sized 3 by
    // 4 ends at x = 1 + 3 = 4 and y = 2 - 4 = -2.
    expect_vertex(quads[4], 1.0f, 2.0f);
    expect_vertex(quads[5], 4.0f, 2.0f);
    expect_vertex(quads[6], 1.0f, -2.0f);
    expect_vertex(quads[7], 4.0f, -2.0f);
    EXPECT_EQ(quads[7].r, 0.1f);
    EXPECT_EQ(quads[7].a, 0.4f);
    EXPECT_TRUE(untouched(quads.data() + 8, 4 * sizeof(MenuVertex)));
    // This form takes two opposite corners rather than a corner and a size, and has no menu to
    // count in, so it fills the first quad of the array.
    menu_quad_set_corners(COLOUR, {5.0f, 6.0f}, {7.0f, 8.0f}, quads.data());
    expect_vertex(quads[0], 5.0f, 6.0f);
    expect_vertex(quads[1], 7.0f, 6.0f);
    expect_vertex(quads[2], 5.0f, 8.0f);
    expect_vertex(quads[3], 7.0f, 8.0f);
}

TEST(MenuRoundedRect, TwentyFiveQuadsWithExactFanEnds)
{
    Menu m = empty_menu();
    // Room for 26 quads: the 25 expected and one more to catch an overrun.
    std::vector<MenuVertex> quads = sentinel_array<MenuVertex>(104);
    const f32 x = 1.0f, y = 5.0f, w = 6.0f, h = 4.0f, r = 0.75f;
    menu_rounded_rect(&m, COLOUR, {x, y}, {w, h}, r, quads.data());
    EXPECT_EQ(m.quad_count, 25u);
    EXPECT_EQ(menu_rounded_rect_quad_count(), 25u);
    EXPECT_TRUE(untouched(quads.data() + 100, 4 * sizeof(MenuVertex)));
    // The inner lines where the straight parts meet the rounded corners: x at 1.75 and 6.25, y at
    // 4.25 and 1.75.
    const f32 xl = x + r, xr = x + w - r, yt = y - r, yb = y - h + r;
    // The top strip and the centre.
    expect_vertex(quads[0], xl, y);
    expect_vertex(quads[3], xr, yt);
    expect_vertex(quads[8], xl, yt);
    expect_vertex(quads[11], xr, yb);
    expect_vertex(quads[19], xr, y - h);
    // One corner's centre, and the first and last points on its arc.
    struct Fan {
        f32 cx, cy;
        f32 first_x, first_y, last_x, last_y;
    };
    const Fan fans[4] = {
        {xl, yt, x, yt, xl, y},         // top-left: 0 to 90 degrees
        {xr, yt, xr, y, x + w, yt},     // top-right: 90 to 0
        {xl, yb, xl, y - h, x, yb},     // bottom-left: 90 to 0
        {xr, yb, x + w, yb, xr, y - h}, // bottom-right: 0 to 90
    };
    for (int f = 0; f < 4; f++) {
        SCOPED_TRACE(f);
        // Five straight quads take the first 20 vertices; after them each corner has five quads,
        // also 20 vertices. The bottom-right fan therefore starts at vertex 80.
        const MenuVertex* fan = &quads[20 + 20 * f];
        // The arc ends are compared exactly, with no tolerance, because they lie on the edges of
        // the straight quads; a rounding difference there could leave a visible seam.
        expect_vertex(fan[0], fans[f].first_x, fans[f].first_y);
        expect_vertex(fan[19], fans[f].last_x, fans[f].last_y);
        for (int k = 0; k < 5; k++) {
            const MenuVertex* q = fan + 4 * k;
            // Vertex 2 of each quad is the corner's centre, and the other three lie on the arc.
            expect_vertex(q[2], fans[f].cx, fans[f].cy);
            // Each quad's last point starts the next.
            if (k < 4) {
                // Equal bits of neighbouring quads keep the fan closed.
                EXPECT_EQ(q[3].x, q[4].x);
                EXPECT_EQ(q[3].y, q[4].y);
            }
            for (int v : {0, 1, 3})
                EXPECT_NEAR(hypotf(q[v].x - fans[f].cx, q[v].y - fans[f].cy), r, 1e-6f);
        }
    }
    // Nothing may stick out of the rectangle that was asked for, even by a rounding step.
    for (int i = 0; i < 100; i++) {
        EXPECT_GE(quads[i].x, x);
        EXPECT_LE(quads[i].x, x + w);
        EXPECT_LE(quads[i].y, y);
        EXPECT_GE(quads[i].y, y - h);
        EXPECT_EQ(quads[i].b, 0.3f);
    }
}

TEST(MenuRoundedRect, WideFormWidensByHalfTheRadius)
{
    Menu a = empty_menu(), b = empty_menu();
    std::vector<MenuVertex> wide(100), plain(100);
    menu_rounded_rect_wide(&a, COLOUR, {10.0f, 0.0f}, {20.0f, 8.0f}, 4.0f, wide.data());
    // With a radius of 4 the wide form moves the left edge by 2, from 10 to 8, and adds 2 on both
    // sides, making the width 24.
    menu_rounded_rect(&b, COLOUR, {8.0f, 0.0f}, {24.0f, 8.0f}, 4.0f, plain.data());
    EXPECT_EQ(a.quad_count, 25u);
    // A byte comparison covers the colours and the order of the quads as well as the positions.
    EXPECT_EQ(memcmp(wide.data(), plain.data(), 100 * sizeof(MenuVertex)), 0);
}

TEST(MenuGlyphs, PlacementForms)
{
    Menu m = empty_menu();
    // Two glyphs are taken as written, so the first record pushed goes to index 2.
    m.glyph_count = 2;
    std::vector<MenuGlyph> glyphs = sentinel_array<MenuGlyph>(8);
    const f32* adv = advance_table();
    // A space skipped: no record, only the advance at the scaled size.
    EXPECT_EQ(menu_glyph_push(&m, adv, ' ', MENU_SPACES_SKIPPED, {1.0f, 2.0f}, 2.0f, glyphs.data()), 1.0f);
    EXPECT_EQ(m.glyph_count, 2u);
    EXPECT_TRUE(untouched(glyphs.data(), glyphs.size() * sizeof(MenuGlyph)));
    // Written at the scaled line and glyph heights.
    EXPECT_EQ(menu_glyph_push(&m, adv, ' ', MENU_SPACES_WRITTEN, {1.0f, 2.0f}, 2.0f, glyphs.data()), 1.0f);
    // At scale 2 the line is 2.5 high and the glyph 2. The glyph is centred in the line, so its y
    // is 2 - (0.25 + 2) = -0.25.
    expect_record(glyphs[2], {1.0f, 2.0f - ((2.5f - 2.0f) / 2.0f + 2.0f), 2.0f, ' '});
    EXPECT_EQ(menu_glyph_push(&m, adv, '2', MENU_SPACES_SKIPPED, {0.0f, 0.0f}, 1.0f, glyphs.data()),
              ADVANCE_TWO);
    expect_record(glyphs[3], {0.0f, glyph_y(0.0f), TEXT, '2'});
    EXPECT_EQ(menu_glyph_push_right(&m, adv, 'a', MENU_SPACES_SKIPPED, {3.0f, 1.0f}, glyphs.data()),
              -ADVANCE);
    // The right form takes the right edge: x = 3 - 0.5 = 2.5. It returns the advance negated, so a
    // caller can add the result to move left.
    expect_record(glyphs[4], {2.5f, glyph_y(1.0f), TEXT, 'a'});
    // A skipped space still returns its step, so the text that follows keeps its place.
    EXPECT_EQ(menu_glyph_push_right(&m, adv, ' ', MENU_SPACES_SKIPPED, {3.0f, 1.0f}, glyphs.data()),
              -ADVANCE);
    EXPECT_EQ(menu_glyph_push_centred(&m, atlas_table(), 'I', MENU_SPACES_SKIPPED, {1.0f, 0.0f}, 2.0f,
                                      glyphs.data()),
              2.0f);
    // The width of 2 puts the middle at 1 + 1 = 2, and half the glyph's atlas width is taken off.
    // The return value is the width given, not the glyph's own.
    expect_record(glyphs[5], {1.0f + 1.0f - ATLAS_WIDTH_I / 2.0f, glyph_y(0.0f), TEXT, 'I'});
    EXPECT_EQ(menu_glyph_push_centred(&m, atlas_table(), ' ', MENU_SPACES_SKIPPED, {1.0f, 0.0f}, 2.0f,
                                      glyphs.data()),
              2.0f);
    // Two at the start plus four written: the written space, '2', 'a' and 'I'. The three skipped
    // spaces added none.
    EXPECT_EQ(m.glyph_count, 6u);
    // The set forms take the heights as given.
    MenuGlyph g;
    memset(&g, SENTINEL, sizeof(g));
    EXPECT_EQ(menu_glyph_set(adv, 0, {0.0f, 4.0f}, 3.0f, 2.0f, &g), ADVANCE_ZERO * 2.0f);
    // Line height 3 and glyph height 2 give an offset of (3 - 2) / 2 + 2 = 2.5 below the top of
    // the line.
    expect_record(g, {0.0f, 4.0f - 2.5f, 2.0f, 0});
    EXPECT_EQ(menu_glyph_set_right(adv, 'x', {0.0f, 4.0f}, 3.0f, 2.0f, &g), -1.0f);
    expect_record(g, {-1.0f, 1.5f, 2.0f, 'x'});
    menu_glyph_set_centred(atlas_table(), 'x', {0.0f, 4.0f}, 1.0f, 3.0f, 2.0f, &g);
    // At height 2 this glyph is 1 wide and fills the width given, so x does not move.
    expect_record(g, {0.0f, 1.5f, 2.0f, 'x'});
    // The spare bytes still hold the pattern after three writes to one record, so the set forms
    // store single fields rather than a whole struct.
    EXPECT_TRUE(untouched(g.spare0, 4));
    EXPECT_TRUE(untouched(g.spare1, 12));
}

TEST(MenuGlyphs, CodesOf128AndAboveCountAsZero)
{
    MenuGlyph g;
    memset(&g, SENTINEL, sizeof(g));
    // Where char is signed this value is negative, and using it directly as an index would read
    // before the start of the advance table.
    EXPECT_EQ(menu_glyph_set(advance_table(), (char)0xC3, {0.0f, 0.0f}, 1.0f, 1.0f, &g), ADVANCE_ZERO);
    EXPECT_EQ(g.code, 0);
    EXPECT_EQ(menu_char_index((char)200), 0);
    // The last index the 128-entry tables have.
    EXPECT_EQ(menu_char_index(127), 127);
}

TEST(MenuIcons, PushSetAndCode)
{
    Menu m = empty_menu();
    m.icon_count = 1;
    std::vector<MenuGlyph> icons = sentinel_array<MenuGlyph>(3);
    menu_icon_push(&m, 42, {1.0f, 2.0f}, 0.5f, icons.data());
    EXPECT_EQ(m.icon_count, 2u);
    EXPECT_TRUE(untouched(&icons[0], sizeof(MenuGlyph)));
    // Unlike a glyph, an icon gets no line offset: its y is stored as given.
    expect_record(icons[1], {1.0f, 2.0f, 0.5f, 42});
    menu_icon_set_code(7, &icons[2]);
    EXPECT_EQ(icons[2].code, 7);
    // The 16 bytes before the code are the position and size, which this call must leave for an
    // earlier or later write.
    EXPECT_TRUE(untouched(&icons[2], 16));
    menu_icon_set(1, {3.0f, 4.0f}, 2.0f, &icons[2]);
    expect_record(icons[2], {3.0f, 4.0f, 2.0f, 1});
}

TEST(MenuTexQuad, CornersAndTextureRectangle)
{
    Menu m = empty_menu();
    // A rectangle is a corner and a size in texture space, so entry 1 spans u from 0.25 to 0.375
    // and v from 0.5 to 0.5625.
    const MenuTexRect atlas[2] = {{0.0f, 0.0f, 1.0f, 1.0f}, {0.25f, 0.5f, 0.125f, 0.0625f}};
    std::vector<MenuTexVertex> quads = sentinel_array<MenuTexVertex>(8);
    m.tex_quad_count = 1;
    menu_tex_quad_push(&m, atlas, 1, {2.0f, 3.0f}, {4.0f, 1.0f}, quads.data());
    EXPECT_EQ(m.tex_quad_count, 2u);
    EXPECT_TRUE(untouched(quads.data(), 4 * sizeof(MenuTexVertex)));
    // v grows while y falls: the top corners take the smaller v.
    const MenuTexVertex expected[4] = {
        {2.0f, 3.0f, 0.25f, 0.5f},
        {6.0f, 3.0f, 0.375f, 0.5f},
        {2.0f, 2.0f, 0.25f, 0.5625f},
        {6.0f, 2.0f, 0.375f, 0.5625f},
    };
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(quads[4 + i].x, expected[i].x);
        EXPECT_EQ(quads[4 + i].y, expected[i].y);
        EXPECT_EQ(quads[4 + i].u, expected[i].u);
        EXPECT_EQ(quads[4 + i].v, expected[i].v);
    }
    menu_tex_quad_set_uv(atlas, 0, quads.data());
    EXPECT_EQ(quads[3].u, 1.0f);
    EXPECT_EQ(quads[3].v, 1.0f);
    EXPECT_TRUE(untouched(&quads[3].x, 8)); // positions are left
}

// ---------------------------------------------------------------------------
// Text panel

namespace {

// Packs the lines end to end in characters, with line_lengths telling where each one stops. The
// corner starts at (7, 7), a value that shows whether a build replaced it. The number of lines
// must fit line_lengths, as it is not checked here.
MenuTextPanel panel_of(std::vector<std::string> lines, f32 cell = 1.0f, f32 pitch = 1.25f)
{
    MenuTextPanel p;
    memset(&p, 0, sizeof(p));
    p.corner = {7.0f, 7.0f};
    p.cell_size = cell;
    p.pitch = pitch;
    p.line_count = lines.size();
    u64 at = 0;
    for (size_t j = 0; j < lines.size(); j++) {
        p.line_lengths[j] = lines[j].size();
        for (char c : lines[j]) {
            // Characters beyond the panel's capacity are dropped, but the line lengths keep their
            // full count, which lets a test ask for more than the panel holds.
            if (at < MENU_PANEL_MAX_CELLS)
                p.characters[at] = (u8)c;
            at++;
        }
    }
    return p;
}

void expect_vec4(vec4 v, f32 x, f32 y, f32 z, f32 w)
{
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
    EXPECT_FLOAT_EQ(v.z, z);
    EXPECT_FLOAT_EQ(v.w, w);
}

} // namespace

TEST(MenuTextPanel, OneLineOfThreeCells)
{
    MenuTextPanel p = panel_of({"abc"});
    std::vector<MenuTexVertex> v = sentinel_array<MenuTexVertex>(64);
    menu_text_panel_build(&p, atlas_table(), nullptr, v.data());
    EXPECT_EQ(p.glyph_count, 3u);
    // The pitch is a multiple of the cell size, so cells step by 1 * 1.25. Three of them span 2 *
    // 1.25 + 1 = 3.5, and centring on the origin starts them at -1.75.
    const f32 xs[3] = {-1.75f, -0.5f, 0.75f};
    for (int i = 0; i < 3; i++)
        expect_vec4(p.cells[i], xs[i], 0.5f, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(p.corner.x, -1.75f);
    EXPECT_FLOAT_EQ(p.corner.y, 0.5f);
    EXPECT_FLOAT_EQ(p.extent.x, 3.5f);
    EXPECT_FLOAT_EQ(p.extent.y, 1.0f);
    // The bounds reach two steps, here 2.5, beyond the box on every side.
    expect_vec4(p.bounds, -1.75f - 2.5f, 0.5f + 2.5f, 3.5f + 5.0f, 1.0f + 5.0f);
    EXPECT_EQ(memcmp(p.characters, "abc", 3), 0);
    EXPECT_TRUE(untouched(v.data() + 60, 4 * sizeof(MenuTexVertex)));
}

// The five quads of a cell tile it: the glyph in the middle, bands of the
// space's texture around it, v from vmax at a quad's top to vmin below.
TEST(MenuTextPanel, CellQuadsTileTheCell)
{
    std::array<GlyphAtlasEntry, 128> atlas;
    // A copy is patched, since other tests use the table too.
    memcpy(atlas.data(), atlas_table(), sizeof(atlas));
    atlas['g'].y0 = -0.5f; // a descender reaching below the cell is held at its bottom
    MenuTextPanel p = panel_of({"ag"}, 2.0f, 1.0f);
    std::vector<MenuTexVertex> v = sentinel_array<MenuTexVertex>(40);
    menu_text_panel_build(&p, atlas.data(), nullptr, v.data());
    // Cell 0 at (-2, 1), 2 by 2: gs = 1.6, the glyph 0.8 wide, centred.
    const f32 gx0 = -1.0f - 0.4f, gx1 = -1.0f + 0.4f;
    // The glyph box is 0.8 of the cell high and centred in it, from -0.8 to 0.8 inside a cell from
    // -1 to 1.
    const f32 gb = 1.0f - 1.8f, gt = gb + 1.6f;
    const MenuTexVertex* c = v.data();
    const f32 corners[20][2] = {
        {-2, 1},   {0, 1},    {gx0, gt}, {gx1, gt}, // above
        {-2, 1},   {gx0, gt}, {-2, -1},  {gx0, gb}, // left
        {gx0, gt}, {gx1, gt}, {gx0, gb}, {gx1, gb}, // the glyph
        {gx1, gt}, {0, 1},    {gx1, gb}, {0, -1},   // right
        {gx0, gb}, {gx1, gb}, {-2, -1},  {0, -1},   // below
    };
    for (int i = 0; i < 20; i++) {
        EXPECT_FLOAT_EQ(c[i].x, corners[i][0]) << i;
        EXPECT_FLOAT_EQ(c[i].y, corners[i][1]) << i;
        // Vertices 8 to 11 are the glyph's quad; the other four quads sample the space.
        const GlyphAtlasEntry& tex = atlas[i / 4 == 2 ? 'a' : ' '];
        EXPECT_EQ(c[i].u, i % 2 == 0 ? tex.umin : tex.umax) << i;
        EXPECT_EQ(c[i].v, i % 4 < 2 ? tex.vmax : tex.vmin) << i;
    }
    // The descender's box starts at the cell's bottom.
    EXPECT_FLOAT_EQ(v[20 + 10].y, -1.0f);
    // The box keeps its height of 2.4 when it is held, so it moves up as a whole instead of being
    // squeezed, and its top reaches 1.4.
    EXPECT_FLOAT_EQ(v[20 + 8].y, -1.0f + 1.5f * 1.6f);
}

TEST(MenuTextPanel, LinesAreCentredAndTheBoxGrows)
{
    MenuTextPanel p = panel_of({"ab", "wxyz"});
    std::vector<MenuTexVertex> v(6 * 20);
    menu_text_panel_build(&p, atlas_table(), nullptr, v.data());
    EXPECT_EQ(p.glyph_count, 6u);
    // The short line spans 2.25 and starts at -1.125, the long one 4.75 and starts at -2.375.
    // Cells are numbered on across lines, so the second line begins at index 2.
    expect_vec4(p.cells[0], -1.125f, 1.125f, 1.0f, 1.0f);
    expect_vec4(p.cells[1], 0.125f, 1.125f, 1.0f, 1.0f);
    expect_vec4(p.cells[2], -2.375f, -0.125f, 1.0f, 1.0f);
    expect_vec4(p.cells[5], 1.375f, -0.125f, 1.0f, 1.0f);
    // The box takes its left edge from the widest line and its top from the first.
    EXPECT_FLOAT_EQ(p.corner.x, -2.375f);
    EXPECT_FLOAT_EQ(p.corner.y, 1.125f);
    EXPECT_FLOAT_EQ(p.extent.x, 4.75f);
    EXPECT_FLOAT_EQ(p.extent.y, 2.25f);
}

TEST(MenuTextPanel, NoLinesLeaveTheCorner)
{
    MenuTextPanel p = panel_of({}, 2.0f, 1.5f);
    // A stale count, to show that a build starts again from zero.
    p.glyph_count = 9;
    std::vector<MenuTexVertex> v = sentinel_array<MenuTexVertex>(20);
    menu_text_panel_build(&p, atlas_table(), nullptr, v.data());
    EXPECT_EQ(p.glyph_count, 0u);
    EXPECT_EQ(p.corner.x, 7.0f);
    // With nothing to measure, the extent falls back to a single cell.
    EXPECT_EQ(p.extent.x, 2.0f);
    EXPECT_EQ(p.extent.y, 2.0f);
    // One step is 2 * 1.5 = 3, so the margin of two steps is 6.
    expect_vec4(p.bounds, 7.0f - 6.0f, 7.0f + 6.0f, 2.0f + 12.0f, 2.0f + 12.0f);
    EXPECT_TRUE(untouched(v.data(), v.size() * sizeof(MenuTexVertex)));
}

TEST(MenuTextPanel, NeverBuildsMoreThanItsRecordsHold)
{
#ifdef NDEBUG
    // Eleven lines of four: ten lines are built, and of those 30 characters.
    MenuTextPanel p = panel_of(std::vector<std::string>(10, "abcd"));
    p.line_count = 11;
    // One cell more than the 30 that fit, to catch a write past the end.
    std::vector<MenuTexVertex> v = sentinel_array<MenuTexVertex>(31 * 20);
    menu_text_panel_build(&p, atlas_table(), nullptr, v.data());
    EXPECT_EQ(p.glyph_count, 30u);
    EXPECT_TRUE(untouched(v.data() + 30 * 20, 20 * sizeof(MenuTexVertex)));
    // The panel is full, so a further glyph must change neither the count nor the vertices.
    menu_draw_glyph(&p, 'q', {0.0f, 0.0f}, {1.0f, 1.0f}, atlas_table(), nullptr, v.data());
    EXPECT_EQ(p.glyph_count, 30u);
    EXPECT_TRUE(untouched(v.data() + 30 * 20, 20 * sizeof(MenuTexVertex)));
#else
    MenuTextPanel p = panel_of({"a"});
    // One line more than the panel can take; with assertions on, the build must stop the process
    // instead of cutting the text short.
    p.line_count = 11;
    std::vector<MenuTexVertex> v(31 * 20);
    EXPECT_DEATH(menu_text_panel_build(&p, atlas_table(), nullptr, v.data()), "");
#endif
}
