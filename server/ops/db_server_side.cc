// The side's epoll set and tick. Level-triggered, like the service loop:
// a connection that still has work stays ready and is served again at the
// next turn, so no side connection can keep the thread from the clients.
#include "server/ops/db_server_side.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "server/db_server_loop.h"

namespace {

constexpr int kSideEvents = 64;

int side_ep = -1;
int tick_fd = -1;
std::vector<void (*)(long long)> tickers;
side_watch tick_watch;

void side_serve(void) {
    struct epoll_event events[kSideEvents];
    int n = epoll_wait(side_ep, events, kSideEvents, 0);
    for (int i = 0; i < n; i++) {
        side_watch *w = static_cast<side_watch *>(events[i].data.ptr);
        w->ready(w, events[i].events);
    }
}

void tick_ready(side_watch *, uint32_t) {
    uint64_t expirations;
    if (read(tick_fd, &expirations, sizeof expirations) != sizeof expirations) return;
    long long now = side_now_ms();
    for (auto fn : tickers) fn(now);
}

}  // namespace

long long side_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int side_start(void) {
    if (side_ep >= 0) return 0;
    side_ep = epoll_create1(EPOLL_CLOEXEC);
    if (side_ep < 0) return errno;
    tick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    struct itimerspec every = {{1, 0}, {1, 0}};
    tick_watch.ready = tick_ready;
    if (tick_fd < 0 || timerfd_settime(tick_fd, 0, &every, nullptr) != 0 ||
        side_add(tick_fd, EPOLLIN, &tick_watch) != 0) {
        int err = errno;
        if (tick_fd >= 0) close(tick_fd);
        close(side_ep);
        side_ep = tick_fd = -1;
        return err;
    }
    if (loop_add_source(
            side_ep, [](void *) { side_serve(); }, nullptr) != 0) {
        close(tick_fd);
        close(side_ep);
        side_ep = tick_fd = -1;
        return EMFILE;
    }
    return 0;
}

int side_add(int fd, uint32_t events, side_watch *w) {
    struct epoll_event ev;
    ev.events = events;
    ev.data.ptr = w;
    return epoll_ctl(side_ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int side_mod(int fd, uint32_t events, side_watch *w) {
    struct epoll_event ev;
    ev.events = events;
    ev.data.ptr = w;
    return epoll_ctl(side_ep, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void side_del(int fd) {
    epoll_ctl(side_ep, EPOLL_CTL_DEL, fd, nullptr);
}

void side_on_tick(void (*fn)(long long now_ms)) {
    tickers.push_back(fn);
}
