// The vdb binary against a running server: dump, load and dump again for
// every type with binary records, the progress line on a terminal and
// nowhere else, a scripted shell with transactions, the record commands,
// and the exit statuses with their messages.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_format.h"
#include "vdb_text.h"

namespace {

using namespace std::string_literals;
using vdb_test::TempDir;
using vdb_test::TestServer;
using Records = std::vector<std::pair<std::string, std::string>>;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<char *> argv_of(std::vector<std::string> *args) {
    std::vector<char *> argv;
    for (std::string &a : *args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

class VdbTest : public testing::Test {
  protected:
    void SetUp() override {
        mkdir(dir_.file("h1").c_str(), 0755);
        ASSERT_EQ(server_.start({"-h", dir_.file("h1")}), TestServer::kReady) << server_.err();
    }

    // vdb -h h1 ARGS with stdin from input, stdout and stderr to files.
    Result vdb(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {VDB_TOOL_BIN, "-h", "h1"});
        write_file(dir_.file("in"), input);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(dir_.file("in").c_str(), O_RDONLY);
            int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0), dup2(out, 1), dup2(err, 2);
            execv(VDB_TOOL_BIN, argv_of(&args).data());
            _exit(127);
        }
        Result r;
        r.status = wait_status(pid);
        r.out = read_file(dir_.file("out"));
        r.err = read_file(dir_.file("err"));
        return r;
    }

    // vdb -h h1 ARGS with stdin, stdout and stderr on a pseudo-terminal,
    // input typed ahead and HOME in the test's directory; everything written
    // to the terminal in out.
    Result vdb_on_terminal(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {VDB_TOOL_BIN, "-h", "h1"});
        int master;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            setenv("HOME", dir_.path().c_str(), 1);
            execv(VDB_TOOL_BIN, argv_of(&args).data());
            _exit(127);
        }
        ssize_t typed = write(master, input.data(), input.size());
        EXPECT_EQ(typed, static_cast<ssize_t>(input.size()));
        Result r;
        char buf[4096];
        ssize_t n;
        // The terminal's end reads EIO once the child has closed its side.
        while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, n);
        close(master);
        r.status = wait_status(pid);
        return r;
    }

    // A database made through the client library, with these records put in
    // order (recno and queue keys are record numbers) and then the keys in
    // deleted removed.
    void make_db(const std::string &file, int type, uint32_t flags, uint32_t re_len,
                 const Records &records, const std::vector<std::string> &deleted = {}) {
        vdb::Connection conn;
        ASSERT_EQ(conn.connect(), 0);
        vdb::Env env;
        ASSERT_EQ(vdb::Env::create(&conn, 0, &env), 0);
        ASSERT_EQ(
            env.open("h1",
                     VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN, 0),
            0);
        vdb::Db db;
        ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
        ASSERT_EQ(db.set_flags(flags), 0);
        if (re_len != 0) {
            ASSERT_EQ(db.re_len(re_len), 0);
            ASSERT_EQ(db.re_pad(0), 0);
        }
        ASSERT_EQ(db.open(file, "", type, VDB_CREATE, 0), 0);
        for (const auto &r : records) ASSERT_EQ(db.put(nullptr, r.first, r.second, 0), 0);
        for (const std::string &k : deleted) ASSERT_EQ(db.del(nullptr, k, 0), 0);
    }

    // The records of a dump, its header line dropped.
    static Records dump_records(const std::string &dump, bool recnos) {
        Records out;
        std::istringstream in(dump);
        std::string line, key, data, why;
        std::getline(in, line);
        while (std::getline(in, line)) {
            EXPECT_TRUE(vdb_tool::dump_record_parse(line, recnos, &key, &data, &why)) << line;
            out.emplace_back(key, data);
        }
        return out;
    }

    nlohmann::json stat_json(const std::string &file) {
        Result r = vdb({file, "stat", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    TempDir dir_;
    TestServer server_;
};

std::string recno(uint32_t n) {
    return vdb_tool::recno_key(n);
}

TEST_F(VdbTest, DumpLoadDumpIsIdenticalForEveryType) {
    const Records binary = {{"\0"s, "zero key"},   {"\0\0"s, ""},         {"a\0b"s, "\0\xff"s},
                            {"\xff\xfe"s, "high"}, {"caf\xc3\xa9", "ok"}, {"line", "a\nb\tc"}};
    const Records dups = {{"k", "second"}, {"k", "\0first"s}, {"k", "second"},
                          {"\xff"s, ""},   {"a", "\xfe"s},    {"k", ""}};
    Records numbered;
    for (uint32_t n = 1; n <= 6; n++) numbered.emplace_back(recno(n), "\0\xff"s + char('0' + n));
    numbered[1].second = "";
    struct Kind {
        const char *name;
        int type;
        uint32_t flags, re_len;
        Records records;
        std::vector<std::string> deleted;
    } kinds[] = {
        {"btree", VDB_BTREE, 0, 0, binary, {}},
        {"hash", VDB_HASH, 0, 0, binary, {}},
        {"dup", VDB_BTREE, VDB_DUP, 0, dups, {}},
        {"dupsort", VDB_BTREE, VDB_DUPSORT, 0, dups, {}},
        {"recno", VDB_RECNO, 0, 0, numbered, {recno(3)}},
        {"renumber", VDB_RECNO, VDB_RENUMBER, 0, numbered, {}},
        {"queue", VDB_QUEUE, 0, 8, numbered, {recno(1), recno(6)}},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::string src = std::string(k.name) + ".db", copy = std::string(k.name) + "-copy.db";
        make_db(src, k.type, k.flags, k.re_len, k.records, k.deleted);
        bool recnos = vdb_tool::type_has_recnos(k.type);

        // What the dump must hold: the records left, in the database's order
        // (by key, duplicates as the flags order them), queue records padded.
        Records want;
        for (const auto &r : k.records) {
            if (std::find(k.deleted.begin(), k.deleted.end(), r.first) != k.deleted.end()) continue;
            if (k.flags == VDB_DUPSORT && std::find(want.begin(), want.end(), r) != want.end())
                continue;  // a sorted duplicate pair is stored once
            want.emplace_back(
                r.first,
                r.second +
                    std::string(k.re_len - std::min<size_t>(k.re_len, r.second.size()), '\0'));
        }
        auto number = [](const std::string &key) {
            uint32_t n = 0;
            vdb_tool::recno_from_key(key, &n);
            return n;
        };
        std::stable_sort(want.begin(), want.end(), [&](const auto &a, const auto &b) {
            if (recnos) return number(a.first) < number(b.first);
            if (k.flags == VDB_DUPSORT && a.first == b.first) return a.second < b.second;
            return a.first < b.first;
        });

        Result first = vdb({src, "dump", "-o", dir_.file("first")});
        ASSERT_EQ(first.status, 0) << first.err;
        std::string dump = read_file(dir_.file("first"));
        Records got = dump_records(dump, recnos);
        if (k.type == VDB_HASH) std::sort(got.begin(), got.end());  // its order is its own
        EXPECT_EQ(got, want);

        // Small batches, then once more over the loaded copy: --truncate
        // leaves no record of the first load (duplicates would double).
        for (const char *again : {"--batch=2", "--truncate"}) {
            SCOPED_TRACE(again);
            Result load = vdb({copy, "load", again, "-f", dir_.file("first")});
            ASSERT_EQ(load.status, 0) << load.err;
            Result second = vdb({copy, "dump"});
            ASSERT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(second.out, dump);
        }

        nlohmann::json a = stat_json(src), b = stat_json(copy);
        EXPECT_EQ(a["nkeys"], b["nkeys"]);
        EXPECT_EQ(a["ndata"], b["ndata"]);
        EXPECT_EQ(b["ndata"], want.size());
    }
}

TEST_F(VdbTest, LoadShowsProgressOnATerminalOnly) {
    const int kRecords = 100000;
    std::string dump = R"({"vdb_dump":1,"type":"btree","flags":[],"settings":{}})"
                       "\n";
    for (int i = 0; i < kRecords; i++)
        dump += R"({"key":"key)" + std::to_string(i) + R"(","data":"value"})" + "\n";
    write_file(dir_.file("big"), dump);

    Result shown = vdb_on_terminal({"p1.db", "load", "-f", dir_.file("big")});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find("load: 100,000 records"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("100%"), std::string::npos) << shown.out;
    EXPECT_EQ(stat_json("p1.db")["ndata"], kRecords);

    Result dumped = vdb_on_terminal({"p1.db", "dump", "-o", dir_.file("p1")});
    EXPECT_EQ(dumped.status, 0) << dumped.out;
    EXPECT_NE(dumped.out.find("dump: 100,000 records"), std::string::npos) << dumped.out;
    EXPECT_NE(dumped.out.find("100%"), std::string::npos) << dumped.out;

    Result to_file = vdb({"p2.db", "load", "-f", dir_.file("big")});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.err, "");
    EXPECT_EQ(to_file.out, "");
    Result quiet = vdb_on_terminal({"--quiet", "p3.db", "load", "-f", dir_.file("big")});
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(stat_json("p3.db")["ndata"], kRecords);

    // A load that stops ends its progress line first: the report is the
    // last line, not drawn over by the figures.
    std::string head = dump.substr(0, dump.find("key2000\""));
    write_file(dir_.file("bad_end"),
               head.substr(0, head.rfind('\n') + 1) + R"({"key":"x"})" + "\n");
    Result stopped = vdb_on_terminal({"p4.db", "load", "-f", dir_.file("bad_end")});
    EXPECT_EQ(stopped.status, 1);
    std::string last = stopped.out.substr(stopped.out.rfind("\r\n", stopped.out.size() - 3) + 2);
    const std::string report = "vdb: load: line 2002: ";
    EXPECT_EQ(last.substr(0, report.size()), report) << stopped.out;
}

TEST_F(VdbTest, ShellRunsCommandsInTransactions) {
    Result r = vdb({"--create", "s.db", "shell"},
                   "begin\n"
                   "put a 1\n"
                   "put b 2\n"
                   "abort\n"
                   "get a\n"
                   "begin\n"
                   "put a \"one \\x00\"\n"
                   "commit\n"
                   "get a\n"
                   "scan\n");
    EXPECT_EQ(r.status, 1);  // the first get fails
    EXPECT_EQ(r.out, "one \0\na\tone \\x00\n"s);
    EXPECT_EQ(r.err, "vdb: get: -30991: "s + db_strerror(VDB_NOTFOUND) + "\n");

    // Lines ended by CR LF: the CR is no part of the last word.
    r = vdb({"s.db", "shell"}, "put crlf 3\r\nget crlf\r\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");

    // A transaction left open at the end is aborted, and said so.
    r = vdb({"s.db", "shell"}, "begin\nput z 26\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("aborted"), std::string::npos);
    EXPECT_EQ(vdb({"s.db", "get", "z"}).status, 1);
    // Usage errors in the shell print the usage and go on.
    r = vdb({"s.db", "shell"}, "put onlykey\nload\nbogus 1\nget a\nhelp get\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    EXPECT_NE(r.err.find("vdb: shell: unknown command \"bogus\"; the commands: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "one \0\n"s);
    EXPECT_NE(r.out.find("Usage: get"), std::string::npos);
}

TEST_F(VdbTest, ShellOnATerminalEditsLinesAndKeepsHistory) {
    Result r = vdb_on_terminal({"--create", "t.db", "shell"}, "put a 1\nget a\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("vdb> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1\r\n"), std::string::npos) << r.out;
    std::string history = read_file(dir_.file(".vdb_history"));  // libedit encodes blanks
    EXPECT_NE(history.find("put"), std::string::npos) << history;
    EXPECT_NE(history.find("get"), std::string::npos) << history;
}

TEST_F(VdbTest, RecordCommands) {
    EXPECT_EQ(vdb({"--create", "r.db", "put", "k1", "v1"}).status, 0);
    EXPECT_EQ(vdb({"-e", "r.db", "put", "k\\x002", "\\xff\\x00"}).status, 0);
    EXPECT_EQ(vdb({"r.db", "put", "k3", ""}).status, 0);
    EXPECT_EQ(vdb({"r.db", "get", "k1"}).out, "v1\n");
    // To a pipe the bytes go as they are; to a terminal they are escaped.
    EXPECT_EQ(vdb({"-e", "r.db", "get", "k\\x002"}).out, "\xff\0\n"s);
    Result tty = vdb_on_terminal({"-e", "r.db", "get", "k\\x002"});
    EXPECT_EQ(tty.out, "\\xff\\x00\r\n");

    Result r = vdb({"r.db", "put", "--nooverwrite", "k1", "other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vdb: put: -30997: "s + db_strerror(VDB_KEYEXIST) + "\n");
    EXPECT_EQ(vdb({"r.db", "scan"}).out, "k\\x002\t\\xff\\x00\nk1\tv1\nk3\t\n");
    EXPECT_EQ(vdb({"r.db", "scan", "--from", "k2", "--limit", "1"}).out, "k3\t\n");
    EXPECT_EQ(vdb({"r.db", "scan", "--from", "k2", "--reverse"}).out,
              "k1\tv1\nk\\x002\t\\xff\\x00\n");
    EXPECT_EQ(vdb({"r.db", "del", "k1"}).status, 0);
    EXPECT_EQ(vdb({"r.db", "del", "k1"}).status, 1);

    // Backwards from a key with duplicates: from its last duplicate, not
    // from the first one that SET_RANGE lands on.
    for (const char *kv : {"j 0", "k 1", "k 2", "k 3", "m 9"}) {
        std::string k(kv, 1), v(kv + 2);
        ASSERT_EQ(vdb({"--create", "--flags", "dup", "d.db", "put", k, v}).status, 0);
    }
    const std::pair<const char *, const char *> from_dups[] = {
        {"k", "k\t3\nk\t2\nk\t1\nj\t0\n"},
        {"ka", "k\t3\nk\t2\nk\t1\nj\t0\n"},
        {"z", "m\t9\nk\t3\nk\t2\nk\t1\nj\t0\n"},
        {"a", ""},
    };
    for (const auto &c : from_dups) {
        SCOPED_TRACE(c.first);
        Result scan = vdb({"d.db", "scan", "--from", c.first, "--reverse"});
        EXPECT_EQ(scan.status, 0) << scan.err;
        EXPECT_EQ(scan.out, c.second);
    }

    // Record numbers in and out; append prints the new one.
    EXPECT_EQ(
        vdb({"--create", "--type", "queue", "--set", "re_len=4", "q.db", "put", "--append", "ab"})
            .out,
        "1\n");
    EXPECT_EQ(vdb({"q.db", "put", "--append", "cd"}).out, "2\n");
    EXPECT_EQ(vdb({"q.db", "scan", "--reverse"}).out, "2\tcd  \n1\tab  \n");
    EXPECT_EQ(vdb({"q.db", "get", "2"}).out, "cd  \n");

    // Sub-databases: the names in a file of them; a plain file is refused.
    EXPECT_EQ(vdb({"--create", "multi.db", "zeta", "put", "a", "1"}).status, 0);
    EXPECT_EQ(vdb({"--create", "multi.db", "alpha", "put", "a", "1"}).status, 0);
    EXPECT_EQ(vdb({"multi.db", "subdbs"}).out, "alpha\nzeta\n");
    r = vdb({"r.db", "subdbs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not sub-databases"), std::string::npos);
    // Without a name such a file opens as the list of names, which would
    // load back as a plain database holding none of the records.
    r = vdb({"multi.db", "dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("holds sub-databases"), std::string::npos) << r.err;
    r = vdb({"multi.db", "zeta", "dump"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n{\"key\":\"a\",\"data\":\"1\"}\n"), std::string::npos) << r.out;

    Result st = vdb({"q.db", "stat"});
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(std::count(st.out.begin(), st.out.end(), '\n'), 13);
    EXPECT_EQ(st.out.substr(0, 19), "type         queue\n");
    EXPECT_NE(st.out.find("nkeys        2\n"), std::string::npos) << st.out;
}

TEST_F(VdbTest, ExitStatusesAndMessages) {
    ASSERT_EQ(vdb({"--create", "e.db", "put", "k", "v"}).status, 0);
    ASSERT_EQ(vdb({"--create", "--type", "hash", "h.db", "dump", "-o", dir_.file("hash")}).status,
              0);
    write_file(dir_.file("badline"), R"({"vdb_dump":1,"type":"btree"})"
                                     "\n"
                                     R"({"key":"a","data":"b"})"
                                     "\n"
                                     R"({"key":"a"})"
                                     "\n");
    const std::string usage = "Usage:";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of stderr ("": empty)
        bool usage;       // stderr shows the usage
    } cases[] = {
        {{"e.db", "get", "k"}, 0, "", false},
        {{"e.db", "get", "nope"},
         1,
         "vdb: get: -30991: "s + db_strerror(VDB_NOTFOUND) + "\n",
         false},
        // The step that failed follows the status and its text.
        {{"missing.db", "get", "k"},
         1,
         "vdb: get: 2: "s + db_strerror(ENOENT) + " (open missing.db; --create makes it)\n",
         false},
        {{"e.db", "load", "-f", dir_.file("hash")},
         1,
         "vdb: load: e.db is a btree database",
         false},
        {{"e.db", "load", "-f", dir_.file("nothing")},
         1,
         "vdb: load: 2: "s + db_strerror(ENOENT) + " (" + dir_.file("nothing") + ")\n",
         false},
        {{}, 2, "vdb: no command given; the commands: ping, get, put, del, scan,", false},
        {{"e.db", "get"}, 2, "vdb: KEY is required", true},
        {{"e.db", "put", "k"}, 2, "vdb: put: KEY and DATA are needed", true},
        {{"e.db", "get", "k", "--bogus"}, 2, "vdb: ", true},
        {{"--type", "heap", "e.db", "get", "k"}, 2, "vdb: --type: ", false},
        {{"--set", "re_len", "e.db", "get", "k"}, 2, "vdb: --set: ", false},
        {{"-e", "e.db", "get", "\\q"}, 2, "vdb: get: bad escape", true},
        {{"e.db", "load", "-f", dir_.file("badline")}, 1, "vdb: load: line 3: ", false},
        {{"e.db", "load"}, 1, "vdb: load: line 1: no header", false},
        {{"q.db", "--create", "--type", "recno", "get", "first"}, 2, "vdb: get: a recno", true},
        {{"get", "k"}, 2, "vdb: get: no database file given", true},
        // CLI11 alone would take -1 as the largest count.
        {{"e.db", "scan", "--limit", "-1"}, 2, "vdb: --limit: ", true},
        {{"e.db", "load", "--batch", "-1"}, 2, "vdb: --batch: ", true},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = vdb(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') == 1, !c.usage && c.status != 0)
            << r.err;
        EXPECT_EQ(r.err.find(usage) != std::string::npos, c.usage) << r.err;
    }
    Result help = vdb({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(usage), std::string::npos);
    help = vdb({"e.db", "load", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--truncate"), std::string::npos);
}

}  // namespace
