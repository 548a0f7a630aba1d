// Small helpers of the packet tests: parsing and preparing byte vectors,
// hex text for readable comparisons, and the heap's bytes in use.
#pragma once

#include "net/qb_network_packet.h"

#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace packet_test {

inline std::string hex_of(const u8* bytes, u64 n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (u64 i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
        s += ' ';
    }
    return s;
}

inline i64 parse(const std::vector<u8>& bytes, PacketRecord* out)
{
    NetMessage input = {0, bytes.size(), (u8*)bytes.data()};
    return packet_parse(&input, out);
}

inline std::vector<u8> prepare(const PacketRecord& record)
{
    NetMessage m = {0, 0, nullptr};
    packet_prepare(&record, &m);
    std::vector<u8> bytes(m.data, m.data + m.size);
    free(m.data);
    return bytes;
}

// Bytes the heap has handed out and not had back.
inline size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

} // namespace packet_test
