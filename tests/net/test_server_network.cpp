// The network thread on its own, with the test standing in for the model
// thread: it pops the event and inbound queues and pushes outbound messages.
#include "net/qb_server.h"
#include "net/server_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/resource.h>

namespace {

struct Received {
    i32 peer;
    std::vector<u8> bytes;
};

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

    // Starts on a free loopback port and waits until it listens.
    void start(u32 first_id = 1)
    {
        port = test_free_port();
        ASSERT_FALSE(port.empty());
        server_init(server, port.c_str(), &wake);
        server->next_connection_id = first_id;
        server_start(server);
        ASSERT_TRUE(test_wait_until([&] { return server->state.load() == SERVER_STATE_LISTENING; }));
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

    void pop_inbound()
    {
        NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
        u64 n = blocking_queue_pop(&server->inbound, m, SERVER_MESSAGE_QUEUE_SIZE);
        for (u64 i = 0; i < n; i++) {
            inbound.push_back({m[i].peer, std::vector<u8>(m[i].data, m[i].data + m[i].size)});
            free(m[i].data);
        }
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

    void push_out(i32 peer, const std::vector<u8>& bytes)
    {
        NetMessage m = {peer, bytes.size(), (u8*)malloc(bytes.size())};
        memcpy(m.data, bytes.data(), bytes.size());
        ASSERT_EQ(blocking_queue_push(&server->outbound, &m, 1), 1u);
        server_notify_outbound(server);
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

TEST_F(NetworkThread, ConnectionWhoseUnsentBytesPassTheLimitIsClosed)
{
    start();
    TestClient stuck, other;
    connect_client(&stuck);
    connect_client(&other);
    ASSERT_TRUE(wait_events(2));
    // The socket buffers take several MiB; the rest waits in the server.
    std::vector<u8> block(8 << 20, 1);
    for (int i = 0; i < 10; i++)
        push_out(1, block);
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(events[2], -1);
    push_out(0, {5});
    EXPECT_EQ(other.read_exact(1), (std::vector<u8>{5}));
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

TEST_F(NetworkThread, ConnectionsBeyondTheWatchedOnesAreWrittenButNotRead)
{
    start();
    std::vector<std::unique_ptr<TestClient>> c;
    for (u32 i = 0; i < SERVER_MAX_WATCHED_CONNECTIONS + 1; i++) {
        c.push_back(std::make_unique<TestClient>());
        ASSERT_EQ(connect_client(c.back().get()), i + 1);
    }
    TestClient& last = *c.back();
    ASSERT_TRUE(last.send_bytes({1}));
    ASSERT_TRUE(c[0]->send_bytes({2}));
    push_out(0, {3});
    EXPECT_EQ(last.read_exact(1), (std::vector<u8>{3}));
    ASSERT_TRUE(test_wait_until([&] {
        pop_inbound();
        return !inbound_from(1).empty();
    }));
    EXPECT_TRUE(inbound_from(64).empty());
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

u64 count_of(const std::string& text, const std::string& part)
{
    u64 n = 0;
    for (u64 at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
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
    const char* texts[] = {"", "0", "65536", "54000x", "-1", " 54000", "99999999999"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(server_parse_port(text), 0u);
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
    EXPECT_EQ(server_parse_port("1"), 1u);
    EXPECT_EQ(server_parse_port("65535"), 65535u);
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
    u64 bind_line = out.find("Server: failed to bind to port err#");
    ASSERT_NE(bind_line, std::string::npos) << out;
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
