// The process that the crash tests kill. It writes to a home and reports each
// durable step through a pipe as a 32-bit number, then, in the modes that
// stop, writes kWaiting and blocks until SIGKILL arrives:
//   crash_child HOME FD txn N    commits N transactions, leaves one open
//   crash_child HOME FD storm    commits until killed
//   crash_child HOME FD plain N  N puts outside any transaction
//   crash_child HOME FD counts   adds, replaces and removes items until killed
//   crash_child HOME FD removed N  N puts, then a.db removed under an open
//                                transaction that wrote to it
// Transaction i puts "t<i>/a" and "t<i>/b" in a.db and "t<i>/c" in b.db, all
// with data "v<i>" (odd ones put "/b" through a committed child); the one
// left open puts "u/a", "u/b" (in a committed child), "u/c", overwrites t0/a
// and deletes the last committed transaction's "/b". Plain put i writes
// "p<i>" = "v<i>" in a.db. Counts steps 0 to 5 fill a.db (btree), n.db
// (btree with record numbers), c.db (btree with duplicates) and r.db
// (renumbering recno) with 500 records each, in one transaction a step
// (keys k0 to k2999, duplicates under d0 to d149);
// every later step i (a transaction when i % 3 is not 0, else single calls)
// makes twelve random writes to them: puts of new and existing keys, added
// duplicates (last, or in front of the first through a cursor), deletes of
// keys, of single duplicates through a cursor, appends, inserts in front of
// a record, deletes of the first record and of others.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vdb.h"

namespace {

const uint32_t kWaiting = 0xffffffffu;
const uint32_t kFailed = 0xfffffffeu;

int report_fd = -1;

void report(uint32_t word) {
    if (write(report_fd, &word, sizeof(word)) != sizeof(word)) _exit(3);
}

[[noreturn]] void die(const char *what, int status) {
    fprintf(stderr, "crash_child: %s: %s\n", what, db_strerror(status));
    report(kFailed);
    _exit(2);
}

void check(const char *what, int status) {
    if (status != 0) die(what, status);
}

vdb_db *open_db(vdb_env *env, const char *name) {
    vdb_db *db = nullptr;
    check("db_create", db_create(&db, env, 0));
    check(name, vdb_db_open(db, name, nullptr, VDB_BTREE, VDB_CREATE, 0));
    return db;
}

void put(vdb_db *db, vdb_txn *txn, const std::string &k, const std::string &d) {
    db_datum key, data;
    memset(&key, 0, sizeof(key));
    memset(&data, 0, sizeof(data));
    key.data = const_cast<char *>(k.data());
    key.size = static_cast<uint32_t>(k.size());
    data.data = const_cast<char *>(d.data());
    data.size = static_cast<uint32_t>(d.size());
    check(k.c_str(), vdb_db_put(db, txn, &key, &data, 0));
}

void del(vdb_db *db, vdb_txn *txn, const std::string &k) {
    db_datum key;
    memset(&key, 0, sizeof(key));
    key.data = const_cast<char *>(k.data());
    key.size = static_cast<uint32_t>(k.size());
    check(k.c_str(), vdb_db_del(db, txn, &key, 0));
}

void commit_one(vdb_env *env, vdb_db *a, vdb_db *b, uint32_t i) {
    std::string t = "t" + std::to_string(i), v = "v" + std::to_string(i);
    vdb_txn *txn = nullptr;
    check("txn_begin", txn_begin(env, nullptr, &txn, 0));
    put(a, txn, t + "/a", v);
    if (i % 2 == 1) {
        vdb_txn *child = nullptr;
        check("txn_begin child", txn_begin(env, txn, &child, 0));
        put(a, child, t + "/b", v);
        check("txn_commit child", txn_commit(child, 0));
    } else {
        put(a, txn, t + "/b", v);
    }
    put(b, txn, t + "/c", v);
    check("txn_commit", txn_commit(txn, 0));
    report(i);
}

// Deletes that find nothing are part of the churn.
void del_any(vdb_db *db, vdb_txn *txn, const std::string &k) {
    db_datum key;
    memset(&key, 0, sizeof(key));
    key.data = const_cast<char *>(k.data());
    key.size = static_cast<uint32_t>(k.size());
    int ret = vdb_db_del(db, txn, &key, 0);
    if (ret != VDB_NOTFOUND) check(k.c_str(), ret);
}

vdb_db *open_typed(vdb_env *env, const char *name, int type, uint32_t set_flags) {
    vdb_db *db = nullptr;
    check("db_create", db_create(&db, env, 0));
    check("set_flags", vdb_db_set_flags(db, set_flags));
    check(name, vdb_db_open(db, name, nullptr, type, VDB_CREATE, 0));
    return db;
}

// A cursor of txn set on key k (held in *key): 0 or VDB_NOTFOUND.
int cursor_on(vdb_db *db, vdb_txn *txn, const std::string &k, vdb_cursor **c, db_datum *key,
              db_datum *data) {
    check("cursor", vdb_db_cursor(db, txn, c, 0));
    memset(key, 0, sizeof(*key));
    memset(data, 0, sizeof(*data));
    key->data = const_cast<char *>(k.data());
    key->size = static_cast<uint32_t>(k.size());
    int ret = vdb_cursor_get(*c, key, data, VDB_SET);
    if (ret != VDB_NOTFOUND) check("cursor set", ret);
    return ret;
}

// One duplicate of key k goes, through a cursor, if k has any.
void del_one_dup(vdb_db *db, vdb_txn *txn, const std::string &k) {
    vdb_cursor *c = nullptr;
    db_datum key, data;
    if (cursor_on(db, txn, k, &c, &key, &data) == 0) check("cursor del", vdb_cursor_del(c, 0));
    check("cursor close", vdb_cursor_close(c));
}

// A duplicate of key k goes in front of its first item through a cursor,
// or after the key's items when it has none.
void put_first(vdb_db *db, vdb_txn *txn, const std::string &k, const std::string &d) {
    vdb_cursor *c = nullptr;
    db_datum key, data;
    int ret = cursor_on(db, txn, k, &c, &key, &data);
    data.data = const_cast<char *>(d.data());
    data.size = static_cast<uint32_t>(d.size());
    check("cursor put", vdb_cursor_put(c, &key, &data, ret == 0 ? VDB_BEFORE : VDB_KEYLAST));
    check("cursor close", vdb_cursor_close(c));
}

// In the renumbering recno r: a record in front of record n (through a
// cursor), or appended when there is no record n.
void insert_before(vdb_db *r, vdb_txn *txn, uint32_t n, const std::string &v) {
    vdb_cursor *c = nullptr;
    check("cursor", vdb_db_cursor(r, txn, &c, 0));
    db_datum key, data, none;
    memset(&key, 0, sizeof(key));
    memset(&data, 0, sizeof(data));
    memset(&none, 0, sizeof(none));
    key.data = &n;
    key.size = sizeof n;
    int ret = vdb_cursor_get(c, &key, &data, VDB_SET);
    data.data = const_cast<char *>(v.data());
    data.size = static_cast<uint32_t>(v.size());
    if (ret == 0) ret = vdb_cursor_put(c, &none, &data, VDB_BEFORE);
    if (ret == VDB_NOTFOUND) ret = vdb_db_put(r, txn, &none, &data, VDB_APPEND);
    check("insert before", ret);
    check("cursor close", vdb_cursor_close(c));
}

std::string number(uint32_t n) {
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

// The keys the btrees' writes choose from, and the duplicates keys.
const uint32_t kKeys = 4000, kDupKeys = 150, kFillSteps = 6, kFillPerStep = 500;

void fill_one(vdb_env *env, vdb_db *a, vdb_db *n, vdb_db *c, vdb_db *r, uint32_t i) {
    vdb_txn *txn = nullptr;
    check("txn_begin", txn_begin(env, nullptr, &txn, 0));
    for (uint32_t j = i * kFillPerStep; j < (i + 1) * kFillPerStep; ++j) {
        std::string k = "k" + std::to_string(j), v = "f" + std::to_string(j);
        put(a, txn, k, v);
        put(n, txn, k, v);
        put(c, txn, "d" + std::to_string(j % kDupKeys), v);
        insert_before(r, txn, 0xffffffffu, v);
    }
    check("txn_commit", txn_commit(txn, 0));
    report(i);
}

void churn_one(vdb_env *env, vdb_db *a, vdb_db *n, vdb_db *c, vdb_db *r, uint32_t i) {
    uint32_t seed = i * 2654435761u + 1;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    vdb_txn *txn = nullptr;
    if (i % 3 != 0) check("txn_begin", txn_begin(env, nullptr, &txn, 0));
    for (int j = 0; j < 12; ++j) {
        uint32_t roll = next() % 10, which = next();
        std::string k = "k" + std::to_string(which % kKeys),
                    d = "d" + std::to_string(which % kDupKeys), v = "v" + std::to_string(i);
        if (roll == 0) put(a, txn, k, v);
        if (roll == 1) del_any(a, txn, k);
        if (roll == 2) put(n, txn, k, v);
        if (roll == 3) del_any(n, txn, k);
        if (roll == 4) put(c, txn, d, "x" + std::to_string(next() % 10));
        if (roll == 5) put_first(c, txn, d, "x" + std::to_string(next() % 10));
        if (roll == 6) (next() % 2 == 0 ? del_any(c, txn, d) : del_one_dup(c, txn, d));
        if (roll == 7) insert_before(r, txn, next() % 2 == 0 ? 0xffffffffu : 1 + next() % 3000, v);
        if (roll == 8) del_any(r, txn, number(1));
        if (roll == 9) del_any(r, txn, number(1 + next() % 3000));
    }
    if (txn != nullptr) check("txn_commit", txn_commit(txn, 0));
    report(i);
}

[[noreturn]] void wait_for_kill() {
    report(kWaiting);
    for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr,
                "usage: crash_child HOME FD txn N | storm | plain N | counts | removed N\n");
        return 1;
    }
    report_fd = atoi(argv[2]);
    std::string mode = argv[3];
    uint32_t n = argc > 4 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)) : 0;
    uint32_t flags = VDB_CREATE | VDB_INIT_MPOOL;
    if (mode != "plain") flags |= VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_TXN;
    vdb_env *env = nullptr;
    check("db_env_create", db_env_create(&env, 0));
    check("env open", vdb_env_open(env, argv[1], flags, 0));
    vdb_db *a = open_db(env, "a.db");
    if (mode == "plain") {
        for (uint32_t i = 0; i < n; ++i) {
            put(a, nullptr, "p" + std::to_string(i), "v" + std::to_string(i));
            report(i);
        }
        wait_for_kill();
    }
    if (mode == "removed") {
        // The open transaction's write keeps a.db's records on disk after
        // the remove, until it ends: the kill comes first.
        for (uint32_t i = 0; i < n; ++i) {
            put(a, nullptr, "p" + std::to_string(i), "v" + std::to_string(i));
            report(i);
        }
        vdb_txn *open_txn = nullptr;
        check("txn_begin", txn_begin(env, nullptr, &open_txn, 0));
        put(a, open_txn, "u", "u");
        check("db close", vdb_db_close(a, 0));
        vdb_db *remover = nullptr;
        check("db_create", db_create(&remover, env, 0));
        check("db remove", vdb_db_remove(remover, "a.db", nullptr, 0));
        wait_for_kill();
    }
    if (mode == "counts") {
        vdb_db *nd = open_typed(env, "n.db", VDB_BTREE, VDB_RECNUM);
        vdb_db *c = open_typed(env, "c.db", VDB_BTREE, VDB_DUP);
        vdb_db *r = open_typed(env, "r.db", VDB_RECNO, VDB_RENUMBER);
        for (uint32_t i = 0; i < kFillSteps; ++i) fill_one(env, a, nd, c, r, i);
        for (uint32_t i = kFillSteps;; ++i) churn_one(env, a, nd, c, r, i);
    }
    vdb_db *b = open_db(env, "b.db");
    if (mode == "storm") {
        for (uint32_t i = 0;; ++i) commit_one(env, a, b, i);
    }
    for (uint32_t i = 0; i < n; ++i) commit_one(env, a, b, i);
    vdb_txn *open_txn = nullptr;
    check("txn_begin", txn_begin(env, nullptr, &open_txn, 0));
    put(a, open_txn, "u/a", "u");
    vdb_txn *child = nullptr;
    check("txn_begin child", txn_begin(env, open_txn, &child, 0));
    put(a, child, "u/b", "u");
    check("txn_commit child", txn_commit(child, 0));
    put(b, open_txn, "u/c", "u");
    if (n > 0) {
        put(a, open_txn, "t0/a", "overwritten");
        del(a, open_txn, "t" + std::to_string(n - 1) + "/b");
    }
    wait_for_kill();
}
