/*
 * Stores the mirbos in three parallel arrays and works out where they may stand and go. Creation
 * ends in mirbo_man_add and killing in mirbo_man_remove_at, which keep the arrays in step and,
 * while it is active, the occupancy hash table that spares the position tests a scan. A wandering
 * step first frees a walker or flier from a blocked voxel, then picks a target from random bits
 * and has mirbo_man_try_enter test its voxel and occupants. The movement functions hand their
 * result back through out parameters and leave the record alone, so the caller has to store the
 * new position.
 */
#include "world/qb_server_mirbo_man.h"

#include "base/qb_log.h"
#include "base/qb_util.h"
#include "math/qb_math.h"
#include "math/qb_rand.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_mob_man.h"
#include "world/qb_server_path_man.h"
#include "world/qb_server_task_man.h"
#include "world/qb_server_walker.h"

#include <cstdio>
#include <cstring>

static const u64 MIRBO_RESERVE = 100;

void mirbo_man_init(MirboMan* mm, ChunkGraph* cg, PathMan* paths, TaskMan* tasks, MobMan* mobs)
{
    mm->chunk_graph = cg;
    mm->path_man = paths;
    mm->task_man = tasks;
    mm->mob_man = mobs;
    mm->last_id = 0;
    mm->mirbos = {};
    mm->motion = {};
    mm->work = {};
    mm->spots = {};
    mm->spot_bits = 0;
    mm->spots_active = 0;
    mm->index_positions = 1;
    mm->work_passes = 0;
    mirbo_man_reserve(mm, MIRBO_RESERVE);
}

void mirbo_man_free(MirboMan* mm)
{
    dyn_array_free(&mm->mirbos);
    dyn_array_free(&mm->motion);
    dyn_array_free(&mm->work);
    dyn_array_free(&mm->spots);
    mm->spots_active = 0;
}

void mirbo_man_reserve(MirboMan* mm, u64 n)
{
    dyn_array_reserve(&mm->mirbos, n);
    dyn_array_reserve(&mm->motion, n);
    dyn_array_reserve(&mm->work, n);
}

void mirbo_man_add(MirboMan* mm, MirboRecord record)
{
    MotionRecord motion;
    memset(&motion, 0, sizeof(motion));
    WorkRecord work;
    // A zeroed path_id means no path, so mirbo_man_remove_at has none to release for a fresh
    // mirbo.
    memset(&work, 0, sizeof(work));
    // The record has to be in the array before the index is built again below: the rebuild enters
    // every record, this one included, so it needs no entry of its own.
    dyn_array_append(&mm->mirbos, record);
    dyn_array_append(&mm->motion, motion);
    dyn_array_append(&mm->work, work);
    // Built again: the table may have to grow.
    if (mm->spots_active)
        mirbo_man_index_positions(mm);
}

// trunc(draw x 5.0) in double precision: chunks -5..4 (-5 only for a draw of
// exactly -1).
static i16 mirbo_draw_chunk()
{
    return (i16)(i32)((f64)rand_float_signed() * 5.0);
}

static u8 mirbo_draw_below(f32 n)
{
    // The cast truncates: with n = 16 a draw of 0.99 gives 15.84 and so 15, and draws from 0 up to
    // but excluding 1 give 0 to 15.
    return (u8)(i32)(rand_float() * n);
}

u32 mirbo_man_create(MirboMan* mm, u8 kind)
{
    u32 id = entity_next_id(mm->last_id);
    if (id == 0) {
        UTIL_ERROR("qb_server_mirbo_man", "the last mirbo id is taken: no mirbo born");
        return 0;
    }
    // Stored after the check, so a refused birth leaves the last id as it was.
    mm->last_id = id;
    MirboRecord r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.kind = kind;
    r.state = MIRBO_IDLE;
    // The draws in this order; the new mirbo falls from the top level on its
    // first move.
    r.facing = mirbo_draw_below(4.0f);
    r.pos.cx = mirbo_draw_chunk();
    r.pos.cy = mirbo_draw_chunk();
    r.pos.x = (i8)mirbo_draw_below(16.0f);
    r.pos.y = (i8)mirbo_draw_below(16.0f);
    r.pos.z = (i8)mirbo_draw_below(16.0f);
    r.pos.cz = WALKER_TOP_LEVEL;
    mirbo_man_add(mm, r);
    return r.id;
}

u32 mirbo_man_create_random(MirboMan* mm)
{
    // Truncation gives 1 to 18 for draws below 1. A draw of 0.95 makes 18.1, so 18, which is
    // replaced by 13; that is where the double share of 13 comes from. This draw comes before the
    // six of mirbo_man_create.
    u8 kind = (u8)(i32)(rand_float() * 18.0f + 1.0f);
    if (kind == MIRBO_FIRST_KIND)
        kind = 13;
    return mirbo_man_create(mm, kind);
}

i32 mirbo_man_index_of(const MirboMan* mm, u32 id)
{
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        if (mm->mirbos.items[i].id == id)
            return (i32)i;
    }
    return -1;
}

i32 mirbo_man_find(const MirboMan* mm, u32 id)
{
    i32 index = mirbo_man_index_of(mm, id);
    if (index < 0)
        mirbo_man_report_missing();
    return index;
}

void mirbo_man_report_missing()
{
    UTIL_ERROR_AT("qb_server_mirbo_man", 29, "Could not find mirbo id");
}

i32 mirbo_man_find_by_path(const MirboMan* mm, u64 path_id)
{
    // Mirbos without a path hold path_id 0, so a search for 0 would stop at the first of them; the
    // caller needs the id of a real path.
    for (u64 i = 0; i < mm->work.count; i++) {
        if (mm->work.items[i].path_id == path_id)
            return (i32)i;
    }
    UTIL_ERROR_AT("qb_server_mirbo_man", 42, "Could not find mirbo path id");
    return -1;
}

// ---------------------------------------------------------------------------
// The occupancy index

static u64 mirbo_spot_home(const MirboMan* mm, u64 chunk, u32 local)
{
    // The home slot depends on spot_bits, so entries are good for one table size. A table of
    // another size is filled anew from the records, not copied.
    return voxel_pos_key_hash(chunk, local, mm->spot_bits);
}

// The slot of the voxel, or the free one where it would go.
static MirboSpot* mirbo_spot_find(const MirboMan* mm, VoxelPos pos)
{
    u64 chunk = voxel_pos_chunk_key(pos);
    u32 local = voxel_pos_local_key(pos);
    // The slot count is a power of two, so the mask wraps the probe: with 16 slots the one after
    // 15 is 16 & 15 = 0. The table must have been built, as an empty one has no slot to look at.
    u64 mask = mm->spots.count - 1;
    MirboSpot* slots = mm->spots.items;
    u64 i = mirbo_spot_home(mm, chunk, local);
    // The search ends because at least half the slots are free. A free slot may still hold old
    // keys, hence the count is tested first.
    while (slots[i].count != 0 && (slots[i].chunk_key != chunk || slots[i].local_key != local))
        i = (i + 1) & mask;
    return &slots[i];
}

static void mirbo_spot_enter(MirboMan* mm, VoxelPos pos, u32 id)
{
    MirboSpot* spot = mirbo_spot_find(mm, pos);
    // The slot found is free, and its keys and ids may be left over from an earlier entry, so all
    // of it is rewritten. The ids have to start at 0 for the xor below to work.
    if (spot->count == 0)
        *spot = MirboSpot{voxel_pos_chunk_key(pos), voxel_pos_local_key(pos), 0, 0};
    spot->count++;
    // With ids 5 and 9 on one voxel this holds 12; when 5 leaves, 12 ^ 5 = 9 names the one that
    // remains.
    spot->ids ^= id;
}

// Backward-shift deletion: each later entry of the run that may stand in the
// hole (its home not after the hole, cyclically) moves there, so that no
// search stops early at a free slot.
static void mirbo_spot_free(MirboMan* mm, MirboSpot* spot)
{
    u64 mask = mm->spots.count - 1;
    MirboSpot* slots = mm->spots.items;
    u64 hole = (u64)(spot - slots);
    for (u64 j = (hole + 1) & mask; slots[j].count != 0; j = (j + 1) & mask) {
        u64 home = mirbo_spot_home(mm, slots[j].chunk_key, slots[j].local_key);
        // Compares how far the entry at j is from its home with how far it is from the hole. With
        // 16 slots, hole 14 and j = 1, a home of 13 gives 4 >= 3 and the entry moves back; a home
        // of 0 gives 1 < 3 and it stays, since a search starting at 0 would miss it in slot 14.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            // The moved entry leaves a new hole, which the rest of the run has to be checked
            // against in turn.
            hole = j;
        }
    }
    // Clearing the count is enough to free the slot; keys and ids stay behind and mean nothing.
    slots[hole].count = 0;
}

// The mirbo stands at pos in the index.
static void mirbo_spot_leave(MirboMan* mm, VoxelPos pos, u32 id)
{
    MirboSpot* spot = mirbo_spot_find(mm, pos);
    spot->ids ^= id;
    if (--spot->count == 0)
        mirbo_spot_free(mm, spot);
}

void mirbo_man_index_positions(MirboMan* mm)
{
    if (!mm->index_positions)
        return;
    u64 n = mm->mirbos.count;
    // At least 16 slots, doubled until there are two per mirbo: 8 mirbos fit in 16, while 100 need
    // 256, because 128 is less than 200. Shared voxels use one slot, so n mirbos fill at most n.
    u8 bits = 4;
    while ((1ull << bits) < 2 * n)
        bits++;
    u64 slots = 1ull << bits;
    dyn_array_reserve(&mm->spots, slots);
    // The slots are addressed directly and not appended, so the count is set by hand to the table
    // size, from which the probe mask is made.
    mm->spots.count = slots;
    mm->spot_bits = bits;
    // A zero count marks a slot free. The memory may hold the entries of an earlier pass, which
    // must go before the mirbos are entered.
    memset((void*)mm->spots.items, 0, slots * sizeof(MirboSpot));
    mm->spots_active = 1;
    for (u64 i = 0; i < n; i++)
        mirbo_spot_enter(mm, mm->mirbos.items[i].pos, mm->mirbos.items[i].id);
}

void mirbo_man_unindex_positions(MirboMan* mm)
{
    // Moves no longer reach the table from here on, so its contents go stale and have to be
    // rebuilt before they are used again.
    mm->spots_active = 0;
}

void mirbo_man_move(MirboMan* mm, u64 index, VoxelPos to)
{
    MirboRecord* r = &mm->mirbos.items[index];
    // The old position is the key for leaving, so the index is updated before the record is
    // overwritten. Leaving before entering also keeps the number of used slots within the limit
    // for which the table was sized.
    if (mm->spots_active && !voxel_pos_equal(r->pos, to)) {
        mirbo_spot_leave(mm, r->pos, r->id);
        mirbo_spot_enter(mm, to, r->id);
    }
    r->pos = to;
}

// Closes the gap by moving the later items down one place, which keeps their order. The index must
// be below the count; for the last item nothing is moved and the count alone drops.
template <typename T>
static void mirbo_array_remove(DynArray<T>* array, u64 index)
{
    memmove((void*)&array->items[index], (const void*)&array->items[index + 1],
            (array->count - index - 1) * sizeof(T));
    array->count--;
}

// A mirbo that owns a lock gives it back: nobody with an equal score could
// take it over, and a lock at the top score would block its edit for ever.
static void mirbo_release_lock(MirboMan* mm, const WorkRecord& work)
{
    if (work.situation != SITUATION_TASK)
        return;
    // When the command chunk is not found there is no lock to give back, and the removal goes on.
    CommandChunk* cc = task_man_get_cc(mm->task_man, work.cid);
    if (cc)
        task_man_unlock(mm->task_man, cc, (i16)work.voxel_index);
}

void mirbo_man_remove_at(MirboMan* mm, u64 index)
{
    // Both references point into the arrays. After the shifts at the end they would name the next
    // mirbo, so everything that needs this mirbo's id, position, lock or path comes before them.
    const MirboRecord& r = mm->mirbos.items[index];
    const WorkRecord& work = mm->work.items[index];
    // This check and the next one report and do not stop the removal.
    if (work.situation >= 4)
        UTIL_ERROR_AT("qb_server_mirbo_man", 88, "killing mirbo in invalid task %d", work.situation);
    if ((r.state >= MIRBO_UNSET_HIGH_FIRST && r.state <= MIRBO_HELD_OR_FLYING_LAST) ||
        r.state > MIRBO_WORKING)
        UTIL_ERROR_AT("qb_server_mirbo_man", 114, "killing mirbo in invalid state %d", r.state);
    mirbo_release_lock(mm, work);
    if (work.path_id != 0)
        path_man_release(mm->path_man, work.path_id);
    task_man_forget_mirbo(mm->task_man, r.id);
    if (mm->spots_active)
        mirbo_spot_leave(mm, r.pos, r.id);
    // All three arrays drop the same index, or the records of later mirbos would no longer belong
    // together. Those mirbos move down by one, so a loop that removes as it goes must look at the
    // same index again.
    mirbo_array_remove(&mm->mirbos, index);
    mirbo_array_remove(&mm->motion, index);
    mirbo_array_remove(&mm->work, index);
}

bool mirbo_man_kill(MirboMan* mm, u32 id)
{
    i32 index = mirbo_man_index_of(mm, id);
    if (index < 0)
        return false;
    mirbo_man_remove_at(mm, (u64)index);
    return true;
}

void mirbo_man_print(const MirboMan* mm)
{
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        const MirboRecord& r = mm->mirbos.items[i];
        log_line("%d (%d,%d,%d) (%d,%d,%d) %d", (i32)r.id, r.pos.cx, r.pos.cy, r.pos.cz, r.pos.x, r.pos.y,
                 r.pos.z, r.state);
    }
}

void mirbo_man_reevaluate_all(MirboMan* mm)
{
    for (u64 i = 0; i < mm->work.count; i++) {
        // Other situations stay: overwriting SITUATION_TASK would lose the mark by which
        // mirbo_release_lock knows that a lock is held.
        if (mm->work.items[i].situation == SITUATION_NONE)
            mm->work.items[i].situation = SITUATION_REEVALUATE;
    }
}

void mirbo_man_convert_axes(MirboMan* mm)
{
    for (u64 i = 0; i < mm->mirbos.count; i++)
        mm->mirbos.items[i].pos = voxel_pos_turn_axes(mm->mirbos.items[i].pos);
}

static bool mirbo_other_at(const MirboMan* mm, VoxelPos pos, u32 own_id)
{
    if (mm->spots_active) {
        const MirboSpot* spot = mirbo_spot_find(mm, pos);
        // Ids are unique, so of two or more mirbos at least one is another. For a single one the
        // xor is its own id and can be compared; a free slot gives false whatever ids it still
        // holds.
        return spot->count >= 2 || (spot->count == 1 && spot->ids != own_id);
    }
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        const MirboRecord& r = mm->mirbos.items[i];
        if (r.id != own_id && voxel_pos_equal(r.pos, pos))
            return true;
    }
    return false;
}

bool mirbo_man_occupied(const MirboMan* mm, VoxelPos pos)
{
    if (mm->spots_active)
        return mirbo_spot_find(mm, pos)->count != 0;
    for (u64 i = 0; i < mm->mirbos.count; i++) {
        if (voxel_pos_equal(mm->mirbos.items[i].pos, pos))
            return true;
    }
    return false;
}

bool mirbo_man_position_taken(const MirboMan* mm, RegionKey key, VoxelPos pos, u32 own_id)
{
    if (mirbo_other_at(mm, pos, own_id))
        return true;
    // Mobs are looked up in the bucket of the key alone, so the key must be the region of pos. A
    // region without a bucket has no mobs to test.
    i32 bucket = mob_man_bucket_index(mm->mob_man, key);
    if (bucket < 0)
        return false;
    const MobBucket& b = mm->mob_man->buckets.items[bucket];
    for (u64 i = 0; i < b.count; i++) {
        if (voxel_pos_equal(b.mobs[i].pos, pos))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Movement

namespace {

// Mirbos read with the generating lookup: every voxel is known (0 where
// there is no chunk, above and below the world).
struct MirboWalker {
    MirboMan* mm;
    u32 own_id;
    // Each movement call below builds its own walker, so this cache starts empty and lasts for
    // that one operation.
    ChunkCache cache;

    MirboWalker(MirboMan* m, u32 id) : mm(m), own_id(id)
    {
        chunk_cache_init(&cache);
    }
    i32 read(VoxelPos p)
    {
        return chunk_graph_voxel_at(mm->chunk_graph, p, &cache, nullptr);
    }
    bool stands_in(u8 v) const
    {
        return gvoxeltypes.passable.member[v];
    }
    bool taken(VoxelPos p) const
    {
        // The walker's own id is left out, otherwise it would find its own voxel taken and climb
        // off itself.
        return mirbo_man_position_taken(mm, voxel_pos_region(p), p, own_id);
    }
};

} // namespace

static bool mirbo_mode_accepts(u8 mode, u8 v)
{
    switch (mode) {
    case MOVE_FLY:
        return v == VOXEL_EMPTY;
    case MOVE_WALK:
        return gvoxeltypes.passable.member[v];
    case MOVE_SWIM:
        return gvoxeltypes.liquid.member[v];
    default:
        return true;
    }
}

static u8 mirbo_voxel(MirboMan* mm, VoxelPos p, ChunkCache* cache)
{
    return chunk_graph_voxel_at(mm->chunk_graph, p, cache, nullptr);
}

bool mirbo_man_try_enter(MirboMan* mm, VoxelPos target, u8 current, u8 dir, u8 mode, u32 own_id,
                         ChunkCache* cache, VoxelPos* out, u8* out_voxel)
{
    // Refused before the target is read, so a hopeless upward try generates no terrain.
    if (mode == MOVE_WALK && dir == DIR_UP && current != VOXEL_SCAFFOLD)
        return false;
    u8 v = mirbo_voxel(mm, target, cache);
    if (mirbo_mode_accepts(mode, v)) {
        // An acceptable voxel with somebody in it ends the try. Stepping up is for voxels the mode
        // does not accept, so a mirbo does not climb onto another one this way.
        if (mirbo_man_position_taken(mm, voxel_pos_region(target), target, own_id))
            return false;
        if (mode == MOVE_WALK) {
            u8 in_liquid;
            // The result of the fall is not needed: it tells whether the position differs from
            // target, but entering target is already a move. The fall supplies the final position
            // and voxel, which may lie below target.
            mirbo_man_fall(mm, target, own_id, &in_liquid, out, out_voxel);
        } else {
            *out = target;
            *out_voxel = v;
        }
        return true;
    }
    // The horizontal directions are numbered before up and down, so this drops the vertical ones,
    // which get no step up.
    if (dir > DIR_NEG_Y)
        return false;
    // Onto a one-voxel obstacle: the walker stands on it, no fall.
    VoxelPos up = voxel_pos_step(target, DIR_UP);
    // Tested before the read and the occupancy test, so neither is made for a voxel above the
    // world.
    if (up.cz > WALKER_TOP_LEVEL)
        return false;
    u8 above = mirbo_voxel(mm, up, cache);
    if (!mirbo_mode_accepts(mode, above) || mirbo_man_position_taken(mm, voxel_pos_region(up), up, own_id))
        return false;
    *out = up;
    *out_voxel = above;
    return true;
}

bool mirbo_man_try_step_dir(MirboMan* mm, VoxelPos pos, u8 current, u8 dir, u8 mode, u32 own_id,
                            ChunkCache* cache, VoxelPos* out, u8* out_voxel)
{
    return mirbo_man_try_enter(mm, voxel_pos_step(pos, dir), current, dir, mode, own_id, cache, out,
                               out_voxel);
}

bool mirbo_man_climb_out(MirboMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out,
                         u8* out_voxel)
{
    MirboWalker w(mm, own_id);
    return walker_climb_out(w, pos, out_in_liquid, out, out_voxel);
}

bool mirbo_man_fall(MirboMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out, u8* out_voxel)
{
    MirboWalker w(mm, own_id);
    return walker_fall(w, pos, out_in_liquid, out, out_voxel);
}

bool mirbo_man_settle(MirboMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out, u8* out_voxel)
{
    // The fall is tried only if climbing did not move the mirbo, so one call does not lift it and
    // drop it again.
    if (mirbo_man_climb_out(mm, pos, own_id, out_in_liquid, out, out_voxel))
        return true;
    return mirbo_man_fall(mm, pos, own_id, out_in_liquid, out, out_voxel);
}

bool mirbo_man_unblock_in_chunk(MirboMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                                VoxelPos* out, u8* out_voxel)
{
    MirboWalker w(mm, own_id);
    return walker_unblock_in_chunk(w, voxels, pos, out_in_liquid, out, out_voxel);
}

bool mirbo_man_settle_in_chunk(MirboMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                               VoxelPos* out, u8* out_voxel)
{
    MirboWalker w(mm, own_id);
    return walker_settle_in_chunk(w, voxels, pos, out_in_liquid, out, out_voxel);
}

bool mirbo_man_unblock(MirboMan* mm, VoxelPos pos, u32 own_id, VoxelPos* out, u8* out_voxel)
{
    if (pos.cz > WALKER_TOP_LEVEL) {
        *out = pos;
        *out_voxel = VOXEL_EMPTY;
        return true;
    }
    const u8* chunk = chunk_graph_chunk_at_voxel(mm->chunk_graph, pos);
    // Being passable is enough here; who else stands there is not asked. A chunk that is not in
    // memory goes on to the climb, whose reads generate it.
    if (chunk && gvoxeltypes.passable.member[chunk[chunk_graph_voxel_index_of(pos)]])
        return false;
    u8 in_liquid;
    return mirbo_man_climb_out(mm, pos, own_id, &in_liquid, out, out_voxel);
}

// ---------------------------------------------------------------------------
// Wandering

static bool mirbo_wander_walk(MirboMan* mm, VoxelPos pos, u8 current, u8 facing, u32 own_id, u32 r,
                              ChunkCache* cache, VoxelPos* out, u8* out_facing, u8* out_voxel)
{
    u8 in_liquid = 0;
    // Getting unstuck or falling uses up the whole step: the random draw is then not looked at and
    // the facing stays as the caller preset it. Past both calls the mirbo is known to stay at pos,
    // from which the draw starts.
    if (mirbo_man_climb_out(mm, pos, own_id, &in_liquid, out, out_voxel))
        return true;
    if (mirbo_man_fall(mm, pos, own_id, &in_liquid, out, out_voxel))
        return true;
    switch (walker_walk_draw(pos, facing, r, in_liquid, out, out_facing)) {
    case WALK_STAYS:
        return false;
    case WALK_MOVED:
        *out_voxel = mirbo_voxel(mm, *out, cache);
        return true;
    case WALK_STEP:
        break;
    }
    // One step in eight is a vertical try, which succeeds only from scaffold.
    u8 dir = facing;
    // Bits 2 to 4 must all be set, and bit 5 picks the way: 0x3C tries up, 0x1C tries down.
    if ((r & 0x1C) == 0x1C)
        dir = (r & 0x20) ? DIR_UP : DIR_DOWN;
    return mirbo_man_try_step_dir(mm, pos, current, dir, MOVE_WALK, own_id, cache, out, out_voxel);
}

static bool mirbo_wander_in_mode(MirboMan* mm, VoxelPos pos, u8 current, u8 facing, u8 mode, u32 own_id,
                                 u32 r, WanderLevels levels, ChunkCache* cache, VoxelPos* out, u8* out_facing,
                                 u8* out_voxel)
{
    VoxelPos target;
    u8 dir;
    // The target uses up part of the draw; what is left of it decides the turn below, so no second
    // draw is needed.
    u32 rest = walker_wander_target(pos, facing, r, levels, &target, &dir);
    bool moved = mirbo_man_try_enter(mm, target, current, dir, mode, own_id, cache, out, out_voxel);
    // A refused entry writes no outputs, so they are set to the mirbo's present place.
    if (!moved) {
        *out = pos;
        *out_voxel = mirbo_voxel(mm, pos, cache);
    }
    // Kept as a statement of its own: inside the || below, the turn would be skipped whenever the
    // mirbo moved.
    bool turned = walker_turn_by_draw(facing, rest, out_facing);
    return moved || turned;
}

bool mirbo_man_wander(MirboMan* mm, VoxelPos pos, u8 current, u8 facing, u8 mode, u32 own_id,
                      ChunkCache* cache, VoxelPos* out, u8* out_facing, u8* out_voxel)
{
    // One draw serves the step and the turn, and it is taken before the mode is looked at, so an
    // unknown mode uses one too. The outputs are preset next because several paths return without
    // writing them.
    u32 r = rand15();
    *out = pos;
    *out_facing = facing;
    *out_voxel = current;
    switch (mode) {
    case MOVE_WALK:
        return mirbo_wander_walk(mm, pos, current, facing, own_id, r, cache, out, out_facing, out_voxel);
    case MOVE_FLY: {
        u8 in_liquid;
        if (mirbo_man_climb_out(mm, pos, own_id, &in_liquid, out, out_voxel))
            return true;
        // A flier sinks only from level 5 down and rises up to level 7.
        return mirbo_wander_in_mode(mm, pos, current, facing, MOVE_FLY, own_id, r, {INT16_MIN, 5, 6}, cache,
                                    out, out_facing, out_voxel);
    }
    case MOVE_SWIM: {
        // Out of liquid a swimmer does not swim but drops. No step has used bits of the draw in
        // this case, so the turn gets the whole of it.
        if (!walker_liquid(mirbo_voxel(mm, pos, cache))) {
            u8 in_liquid;
            bool fell = mirbo_man_fall(mm, pos, own_id, &in_liquid, out, out_voxel);
            walker_turn_by_draw(facing, r, out_facing);
            return fell;
        }
        return mirbo_wander_in_mode(mm, pos, current, facing, MOVE_SWIM, own_id, r, WANDER_ANY_LEVEL, cache,
                                    out, out_facing, out_voxel);
    }
    default:
        return false;
    }
}
