#include "app/qb_app.h"
#include "base/qb_config.h"
#include "base/qb_util.h"

#include "support/shell_test_support.h"
#include "support/unprivileged_child.h"

#include <cfloat>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Config : public TempDirTest {
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        cfg_ = (AppConfig*)calloc(1, sizeof(AppConfig));
    }
    void TearDown() override
    {
        free(cfg_);
        TempDirTest::TearDown();
    }
    // Loads the text as settings.txt into fresh defaults; returns the log.
    std::string load(const std::string& text)
    {
        write_text_file(path("settings.txt"), text);
        memset((void*)cfg_, 0, sizeof(*cfg_));
        CaptureStdout();
        status_ = config_init(cfg_, CONFIG_MISSING_KEEP);
        return GetCapturedStdout();
    }
    std::string settings_file()
    {
        return read_text_file(path("settings.txt"));
    }

    AppConfig* cfg_ = nullptr;
    ConfigFileStatus status_ = CONFIG_FILE_MISSING;
};

TEST_F(Config, DescriptorAndTable)
{
    CaptureStdout();
    config_init(cfg_, CONFIG_MISSING_KEEP);
    GetCapturedStdout();
    EXPECT_STREQ(cfg_->name, "Vexmoorhold");
    EXPECT_STREQ(cfg_->title, "Vexmoorhold v0.0.34 [server]");
    EXPECT_STREQ(cfg_->organisation, "quibol");
    EXPECT_EQ(cfg_->setting_count, 37u);
    EXPECT_STREQ(cfg_->host, "127.0.0.1");
    EXPECT_STREQ(cfg_->port, "54000");
    EXPECT_EQ(cfg_->port_len, 5u);
    EXPECT_EQ(cfg_->autosave_ticks, 500);
    EXPECT_EQ(cfg_->pt_off[0], 0.05f);
    Setting* s = config_find_setting(cfg_, "gripThreshhold");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, SETTING_F32);
    EXPECT_EQ(s->value.ptr, &cfg_->grip_threshhold);
    EXPECT_EQ(config_find_setting(cfg_, "ptOff")->type, SETTING_RAW_F32);
    EXPECT_EQ(config_find_setting(cfg_, "defaultConnect")->capacity, 256u);
    EXPECT_EQ(config_find_setting(cfg_, "gripthreshhold"), nullptr);
    EXPECT_EQ(config_find_setting(cfg_, "autosave"), nullptr);
}

TEST_F(Config, MissingFileIsWrittenOnlyWhenAsked)
{
    CaptureStdout();
    EXPECT_EQ(config_init(cfg_, CONFIG_MISSING_KEEP), CONFIG_FILE_MISSING);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists(path("settings.txt")));

    memset((void*)cfg_, 0, sizeof(*cfg_));
    CaptureStdout();
    EXPECT_EQ(config_init(cfg_, CONFIG_MISSING_WRITE_DEFAULTS), CONFIG_FILE_MISSING);
    EXPECT_EQ(GetCapturedStdout(), "Saving settings\n");
    EXPECT_EQ(settings_file(), DEFAULT_SETTINGS_TEXT);
}

TEST_F(Config, DefaultsFileReadsBackAndLogsEveryValue)
{
    std::string log = load(DEFAULT_SETTINGS_TEXT);
    EXPECT_EQ(status_, CONFIG_FILE_READ);
    EXPECT_CONTAINS(log, "Settings: forceMSAA 1\n");
    EXPECT_CONTAINS(log, "Settings: gripThreshhold 0.200000\n");
    EXPECT_CONTAINS(log, "Settings: ptOff 0.050000\n");
    EXPECT_CONTAINS(log, "Settings: defaultConnect 127.0.0.1:54000\n");
    EXPECT_CONTAINS(log, "Settings: autosaveTicks 500\n");
    EXPECT_NOT_CONTAINS(log, "Error");
    CaptureStdout();
    config_save(cfg_, nullptr);
    GetCapturedStdout();
    EXPECT_EQ(settings_file(), DEFAULT_SETTINGS_TEXT);
}

TEST_F(Config, AutosaveZeroKeepsOtherDefaultsAndSavesWithoutHeight)
{
    load("autosaveTicks 0\n");
    EXPECT_EQ(cfg_->autosave_ticks, 0);
    EXPECT_EQ(cfg_->force_msaa, 1);
    EXPECT_STREQ(cfg_->port, "54000");
    CaptureStdout();
    config_save(cfg_, nullptr);
    GetCapturedStdout();
    std::string expected = DEFAULT_SETTINGS_TEXT;
    expected.replace(expected.find("autosaveTicks 500"), 17, "autosaveTicks 0");
    EXPECT_EQ(settings_file(), expected);
}

TEST_F(Config, HeightFromFileIsWrittenBack)
{
    load("height 2.25\n");
    EXPECT_EQ(cfg_->height, 2.25f);
    EXPECT_EQ(cfg_->height_read, 1);
    CaptureStdout();
    config_save(cfg_, nullptr);
    GetCapturedStdout();
    EXPECT_CONTAINS(settings_file(), "\nptOff 0.050000\nheight 2.250000\ntraversalHand 0\n");
}

TEST_F(Config, ValuesOfEveryType)
{
    std::string log = load("shadows no\nclouds false\nnoclip yes\nbigMenus true\n"
                           "turnMode -3\ntraversalHand 44\nmoveRate -.5\nvolume 2.\n"
                           "ptOff 0.25\nautosaveTicks 2147483647\n");
    EXPECT_EQ(cfg_->shadows, 0);
    EXPECT_EQ(cfg_->clouds, 0);
    EXPECT_EQ(cfg_->noclip, 1);
    EXPECT_EQ(cfg_->big_menus, 1);
    EXPECT_EQ(cfg_->turn_mode, -3);
    EXPECT_EQ(cfg_->traversal_hand, 44);
    EXPECT_EQ(cfg_->move_rate, -0.5f);
    EXPECT_EQ(cfg_->volume, 2.0f);
    EXPECT_EQ(cfg_->pt_off[0], 0.25f);
    EXPECT_EQ(cfg_->pt_off[1], 0.0f);
    EXPECT_EQ(cfg_->pt_off[2], 0.0f);
    EXPECT_EQ(config_find_setting(cfg_, "ptOff")->value.raw_f32, 0.25f);
    EXPECT_EQ(cfg_->autosave_ticks, INT32_MAX);
    EXPECT_CONTAINS(log, "Settings: traversalHand 44\n");
    EXPECT_CONTAINS(log, "Settings: shadows 0\n");
    EXPECT_CONTAINS(log, "Settings: moveRate -0.500000\n");
}

TEST_F(Config, CrLfReadsLikeLf)
{
    const std::string lf = "autosaveTicks 12\nshadows 0\ndefaultConnect host:81\nvolume 0.75\n";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string log_lf = load(lf);
    AppConfig from_lf = *cfg_;
    std::string log_crlf = load(crlf);
    EXPECT_EQ(log_crlf, log_lf);
    EXPECT_EQ(cfg_->autosave_ticks, 12);
    EXPECT_EQ(cfg_->shadows, 0);
    EXPECT_EQ(cfg_->volume, 0.75f);
    EXPECT_STREQ(cfg_->port, "81");
    EXPECT_STREQ(cfg_->host, from_lf.host);
}

TEST_F(Config, TwoSpacesRefuseTheValueAndReadingGoesOn)
{
    std::string log = load("autosaveTicks  7\nmoveMode 2\n");
    EXPECT_CONTAINS(log, "Error parsing settings: autosaveTicks\n");
    EXPECT_EQ(cfg_->autosave_ticks, 500);
    EXPECT_EQ(cfg_->move_mode, 2);
}

// A byte-order mark counts only where an editor puts it, before the first
// key; a key and its value are parted by one separator, a tab as well as a
// space.
TEST_F(Config, WhatStandsBeforeAndBetweenTheTokens)
{
    const std::string mark = "\xEF\xBB\xBF";
    const std::string marked_key = "Settings: unknown key " + mark + "autosaveTicks ignored\n";
    struct Case {
        std::string text;
        i32 autosave_ticks;
        u8 shadows;
        std::string line; // a line the log holds besides the values, "" for none
    };
    const Case cases[] = {
        {mark + "autosaveTicks 7\nshadows 0\n", 7, 0, ""},
        {mark + "\r\nautosaveTicks 7\n", 7, 1, ""},
        {mark, 500, 1, ""},
        {"shadows 0\n" + mark + "autosaveTicks 7\n", 500, 0, marked_key},
        {mark + mark + "autosaveTicks 7\n", 500, 1, marked_key},
        {"autosaveTicks\t7\n", 7, 1, ""},
        {"\t autosaveTicks 7\n", 7, 1, ""},
        {"autosaveTicks \t7\nshadows 0\n", 500, 0, "Error parsing settings: autosaveTicks\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string log = load(c.text);
        EXPECT_EQ(cfg_->autosave_ticks, c.autosave_ticks);
        EXPECT_EQ(cfg_->shadows, c.shadows);
        if (c.line.empty()) {
            EXPECT_NOT_CONTAINS(log, "Error");
            EXPECT_NOT_CONTAINS(log, "unknown key");
        } else {
            EXPECT_CONTAINS(log, c.line);
        }
    }
}

TEST_F(Config, BadValuesKeepEarlierValues)
{
    std::string log = load("autosaveTicks 9\nautosaveTicks x\nshadows maybe\nvolume -\n");
    EXPECT_EQ(cfg_->autosave_ticks, 9);
    EXPECT_EQ(cfg_->shadows, 1);
    EXPECT_EQ(cfg_->volume, 1.0f);
    EXPECT_CONTAINS(log, "Error parsing settings: autosaveTicks\n");
    EXPECT_CONTAINS(log, "Error parsing settings: shadows\n");
    EXPECT_CONTAINS(log, "Error parsing settings: volume\n");
}

TEST_F(Config, MissingSeparatorAtTheEndStopsAndKeepsEarlierValues)
{
    std::string log = load("autosaveTicks 3\nshadows");
    EXPECT_EQ(cfg_->autosave_ticks, 3);
    EXPECT_CONTAINS(log, "Error parsing settings\n");
    EXPECT_NOT_CONTAINS(log, "Error parsing settings:");
}

TEST_F(Config, NumberMayEndTheFile)
{
    std::string log = load("moveMode 4\nautosaveTicks 77");
    EXPECT_EQ(cfg_->autosave_ticks, 77);
    EXPECT_EQ(cfg_->move_mode, 4);
    EXPECT_NOT_CONTAINS(log, "Error");
}

TEST_F(Config, UnknownKeysAndBlankLinesAreSkipped)
{
    std::string log = load("\n\nfoo bar\n\t  autosaveTicks 8\n" + std::string(400, 'k') + " 1\n");
    EXPECT_EQ(cfg_->autosave_ticks, 8);
    EXPECT_NOT_CONTAINS(log, "Error");
}

TEST_F(Config, DefaultConnectGivesHostAndPort)
{
    load("defaultConnect example.org:80\n");
    EXPECT_STREQ(cfg_->default_connect, "example.org:80");
    EXPECT_STREQ(cfg_->host, "example.org");
    EXPECT_STREQ(cfg_->port, "80");
    EXPECT_EQ(cfg_->host_len, 11u);
    EXPECT_EQ(cfg_->port_len, 2u);

    load("defaultConnect :1\n");
    EXPECT_STREQ(cfg_->host, "");
    EXPECT_STREQ(cfg_->port, "1");
}

// A port the server cannot listen on, or no port at all, is a bad value like
// any other: the value before it stands whole (text, host and port), and the
// next line is still read.
TEST_F(Config, DefaultConnectWithoutAPortOf1To65535IsRefused)
{
    struct Case {
        std::string value;
        bool taken;
    };
    const Case cases[] = {
        {"game.example:1", true},
        {"game.example:65535", true},
        {"game.example:080", true},
        {"game.example:99999", false},
        {"game.example:65536", false},
        {"game.example:0", false},
        {"game.example:abc", false},
        {"game.example:80x", false},
        {"game.example:1,000", false},
        {"game.example:0x10", false},
        {"game.example:5e2", false},
        {"game.example:80.5", false},
        {"game.example:-80", false},
        {"game.example:+80", false},
        {"game.example:", false},
        {"a:b:80", false},
        {"game.example:" + std::string(30, '9'), false},
        {"justahost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (const std::string& before : {std::string(""), std::string("defaultConnect old.example:81\n")}) {
            std::string log = load(before + "defaultConnect " + c.value + "\nautosaveTicks 5\n");
            const char* kept_connect = before.empty() ? "127.0.0.1:54000" : "old.example:81";
            if (c.taken) {
                EXPECT_CONTAINS(log, "Settings: defaultConnect " + c.value + "\n");
                EXPECT_EQ(std::string(cfg_->default_connect), c.value);
                EXPECT_EQ(std::string(cfg_->port), c.value.substr(c.value.find(':') + 1));
            } else {
                EXPECT_CONTAINS(log, "Error parsing settings: defaultConnect\n");
                EXPECT_NOT_CONTAINS(log, "Settings: defaultConnect " + c.value);
                EXPECT_STREQ(cfg_->default_connect, kept_connect);
                EXPECT_EQ(cfg_->default_connect_len, strlen(kept_connect));
                EXPECT_STREQ(cfg_->host, before.empty() ? "127.0.0.1" : "old.example");
                EXPECT_STREQ(cfg_->port, before.empty() ? "54000" : "81");
            }
            EXPECT_NOT_CONTAINS(log, "invalid port");
            EXPECT_EQ(cfg_->autosave_ticks, 5);
        }
    }
}

TEST_F(Config, DefaultConnectLongerThan255IsRefusedBeforeCopying)
{
    const std::string fits = std::string(250, 'h') + ":1234";
    load("defaultConnect " + fits + "\n");
    EXPECT_EQ(std::string(cfg_->default_connect), fits);
    EXPECT_STREQ(cfg_->port, "1234");

    const std::string too_long = std::string(251, 'h') + ":1234";
    std::string log = load("defaultConnect " + too_long + "\nautosaveTicks 6\n");
    EXPECT_CONTAINS(log, "Error parsing settings: defaultConnect\n");
    EXPECT_STREQ(cfg_->default_connect, "127.0.0.1:54000");
    EXPECT_STREQ(cfg_->port, "54000");
    EXPECT_EQ(cfg_->autosave_ticks, 6);

    log = load("defaultConnect " + std::string(5000, 'x') + "\n");
    EXPECT_CONTAINS(log, "Error parsing settings: defaultConnect\n");
    EXPECT_STREQ(cfg_->default_connect, "127.0.0.1:54000");
}

TEST_F(Config, DefaultConnectNeedsASeparatorAfterIt)
{
    std::string log = load("defaultConnect host:99");
    EXPECT_CONTAINS(log, "Error parsing settings: defaultConnect\n");
    EXPECT_STREQ(cfg_->port, "54000");
}

// A file that is there but cannot be read may hold the operator's
// settings: the defaults stand for this run, the caller is told, and the
// file is neither written over nor replaced.
TEST_F(Config, AFileThatCannotBeReadIsReportedAndKept)
{
    const std::string text = "autosaveTicks 42\nshadows 0\n";
    for (const UnreadableWay& way : UNREADABLE_WAYS) {
        SCOPED_TRACE(way.what);
        std::filesystem::remove_all(path("settings.txt"));
        write_text_file(path("settings.txt"), text);
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        ASSERT_TRUE(unreadable_make(path("settings.txt"), way));
        std::string out = unprivileged_run([this] {
            ConfigFileStatus status = config_init(cfg_, CONFIG_MISSING_WRITE_DEFAULTS);
            printf("status %d, autosaveTicks %d, shadows %d\n", (int)status, cfg_->autosave_ticks,
                   (int)cfg_->shadows);
        });
        EXPECT_EQ(out, "Settings: settings.txt cannot be read (" + std::string(way.reason) +
                           "): it is kept as it is; make it readable or move it away, then start the "
                           "server again\nstatus 2, autosaveTicks 500, shadows 1\n");
        EXPECT_EQ(read_text_file(unreadable_bytes_at(path("settings.txt"), way)), text);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"settings.txt"});
    }
}

// The settings of each number type, read back as one type for the tables
// below.
static double traversal_hand(const AppConfig* c)
{
    return (double)c->traversal_hand;
}
static double autosave_ticks(const AppConfig* c)
{
    return (double)c->autosave_ticks;
}
static double volume(const AppConfig* c)
{
    return (double)c->volume;
}
static double pt_off(const AppConfig* c)
{
    return (double)c->pt_off[0];
}

// Every integer width and f32: a number its type cannot hold is a bad value
// like any other, never wrapped or rounded to infinity; the value before it
// stands and the next line is still read.
TEST_F(Config, NumbersOutsideTheirTypeAreRefused)
{
    struct Case {
        const char* key;
        std::string value;
        double (*read)(const AppConfig*);
        double kept;
    };
    const std::string beyond_f32 = "4" + std::string(38, '0'); // 4e38
    const Case cases[] = {
        {"traversalHand", "128", traversal_hand, 0},
        {"traversalHand", "-129", traversal_hand, 0},
        {"traversalHand", "300", traversal_hand, 0},
        {"traversalHand", "255", traversal_hand, 0},
        {"traversalHand", "4294967340", traversal_hand, 0}, // 300 modulo 2^32
        {"autosaveTicks", "2147483648", autosave_ticks, 500},
        {"autosaveTicks", "-2147483649", autosave_ticks, 500},
        {"autosaveTicks", "4294967297", autosave_ticks, 500},
        {"autosaveTicks", "99999999999999999999", autosave_ticks, 500},
        {"autosaveTicks", "-" + std::string(60, '9'), autosave_ticks, 500},
        {"volume", beyond_f32, volume, 1.0},
        {"volume", "-" + beyond_f32 + ".5", volume, 1.0},
        {"volume", std::string(400, '9'), volume, 1.0},
        {"ptOff", beyond_f32, pt_off, 0.05f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.substr(0, 40));
        std::string log = load(std::string(c.key) + " " + c.value + "\nmoveMode 2\n");
        EXPECT_CONTAINS(log, "Error parsing settings: " + std::string(c.key) + "\n");
        EXPECT_NOT_CONTAINS(log, "Settings: " + std::string(c.key) + " ");
        EXPECT_NOT_CONTAINS(log, "unknown key");
        EXPECT_EQ(c.read(cfg_), c.kept);
        EXPECT_EQ(cfg_->move_mode, 2);
    }
}

TEST_F(Config, NumbersAtTheLimitsOfTheirTypeAreTaken)
{
    struct Case {
        const char* key;
        std::string value;
        const char* logged;
        double (*read)(const AppConfig*);
        double expected;
    };
    const Case cases[] = {
        {"traversalHand", "127", "127", traversal_hand, 127},
        {"traversalHand", "-128", "-128", traversal_hand, -128},
        {"traversalHand", "-0", "0", traversal_hand, 0},
        {"traversalHand", "000000000000000000000000127", "127", traversal_hand, 127},
        {"autosaveTicks", "2147483647", "2147483647", autosave_ticks, INT32_MAX},
        {"autosaveTicks", "-2147483648", "-2147483648", autosave_ticks, INT32_MIN},
        // f32's largest value, and a whole part too long for 64 bits.
        {"volume", "340282346638528859811704183484516925440", nullptr, volume, FLT_MAX},
        {"volume", "100000000000000000000", nullptr, volume, 1e20f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        std::string log = load(std::string(c.key) + " " + c.value + "\n");
        EXPECT_NOT_CONTAINS(log, "Error");
        if (c.logged)
            EXPECT_CONTAINS(log, "Settings: " + std::string(c.key) + " " + c.logged + "\n");
        else
            EXPECT_CONTAINS(log, "Settings: " + std::string(c.key) + " ");
        EXPECT_EQ(c.read(cfg_), c.expected);
    }
}

static double shadows(const AppConfig* c)
{
    return (double)c->shadows;
}

// A typo in a number or a bool word must not store the part before it (an
// autosave every tick for "1,000") nor turn the rest into a key: the value
// is refused whole, the one before it stands, and reading goes on after it,
// also when it ends the file.
TEST_F(Config, AValueThatIsNotWhollyANumberOrABoolWordIsRefused)
{
    struct Case {
        const char* key;
        const char* value;
        double (*read)(const AppConfig*);
        const char* earlier; // a value that an earlier line gives
    };
    const Case cases[] = {
        {"autosaveTicks", "1,000", autosave_ticks, "250"},
        {"autosaveTicks", "0x10", autosave_ticks, "250"},
        {"autosaveTicks", "5e2", autosave_ticks, "250"},
        {"autosaveTicks", "2.5", autosave_ticks, "250"},
        {"autosaveTicks", "-5x", autosave_ticks, "250"},
        {"autosaveTicks", "12moveMode", autosave_ticks, "250"},
        {"traversalHand", "3.0", traversal_hand, "2"},
        {"traversalHand", "1autosaveTicks", traversal_hand, "2"},
        {"ptOff", "1e-1", pt_off, "0.25"},
        {"volume", "1,5", volume, "0.75"},
        {"volume", "0.5.5", volume, "0.75"},
        {"volume", "-.5f", volume, "0.75"},
        {"shadows", "yesterday", shadows, "0"},
        {"shadows", "truex", shadows, "0"},
        {"shadows", "1x", shadows, "0"},
        {"shadows", "10", shadows, "0"},
        {"shadows", "nope", shadows, "0"},
        {"shadows", "falsehood", shadows, "0"},
    };
    const std::string afters[] = {"\nmoveMode 2\n", " moveMode 2\n", "\r\nmoveMode 2\r\n", ""};
    for (const Case& c : cases) {
        const std::string key = c.key;
        load("");
        const double initial = c.read(cfg_);
        load(key + " " + c.earlier + "\n");
        const double earlier = c.read(cfg_);
        ASSERT_NE(earlier, initial) << key;
        for (bool with_earlier : {false, true}) {
            for (const std::string& after : afters) {
                const std::string before = with_earlier ? key + " " + c.earlier + "\n" : "";
                SCOPED_TRACE(before + key + " " + c.value + after);
                std::string log = load(before + key + " " + c.value + after);
                EXPECT_CONTAINS(log, "Error parsing settings: " + key + "\n");
                EXPECT_NOT_CONTAINS(log, "unknown key");
                EXPECT_EQ(c.read(cfg_), with_earlier ? earlier : initial);
                EXPECT_EQ(cfg_->move_mode, after.empty() ? 1 : 2);
            }
        }
    }
}

// Keys written right after values, as a lost line end leaves them, are
// part of the refused values; the tokens after them are read as keys again.
TEST_F(Config, AKeyRightAfterAValueIsPartOfIt)
{
    std::string log = load("autosaveTicks 12moveMode 3\nshadows yesclouds 0\n");
    EXPECT_EQ(cfg_->autosave_ticks, 500);
    EXPECT_EQ(cfg_->move_mode, 1);
    EXPECT_EQ(cfg_->shadows, 1);
    EXPECT_EQ(cfg_->clouds, 1);
    EXPECT_CONTAINS(log, "Error parsing settings: autosaveTicks\nSettings: unknown key 3 ignored\n"
                         "Error parsing settings: shadows\nSettings: unknown key 0 ignored\n");
}

// A bool word or a number is taken as it stands before its separator,
// whichever the separator is, also at the end of the file.
TEST_F(Config, AWholeValueEndsAtAnySeparatorOrTheEnd)
{
    const std::string ends[] = {"\n", "\r\n", "\t", " ", std::string(1, '\0'), ""};
    for (const std::string& end : ends) {
        SCOPED_TRACE(testing::PrintToString(end));
        std::string log = load("shadows no" + end);
        EXPECT_EQ(cfg_->shadows, 0);
        log += load("autosaveTicks 1000" + end);
        EXPECT_EQ(cfg_->autosave_ticks, 1000);
        log += load("ptOff 0.5" + end);
        EXPECT_EQ(cfg_->pt_off[0], 0.5f);
        EXPECT_NOT_CONTAINS(log, "Error");
        EXPECT_NOT_CONTAINS(log, "unknown key");
    }
}

// The keys that a log names as unknown, in order.
static std::vector<std::string> unknown_keys(const std::string& log)
{
    const std::string start = "Settings: unknown key ";
    const std::string end = " ignored\n";
    std::vector<std::string> keys;
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        size_t key_at = at + start.size();
        keys.push_back(log.substr(key_at, log.find(end, key_at) - key_at));
    }
    return keys;
}

// A misspelt key is named once, its value is not taken for a second key,
// and reading goes on.
TEST_F(Config, UnknownKeysAreNamedOnce)
{
    struct Case {
        std::string text;
        std::vector<std::string> unknown;
        i32 autosave_ticks;
    };
    const Case cases[] = {
        {"autosaveTick 50\n", {"autosaveTick"}, 500},
        {"AutosaveTicks 50\nautosaveTicks 60\n", {"AutosaveTicks"}, 60},
        {"foo bar\nbaz\nautosaveTicks 7\n", {"foo", "baz"}, 7},
        {"foo\r\nbar 1\r\n", {"foo", "bar"}, 500},
        {"foo  bar\n", {"foo"}, 500},
        // A key after an unknown one on its line is still read.
        {"foo autosaveTicks 5\n", {"foo"}, 5},
        // A refused value is not a key.
        {"autosaveTicks 99999999999999999999\n", {}, 500},
        {"autosaveTicks  7\n", {}, 500},
        {std::string(400, 'k') + " 1\n", {std::string(255, 'k')}, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string log = load(c.text);
        EXPECT_EQ(unknown_keys(log), c.unknown) << log;
        EXPECT_EQ(cfg_->autosave_ticks, c.autosave_ticks);
    }
}

TEST_F(Config, SplitConnect)
{
    CaptureStdout();
    config_settings_init(cfg_);
    GetCapturedStdout();
    strcpy(cfg_->default_connect, "");
    EXPECT_FALSE(config_split_connect(cfg_));
    strcpy(cfg_->default_connect, "10.0.0.1:7");
    EXPECT_TRUE(config_split_connect(cfg_));
    EXPECT_STREQ(cfg_->host, "10.0.0.1");
    EXPECT_STREQ(cfg_->port, "7");
    EXPECT_EQ(cfg_->default_connect_len, 10u);
    strcpy(cfg_->default_connect, ":9");
    EXPECT_TRUE(config_split_connect(cfg_));
    EXPECT_STREQ(cfg_->host, "");
    EXPECT_STREQ(cfg_->port, "9");
}

// The settings file, the command line and the listening server read a port
// through this one parser, so each of them takes and refuses these alike.
TEST(ConfigParsePort, DecimalDigitsAloneWithinOneTo65535)
{
    struct Case {
        std::string text;
        u32 port;
    };
    const Case cases[] = {
        {"1", 1},
        {"54000", 54000},
        {"65535", 65535},
        {"080", 80},
        {"0000000000000000000054000", 54000},
        {"0", 0},
        {"00", 0},
        {"65536", 0},
        {"99999999999", 0},
        {std::string(30, '9'), 0},
        {"", 0},
        {"54000x", 0},
        {"x54000", 0},
        {" 54000", 0},
        {"54000 ", 0},
        {"-1", 0},
        {"-0", 0},
        {"+80", 0},
        {"1,000", 0},
        {"0x10", 0},
        {"5e2", 0},
        {"80.5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(config_parse_port(c.text.data(), c.text.size()), c.port);
    }
    // The length bounds the text: what follows is never read as digits.
    EXPECT_EQ(config_parse_port("8080", 2), 80u);
    EXPECT_EQ(config_parse_port("80x", 2), 80u);
}

TEST_F(Config, SaveThroughTheAppScratchStackLeavesItBalanced)
{
    ServerApp* app = (ServerApp*)calloc(1, sizeof(ServerApp));
    scratch_stack_init(&app->scratch_a);
    CaptureStdout();
    config_init(&app->config, CONFIG_MISSING_KEEP);
    config_save(&app->config, &app->scratch_a);
    EXPECT_EQ(GetCapturedStdout(), "Saving settings\n");
    EXPECT_EQ(app->scratch_a.depth, 0u);
    EXPECT_EQ(app->scratch_a.used, 0u);
    EXPECT_EQ(settings_file(), DEFAULT_SETTINGS_TEXT);
    scratch_stack_free(&app->scratch_a);
    free(app);
}

// The order in which the settings file reaches the disk, as the file
// layer's hook sees it.
static std::vector<std::pair<UtilFileStep, std::string>> gconfig_steps;

static void record_config_step(UtilFileStep step, const char* path)
{
    gconfig_steps.emplace_back(step, path);
}

// A power cut after the rename but before the folder's sync could bring back
// the file before it, or none.
TEST_F(Config, TheFolderIsSyncedAfterTheFileIsRenamedIntoPlace)
{
    CaptureStdout();
    config_init(cfg_, CONFIG_MISSING_KEEP);
    gconfig_steps.clear();
    util_file_set_step_hook(record_config_step);
    config_save(cfg_, nullptr);
    util_file_set_step_hook(nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Saving settings\n");
    const std::vector<std::pair<UtilFileStep, std::string>> expected = {
        {FILE_STEP_TEMP_WRITTEN, "settings.txt"},
        {FILE_STEP_TEMP_SYNCED, "settings.txt"},
        {FILE_STEP_RENAMED, "settings.txt"},
        {FILE_STEP_DIR_SYNCED, "."},
    };
    EXPECT_EQ(gconfig_steps, expected);
    EXPECT_EQ(settings_file(), DEFAULT_SETTINGS_TEXT);
}

// The first name asked for is taken by the time it is created, as by the
// leftover of an earlier process of the same pid.
static std::string gtaken_temporary;

static int take_the_first_temporary(const char* path)
{
    if (gtaken_temporary.empty()) {
        gtaken_temporary = path;
        write_text_file(path, "left by an earlier run");
    }
    return 0;
}

TEST_F(Config, ALeftoverOfTheSameNameNeverStopsTheFileBeingWritten)
{
    CaptureStdout();
    config_init(cfg_, CONFIG_MISSING_KEEP);
    gtaken_temporary.clear();
    util_file_set_open_fault(take_the_first_temporary);
    config_save(cfg_, nullptr);
    util_file_set_open_fault(nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Saving settings\n");
    EXPECT_EQ(gtaken_temporary.rfind("settings.txt.tmp." + std::to_string(getpid()) + ".", 0), 0u)
        << gtaken_temporary;
    EXPECT_EQ(settings_file(), DEFAULT_SETTINGS_TEXT);
    // Not this writer's to remove: the next start does.
    EXPECT_EQ(read_text_file(path(gtaken_temporary)), "left by an earlier run");
}

// Only what a write of settings.txt leaves: other files' temporaries, and
// names that merely look alike, are not the settings' to remove.
TEST_F(Config, AStartRemovesTheTemporariesOfTheSettingsFile)
{
    const std::string own = "settings.txt.tmp." + std::to_string(getpid()) + ".0";
    const std::vector<std::string> removed = {"settings.txt.tmp.1.0", "settings.txt.tmp.77.12", own};
    const std::vector<std::string> kept = {"mirbo.world.tmp.1.0",      "settings.txt.tmp.1",
                                           "settings.txt.tmp.1.0.bak", "settings.txt.tmp.x.0",
                                           "settings.txt.bak",         "old.settings.txt.tmp.1.0"};
    for (ConfigMissingFile missing : {CONFIG_MISSING_KEEP, CONFIG_MISSING_WRITE_DEFAULTS}) {
        SCOPED_TRACE((int)missing);
        std::filesystem::remove(path("settings.txt"));
        for (const std::string& name : removed)
            write_text_file(path(name), "autosaveTicks 1\n");
        for (const std::string& name : kept)
            write_text_file(path(name), "k");
        std::filesystem::create_directory(path("settings.txt.tmp.2.0"));
        memset((void*)cfg_, 0, sizeof(*cfg_));
        CaptureStdout();
        EXPECT_EQ(config_init(cfg_, missing), CONFIG_FILE_MISSING);
        GetCapturedStdout();
        for (const std::string& name : removed)
            EXPECT_FALSE(std::filesystem::exists(path(name))) << name;
        for (const std::string& name : kept)
            EXPECT_EQ(read_text_file(path(name)), "k") << name;
        // A folder is nothing a write left.
        EXPECT_TRUE(std::filesystem::is_directory(path("settings.txt.tmp.2.0")));
        EXPECT_EQ(cfg_->autosave_ticks, 500);
        EXPECT_EQ(std::filesystem::exists(path("settings.txt")), missing == CONFIG_MISSING_WRITE_DEFAULTS);
    }
}

// The cells of the README's settings table, row by row.
static std::vector<std::vector<std::string>> readme_settings_rows()
{
    std::istringstream readme(read_text_file(std::string(QB_TEST_SOURCE_DIR) + "/../../README.md"));
    std::vector<std::vector<std::string>> rows;
    bool in_section = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("### ", 0) == 0)
            in_section = line == "### Settings";
        if (!in_section || line.rfind("| `", 0) != 0)
            continue;
        std::vector<std::string> cells;
        for (size_t at = 2; at < line.size();) {
            size_t end = line.find(" | ", at);
            if (end == std::string::npos)
                end = line.size() - 2; // the closing " |"
            cells.push_back(line.substr(at, end - at));
            at = end + 3;
        }
        rows.push_back(cells);
    }
    return rows;
}

static std::string setting_type_name(SettingType type)
{
    switch (type) {
    case SETTING_RAW_U8:
    case SETTING_BOOL:
        return "bool";
    case SETTING_RAW_I8:
    case SETTING_I8:
        return "i8";
    case SETTING_RAW_I32:
    case SETTING_I32:
        return "i32";
    case SETTING_RAW_F32:
    case SETTING_F32:
        return "f32";
    case SETTING_STRING:
        return "text";
    }
    return "?";
}

// An operator reads the keys, defaults and ranges there: every row of the
// table, in file order, with its default as the file spells it.
TEST_F(Config, TheReadmeTableSaysWhatTheTableHolds)
{
    CaptureStdout();
    config_settings_init(cfg_);
    cfg_->height_read = 1;
    config_save(cfg_, nullptr);
    GetCapturedStdout();
    std::istringstream file(settings_file());
    std::vector<std::vector<std::string>> rows = readme_settings_rows();
    ASSERT_EQ(rows.size(), CONFIG_TABLE.count);
    for (u64 i = 0; i < CONFIG_TABLE.count; i++) {
        const SettingSpec& spec = CONFIG_TABLE.rows[i];
        SCOPED_TRACE(spec.key);
        std::string key, value;
        file >> key >> value;
        ASSERT_EQ(key, spec.key);
        ASSERT_EQ(rows[i].size(), 5u);
        EXPECT_EQ(rows[i][0], "`" + key + "`");
        EXPECT_EQ(rows[i][1], setting_type_name(spec.type));
        EXPECT_EQ(rows[i][2], "`" + value + "`");
        EXPECT_EQ(rows[i][3], spec.range
                                  ? std::to_string(spec.range->min) + " to " + std::to_string(spec.range->max)
                                  : std::string("-"));
        if (spec.reader == SETTING_FOR_SERVER)
            EXPECT_EQ(rows[i][4].rfind("reads it: ", 0), 0u) << rows[i][4];
        else
            EXPECT_EQ(rows[i][4], "keeps it");
    }
}

TEST_F(Config, ViewAndHdDistanceSetters)
{
    CaptureStdout();
    config_settings_init(cfg_);
    GetCapturedStdout();
    config_set_view_distance(cfg_, 0.75f);
    config_set_hd_distance(cfg_, 0.125f);
    EXPECT_EQ(cfg_->view_distance, 0.75f);
    EXPECT_EQ(cfg_->hd_distance, 0.125f);
}

TEST(ConfigExeDir, IsTheTestExecutablesFolder)
{
    char* dir = nullptr;
    config_exe_dir(&dir);
    ASSERT_NE(dir, nullptr);
    std::string expected = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(std::string(dir), expected);
    free(dir);
}
