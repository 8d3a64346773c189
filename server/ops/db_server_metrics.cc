// The counters, the slot of a status, the names of procedures and
// statuses, and the counting of one call. Counting touches fixed arrays
// only.
#include "server/ops/db_server_metrics.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include "protocol/db_server_procs.h"
#include "protocol/db_server_table.h"
#include "server/ops/db_server_events.h"
#include "storage/vdb.h"

metrics_counters metrics;

// Upper bounds of the histogram buckets in nanoseconds; the last is +Inf.
const uint64_t metrics_bucket_ns[kMetricsBuckets - 1] = {
    5000,      10000,     25000,      50000,      100000,     250000,     500000,
    1000000,   2500000,   5000000,    10000000,   25000000,   50000000,   100000000,
    250000000, 500000000, 1000000000, 2500000000, 5000000000, 10000000000};
// The bounds of commits per sync: counts, not durations.
const uint64_t metrics_commit_bounds[kMetricsBuckets - 1] = {
    1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64, 96, 128, 256, 512, 1024};

namespace {

constexpr int kSlotCode = 1;
constexpr int kSlotErrno = kSlotCode + kMetricsCodeSlots;
constexpr int kSlotGarbage = kSlotErrno + kMetricsErrnoSlots;
constexpr int kSlotProcUnavail = kSlotGarbage + 1;
constexpr int kSlotSystemErr = kSlotGarbage + 2;
constexpr int kSlotOther = kSlotGarbage + 3;

// Names of -30999 to -30989; an empty name is a code nobody returns.
const char *const kCodeNames[kMetricsCodeSlots] = {
    "incomplete", "keyempty", "keyexist", "lock_deadlock", "lock_notgranted", "",
    "bad_home",   "bad_id",   "notfound", "old_version",   "runrecovery"};

#define METRICS_PROC_NAME(num, name) #name,
const char *const kProcNames[kMetricsProcRows] = {
    "null", DB_SERVER_PROCEDURES(METRICS_PROC_NAME) "unknown"};
#undef METRICS_PROC_NAME

}  // namespace

std::string metrics_status_name(int slot) {
    if (slot == 0) return "ok";
    if (slot < kSlotErrno) {
        const char *name = kCodeNames[slot - kSlotCode];
        return name[0] != '\0' ? name : "other";
    }
    if (slot < kSlotGarbage) {
        const char *name = strerrorname_np(slot - kSlotErrno + 1);
        if (name == nullptr) return "errno_" + std::to_string(slot - kSlotErrno + 1);
        std::string lower(name);
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return lower;
    }
    if (slot == kSlotGarbage) return "garbage_args";
    if (slot == kSlotProcUnavail) return "proc_unavail";
    if (slot == kSlotSystemErr) return "system_err";
    return "other";
}

const char *metrics_proc_name(int row) {
    return kProcNames[row];
}

bool metrics_status_known(int slot) {
    static const int kKnown[] = {0,
                                 -30999,
                                 -30998,
                                 -30997,
                                 -30996,
                                 -30995,
                                 -30993,
                                 -30992,
                                 -30991,
                                 -30990,
                                 -30989,
                                 EPERM,
                                 ENOENT,
                                 EIO,
                                 ENOMEM,
                                 EACCES,
                                 EBUSY,
                                 EEXIST,
                                 ENOTDIR,
                                 EISDIR,
                                 EINVAL,
                                 EMFILE,
                                 ENOSPC,
                                 EROFS,
                                 ENAMETOOLONG,
                                 ENOTEMPTY,
                                 METRICS_GARBAGE_ARGS,
                                 METRICS_SYSTEM_ERR};
    static bool known[kMetricsStatusSlots];
    static bool filled = false;
    if (!filled) {
        for (int status : kKnown) known[metrics_status_slot(status)] = true;
        filled = true;
    }
    return slot >= 0 && slot < kMetricsStatusSlots && known[slot];
}

namespace {

double wall_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

const double metrics_started_at = wall_seconds();

int metrics_status_slot(int status) {
    if (status == 0) return 0;
    if (status >= -30999 && status <= -30989) return kSlotCode + (status + 30999);
    if (status >= 1 && status <= kMetricsErrnoSlots) return kSlotErrno + status - 1;
    if (status == METRICS_GARBAGE_ARGS) return kSlotGarbage;
    if (status == METRICS_PROC_UNAVAIL) return kSlotProcUnavail;
    if (status == METRICS_SYSTEM_ERR) return kSlotSystemErr;
    return kSlotOther;
}

void metrics_take_syncs(void) {
    vdb_sync_drain(
        [](uint64_t ns, uint64_t covered, void *) {
            metrics_observe(&metrics.sync, metrics_bucket(ns), ns);
            int b = 0;
            while (b < kMetricsBuckets - 1 && covered > metrics_commit_bounds[b]) b++;
            metrics_observe(&metrics.commits_per_sync, b, covered);
        },
        nullptr);
}

int metrics_bucket(uint64_t ns) {
    int b = 0;
    while (b < kMetricsBuckets - 1 && ns > metrics_bucket_ns[b]) b++;
    return b;
}

metrics_call_record metrics_call_defer(uint32_t proc, int status, uint64_t start_ns,
                                       const void *args) {
    metrics_call_record c = {proc, status, 0, start_ns};
    // Every argument record but two starts with the ID of the handle it names.
    if (args != nullptr && proc != DBPROC_ENV_CREATE && proc != DBPROC_DB_CREATE)
        memcpy(&c.id, args, sizeof c.id);
    return c;
}

void metrics_call_end(const metrics_call_record *c, int status) {
    uint64_t ns = metrics_now_ns() - c->start_ns;
    int row = c->proc <= DB_SERVER_MAXPROC ? static_cast<int>(c->proc) : kMetricsProcUnknown;
    metrics.calls[row][metrics_status_slot(status)]++;
    metrics.calls_all++;
    metrics_observe(&metrics.duration[row], metrics_bucket(ns), ns);
    if (events_slow_ns == 0 || ns < events_slow_ns) return;
    event_slow_call(metrics_proc_name(row), c->id, ns);
}

void metrics_call(uint32_t proc, int status, uint64_t start_ns, const void *args) {
    metrics_call_record c = metrics_call_defer(proc, status, start_ns, args);
    metrics_call_end(&c, status);
}
