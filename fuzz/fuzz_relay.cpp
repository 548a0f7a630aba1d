// Feeds arbitrary byte streams, cut at arbitrary points, to the catcher the
// network thread runs over each connection's receives, in the stream
// fuzzer's input form (fuzz_pieces.h): each connection has its own catcher,
// and a reconnect starts a new one. A piece is caught the way the network
// thread catches a receive: unit after unit until its bytes are used up.
// Beyond the sanitisers' checks it holds the catcher to what the relays
// depend on: whatever the cuts, a connection's stream yields the relayed
// packets of the same stream caught whole, and those are exactly the relayed
// packets the packet manager's boundaries find in it (packet_measure from
// the start). Every packet caught prepares, for its own sender only, into
// what a receiver parses whole.
// Nothing outlives an input: its connections, their catchers and streams
// live in the call, and the catcher and the preparing keep no state of
// their own. So an input that fails fails alone: the binary run on that one
// file reproduces it.
#include "fuzz_pieces.h"
#include "net/qb_network_packet.h"
#include "net/qb_packet_relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using Packets = std::vector<std::vector<u8>>;

static void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_relay: %s\n", what);
        abort();
    }
}

// One receive's bytes through the catcher, in a block of their own so that
// a read past their end is caught.
static void catch_piece(RelayCatcher* catcher, const u8* bytes, u64 n, Packets* caught)
{
    u8* copy = (u8*)malloc(n);
    require(copy != nullptr, "no memory");
    memcpy(copy, bytes, n);
    for (u64 at = 0; at < n;) {
        CaughtRelay relay;
        u64 took = relay_catcher_next(catcher, copy + at, n - at, &relay);
        require(took >= 1 && took <= n - at, "the catcher took no bytes or bytes it was not given");
        at += took;
        if (relay.bytes)
            caught->emplace_back(relay.bytes, relay.bytes + relay.size);
    }
    free(copy);
}

// The relayed packets at the packet manager's boundaries, up to the first
// packet not yet whole.
static Packets relayed_at_boundaries(const std::vector<u8>& stream)
{
    Packets out;
    for (u64 at = 0; at < stream.size();) {
        i64 length = packet_measure(stream.data() + at, stream.size() - at);
        if (length < 1 || (u64)length > stream.size() - at)
            break;
        if (packet_is_relayed(stream[at]))
            out.emplace_back(stream.begin() + (i64)at, stream.begin() + (i64)at + length);
        at += (u64)length;
    }
    return out;
}

static std::vector<u8> prepared(const std::vector<u8>& bytes, u32 sender, bool* accepted)
{
    NetMessage out = {};
    *accepted = packet_relay_prepare(bytes.data(), bytes.size(), sender, &out);
    std::vector<u8> result;
    if (*accepted) {
        result.assign(out.data, out.data + out.size);
        free(out.data);
    }
    return result;
}

// A pose is its sender's when it names the sender's player; the relay
// packets are anyone's.
static void check_prepares(const std::vector<u8>& relay)
{
    u32 named = 0;
    if (relay[0] == PACKET_PLAYER_POSE)
        memcpy(&named, relay.data() + 1, sizeof(named));
    bool accepted = false;
    std::vector<u8> out = prepared(relay, named, &accepted);
    require(accepted, "a caught relay was refused its own sender");
    require(!out.empty() && out[0] == relay[0], "a relay prepared into another type");
    require(packet_measure(out.data(), out.size()) == (i64)out.size(), "a prepared relay measures wrong");
    NetMessage received = {0, out.size(), out.data()};
    PacketRecord record;
    require(packet_parse(&received, &record) == (i64)out.size(), "a prepared relay does not parse whole");
    packet_record_free(&record);
    if (relay[0] == PACKET_PLAYER_POSE) {
        prepared(relay, named + 1, &accepted);
        require(!accepted, "a pose was relayed in another player's name");
    }
}

// One connection's stream so far, its catcher and what it caught.
struct FuzzConnection {
    RelayCatcher catcher;
    std::vector<u8> stream;
    Packets caught;
};

static void check_connection(const FuzzConnection& c)
{
    if (c.stream.empty())
        return;
    RelayCatcher whole_catcher = {};
    Packets whole;
    catch_piece(&whole_catcher, c.stream.data(), c.stream.size(), &whole);
    require(c.caught == whole, "the cut stream caught other relays than the whole one");
    require(whole == relayed_at_boundaries(c.stream),
            "the catcher's relays are not at the packets' boundaries");
    for (const std::vector<u8>& relay : whole)
        check_prepares(relay);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzConnection connections[FUZZ_SLOTS] = {};
    FuzzPiece piece;
    for (u64 at = 0; fuzz_next_piece(data, size, &at, &piece);) {
        FuzzConnection& c = connections[piece.slot];
        if (piece.kind == FUZZ_PIECE_RECONNECT) {
            check_connection(c);
            c = {};
            continue;
        }
        // A connection that has left is read no more.
        if (piece.kind == FUZZ_PIECE_STALE)
            continue;
        c.stream.insert(c.stream.end(), piece.bytes, piece.bytes + piece.n);
        catch_piece(&c.catcher, piece.bytes, piece.n, &c.caught);
    }
    for (const FuzzConnection& c : connections)
        check_connection(c);
    return 0;
}
