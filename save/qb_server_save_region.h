// Reading one region back from its chunk file while the world runs: the
// part a generator worker does (read, unpack, generate the edited sectors
// and apply their records), kept apart from the store so that it runs
// beside the model thread. The model thread then hands the result to
// save_man_install_region, which reports and installs it.
#pragma once

#include "base/qb_util.h"
#include "terrain/qb_server_chunk_graph.h"

struct ProcgenMan;
struct ScratchStack;

struct RegionReadback {
    u64 seed;
    // The save folder's lock as its owner (SaveMan::folder_lock) held it when
    // the read was asked for, copied: the file is read inside that folder
    // while it is held, by its path while not (zeroed). Not owned.
    UtilDirLock folder;
    RegionSectors sectors; // sectors.region names the region; blocks handed in
    // Set by the read: whether the file is there (anything but "no such
    // file", so an unreadable one is), and why it cannot be used (owned, null
    // when it was read).
    u8 exists;
    char* reason;
};

// The region's ".chunks" file in rb->folder, checked as a load checks
// it (a version newer than this build's is unusable) and built into
// rb->sectors. Touches nothing but the file, rb and the given generator and
// scratch memory: any thread.
void save_region_read(RegionReadback* rb, ProcgenMan* pm, ScratchStack* scratch);
// The job form of save_region_read (SectorJob::read_region).
void save_region_read_job(void* rb, ProcgenMan* pm, ScratchStack* scratch);
// Frees the reason; the blocks stay the caller's.
void save_region_readback_free(RegionReadback* rb);
