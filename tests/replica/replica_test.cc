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
#include <map>
#include <map>
#include <chrono>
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
constexpr int kMembers = 3;
constexpr int kNodes = 4;  // a fourth for a member added while serving
constexpr int kAccounts = 10;
constexpr int kStart = 1000;  // each account's first balance

std::string account(int i) {
    return "acct" + std::to_string(i);
}

// What vdb prints (stderr too) when run with args, its exit status in *status.
std::string vdb_tool(const std::string &args, int *status) {
    return vdb_test::command_output(std::string(VDB_TOOL_BIN) + " " + args, status);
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

    // Member i with the list given (the first three's by default).
    void start_member(int i, const std::string &list = "", bool join = false) {
        nodes_[i].host(&servers_[i]);
        std::vector<std::string> args = {"-v",
                                         "-h",
                                         home(i),
                                         "--replicas",
                                         list.empty() ? members_ : list,
                                         "--replica-id",
                                         std::to_string(i + 1),
                                         "--election-timeout-ms",
                                         election_ms_,
                                         "--admin",
                                         admin(i),
                                         "--metrics",
                                         nodes_[i].ip() + ":9100",
                                         "--metrics-allow",
                                         vdb_test::kBridgeIp};
        if (join) args.push_back("--replica-join");
        if (!etcd_url_.empty())
            args.insert(args.end(),
                        {"--etcd", etcd_url_, "--etcd-ttl", "30", "--advertise", nodes_[i].ip()});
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

    // The test of members added and removed while serving (below), with
    // snapshots or without.
    void members_added_and_removed(bool by_snapshot);

    // Member i's metrics: each series with its labels, to its value.
    std::map<std::string, double> metrics(int i) const {
        return vdb_test::metrics_parse(
            vdb_test::http_request(nodes_[i].ip(), 9100, "GET /metrics HTTP/1.0\r\n\r\n"));
    }

    // Member i's answer to a change of the members (null when none came).
    nlohmann::json change(int i, const std::string &action, const std::string &member) const {
        nlohmann::json req = {{"cmd", "replicas"}, {"action", action}, {"member", member}};
        std::string line = vdb_test::admin_request(admin(i), req.dump(), 40000);
        nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
        return answer.is_object() ? answer : nlohmann::json(nullptr);
    }

    // The configuration in a replica status: each member's ID and role.
    static std::map<int, std::string> roles(const nlohmann::json &r) {
        std::map<int, std::string> out;
        if (r.is_object() && r["members"].is_array())
            for (const nlohmann::json &m : r["members"])
                out[m.value("id", 0)] = m.value("role", "");
        return out;
    }

    // Waits at most wait_ms until member i's status shows the configuration
    // want; true then.
    bool configured(int i, const std::map<int, std::string> &want, unsigned wait_ms) const {
        long until = now_ms() + wait_ms;
        do {
            if (roles(replica(i)) == want) return true;
            sleep_ms(20);
        } while (now_ms() < until);
        return false;
    }

    // Waits at most wait_ms until the leader at has heard from every member
    // lately (a removal counts the voters in reach); true then.
    bool all_reached(int at, unsigned wait_ms) const {
        long until = now_ms() + wait_ms;
        do {
            nlohmann::json r = replica(at);
            bool all = r.is_object() && r["members"].is_array();
            for (const nlohmann::json &m : all ? r["members"] : nlohmann::json::array())
                all = all && m.value("reached", false);
            if (all) return true;
            sleep_ms(20);
        } while (now_ms() < until);
        return false;
    }

    // Waits at most wait_ms until the leader at says that every member that
    // runs holds its whole log, and member i has applied it. true then.
    // The leader's figures are taken every 10 ms, so only one taken after
    // this call began covers every commit acknowledged before it: one whose
    // commit is past the first one read (the lease's rounds move it every
    // quarter of the election timeout).
    bool caught_up(int at, int i, unsigned wait_ms) const {
        long until = now_ms() + wait_ms;
        nlohmann::json first = replica(at);
        unsigned long long begun = first.is_object() ? first.value("commit", 0ULL) : 0;
        bool fresh = false;
        do {
            nlohmann::json l = replica(at), f = replica(i);
            bool all = l.is_object() && f.is_object() && l.value("role", "") == "leader";
            fresh = fresh || (all && l.value("commit", 0ULL) > begun);
            all = all && fresh;
            if (all)
                for (const nlohmann::json &m : l["members"]) {
                    int k = m.value("id", 0) - 1;
                    bool down = k >= 0 && k < kNodes && !servers_[k].running();
                    all = all && (down || m.value("lag", 1) == 0);
                }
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
            for (int i = 0; i < nodes_used_; i++) {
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
            int used = nodes_used_;
            for (int i = 0; i < used && !open; i++) {
                if (conn.connect(nodes_[(c + i) % used].ip(), 1000) != 0) continue;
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

    // Member i's copy, read by this process while the member is stopped:
    // the balances add up, every acknowledged transfer is there and no
    // refused one, and the kept count is the records'.
    void check_copy(int i, const Bank &bank) {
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
        for (const std::string &tag : bank.acked) missing += get(tag, &data) != 0;
        for (const std::string &tag : bank.refused) present += get(tag, &data) == 0;
        EXPECT_EQ(missing, 0) << "of " << bank.acked.size() << " acknowledged transfers";
        EXPECT_EQ(present, 0) << "of " << bank.refused.size() << " refused transfers";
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
        vdb_engine_close_idle();  // the member may be started on it again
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

    // One answered probe of a member: when it was sent and when its answer
    // came (steady clock, microseconds).
    struct Probed {
        long long sent, got;
        bool served;  // false: refused (DB_SRV_BAD_HOME, DB_SRV_BAD_ID)
    };

    static long long now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Probes member i every few ms until stop is set: env_open of h1 and a
    // read on a connection of its own; each probe that all of it answered,
    // or that was refused as by a member that does not serve, is kept in
    // *probed, and each one answered counts in *answered.
    void probe(int i, const std::atomic<bool> *stop, std::vector<Probed> *probed,
               std::atomic<int> *answered) {
        while (!*stop) {
            vdb::Connection conn;
            if (conn.connect(nodes_[i].ip(), 1000) != 0) {
                sleep_ms(5);
                continue;
            }
            int ret = 0;
            while (!*stop && ret != VDB_CLIENT_RPC_ERROR) {
                long long sent = now_us();
                vdb::Env env;
                vdb::Db db;
                std::string data;
                ret = vdb::Env::create(&conn, 0, &env);
                if (ret == 0) ret = env.open("h1", kOpenFlags, 0);
                if (ret == 0) ret = vdb::Db::create(env, 0, &db);
                if (ret == 0) ret = db.open("bank.db", "", VDB_BTREE, 0, 0);
                // A key that no transfer locks: not found is an answer too.
                if (ret == 0) ret = db.get(nullptr, "probe", "", 0, nullptr, &data);
                if (ret == VDB_NOTFOUND || ret == DB_SRV_BAD_HOME || ret == DB_SRV_BAD_ID)
                    probed->push_back({sent, now_us(), ret == VDB_NOTFOUND});
                if (ret == VDB_NOTFOUND) (*answered)++;
                // Closes that wait for no log sync.
                if (db.id() != 0) (void)db.close(VDB_NOSYNC);
                if (ret != VDB_CLIENT_RPC_ERROR && env.id() != 0) (void)env.close();
                sleep_ms(3);
            }
        }
    }

    // What every member wrote, for a failure's message.
    std::string logs() const {
        std::string all;
        for (int i = 0; i < nodes_used_; i++)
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

    // kill -9 of the leader while clients commit transfers: another leads
    // and has every acknowledged transfer. The killed one, started again,
    // makes its copy anew from its log (compacted: its last snapshot and the
    // entries after it), which then holds exactly the new leader's records.
    void killed_leader(bool compacted) {
        Bank bank;
        std::vector<std::thread> clients;
        int first = bank_start(&bank, 4, &clients);
        ASSERT_GE(first, 0);
        if (compacted) {
            ASSERT_TRUE(snapshot_at(first, 1, 30000).is_object()) << replica(first).dump();
        }
        servers_[first].stop();
        long killed = now_ms();
        int next = leader(20000, first);
        ASSERT_GE(next, 0) << logs();
        printf("failover: %ld ms\n", now_ms() - killed);
        EXPECT_TRUE(wait_transfers(&bank, 100, 20000)) << servers_[next].err();
        bank_stop(&bank, &clients);
        check_bank(next, &bank);
        start_member(first);
        EXPECT_NE(servers_[first].err().find("this copy was led"), std::string::npos)
            << servers_[first].err();
        ASSERT_TRUE(caught_up(next, first, 10000)) << replica(next).dump() << logs();
        ASSERT_TRUE(servers_[first].signal_and_wait(SIGTERM, 15000));
        check_copy(first, bank);
        ASSERT_TRUE(servers_[next].signal_and_wait(SIGTERM, 15000));
        std::map<std::string, std::string> mine = records(first), theirs = records(next);
        EXPECT_EQ(mine.size(), theirs.size());
        EXPECT_TRUE(mine == theirs) << "the made-anew copy differs from the leader's";
    }

    // The records of bank.db in member i's copy, read while it is stopped.
    std::map<std::string, std::string> records(int i) {
        std::map<std::string, std::string> all;
        vdb_env *env = nullptr;
        vdb_db *db = nullptr;
        vdb_cursor *cursor = nullptr;
        if (db_env_create(&env, 0) != 0) return all;
        if (vdb_env_open(env, home(i).c_str(), kOpenFlags, 0) == 0 && db_create(&db, env, 0) == 0 &&
            vdb_db_open(db, "bank.db", nullptr, VDB_BTREE, 0, 0) == 0 &&
            vdb_db_cursor(db, nullptr, &cursor, 0) == 0) {
            db_datum k{}, d{};
            for (uint32_t op = VDB_FIRST; vdb_cursor_get(cursor, &k, &d, op) == 0; op = VDB_NEXT)
                all[std::string(static_cast<const char *>(k.data), k.size)] =
                    std::string(static_cast<const char *>(d.data), d.size);
            vdb_cursor_close(cursor);
        }
        if (db != nullptr) vdb_db_close(db, 0);
        vdb_env_close(env, 0);
        vdb_engine_close_idle();
        return all;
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

    TempDir dir_;
    std::string members_;
    std::vector<std::string> extra_;  // every member's further options
    std::string etcd_url_;            // given to every member with --etcd, when not empty
    std::string election_ms_ = "400";
    // Servers end ahead of their nodes.
    Node nodes_[kNodes];
    TestServer servers_[kNodes];
    std::atomic<int> nodes_used_{kMembers};  // the nodes that clients try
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
    int status = -1;
    EXPECT_EQ(vdb_tool("-H " + all + " -h h1 bank.db get " + account(3), &status),
              std::to_string(kStart) + "\n");
    EXPECT_EQ(status, 0);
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

// kill -9 of the leader while clients commit transfers; its copy, which
// may hold writes that never committed, is made anew at its next start.
TEST_F(ReplicaTest, KilledLeaderLosesNoAcknowledgedTransfer) {
    killed_leader(false);
}

// SIGSTOP of the leader past the election timeout: another member leads,
// and the paused one, woken, acknowledges nothing and stops serving (its
// copy, which may hold writes that never committed, is made anew).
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

// The leader cut from both followers by nftables (the clients on the
// bridge still reach every member) while clients transfer: the followers
// elect one of themselves, and probes of every member through the cut never
// find two answering for h1 at once: the old leader's last answered probe
// came back before the new leader's first was sent. Nothing acknowledged is
// lost; once healed, the old leader follows (its copy, which held writes
// that the group never committed, made anew in place: the same as the new
// leader's), or has ended with status 3.
TEST_F(ReplicaTest, LeaderCutFromBothFollowersStopsAnsweringBeforeAnotherLeads) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    std::atomic<bool> stop{false};
    std::vector<Probed> probed[kMembers];
    std::atomic<int> answered[kMembers] = {};
    std::vector<std::thread> probes;
    for (int i = 0; i < kMembers; i++)
        probes.emplace_back(
            [this, i, &stop, &probed, &answered] { probe(i, &stop, &probed[i], &answered[i]); });
    long until = now_ms() + 10000;
    while (answered[first] == 0 && now_ms() < until) sleep_ms(5);
    long long cut_at = now_us();
    bool cut_made = cut(first, true);
    int next = cut_made ? leader(20000, first) : -1;
    EXPECT_GE(next, 0) << logs();
    EXPECT_TRUE(next >= 0 && wait_transfers(&bank, 50, 20000)) << logs();
    stop = true;
    for (std::thread &t : probes) t.join();
    ASSERT_TRUE(cut_made);
    ASSERT_GE(next, 0);
    // Each member's answers span from its first probe's send to its last
    // one's answer; no two spans meet.
    struct Span {
        int member;
        long long from, to;
    };
    std::vector<Span> spans;
    for (int i = 0; i < kMembers; i++) {
        Span s{i, 0, 0};
        for (const Probed &p : probed[i]) {
            if (!p.served) continue;
            if (s.from == 0) s.from = p.sent;
            s.to = p.got;
        }
        if (s.from != 0) spans.push_back(s);
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span &a, const Span &b) { return a.from < b.from; });
    ASSERT_EQ(spans.size(), 2u) << logs();
    EXPECT_EQ(spans[0].member, first);
    EXPECT_EQ(spans[1].member, next);
    EXPECT_LT(spans[0].to, spans[1].from)
        << "both members answered for h1: the old leader until " << (spans[0].to - cut_at) / 1000
        << " ms after the cut, the new one from " << (spans[1].from - cut_at) / 1000 << " ms";
    // The old leader refused, through the cut, before the new one served.
    long long refused = 0;
    for (const Probed &p : probed[first])
        if (!p.served && p.sent > spans[0].to && refused == 0) refused = p.got;
    EXPECT_TRUE(refused != 0 && refused < spans[1].from) << logs();
    printf(
        "old leader's last answer %lld ms after the cut, its first refusal %lld ms, the new "
        "leader's first probe %lld ms\n",
        (spans[0].to - cut_at) / 1000, (refused - cut_at) / 1000, (spans[1].from - cut_at) / 1000);
    ASSERT_TRUE(cut(first, false));
    ASSERT_TRUE(wait_transfers(&bank, 50, 20000)) << logs();
    bank_stop(&bank, &clients);
    check_bank(next, &bank);
    bool rejoined = false, ended = false;
    until = now_ms() + 20000;
    while (!rejoined && !(ended = servers_[first].wait_exit(0)) && now_ms() < until)
        rejoined = caught_up(next, first, 200);
    if (ended) {
        EXPECT_EQ(servers_[first].exit_status(), 3) << servers_[first].err();
        return;
    }
    ASSERT_TRUE(rejoined) << replica(first).dump() << replica(next).dump() << logs();
    EXPECT_EQ(replica(first).value("role", ""), "follower");
    ASSERT_TRUE(servers_[first].signal_and_wait(SIGTERM, 15000));
    ASSERT_TRUE(servers_[next].signal_and_wait(SIGTERM, 15000));
    EXPECT_TRUE(records(first) == records(next))
        << "the old leader's copy differs from the new one's";
}

// A follower whose copy and log are wiped starts with none and is brought
// up to date from the log's first entry: its copy then holds everything.
// One follower starts as it first did (its list bootstraps the same first
// configuration again), the other with --replica-join (it waits for the
// leader, which still counts it a member).
TEST_F(ReplicaTest, WipedMemberRejoinsFromTheLog) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 2, &clients);
    ASSERT_GE(first, 0);
    for (bool join : {false, true}) {
        int wiped = (first + (join ? 2 : 1)) % kMembers;
        SCOPED_TRACE(join ? "with --replica-join" : "as at first");
        ASSERT_TRUE(wipe(wiped));
        start_member(wiped, "", join);
        ASSERT_TRUE(wait_transfers(&bank, 50, 20000));
    }
    bank_stop(&bank, &clients);
    for (int k = 1; k <= 2; k++)
        ASSERT_TRUE(caught_up(first, (first + k) % kMembers, 10000)) << logs();
    // Their copies, read by this process once they stopped, hold everything.
    for (int k = 1; k <= 2; k++) {
        ASSERT_TRUE(servers_[(first + k) % kMembers].signal_and_wait(SIGTERM, 15000));
        check_copy((first + k) % kMembers, bank);
    }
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
    nlohmann::json ls = replica(first)["snapshot"];
    EXPECT_GE(ls.value("taken", 0), 1);
    // The metrics carry the same.
    std::map<std::string, double> lm = metrics(first), wm = metrics(wiped);
    EXPECT_GE(lm["vdb_replica_snapshot_index"], ls.value("index", 0ULL));
    EXPECT_GE(lm["vdb_replica_snapshots_total{kind=\"taken\"}"], 1);
    EXPECT_GE(wm["vdb_replica_snapshots_total{kind=\"installed\"}"], 1);
    EXPECT_EQ(wm["vdb_replica_snapshot_install_bytes"], 0);
    ASSERT_TRUE(servers_[wiped].signal_and_wait(SIGTERM, 15000));
    check_copy(wiped, bank);
    // The leader's log holds no entry from further back than a few
    // snapshots (each closes the open segment) and at most two of them.
    unsigned long long oldest = 0, snapshot = replica(first)["snapshot"].value("index", 0ULL);
    int images = 0;
    DIR *d = opendir((home(first) + "/__vdb_log").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        unsigned long long a = 0, b = 0;
        if (name.compare(0, 9, "snapshot-") == 0)
            images += name.find(".meta") == std::string::npos;
        else if (sscanf(name.c_str(), "%llu-%llu", &a, &b) == 2 && (oldest == 0 || a < oldest))
            oldest = a;
    }
    closedir(d);
    EXPECT_GT(oldest + 8 * 32, snapshot) << "the oldest segment begins at " << oldest;
    EXPECT_GT(oldest, 1u);
    EXPECT_LE(images, 2);
}

// The same with the log compacted: each member restarts from its own last
// snapshot and the entries after it.
TEST_F(ReplicaSnapshotTest, RollingRestartLosesNothing) {
    rolling_restart(true);
}

// The same as KilledLeaderLosesNoAcknowledgedTransfer with the log
// compacted: the killed leader's copy is made anew from its last snapshot.
TEST_F(ReplicaSnapshotTest, KilledLeaderLosesNoAcknowledgedTransfer) {
    killed_leader(true);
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
// its copy, makes its copy anew in place from its newest checkpoint and
// the log, and the followers, woken, elect one of themselves (which holds
// the write or not: its outcome was never told); the old leader follows,
// its copy then the same as the new leader's.
// (On a slow machine the leader's lease may run out ahead of the commit,
// which is then refused unmade, and the leader may lead on.)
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
    bool unmade = answer == DB_SRV_BAD_ID;
    if (!unmade) {
        long until = now_ms() + 10000;
        while (servers_[first].err().find("the copies were made anew") == std::string::npos &&
               servers_[first].running() && now_ms() < until)
            sleep_ms(20);
        EXPECT_NE(servers_[first].err().find("the copies were made anew"), std::string::npos)
            << servers_[first].err();
    }
    db.release();
    env.release();
    for (int i = 0; i < kMembers; i++)
        if (i != first) servers_[i].resume();
    int next = leader(20000, unmade ? -1 : first);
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
    d2.release();
    e2.release();
    if (unmade) return;
    ASSERT_TRUE(caught_up(next, first, 10000)) << replica(next).dump() << logs();
    ASSERT_TRUE(servers_[first].signal_and_wait(SIGTERM, 15000));
    ASSERT_TRUE(servers_[next].signal_and_wait(SIGTERM, 15000));
    EXPECT_TRUE(records(first) == records(next)) << "the made-anew copy differs from the leader's";
}

// A fourth member is added while clients transfer (started to join, it
// waits for the leader; the add is answered once it caught up and votes,
// and meanwhile another change is refused), an original follower is
// removed, and then the
// leader is killed: the two voters left elect one of themselves, which
// has every acknowledged transfer. A member started afterwards with the
// first list takes the configuration from its log.
void ReplicaTest::members_added_and_removed(bool by_snapshot) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(nodes_[3].start(4));
    mkdir(dir_.file("m4").c_str(), 0755);
    mkdir(home(3).c_str(), 0755);
    std::string fourth = "4@" + nodes_[3].ip() + ":7100";
    // Joining, it begins no group of its own: it waits for the leader.
    start_member(3, members_ + "," + fourth, true);
    nodes_used_ = kNodes;
    nlohmann::json waiting = replica(3);
    EXPECT_EQ(waiting.value("role", ""), "not a member") << waiting.dump();
    EXPECT_TRUE(roles(waiting).empty()) << waiting.dump();
    EXPECT_EQ(metrics(3)["vdb_replica_role{role=\"not a member\"}"], 1);
    // Paused, it cannot catch up: the add waits, and another change is
    // refused meanwhile.
    servers_[3].pause();
    nlohmann::json added;
    std::thread adding([&] { added = change(first, "add", fourth); });
    std::map<int, std::string> want = {{1, "voter"}, {2, "voter"}, {3, "voter"}, {4, "standby"}};
    EXPECT_TRUE(configured(first, want, 10000)) << replica(first).dump();
    nlohmann::json busy = change(first, "add", "5@10.77.0.99:7100");
    EXPECT_NE(busy.value("error", "").find("another change of the members is under way"),
              std::string::npos)
        << busy.dump();
    servers_[3].resume();
    long resumed = now_ms();
    adding.join();
    printf("add: a voter %ld ms after it could catch up, the log at %llu\n", now_ms() - resumed,
           replica(first).value("last", 0ULL));
    EXPECT_TRUE(added.value("ok", false)) << added.dump() << logs();
    EXPECT_EQ(added.value("result", ""),
              "member " + fourth.substr(0, 1) + " (" + fourth.substr(2) + ") is a voter");
    want[4] = "voter";
    EXPECT_TRUE(configured(first, want, 5000)) << replica(first).dump();
    EXPECT_TRUE(configured(3, want, 5000)) << replica(3).dump();
    if (by_snapshot) {
        EXPECT_GE(replica(3)["snapshot"].value("installed", 0), 1) << replica(3).dump();
    }
    std::map<std::string, double> m = metrics(first);
    EXPECT_EQ(m["vdb_replica_member_role{member=\"4\",role=\"voter\"}"], 1);
    EXPECT_EQ(m.count("vdb_replica_member_role{member=\"4\",role=\"standby\"}"), 0u);
    EXPECT_EQ(m.count("vdb_replica_member_lag_entries{member=\"4\"}"), 1u);
    EXPECT_EQ(replica(3).value("role", ""), "follower");
    ASSERT_TRUE(wait_transfers(&bank, 50, 20000)) << logs();
    // vdb admin removes an original follower.
    int gone = (first + 1) % kMembers, kept = (first + 2) % kMembers;
    ASSERT_TRUE(all_reached(first, 10000)) << replica(first).dump();
    std::string cmd = std::string(VDB_TOOL_BIN) + " admin --socket " + admin(first) +
                      " replicas remove " + std::to_string(gone + 1) + " 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char got[512] = {0};
    size_t n = fread(got, 1, sizeof got - 1, pipe);
    EXPECT_EQ(pclose(pipe), 0) << std::string(got, n);
    EXPECT_EQ(std::string(got, n), "member " + std::to_string(gone + 1) + " is removed\n");
    want.erase(gone + 1);
    EXPECT_TRUE(configured(first, want, 5000)) << replica(first).dump();
    ASSERT_TRUE(wait_transfers(&bank, 50, 20000)) << logs();
    servers_[first].stop();
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    EXPECT_TRUE(next == kept || next == 3) << "member " << next + 1 << " leads";
    EXPECT_TRUE(wait_transfers(&bank, 100, 20000)) << logs();
    bank_stop(&bank, &clients);
    check_bank(next, &bank);
    EXPECT_TRUE(configured(next, want, 5000)) << replica(next).dump();
    // The voter that does not lead holds every acknowledged transfer too
    // (so does the new member, whichever of the two it is), and restarted
    // with the list the group began with (or its own), it holds the group's
    // configuration.
    int other = next == kept ? 3 : kept;
    ASSERT_TRUE(caught_up(next, other, 10000)) << replica(next).dump() << replica(other).dump();
    ASSERT_TRUE(servers_[other].signal_and_wait(SIGTERM, 15000));
    check_copy(other, bank);
    start_member(other, other == 3 ? members_ + "," + fourth : members_);
    EXPECT_TRUE(configured(other, want, 10000)) << replica(other).dump();
    EXPECT_GE(leader(20000, first), 0) << logs();
}

TEST_F(ReplicaTest, MembersAddedAndRemovedWhileServing) {
    members_added_and_removed(false);
}

// The same with snapshots every 32 entries: the new member comes in by the
// leader's snapshot, and then the log.
TEST_F(ReplicaSnapshotTest, MemberAddedWhileServingComesInByASnapshot) {
    members_added_and_removed(true);
}

// The leader removes itself while clients transfer: it stops serving, its
// last writes commit, then its removal, and it steps down; the other two
// elect one of themselves, which has every acknowledged transfer. The old
// leader goes on outside the group, serving nothing, and stops cleanly.
TEST_F(ReplicaTest, LeaderRemovesItselfAndLeavesAsAFollower) {
    Bank bank;
    std::vector<std::thread> clients;
    int first = bank_start(&bank, 4, &clients);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(all_reached(first, 10000)) << replica(first).dump();
    long asked = now_ms();
    nlohmann::json answer = change(first, "remove", std::to_string(first + 1));
    long answered = now_ms();
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump() << logs();
    EXPECT_EQ(answer.value("result", ""), "member " + std::to_string(first + 1) +
                                              " is removed; it leads no more, and the others "
                                              "elect a leader");
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    printf("self-removal: answered in %ld ms, a new leader serves %ld ms later\n", answered - asked,
           now_ms() - answered);
    std::map<int, std::string> want = {{(first + 1) % kMembers + 1, "voter"},
                                       {(first + 2) % kMembers + 1, "voter"}};
    EXPECT_TRUE(configured(next, want, 5000)) << replica(next).dump();
    EXPECT_TRUE(wait_transfers(&bank, 100, 20000)) << logs();
    bank_stop(&bank, &clients);
    check_bank(next, &bank);
    EXPECT_EQ(replica(first).value("role", ""), "not a member") << replica(first).dump();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(nodes_[first].ip(), 2000), 0);
    EXPECT_EQ(serves(&conn), DB_SRV_BAD_HOME);
    ASSERT_TRUE(servers_[first].signal_and_wait(SIGTERM, 15000));
    EXPECT_EQ(servers_[first].exit_status(), 0) << servers_[first].err();
}

// Changes of the members that are refused, each with its reason (a
// removal that would leave no majority in reach of the leader among them),
// and the group unchanged and serving after them.
TEST_F(ReplicaTest, RefusedChangesOfTheMembers) {
    // The table is asked of one leader in one term; should the lead move
    // meanwhile (a loaded machine), it is asked again of the next.
    int first = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        first = leader(10000);
        ASSERT_GE(first, 0);
        unsigned long long term = replica(first).value("term", 0ULL);
        int follower = (first + 1) % kMembers;
        std::string lead = std::to_string(first + 1), two = nodes_[follower].ip() + ":7100";
        std::string f = std::to_string(follower + 1);
        struct {
            bool on_leader;
            const char *action;
            std::string member;
            std::string error;
        } cases[] = {
            {true, "add", "x@10.77.0.20:7100", "\"x@10.77.0.20:7100\": not ID@HOST:PORT"},
            {true, "add", "0@10.77.0.20:7100", "not ID@HOST:PORT"},
            {true, "add", "99999999999999999999@10.77.0.20:7100", "not ID@HOST:PORT"},
            {true, "add", "4@10.77.0.20", "not ID@HOST:PORT"},
            {true, "add", "4@somehost:7100", "not ID@HOST:PORT"},
            {true, "add", "4@10.77.0.20:70000", "not ID@HOST:PORT"},
            {true, "add", "4@10.77.0.20:", "not ID@HOST:PORT"},
            {true, "add", "", "not ID@HOST:PORT"},
            {true, "add", f + "@10.77.0.20:7100", "member " + f + " is in the group at " + two},
            {true, "add", f + "@" + two, "member " + f + " (" + two + ") is a voter already"},
            {true, "add", "9@" + two, two + " is the address of member " + f},
            {true, "add", "9@" + nodes_[follower].ip() + ":07100",
             two + " is the address of member " + f},
            {true, "remove", "9", "member 9 is not in the group"},
            {true, "remove", f + "@10.77.0.99:7100", "member " + f + " is at " + two},
            {true, "remove", "abc", "\"abc\": not ID or ID@HOST:PORT"},
            {true, "remove", "0", "not ID or ID@HOST:PORT"},
            {true, "remove", "9223372036854775808", "not ID or ID@HOST:PORT"},
            {true, "remove", "9223372036854775807",
             "member 9223372036854775807 is not in the group"},
            {true, "join", "4@10.77.0.20:7100", "unknown action \"join\" (add or remove)"},
            {false, "add", "4@10.77.0.20:7100",
             "this member is not the leader: member " + lead + " (" + nodes_[first].ip()},
            {false, "remove", lead, "this member is not the leader: member " + lead},
        };
        std::vector<nlohmann::json> answers;
        for (const auto &c : cases)
            answers.push_back(change(c.on_leader ? first : follower, c.action, c.member));
        nlohmann::json after = replica(first);
        if (attempt < 2 &&
            (after.value("role", "") != "leader" || after.value("term", 0ULL) != term))
            continue;
        for (size_t i = 0; i < answers.size(); i++) {
            SCOPED_TRACE(std::string(cases[i].action) + " " + cases[i].member);
            EXPECT_FALSE(answers[i].value("ok", true)) << answers[i].dump();
            EXPECT_NE(answers[i].value("error", "").find(cases[i].error), std::string::npos)
                << answers[i].dump();
        }
        break;
    }
    std::string lead = std::to_string(first + 1), f = std::to_string((first + 1) % kMembers + 1);
    nlohmann::json bare = nlohmann::json::parse(
        vdb_test::admin_request(admin(first), R"({"cmd":"replicas"})", 5000), nullptr, false);
    EXPECT_EQ(bare.value("error", ""), "replicas needs \"action\" and \"member\"") << bare;
    // With the third member paused, removing the follower would leave the
    // leader without a majority of the voters that remain, and so would its
    // own removal. What the leader's status says of the third is what its
    // check goes by.
    int third = (first + 2) % kMembers;
    servers_[third].pause();
    long until = now_ms() + 10000;
    auto unheard = [&] {
        nlohmann::json r = replica(first);
        if (!r.is_object() || r.value("role", "") != "leader") return false;
        for (const nlohmann::json &m : r["members"])
            if (m.value("id", 0) == third + 1) return !m.value("reached", true);
        return false;
    };
    while (!unheard() && now_ms() < until) sleep_ms(20);
    for (const std::string &gone : {f, lead}) {
        nlohmann::json cut_off = change(first, "remove", gone);
        std::string error = cut_off.value("error", "");
        // A lead lost meanwhile (two members on a loaded machine) judges nothing.
        if (error.find("this member is not the leader") != std::string::npos) continue;
        // (1 of 2, or none of them should the leader miss the other too)
        EXPECT_NE(error.find("removing member " + gone + " would leave "), std::string::npos)
            << error;
        EXPECT_NE(error.find(" of 2 voters in reach of the leader, no majority"), std::string::npos)
            << error;
    }
    servers_[third].resume();
    int now = leader(20000);
    ASSERT_GE(now, 0) << logs();
    EXPECT_TRUE(configured(now, {{1, "voter"}, {2, "voter"}, {3, "voter"}}, 5000))
        << replica(now).dump();
}

// Members with an election timeout of 2 s, so that a pause can outlast the
// leader's lease (1.5 s) and still end well before any follower asks for
// the lead.
class ReplicaSlowTest : public ReplicaTest {
  protected:
    void SetUp() override {
        election_ms_ = "2000";
        ReplicaTest::SetUp();
    }
};

// A leader paused past its lease but not past the election timeout: the
// env_open that waited for it is refused when it wakes (nobody else could
// lead meanwhile, but its lease ran out), and once its next round
// confirms its majority it serves again, in the same term.
TEST_F(ReplicaSlowTest, LeaderPastItsLeaseServesAgainOnceItsMajorityConfirmsIt) {
    int first = leader(15000);
    ASSERT_GE(first, 0);
    unsigned long long before = replica(first).value("term", 0ULL);
    vdb::Connection conn;
    vdb::Env env;
    ASSERT_EQ(conn.connect(nodes_[first].ip(), 10000), 0);
    ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
    servers_[first].pause();
    std::atomic<int> answer{1};
    std::thread waiting([&] { answer = env.open("h1", kOpenFlags, 0); });
    sleep_ms(1600);  // past the lease, short of the followers' 2 s
    servers_[first].resume();
    waiting.join();
    EXPECT_EQ(answer.load(), DB_SRV_BAD_HOME);
    int again = -1;
    long until = now_ms() + 5000;
    while (again != 0 && now_ms() < until) {
        again = serves(&conn);
        if (again != 0) sleep_ms(10);
    }
    EXPECT_EQ(again, 0) << logs();
    nlohmann::json now = replica(first);
    EXPECT_EQ(now.value("role", ""), "leader") << now.dump();
    EXPECT_EQ(now.value("term", 0ULL), before) << now.dump();
}

// The members with --etcd: the leader names itself under the home's key.
class ReplicaEtcdTest : public ReplicaTest {
  protected:
    void SetUp() override {
        std::string why;
        if (!vdb_test::cluster_possible(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(etcd_.start()) << etcd_.log();
        etcd_url_ = etcd_.url();
        ReplicaTest::SetUp();
    }

    // Waits at most wait_ms until h1's key names member i (its address and
    // ID); true then. A key that names another member that runs meanwhile
    // (a follower) is a failure.
    bool advertised(int i, unsigned wait_ms) {
        long until = now_ms() + wait_ms;
        do {
            vdb::HomeOwner owner;
            std::string error;
            if (vdb::route_find_home(etcd_.urls(), "h1", &owner, &error) == 0) {
                nlohmann::json value = nlohmann::json::parse(owner.value, nullptr, false);
                int named = value.is_object() ? value.value("member", 0) - 1 : -1;
                if (named == i && owner.host == nodes_[i].ip() &&
                    owner.port == servers_[i].port() && value.value("term", 0) >= 1)
                    return true;
                EXPECT_FALSE(named >= 0 && named < kMembers && servers_[named].running())
                    << "a follower is named: " << owner.value;
            }
            sleep_ms(20);
        } while (now_ms() < until);
        return false;
    }

    EtcdServer etcd_;
};

// vdb --etcd reaches the leader, which its key names; after a kill -9 of
// it the new leader replaces the dead one's key at once, long before that
// one's lease (30 s) would end, and vdb --etcd and the client library's
// lookup reach it. A follower never names itself.
TEST_F(ReplicaEtcdTest, EtcdNamesTheLeaderAndTheNextOneAfterAKill) {
    int first = leader(10000);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(advertised(first, 5000)) << logs();
    make_accounts(first);
    int status = -1;
    EXPECT_EQ(vdb_tool("--etcd " + etcd_url_ + " -h h1 bank.db get " + account(3), &status),
              std::to_string(kStart) + "\n");
    EXPECT_EQ(status, 0);
    servers_[first].stop();
    int next = leader(20000, first);
    ASSERT_GE(next, 0) << logs();
    ASSERT_TRUE(advertised(next, 5000)) << logs();
    EXPECT_EQ(vdb_tool("--etcd " + etcd_url_ + " -h h1 bank.db get " + account(3), &status),
              std::to_string(kStart) + "\n");
    EXPECT_EQ(status, 0);
    vdb::Connection conn;
    std::string error;
    ASSERT_EQ(vdb::open_home(&conn, etcd_.urls(), "h1", &error), 0) << error;
    EXPECT_EQ(serves(&conn), 0);
    // A clean stop of the leader revokes its lease, and its key with it.
    ASSERT_TRUE(servers_[next].signal_and_wait(SIGTERM, 15000));
    vdb::HomeOwner owner;
    int found = vdb::route_find_home(etcd_.urls(), "h1", &owner, &error);
    EXPECT_TRUE(found == DB_SRV_BAD_HOME || owner.host != nodes_[next].ip()) << owner.value;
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
        {{"--replica-id", "1"}, "--replica-id, --replica-log and --replica-join need --replicas"},
        {{"--replica-join"}, "--replica-id, --replica-log and --replica-join need --replicas"},
        {{"-h", home, "--replicas", one, "--replica-id", "1", "--replica-join"},
         "--replica-join needs a member of the group in --replicas besides this one"},
        {{"-h", home, "--replicas", "1@127.0.0.1:7100,2@127.0.0.1:7100", "--replica-id", "1"},
         "address 127.0.0.1:7100 given twice"},
        {{"-h", home, "--replicas", "1@localhost:7100", "--replica-id", "1"},
         "\"1@localhost:7100\": not ID@HOST:PORT"},
        {{"-h", home, "--replicas", one}, "--replicas needs --replica-id"},
        {{"-h", home, "--replicas", one, "--replica-id", "2"},
         "--replica-id 2 is not in --replicas"},
        {{"-h", home, "--replicas", "x@h:1", "--replica-id", "1"}, "\"x@h:1\": not ID@HOST:PORT"},
        {{"-h", home, "--replicas", "1@10.0.0.1:1,1@10.0.0.2:2", "--replica-id", "1"},
         "member 1 given twice"},
        {{"--replicas", one, "--replica-id", "1"}, "--replicas needs at least one home"},
        {{"-h", home, "--replicas", one, "--replica-id", "1", "--etcd", "http://127.0.0.1:9",
          "--standby"},
         "--standby does not go with --replicas"},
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
