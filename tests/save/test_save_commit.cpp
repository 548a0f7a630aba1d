// The commit record: its text byte by byte, which records are trusted, and
// what a start makes of the folder a record was left in. A record is trusted
// only when it is whole: it ends with the line that counts its files and
// sums their lines, or it is a record of an older build, which always ended
// with the world file. A temporary is placed only when it holds the bytes its
// line names, and a file whose temporary is gone is taken as placed only
// when it holds them.
#include "save/qb_server_save_commit.h"

#include "base/qb_util.h"
#include "support/save_folder.h"
#include "support/save_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

u64 checksum_of(const std::string& bytes)
{
    return save_commit_checksum((const u8*)bytes.data(), bytes.size());
}

// The lines closed by the end line that counts them and sums them.
std::string closed(const std::string& lines)
{
    u64 count = 0;
    for (char c : lines)
        count += c == '\n' ? 1 : 0;
    char* end =
        util_format("end %llu %016llx\n", (unsigned long long)count, (unsigned long long)checksum_of(lines));
    std::string out = lines + end;
    free(end);
    return out;
}

std::string hex16(u64 v)
{
    char* text = util_format("%016llx", (unsigned long long)v);
    std::string out(text);
    free(text);
    return out;
}

} // namespace

TEST(SaveCommitRecord, NamesEachFileWithItsSizeAndChecksumThenTheirCountAndChecksum)
{
    // Both checksums are FNV-1a (64 bits): of the file's bytes on its line,
    // of every file's line on the end line.
    EXPECT_EQ(save_commit_checksum(nullptr, 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(save_test_record({{"mirbo.world", std::string("\1\2\3")}}),
              "mirbo.world 3 d0aa6218672cf5ab\nend 1 5cf0cc91022cfab2\n");
    EXPECT_EQ(
        save_test_record({{"region_0_0.content", "chunks"}, {"mirbo.world", ""}}),
        "region_0_0.content 6 99034d67cbe5d3a3\nmirbo.world 0 cbf29ce484222325\nend 2 758a86d77406b221\n");
}

TEST(SaveCommitRecord, OnlyAWholeRecordIsTrusted)
{
    const std::string whole = save_test_record(
        {{"region_1_0.chunks", "one"}, {"region_-3_7.content", "three"}, {"mirbo.world", "w"}});
    const u64 end_at = whole.rfind("end ");
    std::string count_off = whole;
    count_off[end_at + 4] = '4';
    std::string spaced = whole;
    spaced.insert(end_at + 5, " ");
    std::string name_changed = whole;
    name_changed[7] = '2'; // region_2_0.chunks: a save file, but not the one summed
    std::string size_changed = whole;
    size_changed[whole.find(' ') + 1] = '4'; // a well-spelt size, but not the one summed
    const std::string sum = " " + hex16(checksum_of("w"));
    const std::string world_line = "mirbo.world 1" + sum + "\n";
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason; // null: trusted
        u64 files = 0;
        SaveRecordForm form = SAVE_RECORD_SIZED;
    } cases[] = {
        {"whole", whole, nullptr, 3, SAVE_RECORD_SIZED},
        {"whole, naming nothing", save_test_record({}), nullptr, 0, SAVE_RECORD_SIZED},
        {"empty", "", "empty"},
        {"cut inside a name", whole.substr(0, 12), "cut inside a line"},
        {"cut inside a size", whole.substr(0, whole.find(' ') + 1), "cut inside a line"},
        {"cut inside its end line", whole.substr(0, whole.size() - 4), "cut inside a line"},
        {"cut at a line boundary", whole.substr(0, whole.find('\n') + 1), "without its end line"},
        {"cut after the world file's line", world_line, "without its end line"},
        {"a count that is not the files'", count_off, "its end line does not match its names"},
        {"its end line spelled otherwise", spaced, "its end line does not match its names"},
        {"a name changed after the sum", name_changed, "its end line does not match its names"},
        {"a size changed after the sum", size_changed, "its end line does not match its names"},
        {"a line after its end line", whole + world_line, "names something other than save files"},
        {"a zero byte in a name", closed(std::string("mirbo.world\0x 1", 15) + sum + "\n"),
         "names something other than save files"},
        {"a name that is no save file's", closed("notes.txt 1" + sum + "\n"),
         "names something other than save files"},
        // Sizes and checksums spelt only as the writer spells them.
        {"a size that is no number", closed("mirbo.world x" + sum + "\n"),
         "a file's size or checksum is malformed"},
        {"a size with a sign", closed("mirbo.world +1" + sum + "\n"),
         "a file's size or checksum is malformed"},
        {"a size with a leading zero", closed("mirbo.world 01" + sum + "\n"),
         "a file's size or checksum is malformed"},
        {"a size past 64 bits", closed("mirbo.world 18446744073709551616" + sum + "\n"),
         "a file's size or checksum is malformed"},
        {"a checksum of 15 digits", closed("mirbo.world 1 " + hex16(checksum_of("w")).substr(1) + "\n"),
         "a file's size or checksum is malformed"},
        {"a checksum of 17 digits", closed("mirbo.world 1 0" + hex16(checksum_of("w")) + "\n"),
         "a file's size or checksum is malformed"},
        {"a checksum in capitals", closed("mirbo.world 1 CBF29CE484222325\n"),
         "a file's size or checksum is malformed"},
        {"a checksum that is no number", closed("mirbo.world 1 cbf29ce48422232g\n"),
         "a file's size or checksum is malformed"},
        {"a line without its checksum", closed("mirbo.world 1\n"), "a file's size or checksum is malformed"},
        {"a line without its size", closed("mirbo.world" + sum + "\n"),
         "a file's size or checksum is malformed"},
        {"a line with an empty field", closed("mirbo.world 1 \n"), "a file's size or checksum is malformed"},
        {"a line with two spaces", closed("mirbo.world  1" + sum + "\n"),
         "a file's size or checksum is malformed"},
        {"a line with a field more", closed("mirbo.world 1" + sum + " 1\n"),
         "a file's size or checksum is malformed"},
        // One form throughout: a line of names alone among sized lines is
        // no line this build or an older one wrote.
        {"a name alone after sized lines", closed("region_1_0.chunks 3" + sum + "\nmirbo.world\n"),
         "mixes lines with and without sizes"},
        {"a sized line after names alone", closed("region_1_0.chunks\n" + world_line),
         "mixes lines with and without sizes"},
        // Records of older builds: names alone, closed by the end line, or
        // not closed, with the world file staged last and once.
        {"an older build's closed record", closed("region_1_0.chunks\nmirbo.world\n"), nullptr, 2,
         SAVE_RECORD_NAMES},
        {"an older build's closed record without the world file", closed("region_1_0.chunks\n"), nullptr, 1,
         SAVE_RECORD_NAMES},
        {"an older build's record", "region_1_0.chunks\nmirbo.world\n", nullptr, 2, SAVE_RECORD_NAMES},
        {"an older build's record of the world file alone", "mirbo.world\n", nullptr, 1, SAVE_RECORD_NAMES},
        {"an older build's record cut before the world file", "region_1_0.chunks\nregion_0_0.content\n",
         "without its end line"},
        {"the world file not last", "mirbo.world\nregion_1_0.chunks\n", "without its end line"},
        {"the world file twice", "mirbo.world\nregion_1_0.chunks\nmirbo.world\n", "without its end line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DynArray<SaveCommitFile> files = {};
        dyn_array_reserve(&files, 4);
        SaveRecordForm form = SAVE_RECORD_NAMES;
        const char* reason =
            save_commit_parse_record((const u8*)c.bytes.data(), c.bytes.size(), &files, &form);
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason);
        } else {
            EXPECT_EQ(reason, nullptr) << reason;
            EXPECT_EQ(files.count, c.files);
            EXPECT_EQ(form, c.form);
        }
        save_commit_files_free(&files);
    }
}

TEST(SaveCommitRecord, AWholeRecordGivesEachFileItsSizeAndChecksum)
{
    const std::vector<SaveTestFile> named = {{"region_1_0.chunks", "one"},
                                             {"mirbo.world", std::string(300, 'w')}};
    const std::string whole = save_test_record(named);
    DynArray<SaveCommitFile> files = {};
    dyn_array_reserve(&files, 2);
    SaveRecordForm form = SAVE_RECORD_NAMES;
    ASSERT_EQ(save_commit_parse_record((const u8*)whole.data(), whole.size(), &files, &form), nullptr);
    EXPECT_EQ(form, SAVE_RECORD_SIZED);
    ASSERT_EQ(files.count, named.size());
    for (u64 i = 0; i < named.size(); i++) {
        EXPECT_STREQ(files.items[i].name, named[i].name);
        EXPECT_EQ(files.items[i].size, named[i].bytes.size());
        EXPECT_EQ(files.items[i].checksum, checksum_of(named[i].bytes));
    }
    save_commit_files_free(&files);
}

TEST(SaveCommitRecord, RegionFileNamesGiveTheirKeyAndKind)
{
    struct Case {
        const char* name;
        SaveRegionFile kind;
        RegionKey key;
    } cases[] = {
        {"region_0_0.chunks", SAVE_REGION_FILE_CHUNKS, 0x0000},
        {"region_-1_2.content", SAVE_REGION_FILE_CONTENT, 0x02FF},
        {"region_127_-128.chunks", SAVE_REGION_FILE_CHUNKS, 0x807F},
        {"region_128_0.chunks", SAVE_REGION_FILE_NONE, 0},
        {"region_+1_0.chunks", SAVE_REGION_FILE_NONE, 0},
        {"region_01_0.chunks", SAVE_REGION_FILE_NONE, 0},
        {"region_0_0.region", SAVE_REGION_FILE_NONE, 0},
        {"region_0_0.chunks.new", SAVE_REGION_FILE_NONE, 0},
        {"mirbo.world", SAVE_REGION_FILE_NONE, 0},
    };
    for (const Case& c : cases) {
        RegionKey key = 0xABCD;
        EXPECT_EQ(save_region_file_of(c.name, &key), c.kind) << c.name;
        EXPECT_EQ(key, c.kind == SAVE_REGION_FILE_NONE ? 0xABCD : c.key) << c.name;
    }
}

// ---------------------------------------------------------------------------
// A start over a record left in the folder

namespace {

// Save A in place and save B staged: B's files as temporaries, with the
// record that commits them. The chunk file of region (1, 0) is the one whose
// temporary the cases take away or change; its two saves' bytes are of one
// size, so only the checksum tells them apart. Two files come before it in
// the record: a check made after any rename would leave them placed.
const std::map<std::string, std::string> SAVE_A = {
    {"region_0_0.chunks", "A's chunks 0"},
    {"region_1_0.chunks", "A's chunks 1"},
    {"region_0_0.content", "A's content"},
    {"mirbo.world", "A's world"},
};
const std::map<std::string, std::string> SAVE_B = {
    {"region_0_0.chunks", "B's chunks 0, longer"},
    {"region_1_0.chunks", "B's chunks 1"},
    {"region_0_0.content", "B's content"},
    {"mirbo.world", "B's world, longer"},
};
const char GONE[] = "region_1_0.chunks";

// Each entry of the folder: a file's bytes, or "<folder>" for a folder.
using FolderState = std::map<std::string, std::string>;

FolderState folder_state()
{
    FolderState state;
    for (const auto& e : std::filesystem::directory_iterator("save0")) {
        const std::string name = e.path().filename().string();
        if (e.is_directory()) {
            state[name] = "<folder>";
        } else {
            std::vector<u8> bytes = save_test_read_bytes(e.path().string());
            state[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return state;
}

void write_file(const std::string& name, const std::string& bytes)
{
    save_test_write_bytes("save0/" + name, std::vector<u8>(bytes.begin(), bytes.end()));
}

// B's files in the order a save stages them: the world file last.
std::vector<SaveTestFile> staged_b()
{
    std::vector<SaveTestFile> files;
    for (const auto& [name, bytes] : SAVE_B) {
        if (name != SAVE_WORLD_NAME)
            files.push_back({name.c_str(), bytes});
    }
    files.push_back({SAVE_WORLD_NAME, SAVE_B.at(SAVE_WORLD_NAME)});
    return files;
}

std::string names_alone(const std::vector<SaveTestFile>& files)
{
    std::string lines;
    for (const SaveTestFile& f : files)
        lines += std::string(f.name) + "\n";
    return lines;
}

const std::string RECORD = "save0/save.commit";
const std::string GONE_TEMP = std::string("save0/") + GONE + ".new";
const std::string GONE_PATH = std::string("save0/") + GONE;

std::string gone_line(const char* reason)
{
    return "an interrupted save could not be completed: " + GONE_TEMP + " is gone and " + GONE_PATH +
           " is not the file that " + RECORD + " names (" + reason +
           "): the folder may hold parts of two saves and is not loaded";
}

std::string changed_temp_line(const char* reason)
{
    return "an interrupted save could not be completed: " + GONE_TEMP + " is not the temporary that " +
           RECORD + " names for " + GONE_PATH + " (" + reason +
           "): the folder may hold parts of two saves and is not loaded";
}

std::string operator_line(const std::string& record)
{
    return "save: to load save0 again, check its files by hand against " + record +
           " (each file it names, and its .new temporary where one is left), keep one whole save, then "
           "remove " +
           record + "; until then every start refuses save0 and saves nothing";
}

} // namespace

// What each start makes of A in place, B staged and B's record, with the
// temporary of one file taken away and that file holding one save's bytes,
// another's or nothing, or with that temporary changed: rolled forward to B
// whole, or refused with the folder left byte for byte as it was (never
// three files of B and one of A or of neither). A record of an older build
// takes a temporary that is gone for one placed and places one that is there
// unchecked, as those builds did.
TEST(SaveCommitRecover, RollsForwardOnlyWhenEveryNamedFileIsPlacedOrStaged)
{
    enum Gone : u8 {
        NONE_GONE,         // every temporary there
        GONE_PLACED,       // renamed before the interruption: the file holds B's bytes
        GONE_OVER_A,       // removed: the file holds A's bytes, of B's size
        GONE_OVER_LONGER,  // the file holds more than B's bytes
        GONE_OVER_SHORTER, // the file holds a part of B's bytes
        GONE_AND_MISSING,  // neither the temporary nor the file is there
        GONE_AND_A_FOLDER, // a folder where the file was
    };
    enum Temp : u8 {
        TEMP_AS_STAGED,
        TEMP_BYTE_FLIPPED, // B's size, one bit of one byte changed
        TEMP_LONGER,       // B's bytes and one more
        TEMP_SHORTER,      // B's bytes but the last
        TEMP_A_FOLDER,     // a folder in the temporary's place
    };
    enum Result : u8 {
        SAVE_B_WHOLE,
        REFUSED,
        // An older build's record: as those builds did.
        SAVE_B_BUT_GONE_AS_A,
        SAVE_B_BUT_CHANGED_TEMP_PLACED,
    };
    const std::string sized = save_test_record(staged_b());
    std::string name_changed = sized;
    name_changed[7] = '2';
    struct Case {
        const char* what;
        std::string record;
        Gone gone;
        Result result;
        std::vector<std::string> lines;
        Temp temp = TEMP_AS_STAGED;
    } cases[] = {
        {"every temporary there",
         sized,
         NONE_GONE,
         SAVE_B_WHOLE,
         {"save: an interrupted save was completed (4 files)"}},
        {"a temporary placed before the interruption",
         sized,
         GONE_PLACED,
         SAVE_B_WHOLE,
         {"save: an interrupted save was completed (4 files)"}},
        {"a temporary gone over A's file",
         sized,
         GONE_OVER_A,
         REFUSED,
         {gone_line("its bytes differ"), operator_line(RECORD)}},
        {"a temporary gone over a longer file",
         sized,
         GONE_OVER_LONGER,
         REFUSED,
         {gone_line("its size differs"), operator_line(RECORD)}},
        {"a temporary gone over a shorter file",
         sized,
         GONE_OVER_SHORTER,
         REFUSED,
         {gone_line("its size differs"), operator_line(RECORD)}},
        {"a temporary gone and its file missing",
         sized,
         GONE_AND_MISSING,
         REFUSED,
         {gone_line("No such file or directory"), operator_line(RECORD)}},
        {"a temporary gone and a folder in its file's place",
         sized,
         GONE_AND_A_FOLDER,
         REFUSED,
         {gone_line("Is a directory"), operator_line(RECORD)}},
        {"a damaged record",
         name_changed,
         NONE_GONE,
         REFUSED,
         {"commit record " + RECORD +
              " unusable (its end line does not match its names): the folder may hold parts of two saves and "
              "is "
              "not loaded",
          operator_line(RECORD)}},
        {"a damaged record and a temporary gone",
         sized.substr(0, sized.size() - 1),
         GONE_OVER_A,
         REFUSED,
         {"commit record " + RECORD +
              " unusable (cut inside a line): the folder may hold parts of two saves and is not loaded",
          operator_line(RECORD)}},
        {"an older build's record",
         names_alone(staged_b()),
         NONE_GONE,
         SAVE_B_WHOLE,
         {"save: an interrupted save was completed (4 files)"}},
        {"an older build's record, a temporary gone",
         names_alone(staged_b()),
         GONE_OVER_A,
         SAVE_B_BUT_GONE_AS_A,
         {"save: an interrupted save was completed (4 files)"}},
        {"an older build's closed record, a temporary gone",
         closed(names_alone(staged_b())),
         GONE_OVER_A,
         SAVE_B_BUT_GONE_AS_A,
         {"save: an interrupted save was completed (4 files)"}},
        {"a temporary with a byte flipped",
         sized,
         NONE_GONE,
         REFUSED,
         {changed_temp_line("its bytes differ"), operator_line(RECORD)},
         TEMP_BYTE_FLIPPED},
        {"a longer temporary",
         sized,
         NONE_GONE,
         REFUSED,
         {changed_temp_line("its size differs"), operator_line(RECORD)},
         TEMP_LONGER},
        {"a shorter temporary",
         sized,
         NONE_GONE,
         REFUSED,
         {changed_temp_line("its size differs"), operator_line(RECORD)},
         TEMP_SHORTER},
        {"a folder in a temporary's place",
         sized,
         NONE_GONE,
         REFUSED,
         {changed_temp_line("Is a directory"), operator_line(RECORD)},
         TEMP_A_FOLDER},
        {"an older build's record, a temporary with a byte flipped",
         names_alone(staged_b()),
         NONE_GONE,
         SAVE_B_BUT_CHANGED_TEMP_PLACED,
         {"save: an interrupted save was completed (4 files)"},
         TEMP_BYTE_FLIPPED},
        {"an older build's closed record, a longer temporary",
         closed(names_alone(staged_b())),
         NONE_GONE,
         SAVE_B_BUT_CHANGED_TEMP_PLACED,
         {"save: an interrupted save was completed (4 files)"},
         TEMP_LONGER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveFolder folder;
        for (const auto& [name, bytes] : SAVE_A)
            write_file(name, bytes);
        for (const auto& [name, bytes] : SAVE_B)
            write_file(name + ".new", bytes);
        write_file("save.commit", c.record);
        write_file("notes.new", "not the save's"); // left alone
        if (c.gone != NONE_GONE)
            std::filesystem::remove(GONE_TEMP);
        const std::string b_gone = SAVE_B.at(GONE);
        if (c.gone == GONE_PLACED)
            write_file(GONE, b_gone);
        if (c.gone == GONE_OVER_LONGER)
            write_file(GONE, b_gone + "!");
        if (c.gone == GONE_OVER_SHORTER)
            write_file(GONE, b_gone.substr(0, b_gone.size() - 1));
        if (c.gone == GONE_AND_MISSING || c.gone == GONE_AND_A_FOLDER)
            std::filesystem::remove(GONE_PATH);
        if (c.gone == GONE_AND_A_FOLDER)
            std::filesystem::create_directory(GONE_PATH);
        std::string changed_temp = b_gone;
        if (c.temp == TEMP_BYTE_FLIPPED)
            changed_temp[3] ^= 0x04;
        if (c.temp == TEMP_LONGER)
            changed_temp += "!";
        if (c.temp == TEMP_SHORTER)
            changed_temp.pop_back();
        if (c.temp != TEMP_AS_STAGED && c.temp != TEMP_A_FOLDER)
            write_file(std::string(GONE) + ".new", changed_temp);
        if (c.temp == TEMP_A_FOLDER) {
            std::filesystem::remove(GONE_TEMP);
            std::filesystem::create_directory(GONE_TEMP);
        }
        ASSERT_EQ(SAVE_A.at(GONE).size(), b_gone.size());
        const FolderState before = folder_state();

        CaptureStdout();
        SaveRecoverResult result = save_commit_recover("save0");
        std::string out = GetCapturedStdout();
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

        FolderState after = folder_state();
        if (c.result == REFUSED) {
            EXPECT_EQ(result, SAVE_RECOVER_FAILED);
            EXPECT_TRUE(after == before) << "a refused folder was changed";
            EXPECT_EQ(after.count("save.commit.bad-1"), 0u);
            continue;
        }
        EXPECT_EQ(result, SAVE_RECOVER_ROLLED_FORWARD);
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        FolderState want(SAVE_B.begin(), SAVE_B.end());
        want["notes.new"] = "not the save's";
        if (c.result == SAVE_B_BUT_GONE_AS_A)
            want[GONE] = SAVE_A.at(GONE);
        if (c.result == SAVE_B_BUT_CHANGED_TEMP_PLACED)
            want[GONE] = changed_temp;
        EXPECT_TRUE(after == want) << "not B's files, placed and alone";
    }
}

// A damaged record that an earlier build set aside as "save.commit.bad-N"
// refuses the folder, whatever is beside it, until the operator removes it.
TEST(SaveCommitRecover, ARecordAnEarlierBuildSetAsideRefusesTheFolder)
{
    struct Case {
        const char* what;
        bool with_record; // a whole record of this build beside it
    } cases[] = {
        {"temporaries beside it", false},
        {"a whole record beside it", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveFolder folder;
        for (const auto& [name, bytes] : SAVE_A)
            write_file(name, bytes);
        for (const auto& [name, bytes] : SAVE_B)
            write_file(name + ".new", bytes);
        write_file("save.commit.bad-2", "region_1_0.chunks\n");
        if (c.with_record)
            write_file("save.commit", save_test_record(staged_b()));
        const FolderState before = folder_state();
        CaptureStdout();
        EXPECT_EQ(save_commit_recover("save0"), SAVE_RECOVER_FAILED);
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("commit record save0/save.commit.bad-2 was found damaged at an earlier start: the "
                           "folder may hold parts of two saves and is not loaded"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(operator_line("save0/save.commit.bad-2")), std::string::npos) << out;
        EXPECT_TRUE(folder_state() == before);

        std::filesystem::remove("save0/save.commit.bad-2");
        CaptureStdout();
        EXPECT_EQ(save_commit_recover("save0"),
                  c.with_record ? SAVE_RECOVER_ROLLED_FORWARD : SAVE_RECOVER_ROLLED_BACK);
        GetCapturedStdout();
        FolderState want(c.with_record ? SAVE_B.begin() : SAVE_A.begin(),
                         c.with_record ? SAVE_B.end() : SAVE_A.end());
        EXPECT_TRUE(folder_state() == want);
    }
}
