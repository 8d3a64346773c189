// The RPC service: listening TCP sockets (db_server_listen.h) registered
// with the port mapper for program 351457 version 1, served by the service
// loop (db_server_loop.h), which hands each call to the dispatcher
// (db_server_dispatch.h).
#ifndef VDB_SERVER_DB_SERVER_SVC_H
#define VDB_SERVER_DB_SERVER_SVC_H

#include <rpc/rpc.h>

// Withdraws an old registration, opens the listening sockets, registers the
// program with the port mapper and serves until the process ends. Never
// returns. Once registered it tells the service manager READY=1
// (db_server_notify.h). SIGTERM and SIGINT stop it: the replies that wait
// for log syncs go out first (a bounded wait), the service manager is told
// STOPPING=1, then server_on_stop runs when it is set,
// the registration is withdrawn, every environment and engine closed, and
// the process exits with 0; every other way out exits with 1.
[[noreturn]] void server_run(void);

// --record-timeout, --connection-idle-timeout and --keepalive, in seconds,
// for the loop's limits (db_server_loop.h): 30, 0 for none, and 60.
extern int server_record_timeout_s;
extern int server_idle_timeout_s;
extern int server_keepalive_s;

// What a clean stop does once the held replies went out, ahead of the
// withdrawal of the registration (homes shared through etcd: their release
// to the standbys); null: nothing.
extern void (*server_on_stop)(void);

// The TCP port that --port fixes; 0: one the system chooses at each start.
extern unsigned short server_port;

// Opens server_run's listening sockets ahead of it, on port (0: one the
// system chooses), for a server that tells its port elsewhere ahead of
// serving; server_run then serves on them. 0 with the port in *bound, or -1.
int server_listen(unsigned short port, unsigned short *bound);

// Start-up, ahead of the homes' recovery: opens the local socket (--local)
// and, when tcp and --port fixes one, the TCP sockets on server_port, so
// that a path or a port that cannot be had ends start-up before recovery;
// server_run serves on them. 0, or 1 after a message on stderr.
int server_open_early(bool tcp);

// SIGHUP never ends the server: server_hup_catch (start-up, ahead of the
// homes' recovery) installs its handler, and server_hup_if_asked, which the
// loop runs ahead of every wait (its limits' before_wait), rereads the access
// rules (when there is a rules file) and the TLS certificate files (when TLS
// is on; db_server_tls.h) and reopens the event log once a
// SIGHUP came since its last call, so that a rotation's rename and HUP lose
// no line. A log that cannot be reopened stays where it was, with a
// message on stderr.
void server_hup_catch(void);
void server_hup_if_asked(void);
// server_hup_catch blocks SIGHUP in the calling thread, and so in every
// thread started after it, and unblocks it during the loop's wait
// (watch_wait_mask): the wait always wakes for it, whichever thread the
// system would have picked.

#endif  // VDB_SERVER_DB_SERVER_SVC_H
