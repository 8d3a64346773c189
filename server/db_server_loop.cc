// The service loop over epoll. Every connection's state is one plain record;
// the bytes it holds are counted in held (through conn_account) so that the
// global bound is checked without walking the connections. Connections
// closed during a turn are freed only after it, since later events of the
// same turn may still name them.
#include "server/db_server_loop.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "server/access/db_server_access.h"
#include "server/db_server_call.h"
#include "server/db_server_hold.h"
#include "server/db_server_svc.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_metrics.h"
#include "storage/vdb.h"

const loop_limits loop_default_limits = {DB_SERVER_MAXREC, size_t{1} << 30, size_t{4} << 20, 2000,
                                         -1};

int loop_raise_fd_limit(void) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno;
    if (lim.rlim_cur == lim.rlim_max) return 0;
    lim.rlim_cur = lim.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : errno;
}

namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxEvents = 256;
// Connections taken per turn, so that a flood of new ones waits its turn.
constexpr int kAcceptBurst = 64;
constexpr int kAcceptRetryMs = 1000;
// The shared reply buffer keeps this much between turns; more, grown for a
// large reply, is given back.
constexpr size_t kRepliesKeep = 256 * 1024;
// How long a stop waits for the log syncs that replies wait for.
constexpr long long kDrainMs = 10000;

struct conn {
    int fd;
    uint32_t events;   // the interest registered with epoll
    bool eof;          // the peer sends no more: close once all is answered
    bool closed;       // freed at the end of the turn
    bool waiting;      // not read until the held bound allows
    size_t index;      // in loop_state::conns
    size_t accounted;  // what this connection adds to loop_state::held
    rec_assembler in;
    conn_buf unserved;  // read but not yet fed, from unserved_off
    size_t unserved_off;
    conn_buf out;  // replies not yet sent, from out_off
    size_t out_off;
    access_peer *peer;  // who is behind it (db_server_access.h)
    reply_hold hold;    // a reply waiting for a log sync, and its later calls
};

struct loop_state {
    const loop_limits *lim;
    int ep;
    std::vector<int> listen_fds;
    bool accept_paused;
    long long accept_retry_ms;
    std::vector<conn *> conns;
    std::vector<conn *> waiters;
    std::vector<conn *> closed;
    size_t held;
    long long stall_since_ms;  // -1: nobody waits
    size_t stall_held;
    conn_buf replies;             // the replies of the turn of the connection being served
    std::vector<conn *> holders;  // connections whose reply waits for a sync
    int sync_fd;                  // readable after each log sync
    long long drain_until_ms;     // stopping: -1 until the stop descriptor fired
    char input[kReadSize];
};

loop_state *L;
// One tag per listening socket: the socket of listen_tags[i] is
// L->listen_fds[i].
constexpr size_t kMaxListen = 64;
char listen_tags[kMaxListen], stop_tag;
char sync_tag;

struct loop_source {
    int fd;
    void (*ready)(void *arg);
    void *arg;
};
constexpr int kMaxSources = 4;
loop_source sources[kMaxSources];
int source_count;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

size_t unsent(const conn *c) {
    return c->out.len - c->out_off;
}

size_t unserved(const conn *c) {
    return c->unserved.len - c->unserved_off;
}

void conn_account(conn *c) {
    size_t now = c->closed ? 0 : rec_held(&c->in) + unserved(c) + unsent(c) + c->hold.reply.len;
    L->held = L->held - c->accounted + now;
    c->accounted = now;
}

// Registers the interest that c's state calls for: reading only while it
// may serve, writing only while replies wait.
void conn_watch(conn *c) {
    uint32_t want = 0;
    if (!c->eof && !c->waiting && unserved(c) == 0 && unsent(c) < L->lim->unsent_bound &&
        !hold_waits(&c->hold) && L->drain_until_ms < 0)
        want |= EPOLLIN;
    if (unsent(c) > 0) want |= EPOLLOUT;
    if (want == c->events) return;
    struct epoll_event ev;
    ev.events = want;
    ev.data.ptr = c;
    if (epoll_ctl(L->ep, EPOLL_CTL_MOD, c->fd, &ev) == 0) c->events = want;
}

void accept_pause(void) {
    for (size_t i = 0; i < L->listen_fds.size(); i++) {
        struct epoll_event ev;
        ev.events = 0;
        ev.data.ptr = &listen_tags[i];
        epoll_ctl(L->ep, EPOLL_CTL_MOD, L->listen_fds[i], &ev);
    }
    L->accept_paused = true;
    L->accept_retry_ms = now_ms() + kAcceptRetryMs;
}

void accept_resume(void) {
    if (!L->accept_paused) return;
    bool resumed = true;
    for (size_t i = 0; i < L->listen_fds.size(); i++) {
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.ptr = &listen_tags[i];
        if (epoll_ctl(L->ep, EPOLL_CTL_MOD, L->listen_fds[i], &ev) != 0) resumed = false;
    }
    if (resumed) L->accept_paused = false;
}

void conn_close(conn *c, conn_close_why why) {
    if (c->closed) return;
    c->closed = true;
    conn_account(c);
    metrics.conns_open--;
    metrics.conn_events[close_by_client(why) ? CONN_CLOSED_BY_CLIENT : CONN_CLOSED_BY_SERVER]++;
    if (events_file != nullptr) event_conn_closed(c->fd, why);
    close(c->fd);
    access_peer_close(c->peer);
    c->peer = nullptr;
    rec_reset(&c->in);
    buf_release(&c->unserved);
    buf_release(&c->out);
    if (c->waiting) L->waiters.erase(std::find(L->waiters.begin(), L->waiters.end(), c));
    if (hold_waits(&c->hold)) L->holders.erase(std::find(L->holders.begin(), L->holders.end(), c));
    hold_drop(&c->hold);
    conn *last = L->conns.back();
    L->conns[c->index] = last;
    last->index = c->index;
    L->conns.pop_back();
    L->closed.push_back(c);
    // A descriptor came free.
    accept_resume();
}

// Feeds bytes to c's assembler and serves every call they complete, the
// replies going to L->replies. Once c's replies reach the bound, the rest is
// kept in c->unserved. false: c must be closed.
bool conn_take(conn *c, const char *data, size_t len) {
    for (;;) {
        // The one gate on serving a connection's next call. A reply that
        // waits for a log sync closes it too, until that reply is appended:
        // later calls stay unserved, so replies leave in order while other
        // connections go on.
        if (unsent(c) + L->replies.len >= L->lim->unsent_bound || hold_waits(&c->hold))
            return buf_append(&c->unserved, data, len) == 0;
        const char *rec;
        size_t rec_len;
        rec_verdict verdict = rec_feed(&c->in, L->lim->max_record, &data, &len, &rec, &rec_len);
        if (verdict == REC_MORE) return true;
        if (verdict == REC_CLOSE) return false;
        access_peer_enter(c->peer);
        size_t start = L->replies.len;
        call_verdict served = call_serve(rec, rec_len, c->fd, &L->replies);
        access_peer_enter(nullptr);
        rec_reset(&c->in);
        if (served == CALL_CLOSE) return false;
        if (hold_take(&c->hold, &L->replies, start)) L->holders.push_back(c);
    }
}

// Serves what c read and left unserved because its replies filled up, once
// they have drained.
bool conn_take_unserved(conn *c) {
    if (unserved(c) == 0 || unsent(c) >= L->lim->unsent_bound || hold_waits(&c->hold)) return true;
    conn_buf held = c->unserved;
    size_t off = c->unserved_off;
    c->unserved = conn_buf{nullptr, 0, 0};
    c->unserved_off = 0;
    bool ok = conn_take(c, held.data + off, held.len - off);
    buf_release(&held);
    return ok;
}

// Sends the turn's replies after what c has unsent, with one send; keeps
// what the socket does not take. false: c must be closed.
bool conn_flush(conn *c) {
    conn_buf *replies = &L->replies;
    bool fresh = replies->len > 0 && unsent(c) == 0;
    if (!fresh && replies->len > 0) {
        int err = buf_append(&c->out, replies->data, replies->len);
        replies->len = 0;
        if (err != 0) return false;
    }
    const char *bytes = fresh ? replies->data : c->out.data + c->out_off;
    size_t n = fresh ? replies->len : unsent(c);
    ssize_t sent = n > 0 ? send(c->fd, bytes, n, MSG_NOSIGNAL) : 0;
    if (sent > 0) metrics.bytes_out += static_cast<uint64_t>(sent);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            replies->len = 0;
            return false;
        }
        sent = 0;
    }
    size_t done = static_cast<size_t>(sent);
    if (fresh) {
        int err = 0;
        if (done < n && replies->cap > kRepliesKeep) {
            // A large reply's buffer becomes the connection's, uncopied.
            buf_release(&c->out);
            c->out = *replies;
            c->out_off = done;
            *replies = conn_buf{nullptr, 0, 0};
            return true;
        }
        if (done < n) err = buf_append(&c->out, bytes + done, n - done);
        replies->len = 0;
        if (replies->cap > kRepliesKeep) buf_release(replies);
        return err == 0;
    }
    c->out_off += done;
    if (c->out_off == c->out.len) {
        buf_release(&c->out);
        c->out_off = 0;
    } else if (c->out_off > c->out.len / 2) {
        memmove(c->out.data, c->out.data + c->out_off, unsent(c));
        c->out.len -= c->out_off;
        c->out_off = 0;
    }
    return true;
}

// The end of c's turn: replies out, then close or watch. Replies that the
// socket took at once make room for the calls read behind them, which are
// served ahead of c's next wait; each round serves less than one read.
void conn_finish(conn *c, bool ok) {
    bool sent = conn_flush(c);
    while (ok && sent && unserved(c) > 0 && unsent(c) < L->lim->unsent_bound &&
           !hold_waits(&c->hold)) {
        ok = conn_take_unserved(c);
        sent = conn_flush(c);
    }
    if (!ok || !sent || (c->eof && unsent(c) == 0 && unserved(c) == 0 && !hold_waits(&c->hold))) {
        conn_close(c, !ok ? CLOSE_BAD_RECORD : !sent ? CLOSE_SEND_FAILED : CLOSE_EOF);
        return;
    }
    conn_account(c);
    conn_watch(c);
}

void conn_readable(conn *c) {
    if (L->held >= L->lim->held_bound) {
        c->waiting = true;
        L->waiters.push_back(c);
        conn_watch(c);
        return;
    }
    ssize_t got = recv(c->fd, L->input, sizeof L->input, 0);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) conn_close(c, CLOSE_RESET);
        return;
    }
    metrics.bytes_in += static_cast<uint64_t>(got);
    if (got == 0) {
        // At the end of input a partial record can never complete; what is
        // whole is served.
        c->eof = true;
        rec_reset(&c->in);
        conn_finish(c, true);
        return;
    }
    conn_finish(c, conn_take(c, L->input, static_cast<size_t>(got)));
}

void conn_writable(conn *c) {
    conn_finish(c, true);
}

void loop_accept(int listen_fd) {
    for (int i = 0; i < kAcceptBurst; i++) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the newcomer is closed at once rather than
            // left hanging in the backlog.
            if ((errno == EMFILE || errno == ENFILE) && access_refuse_without_fd(listen_fd))
                continue;
            // Out of memory, or of descriptors with no spare to give up: the
            // pending connection stays in the backlog, and the listener is
            // left alone until a close or the retry, so that its readiness
            // does not spin the loop.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_pause();
            return;
        }
        access_peer *peer = access_peer_open(fd);
        if (peer == nullptr) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conn *c = static_cast<conn *>(calloc(1, sizeof(conn)));
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (c == nullptr || epoll_ctl(L->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            metrics.conn_events[CONN_REFUSED]++;
            free(c);
            close(fd);
            access_peer_close(peer);
            accept_pause();
            return;
        }
        c->fd = fd;
        c->peer = peer;
        c->events = EPOLLIN;
        c->index = L->conns.size();
        L->conns.push_back(c);
        metrics.conn_events[CONN_ACCEPTED]++;
        metrics.conns_open++;
        if (events_file != nullptr) event_conn_accepted(fd);
    }
}

// Lets waiting connections read once the held bytes fall below the bound;
// closes the largest holder when the bound has blocked them for stall_ms
// without anything being released.
void loop_check_held(void) {
    if (L->waiters.empty()) {
        L->stall_since_ms = -1;
        return;
    }
    if (L->held < L->lim->held_bound) {
        std::vector<conn *> woken;
        woken.swap(L->waiters);
        for (conn *c : woken) {
            c->waiting = false;
            conn_watch(c);
        }
        L->stall_since_ms = -1;
        return;
    }
    long long now = now_ms();
    if (L->stall_since_ms < 0 || L->held < L->stall_held) {
        L->stall_since_ms = now;
        L->stall_held = L->held;
        return;
    }
    if (now - L->stall_since_ms < L->lim->stall_ms) return;
    conn *largest = nullptr;
    for (conn *c : L->conns)
        if (largest == nullptr || c->accounted > largest->accounted) largest = c;
    if (largest != nullptr) conn_close(largest, CLOSE_HELD_BOUND);
    L->stall_since_ms = now;
    L->stall_held = L->held;
}

// After a log sync: every reply that a sync has covered (or failed) joins
// its connection's output, and the calls read behind it are served.
void loop_release_holds(void) {
    uint64_t count;
    if (read(L->sync_fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
    metrics_take_syncs();
    std::vector<conn *> held;
    held.swap(L->holders);
    for (conn *c : held) {
        if (c->closed) continue;
        int ret = hold_release(&c->hold, &c->out);
        if (ret == EINPROGRESS) {
            L->holders.push_back(c);
            continue;
        }
        conn_finish(c, ret == 0);
    }
}

// The stop descriptor fired: nothing more is accepted or read, and the loop
// goes on only while replies wait for syncs, at most kDrainMs.
void loop_stop(void) {
    epoll_ctl(L->ep, EPOLL_CTL_DEL, L->lim->stop_fd, nullptr);
    for (int fd : L->listen_fds) epoll_ctl(L->ep, EPOLL_CTL_DEL, fd, nullptr);
    L->accept_paused = false;
    L->drain_until_ms = now_ms() + kDrainMs;
    for (conn *c : L->conns) conn_watch(c);
}

// How long the next wait may last: forever unless a stall, a paused accept
// or a stop is being timed.
int loop_timeout(void) {
    long long due = L->drain_until_ms;
    long long stall_due = L->stall_since_ms + L->lim->stall_ms;
    if (L->stall_since_ms >= 0 && (due < 0 || stall_due < due)) due = stall_due;
    if (L->accept_paused && (due < 0 || L->accept_retry_ms < due)) due = L->accept_retry_ms;
    if (due < 0) return -1;
    long long left = due - now_ms();
    return static_cast<int>(std::max(0LL, std::min(left, 60000LL)));
}

void loop_end_turn(void) {
    loop_check_held();
    if (L->accept_paused && now_ms() >= L->accept_retry_ms) accept_resume();
    for (conn *c : L->closed) free(c);
    L->closed.clear();
}

int loop_add(int fd, void *tag) {
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    return epoll_ctl(L->ep, EPOLL_CTL_ADD, fd, &ev);
}

int loop_run(void) {
    struct epoll_event events[kMaxEvents];
    for (;;) {
        int n = epoll_pwait(L->ep, events, kMaxEvents, loop_timeout(), server_hup_wait_mask());
        if (n < 0 && errno != EINTR) return -1;
        server_hup_if_asked();
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            uint32_t ev = events[i].events;
            if (tag == &stop_tag) {
                loop_stop();
                continue;
            }
            if (tag == &sync_tag) {
                loop_release_holds();
                continue;
            }
            char *t = static_cast<char *>(tag);
            if (t >= listen_tags && t < listen_tags + L->listen_fds.size()) {
                loop_accept(L->listen_fds[static_cast<size_t>(t - listen_tags)]);
                continue;
            }
            if (tag >= static_cast<void *>(sources) &&
                tag < static_cast<void *>(sources + source_count)) {
                const loop_source *src = static_cast<const loop_source *>(tag);
                src->ready(src->arg);
                continue;
            }
            conn *c = static_cast<conn *>(tag);
            if (c->closed) continue;
            if ((ev & (EPOLLERR | EPOLLHUP)) != 0 && (ev & EPOLLIN) == 0) {
                conn_close(c, CLOSE_RESET);
                continue;
            }
            if ((ev & EPOLLOUT) != 0) conn_writable(c);
            if ((ev & EPOLLIN) != 0 && !c->closed && (c->events & EPOLLIN) != 0) conn_readable(c);
        }
        loop_end_turn();
        if (L->drain_until_ms >= 0 && (L->holders.empty() || now_ms() >= L->drain_until_ms))
            return 0;
    }
}

}  // namespace

int loop_add_source(int fd, void (*ready)(void *arg), void *arg) {
    if (source_count == kMaxSources) return -1;
    sources[source_count++] = loop_source{fd, ready, arg};
    return 0;
}

size_t loop_held_bytes(void) {
    return L != nullptr ? L->held : 0;
}

int loop_serve(int listen_fd, const loop_limits *limits) {
    return loop_serve_all(&listen_fd, 1, limits);
}

int loop_serve_all(const int *listen_fds, size_t n, const loop_limits *limits) {
    if (n == 0 || n > kMaxListen) {
        errno = EINVAL;
        return -1;
    }
    loop_state *state = new loop_state();
    state->lim = limits;
    state->listen_fds.assign(listen_fds, listen_fds + n);
    state->stall_since_ms = -1;
    state->drain_until_ms = -1;
    state->ep = epoll_create1(EPOLL_CLOEXEC);
    state->sync_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    L = state;
    int result = -1;
    bool added = state->ep >= 0 && state->sync_fd >= 0 && loop_add(state->sync_fd, &sync_tag) == 0;
    for (size_t i = 0; added && i < n; i++) added = loop_add(listen_fds[i], &listen_tags[i]) == 0;
    for (int i = 0; added && i < source_count; i++)
        added = loop_add(sources[i].fd, &sources[i]) == 0;
    if (added && (limits->stop_fd < 0 || loop_add(limits->stop_fd, &stop_tag) == 0)) {
        // Calls that need a synced log leave a hold instead of waiting.
        vdb_sync_defer(state->sync_fd);
        result = loop_run();
    }
    int saved = errno;
    vdb_sync_defer(-1);
    while (!state->conns.empty()) conn_close(state->conns.back(), CLOSE_STOPPING);
    loop_end_turn();
    buf_release(&state->replies);
    if (state->ep >= 0) close(state->ep);
    if (state->sync_fd >= 0) close(state->sync_fd);
    delete state;
    L = nullptr;
    errno = saved;
    return result;
}
