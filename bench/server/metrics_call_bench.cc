// What counting one call costs the serving thread: metrics_call with its
// clock read for the start (the dispatcher's two reads in all), for a
// db_get that answered ok, and alone the clock read it is built on.
#include <benchmark/benchmark.h>

#include <string.h>

#include "db_server_table.h"
#include "server/ops/db_server_metrics.h"

namespace {

void BM_clock_read(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(metrics_now_ns());
}
BENCHMARK(BM_clock_read);

void BM_metrics_call(benchmark::State &state) {
    db_server_args args;
    memset(&args, 0, sizeof args);
    for (auto _ : state) metrics_call(17, 0, metrics_now_ns(), &args);
    benchmark::DoNotOptimize(metrics.calls_all);
}
BENCHMARK(BM_metrics_call);

}  // namespace

BENCHMARK_MAIN();
