// A fresh folder with an empty "save0" as the working directory while the
// record lives, removed after: where a benchmark's server saves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// Every entry under a folder by its path inside it: a file with its bytes, a
// folder as "<path>/" with nothing. Two equal snapshots show a folder left
// byte for byte as it was, names and all. Read by whoever calls it (root
// reads files of any mode).
inline std::map<std::string, std::string> folder_snapshot(const std::string& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory()) {
            entries[name + "/"] = "";
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        entries[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return entries;
}
