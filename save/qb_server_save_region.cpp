/*
 * Turns one region's chunk file into built sectors: the payload is loaded, its version pair picks
 * the record rules, and the bytes after the pair are built. A load or version failure leaves a
 * reason in the readback and skips the build, so check the reason before using the sectors.
 */
#include "save/qb_server_save_region.h"

#include "base/qb_util.h"
#include "save/qb_server_save_file.h"
#include "save/qb_server_save_legacy.h"

#include <cstdlib>

// Null, or why the payload cannot be used; its version pair read, the
// records from *records_at on.
static char* save_region_unpack(const SaveBuffer* payload, u64 n, u32* version, u32* revision,
                                u64* records_at)
{
    SaveReader r;
    save_reader_init(&r, payload->bytes, n);
    *version = save_read_u32(&r);
    *revision = save_read_u32(&r);
    if (r.failed)
        return util_format("version pair cut");
    if (save_pair_is_newer(*version, *revision))
        return save_newer_pair_reason(*version, *revision);
    *records_at = r.at;
    return nullptr;
}

void save_region_read(RegionReadback* rb, ProcgenMan* pm, ScratchStack* scratch)
{
    RegionSectors* out = &rb->sectors;
    // Cleared first, so a read that fails leaves no sectors counted from an earlier use.
    out->count = 0;
    SaveBuffer payload = {};
    u64 n = 0;
    SaveFileLoad loaded =
        save_region_load(&rb->folder, out->region, SAVE_CHUNKS_EXT, SAVE_CHUNK_PAYLOAD_MAX, &payload, &n);
    rb->exists = loaded.state != SAVE_FILE_MISSING;
    u32 version = 0;
    u32 revision = 0;
    u64 records_at = 0;
    // The loader's text is copied because save_region_readback_free later frees whatever is stored
    // here.
    rb->reason = loaded.reason ? util_format("%s", loaded.reason)
                               : save_region_unpack(&payload, n, &version, &revision, &records_at);
    if (!rb->reason) {
        ChunkRecordRules rules = save_chunk_rules(version, revision);
        // The pair is two 32-bit values, so a 100-byte payload leaves 92 bytes of records.
        chunk_records_build_region(pm, scratch, rb->seed, &rules, payload.bytes + records_at, n - records_at,
                                   out);
    }
    save_buffer_free(&payload);
}

void save_region_read_job(void* rb, ProcgenMan* pm, ScratchStack* scratch)
{
    save_region_read((RegionReadback*)rb, pm, scratch);
}

void save_region_readback_free(RegionReadback* rb)
{
    free(rb->reason);
    rb->reason = nullptr;
}
