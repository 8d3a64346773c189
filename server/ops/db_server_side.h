// The operators' side of the server: a second epoll set for the metrics
// endpoint, the admin socket and their connections, which the service loop
// watches beside its own and serves on its own thread between turns
// (a source of the loop, loop_add_source). So whatever the side reads (counters, the handle
// table's counts, the homes) it reads without locks, and what it does per
// readiness is bounded: one read or one write of one connection. A tick
// every second drives the side's timeouts and the call-rate window.
#ifndef VDB_SERVER_DB_SERVER_SIDE_H
#define VDB_SERVER_DB_SERVER_SIDE_H

#include <stddef.h>
#include <stdint.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

// One watched descriptor; ready gets the epoll events that came.
struct side_watch {
    void (*ready)(side_watch *w, uint32_t events);
};

// Makes the set and its tick and hands them to the service loop. 0, or errno.
// Calling it again does nothing.
int side_start(void);
// Watches fd for events with w; 0 or errno.
int side_add(int fd, uint32_t events, side_watch *w);
int side_mod(int fd, uint32_t events, side_watch *w);
// Stops watching fd (ahead of its close).
void side_del(int fd);
// fn runs at every tick, with the monotonic time in milliseconds.
void side_on_tick(void (*fn)(long long now_ms));
long long side_now_ms(void);

// Accepts what waits on listen_fd (16 at most per call), each connection
// into a new T (with members watch and fd) watched for input by ready,
// kept in *list and handed to taken; past max connections a new one is
// closed at once.
template <typename T>
void side_accept(int listen_fd, std::vector<T *> *list, size_t max,
                 void (*ready)(side_watch *, uint32_t), void (*taken)(T *)) {
    for (int i = 0; i < 16; i++) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        T *c = list->size() < max ? new (std::nothrow) T() : nullptr;
        if (c != nullptr) {
            c->watch.ready = ready;
            c->fd = fd;
        }
        if (c == nullptr || side_add(fd, EPOLLIN, &c->watch) != 0) {
            delete c;
            close(fd);
            continue;
        }
        list->push_back(c);
        taken(c);
    }
}

// Takes item out of an unordered list of connections: the last takes its place.
template <typename T>
void side_forget(std::vector<T *> *list, T *item) {
    for (size_t i = 0; i < list->size(); i++)
        if ((*list)[i] == item) {
            (*list)[i] = list->back();
            list->pop_back();
            return;
        }
}

#endif  // VDB_SERVER_DB_SERVER_SIDE_H
