/*
 * Pins the byte forms that the netutil functions give to positions, brushes, handles, vectors,
 * rotations, player origins and poses. A typical test writes a value into a stack buffer, checks
 * the returned size and the exact bytes, then reads the same buffer back; checking the bytes
 * catches a change made alike to writer and reader, which a round trip alone would miss.
 * Round-trip inputs are chosen to survive scaling and f32 rounding, so they compare exactly. Other
 * cases fix what the wire loses: fractions, high bits, the spare byte and the pose of an untracked
 * hand.
 */
#include "net/qb_network_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the bytes into a vector, so that gtest compares them by value and prints them on failure.
// The buffer must hold at least n bytes.
std::vector<u8> bytes_of(const u8* p, u32 n)
{
    return std::vector<u8>(p, p + n);
}

TEST(NetutilPositions, ChunkPosIsThreeLittleEndianWords)
{
    u8 out[6];
    ASSERT_EQ(netutil_write_chunk_pos({-1, 2, 7}, out), 6u);
    // Words are two's complement with the low byte first: -1 is 0xFFFF and 2 is sent as 02 00.
    EXPECT_EQ(bytes_of(out, 6), (std::vector<u8>{0xFF, 0xFF, 0x02, 0x00, 0x07, 0x00}));
    ChunkPos back;
    ASSERT_EQ(netutil_read_chunk_pos(&back, out), 6u);
    EXPECT_EQ(back.x, -1);
    EXPECT_EQ(back.y, 2);
    EXPECT_EQ(back.z, 7);
}

TEST(NetutilPositions, VoxelPosIsChunkWordsThenVoxelBytes)
{
    u8 out[9];
    ASSERT_EQ(netutil_write_voxel_pos({1, -2, 3, 4, 5, 6, 0xEE}, out), 9u);
    EXPECT_EQ(bytes_of(out, 9), (std::vector<u8>{0x01, 0x00, 0xFE, 0xFF, 0x03, 0x00, 0x04, 0x05, 0x06}));
    // The spare byte starts with another value than the 0xEE that was written, so the last check
    // can tell a field left alone from one that was read.
    VoxelPos back = {0, 0, 0, 0, 0, 0, 0x5A};
    ASSERT_EQ(netutil_read_voxel_pos(&back, out), 9u);
    EXPECT_EQ(back.cx, 1);
    EXPECT_EQ(back.cy, -2);
    EXPECT_EQ(back.cz, 3);
    EXPECT_EQ(back.x, 4);
    EXPECT_EQ(back.y, 5);
    EXPECT_EQ(back.z, 6);
    EXPECT_EQ(back.spare, 0x5A) << "the spare byte does not travel";
}

TEST(NetutilPositions, VoxelBoxWritesBothChunksBeforeEitherVoxel)
{
    const VoxelBox box = {{1, 2, 3, 4, 5, 6, 0}, {-1, -2, 7, 13, 14, 15, 0}};
    u8 out[18];
    ASSERT_EQ(netutil_write_voxel_box(box, out), 18u);
    // The first 12 bytes are the six chunk words and the last 6 the voxel bytes, so a box is not
    // two voxel positions in a row and netutil_read_voxel_pos can't read its halves.
    EXPECT_EQ(bytes_of(out, 18),
              (std::vector<u8>{1, 0, 2, 0, 3, 0, 0xFF, 0xFF, 0xFE, 0xFF, 7, 0, 4, 5, 6, 13, 14, 15}));
    VoxelBox back = {};
    ASSERT_EQ(netutil_read_voxel_box(&back, out), 18u);
    // The whole struct is compared, spare bytes included. This works because both spares are 0 in
    // box and back starts zeroed.
    EXPECT_EQ(0, memcmp(&back, &box, sizeof(box)));
}

TEST(NetutilPositions, FixupMovesFloorPositionsToTheTop)
{
    struct Case {
        i16 cz;
        i8 z;
        i16 expect_cz;
        i8 expect_z;
    };
    // The cases follow one rule: when cz and z are both zero or below, the position becomes cz 7,
    // z 15. A z above zero keeps its place even in chunk -3, and so does z 0 in chunk 1.
    const Case cases[] = {
        {0, 0, 7, 15}, {0, 3, 0, 3}, {-1, -2, 7, 15}, {1, 0, 1, 0}, {0, -1, 7, 15}, {-3, 4, -3, 4},
    };
    for (const Case& c : cases) {
        u8 wire[9];
        netutil_write_voxel_pos({9, -9, c.cz, 1, 2, c.z, 0}, wire);
        VoxelPos v = {};
        // Takes the same nine bytes as the plain reader; the other coordinates must pass through
        // unchanged.
        ASSERT_EQ(netutil_read_voxel_pos_fixup(&v, wire), 9u);
        EXPECT_EQ(v.cz, c.expect_cz) << c.cz << "/" << (int)c.z;
        EXPECT_EQ(v.z, c.expect_z) << c.cz << "/" << (int)c.z;
        EXPECT_EQ(v.cx, 9);
        EXPECT_EQ(v.y, 2);
    }
}

TEST(NetutilPositions, SmallFieldsKeepTheirBytes)
{
    u8 out[3];
    // Sector keys travel as signed bytes, one for each coordinate, so -1 is 0xFF and has to read
    // back as -1, not 255.
    ASSERT_EQ(netutil_write_sector_key({-1, 0, 5}, out), 3u);
    EXPECT_EQ(bytes_of(out, 3), (std::vector<u8>{0xFF, 0x00, 0x05}));
    SectorKey key;
    netutil_read_sector_key(&key, out);
    EXPECT_EQ(key.sx, -1);
    EXPECT_EQ(key.sz, 5);

    ASSERT_EQ(netutil_write_local_pos({15, 0, 9}, out), 3u);
    EXPECT_EQ(bytes_of(out, 3), (std::vector<u8>{15, 0, 9}));

    ASSERT_EQ(netutil_write_u16(0xBEEF, out), 2u);
    EXPECT_EQ(bytes_of(out, 2), (std::vector<u8>{0xEF, 0xBE}));
    u16 v;
    EXPECT_EQ(netutil_read_u16(&v, out), 2u);
    EXPECT_EQ(v, 0xBEEF);
}

TEST(NetutilBrush, AdditiveFlagReadsAsZeroOrOne)
{
    // The last byte is 7 on purpose: it reads as 1 and is written again as 1, so this brush does
    // not return to its original bytes. The other five fields pass through as they are.
    const u8 wire[6] = {3, 1, 200, 2, 71, 7};
    Brush b;
    ASSERT_EQ(netutil_read_brush(&b, wire), 6u);
    EXPECT_EQ(b.kind, 3);
    EXPECT_EQ(b.mode, 1);
    EXPECT_EQ(b.client, 200);
    EXPECT_EQ(b.rule, 2);
    EXPECT_EQ(b.voxel, 71);
    EXPECT_EQ(b.additive, 1);
    u8 out[6];
    ASSERT_EQ(netutil_write_brush(b, out), 6u);
    EXPECT_EQ(bytes_of(out, 6), (std::vector<u8>{3, 1, 200, 2, 71, 1}));
}

TEST(NetutilHandle, KindsWithIdsTakeFiveBytesOthersOne)
{
    struct Case {
        u8 kind;
        u32 size;
    };
    // Kinds 1, 2, 3 and 5 carry a 32-bit id after the kind byte. The others, 255 included, are the
    // kind byte alone and log a message in both directions.
    const Case cases[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 1}, {5, 5}, {6, 1}, {255, 1}};
    for (const Case& c : cases) {
        // The fill shows whether a one-byte handle touches the bytes behind it.
        u8 out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        testing::internal::CaptureStdout();
        const u32 written = netutil_write_handle({c.kind, 0x04030201}, out);
        const std::string write_log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(written, c.size) << (int)c.kind;
        EXPECT_EQ(out[0], c.kind);
        if (c.size == 5) {
            EXPECT_EQ(bytes_of(out + 1, 4), (std::vector<u8>{1, 2, 3, 4}));
            EXPECT_EQ(write_log, "");
        } else {
            EXPECT_EQ(out[1], 0xAA) << "nothing written after the kind";
            EXPECT_NE(write_log.find("unhandled gen packet"), std::string::npos) << write_log;
        }

        // The 77 must survive a one-byte handle, whose reader leaves the id untouched.
        GenHandle back = {0, 77};
        testing::internal::CaptureStdout();
        EXPECT_EQ(netutil_read_handle(&back, out), c.size);
        const std::string read_log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(back.kind, c.kind);
        EXPECT_EQ(back.id, c.size == 5 ? 0x04030201u : 77u);
        EXPECT_EQ(read_log.find("unhandled gen packet") != std::string::npos, c.size == 1);
    }
}

// ---------------------------------------------------------------------------

TEST(NetutilQuantise, DefinedForEveryFloat)
{
    struct Case {
        f32 v;
        u32 width;
        u64 expect;
    };
    // The value is cut toward zero and its low `width` bits are kept: -1.9 becomes -1, which is
    // 0xFF in 8 bits. A plain C++ cast is undefined once the value does not fit, so the table goes
    // past i64 and u64. As an f32, 1e30 is a multiple of 2^76, so its low 64 bits are 0;
    // infinities and NaN have no integer value and give 0 as well.
    const Case cases[] = {
        {1.9f, 8, 1},
        {-1.9f, 8, 0xFF},
        {-1.9f, 16, 0xFFFF},
        {0.99f, 32, 0},
        {-0.99f, 32, 0},
        {300.0f, 8, 44},         // 300 - 256
        {-32769.0f, 16, 0x7FFF}, // wraps to +32767
        {65536.0f, 16, 0},
        {2147483648.0f, 32, 0x80000000u}, // 2^31
        {1099511758848.0f, 32, 0x20000},  // 2^40 + 2^17
        {-1099511758848.0f, 32, 0xFFFE0000u},
        {9223372036854775808.0f, 64, 1ull << 63},  // 2^63, beyond i64
        {-9223372036854775808.0f, 64, 1ull << 63}, // -2^63
        {13835058055282163712.0f, 64, 3ull << 62}, // 3 * 2^62
        {18446744073709551616.0f, 64, 0},          // 2^64
        {1e30f, 64, 0},
        {-1e30f, 16, 0},
        {1e-30f, 8, 0},
        {INFINITY, 32, 0},
        {-INFINITY, 64, 0},
        {NAN, 16, 0},
        {-NAN, 64, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(netutil_quantise(c.v, c.width), c.expect) << c.v << " in " << c.width << " bits";
}

TEST(NetutilQuantise, SignedAndUnsignedReadersDiffer)
{
    u8 out[24];
    // 127.5 loses its fraction and arrives as 127. The bytes 0xFF and 0x80 then read as -1 and
    // -128 when signed, and as 255 and 128 when unsigned.
    ASSERT_EQ(netutil_vec3_to_i8({-1.0f, 127.5f, -128.0f}, out), 3u);
    EXPECT_EQ(bytes_of(out, 3), (std::vector<u8>{0xFF, 0x7F, 0x80}));
    vec3 v;
    netutil_vec3_from_i8(&v, out);
    EXPECT_EQ(v.x, -1.0f);
    EXPECT_EQ(v.y, 127.0f);
    EXPECT_EQ(v.z, -128.0f);
    netutil_vec3_from_u8(&v, out);
    EXPECT_EQ(v.x, 255.0f);
    EXPECT_EQ(v.z, 128.0f);

    // 65535 and -1 both become FF FF, so the writer's input sign is lost and the reader alone
    // decides: the unsigned one gives 65535 for both, the signed one -1.
    ASSERT_EQ(netutil_vec3_to_u16({65535.0f, 1.0f, -1.0f}, out), 6u);
    netutil_vec3_from_u16(&v, out);
    EXPECT_EQ(v.x, 65535.0f);
    EXPECT_EQ(v.z, 65535.0f);
    netutil_vec3_from_i16(&v, out);
    EXPECT_EQ(v.x, -1.0f);

    ASSERT_EQ(netutil_vec3_to_i32({-2.0f, 1e9f, 0.0f}, out), 12u);
    netutil_vec3_from_i32(&v, out);
    EXPECT_EQ(v.x, -2.0f);
    EXPECT_EQ(v.y, 1e9f);
    netutil_vec3_from_u32(&v, out);
    // An f32 can't hold 4294967294; the literal and the value read both round to 2^32. The u64
    // check at the end rounds 2^64 - 1 to 2^64 in the same way.
    EXPECT_EQ(v.x, 4294967294.0f);

    ASSERT_EQ(netutil_vec3_to_i64({-1.0f, 1099511627776.0f, 3.0f}, out), 24u);
    netutil_vec3_from_i64(&v, out);
    EXPECT_EQ(v.x, -1.0f);
    EXPECT_EQ(v.y, 1099511627776.0f);
    EXPECT_EQ(v.z, 3.0f);
    netutil_vec3_from_u64(&v, out);
    EXPECT_EQ(v.x, 18446744073709551616.0f);
}

TEST(NetutilQuantise, QuaternionsTravelWFirst)
{
    struct Case {
        u32 width_bytes;
        u32 (*to)(quat, u8*);
        u32 (*from)(quat*, const u8*);
    };
    // One row for each component width, pairing writer and reader, so that all four widths meet
    // the same checks.
    const Case cases[] = {
        {1, netutil_quat_to_i8, netutil_quat_from_i8},
        {2, netutil_quat_to_i16, netutil_quat_from_i16},
        {4, netutil_quat_to_i32, netutil_quat_from_i32},
        {8, netutil_quat_to_i64, netutil_quat_from_i64},
    };
    for (const Case& c : cases) {
        u8 out[32];
        ASSERT_EQ(c.to({1.0f, -2.0f, 3.0f, -4.0f}, out), 4 * c.width_bytes);
        // The components are small whole numbers, so the low byte of each identifies it. The wire
        // order is w, x, y, z, although the struct lists w last.
        EXPECT_EQ(out[0], 0xFC) << "w first, width " << c.width_bytes; // -4
        EXPECT_EQ(out[c.width_bytes], 1);
        EXPECT_EQ(out[2 * c.width_bytes], 0xFE);
        EXPECT_EQ(out[3 * c.width_bytes], 3);
        quat q;
        ASSERT_EQ(c.from(&q, out), 4 * c.width_bytes);
        EXPECT_EQ(q.x, 1.0f);
        EXPECT_EQ(q.y, -2.0f);
        EXPECT_EQ(q.z, 3.0f);
        EXPECT_EQ(q.w, -4.0f);
    }
    EXPECT_EQ(netutil_quat_i8_size(), 4u);
    EXPECT_EQ(netutil_quat_i64_size(), 32u);
    EXPECT_EQ(netutil_vec3_u64_size(), 24u);
}

// ---------------------------------------------------------------------------

TEST(NetutilOrigin, ScalesEachField)
{
    u8 out[16];
    // Three i32 fields scaled by 5,000,000 and two i16 fields scaled by 5,000: 3 * 4 + 2 * 2 = 16
    // bytes. The 400.0 comes close to the i32 limit, which lies at about 429.5.
    ASSERT_EQ(netutil_write_origin({1.0f, -0.5f, 400.0f, -1.5f, 0.25f}, out), 16u);
    EXPECT_EQ(bytes_of(out, 16), (std::vector<u8>{0x40, 0x4B, 0x4C, 0x00, // 5,000,000
                                                  0x60, 0xDA, 0xD9, 0xFF, // -2,500,000
                                                  0x00, 0x94, 0x35, 0x77, // 2,000,000,000
                                                  0xB4, 0xE2,             // -7,500
                                                  0x88, 0x13}));          // 5,000
    PlayerOrigin back;
    ASSERT_EQ(netutil_read_origin(&back, out), 16u);
    EXPECT_EQ(back.x, 1.0f);
    EXPECT_EQ(back.y, -0.5f);
    EXPECT_EQ(back.z, 400.0f);
    EXPECT_EQ(back.yaw, -1.5f);
    EXPECT_EQ(back.extra, 0.25f);
}

TEST(NetutilOrigin, OutOfRangeWrapsToTheWidth)
{
    // yaw 7.0 * 5,000 = 35,000 does not fit an i16 and arrives as -30,536.
    u8 out[16];
    netutil_write_origin({0, 0, 0, 7.0f, 0}, out);
    PlayerOrigin back;
    netutil_read_origin(&back, out);
    // The reader divides the wrapped word, giving about -6.107. An i16 at this scale reaches to
    // about 6.55, so a yaw beyond that changes sign.
    EXPECT_EQ(back.yaw, -30536.0f / 5000.0f);
}

// Each component times its scale is a whole number that fits an i16, such as 0.125 * 20,000 =
// 2,500, so a round trip gives back the same bits. Both hands have a position other than the
// origin, which they need to arrive as tracked.
VrPose sample_pose()
{
    VrPose p = {};
    p.head = {{0.5f, -0.25f, 1.0f}, {0.25f, -0.5f, 0.125f}, {0.5f, -0.5f, 0.5f, 0.5f}};
    p.hands[0] = {1, {0.125f, 0.25f, -0.5f}, {0.5f, 0, 0}, {0, 0, 0, 1}};
    p.hands[1] = {1, {-0.75f, 0, 0.5f}, {0, 0, -0.25f}, {0, 1, 0, 0}};
    return p;
}

TEST(NetutilPose, TrackedDevicesRoundTrip)
{
    const VrPose p = sample_pose();
    u8 out[60];
    // Three devices of ten words: position, vector and rotation take 3 + 3 + 4 words, or 20 bytes.
    // The head starts at byte 0, hand 0 at 20 and hand 1 at 40.
    ASSERT_EQ(netutil_write_pose(p, out), 60u);
    // Head position 0.5 * 20,000, vector 0.25 * 50,000, rotation w first.
    EXPECT_EQ(bytes_of(out, 2), (std::vector<u8>{0x10, 0x27}));
    EXPECT_EQ(bytes_of(out + 6, 2), (std::vector<u8>{0xD4, 0x30}));
    EXPECT_EQ(bytes_of(out + 12, 4), (std::vector<u8>{0xC4, 0x09, 0xC4, 0x09}));
    VrPose back = {};
    ASSERT_EQ(netutil_read_pose(&back, out), 60u);
    EXPECT_EQ(0, memcmp(&back.head, &p.head, sizeof(p.head)));
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(back.hands[i].tracked, 1);
        // The hands are compared field by field, which leaves tracked and any padding out of the
        // memcmp.
        EXPECT_EQ(0, memcmp(&back.hands[i].position, &p.hands[i].position, sizeof(vec3)));
        EXPECT_EQ(0, memcmp(&back.hands[i].vector, &p.hands[i].vector, sizeof(vec3)));
        EXPECT_EQ(0, memcmp(&back.hands[i].rotation, &p.hands[i].rotation, sizeof(quat)));
    }
}

TEST(NetutilPose, UntrackedHandsTravelAsZeroWordsAndIdentity)
{
    VrPose p = sample_pose();
    p.hands[1].tracked = 0; // its position and rotation are not sent
    u8 out[60];
    netutil_write_pose(p, out);
    // The vector is dropped along with the rest, although the sample's z of -0.25 would scale to a
    // nonzero word. The w word is a bare 1, not the scaled 5,000, so it reads back as 1 / 5000 and
    // not as 1.
    EXPECT_EQ(bytes_of(out + 40, 20),
              (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    VrPose back = {};
    netutil_read_pose(&back, out);
    EXPECT_EQ(back.hands[0].tracked, 1);
    EXPECT_EQ(back.hands[1].tracked, 0);
    EXPECT_EQ(back.hands[1].position.x, 0.0f);
    EXPECT_EQ(back.hands[1].rotation.w, 1.0f / 5000.0f);
}

TEST(NetutilPose, TrackedHandAtTheOriginArrivesUntracked)
{
    VrPose p = sample_pose();
    // The wire has no tracked flag: the reader infers it from a position that is not all zero
    // words. A hand exactly at the origin therefore looks untracked.
    p.hands[0].position = {0, 0, 0};
    u8 out[60];
    netutil_write_pose(p, out);
    VrPose back = {};
    netutil_read_pose(&back, out);
    EXPECT_EQ(back.hands[0].tracked, 0);
    EXPECT_EQ(back.hands[0].vector.x, 0.5f) << "the rest of the block is still read";
    EXPECT_EQ(back.hands[1].tracked, 1);
}

TEST(NetutilPose, OneCoordinateIsEnoughToBeTracked)
{
    // Moves the hand along one axis at a time, so a reader that tested fewer than all three
    // position words would fail for one of them.
    for (u32 axis = 0; axis < 3; axis++) {
        VrPose p = {};
        p.hands[0].tracked = 1;
        (&p.hands[0].position.x)[axis] = -0.0001f; // two words' worth
        u8 out[60];
        netutil_write_pose(p, out);
        VrPose back = {};
        netutil_read_pose(&back, out);
        EXPECT_EQ(back.hands[0].tracked, 1) << "axis " << axis;
    }
}

} // namespace
