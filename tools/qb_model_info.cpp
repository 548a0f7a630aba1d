// Loads NAME.kxm with the client's model loader and prints what came back:
// counts, the size of each array, the bounds of array 0 read as f32 triples,
// the range of the indices and how many point past the vertices. Exit 0 when
// arrays came back, 1 when the file was refused or unreadable.
#include "client/qb_model_loader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const STATUS[] = {"exact", "extra bytes", "refused", "unreadable"};

// The box of the triples whose three values are finite.
void print_bounds(const u8* array0, u64 vertices)
{
    f32 lo[3], hi[3];
    bool any = false;
    for (u64 v = 0; v < vertices; v++) {
        f32 p[3];
        memcpy(p, array0 + v * 12, 12);
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            continue;
        for (int k = 0; k < 3; k++) {
            lo[k] = any ? std::fmin(lo[k], p[k]) : p[k];
            hi[k] = any ? std::fmax(hi[k], p[k]) : p[k];
        }
        any = true;
    }
    if (!any) {
        printf("bounds none\n");
        return;
    }
    printf("bounds %.9g %.9g %.9g %.9g %.9g %.9g\n", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
}

void print_indices(const u32* indices, u64 count, u64 vertices)
{
    if (count == 0) {
        printf("index range none\n");
    } else {
        u32 lo = indices[0], hi = indices[0];
        for (u64 i = 1; i < count; i++) {
            lo = indices[i] < lo ? indices[i] : lo;
            hi = indices[i] > hi ? indices[i] : hi;
        }
        printf("index range %u %u\n", lo, hi);
    }
    u64 past = 0;
    for (u64 i = 0; i < count; i++)
        past += indices[i] >= vertices;
    printf("indices past vertices %llu\n", (unsigned long long)past);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qb_model_info NAME[.kxm]\n");
        return 2;
    }
    std::string name = argv[1];
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".kxm") == 0)
        name.resize(name.size() - 4);
    u64 vertices = 0, index_count = 0;
    u8* arrays[MODEL_ARRAY_COUNT];
    u32* indices = nullptr;
    const ModelLoadResult result =
        model_load(name.c_str(), &vertices, &arrays[0], &arrays[1], &arrays[2], &arrays[3], &arrays[4],
                   &arrays[5], &arrays[6], &index_count, &indices);
    printf("vertices %llu\n", (unsigned long long)vertices);
    printf("indices %llu\n", (unsigned long long)index_count);
    for (u32 k = 0; k < MODEL_ARRAY_COUNT; k++) {
        if (arrays[k])
            printf("array %u %llu\n", k, (unsigned long long)(vertices * MODEL_RECORD_SIZES[k]));
        else
            printf("array %u absent\n", k);
    }
    if (arrays[0])
        print_bounds(arrays[0], vertices);
    else
        printf("bounds none\n");
    print_indices(indices, index_count, vertices);
    printf("status %s\n", STATUS[result]);
    for (u8* a : arrays)
        free(a);
    free(indices);
    return result == MODEL_LOADED || result == MODEL_LOADED_EXTRA_BYTES ? 0 : 1;
}
