// Environment calls through the real server (the build's varnholt_db_svc,
// one registered home "h", recovered at start-up) as the number of
// environments that another client holds grows from 0 to 100,000: the null
// call's round trip, env_create + env_open + env_close on the open home,
// env_create + env_close, and env_close of an unknown ID. Medians of many
// calls made in turn (one of each per round), in microseconds, with the ratio of the largest to the
// smallest, and the open-home cycle against three null round trips, and against those plus the
// library's own time for the cycle (measured in this process).
//
// Run it through scripts/isolated.sh to keep its server off the machine's
// port mapper.
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

constexpr uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

double time_us(const std::function<bool()> &call) {
    auto start = std::chrono::steady_clock::now();
    if (!call()) {
        fprintf(stderr, "env_rpc_bench: a call failed\n");
        exit(1);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> us) {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

double median_us(int reps, const std::function<bool()> &call) {
    std::vector<double> us;
    for (int i = 0; i < reps; ++i) us.push_back(time_us(call));
    return median(us);
}

// The medians of calls made in turn, one of each per round, so that the
// machine's changing load weighs on each alike.
std::vector<double> medians_in_turn(int reps, const std::vector<std::function<bool()>> &calls) {
    std::vector<std::vector<double>> us(calls.size());
    for (int i = 0; i < reps; ++i)
        for (size_t c = 0; c < calls.size(); ++c) us[c].push_back(time_us(calls[c]));
    std::vector<double> out;
    for (const auto &u : us) out.push_back(median(u));
    return out;
}

}  // namespace

int main() {
    vdb_test::TempDir dir;
    std::string home = dir.file("h");
    mkdir(home.c_str(), 0700);
    vdb_test::TestServer server;
    if (server.start({"-h", home}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "env_rpc_bench: the server did not start: %s\n", server.err().c_str());
        return 1;
    }
    vdb::Connection conn, holder;
    if (conn.connect() != 0 || holder.connect() != 0) return 1;
    struct Row {
        const char *name;
        std::function<bool()> call;
        std::vector<double> us;
    };
    std::vector<Row> rows = {
        {"null call", [&] { return conn.call_null() == RPC_SUCCESS; }, {}},
        {"env_create + env_open + env_close (open home)",
         [&] {
             vdb::Env env;
             return vdb::Env::create(&conn, 0, &env) == 0 && env.open("h", kOpenFlags, 0) == 0 &&
                    env.close(0) == 0;
         },
         {}},
        {"env_create + env_close",
         [&] {
             vdb::Env env;
             return vdb::Env::create(&conn, 0, &env) == 0 && env.close(0) == 0;
         },
         {}},
        {"env_close of an unknown ID",
         [&] { return vdb::Env::adopt(&conn, 1).close(0) == DB_SRV_BAD_ID; },
         {}},
    };
    const int held_counts[] = {0, 1000, 100000};
    std::vector<vdb::Env> held;
    for (int target : held_counts) {
        while (static_cast<int>(held.size()) < target) {
            vdb::Env env;
            if (vdb::Env::create(&holder, 0, &env) != 0) return 1;
            held.push_back(std::move(env));
        }
        std::vector<std::function<bool()>> calls;
        for (const Row &r : rows) calls.push_back(r.call);
        std::vector<double> got = medians_in_turn(2000, calls);
        for (size_t k = 0; k < rows.size(); ++k) rows[k].us.push_back(got[k]);
    }
    printf("%-48s %9s %9s %9s %7s\n", "call (median us), environments held:", "0", "1000", "100000",
           "ratio");
    for (const Row &r : rows) {
        auto [lo, hi] = std::minmax_element(r.us.begin(), r.us.end());
        printf("%-48s", r.name);
        for (double v : r.us) printf(" %9.1f", v);
        printf(" %7.2f\n", *hi / *lo);
    }
    // The library's own time for the cycle, in this process on a home of
    // its own whose engine another environment keeps open, as the server's
    // start-up keeps its homes'.
    std::string local = dir.file("local");
    mkdir(local.c_str(), 0700);
    vdb_env *keeper = nullptr;
    if (db_env_create(&keeper, 0) != 0 || vdb_env_open(keeper, local.c_str(), kOpenFlags, 0) != 0)
        return 1;
    double library = median_us(2000, [&] {
        vdb_env *env = nullptr;
        return db_env_create(&env, 0) == 0 &&
               vdb_env_open(env, local.c_str(), kOpenFlags, 0) == 0 && vdb_env_close(env, 0) == 0;
    });
    vdb_env_close(keeper, 0);
    printf("library time of the cycle: %.1f us\n", library);
    for (size_t i = 0; i < std::size(held_counts); ++i)
        printf(
            "open-home cycle at %d held: %.2f x 3 null round trips, %.2f x (3 null round trips + "
            "library time)\n",
            held_counts[i], rows[1].us[i] / (3 * rows[0].us[i]),
            rows[1].us[i] / (3 * rows[0].us[i] + library));
    return 0;
}
