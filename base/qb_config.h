// The application descriptor and the table of named, typed settings kept in
// settings.txt in the working directory. The VR client reads most of them;
// the server itself uses the port part of defaultConnect and autosaveTicks
// (CONFIG_TABLE marks them).
#pragma once

#include "base/qb_types.h"

struct ScratchStack;

enum SettingType : u8 {
    SETTING_RAW_U8 = 0,  // u8 in the entry, bool words
    SETTING_BOOL = 1,    // u8 by pointer, bool words
    SETTING_RAW_I8 = 2,  // i8 in the entry
    SETTING_I8 = 3,      // i8 by pointer
    SETTING_RAW_I32 = 4, // i32 in the entry
    SETTING_I32 = 5,     // i32 by pointer
    SETTING_RAW_F32 = 6, // f32 in the entry
    SETTING_F32 = 7,     // f32 by pointer
    SETTING_STRING = 12, // characters by pointer, with capacity
};

// A value lives in the entry for the even (raw) codes; the loader copies it
// where it is used. Odd codes and strings point at their AppConfig field.
union SettingValue {
    u8 raw_u8;
    i8 raw_i8;
    i32 raw_i32;
    f32 raw_f32;
    void* ptr;
};

struct Setting {
    const char* key;
    u8 type;
    SettingValue value;
    u64 spare;
    u64 capacity;
};

// Who reads a setting's value: the server itself, or only the VR client,
// for which the server keeps, loads and writes it.
enum SettingReader : u8 {
    SETTING_FOR_CLIENT = 0,
    SETTING_FOR_SERVER = 1,
};

// Inclusive bounds of a number narrower than its type allows.
struct SettingRange {
    i32 min;
    i32 max;
};

// A setting's value in its type's member: a row's value before settings.txt
// is read, and a number the loader reads from it.
union SettingDefault {
    i32 whole; // bools, i8 and i32
    f32 real;
    const char* text;
};

// One row of the settings table: all that the loader, the writer and the
// echo lines know of a setting.
struct SettingSpec {
    const char* key;
    SettingType type;
    // Offset in AppConfig of the value (odd codes, strings), or of the field
    // the loader carries an entry's value to (raw codes).
    u64 field;
    SettingDefault initial;
    // Null where the type's own limits are the only ones; defaultConnect's
    // bounds its port, the text after the ':'.
    const SettingRange* range;
    SettingReader reader;
};

struct SettingTable {
    const SettingSpec* rows;
    u64 count;
};

static const u64 CONFIG_TEXT_SIZE = 256;
static const u64 CONFIG_MAX_SETTINGS = 40;

struct AppConfig {
    char name[CONFIG_TEXT_SIZE];
    char title[CONFIG_TEXT_SIZE];
    i32 major, minor, patch;
    const char* organisation;
    u64 setting_count;
    Setting settings[CONFIG_MAX_SETTINGS];

    // Client options: the server keeps, loads and writes them only.
    u8 force_msaa;
    u8 force_ssaa;
    u8 force_frame_sync;
    u8 reverse_beam_hand;
    f32 grip_threshhold;
    f32 height;
    i8 traversal_hand;
    u8 controller_orient;
    f32 vertical_smoothing;
    f32 move_rate;
    f32 turn_rate;
    i8 move_mode;
    i8 turn_mode;
    u8 grip_rotate;
    f32 view_distance;
    f32 hd_distance;
    u8 shadows;
    u8 clouds;
    u8 translucent_commands;
    f32 volume;
    f32 sfx_volume;
    f32 music_volume;
    u8 display_tooltips;
    u8 advanced_block_controls;
    u8 creative_mode;
    u8 position_display;
    i8 boundary_vis;
    u8 noclip;
    u8 big_menus;
    u8 force_quest_scaling;
    u8 void_move;
    u8 void_turn;
    u8 void_grip;
    f32 antinausea;

    f32 pt_off[3];
    u8 height_read; // 1 once settings.txt supplied height
    char default_connect[CONFIG_TEXT_SIZE];
    u64 default_connect_len;
    u64 host_len;
    char host[CONFIG_TEXT_SIZE];
    u64 port_len;
    char port[CONFIG_TEXT_SIZE]; // the server's listening port text
    i32 autosave_ticks;
};

// The settings in file order. Constant: any thread reads it.
extern const SettingTable CONFIG_TABLE;

// What was found of settings.txt in the working directory.
enum ConfigFileStatus : u8 {
    // Read; a line that could not be used was reported and left its
    // setting as it was.
    CONFIG_FILE_READ = 0,
    // No such file: the defaults stand.
    CONFIG_FILE_MISSING = 1,
    // There, but it could not be read (no permission, a folder, a read
    // error): the defaults stand, one line named the file and the reason,
    // and the file must not be written over, since it may hold the
    // operator's settings.
    CONFIG_FILE_UNREADABLE = 2,
};

// What config_init does when there is no settings.txt.
enum ConfigMissingFile : u8 {
    CONFIG_MISSING_KEEP = 0,           // writes nothing
    CONFIG_MISSING_WRITE_DEFAULTS = 1, // writes the defaults
};

// Descriptor, defaults, then settings.txt; returns what config_load found.
// Only a missing file is ever written here. Main thread, at start-up.
ConfigFileStatus config_init(AppConfig* config, ConfigMissingFile missing);
void config_settings_init(AppConfig* config);
// Writes settings.txt. The 2048-byte text buffer comes from the given
// scratch stack (the application's first), or from the heap when it is null.
// True once the file is in place and its folder synced; false after the
// failure's line (the file there before, if any, is left whole).
bool config_save(AppConfig* config, ScratchStack* scratch);
Setting* config_find_setting(AppConfig* config, const char* key);
// Host before the first ':', port after it; false, with host and port as
// they were, without a ':' or when the port is not 1..65535 in decimal
// digits.
bool config_split_connect(AppConfig* config);
// The port that the len characters of the text spell in decimal digits
// alone (leading zeros too), within defaultConnect's range 1..65535; 0 for
// any other text, "0" itself included. Reads the text only, from any thread:
// the loader, the command line's --port and the server's listening port.
u32 config_parse_port(const char* text, u64 len);
// defaultConnect made again from host, ':' and port, which together fit it.
void config_join_connect(AppConfig* config);
void config_set_view_distance(AppConfig* config, f32 value);
void config_set_hd_distance(AppConfig* config, f32 value);
// The executable's directory with its trailing '/', or "" (a new string,
// the caller frees it).
void config_exe_dir(char** out_dir);
void config_shutdown(AppConfig* config);
