// The connection loop from outside: calls in any fragmenting, large calls
// and values through the client library, clients that stall or never read
// their replies, ten thousand connections, a start over a stale
// registration, and accept without descriptors. After each the server must
// serve everyone else, with its memory bounded.
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_rpc.h"
#include "running_server.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_rpc.h"

namespace vdb_test {
namespace {

using ConnLoop = RunningServer;

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

std::string null_call(uint32_t xid) {
    return rpc_record(rpc_call_body(xid, DB_SERVERPROG, DB_SERVERVERS, 0, ""));
}

// Whether fd answers a null call of this xid with that xid, so that no
// stray reply of an earlier record waits ahead of it.
::testing::AssertionResult answers_next(int fd, uint32_t xid) {
    std::string reply;
    if (!send_all(fd, null_call(xid)) || !read_record(fd, &reply, kCallMs))
        return ::testing::AssertionFailure() << "no reply";
    if (reply.substr(0, 4) != xdr_uint(xid))
        return ::testing::AssertionFailure() << "reply " << hex(reply);
    return ::testing::AssertionSuccess();
}

TEST_F(ConnLoop, CallsInAnyFragmentingAreAnsweredOnce) {
    // env_open of no environment with a home name of 150 KiB: large enough
    // for fragments of 65,536 bytes, and answered without touching a home.
    const std::string args =
        xdr_uint(0) + xdr_opaque(std::string(150 * 1024, 'h')) + xdr_uint(0) + xdr_uint(0);
    const std::string body = rpc_call_body(5, DB_SERVERPROG, DB_SERVERVERS, 5, args);
    const std::string want = xdr_uint(5) + xdr_uint(1) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0) +
                             xdr_uint(0) + xdr_uint(static_cast<uint32_t>(DB_SRV_BAD_ID));
    // A null call whose record goes on with a whole env_create call: one
    // call, its trailing bytes ignored.
    const std::string null_body = rpc_call_body(5, DB_SERVERPROG, DB_SERVERVERS, 0, "");
    const std::string tail = rpc_call_body(6, DB_SERVERPROG, DB_SERVERVERS, 3, xdr_uint(0));
    struct Case {
        const char *name;
        std::string record;
        std::string reply;
    };
    const Case cases[] = {
        {"one fragment", rpc_record(body), want},
        {"1 byte each", rpc_fragments(body, std::vector<size_t>(body.size(), 1)), want},
        {"7 + 13", rpc_fragments(body, {7, 13}), want},
        {"the call header alone first", rpc_fragments(body, {40}), want},
        {"4,000 each", rpc_fragments(body, std::vector<size_t>(body.size() / 4000, 4000)), want},
        {"65,536 each", rpc_fragments(body, {65536, 65536}), want},
        {"zero-length ones", rpc_fragments(body, {0, 40, 0, 0}), want},
        {"null call, then env_create in the last fragment",
         rpc_fragments(null_body + tail, {null_body.size()}),
         xdr_uint(5) + xdr_uint(1) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0)},
    };
    for (const Case &c : cases) {
        for (bool used : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (used ? ", after a call" : ", fresh"));
            int fd = tcp_connect_local(server_.port());
            ASSERT_GE(fd, 0);
            if (used) {
                ASSERT_TRUE(answers_next(fd, 1));
            }
            ASSERT_TRUE(send_all(fd, c.record));
            std::string reply;
            ASSERT_TRUE(read_record(fd, &reply, kCallMs));
            EXPECT_EQ(hex(c.reply), hex(reply));
            EXPECT_TRUE(answers_next(fd, 2));
            close(fd);
        }
    }
    EXPECT_TRUE(still_serving());
}

TEST_F(ConnLoop, RecordPastTheBoundClosesAndGivesItsMemoryBack) {
    const long rss_before = server_.rss_kib();
    ASSERT_GT(rss_before, 0);
    // 40 MiB received and held, then a mark that takes the record past
    // 64 MiB: the connection closes on that mark.
    const std::string first = xdr_uint(40u << 20) + std::string(40u << 20, 'x');
    const std::string past = xdr_uint(0x80000000u | (30u << 20)) + std::string(4096, 'y');
    for (bool used : {false, true}) {
        SCOPED_TRACE(used ? "after a call" : "fresh");
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0);
        if (used) {
            ASSERT_TRUE(answers_next(fd, 1));
        }
        ASSERT_TRUE(send_all(fd, first));
        send_all(fd, past);  // the server may close with part of it unwritten
        EXPECT_TRUE(wait_peer_closed(fd, kCallMs));
        close(fd);
        ASSERT_TRUE(still_serving());
    }
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer's allocator keeps what has been freed in quarantine.)
    const long rss_after = server_.rss_kib();
    EXPECT_LT(rss_after - rss_before, 16 * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
#endif
}

// A server with a home, for calls that carry megabytes.
class BigCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.file("h1");
        mkdir(home_.c_str(), 0755);
        ASSERT_EQ(TestServer::kReady, server_.start({"-h", home_})) << server_.err();
        ASSERT_EQ(0, conn_.connect("127.0.0.1", 60000)) << conn_.last_error();
    }

    TempDir dir_;
    std::string home_;
    TestServer server_;
    vdb::Connection conn_;
};

// The client sends every call above its 64 KiB buffer in several fragments.
TEST_F(BigCalls, LargeCallsAndValuesThroughTheClient) {
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn_, 0, &env));
    [[maybe_unused]] const long rss_before = server_.rss_kib();
    for (size_t size : {size_t{100} << 10, size_t{1} << 20, size_t{60} << 20}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(DB_SRV_BAD_HOME, env.open(std::string(size, 'n'), kOpenFlags, 0))
            << conn_.last_error();
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The connection is idle again and holds none of its calls' bytes.
    const long rss_after = server_.rss_kib();
    EXPECT_LT(rss_after - rss_before, 16 * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
#endif
    ASSERT_EQ(0, env.open("h1", kOpenFlags, 0));
    vdb::Db db;
    ASSERT_EQ(0, vdb::Db::create(env, 0, &db));
    ASSERT_EQ(0, db.open("big.db", "", VDB_BTREE, VDB_CREATE, 0));
    for (size_t size : {size_t{1} << 20, size_t{60} << 20}) {
        SCOPED_TRACE(size);
        std::string value(size, '\0');
        for (size_t i = 0; i < size; i++) value[i] = static_cast<char>(i * 7 + i / 4096);
        const std::string key = "k" + std::to_string(size);
        ASSERT_EQ(0, db.put(nullptr, key, value, 0)) << conn_.last_error();
        std::string got;
        ASSERT_EQ(0, db.get(nullptr, key, "", 0, nullptr, &got)) << conn_.last_error();
        EXPECT_EQ(size, got.size());
        EXPECT_TRUE(got == value);
    }
    vdb::Connection other;
    ASSERT_EQ(0, other.connect("127.0.0.1", kCallMs));
    EXPECT_EQ(RPC_SUCCESS, other.call_null());
}

TEST_F(ConnLoop, StalledAndGreedyClientsDelayNobody) {
    ASSERT_EQ(RPC_SUCCESS, conn_.call_null());
    const long rss_before = server_.rss_kib();
    ASSERT_GT(rss_before, 0);
    // Greedy: 200,000 pipelined calls, none of whose replies is read yet.
    const int kCalls = 200000;
    int greedy = tcp_connect_local(server_.port());
    ASSERT_GE(greedy, 0);
    std::thread sender([greedy] {
        std::string batch;
        for (int i = 0; i < kCalls; i++) {
            batch += null_call(static_cast<uint32_t>(i));
            if (batch.size() > 60000 || i == kCalls - 1) {
                if (!send_all(greedy, batch)) return;
                batch.clear();
            }
        }
    });
    // Stalled: a mark announcing 60 MiB and nothing after it; half of a
    // small record.
    int announced = tcp_connect_local(server_.port());
    int half = tcp_connect_local(server_.port());
    ASSERT_GE(announced, 0);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(send_all(announced, xdr_uint(0x80000000u | (60u << 20))));
    ASSERT_TRUE(send_all(half, null_call(9).substr(0, 20)));

    for (int i = 0; i < 20; i++) ASSERT_EQ(RPC_SUCCESS, conn_.call_null()) << conn_.last_error();
    vdb::Env env;
    EXPECT_EQ(0, vdb::Env::create(&conn_, 0, &env)) << conn_.last_error();
    EXPECT_TRUE(still_serving());
    const long rss_held = server_.rss_kib();
    EXPECT_LT(rss_held - rss_before, 32 * 1024)
        << rss_before << " KiB before, " << rss_held << " KiB while held";

    // Every pipelined call is answered, in order, once its client reads.
    std::string reply;
    for (int i = 0; i < kCalls; i++) {
        ASSERT_TRUE(read_record(greedy, &reply, kCallMs)) << "reply " << i;
        ASSERT_EQ(xdr_uint(static_cast<uint32_t>(i)), reply.substr(0, 4));
    }
    sender.join();
    close(greedy);
    close(announced);
    close(half);
    EXPECT_TRUE(still_serving());
}

// Raises this process's descriptor limit to at least want; false when the
// system does not allow that many.
bool raise_fd_limit(rlim_t want) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= want) return true;
    if (lim.rlim_max < want) lim.rlim_max = want;  // allowed to root only
    lim.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The soft and the hard limit on open files of process pid, from
// /proc/PID/limits; "" when they cannot be read.
std::string open_file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

TEST(ServerStart, RaisesItsOpenFileLimitToTheHardLimit) {
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    if (old.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
    struct rlimit low = {256, old.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    TestServer server;
    TestServer::Outcome started = server.start({});
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_EQ(TestServer::kReady, started) << server.err();
    const std::string hard =
        old.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(old.rlim_max);
    EXPECT_EQ(hard + " " + hard, open_file_limits(server.pid()));
}

TEST_F(ConnLoop, TenThousandConnectionsAreAllServed) {
    const int kConns = 10000;
    if (!raise_fd_limit(kConns + 200)) GTEST_SKIP() << "not enough descriptors for the test";
    // Every connection comes from one address: its cap must not be what
    // stops them.
    ASSERT_EQ(TestServer::kReady,
              server_.start({"--max-connections-per-peer", std::to_string(kConns + 100)}))
        << server_.err();
    ASSERT_EQ(0, conn_.connect("127.0.0.1", kCallMs)) << conn_.last_error();
    std::vector<int> fds;
    std::string reply;
    for (int i = 0; i < kConns; i++) {
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
        ASSERT_TRUE(send_all(fd, null_call(static_cast<uint32_t>(i))));
        ASSERT_TRUE(read_record(fd, &reply, kCallMs)) << "connection " << i;
    }
    EXPECT_GE(server_.fd_count(), kConns);
    EXPECT_TRUE(still_serving());
    long rss = server_.rss_kib();
    EXPECT_LT(rss, 64 * 1024) << rss << " KiB with " << kConns << " connections";
    for (int i = 0; i < kConns; i++) {
        ASSERT_TRUE(answers_next(fds[i], static_cast<uint32_t>(i))) << "connection " << i;
    }
    for (int fd : fds) close(fd);
}

// A listening socket on a port of the system's choice that never accepts:
// connections to it complete while its queue of backlog has room, calls on
// them are never answered. With queued, that many connections are started
// to it and kept in *queued, so that a backlog of 0 leaves the queue full
// and further connects wait for an answer to their SYN that never comes.
int silent_listener(unsigned short *port, int backlog, std::vector<int> *queued) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    for (size_t i = 0; i < queued->capacity(); i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(c, reinterpret_cast<struct sockaddr *>(&addr), len);
        queued->push_back(c);
    }
    usleep(100 * 1000);  // the handshakes that can complete have
    return fd;
}

TEST(ServerStart, StaleRegistrationOnAnotherProgramsPortDoesNotBlock) {
    struct Case {
        const char *name;
        int backlog;
        size_t queued;
    };
    const Case cases[] = {
        {"connects, never answers", 16, 0},
        {"accept queue full, connects hang", 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned short port = 0;
        std::vector<int> queued;
        queued.reserve(c.queued);
        int other = silent_listener(&port, c.backlog, &queued);
        ASSERT_GE(other, 0);
        pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
        ASSERT_TRUE(pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, port));

        TestServer server;
        ASSERT_EQ(TestServer::kReady, server.start({}, "", 30000)) << server.err();
        EXPECT_NE(port, server.port());
        EXPECT_EQ("", server.err());
        vdb::Connection conn;
        ASSERT_EQ(0, conn.connect("127.0.0.1", kCallMs)) << conn.last_error();
        EXPECT_EQ(RPC_SUCCESS, conn.call_null());
        for (int fd : queued) close(fd);
        close(other);
    }
}

// CPU seconds that process pid has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the name (field 2) holds no blank.
    for (int i = 1; i <= 15 && in >> field; i++)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(ConnLoop, AcceptWithoutDescriptorsClosesNewcomersServesOthersAndDoesNotSpin) {
    ASSERT_EQ(RPC_SUCCESS, conn_.call_null());
    const int open_now = server_.fd_count();
    ASSERT_GT(open_now, 0);
    // Room for three more connections, then accept fails.
    struct rlimit old;
    ASSERT_EQ(0, prlimit(server_.pid(), RLIMIT_NOFILE, nullptr, &old));
    struct rlimit tight = {static_cast<rlim_t>(open_now + 3), old.rlim_max};
    ASSERT_EQ(0, prlimit(server_.pid(), RLIMIT_NOFILE, &tight, nullptr));
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, null_call(static_cast<uint32_t>(i))));
        fds.push_back(fd);
    }
    std::string reply;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(read_record(fds[i], &reply, kCallMs)) << i;
    // The rest are taken with the spare descriptor and closed at once: a
    // closed connection, not a wait in the listen queue.
    for (int i = 3; i < 8; i++) EXPECT_TRUE(wait_peer_closed(fds[i], 1000)) << i;
    const double cpu_before = cpu_seconds(server_.pid());
    for (int i = 0; i < 10; i++) EXPECT_EQ(RPC_SUCCESS, conn_.call_null()) << conn_.last_error();
    usleep(500 * 1000);
    // A loop that spins on the refused accept would burn the whole half
    // second; one that waits uses next to nothing.
    if (!vdb_test::kSanitized) {
        EXPECT_LT(cpu_seconds(server_.pid()) - cpu_before, 0.2);
    }
    // Once a descriptor is free, the next newcomer is served. (The server
    // may take a newcomer ahead of seeing the close, so a refused one is
    // tried again.)
    close(fds[0]);
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0);
        served = send_all(fd, null_call(99)) && read_record(fd, &reply, kCallMs);
        close(fd);
        if (!served) usleep(20 * 1000);
    }
    EXPECT_TRUE(served);
    ASSERT_EQ(0, prlimit(server_.pid(), RLIMIT_NOFILE, &old, nullptr));
    for (int i = 1; i < 8; i++) close(fds[i]);
    EXPECT_TRUE(still_serving());
}

// The fault: a connection that had started a record and sent nothing more,
// and one that never sent a byte, were kept with no deadline. The server
// closes the first after --record-timeout and the second after
// --connection-idle-timeout, saying why in the event log; the handle made
// over the idle connection outlives it and answers its owner on a new one.
TEST(ConnDeadlines, StalledRecordsAndIdleConnectionsAreClosedAndHandlesOutliveThem) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
    const std::string log = dir.file("events.log");
    TestServer server;
    ASSERT_EQ(TestServer::kReady,
              server.start({"-h", dir.file("h1"), "--event-log", log, "--record-timeout", "1",
                            "--connection-idle-timeout", "2"}))
        << server.err();
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect());
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
    ASSERT_EQ(0, env.open("h1", kOpenFlags, 0));
    int stalled = tcp_connect_local(server.port());
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(stalled, null_call(1).substr(0, 12)));
    EXPECT_TRUE(wait_peer_closed(stalled, 10000));
    close(stalled);
    auto logged = [&](const char *why) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find(why) != std::string::npos;
    };
    for (long end = now_ms() + 10000; now_ms() < end && !logged("reason=\"idle timeout\"");)
        sleep_ms(20);
    EXPECT_TRUE(logged("reason=\"record timeout\""));
    EXPECT_TRUE(logged("reason=\"idle timeout\""));
    conn.disconnect();
    ASSERT_EQ(0, conn.connect());
    EXPECT_EQ(0, env.close());
}

// The fault: a db_join of a 48 MiB cursor list was refused only once every
// node had been decoded, one allocation each (about 64 bytes a node: over
// 250 MiB for this list). A list longer than the cursors the server holds
// stops decoding at the first node past them: the call is answered as one
// whose arguments do not decode, and the server's peak memory grows by
// little more than the record.
TEST(JoinList, ALongerListThanTheCursorsHeldIsRefusedBeforeItIsDecoded) {
    TempDir dir;
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({})) << server.err();
    const long before = server.peak_rss_kib();
    std::string args = xdr_uint(1);  // db_id
    const std::string node = xdr_uint(1) + xdr_opaque(std::string(4, '\1'));
    args.reserve(args.size() + node.size() * (4u << 20) + 8);
    for (int i = 0; i < (4 << 20); i++) args += node;
    args += xdr_uint(0) + xdr_uint(0);  // the list's end, flags
    int fd = tcp_connect_local(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(
        fd, rpc_record(rpc_call_body(9, DB_SERVERPROG, DB_SERVERVERS, DBPROC_DB_JOIN, args))));
    std::string reply;
    ASSERT_TRUE(read_record(fd, &reply, 30000));
    ASSERT_GE(reply.size(), 24u);
    EXPECT_EQ(xdr_uint(GARBAGE_ARGS), reply.substr(20, 4)) << hex(reply.substr(0, 24));
    EXPECT_LT(server.peak_rss_kib() - before, 150 * 1024) << "KiB more at the peak";
    EXPECT_TRUE(answers_next(fd, 10));
    close(fd);
}

}  // namespace
}  // namespace vdb_test
