// Log syncs off the calling thread. Each engine has one vdb_sync: the count
// of log writes that asked for a sync, the count covered by a finished sync,
// and one helper thread (started at the first request) that syncs the
// engine's write-ahead log, one sync at a time, each covering every request
// made ahead of its start. The serving thread and the helper share only this
// record, under its mutex, and the engine's thread-safe FlushWAL; the helper
// touches nothing else of the library. A failed sync marks it failed for
// good: no later sync is tried, since after a failed fsync the kernel may
// have dropped the dirty pages and a later success would prove nothing.
// A failed write of the log marks it failed too, from inside the write
// (the engine's file system, log_guard_env): the engine's writer refuses,
// by aborting the process, every later flush or sync of a log whose write
// failed, so from then on nobody may flush or sync that engine's log. The
// helper checks the mark ahead of each sync and, until its sync has reached
// the log file, a failing write waits (arming) so that the check cannot
// pass just before the write fails.
#ifndef VDB_STORAGE_VDB_SYNC_H
#define VDB_STORAGE_VDB_SYNC_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <rocksdb/db.h>
#include <rocksdb/env.h>

#include "vdb.h"
#include "vdb_mutex.h"

struct vdb_sync {
    std::atomic<int> refs{1};  // the engine's, and one per hold handed out
    // The log is touched no more: a write or a sync of it failed.
    std::atomic<bool> failed{false};
    // A sync failed: what the engine shows may not be on the disk, so even
    // reads are refused. After a failed write alone the engine holds just
    // what its log holds, and reads go on.
    std::atomic<bool> sync_failed{false};
    vdb::Mutex mu;
    int fail_code GUARDED_BY(mu) = 0;      // ENOSPC, EIO, ...
    std::string fail_text GUARDED_BY(mu);  // the engine's words for it
    bool arming GUARDED_BY(mu) = false;  // the helper checked, its sync is still to reach the file
    vdb::CondVar armed;                  // arming went false
    vdb::CondVar cv;                     // the helper's work
    uint64_t requested GUARDED_BY(mu) = 0;  // log writes that asked for a sync
    uint64_t covered GUARDED_BY(mu) = 0;    // every request up to it is durable
    bool stop GUARDED_BY(mu) = false;
    bool sleeping GUARDED_BY(mu) = false;  // the helper waits on cv: a request notifies it
    // Set ahead of the helper's start and cleared after its end, so the
    // helper reads it without the lock.
    rocksdb::DB *db = nullptr;  // null once the engine has closed
    // Started under mu by the first request; joined by the close.
    std::thread helper;
};

namespace vdb {

// A new record for db's log, with no thread yet.
vdb_sync *sync_new(rocksdb::DB *db);
// Counts a log write just made as asking for a sync and returns its number;
// the helper is started or woken.
uint64_t sync_request(vdb_sync *s);
// Whether a call that needs a synced log and hands its hold to hold may
// leave the sync to the helper: deferred syncs are on (vdb_sync_defer) and
// hold is not null. Such a call writes its log unsynced, then calls
// sync_hold_give.
bool sync_deferred(const vdb_hold *hold);
// Counts a log write just made as asking for a sync and hands its hold
// (a reference to s) to *hold.
void sync_hold_give(vdb_sync *s, vdb_hold *hold);
// The engine's close: the helper finishes the requests made so far (or
// stops at a failure) and ends; then the record stops naming the engine
// and drops the engine's reference.
void sync_close(vdb_sync *s);
// Marks s failed by status st (once: the first failure's words are kept,
// which are what, or else the status's own); sync says whether a sync
// failed (or the engine must serve nothing more), or else a write. Any
// thread.
void sync_fail(vdb_sync *s, const rocksdb::Status &st, bool sync, const char *what = nullptr);
// Called by the log file at the start of a sync: when it is s's helper's
// sync, a failing write may go on.
void sync_reached(vdb_sync *s);
// The failure's code (0: none) and words.
int sync_failure(vdb_sync *s, std::string *text);
// An engine environment over base (null: the default) whose write-ahead
// log files call sync_fail(s) when a write or a sync of them fails, and let
// s's helper know when its sync reaches the file. With lease not 0 the
// engine is fenced under that lease (vdb_home_fence): every change of its
// files is refused once the lease is over, and fails s. It holds a
// reference to s; it must outlive the engine that uses it.
std::unique_ptr<rocksdb::Env> log_guard_env(rocksdb::Env *base, vdb_sync *s, uint64_t lease);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_SYNC_H
