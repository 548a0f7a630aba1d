// qb_mesh: writes any mesh generator's output to an OBJ file, for people and
// for independent checks.
//
//     qb_mesh list                                   generators, parameters, defaults, ranges
//     qb_mesh <generator> [name=value ...] [-o FILE] default FILE: <generator>.obj
//     qb_mesh chunk X Y Z [no_bottom=1] [-o FILE]    chunk of the seed-0 terrain
//     qb_mesh chunk padded=FILE [no_bottom=1]        5,832 raw padded chunk bytes
//     qb_mesh cloud diameter=D inner=I scale=S pos=X,Y capacity=C
//     qb_mesh poisson n=N periodic=0|1 [state=S]
//     qb_mesh delaunay (n=N [state=S] | points=FILE) periodic=0|1
//
// poisson and delaunay report their progress on stderr once a run has taken
// 2 s. Prints "vertices V indices I" from the generators' results (for the two
// families without an index list, the indices that their "f" lines stand
// for). Exit codes: 0 done, 1 "count mismatch" (a result differs from its
// count function), 2 a usage error.
#include "tools/qb_mesh.h"
#include "tools/qb_mesh_chunk.h"

#include "math/qb_rand.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every generator table of the tool.
static const MeshGeneratorTable* const MESH_TABLES[] = {
    &MESH_SHAPE_GENERATORS,
};

// The subcommands whose output is not one generator's mesh: each takes the
// arguments after its name and returns the exit code; its usage is what
// list prints for it, with how its time grows when a large run can take
// minutes (or null), so nobody starts one blind.
struct MeshSubcommand {
    const char* name;
    std::string (*usage)();
    int (*run)(int argc, char** argv);
    const char* time_growth;
};

static const MeshSubcommand MESH_SUBCOMMANDS[] = {
    {"chunk", mesh_tool_chunk_usage, mesh_tool_chunk, nullptr},
    {"cloud", mesh_tool_cloud_usage, mesh_tool_cloud, nullptr},
    {"poisson", mesh_tool_poisson_usage, mesh_tool_poisson,
     "time grows with the square of n: n=5000 takes about 11 s, n=20000 about 2 minutes"},
    {"delaunay", mesh_tool_delaunay_usage, mesh_tool_delaunay,
     "time grows with the cube of n: n=1000 takes about 6 s, n=2000 about 45 s, n=20000 about half a day"},
};

// Above this many vertices or indices a request is refused: the arrays are
// held in memory and the OBJ file grows with them.
static const u32 MESH_MAX_ELEMENTS = 1u << 24;

// Set for every generator: the random source's state before the run.
static const char* const MESH_STATE_PARAM = "state";

void mesh_usage_error(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("qb_mesh: ", stderr);
    vfprintf(stderr, format, ap);
    fputs("\nusage: qb_mesh list | qb_mesh <generator> [name=value ...] [-o FILE]\n", stderr);
    va_end(ap);
    exit(2);
}

// ---------------------------------------------------------------------------
// Parameters.

static const std::string* mesh_arg_find(MeshArgs* args, const char* name)
{
    for (auto& [key, value] : args->values)
        if (key == name)
            return &value;
    return nullptr;
}

// Notes what the parameter takes, once, when the run is listed.
static void mesh_arg_note(MeshArgs* args, const char* name, const std::string& range)
{
    if (!args->ranges)
        return;
    for (const auto& [key, value] : *args->ranges)
        if (key == name)
            return;
    args->ranges->push_back({name, range});
}

static const std::string& mesh_arg_value(MeshArgs* args, const char* name)
{
    const std::string* value = mesh_arg_find(args, name);
    if (!value)
        mesh_usage_error("%s has no parameter %s", args->generator, name);
    return *value;
}

static std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

static f32 parse_f32(const std::string& text, const char* name)
{
    char* end = nullptr;
    errno = 0;
    f32 v = strtof(text.c_str(), &end);
    if (text.empty() || *end || errno == ERANGE)
        mesh_usage_error("%s=%s is not a number", name, text.c_str());
    return v;
}

static std::vector<f32> parse_numbers(const std::string& text, const char* name, u32 size)
{
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() != size)
        mesh_usage_error("%s=%s needs %u numbers separated by ','", name, text.c_str(), size);
    std::vector<f32> numbers;
    for (const std::string& p : parts)
        numbers.push_back(parse_f32(p, name));
    return numbers;
}

f32 mesh_arg_f32(MeshArgs* args, const char* name)
{
    mesh_arg_note(args, name, "a number");
    return parse_f32(mesh_arg_value(args, name), name);
}

u32 mesh_arg_count(MeshArgs* args, const char* name, u32 max)
{
    mesh_arg_note(args, name, "0.." + std::to_string(max));
    const std::string& text = mesh_arg_value(args, name);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        mesh_usage_error("%s=%s is not a count", name, text.c_str());
    u64 v = strtoull(text.c_str(), nullptr, 10);
    if (v > max)
        mesh_usage_error("%s=%s is above %u", name, text.c_str(), max);
    return (u32)v;
}

vec3 mesh_arg_vec3(MeshArgs* args, const char* name)
{
    mesh_arg_note(args, name, "x,y,z");
    std::vector<f32> n = parse_numbers(mesh_arg_value(args, name), name, 3);
    return {n[0], n[1], n[2]};
}

vec2 mesh_arg_vec2(MeshArgs* args, const char* name)
{
    mesh_arg_note(args, name, "x,y");
    std::vector<f32> n = parse_numbers(mesh_arg_value(args, name), name, 2);
    return {n[0], n[1]};
}

std::vector<std::vector<f32>> mesh_arg_tuple_list(MeshArgs* args, const char* name, u32 size)
{
    mesh_arg_note(args, name,
                  size == 1 ? "numbers separated by /"
                            : std::to_string(size) + " numbers a,b,... each, separated by /");
    const std::string& text = mesh_arg_value(args, name);
    std::vector<std::vector<f32>> items;
    if (text.empty())
        return items;
    for (const std::string& item : split(text, '/'))
        items.push_back(parse_numbers(item, name, size));
    return items;
}

std::vector<f32> mesh_arg_f32_list(MeshArgs* args, const char* name)
{
    mesh_arg_note(args, name, "numbers separated by /");
    std::vector<f32> values;
    for (const std::vector<f32>& item : mesh_arg_tuple_list(args, name, 1))
        values.push_back(item[0]);
    return values;
}

std::vector<vec3> mesh_arg_vec3_list(MeshArgs* args, const char* name)
{
    mesh_arg_note(args, name, "x,y,z points separated by /");
    std::vector<vec3> values;
    for (const std::vector<f32>& item : mesh_arg_tuple_list(args, name, 3))
        values.push_back({item[0], item[1], item[2]});
    return values;
}

std::string mesh_arg_text(MeshArgs* args, const char* name)
{
    mesh_arg_note(args, name, "a file name, or empty for none");
    const std::string* value = mesh_arg_find(args, name);
    return value ? *value : std::string();
}

// ---------------------------------------------------------------------------
// The run's arrays and results.

void mesh_reserve(MeshOutput* out, u32 vertex_count, u32 index_count)
{
    if (vertex_count > MESH_MAX_ELEMENTS || index_count > MESH_MAX_ELEMENTS)
        mesh_usage_error("%u vertices and %u indices are too many (at most %u)", vertex_count, index_count,
                         MESH_MAX_ELEMENTS);
    out->positions.assign(vertex_count, vec3{0, 0, 0});
    out->indices.assign(index_count, 0);
}

void mesh_reserve_normals(MeshOutput* out)
{
    out->normals.assign(out->positions.size(), vec3{0, 0, 0});
}

void mesh_reserve_texcoords(MeshOutput* out, u32 size)
{
    out->texcoords.assign(out->positions.size(), vec3{0, 0, 0});
    out->texcoord_size = size;
}

void mesh_vertices_written(MeshOutput* out, u32 result)
{
    out->vertex_result = result;
    out->mismatch |= result != out->positions.size();
}

void mesh_attribute_written(MeshOutput* out, u32 result)
{
    out->mismatch |= result != out->positions.size();
}

void mesh_indices_written(MeshOutput* out, u32 result)
{
    out->index_result = result;
    out->mismatch |= result != out->indices.size();
}

void mesh_indices_within_reserve(MeshOutput* out, u32 result)
{
    out->index_result = result;
    if (result > out->indices.size())
        out->mismatch = true;
    else
        out->indices.resize(result);
}

// ---------------------------------------------------------------------------
// The OBJ file.

// One "f" corner: the vertex and, when present, its texture coordinate and
// normal (all the same 1-based number).
static void obj_corner(FILE* f, const MeshOutput& m, u32 v)
{
    bool t = !m.texcoords.empty(), n = !m.normals.empty();
    if (t && n)
        fprintf(f, " %u/%u/%u", v + 1, v + 1, v + 1);
    else if (t)
        fprintf(f, " %u/%u", v + 1, v + 1);
    else if (n)
        fprintf(f, " %u//%u", v + 1, v + 1);
    else
        fprintf(f, " %u", v + 1);
}

static void obj_triangle(FILE* f, const MeshOutput& m, u32 a, u32 b, u32 c)
{
    fputs("f", f);
    obj_corner(f, m, a);
    obj_corner(f, m, b);
    obj_corner(f, m, c);
    fputs("\n", f);
}

static bool obj_write(const char* path, const MeshOutput& m)
{
    FILE* f = fopen(path, "w");
    if (!f)
        return false;
    for (const vec3& p : m.positions)
        fprintf(f, "v %.9g %.9g %.9g\n", (double)p.x, (double)p.y, (double)p.z);
    for (const vec3& t : m.texcoords) {
        if (m.texcoord_size == 3)
            fprintf(f, "vt %.9g %.9g %.9g\n", (double)t.x, (double)t.y, (double)t.z);
        else
            fprintf(f, "vt %.9g %.9g\n", (double)t.x, (double)t.y);
    }
    for (const vec3& n : m.normals)
        fprintf(f, "vn %.9g %.9g %.9g\n", (double)n.x, (double)n.y, (double)n.z);
    u32 count = (u32)m.positions.size();
    switch (m.faces) {
    case MeshFaces::Indexed:
        for (size_t i = 0; i + 2 < m.indices.size(); i += 3)
            obj_triangle(f, m, m.indices[i], m.indices[i + 1], m.indices[i + 2]);
        break;
    case MeshFaces::Quads:
        for (u32 a = 0; a + 3 < count; a += 4) {
            obj_triangle(f, m, a, a + 2, a + 1);
            obj_triangle(f, m, a + 1, a + 2, a + 3);
        }
        break;
    case MeshFaces::Triangles:
        for (u32 a = 0; a + 2 < count; a += 3)
            obj_triangle(f, m, a, a + 1, a + 2);
        break;
    }
    bool ok = !ferror(f);
    return fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------------------
// The command line.

static const MeshGenerator* mesh_find_generator(const char* name)
{
    for (const MeshGeneratorTable* table : MESH_TABLES)
        for (u64 i = 0; i < table->count; i++)
            if (strcmp(table->rows[i].name, name) == 0)
                return &table->rows[i];
    return nullptr;
}

static MeshArgs mesh_default_args(const MeshGenerator* g);

// One line per generator: each parameter with its default and what it takes,
// as the generator's run reads it (the run is made with the defaults, its
// mesh thrown away). Then the generators with arguments of their own.
static void mesh_list()
{
    printf("# qb_mesh GENERATOR [name=value ...] [-o FILE], every one also taking state=0..4294967295,\n"
           "# the random source's state before the run\n");
    for (const MeshGeneratorTable* table : MESH_TABLES)
        for (u64 i = 0; i < table->count; i++) {
            const MeshGenerator* g = &table->rows[i];
            std::vector<std::pair<std::string, std::string>> ranges;
            MeshArgs args = mesh_default_args(g);
            args.ranges = &ranges;
            MeshOutput unused;
            g->run(&args, &unused);
            printf("%s", g->name);
            for (const auto& [name, value] : args.values) {
                if (name == MESH_STATE_PARAM)
                    continue;
                const char* range = "not read";
                for (const auto& [key, text] : ranges)
                    if (key == name)
                        range = text.c_str();
                printf(" %s=%s (%s)", name.c_str(), value.c_str(), range);
            }
            printf("\n");
        }
    printf("# generators with arguments of their own\n");
    for (const MeshSubcommand& sub : MESH_SUBCOMMANDS) {
        printf("%s %s", sub.name, sub.usage().c_str());
        if (sub.time_growth)
            printf("; %s", sub.time_growth);
        printf("\n");
    }
}

// The row's defaults.
static MeshArgs mesh_default_args(const MeshGenerator* g)
{
    MeshArgs args = {g->name, {}};
    for (const std::string& param : split(g->params, ' ')) {
        size_t eq = param.find('=');
        if (!param.empty())
            args.values.push_back({param.substr(0, eq), eq == std::string::npos ? "" : param.substr(eq + 1)});
    }
    args.values.push_back({MESH_STATE_PARAM, ""});
    return args;
}

// The row's defaults, then the command line's name=value pairs over them.
static MeshArgs mesh_parse_args(const MeshGenerator* g, int argc, char** argv, std::string* out_path)
{
    MeshArgs args = mesh_default_args(g);
    *out_path = std::string(g->name) + ".obj";
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-o") {
            if (i + 1 >= argc)
                mesh_usage_error("-o needs a file name");
            *out_path = argv[++i];
            continue;
        }
        size_t eq = arg.find('=');
        if (eq == std::string::npos)
            mesh_usage_error("%s is not name=value", arg.c_str());
        std::string name = arg.substr(0, eq);
        bool known = false;
        for (auto& [key, value] : args.values)
            if (key == name) {
                value = arg.substr(eq + 1);
                known = true;
            }
        if (!known)
            mesh_usage_error("%s has no parameter %s", g->name, name.c_str());
    }
    return args;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        mesh_usage_error("no generator given");
    if (strcmp(argv[1], "list") == 0) {
        if (argc != 2)
            mesh_usage_error("list takes no arguments");
        mesh_list();
        return 0;
    }
    for (const MeshSubcommand& sub : MESH_SUBCOMMANDS)
        if (strcmp(argv[1], sub.name) == 0)
            return sub.run(argc - 2, argv + 2);
    const MeshGenerator* g = mesh_find_generator(argv[1]);
    if (!g)
        mesh_usage_error("no generator %s (qb_mesh list names them)", argv[1]);
    std::string path;
    MeshArgs args = mesh_parse_args(g, argc, argv, &path);
    if (!mesh_arg_text(&args, MESH_STATE_PARAM).empty())
        rand15_set_state(mesh_arg_count(&args, MESH_STATE_PARAM, 0xFFFFFFFFu));
    MeshOutput out;
    g->run(&args, &out);
    if (!obj_write(path.c_str(), out)) {
        fprintf(stderr, "qb_mesh: cannot write %s\n", path.c_str());
        return 2;
    }
    printf("vertices %u indices %u\n", out.vertex_result, out.index_result);
    if (out.mismatch) {
        printf("count mismatch\n");
        return 1;
    }
    return 0;
}
