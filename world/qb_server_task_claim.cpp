// The claim: the placement a mirbo stands in, otherwise the walk over the
// board for the edit with the best score, with the scores it ranks edits by.
// The walk passes over what cannot beat the best found so far: groups and
// blocks of command chunks by their chunk bounds, command chunks by their
// distance, layers and rows of a bitmap by the nearest score they could
// reach, and penalised edits by the score left after their first penalty.
#include "world/qb_server_task_man.h"

#include "terrain/qb_server_terrain_query.h"
#include "voxel/qb_voxel_types.h"
#include "world/qb_server_task_man_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

static const u64 TASK_NO_BEST_DISTANCE = 9999999999ull;

// ---------------------------------------------------------------------------
// Scores

u16 task_man_affinity(TaskEditKind kind, i16 dz, i16 d)
{
    i32 c0;
    if (kind == TASK_REMOVAL) {
        if (dz <= 0)
            c0 = d + 5;
        else if (dz <= 4)
            c0 = d - 2 * dz + 5;
        else
            c0 = d - 5;
    } else {
        if (dz >= 0)
            c0 = d + 5;
        else if (dz >= -4)
            c0 = d + 2 * dz + 5;
        else
            c0 = d - 5;
    }
    i16 c = (i16)c0;
    if (c >= 257)
        c = (i16)(256 + (i16)(c - 256) / 32);
    return (u16)(32768 - c);
}

TaskEditKind task_man_edit_kind(u8 type)
{
    return gvoxeltypes.designation.member[type] ? TASK_REMOVAL : TASK_PLACEMENT;
}

// Global voxel coordinates: 16 x chunk + local on each axis.
struct TaskVoxel {
    i32 x, y, z;
};

static TaskVoxel task_global(VoxelPos p)
{
    return {p.cx * 16 + p.x, p.cy * 16 + p.y, p.cz * 16 + p.z};
}

static u16 task_score(TaskEditKind kind, TaskVoxel edit, TaskVoxel mirbo)
{
    i32 dz = edit.z - mirbo.z;
    i32 d = abs(edit.x - mirbo.x) + abs(edit.y - mirbo.y) + abs(dz);
    return task_man_affinity(kind, (i16)dz, (i16)d);
}

static TaskVoxel task_edit_voxel(const CommandChunk* cc, u32 i)
{
    return {cc->cx * 16 + (i32)(i & 15), cc->cy * 16 + (i32)((i >> 4) & 15),
            cc->cz * 16 + (15 - (i32)(i >> 8))};
}

u16 task_man_edit_score(const CommandChunk* cc, u32 voxel, VoxelPos pos)
{
    return task_score(task_man_edit_kind(cc->type), task_edit_voxel(cc, voxel), task_global(pos));
}

// Whether a mirbo at pos stands in the voxel that the edit is to fill.
static bool task_stands_in(const CommandChunk* cc, u32 voxel, VoxelPos pos)
{
    return task_man_edit_kind(cc->type) == TASK_PLACEMENT && pos.cx == cc->cx && pos.cy == cc->cy &&
           pos.cz == cc->cz && chunk_graph_voxel_index_of(pos) == voxel;
}

u16 task_lock_affinity(const CommandChunk* cc, u32 voxel, VoxelPos pos)
{
    return task_stands_in(cc, voxel, pos) ? TASK_AFFINITY_STANDING : task_man_edit_score(cc, voxel, pos);
}

// ---------------------------------------------------------------------------
// Claim

// The bitmaps whose bits cost a penalty for edits of one command chunk:
// siblings (same chunk and kind) at the front, level neighbours (the chunk
// above for a removal, below for a placement) at the back.
struct TaskNeighbours {
    const u8** bitmaps;
    u64 capacity;
    u64 siblings;
    u64 levels;
};

static void task_collect_neighbours(TaskMan* tm, u64 q_index, TaskEditKind kind, TaskNeighbours* out)
{
    const CommandChunk* q = &tm->ccs.items[q_index];
    out->siblings = 0;
    out->levels = 0;
    for (u32 j = task_man_first_in_chunk(tm, task_cc_chunk(q)); j != TASK_NO_CC;
         j = task_man_next_in_chunk(tm, j)) {
        const CommandChunk* d = &tm->ccs.items[j];
        if (j != q_index && task_man_edit_kind(d->type) == kind)
            out->bitmaps[out->siblings++] = task_man_edit_bits(tm, d);
    }
    ChunkPos level = {q->cx, q->cy, (i16)(kind == TASK_REMOVAL ? q->cz + 1 : q->cz - 1)};
    for (u32 j = task_man_first_in_chunk(tm, level); j != TASK_NO_CC; j = task_man_next_in_chunk(tm, j)) {
        const CommandChunk* d = &tm->ccs.items[j];
        if (task_man_edit_kind(d->type) == kind)
            out->bitmaps[out->capacity - 1 - out->levels++] = task_man_edit_bits(tm, d);
    }
}

// The tie rule. Before its penalties, an edit is looked at only when it
// scores strictly above the best so far, and above the affinity of its lock
// when it has an owner: among equal scores the first in board order, then
// the lowest voxel index, stays the best, and an equal score never takes a
// lock over.
static bool task_beats_best(i32 t, const TaskBest* best)
{
    return t > best->score;
}

static bool task_takes_lock(i32 t, const EditLock* lock)
{
    return !lock->owner || t > (i32)lock->affinity;
}

// After each penalty the edit is dropped only once its score falls below the
// best or no longer takes the lock: a penalised score that lands on the best
// still replaces it.
static bool task_survives_penalty(i32 t, i32 best, const EditLock* lock)
{
    return t >= best && task_takes_lock(t, lock);
}

// The penalty of edit i: 100 per bitmap with the neighbour voxel's bit set,
// the neighbour being above a removal and below a placement.
static i32 task_penalised(const u8* own, const TaskNeighbours* nb, TaskEditKind kind, u32 i, i32 t, i32 best,
                          const EditLock* lock, bool* dropped)
{
    u32 lz = 15 - (i >> 8);
    bool inside = kind == TASK_REMOVAL ? lz <= 14 : lz >= 1;
    *dropped = false;
    auto penalise = [&](const u8* bits, u32 at) {
        if (*dropped || !task_bit_test(bits, at))
            return;
        t -= TASK_PENALTY;
        if (!task_survives_penalty(t, best, lock))
            *dropped = true;
    };
    if (inside) {
        u32 at = kind == TASK_REMOVAL ? i - 256 : i + 256;
        penalise(own, at);
        for (u64 s = 0; s < nb->siblings; s++)
            penalise(nb->bitmaps[s], at);
    } else {
        u32 at = kind == TASK_REMOVAL ? i + 15 * 256 : i - 15 * 256;
        for (u64 l = 0; l < nb->levels; l++)
            penalise(nb->bitmaps[nb->capacity - 1 - l], at);
    }
    return t;
}

// The score of a command chunk's edits, split by axis: c0 is |dx| + |dy| plus
// a part of dz by the kind's rule, so one table per axis gives every edit's
// c0 with two additions, and their minima bound the chunk's best score. Only
// where no c0 of the chunk leaves 16 bits (exact); elsewhere every edit is
// scored whole.
struct TaskScoreTable {
    i32 x[16], y[16], z[16];
    i32 min_x, min_y;
    i32 min_c0;
    bool exact;
};

static i32 task_dz_part(TaskEditKind kind, i32 dz)
{
    if (kind == TASK_REMOVAL)
        return dz <= 4 ? 5 - dz : dz - 5;
    return dz >= -4 ? dz + 5 : -dz - 5;
}

static u16 task_compressed_score(i32 c0)
{
    i32 c = c0 < 257 ? c0 : 256 + (c0 - 256) / 32;
    return (u16)(32768 - c);
}

// The largest c0 (not below 0) whose score beats best; -1 when none does.
static i32 task_c0_beating(i32 best)
{
    i32 c = 32768 - best - 1;
    if (c < 0)
        return -1;
    return c < 256 ? c : 256 + (c - 256) * 32 + 31;
}

static void task_score_table(TaskEditKind kind, const CommandChunk* q, TaskVoxel mirbo, TaskScoreTable* table)
{
    i32 min_x = INT32_MAX, min_y = INT32_MAX, min_z = INT32_MAX, max_d = 0, max_x = 0, max_y = 0, max_dz = 0;
    for (i32 l = 0; l < 16; l++) {
        i32 dx = abs(q->cx * 16 + l - mirbo.x), dy = abs(q->cy * 16 + l - mirbo.y);
        i32 dz = q->cz * 16 + l - mirbo.z;
        table->x[l] = dx;
        table->y[l] = dy;
        table->z[l] = task_dz_part(kind, dz);
        min_x = dx < min_x ? dx : min_x;
        min_y = dy < min_y ? dy : min_y;
        min_z = table->z[l] < min_z ? table->z[l] : min_z;
        max_x = dx > max_x ? dx : max_x;
        max_y = dy > max_y ? dy : max_y;
        max_dz = abs(dz) > max_dz ? abs(dz) : max_dz;
    }
    max_d = max_x + max_y + max_dz;
    table->exact = max_d + 5 <= INT16_MAX;
    table->min_x = min_x;
    table->min_y = min_y;
    table->min_c0 = min_x + min_y + min_z;
}

// The 16 bits of a row (ly in a layer) of a bitmap.
static u32 task_row(const u8* bits, u32 row)
{
    return (u32)bits[row * 2] | (u32)bits[row * 2 + 1] << 8;
}

// The edits of a row whose x part (|to_x + lx|) is at most reach.
static u32 task_row_reach(i32 reach, i32 to_x)
{
    i32 lo = std::max(0, -to_x - reach), hi = std::min(15, -to_x + reach);
    if (reach < 0 || lo > hi)
        return 0;
    return ((2u << hi) - 1) & ~((1u << lo) - 1);
}

// The edits of the row that cost at least one penalty: those whose
// neighbour voxel (above a removal, below a placement) is pending in the
// command chunk's own bitmap or a sibling's when it lies in the same chunk,
// or in a level neighbour's across the chunk border.
static u32 task_penalty_row(const u8* own, const TaskNeighbours* nb, TaskEditKind kind, u32 row)
{
    const u32 rows = CHUNK_VOXELS / 16;
    bool inside = kind == TASK_REMOVAL ? row >= 16 : row < rows - 16;
    u32 mask = 0;
    if (inside) {
        u32 at = kind == TASK_REMOVAL ? row - 16 : row + 16;
        mask = task_row(own, at);
        for (u64 s = 0; s < nb->siblings; s++)
            mask |= task_row(nb->bitmaps[s], at);
    } else {
        u32 at = kind == TASK_REMOVAL ? row + rows - 16 : row - (rows - 16);
        for (u64 l = 0; l < nb->levels; l++)
            mask |= task_row(nb->bitmaps[nb->capacity - 1 - l], at);
    }
    return mask;
}

// One claim's walk over the board.
struct TaskClaimScan {
    TaskMan* tm;
    u32 mirbo_id;
    VoxelPos pos;
    TaskVoxel mirbo;
    TaskNeighbours nb;
    TaskBest best;
    // The best before the walk came to the best's command chunk.
    TaskBest before_best;
};

// One command chunk as the walk reads its edits.
struct TaskCcScan {
    const CommandChunk* q;
    u64 q_index;
    i64 k_index;  // the claimant's known entry; -1 for none
    u64 distance; // the squared chunk distance
    TaskEditKind kind;
    const u8* bits;
    const EditLock* locks;
    const u8* holds;
    const TaskScoreTable* table;
    i32 to_x; // x[lx] = |to_x + lx|
};

// A layer (16 rows, 32 bytes) without pending edits, or none of whose edits
// could beat the best even at its nearest x and y, is passed over whole: its
// rows would each be.
static bool task_layer_passed_over(const TaskClaimScan* scan, const TaskCcScan* cc, u32 row)
{
    if (scan->tm->scan_whole_board)
        return false;
    u64 words[4];
    memcpy(words, cc->bits + row * 2, sizeof(words));
    bool empty = !(words[0] | words[1] | words[2] | words[3]);
    const TaskScoreTable* table = cc->table;
    return empty || (table->exact && task_c0_beating(scan->best.score) - table->z[15 - (row >> 4)] <
                                         table->min_x + table->min_y);
}

// The edits of a row that the walk scores: the pending ones that are not
// held and, where the scores are exact, whose c0 stays within what beats the
// best (the others would each be passed over). *penalised gets the edits
// that may cost a penalty: every one unless the rows of the neighbour voxels
// were read.
static u32 task_row_candidates(const TaskClaimScan* scan, const TaskCcScan* cc, u32 row, u32* penalised)
{
    bool whole_board = scan->tm->scan_whole_board;
    u32 pending = task_row(cc->bits, row);
    if (!whole_board)
        pending &= ~task_row(cc->holds, row);
    *penalised = UINT16_MAX;
    if (!pending || !cc->table->exact)
        return pending;
    i32 part = cc->table->y[row & 15] + cc->table->z[15 - (row >> 4)];
    pending &= task_row_reach(task_c0_beating(scan->best.score) - part, cc->to_x);
    if (!whole_board && pending) {
        // An edit with a pending neighbour voxel loses 100 at least, and is
        // dropped unless what is left still reaches the best: those further
        // off are passed over here.
        *penalised = task_penalty_row(cc->bits, &scan->nb, cc->kind, row);
        if (*penalised & pending) {
            i32 score_after = std::min(scan->best.score + TASK_PENALTY - 1, 32768);
            pending &= ~*penalised | task_row_reach(task_c0_beating(score_after) - part, cc->to_x);
        }
    }
    return pending;
}

// The score of edit i before its penalties.
static i32 task_scan_score(const TaskCcScan* cc, u32 i, TaskVoxel mirbo)
{
    const TaskScoreTable* table = cc->table;
    return table->exact
               ? task_compressed_score(table->x[i & 15] + table->y[(i >> 4) & 15] + table->z[15 - (i >> 8)])
               : task_score(cc->kind, task_edit_voxel(cc->q, i), mirbo);
}

// Edit i becomes the best when it passes the tie rule with its penalties
// (those of the edits in penalised). The best before the walk came to the
// best's command chunk is kept for the claim after a hold.
static void task_consider_edit(TaskClaimScan* scan, const TaskCcScan* cc, u32 i, u32 penalised)
{
    i32 t = task_scan_score(cc, i, scan->mirbo);
    if (!task_beats_best(t, &scan->best))
        return;
    const EditLock* lock = &cc->locks[i];
    if (!task_takes_lock(t, lock))
        return;
    // Held edits left the pending rows unless every row is read.
    if (scan->tm->scan_whole_board && task_bit_test(cc->holds, i))
        return;
    bool dropped = false;
    if ((penalised >> (i & 15)) & 1)
        t = task_penalised(cc->bits, &scan->nb, cc->kind, i, t, scan->best.score, lock, &dropped);
    if (dropped)
        return;
    if (scan->best.cc != (i64)cc->q_index)
        scan->before_best = scan->best;
    scan->best = TaskBest{t, cc->distance, (i64)cc->q_index, i, cc->k_index};
}

// Every pending edit of the command chunk at q_index in index order, a row
// (ly in a layer) at a time.
static void task_scan_cc(TaskClaimScan* scan, u64 q_index, i64 k_index, u64 distance,
                         const TaskScoreTable* table)
{
    static const u8 no_holds[TASK_BITMAP_BYTES] = {};
    TaskMan* tm = scan->tm;
    const CommandChunk* q = &tm->ccs.items[q_index];
    TaskCcScan cc = {q,
                     q_index,
                     k_index,
                     distance,
                     task_man_edit_kind(q->type),
                     task_man_edit_bits(tm, q),
                     task_man_slot_locks(tm, q),
                     k_index < 0 ? no_holds : task_man_hold_bits(tm, &tm->known.items[k_index]),
                     table,
                     q->cx * 16 - scan->mirbo.x};
    for (u32 row = 0; row < CHUNK_VOXELS / 16; row++) {
        if (row % 16 == 0 && task_layer_passed_over(scan, &cc, row)) {
            row += 15;
            continue;
        }
        u32 penalised;
        for (u32 pending = task_row_candidates(scan, &cc, row, &penalised); pending; pending &= pending - 1)
            task_consider_edit(scan, &cc, row * 16 + (u32)__builtin_ctz(pending), penalised);
    }
}

static u64 task_chunk_distance(VoxelPos p, const CommandChunk* q)
{
    i64 dx = (i16)(p.cx - q->cx), dy = (i16)(p.cy - q->cy), dz = (i16)(p.cz - q->cz);
    return (u64)(dx * dx + dy * dy + dz * dz);
}

// Distances from a coordinate to the 16 voxels of a chunk on one axis.
struct TaskSpan {
    i32 nearest, farthest;
};

static TaskSpan task_span(i32 chunk, i32 at)
{
    i32 lo = chunk * 16 - at, hi = lo + 15;
    i32 nearest = lo > 0 ? lo : hi < 0 ? -hi : 0;
    i32 farthest = abs(lo) > abs(hi) ? abs(lo) : abs(hi);
    return {nearest, farthest};
}

// Whether some edit of the command chunk could score above best, from the
// distance of the chunk alone: every edit's c0 is at least |dx| + |dy| +
// max(0, |dz| - 5) by either kind's rule. Always true where the distances
// could leave 16 bits (the scan then scores every edit whole).
static bool task_chunk_may_beat(const CommandChunk* q, TaskVoxel mirbo, i32 best)
{
    TaskSpan x = task_span(q->cx, mirbo.x), y = task_span(q->cy, mirbo.y), z = task_span(q->cz, mirbo.z);
    if (x.farthest + y.farthest + z.farthest + 5 > INT16_MAX)
        return true;
    i32 c0 = x.nearest + y.nearest + (z.nearest > 5 ? z.nearest - 5 : 0);
    return (i32)task_compressed_score(c0) > best;
}

// The command chunk at index qi: passed over when its squared chunk distance
// is more than one above the best's, when no edit of it could score above
// the best, or when the claimant holds as many of its edits as it has
// pending; otherwise its edits are scanned, with the neighbours' bitmaps
// that their penalties read.
static void task_claim_consider(TaskClaimScan* scan, u64 qi)
{
    TaskMan* tm = scan->tm;
    const CommandChunk* q = &tm->ccs.items[qi];
    u64 s = task_chunk_distance(scan->pos, q);
    if (s > scan->best.distance + 1 || !task_chunk_may_beat(q, scan->mirbo, scan->best.score))
        return;
    const KnownCommandChunk* k = task_man_find_known(tm, scan->mirbo_id, q->cid);
    if (k && k->holds >= q->edits)
        return;
    TaskEditKind kind = task_man_edit_kind(q->type);
    TaskScoreTable table;
    task_score_table(kind, q, scan->mirbo, &table);
    // No edit of it can beat the best: the scan would pass over them all.
    if (table.exact && task_compressed_score(table.min_c0) <= scan->best.score)
        return;
    task_collect_neighbours(tm, qi, kind, &scan->nb);
    task_scan_cc(scan, qi, k ? (i64)task_man_known_index(tm, k) : -1, s, &table);
}

static TaskBlockBounds task_cc_bounds(const CommandChunk* q)
{
    return {q->cx, q->cx, q->cy, q->cy, q->cz, q->cz};
}

// Widens out to take b in.
static void task_bounds_join(TaskBlockBounds* out, const TaskBlockBounds& b)
{
    out->min_cx = std::min(out->min_cx, b.min_cx);
    out->max_cx = std::max(out->max_cx, b.max_cx);
    out->min_cy = std::min(out->min_cy, b.min_cy);
    out->max_cy = std::max(out->max_cy, b.max_cy);
    out->min_cz = std::min(out->min_cz, b.min_cz);
    out->max_cz = std::max(out->max_cz, b.max_cz);
}

// Bounds of the chunks of one block of TASK_BLOCK_CCS command chunks
// consecutive in board order.
static void task_block_bounds(const TaskMan* tm, u64 block, TaskBlockBounds* out)
{
    u64 first = block * TASK_BLOCK_CCS, end = std::min(first + TASK_BLOCK_CCS, tm->ccs.count);
    *out = task_cc_bounds(&tm->ccs.items[first]);
    for (u64 i = first + 1; i < end; i++)
        task_bounds_join(out, task_cc_bounds(&tm->ccs.items[i]));
}

// Bounds of the blocks of one group.
static void task_group_bounds(const TaskMan* tm, u64 group, TaskBlockBounds* out)
{
    u64 first = group * TASK_GROUP_BLOCKS, end = std::min(first + TASK_GROUP_BLOCKS, tm->block_bounds.count);
    *out = tm->block_bounds.items[first];
    for (u64 b = first + 1; b < end; b++)
        task_bounds_join(out, tm->block_bounds.items[b]);
}

// Brings the block and group bounds up to the board: those from the first
// block that a change touched on.
static void task_refresh_blocks(TaskMan* tm)
{
    u64 blocks = (tm->ccs.count + TASK_BLOCK_CCS - 1) / TASK_BLOCK_CCS;
    u64 groups = (blocks + TASK_GROUP_BLOCKS - 1) / TASK_GROUP_BLOCKS;
    dyn_array_reserve(&tm->block_bounds, blocks);
    dyn_array_reserve(&tm->group_bounds, groups);
    for (u64 b = tm->blocks_valid; b < blocks; b++)
        task_block_bounds(tm, b, &tm->block_bounds.items[b]);
    tm->block_bounds.count = blocks;
    for (u64 g = tm->blocks_valid / TASK_GROUP_BLOCKS; g < groups; g++)
        task_group_bounds(tm, g, &tm->group_bounds.items[g]);
    tm->group_bounds.count = groups;
    tm->blocks_valid = blocks;
}

// The nearest and farthest distance from a coordinate to the voxels of the
// chunks lo..hi on one axis.
static TaskSpan task_span_of(i32 lo, i32 hi, i32 at)
{
    TaskSpan a = task_span(lo, at), b = task_span(hi, at);
    i32 nearest = lo * 16 <= at && at <= hi * 16 + 15 ? 0 : std::min(a.nearest, b.nearest);
    return {nearest, std::max(a.farthest, b.farthest)};
}

// The nearest chunk difference to the block on one axis, as the claim's
// squared chunk distance takes it.
static i64 task_chunk_gap(i32 lo, i32 hi, i32 at)
{
    return at < lo ? lo - at : at > hi ? at - hi : 0;
}

// Whether no command chunk of the block can change the claim's best: each
// would fail the distance test (its squared chunk distance above the best's
// + 1) or the chunk bound (no edit of it can score above the best). Both
// tests only pass more chunks over as bounds shrink, so what passes a
// group over passes each of its blocks over.
static bool task_block_passed_over(const TaskBlockBounds& b, VoxelPos pos, TaskVoxel mirbo,
                                   const TaskBest& best)
{
    i64 gx = task_chunk_gap(b.min_cx, b.max_cx, pos.cx), gy = task_chunk_gap(b.min_cy, b.max_cy, pos.cy),
        gz = task_chunk_gap(b.min_cz, b.max_cz, pos.cz);
    // Differences that a 16-bit chunk distance would wrap are left to the walk.
    bool small =
        std::max({(i32)b.max_cx - pos.cx, pos.cx - (i32)b.min_cx, (i32)b.max_cy - pos.cy,
                  pos.cy - (i32)b.min_cy, (i32)b.max_cz - pos.cz, pos.cz - (i32)b.min_cz}) <= INT16_MAX;
    if (small && (u64)(gx * gx + gy * gy + gz * gz) > best.distance + 1)
        return true;
    TaskSpan x = task_span_of(b.min_cx, b.max_cx, mirbo.x), y = task_span_of(b.min_cy, b.max_cy, mirbo.y),
             z = task_span_of(b.min_cz, b.max_cz, mirbo.z);
    if (x.farthest + y.farthest + z.farthest + 5 > INT16_MAX)
        return false;
    i32 c0 = x.nearest + y.nearest + (z.nearest > 5 ? z.nearest - 5 : 0);
    return (i32)task_compressed_score(c0) <= best.score;
}

// Walks the board in order from the command chunk at index from, with the
// best found before it. The tests of the group and the block holding it are
// those the walk passed on its way there (from the start, without a best,
// they pass nothing over).
static void task_claim_walk(TaskClaimScan* scan, u64 from)
{
    const TaskMan* tm = scan->tm;
    u64 from_block = from / TASK_BLOCK_CCS, from_group = from_block / TASK_GROUP_BLOCKS;
    for (u64 group = from_group; group < tm->group_bounds.count; group++) {
        if (group != from_group &&
            task_block_passed_over(tm->group_bounds.items[group], scan->pos, scan->mirbo, scan->best))
            continue;
        u64 blocks_end = std::min((group + 1) * TASK_GROUP_BLOCKS, tm->block_bounds.count);
        for (u64 block = std::max(group * TASK_GROUP_BLOCKS, from_block); block < blocks_end; block++) {
            if (block != from_block &&
                task_block_passed_over(tm->block_bounds.items[block], scan->pos, scan->mirbo, scan->best))
                continue;
            u64 end = std::min((block + 1) * TASK_BLOCK_CCS, tm->ccs.count);
            for (u64 qi = std::max(block * TASK_BLOCK_CCS, from); qi < end; qi++)
                task_claim_consider(scan, qi);
        }
    }
}

static const TaskBest TASK_NO_BEST = {0, TASK_NO_BEST_DISTANCE, -1, 0, -1};

// Locks a claimed edit for the entry's mirbo, taking it from its owner when
// it has one, and gives the claim's outputs.
static void task_lock_claimed(TaskMan* tm, CommandChunk* q, KnownCommandChunk* k, u32 voxel, u16 affinity,
                              CommandChunk** out_cc, u16* out_voxel, KnownCommandChunk** out_known,
                              u32* out_previous_owner)
{
    *out_previous_owner = task_man_slot_locks(tm, q)[voxel].owner ? task_clear_lock(tm, q, voxel) : 0;
    task_man_lock(tm, q, k, (i16)voxel, affinity);
    *out_cc = q;
    *out_voxel = (u16)voxel;
    *out_known = k;
}

// Claims the best of the walk from the command chunk at index from, with
// the best found before it, and notes where the walk came to the claimed
// edit's command chunk for the claim after it.
static bool task_claim_from(TaskMan* tm, u32 mirbo_id, VoxelPos pos, u64 from, const TaskBest& start,
                            CommandChunk** out_cc, u16* out_voxel, KnownCommandChunk** out_known,
                            u32* out_previous_owner)
{
    TaskClaimScan scan = {tm, mirbo_id, pos, task_global(pos), {}, start, TASK_NO_BEST};
    scan.nb.capacity = tm->ccs.count;
    scan.nb.bitmaps = scratch_stack_push_array<const u8*>(tm->scratch, scan.nb.capacity);
    task_refresh_blocks(tm);
    task_claim_walk(&scan, from);
    TaskBest best = scan.best;
    scratch_stack_pop(tm->scratch);

    tm->claims++;
    if (best.cc < 0) {
        task_forget_claim(tm);
        tm->claims_failed++;
        *out_cc = nullptr;
        *out_voxel = 0;
        *out_known = nullptr;
        *out_previous_owner = 0;
        return false;
    }
    CommandChunk* q = &tm->ccs.items[best.cc];
    KnownCommandChunk* k =
        best.known >= 0 ? &tm->known.items[best.known] : task_man_add_known(tm, mirbo_id, q);
    task_lock_claimed(tm, q, k, best.voxel, (u16)best.score, out_cc, out_voxel, out_known,
                      out_previous_owner);
    // A best that the walk started with came before from: where the walk came
    // to it is not known here, and the next claim walks the whole board.
    if (best.cc >= (i64)from)
        tm->last_claim = {mirbo_id, pos, q->cid, (u16)best.voxel, (u64)best.cc, scan.before_best};
    return true;
}

// The claim of the placement of the voxel the mirbo stands in, when it may
// take it; false, with nothing changed, when there is none to take.
static bool task_claim_standing(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc,
                                u16* out_voxel, KnownCommandChunk** out_known, u32* out_previous_owner)
{
    u32 voxel = chunk_graph_voxel_index_of(pos);
    for (u32 q = task_man_first_in_chunk(tm, ChunkPos{pos.cx, pos.cy, pos.cz}); q != TASK_NO_CC;
         q = task_man_next_in_chunk(tm, q)) {
        CommandChunk* cc = &tm->ccs.items[q];
        if (!task_stands_in(cc, voxel, pos) || !task_bit_test(task_man_edit_bits(tm, cc), voxel))
            continue;
        EditLock lock = task_man_slot_locks(tm, cc)[voxel];
        KnownCommandChunk* k = task_man_find_known(tm, mirbo_id, cc->cid);
        if ((lock.owner && lock.affinity == TASK_AFFINITY_STANDING) ||
            (k && task_bit_test(task_man_hold_bits(tm, k), voxel)))
            return false;
        if (!k)
            k = task_man_add_known(tm, mirbo_id, cc);
        tm->claims++;
        task_lock_claimed(tm, cc, k, voxel, TASK_AFFINITY_STANDING, out_cc, out_voxel, out_known,
                          out_previous_owner);
        return true;
    }
    return false;
}

bool task_man_claim(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                    KnownCommandChunk** out_known, u32* out_previous_owner)
{
    if (task_claim_standing(tm, mirbo_id, pos, out_cc, out_voxel, out_known, out_previous_owner))
        return true;
    return task_claim_from(tm, mirbo_id, pos, 0, TASK_NO_BEST, out_cc, out_voxel, out_known,
                           out_previous_owner);
}

// Whether the last claim was the mirbo's from pos, nothing but its hold of
// the claimed edit having changed since. The differential tests' reference
// walks the whole board every time.
static bool task_claim_resumable(TaskMan* tm, u32 mirbo_id, VoxelPos pos)
{
    const TaskClaimResume& last = tm->last_claim;
    if (tm->scan_whole_board || last.mirbo_id == 0 || last.mirbo_id != mirbo_id ||
        !voxel_pos_equal(last.pos, pos) || last.qi >= tm->ccs.count)
        return false;
    const CommandChunk* q = &tm->ccs.items[last.qi];
    const KnownCommandChunk* k = task_man_find_known(tm, mirbo_id, last.cid);
    return q->cid == last.cid && k && task_bit_test(task_man_hold_bits(tm, k), last.voxel) &&
           task_man_slot_locks(tm, q)[last.voxel].owner == 0;
}

bool task_man_claim_after_hold(TaskMan* tm, u32 mirbo_id, VoxelPos pos, CommandChunk** out_cc, u16* out_voxel,
                               KnownCommandChunk** out_known, u32* out_previous_owner)
{
    // A standing claim before would have locked, which forgets the walk:
    // one that resumes has no standing claim to make.
    if (!task_claim_resumable(tm, mirbo_id, pos))
        return task_man_claim(tm, mirbo_id, pos, out_cc, out_voxel, out_known, out_previous_owner);
    tm->claims_resumed++;
    const TaskClaimResume last = tm->last_claim;
    return task_claim_from(tm, mirbo_id, pos, last.qi, last.before, out_cc, out_voxel, out_known,
                           out_previous_owner);
}
