// What each library call costs as a database grows: every call below runs
// on databases of 1,000, 100,000 and 1,000,000 records (16-byte keys,
// 100-byte values) and the time per call is printed for each size with the
// ratio of the largest to the smallest. Each call runs once untimed, then is
// timed call by call, again and again for 0.3 s (at least once; a call that
// writes at most n / 10 times), at targets spread over the database; the
// figure is the median call. Rows that walk give the time per record walked.
//
//   cost_bench [size ...]        (default 1000 100000 1000000)
//   VDB_COST_ROWS=word cost_bench 1000 100000
//
// VDB_COST_ROWS times only the rows whose name holds word (the set-up of
// the others still runs, so that every row sees the data it would).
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

// Duplicate i of the one key: its number, then the value's bytes.
std::string dup_of(uint64_t i) {
    return key_of(i) + value().substr(16);
}

std::string bytes(const db_datum &d) {
    return std::string(static_cast<const char *>(d.data), d.size);
}

// Records written or deleted in one transaction while the data is set up.
const uint64_t kBatch = 5000;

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
    uint64_t queued = 0;  // records in the queue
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

// Fills with n records each, a few thousand to a transaction.
void fill(Home *h) {
    vdb_txn *txn = nullptr;
    std::string dupkey = "one key";
    for (uint64_t i = 0; i < h->n; ++i) {
        if (i % kBatch == 0) {
            if (txn != nullptr) check("commit", txn_commit(txn, 0));
            check("begin", txn_begin(h->env, nullptr, &txn, 0));
        }
        std::string k = key_of(i), d = dup_of(i);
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
    h->queued = n;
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

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median microseconds of body, timed call by call for 0.3 s (at least
// once, at most max_calls times) after one call that is not timed (it pays
// for what a first call does once, such as a key range's flush of the
// memtables).
double measure(Home *h, const std::function<void(Home *)> &body, size_t max_calls = 100000) {
    body(h);
    std::vector<double> calls;
    auto begin = clock_type::now();
    do {
        auto start = clock_type::now();
        body(h);
        calls.push_back(us_since(start));
    } while (us_since(begin) < 300000 && calls.size() < max_calls);
    return median(calls);
}

// A call that writes is timed at most n / 10 times (at least 50), so that
// every size sees the same share of its records rewritten: unbounded, the
// smallest would hold many more old versions and tombstones per record for
// the rows after it to step over.
size_t write_calls(const Home *h) {
    return std::max<size_t>(50, h->n / 10);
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

void walk_whole(Home *h) {
    vdb_cursor *c = cursor(h->tree);
    db_datum key = out(), data = out();
    for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &key, &data, op) == 0; op = VDB_NEXT) {
    }
    vdb_cursor_close(c);
}

// body's median with an idle transaction live on the home throughout.
double beside_idle_txn(Home *h, const std::function<void(Home *)> &body) {
    vdb_txn *idle = nullptr;
    check("begin", txn_begin(h->env, nullptr, &idle, 0));
    double us = measure(h, body);
    check("abort", txn_abort(idle));
    return us;
}

void key_range_of(Home *h, uint64_t i) {
    std::string k = key_of(i);
    db_datum key = datum(k);
    vdb_key_range r;
    check("key range", vdb_db_key_range(h->tree, nullptr, &key, &r, 0));
}

void set_recno(Home *h, uint32_t n) {
    std::string k = recno(n);
    db_datum key = datum(k), data = out();
    check("set_recno", vdb_db_get(h->tree, nullptr, &key, &data, VDB_SET_RECNO));
}

// Deletes the tree's records from..to-1, a few thousand to a transaction.
void delete_range(Home *h, uint64_t from, uint64_t to) {
    vdb_txn *txn = nullptr;
    for (uint64_t i = from; i < to; ++i) {
        if ((i - from) % kBatch == 0) {
            if (txn != nullptr) check("commit", txn_commit(txn, 0));
            check("begin", txn_begin(h->env, nullptr, &txn, 0));
        }
        std::string k = key_of(i);
        db_datum key = datum(k);
        check("del", vdb_db_del(h->tree, txn, &key, 0));
    }
    if (txn != nullptr) check("commit", txn_commit(txn, 0));
}

void tree_step(Home *h, uint32_t op) {
    vdb_cursor *c = cursor(h->tree);
    db_datum key = out(), data = out();
    check("cursor get", vdb_cursor_get(c, &key, &data, op));
    vdb_cursor_close(c);
}

void consume(Home *h, vdb_txn *txn = nullptr) {
    db_datum k = out(), d = out();
    check("consume", vdb_db_get(h->queue, txn, &k, &d, VDB_CONSUME));
}

// Consumes count records, a few thousand to a transaction.
void consume_untimed(Home *h, uint64_t count) {
    vdb_txn *txn = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (i % kBatch == 0) {
            if (txn != nullptr) check("commit", txn_commit(txn, 0));
            check("begin", txn_begin(h->env, nullptr, &txn, 0));
        }
        consume(h, txn);
    }
    if (txn != nullptr) check("commit", txn_commit(txn, 0));
    h->queued -= count;
}

// The median of count consumes, each timed (none untimed: each takes the
// head that the previous one left).
double consume_timed(Home *h, uint64_t count) {
    std::vector<double> calls;
    for (uint64_t i = 0; i < count; ++i) {
        auto start = clock_type::now();
        consume(h);
        calls.push_back(us_since(start));
    }
    h->queued -= count;
    return median(calls);
}

// One row of the table: prepare (when given) brings the data to the shape
// the row is about, time returns the row's figure in microseconds.
struct Row {
    const char *name;
    std::function<void(Home *)> prepare;
    std::function<double(Home *)> time;
};

// A row that times one call.
Row call(const char *name, std::function<void(Home *)> body,
         std::function<void(Home *)> prepare = nullptr) {
    return {name, prepare, [body](Home *h) { return measure(h, body); }};
}

// A row that times one call that writes.
Row write_call(const char *name, std::function<void(Home *)> body) {
    return {name, nullptr, [body](Home *h) { return measure(h, body, write_calls(h)); }};
}

// Rows run in this order on each home; the later ones change its shape.
const std::vector<Row> &rows() {
    static const std::vector<Row> kRows = {
        call("get",
             [](Home *h) {
                 std::string k = key_of(h->pick());
                 db_datum key = datum(k), data = out();
                 check("get", vdb_db_get(h->tree, nullptr, &key, &data, 0));
             }),
        write_call("put (replace)",
                   [](Home *h) {
                       std::string k = key_of(h->pick());
                       db_datum key = datum(k), data = datum(value());
                       check("put", vdb_db_put(h->tree, nullptr, &key, &data, 0));
                   }),
        call("cursor SET_RANGE + 20 NEXT", walk_short),
        {"cursor SET_RANGE + 20 NEXT, an idle txn live", nullptr,
         [](Home *h) { return beside_idle_txn(h, walk_short); }},
        {"whole walk, per record", nullptr,
         [](Home *h) { return measure(h, walk_whole) / static_cast<double>(h->n); }},
        {"whole walk, per record, an idle txn live", nullptr,
         [](Home *h) { return beside_idle_txn(h, walk_whole) / static_cast<double>(h->n); }},
        call("stat", [](Home *h) { stat_with(h->tree, 0); }),
        call("stat VDB_CACHED_COUNTS", [](Home *h) { stat_with(h->tree, VDB_CACHED_COUNTS); }),
        call("key range of a middle key", [](Home *h) { key_range_of(h, h->n / 2); }),
        call("key range of the first", [](Home *h) { key_range_of(h, 0); }),
        call("VDB_SET_RECNO of the last (RECNUM)",
             [](Home *h) { set_recno(h, static_cast<uint32_t>(h->n)); }),
        call("VDB_SET_RECNO of the first (RECNUM)", [](Home *h) { set_recno(h, 1); }),
        call("VDB_GET_RECNO on the last (RECNUM)",
             [](Home *h) {
                 vdb_cursor *c = cursor(h->tree);
                 db_datum key = out(), data = out();
                 check("last", vdb_cursor_get(c, &key, &data, VDB_LAST));
                 check("get_recno", vdb_cursor_get(c, &key, &data, VDB_GET_RECNO));
                 vdb_cursor_close(c);
             }),
        write_call("renumbering recno: del #1 + append",
                   [](Home *h) {
                       std::string k = recno(1);
                       db_datum key = datum(k), data = datum(value()), ak = out();
                       check("del #1", vdb_db_del(h->renum, nullptr, &key, 0));
                       check("append", vdb_db_put(h->renum, nullptr, &ak, &data, VDB_APPEND));
                   }),
        write_call("renumbering recno: cursor BEFORE #1 + del it",
                   [](Home *h) {
                       vdb_cursor *c = cursor(h->renum);
                       std::string k = recno(1);
                       db_datum key = datum(k), data = out(), none = out(), in = datum(value());
                       check("set #1", vdb_cursor_get(c, &key, &data, VDB_SET));
                       check("put before", vdb_cursor_put(c, &none, &in, VDB_BEFORE));
                       check("del", vdb_cursor_del(c, 0));
                       vdb_cursor_close(c);
                   }),
        call("duplicates: count of one key",
             [](Home *h) {
                 vdb_cursor *c = cursor(h->dups);
                 std::string k = "one key";
                 db_datum key = datum(k), data = out();
                 uint32_t n = 0;
                 check("set", vdb_cursor_get(c, &key, &data, VDB_SET));
                 check("count", vdb_cursor_count(c, &n, 0));
                 vdb_cursor_close(c);
             }),
        write_call("duplicates: cursor BEFORE the first + del it",
                   [](Home *h) {
                       vdb_cursor *c = cursor(h->dups);
                       std::string k = "one key", d = "before";
                       db_datum key = datum(k), data = out(), none = out(), in = datum(d);
                       check("set", vdb_cursor_get(c, &key, &data, VDB_SET));
                       check("put before", vdb_cursor_put(c, &none, &in, VDB_BEFORE));
                       check("del", vdb_cursor_del(c, 0));
                       vdb_cursor_close(c);
                   }),
        call("duplicates: GET_BOTH of the last",
             [](Home *h) {
                 std::string k = "one key", d = dup_of(h->n - 1);
                 db_datum key = datum(k), data = datum(d);
                 check("get_both", vdb_db_get(h->dups, nullptr, &key, &data, VDB_GET_BOTH));
             }),
        write_call("queue append + consume",
                   [](Home *h) {
                       db_datum key = out(), data = datum(value());
                       check("append", vdb_db_put(h->queue, nullptr, &key, &data, VDB_APPEND));
                       consume(h);
                   }),
        call(
            "cursor FIRST after deleting the first half", [](Home *h) { tree_step(h, VDB_FIRST); },
            [](Home *h) { delete_range(h, 0, h->n / 2); }),
        call(
            "cursor LAST after deleting the last quarter", [](Home *h) { tree_step(h, VDB_LAST); },
            [](Home *h) { delete_range(h, h->n * 3 / 4, h->n); }),
        call(
            "cursor SET + NEXT across a deleted eighth",
            [](Home *h) {
                vdb_cursor *c = cursor(h->tree);
                std::string k = key_of(h->n * 9 / 16 - 1);
                db_datum key = datum(k), data = out();
                check("set", vdb_cursor_get(c, &key, &data, VDB_SET));
                check("next", vdb_cursor_get(c, &key, &data, VDB_NEXT));
                if (bytes(key) != key_of(h->n * 11 / 16)) check("next past the range", EINVAL);
                vdb_cursor_close(c);
            },
            [](Home *h) { delete_range(h, h->n * 9 / 16, h->n * 11 / 16); }),
        {"queue consume, the first 10% of N", nullptr,
         [](Home *h) { return consume_timed(h, h->n / 10); }},
        {"queue consume, the last 10% of N",
         [](Home *h) { consume_untimed(h, h->queued - h->n / 10); },
         [](Home *h) { return consume_timed(h, h->n / 10); }},
    };
    return kRows;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint64_t> sizes;
    for (int i = 1; i < argc; ++i) {
        uint64_t n = strtoull(argv[i], nullptr, 10);
        if (n < 20 || n > 100000000) {
            fprintf(stderr, "usage: cost_bench [size ...] (each from 20 to 10^8)\n");
            return 2;
        }
        sizes.push_back(n);
    }
    if (sizes.empty()) sizes = {1000, 100000, 1000000};
    const char *only = getenv("VDB_COST_ROWS");
    const std::vector<Row> &table = rows();
    std::vector<std::vector<double>> us(table.size());
    for (uint64_t n : sizes) {
        fprintf(stderr, "filling %llu records...\n", static_cast<unsigned long long>(n));
        Home *h = home_make(n);
        for (size_t r = 0; r < table.size(); ++r) {
            // A row left out still brings the data to its shape.
            if (table[r].prepare) table[r].prepare(h);
            bool timed = only == nullptr || strstr(table[r].name, only) != nullptr;
            us[r].push_back(timed ? table[r].time(h) : -1);
        }
        home_drop(h);
    }
    printf("%-48s", "call (us per call, median)");
    for (uint64_t n : sizes) printf(" %11llu", static_cast<unsigned long long>(n));
    printf(" %8s\n", "ratio");
    for (size_t r = 0; r < table.size(); ++r) {
        if (us[r].front() < 0) continue;
        printf("%-48s", table[r].name);
        for (double v : us[r]) printf(" %11.2f", v);
        auto [lo, hi] = std::minmax_element(us[r].begin(), us[r].end());
        printf(" %8.2f\n", *hi / *lo);
    }
    return 0;
}
