// The buffer generator's array utilities: orientation, scale and translate,
// repeats, gather, compaction, de-indexing, flat normals, weld and the small
// index helpers.
#include "meshgen/qb_buffgen.h"

#include "base/qb_util.h"
#include "math/qb_math_vec.h"
#include "meshgen/qb_buffgen_internal.h"

#include <cstdlib>
#include <cstring>

// The fixed lines under which the orientation messages have always been
// reported; log readers match on them.
static const int BUFFGEN_LINE_BAD_TERM = 20;
static const int BUFFGEN_LINE_TRAILING_VEC3 = 42;
static const int BUFFGEN_LINE_TRAILING_VEC4 = 69;

// The component a bad orientation term names: far enough out to show up.
static const f32 BUFFGEN_BAD_AXIS_VALUE = 10000000.0f;
// Slot 3 of the input array in orientation_apply, just past x, y and z.
static const i32 BUFFGEN_BAD_AXIS = 3;

// Ends the process on overflow or failure, so callers need no null test. The block may move, so
// they must replace their old pointer with the result.
void* buffgen_realloc(void* p, size_t count, size_t size)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        exit(1);
    // A zero-byte realloc may free the block and return null, which would look like a failure;
    // asking for one element's size avoids that.
    void* block = realloc(p, bytes ? bytes : size);
    if (!block)
        exit(1);
    return block;
}

i32 buffgen_axis_index(char c)
{
    switch (c) {
    case 'x':
        return 0;
    case 'y':
        return 1;
    case 'z':
        return 2;
    default:
        UTIL_ERROR_AT("qb_buffgen", BUFFGEN_LINE_BAD_TERM, "problematic orientation");
        return -1;
    }
}

// Output component i takes input component axis[i] (BUFFGEN_BAD_AXIS: the
// constant), negated when negate[i] is set.
struct Orientation {
    i32 axis[3];
    bool negate[3];
};

static bool orientation_is_identity(const char* orient)
{
    return !orient || strcmp(orient, "xyz") == 0;
}

// "zxy" gives axes 2, 0, 1. "-zx" gives 2 (negated), 0 and then, at the NUL, a report and the
// constant's slot 3.
static Orientation orientation_parse(const char* orient, int trailing_line)
{
    Orientation o = {};
    const char* p = orient;
    for (int term = 0; term < 3; term++) {
        o.negate[term] = *p == '-';
        if (o.negate[term])
            p++;
        // A string that ends early reports its missing letter like a bad one
        // and stays on the NUL for the remaining terms.
        i32 axis = buffgen_axis_index(*p);
        if (*p)
            p++;
        o.axis[term] = axis < 0 ? BUFFGEN_BAD_AXIS : axis;
    }
    if (*p)
        UTIL_ERROR_AT("qb_buffgen", trailing_line, "problematic orientation");
    return o;
}

static void orientation_apply(const Orientation& o, f32* xyz)
{
    // The input is copied first because a permutation would otherwise read components already
    // overwritten: "yxz" must turn (1, 2, 3) into (2, 1, 3), not (2, 2, 3).
    f32 in[4] = {xyz[0], xyz[1], xyz[2], BUFFGEN_BAD_AXIS_VALUE};
    for (int i = 0; i < 3; i++)
        xyz[i] = o.negate[i] ? -in[o.axis[i]] : in[o.axis[i]];
}

void buffgen_orient_vec3(vec3* a, u64 n, const char* orient)
{
    if (orientation_is_identity(orient))
        return;
    Orientation o = orientation_parse(orient, BUFFGEN_LINE_TRAILING_VEC3);
    for (u64 i = 0; i < n; i++)
        orientation_apply(o, &a[i].x);
}

void buffgen_orient_vec4(vec4* a, u64 n, const char* orient)
{
    if (orientation_is_identity(orient))
        return;
    Orientation o = orientation_parse(orient, BUFFGEN_LINE_TRAILING_VEC4);
    for (u64 i = 0; i < n; i++)
        orientation_apply(o, &a[i].x);
}

// Written as a negated equality so that a NaN component counts as different.
static bool vec3_is_exactly(const vec3* v, f32 value)
{
    return v->x == value && v->y == value && v->z == value;
}

void buffgen_scale_vec3(vec3* a, u64 n, const vec3* s)
{
    if (!s || vec3_is_exactly(s, 1.0f))
        return;
    for (u64 i = 0; i < n; i++)
        vec3_set(&a[i], a[i].x * s->x, a[i].y * s->y, a[i].z * s->z);
}

void buffgen_scale_vec4(vec4* a, u64 n, const vec3* s)
{
    if (!s || vec3_is_exactly(s, 1.0f))
        return;
    for (u64 i = 0; i < n; i++)
        vec4_set(&a[i], a[i].x * s->x, a[i].y * s->y, a[i].z * s->z, a[i].w);
}

void buffgen_translate_vec3(vec3* a, u64 n, const vec3* t)
{
    if (!t || vec3_is_exactly(t, 0.0f))
        return;
    for (u64 i = 0; i < n; i++)
        vec3_add(&a[i], a[i], *t);
}

void buffgen_translate_vec4(vec4* a, u64 n, const vec3* t)
{
    if (!t || vec3_is_exactly(t, 0.0f))
        return;
    // Adding 0 turns a w of -0 into +0; the early return above spares it for an identity
    // translation.
    for (u64 i = 0; i < n; i++)
        vec4_set(&a[i], a[i].x + t->x, a[i].y + t->y, a[i].z + t->z, a[i].w + 0.0f);
}

// The end is computed in 64 bits, so a range reaching past 2^32 does not wrap to a small end and
// skip the loop. Unlike the whole-array forms, the range forms need a non-null vector.
void buffgen_translate_range(u32 first, u32 count, const vec3* t, vec3* a)
{
    for (u64 i = first; i < (u64)first + count; i++)
        vec3_add(&a[i], a[i], *t);
}

void buffgen_scale_range(u32 first, u32 count, const vec3* s, vec3* a)
{
    for (u64 i = first; i < (u64)first + count; i++)
        vec3_set(&a[i], a[i].x * s->x, a[i].y * s->y, a[i].z * s->z);
}

static f32 f32_flip_sign(f32 v)
{
    // memcpy moves the bits without breaking the aliasing rules: 1.0 is 0x3F800000 and comes back
    // as 0xBF800000, -1.0.
    u32 bits;
    memcpy(&bits, &v, sizeof(bits));
    bits ^= 0x80000000u;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

// Bitwise, so that a NaN keeps its payload and only its sign changes.
void buffgen_negate_vec3(u32 n, vec3* a)
{
    for (u32 i = 0; i < n; i++)
        vec3_set(&a[i], f32_flip_sign(a[i].x), f32_flip_sign(a[i].y), f32_flip_sign(a[i].z));
}

// ---------------------------------------------------------------------------
// Repeats.

template <typename T>
static T* repeat_copies(u32 n, const T* src, u32 count, u32 first, T* dst)
{
    // Returning early keeps a null src of an empty list away from memcpy.
    if (n == 0)
        return dst;
    // With n 3, count 2 and first 4 the copies start at 4 and 7. src must not overlap them, as
    // memcpy requires.
    for (u64 r = 0; r < count; r++)
        memcpy((void*)&dst[first + r * n], (const void*)src, (size_t)n * sizeof(T));
    return dst;
}

// Elements below first survive the resize. src must not point into arr, since realloc may free the
// old block before the copy reads it.
template <typename T>
static T* repeat_grow(u32 n, const T* src, u32 count, u32 first, T* arr)
{
    arr = (T*)buffgen_realloc(arr, (size_t)count * n + first, sizeof(T));
    return repeat_copies(n, src, count, first, arr);
}

f32* buffgen_repeat_f32(u32 n, const f32* src, u32 count, u32 first, f32* dst)
{
    return repeat_copies(n, src, count, first, dst);
}

u32* buffgen_repeat_u32(u32 n, const u32* src, u32 count, u32 first, u32* dst)
{
    return repeat_copies(n, src, count, first, dst);
}

u64* buffgen_repeat_u64(u32 n, const u64* src, u32 count, u32 first, u64* dst)
{
    return repeat_copies(n, src, count, first, dst);
}

vec3* buffgen_repeat_vec3(u32 n, const vec3* src, u32 count, u32 first, vec3* dst)
{
    return repeat_copies(n, src, count, first, dst);
}

vec4* buffgen_repeat_vec4(u32 n, const vec4* src, u32 count, u32 first, vec4* dst)
{
    return repeat_copies(n, src, count, first, dst);
}

// Numbers advance by n + k per copy, with k skipped before the first one too: {0, 1, 2} with k 1
// gives 1, 2, 3 and then 5, 6, 7.
u32* buffgen_repeat_indices(u32 n, const u32* src, u32 count, u32 first, u32 k, u32* dst)
{
    for (u32 r = 0; r < count; r++) {
        u32 offset = r * n + (r + 1) * k;
        u32* copy = &dst[first + (u64)r * n];
        for (u32 i = 0; i < n; i++)
            copy[i] = src[i] + offset;
    }
    return dst;
}

f32* buffgen_repeat_grow_f32(u32 n, const f32* src, u32 count, u32 first, f32* arr)
{
    return repeat_grow(n, src, count, first, arr);
}

u32* buffgen_repeat_grow_u32(u32 n, const u32* src, u32 count, u32 first, u32* arr)
{
    return repeat_grow(n, src, count, first, arr);
}

u64* buffgen_repeat_grow_u64(u32 n, const u64* src, u32 count, u32 first, u64* arr)
{
    return repeat_grow(n, src, count, first, arr);
}

vec3* buffgen_repeat_grow_vec3(u32 n, const vec3* src, u32 count, u32 first, vec3* arr)
{
    return repeat_grow(n, src, count, first, arr);
}

vec4* buffgen_repeat_grow_vec4(u32 n, const vec4* src, u32 count, u32 first, vec4* arr)
{
    return repeat_grow(n, src, count, first, arr);
}

// k shifts the stored values only, so the size is the same as for a plain repeat.
u32* buffgen_repeat_grow_indices(u32 n, const u32* src, u32 count, u32 first, u32 k, u32* arr)
{
    arr = (u32*)buffgen_realloc(arr, (size_t)count * n + first, sizeof(u32));
    return buffgen_repeat_indices(n, src, count, first, k, arr);
}

// ---------------------------------------------------------------------------
// Gather and compaction.

template <typename T>
static void gather(const u32* index, u32 n, T** arr)
{
    // Old and new must coexist because entries may repeat or go backwards: index {2, 0, 2} over
    // {10, 20, 30} gives 30, 10, 30. Each index must lie within the old array; nothing checks it.
    T* old = *arr;
    T* fresh = buffgen_alloc_array<T>(n);
    for (u32 i = 0; i < n; i++)
        fresh[i] = old[index[i]];
    free(old);
    *arr = fresh;
}

// j only moves forward, so one pass over the map is enough when first occurrences are in order.
// Map {0, 1, 0, 2} with n 3 keeps old elements 0, 1 and 3, skipping the duplicate at 2.
template <typename T>
static void compact(const u32* map, u32 n, T** arr)
{
    T* old = *arr;
    T* fresh = buffgen_alloc_array<T>(n);
    u64 j = 0;
    for (u32 k = 0; k < n; k++) {
        while (map[j] != k)
            j++;
        fresh[k] = old[j];
    }
    free(old);
    *arr = fresh;
}

void buffgen_gather_f32(const u32* index, u32 n, f32** arr)
{
    gather(index, n, arr);
}

void buffgen_gather_u32(const u32* index, u32 n, u32** arr)
{
    gather(index, n, arr);
}

void buffgen_gather_u64(const u32* index, u32 n, u64** arr)
{
    gather(index, n, arr);
}

void buffgen_gather_vec3(const u32* index, u32 n, vec3** arr)
{
    gather(index, n, arr);
}

void buffgen_gather_vec4(const u32* index, u32 n, vec4** arr)
{
    gather(index, n, arr);
}

void buffgen_compact_f32(const u32* map, u32 n, f32** arr)
{
    compact(map, n, arr);
}

void buffgen_compact_u32(const u32* map, u32 n, u32** arr)
{
    compact(map, n, arr);
}

void buffgen_compact_u64(const u32* map, u32 n, u64** arr)
{
    compact(map, n, arr);
}

void buffgen_compact_vec3(const u32* map, u32 n, vec3** arr)
{
    compact(map, n, arr);
}

void buffgen_compact_vec4(const u32* map, u32 n, vec4** arr)
{
    compact(map, n, arr);
}

// ---------------------------------------------------------------------------
// De-index, flat normals, weld.

i32 buffgen_deindex(vec3** arrays, u64 array_count, u32* indices, u64 index_count)
{
    for (u64 a = 0; a < array_count; a++) {
        vec3* old = arrays[a];
        vec3* fresh = buffgen_alloc_array<vec3>(index_count);
        for (u64 i = 0; i < index_count; i++)
            fresh[i] = old[indices[i]];
        free(old);
        arrays[a] = fresh;
    }
    // The list can be rewritten only after the last array is expanded, since each one reads the
    // original indices.
    for (u64 i = 0; i < index_count; i++)
        indices[i] = (u32)i;
    return (i32)index_count;
}

// Corners (0, 0, 0), (2, 0, 0), (0, 3, 0) give edges (1, 0, 0) and (0, 1, 0) and the normal (0, 0,
// 1), so a counter-clockwise triangle faces its viewer.
void buffgen_flat_normals(const vec3* positions, vec3* normals, u64 n)
{
    // Written as k + 3 <= n because n - 3 would wrap around for fewer than three positions.
    for (u64 k = 0; k + 3 <= n; k += 3) {
        vec3 e1, e2, c;
        vec3_normalize(&e1, *vec3_sub(&e1, positions[k + 1], positions[k]));
        vec3_normalize(&e2, *vec3_sub(&e2, positions[k + 2], positions[k]));
        vec3_normalize(&c, *vec3_cross(&c, e1, e2));
        normals[k] = c;
        normals[k + 1] = c;
        normals[k + 2] = c;
    }
}

// Marks a vertex not yet numbered, so it must never become a real number; numbering counts up from
// 0.
static const u32 WELD_UNASSIGNED = 0xFFFFFFFFu;

static bool weld_same_vertex(vec3* const* arrays, u64 array_count, u64 i, u64 j)
{
    for (u64 a = 0; a < array_count; a++) {
        vec3 p = arrays[a][i], q = arrays[a][j];
        // The negated equality makes a NaN differ even from itself.
        if (!(p.x == q.x && p.y == q.y && p.z == q.z))
            return false;
    }
    return true;
}

// Vertices P, Q, P, R yield the map {0, 1, 0, 2} and return 3. Numbers are given at first
// occurrences in rising order, which is what compaction relies on.
u32 buffgen_weld(vec3** arrays, u64 array_count, u32* map, u64 n)
{
    for (u64 i = 0; i < n; i++)
        map[i] = WELD_UNASSIGNED;
    u32 u = 0;
    for (u64 i = 0; i < n; i++) {
        if (map[i] != WELD_UNASSIGNED)
            continue;
        // Set before any comparison, so a vertex with a NaN component still gets a number of its
        // own.
        map[i] = u;
        for (u64 j = i + 1; j < n; j++)
            if (map[j] == WELD_UNASSIGNED && weld_same_vertex(arrays, array_count, i, j))
                map[j] = u;
        u++;
    }
    // Compaction waits until all comparisons are done, because they read the arrays by old vertex
    // number.
    for (u64 a = 0; a < array_count; a++)
        buffgen_compact_vec3(map, u, &arrays[a]);
    return u;
}

// ---------------------------------------------------------------------------
// Index and coordinate helpers.

u32 buffgen_put_triangle(u32 a, u32 b, u32 c, u32* out, u32 base, u32 first)
{
    out[first] = a + base;
    out[first + 1] = b + base;
    out[first + 2] = c + base;
    return 3;
}

// flip changes both the shared diagonal and the winding. With a top left, b top right, c bottom
// left and d bottom right, flip 0 splits along a-d and runs clockwise; otherwise the split is b-c
// and runs counter-clockwise.
u32 buffgen_put_quad(u32 a, u32 b, u32 c, u32 d, u8 flip, u32* out, u32 base, u32 first)
{
    if (!flip) {
        buffgen_put_triangle(a, d, c, out, base, first);
        buffgen_put_triangle(a, b, d, out, base, first + 3);
    } else {
        buffgen_put_triangle(a, c, b, out, base, first);
        buffgen_put_triangle(b, c, d, out, base, first + 3);
    }
    return 6;
}

// v places L on the edge from B to A and R on the edge from D to C, then u blends from L to R.
void buffgen_bilinear_map2(u32 n, vec2 A, vec2 B, vec2 C, vec2 D, f32 bias, vec2* pts, u32 first)
{
    for (u64 i = first; i < (u64)first + n; i++) {
        vec2* p = &pts[i];
        // The bend keeps v = 0 and v = 1 in place, so the edges still meet the corners: 0.5 with
        // bias 2 becomes 0.25 * 2 + 0.25 = 0.75. Bias 1 skips it, leaving v free of rounding.
        if (bias != 1.0f) {
            f32 vv = p->y * p->y;
            p->y = (p->y - vv) * bias + vv;
        }
        // u and v are saved because p also receives the result, and u is needed again after p->x
        // is overwritten.
        f32 v = p->y, u = p->x;
        vec2 L = {(A.x - B.x) * v + B.x, (A.y - B.y) * v + B.y};
        vec2 R = {(C.x - D.x) * v + D.x, (C.y - D.y) * v + D.y};
        p->x = (R.x - L.x) * u + L.x;
        p->y = (R.y - L.y) * u + L.y;
    }
}
