// The Prometheus text of the counters. Rendering walks fixed arrays and the
// home registry, never the connections or the handle table, so a scrape
// costs the same with ten connections or ten thousand.
#include "server/ops/db_server_metrics.h"

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "server/access/db_server_access.h"
#include "server/db_server_util.h"
#include "server/ops/db_server_ops.h"
#include "storage/vdb.h"

namespace {

const char *const kKindNames[4] = {"cursor", "db", "env", "txn"};

void add(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string *out, const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) out->append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

void head(std::string *out, const char *name, const char *type, const char *help) {
    add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The series of a counter with one label, a line per (value, count).
void labelled(std::string *out, const char *name, const char *label,
              std::initializer_list<std::pair<const char *, uint64_t>> rows) {
    for (const auto &r : rows)
        add(out, "%s{%s=\"%s\"} %llu\n", name, label, r.first,
            static_cast<unsigned long long>(r.second));
}

// One histogram's series; labels is "" or `name="value",`; bounds in ns
// are printed in seconds, counts as they are.
void histogram(std::string *out, const char *name, const std::string &labels,
               const metrics_histogram &h, const uint64_t *bounds, bool seconds) {
    uint64_t cumulative = 0;
    for (int b = 0; b < kMetricsBuckets; b++) {
        cumulative += h.buckets[b];
        if (b == kMetricsBuckets - 1)
            add(out, "%s_bucket{%sle=\"+Inf\"} %llu\n", name, labels.c_str(),
                static_cast<unsigned long long>(cumulative));
        else if (seconds)
            add(out, "%s_bucket{%sle=\"%g\"} %llu\n", name, labels.c_str(), bounds[b] / 1e9,
                static_cast<unsigned long long>(cumulative));
        else
            add(out, "%s_bucket{%sle=\"%llu\"} %llu\n", name, labels.c_str(),
                static_cast<unsigned long long>(bounds[b]),
                static_cast<unsigned long long>(cumulative));
    }
    std::string bare = labels.empty() ? "" : "{" + labels.substr(0, labels.size() - 1) + "}";
    if (seconds)
        add(out, "%s_sum%s %.9f\n", name, bare.c_str(), h.sum_ns / 1e9);
    else
        add(out, "%s_sum%s %llu\n", name, bare.c_str(), static_cast<unsigned long long>(h.sum_ns));
    add(out, "%s_count%s %llu\n", name, bare.c_str(), static_cast<unsigned long long>(h.count));
}

// Whether a series of vdb_calls_total is written: counted, or present at 0
// from start-up (every known status of every procedure, and the answer to
// numbers that name none).
bool call_series_shown(int row, int slot) {
    if (metrics.calls[row][slot] != 0) return true;
    if (row == kMetricsProcUnknown) return slot == metrics_status_slot(METRICS_PROC_UNAVAIL);
    return metrics_status_known(slot);
}

void render_calls(std::string *out) {
    head(out, "vdb_calls_total", "counter", "Calls served, by procedure and status.");
    for (int p = 0; p < kMetricsProcRows; p++)
        for (int s = 0; s < kMetricsStatusSlots; s++)
            if (call_series_shown(p, s))
                add(out, "vdb_calls_total{procedure=\"%s\",status=\"%s\"} %llu\n",
                    metrics_proc_name(p), metrics_status_name(s).c_str(),
                    static_cast<unsigned long long>(metrics.calls[p][s]));
    head(out, "vdb_call_duration_seconds", "histogram",
         "Server time of a call, from its record's last byte until its reply goes out "
         "(a reply that waits for a log sync included).");
    for (int p = 0; p < kMetricsProcRows; p++)
        histogram(out, "vdb_call_duration_seconds",
                  std::string("procedure=\"") + metrics_proc_name(p) + "\",", metrics.duration[p],
                  metrics_bucket_ns, true);
}

void render_loop(std::string *out, size_t held) {
    head(out, "vdb_connections_open", "gauge", "Open client connections.");
    add(out, "vdb_connections_open %llu\n", static_cast<unsigned long long>(metrics.conns_open));
    head(out, "vdb_connections_accepted_total", "counter",
         "Client connections accepted and served.");
    add(out, "vdb_connections_accepted_total %llu\n",
        static_cast<unsigned long long>(metrics.conn_events[CONN_ACCEPTED]));
    head(out, "vdb_connections_closed_total", "counter",
         "Served client connections closed, by the side that closed them.");
    labelled(out, "vdb_connections_closed_total", "by",
             {{"client", metrics.conn_events[CONN_CLOSED_BY_CLIENT]},
              {"server", metrics.conn_events[CONN_CLOSED_BY_SERVER]}});
    const access_counts &a = access_counted;
    head(out, "vdb_connections_refused_total", "counter",
         "Connections refused at accept, by reason.");
    labelled(out, "vdb_connections_refused_total", "reason",
             {{"no_rule", a.refused_no_rule},
              {"per_peer_cap", a.refused_per_peer},
              {"per_prefix_cap", a.refused_per_prefix},
              {"no_descriptor", a.refused_no_fd},
              {"no_room", metrics.conn_events[CONN_REFUSED]}});
    head(out, "vdb_access_reloads_total", "counter", "Rules files reread on SIGHUP, by result.");
    labelled(out, "vdb_access_reloads_total", "result",
             {{"taken", a.reloads}, {"refused", a.reloads_refused}});
    head(out, "vdb_handles", "gauge", "Handles in the handle table, by kind.");
    for (int k = 0; k < 4; k++)
        add(out, "vdb_handles{kind=\"%s\"} %llu\n", kKindNames[k],
            static_cast<unsigned long long>(metrics.handles[k]));
    head(out, "vdb_handles_reclaimed_total", "counter",
         "Handles ended by the timeout sweep, by kind.");
    for (int k = 0; k < 4; k++)
        add(out, "vdb_handles_reclaimed_total{kind=\"%s\"} %llu\n", kKindNames[k],
            static_cast<unsigned long long>(metrics.reclaimed[k]));
    head(out, "vdb_bytes_total", "counter", "Bytes received and sent on client connections.");
    labelled(out, "vdb_bytes_total", "direction",
             {{"in", metrics.bytes_in}, {"out", metrics.bytes_out}});
    head(out, "vdb_held_bytes", "gauge", "Bytes held for calls and replies in flight.");
    add(out, "vdb_held_bytes %zu\n", held);
    uint64_t conflicts = 0, deadlocks = 0;
    vdb_lock_figures(&conflicts, &deadlocks);
    head(out, "vdb_lock_conflicts_total", "counter",
         "Locks or databases another transaction held, answered at once.");
    add(out, "vdb_lock_conflicts_total %llu\n", static_cast<unsigned long long>(conflicts));
    head(out, "vdb_lock_deadlocks_total", "counter", "Deadlocks the engine found.");
    add(out, "vdb_lock_deadlocks_total %llu\n", static_cast<unsigned long long>(deadlocks));
    head(out, "vdb_fence_refusals_total", "counter",
         "Changes of a store's files refused because the lease its home was served under was "
         "over.");
    add(out, "vdb_fence_refusals_total %llu\n",
        static_cast<unsigned long long>(vdb_fence_refusals()));
    head(out, "vdb_log_syncs_total", "counter", "Syncs of the write-ahead log.");
    add(out, "vdb_log_syncs_total %llu\n", static_cast<unsigned long long>(metrics.sync.count));
    head(out, "vdb_log_sync_duration_seconds", "histogram",
         "Duration of one sync of the write-ahead log.");
    histogram(out, "vdb_log_sync_duration_seconds", "", metrics.sync, metrics_bucket_ns, true);
    head(out, "vdb_commits_per_sync", "histogram", "Commits made durable by one log sync.");
    histogram(out, "vdb_commits_per_sync", "", metrics.commits_per_sync, metrics_commit_bounds,
              false);
}

// A home's label value: its name, with the characters that the text format
// escapes escaped.
std::string label_value(const char *text) {
    std::string v;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\\' || *p == '"') v += '\\';
        if (*p == '\n') {
            v += "\\n";
            continue;
        }
        v += *p;
    }
    return v;
}

void render_homes(std::string *out) {
    struct row {
        const char *name;
        const char *help;
        uint64_t vdb_env_figures::*field;
    };
    static const row kRows[] = {
        {"vdb_home_live_data_bytes", "Estimated size of a home's live data.",
         &vdb_env_figures::live_data_bytes},
        {"vdb_home_memtable_bytes", "Bytes in a home's memtables.",
         &vdb_env_figures::memtable_bytes},
        {"vdb_home_pending_compaction_bytes", "Bytes a home's compaction has yet to rewrite.",
         &vdb_env_figures::pending_compaction_bytes},
    };
    struct home_figures {
        std::string name;
        vdb_env_figures f;
    };
    std::vector<home_figures> homes;
    for (const home_entry *h = home_list; h != nullptr; h = h->next) {
        // A home not served has no engine open, and its store may be
        // another server's: it is not opened for its figures.
        if (!h->serving) continue;
        vdb_env *env = nullptr;
        if (db_env_create(&env, 0) != 0) continue;
        home_figures hf{label_value(h->name), {}};
        // The engine of a served home stays open, so this open is a lookup.
        if (vdb_env_open(env, h->path, 0, 0) == 0 && vdb_env_get_figures(env, &hf.f) == 0)
            homes.push_back(hf);
        vdb_env_close(env, 0);
    }
    for (const row &r : kRows) {
        head(out, r.name, "gauge", r.help);
        for (const home_figures &h : homes)
            add(out, "%s{home=\"%s\"} %llu\n", r.name, h.name.c_str(),
                static_cast<unsigned long long>(h.f.*r.field));
    }
    head(out, "vdb_home_state", "gauge",
         "1 for the state each home is in (serving, failed, not owned, standby, recovery "
         "failing), 0 for the others.");
    for (const home_entry *h = home_list; h != nullptr; h = h->next)
        for (int kind = 0; kind < HOME_STATES; kind++)
            add(out, "vdb_home_state{home=\"%s\",state=\"%s\"} %d\n", label_value(h->name).c_str(),
                home_state_name(kind), h->state.kind == kind ? 1 : 0);
    head(out, "vdb_home_transactions", "gauge", "Open top-level transactions of a home.");
    for (const home_figures &h : homes)
        add(out, "vdb_home_transactions{home=\"%s\"} %u\n", h.name.c_str(), h.f.transactions);
    head(out, "vdb_home_oldest_transaction_age_seconds", "gauge",
         "Age of a home's oldest open transaction; 0 when none is open.");
    for (const home_figures &h : homes)
        add(out, "vdb_home_oldest_transaction_age_seconds{home=\"%s\"} %.6f\n", h.name.c_str(),
            h.f.oldest_transaction_ns / 1e9);
    head(out, "vdb_home_files", "gauge", "Table files of a home, by level.");
    for (const home_figures &h : homes)
        for (uint32_t level = 0; level < h.f.levels; level++)
            add(out, "vdb_home_files{home=\"%s\",level=\"%u\"} %u\n", h.name.c_str(), level,
                h.f.files_per_level[level]);
}

// The process's open descriptors. Listing /proc/self/fd takes time in
// proportion to them, milliseconds with ten thousand connections, so a
// helper thread counts them every few seconds and the scrape reads its last
// count.
constexpr int kFdCountSeconds = 5;
std::atomic<int> fd_count{-1};

int open_fds_now(void) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (struct dirent *ent = readdir(dir))
        if (ent->d_name[0] != '.') n++;
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

void fd_counter(void) {
    for (;;) {
        fd_count.store(open_fds_now(), std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::seconds(kFdCountSeconds));
    }
}

bool fd_counter_started = false;

}  // namespace

void metrics_start(void) {
    if (fd_counter_started) return;
    fd_count.store(open_fds_now(), std::memory_order_relaxed);
    try {
        std::thread(fd_counter).detach();
        fd_counter_started = true;
    } catch (const std::exception &) {
        // Without the helper each scrape lists them itself.
    }
}

namespace {

int open_fds(void) {
    return fd_counter_started ? fd_count.load(std::memory_order_relaxed) : open_fds_now();
}

}  // namespace

long process_resident_bytes(void) {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    int got = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

namespace {

void render_process(std::string *out) {
    head(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the epoch, in seconds.");
    add(out, "process_start_time_seconds %.3f\n", metrics_started_at);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    head(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    add(out, "process_cpu_seconds_total %.6f\n", cpu);
    head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    add(out, "process_resident_memory_bytes %ld\n", process_resident_bytes());
    head(out, "process_open_fds", "gauge", "Open file descriptors.");
    add(out, "process_open_fds %d\n", open_fds());
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        head(out, "process_max_fds", "gauge", "The limit on open file descriptors.");
        add(out, "process_max_fds %llu\n", static_cast<unsigned long long>(lim.rlim_cur));
    }
}
}  // namespace

// The version of the server and of its engine, as a series of value 1.
void render_build(std::string *out) {
    int major = 0, minor = 0, patch = 0;
    const char *text = db_version(&major, &minor, &patch);
    std::string engine;
    const char *at = strstr(text, "(RocksDB ");
    if (at != nullptr) engine.assign(at + 9, strcspn(at + 9, ")"));
    head(out, "vdb_build_info", "gauge", "The server's version and its engine's; always 1.");
    add(out, "vdb_build_info{version=\"%d.%d.%d\",rocksdb=\"%s\"} 1\n", major, minor, patch,
        engine.c_str());
}

namespace {

void render_replica(std::string *out) {
    ops_replica_figures r;
    if (ops_replica_figures_get == nullptr || !ops_replica_figures_get(&r)) return;
    static const char *const kRoles[] = {"leader",  "starting", "follower",     "candidate",
                                         "standby", "spare",    "not a member", "unavailable"};
    head(out, "vdb_replica_role", "gauge",
         "1 for this member's role in the replicated homes' log, 0 for the others.");
    for (const char *role : kRoles)
        add(out, "vdb_replica_role{role=\"%s\"} %d\n", role, strcmp(role, r.role) == 0 ? 1 : 0);
    struct row {
        const char *name, *help;
        unsigned long long value;
    };
    const row rows[] = {
        {"vdb_replica_term", "The log's current term.", r.term},
        {"vdb_replica_leader_id", "The leader's member ID (0: none known).", r.leader},
        {"vdb_replica_commit_index", "The last log entry known to be committed.", r.commit},
        {"vdb_replica_applied_index", "The last log entry applied.", r.applied},
        {"vdb_replica_last_index", "The last log entry this member holds.", r.last},
        {"vdb_replica_snapshot_index", "The last entry in the log's last snapshot (0: none).",
         r.snapshot_index},
        {"vdb_replica_checkpoint_index",
         "The log entry of the newest checkpoint of the copies that a snapshot can be made of.",
         r.checkpoint_index},
        {"vdb_replica_snapshot_install_bytes",
         "Bytes of the copies' files written by the snapshot install under way (0: none).",
         r.install_bytes},
    };
    for (const row &w : rows) {
        head(out, w.name, "gauge", w.help);
        add(out, "%s %llu\n", w.name, w.value);
    }
    head(out, "vdb_replica_member_role", "gauge",
         "1 for each member of the log's configuration with its role (voter, standby, spare).");
    for (unsigned i = 0; i < r.members; i++)
        add(out, "vdb_replica_member_role{member=\"%llu\",role=\"%s\"} 1\n", r.member[i].id,
            r.member[i].role);
    head(out, "vdb_replica_snapshots_total", "counter",
         "Snapshots of the log taken and installed by this member since it started.");
    add(out, "vdb_replica_snapshots_total{kind=\"taken\"} %llu\n", r.snapshots_taken);
    add(out, "vdb_replica_snapshots_total{kind=\"installed\"} %llu\n", r.snapshots_installed);
    if (strcmp(r.role, "leader") != 0) return;
    head(out, "vdb_replica_member_lag_entries", "gauge",
         "Log entries the leader holds that a member does not (leader only).");
    for (unsigned i = 0; i < r.members; i++)
        add(out, "vdb_replica_member_lag_entries{member=\"%llu\"} %llu\n", r.member[i].id,
            r.last > r.member[i].match ? r.last - r.member[i].match : 0);
}

}  // namespace

void metrics_render(std::string *out, size_t held_bytes) {
    metrics_take_syncs();
    out->reserve(256 * 1024);
    render_build(out);
    render_calls(out);
    render_loop(out, held_bytes);
    render_homes(out);
    render_replica(out);
    render_process(out);
}
