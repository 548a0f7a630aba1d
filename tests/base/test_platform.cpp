/*
 * Checks the platform layer's clocks, thread names, environment lookup and buffered log file. The
 * thread tests run a body on a fresh thread and carry its results back by value, so a name set
 * there does not stay on the thread that runs the tests. The log tests share one LogFile in a
 * fixture: open sets the capacities and opens the file, set_line fills the line buffer, then a
 * write or buffer call takes the line from there. TearDown closes the log before the base fixture
 * is torn down.
 */
#include "base/qb_logfile.h"
#include "base/qb_thread.h"
#include "base/qb_timer.h"

#include "support/shell_test_support.h"

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------------------
// Timer

TEST(Timer, ReadingsAdvanceWithSleep)
{
    f64 before = time_now_ms();
    f64 before_s = time_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f64 after = time_now_ms();
    // Read through the other accessor: the bounds on after_s - before_s hold only if both count
    // from the same start.
    f64 after_s = time_seconds_copy();
    EXPECT_GT(before, 0.0);
    // A sleep lasts at least as asked; the upper bound only guards against
    // a wrong unit.
    EXPECT_GE(after - before, 20.0);
    EXPECT_LT(after - before, 10000.0);
    EXPECT_GE(after_s - before_s, 0.020);
    EXPECT_LT(after_s - before_s, 10.0);
    // Same clock, milliseconds against seconds.
    EXPECT_GE(after, before_s * 1000.0);
}

TEST(Timer, Conversions)
{
    EXPECT_EQ(time_seconds_to_ms(1.5), 1500.0);
    EXPECT_EQ(time_ms_to_seconds(250.0), 0.25);
    EXPECT_EQ(time_zero(), 0);
    time_hook();
}

TEST(Timer, FpsIsCallsPerSecondSinceTheLastCall)
{
    // This call only sets the starting point; the span it covers is unknown, so its result is
    // ignored.
    time_fps();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    i64 fps = time_fps();
    // At least 50 ms lie between the two calls, so the rate is at most 1 / 0.050 = 20. A longer
    // sleep only lowers it, which is why 0 is accepted.
    EXPECT_GE(fps, 0);
    EXPECT_LE(fps, 20);
    // Back to back: a large rate, never a division by zero or a negative.
    EXPECT_GE(time_fps(), 0);
}

// ---------------------------------------------------------------------------
// Thread names

static std::string kernel_name_of(pthread_t thread)
{
    // The kernel's names take at most 16 bytes with the terminator, so 64 is ample.
    char name[64] = {};
    pthread_getname_np(thread, name, sizeof(name));
    return name;
}

// Runs body on a new thread and hands back what it returns.
template <typename F>
static auto on_new_thread(F body)
{
    // The async policy forces a real thread. A deferred task would run inside get() on the caller
    // and rename the thread that runs the tests.
    auto task = std::async(std::launch::async, body);
    return task.get();
}

TEST(ThreadName, FullNameThoughTheKernelKeeps15Characters)
{
    // Holds strings rather than the pointer thread_get_name returns, because they are compared
    // after the thread has ended.
    struct Seen {
        std::string own;
        std::string kernel;
        u32 id;
    };
    Seen seen = on_new_thread([] {
        thread_set_name("ServerModelThread");
        return Seen{thread_get_name(thread_current_id()), kernel_name_of(pthread_self()),
                    thread_current_id()};
    });
    EXPECT_EQ(seen.own, "ServerModelThread");
    // The 17 characters are cut to the first 15, so the full name above cannot have come from the
    // kernel.
    EXPECT_EQ(seen.kernel, "ServerModelThre");
    EXPECT_NE(seen.id, thread_current_id());
}

TEST(ThreadName, OtherThreadsReadTheName)
{
    // Two handshakes: id_promise says that the name is set and under which id, and done keeps the
    // thread alive until the lookup is made. Without done the lookup would race the thread's exit.
    std::promise<u32> id_promise;
    std::promise<void> done;
    std::thread named([&] {
        thread_set_name("ServerThread");
        id_promise.set_value(thread_current_id());
        done.get_future().wait();
    });
    u32 id = id_promise.get_future().get();
    EXPECT_STREQ(thread_get_name(id), "ServerThread");
    done.set_value();
    named.join();
}

TEST(ThreadName, RenamingReplacesTheName)
{
    std::string name = on_new_thread([] {
        thread_set_name("FirstName");
        thread_set_name("SecondLongerName");
        return std::string(thread_get_name(thread_current_id()));
    });
    EXPECT_EQ(name, "SecondLongerName");
}

TEST(ThreadName, UnnamedOrRenamedBehindOurBackGivesTheDecimalId)
{
    struct Seen {
        std::string name;
        u32 id;
    };
    Seen unnamed = on_new_thread([] {
        return Seen{thread_get_name(thread_current_id()), thread_current_id()};
    });
    EXPECT_EQ(unnamed.name, std::to_string(unnamed.id));

    Seen renamed = on_new_thread([] {
        thread_set_name("ServerModelThread");
        // Changes the kernel's name behind the registry. The two no longer agree, so the lookup
        // has to give the id instead of a stale name.
        pthread_setname_np(pthread_self(), "other");
        return Seen{thread_get_name(thread_current_id()), thread_current_id()};
    });
    EXPECT_EQ(renamed.name, std::to_string(renamed.id));

    // Far above the ids Linux gives to threads, and past i32's largest value, so it also shows
    // that the id is printed as unsigned.
    EXPECT_STREQ(thread_get_name(4000000000u), "4000000000");
}

TEST(ThreadName, ManyThreadsKeepTheirNames)
{
    // More named threads than the registry has room for: the living ones
    // that named themselves last are still found.
    for (int i = 0; i < 40; i++) {
        std::string name = "Worker" + std::to_string(i) + "WithALongName";
        std::string seen = on_new_thread([&] {
            thread_set_name(name.c_str());
            return std::string(thread_get_name(thread_current_id()));
        });
        EXPECT_EQ(seen, name);
    }
}

// ---------------------------------------------------------------------------
// Environment

TEST(EnvGet, ValuesUnsetEmptyAndLong)
{
    setenv("QB_TEST_ENV_VALUE", "hello", 1);
    EXPECT_STREQ(env_get("QB_TEST_ENV_VALUE"), "hello");
    // A variable that is set but empty reads the same as one that is not set.
    setenv("QB_TEST_ENV_VALUE", "", 1);
    EXPECT_EQ(env_get("QB_TEST_ENV_VALUE"), nullptr);
    unsetenv("QB_TEST_ENV_VALUE");
    EXPECT_EQ(env_get("QB_TEST_ENV_VALUE"), nullptr);

    // The marks sit on both sides of the cut: 'L' at index 1022 is the last character kept and 'X'
    // at 1023 the first one dropped, so a cut that is off by one either way fails the compare.
    std::string long_value(2000, 'v');
    long_value[1022] = 'L';
    long_value[1023] = 'X';
    setenv("QB_TEST_ENV_VALUE", long_value.c_str(), 1);
    const char* got = env_get("QB_TEST_ENV_VALUE");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), long_value.substr(0, 1023));
    unsetenv("QB_TEST_ENV_VALUE");
}

// ---------------------------------------------------------------------------
// Log file

class LogFileTest : public TempDirTest {
  protected:
    // Small capacities let short texts reach the limits. The record is reset without being closed,
    // so call this once per test or after logfile_close.
    void open(const char* name)
    {
        log_ = {};
        log_.line_capacity = 64;
        log_.output_capacity = 32;
        logfile_open(&log_, name);
    }
    // The length counts the terminator: "abc" gives 4. The text must fit the 64 bytes of the line,
    // terminator included.
    void set_line(const char* text)
    {
        strcpy(log_.line, text);
        log_.line_length = strlen(text) + 1;
    }
    void TearDown() override
    {
        // Some tests have closed the log already, so this relies on a second close doing nothing.
        logfile_close(&log_);
        TempDirTest::TearDown();
    }
    LogFile log_ = {};
};

TEST_F(LogFileTest, WriteLineIndentsByTwoSpacesPerLevel)
{
    open("server.log");
    set_line("abc");
    logfile_write_line(&log_, 2);
    // The newline is added in place, which takes the length from 4 to 5 with the terminator. The
    // indent goes to the file but not into the line.
    EXPECT_EQ(log_.line_length, 5u);
    EXPECT_STREQ(log_.line, "abc\n");
    set_line("top");
    logfile_write_line(&log_, 0);
    logfile_close(&log_);
    EXPECT_EQ(read_text_file(path("server.log")), "    abc\ntop\n");
}

TEST_F(LogFileTest, BufferedLinesReachTheFileOnFlush)
{
    // None of this is in the final compare, so opening must start the file anew.
    write_text_file(path("server.log"), "old content");
    open("server.log");
    set_line("one");
    logfile_buffer_line(&log_, 1);
    set_line("two");
    logfile_buffer_line(&log_, 0);
    // Two spaces and "one\n" make 6, "two\n" makes 4 more; no terminators are stored between the
    // lines.
    EXPECT_EQ(log_.output_length, 10u);
    EXPECT_EQ(std::string(log_.output, log_.output_length), "  one\ntwo\n");
    logfile_flush(&log_);
    EXPECT_EQ(log_.output_length, 0u);
    set_line("dropped");
    logfile_buffer_line(&log_, 0);
    logfile_clear(&log_);
    logfile_flush(&log_);
    logfile_close(&log_);
    EXPECT_EQ(read_text_file(path("server.log")), "  one\ntwo\n");
}

TEST_F(LogFileTest, OverfullLinesAndBuffersAreRefused)
{
    open("server.log");
    // Output capacity 32: this line with its indent does not fit.
    set_line("0123456789012345678901234567");
    CaptureStdout();
    // Four spaces, 28 digits and the newline make 33 bytes, one more than fits. The line is
    // refused whole, not cut.
    logfile_buffer_line(&log_, 2);
    std::string out = GetCapturedStdout();
    EXPECT_CONTAINS(out, "log output buffer full");
    EXPECT_EQ(log_.output_length, 0u);

    // A line without room for its newline.
    memset(log_.line, 'x', 63);
    // 63 characters and the terminator fill the 64 bytes, so the newline would need a 65th.
    log_.line[63] = 0;
    log_.line_length = 64;
    CaptureStdout();
    logfile_write_line(&log_, 0);
    EXPECT_CONTAINS(GetCapturedStdout(), "log line does not fit its buffer");
    logfile_close(&log_);
    EXPECT_EQ(read_text_file(path("server.log")), "");
}

TEST_F(LogFileTest, UnopenableFileIsReportedAndWritesDoNothing)
{
    CaptureStdout();
    open("missing/folder/server.log");
    std::string out = GetCapturedStdout();
    // Compared in two pieces, because the source line number between them moves with edits to the
    // module.
    EXPECT_CONTAINS(out, "error: (qb_logfile:");
    EXPECT_CONTAINS(out, ") failed to open server log file missing/folder/server.log\n");
    // set_line copies into log_.line, so the buffers must exist even though the file could not be
    // opened.
    set_line("abc");
    logfile_write_line(&log_, 1);
    set_line("def");
    logfile_buffer_line(&log_, 1);
    logfile_flush(&log_);
    EXPECT_EQ(log_.output_length, 0u);
}

TEST_F(LogFileTest, CloseIsIdempotent)
{
    open("server.log");
    logfile_close(&log_);
    // The null pointers leave the second close nothing to free.
    EXPECT_EQ(log_.line, nullptr);
    EXPECT_EQ(log_.output, nullptr);
    EXPECT_EQ(log_.file, nullptr);
    logfile_close(&log_);
}
