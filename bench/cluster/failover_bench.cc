// The time a home is without a server when its owner dies: an owner and a
// standby of one home on two nodes (network namespaces with their own port
// mappers, as in tests/cluster) with a real etcd, a client committing to the
// owner, then kill -9 of the owner. Measured from the kill: until etcd no
// longer names the dead owner (its lease expired), and until the first
// successful call on the new owner (an env_open of the home, after the
// standby's claim and recovery). The owner renews its lease every quarter
// TTL, so the lease outlives the kill by 0.75 to 1 TTL. Each TTL is run
// several rounds; printed per round and as min, median and max.
//
// Usage: failover_bench [rounds]   (3; TTLs of 2 s and 10 s)
// Run it as root through scripts/isolated.sh, which gives it the network
// namespace that its bridge and nodes need.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cluster.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_route.h"

namespace {

using vdb_test::now_ms;
using vdb_test::sleep_ms;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

struct round_result {
    long key_gone_ms = -1;
    long served_ms = -1;
};

// Commits count synced transactions of one record each on the home's owner.
bool commit_some(const std::vector<std::string> &etcd, int count) {
    vdb::Connection conn;
    std::string error;
    vdb::Env env;
    vdb::Db db;
    if (vdb::open_home(&conn, etcd, "h1", &error) != 0 || vdb::Env::create(&conn, 0, &env) != 0 ||
        env.open("h1", kOpenFlags, 0) != 0 || vdb::Db::create(env, 0, &db) != 0 ||
        db.open("t.db", "", VDB_BTREE, VDB_CREATE, 0) != 0)
        return false;
    for (int n = 0; n < count; n++) {
        vdb::Txn txn;
        std::string key = "k" + std::to_string(n);
        if (vdb::Txn::begin(env, nullptr, 0, &txn) != 0 || db.put(&txn, key, key, 0) != 0 ||
            txn.commit(0) != 0)
            return false;
    }
    return true;
}

bool run_round(const vdb_test::EtcdServer &etcd, const vdb_test::Node &a, const vdb_test::Node &b,
               const std::string &home, int ttl, round_result *out) {
    std::vector<std::string> common = {"--etcd", etcd.url(), "--etcd-ttl", std::to_string(ttl),
                                       "-h",     home};
    vdb_test::TestServer owner, standby;
    a.host(&owner);
    b.host(&standby);
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--advertise", a.ip()});
    if (owner.start(args) != vdb_test::TestServer::kReady) return false;
    args = common;
    args.insert(args.end(), {"--advertise", b.ip(), "--standby"});
    if (standby.start(args) != vdb_test::TestServer::kReady) return false;
    if (!commit_some(etcd.urls(), 100)) return false;
    // The kill falls anywhere between two renewals of a lease that has been
    // renewed for a while.
    sleep_ms(ttl * 1000 + static_cast<unsigned>(rand()) % (ttl * 250));

    owner.stop();
    long killed = now_ms();
    vdb::Connection conn;
    std::string error;
    for (long until = killed + 120000; now_ms() < until && out->served_ms < 0; sleep_ms(5)) {
        vdb::HomeOwner found;
        int status = vdb::route_find_home(etcd.urls(), "h1", &found, &error);
        bool by_standby = status == 0 && found.host == b.ip();
        if (out->key_gone_ms < 0 && (status == DB_SRV_BAD_HOME || by_standby))
            out->key_gone_ms = now_ms() - killed;
        if (!by_standby || vdb::open_home(&conn, etcd.urls(), "h1", &error) != 0) continue;
        vdb::Env env;
        if (vdb::Env::create(&conn, 0, &env) == 0 && env.open("h1", kOpenFlags, 0) == 0)
            out->served_ms = now_ms() - killed;
    }
    // A clean stop revokes the standby's lease, so that the next round's
    // owner finds the home free.
    standby.signal_and_wait(SIGTERM, 10000);
    return out->served_ms >= 0;
}

long median(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 1) rounds = 1;
    std::string why;
    if (!vdb_test::cluster_possible(&why)) {
        fprintf(stderr, "failover_bench: %s\n", why.c_str());
        return 1;
    }
    vdb_test::TempDir dir;
    std::string home = dir.file("h1");
    mkdir(home.c_str(), 0755);
    vdb_test::EtcdServer etcd;
    vdb_test::Node a, b;
    if (!etcd.start() || !a.start(1) || !b.start(2)) {
        fprintf(stderr, "failover_bench: etcd or the nodes did not start\n%s", etcd.log().c_str());
        return 1;
    }
    printf("kill -9 of a home's owner, standby on another node; times from the kill\n");
    printf("%8s %6s %16s %22s\n", "TTL (s)", "round", "lease gone (ms)", "first call served (ms)");
    for (int ttl : {2, 10}) {
        std::vector<long> gone, served;
        for (int r = 1; r <= rounds; r++) {
            round_result result;
            if (!run_round(etcd, a, b, home, ttl, &result)) {
                fprintf(stderr, "failover_bench: TTL %d round %d failed\n", ttl, r);
                return 1;
            }
            printf("%8d %6d %16ld %22ld\n", ttl, r, result.key_gone_ms, result.served_ms);
            gone.push_back(result.key_gone_ms);
            served.push_back(result.served_ms);
        }
        printf("%8d %6s %16s min %ld / median %ld / max %ld\n", ttl, "all", "",
               *std::min_element(served.begin(), served.end()), median(served),
               *std::max_element(served.begin(), served.end()));
        fflush(stdout);
    }
    return 0;
}
