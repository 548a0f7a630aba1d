// What the network thread and the model thread hand each other.
#pragma once

#include "base/qb_types.h"

// +id when a connection was accepted, -id when it was closed.
typedef i32 ConnectionEvent;

// Received bytes with their connection, or a prepared packet with its
// addressee: 0 every connection, > 0 that connection, < 0 every connection
// but -peer. Whoever takes a message frees its data.
struct NetMessage {
    i32 peer;
    u64 size;
    u8* data;
    // Outbound: the last of the addressee's join lists. The network thread
    // relays to and from the connection from the moment it has queued these
    // bytes, so that every relay read after the lists reaches the player.
    u8 ends_join = 0;
};
