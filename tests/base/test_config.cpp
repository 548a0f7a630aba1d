#include "app/qb_app.h"
#include "base/qb_config.h"

#include "support/shell_test_support.h"
#include "support/unprivileged_child.h"

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

TEST_F(Config, TextAfterAValueIsItsOwnToken)
{
    std::string log = load("autosaveTicks 12moveMode 3\nshadows yesclouds 0\n");
    EXPECT_EQ(cfg_->autosave_ticks, 12);
    EXPECT_EQ(cfg_->move_mode, 3);
    EXPECT_EQ(cfg_->shadows, 1);
    EXPECT_EQ(cfg_->clouds, 0);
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

    load("defaultConnect a:b:c\n");
    EXPECT_STREQ(cfg_->host, "a");
    EXPECT_STREQ(cfg_->port, "b:c");

    load("defaultConnect host:\n");
    EXPECT_STREQ(cfg_->host, "host");
    EXPECT_STREQ(cfg_->port, "");
}

TEST_F(Config, DefaultConnectWithoutColonKeepsThePort)
{
    std::string log = load("defaultConnect justahost\nautosaveTicks 5\n");
    EXPECT_CONTAINS(log, "Error parsing settings: defaultConnect\n");
    EXPECT_NOT_CONTAINS(log, "Settings: defaultConnect");
    EXPECT_STREQ(cfg_->port, "54000");
    EXPECT_STREQ(cfg_->host, "justahost");
    EXPECT_EQ(cfg_->autosave_ticks, 5);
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
