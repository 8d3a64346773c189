// Records, cursors and joins through the client library against a running
// server: put, get and del on each access method, appends, partial items,
// empty items, key ranges, cursor walks and positioning, duplicates,
// record-number inserts, cursors that live and idle with their transaction,
// joins over secondary databases, and large items byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <set>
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

std::string recno(uint32_t n) {
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

class RecordsTest : public testing::Test {
  protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> args) {
        home_ = dir_.file("h1");
        mkdir(home_.c_str(), 0755);
        args.push_back("-h");
        args.push_back(home_);
        ASSERT_EQ(server_.start(args), TestServer::kReady) << server_.err();
        ASSERT_EQ(conn_.connect(), 0);
        ASSERT_EQ(vdb::Env::create(&conn_, 0, &env_), 0);
        ASSERT_EQ(env_.open("h1", kOpenFlags, 0), 0);
    }

    // A database opened (created) as name, of type, with set_flags and re_len.
    vdb::Db db(const std::string &name, int type = VDB_BTREE, uint32_t set_flags = 0,
               uint32_t re_len = 0) {
        vdb::Db d;
        EXPECT_EQ(vdb::Db::create(env_, 0, &d), 0);
        if (set_flags != 0) {
            EXPECT_EQ(d.set_flags(set_flags), 0);
        }
        if (re_len != 0) {
            EXPECT_EQ(d.re_len(re_len), 0);
        }
        EXPECT_EQ(d.open(name, "", type, VDB_CREATE, 0), 0);
        return d;
    }

    TempDir dir_;
    std::string home_;
    TestServer server_;
    vdb::Connection conn_;
    vdb::Env env_;
};

// Each access method stores, returns and deletes a record; a get returns
// the key it is asked for as well as the data.
TEST_F(RecordsTest, PutGetDelOnEachType) {
    struct row {
        const char *name;
        int type;
        uint32_t re_len;
        std::string key;
    };
    const row rows[] = {
        {"btree", VDB_BTREE, 0, "apple"},
        {"hash", VDB_HASH, 0, "apple"},
        {"recno", VDB_RECNO, 0, recno(1)},
        {"queue", VDB_QUEUE, 5, recno(1)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vdb::Db d = db(r.name, r.type, 0, r.re_len);
        ASSERT_EQ(d.put(nullptr, r.key, "fruit", 0), 0);
        std::string key, data;
        ASSERT_EQ(d.get(nullptr, r.key, "", 0, &key, &data), 0);
        EXPECT_EQ(key, r.key);
        EXPECT_EQ(data, "fruit");
        EXPECT_EQ(d.del(nullptr, r.key, 0), 0);
        // A record number stays given out: a hole, not a missing key.
        int gone = r.type == VDB_RECNO || r.type == VDB_QUEUE ? VDB_KEYEMPTY : VDB_NOTFOUND;
        EXPECT_EQ(d.get(nullptr, r.key, "", 0, &key, &data), gone);
        EXPECT_EQ(d.del(nullptr, r.key, 0), gone);
    }
}

// A failing get right after a successful one carries empty byte fields, not
// the earlier reply's; a transaction ID that names nothing is refused
// without the library seeing the call.
TEST_F(RecordsTest, FailingGetAfterASuccessfulOneIsEmpty) {
    vdb::Db d = db("b");
    ASSERT_EQ(d.put(nullptr, "k", "v", 0), 0);
    __db_get_msg m = {};
    std::string key = "k";
    m.db_id = d.id();
    m.key_bytes = {1, &key[0]};
    vdb::Reply<DBPROC_DB_GET> r;
    ASSERT_EQ(conn_.call<DBPROC_DB_GET>(m, &r), RPC_SUCCESS);
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(r->data_bytes.data_bytes_len, 1u);
    for (int32_t txn : {0, 123456}) {
        SCOPED_TRACE(txn);
        m.txn_id = txn;
        m.db_id = txn == 0 ? d.id() + 1000 : d.id();
        ASSERT_EQ(conn_.call<DBPROC_DB_GET>(m, &r), RPC_SUCCESS);
        EXPECT_EQ(r->status, DB_SRV_BAD_ID);
        EXPECT_EQ(r->key_bytes.key_bytes_len, 0u);
        EXPECT_EQ(r->data_bytes.data_bytes_len, 0u);
    }
    vdb::Txn none = vdb::Txn::adopt(&conn_, 123456);
    EXPECT_EQ(d.put(&none, "k", "w", 0), DB_SRV_BAD_ID);
    EXPECT_EQ(d.del(&none, "k", 0), DB_SRV_BAD_ID);
    vdb::KeyRange range;
    EXPECT_EQ(d.key_range(&none, "k", 0, &range), DB_SRV_BAD_ID);
    none.release();
    std::string data;
    ASSERT_EQ(d.get(nullptr, "k", "", 0, nullptr, &data), 0);
    EXPECT_EQ(data, "v");  // the refused put reached nothing
}

// An append takes the next record number and returns it; any other put
// returns no key.
TEST_F(RecordsTest, AppendReturnsTheNewRecordNumber) {
    for (int type : {VDB_RECNO, VDB_QUEUE}) {
        SCOPED_TRACE(type);
        vdb::Db d = db(type == VDB_RECNO ? "r" : "q", type, 0, type == VDB_QUEUE ? 4 : 0);
        for (uint32_t n = 1; n <= 3; ++n) {
            std::string key = "unset";
            ASSERT_EQ(d.put(nullptr, "", "item", VDB_APPEND, &key), 0);
            EXPECT_EQ(key, recno(n));
        }
        std::string key = "unset";
        ASSERT_EQ(d.put(nullptr, recno(2), "ITEM", 0, &key), 0);
        EXPECT_EQ(key, "");
    }
}

TEST_F(RecordsTest, PartialGetAndPut) {
    vdb::Db d = db("b");
    ASSERT_EQ(d.put(nullptr, "k", "0123456789", 0), 0);
    std::string data;
    ASSERT_EQ(d.get(nullptr, "k", "", 0, nullptr, &data, vdb::Item(), vdb::partial(2, 3)), 0);
    EXPECT_EQ(data, "234");
    ASSERT_EQ(d.put(nullptr, "k", "abcde", 0, nullptr, vdb::Item(), vdb::partial(8, 2)), 0);
    ASSERT_EQ(d.get(nullptr, "k", "", 0, nullptr, &data), 0);
    EXPECT_EQ(data, "01234567abcde");
    // Past the end: the item grows, zero-filled.
    ASSERT_EQ(d.put(nullptr, "z", "x", 0, nullptr, vdb::Item(), vdb::partial(2, 0)), 0);
    ASSERT_EQ(d.get(nullptr, "z", "", 0, nullptr, &data), 0);
    EXPECT_EQ(data, std::string("\0\0x", 3));
}

// Empty keys and data where the type allows them; a record-number database
// refuses a key that holds no number.
TEST_F(RecordsTest, EmptyItems) {
    vdb::Db b = db("b");
    ASSERT_EQ(b.put(nullptr, "", "", 0), 0);
    std::string key = "x", data = "x";
    ASSERT_EQ(b.get(nullptr, "", "", 0, &key, &data), 0);
    EXPECT_EQ(key, "");
    EXPECT_EQ(data, "");
    vdb::Db r = db("r", VDB_RECNO);
    ASSERT_EQ(r.put(nullptr, recno(1), "", 0), 0);
    ASSERT_EQ(r.get(nullptr, recno(1), "", 0, nullptr, &data), 0);
    EXPECT_EQ(data, "");
    EXPECT_EQ(r.put(nullptr, "", "x", 0), EINVAL);
    EXPECT_EQ(r.get(nullptr, "", "", 0, nullptr, &data), EINVAL);
}

// Key range on 1,000 keys against the exact fractions.
TEST_F(RecordsTest, KeyRangeOnAThousandKeys) {
    vdb::Db d = db("b");
    char key[8];
    for (int i = 0; i < 1000; ++i) {
        snprintf(key, sizeof key, "%04d", i);
        ASSERT_EQ(d.put(nullptr, key, "v", 0), 0);
    }
    for (int i : {0, 250, 500, 999}) {
        SCOPED_TRACE(i);
        snprintf(key, sizeof key, "%04d", i);
        vdb::KeyRange range;
        ASSERT_EQ(d.key_range(nullptr, key, 0, &range), 0);
        EXPECT_NEAR(range.below, i / 1000.0, 0.05);
        EXPECT_NEAR(range.at, 1 / 1000.0, 0.05);
        EXPECT_NEAR(range.above, (999 - i) / 1000.0, 0.05);
    }
    vdb::KeyRange absent;
    ASSERT_EQ(d.key_range(nullptr, "0500a", 0, &absent), 0);
    EXPECT_EQ(absent.at, 0);
    vdb::Db h = db("h", VDB_HASH);
    EXPECT_EQ(h.key_range(nullptr, "k", 0, &absent), EINVAL);
}

// A full walk in both directions, then positioning by key, by range and by
// pair; a closed cursor's ID names nothing.
TEST_F(RecordsTest, CursorWalksAndPositions) {
    vdb::Db d = db("b");
    std::map<std::string, std::string> model;
    for (const char *k : {"b", "d", "f", "h"}) {
        model[k] = std::string(k) + "-data";
        ASSERT_EQ(d.put(nullptr, k, model[k], 0), 0);
    }
    vdb::Cursor c;
    ASSERT_EQ(d.cursor(nullptr, 0, &c), 0);
    std::string key, data;
    std::vector<std::string> forward, backward;
    for (uint32_t op = VDB_FIRST; c.get("", "", op, &key, &data) == 0; op = VDB_NEXT) {
        EXPECT_EQ(data, model[key]);
        forward.push_back(key);
    }
    EXPECT_EQ(c.get("", "", VDB_NEXT, &key, &data), VDB_NOTFOUND);
    for (uint32_t op = VDB_LAST; c.get("", "", op, &key, &data) == 0; op = VDB_PREV)
        backward.push_back(key);
    EXPECT_EQ(forward, (std::vector<std::string>{"b", "d", "f", "h"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"h", "f", "d", "b"}));

    struct row {
        uint32_t op;
        std::string key, data;
        int want;
        std::string want_key;
    };
    const row rows[] = {
        {VDB_SET, "f", "", 0, "f"},
        {VDB_SET, "e", "", VDB_NOTFOUND, ""},
        {VDB_SET_RANGE, "e", "", 0, "f"},
        {VDB_SET_RANGE, "i", "", VDB_NOTFOUND, ""},
        {VDB_GET_BOTH, "d", "d-data", 0, "d"},
        {VDB_GET_BOTH, "d", "other", VDB_NOTFOUND, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.op) + " " + r.key);
        key = data = "unset";
        ASSERT_EQ(c.get(r.key, r.data, r.op, &key, &data), r.want);
        if (r.want == 0) {
            EXPECT_EQ(key, r.want_key);
            EXPECT_EQ(data, model[r.want_key]);
        }
    }
    int id = c.id();
    EXPECT_EQ(c.close(), 0);
    vdb::Cursor closed = vdb::Cursor::adopt(&conn_, id);
    EXPECT_EQ(closed.close(), DB_SRV_BAD_ID);
}

// Duplicates: counted, walked with NEXT_DUP; a put through the cursor
// replaces the current item, a delete leaves the cursor on a hole, and a
// duplicate cursor made with POSITION starts where its source stands.
TEST_F(RecordsTest, DuplicatesThroughCursors) {
    vdb::Db d = db("dups", VDB_BTREE, VDB_DUP);
    for (const char *v : {"1", "2", "3"}) ASSERT_EQ(d.put(nullptr, "k", v, 0), 0);
    ASSERT_EQ(d.put(nullptr, "m", "x", 0), 0);
    vdb::Cursor c;
    ASSERT_EQ(d.cursor(nullptr, 0, &c), 0);
    std::string key, data;
    ASSERT_EQ(c.get("k", "", VDB_SET, &key, &data), 0);
    uint32_t count = 0;
    ASSERT_EQ(c.count(0, &count), 0);
    EXPECT_EQ(count, 3u);
    std::vector<std::string> dups = {data};
    while (c.get("", "", VDB_NEXT_DUP, &key, &data) == 0) dups.push_back(data);
    EXPECT_EQ(dups, (std::vector<std::string>{"1", "2", "3"}));

    ASSERT_EQ(c.get("k", "2", VDB_GET_BOTH, &key, &data), 0);
    vdb::Cursor same, fresh;
    ASSERT_EQ(c.dup(VDB_POSITION, &same), 0);
    ASSERT_EQ(c.dup(0, &fresh), 0);
    ASSERT_EQ(same.get("", "", VDB_CURRENT, &key, &data), 0);
    EXPECT_EQ(data, "2");
    EXPECT_EQ(fresh.get("", "", VDB_CURRENT, &key, &data), EINVAL);  // not positioned

    ASSERT_EQ(c.put("", "two", VDB_CURRENT), 0);
    ASSERT_EQ(c.get("", "", VDB_CURRENT, &key, &data), 0);
    EXPECT_EQ(data, "two");
    ASSERT_EQ(c.del(0), 0);
    EXPECT_EQ(c.get("", "", VDB_CURRENT, &key, &data), VDB_KEYEMPTY);
    ASSERT_EQ(c.get("", "", VDB_NEXT, &key, &data), 0);
    EXPECT_EQ(data, "3");
    ASSERT_EQ(c.count(0, &count), 0);
    EXPECT_EQ(count, 2u);
}

// In a renumbering record-number database, inserts on either side of
// the current record return the new record's number.
TEST_F(RecordsTest, RecnoInsertsReturnTheirKey) {
    vdb::Db d = db("r", VDB_RECNO, VDB_RENUMBER);
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(d.put(nullptr, recno(n), "r" + std::to_string(n), 0), 0);
    vdb::Cursor c;
    ASSERT_EQ(d.cursor(nullptr, 0, &c), 0);
    std::string key, data;
    ASSERT_EQ(c.get(recno(2), "", VDB_SET, &key, &data), 0);
    ASSERT_EQ(c.put("", "after", VDB_AFTER, &key), 0);
    EXPECT_EQ(key, recno(3));
    ASSERT_EQ(c.put("", "before", VDB_BEFORE, &key), 0);
    EXPECT_EQ(key, recno(3));
    ASSERT_EQ(c.put("", "current", VDB_CURRENT, &key), 0);
    EXPECT_EQ(key, "");
    std::vector<std::string> all;
    for (uint32_t op = VDB_FIRST; c.get("", "", op, &key, &data) == 0; op = VDB_NEXT)
        all.push_back(data);
    EXPECT_EQ(all, (std::vector<std::string>{"r1", "r2", "current", "after", "r3"}));
}

// The intersection of two secondary databases with duplicates, whose data
// are keys of the primary: the join cursor yields exactly the primary
// records under both secondary keys. Closing it gives the cursors back.
TEST_F(RecordsTest, JoinYieldsTheIntersection) {
    vdb::Db primary = db("fruit");
    vdb::Db colour = db("colour", VDB_BTREE, VDB_DUP | VDB_DUPSORT);
    vdb::Db size = db("size", VDB_BTREE, VDB_DUP | VDB_DUPSORT);
    struct fruit {
        const char *name, *colour, *size;
    };
    const fruit fruits[] = {{"apple", "red", "small"},      {"cherry", "red", "tiny"},
                            {"strawberry", "red", "small"}, {"lime", "green", "small"},
                            {"melon", "green", "large"},    {"plum", "red", "small"}};
    for (const fruit &f : fruits) {
        ASSERT_EQ(primary.put(nullptr, f.name, std::string(f.name) + "!", 0), 0);
        ASSERT_EQ(colour.put(nullptr, f.colour, f.name, 0), 0);
        ASSERT_EQ(size.put(nullptr, f.size, f.name, 0), 0);
    }
    vdb::Cursor red, small;
    ASSERT_EQ(colour.cursor(nullptr, 0, &red), 0);
    ASSERT_EQ(size.cursor(nullptr, 0, &small), 0);
    std::string key, data;
    ASSERT_EQ(red.get("red", "", VDB_SET, &key, &data), 0);
    ASSERT_EQ(small.get("small", "", VDB_SET, &key, &data), 0);

    vdb::Cursor join;
    ASSERT_EQ(primary.join({red.id(), small.id()}, 0, &join), 0);
    std::set<std::string> found;
    while (join.get("", "", 0, &key, &data) == 0) {
        EXPECT_EQ(data, key + "!");
        found.insert(key);
    }
    EXPECT_EQ(found, (std::set<std::string>{"apple", "plum", "strawberry"}));

    // While lent, the cursors cannot be lent again; nor can the join cursor
    // be listed; an unknown ID refuses the whole list.
    vdb::Cursor refused;
    EXPECT_EQ(primary.join({red.id()}, 0, &refused), EINVAL);
    EXPECT_EQ(primary.join({join.id()}, 0, &refused), EINVAL);
    EXPECT_EQ(primary.join({red.id(), red.id()}, 0, &refused), EINVAL);
    EXPECT_EQ(primary.join({}, 0, &refused), EINVAL);
    EXPECT_EQ(primary.join({0, red.id()}, 0, &refused), EINVAL);
    EXPECT_EQ(primary.join({join.id() + 1000}, 0, &refused), DB_SRV_BAD_ID);
    EXPECT_FALSE(refused.held());

    ASSERT_EQ(join.close(), 0);
    ASSERT_EQ(red.get("", "", VDB_NEXT, &key, &data), 0);  // usable again
    EXPECT_EQ(key, "red");
    vdb::Cursor again;
    ASSERT_EQ(red.get("red", "", VDB_SET, &key, &data), 0);
    EXPECT_EQ(primary.join({small.id(), red.id()}, 0, &again), 0);
    ASSERT_EQ(again.close(), 0);
}

// An unknown ID after a good one leaves the good one unlent: it joins
// alone afterwards.
TEST_F(RecordsTest, RefusedJoinLeavesItsCursorsFree) {
    vdb::Db primary = db("p");
    vdb::Db sec = db("s", VDB_BTREE, VDB_DUP);
    ASSERT_EQ(primary.put(nullptr, "one", "1", 0), 0);
    ASSERT_EQ(sec.put(nullptr, "k", "one", 0), 0);
    vdb::Cursor c;
    ASSERT_EQ(sec.cursor(nullptr, 0, &c), 0);
    std::string key, data;
    ASSERT_EQ(c.get("k", "", VDB_SET, &key, &data), 0);
    vdb::Cursor join;
    EXPECT_EQ(primary.join({c.id(), c.id() + 1000}, 0, &join), DB_SRV_BAD_ID);
    ASSERT_EQ(primary.join({c.id()}, 0, &join), 0);
    ASSERT_EQ(join.get("", "", 0, &key, &data), 0);
    EXPECT_EQ(key, "one");
}

// With a one-second resource timeout: a cursor opened in a transaction is
// kept alive by calls on the transaction's database through the
// transaction, and the transaction by calls on the cursor; a cursor outside
// it idles out. The real clock runs here, so the test waits three seconds.
TEST(RecordsIdle, CursorAndTransactionKeepEachOtherAlive) {
    TempDir dir;
    std::string home = dir.file("h1");
    mkdir(home.c_str(), 0755);
    TestServer server;
    ASSERT_EQ(server.start({"-t", "1", "-h", home}), TestServer::kReady) << server.err();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
    ASSERT_EQ(env.open("h1", kOpenFlags, 0), 0);
    vdb::Db d;
    ASSERT_EQ(vdb::Db::create(env, 0, &d), 0);
    ASSERT_EQ(d.open("b", "", VDB_BTREE, VDB_CREATE, 0), 0);
    ASSERT_EQ(d.put(nullptr, "k", "v", 0), 0);
    for (bool through_cursor : {true, false}) {
        SCOPED_TRACE(through_cursor);
        vdb::Txn txn;
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
        vdb::Cursor in_txn, idle;
        ASSERT_EQ(d.cursor(&txn, 0, &in_txn), 0);
        ASSERT_EQ(d.cursor(nullptr, 0, &idle), 0);
        std::string key, data;
        for (int i = 0; i < 30; ++i) {
            if (through_cursor) {
                ASSERT_EQ(in_txn.get("k", "", VDB_SET, &key, &data), 0);
            } else {
                ASSERT_EQ(d.get(&txn, "k", "", 0, &key, &data), 0);
            }
            usleep(100 * 1000);
        }
        EXPECT_EQ(idle.get("k", "", VDB_SET, &key, &data), DB_SRV_BAD_ID);
        idle.release();
        EXPECT_EQ(in_txn.get("k", "", VDB_SET, &key, &data), 0);
        EXPECT_EQ(in_txn.close(), 0);
        EXPECT_EQ(txn.commit(0), 0);
    }
}

// Items of 1 MiB and 60 MiB go in and come back byte for byte.
TEST_F(RecordsTest, LargeItemsByteForByte) {
    vdb::Db d = db("big");
    conn_.set_timeout(120000);
    for (size_t size : {size_t{1} << 20, size_t{60} << 20}) {
        SCOPED_TRACE(size);
        std::string value(size, '\0');
        for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 2654435761u) >> 13);
        ASSERT_EQ(d.put(nullptr, "big", value, 0), 0) << conn_.last_error();
        std::string data;
        ASSERT_EQ(d.get(nullptr, "big", "", 0, nullptr, &data), 0);
        EXPECT_TRUE(data == value);
    }
}

}  // namespace
