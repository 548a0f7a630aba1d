// The model's edit handlers over hand-made ground: the size of an edit is
// counted as it will act (levels clamped, entries outside the levels left
// out), too large an edit is refused whole, and a large immediate edit goes
// out in portions of whole chunks.
#include "colony_world.h"

#include "model/qb_server_model_world.h"
#include "voxel/qb_voxel_types.h"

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
            chunks->push_back({(i16)(i % 32), (i16)(i / 32), 2});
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
