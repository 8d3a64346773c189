// Several servers sharing homes through a real etcd, each server on a node
// of its own (a network namespace with its own port mapper, joined to this
// process by a bridge): homes spread over servers and found by clients
// through etcd, a home that another server owns refused, a standby taking
// over a killed owner's home with every acknowledged commit, and an owner
// cut off from etcd that stops serving ahead of the standby's start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "db_server.h"
#include "etcd/vdb_etcd.h"
#include "ops_support.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_route.h"

namespace {

using vdb_test::EtcdServer;
using vdb_test::Node;
using vdb_test::now_ms;
using vdb_test::sleep_ms;
using vdb_test::TempDir;
using vdb_test::TestServer;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// Whether the server behind conn serves home: the status of an env_open
// there (0, DB_SRV_BAD_HOME, VDB_CLIENT_RPC_ERROR...).
int serves(vdb::Connection *conn, const std::string &home) {
    vdb::Env env;
    int status = vdb::Env::create(conn, 0, &env);
    return status != 0 ? status : env.open(home, kOpenFlags, 0);
}

// An environment in home h1 over conn, and the database t.db in it.
void open_t_db(vdb::Connection *conn, vdb::Env *env, vdb::Db *db, uint32_t flags) {
    ASSERT_EQ(vdb::Env::create(conn, 0, env), 0);
    ASSERT_EQ(env->open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(vdb::Db::create(*env, 0, db), 0);
    ASSERT_EQ(db->open("t.db", "", VDB_BTREE, flags, 0), 0);
}

// What vdb ARGS prints (stdout and stderr), with its exit status in *status.
std::string vdb_tool(const std::string &args, int *status) {
    return vdb_test::command_output(std::string(VDB_TOOL_BIN) + " " + args, status);
}

// Waits at most wait_ms for text to appear in the server's stdout.
bool wait_out(const TestServer &server, const std::string &text, unsigned wait_ms) {
    long deadline = now_ms() + wait_ms;
    while (server.out().find(text) == std::string::npos) {
        if (now_ms() >= deadline) return false;
        sleep_ms(20);
    }
    return true;
}

class ClusterTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!vdb_test::cluster_possible(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(etcd_.start()) << etcd_.log();
        for (const char *h : {"h1", "h2"}) mkdir(dir_.file(h).c_str(), 0755);
    }

    // Starts server on node with the homes, --etcd and --advertise (the
    // node's address, unless extra gives one), and the extra options.
    void start_on(const Node &node, TestServer *server, const std::vector<std::string> &homes,
                  const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--etcd", etcd_.url()};
        if (std::find(extra.begin(), extra.end(), "--advertise") == extra.end())
            args.insert(args.end(), {"--advertise", node.ip()});
        for (const std::string &h : homes) {
            args.push_back("-h");
            args.push_back(dir_.file(h));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        node.host(server);
        ASSERT_EQ(server->start(args), TestServer::kReady) << server->err();
    }

    static std::string address(const Node &node, const TestServer &server) {
        return node.ip() + ":" + std::to_string(server.port());
    }

    // An owner of h1 on node a and a standby on node b, with leases of ttl
    // seconds.
    void owner_and_standby(const std::string &ttl) {
        ASSERT_TRUE(a_.start(1));
        ASSERT_TRUE(b_.start(2));
        start_on(a_, &sa_, {"h1"}, {"--etcd-ttl", ttl});
        start_on(b_, &sb_, {"h1"}, {"--etcd-ttl", ttl, "--standby"});
        EXPECT_TRUE(wait_out(sb_, "home h1 is served by " + address(a_, sa_) + "; waiting", 5000));
    }

    EtcdServer etcd_;
    TempDir dir_;
    // Servers end ahead of their nodes.
    Node a_, b_;
    TestServer sa_, sb_;
};

TEST_F(ClusterTest, HomesSpreadOverServersAndAnOwnedHomeIsRefused) {
    Node a, b;
    ASSERT_TRUE(a.start(1));
    ASSERT_TRUE(b.start(2));
    TestServer sa, sb;
    start_on(a, &sa, {"h1"}, {});
    start_on(b, &sb, {"h1", "h2"}, {});
    EXPECT_NE(sb.out().find("home h1 is served by " + address(a, sa) + "; left out"),
              std::string::npos)
        << sb.out();

    std::vector<vdb::HomeOwner> owners;
    std::string error;
    ASSERT_EQ(vdb::route_list_homes(etcd_.urls(), &owners, &error), 0) << error;
    ASSERT_EQ(owners.size(), 2u);
    struct {
        const char *home;
        const Node *node;
        const TestServer *server;
    } cases[] = {{"h1", &a, &sa}, {"h2", &b, &sb}};
    for (size_t i = 0; i < 2; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.home);
        EXPECT_EQ(owners[i].home, c.home);
        EXPECT_EQ(owners[i].host + ":" + std::to_string(owners[i].port),
                  address(*c.node, *c.server));
        EXPECT_EQ(owners[i].program, DB_SERVERPROG);

        vdb::Connection conn;
        vdb::HomeOwner owner;
        ASSERT_EQ(vdb::open_home(&conn, etcd_.urls(), c.home, &error, &owner), 0) << error;
        EXPECT_EQ(owner.host, c.node->ip());
        vdb::Env env;
        vdb::Db db;
        std::string data;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
        ASSERT_EQ(env.open(c.home, kOpenFlags, 0), 0);
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        ASSERT_EQ(db.open("t.db", "", VDB_BTREE, VDB_CREATE, 0), 0);
        EXPECT_EQ(db.put(nullptr, "k", c.home, 0), 0);
        EXPECT_EQ(db.get(nullptr, "k", "", 0, nullptr, &data), 0);
        EXPECT_EQ(data, c.home);
    }

    // The command-line client goes the same way, and lists the owners.
    int status = -1;
    std::string etcd = " --etcd " + etcd_.url();
    EXPECT_EQ(vdb_tool(etcd + " -h h2 t.db get k", &status), "h2\n");
    EXPECT_EQ(status, 0);
    EXPECT_NE(vdb_tool(etcd + " -h h3 t.db get k", &status).find("no server holds home h3"),
              std::string::npos);
    EXPECT_EQ(status, 1);
    std::string listed = vdb_tool("admin homes" + etcd, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listed.find("h1\t" + address(a, sa) + "\tstarted "), 0u) << listed;
    EXPECT_NE(listed.find("\nh2\t" + address(b, sb) + "\tstarted "), std::string::npos) << listed;

    // The second server does not open the home the first one owns.
    vdb::Connection direct;
    ASSERT_EQ(direct.connect(b.ip()), 0);
    EXPECT_EQ(serves(&direct, "h1"), DB_SRV_BAD_HOME);
    EXPECT_EQ(serves(&direct, "h2"), 0);

    // A clean stop gives the homes back at once.
    ASSERT_TRUE(sa.signal_and_wait(SIGTERM, 10000));
    EXPECT_EQ(sa.exit_status(), 0);
    vdb::HomeOwner gone;
    EXPECT_EQ(vdb::route_find_home(etcd_.urls(), "h1", &gone, &error), DB_SRV_BAD_HOME) << error;
}

// The etcd client: keys and values of any bytes and of every length modulo
// three (the base64 cases) go and come back whole, the creation and the
// deletion are conditional, revoking a lease deletes its keys, and a dead
// first endpoint is passed over.
TEST_F(ClusterTest, EtcdClientKeepsBytesAndConditionsAndEndsKeysWithTheirLease) {
    vdb::Etcd etcd({std::string("http://") + vdb_test::kBridgeIp + ":9", etcd_.url()}, 2000);
    int64_t lease = 0, ttl = 0;
    ASSERT_EQ(etcd.lease_grant(60, &lease, &ttl), 0) << etcd.error();
    EXPECT_EQ(ttl, 60);
    std::string bytes;
    for (int c = 0; c < 256; c++) bytes += static_cast<char>(c);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 1; i <= 6; i++)
        pairs.emplace_back("/t/k" + std::string(i, '\xff'), bytes.substr(i));
    for (const auto &kv : pairs) {
        bool created = false;
        std::string holder;
        ASSERT_EQ(etcd.create(kv.first, kv.second, lease, &created, &holder), 0) << etcd.error();
        EXPECT_TRUE(created);
        int64_t holder_lease = 0;
        ASSERT_EQ(etcd.create(kv.first, "other", 0, &created, &holder, &holder_lease), 0);
        EXPECT_FALSE(created);
        EXPECT_EQ(holder, kv.second);
        EXPECT_EQ(holder_lease, lease);
    }
    std::vector<std::pair<std::string, std::string>> listed;
    ASSERT_EQ(etcd.list("/t/", &listed), 0);
    EXPECT_EQ(listed, pairs);

    bool deleted = true, found = true;
    std::string value;
    ASSERT_EQ(etcd.remove_if(pairs[0].first, "other", &deleted), 0);
    EXPECT_FALSE(deleted);
    ASSERT_EQ(etcd.remove_if(pairs[0].first, pairs[0].second, &deleted), 0);
    EXPECT_TRUE(deleted);
    ASSERT_EQ(etcd.get(pairs[0].first, &found, &value), 0);
    EXPECT_FALSE(found);

    ASSERT_EQ(etcd.lease_revoke(lease), 0);
    ASSERT_EQ(etcd.list("/t/", &listed), 0);
    EXPECT_TRUE(listed.empty());
    ASSERT_EQ(etcd.lease_keepalive(lease, &ttl), 0);
    EXPECT_EQ(ttl, 0);
    EXPECT_EQ(etcd.lease_revoke(lease), 0);
}

// A server killed and started again on the same address finds its old
// claim and takes its home back once the old lease is over, standby or not.
TEST_F(ClusterTest, OwnerRestartedOnItsAddressTakesItsHomeBack) {
    ASSERT_TRUE(a_.start(1));
    // The first run's lease outlives any restart, however slow the machine:
    // the test ends it once the restart has found the claim.
    const std::string advertise = a_.ip() + ":7001";
    start_on(a_, &sa_, {"h1"}, {"--etcd-ttl", "600", "--advertise", advertise});
    sa_.stop();
    start_on(a_, &sa_, {"h1"}, {"--etcd-ttl", "4", "--advertise", advertise});
    EXPECT_NE(sa_.out().find("an earlier run of this server: waiting"), std::string::npos)
        << sa_.out();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(a_.ip(), 2000), 0);
    EXPECT_EQ(serves(&conn, "h1"), DB_SRV_BAD_HOME);
    // The killed run's lease ends, as it would on its own.
    vdb::Etcd etcd(etcd_.urls(), 2000);
    bool created = true;
    std::string holder;
    int64_t old_lease = 0;
    ASSERT_EQ(etcd.create(vdb::route_home_key("h1"), "probe", 0, &created, &holder, &old_lease), 0)
        << etcd.error();
    ASSERT_FALSE(created);
    ASSERT_EQ(etcd.lease_revoke(old_lease), 0) << etcd.error();
    long until = now_ms() + 30000;
    while (serves(&conn, "h1") != 0 && now_ms() < until) sleep_ms(20);
    EXPECT_EQ(serves(&conn, "h1"), 0) << sa_.out();
}

// The standby serves the home once the killed owner's lease ends, and
// every commit that the owner acknowledged is there.
TEST_F(ClusterTest, StandbyServesAKilledOwnersHomeWithEveryAcknowledgedCommit) {
    owner_and_standby("2");
    if (HasFatalFailure()) return;

    // Two clients commit one record per transaction until the owner dies.
    constexpr int kWriters = 2;
    std::atomic<int> acked[kWriters] = {{0}, {0}};
    std::atomic<int> writing{kWriters};
    auto key_of = [](int w, int n) { return "w" + std::to_string(w) + "-" + std::to_string(n); };
    auto write = [&](int w) {
        vdb::Connection conn;
        std::string error;
        vdb::Env env;
        vdb::Db db;
        if (vdb::open_home(&conn, etcd_.urls(), "h1", &error) == 0 &&
            vdb::Env::create(&conn, 0, &env) == 0 && env.open("h1", kOpenFlags, 0) == 0 &&
            vdb::Db::create(env, 0, &db) == 0 &&
            db.open("t.db", "", VDB_BTREE, VDB_CREATE, 0) == 0) {
            for (int n = 0;; n++) {
                vdb::Txn txn;
                if (vdb::Txn::begin(env, nullptr, 0, &txn) != 0 ||
                    db.put(&txn, key_of(w, n), key_of(w, n), 0) != 0 || txn.commit(0) != 0)
                    break;
                acked[w] = n + 1;
            }
        }
        // The handles went with the server.
        db.release();
        env.release();
        writing--;
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) writers.emplace_back(write, w);
    long until = now_ms() + 10000;
    while ((acked[0] < 50 || acked[1] < 50) && writing == kWriters && now_ms() < until)
        sleep_ms(10);
    ASSERT_EQ(writing.load(), kWriters);
    sa_.stop();
    long killed = now_ms();
    for (std::thread &t : writers) t.join();

    vdb::Connection conn;
    vdb::HomeOwner owner;
    std::string error;
    long served = -1;
    while (served < 0 && now_ms() < killed + 60000) {
        if (vdb::open_home(&conn, etcd_.urls(), "h1", &error, &owner) == 0 &&
            owner.host == b_.ip() && serves(&conn, "h1") == 0) {
            served = now_ms();
            break;
        }
        sleep_ms(20);
    }
    ASSERT_GT(served, 0) << sb_.out();

    vdb::Env env;
    vdb::Db db;
    ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
    ASSERT_EQ(env.open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
    ASSERT_EQ(db.open("t.db", "", VDB_BTREE, 0, 0), 0);
    int missing = 0;
    for (int w = 0; w < kWriters; w++) {
        for (int n = 0; n < acked[w]; n++) {
            std::string data;
            if (db.get(nullptr, key_of(w, n), "", 0, nullptr, &data) != 0 || data != key_of(w, n))
                missing++;
        }
    }
    EXPECT_EQ(missing, 0) << "of " << acked[0] + acked[1] << " acknowledged commits";
}

// A home taken over brings its owner's reserved IDs along: the standby,
// which read the home's mark when it started, gives out no ID that the owner
// gave out after that (here more than one block of reservations later).
TEST_F(ClusterTest, TakenOverHomeGivesOutNoIdTheOldOwnerGave) {
    owner_and_standby("2");
    if (HasFatalFailure()) return;
    vdb::Connection conn;
    std::string error;
    ASSERT_EQ(vdb::open_home(&conn, etcd_.urls(), "h1", &error), 0) << error;
    int highest = 0;
    for (int n = 0; n < 70000; n++) {
        vdb::Env env;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
        highest = std::max(highest, env.release());
    }
    sa_.stop();
    vdb::HomeOwner owner;
    long until = now_ms() + 60000;
    while (now_ms() < until && (vdb::open_home(&conn, etcd_.urls(), "h1", &error, &owner) != 0 ||
                                owner.host != b_.ip() || serves(&conn, "h1") != 0))
        sleep_ms(20);
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0) << sb_.out();
    EXPECT_GT(env.id(), highest);
}

// An owner cut off from etcd stops serving ahead of the standby, and serves again only once it has
// reclaimed the home.
TEST_F(ClusterTest, OwnerCutOffFromEtcdStopsBeforeTheStandbyServes) {
    // The owner stops a quarter TTL, 1 s, ahead of the moment etcd can let
    // the standby claim: room for a busy machine's scheduling.
    owner_and_standby("4");
    if (HasFatalFailure()) return;
    vdb::Connection ca, cb;
    ASSERT_EQ(ca.connect(a_.ip(), 2000), 0);
    ASSERT_EQ(cb.connect(b_.ip(), 2000), 0);
    vdb::Env held;
    vdb::Db held_db;
    ASSERT_EQ(vdb::Env::create(&ca, 0, &held), 0);
    ASSERT_EQ(held.open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(vdb::Db::create(held, 0, &held_db), 0);
    ASSERT_EQ(held_db.open("t.db", "", VDB_BTREE, VDB_CREATE, 0), 0);
    ASSERT_EQ(serves(&cb, "h1"), DB_SRV_BAD_HOME);

    ASSERT_TRUE(a_.cut_from_etcd(true));
    // Both are asked in turn until the standby has answered for a second.
    long last_a = now_ms(), first_b = -1, until = now_ms() + 60000;
    while (now_ms() < until && (first_b < 0 || now_ms() < first_b + 1000)) {
        if (serves(&ca, "h1") == 0) last_a = now_ms();
        if (first_b < 0 && serves(&cb, "h1") == 0) first_b = now_ms();
        sleep_ms(5);
    }
    ASSERT_GT(first_b, 0) << sb_.out();
    EXPECT_LT(last_a, first_b) << "both servers answered for h1";
    EXPECT_EQ(held_db.put(nullptr, "k", "v", 0), DB_SRV_BAD_ID);
    held_db.release();
    held.release();
    EXPECT_NE(sa_.out().find("home h1: not serving"), std::string::npos) << sa_.out();

    // Heard again, the old owner finds the home taken and waits for it.
    ASSERT_TRUE(a_.cut_from_etcd(false));
    EXPECT_TRUE(wait_out(sa_, "home h1 is served by " + address(b_, sb_) + "; waiting", 30000))
        << sa_.out();
    EXPECT_EQ(serves(&ca, "h1"), DB_SRV_BAD_HOME);
    sb_.stop();
    long back = -1;
    until = now_ms() + 60000;
    while (back < 0 && now_ms() < until) {
        if (serves(&ca, "h1") == 0) back = now_ms();
        sleep_ms(20);
    }
    EXPECT_GT(back, 0) << sa_.out();
}

// Bad cluster options and an etcd that does not answer end start-up with
// status 1 and a message, ahead of any serving.
TEST(ClusterOptions, BadOnesEndStartUp) {
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--standby"}, "--advertise, --etcd-ttl and --standby need --etcd"},
        {{"--etcd", "http://127.0.0.1:9", "--etcd-ttl", "1"}, "--etcd-ttl 1: not a number"},
        {{"--etcd", ","}, "--etcd: no URL given"},
        {{"--etcd", "http://127.0.0.1:9", "--advertise", "h:99999"}, "the port is not a number"},
        {{"--etcd", "http://127.0.0.1:9"}, "etcd http://127.0.0.1:9: "},
        {{"--etcd"}, "usage: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        TestServer server;
        ASSERT_EQ(server.start(c.args), TestServer::kExited);
        EXPECT_EQ(server.exit_status(), 1);
        EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
    }
}

// A client cut off by the network (no FIN, no reset) kept its transaction's
// locks until the resource timeout, even with --end-on-disconnect: the
// server never learnt that the connection was dead.
TEST_F(ClusterTest, AClientCutOffByTheNetworkLosesItsConnectionAndLocks) {
    ASSERT_TRUE(a_.start(1));
    std::string events = dir_.file("events.log");
    a_.host(&sa_);
    ASSERT_EQ(sa_.start({"-h", dir_.file("h1"), "--keepalive", "1", "--end-on-disconnect",
                         "--event-log", events}),
              TestServer::kReady)
        << sa_.err();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(a_.ip(), 2000), 0);
    vdb::Env env;
    vdb::Db db;
    vdb::Txn txn;
    open_t_db(&conn, &env, &db, VDB_CREATE);
    if (HasFatalFailure()) return;
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(db.put(&txn, "k", "mine", 0), 0);
    // Another client, on the node itself, finds the key locked.
    std::string put = std::string(VDB_TOOL_BIN) + " -H 127.0.0.1 -h h1 t.db put k theirs";
    ASSERT_NE(a_.run(put + " >/dev/null 2>&1"), 0);

    ASSERT_TRUE(a_.cut_from_bridge(true));
    auto log = [&] {
        std::string text;
        FILE *f = fopen(events.c_str(), "r");
        char buf[4096];
        size_t n;
        while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        if (f != nullptr) fclose(f);
        return text;
    };
    long deadline = now_ms() + 20000;
    while (log().find("reason=\"peer gone (keep-alive)\"") == std::string::npos &&
           now_ms() < deadline)
        sleep_ms(50);
    EXPECT_NE(log().find("reason=\"peer gone (keep-alive)\""), std::string::npos) << log();
    EXPECT_EQ(a_.run(put + " >/dev/null 2>&1"), 0);
    EXPECT_TRUE(a_.cut_from_bridge(false));
}

// A start-up recovery that failed after the claims aborted the server (its
// etcd thread ran on into the exit) and left the claim for a whole lease.
TEST_F(ClusterTest, AFailedRecoveryAtStartExitsOneAndGivesTheClaimBack) {
    ASSERT_TRUE(a_.start(1));
    // A store that names a manifest it does not hold cannot be recovered.
    std::string store = dir_.file("h1") + "/__vdb_store";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    FILE *f = fopen((store + "/CURRENT").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("MANIFEST-000099\n", f);
    fclose(f);
    a_.host(&sa_);
    EXPECT_EQ(sa_.start({"--etcd", etcd_.url(), "--etcd-ttl", "60", "--advertise", a_.ip(), "-h",
                         dir_.file("h1")}),
              TestServer::kExited);
    EXPECT_EQ(sa_.exit_status(), 1) << sa_.err();
    vdb::Etcd etcd(etcd_.urls(), 2000);
    bool found = true;
    std::string value;
    ASSERT_EQ(etcd.get("/varnholt/homes/h1", &found, &value), 0);
    EXPECT_FALSE(found) << value;
}

// After an etcd outage the owner found its own claim under the lease it had
// lost and waited one more TTL for it to go.
TEST_F(ClusterTest, AnOwnerTakesItsOwnClaimBackAfterAnEtcdOutage) {
    ASSERT_TRUE(a_.start(1));
    start_on(a_, &sa_, {"h1"}, {"--etcd-ttl", "2"});
    etcd_.stop();
    ASSERT_TRUE(wait_out(sa_, "etcd lease lost", 10000)) << sa_.out();
    ASSERT_TRUE(etcd_.start()) << etcd_.log();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(a_.ip(), 2000), 0);
    long until = now_ms() + 20000;
    while (serves(&conn, "h1") != 0 && now_ms() < until) sleep_ms(20);
    EXPECT_EQ(serves(&conn, "h1"), 0) << sa_.out();
    EXPECT_EQ(sa_.out().find("is served by " + address(a_, sa_)), std::string::npos) << sa_.out();
}

// A standby whose take-over recovery failed once (the store still locked
// by the paused old owner) gave the home up for good, with a misleading
// "Permission denied".
TEST_F(ClusterTest, AStandbyTriesAFailedTakeOverAgain) {
    owner_and_standby("2");
    if (HasFatalFailure()) return;
    // The owner dies; another process takes the store's lock before the
    // standby's claim, as a paused owner would still hold it.
    std::string lock_file = dir_.file("h1") + "/__vdb_store/LOCK";
    sa_.stop();
    int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    ASSERT_TRUE(wait_out(sb_, "home h1: recovery failed; trying again in 1 s", 15000)) << sb_.out();
    EXPECT_NE(sb_.err().find("the home's store is in use by another process"), std::string::npos)
        << sb_.err();
    close(fd);
    EXPECT_TRUE(wait_out(sb_, "home h1: serving", 15000)) << sb_.out();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(b_.ip(), 2000), 0);
    EXPECT_EQ(serves(&conn, "h1"), 0);
}

// An owner paused past its lease's deadline answered, on waking, the calls
// that came during the pause, a commit among them, before its timer told it
// that the lease was over.
TEST_F(ClusterTest, AnOwnerWokenPastItsLeaseAnswersNothingForTheHome) {
    owner_and_standby("2");
    if (HasFatalFailure()) return;
    vdb::Connection conn;
    // Its calls wait out the pause.
    ASSERT_EQ(conn.connect(a_.ip(), 30000), 0);
    vdb::Env env;
    vdb::Db db;
    open_t_db(&conn, &env, &db, VDB_CREATE);
    if (HasFatalFailure()) return;
    ASSERT_EQ(db.put(nullptr, "early", "x", 0), 0);

    // A call sent into the pause, ahead of the lease's deadline, so that it
    // waits for the woken owner ahead of its timer; the standby claims the
    // home once the lease has run out (it cannot open the store while the
    // paused owner holds its lock).
    sa_.pause();
    int late = 0;
    std::thread call([&] { late = db.put(nullptr, "late", "x", 0); });
    bool claimed = wait_out(sb_, "home h1: recovery failed; trying again", 20000);
    sa_.resume();
    if (!claimed) call.join();
    ASSERT_TRUE(claimed) << sb_.out();
    call.join();
    EXPECT_EQ(late, DB_SRV_BAD_ID);
    // The woken owner closes the home's engine, and the standby's next try
    // opens it.
    ASSERT_TRUE(wait_out(sb_, "home h1: serving", 20000)) << sb_.out();

    vdb::Connection bc;
    ASSERT_EQ(bc.connect(b_.ip(), 2000), 0);
    vdb::Env be;
    vdb::Db bd;
    open_t_db(&bc, &be, &bd, 0);
    if (HasFatalFailure()) return;
    std::string key, data;
    EXPECT_EQ(bd.get(nullptr, "early", "", 0, &key, &data), 0);
    EXPECT_EQ(bd.get(nullptr, "late", "", 0, &key, &data), VDB_NOTFOUND);
}

// Every file of a directory: its name, size, modification time and a hash
// of its bytes, one line each in name order.
std::string dir_state(const std::string &dir) {
    std::vector<std::string> lines;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return "";
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        struct stat st;
        if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        lines.push_back(name + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(std::hash<std::string>()(bytes)));
    }
    closedir(d);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    return text;
}

// Commits one record per transaction, keys prefix0, prefix1...; how many
// were acknowledged.
int commit_records(vdb::Connection *conn, const std::string &prefix, int n) {
    vdb::Env env;
    vdb::Db db;
    if (vdb::Env::create(conn, 0, &env) != 0 || env.open("h1", kOpenFlags, 0) != 0 ||
        vdb::Db::create(env, 0, &db) != 0 || db.open("t.db", "", VDB_BTREE, VDB_CREATE, 0) != 0)
        return 0;
    const std::string value(512, 'v');
    for (int i = 0; i < n; i++) {
        vdb::Txn txn;
        if (vdb::Txn::begin(env, nullptr, 0, &txn) != 0 ||
            db.put(&txn, prefix + std::to_string(i), value, 0) != 0 || txn.commit(0) != 0)
            return i;
    }
    return n;
}

// On storage whose file locks stay on each machine (NFS with local locks,
// here a lock file of the standby's own), a standby opens the store beside
// the paused owner. Woken past its lease, the owner went on writing the
// store (its engine's close, for one, removed the standby's new tables as
// none of its own) and left it unrecoverable. It must write nothing more,
// and the store must keep every commit the standby acknowledged. Before
// that, the standby writes nothing into the store it does not hold either
// (a backup asked of it, a scrape of its metrics opened the store).
TEST_F(ClusterTest, AnOwnerWokenPastItsLeaseWritesNothingIntoASharedStore) {
    ASSERT_TRUE(a_.start(1));
    ASSERT_TRUE(b_.start(2));
    start_on(a_, &sa_, {"h1"}, {"--etcd-ttl", "2"});
    vdb::Connection ca;
    ASSERT_EQ(ca.connect(a_.ip(), 2000), 0);
    // Writes that only the owner's log holds when it is paused.
    ASSERT_EQ(commit_records(&ca, "a", 300), 300);
    const std::string store = dir_.file("h1") + "/__vdb_store";
    const std::string own_lock = dir_.file("standby-lock");
    FILE *f = fopen(own_lock.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_TRUE(b_.mount_private(store + "/LOCK", own_lock));
    // The standby's own lease outlasts its pause below on a slow machine.
    const std::string admin = dir_.file("standby.sock");
    start_on(b_, &sb_, {"h1"}, {"--etcd-ttl", "10", "--standby", "--admin", admin});
    ASSERT_TRUE(wait_out(sb_, "home h1 is served by " + address(a_, sa_) + "; waiting", 5000));
    std::string served = dir_state(store);
    std::string answer = vdb_test::admin_request(
        admin, "{\"cmd\":\"backup\",\"home\":\"h1\",\"dir\":\"" + dir_.file("copy") + "\"}");
    EXPECT_EQ(answer.find("\"ok\":true"), std::string::npos) << answer;
    EXPECT_EQ(dir_state(store), served) << "the standby changed the store";

    sa_.pause();
    bool taken = wait_out(sb_, "home h1: serving", 20000);
    if (!taken) sa_.resume();
    ASSERT_TRUE(taken) << sb_.out() << sb_.err();
    vdb::Connection cb;
    ASSERT_EQ(cb.connect(b_.ip(), 2000), 0);
    ASSERT_EQ(commit_records(&cb, "b", 300), 300);

    // While the standby is paused too, every change of the store is the
    // woken owner's.
    sb_.pause();
    std::string before = dir_state(store);
    sa_.resume();
    bool stopped = wait_out(sa_, "home h1: not serving", 20000);
    std::string after = dir_state(store);
    sb_.resume();
    ASSERT_TRUE(stopped) << sa_.out();
    EXPECT_EQ(after, before) << "the woken owner changed the store";
    EXPECT_NE(sa_.out().find("writes of its engine after the lease's end refused"),
              std::string::npos)
        << sa_.out();

    ASSERT_EQ(commit_records(&cb, "c", 100), 100);
    sa_.stop();
    ASSERT_TRUE(sb_.signal_and_wait(SIGTERM, 10000));
    // The store recovers with every acknowledged commit.
    TestServer check;
    a_.host(&check);
    ASSERT_EQ(check.start({"-h", dir_.file("h1")}), TestServer::kReady) << check.err();
    vdb::Connection cc;
    ASSERT_EQ(cc.connect(a_.ip(), 2000), 0);
    vdb::Env env;
    vdb::Db db;
    open_t_db(&cc, &env, &db, 0);
    if (HasFatalFailure()) return;
    int missing = 0;
    for (const auto &set : {std::make_pair("a", 300), {"b", 300}, {"c", 100}}) {
        for (int i = 0; i < set.second; i++) {
            std::string key, data;
            if (db.get(nullptr, set.first + std::to_string(i), "", 0, &key, &data) != 0) missing++;
        }
    }
    EXPECT_EQ(missing, 0);
}

// An owner woken past its lease, whose home nobody took meanwhile, has its
// engine's writes refused, then serves the home again under a new lease
// with a fresh engine: writes work, and what it acknowledged before is there.
TEST_F(ClusterTest, AnOwnerWokenPastItsLeaseServesAgainOnceItHasReclaimedTheHome) {
    ASSERT_TRUE(a_.start(1));
    start_on(a_, &sa_, {"h1"}, {"--etcd-ttl", "2", "--metrics", "127.0.0.1:9100"});
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(a_.ip(), 2000), 0);
    ASSERT_EQ(commit_records(&conn, "a", 50), 50);
    // The owner's metrics, read on its node.
    const std::string refusals =
        "python3 -c \"import urllib.request as u; "
        "print(u.urlopen(\\\"http://127.0.0.1:9100/metrics\\\").read().decode())\" | "
        "grep -q \"^vdb_fence_refusals_total ";
    EXPECT_EQ(a_.run(refusals + "0$\""), 0);
    sa_.pause();
    vdb::Etcd etcd(etcd_.urls(), 2000);
    bool found = true;
    std::string value;
    for (long until = now_ms() + 20000; found && now_ms() < until; sleep_ms(20))
        ASSERT_EQ(etcd.get(vdb::route_home_key("h1"), &found, &value), 0) << etcd.error();
    sa_.resume();
    ASSERT_FALSE(found) << "the paused owner's claim stayed";
    EXPECT_TRUE(wait_out(sa_, "writes of its engine after the lease's end refused", 20000))
        << sa_.out();
    ASSERT_TRUE(wait_out(sa_, "home h1: serving", 20000)) << sa_.out();
    EXPECT_EQ(a_.run(refusals + "[1-9][0-9]*$\""), 0);

    vdb::Connection again;
    ASSERT_EQ(again.connect(a_.ip(), 2000), 0);
    EXPECT_EQ(commit_records(&again, "b", 50), 50) << sa_.err();
    vdb::Env env;
    vdb::Db db;
    open_t_db(&again, &env, &db, 0);
    if (HasFatalFailure()) return;
    std::string key, data;
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(db.get(nullptr, "a" + std::to_string(i), "", 0, &key, &data), 0) << i;
}

}  // namespace
