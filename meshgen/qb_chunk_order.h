// Occupancy bitsets of one chunk and the eight corner orders of its cells.
// A bitset holds one bit per cell: cell number c = x + 16y + 256h (h = 15 - z,
// the chunk index), bit c & 7 of byte c >> 3. Listings turn the set bits into
// packed cell words, either in cell order or, for each of the eight chunk
// corners, nearest cells first, so a renderer can draw front to back from
// whichever corner faces the eye. The corner orders are precomputed once into
// gchunkorder.
#pragma once

#include "base/qb_types.h"

static const u32 CHUNK_ORDER_CELLS = 4096;
static const u32 CHUNK_ORDER_CORNERS = 8;
static const u32 CHUNK_BITSET_BYTES = 512;

// Entry of a corner order: bits 0-15 the byte c >> 3 of a cell, bits 16-23
// its mask 1 << (c & 7). Table k lists the cells by increasing squared
// distance from corner k (x = 0 when k & 4 else 15, y = 0 when k & 2 else 15,
// z = 0 when k & 1 else 15); among equal distances the order is the one
// sort_u32_by_key leaves. All zero until chunk_render_tables_init runs.
extern u32 gchunkorder[CHUNK_ORDER_CORNERS][CHUNK_ORDER_CELLS];
// A class byte per voxel value; nothing reads it yet. Values 87..255 are 0.
extern u8 gvoxelclass[256];

// Builds the eight tables of gchunkorder.
void chunk_order_tables_build();
// Builds gchunkorder, then writes gvoxelclass. Must finish before any thread
// lists in corner order; running it again writes the same contents.
void chunk_render_tables_init();

// Sorts keys[0..n-1] ascending and carries payload[i] along with keys[i]. A
// quicksort with the first element as pivot whose exact moves fix the order
// of equal keys (the corner tables depend on it). It recurses only into the
// smaller part, so its stack stays O(log n) on any input.
void sort_u32_by_key(u32* payload, u32* keys, u64 n);

// The PackedCell (z | y << 4 | x << 8) of every set bit, by increasing cell
// number, from out[0]; *count gets the number written (out needs one word per
// set bit). The second argument is not read.
void buffgen_bits_list(const u8* bits, u64 spare, u32* out, u32* count);
// Eight lists, one per corner table in table order, each the PackedCells of
// the set bits in that corner's order: 8 words per set bit (up to 32,768).
// Before chunk_render_tables_init the count is 0.
void buffgen_bits_list_ordered(const u8* bits, u64 spare, u32* out, u32* count);
// As buffgen_bits_list_ordered, with AttrCellWords: attr | z << 9 | y << 13 | x << 17.
void buffgen_bits_list_ordered_attr(const u8* bits, u8 attr, u32* out, u32* count);

// out[i] = attrs[i] | (c << 5 & 0x3FE0) | (b & 0x1FF) << 14 | a << 23 for the
// triple (a, b, c) = abc[3i..3i+2]; a's bits above 8 fall off the word and an
// attribute of 32 or more overlaps c. Returns n.
u64 buffgen_pack_instances(u64 n, const u16* abc, const u8* attrs, u32* out);

// Single-word writers; each writes out[first] and returns 1. The _2 forms are
// second entry points with the same behaviour.
u32 buffgen_put_or8(u8 a, u32 b, u32* out, u32 first);
u32 buffgen_put_or8_2(u8 a, u32 b, u32* out, u32 first);
u32 buffgen_put_word(u32 w, u32* out, u32 first);
// a << 2 | b.
u32 buffgen_put_pair4(u8 a, u8 b, u32* out, u32 first);
u32 buffgen_put_pair4_2(u8 a, u8 b, u32* out, u32 first);
// a << 5 | b.
u32 buffgen_put_pair32(u8 a, u8 b, u32* out, u32 first);
