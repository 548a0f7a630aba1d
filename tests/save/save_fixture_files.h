// Small save payloads of every kind and version: shared by the save tests
// and the save fuzzer's seed corpus.
#pragma once

#include "support/save_test_support.h"

#include <string>
#include <vector>

namespace save_fixture {

// A small world of the current version with one of everything.
struct World {
    MirboRecord mirbos[1] = {{3, 18, 0, 2, 0, {-1, 2, 7, 4, 5, 6, 0}}};
    ZoneRecord zones[1] = {{4, 1, {{-1, -2, 3, 1, 2, 3, 0}, {4, 5, 6, 7, 8, 9, 0}}, 0}};
    RegionKey regions[2] = {0xFFFF, 0x0100};
    RegionKey buckets[1] = {0x00FF};

    SaveWorldView view() const
    {
        SaveWorldView v = {};
        v.tick = 0x0102030405060708ull;
        v.seed = 0x1122334455667788ull;
        v.hour = 5;
        v.hour_counter = 9;
        v.last_mirbo_id = 7;
        v.last_mob_id = 8;
        v.last_obj_id = 9;
        v.last_zone_id = 10;
        v.mirbos = mirbos;
        v.mirbo_count = 1;
        v.zones = zones;
        v.zone_count = 1;
        v.regions = regions;
        v.region_count = 2;
        v.buckets = buckets;
        v.bucket_count = 1;
        return v;
    }
};

inline std::vector<u8> world_payload()
{
    World w;
    SaveWorldView v = w.view();
    return save_test_world_payload(v);
}

// A chunk record: its position, the flag byte when the layout has one, and
// 4096 voxels of a pattern.
inline SaveBytes& chunk_record(SaveBytes& b, ChunkPos p, bool flag_byte, u8 fill)
{
    b.uint((u16)p.x, 2).uint((u16)p.y, 2).uint((u16)p.z, 2);
    if (flag_byte)
        b.u8v(1);
    for (u32 i = 0; i < CHUNK_VOXELS; i++)
        b.u8v((u8)(fill + i % 5));
    return b;
}

struct File {
    std::string name;
    std::vector<u8> payload;
};

inline std::vector<File> files()
{
    std::vector<File> out;
    out.push_back({"world_4_5", world_payload()});

    SaveBytes w42;
    w42.u8v(0xCB).u32v(4).u32v(2).u64v(7).u8v(2).u8v(3).u32v(1).u32v(2).u32v(3);
    w42.u32v(1).creature(1, 4, 0, 1, {1, 1, 5, 1, 2, 3, 0}).u32v(1).u16v(0).u32v(1).u16v(0);
    out.push_back({"world_4_2", w42.bytes});

    SaveBytes w30;
    w30.u8v(0xCB).u32v(3).u32v(0).u8v(1).u8v(2).u32v(2);
    w30.creature(1, 0, 0, 0, {5, 6, 2, 1, 2, 3, 0}).creature(2, 1, 0, 1, {5, 6, 2, 4, 5, 6, 0});
    w30.u32v(1).u8v(0xFF).u8v(0).u8v(0xFF).u8v(0);
    out.push_back({"world_3_0", w30.bytes});

    SaveBytes w35;
    w35.u8v(0xCB).u32v(3).u32v(5).u64v(9).u8v(1).u8v(2);
    w35.u32v(1)
        .creature(1, 3, 0, 0, {0, 0, 5, 1, 2, 3, 0})
        .u32v(1)
        .creature(2, 4, 0, 0, {0, 0, 5, 3, 2, 1, 0});
    w35.u32v(1).u8v(0).u8v(0).u8v(0).u8v(0);
    out.push_back({"world_3_5", w35.bytes});

    SaveBytes w38;
    w38.u8v(0xCB).u32v(3).u32v(8).u64v(9).u8v(1).u8v(2).u32v(5).u32v(6);
    w38.u32v(1).creature(5, 3, 0, 0, {0, 0, 5, 1, 2, 3, 0}).u32v(1).u16v(0).u32v(1).u16v(0);
    out.push_back({"world_3_8", w38.bytes});

    SaveBytes s2;
    s2.u8v(0xCB).u32v(2).u32v(0).u8v(4).u8v(5).u32v(3);
    s2.creature(1, 0, 0, 0, {5, 6, 2, 1, 1, 1, 0}).creature(2, 1, 0, 0, {5, 6, 2, 2, 2, 2, 0});
    s2.creature(3, 3, 0, 0, {5, 6, 2, 3, 3, 3, 0});
    chunk_record(s2, {5, 6, 2}, false, 1);
    out.push_back({"single_2", s2.bytes});

    SaveBytes s0;
    s0.u8v(0xCB).u32v(0).u32v(0).u32v(1).short_creature(1, 0, 2, {5, 6, 2, 1, 1, 1, 0});
    chunk_record(s0, {-3, 2, 1}, false, 7);
    out.push_back({"single_0", s0.bytes});

    SaveBytes c45;
    c45.u32v(4).u32v(5);
    chunk_record(c45, {0, 0, 0}, true, 3);
    chunk_record(c45, {7, 7, 7}, true, 30);
    out.push_back({"chunks_4_5", c45.bytes});

    // Content files: two mobs and an object of the current pair; objects of
    // a region without a mob bucket, whose mob block is the count 0 alone; a
    // mob of the pair 4.1, whose head puts the mask first and which has no
    // objects.
    SaveBytes n45;
    n45.u32v(4).u32v(5).u32v(2).u16v(0x8001);
    n45.creature(11, 1, 3, 2, {-1, -1, 7, 1, 2, 3, 0}).creature(12, 6, 6, 0, {-30, -2, 2, 15, 0, 9, 0});
    n45.u32v(1).u32v(21).u8v(1).pos({-5, -6, 4, 2, 2, 2, 0}).u8v(16);
    out.push_back({"content_4_5", n45.bytes});

    SaveBytes o45;
    o45.u32v(4).u32v(5).u32v(0).u32v(2);
    o45.u32v(22).u8v(1).pos({40, 3, 4, 2, 2, 2, 0}).u8v(3).u32v(23).u8v(2).pos({41, 3, 4, 0, 0, 0, 0}).u8v(1);
    out.push_back({"content_4_5_objects_only", o45.bytes});

    SaveBytes n41;
    n41.u32v(4).u32v(1).u16v(3).u32v(1).creature(13, 2, 0, 1, {0, 0, 3, 4, 4, 4, 0});
    out.push_back({"content_4_1", n41.bytes});

    SaveBytes r37;
    chunk_record(r37, {-1, -1, 2}, false, 60);
    out.push_back({"region_3_7", r37.bytes});
    return out;
}

} // namespace save_fixture
