// Helpers of the save tests: a little-endian byte writer for payloads of any
// version, and world files of the current format written straight from plain
// records.
#pragma once

#include "base/qb_util.h"
#include "save/qb_server_save_commit.h"
#include "save/qb_server_save_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Appends fields the way the save files lay them out.
struct SaveBytes {
    std::vector<u8> bytes;

    SaveBytes& u8v(u8 v)
    {
        bytes.push_back(v);
        return *this;
    }
    SaveBytes& uint(u64 v, u32 n)
    {
        for (u32 i = 0; i < n; i++)
            bytes.push_back((u8)(v >> (8 * i)));
        return *this;
    }
    SaveBytes& u16v(u16 v)
    {
        return uint(v, 2);
    }
    SaveBytes& u32v(u32 v)
    {
        return uint(v, 4);
    }
    SaveBytes& u64v(u64 v)
    {
        return uint(v, 8);
    }
    // i16 cx, cy, cz, then the three local bytes.
    SaveBytes& pos(VoxelPos p)
    {
        uint((u16)p.cx, 2).uint((u16)p.cy, 2).uint((u16)p.cz, 2);
        return u8v((u8)p.x).u8v((u8)p.y).u8v((u8)p.z);
    }
    // The 16-byte creature record; the short form leaves the state out.
    SaveBytes& creature(u32 id, u8 kind, u8 state, u8 facing, VoxelPos p)
    {
        return u32v(id).u8v(kind).u8v(state).u8v(facing).pos(p);
    }
    SaveBytes& short_creature(u32 id, u8 type, u8 facing, VoxelPos p)
    {
        return u32v(id).u8v(type).u8v(facing).pos(p);
    }
    SaveBytes& append(const std::vector<u8>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    const u8* data() const
    {
        return bytes.data();
    }
    u64 size() const
    {
        return bytes.size();
    }
};

// Field by field: the records have padding.
// A whole file's bytes; empty when it cannot be read.
inline std::vector<u8> save_test_read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file made (or cut) to hold exactly the bytes.
inline void save_test_write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

inline bool save_test_same_pos(VoxelPos a, VoxelPos b)
{
    return a.cx == b.cx && a.cy == b.cy && a.cz == b.cz && a.x == b.x && a.y == b.y && a.z == b.z;
}

inline bool save_test_same_creature(const MirboRecord& a, const MirboRecord& b)
{
    return a.id == b.id && a.kind == b.kind && a.state == b.state && a.facing == b.facing &&
           save_test_same_pos(a.pos, b.pos);
}

inline bool save_test_same_zone(const ZoneRecord& a, const ZoneRecord& b)
{
    return a.id == b.id && a.type == b.type && save_test_same_pos(a.box.a, b.box.a) &&
           save_test_same_pos(a.box.b, b.box.b);
}

inline std::string save_test_hex(const std::vector<u8>& bytes)
{
    std::string text;
    char two[3];
    for (u8 b : bytes) {
        snprintf(two, sizeof(two), "%02X", b);
        text += two;
    }
    return text;
}

inline u64 save_test_u64(const u8* at)
{
    u64 v = 0;
    for (u32 i = 0; i < 8; i++)
        v |= (u64)at[i] << (8 * i);
    return v;
}

// The payload of a version-4 revision-5 world file.
inline std::vector<u8> save_test_world_payload(const SaveWorldView& view)
{
    std::vector<u8> payload(save_world_size(&view));
    payload.resize(save_world_encode(&view, payload.data()));
    return payload;
}

// A version-4 revision-5 world file of the given seed holding nothing else
// (no mirbos, zones, regions or buckets): a server started on it generates
// that seed's start area and its first mirbo.
inline bool save_test_write_seed_world(const std::string& path, u64 seed)
{
    SaveWorldView view = {};
    view.seed = seed;
    std::vector<u8> payload = save_test_world_payload(view);
    SaveBuffer file = {};
    bool ok = save_file_write(path.c_str(), payload.data(), payload.size(), &file, SAVE_LINE_COMPRESS_WORLD);
    save_buffer_free(&file);
    return ok;
}

// A file of a commit record and the bytes staged for it.
struct SaveTestFile {
    const char* name;
    std::string bytes;
    SaveTestFile(const char* file_name, std::string staged) : name(file_name), bytes(std::move(staged))
    {}
    SaveTestFile(const char* file_name, const std::vector<u8>& staged)
        : name(file_name), bytes(staged.begin(), staged.end())
    {}
};

// The commit record a save of these files writes: each name with the size
// and checksum of its bytes, then the end line.
inline std::string save_test_record(const std::vector<SaveTestFile>& files)
{
    DynArray<SaveCommitFile> list = {};
    dyn_array_reserve(&list, files.size() + 1);
    for (const SaveTestFile& f : files)
        dyn_array_append(&list,
                         SaveCommitFile{util_format("%s", f.name), f.bytes.size(),
                                        save_commit_checksum((const u8*)f.bytes.data(), f.bytes.size())});
    u64 n = 0;
    char* text = save_commit_record_text(&list, &n);
    std::string out(text, n);
    free(text);
    save_commit_files_free(&list);
    return out;
}
