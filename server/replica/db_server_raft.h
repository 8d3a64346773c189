// The consensus log's helper thread: one Raft group (C Raft, libraft) for
// every home of the server, driven by a libuv loop of its own on this
// thread, with the library's TCP transport between the members and its
// segment files in the log directory. The serving thread never calls the
// library; the two threads share only the raft_shared record below, under
// its mutex: the serving thread queues the bytes of the next entry and
// wakes the helper (a uv_async); the helper appends them as one entry, and
// tells the serving thread what happened (an entry committed, leadership
// gained or lost, figures) through events that it queues and an eventfd
// that the serving thread's loop watches.
//
// Leadership: when the helper finds itself leader of a term it appends a
// barrier; once the barrier applies, every entry ahead of it has been
// handed over, and the serving thread is told RAFT_EV_LEADING. Any later
// change (another state or term, an entry that could not be appended) is
// RAFT_EV_LOST. The writes of an entry of its own are acknowledged (acked)
// when the entry applies while this member still leads its term.
//
// Members: the configuration is the log's (its last configuration entry),
// not the list the member was started with, which only bootstraps a new
// log. A change of the members is asked through the shared record too
// (change_asked), one at a time: an added member comes in as a standby,
// is promoted to a voter once it holds the log up to where it was when it
// came in, and the end of every change, done or not, is RAFT_EV_CHANGED.
// A leader that removes itself first tells the serving thread to stop
// serving (RAFT_EV_LEAVING), waits until every write made until then has
// committed, and steps down once its removal commits.
//
// The lease: while it leads, the helper confirms its majority with a
// barrier every quarter of the election timeout. A barrier that applies in
// the same term is in the log of a majority, each of which received it from
// this leader at or after the moment it was sent. Any member elected later
// needs the vote of one of them, and they vote only for a member whose log
// holds the barrier too: one that received it at or after that moment, and
// that asks for votes no sooner than an election timeout after it last
// heard this leader (or after its own start). So no other member leads
// before that moment plus the election timeout, and the lease runs to the
// moment plus three quarters of it (a quarter left for the clocks' rates
// and the library's coarse timers). The serving thread answers for its
// homes only inside the lease (lease_until), read ahead of each call; the
// lease is 0 from the moment the helper sees its lead end. This holds only
// while every member has the same election timeout and keeps its log: a
// member whose log was lost (its copy made anew) would vote for anyone, so
// a member that starts takes no part in the group for the lease's length,
// and never votes within a lease that it confirmed before.
//
// Snapshots (db_server_snapshot.h): the helper asks the serving thread for
// a checkpoint of the copies (ckpt_wanted) about every half of the
// snapshot threshold and keeps every entry applied since the oldest one
// it holds; the library's snapshot at its own index is the image of the
// newest checkpoint and those entries, made on a worker thread. A leader's
// checkpoint is of copies ahead of the log: the serving thread seals the
// entry that carries its last write (that entry is appended alone), and
// the helper gives the checkpoint that entry's index once it applies in
// the leader's term; one that never does is dropped with the lead. An
// image that the library installs is staged by the helper (the copies'
// files written under a staging name) and put in place by the serving
// thread (RAFT_EV_RESTORE), while the helper waits.
#ifndef VDB_SERVER_REPLICA_DB_SERVER_RAFT_H
#define VDB_SERVER_REPLICA_DB_SERVER_RAFT_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "server/replica/db_server_snapshot.h"
#include "storage/vdb_mutex.h"

struct raft_member {
    uint64_t id;
    std::string address;  // HOST:PORT of its log transport
};

enum raft_event_kind {
    RAFT_EV_ENTRY,    // a committed entry that another member appended
    RAFT_EV_LEADING,  // this member leads term; every entry to index handed over
    RAFT_EV_LOST,     // this member stopped leading
    RAFT_EV_CHANGED,  // a change of the members ended: data tells how (failed: why not)
    RAFT_EV_RESTORE,  // restore: do step of the install (raft_restore_step), then restore_done
    RAFT_EV_LEAVING,  // this leader's removal is asked: stop serving, then set leave_stopped
};

// The steps of an install that the serving thread takes: say which homes'
// copies are older than the image's checkpoint (wanted), then put the
// staged ones in place and apply the image's entries.
enum raft_restore_step { RAFT_RESTORE_ASK, RAFT_RESTORE_INSTALL };

struct raft_event {
    raft_event_kind kind;
    uint64_t index;
    uint64_t term;
    std::string data;  // RAFT_EV_ENTRY: the entry's bytes
    bool failed = false;
    snap_restore *restore = nullptr;  // RAFT_EV_RESTORE: the image, and the step in index
};

// A change of the members, as the serving thread asks it.
enum raft_change_action { RAFT_CHANGE_ADD, RAFT_CHANGE_REMOVE };
struct raft_change_ask {
    raft_change_action action = RAFT_CHANGE_ADD;
    uint64_t id = 0;
    std::string address;  // remove: empty, or the address the member must have
};

// A member's role in the configuration, by the library's numbers: a voter
// counts for the majority, a standby gets the log without a vote, a spare
// neither.
enum raft_member_role { RAFT_MEMBER_STANDBY = 0, RAFT_MEMBER_VOTER = 1, RAFT_MEMBER_SPARE = 2 };

// A member of the configuration: its role (raft_member_role); on the
// leader, match, the last index it holds, and reached, whether the leader
// heard from it within the last two election timeouts.
struct raft_figures_member {
    uint64_t id;
    std::string address;
    int role;
    uint64_t match;
    bool reached;
};

// What the helper publishes for the admin status and the metrics.
struct raft_figures {
    int role = 0;  // 0 unavailable, 1 follower, 2 candidate, 3 leader
    uint64_t term = 0, leader = 0, commit = 0, applied = 0, last = 0;
    int own_role = -1;  // this member's role in the configuration; -1 not in it
    std::vector<raft_figures_member> members;  // the configuration, as the log has it
    // Snapshots: the log's last one (index 0: none), the newest checkpoint
    // an image can be made of, how many were taken and installed since the
    // start.
    uint64_t snapshot_index = 0, snapshot_term = 0, checkpoint_index = 0;
    uint64_t snapshots_taken = 0, snapshots_installed = 0;
};

struct raft_shared {
    vdb::Mutex mu;
    // Serving thread to helper.
    std::string next GUARDED_BY(mu);        // the records of the next entry
    uint64_t next_upto GUARDED_BY(mu) = 0;  // the last write number in next
    // Entries sealed ahead of next, each appended alone: bytes, last write number.
    std::deque<std::pair<std::string, uint64_t>> sealed GUARDED_BY(mu);
    // A checkpoint handed over (ckpt_given): index set, or (a leader's) upto
    // set and index given by the helper once the entry that carries upto
    // applies in its term.
    // A deposed leader's copies are to be made anew (db_server_raft.cc).
    bool rebuild_asked GUARDED_BY(mu) = false;
    bool ckpt_given GUARDED_BY(mu) = false;
    snap_checkpoint ckpt GUARDED_BY(mu);
    // The serving thread's side of an install, called by the helper (from
    // the serving thread itself while the log starts): 0 or errno.
    int (*restore_step)(snap_restore *r, int step) = nullptr;
    uint64_t restore_asked GUARDED_BY(mu) = 0, restore_done GUARDED_BY(mu) = 0;
    int restore_result GUARDED_BY(mu) = 0;
    vdb::CondVar restore_cv;
    // An install under way, set by the helper while it installs (when its
    // figures stand still): the image's size (0: none) and the bytes of the
    // copies' files written so far.
    std::atomic<uint64_t> install_total{0}, install_bytes{0};
    bool quit GUARDED_BY(mu) = false;
    bool change_asked GUARDED_BY(mu) = false;  // change holds a change not yet taken
    raft_change_ask change GUARDED_BY(mu);
    bool leave_stopped GUARDED_BY(mu) = false;  // after RAFT_EV_LEAVING: no more writes come
    // Helper to serving thread.
    std::deque<raft_event> events GUARDED_BY(mu);
    uint64_t acked GUARDED_BY(mu) = 0;        // every write number up to it is committed
    uint64_t acked_index GUARDED_BY(mu) = 0;  // the log index of the entry that committed it
    bool ckpt_wanted GUARDED_BY(mu) = false;  // a checkpoint of the copies is asked for
    // Taken every 10 ms; a new applied index wakes the serving thread.
    raft_figures figures GUARDED_BY(mu);
    // The lease's end (CLOCK_MONOTONIC ns), 0 while this member does not
    // lead; written by the helper, read ahead of every call without the
    // mutex. A serving thread that found it over sets lease_waiting, and the
    // helper's next renewal clears it and wakes the serving thread.
    std::atomic<uint64_t> lease_until{0};
    bool lease_waiting GUARDED_BY(mu) = false;
    int event_fd = -1;  // set ahead of the helper's start; written after each change above
};

// Starts the helper: the log in dir (made 0700 when absent), this member's
// id (its address is its own in members), the election timeout in ms. A
// new log is bootstrapped with members as its first configuration, unless
// join is set: then it stays empty until a leader adds this member and
// sends it the log. 0, or -1 with a message in *error.
int raft_helper_start(const std::string &dir, uint64_t id, const std::vector<raft_member> &members,
                      bool join, unsigned election_timeout_ms, raft_shared *shared,
                      std::string *error);

// The snapshot threshold: a snapshot every n entries, keeping a quarter
// of n behind it. Ahead of raft_helper_start; default kSnapshotEntries.
constexpr unsigned kSnapshotEntries = 4096;
void raft_helper_snapshot_entries(unsigned n);

// Wakes the helper: next has bytes to append, a change is asked, or quit
// is set.
void raft_helper_wake(void);

// Sets quit, wakes the helper and waits for its end (the log closed).
void raft_helper_stop(raft_shared *shared);

#endif  // VDB_SERVER_REPLICA_DB_SERVER_RAFT_H
