// One way to watch a descriptor, in the manner of Redis's file events: a
// watch names its descriptor, what it waits for, and a callback with its
// object. The process has one epoll set (level-triggered), made at the first
// watch; the service loop (db_server_loop.h) waits on it and runs the
// callback of every ready watch on the serving thread. RPC connections,
// listening sockets, the sync and stop descriptors, the etcd helper's
// descriptors, the metrics endpoint, the admin socket and timers (timerfds)
// are all watches.
//
// The set finds a ready watch by its descriptor, never through the pointer
// that epoll hands back: a watch removed during a turn (a connection closed
// by an earlier event of the same turn) gets none of that turn's later
// events, so its object may go at once. Serving thread only.
#ifndef VDB_SERVER_DB_SERVER_WATCH_H
#define VDB_SERVER_DB_SERVER_WATCH_H

#include <signal.h>
#include <stdint.h>

struct loop_watch {
    int fd;
    uint32_t events;  // what it waits for (EPOLLIN, EPOLLOUT), as registered
    void (*ready)(void *obj, uint32_t events);
    void *obj;
};

// Fills in w and starts watching its descriptor for events. 0, or errno
// (w is not watched).
int watch_add(loop_watch *w, int fd, uint32_t events, void (*ready)(void *obj, uint32_t events),
              void *obj);
// Waits for events instead; nothing when they are what w waits for already.
// 0, or errno (w waits for what it did).
int watch_change(loop_watch *w, uint32_t events);
// Stops watching w's descriptor, ahead of its close; nothing for a watch
// that is not watched.
void watch_remove(loop_watch *w);

// Waits at most timeout_ms (-1: until an event) and runs the callback of
// every watch that is ready. The number of events, or -1 with errno when
// the set fails (EINTR is not a failure: 0).
int watch_turn(int timeout_ms);

// The signal mask in force during watch_turn's wait (null, the default:
// the thread's own), for a signal that is blocked everywhere else and so
// always wakes the wait (SIGHUP, db_server_svc.h).
void watch_wait_mask(const sigset_t *mask);

#endif  // VDB_SERVER_DB_SERVER_WATCH_H
