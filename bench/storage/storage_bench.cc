// In-process cost of the storage library against the engine under it. The
// same four operations (get, put, transactional put, cursor walk) run on the
// library, on a RocksDB TransactionDB opened the way the library opens its
// own, and on a plain rocksdb::DB; at the end the time per item of the
// library is printed as a ratio to each ("get: 1.31x TransactionDB, 1.62x
// DB"). Commits are not synced on any side, so the figures are the
// library's own overhead, not the disk's.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/table.h>
#include <rocksdb/write_buffer_manager.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include "bench_datum.h"
#include "vdb.h"

namespace {

const int kRecords = 10000;
const size_t kValueSize = 100;

std::string key_of(int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "key%08d", i);
    return buf;
}

const std::string &value() {
    static const std::string v(kValueSize, 'v');
    return v;
}

// One store under test: the library, a TransactionDB or a plain DB.
class Store {
  public:
    virtual ~Store() = default;
    virtual bool get(const std::string &k) = 0;
    virtual bool put(const std::string &k) = 0;
    virtual bool txn_put(const std::string &k) = 0;
    virtual int walk() = 0;  // items seen
};

class LibraryStore : public Store {
  public:
    explicit LibraryStore(const std::string &home) {
        uint32_t flags = VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
        ok_ = db_env_create(&env_, 0) == 0 && vdb_env_set_flags(env_, VDB_TXN_NOSYNC, 1) == 0 &&
              vdb_env_open(env_, home.c_str(), flags, 0) == 0 && db_create(&db_, env_, 0) == 0 &&
              vdb_db_open(db_, "bench.db", nullptr, VDB_BTREE, VDB_CREATE, 0) == 0;
    }
    ~LibraryStore() override {
        if (env_ != nullptr) vdb_env_close(env_, 0);
    }
    bool ok() const { return ok_; }
    bool get(const std::string &k) override {
        db_datum key = datum(k), data = datum(std::string());
        return vdb_db_get(db_, nullptr, &key, &data, 0) == 0;
    }
    bool put(const std::string &k) override {
        db_datum key = datum(k), data = datum(value());
        return vdb_db_put(db_, nullptr, &key, &data, 0) == 0;
    }
    bool txn_put(const std::string &k) override {
        vdb_txn *txn = nullptr;
        if (txn_begin(env_, nullptr, &txn, 0) != 0) return false;
        db_datum key = datum(k), data = datum(value());
        if (vdb_db_put(db_, txn, &key, &data, 0) != 0) {
            txn_abort(txn);
            return false;
        }
        return txn_commit(txn, 0) == 0;
    }
    int walk() override {
        vdb_cursor *c = nullptr;
        if (vdb_db_cursor(db_, nullptr, &c, 0) != 0) return -1;
        int n = 0;
        db_datum key = datum(std::string()), data = datum(std::string());
        for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &key, &data, op) == 0; op = VDB_NEXT) ++n;
        vdb_cursor_close(c);
        return n;
    }

  private:
    bool ok_ = false;
    vdb_env *env_ = nullptr;
    vdb_db *db_ = nullptr;
};

// The engine as the library sets it up for a home opened with the default
// cache size: one LRU cache shared by blocks and memtables, small write
// buffers, lock requests that never wait.
rocksdb::Options engine_options() {
    const uint64_t cache_bytes = 32u << 20;
    static std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(cache_bytes);
    rocksdb::Options options;
    options.create_if_missing = true;
    options.write_buffer_manager =
        std::make_shared<rocksdb::WriteBufferManager>(cache_bytes / 2, cache, false);
    options.max_open_files = 256;
    options.max_background_jobs = 2;
    options.info_log_level = rocksdb::WARN_LEVEL;
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = cache;
    table.cache_index_and_filter_blocks = true;
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    options.write_buffer_size = cache_bytes / 4;
    options.arena_block_size = 64u << 10;
    options.max_write_buffer_number = 2;
    return options;
}

rocksdb::TransactionDBOptions txn_db_options() {
    rocksdb::TransactionDBOptions options;
    options.transaction_lock_timeout = 0;
    options.default_lock_timeout = 0;
    return options;
}

class TxnDbStore : public Store {
  public:
    explicit TxnDbStore(const std::string &path) {
        rocksdb::TransactionDB *db = nullptr;
        ok_ = rocksdb::TransactionDB::Open(engine_options(), txn_db_options(), path, &db).ok();
        txn_options_.lock_timeout = 0;
        txn_options_.deadlock_detect = false;
        db_.reset(db);
    }
    bool ok() const { return ok_; }
    bool get(const std::string &k) override {
        return db_->Get(rocksdb::ReadOptions(), k, &scratch_).ok();
    }
    bool put(const std::string &k) override {
        return db_->Put(rocksdb::WriteOptions(), k, value()).ok();
    }
    bool txn_put(const std::string &k) override {
        std::unique_ptr<rocksdb::Transaction> txn(
            db_->BeginTransaction(rocksdb::WriteOptions(), txn_options_));
        return txn->Put(k, value()).ok() && txn->Commit().ok();
    }
    int walk() override {
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
        int n = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
        return n;
    }

  private:
    bool ok_ = false;
    std::unique_ptr<rocksdb::TransactionDB> db_;
    rocksdb::TransactionOptions txn_options_;
    std::string scratch_;
};

class PlainDbStore : public Store {
  public:
    explicit PlainDbStore(const std::string &path) {
        rocksdb::DB *db = nullptr;
        ok_ = rocksdb::DB::Open(engine_options(), path, &db).ok();
        db_.reset(db);
    }
    bool ok() const { return ok_; }
    bool get(const std::string &k) override {
        return db_->Get(rocksdb::ReadOptions(), k, &scratch_).ok();
    }
    bool put(const std::string &k) override {
        return db_->Put(rocksdb::WriteOptions(), k, value()).ok();
    }
    // A plain DB has no transactions: one write batch is its atomic unit.
    bool txn_put(const std::string &k) override {
        rocksdb::WriteBatch batch;
        batch.Put(k, value());
        return db_->Write(rocksdb::WriteOptions(), &batch).ok();
    }
    int walk() override {
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
        int n = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
        return n;
    }

  private:
    bool ok_ = false;
    std::unique_ptr<rocksdb::DB> db_;
    std::string scratch_;
};

// ---- the benchmarks -------------------------------------------------------

const char *const kStoreNames[] = {"library", "TransactionDB", "DB"};
Store *stores[3];

// A fixed, spread-out visiting order, the same for every store.
int nth_key(int64_t i) {
    return static_cast<int>((i * 7919) % kRecords);
}

void bm_get(benchmark::State &state, Store *s) {
    int64_t i = 0;
    for (auto _ : state) {
        if (!s->get(key_of(nth_key(i++)))) state.SkipWithError("get failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_put(benchmark::State &state, Store *s) {
    int64_t i = 0;
    for (auto _ : state) {
        if (!s->put(key_of(nth_key(i++)))) state.SkipWithError("put failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_txn_put(benchmark::State &state, Store *s) {
    int64_t i = 0;
    for (auto _ : state) {
        if (!s->txn_put(key_of(nth_key(i++)))) state.SkipWithError("transactional put failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_walk(benchmark::State &state, Store *s) {
    for (auto _ : state) {
        if (s->walk() != kRecords) state.SkipWithError("walk saw the wrong number of records");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

struct Operation {
    const char *name;
    void (*body)(benchmark::State &, Store *);
    int items;  // items per iteration, to turn time per iteration into time per item
};

// Reads run first, on the records as loaded: after the writes, every key
// would carry a stack of overwritten versions for the walk to step over.
const Operation kOperations[] = {
    {"get", bm_get, 1},
    {"cursor_walk", bm_walk, kRecords},
    {"put", bm_put, 1},
    {"txn_put", bm_txn_put, 1},
};

// Prints as the console does and keeps each run's real time per item.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            per_item[run.run_name.function_name] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_item;  // seconds per iteration, by benchmark name
};

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/vdb_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl;
    int status = 0;
    {
        std::string home = root + "/library";
        if (mkdir(home.c_str(), 0755) != 0) perror("mkdir");
        LibraryStore library(home);
        TxnDbStore txndb(root + "/txndb");
        PlainDbStore plain(root + "/db");
        if (!library.ok() || !txndb.ok() || !plain.ok()) {
            fprintf(stderr,
                    "storage_bench: could not open the stores (library %d, "
                    "TransactionDB %d, DB %d)\n",
                    library.ok(), txndb.ok(), plain.ok());
            status = 1;
        } else {
            stores[0] = &library;
            stores[1] = &txndb;
            stores[2] = &plain;
            for (Store *s : stores)
                for (int i = 0; i < kRecords; ++i) s->put(key_of(i));
            for (const Operation &op : kOperations)
                for (int s = 0; s < 3; ++s)
                    benchmark::RegisterBenchmark(
                        (std::string(op.name) + "/" + kStoreNames[s]).c_str(), op.body, stores[s])
                        ->MinTime(0.3);
            benchmark::Initialize(&argc, argv);
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            printf("\nlibrary time per item, as a multiple of RocksDB's:\n");
            for (const Operation &op : kOperations) {
                auto find = [&](int s) {
                    auto it = reporter.per_item.find(std::string(op.name) + "/" + kStoreNames[s]);
                    return it == reporter.per_item.end() ? 0.0 : it->second;
                };
                double lib = find(0), txn = find(1), db = find(2);
                if (lib <= 0 || txn <= 0 || db <= 0) {
                    printf("%s: not measured\n", op.name);
                    continue;
                }
                printf("%s: %.2fx TransactionDB, %.2fx DB (%.0f ns per item)\n", op.name, lib / txn,
                       lib / db, lib * 1e9 / op.items);
            }
            benchmark::Shutdown();
        }
    }
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
