// Environments through the client library against a running server: the
// life cycle in a registered home, the bad-home and bad-ID answers, the
// library's answers passed through, and two clients sharing one home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "db_server.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::TempDir;
using vdb_test::TestServer;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

class EnvTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.file("h1");
        mkdir(home_.c_str(), 0755);
        ASSERT_EQ(server_.start({"-h", home_}), TestServer::kReady) << server_.err();
        ASSERT_EQ(conn_.connect(), 0);
    }

    TempDir dir_;
    std::string home_;
    TestServer server_;
    vdb::Connection conn_;
};

TEST_F(EnvTest, CreateConfigureOpenClose) {
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &env), 0);
    EXPECT_GT(env.id(), 0);
    EXPECT_EQ(env.cachesize(0, 8 * 1024 * 1024, 1), 0);
    EXPECT_EQ(env.flags(VDB_TXN_NOSYNC, 1), 0);
    EXPECT_EQ(env.open("h1", kOpenFlags, 0), 0);
    // Once open, the library refuses settings that only apply until open.
    EXPECT_EQ(env.cachesize(0, 1024 * 1024, 1), EINVAL);
    EXPECT_EQ(env.open("h1", kOpenFlags, 0), EINVAL);  // already open
    int id = env.id();
    EXPECT_EQ(env.close(0), 0);
    vdb::Env closed = vdb::Env::adopt(&conn_, id);
    EXPECT_EQ(closed.close(0), DB_SRV_BAD_ID);
}

TEST_F(EnvTest, BadHomeLeavesTheEnvironmentUsable) {
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &env), 0);
    EXPECT_EQ(env.open("", kOpenFlags, 0), DB_SRV_BAD_HOME);
    EXPECT_EQ(env.open("nope", kOpenFlags, 0), DB_SRV_BAD_HOME);
    EXPECT_EQ(env.open("H1", kOpenFlags, 0), DB_SRV_BAD_HOME);  // names are exact
    // A client names homes, never paths: the registered path is not a name.
    EXPECT_EQ(env.open(home_, kOpenFlags, 0), DB_SRV_BAD_HOME);
    EXPECT_EQ(env.open("h1", kOpenFlags, 0), 0);
    EXPECT_EQ(env.close(0), 0);
}

TEST_F(EnvTest, UnknownIdsAnswerBadId) {
    vdb::Env live;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &live), 0);
    for (int id : {0, 1, live.id() + 1000, -5}) {
        SCOPED_TRACE(id);
        vdb::Env env = vdb::Env::adopt(&conn_, id);
        EXPECT_EQ(env.cachesize(0, 1 << 20, 1), DB_SRV_BAD_ID);
        EXPECT_EQ(env.flags(VDB_TXN_NOSYNC, 1), DB_SRV_BAD_ID);
        EXPECT_EQ(env.open("h1", kOpenFlags, 0), DB_SRV_BAD_ID);
        EXPECT_EQ(env.remove("h1", 0), DB_SRV_BAD_ID);
        env = vdb::Env::adopt(&conn_, id);
        EXPECT_EQ(env.close(0), DB_SRV_BAD_ID);
    }
    EXPECT_EQ(live.close(0), 0);
}

TEST_F(EnvTest, FailedOpenLeavesTheEnvironmentUsable) {
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &env), 0);
    EXPECT_EQ(env.open("h1", kOpenFlags | VDB_RDONLY, 0), EINVAL);
    EXPECT_EQ(env.open("h1", 0x80000000u, 0), EINVAL);  // a flag bit the library does not know
    EXPECT_EQ(env.open("h1", kOpenFlags, 0), 0);
    EXPECT_EQ(env.close(0), 0);
}

TEST_F(EnvTest, RemoveAlwaysEndsTheEntry) {
    // A never-opened environment is removed; an open one is closed and the
    // library answers EINVAL; either way the ID is gone afterwards.
    for (bool open_first : {false, true}) {
        SCOPED_TRACE(open_first);
        vdb::Env env;
        ASSERT_EQ(vdb::Env::create(&conn_, 0, &env), 0);
        if (open_first) {
            ASSERT_EQ(env.open("h1", kOpenFlags, 0), 0);
        }
        int id = env.id();
        EXPECT_EQ(env.remove("h1", 0), open_first ? EINVAL : 0);
        vdb::Env gone = vdb::Env::adopt(&conn_, id);
        EXPECT_EQ(gone.cachesize(0, 1 << 20, 1), DB_SRV_BAD_ID);
        gone.release();
    }
    // A bad home keeps it: nothing reached the library.
    vdb::Env env;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &env), 0);
    EXPECT_EQ(env.remove("", 0), DB_SRV_BAD_HOME);
    EXPECT_EQ(env.cachesize(0, 1 << 20, 1), 0);
}

// Two clients open environments on one home: the library shares one engine
// between them, and closing one leaves the other working.
TEST_F(EnvTest, TwoClientsShareAHome) {
    vdb::Connection other;
    ASSERT_EQ(other.connect(), 0);
    vdb::Env a, b;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &a), 0);
    ASSERT_EQ(vdb::Env::create(&other, 0, &b), 0);
    EXPECT_NE(a.id(), b.id());
    ASSERT_EQ(a.open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(b.open("h1", kOpenFlags, 0), 0);
    // While b has the home open, removing it through a fresh handle is busy.
    vdb::Env c;
    ASSERT_EQ(vdb::Env::create(&conn_, 0, &c), 0);
    EXPECT_EQ(c.remove("h1", 0), EBUSY);
    EXPECT_EQ(a.close(0), 0);
    EXPECT_EQ(b.flags(VDB_TXN_NOSYNC, 1), 0);
    // The home is still open through b, so a third handle opens it again.
    vdb::Env d;
    ASSERT_EQ(vdb::Env::create(&other, 0, &d), 0);
    EXPECT_EQ(d.open("h1", kOpenFlags, 0), 0);
    EXPECT_EQ(d.close(0), 0);
    EXPECT_EQ(b.close(0), 0);
}

}  // namespace

namespace {

// An environment nobody touches is closed by the sweep after a served call
// once its idle timeout has run out; one that is used stays. The real clock
// runs here, so this is the one test that waits (two seconds and a bit).
TEST(EnvIdle, IdleEnvironmentIsClosedBySweep) {
    TempDir dir;
    std::string home = dir.file("h1");
    mkdir(home.c_str(), 0755);
    TestServer server;
    ASSERT_EQ(server.start({"-I", "1", "-t", "1", "-h", home}), TestServer::kReady) << server.err();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env idle, busy;
    ASSERT_EQ(vdb::Env::create(&conn, 0, &idle), 0);
    ASSERT_EQ(idle.open("h1", kOpenFlags, 0), 0);
    ASSERT_EQ(vdb::Env::create(&conn, 0, &busy), 0);
    // Deadlines are whole seconds and must lie strictly behind the clock, so
    // the idle one is gone within two seconds of its last touch.
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(busy.flags(VDB_TXN_NOSYNC, 1), 0);
        usleep(100 * 1000);
    }
    EXPECT_EQ(idle.cachesize(0, 1 << 20, 1), DB_SRV_BAD_ID);
    idle.release();
    EXPECT_EQ(busy.close(0), 0);
}

}  // namespace
