// Log syncs off the calling thread. Each engine has one vdb_sync: the count
// of log writes that asked for a sync, the count covered by a finished sync,
// and one helper thread (started at the first request) that syncs the
// engine's write-ahead log, one sync at a time, each covering every request
// made ahead of its start. The serving thread and the helper share only this
// record, under its mutex, and the engine's thread-safe FlushWAL; the helper
// touches nothing else of the library. A failed sync marks it failed for
// good: no later sync is tried, since after a failed fsync the kernel may
// have dropped the dirty pages and a later success would prove nothing.
#ifndef VDB_STORAGE_VDB_SYNC_H
#define VDB_STORAGE_VDB_SYNC_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <rocksdb/db.h>

#include "vdb.h"

struct vdb_sync {
    std::atomic<int> refs{1};  // the engine's, and one per hold handed out
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::condition_variable cv;  // the helper's work
    rocksdb::DB *db = nullptr;   // null once the engine has closed
    uint64_t requested = 0;      // log writes that asked for a sync
    uint64_t covered = 0;        // every request up to it is durable
    bool stop = false;
    bool sleeping = false;  // the helper waits on cv: a request notifies it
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

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_SYNC_H
