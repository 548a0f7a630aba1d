// Writes the fuzzer's seed corpus into the directory named by argv[1]: each
// packet of the test table as its own file, and all of them back to back.
#include "net/test_packet_cases.h"

#include <cstdio>
#include <string>
#include <vector>

static bool write_file(const std::string& path, const std::vector<u8>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<u8> stream;
    u32 written = 0;
    for (const packet_test::PacketCase& c : packet_test::packet_cases()) {
        if (!write_file(dir + "/" + c.name, c.bytes)) {
            fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), c.name.c_str());
            return 1;
        }
        stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
        written++;
    }
    if (!write_file(dir + "/all_cases_in_one_stream", stream)) {
        fprintf(stderr, "cannot write %s/all_cases_in_one_stream\n", dir.c_str());
        return 1;
    }
    printf("%u seeds and one stream in %s\n", written, dir.c_str());
    return 0;
}
