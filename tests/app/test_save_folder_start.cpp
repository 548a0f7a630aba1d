// A start on a save folder it must not serve: the server program ends with
// status 1 before its ready line, and the folder stays byte for byte as it
// was; one server per folder.
#include "base/qb_util.h"
#include "save/qb_server_save_commit.h"
#include "support/save_folder.h"
#include "support/save_test_support.h"
#include "support/server_process.h"
#include "support/shell_test_support.h"
#include "support/unprivileged_child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {

// Printed once a start has gone through, so the tests wait for it before they send a command, and
// a refused start must never show it.
const char* PROMPT = "command (q to quit): ";

// A temporary of a save that never committed, and one of a single write cut
// short: a start that serves the folder removes both.
void write_leftovers(const TestFolder& folder)
{
    // Needs save0 to exist already. Both files go in before the snapshot, so a refused start that
    // had tidied up first would show as a difference.
    write_text_file(folder.file("save0/mirbo.world.new"), "new");
    write_text_file(folder.file("save0/region_0_0.chunks.tmp.77.1"), "tmp");
}

// What a refused start printed: its line, no ready line, no model thread
// (neither started nor ended), and the ordered teardown.
void expect_refused_start(const std::string& out, const std::string& line)
{
    // Looks for the line anywhere in the output, so a caller may pass only the telling part of a
    // message.
    EXPECT_CONTAINS(out, line);
    EXPECT_NOT_CONTAINS(out, "Server: ready");
    EXPECT_NOT_CONTAINS(out, "starting server model thread");
    EXPECT_NOT_CONTAINS(out, "killing server model thread");
    EXPECT_NOT_CONTAINS(out, PROMPT);
    EXPECT_CONTAINS(out, "Server: aborted\n");
}

} // namespace

TEST(SaveFolderStart, ARefusedFolderEndsTheStartWithStatusOne)
{
    // Each make runs when save0 and its leftovers are in place and adds the one thing that is to
    // stop the start; line is the text expected for it.
    struct Case {
        const char* what;
        std::function<void(const TestFolder&)> make;
        const char* line;
    } cases[] = {
        {"a record found damaged at an earlier start",
         [](const TestFolder& f) { write_text_file(f.file("save0/save.commit.bad-1"), "x\n"); },
         "commit record save0/save.commit.bad-1 was found damaged at an earlier start"},
        {"a damaged record",
         [](const TestFolder& f) { write_text_file(f.file("save0/save.commit"), "mirbo.world\n../x\n"); },
         "commit record save0/save.commit unusable (names something other than save files)"},
        {"a roll forward that cannot be completed",
         [](const TestFolder& f) {
             // Record and temporary agree here, both holding "new", so the temporary itself gives
             // no reason to refuse.
             write_text_file(f.file("save0/save.commit"),
                             save_test_record({{"region_1_0.chunks", std::string("new")}}));
             write_text_file(f.file("save0/region_1_0.chunks.new"), "new");
             // The obstacle: a directory holds the name that the finished file has to take.
             std::filesystem::create_directory(f.file("save0/region_1_0.chunks"));
         },
         "an interrupted save could not be completed: save0 is not loaded"},
        {"a temporary that is not the one its record names",
         [](const TestFolder& f) {
             write_text_file(f.file("save0/save.commit"),
                             save_test_record({{"region_1_0.chunks", std::string("new")}}));
             write_text_file(f.file("save0/region_1_0.chunks"), "old");
             // As long as the recorded "new", three bytes, so comparing sizes would not tell them
             // apart; only the content does.
             write_text_file(f.file("save0/region_1_0.chunks.new"), "nex");
         },
         "an interrupted save could not be completed: save0/region_1_0.chunks.new is not the temporary that "
         "save0/save.commit names for save0/region_1_0.chunks (its bytes differ)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so nothing one case wrote can refuse the next.
        TestFolder folder;
        ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
        write_leftovers(folder);
        c.make(folder);
        // Taken after the last write of the test and before the server exists, so any difference
        // later is the server's doing.
        const std::map<std::string, std::string> before = folder_snapshot(folder.file("save0"));
        ServerProcess server(&folder);
        // The end is awaited before the output is judged: that a line is missing means something
        // only once no more can come.
        EXPECT_EQ(server.wait_exit(), 1) << server.output;
        expect_refused_start(server.output, c.line);
        EXPECT_EQ(folder_snapshot(folder.file("save0")), before);
    }
}

// The server as an unprivileged user, for whom the world file cannot be
// read: refused, and the folder as it was.
TEST(SaveFolderStart, AWorldFileThatCannotBeReadEndsTheStartWithStatusOne)
{
    TestFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
    write_text_file(folder.file("save0/mirbo.world"), "a whole world, perhaps");
    write_leftovers(folder);
    // Both folders are opened to everyone, so the unprivileged server can enter and write there
    // and the world file's mode is the only thing in its way.
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.file("save0").c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.file("save0/mirbo.world").c_str(), 0), 0);
    const std::map<std::string, std::string> before = folder_snapshot(folder.file("save0"));
    // The status travels back as text in the returned output, on a line of its own, and is checked
    // out here.
    std::string out = unprivileged_run([&folder] {
        ServerProcess server(&folder);
        int status = server.wait_exit();
        printf("%s\nexit %d\n", server.output.c_str(), status);
    });
    // The newline belongs to the match: without it "exit 1" would also be found in "exit 127".
    EXPECT_CONTAINS(out, "exit 1\n");
    expect_refused_start(out,
                         "save file save0/mirbo.world unusable (Permission denied): the saved world is not "
                         "loaded and the server does not start");
    EXPECT_EQ(folder_snapshot(folder.file("save0")), before);
}

// A second server on the folder (another port) ends before its ready line;
// the first saves on.
TEST(SaveFolderStart, ASecondServerOnTheFolderEndsAndTheFirstSavesOn)
{
    TestFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
    write_text_file(folder.file("settings.txt"), "autosaveTicks -1\n");
    ServerProcess first(&folder);
    // The second server may start only when the first is fully up; otherwise it would be open
    // which of them gets the folder.
    ASSERT_NE(first.wait_for(PROMPT), std::string::npos) << first.output;
    EXPECT_TRUE(first.send_line("s"));
    // The snapshot has to wait for this message, or it could catch a save half done.
    ASSERT_NE(first.wait_for("server model: world saved\n"), std::string::npos) << first.output;
    const std::map<std::string, std::string> saved = folder_snapshot(folder.file("save0"));

    ServerProcess second(&folder);
    EXPECT_EQ(second.wait_exit(), 1) << second.output;
    expect_refused_start(second.output, "save folder save0 is in use by another server: the server does not "
                                        "start; stop the other server first, or start this one in another "
                                        "working directory\n");
    EXPECT_EQ(folder_snapshot(folder.file("save0")), saved);

    // Marks the end of the output so far, before the commands go out. The wait below searches from
    // here; from the start it would find the message of the first save and return at once.
    u64 at = first.output.size();
    // Changes the world between the two saves, so that the second has something new to write.
    EXPECT_TRUE(first.send_line("mirbo birth"));
    EXPECT_TRUE(first.send_line("s"));
    ASSERT_NE(first.wait_for("server model: world saved\n", at), std::string::npos) << first.output;
    EXPECT_NE(folder_snapshot(folder.file("save0")), saved) << "the first one's save went on";
    EXPECT_TRUE(first.send_line("q"));
    EXPECT_EQ(first.wait_exit(), 0) << first.output;

    // Starts only after the first server has exited and let go of the folder. Loading the world
    // shows that the files saved around the refused start are usable.
    ServerProcess again(&folder);
    ASSERT_NE(again.wait_for(PROMPT), std::string::npos) << again.output;
    // The comma after the 2 keeps a count such as 20 from matching.
    EXPECT_CONTAINS(again.output, ", world loaded from save0 (seed 0, mirbos 2, ");
    EXPECT_TRUE(again.send_line("q"));
    EXPECT_EQ(again.wait_exit(), 0);
}

// The lock of a server that was killed goes with it.
TEST(SaveFolderStart, AKilledServersFolderStartsAgain)
{
    TestFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("save0")));
    {
        ServerProcess killed(&folder);
        ASSERT_NE(killed.wait_for(PROMPT), std::string::npos) << killed.output;
        // SIGKILL cannot be caught, so the server gets no chance to release anything itself.
        killed.signal(SIGKILL);
        // A process ended by a signal has no exit status, which wait_exit reports as -1. Waiting
        // here also makes sure it is gone before the next one starts.
        EXPECT_EQ(killed.wait_exit(), -1);
    }
    ServerProcess next(&folder);
    ASSERT_NE(next.wait_for(PROMPT), std::string::npos) << next.output;
    EXPECT_CONTAINS(next.output, "Server: ready on port ");
    EXPECT_TRUE(next.send_line("q"));
    EXPECT_EQ(next.wait_exit(), 0);
}

// A save0 that is a file: the ready line's note says so.
TEST(SaveFolderStart, ASaveFolderThatIsAFileIsNamedAsNoFolder)
{
    TestFolder folder;
    write_text_file(folder.file("save0"), "not a folder");
    ServerProcess server(&folder);
    ASSERT_NE(server.wait_for(PROMPT), std::string::npos) << server.output;
    // Unlike the refusals above, this start goes through to the prompt and ends with status 0.
    EXPECT_CONTAINS(server.output, "Server: save0 is not a folder: saves will fail until it is one\n");
    EXPECT_NOT_CONTAINS(server.output, "does not exist");
    EXPECT_TRUE(server.send_line("q"));
    EXPECT_EQ(server.wait_exit(), 0);
    // Neither the start nor the quit may replace the file with a folder or write into it.
    EXPECT_EQ(read_text_file(folder.file("save0")), "not a folder");
}
