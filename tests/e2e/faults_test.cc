// Faults that must end neither the server nor its other homes, and stops
// that must be clean: a home on a file system that fills up, a stop during
// a backup. The tests mount tmpfs file systems in their own mount namespace
// (the isolated test process's), so they run only as root there and skip
// elsewhere.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops_fixture.h"
#include "ops_support.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using json = nlohmann::json;
using vdb_test::open_db;
using vdb_test::open_env;
using vdb_test::TempDir;
using vdb_test::TestServer;

// Waits at most ms for text to appear on the server's stderr.
bool wait_err(const TestServer &server, const std::string &text, unsigned ms) {
    long until = vdb_test::now_ms() + ms;
    while (server.err().find(text) == std::string::npos) {
        if (vdb_test::now_ms() > until || !server.running()) return false;
        vdb_test::sleep_ms(20);
    }
    return true;
}

// Fills the file system of dir with one file, to the last byte it takes.
void fill(const std::string &file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(64 << 10, 'f');
    for (size_t n = chunk.size(); n > 0;) {
        ssize_t w = write(fd, chunk.data(), n);
        if (w < 0 && errno == ENOSPC && n > 1) {
            n /= 2;
            continue;
        }
        if (w <= 0) break;
    }
    close(fd);
}

class FaultsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (getenv("VDB_ISOLATED") == nullptr || geteuid() != 0)
            GTEST_SKIP() << "needs root inside scripts/isolated.sh (a mount namespace of its own)";
        full_ = dir_.file("full");
        other_ = dir_.file("other");
        ASSERT_EQ(mkdir(full_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(other_.c_str(), 0755), 0);
        if (mount("tmpfs", full_.c_str(), "tmpfs", 0, "size=24m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        server_.stop();
        if (mounted_) umount2(full_.c_str(), MNT_DETACH);
    }

    json status() {
        return json::parse(vdb_test::admin_request(dir_.file("admin.sock"), R"({"cmd":"status"})"),
                           nullptr, false);
    }
    std::string state_of(const std::string &home) {
        json s = status();
        for (const json &h : s["homes"])
            if (h.value("name", "") == home) return h.value("state", "");
        return "";
    }

    TempDir dir_;
    std::string full_, other_;
    bool mounted_ = false;
    TestServer server_;
};

// A full disk aborted the server in the engine's log sync, and after space
// came back the home kept answering ENOSPC until a restart.
TEST_F(FaultsTest, AFullHomeFailsAloneReadsGoOnAndWritesComeBackWithRoom) {
    std::string events = dir_.file("events.log");
    unsigned short metrics = vdb_test::free_tcp_port();
    ASSERT_EQ(
        server_.start({"-h", full_, "-h", other_, "--admin", dir_.file("admin.sock"), "--event-log",
                       events, "--metrics", "127.0.0.1:" + std::to_string(metrics)}),
        TestServer::kReady)
        << server_.err();
    // /readyz: whether every home is served, and if not which and why.
    auto readyz = [&] {
        std::string answer = vdb_test::http_request(metrics, "GET /readyz HTTP/1.1\r\n\r\n");
        size_t body = answer.find("\r\n\r\n");
        return answer.substr(9, 4) + (body == std::string::npos ? "" : answer.substr(body + 4));
    };
    EXPECT_EQ(readyz(), "200 ok\n");
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env, other_env;
    vdb::Db db, other_db;
    open_env(&conn, "full", &env);
    open_db(env, "f.db", &db);
    open_env(&conn, "other", &other_env);
    open_db(other_env, "o.db", &other_db);

    // Synced commits, all acknowledged, ahead of the fault.
    std::vector<std::string> acked;
    for (int i = 0; i < 20; i++) {
        vdb::Txn txn;
        ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(db.put(&txn, key, std::string(1000, 'a' + i % 26), 0), 0);
        ASSERT_EQ(txn.commit(0), 0);
        acked.push_back(key);
    }
    fill(full_ + "/filler");

    // Large puts until one fails: the first answers the disk's error (or
    // the failed engine's code), every later write the failed engine's.
    std::string big(256 << 10, 'b');
    int ret = 0;
    for (int i = 0; i < 64 && ret == 0; i++)
        ret = db.put(nullptr, "big" + std::to_string(i), big, 0);
    EXPECT_TRUE(ret == ENOSPC || ret == VDB_RUNRECOVERY) << ret;
    EXPECT_EQ(db.put(nullptr, "after", "x", 0), VDB_RUNRECOVERY);
    // A sync and a transaction on the failed home are what reached the
    // engine's log again and aborted the process.
    EXPECT_EQ(db.sync(0), VDB_RUNRECOVERY);
    vdb::Txn txn;
    EXPECT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), VDB_RUNRECOVERY);

    ASSERT_TRUE(wait_err(server_, "home full: failed: log write failed", 5000)) << server_.err();
    EXPECT_TRUE(server_.running());
    std::string data, key;
    EXPECT_EQ(db.get(nullptr, acked.back(), "", 0, &key, &data), 0);
    EXPECT_EQ(data, std::string(1000, 'a' + 19 % 26));
    // The other home serves throughout, synced commits included.
    vdb::Txn other_txn;
    ASSERT_EQ(vdb::Txn::begin(other_env, nullptr, 0, &other_txn), 0);
    EXPECT_EQ(other_db.put(&other_txn, "o", "1", 0), 0);
    EXPECT_EQ(other_txn.commit(0), 0);
    EXPECT_EQ(state_of("full"), "failed");
    EXPECT_EQ(state_of("other"), "serving");
    const std::string not_ready = "503 not ready\nhome full: failed: log write failed";
    EXPECT_EQ(readyz().compare(0, not_ready.size(), not_ready), 0) << readyz();

    // Room again: the home recovers by itself and takes writes.
    ASSERT_EQ(unlink((full_ + "/filler").c_str()), 0);
    ASSERT_TRUE(wait_err(server_, "home full: serving: recovered", 15000)) << server_.err();
    EXPECT_EQ(state_of("full"), "serving");
    EXPECT_EQ(readyz(), "200 ok\n");
    vdb::Env env2;
    vdb::Db db2;
    open_env(&conn, "full", &env2);
    open_db(env2, "f.db", &db2);
    for (const std::string &k : acked) {
        SCOPED_TRACE(k);
        EXPECT_EQ(db2.get(nullptr, k, "", 0, &key, &data), 0);
    }
    EXPECT_EQ(db2.put(nullptr, "after", "x", 0), 0);
    vdb::Txn txn2;
    ASSERT_EQ(vdb::Txn::begin(env2, nullptr, 0, &txn2), 0);
    EXPECT_EQ(db2.put(&txn2, "synced", "y", 0), 0);
    EXPECT_EQ(txn2.commit(0), 0);
    EXPECT_TRUE(server_.running());

    FILE *f = fopen(events.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string log;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    fclose(f);
    EXPECT_NE(log.find("home state home=full state=\"failed\""), std::string::npos) << log;
    EXPECT_NE(log.find("home state home=full state=\"serving\""), std::string::npos) << log;
}

// A stop during a backup aborted the server (its copying thread was still
// running at the exit) and left the partial copy behind.
TEST_F(FaultsTest, AStopDuringABackupEndsItCleanly) {
    // The copy goes to another file system (a tmpfs, so copied rather than
    // linked) and is large, so that the stop comes while it runs.
    ASSERT_EQ(mount("tmpfs", full_.c_str(), "tmpfs", MS_REMOUNT, "size=160m,mode=0755"), 0);
    std::string sock = dir_.file("admin.sock");
    ASSERT_EQ(server_.start({"-h", other_, "--admin", sock}), TestServer::kReady) << server_.err();
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    vdb::Db db;
    open_env(&conn, "other", &env);
    open_db(env, "o.db", &db);
    std::mt19937_64 random(7);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 64; i++) {
        for (char &c : chunk) c = static_cast<char>(random());
        ASSERT_EQ(db.put(nullptr, "r" + std::to_string(i), chunk, 0), 0);
    }
    std::string target = full_ + "/copy";
    std::string answer;
    std::thread backup([&] {
        answer = vdb_test::admin_request(
            sock, json{{"cmd", "backup"}, {"home", "other"}, {"dir", target}}.dump());
    });
    struct stat st;
    long until = vdb_test::now_ms() + 10000;
    while (stat((target + "/__vdb_store.tmp").c_str(), &st) != 0 && vdb_test::now_ms() < until)
        vdb_test::sleep_ms(1);
    // Held still while the stop is sent, so that the copy cannot end first.
    server_.pause();
    ASSERT_EQ(kill(server_.pid(), SIGTERM), 0);
    server_.resume();
    ASSERT_TRUE(server_.wait_exit(20000));
    backup.join();
    EXPECT_EQ(server_.exit_status(), 0) << server_.err();
    json a = json::parse(answer, nullptr, false);
    EXPECT_FALSE(a.value("ok", true)) << answer;
    EXPECT_NE(a.value("error", "").find("stopped"), std::string::npos) << answer;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the partial backup is left";
}

}  // namespace
