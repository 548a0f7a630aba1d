// The seed-0 terrain around one chunk, padded for the chunk mesher: shared by
// the mesh tool, the mesher's tests and its benchmark, which sit above every
// library layer and may reach both the chunk store and the mesher.
#pragma once

#include "base/qb_containers.h"
#include "meshgen/qb_buffgen_chunk.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_procgen_man.h"

#include <cstdlib>

// A seed-0 generator with a chunk store of its own and the scratch stack the
// store works in. The generator is large, so it lives on the heap.
struct MeshTerrain {
    ProcgenMan* procgen;
    ScratchStack scratch;
    ChunkGraph cg;
};

inline void mesh_terrain_init(MeshTerrain* t)
{
    t->procgen = (ProcgenMan*)calloc(1, sizeof(ProcgenMan));
    if (!t->procgen)
        exit(1);
    procgen_man_init(t->procgen);
    procgen_man_seed(t->procgen, 0);
    t->scratch = {};
    scratch_stack_init(&t->scratch);
    t->cg = {};
    chunk_graph_init(&t->cg, t->procgen, nullptr);
    t->cg.scratch = &t->scratch;
}

inline void mesh_terrain_free(MeshTerrain* t)
{
    chunk_graph_free(&t->cg);
    scratch_stack_free(&t->scratch);
    procgen_man_free(t->procgen);
    free(t->procgen);
    t->procgen = nullptr;
}

// Fills padded from the chunk at pos and its 26 neighbours, generating their
// sectors in cg when missing; levels outside 0..7 (and chunks that cannot
// exist) are empty. Returns the chunk's own voxels, or null when it cannot
// exist.
inline const u8* mesh_terrain_padded_chunk(ChunkGraph* cg, ChunkPos pos, u8* padded)
{
    const u8* chunks[27];
    for (i32 dz = -1; dz <= 1; ++dz) {
        for (i32 dy = -1; dy <= 1; ++dy) {
            for (i32 dx = -1; dx <= 1; ++dx) {
                ChunkPos p = {(i16)(pos.x + dx), (i16)(pos.y + dy), (i16)(pos.z + dz)};
                u8 generated = 0;
                bool in_levels = p.z >= 0 && p.z <= 7;
                chunks[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)] =
                    in_levels ? chunk_graph_get_chunk(cg, p, &generated) : nullptr;
            }
        }
    }
    buffgen_padded_chunk(chunks, padded);
    return chunks[13];
}
