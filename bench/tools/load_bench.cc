// vdb's load, scan and dump against the client library on the same records:
// the tool's rates (records per second, the process start included; scan and
// dump the best of three runs), with its calls pipelined and one at a time,
// beside a loop of single puts outside transactions and a loop of puts in
// transactions of 1,000, one round trip each. It starts its own server (the
// build's varnholt_db_svc) on a fresh home. Usage: load_bench [records [VDB]]
// (100000): with VDB, the path of another vdb binary (an older build), its
// load, scan and dump are timed too, on the same records.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string key_of(long i) {
    char buf[32];
    snprintf(buf, sizeof buf, "key%08ld", i);
    return buf;
}

const std::string kData(100, 'v');

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs the vdb binary at bin with args, its stdout to /dev/null; its exit
// status.
int run_vdb(const char *bin, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bin));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Puts n records into a new database file through the library's client, in
// transactions of batch records (0: none); the seconds it took, or -1.
double client_puts(vdb::Env &env, const std::string &file, long n, long batch) {
    vdb::Db db;
    if (vdb::Db::create(env, 0, &db) != 0 || db.open(file, "", VDB_BTREE, VDB_CREATE, 0) != 0)
        return -1;
    auto start = clock_type::now();
    vdb::Txn txn;
    for (long i = 0; i < n; i++) {
        if (batch > 0 && !txn.held() && vdb::Txn::begin(env, nullptr, 0, &txn) != 0) return -1;
        if (db.put(batch > 0 ? &txn : nullptr, key_of(i), kData, 0) != 0) return -1;
        if (batch > 0 && (i + 1) % batch == 0 && txn.commit(0) != 0) return -1;
    }
    if (txn.held() && txn.commit(0) != 0) return -1;
    return seconds_since(start);
}

// One timed run of the tool.
struct tool_row {
    std::string label;
    std::vector<std::string> args;
    const char *bin;
};

}  // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? atol(argv[1]) : 100000;
    vdb_test::TempDir dir;
    std::string home = dir.file("bench");
    mkdir(home.c_str(), 0755);
    vdb_test::TestServer server;
    if (server.start({"-h", home}) != vdb_test::TestServer::kReady) {
        fprintf(stderr, "load_bench: the server did not start: %s\n", server.err().c_str());
        return 1;
    }
    std::string dump_path = dir.file("records.jsonl");
    {
        std::ofstream out(dump_path);
        out << R"({"vdb_dump":1,"type":"btree","flags":[],"settings":{}})" << '\n';
        for (long i = 0; i < n; i++)
            out << R"({"key":")" << key_of(i) << R"(","data":")" << kData << "\"}\n";
    }

    vdb::Connection conn;
    vdb::Env env;
    if (conn.connect() != 0 || vdb::Env::create(&conn, 0, &env) != 0 ||
        env.open("bench", VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN,
                 0) != 0) {
        fprintf(stderr, "load_bench: no environment\n");
        return 1;
    }
    double single_s = client_puts(env, "single.db", n, 0);
    double batched_s = client_puts(env, "batched.db", n, 1000);
    if (single_s < 0 || batched_s < 0) {
        fprintf(stderr, "load_bench: a put failed\n");
        return 1;
    }
    const std::string out_path = dir.file("out.jsonl");
    // Each command with the calls in flight, then one at a time (--window 1:
    // a round trip per record), then with the other binary; the loads go to
    // files of their own, the walks all read the first one.
    const char *other = argc > 2 ? argv[2] : nullptr;
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"load (transactions of 1,000)", {"load", "-f", dump_path}},
        {"scan", {"scan"}},
        {"dump -o FILE", {"dump", "-o", out_path}},
    };
    std::vector<tool_row> rows;
    for (const auto &c : commands) {
        bool load = c.second[0] == "load";
        std::vector<std::string> args = {"load0.db"};
        args.insert(args.end(), c.second.begin(), c.second.end());
        rows.push_back({"vdb " + c.first, args, VDB_TOOL_BIN});
        args[0] = load ? "load1.db" : "load0.db";
        args.insert(args.begin(), {"--window", "1"});
        rows.push_back({"vdb --window 1 " + c.first, args, VDB_TOOL_BIN});
        if (other == nullptr) continue;
        args.erase(args.begin(), args.begin() + 2);
        args[0] = load ? "load2.db" : "load0.db";
        rows.push_back({"other vdb: " + c.first, args, other});
    }

    printf("%ld records of %zu data bytes\n", n, kData.size());
    double load_s = 0;
    for (const tool_row &row : rows) {
        std::vector<std::string> args = {"-h", "bench", "-q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // A walk reads and may run again: the best of three, so that a
        // moment of load on a shared machine does not make the figure. A
        // load writes a file of its own once.
        bool walk = row.label.find("load") == std::string::npos;
        double s = 0;
        for (int run = 0; run < (walk ? 3 : 1); run++) {
            auto start = clock_type::now();
            if (run_vdb(row.bin, args) != 0) {
                fprintf(stderr, "load_bench: %s failed\n", row.label.c_str());
                return 1;
            }
            double took = seconds_since(start);
            if (run == 0 || took < s) s = took;
        }
        if (load_s == 0) load_s = s;
        printf("%-42s %10.0f records/s\n", row.label.c_str(), n / s);
    }
    printf("%-42s %10.0f records/s\n", "client: single puts, no transaction", n / single_s);
    printf("%-42s %10.0f records/s\n", "client: puts in transactions of 1,000", n / batched_s);
    printf("vdb load / single puts: %.2f\n", single_s / load_s);
    return 0;
}
