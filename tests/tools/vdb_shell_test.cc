// The shell keeps transactions whole: a failed command fails the open
// transaction and commit then aborts it, --bail stops a script, Ctrl-C at a
// terminal cancels the line or the running command and stays, and every way
// out aborts an open transaction, whose records are free at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "vdb.h"
#include "vdb_client.h"
#include "vdb_fixture.h"

namespace {

using namespace vdb_fixture;
using namespace std::string_literals;

class VdbShellTest : public VdbTest {
  protected:
    // Whether key of file can be written at once by another client (no
    // transaction holds it locked); the write is undone.
    bool writable(const std::string &file, const std::string &key) {
        vdb::Connection conn;
        vdb::Env env;
        open_env(&conn, &env);
        vdb::Db db;
        vdb::Txn txn;
        if (vdb::Db::create(env, 0, &db) != 0 || db.open(file, "", VDB_UNKNOWN, 0, 0) != 0 ||
            vdb::Txn::begin(env, nullptr, 0, &txn) != 0)
            return false;
        int status = db.put(&txn, key, "probe", 0);
        txn.abort();
        return status == 0;
    }
};

TEST_F(VdbShellTest, AFailedCommandFailsTheTransactionAndCommitAbortsIt) {
    ASSERT_EQ(vdb({"--create", "c.db", "put", "seed", "0"}).status, 0);
    Holder other;
    hold(&other, "c.db", "locked");
    const std::string failed_commit =
        "vdb: commit: the transaction failed at \"put locked mine\"; it was aborted, and nothing "
        "of it is committed\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string script;
        int status;
        std::vector<std::string> err;        // lines stderr holds, in order
        std::vector<std::string> committed;  // keys there afterwards
        std::vector<std::string> absent;     // keys not there
    } cases[] = {
        {"a conflict between begin and commit",
         {"c.db", "shell"},
         "begin\nput x 1\nput locked mine\nput y 2\ncommit\nput after 1\n",
         1,
         {"(in the open transaction: abort it, then begin again)\n",
          "vdb: put: the open transaction failed at \"put locked mine\": abort it (commit aborts "
          "it too)\n",
          failed_commit},
         {"after"},
         {"x", "y"}},
        {"a usage error fails it too",
         {"c.db", "shell"},
         "begin\nput u 1\nput onlykey\ncommit\n",
         2,
         {"vdb: commit: the transaction failed at \"put onlykey\""},
         {},
         {"u"}},
        {"a missing key does not",
         {"c.db", "shell"},
         "begin\nget nope\nput m 1\ncommit\n",
         1,
         {"vdb: get: -30991: "},
         {"m"},
         {}},
        {"--bail stops the script at its first failure",
         {"--bail", "c.db", "shell"},
         "put b1 1\nget nope\nput b2 2\n",
         1,
         {"vdb: get: -30991: "},
         {"b1"},
         {"b2"}},
        {"set bail on, inside a transaction",
         {"c.db", "shell"},
         "set bail on\nbegin\nput s1 1\nput locked mine\nput s2 2\ncommit\n",
         1,
         {"vdb: shell: the open transaction was aborted at the first failure (bail)\n"},
         {},
         {"s1", "s2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = vdb(c.args, c.script);
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t at = 0;
        for (const std::string &line : c.err) {
            size_t found = r.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << "no \"" << line << "\" in\n" << r.err;
            if (found != std::string::npos) at = found + line.size();
        }
        for (const std::string &k : c.committed) EXPECT_EQ(vdb({"c.db", "get", k}).status, 0) << k;
        for (const std::string &k : c.absent) EXPECT_EQ(vdb({"c.db", "get", k}).status, 1) << k;
    }
    EXPECT_EQ(other.txn.abort(), 0);
}

TEST_F(VdbShellTest, CtrlCAtATerminalCancelsAndStaysAndEveryWayOutFreesTheRecords) {
    std::string dump = R"({"vdb_dump":1,"type":"btree"})"
                       "\n";
    for (int i = 0; i < 50000; i++)
        dump += R"({"key":"k)" + std::to_string(100000 + i) + R"(","data":"v"})" + "\n";
    write_file(dir_.file("all"), dump);
    ASSERT_EQ(vdb({"c.db", "load", "-f", dir_.file("all")}).status, 0);

    std::unique_ptr<Driven> t = drive(Driven::kTerminal, {"c.db", "shell"});
    ASSERT_TRUE(t->wait_prompt("vdb c.db> ")) << t->out();
    t->type("begin\n");
    ASSERT_TRUE(t->wait_prompt("vdb c.db*> ")) << t->out();
    t->type("put k100007 mine\n");
    ASSERT_TRUE(t->wait_prompt("vdb c.db*> ")) << t->out();
    // The scan stops while it writes to the terminal, which the test does
    // not read: the Ctrl-C comes in the middle of it.
    t->type("scan\n");
    ASSERT_TRUE(t->wait_for("k100001\tv")) << t->out();
    t->type("\x03");
    ASSERT_TRUE(t->wait_for("vdb: scan: interrupted")) << t->out();
    ASSERT_TRUE(t->wait_prompt("vdb c.db*> ")) << t->out();
    EXPECT_FALSE(writable("c.db", "k100007"));  // still the shell's
    // At the prompt: the line typed so far goes, and is not run.
    t->type("put k100008 half");
    t->type("\x03");
    ASSERT_TRUE(t->wait_prompt("vdb c.db*> ")) << t->out();
    t->type("get k100007\n");
    ASSERT_TRUE(t->wait_for("mine\r\n")) << t->out();
    ASSERT_TRUE(t->wait_prompt("vdb c.db*> ")) << t->out();
    t->type("\x04");  // Ctrl-D
    EXPECT_EQ(t->finish(), 1) << t->out();
    EXPECT_NE(t->out().find("\r\nvdb: shell: the open transaction was aborted at the end of input"),
              std::string::npos)
        << t->out();
    EXPECT_TRUE(writable("c.db", "k100007"));
    EXPECT_EQ(vdb({"c.db", "get", "k100007"}).out, "v\n");
    EXPECT_EQ(vdb({"c.db", "get", "k100008"}).out, "v\n");
    std::string history = read_file(dir_.file(".vdb_history"));
    EXPECT_NE(history.find("scan"), std::string::npos) << history;

    // A script ended by a signal aborts its transaction too.
    const std::pair<int, int> stops[] = {
        {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}, {SIGINT, 130}};
    for (const auto &stop : stops) {
        SCOPED_TRACE(stop.first);
        std::unique_ptr<Driven> s = drive(Driven::kPipes, {"c.db", "shell"});
        s->type("begin\nput k100009 mine\nget k100009\n");
        ASSERT_TRUE(s->wait_for("mine\n")) << s->out();
        EXPECT_FALSE(writable("c.db", "k100009"));
        kill(s->pid(), stop.first);
        EXPECT_EQ(s->finish(), stop.second);
        EXPECT_EQ(read_file(dir_.file("drv_err")),
                  "vdb: shell: the open transaction was aborted at SIG"s +
                      sigabbrev_np(stop.first) + "\n");
        EXPECT_TRUE(writable("c.db", "k100009"));
    }
}

TEST_F(VdbShellTest, ThePromptShowsTheDatabaseAndTheTransaction) {
    ASSERT_EQ(vdb({"--create", "a.db", "put", "k", "1"}).status, 0);
    ASSERT_EQ(vdb({"--create", "m.db", "sub", "put", "k", "2"}).status, 0);
    Holder other;
    hold(&other, "a.db", "locked");
    std::unique_ptr<Driven> t = drive(Driven::kTerminal, {"shell"});
    const std::pair<const char *, const char *> steps[] = {
        {"", "vdb> "},
        {"get k\n", "vdb: get: no database is open; use FILE [SUBDB] opens one\r\n"},
        {"use a.db\n", "vdb a.db> "},
        {"begin\n", "vdb a.db*> "},
        {"use m.db sub\n", "vdb: use: the database changes outside any transaction"},
        {"", "vdb a.db!> "},
        {"abort\n", "vdb a.db> "},
        {"use m.db sub\n", "vdb m.db/sub> "},
        {"get k\n", "2\r\n"},
        {"use none.db\n", "vdb m.db/sub> "},
        {"help quit\n", "leave the shell"},
        // Tab completes a command's name.
        {"sta\t\n", "type         btree"},
        {"quit\n", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.first);
        // Keys go to the line editor once it reads them (see wait_prompt).
        if (*step.first != '\0') {
            ASSERT_TRUE(t->wait_editing()) << t->out();
        }
        t->type(step.first);
        ASSERT_TRUE(t->wait_for(step.second)) << t->out();
    }
    EXPECT_EQ(t->finish(), 2) << t->out();
}

}  // namespace
