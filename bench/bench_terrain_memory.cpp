// Terrain that leaves memory and comes back, seen only as a client and an
// operator see it: packets, flags, the save folder and the process.
//
// EditedSavedSectors: a server in this process on a budget of 256 sectors,
// in a save folder of its own. Client A is sent 600 new sectors (a compact
// block outside the start area) and places one voxel in the top chunk of
// each, every edit followed by a marker stamp whose ack the model sends A
// once it has handled the edit; then A asks for a save, and the tool waits
// until the world file has been replaced. A new client B asks for 600 more
// new sectors and counts the answers with chunks and the empty ones; then a
// checker asks for the 600 edited sectors again and compares every chunk
// with the first answer with the one voxel changed (by a 64-bit hash of its
// bytes; the edited chunk whole). Reports each phase's seconds and the
// process's resident memory at the end and at its peak.
//
// StartLargeSave: a save folder of 5,000 edited sectors (313 regions outside
// the start area, one written chunk record per sector) made with the save
// layer, then the server binary started there with --max-sectors 256.
// Reports the seconds from the start to its ready line and the child's
// resident memory then; then one client asks for all 5,000 sectors, a few at
// a time, and checks each one's written chunk, and the memory after.
//
// Each phase is bounded in time. A run in which something it waits for did
// not all come (the sectors sent to A, the markers and the changed chunks of
// its edits, the end of its save, B's answers, the edited sectors asked for
// again; the server's ready line and the sectors served) is no measurement:
// it names the counts that fell short instead of reporting figures.
// Every figure is one run: run each benchmark alone (--benchmark_filter) so
// that the peak memory is its own.
#include "bench_load_support.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"
#include "support/save_folder.h"
#include "support/server_process.h"
#include "terrain/qb_server_chunk_edit.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const u64 SMALL_BUDGET = 256;
const char SMALL_BUDGET_TEXT[] = "256";

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), in MiB; 0 when it
// cannot be read. pid 0: this process.
f64 process_status_mib(pid_t pid, const char* field)
{
    std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return 0.0;
    char line[256];
    unsigned long long kb = 0;
    u64 n = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':' && sscanf(line + n + 1, "%llu", &kb) == 1)
            break;
    }
    fclose(f);
    return (f64)kb / 1024.0;
}

// FNV-1a over a chunk's voxels: what a chunk is compared by when its bytes
// are not kept.
u64 chunk_hash(const u8* voxels)
{
    u64 h = 1469598103934665603ull;
    for (u32 i = 0; i < CHUNK_VOXELS; i++) {
        h ^= voxels[i];
        h *= 1099511628211ull;
    }
    return h;
}

u64 empty_chunk_hash()
{
    static const std::vector<u8> zeros(CHUNK_VOXELS, 0);
    return chunk_hash(zeros.data());
}

bool same_pos(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

std::vector<u8> sector_request_bytes(SectorKey key)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = key;
    return wire_of(r);
}

// Reads and drops what the idle clients were sent, so that none is closed
// as a slow reader while the tool waits on another.
void discard_idle(const std::vector<LoadClient*>& idle)
{
    for (LoadClient* c : idle)
        c->discard_available();
}

// ---------------------------------------------------------------------------
// Edited sectors that are saved

const u32 EDITED_SECTORS = 600;
const i32 BLOCK_SIDE = 24; // 24 x 25 sectors
const i32 EDITED_FIRST_X = 20;
const i32 NEW_FIRST_X = -60;
const i32 BLOCK_FIRST_Y = 20;
const double SEND_MAX_SECONDS = 45.0;
const double EDIT_MAX_SECONDS = 120.0;
const double SAVE_MAX_SECONDS = 15.0;
const double NEW_MAX_SECONDS = 30.0;
const double CHECK_MAX_SECONDS = 30.0;
// How long A is still read for its changed chunks once it has every marker:
// an edit that waited for its sectors is sent when they are back, after its
// marker.
const double EDIT_DRAIN_SECONDS = 2.0;

SectorKey block_key(i32 first_x, u32 i)
{
    return SectorKey{(i8)(first_x + (i32)i % BLOCK_SIDE), (i8)(BLOCK_FIRST_Y + (i32)i / BLOCK_SIDE), 0};
}

// The edited chunk of a sector: the top chunk of a column in its middle,
// which holds sky, far from water and from mirbos.
ChunkPos edited_chunk(SectorKey key)
{
    return ChunkPos{(i16)(key.sx * 8 + 3), (i16)(key.sy * 8 + 3), 7};
}
const LocalPos EDITED_VOXEL = {8, 8, 15};

// What a client was sent of one sector: the hash of each chunk with
// voxels, the edited chunk whole (zeros when it was not sent: empty), and the
// voxel value the edit places there.
struct SentSector {
    u8 answered = 0;
    std::map<u64, u64> chunk_hashes; // by chunk_pos_slot
    std::vector<u8> edited;
    u8 placed = 0;
};

u64 chunk_pos_slot(ChunkPos p)
{
    return (u64)(u16)p.x | (u64)(u16)p.y << 16 | (u64)(u16)p.z << 32;
}

// One new sector's first answer.
void record_first_answer(const PacketSector& s, SentSector* out)
{
    out->answered = 1;
    out->edited.assign(CHUNK_VOXELS, 0);
    ChunkPos edited = edited_chunk(s.key);
    for (u32 c = 0; c < s.count; c++) {
        const u8* voxels = s.voxels + (u64)c * CHUNK_VOXELS;
        out->chunk_hashes[chunk_pos_slot(s.chunks[c])] = chunk_hash(voxels);
        if (same_pos(s.chunks[c], edited))
            out->edited.assign(voxels, voxels + CHUNK_VOXELS);
    }
    u32 at = chunk_graph_voxel_index(EDITED_VOXEL.x, EDITED_VOXEL.y, EDITED_VOXEL.z);
    out->placed = out->edited[at] == VOXEL_EARTH ? (u8)VOXEL_EARTH_SHINY : (u8)VOXEL_EARTH;
    out->edited[at] = out->placed;
    out->chunk_hashes[chunk_pos_slot(edited)] = chunk_hash(out->edited.data());
}

std::vector<u8> edit_bytes(SectorKey key, u8 placed)
{
    std::vector<u8> bytes = one_voxel_stamp(edited_chunk(key), EDITED_VOXEL, placed);
    append_wire(&bytes, edit_marker());
    return bytes;
}

// Sends the requests for the block's sectors at once and hands every
// sector answer to on_answer until all have come or the time is up; the
// idle clients are read meanwhile. Returns the answers.
template <typename OnAnswer>
u32 ask_block(LoadClient* c, i32 first_x, double max_seconds, const std::vector<LoadClient*>& idle,
              OnAnswer on_answer)
{
    std::vector<u8> bytes;
    for (u32 i = 0; i < EDITED_SECTORS; i++) {
        std::vector<u8> one = sector_request_bytes(block_key(first_x, i));
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    if (!c->send_all(bytes.data(), bytes.size()))
        return 0;
    u32 answers = 0;
    std::vector<u8> p;
    pollfd fd = {c->fd, POLLIN, 0};
    for (i64 start = now_ns(); answers < EDITED_SECTORS && seconds_since(start) < max_seconds;) {
        discard_idle(idle);
        if (poll(&fd, 1, 5) <= 0)
            continue;
        if (!c->read_available())
            break;
        while (c->take(&p)) {
            PacketRecord r;
            if (!parse_packet(p, PACKET_SECTOR, &r))
                continue;
            answers++;
            on_answer(r.sector);
            packet_record_free(&r);
        }
    }
    return answers;
}

// The index of a key of the block, or -1.
i32 block_index(i32 first_x, SectorKey key)
{
    i32 dx = key.sx - first_x, dy = key.sy - BLOCK_FIRST_Y;
    if (dx < 0 || dx >= BLOCK_SIDE || dy < 0 || (u32)(dy * BLOCK_SIDE + dx) >= EDITED_SECTORS)
        return -1;
    return dy * BLOCK_SIDE + dx;
}

struct EditCounts {
    u32 markers = 0;
    u32 done = 0;
};

// A sends every edit (each with its marker) and reads until it has both
// every marker and every changed chunk: the markers leave from the network
// thread and the changed chunks from the model thread, so either may be the
// last to come. An edit is done when A is sent its chunk with the voxel
// placed.
EditCounts edit_block(LoadClient* a, const std::vector<SentSector>& sent)
{
    EditCounts counts;
    std::vector<u8> bytes;
    for (u32 i = 0; i < EDITED_SECTORS; i++) {
        std::vector<u8> one = edit_bytes(block_key(EDITED_FIRST_X, i), sent[i].placed);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    if (!a->send_all(bytes.data(), bytes.size()))
        return counts;
    const u32 at = chunk_graph_voxel_index(EDITED_VOXEL.x, EDITED_VOXEL.y, EDITED_VOXEL.z);
    std::vector<u8> done(EDITED_SECTORS, 0);
    std::vector<u8> p;
    pollfd fd = {a->fd, POLLIN, 0};
    i64 start = now_ns();
    i64 all_markers_at = 0;
    while (seconds_since(start) < EDIT_MAX_SECONDS &&
           (counts.markers < EDITED_SECTORS || counts.done < EDITED_SECTORS) &&
           (all_markers_at == 0 || seconds_since(all_markers_at) < EDIT_DRAIN_SECONDS)) {
        if (poll(&fd, 1, 5) <= 0)
            continue;
        if (!a->read_available())
            break;
        while (a->take(&p)) {
            counts.markers += is_edit_marker(p) ? 1 : 0;
            if (counts.markers == EDITED_SECTORS && all_markers_at == 0)
                all_markers_at = now_ns();
            PacketRecord r;
            if (!parse_packet(p, PACKET_CHUNK, &r))
                continue;
            ChunkPos pos = r.chunk.pos;
            i32 i = block_index(EDITED_FIRST_X, SectorKey{(i8)(pos.x >> 3), (i8)(pos.y >> 3), 0});
            if (i >= 0 && !done[i] && same_pos(pos, edited_chunk(block_key(EDITED_FIRST_X, (u32)i))) &&
                r.chunk.voxels[at] == sent[i].placed) {
                done[i] = 1;
                counts.done++;
            }
            packet_record_free(&r);
        }
    }
    return counts;
}

// The world file's identity: a save replaces it by a rename.
struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    i64 mtime_ns = 0;
};

FileStamp file_stamp(const std::string& path)
{
    struct stat st = {};
    FileStamp s;
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.inode = st.st_ino;
    s.mtime_ns = (i64)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

bool same_stamp(const FileStamp& a, const FileStamp& b)
{
    return a.exists == b.exists && a.inode == b.inode && a.mtime_ns == b.mtime_ns;
}

// Asks for a save and waits until the world file was replaced and the
// commit record is gone; false when the time ran out first.
bool save_and_wait(LoadClient* c, const std::vector<LoadClient*>& idle)
{
    const std::string world = std::string(SAVE_FOLDER) + "/" + SAVE_WORLD_NAME;
    const std::string commit = std::string(SAVE_FOLDER) + "/" + SAVE_COMMIT_NAME;
    FileStamp before = file_stamp(world);
    PacketRecord r = {};
    r.type = PACKET_SAVE;
    std::vector<u8> bytes = wire_of(r);
    if (!c->send_all(bytes.data(), bytes.size()))
        return false;
    for (i64 start = now_ns(); seconds_since(start) < SAVE_MAX_SECONDS;) {
        c->discard_available();
        discard_idle(idle);
        FileStamp now = file_stamp(world);
        if (now.exists && !same_stamp(now, before) && !file_stamp(commit).exists)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct CheckCounts {
    u32 answered = 0; // sectors of the block, each once
    u64 mismatched_chunks = 0;
    u32 wrong_sectors = 0;
};

// A sector asked for again against what it must hold: every chunk of the
// first answer, the edited one with its voxel, and nothing else.
u64 mismatched_chunks(const PacketSector& s, const SentSector& sent)
{
    const u64 empty = empty_chunk_hash();
    std::map<u64, u64> got;
    for (u32 c = 0; c < s.count; c++)
        got[chunk_pos_slot(s.chunks[c])] = chunk_hash(s.voxels + (u64)c * CHUNK_VOXELS);
    u64 wrong = 0;
    for (const auto& [slot, hash] : got) {
        auto want = sent.chunk_hashes.find(slot);
        wrong += hash != (want == sent.chunk_hashes.end() ? empty : want->second) ? 1 : 0;
    }
    for (const auto& [slot, hash] : sent.chunk_hashes)
        wrong += got.count(slot) == 0 && hash != empty ? 1 : 0;
    return wrong;
}

void BM_EditedSavedSectors(benchmark::State& state)
{
    GenerationSetting small_budget(-1, SMALL_BUDGET);
    for (auto _ : state) {
        SaveFolder folder;
        QuietStdout quiet;
        LoadServer server;
        LoadClient a;
        if (!server.start() || !a.join(server.port)) {
            state.SkipWithError("server did not start");
            server.stop();
            return;
        }
        std::vector<SentSector> sent(EDITED_SECTORS);
        i64 t = now_ns();
        u32 first_answers = 0, first_with_chunks = 0;
        ask_block(&a, EDITED_FIRST_X, SEND_MAX_SECONDS, {}, [&](const PacketSector& s) {
            i32 i = block_index(EDITED_FIRST_X, s.key);
            if (i < 0 || sent[i].answered)
                return;
            record_first_answer(s, &sent[i]);
            first_answers++;
            first_with_chunks += s.count > 0 ? 1 : 0;
        });
        const f64 send_seconds = seconds_since(t);

        EditCounts edits;
        t = now_ns();
        if (first_answers == EDITED_SECTORS)
            edits = edit_block(&a, sent);
        const f64 edit_seconds = seconds_since(t);

        t = now_ns();
        const bool edited = edits.markers == EDITED_SECTORS && edits.done == EDITED_SECTORS;
        const bool saved = edited && save_and_wait(&a, {});
        const f64 save_seconds = seconds_since(t);
        if (!all_came(state, {{"sectors sent", first_answers, EDITED_SECTORS},
                              {"markers", edits.markers, EDITED_SECTORS},
                              {"changed chunks", edits.done, EDITED_SECTORS},
                              {"saves", saved ? 1u : 0u, 1}})) {
            server.stop();
            return;
        }

        LoadClient b;
        u32 new_answers = 0, with_chunks = 0, empty = 0;
        t = now_ns();
        if (b.join(server.port)) {
            new_answers = ask_block(&b, NEW_FIRST_X, NEW_MAX_SECONDS, {&a}, [&](const PacketSector& s) {
                with_chunks += s.count > 0 ? 1 : 0;
                empty += s.count == 0 ? 1 : 0;
            });
        }
        const f64 new_seconds = seconds_since(t);

        LoadClient checker;
        CheckCounts check;
        std::vector<u8> checked(EDITED_SECTORS, 0);
        t = now_ns();
        if (checker.join(server.port)) {
            ask_block(&checker, EDITED_FIRST_X, CHECK_MAX_SECONDS, {&a, &b}, [&](const PacketSector& s) {
                i32 i = block_index(EDITED_FIRST_X, s.key);
                if (i < 0 || checked[i])
                    return;
                checked[i] = 1;
                check.answered++;
                u64 wrong = mismatched_chunks(s, sent[i]);
                check.mismatched_chunks += wrong;
                check.wrong_sectors += wrong > 0 ? 1 : 0;
            });
        }
        const f64 check_seconds = seconds_since(t);
        const f64 rss = process_status_mib(0, "VmRSS");
        const f64 peak = process_status_mib(0, "VmHWM");
        server.stop();
        if (!all_came(state, {{"new sectors answered", new_answers, EDITED_SECTORS},
                              {"edited sectors answered again", check.answered, EDITED_SECTORS}}))
            return;

        state.counters["first_with_chunks"] = (f64)first_with_chunks;
        state.counters["markers"] = (f64)edits.markers;
        state.counters["edits_done"] = (f64)edits.done;
        state.counters["saved"] = saved ? 1.0 : 0.0;
        state.counters["new_sectors_with_chunks"] = (f64)with_chunks;
        state.counters["new_sectors_empty"] = (f64)empty;
        state.counters["edited_mismatches"] = (f64)check.mismatched_chunks;
        state.counters["edited_sectors_wrong"] = (f64)check.wrong_sectors;
        state.counters["rss_mib"] = rss;
        state.counters["peak_rss_mib"] = peak;
        state.counters["send_seconds"] = send_seconds;
        state.counters["edit_seconds"] = edit_seconds;
        state.counters["save_seconds"] = save_seconds;
        state.counters["new_seconds"] = new_seconds;
        state.counters["check_seconds"] = check_seconds;
    }
}

// ---------------------------------------------------------------------------
// A start in a large save

const u32 LARGE_SAVE_SECTORS = 5000;
const u32 LARGE_SAVE_REGIONS = (LARGE_SAVE_SECTORS + 15) / 16;
const u32 LARGE_SAVE_ROW = 18; // regions per row, from region (2, 2)
const u64 LARGE_SAVE_SEED = 1234;
const double START_MAX_SECONDS = 120.0;
const double SERVE_MAX_SECONDS = 120.0;
const double EXIT_MAX_SECONDS = 10.0;
// Requests in flight on the one connection: well below the requests it may
// have parked.
const u32 SERVE_IN_FLIGHT = 32;

RegionKey large_save_region(u32 r)
{
    return chunk_graph_region_key_xy((i8)(2 + r % LARGE_SAVE_ROW), (i8)(2 + r / LARGE_SAVE_ROW));
}

// Sector g of the save: region g / 16, its sectors row by row.
SectorKey large_save_sector(u32 g)
{
    RegionKey key = large_save_region(g / 16);
    u32 s = g % 16;
    return SectorKey{(i8)(chunk_graph_region_x(key) * 4 + (i32)(s % 4)),
                     (i8)(chunk_graph_region_y(key) * 4 + (i32)(s / 4)), 0};
}

// The index of a sector of the save, or -1.
i32 large_save_index(SectorKey key)
{
    i32 rx = (i32)key.sx >> 2, ry = (i32)key.sy >> 2;
    i32 r = (ry - 2) * (i32)LARGE_SAVE_ROW + (rx - 2);
    if (rx < 2 || rx >= 2 + (i32)LARGE_SAVE_ROW || ry < 2 || r < 0)
        return -1;
    u32 g = (u32)r * 16 + (u32)((key.sx & 3) + 4 * (key.sy & 3));
    return g < LARGE_SAVE_SECTORS ? (i32)g : -1;
}

// The written chunk of sector g: a pattern of earth in sky that no
// generation makes, different in every sector.
void large_save_voxels(u32 g, u8* out)
{
    for (u32 i = 0; i < CHUNK_VOXELS; i++)
        out[i] = (i + g) % 7 == 0 ? (u8)VOXEL_EARTH : (u8)VOXEL_EMPTY;
}

void write_u32_le(u8* out, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        out[i] = (u8)(v >> (8 * i));
}

void write_i16_le(u8* out, i16 v)
{
    out[0] = (u8)((u16)v & 0xFF);
    out[1] = (u8)((u16)v >> 8);
}

// The save folder "save0" under dir as the server would leave it after
// saving the edited sectors: one chunk file per region, one record in each
// sector, and the world file listing the regions (no mirbos, no buckets).
bool write_large_save(const std::string& dir)
{
    SaveBuffer file = {};
    std::vector<u8> payload(8 + (u64)16 * CHUNK_RECORD_BYTES);
    bool ok = true;
    std::vector<RegionKey> regions;
    for (u32 r = 0; r < LARGE_SAVE_REGIONS && ok; r++) {
        regions.push_back(large_save_region(r));
        write_u32_le(payload.data(), SAVE_VERSION);
        write_u32_le(payload.data() + 4, SAVE_REVISION);
        u64 n = 8;
        for (u32 g = r * 16; g < (r + 1) * 16 && g < LARGE_SAVE_SECTORS; g++) {
            ChunkPos pos = edited_chunk(large_save_sector(g));
            u8* record = payload.data() + n;
            write_i16_le(record, pos.x);
            write_i16_le(record + 2, pos.y);
            write_i16_le(record + 4, pos.z);
            record[6] = 0; // not active
            large_save_voxels(g, record + 7);
            n += CHUNK_RECORD_BYTES;
        }
        char* name = save_region_path(regions.back(), "chunks");
        ok = save_file_write((dir + "/" + name).c_str(), payload.data(), n, &file, SAVE_LINE_COMPRESS_CHUNKS);
        free(name);
    }
    SaveWorldView v = {};
    v.seed = LARGE_SAVE_SEED;
    v.regions = regions.data();
    v.region_count = (u32)regions.size();
    std::vector<u8> world(save_world_size(&v));
    u64 n = save_world_encode(&v, world.data());
    ok = ok && save_file_write((dir + "/" + SAVE_FOLDER + "/" + SAVE_WORLD_NAME).c_str(), world.data(), n,
                               &file, SAVE_LINE_COMPRESS_WORLD);
    save_buffer_free(&file);
    return ok;
}

struct ServeCounts {
    u32 with_edit = 0;
    u32 wrong = 0;
    u32 answered = 0;
};

// Asks for every sector of the save, SERVE_IN_FLIGHT at a time, and checks
// each answer's written chunk; the server's output is read meanwhile.
ServeCounts serve_large_save(LoadClient* c, ServerProcess* server)
{
    ServeCounts counts;
    std::vector<u8> want(CHUNK_VOXELS);
    std::vector<u8> p;
    pollfd fd = {c->fd, POLLIN, 0};
    u32 next = 0;
    bool open = true;
    auto ask = [&] {
        std::vector<u8> bytes = sector_request_bytes(large_save_sector(next++));
        open = open && c->send_all(bytes.data(), bytes.size());
    };
    while (next < SERVE_IN_FLIGHT)
        ask();
    for (i64 start = now_ns();
         open && counts.answered < LARGE_SAVE_SECTORS && seconds_since(start) < SERVE_MAX_SECONDS;) {
        server->read_some(0);
        if (poll(&fd, 1, 5) <= 0)
            continue;
        open = c->read_available();
        while (c->take(&p)) {
            PacketRecord r;
            if (!parse_packet(p, PACKET_SECTOR, &r))
                continue;
            counts.answered++;
            i32 g = large_save_index(r.sector.key);
            bool edited = false;
            if (g >= 0) {
                large_save_voxels((u32)g, want.data());
                ChunkPos pos = edited_chunk(r.sector.key);
                for (u32 k = 0; k < r.sector.count && !edited; k++)
                    edited = same_pos(r.sector.chunks[k], pos) &&
                             memcmp(r.sector.voxels + (u64)k * CHUNK_VOXELS, want.data(), CHUNK_VOXELS) == 0;
            }
            counts.with_edit += edited ? 1 : 0;
            counts.wrong += edited ? 0 : 1;
            packet_record_free(&r);
            if (next < LARGE_SAVE_SECTORS)
                ask();
        }
    }
    return counts;
}

void BM_StartLargeSave(benchmark::State& state)
{
    for (auto _ : state) {
        TestFolder folder;
        if (folder.path.empty() || !std::filesystem::create_directory(folder.file(SAVE_FOLDER)) ||
            !write_large_save(folder.path)) {
            state.SkipWithError("the save could not be written");
            return;
        }
        i64 t = now_ns();
        ServerProcess server(&folder, "", {"--max-sectors", SMALL_BUDGET_TEXT});
        bool ready = server.wait_for("Server: ready on port ", 0, (int)(START_MAX_SECONDS * 1000)) !=
                     std::string::npos;
        // The port follows on the same line.
        for (i64 line = now_ns(); ready && server.port.empty() && seconds_since(line) < 1.0;)
            server.read_some(5);
        const f64 start_seconds = seconds_since(t);
        const pid_t pid = server.process_id();
        const f64 start_rss = process_status_mib(pid, "VmRSS");
        const f64 start_peak = process_status_mib(pid, "VmHWM");

        ServeCounts serve;
        LoadClient client;
        t = now_ns();
        if (ready && !server.port.empty() && client.join(server.port))
            serve = serve_large_save(&client, &server);
        const f64 serve_seconds = seconds_since(t);
        const f64 rss = process_status_mib(pid, "VmRSS");
        const f64 peak = process_status_mib(pid, "VmHWM");
        client.disconnect();
        server.signal(SIGTERM);
        // A child still running then is killed as the record goes.
        server.wait_exit((int)(EXIT_MAX_SECONDS * 1000));
        if (!all_came(state, {{"ready lines", ready ? 1u : 0u, 1},
                              {"sectors served", serve.answered, LARGE_SAVE_SECTORS}}))
            return;

        state.counters["ready"] = ready ? 1.0 : 0.0;
        state.counters["start_seconds"] = start_seconds;
        state.counters["start_rss_mib"] = start_rss;
        state.counters["start_peak_rss_mib"] = start_peak;
        state.counters["sectors_served_with_edit"] = (f64)serve.with_edit;
        state.counters["sectors_wrong"] = (f64)serve.wrong;
        state.counters["sectors_unanswered"] = (f64)(LARGE_SAVE_SECTORS - serve.answered);
        state.counters["serve_seconds"] = serve_seconds;
        state.counters["rss_mib"] = rss;
        state.counters["peak_rss_mib"] = peak;
    }
}

} // namespace

BENCHMARK(BM_EditedSavedSectors)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StartLargeSave)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
