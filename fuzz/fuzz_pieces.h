// The input form of the fuzzers that feed connections' byte streams: a list
// of pieces, each a control byte and the bytes it announces. Bits 0-1 of the
// control byte pick a slot: 0 is the console (connection 0), 1 to 3 hold a
// client connection each. Bits 2-7 are a length code: 0 to 47 announce 1 to
// 48 bytes, 48 to 61 announce 64 << (code - 48) bytes (cut at the input's
// end); 62 announces as many bytes as the next byte says (1 to 256) for the
// connection that left last, which are not to be handled; 63 announces
// none: the slot's connection leaves and a new one joins in its place. The
// seed corpus writes the same form (packet_seed_corpus.cpp, STREAM_SEEDS).
#pragma once

#include "base/qb_types.h"

static const u32 FUZZ_SLOTS = 4;

enum FuzzPieceKind : u8 {
    FUZZ_PIECE_BYTES,     // bytes for the slot's connection
    FUZZ_PIECE_STALE,     // bytes for the connection that left last
    FUZZ_PIECE_RECONNECT, // the slot's connection leaves, a new one joins
};

struct FuzzPiece {
    FuzzPieceKind kind;
    u32 slot;
    const u8* bytes;
    u64 n; // at least 1 for bytes; 0 for a reconnect
};

// The piece at *at, which is moved past it; false at the input's end (an
// announced length cut to nothing ends it too).
inline bool fuzz_next_piece(const u8* data, u64 size, u64* at, FuzzPiece* piece)
{
    static const u8 short_codes = 48, stale = 62, reconnect = 63;
    if (*at >= size)
        return false;
    u8 control = data[(*at)++];
    u8 code = control / FUZZ_SLOTS;
    *piece = {FUZZ_PIECE_BYTES, control % FUZZ_SLOTS, nullptr, 0};
    if (code == reconnect) {
        piece->kind = FUZZ_PIECE_RECONNECT;
        return true;
    }
    u64 n = code < short_codes ? (u64)code + 1 : 64ull << (code - short_codes);
    if (code == stale) {
        if (*at == size)
            return false;
        piece->kind = FUZZ_PIECE_STALE;
        n = (u64)data[(*at)++] + 1;
    }
    if (n > size - *at)
        n = size - *at;
    if (n == 0)
        return false;
    piece->bytes = data + *at;
    piece->n = n;
    *at += n;
    return true;
}
