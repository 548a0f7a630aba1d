// The saves of earlier versions of the server, decoded into the plain
// records of the current one: version-3 world files of the save folder, the
// single file "mirbo.world" of the working directory (versions 0 to 2), the
// rules by which their chunk records are read (axes, layers, voxel values)
// and the splitting of the old combined creature lists.
#pragma once

#include "save/qb_server_save_file.h"

// The remap tables' lengths: old values at or beyond have no entry.
static const u32 SAVE_REMAP_1_ENTRIES = 30;
static const u32 SAVE_REMAP_2_ENTRIES = 58;
static const u32 SAVE_REMAP_3_ENTRIES = 69;

// How the chunk records of a version pair are read: the pair of the single
// file, the world file's for ".region" files, a chunk file's own otherwise.
ChunkRecordRules save_chunk_rules(u32 version, u32 revision);

// A world file of the save folder of any version the server reads: the
// current one or version 3. On anything but SAVE_WORLD_OK the records are
// partial.
SaveWorldStatus save_world_decode(const u8* payload, u64 n, SaveWorld* out);
// The single file: its clock, its combined creature list (in the old axes)
// and where its chunk records start. Seed 0.
SaveWorldStatus save_legacy_decode_single(const u8* payload, u64 n, SaveWorld* w);

// Splits a combined list record by record with one rand_float draw each: the
// first record and every record of a type above 2 become mobs of kind 1 to 6,
// the others mirbos of kind 1 to 18; state, facing and position as stored.
// Records whose position (in the given axes) cannot exist are dropped after
// their draw and counted.
void save_legacy_split_creatures(const DynArray<MirboRecord>* creatures, ChunkAxes axes,
                                 DynArray<MirboRecord>* mirbos, DynArray<MirboRecord>* mobs, u64* dropped);
