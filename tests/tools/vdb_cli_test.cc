// The vdb binary against a running server: dump, load and dump again for
// every type with binary records, the progress line on a terminal and
// nowhere else, a scripted shell with transactions, the record commands,
// and the exit statuses with their messages.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_fixture.h"
#include "vdb_format.h"
#include "vdb_text.h"

namespace {

using namespace vdb_fixture;
using namespace std::string_literals;

std::string recno(uint32_t n) {
    return vdb_tool::recno_key(n);
}

// Each kind goes through the same round trip: make the source, dump it, compare the dump with
// records computed here, load it into a copy and dump that. Comparing two dumps alone would miss a
// record lost on the first one, hence the independent list.
TEST_F(VdbTest, DumpLoadDumpIsIdenticalForEveryType) {
    // Covers zero bytes at the start, middle and end, bytes that are not valid UTF-8, valid UTF-8,
    // empty data, line breaks and tabs. The s suffix keeps embedded zero bytes; a plain literal
    // would end at the first.
    const Records binary = {{"\0"s, "zero key"},   {"\0\0"s, ""},         {"a\0b"s, "\0\xff"s},
                            {"\xff\xfe"s, "high"}, {"caf\xc3\xa9", "ok"}, {"line", "a\nb\tc"}};
    // The pair k/second occurs twice: with VDB_DUP all six records remain, with VDB_DUPSORT five.
    const Records dups = {{"k", "second"}, {"k", "\0first"s}, {"k", "second"},
                          {"\xff"s, ""},   {"a", "\xfe"s},    {"k", ""}};
    Records numbered;
    // Record n holds three bytes, 00 FF and the digit; record 2 is then emptied. The recno case
    // deletes number 3, leaving a gap, and the queue case deletes 1 and 6, so its numbers run from
    // 2 to 5.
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
            // With re_len 8 a three-byte record gains five zero bytes, and with re_len 0 none. The
            // min keeps the unsigned subtraction from wrapping when the data is longer than
            // re_len.
            want.emplace_back(
                r.first,
                r.second +
                    std::string(k.re_len - std::min<size_t>(k.re_len, r.second.size()), '\0'));
        }
        // Decodes the key so that record numbers are compared as numbers and not by the bytes of
        // their stored form.
        auto number = [](const std::string &key) {
            uint32_t n = 0;
            vdb_tool::recno_from_key(key, &n);
            return n;
        };
        // The sort has to be stable: under VDB_DUP equal keys keep the order in which they were
        // put, so "second", "\0first", "second" and "" must stay in that sequence below k.
        // std::string compares bytes as unsigned, which places "\xff" last.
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
            // Compares the whole text, header line included, so the type, flags and settings must
            // survive the load as well as the records.
            EXPECT_EQ(second.out, dump);
        }

        // nkeys and ndata can differ when keys have duplicates, so both are compared between
        // source and copy; ndata is also held against the independently built list.
        nlohmann::json a = stat_json(src), b = stat_json(copy);
        EXPECT_EQ(a["nkeys"], b["nkeys"]);
        EXPECT_EQ(a["ndata"], b["ndata"]);
        EXPECT_EQ(b["ndata"], want.size());
    }
}

// The same input is loaded on a terminal, with output to files, and on a terminal with --quiet.
// Only the first may show progress, while the record counts prove that the silent load on the
// terminal did its work too.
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
    // Still a terminal, so the empty output is the work of --quiet alone.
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
    // The output ends in CR LF, which starts at size - 2. Searching back from size - 3 skips that
    // one and finds the break before the last line; the + 2 steps over it.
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
    // Usage errors in the shell say where the usage is and go on.
    r = vdb({"s.db", "shell"}, "put onlykey\nload\nbogus 1\nget a\nhelp get\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
    EXPECT_NE(r.err.find("vdb: shell: help put shows its usage\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vdb: shell: unknown command \"bogus\"; the commands: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "one \0\n"s);
    EXPECT_NE(r.out.find("Usage: get"), std::string::npos);
}

TEST_F(VdbTest, ShellOnATerminalEditsLinesAndKeepsHistory) {
    Result r = vdb_on_terminal({"--create", "t.db", "shell"}, "put a 1\nget a\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("vdb t.db> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1\r\n"), std::string::npos) << r.out;
    std::string history = read_file(dir_.file(".vdb_history"));  // libedit encodes blanks
    EXPECT_NE(history.find("put"), std::string::npos) << history;
    EXPECT_NE(history.find("get"), std::string::npos) << history;
}

TEST_F(VdbTest, RecordCommands) {
    EXPECT_EQ(vdb({"--create", "r.db", "put", "k1", "v1"}).status, 0);
    // With -e the tool turns \x00 into one byte and leaves the 2 as text, so the key is the three
    // bytes k, 00, 2. It sorts ahead of k1, since 00 is below the character 1, as the scans below
    // expect.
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
    // No key equals k2. Forwards the scan starts at the next larger key, k3; backwards it starts
    // at the next smaller one, k1.
    EXPECT_EQ(vdb({"r.db", "scan", "--from", "k2", "--limit", "1"}).out, "k3\t\n");
    EXPECT_EQ(vdb({"r.db", "scan", "--from", "k2", "--reverse"}).out,
              "k1\tv1\nk\\x002\t\\xff\\x00\n");
    EXPECT_EQ(vdb({"r.db", "del", "k1"}).status, 0);
    // The second delete of the same key must fail, which shows that the first one took effect.
    EXPECT_EQ(vdb({"r.db", "del", "k1"}).status, 1);

    // Backwards from a key with duplicates: from its last duplicate, not
    // from the first one that SET_RANGE lands on.
    for (const char *kv : {"j 0", "k 1", "k 2", "k 3", "m 9"}) {
        // The key is the first character and the value starts at index 2, so "k 3" becomes k and
        // 3. Three separate puts below k leave three duplicates, because the database is made with
        // the dup flag.
        std::string k(kv, 1), v(kv + 2);
        ASSERT_EQ(vdb({"--create", "--flags", "dup", "d.db", "put", k, v}).status, 0);
    }
    // "ka" falls between k and m, so it starts at the last duplicate of k, as "k" itself does. "z"
    // lies past the end and starts at the last record; "a" lies before every key and gives an
    // empty scan with status 0.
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
    // re_len is 4 and no re_pad was given, so the two-byte values come back filled up with two
    // blanks.
    EXPECT_EQ(vdb({"q.db", "scan", "--reverse"}).out, "2\tcd  \n1\tab  \n");
    EXPECT_EQ(vdb({"q.db", "get", "2"}).out, "cd  \n");

    // Sub-databases: the names in a file of them; a plain file is refused.
    EXPECT_EQ(vdb({"--create", "multi.db", "zeta", "put", "a", "1"}).status, 0);
    EXPECT_EQ(vdb({"--create", "multi.db", "alpha", "put", "a", "1"}).status, 0);
    // The names come out in key order, not in the order of creation: zeta was made first.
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
    // The leading line break requires the record to stand on a line of its own after the header.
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
        // --limit 0 would print nothing at all.
        {{"e.db", "scan", "--limit", "0"}, 2, "vdb: --limit: it must be 1 or more", true},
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
        // A usage error: its line, then one line of usage with a pointer to --help.
        if (c.usage) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            EXPECT_NE(r.err.find("Usage: vdb [OPTIONS] FILE [SUBDB] "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(" --help says more)\n"), std::string::npos) << r.err;
        }
    }
    Result help = vdb({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(usage), std::string::npos);
    help = vdb({"e.db", "load", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--truncate"), std::string::npos);
}

TEST_F(VdbTest, MessagesSayWhatToDo) {
    ASSERT_EQ(vdb({"--create", "e.db", "put", "k", "v"}).status, 0);
    ASSERT_EQ(vdb({"--create", "--type", "recno", "n.db", "put", "--append", "x"}).status, 0);
    ASSERT_EQ(
        vdb({"--create", "--type", "queue", "--set", "re_len=2", "q.db", "put", "--append", "ab"})
            .status,
        0);
    ASSERT_EQ(vdb({"--create", "multi.db", "s1", "put", "a", "1"}).status, 0);
    write_file(dir_.file("dups"), R"({"vdb_dump":1,"type":"btree","flags":["dup"]})"
                                  "\n");
    const std::string hint = "; start one there, or name another host with -H or VDB_HOST)\n";
    const std::string commands =
        "ping, get, put, del, scan, ls, subdbs, stat, dump, load, rm, rename, truncate, shell\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // all of stderr
    } cases[] = {
        {{"e.db", "gte", "k"}, 2, "vdb: unknown command \"gte\"; did you mean \"get\"?\n"},
        {{"e.db", "dupm"}, 2, "vdb: unknown command \"dupm\"; did you mean \"dump\"?\n"},
        {{"e.db", "frob"}, 2, "vdb: unknown command \"frob\"; the commands: " + commands},
        {{"e.db"}, 2, "vdb: no command given after \"e.db\"; the commands: " + commands},
        {{"--create", "--type", "queue", "new.db", "put", "--append", "x"},
         1,
         "vdb: put: 22: a queue's records have one fixed length: create it with --set "
         "re_len=N\n"},
        {{"--type", "btree", "n.db", "get", "1"},
         1,
         "vdb: get: 22: n.db is a recno database, not a btree (--type names the type of a new "
         "database)\n"},
        {{"e.db", "put", "--append", "x"},
         1,
         "vdb: put: 22: --append needs a recno or queue database; e.db is a btree\n"},
        {{"/abs.db", "get", "k"},
         1,
         "vdb: get: 22: \"/abs.db\": database names are relative to the home, with no leading / "
         "and no .. component\n"},
        {{"a/../../up.db", "rm"},
         1,
         "vdb: rm: 22: \"a/../../up.db\": database names are relative to the home, with no "
         "leading / and no .. component\n"},
        {{"--create", "--set", "pagesize=1000", "p.db", "put", "a", "b"},
         1,
         "vdb: put: 22: the page size must be a power of two in 512..65536, not 1000\n"},
        {{"--create", "--set", "pagesize=131072", "p.db", "put", "a", "b"},
         1,
         "vdb: put: 22: the page size must be a power of two in 512..65536, not 131072\n"},
        {{"--create", "--type", "recno", "--flags", "dup", "p.db", "put", "1", "b"},
         1,
         "vdb: put: 22: duplicates need a btree or hash database, not a recno\n"},
        {{"q.db", "put", "--append", "abc"},
         1,
         "vdb: put: 22: the record is 3 bytes; q.db holds records of at most re_len=2 bytes\n"},
        {{"other.db", "get", "k"},
         1,
         "vdb: get: 2: "s + db_strerror(ENOENT) + " (open other.db; --create makes it)\n"},
        {{"e.db", "s1", "get", "k"},
         1,
         "vdb: get: 22: e.db holds one database, not sub-databases (drop s1)\n"},
        {{"--set", "pagesize=abc", "e.db", "get", "k"},
         2,
         "vdb: --set: pagesize=abc: \"abc\" is not a number in 0..4294967295\n"},
        {{"--set", "size=1", "e.db", "get", "k"},
         2,
         "vdb: --set: \"size\" is not a setting (re_len, re_pad, re_delim, bt_minkey, bt_maxkey, "
         "h_ffactor, h_nelem, pagesize, lorder, extentsize)\n"},
        // Options of a database to create, on one that exists and differs.
        {{"--flags", "dup", "e.db", "put", "k", "w"},
         1,
         "vdb: put: 22: e.db has the flags none, not dup (--flags sets the flags of a new "
         "database)\n"},
        {{"--set", "pagesize=8192", "e.db", "get", "k"},
         1,
         "vdb: get: 22: e.db has pagesize=4096, not 8192 (--set applies to a new database)\n"},
        {{"--set", "re_delim=10", "n.db", "get", "1"},
         1,
         "vdb: get: 22: n.db exists: --set re_delim applies to a new database, and the stored "
         "value is not shown\n"},
        {{"multi.db", "scan"},
         1,
         "vdb: scan: multi.db holds sub-databases; scan each by name (subdbs lists them)\n"},
        {{"e.db", "rename", "n.db"}, 1, "vdb: rename: 17: \"n.db\" exists already\n"},
        {{"e.db", "load", "-f", dir_.file("dups")},
         1,
         "vdb: load: e.db has no duplicates, but the dumped database had them: load it into a "
         "new database, or into one made with --flags dup\n"},
        {{"gone.db", "rm"}, 1, "vdb: rm: 2: "s + db_strerror(ENOENT) + " (remove gone.db)\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = vdb(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.line);
    }
    // The same options, matching what is stored, are no error.
    EXPECT_EQ(vdb({"--type", "btree", "--set", "pagesize=4096", "e.db", "get", "k"}).status, 0);

    // The shell's help lists the commands; help of an unknown one names it.
    Result r = vdb({"e.db", "shell"}, "help\nhelp gte\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Subcommands:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("truncate"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "vdb: shell: unknown command \"gte\"; did you mean \"get\"?\n");
    r = vdb({"e.db", "load", "--help"});
    EXPECT_NE(r.out.find("--batch N=1000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("18446744073709551615"), std::string::npos) << r.out;

    // No server: said so, with the host and the program.
    server_.stop();
    r = vdb({"e.db", "get", "k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vdb: get: -30900: no vdb server answers at 127.0.0.1 (program 351457 version 1 is "
              "not registered with the port mapper there" +
                  hint);
}

TEST_F(VdbTest, LockConflictsSayWhatToDoAndRetry) {
    ASSERT_EQ(vdb({"--create", "e.db", "put", "k", "v"}).status, 0);
    vdb::Connection conn;
    vdb::Env env;
    open_env(&conn, &env);
    vdb::Db db;
    ASSERT_EQ(vdb::Db::create(env, 0, &db), 0);
    ASSERT_EQ(db.open("e.db", "", VDB_UNKNOWN, 0, 0), 0);
    vdb::Txn txn;
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(db.put(&txn, "k", "held", 0), 0);
    Result r = vdb({"e.db", "put", "k", "mine"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vdb: put: -30996: VDB_LOCK_DEADLOCK: another transaction holds the record; try "
              "again (--retry N retries get, put, del, scan, dump and a load's batch)\n");

    // With --retry, the put goes through once the holder commits.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    close(in[1]);
    double met = lock_conflicts();
    pid_t pid = vdb_background({"--retry", "30", "e.db", "put", "k", "mine"}, in[0]);
    // The commit waits until the background put has met the lock, so that
    // its success shows a retry.
    ASSERT_TRUE(wait_lock_conflicts(met));
    ASSERT_EQ(txn.commit(), 0);
    EXPECT_EQ(wait_status(pid), 0) << read_file(dir_.file("bg_err"));
    EXPECT_EQ(vdb({"e.db", "get", "k"}).out, "mine\n");

    // A load's batch: refused with its line, then put again after the
    // holder commits; the shell's transaction is told to start over.
    write_file(dir_.file("d"), R"({"vdb_dump":1,"type":"btree"})"
                               "\n"
                               R"({"key":"a","data":"1"})"
                               "\n"
                               R"({"key":"k","data":"loaded"})"
                               "\n");
    ASSERT_EQ(vdb::Txn::begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(db.put(&txn, "k", "held", 0), 0);
    r = vdb({"e.db", "load", "-f", dir_.file("d")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vdb: load: -30996: VDB_LOCK_DEADLOCK: another transaction holds the record; try "
              "again (--retry N retries get, put, del, scan, dump and a load's batch) (line "
              "3)\n");
    r = vdb({"e.db", "shell"}, "begin\nput k x\n");
    EXPECT_NE(r.err.find("(in the open transaction: abort it, then begin again)\n"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(pipe(in), 0);
    close(in[1]);
    met = lock_conflicts();
    pid = vdb_background({"--retry", "30", "e.db", "load", "-f", dir_.file("d")}, in[0]);
    ASSERT_TRUE(wait_lock_conflicts(met));
    ASSERT_EQ(txn.commit(), 0);
    EXPECT_EQ(wait_status(pid), 0) << read_file(dir_.file("bg_err"));
    EXPECT_EQ(vdb({"e.db", "scan"}).out, "a\t1\nk\tloaded\n");
}

TEST_F(VdbTest, RemoveRenameTruncateAndDataFromFiles) {
    // A 2 MB value from a file and from stdin, out again with get --out.
    std::string big(2 << 20, '\0');
    // The product's low byte repeats every 256 positions, and i >> 9 adds one more for each 512
    // bytes, so neighbouring 512-byte blocks differ and a shifted or swapped one shows. The
    // pattern also contains zero bytes and line breaks.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + (i >> 9));
    write_file(dir_.file("big"), big);
    Result r = vdb({"--create", "f.db", "put", "file", "--data-file", dir_.file("big")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vdb({"f.db", "put", "stdin", "--data-file", "-"}, big);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *key : {"file", "stdin"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(vdb({"f.db", "get", key, "--out", dir_.file("got")}).status, 0);
        // A plain comparison, since EXPECT_EQ would print both 2 MB strings on failure.
        EXPECT_TRUE(read_file(dir_.file("got")) == big);
    }
    r = vdb({"f.db", "put", "k", "v", "--data-file", dir_.file("big")});
    EXPECT_EQ(r.status, 2);
    // Only the first line is compared; the usage follows it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "vdb: put: --data-file takes the place of DATA");
    r = vdb({"f.db", "put", "k", "--data-file", dir_.file("none")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vdb: put: 2: "s + db_strerror(ENOENT) + " (" + dir_.file("none") + ")\n");
    // Global options after the command, escapes and all.
    EXPECT_EQ(vdb({"f.db", "put", "-e", "a\\x00", "b", "-q"}).status, 0);
    // Without --escaped the key would be the five characters a\x00 and not be found. The -h here
    // repeats the one that vdb() puts in front, so the option has to be accepted twice.
    EXPECT_EQ(vdb({"f.db", "get", "a\\x00", "--escaped", "-h", "h1"}).out, "b\n");

    // truncate empties, rename moves, rm removes.
    EXPECT_EQ(vdb({"f.db", "truncate"}).status, 0);
    EXPECT_EQ(vdb({"f.db", "scan"}).out, "");
    EXPECT_EQ(vdb({"f.db", "put", "x", "1"}).status, 0);
    EXPECT_EQ(vdb({"f.db", "rename", "g.db"}).status, 0);
    EXPECT_EQ(vdb({"f.db", "get", "x"}).status, 1);
    EXPECT_EQ(vdb({"g.db", "get", "x"}).out, "1\n");
    EXPECT_EQ(vdb({"--create", "m.db", "one", "put", "a", "1"}).status, 0);
    EXPECT_EQ(vdb({"--create", "m.db", "two", "put", "b", "2"}).status, 0);
    // With a sub-database named, rename and rm act on that one alone; the list afterwards still
    // has uno, so the file and its other database remain.
    EXPECT_EQ(vdb({"m.db", "one", "rename", "uno"}).status, 0);
    EXPECT_EQ(vdb({"m.db", "two", "rm"}).status, 0);
    EXPECT_EQ(vdb({"m.db", "subdbs"}).out, "uno\n");
    EXPECT_EQ(vdb({"g.db", "rm"}).status, 0);
    EXPECT_EQ(vdb({"g.db", "get", "x"}).status, 1);

    // The defaults of -H and -h from the environment; the options win.
    setenv("VDB_HOME", "h1", 1);
    // Set in the test process, and the tool inherits them through fork. Passing false for home
    // leaves out the usual -h h1, so VDB_HOME is what supplies the home.
    setenv("VDB_HOST", "127.0.0.1", 1);
    EXPECT_EQ(vdb({"m.db", "uno", "get", "a"}, "", false).out, "1\n");
    EXPECT_EQ(vdb({"-h", "nowhere", "m.db", "uno", "get", "a"}, "", false).status, 1);
    // Names under .invalid are reserved and never resolve, so the failure does not depend on the
    // network.
    setenv("VDB_HOST", "no-such-host.invalid", 1);
    r = vdb({"m.db", "uno", "get", "a"}, "", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no vdb server answers at no-such-host.invalid"), std::string::npos)
        << r.err;
    EXPECT_EQ(vdb({"-H", "127.0.0.1", "m.db", "uno", "get", "a"}, "", false).out, "1\n");
    // gtest may run further tests in this same process, and they must not inherit these settings.
    unsetenv("VDB_HOST");
    unsetenv("VDB_HOME");
}

// Interrupts a dump and then a load, each held at a known point: the dump by pausing the server,
// the load by a pipe that stays open. Neither could otherwise be relied on to be still running
// when the signal arrives.
TEST_F(VdbTest, CtrlCStopsDumpAndLoadCleanly) {
    std::string dump = R"({"vdb_dump":1,"type":"btree","flags":[],"settings":{}})"
                       "\n";
    for (int i = 0; i < 100000; i++)
        dump += R"({"key":"k)" + std::to_string(i) +
                R"(","data":"v"})"
                "\n";
    write_file(dir_.file("all"), dump);
    ASSERT_EQ(vdb({"c.db", "load", "-f", dir_.file("all")}).status, 0);

    // dump -o: interrupted while the server holds its replies back.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    close(in[1]);
    const std::string out = dir_.file("c.jsonl");
    pid_t pid = vdb_background({"c.db", "dump", "-o", out}, in[0]);
    struct stat st;
    // The .partial file shows that the dump is under way. The loop waits at most 20000 times 0.5
    // ms, about 10 s plus overhead.
    for (int i = 0; i < 20000 && stat((out + ".partial").c_str(), &st) != 0; i++) usleep(500);
    // The pause must come before the signal, so that the dump cannot finish in between. The server
    // is resumed afterwards, so a tool still waiting for a reply can get it and end.
    server_.pause();
    kill(pid, SIGINT);
    usleep(20000);
    server_.resume();
    EXPECT_EQ(wait_status(pid), 130);
    EXPECT_EQ(read_file(dir_.file("bg_err")),
              "vdb: dump: interrupted; " + out + " was not written\n");
    EXPECT_NE(stat((out + ".partial").c_str(), &st), 0);
    // Neither name may be left behind, so nobody can take a cut-off dump for a whole one.
    EXPECT_NE(stat(out.c_str(), &st), 0);

    // load from a pipe that stays open: interrupted while it waits for input.
    ASSERT_EQ(pipe(in), 0);
    pid = vdb_background({"d.db", "load", "--batch", "500"}, in[0]);
    // Ends just before the line of k1300, so it holds the header and k0 to k1299. With batches of
    // 500 that makes two full ones, 1000 records, and 300 that belong to a third.
    std::string part = dump.substr(0, dump.find("{\"key\":\"k1300\""));
    ASSERT_EQ(write(in[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    vdb::Connection conn;
    vdb::Env env;
    open_env(&conn, &env);
    uint32_t ndata = 0;
    // Waits up to about 10 s until both batches show in the database's own count. The handle is
    // opened anew in each round, because d.db may not exist yet in the first ones.
    for (int i = 0; i < 2000 && ndata < 1000; i++) {
        vdb::Db db;
        std::vector<uint32_t> values;
        if (vdb::Db::create(env, 0, &db) == 0 && db.open("d.db", "", VDB_UNKNOWN, 0, 0) == 0 &&
            db.stat(0, &values) == 0)
            vdb_tool::stat_value(VDB_BTREE, values, "ndata", &ndata);
        if (ndata < 1000) usleep(5000);
    }
    // Stops the test here if the batches never arrived; a signal sent too early would make the
    // counts below meaningless.
    ASSERT_EQ(ndata, 1000u);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_status(pid), 130);
    // Closed only after the tool has ended. Closing it earlier would give the load an end of file,
    // and it could finish normally instead of being interrupted.
    close(in[1]);
    std::string err = read_file(dir_.file("bg_err"));
    std::smatch m;
    // regex_match has to cover the whole text, so any extra line fails. m refers into err, which
    // therefore has to be a named string. The third number is checked for its form only.
    ASSERT_TRUE(std::regex_match(err, m,
                                 std::regex("vdb: load: interrupted; (\\d+) records committed in "
                                            "(\\d+) batches, the (\\d+) of the open batch not\n")))
        << err;
    EXPECT_EQ(m[1], "1000");
    EXPECT_EQ(m[2], "2");
    // The stored count agrees with the message: both full batches were kept and nothing of the
    // open one.
    EXPECT_EQ(stat_json("d.db")["ndata"], 1000);
}

TEST_F(VdbTest, WritesToAFullStdoutFail) {
    ASSERT_EQ(vdb({"--create", "w.db", "put", "k", "v"}).status, 0);
    for (const char *command : {"get", "scan", "dump"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {VDB_TOOL_BIN, "-h", "h1", "w.db", command};
        if (std::string(command) == "get") args.push_back("k");
        pid_t pid = fork();
        if (pid == 0) {
            int full = open("/dev/full", O_WRONLY);
            int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(full, 1), dup2(err, 2);
            execv(VDB_TOOL_BIN, argv_of(&args).data());
            _exit(127);
        }
        EXPECT_EQ(wait_status(pid), 1);
        EXPECT_EQ(read_file(dir_.file("err")),
                  "vdb: "s + command + ": 28: " + strerror(ENOSPC) + " (stdout)\n");
    }
}

// The fault: dump -o PATH wrote PATH.partial and renamed it over PATH
// whatever PATH was: run as root with -o /dev/null it put a plain file in
// place of the device, and a link was replaced the same way. A device or a
// pipe is written in place, a link is refused, and a link planted at the
// temporary's name is never followed.
TEST_F(VdbTest, DumpOutputIsWrittenInPlaceIntoDevicesAndNeverThroughLinks) {
    ASSERT_EQ(vdb({"--create", "o.db", "put", "k", "v"}).status, 0);
    Result plain = vdb({"o.db", "dump"});
    ASSERT_EQ(plain.status, 0);
    const std::string victim = dir_.file("victim");
    write_file(victim, "secret\n");

    // A pipe: written in place, read by its reader, still a pipe.
    const std::string pipe_path = dir_.file("pipe");
    ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
    // Held open for reading and writing, so that neither end waits; the
    // dump is small enough for the pipe's buffer.
    int held = open(pipe_path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    EXPECT_EQ(vdb({"o.db", "dump", "-o", pipe_path}).status, 0);
    std::string piped(65536, '\0');
    ssize_t got = read(held, &piped[0], piped.size());
    piped.resize(got > 0 ? static_cast<size_t>(got) : 0);
    close(held);
    EXPECT_EQ(piped, plain.out);
    struct stat st;
    ASSERT_EQ(lstat(pipe_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A link: refused, and neither it nor its target changes.
    const std::string link_path = dir_.file("link");
    ASSERT_EQ(symlink(victim.c_str(), link_path.c_str()), 0);
    Result linked = vdb({"o.db", "dump", "-o", link_path});
    EXPECT_NE(linked.status, 0);
    ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(victim), "secret\n");

    // A link planted where the temporary goes: removed, never written through.
    const std::string out = dir_.file("out.dump");
    ASSERT_EQ(symlink(victim.c_str(), (out + ".partial").c_str()), 0);
    EXPECT_EQ(vdb({"o.db", "dump", "-o", out}).status, 0);
    EXPECT_EQ(read_file(out), plain.out);
    EXPECT_EQ(read_file(victim), "secret\n");
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(VdbTest, WaitsAndRefusalsAreExplained) {
    ASSERT_EQ(vdb({"--create", "multi.db", "s1", "put", "a", "1"}).status, 0);
    Result r = vdb({"multi.db", "put", "k", "v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vdb: put: 13: multi.db holds sub-databases: name one (subdbs lists them)\n");
    r = vdb({"multi.db", "get", "s1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vdb: get: multi.db holds sub-databases; get each by name (subdbs lists them)\n");
    // Words that were not expected, in the order given.
    r = vdb({"multi.db", "s1", "get", "a", "b", "c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "vdb: The following arguments were not expected: b c");
    r = vdb({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 4), "vdb ") << r.out;
    r = vdb({"--timeout", "soon", "multi.db", "s1", "get", "a"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vdb: --timeout: \"soon\" is not a number of seconds in (0, 86400]\n");

    // A stopped server: the wait ends at the timeout, said as such.
    server_.pause();
    setenv("VDB_TIMEOUT", "0.2", 1);
    r = vdb({"multi.db", "s1", "get", "a"});
    unsetenv("VDB_TIMEOUT");
    server_.resume();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vdb: get: -30900: the server did not answer within 0.2 s (--timeout SECONDS or "
              "VDB_TIMEOUT waits longer)\n");

    // The access rules: a read-only home, and a server whose rules name
    // no address of this client.
    mkdir(dir_.file("h2").c_str(), 0755);
    const std::pair<const char *, std::string> rules[] = {
        {"h1 * rw\nh2 * ro\n",
         "vdb: put: 13: this home is read-only for this client (the server's access rules) (open "
         "x.db)\n"},
        {"h1 10.0.0.0/8 rw\nh2 10.0.0.0/8 rw\n",
         "vdb: put: -30900: the server at 127.0.0.1 closed the connection at once: its access "
         "rules do not name this client, or it is out of connections\n"},
    };
    for (const auto &rule : rules) {
        SCOPED_TRACE(rule.first);
        write_file(dir_.file("rules"), rule.first);
        ASSERT_EQ(server_.start({"-h", dir_.file("h1"), "-h", dir_.file("h2"), "--access",
                                 dir_.file("rules")}),
                  TestServer::kReady)
            << server_.err();
        r = vdb({"-h", "h2", "--create", "x.db", "put", "k", "v"}, "", false);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, rule.second);
    }
}

TEST_F(VdbTest, ScanBoundsAndFormats) {
    for (const char *k : {"a", "user:1", "user:2", "user:3", "user;", "zz"})
        ASSERT_EQ(vdb({"--create", "s.db", "put", k, std::string("v") + k}).status, 0);
    for (const char *k : {"user:9", "x"})
        ASSERT_EQ(vdb({"--create", "--type", "hash", "h.db", "put", k, "1"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"s.db", "scan", "--prefix", "user:"},
         "user:1\tvuser:1\nuser:2\tvuser:2\nuser:3\tvuser:3\n"},
        // Backwards over a prefix: from its last key, not from past it.
        {{"s.db", "scan", "--prefix", "user:", "--reverse", "--keys-only"},
         "user:3\nuser:2\nuser:1\n"},
        {{"s.db", "scan", "--prefix", "user:", "--limit", "2", "--keys-only"}, "user:1\nuser:2\n"},
        {{"s.db", "scan", "--prefix", "nobody"}, ""},
        {{"s.db", "scan", "--from", "user:2", "--to", "user;", "--keys-only"}, "user:2\nuser:3\n"},
        {{"s.db", "scan", "--from", "user;", "--to", "user:1", "--reverse", "--keys-only"},
         "user;\nuser:3\nuser:2\n"},
        {{"s.db", "scan", "--prefix", "user:", "--count"}, "3\n"},
        {{"s.db", "scan", "--count"}, "6\n"},
        {{"s.db", "scan", "--prefix", "z", "--format", "json"},
         "{\"key\":\"zz\",\"data\":\"vzz\"}\n"},
        {{"s.db", "scan", "--to", "user:1", "--format", "json", "--keys-only"},
         "{\"key\":\"a\"}\n"},
        {{"h.db", "scan", "--prefix", "user:"}, "user:9\t1\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = vdb(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"s.db", "scan", "--prefix", "u", "--from", "a"},
         "vdb: scan: --prefix takes the place of --from and --to\n"},
        {{"h.db", "scan", "--to", "x"},
         "vdb: scan: a hash database keeps no key order: --to needs a btree, recno or queue "
         "database\n"},
        {{"s.db", "scan", "--format", "xml"}, "vdb: --format: xml not in {tsv,json}\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.second);
        Result r = vdb(c.first);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.second);
    }
}

TEST_F(VdbTest, SmallerCases) {
    // Type and flag names in any case.
    EXPECT_EQ(
        vdb({"--create", "--type", "BTree", "--flags", "DUP", "c.db", "put", "k", "v"}).status, 0);
    EXPECT_EQ(stat_json("c.db")["type"], "btree");
    // A value past the server's record limit is refused with the limit named.
    std::string big((64 << 20) + 1, 'x');
    write_file(dir_.file("big"), big);
    Result r = vdb({"c.db", "put", "big", "--data-file", dir_.file("big")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vdb: put: 22: the record is 67108868 bytes; a call carries at most 64 MiB (the "
              "server's record limit)\n");
    // After rm in the shell, --create does not make the old name again.
    r = vdb({"--create", "c.db", "shell"}, "rm\nput k v\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(open c.db; --create makes it)"), std::string::npos) << r.err;
    EXPECT_EQ(vdb({"c.db", "get", "k"}).status, 1);
}

TEST_F(VdbTest, TsvAndCsvInAndOut) {
    const Records records = {
        {"a,b", "say \"hi\""}, {"line", "one\ntwo\r\n"}, {"tab\t", "\0\xff"s}, {"plain", "text"}};
    make_db("src.db", VDB_BTREE, 0, 0, records);
    Records numbered = {{recno(1), "x,y"}, {recno(2), "z"}};
    make_db("num.db", VDB_RECNO, 0, 0, numbered);
    const std::pair<const char *, std::string> formats[] = {
        {"tsv", "a,b\tsay \"hi\"\nline\tone\\ntwo\\r\\n\nplain\ttext\ntab\\t\t\\x00\\xff\n"},
        {"csv", "\"a,b\",\"say \"\"hi\"\"\"\nline,\"one\ntwo\r\n\"\nplain,text\ntab\t,\0\xff\n"s},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.first);
        Result out = vdb({"src.db", "dump", "--format", f.first});
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out, f.second);
        std::string copy = std::string("copy-") + f.first + ".db";
        Result in = vdb({"--create", copy, "load", "--format", f.first}, out.out);
        ASSERT_EQ(in.status, 0) << in.err;
        EXPECT_EQ(vdb({copy, "dump", "--format", f.first}).out, f.second);
        // Record numbers in decimal, and back.
        out = vdb({"num.db", "dump", "--format", f.first});
        EXPECT_EQ(out.out, std::string(f.first) == "tsv" ? "1\tx,y\n2\tz\n" : "1,\"x,y\"\n2,z\n");
        in = vdb({"--create", "--type", "recno", std::string("num-") + copy, "load", "--format",
                  f.first},
                 out.out);
        ASSERT_EQ(in.status, 0) << in.err;
        EXPECT_EQ(vdb({std::string("num-") + copy, "scan"}).out, "1\tx,y\n2\tz\n");
    }
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--create", "b.db", "load", "--format", "tsv"}, "no tab"},
        {{"--create", "b.db", "load", "--format", "csv"}, "3 fields; a record is KEY,DATA"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.second);
        Result r = vdb(b.first, "ok\tfine\nnotab\n");
        if (b.first[4] == "csv") r = vdb(b.first, "ok,fine\na,b,c\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("vdb: load: line 2: " + b.second), std::string::npos) << r.err;
    }
}

// vdb ls asks the server's admin socket for the home's databases: a
// fixture whose server has one.
class VdbLsTest : public VdbTest {
  protected:
    void SetUp() override {
        mkdir(dir_.file("h1").c_str(), 0755);
        socket_ = dir_.file("admin.sock");
        ASSERT_EQ(server_.start({"-h", dir_.file("h1"), "--admin", socket_}), TestServer::kReady)
            << server_.err();
    }
    std::string socket_;
};

TEST_F(VdbLsTest, ListsTheHomesDatabasesWithTypeAndCount) {
    Result r = vdb({"ls", "--socket", socket_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    make_db("b.db", VDB_BTREE, VDB_DUP, 0, {{"a", "1"}, {"a", "2"}, {"c", "3"}});
    make_db("t\tab.db", VDB_RECNO, 0, 0, {});
    ASSERT_EQ(vdb({"--create", "--type", "hash", "m.db", "users", "put", "ann", "1"}).status, 0);
    r = vdb({"ls", "--socket", socket_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b.db\tbtree\t3\nm.db/users\thash\t1\nt\\tab.db\trecno\t0\n");
    r = vdb({"ls", "--socket", socket_, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> got;
    for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_EQ(got[1], nlohmann::json::parse(
                          R"({"file":"m.db","subdb":"users","type":"hash","records":1})"));
    EXPECT_EQ(got[2].value("file", ""), "t\tab.db");

    // The refusals are vdb admin's, word for word.
    r = vdb({"-h", "nope", "ls", "--socket", socket_}, "", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vdb: admin: no home named nope\n");
    std::string none = dir_.file("none.sock");
    r = vdb({"ls", "--socket", none});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, vdb({"admin", "--socket", none, "status"}, "", false).err);
    EXPECT_EQ(r.err, "vdb: admin socket " + none + ": " + strerror(ENOENT) + "\n");
    EXPECT_NE(vdb({"--help"}, "", false).out.find("ls "), std::string::npos);
    EXPECT_NE(vdb({"ls", "--help"}).out.find("Usage: vdb [OPTIONS] ls [OPTIONS]"),
              std::string::npos);
    r = vdb({"b.db", "ls", "--socket", socket_});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "vdb: ls: it lists the whole home and takes no FILE");
}

}  // namespace
