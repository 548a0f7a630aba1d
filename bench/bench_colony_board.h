// The colony's boards over the start area (the 8 x 8 sectors around the
// origin): the work commands that the colony benchmark hands to the model and
// that the load benchmark's clients send, so that both measure the same
// colony. Each board is BOARD_COMMANDS placement commands over the four
// regions of 32 x 32 chunks, 65,536 command chunks in all.
#pragma once

#include "voxel/qb_terrain_types.h"

const u32 BOARD_COMMANDS = 64;
const u32 START_AREA_SECTORS = 64;

// Sector i of the start area, which a client asks for before it fills a
// board: their mobs spawn then.
inline SectorKey start_area_sector(u32 i)
{
    return SectorKey{(i8)((i32)(i / 8) - 4), (i8)((i32)(i % 8) - 4), 0};
}

struct BoardCommand {
    VoxelBox box;
    Brush brush;
};

// Command k of the board within the colony's reach: placements over region
// k % 4 of the start area (x by k % 2, y by k / 2 % 2) at chunk level
// 3 + k / 4 % 4, in the band of four voxel layers k / 16 (the 16 levels of
// bands over levels 3 to 6, around the terrain's surface), the value placed
// being 1 + the band.
inline BoardCommand start_area_board_command(u32 k)
{
    i16 x0 = (i16)(k % 2 * 32 - 32), y0 = (i16)(k / 2 % 2 * 32 - 32), level = (i16)(3 + k / 4 % 4);
    i8 band = (i8)(k / 16 * 4);
    return BoardCommand{
        {{x0, y0, level, 0, 0, band, 0}, {(i16)(x0 + 31), (i16)(y0 + 31), level, 15, 15, (i8)(band + 3), 0}},
        {3, 1, 0, 0, (u8)(1 + band / 4), 1}};
}

// Command k of a board that no mirbo can reach: placements over region k % 4
// in the voxel layer k / 4 of the top chunk level, far above the terrain and
// with nothing below them to stand on. Every claim of it ends in a failed
// path search.
inline BoardCommand sky_board_command(u32 k)
{
    const i16 top = 7;
    i16 x0 = (i16)(k % 2 * 32 - 32), y0 = (i16)(k / 2 % 2 * 32 - 32);
    i8 layer = (i8)(k / 4);
    return BoardCommand{
        {{x0, y0, top, 0, 0, layer, 0}, {(i16)(x0 + 31), (i16)(y0 + 31), top, 15, 15, layer, 0}},
        {3, 1, 0, 0, (u8)(1 + layer / 4), 1}};
}
