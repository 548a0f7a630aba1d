// Writes the model fuzzer's seed corpus into the directory named by argv[1]:
// each crafted file of the loader's test table.
#include "client/model_test_cases.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    u32 written = 0;
    for (const model_test::ModelCase& c : model_test::model_cases()) {
        const std::string path = std::string(argv[1]) + "/" + c.name;
        FILE* f = fopen(path.c_str(), "wb");
        const bool ok = f && fwrite(c.bytes.data(), 1, c.bytes.size(), f) == c.bytes.size();
        if (!f || fclose(f) != 0 || !ok) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        written++;
    }
    printf("%u seeds in %s\n", written, argv[1]);
    return 0;
}
