#include "world/qb_server_path_man.h"

#include "base/qb_util.h"
#include "math/qb_rand.h"
#include "terrain/qb_server_chunk_graph.h"
#include "terrain/qb_server_terrain_query.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

static const u64 PATH_RESERVE = 10;
static const u64 OPEN_EMPTY_START = 256;

PathRecord* path_man_new(PathMan* pm)
{
    PathRecord record;
    memset(&record, 0, sizeof(record));
    pm->last_id += 1;
    record.id = pm->last_id;
    return dyn_array_append(&pm->paths, record);
}

static i64 path_man_index(const PathMan* pm, u64 id)
{
    for (u64 i = 0; i < pm->paths.count; i++) {
        if (pm->paths.items[i].id == id)
            return (i64)i;
    }
    UTIL_ERROR_AT("qb_server_path_man", 15, "Failed to find path id");
    return -1;
}

PathRecord* path_man_get(PathMan* pm, u64 id)
{
    i64 index = path_man_index(pm, id);
    return index < 0 ? nullptr : &pm->paths.items[index];
}

static void path_man_remove_at(PathMan* pm, u64 index)
{
    memmove((void*)&pm->paths.items[index], (const void*)&pm->paths.items[index + 1],
            (pm->paths.count - index - 1) * sizeof(PathRecord));
    pm->paths.count--;
}

void path_man_release(PathMan* pm, u64 id)
{
    i64 index = path_man_index(pm, id);
    if (index >= 0)
        path_man_remove_at(pm, (u64)index);
}

void path_man_remove_record(PathMan* pm, PathRecord* record)
{
    path_man_remove_at(pm, (u64)(record - pm->paths.items));
}

// A search that gave no step leaves no record behind.
static PathRecord* path_man_keep_if_found(PathMan* pm, PathRecord* record)
{
    pm->searches++;
    if (record->step_count > 0)
        return record;
    pm->searches_failed++;
    path_man_remove_record(pm, record);
    return nullptr;
}

PathRecord* path_man_plan(PathMan* pm, VoxelPos start, VoxelPos goal, u64 range, u8 reach_test, u8 arg1,
                          u8 arg2, f32 threshold, u64 path_id)
{
    PathRecord* record = path_id == 0 ? path_man_new(pm) : path_man_get(pm, path_id);
    if (!record)
        return nullptr;
    path_man_search(pm, start, goal, range, reach_test, arg1, arg2, threshold, record);
    return path_man_keep_if_found(pm, record);
}

PathRecord* path_man_replan(PathMan* pm, VoxelPos start, u64 path_id)
{
    PathRecord* record = path_man_get(pm, path_id);
    if (!record)
        return nullptr;
    path_man_search(pm, start, record->goal, record->range, record->reach_test, record->reach_arg1,
                    record->reach_arg2, record->partial_threshold, record);
    return path_man_keep_if_found(pm, record);
}

// ---------------------------------------------------------------------------
// The open list

void path_man_open_init(OpenList* open)
{
    open->start = OPEN_EMPTY_START;
    open->count = 0;
}

static void open_shift(OpenList* open, u64 to, u64 from, u64 n)
{
    memmove((void*)&open->nodes[to], (const void*)&open->nodes[from], n * sizeof(PathNode));
}

// The first slot in [first, end) whose f is at least f: the live slots are
// sorted by f.
static u64 open_first_not_below(const OpenList* open, u64 first, u64 end, u32 f)
{
    while (first < end) {
        u64 mid = first + (end - first) / 2;
        if (open->nodes[mid].f < f)
            first = mid + 1;
        else
            end = mid;
    }
    return first;
}

void path_man_open_insert(OpenList* open, VoxelPos pos, VoxelPos parent, u32 g, u32 h, u8 voxel)
{
    assert(open->count < PATH_LIST_SLOTS);
    PathNode node = {pos, parent, g, g + h, voxel};
    if (open->count == 0) {
        open->nodes[open->start] = node;
        open->count = 1;
        return;
    }
    u64 start = open->start;
    u64 end = start + open->count;
    if (node.f <= open->nodes[start].f) {
        if (start == 0)
            open_shift(open, 1, 0, open->count);
        else
            open->start = --start;
        open->nodes[start] = node;
        open->count++;
        return;
    }
    u64 at = open_first_not_below(open, start + 1, end, node.f);
    u64 before = at - start;
    u64 after = end - at;
    bool touches_last_slot = end == PATH_LIST_SLOTS;
    if (!touches_last_slot && (start == 0 || after <= before)) {
        open_shift(open, at + 1, at, after);
        open->nodes[at] = node;
    } else {
        open_shift(open, start - 1, start, before);
        open->start = start - 1;
        open->nodes[at - 1] = node;
    }
    open->count++;
}

void path_man_open_update(OpenList* open, u64 slot, VoxelPos parent, u32 g, u32 h)
{
    PathNode node = open->nodes[slot];
    node.parent = parent;
    node.g = g;
    node.f = g + h;
    // The other nodes stay sorted around the slot: search each side.
    u64 end = open->start + open->count;
    u64 at = open_first_not_below(open, open->start, slot, node.f);
    if (at == slot)
        at = open_first_not_below(open, slot + 1, end, node.f);
    if (at < slot) {
        open_shift(open, at + 1, at, slot - at);
        open->nodes[at] = node;
    } else {
        open_shift(open, slot, slot + 1, at - slot - 1);
        open->nodes[at - 1] = node;
    }
}

PathNode path_man_open_pop(OpenList* open, u32* out_h)
{
    assert(open->count > 0);
    PathNode node = open->nodes[open->start];
    open->start++;
    open->count--;
    // A corridor pops every node it inserts; without going back to the
    // middle the start would walk off the end of the list.
    if (open->count == 0)
        open->start = OPEN_EMPTY_START;
    *out_h = node.f - node.g;
    return node;
}

// ---------------------------------------------------------------------------
// Building the path

// The steps go round a ring of 256 slots from the end node back toward the
// start; reversing both arcs leaves the 256 steps nearest the start in order.
struct StepRing {
    PathRecord* record;
    u64 written;
};

static void step_ring_write(StepRing* ring, VoxelPos p)
{
    ring->record->steps[ring->written % PATH_MAX_STEPS] = p;
    ring->written++;
}

static void reverse_steps(VoxelPos* steps, u64 first, u64 end)
{
    while (end > first + 1) {
        VoxelPos t = steps[first];
        steps[first] = steps[end - 1];
        steps[end - 1] = t;
        first++;
        end--;
    }
}

// Writes the path from the start to closed node k: at most its first 256
// steps, the reached flag unless the node is the start itself (no steps).
static void path_man_build(const ClosedList* closed, u64 k, u8 reached, PathRecord* record)
{
    record->step_count = 0;
    if (closed->parent_index[k] == k)
        return;
    StepRing ring = {record, 0};
    step_ring_write(&ring, closed->pos[k]);
    u64 node = closed->parent_index[k];
    // Every parent lies earlier in the list, so a walk is at most 511 steps;
    // the bound keeps a broken list from turning into a hang.
    for (u64 guard = 0; guard < PATH_LIST_SLOTS && closed->parent_index[node] != node; guard++) {
        step_ring_write(&ring, closed->pos[node]);
        node = closed->parent_index[node];
    }
    record->reached = reached;
    u64 w = ring.written % PATH_MAX_STEPS;
    if (ring.written < PATH_MAX_STEPS) {
        reverse_steps(record->steps, 0, w);
        record->step_count = ring.written;
    } else {
        reverse_steps(record->steps, 0, w);
        reverse_steps(record->steps, w, PATH_MAX_STEPS);
        record->step_count = PATH_MAX_STEPS;
    }
}

// ---------------------------------------------------------------------------
// The search

// Which list a position is in, keyed by all six coordinates: open and closed
// membership without scanning the lists. Together the lists hold at most
// 1024 nodes, so the table stays at most half full.
static const u64 PATH_INDEX_SLOTS = 2048; // 2^11

enum PathNodeState : u8 {
    NODE_UNSEEN = 0,
    NODE_OPEN = 1,
    NODE_CLOSED = 2,
};

// An entry belongs to the current search only when it carries the search's
// stamp: any other is unseen, so a new search needs no clearing.
// The six coordinates are kept as two integers, compared whole.
struct PathIndexEntry {
    u64 chunk_key;
    u32 local_key;
    u32 stamp;
    u32 g; // of an open node
    u16 closed_index;
    u8 state;
};

struct PathSearch {
    OpenList open;
    ClosedList closed;
    u32 stamp; // of the current search; never 0 once one has begun
    PathIndexEntry index[PATH_INDEX_SLOTS];
};

void path_man_init(PathMan* pm, ChunkGraph* cg)
{
    pm->chunk_graph = cg;
    pm->last_id = 0;
    pm->paths = {};
    pm->searches = 0;
    pm->searches_failed = 0;
    pm->searches_skipped = 0;
    pm->last_search_closed = 0;
    pm->planning_turn = 0;
    pm->planning_turn_of_retries = 0;
    dyn_array_reserve(&pm->paths, PATH_RESERVE);
    pm->workspace = (PathSearch*)calloc(1, sizeof(PathSearch));
    pm->failures = (PathFailure*)calloc(PATH_FAILURE_SLOTS, sizeof(PathFailure));
    pm->remember_failures = 1;
    pm->shut_in = (PathShutIn*)calloc(PATH_SHUT_IN_SLOTS, sizeof(PathShutIn));
    pm->shut_in_index = (PathShutInEntry*)calloc(PATH_SHUT_IN_INDEX_SLOTS, sizeof(PathShutInEntry));
    pm->shut_in_next = 0;
    pm->shut_in_serial = 0;
    if (!pm->workspace || !pm->failures || !pm->shut_in || !pm->shut_in_index)
        exit(1);
}

void path_man_free(PathMan* pm)
{
    dyn_array_free(&pm->paths);
    free(pm->workspace);
    pm->workspace = nullptr;
    free(pm->failures);
    pm->failures = nullptr;
    free(pm->shut_in);
    pm->shut_in = nullptr;
    free(pm->shut_in_index);
    pm->shut_in_index = nullptr;
}

// A new stamp; when the stamps wrap, every entry is cleared once.
static void path_search_begin(PathSearch* s)
{
    path_man_open_init(&s->open);
    s->closed.count = 0;
    s->stamp++;
    if (s->stamp == 0) {
        memset((void*)s->index, 0, sizeof(s->index));
        s->stamp = 1;
    }
}

static bool path_index_live(const PathSearch* s, const PathIndexEntry* e)
{
    return e->stamp == s->stamp;
}

static u64 path_index_hash(u64 chunk, u32 local)
{
    return voxel_pos_key_hash(chunk, local, 11);
}

// The entry of the position: its own, or the free one where it belongs (its
// keys written, unseen whatever an earlier search left in it).
static PathIndexEntry* path_index_slot(PathSearch* s, VoxelPos p)
{
    u64 chunk = voxel_pos_chunk_key(p);
    u32 local = voxel_pos_local_key(p);
    u64 i = path_index_hash(chunk, local);
    while (path_index_live(s, &s->index[i]) &&
           (s->index[i].chunk_key != chunk || s->index[i].local_key != local))
        i = (i + 1) & (PATH_INDEX_SLOTS - 1);
    PathIndexEntry* e = &s->index[i];
    if (!path_index_live(s, e)) {
        e->chunk_key = chunk;
        e->local_key = local;
        e->state = NODE_UNSEEN;
    }
    return e;
}

static void path_search_open(PathSearch* s, VoxelPos pos, VoxelPos parent, u32 g, u32 h, u8 voxel)
{
    path_man_open_insert(&s->open, pos, parent, g, h, voxel);
    PathIndexEntry* e = path_index_slot(s, pos);
    e->state = NODE_OPEN;
    e->g = g;
    e->stamp = s->stamp;
}

static u64 path_search_close(PathSearch* s, const PathNode& node)
{
    u64 k = s->closed.count++;
    s->closed.pos[k] = node.pos;
    PathIndexEntry* self = path_index_slot(s, node.pos);
    self->state = NODE_CLOSED;
    self->closed_index = (u16)k;
    const PathIndexEntry* parent = path_index_slot(s, node.parent);
    s->closed.parent_index[k] = parent->state == NODE_CLOSED ? parent->closed_index : (u16)k;
    return k;
}

static u64 open_slot_of(const OpenList* open, VoxelPos p)
{
    u64 slot = open->start;
    while (!voxel_pos_equal(open->nodes[slot].pos, p))
        slot++;
    return slot;
}

static bool path_arrived(const PathRecord* r, VoxelPos p, u32 h)
{
    if ((u64)h > r->range)
        return false;
    return !r->reach_test || voxel_is_adjacent(p, r->goal, r->reach_arg1, r->reach_arg2);
}

// The neighbour order of each parity: the four horizontal directions in one
// of two orders, then up and down.
static const u8 PATH_DIRECTIONS[2][6] = {
    {DIR_POS_X, DIR_NEG_X, DIR_NEG_Y, DIR_POS_Y, DIR_UP, DIR_DOWN},
    {DIR_POS_Y, DIR_NEG_Y, DIR_NEG_X, DIR_POS_X, DIR_UP, DIR_DOWN},
};

static void path_expand(PathSearch* s, const ChunkGraph* cg, const PathNode& n, u32 parity, VoxelPos goal,
                        ChunkCache* cache)
{
    for (u8 dir : PATH_DIRECTIONS[parity]) {
        VoxelPos candidate = voxel_pos_step(n.pos, dir);
        VoxelPos m;
        u8 voxel;
        if (!chunk_graph_probe_step(cg, &candidate, (i8)n.voxel, dir, MOVE_WALK, cache, &m, &voxel))
            continue;
        if (voxel_pos_equal(m, n.parent))
            continue;
        u32 g = n.g + voxel_pos_distance(n.pos, m);
        PathIndexEntry* e = path_index_slot(s, m);
        if (e->state == NODE_OPEN) {
            if (g < e->g) {
                path_man_open_update(&s->open, open_slot_of(&s->open, m), n.pos, g,
                                     voxel_pos_distance(m, goal));
                e->g = g;
            }
            continue;
        }
        if (e->state == NODE_CLOSED)
            continue;
        path_search_open(s, m, n.pos, g, voxel_pos_distance(m, goal), voxel);
        if (s->open.count == PATH_LIST_SLOTS)
            return;
    }
}

// The closed node nearest the goal; the earliest of equally near ones.
static u64 path_nearest_closed(const ClosedList* closed, VoxelPos goal)
{
    u64 best = 0;
    u32 d = voxel_pos_distance(closed->pos[0], goal);
    for (u64 i = 1; i < closed->count; i++) {
        u32 di = voxel_pos_distance(closed->pos[i], goal);
        if (di < d) {
            best = i;
            d = di;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Remembered failures

static VoxelPos path_failure_pos(VoxelPos p)
{
    p.spare = 0;
    return p;
}

// The failure the record's search would be, as a key (parities and areas
// empty).
static PathFailure path_failure_key(VoxelPos start, const PathRecord* r)
{
    PathFailure f;
    memset((void*)&f, 0, sizeof(f));
    f.start = path_failure_pos(start);
    f.goal = path_failure_pos(r->goal);
    f.range = r->range;
    f.threshold = r->partial_threshold;
    f.reach_test = r->reach_test;
    f.reach_arg1 = r->reach_arg1;
    f.reach_arg2 = r->reach_arg2;
    return f;
}

static bool path_failure_same_search(const PathFailure* a, const PathFailure* b)
{
    return voxel_pos_equal(a->start, b->start) && voxel_pos_equal(a->goal, b->goal) && a->range == b->range &&
           memcmp(&a->threshold, &b->threshold, sizeof(f32)) == 0 && a->reach_test == b->reach_test &&
           a->reach_arg1 == b->reach_arg1 && a->reach_arg2 == b->reach_arg2;
}

static PathFailure* path_failure_slot(PathMan* pm, const PathFailure* key)
{
    return &pm->failures[voxel_pos_key_hash(
        voxel_pos_chunk_key(key->start) ^ voxel_pos_chunk_key(key->goal) << 7,
        voxel_pos_local_key(key->start) ^ voxel_pos_local_key(key->goal) << 5, PATH_FAILURE_BITS)];
}

// The terrain the search of the key with that first neighbour order read
// when it failed before, when none of it has changed since; null otherwise.
static const PathFailureArea* path_failure_known(PathMan* pm, const PathFailure* key, u32 parity)
{
    const PathFailure* f = path_failure_slot(pm, key);
    if (!(f->parities >> parity & 1) || !path_failure_same_search(f, key))
        return nullptr;
    const PathFailureArea& a = f->area[parity];
    return chunk_graph_unchanged_since(pm->chunk_graph, a.lo, a.hi, a.clock) ? &a : nullptr;
}

// The chunks the search read: those of its nodes, open or closed, one voxel
// more each way. Every voxel it probed lies next to a node it closed or in
// the column above a node it reached by a fall (down to the voxel below).
static PathFailureArea path_search_area(const PathSearch* s, u64 clock)
{
    i32 lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    auto take = [&](VoxelPos p) {
        i32 g[3] = {p.cx * 16 + p.x, p.cy * 16 + p.y, p.cz * 16 + p.z};
        for (int a = 0; a < 3; a++) {
            lo[a] = g[a] < lo[a] ? g[a] : lo[a];
            hi[a] = g[a] > hi[a] ? g[a] : hi[a];
        }
    };
    for (u64 i = 0; i < s->closed.count; i++)
        take(s->closed.pos[i]);
    for (u64 i = s->open.start; i < s->open.start + s->open.count; i++)
        take(s->open.nodes[i].pos);
    // Arithmetic shifts: floor division, also below zero.
    return PathFailureArea{clock,
                           {(i16)((lo[0] - 1) >> 4), (i16)((lo[1] - 1) >> 4), (i16)((lo[2] - 1) >> 4)},
                           {(i16)((hi[0] + 1) >> 4), (i16)((hi[1] + 1) >> 4), (i16)((hi[2] + 1) >> 4)}};
}

static void path_failure_remember(PathMan* pm, const PathFailure* key, u32 parity,
                                  const PathFailureArea& area)
{
    PathFailure* f = path_failure_slot(pm, key);
    if (!path_failure_same_search(f, key))
        *f = *key;
    f->parities = (u8)(f->parities | 1u << parity);
    f->area[parity] = area;
}

// Whether a partial path of a reach of count nodes is refused whichever of
// them is nearest the goal: the last one closed is the latest it can be.
static bool path_refuses_every_partial(f32 threshold, u64 count)
{
    return threshold > (f32)(count - 1) / (f32)PATH_LIST_SLOTS;
}

static PathShutInEntry* path_shut_in_entry(PathMan* pm, VoxelPos p)
{
    return &pm->shut_in_index[voxel_pos_key_hash(voxel_pos_chunk_key(p), voxel_pos_local_key(p),
                                                 PATH_SHUT_IN_INDEX_BITS)];
}

// The terrain of a remembered reach, unchanged since, in which the start
// lies and from which the search of the record's goal and parameters must
// fail; null when there is none.
static const PathFailureArea* path_shut_in_known(PathMan* pm, VoxelPos start, const PathRecord* r)
{
    const PathShutInEntry* e = path_shut_in_entry(pm, start);
    const PathShutIn* reach = &pm->shut_in[e->slot];
    if (e->serial == 0 || reach->serial != e->serial || !voxel_pos_equal(e->pos, start) ||
        !path_refuses_every_partial(r->partial_threshold, reach->count))
        return nullptr;
    for (u32 i = 0; i < reach->count; i++)
        if (path_arrived(r, reach->nodes[i], voxel_pos_distance(reach->nodes[i], r->goal)))
            return nullptr;
    const PathFailureArea& a = reach->area;
    return chunk_graph_unchanged_since(pm->chunk_graph, a.lo, a.hi, a.clock) ? &a : nullptr;
}

// After a failed search in which no node arrived: when it closed the whole of
// its reach, that reach.
static void path_shut_in_remember(PathMan* pm, const PathSearch* s, const PathRecord* r,
                                  const PathFailureArea& area)
{
    if (s->open.count != 0 || s->closed.count > PATH_SHUT_IN_NODES ||
        !path_refuses_every_partial(r->partial_threshold, s->closed.count))
        return;
    u32 slot = (u32)(pm->shut_in_next++ & (PATH_SHUT_IN_SLOTS - 1));
    PathShutIn* reach = &pm->shut_in[slot];
    // 0 marks an unused entry.
    if (++pm->shut_in_serial == 0)
        pm->shut_in_serial = 1;
    reach->serial = pm->shut_in_serial;
    reach->count = (u32)s->closed.count;
    reach->area = area;
    for (u32 i = 0; i < reach->count; i++) {
        reach->nodes[i] = s->closed.pos[i];
        *path_shut_in_entry(pm, s->closed.pos[i]) = PathShutInEntry{s->closed.pos[i], slot, reach->serial};
    }
}

// ---------------------------------------------------------------------------
// The search

// The search from the start node (open) with the first neighbour order;
// false when it ended at a node that arrived.
static bool path_search_run(PathMan* pm, PathSearch& s, VoxelPos goal, f32 threshold, u32 parity,
                            ChunkCache* cache, PathRecord* record)
{
    while (s.open.count > 0) {
        u32 h;
        PathNode n = path_man_open_pop(&s.open, &h);
        u64 k = path_search_close(&s, n);
        if (path_arrived(record, n.pos, h)) {
            path_man_build(&s.closed, k, 1, record);
            pm->last_search_closed = s.closed.count;
            return false;
        }
        if (s.closed.count == PATH_LIST_SLOTS)
            break;
        if (s.open.count == PATH_LIST_SLOTS)
            continue;
        path_expand(&s, pm->chunk_graph, n, parity, goal, cache);
        parity ^= 1;
    }

    pm->last_search_closed = s.closed.count;
    u64 best = path_nearest_closed(&s.closed, goal);
    if (threshold > (f32)best / (f32)PATH_LIST_SLOTS)
        return true;
    path_man_build(&s.closed, best, 0, record);
    return true;
}

void path_man_search(PathMan* pm, VoxelPos start, VoxelPos goal, u64 range, u8 reach_test, u8 arg1, u8 arg2,
                     f32 threshold, PathRecord* record)
{
    record->goal = goal;
    record->range = range;
    record->reach_test = reach_test;
    record->reach_arg1 = arg1;
    record->reach_arg2 = arg2;
    record->partial_threshold = threshold;
    record->step_count = 0;
    record->current_step = 0;

    ChunkCache cache;
    chunk_cache_init(&cache);
    u8 start_voxel = chunk_graph_voxel_at(pm->chunk_graph, start, &cache, nullptr);
    u32 parity = rand15() & 1;
    PathFailure key = path_failure_key(start, record);
    const PathFailureArea* known = nullptr;
    if (pm->remember_failures) {
        known = path_failure_known(pm, &key, parity);
        if (!known)
            known = path_shut_in_known(pm, start, record);
    }
    if (known) {
        pm->searches_skipped++;
        pm->last_search_closed = 0;
        // The same search would read the same chunks, as they are now.
        pm->last_failure_area = PathFailureArea{pm->chunk_graph->change_clock, known->lo, known->hi};
        return;
    }

    PathSearch& s = *pm->workspace;
    path_search_begin(&s);
    path_search_open(&s, start, start, 0, voxel_pos_distance(start, goal), start_voxel);
    bool none_arrived = path_search_run(pm, s, goal, threshold, parity, &cache, record);
    if (record->step_count != 0)
        return;
    pm->last_failure_area = path_search_area(&s, pm->chunk_graph->change_clock);
    if (pm->remember_failures) {
        path_failure_remember(pm, &key, parity, pm->last_failure_area);
        if (none_arrived)
            path_shut_in_remember(pm, &s, record, pm->last_failure_area);
    }
}
