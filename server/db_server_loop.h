// The service loop: one thread, the process's one epoll set
// (level-triggered; db_server_watch.h), every connection's socket
// non-blocking with TCP_NODELAY. Whatever else is watched (the operators'
// side, the etcd helper's descriptors) is served in the same turns. Per
// turn it waits once, then gives each ready connection one read of at most
// 64 KiB, feeds it to the connection's record assembler and serves every
// call completed by it through call_serve (db_server_call.h), in order; the
// replies of the turn go out in one send. So calls pipelined on one connection are answered in
// order, and a long pipeline gets one read per turn like everyone else.
//
// Memory: a connection holds only what is in flight (a partly received
// record, read bytes not yet served, unsent replies) and gives each buffer
// back as soon as it empties; an idle one costs its record of about 150
// bytes and the kernel's share of the epoll set. A
// connection whose unsent replies reach unsent_bound is neither read nor
// served until they drain below it. The bytes held over all connections are
// bounded by held_bound: at the bound connections are not read; should it
// stay reached for stall_ms with connections waiting and nothing released,
// the connection holding the most is closed, so nobody waits forever.
//
// A reply that waits for a log sync shared by several calls (a synced
// commit, a database sync or close; db_server_hold.h) holds its
// connection's later calls in the connection's unserved bytes, exactly as
// a full output does (the gate in conn_take), and goes out in order once
// the loop's sync descriptor tells that a sync covered it, while other
// connections are served. The stop descriptor ends the loop once those
// replies are out (at most 10 s later); nothing more is accepted or read
// meanwhile.
//
// RPC-with-TLS (db_server_tls.h): a TCP connection whose probe the call
// layer answered sends that answer in the clear, then runs its handshake
// inside the loop, each step as far as the socket allows, while everyone
// else is served; one that has not finished within handshake_ms is closed.
// From then on its reads and writes go through its TLS session, with the
// same bounds. The local socket's connections are served as TCP ones are.
#ifndef VDB_SERVER_DB_SERVER_LOOP_H
#define VDB_SERVER_DB_SERVER_LOOP_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct loop_limits {
    size_t max_record;    // the largest record of a call
    size_t held_bound;    // bytes held over all connections
    size_t unsent_bound;  // unsent reply bytes of one connection
    int stall_ms;         // how long the held bound may block everyone
    int stop_fd;          // when readable the loop returns; -1: never
    int local_fd;         // the listening local socket (AF_UNIX); -1: none
    int handshake_ms;     // how long a TLS handshake may take
    // A record that has started must be whole within this many ms, or its
    // connection is closed (0: no deadline). The clock stops while the
    // server itself does not read the connection (the held bound, a full
    // output, a reply waiting for a sync).
    int record_timeout_ms;
    // A connection that carried no call for this many ms is closed (0:
    // never). Handles outlive it, as they outlive every connection.
    int idle_timeout_ms;
    // TCP keep-alive on every TCP connection: a peer that answers none of
    // three probes, sent from keepalive_s seconds of silence on, a third of
    // it apart, is taken for gone and its connection closed, within about
    // twice keepalive_s; so is one that leaves replies unacknowledged as
    // long (0: no keep-alive).
    int keepalive_s;
    // Runs ahead of every wait, on the serving thread (the service's
    // answer to a SIGHUP that came meanwhile); null: nothing.
    void (*before_wait)(void);
};

// The server's limits: records of 64 MiB, 1 GiB held, 4 MiB unsent, 2 s,
// TLS handshakes of 10 s, records whole within 30 s, keep-alive from 60 s
// of silence; no stop descriptor, no local socket, no idle timeout, nothing
// ahead of the waits.
extern const loop_limits loop_default_limits;

// Raises the soft limit on open descriptors to the hard limit, so that the
// number of connections is bounded only by what the administrator allows.
// 0, or errno of setrlimit (the limit unchanged).
int loop_raise_fd_limit(void);

// Hands out every held reply that no longer waits, as after a log sync: for
// what else a reply waits for (the consensus log, db_server_hold.h), when
// that changed. Serving thread; nothing when no loop runs.
void loop_release_waiting(void);

// The bytes held over all connections of the running loop (0 when none runs).
size_t loop_held_bytes(void);

struct access_peer;

// One client connection of the running loop as the admin socket shows it:
// the access layer's record of it (db_server_access.h: its number and
// identity), its peer as accepted, when, and the calls and bytes it
// carried.
struct loop_conn_view {
    const access_peer *peer;
    const char *peer_text;
    time_t accepted_at;
    uint64_t calls, bytes_in, bytes_out;
};
// Calls fn for each open connection of the running loop, in no order; a
// walk over all of them, for the admin socket only.
void loop_each_conn(void (*fn)(const loop_conn_view *view, void *arg), void *arg);
// Closes the connection of peer at once, as the server closes one (its
// replies not yet sent dropped; with --end-on-disconnect its transactions
// and cursors ended). 0, or ENOENT when no open connection has it.
int loop_end_conn(const access_peer *peer);

// Serves the connections of listen_fd, a listening TCP socket, until stop_fd
// becomes readable (returns 0) or the epoll set fails (returns -1 with
// errno set). When accept runs out of descriptors, the newcomer is taken with
// the spare descriptor and closed at once (db_server_access.h), and the
// connections already open go on being served; when memory runs out,
// accepting resumes after a close or a second. Each accepted connection
// gets its access_peer, current during its calls.
int loop_serve(int listen_fd, const loop_limits *limits);
// As loop_serve, over n listening sockets (1 to 64); -1 with EINVAL for
// another n.
int loop_serve_all(const int *listen_fds, size_t n, const loop_limits *limits);

#endif  // VDB_SERVER_DB_SERVER_LOOP_H
