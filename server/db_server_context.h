// The context of a call: one object, made by the call layer
// (db_server_call.h) for each call it serves and gone when that call
// returns, holding what the call needs to know about itself: where it came
// from, who makes it, the call layer's own state of it, and where it
// leaves the hold of a log sync its reply must wait for. call_ctx() reaches it; nothing else of a
// call is global.
//
// Outside a call (start-up, the loop between calls, a handler called
// in-process by a test) call_ctx() is the empty context: no connection, the
// all-zero owner, nothing held; nothing writes to it. Serving thread only.
#ifndef VDB_SERVER_DB_SERVER_CONTEXT_H
#define VDB_SERVER_DB_SERVER_CONTEXT_H

#include <rpc/rpc.h>
#include <stdint.h>

#include <vector>

#include "server/access/db_server_caller.h"
#include "storage/vdb.h"

struct access_peer;
struct conn_buf;
struct metrics_call_record;

// The transport a call came over.
enum call_transport {
    CALL_IN_PROCESS,  // no connection (tests, fuzz targets)
    CALL_TCP,         // TCP in the clear
    CALL_TLS,         // TCP inside TLS (db_server_tls.h)
    CALL_LOCAL,       // the local socket, its peer known by the kernel's credentials
};

// Where a call comes from: its connection's socket, its transport and the
// access layer's record of its peer (db_server_access.h), which holds the
// verified identity, as the loop keeps them; fd -1, peer null and
// CALL_IN_PROCESS for calls made in-process.
struct call_origin {
    int fd;
    access_peer *peer;
    call_transport transport;
};

struct call_context {
    call_origin from;
    // Who makes the call (db_server_caller.h), as the access layer finds it
    // from the peer and the call's credential.
    access_owner owner;
    uint64_t conn;               // serial number of its connection (0: none)
    std::vector<int32_t> *made;  // IDs made over it are listed here, or null
    // The call layer's own: the call's transaction ID, its arguments past
    // the header, and where its reply goes.
    uint32_t xid;
    XDR args;
    conn_buf *out;
    // Where the call leaves the hold of the log sync that its reply must
    // wait for (db_server_hold.h), or null: such a call then syncs before
    // it returns. A call that leaves one leaves its measure in held_call,
    // to be counted when the reply goes.
    vdb_hold *hold;
    metrics_call_record *held_call;
};

// The context of the call being served, or the empty context.
call_context &call_ctx(void);

// Makes ctx the context of what runs until call_leave: the call layer's,
// and that of tests that play a call.
void call_enter(call_context *ctx);
void call_leave(void);

#endif  // VDB_SERVER_DB_SERVER_CONTEXT_H
