// Many clients at once against one server (the build's varnholt_db_svc on a
// fresh home): 1,000 clients running short sessions over every procedure
// group for a bounded time, then 64 clients at full speed. Each session
// creates and opens an environment, sets up a database of the client's own,
// runs a transaction with a nested child, records outside it, a cursor walk
// with a duplicate and a join, and closes everything.
//
// The 1,000 clients pause for five seconds on average between sessions; the 64
// do not pause at all. Printed per phase: calls, errors (any status but the expected ones), the
// server's resident size after warm-up and at the end, and the wait of a
// call beyond its own work: its time at the client less the median time of
// the same procedure with one client alone (measured first), as p50, p99
// and max. Commits are not synced unless --sync is given: a synced commit's
// own work is the disk's.
//
// Usage: clients_bench [--sync] [seconds_1000 [seconds_64]]   (30 and 60)
// Run it through scripts/isolated.sh to keep its server off the machine's
// port mapper.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

bool sync_commits = false;

// One client's timings: per procedure, the microseconds of each call.
struct client_log {
    std::map<unsigned, std::vector<float>> us;
    long calls = 0;
    long errors = 0;
    std::string first_error;
};

// Times one call of procedure proc; a status outside ok counts as an error.
class timer {
  public:
    explicit timer(client_log *log) : log_(log) {}
    template <typename Call>
    int run(unsigned proc, Call call, std::initializer_list<int> ok = {0}) {
        auto start = clock_type::now();
        int ret = call();
        float us = std::chrono::duration<float, std::micro>(clock_type::now() - start).count();
        log_->us[proc].push_back(us);
        log_->calls++;
        if (std::find(ok.begin(), ok.end(), ret) == ok.end()) {
            if (log_->errors++ == 0)
                log_->first_error =
                    "procedure " + std::to_string(proc) + ": status " + std::to_string(ret);
        }
        return ret;
    }

  private:
    client_log *log_;
};

// One short session over every group of procedures.
void session(vdb::Connection *conn, int id, long round, client_log *log) {
    timer t(log);
    std::string tag = "c" + std::to_string(id) + "-" + std::to_string(round % 50);
    vdb::Env env;
    t.run(DBPROC_ENV_CREATE, [&] { return vdb::Env::create(conn, 0, &env); });
    t.run(DBPROC_ENV_FLAGS, [&] { return env.flags(VDB_TXN_NOSYNC, sync_commits ? 0 : 1); });
    t.run(DBPROC_ENV_OPEN, [&] { return env.open("h", kOpenFlags, 0); });
    vdb::Db db, index;
    t.run(DBPROC_DB_CREATE, [&] { return vdb::Db::create(env, 0, &db); });
    t.run(DBPROC_DB_PAGESIZE, [&] { return db.pagesize(4096); });
    std::string name = "load-" + std::to_string(id) + ".db";
    t.run(DBPROC_DB_OPEN, [&] { return db.open(name, "", VDB_BTREE, VDB_CREATE, 0); });
    t.run(DBPROC_DB_CREATE, [&] { return vdb::Db::create(env, 0, &index); });
    t.run(DBPROC_DB_FLAGS, [&] { return index.set_flags(VDB_DUPSORT); });
    std::string index_name = "index-" + std::to_string(id) + ".db";
    t.run(DBPROC_DB_OPEN,
          [&] { return index.open(index_name, "colours", VDB_BTREE, VDB_CREATE, 0); });

    vdb::Txn txn, child;
    t.run(DBPROC_TXN_BEGIN, [&] { return vdb::Txn::begin(env, nullptr, 0, &txn); });
    t.run(DBPROC_DB_PUT, [&] { return db.put(&txn, tag + "a", "value a", 0); });
    t.run(DBPROC_TXN_BEGIN, [&] { return vdb::Txn::begin(env, &txn, 0, &child); });
    t.run(DBPROC_DB_PUT, [&] { return db.put(&child, tag + "b", "value b", 0); });
    t.run(DBPROC_DB_PUT, [&] { return index.put(&child, "colour", tag + "b", 0); });
    t.run(DBPROC_TXN_COMMIT, [&] { return child.commit(0); });
    t.run(DBPROC_DB_GET, [&] { return db.get(&txn, tag + "a", "", 0, nullptr, nullptr); });
    t.run(DBPROC_TXN_COMMIT, [&] { return txn.commit(sync_commits ? VDB_TXN_SYNC : 0); });

    t.run(DBPROC_DB_PUT, [&] { return db.put(nullptr, tag + "c", "value c", 0); });
    t.run(DBPROC_DB_GET, [&] { return db.get(nullptr, tag + "c", "", 0, nullptr, nullptr); });
    t.run(DBPROC_DB_DEL, [&] { return db.del(nullptr, tag + "c", 0); });

    vdb::Cursor c, dup, member, join;
    t.run(DBPROC_DB_CURSOR, [&] { return db.cursor(nullptr, 0, &c); });
    t.run(DBPROC_DBC_GET, [&] { return c.get("", "", VDB_FIRST, nullptr, nullptr); });
    t.run(DBPROC_DBC_GET, [&] { return c.get("", "", VDB_NEXT, nullptr, nullptr); },
          {0, VDB_NOTFOUND});
    t.run(DBPROC_DBC_PUT, [&] { return c.put(tag + "d", "value d", VDB_KEYFIRST); });
    t.run(DBPROC_DBC_COUNT, [&] {
        uint32_t n;
        return c.count(0, &n);
    });
    t.run(DBPROC_DBC_DUP, [&] { return c.dup(VDB_POSITION, &dup); });
    t.run(DBPROC_DBC_DEL, [&] { return dup.del(0); });
    t.run(DBPROC_DBC_CLOSE, [&] { return dup.close(); });
    t.run(DBPROC_DBC_CLOSE, [&] { return c.close(); });
    t.run(DBPROC_DB_CURSOR, [&] { return index.cursor(nullptr, 0, &member); });
    t.run(DBPROC_DBC_GET, [&] { return member.get("colour", "", VDB_SET, nullptr, nullptr); });
    t.run(DBPROC_DB_JOIN, [&] { return db.join({member.id()}, 0, &join); });
    t.run(DBPROC_DBC_GET, [&] { return join.get("", "", 0, nullptr, nullptr); });
    t.run(DBPROC_DBC_CLOSE, [&] { return join.close(); });
    t.run(DBPROC_DBC_CLOSE, [&] { return member.close(); });

    t.run(DBPROC_DB_CLOSE, [&] { return index.close(0); });
    t.run(DBPROC_DB_CLOSE, [&] { return db.close(0); });
    t.run(DBPROC_ENV_CLOSE, [&] { return env.close(0); });
}

struct phase_result {
    long calls = 0, errors = 0;
    std::string first_error;
    std::map<unsigned, std::vector<float>> us;
};

// Runs n clients for the given seconds, each pausing for 0 to 2 * pause_ms
// between its sessions; samples the server's size each second.
phase_result run_phase(int n, int first_id, double seconds, unsigned pause_ms,
                       vdb_test::TestServer *server, std::vector<long> *rss) {
    std::vector<std::unique_ptr<vdb::Connection>> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<vdb::Connection>());
        if (conns.back()->connect("127.0.0.1", 30000) != 0) {
            fprintf(stderr, "client %d cannot connect\n", i);
            exit(1);
        }
    }
    std::vector<client_log> logs(n);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            unsigned seed = static_cast<unsigned>(i) * 2654435761u + 1;
            // Clients that pause also start at random moments of one pause,
            // as independent users would, not all in the same instant.
            if (pause_ms > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds((seed >> 8) % (2 * pause_ms)));
            for (long round = 0; !stop.load(); ++round) {
                session(conns[i].get(), first_id + i, round, &logs[i]);
                seed = seed * 1103515245u + 12345u;
                if (pause_ms > 0)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds((seed >> 8) % (2 * pause_ms + 1)));
            }
        });
    auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (rss != nullptr) rss->push_back(server->rss_kib());
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    phase_result r;
    for (client_log &l : logs) {
        r.calls += l.calls;
        r.errors += l.errors;
        if (r.first_error.empty()) r.first_error = l.first_error;
        for (auto &[proc, v] : l.us) r.us[proc].insert(r.us[proc].end(), v.begin(), v.end());
    }
    return r;
}

float percentile(std::vector<float> *v, double p) {
    if (v->empty()) return 0;
    size_t at = std::min(v->size() - 1, static_cast<size_t>(p * static_cast<double>(v->size())));
    std::nth_element(v->begin(), v->begin() + static_cast<long>(at), v->end());
    return (*v)[at];
}

void report(const char *name, double seconds, phase_result *r, const std::map<unsigned, float> &own,
            const std::vector<long> &rss) {
    std::vector<float> wait;
    float max = 0;
    unsigned max_proc = 0;
    for (auto &[proc, v] : r->us) {
        auto base = own.find(proc);
        float b = base == own.end() ? 0 : base->second;
        for (float us : v) {
            wait.push_back(std::max(0.0f, us - b));
            if (wait.back() > max) {
                max = wait.back();
                max_proc = proc;
            }
        }
    }
    float p50 = percentile(&wait, 0.5), p99 = percentile(&wait, 0.99);
    printf("%s: %ld calls in %.0f s (%.0f/s), %ld errors%s%s\n", name, r->calls, seconds,
           static_cast<double>(r->calls) / seconds, r->errors, r->errors ? ", first: " : "",
           r->first_error.c_str());
    printf("  wait beyond own work: p50 %.2f ms, p99 %.2f ms, max %.2f ms (procedure %u)\n",
           p50 / 1000, p99 / 1000, max / 1000, max_proc);
    if (rss.size() >= 4) {
        size_t warm = rss.size() / 4;
        long peak = *std::max_element(rss.begin() + static_cast<long>(warm), rss.end());
        printf("  server RSS: %ld KiB after warm-up (%zu s), %ld KiB at the end, %ld KiB peak\n",
               rss[warm], warm + 1, rss.back(), peak);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--sync") == 0) {
        sync_commits = true;
        ++arg;
    }
    double many_seconds = arg < argc ? atof(argv[arg++]) : 30;
    double full_seconds = arg < argc ? atof(argv[arg++]) : 60;
    // Two descriptors per client here (socket and the RPC library's own
    // bookkeeping stays below that); the server raises its own limit.
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    vdb_test::TempDir dir;
    std::string home = dir.file("h");
    mkdir(home.c_str(), 0700);
    vdb_test::TestServer server;
    if (server.start({"-h", home}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "the server did not start: %s\n", server.err().c_str());
        return 1;
    }
    printf("commits %s\n", sync_commits ? "synced" : "not synced");

    // Each procedure's own work: its median with one client alone.
    phase_result alone = run_phase(1, 0, 3, 0, &server, nullptr);
    std::map<unsigned, float> own;
    for (auto &[proc, v] : alone.us) own[proc] = percentile(&v, 0.5);
    printf("one client alone: %ld calls, %ld errors, median call %.3f ms\n", alone.calls,
           alone.errors, [&] {
               std::vector<float> all;
               for (auto &[proc, v] : alone.us) all.insert(all.end(), v.begin(), v.end());
               return percentile(&all, 0.5) / 1000;
           }());

    std::vector<long> rss;
    // Sessions of about 40 calls with five seconds' pause on average: some
    // 8,000 calls a second, about half of what the one thread serves with
    // this mix, so the figures show waiting for other clients' calls rather
    // than a queue that only grows.
    phase_result many = run_phase(1000, 1, many_seconds, 5000, &server, &rss);
    report("1000 clients, short sessions", many_seconds, &many, own, rss);
    rss.clear();
    phase_result full = run_phase(64, 2001, full_seconds, 0, &server, &rss);
    report("64 clients, full speed", full_seconds, &full, own, rss);
    return many.errors + full.errors == 0 ? 0 : 1;
}
