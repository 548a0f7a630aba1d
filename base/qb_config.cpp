#include "base/qb_config.h"

#include "base/qb_containers.h"
#include "base/qb_util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

static const char* CONFIG_FILE_NAME = "settings.txt";
// The folder that holds settings.txt: the working directory.
static const char* CONFIG_FOLDER = ".";
static const char* CONFIG_DEFAULT_CONNECT = "127.0.0.1:54000";
static const u64 CONFIG_SAVE_BUFFER_SIZE = 2048;

// ---------------------------------------------------------------------------
// Table

static Setting* config_add(AppConfig* config, const char* key, SettingType type)
{
    Setting* s = &config->settings[config->setting_count++];
    memset((void*)s, 0, sizeof(*s));
    s->key = key;
    s->type = type;
    return s;
}

static void config_add_field(AppConfig* config, const char* key, SettingType type, void* field)
{
    config_add(config, key, type)->value.ptr = field;
}

static void config_add_raw_f32(AppConfig* config, const char* key, f32 value)
{
    config_add(config, key, SETTING_RAW_F32)->value.raw_f32 = value;
}

static void config_add_string(AppConfig* config, const char* key, char* field, u64 capacity)
{
    Setting* s = config_add(config, key, SETTING_STRING);
    s->value.ptr = field;
    s->capacity = capacity;
}

static void config_set_defaults(AppConfig* c)
{
    c->force_msaa = 1;
    c->force_ssaa = 0;
    c->force_frame_sync = 0;
    c->reverse_beam_hand = 0;
    c->grip_threshhold = 0.2f;
    c->pt_off[0] = 0.05f;
    c->pt_off[1] = 0.0f;
    c->pt_off[2] = 0.0f;
    c->height = 1.5f;
    c->traversal_hand = 0;
    c->controller_orient = 0;
    c->vertical_smoothing = 0.5f;
    c->move_rate = 0.5f;
    c->turn_rate = 0.25f;
    c->move_mode = 1;
    c->turn_mode = 0;
    c->grip_rotate = 1;
    c->view_distance = 0.5f;
    c->hd_distance = 1.0f;
    c->shadows = 1;
    c->clouds = 1;
    c->translucent_commands = 1;
    c->volume = 1.0f;
    c->sfx_volume = 1.0f;
    c->music_volume = 1.0f;
    c->display_tooltips = 1;
    c->advanced_block_controls = 0;
    c->creative_mode = 0;
    c->position_display = 0;
    c->boundary_vis = 0;
    c->noclip = 0;
    c->big_menus = 0;
    c->force_quest_scaling = 0;
    c->void_move = 1;
    c->void_turn = 1;
    c->void_grip = 1;
    c->antinausea = 0.5f;
    c->height_read = 0;
    util_str_copy(c->default_connect, CONFIG_DEFAULT_CONNECT);
    c->autosave_ticks = 500;
}

void config_settings_init(AppConfig* c)
{
    config_set_defaults(c);
    c->setting_count = 0;
    config_add_field(c, "forceMSAA", SETTING_BOOL, &c->force_msaa);
    config_add_field(c, "forceSSAA", SETTING_BOOL, &c->force_ssaa);
    config_add_field(c, "forceFrameSync", SETTING_BOOL, &c->force_frame_sync);
    config_add_field(c, "reverseBeamHand", SETTING_BOOL, &c->reverse_beam_hand);
    config_add_field(c, "gripThreshhold", SETTING_F32, &c->grip_threshhold);
    config_add_raw_f32(c, "ptOff", c->pt_off[0]);
    config_add_field(c, "height", SETTING_F32, &c->height);
    config_add_field(c, "traversalHand", SETTING_I8, &c->traversal_hand);
    config_add_field(c, "controllerOrient", SETTING_BOOL, &c->controller_orient);
    config_add_field(c, "verticalSmoothing", SETTING_F32, &c->vertical_smoothing);
    config_add_field(c, "moveRate", SETTING_F32, &c->move_rate);
    config_add_field(c, "turnRate", SETTING_F32, &c->turn_rate);
    config_add_field(c, "moveMode", SETTING_I8, &c->move_mode);
    config_add_field(c, "turnMode", SETTING_I8, &c->turn_mode);
    config_add_field(c, "gripRotate", SETTING_BOOL, &c->grip_rotate);
    config_add_field(c, "viewDistance", SETTING_F32, &c->view_distance);
    config_add_field(c, "hdDistance", SETTING_F32, &c->hd_distance);
    config_add_field(c, "shadows", SETTING_BOOL, &c->shadows);
    config_add_field(c, "clouds", SETTING_BOOL, &c->clouds);
    config_add_field(c, "translucentCommands", SETTING_BOOL, &c->translucent_commands);
    config_add_field(c, "volume", SETTING_F32, &c->volume);
    config_add_field(c, "sfxVolume", SETTING_F32, &c->sfx_volume);
    config_add_field(c, "musicVolume", SETTING_F32, &c->music_volume);
    config_add_field(c, "displayTooltips", SETTING_BOOL, &c->display_tooltips);
    config_add_field(c, "advancedBlockControls", SETTING_BOOL, &c->advanced_block_controls);
    config_add_field(c, "creativeMode", SETTING_BOOL, &c->creative_mode);
    config_add_field(c, "positionDisplay", SETTING_BOOL, &c->position_display);
    config_add_field(c, "boundaryVis", SETTING_I8, &c->boundary_vis);
    config_add_field(c, "noclip", SETTING_BOOL, &c->noclip);
    config_add_field(c, "bigMenus", SETTING_BOOL, &c->big_menus);
    config_add_field(c, "forceQuestScaling", SETTING_BOOL, &c->force_quest_scaling);
    config_add_field(c, "voidMove", SETTING_BOOL, &c->void_move);
    config_add_field(c, "voidTurn", SETTING_BOOL, &c->void_turn);
    config_add_field(c, "voidGrip", SETTING_BOOL, &c->void_grip);
    config_add_field(c, "antinausea", SETTING_F32, &c->antinausea);
    config_add_string(c, "defaultConnect", c->default_connect, CONFIG_TEXT_SIZE);
    config_add_field(c, "autosaveTicks", SETTING_I32, &c->autosave_ticks);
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

// A port clients can be sent to: 1..65535 in decimal digits.
static bool config_is_port(const char* text, u64 len)
{
    i32 value = 0;
    return len > 0 && util_str_parse_i32(text, (i64)len, &value) == (i64)len && value >= 1 && value <= 65535;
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
    if (!config_is_port(colon + 1, port_len))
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
    printf("Error parsing settings: %s", key);
    printf("\n");
    fflush(stdout);
}

static void config_log_value(const Setting* s)
{
    switch (s->type) {
    case SETTING_RAW_U8:
        printf("Settings: %s %d", s->key, (int)s->value.raw_u8);
        break;
    case SETTING_BOOL:
        printf("Settings: %s %d", s->key, (int)*(u8*)s->value.ptr);
        break;
    case SETTING_RAW_I8:
        printf("Settings: %s %d", s->key, (int)s->value.raw_i8);
        break;
    case SETTING_I8:
        printf("Settings: %s %d", s->key, (int)*(i8*)s->value.ptr);
        break;
    case SETTING_RAW_I32:
        printf("Settings: %s %d", s->key, s->value.raw_i32);
        break;
    case SETTING_I32:
        printf("Settings: %s %d", s->key, *(i32*)s->value.ptr);
        break;
    case SETTING_RAW_F32:
        printf("Settings: %s %f", s->key, (double)s->value.raw_f32);
        break;
    case SETTING_F32:
        printf("Settings: %s %f", s->key, (double)*(f32*)s->value.ptr);
        break;
    case SETTING_STRING:
        printf("Settings: %s %s", s->key, (const char*)s->value.ptr);
        break;
    }
    printf("\n");
    fflush(stdout);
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

// Parses the value into the setting; returns the characters it took, or -1
// with the setting unchanged.
static i64 config_parse_value(Setting* s, const char* text, i64 n)
{
    switch (s->type) {
    case SETTING_RAW_U8:
        return util_str_parse_bool(text, n, &s->value.raw_u8);
    case SETTING_BOOL:
        return util_str_parse_bool(text, n, (u8*)s->value.ptr);
    case SETTING_RAW_I8:
        return util_str_parse_i8(text, n, &s->value.raw_i8);
    case SETTING_I8:
        return util_str_parse_i8(text, n, (i8*)s->value.ptr);
    case SETTING_RAW_I32:
        return util_str_parse_i32(text, n, &s->value.raw_i32);
    case SETTING_I32:
        return util_str_parse_i32(text, n, (i32*)s->value.ptr);
    case SETTING_RAW_F32:
        return util_str_parse_float(text, n, &s->value.raw_f32);
    case SETTING_F32:
        return util_str_parse_float(text, n, (f32*)s->value.ptr);
    case SETTING_STRING:
        return config_parse_string(s, text, n);
    }
    return -1;
}

static bool config_is_raw(const Setting* s)
{
    return s->type != SETTING_STRING && (s->type & 1) == 0;
}

// Carries a freshly parsed value to where it is used; false when the value
// was refused after all.
static bool config_apply_hooks(AppConfig* c, Setting* s)
{
    if (util_str_cmp(s->key, "ptOff") == 0) {
        c->pt_off[0] = s->value.raw_f32;
        c->pt_off[1] = 0.0f;
        c->pt_off[2] = 0.0f;
    } else if (util_str_cmp(s->key, "height") == 0) {
        c->height_read = 1;
    } else if (util_str_cmp(s->key, "defaultConnect") == 0) {
        // Refused like any bad value: the one before stands, host and port.
        if (!config_split_connect(c)) {
            config_join_connect(c);
            config_print_parse_error("defaultConnect");
            return false;
        }
    } else if (config_is_raw(s)) {
        UTIL_ERROR("qb_config", "parsed raw type without handling");
    }
    return true;
}

// The operator's misspelt key would otherwise be dropped without a word.
// The key is cut where no key of the table could be that long.
static void config_report_unknown_key(const char* token, i64 length)
{
    const int shown = (int)(length < (i64)CONFIG_TEXT_SIZE ? length : (i64)CONFIG_TEXT_SIZE - 1);
    printf("Settings: unknown key %.*s ignored\n", shown, token);
    fflush(stdout);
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
// was refused, is that line's value: it is skipped without a second report.
static void config_parse_text(AppConfig* c, const char* text, i64 len)
{
    i64 pos = config_text_start(text, len);
    bool value_pending = false;
    while (pos < len) {
        i64 sep = util_str_find_space(text + pos, len - pos);
        if (sep < 0) {
            printf("Error parsing settings");
            printf("\n");
            fflush(stdout);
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
        i64 used = config_parse_value(s, text + value_pos, len - value_pos);
        if (used < 0) {
            config_print_parse_error(s->key);
            value_pending = !ends_line;
            pos = value_pos;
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
    printf("Settings: %s cannot be read (%s): it is kept as it is; make it readable or move it away, then "
           "start the server again\n",
           CONFIG_FILE_NAME, util_read_failure_text(read));
    fflush(stdout);
}

ConfigFileStatus config_load(AppConfig* c)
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
    u64 room = CONFIG_SAVE_BUFFER_SIZE - *len;
    int written = 0;
    switch (s->type) {
    case SETTING_RAW_U8:
        written = snprintf(buffer + *len, room, "%s %d\n", s->key, (int)s->value.raw_u8);
        break;
    case SETTING_BOOL:
        written = snprintf(buffer + *len, room, "%s %d\n", s->key, (int)*(u8*)s->value.ptr);
        break;
    case SETTING_RAW_I8:
        written = snprintf(buffer + *len, room, "%s %d\n", s->key, (int)s->value.raw_i8);
        break;
    case SETTING_I8:
        written = snprintf(buffer + *len, room, "%s %d\n", s->key, (int)*(i8*)s->value.ptr);
        break;
    case SETTING_RAW_I32:
        written = snprintf(buffer + *len, room, "%s %d\n", s->key, s->value.raw_i32);
        break;
    case SETTING_I32:
        written = snprintf(buffer + *len, room, "%s %d\n", s->key, *(i32*)s->value.ptr);
        break;
    case SETTING_RAW_F32:
        written = snprintf(buffer + *len, room, "%s %f\n", s->key, (double)s->value.raw_f32);
        break;
    case SETTING_F32:
        written = snprintf(buffer + *len, room, "%s %f\n", s->key, (double)*(f32*)s->value.ptr);
        break;
    case SETTING_STRING:
        written = snprintf(buffer + *len, room, "%s %s\n", s->key, (const char*)s->value.ptr);
        break;
    }
    // The longest table fits; a cut line still never runs past the buffer.
    if (written > 0)
        *len += (u64)written < room ? (u64)written : room - 1;
}

bool config_save(AppConfig* c, ScratchStack* scratch)
{
    printf("Saving settings");
    printf("\n");
    fflush(stdout);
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
