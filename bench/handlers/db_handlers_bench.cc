// What the transaction and database handlers cost per call, in-process over
// the real library, as the handle table grows: each call below runs beside
// 10, 10,000 and 1,000,000 idle environment entries (made, not opened), and
// the time per call is printed with the ratio of the largest to the
// smallest. Each handler call is followed by the sweep, as in the server.
// Commits are unsynced, so the figure is the server's and the engine's, not
// the disk's.
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db_server.h"
#include "handlers/db_server_proc.h"
#include "scaling.h"
#include "server/db_server_util.h"
#include "test_server.h"
#include "vdb.h"

namespace {

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN | VDB_TXN_NOSYNC;

int32_t env_id, db_id;

void check(int status, const char *what) {
    if (status == 0) return;
    fprintf(stderr, "%s: %s\n", what, db_strerror(status));
    exit(1);
}

void call_txn_begin_commit() {
    __txn_begin_reply begun = {};
    serve_txn_begin(env_id, 0, 0, &begun);
    handle_sweep(0);
    check(begun.status, "txn_begin");
    __txn_commit_reply committed = {};
    serve_txn_commit(begun.txn_id, 0, &committed);
    handle_sweep(0);
    check(committed.status, "txn_commit");
}

void call_nest_abort() {
    __txn_begin_reply top = {}, mid = {}, low = {};
    serve_txn_begin(env_id, 0, 0, &top);
    handle_sweep(0);
    serve_txn_begin(env_id, top.txn_id, 0, &mid);
    handle_sweep(0);
    serve_txn_begin(env_id, mid.txn_id, 0, &low);
    handle_sweep(0);
    check(low.status, "txn_begin nested");
    __txn_abort_reply aborted = {};
    serve_txn_abort(top.txn_id, &aborted);
    handle_sweep(0);
    check(aborted.status, "txn_abort");
}

void call_db_create_open_close() {
    __db_create_reply created = {};
    serve_db_create(0, env_id, &created);
    handle_sweep(0);
    check(created.status, "db_create");
    __db_open_reply opened = {};
    serve_db_open(created.db_id, "bench.db", nullptr, VDB_BTREE, 0, 0, &opened);
    handle_sweep(0);
    check(opened.status, "db_open");
    __db_close_reply closed = {};
    serve_db_close(created.db_id, VDB_NOSYNC, &closed);
    handle_sweep(0);
    check(closed.status, "db_close");
}

void call_setter() {
    __db_create_reply created = {};
    serve_db_create(0, env_id, &created);
    handle_sweep(0);
    __db_pagesize_reply set = {};
    serve_db_pagesize(created.db_id, 4096, &set);
    handle_sweep(0);
    check(set.status, "db_pagesize");
    __db_close_reply closed = {};
    serve_db_close(created.db_id, 0, &closed);
    handle_sweep(0);
}

void call_db_stat() {
    __db_stat_reply reply = {};
    int free_reply = 0;
    serve_db_stat(db_id, 0, &reply, &free_reply);
    handle_sweep(0);
    check(reply.status, "db_stat");
    stat_list_free(&reply.stats);
}

const vdb_bench::scaling_call kCalls[] = {
    {"txn begin + commit", call_txn_begin_commit},
    {"nest of three, abort the top", call_nest_abort},
    {"db create + open + close", call_db_create_open_close},
    {"db create + setter + close", call_setter},
    {"db stat (btree, 3 records)", call_db_stat},
};

// Adds idle environments (made, never opened) until the table holds n.
int idle = 0;
void grow(int n) {
    for (; idle < n; idle++) {
        __env_create_reply extra = {};
        serve_env_create(0, &extra);
        handle_sweep(0);
        check(extra.status, "env_create");
    }
}

}  // namespace

int main() {
    vdb_test::TempDir dir;
    std::string home = dir.file("bench");
    mkdir(home.c_str(), 0755);
    std::vector<char> arg(home.begin(), home.end());
    arg.push_back('\0');
    check(home_add(arg.data()), "home_add");

    __env_create_reply created = {};
    serve_env_create(0, &created);
    handle_sweep(0);
    check(created.status, "env_create");
    env_id = created.env_id;
    __env_open_reply opened = {};
    serve_env_open(env_id, "bench", kOpenFlags, 0, &opened);
    handle_sweep(0);
    check(opened.status, "env_open");
    __db_create_reply db = {};
    serve_db_create(0, env_id, &db);
    handle_sweep(0);
    db_id = db.db_id;
    __db_open_reply db_opened = {};
    serve_db_open(db_id, "bench.db", nullptr, VDB_BTREE, VDB_CREATE, 0, &db_opened);
    handle_sweep(0);
    check(db_opened.status, "db_open");
    vdb_db *handle = static_cast<vdb_db *>(handle_get(db_id, KIND_DB)->handle);
    for (const char *k : {"a", "b", "c"}) {
        db_datum key = {const_cast<char *>(k), 1, 0, 0, 0, 0};
        db_datum data = key;
        check(vdb_db_put(handle, nullptr, &key, &data, 0), "put");
    }

    const int sizes[] = {10, 10000, 1000000};
    vdb_bench::scaling_run(kCalls, sizes, grow, 2000, "call (us, with the sweep after each)");
    handle_sweep(1);
    return 0;
}
