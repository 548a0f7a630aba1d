// While a test captures stdout, the report of a failed assertion would go
// into the capture, which the failing test may never print. So each failure
// is written to stderr as well whenever stdout is not the stream the test
// program started with.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

struct StreamIdentity {
    dev_t device;
    ino_t inode;
};

StreamIdentity stdout_identity()
{
    struct stat st = {};
    fstat(fileno(stdout), &st);
    return {st.st_dev, st.st_ino};
}

class FailuresToStderr : public testing::EmptyTestEventListener {
  public:
    FailuresToStderr() : started_with(stdout_identity())
    {}

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (!result.failed())
            return;
        StreamIdentity now = stdout_identity();
        if (now.device == started_with.device && now.inode == started_with.inode)
            return;
        fprintf(stderr, "%s:%d: Failure while stdout is captured\n%s\n",
                result.file_name() ? result.file_name() : "unknown file", result.line_number(),
                result.message());
        fflush(stderr);
    }

  private:
    StreamIdentity started_with;
};

[[maybe_unused]] const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
    return true;
}();

} // namespace
