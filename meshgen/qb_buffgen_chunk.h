// The client's chunk mesher: one chunk of voxels with a one-voxel border of
// its neighbours becomes a list of visible faces, one ChunkFaceWord each, with
// four ambient-occlusion values per face. Opaque faces go to one list; the
// faces of every other voxel value are gathered per voxel type in buckets and
// then joined, bucket by bucket, into the translucent list. Which values are
// opaque or liquid, and each non-opaque value's bucket, come from gvoxeltypes
// (read-only after start-up), so calls on separate arrays may run on any
// threads at once. Nothing is allocated and nothing is checked: the caller
// provides the room named below.
#pragma once

#include "base/qb_types.h"
#include "meshgen/qb_buffgen.h"

// PaddedChunk: 18 x 18 x 18 voxel bytes. Chunk cell (x, y, z), z up, lies at
// (x+1) + 18(y+1) + 324(h+1) with h = 15 - z; the layer above the chunk's top
// is padded layer 0. The border holds the neighbouring chunks' voxels (edges
// and corners too, which the occlusion reads), 0 where there is none.
static const u32 PADDED_CHUNK_SIDE = 18;
static const u32 PADDED_CHUNK_ROW = 18;
static const u32 PADDED_CHUNK_LAYER = 324;
static const u32 PADDED_CHUNK_BYTES = 5832;
// The most faces one list or bucket can receive: 6 per cell.
static const u32 CHUNK_FACES_MAX = 24576;
// Room for the texture table: a u16 per (voxel value * 6 + face) for every
// byte value. Entries must be below 512.
static const u32 FACE_TEXTURE_TABLE_SIZE = 256 * 6;

// ChunkFaceWord (faces numbered as BuffgenFace): x << 28 | y << 24 | z << 20 | face << 17 | O3 << 15 |
// O2 << 13 | O1 << 11 | O0 << 9 | texture (9 bits).
static const u32 CHUNK_FACE_AO_SHIFT = 9;

// Fills a PaddedChunk from a chunk and its 26 neighbours: chunks[(dx+1) +
// 3(dy+1) + 9(dz+1)] is the chunk at offset (dx, dy, dz) (z up), each 4096
// voxels in chunk order, null for one that does not exist (its cells are 0).
void buffgen_padded_chunk(const u8* const chunks[27], u8* padded);

// Meshes the 16^3 cells of a PaddedChunk, top layer first, then by y, then by
// x, faces in number order. An opaque voxel shows each face whose neighbour
// is empty or not opaque; any other non-empty voxel shows only the faces whose
// neighbour is empty. Writes the opaque words from opaque_out[0] and their
// number to *opaque_count; bucket b (bucket_counts[b] words at buckets[b])
// gets the words of the non-opaque values whose dense index is b (every
// liquid takes VOXEL_WATER's); then buckets 0 .. bucket_count-1 are copied back
// to back to translucent_out and the total goes to *translucent_count.
// Room: CHUNK_FACES_MAX words for opaque_out and each bucket, the sum of the
// bucket counts for translucent_out, bucket_count above every dense index
// that occurs (26 for the table of defined values), FACE_TEXTURE_TABLE_SIZE
// entries of face_textures.
void buffgen_chunk_faces(const u8* padded, const u16* face_textures, u32* opaque_out, u32** buckets,
                         u32* bucket_counts, u32* translucent_out, u64 bucket_count, u32* opaque_count,
                         u32* translucent_count);
// The same, except that the bottom layer (z = 0) shows no -Z face, whatever
// lies below it.
void buffgen_chunk_faces_no_bottom(const u8* padded, const u16* face_textures, u32* opaque_out, u32** buckets,
                                   u32* bucket_counts, u32* translucent_out, u64 bucket_count,
                                   u32* opaque_count, u32* translucent_count);

// The occlusion field of one face, already at bits 9-16 of a ChunkFaceWord.
// For the cell at padded (X, Y, L) the triples are X-1, X, X+1; 18(Y-1), 18Y,
// 18(Y+1); 324(L+1), 324L, 324(L-1) (below, mid, above: L grows downwards),
// and a neighbour's index is one value of each triple summed. A non-empty
// front cell gives all four values 3; otherwise each value counts the
// non-empty cells of its corner in the front cell's plane (3 when both sides
// are set). A face above 5 gives 0.
u32 buffgen_face_ao(u8 face, i16 x_lo, i16 x_mid, i16 x_hi, i16 row_lo, i16 row_mid, i16 row_hi,
                    i16 layer_below, i16 layer_mid, i16 layer_above, const u8* padded);

// Single-word writers; each writes one element and returns 1.
// out[first] = a | b | c | face_textures[type * 6 + face].
u32 buffgen_put_face_word(u16 type, u8 face, u32 a, u32 b, u32 c, const u16* face_textures, u32* out,
                          u32 first);
u32 buffgen_put_or2(u32 a, u32 b, u32* out, u32 first);
u32 buffgen_put_or16(u16 a, u32 b, u32* out, u32 first);
// out[0] = v; b is not read.
u32 buffgen_put_byte(u8 v, u32 b, u32* out);
