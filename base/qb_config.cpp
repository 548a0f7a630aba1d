#include "base/qb_config.h"

#include "base/qb_containers.h"
#include "base/qb_log.h"
#include "base/qb_util.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

static const char* CONFIG_FILE_NAME = "settings.txt";
// The folder that holds settings.txt: the working directory.
static const char* CONFIG_FOLDER = ".";
static const u64 CONFIG_SAVE_BUFFER_SIZE = 2048;

// ---------------------------------------------------------------------------
// Table

// The port clients are sent to: the listening port.
static const SettingRange CONFIG_PORT_RANGE = {1, 65535};

#define CONFIG_FIELD(member) offsetof(AppConfig, member)
// The VR client's options: no range of their own, and the server only keeps them.
#define CONFIG_CLIENT_OPTION(key, type, member, initial)                                                     \
    {                                                                                                        \
        key, type, CONFIG_FIELD(member), initial, nullptr, SETTING_FOR_CLIENT                                \
    }

static const SettingSpec CONFIG_ROWS[] = {
    CONFIG_CLIENT_OPTION("forceMSAA", SETTING_BOOL, force_msaa, {.whole = 1}),
    CONFIG_CLIENT_OPTION("forceSSAA", SETTING_BOOL, force_ssaa, {.whole = 0}),
    CONFIG_CLIENT_OPTION("forceFrameSync", SETTING_BOOL, force_frame_sync, {.whole = 0}),
    CONFIG_CLIENT_OPTION("reverseBeamHand", SETTING_BOOL, reverse_beam_hand, {.whole = 0}),
    CONFIG_CLIENT_OPTION("gripThreshhold", SETTING_F32, grip_threshhold, {.real = 0.2f}),
    CONFIG_CLIENT_OPTION("ptOff", SETTING_RAW_F32, pt_off, {.real = 0.05f}),
    CONFIG_CLIENT_OPTION("height", SETTING_F32, height, {.real = 1.5f}),
    CONFIG_CLIENT_OPTION("traversalHand", SETTING_I8, traversal_hand, {.whole = 0}),
    CONFIG_CLIENT_OPTION("controllerOrient", SETTING_BOOL, controller_orient, {.whole = 0}),
    CONFIG_CLIENT_OPTION("verticalSmoothing", SETTING_F32, vertical_smoothing, {.real = 0.5f}),
    CONFIG_CLIENT_OPTION("moveRate", SETTING_F32, move_rate, {.real = 0.5f}),
    CONFIG_CLIENT_OPTION("turnRate", SETTING_F32, turn_rate, {.real = 0.25f}),
    CONFIG_CLIENT_OPTION("moveMode", SETTING_I8, move_mode, {.whole = 1}),
    CONFIG_CLIENT_OPTION("turnMode", SETTING_I8, turn_mode, {.whole = 0}),
    CONFIG_CLIENT_OPTION("gripRotate", SETTING_BOOL, grip_rotate, {.whole = 1}),
    CONFIG_CLIENT_OPTION("viewDistance", SETTING_F32, view_distance, {.real = 0.5f}),
    CONFIG_CLIENT_OPTION("hdDistance", SETTING_F32, hd_distance, {.real = 1.0f}),
    CONFIG_CLIENT_OPTION("shadows", SETTING_BOOL, shadows, {.whole = 1}),
    CONFIG_CLIENT_OPTION("clouds", SETTING_BOOL, clouds, {.whole = 1}),
    CONFIG_CLIENT_OPTION("translucentCommands", SETTING_BOOL, translucent_commands, {.whole = 1}),
    CONFIG_CLIENT_OPTION("volume", SETTING_F32, volume, {.real = 1.0f}),
    CONFIG_CLIENT_OPTION("sfxVolume", SETTING_F32, sfx_volume, {.real = 1.0f}),
    CONFIG_CLIENT_OPTION("musicVolume", SETTING_F32, music_volume, {.real = 1.0f}),
    CONFIG_CLIENT_OPTION("displayTooltips", SETTING_BOOL, display_tooltips, {.whole = 1}),
    CONFIG_CLIENT_OPTION("advancedBlockControls", SETTING_BOOL, advanced_block_controls, {.whole = 0}),
    CONFIG_CLIENT_OPTION("creativeMode", SETTING_BOOL, creative_mode, {.whole = 0}),
    CONFIG_CLIENT_OPTION("positionDisplay", SETTING_BOOL, position_display, {.whole = 0}),
    CONFIG_CLIENT_OPTION("boundaryVis", SETTING_I8, boundary_vis, {.whole = 0}),
    CONFIG_CLIENT_OPTION("noclip", SETTING_BOOL, noclip, {.whole = 0}),
    CONFIG_CLIENT_OPTION("bigMenus", SETTING_BOOL, big_menus, {.whole = 0}),
    CONFIG_CLIENT_OPTION("forceQuestScaling", SETTING_BOOL, force_quest_scaling, {.whole = 0}),
    CONFIG_CLIENT_OPTION("voidMove", SETTING_BOOL, void_move, {.whole = 1}),
    CONFIG_CLIENT_OPTION("voidTurn", SETTING_BOOL, void_turn, {.whole = 1}),
    CONFIG_CLIENT_OPTION("voidGrip", SETTING_BOOL, void_grip, {.whole = 1}),
    CONFIG_CLIENT_OPTION("antinausea", SETTING_F32, antinausea, {.real = 0.5f}),
    {"defaultConnect",
     SETTING_STRING,
     CONFIG_FIELD(default_connect),
     {.text = "127.0.0.1:54000"},
     &CONFIG_PORT_RANGE,
     SETTING_FOR_SERVER},
    {"autosaveTicks", SETTING_I32, CONFIG_FIELD(autosave_ticks), {.whole = 500}, nullptr, SETTING_FOR_SERVER},
};

#undef CONFIG_CLIENT_OPTION
#undef CONFIG_FIELD

static const u64 CONFIG_ROW_COUNT = sizeof(CONFIG_ROWS) / sizeof(CONFIG_ROWS[0]);
// A table that outgrows the entries is refused here, not at a start.
static_assert(CONFIG_ROW_COUNT <= CONFIG_MAX_SETTINGS, "AppConfig holds CONFIG_MAX_SETTINGS entries");

const SettingTable CONFIG_TABLE = {CONFIG_ROWS, CONFIG_ROW_COUNT};

static bool config_is_raw(u8 type)
{
    return type != SETTING_STRING && (type & 1) == 0;
}

// The parsing and writing of a raw code are those of the odd code after it;
// only where the value lives differs.
static SettingType config_kind(u8 type)
{
    return config_is_raw(type) ? (SettingType)(type | 1) : (SettingType)type;
}

// Where a setting's value lies: in the entry itself for the raw codes.
static const void* config_value_at(const Setting* s)
{
    return config_is_raw(s->type) ? (const void*)&s->value : s->value.ptr;
}

// The row a setting was built from: entries follow the table's order.
static const SettingSpec* config_row_of(const AppConfig* c, const Setting* s)
{
    return &CONFIG_ROWS[s - c->settings];
}

static void* config_field(AppConfig* c, const SettingSpec* row)
{
    return (char*)c + row->field;
}

// An entry's value carried to where it is used. The one raw row, ptOff,
// is the first component of a vector whose others are 0.
static void config_carry_raw(AppConfig* c, const Setting* s)
{
    const SettingSpec* row = config_row_of(c, s);
    if (row->type != SETTING_RAW_F32) {
        UTIL_ERROR("qb_config", "parsed raw type without handling");
        return;
    }
    f32* vector = (f32*)config_field(c, row);
    vector[0] = s->value.raw_f32;
    vector[1] = 0.0f;
    vector[2] = 0.0f;
}

// A row's default and a number the loader read are stored alike, narrowed
// to their kind.
static void config_store_scalar(void* at, SettingType kind, const SettingDefault& number)
{
    switch (kind) {
    case SETTING_BOOL:
        *(u8*)at = (u8)number.whole;
        break;
    case SETTING_I8:
        *(i8*)at = (i8)number.whole;
        break;
    case SETTING_I32:
        *(i32*)at = number.whole;
        break;
    default:
        *(f32*)at = number.real;
        break;
    }
}

static void config_store_default(AppConfig* c, Setting* s, const SettingSpec* row)
{
    void* at = (void*)config_value_at(s);
    if (row->type == SETTING_STRING)
        util_str_copy((char*)at, row->initial.text);
    else
        config_store_scalar(at, config_kind(row->type), row->initial);
    if (config_is_raw(row->type))
        config_carry_raw(c, s);
}

static void config_add(AppConfig* c, const SettingSpec* row)
{
    Setting* s = &c->settings[c->setting_count++];
    memset((void*)s, 0, sizeof(*s));
    s->key = row->key;
    s->type = row->type;
    if (!config_is_raw(row->type))
        s->value.ptr = config_field(c, row);
    if (row->type == SETTING_STRING)
        s->capacity = CONFIG_TEXT_SIZE;
    config_store_default(c, s, row);
}

void config_settings_init(AppConfig* c)
{
    c->height_read = 0;
    c->setting_count = 0;
    for (u64 i = 0; i < CONFIG_ROW_COUNT; i++)
        config_add(c, &CONFIG_ROWS[i]);
    config_split_connect(c);
}

Setting* config_find_setting(AppConfig* config, const char* key)
{
    for (u64 i = 0; i < config->setting_count; i++) {
        if (util_str_cmp(config->settings[i].key, key) == 0)
            return &config->settings[i];
    }
    return nullptr;
}

u32 config_parse_port(const char* text, u64 len)
{
    i32 value = 0;
    const bool whole_number = util_str_parse_i32(text, (i64)len, &value) == (i64)len;
    return whole_number && value >= CONFIG_PORT_RANGE.min && value <= CONFIG_PORT_RANGE.max ? (u32)value : 0;
}

bool config_split_connect(AppConfig* c)
{
    const char* text = c->default_connect;
    u64 len = util_str_len(text);
    const char* colon = (const char*)memchr(text, ':', len);
    if (!colon)
        return false;
    u64 host_len = (u64)(colon - text);
    u64 port_len = len - host_len - 1;
    if (config_parse_port(colon + 1, port_len) == 0)
        return false;
    memcpy(c->host, text, host_len);
    c->host[host_len] = 0;
    c->host_len = host_len;
    memcpy(c->port, colon + 1, port_len);
    c->port[port_len] = 0;
    c->port_len = port_len;
    c->default_connect_len = len;
    return true;
}

void config_join_connect(AppConfig* c)
{
    char* out = c->default_connect;
    memcpy(out, c->host, c->host_len);
    out[c->host_len] = ':';
    memcpy(out + c->host_len + 1, c->port, c->port_len);
    c->default_connect_len = c->host_len + 1 + c->port_len;
    out[c->default_connect_len] = 0;
}

// ---------------------------------------------------------------------------
// Loading

static void config_print_parse_error(const char* key)
{
    log_line("Error parsing settings: %s", key);
}

// The value as settings.txt and the echo lines spell it: bools as 0 or 1,
// floats with six decimals.
static void config_value_text(const Setting* s, char (&text)[CONFIG_TEXT_SIZE])
{
    const void* at = config_value_at(s);
    switch (config_kind(s->type)) {
    case SETTING_BOOL:
        snprintf(text, sizeof(text), "%d", (int)*(const u8*)at);
        break;
    case SETTING_I8:
        snprintf(text, sizeof(text), "%d", (int)*(const i8*)at);
        break;
    case SETTING_I32:
        snprintf(text, sizeof(text), "%d", *(const i32*)at);
        break;
    case SETTING_F32:
        snprintf(text, sizeof(text), "%f", (double)*(const f32*)at);
        break;
    default:
        snprintf(text, sizeof(text), "%s", (const char*)at);
        break;
    }
}

static void config_log_value(const Setting* s)
{
    char text[CONFIG_TEXT_SIZE];
    config_value_text(s, text);
    log_line("Settings: %s %s", s->key, text);
}

// A string value is one token followed by a separator, at most capacity - 1
// characters; it is measured before anything is copied.
static i64 config_parse_string(Setting* s, const char* text, i64 n)
{
    i64 end = util_str_find_space(text, n);
    if (end <= 0 || (u64)end >= s->capacity)
        return -1;
    util_str_copy_token(text, n, (char*)s->value.ptr);
    return end;
}

// How the text after a key was read as its value.
enum ConfigValueRead : u8 {
    CONFIG_VALUE_TAKEN = 0,
    // Nothing of a value at its start: the text is read on as tokens, since
    // a key whose line ends without a value is followed by the next line's
    // key.
    CONFIG_VALUE_REFUSED = 1,
    // A number or bool word that more than a separator follows ("1,000",
    // "0x10", "5e2", "2.5" for an integer, "truex"): refused whole, so that
    // a typo neither stores the part before it nor turns the rest into a key.
    CONFIG_VALUE_NOT_WHOLE = 2,
};

// A number or a bool word, as a row spells its default: bools and integers
// whole, floats real. The characters it took, or -1.
static i64 config_parse_scalar(SettingType kind, const char* text, i64 n, SettingDefault* parsed)
{
    switch (kind) {
    case SETTING_BOOL: {
        u8 word = 0;
        const i64 used = util_str_parse_bool(text, n, &word);
        parsed->whole = word;
        return used;
    }
    case SETTING_I8: {
        i8 value = 0;
        const i64 used = util_str_parse_i8(text, n, &value);
        parsed->whole = value;
        return used;
    }
    case SETTING_I32:
        return util_str_parse_i32(text, n, &parsed->whole);
    default:
        return util_str_parse_float(text, n, &parsed->real);
    }
}

// Whether a value that took used characters ends its token: a separator
// or the end of the text follows it.
static bool config_value_is_whole(const char* text, i64 n, i64 used)
{
    return used == n || util_str_find_space(text + used, 1) == 0;
}

// The characters up to the token's separator, or to the end of the text.
static i64 config_token_length(const char* text, i64 n)
{
    i64 end = util_str_find_space(text, n);
    return end < 0 ? n : end;
}

// Parses the value into the setting. Taken: *used counts the characters
// it took. Not whole: *used counts its whole token. The setting changes
// only when the value is taken.
static ConfigValueRead config_parse_value(Setting* s, const char* text, i64 n, i64* used)
{
    if (s->type == SETTING_STRING) {
        *used = config_parse_string(s, text, n);
        return *used < 0 ? CONFIG_VALUE_REFUSED : CONFIG_VALUE_TAKEN;
    }
    const SettingType kind = config_kind(s->type);
    SettingDefault parsed = {};
    *used = config_parse_scalar(kind, text, n, &parsed);
    if (*used < 0)
        return CONFIG_VALUE_REFUSED;
    if (!config_value_is_whole(text, n, *used)) {
        *used = config_token_length(text, n);
        return CONFIG_VALUE_NOT_WHOLE;
    }
    config_store_scalar((void*)config_value_at(s), kind, parsed);
    return CONFIG_VALUE_TAKEN;
}

// Carries a freshly parsed value to where it is used; false when the value
// was refused after all.
static bool config_apply_hooks(AppConfig* c, Setting* s)
{
    if (config_is_raw(s->type)) {
        config_carry_raw(c, s);
    } else if (util_str_cmp(s->key, "height") == 0) {
        c->height_read = 1;
    } else if (util_str_cmp(s->key, "defaultConnect") == 0) {
        // Refused like any bad value: the one before stands, host and port.
        if (!config_split_connect(c)) {
            config_join_connect(c);
            config_print_parse_error("defaultConnect");
            return false;
        }
    }
    return true;
}

// The operator's misspelt key would otherwise be dropped without a word.
// The key is cut where no key of the table could be that long.
static void config_report_unknown_key(const char* token, i64 length)
{
    const int shown = (int)(length < (i64)CONFIG_TEXT_SIZE ? length : (i64)CONFIG_TEXT_SIZE - 1);
    log_line("Settings: unknown key %.*s ignored", shown, token);
}

static bool config_is_line_end(char c)
{
    return c == '\n' || c == '\r';
}

// What an editor that saves UTF-8 may put before the first key.
static const char CONFIG_BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

static i64 config_text_start(const char* text, i64 len)
{
    const i64 mark_len = (i64)sizeof(CONFIG_BYTE_ORDER_MARK) - 1;
    return len >= mark_len && memcmp(text, CONFIG_BYTE_ORDER_MARK, (size_t)mark_len) == 0 ? mark_len : 0;
}

// Reads "key value" tokens separated by single whitespace characters. The
// first other token on the line of a key that is none, or of a value that
// was refused at its start, is that line's value: it is skipped without a
// second report. A value that is not whole is skipped to its separator.
static void config_parse_text(AppConfig* c, const char* text, i64 len)
{
    i64 pos = config_text_start(text, len);
    bool value_pending = false;
    while (pos < len) {
        i64 sep = util_str_find_space(text + pos, len - pos);
        if (sep < 0) {
            log_line("Error parsing settings");
            return;
        }
        if (sep == 0) {
            if (config_is_line_end(text[pos]))
                value_pending = false;
            pos++;
            continue;
        }
        const bool ends_line = config_is_line_end(text[pos + sep]);
        char key[CONFIG_TEXT_SIZE];
        Setting* s = nullptr;
        if ((u64)sep < sizeof(key)) {
            util_str_copy_token(text + pos, len - pos, key);
            s = config_find_setting(c, key);
        }
        if (!s) {
            if (!value_pending)
                config_report_unknown_key(text + pos, sep);
            value_pending = !value_pending && !ends_line;
            pos += sep + 1;
            continue;
        }
        i64 value_pos = pos + sep + 1;
        i64 used = 0;
        ConfigValueRead read = config_parse_value(s, text + value_pos, len - value_pos, &used);
        if (read == CONFIG_VALUE_REFUSED) {
            config_print_parse_error(s->key);
            value_pending = !ends_line;
            pos = value_pos;
            continue;
        }
        if (read == CONFIG_VALUE_NOT_WHOLE) {
            config_print_parse_error(s->key);
            value_pending = false;
            pos = value_pos + used;
            continue;
        }
        value_pending = false;
        if (config_apply_hooks(c, s))
            config_log_value(s);
        pos = value_pos + used;
    }
}

// The file is left as it is: the operator's settings may be in it.
static void config_report_unreadable(UtilReadResult read)
{
    log_line("Settings: %s cannot be read (%s): it is kept as it is; make it readable or move it away, then "
             "start the server again",
             CONFIG_FILE_NAME, util_read_failure_text(read));
}

// Reads settings.txt over the values the config holds. Every line is
// reported: a value taken, a value refused, a key that is none.
static ConfigFileStatus config_load(AppConfig* c)
{
    u8* data = nullptr;
    u64 size = 0;
    UtilReadResult read = util_file_read_bounded(CONFIG_FILE_NAME, UINT64_MAX, &data, &size);
    if (read.status == UTIL_READ_MISSING)
        return CONFIG_FILE_MISSING;
    if (read.status != UTIL_READ_OK) {
        config_report_unreadable(read);
        return CONFIG_FILE_UNREADABLE;
    }
    config_parse_text(c, (const char*)data, (i64)size);
    free(data);
    return CONFIG_FILE_READ;
}

ConfigFileStatus config_init(AppConfig* c, ConfigMissingFile missing)
{
    c->major = 0;
    c->minor = 0;
    c->patch = 34;
    c->organisation = "quibol";
    util_str_copy(c->name, "Vexmoorhold");
    snprintf(c->title, sizeof(c->title), "%.200s v%d.%d.%d [server]", c->name, c->major, c->minor, c->patch);
    config_settings_init(c);
    // Left by a run that ended while it wrote the file; the file itself is
    // whole, old or new.
    util_file_remove_temporaries_of(CONFIG_FILE_NAME);
    ConfigFileStatus status = config_load(c);
    if (status == CONFIG_FILE_MISSING && missing == CONFIG_MISSING_WRITE_DEFAULTS)
        config_save(c, nullptr);
    return status;
}

// ---------------------------------------------------------------------------
// Saving

static void config_append_line(char* buffer, u64* len, const Setting* s)
{
    char text[CONFIG_TEXT_SIZE];
    config_value_text(s, text);
    u64 room = CONFIG_SAVE_BUFFER_SIZE - *len;
    int written = snprintf(buffer + *len, room, "%s %s\n", s->key, text);
    // The longest table fits; a cut line still never runs past the buffer.
    if (written > 0)
        *len += (u64)written < room ? (u64)written : room - 1;
}

bool config_save(AppConfig* c, ScratchStack* scratch)
{
    log_line("Saving settings");
    char* buffer;
    if (!scratch) {
        buffer = (char*)malloc(CONFIG_SAVE_BUFFER_SIZE);
        if (!buffer)
            exit(1);
    } else {
        buffer = (char*)scratch_stack_push(scratch, CONFIG_SAVE_BUFFER_SIZE);
    }
    u64 len = 0;
    for (u64 i = 0; i < c->setting_count; i++) {
        const Setting* s = &c->settings[i];
        if (!c->height_read && util_str_cmp(s->key, "height") == 0)
            continue;
        config_append_line(buffer, &len, s);
    }
    // The rename is lost in a power cut until the folder's entry is synced.
    bool placed = util_file_write(CONFIG_FILE_NAME, buffer, len) && util_dir_sync(CONFIG_FOLDER);
    if (!scratch)
        free(buffer);
    else
        scratch_stack_pop(scratch);
    return placed;
}

// ---------------------------------------------------------------------------
// Other

void config_set_view_distance(AppConfig* config, f32 value)
{
    config->view_distance = value;
}

void config_set_hd_distance(AppConfig* config, f32 value)
{
    config->hd_distance = value;
}

static char* config_new_string(const char* text, u64 len)
{
    char* s = (char*)malloc(len + 1);
    if (!s)
        exit(1);
    memcpy(s, text, len);
    s[len] = 0;
    return s;
}

void config_exe_dir(char** out_dir)
{
    char path[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path));
    if (len <= 0 || (size_t)len >= sizeof(path)) {
        UTIL_ERROR("qb_config", "Cannot get executable filepath");
        *out_dir = config_new_string("", 0);
        return;
    }
    u64 dir_len = 0;
    for (ssize_t i = 0; i < len; i++) {
        if (path[i] == '/')
            dir_len = (u64)i + 1;
    }
    *out_dir = config_new_string(path, dir_len);
}

void config_shutdown(AppConfig* config)
{
    (void)config;
}
