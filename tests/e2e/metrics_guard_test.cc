// The metrics endpoint against those who should not read it, from outside:
// only the addresses of --metrics-allow are answered (the loopback ones by
// default, whatever the endpoint binds), silent scrapers are dropped after
// a second and capped per address, and a flood of scrapes is answered from
// one rendering a second.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_support.h"
#include "raw_rpc.h"
#include "test_server.h"
#include "vdb_rpc.h"

namespace vdb_test {
namespace {

const char kScrape[] = "GET /metrics HTTP/1.1\r\n\r\n";

// All that comes back to a request sent from the address from, until the
// server closes (at most 5 s); "" when nothing does.
std::string request_from(const std::string &from, unsigned short port) {
    int fd =
        tcp_connect_from(from, from.find(':') != std::string::npos ? "::1" : "127.0.0.1", port);
    if (fd < 0) return "";
    send_all(fd, kScrape);
    std::string got;
    char buf[65536];
    for (long end = now_ms() + 5000; now_ms() < end;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

bool answered(const std::string &answer) {
    return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// A server on a fresh home with the metrics endpoint on every address.
class MetricsGuard : public ::testing::Test {
  protected:
    void start(std::vector<std::string> more) {
        ASSERT_EQ(0, mkdir(dir_.file("h1").c_str(), 0755));
        port_ = free_tcp_port();
        std::vector<std::string> args = {"-h", dir_.file("h1"), "--metrics",
                                         "[::]:" + std::to_string(port_)};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_EQ(TestServer::kReady, server_.start(args)) << server_.err();
    }
    TempDir dir_;
    TestServer server_;
    unsigned short port_ = 0;
};

// The fault: a peer that the RPC port closes at accept read the names and
// sizes of every home from the endpoint.
TEST_F(MetricsGuard, OnlyTheAllowedAddressesAreAnswered) {
    if (getenv("VDB_ISOLATED") == nullptr) GTEST_SKIP() << "adds addresses to lo: isolated only";
    ASSERT_EQ(0, system("ip addr add 10.1.1.1/32 dev lo 2>/dev/null; "
                        "ip addr add 10.1.2.1/32 dev lo 2>/dev/null; true"));
    start({});
    EXPECT_TRUE(answered(request_from("127.0.0.1", port_)));
    EXPECT_TRUE(answered(request_from("::1", port_)));
    EXPECT_EQ("", request_from("10.1.1.1", port_)) << "closed at accept";
    server_.stop();
    TestServer other;
    unsigned short port = free_tcp_port();
    ASSERT_EQ(TestServer::kReady,
              other.start({"-h", dir_.file("h1"), "--metrics", "[::]:" + std::to_string(port),
                           "--metrics-allow", "10.1.1.0/24", "--metrics-allow", "::1"}))
        << other.err();
    EXPECT_TRUE(answered(request_from("10.1.1.1", port)));
    EXPECT_TRUE(answered(request_from("::1", port)));
    EXPECT_EQ("", request_from("10.1.2.1", port));
    EXPECT_EQ("", request_from("127.0.0.1", port));
}

// The fault: 64 requests that never finished, each renewed before its 5 s
// deadline, took every scraper slot, and 70 idle connections made scrapes
// fail. One address holds 8 scrapers at most, and a request must be whole
// within a second.
TEST_F(MetricsGuard, SilentScrapersAreCappedPerAddressAndDroppedAfterASecond) {
    start({"--metrics-allow", "127.0.0.0/8"});
    std::vector<int> silent;
    for (int i = 0; i < 9; i++) {
        int fd = tcp_connect_from("127.0.0.1", "127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /met");  // and never the rest
        silent.push_back(fd);
    }
    // The ninth is closed at once; another address is answered meanwhile.
    EXPECT_TRUE(wait_peer_closed(silent.back(), 500));
    EXPECT_TRUE(answered(request_from("127.0.0.2", port_)));
    // The others go once their second is up, well ahead of any answer's 5 s.
    const long start_ms = now_ms();
    for (size_t i = 0; i + 1 < silent.size(); i++) EXPECT_TRUE(wait_peer_closed(silent[i], 4000));
    EXPECT_LT(now_ms() - start_ms, 3000);
    for (int fd : silent) close(fd);
    EXPECT_TRUE(answered(request_from("127.0.0.1", port_)));
}

// The fault: about 4,000 scrapes a second each rendered the text on the
// serving thread. Scrapes within a second of a rendering get that text.
TEST_F(MetricsGuard, ScrapesWithinASecondShareOneRendering) {
    start({});
    std::string first = request_from("127.0.0.1", port_);
    ASSERT_TRUE(answered(first));
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect());
    for (int i = 0; i < 10; i++) ASSERT_EQ(RPC_SUCCESS, conn.call_null());
    std::string second = request_from("127.0.0.1", port_);
    EXPECT_EQ(metrics_parse(first), metrics_parse(second)) << "the same rendering";
    sleep_ms(1100);
    std::string third = request_from("127.0.0.1", port_);
    EXPECT_NE(metrics_parse(first)["vdb_calls_total{procedure=\"null\",status=\"ok\"}"],
              metrics_parse(third)["vdb_calls_total{procedure=\"null\",status=\"ok\"}"]);
}

}  // namespace
}  // namespace vdb_test
