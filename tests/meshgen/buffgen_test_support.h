// Helpers of the buffer generator tests: calls into canary-guarded arrays,
// and mesh checks that do not go through the library (position weld,
// directed-edge balance, boundary loops, signed volume and facing).
#pragma once

#include "meshgen/qb_buffgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline u32 f32_bits(f32 v)
{
    u32 bits;
    memcpy(&bits, &v, sizeof(bits));
    return bits;
}

inline f32 f32_from_bits(u32 bits)
{
    f32 v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

inline bool vec3_bits_eq(vec3 a, vec3 b)
{
    return f32_bits(a.x) == f32_bits(b.x) && f32_bits(a.y) == f32_bits(b.y) && f32_bits(a.z) == f32_bits(b.z);
}

inline bool vec3_near(vec3 a, vec3 b, f32 tol)
{
    return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol;
}

#define EXPECT_VEC3_BITS(actual, ex, ey, ez) EXPECT_PRED2(vec3_bits_eq, (actual), (vec3{(ex), (ey), (ez)}))
#define EXPECT_VEC3_NEAR(actual, ex, ey, ez, tol)                                                            \
    EXPECT_PRED3(vec3_near, (actual), (vec3{(ex), (ey), (ez)}), (tol))

inline std::ostream& operator<<(std::ostream& os, const vec3& v)
{
    return os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

// ---------------------------------------------------------------------------
// Calls into canary-guarded arrays.

// The byte every slot outside the written range holds before and after.
static const u8 CANARY_BYTE = 0xA5;
static const u32 CANARY_SLOTS = 6;

enum class Layout {
    Vec2,
    Vec3,
    Vec4
};

inline size_t layout_size(Layout layout)
{
    return layout == Layout::Vec2 ? 8 : layout == Layout::Vec3 ? 12 : 16;
}

// How a generator reports what it wrote.
enum class Result {
    Count,
    FirstPlusCount
};

// One attribute generator form, writing elements of `layout` from `first`.
// A 4-float form may promise its w (the check then compares bits).
struct AttrForm {
    Layout layout;
    std::function<u32(void* out, u32 first)> write;
    std::optional<f32> w = std::nullopt;
};

// Runs one form into an array with canaries before first and after the
// expected count; checks the result and the canaries; returns x, y, z of the
// written elements (vec2 forms get z 0).
inline std::vector<vec3> run_attr(const AttrForm& form, u32 count, u32 first, Result result = Result::Count)
{
    size_t size = layout_size(form.layout);
    size_t slots = (size_t)first + count + CANARY_SLOTS;
    std::vector<u8> bytes(slots * size, CANARY_BYTE);
    u32 got = form.write(bytes.data(), first);
    EXPECT_EQ(got, result == Result::Count ? count : first + count) << "first " << first;
    for (size_t i = 0; i < (size_t)first * size; i++)
        if (bytes[i] != CANARY_BYTE) {
            ADD_FAILURE() << "written before first at byte " << i;
            break;
        }
    for (size_t i = ((size_t)first + count) * size; i < bytes.size(); i++)
        if (bytes[i] != CANARY_BYTE) {
            ADD_FAILURE() << "written past the count at byte " << i;
            break;
        }
    std::vector<vec3> xyz(count);
    for (u32 i = 0; i < count; i++) {
        const u8* e = &bytes[((size_t)first + i) * size];
        f32 c[4] = {0, 0, 0, 0};
        memcpy(c, e, size);
        xyz[i] = {c[0], c[1], form.layout == Layout::Vec2 ? 0.0f : c[2]};
        if (form.w) {
            EXPECT_EQ(f32_bits(c[3]), f32_bits(*form.w)) << "w of element " << i;
        }
    }
    return xyz;
}

// Index generators: which of base and first they take.
enum class IndexArgs {
    BaseFirst, // the common style
    BaseOnly,  // writes from out[0]
    FirstOnly, // numbers the vertices from 0; a base argument is not read
    None,      // from out[0], vertex numbers from 0
};

struct IndexForm {
    IndexArgs args = IndexArgs::BaseFirst;
    std::function<u32(u32* out, u32 base, u32 first)> write;
    // The index count is a reserve: fewer may be written, then the end marker.
    bool reserve = false;
    Result result = Result::Count;
};

static const u32 INDEX_END_MARKER = 0xFFFFFFFFu;

// Runs the index generator with canaries; returns the written indices.
inline std::vector<u32> run_indices(const IndexForm& form, u32 count, u32 base, u32 first)
{
    u32 canary;
    memset(&canary, CANARY_BYTE, sizeof(canary));
    std::vector<u32> out((size_t)first + count + CANARY_SLOTS, canary);
    u32 got = form.write(out.data(), base, first);
    u32 written = form.result == Result::FirstPlusCount ? got - first : got;
    if (form.reserve) {
        EXPECT_LE(written, count);
        if (written < count) {
            EXPECT_EQ(out[first + written], INDEX_END_MARKER) << "end marker";
        }
        written = std::min(written, count);
    } else {
        EXPECT_EQ(written, count) << "base " << base << " first " << first;
    }
    for (u32 i = 0; i < first; i++)
        EXPECT_EQ(out[i], canary) << "written before first at " << i;
    u32 end = form.reserve && written < count ? first + written + 1 : first + count;
    for (size_t i = end; i < out.size(); i++)
        EXPECT_EQ(out[i], canary) << "written past the count at " << i;
    return std::vector<u32>(out.begin() + first, out.begin() + first + written);
}

// ---------------------------------------------------------------------------
// Meshes and their checks.

struct Mesh {
    std::vector<vec3> positions;
    std::vector<vec3> normals;
    std::vector<u32> indices;
};

inline vec3 sub3(vec3 a, vec3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Double precision, so that the checks do not share the library's rounding.
struct dvec3 {
    double x, y, z;
};

inline dvec3 to_d(vec3 v)
{
    return {v.x, v.y, v.z};
}

inline dvec3 dsub(dvec3 a, dvec3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

inline dvec3 dcross(dvec3 a, dvec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline double ddot(dvec3 a, dvec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline double dlength(dvec3 a)
{
    return std::sqrt(ddot(a, a));
}

// Twice the area vector of triangle t: its direction is the side it faces.
inline dvec3 triangle_area2(const Mesh& m, size_t t)
{
    dvec3 p0 = to_d(m.positions[m.indices[3 * t]]);
    dvec3 p1 = to_d(m.positions[m.indices[3 * t + 1]]);
    dvec3 p2 = to_d(m.positions[m.indices[3 * t + 2]]);
    return dcross(dsub(p1, p0), dsub(p2, p0));
}

// One id per distinct position: positions within tol on every axis share an
// id (tol 0: equal values, -0 equal to +0).
inline std::vector<u32> weld_by_position(const std::vector<vec3>& positions, f32 tol)
{
    std::vector<u32> id(positions.size());
    std::vector<vec3> reps;
    for (size_t i = 0; i < positions.size(); i++) {
        u32 found = (u32)reps.size();
        for (u32 r = 0; r < reps.size(); r++)
            if (vec3_near(positions[i], reps[r], tol)) {
                found = r;
                break;
            }
        if (found == reps.size())
            reps.push_back(positions[i]);
        id[i] = found;
    }
    return id;
}

// The directed edges, after the weld, that their reverse does not match
// (each edge matches at most one reverse).
inline std::vector<std::pair<u32, u32>> open_edges(const Mesh& m, f32 tol = 0.0f)
{
    std::vector<u32> id = weld_by_position(m.positions, tol);
    std::map<std::pair<u32, u32>, int> balance;
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3)
        for (int e = 0; e < 3; e++) {
            u32 a = id[m.indices[t + e]], b = id[m.indices[t + (e + 1) % 3]];
            if (a == b)
                continue;
            if (a < b)
                balance[{a, b}]++;
            else
                balance[{b, a}]--;
        }
    std::vector<std::pair<u32, u32>> open;
    for (auto& [edge, n] : balance)
        for (int k = 0; k < std::abs(n); k++)
            open.push_back(n > 0 ? edge : std::make_pair(edge.second, edge.first));
    return open;
}

// Sizes of the loops that the open edges form, smallest first; -1 when they
// do not chain into loops.
inline std::vector<int> boundary_loops(const Mesh& m, f32 tol = 0.0f)
{
    std::vector<std::pair<u32, u32>> open = open_edges(m, tol);
    std::multimap<u32, u32> next;
    for (auto& e : open)
        next.insert(e);
    std::vector<int> loops;
    while (!next.empty()) {
        auto it = next.begin();
        u32 start = it->first, at = it->second;
        next.erase(it);
        int size = 1;
        while (at != start) {
            auto step = next.find(at);
            if (step == next.end())
                return {-1};
            at = step->second;
            next.erase(step);
            size++;
        }
        loops.push_back(size);
    }
    std::sort(loops.begin(), loops.end());
    return loops;
}

// The divergence theorem over the triangles: positive for a closed mesh
// wound counter-clockwise seen from outside.
inline double signed_volume(const Mesh& m)
{
    double v = 0;
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        dvec3 p0 = to_d(m.positions[m.indices[t]]);
        dvec3 p1 = to_d(m.positions[m.indices[t + 1]]);
        dvec3 p2 = to_d(m.positions[m.indices[t + 2]]);
        v += ddot(p0, dcross(p1, p2)) / 6.0;
    }
    return v;
}

// The z part of the summed area vectors: positive when a flat mesh faces +Z.
inline double facing_z(const Mesh& m)
{
    double z = 0;
    for (size_t t = 0; 3 * t + 2 < m.indices.size(); t++)
        z += triangle_area2(m, t).z;
    return z;
}

inline double total_area(const Mesh& m)
{
    double a = 0;
    for (size_t t = 0; 3 * t + 2 < m.indices.size(); t++)
        a += dlength(triangle_area2(m, t)) / 2.0;
    return a;
}

// Every directed edge matched by its reverse after the position weld.
#define EXPECT_CLOSED(mesh) EXPECT_TRUE(open_edges(mesh).empty()) << open_edges(mesh).size() << " open edges"

// Mesh from quads of four consecutive vertices in the standard pattern, for
// the families that write no index list.
inline std::vector<u32> standard_quad_indices(u32 vertex_count)
{
    std::vector<u32> idx;
    for (u32 a = 0; a + 3 < vertex_count; a += 4)
        for (u32 k : {0u, 2u, 1u, 1u, 2u, 3u})
            idx.push_back(a + k);
    return idx;
}
