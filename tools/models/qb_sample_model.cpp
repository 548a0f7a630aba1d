// The recipe of the sample model tools/models/cube.kxm: the mesh generator's
// unit cube (24 vertices, one face's normal each, 36 indices) written as a
// model file with array 0 the positions and array 1 the normals, so that a
// new user has a model to try qb_model_info and the loader on.
//
//     qb_sample_model OUT.kxm
//
// The committed file is this program's output, byte for byte (a test writes
// it again and compares).
#include "client/qb_model_loader.h"
#include "meshgen/qb_buffgen.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void put_u32(std::vector<u8>* bytes, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        bytes->push_back((u8)(v >> (8 * i)));
}

// f32 values go out as their little-endian bit patterns.
void put_vec3s(std::vector<u8>* bytes, const std::vector<vec3>& values)
{
    for (const vec3& v : values)
        for (f32 f : {v.x, v.y, v.z}) {
            u32 bits;
            memcpy(&bits, &f, sizeof(bits));
            put_u32(bytes, bits);
        }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qb_sample_model OUT.kxm\n");
        return 2;
    }
    std::vector<vec3> positions(buffgen_cube_vertex_count()), normals(positions.size());
    std::vector<u32> indices(buffgen_cube_index_count());
    buffgen_cube_positions(-0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, positions.data(), 0);
    buffgen_cube_normals(normals.data(), 0);
    buffgen_cube_indices(indices.data(), 0, 0);

    ModelFileHeader header = {};
    header.vertex_count = (u32)positions.size();
    header.index_count = (u32)indices.size();
    header.flags[0] = 1; // array 1: the normals
    std::vector<u8> bytes;
    put_u32(&bytes, header.vertex_count);
    put_u32(&bytes, header.index_count);
    for (u32 flag : header.flags)
        put_u32(&bytes, flag);
    put_vec3s(&bytes, positions);
    put_vec3s(&bytes, normals);
    for (u32 index : indices)
        put_u32(&bytes, index);

    FILE* f = fopen(argv[1], "wb");
    bool written = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && fclose(f) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "qb_sample_model: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
