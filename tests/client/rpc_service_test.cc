// The RPC service as a client meets it: the null call, accept statuses for
// unknown procedures, undecodable arguments and other versions, a start over
// a dead server's registration, and clients that misbehave on the socket
// (dropping the connection mid-call, stalling half way through a call,
// announcing a record above the maximum). After each, the server must go on
// serving everyone else.
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raw_rpc.h"
#include "running_server.h"
#include "test_server.h"
#include "vdb_client.h"
#include "vdb_rpc.h"

namespace vdb_test {
namespace {

using RpcService = RunningServer;

std::string call_record(uint32_t xid, uint32_t proc, const std::string &args) {
    return rpc_record(rpc_call_body(xid, DB_SERVERPROG, DB_SERVERVERS, proc, args));
}

// A port on which nothing listens: bound once by the system's choice, then
// let go.
unsigned short unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// Whether the server's descriptor count comes down to at most want within
// a bound long enough for any machine.
::testing::AssertionResult fds_settle_at(const TestServer &server, int want) {
    for (int waited_ms = 0; waited_ms < static_cast<int>(kCallMs); waited_ms += 10) {
        int now = server.fd_count();
        if (now >= 0 && now <= want) return ::testing::AssertionSuccess();
        usleep(10 * 1000);
    }
    return ::testing::AssertionFailure();
}

TEST_F(RpcService, NullCallGetsAnEmptySuccessfulReply) {
    int fd = tcp_connect_local(server_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, call_record(0x1234, 0, "")));
    std::string reply;
    ASSERT_TRUE(read_record(fd, &reply, kCallMs));
    close(fd);
    // xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier of no bytes, SUCCESS, and
    // no results after it.
    EXPECT_EQ(
        xdr_uint(0x1234) + xdr_uint(1) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0),
        reply);
    EXPECT_EQ(RPC_SUCCESS, conn_.call_null());
}

TEST_F(RpcService, EveryProcedureNumberGetsItsAcceptStatus) {
    // Every argument record has at least one field, so no argument at all
    // never decodes: every procedure answers GARBAGE_ARGS, a number past
    // them PROC_UNAVAIL.
    for (unsigned proc = 1; proc <= DB_SERVER_MAXPROC; proc++) {
        const vdb::proc_row *row = vdb::proc_find(proc);
        ASSERT_NE(nullptr, row);
        SCOPED_TRACE(row->name);
        EXPECT_EQ(RPC_CANTDECODEARGS, conn_.call_raw(proc, ""));
    }
    for (unsigned proc : {41u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(proc);
        EXPECT_EQ(RPC_PROCUNAVAIL, conn_.call(proc, nullptr, nullptr));
    }
    EXPECT_TRUE(still_serving());
}

TEST_F(RpcService, ArgumentsCutShortGetGarbageArgs) {
    struct Case {
        const char *name;
        unsigned proc;
        std::string args;
        bool decodes;
    };
    const Case cases[] = {
        {"env_create, whole", 3, xdr_uint(0), true},
        {"env_create, half an int", 3, std::string(2, '\0'), false},
        {"env_open, env_id only", 5, xdr_uint(1), false},
        {"env_open, home claims 100 bytes, 3 sent", 5, xdr_uint(1) + xdr_uint(100) + "abc", false},
        {"env_open, mode missing", 5, xdr_uint(1) + xdr_uint(0) + xdr_uint(0), false},
        {"env_open, whole", 5, xdr_uint(1) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clnt_stat want = c.decodes ? RPC_SUCCESS : RPC_CANTDECODEARGS;
        EXPECT_EQ(want, conn_.call_raw(c.proc, c.args)) << conn_.last_error();
    }
    EXPECT_TRUE(still_serving());
}

TEST_F(RpcService, OtherVersionGetsProgMismatch) {
    vdb::Connection v2;
    ASSERT_EQ(0, v2.connect_version("127.0.0.1", 2, kCallMs)) << v2.last_error();
    EXPECT_EQ(RPC_PROGVERSMISMATCH, v2.call_null());
    unsigned low = 0, high = 0;
    v2.mismatch_versions(&low, &high);
    EXPECT_EQ(1u, low);
    EXPECT_EQ(1u, high);
    EXPECT_TRUE(still_serving());
}

TEST(ServerStart, ComesUpOverADeadServersRegistration) {
    unsigned short stale = unused_port();
    ASSERT_NE(0, stale);
    pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
    ASSERT_TRUE(pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, stale));
    ASSERT_EQ(stale, registered_port());

    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({})) << server.err();
    EXPECT_NE(stale, server.port());
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect("127.0.0.1", kCallMs)) << conn.last_error();
    EXPECT_EQ(RPC_SUCCESS, conn.call_null());
}

TEST_F(RpcService, ClientsThatDropTheirConnectionMidCall) {
    // env_create is served, so a whole call makes the server write a reply
    // to a socket whose client has gone. Several calls at once make it write
    // again after the first reply drew a reset, which raises SIGPIPE in a
    // server that does not ignore it.
    const std::string call = call_record(7, 3, xdr_uint(0));
    struct Drop {
        const char *name;
        std::string bytes;
        bool reset;
    };
    const Drop drops[] = {
        {"half a record, then close", call.substr(0, call.size() / 2), false},
        {"half a record, then reset", call.substr(0, call.size() / 2), true},
        {"whole call, close before the reply", call, false},
        {"whole call, reset before the reply", call, true},
        {"three calls, close before the replies", call + call + call, false},
    };
    // A connected client is not yet an accepted one: a call first, so that
    // the fixture's own connection is among the descriptors counted.
    ASSERT_EQ(RPC_SUCCESS, conn_.call_null());
    const int fds_before = server_.fd_count();
    ASSERT_GT(fds_before, 0);
    for (const Drop &d : drops) {
        SCOPED_TRACE(d.name);
        for (int round = 0; round < 5; round++) {
            int fd = tcp_connect_local(server_.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, d.bytes));
            if (d.reset) {
                close_with_reset(fd);
            } else {
                close(fd);
            }
        }
        EXPECT_TRUE(still_serving());
    }
    // Every dropped connection's transport is gone again. The server may
    // still be taking the last closes when it answers the null calls, so
    // the count is watched until it settles.
    EXPECT_TRUE(fds_settle_at(server_, fds_before))
        << server_.fd_count() << " descriptors, " << fds_before << " before";
}

TEST_F(RpcService, HalfSentCallDoesNotStallOtherClients) {
    const std::string call = call_record(99, 3, xdr_uint(0));
    struct Cut {
        const char *name;
        size_t at;
    };
    const Cut cuts[] = {
        {"inside the record mark", 2},
        {"inside the call header", 10},
        {"inside the arguments", call.size() - 2},
    };
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, call.substr(0, cut.at)));
        // The fixture's calls carry a timeout: a server blocked on the
        // stalled socket fails them instead of hanging the test.
        for (int i = 0; i < 3; i++) ASSERT_EQ(RPC_SUCCESS, conn_.call_null()) << conn_.last_error();
        vdb::Env env;
        EXPECT_EQ(0, vdb::Env::create(&conn_, 0, &env)) << conn_.last_error();
        // The stalled call is still whole once its last bytes arrive.
        ASSERT_TRUE(send_all(fd, call.substr(cut.at)));
        std::string reply;
        ASSERT_TRUE(read_record(fd, &reply, kCallMs));
        EXPECT_EQ(xdr_uint(99), reply.substr(0, 4));
        close(fd);
    }
}

TEST_F(RpcService, RecordAboveTheMaximumIsRefused) {
    long rss_before = server_.rss_kib();
    ASSERT_GT(rss_before, 0);
    const uint32_t kLast = 0x80000000u;
    struct Claim {
        const char *name;
        uint32_t mark;
    };
    const Claim claims[] = {
        {"last fragment of 100 MiB", kLast | (100u << 20)},
        {"last fragment of 2 GiB - 1", kLast | 0x7FFFFFFFu},
        {"first of several fragments, 100 MiB", 100u << 20},
    };
    for (const Claim &claim : claims) {
        SCOPED_TRACE(claim.name);
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0);
        // The server may close with part of it unwritten; what it does
        // with the connection is checked below, not the send.
        send_all(fd, xdr_uint(claim.mark) + rpc_call_body(5, DB_SERVERPROG, DB_SERVERVERS, 0, "") +
                         std::string(4096, 'x'));
        ASSERT_TRUE(still_serving());
        EXPECT_TRUE(wait_peer_closed(fd, kCallMs));
        close(fd);
    }
    // Nothing of the claimed size has been allocated and touched.
    long rss_after = server_.rss_kib();
    EXPECT_LT(rss_after - rss_before, 16 * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
}

}  // namespace
}  // namespace vdb_test
