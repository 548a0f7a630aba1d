/*
 * Applies box and voxel-list edits to the chunks of the store and reports each chunk it reaches.
 * Both edits follow the same path: fetch a chunk, rewrite its voxels in place, flag it if a value
 * changed, then append a heap copy to the caller's records. A box must be clamped before its
 * chunks are counted, cut into portions or walked. A list is first grouped by chunk, so that a
 * chunk named by many entries is fetched, flagged and copied once.
 */
#include "terrain/qb_server_chunk_edit.h"

#include "base/qb_containers.h"
#include "terrain/qb_server_chunk_graph.h"
#include "voxel/qb_voxel_types.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

static const i16 TOP_LEVEL = (i16)CHUNK_LEVELS - 1;

// ---------------------------------------------------------------------------
// Boxes

// Whether (chunk, local) a comes after b.
static bool box_axis_after(i32 chunk_a, i32 local_a, i32 chunk_b, i32 local_b)
{
    // The local coordinate decides only within the same chunk: chunk 2, local 3 comes after chunk
    // 1, local 15.
    return chunk_a > chunk_b || (chunk_a == chunk_b && local_a > local_b);
}

bool chunk_graph_clamp_box(VoxelBox* box)
{
    VoxelPos* a = &box->a;
    VoxelPos* b = &box->b;
    // Tested before the clamp, which would otherwise pull a box wholly outside the world onto its
    // edge level.
    if (a->cz > TOP_LEVEL || b->cz < 0)
        return false;
    // The local layer is reset along with the level: a corner at level -2, lz 9 must become level
    // 0, lz 0, or the layers 0..8 of level 0 would be left out.
    if (a->cz < 0) {
        a->cz = 0;
        a->z = 0;
    }
    if (b->cz > TOP_LEVEL) {
        b->cz = TOP_LEVEL;
        b->z = 15;
    }
    return !box_axis_after(a->cx, a->x, b->cx, b->x) && !box_axis_after(a->cy, a->y, b->cy, b->y) &&
           !box_axis_after(a->cz, a->z, b->cz, b->z);
}

u64 chunk_graph_box_chunk_count(const VoxelBox* box)
{
    // Both ends count, so chunks -1..2 give 4. An axis whose b lies before its a could wrap to a
    // huge count, hence the need for an accepted box.
    u64 nx = (u64)((i64)box->b.cx - box->a.cx + 1);
    u64 ny = (u64)((i64)box->b.cy - box->a.cy + 1);
    u64 nz = (u64)((i64)box->b.cz - box->a.cz + 1);
    return nx * ny * nz;
}

bool voxel_box_contains(const VoxelBox* box, VoxelPos p)
{
    const VoxelPos& a = box->a;
    const VoxelPos& b = box->b;
    return !box_axis_after(a.cx, a.x, p.cx, p.x) && !box_axis_after(p.cx, p.x, b.cx, b.x) &&
           !box_axis_after(a.cy, a.y, p.cy, p.y) && !box_axis_after(p.cy, p.y, b.cy, b.y) &&
           !box_axis_after(a.cz, a.z, p.cz, p.z) && !box_axis_after(p.cz, p.z, b.cz, b.z);
}

void chunk_graph_box_portions_begin(BoxPortions* portions, const VoxelBox* clamped)
{
    portions->box = *clamped;
    portions->cx = clamped->a.cx;
    portions->cy = clamped->a.cy;
    // Levels are handed out from the top, so cz starts at corner b while cx and cy start at corner
    // a.
    portions->cz = clamped->b.cz;
}

// One axis of a sub-box from chunk c0 to c1: the whole box's local corner
// where the sub-box reaches the box's own side, the full chunk inside.
static void box_portion_axis(i32 c0, i32 c1, i16 box_c0, i8 box_l0, i16 box_c1, i8 box_l1, i16* out_c0,
                             i8* out_l0, i16* out_c1, i8* out_l1)
{
    *out_c0 = (i16)c0;
    *out_l0 = c0 == box_c0 ? box_l0 : 0;
    *out_c1 = (i16)c1;
    *out_l1 = c1 == box_c1 ? box_l1 : 15;
}

bool chunk_graph_box_portions_next(BoxPortions* portions, u64 limit, VoxelBox* out)
{
    const VoxelBox& box = portions->box;
    if (portions->cz < box.a.cz)
        return false;
    i64 width = (i64)box.b.cx - box.a.cx + 1;
    i32 x0 = portions->cx;
    i32 x1 = box.b.cx;
    i32 y0 = portions->cy;
    i32 y1 = y0;
    // A box 4 chunks wide and 5 rows deep with a limit of 10 gives portions of 2, 2 and 1 rows on
    // each level. A portion never spans two levels, even when the limit has room left.
    if ((u64)width <= limit) {
        // Whole rows: as many as fit.
        i64 rows = std::min<i64>((i64)(limit / (u64)width), (i64)box.b.cy - y0 + 1);
        // Whole rows rely on cx standing at the row's start, which holds as long as the caller
        // passes the same limit on every call.
        y1 = (i32)(y0 + rows - 1);
        portions->cy = y1 + 1;
    } else {
        // A long row goes in pieces.
        x1 = (i32)std::min<i64>((i64)x0 + (i64)limit - 1, box.b.cx);
        // A row of 10 chunks with a limit of 4 goes out as 4, 4 and 2; the next row starts only
        // once this one is used up.
        portions->cx = x1 + 1;
        if (portions->cx > box.b.cx) {
            portions->cx = box.a.cx;
            portions->cy += 1;
        }
    }
    // Kept before the cursor moves down, because the portion just cut still belongs to this level.
    i32 z = portions->cz;
    if (portions->cy > box.b.cy) {
        portions->cy = box.a.cy;
        portions->cz -= 1;
    }
    box_portion_axis(x0, x1, box.a.cx, box.a.x, box.b.cx, box.b.x, &out->a.cx, &out->a.x, &out->b.cx,
                     &out->b.x);
    box_portion_axis(y0, y1, box.a.cy, box.a.y, box.b.cy, box.b.y, &out->a.cy, &out->a.y, &out->b.cy,
                     &out->b.y);
    box_portion_axis(z, z, box.a.cz, box.a.z, box.b.cz, box.b.z, &out->a.cz, &out->a.z, &out->b.cz,
                     &out->b.z);
    out->a.spare = box.a.spare;
    out->b.spare = box.b.spare;
    return true;
}

// ---------------------------------------------------------------------------
// Per-voxel rules

static u8 edit_remove_or_place(u8 op, u8 rule, u8 target, u8 v)
{
    bool unprotected = !gvoxeltypes.protected_.member[v];
    if (op == EDIT_REMOVE)
        return gvoxeltypes.occupied.member[v] && unprotected ? (u8)VOXEL_EMPTY : v;
    // Placing empty ignores the place rule and, unlike EDIT_REMOVE, also clears unprotected voxels
    // that are not in the occupied set.
    if (target == VOXEL_EMPTY)
        return unprotected ? (u8)VOXEL_EMPTY : v;
    switch (rule) {
    case PLACE_REPLACEABLE:
        // This rule does not consult the protected set; membership in replaceable alone decides.
        return gvoxeltypes.replaceable.member[v] ? target : v;
    case PLACE_UNPROTECTED:
        return unprotected ? target : v;
    case PLACE_OCCUPIED:
        return gvoxeltypes.occupied.member[v] && unprotected ? target : v;
    default:
        return v;
    }
}

// The property a removal task needs, or null for the other operations.
static const VoxelPropertySet* edit_task_property(u8 op)
{
    switch (op) {
    case EDIT_DECONSTRUCT:
        return &gvoxeltypes.deconstructable;
    case EDIT_MINE:
        return &gvoxeltypes.mineable;
    case EDIT_CHOP:
        return &gvoxeltypes.chopable;
    case EDIT_HARVEST:
        return &gvoxeltypes.harvestable;
    default:
        return nullptr;
    }
}

static ChunkChange edit_copy_chunk(const ChunkGraph* cg, ChunkPos pos, const u8* voxels)
{
    // A copy keeps the record as the voxels stand now, whatever later edits do to the chunk. Both
    // callers flag the chunk first, so the revision is read after that.
    u8* copy = (u8*)malloc(CHUNK_VOXELS);
    if (!copy)
        exit(1);
    memcpy(copy, voxels, CHUNK_VOXELS);
    return ChunkChange{pos, copy, cg->revision};
}

// An edited chunk's voxels and where the store keeps them.
struct EditChunk {
    u8* voxels; // null when the chunk cannot exist
    i32 region, sector, chunk;
};

// The chunk, generated when missing.
static EditChunk edit_find_chunk(ChunkGraph* cg, ChunkPos pos)
{
    EditChunk found = {nullptr, -1, -1, -1};
    found.voxels = chunk_graph_get_chunk_ex(cg, pos, &found.region, &found.sector, &found.chunk, nullptr);
    return found;
}

// Called only for a chunk whose voxels the edit changed: a flagged chunk pins
// its sector in memory and is written by the next save, so a chunk the edit
// left as it was stays unflagged.
static void edit_mark_changed(ChunkGraph* cg, const EditChunk* edited)
{
    chunk_graph_mark_chunk_changed(cg, edited->region, edited->sector, edited->chunk);
}

// ---------------------------------------------------------------------------
// Box edit

// The box's voxels inside one chunk, lz from the top, ly, lx ascending; true
// when any of them got a new value.
static bool edit_box_chunk(const VoxelBox* box, ChunkPos pos, const Brush* brush, u8* voxels)
{
    const VoxelPos& a = box->a;
    const VoxelPos& b = box->b;
    // For a box from chunk 1, local 5 to chunk 3, local 2, the ranges are 5..15, 0..15 and 0..2. A
    // box within one chunk takes both ends from its corners.
    i32 x0 = pos.x == a.cx ? a.x : 0, x1 = pos.x == b.cx ? b.x : 15;
    i32 y0 = pos.y == a.cy ? a.y : 0, y1 = pos.y == b.cy ? b.y : 15;
    i32 z0 = pos.z == a.cz ? a.z : 0, z1 = pos.z == b.cz ? b.z : 15;
    bool changed = false;
    for (i32 lz = z1; lz >= z0; lz--)
        for (i32 ly = y0; ly <= y1; ly++)
            for (i32 lx = x0; lx <= x1; lx++) {
                u8* v = &voxels[chunk_graph_voxel_index((u32)lx, (u32)ly, (u32)lz)];
                u8 made = edit_remove_or_place(brush->mode, brush->rule, brush->voxel, *v);
                // Compared by value, so writing the same voxel again does not count as a change.
                changed |= made != *v;
                *v = made;
            }
    return changed;
}

void chunk_graph_edit_box(ChunkGraph* cg, VoxelBox* box, const Brush* brush, ChunkChange* out, u64* out_count)
{
    *out_count = 0;
    if (!chunk_graph_clamp_box(box))
        return;
    const VoxelPos a = box->a;
    const VoxelPos b = box->b;
    // edit_remove_or_place treats every op but EDIT_REMOVE as a placement, so other modes must be
    // kept away from it here. Their chunks are still fetched and copied out.
    bool edits = brush->mode == EDIT_REMOVE || brush->mode == EDIT_PLACE;
    // The i32 counters can step past an i16 bound of 32767; an i16 counter would never end there.
    for (i32 cz = b.cz; cz >= a.cz; cz--) {
        for (i32 cy = a.cy; cy <= b.cy; cy++) {
            for (i32 cx = a.cx; cx <= b.cx; cx++) {
                ChunkPos pos = {(i16)cx, (i16)cy, (i16)cz};
                EditChunk edited = edit_find_chunk(cg, pos);
                // A chunk that cannot exist gets no record, so out_count may end below the box's
                // chunk count.
                if (!edited.voxels)
                    continue;
                if (edits && edit_box_chunk(box, pos, brush, edited.voxels))
                    edit_mark_changed(cg, &edited);
                out[(*out_count)++] = edit_copy_chunk(cg, pos, edited.voxels);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Voxel lists

struct VoxelSortEntry {
    u64 key;
    // Position in the caller's list; being 32 bits wide, it limits how long a list can be.
    u32 index;
};

struct VoxelGroupRun {
    u32 first; // smallest entry index of the group
    u32 start; // into the sorted entries
    u32 length;
};

static u64 voxel_chunk_key(ChunkPos p)
{
    // Going through u16 stops sign extension: an x of -1 fills only its own 16 bits. Negative
    // coordinates therefore sort after positive ones, which does no harm, as the key only has to
    // bring equal chunks together.
    return ((u64)(u16)p.x << 32) | ((u64)(u16)p.y << 16) | (u64)(u16)p.z;
}

void chunk_graph_group_voxels(ScratchStack* stack, const ChunkPos* chunks, u64 n, VoxelGroups* out)
{
    // All four arrays share one block, sized for the worst case of every entry in its own chunk.
    // The entries with a u64 key come first and the u32 arrays last, which keeps each array
    // aligned.
    u64 sorted_bytes = n * sizeof(VoxelSortEntry);
    u64 runs_bytes = n * sizeof(VoxelGroupRun);
    u64 order_bytes = n * sizeof(u32);
    u8* block =
        (u8*)scratch_stack_push(stack, sorted_bytes + runs_bytes + order_bytes + (n + 1) * sizeof(u32));
    VoxelSortEntry* sorted = (VoxelSortEntry*)block;
    VoxelGroupRun* runs = (VoxelGroupRun*)(block + sorted_bytes);
    out->order = (u32*)(block + sorted_bytes + runs_bytes);
    out->starts = (u32*)(block + sorted_bytes + runs_bytes + order_bytes);

    u64 kept = 0;
    for (u64 i = 0; i < n; i++)
        if (chunk_graph_chunk_in_world(chunks[i]))
            sorted[kept++] = VoxelSortEntry{voxel_chunk_key(chunks[i]), (u32)i};
    // By chunk, list order inside: each run's first entry is its chunk's first
    // appearance.
    std::sort(sorted, sorted + kept, [](const VoxelSortEntry& x, const VoxelSortEntry& y) {
        return x.key < y.key || (x.key == y.key && x.index < y.index);
    });
    u64 count = 0;
    for (u64 i = 0; i < kept; i++) {
        // Equal keys are neighbours after the sort, so comparing with the previous entry is enough
        // to extend the current run.
        if (i > 0 && sorted[i].key == sorted[i - 1].key) {
            runs[count - 1].length++;
            continue;
        }
        runs[count++] = VoxelGroupRun{sorted[i].index, (u32)i, 1};
    }
    // Puts the groups back into order of first appearance. For the list B, A, B with A's key the
    // smaller, the runs come out as A, B and are swapped here, giving order 0, 2, 1 and starts 0,
    // 2, 3.
    std::sort(runs, runs + count,
              [](const VoxelGroupRun& x, const VoxelGroupRun& y) { return x.first < y.first; });
    u32 fill = 0;
    for (u64 g = 0; g < count; g++) {
        out->starts[g] = fill;
        for (u32 k = 0; k < runs[g].length; k++)
            out->order[fill++] = sorted[runs[g].start + k].index;
    }
    // The closing entry lets the last group find its end like any other; with no groups, starts[0]
    // is 0.
    out->starts[count] = fill;
    out->count = count;
}

// One entry of the list edit on its chunk's voxels; a removal task with a
// drop object appends it. True when the voxel got a new value.
static bool edit_voxel(const Brush* brush, u8* voxels, ChunkPos chunk, LocalPos local, EditDrop* drops,
                       u64* drop_count)
{
    u8* v = &voxels[chunk_graph_voxel_index(local.x, local.y, local.z)];
    u8 op = brush->mode;
    // Read anew for each entry, so a voxel listed twice is judged the second time by what the
    // first entry left there.
    u8 old = *v;
    if (op == EDIT_REMOVE || op == EDIT_PLACE) {
        *v = edit_remove_or_place(op, brush->rule, brush->voxel, old);
        return *v != old;
    }
    const VoxelPropertySet* property = edit_task_property(op);
    // Operations without a property end here too, so they change nothing and drop nothing.
    if (!property || !property->member[old])
        return false;
    *v = op == EDIT_HARVEST ? gvoxeltypes.harvest_result[old] : (u8)VOXEL_EMPTY;
    // Looked up by the old value, as the voxel has already been overwritten.
    u8 kind = gvoxeltypes.drop_object[old];
    if (kind != VOXEL_DROP_NONE)
        drops[(*drop_count)++] =
            EditDrop{kind, VoxelPos{chunk.x, chunk.y, chunk.z, (i8)local.x, (i8)local.y, (i8)local.z, 0}};
    return *v != old;
}

void chunk_graph_edit_voxels(ChunkGraph* cg, const ChunkPos* chunks, const LocalPos* local, u64 n,
                             const Brush* brush, ChunkChange* out, u64* out_count, EditDrop* drops,
                             u64* out_drop_count)
{
    *out_count = 0;
    *out_drop_count = 0;
    // Grouping takes scratch memory, as generation does.
    if (!cg->scratch)
        exit(1);
    VoxelGroups groups;
    chunk_graph_group_voxels(cg->scratch, chunks, n, &groups);
    for (u64 g = 0; g < groups.count; g++) {
        // All entries of a group share one chunk, so the first one gives its position.
        ChunkPos pos = chunks[groups.order[groups.starts[g]]];
        EditChunk edited = edit_find_chunk(cg, pos);
        bool changed = false;
        for (u32 k = groups.starts[g]; k < groups.starts[g + 1]; k++)
            changed |= edit_voxel(brush, edited.voxels, pos, local[groups.order[k]], drops, out_drop_count);
        // Flagged once for the whole group, and only after its last entry.
        if (changed)
            edit_mark_changed(cg, &edited);
        out[(*out_count)++] = edit_copy_chunk(cg, pos, edited.voxels);
    }
    // Releases the group arrays, which the loop reads until its end. Anything pushed on this stack
    // meanwhile must have been popped by now, or the wrong block would go.
    scratch_stack_pop(cg->scratch);
}
