// Helpers shared by the buffer generator's source files; not part of its
// interface.
#pragma once

#include "base/qb_types.h"
#include "math/qb_math.h"

#include <cstddef>

// realloc(p, count * size) that never hands back null: a zero-element
// request still gets a live block, and a failed allocation or a size that
// does not fit size_t ends the process with exit code 1 and no message.
void* buffgen_realloc(void* p, size_t count, size_t size);

template <typename T>
T* buffgen_alloc_array(size_t count)
{
    return (T*)buffgen_realloc(nullptr, count, sizeof(T));
}

inline vec4 buffgen_vec4_from(vec3 v, f32 w)
{
    return {v.x, v.y, v.z, w};
}

// The library's standard quad over the four vertices a .. a+3:
// (a, a+2, a+1), (a+1, a+2, a+3). Returns 6.
inline u32 buffgen_standard_quad(u32 a, u32* out, u32 first)
{
    out[first] = a;
    out[first + 1] = a + 2;
    out[first + 2] = a + 1;
    out[first + 3] = a + 1;
    out[first + 4] = a + 2;
    out[first + 5] = a + 3;
    return 6;
}

// The segment frame of p0 -> p1: the unit direction and the unit side vector
// that every shape built around a segment turns about it.
struct SegmentFrame {
    vec3 dir;
    vec3 side;
};
SegmentFrame buffgen_segment_frame(const vec3* p0, const vec3* p1);
