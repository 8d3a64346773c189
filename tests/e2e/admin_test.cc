// The admin socket as an operator uses it: status by hand and through
// vdb admin, the answers to bad requests, the connections and transactions
// listed and ended, the databases of a home, backup targets refused with
// their cause, the socket gone after a clean stop, the refusal of another
// user, and an online backup taken while a client commits, served
// afterwards as a home of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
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

class AdminTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.file("src");
        mkdir(home_.c_str(), 0755);
        socket_ = dir_.file("admin.sock");
        ASSERT_EQ(server_.start({"-h", home_, "--admin", socket_}), TestServer::kReady)
            << server_.err();
    }

    json ask(const json &req) {
        std::string line = vdb_test::admin_request(socket_, req.dump());
        json answer = json::parse(line, nullptr, false);
        EXPECT_TRUE(answer.is_object()) << line;
        return answer;
    }

    // The output of vdb with args; its exit status in *status.
    std::string tool(const std::string &args, int *status) {
        std::string cmd = std::string(VDB_TOOL_BIN) + " " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = p != nullptr ? pclose(p) : -1;
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    TempDir dir_;
    std::string home_, socket_;
    TestServer server_;
};

TEST_F(AdminTest, StatusByHandAndThroughTheTool) {
    struct stat st;
    ASSERT_EQ(stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    open_env(&conn, "src", &env);

    json s = ask({{"cmd", "status"}});
    EXPECT_TRUE(s.value("ok", false));
    EXPECT_EQ(s["homes"][0].value("name", ""), "src");
    EXPECT_EQ(s["homes"][0].value("path", ""), home_);
    EXPECT_EQ(s.value("connections", 0), 1);
    EXPECT_EQ(s["handles"].value("env", 0), 1);
    EXPECT_GT(s["memory"].value("resident_bytes", 0), 0);
    EXPECT_TRUE(s.contains("calls_per_second"));
    EXPECT_TRUE(s["log_syncs"].contains("total"));

    int rc;
    std::string text = tool("admin --socket " + socket_ + " status", &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("homes        src (" + home_ + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("handles      env 1, db 0, txn 0, cursor 0"), std::string::npos) << text;
    text = tool("admin --socket " + socket_ + " status --json", &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(json::parse(text, nullptr, false).value("connections", -1), 1) << text;
    text = tool("admin --socket " + dir_.file("none.sock") + " status", &rc);
    EXPECT_EQ(rc, 1) << text;

    struct row {
        const char *what;
        std::string line;
        std::string error;  // a part of the answer's error
    };
    const row rows[] = {
        {"not json", "status please", "not a request"},
        {"no cmd", "{}", "not a request"},
        {"unknown cmd", R"({"cmd":"reboot"})", "unknown cmd"},
        {"backup without dir", R"({"cmd":"backup","home":"src"})", "needs"},
        {"backup of no home", R"({"cmd":"backup","home":"nope","dir":"/tmp/x"})", "no home"},
        {"relative dir", R"({"cmd":"backup","home":"src","dir":"x"})", "absolute"},
        {"end-transaction without id", R"({"cmd":"end-transaction"})", "needs \"id\""},
        {"end-connection of none", R"({"cmd":"end-connection","id":999999})",
         "no open connection 999999"},
        {"replicas without replicated homes",
         R"({"cmd":"replicas","action":"add","member":"2@10.0.0.2:7100"})",
         "this server keeps no replicated homes (--replicas)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        json answer = json::parse(vdb_test::admin_request(socket_, r.line), nullptr, false);
        EXPECT_FALSE(answer.value("ok", true));
        EXPECT_NE(answer.value("error", "").find(r.error), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(conn.call_null(), RPC_SUCCESS);
}

// The databases of a served home, listed from its catalog with their types
// and counts while a client has them open, and the refusals named.
TEST_F(AdminTest, DatabasesOfAHomeListedWithTypeAndCount) {
    EXPECT_EQ(ask({{"cmd", "databases"}, {"home", "src"}})["databases"], json::array());
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    open_env(&conn, "src", &env);
    vdb::Db plain, sub;
    open_db(env, "plain.db", &plain);
    ASSERT_EQ(vdb::Db::create(env, 0, &sub), 0);
    ASSERT_EQ(sub.open("multi.db", "users", VDB_HASH, VDB_CREATE, 0), 0);
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(plain.put(nullptr, k, "v", 0), 0);
    ASSERT_EQ(sub.put(nullptr, "ann", "1", 0), 0);
    json answer = ask({{"cmd", "databases"}, {"home", "src"}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer.value("home", ""), "src");
    const json want = json::parse(R"([
        {"file":"multi.db","subdb":"users","type":"hash","records":1},
        {"file":"plain.db","subdb":null,"type":"btree","records":3}])");
    EXPECT_EQ(answer["databases"], want) << answer.dump();
    struct row {
        json req;
        std::string error;
    };
    const row rows[] = {
        {{{"cmd", "databases"}}, "databases needs \"home\""},
        {{{"cmd", "databases"}, {"home", 7}}, "databases needs \"home\""},
        {{{"cmd", "databases"}, {"home", "nope"}}, "no home named nope"},
    };
    for (const row &r : rows) {
        answer = ask(r.req);
        EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_EQ(answer.value("error", ""), r.error) << answer.dump();
    }
    // The client's handles are untouched by the listing's own environment.
    EXPECT_EQ(plain.put(nullptr, "d", "v", 0), 0);
    EXPECT_EQ(ask({{"cmd", "databases"}, {"home", "src"}})["databases"][1].value("records", 0), 4);
}

// A backup's target is refused with its path and the cause: a regular file,
// a missing parent, a directory that holds something, a place inside the
// served home (the copy would copy itself, beside the engine's files).
TEST_F(AdminTest, BackupTargetsRefusedWithPathAndCause) {
    std::string file = dir_.file("file"), full = dir_.file("full");
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(close(open((full + "/x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    struct row {
        std::string dir;
        std::string error;
    };
    const row rows[] = {
        {file, "backup: " + file + ": exists and is not a directory"},
        {dir_.file("none/copy"), "backup: " + dir_.file("none/copy") + ": its directory " +
                                     dir_.file("none") + ": No such file or directory"},
        {full, "backup: " + full + ": directory not empty"},
        {home_ + "/copy", "backup: " + home_ + "/copy: inside the served home src (" + home_ + ")"},
        {dir_.path() + "/./src/../src/copy",
         "backup: " + dir_.path() + "/./src/../src/copy: inside the served home src (" + home_ +
             ")"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dir);
        json answer = ask({{"cmd", "backup"}, {"home", "src"}, {"dir", r.dir}});
        EXPECT_FALSE(answer.value("ok", true));
        EXPECT_EQ(answer.value("error", ""), r.error);
    }
    struct stat st;
    EXPECT_NE(stat((home_ + "/copy").c_str(), &st), 0);
    EXPECT_TRUE(
        ask({{"cmd", "backup"}, {"home", "src"}, {"dir", dir_.file("copy")}}).value("ok", false));
}

// The connections and the open transactions as an operator finds who holds
// things up, then ends them: the transaction aborted as its timeout would
// (its handle gone), the connection closed; by hand and through vdb admin,
// as text and --json.
TEST_F(AdminTest, ConnectionsAndTransactionsListedAndEnded) {
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    open_env(&conn, "src", &env);
    vdb::Db db;
    open_db(env, "t.db", &db);
    vdb::Txn txn;
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(db.put(&txn, "k", "v", 0), 0);
    vdb::Cursor cursor;
    ASSERT_EQ(db.cursor(&txn, 0, &cursor), 0);

    int rc;
    json conns =
        json::parse(tool("admin --socket " + socket_ + " connections --json", &rc), nullptr, false);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(conns["connections"].size(), 1u) << conns.dump();
    const json &c = conns["connections"][0];
    EXPECT_EQ(c.value("peer", "").compare(0, 10, "127.0.0.1:"), 0) << c.dump();
    EXPECT_EQ(c.value("identity", ""), "unverified");
    EXPECT_GE(c.value("calls", 0), 6);
    EXPECT_GT(c.value("bytes_in", 0), 0);
    EXPECT_GT(c.value("bytes_out", 0), 0);
    EXPECT_EQ(c.value("transactions", 0), 1);
    EXPECT_EQ(c.value("cursors", 0), 1);
    int64_t conn_id = c.value("id", 0LL);

    json txns = json::parse(tool("admin --socket " + socket_ + " transactions --json", &rc),
                            nullptr, false);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(txns["transactions"].size(), 1u) << txns.dump();
    const json &t = txns["transactions"][0];
    EXPECT_EQ(t.value("home", ""), "src");
    EXPECT_EQ(t.value("connection", 0LL), conn_id);
    EXPECT_EQ(t.value("owner", "").compare(0, 9, "127.0.0.1"), 0) << t.dump();
    EXPECT_GE(t.value("age_seconds", -1.0), 0);
    int64_t txn_id = t.value("id", 0LL);
    std::string text = tool("admin --socket " + socket_ + " transactions", &rc);
    EXPECT_NE(text.find(std::to_string(txn_id) + " "), std::string::npos) << text;

    text = tool("admin --socket " + socket_ + " end-transaction " + std::to_string(txn_id), &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(text, "transaction " + std::to_string(txn_id) + " aborted\n");
    EXPECT_EQ(txn.commit(), DB_SRV_BAD_ID);
    std::string value;
    EXPECT_EQ(db.get(nullptr, "k", "", 0, nullptr, &value), VDB_NOTFOUND);
    EXPECT_TRUE(ask({{"cmd", "transactions"}})["transactions"].empty());
    EXPECT_EQ(ask({{"cmd", "end-transaction"}, {"id", txn_id}}).value("error", ""),
              "end-transaction: no open transaction " + std::to_string(txn_id));

    text =
        tool("admin --socket " + socket_ + " end-connection " + std::to_string(conn_id) + " --json",
             &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(json::parse(text, nullptr, false).value("id", 0LL), conn_id) << text;
    EXPECT_NE(conn.call_null(), RPC_SUCCESS);
    EXPECT_TRUE(ask({{"cmd", "connections"}})["connections"].empty());
    text = tool("admin --socket " + socket_ + " end-connection " + std::to_string(conn_id), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(text,
              "vdb: admin: end-connection: no open connection " + std::to_string(conn_id) + "\n");
}

// A clean stop leaves no socket file behind to connect to.
TEST_F(AdminTest, SocketRemovedAtACleanStop) {
    ASSERT_TRUE(server_.signal_and_wait(SIGTERM, 10000));
    EXPECT_EQ(server_.exit_status(), 0);
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(AdminTest, AnotherUserIsRefused) {
    // Opened to everyone, so that only the credentials check stands.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        std::string line = vdb_test::admin_request(socket_, R"({"cmd":"status"})");
        _exit(line.find("permission denied") != std::string::npos ? 0 : line.empty() ? 4 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no setuid, 4: no answer, 5: served";
    EXPECT_TRUE(ask({{"cmd", "status"}}).value("ok", false));
}

// The keys of every record of database file in the open environment, walked
// with a cursor; the records' data in *data.
std::vector<std::string> walk(const vdb::Env &env, const std::string &file,
                              std::vector<std::string> *data) {
    vdb::Db db;
    std::vector<std::string> keys;
    EXPECT_EQ(vdb::Db::create(env, 0, &db), 0);
    EXPECT_EQ(db.open(file, "", VDB_BTREE, 0, 0), 0) << file;
    vdb::Cursor c;
    EXPECT_EQ(db.cursor(nullptr, 0, &c), 0);
    std::string k, d;
    int ret;
    while ((ret = c.get("", "", VDB_NEXT, &k, &d)) == 0) {
        keys.push_back(k);
        data->push_back(d);
    }
    EXPECT_EQ(ret, VDB_NOTFOUND);
    return keys;
}

// The whole content of the file at path ("" when it cannot be read).
std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f != nullptr) fclose(f);
    return out;
}

std::string key_of(int i, char part) {
    char buf[32];
    snprintf(buf, sizeof buf, "k%06d.%c", i, part);
    return buf;
}

TEST_F(AdminTest, BackupWhileAClientCommitsIsAPointInTimeCopy) {
    // A fixed database, and a transaction that stays open over the backup.
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    open_env(&conn, "src", &env);
    vdb::Db fixed;
    open_db(env, "fixed.db", &fixed);
    for (int i = 0; i < 100; i++) ASSERT_EQ(fixed.put(nullptr, key_of(i, 'f'), "v", 0), 0);
    vdb::Db moving;
    open_db(env, "moving.db", &moving);
    vdb::Txn open_txn;
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &open_txn), 0);
    ASSERT_EQ(moving.put(&open_txn, "uncommitted", "x", 0), 0);

    // The writer commits two records per transaction, numbered in order.
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false}, failed{false};
    std::thread writer([&] {
        vdb::Connection wc;
        vdb::Env we;
        vdb::Db wd;
        if (wc.connect() != 0 || vdb::Env::create(&wc, 0, &we) != 0 ||
            we.open("src", vdb_test::kOpsEnvFlags, 0) != 0 || vdb::Db::create(we, 0, &wd) != 0 ||
            wd.open("moving.db", "", VDB_BTREE, 0, 0) != 0) {
            failed = true;
            return;
        }
        for (int i = 0; !stop; i++) {
            vdb::Txn t;
            if (vdb::Txn::begin(we, nullptr, 0, &t) != 0 ||
                wd.put(&t, key_of(i, 'a'), std::to_string(i), 0) != 0 ||
                wd.put(&t, key_of(i, 'b'), std::to_string(i), 0) != 0 || t.commit() != 0) {
                failed = true;
                return;
            }
            committed = i + 1;
        }
    });
    while (committed < 200 && !failed) usleep(1000);
    int low = committed;
    std::string copy = dir_.file("copy");
    json answer = ask({{"cmd", "backup"}, {"home", "src"}, {"dir", copy}});
    int high = committed;
    stop = true;
    writer.join();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(open_txn.commit(), 0);
    // An existing, non-empty directory is refused.
    answer = ask({{"cmd", "backup"}, {"home", "src"}, {"dir", copy}});
    EXPECT_FALSE(answer.value("ok", true));

    // Served as a home of its own after its recovery.
    ASSERT_EQ(server_.start({"-h", copy}), TestServer::kReady) << server_.err();
    vdb::Connection cc;
    ASSERT_EQ(cc.connect(), 0);
    vdb::Env ce;
    open_env(&cc, "copy", &ce);
    std::vector<std::string> data;
    std::vector<std::string> keys = walk(ce, "fixed.db", &data);
    ASSERT_EQ(keys.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(keys[i], key_of(i, 'f'));
    data.clear();
    keys = walk(ce, "moving.db", &data);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "uncommitted"), 0);
    // Whole transactions from the first on, none missing, none cut in two.
    ASSERT_EQ(keys.size() % 2, 0u);
    int n = static_cast<int>(keys.size() / 2);
    EXPECT_GE(n, low);
    EXPECT_LE(n, high);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(keys[2 * i], key_of(i, 'a'));
        ASSERT_EQ(keys[2 * i + 1], key_of(i, 'b'));
        ASSERT_EQ(data[2 * i], std::to_string(i));
    }
}

// A backup had nothing that marked it complete, so a partial copy served as
// an empty home, and it left out the home's ID file.
TEST_F(AdminTest, ABackupIsServedOnlyWholeAndIntact) {
    vdb::Connection conn;
    ASSERT_EQ(conn.connect(), 0);
    vdb::Env env;
    open_env(&conn, "src", &env);
    vdb::Db db;
    open_db(env, "d.db", &db);
    for (int i = 0; i < 50; i++) ASSERT_EQ(db.put(nullptr, key_of(i, 'k'), "v", 0), 0);
    std::string copy = dir_.file("copy");
    json answer = ask({{"cmd", "backup"}, {"home", "src"}, {"dir", copy}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    server_.stop();
    int rc;
    std::string text = tool("admin verify " + copy, &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("a complete backup of src"), std::string::npos) << text;
    EXPECT_EQ(read_file(copy + "/varnholt_db_svc.ids"), read_file(home_ + "/varnholt_db_svc.ids"));

    // Copies of the backup, each spoilt one way: the check names what is
    // wrong, and the server refuses the directory as a home.
    struct row {
        const char *what;
        const char *spoil;  // a shell command run in the copy
        const char *says;
    };
    const row rows[] = {
        {"a changed byte", "printf X | dd of=$(ls __vdb_store/*.sst | head -1) conv=notrunc",
         ".sst: its SHA-256 is not the manifest's"},
        {"a missing file", "rm varnholt_db_svc.ids", "varnholt_db_svc.ids: No such file"},
        {"an unfinished copy", "mv __vdb_store __vdb_store.tmp", "holds an incomplete backup"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string spoilt = dir_.file("spoilt");
        std::string cmd = "rm -rf " + spoilt + " && cp -a " + copy + " " + spoilt + " && cd " +
                          spoilt + " && { " + r.spoil + "; } >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        text = tool("admin verify " + spoilt, &rc);
        EXPECT_EQ(rc, 1) << text;
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        EXPECT_EQ(server_.start({"-h", spoilt}), TestServer::kExited);
        EXPECT_EQ(server_.exit_status(), 1);
        EXPECT_NE(server_.err().find("refused as a home: "), std::string::npos) << server_.err();
        EXPECT_NE(server_.err().find(r.says), std::string::npos) << server_.err();
    }

    // The intact one serves, and is no longer taken for a backup.
    ASSERT_EQ(server_.start({"-h", copy}), TestServer::kReady) << server_.err();
    vdb::Connection cc;
    ASSERT_EQ(cc.connect(), 0);
    vdb::Env ce;
    open_env(&cc, "copy", &ce);
    std::vector<std::string> data;
    EXPECT_EQ(walk(ce, "d.db", &data).size(), 50u);
    text = tool("admin verify " + copy, &rc);
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("was served since its backup was taken"), std::string::npos) << text;
}

}  // namespace
