// Column samplers of terrain generation: the surface height (a blend of nine
// biome formulas over three octaves of simplex noise), the rock level under
// the soil and the lava level at the bottom of the world. Every value is part
// of bit-exact generation: single precision one operation at a time, double
// precision only where a formula says so.
#pragma once

#include "base/qb_types.h"

struct ProcgenMan;

// A level that comes out exactly 1.0 is stored as this (0x3F7D70A4), so that a
// column never reaches past the top of the world.
f32 procgen_level_stored(f32 level);

// The three noise values of the height sampler at one column: elevation
// (frequency 0.001), detail (0.01) and fine (0.04), each about -1..1.
struct HeightNoise {
    f32 ne;
    f32 nd;
    f32 nf;
};

HeightNoise procgen_man_height_noise(const ProcgenMan* pm, i64 x, i64 y);

// The height formula of biome 1..9 (the caller checks the id).
f32 procgen_biome_height(u8 biome, const HeightNoise& n);

// t = f32(sin(sin(sin(f64(nd) * K) * K) * K)) of the clay biome, with the C
// library's double sine.
f32 procgen_clay_wave(f32 nd);

// The weighted blend of the biome formulas of a column, clamped to [0, 1] and
// stored by procgen_level_stored. An invalid id in slot 0 reports "no biome at
// voxel" and adds nothing; at a later slot it ends the blend.
f32 procgen_blend_height(const u8 ids[4], const f32 weights[4], const HeightNoise& n);

// Terrain height in [0, 1] (0.99 where it would be 1). *out_nf receives the
// normalised fine noise (Nf + 1) * 0.5, which the snow caps use.
f32 procgen_man_sample_height(const ProcgenMan* pm, i64 x, i64 y, const u8 ids[4], const f32 weights[4],
                              f32* out_h, f32* out_nf);

// Rock level in [0, 1] (0.99 where it would be 1). The biome arrays are taken
// for symmetry with the height sampler and not read.
f32 procgen_man_sample_rock_level(const ProcgenMan* pm, i64 x, i64 y, const u8 ids[4], const f32 weights[4]);

// Lava level in [0.1, 0.3]. The biome arrays are not read.
f32 procgen_man_sample_lava_level(const ProcgenMan* pm, i64 x, i64 y, const u8 ids[4], const f32 weights[4]);

// The three samplers over the 256 voxel columns of chunk column (cx, cy), in
// the order ly 0..15, lx 0..15, into arrays indexed ly * 16 + lx (ids and
// weights four per column). Gives exactly the values of the single samplers
// and prints their messages in the same order, but takes the elevation noise
// shared by the height and rock samplers only once per column.
void procgen_man_sample_levels(const ProcgenMan* pm, i16 cx, i16 cy, const u8* ids, const f32* weights,
                               f32* heights, f32* seconds, f32* rocks, f32* lavas);
