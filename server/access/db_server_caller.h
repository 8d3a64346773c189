// Handles bound to their owner: who made a handle (the owner that new
// handles get, from the call's context, db_server_context.h, and that
// lookups must match) and the list of handles made over a connection.
// Service thread only.
#ifndef VDB_SERVER_DB_SERVER_CALLER_H
#define VDB_SERVER_DB_SERVER_CALLER_H

#include <stdint.h>

#include <vector>

#include "server/access/db_server_access_rules.h"

// The owner of a handle: the verified identity of the connection when it has
// one, else the peer's address and, for a call with AUTH_SYS credentials,
// their uid (flavor AUTH_SYS, only the client's claim); calls with other
// credentials have flavor and uid 0. A local client's owner is flavor
// ACCESS_OWNER_LOCAL with the kernel's uid, a TLS client's with a verified
// certificate ACCESS_OWNER_CERT with its name's number. Owners match byte
// for byte, so a call with AUTH_SYS reaches only handles made with the same
// uid, one without only handles made without, and a verified identity only
// its own, from whatever address.
#define ACCESS_OWNER_LOCAL 0x10000001u
#define ACCESS_OWNER_CERT 0x10000002u
struct access_owner {
    access_addr addr;
    uint32_t flavor;
    uint32_t uid;
};

// --shared-handles: every caller reaches every handle.
extern int access_shared_handles;

// Whether a handle stamped with owner answers the current call's owner.
bool access_owner_is_caller(const access_owner *owner);

// Lists id as made over the current connection, when that is asked for.
// The list drops, from time to time, IDs whose handles are gone or have been
// named over another connection since, so that it stays about twice as long
// as what is live.
void access_note_made(int32_t id);

#endif  // VDB_SERVER_DB_SERVER_CALLER_H
