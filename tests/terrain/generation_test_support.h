// Helpers shared by the terrain generation tests: a seeded generator on the
// heap (ProcgenMan is large), and output capture to count error lines.
#pragma once

#include "terrain/qb_server_procgen_man.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

struct SeededGenerator {
    std::unique_ptr<ProcgenMan> pm;

    explicit SeededGenerator(u64 seed) : pm(new ProcgenMan{})
    {
        procgen_man_init(pm.get());
        procgen_man_seed(pm.get(), seed);
    }
    ~SeededGenerator()
    {
        procgen_man_free(pm.get());
    }
    SeededGenerator(const SeededGenerator&) = delete;
    SeededGenerator& operator=(const SeededGenerator&) = delete;

    ProcgenMan* get() const
    {
        return pm.get();
    }
};

inline u64 count_occurrences(const std::string& text, const std::string& needle)
{
    u64 n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}
