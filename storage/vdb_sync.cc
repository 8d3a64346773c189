// Deferred log syncs (vdb_sync.h): the helper thread of each engine, the
// holds handed to callers, and the public calls on them. The notify
// descriptor and the process-wide figures are the only state shared by
// every engine.
#include "vdb_sync.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace vdb {
namespace {

// The descriptor written after each sync. Written under notify_mu, so that
// once vdb_sync_defer has changed it no helper still writes to the old one
// (which its owner may close, and the number then name another file).
Mutex notify_mu;
int notify_fd GUARDED_BY(notify_mu) = -1;
std::atomic<bool> deferred{false};  // notify_fd >= 0, read without the lock
std::atomic<uint64_t> total_requests{0};
std::atomic<uint64_t> total_syncs{0};
std::atomic<uint64_t> failures{0};  // engines failed so far (vdb_failures)

// The syncs finished and not yet drained (vdb_sync_drain), at most kDoneKept.
struct sync_done {
    uint64_t ns, covered;
};
constexpr size_t kDoneKept = 4096;
Mutex done_mu;
std::vector<sync_done> done GUARDED_BY(done_mu);

void done_note(uint64_t ns, uint64_t covered) {
    MutexLock lock(&done_mu);
    if (done.size() >= kDoneKept) done.erase(done.begin());
    done.push_back({ns, covered});
}

// The engine whose sync this helper thread is in, for sync_reached.
thread_local vdb_sync *syncing = nullptr;

void notify() {
    MutexLock lock(&notify_mu);
    int fd = notify_fd;
    if (fd < 0) return;
    uint64_t one = 1;
    // An eventfd adds the value; should it ever refuse, the next sync tells.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

// The helper: syncs while requests wait, until told to stop with none
// waiting, or until a sync fails.
void sync_helper(vdb_sync *s) {
    s->mu.lock();
    for (;;) {
        // Between syncs the helper sleeps on the condition (a futex): a
        // request made meanwhile wakes it, which costs the serving thread
        // one system call. Watching for the next request instead (a spin)
        // costs a processor that the serving thread may need, for a request
        // that a lone client makes only several round trips later.
        s->sleeping = true;
        while (!s->stop && s->requested <= s->covered) s->cv.wait(&s->mu);
        s->sleeping = false;
        if (s->requested == s->covered || s->failed.load()) break;
        uint64_t target = s->requested, from = s->covered;
        // From here until the sync reaches the log file (sync_reached), a
        // write that fails waits, so that it cannot fail between this
        // check and the engine's own look at its log.
        s->arming = true;
        s->mu.unlock();
        auto started = std::chrono::steady_clock::now();
        syncing = s;
        rocksdb::Status st = s->db->FlushWAL(true);
        syncing = nullptr;
        auto took = std::chrono::steady_clock::now() - started;
        done_note(static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
                  st.ok() ? target - from : 0);
        s->mu.lock();
        s->arming = false;
        s->armed.notify_all();
        total_syncs.fetch_add(1);
        if (st.ok()) {
            s->covered = target;
        } else {
            s->mu.unlock();
            sync_fail(s, st, true);
            s->mu.lock();
        }
        notify();
        if (!st.ok()) break;
    }
    s->mu.unlock();
}

}  // namespace

void sync_fail(vdb_sync *s, const rocksdb::Status &st, bool sync, const char *what) {
    MutexLock lock(&s->mu);
    if (sync) s->sync_failed.store(true);
    if (!s->failed.exchange(true)) {
        s->fail_code = st.IsNoSpace() ? ENOSPC : EIO;
        s->fail_text =
            what != nullptr
                ? std::string(what)
                : std::string(sync ? "log sync failed: " : "log write failed: ") + st.ToString();
        failures.fetch_add(1);
    }
    // The helper may have checked just ahead of this failure; its sync is
    // let reach the file before the engine sees the failure. The wait is
    // bounded for the case where the helper waits on the engine meanwhile.
    if (syncing == s) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (s->arming)
        if (!s->armed.wait_until(&s->mu, deadline)) break;
}

void sync_reached(vdb_sync *s) {
    if (syncing != s) return;
    MutexLock lock(&s->mu);
    s->arming = false;
    s->armed.notify_all();
}

int sync_failure(vdb_sync *s, std::string *text) {
    MutexLock lock(&s->mu);
    if (text != nullptr) *text = s->fail_text;
    return s->failed.load() ? s->fail_code : 0;
}

vdb_sync *sync_new(rocksdb::DB *db) {
    vdb_sync *s = new vdb_sync;
    s->db = db;
    return s;
}

uint64_t sync_request(vdb_sync *s) {
    MutexLock lock(&s->mu);
    uint64_t seq = ++s->requested;
    total_requests.fetch_add(1);
    if (!s->helper.joinable() && !s->failed.load())
        s->helper = std::thread(sync_helper, s);
    else if (s->sleeping)
        s->cv.notify_all();
    return seq;
}

bool sync_deferred(const vdb_hold *hold) {
    return hold != nullptr && deferred.load();
}

void sync_hold_give(vdb_sync *s, vdb_hold *hold) {
    s->refs.fetch_add(1);
    hold->seq = sync_request(s);
    hold->sync = s;
}

void sync_close(vdb_sync *s) {
    {
        MutexLock lock(&s->mu);
        s->stop = true;
        s->cv.notify_all();
    }
    if (s->helper.joinable()) s->helper.join();
    {
        // Requests the helper never reached (it stopped at a failure) stay
        // uncovered: their holders are answered as for a failed sync.
        MutexLock lock(&s->mu);
        s->db = nullptr;
        if (s->covered < s->requested) s->failed.store(true);
    }
    notify();
    vdb_sync_release(s);
}

}  // namespace vdb

void vdb_sync_defer(int fd) {
    vdb::MutexLock lock(&vdb::notify_mu);
    vdb::notify_fd = fd;
    vdb::deferred.store(fd >= 0);
}

int vdb_sync_state(vdb_sync *s, uint64_t seq) {
    vdb::MutexLock lock(&s->mu);
    if (s->covered >= seq) return 0;
    return s->failed.load() ? VDB_INCOMPLETE : EINPROGRESS;
}

void vdb_sync_release(vdb_sync *s) {
    if (s != nullptr && s->refs.fetch_sub(1) == 1) delete s;
}

void vdb_sync_drain(void (*fn)(uint64_t ns, uint64_t covered, void *arg), void *arg) {
    std::vector<vdb::sync_done> taken;
    {
        vdb::MutexLock lock(&vdb::done_mu);
        taken.swap(vdb::done);
    }
    for (const vdb::sync_done &d : taken) fn(d.ns, d.covered, arg);
}

void vdb_sync_figures(uint64_t *requests, uint64_t *syncs) {
    *requests = vdb::total_requests.load();
    *syncs = vdb::total_syncs.load();
}

uint64_t vdb_failures(void) {
    return vdb::failures.load();
}
