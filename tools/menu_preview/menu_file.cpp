/*
 * Turns a line-based text description of a menu into a MenuFile holding the menu, its node tree,
 * its widgets and its glyph tables. Default tables go in first, then the parser cuts each line
 * into words and acts on the first word, with the menu header required before anything else. Nodes
 * and widgets are gathered in flat lists linked by index while those lists still grow, and only a
 * complete, error-free text is built into the pointer tree. The first error ends the reading and
 * is reported with its line number. The finished menu points into its MenuFile, so it is usable
 * only while that object lives.
 */
#include "menu_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// The position of a name is the widget type that line() passes on, so the order must match the
// MENU_ type constants. A type added without a name would leave a null pointer in that comparison.
const char* const TYPE_NAMES[MENU_WIDGET_TYPE_COUNT] = {
    "text",     "iconpair", "button",  "cycle",       "choice",    "iconrow",
    "segments", "slider",   "stepper", "tallstepper", "textfield",
};

// A line cut into words: double-quoted texts and single-quoted characters
// stay whole, "#" outside quotes ends the line.
bool tokenise(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (c == '"' || c == '\'') {
            // Only the same kind of quote closes the text, and there is no escape. In "it's # 1"
            // the apostrophe and the # are plain characters.
            const size_t end = line.find(c, i + 1);
            if (end == std::string::npos) {
                *error = std::string("unclosed ") + c;
                return false;
            }
            // The quotes stay in the word because split_list, parse_text and parse_code look for
            // them later.
            word += line.substr(i, end - i + 1);
            in_word = true;
            i = end;
        } else if (c == '#') {
            // A # straight after a word still ends it, and the check after the loop stores that
            // word.
            break;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word)
                words->push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words->push_back(word);
    return true;
}

// Values separated by commas outside double quotes.
std::vector<std::string> split_list(const std::string& value)
{
    // There is always at least one part: an empty value gives one empty string and 1,,2 gives
    // three parts. With quotes, "a,b","c" gives two parts, quotes included.
    std::vector<std::string> parts;
    std::string part;
    bool quoted = false;
    for (char c : value) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

bool parse_integer(const std::string& s, i64 lo, i64 hi, i64* out)
{
    // strtoll reads nothing from an empty string and leaves end at the terminating zero, so
    // without this test it would pass as 0.
    if (s.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(s.c_str(), &end, 10);
    // Anything left after the digits, as in 12x, is refused. out is written only on success.
    if (errno != 0 || *end != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_float(const std::string& s, f32* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    const f32 v = strtof(s.c_str(), &end);
    if (*end != 0)
        return false;
    *out = v;
    return true;
}

bool parse_text(const std::string& s, std::string* out)
{
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    *out = s.substr(1, s.size() - 2);
    return true;
}

// A character code: 0..127 or one character in single quotes.
bool parse_code(const std::string& s, u8* out)
{
    // '5' gives 53, the character's code, while a bare 5 gives code 5. Both forms stay below 128,
    // the size of the tables they index.
    if (s.size() == 3 && s[0] == '\'' && s[2] == '\'' && (u8)s[1] < 128) {
        *out = (u8)s[1];
        return true;
    }
    i64 v;
    if (!parse_integer(s, 0, 127, &v))
        return false;
    *out = (u8)v;
    return true;
}

struct ParsedNode {
    MenuNode node;
    // Index into parsed_, or -1 for the root. An index stays valid when the vector grows, a
    // pointer would not.
    i64 parent;
    std::vector<u64> children;
    u64 widget; // leaves
};

// Reads one text into one MenuFile. The parsing methods return false on failure, and a failed
// value may already have changed part of its target, which is acceptable because parsing then
// stops.
class Parser {
  public:
    Parser(MenuFile* file) : f_(file)
    {}
    bool parse(const std::string& text, std::string* error);

  private:
    // Always returns false so that callers can return its result. A non-empty error_ is also what
    // parse() tests to see that something failed.
    bool fail(const std::string& message)
    {
        error_ = "menu file line " + std::to_string(line_) + ": " + message;
        return false;
    }
    bool line(const std::vector<std::string>& words);
    bool header(const std::vector<std::string>& words);
    bool table_entry(const std::vector<std::string>& words);
    bool open_node(u8 kind, const std::vector<std::string>& words, i64 type);
    bool node_key(MenuNode* n, const std::string& key, const std::string& value, bool* taken);
    bool widget_key(MenuWidget* w, const std::string& key, const std::string& value);
    bool pair_of_u8(const std::string& value, u8* a, u8* b);
    bool pair_of_f32(const std::string& value, f32* a, f32* b);
    bool u8_value(const std::string& value, u8* out);
    bool byte_list(const std::string& value, u8* out, u64* count);
    bool text_list(const std::string& value, const char** out, u64* count);
    void build(u64 index, MenuNode* at);

    MenuFile* f_;
    // Nodes in file order, so a parent comes before its children and index 0 is the root.
    std::vector<ParsedNode> parsed_;
    std::vector<MenuWidget> widgets_;
    // Indices of the rows and columns not yet ended, innermost last.
    std::vector<u64> open_;
    bool header_seen_ = false;
    // Set when the outermost row or column ends, or at once when the root is a leaf. Later nodes
    // are refused.
    bool root_closed_ = false;
    u64 line_ = 0;
    std::string error_;
};

bool Parser::pair_of_f32(const std::string& value, f32* a, f32* b)
{
    const std::vector<std::string> p = split_list(value);
    return p.size() == 2 && parse_float(p[0], a) && parse_float(p[1], b);
}

bool Parser::u8_value(const std::string& value, u8* out)
{
    i64 v;
    if (!parse_integer(value, 0, 255, &v))
        return false;
    *out = (u8)v;
    return true;
}

bool Parser::pair_of_u8(const std::string& value, u8* a, u8* b)
{
    const std::vector<std::string> p = split_list(value);
    return p.size() == 2 && u8_value(p[0], a) && u8_value(p[1], b);
}

bool Parser::byte_list(const std::string& value, u8* out, u64* count)
{
    const std::vector<std::string> p = split_list(value);
    // Checked before anything is written, since out is an array inside the widget.
    if (p.size() > MENU_MAX_ITEMS)
        return false;
    for (size_t i = 0; i < p.size(); i++) {
        if (!u8_value(p[i], &out[i]))
            return false;
    }
    // count is null for lists that do not set the item count. Entries beyond the list keep their
    // earlier values, so states=1,0 changes just the first two.
    if (count)
        *count = p.size();
    return true;
}

bool Parser::text_list(const std::string& value, const char** out, u64* count)
{
    const std::vector<std::string> p = split_list(value);
    if (p.size() > MENU_MAX_ITEMS)
        return false;
    for (size_t i = 0; i < p.size(); i++) {
        std::string text;
        if (!parse_text(p[i], &text))
            return false;
        // The widget keeps only a pointer to the characters, so the string is stored in the
        // MenuFile. texts must not move its elements as it grows, because short strings can hold
        // their characters inside the object.
        f_->texts.push_back(text);
        out[i] = f_->texts.back().c_str();
    }
    *count = p.size();
    return true;
}

bool Parser::header(const std::vector<std::string>& words)
{
    if (words[0] != "menu")
        return fail("the first entry must be \"menu unit=U\"");
    Menu& m = f_->menu;
    bool unit = false, text_size = false;
    for (size_t i = 1; i < words.size(); i++) {
        // A word without = becomes a key with an empty value, which the number parsers refuse, so
        // it ends in the error below.
        const size_t eq = words[i].find('=');
        const std::string key = words[i].substr(0, eq),
                          value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
        if (key == "unit" && parse_float(value, &m.unit))
            unit = true;
        else if (key == "textsize" && parse_float(value, &m.text_size))
            text_size = true;
        else if (key == "id" && u8_value(value, &m.id))
            continue;
        else
            return fail("cannot take " + words[i]);
    }
    if (!unit)
        return fail("the menu needs unit=U");
    // Worked out after the loop so that the order of the keys does not matter: unit=20 without
    // textsize gives 16. The flag, not a zero test, decides, so an explicit textsize=0 is kept.
    if (!text_size)
        m.text_size = 0.8f * m.unit;
    header_seen_ = true;
    return true;
}

bool Parser::table_entry(const std::vector<std::string>& words)
{
    u8 code;
    f32 v;
    if (words.size() != 3 || !parse_code(words[1], &code) || !parse_float(words[2], &v))
        return fail("expected " + words[0] + " C V with a code 0..127");
    // line() sends only advance and width here, so the other branch is width.
    if (words[0] == "advance")
        f_->advances[code] = v;
    else
        f_->atlas[code].x1 = v;
    return true;
}

// Tells two failures apart: false means a node key with a bad value, while true with taken unset
// means the key is not a node key and may belong to the widget.
bool Parser::node_key(MenuNode* n, const std::string& key, const std::string& value, bool* taken)
{
    *taken = true;
    if (key == "fit")
        return pair_of_u8(value, &n->fit_width, &n->fit_height);
    if (key == "align")
        return pair_of_u8(value, &n->align_x, &n->align_y);
    if (key == "pad")
        return parse_float(value, &n->padding);
    if (key == "gap")
        return parse_float(value, &n->gap);
    if (key == "size")
        return pair_of_f32(value, &n->width, &n->height);
    *taken = false;
    return true;
}

bool Parser::widget_key(MenuWidget* w, const std::string& key, const std::string& value)
{
    // The type decides which keys fit, and the same key can fill different fields: icons is a
    // pair, a cycle list or a row list. A key that does not suit the type reaches the final false.
    const u8 t = w->type;
    i64 v;
    if (key == "state")
        return u8_value(value, &w->state);
    if (key == "label") {
        std::string text;
        // A text as long as the capacity is refused because the copy below adds the terminating
        // zero.
        if (!parse_text(value, &text) || text.size() >= MENU_LABEL_CAPACITY)
            return false;
        memcpy(w->label, text.c_str(), text.size() + 1);
        w->label_length = text.size();
        return true;
    }
    if (t == MENU_TEXT_BLOCK && key == "scale")
        return parse_float(value, &w->text_block.scale);
    if (t == MENU_TEXT_BLOCK && key == "margins")
        return pair_of_f32(value, &w->text_block.top_margin, &w->text_block.bottom_margin);
    if (t == MENU_ICON_PAIR && key == "icons")
        return pair_of_u8(value, &w->icon_pair.icon_a, &w->icon_pair.icon_b);
    if (t == MENU_BUTTON && key == "count") {
        if (!parse_integer(value, 0, INT64_MAX, &v))
            return false;
        w->button.item_count = (u64)v;
        return true;
    }
    if (t == MENU_BUTTON && key == "icon")
        return u8_value(value, &w->button.icon);
    if (t == MENU_CYCLE_BUTTON && key == "icons")
        return byte_list(value, w->cycle.icons, nullptr);
    if (t == MENU_CYCLE_BUTTON && key == "current")
        return u8_value(value, &w->cycle.current);
    if (t == MENU_CHOICE && key == "items")
        return text_list(value, w->choice.items, &w->choice.item_count);
    if (t == MENU_CHOICE && key == "selected")
        return u8_value(value, &w->choice.selected);
    if (t == MENU_ICON_ROW && key == "icons")
        return byte_list(value, w->icon_row.icons, &w->icon_row.item_count);
    if (t == MENU_ICON_ROW && key == "states")
        return byte_list(value, w->icon_row.item_states, nullptr);
    if (t == MENU_SEGMENTS && key == "items")
        return text_list(value, w->segments.items, &w->segments.item_count);
    if (t == MENU_SEGMENTS && key == "states")
        return byte_list(value, w->segments.item_states, nullptr);
    if ((t == MENU_ICON_ROW || t == MENU_SEGMENTS) && key == "selected") {
        if (!parse_integer(value, INT8_MIN, INT8_MAX, &v))
            return false;
        (t == MENU_ICON_ROW ? w->icon_row.selected : w->segments.selected) = (i8)v;
        return true;
    }
    // Both stepper types share the stepper fields. An unknown key leaves field null and is refused
    // here, as state and label were handled above.
    if (t == MENU_SLIDER || t == MENU_STEPPER || t == MENU_TALL_STEPPER) {
        i32* field = nullptr;
        MenuSlider& s = w->slider;
        MenuStepper& st = w->stepper;
        if (key == "min")
            field = t == MENU_SLIDER ? &s.minimum : &st.minimum;
        else if (key == "max")
            field = t == MENU_SLIDER ? &s.maximum : &st.maximum;
        else if (key == "value")
            field = t == MENU_SLIDER ? &s.value : &st.value;
        if (field && parse_integer(value, INT32_MIN, INT32_MAX, &v)) {
            *field = (i32)v;
            return true;
        }
        return false;
    }
    if (t == MENU_TEXT_FIELD && key == "capacity") {
        if (!parse_integer(value, 0, INT64_MAX, &v))
            return false;
        w->text_field.capacity = (u64)v;
        return true;
    }
    if (t == MENU_TEXT_FIELD && key == "text") {
        std::string text;
        if (!parse_text(value, &text) || text.size() >= MENU_TEXT_FIELD_CAPACITY)
            return false;
        memcpy(w->text_field.text, text.c_str(), text.size() + 1);
        w->text_field.text_length = text.size();
        return true;
    }
    if (t == MENU_TEXT_FIELD && key == "focused")
        return u8_value(value, &w->text_field.focused);
    return false;
}

bool Parser::open_node(u8 kind, const std::vector<std::string>& words, i64 type)
{
    if (root_closed_)
        return fail("a menu has one root node");
    // child_count is a u8, so a 256th child would wrap the count to 0 in build().
    if (!open_.empty() && parsed_[open_.back()].children.size() == 255)
        return fail("a node holds at most 255 children");
    ParsedNode p = {};
    p.node.kind = kind;
    p.node.fit_width = 1;
    p.node.fit_height = 1;
    p.parent = open_.empty() ? -1 : (i64)open_.back();
    MenuWidget w;
    // Every field without a default below starts at zero. Defaults are set before the keys are
    // read, so a key in the file overrides them.
    memset(&w, 0, sizeof(w));
    if (kind == MENU_LEAF) {
        w.type = (u8)type;
        w.state = MENU_SHOWN;
        if (w.type == MENU_TEXT_BLOCK)
            w.text_block.scale = 1.0f;
        const u8 states[MENU_MAX_ITEMS] = {2, 2, 2, 2, 2, 2, 2};
        if (w.type == MENU_ICON_ROW)
            memcpy(w.icon_row.item_states, states, sizeof(states));
        if (w.type == MENU_SEGMENTS)
            memcpy(w.segments.item_states, states, sizeof(states));
    }
    for (size_t i = 1; i < words.size(); i++) {
        // The first = splits the word, so a quoted text may contain more of them: label="a=b" has
        // the value "a=b".
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos)
            return fail("expected key=value, not " + words[i]);
        const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
        bool taken = false;
        if (!node_key(&p.node, key, value, &taken))
            return fail("cannot take " + words[i]);
        if (!taken && (kind != MENU_LEAF || !widget_key(&w, key, value)))
            return fail("cannot take " + words[i]);
    }
    // The node's index is the size before it is appended. After a column at 0, a text gets index 1
    // and the column's children become {1}. Nothing is linked until all keys were accepted.
    const u64 index = parsed_.size();
    if (p.parent >= 0)
        parsed_[p.parent].children.push_back(index);
    if (kind == MENU_LEAF) {
        p.widget = widgets_.size();
        widgets_.push_back(w);
    }
    parsed_.push_back(p);
    // Only rows and columns wait for an end line.
    if (kind != MENU_LEAF)
        open_.push_back(index);
    else if (open_.empty())
        root_closed_ = true;
    return true;
}

bool Parser::line(const std::vector<std::string>& words)
{
    const std::string& head = words[0];
    if (!header_seen_)
        return header(words);
    // Tested before any node handling, so table lines may stand anywhere after the header, even
    // inside an open row or after the root has ended.
    if (head == "advance" || head == "width")
        return table_entry(words);
    if (head == "end") {
        if (open_.empty() || words.size() != 1)
            return fail("end without an open row or column");
        open_.pop_back();
        // True only when the end just read closed the outermost row or column.
        root_closed_ = open_.empty();
        return true;
    }
    if (head == "row")
        return open_node(MENU_ROW, words, 0);
    if (head == "column")
        return open_node(MENU_COLUMN, words, 0);
    for (u8 t = 0; t < MENU_WIDGET_TYPE_COUNT; t++) {
        if (head == TYPE_NAMES[t])
            return open_node(MENU_LEAF, words, t);
    }
    i64 type;
    // A number opens a leaf of that raw type, so 3 means the same as cycle. Types without a name
    // are accepted too.
    if (parse_integer(head, 0, 255, &type))
        return open_node(MENU_LEAF, words, type);
    return fail("unknown entry " + head);
}

// Lays the parsed node's children out in one array and goes down.
void Parser::build(u64 index, MenuNode* at)
{
    const ParsedNode& p = parsed_[index];
    *at = p.node;
    // Keeps the file order, so the nth node line can be matched to its node in the tree.
    f_->nodes[index] = at;
    if (p.node.kind == MENU_LEAF) {
        at->widget = &f_->widgets[p.widget];
        return;
    }
    // Sized once and not resized afterwards, so the pointers to its elements taken here and in the
    // recursion stay valid.
    f_->child_arrays.emplace_back(p.children.size());
    std::vector<MenuNode>& children = f_->child_arrays.back();
    at->children = children.data();
    at->child_count = (u8)p.children.size();
    for (size_t i = 0; i < p.children.size(); i++)
        build(p.children[i], &children[i]);
}

bool Parser::parse(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        line_++;
        std::vector<std::string> words;
        std::string why;
        if (!tokenise(raw, &words, &why)) {
            fail(why);
            break;
        }
        // Blank lines and pure comments give no words and are skipped, but they still count in the
        // line number.
        if (!words.empty() && !line(words))
            break;
    }
    // The closing checks run only while there is no error, so the first message is kept. They
    // carry the number of the last line read.
    if (error_.empty() && !header_seen_)
        fail("no menu entry");
    if (error_.empty() && parsed_.empty())
        fail("no root node");
    if (error_.empty() && !open_.empty())
        fail("a row or column is left open");
    if (!error_.empty()) {
        *error = error_;
        return false;
    }
    // Must come before build(), which stores addresses of elements of this vector.
    f_->widgets = widgets_;
    f_->nodes.assign(parsed_.size(), nullptr);
    build(0, &f_->root);
    Menu& m = f_->menu;
    m.root = &f_->root;
    m.widgets = f_->widgets.data();
    m.widget_count = f_->widgets.size();
    return true;
}

} // namespace

void menu_file_default_tables(f32* advances, GlyphAtlasEntry* atlas)
{
    for (u32 c = 0; c < 128; c++) {
        advances[c] = 0.5f;
        // The cells form a grid of 16 columns and 8 rows. Code 65 is column 1, row 4, so it starts
        // at u 0.0625, v 0.5 and ends at 0.125, 0.625.
        const f32 u = (f32)(c % 16) / 16.0f, v = (f32)(c / 16) / 8.0f;
        atlas[c] = {0.0f, 0.0f, 0.5f, 1.0f, u, v, u + 1.0f / 16.0f, v + 1.0f / 8.0f};
    }
}

bool menu_file_parse(const std::string& text, MenuFile* out, std::string* error)
{
    out->menu = {};
    // Filled before parsing so that advance and width lines replace single entries. After a failed
    // parse, out can hold a partial result.
    menu_file_default_tables(out->advances, out->atlas);
    Parser parser(out);
    return parser.parse(text, error);
}
