// The network thread on its own, with the test standing in for the model
// thread: it pops the event and inbound queues and pushes outbound messages.
#include "base/qb_config.h"
#include "net/qb_server.h"
#include "net/qb_server_packet_man.h"
#include "net/server_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>

namespace {

u64 count_of(const std::string& text, const std::string& part)
{
    u64 n = 0;
    for (u64 at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

struct Received {
    i32 peer;
    std::vector<u8> bytes;
};

// The clock of the connections' times for the tests that hold it: the idle
// limits see the time the test sets, however long a loaded machine takes
// over the test's own steps. Read by the network thread and by the test
// thread standing in for the model.
std::atomic<f64> gheld_clock_ms{0.0};

f64 held_clock()
{
    return gheld_clock_ms.load();
}

class NetworkThread : public testing::Test {
  protected:
    WakeSignal wake;
    Server* server = nullptr;
    std::string port;
    std::vector<ConnectionEvent> events;
    std::vector<Received> inbound;

    void SetUp() override
    {
        wake_signal_init(&wake);
        server = (Server*)calloc(1, sizeof(Server));
        server_construct(server);
        // The idle tests set their own limits.
        server->first_packet_timeout_ms = TEST_NO_IDLE_LIMIT_MS;
        server->idle_timeout_ms = TEST_NO_IDLE_LIMIT_MS;
    }

    void TearDown() override
    {
        if (server->state.load() != SERVER_STATE_NONE) {
            server_request_stop(server);
            server_shutdown(server);
        }
        server_destroy(server);
        free(server);
        wake_signal_free(&wake);
    }

    // Starts on a port the system picks, waits until it listens and reads
    // the port back.
    void start(u32 first_id = 1)
    {
        server_init(server, SERVER_ANY_PORT, &wake);
        server->next_connection_id = first_id;
        server_start(server);
        ASSERT_TRUE(test_wait_until([&] { return server->state.load() == SERVER_STATE_LISTENING; }));
        ASSERT_NE(server->port, 0u);
        port = std::to_string(server->port);
    }

    // From before the start on, the connections' times are the held clock's.
    void hold_clock()
    {
        gheld_clock_ms.store(1e6);
        server->clock_ms = held_clock;
    }

    // Two passes of the network thread since the call, seen through a
    // connection that reads: a pass checks the idle limits before it sends,
    // and the pass that sends the second byte began after the first byte
    // had gone out, so its check read the clock as it is now.
    void two_passes(TestClient* c, u32 id)
    {
        for (int i = 0; i < 2; i++) {
            push_out((i32)id, {0});
            ASSERT_EQ(c->read_exact(1).size(), 1u);
        }
    }

    void pop_events()
    {
        ConnectionEvent e[SERVER_EVENT_QUEUE_SIZE];
        u64 n = blocking_queue_pop(&server->events, e, SERVER_EVENT_QUEUE_SIZE);
        events.insert(events.end(), e, e + n);
    }

    bool wait_events(u64 count)
    {
        return test_wait_until([&] {
            pop_events();
            return events.size() >= count;
        });
    }

    // Takes what waits as the model thread would: a closed connection's
    // messages are dropped.
    void pop_inbound()
    {
        NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
        u64 n = blocking_queue_pop(&server->inbound, m, SERVER_MESSAGE_QUEUE_SIZE);
        for (u64 i = 0; i < n; i++) {
            if (server_take_inbound(server, m[i]))
                inbound.push_back({m[i].peer, std::vector<u8>(m[i].data, m[i].data + m[i].size)});
            free(m[i].data);
        }
    }

    // Bytes of the connection waiting in the inbound queue, without taking
    // them.
    u64 queued_from(i32 peer)
    {
        std::lock_guard<std::mutex> lock(server->inbound.mutex);
        u64 bytes = 0;
        for (u64 i = 0; i < server->inbound.count; i++) {
            const NetMessage& m =
                server->inbound.items[(server->inbound.read_index + i) % SERVER_MESSAGE_QUEUE_SIZE];
            if (m.peer == peer)
                bytes += m.size;
        }
        return bytes;
    }

    // Messages waiting in the inbound queue, of every connection.
    u64 queued_messages()
    {
        std::lock_guard<std::mutex> lock(server->inbound.mutex);
        return server->inbound.count;
    }

    // All bytes received from one peer so far, in order.
    std::vector<u8> inbound_from(i32 peer)
    {
        std::vector<u8> all;
        for (const Received& r : inbound) {
            if (r.peer == peer)
                all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        }
        return all;
    }

    void push_out(i32 peer, const std::vector<u8>& bytes, u8 ends_join = 0)
    {
        NetMessage m = {peer, bytes.size(), (u8*)malloc(bytes.size())};
        memcpy(m.data, bytes.data(), bytes.size());
        m.ends_join = ends_join;
        ASSERT_EQ(blocking_queue_push(&server->outbound, &m, 1), 1u);
        server_notify_outbound(server);
    }

    // The last of the connection's join lists, as the model sends it: one
    // byte here, 100 + its id.
    void push_join_end(u32 id)
    {
        push_out((i32)id, {(u8)(100 + id)}, 1);
    }

    // Connects and reads the welcome; returns the id it carries.
    u32 connect_client(TestClient* c)
    {
        EXPECT_TRUE(c->connect_to(port));
        std::vector<u8> welcome = c->read_exact(9);
        EXPECT_EQ(welcome.size(), 9u);
        if (welcome.size() != 9)
            return 0;
        EXPECT_EQ(welcome, test_welcome_bytes(test_read_u32(&welcome[1])));
        return test_read_u32(&welcome[1]);
    }

    // Connects each client in turn (ids from 1 on), sends each the end of its
    // join lists and reads it: from then on every relay reaches them.
    void connect_joined(std::initializer_list<TestClient*> clients)
    {
        for (TestClient* c : clients)
            connect_client(c);
        ASSERT_TRUE(wait_events(clients.size()));
        for (u32 id = 1; id <= clients.size(); id++)
            push_join_end(id);
        for (TestClient* c : clients)
            ASSERT_EQ(c->read_exact(1).size(), 1u);
    }
};

TEST_F(NetworkThread, WelcomeCarriesIdsCountingFromOneAcrossReconnects)
{
    start();
    TestClient a, b;
    EXPECT_EQ(connect_client(&a), 1u);
    EXPECT_EQ(connect_client(&b), 2u);
    a.disconnect();
    ASSERT_TRUE(wait_events(3));
    TestClient again;
    EXPECT_EQ(connect_client(&again), 3u);
    ASSERT_TRUE(wait_events(4));
    EXPECT_EQ(events, (std::vector<ConnectionEvent>{1, 2, -1, 3}));
}

TEST_F(NetworkThread, ReceivedBytesReachTheInboundQueueWithTheirConnection)
{
    start();
    TestClient a, b;
    connect_client(&a);
    connect_client(&b);
    wake_signal_clear(&wake);
    ASSERT_TRUE(a.send_bytes({7, 8}));
    ASSERT_TRUE(b.send_bytes({9}));
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return inbound_from(1).size() == 2 && inbound_from(2).size() == 1;
    }));
    EXPECT_EQ(inbound_from(1), (std::vector<u8>{7, 8}));
    EXPECT_EQ(inbound_from(2), (std::vector<u8>{9}));
    EXPECT_TRUE(wake_signal_is_raised(&wake));
}

TEST_F(NetworkThread, OutboundMessagesGoToTheirAddressees)
{
    start();
    TestClient c[3];
    for (TestClient& client : c)
        connect_client(&client);
    ASSERT_TRUE(wait_events(3));
    push_out(0, {100});  // every connection
    push_out(2, {101});  // connection 2 only
    push_out(-2, {102}); // all but 2
    push_out(5, {103});  // nobody: 5 is not connected
    push_out(0, {104});
    EXPECT_EQ(c[0].read_exact(3), (std::vector<u8>{100, 102, 104}));
    EXPECT_EQ(c[1].read_exact(3), (std::vector<u8>{100, 101, 104}));
    EXPECT_EQ(c[2].read_exact(3), (std::vector<u8>{100, 102, 104}));
    for (TestClient& client : c)
        EXPECT_TRUE(client.stays_silent(50));
}

TEST_F(NetworkThread, PeerThatClosesGivesALeaveEvent)
{
    start();
    TestClient a, b;
    connect_client(&a);
    connect_client(&b);
    b.disconnect();
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(events[2], -2);
    EXPECT_EQ(server_connection_is_loopback(server, 1), true);
    EXPECT_EQ(server_connection_is_loopback(server, 2), false);
}

TEST_F(NetworkThread, ClientThatStopsReadingDoesNotHoldUpTheOthers)
{
    start();
    TestClient stuck, other;
    connect_client(&stuck);
    connect_client(&other);
    ASSERT_TRUE(wait_events(2));
    // Far more than the socket buffers hold: with a waiting send the thread
    // would hang here and the other client would never hear from it.
    std::vector<u8> megabyte(1 << 20, 0xAB);
    for (int i = 0; i < 16; i++)
        push_out(1, megabyte);
    push_out(2, {42});
    EXPECT_EQ(other.read_exact(1), (std::vector<u8>{42}));
    // The stuck client still gets every byte, in order, once it reads.
    std::vector<u8> got = stuck.read_exact(16u << 20);
    ASSERT_EQ(got.size(), 16u << 20);
    EXPECT_EQ(got.front(), 0xAB);
    EXPECT_EQ(got.back(), 0xAB);
}

TEST_F(NetworkThread, ConnectionReadWhileTheModelTakesItsBytesIsNeverLeftPaused)
{
    // Small shares pause and resume the connection again and again while
    // the model takes what arrives as it arrives.
    server->inbound_share_units = 16;
    start();
    TestClient a;
    connect_client(&a);
    const u64 packets = 20000;
    std::thread sender([&] {
        for (u64 sent = 0; sent < packets; sent += 10)
            a.send_bytes(std::vector<u8>(10, PACKET_SAVE));
    });
    // Taken as fast as it comes, as a busy model thread would. Each share
    // is a round through both threads, and a loaded machine may make the
    // whole as slow as it likes: only a connection left paused stops it.
    u64 arrived = 0;
    TestStallDeadline deadline;
    while (arrived < packets && !deadline.passed()) {
        NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
        u64 n = blocking_queue_pop(&server->inbound, m, SERVER_MESSAGE_QUEUE_SIZE);
        for (u64 i = 0; i < n; i++) {
            if (server_take_inbound(server, m[i]))
                arrived += m[i].size;
            free(m[i].data);
        }
        if (n > 0)
            deadline.progressed();
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(arrived, packets);
}

// Clients that read nothing: a small receive buffer keeps the kernel from
// taking much of what the server sends them.
void connect_not_reading(TestClient* c)
{
    ASSERT_TRUE(c->open_socket());
    int size = 4096;
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

TEST_F(NetworkThread, UnsentOutputOfAllConnectionsTogetherIsCapped)
{
    server->unsent_total_limit = 20 << 20;
    start();
    TestClient most, some, last, reader;
    for (TestClient* c : {&most, &some, &last})
        connect_not_reading(c);
    connect_client(&most);
    connect_client(&some);
    connect_client(&last);
    connect_client(&reader);
    ASSERT_TRUE(wait_events(4));
    push_out(1, std::vector<u8>(16 << 20, 1));
    push_out(2, std::vector<u8>(2 << 20, 2));
    // This one would pass the limit: the connection with the most unsent
    // bytes makes room, the others stay.
    push_out(3, std::vector<u8>(12 << 20, 3));
    push_out(4, {4});
    EXPECT_EQ(reader.read_exact(1), (std::vector<u8>{4}));
    ASSERT_TRUE(wait_events(5));
    EXPECT_EQ(events[4], -1);
    EXPECT_EQ(last.read_exact(12 << 20).size(), 12u << 20);
    EXPECT_EQ(some.read_exact(2 << 20).size(), 2u << 20);
    pop_events();
    EXPECT_EQ(events.size(), 5u);
}

// A connection pauses past its figure: 64 MiB, or less when its half share of
// the cap on all output is less. Meanwhile the model is told to hold its
// input too.
TEST_F(NetworkThread, ConnectionThatDoesNotReadIsNotReadUntilItsOutputDrains)
{
    struct Case {
        const char* name;
        u64 cap;
        u64 blocks; // of 8 MiB each, just past the figure
    } cases[] = {
        {"the largest figure", SERVER_UNSENT_TOTAL_BYTES, 9},
        {"a half share of a small cap, two connections", 64ull << 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        server->unsent_total_limit = c.cap;
        events.clear();
        inbound.clear();
        start();
        TestClient stuck, other;
        // A small receive buffer: the sockets take a few MiB at most, and
        // the rest waits in the server.
        ASSERT_TRUE(stuck.open_socket());
        int small = 16384;
        setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        connect_client(&stuck);
        connect_client(&other);
        ASSERT_TRUE(wait_events(2));
        std::vector<u8> block(8 << 20, 1);
        for (u64 i = 0; i < c.blocks; i++)
            push_out(1, block);
        // Messages go out in queue order: once this arrives, all of it is queued.
        push_out(2, {5});
        ASSERT_EQ(other.read_exact(1), (std::vector<u8>{5}));
        EXPECT_TRUE(server_connection_backed_up(server, 1));
        EXPECT_FALSE(server_connection_backed_up(server, 2));
        ASSERT_TRUE(stuck.send_bytes({9}));
        ASSERT_TRUE(other.send_bytes({7}));
        ASSERT_TRUE(test_wait_until([&] {
            pop_inbound();
            return inbound_from(2).size() == 1;
        }));
        // Another round through the thread's passes: the stuck one is still not read.
        ASSERT_TRUE(other.send_bytes({8}));
        ASSERT_TRUE(test_wait_until([&] {
            pop_inbound();
            return inbound_from(2).size() == 2;
        }));
        EXPECT_TRUE(inbound_from(1).empty());
        // Once it has read its output the connection is read again; it was
        // never closed.
        EXPECT_EQ(stuck.read_exact(block.size() * c.blocks).size(), block.size() * c.blocks);
        ASSERT_TRUE(test_wait_until([&] {
            pop_inbound();
            return inbound_from(1).size() == 1;
        }));
        EXPECT_EQ(inbound_from(1), (std::vector<u8>{9}));
        EXPECT_FALSE(server_connection_backed_up(server, 1));
        EXPECT_EQ(events.size(), 2u);
    }
}

TEST_F(NetworkThread, FullInboundQueueHoldsTheMessageWithoutBlockingTheThread)
{
    start();
    TestClient a;
    connect_client(&a);
    // Fill the queue as an idle model thread would let it fill.
    for (u64 i = 0; i < SERVER_MESSAGE_QUEUE_SIZE; i++) {
        NetMessage m = {99, 1, (u8*)malloc(1)};
        m.data[0] = 0;
        ASSERT_EQ(blocking_queue_push(&server->inbound, &m, 1), 1u);
    }
    ASSERT_TRUE(a.send_bytes({1, 2, 3}));
    // The thread keeps accepting and sending meanwhile.
    TestClient b;
    EXPECT_EQ(connect_client(&b), 2u);
    push_out(0, {77});
    EXPECT_EQ(a.read_exact(1), (std::vector<u8>{77}));
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return inbound_from(1).size() == 3;
    }));
    EXPECT_EQ(inbound_from(1), (std::vector<u8>{1, 2, 3}));
}

TEST_F(NetworkThread, EventsBeyondTheQueueWaitAndArriveInOrder)
{
    start();
    TestClient c[7];
    for (TestClient& client : c)
        connect_client(&client);
    c[0].disconnect();
    // Nothing was popped so far: four fit the queue, the rest wait.
    ASSERT_TRUE(wait_events(8));
    EXPECT_EQ(events, (std::vector<ConnectionEvent>{1, 2, 3, 4, 5, 6, 7, -1}));
}

// A refused connection is accepted and closed again without a welcome.
void expect_refused(TestClient* c, const std::string& port, const char* from = nullptr)
{
    ASSERT_TRUE(c->connect_to(port, from));
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(c->received.empty());
}

TEST_F(NetworkThread, ConnectionBeyondTheWatchedOnesIsRefused)
{
    server->connections_per_address = SERVER_MAX_WATCHED_CONNECTIONS + 1;
    start();
    std::vector<std::unique_ptr<TestClient>> c;
    for (u32 i = 0; i < SERVER_MAX_WATCHED_CONNECTIONS; i++) {
        c.push_back(std::make_unique<TestClient>());
        ASSERT_EQ(connect_client(c.back().get()), i + 1);
    }
    testing::internal::CaptureStdout();
    TestClient refused;
    expect_refused(&refused, port);
    // Every watched connection is read, the last one too.
    ASSERT_TRUE(c.back()->send_bytes({1}));
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return !inbound_from(SERVER_MAX_WATCHED_CONNECTIONS).empty();
    }));
    // A refusal takes no id: once a slot is free the next client gets 64.
    c[0]->disconnect();
    ASSERT_TRUE(wait_events(SERVER_MAX_WATCHED_CONNECTIONS + 1));
    TestClient next;
    EXPECT_EQ(connect_client(&next), SERVER_MAX_WATCHED_CONNECTIONS + 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "Server: refuse connect (server full)"), 1u) << out;
}

TEST_F(NetworkThread, OneAddressHoldsAtMostItsShareOfConnections)
{
    server->connections_per_address = 2;
    start();
    TestClient a, b, refused, other_address;
    EXPECT_EQ(connect_client(&a), 1u);
    EXPECT_EQ(connect_client(&b), 2u);
    testing::internal::CaptureStdout();
    expect_refused(&refused, port);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Server: refuse connect (server full)"), std::string::npos) << out;
    ASSERT_TRUE(other_address.connect_to(port, "127.0.0.2"));
    std::vector<u8> welcome = other_address.read_exact(9);
    EXPECT_EQ(welcome, test_welcome_bytes(3));
    // A slot freed is a slot for the address again.
    a.disconnect();
    ASSERT_TRUE(wait_events(4));
    TestClient again;
    EXPECT_EQ(connect_client(&again), 4u);
}

// At each limit's last instant nothing is closed; at the limit the
// connections past it are, and only those.
TEST_F(NetworkThread, IdleConnectionsAreClosed)
{
    server->first_packet_timeout_ms = 100;
    server->idle_timeout_ms = 1500;
    hold_clock();
    start();
    // Nothing at all; a packet's first bytes only; junk; a whole packet.
    TestClient silent, partial, junk, talking;
    connect_client(&silent);
    connect_client(&partial);
    connect_client(&junk);
    connect_client(&talking);
    ASSERT_TRUE(wait_events(4));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(partial.send_bytes({PACKET_REQ_CHUNK, 1, 0}));
    ASSERT_TRUE(junk.send_bytes({0xFF, 0xFE}));
    ASSERT_TRUE(talking.send_bytes({PACKET_SAVE}));
    // The model takes what they sent: waiting input would keep them open.
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return inbound_from(2).size() == 3 && inbound_from(3).size() == 2 && inbound_from(4).size() == 1;
    }));
    const f64 start_ms = gheld_clock_ms.load();
    gheld_clock_ms.store(start_ms + 99);
    two_passes(&talking, 4);
    pop_events();
    EXPECT_EQ(events.size(), 4u) << "closed before the first packet's limit";
    gheld_clock_ms.store(start_ms + 100);
    for (TestClient* c : {&silent, &partial, &junk})
        ASSERT_TRUE(c->wait_closed());
    two_passes(&talking, 4);
    // The talking client outlives the others and goes after the idle time.
    gheld_clock_ms.store(start_ms + 1499);
    two_passes(&talking, 4);
    ASSERT_TRUE(wait_events(7));
    EXPECT_EQ(events.size(), 7u) << "closed before the idle limit";
    EXPECT_EQ(std::count(events.begin(), events.end(), -4), 0);
    gheld_clock_ms.store(start_ms + 1500);
    EXPECT_TRUE(talking.wait_closed());
    ASSERT_TRUE(wait_events(8));
    EXPECT_EQ(events[7], -4);
    std::string out = testing::internal::GetCapturedStdout();
    for (u32 id = 1; id <= 4; id++)
        EXPECT_NE(out.find("Server: closing idle connection " + std::to_string(id) + "\n"), std::string::npos)
            << out;
}

// Input that waits for the model is no silence: in the inbound queue, or
// held by the model, it keeps the connection open, and the idle time counts
// from the model's read of it.
TEST_F(NetworkThread, AConnectionWhoseInputWaitsForTheModelIsNotIdle)
{
    server->idle_timeout_ms = 300;
    hold_clock();
    start();
    TestClient queued, held;
    connect_client(&queued);
    connect_client(&held);
    ASSERT_TRUE(wait_events(2));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(held.send_bytes({PACKET_SAVE}));
    ASSERT_TRUE(test_wait_until([&] { return queued_from(2) == 1; }));
    pop_inbound();
    server_hold_input(server, 2); // the model stalled it
    ASSERT_TRUE(queued.send_bytes({PACKET_SAVE}));
    ASSERT_TRUE(test_wait_until([&] { return queued_from(1) == 1; }));
    // Three idle times later both are still open.
    const f64 start_ms = gheld_clock_ms.load();
    gheld_clock_ms.store(start_ms + 900);
    two_passes(&queued, 1);
    pop_events();
    EXPECT_EQ(events.size(), 2u) << "closed while its input waited";
    // Once read, each goes an idle time after its read.
    pop_inbound();
    server_release_input(server, 2);
    gheld_clock_ms.store(start_ms + 900 + 299);
    two_passes(&queued, 1);
    pop_events();
    EXPECT_EQ(events.size(), 2u) << "closed within an idle time of the read";
    gheld_clock_ms.store(start_ms + 900 + 300);
    EXPECT_TRUE(queued.wait_closed());
    EXPECT_TRUE(held.wait_closed());
    std::string out = testing::internal::GetCapturedStdout();
    for (u32 id = 1; id <= 2; id++)
        EXPECT_NE(out.find("Server: closing idle connection " + std::to_string(id) + "\n"), std::string::npos)
            << out;
}

TEST_F(NetworkThread, ConnectionOverItsInboundShareIsNotReadUntilTheModelTakesIt)
{
    struct ShareCase {
        u64 bytes_limit;
        u64 units_limit;
        std::vector<u8> stream;
        u64 first_share; // bytes handed on before the pause
    };
    const ShareCase cases[] = {
        {1000, 4096, std::vector<u8>(5000, 0xFF), 1000},     // bytes
        {1 << 20, 10, std::vector<u8>(50, PACKET_SAVE), 10}, // packets
        {1 << 20,
         3,
         {PACKET_PLAYHEAD, 1, PACKET_SAVE, 0xFF, PACKET_HOUR, 2, 3},
         4}, // units: the junk byte counts
    };
    for (const ShareCase& k : cases) {
        SCOPED_TRACE(k.first_share);
        TearDown();
        SetUp();
        server->inbound_share_bytes = k.bytes_limit;
        server->inbound_share_units = k.units_limit;
        start();
        events.clear();
        inbound.clear();
        TestClient a, b;
        connect_client(&a);
        connect_client(&b);
        ASSERT_TRUE(a.send_bytes(k.stream));
        ASSERT_TRUE(test_wait_until([&] { return queued_from(1) == k.first_share; }));
        // Another connection is read meanwhile; this one is not.
        ASSERT_TRUE(b.send_bytes({PACKET_SAVE}));
        ASSERT_TRUE(test_wait_until([&] { return queued_from(2) == 1; }));
        EXPECT_EQ(queued_from(1), k.first_share);
        // Once the model has taken its share, the rest arrives in order.
        ASSERT_TRUE(test_wait_until([&] {
            pop_inbound();
            return inbound_from(1).size() == k.stream.size();
        }));
        EXPECT_EQ(inbound_from(1), k.stream);
    }
}

TEST_F(NetworkThread, CloseRequestFollowsTheMessagesQueuedBefore)
{
    start();
    TestClient a, b;
    connect_client(&a);
    connect_client(&b);
    push_out(1, {10, 11});
    server_request_close_connection(server, 1);
    EXPECT_EQ(a.read_exact(2), (std::vector<u8>{10, 11}));
    EXPECT_TRUE(a.wait_closed());
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(events[2], -1);
    push_out(0, {12});
    EXPECT_EQ(b.read_exact(1), (std::vector<u8>{12}));
}

// A pose of the player, with one distinct origin value.
std::vector<u8> pose_wire(u32 player, f32 x)
{
    PacketRecord r = {};
    r.type = PACKET_PLAYER_POSE;
    r.pose.player_id = player;
    r.pose.origin = {x, 2.0f, 0.5f, 0.25f, 0.0f};
    r.pose.pose.head.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    return test_wire(r);
}

std::vector<u8> joined_wire(u8 type, u32 id)
{
    PacketRecord r = {};
    r.type = type;
    r.player.id = id;
    return test_wire(r);
}

std::vector<u8> concat(std::vector<std::vector<u8>> parts)
{
    std::vector<u8> all;
    for (const std::vector<u8>& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Nobody takes the inbound queue here, as a model thread busy with the world
// would not: the relays go out all the same, between the connections whose
// joins were sent, and every byte still waits for the model.
TEST_F(NetworkThread, RelaysGoOutAtOnceBetweenJoinedConnectionsOnly)
{
    start();
    TestClient a, b, c;
    connect_client(&a);
    connect_client(&b);
    connect_client(&c);
    ASSERT_TRUE(wait_events(3));
    for (u32 id : {1u, 2u}) {
        push_out(-(i32)id, joined_wire(PACKET_PLAYER_JOIN, id));
        push_join_end(id);
    }
    // Queued after both joins: once it has arrived they have been handled.
    push_out(0, {200});
    EXPECT_EQ(a.read_exact(7), concat({{101}, joined_wire(PACKET_PLAYER_JOIN, 2), {200}}));
    EXPECT_EQ(b.read_exact(7), concat({joined_wire(PACKET_PLAYER_JOIN, 1), {102}, {200}}));
    EXPECT_EQ(c.read_exact(11),
              concat({joined_wire(PACKET_PLAYER_JOIN, 1), joined_wire(PACKET_PLAYER_JOIN, 2), {200}}));

    PacketRecord glob = {};
    glob.type = PACKET_RELAY_GLOB;
    glob.glob.value = 77;
    std::vector<u8> relayed =
        concat({pose_wire(1, 1.0f), joined_wire(PACKET_RELAY_ID, 9), test_wire(glob), pose_wire(1, 2.0f)});
    // A pose for another player is not the sender's to give.
    std::vector<u8> from_a = concat({pose_wire(1, 1.0f), joined_wire(PACKET_RELAY_ID, 9), pose_wire(2, 5.0f),
                                     test_wire(glob), pose_wire(1, 2.0f)});
    ASSERT_TRUE(a.send_bytes(from_a));
    EXPECT_EQ(b.read_exact(relayed.size()), relayed);
    // One that has not joined sends for nobody, and hears nobody.
    std::vector<u8> from_c = pose_wire(3, 3.0f);
    ASSERT_TRUE(c.send_bytes(from_c));
    for (TestClient* client : {&a, &b, &c})
        EXPECT_TRUE(client->stays_silent(100));
    // A stream read in two receives waits as one message and held bytes.
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return inbound_from(1).size() == from_a.size() && inbound_from(3).size() == from_c.size();
    }));
    EXPECT_EQ(inbound_from(1), from_a);
    EXPECT_EQ(inbound_from(3), from_c);

    // Once its join is sent it is heard, and hears the others.
    push_join_end(3);
    push_out(0, {201});
    EXPECT_EQ(c.read_exact(1), (std::vector<u8>{103}));
    for (TestClient* client : {&a, &b, &c})
        EXPECT_EQ(client->read_exact(1), (std::vector<u8>{201}));
    ASSERT_TRUE(c.send_bytes(pose_wire(3, 4.0f)));
    ASSERT_TRUE(a.send_bytes(pose_wire(1, 6.0f)));
    EXPECT_EQ(a.read_exact(81), pose_wire(3, 4.0f));
    // Both senders may be read in one pass, in table order.
    std::vector<u8> both = b.read_exact(162);
    EXPECT_TRUE(both == concat({pose_wire(3, 4.0f), pose_wire(1, 6.0f)}) ||
                both == concat({pose_wire(1, 6.0f), pose_wire(3, 4.0f)}));
    EXPECT_EQ(c.read_exact(81), pose_wire(1, 6.0f));
}

// Standing in for the model while a test runs: takes every connection's
// bytes as they come, as a model that keeps up would.
class InboundTaker {
  public:
    explicit InboundTaker(Server* server) : thread([this, server] { take(server); })
    {}
    ~InboundTaker()
    {
        taking.store(false);
        thread.join();
    }

  private:
    std::atomic<bool> taking{true};
    std::thread thread;

    void take(Server* server)
    {
        while (taking.load()) {
            NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
            u64 n = blocking_queue_pop(&server->inbound, m, SERVER_MESSAGE_QUEUE_SIZE);
            for (u64 i = 0; i < n; i++) {
                server_take_inbound(server, m[i]);
                free(m[i].data);
            }
            std::this_thread::yield();
        }
    }
};

// A flood of poses to a connection that does not read, under a cap on all
// output that it would pass many times: the receiver is neither closed nor
// backed up, as a pose waiting for its socket is replaced by the sender's
// next one. Once it reads it has the sender's last pose, the poses before it
// in their order, and far fewer of them than were sent.
TEST_F(NetworkThread, RelaysNeverCloseOrBackUpAReceiverThatDoesNotRead)
{
    server->unsent_total_limit = 1u << 20;
    start();
    TestClient sender, stuck;
    connect_not_reading(&stuck);
    connect_client(&sender);
    connect_client(&stuck);
    ASSERT_TRUE(wait_events(2));
    push_join_end(1);
    push_join_end(2);
    push_out(1, {200});
    ASSERT_EQ(sender.read_exact(2), (std::vector<u8>{101, 200}));
    ASSERT_EQ(stuck.read_exact(1), (std::vector<u8>{102}));
    const int poses = 40000; // 3.2 MB, x from 0 to 40 m
    {
        InboundTaker model(server);
        std::vector<u8> batch;
        for (int i = 0; i < poses; i++) {
            batch = concat({batch, pose_wire(1, (f32)i / 1000.0f)});
            if (batch.size() >= 81 * 500) {
                ASSERT_TRUE(sender.send_bytes(batch));
                batch.clear();
            }
        }
        // Read by the sender's own output going out: all of its input was read.
        push_out(1, {201});
        ASSERT_EQ(sender.read_exact(1), (std::vector<u8>{201}));
        EXPECT_FALSE(server_connection_backed_up(server, 2));
    }
    std::vector<u8> last = pose_wire(1, (f32)(poses - 1) / 1000.0f);
    std::vector<u8> p;
    f32 previous = -1.0f;
    int received = 0;
    while (p != last && test_take_packet_of(&stuck, PACKET_PLAYER_POSE, &p)) {
        PacketRecord r = test_parse(p);
        EXPECT_GT(r.pose.origin.x, previous);
        previous = r.pose.origin.x;
        packet_record_free(&r);
        received++;
    }
    EXPECT_EQ(p, last);
    EXPECT_LT(received, poses / 2);
    pop_events();
    EXPECT_EQ(events.size(), 2u) << "nobody closed";
}

// Beyond the sender's rate (and its burst) relay events are dropped, and
// each one dropped is counted for the model; a receiver has every other one.
TEST_F(NetworkThread, RelayEventsBeyondTheSendersRateAreDroppedAndCounted)
{
    start();
    TestClient sender, receiver;
    connect_client(&sender);
    connect_client(&receiver);
    ASSERT_TRUE(wait_events(2));
    push_join_end(1);
    push_join_end(2);
    ASSERT_EQ(sender.read_exact(1), (std::vector<u8>{101}));
    ASSERT_EQ(receiver.read_exact(1), (std::vector<u8>{102}));
    const u64 events_sent = 4 * (u64)SERVER_RELAY_BURST;
    std::vector<u8> flood;
    for (u64 i = 0; i < events_sent; i++)
        flood = concat({flood, joined_wire(PACKET_RELAY_ID, (u32)i)});
    ASSERT_TRUE(sender.send_bytes(flood));
    u64 dropped = 0;
    ASSERT_TRUE(test_wait_until([&] {
        dropped += server_take_dropped_relays(server, 1);
        receiver.pump(1);
        return dropped + receiver.received.size() / 5 >= events_sent;
    }));
    u64 relayed = receiver.received.size() / 5;
    EXPECT_EQ(relayed + dropped, events_sent);
    EXPECT_GE(relayed, (u64)SERVER_RELAY_BURST);
    EXPECT_LT(relayed, events_sent);
    // The first ones went out, in their order.
    for (u64 i = 0; i < (u64)SERVER_RELAY_BURST; i++)
        EXPECT_EQ(receiver.read_exact(5), joined_wire(PACKET_RELAY_ID, (u32)i));
    EXPECT_EQ(server_take_dropped_relays(server, 1), 0u);
    EXPECT_EQ(server_take_dropped_relays(server, 0), 0u);
}

// A client that sends one small packet per segment, each only once the last
// one was read, beside a model that takes no input: its bytes take one place
// in the inbound queue, and the others are still read and relayed for.
TEST_F(NetworkThread, OnePacketPerSegmentTakesOnePlaceInTheInboundQueue)
{
    start();
    TestClient chatty, poser, observer;
    connect_joined({&chatty, &poser, &observer});
    // More segments than the queue has places; a pose is relayed as the
    // network thread reads it, so its arrival shows the segment was read.
    const int segments = (int)SERVER_MESSAGE_QUEUE_SIZE + 44;
    std::vector<u8> sent;
    std::vector<u8> p;
    for (int i = 0; i < segments; i++) {
        std::vector<u8> pose = pose_wire(1, (f32)i);
        ASSERT_TRUE(chatty.send_bytes(pose));
        sent = concat({sent, pose});
        ASSERT_TRUE(test_take_packet_of(&observer, PACKET_PLAYER_POSE, &p)) << "segment " << i;
        ASSERT_EQ(p, pose);
    }
    EXPECT_EQ(queued_messages(), 1u);
    for (f32 x : {1.0f, 2.0f}) {
        ASSERT_TRUE(poser.send_bytes(pose_wire(2, x)));
        ASSERT_TRUE(test_take_packet_of(&observer, PACKET_PLAYER_POSE, &p));
        EXPECT_EQ(p, pose_wire(2, x));
    }
    EXPECT_EQ(queued_messages(), 2u);
    // Once the model takes them, every byte arrives, in order.
    std::vector<u8> from_poser = concat({pose_wire(2, 1.0f), pose_wire(2, 2.0f)});
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return inbound_from(1).size() == sent.size() && inbound_from(2).size() == from_poser.size();
    }));
    EXPECT_EQ(inbound_from(1), sent);
    EXPECT_EQ(inbound_from(2), from_poser);
}

// The packet manager gives a connection up after a run of 65,536 unknown
// bytes: the poses after such a run are not relayed, those after a shorter
// one are. Another sender's pose, which follows, shows what came before.
TEST_F(NetworkThread, PosesAfterTheJunkRunThatGivesAConnectionUpAreNotRelayed)
{
    struct JunkCase {
        u64 junk;
        bool relayed;
    };
    const JunkCase cases[] = {
        {PACKET_MAN_MAX_JUNK_RUN - 1, true},
        {PACKET_MAN_MAX_JUNK_RUN, false},
        {PACKET_MAN_MAX_JUNK_RUN + 4, false},
    };
    for (const JunkCase& k : cases) {
        SCOPED_TRACE(k.junk);
        TearDown();
        SetUp();
        start();
        events.clear();
        TestClient junker, marker, observer;
        connect_joined({&junker, &marker, &observer});
        std::vector<u8> stream =
            concat({std::vector<u8>(k.junk, 0xEE), pose_wire(1, 1.0f), pose_wire(1, 2.0f)});
        ASSERT_TRUE(junker.send_bytes(stream));
        inbound.clear();
        ASSERT_TRUE(test_wait_until([&] {
            pop_inbound();
            return inbound_from(1).size() == stream.size();
        }));
        // Read after the junker's last bytes (or in the same pass, where the
        // junker's pose goes out first): a pose of the junker's comes before.
        ASSERT_TRUE(marker.send_bytes(pose_wire(2, 9.0f)));
        std::vector<u8> p;
        std::vector<std::vector<u8>> heard;
        while (p != pose_wire(2, 9.0f) && test_take_packet_of(&observer, PACKET_PLAYER_POSE, &p))
            heard.push_back(p);
        ASSERT_EQ(heard.back(), pose_wire(2, 9.0f));
        EXPECT_EQ(heard.size() > 1, k.relayed);
    }
}

TEST_F(NetworkThread, ConnectionIdsEndAtTheLargestPositiveEvent)
{
    start(SERVER_MAX_CONNECTION_ID);
    TestClient a, refused;
    EXPECT_EQ(connect_client(&a), SERVER_MAX_CONNECTION_ID);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(refused.connect_to(port));
    bool closed = refused.wait_closed();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(refused.received.empty());
    EXPECT_NE(out.find("Server: refuse connect (connection ids exhausted)"), std::string::npos);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events, (std::vector<ConnectionEvent>{(ConnectionEvent)SERVER_MAX_CONNECTION_ID}));
}

TEST_F(NetworkThread, OutOfDescriptorsRestsTheListenerAndReportsOnce)
{
    start();
    TestClient c[5];
    for (TestClient& client : c)
        ASSERT_TRUE(client.open_socket());
    rlimit old_limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // Room for one or two more descriptors: the lowest free one and perhaps
    // the next.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    testing::internal::CaptureStdout();
    rlimit low = old_limit;
    low.rlim_cur = (rlim_t)lowest_free + 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (TestClient& client : c)
        EXPECT_TRUE(client.connect_to(port));
    bool some = wait_events(1);
    // Several rests of the listener pass meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    u64 accepted_short = (pop_events(), events.size());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    bool all = wait_events(5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(some);
    EXPECT_LT(accepted_short, 5u);
    EXPECT_TRUE(all);
    EXPECT_EQ(count_of(out, "Server: error accepting err#"), 1u) << out;
    for (TestClient& client : c)
        EXPECT_EQ(client.read_exact(9).size(), 9u);
}

TEST_F(NetworkThread, UrgentByteIsReportedOnceAndTheStreamGoesOn)
{
    start();
    TestClient a;
    connect_client(&a);
    testing::internal::CaptureStdout();
    ASSERT_EQ(send(a.fd, "u", 1, MSG_OOB), 1);
    ASSERT_TRUE(a.send_bytes({4, 5}));
    bool arrived = test_wait_until([&] {
        pop_inbound();
        return inbound_from(1).size() >= 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(arrived);
    EXPECT_EQ(inbound_from(1), (std::vector<u8>{4, 5}));
    u64 first = out.find("Connection sock exception ! 1");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("Connection sock exception ! 1", first + 1), std::string::npos);
}

TEST_F(NetworkThread, PortThatIsNotANumberLeavesTheServerWithoutListener)
{
    const char* texts[] = {"", "00", "65536", "54000x", "-1", " 54000", "99999999999"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(config_parse_port(text, strlen(text)), 0u);
        Server* s = (Server*)calloc(1, sizeof(Server));
        server_construct(s);
        testing::internal::CaptureStdout();
        server_init(s, text, &wake);
        server_start(s);
        bool stopped = test_wait_until([&] { return s->state.load() == SERVER_STATE_STOPPED; });
        server_request_stop(s);
        server_shutdown(s);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stopped);
        EXPECT_NE(out.find(std::string("invalid port ") + text), std::string::npos) << out;
        EXPECT_NE(out.find("Server: disconnecting (left tick loop)"), std::string::npos);
        EXPECT_EQ(gserver, nullptr);
        server_destroy(s);
        free(s);
    }
    EXPECT_EQ(config_parse_port("1", 1), 1u);
    EXPECT_EQ(config_parse_port("65535", 5), 65535u);
}

TEST_F(NetworkThread, PortInUseFailsTheBindAndTheThreadEnds)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(a);
    ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, (sockaddr*)&a, &length), 0);
    std::string taken = std::to_string(ntohs(a.sin_port));
    testing::internal::CaptureStdout();
    server_init(server, taken.c_str(), &wake);
    server_start(server);
    bool stopped = test_wait_until([&] { return server->state.load() == SERVER_STATE_STOPPED; });
    std::string out = testing::internal::GetCapturedStdout();
    close(holder);
    EXPECT_TRUE(stopped);
    u64 bind_line = out.find("Server: failed to bind to port err#98\n");
    ASSERT_NE(bind_line, std::string::npos) << out;
    // The next line says which port and why.
    const std::string reason = "Server: port " + taken + ": " + strerror(EADDRINUSE) + "\n";
    EXPECT_EQ(out.find(reason), out.find('\n', bind_line) + 1) << out;
    EXPECT_NE(out.find("Server: disconnecting (left tick loop)", bind_line), std::string::npos);
    // Pushes are refused from here on.
    NetMessage m = {0, 1, nullptr};
    EXPECT_EQ(blocking_queue_push(&server->inbound, &m, 1), 0u);
}

TEST_F(NetworkThread, SecondServerAndSecondStartAreRefused)
{
    start();
    Server* other = (Server*)calloc(1, sizeof(Server));
    server_construct(other);
    testing::internal::CaptureStdout();
    server_init(other, "1", &wake);
    server_start(server);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gserver, server);
    EXPECT_EQ(other->state.load(), SERVER_STATE_NONE);
    EXPECT_NE(out.find("Can't instantiate multiple servers"), std::string::npos);
    EXPECT_NE(out.find("Server: refuse connect (connection exists)"), std::string::npos);
    EXPECT_EQ(server->state.load(), SERVER_STATE_LISTENING);
    server_destroy(other);
    free(other);
}

TEST_F(NetworkThread, ShutdownFreesQueuedMessagesAndClosesConnections)
{
    start();
    TestClient a;
    connect_client(&a);
    ASSERT_TRUE(wait_events(1));
    // Left in both queues on purpose; LeakSanitizer checks they are freed.
    for (int i = 0; i < 3; i++) {
        NetMessage m = {1, 4, (u8*)calloc(1, 4)};
        ASSERT_EQ(blocking_queue_push(&server->inbound, &m, 1), 1u);
    }
    testing::internal::CaptureStdout();
    server_request_stop(server);
    server_shutdown(server);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(a.wait_closed());
    EXPECT_EQ(server->state.load(), SERVER_STATE_NONE);
    EXPECT_EQ(gserver, nullptr);
    const char* order[] = {"Server: abort connection (on purpose)", "Server: disconnecting (left tick loop)",
                           "Server: closing connection 1", "Server: aborted"};
    u64 at = 0;
    for (const char* line : order) {
        u64 found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }
    NetMessage m = {};
    EXPECT_EQ(blocking_queue_pop(&server->inbound, &m, 1), 0u);
}

} // namespace
