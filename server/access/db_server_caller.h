// What the handle table needs to know about the call being served: who
// makes it (the owner that new handles get and that lookups must match),
// the connection it came on, the list of handles made over that connection,
// and the reserved bound of handle IDs. The access layer
// (db_server_access.h) and the ID reservation (db_server_ids.h) fill these
// in; nothing here depends on the rest of the server, so the handle table
// builds alone beside test fakes. Service thread only.
#ifndef VDB_SERVER_DB_SERVER_CALLER_H
#define VDB_SERVER_DB_SERVER_CALLER_H

#include <stdint.h>

#include <vector>

#include "server/access/db_server_access_rules.h"
#include "storage/vdb.h"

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

// The caller of the call being served; all zero when no connection is
// current (calls served in-process).
extern access_owner access_caller;
// The serial number of the connection the current call came on (0: none).
extern uint64_t access_caller_conn;
// Where the IDs made over the current connection are listed, or null when
// they are not (no connection, or no --end-on-disconnect).
extern std::vector<int32_t> *access_caller_made;
// Where the current call leaves the hold of the log sync that its reply
// must wait for (server/db_server_hold.h), or null when no connection is
// current: such a call then syncs before it returns.
extern vdb_hold *access_caller_hold;
// --shared-handles: every caller reaches every handle.
extern int access_shared_handles;

// Whether a handle stamped with owner answers the current caller.
bool access_owner_is_caller(const access_owner *owner);

// Lists id as made over the current connection, when that is asked for.
// The list drops, from time to time, IDs whose handles are gone or have been
// named over another connection since, so that it stays about twice as long
// as what is live.
void access_note_made(int32_t id);

// No ID of this run lies below ids_floor. IDs below ids_mark are reserved;
// ids_extend, when set, reserves the block that holds an ID at or above it
// (raising ids_mark) and returns 0 or an errno.
extern int32_t ids_floor;
extern int64_t ids_mark;
extern int (*ids_extend)(int64_t id);

// 0 when id may be given out, reserving more IDs first when it must;
// otherwise the errno of the failed reservation.
inline int ids_reserve(int64_t id) {
    return ids_extend == nullptr || id < ids_mark ? 0 : ids_extend(id);
}

#endif  // VDB_SERVER_DB_SERVER_CALLER_H
