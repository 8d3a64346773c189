// The service loop over epoll. Every connection's state is one plain record;
// the bytes it holds are counted in held (through conn_account) so that the
// global bound is checked without walking the connections. Connections
// closed during a turn are freed only after it, since the code that closed
// one may still read it on its way out.
//
// The replies of a turn wait for its end: every connection served in the
// turn keeps its replies in the turn's one buffer, the library's log
// buffers are written to their files once (vdb_log_flush), and only then do
// the replies leave, so that no reply leaves before its call's writes are in
// the log and the puts of many connections share one write.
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
#include "server/db_server_watch.h"
#include "server/ops/db_server_events.h"
#include "server/ops/db_server_metrics.h"
#include "server/tls/db_server_tls.h"
#include "storage/vdb.h"

const loop_limits loop_default_limits = {
    DB_SERVER_MAXREC, size_t{1} << 30, size_t{4} << 20, 2000, -1, -1, 10000, 30000, 0, 60, nullptr};

int loop_raise_fd_limit(void) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno;
    if (lim.rlim_cur == lim.rlim_max) return 0;
    lim.rlim_cur = lim.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : errno;
}

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Connections taken per turn, so that a flood of new ones waits its turn.
constexpr int kAcceptBurst = 64;
constexpr int kAcceptRetryMs = 1000;
// The shared reply buffer keeps this much between turns; more, grown for a
// large reply, is given back.
constexpr size_t kRepliesKeep = 256 * 1024;
// How long a stop waits for the log syncs that replies wait for.
constexpr long long kDrainMs = 10000;

struct loop_state;
struct conn;

// A connection's place in one list of deadlines (deadline_list).
struct conn_deadline {
    conn *prev;
    conn *next;
    long long due_ms;
    bool on;
};

// Where a TCP connection stands with TLS. A local one is always TLS_PLAIN.
enum conn_tls {
    TLS_PLAIN,      // in the clear
    TLS_STARTING,   // the probe is answered: once that answer is out, the handshake
    TLS_HANDSHAKE,  // the handshake runs, until its deadline
    TLS_ON,         // every byte is a TLS record
};

struct conn {
    loop_state *loop;
    int fd;
    loop_watch watch;  // its socket, and the interest registered for it
    bool eof;          // the peer sends no more: close once all is answered
    bool closed;       // freed at the end of the turn
    bool waiting;      // not read until the held bound allows
    bool waiting_big;  // among the largest holders while it waits
    size_t index;      // in loop_state::conns
    size_t accounted;  // what this connection adds to loop_state::held
    rec_assembler in;
    conn_buf unserved;  // read but not yet fed, from unserved_off
    size_t unserved_off;
    conn_buf out;  // replies not yet sent, from out_off
    size_t out_off;
    call_origin from;  // its socket and who is behind it, for its calls' context
    reply_hold hold;   // a reply waiting for a log sync, and its later calls
    conn_tls tls_state;
    tls_conn *tls;                // from TLS_HANDSHAKE on
    uint32_t tls_wants;           // the socket event the session waits for (0: none)
    bool called;                  // a call was served since its last idle deadline was set
    conn_deadline handshake_due;  // TLS_HANDSHAKE: when it is closed
    conn_deadline record_due;     // while a record has started: when it must be whole
    conn_deadline idle_due;       // with an idle timeout: when it is idle
    // What the admin socket shows of it (loop_each_conn).
    char peer[48];  // as it was at its acceptance, so that a reset one is named
    time_t accepted_at;
    uint64_t calls, bytes_in, bytes_out;
    // Its part of the turn: its replies in loop_state::replies, from
    // turn_from on, turn_len bytes; whether it is in loop_state::ending,
    // and whether its turn went well so far.
    size_t turn_from, turn_len;
    bool ending, ending_ok;
    // Its output holds a reply of this turn whose call left a log write
    // (parked there, conn_turn_park): should the turn's log write fail,
    // the connection is closed, since that reply can no longer be told apart.
    bool parked_wrote;
};

// The connections that have a deadline of one kind, soonest first. Every
// deadline of a list is set as now plus the same timeout, so putting a
// connection at the back keeps the order, and each step costs the same
// however many connections there are.
struct deadline_list {
    conn_deadline conn::*link;
    conn *head;
    conn *tail;
};

void deadline_drop(deadline_list *l, conn *c) {
    conn_deadline &d = c->*(l->link);
    if (!d.on) return;
    (d.prev != nullptr ? (d.prev->*(l->link)).next : l->head) = d.next;
    (d.next != nullptr ? (d.next->*(l->link)).prev : l->tail) = d.prev;
    d = conn_deadline{nullptr, nullptr, 0, false};
}

void deadline_push(deadline_list *l, conn *c, long long due_ms) {
    deadline_drop(l, c);
    conn_deadline &d = c->*(l->link);
    d = conn_deadline{l->tail, nullptr, due_ms, true};
    (l->tail != nullptr ? (l->tail->*(l->link)).next : l->head) = c;
    l->tail = c;
}

// The list's first connection when its deadline is past at now, else null.
conn *deadline_due(const deadline_list *l, long long now) {
    return l->head != nullptr && (l->head->*(l->link)).due_ms <= now ? l->head : nullptr;
}

// One listening socket of the loop.
struct listener {
    loop_state *loop;
    loop_watch watch;
    call_transport transport;  // of the connections it accepts: CALL_TCP or CALL_LOCAL
};

struct loop_state {
    const loop_limits *lim;
    std::vector<listener> listeners;  // sized once: the watches must not move
    bool accept_paused;
    long long accept_retry_ms;
    std::vector<conn *> conns;
    std::vector<conn *> waiters;      // not read until the held bytes fall below the bound
    std::vector<conn *> big_waiters;  // holding much: not read until below the bound's last eighth
    std::vector<conn *> closed;
    size_t held;
    long long stall_since_ms;  // -1: nobody waits
    size_t stall_held;
    conn_buf replies;            // the replies of the turn, each connection's in one piece
    std::vector<conn *> ending;  // the connections served in this turn, to be finished
    // The replies of this turn whose calls left log writes: where each
    // starts in replies, and how many log writes of the turn had succeeded
    // when it was served. A reply is covered by any later one.
    std::vector<std::pair<size_t, uint64_t>> wrote;
    uint64_t log_flushes;         // log writes (vdb_log_flush) of this turn that succeeded
    int log_error;                // the first that failed (0: none), its status
    std::vector<conn *> holders;  // connections whose reply waits for a sync
    int sync_fd;                  // readable after each log sync
    loop_watch sync_watch, stop_watch;
    long long drain_until_ms;  // stopping: -1 until the stop descriptor fired
    deadline_list handshakes;  // connections in TLS_HANDSHAKE
    deadline_list records;     // connections with a record started
    deadline_list idle;        // every connection, with an idle timeout
    char input[kReadSize];
};

constexpr size_t kMaxListen = 64;
// The running loop, for loop_held_bytes alone; everything else is handed
// its loop.
loop_state *running;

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

// What a connection holds that makes it one of the largest holders: a 64th
// of the bound (16 MiB of 1 GiB).
size_t big_holding(const loop_state *L) {
    return L->lim->held_bound / 64;
}

// Whether c may read now. Below the bound's last eighth everyone may; in
// it, only connections that hold less than big_holding, so that small
// calls that are complete go on being served while the largest holders
// wait; at the bound nobody.
bool conn_may_read(const conn *c) {
    const loop_state *L = c->loop;
    size_t bound = L->lim->held_bound;
    if (L->held < bound - bound / 8) return true;
    return L->held < bound && c->accounted < big_holding(L);
}

void conn_account(conn *c) {
    loop_state *L = c->loop;
    size_t now = c->closed ? 0 : rec_held(&c->in) + unserved(c) + unsent(c) + c->hold.reply.len;
    L->held = L->held - c->accounted + now;
    c->accounted = now;
}

// Registers the interest that c's state calls for: reading only while it
// may serve, writing only while replies wait.
void conn_watch(conn *c) {
    loop_state *L = c->loop;
    uint32_t want = 0;
    if (!c->eof && !c->waiting && unserved(c) == 0 && unsent(c) < L->lim->unsent_bound &&
        !hold_waits(&c->hold) && L->drain_until_ms < 0 && c->tls_state != TLS_STARTING)
        want |= EPOLLIN;
    if (unsent(c) > 0) want |= EPOLLOUT;
    // A handshake waits for what its session asks, and a session that must
    // write ahead of a read gets the writable socket it needs.
    if (c->tls_state == TLS_HANDSHAKE) want = c->tls_wants;
    if (c->tls_state == TLS_ON) want |= c->tls_wants;
    (void)watch_change(&c->watch, want);
}

void accept_pause(loop_state *L) {
    for (listener &l : L->listeners) (void)watch_change(&l.watch, 0);
    L->accept_paused = true;
    L->accept_retry_ms = now_ms() + kAcceptRetryMs;
}

void accept_resume(loop_state *L) {
    if (!L->accept_paused) return;
    bool resumed = true;
    for (listener &l : L->listeners)
        if (watch_change(&l.watch, EPOLLIN) != 0) resumed = false;
    if (resumed) L->accept_paused = false;
}

void conn_close(conn *c, conn_close_why why) {
    loop_state *L = c->loop;
    if (c->closed) return;
    c->closed = true;
    conn_account(c);
    metrics.conns_open--;
    metrics.conn_events[close_by_client(why) ? CONN_CLOSED_BY_CLIENT : CONN_CLOSED_BY_SERVER]++;
    if (events_file != nullptr) event_conn_closed(c->peer, why);
    watch_remove(&c->watch);
    tls_conn_free(c->tls);
    c->tls = nullptr;
    close(c->fd);
    access_peer_close(c->from.peer);
    c->from.peer = nullptr;
    rec_reset(&c->in);
    buf_release(&c->unserved);
    buf_release(&c->out);
    if (c->waiting) {
        std::vector<conn *> &list = c->waiting_big ? L->big_waiters : L->waiters;
        list.erase(std::find(list.begin(), list.end(), c));
    }
    if (hold_waits(&c->hold)) L->holders.erase(std::find(L->holders.begin(), L->holders.end(), c));
    hold_drop(&c->hold);
    deadline_drop(&L->handshakes, c);
    deadline_drop(&L->records, c);
    deadline_drop(&L->idle, c);
    conn *last = L->conns.back();
    L->conns[c->index] = last;
    last->index = c->index;
    L->conns.pop_back();
    L->closed.push_back(c);
    // A descriptor came free.
    accept_resume(L);
}

// Moves c's part of the turn's replies to its output, which leaves after
// the turn's log write all the same; ahead of anything else appended there,
// so that replies keep their order. false: out of memory, c must be closed.
bool conn_turn_park(conn *c) {
    loop_state *L = c->loop;
    if (c->turn_len == 0) return true;
    if (buf_append(&c->out, L->replies.data + c->turn_from, c->turn_len) != 0) return false;
    for (const auto &w : L->wrote)
        if (w.first >= c->turn_from && w.first < c->turn_from + c->turn_len) c->parked_wrote = true;
    c->turn_len = 0;
    return true;
}

// Makes c's part of the turn's replies the end of the buffer, where its next
// replies go (a part that other connections' replies have followed is
// parked first). false: out of memory, c must be closed.
bool conn_turn_open(conn *c) {
    loop_state *L = c->loop;
    if (c->turn_from + c->turn_len != L->replies.len && !conn_turn_park(c)) return false;
    if (c->turn_len == 0) c->turn_from = L->replies.len;
    return true;
}

// Feeds bytes to c's assembler and serves every call they complete, the
// replies going to its part of L->replies. Once c's replies reach the bound, the rest is
// kept in c->unserved. false: c must be closed.
bool conn_take(conn *c, const char *data, size_t len) {
    loop_state *L = c->loop;
    if (!conn_turn_open(c)) return false;
    for (;;) {
        // The one gate on serving a connection's next call. A reply that
        // waits for a log sync closes it too, until that reply is appended:
        // later calls stay unserved, so replies leave in order while other
        // connections go on.
        if (unsent(c) + c->turn_len >= L->lim->unsent_bound || hold_waits(&c->hold))
            return buf_append(&c->unserved, data, len) == 0;
        // After the probe the client waits for its answer before the
        // handshake: plaintext behind the probe is no RPC-with-TLS client.
        if (c->tls_state == TLS_STARTING) return len == 0;
        const char *rec;
        size_t rec_len;
        rec_verdict verdict = rec_feed(&c->in, L->lim->max_record, &data, &len, &rec, &rec_len);
        if (verdict == REC_MORE) return true;
        if (verdict == REC_CLOSE) return false;
        size_t start = L->replies.len;
        call_held left;
        uint64_t writes = vdb_log_writes();
        call_verdict served = call_serve(rec, rec_len, &c->from, &L->replies, &left);
        rec_reset(&c->in);
        c->called = true;
        c->calls++;
        if (hold_take(&c->hold, &left, &L->replies, start)) L->holders.push_back(c);
        if (vdb_log_writes() != writes && L->replies.len > start)
            L->wrote.emplace_back(start, L->log_flushes);
        c->turn_len = L->replies.len - c->turn_from;
        if (served == CALL_CLOSE) return false;
        if (served == CALL_START_TLS) c->tls_state = TLS_STARTING;
    }
}

// Serves what c read and left unserved because its replies filled up, once
// they have drained.
bool conn_take_unserved(conn *c) {
    loop_state *L = c->loop;
    if (unserved(c) == 0 || unsent(c) >= L->lim->unsent_bound || hold_waits(&c->hold)) return true;
    conn_buf held = c->unserved;
    size_t off = c->unserved_off;
    c->unserved = conn_buf{nullptr, 0, 0};
    c->unserved_off = 0;
    bool ok = conn_take(c, held.data + off, held.len - off);
    buf_release(&held);
    return ok;
}

// Sends bytes as send does, through c's TLS session once it is on: a
// session that must read first counts as a full socket.
ssize_t conn_send(conn *c, const char *bytes, size_t n) {
    if (c->tls_state != TLS_ON) return send(c->fd, bytes, n, MSG_NOSIGNAL);
    size_t sent = 0;
    tls_step step = tls_conn_write(c->tls, bytes, n, &sent);
    c->tls_wants &= ~static_cast<uint32_t>(EPOLLOUT);
    if (step == TLS_DONE) return static_cast<ssize_t>(sent);
    errno = step == TLS_FAILED ? EPROTO : EAGAIN;
    return -1;
}

// Writes the log buffers that hold writes of this turn's calls to their
// files (until one of this turn's log writes has failed).
void loop_log_flush(loop_state *L) {
    if (L->log_error != 0) return;
    int err = vdb_log_flush();
    if (err == 0)
        ++L->log_flushes;
    else
        L->log_error = err;
}

// After a failed log write: each reply in c's part whose call left a write
// that no earlier log write of the turn covered answers the failure's
// status instead of its own (the engine is failed, so its home's later
// calls answer VDB_RUNRECOVERY).
void conn_turn_failed(conn *c) {
    loop_state *L = c->loop;
    for (const auto &w : L->wrote) {
        if (w.first < c->turn_from || w.first >= c->turn_from + c->turn_len) continue;
        if (w.second < L->log_flushes) continue;
        // One record (one fragment) per reply: its mark tells its length.
        const unsigned char *mark =
            reinterpret_cast<const unsigned char *>(L->replies.data + w.first);
        size_t len = 4 + ((size_t{mark[0] & 0x7fu} << 24) | (size_t{mark[1]} << 16) |
                          (size_t{mark[2]} << 8) | mark[3]);
        reply_record_set_status(L->replies.data + w.first, len, L->log_error);
    }
}

// Sends c's part of the turn's replies after what c has unsent, with one
// send, once the log holds the writes of every call served so far; keeps
// what the socket does not take. false: c must be closed (the send failed,
// or the log write failed and c's output holds a reply it may have made
// wrong, parked there earlier in the turn).
bool conn_flush(conn *c) {
    loop_state *L = c->loop;
    loop_log_flush(L);
    if (L->log_error != 0) {
        if (c->parked_wrote) return false;
        conn_turn_failed(c);
    }
    c->parked_wrote = false;
    conn_buf *replies = &L->replies;
    const char *part = replies->data + c->turn_from;
    size_t part_len = c->turn_len;
    c->turn_len = 0;
    bool fresh = part_len > 0 && unsent(c) == 0;
    if (!fresh && part_len > 0 && buf_append(&c->out, part, part_len) != 0) return false;
    const char *bytes = fresh ? part : c->out.data + c->out_off;
    size_t n = fresh ? part_len : unsent(c);
    ssize_t sent = n > 0 ? conn_send(c, bytes, n) : 0;
    if (sent > 0) {
        metrics.bytes_out += static_cast<uint64_t>(sent);
        c->bytes_out += static_cast<uint64_t>(sent);
    }
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        sent = 0;
    }
    size_t done = static_cast<size_t>(sent);
    if (fresh) {
        if (done < n && part_len == replies->len && replies->cap > kRepliesKeep) {
            // A large reply's buffer, holding nothing else, becomes the
            // connection's, uncopied (and so do the notes on its replies).
            buf_release(&c->out);
            c->out = *replies;
            c->out_off = done;
            *replies = conn_buf{nullptr, 0, 0};
            L->wrote.clear();
            return true;
        }
        return done == n || buf_append(&c->out, bytes + done, n - done) == 0;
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

// The deadlines that c's state calls for: a record's from the moment one
// is seen started, an idle one from c's latest call. The clock is read only
// when one is set.
void conn_deadlines(conn *c) {
    loop_state *L = c->loop;
    if (L->lim->record_timeout_ms > 0) {
        if (!rec_started(&c->in))
            deadline_drop(&L->records, c);
        else if (!c->record_due.on)
            deadline_push(&L->records, c, now_ms() + L->lim->record_timeout_ms);
    }
    if (L->lim->idle_timeout_ms > 0 && c->called) {
        c->called = false;
        deadline_push(&L->idle, c, now_ms() + L->lim->idle_timeout_ms);
    }
}

// One step of c's handshake; at its end the connection serves calls inside
// TLS and its peer knows the client's certificate.
void handshake_step(conn *c) {
    tls_step step = tls_conn_handshake(c->tls);
    if (step == TLS_FAILED || step == TLS_EOF) {
        conn_close(c, CLOSE_TLS_FAILED);
        return;
    }
    c->tls_wants = step == TLS_WANT_READ    ? uint32_t{EPOLLIN}
                   : step == TLS_WANT_WRITE ? uint32_t{EPOLLOUT}
                                            : 0u;
    if (step == TLS_DONE) {
        deadline_drop(&c->loop->handshakes, c);
        c->tls_state = TLS_ON;
        c->from.transport = CALL_TLS;
        access_peer_tls(c->from.peer, tls_conn_names(c->tls));
    }
    conn_account(c);
    conn_watch(c);
}

// The probe's answer is out: the session starts, its deadline with it.
void handshake_begin(conn *c) {
    loop_state *L = c->loop;
    c->tls = tls_conn_new(c->fd);
    if (c->tls == nullptr) {
        conn_close(c, CLOSE_TLS_FAILED);
        return;
    }
    c->tls_state = TLS_HANDSHAKE;
    deadline_push(&L->handshakes, c, now_ms() + L->lim->handshake_ms);
    handshake_step(c);
}

// The end of c's turn: replies out, then close or watch. Replies that the
// socket took at once make room for the calls read behind them, which are
// served ahead of c's next wait; each round serves less than one read.
void conn_finish(conn *c, bool ok) {
    loop_state *L = c->loop;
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
    if (c->tls_state == TLS_STARTING && unsent(c) == 0) {
        handshake_begin(c);
        return;
    }
    conn_account(c);
    conn_watch(c);
    conn_deadlines(c);
}

// Reads as recv does, through c's TLS session once it is on (EPROTO: the
// session failed).
ssize_t conn_recv(conn *c, char *buf, size_t n) {
    if (c->tls_state != TLS_ON) return recv(c->fd, buf, n, 0);
    size_t got = 0;
    tls_step step = tls_conn_read(c->tls, buf, n, &got);
    c->tls_wants = step == TLS_WANT_WRITE ? uint32_t{EPOLLOUT} : 0u;
    if (step == TLS_DONE) return static_cast<ssize_t>(got);
    if (step == TLS_EOF) return 0;
    errno = step == TLS_FAILED ? EPROTO : EAGAIN;
    return -1;
}

// Why a connection whose socket failed is closed: a peer that keep-alive
// (or the user timeout) gave up on, or a reset.
conn_close_why failed_why(int fd, int err) {
    if (err == 0) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
    }
    return err == ETIMEDOUT ? CLOSE_PEER_GONE : CLOSE_RESET;
}

// c was served, or may send, in this turn: it is finished at the turn's
// end (loop_finish_turn), after the log write.
void conn_done(conn *c, bool ok) {
    loop_state *L = c->loop;
    if (!c->ending) {
        c->ending = true;
        c->ending_ok = true;
        L->ending.push_back(c);
    }
    c->ending_ok = c->ending_ok && ok;
}

// The end of a turn: the library's log buffers go to their files once,
// then every connection served in the turn is finished, its replies sent
// (should the log write fail, the replies of the calls whose writes it
// held answer its error: conn_turn_failed). Also run as soon as the turn's
// replies reach the unsent bound, so that they never hold more.
void loop_finish_turn(loop_state *L) {
    loop_log_flush(L);
    for (conn *c : L->ending) {
        c->ending = false;
        if (!c->closed) conn_finish(c, c->ending_ok);
    }
    L->ending.clear();
    L->wrote.clear();
    L->replies.len = 0;
    if (L->replies.cap > kRepliesKeep) buf_release(&L->replies);
    L->log_flushes = 0;
    L->log_error = 0;
}

void conn_readable(conn *c) {
    loop_state *L = c->loop;
    if (!conn_may_read(c)) {
        c->waiting = true;
        c->waiting_big = c->accounted >= big_holding(L);
        (c->waiting_big ? L->big_waiters : L->waiters).push_back(c);
        conn_watch(c);
        return;
    }
    ssize_t got = conn_recv(c, L->input, sizeof L->input);
    if (got < 0) {
        if (errno == EPROTO)
            conn_close(c, CLOSE_TLS_FAILED);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            conn_close(c, failed_why(c->watch.fd, errno));
        else
            conn_watch(c);
        return;
    }
    metrics.bytes_in += static_cast<uint64_t>(got);
    c->bytes_in += static_cast<uint64_t>(got);
    if (got == 0) {
        // At the end of input a partial record can never complete; what is
        // whole is served.
        c->eof = true;
        rec_reset(&c->in);
        conn_done(c, true);
        return;
    }
    conn_done(c, conn_take(c, L->input, static_cast<size_t>(got)));
    if (L->replies.len >= L->lim->unsent_bound) loop_finish_turn(L);
}

void conn_writable(conn *c) {
    conn_done(c, true);
}

void conn_ready(void *obj, uint32_t events) {
    conn *c = static_cast<conn *>(obj);
    if (c->closed) return;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
        conn_close(c, failed_why(c->watch.fd, 0));
        return;
    }
    if (c->tls_state == TLS_HANDSHAKE) {
        handshake_step(c);
        return;
    }
    // A session that asked for a writable socket to go on reading reads now.
    if ((events & EPOLLOUT) != 0 && (c->tls_wants & EPOLLOUT) != 0 && unsent(c) == 0) {
        conn_readable(c);
        return;
    }
    if ((events & EPOLLOUT) != 0) conn_writable(c);
    if ((events & EPOLLIN) != 0 && !c->closed && (c->watch.events & EPOLLIN) != 0) conn_readable(c);
}

// Keep-alive on a new connection (loop_limits.keepalive_s); the user
// timeout closes one whose replies go unacknowledged for as long.
void keepalive_set(int fd, int seconds) {
    int one = 1, count = 3, every = std::max(1, seconds / 3);
    unsigned int user_ms = static_cast<unsigned int>(seconds + every * count) * 1000u;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_ms, sizeof user_ms);
}

void loop_accept(loop_state *L, int listen_fd, call_transport transport) {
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
                accept_pause(L);
            return;
        }
        access_peer *peer = access_peer_open(fd);
        if (peer == nullptr) {
            close(fd);
            continue;
        }
        int one = 1;
        if (transport == CALL_TCP) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (transport == CALL_TCP && L->lim->keepalive_s > 0)
            keepalive_set(fd, L->lim->keepalive_s);
        conn *c = static_cast<conn *>(calloc(1, sizeof(conn)));
        if (c == nullptr || watch_add(&c->watch, fd, EPOLLIN, conn_ready, c) != 0) {
            metrics.conn_events[CONN_REFUSED]++;
            free(c);
            close(fd);
            access_peer_close(peer);
            accept_pause(L);
            return;
        }
        c->loop = L;
        c->fd = fd;
        c->from = call_origin{fd, peer, transport};
        c->index = L->conns.size();
        L->conns.push_back(c);
        c->called = true;  // idle from its acceptance
        conn_deadlines(c);
        metrics.conn_events[CONN_ACCEPTED]++;
        metrics.conns_open++;
        events_peer_text(fd, c->peer, sizeof c->peer);
        c->accepted_at = time(nullptr);
        if (events_file != nullptr) event_conn_accepted(c->peer);
    }
}

// Lets the waiters of list read again.
void waiters_wake(std::vector<conn *> *list) {
    std::vector<conn *> woken;
    woken.swap(*list);
    for (conn *c : woken) {
        c->waiting = false;
        conn_watch(c);
    }
}

// Lets waiting connections read once the held bytes fall below the bound;
// closes the largest holder when the bound has blocked them for stall_ms
// without anything being released.
void loop_check_held(loop_state *L) {
    size_t bound = L->lim->held_bound;
    if (L->held < bound) waiters_wake(&L->waiters);
    if (L->held < bound - bound / 8) waiters_wake(&L->big_waiters);
    if (L->waiters.empty() && L->big_waiters.empty()) {
        L->stall_since_ms = -1;
        return;
    }
    // The largest holders wait for others to release: should the held
    // bytes stay in the bound's last eighth for stall_ms, or at the bound
    // with nothing released, the largest goes.
    long long now = now_ms();
    bool released = !L->waiters.empty() && L->held < L->stall_held;
    if (L->stall_since_ms < 0 || released) {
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
// Every held reply that is no longer waiting joins its connection's
// output, and the calls read behind it are served.
void loop_release_held(loop_state *L) {
    std::vector<conn *> held;
    held.swap(L->holders);
    for (conn *c : held) {
        if (c->closed) continue;
        // Replies of c's calls served earlier in this turn go ahead of it.
        if (!conn_turn_park(c)) {
            L->holders.push_back(c);
            conn_done(c, false);
            continue;
        }
        int ret = hold_release(&c->hold, &c->out);
        if (ret == EINPROGRESS) {
            L->holders.push_back(c);
            continue;
        }
        conn_done(c, ret == 0);
    }
}

void loop_release_holds(loop_state *L) {
    uint64_t count;
    if (read(L->sync_fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
    metrics_take_syncs();
    loop_release_held(L);
}

// The stop descriptor fired: nothing more is accepted or read, and the loop
// goes on only while replies wait for syncs, at most kDrainMs.
void loop_stop(loop_state *L) {
    watch_remove(&L->stop_watch);
    for (listener &l : L->listeners) watch_remove(&l.watch);
    L->accept_paused = false;
    L->drain_until_ms = now_ms() + kDrainMs;
    for (conn *c : L->conns) conn_watch(c);
}

// Closes the connections whose deadlines are past. A record's clock stops
// while the server does not read its connection (it starts again then):
// the delay is the server's, not the client's.
void loop_expire(loop_state *L) {
    long long now = now_ms();
    while (conn *c = deadline_due(&L->handshakes, now)) conn_close(c, CLOSE_TLS_TIMEOUT);
    while (conn *c = deadline_due(&L->records, now)) {
        if (c->waiting || (c->watch.events & EPOLLIN) == 0)
            deadline_push(&L->records, c, now + L->lim->record_timeout_ms);
        else
            conn_close(c, CLOSE_RECORD_TIMEOUT);
    }
    while (conn *c = deadline_due(&L->idle, now)) {
        if (hold_waits(&c->hold))
            deadline_push(&L->idle, c, now + L->lim->idle_timeout_ms);
        else
            conn_close(c, CLOSE_IDLE_TIMEOUT);
    }
}

// The earlier of due and the first deadline of l (-1: none).
long long deadline_sooner(long long due, const deadline_list *l) {
    if (l->head == nullptr) return due;
    long long first = (l->head->*(l->link)).due_ms;
    return due < 0 || first < due ? first : due;
}

// How long the next wait may last: forever unless a stall, a paused accept,
// a connection's deadline (a handshake's, a record's, an idle one) or a stop
// is being timed.
int loop_timeout(const loop_state *L) {
    long long due = L->drain_until_ms;
    long long stall_due = L->stall_since_ms + L->lim->stall_ms;
    if (L->stall_since_ms >= 0 && (due < 0 || stall_due < due)) due = stall_due;
    if (L->accept_paused && (due < 0 || L->accept_retry_ms < due)) due = L->accept_retry_ms;
    for (const deadline_list *l : {&L->handshakes, &L->records, &L->idle})
        due = deadline_sooner(due, l);
    if (due < 0) return -1;
    long long left = due - now_ms();
    return static_cast<int>(std::max(0LL, std::min(left, 60000LL)));
}

void loop_end_turn(loop_state *L) {
    loop_check_held(L);
    loop_expire(L);
    if (L->accept_paused && now_ms() >= L->accept_retry_ms) accept_resume(L);
    for (conn *c : L->closed) free(c);
    L->closed.clear();
}

void listener_ready(void *obj, uint32_t) {
    listener *l = static_cast<listener *>(obj);
    loop_accept(l->loop, l->watch.fd, l->transport);
}

void sync_ready(void *obj, uint32_t) {
    loop_release_holds(static_cast<loop_state *>(obj));
}

void stop_ready(void *obj, uint32_t) {
    loop_stop(static_cast<loop_state *>(obj));
}

int loop_run(loop_state *L) {
    for (;;) {
        if (L->lim->before_wait != nullptr) L->lim->before_wait();
        if (watch_turn(loop_timeout(L)) < 0) return -1;
        loop_finish_turn(L);
        loop_end_turn(L);
        if (L->drain_until_ms >= 0 && (L->holders.empty() || now_ms() >= L->drain_until_ms))
            return 0;
    }
}

// Starts watching the loop's own descriptors. 0, or -1 with errno.
int loop_watch_own(loop_state *L, const int *listen_fds, size_t n) {
    int err =
        L->sync_fd < 0 ? errno : watch_add(&L->sync_watch, L->sync_fd, EPOLLIN, sync_ready, L);
    // The local socket is one more listener: its peers tell the access
    // layer who they are by their socket.
    std::vector<int> fds(listen_fds, listen_fds + n);
    if (L->lim->local_fd >= 0) fds.push_back(L->lim->local_fd);
    L->listeners.resize(fds.size());
    for (size_t i = 0; err == 0 && i < fds.size(); i++) {
        L->listeners[i].loop = L;
        L->listeners[i].transport = i < n ? CALL_TCP : CALL_LOCAL;
        err = watch_add(&L->listeners[i].watch, fds[i], EPOLLIN, listener_ready, &L->listeners[i]);
    }
    if (err == 0 && L->lim->stop_fd >= 0)
        err = watch_add(&L->stop_watch, L->lim->stop_fd, EPOLLIN, stop_ready, L);
    errno = err;
    return err == 0 ? 0 : -1;
}

}  // namespace

void loop_release_waiting(void) {
    if (running != nullptr) loop_release_held(running);
}

size_t loop_held_bytes(void) {
    return running != nullptr ? running->held : 0;
}

void loop_each_conn(void (*fn)(const loop_conn_view *view, void *arg), void *arg) {
    if (running == nullptr) return;
    for (const conn *c : running->conns) {
        if (c->closed) continue;
        loop_conn_view v = {c->from.peer, c->peer,     c->accepted_at,
                            c->calls,     c->bytes_in, c->bytes_out};
        fn(&v, arg);
    }
}

int loop_end_conn(const access_peer *peer) {
    if (running == nullptr) return ENOENT;
    for (conn *c : running->conns)
        if (!c->closed && c->from.peer == peer) {
            conn_close(c, CLOSE_BY_ADMIN);
            return 0;
        }
    return ENOENT;
}

int loop_serve(int listen_fd, const loop_limits *limits) {
    return loop_serve_all(&listen_fd, 1, limits);
}

int loop_serve_all(const int *listen_fds, size_t n, const loop_limits *limits) {
    if (n == 0 || n > kMaxListen) {
        errno = EINVAL;
        return -1;
    }
    loop_state *L = new loop_state();
    L->lim = limits;
    L->stall_since_ms = -1;
    L->drain_until_ms = -1;
    L->handshakes = deadline_list{&conn::handshake_due, nullptr, nullptr};
    L->records = deadline_list{&conn::record_due, nullptr, nullptr};
    L->idle = deadline_list{&conn::idle_due, nullptr, nullptr};
    L->sync_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    L->sync_watch.fd = L->stop_watch.fd = -1;
    running = L;
    int result = -1;
    if (loop_watch_own(L, listen_fds, n) == 0) {
        // Calls that need a synced log leave a hold instead of waiting, and
        // calls leave their log writes to the end of the turn.
        vdb_sync_defer(L->sync_fd);
        vdb_log_defer(1);
        result = loop_run(L);
    }
    int saved = errno;
    vdb_log_defer(0);
    vdb_sync_defer(-1);
    while (!L->conns.empty()) conn_close(L->conns.back(), CLOSE_STOPPING);
    L->ending.clear();
    loop_end_turn(L);
    buf_release(&L->replies);
    watch_remove(&L->stop_watch);
    for (listener &l : L->listeners) watch_remove(&l.watch);
    watch_remove(&L->sync_watch);
    if (L->sync_fd >= 0) close(L->sync_fd);
    delete L;
    running = nullptr;
    errno = saved;
    return result;
}
