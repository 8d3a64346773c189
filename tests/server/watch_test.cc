// The one epoll set: a watch removed during a turn gets none of that turn's
// events, a descriptor given to a new watch within the turn does not get the
// old one's, and a watch waits for what it was last changed to.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "server/db_server_watch.h"

namespace {

struct ready_fd {
    int fd = -1;
    loop_watch watch;
    int calls = 0;
    void (*then)(ready_fd *self) = nullptr;
};

void counted(void *obj, uint32_t) {
    ready_fd *r = static_cast<ready_fd *>(obj);
    r->calls++;
    if (r->then != nullptr) r->then(r);
}

// An eventfd that stays readable.
int readable_fd() {
    int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

struct three {
    ready_fd a, b, c;
};
three *t;

// Closes the other of a and b, if it is open, and gives its number to c.
void take_over(ready_fd *self) {
    ready_fd *other = self == &t->a ? &t->b : &t->a;
    if (other->fd < 0) return;
    int number = other->fd;
    watch_remove(&other->watch);
    close(other->fd);
    other->fd = -1;
    t->c.fd = readable_fd();
    EXPECT_EQ(number, t->c.fd) << "the lowest free number is the one just closed";
    EXPECT_EQ(0, watch_add(&t->c.watch, t->c.fd, EPOLLIN, counted, &t->c));
}

TEST(Watch, RemovedOrReusedDescriptorsGetNoStaleEventsOfTheTurn) {
    three fds;
    t = &fds;
    for (ready_fd *r : {&fds.a, &fds.b}) {
        r->fd = readable_fd();
        r->then = take_over;
        ASSERT_EQ(0, watch_add(&r->watch, r->fd, EPOLLIN, counted, r));
    }
    // Both are ready in the same turn; the first callback closes the other
    // and its number goes to c.
    ASSERT_EQ(2, watch_turn(1000));
    EXPECT_EQ(1, fds.a.calls + fds.b.calls) << "the closed one got its event of the turn";
    EXPECT_EQ(0, fds.c.calls) << "the new watch got the old descriptor's event";
    // The next turn serves the new watch and the survivor.
    ASSERT_EQ(2, watch_turn(1000));
    EXPECT_EQ(1, fds.c.calls);
    EXPECT_EQ(3, fds.a.calls + fds.b.calls + fds.c.calls);
    for (ready_fd *r : {&fds.a, &fds.b, &fds.c})
        if (r->fd >= 0) {
            watch_remove(&r->watch);
            close(r->fd);
        }
}

TEST(Watch, ChangedInterestIsWhatItWaitsFor) {
    ready_fd r;
    r.fd = readable_fd();
    ASSERT_EQ(0, watch_add(&r.watch, r.fd, 0, counted, &r));
    EXPECT_EQ(0, watch_turn(0)) << "waits for nothing";
    ASSERT_EQ(0, watch_change(&r.watch, EPOLLIN));
    EXPECT_EQ(1, watch_turn(0));
    EXPECT_EQ(1, r.calls);
    watch_remove(&r.watch);
    EXPECT_EQ(0, watch_turn(0)) << "removed";
    watch_remove(&r.watch);  // twice is nothing
    close(r.fd);
}

}  // namespace
