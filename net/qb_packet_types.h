// The in-memory form of every packet the server and its clients exchange, and
// the small records that only the protocol carries (player origin, VR
// pose).
#pragma once

#include "math/qb_math.h"
#include "net/qb_entity_types.h"
#include "voxel/qb_terrain_types.h"

// The type byte that begins every packet. A new type is more than its value
// here; it needs:
// - its value below PACKET_TYPE_COUNT, raised to count it: the parser, the
//   framer and the dispatch table know the types by it, and a type byte at
//   or past it is junk, skipped byte by byte;
// - its member in PacketRecord and its layout in packet_fields
//   (net/qb_network_packet.cpp), which measuring, parsing, preparing and
//   freeing all read;
// - if the server takes it from clients, its route in PACKET_MAN_ROUTES
//   (model/qb_server_packet_dispatch.cpp); without one it is skipped by its
//   length with a line. A type that changes the world has the world as its
//   route's target (PACKET_TARGET_WORLD), which is also what makes a stop
//   wait for its packets and count those it drops, and needs its case in
//   server_model_act_on_world (model/qb_server_model_world.cpp), else it is
//   reported and does nothing;
// - a decision in packet_is_relayed (net/qb_packet_relay.cpp): a type the
//   network thread relays to the other players as it reads it has a length
//   settled by its type byte, of at most PACKET_RELAY_MAX_BYTES;
// - its case in tests/net/test_packet_cases.h, which the packet tests and the
//   fuzzers' seeds run both ways, and, if taken, its place among the taken
//   types of PacketManager.EveryTypeTheServerDoesNotTakeIsSkippedWithItsLine.
enum PacketType : u8 {
    PACKET_WELCOME = 0,
    PACKET_PLAYER_JOIN = 1,
    PACKET_PLAYER_LEAVE = 2,
    PACKET_UNUSED_3 = 3,
    PACKET_MESSAGE = 4,
    PACKET_SCOMMAND = 5,
    PACKET_TICK = 6,
    PACKET_SAVE = 7,
    PACKET_QUIT = 8,
    PACKET_STAMP_ACK = 9,
    PACKET_ENTITY_EVENT = 10,
    PACKET_PLAYHEAD = 11,
    PACKET_PLAYSPEED = 12,
    PACKET_HOUR = 13,
    PACKET_REQ_CHUNK = 14,
    PACKET_CHUNK = 15,
    PACKET_CHUNK_BROADCAST = 16,
    PACKET_CHUNK_EMPTY = 17,
    PACKET_CHUNK_EMPTY_BROADCAST = 18,
    PACKET_VOXELS = 19,
    PACKET_VOXELS_BROADCAST = 20,
    PACKET_REQ_SECTOR = 21,
    PACKET_SECTOR = 22,
    PACKET_MIRBOS = 23,
    PACKET_MOBS = 24,
    PACKET_OBJS = 25,
    PACKET_OBJ_DELTA = 26,
    PACKET_CREATE_ZONE = 27,
    PACKET_DELETE_ZONE = 28,
    PACKET_ZONES = 29,
    PACKET_ZONE_CHANGE = 30,
    PACKET_RELAY_GLOB = 31,
    PACKET_RELAY_ID = 32,
    PACKET_GLOB = 33,
    PACKET_STAMP = 34,
    PACKET_POKE_MIRBOS = 35,
    PACKET_CHUNK_BLOCK = 36,
    PACKET_PLAYER_POSE = 37,
    PACKET_HANDLE = 38,
    PACKET_DIRECT = 39,
};

static const u32 PACKET_TYPE_COUNT = 40;

// The type of a record that holds nothing to act on: the parser consumed
// bytes (an unknown type byte, a sector whose block is damaged) and has
// already reported them.
static const u8 PACKET_NONE = 255;

// Where the player's play space stands in the world.
struct PlayerOrigin {
    f32 x, y, z; // metres
    f32 yaw;     // radians about +Z
    f32 extra;   // a fifth value whose meaning belongs to the clients
};

// One tracked device of a VR rig: a position relative to the origin, a second
// vector of the same scale (its meaning belongs to the clients) and a rotation.
struct VrHead {
    vec3 position;
    vec3 vector;
    quat rotation;
};

struct VrHand {
    u8 tracked;
    vec3 position;
    vec3 vector;
    quat rotation;
};

struct VrPose {
    VrHead head;
    VrHand hands[2];
};

// One member per packet layout, fields in wire order.

struct PacketWelcome {
    u32 connection_id; // the client's player id
    u32 value;         // always 7
};

// PACKET_PLAYER_JOIN, PACKET_PLAYER_LEAVE, PACKET_UNUSED_3, PACKET_RELAY_ID.
struct PacketId {
    u32 id;
};

struct PacketMessage {
    char text[17]; // at most 16 characters, always terminated
};

// The operator's server commands, as PacketServerCommand.command carries
// them on the wire; only the console (connection 0) sends them.
enum ServerCommand : u8 {
    SERVER_COMMAND_MIRBO_LIST = 0,
    SERVER_COMMAND_MIRBO_ADD = 1,
    SERVER_COMMAND_MIRBO_REMOVE = 2, // the handle's id names the mirbo
};

struct PacketServerCommand {
    u8 command; // a ServerCommand; any other byte does nothing
    GenHandle handle;
};

// PACKET_TICK (the world tick) and PACKET_STAMP_ACK (the stamp's tag).
struct PacketU64 {
    u64 value;
};

struct PacketEntityEvent {
    GenHandle handle;
    u8 event; // 1: a mirbo was removed
};

// PACKET_PLAYHEAD (1 playing, 0 paused) and PACKET_PLAYSPEED (1..3, 0 one step).
struct PacketU8 {
    u8 value;
};

struct PacketHour {
    u8 hour;  // 0..11
    u8 count; // the clock's hour counter, wrapping at 256
};

struct PacketReqChunk {
    ChunkPos pos;
};

// PACKET_CHUNK and PACKET_CHUNK_BROADCAST carry 4,096 voxel bytes; the empty
// forms (PACKET_CHUNK_EMPTY, PACKET_CHUNK_EMPTY_BROADCAST) a null pointer.
struct PacketChunk {
    u64 revision;
    ChunkPos pos;
    u8* voxels;
};

// PACKET_VOXELS and PACKET_VOXELS_BROADCAST: count voxels of one chunk set
// to one value.
struct PacketVoxels {
    u64 value;
    ChunkPos pos;
    u8 voxel;
    u16 count;
    u8 flag; // 0 or 1 once parsed
    LocalPos* locals;
};

struct PacketReqSector {
    SectorKey key;
};

// The voxels of count chunks (in the order of the chunk list, 4,096 each)
// travel as one LZ4 block of block_size bytes.
struct PacketSector {
    u64 value;
    SectorKey key;
    u16 count;
    u32 block_size; // filled by the parser; the preparer compresses afresh
    ChunkPos* chunks;
    u8* voxels;
};

// PACKET_MIRBOS and PACKET_MOBS.
struct PacketMirbos {
    u32 count;
    MirboRecord* records;
};

// PACKET_OBJS and PACKET_OBJ_DELTA.
struct PacketObjs {
    u32 count;
    ObjRecord* records;
};

struct PacketCreateZone {
    ZoneRecord zone; // id 0 from a client
};

struct PacketDeleteZone {
    GenHandle zone; // kind HANDLE_ZONE
};

// PACKET_ZONES and PACKET_ZONE_CHANGE.
struct PacketZones {
    u32 count;
    ZoneRecord* records;
};

// PACKET_GLOB and PACKET_RELAY_GLOB.
struct PacketGlob {
    VoxelBox box;
    u32 value; // belongs to the clients; relayed as it is
    Brush brush;
};

// Entry i is the voxel locals[i] of chunk chunks[i].
struct PacketStamp {
    u64 tag; // echoed in PACKET_STAMP_ACK
    u16 count;
    ChunkPos* chunks;
    LocalPos* locals;
    Brush brush;
};

static const u32 CHUNK_BITMAP_BYTES = 512;

struct PacketChunkBlock {
    u8 target;
    ChunkPos pos;
    u8 bitmap[CHUNK_BITMAP_BYTES]; // one bit per voxel of the chunk
};

struct PacketPlayerPose {
    u32 player_id;
    PlayerOrigin origin;
    VrPose pose;
};

enum HandleAction : u8 {
    HANDLE_GRAB = 0,
    HANDLE_PLACE = 1,
    HANDLE_THROW = 2,
};

// A grab or place carries pos and hand; a throw carries position (metres) and
// velocity (metres per second).
struct PacketHandle {
    u32 player_id;
    GenHandle handle;
    u8 action;
    VoxelPos pos;
    u8 hand;
    vec3 position;
    vec3 velocity;
};

struct PacketDirect {
    u32 mirbo_id;
    VoxelPos target;
};

// Any packet: the type and the member of that type. The largest member comes
// first so that a record initialised with {} is zero throughout. Arrays of a
// parsed record belong to whoever takes it (packet_record_free); arrays of a
// record built by a sender stay the sender's.
struct PacketRecord {
    u8 type; // PacketType, or PACKET_NONE
    union {
        PacketChunkBlock chunk_block;   // PACKET_CHUNK_BLOCK
        PacketWelcome welcome;          // PACKET_WELCOME
        PacketId player;                // PACKET_PLAYER_JOIN, _LEAVE, PACKET_UNUSED_3, PACKET_RELAY_ID
        PacketMessage message;          // PACKET_MESSAGE
        PacketServerCommand scommand;   // PACKET_SCOMMAND
        PacketU64 tick;                 // PACKET_TICK
        PacketU64 stamp_ack;            // PACKET_STAMP_ACK
        PacketEntityEvent entity_event; // PACKET_ENTITY_EVENT
        PacketU8 playhead;              // PACKET_PLAYHEAD
        PacketU8 playspeed;             // PACKET_PLAYSPEED
        PacketHour hour;                // PACKET_HOUR
        PacketReqChunk req_chunk;       // PACKET_REQ_CHUNK
        PacketChunk chunk;              // PACKET_CHUNK and the broadcast and empty forms
        PacketVoxels voxels;            // PACKET_VOXELS, PACKET_VOXELS_BROADCAST
        PacketReqSector req_sector;     // PACKET_REQ_SECTOR
        PacketSector sector;            // PACKET_SECTOR
        PacketMirbos mirbos;            // PACKET_MIRBOS, PACKET_MOBS
        PacketObjs objs;                // PACKET_OBJS, PACKET_OBJ_DELTA
        PacketCreateZone create_zone;   // PACKET_CREATE_ZONE
        PacketDeleteZone delete_zone;   // PACKET_DELETE_ZONE
        PacketZones zones;              // PACKET_ZONES, PACKET_ZONE_CHANGE
        PacketGlob glob;                // PACKET_GLOB, PACKET_RELAY_GLOB
        PacketStamp stamp;              // PACKET_STAMP
        PacketPlayerPose pose;          // PACKET_PLAYER_POSE
        PacketHandle handle;            // PACKET_HANDLE
        PacketDirect direct;            // PACKET_DIRECT
    };
};

static_assert(sizeof(PacketRecord) == 528);
