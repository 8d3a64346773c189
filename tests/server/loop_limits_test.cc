// The service loop in-process under small limits, on a listening socket of
// the test's own: the bound on bytes held over all connections must neither
// let memory grow past it nor leave a connection waiting forever; a record
// that has started must complete within its deadline, however its bytes
// trickle, and a connection without calls goes after the idle timeout while
// one that calls stays; a TLS handshake that stalls is given up at its
// deadline while others are served.
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_server.h"
#include "raw_rpc.h"
#include "server/db_server_loop.h"
#include "server/tls/db_server_tls.h"
#include "test_certs.h"
#include "test_server.h"

namespace vdb_test {
namespace {

constexpr int kWaitMs = 10000;
constexpr int kHandshakeMs = 300;

class LoopLimits : public ::testing::Test {
  protected:
    // TLS is offered by every loop of the suite, with the test certificates.
    static void SetUpTestSuite() {
        certs_ = new TempDir();
        ASSERT_EQ("", make_test_certs(certs_->path()));
        static std::string cert = certs_->file("server.pem"), key = certs_->file("server.key");
        tls_cert_path = cert.c_str();
        tls_key_path = key.c_str();
        ASSERT_EQ(0, tls_start("loop_limits_test"));
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static TempDir *certs_;

    void SetUp() override { start(0, 0); }
    void start(int record_ms, int idle_ms, int stall_ms = 200, size_t held_bound = 1 << 20) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(0, bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), len));
        ASSERT_EQ(0, listen(listen_fd_, 64));
        ASSERT_EQ(0, getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), &len));
        port_ = ntohs(addr.sin_port);
        stop_fd_ = eventfd(0, 0);
        limits_ = {DB_SERVER_MAXITEM, held_bound, 100,     stall_ms, stop_fd_, -1,
                   kHandshakeMs,      record_ms,  idle_ms, 0,        nullptr};
        loop_ = std::thread([this] { result_ = loop_serve(listen_fd_, &limits_); });
    }
    void TearDown() override {
        uint64_t one = 1;
        EXPECT_EQ(8, write(stop_fd_, &one, sizeof one));
        loop_.join();
        EXPECT_EQ(0, result_);
        close(stop_fd_);
        close(listen_fd_);
    }

    int listen_fd_ = -1;
    int stop_fd_ = -1;
    unsigned short port_ = 0;
    loop_limits limits_;
    std::thread loop_;
    int result_ = -1;
};

TempDir *LoopLimits::certs_ = nullptr;

std::string null_call(uint32_t xid) {
    return rpc_record(rpc_call_body(xid, DB_SERVERPROG, DB_SERVERVERS, 0, ""));
}

TEST_F(LoopLimits, HeldBoundClosesTheLargestHolderRatherThanWaitForever) {
    // 1.5 MiB of a 2 MiB record that never completes, and a null call
    // padded to 300 KiB. Whichever is read first, the stalled record alone
    // reaches the 1 MiB bound, where nothing is ever released: it must be
    // given up, and the padded call must be answered.
    int stalled = tcp_connect_local(port_);
    int padded = tcp_connect_local(port_);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(padded, 0);
    std::thread stall([stalled] {
        send_all(stalled, xdr_uint(0x80000000u | (2 << 20)) + std::string(3 << 19, 'l'));
    });
    const std::string call =
        rpc_record(rpc_call_body(4, DB_SERVERPROG, DB_SERVERVERS, 0, std::string(300 << 10, 'p')));
    ASSERT_TRUE(send_all(padded, call));
    std::string reply;
    ASSERT_TRUE(read_record(padded, &reply, kWaitMs));
    EXPECT_EQ(xdr_uint(4), reply.substr(0, 4));
    EXPECT_TRUE(wait_peer_closed(stalled, kWaitMs));
    stall.join();
    // A newcomer is served as usual.
    int late = tcp_connect_local(port_);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(send_all(late, null_call(3)));
    ASSERT_TRUE(read_record(late, &reply, kWaitMs));
    close(stalled);
    close(padded);
    close(late);
}

TEST_F(LoopLimits, UnsentBoundStopsReadingUntilRepliesDrain) {
    // The bound is 100 bytes, so every fourth reply closes the gate, also
    // when the socket takes the replies at once; 20,000 calls sent without
    // reading are answered in order once the client reads.
    int fd = tcp_connect_local(port_);
    ASSERT_GE(fd, 0);
    const int kCalls = 20000;
    std::thread sender([fd] {
        std::string all;
        for (int i = 0; i < kCalls; i++) all += null_call(static_cast<uint32_t>(i));
        send_all(fd, all);
    });
    int other = tcp_connect_local(port_);
    ASSERT_GE(other, 0);
    std::string reply;
    ASSERT_TRUE(send_all(other, null_call(7)));
    ASSERT_TRUE(read_record(other, &reply, kWaitMs));
    for (int i = 0; i < kCalls; i++) {
        ASSERT_TRUE(read_record(fd, &reply, kWaitMs)) << i;
        ASSERT_EQ(xdr_uint(static_cast<uint32_t>(i)), reply.substr(0, 4));
    }
    sender.join();
    close(fd);
    close(other);
}

class LoopFairInput : public LoopLimits {
  protected:
    // A bound of 8 MiB: a reader's 64 KiB is small beside the 128 KiB that
    // makes one of the largest holders, as in the server's 1 GiB.
    void SetUp() override { start(0, 0, 60000, 8 << 20); }
};

// The fault: once large senders filled the bound on held bytes, nobody was
// read, so a bystander's null call waited until the stall rule closed one
// of them. Near the bound only the largest holders stop being read.
TEST_F(LoopFairInput, SmallCallsAreServedWhileTheLargestHoldersFillTheBound) {
    // Four connections each send 2.5 MiB of a 3 MiB record that never
    // completes: together more than the 8 MiB bound.
    std::vector<int> pushers;
    std::vector<std::thread> pushing;
    for (int i = 0; i < 4; i++) {
        int fd = tcp_connect_local(port_);
        ASSERT_GE(fd, 0);
        pushers.push_back(fd);
        pushing.emplace_back(
            [fd] { send_all(fd, xdr_uint(0x80000000u | (3 << 20)) + std::string(5 << 19, 'x')); });
    }
    sleep_ms(100);
    int bystander = tcp_connect_local(port_);
    ASSERT_GE(bystander, 0);
    for (uint32_t xid = 1; xid <= 20; xid++) {
        SCOPED_TRACE(xid);
        ASSERT_TRUE(send_all(bystander, null_call(xid)));
        std::string reply;
        // Far less than the stall rule's minute: the bystander is never held up.
        bool got = read_record(bystander, &reply, 5000);
        EXPECT_TRUE(got);
        if (!got) break;
        EXPECT_EQ(xdr_uint(xid), reply.substr(0, 4));
    }
    for (int fd : pushers) shutdown(fd, SHUT_RDWR);
    for (std::thread &t : pushing) t.join();
    for (int fd : pushers) close(fd);
    close(bystander);
}

class LoopDeadlines : public LoopLimits {
  protected:
    static constexpr int kRecordMs = 200;
    static constexpr int kIdleMs = 900;
    void SetUp() override { start(kRecordMs, kIdleMs); }
};

// The fault: a connection that sent part of a record and then nothing, or a
// byte now and then, was kept with no deadline, and so were connections
// that never sent anything: enough of them took every descriptor.
TEST_F(LoopDeadlines, ARecordCompletesInTimeAndAConnectionWithoutCallsGoes) {
    const long start = now_ms();
    int silent = tcp_connect_local(port_);   // part of a record, then nothing
    int trickle = tcp_connect_local(port_);  // a byte of a record every 50 ms
    int idle = tcp_connect_local(port_);     // never a byte
    int busy = tcp_connect_local(port_);     // a null call every 50 ms
    for (int fd : {silent, trickle, idle, busy}) ASSERT_GE(fd, 0);
    const std::string call = null_call(7);
    ASSERT_TRUE(send_all(silent, call.substr(0, 10)));
    std::vector<long> closed_after(4, -1);
    const int fds[] = {silent, trickle, idle, busy};
    for (size_t turn = 0; closed_after[2] < 0 && now_ms() - start < 3 * kIdleMs; turn++) {
        if (turn < call.size() - 1) send_all(trickle, call.substr(turn, 1));
        ASSERT_TRUE(send_all(busy, null_call(static_cast<uint32_t>(turn))));
        std::string reply;
        ASSERT_TRUE(read_record(busy, &reply, kWaitMs)) << "the busy connection is served";
        for (size_t i = 0; i < 3; i++)
            if (closed_after[i] < 0 && wait_peer_closed(fds[i], 0))
                closed_after[i] = now_ms() - start;
        sleep_ms(50);
    }
    // The records' deadline, not the idle timeout, closed the first two.
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "the silent record" : "the trickling record");
        EXPECT_GE(closed_after[i], kRecordMs);
        EXPECT_LT(closed_after[i], kIdleMs);
    }
    EXPECT_GE(closed_after[2], kIdleMs) << "the connection without calls";
    for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace vdb_test
