// The metrics endpoint as a scraper and an operator see it: the counters
// move with the calls made (by procedure and status), the histograms count
// what the counters count, a scrape stays quick with ten thousand clients
// connected, and bad requests are answered 400 (or 404, 405) while the
// server goes on serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db_server.h"
#include "ops_fixture.h"
#include "ops_support.h"
#include "raw_rpc.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::TempDir;
using vdb_test::TestServer;

class MetricsTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.file("h1");
        mkdir(home_.c_str(), 0755);
        port_ = vdb_test::free_tcp_port();
        ASSERT_NE(port_, 0);
        std::string at = "127.0.0.1:" + std::to_string(port_);
        // Every client of these tests comes from one address: no per-peer cap.
        ASSERT_EQ(server_.start(
                      {"-h", home_, "--metrics", at, "--max-connections-per-peer", "2147483647"}),
                  TestServer::kReady)
            << server_.err();
        ASSERT_EQ(conn_.connect(), 0);
    }

    std::map<std::string, double> scrape() {
        std::string answer = vdb_test::http_request(port_, "GET /metrics HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer.substr(0, 200);
        return vdb_test::metrics_parse(answer);
    }

    TempDir dir_;
    std::string home_;
    unsigned short port_ = 0;
    TestServer server_;
    vdb::Connection conn_;
};

double value(const std::map<std::string, double> &m, const std::string &series) {
    auto it = m.find(series);
    return it == m.end() ? 0 : it->second;
}

std::string calls(const std::string &proc, const std::string &status) {
    return "vdb_calls_total{procedure=\"" + proc + "\",status=\"" + status + "\"}";
}

// Each row makes one call and names the series that it must move by one.
TEST_F(MetricsTest, CallsCountedByProcedureAndStatus) {
    vdb::Env env;
    vdb_test::open_env(&conn_, "h1", &env);
    vdb::Db db;
    vdb_test::open_db(env, "a.db", &db);
    vdb::Db stale = vdb::Db::adopt(&conn_, 12345);

    struct row {
        const char *what;
        std::string series;
        std::function<void()> call;
    };
    std::string out_key, out_data;
    // A call written by hand on a connection of its own, answered ahead of its close.
    auto raw_call = [&](uint32_t proc, const std::string &args) {
        int fd = vdb_test::tcp_connect_local(server_.port());
        std::string body;
        vdb_test::send_all(fd, vdb_test::rpc_record(vdb_test::rpc_call_body(
                                   7, DB_SERVERPROG, DB_SERVERVERS, proc, args)));
        vdb_test::read_record(fd, &body, 5000);
        close(fd);
    };
    const row rows[] = {
        {"null", calls("null", "ok"), [&] { conn_.call_null(); }},
        {"put", calls("db_put", "ok"), [&] { db.put(nullptr, "k", "v", 0); }},
        {"get hit", calls("db_get", "ok"),
         [&] { db.get(nullptr, "k", "", 0, &out_key, &out_data); }},
        {"get miss", calls("db_get", "notfound"),
         [&] { db.get(nullptr, "nokey", "", 0, &out_key, &out_data); }},
        {"bad id", calls("db_get", "bad_id"),
         [&] { stale.get(nullptr, "k", "", 0, &out_key, &out_data); }},
        {"bad home", calls("env_open", "bad_home"),
         [&] {
             vdb::Env other;
             vdb::Env::create(&conn_, 0, &other);
             other.open("nohome", 0, 0);
         }},
        {"library errno", calls("db_bt_minkey", "einval"), [&] { db.bt_minkey(2); }},
        {"garbage args", calls("db_get", "garbage_args"), [&] { raw_call(17, "xy"); }},
        {"no such procedure", calls("unknown", "proc_unavail"), [&] { raw_call(41, ""); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto before = scrape();
        r.call();
        auto after = scrape();
        EXPECT_EQ(value(after, r.series) - value(before, r.series), 1) << r.series;
    }

    // Every histogram counts exactly the calls that the counters count.
    auto m = scrape();
    std::map<std::string, double> per_proc;
    for (const auto &kv : m) {
        if (kv.first.compare(0, 16, "vdb_calls_total{") != 0) continue;
        size_t at = kv.first.find("procedure=\"") + 11;
        per_proc[kv.first.substr(at, kv.first.find('"', at) - at)] += kv.second;
    }
    ASSERT_FALSE(per_proc.empty());
    for (const auto &kv : per_proc) {
        SCOPED_TRACE(kv.first);
        std::string label = "{procedure=\"" + kv.first + "\"}";
        EXPECT_EQ(value(m, "vdb_call_duration_seconds_count" + label), kv.second);
        EXPECT_EQ(value(m, "vdb_call_duration_seconds_bucket{procedure=\"" + kv.first +
                               "\",le=\"+Inf\"}"),
                  kv.second);
    }
    EXPECT_EQ(value(m, "vdb_handles{kind=\"env\"}"), 1);
    EXPECT_EQ(value(m, "vdb_handles{kind=\"db\"}"), 1);
    // Handles of every kind are counted while they live, and only then.
    {
        vdb::Txn txn;
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
        vdb::Cursor cursor;
        ASSERT_EQ(db.cursor(&txn, 0, &cursor), 0);
        auto open = scrape();
        EXPECT_EQ(value(open, "vdb_handles{kind=\"txn\"}"), 1);
        EXPECT_EQ(value(open, "vdb_handles{kind=\"cursor\"}"), 1);
        ASSERT_EQ(cursor.close(), 0);
        ASSERT_EQ(txn.commit(), 0);
    }
    auto closed = scrape();
    EXPECT_EQ(value(closed, "vdb_handles{kind=\"txn\"}"), 0);
    EXPECT_EQ(value(closed, "vdb_handles{kind=\"cursor\"}"), 0);
    EXPECT_EQ(value(closed, "vdb_log_syncs_total") - value(m, "vdb_log_syncs_total"), 1);
    EXPECT_EQ(value(closed, "vdb_commits_per_sync_count"), value(closed, "vdb_log_syncs_total"));
    EXPECT_GE(value(m, "vdb_connections"), 1);
    EXPECT_GE(value(m, "vdb_bytes_total{direction=\"in\"}"), 1);
    EXPECT_GT(value(m, "process_resident_memory_bytes"), 0);
    EXPECT_EQ(m.count("vdb_home_live_data_bytes{home=\"h1\"}"), 1u);
    EXPECT_EQ(m.count("vdb_home_files{home=\"h1\",level=\"0\"}"), 1u);
}

TEST_F(MetricsTest, BadRequestsAnsweredAndServingGoesOn) {
    struct row {
        const char *what;
        std::string request;
        std::string status;
    };
    const row rows[] = {
        {"not http", "hello there\r\n\r\n", "400"},
        {"no version", "GET /metrics\r\n\r\n", "400"},
        {"oversized", "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a'), "400"},
        {"other path", "GET /other HTTP/1.1\r\n\r\n", "404"},
        {"other method", "POST /metrics HTTP/1.1\r\n\r\n", "405"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string answer = vdb_test::http_request(port_, r.request);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + r.status) << answer.substr(0, 100);
    }
    // A scraper that never finishes its request holds nothing up.
    int idle = vdb_test::tcp_connect_local(port_);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(vdb_test::send_all(idle, "GET /metr"));
    EXPECT_EQ(conn_.call_null(), RPC_SUCCESS);
    EXPECT_EQ(scrape().count("vdb_connections"), 1u);
    close(idle);
    EXPECT_EQ(conn_.call_null(), RPC_SUCCESS);
}

TEST_F(MetricsTest, ScrapeQuickWithTenThousandConnections) {
    constexpr int kConns = 10000;
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < kConns + 100) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> fds;
    for (int i = 0; i < kConns; i++) {
        int fd = vdb_test::tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // The server has taken them all once it counts them.
    double open = 0;
    for (int i = 0; i < 200 && open < kConns; i++) {
        open = value(scrape(), "vdb_connections");
        if (open < kConns) usleep(50000);
    }
    EXPECT_GE(open, kConns);
    // The best of three, so that one preempted scrape on a busy machine
    // does not decide.
    double best_ms = 1e9;
    for (int i = 0; i < 3; i++) {
        auto start = std::chrono::steady_clock::now();
        std::string answer = vdb_test::http_request(port_, "GET /metrics HTTP/1.1\r\n\r\n");
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0);
        best_ms = std::min(best_ms, ms);
    }
    if (!vdb_test::kSanitized) {
        EXPECT_LT(best_ms, 50.0);
    }
    for (int fd : fds) close(fd);
}

}  // namespace
