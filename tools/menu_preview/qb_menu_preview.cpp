// Renders a menu file (menu_render, then one menu_input unless
// --render-only) or a text panel, and writes what the library produced as
// CSV (to stdout unless --csv names a file) and, with --png, as a picture.
#include "menu_file.h"
#include "menu_png.h"

#include "base/qb_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const USAGE =
    "usage: qb_menu_preview MENU [--hover M,W,P] [--render-only] [--csv OUT] [--png OUT] [--px N]\n"
    "       qb_menu_preview --panel \"LINE|LINE\" [--cell S] [--pitch A] [--csv OUT] [--png OUT] "
    "[--px N]\n";

// The defaults stand when an option is not given. hover and render_only matter only to run_menu,
// cell and pitch only to run_panel; in the other mode they are accepted without effect.
struct Options {
    std::string menu_path;
    std::string panel_text;
    bool panel = false;
    MenuHover hover = {0, -1, -1};
    bool render_only = false;
    std::string csv_path, png_path;
    u32 px = 4;
    f32 cell = 1.0f, pitch = 1.25f;
};

// Takes the whole string or nothing: "12x" stops at the x, and an empty string leaves end at s.
// The result is stored only on success.
bool parse_long(const char* s, long lo, long hi, long* out)
{
    // strtol reports overflow through errno but does not clear it on success, so it is reset
    // first.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_positive_float(const char* s, f32* out)
{
    char* end = nullptr;
    const f32 v = strtof(s, &end);
    // The negated comparison refuses NaN, and the upper limit refuses infinity.
    if (end == s || *end != 0 || !(v > 0.0f) || v > 1e6f)
        return false;
    *out = v;
    return true;
}

bool parse_hover(const char* s, MenuHover* out)
{
    const std::string text = s;
    // For "1,-1,2" a is 1 and b is 4. Without a comma a + 1 wraps to 0, still a valid place to
    // search from, and the test below refuses the text.
    const size_t a = text.find(','), b = text.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return false;
    long m, w, p;
    // The ranges are those of u8 and i8, so the casts below lose nothing. A third comma ends up in
    // the last piece and fails there.
    if (!parse_long(text.substr(0, a).c_str(), 0, 255, &m) ||
        !parse_long(text.substr(a + 1, b - a - 1).c_str(), -128, 127, &w) ||
        !parse_long(text.substr(b + 1).c_str(), -128, 127, &p))
        return false;
    *out = {(u8)m, (i8)w, (i8)p};
    return true;
}

// Walks the arguments once; a repeated option keeps its last value. ++i takes the next argument as
// the value, even one that starts with dashes.
bool parse_options(int argc, char** argv, Options* o)
{
    bool have_menu = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        long n;
        if (arg == "--render-only") {
            o->render_only = true;
        } else if (arg == "--hover" && has_value) {
            if (!parse_hover(argv[++i], &o->hover))
                return false;
        } else if (arg == "--csv" && has_value) {
            o->csv_path = argv[++i];
        } else if (arg == "--png" && has_value) {
            o->png_path = argv[++i];
        } else if (arg == "--px" && has_value) {
            if (!parse_long(argv[++i], 1, 1024, &n))
                return false;
            o->px = (u32)n;
        } else if (arg == "--panel" && has_value) {
            o->panel = true;
            o->panel_text = argv[++i];
        } else if (arg == "--cell" && has_value) {
            if (!parse_positive_float(argv[++i], &o->cell))
                return false;
        } else if (arg == "--pitch" && has_value) {
            if (!parse_positive_float(argv[++i], &o->pitch))
                return false;
        } else if (arg.rfind("--", 0) != 0 && !have_menu) {
            o->menu_path = arg;
            have_menu = true;
        } else {
            // Reached by unknown options, a second menu path, and an option left without its value
            // at the end.
            return false;
        }
    }
    // Exactly one mode must be chosen: both or neither is refused.
    return o->panel != have_menu;
}

// CSV lines: floats as "%.9g".
class Csv {
  public:
    explicit Csv(FILE* out) : out_(out)
    {}
    // The field writers return the object so that calls can be chained. first_ holds back the
    // comma at the start of a line, and end() must close the line to set it again:
    // word("part").count(3).num(0.5) gives part,3,0.5.
    Csv& word(const char* w)
    {
        fprintf(out_, "%s%s", first_ ? "" : ",", w);
        first_ = false;
        return *this;
    }
    Csv& num(f64 v)
    {
        // Nine significant digits are enough to read an f32 back exactly.
        fprintf(out_, "%s%.9g", first_ ? "" : ",", v);
        first_ = false;
        return *this;
    }
    Csv& count(u64 v)
    {
        fprintf(out_, "%s%llu", first_ ? "" : ",", (unsigned long long)v);
        first_ = false;
        return *this;
    }
    Csv& integer(i64 v)
    {
        fprintf(out_, "%s%lld", first_ ? "" : ",", (long long)v);
        first_ = false;
        return *this;
    }
    Csv& rect(const MenuRect& r)
    {
        return num(r.position.x).num(r.position.y).num(r.size.x).num(r.size.y);
    }
    void end()
    {
        fprintf(out_, "\n");
        first_ = true;
    }

  private:
    FILE* out_;
    bool first_ = true;
};

void csv_records(Csv& csv, const char* kind, const MenuGlyph* records, u64 count)
{
    for (u64 i = 0; i < count; i++) {
        const MenuGlyph& g = records[i];
        csv.word(kind).count(i).num(g.x).num(g.y).num(g.size).integer(g.code);
        csv.end();
    }
}

void csv_tex_vertices(Csv& csv, const MenuTexVertex* v, u64 count)
{
    for (u64 i = 0; i < count; i++) {
        csv.word("texvertex").count(i).num(v[i].x).num(v[i].y).num(v[i].u).num(v[i].v);
        csv.end();
    }
}

// Storage the library fills through raw pointers. The vectors are sized to capacity before
// rendering, so the counts in Menu, not size(), tell how much is valid.
struct MenuOutput {
    std::vector<MenuGlyph> glyphs, icons;
    std::vector<MenuVertex> quads;
    std::vector<MenuTexVertex> tex;
};

void csv_menu(FILE* out, const MenuFile& f, const MenuOutput& o)
{
    Csv csv(out);
    const Menu& m = f.menu;
    csv.word("menu").num(m.position.x).num(m.position.y).num(m.size.x).num(m.size.y);
    csv.num(m.bounds.x).num(m.bounds.y).num(m.bounds.z).num(m.bounds.w);
    csv.count(m.glyph_count).count(m.quad_count).count(m.icon_count).count(m.tex_quad_count);
    csv.end();
    for (size_t i = 0; i < f.nodes.size(); i++) {
        const MenuNode& n = *f.nodes[i];
        csv.word("node")
            .count(i)
            .count(n.kind)
            .num(n.position.x)
            .num(n.position.y)
            .num(n.width)
            .num(n.height);
        csv.end();
    }
    for (u64 i = 0; i < m.widget_count; i++) {
        const MenuWidget& w = m.widgets[i];
        csv.word("widget").count(i).count(w.type).count(w.state).rect(w.rect);
        csv.count(w.first_glyph).count(w.first_vertex).count(w.first_icon).count(w.first_tex_vertex);
        csv.end();
    }
    for (u64 i = 0; i < m.widget_count; i++) {
        const MenuWidget& w = m.widgets[i];
        if (w.state != MENU_SHOWN)
            continue;
        MenuRect r;
        // The number of parts is not known beforehand: the first false from menu_widget_part_rect
        // ends the loop.
        for (u32 p = 0; menu_widget_part_rect(&w, (i32)p, &r); p++) {
            csv.word("part").count(i).count(p).rect(r);
            csv.end();
        }
    }
    // Quads are flat runs of four vertices, so 3 quads give rows 0 to 11.
    for (u64 i = 0; i < 4 * m.quad_count; i++) {
        const MenuVertex& v = o.quads[i];
        csv.word("vertex").count(i).num(v.x).num(v.y).num(v.r).num(v.g).num(v.b).num(v.a);
        csv.end();
    }
    csv_records(csv, "glyph", o.glyphs.data(), m.glyph_count);
    csv_records(csv, "icon", o.icons.data(), m.icon_count);
    csv_tex_vertices(csv, o.tex.data(), 4 * m.tex_quad_count);
}

// An empty path means stdout, which stays open. A named file also needs a successful fclose, since
// buffered rows may fail only then.
bool write_csv(const std::string& path, const std::function<void(FILE*)>& body)
{
    if (path.empty()) {
        body(stdout);
        return true;
    }
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    body(f);
    return fclose(f) == 0;
}

int run_menu(const Options& opt)
{
    u8* bytes = nullptr;
    u64 size = 0;
    if (!util_file_read(opt.menu_path.c_str(), &bytes, &size))
        return 1;
    // Copied with its length, so the buffer can be freed at once and need not end in a zero.
    const std::string text((const char*)bytes, size);
    free(bytes);
    MenuFile f;
    std::string error;
    if (!menu_file_parse(text, &f, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Taken after parsing and before rendering, because menu_render gets bare pointers without
    // their lengths.
    const MenuArraySizes sizes = menu_array_sizes(&f.menu);
    MenuOutput o;
    o.glyphs.resize(sizes.glyphs);
    o.icons.resize(sizes.icons);
    o.quads.resize(4 * sizes.quads);
    // Room for one quad more than reported: 2 textured quads make 12 entries.
    o.tex.resize(4 * sizes.tex_quads + 4);
    menu_render(&f.menu, f.atlas, f.advances, nullptr, o.glyphs.data(), o.quads.data(), o.icons.data(),
                o.tex.data());
    // Works on the arrays menu_render has just filled, so it has to come second; the CSV and
    // picture then show the state after the input.
    if (!opt.render_only)
        menu_input(&f.menu, opt.hover, f.atlas, f.advances, nullptr, o.glyphs.data(), o.quads.data(),
                   o.icons.data());
    fflush(stdout);
    // The CSV goes first, so it is already written if the picture fails.
    if (!write_csv(opt.csv_path, [&](FILE* out) { csv_menu(out, f, o); }))
        return 1;
    if (opt.png_path.empty())
        return 0;
    const Menu& m = f.menu;
    // Holds only pointers into o and f, so both must outlive the picture.
    const MenuPicture picture = {m.bounds,     o.quads.data(),  m.quad_count,  o.icons.data(),
                                 m.icon_count, o.glyphs.data(), m.glyph_count, f.atlas,
                                 o.tex.data(), m.tex_quad_count};
    if (!menu_png_write(picture, opt.px, opt.png_path, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

int run_panel(const Options& opt)
{
    MenuTextPanel panel;
    // The line lengths are counted up in place, so they must start at zero.
    memset(&panel, 0, sizeof(panel));
    panel.cell_size = opt.cell;
    panel.pitch = opt.pitch;
    u64 line = 0, chars = 0;
    // The added bar closes the last line. "AB|C" becomes "AB|C|": three characters stored without
    // bars, line lengths 2 and 1, line count 2. An empty text gives one empty line.
    for (char c : opt.panel_text + "|") {
        if (c == '|') {
            if (line == MENU_PANEL_MAX_LINES) {
                fprintf(stderr, "a panel holds at most %llu lines\n",
                        (unsigned long long)MENU_PANEL_MAX_LINES);
                return 1;
            }
            line++;
            continue;
        }
        // Tested before the store, so exactly MENU_PANEL_MAX_CELLS characters still fit.
        if (chars == MENU_PANEL_MAX_CELLS) {
            fprintf(stderr, "a panel holds at most %llu characters\n",
                    (unsigned long long)MENU_PANEL_MAX_CELLS);
            return 1;
        }
        panel.characters[chars++] = (u8)c;
        panel.line_lengths[line]++;
    }
    panel.line_count = line;
    f32 advances[128];
    GlyphAtlasEntry atlas[128];
    menu_file_default_tables(advances, atlas);
    // Twenty vertices a cell are five quads of four, matching the factors 20 and 5 used below: 3
    // glyphs give 60 CSV rows and 15 outlines.
    std::vector<MenuTexVertex> vertices(MENU_PANEL_MAX_CELLS * 20);
    menu_text_panel_build(&panel, atlas, nullptr, vertices.data());
    const bool csv_ok = write_csv(opt.csv_path, [&](FILE* out) {
        Csv csv(out);
        csv.word("panel").num(panel.corner.x).num(panel.corner.y).num(panel.extent.x).num(panel.extent.y);
        csv.num(panel.bounds.x)
            .num(panel.bounds.y)
            .num(panel.bounds.z)
            .num(panel.bounds.w)
            .count(panel.glyph_count);
        csv.end();
        csv_tex_vertices(csv, vertices.data(), panel.glyph_count * 20);
    });
    if (!csv_ok)
        return 1;
    if (opt.png_path.empty())
        return 0;
    // A panel has only textured quads. The null arrays come with zero counts, so they are not
    // read.
    const MenuPicture picture = {panel.bounds, nullptr, 0,     nullptr,         0,
                                 nullptr,      0,       atlas, vertices.data(), panel.glyph_count * 5};
    std::string error;
    if (!menu_png_write(picture, opt.px, opt.png_path, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

// Exit status 2 means bad arguments, 1 a failure while reading, parsing or writing, and 0 success.
int main(int argc, char** argv)
{
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        fputs(USAGE, stderr);
        return 2;
    }
    return opt.panel ? run_panel(opt) : run_menu(opt);
}
