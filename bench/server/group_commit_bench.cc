// Synced commits against unsynced ones through the real service loop,
// in-process so that the engine can run on a slower disk: transactions per
// second (begin, a put of a 16-byte key and a 100-byte value, commit) at 1,
// 8 and 64 clients, each on its own connection, for
//   - synced commits, their replies held for shared log syncs;
//   - the same with the sync made in the call (deferral off): one sync per
//     commit on the serving thread;
//   - VDB_TXN_NOSYNC commits;
//   - unsynced writes outside transactions (one put per call);
// beside the raw rate of 4 KiB append + fdatasync on the same disk, with the
// commits that each log sync covered on average. Then all again on a disk
// whose every sync takes 5 ms more (a file system wrapper). The modes take
// turns at each number of clients; a single client's synced figures are
// medians of three turns.
//
// Usage: group_commit_bench [seconds per figure (2)] [directory (.)]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_fs.h"
#include "inproc_loop.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_testing.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
constexpr unsigned kSlowUs = 5000;

enum mode { kSynced, kInline, kNoSync, kNoTxn };
const char *const kModeNames[] = {"synced commits (held replies)", "synced, sync in the call",
                                  "VDB_TXN_NOSYNC commits", "puts outside transactions"};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// 4 KiB appends, each followed by fdatasync (and the simulated delay).
double raw_sync_rate(const std::string &dir, double seconds, unsigned delay_us) {
    std::string path = dir + "/raw_sync";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    char block[4096] = {};
    long n = 0;
    auto start = clock_type::now();
    while (seconds_since(start) < seconds) {
        if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) break;
        fdatasync(fd);
        if (delay_us > 0) usleep(delay_us);
        n++;
    }
    double rate = n / seconds_since(start);
    close(fd);
    unlink(path.c_str());
    return rate;
}

struct figure {
    double tps = 0;
    double per_sync = 0;  // commits per log sync, when syncs ran
    long errors = 0;
};

figure run(vdb_test::InprocLoop &loop, const std::string &home, mode m, int clients,
           double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> done{0}, errors{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            vdb::Connection conn;
            vdb::Env env;
            vdb::Db db;
            int ret = loop.connect(&conn) == 0 ? 0 : -1;
            if (ret == 0) ret = vdb::Env::create(&conn, 0, &env);
            if (ret == 0) ret = env.open(home, kOpenFlags, 0);
            if (ret == 0) ret = vdb::Db::create(env, 0, &db);
            if (ret == 0) ret = db.open("bench.db", "", VDB_BTREE, VDB_CREATE, 0);
            ready++;
            if (ret != 0) {
                errors++;
                return;
            }
            while (!go.load()) std::this_thread::yield();
            std::string value(100, 'v');
            char key[32];
            for (long n = 0; !stop.load(); n++) {
                snprintf(key, sizeof key, "%04d%012ld", i % 10000, n % 1000000000000L);
                if (m == kNoTxn) {
                    ret = db.put(nullptr, key, value, 0);
                } else {
                    vdb::Txn t;
                    ret = vdb::Txn::begin(env, nullptr, 0, &t);
                    if (ret == 0) ret = db.put(&t, key, value, 0);
                    if (ret == 0) ret = t.commit(m == kNoSync ? VDB_TXN_NOSYNC : 0);
                }
                if (ret != 0) {
                    errors++;
                    return;
                }
                done++;
            }
        });
    }
    while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t req0, sync0, req1, sync1;
    vdb_sync_figures(&req0, &sync0);
    auto start = clock_type::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long count = done.load();
    double elapsed = seconds_since(start);
    vdb_sync_figures(&req1, &sync1);
    stop = true;
    for (std::thread &t : threads) t.join();
    figure f;
    f.tps = count / elapsed;
    f.per_sync = sync1 > sync0 ? static_cast<double>(req1 - req0) / (sync1 - sync0) : 0;
    f.errors = errors.load();
    return f;
}

// One figure of mode m at that many clients, on a loop of its own (with
// the sync in the call, deferral is turned off once the loop has turned it
// on).
figure measure(const std::string &home, mode m, int clients, double seconds) {
    vdb_test::InprocLoop loop;
    if (!loop.start()) return figure();
    if (m == kInline) {
        vdb::Connection conn;
        if (loop.connect(&conn) != 0 || conn.call_null() != RPC_SUCCESS) return figure();
        vdb_sync_defer(-1);
    }
    figure f = run(loop, home, m, clients, seconds);
    loop.stop(false);
    return f;
}

// The machine's load moves from second to second: the modes take turns at
// each number of clients, and a single client's synced figures, the ones
// compared most closely, are the medians of three turns each.
void report(const std::string &dir, const std::string &home, double seconds, unsigned delay_us) {
    printf("\n%s disk: raw 4 KiB append + fdatasync%s: %.0f/s\n", delay_us > 0 ? "slow" : "this",
           delay_us > 0 ? " + 5 ms" : "", raw_sync_rate(dir, seconds, delay_us));
    const int counts[] = {1, 8, 64};
    figure f[4][3];
    for (int k = 0; k < 3; k++) {
        int turns = counts[k] == 1 ? 3 : 1;
        std::vector<figure> synced, in_call;
        for (int turn = 0; turn < turns; turn++) {
            synced.push_back(measure(home, kSynced, counts[k], seconds));
            in_call.push_back(measure(home, kInline, counts[k], seconds));
        }
        auto by_rate = [](const figure &a, const figure &b) { return a.tps < b.tps; };
        std::sort(synced.begin(), synced.end(), by_rate);
        std::sort(in_call.begin(), in_call.end(), by_rate);
        f[kSynced][k] = synced[synced.size() / 2];
        f[kInline][k] = in_call[in_call.size() / 2];
        f[kNoSync][k] = measure(home, kNoSync, counts[k], seconds);
        f[kNoTxn][k] = measure(home, kNoTxn, counts[k], seconds);
    }
    printf("%-32s %12s %12s %12s   commits per sync (1 / 8 / 64)\n", "transactions/s", "1 client",
           "8 clients", "64 clients");
    for (mode m : {kSynced, kInline, kNoSync, kNoTxn}) {
        printf("%-32s %12.0f %12.0f %12.0f  ", kModeNames[m], f[m][0].tps, f[m][1].tps,
               f[m][2].tps);
        if (m == kSynced)
            printf(" %.1f / %.1f / %.1f", f[m][0].per_sync, f[m][1].per_sync, f[m][2].per_sync);
        long errors = f[m][0].errors + f[m][1].errors + f[m][2].errors;
        if (errors > 0) printf("  errors %ld", errors);
        printf("\n");
    }
    printf(
        "synced: 1 client %.2fx the sync in the call; 64 clients %.2fx VDB_TXN_NOSYNC and "
        "%.1fx 1 client\n",
        f[kInline][0].tps > 0 ? f[kSynced][0].tps / f[kInline][0].tps : 0,
        f[kNoSync][2].tps > 0 ? f[kSynced][2].tps / f[kNoSync][2].tps : 0,
        f[kSynced][0].tps > 0 ? f[kSynced][2].tps / f[kSynced][0].tps : 0);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    std::string dir = argc > 2 ? argv[2] : ".";
    static vdb_test::FaultFs fs;
    vdb_test_engine_env(fs.env());
    std::string base = dir + "/group_commit_bench.XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = templ.data();
    std::string home = root + "/gc";
    mkdir(home.c_str(), 0700);
    if (vdb_test::inproc_add_home(home) != "") return 1;
    report(root, "gc", seconds, 0);
    fs.set_sync_delay_us(kSlowUs);
    report(root, "gc", seconds, kSlowUs);
    vdb_engine_close_idle();
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
