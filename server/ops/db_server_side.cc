// The side's tick. The set is level-triggered: a side connection that
// still has work stays ready and is served again at the next turn, so none
// can keep the thread from the clients.
#include "server/ops/db_server_side.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

int tick_fd = -1;
std::vector<void (*)(long long)> tickers;
loop_watch tick_watch;

void tick_ready(void *, uint32_t) {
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
    if (tick_fd >= 0) return 0;
    tick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    struct itimerspec every = {{1, 0}, {1, 0}};
    int err = tick_fd < 0 || timerfd_settime(tick_fd, 0, &every, nullptr) != 0
                  ? errno
                  : watch_add(&tick_watch, tick_fd, EPOLLIN, tick_ready, nullptr);
    if (err != 0 && tick_fd >= 0) {
        close(tick_fd);
        tick_fd = -1;
    }
    return err;
}

void side_on_tick(void (*fn)(long long now_ms)) {
    tickers.push_back(fn);
}
