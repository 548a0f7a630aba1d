// The model's edit handlers over hand-made ground: the size of an edit is
// counted as it will act (levels clamped, entries outside the levels left
// out), too large an edit is refused whole, a large immediate edit goes out
// in portions of whole chunks, and whatever needs terrain not in memory is
// refused without generating it.
#include "colony_world.h"

#include "model/qb_server_model_world.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"

#include <functional>
#include <string>

namespace {

struct ModelEdits : ColonyWorld {
    // A mine designation in the surface chunk (0, 0, 2), which a removal
    // command over that chunk takes away again.
    void designate()
    {
        command(brush(3, 4), 0, 0, GROUND, 0, 0, GROUND);
        ASSERT_EQ(world->task_man.ccs.count, 1u);
        sent();
    }

    bool designation_left()
    {
        return world->task_man.ccs.count == 1;
    }

    static VoxelBox chunk_box(i16 cx0, i16 cy0, i16 cz0, i16 cx1, i16 cy1, i16 cz1)
    {
        return VoxelBox{{cx0, cy0, cz0, 0, 0, 0, 0}, {cx1, cy1, cz1, 15, 15, 15, 0}};
    }

    // What the handler printed.
    template <typename Call>
    std::string printed(Call call)
    {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

TEST_F(ModelEdits, ABoxIsCountedAfterItsLevelsAreClamped)
{
    const Brush undo = brush(3, 4, 0);
    struct Case {
        const char* name;
        VoxelBox box;
        const char* refusal; // null: taken
        bool cancels;
    } cases[] = {
        {"1,024 chunks once the levels are clamped", chunk_box(0, 0, -3000, 15, 7, 3000), nullptr, true},
        {"1,152 chunks", chunk_box(0, 0, 0, 15, 8, 7), "PACKET GLOB refused: 1152 chunks (at most 1024)",
         false},
        {"wholly above the world", chunk_box(0, 0, 8, 15, 15, 3000), nullptr, false},
        {"wholly below the world", chunk_box(0, 0, -3000, 15, 15, -1), nullptr, false},
        {"an inverted axis", chunk_box(5, 0, 2, 0, 0, 2), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        designate();
        std::string out = printed([&] { server_model_glob(&app->model, 1, &undo, &c.box); });
        if (c.refusal) {
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        }
        EXPECT_EQ(designation_left(), !c.cancels);
        EXPECT_TRUE(board_ok());
        command(undo, 0, 0, GROUND, 0, 0, GROUND);
        sent();
    }
}

TEST_F(ModelEdits, AListCountsItsDistinctChunksAndSkipsEntriesOutsideTheLevels)
{
    const Brush undo = brush(3, 4, 0);
    auto list = [](u32 distinct, std::vector<ChunkPos>* chunks, std::vector<LocalPos>* locals) {
        // The designated chunk first, then distinct others, then entries at
        // levels that do not exist (left out, not refused).
        for (u32 i = 0; i < distinct; i++)
            chunks->push_back({(i16)(i % 16), (i16)(i / 16 % 16), (i16)(2 + i / 256)});
        chunks->push_back({0, 0, -1});
        chunks->push_back({0, 0, 8});
        chunks->push_back({0, 0, 2}); // repeated
        locals->assign(chunks->size(), LocalPos{0, 0, 8});
    };
    struct Case {
        u32 distinct;
        bool refused;
    } cases[] = {{1024, false}, {1025, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distinct);
        designate();
        std::vector<ChunkPos> chunks;
        std::vector<LocalPos> locals;
        list(c.distinct, &chunks, &locals);
        std::string out = printed(
            [&] { server_model_stamp(&app->model, 1, &undo, chunks.data(), locals.data(), chunks.size()); });
        EXPECT_EQ(out.find("PACKET STAMP refused: 1025 chunks (at most 1024)") != std::string::npos,
                  c.refused)
            << out;
        EXPECT_EQ(designation_left(), c.refused);
        EXPECT_TRUE(board_ok());
        command(undo, 0, 0, GROUND, 0, 0, GROUND);
        sent();
    }
}

// 72 chunks: more than one portion, each within the 64 records of a change
// list. Every chunk is edited and goes out once to the editor and once to the
// others.
TEST_F(ModelEdits, ALargeImmediateEditGoesOutInPortionsOfWholeChunks)
{
    struct Case {
        const char* name;
        bool as_list;
    } cases[] = {{"box", false}, {"list", true}};
    const Brush remove = brush(0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.as_list) {
            std::vector<ChunkPos> chunks;
            std::vector<LocalPos> locals;
            for (u32 i = 0; i < 72; i++) {
                chunks.push_back({(i16)(i % 9), (i16)(i / 9), 2});
                locals.push_back({3, 4, 8}); // height 40, the top of the ground
            }
            server_model_stamp(&app->model, 1, &remove, chunks.data(), locals.data(), chunks.size());
        } else {
            VoxelBox b = chunk_box(0, 0, 2, 8, 7, 2);
            server_model_glob(&app->model, 1, &remove, &b);
        }
        std::vector<int> to_editor(72, 0), to_others(72, 0);
        for (const SentPacket& p : sent()) {
            if (p.record.type != PACKET_CHUNK && p.record.type != PACKET_CHUNK_BROADCAST)
                continue;
            ChunkPos pos = p.record.chunk.pos;
            ASSERT_TRUE(pos.x >= 0 && pos.x < 9 && pos.y >= 0 && pos.y < 8 && pos.z == 2);
            (p.record.type == PACKET_CHUNK ? to_editor : to_others)[pos.y * 9 + pos.x]++;
        }
        EXPECT_EQ(to_editor, std::vector<int>(72, 1));
        EXPECT_EQ(to_others, std::vector<int>(72, 1));
        EXPECT_EQ(voxel(8 * 16 + 3, 7 * 16 + 4, GROUND), VOXEL_EMPTY) << "the last chunk was edited";
    }
}

// The ground's sectors (0..1, 0..1) are all the terrain in memory. An edit,
// work command, place, throw or direction that needs any other sector is
// refused whole with its line: nothing is edited or moved, and no sector is
// generated.
TEST_F(ModelEdits, WhatNeedsASectorNotInMemoryIsRefusedWithoutGeneratingIt)
{
    ServerModel* model = &app->model;
    player_man_add(&world->player_man, 1);
    u64 m = add_mirbo(20, 20, GROUND + 1);
    PacketHandle hold = {};
    hold.handle = GenHandle{HANDLE_MIRBO, mirbo(m).id};
    hold.action = HANDLE_GRAB;
    ASSERT_TRUE(server_model_handle(model, 1, &hold));
    // 1,024 entries in 1,024 far chunks; one entry on the ground and one in
    // the sector beside it.
    std::vector<ChunkPos> far_chunks, mixed_chunks = {{0, 0, 2}, {16, 0, 2}};
    for (i16 i = 0; i < 1024; i++)
        far_chunks.push_back({(i16)(100 + i % 32), (i16)(100 + i / 32), 3});
    std::vector<LocalPos> far_locals(far_chunks.size(), LocalPos{1, 2, 3});
    std::vector<LocalPos> mixed_locals(mixed_chunks.size(), LocalPos{3, 4, 8});
    const Brush remove = brush(0, 0), mine = brush(3, 4);
    const VoxelBox line = chunk_box(-900, 600, 7, 123, 600, 7), beside = chunk_box(15, 0, 2, 16, 0, 2);
    auto handle = [&](u8 action, VoxelPos pos, vec3 metres) {
        PacketHandle h = hold;
        h.action = action;
        h.pos = pos;
        h.position = metres;
        EXPECT_FALSE(server_model_handle(model, 1, &h));
    };
    const VoxelPos far_voxel = test_voxel(3000, 3000, GROUND + 1);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* refusal;
    } cases[] = {
        {"a stamp of 1,024 far chunks",
         [&] {
             server_model_stamp(model, 1, &remove, far_chunks.data(), far_locals.data(), far_chunks.size());
         },
         "Server (1) PACKET STAMP refused: sector not loaded"},
        {"a stamp with one chunk beside the ground",
         [&] {
             server_model_stamp(model, 1, &remove, mixed_chunks.data(), mixed_locals.data(),
                                mixed_chunks.size());
         },
         "Server (1) PACKET STAMP refused: sector not loaded"},
        {"a box over a line of 1,024 chunks", [&] { server_model_glob(model, 1, &remove, &line); },
         "Server (1) PACKET GLOB refused: sector not loaded"},
        {"a work command reaching beside the ground", [&] { server_model_glob(model, 1, &mine, &beside); },
         "Server (1) PACKET GLOB refused: sector not loaded"},
        {"a place far away", [&] { handle(HANDLE_PLACE, far_voxel, vec3{}); },
         "Server (1) PACKET HANDLE refused: sector not loaded"},
        {"a throw from far away",
         [&] {
             handle(HANDLE_THROW, VoxelPos{}, vec3{75.0f, 75.0f, 1.0f});
         },
         "Server (1) PACKET HANDLE refused: sector not loaded"},
        {"a direction far away", [&] { server_model_direct_mirbo(model, 1, mirbo(m).id, far_voxel); },
         "Server (1) PACKET DIRECT refused: sector not loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = printed(c.call);
        EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
        EXPECT_EQ(world->chunk_graph.sector_count, 4u);
        EXPECT_TRUE(sent_of(PACKET_CHUNK).empty());
    }
    EXPECT_EQ(voxel(3, 4, GROUND), VOXEL_EARTH) << "the ground entry of the refused stamp";
    EXPECT_TRUE(world->task_man.ccs.count == 0);
    EXPECT_EQ(mirbo(m).state, MIRBO_HELD);
}

// However many directions a mirbo gets in one step, the step plans one path
// for it, to the last of them; and a step plans at most its share of
// directions, the rest waiting in their order.
TEST_F(ModelEdits, AMirbosLaterDirectionReplacesItsPendingOne)
{
    ServerModel* model = &app->model;
    u64 a = add_mirbo(2, 2, GROUND + 1), b = add_mirbo(4, 2, GROUND + 1);
    u64 planned = world->path_man.last_id;
    for (int i = 0; i < 2000; i++)
        server_model_direct_mirbo(model, 1, mirbo(i % 2 ? b : a).id, test_voxel(2 + i % 20, 10, GROUND + 1));
    server_model_run_directs(model);
    EXPECT_EQ(world->path_man.last_id - planned, 2u);
    struct Case {
        u64 mirbo;
        int x; // of the last direction
    } cases[] = {{a, 2 + 1998 % 20}, {b, 2 + 1999 % 20}};
    for (const Case& c : cases) {
        ASSERT_EQ(work(c.mirbo).situation, SITUATION_DIRECTED);
        PathRecord* path = path_man_get(&world->path_man, work(c.mirbo).path_id);
        ASSERT_NE(path, nullptr);
        EXPECT_TRUE(voxel_pos_equal(path->goal, test_voxel(c.x, 10, GROUND + 1)));
    }

    const u64 many = SERVER_MODEL_DIRECTS_PER_STEP + 6;
    for (u64 i = 0; i < many; i++)
        server_model_direct_mirbo(model, 1, mirbo(add_mirbo(2 + (int)(i % 28), 20, GROUND + 1)).id,
                                  test_voxel(2, 28, GROUND + 1));
    planned = world->path_man.last_id;
    server_model_run_directs(model);
    EXPECT_EQ(world->path_man.last_id - planned, SERVER_MODEL_DIRECTS_PER_STEP);
    server_model_run_directs(model);
    EXPECT_EQ(world->path_man.last_id - planned, many);
    EXPECT_EQ(model->directs.count, 0u);
}
