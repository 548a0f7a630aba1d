// The commit record: its text byte by byte, and which records are trusted.
// A record is trusted only when it is whole: it ends with the line that
// counts its names and sums them, or it is a record of an older build, which
// always ended with the world file.
#include "save/qb_server_save_commit.h"

#include "base/qb_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string record_text(const std::vector<const char*>& names)
{
    DynArray<char*> list = {};
    dyn_array_reserve(&list, names.size() + 1);
    for (const char* name : names)
        dyn_array_append(&list, util_format("%s", name));
    u64 n = 0;
    char* text = save_commit_record_text(&list, &n);
    std::string out(text, n);
    free(text);
    save_names_free(&list);
    return out;
}

} // namespace

TEST(SaveCommitRecord, NamesOneALineThenTheirCountAndChecksum)
{
    // The checksum is FNV-1a (64 bits) over every name line.
    EXPECT_EQ(record_text({"mirbo.world"}), "mirbo.world\nend 1 71a45f41b570a358\n");
    EXPECT_EQ(record_text({"region_0_0.content", "mirbo.world"}),
              "region_0_0.content\nmirbo.world\nend 2 fd8bcaa191605449\n");
}

TEST(SaveCommitRecord, OnlyAWholeRecordIsTrusted)
{
    const std::string whole = record_text({"region_1_0.chunks", "region_-3_7.content", "mirbo.world"});
    const u64 end_at = whole.rfind("end ");
    std::string count_off = whole;
    count_off[end_at + 4] = '4';
    std::string spaced = whole;
    spaced.insert(end_at + 5, " ");
    std::string name_changed = whole;
    name_changed[7] = '2'; // region_2_0.chunks: a save file, but not the one summed
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason; // null: trusted
        u64 names;
    } cases[] = {
        {"whole", whole, nullptr, 3},
        {"whole, naming nothing", record_text({}), nullptr, 0},
        {"empty", "", "empty", 0},
        {"cut inside a name", whole.substr(0, 12), "cut inside a line", 0},
        {"cut inside its end line", whole.substr(0, whole.size() - 4), "cut inside a line", 0},
        {"cut at a line boundary", whole.substr(0, whole.find('\n') + 1), "without its end line", 0},
        {"cut after the second name", whole.substr(0, whole.find(".content\n") + 9), "without its end line",
         0},
        {"a count that is not the names'", count_off, "its end line does not match its names", 0},
        {"its end line spelled otherwise", spaced, "its end line does not match its names", 0},
        {"a name changed after the sum", name_changed, "its end line does not match its names", 0},
        {"a line after its end line", whole + "mirbo.world\n", "names something other than save files", 0},
        {"a zero byte in a name", std::string("mirbo.world\0x\n", 14),
         "names something other than save files", 0},
        // Records of older builds: the world file was staged last and once.
        {"an older build's record", "region_1_0.chunks\nmirbo.world\n", nullptr, 2},
        {"an older build's record of the world file alone", "mirbo.world\n", nullptr, 1},
        {"an older build's record cut before the world file", "region_1_0.chunks\nregion_0_0.content\n",
         "without its end line", 0},
        {"the world file not last", "mirbo.world\nregion_1_0.chunks\n", "without its end line", 0},
        {"the world file twice", "mirbo.world\nregion_1_0.chunks\nmirbo.world\n", "without its end line", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DynArray<char*> names = {};
        dyn_array_reserve(&names, 4);
        const char* reason = save_commit_parse_record((const u8*)c.bytes.data(), c.bytes.size(), &names);
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason);
        } else {
            EXPECT_EQ(reason, nullptr) << reason;
            EXPECT_EQ(names.count, c.names);
        }
        save_names_free(&names);
    }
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
