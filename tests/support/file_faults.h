// Files that cannot be written, for tests that run as root (root writes into
// a read-only folder): faults for util_file_set_open_fault; and a save's
// writer held at a file step.
#pragma once

#include "base/qb_util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

// What a read-only folder answers.
inline int test_refuse_writes(const char*)
{
    return EACCES;
}

// What a full disk answers.
inline int test_disk_full(const char*)
{
    return ENOSPC;
}

// Holds the save's writer thread at its first staged temporary until the
// test lets it go, so that a save stays on its way to the disk for as long
// as the test acts meanwhile, however long a loaded machine takes over
// that. Bounded: the writer goes on by itself after TEST_WRITER_HOLD_MS,
// which only a test that failed before it let the writer go reaches.
static const int TEST_WRITER_HOLD_MS = 120000;

struct TestWriterHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    // The test's own hook, told of every step, the held one too; it stays
    // once the writer is let go.
    std::atomic<UtilFileStepHook> beside{nullptr};
};

inline TestWriterHold gwriter_hold;

inline void test_hold_writer_step(UtilFileStep step, const char* path)
{
    if (UtilFileStepHook beside = gwriter_hold.beside.load())
        beside(step, path);
    if (step != FILE_STEP_TEMP_WRITTEN)
        return;
    std::unique_lock<std::mutex> lock(gwriter_hold.mutex);
    if (gwriter_hold.released)
        return;
    gwriter_hold.held = true;
    gwriter_hold.changed.notify_all();
    gwriter_hold.changed.wait_for(lock, std::chrono::milliseconds(TEST_WRITER_HOLD_MS),
                                  [] { return gwriter_hold.released; });
}

// The next save's writer stops at its first temporary; beside, when given,
// is told of every step meanwhile and after.
inline void test_hold_writer(UtilFileStepHook beside = nullptr)
{
    {
        std::lock_guard<std::mutex> lock(gwriter_hold.mutex);
        gwriter_hold.held = false;
        gwriter_hold.released = false;
    }
    gwriter_hold.beside.store(beside);
    util_file_set_step_hook(test_hold_writer_step);
}

// Whether the writer stopped there within TEST_WRITER_HOLD_MS.
inline bool test_writer_held()
{
    std::unique_lock<std::mutex> lock(gwriter_hold.mutex);
    return gwriter_hold.changed.wait_for(lock, std::chrono::milliseconds(TEST_WRITER_HOLD_MS),
                                         [] { return gwriter_hold.held; });
}

// Lets the writer go on, and every later save's too.
inline void test_release_writer()
{
    {
        std::lock_guard<std::mutex> lock(gwriter_hold.mutex);
        gwriter_hold.released = true;
    }
    gwriter_hold.changed.notify_all();
    util_file_set_step_hook(gwriter_hold.beside.load());
}
