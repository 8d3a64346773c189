// Synced commits through the real service loop in-process, on a file system
// that records what each sync covered (fault_fs.h), with the commits'
// replies held until a shared log sync covers them.
//
// Power loss: many clients commit synced transactions of two records each
// (and abort some); at a random moment the power fails, every file loses
// what it took after its last sync, and the home is opened again: each
// acknowledged commit must be there whole, nothing of an aborted one, and
// each commit without a success reply whole or absent. VDB_POWER_CYCLES
// sets the number of cycles (3), VDB_POWER_SEED the seed (the time).
//
// Order: while a commit's reply waits for a slow sync, the calls sent behind
// it on its connection wait too and are answered after it, in order, while
// other connections are served.
//
// One log write per turn: the writes of the calls that one turn of the loop
// serves reach the log together, and ahead of their replies.
//
// Failing sync: a sync of the log fails; no commit that waited for it is
// answered success (each acknowledged one is there after a restart on what
// the syncs that succeeded covered), those that waited get VDB_INCOMPLETE,
// and the home answers VDB_RUNRECOVERY until a restart recovers it.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fs.h"
#include "inproc_loop.h"
#include "raw_rpc.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_testing.h"

namespace {

using vdb_test::FaultFs;
using vdb_test::InprocLoop;
using vdb_test::TempDir;
using Items = std::map<std::string, std::string>;

constexpr uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
constexpr int kClients = 16;

unsigned env_number(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

// The file system of every engine in this process, set ahead of the first.
FaultFs &fault_fs() {
    static FaultFs *fs = [] {
        auto *made = new FaultFs;
        vdb_test_engine_env(made->env());
        return made;
    }();
    return *fs;
}

// A client's environment and database on its own connection to the loop.
struct client {
    vdb::Connection conn;
    vdb::Env env;
    vdb::Db db;

    int open(InprocLoop &loop, const std::string &home) {
        if (loop.connect(&conn) != 0) return VDB_CLIENT_RPC_ERROR;
        int ret = vdb::Env::create(&conn, 0, &env);
        if (ret == 0) ret = env.open(home, kOpenFlags, 0);
        if (ret == 0) ret = vdb::Db::create(env, 0, &db);
        if (ret == 0) ret = db.open("g.db", "", VDB_BTREE, VDB_CREATE, 0);
        return ret;
    }
};

// One transaction's outcome as its client saw it.
enum outcome { kAcked, kAborted, kUnanswered };

struct txn_record {
    std::string key;  // its two records are key + "a" and key + "b"
    std::string value;
    outcome what;
};

// Begins, puts two records, and commits synced (or, when abort, aborts).
// The commit's status, or the first failing status ahead of it.
int client_txn(client &c, const std::string &key, const std::string &value, bool abort) {
    vdb::Txn t;
    int ret = vdb::Txn::begin(c.env, nullptr, 0, &t);
    if (ret == 0) ret = c.db.put(&t, key + "a", value, 0);
    if (ret == 0) ret = c.db.put(&t, key + "b", value, 0);
    if (ret != 0) return ret;
    return abort ? t.abort() : t.commit(VDB_TXN_SYNC);
}

// Every record of the database g.db in the home at path, read through the
// library in this process (the engine opens and recovers the home).
std::string read_home(const std::string &path, Items *out) {
    vdb_env *env = nullptr;
    vdb_db *db = nullptr;
    vdb_cursor *cur = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret == 0) ret = vdb_env_open(env, path.c_str(), kOpenFlags, 0);
    if (ret == 0) ret = db_create(&db, env, 0);
    if (ret == 0) ret = vdb_db_open(db, "g.db", nullptr, VDB_BTREE, VDB_CREATE, 0);
    if (ret == 0) ret = vdb_db_cursor(db, nullptr, &cur, 0);
    for (uint32_t op = VDB_FIRST; ret == 0; op = VDB_NEXT) {
        db_datum k = {}, d = {};
        ret = vdb_cursor_get(cur, &k, &d, op);
        if (ret == 0)
            (*out)[std::string(static_cast<char *>(k.data), k.size)] =
                std::string(static_cast<char *>(d.data), d.size);
    }
    if (env != nullptr) vdb_env_close(env, 0);
    vdb_engine_close_idle();
    return ret == VDB_NOTFOUND ? "" : std::string("read: ") + db_strerror(ret);
}

// What the records say about one transaction: "" when they agree with its
// outcome, else the fault.
std::string judge(const Items &items, const txn_record &r) {
    auto a = items.find(r.key + "a"), b = items.find(r.key + "b");
    bool has_a = a != items.end() && a->second == r.value;
    bool has_b = b != items.end() && b->second == r.value;
    bool none = a == items.end() && b == items.end();
    switch (r.what) {
        case kAcked:
            return has_a && has_b ? "" : r.key + ": acknowledged, not whole";
        case kAborted:
            return none ? "" : r.key + ": aborted, but there";
        case kUnanswered:
            return (has_a && has_b) || none ? "" : r.key + ": unanswered, half there";
    }
    return "";
}

class GroupCommit : public testing::Test {
  protected:
    void SetUp() override {
        fault_fs();
        ASSERT_FALSE(dir_.path().empty());
    }

    // A new home under the test's directory, registered under a name of
    // its own in the process (a registration lasts as long as the process),
    // which name_ holds.
    void make_home(const std::string &base) {
        static int made = 0;
        name_ = base + std::to_string(++made);
        path_ = dir_.file(name_);
        ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
        ASSERT_EQ("", vdb_test::inproc_add_home(path_));
    }

    TempDir dir_;
    std::string name_, path_;
};

TEST_F(GroupCommit, PowerLossKeepsEveryAcknowledgedCommitWhole) {
    unsigned cycles = env_number("VDB_POWER_CYCLES", 3);
    unsigned seed = env_number("VDB_POWER_SEED", static_cast<unsigned>(time(nullptr)));
    SCOPED_TRACE("VDB_POWER_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    make_home("power");
    FaultFs &fs = fault_fs();
    std::vector<txn_record> all;
    for (unsigned cycle = 0; cycle < cycles; cycle++) {
        InprocLoop loop;
        ASSERT_TRUE(loop.start());
        std::vector<std::vector<txn_record>> done(kClients);
        std::vector<std::string> faults(kClients);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; i++) {
            unsigned client_seed = static_cast<unsigned>(rng());
            threads.emplace_back([&, i, client_seed] {
                std::mt19937 crng(client_seed);
                client c;
                int ret = c.open(loop, name_);
                ready++;
                if (ret != 0) {
                    faults[i] = "open: " + std::to_string(ret);
                    return;
                }
                for (int n = 0;; n++) {
                    std::string key = std::to_string(cycle) + "/" + std::to_string(i) + "/" +
                                      std::to_string(n) + "/";
                    std::string value = "v" + std::to_string(crng());
                    bool abort = crng() % 5 == 0;
                    ret = client_txn(c, key, value, abort);
                    outcome what = ret != 0 ? kUnanswered : abort ? kAborted : kAcked;
                    done[i].push_back({key, value, what});
                    if (ret != 0) return;  // the power is off
                }
            });
        }
        while (ready.load() < kClients) usleep(1000);
        usleep(20000 + static_cast<unsigned>(rng() % 200000));
        fs.power_off();
        for (std::thread &t : threads) t.join();
        loop.stop();
        fs.drop_unsynced();
        fs.power_on();
        size_t acked = 0;
        for (int i = 0; i < kClients; i++) {
            EXPECT_EQ("", faults[i]);
            for (const txn_record &r : done[i]) {
                acked += r.what == kAcked;
                all.push_back(r);
            }
        }
        EXPECT_GT(acked, 0u) << "cycle " << cycle << ": no commit before the power failed";
        Items items;
        ASSERT_EQ("", read_home(path_, &items)) << "cycle " << cycle;
        for (const txn_record &r : all) {
            std::string fault = judge(items, r);
            ASSERT_EQ("", fault) << "cycle " << cycle;
        }
        if (cycle + 1 < cycles) continue;
        size_t counts[3] = {}, unanswered_there = 0;
        for (const txn_record &r : all) {
            counts[r.what]++;
            unanswered_there += r.what == kUnanswered && items.count(r.key + "a") != 0;
        }
        printf(
            "%u power losses: %zu acknowledged commits whole, %zu aborted absent, %zu "
            "unanswered: %zu whole, %zu absent\n",
            cycles, counts[kAcked], counts[kAborted], counts[kUnanswered], unanswered_there,
            counts[kUnanswered] - unanswered_there);
    }
}

TEST_F(GroupCommit, CallsBehindAHeldCommitWaitWhileOtherConnectionsGoOn) {
    make_home("order");
    FaultFs &fs = fault_fs();
    InprocLoop loop;
    ASSERT_TRUE(loop.start());
    client c;
    ASSERT_EQ(0, c.open(loop, name_));
    vdb::Txn t;
    ASSERT_EQ(0, vdb::Txn::begin(c.env, nullptr, 0, &t));
    ASSERT_EQ(0, c.db.put(&t, "held", "v", 0));
    client other;
    ASSERT_EQ(0, other.open(loop, name_));

    // The commit and a null call behind it, in one write on a socket of
    // their own; the sync they wait for takes 2 s.
    constexpr unsigned kSlowMs = 2000;
    fs.set_sync_delay_us(kSlowMs * 1000);
    int fd = vdb_test::tcp_connect_local(loop.port());
    ASSERT_GE(fd, 0);
    std::string commit_args =
        vdb_test::xdr_uint(static_cast<uint32_t>(t.id())) + vdb_test::xdr_uint(0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(vdb_test::send_all(
        fd,
        vdb_test::rpc_record(vdb_test::rpc_call_body(1, DB_SERVERPROG, DB_SERVERVERS,
                                                     DBPROC_TXN_COMMIT, commit_args)) +
            vdb_test::rpc_record(vdb_test::rpc_call_body(2, DB_SERVERPROG, DB_SERVERVERS, 0, ""))));

    // Meanwhile another connection's unsynced writes are answered, and
    // nothing has come back on the held connection yet.
    usleep(50000);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(0, other.db.put(nullptr, "other" + std::to_string(i), "v", 0));
    struct pollfd pfd = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&pfd, 1, 0));

    std::string first, second;
    ASSERT_TRUE(vdb_test::read_record(fd, &first, 10000));
    ASSERT_TRUE(vdb_test::read_record(fd, &second, 10000));
    auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    fs.set_sync_delay_us(0);
    // xid first: the commit's reply, status 0 as its last word, then the
    // null call's.
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(vdb_test::xdr_uint(1), first.substr(0, 4));
    EXPECT_EQ(vdb_test::xdr_uint(0), first.substr(first.size() - 4));
    EXPECT_EQ(vdb_test::xdr_uint(2), second.substr(0, 4));
    EXPECT_GE(held_ms, static_cast<long>(kSlowMs));
    close(fd);
    t.release();
    std::string data;
    EXPECT_EQ(0, c.db.get(nullptr, "held", "", 0, nullptr, &data));
    loop.stop();
}

TEST_F(GroupCommit, OneTurnsWritesReachTheLogTogetherAheadOfTheirReplies) {
    make_home("turn");
    FaultFs &fs = fault_fs();
    InprocLoop loop;
    ASSERT_TRUE(loop.start());
    client c;
    ASSERT_EQ(0, c.open(loop, name_));
    const std::string value(100, 'v');
    // Each put's record is in the log by the time its reply is read.
    for (int i = 0; i < 5; i++) {
        uint64_t before = fs.log_bytes();
        ASSERT_EQ(0, c.db.put(nullptr, "one" + std::to_string(i), value, 0));
        EXPECT_GE(fs.log_bytes(), before + value.size());
    }
    // Fifty puts sent in one piece are served in one turn (one read), and
    // their records go to the log in one write, not one each.
    constexpr int kPuts = 50;
    std::string calls;
    for (int i = 0; i < kPuts; i++) {
        std::string args = vdb_test::xdr_uint(static_cast<uint32_t>(c.db.id())) +
                           vdb_test::xdr_uint(0) + vdb_test::xdr_uint(0) + vdb_test::xdr_uint(0) +
                           vdb_test::xdr_uint(0) +
                           vdb_test::xdr_opaque("many" + std::to_string(i)) +
                           vdb_test::xdr_uint(0) + vdb_test::xdr_uint(0) + vdb_test::xdr_uint(0) +
                           vdb_test::xdr_opaque(value) + vdb_test::xdr_uint(0);
        calls += vdb_test::rpc_record(vdb_test::rpc_call_body(
            static_cast<uint32_t>(i + 1), DB_SERVERPROG, DB_SERVERVERS, DBPROC_DB_PUT, args));
    }
    int fd = vdb_test::tcp_connect_local(loop.port());
    ASSERT_GE(fd, 0);
    uint64_t appends = fs.log_appends(), bytes = fs.log_bytes();
    ASSERT_TRUE(vdb_test::send_all(fd, calls));
    for (int i = 0; i < kPuts; i++) {
        std::string reply;
        ASSERT_TRUE(vdb_test::read_record(fd, &reply, 10000));
        // The status, then the empty key: the last two words.
        ASSERT_GE(reply.size(), 8u);
        EXPECT_EQ(vdb_test::xdr_uint(0), reply.substr(reply.size() - 8, 4));
    }
    EXPECT_GE(fs.log_bytes(), bytes + kPuts * value.size());
    EXPECT_LE(fs.log_appends() - appends, 3u);
    close(fd);

    // When the turn's log write fails, the put whose record it held answers
    // the failure instead of success, and the home is failed.
    fs.fail_log_writes(1);
    EXPECT_EQ(EIO, c.db.put(nullptr, "lost", value, 0));
    EXPECT_EQ(VDB_RUNRECOVERY, c.db.put(nullptr, "after", value, 0));
    loop.stop();
}

TEST_F(GroupCommit, FailedSyncAnswersItsCommitsWithAnErrorUntilARestart) {
    make_home("failing");
    FaultFs &fs = fault_fs();
    InprocLoop loop;
    ASSERT_TRUE(loop.start());
    auto early = std::make_unique<client>();
    ASSERT_EQ(0, early->open(loop, name_));
    constexpr int kWriters = 8;
    std::vector<std::vector<txn_record>> done(kWriters);
    std::vector<std::vector<int>> statuses(kWriters);
    std::atomic<int> acked{0};
    // Every writer is connected ahead of the failure, however late its
    // thread starts.
    std::vector<std::unique_ptr<client>> writers;
    for (int i = 0; i < kWriters; i++) {
        writers.push_back(std::make_unique<client>());
        ASSERT_EQ(0, writers.back()->open(loop, name_));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; i++) {
        threads.emplace_back([&, i] {
            client &c = *writers[i];
            for (int n = 0;; n++) {
                std::string key = std::to_string(i) + "/" + std::to_string(n) + "/";
                int ret = client_txn(c, key, "v", false);
                statuses[i].push_back(ret);
                done[i].push_back({key, "v", ret == 0 ? kAcked : kUnanswered});
                if (ret != 0) return;
                acked++;
            }
        });
    }
    while (acked.load() < 50) usleep(1000);
    fs.fail_log_syncs(1);
    for (std::thread &t : threads) t.join();

    // Each writer ends at its first error: the failed sync's own answer for
    // those whose commit waited on it, the failed home's for the rest (or
    // EIO, for a commit that the engine refused between its failed sync and
    // the home being marked failed, or whose write reached the log buffer
    // then but never the log).
    int incomplete = 0;
    for (int i = 0; i < kWriters; i++) {
        int last = statuses[i].back();
        EXPECT_TRUE(last == VDB_INCOMPLETE || last == VDB_RUNRECOVERY || last == EIO) << last;
        incomplete += last == VDB_INCOMPLETE;
    }
    EXPECT_GT(incomplete, 0);

    // The home stays failed for the handles left open, a new client
    // and a new environment.
    {
        std::string data;
        vdb::Cursor cursor;
        vdb::Txn t;
        EXPECT_EQ(VDB_RUNRECOVERY, early->db.get(nullptr, "0/0/a", "", 0, nullptr, &data));
        EXPECT_EQ(VDB_RUNRECOVERY, early->db.put(nullptr, "k", "v", 0));
        EXPECT_EQ(VDB_RUNRECOVERY, early->db.cursor(nullptr, 0, &cursor));
        EXPECT_EQ(VDB_RUNRECOVERY, early->db.sync(0));
        EXPECT_EQ(VDB_RUNRECOVERY, vdb::Txn::begin(early->env, nullptr, 0, &t));
        early.reset();
        client c;
        EXPECT_EQ(VDB_RUNRECOVERY, c.open(loop, name_));
        vdb::Connection conn;
        ASSERT_EQ(0, loop.connect(&conn));
        vdb::Env env;
        ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
        EXPECT_EQ(VDB_RUNRECOVERY, env.open(name_, kOpenFlags, 0));
    }

    // A restart recovers it from what the disk holds (everything after the
    // last sync that succeeded cut away, as a crash of the machine would):
    // every acknowledged commit is there, whole, and new commits succeed.
    loop.stop();
    fs.power_off();
    fs.drop_unsynced();
    fs.power_on();
    ASSERT_TRUE(loop.start());
    {
        client c;
        ASSERT_EQ(0, c.open(loop, name_));
        for (int i = 0; i < kWriters; i++) {
            for (const txn_record &r : done[i]) {
                std::string a, b;
                int ra = c.db.get(nullptr, r.key + "a", "", 0, nullptr, &a);
                int rb = c.db.get(nullptr, r.key + "b", "", 0, nullptr, &b);
                if (r.what == kAcked) {
                    EXPECT_EQ(0, ra) << r.key;
                    EXPECT_EQ(0, rb) << r.key;
                } else {
                    EXPECT_EQ(ra, rb) << r.key;
                }
            }
        }
        EXPECT_EQ(0, client_txn(c, "after/", "v", false));
    }
    loop.stop();
}

}  // namespace
