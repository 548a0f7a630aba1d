// Hand-made terrain for tests: sectors installed into a ChunkGraph without the
// generator, every voxel given by a fill function of its global voxel
// coordinates (x = chunk x * 16 + local x, likewise y and z; z is the height
// 0..127). Lookups that would generate (a sector that was not installed) end
// the process, so a test installs every sector its movers can reach.
#pragma once

#include "terrain/qb_server_chunk_graph.h"
#include "voxel/qb_voxel_types.h"

// The position of a global voxel coordinate (floor division, so -1 is local
// 15 of chunk -1).
inline VoxelPos test_voxel(int x, int y, int z)
{
    VoxelPos p = {};
    p.cx = (i16)(x >> 4);
    p.cy = (i16)(y >> 4);
    p.cz = (i16)(z >> 4);
    p.x = (i8)(x & 15);
    p.y = (i8)(y & 15);
    p.z = (i8)(z & 15);
    return p;
}

inline int test_global_x(VoxelPos p)
{
    return p.cx * 16 + p.x;
}

inline int test_global_y(VoxelPos p)
{
    return p.cy * 16 + p.y;
}

inline int test_global_z(VoxelPos p)
{
    return p.cz * 16 + p.z;
}

inline bool test_same_voxel(VoxelPos a, VoxelPos b)
{
    return a.cx == b.cx && a.cy == b.cy && a.cz == b.cz && a.x == b.x && a.y == b.y && a.z == b.z;
}

// Ground of one value up to and including height top, air above.
inline auto test_flat_ground(int top, u8 ground = VOXEL_EARTH)
{
    return [top, ground](int, int, int z) -> u8 {
        return z <= top ? ground : (u8)VOXEL_EMPTY;
    };
}

// Installs sector (sx, sy) into any chunk store (one that belongs to a
// World, say) with fill(x, y, z) for each of its voxels; returns its index.
template <typename Fill>
i32 test_install_sector(ChunkGraph* cg, i8 sx, i8 sy, Fill fill)
{
    i32 sector = chunk_graph_add_sector(cg, SectorKey{sx, sy, 0});
    for (u32 chunk = 0; chunk < SECTOR_CHUNKS; chunk++) {
        ChunkPos c = chunk_graph_chunk_pos(cg, (u32)sector, chunk);
        u8* voxels = chunk_graph_chunk_ptr(cg, (u32)sector, chunk);
        for (u32 lz = 0; lz < CHUNK_SIZE; lz++)
            for (u32 ly = 0; ly < CHUNK_SIZE; ly++)
                for (u32 lx = 0; lx < CHUNK_SIZE; lx++)
                    voxels[chunk_graph_voxel_index(lx, ly, lz)] =
                        fill(c.x * 16 + (int)lx, c.y * 16 + (int)ly, c.z * 16 + (int)lz);
    }
    return sector;
}

struct TerrainFixture {
    ChunkGraph cg;

    TerrainFixture()
    {
        voxel_types_init();
        chunk_graph_init(&cg, nullptr, nullptr);
    }
    ~TerrainFixture()
    {
        chunk_graph_free(&cg);
    }
    TerrainFixture(const TerrainFixture&) = delete;
    TerrainFixture& operator=(const TerrainFixture&) = delete;

    // Installs sector (sx, sy) with fill(x, y, z) for each of its voxels;
    // returns its index.
    template <typename Fill>
    i32 add_sector(i8 sx, i8 sy, Fill fill)
    {
        return test_install_sector(&cg, sx, sy, fill);
    }

    // The same fill for every sector sx0..sx1 by sy0..sy1.
    template <typename Fill>
    void add_sectors(i8 sx0, i8 sy0, i8 sx1, i8 sy1, Fill fill)
    {
        for (int sy = sy0; sy <= sy1; sy++)
            for (int sx = sx0; sx <= sx1; sx++)
                add_sector((i8)sx, (i8)sy, fill);
    }

    // The voxel's byte in its installed chunk; null when it has none.
    u8* voxel_ptr(int x, int y, int z)
    {
        VoxelPos p = test_voxel(x, y, z);
        u8* chunk = chunk_graph_chunk_at_voxel(&cg, p);
        return chunk ? &chunk[chunk_graph_voxel_index((u32)p.x, (u32)p.y, (u32)p.z)] : nullptr;
    }

    void set(int x, int y, int z, u8 v)
    {
        *voxel_ptr(x, y, z) = v;
    }

    u8 get(int x, int y, int z)
    {
        return *voxel_ptr(x, y, z);
    }
};
