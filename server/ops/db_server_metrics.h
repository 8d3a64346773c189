// The server's counters and their Prometheus text. Every counter is a plain
// integer written by the serving thread as things happen (a call, a
// connection, a handle, bytes moved) and read by the scrape, which the same
// thread serves between turns of its loop (db_server_side.h): no lock, no
// atomic, and counting a call costs two clock reads and a few increments.
//
// Calls are counted by procedure (0 to 40, and one row for numbers without
// a procedure) and by status: ok, the library's codes, the server's
// bad_home and bad_id, errno values by name, and the transport's own
// answers (garbage_args, proc_unavail, system_err).
#ifndef VDB_SERVER_DB_SERVER_METRICS_H
#define VDB_SERVER_DB_SERVER_METRICS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

// Procedure rows: 0 (null) to 40, then numbers that name no procedure.
constexpr int kMetricsProcRows = 42;
constexpr int kMetricsProcUnknown = 41;
// Histogram buckets (upper bounds in metrics.cc), the last one +Inf.
constexpr int kMetricsBuckets = 21;

enum metrics_status_special {
    METRICS_GARBAGE_ARGS = -1,
    METRICS_PROC_UNAVAIL = -2,
    METRICS_SYSTEM_ERR = -3,
};

// Why a connection ended.
enum metrics_close_why {
    CLOSE_BY_CLIENT,  // end of stream or reset from the peer
    CLOSE_BY_SERVER,  // a protocol error, a bound, a failed send
};

enum metrics_conn_event {
    CONN_ACCEPTED,
    CONN_CLOSED_BY_CLIENT,
    CONN_CLOSED_BY_SERVER,
    CONN_REFUSED,  // accepted and closed at once: no memory or no room in the set
    CONN_EVENTS
};

struct metrics_histogram {
    uint64_t buckets[kMetricsBuckets];  // per bucket, not cumulative
    uint64_t count;
    uint64_t sum_ns;
};

// The status slots: 0 ok; the library's and the server's negative codes;
// errno 1 to 133; the transport's answers; anything else.
constexpr int kMetricsCodeSlots = 11;  // -30999 to -30989
constexpr int kMetricsErrnoSlots = 133;
constexpr int kMetricsStatusSlots = 1 + kMetricsCodeSlots + kMetricsErrnoSlots + 4;

struct metrics_counters {
    uint64_t calls[kMetricsProcRows][kMetricsStatusSlots];
    metrics_histogram duration[kMetricsProcRows];
    uint64_t calls_all;  // every call, for the rate over the last seconds
    uint64_t conn_events[CONN_EVENTS];
    uint64_t conns_open;
    uint64_t handles[4];  // by kind: cursor, db, env, txn
    uint64_t reclaimed[4];
    uint64_t bytes_in, bytes_out;
    metrics_histogram sync;              // log syncs and their duration
    metrics_histogram commits_per_sync;  // observed in commits, not nanoseconds
};

extern metrics_counters metrics;

// The process's start: the wall clock in seconds, taken as the server's
// code is loaded.
extern const double metrics_started_at;

inline uint64_t metrics_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Upper bounds of the histogram buckets: nanoseconds for durations, counts
// for commits per sync; the last bucket is +Inf.
extern const uint64_t metrics_bucket_ns[kMetricsBuckets - 1];
extern const uint64_t metrics_commit_bounds[kMetricsBuckets - 1];

// The names in the text: of a status slot, of a procedure row.
std::string metrics_status_name(int slot);
const char *metrics_proc_name(int row);

// The slot of a status: a reply's status, or a metrics_status_special.
int metrics_status_slot(int status);
// Whether the slot's series of every procedure are written from start-up,
// at 0 until counted (ok, the library's and the server's codes, the errno
// values that calls answer, garbage_args, system_err), so that the first
// count of a status is an increase; the others appear at their first count.
bool metrics_status_known(int slot);
// The bucket of a duration in nanoseconds.
int metrics_bucket(uint64_t ns);

inline void metrics_observe(metrics_histogram *h, int bucket, uint64_t ns) {
    h->buckets[bucket]++;
    h->count++;
    h->sum_ns += ns;
}

// One call being measured: its procedure (any number), its status as
// answered (see metrics_status_slot), the handle ID that the slow-call log
// names, and when its record was whole.
struct metrics_call_record {
    uint32_t proc;
    int status;
    int32_t id;
    uint64_t start_ns;
};

// The record of a call of procedure proc that ended with status, begun at
// start_ns; args is its decoded argument record (a db_server_args), or null
// when there is none. Nothing is counted yet.
metrics_call_record metrics_call_defer(uint32_t proc, int status, uint64_t start_ns,
                                       const void *args);
// Counts the call of *c, now that its reply goes out, with the status that
// reply carries (a held reply's may have become VDB_INCOMPLETE): its series,
// its duration until now, and a slow call's line in the event log.
void metrics_call_end(const metrics_call_record *c, int status);
// metrics_call_end(metrics_call_defer(...)): a call whose reply goes at once.
void metrics_call(uint32_t proc, int status, uint64_t start_ns, const void *args);

// Takes the log syncs that the library's helpers finished since the last
// call into sync and commits_per_sync (on the serving thread: when a sync
// wakes the loop, and ahead of every rendering).
void metrics_take_syncs(void);

// The index of a handle kind (KIND_* with its flags) in handles and
// reclaimed; -1 for an incomplete entry.
inline int metrics_kind_index(uint32_t kind) {
    switch (kind & 0xfu) {
        case 0x1:
            return 0;
        case 0x2:
            return 1;
        case 0x4:
            return 2;
        case 0x8:
            return 3;
        default:
            return -1;
    }
}

// An entry's kind went from one value to another (0: none, as made or gone).
inline void metrics_handle_kind(uint32_t from, uint32_t to) {
    int a = metrics_kind_index(from), b = metrics_kind_index(to);
    if (a == b) return;
    if (a >= 0) metrics.handles[a]--;
    if (b >= 0) metrics.handles[b]++;
}

// Starts what the text needs beside the serving thread: a helper thread
// that counts the process's descriptors every few seconds. Once is enough.
void metrics_start(void);

// The process's resident memory in bytes, or -1.
long process_resident_bytes(void);

// The Prometheus text (version 0.0.4) of every counter, the loop's held
// bytes as given, the homes' engine figures and the process's own,
// appended to *out.
void metrics_render(std::string *out, size_t held_bytes);

#endif  // VDB_SERVER_DB_SERVER_METRICS_H
