// The event log as an operator reads it: a connection's acceptance and its
// close by the client with the peer's address (a reset one's too), a
// cursor reclaimed by the sweep with its kind, ID, home and idle time, and
// a slow call; each line starts with an ISO 8601 UTC timestamp, and the
// reclaimed cursor is counted in the metrics too. The log reopened through
// the admin socket after a rotation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ops_fixture.h"
#include "ops_support.h"
#include "raw_rpc.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::TempDir;
using vdb_test::TestServer;

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EventLog, ConnectionsReclaimedHandlesAndSlowCalls) {
    TempDir dir;
    std::string home = dir.file("h1"), log = dir.file("events.log");
    mkdir(home.c_str(), 0755);
    unsigned short port = vdb_test::free_tcp_port();
    TestServer server;
    ASSERT_EQ(server.start({"-t", "1", "-h", home, "--event-log", log, "--slow-call-ms", "1",
                            "--metrics", "127.0.0.1:" + std::to_string(port)}),
              TestServer::kReady)
        << server.err();
    int cursor_id = 0;
    {
        vdb::Connection conn;
        ASSERT_EQ(conn.connect(), 0);
        conn.set_timeout(60000);
        vdb::Env env;
        vdb_test::open_env(&conn, "h1", &env);
        vdb::Db db;
        vdb_test::open_db(env, "a.db", &db);
        // Twenty megabytes take the server well over a millisecond.
        ASSERT_EQ(db.put(nullptr, "big", std::string(20 << 20, 'x'), 0), 0);
        vdb::Cursor idle;
        ASSERT_EQ(db.cursor(nullptr, 0, &idle), 0);
        cursor_id = idle.id();
        // Past the cursor's one-second timeout, the next call's sweep ends it.
        usleep(2200 * 1000);
        EXPECT_EQ(conn.call_null(), RPC_SUCCESS);
        std::string k, d;
        EXPECT_EQ(db.get(nullptr, "nokey", "", 0, &k, &d), VDB_NOTFOUND);
        EXPECT_EQ(idle.get("", "", VDB_FIRST, &k, &d), DB_SRV_BAD_ID);
        idle.release();
    }
    // The client's close is seen at the server's next turn.
    std::map<std::string, double> m;
    for (int i = 0; i < 100 && m["vdb_connections_closed_total{by=\"client\"}"] < 1; i++) {
        if (i > 0) usleep(20 * 1000);
        m = vdb_test::metrics_parse(vdb_test::http_request(port, "GET /metrics HTTP/1.1\r\n\r\n"));
    }
    EXPECT_EQ(m["vdb_handles_reclaimed_total{kind=\"cursor\"}"], 1);
    EXPECT_EQ(m["vdb_connections_closed_total{by=\"client\"}"], 1);

    std::string text = read_file(log);
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    struct row {
        const char *what;
        std::string pattern;
    };
    const row rows[] = {
        {"accepted", stamp + R"(connection accepted peer=127\.0\.0\.1:\d+)"},
        {"reclaimed", stamp + "handle reclaimed kind=cursor id=" + std::to_string(cursor_id) +
                          " home=" + home + R"( idle_s=[23])"},
        {"slow call", stamp + R"(slow call procedure=db_put id=\d+ duration_ms=\d+\.\d{3})"},
        {"closed",
         stamp + R"(connection closed peer=127\.0\.0\.1:\d+ by=client reason="client closed")"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + r.pattern + "\n"))) << text;
    }
    // Every line is an event with its timestamp.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(std::regex_search(line, std::regex("^" + stamp)));
}

// A connection the client resets is logged with the peer it had (the
// socket no longer knows it then), and vdb admin reopen-logs goes on in a
// new file at the log's path after a rotation renamed the old one.
TEST(EventLog, ResetPeerNamedAndReopenedAfterARotation) {
    TempDir dir;
    std::string log = dir.file("events.log"), sock = dir.file("admin.sock");
    TestServer server;
    ASSERT_EQ(server.start({"--event-log", log, "--admin", sock}), TestServer::kReady)
        << server.err();
    auto connections = [&] {
        std::string line = vdb_test::admin_request(sock, R"({"cmd":"status"})");
        size_t at = line.find("\"connections\":");
        return at == std::string::npos ? -1 : atoi(line.c_str() + at + 14);
    };
    auto closed_all = [&] {
        for (int i = 0; i < 500 && connections() != 0; i++) vdb_test::sleep_ms(10);
        return connections() == 0;
    };
    int fd = vdb_test::tcp_connect_local(server.port());
    ASSERT_GE(fd, 0);
    struct sockaddr_in me;
    socklen_t len = sizeof me;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &len), 0);
    for (int i = 0; i < 500 && connections() != 1; i++) vdb_test::sleep_ms(10);
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(fd);
    ASSERT_TRUE(closed_all());
    std::string peer = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    EXPECT_NE(read_file(log).find("connection closed peer=" + peer +
                                  " by=client reason=\"client reset\""),
              std::string::npos)
        << read_file(log);

    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    std::string cmd = std::string(VDB_TOOL_BIN) + " admin --socket " + sock + " reopen-logs";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[128] = {};
    size_t n = fread(out, 1, sizeof out - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(out, n), "event log reopened\n");
    fd = vdb_test::tcp_connect_local(server.port());
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(closed_all());
    EXPECT_NE(read_file(log).find("connection accepted peer=127.0.0.1:"), std::string::npos);
    std::string old = read_file(log + ".1");
    size_t first = old.find("connection accepted");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(old.find("connection accepted", first + 1), std::string::npos) << old;
}

}  // namespace

namespace {

// A bad value of an operator's option, or a place that cannot be opened,
// stops start-up with a message and exit status 1.
TEST(OperatorOptions, BadValuesStopStartup) {
    TempDir dir;
    struct row {
        std::vector<std::string> args;
        std::string err;  // a part of stderr
    };
    const row rows[] = {
        {{"--slow-call-ms", "0"}, "--slow-call-ms 0"},
        {{"--slow-call-ms", "ten"}, "usage:"},
        {{"--metrics", "nocolon"}, "not ADDRESS:PORT"},
        {{"--metrics", "127.0.0.1:notaport"}, "--metrics 127.0.0.1:notaport"},
        {{"--admin", dir.file("no/such/dir/admin.sock")}, "No such file or directory"},
        {{"--event-log", dir.file("no/such/dir/events")}, "No such file or directory"},
        {{"--no-such-option"}, "unrecognized option"},
        {{"--metrics"}, "requires an argument"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        TestServer server;
        ASSERT_EQ(server.start(r.args), TestServer::kExited);
        EXPECT_EQ(server.exit_status(), 1);
        EXPECT_NE(server.err().find(r.err), std::string::npos) << server.err();
    }
}

}  // namespace
