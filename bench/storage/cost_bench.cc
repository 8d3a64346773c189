// What each library call costs as a database grows: every call below runs
// on databases of 1,000, 100,000 and 1,000,000 records (16-byte keys,
// 100-byte values) and the time per call is printed for each size with the
// ratio of the largest to the smallest. Each call is repeated until 0.3 s
// have passed (at least once, after one untimed call), at targets spread
// over the database.
//
//   cost_bench [largest size]      (default 1000000)
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench_datum.h"
#include "vdb.h"

namespace {

const uint32_t kEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN | VDB_TXN_NOSYNC;

void check(const char *what, int ret) {
    if (ret == 0) return;
    fprintf(stderr, "cost_bench: %s: %s\n", what, db_strerror(ret));
    exit(1);
}

db_datum out() {
    db_datum d;
    memset(&d, 0, sizeof(d));
    return d;
}

std::string key_of(uint64_t i) {
    char b[32];
    snprintf(b, sizeof b, "k%015llu", static_cast<unsigned long long>(i % 1000000000000000ull));
    return b;
}

std::string recno(uint32_t n) {
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

const std::string &value() {
    static const std::string v(100, 'v');
    return v;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path), 0;
}

// One home with the databases of one size.
struct Home {
    std::string path;
    vdb_env *env = nullptr;
    vdb_db *tree = nullptr;   // btree with record numbers
    vdb_db *renum = nullptr;  // renumbering recno
    vdb_db *dups = nullptr;   // one key with n duplicates
    vdb_db *queue = nullptr;
    uint64_t n = 0;
    uint64_t seed = 1;

    uint64_t pick() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    }
};

vdb_db *open_db(Home *h, const char *name, int type, uint32_t flags, uint32_t re_len) {
    vdb_db *db = nullptr;
    check("db_create", db_create(&db, h->env, 0));
    if (flags != 0) check("set_flags", vdb_db_set_flags(db, flags));
    if (re_len != 0) check("set_re_len", vdb_db_set_re_len(db, re_len));
    check(name, vdb_db_open(db, name, nullptr, type, VDB_CREATE, 0));
    return db;
}

// Fills with n records each, 10,000 to a transaction.
void fill(Home *h) {
    vdb_txn *txn = nullptr;
    std::string dupkey = "one key";
    for (uint64_t i = 0; i < h->n; ++i) {
        if (i % 10000 == 0) {
            if (txn != nullptr) check("commit", txn_commit(txn, 0));
            check("begin", txn_begin(h->env, nullptr, &txn, 0));
        }
        std::string k = key_of(i), d = key_of(i) + value().substr(16);
        db_datum key = datum(k), data = datum(value()), rk = out(), dk = datum(dupkey),
                 dd = datum(d);
        check("tree put", vdb_db_put(h->tree, txn, &key, &data, 0));
        check("renum put", vdb_db_put(h->renum, txn, &rk, &data, VDB_APPEND));
        db_datum qk = out();
        check("queue put", vdb_db_put(h->queue, txn, &qk, &data, VDB_APPEND));
        check("dup put", vdb_db_put(h->dups, txn, &dk, &dd, 0));
    }
    check("commit", txn_commit(txn, 0));
}

Home *home_make(uint64_t n) {
    auto *h = new Home;
    char tmpl[] = "/tmp/vdb_cost_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) exit(1);
    h->path = tmpl;
    h->n = n;
    check("env create", db_env_create(&h->env, 0));
    check("env open", vdb_env_open(h->env, h->path.c_str(), kEnvFlags, 0));
    h->tree = open_db(h, "tree.db", VDB_BTREE, VDB_RECNUM, 0);
    h->renum = open_db(h, "renum.db", VDB_RECNO, VDB_RENUMBER, 0);
    h->dups = open_db(h, "dups.db", VDB_BTREE, VDB_DUP, 0);
    h->queue = open_db(h, "queue.db", VDB_QUEUE, 0, 100);
    fill(h);
    // The engine's background compaction catches up with the fill first:
    // the figures are of a settled store, not of one mid-compaction.
    sleep(static_cast<unsigned>(3 + n / 200000));
    return h;
}

void home_drop(Home *h) {
    vdb_env_close(h->env, 0);
    nftw(h->path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    delete h;
}

// Microseconds per call of body, repeated for 0.3 s (at least once) after
// one call that is not timed (it pays for what a first call does once, such
// as a key range's flush of the memtables).
double measure(Home *h, const std::function<void(Home *)> &body) {
    using clock = std::chrono::steady_clock;
    body(h);
    auto start = clock::now();
    long reps = 0;
    std::chrono::duration<double, std::micro> spent{};
    do {
        body(h);
        ++reps;
        spent = clock::now() - start;
    } while (spent.count() < 300000 && reps < 100000);
    return spent.count() / static_cast<double>(reps);
}

void stat_with(vdb_db *db, uint32_t flags) {
    void *words = nullptr;
    check("stat", vdb_db_stat(db, &words, nullptr, flags));
    __os_free(words, 0);
}

vdb_cursor *cursor(vdb_db *db, vdb_txn *txn = nullptr) {
    vdb_cursor *c = nullptr;
    check("cursor", vdb_db_cursor(db, txn, &c, 0));
    return c;
}

// A short walk from a point spread over the first half.
void walk_short(Home *h) {
    vdb_cursor *c = cursor(h->tree);
    std::string k = key_of(h->pick() / 2);
    db_datum key = datum(k), data = out();
    check("set_range", vdb_cursor_get(c, &key, &data, VDB_SET_RANGE));
    for (int i = 0; i < 20; ++i) check("next", vdb_cursor_get(c, &key, &data, VDB_NEXT));
    vdb_cursor_close(c);
}

struct Call {
    const char *name;
    std::function<void(Home *)> run;
};

const Call kCalls[] = {
    {"get",
     [](Home *h) {
         std::string k = key_of(h->pick());
         db_datum key = datum(k), data = out();
         check("get", vdb_db_get(h->tree, nullptr, &key, &data, 0));
     }},
    {"cursor SET_RANGE + 20 NEXT", walk_short},
    {"cursor SET_RANGE + 20 NEXT, an idle txn live",
     [](Home *h) {
         vdb_txn *idle = nullptr;
         check("begin", txn_begin(h->env, nullptr, &idle, 0));
         walk_short(h);
         check("abort", txn_abort(idle));
     }},
    {"stat", [](Home *h) { stat_with(h->tree, 0); }},
    {"stat VDB_CACHED_COUNTS", [](Home *h) { stat_with(h->tree, VDB_CACHED_COUNTS); }},
    {"key range",
     [](Home *h) {
         std::string k = key_of(h->pick());
         db_datum key = datum(k);
         vdb_key_range r;
         check("key range", vdb_db_key_range(h->tree, nullptr, &key, &r, 0));
     }},
    {"VDB_SET_RECNO of the last (RECNUM)",
     [](Home *h) {
         std::string k = recno(static_cast<uint32_t>(h->n));
         db_datum key = datum(k), data = out();
         check("set_recno", vdb_db_get(h->tree, nullptr, &key, &data, VDB_SET_RECNO));
     }},
    {"VDB_GET_RECNO on the last (RECNUM)",
     [](Home *h) {
         vdb_cursor *c = cursor(h->tree);
         db_datum key = out(), data = out();
         check("last", vdb_cursor_get(c, &key, &data, VDB_LAST));
         check("get_recno", vdb_cursor_get(c, &key, &data, VDB_GET_RECNO));
         vdb_cursor_close(c);
     }},
    {"put (replace)",
     [](Home *h) {
         std::string k = key_of(h->pick());
         db_datum key = datum(k), data = datum(value());
         check("put", vdb_db_put(h->tree, nullptr, &key, &data, 0));
     }},
    {"renumbering recno: del #1 + append",
     [](Home *h) {
         std::string k = recno(1);
         db_datum key = datum(k), data = datum(value()), ak = out();
         check("del #1", vdb_db_del(h->renum, nullptr, &key, 0));
         check("append", vdb_db_put(h->renum, nullptr, &ak, &data, VDB_APPEND));
     }},
    {"renumbering recno: cursor put BEFORE #1 + del #1",
     [](Home *h) {
         vdb_cursor *c = cursor(h->renum);
         std::string k = recno(1);
         db_datum key = datum(k), data = out(), number = out(), put = datum(value());
         check("set #1", vdb_cursor_get(c, &key, &data, VDB_SET));
         check("before #1", vdb_cursor_put(c, &number, &put, VDB_BEFORE));
         vdb_cursor_close(c);
         check("del #1", vdb_db_del(h->renum, nullptr, &key, 0));
     }},
    {"duplicates: count of one key",
     [](Home *h) {
         vdb_cursor *c = cursor(h->dups);
         std::string k = "one key";
         db_datum key = datum(k), data = out();
         uint32_t n = 0;
         check("set", vdb_cursor_get(c, &key, &data, VDB_SET));
         check("count", vdb_cursor_count(c, &n, 0));
         vdb_cursor_close(c);
     }},
    {"duplicates: GET_BOTH of the last",
     [](Home *h) {
         std::string k = "one key", d = key_of(h->n - 1) + value().substr(16);
         db_datum key = datum(k), data = datum(d);
         check("get_both", vdb_db_get(h->dups, nullptr, &key, &data, VDB_GET_BOTH));
     }},
    {"duplicates: put BEFORE the first",
     [](Home *h) {
         vdb_cursor *c = cursor(h->dups);
         std::string k = "one key";
         db_datum key = datum(k), data = out(), d = datum(value());
         check("set", vdb_cursor_get(c, &key, &data, VDB_SET));
         check("put before", vdb_cursor_put(c, &key, &d, VDB_BEFORE));
         vdb_cursor_close(c);
     }},
    {"queue append + consume",
     [](Home *h) {
         db_datum key = out(), data = datum(value()), ck = out(), cd = out();
         check("append", vdb_db_put(h->queue, nullptr, &key, &data, VDB_APPEND));
         check("consume", vdb_db_get(h->queue, nullptr, &ck, &cd, VDB_CONSUME));
     }},
};

// Calls measured after the data changed shape; each returns its figure.
struct Late {
    const char *name;
    std::function<double(Home *)> run;
};

const Late kLate[] = {
    {"queue consume after 90% consumed",
     [](Home *h) {
         uint64_t gone = std::min<uint64_t>(h->n * 9 / 10, 200000);
         for (uint64_t i = 0; i < gone; ++i) {
             db_datum k = out(), d = out();
             check("consume", vdb_db_get(h->queue, nullptr, &k, &d, VDB_CONSUME));
         }
         return measure(h, kCalls[std::size(kCalls) - 1].run);
     }},
    {"cursor FIRST after deleting the first half",
     [](Home *h) {
         vdb_txn *txn = nullptr;
         for (uint64_t i = 0; i < h->n / 2; ++i) {
             if (i % 10000 == 0) {
                 if (txn != nullptr) check("commit", txn_commit(txn, 0));
                 check("begin", txn_begin(h->env, nullptr, &txn, 0));
             }
             std::string k = key_of(i);
             db_datum key = datum(k);
             check("del", vdb_db_del(h->tree, txn, &key, 0));
         }
         check("commit", txn_commit(txn, 0));
         return measure(h, [](Home *hh) {
             vdb_cursor *c = cursor(hh->tree);
             db_datum key = out(), data = out();
             check("first", vdb_cursor_get(c, &key, &data, VDB_FIRST));
             vdb_cursor_close(c);
         });
     }},
};

}  // namespace

int main(int argc, char **argv) {
    uint64_t largest = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
    std::vector<uint64_t> sizes;
    for (uint64_t n : {1000ull, 100000ull, 1000000ull})
        if (n <= largest) sizes.push_back(n);
    size_t rows = std::size(kCalls) + std::size(kLate);
    std::vector<std::vector<double>> us(rows);
    for (uint64_t n : sizes) {
        fprintf(stderr, "filling %llu records...\n", static_cast<unsigned long long>(n));
        Home *h = home_make(n);
        for (size_t c = 0; c < std::size(kCalls); ++c) us[c].push_back(measure(h, kCalls[c].run));
        for (size_t c = 0; c < std::size(kLate); ++c)
            us[std::size(kCalls) + c].push_back(kLate[c].run(h));
        home_drop(h);
    }
    printf("%-44s", "call (us per call)");
    for (uint64_t n : sizes) printf(" %11llu", static_cast<unsigned long long>(n));
    printf(" %8s\n", "ratio");
    for (size_t r = 0; r < rows; ++r) {
        const char *name =
            r < std::size(kCalls) ? kCalls[r].name : kLate[r - std::size(kCalls)].name;
        printf("%-44s", name);
        for (double v : us[r]) printf(" %11.1f", v);
        auto [lo, hi] = std::minmax_element(us[r].begin(), us[r].end());
        printf(" %8.2f\n", *hi / *lo);
    }
    return 0;
}
