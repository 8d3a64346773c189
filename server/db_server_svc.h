// The RPC service: one listening TCP socket registered with the port mapper
// for program 351457 version 1, served by the service loop
// (db_server_loop.h), and the dispatcher that turns each call into one stub
// call.
#ifndef VDB_SERVER_DB_SERVER_SVC_H
#define VDB_SERVER_DB_SERVER_SVC_H

#include <rpc/rpc.h>

// The largest record the service assembles (64 MiB); it bounds every
// string, opaque and list of a call. A longer record closes its connection.
#define DB_SERVER_MAXREC (64 * 1024 * 1024)

// Withdraws an old registration, opens the listening socket, registers the
// program with the port mapper and serves until the process ends. Never
// returns: every way out exits with 1.
[[noreturn]] void server_run(void);

// A listening TCP socket on every address, on port (0: one the system
// chooses); the port in *bound. The descriptor, or -1 with errno set.
int server_listen(unsigned short port, unsigned short *bound);

// server_run on a socket that server_listen made before (a server that
// advertises its port elsewhere before it serves).
[[noreturn]] void server_run_on(int listen_fd, unsigned short port);

// Serves one call of program 351457 version 1 on the call layer's transport
// (db_server_conn.h): the null procedure, PROC_UNAVAIL for a number without
// a stub, GARBAGE_ARGS for undecodable arguments; otherwise the stub's reply
// (SYSTEM_ERR when it cannot be encoded), then the release of the arguments
// and one sweep of the handle table.
void server_dispatch(struct svc_req *req, SVCXPRT *transport);

#endif  // VDB_SERVER_DB_SERVER_SVC_H
