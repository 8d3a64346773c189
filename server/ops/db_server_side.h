// The operators' side of the server: the metrics endpoint, the admin socket
// and their connections are watches of the one epoll set
// (db_server_watch.h), served on the serving thread in the loop's turns. So
// whatever the side reads (counters, the handle table's counts, the homes)
// it reads without locks, and what it does per readiness is bounded: one
// read or one write of one connection. A tick every second (a timerfd
// watch) drives the side's timeouts and the call-rate window.
#ifndef VDB_SERVER_DB_SERVER_SIDE_H
#define VDB_SERVER_DB_SERVER_SIDE_H

#include <stddef.h>
#include <stdint.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "server/db_server_watch.h"

// Starts the tick. 0, or errno. Calling it again does nothing.
int side_start(void);
// fn runs at every tick, with the monotonic time in milliseconds.
void side_on_tick(void (*fn)(long long now_ms));
long long side_now_ms(void);

// Accepts what waits on listen_fd (16 at most per call), each connection
// into a new T (with members watch and fd) watched for input by ready with
// the T as its object, kept in *list and handed to taken; past max
// connections a new one is closed at once.
template <typename T>
void side_accept(int listen_fd, std::vector<T *> *list, size_t max, void (*ready)(void *, uint32_t),
                 void (*taken)(T *)) {
    for (int i = 0; i < 16; i++) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        T *c = list->size() < max ? new (std::nothrow) T() : nullptr;
        if (c != nullptr) c->fd = fd;
        if (c == nullptr || watch_add(&c->watch, fd, EPOLLIN, ready, c) != 0) {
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
