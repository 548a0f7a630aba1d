// The container and the world file: the current format byte by byte, the
// bounded reader, and damaged files that must be refused before anything is
// allocated for them.
#include "save/qb_server_save_file.h"
#include "save/qb_server_save_legacy.h"

#include "base/qb_util.h"
#include "save_fixture_files.h"
#include "support/save_test_support.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

using Fixture = save_fixture::World;

// The fixture's payload, field by field.
const char* const FIXTURE_HEX = "CB"
                                "04000000"
                                "05000000"
                                "0807060504030201"   // tick
                                "8877665544332211"   // seed
                                "05"                 // hour
                                "09"                 // hour counter
                                "07000000"           // last mirbo id
                                "08000000"           // last mob id
                                "09000000"           // last object id
                                "0A000000"           // last zone id
                                "01000000"           // M
                                "03000000120002"     // id, kind, state, facing
                                "FFFF02000700040506" // position
                                "01000000"           // Z
                                "0400000001"         // id, type
                                "FFFFFEFF0300040005000600010203070809"
                                "02000000FFFF0001" // R and the keys
                                "01000000FF00";    // B and the keys

std::vector<u8> fixture_payload()
{
    return save_fixture::world_payload();
}

// Packs the payload into a temporary SaveBuffer and hands back a copy, so a test can cut or patch
// the file without owning a buffer. The size that save_file_pack returns bounds the copy, and the
// bytes are copied out before the buffer is freed.
std::vector<u8> packed(const std::vector<u8>& payload)
{
    SaveBuffer file = {};
    u64 size = save_file_pack(payload.data(), payload.size(), &file, SAVE_LINE_COMPRESS_WORLD);
    std::vector<u8> bytes(file.bytes, file.bytes + size);
    save_buffer_free(&file);
    return bytes;
}

// Overwrites eight bytes in place, lowest byte first, the order in which the container header
// stores N at offset 0 and L at offset 8. The vector must already reach at + 8, since nothing here
// grows it.
void set_u64(std::vector<u8>* bytes, u64 at, u64 v)
{
    for (u32 i = 0; i < 8; i++)
        (*bytes)[at + i] = (u8)(v >> (8 * i));
}

} // namespace

// Pins the format from three sides: the predicted size, the literal hex and the packed container.
// A change that alters encoder and decoder alike would still pass a round trip, but not the
// comparison with FIXTURE_HEX.
TEST(SaveWorldFile, CurrentFormatByteByByte)
{
    Fixture f;
    SaveWorldView v = f.view();
    // 59 is the fixed part: 1 magic byte, 8 for the version pair, 16 for tick and seed, 2 for the
    // hours, 16 for the four last ids and 16 for the four counts. One creature, one zone, two
    // region keys and one bucket key bring it to 104.
    EXPECT_EQ(save_world_size(&v), 59u + 16 + 23 + 2 * 2 + 2);
    std::vector<u8> payload = fixture_payload();
    EXPECT_EQ(save_test_hex(payload), FIXTURE_HEX);
    EXPECT_EQ(payload.size(), save_world_size(&v));

    // Packed: the header's N and L, and a block that the plain LZ4 decoder
    // turns back into the payload.
    std::vector<u8> file = packed(payload);
    // Asserted rather than expected because the lines below read both header words and hand the
    // address after them to LZ4, which needs a file longer than the header.
    ASSERT_GT(file.size(), SAVE_HEADER_BYTES);
    EXPECT_EQ(save_test_u64(file.data()), payload.size());
    i64 block = (i64)save_test_u64(file.data() + 8);
    EXPECT_EQ((u64)block, file.size() - SAVE_HEADER_BYTES);
    std::vector<u8> back(payload.size());
    // LZ4 is called directly instead of through save_file_unpack, so a mistake shared by the
    // project's own packing and unpacking cannot hide. The call returns the number of bytes it
    // wrote, or a negative value for a malformed block.
    EXPECT_EQ(
        LZ4_decompress_safe((const char*)file.data() + 16, (char*)back.data(), (int)block, (int)back.size()),
        (int)payload.size());
    EXPECT_EQ(back, payload);
}

// Runs all 24 combinations of the four counts, so that a wrong factor for one list cannot be
// masked by another. The largest, m = 5, z = 3, r = 7, b = 2, gives 59 + 80 + 69 + 14 + 4 = 226
// bytes.
TEST(SaveWorldFile, SizeFormulaForEveryCount)
{
    std::vector<MirboRecord> mirbos(5);
    std::vector<ZoneRecord> zones(3);
    std::vector<RegionKey> keys(7);
    for (u32 m : {0u, 1u, 5u})
        for (u32 z : {0u, 3u})
            for (u32 r : {0u, 7u})
                for (u32 b : {0u, 2u}) {
                    SaveWorldView v = {};
                    v.mirbos = mirbos.data();
                    v.mirbo_count = m;
                    v.zones = zones.data();
                    v.zone_count = z;
                    v.regions = keys.data();
                    v.region_count = r;
                    // Regions and buckets can point at the same seven keys because only the size
                    // is tested, and neither count goes beyond the array.
                    v.buckets = keys.data();
                    v.bucket_count = b;
                    std::vector<u8> payload = save_test_world_payload(v);
                    EXPECT_EQ(payload.size(), 59u + 16 * m + 23 * z + 2 * r + 2 * b);
                }
}

// Together with the byte test this closes the circle: the hex fixes what is written, and this
// fixes what each of those bytes is read back as. The expected creature and zone come from a
// freshly built Fixture, not from the payload.
TEST(SaveWorldFile, DecodesWhatWasEncoded)
{
    std::vector<u8> payload = fixture_payload();
    SaveWorld w;
    save_world_init(&w);
    ASSERT_EQ(save_world_decode(payload.data(), payload.size(), &w), SAVE_WORLD_OK);
    EXPECT_EQ(w.version, 4u);
    EXPECT_EQ(w.revision, 5u);
    // Each byte of the tick differs, so a swapped or shifted byte would show. The file holds 08 07
    // 06 05 04 03 02 01, lowest byte first.
    EXPECT_EQ(w.tick, 0x0102030405060708ull);
    EXPECT_EQ(w.seed, 0x1122334455667788ull);
    EXPECT_EQ(w.hour, 5);
    EXPECT_EQ(w.hour_counter, 9);
    EXPECT_EQ(w.last_mirbo_id, 7u);
    EXPECT_EQ(w.last_mob_id, 8u);
    EXPECT_EQ(w.last_obj_id, 9u);
    EXPECT_EQ(w.last_zone_id, 10u);
    // The list counts are asserted before items[0] is touched, so a decoder that returned an empty
    // list ends the test here instead of reading outside the list.
    ASSERT_EQ(w.mirbos.count, 1u);
    Fixture f;
    EXPECT_TRUE(save_test_same_creature(w.mirbos.items[0], f.mirbos[0]));
    ASSERT_EQ(w.zones.count, 1u);
    EXPECT_TRUE(save_test_same_zone(w.zones.items[0], f.zones[0]));
    ASSERT_EQ(w.regions.count, 2u);
    EXPECT_EQ(w.regions.items[0], 0xFFFF);
    // The key is stored as the bytes 00 01, which read lowest byte first give 0x0100. A decoder
    // with the byte order reversed would give 1.
    EXPECT_EQ(w.regions.items[1], 0x0100);
    ASSERT_EQ(w.buckets.count, 1u);
    EXPECT_EQ(w.buckets.items[0], 0x00FF);
    EXPECT_EQ(w.dropped_positions + w.repeated_keys, 0u);
    save_world_free(&w);
}

TEST(SaveWorldFile, OlderRevisionsOfVersionFour)
{
    // 4.4: no last zone id and no zones. 4.2: no tick either, so the seed
    // sits at offset 9.
    SaveBytes v44;
    // After the magic and the pair come tick, seed, the two hours and three last ids. M follows
    // directly, and the region count comes straight after the single creature because this
    // revision has no zone list between them.
    v44.u8v(0xCB).u32v(4).u32v(4).u64v(77).u64v(12345).u8v(2).u8v(3).u32v(1).u32v(2).u32v(3);
    v44.u32v(1).creature(9, 5, 0, 1, {0, 0, 0, 1, 1, 0, 0}).u32v(1).u16v(0x0102).u32v(0);
    SaveBytes v42;
    // Without a tick the seed starts at 1 + 4 + 4 = 9 instead of 17. The three zero or non-zero
    // counts at the end are M = 0, R = 0 and B = 2, followed by the two bucket keys.
    v42.u8v(0xCB).u32v(4).u32v(2).u64v(12345).u8v(2).u8v(3).u32v(1).u32v(2).u32v(3);
    v42.u32v(0).u32v(0).u32v(2).u16v(7).u16v(8);
    struct Case {
        const SaveBytes* bytes;
        u64 tick;
        u64 mirbos;
        u64 buckets;
    } cases[] = {{&v44, 77, 1, 0}, {&v42, 0, 0, 2}};
    for (const Case& c : cases) {
        SaveWorld w;
        save_world_init(&w);
        ASSERT_EQ(save_world_decode(c.bytes->data(), c.bytes->size(), &w), SAVE_WORLD_OK);
        // A field that the revision does not store must come out as zero, not as whatever bytes
        // lie at its later offset. For 4.2 that is the tick, and for both revisions the last zone
        // id and the zones.
        EXPECT_EQ(w.tick, c.tick);
        EXPECT_EQ(w.seed, 12345u);
        EXPECT_EQ(w.hour, 2);
        EXPECT_EQ(w.last_obj_id, 3u);
        EXPECT_EQ(w.last_zone_id, 0u);
        EXPECT_EQ(w.zones.count, 0u);
        EXPECT_EQ(w.mirbos.count, c.mirbos);
        EXPECT_EQ(w.buckets.count, c.buckets);
        save_world_free(&w);
    }
}

TEST(SaveWorldFile, PositionsAreFixedUpThenCheckedAndKeysReadOnce)
{
    // Level 0 with voxel level 0 means the top of the world; positions that
    // cannot exist are dropped; a key listed twice is read once.
    SaveBytes b;
    b.u8v(0xCB).u32v(4).u32v(5).u64v(0).u64v(0).u8v(0).u8v(0).u32v(0).u32v(0).u32v(0).u32v(0);
    b.u32v(6);
    // The fix-up has to run before the range check and must change both parts: level 0 with voxel
    // level 0 becomes level 7 with voxel level 15.
    b.creature(1, 1, 0, 0, {3, 4, 0, 5, 6, 0, 0});    // fixed up to level 7, voxel 15
    b.creature(2, 1, 0, 0, {3, 4, -1, 5, 6, 3, 0});   // level -1: dropped
    b.creature(3, 1, 0, 0, {3, 4, 8, 5, 6, 3, 0});    // level 8: dropped
    b.creature(4, 1, 0, 0, {1024, 4, 1, 5, 6, 3, 0}); // beyond the keyable range
    b.creature(5, 1, 0, 0, {3, 4, 1, 16, 6, 3, 0});   // local x 16
    // Sits on the edges that are still allowed: -1024 and 1023 for the first two coordinates, 0
    // and 15 for the local ones. With the 1024 and the local 16 above, this pins the limits from
    // both sides.
    b.creature(6, 1, 0, 0, {-1024, 1023, 1, 0, 15, 3, 0});
    b.u32v(0);
    // The second 5 and the second 9 are skipped, which leaves two region keys and one bucket key
    // and adds one to repeated_keys for each list, 2 in total.
    b.u32v(3).u16v(5).u16v(6).u16v(5);
    b.u32v(2).u16v(9).u16v(9);
    SaveWorld w;
    save_world_init(&w);
    ASSERT_EQ(save_world_decode(b.data(), b.size(), &w), SAVE_WORLD_OK);
    // Records 2 to 5 are dropped without failing the decode, and the survivors close up: record 6
    // is found at index 1. A bad position costs one creature, not the whole world.
    ASSERT_EQ(w.mirbos.count, 2u);
    EXPECT_EQ(w.mirbos.items[0].pos.cz, 7);
    EXPECT_EQ(w.mirbos.items[0].pos.z, 15);
    EXPECT_EQ(w.mirbos.items[1].id, 6u);
    EXPECT_EQ(w.dropped_positions, 4u);
    ASSERT_EQ(w.regions.count, 2u);
    EXPECT_EQ(w.regions.items[1], 6);
    EXPECT_EQ(w.buckets.count, 1u);
    EXPECT_EQ(w.repeated_keys, 2u);
    save_world_free(&w);
}

// Each case damages one place in a good 104-byte payload and expects the exact status, so the
// order of the checks is tested as well as the refusal.
TEST(SaveWorldFile, DamagedWorldPayloads)
{
    std::vector<u8> good = fixture_payload();
    auto cut = [&](u64 n) {
        return std::vector<u8>(good.begin(), good.begin() + (long)n);
    };
    // The offsets used below follow from the fixture: version at 1, revision at 5, M at 43, Z at
    // 63 after one 16-byte creature, R at 90 after one 23-byte zone, and B at 98 after two keys.
    // Changing the fixture's counts or record sizes moves them.
    auto with_u32 = [&](u64 at, u32 v) {
        std::vector<u8> b = good;
        for (u32 i = 0; i < 4; i++)
            b[at + i] = (u8)(v >> (8 * i));
        return b;
    };
    // Two cases are less direct than they look. Writing 0xCC over four bytes also zeroes the low
    // version byte, so BAD_MAGIC shows that the magic is tested before the version. R = 5 claims
    // exactly the ten bytes that follow it, which leaves none for B's count.
    struct Case {
        const char* what;
        std::vector<u8> payload;
        SaveWorldStatus status;
    } cases[] = {
        {"empty", {}, SAVE_WORLD_CUT},
        {"magic alone", cut(1), SAVE_WORLD_CUT},
        {"wrong magic", with_u32(0, 0xCC), SAVE_WORLD_BAD_MAGIC},
        {"version 5", with_u32(1, 5), SAVE_WORLD_BAD_VERSION},
        // A later revision's layout is unknown here, whatever it adds.
        {"revision 6", with_u32(5, 6), SAVE_WORLD_BAD_VERSION},
        {"revision 99", with_u32(5, 99), SAVE_WORLD_BAD_VERSION},
        {"version 2 in the folder", with_u32(1, 2), SAVE_WORLD_BAD_VERSION},
        {"fixed fields cut", cut(40), SAVE_WORLD_CUT},
        {"M past the end", with_u32(43, 1000), SAVE_WORLD_CUT},
        {"M of 2^32 - 1", with_u32(43, 0xFFFFFFFF), SAVE_WORLD_CUT},
        {"Z past the end", with_u32(63, 2), SAVE_WORLD_CUT},
        {"R past the end", with_u32(90, 5), SAVE_WORLD_CUT},
        {"B past the end", with_u32(98, 2), SAVE_WORLD_CUT},
        {"last key cut", cut(good.size() - 1), SAVE_WORLD_CUT},
    };
    // Each case gets a fresh world, and it is freed after a refusal too, because a cut late in the
    // payload can come after earlier lists have been filled.
    for (const Case& c : cases) {
        SaveWorld w;
        save_world_init(&w);
        EXPECT_EQ(save_world_decode(c.payload.data(), c.payload.size(), &w), c.status) << c.what;
        save_world_free(&w);
    }
}

// ---------------------------------------------------------------------------
// Container

TEST(SaveContainer, PackedAndRawFilesUnpack)
{
    std::vector<u8> payload = fixture_payload();
    std::vector<u8> file = packed(payload);
    SaveBuffer out = {};
    u64 n = 0;
    // A null reason means success, and n then holds the payload size. Comparisons go by n because
    // the buffer may have more room than the payload needs.
    ASSERT_EQ(save_file_unpack(file.data(), file.size(), LZ4_MAX_INPUT_SIZE, &out, &n), nullptr);
    EXPECT_EQ(std::vector<u8>(out.bytes, out.bytes + n), payload);

    // L = 0: the N bytes after the header are the payload. The buffer is
    // reused from file to file.
    std::vector<u8> raw(16, 0);
    set_u64(&raw, 0, payload.size());
    raw.insert(raw.end(), payload.begin(), payload.end());
    u8* before = out.bytes;
    ASSERT_EQ(save_file_unpack(raw.data(), raw.size(), LZ4_MAX_INPUT_SIZE, &out, &n), nullptr);
    EXPECT_EQ(std::vector<u8>(out.bytes, out.bytes + n), payload);
    // The second payload has the same size as the first, so the room already held is enough and
    // the address must stay the same. This is what lets a caller load many files with one buffer.
    EXPECT_EQ(out.bytes, before);
    save_buffer_free(&out);

    // An empty payload packs and unpacks too.
    std::vector<u8> empty_file = packed({});
    // The limit is inclusive: N = 0 passes with a limit of 0. The buffer was freed just above and
    // is used again here without being set up anew.
    ASSERT_EQ(save_file_unpack(empty_file.data(), empty_file.size(), 0, &out, &n), nullptr);
    EXPECT_EQ(n, 0u);
    save_buffer_free(&out);
}

// Every case must give its exact reason, which also fixes the order of the checks where one file
// breaks several rules.
TEST(SaveContainer, DamagedContainersAreRefusedBeforeAllocating)
{
    std::vector<u8> payload(5000);
    // The pattern repeats every 13 bytes, so the 5000 bytes pack into a small block. It is still
    // longer than 26 bytes, the most LZ4 may need for a 10-byte payload, as the case with N = 10
    // requires.
    for (u64 i = 0; i < payload.size(); i++)
        payload[i] = (u8)(i * 7 % 13);
    std::vector<u8> good = packed(payload);
    u64 block = good.size() - SAVE_HEADER_BYTES;
    auto variant = [&](u64 n, i64 l, u64 keep) {
        std::vector<u8> b(good.begin(), good.begin() + (long)keep);
        set_u64(&b, 0, n);
        set_u64(&b, 8, (u64)l);
        return b;
    };
    // The header stays valid and only the block is overwritten, so every size check passes and the
    // refusal has to come from the decoder itself.
    std::vector<u8> garbage = good;
    for (u64 i = SAVE_HEADER_BYTES; i < garbage.size(); i++)
        garbage[i] = 0xFF;
    // An LZ4 byte can stand for at most about 255 output bytes, so L = 1 cannot hold 2 GB although
    // that N is below the codec's limit. 0x7E000001 is one above LZ4_MAX_INPUT_SIZE and is refused
    // even when the caller sets no real limit. The raw case fails because N counts the whole file
    // while 16 of its bytes are header.
    struct Case {
        const char* what;
        std::vector<u8> file;
        u64 max;
        const char* reason;
    } cases[] = {
        {"header cut", std::vector<u8>(good.begin(), good.begin() + 15), 1u << 20, "header cut"},
        {"L past the end", variant(payload.size(), (i64)block + 1, good.size()), 1u << 20,
         "block past the end of the file"},
        {"L negative", variant(payload.size(), -1, good.size()), 1u << 20, "negative block size"},
        {"N one more", variant(payload.size() + 1, (i64)block, good.size()), 1u << 20,
         "block does not unpack to the payload size"},
        {"N one less", variant(payload.size() - 1, (i64)block, good.size()), 1u << 20,
         "block does not unpack to the payload size"},
        {"a tiny L claiming 2 GB", variant(2000000000ull, 1, good.size()), LZ4_MAX_INPUT_SIZE,
         "payload size beyond what the block can hold"},
        {"N beyond the kind's limit", variant(SAVE_CHUNK_PAYLOAD_MAX + 1, (i64)block, good.size()),
         SAVE_CHUNK_PAYLOAD_MAX, "payload size beyond the limit"},
        {"N beyond the codec's limit", variant(0x7E000001ull, (i64)block, good.size()), ~0ull,
         "payload size beyond the limit"},
        {"raw N past the end", variant(good.size(), 0, good.size()), 1u << 20,
         "payload past the end of the file"},
        {"L above the bound of N", variant(10, (i64)block, good.size()), 1u << 20,
         "block larger than its payload can compress to"},
        {"a block that is no LZ4", garbage, 1u << 20, "block does not unpack to the payload size"},
    };
    for (const Case& c : cases) {
        SaveBuffer out = {};
        u64 n = 0;
        const char* reason = save_file_unpack(c.file.data(), c.file.size(), c.max, &out, &n);
        ASSERT_NE(reason, nullptr) << c.what;
        EXPECT_STREQ(reason, c.reason) << c.what;
        // Only a block whose sizes passed every check is given its room.
        bool decoded = strcmp(c.reason, "block does not unpack to the payload size") == 0;
        // The capacity shows whether memory was requested: it must stay zero for a size that fails
        // a check. The four cases that reach the decoder need output room first, so for them it
        // must be non-zero.
        EXPECT_EQ(out.capacity != 0, decoded) << c.what;
        save_buffer_free(&out);
    }
}

TEST(SaveContainer, WritesThroughTheFileUtilities)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/qb_save_file_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/mirbo.world";
    std::vector<u8> payload = fixture_payload();
    SaveBuffer file = {};
    ASSERT_TRUE(
        save_file_write(path.c_str(), payload.data(), payload.size(), &file, SAVE_LINE_COMPRESS_WORLD));
    SaveBuffer out = {};
    u64 n = 0;
    ASSERT_EQ(save_file_load(path.c_str(), LZ4_MAX_INPUT_SIZE, &out, &n).reason, nullptr);
    EXPECT_EQ(std::vector<u8>(out.bytes, out.bytes + n), payload);

    // A failed write prints its message to stdout as well as returning false. Each capture has to
    // be ended by GetCapturedStdout before the next one starts, since googletest allows one at a
    // time; the last call just discards the output.
    CaptureStdout();
    EXPECT_FALSE(save_file_write((std::string(dir) + "/missing/mirbo.world").c_str(), payload.data(),
                                 payload.size(), &file, SAVE_LINE_COMPRESS_WORLD));
    EXPECT_NE(GetCapturedStdout().find("failed to write file"), std::string::npos);
    CaptureStdout();
    SaveFileLoad none = save_file_load((std::string(dir) + "/none").c_str(), 100, &out, &n);
    EXPECT_EQ(none.state, SAVE_FILE_MISSING);
    EXPECT_STREQ(none.reason, "missing");
    GetCapturedStdout();
    save_buffer_free(&out);
    save_buffer_free(&file);
    std::filesystem::remove_all(dir);
}

// The smallest current world is the fixed part with all four counts zero, hence 59 bytes. The seed
// is checked through the decoder and also directly at offset 17, after 1 + 4 + 4 + 8 bytes, so the
// helper does not depend on the decoder alone.
TEST(SaveTestSupport, SeedWorldHoldsOnlyItsSeed)
{
    char dir[] = "/tmp/qb_save_file_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/mirbo.world";
    ASSERT_TRUE(save_test_write_seed_world(path, 987654321));
    SaveBuffer out = {};
    u64 n = 0;
    ASSERT_EQ(save_file_load(path.c_str(), LZ4_MAX_INPUT_SIZE, &out, &n).reason, nullptr);
    EXPECT_EQ(n, 59u);
    SaveWorld w;
    save_world_init(&w);
    EXPECT_EQ(save_world_decode(out.bytes, n, &w), SAVE_WORLD_OK);
    EXPECT_EQ(w.seed, 987654321u);
    EXPECT_EQ(save_test_u64(out.bytes + 17), 987654321u);
    save_world_free(&w);
    save_buffer_free(&out);
    std::filesystem::remove_all(dir);
}

TEST(SaveReader, CountsAreCheckedAgainstTheBytesLeft)
{
    u8 bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    SaveReader r;
    save_reader_init(&r, bytes, sizeof(bytes));
    EXPECT_EQ(save_read_u32(&r), 0x04030201u);
    // Four of the ten bytes are consumed, so three items of two bytes fit exactly. A zero count
    // fits whatever the item size.
    EXPECT_TRUE(save_reader_fits(&r, 3, 2));
    EXPECT_TRUE(save_reader_fits(&r, 0, 1000));
    EXPECT_FALSE(r.failed);
    // The product with 2 would wrap to 2 and seem to fit in the six bytes left. The check must
    // therefore compare without multiplying, and a count that does not fit also marks the reader
    // as failed.
    EXPECT_FALSE(save_reader_fits(&r, 0x8000000000000001ull, 2)); // would wrap a product
    EXPECT_TRUE(r.failed);
    // Once failed, every read gives zeros and moves nothing.
    EXPECT_EQ(save_read_u16(&r), 0);
    EXPECT_EQ(r.at, 4u);

    save_reader_init(&r, bytes, sizeof(bytes));
    EXPECT_EQ(save_read_u64(&r), 0x0807060504030201ull);
    // Two bytes are left and four are asked for: the read gives zero and does not take the two, so
    // a short read never returns a partly filled value.
    EXPECT_EQ(save_read_u32(&r), 0u);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(save_reader_left(&r), 2u);
}

// The name prefix selects the decoder or size rule. A fixture with any other prefix lands in the
// last branch and is measured as bare plain chunk records, so a new kind needs its own branch
// here.
TEST(SaveFixtureFiles, EachDecodesAsItsKind)
{
    for (const save_fixture::File& f : save_fixture::files()) {
        SaveWorld w;
        save_world_init(&w);
        const std::string& name = f.name;
        if (name.rfind("world_", 0) == 0) {
            EXPECT_EQ(save_world_decode(f.payload.data(), f.payload.size(), &w), SAVE_WORLD_OK) << name;
        } else if (name.rfind("single_", 0) == 0) {
            ASSERT_EQ(save_legacy_decode_single(f.payload.data(), f.payload.size(), &w), SAVE_WORLD_OK)
                << name;
            // The single-file decoder stops at the chunk records and reports where they start. The
            // rest of the payload must be a whole number of records, or that offset is wrong.
            EXPECT_EQ((f.payload.size() - w.chunk_records_at) % CHUNK_RECORD_PLAIN_BYTES, 0u) << name;
        } else if (name.rfind("content_", 0) == 0) {
            SaveContentLayout layout;
            EXPECT_EQ(save_content_layout(f.payload.data(), f.payload.size(), &layout), nullptr) << name;
        } else if (name.rfind("chunks_", 0) == 0) {
            EXPECT_EQ((f.payload.size() - 8) % CHUNK_RECORD_BYTES, 0u) << name;
        } else {
            EXPECT_EQ(f.payload.size() % CHUNK_RECORD_PLAIN_BYTES, 0u) << name;
        }
        save_world_free(&w);
    }
}

TEST(SaveContentFile, BlocksAreFoundAndCheckedBeforeTheyAreRead)
{
    // Sizes include the counts. In 4.5 the mob block is 4 + 2 + 16 per mob and the object block 4
    // + 15 per object, so one mob and two objects give 22 and 34. Objects take 14 bytes in 4.2. A
    // mob count of 0 is ambiguous: with the bytes 07 00 00 00 00 00 after it, reading without a
    // mask would claim seven objects and overrun, so the mask form applies.
    struct Case {
        const char* what;
        SaveBytes bytes;
        const char* reason;
        u32 mobs;
        u64 mob_bytes;
        bool objects;
        u32 objs;
        u64 obj_bytes;
    } cases[] = {
        {"4.5",
         SaveBytes()
             .u32v(4)
             .u32v(5)
             .u32v(1)
             .u16v(7)
             .append(std::vector<u8>(16, 0))
             .u32v(2)
             .append(std::vector<u8>(30, 0)),
         nullptr, 1, 22, true, 2, 34},
        {"4.2 objects without item counts",
         SaveBytes().u32v(4).u32v(2).u32v(0).u16v(7).u32v(1).append(std::vector<u8>(14, 0)), nullptr, 0, 6,
         true, 1, 18},
        {"4.1 mask first, no objects",
         SaveBytes().u32v(4).u32v(1).u16v(7).u32v(1).append(std::vector<u8>(16, 0)), nullptr, 1, 22, false, 0,
         0},
        {"3.8", SaveBytes().u32v(3).u32v(8).u16v(7).u32v(0), nullptr, 0, 6, false, 0, 0},
        // A region without a mob bucket stores the mob count 0 alone: the
        // object block then ends exactly at the payload's end.
        {"4.5 without a mob bucket",
         SaveBytes().u32v(4).u32v(5).u32v(0).u32v(1).append(std::vector<u8>(15, 0)), nullptr, 0, 4, true, 1,
         19},
        {"4.5 without a mob bucket or objects", SaveBytes().u32v(4).u32v(5).u32v(0).u32v(0), nullptr, 0, 4,
         true, 0, 4},
        {"4.5 an empty bucket with its mask", SaveBytes().u32v(4).u32v(5).u32v(0).u16v(7).u32v(0), nullptr, 0,
         6, true, 0, 4},
        {"4.2 without a mob bucket",
         SaveBytes().u32v(4).u32v(2).u32v(0).u32v(1).append(std::vector<u8>(14, 0)), nullptr, 0, 4, true, 1,
         18},
        {"pair cut", SaveBytes().u32v(4).u16v(5), "version pair cut", 0, 0, false, 0, 0},
        {"4.6", SaveBytes().u32v(4).u32v(6).u32v(0).u32v(0), SAVE_REASON_NEWER_PAIR, 0, 0, false, 0, 0},
        {"5.0", SaveBytes().u32v(5).u32v(0).u32v(0).u32v(0), SAVE_REASON_NEWER_PAIR, 0, 0, false, 0, 0},
        {"mob head cut", SaveBytes().u32v(4).u32v(5).u32v(0), "mob block past the end", 0, 0, false, 0, 0},
        {"mobs past the end", SaveBytes().u32v(4).u32v(5).u32v(2).u16v(0).append(std::vector<u8>(31, 0)),
         "mob block past the end", 0, 0, false, 0, 0},
        {"2^32 - 1 mobs", SaveBytes().u32v(4).u32v(5).u32v(0xFFFFFFFF).u16v(0), "mob block past the end", 0,
         0, false, 0, 0},
        {"object head cut", SaveBytes().u32v(4).u32v(5).u32v(0).u16v(0).u16v(0).u8v(0),
         "object block past the end", 0, 0, false, 0, 0},
        {"objects past the end",
         SaveBytes().u32v(4).u32v(5).u32v(0).u16v(0).u32v(1).append(std::vector<u8>(14, 0)),
         "object block past the end", 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SaveContentLayout layout;
        const char* reason = save_content_layout(c.bytes.data(), c.bytes.size(), &layout);
        // On refusal the layout is not looked at, so the numbers in those rows are fillers.
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason) << c.what;
            continue;
        }
        ASSERT_EQ(reason, nullptr) << c.what;
        // The layout points into the payload instead of copying it, so the payload has to outlive
        // it. The mob block starts at 8, right after the version pair.
        EXPECT_EQ(layout.mobs, c.bytes.data() + 8) << c.what;
        EXPECT_EQ(layout.mob_count, c.mobs) << c.what;
        EXPECT_EQ(layout.mob_bytes, c.mob_bytes) << c.what;
        // Four bytes can only be the count without its mask, since a bucket with no mobs still
        // takes six.
        EXPECT_EQ(layout.no_mob_bucket, c.mob_bytes == 4 ? 1 : 0) << c.what;
        if (!c.objects) {
            EXPECT_EQ(layout.objs, nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(layout.objs, c.bytes.data() + 8 + c.mob_bytes) << c.what;
        EXPECT_EQ(layout.obj_count, c.objs) << c.what;
        EXPECT_EQ(layout.obj_bytes, c.obj_bytes) << c.what;
    }
}
