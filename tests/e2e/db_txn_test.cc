// Databases and transactions through the client library against a running
// server: the life cycle of each access method, names that try to leave the
// home, databases ended with their environment, nested transactions, and
// what commits and aborts leave behind across a restart.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db_server.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::TempDir;
using vdb_test::TestServer;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class DbTxnTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.file("h1");
        mkdir(home_.c_str(), 0755);
        start();
    }

    void start() {
        ASSERT_EQ(server_.start({"-h", home_}), TestServer::kReady) << server_.err();
        ASSERT_EQ(conn_.connect(), 0);
    }

    // An environment of conn opened in the home.
    vdb::Env env_on(vdb::Connection *conn) {
        vdb::Env env;
        EXPECT_EQ(vdb::Env::create(conn, 0, &env), 0);
        EXPECT_EQ(env.open("h1", kOpenFlags, 0), 0);
        return env;
    }

    // A database of env opened (created when missing) as name.
    vdb::Db db_on(const vdb::Env &env, const std::string &name, int type = VDB_BTREE) {
        vdb::Db db;
        EXPECT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.open(name, "", type, VDB_CREATE, 0), 0);
        return db;
    }

    TempDir dir_;
    std::string home_;
    TestServer server_;
    vdb::Connection conn_;
};

// Each access method: configured ahead of open, opened with its type and flag
// word in the reply, written, synced, asked for statistics (a list whose
// length depends on the type, each value four bytes in this host's order,
// the counts those of the puts), closed, renamed and removed.
TEST_F(DbTxnTest, EachTypeThroughItsLifeCycle) {
    using setter = int (vdb::Db::*)(uint32_t);
    struct setting {
        setter set;
        uint32_t value;
    };
    struct row {
        const char *name;
        int type;
        uint32_t set_flags;
        std::vector<setting> settings;
        size_t values;
        size_t pagesize_at;  // where the page size lies in the record
        size_t nkeys_at;     // where the key count lies; the item count follows
        uint32_t nkeys;      // after the four puts below
        int swapped;         // the byte-swapped answer for the row's lorder
    };
    // The byte orders as lorder names them: this host's and the other one.
    const uint32_t host = htonl(1) == 1 ? 4321 : 1234;
    const uint32_t foreign = host == 1234 ? 4321 : 1234;
    const row rows[] = {
        {"bt.db",
         VDB_BTREE,
         VDB_DUP,
         {{&vdb::Db::bt_minkey, 4}, {&vdb::Db::bt_maxkey, 10}, {&vdb::Db::lorder, 0}},
         20,
         3,
         1,
         3,
         0},
        {"h.db",
         VDB_HASH,
         VDB_DUPSORT,
         {{&vdb::Db::h_ffactor, 10}, {&vdb::Db::h_nelem, 100}, {&vdb::Db::lorder, foreign}},
         17,
         5,
         3,
         3,
         1},
        {"re.db",
         VDB_RECNO,
         VDB_RENUMBER,
         {{&vdb::Db::re_delim, '\n'}, {&vdb::Db::lorder, host}},
         20,
         3,
         1,
         4,
         0},
        {"q.db",
         VDB_QUEUE,
         0,
         {{&vdb::Db::re_len, 16}, {&vdb::Db::re_pad, ' '}, {&vdb::Db::extentsize, 8}},
         12,
         5,
         3,
         4,
         0},
    };
    vdb::Env env = env_on(&conn_);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vdb::Db db;
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.pagesize(1024), 0);
        EXPECT_EQ(db.set_flags(r.set_flags), 0);
        EXPECT_EQ(db.bt_minkey(1), EINVAL);  // the library's own check
        for (const setting &s : r.settings) EXPECT_EQ((db.*s.set)(s.value), 0);
        int type = 0;
        uint32_t handle_flags = 0xdead;
        ASSERT_EQ(db.open(r.name, "", r.type, VDB_CREATE, 0, &type, &handle_flags), 0);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(handle_flags, r.set_flags);
        // Settings belong ahead of open, and the library refuses them after it.
        EXPECT_EQ(db.pagesize(4096), EINVAL);
        EXPECT_EQ(db.sync(0), 0);
        int swapped = -1;
        EXPECT_EQ(db.swapped(&swapped), 0);
        EXPECT_EQ(swapped, r.swapped);
        // Four items: keyed types get a second item under "a" (a duplicate),
        // numbered ones four records.
        bool numbered = r.type == VDB_RECNO || r.type == VDB_QUEUE;
        const char *keys[] = {"a", "b", "c", "a"};
        for (int i = 0; i < 4; ++i) {
            std::string data = "data " + std::to_string(i);
            EXPECT_EQ(numbered ? db.put(nullptr, "", data, VDB_APPEND)
                               : db.put(nullptr, keys[i], data, 0),
                      0);
        }
        std::vector<uint32_t> values;
        ASSERT_EQ(db.stat(0, &values), 0);
        ASSERT_EQ(values.size(), r.values);
        EXPECT_EQ(values[r.pagesize_at], 1024u);
        EXPECT_EQ(values[r.nkeys_at], r.nkeys);
        EXPECT_EQ(values[r.nkeys_at + 1], 4u);
        EXPECT_EQ(db.close(0), 0);

        std::string renamed = std::string("new-") + r.name;
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.rename(r.name, "", renamed, 0), 0);
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.open(r.name, "", r.type, 0, 0), ENOENT);
        EXPECT_EQ(db.open(renamed, "", VDB_UNKNOWN, 0, 0, &type), 0);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(db.close(0), 0);
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.remove(renamed, "", 0), 0);
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.open(renamed, "", r.type, 0, 0), ENOENT);
    }
}

// Close, remove and rename end the handle whatever the library answers: a
// failed remove leaves an ID that names nothing.
TEST_F(DbTxnTest, EndingCallsEndTheIdWhateverTheAnswer) {
    vdb::Env env = env_on(&conn_);
    struct row {
        const char *what;
        int (*end)(vdb::Db *);
        int want;
    };
    const row rows[] = {
        {"close", [](vdb::Db *db) { return db->close(0); }, 0},
        {"remove of a missing file", [](vdb::Db *db) { return db->remove("none.db", "", 0); },
         ENOENT},
        {"rename of a missing file",
         [](vdb::Db *db) { return db->rename("none.db", "", "x.db", 0); }, ENOENT},
        {"close with bad flags", [](vdb::Db *db) { return db->close(0x40000000u); }, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vdb::Db db;
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        int id = db.id();
        EXPECT_EQ(r.end(&db), r.want);
        vdb::Db gone = vdb::Db::adopt(&conn_, id);
        EXPECT_EQ(gone.sync(0), DB_SRV_BAD_ID);
        EXPECT_EQ(gone.close(0), DB_SRV_BAD_ID);
    }
}

// Names go to the library as they are, and it keeps them inside the home:
// neither a relative escape nor an absolute path creates anything outside.
TEST_F(DbTxnTest, NamesCannotLeaveTheHome) {
    vdb::Env env = env_on(&conn_);
    std::string outside = dir_.file("escaped.db");
    for (const std::string &name :
         {std::string("../escaped.db"), outside, std::string("sub/../../escaped.db")}) {
        SCOPED_TRACE(name);
        vdb::Db db;
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.open(name, "", VDB_BTREE, VDB_CREATE, 0), EINVAL);
        EXPECT_FALSE(exists(outside));
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        EXPECT_EQ(db.rename("ok.db", "", name, 0), EINVAL);
        EXPECT_FALSE(exists(outside));
    }
}

// Closing an environment ends its databases and its transactions: their
// IDs name nothing after, and what the open transaction wrote is undone.
TEST_F(DbTxnTest, ClosingTheEnvironmentEndsWhatLivesInIt) {
    vdb::Env env = env_on(&conn_);
    vdb::Db open_db = db_on(env, "a.db");
    vdb::Db unopened;
    ASSERT_EQ(vdb::Db::create(env, 0, &unopened), 0);
    vdb::Txn txn;
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(open_db.put(&txn, "written", "x", 0), 0);
    EXPECT_EQ(env.close(0), 0);
    for (vdb::Db *db : {&open_db, &unopened}) {
        EXPECT_EQ(db->sync(0), DB_SRV_BAD_ID);
        EXPECT_EQ(db->pagesize(1024), DB_SRV_BAD_ID);
        std::vector<uint32_t> values;
        EXPECT_EQ(db->stat(0, &values), DB_SRV_BAD_ID);
        db->release();
    }
    int txn_id = txn.release();
    vdb::Txn gone = vdb::Txn::adopt(&conn_, txn_id);
    EXPECT_EQ(gone.commit(0), DB_SRV_BAD_ID);

    vdb::Env again = env_on(&conn_);
    vdb::Db db = db_on(again, "a.db");
    EXPECT_EQ(db.get(nullptr, "written", "", 0, nullptr, nullptr), VDB_NOTFOUND);
}

// A nest three deep, each level writing its own key, ended at one level
// while the levels below are still open: the IDs below go with it, and what
// the nest wrote is kept or undone as that level's end says.
TEST_F(DbTxnTest, EndingALevelEndsTheLevelsBelow) {
    vdb::Env env = env_on(&conn_);
    vdb::Db db = db_on(env, "nest.db");
    struct row {
        const char *what;
        int level;  // 0: the top, 1: the middle
        bool commit;
        bool kept[3];  // top, middle, bottom written key present at the end
    };
    const row rows[] = {
        {"commit the top", 0, true, {true, true, true}},
        {"abort the top", 0, false, {false, false, false}},
        {"abort the middle, commit the top", 1, false, {true, false, false}},
        {"commit the middle, commit the top", 1, true, {true, true, true}},
    };
    int round = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vdb::Txn level[3];
        std::string keys[3];
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(vdb::Txn::begin(env, i == 0 ? nullptr : &level[i - 1], 0, &level[i]), 0);
            keys[i] = std::to_string(round) + "-" + std::to_string(i);
            ASSERT_EQ(db.put(&level[i], keys[i], "x", 0), 0);
        }
        round++;
        std::vector<int> below;
        for (int i = r.level + 1; i < 3; ++i) below.push_back(level[i].id());
        EXPECT_EQ(r.commit ? level[r.level].commit(0) : level[r.level].abort(), 0);
        for (int id : below) {
            vdb::Txn gone = vdb::Txn::adopt(&conn_, id);
            EXPECT_EQ(gone.commit(0), DB_SRV_BAD_ID);
        }
        for (int i = r.level + 1; i < 3; ++i) level[i].release();
        if (r.level > 0) {
            EXPECT_EQ(level[0].commit(0), 0);
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(db.get(nullptr, keys[i], "", 0, nullptr, nullptr),
                      r.kept[i] ? 0 : VDB_NOTFOUND);
        }
    }
}

// Commit keeps, abort undoes, and a server killed with SIGKILL and started
// again (recovery at start-up) has every committed transaction and nothing
// of the one still open.
TEST_F(DbTxnTest, CommittedSurvivesAKillAndNothingElse) {
    {
        vdb::Env env = env_on(&conn_);
        vdb::Db db = db_on(env, "t.db");
        vdb::Txn kept, undone, open_one;
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &kept), 0);
        ASSERT_EQ(db.put(&kept, "kept", "1", 0), 0);
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &undone), 0);
        ASSERT_EQ(db.put(&undone, "undone", "2", 0), 0);
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &open_one), 0);
        ASSERT_EQ(db.put(&open_one, "open", "3", 0), 0);
        // A nested commit merges into a parent that then commits.
        vdb::Txn child;
        ASSERT_EQ(vdb::Txn::begin(env, &kept, 0, &child), 0);
        ASSERT_EQ(db.put(&child, "child", "4", 0), 0);
        ASSERT_EQ(child.commit(0), 0);
        ASSERT_EQ(kept.commit(0), 0);
        ASSERT_EQ(undone.abort(), 0);
        std::string data;
        EXPECT_EQ(db.get(nullptr, "kept", "", 0, nullptr, &data), 0);
        EXPECT_EQ(db.get(nullptr, "undone", "", 0, nullptr, &data), VDB_NOTFOUND);
        server_.stop();  // SIGKILL, with open_one still open
        open_one.release();
        db.release();
        env.release();
    }
    start();
    vdb::Env env = env_on(&conn_);
    vdb::Db db;
    ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
    ASSERT_EQ(db.open("t.db", "", VDB_BTREE, 0, 0), 0);
    struct row {
        const char *key;
        int want;
    };
    for (const row &r : {row{"kept", 0}, row{"child", 0}, row{"undone", VDB_NOTFOUND},
                         row{"open", VDB_NOTFOUND}}) {
        SCOPED_TRACE(r.key);
        std::string data;
        EXPECT_EQ(db.get(nullptr, r.key, "", 0, nullptr, &data), r.want);
    }
}

// Two clients write one key in two transactions: the second is refused at
// once with VDB_LOCK_DEADLOCK instead of waiting (one thread serves every
// client), and a third client is served meanwhile. Once the first commits,
// the second client's environment on the same home sees its data.
TEST_F(DbTxnTest, ConflictingWriterIsRefusedAtOnce) {
    vdb::Connection second, third;
    ASSERT_EQ(second.connect(), 0);
    ASSERT_EQ(third.connect(), 0);
    vdb::Env env_a = env_on(&conn_);
    vdb::Env env_b = env_on(&second);
    vdb::Env env_c = env_on(&third);
    vdb::Db db_a = db_on(env_a, "shared.db");
    vdb::Db db_b = db_on(env_b, "shared.db");
    vdb::Db db_c = db_on(env_c, "other.db");
    vdb::Txn ta, tb;
    ASSERT_EQ(vdb::Txn::begin(env_a, nullptr, 0, &ta), 0);
    ASSERT_EQ(vdb::Txn::begin(env_b, nullptr, 0, &tb), 0);
    ASSERT_EQ(db_a.put(&ta, "key", "from a", 0), 0);
    EXPECT_EQ(db_b.put(&tb, "key", "from b", 0), VDB_LOCK_DEADLOCK);
    EXPECT_EQ(db_c.put(nullptr, "free", "c", 0), 0);
    EXPECT_EQ(db_b.put(&tb, "another", "b", 0), 0);  // other keys stay writable
    EXPECT_EQ(tb.abort(), 0);
    EXPECT_EQ(ta.commit(0), 0);
    std::string data;
    EXPECT_EQ(db_b.get(nullptr, "key", "", 0, nullptr, &data), 0);
    EXPECT_EQ(data, "from a");
    EXPECT_EQ(db_b.get(nullptr, "another", "", 0, nullptr, &data), VDB_NOTFOUND);
}

}  // namespace
