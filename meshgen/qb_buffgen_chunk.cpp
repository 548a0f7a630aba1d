/*
 * Turns a 16 x 16 x 16 voxel chunk into packed 32-bit words, one for each visible face, holding
 * the cell, face number, corner occlusion and texture. The chunk is first copied with a one-cell
 * border from its neighbours, so that faces and occlusion at its edges can be decided without
 * further chunk lookups. The mesher then reduces the rows to bit masks, finds visible faces with
 * shifts, and reads occlusion from a table built at compile time. Opaque faces go straight to
 * their output; the others pass through buckets and are joined at the end. The voxel type tables
 * in gvoxeltypes must be filled before meshing.
 */
#include "meshgen/qb_buffgen_chunk.h"

#include <array>
#include <bit>

#include "voxel/qb_voxel_types.h"

// A cell of the ring around a face's front cell, as offsets (a, b) along the
// face's two in-plane axes.
struct RingCell {
    i8 a;
    i8 b;
};

// The ring of each face, R0 first.
static constexpr RingCell FACE_RING[6][8] = {
    {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}},
    {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}},
    {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}},
    {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}},
    {{1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}},
    {{1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}},
};

struct Offset3 {
    i8 x;
    i8 y;
    i8 z;
};

// Per face: the direction to the front cell, then the two in-plane axes.
static constexpr Offset3 FACE_NORMAL[6] = {{0, 0, 1},  {1, 0, 0},  {0, -1, 0},
                                           {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};
// Opposite faces share the same positive axes. The mirroring lies in FACE_RING, which walks them
// in opposite directions so that each ring runs counter-clockwise seen from in front of its face.
static constexpr Offset3 FACE_AXIS_A[6] = {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
static constexpr Offset3 FACE_AXIS_B[6] = {{0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}};

// Gives 0 to 3, which fits the two bits kept for each corner. Two filled sides count as 3 whether
// or not the diagonal is filled; one side plus the diagonal gives 2.
static constexpr u32 corner_occlusion(u32 diagonal, u32 side1, u32 side2)
{
    return (side1 && side2) ? 3 : side1 + side2 + diagonal;
}

// O3 << 6 | O2 << 4 | O1 << 2 | O0 from the ring mask R7..R0.
static constexpr u32 ring_occlusion(u32 ring)
{
    auto r = [ring](u32 k) {
        return ring >> k & 1;
    };
    // Odd ring bits are diagonals, and the even bits on either side are their neighbouring sides.
    // The last corner wraps round, taking R7 between R6 and R0.
    return corner_occlusion(r(3), r(2), r(4)) << 6 | corner_occlusion(r(1), r(0), r(2)) << 4 |
           corner_occlusion(r(5), r(4), r(6)) << 2 | corner_occlusion(r(7), r(6), r(0));
}

// Occupancy of the 3 x 3 cells of a face's front plane as a 9-bit index, bit
// (a+1) + 3(b+1) for the cell at (a, b); the centre bit is the front cell.
static constexpr u32 plane_bit(i32 a, i32 b)
{
    // The offsets -1 to 1 become base-3 digits: (-1, -1) is bit 0, (0, 0) bit 4 and (1, 1) bit 8.
    return (u32)((a + 1) + 3 * (b + 1));
}
static const u32 PLANE_CENTRE_BIT = 4;

using PlaneOcclusionTable = std::array<std::array<u8, 512>, 6>;

// Covers each possible front plane, so the mesher replaces eight cell tests with one lookup. The
// inner loop reorders plane bits into the ring order of the face.
static constexpr PlaneOcclusionTable plane_occlusion_table()
{
    PlaneOcclusionTable table{};
    for (u32 f = 0; f < 6; ++f) {
        for (u32 plane = 0; plane < 512; ++plane) {
            u32 ring = 0;
            for (u32 k = 0; k < 8; ++k)
                ring |= (plane >> plane_bit(FACE_RING[f][k].a, FACE_RING[f][k].b) & 1) << k;
            // A filled front cell gives full occlusion whatever surrounds it. A ring with all four
            // sides filled also gives 0xFF, so the value does not tell the two cases apart.
            table[f][plane] = (u8)((plane >> PLANE_CENTRE_BIT & 1) ? 0xFF : ring_occlusion(ring));
        }
    }
    return table;
}

static constexpr PlaneOcclusionTable PLANE_OCCLUSION = plane_occlusion_table();

static i32 pick(i32 lo, i32 mid, i32 hi, i32 d)
{
    return d < 0 ? lo : (d > 0 ? hi : mid);
}

// Computes one face's occlusion without the row masks. The caller supplies index offsets for the
// three positions on each axis, and their sum addresses a cell, so this function assumes no fixed
// stride. The result is already shifted, ready to be combined into a face word; a face number
// above 5 gives 0.
u32 buffgen_face_ao(u8 face, i16 x_lo, i16 x_mid, i16 x_hi, i16 row_lo, i16 row_mid, i16 row_hi,
                    i16 layer_below, i16 layer_mid, i16 layer_above, const u8* padded)
{
    if (face > 5)
        return 0;
    auto occupied = [&](i32 dx, i32 dy, i32 dz) {
        i32 index = pick(x_lo, x_mid, x_hi, dx) + pick(row_lo, row_mid, row_hi, dy) +
                    pick(layer_below, layer_mid, layer_above, dz);
        return padded[index] != 0 ? 1u : 0u;
    };
    const Offset3 n = FACE_NORMAL[face];
    if (occupied(n.x, n.y, n.z))
        return 255u << CHUNK_FACE_AO_SHIFT;
    const Offset3 a = FACE_AXIS_A[face];
    const Offset3 b = FACE_AXIS_B[face];
    u32 ring = 0;
    for (u32 k = 0; k < 8; ++k) {
        // Ring steps are taken in the face's plane and then moved out along the normal. For face 1
        // and k = 0, the step (-1, 0) tests the cell at (1, -1, 0).
        i32 ra = FACE_RING[face][k].a;
        i32 rb = FACE_RING[face][k].b;
        ring |= occupied(n.x + ra * a.x + rb * b.x, n.y + ra * a.y + rb * b.y, n.z + ra * a.z + rb * b.z)
                << k;
    }
    return ring_occlusion(ring) << CHUNK_FACE_AO_SHIFT;
}

// Which chunk along one axis a padded coordinate -1..16 falls in: -1, 0 or 1.
static i32 chunk_step(i32 c)
{
    return c < 0 ? -1 : (c > 15 ? 1 : 0);
}

// Layers are stored from the top down: layer 0 is z 16, from the chunk above, and the last is z
// -1. The 27 pointers are ordered x fastest, then y, then z, with the chunk itself at 13. A null
// neighbour reads as empty, so faces towards it count as exposed.
void buffgen_padded_chunk(const u8* const chunks[27], u8* padded)
{
    for (i32 l = 0; l < (i32)PADDED_CHUNK_SIDE; ++l) {
        i32 z = 16 - l;
        i32 dz = chunk_step(z);
        for (i32 y = -1; y <= 16; ++y) {
            i32 dy = chunk_step(y);
            for (i32 x = -1; x <= 16; ++x) {
                i32 dx = chunk_step(x);
                const u8* chunk = chunks[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)];
                // Shifts the coordinate into the neighbour's own 0 to 15 range. For x -1, y 3, z
                // 16 the chunk is number 21 and the local cell is (15, 3, 0), at index 15 + 48 +
                // 3840 = 3903.
                u32 local = (u32)((x - 16 * dx) + 16 * (y - 16 * dy) + 256 * (15 - (z - 16 * dz)));
                padded[(x + 1) + (y + 1) * (i32)PADDED_CHUNK_ROW + l * (i32)PADDED_CHUNK_LAYER] =
                    chunk ? chunk[local] : 0;
            }
        }
    }
}

// Non-empty and opaque bits of every padded row: bit X of row [L][Y].
struct PaddedRowMasks {
    u32 filled[PADDED_CHUNK_SIDE][PADDED_CHUNK_SIDE];
    u32 opaque[PADDED_CHUNK_SIDE][PADDED_CHUNK_SIDE];
};

// Records occupancy and opacity separately because they hide faces differently. The shift relies
// on opaque[v] being 0 or 1; a larger value would spill into the bits of later cells.
static void padded_row_masks(const u8* padded, PaddedRowMasks* m)
{
    const u8* opaque = gvoxeltypes.opaque.member;
    for (u32 l = 0; l < PADDED_CHUNK_SIDE; ++l) {
        for (u32 y = 0; y < PADDED_CHUNK_SIDE; ++y) {
            const u8* row = padded + l * PADDED_CHUNK_LAYER + y * PADDED_CHUNK_ROW;
            u32 filled = 0;
            u32 opaque_bits = 0;
            for (u32 x = 0; x < PADDED_CHUNK_SIDE; ++x) {
                u8 v = row[x];
                filled |= (u32)(v != 0) << x;
                opaque_bits |= (u32)opaque[v] << x;
            }
            m->filled[l][y] = filled;
            m->opaque[l][y] = opaque_bits;
        }
    }
}

// The 3 x 3 plane index of face f's front plane for the cell at padded
// (x, y, l), from the row masks: three bits at a time where the plane holds
// an x row, bit by bit for the faces across x.
static u32 front_plane(const PaddedRowMasks& m, u32 f, u32 x, u32 y, u32 l)
{
    // Brings cells x - 1 to x + 1 down to bits 0 to 2. x must be at least 1, which holds for the
    // chunk's own cells.
    auto triple = [&](u32 row_l, u32 row_y) {
        return m.filled[row_l][row_y] >> (x - 1) & 7;
    };
    switch (f) {
    case BUFFGEN_FACE_POS_Z:
        // Layers count downwards in z, so the cells in front of a +Z face are in layer l - 1.
        return triple(l - 1, y - 1) | triple(l - 1, y) << 3 | triple(l - 1, y + 1) << 6;
    case BUFFGEN_FACE_NEG_Z:
        return triple(l + 1, y - 1) | triple(l + 1, y) << 3 | triple(l + 1, y + 1) << 6;
    case BUFFGEN_FACE_NEG_Y:
        // On the y faces the plane's second axis is z, so the lowest row comes from layer l + 1
        // and the highest from l - 1.
        return triple(l + 1, y - 1) | triple(l, y - 1) << 3 | triple(l - 1, y - 1) << 6;
    case BUFFGEN_FACE_POS_Y:
        return triple(l + 1, y + 1) | triple(l, y + 1) << 3 | triple(l - 1, y + 1) << 6;
    default: {
        u32 fx = f == BUFFGEN_FACE_POS_X ? x + 1 : x - 1;
        u32 plane = 0;
        for (u32 b = 0; b < 3; ++b) {
            for (u32 a = 0; a < 3; ++a)
                plane |= (m.filled[l + 1 - b][y - 1 + a] >> fx & 1) << (a + 3 * b);
        }
        return plane;
    }
    }
}

// Left means left out: it drops the -Z faces of the chunk's lowest layer only, while those higher
// up are still written.
enum class BottomFaces : u8 {
    Shown,
    Left
};

// Bits 1..16 of a row mask: the chunk's own cells.
static const u32 ROW_INTERIOR = 0x1FFFE;

// Liquids are all looked up as VOXEL_WATER and so share one bucket. The result indexes the
// caller's bucket arrays and must be below bucket_count.
static u32 bucket_index(u8 v)
{
    const u8 index_of = gvoxeltypes.liquid.member[v] ? (u8)VOXEL_WATER : v;
    return (u32)gvoxeltypes.non_opaque.index[index_of];
}

// Writes faces by layer from the top, then by y and x. Output sizes are not checked here, so the
// opaque, bucket and joined buffers must each hold the largest result the caller can produce.
static void chunk_faces(const u8* padded, const u16* face_textures, u32* opaque_out, u32** buckets,
                        u32* bucket_counts, u32* translucent_out, u64 bucket_count, u32* opaque_count,
                        u32* translucent_count, BottomFaces bottom)
{
    for (u64 b = 0; b < bucket_count; ++b)
        bucket_counts[b] = 0;
    PaddedRowMasks m;
    padded_row_masks(padded, &m);
    u32 opaque_n = 0;
    for (u32 l = 1; l <= 16; ++l) {
        u32 z = 16 - l;
        for (u32 y = 1; y <= 16; ++y) {
            u32 filled = m.filled[l][y] & ROW_INTERIOR;
            if (filled == 0)
                continue;
            u32 opaque = m.opaque[l][y] & ROW_INTERIOR;
            u32 other = filled & ~opaque;
            // An opaque cell is hidden only by an opaque neighbour, but any other cell is hidden
            // by any filled one. Where stone meets glass, the stone face is kept and the glass
            // face dropped.
            auto visible = [&](u32 n_filled, u32 n_opaque) {
                return (opaque & ~n_opaque) | (other & ~n_filled);
            };
            u32 vis[6];
            vis[0] = visible(m.filled[l - 1][y], m.opaque[l - 1][y]);
            // Shifting right puts cell x + 1 at bit x, and the left shift for face 4 does the same
            // for x - 1. The border bits must stay in these rows, or cells at either end would
            // seem to have empty neighbours.
            vis[1] = visible(m.filled[l][y] >> 1, m.opaque[l][y] >> 1);
            vis[2] = visible(m.filled[l][y - 1], m.opaque[l][y - 1]);
            vis[3] = (bottom == BottomFaces::Left && l == 16)
                         ? 0
                         : visible(m.filled[l + 1][y], m.opaque[l + 1][y]);
            vis[4] = visible(m.filled[l][y] << 1, m.opaque[l][y] << 1);
            vis[5] = visible(m.filled[l][y + 1], m.opaque[l][y + 1]);
            u32 shown = vis[0] | vis[1] | vis[2] | vis[3] | vis[4] | vis[5];
            const u8* row = padded + l * PADDED_CHUNK_LAYER + y * PADDED_CHUNK_ROW;
            while (shown != 0) {
                u32 x = (u32)std::countr_zero(shown);
                // Clears the lowest set bit, so the loop runs once for each cell with a visible
                // face, in rising x.
                shown &= shown - 1;
                u8 v = row[x];
                u32* out = opaque_out;
                u32* n = &opaque_n;
                if ((opaque >> x & 1) == 0) {
                    u32 b = bucket_index(v);
                    out = buckets[b];
                    n = &bucket_counts[b];
                }
                // Padded coordinates start at 1, hence the subtractions. The cell at padded x 3, y
                // 5 with z 2 gives 0x24200000, and face 3 adds 0x60000. The texture value must fit
                // below CHUNK_FACE_AO_SHIFT, or it would alter the occlusion bits.
                u32 base = (x - 1) << 28 | (y - 1) << 24 | z << 20;
                const u16* textures = face_textures + (u32)v * 6;
                u32 count = *n;
                for (u32 f = 0; f < 6; ++f) {
                    if ((vis[f] >> x & 1) == 0)
                        continue;
                    u32 ao = PLANE_OCCLUSION[f][front_plane(m, f, x, y, l)];
                    out[count++] = base | f << 17 | ao << CHUNK_FACE_AO_SHIFT | textures[f];
                }
                *n = count;
            }
        }
    }
    u32 translucent_n = 0;
    // Joining in bucket order keeps each bucket's faces contiguous. The counts are left intact, so
    // a bucket's start in the joined list is the sum of the counts before it.
    for (u64 b = 0; b < bucket_count; ++b) {
        const u32* words = buckets[b];
        for (u32 i = 0; i < bucket_counts[b]; ++i)
            translucent_out[translucent_n++] = words[i];
    }
    *opaque_count = opaque_n;
    *translucent_count = translucent_n;
}

void buffgen_chunk_faces(const u8* padded, const u16* face_textures, u32* opaque_out, u32** buckets,
                         u32* bucket_counts, u32* translucent_out, u64 bucket_count, u32* opaque_count,
                         u32* translucent_count)
{
    chunk_faces(padded, face_textures, opaque_out, buckets, bucket_counts, translucent_out, bucket_count,
                opaque_count, translucent_count, BottomFaces::Shown);
}

void buffgen_chunk_faces_no_bottom(const u8* padded, const u16* face_textures, u32* opaque_out, u32** buckets,
                                   u32* bucket_counts, u32* translucent_out, u64 bucket_count,
                                   u32* opaque_count, u32* translucent_count)
{
    chunk_faces(padded, face_textures, opaque_out, buckets, bucket_counts, translucent_out, bucket_count,
                opaque_count, translucent_count, BottomFaces::Left);
}

// Combines one face word from parts already shifted into place, with the texture found by the same
// six-per-type layout the mesher uses. Nothing is masked, so overlapping bits would merge.
u32 buffgen_put_face_word(u16 type, u8 face, u32 a, u32 b, u32 c, const u16* face_textures, u32* out,
                          u32 first)
{
    out[first] = a | b | c | face_textures[(u32)type * 6 + face];
    return 1;
}

u32 buffgen_put_or2(u32 a, u32 b, u32* out, u32 first)
{
    out[first] = a | b;
    return 1;
}

// The 16-bit value is widened without a shift, so it can set only the low half of the word.
u32 buffgen_put_or16(u16 a, u32 b, u32* out, u32 first)
{
    out[first] = a | b;
    return 1;
}

// Takes no output offset: the byte goes to slot 0, widened so that the upper 24 bits are zero. The
// unnamed argument has no effect.
u32 buffgen_put_byte(u8 v, u32, u32* out)
{
    out[0] = v;
    return 1;
}
