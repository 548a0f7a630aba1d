// Writes the save fuzzer's seed corpus into the directory named by argv[1]:
// every fixture payload of the save tests as a packed file and as a raw one,
// and a commit record as a save writes it and as older builds did.
#include "base/qb_util.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
#include "save/save_fixture_files.h"

#include <cstdio>
#include <string>
#include <vector>

static bool write_file(const std::string& path, const u8* bytes, u64 n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

static std::vector<u8> raw_file(const std::vector<u8>& payload)
{
    SaveBytes b;
    b.u64v(payload.size()).u64v(0).append(payload);
    return b.bytes;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    SaveBuffer packed = {};
    u32 written = 0;
    for (const save_fixture::File& f : save_fixture::files()) {
        u64 size = save_file_pack(f.payload.data(), f.payload.size(), &packed, SAVE_LINE_COMPRESS_WORLD);
        std::vector<u8> raw = raw_file(f.payload);
        if (!write_file(dir + "/" + f.name, packed.bytes, size) ||
            !write_file(dir + "/" + f.name + "_raw", raw.data(), raw.size())) {
            fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), f.name.c_str());
            return 1;
        }
        written += 2;
    }
    save_buffer_free(&packed);
    // A record as this build writes it, and the two forms of older builds:
    // names closed by an end line, and names alone.
    const u8 world_bytes[] = {1, 2, 3};
    DynArray<SaveCommitFile> files = {};
    dyn_array_reserve(&files, 2);
    dyn_array_append(
        &files, SaveCommitFile{util_format("%s", "region_-1_0.chunks"), 0, save_commit_checksum(nullptr, 0)});
    dyn_array_append(&files, SaveCommitFile{util_format("%s", SAVE_WORLD_NAME), sizeof(world_bytes),
                                            save_commit_checksum(world_bytes, sizeof(world_bytes))});
    u64 n = 0;
    char* record = save_commit_record_text(&files, &n);
    const std::string older_names = "region_-1_0.chunks\nregion_0_0.content\nmirbo.world\n";
    char* older_end = util_format("end 3 %016llx\n", (unsigned long long)save_commit_checksum(
                                                         (const u8*)older_names.data(), older_names.size()));
    const std::string older_closed = older_names + older_end;
    free(older_end);
    bool ok =
        write_file(dir + "/commit_record", (const u8*)record, n) &&
        write_file(dir + "/commit_record_older_build", (const u8*)older_names.data(), older_names.size()) &&
        write_file(dir + "/commit_record_older_build_closed", (const u8*)older_closed.data(),
                   older_closed.size());
    free(record);
    save_commit_files_free(&files);
    if (!ok) {
        fprintf(stderr, "cannot write %s/commit_record\n", dir.c_str());
        return 1;
    }
    written += 3;
    printf("%u seeds in %s\n", written, dir.c_str());
    return 0;
}
