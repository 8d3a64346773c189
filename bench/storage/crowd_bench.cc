// What inserts crowded into one gap among a key's duplicates cost on the
// whole: one key holds 100 items; then cursor puts go, one after another,
// right in front of the same item (each between the last one and it), or right
// after it. Most such inserts take the middle of their gap at once; every
// few dozen, a window of places around the gap is spaced anew. The figure
// is the mean over each stretch of inserts, windows included, so that its
// growth from stretch to stretch is the growth per insert with the crowd.
//
//   crowd_bench [largest crowd]      (default 100000)
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "bench_datum.h"
#include "vdb.h"

namespace {

const uint32_t kEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN | VDB_TXN_NOSYNC;

void check(const char *what, int ret) {
    if (ret == 0) return;
    fprintf(stderr, "crowd_bench: %s: %s\n", what, db_strerror(ret));
    exit(1);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path), 0;
}

// Mean microseconds per insert over the stretches ending at 10^3, 10^4, ...
// up to largest, for inserts in front of (op VDB_BEFORE) or after the item.
void crowd(vdb_env *env, const char *name, uint32_t op, uint64_t largest) {
    vdb_db *db = nullptr;
    check("db_create", db_create(&db, env, 0));
    check("set_flags", vdb_db_set_flags(db, VDB_DUP));
    check(name, vdb_db_open(db, name, nullptr, VDB_BTREE, VDB_CREATE, 0));
    std::string k = "key", anchor = "item 50";
    for (int i = 0; i < 100; ++i) {
        std::string v = "item " + std::to_string(i);
        db_datum key = datum(k), data = datum(v);
        check("put", vdb_db_put(db, nullptr, &key, &data, 0));
    }
    vdb_cursor *c = nullptr;
    check("cursor", vdb_db_cursor(db, nullptr, &c, 0));
    printf("%-28s", op == VDB_BEFORE ? "cursor BEFORE one item" : "cursor AFTER one item");
    uint64_t done = 0;
    for (uint64_t end = 1000; end <= largest; end *= 10) {
        uint64_t from = done;
        auto start = std::chrono::steady_clock::now();
        for (; done < end; ++done) {
            std::string v = "new " + std::to_string(done);
            db_datum key = datum(k), at = datum(anchor), data = datum(v);
            check("get_both", vdb_cursor_get(c, &key, &at, VDB_GET_BOTH));
            check("put", vdb_cursor_put(c, &key, &data, op));
        }
        std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        printf(" %11.1f", spent.count() / static_cast<double>(end - from));
        fflush(stdout);
    }
    printf("\n");
    vdb_cursor_close(c);
    vdb_db_close(db, 0);
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t largest = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
    char tmpl[] = "/tmp/vdb_crowd_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    vdb_env *env = nullptr;
    check("env create", db_env_create(&env, 0));
    check("env open", vdb_env_open(env, tmpl, kEnvFlags, 0));
    printf("%-28s", "us per insert, crowd up to");
    for (uint64_t end = 1000; end <= largest; end *= 10)
        printf(" %11llu", static_cast<unsigned long long>(end));
    printf("\n");
    crowd(env, "before.db", VDB_BEFORE, largest);
    crowd(env, "after.db", VDB_AFTER, largest);
    vdb_env_close(env, 0);
    nftw(tmpl, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
