// The metrics endpoint as a scraper and an operator see it: the counters
// move with the calls made (by procedure and status), the histograms count
// what the counters count, a held commit's duration holds its sync, the
// series are there from the start, /healthz and /readyz answer as probes
// expect, a scrape stays quick with ten thousand clients connected, and bad
// requests are answered 400 (or 404, 405) while the server goes on serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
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
        // Every client of these tests comes from one address: no per-peer
        // cap; and each scrape is rendered anew.
        ASSERT_EQ(server_.start({"-h", home_, "--metrics", at, "--max-connections-per-peer",
                                 "2147483647", "--metrics-cache-ms", "0"}),
                  TestServer::kReady)
            << server_.err();
        ASSERT_EQ(conn_.connect(), 0);
    }

    // A wrong status is recorded without stopping the test, and whatever could be parsed is still
    // returned. The failure message is cut to 200 characters because a full answer is long.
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

// An absent series reads as 0, so a counter that first appears after a call still gives a
// difference of 1. It cannot tell absent from zero; use count() where presence matters.
double value(const std::map<std::string, double> &m, const std::string &series) {
    auto it = m.find(series);
    return it == m.end() ? 0 : it->second;
}

// The map is keyed by the whole series text, so label order and quoting must match the endpoint's
// output exactly, as in vdb_calls_total{procedure="db_get",status="ok"}.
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
    EXPECT_GE(value(m, "vdb_connections_open"), 1);
    EXPECT_GE(value(m, "vdb_bytes_total{direction=\"in\"}"), 1);
    EXPECT_GT(value(m, "process_resident_memory_bytes"), 0);
    EXPECT_EQ(m.count("vdb_home_live_data_bytes{home=\"h1\"}"), 1u);
    EXPECT_EQ(m.count("vdb_home_files{home=\"h1\",level=\"0\"}"), 1u);
}

// A synced commit's duration runs until its reply goes, after the log sync
// that it waits for: the histogram shows what its client waited, less the
// round trip, and no commit is quicker than a sync.
TEST_F(MetricsTest, CommitDurationHoldsTheSyncWait) {
    vdb::Env env;
    vdb_test::open_env(&conn_, "h1", &env);
    vdb::Db db;
    vdb_test::open_db(env, "c.db", &db);
    constexpr int kCommits = 20;
    auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    double null_s = 0, commit_s = 0;
    auto before = scrape();
    for (int i = 0; i < kCommits; i++) {
        auto t = std::chrono::steady_clock::now();
        ASSERT_EQ(conn_.call_null(), RPC_SUCCESS);
        null_s += since(t);
        vdb::Txn txn;
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
        ASSERT_EQ(db.put(&txn, "k" + std::to_string(i), "v", 0), 0);
        t = std::chrono::steady_clock::now();
        ASSERT_EQ(txn.commit(), 0);
        commit_s += since(t);
    }
    auto after = scrape();
    auto delta = [&](const std::string &series) {
        return value(after, series) - value(before, series);
    };
    const std::string label = "{procedure=\"txn_commit\"}";
    ASSERT_EQ(delta("vdb_call_duration_seconds_count" + label), kCommits);
    double server_mean = delta("vdb_call_duration_seconds_sum" + label) / kCommits;
    double client_wait = (commit_s - null_s) / kCommits;  // the commit's share of its round trip
    double syncs = delta("vdb_log_syncs_total");
    ASSERT_GE(syncs, kCommits);  // one client: a sync each
    double sync_mean = delta("vdb_log_sync_duration_seconds_sum") / syncs;
    EXPECT_GE(server_mean, sync_mean) << "client " << client_wait << " s";
    EXPECT_GE(server_mean, 0.5 * client_wait) << "sync " << sync_mean << " s";
    EXPECT_LE(server_mean, commit_s / kCommits);
}

// Every series of a known procedure and status is there at 0 from the
// start, so that the first error ever counted is an increase to an alert;
// beside them the build, the process's start, the connection families and
// the lock counters.
TEST_F(MetricsTest, SeriesPresentFromStartAndFirstErrorIsAnIncrease) {
    auto m = scrape();
    for (const char *proc : {"db_get", "txn_commit", "env_open", "db_put", "dbc_get"})
        for (const char *status : {"ok", "enoent", "incomplete", "runrecovery", "enospc", "eio",
                                   "lock_deadlock", "notfound", "system_err"}) {
            SCOPED_TRACE(std::string(proc) + " " + status);
            EXPECT_EQ(m.count(calls(proc, status)), 1u);
            EXPECT_EQ(value(m, calls(proc, status)), 0);
        }
    EXPECT_EQ(m.count(calls("unknown", "proc_unavail")), 1u);
    EXPECT_EQ(m.count("vdb_call_duration_seconds_count{procedure=\"db_rename\"}"), 1u);
    int builds = 0;
    for (const auto &kv : m)
        if (std::regex_match(
                kv.first,
                std::regex(R"(vdb_build_info\{version="3\.2\.9",rocksdb="\d+\.\d+\.\d+"\})")) &&
            kv.second == 1)
            builds++;
    EXPECT_EQ(builds, 1);
    double started = value(m, "process_start_time_seconds");
    EXPECT_LE(started, static_cast<double>(time(nullptr)) + 1);
    EXPECT_GE(started, static_cast<double>(time(nullptr)) - 600);
    // A gauge and a counter of one family would clash in OpenMetrics.
    EXPECT_EQ(m.count("vdb_connections_open"), 1u);
    for (const auto &kv : m) EXPECT_NE(kv.first.compare(0, 22, "vdb_connections_total{"), 0);

    vdb::Env env;
    vdb_test::open_env(&conn_, "h1", &env);
    vdb::Db missing;
    ASSERT_EQ(vdb::Db::create(env, 0, &missing), 0);
    EXPECT_EQ(missing.open("none.db", "", VDB_BTREE, 0, 0), ENOENT);
    EXPECT_EQ(value(scrape(), calls("db_open", "enoent")), 1);

    // Two transactions writing one key: a conflict, counted apart from
    // deadlocks (none, since no lock is waited for).
    vdb::Db db;
    vdb_test::open_db(env, "l.db", &db);
    vdb::Txn a, b;
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &a), 0);
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &b), 0);
    ASSERT_EQ(db.put(&a, "k", "a", 0), 0);
    auto open = scrape();
    EXPECT_EQ(db.put(&b, "k", "b", 0), VDB_LOCK_DEADLOCK);
    auto conflicted = scrape();
    EXPECT_EQ(
        value(conflicted, "vdb_lock_conflicts_total") - value(open, "vdb_lock_conflicts_total"), 1);
    EXPECT_EQ(value(conflicted, "vdb_lock_deadlocks_total"), 0);
    // The oldest open transaction's age grows while it stays open.
    EXPECT_EQ(value(open, "vdb_home_transactions{home=\"h1\"}"), 2);
    double age = value(open, "vdb_home_oldest_transaction_age_seconds{home=\"h1\"}");
    EXPECT_GT(age, 0);
    EXPECT_GT(value(conflicted, "vdb_home_oldest_transaction_age_seconds{home=\"h1\"}"), age);
    ASSERT_EQ(b.abort(), 0);
    ASSERT_EQ(a.commit(), 0);
    auto ended = scrape();
    EXPECT_EQ(value(ended, "vdb_home_transactions{home=\"h1\"}"), 0);
    EXPECT_EQ(value(ended, "vdb_home_oldest_transaction_age_seconds{home=\"h1\"}"), 0);
}

// /healthz and /readyz as etcd's and Kubernetes' probes use them: 503
// "starting" from the endpoint's start until the homes are recovered (here
// held at the -L log file, a pipe nobody reads yet), then 200 "ok".
TEST(Health, StartingUntilRecoveredThenOk) {
    TempDir dir;
    std::string home = dir.file("h1"), fifo = dir.file("log");
    mkdir(home.c_str(), 0755);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    unsigned short port = vdb_test::free_tcp_port();
    TestServer server;
    server.start({"-h", home, "-L", fifo, "--metrics", "127.0.0.1:" + std::to_string(port)}, "", 0);
    auto status_line = [&](const std::string &path, std::string *body) {
        std::string answer = vdb_test::http_request(port, "GET " + path + " HTTP/1.1\r\n\r\n");
        size_t at = answer.find("\r\n\r\n");
        *body = at == std::string::npos ? "" : answer.substr(at + 4);
        return answer.substr(0, answer.find('\r'));
    };
    std::string body;
    for (int i = 0; i < 200 && status_line("/healthz", &body).empty(); i++) vdb_test::sleep_ms(10);
    for (const char *path : {"/healthz", "/readyz", "/metrics"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(status_line(path, &body), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(body, "starting: the homes are being recovered\n");
    }
    EXPECT_EQ(status_line("/other", &body), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(vdb_test::registered_port(), 0);
    // The log line read, start-up goes on.
    int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    long deadline = vdb_test::now_ms() + 10000;
    while (vdb_test::registered_port() == 0 && vdb_test::now_ms() < deadline)
        vdb_test::sleep_ms(10);
    close(reader);
    ASSERT_NE(vdb_test::registered_port(), 0) << server.err();
    for (const char *path : {"/healthz", "/readyz"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(status_line(path, &body), "HTTP/1.1 200 OK");
        EXPECT_EQ(body, "ok\n");
    }
    EXPECT_EQ(status_line("/metrics", &body), "HTTP/1.1 200 OK");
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
    EXPECT_EQ(scrape().count("vdb_connections_open"), 1u);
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
        open = value(scrape(), "vdb_connections_open");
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
