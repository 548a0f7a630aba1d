/*
 * Rasterizes a menu's vertex and record arrays in software and saves the result as a PNG.
 * menu_png_write checks the size, opens the font, then paints quads, icons, glyphs and textured
 * outlines onto one Canvas in that order, so later layers cover earlier ones. A View first turns
 * menu-plane points, with y up, into pixels, with y down. Shapes reach the canvas through
 * Canvas::blend, which does the final clipping, and the floats become bytes only when write_png
 * asks for the rows.
 */
#include "menu_png.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const char* const FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

struct Colour {
    f32 r, g, b, a;
};

// Colours stay floats until rows(), so stacked translucent layers are not rounded in between. No
// alpha is stored, as the canvas is opaque.
class Canvas {
  public:
    Canvas(u32 w, u32 h) : w_(w), h_(h), rgb_((size_t)w * h * 3, 0.0f)
    {}
    u32 width() const
    {
        return w_;
    }
    u32 height() const
    {
        return h_;
    }
    // Points off the canvas are dropped here, so callers may pass negative or too large
    // coordinates. The negated alpha test also drops NaN. White at 0.25 over black gives 0.25, and
    // a second time 0.4375.
    void blend(i64 x, i64 y, Colour c)
    {
        if (x < 0 || y < 0 || x >= (i64)w_ || y >= (i64)h_ || !(c.a > 0.0f))
            return;
        f32* p = &rgb_[((size_t)y * w_ + (size_t)x) * 3];
        const f32 a = std::min(c.a, 1.0f);
        p[0] = p[0] * (1.0f - a) + c.r * a;
        p[1] = p[1] * (1.0f - a) + c.g * a;
        p[2] = p[2] * (1.0f - a) + c.b * a;
    }
    std::vector<u8> rows() const
    {
        std::vector<u8> out((size_t)w_ * h_ * 4);
        for (size_t i = 0; i < (size_t)w_ * h_; i++) {
            for (int k = 0; k < 3; k++)
                out[i * 4 + k] = (u8)std::lround(std::clamp(rgb_[i * 3 + k], 0.0f, 1.0f) * 255.0f);
            out[i * 4 + 3] = 255;
        }
        return out;
    }

  private:
    u32 w_, h_;
    std::vector<f32> rgb_;
};

// Menu-plane points to pixels.
struct View {
    // (bx, by) is the picture's top-left corner in menu units. With bx -2, by 3 and scale 4, the
    // point (0, 1) lands on pixel (8, 8).
    f32 bx, by, scale;
    f32 px(f32 x) const
    {
        return (x - bx) * scale;
    }
    f32 py(f32 y) const
    {
        return (by - y) * scale;
    }
};

struct Point {
    f32 x, y;
    Colour c;
};

// Twice the signed area of a, b and (x, y), positive when they run clockwise on screen.
f32 edge(const Point& a, const Point& b, f32 x, f32 y)
{
    return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

// Edges that own the pixels on them, so that triangles sharing an edge
// blend each pixel once (for the clockwise-on-screen order used below).
bool owns_edge(const Point& a, const Point& b)
{
    // A shared edge runs in opposite directions in two triangles of the same winding, so just one
    // of them owns it. These are the bottom edges, running left, and the left edges, running up.
    return (a.y == b.y && b.x < a.x) || b.y < a.y;
}

// One triangle at pixel centres, colour interpolated, either winding.
void fill_triangle(Canvas& canvas, Point a, Point b, Point c)
{
    f32 area = edge(a, b, c.x, c.y);
    if (area == 0.0f || !std::isfinite(area))
        return;
    // Swapping two corners makes the triangle clockwise, which owns_edge relies on; the points
    // carry their colours along.
    if (area < 0.0f) {
        std::swap(b, c);
        area = -area;
    }
    // Cutting the bounding box to the canvas keeps a huge triangle from costing more than one pass
    // over the picture.
    const f32 x0 = std::max(0.0f, std::floor(std::min({a.x, b.x, c.x})));
    const f32 x1 = std::min((f32)canvas.width(), std::ceil(std::max({a.x, b.x, c.x})));
    const f32 y0 = std::max(0.0f, std::floor(std::min({a.y, b.y, c.y})));
    const f32 y1 = std::min((f32)canvas.height(), std::ceil(std::max({a.y, b.y, c.y})));
    for (f32 y = y0; y < y1; y++) {
        for (f32 x = x0; x < x1; x++) {
            const f32 cx = x + 0.5f, cy = y + 0.5f;
            const f32 wa = edge(b, c, cx, cy), wb = edge(c, a, cx, cy), wc = edge(a, b, cx, cy);
            const bool in = (wa > 0 || (wa == 0 && owns_edge(b, c))) &&
                            (wb > 0 || (wb == 0 && owns_edge(c, a))) &&
                            (wc > 0 || (wc == 0 && owns_edge(a, b)));
            if (!in)
                continue;
            // Each weight belongs to the corner opposite its edge; the three edge values add up to
            // area, so the weights add up to 1.
            const f32 la = wa / area, lb = wb / area, lc = wc / area;
            canvas.blend((i64)x, (i64)y,
                         {la * a.c.r + lb * b.c.r + lc * c.c.r, la * a.c.g + lb * b.c.g + lc * c.c.g,
                          la * a.c.b + lb * b.c.b + lc * c.c.b, la * a.c.a + lb * b.c.a + lc * c.c.a});
        }
    }
}

// A pixel the rectangle only partly covers is still blended in full: x from 1.2 to 3.5 fills
// columns 1, 2 and 3.
void fill_rect(Canvas& canvas, f32 x0, f32 y0, f32 x1, f32 y1, Colour c)
{
    for (i64 y = (i64)std::floor(std::max(0.0f, y0)); y < (i64)std::ceil(std::min((f32)canvas.height(), y1));
         y++) {
        for (i64 x = (i64)std::floor(std::max(0.0f, x0));
             x < (i64)std::ceil(std::min((f32)canvas.width(), x1)); x++)
            canvas.blend(x, y, c);
    }
}

void draw_line(Canvas& canvas, f32 xa, f32 ya, f32 xb, f32 yb, Colour c)
{
    // One step per pixel along the longer axis leaves no gaps. From (0, 0) to (4, 2) there are 5
    // samples, in rows 0, 0, 1, 1, 2. A zero-length line still draws one pixel.
    const f32 steps = std::ceil(std::max(std::fabs(xb - xa), std::fabs(yb - ya)));
    if (!std::isfinite(steps) || steps > 1e5f)
        return;
    for (f32 i = 0; i <= steps; i++) {
        const f32 t = steps > 0 ? i / steps : 0.0f;
        canvas.blend((i64)std::floor(xa + (xb - xa) * t), (i64)std::floor(ya + (yb - ya) * t), c);
    }
}

// x1 and y1 are exclusive, hence the - 1. Corner pixels are blended twice, which would show with a
// translucent colour.
void outline_rect(Canvas& canvas, f32 x0, f32 y0, f32 x1, f32 y1, Colour c)
{
    draw_line(canvas, x0, y0, x1 - 1, y0, c);
    draw_line(canvas, x0, y1 - 1, x1 - 1, y1 - 1, c);
    draw_line(canvas, x0, y0, x0, y1 - 1, c);
    draw_line(canvas, x1 - 1, y0, x1 - 1, y1 - 1, c);
}

// Gives a code a fixed hue, 47 degrees on from the code before. Code 10 gives 470 mod 360 = 110
// degrees, h 1.83, sector 1 and x 0.17: a green. Adding 360 keeps negative codes in range.
Colour code_colour(i32 code)
{
    const f32 h = std::fmod((f32)(code * 47 % 360 + 360), 360.0f) / 60.0f;
    const f32 x = 1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f);
    const int sector = (int)h;
    const Colour table[6] = {{1, x, 0.2f, 0.9f}, {x, 1, 0.2f, 0.9f}, {0.2f, 1, x, 0.9f},
                             {0.2f, x, 1, 0.9f}, {x, 0.2f, 1, 0.9f}, {1, 0.2f, x, 0.9f}};
    return table[sector % 6];
}

void draw_quads(Canvas& canvas, const View& v, const MenuVertex* quads, u64 count)
{
    for (u64 q = 0; q < count; q++) {
        Point p[4];
        for (int k = 0; k < 4; k++) {
            const MenuVertex& m = quads[q * 4 + k];
            p[k] = {v.px(m.x), v.py(m.y), {m.r, m.g, m.b, m.a}};
        }
        // Corners come in strip order, so 1-2 is the shared diagonal; 1, 3, 2 keeps the winding of
        // the first triangle.
        fill_triangle(canvas, p[0], p[1], p[2]);
        fill_triangle(canvas, p[1], p[3], p[2]);
    }
}

// Icon squares hang down from their position.
void draw_icons(Canvas& canvas, const View& v, const MenuGlyph* icons, u64 count)
{
    for (u64 i = 0; i < count; i++) {
        const MenuGlyph& g = icons[i];
        if (g.code == 0 || g.size == 0.0f)
            continue;
        const f32 x0 = v.px(g.x), y0 = v.py(g.y), x1 = v.px(g.x + g.size), y1 = v.py(g.y - g.size);
        if (g.code == MENU_ICON_FRAME)
            outline_rect(canvas, x0, y0, x1, y1, {1, 1, 1, 1});
        else if (g.code == MENU_ICON_BACKGROUND)
            fill_rect(canvas, x0, y0, x1, y1, {0.05f, 0.05f, 0.1f, 0.45f});
        else
            fill_rect(canvas, x0, y0, x1, y1, code_colour(g.code));
    }
}

class Font {
  public:
    bool open(std::string* error)
    {
        if (FT_Init_FreeType(&library_) != 0) {
            *error = "cannot start FreeType";
            return false;
        }
        if (FT_New_Face(library_, FONT_PATH, 0, &face_) != 0) {
            *error = std::string("cannot load the font ") + FONT_PATH;
            return false;
        }
        return true;
    }
    ~Font()
    {
        // The face belongs to the library, so it is released first. This also cleans up after an
        // open() that failed half way.
        if (face_)
            FT_Done_Face(face_);
        if (library_)
            FT_Done_FreeType(library_);
    }
    // The glyph set in the box (x0, y0)-(x1, y1) in pixels: the font's
    // ascender to descender spans the box's height, the advance is centred
    // across it.
    void draw(Canvas& canvas, i32 code, f32 x0, f32 y0, f32 x1, f32 y1)
    {
        const f32 h = y1 - y0;
        const f32 span = (f32)(face_->ascender - face_->descender);
        // Written as negations so that a NaN height is refused too.
        if (!(h >= 2.0f) || h > 4096 || !(span > 0.0f))
            return;
        // Scales the em so that ascender to descender fills h. With 1000 units per em, ascender
        // 900, descender -300 and h 24, pixels is 20 and the baseline lies 6 pixels above y1.
        const f32 pixels = h * (f32)face_->units_per_EM / span;
        FT_Set_Pixel_Sizes(face_, 0, (FT_UInt)std::lround(pixels));
        if (FT_Load_Char(face_, (FT_ULong)code, FT_LOAD_RENDER) != 0)
            return;
        const FT_GlyphSlot g = face_->glyph;
        const FT_Bitmap& b = g->bitmap;
        const f32 baseline = y1 + (f32)face_->descender * pixels / (f32)face_->units_per_EM;
        // FreeType gives the advance in 64ths of a pixel.
        const f32 origin = (x0 + x1) / 2.0f - (f32)g->advance.x / 64.0f / 2.0f;
        const i64 left = (i64)std::lround(origin) + g->bitmap_left;
        const i64 top = (i64)std::lround(baseline) - g->bitmap_top;
        for (u32 row = 0; row < b.rows; row++) {
            for (u32 col = 0; col < b.width; col++) {
                const f32 coverage = (f32)b.buffer[row * b.pitch + col] / 255.0f;
                canvas.blend(left + col, top + row, {1, 1, 1, coverage});
            }
        }
    }

  private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// A glyph's box: from its record's (x, y) up one size, its atlas width wide.
void draw_glyphs(Canvas& canvas, const View& v, Font& font, const MenuPicture& p)
{
    for (u64 i = 0; i < p.glyph_count; i++) {
        const MenuGlyph& g = p.glyphs[i];
        // The code indexes the 128-entry atlas below, so values outside 0 to 127 must be skipped
        // first.
        if (g.code == 0 || g.code == 32 || g.code < 0 || g.code > 127)
            continue;
        const GlyphAtlasEntry& e = p.atlas[g.code];
        const f32 width = (e.x1 - e.x0) * g.size;
        font.draw(canvas, g.code, v.px(g.x), v.py(g.y + g.size), v.px(g.x + width), v.py(g.y));
    }
}

void draw_tex_outlines(Canvas& canvas, const View& v, const MenuTexVertex* quads, u64 count)
{
    const Colour c = {0.3f, 0.9f, 1.0f, 1.0f};
    // Vertices are in strip order; 0, 1, 3, 2 walks around the rim instead of crossing the quad.
    const int order[5] = {0, 1, 3, 2, 0};
    for (u64 q = 0; q < count; q++) {
        for (int k = 0; k < 4; k++) {
            const MenuTexVertex& a = quads[q * 4 + order[k]];
            const MenuTexVertex& b = quads[q * 4 + order[k + 1]];
            draw_line(canvas, v.px(a.x), v.py(a.y), v.px(b.x), v.py(b.y), c);
        }
    }
}

// libpng reports its errors by a longjmp back into this frame, which would
// skip any C++ object's destructor: only plain values live here.
bool write_png_rows(FILE* f, const u8* pixels, u32 width, u32 height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A libpng error in the calls below comes back here with setjmp nonzero. png and info are set
    // before it and not reassigned before a jump, so both can still be destroyed.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (u32 y = 0; y < height; y++)
        png_write_row(png, pixels + (size_t)y * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool write_png(const Canvas& canvas, const std::string& path, std::string* error)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + path;
        return false;
    }
    const std::vector<u8> pixels = canvas.rows();
    bool written = write_png_rows(f, pixels.data(), canvas.width(), canvas.height());
    // Buffered data may fail to reach the disk only at the close, so that result counts too.
    if (fclose(f) != 0)
        written = false;
    if (!written)
        *error = "cannot write " + path;
    return written;
}

} // namespace

bool menu_png_write(const MenuPicture& p, u32 pixels_per_unit, const std::string& path, std::string* error)
{
    const f32 scale = (f32)pixels_per_unit;
    const f32 w = std::ceil(p.bounds.z * scale), h = std::ceil(p.bounds.w * scale);
    // Phrased so that NaN bounds fail as well. Sizes round up: 10.3 units at 4 pixels per unit is
    // 41.2, so 42 pixels.
    if (!(w >= 1.0f && h >= 1.0f && w <= 16384.0f && h <= 16384.0f)) {
        *error = "the picture would be " + std::to_string(w) + " by " + std::to_string(h) + " pixels";
        return false;
    }
    // Opened before the output file, so a missing font leaves an existing picture untouched.
    Font font;
    if (!font.open(error))
        return false;
    Canvas canvas((u32)w, (u32)h);
    const View view = {p.bounds.x, p.bounds.y, scale};
    draw_quads(canvas, view, p.quads, p.quad_count);
    draw_icons(canvas, view, p.icons, p.icon_count);
    draw_glyphs(canvas, view, font, p);
    draw_tex_outlines(canvas, view, p.tex_quads, p.tex_quad_count);
    return write_png(canvas, path, error);
}
