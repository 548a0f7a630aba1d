// A fresh folder with an empty "save0" as the working directory while the
// record lives, removed after: where a benchmark's server saves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

struct SaveFolder {
    std::filesystem::path old;
    std::string dir;
    SaveFolder()
    {
        char templ[] = "/tmp/qb_bench_save_XXXXXX";
        if (!mkdtemp(templ))
            abort();
        dir = templ;
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        std::filesystem::create_directory("save0");
    }
    ~SaveFolder()
    {
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
    SaveFolder(const SaveFolder&) = delete;
    SaveFolder& operator=(const SaveFolder&) = delete;
};
