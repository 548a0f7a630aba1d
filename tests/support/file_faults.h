// Files that cannot be written, for tests that run as root (root writes into
// a read-only folder): faults for util_file_set_open_fault.
#pragma once

#include "base/qb_util.h"

#include <cerrno>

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
