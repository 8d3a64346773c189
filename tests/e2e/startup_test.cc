// Start-up as an administrator sees it: the options and their messages and
// exit statuses, the log file, the timeout clamping and warning, the homes
// and their recovery, and the refusal of a second server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ops_support.h"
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

// --help starts with the usage text as it is and describes every option
// that its usage names, the short ones too, each on a line of its own.
TEST(Startup, HelpDescribesEveryOption) {
    TestServer server;
    ASSERT_EQ(server.start({"--help"}), TestServer::kExited);
    EXPECT_EQ(server.exit_status(), 0);
    std::string out = server.out();
    ASSERT_EQ(out.compare(0, kUsage.size() - 1, kUsage, 0, kUsage.size() - 1), 0) << out;
    size_t usage_end = out.find("\n  -");
    ASSERT_NE(usage_end, std::string::npos) << out;
    std::string usage = out.substr(0, usage_end), described = out.substr(usage_end);
    std::vector<std::string> options = {"-V", "-v"};  // written together as [-Vv]
    std::regex named(R"([\[ ](-[hILtT]|--[a-z][a-z-]*))");
    for (std::sregex_iterator it(usage.begin(), usage.end(), named), end; it != end; ++it)
        options.push_back((*it)[1]);
    EXPECT_GT(options.size(), 20u);
    for (const std::string &option : options) {
        SCOPED_TRACE(option);
        EXPECT_TRUE(std::regex_search(described, std::regex("\n  " + option + "( |\n)")))
            << described;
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

// Long options that could not work (a port in use, a file that cannot be
// opened) were found only after recovery had run, which may take long;
// a replicated member's log directory and transport address among them.
TEST(Startup, LongOptionsThatCannotWorkEndStartupBeforeRecovery) {
    TempDir dir;
    std::string home = make_dir(dir.file("h1"));
    // A port another socket holds, on every address.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
    std::string port = std::to_string(ntohs(addr.sin_port));
    std::string missing = dir.file("missing/");
    // A replicated member: its log's directory, on a port that is free.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in free_addr = {};
    free_addr.sin_family = AF_INET;
    len = sizeof free_addr;
    ASSERT_EQ(bind(probe, reinterpret_cast<struct sockaddr *>(&free_addr), sizeof free_addr), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<struct sockaddr *>(&free_addr), &len), 0);
    close(probe);
    std::string own = "1@127.0.0.1:" + std::to_string(ntohs(free_addr.sin_port));
    std::string file = dir.file("file");
    std::ofstream(file) << "x";
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(make_dir(dir.file("log")).c_str(), link.c_str()), 0);
    std::string open_log = make_dir(dir.file("open"));
    ASSERT_EQ(chmod(open_log.c_str(), 0777), 0);
    struct row {
        std::vector<std::string> args;
        std::string says;  // a part of stderr
    };
    const row rows[] = {
        {{"--event-log", missing + "events.log"}, "--event-log " + missing + "events.log"},
        {{"--admin", missing + "admin.sock"}, "--admin " + missing + "admin.sock"},
        {{"--access", missing + "rules"}, missing + "rules"},
        {{"--metrics", "127.0.0.1:" + port}, "--metrics"},
        {{"--port", port}, "cannot listen on port " + port},
        {{"--local", missing + "local.sock"}, missing + "local.sock"},
        {{"--replicas", "1@127.0.0.1:" + port, "--replica-id", "1"},
         "--replicas: cannot listen on 127.0.0.1:" + port + " (member 1): Address already in use"},
        {{"--replicas", "1@192.0.2.1:" + port, "--replica-id", "1"},
         "cannot listen on 192.0.2.1:" + port},
        {{"--replicas", own, "--replica-id", "1", "--replica-log", file},
         "--replica-log " + file + ": not a directory"},
        {{"--replicas", own, "--replica-id", "1", "--replica-log", link},
         "--replica-log " + link + ": a symbolic link"},
        {{"--replicas", own, "--replica-id", "1", "--replica-log", open_log},
         "--replica-log " + open_log + ": writable by other users"},
        {{"--replicas", own, "--replica-id", "2"}, "--replica-id 2 is not in --replicas"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.says);
        std::vector<std::string> args = {"-v", "-h", home};
        args.insert(args.end(), r.args.begin(), r.args.end());
        TestServer server;
        ASSERT_EQ(server.start(args), TestServer::kExited) << server.err();
        EXPECT_EQ(server.exit_status(), 1);
        EXPECT_NE(server.err().find(r.says), std::string::npos) << server.err();
        EXPECT_EQ(server.out().find("Running recovery"), std::string::npos) << server.out();
    }
    close(holder);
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
    // --help is none of the short options: it needs no probe, and prints.
    TestServer help;
    ASSERT_EQ(help.start({"--help"}), TestServer::kExited);
    EXPECT_EQ(help.exit_status(), 0) << help.err();
    EXPECT_EQ(help.out().rfind("usage: ", 0), 0u) << help.out();
    EXPECT_NE(help.out().find("--keepalive SECONDS"), std::string::npos) << help.out();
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

// ---- Service manager ---------------------------------------------------------

// The service manager's end of sd_notify: a datagram socket at a path or an
// abstract name, named to the server through NOTIFY_SOCKET.
class NotifyListener {
  public:
    explicit NotifyListener(const std::string &name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                               name.size() + (name[0] == '@' ? 0 : 1));
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len) == 0;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~NotifyListener() {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) close(fd_);
        if (name_[0] == '/') unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    // The next message, or "" when none comes within wait_ms.
    std::string next(int wait_ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return "";
        char buf[512];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

// Type=notify: READY=1 comes once the homes are recovered and the port
// mapper names the service (so a unit ordered after it finds it), and
// STOPPING=1 at a clean stop, to a socket at a path or an abstract name.
TEST(ServiceManager, ReadyAfterRecoveryAndRegistrationStoppingAtStop) {
    TempDir dir;
    std::string home = make_dir(dir.file("h"));
    for (const std::string &name :
         {dir.file("notify"), "@vdb-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        NotifyListener manager(name);
        ASSERT_TRUE(manager.bound());
        TestServer server;
        server.start({"-h", home}, "", 0);
        ASSERT_EQ(manager.next(10000), "READY=1") << server.err();
        unsigned short port = vdb_test::registered_port();
        EXPECT_NE(port, 0);
        EXPECT_TRUE(vdb_test::process_listens_on(server.pid(), port));
        vdb::Connection conn;
        ASSERT_EQ(0, conn.connect());
        vdb::Env env;
        ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
        EXPECT_EQ(0, env.open("h", VDB_CREATE | VDB_INIT_TXN | VDB_INIT_LOG | VDB_INIT_MPOOL, 0));
        EXPECT_EQ(manager.next(0), "");  // told once
        ASSERT_TRUE(server.signal_and_wait(SIGTERM, 10000));
        EXPECT_EQ(manager.next(1000), "STOPPING=1");
        EXPECT_EQ(server.exit_status(), 0);
    }
}

// --port fixes the port across restarts, so that a firewall rule holds; a
// port that is no number in 1..65535, or that another socket holds, ends
// start-up with a message naming it.
TEST(Startup, PortFixedAcrossRestarts) {
    unsigned short port = vdb_test::free_tcp_port();
    ASSERT_NE(port, 0);
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start);
        TestServer server;
        ASSERT_EQ(server.start({"--port", std::to_string(port)}), TestServer::kReady)
            << server.err();
        EXPECT_EQ(server.port(), port);
        vdb::Connection conn;
        ASSERT_EQ(0, conn.connect());
        ASSERT_TRUE(server.signal_and_wait(SIGTERM, 10000));
    }
    int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // The last server's connection may linger in TIME_WAIT on the port.
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(holder, 1));
    struct row {
        std::string value;
        std::string err;
    };
    const row rows[] = {
        {"0", prog() + ": 0: Less than minimum value (1)\n"},
        {"65536", prog() + ": 65536: Greater than maximum value (65535)\n"},
        {"http", prog() + ": http: Invalid argument\n"},
        {std::to_string(port),
         prog() + ": cannot listen on port " + std::to_string(port) + ": Address already in use\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        TestServer server;
        ASSERT_EQ(server.start({"--port", r.value}), TestServer::kExited);
        EXPECT_EQ(server.exit_status(), 1);
        EXPECT_EQ(server.err(), r.err);
    }
    close(holder);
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
