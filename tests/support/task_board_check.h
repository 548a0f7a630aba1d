// The task board's invariants, checked record by record: run it after any
// operation that touches the board. The first broken rule is reported.
// Beside the records: every command chunk with locks, and only those, has a
// lock block of its own, each chunk's command chunks are chained in board
// order, and each command chunk's known entries are chained.
#pragma once

#include "world/qb_server_task_man.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

// Recomputes what the board's records claim about themselves and compares the two. A first pass
// over the command chunks recounts edits and locks and gathers ids, slots, lock blocks and lock
// owners; a second pass holds the known entries against those sets. After each pass, a slot or
// block flagged as used that no record claimed is an error. Lookups go through the task manager's
// own functions, so its indexes and chains are tested along with the data. The bit counter here
// supplies the true edit and hold counts from the bitmaps.
inline u32 task_board_popcount(const u8* bits)
{
    u32 n = 0;
    for (u32 b = 0; b < TASK_BITMAP_BYTES; b++)
        n += (u32)__builtin_popcount(bits[b]);
    return n;
}

// mirbo_exists says which lock owners are live mirbos (a lock may outlive
// its owner); without it every owner counts as live.
inline testing::AssertionResult task_board_check(TaskMan* tm,
                                                 const std::function<bool(u32)>& mirbo_exists = {})
{
    // The fold streams the parts in order into one message. A u8 passed here would print as a
    // character, so cast it first.
    auto fail = [](auto... parts) {
        testing::AssertionResult r = testing::AssertionFailure();
        ((r << parts), ...);
        return r;
    };
    // These arrays run parallel to the slot flags and are sized by capacity, not count; the loop
    // over freed slots below indexes them up to capacity and relies on this.
    if (tm->edit_bitmaps.count != tm->slot_used.capacity ||
        tm->slot_lock_block.count != tm->slot_used.capacity)
        return fail("edit bitmaps or lock block indexes not sized by the slot flags' capacity");
    if (tm->locks.count != tm->lock_block_used.capacity * CHUNK_VOXELS)
        return fail("locks not sized by the lock block flags' capacity");
    // The hint is a lower bound for the first free block: with a hint of 3, blocks 0 to 2 must be
    // used, while block 3 may be either.
    for (u32 s = 0; s < tm->lock_block_free_hint && s < tm->lock_block_used.count; s++)
        if (!tm->lock_block_used.items[s])
            return fail("free lock block ", s, " below the hint");
    if (tm->hold_bitmaps.count != tm->hold_slot_used.capacity)
        return fail("hold bitmaps not sized by the hold flags' capacity");
    for (u32 s = 0; s < tm->slot_free_hint && s < tm->slot_used.count; s++)
        if (!tm->slot_used.items[s])
            return fail("free slot ", s, " below the hint");
    for (u32 s = 0; s < tm->hold_free_hint && s < tm->hold_slot_used.count; s++)
        if (!tm->hold_slot_used.items[s])
            return fail("free hold slot ", s, " below the hint");

    // The sets catch a double claim through insert().second, and later show which used flags
    // nobody claimed.
    std::set<u16> cids;
    std::set<u32> slots_in_use;
    std::set<u32> lock_blocks_in_use;
    // Each chunk's command chunks, chained in board order from the index.
    std::map<std::tuple<i16, i16, i16>, std::vector<u32>> by_chunk;
    // Counted over the whole board, while owned splits the same locks by command chunk.
    std::map<u32, u64> locks_per_mirbo;
    std::map<std::pair<u32, u16>, i16> owned; // (mirbo, cid) -> locks
    for (u64 i = 0; i < tm->ccs.count; i++) {
        const CommandChunk& cc = tm->ccs.items[i];
        if (!cids.insert(cc.cid).second)
            return fail("cid ", cc.cid, " twice");
        // Comparing addresses proves that the index leads to this very record, not to another with
        // the same cid.
        if (task_man_get_cc(tm, cc.cid) != &cc)
            return fail("cid ", cc.cid, " not indexed at ", i);
        // The range test must come before the flag is read, and the insert comes last so that only
        // a valid slot is claimed.
        if (cc.slot >= tm->slot_used.count || !tm->slot_used.items[cc.slot] ||
            !slots_in_use.insert(cc.slot).second)
            return fail("cid ", cc.cid, " slot ", cc.slot, " not its own used slot");
        const u8* bits = task_man_edit_bits(tm, &cc);
        // Zero edits fails even with an empty bitmap: a command chunk without edits may not stay
        // on the board. The sign is tested before the cast to u32.
        if (cc.edits <= 0 || (u32)cc.edits != task_board_popcount(bits))
            return fail("cid ", cc.cid, " edits ", cc.edits, " but ", task_board_popcount(bits), " bits");
        // Also called for command chunks without locks, so the result must be readable over
        // CHUNK_VOXELS entries even then.
        const EditLock* locks = task_man_slot_locks(tm, &cc);
        i16 n = 0;
        for (u32 v = 0; v < CHUNK_VOXELS; v++) {
            // Owner 0 means the voxel is not locked.
            if (!locks[v].owner)
                continue;
            if (!task_bit_test(bits, v))
                return fail("cid ", cc.cid, " lock at ", v, " without an edit");
            n++;
            locks_per_mirbo[locks[v].owner]++;
            owned[{locks[v].owner, cc.cid}]++;
        }
        if (cc.locks != n)
            return fail("cid ", cc.cid, " locks ", cc.locks, " but ", n, " owned");
        u32 block = tm->slot_lock_block.items[cc.slot];
        // Either side alone is an error: 0 locks with a block, or 3 locks with TASK_NO_LOCK_BLOCK.
        if ((block != TASK_NO_LOCK_BLOCK) != (cc.locks > 0))
            return fail("cid ", cc.cid, " with ", cc.locks, " locks has lock block ", block);
        if (block != TASK_NO_LOCK_BLOCK &&
            (block >= tm->lock_block_used.count || !tm->lock_block_used.items[block] ||
             !lock_blocks_in_use.insert(block).second))
            return fail("cid ", cc.cid, " lock block ", block, " not its own used block");
        // Pushed in rising index, so each list is already in board order.
        by_chunk[{cc.cx, cc.cy, cc.cz}].push_back((u32)i);
    }
    for (const auto& [chunk, indexes] : by_chunk) {
        ChunkPos pos = {std::get<0>(chunk), std::get<1>(chunk), std::get<2>(chunk)};
        std::vector<u32> chained;
        // The size limit ends a chain that loops: for a chunk with 2 command chunks the walk stops
        // at 3 entries, which already differs from the list.
        for (u32 i = task_man_first_in_chunk(tm, pos); i != TASK_NO_CC && chained.size() <= indexes.size();
             i = task_man_next_in_chunk(tm, i))
            chained.push_back(i);
        // Compares order as well as membership, so the two counts in the message can be equal.
        if (chained != indexes)
            return fail("chunk ", pos.x, ",", pos.y, ",", pos.z, " chains ", chained.size(),
                        " command chunks, not its ", indexes.size());
    }
    for (u32 b = 0; b < tm->lock_block_used.count; b++)
        if (tm->lock_block_used.items[b] && !lock_blocks_in_use.count(b))
            return fail("lock block ", b, " used without a locked command chunk");
    // Runs to capacity, so slots past count are also checked for a leftover lock block.
    for (u32 s = 0; s < tm->slot_used.capacity; s++) {
        if (slots_in_use.count(s))
            continue;
        if (s < tm->slot_used.count && tm->slot_used.items[s])
            return fail("slot ", s, " used without a command chunk");
        if (tm->slot_lock_block.items[s] != TASK_NO_LOCK_BLOCK)
            return fail("freed slot ", s, " holds a lock block");
    }
    // A mirbo may own one lock on the whole board, so two locks in different command chunks fail
    // too.
    for (const auto& [mirbo, n] : locks_per_mirbo)
        if (n > 1)
            return fail("mirbo ", mirbo, " owns ", n, " locks");

    std::set<std::pair<u32, u16>> keys;
    std::set<u32> hold_slots;
    for (u64 i = 0; i < tm->known.count; i++) {
        const KnownCommandChunk& k = tm->known.items[i];
        const CommandChunk* cc = task_man_get_cc(tm, k.cid);
        if (!cc)
            return fail("known entry ", i, " of missing cid ", k.cid);
        // The pair of mirbo and cid is the key: one entry for each pair, and the lookup must
        // return this record.
        if (!keys.insert({k.mirbo_id, k.cid}).second || task_man_find_known(tm, k.mirbo_id, k.cid) != &k)
            return fail("known entry ", i, " (", k.mirbo_id, ", ", k.cid, ") twice or not indexed");
        if (k.hold_slot >= tm->hold_slot_used.count || !tm->hold_slot_used.items[k.hold_slot] ||
            !hold_slots.insert(k.hold_slot).second)
            return fail("known entry ", i, " hold slot ", k.hold_slot, " not its own used slot");
        const u8* holds = task_man_hold_bits(tm, &k);
        // Unlike edits, holds may be 0.
        if (k.holds < 0 || (u32)k.holds != task_board_popcount(holds))
            return fail("known entry ", i, " holds ", k.holds, " but ", task_board_popcount(holds), " bits");
        const u8* bits = task_man_edit_bits(tm, cc);
        // Holds must be a subset of the edits: holds 0110 over edits 0010 leaves 0100, which
        // fails.
        for (u32 b = 0; b < TASK_BITMAP_BYTES; b++)
            if (holds[b] & ~bits[b])
                return fail("known entry ", i, " holds an edit that is not pending");
        // A pair missing from owned has no locks, so the entry must then say 0.
        auto it = owned.find({k.mirbo_id, k.cid});
        i16 locks = it == owned.end() ? 0 : it->second;
        if (k.locks != locks)
            return fail("known entry ", i, " locks ", k.locks, " but owns ", locks);
        // Every change to a command chunk's edit count has to reach all its known entries.
        if (k.cache_edits != cc->edits)
            return fail("known entry ", i, " cache_edits ", k.cache_edits, " but ", cc->edits, " edits");
    }
    for (u32 s = 0; s < tm->hold_slot_used.count; s++)
        if (tm->hold_slot_used.items[s] && !hold_slots.count(s))
            return fail("hold slot ", s, " used without a known entry");
    // Each command chunk's chain holds its known entries, each once.
    u64 chained = 0;
    for (u16 cid : cids) {
        std::set<u32> seen;
        for (u32 i = task_man_first_known_of(tm, cid); i != TASK_NO_KNOWN;
             i = task_man_next_known_of(tm, i)) {
            // The range test protects the read after it, and the failed insert ends a chain that
            // loops.
            if (i >= tm->known.count || tm->known.items[i].cid != cid || !seen.insert(i).second)
                return fail("cid ", cid, " chains known entry ", i, ", not one of its own, or twice");
        }
        chained += seen.size();
    }
    // No entry is counted twice, as each belongs to one cid, so equal totals mean that none is
    // left out of its chain.
    if (chained != tm->known.count || tm->known_next.count != tm->known.count)
        return fail(chained, " known entries chained, not all ", tm->known.count);
    // The reverse of the lock count above: a live owner needs a known entry for the command chunk
    // it has locked.
    for (const auto& [key, n] : owned)
        if ((!mirbo_exists || mirbo_exists(key.first)) && !keys.count(key))
            return fail("lock owner ", key.first, " has no known entry for cid ", key.second);
    return testing::AssertionSuccess();
}
