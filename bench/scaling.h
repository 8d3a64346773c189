// What the table-size benchmarks share: each call of a table is timed at
// each size that grow brings the handle table to, best of five rounds, and
// printed in microseconds per call with the ratio of the largest time to
// the smallest (1.0 is a cost that stays flat as the table grows).
#ifndef VDB_BENCH_SCALING_H
#define VDB_BENCH_SCALING_H

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vdb_bench {

struct scaling_call {
    const char *name;
    void (*run)();
};

inline double per_call_us(void (*run)(), int reps) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) run();
    std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
    return d.count() / reps;
}

// grow(n) brings the table to n entries ahead of the calls at that size;
// each call runs warm reps / 20 times, then five rounds of reps.
template <size_t NCalls, size_t NSizes>
void scaling_run(const scaling_call (&calls)[NCalls], const int (&sizes)[NSizes],
                 void (*grow)(int n), int reps, const char *title) {
    std::vector<std::vector<double>> us(NCalls);
    for (int n : sizes) {
        grow(n);
        for (size_t c = 0; c < NCalls; c++) {
            per_call_us(calls[c].run, reps / 20);
            double best = 1e9;
            for (int round = 0; round < 5; round++)
                best = std::min(best, per_call_us(calls[c].run, reps));
            us[c].push_back(best);
        }
    }
    printf("%-40s", title);
    for (int n : sizes) printf(" %10d", n);
    printf(" %7s\n", "ratio");
    for (size_t c = 0; c < NCalls; c++) {
        auto [lo, hi] = std::minmax_element(us[c].begin(), us[c].end());
        printf("%-40s", calls[c].name);
        for (double v : us[c]) printf(" %10.3f", v);
        printf(" %7.2f\n", *hi / *lo);
    }
}

}  // namespace vdb_bench

#endif  // VDB_BENCH_SCALING_H
