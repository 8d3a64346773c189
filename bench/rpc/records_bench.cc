// Record calls against the null call, in one run, at 1, 8 and 64
// connections (one client thread each, all on the one server thread): the
// null call, db_get of a present 16-byte key with a 100-byte value, db_put
// of the same, begin + put + commit with a synced and with a VDB_TXN_NOSYNC
// commit, and a cursor walk; and, once, a 4 KiB append + fdatasync on the
// disk that holds the home. It starts its own server (the build's
// varnholt_db_svc) and prints each rate and its ratio to the null call at
// the same number of connections, then the ratios the server aims for.
//
//   records_bench [seconds per figure and round, default 0.5] [workload]
//
// A workload name (or a part of one) measures only that workload, beside the
// null call, for a profiler's sake.
//
// Run it under scripts/isolated.sh to keep its server off the machine's
// port mapper.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db_server.h"
#include "db_server_stubs.h"
#include "handlers/db_server_proc.h"
#include "server/db_server_util.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
const int kWalkRecords = 10000;
const int kConnections[] = {1, 8, 64};

// One client: its connection and its own views of the shared handles, which
// it never ends (its destructor calls release() on them).
struct worker {
    vdb::Connection conn;
    vdb::Env env;
    vdb::Db db, walk_db;
    vdb::Cursor walk;
    std::string key;
    std::string value = std::string(100, 'v');
    std::string out_key, out_data;

    ~worker() {
        walk.close();
        env.release();
        db.release();
        walk_db.release();
    }
};

// A step makes the calls of one operation and answers how many items it
// counts for (records for the walk, else 1), or 0 when a call failed.
using step_fn = std::function<int(worker &)>;

struct workload {
    const char *name;
    const char *unit;
    step_fn step;
};

int txn_put(worker &w, uint32_t commit_flags) {
    vdb::Txn txn;
    if (vdb::Txn::begin(w.env, nullptr, 0, &txn) != 0) return 0;
    if (w.db.put(&txn, w.key, w.value, 0) != 0) return 0;
    return txn.commit(commit_flags) == 0 ? 1 : 0;
}

const workload kWorkloads[] = {
    {"null call", "calls/s", [](worker &w) { return w.conn.call_null() == RPC_SUCCESS ? 1 : 0; }},
    {"db_get 16+100 B", "calls/s",
     [](worker &w) {
         return w.db.get(nullptr, w.key, "", 0, &w.out_key, &w.out_data) == 0 ? 1 : 0;
     }},
    {"db_put 16+100 B", "calls/s",
     [](worker &w) { return w.db.put(nullptr, w.key, w.value, 0) == 0 ? 1 : 0; }},
    {"begin+put+commit sync", "txns/s", [](worker &w) { return txn_put(w, 0); }},
    {"begin+put+commit nosync", "txns/s", [](worker &w) { return txn_put(w, VDB_TXN_NOSYNC); }},
    {"cursor walk", "records/s",
     [](worker &w) {
         int ret = w.walk.get("", "", VDB_NEXT, &w.out_key, &w.out_data);
         if (ret == VDB_NOTFOUND) ret = w.walk.get("", "", VDB_FIRST, &w.out_key, &w.out_data);
         return ret == 0 ? 1 : 0;
     }},
};

// The time that a thread has spent on a CPU (its schedstat), in ns; 0 when
// unknown.
double schedstat_ns(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    double ns = 0;
    if (fscanf(f, "%lf", &ns) != 1) ns = 0;
    fclose(f);
    return ns;
}

// The time that process pid's serving thread (its first) and all its
// threads together (the log sync helper and the engine's own among them)
// have spent on a CPU, in ns.
struct cpu_times {
    double serving = 0, all = 0;
};
cpu_times cpu_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    cpu_times t;
    t.serving = schedstat_ns(dir + "/schedstat");
    DIR *tasks = opendir((dir + "/task").c_str());
    if (tasks == nullptr) return t;
    while (struct dirent *e = readdir(tasks))
        if (e->d_name[0] != '.') t.all += schedstat_ns(dir + "/task/" + e->d_name + "/schedstat");
    closedir(tasks);
    return t;
}

struct figure {
    double rate = 0;        // items per second over all connections
    double server_ns = 0;   // the serving thread's CPU time per item
    double process_ns = 0;  // the whole server process's
};

// Runs step on every worker's thread at once for the given time; the rate
// of items per second over all of them (-1 when a call failed) and the
// server's CPU time per item.
figure measure(std::vector<std::unique_ptr<worker>> &workers, const step_fn &step, double seconds,
               pid_t server) {
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<long> counts(workers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                int items = step(*workers[i]);
                if (items == 0) {
                    failed = true;
                    break;
                }
                n += items;
            }
            counts[i] = n;
        });
    }
    cpu_times cpu_before = cpu_ns(server);
    auto start = clock_type::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads) t.join();
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    cpu_times cpu_after = cpu_ns(server);
    if (failed) return figure{-1, 0, 0};
    long total = 0;
    for (long n : counts) total += n;
    if (total == 0) return figure{0, 0, 0};
    return figure{total / elapsed, (cpu_after.serving - cpu_before.serving) / total,
                  (cpu_after.all - cpu_before.all) / total};
}

// 4 KiB appended and made durable with fdatasync, again and again, in dir:
// the rate, and the CPU time (ns) that each append and sync cost the thread
// that made them, which no synced commit can spend less of.
struct disk_figure {
    double rate = 0, cpu_ns = 0;
};

double thread_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

disk_figure append_fdatasync(const std::string &dir, double seconds) {
    std::string path = dir + "/append_bench";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) return disk_figure{-1, 0};
    std::vector<char> block(4096, 'a');
    long n = 0;
    auto start = clock_type::now();
    double elapsed = 0, cpu_start = thread_cpu_ns();
    while (elapsed < seconds) {
        if (write(fd, block.data(), block.size()) != 4096 || fdatasync(fd) != 0) {
            n = -1;
            break;
        }
        ++n;
        elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    double cpu = thread_cpu_ns() - cpu_start;
    close(fd);
    unlink(path.c_str());
    if (n <= 0) return disk_figure{-1, 0};
    return disk_figure{n / elapsed, cpu / n};
}

// c workers on env and the databases of main_db and walk_db, each with a
// key of its own (16 bytes, present) and a cursor for the walk.
bool make_workers(int c, int env_id, int db_id, int walk_id,
                  std::vector<std::unique_ptr<worker>> *out) {
    out->clear();
    for (int i = 0; i < c; ++i) {
        auto w = std::make_unique<worker>();
        if (w->conn.connect() != 0) return false;
        w->env = vdb::Env::adopt(&w->conn, env_id);
        w->db = vdb::Db::adopt(&w->conn, db_id);
        w->walk_db = vdb::Db::adopt(&w->conn, walk_id);
        char key[17];
        snprintf(key, sizeof key, "key-%012d", i);
        w->key = key;
        if (w->db.put(nullptr, w->key, w->value, 0) != 0) return false;
        if (w->walk_db.cursor(nullptr, 0, &w->walk) != 0) return false;
        out->push_back(std::move(w));
    }
    return true;
}

// The handler path in this process, without the round trip: ns per call of
// the library's get and put alone, and of the same call through the stub
// (release step, lookups and stamps, descriptors, the return-buffer rule).
struct in_process {
    double lib_get = 0, stub_get = 0, lib_put = 0, stub_put = 0;
};

template <typename Fn>
double ns_per_call(Fn fn) {
    const int kCalls = 200000;
    auto start = clock_type::now();
    for (int i = 0; i < kCalls; ++i) fn();
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / kCalls;
}

bool measure_in_process(const std::string &home, in_process *out) {
    static std::string arg;
    arg = home;
    if (home_add(&arg[0]) != 0) return false;
    __env_create_reply env = {};
    serve_env_create(0, &env);
    __env_open_reply opened = {};
    serve_env_open(env.env_id, "local", kOpenFlags, 0, &opened);
    __db_create_reply created = {};
    serve_db_create(0, env.env_id, &created);
    __db_open_reply db_opened = {};
    serve_db_open(created.db_id, "records", nullptr, VDB_BTREE, VDB_CREATE, 0, &db_opened);
    if (env.status != 0 || opened.status != 0 || created.status != 0 || db_opened.status != 0)
        return false;
    vdb_db *db = static_cast<vdb_db *>(handle_find(created.db_id)->handle);
    std::string key = "key-000000000000", value(100, 'v');

    __db_put_msg put = {};
    put.db_id = created.db_id;
    put.key_bytes = {static_cast<u_int>(key.size()), &key[0]};
    put.data_bytes = {static_cast<u_int>(value.size()), &value[0]};
    __db_get_msg get = {};
    get.db_id = created.db_id;
    get.key_bytes = {put.key_bytes.key_bytes_len, put.key_bytes.key_bytes_val};
    if (__db_db_put_1(&put, nullptr)->status != 0) return false;

    db_datum k = {}, d = {};
    auto lib_get = [&] {
        k = {&key[0], static_cast<uint32_t>(key.size()), 0, 0, 0, DATUM_LIB_ALLOC};
        d = {nullptr, 0, 0, 0, 0, DATUM_LIB_ALLOC};
        vdb_db_get(db, nullptr, &k, &d, 0);
        __os_free(d.data, d.size);
    };
    auto lib_put = [&] {
        k = {&key[0], static_cast<uint32_t>(key.size()), 0, 0, 0, DATUM_LIB_ALLOC};
        d = {&value[0], static_cast<uint32_t>(value.size()), 0, 0, 0, 0};
        vdb_db_put(db, nullptr, &k, &d, 0);
    };
    // Twice over, the better figure of each: the first pass warms up.
    for (int pass = 0; pass < 2; ++pass) {
        double lg = ns_per_call(lib_get), sg = ns_per_call([&] { __db_db_get_1(&get, nullptr); });
        double lp = ns_per_call(lib_put), sp = ns_per_call([&] { __db_db_put_1(&put, nullptr); });
        if (pass == 0 || sg - lg < out->stub_get - out->lib_get) {
            out->lib_get = lg;
            out->stub_get = sg;
        }
        if (pass == 0 || sp - lp < out->stub_put - out->lib_put) {
            out->lib_put = lp;
            out->stub_put = sp;
        }
    }
    handle_sweep(1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0.5;
    if (seconds <= 0) seconds = 0.5;
    const char *only = argc > 2 ? argv[2] : nullptr;
    vdb_test::TempDir dir;
    std::string home = dir.file("bench");
    mkdir(home.c_str(), 0755);
    vdb_test::TestServer server;
    if (server.start({"-h", home}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "server did not start: %s\n", server.err().c_str());
        return 1;
    }
    vdb::Connection conn;
    vdb::Env env;
    vdb::Db db, walk_db;
    if (conn.connect() != 0 || vdb::Env::create(&conn, 0, &env) != 0 ||
        env.open("bench", kOpenFlags, 0) != 0 || vdb::Db::create(env, 0, &db) != 0 ||
        db.open("records", "", VDB_BTREE, VDB_CREATE, 0) != 0 ||
        vdb::Db::create(env, 0, &walk_db) != 0 ||
        walk_db.open("walk", "", VDB_BTREE, VDB_CREATE, 0) != 0) {
        fprintf(stderr, "set-up failed: %s\n", conn.last_error().c_str());
        return 1;
    }
    for (int i = 0; i < kWalkRecords; ++i) {
        char key[17];
        snprintf(key, sizeof key, "walk-%011d", i);
        if (walk_db.put(nullptr, key, std::string(100, 'w'), 0) != 0) return 1;
    }

    // The machine may be shared: each figure is the best of a few rounds,
    // taken in turn, so that a burst of other work spoils one round at most.
    const size_t nloads = sizeof kWorkloads / sizeof kWorkloads[0];
    const size_t ncs = sizeof kConnections / sizeof kConnections[0];
    const int kRounds = 3;
    std::vector<std::vector<double>> rate(nloads, std::vector<double>(ncs, 0));
    std::vector<std::vector<double>> cpu(nloads, std::vector<double>(ncs, 0));
    std::vector<std::vector<double>> process_cpu(nloads, std::vector<double>(ncs, 0));
    double disk = 0, sync_cpu = 0;
    for (size_t ci = 0; ci < ncs; ++ci) {
        std::vector<std::unique_ptr<worker>> workers;
        if (!make_workers(kConnections[ci], env.id(), db.id(), walk_db.id(), &workers)) {
            fprintf(stderr, "connections failed at c = %d\n", kConnections[ci]);
            return 1;
        }
        for (int round = 0; round < kRounds; ++round) {
            for (size_t li = 0; li < nloads; ++li) {
                if (li != 0 && only != nullptr && strstr(kWorkloads[li].name, only) == nullptr)
                    continue;
                figure f = measure(workers, kWorkloads[li].step, seconds, server.pid());
                if (f.rate > rate[li][ci]) {
                    rate[li][ci] = f.rate;
                    cpu[li][ci] = f.server_ns;
                    process_cpu[li][ci] = f.process_ns;
                }
            }
            if (ci == 0) {
                disk_figure d = append_fdatasync(home, seconds);
                if (d.rate > disk) {
                    disk = d.rate;
                    sync_cpu = d.cpu_ns;
                }
            }
        }
    }

    printf("%-26s", "");
    for (int c : kConnections) printf("  %12s c=%-3d %6s", "", c, "/null");
    printf("\n");
    for (size_t li = 0; li < nloads; ++li) {
        printf("%-26s", kWorkloads[li].name);
        for (size_t ci = 0; ci < ncs; ++ci)
            printf("  %12.0f %-9s %5.2fx", rate[li][ci], kWorkloads[li].unit,
                   rate[0][ci] > 0 ? rate[li][ci] / rate[0][ci] : 0);
        printf("\n");
    }
    printf(
        "\nthe server's CPU time per item, us (loopback delivery included): the serving\n"
        "thread's, then the whole process's (its helper threads too):\n");
    for (size_t li = 0; li < nloads; ++li) {
        printf("%-26s", kWorkloads[li].name);
        for (size_t ci = 0; ci < ncs; ++ci)
            printf("  c=%-3d %6.1f %6.1f", kConnections[ci], cpu[li][ci] / 1000,
                   process_cpu[li][ci] / 1000);
        printf("\n");
    }
    printf("\n%-26s  %12.0f writes/s (one writer, same disk as the home), %.1f us of CPU each\n",
           "4 KiB append + fdatasync", disk, sync_cpu / 1000);

    in_process local;
    vdb_test::TempDir local_dir;
    std::string local_home = local_dir.file("local");
    mkdir(local_home.c_str(), 0755);
    if (measure_in_process(local_home, &local)) {
        printf(
            "\nin this process, ns per call (library alone, through the stub, the difference):\n");
        printf("  db_get  %7.0f  %7.0f  %6.0f\n", local.lib_get, local.stub_get,
               local.stub_get - local.lib_get);
        printf("  db_put  %7.0f  %7.0f  %6.0f\n", local.lib_put, local.stub_put,
               local.stub_put - local.lib_put);
    }

    printf("\naims:\n");
    for (size_t ci = 0; ci < ncs; ++ci)
        printf("  %-24s c=%-3d %5.2fx the null call (aim >= 0.95)\n", kWorkloads[1].name,
               kConnections[ci], rate[1][ci] / rate[0][ci]);
    for (size_t ci = 1; ci < ncs; ++ci)
        printf("  %-24s c=%-3d %5.2fx the null call (aim >= 0.85)\n", kWorkloads[2].name,
               kConnections[ci], rate[2][ci] / rate[0][ci]);
    for (size_t ci = 0; ci < ncs; ++ci)
        printf("  %-24s c=%-3d %5.2fx the null call (aim >= 0.30)\n", kWorkloads[4].name,
               kConnections[ci], rate[4][ci] / rate[0][ci]);
    printf("  %-24s c=1   %5.2fx append + fdatasync (aim >= 0.60)\n", kWorkloads[3].name,
           disk > 0 ? rate[3][0] / disk : 0);
    printf("  %-24s c=1   %5.2fx the process CPU of nosync (aim <= 1.30)\n", kWorkloads[3].name,
           process_cpu[4][0] > 0 ? process_cpu[3][0] / process_cpu[4][0] : 0);
    // A synced commit spends at least nosync's CPU and one sync's.
    printf("  %-24s c=1   %5.2fx: nosync's CPU and one append + fdatasync's, the floor\n", "",
           process_cpu[4][0] > 0 ? (process_cpu[4][0] + sync_cpu) / process_cpu[4][0] : 0);
    return 0;
}
