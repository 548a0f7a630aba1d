// The colony's indexed work held against the reference walks tick by tick:
// two worlds built alike, one with the task board's whole-board scans set,
// every path search made (none answered from a remembered failure) and the
// occupancy tests scanning every mirbo (no index of positions), tick with
// the same random draws, and must agree after every tick on every mirbo,
// path, command chunk, lock, known entry and hold, and on every byte they
// sent. The worlds: seed-0 terrain, a pool of water, a mirbo shut in rock,
// holds across chunk levels, a board edited (commands, an immediate edit, a
// poke) while mirbos walk, and a shut-in mirbo let out by an edit just
// beyond what its searches read, given work by a new command, or let out by
// water that fills the shaft it stands in.
#include "math/qb_rand.h"
#include "support/threadless_world.h"
#include "terrain/qb_server_procgen_man.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_work.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const int GROUND = 40;

struct ColonyCase {
    const char* name;
    u32 ticks;
    // Terrain, board and mirbos of a fresh world.
    std::function<void(World*)> build;
    // What happens to the world before the tick of that number (none: null).
    std::function<void(World*, u32)> before_tick;
    // What the case is there for, checked on the world after the last tick
    // (none: null).
    std::function<void(World*)> expect_after;
};

VoxelBox voxel_box(int x0, int y0, int z0, int x1, int y1, int z1)
{
    return VoxelBox{test_voxel(x0, y0, z0), test_voxel(x1, y1, z1)};
}

void command(World* w, u8 mode, u8 value, u8 additive, VoxelBox box)
{
    Brush b = {3, mode, 0, 0, value, additive};
    world_command_glob(w, 1, &b, &box);
}

void add_mirbo(World* w, VoxelPos pos)
{
    MirboRecord r = {};
    r.id = ++w->mirbo_man.last_id;
    r.kind = 1;
    r.pos = pos;
    mirbo_man_add(&w->mirbo_man, r);
    w->mirbo_man.work.items[w->mirbo_man.work.count - 1].situation = SITUATION_REEVALUATE;
}

void set_voxel(World* w, int x, int y, int z, u8 v)
{
    VoxelPos p = test_voxel(x, y, z);
    u8* chunk = chunk_graph_get_chunk(&w->chunk_graph, ChunkPos{p.cx, p.cy, p.cz}, nullptr);
    chunk[chunk_graph_voxel_index_of(p)] = v;
}

// The first voxel above the ground of the column (the terrain generates).
int surface(World* w, int x, int y)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    for (int z = 126; z > 0; z--)
        if (chunk_graph_voxel_at(&w->chunk_graph, test_voxel(x, y, z), &cache, nullptr) != VOXEL_EMPTY)
            return z + 1;
    return 1;
}

void flat_sectors(World* w, std::function<u8(int, int, int)> fill)
{
    for (i8 sx = 0; sx < 2; sx++)
        for (i8 sy = 0; sy < 2; sy++)
            test_install_sector(&w->chunk_graph, sx, sy, fill);
}

// Seed-0 terrain around the origin: a mine designation and placements over
// the ground, mirbos spread on it.
void build_seed_terrain(World* w)
{
    procgen_man_seed(&w->procgen, 0);
    int top = surface(w, 24, 24);
    command(w, 4, 0, 1, voxel_box(8, 8, top - 6, 40, 40, top - 1));
    command(w, 1, VOXEL_EARTH, 1, voxel_box(0, 24, top, 47, 30, top + 2));
    for (int m = 0; m < 12; m++) {
        int x = 6 + m * 3, y = 6 + (m * 7) % 36;
        add_mirbo(w, test_voxel(x, y, surface(w, x, y)));
    }
}

// A pool of water across the ground: mirbos in it and beside it, edits on
// its bed and on the far shore.
void build_pool(World* w)
{
    flat_sectors(w, [](int x, int y, int z) -> u8 {
        bool pool = x >= 20 && x <= 34 && y >= 10 && y <= 40 && z > GROUND - 5 && z <= GROUND;
        return pool ? (u8)VOXEL_WATER : z <= GROUND ? (u8)VOXEL_EARTH : (u8)VOXEL_EMPTY;
    });
    command(w, 4, 0, 1, voxel_box(18, 12, GROUND - 6, 36, 38, GROUND - 5));
    command(w, 1, VOXEL_EARTH, 1, voxel_box(36, 10, GROUND + 1, 44, 40, GROUND + 1));
    for (int m = 0; m < 8; m++)
        add_mirbo(w, test_voxel(16 + m * 3, 14 + m * 3, GROUND + 1));
}

// One mirbo in a pocket of rock beside a mine designation it cannot reach,
// others on the ground that can.
void build_enclosed(World* w)
{
    flat_sectors(w, test_flat_ground(GROUND, VOXEL_SLATE));
    // Two chunk levels of it (31..40), so that a worked voxel clears holds in
    // the level below as well.
    command(w, 4, 0, 1, voxel_box(0, 0, GROUND - 9, 47, 47, GROUND));
    set_voxel(w, 60, 60, GROUND - 10, VOXEL_EMPTY);
    add_mirbo(w, test_voxel(60, 60, GROUND - 10));
    for (int m = 0; m < 5; m++)
        add_mirbo(w, test_voxel(10 + m * 6, 50, GROUND + 1));
}

// A shut-in mirbo (level 0) under a buried mine designation of level 1 (16
// to 20, rock above it) that it holds, and mirbos on the ground working one
// of the level above it (38 to 40): each voxel they work clears the holds of
// the level below.
void build_holds_below(World* w)
{
    flat_sectors(w, test_flat_ground(GROUND, VOXEL_SLATE));
    command(w, 4, 0, 1, voxel_box(0, 0, 16, 15, 15, 20));
    command(w, 4, 0, 1, voxel_box(0, 0, GROUND - 2, 15, 15, GROUND));
    set_voxel(w, 8, 8, 10, VOXEL_EMPTY);
    add_mirbo(w, test_voxel(8, 8, 10));
    for (int m = 0; m < 3; m++)
        add_mirbo(w, test_voxel(4 + m * 4, 8, GROUND + 1));
}

// Mirbos walk to placements while the board changes under them: a removal
// command, a new mine designation, an immediate edit across their paths and
// a poke.
void build_edited(World* w)
{
    flat_sectors(w, test_flat_ground(GROUND));
    command(w, 1, VOXEL_CLAY, 1, voxel_box(30, 30, GROUND + 1, 50, 50, GROUND + 2));
    for (int m = 0; m < 10; m++)
        add_mirbo(w, test_voxel(4 + m * 2, 4, GROUND + 1));
}

void edit_while_walking(World* w, u32 tick)
{
    if (tick == 6)
        command(w, 1, VOXEL_CLAY, 0, voxel_box(30, 30, GROUND + 1, 40, 40, GROUND + 2));
    if (tick == 12)
        command(w, 4, 0, 1, voxel_box(8, 8, GROUND - 1, 24, 24, GROUND));
    if (tick == 20) {
        Brush remove = {0, 0, 0, 0, 0, 1};
        VoxelBox box = voxel_box(10, 0, GROUND - 2, 12, 63, GROUND);
        ChunkChange changes[64];
        u64 n = 64;
        world_apply_glob(w, &remove, &box, changes, &n);
        for (u64 i = 0; i < n; i++)
            free(changes[i].voxels);
    }
    if (tick == 40)
        world_poke_mirbos(w);
}

// A mirbo in a one-voxel pocket at (63, 60, 39), under the slate top
// (ground 40), beside the last chunk of x it can read (x 64 lies in the next
// one); mirbos on the ground work a mine designation (as build_enclosed),
// clearing its holds, so that it claims the same edits again and again from
// the same place.
const int POCKET_X = 63, POCKET_Y = 60, POCKET_Z = GROUND - 1;

void build_pocket(World* w)
{
    flat_sectors(w, test_flat_ground(GROUND, VOXEL_SLATE));
    command(w, 4, 0, 1, voxel_box(0, 0, GROUND - 9, 47, 47, GROUND));
    set_voxel(w, POCKET_X, POCKET_Y, POCKET_Z, VOXEL_EMPTY);
    add_mirbo(w, test_voxel(POCKET_X, POCKET_Y, POCKET_Z));
    for (int m = 0; m < 5; m++)
        add_mirbo(w, test_voxel(10 + m * 6, 50, GROUND + 1));
}

// An immediate edit empties the voxel above the pocket's +x neighbour, in
// the next chunk: the mirbo can climb out onto the ground.
void open_pocket(World* w, u32 tick)
{
    if (tick != 30)
        return;
    Brush remove = {0, 0, 0, 0, 0, 1};
    VoxelBox box = voxel_box(POCKET_X + 1, POCKET_Y, GROUND, POCKET_X + 1, POCKET_Y, GROUND);
    ChunkChange changes[4];
    u64 n = 4;
    world_apply_glob(w, &remove, &box, changes, &n);
    for (u64 i = 0; i < n; i++)
        free(changes[i].voxels);
}

// A work command designates the pocket's +x neighbour: the shut-in mirbo
// claims it, works it and plans from its larger pocket.
void designate_beside_pocket(World* w, u32 tick)
{
    if (tick == 30)
        command(w, 4, 0, 1, voxel_box(POCKET_X + 1, POCKET_Y, POCKET_Z, POCKET_X + 1, POCKET_Y, POCKET_Z));
}

// The shut-in mirbo (the first one) left its pocket.
void expect_pocket_left(World* w)
{
    const MirboRecord& m = w->mirbo_man.mirbos.items[0];
    EXPECT_FALSE(test_same_voxel(m.pos, test_voxel(POCKET_X, POCKET_Y, POCKET_Z)));
    EXPECT_GT(w->path_man.searches_skipped, 0u);
}

// The shut-in mirbo worked the voxel beside it.
void expect_pocket_grown(World* w)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    EXPECT_EQ(
        chunk_graph_voxel_at(&w->chunk_graph, test_voxel(POCKET_X + 1, POCKET_Y, POCKET_Z), &cache, nullptr),
        VOXEL_EMPTY);
    EXPECT_GT(w->path_man.searches_skipped, 0u);
}

// A mirbo at the bottom of a shaft three voxels deep (ground 56, level 3,
// where water falls), which it cannot climb: its searches to the mine
// designation beside it fail from the same place again and again. Three
// voxels of water high above fall into the shaft with the water steps; the
// mirbo floats up on it and climbs out.
const int SHAFT_X = 59, SHAFT_Y = 59, HIGH_GROUND = 56;

void build_shaft(World* w)
{
    flat_sectors(w, [](int x, int y, int z) -> u8 {
        if (x == SHAFT_X && y == SHAFT_Y && z > HIGH_GROUND - 3)
            return z >= HIGH_GROUND + 14 && z <= HIGH_GROUND + 16 ? (u8)VOXEL_WATER : (u8)VOXEL_EMPTY;
        return z <= HIGH_GROUND ? (u8)VOXEL_EARTH : (u8)VOXEL_EMPTY;
    });
    // The water's chunk is active, so that the water steps move it.
    VoxelPos water = test_voxel(SHAFT_X, SHAFT_Y, HIGH_GROUND + 14);
    ChunkPos chunk = {water.cx, water.cy, water.cz};
    i32 sector = -1, index = -1;
    chunk_graph_find_chunk(&w->chunk_graph, chunk, &sector, &index);
    i32 region =
        chunk_graph_find_region(&w->chunk_graph, chunk_graph_region_key(chunk_graph_sector_key(chunk)));
    chunk_graph_mark_chunk_changed(&w->chunk_graph, region, sector, index);
    command(w, 4, 0, 1, voxel_box(66, 52, HIGH_GROUND - 4, 72, 66, HIGH_GROUND));
    add_mirbo(w, test_voxel(SHAFT_X, SHAFT_Y, HIGH_GROUND - 2));
    for (int m = 0; m < 3; m++)
        add_mirbo(w, test_voxel(68 + m * 2, 50, HIGH_GROUND + 1));
}

// The shaft holds the water, and its mirbo left it.
void expect_shaft_left(World* w)
{
    ChunkCache cache;
    chunk_cache_init(&cache);
    EXPECT_EQ(
        chunk_graph_voxel_at(&w->chunk_graph, test_voxel(SHAFT_X, SHAFT_Y, HIGH_GROUND - 2), &cache, nullptr),
        VOXEL_WATER);
    VoxelPos m = w->mirbo_man.mirbos.items[0].pos;
    EXPECT_FALSE(test_global_x(m) == SHAFT_X && test_global_y(m) == SHAFT_Y &&
                 test_global_z(m) <= HIGH_GROUND);
    EXPECT_GT(w->path_man.searches_skipped, 0u);
}

const ColonyCase CASES[] = {
    {"SeedTerrain", 160, build_seed_terrain, nullptr, nullptr},
    {"Pool", 160, build_pool, nullptr, nullptr},
    {"EnclosedMirbo", 120, build_enclosed, nullptr, nullptr},
    {"HoldsAcrossChunkLevels", 120, build_holds_below, nullptr, nullptr},
    {"BoardEditedWhileMirbosWalk", 160, build_edited, edit_while_walking, nullptr},
    {"PocketOpenedJustBeyondWhatItsSearchesRead", 120, build_pocket, open_pocket, expect_pocket_left},
    {"PocketMirboGivenWorkByACommand", 80, build_pocket, designate_beside_pocket, expect_pocket_grown},
    {"WaterFillsTheShaftItsSearchesRead", 160, build_shaft, nullptr, expect_shaft_left},
};

// Everything one world sent since the last call, as peer and bytes.
std::vector<std::string> take_sent(ServerApp* app)
{
    std::vector<std::string> out;
    NetMessage m[SERVER_MESSAGE_QUEUE_SIZE];
    while (u64 n = blocking_queue_pop(&app->server.outbound, m, SERVER_MESSAGE_QUEUE_SIZE)) {
        for (u64 i = 0; i < n; i++) {
            out.push_back(std::to_string(m[i].peer) + ":" + std::string((const char*)m[i].data, m[i].size));
            free(m[i].data);
        }
    }
    return out;
}

void expect_same_mirbos(const MirboMan* a, const MirboMan* b)
{
    ASSERT_EQ(a->mirbos.count, b->mirbos.count);
    for (u64 i = 0; i < a->mirbos.count; i++) {
        const MirboRecord &ma = a->mirbos.items[i], &mb = b->mirbos.items[i];
        EXPECT_EQ(ma.id, mb.id);
        EXPECT_EQ(ma.state, mb.state) << "mirbo " << ma.id;
        EXPECT_EQ(ma.facing, mb.facing) << "mirbo " << ma.id;
        EXPECT_EQ(0, memcmp(&ma.pos, &mb.pos, sizeof(VoxelPos))) << "mirbo " << ma.id;
        const WorkRecord &wa = a->work.items[i], &wb = b->work.items[i];
        EXPECT_EQ(wa.situation, wb.situation) << "mirbo " << ma.id;
        EXPECT_EQ(wa.path_id, wb.path_id) << "mirbo " << ma.id;
        EXPECT_EQ(wa.path_step, wb.path_step) << "mirbo " << ma.id;
        EXPECT_EQ(wa.cid, wb.cid) << "mirbo " << ma.id;
        EXPECT_EQ(wa.voxel_index, wb.voxel_index) << "mirbo " << ma.id;
    }
}

void expect_same_paths(const PathMan* a, const PathMan* b)
{
    ASSERT_EQ(a->paths.count, b->paths.count);
    for (u64 i = 0; i < a->paths.count; i++) {
        const PathRecord &pa = a->paths.items[i], &pb = b->paths.items[i];
        EXPECT_EQ(pa.id, pb.id);
        EXPECT_EQ(pa.reached, pb.reached) << "path " << pa.id;
        EXPECT_EQ(pa.current_step, pb.current_step) << "path " << pa.id;
        ASSERT_EQ(pa.step_count, pb.step_count) << "path " << pa.id;
        EXPECT_EQ(0, memcmp(pa.steps, pb.steps, pa.step_count * sizeof(VoxelPos))) << "path " << pa.id;
    }
    EXPECT_EQ(a->searches, b->searches);
    EXPECT_EQ(a->searches_failed, b->searches_failed);
}

void expect_same_board(TaskMan* a, TaskMan* b)
{
    ASSERT_EQ(a->ccs.count, b->ccs.count);
    for (u64 q = 0; q < a->ccs.count; q++) {
        const CommandChunk &qa = a->ccs.items[q], &qb = b->ccs.items[q];
        ASSERT_EQ(qa.cid, qb.cid);
        EXPECT_EQ(qa.type, qb.type) << "cid " << qa.cid;
        EXPECT_EQ(qa.edits, qb.edits) << "cid " << qa.cid;
        EXPECT_EQ(qa.locks, qb.locks) << "cid " << qa.cid;
        EXPECT_EQ(0, memcmp(task_man_edit_bits(a, &qa), task_man_edit_bits(b, &qb), TASK_BITMAP_BYTES))
            << "cid " << qa.cid;
        const EditLock *la = task_man_slot_locks(a, &qa), *lb = task_man_slot_locks(b, &qb);
        for (u32 i = 0; i < CHUNK_VOXELS; i++) {
            EXPECT_EQ(la[i].owner, lb[i].owner) << "cid " << qa.cid << " voxel " << i;
            EXPECT_EQ(la[i].affinity, lb[i].affinity) << "cid " << qa.cid << " voxel " << i;
        }
    }
    ASSERT_EQ(a->known.count, b->known.count);
    for (u64 k = 0; k < a->known.count; k++) {
        const KnownCommandChunk &ka = a->known.items[k], &kb = b->known.items[k];
        EXPECT_EQ(ka.mirbo_id, kb.mirbo_id);
        EXPECT_EQ(ka.cid, kb.cid);
        EXPECT_EQ(ka.cache_edits, kb.cache_edits);
        EXPECT_EQ(ka.holds, kb.holds);
        EXPECT_EQ(ka.locks, kb.locks);
        EXPECT_EQ(0, memcmp(task_man_hold_bits(a, &ka), task_man_hold_bits(b, &kb), TASK_BITMAP_BYTES));
    }
    EXPECT_EQ(a->claims, b->claims);
    EXPECT_EQ(a->claims_failed, b->claims_failed);
}

void PrintTo(const ColonyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ColonyDifferential : public testing::TestWithParam<ColonyCase> {};

TEST_P(ColonyDifferential, TheIndexedWorldWorksAsTheReferenceTickByTick)
{
    const ColonyCase& c = GetParam();
    ServerApp* reference = test_threadless_world_new(0, 0);
    ServerApp* indexed = test_threadless_world_new(0, 0);
    World* ref = &reference->model.world;
    World* idx = &indexed->model.world;
    ref->task_man.scan_whole_board = 1;
    ref->path_man.remember_failures = 0;
    ref->mirbo_man.index_positions = 0;
    rand15_set_state(7);
    c.build(ref);
    rand15_set_state(7);
    c.build(idx);
    ASSERT_EQ(take_sent(reference), take_sent(indexed));
    u64 worked = 0;
    u32 draws = 11;
    for (u32 t = 0; t < c.ticks; t++) {
        u32 after = 0;
        for (World* w : {ref, idx}) {
            rand15_set_state(draws);
            if (c.before_tick)
                c.before_tick(w, t);
            world_tick(w);
            if (w == ref)
                after = rand15_get_state();
        }
        ASSERT_EQ(after, rand15_get_state()) << "tick " << t;
        draws = after;
        std::vector<std::string> sent = take_sent(reference);
        ASSERT_EQ(sent, take_sent(indexed)) << "tick " << t;
        for (const std::string& m : sent)
            worked += (u8)m[m.find(':') + 1] == PACKET_VOXELS_BROADCAST;
        expect_same_mirbos(&ref->mirbo_man, &idx->mirbo_man);
        expect_same_paths(&ref->path_man, &idx->path_man);
        expect_same_board(&ref->task_man, &idx->task_man);
        if (HasFailure())
            FAIL() << c.name << ": the worlds differ after tick " << t;
    }
    // The worlds did work: plans were searched and edits worked.
    EXPECT_GT(idx->path_man.searches, 0u);
    EXPECT_GT(worked, 0u);
    EXPECT_EQ(ref->path_man.searches_skipped, 0u);
    if (c.expect_after)
        c.expect_after(idx);
    test_threadless_world_free(reference);
    test_threadless_world_free(indexed);
}

INSTANTIATE_TEST_SUITE_P(Worlds, ColonyDifferential, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ColonyCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
