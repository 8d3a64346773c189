// The one epoll set and its watches by descriptor (db_server_watch.h).
#include "server/db_server_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int kMaxEvents = 256;

int ep = -1;
// The watch of each descriptor, null where none: how a ready descriptor
// finds its callback, and why a watch removed in a turn gets no more of it.
std::vector<loop_watch *> by_fd;
// The turn in which each descriptor's watch was added: a descriptor closed
// and given to a new watch within a turn (a connection closed, another
// accepted) must not get the old one's events of that turn.
std::vector<uint64_t> added_in;
uint64_t turn = 1;
const sigset_t *wait_mask = nullptr;

int set_open(void) {
    if (ep >= 0) return 0;
    ep = epoll_create1(EPOLL_CLOEXEC);
    return ep >= 0 ? 0 : errno;
}

}  // namespace

int watch_add(loop_watch *w, int fd, uint32_t events, void (*ready)(void *obj, uint32_t events),
              void *obj) {
    *w = loop_watch{fd, events, ready, obj};
    if (fd < 0) return EBADF;
    int err = set_open();
    if (err != 0) return err;
    size_t at = static_cast<size_t>(fd);
    try {
        if (at >= by_fd.size()) {
            by_fd.resize(at + 1, nullptr);
            added_in.resize(at + 1, 0);
        }
    } catch (...) {
        return ENOMEM;
    }
    struct epoll_event ev;
    ev.events = events;
    ev.data.fd = fd;
    // A descriptor still listed here was closed without its watch's
    // removal and given out again: epoll forgot it with its close, and the
    // new watch takes its place.
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
    by_fd[at] = w;
    added_in[at] = turn;
    return 0;
}

int watch_change(loop_watch *w, uint32_t events) {
    if (events == w->events) return 0;
    struct epoll_event ev;
    ev.events = events;
    ev.data.fd = w->fd;
    if (epoll_ctl(ep, EPOLL_CTL_MOD, w->fd, &ev) != 0) return errno;
    w->events = events;
    return 0;
}

void watch_remove(loop_watch *w) {
    size_t at = static_cast<size_t>(w->fd);
    if (w->fd < 0 || at >= by_fd.size() || by_fd[at] != w) return;
    epoll_ctl(ep, EPOLL_CTL_DEL, w->fd, nullptr);
    by_fd[at] = nullptr;
}

int watch_turn(int timeout_ms) {
    int err = set_open();
    if (err != 0) {
        errno = err;
        return -1;
    }
    struct epoll_event events[kMaxEvents];
    int n = epoll_pwait(ep, events, kMaxEvents, timeout_ms, wait_mask);
    if (n < 0) return errno == EINTR ? 0 : -1;
    uint64_t this_turn = ++turn;
    for (int i = 0; i < n; i++) {
        size_t at = static_cast<size_t>(events[i].data.fd);
        loop_watch *w = at < by_fd.size() ? by_fd[at] : nullptr;
        if (w != nullptr && added_in[at] < this_turn) w->ready(w->obj, events[i].events);
    }
    return n;
}

void watch_wait_mask(const sigset_t *mask) {
    wait_mask = mask;
}
