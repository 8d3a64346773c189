// The consensus log's helper thread (db_server_raft.h). Everything below
// the shared record runs on the helper thread alone: the Raft library is
// not thread-safe, and every call into it is made from its uv loop.
#include "server/replica/db_server_raft.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <uv.h>
// The library's headers declare C functions without saying so.
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include "storage/vdb.h"

namespace {

// How often the helper looks at its state (role, term) and its figures.
constexpr unsigned kTickMs = 10;
// How long the helper waits at most, in one turn, for the serving thread's
// step of an install; it asks again until quit.
constexpr int kRestoreWaitMs = 100;

unsigned snapshot_entries = kSnapshotEntries;

// An image being made of a checkpoint (fsm_snapshot to its finalize).
struct snapshot_taking {
    snap_checkpoint ckpt;
    uint64_t index = 0;
    std::string entries;  // encoded, after ckpt.index up to index
    uint32_t count = 0;
    std::vector<snap_piece> pieces;
    std::vector<struct raft_buffer> bufs;
};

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
    uint64_t snapshots_taken = 0, snapshots_installed = 0, install_total = 0;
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

void leadership_lost(void) {
    if (!H->leading) return;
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
// next one every half of the snapshot threshold.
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
        ask = !take && !H->shared->ckpt_given && !H->shared->ckpt_wanted &&
              (H->ckpts.empty() || applied - newest >= snapshot_entries / 2);
        if (ask) {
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
// checkpoint, or only one too large for an image.
int fsm_snapshot(struct raft_fsm *, struct raft_buffer **bufs, unsigned *n_bufs) {
    *bufs = nullptr;
    *n_bufs = 0;
    if (H->taking != nullptr || H->ckpts.empty()) return RAFT_BUSY;
    snap_checkpoint &c = H->ckpts.back();
    uint64_t index = H->raft.last_applied;
    if (c.bytes > kSnapshotMaxBytes || c.index < H->tail_from || c.index > index) return RAFT_BUSY;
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
    if (!t->pieces.empty()) H->snapshots_taken++;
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

// Installs an image (one the leader sent, or this member's last at the
// log's start): the homes whose copies are older than its checkpoint are
// staged here and put in place by the serving thread, which then applies
// the image's entries. The buffer is this function's once it succeeds.
int fsm_restore(struct raft_fsm *, struct raft_buffer *buf) {
    snap_restore r;
    std::string why;
    if (snap_image_parse(static_cast<const char *>(buf->base), buf->len, &r, &why) != 0) {
        fprintf(stderr, "snapshot: %s\n", why.c_str());
        return RAFT_CORRUPT;
    }
    H->install_total = buf->len;
    H->shared->install_bytes = 0;
    int err = restore_call(&r, RAFT_RESTORE_ASK);
    for (auto &h : r.homes)
        if (err == 0 && h.wanted)
            err = snap_home_stage(r, &h, h.path, &H->shared->install_bytes, &why);
    if (err == 0) err = restore_call(&r, RAFT_RESTORE_INSTALL);
    H->install_total = 0;
    if (err != 0) {
        fprintf(stderr, "snapshot at %llu: %s\n", static_cast<unsigned long long>(r.index),
                why.empty() ? strerror(err) : why.c_str());
        for (auto &h : r.homes)
            if (!h.staged.empty()) (void)vdb_replica_discard(h.staged.c_str());
        return err == ECANCELED ? RAFT_CANCELED : RAFT_IOERR;
    }
    raft_free(buf->base);
    // The copies are at the image's index now: older checkpoints and
    // entries before it are of no more use.
    for (const snap_checkpoint &c : H->ckpts) snap_checkpoint_discard(c);
    H->ckpts.clear();
    H->tail.clear();
    H->tail_from = r.index;
    H->snapshots_installed++;
    return 0;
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
        vdb::MutexLock lock(&H->shared->mu);
        event_push({RAFT_EV_LEADING, H->raft.last_applied, b->term, std::string()});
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
    f.install_total = H->install_total;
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
    // Segments small enough that a snapshot lets the log drop whole ones:
    // about 256 bytes an entry of the threshold, 64 KiB to 8 MiB.
    size_t segment =
        std::min<size_t>(std::max<size_t>(size_t{snapshot_entries} * 256, 64 << 10), 8 << 20);
    raft_uv_set_segment_size(&H->io, segment & ~size_t{4095});
    raft_set_snapshot_threshold(&H->raft, snapshot_entries);
    raft_set_snapshot_trailing(&H->raft, snapshot_entries / 4);
    // Table files are compressed already; the library's own compression
    // would hold another whole copy of the image in memory.
    (void)raft_uv_set_snapshot_compression(&H->io, false);
    // A member cut off and healed asks the others first, so that it does not
    // depose a leader that the rest still hear.
    raft_set_pre_vote(&H->raft, true);
    if (bootstrap(error) != 0) return -1;
    rv = raft_start(&H->raft);
    if (rv != 0) {
        *error = std::string("raft start: ") + raft_errmsg(&H->raft);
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
