// Replicated homes, the serving thread's side (db_server_replica.h): the
// options, the tap that turns the library's writes into log records, the
// helper's events (committed entries applied to the copies, leadership
// gained and lost), the handle ID blocks reserved through the log, and the
// held replies' wait for the log.
//
// An entry is a version byte (1) and records, each a kind byte and its
// fields, numbers little-endian:
//   'B' u16 name length, the home's name, u32 length, a write batch
//   'I' u64 the handle ID mark: no leader gives out an ID at or above it
//       before a later mark has committed, and none after it below it
//   0   padding to a multiple of 8 bytes: zeros to the end
// Entries are on disk in every member's log: their form never changes.
#include "server/replica/db_server_replica.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/access/db_server_caller.h"
#include "server/cluster/db_server_etcd.h"
#include "server/db_server_dispatch.h"
#include "server/db_server_files.h"
#include "server/db_server_hold.h"
#include "server/db_server_home_state.h"
#include "server/db_server_ids.h"
#include "server/db_server_loop.h"
#include "server/db_server_svc.h"
#include "server/db_server_util.h"
#include "server/db_server_watch.h"
#include "server/ops/db_server_metrics.h"
#include "server/ops/db_server_ops.h"
#include "server/replica/db_server_advert.h"
#include "server/replica/db_server_raft.h"
#include "storage/vdb.h"

namespace {

constexpr unsigned kMaxMembers = OPS_REPLICA_MEMBERS;
constexpr unsigned kDefaultElectionMs = 1000;
constexpr char kLogDir[] = "__vdb_log";
constexpr unsigned char kEntryVersion = 1;
// How long a clean stop waits for the leader's last writes to commit.
constexpr int kStopWaitMs = 5000;

struct settings_t {
    const char *members = nullptr;
    long long id = -1;
    unsigned election_ms = kDefaultElectionMs;
    const char *log_dir = nullptr;
    bool join = false;
    long long snapshot_entries = -1;
} settings;

enum role_t { FOLLOWING, STARTING, LEADING };

// A home's copy: the member's own environment on it keeps the engine open
// for the entries it applies.
struct copy_t {
    home_entry *home;
    std::string resolved;
    vdb_env *env = nullptr;
    uint64_t applied = 0;  // the store's applied index
};

const char *prog = "";
std::vector<raft_member> members;
std::vector<copy_t> copies;
raft_shared shared;
loop_watch event_watch;
role_t role = FOLLOWING;
uint64_t term = 0;
uint64_t written = 0;         // the number of the last write queued for the log
uint64_t store_written = 0;   // the last of them that changed a copy (not an ID mark)
uint64_t acked = 0;           // every write up to it is committed
uint64_t acked_index = 0;     // the index of the entry that committed it
uint64_t start_upto = 0;      // STARTING: the ID block's write, whose commit starts serving
int64_t start_base = 0;       // STARTING: where that block begins
uint64_t copies_applied = 0;  // every entry up to it is in the copies
int64_t ids_logged = 0;       // the highest ID mark that the log committed
int64_t ids_asked = 0;        // a mark appended and not yet committed; 0 none
uint64_t ids_asked_upto = 0;
int (*file_extend)(int64_t id) = nullptr;  // ids_extend of an unreplicated run
// LEADING: the lease ran out, and the homes are not served until the
// helper renews it.
bool lease_out = false;
// LEADING: this member asked its own removal; it serves nothing meanwhile.
bool leaving = false;

uint64_t lead_index = 0;      // the index at which this member's lead began
uint64_t checkpoint_seq = 0;  // the last checkpoint's number
bool rebuilding = false;      // the copies may hold writes never committed

void checkpoint_drop_unresolved(void);

[[noreturn]] void start_failed(const std::string &what) {
    fprintf(stderr, "%s: %s\n", prog, what.c_str());
    exit(1);
}

void put_u16(std::string *out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xff));
    out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void put_u32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string *out, uint64_t v) {
    for (int i = 0; i < 8; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Queues one record for the next entry; its write number.
uint64_t record_queue(const std::string &record) {
    bool wake;
    {
        vdb::MutexLock lock(&shared.mu);
        wake = shared.next.empty();
        if (wake) shared.next.push_back(static_cast<char>(kEntryVersion));
        shared.next += record;
        shared.next_upto = ++written;
    }
    if (wake) raft_helper_wake();
    return written;
}

copy_t *copy_by_resolved(const char *home) {
    for (copy_t &c : copies)
        if (c.resolved == home) return &c;
    return nullptr;
}

copy_t *copy_by_name(const char *name, size_t len) {
    for (copy_t &c : copies)
        if (strlen(c.home->name) == len && memcmp(c.home->name, name, len) == 0) return &c;
    return nullptr;
}

// The library's tap: only what the leader writes while serving goes to the
// log; a follower's own writes are those of an engine's open.
void tap(void *, const char *home, const char *batch, size_t len) {
    if (role != LEADING) return;
    copy_t *c = copy_by_resolved(home);
    if (c == nullptr) return;
    std::string record;
    record.reserve(len + 16 + strlen(c->home->name));
    record.push_back('B');
    put_u16(&record, static_cast<uint32_t>(strlen(c->home->name)));
    record += c->home->name;
    put_u32(&record, static_cast<uint32_t>(len));
    record.append(batch, len);
    store_written = record_queue(record);
}

uint64_t log_point(void) {
    return role == LEADING ? written : 0;
}

int log_state(uint64_t point) {
    if (role != LEADING) return ECONNABORTED;
    return point <= acked ? 0 : EINPROGRESS;
}

void ids_ask(int64_t base) {
    int64_t mark = base + IDS_BLOCK;
    if (mark > int64_t{INT32_MAX} + 1) mark = int64_t{INT32_MAX} + 1;
    std::string record(1, 'I');
    put_u64(&record, static_cast<uint64_t>(mark));
    ids_asked = mark;
    ids_asked_upto = record_queue(record);
}

// The leader's ids_extend: IDs below the committed mark only, the next
// block asked for when half of this one is given out.
int ids_extend_logged(int64_t id) {
    if (role != LEADING) return EAGAIN;
    if (id >= ids_logged) {
        if (ids_asked == 0) ids_ask(id);
        return EAGAIN;
    }
    if (ids_asked == 0 && ids_logged - id <= IDS_BLOCK / 2) ids_ask(ids_logged);
    ids_mark = ids_asked != 0 ? ids_logged : ids_logged - IDS_BLOCK / 2;
    if (ids_mark <= id) ids_mark = ids_logged;
    return 0;
}

void ids_committed(int64_t mark) {
    if (mark <= ids_logged) return;
    ids_logged = mark;
    int err = ids_write_all(mark);
    if (err != 0) fprintf(stderr, "%s: %s: %s\n", prog, IDS_FILE, strerror(err));
}

[[noreturn]] void copy_failed(const copy_t &c, const char *what, int ret) {
    fprintf(stderr, "%s: home %s: %s: %s; this member stops\n", prog, c.home->name, what,
            db_strerror(ret));
    fflush(stderr);
    _exit(3);
}

[[noreturn]] void entry_failed(uint64_t index, const char *what) {
    fprintf(stderr, "%s: log entry %llu: %s; this member stops\n", prog,
            static_cast<unsigned long long>(index), what);
    fflush(stderr);
    _exit(3);
}

// Applies a committed entry of another member to the copies: each copy's
// batches of the entry in one write, so that a copy holds an entry whole or
// not at all.
void entry_apply(uint64_t index, const std::string &data) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
    size_t n = data.size(), at = 1;
    if (n == 0 || p[0] != kEntryVersion) entry_failed(index, "unknown form");
    std::vector<std::vector<const char *>> batches(copies.size());
    std::vector<std::vector<size_t>> lens(copies.size());
    while (at < n) {
        unsigned char kind = p[at++];
        if (kind == 0) {  // padding: zeros to the end
            while (at < n && p[at] == 0) at++;
            break;
        }
        if (kind == 'I' && n - at >= 8) {
            ids_committed(static_cast<int64_t>(get_le(p + at, 8)));
            at += 8;
            continue;
        }
        if (kind != 'B' || n - at < 2) break;
        size_t name_len = get_le(p + at, 2);
        if (n - at - 2 < name_len + 4) break;
        const char *name = data.data() + at + 2;
        at += 2 + name_len;
        size_t len = get_le(p + at, 4);
        at += 4;
        if (n - at < len) break;
        copy_t *c = copy_by_name(name, name_len);
        if (c != nullptr) {
            batches[c - copies.data()].push_back(data.data() + at);
            lens[c - copies.data()].push_back(len);
        }
        at += len;
    }
    if (at != n) entry_failed(index, "malformed");
    for (size_t i = 0; i < copies.size(); i++) {
        copy_t &c = copies[i];
        if (batches[i].empty() || index <= c.applied) continue;
        int ret =
            vdb_replica_apply(c.env, batches[i].data(), lens[i].data(), batches[i].size(), index);
        if (ret != 0) copy_failed(c, "applying the log", ret);
        c.applied = index;
    }
}

void copy_open(copy_t *c) {
    int ret = db_env_create(&c->env, 0);
    if (ret == 0) ret = vdb_env_open(c->env, c->home->path, 0x27921, 0);
    if (ret != 0) copy_failed(*c, "open", ret);
}

void copy_close(copy_t *c) {
    if (c->env != nullptr) (void)vdb_env_close(c->env, 0);
    c->env = nullptr;
}

// A copy marked as led whose process ended ahead of its last writes' commit
// may hold writes that the group never committed: it is made anew, empty,
// and filled again from what the log holds, which is the group's (this
// member's last snapshot, of a committed state, and the entries after it;
// of those, the library applies only what the group committed). The log
// stays, with the votes it recorded.
void copy_rebuild(copy_t *c) {
    fprintf(stderr,
            "%s: home %s: this copy was led and the process ended ahead of its last writes' "
            "commit; it may hold writes the group never committed: it is made anew from the log\n",
            prog, c->home->name);
    copy_close(c);
    int ret = vdb_replica_clear(c->home->path);
    if (ret != 0)
        start_failed(std::string("home ") + c->home->name +
                     ": making the copy anew: " + db_strerror(ret));
    copy_open(c);
    c->applied = 0;
}

// This member leads term, and every entry up to index is applied: the homes
// are reopened, their copies marked as led, and the first ID block asked.
void lead_begin(uint64_t new_term, uint64_t index) {
    if (rebuilding) {
        fprintf(stderr, "%s: elected while its copies are made anew; this member stops\n", prog);
        fflush(stderr);
        _exit(3);
    }
    term = new_term;
    lead_index = index;
    for (copy_t &c : copies) {
        copy_close(&c);
        home_stop(c.home);
        if (home_recover(c.home, prog) != 0 || ids_adopt_home(c.home, prog) != 0)
            copy_failed(c, "recovery", EIO);
        copy_open(&c);
        if (c.applied < index) c.applied = index;
        int ret = vdb_replica_mark(c.env, c.applied, 1);
        if (ret != 0) copy_failed(c, "marking the copy", ret);
    }
    role = STARTING;
    int64_t base = static_cast<int64_t>(time(nullptr));
    if (base < ids_floor) base = ids_floor;
    if (base < ids_logged) base = ids_logged;
    ids_asked = 0;
    ids_ask(base);
    start_upto = ids_asked_upto;
    start_base = base;
    if (__dbsrv_verbose)
        printf("%s: leading term %llu\n", prog, static_cast<unsigned long long>(term));
}

void lead_serve(void) {
    role = LEADING;
    // Every ID that an earlier leader gave out lies below its last
    // committed mark, so below this block.
    if (ids_floor < start_base)
        ids_floor = static_cast<int32_t>(std::min<int64_t>(start_base, INT32_MAX));
    // The next block is asked for once half of this one is given out.
    ids_mark = std::max<int64_t>(ids_floor, ids_logged - IDS_BLOCK / 2);
    ids_extend = ids_extend_logged;
    std::string reason = "the leader of term " + std::to_string(term);
    for (copy_t &c : copies) {
        c.home->serving = 1;
        home_state_set(c.home, HOME_SERVING, reason.c_str());
    }
    advert_lead(term);
    if (__dbsrv_verbose)
        printf("%s: serving as leader of term %llu\n", prog, static_cast<unsigned long long>(term));
}

// The lead is gone: nothing more is served. A member whose every write to
// its copies committed follows; one with writes that may not have ends.
void lead_end(void) {
    if (role == FOLLOWING) return;
    bool clean = acked >= store_written;
    role = FOLLOWING;
    lease_out = false;
    leaving = false;
    advert_lead(0);
    ids_extend = file_extend;
    ids_asked = 0;
    std::string reason = "a follower after term " + std::to_string(term);
    for (copy_t &c : copies) {
        home_stop(c.home);
        home_state_set(c.home, HOME_STANDBY, reason.c_str());
    }
    checkpoint_drop_unresolved();
    if (!clean) {
        // The helper makes them anew from its newest checkpoint and the log,
        // or ends the member.
        fprintf(stderr,
                "%s: lost the lead of term %llu with writes the group may not have committed; "
                "its copies are made anew from the log\n",
                prog, static_cast<unsigned long long>(term));
        rebuilding = true;
        {
            vdb::MutexLock lock(&shared.mu);
            shared.rebuild_asked = true;
        }
        raft_helper_wake();
        return;
    }
    for (copy_t &c : copies) {
        if (acked_index > c.applied) c.applied = acked_index;
        int ret = vdb_replica_mark(c.env, c.applied, 0);
        if (ret != 0) copy_failed(c, "marking the copy", ret);
    }
    if (__dbsrv_verbose)
        printf("%s: following after term %llu\n", prog, static_cast<unsigned long long>(term));
}

// The ID mark that the log holds at the state of the copies: a mark queued
// with or ahead of the copies' last write is counted (a higher mark only
// makes a later leader start higher).
int64_t checkpoint_ids(void) {
    return std::max(ids_logged, role != FOLLOWING && ids_asked != 0 ? ids_asked : int64_t{0});
}

// Takes the checkpoint that the helper asked for, between calls. A
// follower's copies hold exactly the entries up to copies_applied (once
// every copy's own applied index is behind it: after a restart they may be
// ahead of the entries handed over again). A leader's copies hold its
// writes; when every one has committed they are the state of the entry that
// committed the last, otherwise the entry that carries the last write is
// sealed and the helper gives the checkpoint its index once it applies.
void checkpoint_take(void) {
    {
        vdb::MutexLock lock(&shared.mu);
        if (!shared.ckpt_wanted || shared.ckpt_given || rebuilding) return;
    }
    if (role == FOLLOWING) {
        for (const copy_t &c : copies)
            if (c.applied > copies_applied || c.env == nullptr) return;
        if (copies_applied == 0) return;
    }
    snap_checkpoint ck;
    ck.seq = ++checkpoint_seq;
    for (copy_t &c : copies) {
        // A follower's copies say where they are, so that a restart finds
        // them at least as new as this checkpoint and keeps them.
        if (role == FOLLOWING && c.applied < copies_applied) {
            int ret = vdb_replica_mark(c.env, copies_applied, 0);
            if (ret != 0) copy_failed(c, "marking the copy", ret);
            c.applied = copies_applied;
        }
        std::string dir = snap_checkpoint_dir(c.resolved, ck.seq);
        int ret = vdb_replica_checkpoint(c.env, dir.c_str());
        if (ret != 0) {
            fprintf(stderr, "%s: home %s: checkpoint: %s\n", prog, c.home->name, db_strerror(ret));
            snap_checkpoint_discard(ck);
            return;
        }
        ck.homes.emplace_back(c.home->name, dir);
    }
    (void)snap_checkpoint_measure(&ck);
    bool wake = false;
    {
        vdb::MutexLock lock(&shared.mu);
        shared.ckpt_wanted = false;
        ck.ids = static_cast<uint64_t>(checkpoint_ids());
        if (role == FOLLOWING) {
            ck.index = copies_applied;
        } else if (shared.acked >= store_written) {
            ck.index = std::max(shared.acked_index, lead_index);
        } else {
            ck.upto = store_written;
            if (!shared.next.empty()) {
                shared.sealed.emplace_back(std::string(), shared.next_upto);
                shared.sealed.back().first.swap(shared.next);
                wake = true;
            }
        }
        shared.ckpt = std::move(ck);
        shared.ckpt_given = true;
    }
    if (wake) raft_helper_wake();
}

// The lead is gone: a checkpoint whose entry has not applied may hold
// writes that never commit.
void checkpoint_drop_unresolved(void) {
    snap_checkpoint dropped;
    {
        vdb::MutexLock lock(&shared.mu);
        if (!shared.ckpt_given || shared.ckpt.index != 0) return;
        dropped = std::move(shared.ckpt);
        shared.ckpt = snap_checkpoint();
        shared.ckpt_given = false;
    }
    snap_checkpoint_discard(dropped);
}

// The serving thread's steps of an install (db_server_raft.h): which copies
// are older than the image's checkpoint; then each staged store in place of
// its copy's, the copy at the checkpoint's index, and the image's entries
// applied after it. A copy that cannot be put in place ends the member.
int restore_step(snap_restore *r, int step) {
    if (step == RAFT_RESTORE_ASK) {
        for (snap_restore::home &h : r->homes) {
            copy_t *c = copy_by_name(h.name.data(), h.name.size());
            h.wanted = c != nullptr &&
                       (r->rebuild || std::max(c->applied, copies_applied) < r->checkpoint);
            if (c != nullptr) h.path = c->resolved;
        }
        return 0;
    }
    for (snap_restore::home &h : r->homes) {
        copy_t *c = copy_by_name(h.name.data(), h.name.size());
        if (c == nullptr || !h.wanted || h.staged.empty()) continue;
        copy_close(c);
        home_stop(c->home);
        int ret = vdb_replica_install(c->resolved.c_str(), h.staged.c_str());
        if (ret != 0) copy_failed(*c, "installing a snapshot", ret);
        h.staged.clear();
        copy_open(c);
        ret = vdb_replica_mark(c->env, r->checkpoint, 0);
        if (ret != 0) copy_failed(*c, "marking the copy", ret);
        c->applied = r->checkpoint;
    }
    ids_committed(static_cast<int64_t>(r->ids));
    for (const auto &e : r->entries) entry_apply(e.first, e.second);
    if (r->index > copies_applied) copies_applied = r->index;
    if (r->rebuild) {
        rebuilding = false;
        fprintf(stderr, "%s: the copies were made anew at log index %llu\n", prog,
                static_cast<unsigned long long>(r->index));
    }
    if (__dbsrv_verbose)
        printf("%s: installed the snapshot at %llu\n", prog,
               static_cast<unsigned long long>(r->index));
    return 0;
}

void restore_answer(snap_restore *r, int step) {
    int ret = restore_step(r, step);
    vdb::MutexLock lock(&shared.mu);
    shared.restore_result = ret;
    shared.restore_done++;
    shared.restore_cv.notify_all();
}

// A member's ID: digits only, from 1 to the largest that --replica-id
// takes. true with *id set.
bool member_id(const std::string &text, uint64_t *id) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v == 0 || v > LLONG_MAX) return false;
    *id = v;
    return true;
}

// One ID@HOST:PORT: an ID (member_id), an IPv4 address (the log's
// transport takes no other) and a port from 1 to 65535. true with *m filled.
bool member_parse(const std::string &one, raft_member *m, std::string *error) {
    size_t sign = one.find('@');
    size_t colon = one.rfind(':');
    uint64_t id = 0;
    bool ok = sign != std::string::npos && member_id(one.substr(0, sign), &id) &&
              colon != std::string::npos && colon > sign + 1;
    struct in_addr ip;
    std::string host = ok ? one.substr(sign + 1, colon - sign - 1) : "";
    std::string port = ok ? one.substr(colon + 1) : "";
    ok = ok && inet_pton(AF_INET, host.c_str(), &ip) == 1 && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) >= 1 &&
         std::stoi(port) <= 65535;
    if (!ok) {
        *error =
            "\"" + one + "\": not ID@HOST:PORT (ID from 1, HOST an IPv4 address, PORT 1 to 65535)";
        return false;
    }
    m->id = id;
    // Written alike however the port was, so that a duplicate shows.
    m->address = host + ":" + std::to_string(std::stoi(port));
    return true;
}

bool parse_members(const char *text, std::string *error) {
    std::string all(text);
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        raft_member one;
        if (!member_parse(
                all.substr(at, comma == std::string::npos ? std::string::npos : comma - at), &one,
                error))
            return false;
        for (const raft_member &m : members) {
            if (m.id == one.id) *error = "member " + std::to_string(one.id) + " given twice";
            if (m.address == one.address) *error = "address " + one.address + " given twice";
            if (!error->empty()) return false;
        }
        members.push_back(one);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (members.empty() || members.size() > kMaxMembers) {
        *error = "1 to " + std::to_string(kMaxMembers) + " members";
        return false;
    }
    return true;
}

// A leader that removes itself stops serving first, so that every write it
// made has committed when the removal does; it then leaves as a follower.
void leave_begin(void) {
    if (role == LEADING) {
        leaving = true;
        for (copy_t &c : copies) {
            home_stop(c.home);
            home_state_set(c.home, HOME_STANDBY,
                           "leaving the group: its last writes commit, then its removal");
        }
    }
    // Every write made so far is queued: the helper may wait for them.
    vdb::MutexLock lock(&shared.mu);
    shared.leave_stopped = true;
}

// The removal was not made: a leader that still leads serves again (or
// once its lease runs again).
void leave_end(void) {
    if (!leaving) return;
    leaving = false;
    if (role != LEADING || lease_out) return;
    std::string reason = "the leader of term " + std::to_string(term);
    for (copy_t &c : copies) {
        c.home->serving = 1;
        home_state_set(c.home, HOME_SERVING, reason.c_str());
    }
}

// The admin socket's change of the members, one at a time: its answer
// waits for the helper's RAFT_EV_CHANGED.
void (*change_done)(bool ok, const std::string &text) = nullptr;

int replica_change(const std::string &action, const std::string &member,
                   void (*done)(bool ok, const std::string &text), std::string *error) {
    raft_change_ask ask;
    raft_member m;
    if (action == "add") {
        if (!member_parse(member, &m, error)) return -1;
        ask.address = m.address;
    } else if (action == "remove") {
        // An ID alone, or ID@HOST:PORT, whose address must then match.
        bool bare = member.find('@') == std::string::npos;
        if (bare ? !member_id(member, &m.id) : !member_parse(member, &m, error)) {
            *error = "\"" + member + "\": not ID or ID@HOST:PORT";
            return -1;
        }
        if (!bare) ask.address = m.address;
        ask.action = RAFT_CHANGE_REMOVE;
    } else {
        *error = "unknown action \"" + action + "\" (add or remove)";
        return -1;
    }
    if (change_done != nullptr) {
        *error = "another change of the members is under way";
        return -1;
    }
    ask.id = m.id;
    {
        vdb::MutexLock lock(&shared.mu);
        shared.change = ask;
        shared.change_asked = true;
    }
    change_done = done;
    raft_helper_wake();
    return 0;
}

void change_ended(const raft_event &ev) {
    void (*done)(bool, const std::string &) = change_done;
    change_done = nullptr;
    if (ev.failed) leave_end();
    if (__dbsrv_verbose)
        printf("%s: change of the members: %s%s\n", prog, ev.failed ? "not made: " : "",
               ev.data.c_str());
    if (done != nullptr) done(!ev.failed, ev.data);
}

// The lease ran out while leading: the homes are served no more (their
// environments closed, as at the end of the lead) until it is renewed; the
// writes on their way to the log go on.
void lease_lapsed(void) {
    if (role != LEADING || lease_out) return;
    {
        // The helper renews the lease under the mutex: one that came since
        // the caller looked stands, and a later one wakes this thread.
        vdb::MutexLock lock(&shared.mu);
        if (metrics_now_ns() < shared.lease_until.load(std::memory_order_relaxed)) return;
        shared.lease_waiting = true;
    }
    lease_out = true;
    for (copy_t &c : copies) {
        home_stop(c.home);
        home_state_set(c.home, HOME_STANDBY,
                       "the leader's lease ran out (no majority confirmed it in time); "
                       "served again once one does");
    }
}

// After the helper's events: the homes are served again once the lease runs.
void lease_renewed(void) {
    if (!lease_out || role != LEADING || leaving) return;
    if (metrics_now_ns() >= shared.lease_until.load(std::memory_order_relaxed)) {
        vdb::MutexLock lock(&shared.mu);
        shared.lease_waiting = true;
        return;
    }
    lease_out = false;
    std::string reason = "the leader of term " + std::to_string(term);
    for (copy_t &c : copies) {
        c.home->serving = 1;
        home_state_set(c.home, HOME_SERVING, reason.c_str());
    }
}

// Ahead of every call (server_before_call): inside the lease a single
// comparison; past it the leader stops answering for its homes before the
// call's stub runs.
void replica_before_call(uint64_t now_ns) {
    if (now_ns < shared.lease_until.load(std::memory_order_relaxed)) return;
    lease_lapsed();
}

void events_ready(void *, uint32_t) {
    uint64_t count;
    if (read(event_watch.fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
    std::deque<raft_event> events;
    uint64_t seen = 0;
    {
        vdb::MutexLock lock(&shared.mu);
        // Every entry up to the helper's last figures is among these events
        // or was handed over before: once they are done, the copies hold it.
        seen = shared.figures.applied;
        events.swap(shared.events);
        acked = shared.acked;
        acked_index = shared.acked_index;
    }
    for (raft_event &ev : events) {
        if (ev.kind == RAFT_EV_ENTRY) {
            entry_apply(ev.index, ev.data);
            if (ev.index > copies_applied) copies_applied = ev.index;
        } else if (ev.kind == RAFT_EV_LEADING) {
            lead_begin(ev.term, ev.index);
        } else if (ev.kind == RAFT_EV_RESTORE) {
            restore_answer(ev.restore, static_cast<int>(ev.index));
        } else if (ev.kind == RAFT_EV_CHANGED) {
            change_ended(ev);
        } else if (ev.kind == RAFT_EV_LEAVING) {
            leave_begin();
        } else {
            lead_end();
        }
    }
    if (ids_asked != 0 && acked >= ids_asked_upto && role != FOLLOWING) {
        ids_committed(ids_asked);
        ids_asked = 0;
    }
    if (seen > copies_applied) copies_applied = seen;
    if (role == STARTING && acked >= start_upto) lead_serve();
    lease_renewed();
    checkpoint_take();
    loop_release_waiting();
}

// A clean stop: a leader stops serving and waits a while for its last
// writes, so that its copies need not be made anew; then the log closes.
void replica_end(void) {
    if (role != FOLLOWING) {
        for (copy_t &c : copies) home_stop(c.home);
        for (int waited = 0; waited < kStopWaitMs; waited += 10) {
            {
                vdb::MutexLock lock(&shared.mu);
                acked = shared.acked;
                acked_index = shared.acked_index;
            }
            if (acked >= store_written) break;
            usleep(10000);
        }
        if (acked >= store_written) {
            for (copy_t &c : copies) {
                if (acked_index > c.applied) c.applied = acked_index;
                (void)vdb_replica_mark(c.env, c.applied, 0);
            }
        }
        role = FOLLOWING;
    }
    advert_stop();
    raft_helper_stop(&shared);
    for (copy_t &c : copies) copy_close(&c);
}

const char *role_name(int role) {
    return role == RAFT_MEMBER_VOTER ? "voter" : role == RAFT_MEMBER_STANDBY ? "standby" : "spare";
}

bool replica_figures(ops_replica_figures *out) {
    // The addresses handed out point into it, until the next call.
    static raft_figures f;
    {
        vdb::MutexLock lock(&shared.mu);
        f = shared.figures;
    }
    static const char *const kRoles[] = {"unavailable", "follower", "candidate", "leader"};
    out->role = f.role >= 0 && f.role <= 3 ? kRoles[f.role] : "unavailable";
    if (f.role == 3 && role != LEADING) out->role = "starting";
    // A member without a vote follows, and says how.
    if (f.own_role < 0) out->role = "not a member";
    if (f.own_role >= 0 && f.own_role != RAFT_MEMBER_VOTER) out->role = role_name(f.own_role);
    out->id = static_cast<unsigned long long>(settings.id);
    out->term = f.term;
    out->leader = f.leader;
    out->commit = f.commit;
    // Applied to the copies: where the helper's figure was when the serving
    // thread last took its events.
    out->applied = std::min<uint64_t>(f.applied, copies_applied);
    out->last = f.last;
    out->members = static_cast<unsigned>(std::min<size_t>(f.members.size(), kMaxMembers));
    for (unsigned i = 0; i < out->members; i++) {
        out->member[i].id = f.members[i].id;
        out->member[i].address = f.members[i].address.c_str();
        out->member[i].role = role_name(f.members[i].role);
        out->member[i].match = f.members[i].match;
        out->member[i].reached = f.members[i].reached;
    }
    out->snapshot_index = f.snapshot_index;
    out->snapshot_term = f.snapshot_term;
    out->checkpoint_index = f.checkpoint_index;
    out->snapshots_taken = f.snapshots_taken;
    out->snapshots_installed = f.snapshots_installed;
    out->install_total = shared.install_total.load();
    out->install_bytes = out->install_total != 0 ? shared.install_bytes.load() : 0;
    return true;
}

// The log's directory, made 0700 when absent and checked as the server's
// other files are (files_make_dir); a failure ends start-up.
void log_dir_open(const std::string &dir) {
    std::string why;
    if (files_make_dir(dir.c_str(), 0700, &why) == 0) return;
    start_failed((settings.log_dir != nullptr ? "--replica-log " : "") + dir + ": " + why);
}

// Whether this member's own transport address can be bound, as the log's
// library binds it (SO_REUSEADDR, as libuv sets it): a port in use, or an
// address not on this machine, ends start-up.
void transport_check(void) {
    const raft_member *own = nullptr;
    for (const raft_member &m : members)
        if (m.id == static_cast<uint64_t>(settings.id)) own = &m;
    size_t colon = own->address.rfind(':');
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(own->address.substr(colon + 1))));
    (void)inet_pton(AF_INET, own->address.substr(0, colon).c_str(), &addr.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    int err = fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                      bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0
                  ? errno
                  : 0;
    if (fd >= 0) close(fd);
    if (err != 0)
        start_failed("--replicas: cannot listen on " + own->address + " (member " +
                     std::to_string(settings.id) + "): " + strerror(err));
}

}  // namespace

int replica_option(int ch, const char *arg) {
    char *end = nullptr;
    switch (ch) {
        case REPLICA_OPT_ID: {
            errno = 0;
            long long v = strtoll(arg, &end, 10);
            if (errno != 0 || end == arg || *end != '\0' || v < 1) {
                fprintf(stderr, "%s: --replica-id %s: not a number from 1\n", prog_name, arg);
                exit(1);
            }
            settings.id = v;
            return 0;
        }
        case REPLICA_OPT_MEMBERS:
            settings.members = arg;
            return 0;
        case REPLICA_OPT_ELECTION: {
            errno = 0;
            long v = strtol(arg, &end, 10);
            if (errno != 0 || end == arg || *end != '\0' || v < 50 || v > 60000) {
                fprintf(stderr, "%s: --election-timeout-ms %s: not a number from 50 to 60000\n",
                        prog_name, arg);
                exit(1);
            }
            settings.election_ms = static_cast<unsigned>(v);
            return 0;
        }
        case REPLICA_OPT_LOG:
            settings.log_dir = arg;
            return 0;
        case REPLICA_OPT_JOIN:
            settings.join = true;
            return 0;
        case REPLICA_OPT_SNAPSHOT: {
            errno = 0;
            long long v = strtoll(arg, &end, 10);
            if (errno != 0 || end == arg || *end != '\0' || v < 16 || v > 1000000000) {
                fprintf(stderr, "%s: --snapshot-entries %s: not a number from 16 to 1000000000\n",
                        prog_name, arg);
                exit(1);
            }
            settings.snapshot_entries = v;
            return 0;
        }
        default:
            return -1;
    }
}

bool replica_enabled(void) {
    return settings.members != nullptr;
}

void replica_check_options(const char *prog_text) {
    prog = prog_text;
    if (settings.members == nullptr) {
        if (settings.snapshot_entries > 0) start_failed("--snapshot-entries needs --replicas");
        if (settings.id < 0 && settings.log_dir == nullptr && !settings.join) return;
        start_failed("--replica-id, --replica-log and --replica-join need --replicas");
    }
    std::string error;
    if (!parse_members(settings.members, &error)) start_failed("--replicas: " + error);
    if (settings.id < 0) start_failed("--replicas needs --replica-id");
    bool found = false;
    for (const raft_member &m : members)
        found = found || m.id == static_cast<uint64_t>(settings.id);
    if (!found)
        start_failed("--replica-id " + std::to_string(settings.id) + " is not in --replicas");
    if (settings.join && members.size() < 2)
        start_failed("--replica-join needs a member of the group in --replicas besides this one");
    if (home_list == nullptr) start_failed("--replicas needs at least one home (-h)");
}

void replica_open_early(const char *prog_text) {
    prog = prog_text;
    if (!replica_enabled()) return;
    struct stat st;
    if (settings.log_dir != nullptr)
        log_dir_open(settings.log_dir);
    else if (stat(home_list->path, &st) == 0)
        log_dir_open(std::string(home_list->path) + "/" + kLogDir);
    transport_check();
}

void replica_start(const char *prog_text) {
    prog = prog_text;
    for (home_entry *e = home_list; e != nullptr; e = e->next) {
        copy_t c;
        c.home = e;
        char resolved[PATH_MAX];
        if (realpath(e->path, resolved) == nullptr)
            start_failed(std::string(e->path) + ": " + strerror(errno));
        c.resolved = resolved;
        copies.push_back(c);
    }
    for (copy_t &c : copies) {
        snap_leftovers_remove(c.resolved);
        copy_open(&c);
        int lead = 0;
        int ret = vdb_replica_state(c.env, &c.applied, &lead);
        if (ret != 0) copy_failed(c, "reading the copy's state", ret);
        if (lead) copy_rebuild(&c);
        c.home->serving = 0;
        home_state_set(c.home, HOME_STANDBY, "a follower until this member leads");
    }
    file_extend = ids_extend;
    shared.event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared.event_fd < 0) start_failed(std::string("eventfd: ") + strerror(errno));
    int err = watch_add(&event_watch, shared.event_fd, EPOLLIN, events_ready, nullptr);
    if (err != 0) start_failed(std::string("epoll: ") + strerror(err));
    std::string dir = settings.log_dir != nullptr ? std::string(settings.log_dir)
                                                  : copies.front().resolved + "/" + kLogDir;
    log_dir_open(dir);
    std::string error;
    if (cluster_enabled()) {
        std::vector<std::string> names;
        for (const copy_t &c : copies) names.push_back(c.home->name);
        advert_start(prog, static_cast<uint64_t>(settings.id), names);
    }
    vdb_replica_tap(tap, nullptr);
    hold_log_point = log_point;
    hold_log_state = log_state;
    shared.restore_step = restore_step;
    if (settings.snapshot_entries > 0)
        raft_helper_snapshot_entries(static_cast<unsigned>(settings.snapshot_entries));
    if (raft_helper_start(dir, static_cast<uint64_t>(settings.id), members, settings.join,
                          settings.election_ms, &shared, &error) != 0)
        start_failed(error);
    server_on_stop = replica_end;
    server_before_call = replica_before_call;
    ops_replica_figures_get = replica_figures;
    ops_replica_change = replica_change;
}
