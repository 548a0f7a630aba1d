#include "meshgen/qb_buffgen_cloud.h"

#include <cmath>

#include "meshgen/qb_buffgen.h"
#include "noise/qb_noise.h"

static const f32 CLOUD_LEVEL = 0.2f;

// A block is present where its value is above the cloud level, so a face
// toward a neighbour shows exactly when the neighbour's block is missing.
static bool block_missing(f32 v)
{
    return !(v > CLOUD_LEVEL);
}

static void put_face(u32 word, u32* out, u32* count)
{
    out[(*count)++] = word;
}

void buffgen_cloud_cell_faces(u32 base, f32 v, f32 v_xm, f32 v_xp, f32 v_ym, f32 v_yp, u32* out, u32* count)
{
    if (v > CLOUD_LEVEL) {
        if (block_missing(0.5f * v))
            put_face(base | BUFFGEN_FACE_POS_Z, out, count);
        if (block_missing(v_xp))
            put_face(base | BUFFGEN_FACE_POS_X, out, count);
        if (block_missing(v_ym))
            put_face(base | BUFFGEN_FACE_NEG_Y, out, count);
        put_face(base | BUFFGEN_FACE_NEG_Z, out, count);
        if (block_missing(v_xm))
            put_face(base | BUFFGEN_FACE_NEG_X, out, count);
        if (block_missing(v_yp))
            put_face(base | BUFFGEN_FACE_POS_Y, out, count);
    }
    if (0.5f * v > CLOUD_LEVEL) {
        u32 upper = base | CLOUD_FACE_UPPER;
        put_face(upper | BUFFGEN_FACE_POS_Z, out, count);
        if (block_missing(0.5f * v_xp))
            put_face(upper | BUFFGEN_FACE_POS_X, out, count);
        if (block_missing(0.5f * v_ym))
            put_face(upper | BUFFGEN_FACE_NEG_Y, out, count);
        if (block_missing(0.5f * v_xm))
            put_face(upper | BUFFGEN_FACE_NEG_X, out, count);
        if (block_missing(0.5f * v_yp))
            put_face(upper | BUFFGEN_FACE_POS_Y, out, count);
    }
}

// The ring's fixed quantities, in single precision.
struct CloudRing {
    const u8* perm;
    i32 ox;
    i32 oy;
    f32 outer;      // fR
    f32 inner;      // fr
    f32 fade;       // W
    f32 fade_start; // fR - W
};

static f32 smooth_fade(f32 n, f32 t)
{
    return n * ((3.0f - 2.0f * t) * (t * t));
}

// Noise faded over W toward the hole and toward the outer rim; t is not
// clamped, so cells beyond either rim get the polynomial's continuation.
static f32 cloud_value(const CloudRing& ring, i32 i, i32 j)
{
    f32 n = simplex_noise2_perm(ring.perm, (f32)(i + ring.ox) * 0.1f, (f32)(j + ring.oy) * 0.1f);
    f32 dx = ((f32)i + 0.5f) - ring.outer;
    f32 dy = ((f32)j + 0.5f) - ring.outer;
    f32 dist = sqrtf(dx * dx + dy * dy);
    if (dist - ring.inner < ring.fade)
        return smooth_fade(n, (dist - ring.inner) / ring.fade);
    if (dist > ring.fade_start)
        return smooth_fade(n, 1.0f - (dist - ring.fade_start) / ring.fade);
    return n;
}

// Emits cell (i, j) if it holds cloud. Returns false once the room is spent.
static bool cloud_cell(const CloudRing& ring, i32 i, i32 j, u64 capacity, u32* out, u32* count)
{
    f32 v = cloud_value(ring, i, j);
    if (!(v > CLOUD_LEVEL))
        return true;
    f32 v_xm = cloud_value(ring, i - 1, j);
    f32 v_xp = cloud_value(ring, i + 1, j);
    f32 v_ym = cloud_value(ring, i, j - 1);
    f32 v_yp = cloud_value(ring, i, j + 1);
    u32 base = (u32)i << CLOUD_FACE_I_SHIFT | (u32)j << CLOUD_FACE_J_SHIFT;
    buffgen_cloud_cell_faces(base, v, v_xm, v_xp, v_ym, v_yp, out, count);
    return (u64)*count + CLOUD_CELL_ROOM <= capacity;
}

// Half the chord of a circle of radius rad at distance dx from its centre,
// truncated; -1 when the chord misses the circle.
static i32 half_chord(f32 rad, f32 dx)
{
    f32 q = rad * rad - dx * dx;
    if (q < 0.0f)
        return -1;
    return (i32)truncf(sqrtf(q));
}

void buffgen_cloud_ring_faces(const u8* perm, const i32* pos, i16 scale, i16 diameter, i16 inner_diameter,
                              u64 capacity, u32* out, u32* count)
{
    *count = 0;
    if (diameter < 1)
        return;
    i32 r_outer = diameter / 2;
    i32 r_inner = inner_diameter / 2;
    CloudRing ring;
    ring.perm = perm;
    // In 64 bits: INT32_MIN / -1 does not fit an i32.
    ring.ox = (i16)((i64)pos[0] / (i64)scale);
    ring.oy = (i16)((i64)pos[1] / (i64)scale);
    ring.outer = (f32)r_outer;
    ring.inner = (f32)r_inner;
    ring.fade = (f32)((f64)r_outer * 0.2);
    ring.fade_start = ring.outer - ring.fade;
    for (i32 i = 0; i < diameter; ++i) {
        f32 dx = ((f32)i + 0.5f) - ring.outer;
        i32 hw = half_chord(ring.outer, dx);
        if (hw < 0)
            continue;
        i32 iw = ring.inner * ring.inner > dx * dx ? half_chord(ring.inner, dx) : 0;
        for (i32 j = r_outer - hw; j < r_outer - iw; ++j) {
            if (!cloud_cell(ring, i, j, capacity, out, count))
                return;
        }
        for (i32 j = r_outer + iw; j < r_outer + hw; ++j) {
            if (!cloud_cell(ring, i, j, capacity, out, count))
                return;
        }
    }
}
