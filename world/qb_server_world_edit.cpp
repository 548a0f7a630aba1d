#include "base/qb_util.h"
#include "terrain/qb_server_chunk_edit.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_work.h"

#include <cstring>

static bool same_chunk(ChunkPos a, ChunkPos b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

static ChunkPos chunk_of(VoxelPos p)
{
    return ChunkPos{p.cx, p.cy, p.cz};
}

enum ObjSettle : u8 {
    OBJ_SETTLE_NONE,
    OBJ_SETTLE_IN_CHUNK, // with the changed chunk's voxels
    OBJ_SETTLE_AT,       // reading the store
};

// How an object at p responds to an edit of chunk R: it settles again when
// its own voxel or the one below it (in the chunk below for lz 0) was edited
// inside R.
template <typename Edited>
static ObjSettle world_obj_settle_kind(VoxelPos p, ChunkPos r, Edited edited)
{
    VoxelPos below = voxel_pos_step(p, DIR_DOWN);
    bool own_in_r = same_chunk(chunk_of(p), r);
    if (p.z > 0)
        return own_in_r && (edited(p) || edited(below)) ? OBJ_SETTLE_IN_CHUNK : OBJ_SETTLE_NONE;
    if (own_in_r && edited(p))
        return OBJ_SETTLE_IN_CHUNK;
    if (same_chunk(chunk_of(below), r) && edited(below))
        return OBJ_SETTLE_AT;
    return OBJ_SETTLE_NONE;
}

// The objects of the changed chunk's region that lost their support or were
// built over settle again. A settle that merges an object away removes it:
// the next one then moves into its slot.
template <typename Edited>
static void world_settle_objects(World* world, const ChunkChange* change, Edited edited)
{
    ObjMan* om = &world->obj_man;
    i32 b = obj_man_bucket_index(om, chunk_graph_region_key(chunk_graph_sector_key(change->pos)));
    if (b < 0)
        return;
    for (u64 i = 0; i < obj_man_block(om, b)->count;) {
        const ObjBucket* bucket = obj_man_block(om, b);
        u64 before = bucket->count;
        ObjSettle kind = world_obj_settle_kind(bucket->objs[i].pos, change->pos, edited);
        if (kind == OBJ_SETTLE_IN_CHUNK)
            obj_man_settle(om, change->voxels, (u32)b, i);
        else if (kind == OBJ_SETTLE_AT)
            obj_man_settle_at(om, (u32)b, i);
        if (obj_man_block(om, b)->count == before)
            i++;
    }
}

static bool world_edit_fits(u64 chunks, u64 capacity)
{
    if (chunks <= capacity)
        return true;
    UTIL_ERROR("qb_server_world", "edit of %llu chunks refused: room for %llu", (unsigned long long)chunks,
               (unsigned long long)capacity);
    return false;
}

void world_apply_glob(World* world, const Brush* brush, const VoxelBox* box, ChunkChange* changes, u64* count)
{
    u64 capacity = *count;
    *count = 0;
    VoxelBox edited = *box;
    if (!chunk_graph_clamp_box(&edited) || !world_edit_fits(chunk_graph_box_chunk_count(&edited), capacity))
        return;
    Brush b = *brush;
    chunk_graph_edit_box(&world->chunk_graph, &edited, &b, changes, count);
    if (*count == 0)
        return;
    u8 replan = 0;
    world_update_chunk_tasks(world, changes, *count, &replan);
    for (u64 i = 0; i < *count; i++)
        world_settle_objects(world, &changes[i], [box](VoxelPos p) { return voxel_box_contains(box, p); });
}

// The stamp's voxels of one chunk, one bit each by voxel index.
static void world_stamp_bitmap(const VoxelGroups* groups, u64 g, const LocalPos* locals, u64* bits)
{
    memset(bits, 0, CHUNK_VOXELS / 8);
    for (u32 k = groups->starts[g]; k < groups->starts[g + 1]; k++) {
        LocalPos l = locals[groups->order[k]];
        u32 i = chunk_graph_voxel_index(l.x, l.y, l.z);
        bits[i >> 6] |= 1ull << (i & 63);
    }
}

void world_apply_stamp(World* world, const Brush* brush, const ChunkPos* chunks, const LocalPos* locals,
                       u64 n, ChunkChange* changes, u64* count)
{
    u64 capacity = *count;
    *count = 0;
    ScratchStack* scratch = world->scratch;
    VoxelGroups groups;
    chunk_graph_group_voxels(scratch, chunks, n, &groups);
    if (!world_edit_fits(groups.count, capacity)) {
        scratch_stack_pop(scratch);
        return;
    }
    EditDrop* drops = scratch_stack_push_array<EditDrop>(scratch, n);
    u64 drop_count = 0;
    Brush b = *brush;
    chunk_graph_edit_voxels(&world->chunk_graph, chunks, locals, n, &b, changes, count, drops, &drop_count);
    for (u64 i = 0; i < drop_count; i++)
        obj_man_spawn(&world->obj_man, drops[i].kind, 1, &drops[i].pos);
    u8 replan = 0;
    world_update_chunk_tasks(world, changes, *count, &replan);
    // The records follow the groups: record g is the chunk of group g.
    u64* bits = scratch_stack_push_array<u64>(scratch, CHUNK_VOXELS / 64);
    for (u64 g = 0; g < *count; g++) {
        world_stamp_bitmap(&groups, g, locals, bits);
        world_settle_objects(world, &changes[g], [bits](VoxelPos p) {
            u32 i = chunk_graph_voxel_index_of(p);
            return (bits[i >> 6] >> (i & 63)) & 1;
        });
    }
    scratch_stack_pop(scratch);
    scratch_stack_pop(scratch);
    scratch_stack_pop(scratch);
}
