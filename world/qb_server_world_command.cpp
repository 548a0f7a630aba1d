#include "base/qb_util.h"
#include "net/qb_server_packet_man.h"
#include "terrain/qb_server_chunk_edit.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_world.h"
#include "world/qb_server_world_work.h"

#include <cstring>

// The context of one command: the mirbos whose locks it cancelled and the
// command chunks of other commands that lost edits and remain, each once.
// Bitmaps go out as soon as they are final, in the order the records of a
// batch would take.
struct EditBatch {
    u32* owners;
    u64 owner_count;
    u64 owner_capacity;
    u16* changed;
    u64 changed_count;
    u64 changed_capacity;
    u64 refused;    // chunks that needed a new command chunk on a full board
    u32 connection; // whose command it is: its lines count against its limit
};

// The context of one chunk of a command. The additive path has a target
// command chunk, and its list of command chunks holds the chunk's others;
// the removal path has none and lists them all. Known-entry lists are
// indexes into the board's known array: those of the listed command chunks,
// grouped in list order, and those of the target when it existed before.
struct CommandScope {
    ChunkPos chunk;
    u8 has_target;
    u16 target_cid;
    // Found again by its cid whenever a command chunk left the board (the
    // array moved); its bitmap stays where it is.
    CommandChunk* target;
    u8* target_bits;
    u8 existed;
    u8 one_type; // removal path: only command chunks of `type`
    u8 type;
    u16* ccs;
    u64 cc_count;
    u32* known;
    u64 known_count;
    u32* target_known;
    u64 target_known_count;
    u8 pushed; // lists pushed on the scratch stack
};

// Which pending edits a cancellation may take: a type (0 any) and, when
// given, a property the command chunk's type must have.
struct CancelFilter {
    const VoxelPropertySet* property;
    u8 type;
};

static void world_command_find_target(World* world, CommandScope* scope)
{
    if (scope->has_target)
        scope->target = task_man_get_cc(&world->task_man, scope->target_cid);
}

static u8 world_command_target_type(const Brush* brush)
{
    static const u8 additive_targets[9] = {0,
                                           0, // 1: the brush voxel
                                           VOXEL_SCAFFOLD,
                                           VOXEL_DECONSTRUCTABLE,
                                           VOXEL_MINEABLE,
                                           VOXEL_CHOPABLE,
                                           VOXEL_HARVESTABLE,
                                           VOXEL_ATTACKABLE,
                                           0}; // 8: the brush voxel
    if (!brush->additive)
        return brush->mode == 2 ? (u8)VOXEL_DECONSTRUCTABLE : (u8)0;
    if (brush->mode == 1 || brush->mode == 8)
        return brush->voxel;
    return brush->mode < 9 ? additive_targets[brush->mode] : (u8)0;
}

// ---------------------------------------------------------------------------
// Scopes

// Of the command chunks of the scope's chunk.
static bool world_scope_lists(const CommandScope* scope, const CommandChunk& cc)
{
    if (scope->has_target)
        return cc.cid != scope->target_cid;
    return !scope->one_type || cc.type == scope->type;
}

// Fills lists 3 to 5 from the board as it stands; the lists have room for
// what they held when pushed (the board only shrinks while a scope lives).
static void world_command_fill_scope(World* world, CommandScope* scope)
{
    TaskMan* tm = &world->task_man;
    scope->cc_count = 0;
    for (u32 i = task_man_first_in_chunk(tm, scope->chunk); i != TASK_NO_CC;
         i = task_man_next_in_chunk(tm, i))
        if (world_scope_lists(scope, tm->ccs.items[i]))
            scope->ccs[scope->cc_count++] = (u16)i;
    scope->known_count = 0;
    for (u64 c = 0; c < scope->cc_count; c++) {
        u16 cid = tm->ccs.items[scope->ccs[c]].cid;
        for (u64 k = 0; k < tm->known.count; k++)
            if (tm->known.items[k].cid == cid)
                scope->known[scope->known_count++] = (u32)k;
    }
    scope->target_known_count = 0;
    if (scope->existed)
        for (u64 k = 0; k < tm->known.count; k++)
            if (tm->known.items[k].cid == scope->target_cid)
                scope->target_known[scope->target_known_count++] = (u32)k;
}

// Counts what the lists will hold, pushes them and fills them; false
// (reported, nothing pushed) when the scratch stack has no room for them.
static bool world_command_push_scope(World* world, CommandScope* scope)
{
    TaskMan* tm = &world->task_man;
    u64 ccs = 0, known = 0, target_known = 0;
    for (u32 i = task_man_first_in_chunk(tm, scope->chunk); i != TASK_NO_CC;
         i = task_man_next_in_chunk(tm, i)) {
        const CommandChunk& cc = tm->ccs.items[i];
        bool listed = world_scope_lists(scope, cc);
        bool target = scope->existed && scope->has_target && cc.cid == scope->target_cid;
        if (!listed && !target)
            continue;
        ccs += listed;
        for (u64 k = 0; k < tm->known.count; k++) {
            if (tm->known.items[k].cid != cc.cid)
                continue;
            known += listed;
            target_known += target;
        }
    }
    ScratchStack* scratch = world->scratch;
    const u64 sizes[3] = {ccs * sizeof(u16), known * sizeof(u32), target_known * sizeof(u32)};
    if (!scratch_stack_fits(scratch, sizes, 3)) {
        UTIL_ERROR("qb_server_world", "work command skips chunk %d %d %d: no scratch room", scope->chunk.x,
                   scope->chunk.y, scope->chunk.z);
        return false;
    }
    scope->ccs = scratch_stack_push_array<u16>(scratch, ccs);
    scope->known = scratch_stack_push_array<u32>(scratch, known);
    scope->target_known = scratch_stack_push_array<u32>(scratch, target_known);
    scope->pushed = 3;
    world_command_fill_scope(world, scope);
    return true;
}

static void world_command_pop_scratch(World* world, CommandScope* scope)
{
    for (; scope->pushed > 0; scope->pushed--)
        scratch_stack_pop(world->scratch);
}

// Finds or creates the target command chunk and fills the lists; false when
// the board has no room for a new one or the lists no room (a target made
// for this command then leaves the board again, empty as it is).
static bool world_command_open_cc(World* world, ChunkPos pos, u8 type, CommandScope* scope)
{
    TaskMan* tm = &world->task_man;
    task_man_note_change(tm, pos);
    scope->chunk = pos;
    scope->has_target = 1;
    const CommandChunk* target = task_man_find_cc(tm, pos, type);
    scope->existed = target != nullptr;
    if (!target)
        target = task_man_add_cc(tm, pos, type);
    if (!target)
        return false;
    scope->target_cid = target->cid;
    scope->target_bits = task_man_edit_bits(tm, target);
    if (world_command_push_scope(world, scope)) {
        world_command_find_target(world, scope);
        return true;
    }
    if (!scope->existed) {
        task_man_forget_cc(tm, scope->target_cid);
        task_man_remove_cc_at(tm, task_man_cc_index(tm, task_man_get_cc(tm, scope->target_cid)));
    }
    return false;
}

static bool world_command_open_chunk(World* world, ChunkPos pos, u8 one_type, u8 type, CommandScope* scope)
{
    task_man_note_change(&world->task_man, pos);
    scope->chunk = pos;
    scope->one_type = one_type;
    scope->type = type;
    return world_command_push_scope(world, scope);
}

// The target goes out with its bitmap when it has pending edits; otherwise it
// leaves the board.
static void world_command_close_cc(World* world, CommandScope* scope)
{
    TaskMan* tm = &world->task_man;
    CommandChunk* target = scope->target;
    if (target->edits > 0) {
        packet_man_send_chunk_block(world->packet_man, 0, target->type, scope->chunk,
                                    task_man_edit_bits(tm, target));
    } else {
        task_man_forget_cc(tm, target->cid);
        task_man_remove_cc_at(tm, task_man_cc_index(tm, target));
    }
    world_command_pop_scratch(world, scope);
}

// ---------------------------------------------------------------------------
// Cancelling

// Adds the value to one of the batch's sets (items[0 .. *count), room for
// capacity) unless it is there already.
template <typename T>
static void world_batch_add_once(T* items, u64* count, u64 capacity, T value)
{
    for (u64 i = 0; i < *count; i++)
        if (items[i] == value)
            return;
    if (*count < capacity)
        items[(*count)++] = value;
}

static void world_batch_drop_changed(EditBatch* batch, u16 cid)
{
    for (u64 i = 0; i < batch->changed_count; i++) {
        if (batch->changed[i] != cid)
            continue;
        memmove(&batch->changed[i], &batch->changed[i + 1], (batch->changed_count - i - 1) * sizeof(u16));
        batch->changed_count--;
        return;
    }
}

static bool world_filter_takes(const CancelFilter& filter, u8 type)
{
    return (filter.type == 0 || filter.type == type) && (!filter.property || filter.property->member[type]);
}

// The first listed command chunk whose type passes the filter and that has an
// edit pending at voxel i, as an index into the scope's list; -1 for none.
static i64 world_command_find_pending(World* world, const CommandScope* scope, u32 i, CancelFilter filter)
{
    TaskMan* tm = &world->task_man;
    for (u64 c = 0; c < scope->cc_count; c++) {
        const CommandChunk* d = &tm->ccs.items[scope->ccs[c]];
        if (world_filter_takes(filter, d->type) && task_bit_test(task_man_edit_bits(tm, d), i))
            return (i64)c;
    }
    return -1;
}

// The board work of one cancellation: the lock released (its owner reported,
// 0 for none), the bit and the counts of the command chunk and of its known
// entries brought down. True when that was the command chunk's last edit:
// it then leaves the board with its known entries.
static bool world_command_cancel_in_ccs(World* world, CommandScope* scope, u64 listed, u32 i, u32* out_owner)
{
    TaskMan* tm = &world->task_man;
    CommandChunk* d = &tm->ccs.items[scope->ccs[listed]];
    *out_owner = task_man_slot_locks(tm, d)[i].owner;
    if (*out_owner)
        task_man_unlock(tm, d, (i16)i);
    d->edits--;
    task_bit_clear(task_man_edit_bits(tm, d), i);
    for (u64 k = 0; k < scope->known_count; k++) {
        KnownCommandChunk* known = &tm->known.items[scope->known[k]];
        if (known->cid != d->cid)
            continue;
        known->cache_edits--;
        task_man_drop_hold(tm, known, i);
    }
    if (d->edits > 0)
        return false;
    task_man_forget_cc(tm, d->cid);
    task_man_remove_cc_at(tm, scope->ccs[listed]);
    return true;
}

// Cancels one pending edit of voxel i in the scope's command chunks; true
// when that removed its command chunk (the board's arrays then moved, so
// callers fetch their pointers again).
static bool world_command_cancel_voxel(World* world, u32 i, CancelFilter filter, EditBatch* batch,
                                       CommandScope* scope)
{
    i64 listed = world_command_find_pending(world, scope, i, filter);
    if (listed < 0)
        return false;
    // Captured before the command chunk may go.
    const CommandChunk d = world->task_man.ccs.items[scope->ccs[listed]];
    u32 owner = 0;
    bool removed = world_command_cancel_in_ccs(world, scope, (u64)listed, i, &owner);
    if (owner)
        world_batch_add_once(batch->owners, &batch->owner_count, batch->owner_capacity, owner);
    if (!removed) {
        world_batch_add_once(batch->changed, &batch->changed_count, batch->changed_capacity, d.cid);
        return false;
    }
    static const u8 zero_bitmap[TASK_BITMAP_BYTES] = {};
    packet_man_send_chunk_block(world->packet_man, 0, d.type, scope->chunk, zero_bitmap);
    world_batch_drop_changed(batch, d.cid);
    world_command_fill_scope(world, scope);
    world_command_find_target(world, scope);
    return true;
}

// ---------------------------------------------------------------------------
// The rules for one voxel

static bool world_scope_has_pending(World* world, const CommandScope* scope, u32 i)
{
    return world_command_find_pending(world, scope, i, CancelFilter{nullptr, 0}) >= 0;
}

static void world_command_add(World* world, CommandScope* scope, u32 i)
{
    TaskMan* tm = &world->task_man;
    task_bit_set(scope->target_bits, i);
    scope->target->edits++;
    for (u64 k = 0; k < scope->target_known_count; k++)
        tm->known.items[scope->target_known[k]].cache_edits++;
}

// What a voxel must be for the work of brush modes 4 to 6: mining, chopping,
// harvesting.
static const VoxelPropertySet* world_command_work_needs(u8 mode)
{
    const VoxelPropertySet* needs[3] = {&gvoxeltypes.mineable, &gvoxeltypes.chopable,
                                        &gvoxeltypes.harvestable};
    return needs[mode - 4];
}

static void world_command_add_edit(World* world, const Brush* brush, u32 i, const u8* voxels,
                                   EditBatch* batch, CommandScope* scope)
{
    // A voxel listed twice in one command is added once.
    if (task_bit_test(scope->target_bits, i))
        return;
    const CancelFilter any = {nullptr, 0};
    u8 v = voxels[i];
    switch (brush->mode) {
    case 1:
        if (v == brush->voxel) {
            world_command_cancel_voxel(world, i, CancelFilter{nullptr, VOXEL_DECONSTRUCTABLE}, batch, scope);
        } else if (gvoxeltypes.replaceable.member[v]) {
            world_command_cancel_voxel(world, i, any, batch, scope);
            world_command_add(world, scope, i);
        }
        break;
    case 2:
        if (brush->additive) {
            if (v == VOXEL_SCAFFOLD)
                world_command_cancel_voxel(world, i, CancelFilter{nullptr, VOXEL_DECONSTRUCTABLE}, batch,
                                           scope);
            else if (v == VOXEL_EMPTY && !world_scope_has_pending(world, scope, i))
                world_command_add(world, scope, i);
        } else {
            if (v == VOXEL_EMPTY)
                world_command_cancel_voxel(world, i, CancelFilter{nullptr, VOXEL_SCAFFOLD}, batch, scope);
            else if (v == VOXEL_SCAFFOLD && !world_scope_has_pending(world, scope, i))
                world_command_add(world, scope, i);
        }
        break;
    case 3:
        if (gvoxeltypes.deconstructable.member[v]) {
            world_command_cancel_voxel(world, i, any, batch, scope);
            world_command_add(world, scope, i);
        } else if (gvoxeltypes.replaceable.member[v]) {
            // A pending placement of a building voxel gives way.
            world_command_cancel_voxel(world, i, CancelFilter{&gvoxeltypes.deconstructable, 0}, batch, scope);
        }
        break;
    case 4:
    case 5:
    case 6:
        if (world_command_work_needs(brush->mode)->member[v]) {
            world_command_cancel_voxel(world, i, any, batch, scope);
            world_command_add(world, scope, i);
        }
        break;
    default:
        break;
    }
}

static void world_command_remove_edit(World* world, const Brush* brush, u32 i, const u8* voxels,
                                      EditBatch* batch, CommandScope* scope)
{
    u8 v = voxels[i];
    switch (brush->mode) {
    case 1:
        if (gvoxeltypes.replaceable.member[v])
            world_command_cancel_voxel(world, i, CancelFilter{&gvoxeltypes.deconstructable, 0}, batch, scope);
        break;
    case 3:
        if (gvoxeltypes.deconstructable.member[v])
            world_command_cancel_voxel(world, i, CancelFilter{nullptr, VOXEL_DECONSTRUCTABLE}, batch, scope);
        break;
    case 4:
    case 5:
    case 6:
        if (world_command_work_needs(brush->mode)->member[v])
            world_command_cancel_voxel(
                world, i, CancelFilter{nullptr, (u8)(VOXEL_MINEABLE + brush->mode - 4)}, batch, scope);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// One chunk of a command: its voxels in the order that `next` hands them out.

static bool world_command_adds(const Brush* brush)
{
    return brush->additive || brush->mode == 2;
}

template <typename Voxels>
static void world_command_chunk(World* world, const Brush* brush, u8 type, ChunkPos pos, EditBatch* batch,
                                Voxels for_each_voxel)
{
    if (!chunk_graph_chunk_in_world(pos))
        return;
    CommandScope scope = {};
    if (!world_command_adds(brush)) {
        if (world_command_open_chunk(world, pos, 0, 0, &scope) && scope.cc_count > 0) {
            const u8* voxels = chunk_graph_get_chunk(&world->chunk_graph, pos, nullptr);
            for_each_voxel([&](u32 i) { world_command_remove_edit(world, brush, i, voxels, batch, &scope); });
        }
        world_command_pop_scratch(world, &scope);
        return;
    }
    TaskMan* tm = &world->task_man;
    if (tm->ccs.count >= TASK_MAX_COMMAND_CHUNKS && !task_man_find_cc(tm, pos, type)) {
        batch->refused++;
        return;
    }
    if (!world_command_open_cc(world, pos, type, &scope))
        return;
    const u8* voxels = chunk_graph_get_chunk(&world->chunk_graph, pos, nullptr);
    for_each_voxel([&](u32 i) { world_command_add_edit(world, brush, i, voxels, batch, &scope); });
    world_command_close_cc(world, &scope);
}

static void world_command_chunk_glob(World* world, const Brush* brush, u8 type, ChunkPos pos,
                                     const VoxelBox* local, EditBatch* batch)
{
    world_command_chunk(world, brush, type, pos, batch, [local](auto visit) {
        for (i32 lz = local->b.z; lz >= local->a.z; lz--)
            for (i32 ly = local->a.y; ly <= local->b.y; ly++)
                for (i32 lx = local->a.x; lx <= local->b.x; lx++)
                    visit(chunk_graph_voxel_index((u32)lx, (u32)ly, (u32)lz));
    });
}

static void world_command_chunk_stamp(World* world, const Brush* brush, u8 type, ChunkPos pos,
                                      const LocalPos* locals, const u32* order, u64 count, EditBatch* batch)
{
    world_command_chunk(world, brush, type, pos, batch, [locals, order, count](auto visit) {
        for (u64 k = 0; k < count; k++) {
            LocalPos l = locals[order[k]];
            visit(chunk_graph_voxel_index(l.x, l.y, l.z));
        }
    });
}

// ---------------------------------------------------------------------------
// Commands

// Pushes the batch's lists; false (reported, nothing pushed) when the scratch
// stack has no room for them.
static bool world_command_begin(World* world, u32 connection, u64 chunks, EditBatch* batch)
{
    ScratchStack* scratch = world->scratch;
    batch->connection = connection;
    batch->owner_capacity = world->mirbo_man.mirbos.count;
    batch->changed_capacity = world->task_man.ccs.count + chunks;
    const u64 sizes[2] = {batch->owner_capacity * sizeof(u32), batch->changed_capacity * sizeof(u16)};
    if (!scratch_stack_fits(scratch, sizes, 2)) {
        if (world_may_report(world, connection))
            UTIL_ERROR("qb_server_world", "work command refused: no scratch room");
        return false;
    }
    batch->owners = scratch_stack_push_array<u32>(scratch, batch->owner_capacity);
    batch->changed = scratch_stack_push_array<u16>(scratch, batch->changed_capacity);
    batch->owner_count = 0;
    batch->changed_count = 0;
    batch->refused = 0;
    return true;
}

static void world_command_end(World* world, EditBatch* batch)
{
    TaskMan* tm = &world->task_man;
    if (batch->refused > 0 && world_may_report(world, batch->connection))
        UTIL_ERROR("qb_server_world", "work command: designation limit reached, %llu chunks skipped",
                   (unsigned long long)batch->refused);
    for (u64 i = 0; i < batch->changed_count; i++) {
        const CommandChunk* cc = task_man_get_cc(tm, batch->changed[i]);
        packet_man_send_chunk_block(world->packet_man, 0, cc->type, ChunkPos{cc->cx, cc->cy, cc->cz},
                                    task_man_edit_bits(tm, cc));
    }
    for (u64 i = 0; i < batch->owner_count; i++) {
        i32 index = mirbo_man_find(&world->mirbo_man, batch->owners[i]);
        if (index >= 0)
            world_mirbo_drop_task(world, (u64)index);
    }
    scratch_stack_pop(world->scratch);
    scratch_stack_pop(world->scratch);
    mirbo_man_reevaluate_all(&world->mirbo_man);
}

static i32 box_local_start(i32 c, i16 box_c, i8 box_l)
{
    return c == box_c ? box_l : 0;
}

static i32 box_local_end(i32 c, i16 box_c, i8 box_l)
{
    return c == box_c ? box_l : 15;
}

// The chunks of a clamped box, levels from the top, then rows of y, then x,
// each with its part of the box in local coordinates.
static void world_command_walk_box(World* world, const Brush* brush, u8 type, const VoxelBox* b,
                                   EditBatch* batch)
{
    for (i32 cz = b->b.cz; cz >= b->a.cz; cz--) {
        for (i32 cy = b->a.cy; cy <= b->b.cy; cy++) {
            for (i32 cx = b->a.cx; cx <= b->b.cx; cx++) {
                VoxelBox local = {};
                local.a.x = (i8)box_local_start(cx, b->a.cx, b->a.x);
                local.a.y = (i8)box_local_start(cy, b->a.cy, b->a.y);
                local.a.z = (i8)box_local_start(cz, b->a.cz, b->a.z);
                local.b.x = (i8)box_local_end(cx, b->b.cx, b->b.x);
                local.b.y = (i8)box_local_end(cy, b->b.cy, b->b.y);
                local.b.z = (i8)box_local_end(cz, b->b.cz, b->b.z);
                world_command_chunk_glob(world, brush, type, ChunkPos{(i16)cx, (i16)cy, (i16)cz}, &local,
                                         batch);
            }
        }
    }
}

void world_command_glob(World* world, u32 connection, const Brush* brush, const VoxelBox* box)
{
    VoxelBox b = *box;
    bool touches = chunk_graph_clamp_box(&b);
    EditBatch batch;
    if (!world_command_begin(world, connection, touches ? chunk_graph_box_chunk_count(&b) : 0, &batch))
        return;
    if (touches)
        world_command_walk_box(world, brush, world_command_target_type(brush), &b, &batch);
    world_command_end(world, &batch);
}

void world_command_stamp(World* world, u32 connection, const Brush* brush, const ChunkPos* chunks,
                         const LocalPos* locals, u64 n)
{
    u8 type = world_command_target_type(brush);
    VoxelGroups groups;
    chunk_graph_group_voxels(world->scratch, chunks, n, &groups);
    EditBatch batch;
    if (world_command_begin(world, connection, groups.count, &batch)) {
        for (u64 g = 0; g < groups.count; g++) {
            u32 first = groups.starts[g];
            world_command_chunk_stamp(world, brush, type, chunks[groups.order[first]], locals,
                                      groups.order + first, groups.starts[g + 1] - first, &batch);
        }
        world_command_end(world, &batch);
    }
    scratch_stack_pop(world->scratch);
}
