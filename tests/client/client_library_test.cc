// The client library's own behaviour against a real server: handles end
// exactly once (destructor, move, release), statuses and out-parameters
// follow one rule, and an RPC failure (no server, a server that went away, a
// call that times out) is a clean VDB_CLIENT_RPC_ERROR that leaves the
// connection usable where it can be.
#include <errno.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "raw_rpc.h"
#include "running_server.h"
#include "test_server.h"
#include "vdb_client.h"
#include "vdb_rpc.h"
#include "vdb_status.h"

namespace vdb_test {
namespace {

using namespace std::string_literals;

using ClientLibrary = RunningServer;

// env_close of id through the raw layer: DB_SRV_BAD_ID tells that the
// server does not hold it.
int raw_env_close(vdb::Connection *conn, int id) {
    __env_close_msg msg = {id, 0};
    vdb::Reply<2> reply;
    if (conn->call<2>(msg, &reply) != RPC_SUCCESS) return VDB_CLIENT_RPC_ERROR;
    return reply->status;
}

TEST_F(ClientLibrary, HandleIsEndedExactlyOnce) {
    struct Case {
        const char *name;
        bool release;
        bool ended_by_object;
    };
    const Case cases[] = {
        {"destructor closes", false, true},
        {"released handle stays open", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int id = 0;
        {
            vdb::Env env;
            ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &env));
            id = env.id();
            EXPECT_NE(0, id);
            if (c.release) {
                EXPECT_EQ(id, env.release());
            }
        }
        EXPECT_EQ(c.ended_by_object ? DB_SRV_BAD_ID : 0, raw_env_close(&conn_, id));
    }
}

TEST_F(ClientLibrary, MovesTransferTheHandle) {
    vdb::Env first, second;
    ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &first));
    ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &second));
    const int first_id = first.id(), second_id = second.id();

    vdb::Env moved(std::move(first));
    EXPECT_FALSE(first.held());
    EXPECT_EQ(first_id, moved.id());

    // Assigning over a held handle ends the one it held.
    moved = std::move(second);
    EXPECT_EQ(second_id, moved.id());
    EXPECT_EQ(DB_SRV_BAD_ID, raw_env_close(&conn_, first_id));
    EXPECT_EQ(0, moved.flags(0, 1));
}

TEST_F(ClientLibrary, StatusesAndOutParameters) {
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &env));
    const int env_id = env.id();

    // A failed create leaves the object unchanged, still holding its handle.
    vdb::Connection unconnected;
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, vdb::Env::create(&unconnected, 0, &env));
    EXPECT_EQ(env_id, env.id());

    // A failed open is the server's status; the handle stays held.
    EXPECT_EQ(DB_SRV_BAD_HOME, env.open("no-such-home", VDB_CREATE | VDB_INIT_MPOOL, 0));
    EXPECT_EQ(DB_SRV_BAD_HOME, env.remove("", 0));
    EXPECT_EQ(env_id, env.id());

    // Creating below a handle the server does not know writes nothing out.
    vdb::Env unknown = vdb::Env::adopt(&conn_, env_id + 1000);
    vdb::Db db;
    EXPECT_NE(0, vdb::Db::create(unknown, 0, &db));
    EXPECT_FALSE(db.held());
    EXPECT_EQ(DB_SRV_BAD_ID, unknown.flags(0, 1));
    // A close ends the object whatever the server answers.
    EXPECT_EQ(DB_SRV_BAD_ID, unknown.close());
    EXPECT_FALSE(unknown.held());
    EXPECT_EQ(DB_SRV_BAD_ID, vdb::Env::adopt(&conn_, 0).cachesize(0, 1 << 20, 1));

    // An empty object makes no call.
    EXPECT_EQ(EINVAL, unknown.flags(0, 1));
    EXPECT_EQ(0, env.close());
    EXPECT_FALSE(env.held());
}

TEST_F(ClientLibrary, UnknownProcedureIsAnRpcError) {
    // A number past the last procedure of the interface names none.
    const unsigned proc = DB_SERVER_MAXPROC + 1;
    EXPECT_EQ(RPC_PROCUNAVAIL, conn_.call_raw(proc, ""));
    EXPECT_EQ(RPC_PROCUNAVAIL, conn_.last_stat());
    EXPECT_FALSE(conn_.last_error().empty());
    EXPECT_EQ(RPC_SUCCESS, conn_.call_null());
    EXPECT_TRUE(conn_.last_error().empty());
}

TEST_F(ClientLibrary, CallTimeoutThenTheConnectionGoesOn) {
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &env));
    // A stopped server never answers, however slow or fast the machine.
    server_.pause();
    conn_.set_timeout(200);
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, env.flags(0, 1));
    EXPECT_EQ(RPC_TIMEDOUT, conn_.last_stat());
    server_.resume();
    // The late reply of the timed-out call must not be taken for the next.
    conn_.set_timeout(kCallMs);
    EXPECT_EQ(0, env.flags(0, 1)) << conn_.last_error();
    EXPECT_EQ(DB_SRV_BAD_ID, vdb::Env::adopt(&conn_, env.id() + 1000).flags(0, 1));
    EXPECT_EQ(0, env.close());
}

TEST_F(ClientLibrary, ServerGoneMidSession) {
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &env));
    server_.stop();
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, env.flags(0, 1));
    EXPECT_NE(RPC_SUCCESS, conn_.last_stat());
    EXPECT_NE(RPC_TIMEDOUT, conn_.last_stat());
    // The destructor's close fails the same way, without waiting.
}

TEST_F(ClientLibrary, ReconnectKeepsTheHandlesOfTheRunningServer) {
    // A connection on a socket of the test's own, so that the test can
    // break the stream under the library, as a server that drops the
    // connection does.
    int sock = tcp_connect_local(server_.port());
    ASSERT_GE(sock, 0);
    struct sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, getpeername(sock, reinterpret_cast<struct sockaddr *>(&addr), &len));
    CLIENT *client = clnttcp_create(&addr, DB_SERVERPROG, DB_SERVERVERS, &sock, 0, 0);
    ASSERT_NE(nullptr, client);
    vdb::Connection conn;
    conn.attach(client, kCallMs);
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, conn.reconnect());  // attached without a redial
    EXPECT_EQ(RPC_FAILED, conn.last_stat());
    conn.set_redial([](vdb::Connection *c) { return c->connect("127.0.0.1", kCallMs); });
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
    ASSERT_EQ(0, shutdown(sock, SHUT_RDWR));
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, env.flags(0, 1));
    EXPECT_TRUE(conn.last_stat() == RPC_CANTSEND || conn.last_stat() == RPC_CANTRECV)
        << conn.last_error();
    EXPECT_FALSE(conn.connected());
    EXPECT_EQ(RPC_FAILED, conn.call_null());  // no call on a broken stream
    ASSERT_EQ(0, conn.reconnect()) << conn.last_error();
    EXPECT_TRUE(conn.connected());
    EXPECT_EQ(0, env.flags(0, 1)) << conn.last_error();

    // A restarted server holds none of them.
    server_.stop();
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, env.flags(0, 1));
    EXPECT_FALSE(conn.connected());
    ASSERT_EQ(TestServer::kReady, server_.start({})) << server_.err();
    ASSERT_EQ(0, conn.reconnect()) << conn.last_error();
    EXPECT_EQ(DB_SRV_BAD_ID, env.flags(0, 1));
}

TEST(ClientEnvironment, WholeLifeInARegisteredHome) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string home = dir.file("home1");
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"-h", home})) << server.err();
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect("127.0.0.1", kCallMs)) << conn.last_error();

    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
    EXPECT_EQ(0, env.cachesize(0, 1 << 20, 1));
    EXPECT_EQ(0, env.flags(VDB_TXN_NOSYNC, 1));
    // Clients name a home by its last component only.
    EXPECT_EQ(DB_SRV_BAD_HOME, env.open(home, VDB_CREATE | VDB_INIT_MPOOL, 0));
    EXPECT_EQ(0, env.open("home1", VDB_CREATE | VDB_INIT_MPOOL | VDB_INIT_TXN, 0));
    EXPECT_EQ(0, env.close());
    EXPECT_FALSE(env.held());

    vdb::Env unopened;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &unopened));
    const int id = unopened.id();
    EXPECT_EQ(0, unopened.remove("home1", 0));
    EXPECT_FALSE(unopened.held());
    EXPECT_EQ(DB_SRV_BAD_ID, raw_env_close(&conn, id));
}

TEST(ClientEnvironment, FailedStatusesKeepTheirReason) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"-h", dir.file("h1")})) << server.err();
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect("127.0.0.1", kCallMs)) << conn.last_error();
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
    ASSERT_EQ(0, env.open("h1", VDB_CREATE | VDB_INIT_MPOOL, 0));
    vdb::Db btree, as_hash, recno;
    ASSERT_EQ(0, vdb::Db::create(env, 0, &btree));
    ASSERT_EQ(0, btree.open("b.db", "", VDB_BTREE, VDB_CREATE, 0));
    ASSERT_EQ(0, vdb::Db::create(env, 0, &as_hash));
    ASSERT_EQ(0, vdb::Db::create(env, 0, &recno));
    ASSERT_EQ(0, recno.open("r.db", "", VDB_RECNO, VDB_CREATE, 0));
    vdb::Txn txn;
    std::string data;
    struct Case {
        const char *name;
        std::function<int()> call;
        int status;
        std::string reason;  // the start of last_error()
    } cases[] = {
        {"begin in an environment without transactions",
         [&] { return vdb::Txn::begin(env, nullptr, 0, &txn); }, EINVAL,
         "txn_begin: 22: "s + vdb::status_text(EINVAL) +
             " (the environment was opened without VDB_INIT_TXN)"},
        {"a btree opened as hash", [&] { return as_hash.open("b.db", "", VDB_HASH, 0, 0); }, EINVAL,
         "db_open: 22: "s + vdb::status_text(EINVAL) +
             " (b.db holds a btree database, not hash (VDB_UNKNOWN opens it as it is))"},
        {"a recno key that is no record number", [&] { return recno.put(nullptr, "k", "x", 0); },
         EINVAL,
         "db_put: 22: "s + vdb::status_text(EINVAL) +
             " (a recno database's keys are 4-byte record numbers, not 1-byte keys)"},
        {"a missing key", [&] { return btree.get(nullptr, "nope", "", 0, nullptr, &data); },
         VDB_NOTFOUND, "db_get: -30991: "s + vdb::status_text(VDB_NOTFOUND)},
        {"a success clears it", [&] { return btree.put(nullptr, "k", "v", 0); }, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.call());
        EXPECT_EQ(c.reason, conn.last_error().substr(0, c.reason.size()));
        if (c.reason.empty()) {
            EXPECT_EQ("", conn.last_error());
        }
    }
}

TEST(ClientWithoutServer, ConnectFailsCleanly) {
    struct Case {
        const char *name;
        bool stale_registration;
    };
    const Case cases[] = {
        {"program not registered", false},
        {"registered port where nothing listens", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
        if (c.stale_registration) {
            // Bound and let go: nothing listens on it afterwards.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
            ASSERT_EQ(0, getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len));
            close(fd);
            ASSERT_TRUE(pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, ntohs(addr.sin_port)));
        }
        vdb::Connection conn;
        EXPECT_EQ(VDB_CLIENT_RPC_ERROR, conn.connect("127.0.0.1", kCallMs));
        EXPECT_FALSE(conn.connected());
        EXPECT_NE(RPC_SUCCESS, conn.last_stat());
        EXPECT_FALSE(conn.last_error().empty());
        EXPECT_EQ(RPC_FAILED, conn.call_null());
        vdb::Env env;
        EXPECT_EQ(VDB_CLIENT_RPC_ERROR, vdb::Env::create(&conn, 0, &env));
        EXPECT_FALSE(env.held());
        pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
    }
}

}  // namespace
}  // namespace vdb_test
