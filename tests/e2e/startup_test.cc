// Start-up as an administrator sees it: the options and their messages and
// exit statuses, the log file, the timeout clamping and warning, the homes
// and their recovery, and the refusal of a second server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using vdb_test::TempDir;
using vdb_test::TestServer;

const std::string kUsage =
    "usage: " + std::string(vdb_test::server_binary()) +
    " [-Vv] [-h home]\n\t[-I idletimeout] [-L logfile] [-t def_timeout] [-T maxtimeout]\n";

std::string prog() {
    return vdb_test::server_binary();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string make_dir(const std::string &path) {
    mkdir(path.c_str(), 0755);
    return path;
}

// Options that end start-up ahead of the service: what they print and how.
TEST(Startup, OptionsThatEndStartup) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;        // exact
        std::string err_regex;  // whole stderr
    };
    const row rows[] = {
        {{"-V"}, 0, "", ""},
        {{"-V", "-x"}, 0, "", ""},  // later options are not read
        {{"-x"},
         1,
         "",
         ".*invalid option -- 'x'\n" +
             std::regex_replace(kUsage, std::regex(R"([\[\]\.])"), R"(\$&)")},
        {{"-t"},
         1,
         "",
         ".*option requires an argument -- 't'\n" +
             std::regex_replace(kUsage, std::regex(R"([\[\]\.])"), R"(\$&)")},
        {{"-I", "60", "-h"}, 1, "", "[^\n]*option requires an argument -- 'h'\n[\\s\\S]*"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        TestServer server;
        ASSERT_EQ(server.start(r.args), TestServer::kExited);
        EXPECT_EQ(server.exit_status(), r.status);
        if (r.args[0] == "-V") {
            EXPECT_TRUE(std::regex_match(
                server.out(), std::regex(R"(Varnholt DB 3\.2\.9 \(RocksDB [0-9.]+\)\n)")))
                << server.out();
            EXPECT_EQ(server.err(), "");
        } else {
            EXPECT_EQ(server.out(), r.out);
            EXPECT_TRUE(std::regex_match(server.err(), std::regex(r.err_regex))) << server.err();
        }
    }
}

// The resource timeout is cut to the maximum silently; the warning counts
// only a resource timeout strictly above the idle timeout.
TEST(Startup, TimeoutClampingAndIdleWarning) {
    struct row {
        std::vector<std::string> args;
        std::string warning;  // "" when none
    };
    const row rows[] = {
        {{}, ""},
        {{"-I", "60"}, "Idle timeout 60 is less than resource timeout 300"},
        {{"-I", "300"}, ""},
        {{"-t", "500", "-T", "400", "-I", "450"}, ""},
        {{"-T", "100"}, ""},
        {{"-T", "100", "-I", "50"}, "Idle timeout 50 is less than resource timeout 100"},
        {{"-t", "10", "-t", "20", "-I", "15"}, "Idle timeout 15 is less than resource timeout 20"},
        {{"-v", "-v", "extra"}, ""},  // a repeated -v and an operand change nothing
    };
    for (const row &r : rows) {
        std::string label;
        for (const std::string &a : r.args) label += a + " ";
        SCOPED_TRACE(label);
        TestServer server;
        ASSERT_EQ(server.start(r.args), TestServer::kReady) << server.err();
        std::string want = r.warning.empty() ? "" : prog() + ":  WARNING: " + r.warning + "\n";
        std::string out = server.out();
        std::string ready = prog() + ":  Ready to receive requests\n";
        if (out.size() >= ready.size() &&
            out.compare(out.size() - ready.size(), ready.size(), ready) == 0)
            out.resize(out.size() - ready.size());
        EXPECT_EQ(out, want);
        EXPECT_EQ(server.err(), "");
    }
}

// A number that is not one, or out of range, is reported by the parser and
// start-up goes on with the setting unchanged.
TEST(Startup, BadNumbersAreReportedAndIgnored) {
    TestServer server;
    ASSERT_EQ(server.start({"-t", "abc", "-I", "0"}), TestServer::kReady);
    EXPECT_EQ(server.err(),
              prog() + ": abc: Invalid argument\n" + prog() + ": 0: Less than minimum value (1)\n");
    EXPECT_EQ(server.out(), "");
}

TEST(Startup, LogFileHoldsOneLineOfTheLastPath) {
    TempDir dir;
    TestServer server;
    ASSERT_EQ(server.start({"-L", dir.file("a"), "-L", dir.file("b")}), TestServer::kReady);
    EXPECT_FALSE(exists(dir.file("a")));
    std::string line = read_file(dir.file("b"));
    std::regex form("varnholt_db_svc: " + std::to_string(server.pid()) +
                    R"( [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n)");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST(Startup, UnwritableLogFileFailsBeforeRecovery) {
    TempDir dir;
    std::string home = make_dir(dir.file("h1"));
    std::string log = dir.file("missing/log");
    TestServer server;
    ASSERT_EQ(server.start({"-v", "-h", home, "-L", log}), TestServer::kExited);
    EXPECT_EQ(server.exit_status(), 1);
    EXPECT_EQ(server.err(), "varnholt_db_svc: " + log + ": No such file or directory\n");
    EXPECT_EQ(server.out().find("Running recovery"), std::string::npos) << server.out();
}

TEST(Startup, SecondServerIsRefusedAtOnce) {
    TestServer first;
    ASSERT_EQ(first.start({}), TestServer::kReady);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-V"}}) {
        TestServer second;
        ASSERT_EQ(second.start(args), TestServer::kExited);
        EXPECT_EQ(second.exit_status(), 1);
        EXPECT_EQ(second.err(), prog() + ": Varnholt DB RPC server already running.\n");
        EXPECT_EQ(second.out(), "");
    }
    EXPECT_TRUE(first.running());
}

// What a new user runs to see that the server is up.
TEST(Startup, RpcinfoSaysReadyAndWaiting) {
    TestServer server;
    ASSERT_EQ(server.start({}), TestServer::kReady);
    FILE *p = popen("rpcinfo -T tcp 127.0.0.1 351457 1 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    pclose(p);
    EXPECT_NE(std::string(buf, n).find("program 351457 version 1 ready and waiting"),
              std::string::npos)
        << buf;
}

// ---- Homes -------------------------------------------------------------------

TEST(Homes, SameNameIsRegisteredOnce) {
    TempDir dir;
    std::string a = make_dir(dir.file("a")), b = make_dir(dir.file("b"));
    make_dir(a + "/x");
    make_dir(b + "/x");
    TestServer server;
    ASSERT_EQ(server.start({"-v", "-h", a + "/x", "-h", b + "/x"}), TestServer::kReady);
    EXPECT_EQ(server.out(), "Added home x in dir " + a +
                                "\nAlready added home name x, at directory " + a +
                                "\nRunning recovery on " + a + "/x\n" + prog() +
                                ":  Ready to receive requests\n");
}

TEST(Homes, VerboseBeforeHomeShowsTheAddedLine) {
    TempDir dir;
    std::string home = make_dir(dir.file("h1"));
    struct row {
        std::vector<std::string> args;
        bool added_line;
    };
    const row rows[] = {{{"-v", "-h", home}, true}, {{"-h", home, "-v"}, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0]);
        TestServer server;
        ASSERT_EQ(server.start(r.args), TestServer::kReady) << server.err();
        std::string out = server.out();
        EXPECT_EQ(out.find("Added home h1 in dir " + dir.path() + "\n") != std::string::npos,
                  r.added_line)
            << out;
        EXPECT_NE(out.find("Running recovery on " + home + "\n"), std::string::npos) << out;
    }
}

TEST(Homes, RecoveryRunsLastHomeFirst) {
    TempDir dir;
    std::string h1 = make_dir(dir.file("h1")), h2 = make_dir(dir.file("h2"));
    TestServer server;
    ASSERT_EQ(server.start({"-v", "-h", h1, "-h", h2}), TestServer::kReady) << server.err();
    std::string out = server.out();
    size_t first = out.find("Running recovery on " + h2 + "\n");
    size_t second = out.find("Running recovery on " + h1 + "\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
}

// SIGTERM and SIGINT stop the server cleanly: it exits with 0, its
// registration is gone (clients are told the program is not registered),
// and what it acknowledged, a synced commit just ahead of the signal, is there for the
// next server.
TEST(Shutdown, SignalStopsCleanlyAndUnregisters) {
    TempDir dir;
    std::string home = make_dir(dir.file("h"));
    const uint32_t open_flags =
        VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TestServer server;
        ASSERT_EQ(server.start({"-h", home}), TestServer::kReady) << server.err();
        std::string key = "k" + std::to_string(sig);
        {
            vdb::Connection conn;
            ASSERT_EQ(0, conn.connect());
            vdb::Env env;
            vdb::Db db;
            vdb::Txn t;
            ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
            ASSERT_EQ(0, env.open("h", open_flags, 0));
            ASSERT_EQ(0, vdb::Db::create(env, 0, &db));
            ASSERT_EQ(0, db.open("s.db", "", VDB_BTREE, VDB_CREATE, 0));
            ASSERT_EQ(0, vdb::Txn::begin(env, nullptr, 0, &t));
            ASSERT_EQ(0, db.put(&t, key, "v", 0));
            ASSERT_EQ(0, t.commit(0));
            // The client's handles stay open: the server closes them.
            ASSERT_EQ(0, kill(server.pid(), sig));
            ASSERT_TRUE(server.wait_exit(10000));
        }
        EXPECT_EQ(0, server.exit_status()) << server.err();
        EXPECT_EQ(0, vdb_test::registered_port());
        vdb::Connection late;
        EXPECT_EQ(VDB_CLIENT_RPC_ERROR, late.connect());
        EXPECT_EQ(RPC_PROGNOTREGISTERED, late.last_stat()) << late.last_error();

        TestServer next;
        ASSERT_EQ(next.start({"-h", home}), TestServer::kReady) << next.err();
        vdb::Connection conn;
        ASSERT_EQ(0, conn.connect());
        vdb::Env env;
        vdb::Db db;
        ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
        ASSERT_EQ(0, env.open("h", open_flags, 0));
        ASSERT_EQ(0, vdb::Db::create(env, 0, &db));
        ASSERT_EQ(0, db.open("s.db", "", VDB_BTREE, 0, 0));
        std::string data;
        EXPECT_EQ(0, db.get(nullptr, key, "", 0, nullptr, &data));
        EXPECT_EQ("v", data);
    }
}

// A home that cannot be opened ends start-up after the library's report,
// ahead of the port mapper registration, and the homes given ahead of it
// are never opened.
TEST(Homes, UnopenableHomeEndsStartup) {
    TempDir dir;
    std::string h1 = make_dir(dir.file("h1"));
    std::string missing = dir.file("missing");
    TestServer server;
    ASSERT_EQ(server.start({"-v", "-h", h1, "-h", missing}), TestServer::kExited);
    EXPECT_EQ(server.exit_status(), 1);
    EXPECT_EQ(server.err(), prog() + ": DBENV->open: No such file or directory\n");
    std::string out = server.out();
    EXPECT_NE(out.find("Running recovery on " + missing + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Running recovery on " + h1), std::string::npos) << out;
    EXPECT_EQ(out.find("Ready"), std::string::npos) << out;
    EXPECT_EQ(vdb_test::registered_port(), 0);
}

// A bare name is a home relative to the working directory; a path of
// separators names none and is refused, and start-up goes on.
TEST(Homes, BareNamesAndSeparatorOnlyPaths) {
    TempDir dir;
    make_dir(dir.file("h1"));
    TestServer server;
    ASSERT_EQ(server.start({"-v", "-h", "h1", "-h", "///"}, dir.path()), TestServer::kReady)
        << server.err();
    EXPECT_NE(server.out().find("Added home h1 in dir .\nRunning recovery on h1\n"),
              std::string::npos)
        << server.out();
    // The library's recovery lines follow on stderr under -v.
    std::string refused = prog() + ": -h ///: the path names no home directory\n";
    EXPECT_EQ(server.err().substr(0, refused.size()), refused) << server.err();
}

}  // namespace
