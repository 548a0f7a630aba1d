/*
 * Keeps the mob records in one bucket per region plus a transit list, and holds the rules by which
 * mobs are born, move and are stored. A bucket is looked up by region key and created on demand,
 * which moves the bucket array, so functions pass indexes around and take pointers only once the
 * target exists. Births take an id from last_id and append to a bucket; grabs and releases pass a
 * mob between bucket and transit through mob_man_move. The movement functions change no record:
 * they read voxels and occupancy and write the resulting position for the caller to apply.
 * mob_man_init must run before the rest.
 */
#include "world/qb_server_mob_man.h"

#include "base/qb_util.h"
#include "math/qb_math.h"
#include "math/qb_rand.h"
#include "net/qb_network_util.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_terrain_query.h"
#include "world/qb_server_area_man.h"
#include "world/qb_server_bucket.h"
#include "world/qb_server_mirbo_man.h"
#include "world/qb_server_walker.h"

#include <cassert>
#include <cstring>

static const u64 MOB_BUCKET_RESERVE = 4;

// The three managers are kept as plain pointers, which mob_man_free leaves alone. The transit list
// lies inside MobMan, so zeroing it also sets its count to 0.
void mob_man_init(MobMan* mm, ChunkGraph* cg, MirboMan* mirbos, AreaMan* areas)
{
    mm->chunk_graph = cg;
    mm->mirbo_man = mirbos;
    mm->area_man = areas;
    mm->last_id = 0;
    memset((void*)&mm->transit, 0, sizeof(mm->transit));
    mm->buckets = {};
    dyn_array_reserve(&mm->buckets, MOB_BUCKET_RESERVE);
}

void mob_man_free(MobMan* mm)
{
    dyn_array_free(&mm->buckets);
}

// Kinds start at 1, so the table is read at kind - 1: kind 4 reads modes[3], MOVE_FLY. The range
// test keeps kind 0, or one above 6 from a content file, from indexing outside the table.
u8 mob_man_move_mode(u8 kind)
{
    static const u8 modes[6] = {MOVE_WALK, MOVE_WALK, MOVE_FLY, MOVE_FLY, MOVE_SWIM, MOVE_SWIM};
    return kind >= 1 && kind <= 6 ? modes[kind - 1] : 0;
}

MobBucket* mob_man_block(MobMan* mm, i32 block)
{
    return bucket_or_transit(&mm->buckets, &mm->transit, block);
}

i32 mob_man_bucket_index(const MobMan* mm, RegionKey key)
{
    return bucket_index_of(mm->buckets, key);
}

// changed is 1 when play creates the bucket and 0 when mob_man_load_bucket does, since contents
// just read are no change.
static u32 mob_man_new_bucket(MobMan* mm, RegionKey key, u8 changed)
{
    u32 index = bucket_add(&mm->buckets, mm->area_man, area_man_set_mob_bucket, key);
    mm->buckets.items[index].changed = changed;
    return index;
}

// The region's bucket index, created (changed, registered with the area
// manager) when missing. Creating moves the bucket array.
static u32 mob_man_bucket_for_region(MobMan* mm, RegionKey key)
{
    i32 index = mob_man_bucket_index(mm, key);
    return index >= 0 ? (u32)index : mob_man_new_bucket(mm, key, 1);
}

// Slot i of mobs, motion and ticks describes one mob, so the three are written together. In a full
// block the slot handed out is the last one, and its mob is overwritten.
static void mob_block_append(MobBucket* b, const MobRecord& mob, const MotionRecord& motion,
                             const MobTickRecord& ticks)
{
    u64 slot = bucket_append_slot(b);
    b->mobs[slot] = mob;
    b->motion[slot] = motion;
    b->ticks[slot] = ticks;
}

static void mob_block_append_new(MobBucket* b, const MobRecord& mob)
{
    MotionRecord motion;
    memset(&motion, 0, sizeof(motion));
    mob_block_append(b, mob, motion, MobTickRecord{});
}

// Closes the gap in all three arrays alike. A slot number above the removed one that a caller
// still holds is then one too high.
static void mob_block_remove(MobBucket* b, u64 slot)
{
    bucket_remove_slot(b, slot, b->mobs, b->motion, b->ticks);
}

bool mob_man_find(const MobMan* mm, u32 id, i32* out_bucket, u64* out_slot)
{
    if (mob_man_locate(mm, id, out_bucket, out_slot))
        return true;
    mob_man_report_missing(id);
    return false;
}

void mob_man_report_missing(u32 id)
{
    UTIL_ERROR_AT("qb_server_mob_man", 41, "Could not find mob id %d", (i32)id);
}

bool mob_man_locate(const MobMan* mm, u32 id, i32* out_bucket, u64* out_slot)
{
    return bucket_locate<&MobBucket::mobs>(mm->buckets, mm->transit, id, out_bucket, out_slot);
}

u64 mob_man_count(const MobMan* mm)
{
    return bucket_total(mm->buckets);
}

u64 mob_man_collect(const MobMan* mm, MobRecord* out)
{
    u64 n = 0;
    // Going through the area entries rather than the bucket array leaves out the buckets of
    // inactive areas. AREA_NO_BUCKET marks an entry without mobs and must not be used as an index.
    const DynArray<AreaEntry>& entries = mm->area_man->entries;
    for (u64 i = 0; i < entries.count; i++) {
        const AreaEntry& e = entries.items[i];
        if (e.active && e.mob_bucket != AREA_NO_BUCKET)
            n += bucket_copy_records<&MobBucket::mobs>(mm->buckets.items[e.mob_bucket], out + n);
    }
    return n + bucket_copy_records<&MobBucket::mobs>(mm->transit, out + n);
}

void mob_man_add(MobMan* mm, MobRecord record)
{
    // The index first: creating the bucket moves the array.
    u32 index = mob_man_bucket_for_region(mm, voxel_pos_region(record.pos));
    MobBucket* b = &mm->buckets.items[index];
    mob_block_append_new(b, record);
    // The lookup flags a bucket only when it creates one, so an existing bucket is flagged here.
    b->changed = 1;
}

// Cuts to a whole number: a draw of 0.7 with n = 4 gives 2.8 and so 2.
static u8 mob_draw_below(f32 n)
{
    return (u8)(i32)(rand_float() * n);
}

// Adding 1 shifts the range to kinds 1 to 6: a draw of 0.5 gives 4, a flying kind.
static u8 mob_draw_kind()
{
    return (u8)(i32)(rand_float() * 6.0f + 1.0f);
}

// The next mob id, or 0 with a line when the ids are used up.
static u32 mob_man_take_id(MobMan* mm)
{
    u32 id = entity_next_id(mm->last_id);
    if (id == 0) {
        UTIL_ERROR("qb_server_mob_man", "the last mob id is taken: no mob born");
        return 0;
    }
    // Advanced only after success, so last_id keeps its value once the ids have run out.
    mm->last_id = id;
    return id;
}

u32 mob_man_create_random(MobMan* mm)
{
    u32 id = mob_man_take_id(mm);
    if (id == 0)
        return 0;
    MobRecord r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.state = MIRBO_IDLE;
    // The draws in this order.
    r.kind = mob_draw_kind();
    r.facing = mob_draw_below(4.0f);
    // The cast cuts toward zero: a draw of -0.9 gives -4.5 and so chunk -4, and draws between -0.2
    // and 0.2 share chunk 0.
    r.pos.cx = (i16)(i32)((f64)rand_float_signed() * 5.0);
    r.pos.cy = (i16)(i32)((f64)rand_float_signed() * 5.0);
    r.pos.x = (i8)mob_draw_below(16.0f);
    r.pos.y = (i8)mob_draw_below(16.0f);
    r.pos.z = (i8)mob_draw_below(16.0f);
    r.pos.cz = WALKER_TOP_LEVEL;
    mob_man_add(mm, r);
    return r.id;
}

void mob_man_spawn_in_sector(MobMan* mm, RegionKey region, SectorKey sector)
{
    i8 rx = chunk_graph_region_x(region);
    i8 ry = chunk_graph_region_y(region);
    // Another region's sector would name a bit of this region's mask (or none).
    if (chunk_graph_region_key(sector) != region) {
        UTIL_ERROR("qb_server_mob_man", "sector (%d,%d) outside region (%d,%d)", sector.sx, sector.sy, rx,
                   ry);
        return;
    }
    // A region is 4 by 4 sectors, so the bit lies in 0 to 15 and fits the u16 mask. Sector (5, -2)
    // in region (1, -1) gives 5 - 4 = 1 and -2 + 4 = 2, hence bit 1 + 4 * 2 = 9.
    i8 bit = (i8)((i8)(sector.sx - 4 * rx) + 4 * (i8)(sector.sy - 4 * ry));
    u32 index = mob_man_bucket_for_region(mm, region);
    MobBucket* b = &mm->buckets.items[index];
    if (b->spawned_mask & (1u << bit))
        return;
    // Marked before the births, so a sector whose mobs are cut short by the id limit still counts
    // as spawned.
    b->spawned_mask = (u16)(b->spawned_mask | (1u << bit));
    b->changed = 1;
    // Bit 1 is forced on and bit 0 is random, which gives 2 or 3.
    u32 n = (rand15() & 1) | 2;
    for (u32 i = 0; i < n; i++) {
        u32 id = mob_man_take_id(mm);
        if (id == 0)
            return;
        MobRecord r;
        memset(&r, 0, sizeof(r));
        r.id = id;
        r.state = MIRBO_IDLE;
        r.kind = mob_draw_kind();
        r.facing = mob_draw_below(4.0f);
        u8 ox = mob_draw_below(8.0f);
        u8 oy = mob_draw_below(8.0f);
        r.pos.x = (i8)mob_draw_below(16.0f);
        r.pos.y = (i8)mob_draw_below(16.0f);
        r.pos.z = (i8)mob_draw_below(16.0f);
        // In a random chunk column of the sector, at its top level.
        r.pos.cx = (i16)(8 * sector.sx + ox);
        // A sector is 8 chunks wide: sy = -2 with oy = 3 gives -16 + 3 = -13.
        r.pos.cy = (i16)(8 * sector.sy + oy);
        r.pos.cz = WALKER_TOP_LEVEL;
        mob_block_append_new(b, r);
    }
}

// Whether a mirbo (any id), or another mob than own_id of the region's
// bucket, stands exactly at pos.
static bool mob_man_position_taken(const MobMan* mm, RegionKey key, VoxelPos pos, u32 own_id)
{
    // The mirbos are one list for the whole world, so it is scanned in full. No mirbo is excused
    // by id, because own_id names a mob.
    const DynArray<MirboRecord>& mirbos = mm->mirbo_man->mirbos;
    for (u64 i = 0; i < mirbos.count; i++) {
        if (voxel_pos_equal(mirbos.items[i].pos, pos))
            return true;
    }
    // Only the region's bucket is searched, so a mob in the transit list blocks no voxel.
    i32 bucket = mob_man_bucket_index(mm, key);
    if (bucket < 0)
        return false;
    const MobBucket& b = mm->buckets.items[bucket];
    for (u64 i = 0; i < b.count; i++) {
        if (b.mobs[i].id != own_id && voxel_pos_equal(b.mobs[i].pos, pos))
            return true;
    }
    return false;
}

static void mob_block_clear_ticks(MobBucket* b)
{
    // Skips blocks that were not updated. Code that sets a handled flag must set ticked too, or
    // the handled flag stays set.
    if (!b->ticked)
        return;
    for (u64 i = 0; i < b->count; i++)
        b->ticks[i].handled = 0;
    b->ticked = 0;
}

void mob_man_clear_tick_flags(MobMan* mm)
{
    for (u64 i = 0; i < mm->buckets.count; i++)
        mob_block_clear_ticks(&mm->buckets.items[i]);
    mob_block_clear_ticks(&mm->transit);
}

// From one block to another: appended there, removed here (later mobs move
// down). Both are looked up after the target may have been created.
static void mob_man_move(MobMan* mm, i32 from, u64 slot, i32 to)
{
    MobBucket* source = mob_man_block(mm, from);
    MobBucket* target = mob_man_block(mm, to);
    assert(slot < source->count);
    // Copied before the removal, which slides later mobs down over this slot.
    mob_block_append(target, source->mobs[slot], source->motion[slot], source->ticks[slot]);
    target->changed = 1;
    mob_block_remove(source, slot);
    source->changed = 1;
}

void mob_man_move_to_bucket(MobMan* mm, u32 bucket, u64 slot, RegionKey key)
{
    // The source is passed on as an index, since a pointer to it might not survive the creation of
    // the target.
    u32 target = mob_man_bucket_for_region(mm, key);
    mob_man_move(mm, (i32)bucket, slot, (i32)target);
}

void mob_man_move_to_transit(MobMan* mm, u32 bucket, u64 slot)
{
    mob_man_move(mm, (i32)bucket, slot, MOB_TRANSIT);
}

void mob_man_place_transit(MobMan* mm, u64 transit_index)
{
    if (transit_index >= mm->transit.count) {
        UTIL_ERROR("qb_server_mob_man", "no transit mob %d (of %d)", (i32)transit_index,
                   (i32)mm->transit.count);
        return;
    }
    // Points into the transit list, not the bucket array, so it stays valid when the target bucket
    // is created below.
    MobRecord* r = &mm->transit.mobs[transit_index];
    u8 in_liquid;
    VoxelPos settled = r->pos;
    bool flier = mob_man_move_mode(r->kind) == MOVE_FLY;
    // The fall is tried only if the climb reports false and the mob is no flier; a flier with
    // nothing to climb out of stays in the air.
    if (!mob_man_climb_out(mm, r->pos, r->id, &in_liquid, &settled) && !flier)
        mob_man_fall(mm, r->pos, r->id, &in_liquid, &settled);
    r->pos = settled;
    u32 target = mob_man_bucket_for_region(mm, voxel_pos_region(settled));
    mob_man_move(mm, MOB_TRANSIT, transit_index, (i32)target);
}

void mob_man_place_all_transit(MobMan* mm)
{
    // Placing the last one means the removal shifts nothing, and the count drops by one each
    // round, which ends the loop.
    while (mm->transit.count > 0)
        mob_man_place_transit(mm, mm->transit.count - 1);
}

// ---------------------------------------------------------------------------
// Content-file block

u64 mob_man_write_creature(const MirboRecord& r, u8* out)
{
    // mob_man_load_bucket reads the fields back in this same order, so the two must change
    // together. Motion and tick records are not stored.
    u64 n = netutil_write_u32(r.id, out);
    out[n++] = r.kind;
    out[n++] = r.state;
    out[n++] = r.facing;
    return n + netutil_write_voxel_pos(r.pos, out + n);
}

static bool mob_block_has_region(const MobBucket& b, RegionKey key)
{
    for (u64 i = 0; i < b.count; i++)
        if (voxel_pos_region(b.mobs[i].pos) == key)
            return true;
    return false;
}

u64 mob_man_serialize_bucket(const MobMan* mm, RegionKey key, u8* out)
{
    i32 bucket = mob_man_bucket_index(mm, key);
    if (bucket < 0 && !mob_block_has_region(mm->transit, key))
        return netutil_write_u32(0, out);
    // A region without a bucket whose held or flying mobs are stored has
    // spawned no sector yet: mask 0.
    u16 mask = bucket >= 0 ? mm->buckets.items[bucket].spawned_mask : 0;
    // The head is skipped now and filled in at the end, when the count is known. Two bucket mobs
    // and one transit mob give 6 + 3 * 16 = 54 bytes.
    u64 n = MOB_BLOCK_HEAD_BYTES;
    u32 count = 0;
    if (bucket >= 0) {
        const MobBucket& b = mm->buckets.items[bucket];
        for (u64 i = 0; i < b.count; i++, count++)
            n += mob_man_write_creature(b.mobs[i], out + n);
    }
    // Held and flying mobs are stored where they are, and come back as
    // bucket mobs.
    for (u64 i = 0; i < mm->transit.count; i++) {
        if (voxel_pos_region(mm->transit.mobs[i].pos) == key) {
            n += mob_man_write_creature(mm->transit.mobs[i], out + n);
            count++;
        }
    }
    netutil_write_u32(count, out);
    netutil_write_u16(mask, out + 4);
    return n;
}

u64 mob_man_load_bucket(MobMan* mm, RegionKey key, const u8* data, u64 size, u32 version, u32 revision)
{
    if (size < MOB_BLOCK_HEAD_BYTES) {
        UTIL_ERROR("qb_server_mob_man", "mob block of %d bytes", (i32)size);
        return 0;
    }
    u32 n = 0;
    u16 mask = 0;
    // Version 4 revision 1 still has the mask in bytes 0 and 1 and the count from byte 2; revision
    // 2 has the count first and the mask from byte 4.
    if (version > 4 || (version == 4 && revision >= 2)) {
        netutil_read_u32(&n, data);
        netutil_read_u16(&mask, data + 4);
    } else {
        netutil_read_u16(&mask, data);
        netutil_read_u32(&n, data + 2);
    }
    // Computed in 64 bits: a count of 268435456 times 16 would wrap to 0 in 32 bits and pass the
    // test below. That test comes before any bucket is made, so a refused block changes nothing.
    u64 used = MOB_BLOCK_HEAD_BYTES + CREATURE_RECORD_BYTES * (u64)n;
    if (used > size) {
        UTIL_ERROR("qb_server_mob_man", "mob block of %d bytes holds no %d mobs", (i32)size, (i32)n);
        return 0;
    }
    i32 existing = mob_man_bucket_index(mm, key);
    u32 index = existing >= 0 ? (u32)existing : mob_man_new_bucket(mm, key, 0);
    MobBucket* b = &mm->buckets.items[index];
    // The stored mask replaces that of an existing bucket, while the records are added behind the
    // mobs already there.
    b->spawned_mask = mask;
    const u8* in = data + MOB_BLOCK_HEAD_BYTES;
    for (u32 i = 0; i < n; i++, in += CREATURE_RECORD_BYTES) {
        MobRecord r;
        memset(&r, 0, sizeof(r));
        u64 at = netutil_read_u32(&r.id, in);
        r.kind = in[at++];
        r.state = in[at++];
        r.facing = in[at++];
        netutil_read_voxel_pos_fixup(&r.pos, in + at);
        mob_block_append_new(b, r);
    }
    return used;
}

static void mob_block_turn_axes(MobBucket* b)
{
    for (u64 i = 0; i < b->count; i++)
        b->mobs[i].pos = voxel_pos_turn_axes(b->mobs[i].pos);
}

void mob_man_convert_axes(MobMan* mm)
{
    for (u64 i = 0; i < mm->buckets.count; i++) {
        mob_block_turn_axes(&mm->buckets.items[i]);
        mm->buckets.items[i].changed = 1;
    }
    mob_block_turn_axes(&mm->transit);
}

// ---------------------------------------------------------------------------
// Movement

// The voxel without generating: -1 where the chunk is not in memory (also
// below the world), 0 above it.
static i32 mob_voxel(const MobMan* mm, VoxelPos p)
{
    // known separates the two meanings of a null chunk: empty space, or a chunk not in memory. The
    // i32 result keeps -1 apart from the voxel values 0 to 255.
    u8 known = 0;
    const u8* chunk = chunk_graph_chunk_at(mm->chunk_graph, ChunkPos{p.cx, p.cy, p.cz}, &known);
    if (!known)
        return -1;
    return chunk ? (i32)chunk[chunk_graph_voxel_index_of(p)] : (i32)VOXEL_EMPTY;
}

// The region is that of p, so a step across a region border is tested against the mobs of the
// neighbouring bucket.
static bool mob_taken(const MobMan* mm, VoxelPos p, u32 own_id)
{
    return mob_man_position_taken(mm, voxel_pos_region(p), p, own_id);
}

namespace {

// Gives the shared walker_ routines the mobs' view of the world: voxels, where a mob may stand,
// and which places are taken. It is built for one call and owns nothing.
struct MobWalker {
    const MobMan* mm;
    u32 own_id;
    i32 read(VoxelPos p) const
    {
        return mob_voxel(mm, p);
    }
    bool stands_in(u8 v) const
    {
        return v == VOXEL_EMPTY;
    }
    bool taken(VoxelPos p) const
    {
        return mob_taken(mm, p, own_id);
    }
};

} // namespace

// dir matters to walkers alone. A mode outside the three accepts any voxel, so a mob without a
// move mode has to be held back earlier, as mob_man_wander does.
static bool mob_mode_accepts(u8 mode, u8 dir, u8 v)
{
    switch (mode) {
    case MOVE_WALK:
        return dir == DIR_UP ? v == VOXEL_SCAFFOLD : gvoxeltypes.passable.member[v];
    case MOVE_FLY:
        return v == VOXEL_EMPTY;
    case MOVE_SWIM:
        return walker_liquid(v);
    default:
        return true;
    }
}

// Tries the target, then the voxel above if the target's voxel refuses the mode. A target that is
// accepted but occupied ends the try at once. On failure out is left unwritten, so mob_wander_try
// puts the old position back itself.
bool mob_man_try_enter(MobMan* mm, VoxelPos target, u8 dir, u8 mode, u32 own_id, VoxelPos* out)
{
    i32 v = mob_voxel(mm, target);
    if (v < 0)
        return false;
    if (mob_mode_accepts(mode, dir, (u8)v)) {
        if (mob_taken(mm, target, own_id))
            return false;
        // A walker drops from the voxel it entered, so out may lie below the target. The fall's
        // result is ignored because the step already counts as a move.
        if (mode == MOVE_WALK) {
            u8 in_liquid;
            mob_man_fall(mm, target, own_id, &in_liquid, out);
        } else {
            *out = target;
        }
        return true;
    }
    // Any blocked move tries the voxel above, by the same rule.
    VoxelPos up = voxel_pos_step(target, DIR_UP);
    if (up.cz > WALKER_TOP_LEVEL)
        return false;
    i32 above = mob_voxel(mm, up);
    // dir is unchanged, so a walker going sideways needs a passable voxel here, not scaffold: it
    // mounts a ledge one voxel high in a single step.
    if (above < 0 || !mob_mode_accepts(mode, dir, (u8)above) || mob_taken(mm, up, own_id))
        return false;
    *out = up;
    return true;
}

bool mob_man_climb_out(MobMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out)
{
    MobWalker w = {mm, own_id};
    u8 voxel;
    return walker_climb_out(w, pos, out_in_liquid, out, &voxel);
}

bool mob_man_fall(MobMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out)
{
    MobWalker w = {mm, own_id};
    u8 voxel;
    return walker_fall(w, pos, out_in_liquid, out, &voxel);
}

bool mob_man_settle(MobMan* mm, VoxelPos pos, u32 own_id, u8* out_in_liquid, VoxelPos* out)
{
    if (mob_man_climb_out(mm, pos, own_id, out_in_liquid, out))
        return true;
    return mob_man_fall(mm, pos, own_id, out_in_liquid, out);
}

bool mob_man_unblock_in_chunk(MobMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                              VoxelPos* out)
{
    MobWalker w = {mm, own_id};
    u8 voxel;
    return walker_unblock_in_chunk(w, voxels, pos, out_in_liquid, out, &voxel);
}

bool mob_man_settle_in_chunk(MobMan* mm, const u8* voxels, VoxelPos pos, u32 own_id, u8* out_in_liquid,
                             VoxelPos* out)
{
    MobWalker w = {mm, own_id};
    u8 voxel;
    return walker_settle_in_chunk(w, voxels, pos, out_in_liquid, out, &voxel);
}

// ---------------------------------------------------------------------------
// Wandering

static bool mob_wander_walk(MobMan* mm, VoxelPos pos, u8 facing, u32 own_id, u32 r, VoxelPos* out,
                            u8* out_facing)
{
    // Filled in by the calls below for walker_walk_draw. A climb or a fall uses up the turn: the
    // mob then neither steps nor changes its facing.
    u8 in_liquid = 0;
    if (mob_man_climb_out(mm, pos, own_id, &in_liquid, out))
        return true;
    if (mob_man_fall(mm, pos, own_id, &in_liquid, out))
        return true;
    // The draw can settle the turn by itself; only WALK_STEP leads to a step straight ahead.
    WalkerWalk walk = walker_walk_draw(pos, facing, r, in_liquid, out, out_facing);
    if (walk != WALK_STEP)
        return walk == WALK_MOVED;
    // A walking mob never tries a vertical move.
    return mob_man_try_enter(mm, voxel_pos_step(pos, facing), facing, MOVE_WALK, own_id, out);
}

// After a try: a success turns by bit 1 when bit 0 is set; a failure always
// turns, by bit 0.
static void mob_wander_turn(u8 facing, u32 rest, bool moved, u8* out_facing)
{
    // With rest = 2, a failed try turns by 0, while a success keeps the facing because bit 0 is
    // clear; with rest = 3 both turn by 1.
    if (!moved)
        *out_facing = walker_turn(facing, rest & 1);
    else
        walker_turn_by_draw(facing, rest, out_facing);
}

static bool mob_wander_try(MobMan* mm, VoxelPos pos, u8 facing, u8 mode, u32 own_id, u32 r,
                           WanderLevels levels, VoxelPos* out, u8* out_facing)
{
    VoxelPos target;
    u8 dir;
    // One random value serves twice: the target uses part of it and the rest decides the turn.
    u32 rest = walker_wander_target(pos, facing, r, levels, &target, &dir);
    bool moved = mob_man_try_enter(mm, target, dir, mode, own_id, out);
    if (!moved)
        *out = pos;
    mob_wander_turn(facing, rest, moved, out_facing);
    return moved;
}

bool mob_man_wander(MobMan* mm, VoxelPos pos, u8 facing, u8 mode, u32 own_id, VoxelPos* out, u8* out_facing)
{
    u32 r = rand15();
    *out = pos;
    *out_facing = facing;
    switch (mode) {
    case MOVE_WALK:
        return mob_wander_walk(mm, pos, facing, own_id, r, out, out_facing);
    case MOVE_FLY: {
        u8 in_liquid;
        if (mob_man_climb_out(mm, pos, own_id, &in_liquid, out))
            return true;
        // A flying mob sinks only from level 5 up and rises up to level 7.
        return mob_wander_try(mm, pos, facing, MOVE_FLY, own_id, r, {5, INT16_MAX, 6}, out, out_facing);
    }
    case MOVE_SWIM: {
        i32 v = mob_voxel(mm, pos);
        // A swimmer outside liquid, or in a chunk not in memory, falls instead of swimming. No
        // target was drawn, so the whole of r goes to the turn.
        if (v < 0 || !walker_liquid((u8)v)) {
            u8 in_liquid;
            bool fell = mob_man_fall(mm, pos, own_id, &in_liquid, out);
            mob_wander_turn(facing, r, fell, out_facing);
            return true;
        }
        // The result is dropped and true returned, since even a failed try has turned the mob.
        mob_wander_try(mm, pos, facing, MOVE_SWIM, own_id, r, WANDER_ANY_LEVEL, out, out_facing);
        return true;
    }
    default:
        return false;
    }
}
