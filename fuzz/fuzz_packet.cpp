// Feeds arbitrary bytes to the packet parser the way a connection's stream
// reaches it: packet after packet until the rest is incomplete. Beyond the
// sanitisers' own checks it holds the parser to its contract: the measured
// length and the parsed length agree, a parse never claims more bytes than it
// was given, and every record it yields prepares into a packet that parses
// whole again.
// Nothing outlives an input: each record and prepared packet is freed before
// the next is parsed, and the parser keeps no state between calls (its
// reports of bad bytes go out as they come). So an input that fails fails
// alone: the binary run on that one file reproduces it.
#include "net/qb_network_packet.h"

#include <cstdio>
#include <cstdlib>

static void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_packet: %s\n", what);
        abort();
    }
}

static void check_prepared_parses_whole(const PacketRecord& record)
{
    NetMessage prepared = {0, 0, nullptr};
    packet_prepare(&record, &prepared);
    PacketRecord again;
    const i64 used = packet_parse(&prepared, &again);
    require(used == (i64)prepared.size, "a prepared packet does not parse whole");
    require(packet_measure(prepared.data, prepared.size) == (i64)prepared.size,
            "a prepared packet measures wrong");
    packet_record_free(&again);
    free(prepared.data);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    u64 at = 0;
    while (at < size) {
        const u64 left = size - at;
        const i64 measured = packet_measure(data + at, left);
        NetMessage input = {1, left, (u8*)data + at};
        PacketRecord record;
        const i64 used = packet_parse(&input, &record);
        if (used < 0) {
            require(measured == -1 || measured > (i64)left, "incomplete, yet measured as present");
            break;
        }
        require(used >= 1 && (u64)used <= left, "parse used bytes it was not given");
        require(used == measured, "parse and measure disagree");
        if (record.type != PACKET_NONE)
            check_prepared_parses_whole(record);
        packet_record_free(&record);
        at += (u64)used;
    }
    return 0;
}
