// Writes a fuzzer's seed corpus into the directory named by argv[1]: each
// packet of the test table as its own file, and all of them back to back.
// Built twice: as packet_seed_corpus with the packets as they are, and as
// stream_seed_corpus (STREAM_SEEDS) in the stream fuzzer's form: pieces of
// at most 48 bytes, each after its control byte, the packets of the whole
// stream spread over the three client slots.
#include "net/test_packet_cases.h"

#include <cstdio>
#include <string>
#include <vector>

static const u64 STREAM_PIECE_BYTES = 48;
static const u32 STREAM_CLIENT_SLOTS = 3;

static bool write_file(const std::string& path, const std::vector<u8>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// The packet as pieces for one slot (1 to 3) of the stream fuzzer; a piece
// of n bytes has the length code n - 1 above the slot's two bits.
static void append_as_pieces(std::vector<u8>* out, const std::vector<u8>& packet, u32 slot)
{
    for (u64 at = 0; at < packet.size(); at += STREAM_PIECE_BYTES) {
        u64 n = packet.size() - at < STREAM_PIECE_BYTES ? packet.size() - at : STREAM_PIECE_BYTES;
        out->push_back((u8)(((n - 1) << 2) | slot));
        out->insert(out->end(), packet.begin() + (i64)at, packet.begin() + (i64)(at + n));
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
#ifdef STREAM_SEEDS
    const bool pieces = true;
#else
    const bool pieces = false;
#endif
    std::vector<u8> stream;
    u32 written = 0;
    for (const packet_test::PacketCase& c : packet_test::packet_cases()) {
        std::vector<u8> seed;
        if (pieces) {
            append_as_pieces(&seed, c.bytes, 1);
            append_as_pieces(&stream, c.bytes, 1 + written % STREAM_CLIENT_SLOTS);
        } else {
            seed = c.bytes;
            stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
        }
        if (!write_file(dir + "/" + c.name, seed)) {
            fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), c.name.c_str());
            return 1;
        }
        written++;
    }
    if (!write_file(dir + "/all_cases_in_one_stream", stream)) {
        fprintf(stderr, "cannot write %s/all_cases_in_one_stream\n", dir.c_str());
        return 1;
    }
    printf("%u seeds and one stream in %s\n", written, dir.c_str());
    return 0;
}
