/*
 * Checks the packet parser and preparer against hand-written wire bytes. Every case of the shared
 * table goes from record to bytes and back, and each shortened copy of its bytes must be refused
 * without side effects; the later tests use small streams and records for edges the table does not
 * hold. Parsed records own their arrays and go to packet_record_free once compared, while the
 * table's records borrow static data and must not be freed. Parsing and preparing can print
 * reports, so stdout is captured where a test checks that text or keeps it out of the log.
 */
#include "net/qb_network_packet.h"
#include "test_packet_cases.h"
#include "test_packet_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace packet_test {
// Cases print as their names in failure messages.
void PrintTo(const PacketCase& c, std::ostream* os)
{
    *os << c.name;
}
} // namespace packet_test

namespace {

using namespace packet_test;

// bytes comes from the expected record, so both arrays must be at least that long. A failed
// assertion leaves only this helper: the calling test goes on and still frees its record.
void expect_same_array(const void* expected, const void* actual, u64 bytes, const char* what)
{
    if (bytes == 0) {
        EXPECT_EQ(actual, nullptr) << what;
        return;
    }
    ASSERT_NE(actual, nullptr) << what;
    EXPECT_EQ(hex_of((const u8*)expected, bytes), hex_of((const u8*)actual, bytes)) << what;
}

// Compares the arrays by content, then the rest of the records byte for byte
// (records are zeroed before they are filled, so padding compares equal).
void expect_same_record(PacketRecord expected, PacketRecord actual)
{
    ASSERT_EQ(expected.type, actual.type);
    switch (expected.type) {
    case PACKET_CHUNK:
    case PACKET_CHUNK_BROADCAST:
        expect_same_array(expected.chunk.voxels, actual.chunk.voxels, CHUNK_VOXELS, "voxels");
        // The two addresses differ by nature, so they are cleared before the byte comparison at
        // the end. Both parameters are copies: the caller's record keeps its pointer and can still
        // be freed.
        expected.chunk.voxels = actual.chunk.voxels = nullptr;
        break;
    case PACKET_VOXELS:
    case PACKET_VOXELS_BROADCAST:
        expect_same_array(expected.voxels.locals, actual.voxels.locals, 3ull * expected.voxels.count,
                          "locals");
        expected.voxels.locals = actual.voxels.locals = nullptr;
        break;
    case PACKET_SECTOR:
        // 6 bytes per chunk position and 4096 voxels per chunk: three chunks compare 18 and 12288
        // bytes. The packed size stays in the record and is compared below with the other plain
        // fields.
        expect_same_array(expected.sector.chunks, actual.sector.chunks, 6ull * expected.sector.count,
                          "chunks");
        expect_same_array(expected.sector.voxels, actual.sector.voxels, 4096ull * expected.sector.count,
                          "voxels");
        expected.sector.chunks = actual.sector.chunks = nullptr;
        expected.sector.voxels = actual.sector.voxels = nullptr;
        break;
    case PACKET_MIRBOS:
    case PACKET_MOBS:
        expect_same_array(expected.mirbos.records, actual.mirbos.records,
                          sizeof(MirboRecord) * expected.mirbos.count, "mirbos");
        expected.mirbos.records = actual.mirbos.records = nullptr;
        break;
    case PACKET_OBJS:
    case PACKET_OBJ_DELTA:
        expect_same_array(expected.objs.records, actual.objs.records, sizeof(ObjRecord) * expected.objs.count,
                          "objs");
        expected.objs.records = actual.objs.records = nullptr;
        break;
    case PACKET_ZONES:
    case PACKET_ZONE_CHANGE:
        expect_same_array(expected.zones.records, actual.zones.records,
                          sizeof(ZoneRecord) * expected.zones.count, "zones");
        expected.zones.records = actual.zones.records = nullptr;
        break;
    case PACKET_STAMP:
        expect_same_array(expected.stamp.chunks, actual.stamp.chunks, 6ull * expected.stamp.count, "chunks");
        expect_same_array(expected.stamp.locals, actual.stamp.locals, 3ull * expected.stamp.count, "locals");
        expected.stamp.chunks = actual.stamp.chunks = nullptr;
        expected.stamp.locals = actual.stamp.locals = nullptr;
        break;
    // Types without arrays, and the empty chunk types: their voxels pointer is not cleared, so the
    // byte comparison also checks that it came back null.
    default:
        break;
    }
    // Floats are compared bit for bit, so a case may only use values that survive the scaling to
    // integers and back, such as 10.5, which travels as 52500000.
    EXPECT_EQ(hex_of((const u8*)&expected, sizeof(expected)), hex_of((const u8*)&actual, sizeof(actual)));
}

class PacketTable : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketTable, PrepareWritesTheWireBytes)
{
    const PacketCase& c = GetParam();
    testing::internal::CaptureStdout(); // the cases with odd handles report them
    const std::vector<u8> bytes = prepare(c.record);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hex_of(c.bytes.data(), c.bytes.size()), hex_of(bytes.data(), bytes.size()));
}

TEST_P(PacketTable, ParseReadsTheRecordAndUsesEveryByte)
{
    const PacketCase& c = GetParam();
    // A byte of the next packet behind it must stay unread.
    std::vector<u8> stream = c.bytes;
    // PACKET_SAVE is a whole packet in one byte, so a parser that read on would count it in. The
    // case scommand_kind_without_id is 05 01 04 and must use 3 of the 4 bytes given.
    stream.push_back(PACKET_SAVE);
    PacketRecord r;
    testing::internal::CaptureStdout();
    const i64 used = parse(stream, &r);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(used, (i64)c.bytes.size());
    expect_same_record(c.record, r);
    packet_record_free(&r);
}

TEST_P(PacketTable, MeasureGivesTheLength)
{
    const PacketCase& c = GetParam();
    EXPECT_EQ(packet_measure(c.bytes.data(), c.bytes.size()), (i64)c.bytes.size());
}

TEST_P(PacketTable, ParsedRecordPreparesTheSameBytes)
{
    const PacketCase& c = GetParam();
    PacketRecord r;
    testing::internal::CaptureStdout();
    ASSERT_EQ(parse(c.bytes, &r), (i64)c.bytes.size());
    // The sector's voxels were unpacked by the parse and are packed again here, so LZ4 has to give
    // the same block for the same input.
    const std::vector<u8> again = prepare(r);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hex_of(c.bytes.data(), c.bytes.size()), hex_of(again.data(), again.size()));
    packet_record_free(&r);
}

// A packet cut short anywhere, from no bytes at all to one byte less than its length, has to give
// -1 and leave no trace, so that a caller can parse again from the start once more bytes are
// there.
TEST_P(PacketTable, EveryProperPrefixIsIncompleteAndAllocatesNothing)
{
    const PacketCase& c = GetParam();
    for (u64 n = 0; n < c.bytes.size(); n++) {
        // A copy of exactly n bytes, so that reading past it is caught by the
        // address sanitiser.
        std::vector<u8> prefix(c.bytes.begin(), c.bytes.begin() + n);
        PacketRecord r;
        memset(&r, 0xA5, sizeof(r));
        // Read after the prefix copy was made, so that its buffer counts in both readings.
        const size_t heap_before = heap_in_use();
        ASSERT_EQ(parse(prefix, &r), -1) << "prefix of " << n << " bytes";
        EXPECT_EQ(heap_in_use(), heap_before) << "prefix of " << n << " bytes";
        for (u64 i = 0; i < sizeof(r); i++)
            ASSERT_EQ(((const u8*)&r)[i], 0xA5) << "record touched, prefix of " << n << " bytes";
        // The length is either not known yet or the whole packet's.
        const i64 measured = packet_measure(prefix.data(), n);
        // The case zones_one has 28 bytes: 5 for type and count, 23 for its entry. A prefix that
        // cuts the count short cannot tell that yet; a longer one may.
        EXPECT_TRUE(measured == -1 || measured == (i64)c.bytes.size()) << "prefix of " << n << " bytes";
    }
}

std::string case_name(const testing::TestParamInfo<PacketCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, PacketTable, testing::ValuesIn(packet_cases()), case_name);

TEST(PacketTable, CoversEveryType)
{
    // Indexed by the type byte, so a case in the table must have a type below PACKET_TYPE_COUNT;
    // unknown types have their own tests. A new type fails here until the table has a case for it.
    bool seen[PACKET_TYPE_COUNT] = {};
    for (const PacketCase& c : packet_cases())
        seen[c.record.type] = true;
    for (u32 t = 0; t < PACKET_TYPE_COUNT; t++)
        EXPECT_TRUE(seen[t]) << "no case of type " << t;
}

// ---------------------------------------------------------------------------

TEST(PacketParse, HourArrivesWhole)
{
    PacketRecord r;
    EXPECT_EQ(parse({0x0D, 0x05}, &r), -1);
    ASSERT_EQ(parse({0x0D, 0x05, 0x03}, &r), 3);
    EXPECT_EQ(r.type, PACKET_HOUR);
    EXPECT_EQ(r.hour.hour, 5);
    EXPECT_EQ(r.hour.count, 3);
}

TEST(PacketParse, ShortHandleFormsDoNotWaitForTheNextPacket)
{
    // Each packet is followed by a PACKET_SAVE: the first parse must end
    // where the shortened packet ends.
    struct Case {
        std::vector<u8> bytes;
        i64 length;
    };
    // Kinds 1, 2, 3 and 5 are followed by a four-byte id, these are not. A parser that waited for
    // an id would stay at -1 on 05 00 09 (type, command, kind) or eat into the next packet. The
    // grab counts 1 type + 4 player + 1 kind + 1 action + 9 position + 1 hand = 17.
    const Case cases[] = {
        {{0x05, 0x00, 0x09}, 3},                                            // command with a kind-9 handle
        {{0x0A, 0x04, 0x01}, 3},                                            // entity event of a zone handle
        {{0x26, 1, 0, 0, 0, 0x07, 0x03}, 7},                                // refused handle, kind 7
        {{0x26, 1, 0, 0, 0, 0x00, 0x00, 1, 0, 2, 0, 3, 0, 4, 5, 6, 1}, 17}, // grab, kind 0
    };
    for (const Case& c : cases) {
        std::vector<u8> stream = c.bytes;
        stream.push_back(PACKET_SAVE);
        PacketRecord r;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse(stream, &r), c.length);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("unhandled gen packet"), std::string::npos);
        EXPECT_EQ(r.type, c.bytes[0]);
    }
}

TEST(PacketParse, ReportsOddHandles)
{
    PacketRecord r;
    testing::internal::CaptureStdout();
    // Action 9 lies beyond grab 0, place 1 and throw 2. It is reported, yet the record keeps it as
    // it came.
    parse({0x26, 1, 0, 0, 0, 1, 3, 0, 0, 0, 9}, &r);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error: (qb_network_packet:"), std::string::npos) << out;
    EXPECT_NE(out.find("bad handle packet"), std::string::npos) << out;
    EXPECT_EQ(r.handle.action, 9);

    testing::internal::CaptureStdout();
    parse({0x05, 0x02, 0x04}, &r);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error: (qb_network_util:"), std::string::npos) << out;
    EXPECT_NE(out.find("unhandled gen packet"), std::string::npos) << out;
}

TEST(PacketParse, UnknownTypeByteIsSkippedAndTheNextPacketParses)
{
    const std::vector<u8> stream = {200, 0x0D, 0x05, 0x02};
    PacketRecord r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(stream, &r), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.type, PACKET_NONE);
    // The dump covers the input from the unknown byte on: 200 is C8, then the three bytes of the
    // hour packet.
    EXPECT_NE(out.find("bytes len: 4\nC80D0502\n"), std::string::npos) << out;
    EXPECT_NE(out.find("unhandled parse packet 200"), std::string::npos) << out;

    const std::vector<u8> rest(stream.begin() + 1, stream.end());
    ASSERT_EQ(parse(rest, &r), 3);
    EXPECT_EQ(r.type, PACKET_HOUR);
    EXPECT_EQ(r.hour.hour, 5);
}

TEST(PacketParse, RunOfJunkResynchronisesByteByByte)
{
    // 300 junk bytes, then a welcome: every junk byte costs one call and the
    // dump of each shows at most 64 bytes, whatever follows.
    std::vector<u8> stream;
    // Gives 40 to 255 and then starts again at 40, so no junk byte is one of the types 0 to 39.
    for (u32 i = 0; i < 300; i++)
        stream.push_back((u8)(40 + i % 216));
    const std::vector<u8> welcome = {0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    stream.insert(stream.end(), welcome.begin(), welcome.end());

    u64 at = 0;
    u32 skipped = 0;
    PacketRecord r;
    testing::internal::CaptureStdout();
    while (at < stream.size()) {
        NetMessage input = {0, stream.size() - at, stream.data() + at};
        const i64 used = packet_parse(&input, &r);
        // Guards the loop too: with 0 it would never move on, and -1 would move it backwards.
        ASSERT_GE(used, 1);
        if (r.type != PACKET_NONE)
            break;
        skipped++;
        at += (u64)used;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(skipped, 300u);
    EXPECT_EQ(r.type, PACKET_WELCOME);
    EXPECT_EQ(r.welcome.connection_id, 3u);
    // The first dump names the full length and shows 64 bytes (128 digits).
    const std::string first = "bytes len: 309\n";
    const size_t dump = out.find(first);
    ASSERT_NE(dump, std::string::npos);
    const size_t line_end = out.find('\n', dump + first.size());
    EXPECT_EQ(line_end - (dump + first.size()), 128u);
    // Whole dumps of 309, 308 and so on down to 10 bytes would take 95700 digits, more than this
    // limit of 90000.
    EXPECT_LT(out.size(), 300u * 300u) << "dumps must not grow with the input";
}

TEST(PacketParse, MessageStopsAtNulOrSixteenCharacters)
{
    PacketRecord r;
    std::vector<u8> sixteen = {4};
    for (u32 i = 0; i < 16; i++)
        sixteen.push_back('a' + i);
    sixteen.push_back('z'); // the next packet's byte, not part of the text
    // Sixteen characters fill the field, so no NUL follows and 1 + 16 bytes are used. The
    // comparison below needs a terminator, which the record has to supply itself.
    ASSERT_EQ(parse(sixteen, &r), 17);
    EXPECT_STREQ(r.message.text, "abcdefghijklmnop");

    ASSERT_EQ(parse({4, 'o', 'k', 0, 'x'}, &r), 4);
    EXPECT_STREQ(r.message.text, "ok");
}

TEST(PacketParse, ListCountsAreReadAsUnsigned)
{
    // A u32 count of 0x80000000 zone entries claims 5 + 23 * 2^31 bytes:
    // incomplete, never negative, nothing allocated.
    const std::vector<u8> zones = {0x1D, 0x00, 0x00, 0x00, 0x80, 1, 2, 3};
    // The length comes from the count alone, multiplied in 64 bits, though only three bytes of
    // entries are there.
    EXPECT_EQ(packet_measure(zones.data(), zones.size()), 5 + 23 * (i64)0x80000000);
    PacketRecord r;
    EXPECT_EQ(parse(zones, &r), -1);
    const std::vector<u8> stamp = {0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // 17 is type 1, value 8, count 2 and the 6 brush bytes behind the entries; each entry adds 9.
    // Read as signed, FF FF would be -1 and give 8.
    EXPECT_EQ(packet_measure(stamp.data(), stamp.size()), 17 + 9 * 65535);
}

TEST(PacketParse, VoxelsFlagIsZeroOrOne)
{
    PacketRecord r;
    // The last byte, 0x7F, has to arrive as 1, and the count of 0 before it as a null pointer.
    const std::vector<u8> bytes = {19, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 5, 0, 0, 0x7F};
    ASSERT_EQ(parse(bytes, &r), 19);
    EXPECT_EQ(r.voxels.flag, 1);
    EXPECT_EQ(r.voxels.count, 0);
    EXPECT_EQ(r.voxels.locals, nullptr);
}

TEST(PacketParse, ObjectStateDoesNotTravel)
{
    // OBJ_FLYING exists on this side only: an entry's 15 bytes have no room for a state, so the
    // parser has to supply OBJ_RESTING.
    ObjRecord held = {5, 2, OBJ_FLYING, {1, 2, 3, 4, 5, 6, 0}, 3};
    PacketRecord r = packet_case_record(PACKET_OBJS);
    r.objs = {1, &held};
    const std::vector<u8> bytes = prepare(r);
    PacketRecord back;
    ASSERT_EQ(parse(bytes, &back), (i64)bytes.size());
    ASSERT_EQ(back.objs.count, 1u);
    EXPECT_EQ(back.objs.records[0].state, OBJ_RESTING);
    EXPECT_EQ(back.objs.records[0].count, 3);
    packet_record_free(&back);
}

TEST(PacketParse, DeleteZoneNamesAZoneHandle)
{
    PacketRecord r;
    ASSERT_EQ(parse({0x1C, 0x4D, 0, 0, 0}, &r), 5);
    // Only the id is on the wire (0x4D is 77); the kind follows from the packet type.
    EXPECT_EQ(r.delete_zone.zone.kind, HANDLE_ZONE);
    EXPECT_EQ(r.delete_zone.zone.id, 77u);
}

// ---------------------------------------------------------------------------

TEST(PacketPrepare, UnknownTypeIsItsTypeByteAlone)
{
    PacketRecord r = packet_case_record(40);
    testing::internal::CaptureStdout();
    const std::vector<u8> bytes = prepare(r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes, std::vector<u8>{40});
    EXPECT_NE(out.find("unhandled prepare load 40"), std::string::npos) << out;
}

TEST(PacketPrepare, MessageTextIsCutAtSixteenCharacters)
{
    PacketRecord r = packet_case_record(PACKET_MESSAGE);
    memset(r.message.text, 'q', sizeof(r.message.text)); // no terminator at all
    const std::vector<u8> bytes = prepare(r);
    // Type byte and sixteen characters, no NUL. The length has to be bounded by the limit, as the
    // text itself has no end.
    EXPECT_EQ(bytes.size(), 17u);
    EXPECT_EQ(bytes.back(), 'q');
}

TEST(PacketPrepare, BadHandleActionIsReported)
{
    PacketRecord r = packet_case_record(PACKET_HANDLE);
    r.handle.handle = {HANDLE_MIRBO, 1};
    r.handle.action = 200;
    testing::internal::CaptureStdout();
    const std::vector<u8> bytes = prepare(r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes.size(), 11u);
    EXPECT_NE(out.find("bad handle packet"), std::string::npos) << out;
}

TEST(PacketPrepare, QuantisedFieldsWrapInsteadOfOverflowing)
{
    // Throw positions beyond the i32 range keep their low 32 bits (1e30 has
    // none left), and a NaN or infinite velocity gives zero words.
    PacketRecord r = packet_case_record(PACKET_HANDLE);
    r.handle.handle = {HANDLE_MOB, 1};
    r.handle.action = HANDLE_THROW;
    // Positions are scaled by 5000000. As a float, 1e30 is a multiple of 2^76, which is why its
    // low 32 bits are all zero.
    r.handle.position = {1e30f, -1e30f, 1000.0f}; // z: 5e9 = 2^32 + 0x2A05F200
    r.handle.velocity = {__builtin_nanf(""), __builtin_inff(), -__builtin_inff()};
    const std::vector<u8> bytes = prepare(r);
    ASSERT_EQ(bytes.size(), 29u);
    EXPECT_EQ(hex_of(bytes.data() + 11, 18), "00 00 00 00 00 00 00 00 00 F2 05 2A 00 00 00 00 00 00 ");
}

// ---------------------------------------------------------------------------

TEST(PacketRecordFree, LeavesNothingAndCanRepeat)
{
    // Frees the record of every case twice: the first call has to clear what it frees, or the
    // second would free the same memory again. Types without arrays have to pass as well.
    for (const PacketCase& c : packet_cases()) {
        PacketRecord r;
        testing::internal::CaptureStdout();
        ASSERT_GT(parse(c.bytes, &r), 0) << c.name;
        testing::internal::GetCapturedStdout();
        packet_record_free(&r);
        switch (r.type) {
        case PACKET_CHUNK:
            EXPECT_EQ(r.chunk.voxels, nullptr);
            break;
        case PACKET_SECTOR:
            EXPECT_EQ(r.sector.chunks, nullptr);
            EXPECT_EQ(r.sector.voxels, nullptr);
            EXPECT_EQ(r.sector.count, 0);
            break;
        case PACKET_STAMP:
            EXPECT_EQ(r.stamp.chunks, nullptr);
            EXPECT_EQ(r.stamp.locals, nullptr);
            break;
        case PACKET_ZONES:
            EXPECT_EQ(r.zones.records, nullptr);
            EXPECT_EQ(r.zones.count, 0u);
            break;
        default:
            break;
        }
        packet_record_free(&r);
    }
}

TEST(PacketPrintPose, PrintsOriginHeadAndHands)
{
    PacketRecord r = packet_case_record(PACKET_PLAYER_POSE);
    r.pose.origin = {1.5f, -2.0f, 0.25f, 3.0f, 0.0f};
    r.pose.pose.head = {{0.5f, 0.0f, 1.75f}, {}, {0.0f, 0.0f, 0.0f, 1.0f}};
    r.pose.pose.hands[0] = {1, {1.0f, 2.0f, 3.0f}, {}, {0.5f, 0.5f, 0.5f, 0.5f}};
    r.pose.pose.hands[1] = {0, {-1.0f, 0.0f, 0.0f}, {}, {1.0f, 0.0f, 0.0f, 0.0f}};
    testing::internal::CaptureStdout();
    // Prints the origin position, the fourth origin value alone, head position and rotation, then
    // the same two for each hand. The fifth origin value is left out, and a hand whose flag is 0
    // is printed all the same.
    packet_print_pose(&r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.500000,-2.000000,0.250000\n"
                                                      "3.000000\n"
                                                      "0.500000,0.000000,1.750000\n"
                                                      "0.000000,0.000000,0.000000,1.000000\n"
                                                      "1.000000,2.000000,3.000000\n"
                                                      "0.500000,0.500000,0.500000,0.500000\n"
                                                      "-1.000000,0.000000,0.000000\n"
                                                      "1.000000,0.000000,0.000000,0.000000\n");
}

} // namespace
