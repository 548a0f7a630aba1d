#include "net/qb_packet_framer.h"

#include "net/qb_network_packet.h"

static void packet_framer_end_unit(FramedRun* run, bool known_type)
{
    run->units++;
    if (known_type)
        run->packets++;
}

// The head is gathered one byte at a time, so that the byte that settles the
// length is the last one taken into it.
static void packet_framer_take_head_byte(PacketFramer* f, FramedRun* run, u8 byte)
{
    f->head[f->head_fill++] = byte;
    run->bytes++;
    i64 length = packet_measure(f->head, f->head_fill);
    if (length < 0) {
        // No type needs this long a head; should one ever, its bytes are
        // counted as one unit rather than overflowing the head.
        if (f->head_fill == PACKET_FRAMER_HEAD_BYTES) {
            f->head_fill = 0;
            packet_framer_end_unit(run, false);
        }
        return;
    }
    bool known_type = f->head[0] < PACKET_TYPE_COUNT;
    u64 have = f->head_fill;
    f->head_fill = 0;
    if ((u64)length <= have)
        packet_framer_end_unit(run, known_type);
    else
        f->left = (u64)length - have;
}

FramedRun packet_framer_advance(PacketFramer* f, const u8* bytes, u64 n, u64 max_units)
{
    FramedRun run = {};
    while (run.bytes < n && run.units < max_units) {
        const u8* p = bytes + run.bytes;
        u64 available = n - run.bytes;
        if (f->left > 0) {
            // Only a known type has a length that waits for more bytes.
            u64 take = f->left < available ? f->left : available;
            f->left -= take;
            run.bytes += take;
            if (f->left == 0)
                packet_framer_end_unit(&run, true);
            continue;
        }
        if (f->head_fill == 0) {
            i64 length = packet_measure(p, available);
            if (length > 0 && (u64)length <= available) {
                run.bytes += (u64)length;
                packet_framer_end_unit(&run, p[0] < PACKET_TYPE_COUNT);
                continue;
            }
            if (length > 0) {
                f->left = (u64)length - available;
                run.bytes = n;
                continue;
            }
        }
        packet_framer_take_head_byte(f, &run, *p);
    }
    return run;
}
