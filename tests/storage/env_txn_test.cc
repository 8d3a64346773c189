// Environments and transactions: flag words refused as a whole, the home
// and store rules of open, the engine shared by the handles of one home,
// remove, error reports, nesting by save points, what closing a parent does
// to its children, the read lock a call outside a transaction gives back,
// and the holds of syncs left to the helper.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include <rocksdb/db.h>
#include <rocksdb/utilities/transaction_db.h>

#include "storage_fixture.h"

namespace storage_test {
namespace {

std::string st(int status) {
    return "#" + std::to_string(status);
}

class EnvTest : public StorageTest {
  protected:
};

TEST_F(EnvTest, OpenRefusesBadHomesAndFlags) {
    struct Case {
        const char *what;
        std::string path;
        uint32_t flags;
        int want;
    };
    const Case cases[] = {
        {"missing directory", home_ + "/nowhere", kEnvFlags, ENOENT},
        {"a file, not a directory", "/etc/hostname", kEnvFlags, ENOENT},
        {"environments are never read-only", home_, kEnvFlags | VDB_RDONLY, EINVAL},
        {"unknown flag bit", home_, kEnvFlags | 0x100000, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vdb_env *env = nullptr;
        ASSERT_EQ(db_env_create(&env, 0), 0);
        EXPECT_EQ(vdb_env_open(env, c.path.c_str(), c.flags, 0), c.want);
        EXPECT_EQ(vdb_env_close(env, 0), 0);
    }
    // A home without a store needs VDB_CREATE; an open handle cannot be opened again.
    char other[] = "/tmp/vdb_storage_XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    vdb_env *env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    EXPECT_EQ(vdb_env_open(env, other, VDB_INIT_TXN, 0), ENOENT);
    EXPECT_EQ(vdb_env_open(env_, home_.c_str(), kEnvFlags, 0), EINVAL);
    EXPECT_EQ(vdb_env_set_cachesize(env_, 0, 1 << 20, 1), EINVAL);
    EXPECT_EQ(vdb_env_close(env, 0), 0);
    rmdir(other);
}

TEST_F(EnvTest, HandlesOnOneHomeShareTheEngine) {
    vdb_db *a = db("shared.db", VDB_BTREE);
    ASSERT_EQ(put(a, "k", "v"), 0);
    vdb_env *second = nullptr;
    // Reached through another spelling of the same directory.
    std::string again = home_ + "/./";
    ASSERT_EQ(db_env_create(&second, 0), 0);
    ASSERT_EQ(vdb_env_open(second, again.c_str(), kEnvFlags, 0), 0);
    vdb_db *b = nullptr;
    ASSERT_EQ(db_create(&b, second, 0), 0);
    ASSERT_EQ(vdb_db_open(b, "shared.db", nullptr, VDB_UNKNOWN, 0, 0), 0);
    EXPECT_EQ(get(b, "k"), "v");
    // A transaction of one handle works with the other's databases.
    vdb_txn *txn = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
    EXPECT_EQ(put(b, "t", "x", 0, txn), 0);
    EXPECT_EQ(txn_commit(txn, 0), 0);
    EXPECT_EQ(get(a, "t"), "x");
    // Remove is refused while the home is open here, unless forced.
    vdb_env *remover = nullptr;
    ASSERT_EQ(db_env_create(&remover, 0), 0);
    EXPECT_EQ(vdb_env_remove(remover, home_.c_str(), 0), EBUSY);
    ASSERT_EQ(db_env_create(&remover, 0), 0);
    EXPECT_EQ(vdb_env_remove(remover, home_.c_str(), VDB_FORCE), 0);
    EXPECT_EQ(vdb_env_close(second, 0), 0);
    EXPECT_EQ(get(a, "k"), "v");
}

TEST_F(EnvTest, RemoveKeepsTheDataAndRefusesAnOpenedHandle) {
    vdb_db *d = db("kept.db", VDB_BTREE);
    ASSERT_EQ(put(d, "k", "v"), 0);
    ASSERT_EQ(vdb_env_close(env_, 0), 0);
    env_ = nullptr;
    vdb_env *remover = nullptr;
    ASSERT_EQ(db_env_create(&remover, 0), 0);
    EXPECT_EQ(vdb_env_remove(remover, home_.c_str(), 0), 0);
    vdb_env *opened = nullptr;
    ASSERT_EQ(open_env(&opened), 0);
    EXPECT_EQ(vdb_env_remove(opened, home_.c_str(), 0), EINVAL);
    ASSERT_EQ(open_env(&env_), 0);
    ASSERT_EQ(open_db(&d, "kept.db", VDB_UNKNOWN, 0, 0, 0), 0);
    EXPECT_EQ(get(d, "k"), "v");
}

TEST_F(EnvTest, ErrorReportAndRecoveryLines) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    ASSERT_NE(out, nullptr);
    vdb_env *env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    vdb_env_set_errfile(env, out);
    vdb_env_err(env, VDB_NOTFOUND, "no prefix");
    vdb_env_set_errpfx(env, "app");
    vdb_env_err(env, ENOENT, "lookup");
    EXPECT_EQ(vdb_env_set_verbose(env, 0x40, 1), EINVAL);
    ASSERT_EQ(vdb_env_set_verbose(env, VDB_VERB_RECOVERY, 1), 0);
    // The home is open already, so this open runs no recovery; nor does one
    // after every handle closed, since the engine stays open. Once the idle
    // engine is closed, the next open recovers again.
    ASSERT_EQ(vdb_env_open(env, home_.c_str(), kEnvFlags | VDB_RECOVER, 0), 0);
    vdb_env_close(env, 0);
    for (bool close_idle : {false, true}) {
        vdb_env_close(env_, 0);
        if (close_idle) vdb_engine_close_idle();
        ASSERT_EQ(db_env_create(&env, 0), 0);
        vdb_env_set_errfile(env, out);
        vdb_env_set_verbose(env, VDB_VERB_RECOVERY, 1);
        ASSERT_EQ(vdb_env_open(env, home_.c_str(), kEnvFlags | VDB_RECOVER, 0), 0);
        env_ = env;
    }
    fclose(out);
    EXPECT_EQ(std::string(text),
              "no prefix: VDB_NOTFOUND: No matching key/data pair found\n"
              "app: lookup: No such file or directory\n"
              "Recovery starting\nRecovery complete\n");
    free(text);
}

// Writes a store as the engine alone would: a catalog family holding the
// given format (none: no format key at all) and, when records, one record.
void raw_store(const std::string &store, const char *format, bool records) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB *raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, store, &raw).ok());
    rocksdb::ColumnFamilyHandle *catalog = nullptr;
    ASSERT_TRUE(
        raw->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "vdb.catalog", &catalog).ok());
    if (format != nullptr) raw->Put(rocksdb::WriteOptions(), catalog, "format", format);
    if (records) raw->Put(rocksdb::WriteOptions(), "record", "data");
    raw->DestroyColumnFamilyHandle(catalog);
    delete raw;
}

// Homes whose first open died part way, or that another format wrote: what
// never got past its making is made anew; what holds data of an unknown
// format is refused.
TEST_F(EnvTest, StoresLeftByACrashOrAnotherFormat) {
    struct Case {
        const char *what;
        void (*make)(const std::string &store);
        uint32_t flags;
        int want;
    };
    const Case cases[] = {
        {"empty store directory", [](const std::string &) {}, kEnvFlags | VDB_RECOVER, 0},
        {"empty store directory, no create", [](const std::string &) {}, VDB_INIT_TXN, ENOENT},
        {"a stray file in the store",
         [](const std::string &store) {
             FILE *f = fopen((store + "/LOG").c_str(), "w");
             fputs("half", f);
             fclose(f);
         },
         kEnvFlags, 0},
        {"catalog without format, nothing stored",
         [](const std::string &store) { raw_store(store, nullptr, false); }, kEnvFlags, 0},
        {"catalog without format, records stored",
         [](const std::string &store) { raw_store(store, nullptr, true); }, kEnvFlags,
         VDB_OLD_VERSION},
        {"another format version", [](const std::string &store) { raw_store(store, "99", false); },
         kEnvFlags, VDB_OLD_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (env_ != nullptr) vdb_env_close(env_, 0);
        env_ = nullptr;
        // The engine outlives its handles and holds the store's lock.
        vdb_engine_close_idle();
        std::string store = home_ + "/__vdb_store";
        nftw(store.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        c.make(store);
        int ret = open_env(&env_, c.flags);
        EXPECT_EQ(ret, c.want);
        if (ret != 0) continue;
        // The store works, and opens again.
        vdb_db *d = db("after.db", VDB_BTREE);
        EXPECT_EQ(put(d, "k", "v"), 0);
        reopen();
        ASSERT_EQ(open_db(&d, "after.db", VDB_UNKNOWN, 0, 0, 0), 0);
        EXPECT_EQ(get(d, "k"), "v");
    }
}

// A store of format 1 kept no counts and no index of duplicates by data;
// its first open counts and indexes every database once, and from then on
// both are kept.
TEST_F(EnvTest, StoreOfFormatOneIsCountedAndIndexedAtItsFirstOpen) {
    vdb_db *plain = db("plain.db", VDB_BTREE);
    vdb_db *dups = db("dups.db", VDB_BTREE, VDB_DUP);
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(put(plain, k, "v"), 0);
    for (const char *d : {"1", "2", "3", "2"}) ASSERT_EQ(put(dups, "k", d), 0);
    ASSERT_EQ(put(dups, "other", "1"), 0);
    edit_store([](rocksdb::DB *raw, rocksdb::ColumnFamilyHandle *h) {
        if (h->GetName() == "vdb.catalog") raw->Put(rocksdb::WriteOptions(), h, "format", "1");
        if (h->GetName() == "vdb.counts" || h->GetName() == "vdb.index") raw->DropColumnFamily(h);
    });
    ASSERT_EQ(open_env(&env_), 0);
    ASSERT_EQ(open_db(&plain, "plain.db", VDB_UNKNOWN, 0, 0, 0), 0);
    ASSERT_EQ(open_db(&dups, "dups.db", VDB_UNKNOWN, 0, 0, 0), 0);
    ASSERT_EQ(put(dups, "new", "1"), 0);
    const struct {
        vdb_db *d;
        uint32_t nkeys, ndata;
    } want[] = {{plain, 3, 3}, {dups, 3, 6}};
    for (const auto &w : want) {
        uint32_t *words = nullptr;
        ASSERT_EQ(vdb_db_stat(w.d, &words, nullptr, VDB_CACHED_COUNTS), 0);
        EXPECT_EQ(words[1], w.nkeys);
        EXPECT_EQ(words[2], w.ndata);
        __os_free(words, 0);
    }
    // Lookups by data land on the first such item: two more follow the 2.
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(dups, nullptr, &c, 0), 0);
    for (const char *d : {"1", "2", "3"}) {
        db_datum key = in("k"), data = in(d);
        EXPECT_EQ(vdb_cursor_get(c, &key, &data, VDB_GET_BOTH), 0) << d;
    }
    db_datum key = in("k"), data = in("2");
    ASSERT_EQ(vdb_cursor_get(c, &key, &data, VDB_GET_BOTH), 0);
    int after = 0;
    while (vdb_cursor_get(c, &key, &data, VDB_NEXT_DUP) == 0) ++after;
    EXPECT_EQ(after, 2);
    vdb_cursor_close(c);
}

// A store of format 2 kept a renumbering database's records under their
// numbers (4 bytes big-endian after the prefix), the highest number under
// the prefix alone. Its first open makes them one list in number order, and
// one whose earlier upgrade died part way (the first records already in the
// list, the rest under their numbers) carries on after them; a recno
// database without renumbering keeps its holes.
TEST_F(EnvTest, RenumberedRecordsOfFormatTwoBecomeAListAtTheFirstOpen) {
    struct Case {
        const char *name;
        uint32_t n, rekeyed;  // records, and how many an earlier open rewrote
    };
    const Case cases[] = {
        {"fresh.db", 5, 0},
        {"resumed.db", 5, 2},
        {"batches.db", 10050, 3},
    };
    std::vector<vdb_db *> dbs;
    for (const Case &c : cases) {
        dbs.push_back(db(c.name, VDB_RECNO, VDB_RENUMBER));
        db_datum key{}, data = in(c.name);
        ASSERT_EQ(vdb_db_put(dbs.back(), nullptr, &key, &data, VDB_APPEND), 0);
    }
    vdb_db *holes = db("holes.db", VDB_RECNO);
    ASSERT_EQ(put(holes, rec(1), "x"), 0);
    ASSERT_EQ(put(holes, rec(3), "z"), 0);
    auto data_of = [](const Case &c, uint32_t i) {
        return std::string(c.name) + std::to_string(i);
    };
    edit_store([&](rocksdb::DB *raw, rocksdb::ColumnFamilyHandle *h) {
        if (h->GetName() == "vdb.catalog") raw->Put(rocksdb::WriteOptions(), h, "format", "2");
        if (h->GetName() != rocksdb::kDefaultColumnFamilyName) return;
        auto be = [](uint64_t v, int width) {
            std::string out;
            for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
            return out;
        };
        // Each renumbering database's one record tells its prefix.
        rocksdb::WriteBatch batch;
        std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions(), h));
        for (it->SeekToFirst(); it->Valid(); it->Next())
            for (const Case &c : cases) {
                if (it->value() != c.name) continue;
                std::string prefix = it->key().ToString().substr(0, 8);
                batch.Delete(h, it->key());
                for (uint32_t i = 1; i <= c.n; ++i) {
                    std::string k = i <= c.rekeyed ? prefix + std::string("\0\1", 2) +
                                                         be((1ull << 62) + (uint64_t{i} << 20), 8)
                                                   : prefix + be(i, 4);
                    batch.Put(h, k, data_of(c, i));
                }
                batch.Put(h, prefix, be(c.n, 4));
            }
        ASSERT_TRUE(raw->Write(rocksdb::WriteOptions(), &batch).ok());
    });
    ASSERT_EQ(open_env(&env_), 0);
    for (size_t i = 0; i < dbs.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open_db(&dbs[i], c.name, VDB_UNKNOWN, 0, 0, 0), 0);
        uint32_t *words = nullptr;
        ASSERT_EQ(vdb_db_stat(dbs[i], &words, nullptr, VDB_CACHED_COUNTS), 0);
        EXPECT_EQ(words[1], c.n);
        EXPECT_EQ(words[2], c.n);
        __os_free(words, 0);
        for (uint32_t n : {1u, std::max(c.rekeyed, 1u), c.rekeyed + 1, c.n})
            EXPECT_EQ(get(dbs[i], rec(n)), data_of(c, n)) << n;
        EXPECT_EQ(get(dbs[i], rec(c.n + 1)), st(VDB_NOTFOUND));
        if (c.n < 100) {
            std::vector<std::string> want;
            for (uint32_t n = 1; n <= c.n; ++n) want.push_back(rec(n) + "=" + data_of(c, n));
            EXPECT_EQ(walk(dbs[i]), want);
        }
        // The list takes the writes of today: nothing else moves.
        std::string first = rec(1);
        db_datum key = in(first), data = in("new"), appended{};
        ASSERT_EQ(vdb_db_del(dbs[i], nullptr, &key, 0), 0);
        EXPECT_EQ(get(dbs[i], rec(1)), data_of(c, 2));
        ASSERT_EQ(vdb_db_put(dbs[i], nullptr, &appended, &data, VDB_APPEND), 0);
        EXPECT_EQ(bytes(appended), rec(c.n));
        EXPECT_EQ(get(dbs[i], rec(c.n)), "new");
    }
    ASSERT_EQ(open_db(&holes, "holes.db", VDB_UNKNOWN, 0, 0, 0), 0);
    EXPECT_EQ(get(holes, rec(2)), st(VDB_KEYEMPTY));
    EXPECT_EQ(get(holes, rec(3)), "z");
}

// Opening a home whose engine has closed leaves no extra empty write-ahead
// log in the store, however often it happens.
TEST_F(EnvTest, ReopeningAHomeLeavesNoLogsBehind) {
    vdb_db *d = db("logs.db", VDB_BTREE);
    ASSERT_EQ(put(d, "k", "v"), 0);
    for (int i = 0; i < 8; i++) {
        reopen();
        if (i % 2 == 0) {
            vdb_env_close(env_, 0);
            vdb_engine_close_idle();
            ASSERT_EQ(open_env(&env_), 0);
        }
    }
    int logs = 0;
    std::string store = home_ + "/__vdb_store";
    DIR *dir = opendir(store.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *ent = readdir(dir)) {
        std::string name = ent->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) logs++;
    }
    closedir(dir);
    EXPECT_LE(logs, 2);
    ASSERT_EQ(open_db(&d, "logs.db", VDB_UNKNOWN, 0, 0, 0), 0);
    EXPECT_EQ(get(d, "k"), "v");
}

// An idle engine stays open, but not over a store that has been removed and made
// again: the new store gets an engine of its own.
TEST_F(EnvTest, HomeRemadeWhileIdleGetsAFreshEngine) {
    vdb_db *d = db("gone.db", VDB_BTREE);
    ASSERT_EQ(put(d, "k", "v"), 0);
    ASSERT_EQ(vdb_env_close(env_, 0), 0);
    env_ = nullptr;
    nftw(home_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(open_env(&env_), 0);
    EXPECT_EQ(open_db(&d, "gone.db", VDB_UNKNOWN, 0, 0, 0), ENOENT)
        << "the old store's engine answered";
    d = db("gone.db", VDB_BTREE);
    EXPECT_EQ(get(d, "k"), st(VDB_NOTFOUND));
}

// Every file of the store: name, size, modification time and bytes.
std::string store_state(const std::string &home) {
    std::string store = home + "/__vdb_store", text;
    std::vector<std::string> names;
    DIR *dir = opendir(store.c_str());
    while (dir != nullptr) {
        struct dirent *ent = readdir(dir);
        if (ent == nullptr) break;
        if (ent->d_name[0] != '.') names.push_back(ent->d_name);
    }
    if (dir != nullptr) closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = store + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text += name + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                "." + std::to_string(st.st_mtim.tv_nsec) + " " + bytes + "\n";
    }
    return text;
}

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The engine of a fenced home changes no file of its store once the lease
// it was opened under is over (its deadline passed, or a newer lease came):
// not at a commit, not at its close, which would write out what a caller
// left in its log buffer. That lost write reaches the caller's next log
// flush as a failure instead of passing for written. Opened under the
// current lease, the home serves again with what it held.
TEST_F(EnvTest, AFencedEngineChangesNoFileOnceItsLeaseIsOver) {
    const uint64_t hour = 3600000000000u;
    struct {
        const char *why;
        uint64_t next_lease;  // the lease that comes after the engine's (7)
        bool past;            // the engine's lease's deadline passes
    } cases[] = {{"its deadline passed", 7, true}, {"a newer lease came", 8, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(vdb_env_close(env_, 0), 0);
        vdb_engine_close_home(home_.c_str());
        vdb_fence_lease(7, monotonic_ns() + hour);
        ASSERT_EQ(vdb_home_fence(home_.c_str(), 7), 0);
        ASSERT_EQ(open_env(&env_), 0);
        vdb_db *d = db("fenced.db", VDB_BTREE);
        ASSERT_EQ(put(d, "kept", "v"), 0);
        vdb_log_defer(1);
        ASSERT_EQ(put(d, "buffered", "v"), 0);

        std::string before = store_state(home_);
        uint64_t refused = vdb_fence_refusals();
        vdb_fence_lease(c.next_lease, c.past ? 1 : monotonic_ns() + hour);
        vdb_txn *txn = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        EXPECT_EQ(put(d, "committed", "v", 0, txn), 0);
        EXPECT_NE(txn_commit(txn, 0), 0);
        char text[200] = "";
        EXPECT_NE(vdb_home_failure(home_.c_str(), text, sizeof text, nullptr), 0);
        EXPECT_EQ(std::string(text), "writes fenced: the lease the home was served under is over");
        ASSERT_EQ(vdb_env_close(env_, 0), 0);
        env_ = nullptr;
        vdb_engine_close_home(home_.c_str());
        EXPECT_NE(vdb_log_flush(), 0) << "the close lost the buffered put unsaid";
        vdb_log_defer(0);
        EXPECT_GT(vdb_fence_refusals(), refused);
        EXPECT_EQ(store_state(home_), before);

        vdb_fence_lease(c.next_lease + 1, monotonic_ns() + hour);
        ASSERT_EQ(vdb_home_fence(home_.c_str(), c.next_lease + 1), 0);
        ASSERT_EQ(open_env(&env_), 0);
        ASSERT_EQ(open_db(&d, "fenced.db", VDB_UNKNOWN, 0, 0, 0), 0);
        EXPECT_EQ(get(d, "kept"), "v");
        EXPECT_EQ(get(d, "buffered"), st(VDB_NOTFOUND));
        EXPECT_EQ(get(d, "committed"), st(VDB_NOTFOUND));
        EXPECT_EQ(put(d, "again", "v"), 0);
        EXPECT_EQ(vdb_db_close(d, 0), 0);
    }
    ASSERT_EQ(vdb_home_fence(home_.c_str(), 0), 0);
}

TEST_F(EnvTest, FlagWordsWithUnknownBitsAreRefused) {
    vdb_db *d = db("flags.db", VDB_BTREE);
    vdb_txn *txn = nullptr;
    db_datum key = in("k"), data = in("v");
    vdb_key_range range;
    vdb_cursor *c = nullptr;
    struct Case {
        const char *what;
        int got;
    };
    const Case cases[] = {
        {"env set_flags", vdb_env_set_flags(env_, VDB_CREATE, 1)},
        {"txn_begin", txn_begin(env_, nullptr, &txn, VDB_TXN_SYNC << 1)},
        {"db get", vdb_db_get(d, nullptr, &key, &data, VDB_NEXT)},
        {"db put", vdb_db_put(d, nullptr, &key, &data, VDB_KEYFIRST)},
        {"db del", vdb_db_del(d, nullptr, &key, VDB_NOOVERWRITE)},
        {"key range", vdb_db_key_range(d, nullptr, &key, &range, 1)},
        {"sync", vdb_db_sync(d, 1)},
        {"cursor", vdb_db_cursor(d, nullptr, &c, VDB_POSITION)},
        {"db_create", db_create(nullptr, env_, 1)},
        {"db_env_create", db_env_create(nullptr, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, EINVAL);
    }
    EXPECT_EQ(get(d, "k"), st(VDB_NOTFOUND));
}

TEST_F(EnvTest, TransactionsNeedInitTxn) {
    vdb_env *plain = nullptr;
    ASSERT_EQ(open_env(&plain, VDB_CREATE | VDB_INIT_MPOOL), 0);
    vdb_txn *txn = nullptr;
    EXPECT_EQ(txn_begin(plain, nullptr, &txn, 0), EINVAL);
    EXPECT_EQ(vdb_env_close(plain, 0), 0);
}

using TxnTest = StorageTest;

TEST_F(TxnTest, ChildrenAreSavePoints) {
    vdb_db *d = db("nest.db", VDB_BTREE);
    vdb_txn *parent = nullptr, *child = nullptr, *second = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &parent, 0), 0);
    ASSERT_EQ(put(d, "p", "1", 0, parent), 0);
    ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
    // A parent with an active child refuses everything but the child's end.
    EXPECT_EQ(txn_begin(env_, parent, &second, 0), EINVAL);
    EXPECT_EQ(put(d, "q", "x", 0, parent), EINVAL);
    EXPECT_EQ(get(d, "p", parent), st(EINVAL));
    vdb_cursor *c = nullptr;
    EXPECT_EQ(vdb_db_cursor(d, parent, &c, 0), EINVAL);
    ASSERT_EQ(put(d, "c", "2", 0, child), 0);
    EXPECT_EQ(get(d, "p", child), "1");
    ASSERT_EQ(txn_abort(child), 0);
    EXPECT_EQ(get(d, "c", parent), st(VDB_NOTFOUND));
    ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
    ASSERT_EQ(put(d, "c", "3", 0, child), 0);
    ASSERT_EQ(txn_commit(child, 0), 0);
    EXPECT_EQ(get(d, "c", parent), "3");
    // Committing the parent first commits an active grandchild chain.
    ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
    ASSERT_EQ(put(d, "g", "4", 0, child), 0);
    ASSERT_EQ(txn_commit(parent, 0), 0);
    EXPECT_EQ(walk(d), (std::vector<std::string>{"c=3", "g=4", "p=1"}));
    // The child went with its parent.
    EXPECT_EQ(txn_commit(child, 0), EINVAL);
}

// The hold of a call that leaves its sync to the helper goes to that call's
// caller alone: the _held forms hand it out, the plain forms (which have
// nowhere to put it) sync in the call, and nothing is kept for a later call.
TEST_F(TxnTest, DeferredSyncsHandTheirHoldToTheCaller) {
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    vdb_sync_defer(fd);
    vdb_db *d = db("held.db", VDB_BTREE);
    uint64_t requests = 0, before = 0, syncs = 0;
    auto commit_put = [&](const char *k, uint32_t flags, vdb_hold *hold) {
        vdb_txn *t = nullptr;
        EXPECT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
        EXPECT_EQ(put(d, k, "v", 0, t), 0);
        return hold != nullptr ? txn_commit_held(t, flags, hold) : txn_commit(t, flags);
    };
    struct Case {
        const char *what;
        std::function<int(vdb_hold *)> call;
        bool holds;
    };
    const Case cases[] = {
        {"synced commit", [&](vdb_hold *h) { return commit_put("a", 0, h); }, true},
        {"unsynced commit", [&](vdb_hold *h) { return commit_put("b", VDB_TXN_NOSYNC, h); }, false},
        {"database sync", [&](vdb_hold *h) { return vdb_db_sync_held(d, 0, h); }, true},
        {"database close",
         [&](vdb_hold *h) { return vdb_db_close_held(db("c.db", VDB_BTREE), 0, h); }, true},
        {"close without sync",
         [&](vdb_hold *h) { return vdb_db_close_held(db("c.db", VDB_BTREE), VDB_NOSYNC, h); },
         false},
        {"refused commit flags",
         [&](vdb_hold *h) { return commit_put("c", 1, h) == EINVAL ? 0 : -1; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vdb_hold hold{reinterpret_cast<vdb_sync *>(&hold), 99};
        vdb_sync_figures(&before, &syncs);
        ASSERT_EQ(c.call(&hold), 0);
        vdb_sync_figures(&requests, &syncs);
        EXPECT_EQ(hold.sync != nullptr, c.holds);
        EXPECT_EQ(requests - before, c.holds ? 1u : 0u);
        if (hold.sync == nullptr) continue;
        // The helper's sync covers it and says so through the descriptor.
        struct pollfd p = {fd, POLLIN, 0};
        while (vdb_sync_state(hold.sync, hold.seq) == EINPROGRESS) ASSERT_EQ(poll(&p, 1, 10000), 1);
        uint64_t n;
        ASSERT_EQ(read(fd, &n, sizeof n), 8);
        EXPECT_EQ(vdb_sync_state(hold.sync, hold.seq), 0);
        vdb_sync_release(hold.sync);
        // The plain form of the same call syncs itself and asks the helper
        // for nothing.
        EXPECT_EQ(c.call(nullptr), 0);
        vdb_sync_figures(&requests, &syncs);
        EXPECT_EQ(requests - before, 1u);
    }
    vdb_sync_defer(-1);
    vdb_hold hold;
    ASSERT_EQ(commit_put("d", 0, &hold), 0);
    EXPECT_EQ(hold.sync, nullptr);
    close(fd);
}

TEST_F(TxnTest, AbortUndoesAndCommitFlagsAreChecked) {
    vdb_db *d = db("undo.db", VDB_RECNO);
    vdb_txn *txn = nullptr;
    ASSERT_EQ(put(d, rec(1), "kept"), 0);
    ASSERT_EQ(txn_begin(env_, nullptr, &txn, VDB_TXN_NOSYNC), 0);
    db_datum key{}, data = in("appended");
    ASSERT_EQ(vdb_db_put(d, txn, &key, &data, VDB_APPEND), 0);
    EXPECT_EQ(bytes(key), rec(2));
    std::string n1 = rec(1);
    db_datum one = in(n1);
    ASSERT_EQ(vdb_db_del(d, txn, &one, 0), 0);
    ASSERT_EQ(txn_abort(txn), 0);
    EXPECT_EQ(walk(d), (std::vector<std::string>{rec(1) + "=kept"}));
    // Bad commit flags: EINVAL, and the transaction is gone, undone.
    ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
    ASSERT_EQ(put(d, rec(5), "x", 0, txn), 0);
    EXPECT_EQ(txn_commit(txn, VDB_TXN_NOWAIT), EINVAL);
    EXPECT_EQ(get(d, rec(5)), st(VDB_NOTFOUND));
}

TEST_F(TxnTest, EndingATransactionClosesItsCursors) {
    vdb_db *d = db("cursors.db", VDB_BTREE);
    ASSERT_EQ(put(d, "a", "1"), 0);
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        vdb_txn *txn = nullptr;
        vdb_cursor *c = nullptr, *copy = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        ASSERT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
        db_datum key{}, data{};
        ASSERT_EQ(vdb_cursor_get(c, &key, &data, VDB_FIRST), 0);
        ASSERT_EQ(commit ? txn_commit(txn, 0) : txn_abort(txn), 0);
        uint32_t n = 0;
        EXPECT_EQ(vdb_cursor_get(c, &key, &data, VDB_NEXT), EINVAL);
        EXPECT_EQ(vdb_cursor_count(c, &n, 0), EINVAL);
        EXPECT_EQ(vdb_cursor_dup(c, &copy, 0), EINVAL);
        EXPECT_EQ(vdb_cursor_db(c), nullptr);
        EXPECT_EQ(vdb_cursor_close(c), 0);
    }
}

TEST_F(TxnTest, ClosingTheEnvironmentEndsEverythingBelowIt) {
    vdb_db *d = db("below.db", VDB_BTREE);
    vdb_txn *txn = nullptr;
    vdb_cursor *c = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
    ASSERT_EQ(put(d, "lost", "1", 0, txn), 0);
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    reopen();
    // Handles of the closed environment answer EINVAL, never crash.
    db_datum key = in("lost"), data{};
    EXPECT_EQ(vdb_db_get(d, nullptr, &key, &data, 0), EINVAL);
    EXPECT_EQ(vdb_cursor_get(c, &key, &data, VDB_FIRST), EINVAL);
    EXPECT_EQ(vdb_cursor_close(c), EINVAL);
    EXPECT_EQ(txn_commit(txn, 0), EINVAL);
    EXPECT_EQ(vdb_db_close(d, 0), EINVAL);
    ASSERT_EQ(open_db(&d, "below.db", VDB_BTREE, 0, 0, 0), 0);
    EXPECT_EQ(get(d, "lost"), st(VDB_NOTFOUND));
}

TEST_F(TxnTest, TransactionOfAnotherHomeIsRefused) {
    char other[] = "/tmp/vdb_storage_XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    vdb_env *env2 = nullptr;
    ASSERT_EQ(db_env_create(&env2, 0), 0);
    ASSERT_EQ(vdb_env_open(env2, other, kEnvFlags, 0), 0);
    vdb_txn *foreign = nullptr;
    ASSERT_EQ(txn_begin(env2, nullptr, &foreign, 0), 0);
    vdb_db *d = db("here.db", VDB_BTREE);
    vdb_cursor *c = nullptr;
    EXPECT_EQ(put(d, "k", "v", 0, foreign), EINVAL);
    EXPECT_EQ(vdb_db_cursor(d, foreign, &c, 0), EINVAL);
    EXPECT_EQ(txn_commit(foreign, 0), 0);
    EXPECT_EQ(vdb_env_close(env2, 0), 0);
    nftw(other, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A read outside any transaction locks the record only for the call: a
// transaction may write it afterwards, even while other transactions live.
TEST_F(TxnTest, ReadOutsideATransactionGivesItsLockBack) {
    vdb_db *d = db("lock.db", VDB_BTREE);
    ASSERT_EQ(put(d, "k", "v0"), 0);
    vdb_txn *other = nullptr, *writer = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &other, 0), 0);
    EXPECT_EQ(get(d, "k"), "v0");
    EXPECT_EQ(walk(d), (std::vector<std::string>{"k=v0"}));
    ASSERT_EQ(txn_begin(env_, nullptr, &writer, VDB_TXN_NOWAIT), 0);
    EXPECT_EQ(put(d, "k", "v1", 0, writer), 0);
    // The writer holds the record's lock: a read outside fails at once.
    EXPECT_EQ(get(d, "k"), st(VDB_LOCK_DEADLOCK));
    EXPECT_EQ(txn_commit(writer, 0), 0);
    EXPECT_EQ(txn_commit(other, 0), 0);
    EXPECT_EQ(get(d, "k"), "v1");
}

// A write call that fails gives back the locks it took, and only those:
// a lock the transaction held ahead of the call stays.
TEST_F(TxnTest, FailedWriteGivesBackOnlyItsOwnLocks) {
    vdb_db *d = db("failed.db", VDB_BTREE);
    for (const char *k : {"k", "r"}) ASSERT_EQ(put(d, k, "v0"), 0);
    vdb_txn *txn = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
    ASSERT_EQ(put(d, "a", "1", 0, txn), 0);
    EXPECT_EQ(get(d, "r", txn, VDB_RMW), "v0");
    EXPECT_EQ(put(d, "k", "x", VDB_NOOVERWRITE, txn), VDB_KEYEXIST);
    EXPECT_EQ(put(d, "r", "x", VDB_NOOVERWRITE, txn), VDB_KEYEXIST);
    db_datum missing = in("m");
    EXPECT_EQ(vdb_db_del(d, txn, &missing, 0), VDB_NOTFOUND);
    EXPECT_EQ(put(d, "k", "outside"), 0);
    EXPECT_EQ(put(d, "m", "outside"), 0);
    EXPECT_EQ(put(d, "r", "outside"), VDB_LOCK_DEADLOCK);
    EXPECT_EQ(get(d, "a", txn), "1");
    ASSERT_EQ(txn_commit(txn, 0), 0);
    EXPECT_EQ(walk(d), (std::vector<std::string>{"a=1", "k=outside", "m=outside", "r=v0"}));
}

}  // namespace
}  // namespace storage_test
