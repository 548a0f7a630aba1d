/*
 * Sorts a chunk's cells by distance from each corner and packs occupied cells and instances into
 * 32-bit words. chunk_order_tables_build fills each table in cell order and lets sort_u32_by_key
 * rearrange it; the ordered listings then walk gchunkorder, testing each entry's mask against the
 * bitset. They read the shared tables without a lock, so chunk_render_tables_init has to finish
 * first. The plain listing, the instance packer and the single-word writers use no shared state.
 */
#include "meshgen/qb_chunk_order.h"

#include <bit>

u32 gchunkorder[CHUNK_ORDER_CORNERS][CHUNK_ORDER_CELLS];
u8 gvoxelclass[256];

static void sort_move(u32* payload, u32* keys, u64 from, u64 to)
{
    keys[to] = keys[from];
    payload[to] = payload[from];
}

static void sort_exchange(u32* payload, u32* keys, u64 a, u64 b)
{
    u32 key = keys[a];
    u32 value = payload[a];
    sort_move(payload, keys, b, a);
    keys[b] = key;
    payload[b] = value;
}

static bool sort_is_ordered(const u32* keys, u64 from, u64 n)
{
    for (u64 m = from + 1; m < n; ++m) {
        if (keys[m] < keys[m - 1])
            return false;
    }
    return true;
}

// One partition step around keys[0]. Returns the pivot's final index, or n
// when the whole range turned out sorted and nothing is left to do.
static u64 sort_partition(u32* payload, u32* keys, u64 n)
{
    // With the pivot held in p and pp, slot 0 may be overwritten. n must be at least 2, which the
    // caller's loop ensures.
    u32 p = keys[0];
    u32 pp = payload[0];
    u64 i = 1;
    while (i < n && keys[i] <= p)
        ++i;
    u64 j = n - 1;
    while (j > 0 && keys[j] > p)
        --j;
    if (i < j) {
        // hole is a slot whose content is already copied elsewhere. Keys 5 8 3 9 2 become 2 _ 3 9
        // 8 after one round and 2 3 5 9 8 at the end, returning 2.
        u64 hole = 0;
        do {
            sort_move(payload, keys, j, hole);
            sort_move(payload, keys, i, j);
            hole = i;
            ++i;
            while (i < n && keys[i] <= p)
                ++i;
            --j;
            while (j > 0 && keys[j] > p)
                --j;
        } while (i < j);
        // The stale key left in the hole exceeds p, so j can step past it; the pivot then goes
        // into the hole itself.
        if (j < hole)
            j = hole;
        sort_move(payload, keys, j, hole);
        keys[j] = p;
        payload[j] = pp;
        return j;
    }
    // Keys 1..j are at most p and the rest greater, so trading the pivot with slot j completes the
    // split.
    sort_move(payload, keys, j, 0);
    keys[j] = p;
    payload[j] = pp;
    for (u64 m = 1; m < j; ++m) {
        if (keys[m] < keys[m - 1]) {
            // Gives the next pass over the left side a different pivot; it also affects the order
            // of equal keys.
            sort_exchange(payload, keys, 0, m);
            return j;
        }
    }
    // The left side is ordered by now, so sorted input ends after one linear pass.
    if (j + 1 >= n || sort_is_ordered(keys, j, n))
        return n;
    return j;
}

void sort_u32_by_key(u32* payload, u32* keys, u64 n)
{
    while (n >= 2) {
        u64 j = sort_partition(payload, keys, n);
        if (j == n)
            return;
        u64 right = n - j - 1;
        if (right < j) {
            sort_u32_by_key(payload + j + 1, keys + j + 1, right);
            n = j;
        } else {
            sort_u32_by_key(payload, keys, j);
            payload += j + 1;
            keys += j + 1;
            n = right;
        }
    }
}

void chunk_order_tables_build()
{
    u32 keys[CHUNK_ORDER_CELLS];
    for (u32 k = 0; k < CHUNK_ORDER_CORNERS; ++k) {
        // h runs opposite to z, so z = 0 means h = 15.
        i32 ch = (k & 1) ? 15 : 0;
        i32 cy = (k & 2) ? 0 : 15;
        i32 cx = (k & 4) ? 0 : 15;
        u32* table = gchunkorder[k];
        for (u32 c = 0; c < CHUNK_ORDER_CELLS; ++c) {
            i32 x = (i32)(c & 15);
            i32 y = (i32)((c >> 4) & 15);
            i32 h = (i32)(c >> 8);
            // Cell 291 (x 3, y 2, h 1) is byte 36, mask 8: entry 0x00080024.
            table[c] = (c >> 3) | (1u << (c & 7)) << 16;
            // Refilled for each corner because the sort permutes the keys too.
            keys[c] = (u32)((h - ch) * (h - ch) + (y - cy) * (y - cy) + (x - cx) * (x - cx));
        }
        sort_u32_by_key(table, keys, CHUNK_ORDER_CELLS);
    }
}

struct VoxelClassRange {
    u8 first;
    u8 last;
    u8 cls;
};

static const VoxelClassRange VOXEL_CLASS_RANGES[] = {
    {1, 2, 3},    {3, 3, 7},   {4, 4, 5},    {5, 5, 3},    {6, 9, 4},    {10, 14, 5},  {15, 17, 3},
    {18, 18, 12}, {19, 19, 4}, {20, 22, 6},  {23, 29, 8},  {30, 40, 7},  {41, 44, 6},  {45, 45, 8},
    {46, 47, 5},  {48, 51, 6}, {52, 55, 5},  {56, 57, 11}, {58, 59, 5},  {60, 63, 12}, {64, 64, 11},
    {65, 70, 10}, {71, 71, 9}, {78, 79, 15}, {81, 82, 13}, {85, 86, 14},
};

void chunk_render_tables_init()
{
    chunk_order_tables_build();
    // Values in no range, such as 0, 72 to 77 and 80, keep this 0.
    for (u8& cls : gvoxelclass)
        cls = 0;
    for (const VoxelClassRange& r : VOXEL_CLASS_RANGES) {
        for (u32 v = r.first; v <= r.last; ++v)
            gvoxelclass[v] = r.cls;
    }
}

static u32 packed_cell(u32 c)
{
    // y already sits in bits 4-7; cell 0x123 gives 14 | 0x20 | 0x300 = 0x32E.
    return (15 - (c >> 8)) | (c & 0xF0) | (c & 15) << 8;
}

static u32 attr_cell_word(u32 c, u8 attr)
{
    u32 x = c & 15;
    u32 y = (c >> 4) & 15;
    u32 z = 15 - (c >> 8);
    // Cell 0x123 with attr 5 gives 0x65C05; bit 8 stays clear.
    return attr | z << 9 | y << 13 | x << 17;
}

void buffgen_bits_list(const u8* bits, u64, u32* out, u32* count)
{
    u32 n = 0;
    for (u32 byte = 0; byte < CHUNK_BITSET_BYTES; ++byte) {
        u32 b = bits[byte];
        while (b != 0) {
            u32 bit = (u32)std::countr_zero(b);
            out[n++] = packed_cell(byte * 8 + bit);
            // Clears the lowest set bit: 0x90 yields bit 4, then bit 7.
            b &= b - 1;
        }
    }
    *count = n;
}

// The cell of every entry whose bit is set, table by table; an entry whose
// mask is not a single bit (a table not built yet) names no cell.
template <typename Word>
static void bits_list_in_corner_order(const u8* bits, u32* out, u32* count, Word word)
{
    // Runs on across the tables, so the lists lie back to back, each *count / 8 words long.
    u32 n = 0;
    for (u32 k = 0; k < CHUNK_ORDER_CORNERS; ++k) {
        for (u32 entry : gchunkorder[k]) {
            u32 byte = entry & 0xFFFF;
            u32 mask = entry >> 16 & 0xFF;
            if ((bits[byte] & mask) == 0 || !std::has_single_bit(mask))
                continue;
            // Undoes the table's packing: byte 36 with mask 8 is cell 36 * 8 + 3 = 291.
            out[n++] = word(byte * 8 + (u32)std::countr_zero(mask));
        }
    }
    *count = n;
}

void buffgen_bits_list_ordered(const u8* bits, u64, u32* out, u32* count)
{
    bits_list_in_corner_order(bits, out, count, packed_cell);
}

void buffgen_bits_list_ordered_attr(const u8* bits, u8 attr, u32* out, u32* count)
{
    bits_list_in_corner_order(bits, out, count, [attr](u32 c) { return attr_cell_word(c, attr); });
}

u64 buffgen_pack_instances(u64 n, const u16* abc, const u8* attrs, u32* out)
{
    for (u64 i = 0; i < n; ++i) {
        u32 a = abc[3 * i];
        u32 b = abc[3 * i + 1];
        u32 c = abc[3 * i + 2];
        // Attribute 4 with triple (1, 2, 3) gives 0x00808064; b and c wrap at 512.
        out[i] = attrs[i] | (c << 5 & 0x3FE0) | (b & 0x1FF) << 14 | a << 23;
    }
    return n;
}

u32 buffgen_put_or8(u8 a, u32 b, u32* out, u32 first)
{
    out[first] = a | b;
    return 1;
}

u32 buffgen_put_or8_2(u8 a, u32 b, u32* out, u32 first)
{
    return buffgen_put_or8(a, b, out, first);
}

u32 buffgen_put_word(u32 w, u32* out, u32 first)
{
    out[first] = w;
    return 1;
}

u32 buffgen_put_pair4(u8 a, u8 b, u32* out, u32 first)
{
    // b has two bits of its own: with a = 3, both b = 1 and b = 5 give 13.
    out[first] = (u32)a << 2 | b;
    return 1;
}

u32 buffgen_put_pair4_2(u8 a, u8 b, u32* out, u32 first)
{
    return buffgen_put_pair4(a, b, out, first);
}

u32 buffgen_put_pair32(u8 a, u8 b, u32* out, u32 first)
{
    // b overlaps a from 32 up; a = 3, b = 7 gives 103.
    out[first] = (u32)a << 5 | b;
    return 1;
}
