// The walking paths of the mirbos: A* over the voxel grid with Manhattan
// costs, bounded lists of 512 nodes, a random but reproducible neighbour
// order, a success rule that accepts any node within a range of the goal
// (optionally only one adjacent to it), and the best partial path when the
// goal cannot be reached. Each stored path keeps the parameters of its search
// so that it can be planned again from a new start. Model thread only.
#pragma once

#include "base/qb_containers.h"
#include "voxel/qb_terrain_types.h"

struct ChunkGraph;
struct PathSearch;

static const u64 PATH_MAX_STEPS = 256;
// Slots of each working list of one search.
static const u64 PATH_LIST_SLOTS = 512;

struct PathRecord {
    u64 id; // never 0
    VoxelPos goal;
    u64 range;     // largest Manhattan distance from the goal that counts as arrived
    u8 reach_test; // 1: an arrived node must also be adjacent to the goal
    u8 reach_arg1; // passed to voxel_is_adjacent
    u8 reach_arg2;
    f32 partial_threshold; // a partial path is refused when its best node was closed earlier than this share
    u8 reached;            // 1 when the path ends at a node that met the success rule
    u64 step_count;        // 0..256; 0 means no path
    u64 current_step;      // the next step to take; 0 after every search
    // Step 0 is the first voxel to move to, never the start; each carries the
    // start's spare byte.
    VoxelPos steps[PATH_MAX_STEPS];
};

// A search that gave no step, remembered so that it is not made again while
// it would certainly fail the same way. A search is a function of its start,
// goal and parameters, the first neighbour order it drew, and the terrain it
// read: the voxels of the nodes it reached and of their neighbours, all in
// the chunks from lo to hi (the nodes' bounds and one voxel more each way,
// which holds every fall it probed). While none of those chunks changed
// since clock (the store's change stamps), the same search fails again.
struct PathFailureArea {
    u64 clock;
    ChunkPos lo, hi;
};

struct PathFailure {
    VoxelPos start; // spare bytes 0: they only ride along in the steps
    VoxelPos goal;
    u64 range;
    f32 threshold;
    u8 reach_test, reach_arg1, reach_arg2;
    u8 parities; // bit p: a search whose first neighbour order was p failed
    PathFailureArea area[2];
};

// Remembered failures, the later of two with the same slot replacing the
// earlier one: a forgotten failure costs a search, never a wrong answer.
static const u32 PATH_FAILURE_BITS = 14;
static const u64 PATH_FAILURE_SLOTS = 1ull << PATH_FAILURE_BITS;

// A failed search that closed every node it could reach (its open list ran
// empty, no list filled) found the whole of what a walker can reach from its
// start, and none of it arrived. From any of those nodes a walker reaches no
// more (its reach is part of it), so a search from one of them, to any goal
// and in either neighbour order, fails whenever none of the nodes arrives at
// that goal and the partial path is refused however early its best node was
// closed: threshold > (count - 1) / 512. Kept for at most this many nodes
// (the count where the project's threshold of 0.2 still refuses every
// partial path), while none of its chunks changes.
static const u32 PATH_SHUT_IN_NODES = 103;
static const u64 PATH_SHUT_IN_SLOTS = 2048; // taken in turn: a power of two
// The index of their nodes.
static const u32 PATH_SHUT_IN_INDEX_BITS = 16;
static const u64 PATH_SHUT_IN_INDEX_SLOTS = 1ull << PATH_SHUT_IN_INDEX_BITS;

struct PathShutIn {
    PathFailureArea area;
    u32 serial; // of the nodes' index entries
    u32 count;
    VoxelPos nodes[PATH_SHUT_IN_NODES];
};

struct PathShutInEntry {
    VoxelPos pos;
    u32 slot;
    u32 serial; // the entry is live while its slot carries the same serial
};

struct PathMan {
    ChunkGraph* chunk_graph;
    u64 last_id; // counted up, never reused during a run
    DynArray<PathRecord> paths;
    // Plans and replans since init, and those that gave no step (their
    // record removed).
    u64 searches;
    u64 searches_failed;
    // Of those that gave no step, the ones answered from a remembered
    // failure without searching.
    u64 searches_skipped;
    // The nodes the last search closed (1 to 512; 0 when it was skipped):
    // what it cost.
    u64 last_search_closed;
    // The chunks the last search that gave no step read (those a remembered
    // failure that answered it read, the same), and the change clock then:
    // while none of them changes, that search fails again.
    PathFailureArea last_failure_area;
    // PATH_FAILURE_SLOTS of them; remember_failures (1 after init) is cleared
    // only by tests that hold the searches against doing every one.
    PathFailure* failures;
    u8 remember_failures;
    // PATH_SHUT_IN_SLOTS reaches taken in turn, and their nodes' index.
    PathShutIn* shut_in;
    PathShutInEntry* shut_in_index;
    u64 shut_in_next;
    u32 shut_in_serial;
    // The working lists and the position index of one search, owned here and
    // reused by every search, so that none starts by clearing them.
    PathSearch* workspace;
    // The planning turn of the mirbos' work pass: the id of the mirbo whose
    // claims and plans come first in the next pass, 0 for the first mirbo.
    // Set when a pass ran out of its planning budget with that mirbo left.
    u32 planning_turn;
    // The turn is that of a planning between ticks that had only retries to
    // make (its tick planned every mirbo): the next one goes on as that.
    u8 planning_turn_of_retries;
};

// Allocates the search workspace (the process ends when that fails).
void path_man_init(PathMan* pm, ChunkGraph* cg);
void path_man_free(PathMan* pm);

// A zeroed record with the next id. Record pointers stay valid until the next
// call that adds or removes a record.
PathRecord* path_man_new(PathMan* pm);
// The record, or null ("Failed to find path id" reported).
PathRecord* path_man_get(PathMan* pm, u64 id);
// Plans into the record with that id (a new one for id 0) and returns it when
// the search gave at least one step; otherwise the record is removed and null
// returned. A missing id is reported and nothing is searched.
PathRecord* path_man_plan(PathMan* pm, VoxelPos start, VoxelPos goal, u64 range, u8 reach_test, u8 arg1,
                          u8 arg2, f32 threshold, u64 path_id);
// path_man_plan again with the record's own goal and parameters from a new
// start.
PathRecord* path_man_replan(PathMan* pm, VoxelPos start, u64 path_id);
// The search itself (may generate the start's sector): fills the record's
// parameters and steps. Draws one 15-bit value for the neighbour order, also
// when a remembered failure answers it.
void path_man_search(PathMan* pm, VoxelPos start, VoxelPos goal, u64 range, u8 reach_test, u8 arg1, u8 arg2,
                     f32 threshold, PathRecord* record);
// Removes the record (later ones move down, order kept); a missing id is
// reported and nothing removed.
void path_man_release(PathMan* pm, u64 id);
void path_man_remove_record(PathMan* pm, PathRecord* record);

// ---------------------------------------------------------------------------
// The search's working lists, exposed for their tests.

struct PathNode {
    VoxelPos pos;
    VoxelPos parent;
    u32 g; // cost from the start
    u32 f; // g + the distance to the goal
    u8 voxel;
};

// Live nodes occupy slots start .. start + count - 1, sorted by f; among equal
// f the newest (inserted or updated last) comes first.
struct OpenList {
    PathNode nodes[PATH_LIST_SLOTS];
    u64 start; // 256 when empty
    u64 count;
};

// Nodes in the order they were closed; never removed. Each node's parent was
// closed before it: parent_index is that entry (the start's is its own).
struct ClosedList {
    VoxelPos pos[PATH_LIST_SLOTS];
    u16 parent_index[PATH_LIST_SLOTS];
    u64 count;
};

void path_man_open_init(OpenList* open);
// Sorted insert, moving the shorter side to make room. The list must not be
// full.
void path_man_open_insert(OpenList* open, VoxelPos pos, VoxelPos parent, u32 g, u32 h, u8 voxel);
// The node at a live slot gets a new parent and cost and moves to its sorted
// place (before the first other node whose f is at least its new f).
void path_man_open_update(OpenList* open, u64 slot, VoxelPos parent, u32 g, u32 h);
// Takes the front node; its h is f - g. The list must not be empty.
PathNode path_man_open_pop(OpenList* open, u32* out_h);
