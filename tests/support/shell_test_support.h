// Helpers of the tests that run programs in a private folder: a private working directory per test and
// whole-file reads and writes that do not go through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

// Runs each test in a fresh temporary directory (settings.txt and friends
// are relative to the working directory) and removes it afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    // ASSERT_NE returns from SetUp at once when no directory could be made, so the working
    // directory is not changed in that case.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a string literal.
        char templ[] = "/tmp/qb_shell_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // Read before the change below, since TearDown needs the former directory to go back to.
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // Step out of the directory before deleting it, so that the process is not left with a
        // removed working directory for the next test.
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    // Gives an absolute path, so it still names the same file after a change of working directory;
    // path("a.txt") is dir_ followed by "/a.txt". The file need not exist.
    std::string path(const std::string& name) const
    {
        return dir_ + "/" + name;
    }

    // Has no trailing slash; path() puts one in.
    std::string dir_;
    std::filesystem::path old_dir_;
};

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell them apart has to check that the file exists.
inline std::string read_text_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces what the file held. The stream is flushed and closed when it goes out of scope, so the
// text can be read back as soon as this returns.
inline void write_text_file(const std::string& path, const std::string& text)
{
    // Binary mode keeps line ends as given, so comparisons with read_text_file are byte for byte.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Case counts, and an empty part is found in every text, because find then returns 0.
inline bool text_contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A macro, so that a failure is reported at the line of the test. It does not stop the test, and
// the arguments are evaluated a second time for the message only when the check fails.
#define EXPECT_CONTAINS(text, part)                                                                          \
    EXPECT_TRUE(text_contains((text), (part))) << "looked for: " << (part) << "\nin: " << (text)
// An empty part makes this fail whatever the text is.
#define EXPECT_NOT_CONTAINS(text, part)                                                                      \
    EXPECT_FALSE(text_contains((text), (part))) << "found: " << (part) << "\nin: " << (text)

// settings.txt as written from the defaults (no height line until a file
// supplies one).
inline const char* const DEFAULT_SETTINGS_TEXT = "forceMSAA 1\n"
                                                 "forceSSAA 0\n"
                                                 "forceFrameSync 0\n"
                                                 "reverseBeamHand 0\n"
                                                 "gripThreshhold 0.200000\n"
                                                 "ptOff 0.050000\n"
                                                 "traversalHand 0\n"
                                                 "controllerOrient 0\n"
                                                 "verticalSmoothing 0.500000\n"
                                                 "moveRate 0.500000\n"
                                                 "turnRate 0.250000\n"
                                                 "moveMode 1\n"
                                                 "turnMode 0\n"
                                                 "gripRotate 1\n"
                                                 "viewDistance 0.500000\n"
                                                 "hdDistance 1.000000\n"
                                                 "shadows 1\n"
                                                 "clouds 1\n"
                                                 "translucentCommands 1\n"
                                                 "volume 1.000000\n"
                                                 "sfxVolume 1.000000\n"
                                                 "musicVolume 1.000000\n"
                                                 "displayTooltips 1\n"
                                                 "advancedBlockControls 0\n"
                                                 "creativeMode 0\n"
                                                 "positionDisplay 0\n"
                                                 "boundaryVis 0\n"
                                                 "noclip 0\n"
                                                 "bigMenus 0\n"
                                                 "forceQuestScaling 0\n"
                                                 "voidMove 1\n"
                                                 "voidTurn 1\n"
                                                 "voidGrip 1\n"
                                                 "antinausea 0.500000\n"
                                                 "defaultConnect 127.0.0.1:54000\n"
                                                 "autosaveTicks 500\n";
