// The cost of the metrics to the calls: the null call and db_get (a present
// 16-byte key, 100-byte value) at 1 and 8 connections against a server
// without --metrics and one with --metrics that a scraper reads every
// 100 ms. Each figure is the best of three rounds, the two servers taken in
// turn, so that a burst of other work on a shared machine spoils one round.
//
//   scripts/isolated.sh build/bench/rpc/metrics_bench [seconds per round, default 1]
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ops_support.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
const int kConnections[] = {1, 8};

struct client {
    vdb::Connection conn;
    vdb::Env env;
    vdb::Db db;
};

// Calls per second of c clients making the call for the given time.
double rate(std::vector<std::unique_ptr<client>> &clients, size_t c, bool get, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<long> done(c, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < c; i++)
        threads.emplace_back([&, i] {
            std::string k, d;
            while (!stop) {
                if (get)
                    clients[i]->db.get(nullptr, "key-000000000001", "", 0, &k, &d);
                else
                    clients[i]->conn.call_null();
                done[i]++;
            }
        });
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long all = 0;
    for (long n : done) all += n;
    return all / took;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    if (seconds <= 0) seconds = 1.0;
    vdb_test::TempDir dir;
    std::string home = dir.file("bench");
    mkdir(home.c_str(), 0755);
    // best[metrics][call][connections]
    double best[2][2][2] = {};
    for (int round = 0; round < 3; round++) {
        for (int metrics = 0; metrics < 2; metrics++) {
            unsigned short port = vdb_test::free_tcp_port();
            std::vector<std::string> args = {"-h", home};
            if (metrics)
                args.insert(args.end(), {"--metrics", "127.0.0.1:" + std::to_string(port)});
            vdb_test::TestServer server;
            if (server.start(args) != vdb_test::TestServer::kReady) {
                fprintf(stderr, "server did not start: %s\n", server.err().c_str());
                return 1;
            }
            std::vector<std::unique_ptr<client>> clients;
            for (int i = 0; i < 8; i++) {
                auto c = std::make_unique<client>();
                if (c->conn.connect() != 0 || vdb::Env::create(&c->conn, 0, &c->env) != 0 ||
                    c->env.open("bench", kOpenFlags, 0) != 0 ||
                    vdb::Db::create(c->env, 0, &c->db) != 0 ||
                    c->db.open("records", "", VDB_BTREE, VDB_CREATE, 0) != 0)
                    return 1;
                clients.push_back(std::move(c));
            }
            if (clients[0]->db.put(nullptr, "key-000000000001", std::string(100, 'v'), 0) != 0)
                return 1;
            std::atomic<bool> stop{false};
            std::thread scraper([&] {
                while (metrics && !stop) {
                    vdb_test::http_request(port, "GET /metrics HTTP/1.1\r\n\r\n");
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            for (int call = 0; call < 2; call++)
                for (int ci = 0; ci < 2; ci++)
                    best[metrics][call][ci] =
                        std::max(best[metrics][call][ci],
                                 rate(clients, kConnections[ci], call == 1, seconds));
            stop = true;
            scraper.join();
        }
    }
    printf("%-10s %4s %14s %14s %8s\n", "call", "c", "metrics off/s", "metrics on/s", "on/off");
    const char *names[2] = {"null", "db_get"};
    for (int call = 0; call < 2; call++)
        for (int ci = 0; ci < 2; ci++)
            printf("%-10s %4d %14.0f %14.0f %8.3f\n", names[call], kConnections[ci],
                   best[0][call][ci], best[1][call][ci], best[1][call][ci] / best[0][call][ci]);
    return 0;
}
