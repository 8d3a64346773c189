// Crash cycles through the real server. Clients commit synced transactions
// that span two databases, with nested children (puts, deletes, cursor
// writes; some children aborted, some whole transactions aborted), and
// record every commit the server acknowledged. The server is killed with
// SIGKILL at a random moment and started again, which recovers the home;
// then every acknowledged commit must be there whole, nothing of an aborted
// transaction or child may be, and the one commit in flight at the
// kill is there whole or not at all (its reply may have been lost after it
// became durable; each transaction writes its client's marker, which tells).
// Also killed: the server in the middle of a database's remove, rename and
// truncating open, and during the start-up that first opens a new home.
//
// VDB_CRASH_CYCLES sets the number of commit cycles (3), VDB_CRASH_SEED the
// seed (the time); a failure prints the seed.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::TempDir;
using vdb_test::TestServer;
using Items = std::map<std::string, std::string>;

constexpr uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
constexpr int kClients = 4;
constexpr int kKeysPerClient = 24;

unsigned env_number(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

void sleep_us(unsigned us) {
    struct timespec ts = {static_cast<time_t>(us / 1000000),
                          static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// One environment and its open databases on a connection of its own.
struct session {
    vdb::Connection conn;
    vdb::Env env;
    std::map<std::string, vdb::Db> dbs;

    // 0, or the first failing status.
    int open(const std::vector<std::string> &names, uint32_t db_flags = VDB_CREATE) {
        int ret = conn.connect();
        if (ret == 0) ret = vdb::Env::create(&conn, 0, &env);
        if (ret == 0) ret = env.open("h", kOpenFlags, 0);
        for (const std::string &name : names) {
            if (ret != 0) break;
            ret = vdb::Db::create(env, 0, &dbs[name]);
            if (ret == 0) ret = dbs[name].open(name, "", VDB_BTREE, db_flags, 0);
        }
        return ret;
    }
};

// Every record of an open database, by a cursor walk; VDB_NOTFOUND ends it.
int db_items(vdb::Db &db, Items *out) {
    vdb::Cursor c;
    int ret = db.cursor(nullptr, 0, &c);
    for (uint32_t op = VDB_FIRST; ret == 0; op = VDB_NEXT) {
        std::string k, d;
        ret = c.get("", "", op, &k, &d);
        if (ret == 0) (*out)[k] = d;
    }
    c.close();
    return ret == VDB_NOTFOUND ? 0 : ret;
}

// The writes of one transaction, key by key: a value, or none for a delete.
using Delta = std::map<std::string, std::optional<std::string>>;

void delta_apply(const Delta &d, Items *items) {
    for (const auto &[k, v] : d) {
        if (v.has_value())
            (*items)[k] = *v;
        else
            items->erase(k);
    }
}

// A client's keys in one database and what the server acknowledged.
struct client_model {
    int id = 0;
    Items a, b;  // acknowledged state of this client's keys
    std::optional<Delta> flight_a, flight_b;
    uint64_t flight_seq = 0;  // the in-flight commit's marker value
    uint64_t next_seq = 1;
    int acked = 0, aborted = 0;
    std::string failure;  // a status that no kill explains

    std::string key(int n) const { return "c" + std::to_string(id) + "-k" + std::to_string(n); }
    std::string marker() const { return "c" + std::to_string(id) + "-marker"; }
    std::string junk() const { return "c" + std::to_string(id) + "-junk"; }
};

// One transaction of a client; false when the connection failed (the kill)
// or a status came back that no kill explains (noted in m->failure).
bool client_transaction(session &s, client_model *m, std::mt19937 &rng) {
    auto fail = [&](const char *what, int ret) {
        if (ret != VDB_CLIENT_RPC_ERROR)
            m->failure = std::string(what) + ": status " + std::to_string(ret);
        return false;
    };
    vdb::Db &A = s.dbs["a.db"], &B = s.dbs["b.db"];
    uint64_t seq = m->next_seq++;
    std::string value = "s" + std::to_string(seq);
    Delta da, db;
    vdb::Txn t, child;
    int ret = vdb::Txn::begin(s.env, nullptr, 0, &t);
    if (ret != 0) return fail("begin", ret);

    // A child of puts and a delete in the first database.
    if ((ret = vdb::Txn::begin(s.env, &t, 0, &child)) != 0) return fail("child begin", ret);
    std::string put_key = m->key(rng() % kKeysPerClient), del_key = m->key(rng() % kKeysPerClient);
    if ((ret = A.put(&child, put_key, value, 0)) != 0) return fail("put", ret);
    da[put_key] = value;
    ret = A.del(&child, del_key, 0);
    if (ret != 0 && ret != VDB_NOTFOUND) return fail("del", ret);
    da[del_key] = std::nullopt;
    if ((ret = child.commit(0)) != 0) return fail("child commit", ret);

    // A child of cursor writes in the second database.
    if ((ret = vdb::Txn::begin(s.env, &t, 0, &child)) != 0) return fail("child begin", ret);
    vdb::Cursor c;
    if ((ret = B.cursor(&child, 0, &c)) != 0) return fail("cursor", ret);
    std::string cput = m->key(rng() % kKeysPerClient), cdel = m->key(rng() % kKeysPerClient);
    if ((ret = c.put(cput, value, VDB_KEYFIRST)) != 0) return fail("cursor put", ret);
    db[cput] = value;
    ret = c.get(cdel, "", VDB_SET, nullptr, nullptr);
    if (ret == 0) {
        if ((ret = c.del(0)) != 0) return fail("cursor del", ret);
        db[cdel] = std::nullopt;
    } else if (ret != VDB_NOTFOUND) {
        return fail("cursor get", ret);
    }
    if ((ret = c.close()) != 0) return fail("cursor close", ret);
    if ((ret = child.commit(0)) != 0) return fail("child commit", ret);

    // From time to time a child whose writes are undone.
    if (rng() % 3 == 0) {
        if ((ret = vdb::Txn::begin(s.env, &t, 0, &child)) != 0) return fail("child begin", ret);
        if ((ret = A.put(&child, m->junk(), value, 0)) != 0) return fail("junk put", ret);
        if ((ret = child.abort()) != 0) return fail("child abort", ret);
    }

    if ((ret = A.put(&t, m->marker(), std::to_string(seq), 0)) != 0) return fail("marker", ret);
    da[m->marker()] = std::to_string(seq);
    if (rng() % 6 == 0) {
        if ((ret = t.abort()) != 0) return fail("abort", ret);
        m->aborted++;
        return true;
    }
    m->flight_a = da;
    m->flight_b = db;
    m->flight_seq = seq;
    if ((ret = t.commit(VDB_TXN_SYNC)) != 0) return fail("commit", ret);
    delta_apply(da, &m->a);
    delta_apply(db, &m->b);
    m->flight_a.reset();
    m->flight_b.reset();
    m->acked++;
    return true;
}

// The records of one client in items (its keys start with "cN-").
Items client_items(const Items &items, int id) {
    std::string prefix = "c" + std::to_string(id) + "-";
    Items out;
    for (auto it = items.lower_bound(prefix); it != items.end() && it->first.rfind(prefix, 0) == 0;
         ++it)
        out.insert(*it);
    return out;
}

class CrashCycles : public testing::Test {
  protected:
    void SetUp() override {
        seed_ = env_number("VDB_CRASH_SEED", static_cast<unsigned>(time(nullptr)));
        rng_.seed(seed_);
        RecordProperty("seed", std::to_string(seed_));
        printf("seed %u (VDB_CRASH_SEED)\n", seed_);
    }

    // A fresh home named h in a new directory.
    void new_home() {
        dir_ = std::make_unique<TempDir>();
        home_ = dir_->file("h");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    }

    void start() { ASSERT_EQ(server_.start({"-h", home_}), TestServer::kReady) << server_.err(); }

    // Kills the server after delay_us, from another thread, while body runs.
    template <typename Body>
    void kill_during(unsigned delay_us, Body body) {
        std::thread killer([&] {
            sleep_us(delay_us);
            server_.stop();
        });
        body();
        killer.join();
    }

    unsigned seed_ = 0;
    std::mt19937 rng_;
    std::unique_ptr<TempDir> dir_;
    std::string home_;
    TestServer server_;
};

TEST_F(CrashCycles, AcknowledgedCommitsSurviveKillsWholeAndNothingElseDoes) {
    unsigned cycles = env_number("VDB_CRASH_CYCLES", 3);
    new_home();
    std::vector<client_model> models(kClients);
    for (int i = 0; i < kClients; ++i) models[i].id = i;
    int acked = 0, aborted = 0, landed_in_flight = 0, lost_in_flight = 0;
    for (unsigned cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed_));
        start();
        std::vector<std::unique_ptr<session>> sessions;
        for (int i = 0; i < kClients; ++i) {
            sessions.push_back(std::make_unique<session>());
            ASSERT_EQ(sessions.back()->open({"a.db", "b.db"}), 0);
        }
        unsigned delay_us = 20000 + rng_() % 300000;
        kill_during(delay_us, [&] {
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i) {
                unsigned client_seed = rng_();
                clients.emplace_back([&, i, client_seed] {
                    std::mt19937 rng(client_seed);
                    while (client_transaction(*sessions[i], &models[i], rng)) {
                    }
                });
            }
            for (std::thread &t : clients) t.join();
        });
        for (client_model &m : models) ASSERT_EQ(m.failure, "") << "client " << m.id;
        sessions.clear();

        // Recovery, then the check against the acknowledged commits.
        start();
        Items a, b;
        {
            session check;
            ASSERT_EQ(check.open({"a.db", "b.db"}), 0);
            ASSERT_EQ(db_items(check.dbs["a.db"], &a), 0);
            ASSERT_EQ(db_items(check.dbs["b.db"], &b), 0);
        }
        for (client_model &m : models) {
            SCOPED_TRACE("client " + std::to_string(m.id));
            Items got_a = client_items(a, m.id), got_b = client_items(b, m.id);
            if (m.flight_a.has_value()) {
                auto marker = got_a.find(m.marker());
                if (marker != got_a.end() && marker->second == std::to_string(m.flight_seq)) {
                    delta_apply(*m.flight_a, &m.a);
                    delta_apply(*m.flight_b, &m.b);
                    landed_in_flight++;
                } else {
                    lost_in_flight++;
                }
                m.flight_a.reset();
                m.flight_b.reset();
            }
            EXPECT_EQ(got_a, m.a);
            EXPECT_EQ(got_b, m.b);
            EXPECT_EQ(got_a.count(m.junk()), 0u) << "an aborted child's write";
            acked += m.acked;
            aborted += m.aborted;
            m.acked = m.aborted = 0;
        }
        if (HasFailure()) return;
        server_.stop();
    }
    printf(
        "%u cycles: %d commits acknowledged, %d aborted; in flight at the kill: %d landed whole, "
        "%d not at all\n",
        cycles, acked, aborted, landed_in_flight, lost_in_flight);
}

// A database's remove, rename or truncating open, killed at a random moment:
// after recovery the database is unchanged or as the call leaves it, whole,
// and as the call leaves it when the call has been answered; its neighbour in
// the home is untouched either way.
TEST_F(CrashCycles, MaintenanceKilledMidwayIsAllOrNothing) {
    enum op { kRemove, kRename, kTruncate };
    struct row {
        const char *name;
        op what;
    };
    const int kRecords = 300;
    Items full;
    for (int i = 0; i < kRecords; ++i) full["key" + std::to_string(i)] = std::string(100, 'v');
    unsigned rounds = env_number("VDB_CRASH_CYCLES", 3);
    for (const row &r :
         {row{"remove", kRemove}, row{"rename", kRename}, row{"truncate", kTruncate}}) {
        int as_before = 0, as_left = 0, answered_calls = 0;
        for (unsigned round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(r.name) + " round " + std::to_string(round) + ", seed " +
                         std::to_string(seed_));
            new_home();
            start();
            {
                session s;
                ASSERT_EQ(s.open({"victim.db", "other.db"}), 0);
                for (const auto &[k, v] : full) {
                    ASSERT_EQ(s.dbs["victim.db"].put(nullptr, k, v, 0), 0);
                    ASSERT_EQ(s.dbs["other.db"].put(nullptr, k, v, 0), 0);
                }
            }
            session s;
            ASSERT_EQ(s.open({}), 0);
            vdb::Db db;
            ASSERT_EQ(vdb::Db::create(s.env, 0, &db), 0);
            int answered = VDB_CLIENT_RPC_ERROR;
            // At a moment from ahead of the call's arrival at the server to after its answer.
            kill_during(rng_() % 1200, [&] {
                if (r.what == kRemove) answered = db.remove("victim.db", "", 0);
                if (r.what == kRename) answered = db.rename("victim.db", "", "renamed.db", 0);
                if (r.what == kTruncate)
                    answered = db.open("victim.db", "", VDB_BTREE, VDB_TRUNCATE, 0);
            });
            ASSERT_TRUE(answered == 0 || answered == VDB_CLIENT_RPC_ERROR) << "status " << answered;
            db.release();
            s.env.release();

            start();
            session check;
            ASSERT_EQ(check.open({"other.db"}), 0);
            Items other;
            ASSERT_EQ(db_items(check.dbs["other.db"], &other), 0);
            EXPECT_EQ(other, full) << "the neighbour";
            // What each name holds after recovery; absent when it will not open.
            auto holds = [&](const char *name) -> std::optional<Items> {
                vdb::Db d;
                if (vdb::Db::create(check.env, 0, &d) != 0) return std::nullopt;
                if (d.open(name, "", VDB_BTREE, 0, 0) != 0) return std::nullopt;
                Items items;
                EXPECT_EQ(db_items(d, &items), 0);
                return items;
            };
            std::optional<Items> victim = holds("victim.db");
            bool done = false;
            if (r.what == kRemove) {
                done = !victim.has_value();
                EXPECT_TRUE(done || victim == full);
            } else if (r.what == kRename) {
                std::optional<Items> renamed = holds("renamed.db");
                done = renamed.has_value();
                EXPECT_NE(victim.has_value(), renamed.has_value()) << "exactly one name holds it";
                EXPECT_EQ(done ? renamed : victim, full);
            } else {
                ASSERT_TRUE(victim.has_value());
                done = victim->empty();
                EXPECT_TRUE(done || victim == full) << victim->size() << " records left";
            }
            EXPECT_TRUE(answered != 0 || done) << "an answered call undone";
            (done ? as_left : as_before)++;
            answered_calls += answered == 0;
            server_.stop();
            if (HasFailure()) return;
        }
        printf("%s killed %u times: %d found as before, %d as the call leaves it (%d answered)\n",
               r.name, rounds, as_before, as_left, answered_calls);
    }
}

// The server killed during the start-up that first opens a new home (its
// recovery makes the store): the next start must come up and serve the
// home as a new one.
TEST_F(CrashCycles, KilledDuringAHomesFirstOpenStartsAgain) {
    unsigned rounds = env_number("VDB_CRASH_CYCLES", 3) * 2;
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed_));
        new_home();
        // Waiting 0 to 60 ms for readiness leaves the process at some point
        // of its start-up, or serving already; either way it is killed.
        server_.start({"-h", home_}, "", rng_() % 60);
        server_.stop();
        start();
        session s;
        ASSERT_EQ(s.open({"fresh.db"}), 0);
        std::string data;
        ASSERT_EQ(s.dbs["fresh.db"].put(nullptr, "k", "v", 0), 0);
        ASSERT_EQ(s.dbs["fresh.db"].get(nullptr, "k", "", 0, nullptr, &data), 0);
        EXPECT_EQ(data, "v");
        server_.stop();
    }
}

}  // namespace
