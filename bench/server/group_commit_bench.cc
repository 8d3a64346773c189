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
// whose every sync takes 5 ms more (a file system wrapper).
//
// Usage: group_commit_bench [seconds per figure (2)] [directory (.)]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

void report(const std::string &dir, const std::string &home, double seconds, unsigned delay_us) {
    printf("\n%s disk: raw 4 KiB append + fdatasync%s: %.0f/s\n", delay_us > 0 ? "slow" : "this",
           delay_us > 0 ? " + 5 ms" : "", raw_sync_rate(dir, seconds, delay_us));
    printf("%-32s %12s %12s %12s   commits per sync (1 / 8 / 64)\n", "transactions/s", "1 client",
           "8 clients", "64 clients");
    const int counts[] = {1, 8, 64};
    double synced[3] = {}, nosync[3] = {};
    for (mode m : {kSynced, kInline, kNoSync, kNoTxn}) {
        vdb_test::InprocLoop loop;
        if (!loop.start()) return;
        if (m == kInline) {
            // A first call makes sure the loop has turned deferral on.
            vdb::Connection conn;
            if (loop.connect(&conn) != 0 || conn.call_null() != RPC_SUCCESS) return;
            vdb_sync_defer(-1);
        }
        figure f[3];
        for (int k = 0; k < 3; k++) f[k] = run(loop, home, m, counts[k], seconds);
        loop.stop(false);
        printf("%-32s %12.0f %12.0f %12.0f  ", kModeNames[m], f[0].tps, f[1].tps, f[2].tps);
        if (m == kSynced)
            printf(" %.1f / %.1f / %.1f", f[0].per_sync, f[1].per_sync, f[2].per_sync);
        if (f[0].errors + f[1].errors + f[2].errors > 0)
            printf("  errors %ld", f[0].errors + f[1].errors + f[2].errors);
        printf("\n");
        for (int k = 0; k < 3; k++) {
            if (m == kSynced) synced[k] = f[k].tps;
            if (m == kNoSync) nosync[k] = f[k].tps;
        }
    }
    printf("64 clients: synced / VDB_TXN_NOSYNC %.2fx; synced 64 / synced 1 %.1fx\n",
           nosync[2] > 0 ? synced[2] / nosync[2] : 0, synced[0] > 0 ? synced[2] / synced[0] : 0);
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
