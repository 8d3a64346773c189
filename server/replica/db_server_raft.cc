// The consensus log's helper thread (db_server_raft.h). Everything below
// the shared record runs on the helper thread alone: the Raft library is
// not thread-safe, and every call into it is made from its uv loop.
#include "server/replica/db_server_raft.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <uv.h>
// The library's headers declare C functions without saying so.
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include "storage/vdb.h"
#include "server/ops/db_server_ops.h"

static_assert(RAFT_MEMBER_STANDBY == RAFT_STANDBY && RAFT_MEMBER_VOTER == RAFT_VOTER &&
                  RAFT_MEMBER_SPARE == RAFT_SPARE,
              "the roles are the library's numbers");

namespace {

// How often the helper looks at its state (role, term) and its figures.
constexpr unsigned kTickMs = 10;
// How long the helper waits at most, in one turn, for the serving thread's
// step of an install; it asks again until quit.
constexpr int kRestoreWaitMs = 100;

unsigned snapshot_entries = kSnapshotEntries;
// An image is written whole at every snapshot, so one is taken only once
// the log has grown by a part of its size since the last: the bytes of
// images written stay within this many times the log's.
constexpr uint64_t kImageToLog = 4;

// An image being made of a checkpoint (fsm_snapshot to its finalize).
struct snapshot_taking {
    snap_checkpoint ckpt;
    uint64_t index = 0;
    std::string entries;  // encoded, after ckpt.index up to index
    uint32_t count = 0;
    std::vector<snap_piece> pieces;
    std::vector<struct raft_buffer> bufs;
};
// How long a change of the members may take, a new member's catch-up
// included; past it the change is answered as not done.
constexpr uint64_t kChangeWaitMs = 30000;
// The most members a configuration takes (the admin status's bound).
constexpr unsigned kMaxConfigured = OPS_REPLICA_MEMBERS;

// The steps of a change of the members. An added member is a spare first
// (the library's raft_add), then a standby (it gets the log but does not
// vote), and once it holds the log up to where the leader's was when it
// became one, a voter: the library promotes one only when it keeps up.
enum change_step {
    CHANGE_NONE,
    CHANGE_ADDING,
    CHANGE_STANDBY,
    CHANGE_CATCHING_UP,
    CHANGE_PROMOTING,
    CHANGE_DRAINING,  // the leader removes itself once its own entries have applied
    CHANGE_REMOVING,
};

struct change_state {
    change_step step = CHANGE_NONE;
    raft_change_ask ask;
    uint64_t target = 0;     // CHANGE_CATCHING_UP: the index the new member must hold
    uint64_t deadline = 0;   // in uv_now's milliseconds
    bool in_flight = false;  // req is the library's until its callback
    bool answered = false;   // its end was told (a timeout ahead of the callback)
    struct raft_change req;
};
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
    bool running = false;  // the helper thread runs (not the start on the serving thread)
    // Snapshots: the checkpoints an image can be made of, oldest first, and
    // every entry applied after tail_from (at most the oldest of them).
    std::deque<snap_checkpoint> ckpts;
    std::deque<std::pair<uint64_t, std::string>> tail;
    uint64_t tail_from = 0;
    snapshot_taking *taking = nullptr;
    uint64_t snapshots_taken = 0, snapshots_installed = 0;
    uint64_t log_bytes = 0;   // of the entries applied since the last snapshot
    uint64_t ckpt_bytes = 0;  // of those applied since the newest checkpoint was asked for
    change_state change;      // at most one, as the library allows
    // While leading: when each member was last heard from (uv_now).
    std::unordered_map<uint64_t, uint64_t> heard_at;
    unsigned election_ms = 0;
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

// Keeps a committed entry for the images of later snapshots. Without a
// checkpoint for long (the serving thread makes none), the oldest entries
// go, and with them every checkpoint older than what is kept.
void tail_keep(uint64_t index, const struct raft_buffer *buf) {
    H->tail.emplace_back(index, std::string(static_cast<const char *>(buf->base), buf->len));
    if (H->tail.size() <= 4 * size_t{snapshot_entries}) return;
    H->tail_from = H->tail.front().first;
    H->tail.pop_front();
}

// A leader's checkpoint holds the state of the entry that carries its last
// write: the first entry of its own to apply whose writes reach it.
void checkpoint_resolve(uint64_t index, uint64_t upto) REQUIRES(H->shared->mu) {
    snap_checkpoint &c = H->shared->ckpt;
    if (H->shared->ckpt_given && c.index == 0 && c.upto != 0 && c.upto <= upto) c.index = index;
}

// Keeps the newest checkpoint and those that images are being made of;
// the entries before the oldest kept go.
void checkpoints_prune(void) {
    while (H->ckpts.size() > 1 && H->ckpts.front().users == 0) {
        snap_checkpoint_discard(H->ckpts.front());
        H->ckpts.pop_front();
    }
    if (H->ckpts.empty()) return;
    uint64_t from = H->ckpts.front().index;
    while (!H->tail.empty() && H->tail.front().first <= from) H->tail.pop_front();
    if (from > H->tail_from) H->tail_from = from;
}

// Takes a checkpoint that the serving thread handed over, and asks for the
// next one every half of the snapshot threshold, once the log has grown by
// half of what a snapshot waits for (a checkpoint costs the serving thread
// a pause for its files' sync).
void checkpoints_tick(void) {
    snap_checkpoint got;
    bool take = false, ask = false;
    uint64_t applied = H->raft.last_applied;
    uint64_t newest = H->ckpts.empty() ? 0 : H->ckpts.back().index;
    {
        vdb::MutexLock lock(&H->shared->mu);
        if (H->shared->ckpt_given && H->shared->ckpt.index != 0) {
            got = std::move(H->shared->ckpt);
            H->shared->ckpt = snap_checkpoint();
            H->shared->ckpt_given = false;
            take = true;
        }
        uint64_t newest_bytes = H->ckpts.empty() ? 0 : H->ckpts.back().bytes;
        ask = !take && !H->shared->ckpt_given && !H->shared->ckpt_wanted &&
              (H->ckpts.empty() || (applied - newest >= snapshot_entries / 2 &&
                                    H->ckpt_bytes >= newest_bytes / kImageToLog / 2));
        if (ask) {
            H->ckpt_bytes = 0;
            H->shared->ckpt_wanted = true;
            notify();
        }
    }
    if (!take) return;
    if (got.index < H->tail_from || got.index <= newest) {
        snap_checkpoint_discard(got);
        return;
    }
    H->ckpts.push_back(std::move(got));
    checkpoints_prune();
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
    tail_keep(index, buf);
    H->log_bytes += buf->len;
    H->ckpt_bytes += buf->len;
    if (!H->own.empty() && H->own.front().first == index) {
        vdb::MutexLock lock(&H->shared->mu);
        H->shared->acked = H->own.front().second;
        H->shared->acked_index = index;
        checkpoint_resolve(index, H->own.front().second);
        H->own.pop_front();
        notify();
        return 0;
    }
    vdb::MutexLock lock(&H->shared->mu);
    event_push({RAFT_EV_ENTRY, index, H->raft.current_term,
                std::string(static_cast<const char *>(buf->base), buf->len)});
    return 0;
}

int fsm_snapshot_async(struct raft_fsm *, struct raft_buffer **bufs, unsigned *n_bufs);

// The library's snapshot at its last applied index: an image of the newest
// checkpoint and the entries after it, made by fsm_snapshot_async on a
// worker thread. RAFT_BUSY (asked again at a later entry) while there is no
// checkpoint, or only one too large for an image, or while the log has
// grown by less than a quarter of the image since the last snapshot.
int fsm_snapshot(struct raft_fsm *, struct raft_buffer **bufs, unsigned *n_bufs) {
    *bufs = nullptr;
    *n_bufs = 0;
    if (H->taking != nullptr || H->ckpts.empty()) return RAFT_BUSY;
    snap_checkpoint &c = H->ckpts.back();
    uint64_t index = H->raft.last_applied;
    if (c.bytes > kSnapshotMaxBytes || c.index < H->tail_from || c.index > index ||
        H->log_bytes < c.bytes / kImageToLog)
        return RAFT_BUSY;
    auto *t = new snapshot_taking;
    t->ckpt = c;
    t->index = index;
    for (const auto &e : H->tail) {
        if (e.first <= c.index || e.first > index) continue;
        snap_entry_encode(&t->entries, e.first, e.second.data(), e.second.size());
        t->count++;
    }
    c.users++;
    H->taking = t;
    if (H->fsm.snapshot_async == nullptr) return fsm_snapshot_async(nullptr, bufs, n_bufs);
    return 0;
}

// On a worker thread: only the image in H->taking is touched.
int fsm_snapshot_async(struct raft_fsm *, struct raft_buffer **bufs, unsigned *n_bufs) {
    snapshot_taking *t = H->taking;
    int err = snap_image_make(t->ckpt, t->index, t->entries, t->count, &t->pieces);
    if (err != 0) {
        fprintf(stderr, "snapshot at %llu: %s\n", static_cast<unsigned long long>(t->index),
                strerror(err));
        return RAFT_IOERR;
    }
    for (const snap_piece &p : t->pieces) t->bufs.push_back({p.base, p.len});
    *bufs = t->bufs.data();
    *n_bufs = static_cast<unsigned>(t->bufs.size());
    return 0;
}

int fsm_snapshot_finalize(struct raft_fsm *, struct raft_buffer **bufs, unsigned *n_bufs) {
    snapshot_taking *t = H->taking;
    H->taking = nullptr;
    if (bufs != nullptr) *bufs = nullptr;
    if (n_bufs != nullptr) *n_bufs = 0;
    if (t == nullptr) return 0;
    if (!t->pieces.empty()) {
        H->snapshots_taken++;
        H->log_bytes = 0;
    }
    snap_image_free(&t->pieces);
    for (snap_checkpoint &c : H->ckpts)
        if (c.seq == t->ckpt.seq) c.users--;
    delete t;
    checkpoints_prune();
    return 0;
}

// A step of an install on the serving thread: called there while the log
// starts, asked of it through an event (and waited for) afterwards.
int restore_call(snap_restore *r, int step) {
    if (!H->running) return H->shared->restore_step(r, step);
    vdb::MutexLock lock(&H->shared->mu);
    uint64_t seq = ++H->shared->restore_asked;
    raft_event ev{RAFT_EV_RESTORE, static_cast<uint64_t>(step), 0, std::string()};
    ev.restore = r;
    event_push(std::move(ev));
    while (H->shared->restore_done < seq) {
        if (H->shared->quit) return ECANCELED;
        H->shared->restore_cv.wait_for(&H->shared->mu, std::chrono::milliseconds(kRestoreWaitMs));
    }
    return H->shared->restore_result;
}

// Installs an image: the homes whose copies are older than its checkpoint
// (every home, to rebuild) are staged here and put in place by the serving
// thread, which then applies the image's entries. A copy that cannot be
// made from it ends the member while the helper runs: the library has made
// the image its log's start already, and going on would apply the entries
// after it to copies without it; the next start installs it again (at the
// start itself, this start fails). 0 with *index the image's, or the
// library's code.
int image_install(const char *base, size_t len, bool rebuild, uint64_t *index) {
    snap_restore r;
    std::string why;
    if (snap_image_parse(base, len, &r, &why) != 0) {
        fprintf(stderr, "snapshot: %s\n", why.c_str());
        return RAFT_CORRUPT;
    }
    r.rebuild = rebuild;
    H->shared->install_bytes = 0;
    H->shared->install_total = len;
    int err = restore_call(&r, RAFT_RESTORE_ASK);
    for (auto &h : r.homes)
        if (err == 0 && h.wanted)
            err = snap_home_stage(r, &h, h.path, &H->shared->install_bytes, &why);
    if (err == 0) err = restore_call(&r, RAFT_RESTORE_INSTALL);
    H->shared->install_total = 0;
    if (err != 0) {
        fprintf(stderr, "snapshot at %llu: %s\n", static_cast<unsigned long long>(r.index),
                why.empty() ? strerror(err) : why.c_str());
        for (auto &h : r.homes)
            if (!h.staged.empty()) (void)vdb_replica_discard(h.staged.c_str());
        if (H->running && err != ECANCELED) {
            fprintf(stderr, "a snapshot could not be installed; this member stops\n");
            fflush(stderr);
            _exit(3);
        }
        return err == ECANCELED ? RAFT_CANCELED : RAFT_IOERR;
    }
    *index = r.index;
    return 0;
}

// An image that the library installs (one the leader sent, or this
// member's last at the log's start). The buffer is this function's once it
// succeeds.
int fsm_restore(struct raft_fsm *, struct raft_buffer *buf) {
    uint64_t index = 0;
    int rv = image_install(static_cast<const char *>(buf->base), buf->len, false, &index);
    if (rv != 0) return rv;
    raft_free(buf->base);
    // The copies are at the image's index now: older checkpoints and
    // entries before it are of no more use.
    for (const snap_checkpoint &c : H->ckpts) snap_checkpoint_discard(c);
    H->ckpts.clear();
    H->tail.clear();
    H->tail_from = index;
    H->snapshots_installed++;
    return 0;
}

// A deposed leader's copies may hold writes that never committed: they are
// made anew from the newest checkpoint (of a committed state) and every
// entry applied after it, as an image of this member's own, installed in
// place of every copy. Without a checkpoint to make it of, the member ends
// (status 3), and its next start makes its copies anew from its log.
void rebuild_check(void) {
    {
        vdb::MutexLock lock(&H->shared->mu);
        if (!H->shared->rebuild_asked) return;
        H->shared->rebuild_asked = false;
    }
    uint64_t index = H->raft.last_applied;
    std::string image;
    int err = H->ckpts.empty() || H->ckpts.back().index < H->tail_from ? ENOENT : 0;
    if (err == 0) {
        const snap_checkpoint &c = H->ckpts.back();
        std::string entries;
        uint32_t count = 0;
        for (const auto &e : H->tail) {
            if (e.first <= c.index || e.first > index) continue;
            snap_entry_encode(&entries, e.first, e.second.data(), e.second.size());
            count++;
        }
        std::vector<snap_piece> pieces;
        err = snap_image_make(c, index, entries, count, &pieces);
        for (const snap_piece &p : pieces) image.append(static_cast<const char *>(p.base), p.len);
        snap_image_free(&pieces);
    }
    if (err == 0) err = image_install(image.data(), image.size(), true, &index) == 0 ? 0 : EIO;
    if (err != 0) {
        fprintf(stderr, "the copies could not be made anew in place (%s); this member stops\n",
                strerror(err));
        fflush(stderr);
        _exit(3);
    }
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

bool append_one(std::string *entry, uint64_t upto);

// Appends what the serving thread queued: each sealed entry alone, then
// the rest as one entry. Nothing is appended
// unless this member leads: those writes never reach the log.
void append_next(void) {
    std::deque<std::pair<std::string, uint64_t>> entries;
    {
        vdb::MutexLock lock(&H->shared->mu);
        entries.swap(H->shared->sealed);
        if (!H->shared->next.empty()) entries.emplace_back(std::string(), H->shared->next_upto);
        if (!H->shared->next.empty()) entries.back().first.swap(H->shared->next);
    }
    for (auto &e : entries)
        if (!append_one(&e.first, e.second)) return;
}

// Appends the bytes as one entry; false when this member does not lead.
bool append_one(std::string *entry, uint64_t upto) {
    std::string &next = *entry;
    if (!H->leading || raft_state(&H->raft) != RAFT_LEADER) {
        H->leading = true;  // so that the loss is told, once
        leadership_lost();
        return false;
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
        return false;
    }
    H->own.emplace_back(r->req.index, upto);
    return true;
}

// The leader's record of whom it hears: the library marks a member that
// answered within the current election timeout, and clears the marks at
// each timeout's end.
void contact_take(void) {
    struct raft *r = &H->raft;
    if (raft_state(r) != RAFT_LEADER) return;
    uint64_t now = uv_now(&H->loop);
    for (unsigned i = 0; i < r->configuration.n; i++)
        if (r->configuration.servers[i].id == r->id || r->leader_state.progress[i].recent_recv)
            H->heard_at[r->configuration.servers[i].id] = now;
}

// Whether the leader heard from member id within the last two election
// timeouts (a mark may have been cleared just now).
bool member_reached(uint64_t id) {
    auto at = H->heard_at.find(id);
    return id == H->raft.id ||
           (at != H->heard_at.end() && uv_now(&H->loop) - at->second <= 2 * H->election_ms);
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
    f.snapshot_index = r->log.snapshot.last_index;
    f.snapshot_term = r->log.snapshot.last_term;
    f.checkpoint_index = H->ckpts.empty() ? 0 : H->ckpts.back().index;
    f.snapshots_taken = H->snapshots_taken;
    f.snapshots_installed = H->snapshots_installed;
    for (unsigned i = 0; i < r->configuration.n; i++) {
        const struct raft_server &s = r->configuration.servers[i];
        bool leader = f.role == RAFT_LEADER;
        uint64_t match = leader ? r->leader_state.progress[i].match_index : 0;
        f.members.push_back({s.id, s.address, s.role, match, leader && member_reached(s.id)});
        if (s.id == r->id) f.own_role = s.role;
    }
    vdb::MutexLock lock(&H->shared->mu);
    // The serving thread counts what its copies hold from this figure.
    bool moved = f.applied != H->shared->figures.applied;
    H->shared->figures = std::move(f);
    if (moved) notify();
}

const struct raft_server *config_find(uint64_t id, const std::string *address) {
    const struct raft_configuration &conf = H->raft.configuration;
    for (unsigned i = 0; i < conf.n; i++)
        if (address != nullptr ? *address == conf.servers[i].address : conf.servers[i].id == id)
            return &conf.servers[i];
    return nullptr;
}

std::string member_text(uint64_t id, const char *address) {
    return "member " + std::to_string(id) + " (" + address + ")";
}

// Tells the serving thread how the change ended, once.
void change_tell(bool failed, const std::string &text) {
    change_state &c = H->change;
    if (c.answered) return;
    c.answered = true;
    if (!c.in_flight) c.step = CHANGE_NONE;
    vdb::MutexLock lock(&H->shared->mu);
    event_push({RAFT_EV_CHANGED, 0, H->raft.current_term, text, failed});
}

// A change refused ahead of any step.
void change_refuse(const std::string &why) {
    vdb::MutexLock lock(&H->shared->mu);
    event_push({RAFT_EV_CHANGED, 0, H->raft.current_term, why, true});
}

std::string not_leader_text(void) {
    raft_id id = 0;
    const char *address = nullptr;
    raft_leader(&H->raft, &id, &address);
    if (id == 0) return "this member is not the leader, and no leader is known now";
    return "this member is not the leader: " + member_text(id, address) + " leads; ask it";
}

std::string library_text(int rv) {
    if (rv == RAFT_CANTCHANGE) return "another change of the members is under way";
    if (rv == RAFT_NOTLEADER) return not_leader_text();
    if (rv == RAFT_LEADERSHIPLOST)
        return "this member lost the lead ahead of the change's commit, which may still come: "
               "see the new leader's status";
    return raft_strerror(rv);
}

void change_cb(struct raft_change *, int status);

// Starts the library's part of a step (role: RAFT_STANDBY or RAFT_VOTER
// for an assignment); a refusal ends the change.
void change_step_start(change_step step, int role) {
    change_state &c = H->change;
    struct raft *r = &H->raft;
    int rv;
    if (step == CHANGE_ADDING)
        rv = raft_add(r, &c.req, c.ask.id, c.ask.address.c_str(), change_cb);
    else if (step == CHANGE_REMOVING)
        rv = raft_remove(r, &c.req, c.ask.id, change_cb);
    else
        rv = raft_assign(r, &c.req, c.ask.id, role, change_cb);
    c.step = step;
    c.in_flight = rv == 0;
    if (rv != 0) change_tell(true, library_text(rv));
}

void catch_up_begin(void) {
    H->change.step = CHANGE_CATCHING_UP;
    H->change.target = raft_last_index(&H->raft);
}

// The library's answer to a step: the next step, or the end.
void change_cb(struct raft_change *, int status) {
    change_state &c = H->change;
    c.in_flight = false;
    if (c.answered) {
        c.step = CHANGE_NONE;
        return;
    }
    std::string who = member_text(c.ask.id, c.ask.address.c_str());
    if (status != 0) {
        change_tell(true, who + ": " + library_text(status));
        return;
    }
    if (c.step == CHANGE_ADDING)
        change_step_start(CHANGE_STANDBY, RAFT_STANDBY);
    else if (c.step == CHANGE_STANDBY)
        catch_up_begin();
    else if (c.step == CHANGE_PROMOTING)
        change_tell(false, who + " is a voter");
    else if (c.ask.id == H->raft.id)
        change_tell(false, "member " + std::to_string(c.ask.id) +
                               " is removed; it leads no more, and the others elect a leader");
    else
        change_tell(false, "member " + std::to_string(c.ask.id) + " is removed");
}

// Why an add cannot be made, or "".
std::string add_problem(const raft_change_ask &ask, const struct raft_server *same) {
    if (same != nullptr && same->address != ask.address)
        return "member " + std::to_string(ask.id) + " is in the group at " + same->address;
    if (same != nullptr && same->role == RAFT_VOTER)
        return member_text(ask.id, same->address) + " is a voter already";
    const struct raft_server *at = config_find(0, &ask.address);
    if (at != nullptr && at->id != ask.id)
        return ask.address + " is the address of member " + std::to_string(at->id);
    if (same == nullptr && H->raft.configuration.n >= kMaxConfigured)
        return "the group has " + std::to_string(kMaxConfigured) + " members, the most it takes";
    return "";
}

// Why a removal cannot be made, or "".
std::string remove_problem(const raft_change_ask &ask, const struct raft_server *same) {
    if (same == nullptr) return "member " + std::to_string(ask.id) + " is not in the group";
    if (!ask.address.empty() && ask.address != same->address)
        return "member " + std::to_string(ask.id) + " is at " + same->address + ", not at " +
               ask.address;
    // The change commits only on a majority of the voters it leaves, and
    // the library counts by that configuration at once: without enough of
    // them in reach the group would commit nothing more.
    const struct raft_configuration &conf = H->raft.configuration;
    unsigned voters = 0, reached = 0;
    for (unsigned i = 0; i < conf.n; i++) {
        if (conf.servers[i].role != RAFT_VOTER || conf.servers[i].id == ask.id) continue;
        voters++;
        if (member_reached(conf.servers[i].id)) reached++;
    }
    if (same->role == RAFT_VOTER && voters == 0)
        return member_text(ask.id, same->address) + " is the group's only voter";
    if (same->role == RAFT_VOTER && reached * 2 <= voters)
        return "removing member " + std::to_string(ask.id) + " would leave " +
               std::to_string(reached) + " of " + std::to_string(voters) +
               " voters in reach of the leader, no majority: the group could commit nothing; "
               "bring the others back first";
    return "";
}

// The serving thread is asked to stop making writes; the removal waits
// until it has and they have committed.
void leave_ask(void) {
    H->change.step = CHANGE_DRAINING;
    vdb::MutexLock lock(&H->shared->mu);
    H->shared->leave_stopped = false;
    event_push({RAFT_EV_LEAVING, 0, H->raft.current_term, std::string()});
}

// A change that the serving thread asked: checked against the configuration
// that the log holds now, then its first step.
void change_begin(raft_change_ask ask) {
    change_state &c = H->change;
    if (c.step != CHANGE_NONE) return change_refuse("another change of the members is under way");
    if (raft_state(&H->raft) != RAFT_LEADER) return change_refuse(not_leader_text());
    const struct raft_server *same = config_find(ask.id, nullptr);
    bool add = ask.action == RAFT_CHANGE_ADD;
    std::string why = add ? add_problem(ask, same) : remove_problem(ask, same);
    if (!why.empty()) return change_refuse(why);
    if (ask.address.empty()) ask.address = same->address;
    c.ask = ask;
    c.answered = false;
    c.deadline = uv_now(&H->loop) + kChangeWaitMs;
    // An add that ended short of its promotion goes on where it stopped.
    // A leader that removes itself steps down once the removal commits: its
    // own writes commit first (the serving thread stopped making them), so
    // that it leaves as a follower whose copies the log holds whole.
    if (!add && ask.id == H->raft.id)
        leave_ask();
    else if (!add)
        change_step_start(CHANGE_REMOVING, 0);
    else if (same == nullptr)
        change_step_start(CHANGE_ADDING, 0);
    else if (same->role == RAFT_SPARE)
        change_step_start(CHANGE_STANDBY, RAFT_STANDBY);
    else
        catch_up_begin();
}

// Each tick: a catching-up member that holds enough is promoted; a change
// past its time, or whose leader is gone, ends.
void change_tick(void) {
    change_state &c = H->change;
    if (c.step == CHANGE_NONE || c.answered) return;
    struct raft *r = &H->raft;
    std::string who = member_text(c.ask.id, c.ask.address.c_str());
    if (c.step == CHANGE_CATCHING_UP && raft_state(r) != RAFT_LEADER)
        return change_tell(true, who + " stays a standby: " + not_leader_text());
    if (c.step == CHANGE_DRAINING && raft_state(r) != RAFT_LEADER)
        return change_tell(true, not_leader_text());
    if (c.step == CHANGE_DRAINING && H->own.empty()) {
        bool drained;
        {
            vdb::MutexLock lock(&H->shared->mu);
            drained = H->shared->leave_stopped && H->shared->next.empty();
        }
        if (drained) return change_step_start(CHANGE_REMOVING, 0);
    }
    uint64_t match = 0;
    for (unsigned i = 0; raft_state(r) == RAFT_LEADER && i < r->configuration.n; i++)
        if (r->configuration.servers[i].id == c.ask.id)
            match = r->leader_state.progress[i].match_index;
    if (c.step == CHANGE_CATCHING_UP && match >= c.target)
        return change_step_start(CHANGE_PROMOTING, RAFT_VOTER);
    if (uv_now(&H->loop) < c.deadline) return;
    std::string late = "not done within " + std::to_string(kChangeWaitMs / 1000) + " s: ";
    if (c.step == CHANGE_CATCHING_UP || c.step == CHANGE_PROMOTING)
        change_tell(true, late + who + " holds the log to " + std::to_string(match) + " of " +
                              std::to_string(raft_last_index(r)) +
                              " and stays a standby (add it again to go on, or remove it)");
    else if (c.step == CHANGE_DRAINING)
        change_tell(true, late + "this leader's last writes did not commit; it stays");
    else
        change_tell(true, late + "it may still be made: see the leader's status");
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
    raft_change_ask ask;
    bool asked;
    {
        vdb::MutexLock lock(&H->shared->mu);
        asked = H->shared->change_asked;
        H->shared->change_asked = false;
        if (asked) ask = H->shared->change;
    }
    if (asked) change_begin(ask);
    rebuild_check();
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
    contact_take();
    change_tick();
    lease_tick();
    checkpoints_tick();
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
                      bool join, unsigned election_timeout_ms, raft_shared *shared,
                      std::string *error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    H = new helper_state;
    H->shared = shared;
    H->members = members;
    H->dir = dir;
    H->election_ms = election_timeout_ms;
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
    H->fsm.version = 3;
    H->fsm.apply = fsm_apply;
    H->fsm.snapshot = fsm_snapshot;
    H->fsm.restore = fsm_restore;
    H->fsm.snapshot_finalize = fsm_snapshot_finalize;
    // The image is made on a worker thread (its files' digests read) where
    // the segment log can run work there: its version 1 has async_work
    // already, and says so by that field alone.
    if (rv == 0 && H->io.async_work != nullptr) {
        if (H->io.version < 2) H->io.version = 2;
        H->fsm.snapshot_async = fsm_snapshot_async;
    }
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
    // Segments (each snapshot closes the one open) of about 256 bytes an
    // entry of the threshold, 1 to 8 MiB: smaller ones are made and synced
    // so often under load that they cost the log's rate.
    size_t segment =
        std::min<size_t>(std::max<size_t>(size_t{snapshot_entries} * 256, 1 << 20), 8 << 20);
    raft_uv_set_segment_size(&H->io, segment & ~size_t{4095});
    raft_set_snapshot_threshold(&H->raft, snapshot_entries);
    raft_set_snapshot_trailing(&H->raft, snapshot_entries / 4);
    // Table files are compressed already; the library's own compression
    // would hold another whole copy of the image in memory.
    (void)raft_uv_set_snapshot_compression(&H->io, false);
    H->lease_ns = uint64_t{election_timeout_ms} * 1000000u * 3 / 4;
    H->lease_every_ns = uint64_t{election_timeout_ms} * 1000000u / 4;
    // A member cut off and healed asks the others first, so that it does not
    // depose a leader that the rest still hear.
    raft_set_pre_vote(&H->raft, true);
    // A joining member's first configuration is the one the leader sends:
    // one of its own would be another group's.
    if (!join && bootstrap(error) != 0) return -1;
    // No vote within a lease that this member may have confirmed before its
    // log was lost (db_server_raft.h): it hears nobody for the lease's length.
    struct timespec pause = {static_cast<time_t>(H->lease_ns / 1000000000u),
                             static_cast<long>(H->lease_ns % 1000000000u)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    rv = raft_start(&H->raft);
    if (rv != 0) {
        // The library leaves its own text empty for some failures (a
        // transport port taken since start-up tried it).
        const char *text = raft_errmsg(&H->raft);
        *error = std::string("raft start: ") + (text[0] != '\0' ? text : raft_strerror(rv));
        return -1;
    }
    // The start restored the last snapshot, if any: entries from here on.
    H->tail_from = H->raft.last_applied;
    uv_timer_start(&H->tick, on_tick, kTickMs, kTickMs);
    H->running = true;
    helper_thread = std::thread(helper_main);
    return 0;
}

void raft_helper_snapshot_entries(unsigned n) {
    snapshot_entries = n;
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
