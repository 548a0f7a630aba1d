// One table of packets: each case is a record and the exact bytes it has on
// the wire, written out here field by field (little-endian by hand) so that
// the parser and the preparer are checked against an encoding of their own.
// The packet tests run every case both ways; the fuzzer's seed corpus is made
// from the same cases.
#pragma once

#include "net/qb_packet_types.h"

#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

namespace packet_test {

// The arrays in record belong to packet_case_data(), so copies of a case are shallow and its
// record must never go to packet_record_free. The bytes are the case's own.
struct PacketCase {
    // Also becomes part of the test's name: letters, digits and underscores only, and unique in
    // the table.
    std::string name;
    PacketRecord record;
    std::vector<u8> bytes;
};

// Appends wire bytes.
struct Wire {
    // Grows in call order; each appender returns the Wire itself, so a chain reads in the order of
    // the bytes.
    std::vector<u8> v;

    Wire& b(u32 byte)
    {
        v.push_back((u8)byte);
        return *this;
    }
    // n bytes of value, little-endian; bytes past the eighth are zero.
    Wire& le(u64 value, u32 n)
    {
        // Shifting a u64 by 64 or more is undefined, hence the zeros after the eighth byte; le(0,
        // 23) uses them for an all-zero zone entry. le(52500000, 4) takes 0x03211620 and appends
        // 20 16 21 03.
        for (u32 i = 0; i < n; i++)
            v.push_back(i < 8 ? (u8)(value >> (8 * i)) : 0);
        return *this;
    }
    // Space-separated hex pairs, "FF FF 02 00".
    Wire& hex(const char* text)
    {
        // Digits must come in pairs with no space inside: each step takes two characters, and a
        // lone one at the end would carry p past the terminator.
        for (const char* p = text; *p;) {
            if (*p == ' ') {
                p++;
                continue;
            }
            v.push_back((u8)std::stoul(std::string(p, 2), nullptr, 16));
            p += 2;
        }
        return *this;
    }
    Wire& raw(const u8* bytes, u64 n)
    {
        v.insert(v.end(), bytes, bytes + n);
        return *this;
    }
};

// memset clears the padding as well, which the tests compare. The zeros also stand for null arrays
// and empty lists, so a case sets only what it needs.
inline PacketRecord packet_case_record(u8 type)
{
    PacketRecord r;
    memset(&r, 0, sizeof(r));
    r.type = type;
    return r;
}

// The data the cases' records point to.
struct PacketCaseData {
    u8 chunk_voxels[CHUNK_VOXELS];
    u8 sector_voxels[3 * CHUNK_VOXELS];
    ChunkPos sector_chunks[3] = {{-1, 2, 7}, {0, 0, 0}, {-8, 15, 3}};
    LocalPos voxel_locals[2] = {{1, 2, 3}, {15, 0, 14}};
    // The fifth field and the last value of the position have no bytes on the wire, so a parsed
    // record holds 0 there and these must too.
    MirboRecord mirbos[2] = {
        {7, 1, MIRBO_WALKING, 2, 0, {-3, 4, 2, 15, 0, 9, 0}},
        {0xA0B0C0D0u, 2, MIRBO_IDLE, 3, 0, {300, -300, 7, 1, 2, 3, 0}},
    };
    // The state must be OBJ_RESTING: it is not sent, and that is what a parsed object holds.
    ObjRecord objs[2] = {
        {11, 5, OBJ_RESTING, {1, 1, 3, 4, 5, 6, 0}, 16},
        {12, 200, OBJ_RESTING, {-1, -1, 0, 0, 15, 15, 0}, 1},
    };
    ZoneRecord zones[2] = {
        {21, 3, {{-2, 5, 1, 3, 4, 5, 0}, {2, 9, 4, 12, 13, 14, 0}}, 0},
        {0, 0, {}, 0},
    };
    // The second position uses both ends of the 16-bit range: -32768 is 00 80 and 32767 is FF 7F.
    ChunkPos stamp_chunks[2] = {{5, -6, 2}, {-32768, 32767, 7}};
    LocalPos stamp_locals[2] = {{0, 0, 0}, {15, 15, 15}};

    PacketCaseData()
    {
        // 7 is odd, so any 256 voxels in a row all differ and a shifted byte shows.
        for (u32 i = 0; i < CHUNK_VOXELS; i++)
            chunk_voxels[i] = (u8)(i * 7 + 3);
        // Runs and noise, as terrain has: compresses, but not to nothing.
        for (u32 i = 0; i < 3 * CHUNK_VOXELS; i++)
            sector_voxels[i] = (i / 256) % 3 == 0 ? (u8)(i * 13 + i / 7) : (u8)(i / 1024);
    }
};

inline const PacketCaseData& packet_case_data()
{
    // Built once and kept until the program ends, so pointers into it outlive the vectors that
    // packet_cases() returns.
    static const PacketCaseData data;
    return data;
}

// Makes a new table on each call. Each block fills a record and writes its bytes beside it; where
// types share a body, it changes the type and some values and adds again, which works because add
// copies. The casts drop const to fit the record's pointers; nothing may write through them.
inline std::vector<PacketCase> packet_cases()
{
    const PacketCaseData& d = packet_case_data();
    std::vector<PacketCase> cases;
    auto add = [&](const char* name, const PacketRecord& r, const Wire& w) {
        cases.push_back({name, r, w.v});
    };
    const Brush brush = {3, 1, 9, 2, 71, 1};
    const char* brush_hex = "03 01 09 02 47 01";

    {
        PacketRecord r = packet_case_record(PACKET_WELCOME);
        r.welcome = {3, 7};
        add("welcome_connection_3", r, Wire().hex("00 03 00 00 00 07 00 00 00"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_PLAYER_JOIN);
        r.player.id = 0x01020304;
        add("player_join", r, Wire().hex("01 04 03 02 01"));
        r.type = PACKET_PLAYER_LEAVE;
        r.player.id = 9;
        add("player_leave", r, Wire().hex("02 09 00 00 00"));
        r.type = PACKET_UNUSED_3;
        r.player.id = 0xFFFFFFFF;
        add("unused_3", r, Wire().hex("03 FF FF FF FF"));
        r.type = PACKET_RELAY_ID;
        r.player.id = 0x80;
        add("relay_id", r, Wire().hex("20 80 00 00 00"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_MESSAGE);
        strcpy(r.message.text, "hi");
        add("message_two_chars", r, Wire().hex("04 68 69 00"));
        // Starts from a cleared record, as old text behind the NUL would fail the byte comparison.
        r = packet_case_record(PACKET_MESSAGE);
        add("message_empty", r, Wire().hex("04 00"));
        strcpy(r.message.text, "abcdefghijklmnop");
        add("message_sixteen_chars_no_nul", r, Wire().b(4).raw((const u8*)"abcdefghijklmnop", 16));
        r = packet_case_record(PACKET_MESSAGE);
        strcpy(r.message.text, "abcdefghijklmno");
        add("message_fifteen_chars", r, Wire().b(4).raw((const u8*)"abcdefghijklmno", 16));
    }
    {
        PacketRecord r = packet_case_record(PACKET_SCOMMAND);
        r.scommand = {2, {HANDLE_MIRBO, 42}};
        add("scommand_remove_mirbo", r, Wire().hex("05 02 01 2A 00 00 00"));
        // A zone handle is sent as its kind alone, so the packet is 3 bytes instead of 7. The id
        // must be 0 here, as a parser finds none to read.
        r.scommand = {1, {HANDLE_ZONE, 0}};
        add("scommand_kind_without_id", r, Wire().hex("05 01 04"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_TICK);
        r.tick.value = 0x0102030405060708ull;
        add("tick", r, Wire().hex("06 08 07 06 05 04 03 02 01"));
        r.type = PACKET_STAMP_ACK;
        r.stamp_ack.value = 0xFFFFFFFF00000001ull;
        add("stamp_ack", r, Wire().hex("09 01 00 00 00 FF FF FF FF"));
    }
    add("save", packet_case_record(PACKET_SAVE), Wire().hex("07"));
    add("quit", packet_case_record(PACKET_QUIT), Wire().hex("08"));
    add("poke_mirbos", packet_case_record(PACKET_POKE_MIRBOS), Wire().hex("23"));
    {
        PacketRecord r = packet_case_record(PACKET_ENTITY_EVENT);
        r.entity_event = {{HANDLE_MIRBO, 7}, 1};
        add("entity_event_mirbo_removed", r, Wire().hex("0A 01 07 00 00 00 01"));
        r.entity_event = {{0, 0}, 1};
        add("entity_event_kind_without_id", r, Wire().hex("0A 00 01"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_PLAYHEAD);
        r.playhead.value = 1;
        add("playhead", r, Wire().hex("0B 01"));
        r = packet_case_record(PACKET_PLAYSPEED);
        r.playspeed.value = 3;
        add("playspeed", r, Wire().hex("0C 03"));
        r = packet_case_record(PACKET_HOUR);
        r.hour = {5, 2};
        add("hour", r, Wire().hex("0D 05 02"));
        r = packet_case_record(PACKET_REQ_CHUNK);
        r.req_chunk.pos = {-1, 2, 7};
        add("req_chunk", r, Wire().hex("0E FF FF 02 00 07 00"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_CHUNK);
        r.chunk = {0, {-1, 2, 7}, (u8*)d.chunk_voxels};
        add("chunk", r, Wire().b(15).le(0, 8).hex("FF FF 02 00 07 00").raw(d.chunk_voxels, CHUNK_VOXELS));
        r.type = PACKET_CHUNK_BROADCAST;
        r.chunk.revision = 1;
        add("chunk_broadcast", r,
            Wire().b(16).le(1, 8).hex("FF FF 02 00 07 00").raw(d.chunk_voxels, CHUNK_VOXELS));
        r = packet_case_record(PACKET_CHUNK_EMPTY);
        // The type alone says that the chunk is empty: 15 bytes, no voxels and a null pointer.
        r.chunk = {0, {3, -4, 8}, nullptr};
        add("chunk_empty", r, Wire().b(17).le(0, 8).hex("03 00 FC FF 08 00"));
        r.type = PACKET_CHUNK_EMPTY_BROADCAST;
        r.chunk.revision = 1;
        add("chunk_empty_broadcast", r, Wire().b(18).le(1, 8).hex("03 00 FC FF 08 00"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_VOXELS);
        r.voxels = {0, {1, 2, 3}, 71, 2, 0, (LocalPos*)d.voxel_locals};
        add("voxels_two", r, Wire().b(19).le(0, 8).hex("01 00 02 00 03 00 47 02 00 00 01 02 03 0F 00 0E"));
        r.type = PACKET_VOXELS_BROADCAST;
        r.voxels = {0, {-1, 0, 2}, 0, 1, 1, (LocalPos*)d.voxel_locals};
        add("voxels_broadcast_one", r, Wire().b(20).le(0, 8).hex("FF FF 00 00 02 00 00 01 00 01 01 02 03"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_REQ_SECTOR);
        r.req_sector.key = {-1, 0, 0};
        add("req_sector", r, Wire().hex("15 FF 00 00"));
    }
    {
        const int raw = 3 * CHUNK_VOXELS;
        std::vector<u8> block(LZ4_compressBound(raw));
        // LZ4_compressBound gives room for the worst case, so the block fits. The preparer is held
        // to these exact bytes and has to compress in the same way.
        const int c =
            LZ4_compress_default((const char*)d.sector_voxels, (char*)block.data(), raw, (int)block.size());
        PacketRecord r = packet_case_record(PACKET_SECTOR);
        // The record holds the unpacked voxels beside the packed size c. On the wire c comes
        // first, then the count 03 00 and the key FF 01 00, then positions and block: 36 + c
        // bytes.
        r.sector = {0, {-1, 1, 0}, 3, (u32)c, (ChunkPos*)d.sector_chunks, (u8*)d.sector_voxels};
        add("sector_three_chunks", r,
            Wire()
                .b(22)
                .le(0, 8)
                .le((u32)c, 4)
                .hex("03 00 FF 01 00")
                .hex("FF FF 02 00 07 00 00 00 00 00 00 00 F8 FF 0F 00 03 00")
                .raw(block.data(), (u64)c));
    }
    {
        PacketRecord r = packet_case_record(PACKET_MIRBOS);
        add("mirbos_empty", r, Wire().hex("17 00 00 00 00"));
        // 16 bytes an entry: a 4-byte id, three single bytes, three 16-bit coordinates and three
        // local ones. PACKET_MOBS uses the same layout.
        r.mirbos = {2, (MirboRecord*)d.mirbos};
        add("mirbos_two", r,
            Wire()
                .hex("17 02 00 00 00")
                .hex("07 00 00 00 01 0A 02 FD FF 04 00 02 00 0F 00 09")
                .hex("D0 C0 B0 A0 02 00 03 2C 01 D4 FE 07 00 01 02 03"));
        r.type = PACKET_MOBS;
        r.mirbos = {1, (MirboRecord*)d.mirbos + 1};
        add("mobs_one", r, Wire().hex("18 01 00 00 00 D0 C0 B0 A0 02 00 03 2C 01 D4 FE 07 00 01 02 03"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_OBJS);
        r.objs = {2, (ObjRecord*)d.objs};
        add("objs_two", r,
            Wire()
                .hex("19 02 00 00 00")
                .hex("0B 00 00 00 05 01 00 01 00 03 00 04 05 06 10")
                .hex("0C 00 00 00 C8 FF FF FF FF 00 00 00 0F 0F 01"));
        r.type = PACKET_OBJ_DELTA;
        r.objs = {1, (ObjRecord*)d.objs + 1};
        add("obj_delta_one", r, Wire().hex("1A 01 00 00 00 0C 00 00 00 C8 FF FF FF FF 00 00 00 0F 0F 01"));
    }
    // The record pairs each corner's chunk with its local position; the wire sends both chunk
    // positions first (-2, 5, 1 and 2, 9, 4), then both locals, 18 bytes in all.
    const char* zone_box_hex = "FE FF 05 00 01 00 02 00 09 00 04 00 03 04 05 0C 0D 0E";
    {
        PacketRecord r = packet_case_record(PACKET_CREATE_ZONE);
        // The id is 0 because this packet carries none: type, 03 and the box make 20 bytes.
        r.create_zone.zone = {0, 3, d.zones[0].box, 0};
        add("create_zone", r, Wire().hex("1B 03").hex(zone_box_hex));
        r = packet_case_record(PACKET_DELETE_ZONE);
        r.delete_zone.zone = {HANDLE_ZONE, 77};
        add("delete_zone", r, Wire().hex("1C 4D 00 00 00"));
        r = packet_case_record(PACKET_ZONES);
        r.zones = {1, (ZoneRecord*)d.zones};
        add("zones_one", r, Wire().hex("1D 01 00 00 00 15 00 00 00 03").hex(zone_box_hex));
        r.type = PACKET_ZONE_CHANGE;
        // The second zone is all zero, so the wire has 23 zero bytes for it: id 4, one single byte
        // and the box 18.
        r.zones = {1, (ZoneRecord*)d.zones + 1};
        add("zone_change_deleted", r, Wire().hex("1E 01 00 00 00").le(0, 23));
    }
    {
        PacketRecord r = packet_case_record(PACKET_GLOB);
        r.glob = {d.zones[0].box, 0xDEADBEEF, brush};
        add("glob", r, Wire().b(33).hex(zone_box_hex).hex("EF BE AD DE").hex(brush_hex));
        r.type = PACKET_RELAY_GLOB;
        r.glob.value = 5;
        add("relay_glob", r, Wire().b(31).hex(zone_box_hex).hex("05 00 00 00").hex(brush_hex));
    }
    {
        PacketRecord r = packet_case_record(PACKET_STAMP);
        // With no entries the brush follows the count directly: 1 + 8 + 2 + 6 = 17 bytes.
        r.stamp = {0x1122334455667788ull, 0, nullptr, nullptr, brush};
        add("stamp_empty", r, Wire().hex("22 88 77 66 55 44 33 22 11 00 00").hex(brush_hex));
        // The record keeps two arrays, the wire interleaves them: for each entry a 6-byte chunk
        // position, then its 3-byte local.
        r.stamp = {2, 2, (ChunkPos*)d.stamp_chunks, (LocalPos*)d.stamp_locals, brush};
        add("stamp_two", r,
            Wire()
                .hex("22 02 00 00 00 00 00 00 00 02 00")
                .hex("05 00 FA FF 02 00 00 00 00")
                .hex("00 80 FF 7F 07 00 0F 0F 0F")
                .hex(brush_hex));
    }
    {
        PacketRecord r = packet_case_record(PACKET_CHUNK_BLOCK);
        r.chunk_block.target = 72;
        r.chunk_block.pos = {4, -5, 6};
        Wire w;
        w.hex("24 48 04 00 FB FF 06 00");
        // Fills record and wire together, each byte one less than the last, so a byte out of place
        // shows.
        for (u32 i = 0; i < CHUNK_BITMAP_BYTES; i++) {
            r.chunk_block.bitmap[i] = (u8)(255 - i);
            w.b(255 - i);
        }
        add("chunk_block", r, w);
    }
    {
        PacketRecord r = packet_case_record(PACKET_PLAYER_POSE);
        // Each group has its own scale. The origin position goes out times 5000000 in 32 bits
        // (10.5 is 52500000), then 1.5 times 5000 and 0.25 times 20000. Head and hand positions
        // use 20000, the second head vector 50000, rotations 5000. The wire puts w before x, y and
        // z, though the record has it last: 0.5, -0.5, 0.5, 0.5 becomes 2500, 2500, -2500, 2500. A
        // hand's flag has no byte of its own, so the parser has to derive it.
        r.pose.player_id = 3;
        r.pose.origin = {10.5f, -3.25f, 0.75f, 1.5f, 0.25f};
        r.pose.pose.head = {{0.5f, -0.25f, 1.0f}, {0.25f, -0.5f, 0.125f}, {0.5f, -0.5f, 0.5f, 0.5f}};
        r.pose.pose.hands[0] = {1, {0.125f, 0.25f, -0.5f}, {0, 0, 0}, {0, 0, 0, 1}};
        // An untracked hand arrives with the raw identity word as its w.
        r.pose.pose.hands[1] = {0, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1.0f / 5000.0f}};
        add("player_pose_one_hand_tracked", r,
            Wire()
                .b(37)
                .le(3, 4)
                .le(52500000, 4)
                .le((u32)-16250000, 4)
                .le(3750000, 4)
                .le(7500, 2)
                .le(5000, 2)
                .le(10000, 2)
                .le((u16)-5000, 2)
                .le(20000, 2)
                .le(12500, 2)
                .le((u16)-25000, 2)
                .le(6250, 2)
                .le(2500, 2)
                .le(2500, 2)
                .le((u16)-2500, 2)
                .le(2500, 2)
                .le(2500, 2)
                .le(5000, 2)
                .le((u16)-10000, 2)
                .le(0, 6)
                .le(5000, 2)
                .le(0, 6)
                .le(0, 12)
                .le(1, 2)
                .le(0, 6));
    }
    {
        const char* pos_hex = "FE FF 03 00 02 00 05 06 07";
        PacketRecord r = packet_case_record(PACKET_HANDLE);
        r.handle.player_id = 4;
        r.handle.handle = {HANDLE_OBJ, 12};
        r.handle.action = HANDLE_GRAB;
        r.handle.pos = {-2, 3, 2, 5, 6, 7, 0};
        r.handle.hand = 1;
        add("handle_grab_object", r, Wire().hex("26 04 00 00 00 03 0C 00 00 00 00").hex(pos_hex).hex("01"));
        r.handle.handle = {HANDLE_CLIENT, 9};
        r.handle.action = HANDLE_PLACE;
        add("handle_place_client_made", r,
            Wire().hex("26 04 00 00 00 05 09 00 00 00 01").hex(pos_hex).hex("01"));
        r.handle.handle = {0, 0};
        add("handle_place_kind_without_id", r, Wire().hex("26 04 00 00 00 00 01").hex(pos_hex).hex("01"));

        PacketRecord t = packet_case_record(PACKET_HANDLE);
        t.handle.player_id = 2;
        // Only the top byte of the id is set, so it lands right before the action 02 and an id
        // read too short shows.
        t.handle.handle = {HANDLE_MOB, 0x01000000};
        t.handle.action = HANDLE_THROW;
        t.handle.position = {1.5f, -2.25f, 100.0f};
        t.handle.velocity = {0.5f, -0.25f, 0.125f};
        // The 18 bytes both throws share: positions times 5000000 in 32 bits, velocities times
        // 50000 in 16. 1.5 gives 7500000 and -0.25 gives -12500.
        const auto throw_body = [](Wire& w) {
            w.le(7500000, 4)
                .le((u32)-11250000, 4)
                .le(500000000, 4)
                .le(25000, 2)
                .le((u16)-12500, 2)
                .le(6250, 2);
        };
        Wire thrown;
        thrown.hex("26 02 00 00 00 02 00 00 00 01 02");
        throw_body(thrown);
        add("handle_throw_mob", t, thrown);
        t.handle.handle = {HANDLE_ZONE, 0};
        Wire thrown_short;
        thrown_short.hex("26 02 00 00 00 04 02");
        throw_body(thrown_short);
        add("handle_throw_kind_without_id", t, thrown_short);

        PacketRecord bad = packet_case_record(PACKET_HANDLE);
        bad.handle.player_id = 1;
        bad.handle.handle = {HANDLE_MIRBO, 3};
        // 3 is past HANDLE_THROW. The packet ends at the action, so the rest of the record stays
        // zero.
        bad.handle.action = 3;
        add("handle_bad_action", bad, Wire().hex("26 01 00 00 00 01 03 00 00 00 03"));
        bad.handle.handle = {6, 0};
        add("handle_bad_action_kind_without_id", bad, Wire().hex("26 01 00 00 00 06 03"));
    }
    {
        PacketRecord r = packet_case_record(PACKET_DIRECT);
        r.direct = {0x55, {-1, 1, 3, 0, 15, 8, 0}};
        add("direct", r, Wire().hex("27 55 00 00 00 FF FF 01 00 03 00 00 0F 08"));
    }
    return cases;
}

} // namespace packet_test
