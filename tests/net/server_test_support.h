// Loopback clients and bounded waits for the tests that run a real server.
#pragma once

#include "base/qb_types.h"
#include "support/in_process_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A wait's deadline ends a hang; it measures nothing. A loaded machine (the
// sanitizer builds at several jobs a core, a save's disk sync behind
// everyone else's writes) may take many seconds over one event.
static const int TEST_WAIT_MS = 120000;

inline bool test_wait_until(const std::function<bool()>& done, int timeout_ms = TEST_WAIT_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The deadline of a long transfer, which a loaded machine may stretch to any
// length: it passes only once nothing has moved for timeout_ms, and moves on
// with each step of progress.
struct TestStallDeadline {
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point end;

    explicit TestStallDeadline(int timeout_ms = TEST_WAIT_MS)
        : limit(timeout_ms), end(std::chrono::steady_clock::now() + limit)
    {}
    void progressed()
    {
        end = std::chrono::steady_clock::now() + limit;
    }
    bool passed() const
    {
        return std::chrono::steady_clock::now() > end;
    }
};

// A blocking client socket on 127.0.0.1 with bounded reads.
struct TestClient {
    int fd = -1;
    std::vector<u8> received; // read but not yet taken

    TestClient() = default;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    ~TestClient()
    {
        disconnect();
    }

    // The socket alone, so that it exists before descriptors run short.
    bool open_socket()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        return fd >= 0;
    }

    // From a loopback address of its own choice when one is given (all of
    // 127.0.0.0/8 is this machine).
    bool connect_to(const std::string& port, const char* from = nullptr)
    {
        if (fd < 0 && !open_socket())
            return false;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (from) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (bind(fd, (sockaddr*)&local, sizeof(local)) != 0)
                return false;
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((u16)std::stoi(port));
        return connect(fd, (sockaddr*)&a, sizeof(a)) == 0;
    }

    void disconnect()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    bool send_bytes(const std::vector<u8>& bytes)
    {
        u64 sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += (u64)n;
        }
        return true;
    }

    // Reads whatever arrives within timeout_ms into received; false on end
    // of stream or error.
    bool pump(int timeout_ms)
    {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready <= 0)
            return true;
        u8 buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        received.insert(received.end(), buffer, buffer + n);
        return true;
    }

    // Waits until n bytes are there and takes them; empty at the end of the
    // stream, or once no byte has come for timeout_ms.
    std::vector<u8> read_exact(u64 n, int timeout_ms = TEST_WAIT_MS)
    {
        TestStallDeadline deadline(timeout_ms);
        while (received.size() < n) {
            u64 before = received.size();
            if (!pump(5))
                return {};
            if (received.size() > before)
                deadline.progressed();
            else if (deadline.passed())
                return {};
        }
        std::vector<u8> out(received.begin(), received.begin() + (i64)n);
        received.erase(received.begin(), received.begin() + (i64)n);
        return out;
    }

    // True when the server closed the connection within timeout_ms; bytes
    // that arrive before are kept.
    bool wait_closed(int timeout_ms = TEST_WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!pump(5))
                return true;
        }
        return false;
    }

    // Nothing more arrives within the given time.
    bool stays_silent(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!pump(5))
                return false;
        }
        return received.empty();
    }
};

inline u32 test_read_u32(const u8* p)
{
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

inline u64 test_read_u64(const u8* p)
{
    return (u64)test_read_u32(p) | ((u64)test_read_u32(p + 4) << 32);
}

inline std::vector<u8> test_welcome_bytes(u32 id)
{
    return {0, (u8)id, (u8)(id >> 8), (u8)(id >> 16), (u8)(id >> 24), 7, 0, 0, 0};
}

// ---------------------------------------------------------------------------
// Packets over a test client.

#include "net/qb_network_packet.h"
#include "terrain/qb_server_chunk_edit.h"

inline std::vector<u8> test_wire(const PacketRecord& record)
{
    NetMessage m = {};
    packet_prepare(&record, &m);
    std::vector<u8> bytes(m.data, m.data + m.size);
    free(m.data);
    return bytes;
}

// The wire forms of make(0) .. make(count - 1) back to back, to be sent at
// once.
template <typename Make>
std::vector<u8> test_wire_of_each(u32 count, const Make& make)
{
    std::vector<u8> bytes;
    for (u32 i = 0; i < count; i++) {
        std::vector<u8> one = test_wire(make(i));
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// A stamp of one voxel of earth placed in the chunk; the record points into
// the caller's values.
inline PacketRecord test_place_earth(ChunkPos* chunk, LocalPos* local)
{
    PacketRecord r = {};
    r.type = PACKET_STAMP;
    r.stamp.brush = Brush{0, EDIT_PLACE, 0, PLACE_UNPROTECTED, VOXEL_EARTH, 0};
    r.stamp.count = 1;
    r.stamp.chunks = chunk;
    r.stamp.locals = local;
    return r;
}

// A packet of one byte's value (the play head and speed, and the like).
inline PacketRecord test_byte_packet(u8 type, u8 value)
{
    PacketRecord r = {};
    r.type = type;
    r.playhead.value = value;
    return r;
}

// Takes the next whole packet of the stream; false on time-out or end of
// stream.
inline bool test_take_packet(TestClient* c, std::vector<u8>* out, int timeout_ms = TEST_WAIT_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        i64 length = packet_measure(c->received.data(), c->received.size());
        if (length > 0 && (u64)length <= c->received.size()) {
            out->assign(c->received.begin(), c->received.begin() + length);
            c->received.erase(c->received.begin(), c->received.begin() + length);
            return true;
        }
        if (std::chrono::steady_clock::now() > end || !c->pump(5))
            return false;
    }
}

// The next packet of the given type; packets of other types are dropped.
inline bool test_take_packet_of(TestClient* c, u8 type, std::vector<u8>* out, int timeout_ms = TEST_WAIT_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (!test_take_packet(c, out, left > 0 ? left : 0))
            return false;
        if ((*out)[0] == type)
            return true;
    }
    return false;
}

// The parsed form of a packet the server sent; the caller frees its arrays.
inline PacketRecord test_parse(const std::vector<u8>& bytes)
{
    NetMessage input = {0, bytes.size(), (u8*)bytes.data()};
    PacketRecord r = {};
    r.type = PACKET_NONE;
    packet_parse(&input, &r);
    return r;
}
