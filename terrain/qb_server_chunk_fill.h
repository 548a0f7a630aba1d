// Filling one chunk of a newly generated sector from the sampled columns of
// its chunk column: lava and slate at level 0, slate under soil at level 1,
// soil under the sea at level 2, and above that each biome's surface with
// its decorations (flowers, grass, snow caps, clay and gravel terraces,
// bushes, fallen logs, cacti and trees). Decorations come from the
// position-seeded generators of ProcgenMan, so a chunk comes out the same on
// every run and a tree crossing a chunk boundary is completed by the chunk
// above with the same draws.
#pragma once

#include "base/qb_types.h"
#include "terrain/qb_prng.h"
#include "voxel/qb_terrain_types.h"

struct ProcgenMan;

// One decoration spot of a chunk column: x, y inside the chunk (0..15) and a
// draw r in [0, 1) that decides whether its biome's decoration grows there.
struct DecorSpot {
    u8 x;
    u8 y;
    f32 r;
};

static const u32 DECOR_SPOTS_MAX = 15;

// Fills the 4096 voxels of the chunk at *pos (index lx + ly*16 + (15-lz)*256)
// from the 256 column values of its chunk column (index ly * 16 + lx; ids and
// weights four per column). The voxels must arrive zeroed, as a new sector
// block does: voxels above the surface and those of a column without a valid
// biome are left as they are. Returns 1 when the chunk counts as non-empty:
// every chunk of levels 0 to 2, and a higher chunk holding a voxel at or
// below the surface or a decoration.
u8 chunk_graph_generate_chunk(const ProcgenMan* pm, const f32* heights, const f32* seconds, const f32* rocks,
                              const f32* lavas, const u8* ids, const f32* weights, u16 region_key,
                              const ChunkPos* pos, u8* voxels);

// Draws the decoration spots of chunk column (cx, cy): distinct positions,
// at most 15. *out_state is left after the spots, for the trees to draw from.
// Every level of a column sees the same spots.
void chunk_graph_random_spots(const ProcgenMan* pm, XoroshiroState* out_state, u32 region_key, i16 cx, i16 cy,
                              u8* out_count, DecorSpot spots[DECOR_SPOTS_MAX]);
