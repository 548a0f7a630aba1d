// What changes the terrain: players' box and voxel-list edits, and the water
// step. Every chunk an edit touches is handed back to the caller as a
// ChunkChange, who sends it on, but only a chunk that had a voxel changed is
// flagged changed (modified, active, unsaved): an edit that leaves a chunk as
// it was must not pin its sector or make the next save write it. The drop
// objects of removal tasks go back to the caller as well, since the
// terrain does not reach the object manager. Model thread only.
#pragma once

#include "base/qb_types.h"
#include "voxel/qb_terrain_types.h"

struct ChunkGraph;
struct ChunkChange;
struct ScratchStack;

// Brush byte 1. The box edit knows the first two; 2 and values above 6 change
// nothing.
enum EditOperation : u8 {
    EDIT_REMOVE = 0,
    EDIT_PLACE = 1,
    EDIT_DECONSTRUCT = 3,
    EDIT_MINE = 4,
    EDIT_CHOP = 5,
    EDIT_HARVEST = 6,
};

// Brush byte 3: which voxels a place operation may overwrite.
enum PlaceRule : u8 {
    PLACE_REPLACEABLE = 0,
    PLACE_UNPROTECTED = 1,
    PLACE_OCCUPIED = 2,
};

// An object that a removal task leaves behind: one item of the kind at the
// voxel that was edited.
struct EditDrop {
    u8 kind;
    VoxelPos pos;
};

// ---------------------------------------------------------------------------
// Boxes. A box axis runs from corner a to corner b, compared by chunk and then
// local coordinate; an axis whose b lies before its a is empty.

// Clamps the levels in place (a corner below level 0 becomes level 0, lz 0;
// above level 7 becomes level 7, lz 15). False when the box then holds no
// voxel: an empty axis, or a box wholly above or below the world.
bool chunk_graph_clamp_box(VoxelBox* box);
// The chunks of a box that chunk_graph_clamp_box accepted, counted in 64 bits.
u64 chunk_graph_box_chunk_count(const VoxelBox* box);

// Cuts a clamped box into sub-boxes of at most `limit` chunks that together
// touch the same voxels in the same chunk order as the whole box (levels from
// the top, then rows of y, then x).
struct BoxPortions {
    VoxelBox box;
    i32 cx, cy, cz; // the next chunk to hand out; cz below the box when done
};
void chunk_graph_box_portions_begin(BoxPortions* portions, const VoxelBox* clamped);
// The next sub-box; false when the whole box has been handed out. limit >= 1.
bool chunk_graph_box_portions_next(BoxPortions* portions, u64 limit, VoxelBox* out);

// Whether the voxel lies inside the box, each axis compared by chunk and then
// local coordinate.
bool voxel_box_contains(const VoxelBox* box, VoxelPos pos);

// The box edit of operations 0 and 1 (others touch the chunks but change no
// voxel). Clamps the box in place; then each chunk, levels from the top, rows
// of y, then x, is generated when missing and edited (lz from the top, ly, lx
// ascending), flagged changed when any of its voxels got a new value, and a
// heap copy of its voxels (the receiver's to free) is appended to out with
// the store's revision, changed or not. The caller gives room for
// chunk_graph_box_chunk_count records.
void chunk_graph_edit_box(ChunkGraph* cg, VoxelBox* box, const Brush* brush, ChunkChange* out,
                          u64* out_count);

// ---------------------------------------------------------------------------
// Voxel lists: entry i is the voxel local[i] of chunk chunks[i]; locals lie in
// 0..15. Entries whose chunk cannot exist (a level outside 0..7, x or y
// outside the store's range) are skipped.

// The entries grouped by chunk: groups in the order in which their chunks
// first appear, the entries of a group in list order. Group g holds
// order[starts[g]] .. order[starts[g + 1] - 1].
struct VoxelGroups {
    u64 count;
    u32* order;
    u32* starts;
};
// Pushes one block on the stack for the arrays; the caller pops it.
void chunk_graph_group_voxels(ScratchStack* stack, const ChunkPos* chunks, u64 n, VoxelGroups* out);

// The list edit of operations 0, 1, 3, 4, 5, 6: each distinct chunk (in the
// order of first appearance) is generated when missing and edited entry by
// entry in list order, flagged changed when an entry gave a voxel a new
// value, then copied into out, changed or not, as by the box edit. Removal
// tasks append one EditDrop per emptied or harvested voxel whose value has a
// drop object; drops has room for n. The caller gives room in out for one
// record per distinct chunk. Groups on the store's scratch stack.
void chunk_graph_edit_voxels(ChunkGraph* cg, const ChunkPos* chunks, const LocalPos* local, u64 n,
                             const Brush* brush, ChunkChange* out, u64* out_count, EditDrop* drops,
                             u64* out_drop_count);

// ---------------------------------------------------------------------------
// Water: one step over the chunks flagged active (only VOXEL_WATER moves).
// Levels 0..2 are an endless sea that spreads into empty voxels without
// draining; above it water is finite: it falls, runs toward drops and levels
// out over water, and is absorbed when it falls into the sea. Finite water is
// never lost: a move into another chunk takes effect at the end of the step
// only while its target is still free and the output has room, and until
// then its source keeps the water (a move that did not happen flags its
// chunk active for the next step).
//
// The cursors give the sector and chunk at which the scan starts and receive
// where it stopped. Changed chunks go to out (room for n) with the stored
// voxels themselves; the upper rule's shuffle draws rand15. Returns false
// when the output filled before every active chunk was processed and every
// queued move applied; the chunks not reached keep their flags. The move
// queue (n records) comes from the store's scratch stack.
bool chunk_graph_step_water(ChunkGraph* cg, u64 n, u64* sector_cursor, u64* chunk_cursor, u64* out_count,
                            ChunkChange* out);
