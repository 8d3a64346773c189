// The dispatcher: turns each call of program 351457 version 1 into one stub
// call, through the procedure table.
#ifndef VDB_SERVER_DB_SERVER_DISPATCH_H
#define VDB_SERVER_DB_SERVER_DISPATCH_H

#include <rpc/rpc.h>
#include <stdint.h>

// Serves one call of program 351457 version 1 on the call layer's transport
// (db_server_call.h): the null procedure, PROC_UNAVAIL for a number without
// a stub, GARBAGE_ARGS for undecodable arguments; otherwise the stub's reply
// (SYSTEM_ERR when it cannot be encoded), then the release of the arguments
// and one sweep of the handle table.
void server_dispatch(struct svc_req *req, SVCXPRT *transport);

// Runs ahead of every call's stub with the call's start (the monotonic
// clock in ns, read once per call for the metrics anyway); null: nothing.
// The cluster judges its lease's deadline here, and a member of replicated
// homes its leader lease, so that no call is served for a home past it,
// whatever the loop has yet to learn.
extern void (*server_before_call)(uint64_t now_ns);

#endif  // VDB_SERVER_DB_SERVER_DISPATCH_H
