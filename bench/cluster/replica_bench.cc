// Replicated homes against one server: synced transactions per second at
// 1, 8 and 64 clients on one server alone and on a group of three
// (--replicas), each server on a node of its own (network namespaces with
// their own port mappers, as in tests/replica), and the failover time of
// the group: from kill -9 of the leader to the first env_open that another
// member serves, over several rounds (min, median, max). Each client
// commits transactions of one put of 100 bytes, synced, for the seconds
// given. The group's rates again with a snapshot of the log every 256
// entries (each a checkpoint of the copies taken by the serving thread),
// and the time a follower whose copy and log were wiped takes to come back
// by snapshot once the leader's home holds 64 MiB.
//
// Usage: replica_bench [seconds] [rounds]   (3 s per figure; 5 rounds)
// Run it as root through scripts/isolated.sh, which gives it the network
// namespace that its bridge and nodes need.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster.h"
#include "db_server.h"
#include "ops_support.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::Node;
using vdb_test::now_ms;
using vdb_test::sleep_ms;
using vdb_test::TempDir;
using vdb_test::TestServer;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// A connection, environment and database on the member of ips that serves
// h1; false when none does.
bool open_served(const std::vector<std::string> &ips, vdb::Connection *conn, vdb::Env *env,
                 vdb::Db *db) {
    for (const std::string &ip : ips) {
        if (conn->connect(ip, 1000) != 0) continue;
        if (vdb::Env::create(conn, 0, env) == 0 && env->open("h1", kOpenFlags, 0) == 0 &&
            vdb::Db::create(*env, 0, db) == 0 &&
            db->open("b.db", "", VDB_BTREE, VDB_CREATE, 0) == 0)
            return true;
        db->release();
        env->release();
    }
    return false;
}

// Synced commits per second of n clients over seconds.
double rate(const std::vector<std::string> &ips, int n, int seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < n; c++) {
        clients.emplace_back([&, c] {
            vdb::Connection conn;
            vdb::Env env;
            vdb::Db db;
            if (!open_served(ips, &conn, &env, &db)) return;
            std::string data(100, 'd');
            for (long k = 0; !stop; k++) {
                vdb::Txn txn;
                std::string key = "c" + std::to_string(c) + "-" + std::to_string(k);
                if (vdb::Txn::begin(env, nullptr, 0, &txn) != 0 ||
                    db.put(&txn, key, data, 0) != 0 || txn.commit(0) != 0)
                    return;
                done++;
            }
        });
    }
    sleep_ms(500);  // the clients connect and start
    long from = done, t0 = now_ms();
    sleep_ms(static_cast<unsigned>(seconds) * 1000);
    long count = done - from, t1 = now_ms();
    stop = true;
    for (std::thread &t : clients) t.join();
    return count * 1000.0 / static_cast<double>(t1 - t0);
}

// Writes about mib MiB into h1 (8 clients, synced transactions of 16 puts
// of 4 KiB each).
void fill(const std::vector<std::string> &ips, int mib) {
    std::atomic<long> left{long{mib} * 16};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++) {
        clients.emplace_back([&, c] {
            vdb::Connection conn;
            vdb::Env env;
            vdb::Db db;
            if (!open_served(ips, &conn, &env, &db)) return;
            // Bytes that do not compress, as most stored data does not.
            unsigned seed = static_cast<unsigned>(c) + 1;
            std::string data(4096, '\0');
            for (long k = 0; left-- > 0; k++) {
                vdb::Txn txn;
                if (vdb::Txn::begin(env, nullptr, 0, &txn) != 0) return;
                for (int p = 0; p < 16; p++) {
                    for (char &b : data) b = static_cast<char>(rand_r(&seed));
                    std::string key =
                        "f" + std::to_string(c) + "-" + std::to_string(k) + "-" + std::to_string(p);
                    if (db.put(&txn, key, data, 0) != 0) return;
                }
                if (txn.commit(0) != 0) return;
            }
        });
    }
    for (std::thread &t : clients) t.join();
}

struct group {
    TempDir dir;
    std::vector<Node> nodes;
    std::vector<TestServer> servers;
    std::vector<std::string> ips;
    std::string members;
    std::vector<std::string> extra;  // every member's further options

    explicit group(int n) : nodes(n), servers(n) {}

    bool start(bool replicated) {
        for (size_t i = 0; i < nodes.size(); i++) {
            if (!nodes[i].start(static_cast<int>(i) + 1)) return false;
            ips.push_back(nodes[i].ip());
            members += (i ? "," : "") + std::to_string(i + 1) + "@" + nodes[i].ip() + ":7100";
            mkdir(home_dir(i).c_str(), 0755);
            mkdir(home(i).c_str(), 0755);
        }
        for (size_t i = 0; i < nodes.size(); i++)
            if (!start_member(i, replicated)) return false;
        return true;
    }

    std::string home_dir(size_t i) const { return dir.file("m" + std::to_string(i + 1)); }
    std::string home(size_t i) const { return home_dir(i) + "/h1"; }
    std::string admin(size_t i) const { return dir.file("admin" + std::to_string(i + 1)); }

    // The "replica" part of member i's admin status (null when none).
    nlohmann::json replica(size_t i) const {
        nlohmann::json s = nlohmann::json::parse(
            vdb_test::admin_request(admin(i), R"({"cmd":"status"})", 5000), nullptr, false);
        return s.is_object() && s.contains("replica") ? s["replica"] : nullptr;
    }

    bool start_member(size_t i, bool replicated) {
        nodes[i].host(&servers[i]);
        std::vector<std::string> args = {"-h", home(i), "--admin", admin(i)};
        if (replicated)
            args.insert(args.end(), {"--replicas", members, "--replica-id", std::to_string(i + 1)});
        args.insert(args.end(), extra.begin(), extra.end());
        if (servers[i].start(args) != TestServer::kReady) {
            fprintf(stderr, "member %zu: %s\n", i + 1, servers[i].err().c_str());
            return false;
        }
        return true;
    }

    // The index of the member that serves h1 within wait_ms, -1 when none.
    int leader(long wait_ms) {
        long until = now_ms() + wait_ms;
        do {
            for (size_t i = 0; i < nodes.size(); i++) {
                if (!servers[i].running()) continue;
                vdb::Connection conn;
                vdb::Env env;
                if (conn.connect(ips[i], 500) == 0 && vdb::Env::create(&conn, 0, &env) == 0 &&
                    env.open("h1", kOpenFlags, 0) == 0)
                    return static_cast<int>(i);
            }
            sleep_ms(5);
        } while (now_ms() < until);
        return -1;
    }
};

}  // namespace

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 3;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    std::string why;
    if (!vdb_test::cluster_possible(&why)) {
        fprintf(stderr, "replica_bench: %s\n", why.c_str());
        return 1;
    }
    const int kClients[] = {1, 8, 64};
    double alone[3], three[3];
    {
        group g(1);
        if (!g.start(false)) return 1;
        for (int i = 0; i < 3; i++) alone[i] = rate(g.ips, kClients[i], seconds);
    }
    {
        group g(3);
        if (!g.start(true) || g.leader(10000) < 0) return 1;
        for (int i = 0; i < 3; i++) three[i] = rate(g.ips, kClients[i], seconds);
    }
    double snapped[3];
    {
        group g(3);
        g.extra = {"--snapshot-entries", "256"};
        if (!g.start(true) || g.leader(10000) < 0) return 1;
        for (int i = 0; i < 3; i++) snapped[i] = rate(g.ips, kClients[i], seconds);
    }
    printf("synced transactions per second (%d s each)\n", seconds);
    printf("%8s %12s %12s %8s %16s %8s\n", "clients", "one server", "group of 3", "ratio",
           "snapshots/256", "ratio");
    for (int i = 0; i < 3; i++)
        printf("%8d %12.0f %12.0f %8.2f %16.0f %8.2f\n", kClients[i], alone[i], three[i],
               three[i] / alone[i], snapped[i], snapped[i] / three[i]);
    {
        group g(3);
        g.extra = {"--snapshot-entries", "256"};
        int at = g.start(true) ? g.leader(10000) : -1;
        if (at < 0) return 1;
        fill(g.ips, 64);
        size_t wiped = (static_cast<size_t>(at) + 1) % 3;
        g.servers[wiped].stop();
        std::string rm =
            "rm -rf '" + g.home(wiped) + "/__vdb_store' '" + g.home(wiped) + "/__vdb_log'";
        if (system(rm.c_str()) != 0) return 1;
        // Past the wiped member's last entries, so that it needs a snapshot.
        uint64_t last = g.replica(static_cast<size_t>(at)).value("last", 0ULL);
        while (g.replica(static_cast<size_t>(at))["snapshot"].value("index", 0ULL) < last + 300)
            rate(g.ips, 8, 1);
        long t0 = now_ms();
        if (!g.start_member(wiped, true)) return 1;
        uint64_t image = 0;
        for (;;) {
            nlohmann::json l = g.replica(static_cast<size_t>(at)), w = g.replica(wiped);
            if (w.is_object() && w["snapshot"]["install"].is_object())
                image =
                    std::max<uint64_t>(image, w["snapshot"]["install"].value("image_bytes", 0ULL));
            if (w.is_object() && w["snapshot"].value("installed", 0) >= 1 &&
                w.value("applied", 0ULL) >= l.value("commit", 1ULL))
                break;
            if (now_ms() - t0 > 120000) return 1;
            sleep_ms(10);
        }
        long took = now_ms() - t0;
        printf(
            "a wiped follower back by snapshot (64 MiB written to the home): %ld ms from its "
            "start to holding the leader's commit",
            took);
        if (image > 0) printf("; an image of %.1f MiB seen", image / 1048576.0);
        printf("\n");
    }

    std::vector<long> failover;
    for (int r = 0; r < rounds; r++) {
        group g(3);
        if (!g.start(true)) return 1;
        int first = g.leader(10000);
        if (first < 0) return 1;
        rate(g.ips, 4, 1);
        g.servers[static_cast<size_t>(first)].stop();
        long killed = now_ms();
        int next = g.leader(30000);
        if (next < 0) return 1;
        failover.push_back(now_ms() - killed);
        printf("round %d: failover %ld ms\n", r + 1, failover.back());
    }
    std::sort(failover.begin(), failover.end());
    printf("failover from kill -9 to the first served env_open: min %ld, median %ld, max %ld ms\n",
           failover.front(), failover[failover.size() / 2], failover.back());
    return 0;
}
