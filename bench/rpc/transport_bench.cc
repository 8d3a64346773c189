// The three transports side by side, in one run against one server: the
// null call and db_get at 1, 8 and 64 connections over plain TCP, over
// RPC-with-TLS (TLS 1.3, the test certificates, no client certificate) and
// over the local socket, then TLS handshakes per second (connect, probe,
// handshake, one null call, close) from 1 and 8 clients. Every connection
// is a thread of this program making one call after another through the
// client library; each figure is the median of three one-second rounds
// taken in turn with the others, and the ratios are to plain TCP's figure
// of the same round set. Beside the rates, the serving thread's CPU time per
// call (from /proc/PID/schedstat), which the clients' share of the machine
// does not change.
//
// It starts its own server (the build's varnholt_db_svc) and makes its
// certificates with openssl; run it isolated (scripts/isolated.sh) when
// another server may be registered.
#include <stdio.h>
#include <sys/stat.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_certs.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 1.0;
constexpr int kRounds = 3;
constexpr unsigned kCallMs = 10000;
const uint32_t kEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

struct transport {
    const char *name;
    std::string host;
    vdb::TransportOptions options;
};

enum workload { NULL_CALL, DB_GET };

// One client's connection and, for db_get, its database with one record.
struct client {
    vdb::Connection conn;
    vdb::Env env;
    vdb::Db db;
};

bool client_open(client *c, const transport &t, workload w) {
    if (vdb::transport_connect(&c->conn, t.host, t.options, kCallMs) != 0) {
        fprintf(stderr, "%s: %s\n", t.name, c->conn.last_error().c_str());
        return false;
    }
    if (w == NULL_CALL) return true;
    return vdb::Env::create(&c->conn, 0, &c->env) == 0 && c->env.open("h1", kEnvFlags, 0) == 0 &&
           vdb::Db::create(c->env, 0, &c->db) == 0 &&
           c->db.open("bench.db", "", VDB_BTREE, VDB_CREATE, 0) == 0 &&
           c->db.put(nullptr, "key", std::string(100, 'd'), 0) == 0;
}

// The serving thread's CPU time so far, in nanoseconds.
double server_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

struct measured {
    double per_s;
    double server_us;  // the serving thread's CPU time per call
};

// Calls per second over n connections of transport t, each a thread that
// calls until the time is up.
measured rate(const transport &t, workload w, int n, pid_t server) {
    std::vector<client> clients(static_cast<size_t>(n));
    for (client &c : clients)
        if (!client_open(&c, t, w)) return {0, 0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (client &c : clients) {
        threads.emplace_back([&, cp = &c] {
            while (!go) std::this_thread::yield();
            long mine = 0;
            std::string data;
            while (!stop) {
                bool ok = w == NULL_CALL ? cp->conn.call_null() == RPC_SUCCESS
                                         : cp->db.get(nullptr, "key", "", 0, nullptr, &data) == 0;
                if (!ok) break;
                mine++;
            }
            calls += mine;
        });
    }
    double cpu = server_cpu_ns(server);
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (std::thread &th : threads) th.join();
    std::chrono::duration<double> took = Clock::now() - start;
    double n_calls = static_cast<double>(calls);
    return {n_calls / took.count(), (server_cpu_ns(server) - cpu) / 1000 / std::max(1.0, n_calls)};
}

// Whole TLS sessions per second from n clients at once, and the serving
// thread's CPU time per session.
measured handshakes(const transport &t, int n, pid_t server) {
    double cpu = server_cpu_ns(server);
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&] {
            long mine = 0;
            while (!stop) {
                vdb::Connection conn;
                if (vdb::transport_connect(&conn, t.host, t.options, kCallMs) != 0 ||
                    conn.call_null() != RPC_SUCCESS)
                    break;
                mine++;
            }
            done += mine;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (std::thread &th : threads) th.join();
    std::chrono::duration<double> took = Clock::now() - start;
    double sessions = static_cast<double>(done);
    return {sessions / took.count(),
            (server_cpu_ns(server) - cpu) / 1000 / std::max(1.0, sessions)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    vdb_test::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string why = vdb_test::make_test_certs(dir.path());
    if (!why.empty()) {
        fprintf(stderr, "certificates: %s\n", why.c_str());
        return 1;
    }
    mkdir(dir.file("h1").c_str(), 0755);
    const std::string sock = dir.file("rpc.sock");
    vdb_test::TestServer server;
    if (server.start({"-h", dir.file("h1"), "--local", sock, "--tls-cert", dir.file("server.pem"),
                      "--tls-key", dir.file("server.key")}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "the server did not start: %s\n", server.err().c_str());
        return 1;
    }
    vdb::TransportOptions plain, tls, local;
    plain.local_path = "none";
    tls = plain;
    tls.tls = true;
    tls.tls_ca = dir.file("ca.pem");
    const transport transports[] = {
        {"tcp", "127.0.0.1", plain},
        {"tls", "127.0.0.1", tls},
        {"local", "unix:" + sock, local},
    };
    const int counts[] = {1, 8, 64};
    const struct {
        workload w;
        const char *name;
    } workloads[] = {{NULL_CALL, "null"}, {DB_GET, "db_get"}};

    printf("%-8s %5s %10s %10s %10s %8s %9s   %s\n", "call", "conns", "tcp/s", "tls/s", "local/s",
           "tls:tcp", "local:tcp", "server us/call tcp tls local");
    for (const auto &wl : workloads) {
        for (int n : counts) {
            std::vector<double> r[3], us[3];
            for (int round = 0; round < kRounds; round++) {
                for (int t = 0; t < 3; t++) {
                    measured m = rate(transports[t], wl.w, n, server.pid());
                    r[t].push_back(m.per_s);
                    us[t].push_back(m.server_us);
                }
            }
            double tcp = median(r[0]), t = median(r[1]), l = median(r[2]);
            printf("%-8s %5d %10.0f %10.0f %10.0f %8.2f %9.2f   %14.2f %5.2f %5.2f\n", wl.name, n,
                   tcp, t, l, tcp > 0 ? t / tcp : 0, tcp > 0 ? l / tcp : 0, median(us[0]),
                   median(us[1]), median(us[2]));
        }
    }
    for (int n : {1, 8}) {
        std::vector<double> h, us;
        for (int round = 0; round < kRounds; round++) {
            measured m = handshakes(transports[1], n, server.pid());
            h.push_back(m.per_s);
            us.push_back(m.server_us);
        }
        printf(
            "TLS sessions (connect, probe, handshake, null call) from %d client%s: %.0f/s, "
            "server %.0f us each\n",
            n, n == 1 ? "" : "s", median(h), median(us));
    }
    return 0;
}
