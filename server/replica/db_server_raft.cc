// The consensus log's helper thread (db_server_raft.h). Everything below
// the shared record runs on the helper thread alone: the Raft library is
// not thread-safe, and every call into it is made from its uv loop.
#include "server/replica/db_server_raft.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <uv.h>
// The library's headers declare C functions without saying so.
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

namespace {

// How often the helper looks at its state (role, term) and its figures.
constexpr unsigned kTickMs = 10;
// The lease (db_server_raft.h): a confirming round every quarter of the
// election timeout, at most this many of them unanswered at once.
constexpr unsigned kLeaseRoundsOutstanding = 4;

struct helper_state {
    uv_loop_t loop;
    uv_async_t wake;
    uv_timer_t tick;
    struct raft_uv_transport transport;
    struct raft_io io;
    struct raft_fsm fsm;
    struct raft raft;
    raft_shared *shared = nullptr;
    std::vector<raft_member> members;
    std::string dir, address;
    uint64_t barrier_term = 0;  // the term whose barrier was appended
    bool leading = false;       // RAFT_EV_LEADING told, RAFT_EV_LOST not yet
    uint64_t leading_term = 0;
    // This member's entries of its term not yet applied: index, and the
    // last write number in it.
    std::deque<std::pair<uint64_t, uint64_t>> own;
    bool closing = false;
    // The lease: its length and the rounds' period (ns), when the next
    // round is due, the rounds not yet answered.
    uint64_t lease_ns = 0, lease_every_ns = 0, lease_next_ns = 0;
    unsigned lease_rounds = 0;
};

helper_state *H = nullptr;
std::thread helper_thread;

struct apply_request {
    struct raft_apply req;
    uint64_t upto;
};

struct barrier_request {
    struct raft_barrier req;
    uint64_t term;
};

// Wakes the serving thread.
void notify(void) {
    uint64_t one = 1;
    ssize_t n = write(H->shared->event_fd, &one, sizeof one);
    (void)n;  // an eventfd adds the value: a refused write leaves it readable
}

// Queues an event and wakes the serving thread.
void event_push(raft_event ev) REQUIRES(H->shared->mu) {
    H->shared->events.push_back(std::move(ev));
    notify();
}

void lease_end(void);

void leadership_lost(void) {
    if (!H->leading) return;
    lease_end();
    H->leading = false;
    H->own.clear();
    vdb::MutexLock lock(&H->shared->mu);
    event_push({RAFT_EV_LOST, 0, H->leading_term, std::string()});
}

uint64_t mono_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The lease is over (the lead ended, or a transfer of it began): every
// call from now on is refused, whatever the serving thread has yet to learn.
// Whatever asks the library to transfer the lead calls this first: the
// target is elected at once, without waiting for any member's timeout.
void lease_end(void) {
    H->shared->lease_until.store(0, std::memory_order_relaxed);
    H->lease_next_ns = 0;
}

struct lease_round {
    struct raft_barrier req;
    uint64_t term;
    uint64_t sent_ns;  // read ahead of the barrier's append, so no later than its send
};

// A round applied: a majority heard this leader at or after its send.
void lease_round_done(struct raft_barrier *req, int status) {
    lease_round *round = reinterpret_cast<lease_round *>(req);
    H->lease_rounds--;
    struct raft *r = &H->raft;
    bool held = status == 0 && H->leading && H->leading_term == round->term &&
                raft_state(r) == RAFT_LEADER && r->current_term == round->term &&
                r->transfer == nullptr;
    uint64_t until = round->sent_ns + H->lease_ns;
    delete round;
    if (!held || until <= H->shared->lease_until.load(std::memory_order_relaxed)) return;
    bool wake;
    {
        vdb::MutexLock lock(&H->shared->mu);
        H->shared->lease_until.store(until, std::memory_order_relaxed);
        wake = H->shared->lease_waiting;
        H->shared->lease_waiting = false;
    }
    if (wake) notify();
}

// While this member leads: a confirming round when one is due.
void lease_tick(void) {
    struct raft *r = &H->raft;
    if (H->leading && r->transfer != nullptr) lease_end();
    if (!H->leading || r->transfer != nullptr || H->lease_rounds >= kLeaseRoundsOutstanding) return;
    uint64_t now = mono_ns();
    if (now < H->lease_next_ns) return;
    auto *round = new lease_round;
    round->term = r->current_term;
    round->sent_ns = now;
    if (raft_barrier(r, &round->req, lease_round_done) != 0) {
        delete round;
        return;
    }
    H->lease_rounds++;
    H->lease_next_ns = now + H->lease_every_ns;
}

// Committed entries in log order. This member's own entries are in its
// copy already, and their application is what acknowledges their writes:
// an entry that this member appended as leader of a term and that applies
// while it still leads that term is the one it appended (a leader's log is
// never cut in its own term). Every other one goes to the serving thread.
int fsm_apply(struct raft_fsm *, const struct raft_buffer *buf, void **result) {
    *result = nullptr;
    uint64_t index = H->raft.last_applied + 1;
    if (H->leading &&
        (raft_state(&H->raft) != RAFT_LEADER || H->raft.current_term != H->leading_term))
        leadership_lost();
    // An entry of its own that never applied, should the library skip one,
    // leaves its writes unknown: as a lost lead.
    if (!H->own.empty() && H->own.front().first < index) leadership_lost();
    if (!H->own.empty() && H->own.front().first == index) {
        vdb::MutexLock lock(&H->shared->mu);
        H->shared->acked = H->own.front().second;
        H->shared->acked_index = index;
        H->own.pop_front();
        notify();
        return 0;
    }
    vdb::MutexLock lock(&H->shared->mu);
    event_push({RAFT_EV_ENTRY, index, H->raft.current_term,
                std::string(static_cast<const char *>(buf->base), buf->len)});
    return 0;
}

// The log is never compacted (every entry is kept, so that a member
// whose copy is wiped is brought up to date from the first entry):
// snapshots are never asked for.
int fsm_snapshot(struct raft_fsm *, struct raft_buffer **, unsigned *) {
    return RAFT_NOTFOUND;
}

int fsm_restore(struct raft_fsm *, struct raft_buffer *) {
    return RAFT_NOTFOUND;
}

// What becomes of an entry is told by its application (fsm_apply), or by
// the loss of the lead: the library may fail a request whose entry still
// commits.
void apply_done(struct raft_apply *req, int, void *) {
    delete reinterpret_cast<apply_request *>(req);
}

void barrier_done(struct raft_barrier *req, int status) {
    barrier_request *b = reinterpret_cast<barrier_request *>(req);
    bool lead = status == 0 && raft_state(&H->raft) == RAFT_LEADER &&
                H->raft.current_term == b->term && !H->leading;
    if (lead) {
        H->leading = true;
        H->leading_term = b->term;
        {
            vdb::MutexLock lock(&H->shared->mu);
            event_push({RAFT_EV_LEADING, H->raft.last_applied, b->term, std::string()});
        }
        lease_tick();  // the first round goes ahead of the serving thread's first entry
    } else if (status != 0 && H->barrier_term == b->term) {
        H->barrier_term = 0;  // asked again at the next tick while leader
    }
    delete b;
}

// Appends what the serving thread queued as one entry. Nothing is appended
// unless this member leads: those writes never reach the log.
void append_next(void) {
    std::string next;
    uint64_t upto = 0;
    {
        vdb::MutexLock lock(&H->shared->mu);
        next.swap(H->shared->next);
        upto = H->shared->next_upto;
    }
    if (next.empty()) return;
    if (!H->leading || raft_state(&H->raft) != RAFT_LEADER) {
        H->leading = true;  // so that the loss is told, once
        leadership_lost();
        return;
    }
    // Entries of a multiple of 8 bytes: the library keeps them so padded,
    // and a follower was seen to get an entry of another length rotated.
    next.resize((next.size() + 7) & ~size_t{7}, '\0');
    struct raft_buffer buf;
    buf.len = next.size();
    buf.base = raft_malloc(buf.len);
    auto *r = new apply_request;
    r->upto = upto;
    int rv = buf.base == nullptr ? RAFT_NOMEM : 0;
    if (rv == 0) {
        memcpy(buf.base, next.data(), buf.len);
        rv = raft_apply(&H->raft, &r->req, &buf, 1, apply_done);
    }
    if (rv != 0) {
        if (buf.base != nullptr) raft_free(buf.base);
        delete r;
        leadership_lost();
        return;
    }
    H->own.emplace_back(r->req.index, upto);
}

void figures_take(void) {
    raft_figures f;
    struct raft *r = &H->raft;
    f.role = raft_state(r);
    f.term = r->current_term;
    const char *address = nullptr;
    raft_id leader = 0;
    raft_leader(r, &leader, &address);
    f.leader = leader;
    f.commit = r->commit_index;
    f.applied = r->last_applied;
    f.last = raft_last_index(r);
    if (f.role == RAFT_LEADER) {
        for (const raft_member &m : H->members) {
            uint64_t match = 0;
            for (unsigned i = 0; i < r->configuration.n; i++)
                if (r->configuration.servers[i].id == m.id)
                    match = r->leader_state.progress[i].match_index;
            f.match.push_back(match);
        }
    }
    vdb::MutexLock lock(&H->shared->mu);
    // The serving thread counts what its copies hold from this figure.
    bool moved = f.applied != H->shared->figures.applied;
    H->shared->figures = std::move(f);
    if (moved) notify();
}

void closed_raft(struct raft *) {
    raft_uv_close(&H->io);
    raft_uv_tcp_close(&H->transport);
    uv_close(reinterpret_cast<uv_handle_t *>(&H->wake), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&H->tick), nullptr);
}

void on_wake(uv_async_t *) {
    bool quit;
    {
        vdb::MutexLock lock(&H->shared->mu);
        quit = H->shared->quit;
    }
    if (quit) {
        if (!H->closing) {
            H->closing = true;
            uv_timer_stop(&H->tick);
            raft_close(&H->raft, closed_raft);
        }
        return;
    }
    append_next();
}

void on_tick(uv_timer_t *) {
    struct raft *r = &H->raft;
    bool leader = raft_state(r) == RAFT_LEADER;
    if (H->leading && (!leader || r->current_term != H->leading_term)) leadership_lost();
    if (leader && H->barrier_term != r->current_term) {
        H->barrier_term = r->current_term;
        auto *b = new barrier_request;
        b->term = r->current_term;
        if (raft_barrier(r, &b->req, barrier_done) != 0) {
            H->barrier_term = 0;
            delete b;
        }
    }
    lease_tick();
    figures_take();
}

void helper_main(void) {
    uv_run(&H->loop, UV_RUN_DEFAULT);
    uv_loop_close(&H->loop);
}

// Bootstraps a new log with the members; an existing one stays as it is.
int bootstrap(std::string *error) {
    struct raft_configuration conf;
    raft_configuration_init(&conf);
    int rv = 0;
    for (const raft_member &m : H->members)
        if (rv == 0) rv = raft_configuration_add(&conf, m.id, m.address.c_str(), RAFT_VOTER);
    if (rv == 0) rv = raft_bootstrap(&H->raft, &conf);
    raft_configuration_close(&conf);
    if (rv == 0 || rv == RAFT_CANTBOOTSTRAP) return 0;
    *error = std::string("bootstrap: ") + raft_strerror(rv);
    return -1;
}

}  // namespace

int raft_helper_start(const std::string &dir, uint64_t id, const std::vector<raft_member> &members,
                      unsigned election_timeout_ms, raft_shared *shared, std::string *error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    H = new helper_state;
    H->shared = shared;
    H->members = members;
    H->dir = dir;
    for (const raft_member &m : members)
        if (m.id == id) H->address = m.address;
    int rv = uv_loop_init(&H->loop);
    if (rv == 0) rv = uv_async_init(&H->loop, &H->wake, on_wake);
    if (rv == 0) rv = uv_timer_init(&H->loop, &H->tick);
    if (rv != 0) {
        *error = std::string("libuv: ") + uv_strerror(rv);
        return -1;
    }
    rv = raft_uv_tcp_init(&H->transport, &H->loop);
    if (rv == 0) rv = raft_uv_init(&H->io, &H->loop, H->dir.c_str(), &H->transport);
    H->fsm = {};
    H->fsm.version = 1;
    H->fsm.apply = fsm_apply;
    H->fsm.snapshot = fsm_snapshot;
    H->fsm.restore = fsm_restore;
    if (rv == 0) rv = raft_init(&H->raft, &H->io, &H->fsm, id, H->address.c_str());
    if (rv != 0) {
        *error = std::string("raft: ") + raft_strerror(rv) + " (" + H->dir + ")";
        return -1;
    }
    // A member that comes back is reconnected well inside its election
    // timeout, so that it hears the leader before it asks for a vote.
    raft_uv_set_connect_retry_delay(&H->io,
                                    election_timeout_ms / 8 > 20 ? election_timeout_ms / 8 : 20);
    raft_set_election_timeout(&H->raft, election_timeout_ms);
    raft_set_heartbeat_timeout(&H->raft,
                               election_timeout_ms / 10 > 10 ? election_timeout_ms / 10 : 10);
    raft_set_snapshot_threshold(&H->raft, UINT_MAX);
    H->lease_ns = uint64_t{election_timeout_ms} * 1000000u * 3 / 4;
    H->lease_every_ns = uint64_t{election_timeout_ms} * 1000000u / 4;
    // A member cut off and healed asks the others first, so that it does not
    // depose a leader that the rest still hear.
    raft_set_pre_vote(&H->raft, true);
    if (bootstrap(error) != 0) return -1;
    // No vote within a lease that this member may have confirmed in its
    // last moments (db_server_raft.h): it hears nobody for the lease's length.
    struct timespec pause = {static_cast<time_t>(H->lease_ns / 1000000000u),
                             static_cast<long>(H->lease_ns % 1000000000u)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    rv = raft_start(&H->raft);
    if (rv != 0) {
        *error = std::string("raft start: ") + raft_errmsg(&H->raft);
        return -1;
    }
    uv_timer_start(&H->tick, on_tick, kTickMs, kTickMs);
    helper_thread = std::thread(helper_main);
    return 0;
}

void raft_helper_wake(void) {
    if (H != nullptr) uv_async_send(&H->wake);
}

void raft_helper_stop(raft_shared *shared) {
    if (H == nullptr) return;
    {
        vdb::MutexLock lock(&shared->mu);
        shared->quit = true;
    }
    uv_async_send(&H->wake);
    if (helper_thread.joinable()) helper_thread.join();
}
