// Calls in flight against a real server: a pipelined walk gives the records
// of a plain one, also while another client changes records behind it; a
// walk stopped early, or dropped by a plain call, leaves the connection
// usable; a batch of puts names the one that failed; and a server that goes
// away ends a walk with an RPC error, not a hang.
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "running_server.h"
#include "test_server.h"
#include "vdb_client.h"

namespace vdb_test {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

std::string key_of(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "k%07d", i);
    return buf;
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(dir_.file("h").c_str(), 0755);
        ASSERT_EQ(TestServer::kReady, server_.start({"-h", dir_.file("h")})) << server_.err();
        open(&conn_, &env_, &db_);
    }

    void open(vdb::Connection *conn, vdb::Env *env, vdb::Db *db) {
        ASSERT_EQ(0, conn->connect("127.0.0.1", kCallMs)) << conn->last_error();
        ASSERT_EQ(0, vdb::Env::create(conn, 0, env));
        ASSERT_EQ(
            0,
            env->open(
                "h", VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN, 0));
        ASSERT_EQ(0, vdb::Db::create(*env, 0, db));
        ASSERT_EQ(0, db->open("p.db", "", VDB_BTREE, VDB_CREATE, 0));
    }

    // Records k(step*i) for i < n, through batches of puts in transactions.
    void fill(int n, int step = 1) {
        for (int i = 0; i < n;) {
            vdb::Txn txn;
            ASSERT_EQ(0, vdb::Txn::begin(env_, nullptr, 0, &txn));
            vdb::PutBatch batch(&db_, &txn);
            for (int end = std::min(n, i + 1000); i < end; i++)
                ASSERT_EQ(0, batch.put(key_of(i * step), "data" + std::to_string(i)));
            ASSERT_EQ(0, batch.finish());
            ASSERT_EQ(0, txn.commit());
        }
    }

    // The records from the cursor's first (last with VDB_PREV) on, one call
    // at a time.
    Records plain_walk(uint32_t op) {
        vdb::Cursor c;
        EXPECT_EQ(0, db_.cursor(nullptr, 0, &c));
        Records out;
        std::string k, d;
        while (c.get("", "", op, &k, &d) == 0) out.emplace_back(k, d);
        return out;
    }

    Records walk(uint32_t op, size_t window) {
        vdb::Cursor c;
        EXPECT_EQ(0, db_.cursor(nullptr, 0, &c));
        vdb::Walk w(&c, op, window);
        Records out;
        std::string k, d;
        int status;
        while ((status = w.next(&k, &d)) == 0) out.emplace_back(k, d);
        EXPECT_EQ(VDB_NOTFOUND, status);
        return out;
    }

    TempDir dir_;
    TestServer server_;
    vdb::Connection conn_;
    vdb::Env env_;
    vdb::Db db_;
};

TEST_F(PipelineTest, WalkGivesThePlainWalksRecords) {
    fill(100000);
    Records forward = plain_walk(VDB_NEXT);
    ASSERT_EQ(100000u, forward.size());
    EXPECT_EQ(forward, walk(VDB_NEXT, 64));
    Records backward(forward.rbegin(), forward.rend());
    EXPECT_EQ(backward, walk(VDB_PREV, 7));
}

TEST_F(PipelineTest, RecordsChangedBehindTheWalkDoNotShow) {
    // Even keys; the other client puts odd keys below the walk's position
    // and deletes even ones already walked, while calls are in flight.
    const int n = 20000;
    fill(n, 2);
    Records want = plain_walk(VDB_NEXT);
    vdb::Connection other_conn;
    vdb::Env other_env;
    vdb::Db other;
    open(&other_conn, &other_env, &other);

    vdb::Cursor c;
    ASSERT_EQ(0, db_.cursor(nullptr, 0, &c));
    Records got;
    {
        vdb::Walk w(&c, VDB_NEXT, 64);
        std::string k, d;
        int status;
        while ((status = w.next(&k, &d)) == 0) {
            got.emplace_back(k, d);
            int i = static_cast<int>(got.size()) - 1;
            if (i % 50 == 1) {
                ASSERT_EQ(0, other.put(nullptr, key_of(2 * i - 1), "new", 0));
                ASSERT_EQ(0, other.del(nullptr, key_of(2 * i - 2), 0));
            }
        }
        EXPECT_EQ(VDB_NOTFOUND, status);
    }
    EXPECT_EQ(want, got);
}

TEST_F(PipelineTest, StoppedOrDroppedWalkLeavesTheConnectionUsable) {
    fill(1000);
    vdb::Cursor c;
    ASSERT_EQ(0, db_.cursor(nullptr, 0, &c));
    std::string k, d;
    {
        vdb::Walk w(&c, VDB_NEXT, 64);
        for (int i = 0; i < 5; i++) ASSERT_EQ(0, w.next(&k, &d));
        EXPECT_EQ(key_of(4), k);
        EXPECT_EQ(0, w.stop());
        EXPECT_EQ(VDB_NOTFOUND, w.next(&k, &d));
    }
    ASSERT_EQ(0, db_.get(nullptr, key_of(500), "", 0, nullptr, &d));
    EXPECT_EQ("data500", d);
    ASSERT_EQ(0, c.get(key_of(10), "", VDB_SET, &k, &d));

    // A plain call in the middle drops the walk's calls, and the walk ends
    // with an RPC error; the plain call gets its own reply.
    vdb::Walk w(&c, VDB_NEXT, 16);
    ASSERT_EQ(0, w.next(&k, &d));
    EXPECT_EQ(key_of(11), k);
    ASSERT_EQ(0, db_.get(nullptr, key_of(3), "", 0, nullptr, &d));
    EXPECT_EQ("data3", d);
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, w.next(&k, &d));
    EXPECT_EQ(0, conn_.call_null());
    // A limit bounds the calls sent: the cursor stands on the last record
    // returned.
    {
        vdb::Walk limited(&c, VDB_NEXT, 64, 3);
        int n = 0;
        while (limited.next(&k, &d) == 0) n++;
        EXPECT_EQ(3, n);
    }
    std::string at;
    ASSERT_EQ(0, c.get("", "", VDB_CURRENT, &at, &d));
    EXPECT_EQ(k, at);
}

TEST_F(PipelineTest, LargeRecordsShrinkTheWindow) {
    const std::string big(300 * 1024, 'b');
    for (int i = 0; i < 12; i++) ASSERT_EQ(0, db_.put(nullptr, key_of(i), big + char('a' + i), 0));
    Records want = plain_walk(VDB_NEXT);
    vdb::Cursor c;
    ASSERT_EQ(0, db_.cursor(nullptr, 0, &c));
    vdb::Walk w(&c, VDB_NEXT, 64, 0, size_t(1) << 20);
    Records got;
    std::string k, d;
    size_t most = 0;
    while (w.next(&k, &d) == 0) {
        got.emplace_back(k, d);
        most = std::max(most, w.in_flight());
    }
    EXPECT_EQ(want, got);
    // Three of 300 KiB fit in 1 MiB; the first fill, while no size is
    // known yet, is the only larger one.
    EXPECT_LE(most, 8u);
}

TEST_F(PipelineTest, PutBatchNamesThePutThatFailed) {
    fill(10);
    vdb::Txn txn;
    ASSERT_EQ(0, vdb::Txn::begin(env_, nullptr, 0, &txn));
    // A window of bytes smaller than two puts keeps one in flight at a time.
    for (size_t bytes : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(bytes);
        vdb::PutBatch batch(&db_, &txn, 8, bytes);
        int status = 0;
        const int base = bytes == 0 ? 100 : 200;
        for (int i = 0; i < 20 && status == 0; i++)
            status = batch.put(i == 13 ? key_of(5) : key_of(base + i), "d", VDB_NOOVERWRITE);
        EXPECT_EQ(VDB_KEYEXIST, batch.finish());
        EXPECT_EQ(13u, batch.failed());
        EXPECT_LE(batch.sent(), 13u + 8u);
    }
    EXPECT_EQ(0, txn.abort());
    std::string d;
    EXPECT_EQ(VDB_NOTFOUND, db_.get(nullptr, key_of(100), "", 0, nullptr, &d));
}

TEST_F(PipelineTest, AServerThatGoesAwayEndsTheWalk) {
    fill(5000);
    vdb::Cursor c;
    ASSERT_EQ(0, db_.cursor(nullptr, 0, &c));
    vdb::Walk w(&c, VDB_NEXT, 64);
    std::string k, d;
    ASSERT_EQ(0, w.next(&k, &d));
    server_.stop();
    int status;
    int n = 0;
    while ((status = w.next(&k, &d)) == 0) n++;
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, status);
    EXPECT_LT(n, 64);
    EXPECT_FALSE(conn_.connected());
    c.release();
    db_.release();
    env_.release();
}

}  // namespace
}  // namespace vdb_test
