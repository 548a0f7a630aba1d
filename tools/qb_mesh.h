// The mesh tool's generator tables and the helpers that their run functions
// share: typed parameters read from name=value arguments, and the mesh that
// a run hands to the OBJ writer.
//
// A generator is one table row: its name, its parameters with their
// defaults, and a run function. Each source file of the tool keeps one table
// (qb_mesh.cpp lists the tables).
#pragma once

#include "base/qb_types.h"
#include "math/qb_math.h"
#include "meshgen/qb_buffgen.h"

#include <string>
#include <utility>
#include <vector>

// The parameters of one run: the row's defaults with the command line's
// values in their place. When ranges is set (qb_mesh list), each parameter
// the run reads is noted there once with what it takes ("0..1024",
// "x,y,z", ...): the run's own reads are the one place that says it.
struct MeshArgs {
    const char* generator;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::pair<std::string, std::string>>* ranges = nullptr;
};

// How "f" lines come out of the run's index list.
enum class MeshFaces : u8 {
    Indexed,   // triangles from the index list
    Quads,     // no index list: the standard quad per 4 vertices
    Triangles, // no index list: consecutive vertex triples
};

// What a run writes: attribute arrays sized from the count functions, the
// generators' results, and whether any result differed from its count.
struct MeshOutput {
    std::vector<vec3> positions;
    std::vector<vec3> normals;   // empty: no "vn" lines
    std::vector<vec3> texcoords; // empty: no "vt" lines
    u32 texcoord_size = 2;       // 2 for "u v", 3 for "u v layer"
    std::vector<u32> indices;
    MeshFaces faces = MeshFaces::Indexed;
    u32 vertex_result = 0;
    u32 index_result = 0;
    bool mismatch = false;
};

struct MeshGenerator {
    const char* name;
    const char* params; // "name=default" separated by spaces
    void (*run)(MeshArgs* args, MeshOutput* out);
};

struct MeshGeneratorTable {
    const MeshGenerator* rows;
    u64 count;
};

// The table of the buffer generator's shapes (qb_mesh_shapes.cpp).
extern const MeshGeneratorTable MESH_SHAPE_GENERATORS;

// Ends the run with exit code 2 and the message on stderr.
[[noreturn]] void mesh_usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Typed parameters; a value that does not parse, or a count above max, is a
// usage error. A vector is "x,y,z"; lists separate their items by "/".
f32 mesh_arg_f32(MeshArgs* args, const char* name);
u32 mesh_arg_count(MeshArgs* args, const char* name, u32 max);
vec3 mesh_arg_vec3(MeshArgs* args, const char* name);
vec2 mesh_arg_vec2(MeshArgs* args, const char* name);
std::vector<f32> mesh_arg_f32_list(MeshArgs* args, const char* name);
std::vector<vec3> mesh_arg_vec3_list(MeshArgs* args, const char* name);
// Lists of items of `size` numbers each ("c0,r0,c1,r1/...").
std::vector<std::vector<f32>> mesh_arg_tuple_list(MeshArgs* args, const char* name, u32 size);
// The raw text, a file name; empty when the parameter is not given.
std::string mesh_arg_text(MeshArgs* args, const char* name);

// Sizes the arrays from the count functions; normals and texcoords only for
// the families that write them.
void mesh_reserve(MeshOutput* out, u32 vertex_count, u32 index_count);
void mesh_reserve_normals(MeshOutput* out);
void mesh_reserve_texcoords(MeshOutput* out, u32 size);
// Records a generator's result against the count it must equal.
void mesh_vertices_written(MeshOutput* out, u32 result);
void mesh_attribute_written(MeshOutput* out, u32 result);
void mesh_indices_written(MeshOutput* out, u32 result);
// For an index count that is a reserve: the result may be smaller (the list
// is cut there) but never larger.
void mesh_indices_within_reserve(MeshOutput* out, u32 result);
