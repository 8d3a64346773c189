// What the handle table costs per call as it grows: each call below runs on
// tables of 10, 1,000, 100,000 and 1,000,000 environments, each followed by
// the sweep that ends every served call (no deadline due), and the time per
// call is printed with the ratio of the largest to the smallest. The clock
// is a fixed second, so every new ID is one more than the head's.
#include <stdio.h>

#include "scaling.h"
#include "server/db_server_util.h"
#include "vdb.h"

extern "C" {
// Closing through the library is not what is measured; these stand in.
int vdb_cursor_close(vdb_cursor *) {
    return 0;
}
int vdb_env_close(vdb_env *, uint32_t) {
    return 0;
}
int txn_abort(vdb_txn *) {
    return 0;
}
}

namespace {

time_t bench_clock(time_t *) {
    return 1000;
}

handle_entry *make(uint32_t kind, handle_entry *parent, handle_entry *env) {
    int status = 0;
    handle_entry *e = handle_new(&status);
    if (e == nullptr) {
        fprintf(stderr, "handle_new: %d\n", status);
        exit(1);
    }
    e->kind = kind;
    e->parent = parent;
    e->env_entry = env != nullptr ? env : e;
    if (kind != KIND_DB) {
        handle_set_timeout(e, 1200);
        handle_touch(e);
    }
    return e;
}

// The oldest environment: the tail, found through its ID like a client's.
int32_t oldest_id() {
    handle_entry *e = handle_list;
    while (e->next != nullptr) e = e->next;
    return e->id;
}

void call_create_close() {
    int32_t id = make(KIND_ENV, nullptr, nullptr)->id;
    handle_sweep(0);
    handle_close_env(id, 0);
    handle_sweep(0);
}

int32_t oldest;

void call_find_oldest() {
    handle_touch(handle_get(oldest, KIND_ENV));
    handle_sweep(0);
}

void call_close_unknown() {
    handle_close_env(1, 0);
    handle_sweep(0);
}

// Closes the oldest environment and opens a new one, so the table keeps its
// size: closing environments oldest first.
void call_close_oldest() {
    handle_close_env(oldest, 0);
    handle_sweep(0);
    make(KIND_ENV, nullptr, nullptr);
    handle_sweep(0);
    oldest++;
}

// A transaction with a cursor opened in it, committed with the cursor still
// open: the cursor is handed a slot of its own, then closed.
void call_txn_cursor() {
    handle_entry *env = handle_list;
    handle_entry *db = make(KIND_DB, env, env);
    handle_sweep(0);
    handle_entry *t = make(KIND_TXN, nullptr, env);
    handle_sweep(0);
    handle_entry *c = make(KIND_CURSOR, db, env);
    c->activity = t->activity;
    int32_t cid = c->id, tid = t->id, dbid = db->id;
    handle_sweep(0);
    handle_delete(handle_get(tid, KIND_TXN));
    handle_sweep(0);
    handle_close_cursor(handle_get(cid, KIND_CURSOR));
    handle_sweep(0);
    handle_delete(handle_get(dbid, KIND_DB));
    handle_sweep(0);
}

const vdb_bench::scaling_call kCalls[] = {
    {"env create + close (newest)", call_create_close},
    {"find + touch the oldest", call_find_oldest},
    {"close an unknown ID", call_close_unknown},
    {"close the oldest, create one", call_close_oldest},
    {"db, txn, cursor in txn, commit, closes", call_txn_cursor},
};

// Empties the table and fills it with n environments.
void grow(int n) {
    while (handle_list != nullptr) handle_close_env(handle_list->id, 0);
    for (int i = 0; i < n; i++) make(KIND_ENV, nullptr, nullptr);
    handle_sweep(0);
    oldest = oldest_id();
}

}  // namespace

int main() {
    server_clock = bench_clock;
    const int sizes[] = {10, 1000, 100000, 1000000};
    vdb_bench::scaling_run(kCalls, sizes, grow, 20000, "call (us, each with its sweeps)");
    return 0;
}
