// A World wired as world_init wires it, over hand-made ground, whose packet
// manager writes into an outbound queue that the test reads back: the
// colony's operations without threads.
#pragma once

#include "app/qb_app.h"
#include "model/qb_server_packet_dispatch.h"
#include "net/qb_network_packet.h"
#include "support/task_board_check.h"
#include "support/terrain_fixture.h"
#include "support/threadless_world.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_work.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

// One packet the world sent, parsed (arrays freed with it).
struct SentPacket {
    i32 peer;
    PacketRecord record;
};

struct ColonyWorld : testing::Test {
    ServerApp* app = nullptr;
    World* world = nullptr;
    PacketMan* pm = nullptr;
    std::vector<SentPacket> packets;

    // Earth up to height 40 in the sectors (0..1, 0..1): chunk level 2 holds
    // the surface at lz 8.
    static constexpr int GROUND = 40;

    void SetUp() override
    {
        app = test_threadless_world_new(2, GROUND);
        pm = &app->model.packet_man;
        world = &app->model.world;
    }

    void TearDown() override
    {
        drain();
        clear_packets();
        test_threadless_world_free(app);
    }

    void clear_packets()
    {
        for (SentPacket& p : packets)
            packet_record_free(&p.record);
        packets.clear();
    }

    // Everything sent since the last call, in order.
    const std::vector<SentPacket>& sent()
    {
        clear_packets();
        drain();
        return packets;
    }

    void drain()
    {
        NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
        u64 n;
        while ((n = blocking_queue_pop(&app->server.outbound, m, SERVER_MESSAGE_QUEUE_SIZE)) > 0) {
            for (u64 i = 0; i < n; i++) {
                SentPacket p = {m[i].peer, {}};
                p.record.type = PACKET_NONE;
                packet_parse(&m[i], &p.record);
                packets.push_back(p);
                free(m[i].data);
            }
        }
    }

    std::vector<const SentPacket*> sent_of(u8 type)
    {
        std::vector<const SentPacket*> out;
        for (const SentPacket& p : sent())
            if (p.record.type == type)
                out.push_back(&p);
        return out;
    }

    u8 voxel(int x, int y, int z)
    {
        VoxelPos p = test_voxel(x, y, z);
        return chunk_graph_chunk_at_voxel(&world->chunk_graph, p)[chunk_graph_voxel_index_of(p)];
    }

    void set_voxel(int x, int y, int z, u8 v)
    {
        VoxelPos p = test_voxel(x, y, z);
        chunk_graph_chunk_at_voxel(&world->chunk_graph, p)[chunk_graph_voxel_index_of(p)] = v;
    }

    // An idle mirbo standing at the voxel; returns its index.
    u64 add_mirbo(int x, int y, int z)
    {
        MirboRecord r = {};
        r.id = ++world->mirbo_man.last_id;
        r.kind = 1;
        r.state = MIRBO_IDLE;
        r.pos = test_voxel(x, y, z);
        mirbo_man_add(&world->mirbo_man, r);
        return world->mirbo_man.mirbos.count - 1;
    }

    MirboRecord& mirbo(u64 i)
    {
        return world->mirbo_man.mirbos.items[i];
    }

    WorkRecord& work(u64 i)
    {
        return world->mirbo_man.work.items[i];
    }

    testing::AssertionResult board_ok()
    {
        return task_board_check(&world->task_man,
                                [this](u32 id) { return mirbo_man_index_of(&world->mirbo_man, id) >= 0; });
    }

    static Brush brush(u8 kind, u8 mode, u8 additive = 1, u8 voxel = 0, u8 rule = 0)
    {
        return Brush{kind, mode, 0, rule, voxel, additive};
    }

    static VoxelBox box(int x0, int y0, int z0, int x1, int y1, int z1)
    {
        return VoxelBox{test_voxel(x0, y0, z0), test_voxel(x1, y1, z1)};
    }

    // A work command of the connection over the box of global voxels.
    void command(Brush b, int x0, int y0, int z0, int x1, int y1, int z1, u32 connection = 1)
    {
        VoxelBox v = box(x0, y0, z0, x1, y1, z1);
        world_command_glob(world, connection, &b, &v);
    }

    // A zero or full bit per voxel of the chunk, by a rule on the voxel value.
    template <typename Rule>
    std::vector<u8> bitmap_where(ChunkPos pos, Rule rule)
    {
        std::vector<u8> bits(TASK_BITMAP_BYTES, 0);
        const u8* v = chunk_graph_find_chunk(&world->chunk_graph, pos, nullptr, nullptr);
        for (u32 i = 0; i < CHUNK_VOXELS; i++)
            if (rule(v[i]))
                task_bit_set(bits.data(), i);
        return bits;
    }

    static std::vector<u8> bits_of(const PacketRecord& r)
    {
        return std::vector<u8>(r.chunk_block.bitmap, r.chunk_block.bitmap + CHUNK_BITMAP_BYTES);
    }
};
