// The RPC service: listening TCP sockets (db_server_listen.h) registered
// with the port mapper for program 351457 version 1, served by the service
// loop (db_server_loop.h), which hands each call to the dispatcher
// (db_server_dispatch.h).
#ifndef VDB_SERVER_DB_SERVER_SVC_H
#define VDB_SERVER_DB_SERVER_SVC_H

#include <rpc/rpc.h>

// Withdraws an old registration, opens the listening sockets, registers the
// program with the port mapper and serves until the process ends. Never
// returns. SIGTERM and SIGINT stop it: the replies that wait for log syncs
// go out first (a bounded wait), then server_on_stop runs when it is set,
// the registration is withdrawn, every environment and engine closed, and
// the process exits with 0; every other way out exits with 1.
[[noreturn]] void server_run(void);

// What a clean stop does once the held replies went out, ahead of the
// withdrawal of the registration (homes shared through etcd: their release
// to the standbys); null: nothing.
extern void (*server_on_stop)(void);

// Opens server_run's listening sockets ahead of it, on port (0: one the
// system chooses), for a server that tells its port elsewhere ahead of
// serving; server_run then serves on them. 0 with the port in *bound, or -1.
int server_listen(unsigned short port, unsigned short *bound);

#endif  // VDB_SERVER_DB_SERVER_SVC_H
