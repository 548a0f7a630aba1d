// Load on a whole server in this process, clients on loopback only.
//
// PoseRelay/clients/spread: N clients each stream PACKET_PLAYER_POSE at
// 90 Hz for a fixed time, at spread phases or all at once, and read until
// each has every other's last pose (a run in which some did not come says
// so); reports the poses relayed per second (every pose
// reaches the N - 1 others), the relay latency from the sender's send to a receiver's read (p50, p99, max;
// a pose that a newer one of its sender replaced on the way counts at the newer one's arrival, and
// `replaced` counts them) and the CPU time of the network and of the model thread per second of wall time.
//
// TerrainAnswers/mode: one client keeps requests in flight for a fixed time
// and counts the answers per second: stored sectors of the start area
// (mode 0) or chunks of them (mode 1). A run in which the server closed the
// client says so.
//
// Attack/flood: one client floods for a fixed time while a probe client asks
// for one stored chunk every 100 ms; reports the probe's answer time (p50,
// p99, max; a probe still unanswered at the end counts with its wait so
// far), the probes without answer and the growth of the process's resident
// memory, and the ticks the probe heard (per second, and the longest gap).
// Floods: junk bytes (0), PACKET_RELAY_ID at full speed (1), requests for new
// sectors whose answers it reads (2), requests for stored chunks, 1,000 each
// 50 ms, over 15 connections that never read (3), removal stamps of 1,024
// entries in 1,024 far sectors (4), removal boxes over a line of 1,024 chunks
// (5), grabs and places of a mirbo in 500 far sectors (6), the task board
// filled by 64 work commands over the start area while 50 mirbos work (7),
// PACKET_CREATE_ZONE past the zone limit (8), PACKET_DIRECT of one mirbo,
// 2,000 a round (9), work commands over 4x4 sectors that the flooder was sent
// and the budget evicted since (10), stamps of one voxel in each of such 4x4
// sectors (11), and 5,000 PACKET_SAVE at once (12). A flooder the server
// closes connects again and goes on. The evicted floods run on a budget of
// 256 sectors: the flooder is first sent 576 sectors, then sends 576 edits,
// each followed by a marker stamp whose ack the model sends back once it has
// handled the edit; the run lasts until the flooder has every ack (at most
// 120 s; a run that runs out says so instead of reporting figures), then
// until the probes' answers still on their way have come, and the probe
// also asks for a new sector every 500 ms and times its answer. Every
// attack also reports the model thread's CPU time per tick heard.
//
// SaveExplored: a first save and one with nothing changed after 2,000
// sectors spread over the world were explored (see below).
//
// ColonyLive/mirbos: the board flood with 50, 100 or 1,000 mirbos, measured
// in its steady state: the probe lets 75 ticks pass after the fill (15 s at
// speed 2), then measures 150 ticks (at most three times their 30 s); it
// also reports the voxels the mirbos changed per second and per tick (the
// one-voxel broadcasts the probe heard).
//
// PlayersBesideColony/mirbos/board/saves: six pose clients at 90 Hz and a
// chunk probe beside a colony at work, or beside its saves (see there).
// RequestPerSegmentBesideColony: the same beside a client that sends one
// chunk request a TCP segment (see there).
//
// PoseFlood/flooders: pose floods beside three ordinary clients and a
// newcomer every 0.5 s (see there).
//
// EditsBeforeClose: edits each sent just before its connection closes (see
// there).
#include "base/qb_util.h"
#include "bench_colony_board.h"
#include "bench_load_support.h"
#include "save/qb_server_save_commit.h"
#include "support/save_folder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const double POSE_RATE_HZ = 90.0;
const double RUN_SECONDS = 3.0;
// How long the relays of the last poses sent may take to come.
const double LAST_RELAYS_MAX_SECONDS = 5.0;
const double ATTACK_SECONDS = 10.0;
const double PROBE_PERIOD_MS = 100.0;
const u32 SLOW_READERS = 15;

// The pose's origin x and y carry its sequence number (x the low 8 bits, y the
// rest; metres times 5,000,000 on the wire), so a receiver can find the send
// time of what it reads.
std::vector<u8> pose_bytes(u32 player, u32 seq)
{
    PacketRecord r = {};
    r.type = PACKET_PLAYER_POSE;
    r.pose.player_id = player;
    r.pose.origin = {(f32)(seq % 256), (f32)(seq / 256), 0.5f, 0.25f, 0.0f};
    r.pose.pose.head.position = {0.1f, 0.2f, 1.6f};
    r.pose.pose.head.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    return wire_of(r);
}

u32 pose_seq(const std::vector<u8>& p)
{
    auto metres_at = [&p](u32 at) {
        i32 raw = (i32)((u32)p[at] | ((u32)p[at + 1] << 8) | ((u32)p[at + 2] << 16) | ((u32)p[at + 3] << 24));
        return (u32)std::lround((f64)raw / 5000000.0);
    };
    return metres_at(5) + 256 * metres_at(9);
}

u32 pose_sender(const std::vector<u8>& p)
{
    return (u32)p[1] | ((u32)p[2] << 8) | ((u32)p[3] << 16) | ((u32)p[4] << 24);
}

// Spread: client k sends k/n of a period after client 0, as clients that run
// on their own clocks do. At once: all at the same moment, the worst case.
enum PosePhases : u8 {
    POSES_SPREAD,
    POSES_AT_ONCE,
};

// The poses of joined clients at 90 Hz and their relays to one another: the
// first `senders` clients send (all of them unless set lower), every client
// reads. One thread sends (send writes the send times and the rounds),
// another receives (receive reads them and owns the arrivals; it also writes
// the newest pose heard, which any thread may read); times is called once
// both have ended.
struct PoseRelays {
    std::vector<LoadClient>* clients;
    u32 n;
    u32 senders;
    u32 poses_per_client;
    std::vector<std::atomic<i64>> sent_at; // [client * poses_per_client + seq]; 0: not sent
    std::vector<i64> arrived_at;           // [(sender * poses_per_client + seq) * n + receiver]; 0: none
    std::vector<std::atomic<u32>> heard;   // [sender * n + receiver]: 1 + the newest seq arrived; 0: none
    std::atomic<u32> rounds{0};            // rounds of poses sent, each whole
    std::vector<u32> index_of_id;          // a client's index by its player id; n: none

    PoseRelays(std::vector<LoadClient>* joined, u32 poses)
        : clients(joined), n((u32)joined->size()), senders(n), poses_per_client(poses),
          sent_at((u64)n * poses), arrived_at((u64)n * poses * n, 0), heard((u64)n * n)
    {
        for (u32 i = 0; i < n; i++) {
            u32 id = (*clients)[i].id;
            if (id >= index_of_id.size())
                index_of_id.resize((u64)id + 1, n);
            index_of_id[id] = i;
        }
    }

    // Sends rounds of one pose per client from start on, until a round ends
    // at or after end or every client has sent its poses; returns the poses
    // sent. A send that waits for room gives up when going (if any) is
    // cleared.
    u64 send(i64 start, i64 end, PosePhases phases, const std::atomic<bool>* going = nullptr)
    {
        const i64 period_ns = (i64)(1e9 / POSE_RATE_HZ);
        u64 sent = 0;
        for (u32 seq = 0; seq < poses_per_client; seq++) {
            for (u32 k = 0; k < senders; k++) {
                i64 due = start + (i64)seq * period_ns +
                          (phases == POSES_SPREAD ? (i64)k * period_ns / senders : 0);
                while (now_ns() < due)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                LoadClient& c = (*clients)[k];
                std::vector<u8> bytes = pose_bytes(c.id, seq);
                sent_at[(u64)k * poses_per_client + seq].store(now_ns());
                c.send_all(bytes.data(), bytes.size(), going);
                sent++;
            }
            rounds.store(seq + 1);
            if (now_ns() >= end)
                break;
        }
        return sent;
    }

    // Reads every client's packets until receiving is cleared, noting when
    // each pose reached each client; returns the relays that arrived.
    u64 receive(const std::atomic<bool>& receiving)
    {
        std::vector<pollfd> fds(n);
        for (u32 i = 0; i < n; i++)
            fds[i] = {(*clients)[i].fd, POLLIN, 0};
        std::vector<u8> p;
        u64 relayed = 0;
        while (receiving.load()) {
            if (poll(fds.data(), n, 5) <= 0)
                continue;
            for (u32 i = 0; i < n; i++) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                (*clients)[i].read_available();
                // Arrival is when the bytes were read, not when this thread
                // got round to them.
                i64 t = now_ns();
                while ((*clients)[i].take(&p)) {
                    if (p[0] != PACKET_PLAYER_POSE)
                        continue;
                    u32 from = pose_sender(p), seq = pose_seq(p);
                    if (from >= index_of_id.size() || index_of_id[from] == n || seq >= poses_per_client)
                        continue;
                    arrived_at[((u64)index_of_id[from] * poses_per_client + seq) * n + i] = t;
                    std::atomic<u32>& newest = heard[(u64)index_of_id[from] * n + i];
                    newest.store(std::max(newest.load(), seq + 1));
                    relayed++;
                }
            }
        }
        return relayed;
    }

    // The pairs of a sender and another client that have heard the
    // sender's pose of the last whole round or a newer one: once every pair
    // has, each relay of the rounds sent has come or was replaced on the way.
    u64 pairs_caught_up() const
    {
        const u32 last = rounds.load();
        u64 caught_up = 0;
        for (u32 s = 0; s < senders; s++) {
            for (u32 r = 0; r < n; r++)
                caught_up += r != s && heard[(u64)s * n + r].load() >= last ? 1 : 0;
        }
        return caught_up;
    }

    u64 pairs() const
    {
        return (u64)senders * (n - 1);
    }

    // The relays of the poses sent over [from, to): the latencies of those
    // that arrived, and the waits until `until` of those that did not. A
    // pose is a state: one that a newer pose of its sender replaced on its
    // way arrived with the first newer one that did (replaced counts them).
    struct Times {
        std::vector<f64> arrived_ms;
        std::vector<f64> waiting_ms;
        u64 replaced = 0;
    };
    Times times(i64 from, i64 to, i64 until) const
    {
        Times t;
        for (u32 s = 0; s < n; s++) {
            for (u32 r = 0; r < n; r++) {
                if (r != s)
                    add_times(s, r, from, to, until, &t);
            }
        }
        return t;
    }

    void add_times(u32 s, u32 r, i64 from, i64 to, i64 until, Times* t) const
    {
        i64 newer_arrived = 0; // the earliest arrival of a pose after seq
        for (u32 seq = poses_per_client; seq-- > 0;) {
            i64 sent = sent_at[(u64)s * poses_per_client + seq].load();
            i64 arrived = arrived_at[((u64)s * poses_per_client + seq) * n + r];
            i64 seen = arrived != 0 ? arrived : newer_arrived;
            if (arrived != 0 && (newer_arrived == 0 || arrived < newer_arrived))
                newer_arrived = arrived;
            if (sent == 0 || sent < from || sent >= to)
                continue;
            t->replaced += arrived == 0 && seen != 0 ? 1 : 0;
            if (seen != 0)
                t->arrived_ms.push_back((f64)(seen - sent) * 1e-6);
            else
                t->waiting_ms.push_back((f64)(until - sent) * 1e-6);
        }
    }
};

void BM_PoseRelay(benchmark::State& state)
{
    const u32 n = (u32)state.range(0);
    const PosePhases phases = state.range(1) != 0 ? POSES_SPREAD : POSES_AT_ONCE;
    for (auto _ : state) {
        QuietStdout quiet;
        LoadServer server;
        if (!server.start()) {
            state.SkipWithError("server did not listen");
            return;
        }
        std::vector<LoadClient> clients(n);
        for (LoadClient& c : clients) {
            if (!c.join(server.port)) {
                state.SkipWithError("join failed");
                server.stop();
                return;
            }
        }
        PoseRelays relays(&clients, (u32)(RUN_SECONDS * POSE_RATE_HZ) + 2);
        std::atomic<bool> receiving{true};
        u64 relayed = 0;
        std::thread receiver([&] { relayed = relays.receive(receiving); });

        f64 network_before = server.network_cpu_seconds();
        f64 model_before = server.model_cpu_seconds();
        i64 start = now_ns();
        u64 sent = relays.send(start, start + (i64)(RUN_SECONDS * 1e9), phases);
        f64 wall = seconds_since(start);
        for (i64 sent_all = now_ns();
             relays.pairs_caught_up() < relays.pairs() && seconds_since(sent_all) < LAST_RELAYS_MAX_SECONDS;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        receiving.store(false);
        receiver.join();
        f64 network_cpu = server.network_cpu_seconds() - network_before;
        f64 model_cpu = server.model_cpu_seconds() - model_before;
        server.stop();
        if (!all_came(state, {{"last poses relayed", relays.pairs_caught_up(), relays.pairs()}}))
            return;

        PoseRelays::Times times = relays.times(start, INT64_MAX, now_ns());
        std::vector<f64>& latencies_ms = times.arrived_ms;
        std::sort(latencies_ms.begin(), latencies_ms.end());
        auto quantile = [&](f64 q) {
            return latencies_ms.empty() ? 0.0 : latencies_ms[(u64)(q * (f64)(latencies_ms.size() - 1))];
        };
        state.counters["poses_sent"] = (f64)sent;
        state.counters["relayed_per_s"] = (f64)relayed / wall;
        state.counters["expected_per_s"] = (f64)sent * (n - 1) / wall;
        state.counters["p50_ms"] = quantile(0.50);
        state.counters["p99_ms"] = quantile(0.99);
        state.counters["max_ms"] = latencies_ms.empty() ? 0.0 : latencies_ms.back();
        state.counters["replaced"] = (f64)times.replaced;
        state.counters["network_cpu_per_s"] = network_cpu / wall;
        state.counters["model_cpu_per_s"] = model_cpu / wall;
    }
}

PacketRecord sector_request(u32 i)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_SECTOR;
    r.req_sector.key = {(i8)((i32)(i % 8) - 4), (i8)((i32)(i / 8 % 8) - 4), 0};
    return r;
}

// Request i of the chunks a probe asks for: stored ones of the start area,
// whose x and y name i.
PacketRecord stored_chunk_request(u32 i)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = {(i16)((i32)(i % 16) - 8), (i16)((i32)(i / 16 % 16) - 8), 3};
    return r;
}

PacketRecord chunk_request(u32 i)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = {(i16)((i32)(i % 64) - 32), (i16)((i32)(i / 64 % 64) - 32), (i16)(i / 4096 % 8)};
    return r;
}

void BM_TerrainAnswers(benchmark::State& state)
{
    const bool chunks = state.range(0) == 1;
    const u32 in_flight = chunks ? 64 : 4;
    const u8 answer = chunks ? PACKET_CHUNK : PACKET_SECTOR;
    for (auto _ : state) {
        QuietStdout quiet;
        LoadServer server;
        LoadClient client;
        if (!server.start() || !client.join(server.port)) {
            state.SkipWithError("server did not start");
            return;
        }
        u32 next = 0;
        auto request = [&] {
            PacketRecord r = chunks ? chunk_request(next) : sector_request(next);
            next++;
            NetMessage m = {};
            packet_prepare(&r, &m);
            client.send_all(m.data, m.size);
            free(m.data);
        };
        for (u32 i = 0; i < in_flight; i++)
            request();
        u64 answers = 0;
        u64 bytes = 0;
        f64 network_before = server.network_cpu_seconds();
        f64 model_before = server.model_cpu_seconds();
        i64 start = now_ns();
        std::vector<u8> p;
        pollfd fd = {client.fd, POLLIN, 0};
        bool open = true;
        while (open && seconds_since(start) < RUN_SECONDS) {
            if (poll(&fd, 1, 5) <= 0)
                continue;
            open = client.read_available();
            while (client.take(&p)) {
                if (p[0] != answer)
                    continue;
                answers++;
                bytes += p.size();
                request();
            }
        }
        f64 wall = seconds_since(start);
        f64 network_cpu = server.network_cpu_seconds() - network_before;
        f64 model_cpu = server.model_cpu_seconds() - model_before;
        server.stop();
        if (!open) {
            state.SkipWithError("the server closed the client");
            return;
        }
        state.counters["answers_per_s"] = (f64)answers / wall;
        state.counters["MB_per_s"] = (f64)bytes / wall / 1e6;
        state.counters["network_cpu_per_s"] = network_cpu / wall;
        state.counters["model_cpu_per_s"] = model_cpu / wall;
    }
}

enum Flood : u8 {
    FLOOD_JUNK,
    FLOOD_RELAY,
    FLOOD_NEW_SECTORS,
    FLOOD_SLOW_READERS,
    FLOOD_FAR_STAMPS,
    FLOOD_FAR_GLOBS,
    FLOOD_FAR_PLACES,
    FLOOD_BOARD,
    FLOOD_ZONES,
    FLOOD_DIRECTS,
    FLOOD_EVICTED_COMMANDS,
    FLOOD_EVICTED_STAMPS,
    FLOOD_SAVES,
};

bool flood_on_evicted(Flood flood)
{
    return flood == FLOOD_EVICTED_COMMANDS || flood == FLOOD_EVICTED_STAMPS;
}

// The colony of the board flood, and the ticks the probe lets pass after the
// fill before it measures, and for how many ticks (0: the attack's time): a
// ColonySetting sets them for the runs while it lives. Counted in the ticks
// the probe hears, so that a server that falls behind the clock is measured
// at the same age of its colony as one that keeps it, and not at an earlier
// one with more of the board within reach.
u32 g_board_mirbos = 50;
u32 g_settle_ticks = 0;
u32 g_measure_ticks = 0;
// The settle and the window end after this many times the seconds their
// ticks take at speed 2, whatever the ticks heard by then.
const double COLONY_TICK_SECONDS = 0.2;
const double COLONY_SLOWEST = 3.0;

struct ColonySetting {
    ColonySetting(u32 mirbos, u32 settle_ticks, u32 measure_ticks)
    {
        g_board_mirbos = mirbos;
        g_settle_ticks = settle_ticks;
        g_measure_ticks = measure_ticks;
    }
    ~ColonySetting()
    {
        g_board_mirbos = 50;
        g_settle_ticks = 0;
        g_measure_ticks = 0;
    }
};

double colony_seconds_at_most(u32 ticks)
{
    return (double)ticks * COLONY_TICK_SECONDS * COLONY_SLOWEST;
}

// The mirbos a flood needs; a new world has none, the console adds them, and
// the first one's id is 1.
u32 flood_mirbos(Flood flood)
{
    if (flood == FLOOD_BOARD)
        return g_board_mirbos;
    return flood == FLOOD_FAR_PLACES || flood == FLOOD_DIRECTS ? 1 : 0;
}
const u32 FLOOD_MIRBO_ID = 1;

// The console's births of n mirbos, queued for the model thread.
void add_mirbos(LoadServer* server, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        PacketRecord add = {};
        add.type = PACKET_SCOMMAND;
        add.scommand.command = SERVER_COMMAND_MIRBO_ADD;
        add.scommand.handle = GenHandle{HANDLE_MIRBO, 0};
        server_model_inject_packet(&server->app->model, &add);
    }
}

// Chunk i of 1,024 spread over the store's range, each in a sector of its own.
ChunkPos far_chunk(u32 i)
{
    return ChunkPos{(i16)(-1000 + 62 * (i16)(i % 32)), (i16)(-1000 + 62 * (i16)(i / 32 % 32)), 3};
}

std::vector<u8> far_stamp_bytes()
{
    std::vector<ChunkPos> chunks;
    for (u32 i = 0; i < 1024; i++)
        chunks.push_back(far_chunk(i));
    std::vector<LocalPos> locals(chunks.size(), LocalPos{1, 2, 3});
    PacketRecord r = {};
    r.type = PACKET_STAMP;
    r.stamp.count = (u16)chunks.size();
    r.stamp.chunks = chunks.data();
    r.stamp.locals = locals.data();
    r.stamp.brush = Brush{0, 0, 0, 0, 0, 0};
    return wire_of(r);
}

std::vector<u8> far_glob_bytes()
{
    PacketRecord r = {};
    r.type = PACKET_GLOB;
    r.glob.box = VoxelBox{{-900, 600, 7, 0, 0, 0, 0}, {123, 600, 7, 15, 15, 15, 0}};
    r.glob.brush = Brush{0, 0, 0, 0, 0, 0};
    return wire_of(r);
}

// 500 grabs of the mirbo, each followed by a place in a far sector.
std::vector<u8> far_place_bytes()
{
    return packets_bytes(1000, [](u32 i) {
        PacketRecord r = {};
        r.type = PACKET_HANDLE;
        r.handle.handle = GenHandle{HANDLE_MIRBO, FLOOD_MIRBO_ID};
        r.handle.action = i % 2 ? HANDLE_PLACE : HANDLE_GRAB;
        ChunkPos c = far_chunk(i / 2);
        r.handle.pos = VoxelPos{c.x, c.y, 7, 8, 8, 8, 0};
        return r;
    });
}

// A board's work commands as a client sends them.
std::vector<u8> board_bytes(BoardCommand (*command)(u32))
{
    return packets_bytes(BOARD_COMMANDS, [command](u32 k) {
        BoardCommand c = command(k);
        PacketRecord r = {};
        r.type = PACKET_GLOB;
        r.glob.box = c.box;
        r.glob.brush = c.brush;
        return r;
    });
}

std::vector<u8> zone_bytes()
{
    return packets_bytes(2000, [](u32 i) {
        PacketRecord r = {};
        r.type = PACKET_CREATE_ZONE;
        r.create_zone.zone.type = 1;
        VoxelPos corner = {(i16)(i % 64 - 32), 0, 3, 0, 0, 0, 0};
        r.create_zone.zone.box = VoxelBox{corner, corner};
        return r;
    });
}

std::vector<u8> direct_bytes()
{
    return packets_bytes(2000, [](u32 i) {
        PacketRecord r = {};
        r.type = PACKET_DIRECT;
        r.direct.mirbo_id = FLOOD_MIRBO_ID;
        r.direct.target = VoxelPos{(i16)(i % 64 - 32), (i16)(i / 64 % 64 - 32), 4, 8, 8, 8, 0};
        return r;
    });
}

// The evicted floods' area: 24 x 24 sectors, far from the start area, sent
// to the flooder first; its edits cover the area's 36 blocks of 4 x 4.
const i8 EVICTED_AREA_FIRST = 20;
const i8 EVICTED_AREA_SIDE = 24;
const u32 EVICTED_BUDGET = 256;
const u32 EVICTED_ROUNDS = 16; // of 36 edits
const double EVICTED_MAX_SECONDS = 120.0;

std::vector<u8> evicted_area_requests()
{
    return packets_bytes((u32)(EVICTED_AREA_SIDE * EVICTED_AREA_SIDE), [](u32 i) {
        PacketRecord r = {};
        r.type = PACKET_REQ_SECTOR;
        r.req_sector.key = {(i8)(EVICTED_AREA_FIRST + i % EVICTED_AREA_SIDE),
                            (i8)(EVICTED_AREA_FIRST + i / EVICTED_AREA_SIDE), 0};
        return r;
    });
}

// Block b's first sector key.
SectorKey evicted_block(u32 b)
{
    const u32 per_row = (u32)EVICTED_AREA_SIDE / 4;
    return SectorKey{(i8)(EVICTED_AREA_FIRST + b % per_row * 4), (i8)(EVICTED_AREA_FIRST + b / per_row * 4),
                     0};
}

// One edit per block, each followed by the marker: a mining command
// over the sky layer of the block's 32 x 32 chunks, or a removal of one sky
// voxel in each of its 16 sectors.
std::vector<u8> evicted_edit_bytes(Flood flood)
{
    const u32 blocks = (u32)(EVICTED_AREA_SIDE / 4) * (u32)(EVICTED_AREA_SIDE / 4);
    std::vector<u8> bytes;
    for (u32 b = 0; b < blocks; b++) {
        SectorKey k = evicted_block(b);
        i16 x0 = (i16)(k.sx * 8), y0 = (i16)(k.sy * 8);
        PacketRecord r = {};
        std::vector<ChunkPos> chunks;
        std::vector<LocalPos> locals;
        if (flood == FLOOD_EVICTED_COMMANDS) {
            r.type = PACKET_GLOB;
            r.glob.box =
                VoxelBox{{x0, y0, 7, 0, 0, 15, 0}, {(i16)(x0 + 31), (i16)(y0 + 31), 7, 15, 15, 15, 0}};
            r.glob.brush = Brush{3, 4, 0, 0, 0, 1};
        } else {
            for (i16 s = 0; s < 16; s++)
                chunks.push_back(ChunkPos{(i16)(x0 + s % 4 * 8), (i16)(y0 + s / 4 * 8), 7});
            locals.assign(chunks.size(), LocalPos{1, 2, 15});
            r.type = PACKET_STAMP;
            r.stamp.count = (u16)chunks.size();
            r.stamp.chunks = chunks.data();
            r.stamp.locals = locals.data();
            r.stamp.brush = Brush{0, 0, 0, 0, 0, 0};
        }
        append_wire(&bytes, r);
        append_wire(&bytes, edit_marker());
    }
    return bytes;
}

// Sector keys spiralling out from the start area: new terrain each.
SectorKey new_sector_key(u32 i)
{
    i32 ring = 3;
    u32 left = i;
    while (left >= (u32)(8 * ring)) {
        left -= (u32)(8 * ring);
        ring++;
    }
    i32 side = (i32)left / (2 * ring), step = (i32)left % (2 * ring) - ring;
    i32 x = side == 0 ? step : side == 1 ? ring : side == 2 ? -step : -ring;
    i32 y = side == 0 ? -ring : side == 1 ? step : side == 2 ? ring : -step;
    return SectorKey{(i8)x, (i8)y, 0};
}

// The flooder's bytes for one round: what it sends again and again (junk,
// relays, refused edits, zones, directions), or once after each connect
// (sector requests, the board's work commands).
std::vector<u8> flood_bytes(Flood flood)
{
    std::vector<u8> bytes;
    if (flood == FLOOD_JUNK)
        return std::vector<u8>(1 << 16, 0xFF);
    switch (flood) {
    case FLOOD_FAR_STAMPS:
        return far_stamp_bytes();
    case FLOOD_FAR_GLOBS:
        return far_glob_bytes();
    case FLOOD_FAR_PLACES:
        return far_place_bytes();
    case FLOOD_BOARD:
        return board_bytes(start_area_board_command);
    case FLOOD_ZONES:
        return zone_bytes();
    case FLOOD_DIRECTS:
        return direct_bytes();
    case FLOOD_EVICTED_COMMANDS:
    case FLOOD_EVICTED_STAMPS:
        return evicted_edit_bytes(flood);
    case FLOOD_SAVES:
        return std::vector<u8>(5000, PACKET_SAVE);
    default:
        break;
    }
    if (flood == FLOOD_RELAY) {
        PacketRecord r = {};
        r.type = PACKET_RELAY_ID;
        r.player.id = 77;
        std::vector<u8> one = wire_of(r);
        for (u32 i = 0; i < (1 << 16) / one.size(); i++)
            bytes.insert(bytes.end(), one.begin(), one.end());
        return bytes;
    }
    // New sectors, 4,200 as in one attack seen; or stored chunks, each answer
    // 587 times the request, 4 MiB of answers per round.
    const u32 requests = flood == FLOOD_NEW_SECTORS ? 4200 : 1000;
    for (u32 i = 0; i < requests; i++) {
        PacketRecord r = {};
        if (flood == FLOOD_NEW_SECTORS) {
            r.type = PACKET_REQ_SECTOR;
            r.req_sector.key = new_sector_key(i);
        } else {
            r.type = PACKET_REQ_CHUNK;
            r.req_chunk.pos = {(i16)((i32)(i % 64) - 32), (i16)((i32)(i / 64 % 64) - 32),
                               (i16)(i / 4096 % 8)};
        }
        std::vector<u8> one = wire_of(r);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// What a slow reader's socket takes before it stops the server's sends: the
// kernel's buffers of a loopback socket would otherwise absorb tens of MiB.
const int SLOW_READER_RECEIVE_BUFFER = 16384;

// One attacking connection, joined already: floods until told to stop,
// connecting again whenever the server closes it. The acks of its edit
// markers are counted in markers.
void run_flooder(LoadClient* c, const std::string& port, Flood flood, const std::atomic<bool>& flooding,
                 u64* reconnects, std::atomic<u64>* markers)
{
    const std::vector<u8> bytes = flood_bytes(flood);
    const std::vector<u8> setup = flood_on_evicted(flood) ? evicted_area_requests() : std::vector<u8>{};
    u32 rounds_left = flood_on_evicted(flood) ? EVICTED_ROUNDS : ~0u;
    const bool repeat = flood != FLOOD_NEW_SECTORS && flood != FLOOD_BOARD && flood != FLOOD_SAVES;
    const bool reads = flood != FLOOD_SLOW_READERS;
    const int receive_buffer = reads ? 0 : SLOW_READER_RECEIVE_BUFFER;
    bool connected = true;
    bool sent_once = false;
    while (flooding.load()) {
        if (!connected) {
            c->disconnect();
            (*reconnects)++;
            connected = c->join(port, receive_buffer);
            sent_once = false;
            if (!connected) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        if (!sent_once && !setup.empty())
            connected = c->send_all(setup.data(), setup.size(), &flooding);
        if (connected && (repeat || !sent_once) && rounds_left > 0) {
            connected = c->send_all(bytes.data(), bytes.size(), &flooding);
            sent_once = true;
            rounds_left--;
        }
        if (flood_on_evicted(flood)) {
            connected = connected && c->read_available();
            std::vector<u8> p;
            while (c->take(&p))
                markers->fetch_add(is_edit_marker(p) ? 1 : 0);
        } else if (reads) {
            connected = connected && c->discard_available();
        } else {
            pollfd p = {c->fd, POLLRDHUP, 0};
            poll(&p, 1, 10);
            connected = connected && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        }
        // Slow readers all grow their backlog at once, a round each 50 ms.
        if (!reads)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        else if (!repeat)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

f64 quantile_of(std::vector<f64>* sorted_later, f64 q)
{
    std::vector<f64>& v = *sorted_later;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[(u64)(q * (f64)(v.size() - 1))];
}

const double NEW_SECTOR_PROBE_PERIOD_MS = 500.0;

void run_attack(benchmark::State& state, Flood flood)
{
    for (auto _ : state) {
        SaveFolder folder; // for the saves flood
        QuietStdout quiet;
        LoadServer server;
        LoadClient probe;
        if (!server.start() || !probe.join(server.port)) {
            state.SkipWithError("server did not start");
            return;
        }
        f64 rss_before = resident_mib();
        f64 rss_peak = rss_before;
        add_mirbos(&server, flood_mirbos(flood));
        std::atomic<bool> flooding{true};
        u32 flooders = flood == FLOOD_SLOW_READERS ? SLOW_READERS : 1;
        std::vector<u64> reconnects(flooders, 0);
        std::atomic<u64> markers{0};
        std::vector<LoadClient> attackers(flooders);
        for (LoadClient& c : attackers) {
            if (!c.join(server.port, flood == FLOOD_SLOW_READERS ? SLOW_READER_RECEIVE_BUFFER : 0)) {
                state.SkipWithError("attacker did not join");
                server.stop();
                return;
            }
        }
        std::vector<std::thread> threads;
        for (u32 i = 0; i < flooders; i++)
            threads.emplace_back(run_flooder, &attackers[i], server.port, flood, std::cref(flooding),
                                 &reconnects[i], &markers);

        std::vector<i64> asked_at;
        std::vector<f64> waits_ms;
        std::vector<u8> p;
        pollfd fd = {probe.fd, POLLIN, 0};
        bool probe_closed = false;
        // A colony's steady state: the probe reads, and measures nothing,
        // until the fill has settled.
        u64 settle_ticks = 0;
        const i64 settle_end = now_ns() + (i64)(colony_seconds_at_most(g_settle_ticks) * 1e9);
        while (settle_ticks < g_settle_ticks && !probe_closed && now_ns() < settle_end) {
            if (poll(&fd, 1, 10) <= 0)
                continue;
            probe_closed = !probe.read_available();
            while (probe.take(&p))
                settle_ticks += p[0] == PACKET_TICK ? 1 : 0;
        }
        const f64 model_cpu_before = server.model_cpu_seconds();
        i64 start = now_ns();
        i64 next_probe = start;
        u64 answered = 0;
        u64 ticks = 0;
        i64 last_tick = start;
        f64 tick_gap_ms = 0.0;
        u64 voxels_changed = 0;
        // New sectors far from everything else, asked for one at a time by a
        // client of their own: behind a new sector, a client's later chunk
        // requests wait.
        LoadClient explorer;
        if (flood_on_evicted(flood) && !explorer.join(server.port)) {
            state.SkipWithError("explorer did not join");
            flooding.store(false);
            for (std::thread& t : threads)
                t.join();
            server.stop();
            return;
        }
        pollfd explorer_fd = {explorer.fd, POLLIN, 0};
        std::vector<i64> sector_asked_at;
        std::vector<f64> sector_waits_ms;
        i64 next_sector_probe = start;
        bool sector_waiting = false;
        const u64 edits = flood_on_evicted(flood) ? (u64)EVICTED_ROUNDS * (u64)(EVICTED_AREA_SIDE / 4) *
                                                        (u64)(EVICTED_AREA_SIDE / 4)
                                                  : 0;
        const double seconds = flood_on_evicted(flood) ? EVICTED_MAX_SECONDS
                               : g_measure_ticks > 0   ? colony_seconds_at_most(g_measure_ticks)
                                                       : ATTACK_SECONDS;
        // A window of ticks closes at its last tick, a window of edits once
        // the flooder has every marker; the answers still on their way (the
        // probe's chunks, the explorer's sector) are waited for, and nothing
        // after the window's end counted.
        bool window_open = true;
        i64 window_end = 0;
        f64 model_cpu_at_end = 0.0;
        auto close_window = [&](i64 t) {
            window_open = false;
            window_end = t;
            model_cpu_at_end = server.model_cpu_seconds();
        };
        while (seconds_since(start) < seconds && !probe_closed &&
               (window_open || answered < asked_at.size() || sector_waiting)) {
            if (window_open && edits > 0 && markers.load() >= edits)
                close_window(now_ns());
            if (window_open && flood_on_evicted(flood) && !sector_waiting && now_ns() >= next_sector_probe) {
                u32 i = (u32)sector_asked_at.size();
                PacketRecord r = {};
                r.type = PACKET_REQ_SECTOR;
                r.req_sector.key = {(i8)(-100 - (i32)(i % 20)), (i8)(-100 - (i32)(i / 20)), 0};
                std::vector<u8> bytes = wire_of(r);
                sector_asked_at.push_back(now_ns());
                sector_waiting = true;
                probe_closed = !explorer.send_all(bytes.data(), bytes.size());
                next_sector_probe += (i64)(NEW_SECTOR_PROBE_PERIOD_MS * 1e6);
            }
            if (sector_waiting && poll(&explorer_fd, 1, 0) > 0) {
                probe_closed = !explorer.read_available();
                while (explorer.take(&p)) {
                    if (p[0] == PACKET_SECTOR) {
                        sector_waits_ms.push_back((f64)(now_ns() - sector_asked_at.back()) * 1e-6);
                        sector_waiting = false;
                    }
                }
            }
            if (window_open && now_ns() >= next_probe) {
                std::vector<u8> bytes = wire_of(stored_chunk_request((u32)asked_at.size()));
                asked_at.push_back(now_ns());
                probe_closed = !probe.send_all(bytes.data(), bytes.size());
                next_probe += (i64)(PROBE_PERIOD_MS * 1e6);
                rss_peak = std::max(rss_peak, resident_mib());
            }
            if (poll(&fd, 1, 2) <= 0)
                continue;
            probe_closed = probe_closed || !probe.read_available();
            i64 t = now_ns();
            while (probe.take(&p)) {
                if (window_open && p[0] == PACKET_TICK) {
                    ticks++;
                    tick_gap_ms = std::max(tick_gap_ms, (f64)(t - last_tick) * 1e-6);
                    last_tick = t;
                    if (g_measure_ticks > 0 && ticks == g_measure_ticks) {
                        close_window(t);
                        continue;
                    }
                }
                voxels_changed += window_open && p[0] == PACKET_VOXELS_BROADCAST ? 1 : 0;
                if (p[0] != PACKET_CHUNK || answered >= asked_at.size())
                    continue;
                waits_ms.push_back((f64)(t - asked_at[answered]) * 1e-6);
                answered++;
            }
        }
        const i64 stop = now_ns();
        const i64 end = window_open ? stop : window_end;
        const f64 model_cpu =
            (window_open ? server.model_cpu_seconds() : model_cpu_at_end) - model_cpu_before;
        tick_gap_ms = std::max(tick_gap_ms, (f64)(end - last_tick) * 1e-6);
        for (u64 i = answered; i < asked_at.size(); i++)
            waits_ms.push_back((f64)(stop - asked_at[i]) * 1e-6);
        if (sector_waiting)
            sector_waits_ms.push_back((f64)(stop - sector_asked_at.back()) * 1e-6);
        flooding.store(false);
        for (std::thread& t : threads)
            t.join();
        rss_peak = std::max(rss_peak, resident_mib());
        server.stop();
        if (!all_came(state, {{"edit markers", markers.load(), edits}}))
            return;

        auto quantile = [&](f64 q) {
            return quantile_of(&waits_ms, q);
        };
        u64 reconnected = 0;
        for (u64 r : reconnects)
            reconnected += r;
        state.counters["probes"] = (f64)asked_at.size();
        state.counters["unanswered"] = (f64)(asked_at.size() - answered);
        state.counters["probe_closed"] = probe_closed ? 1.0 : 0.0;
        state.counters["p50_ms"] = quantile(0.50);
        state.counters["p99_ms"] = quantile(0.99);
        state.counters["max_ms"] = waits_ms.empty() ? 0.0 : waits_ms.back();
        state.counters["rss_growth_MiB"] = rss_peak - rss_before;
        state.counters["flooder_reconnects"] = (f64)reconnected;
        state.counters["ticks_per_s"] = (f64)ticks / ((f64)(end - start) * 1e-9);
        state.counters["tick_gap_max_ms"] = tick_gap_ms;
        state.counters["model_ms_per_tick"] = ticks > 0 ? model_cpu * 1e3 / (f64)ticks : 0.0;
        if (flood == FLOOD_BOARD) {
            state.counters["voxels_per_s"] = (f64)voxels_changed / ((f64)(end - start) * 1e-9);
            state.counters["voxels_per_tick"] = ticks > 0 ? (f64)voxels_changed / (f64)ticks : 0.0;
        }
        if (flood_on_evicted(flood)) {
            state.counters["edits_sent"] = (f64)edits;
            state.counters["seconds"] = (f64)(end - start) * 1e-9;
            state.counters["edits_done"] = (f64)markers.load();
            state.counters["new_sector_p99_ms"] = quantile_of(&sector_waits_ms, 0.99);
        }
    }
}

void BM_Attack(benchmark::State& state)
{
    run_attack(state, (Flood)state.range(0));
}

// A colony working the full board in its steady state: 75 ticks after the
// fill (15 s at speed 2), 150 ticks (30 s) measured.
void BM_ColonyLive(benchmark::State& state)
{
    ColonySetting colony((u32)state.range(0), 75, 150);
    run_attack(state, FLOOD_BOARD);
}

// The floods on evicted terrain, on a budget of 256 sectors.
void BM_AttackEvicted(benchmark::State& state)
{
    GenerationSetting small_budget(-1, EVICTED_BUDGET);
    BM_Attack(state);
}

// The floods that terrain generation answers, with sectors generated on the
// model thread (workers 0) for comparison in the same run.
void BM_AttackInline(benchmark::State& state)
{
    GenerationSetting inline_generation(0, 0);
    BM_Attack(state);
}

// Explorers: 4 connections each ask for 2,500 new sectors (10,000 in all,
// spiralling outward, each connection its own quarter) under a budget of
// 1,024 resident sectors, reading every answer, for at most a fixed time;
// reports the sectors answered, new sectors answered per second, the empty
// (refused) answers and the peak growth of resident memory.
const u32 EXPLORERS = 4;
const u32 EXPLORED_PER_CONNECTION = 2500;
const u64 EXPLORE_BUDGET = 1024;
const double EXPLORE_SECONDS = 30.0;

void run_explorer(LoadClient* c, u32 index, const std::atomic<bool>* going, u64* answered, u64* refused)
{
    std::vector<u8> bytes;
    for (u32 i = 0; i < EXPLORED_PER_CONNECTION; i++) {
        PacketRecord r = {};
        r.type = PACKET_REQ_SECTOR;
        r.req_sector.key = new_sector_key(i * EXPLORERS + index);
        std::vector<u8> one = wire_of(r);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    if (!c->send_all(bytes.data(), bytes.size(), going))
        return;
    std::vector<u8> p;
    pollfd fd = {c->fd, POLLIN, 0};
    while (going->load() && *answered < EXPLORED_PER_CONNECTION) {
        if (poll(&fd, 1, 5) <= 0)
            continue;
        if (!c->read_available())
            return;
        while (c->take(&p)) {
            if (p[0] != PACKET_SECTOR)
                continue;
            (*answered)++;
            // After the type, the u64 value and the u32 block length: the u16 count.
            if (p.size() >= 15 && p[13] == 0 && p[14] == 0)
                (*refused)++;
        }
    }
}

void BM_Explore(benchmark::State& state)
{
    GenerationSetting setting((i32)state.range(0), EXPLORE_BUDGET);
    for (auto _ : state) {
        QuietStdout quiet;
        LoadServer server;
        std::vector<LoadClient> explorers(EXPLORERS);
        bool joined = server.start();
        for (LoadClient& c : explorers)
            joined = joined && c.join(server.port);
        if (!joined) {
            state.SkipWithError("server did not start");
            server.stop();
            return;
        }
        f64 rss_before = resident_mib();
        f64 rss_peak = rss_before;
        std::atomic<bool> going{true};
        std::vector<u64> answered(EXPLORERS, 0), refused(EXPLORERS, 0);
        std::vector<std::thread> threads;
        i64 start = now_ns();
        for (u32 i = 0; i < EXPLORERS; i++)
            threads.emplace_back(run_explorer, &explorers[i], i, &going, &answered[i], &refused[i]);
        u64 total = 0;
        while (seconds_since(start) < EXPLORE_SECONDS && total < EXPLORERS * EXPLORED_PER_CONNECTION) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rss_peak = std::max(rss_peak, resident_mib());
            total = 0;
            for (u32 i = 0; i < EXPLORERS; i++)
                total += __atomic_load_n(&answered[i], __ATOMIC_RELAXED);
        }
        f64 seconds = seconds_since(start);
        going.store(false);
        for (std::thread& t : threads)
            t.join();
        server.stop();
        total = 0;
        u64 empty = 0;
        for (u32 i = 0; i < EXPLORERS; i++) {
            total += answered[i];
            empty += refused[i];
        }
        state.counters["answered"] = (f64)total;
        state.counters["refused"] = (f64)empty;
        state.counters["sectors_per_s"] = (f64)total / seconds;
        state.counters["seconds"] = seconds;
        state.counters["rss_growth_MiB"] = rss_peak - rss_before;
    }
}

// SaveExplored: a client asks for EXPLORED_SECTORS new sectors spread over
// the world (mobs spawn with them: a content file for most of their
// regions) and reads every answer; then it asks for a save and, once that
// is done, for a second one with nothing changed. A probe asks for a stored
// chunk every SAVE_PROBE_PERIOD_MS throughout. Reports per save the files
// it placed, the time from its request to its last file step (the model
// thread saves at its next turn), the longest tick gap the probe heard while it ran
// and the p99 of the probe's chunk answers asked meanwhile.
const u32 EXPLORED_SECTORS = 2000;
const double SAVE_PROBE_PERIOD_MS = 10.0;
const double EXPLORED_MAX_SECONDS = 120.0;
const double SAVE_MAX_SECONDS = 30.0;
// The probe goes on listening this long after each save: longer than the
// second within which a later save request waits for the earlier save.
const double AFTER_SAVE_SECONDS = 1.5;

// The i-th explored sector: drawn over the whole world, the start area and
// sectors drawn before left out.
std::vector<SectorKey> explored_sectors()
{
    std::vector<SectorKey> keys;
    std::vector<u8> taken(256 * 256, 0);
    u32 state = 12345;
    while (keys.size() < EXPLORED_SECTORS) {
        state = state * 1664525u + 1013904223u;
        i32 x = (i32)((state >> 8) & 255) - 128;
        i32 y = (i32)((state >> 16) & 255) - 128;
        if ((x >= -8 && x < 8 && y >= -8 && y < 8) || taken[(u32)(x + 128) * 256 + (u32)(y + 128)])
            continue;
        taken[(u32)(x + 128) * 256 + (u32)(y + 128)] = 1;
        keys.push_back(SectorKey{(i8)x, (i8)y, 0});
    }
    return keys;
}

// What the model thread's file steps show of the save that runs: the files
// it placed and when its record went, which ends it.
std::atomic<u32> g_save_files{0};
std::atomic<i64> g_save_done_ns{0};
std::atomic<u32> g_saves_done{0};

void count_save_step(UtilFileStep step, const char* path)
{
    bool record = std::string(path).ends_with(SAVE_COMMIT_NAME);
    if (step == FILE_STEP_RENAMED && !record)
        g_save_files.fetch_add(1);
    if (step == FILE_STEP_REMOVED && record) {
        g_save_done_ns.store(now_ns());
        g_saves_done.fetch_add(1);
    }
}

// The probe's view of the run: the ticks it heard, its chunk requests (one
// each period_ms), the sectors it was sent and the voxels changed (when it
// heard of them, and how many).
struct ChunkProbe {
    LoadClient client;
    f64 period_ms = SAVE_PROBE_PERIOD_MS;
    std::vector<i64> ticks;
    std::vector<i64> asked;
    std::vector<i64> answered;
    u64 sectors = 0;
    std::vector<std::pair<i64, u32>> voxel_changes;
    i64 next_ask = 0;
    bool closed = false;

    void step()
    {
        i64 t = now_ns();
        if (t >= next_ask) {
            std::vector<u8> bytes = wire_of(stored_chunk_request((u32)asked.size()));
            asked.push_back(t);
            closed = closed || !client.send_all(bytes.data(), bytes.size());
            next_ask = t + (i64)(period_ms * 1e6);
        }
        pollfd fd = {client.fd, POLLIN, 0};
        if (poll(&fd, 1, 1) <= 0)
            return;
        closed = closed || !client.read_available();
        t = now_ns();
        std::vector<u8> p;
        while (client.take(&p)) {
            if (p[0] == PACKET_TICK)
                ticks.push_back(t);
            else if (p[0] == PACKET_CHUNK && answered.size() < asked.size())
                answered.push_back(t);
            else if (p[0] == PACKET_SECTOR)
                sectors++;
            else if (p[0] == PACKET_VOXELS_BROADCAST)
                voxel_changes.push_back({t, broadcast_voxels(p)});
        }
    }

    // The voxels of a broadcast: read from the packet, as a server may send
    // one voxel or many in each.
    static u32 broadcast_voxels(const std::vector<u8>& p)
    {
        NetMessage m = {0, p.size(), (u8*)p.data()};
        PacketRecord r = {};
        if (packet_parse(&m, &r) <= 0)
            return 0;
        u32 voxels = r.voxels.count;
        packet_record_free(&r);
        return voxels;
    }

    // The voxels changed that the probe heard of over [from, to).
    u64 voxels_changed(i64 from, i64 to) const
    {
        u64 voxels = 0;
        for (const auto& [t, count] : voxel_changes)
            voxels += t >= from && t < to ? count : 0;
        return voxels;
    }

    u64 ticks_heard(i64 from, i64 to) const
    {
        return (u64)std::count_if(ticks.begin(), ticks.end(), [&](i64 t) { return t >= from && t < to; });
    }

    // The longest gap between two ticks of which one was heard over
    // [from, to], or that goes on at to.
    f64 longest_tick_gap_ms(i64 from, i64 to) const
    {
        i64 last = from;
        f64 gap = 0.0;
        for (i64 t : ticks) {
            if (t <= from) {
                last = t;
                continue;
            }
            gap = std::max(gap, (f64)(std::min(t, to) - last) * 1e-6);
            last = t;
            if (t >= to)
                return gap;
        }
        return std::max(gap, (f64)(to - last) * 1e-6);
    }

    // The quantile q of the answers to the chunks asked for over [from,
    // to]; one still unanswered counts with its wait until `until`.
    f64 answer_ms(f64 q, i64 from, i64 to, i64 until) const
    {
        std::vector<f64> waits;
        for (u64 i = 0; i < asked.size(); i++) {
            if (asked[i] < from || asked[i] > to)
                continue;
            waits.push_back((f64)((i < answered.size() ? answered[i] : until) - asked[i]) * 1e-6);
        }
        return quantile_of(&waits, q);
    }

    // The answers to the chunks asked for over [from, to].
    u64 answers(i64 from, i64 to) const
    {
        u64 n = 0;
        for (u64 i = 0; i < answered.size(); i++)
            n += asked[i] >= from && asked[i] <= to ? 1 : 0;
        return n;
    }
};

// Keeps the probe going until done says so or the time is up; false then.
template <typename Done>
bool probe_until(ChunkProbe* probe, f64 seconds, Done done)
{
    i64 start = now_ns();
    while (!done()) {
        if (seconds_since(start) > seconds || probe->closed)
            return false;
        probe->step();
    }
    return true;
}

// One save asked for by the client, measured: false when it did not end.
bool measure_save(LoadClient* asker, ChunkProbe* probe, benchmark::State& state, const std::string& name)
{
    g_save_files.store(0);
    g_save_done_ns.store(0);
    u8 save = PACKET_SAVE;
    i64 asked = now_ns();
    if (!asker->send_all(&save, 1) ||
        !probe_until(probe, SAVE_MAX_SECONDS, [] { return g_save_done_ns.load() != 0; }))
        return false;
    i64 done = g_save_done_ns.load();
    i64 after = done + (i64)(AFTER_SAVE_SECONDS * 1e9);
    probe_until(probe, AFTER_SAVE_SECONDS * 2, [&] { return now_ns() >= after; });
    asker->discard_available();
    state.counters[name + "_files"] = (f64)g_save_files.load();
    state.counters[name + "_ms"] = (f64)(done - asked) * 1e-6;
    state.counters[name + "_tick_gap_max_ms"] = probe->longest_tick_gap_ms(asked, done);
    state.counters[name + "_chunk_p99_ms"] = probe->answer_ms(0.99, asked, done, done);
    return true;
}

void BM_SaveExplored(benchmark::State& state)
{
    const std::vector<SectorKey> keys = explored_sectors();
    for (auto _ : state) {
        SaveFolder folder;
        QuietStdout quiet;
        LoadServer server;
        LoadClient explorer;
        ChunkProbe probe;
        if (!server.start() || !explorer.join(server.port) || !probe.client.join(server.port)) {
            state.SkipWithError("server did not start");
            server.stop();
            return;
        }
        std::vector<u8> bytes;
        for (SectorKey key : keys) {
            PacketRecord r = {};
            r.type = PACKET_REQ_SECTOR;
            r.req_sector.key = key;
            append_wire(&bytes, r);
        }
        u64 sectors = 0;
        std::vector<u8> p;
        auto explored = [&] {
            if (explorer.read_available())
                while (explorer.take(&p))
                    sectors += p[0] == PACKET_SECTOR ? 1 : 0;
            return sectors >= keys.size();
        };
        util_file_set_step_hook(count_save_step);
        u32 saves = 0;
        if (explorer.send_all(bytes.data(), bytes.size()) &&
            probe_until(&probe, EXPLORED_MAX_SECONDS, explored)) {
            saves += measure_save(&explorer, &probe, state, "first_save") ? 1 : 0;
            saves += saves == 1 && measure_save(&explorer, &probe, state, "unchanged_save") ? 1 : 0;
        }
        util_file_set_step_hook(nullptr);
        server.stop();
        if (probe.closed) {
            state.SkipWithError("the server closed the probe");
            return;
        }
        if (!all_came(state, {{"sectors explored", sectors, keys.size()}, {"saves", saves, 2}}))
            return;
        state.counters["sectors"] = (f64)sectors;
    }
}

// PlayersBesideColony/mirbos/board/saves: the players' view of a server
// whose colony works. A new world's start area is asked for by a probe
// client (its mobs spawn), the console adds the mirbos, and the probe fills
// the board: none (board 0), the colony benchmark's board within reach
// (1), or one at sky level that no mirbo can reach (2). Six clients then
// send PACKET_PLAYER_POSE at 90 Hz at spread phases, as headsets on their
// own clocks do, and the probe asks for a stored chunk every 100 ms; with
// saves 1 the probe also asks for a save every 2 s, each packing the start
// area the colony changed. After a warm-up of 15 s, a window of 8 s is
// measured; sending and reading go on for 1 s after it, in which the window's
// last relays and answers may still arrive. Counters, over the window:
//   relay_p50_ms, relay_p99_ms, relay_max_ms: the time from a pose's send to
//     its arrival at each of the five other clients; a relay still missing
//     at the end counts with its wait until then;
//   relays_late_share: the share of those relays later than 20 ms, about two
//     frames of a headset at 90 Hz;
//   relays_lost: the relays still missing at the end; relays_replaced: those
//     that a newer pose of the sender replaced on the way, which count as
//     arriving with the first newer one that arrived;
//   chunk_p99_ms: the p99 of the probe's chunk answers (one unanswered at the
//     end counts with its wait until then);
//   model_busy: the model thread's CPU time over the window's wall time;
//   voxels_per_s: the voxels changed a second, counted in the broadcasts the
//     probe heard;
//   ticks_per_s: the ticks the probe heard; saves: the saves that ended.
// Run with: build/bench/bench_server_load --benchmark_filter=BM_PlayersBesideColony
enum ColonyBoard : u8 {
    BOARD_NONE,
    BOARD_START_AREA,
    BOARD_SKY,
};
const u32 POSE_CLIENTS = 6;
const double BESIDE_WARMUP_SECONDS = 15.0;
const double BESIDE_WINDOW_SECONDS = 8.0;
const double BESIDE_DRAIN_SECONDS = 1.0;
const double LATE_RELAY_MS = 20.0;
const double BESIDE_SAVE_EVERY_SECONDS = 2.0;
const double START_AREA_MAX_SECONDS = 60.0;

// RequestPerSegmentBesideColony: PlayersBesideColony at 4,000 mirbos on the
// board within reach, beside one more client that sends chunk requests of
// the stored start area, each in a TCP segment of its own (one send each,
// without delay), 3,300 a second, and reads what it is sent. Its counters
// add the requests sent and whether the server closed that client.
// g_segment_requests_per_s sets the rate for the runs while a
// SegmentedRequests lives (0: no such client).
u32 g_segment_requests_per_s = 0;
const u32 SEGMENT_REQUESTS_PER_S = 3300;

struct SegmentedRequests {
    explicit SegmentedRequests(u32 per_s)
    {
        g_segment_requests_per_s = per_s;
    }
    ~SegmentedRequests()
    {
        g_segment_requests_per_s = 0;
    }
};

// Sends until going is cleared or the server closes the client; false then.
// A request that comes late is sent at once, still on its own.
bool send_request_per_segment(LoadClient* c, u32 per_s, const std::atomic<bool>& going, u64* sent)
{
    const i64 start = now_ns();
    while (going.load()) {
        if (!c->discard_available())
            return false;
        if (now_ns() < start + (i64)((f64)*sent * 1e9 / per_s)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        std::vector<u8> bytes = wire_of(stored_chunk_request((u32)*sent));
        if (!c->send_all(bytes.data(), bytes.size(), &going))
            return false;
        (*sent)++;
    }
    return true;
}

// The probe asks for the start area, waits for its sectors (probe->sectors
// counts them) and, once all came, fills the board. A send that fails
// leaves the probe closed.
void set_up_colony(ChunkProbe* probe, ColonyBoard board)
{
    std::vector<u8> bytes = packets_bytes(START_AREA_SECTORS, [](u32 i) {
        PacketRecord r = {};
        r.type = PACKET_REQ_SECTOR;
        r.req_sector.key = start_area_sector(i);
        return r;
    });
    probe->closed = probe->closed || !probe->client.send_all(bytes.data(), bytes.size());
    if (!probe_until(probe, START_AREA_MAX_SECONDS,
                     [probe] { return probe->sectors >= START_AREA_SECTORS; }) ||
        board == BOARD_NONE)
        return;
    bytes = board_bytes(board == BOARD_SKY ? sky_board_command : start_area_board_command);
    probe->closed = probe->closed || !probe->client.send_all(bytes.data(), bytes.size());
}

void BM_PlayersBesideColony(benchmark::State& state)
{
    const u32 mirbos = (u32)state.range(0);
    const ColonyBoard board = (ColonyBoard)state.range(1);
    const bool saving = state.range(2) != 0;
    for (auto _ : state) {
        SaveFolder folder;
        QuietStdout quiet;
        LoadServer server;
        std::vector<LoadClient> players(POSE_CLIENTS);
        ChunkProbe probe;
        probe.period_ms = PROBE_PERIOD_MS;
        LoadClient segmenter;
        const u32 segment_rate = g_segment_requests_per_s;
        bool joined = server.start();
        for (LoadClient& c : players)
            joined = joined && c.join(server.port);
        joined =
            joined && probe.client.join(server.port) && (segment_rate == 0 || segmenter.join(server.port));
        if (!joined) {
            state.SkipWithError("server did not start");
            server.stop();
            return;
        }
        add_mirbos(&server, mirbos);
        set_up_colony(&probe, board);
        if (probe.closed)
            state.SkipWithError("the server closed the probe");
        if (probe.closed || !all_came(state, {{"start area sectors", probe.sectors, START_AREA_SECTORS}})) {
            server.stop();
            return;
        }
        if (saving)
            util_file_set_step_hook(count_save_step);

        const i64 start = now_ns();
        const i64 window_start = start + (i64)(BESIDE_WARMUP_SECONDS * 1e9);
        const i64 window_end = window_start + (i64)(BESIDE_WINDOW_SECONDS * 1e9);
        const i64 stop = window_end + (i64)(BESIDE_DRAIN_SECONDS * 1e9);
        const f64 seconds = BESIDE_WARMUP_SECONDS + BESIDE_WINDOW_SECONDS + BESIDE_DRAIN_SECONDS;
        PoseRelays relays(&players, (u32)(seconds * POSE_RATE_HZ) + 2);
        std::atomic<bool> receiving{true};
        std::thread receiver([&] { relays.receive(receiving); });
        std::thread sender([&] { relays.send(start, stop, POSES_SPREAD); });
        std::atomic<bool> segmenting{segment_rate > 0};
        u64 segment_requests = 0;
        bool segmenter_closed = false;
        std::thread segments([&] {
            if (segment_rate > 0)
                segmenter_closed =
                    !send_request_per_segment(&segmenter, segment_rate, segmenting, &segment_requests);
        });

        probe_until(&probe, seconds, [&] { return now_ns() >= window_start; });
        const f64 model_cpu_before = server.model_cpu_seconds();
        const u32 saves_before = g_saves_done.load();
        i64 next_save = window_start;
        probe_until(&probe, seconds, [&] {
            i64 t = now_ns();
            if (saving && t >= next_save) {
                u8 save = PACKET_SAVE;
                probe.closed = probe.closed || !probe.client.send_all(&save, 1);
                next_save += (i64)(BESIDE_SAVE_EVERY_SECONDS * 1e9);
            }
            return t >= window_end;
        });
        const f64 model_cpu = server.model_cpu_seconds() - model_cpu_before;
        const u32 saves = g_saves_done.load() - saves_before;
        probe_until(&probe, seconds, [&] { return now_ns() >= stop; });
        const i64 end = now_ns();
        sender.join();
        segmenting.store(false);
        segments.join();
        receiving.store(false);
        receiver.join();
        util_file_set_step_hook(nullptr);
        const bool probe_closed = probe.closed;
        server.stop();
        if (probe_closed) {
            state.SkipWithError("the server closed the probe");
            return;
        }

        PoseRelays::Times times = relays.times(window_start, window_end, end);
        std::vector<f64> relays_ms = times.arrived_ms;
        relays_ms.insert(relays_ms.end(), times.waiting_ms.begin(), times.waiting_ms.end());
        const f64 late =
            (f64)std::count_if(relays_ms.begin(), relays_ms.end(), [](f64 ms) { return ms > LATE_RELAY_MS; });
        const f64 window_seconds = (f64)(window_end - window_start) * 1e-9;
        state.counters["relays"] = (f64)relays_ms.size();
        state.counters["relay_p50_ms"] = quantile_of(&relays_ms, 0.50);
        state.counters["relay_p99_ms"] = quantile_of(&relays_ms, 0.99);
        state.counters["relay_max_ms"] = relays_ms.empty() ? 0.0 : relays_ms.back();
        state.counters["relays_late_share"] = relays_ms.empty() ? 0.0 : late / (f64)relays_ms.size();
        state.counters["relays_lost"] = (f64)times.waiting_ms.size();
        state.counters["relays_replaced"] = (f64)times.replaced;
        state.counters["chunk_p99_ms"] = probe.answer_ms(0.99, window_start, window_end, end);
        state.counters["model_busy"] = model_cpu / window_seconds;
        state.counters["voxels_per_s"] = (f64)probe.voxels_changed(window_start, window_end) / window_seconds;
        state.counters["ticks_per_s"] = (f64)probe.ticks_heard(window_start, window_end) / window_seconds;
        if (saving)
            state.counters["saves"] = (f64)saves;
        if (segment_rate > 0) {
            state.counters["segment_requests"] = (f64)segment_requests;
            state.counters["segmenter_closed"] = segmenter_closed ? 1.0 : 0.0;
        }
    }
}

void BM_RequestPerSegmentBesideColony(benchmark::State& state)
{
    SegmentedRequests requests(SEGMENT_REQUESTS_PER_S);
    BM_PlayersBesideColony(state);
}

// PoseFlood/flooders: connections that join and then send
// PACKET_PLAYER_POSE in their own name as fast as their sockets take them,
// reading what they are sent, beside three ordinary clients: a probe that
// asks for a stored chunk every 100 ms, a player that sends a pose at 90 Hz
// and its observer, which only reads; and a newcomer that connects every
// 0.5 s, joins and leaves. The flooders come from 127.0.0.2 on, 15 an
// address (below the server's 16 connections an address); the ordinary
// clients and the newcomers from 127.0.0.1. The flood lasts 8 s: a reader
// cut off by a flood is so within 3 s. After it the probe's last answers and
// the player's last relay are waited for, at most those 3 s (the flooders
// go on meanwhile); what has not come then is lost. Counters:
//   ordinary_closed: the ordinary clients the server closed (of 3);
//   welcome_p50_ms, join_p50_ms: a newcomer's wait for its welcome and for
//     its join lists, from its connect; newcomers_failed: those that did
//     not join;
//   relay_p50_ms, relay_p99_ms: the time from the player's pose to the
//     observer's read (see PlayersBesideColony for relays lost and
//     replaced);
//   chunk_answers (of chunks_asked), chunk_p50_ms: the probe's answers (one
//     unanswered counts with its wait until the end);
//   rss_MiB: the peak resident memory of the process (server and clients);
//   flood_MiB_per_s: the poses the flooders sent; flooders_closed.
const double POSE_FLOOD_SECONDS = 8.0;
const double POSE_FLOOD_DRAIN_MAX_SECONDS = 3.0;
const double NEWCOMER_PERIOD_MS = 500.0;
const u32 FLOODERS_PER_HOST = 15;
const u32 FLOODER_FIRST_HOST = INADDR_LOOPBACK + 1;
// Poses a flooder has ready to send at once: a buffer of whole poses, which
// it sends round and round from where its socket stopped taking them.
const u32 FLOOD_POSES_AT_ONCE = 800;

// Flooders of one address, each joined already, from one thread: sends and
// reads until going is cleared; a flooder the server closes is left closed.
struct PoseFlooders {
    std::vector<LoadClient>* clients;
    u32 first;
    u32 n;
    u64 bytes_sent = 0;
    u32 closed = 0;

    void run(const std::atomic<bool>& going)
    {
        std::vector<std::vector<u8>> poses(n);
        std::vector<u64> at(n, 0);
        std::vector<pollfd> fds(n);
        for (u32 i = 0; i < n; i++) {
            LoadClient& c = (*clients)[first + i];
            for (u32 k = 0; k < FLOOD_POSES_AT_ONCE; k++) {
                std::vector<u8> one = pose_bytes(c.id, k);
                poses[i].insert(poses[i].end(), one.begin(), one.end());
            }
            fds[i] = {c.fd, POLLIN | POLLOUT, 0};
        }
        while (going.load() && closed < n) {
            if (poll(fds.data(), n, 5) <= 0)
                continue;
            for (u32 i = 0; i < n; i++) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                if (!flood_once(&(*clients)[first + i], fds[i].revents, poses[i], &at[i])) {
                    fds[i].fd = -1;
                    closed++;
                }
            }
        }
    }

    // False when the server has closed the flooder.
    bool flood_once(LoadClient* c, short revents, const std::vector<u8>& poses, u64* at)
    {
        if ((revents & (POLLIN | POLLHUP | POLLERR)) && !c->discard_available())
            return false;
        if (!(revents & POLLOUT))
            return true;
        ssize_t r = send(c->fd, poses.data() + *at, poses.size() - *at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        bytes_sent += (u64)r;
        *at = (*at + (u64)r) % poses.size();
        return true;
    }
};

// A newcomer every period until going is cleared: its waits for the welcome
// and for the join lists, and the joins that failed.
struct Newcomers {
    std::vector<f64> welcome_ms;
    std::vector<f64> join_ms;
    u32 failed = 0;

    void run(const std::string& port, const std::atomic<bool>& going)
    {
        for (i64 next = now_ns(); going.load(); next += (i64)(NEWCOMER_PERIOD_MS * 1e6)) {
            while (going.load() && now_ns() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!going.load())
                return;
            LoadClient c;
            i64 t = now_ns();
            if (!c.welcome(port)) {
                failed++;
                continue;
            }
            welcome_ms.push_back((f64)(now_ns() - t) * 1e-6);
            if (!c.await_join_lists()) {
                failed++;
                continue;
            }
            join_ms.push_back((f64)(now_ns() - t) * 1e-6);
        }
    }
};

bool join_flooders(std::vector<LoadClient>* flooders, const std::string& port)
{
    for (u32 i = 0; i < flooders->size(); i++) {
        LoadClient& c = (*flooders)[i];
        if (!c.welcome(port, 0, FLOODER_FIRST_HOST + i / FLOODERS_PER_HOST) || !c.await_join_lists())
            return false;
    }
    return true;
}

// Whether the server has closed a client that is not read any more.
bool closed_by_server(LoadClient* c)
{
    return !c->discard_available();
}

void BM_PoseFlood(benchmark::State& state)
{
    const u32 flooder_count = (u32)state.range(0);
    for (auto _ : state) {
        QuietStdout quiet;
        LoadServer server;
        std::vector<LoadClient> players(2); // the player, then its observer
        std::vector<LoadClient> flooders(flooder_count);
        ChunkProbe probe;
        probe.period_ms = PROBE_PERIOD_MS;
        bool joined = server.start() && players[0].join(server.port) && players[1].join(server.port) &&
                      probe.client.join(server.port);
        if (!joined || !join_flooders(&flooders, server.port)) {
            state.SkipWithError("a client did not join");
            server.stop();
            return;
        }
        const f64 rss_before = resident_mib();
        f64 rss_peak = rss_before;
        std::atomic<bool> going{true};
        std::vector<PoseFlooders> groups;
        for (u32 first = 0; first < flooder_count; first += FLOODERS_PER_HOST)
            groups.push_back({&flooders, first, std::min(FLOODERS_PER_HOST, flooder_count - first)});
        std::vector<std::thread> threads;
        for (PoseFlooders& g : groups)
            threads.emplace_back([&g, &going] { g.run(going); });
        Newcomers newcomers;
        threads.emplace_back([&] { newcomers.run(server.port, going); });

        const i64 start = now_ns();
        const i64 flood_end = start + (i64)(POSE_FLOOD_SECONDS * 1e9);
        PoseRelays relays(&players, (u32)(POSE_FLOOD_SECONDS * POSE_RATE_HZ) + 2);
        relays.senders = 1;
        std::atomic<bool> receiving{true};
        std::thread receiver([&] { relays.receive(receiving); });
        std::atomic<bool> sending{true};
        std::atomic<bool> sent_all{false};
        std::thread sender([&] {
            relays.send(start, flood_end, POSES_SPREAD, &sending);
            sent_all.store(true);
        });
        // The flood keeps its length whatever the server closes: a closed
        // probe asks nothing more.
        i64 next_sample = start;
        auto probe_while = [&](auto going_on) {
            for (i64 t = now_ns(); going_on(t); t = now_ns()) {
                if (t >= next_sample) {
                    rss_peak = std::max(rss_peak, resident_mib());
                    next_sample = t + (i64)(PROBE_PERIOD_MS * 1e6);
                }
                if (probe.closed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                else
                    probe.step();
            }
        };
        probe_while([&](i64 t) { return t < flood_end; });
        const i64 last_asked = now_ns();
        probe.next_ask = INT64_MAX; // no more requests while the last answers come
        const i64 drain_end = last_asked + (i64)(POSE_FLOOD_DRAIN_MAX_SECONDS * 1e9);
        probe_while([&](i64 t) {
            const bool answers_due = !probe.closed && probe.answered.size() < probe.asked.size();
            return t < drain_end &&
                   (answers_due || !sent_all.load() || relays.pairs_caught_up() < relays.pairs());
        });
        sending.store(false);
        sender.join();
        const i64 end = now_ns();
        receiving.store(false);
        receiver.join();
        const f64 flood_seconds = seconds_since(start);
        going.store(false);
        for (std::thread& t : threads)
            t.join();
        rss_peak = std::max(rss_peak, resident_mib());
        const u32 ordinary_closed = (probe.closed || closed_by_server(&probe.client) ? 1 : 0) +
                                    (closed_by_server(&players[0]) ? 1 : 0) +
                                    (closed_by_server(&players[1]) ? 1 : 0);
        server.stop();
        u64 flood_bytes = 0;
        u32 flooders_closed = 0;
        for (const PoseFlooders& g : groups) {
            flood_bytes += g.bytes_sent;
            flooders_closed += g.closed;
        }
        if (flooder_count > 0 && flood_bytes == 0) {
            state.SkipWithError("the flooders sent nothing");
            return;
        }

        PoseRelays::Times times = relays.times(start, flood_end, end);
        std::vector<f64> relays_ms = times.arrived_ms;
        relays_ms.insert(relays_ms.end(), times.waiting_ms.begin(), times.waiting_ms.end());
        state.counters["ordinary_closed"] = (f64)ordinary_closed;
        state.counters["welcome_p50_ms"] = quantile_of(&newcomers.welcome_ms, 0.50);
        state.counters["join_p50_ms"] = quantile_of(&newcomers.join_ms, 0.50);
        state.counters["newcomers_failed"] = (f64)newcomers.failed;
        state.counters["relay_p50_ms"] = quantile_of(&relays_ms, 0.50);
        state.counters["relay_p99_ms"] = quantile_of(&relays_ms, 0.99);
        state.counters["relays_lost"] = (f64)times.waiting_ms.size();
        state.counters["relays_replaced"] = (f64)times.replaced;
        state.counters["chunks_asked"] = (f64)probe.asked.size();
        state.counters["chunk_answers"] = (f64)probe.answers(start, last_asked);
        state.counters["chunk_p50_ms"] = probe.answer_ms(0.50, start, last_asked, end);
        state.counters["rss_MiB"] = rss_peak;
        state.counters["flood_MiB_per_s"] = (f64)flood_bytes / (1024.0 * 1024.0) / flood_seconds;
        state.counters["flooders_closed"] = (f64)flooders_closed;
    }
}

// EditsBeforeClose: 50 connections join; then each in turn asks for a
// sector of the start area, sends a PACKET_STAMP of one voxel of it (a
// voxel of its own, all in one chunk) and closes at once, as a headset that
// quits right after its last edit. A checker then asks for the chunk until
// it holds every voxel placed, at most 5 s; reports the edits applied (of 50).
const u32 CLOSING_EDITORS = 50;
const double CLOSING_CHECK_SECONDS = 5.0;
const double CLOSING_ASK_PERIOD_MS = 100.0;
const ChunkPos CLOSING_CHUNK = {3, 3, 7}; // the top chunk of sector (0, 0): sky

LocalPos closing_voxel(u32 i)
{
    return LocalPos{(u8)(i % 16), (u8)(i / 16), 15};
}

// The chunk's voxels as the checker is sent them; empty when it was not.
std::vector<u8> ask_chunk(LoadClient* c, ChunkPos pos, f64 max_seconds)
{
    PacketRecord r = {};
    r.type = PACKET_REQ_CHUNK;
    r.req_chunk.pos = pos;
    std::vector<u8> bytes = wire_of(r);
    if (!c->send_all(bytes.data(), bytes.size()))
        return {};
    std::vector<u8> p;
    pollfd fd = {c->fd, POLLIN, 0};
    for (i64 start = now_ns(); seconds_since(start) < max_seconds;) {
        if (poll(&fd, 1, 5) <= 0)
            continue;
        if (!c->read_available())
            return {};
        while (c->take(&p)) {
            PacketRecord chunk;
            if (!parse_packet(p, PACKET_CHUNK, &chunk))
                continue;
            bool asked =
                chunk.chunk.pos.x == pos.x && chunk.chunk.pos.y == pos.y && chunk.chunk.pos.z == pos.z;
            std::vector<u8> voxels;
            if (asked)
                voxels.assign(chunk.chunk.voxels, chunk.chunk.voxels + CHUNK_VOXELS);
            packet_record_free(&chunk);
            if (asked)
                return voxels;
        }
    }
    return {};
}

u32 voxels_placed(const std::vector<u8>& voxels, const std::vector<u8>& placed)
{
    u32 n = 0;
    for (u32 i = 0; i < CLOSING_EDITORS && !voxels.empty(); i++) {
        LocalPos l = closing_voxel(i);
        n += voxels[chunk_graph_voxel_index(l.x, l.y, l.z)] == placed[i] ? 1 : 0;
    }
    return n;
}

void BM_EditsBeforeClose(benchmark::State& state)
{
    for (auto _ : state) {
        QuietStdout quiet;
        LoadServer server;
        LoadClient checker;
        std::vector<LoadClient> editors(CLOSING_EDITORS);
        bool joined = server.start() && checker.join(server.port);
        for (LoadClient& c : editors)
            joined = joined && c.join(server.port);
        const std::vector<u8> before = joined ? ask_chunk(&checker, CLOSING_CHUNK, 5.0) : std::vector<u8>{};
        if (before.empty()) {
            state.SkipWithError("the server did not start or send the chunk");
            server.stop();
            return;
        }
        std::vector<u8> placed(CLOSING_EDITORS);
        PacketRecord sector = {};
        sector.type = PACKET_REQ_SECTOR;
        sector.req_sector.key = SectorKey{0, 0, 0};
        u32 sent = 0;
        for (u32 i = 0; i < CLOSING_EDITORS; i++) {
            LocalPos l = closing_voxel(i);
            placed[i] = before[chunk_graph_voxel_index(l.x, l.y, l.z)] == VOXEL_EARTH ? (u8)VOXEL_EARTH_SHINY
                                                                                      : (u8)VOXEL_EARTH;
            std::vector<u8> bytes = wire_of(sector);
            std::vector<u8> stamp = one_voxel_stamp(CLOSING_CHUNK, l, placed[i]);
            bytes.insert(bytes.end(), stamp.begin(), stamp.end());
            sent += editors[i].send_all(bytes.data(), bytes.size()) ? 1 : 0;
            editors[i].disconnect();
        }
        const i64 start = now_ns();
        u32 applied = 0;
        while (applied < CLOSING_EDITORS && seconds_since(start) < CLOSING_CHECK_SECONDS) {
            applied = std::max(applied, voxels_placed(ask_chunk(&checker, CLOSING_CHUNK, 1.0), placed));
            std::this_thread::sleep_for(std::chrono::milliseconds((i64)CLOSING_ASK_PERIOD_MS));
        }
        server.stop();
        if (!all_came(state, {{"edits sent", sent, CLOSING_EDITORS}}))
            return;
        state.counters["edits_sent"] = (f64)sent;
        state.counters["edits_applied"] = (f64)applied;
    }
}

} // namespace

BENCHMARK(BM_PoseRelay)
    ->ArgNames({"clients", "spread"})
    ->Args({2, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({63, 1})
    ->Args({63, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_TerrainAnswers)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Attack)
    ->ArgNames({"flood"})
    ->DenseRange(FLOOD_JUNK, FLOOD_DIRECTS)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Attack)
    ->ArgNames({"flood"})
    ->Arg(FLOOD_SAVES)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_AttackEvicted)
    ->ArgNames({"flood"})
    ->Arg(FLOOD_EVICTED_COMMANDS)
    ->Arg(FLOOD_EVICTED_STAMPS)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ColonyLive)
    ->ArgNames({"mirbos"})
    ->Arg(50)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_AttackInline)
    ->ArgNames({"flood"})
    ->Arg(FLOOD_NEW_SECTORS)
    ->Arg(FLOOD_SLOW_READERS)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Explore)
    ->ArgNames({"workers"})
    ->Arg(0)
    ->Arg((i64)sector_pool_default_workers())
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_SaveExplored)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayersBesideColony)
    ->ArgNames({"mirbos", "board", "saves"})
    ->Args({1, BOARD_NONE, 0})
    ->Args({100, BOARD_SKY, 0})
    ->Args({1000, BOARD_SKY, 0})
    ->Args({1000, BOARD_START_AREA, 0})
    ->Args({4000, BOARD_START_AREA, 0})
    ->Args({8000, BOARD_START_AREA, 0})
    ->Args({1000, BOARD_START_AREA, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RequestPerSegmentBesideColony)
    ->ArgNames({"mirbos", "board", "saves"})
    ->Args({4000, BOARD_START_AREA, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_PoseFlood)
    ->ArgNames({"flooders"})
    ->Arg(1)
    ->Arg(15)
    ->Arg(58)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_EditsBeforeClose)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
