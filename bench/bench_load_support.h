// The load tools' server in this process and their loopback client: a
// LoadServer started with the generator workers and sector budget of the
// GenerationSetting alive then, and a LoadClient that joins, reads whole
// packets and sends without blocking for ever. Used from the benchmark's own
// thread (a LoadClient by one thread at a time).
#pragma once

#include "app/qb_app.h"
#include "base/qb_log.h"
#include "net/qb_network_packet.h"
#include "support/in_process_server.h"
#include "terrain/qb_server_chunk_edit.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline i64 now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline f64 seconds_since(i64 start_ns)
{
    return (f64)(now_ns() - start_ns) * 1e-9;
}

inline f64 thread_cpu_seconds(std::thread& t)
{
    clockid_t id;
    timespec ts = {};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0.0;
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// One count that a run waits for: how many came of how many it expects.
struct Awaited {
    const char* what;
    u64 came;
    u64 expected;
};

// Whether everything a run waited for came. When something did not, the
// run measured nothing: it skips, naming each count that fell short ("markers
// 599 of 600"), in place of reporting its figures. Benchmark thread.
inline bool all_came(benchmark::State& state, std::initializer_list<Awaited> counts)
{
    std::string missing;
    for (const Awaited& a : counts) {
        if (a.came >= a.expected)
            continue;
        missing += (missing.empty() ? "" : ", ") + std::string(a.what) + " " + std::to_string(a.came) +
                   " of " + std::to_string(a.expected);
    }
    if (!missing.empty())
        state.SkipWithError(missing.c_str());
    return missing.empty();
}

// The server's log goes to /dev/null while it runs; the report needs stdout.
// The log's writer (when started) writes to whatever descriptor 1 is, so
// the lines it still holds go out before the report's descriptor is back.
struct QuietStdout {
    int saved = -1;
    QuietStdout()
    {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        log_drain(LOG_EXIT_DRAIN_MS);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// The generator workers and the sector budget of the servers started while a
// GenerationSetting lives (-1 and 0: the server's defaults).
inline i32 g_generator_workers = -1;
inline u64 g_sector_budget = 0;

struct GenerationSetting {
    GenerationSetting(i32 workers, u64 budget)
    {
        g_generator_workers = workers;
        g_sector_budget = budget;
    }
    ~GenerationSetting()
    {
        g_generator_workers = -1;
        g_sector_budget = 0;
    }
};

struct LoadServer {
    ServerApp* app = nullptr;
    std::string port;

    // The server's log goes out through its writer thread, as the server
    // program's does, so that the figures include it.
    bool start()
    {
        log_start_writer();
        auto configure_app = [](ServerApp* app) {
            if (g_generator_workers >= 0)
                app->model.generator_workers = (u32)g_generator_workers;
            if (g_sector_budget > 0)
                app->model.sector_limit = g_sector_budget;
        };
        app = in_process_server_start(10000, {}, configure_app);
        if (app)
            port = in_process_server_port(app);
        return app != nullptr;
    }

    void stop()
    {
        if (app)
            in_process_server_stop(app);
        app = nullptr;
    }

    f64 network_cpu_seconds()
    {
        return thread_cpu_seconds(app->server.thread);
    }
    f64 model_cpu_seconds()
    {
        return thread_cpu_seconds(app->model.thread);
    }
};

struct LoadClient {
    int fd = -1;
    u32 id = 0;
    std::vector<u8> in;
    u64 taken = 0;

    // Connects, reads the welcome and waits for the join lists. A receive
    // buffer size other than 0 is set before connecting.
    bool join(const std::string& port, int receive_buffer = 0)
    {
        return welcome(port, receive_buffer) && await_join_lists();
    }

    // Connects and reads the welcome. A receive buffer size other than 0 is
    // set before connecting; a source host other than 0 (a loopback address,
    // host order) is bound before connecting, as a client of another machine
    // that the server counts apart.
    bool welcome(const std::string& port, int receive_buffer = 0, u32 source_host = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (receive_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        if (source_host != 0) {
            a.sin_addr.s_addr = htonl(source_host);
            if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0)
                return false;
        }
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((u16)std::stoi(port));
        if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0)
            return false;
        // A server that never answers does not hold the tool for ever.
        timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::vector<u8> p;
        if (!next_packet_blocking(&p) || p[0] != PACKET_WELCOME)
            return false;
        id = (u32)p[1] | ((u32)p[2] << 8) | ((u32)p[3] << 16) | ((u32)p[4] << 24);
        return true;
    }

    // After the welcome: waits for the join lists, then reads without
    // blocking.
    bool await_join_lists()
    {
        std::vector<u8> p;
        while (next_packet_blocking(&p)) {
            if (p[0] == PACKET_ZONES) {
                fcntl(fd, F_SETFL, O_NONBLOCK);
                return true;
            }
        }
        return false;
    }

    // Takes whole packets out of what has been read; false when none is
    // whole. Taken bytes are dropped from the front once all are used.
    bool take(std::vector<u8>* out)
    {
        i64 length = packet_measure(in.data() + taken, in.size() - taken);
        if (length <= 0 || (u64)length > in.size() - taken) {
            in.erase(in.begin(), in.begin() + (i64)taken);
            taken = 0;
            return false;
        }
        out->assign(in.begin() + (i64)taken, in.begin() + (i64)taken + length);
        taken += (u64)length;
        return true;
    }

    // Reads what is there; false on end of stream.
    bool read_available()
    {
        u8 buffer[1 << 16];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                in.insert(in.end(), buffer, buffer + n);
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Reads and drops what is there; false on end of stream.
    bool discard_available()
    {
        u8 buffer[1 << 16];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0)
                continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    bool next_packet_blocking(std::vector<u8>* out)
    {
        while (!take(out)) {
            u8 buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            in.insert(in.end(), buffer, buffer + n);
        }
        return true;
    }

    // False when the connection failed; gives up early when the flag (if
    // any) is cleared.
    bool send_all(const u8* bytes, u64 n, const std::atomic<bool>* going = nullptr)
    {
        u64 sent = 0;
        while (sent < n && (!going || going->load())) {
            ssize_t r = send(fd, bytes + sent, n - sent, MSG_NOSIGNAL);
            if (r > 0) {
                sent += (u64)r;
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, 10);
            } else {
                return false;
            }
        }
        return true;
    }

    void disconnect()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        in.clear();
        taken = 0;
    }

    ~LoadClient()
    {
        disconnect();
    }
};

inline std::vector<u8> wire_of(const PacketRecord& r)
{
    NetMessage m = {};
    packet_prepare(&r, &m);
    std::vector<u8> bytes(m.data, m.data + m.size);
    free(m.data);
    return bytes;
}

// Resident memory of this process (server and clients), in MiB.
inline f64 resident_mib()
{
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0, resident = 0;
    if (!f)
        return 0.0;
    if (fscanf(f, "%llu %llu", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return (f64)resident * (f64)sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

inline void append_wire(std::vector<u8>* bytes, const PacketRecord& r)
{
    std::vector<u8> one = wire_of(r);
    bytes->insert(bytes->end(), one.begin(), one.end());
}

// n packets, the i-th made by record(i).
template <typename Record>
std::vector<u8> packets_bytes(u32 n, Record record)
{
    std::vector<u8> bytes;
    for (u32 i = 0; i < n; i++)
        append_wire(&bytes, record(i));
    return bytes;
}

// Parses a whole packet taken from a LoadClient; false (and nothing to free)
// when it is not one of the type.
inline bool parse_packet(std::vector<u8>& p, u8 type, PacketRecord* out)
{
    *out = {};
    if (p.empty() || p[0] != type)
        return false;
    NetMessage m = {0, p.size(), p.data()};
    if (packet_parse(&m, out) <= 0 || out->type != type) {
        packet_record_free(out);
        return false;
    }
    return true;
}

// A stamp that places one voxel, wherever it is not protected.
inline std::vector<u8> one_voxel_stamp(ChunkPos chunk, LocalPos local, u8 voxel)
{
    PacketRecord r = {};
    r.type = PACKET_STAMP;
    r.stamp.count = 1;
    r.stamp.chunks = &chunk;
    r.stamp.locals = &local;
    r.stamp.brush = Brush{0, EDIT_PLACE, 0, PLACE_UNPROTECTED, voxel, 0};
    return wire_of(r);
}

// An empty stamp follows each edit of a flood, and its PACKET_STAMP_ACK
// comes back to the sender: the model handles a connection's packets in
// order and acknowledges a stamp as it handles it, so the ack says that the
// edit before it was handled (done, refused or waiting for its sectors).
const u64 EDIT_MARKER_TAG = 0x88;

inline PacketRecord edit_marker()
{
    PacketRecord marker = {};
    marker.type = PACKET_STAMP;
    marker.stamp.tag = EDIT_MARKER_TAG;
    return marker;
}

// The ack of a stamp tagged so: the type, then the tag (u64, little-endian).
inline bool is_stamp_ack(const std::vector<u8>& p, u64 tag)
{
    if (p.size() != 9 || p[0] != PACKET_STAMP_ACK)
        return false;
    u64 got = 0;
    for (u32 i = 0; i < 8; i++)
        got |= (u64)p[1 + i] << (8 * i);
    return got == tag;
}

inline bool is_edit_marker(const std::vector<u8>& p)
{
    return is_stamp_ack(p, EDIT_MARKER_TAG);
}
