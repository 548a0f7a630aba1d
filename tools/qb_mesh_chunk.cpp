// Subcommands of the mesh tool for the chunk mesher, the cloud ring and the
// scatter generators. Geometry goes out as OBJ text; a summary line closes
// the run.
#include "tools/qb_mesh_chunk.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qb_timer.h"
#include "base/qb_util.h"
#include "math/qb_rand.h"
#include "meshgen/qb_buffgen.h"
#include "meshgen/qb_buffgen_chunk.h"
#include "meshgen/qb_buffgen_cloud.h"
#include "meshgen/qb_buffgen_scatter.h"
#include "noise/qb_noise.h"
#include "tools/qb_mesh_progress.h"
#include "tools/qb_mesh_terrain.h"
#include "voxel/qb_voxel_types.h"

namespace {

// The mesher is given this count, and the bucket vectors, their counts and the translucent array
// in mesh_tool_chunk are all sized from it, so they must change together.
const u32 BUCKETS = 26;
// Caps both n= and the points read from a file.
const u32 SCATTER_POINTS_MAX = 20000;
// 1u << 26 is 67,108,864 words of four bytes, so the largest accepted capacity allocates 256 MiB
// in mesh_tool_cloud before any face is made.
const u64 CLOUD_CAPACITY_MAX = 1u << 26;

// Returns the exit code instead of exiting, unlike mesh_usage_error, so that the caller's vectors
// and ObjOut are destroyed on the way out.
int refuse(const char* what)
{
    fprintf(stderr, "qb_mesh: %s\n", what);
    return 2;
}

// Arguments that cannot be used: the subcommand's whole usage.
int refuse_usage(const char* subcommand, const std::string& usage)
{
    fprintf(stderr, "qb_mesh: %s takes %s\n", subcommand, usage.c_str());
    return 2;
}

// The usage texts build their limits here from the same constants that the parsers check, so the
// two cannot drift apart.
std::string range(long lo, long hi)
{
    return std::to_string(lo) + ".." + std::to_string(hi);
}

const char* const STATE_USAGE = "[state=0..4294967295 (the random source's state before the run)]";

// The value of key=value among the arguments, or null.
const char* arg_value(int argc, char** argv, const char* key)
{
    size_t n = strlen(key);
    for (int i = 0; i < argc; ++i) {
        // The '=' must follow the key directly, so key "n" skips "no_bottom=1" and matches "n=50".
        // The first match wins.
        if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=')
            return argv[i] + n + 1;
    }
    return nullptr;
}

bool parse_long(const char* text, long lo, long hi, long* out)
{
    // A null text counts as malformed, so the result of arg_value can be passed straight in and a
    // missing required argument is refused like a bad one.
    if (!text || !*text)
        return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // Trailing text such as "12x" leaves end short of the terminator. On overflow strtol returns
    // LONG_MIN or LONG_MAX, which fails the range test when lo and hi lie strictly inside those
    // limits.
    if (*end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// An optional key=value integer: the fallback when absent, false when present
// but malformed or out of range.
bool optional_long(int argc, char** argv, const char* key, long lo, long hi, long fallback, long* out)
{
    const char* v = arg_value(argc, argv, key);
    if (!v) {
        *out = fallback;
        // The fallback is not checked against lo and hi, so a caller can pass a value outside them
        // to learn that the argument was absent, as scatter_args does with -1.
        return true;
    }
    return parse_long(v, lo, hi, out);
}

// Where OBJ text goes: the -o file, or <subcommand>.obj as for the
// generators; the summary line goes to stdout.
struct ObjOut {
    FILE* f = nullptr;
    // The "v" lines put_face_quad has written so far, which is the base for its next "f" line. The
    // scatter subcommands write to f directly and leave it at 0.
    u32 vertices = 0;
    // The subcommands have no fclose of their own and rely on this for each return after
    // open_output.
    ~ObjOut()
    {
        if (f)
            fclose(f);
    }
};

// Callers open the output only after their arguments have passed and the geometry input is at
// hand, since "wb" empties an existing file. Without a break in the loop the last -o wins.
bool open_output(int argc, char** argv, const char* subcommand, ObjOut* out)
{
    std::string path = std::string(subcommand) + ".obj";
    for (int i = 0; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-o") == 0)
            path = argv[i + 1];
    }
    out->f = fopen(path.c_str(), "wb");
    return out->f != nullptr;
}

// One quad: face f of the face cube of the box, corners in the face's
// order 0, 2, 3, 1 (counter-clockwise from outside).
void put_face_quad(ObjOut* out, u32 word, u32 f, f32 x, f32 y, f32 z0, f32 z1)
{
    // Six faces of four corners: face f occupies cube[4 * f] to cube[4 * f + 3].
    vec3 cube[24];
    buffgen_cube_positions(x, x + 1.0f, y, y + 1.0f, z0, z1, cube, 0);
    // OBJ readers skip '#' lines; this one lets a quad be matched to the packed word it came from.
    fprintf(out->f, "# 0x%08X\n", word);
    // The cube's corners are stored in strip order, so walking them 0, 1, 2, 3 would cross the
    // quad. For f = 2 this visits cube[8], cube[10], cube[11] and cube[9].
    const u32 order[4] = {0, 2, 3, 1};
    for (u32 k : order) {
        vec3 p = cube[4 * f + k];
        fprintf(out->f, "v %.9g %.9g %.9g\n", p.x, p.y, p.z);
    }
    // OBJ numbers vertices from 1 across the whole file, groups included. The second quad starts
    // with v = 4 and writes "f 5 6 7 8"; no vertex is shared between quads.
    u32 v = out->vertices;
    fprintf(out->f, "f %u %u %u %u\n", v + 1, v + 2, v + 3, v + 4);
    out->vertices += 4;
}

void put_chunk_group(ObjOut* out, const char* name, const u32* words, u32 n)
{
    fprintf(out->f, "g %s\n", name);
    for (u32 i = 0; i < n; ++i) {
        u32 w = words[i];
        // x, y and z are four bits each from the top of the word, and the face is the three bits
        // from bit 17. 0x3A540000 gives x = 3, y = 10, z = 5 and face 2.
        f32 x = (f32)(w >> 28), y = (f32)(w >> 24 & 15), z = (f32)(w >> 20 & 15);
        put_face_quad(out, w, w >> 17 & 7, x, y, z, z + 1.0f);
    }
}

// The seed-0 terrain around chunk (x, y, z).
bool terrain_padded(ChunkPos pos, u8* padded)
{
    MeshTerrain terrain;
    mesh_terrain_init(&terrain);
    // The returned pointer is reduced to a bool before the terrain is freed; the voxels themselves
    // go into the caller's padded array.
    bool exists = mesh_terrain_padded_chunk(&terrain.cg, pos, padded) != nullptr;
    mesh_terrain_free(&terrain);
    return exists;
}

} // namespace

std::string mesh_tool_chunk_usage()
{
    return "X Y Z [no_bottom=0|1] [-o FILE]: the seed-0 terrain's chunk at column X, Y (each " +
           range(CHUNK_XY_MIN, CHUNK_XY_MAX) + ") and level Z (" + range(0, CHUNK_LEVELS - 1) +
           "); or padded=FILE [no_bottom=0|1] [-o FILE]: a raw padded chunk of " +
           std::to_string(PADDED_CHUNK_BYTES) + " bytes";
}

// Gets a padded chunk from a file or the terrain, meshes it, and writes the opaque and then the
// translucent faces as two groups.
int mesh_tool_chunk(int argc, char** argv)
{
    std::vector<u8> padded(PADDED_CHUNK_BYTES, 0);
    // When padded= is given it decides the source and X Y Z are not looked at.
    const char* file = arg_value(argc, argv, "padded");
    if (file) {
        u8* bytes = nullptr;
        u64 size = 0;
        if (!util_file_read(file, &bytes, &size))
            return refuse("cannot read the padded chunk file");
        // The size is compared before the copy, because memcpy takes exactly PADDED_CHUNK_BYTES
        // from the buffer.
        bool whole = size == PADDED_CHUNK_BYTES;
        if (whole)
            memcpy(padded.data(), bytes, PADDED_CHUNK_BYTES);
        // The file buffer is the caller's to free, and this comes before the size refusal so both
        // outcomes release it.
        free(bytes);
        if (!whole)
            return refuse_usage("chunk", mesh_tool_chunk_usage());
    } else {
        long x, y, z;
        // The coordinates must be the first three arguments. The argc test stands first so that
        // argv[0] to argv[2] are read only when they exist.
        if (argc < 3 || !parse_long(argv[0], CHUNK_XY_MIN, CHUNK_XY_MAX, &x) ||
            !parse_long(argv[1], CHUNK_XY_MIN, CHUNK_XY_MAX, &y) ||
            !parse_long(argv[2], 0, CHUNK_LEVELS - 1, &z))
            return refuse_usage("chunk", mesh_tool_chunk_usage());
        if (!terrain_padded({(i16)x, (i16)y, (i16)z}, padded.data()))
            return refuse("no such chunk");
    }
    long no_bottom;
    if (!optional_long(argc, argv, "no_bottom", 0, 1, 0, &no_bottom))
        return refuse_usage("chunk", mesh_tool_chunk_usage());
    ObjOut out;
    if (!open_output(argc, argv, "chunk", &out))
        return refuse("cannot open the output file");
    voxel_types_init();
    // Each known voxel type's entry holds its own index, so a texture number tells the type and
    // face: type 3, face 2 is 20. Values from VOXEL_COUNT up get 0.
    std::vector<u16> textures(FACE_TEXTURE_TABLE_SIZE);
    for (u32 v = 0; v < 256; ++v) {
        for (u32 f = 0; f < 6; ++f)
            textures[v * 6 + f] = v < VOXEL_COUNT ? (u16)(v * 6 + f) : 0;
    }
    // Each bucket has room for CHUNK_FACES_MAX words, and translucent below has room for all the
    // buckets full at once.
    std::vector<std::vector<u32>> bucket_words(BUCKETS, std::vector<u32>(CHUNK_FACES_MAX));
    std::vector<u32*> buckets;
    // These pointers go into the inner vectors, which must not be resized until the mesher has
    // run.
    for (std::vector<u32>& b : bucket_words)
        buckets.push_back(b.data());
    std::vector<u32> counts(BUCKETS), opaque(CHUNK_FACES_MAX), translucent(CHUNK_FACES_MAX * BUCKETS);
    u32 n_opaque = 0, n_translucent = 0;
    auto mesh = no_bottom ? buffgen_chunk_faces_no_bottom : buffgen_chunk_faces;
    mesh(padded.data(), textures.data(), opaque.data(), buckets.data(), counts.data(), translucent.data(),
         BUCKETS, &n_opaque, &n_translucent);
    // Only the opaque and translucent lists are written; the buckets and their counts serve the
    // mesher call alone.
    put_chunk_group(&out, "opaque", opaque.data(), n_opaque);
    put_chunk_group(&out, "translucent", translucent.data(), n_translucent);
    printf("opaque %u translucent %u\n", n_opaque, n_translucent);
    return 0;
}

std::string mesh_tool_cloud_usage()
{
    return "diameter=" + range(0, CLOUD_RING_DIAMETER_MAX) +
           " inner=0..diameter scale=" + range(INT16_MIN, INT16_MAX) +
           " (not 0) pos=X,Y (32-bit integers) capacity=" +
           range((long)CLOUD_CELL_ROOM, (long)CLOUD_CAPACITY_MAX) +
           " (words) [-o FILE]: a cloud ring's faces";
}

int mesh_tool_cloud(int argc, char** argv)
{
    long diameter, inner, scale, capacity;
    // The order matters: diameter is parsed first because it is the upper limit for inner, so
    // diameter=4 inner=5 is refused. Scale needs its own zero test, as 0 lies inside the 16-bit
    // range.
    if (!parse_long(arg_value(argc, argv, "diameter"), 0, CLOUD_RING_DIAMETER_MAX, &diameter) ||
        !parse_long(arg_value(argc, argv, "inner"), 0, diameter, &inner) ||
        !parse_long(arg_value(argc, argv, "scale"), INT16_MIN, INT16_MAX, &scale) || scale == 0 ||
        !parse_long(arg_value(argc, argv, "capacity"), CLOUD_CELL_ROOM, CLOUD_CAPACITY_MAX, &capacity))
        return refuse_usage("cloud", mesh_tool_cloud_usage());
    const char* pos_text = arg_value(argc, argv, "pos");
    i32 pos[2];
    long px, py;
    // A missing pos becomes an empty string, which has no comma and is refused by the same test.
    // "5,-3" splits into 5 and -3, while "1,2,3" fails because "2,3" is not an integer.
    std::string pos_copy = pos_text ? pos_text : "";
    size_t comma = pos_copy.find(',');
    if (comma == std::string::npos ||
        !parse_long(pos_copy.substr(0, comma).c_str(), INT32_MIN, INT32_MAX, &px) ||
        !parse_long(pos_copy.substr(comma + 1).c_str(), INT32_MIN, INT32_MAX, &py))
        return refuse_usage("cloud", mesh_tool_cloud_usage());
    pos[0] = (i32)px;
    pos[1] = (i32)py;
    std::vector<u32> words((u64)capacity);
    u32 count = 0;
    buffgen_cloud_ring_faces(SIMPLEX_REFERENCE_PERM, pos, (i16)scale, (i16)diameter, (i16)inner,
                             (u64)capacity, words.data(), &count);
    ObjOut out;
    if (!open_output(argc, argv, "cloud", &out))
        return refuse("cannot open the output file");
    for (u32 k = 0; k < count; ++k) {
        u32 w = words[k];
        // The flag lifts the face's unit box from z 0..1 to z 1..2. Positions stay in cells; scale
        // is not applied to the written geometry.
        f32 z0 = (w & CLOUD_FACE_UPPER) ? 1.0f : 0.0f;
        put_face_quad(&out, w, w & 7, (f32)(w >> CLOUD_FACE_I_SHIFT), (f32)(w >> CLOUD_FACE_J_SHIFT & 0x1FFF),
                      z0, z0 + 1.0f);
    }
    printf("faces %u\n", count);
    return 0;
}

namespace {

// Besides parsing, this seeds the random source, so it has to run before buffgen_poisson_points. A
// null n means the points come from a file and no count is wanted.
bool scatter_args(int argc, char** argv, long* n, long* periodic)
{
    long state;
    // -1 cannot be typed as a valid state, so it marks "not given" and the random source keeps its
    // current state.
    if (!optional_long(argc, argv, "state", 0, UINT32_MAX, -1, &state))
        return false;
    if (state >= 0)
        rand15_set_state((u32)state);
    if (!optional_long(argc, argv, "periodic", 0, 1, 0, periodic))
        return false;
    return n == nullptr || parse_long(arg_value(argc, argv, "n"), 0, SCATTER_POINTS_MAX, n);
}

// Points from "x y" lines (hex floats accepted), each finite and, for a
// periodic set, inside the unit square the wrapping assumes.
bool read_points(const char* path, long periodic, std::vector<vec2>* points)
{
    u8* bytes = nullptr;
    u64 size = 0;
    if (!util_file_read(path, &bytes, &size))
        return false;
    bool ok = true;
    char* cursor = (char*)bytes;
    // strtof skips any white space, newlines included, so the pairs need not be one to a line. The
    // scan relies on a zero byte after the file's last byte.
    while (ok) {
        char* end = nullptr;
        f32 x = strtof(cursor, &end);
        // No further number ends the loop with ok still true; the loop after this one then decides
        // whether the leftover text is acceptable. An empty file is therefore a valid set of no
        // points.
        if (end == cursor)
            break;
        cursor = end;
        f32 y = strtof(cursor, &end);
        // A lone x fails here because y consumes nothing. The finite tests are needed since strtof
        // accepts "nan" and "inf", and the size test refuses the point after the 20,000th.
        ok = end != cursor && std::isfinite(x) && std::isfinite(y) && points->size() < SCATTER_POINTS_MAX;
        if (ok && periodic)
            ok = x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f;
        cursor = end;
        // A rejected pair is added too, but ok then ends the loop and the caller drops the whole
        // set.
        points->push_back({x, y});
    }
    // Only white space may remain, so "0.5 0.5 abc" is refused instead of being read as one point.
    while (ok && *cursor) {
        ok = *cursor == ' ' || *cursor == '\t' || *cursor == '\n' || *cursor == '\r';
        ++cursor;
    }
    free(bytes);
    return ok;
}

} // namespace

std::string mesh_tool_poisson_usage()
{
    return "n=" + range(0, SCATTER_POINTS_MAX) + " [periodic=0|1] " + STATE_USAGE +
           " [-o FILE]: a Poisson-disc point set in the unit square";
}

int mesh_tool_poisson(int argc, char** argv)
{
    long n, periodic;
    if (!scatter_args(argc, argv, &n, &periodic))
        return refuse_usage("poisson", mesh_tool_poisson_usage());
    std::vector<vec2> points(buffgen_scatter_vertex_count((u32)n));
    MeshProgress progress;
    mesh_progress_init(&progress, "poisson", "placed", time_seconds());
    ScatterProgress reporter = mesh_progress_reporter(&progress);
    // The returned count, not the vector's size, says how many leading entries of points get
    // written.
    u32 count = buffgen_poisson_points((u32)n, (i32)periodic, points.data(), 0, &reporter);
    ObjOut out;
    if (!open_output(argc, argv, "poisson", &out))
        return refuse("cannot open the output file");
    for (u32 i = 0; i < count; ++i)
        fprintf(out.f, "v %.9g %.9g 0\n", points[i].x, points[i].y);
    printf("points %u\n", count);
    return 0;
}

std::string mesh_tool_delaunay_usage()
{
    return "(n=" + range(0, SCATTER_POINTS_MAX) + " " + STATE_USAGE +
           " | points=FILE) [periodic=0|1] [-o FILE]: " +
           "the triangulation of a Poisson-disc set, or of FILE's \"x y\" lines (finite, in 0..1 when "
           "periodic, " +
           "at most " + std::to_string(SCATTER_POINTS_MAX) + ")";
}

int mesh_tool_delaunay(int argc, char** argv)
{
    long periodic;
    std::vector<vec2> points;
    MeshProgress progress;
    // One progress record and one reporter serve both stages, placing and triangulating, so they
    // share a start time.
    mesh_progress_init(&progress, "delaunay", "placed", time_seconds());
    ScatterProgress reporter = mesh_progress_reporter(&progress);
    const char* file = arg_value(argc, argv, "points");
    if (file) {
        if (!scatter_args(argc, argv, nullptr, &periodic) || !read_points(file, periodic, &points))
            return refuse_usage("delaunay", mesh_tool_delaunay_usage());
    } else {
        long n;
        if (!scatter_args(argc, argv, &n, &periodic))
            return refuse_usage("delaunay", mesh_tool_delaunay_usage());
        points.resize(buffgen_scatter_vertex_count((u32)n));
        // The vector is first sized to the generator's room, then cut to the points it reports, so
        // that the triangulation and the "v" lines see no unused entries.
        points.resize(buffgen_poisson_points((u32)n, (i32)periodic, points.data(), 0, &reporter));
    }
    u32 count = (u32)points.size();
    std::vector<u32> indices(buffgen_scatter_index_count(count));
    // Changed between the two stages so that progress lines name the work now running.
    progress.verb = "inserted";
    u32 n_indices =
        buffgen_delaunay_indices(count, (u32)periodic, points.data(), indices.data(), 0, 0, &reporter);
    ObjOut out;
    if (!open_output(argc, argv, "delaunay", &out))
        return refuse("cannot open the output file");
    // Every point is written, in index order, which is what makes index + 1 the right OBJ number
    // below.
    for (const vec2& p : points)
        fprintf(out.f, "v %.9g %.9g 0\n", p.x, p.y);
    // Writing the test as i + 2 < n_indices keeps it right for 0 indices, where n_indices - 2
    // would wrap around. Indices 0, 1, 2 come out as "f 1 2 3".
    for (u32 i = 0; i + 2 < n_indices; i += 3)
        fprintf(out.f, "f %u %u %u\n", indices[i] + 1, indices[i + 1] + 1, indices[i + 2] + 1);
    printf("points %u indices %u\n", count, n_indices);
    return 0;
}
