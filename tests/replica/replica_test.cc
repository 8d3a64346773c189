// Homes replicated among three servers through their consensus log, each
// server on a node of its own (a network namespace with its own port
// mapper, joined to this process by a bridge) with home directories of its
// own: one leader serves and the others refuse the home; bank-transfer
// clients commit synced transfers while the leader is killed or paused,
// and afterwards every acknowledged transfer is on the new leader, none
// that was answered with an error is, and the total has not moved.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster.h"
#include "ops_support.h"
#include "db_server.h"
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
constexpr int kMembers = 3;
constexpr int kAccounts = 10;
constexpr int kStart = 1000;  // each account's first balance

std::string account(int i) {
    return "acct" + std::to_string(i);
}

// The status of an env_open of h1 on conn's server (0: it serves it).
int serves(vdb::Connection *conn) {
    vdb::Env env;
    int status = vdb::Env::create(conn, 0, &env);
    return status != 0 ? status : env.open("h1", kOpenFlags, 0);
}

class ReplicaTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!vdb_test::cluster_possible(&why)) GTEST_SKIP() << why;
        std::string list;
        for (int i = 0; i < kMembers; i++) {
            ASSERT_TRUE(nodes_[i].start(i + 1));
            list += (i ? "," : "") + std::to_string(i + 1) + "@" + nodes_[i].ip() + ":7100";
            std::string own = dir_.file("m" + std::to_string(i + 1));
            mkdir(own.c_str(), 0755);
            mkdir((own + "/h1").c_str(), 0755);
        }
        members_ = list;
        for (int i = 0; i < kMembers; i++) start_member(i);
    }

    void start_member(int i) {
        nodes_[i].host(&servers_[i]);
        std::vector<std::string> args = {"-v",
                                         "-h",
                                         home(i),
                                         "--replicas",
                                         members_,
                                         "--replica-id",
                                         std::to_string(i + 1),
                                         "--election-timeout-ms",
                                         "400",
                                         "--admin",
                                         admin(i)};
        args.insert(args.end(), extra_.begin(), extra_.end());
        ASSERT_EQ(servers_[i].start(args), TestServer::kReady) << servers_[i].err();
    }

    std::string home(int i) const { return dir_.file("m" + std::to_string(i + 1)) + "/h1"; }
    std::string admin(int i) const { return dir_.file("admin" + std::to_string(i + 1)); }

    // The "replica" part of member i's admin status (null when it does not answer).
    nlohmann::json replica(int i) const {
        std::string line = vdb_test::admin_request(admin(i), R"({"cmd":"status"})", 5000);
        nlohmann::json status = nlohmann::json::parse(line, nullptr, false);
        return status.is_object() && status.contains("replica") ? status["replica"] : nullptr;
    }

    // Waits at most wait_ms until the leader at says that every member holds
    // its whole log, and member i has applied it. true then.
    bool caught_up(int at, int i, unsigned wait_ms) const {
        long until = now_ms() + wait_ms;
        do {
            nlohmann::json l = replica(at), f = replica(i);
            bool all = l.is_object() && f.is_object() && l.value("role", "") == "leader";
            if (all)
                for (const nlohmann::json &m : l["members"]) all = all && m.value("lag", 1) == 0;
            if (all && f.value("applied", 0ULL) >= l.value("commit", 1ULL)) return true;
            sleep_ms(20);
        } while (now_ms() < until);
        return false;
    }

    // Drops every packet between member i and the other members (nftables
    // in i's namespace), or lets them through again; the clients on the
    // bridge still reach it. true when nft did it.
    bool cut(int i, bool on) const {
        if (!on) return nodes_[i].run("nft delete table inet vdbpeers") == 0;
        std::string peers;
        for (int k = 0; k < kMembers; k++)
            if (k != i) peers += (peers.empty() ? "" : ", ") + nodes_[k].ip();
        return nodes_[i].run(
                   "nft add table inet vdbpeers && "
                   "nft add chain inet vdbpeers out \"{ type filter hook output "
                   "priority 0; }\" && "
                   "nft add chain inet vdbpeers in \"{ type filter hook input priority "
                   "0; }\" && "
                   "nft add rule inet vdbpeers out ip daddr \"{ " +
                   peers + " }\" drop && nft add rule inet vdbpeers in ip saddr \"{ " + peers +
                   " }\" drop") == 0;
    }

    // The member that serves h1, found within wait_ms by asking each in
    // turn; -1 when none did.
    int leader(unsigned wait_ms, int besides = -1) {
        long until = now_ms() + wait_ms;
        do {
            for (int i = 0; i < kMembers; i++) {
                if (i == besides || !servers_[i].running()) continue;
                vdb::Connection conn;
                if (conn.connect(nodes_[i].ip(), 1000) == 0 && serves(&conn) == 0) return i;
            }
            sleep_ms(20);
        } while (now_ms() < until);
        return -1;
    }

    // The accounts made on the leader, kStart each.
    void make_accounts(int at) {
        vdb::Connection conn;
        ASSERT_EQ(conn.connect(nodes_[at].ip(), 2000), 0);
        vdb::Env env;
        vdb::Db db;
        vdb::Txn txn;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
        ASSERT_EQ(env.open("h1", kOpenFlags, 0), 0);
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        ASSERT_EQ(db.open("bank.db", "", VDB_BTREE, VDB_CREATE, 0), 0);
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
        for (int i = 0; i < kAccounts; i++)
            ASSERT_EQ(db.put(&txn, account(i), std::to_string(kStart), 0), 0);
        ASSERT_EQ(txn.commit(0), 0);
    }

    // Bank clients: each transfers between two accounts in a synced
    // transaction that also writes its own record "tC-N"; they go on across
    // failovers (finding the leader again) until stop is set.
    struct Bank {
        std::atomic<bool> stop{false};
        std::mutex mu;
        std::set<std::string> acked, refused;  // answered 0 / answered an error
        std::atomic<int> count{0};
    };

    void bank_client(Bank *bank, int c) {
        unsigned seed = static_cast<unsigned>(c) * 7919u + 1;
        int n = 0;
        while (!bank->stop) {
            vdb::Connection conn;
            vdb::Env env;
            vdb::Db db;
            bool open = false;
            for (int i = 0; i < kMembers && !open; i++) {
                if (conn.connect(nodes_[(c + i) % kMembers].ip(), 1000) != 0) continue;
                open = vdb::Env::create(&conn, 0, &env) == 0 &&
                       env.open("h1", kOpenFlags, 0) == 0 && vdb::Db::create(env, 0, &db) == 0 &&
                       db.open("bank.db", "", VDB_BTREE, 0, 0) == 0;
            }
            if (!open) {
                db.release();
                env.release();
                sleep_ms(20);
                continue;
            }
            while (!bank->stop) {
                int from = static_cast<int>(rand_r(&seed) % kAccounts);
                int to = (from + 1 + static_cast<int>(rand_r(&seed) % (kAccounts - 1))) % kAccounts;
                std::string tag = "t" + std::to_string(c) + "-" + std::to_string(n++);
                vdb::Txn txn;
                std::string a, b;
                int ret = vdb::Txn::begin(env, nullptr, 0, &txn);
                if (ret == 0) ret = db.get(&txn, account(from), "", VDB_RMW, nullptr, &a);
                if (ret == 0) ret = db.get(&txn, account(to), "", VDB_RMW, nullptr, &b);
                if (ret == 0)
                    ret = db.put(&txn, account(from), std::to_string(std::stoi(a) - 1), 0);
                if (ret == 0) ret = db.put(&txn, account(to), std::to_string(std::stoi(b) + 1), 0);
                if (ret == 0) ret = db.put(&txn, tag, "x", 0);
                if (ret != 0) {
                    if (txn.abort() != 0 || ret == VDB_CLIENT_RPC_ERROR || ret == DB_SRV_BAD_ID)
                        break;
                    continue;
                }
                ret = txn.commit(0);
                std::lock_guard<std::mutex> lock(bank->mu);
                if (ret == 0) {
                    bank->acked.insert(tag);
                    bank->count++;
                } else if (ret != VDB_CLIENT_RPC_ERROR) {
                    bank->refused.insert(tag);
                } else {
                    break;  // not known: the server went away with the answer
                }
            }
            db.release();
            env.release();
        }
    }

    // On the leader at: every acknowledged tag is there, no refused one,
    // and the balances add up.
    void check_bank(int at, Bank *bank) {
        vdb::Connection conn;
        ASSERT_EQ(conn.connect(nodes_[at].ip(), 2000), 0);
        vdb::Env env;
        vdb::Db db;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
        ASSERT_EQ(env.open("h1", kOpenFlags, 0), 0);
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        ASSERT_EQ(db.open("bank.db", "", VDB_BTREE, 0, 0), 0);
        long total = 0;
        for (int i = 0; i < kAccounts; i++) {
            std::string data;
            ASSERT_EQ(db.get(nullptr, account(i), "", 0, nullptr, &data), 0);
            total += std::stol(data);
        }
        EXPECT_EQ(total, long{kStart} * kAccounts);
        int missing = 0, present = 0;
        for (const std::string &tag : bank->acked) {
            std::string data;
            if (db.get(nullptr, tag, "", 0, nullptr, &data) != 0) missing++;
        }
        for (const std::string &tag : bank->refused) {
            std::string data;
            if (db.get(nullptr, tag, "", 0, nullptr, &data) == 0) present++;
        }
        EXPECT_EQ(missing, 0) << "of " << bank->acked.size() << " acknowledged transfers";
        EXPECT_EQ(present, 0) << "of " << bank->refused.size() << " refused transfers";
    }

    // Finds the leader, makes the accounts there and starts n bank clients;
    // the leader, once they have made 50 transfers (a failure otherwise).
    int bank_start(Bank *bank, int n, std::vector<std::thread> *clients) {
        int at = leader(10000);
        EXPECT_GE(at, 0);
        if (at < 0) return -1;
        make_accounts(at);
        for (int c = 0; c < n; c++)
            clients->emplace_back([this, bank, c] { bank_client(bank, c); });
        EXPECT_TRUE(wait_transfers(bank, 50, 20000)) << logs();
        return at;
    }

    static void bank_stop(Bank *bank, std::vector<std::thread> *clients) {
        bank->stop = true;
        for (std::thread &t : *clients) t.join();
        clients->clear();
    }

    // Waits for at least n more acknowledged transfers; false after wait_ms.
    static bool wait_transfers(Bank *bank, int n, unsigned wait_ms) {
        int want = bank->count + n;
        long until = now_ms() + wait_ms;
        while (bank->count < want && now_ms() < until) sleep_ms(10);
        return bank->count >= want;
    }

    // What every member wrote, for a failure's message.
    std::string logs() const {
        std::string all;
        for (int i = 0; i < kMembers; i++)
            all +=
                "member " + std::to_string(i + 1) + ":\n" + servers_[i].out() + servers_[i].err();
        return all;
    }

    // Waits at most wait_ms until member i's last snapshot is at index at
    // least; its status then, or null.
    nlohmann::json snapshot_at(int i, unsigned long long index, unsigned wait_ms) const {
        long until = now_ms() + wait_ms;
        do {
            nlohmann::json r = replica(i);
            if (r.is_object() && r["snapshot"].value("index", 0ULL) >= index) return r;
            sleep_ms(20);
        } while (now_ms() < until);
        return nullptr;
    }

    // Kills member i and removes its copy and its log. true then.
    bool wipe(int i) {
        servers_[i].stop();
        return system(
                   ("rm -rf '" + home(i) + "/__vdb_store' '" + home(i) + "/__vdb_log'").c_str()) ==
               0;
    }

    // Every member stopped (SIGTERM) and started again in turn, the first
    // leader last, while clients transfer; none lost afterwards. compacted:
    // each member stops only once its log has a snapshot.
    void rolling_restart(bool compacted) {
        Bank bank;
        std::vector<std::thread> clients;
        int first = bank_start(&bank, 4, &clients);
        ASSERT_GE(first, 0);
        for (int k = 1; k <= kMembers; k++) {
            int i = (first + k) % kMembers;  // the first leader last
            SCOPED_TRACE("member " + std::to_string(i + 1));
            if (compacted) {
                ASSERT_TRUE(snapshot_at(i, 1, 30000).is_object()) << replica(i).dump();
            }
            ASSERT_TRUE(servers_[i].signal_and_wait(SIGTERM, 15000));
            EXPECT_EQ(servers_[i].exit_status(), 0) << servers_[i].out() << servers_[i].err();
            start_member(i);
            ASSERT_GE(leader(20000), 0) << logs();
            ASSERT_TRUE(wait_transfers(&bank, 50, 20000)) << logs();
        }
        bank_stop(&bank, &clients);
        int now = leader(10000);
        ASSERT_GE(now, 0);
        check_bank(now, &bank);
    }

    // Member i's copy, read by this process once the member stopped: every
    // acknowledged tag is there, no refused one, and the balances add up.
    void check_copy(int i, const Bank *bank) {
        vdb_env *env = nullptr;
        vdb_db *db = nullptr;
        ASSERT_EQ(db_env_create(&env, 0), 0);
        ASSERT_EQ(vdb_env_open(env, home(i).c_str(), kOpenFlags, 0), 0);
        ASSERT_EQ(db_create(&db, env, 0), 0);
        ASSERT_EQ(vdb_db_open(db, "bank.db", nullptr, VDB_BTREE, 0, 0), 0);
        auto get = [db](const std::string &key, std::string *data) {
            db_datum k{}, d{};
            k.data = const_cast<char *>(key.data());
            k.size = static_cast<uint32_t>(key.size());
            int ret = vdb_db_get(db, nullptr, &k, &d, 0);
            if (ret == 0) data->assign(static_cast<const char *>(d.data), d.size);
            return ret;
        };
        long total = 0;
        for (int a = 0; a < kAccounts; a++) {
            std::string data;
            ASSERT_EQ(get(account(a), &data), 0);
            total += std::stol(data);
        }
        EXPECT_EQ(total, long{kStart} * kAccounts);
        int missing = 0, present = 0;
        std::string data;
        for (const std::string &tag : bank->acked) missing += get(tag, &data) != 0;
        for (const std::string &tag : bank->refused) present += get(tag, &data) == 0;
        EXPECT_EQ(missing, 0) << "of " << bank->acked.size() << " acknowledged transfers";
        EXPECT_EQ(present, 0) << "of " << bank->refused.size() << " refused transfers";
        // The kept count moves by a delta at each write, so a write applied
        // twice shows there, where the records themselves do not.
        vdb_cursor *cursor = nullptr;
        ASSERT_EQ(vdb_db_cursor(db, nullptr, &cursor, 0), 0);
        db_datum k{}, d{};
        uint32_t walked = 0;
        for (uint32_t op = VDB_FIRST; vdb_cursor_get(cursor, &k, &d, op) == 0; op = VDB_NEXT)
            walked++;
        vdb_cursor_close(cursor);
        uint32_t *words = nullptr;
        ASSERT_EQ(vdb_db_stat(db, &words, nullptr, 0), 0);
        EXPECT_EQ(words[2], walked) << "records kept as counted";
        __os_free(words, 0);
        vdb_db_close(db, 0);
        vdb_env_close(env, 0);
    }

    TempDir dir_;
    std::string members_;
    std::vector<std::string> extra_;  // every member's further options
    // Servers end ahead of their nodes.
    Node nodes_[kMembers];
    TestServer servers_[kMembers];
};

// One member serves h1; the others answer DB_SRV_BAD_HOME, and a
// follower's copy holds what the leader committed once it is led.
TEST_F(ReplicaTest, OnlyTheLeaderServesAndFollowersApplyItsCommits) {
    int first = leader(10000);
    ASSERT_GE(first, 0);
    for (int i = 0; i < kMembers; i++) {
        if (i == first) continue;
        vdb::Connection conn;
        ASSERT_EQ(conn.connect(nodes_[i].ip(), 2000), 0);
        EXPECT_EQ(serves(&conn), DB_SRV_BAD_HOME) << "member " << i + 1;
    }
    make_accounts(first);
    // The admin status tells each member's part.
    nlohmann::json l = replica(first);
    ASSERT_TRUE(l.is_object()) << logs();
    EXPECT_EQ(l.value("role", ""), "leader");
    EXPECT_EQ(l.value("id", 0), first + 1);
    EXPECT_EQ(l.value("leader", 0), first + 1);
    EXPECT_GE(l.value("term", 0), 1);
    EXPECT_EQ(l["members"].size(), size_t{kMembers});
    for (int i = 0; i < kMembers; i++) {
        if (i == first) continue;
        EXPECT_TRUE(caught_up(first, i, 5000)) << replica(first).dump() << replica(i).dump();
        nlohmann::json f = replica(i);
        EXPECT_EQ(f.value("role", ""), "follower");
        EXPECT_EQ(f.value("leader", 0), first + 1);
        EXPECT_FALSE(f["members"][0].contains("lag"));
    }
    // vdb given every member, the leader last, finds the one that serves.
    std::string all;
    for (int k = 1; k <= kMembers; k++) all += nodes_[(first + k) % kMembers].ip() + ",";
    all.pop_back();
    FILE *pipe = popen(
        (std::string(VDB_TOOL_BIN) + " -H " + all + " -h h1 bank.db get " + account(3) + " 2>&1")
            .c_str(),
        "r");
    ASSERT_NE(pipe, nullptr);
    char got[256] = {0};
    size_t n = fread(got, 1, sizeof got - 1, pipe);
    EXPECT_EQ(pclose(pipe), 0) << std::string(got, n);
    EXPECT_EQ(std::string(got, n), std::to_string(kStart) + "\n");
    // With the leader stopped cleanly, another member leads and has them.
    ASSERT_TRUE(servers_[first].signal_and_wait(SIGTERM, 10000));
    EXPECT_EQ(servers_[first].exit_status(), 0) << servers_[first].err();
    int next = leader(10000, first);
    ASSERT_GE(next, 0);
    Bank none;
    check_bank(next, &none);
    // The old leader comes back as a follower.
    start_member(first);
    EXPECT_EQ(leader(3000), next);
}

// kill -9 of the leader while clients commit transfers.
TEST_F(ReplicaTest, KilledLeaderLosesNoAcknowledgedTransfer) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    servers_[first].stop();
    long killed = now_ms();
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    printf("failover: %ld ms\n", now_ms() - killed);
    EXPECT_TRUE(wait_transfers(&bank, 100, 20000)) << servers_[next].err();
    bank_stop(&bank, &clients);
    check_bank(next, &bank);
    // Its copy may hold writes that never committed: it is not used again.
    nodes_[first].host(&servers_[first]);
    ASSERT_EQ(
        servers_[first].start({"-h", dir_.file("m" + std::to_string(first + 1)) + "/h1",
                               "--replicas", members_, "--replica-id", std::to_string(first + 1)}),
        TestServer::kExited);
    EXPECT_EQ(servers_[first].exit_status(), 1);
    EXPECT_NE(servers_[first].err().find("this copy was led"), std::string::npos)
        << servers_[first].err();
}

// SIGSTOP of the leader past the election timeout: another member leads,
// and the paused one, woken, acknowledges nothing and ends (its copy may
// hold writes that never committed).
TEST_F(ReplicaTest, PausedLeaderAcknowledgesNothingAfterTheNewElection) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    servers_[first].pause();
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    ASSERT_TRUE(wait_transfers(&bank, 100, 20000)) << servers_[next].err();
    servers_[first].resume();
    // It learns of the newer term and stops serving within a few turns.
    long until = now_ms() + 10000;
    while (now_ms() < until && servers_[first].running()) {
        vdb::Connection conn;
        if (conn.connect(nodes_[first].ip(), 500) != 0 || serves(&conn) != 0) break;
        sleep_ms(20);
    }
    {
        vdb::Connection conn;
        if (conn.connect(nodes_[first].ip(), 500) == 0) {
            EXPECT_NE(serves(&conn), 0) << "both members answer for h1";
        }
    }
    EXPECT_TRUE(wait_transfers(&bank, 50, 20000));
    bank_stop(&bank, &clients);
    check_bank(next, &bank);
}

// Every member stopped (SIGTERM) and started again in turn, the leader
// among them, while clients transfer: each comes back as a follower, and
// nothing acknowledged is lost.
TEST_F(ReplicaTest, RollingRestartLosesNothing) {
    rolling_restart(false);
}

// A follower cut off from the others while clients transfer: the leader
// goes on with the other follower, and once healed the cut one catches up
// without deposing the leader.
TEST_F(ReplicaTest, FollowerCutAndHealedCatchesUp) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    int cut_one = (first + 1) % kMembers;
    ASSERT_TRUE(cut(cut_one, true));
    ASSERT_TRUE(wait_transfers(&bank, 100, 20000)) << logs();
    // Meanwhile it lacks what the leader committed.
    unsigned long long lag = 0;
    nlohmann::json status = replica(first);
    for (const nlohmann::json &m : status["members"])
        if (m.value("id", 0) == cut_one + 1) lag = m.value("lag", 0ULL);
    EXPECT_GT(lag, 0u) << status.dump();
    ASSERT_TRUE(cut(cut_one, false));
    ASSERT_TRUE(wait_transfers(&bank, 50, 20000)) << logs();
    bank_stop(&bank, &clients);
    EXPECT_TRUE(caught_up(first, cut_one, 10000))
        << replica(first).dump() << replica(cut_one).dump();
    EXPECT_EQ(leader(1000), first);
    EXPECT_EQ(replica(cut_one).value("role", ""), "follower");
    check_bank(first, &bank);
}

// A follower whose copy and log are wiped starts with none and is brought
// up to date from the log's first entry: its copy then holds everything.
TEST_F(ReplicaTest, WipedMemberRejoinsFromTheLog) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 2, &clients);
    ASSERT_GE(first, 0);
    int wiped = (first + 1) % kMembers;
    ASSERT_TRUE(wipe(wiped));
    start_member(wiped);
    ASSERT_TRUE(wait_transfers(&bank, 50, 20000));
    bank_stop(&bank, &clients);
    ASSERT_TRUE(caught_up(first, wiped, 10000)) << logs();
    // Its copy, read by this process once it stopped, holds everything.
    ASSERT_TRUE(servers_[wiped].signal_and_wait(SIGTERM, 15000));
    check_copy(wiped, &bank);
}

// Snapshots every 32 entries (a quarter of them kept behind each).
class ReplicaSnapshotTest : public ReplicaTest {
  protected:
    void SetUp() override {
        extra_ = {"--snapshot-entries", "32"};
        ReplicaTest::SetUp();
    }
};

// A follower wiped (copy and log) while clients transfer, and started again
// only once the leader's log was compacted past its first entries: it can
// come back only from a snapshot, and then the log; its copy then holds
// every acknowledged transfer and the total. Meanwhile the log directories
// stay small.
TEST_F(ReplicaSnapshotTest, WipedMemberRejoinsFromASnapshot) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    int wiped = (first + 1) % kMembers;
    ASSERT_TRUE(wipe(wiped));
    nlohmann::json l = replica(first);
    ASSERT_TRUE(l.is_object());
    unsigned long long past = l.value("last", 0ULL) + 100;
    ASSERT_TRUE(snapshot_at(first, past, 30000).is_object()) << replica(first).dump() << logs();
    start_member(wiped);
    ASSERT_TRUE(wait_transfers(&bank, 200, 20000)) << logs();
    bank_stop(&bank, &clients);
    ASSERT_TRUE(caught_up(first, wiped, 10000)) << replica(first).dump() << logs();
    nlohmann::json w = replica(wiped);
    EXPECT_GE(w["snapshot"].value("installed", 0), 1) << w.dump();
    EXPECT_TRUE(w["snapshot"]["install"].is_null()) << w.dump();
    EXPECT_GE(replica(first)["snapshot"].value("taken", 0), 1);
    ASSERT_TRUE(servers_[wiped].signal_and_wait(SIGTERM, 15000));
    check_copy(wiped, &bank);
    // The leader's log holds no entry from its start any more, at most two
    // snapshots, and segments of a few dozen entries only (64 KiB each).
    uint64_t first_index = 0, segment_bytes = 0;
    int images = 0;
    DIR *d = opendir((home(first) + "/__vdb_log").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        struct stat st;
        if (stat((home(first) + "/__vdb_log/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        unsigned long long a = 0, b = 0;
        if (name.compare(0, 9, "snapshot-") == 0) {
            images += name.find(".meta") == std::string::npos;
        } else if (sscanf(name.c_str(), "%llu-%llu", &a, &b) == 2) {
            if (first_index == 0 || a < first_index) first_index = a;
            segment_bytes += static_cast<uint64_t>(st.st_size);
        } else if (name.compare(0, 5, "open-") == 0) {
            segment_bytes += static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(d);
    EXPECT_GT(first_index, 1u);
    EXPECT_LE(images, 2);
    EXPECT_LE(segment_bytes, uint64_t{6} << 16);
}

// The same with the log compacted: each member restarts from its own last
// snapshot and the entries after it.
TEST_F(ReplicaSnapshotTest, RollingRestartLosesNothing) {
    rolling_restart(true);
}

// Handle IDs come from blocks reserved through the log: after a failover
// the new leader gives out no ID that the old one gave (here more than one
// block of reservations later).
TEST_F(ReplicaTest, NewLeaderGivesOutNoIdTheOldOneGave) {
    int first = leader(10000);
    ASSERT_GE(first, 0);
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(nodes_[first].ip(), 2000), 0);
    int highest = 0;
    for (int n = 0; n < 70000; n++) {
        vdb::Env env;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0) << n;
        highest = std::max(highest, env.release());
    }
    servers_[first].stop();
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    vdb::Connection c2;
    ASSERT_EQ(c2.connect(nodes_[next].ip(), 2000), 0);
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&c2, 0, &env), 0);
    EXPECT_GT(env.id(), highest);
}

// A leader whose followers are both paused cannot commit: its synced
// commit is not answered, and once the leader steps down it is dropped
// with its connection; the leader, with a write that never committed in
// its copy, ends with status 3, and the followers, woken, elect one of
// themselves (which holds the write or not: its outcome was never told).
TEST_F(ReplicaTest, LeaderWithoutAMajorityAcknowledgesNothing) {
    int first = leader(10000);
    ASSERT_GE(first, 0);
    make_accounts(first);
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(nodes_[first].ip(), 2000), 0);
    vdb::Env env;
    vdb::Db db;
    ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
    ASSERT_EQ(env.open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
    ASSERT_EQ(db.open("bank.db", "", VDB_BTREE, 0, 0), 0);
    for (int i = 0; i < kMembers; i++)
        if (i != first) servers_[i].pause();
    std::atomic<int> answer{1};
    std::thread commit([&] {
        vdb::Txn txn;
        int ret = vdb::Txn::begin(env, nullptr, 0, &txn);
        if (ret == 0) ret = db.put(&txn, "lonely", "x", 0);
        answer = ret == 0 ? txn.commit(0) : ret;
    });
    commit.join();
    EXPECT_NE(answer.load(), 0) << "a commit without a majority was acknowledged";
    EXPECT_TRUE(servers_[first].wait_exit(10000));
    EXPECT_EQ(servers_[first].exit_status(), 3) << servers_[first].err();
    db.release();
    env.release();
    for (int i = 0; i < kMembers; i++)
        if (i != first) servers_[i].resume();
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    vdb::Connection c2;
    ASSERT_EQ(c2.connect(nodes_[next].ip(), 2000), 0);
    vdb::Env e2;
    vdb::Db d2;
    std::string data;
    ASSERT_EQ(vdb::Env::create(&c2, 0, &e2), 0);
    ASSERT_EQ(e2.open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(vdb::Db::create(e2, 0, &d2), 0);
    ASSERT_EQ(d2.open("bank.db", "", VDB_BTREE, 0, 0), 0);
    EXPECT_EQ(d2.get(nullptr, account(0), "", 0, nullptr, &data), 0);
}

// Replica options that do not fit together end start-up with status 1 and
// a message, ahead of any serving.
TEST(ReplicaOptions, BadOnesEndStartUp) {
    TempDir dir;
    std::string home = dir.file("h1");
    mkdir(home.c_str(), 0755);
    const std::string one = "1@127.0.0.1:7100";
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--replica-id", "1"}, "--replica-id and --replica-log need --replicas"},
        {{"-h", home, "--replicas", one}, "--replicas needs --replica-id"},
        {{"-h", home, "--replicas", one, "--replica-id", "2"},
         "--replica-id 2 is not in --replicas"},
        {{"-h", home, "--replicas", "x@h:1", "--replica-id", "1"}, "\"x@h:1\": not ID@HOST:PORT"},
        {{"-h", home, "--replicas", "1@a:1,1@b:2", "--replica-id", "1"}, "member 1 given twice"},
        {{"--replicas", one, "--replica-id", "1"}, "--replicas needs at least one home"},
        {{"-h", home, "--replicas", one, "--replica-id", "1", "--etcd", "http://127.0.0.1:9"},
         "--replicas and --etcd do not go together"},
        {{"--election-timeout-ms", "10"}, "--election-timeout-ms 10: not a number from 50"},
        {{"--replica-id", "0"}, "--replica-id 0: not a number from 1"},
        {{"--snapshot-entries", "8"}, "--snapshot-entries 8: not a number from 16"},
        {{"-h", home, "--snapshot-entries", "64"}, "--snapshot-entries needs --replicas"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        TestServer server;
        ASSERT_EQ(server.start(c.args), TestServer::kExited);
        EXPECT_EQ(server.exit_status(), 1);
        EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
    }
}

}  // namespace
