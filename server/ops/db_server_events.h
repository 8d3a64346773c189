// The event log (--event-log): one line per event with an ISO 8601 UTC
// timestamp, for connections accepted and closed, handles reclaimed by the
// sweep and calls slower than --slow-call-ms. While no log is open the
// hooks cost one test of events_file (or of events_slow_ns) and nothing else.
#ifndef VDB_SERVER_DB_SERVER_EVENTS_H
#define VDB_SERVER_DB_SERVER_EVENTS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

extern FILE *events_file;        // null: no event log
extern uint64_t events_slow_ns;  // calls at least this slow are logged; 0: none
extern long events_slow_ms;      // --slow-call-ms, 100 unless given

// Opens the log: "-" is stderr, anything else a file appended to, made
// with mode 0640 when absent, never through a link and never one that
// another user owns or may write, or in a directory another user may
// write without the sticky bit (db_server_files.h). 0, or -1 with *why
// (nothing is open then). Sets events_slow_ns from events_slow_ms.
int events_open(const char *path, std::string *why);

// Opens the log's path again, as events_open does, and goes on in the new
// file, so that a rotation that renames the log loses no line (SIGHUP, and
// the admin socket's reopen). 0 (also with no log, or the log on stderr),
// or -1 with *why, the old file kept.
int events_reopen(std::string *why);

// Why the server's loop closed a connection.
enum conn_close_why {
    CLOSE_EOF,             // the client ended its stream
    CLOSE_RESET,           // the client reset or hung up
    CLOSE_SEND_FAILED,     // a reply could not be sent: the client has gone
    CLOSE_BAD_RECORD,      // a record over the bound, not a call, or no memory for it
    CLOSE_HELD_BOUND,      // it held the most while the held-bytes bound blocked everyone
    CLOSE_STOPPING,        // the loop ends
    CLOSE_TLS_FAILED,      // the TLS handshake or a TLS record failed
    CLOSE_TLS_TIMEOUT,     // the TLS handshake did not end within its deadline
    CLOSE_RECORD_TIMEOUT,  // a record it started did not complete within --record-timeout
    CLOSE_IDLE_TIMEOUT,    // it carried no call for --connection-idle-timeout
    CLOSE_PEER_GONE,       // the peer answered no keep-alive probe (--keepalive)
    CLOSE_BY_ADMIN,        // vdb admin end-connection
};

inline bool close_by_client(conn_close_why why) {
    return why == CLOSE_EOF || why == CLOSE_RESET || why == CLOSE_SEND_FAILED ||
           why == CLOSE_PEER_GONE;
}

// The peer of the connection on socket fd as ADDRESS:PORT, "local uid N"
// on the local socket, or "unknown", cut to size bytes with its NUL.
void events_peer_text(int fd, char *out, size_t size);

// The hooks; call only while events_file is set (the slow call while
// events_slow_ns is). peer is the connection's peer as it was at its
// acceptance (events_peer_text), so that a reset connection is named too.
void event_conn_accepted(const char *peer);
void event_conn_closed(const char *peer, conn_close_why why);
// env is the library handle of the environment the handle lives in, or null;
// its home comes from events_home_of.
void event_reclaimed(const char *kind, int32_t id, const void *env, long idle_s);
// The home of an environment handle, or null; null until the server sets it,
// so that the table's own tests need no library.
extern const char *(*events_home_of)(const void *env);
void event_slow_call(const char *procedure, int32_t id, uint64_t ns);
// A home's new state (db_server_home_state.h) and its reason.
void event_home_state(const char *home, const char *state, const char *reason);

#endif  // VDB_SERVER_DB_SERVER_EVENTS_H
