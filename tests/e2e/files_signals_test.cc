// Files another user could redirect and the signals an operator sends, from
// outside: homes and event logs that another user owns or may write are
// refused at start-up with the path and why; links planted where the server
// creates files (by another user, through setpriv) are never followed;
// SIGHUP reopens the event log, so a rotation by rename loses nothing, and
// never ends a server, with rules or without; a rules path that is no
// longer a regular file keeps the rules in force.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_support.h"
#include "raw_rpc.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_rpc.h"

namespace vdb_test {
namespace {

const uid_t kNobody = 65534;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a shell command as the user nobody, as another user of the machine
// would; its exit status.
int as_nobody(const std::string &command) {
    std::string line =
        "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + command + "'";
    return system(line.c_str());
}

// Waits at most ms for pred to hold; whether it did.
bool wait_for(const std::function<bool()> &pred, unsigned ms = 5000) {
    for (long end = now_ms() + ms; now_ms() < end; sleep_ms(10))
        if (pred()) return true;
    return pred();
}

// The fault: a home another user owned let that user plant the server's
// temporary IDs file as a link to a root-only file, which the server
// truncated and overwrote; --event-log followed a planted link. Each case
// lays its trap in dir and names the server's arguments; the server must
// refuse to start, saying what and why, and leave the victim file as it was.
TEST(Files, PathsAnotherUserCouldRedirectStopStartUp) {
    struct Case {
        const char *name;
        std::function<std::vector<std::string>(const TempDir &)> lay;
        const char *why;
    };
    const Case cases[] = {
        {"a home another user owns",
         [](const TempDir &d) -> std::vector<std::string> {
             EXPECT_EQ(0, chown(d.file("h1").c_str(), kNobody, kNobody));
             return {"-h", d.file("h1")};
         },
         "h1: owned by user 65534"},
        {"a home every user may write",
         [](const TempDir &d) -> std::vector<std::string> {
             EXPECT_EQ(0, chmod(d.file("h1").c_str(), 01777));
             return {"-h", d.file("h1")};
         },
         "h1: writable by other users"},
        {"an event log another user linked to a root-only file",
         [](const TempDir &d) -> std::vector<std::string> {
             EXPECT_EQ(0, as_nobody("ln -s " + d.file("victim") + " " + d.file("pub/events.log")));
             return {"-h", d.file("h1"), "--event-log", d.file("pub/events.log")};
         },
         "events.log: a symbolic link"},
        {"an event log another user made",
         [](const TempDir &d) -> std::vector<std::string> {
             EXPECT_EQ(0, as_nobody("touch " + d.file("pub/events.log")));
             return {"-h", d.file("h1"), "--event-log", d.file("pub/events.log")};
         },
         "events.log: owned by user 65534"},
        {"a -L log file another user linked to a root-only file",
         [](const TempDir &d) -> std::vector<std::string> {
             EXPECT_EQ(0, as_nobody("ln -s " + d.file("victim") + " " + d.file("pub/server.log")));
             return {"-h", d.file("h1"), "-L", d.file("pub/server.log")};
         },
         "server.log: "},
        {"an event log in a directory another user owns",
         [](const TempDir &d) -> std::vector<std::string> {
             EXPECT_EQ(0, chown(d.file("pub").c_str(), kNobody, kNobody));
             EXPECT_EQ(0, chmod(d.file("pub").c_str(), 0755));
             return {"-h", d.file("h1"), "--event-log", d.file("pub/events.log")};
         },
         "its directory "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A directory like /tmp, where everyone may make files but nobody
        // may replace another's.
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.file("pub").c_str(), 0755));
        ASSERT_EQ(0, chmod(dir.file("pub").c_str(), 01777));
        write_file(dir.file("victim"), "secret\n");
        ASSERT_EQ(0, chmod(dir.file("victim").c_str(), 0600));
        std::vector<std::string> args = c.lay(dir);
        TestServer server;
        ASSERT_EQ(TestServer::kExited, server.start(args));
        EXPECT_EQ(1, server.exit_status());
        EXPECT_NE(std::string::npos, server.err().find(c.why)) << server.err();
        EXPECT_EQ("secret\n", read_file(dir.file("victim")));
    }
}

// The fault: the temporary IDs file was opened with O_CREAT|O_TRUNC, through
// whatever link stood at its name. A link there (left by anyone) is removed
// and the file made anew; the link's target is never written.
TEST(Files, ALinkAtTheTemporaryIdsFileIsNeverFollowed) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
    write_file(dir.file("victim"), "secret\n");
    ASSERT_EQ(0,
              symlink(dir.file("victim").c_str(), dir.file("h1/varnholt_db_svc.ids.tmp").c_str()));
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"-h", dir.file("h1")})) << server.err();
    EXPECT_EQ("secret\n", read_file(dir.file("victim")));
    struct stat st;
    ASSERT_EQ(0, lstat(dir.file("h1/varnholt_db_svc.ids").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(0, lstat(dir.file("h1/varnholt_db_svc.ids.tmp").c_str(), &st));
}

// Every directory under root is 0700 and every file 0600 (links not
// followed); the first that is not, or "".
std::string mode_stray(const std::string &root) {
    std::string stray;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
            if ((st.st_mode & 07777) != want && stray.empty()) stray = path;
            if (S_ISDIR(st.st_mode)) walk(path);
        }
        closedir(d);
    };
    walk(root);
    return stray;
}

// The fault: a backup into an existing 0755 directory made its store
// directory 0755 and its files 0644, and a backup into an empty 0777
// directory another user owned was accepted. Targets another user owns or
// may write are refused with the path and why; a backup's directories are
// 0700 and its files 0600, whatever the target's mode.
TEST(Files, BackupsAreTheServersAloneAndGoNowhereAnotherUserControls) {
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
    const std::string sock = dir.file("admin.sock");
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"-h", dir.file("h1"), "--admin", sock}))
        << server.err();
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect());
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
    ASSERT_EQ(
        0, env.open("h1", VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN,
                    0));
    vdb::Db db;
    ASSERT_EQ(0, vdb::Db::create(env, 0, &db));
    ASSERT_EQ(0, db.open("a.db", "", VDB_BTREE, VDB_CREATE, 0));
    ASSERT_EQ(0, db.put(nullptr, "k", "v", 0));
    auto backup = [&](const std::string &to) {
        return admin_request(sock, "{\"cmd\":\"backup\",\"home\":\"h1\",\"dir\":\"" + to + "\"}");
    };
    struct Refused {
        const char *name;
        std::string dir;
        std::function<void()> lay;
        std::string why;
    };
    const Refused refused[] = {
        {"an empty 0777 directory another user owns", dir.file("theirs"),
         [&] {
             ASSERT_EQ(0, mkdir(dir.file("theirs").c_str(), 0755));
             ASSERT_EQ(0, chown(dir.file("theirs").c_str(), kNobody, kNobody));
             ASSERT_EQ(0, chmod(dir.file("theirs").c_str(), 0777));
         },
         dir.file("theirs") + ": owned by user 65534"},
        {"an empty directory every user may write", dir.file("open"),
         [&] {
             ASSERT_EQ(0, mkdir(dir.file("open").c_str(), 0755));
             ASSERT_EQ(0, chmod(dir.file("open").c_str(), 0777));
         },
         dir.file("open") + ": writable by other users"},
        {"a directory inside one another user owns", dir.file("nest/copy"),
         [&] {
             ASSERT_EQ(0, mkdir(dir.file("nest").c_str(), 0755));
             ASSERT_EQ(0, chown(dir.file("nest").c_str(), kNobody, kNobody));
         },
         dir.file("nest/copy") + ": its directory " + dir.file("nest") + " is owned by user 65534"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        r.lay();
        std::string answer = backup(r.dir);
        EXPECT_NE(std::string::npos, answer.find("\"ok\":false")) << answer;
        EXPECT_NE(std::string::npos, answer.find(r.why)) << answer;
        EXPECT_EQ("", mode_stray(r.dir)) << "nothing written";
    }
    // Into an existing 0755 directory of the server's own.
    ASSERT_EQ(0, mkdir(dir.file("mine").c_str(), 0755));
    std::string answer = backup(dir.file("mine"));
    ASSERT_NE(std::string::npos, answer.find("\"ok\":true")) << answer;
    EXPECT_EQ("", mode_stray(dir.file("mine")));
}

// A client that connects and makes one null call, so that the event log
// gets a line.
void one_call() {
    vdb::Connection conn;
    ASSERT_EQ(0, conn.connect());
    EXPECT_EQ(RPC_SUCCESS, conn.call_null());
}

// The fault: SIGHUP ended a server started without --access, and the event
// log was never reopened, so a rotation by rename (logrotate's way) lost it.
TEST(Signals, HupReopensTheEventLogAndNeverEndsTheServer) {
    for (bool with_rules : {false, true}) {
        SCOPED_TRACE(with_rules ? "with rules" : "without rules");
        TempDir dir;
        ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
        const std::string log = dir.file("events.log");
        std::vector<std::string> args = {"-h", dir.file("h1"), "--event-log", log};
        if (with_rules) {
            write_file(dir.file("rules"), "* * rw\n");
            args.insert(args.end(), {"--access", dir.file("rules")});
        }
        TestServer server;
        ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
        one_call();
        ASSERT_EQ(0, rename(log.c_str(), (log + ".1").c_str()));
        ASSERT_EQ(0, kill(server.pid(), SIGHUP));
        // The reopened log takes the next lines; the server goes on serving.
        EXPECT_TRUE(wait_for([&] {
            struct stat st;
            return stat(log.c_str(), &st) == 0;
        }));
        one_call();
        EXPECT_TRUE(wait_for([&] {
            return read_file(log).find("connection accepted") != std::string::npos;
        })) << read_file(log);
        EXPECT_NE(std::string::npos, read_file(log + ".1").find("connection accepted"));
        EXPECT_TRUE(server.running());
    }
}

// The fault: a rules path that had become a directory was read as an
// empty file, and every peer was then closed at accept.
TEST(Signals, ARulesPathThatIsNoRegularFileKeepsTheRulesInForce) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("h1").c_str(), 0755));
    const std::string rules = dir.file("rules");
    write_file(rules, "* 127.0.0.1 rw\n");
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"-h", dir.file("h1"), "--access", rules}))
        << server.err();
    struct Swap {
        const char *name;
        std::function<int()> make;
    };
    const Swap swaps[] = {
        {"a directory", [&] { return mkdir(rules.c_str(), 0755); }},
        {"a link to a directory", [&] { return symlink(dir.path().c_str(), rules.c_str()); }},
        {"a pipe", [&] { return mkfifo(rules.c_str(), 0600); }},
    };
    for (const Swap &s : swaps) {
        SCOPED_TRACE(s.name);
        std::string before = server.err();
        ASSERT_EQ(0, remove(rules.c_str()));
        ASSERT_EQ(0, s.make());
        ASSERT_EQ(0, kill(server.pid(), SIGHUP));
        EXPECT_TRUE(wait_for([&] { return server.err().size() > before.size(); }));
        EXPECT_NE(std::string::npos,
                  server.err().find("not a regular file; the rules in force stay", before.size()))
            << server.err();
        one_call();
    }
}

}  // namespace
}  // namespace vdb_test
