// What the sweep costs after each served call, over 100,000 live entries
// (one environment, one database, cursors): with a known deadline ahead it
// reads the clock once and walks nothing; a full sweep walks the list twice.
// The clock is a counter, so the figures also show the reads per sweep.
#include <benchmark/benchmark.h>

#include "server/db_server_util.h"
#include "vdb.h"

extern "C" {
// A sweep of live entries closes nothing; these only satisfy the linker.
int vdb_cursor_close(vdb_cursor *) {
    return 0;
}
int vdb_env_close(vdb_env *, uint32_t) {
    return 0;
}
int txn_abort(vdb_txn *) {
    return 0;
}
}

namespace {

constexpr int kEntries = 100000;
time_t bench_now = 1000;
long clock_reads = 0;

time_t bench_clock(time_t *) {
    clock_reads++;
    return bench_now;
}

// Built once: each cursor stamped at 1000 with timeout 1200, so every
// deadline is 2200 and the sweeps below, at 1500, find everything live.
void table_build() {
    if (handle_list != nullptr) return;
    server_clock = bench_clock;
    bench_now = 1000;
    int status = 0;
    handle_entry *env = handle_new(&status);
    env->kind = KIND_ENV;
    env->env_entry = env;
    handle_set_timeout(env, 1200);
    handle_entry *db = handle_new(&status);
    db->kind = KIND_DB;
    db->parent = env;
    db->env_entry = env;
    for (int i = 2; i < kEntries; i++) {
        handle_entry *c = handle_new(&status);
        c->kind = KIND_CURSOR;
        c->parent = db;
        c->env_entry = env;
        handle_set_timeout(c, env->timeout);
        handle_touch(c);
    }
    bench_now = 1500;
}

void BM_SweepDeadlineAhead(benchmark::State &state) {
    table_build();
    next_sweep = -1;
    handle_sweep(0);  // a full sweep learns the earliest deadline, 2200
    long reads = clock_reads;
    for (auto _ : state) handle_sweep(0);
    state.counters["clock_reads_per_sweep"] =
        static_cast<double>(clock_reads - reads) / static_cast<double>(state.iterations());
    state.counters["next_sweep"] = static_cast<double>(next_sweep);
}
BENCHMARK(BM_SweepDeadlineAhead);

// The same common case with the system clock, as the server runs it.
void BM_SweepDeadlineAheadSystemClock(benchmark::State &state) {
    table_build();
    server_clock = time;
    next_sweep = time(nullptr) + 3600;
    for (auto _ : state) handle_sweep(0);
    server_clock = bench_clock;
}
BENCHMARK(BM_SweepDeadlineAheadSystemClock);

void BM_SweepFull(benchmark::State &state) {
    table_build();
    for (auto _ : state) {
        next_sweep = -1;
        handle_sweep(0);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["next_sweep"] = static_cast<double>(next_sweep);
}
BENCHMARK(BM_SweepFull)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
