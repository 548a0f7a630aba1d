// The log's output on a pipe the test controls: a reader that keeps up, one
// that stalls, one that has gone, a descriptor someone else made
// non-blocking, and the end's bounded wait. The process's own log is the
// same structure on standard output, written directly here (the tests
// capture it).
#include "base/qb_log.h"
#include "base/qb_util.h"

#include "net/server_test_support.h"
#include "support/shell_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Every numbered line is this long, so that the bytes of n lines are known.
const u64 LINE_BYTES = 64;

std::string numbered_line(u32 i)
{
    char number[16];
    snprintf(number, sizeof(number), "line %06u ", i % 1000000);
    std::string line = number;
    line.resize(LINE_BYTES - 1, '.');
    return line + "\n";
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    u64 from = 0;
    for (u64 end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
        lines.push_back(text.substr(from, end + 1 - from));
        from = end + 1;
    }
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

// A LogOutput whose stream is the write end of a pipe; the test reads the
// other end (or does not). A small pipe is one page, which the test can
// fill itself, so that the log's first write already meets a full pipe.
class LogOnPipe : public ::testing::Test {
  protected:
    int read_end = -1;
    int write_end = -1;
    FILE* stream = nullptr;
    LogOutput out;
    std::mutex received_mutex;
    std::string received;
    std::thread reader;

    void open_pipe(u64 capacity, bool small_pipe)
    {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_end = ends[0];
        write_end = ends[1];
        if (small_pipe)
            fcntl(write_end, F_SETPIPE_SZ, 4096);
        stream = fdopen(write_end, "w");
        ASSERT_NE(stream, nullptr);
        log_output_init(&out, stream, capacity);
    }

    u64 pipe_bytes() const
    {
        return (u64)fcntl(write_end, F_GETPIPE_SZ);
    }

    // What the pipe holds unread.
    u64 pipe_holds() const
    {
        int n = 0;
        return ioctl(read_end, FIONREAD, &n) == 0 ? (u64)n : 0;
    }

    // Fills the pipe with lines of its own (the descriptor's mode is put
    // back); what it wrote, which the reader gets first.
    std::string fill_pipe()
    {
        const int mode = fcntl(write_end, F_GETFL);
        fcntl(write_end, F_SETFL, mode | O_NONBLOCK);
        const std::string line = std::string(LINE_BYTES - 1, 'f') + "\n";
        std::string written;
        while (write(write_end, line.data(), line.size()) == (ssize_t)line.size())
            written += line;
        fcntl(write_end, F_SETFL, mode);
        return written;
    }

    void put(const std::string& piece)
    {
        log_output_put(&out, piece.data(), piece.size());
    }

    // Reads into received until the pipe's end.
    void start_reading()
    {
        reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t n = read(read_end, buffer, sizeof(buffer));
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock(received_mutex);
                received.append(buffer, (u64)n);
            }
        });
    }

    // What the reader has read so far, while it reads.
    std::string received_so_far()
    {
        std::lock_guard<std::mutex> lock(received_mutex);
        return received;
    }

    // The writer is stopped, the pipe's write end closed and the reader has
    // read to its end.
    void finish()
    {
        log_output_free(&out);
        if (stream)
            fclose(stream);
        stream = nullptr;
        if (reader.joinable())
            reader.join();
    }

    // A test that failed with its reader stalled: the reader goes, so that
    // the writer's write returns (EPIPE) and the writer can stop.
    void TearDown() override
    {
        if (!reader.joinable() && read_end >= 0) {
            close(read_end);
            read_end = -1;
        }
        finish();
        if (read_end >= 0)
            close(read_end);
    }
};

std::vector<std::string> numbered_pieces(u32 first, u32 end)
{
    std::vector<std::string> pieces;
    for (u32 i = first; i < end; i++)
        pieces.push_back(numbered_line(i));
    return pieces;
}

std::string numbered_lines(u32 first, u32 end)
{
    std::string text;
    for (u32 i = first; i < end; i++)
        text += numbered_line(i);
    return text;
}

// Puts the pieces, in their order, on a thread of its own.
struct Producer {
    std::atomic<bool> done{false};
    std::thread thread;

    Producer(LogOutput* out, std::vector<std::string> pieces)
    {
        thread = std::thread([this, out, pieces = std::move(pieces)] {
            for (const std::string& piece : pieces)
                log_output_put(out, piece.data(), piece.size());
            done.store(true);
        });
    }
    // The numbered lines from first to end.
    Producer(LogOutput* out, u32 first, u32 end) : Producer(out, numbered_pieces(first, end))
    {}
    // False when the puts have not all returned within the wait: one of
    // them waits for the reader, which the caller then starts.
    bool returns()
    {
        return test_wait_until([this] { return done.load(); });
    }
    ~Producer()
    {
        thread.join();
    }
};

// A line of producer k, numbered i.
std::string producer_line(u32 k, u32 i)
{
    char line[32];
    snprintf(line, sizeof(line), "p%u %u\n", k, i);
    return line;
}

} // namespace

// Before the writer starts, the caller writes its piece itself: it is in the
// pipe when the call returns. Pieces put directly, pieces of other threads
// put while the writer starts, and a piece longer than the pipe all arrive
// whole and in their order.
TEST_F(LogOnPipe, AReaderThatKeepsUpGetsEveryLineWholeAndInOrder)
{
    open_pipe(LOG_BUFFER_BYTES, false);
    put("direct\n");
    EXPECT_EQ(pipe_holds(), 7u);
    start_reading();

    // Each producer prints until it has seen the writer started, and as
    // many lines again after.
    const u32 PRODUCERS = 4, AFTER_START = 2000;
    std::atomic<bool> writer_started{false};
    std::vector<u32> put_by(PRODUCERS, 0);
    std::atomic<u32> printed_before{0};
    std::vector<std::thread> producers;
    for (u32 k = 0; k < PRODUCERS; k++) {
        producers.emplace_back([this, k, &writer_started, &put_by, &printed_before] {
            u32 i = 0;
            for (; !writer_started.load() || i == 0; i++) {
                put(producer_line(k, i));
                if (i == 0)
                    printed_before.fetch_add(1);
            }
            for (u32 end = i + AFTER_START; i < end; i++)
                put(producer_line(k, i));
            put_by[k] = i;
        });
    }
    ASSERT_TRUE(test_wait_until([&] { return printed_before.load() == PRODUCERS; }));
    log_output_start(&out);
    writer_started.store(true);
    for (std::thread& t : producers)
        t.join();
    const std::string long_line = std::string(3 * pipe_bytes(), 'x') + "\n";
    put(long_line);
    ASSERT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
    finish();

    std::vector<std::string> lines = split_lines(received);
    u64 put_in_all = 0;
    for (u32 n : put_by)
        put_in_all += n;
    ASSERT_EQ(lines.size(), 1 + put_in_all + 1);
    EXPECT_EQ(lines.front(), "direct\n");
    EXPECT_EQ(lines.back(), long_line);
    std::vector<u32> next(PRODUCERS, 0);
    for (u64 i = 1; i + 1 < lines.size(); i++) {
        unsigned k = 0, n = 0;
        char end = 0;
        ASSERT_EQ(sscanf(lines[i].c_str(), "p%u %u%c", &k, &n, &end), 3) << lines[i];
        ASSERT_LT(k, PRODUCERS);
        ASSERT_EQ(end, '\n');
        EXPECT_EQ(n, next[k]) << "producer " << k;
        next[k] = n + 1;
    }
}

// Nothing reads, and the pipe is full: every put returns, the lines beyond
// the buffer are dropped whole, and so are those put once the reader has
// taken a page (the buffer has room, but has not drained to half); once
// reading resumes,
// one count line stands where they all were, before anything put after.
TEST_F(LogOnPipe, AStalledReaderCostsWholeLinesAndOneCountInTheirPlace)
{
    const u64 capacity = 16 * 1024;
    open_pipe(capacity, true);
    const std::string filler = fill_pipe();
    log_output_start(&out);
    const u32 KEPT = (u32)(capacity / LINE_BYTES), STALLED = 3 * KEPT, SLOW = 20;
    {
        Producer stalled(&out, 0, STALLED);
        EXPECT_TRUE(stalled.returns()) << "a put waited for the stalled reader";
    }
    // The reader takes the filler, and the writer some lines of the buffer.
    std::string page(filler.size(), 0);
    ASSERT_EQ(read(read_end, page.data(), page.size()), (ssize_t)page.size());
    ASSERT_TRUE(test_wait_until([&] { return pipe_holds() > 0; }));
    {
        Producer slow(&out, STALLED, STALLED + SLOW);
        EXPECT_TRUE(slow.returns());
    }

    start_reading();
    // The writer sets the count once the buffer has drained to half, with
    // nothing put meanwhile.
    ASSERT_TRUE(test_wait_until([&] {
        std::string text = received_so_far();
        u64 at = text.find("log: ");
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    }));
    const u32 AFTER = 10;
    {
        Producer after(&out, STALLED + SLOW, STALLED + SLOW + AFTER);
        EXPECT_TRUE(after.returns());
    }
    ASSERT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
    finish();
    EXPECT_EQ(page, filler);
    EXPECT_EQ(received, numbered_lines(0, KEPT) + "log: " + std::to_string(STALLED + SLOW - KEPT) +
                            " lines dropped\n" + numbered_lines(STALLED + SLOW, STALLED + SLOW + AFTER));
}

namespace {

const std::string PROMPT = "command (q to quit): ";
const std::string ANSWER = "command unrecognized\n";

// The ring holds KEPT numbered lines and room bytes more while nothing
// reads; the pieces stalled are put then.
struct DropCase {
    const char* name;
    u64 room;
    std::vector<std::string> stalled;
    std::string kept;       // what of them the ring takes
    std::string count_line; // what stands where the others were
};

void PrintTo(const DropCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogDropsOnPipe : public LogOnPipe, public ::testing::WithParamInterface<DropCase> {};

const DropCase DROP_CASES[] = {
    // A command lost with its prompt is one line; a piece of three lines is
    // three.
    {"PromptsAndLinesMixed",
     0,
     {PROMPT, ANSWER, PROMPT, "two\nlines\n", PROMPT, ANSWER, PROMPT},
     "",
     "log: 4 lines dropped\n"},
    // The ring took a prompt and dropped its answer, which counts: the count
    // line ends the prompt's line and starts its own.
    {"AfterAKeptPrompt",
     PROMPT.size(),
     {PROMPT, ANSWER, PROMPT, ANSWER, PROMPT},
     PROMPT,
     "\nlog: 2 lines dropped\n"},
    // Only a prompt was lost, no line: no count, and the answer that comes
    // next ends the kept prompt's line.
    {"OnlyAPrompt", PROMPT.size(), {PROMPT, PROMPT}, PROMPT, ""},
};

} // namespace

// Nothing reads and the pipe is full: the count line says how many lines
// (newlines) the ring dropped, whatever pieces they came in, and starts a
// line of its own; the piece put once the ring has drained follows it.
TEST_P(LogDropsOnPipe, TheCountIsOfLinesAndStartsALine)
{
    const DropCase& c = GetParam();
    const u32 KEPT = 200;
    open_pipe(KEPT * LINE_BYTES + c.room, true);
    const std::string filler = fill_pipe();
    log_output_start(&out);
    std::vector<std::string> pieces = numbered_pieces(0, KEPT);
    pieces.insert(pieces.end(), c.stalled.begin(), c.stalled.end());
    {
        Producer stalled(&out, pieces);
        EXPECT_TRUE(stalled.returns()) << "a put waited for the stalled reader";
    }
    start_reading();
    ASSERT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
    put(ANSWER);
    ASSERT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
    finish();
    EXPECT_EQ(received, filler + numbered_lines(0, KEPT) + c.kept + c.count_line + ANSWER);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LogDropsOnPipe, ::testing::ValuesIn(DROP_CASES),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// The pipe is full, the lines wait in the buffer: a descriptor that another
// process made non-blocking answers EAGAIN, which is waited for; its mode,
// blocking or not, is left as it was, and no line is lost.
TEST_F(LogOnPipe, AFullPipeIsWaitedForWhateverTheDescriptorsMode)
{
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        open_pipe(LOG_BUFFER_BYTES, true);
        if (non_blocking) {
            ASSERT_EQ(fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) | O_NONBLOCK), 0);
        }
        const int mode = fcntl(write_end, F_GETFL);
        const std::string filler = fill_pipe();
        log_output_start(&out);
        const u32 LINES = (u32)(8 * pipe_bytes() / LINE_BYTES);
        {
            Producer producer(&out, 0, LINES);
            EXPECT_TRUE(producer.returns());
        }
        EXPECT_FALSE(log_output_drain(&out, 0.0));
        EXPECT_EQ(fcntl(write_end, F_GETFL), mode);

        start_reading();
        ASSERT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
        finish();
        EXPECT_EQ(received, filler + numbered_lines(0, LINES));
        close(read_end);
        read_end = -1;
        received.clear();
    }
}

// The reader stalls: the end's wait gives up at its deadline, and a reader
// that comes back still gets every line.
TEST_F(LogOnPipe, TheDrainGivesUpAtItsDeadlineWhileTheReaderStalls)
{
    open_pipe(LOG_BUFFER_BYTES, true);
    const std::string filler = fill_pipe();
    log_output_start(&out);
    const u32 LINES = 100;
    {
        Producer producer(&out, 0, LINES);
        EXPECT_TRUE(producer.returns());
    }
    EXPECT_FALSE(log_output_drain(&out, 50.0));

    start_reading();
    ASSERT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
    finish();
    EXPECT_EQ(received, filler + numbered_lines(0, LINES));
}

namespace {

// Lines of a length that a pipe's pages do not divide.
std::string hundred_byte_line(u32 i)
{
    return numbered_line(i).substr(0, 40) + std::string(59, 'y') + "\n";
}

} // namespace

// Whenever a reader looks, what the pipe holds ends at a line's end: the
// writer never leaves part of a line for a reader that stalls, or for one
// that comes after the process has ended.
TEST_F(LogOnPipe, WhatThePipeHoldsEndsAtALinesEndWheneverItIsRead)
{
    open_pipe(LOG_BUFFER_BYTES, false);
    const std::string filler = fill_pipe();
    log_output_start(&out);
    const u32 LINES = (u32)(8 * pipe_bytes() / 100);
    std::string expected;
    for (u32 i = 0; i < LINES; i++) {
        expected += hundred_byte_line(i);
        put(hundred_byte_line(i));
    }
    expected = filler + expected;
    // A page is read, which lets a waiting write in, then exactly what the
    // pipe holds at that moment.
    std::string got;
    char page[4096];
    while (got.size() < expected.size()) {
        pollfd readable = {read_end, POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, TEST_WAIT_MS), 1);
        ssize_t first = read(read_end, page, sizeof(page));
        ASSERT_GT(first, 0);
        got.append(page, (u64)first);
        const u64 n = pipe_holds();
        std::string rest(n, 0);
        ASSERT_EQ(read(read_end, rest.data(), n), (ssize_t)n);
        got += rest;
        ASSERT_EQ(got.back(), '\n') << "after " << got.size() << " bytes";
    }
    EXPECT_EQ(got, expected);
}

// The server's end: its writer is held in a write by a reader that stalls,
// the wait for it gives up, and exit() ends the process at once with its
// status; the pipe holds whole lines for a reader that comes later.
TEST(LogAtTheEnd, AProcessEndsWhileItsWriterWaitsLeavingWholeLines)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const u32 LINES = (u32)(2 * (u64)fcntl(ends[1], F_GETPIPE_SZ) / 100);
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ends[1], 1);
        log_start_writer();
        for (u32 i = 0; i < LINES; i++)
            log_text("%s", hundred_byte_line(i).c_str());
        // Once the writer has written, what waits is more than the pipe holds.
        int held = 0;
        bool written = test_wait_until([&] { return ioctl(ends[0], FIONREAD, &held) == 0 && held > 0; });
        exit(written && !log_drain(50.0) ? 0 : 1);
    }
    close(ends[1]);
    int status = 0;
    bool ended = test_wait_until([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the end waited for the reader";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the pipe took every line, or none";
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof(buffer))) > 0;)
        received.append(buffer, (u64)n);
    close(ends[0]);
    std::vector<std::string> lines = split_lines(received);
    ASSERT_FALSE(lines.empty());
    for (u64 i = 0; i < lines.size(); i++)
        ASSERT_EQ(lines[i], hundred_byte_line((u32)i));
}

// A named pipe whose reader has gone: the writes fail with EPIPE (SIGPIPE,
// at its default action in this process, does not end it), the lines are
// dropped without a wait, and a reader that opens the pipe again gets what
// is put from then on, and nothing of before.
TEST(LogOnNamedPipe, AReaderThatHasGoneCostsTheLinesMeanwhileAndNothingElse)
{
    char folder[] = "/tmp/qb_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    FILE* stream = fopen(fifo.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    close(reader);

    LogOutput out;
    log_output_init(&out, stream, LOG_BUFFER_BYTES);
    log_output_start(&out);
    for (u32 i = 0; i < 100; i++) {
        std::string line = numbered_line(i);
        log_output_put(&out, line.data(), line.size());
    }
    EXPECT_TRUE(log_output_drain(&out, TEST_WAIT_MS));

    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string after = "after the reader came back\n";
    log_output_put(&out, after.data(), after.size());
    EXPECT_TRUE(log_output_drain(&out, TEST_WAIT_MS));
    char buffer[4096];
    ssize_t n = read(reader, buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, n > 0 ? (u64)n : 0), after);

    log_output_free(&out);
    fclose(stream);
    close(reader);
    std::filesystem::remove_all(folder);
}

// The process's log, written directly: a line gets its newline, a text (the
// console's prompt) none, and a line far longer than any stack buffer is
// whole, as is util_error's form.
TEST(LogLine, APieceOfAnyLengthGoesOutWhole)
{
    const std::string long_text(200000, 'h');
    CaptureStdout();
    log_text("command (q to quit): ");
    log_line("Server (%d) HOUR %d", 0, 5);
    log_line("%s", long_text.c_str());
    util_error("qb_util:12", "bad thing");
    EXPECT_EQ(GetCapturedStdout(),
              "command (q to quit): Server (0) HOUR 5\n" + long_text + "\nerror: (qb_util:12) bad thing\n");
}
