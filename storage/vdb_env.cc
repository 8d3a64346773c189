// Environments and the engine registry: one RocksDB TransactionDB per
// resolved home per process, counted by the environment handles opened on
// it, in the store subdirectory that the library makes inside the home.
// Also the one conversion of engine statuses into the library's codes.
// The registry holds every engine opened in this process: an engine stays
// open once its last environment handle closes, so that the next open of
// the home costs a lookup rather than a recovery. It goes only when its
// store directory has gone, or through vdb_engine_close_idle.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include <rocksdb/merge_operator.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>

#include "vdb_internal.h"
#include "vdb_testing.h"
#include "vdb_upgrade.h"

namespace vdb {
namespace {

const char kCatalogFamily[] = "vdb.catalog";
const char kCountsFamily[] = "vdb.counts";
const char kIndexFamily[] = "vdb.index";
const char kNextKey[] = "next";
const char kTempPrefix[] = "t";
const uint64_t kDefaultCache = 32u << 20;

// The engine environment of tests that wrap the file system (vdb_testing.h).
rocksdb::Env *test_env = nullptr;

const uint32_t kEnvOpenFlags = VDB_CREATE | VDB_NOMMAP | VDB_RECOVER | VDB_THREAD | VDB_TXN_NOSYNC |
                               VDB_USE_ENVIRON | VDB_USE_ENVIRON_ROOT | VDB_INIT_CDB |
                               VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN |
                               VDB_RECOVER_FATAL | VDB_SYSTEM_MEM | VDB_PRIVATE | VDB_LOCKDOWN;

// Never destroyed: the engines stay open until the process ends, and
// closing them from a static destructor would run after the engine's own
// statics are gone. Whatever they hold is in the write-ahead log already.
std::map<std::string, std::shared_ptr<Engine>> &registry() {
    static auto *engines = new std::map<std::string, std::shared_ptr<Engine>>;
    return *engines;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string store_path(const std::string &home) {
    return home + "/" + kStoreDir;
}

// Whether the engine's store is still the one it opened: the engine writes a
// store's unique identity into it when it makes the store.
// The file's inode and change time, taken when the engine opened, answer
// with one system call while nobody touched it.
bool store_unchanged(const Engine &e) {
    struct stat st;
    std::string name = store_path(e.home) + "/IDENTITY";
    if (stat(name.c_str(), &st) != 0) return false;
    if (st.st_dev == e.identity_file.st_dev && st.st_ino == e.identity_file.st_ino &&
        st.st_ctim.tv_sec == e.identity_file.st_ctim.tv_sec &&
        st.st_ctim.tv_nsec == e.identity_file.st_ctim.tv_nsec)
        return true;
    FILE *f = fopen(name.c_str(), "r");
    if (f == nullptr) return false;
    char buf[128];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    std::string id(buf, n);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id == e.identity;
}

// Closes the engines that no handle has open and that pass the test.
template <typename F>
void engines_close_idle(F &&close) {
    for (auto it = registry().begin(); it != registry().end();) {
        if (it->second->refs == 0 && close(*it->second))
            it = registry().erase(it);
        else
            ++it;
    }
}

void verbose_line(const vdb_env *env, const char *text) {
    if ((env->verbose & VDB_VERB_RECOVERY) == 0) return;
    FILE *out = env->errfile != nullptr ? env->errfile : stderr;
    if (env->has_errpfx) fprintf(out, "%s: ", env->errpfx.c_str());
    fprintf(out, "%s\n", text);
}

// Sums the kept counts' deltas (8-byte little-endian signed values), so that
// writers add to a count without reading it or locking it.
class CountAdd : public rocksdb::AssociativeMergeOperator {
  public:
    bool Merge(const rocksdb::Slice &, const rocksdb::Slice *existing, const rocksdb::Slice &value,
               std::string *new_value, rocksdb::Logger *) const override {
        int64_t sum = existing != nullptr ? count_decode(*existing) : 0;
        *new_value = count_encode(sum + count_decode(value));
        return true;
    }
    const char *Name() const override { return "vdb.count_add"; }
};

// Sizes the engine from the cache size of the first open: the block cache
// and the memtables of all databases share that budget, so a thousand
// databases cost a thousand small, mostly empty memtables and nothing more.
void engine_options(Engine *e, uint64_t cache, rocksdb::DBOptions *db) {
    if (cache < (1u << 20)) cache = 1u << 20;
    // One shard: one thread calls the library, and a cache split into 64
    // shards cannot hold a block larger than a 64th of it, such as the
    // filter of a large file, which every get would then read again.
    e->cache = rocksdb::NewLRUCache(cache, 0);
    // The memtables are bounded on their own, not charged to the block
    // cache: charged, a store of a few tens of megabytes filled the cache
    // with their reservations, and every get read its filter and index
    // blocks from the file again (360 us instead of 12 at 400,000 records).
    e->buffers = std::make_shared<rocksdb::WriteBufferManager>(cache / 2, nullptr, false);
    db->create_if_missing = true;
    db->env = e->env.get();
    db->write_buffer_manager = e->buffers;
    db->max_open_files = 256;
    db->keep_log_file_num = 2;
    db->info_log_level = rocksdb::WARN_LEVEL;
    db->max_background_jobs = 2;
    db->avoid_unnecessary_blocking_io = false;
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = e->cache;
    table.cache_index_and_filter_blocks = true;
    // A get checks every level-0 file that compaction has not merged yet;
    // the filter lets it skip those that cannot hold the key.
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    table.pin_l0_filter_and_index_blocks_in_cache = true;
    table.pin_top_level_index_and_filter = true;
    rocksdb::ColumnFamilyOptions &cf = e->cf_options;
    cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    cf.write_buffer_size = std::min<uint64_t>(std::max<uint64_t>(cache / 4, 256u << 10), 64u << 20);
    cf.arena_block_size = std::min<size_t>(cf.write_buffer_size / 8, 64u << 10);
    cf.max_write_buffer_number = 4;
    // Deleted and consumed records leave tombstones that every scan over
    // them steps across; a file with many of them close together is
    // compacted away in the background.
    cf.table_properties_collector_factories.push_back(
        rocksdb::NewCompactOnDeletionCollectorFactory(4096, 1024, 0.5));
    // No call may wait for the engine's background work: the triggers that
    // slow down or stop writes while compaction lags are off, so the one
    // service thread is never held; reads over many level-0 files only get
    // slower until compaction catches up.
    cf.level0_slowdown_writes_trigger = 1 << 30;
    cf.level0_stop_writes_trigger = 1 << 30;
    cf.soft_pending_compaction_bytes_limit = 0;
    cf.hard_pending_compaction_bytes_limit = 0;
    e->counts_options = cf;
    e->counts_options.merge_operator = std::make_shared<CountAdd>();
    // A count's deltas are folded into one value as they reach the memtable,
    // so reading a count never applies more than a few of them.
    e->counts_options.max_successive_merges = 16;
}

int open_families(Engine *e, const std::string &store, const rocksdb::DBOptions &dbo, bool exists) {
    std::vector<std::string> names;
    if (exists) {
        rocksdb::Status s = rocksdb::DB::ListColumnFamilies(dbo, store, &names);
        if (!s.ok()) return VDB_RUNRECOVERY;
    }
    if (std::find(names.begin(), names.end(), rocksdb::kDefaultColumnFamilyName) == names.end())
        names.push_back(rocksdb::kDefaultColumnFamilyName);
    std::vector<rocksdb::ColumnFamilyDescriptor> descs;
    for (const std::string &n : names)
        descs.emplace_back(n, n == kCountsFamily ? e->counts_options : e->cf_options);
    rocksdb::TransactionDBOptions tdo;
    tdo.transaction_lock_timeout = 0;
    tdo.default_lock_timeout = 0;
    rocksdb::Options opts(dbo, e->cf_options);
    std::vector<rocksdb::ColumnFamilyHandle *> handles;
    rocksdb::TransactionDB *tdb = nullptr;
    rocksdb::Status s = rocksdb::TransactionDB::Open(opts, tdo, store, descs, &handles, &tdb);
    // The store's lock file held by another process (or another engine of
    // this one): the store is in use, which is no lack of permission.
    if (!s.ok() && s.IsIOError() && s.ToString().find("lock") != std::string::npos) return EBUSY;
    // Refused by the home's fence: the store is another server's (or was
    // served under a lease that is over).
    std::string why;
    if (!s.ok() && sync_failure(e->syncs, &why) != 0 && why == VDB_FENCED_TEXT) return EBUSY;
    if (!s.ok()) return s.IsIOError() ? EACCES : VDB_RUNRECOVERY;
    e->db.reset(tdb);
    for (rocksdb::ColumnFamilyHandle *h : handles) e->families[h->GetName()] = h;
    return 0;
}

// Whether the store holds nothing at all: no catalog entry, no record.
bool store_empty(Engine *e) {
    for (auto &family : e->families) {
        std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, family.second));
        it->SeekToFirst();
        if (it->Valid() || !it->status().ok()) return false;
    }
    return true;
}

// Finds or makes a column family of the store's own (kept counts, index).
int own_family(Engine *e, const char *name, const rocksdb::ColumnFamilyOptions &options,
               rocksdb::ColumnFamilyHandle **result) {
    auto found = e->families.find(name);
    if (found != e->families.end()) {
        *result = found->second;
        return 0;
    }
    rocksdb::ColumnFamilyHandle *h = nullptr;
    if (!e->db->CreateColumnFamily(options, name, &h).ok()) return VDB_RUNRECOVERY;
    e->families[name] = h;
    *result = h;
    return 0;
}

// Reads or writes the format version, drops temporary databases that a
// crash left behind and finds the next free family number.
int engine_check(Engine *e) {
    bool upgrade = false;
    auto cat = e->families.find(kCatalogFamily);
    if (cat == e->families.end()) {
        rocksdb::ColumnFamilyHandle *h = nullptr;
        if (!e->db->CreateColumnFamily(e->cf_options, kCatalogFamily, &h).ok())
            return VDB_RUNRECOVERY;
        e->families[kCatalogFamily] = h;
        e->catalog = h;
        std::string v = std::to_string(kFormatVersion);
        if (!e->db->Put(e->write_sync, h, kFormatKey, v).ok()) return VDB_RUNRECOVERY;
    } else {
        e->catalog = cat->second;
        std::string v;
        rocksdb::Status s = e->db->Get(e->read, e->catalog, kFormatKey, &v);
        // A first open that died between making the catalog and writing
        // the format into it left a store with nothing else in it either.
        if (s.IsNotFound() && store_empty(e)) {
            v = std::to_string(kFormatVersion);
            s = e->db->Put(e->write_sync, e->catalog, kFormatKey, v);
        }
        if (s.IsNotFound()) return VDB_OLD_VERSION;
        if (!s.ok()) return status_code(s, false);
        upgrade = v == "1" || v == "2" || v == "3";
        if (v != std::to_string(kFormatVersion) && !upgrade) return VDB_OLD_VERSION;
    }
    if (own_family(e, kCountsFamily, e->counts_options, &e->counts) != 0 ||
        own_family(e, kIndexFamily, e->cf_options, &e->index) != 0)
        return VDB_RUNRECOVERY;
    e->records = e->families[rocksdb::kDefaultColumnFamilyName];
    std::string next;
    if (e->db->Get(e->read, e->catalog, kNextKey, &next).ok())
        e->next_prefix = strtoull(next.c_str(), nullptr, 10);
    // Temporary databases that a crash left behind.
    std::vector<std::string> stale;
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->catalog));
    for (it->Seek(kTempPrefix); it->Valid() && it->key().starts_with(kTempPrefix); it->Next())
        stale.push_back(it->key().ToString());
    for (const std::string &key : stale) {
        if (engine_drop_prefix(e, key.substr(1)) != 0) return VDB_RUNRECOVERY;
        e->db->Delete(e->write_sync, e->catalog, key);
    }
    return upgrade ? store_upgrade(e) : 0;
}

// An open that replays nothing leaves the column families' log numbers where
// they stand, so each open would leave one more write-ahead log behind for
// good. A flush after one write switches logs, moves every family past the
// old ones and lets the engine delete them.
int engine_drop_old_logs(Engine *e) {
    std::string v = std::to_string(kFormatVersion);
    rocksdb::Status s = e->db->Put(e->write_sync, e->catalog, kFormatKey, v);
    if (s.ok()) s = e->db->Flush(rocksdb::FlushOptions(), e->catalog);
    return status_code(s, false);
}

int engine_open(Engine *e, const vdb_env *env, uint32_t flags) {
    std::string store = store_path(e->home);
    bool exists = is_dir(store);
    // The engine names its current state last when it makes a store, so a
    // directory without that name is one whose making never finished: it
    // holds nothing, and is made anew as if absent.
    struct stat st;
    bool made = exists && stat((store + "/CURRENT").c_str(), &st) == 0;
    if (!made && (flags & VDB_CREATE) == 0) return ENOENT;
    if (!exists && mkdir(store.c_str(), 0700) != 0) return errno;
    e->write_sync.sync = true;
    e->txn_options.lock_timeout = 0;
    e->txn_options.deadlock_detect = false;
    e->txn_unlocked = e->txn_options;
    e->txn_unlocked.skip_concurrency_control = true;
    rocksdb::DBOptions dbo;
    engine_options(e, env->cache_bytes != 0 ? env->cache_bytes : kDefaultCache, &dbo);
    // Unsynced writes stay in the engine's log buffer until the library
    // writes it out (engine_log_written), so that a server's writes of one
    // turn of its loop share one system call.
    dbo.manual_wal_flush = true;
    verbose_line(env, "Recovery starting");
    int ret = open_families(e, store, dbo, made);
    if (ret == 0) ret = engine_check(e);
    if (ret == 0) ret = engine_drop_old_logs(e);
    verbose_line(env, ret == 0 ? "Recovery complete" : "Recovery failed");
    if (ret == 0 && !e->db->GetDbIdentity(e->identity).ok()) ret = VDB_RUNRECOVERY;
    if (ret == 0 && stat((store + "/IDENTITY").c_str(), &e->identity_file) != 0)
        e->identity_file = {};
    return ret;
}

std::unordered_set<const void *> &live_handles() {
    static std::unordered_set<const void *> handles;
    return handles;
}

}  // namespace

void handle_add(const void *h) {
    live_handles().insert(h);
}

void handle_drop(const void *h) {
    live_handles().erase(h);
}

bool handle_live(const void *h) {
    return live_handles().count(h) != 0;
}

namespace {

// Engines whose log buffer holds writes, in the order they were written,
// while log writes are deferred; each at most once (Engine::log_pending).
std::vector<Engine *> &pending_logs() {
    static std::vector<Engine *> engines;
    return engines;
}
bool log_deferred = false;
uint64_t log_writes = 0;  // vdb_log_writes
// The status of the log write of an engine closed with writes in its
// buffer that no log write had covered yet: the next vdb_log_flush answers
// it, so that the calls whose writes the close could not write out are not
// answered as if it had.
int closed_log_error = 0;

int log_write(Engine *e) {
    e->log_pending = false;
    rocksdb::Status s = e->db->FlushWAL(false);
    if (s.ok()) return 0;
    // The writes in the buffer can never be made durable, yet they are
    // applied: as after a failed sync, nothing more is served on the home
    // (the log's own wrapper has usually said so already).
    if (e->syncs != nullptr) sync_fail(e->syncs, s, false);
    return status_code(s, false);
}

}  // namespace

Engine::~Engine() {
    if (syncs != nullptr) sync_close(syncs);
    scratch.t.reset();
    reader.t.reset();
    spare.reset();
    bool pending = log_pending;
    if (log_pending) list_remove(&pending_logs(), this);
    if (db == nullptr) return;
    // A failed log is touched no more: what its buffer holds is lost.
    int flushed = 0;
    if (engine_failed(this)) {
        flushed = sync_failure(syncs, nullptr);
        if (flushed == 0) flushed = VDB_RUNRECOVERY;
    } else {
        flushed = status_code(db->FlushWAL(false), false);
    }
    if (pending && flushed != 0 && closed_log_error == 0) closed_log_error = flushed;
    for (auto &f : families) db->DestroyColumnFamilyHandle(f.second);
    families.clear();
    db->Close();
    db.reset();
}

std::atomic<uint64_t> lock_conflicts{0};
std::atomic<uint64_t> lock_deadlocks{0};

void lock_conflict_counted(void) {
    lock_conflicts.fetch_add(1, std::memory_order_relaxed);
}

int status_code(const rocksdb::Status &s, bool nowait) {
    if (s.ok()) return 0;
    if (s.IsNotFound()) return VDB_NOTFOUND;
    if (s.IsTimedOut() || s.IsBusy() || s.IsTryAgain()) {
        // Locks are never waited for, so a lock held elsewhere is a
        // conflict; a deadlock is what the engine's detection reports.
        if (s.IsDeadlock())
            lock_deadlocks.fetch_add(1, std::memory_order_relaxed);
        else
            lock_conflict_counted();
        return nowait ? VDB_LOCK_NOTGRANTED : VDB_LOCK_DEADLOCK;
    }
    if (s.IsInvalidArgument()) return EINVAL;
    if (s.IsIOError()) return s.IsNoSpace() ? ENOSPC : EIO;
    return VDB_RUNRECOVERY;
}

// The lease each fenced home's engines are opened under (vdb_home_fence).
std::unordered_map<std::string, uint64_t> &home_fences() {
    static std::unordered_map<std::string, uint64_t> fences;
    return fences;
}

int engine_acquire(const std::string &home, const vdb_env *env, uint32_t flags,
                   std::shared_ptr<Engine> *result) {
    auto found = registry().find(home);
    if (found != registry().end() && found->second->refs == 0 && !store_unchanged(*found->second))
        registry().erase(found);
    else if (found != registry().end()) {
        if (engine_unreadable(found->second.get())) return VDB_RUNRECOVERY;
        found->second->refs++;
        *result = found->second;
        return 0;
    }
    auto e = std::make_shared<Engine>();
    e->home = home;
    e->syncs = sync_new(nullptr);
    auto fenced = home_fences().find(home);
    e->env = log_guard_env(test_env, e->syncs, fenced != home_fences().end() ? fenced->second : 0);
    int ret = engine_open(e.get(), env, flags);
    if (ret != 0) return ret;
    e->syncs->db = e->db.get();
    e->refs = 1;
    registry()[home] = e;
    *result = e;
    return 0;
}

void engine_release(std::shared_ptr<Engine> *engine) {
    if (*engine == nullptr) return;
    // Only this engine is looked at: another idle one is at its next open.
    Engine *e = engine->get();
    bool stale = --e->refs == 0 && !store_unchanged(*e);
    std::string home = e->home;
    engine->reset();
    if (stale) {
        auto found = registry().find(home);
        if (found != registry().end() && found->second.get() == e) registry().erase(found);
    }
}

int engine_log_written(Engine *e) {
    if (!log_deferred) return log_write(e);
    ++log_writes;
    if (!e->log_pending) {
        pending_logs().push_back(e);
        e->log_pending = true;
    }
    return 0;
}

int engine_log_sync(Engine *e, vdb_hold *hold) {
    if (engine_failed(e)) return VDB_RUNRECOVERY;
    if (!sync_deferred(hold)) return status_code(e->db->FlushWAL(true), false);
    sync_hold_give(e->syncs, hold);
    return 0;
}

bool engine_in_use(const std::string &home) {
    auto found = registry().find(home);
    return found != registry().end() && found->second->refs > 0;
}

int engine_new_prefix(Engine *e, std::string *result) {
    uint64_t id = e->next_prefix;
    rocksdb::Status s = engine_put(e, e->write_sync, e->catalog, kNextKey, std::to_string(id + 1));
    if (!s.ok()) return status_code(s, false);
    e->next_prefix = id + 1;
    result->assign(8, '\0');
    for (int i = 7; i >= 0; --i, id >>= 8) (*result)[i] = static_cast<char>(id & 0xff);
    return 0;
}

int engine_drop_prefix(Engine *e, const std::string &prefix) {
    std::string end = prefix_end(prefix);
    ++e->gen;
    queue_reset(e, prefix);
    ranks_drop(e, prefix);
    counts_uncache(e, prefix);
    rocksdb::WriteBatch batch;
    batch.DeleteRange(e->records, prefix, end);
    batch.DeleteRange(e->counts, prefix, end);
    batch.DeleteRange(e->index, prefix, end);
    return status_code(engine_write(e, e->db->GetRootDB(), e->write_sync, &batch), false);
}

void engine_use(Engine *e, TxnState *tx, const std::string &prefix) {
    if (tx->used.insert(prefix).second) ++e->in_use[prefix];
}

void engine_unuse(Engine *e, TxnState *tx) {
    for (const std::string &prefix : tx->used) {
        auto it = e->in_use.find(prefix);
        if (it == e->in_use.end() || --it->second > 0) continue;
        e->in_use.erase(it);
        // Dropped in the open that follows a crash, should this fail.
        if (e->drop_later.erase(prefix) != 0 && engine_drop_prefix(e, prefix) == 0)
            engine_delete(e, e->write_sync, e->catalog, temp_key(prefix));
    }
    tx->used.clear();
}

std::string temp_key(const std::string &prefix) {
    return kTempPrefix + prefix;
}

}  // namespace vdb

using vdb::list_remove;

static int db_env_create_unguarded(vdb_env **result, uint32_t flags) {
    if (result == nullptr || flags != 0) return EINVAL;
    *result = std::make_unique<vdb_env>().release();
    vdb::handle_add(*result);
    return 0;
}

int vdb_env_set_cachesize(vdb_env *env, uint32_t gbytes, uint32_t bytes, int ncache) {
    if (!vdb::live(env) || env->open || ncache < 0) return EINVAL;
    env->cache_bytes = (static_cast<uint64_t>(gbytes) << 30) + bytes;
    return 0;
}

int vdb_env_set_flags(vdb_env *env, uint32_t flags, int onoff) {
    if (!vdb::live(env) || (flags & ~(VDB_NOMMAP | VDB_TXN_NOSYNC)) != 0) return EINVAL;
    if (onoff != 0)
        env->set_flags |= flags;
    else
        env->set_flags &= ~flags;
    return 0;
}

void vdb_env_set_errfile(vdb_env *env, FILE *stream) {
    if (vdb::live(env)) env->errfile = stream;
}

void vdb_env_set_errpfx(vdb_env *env, const char *prefix) {
    if (!vdb::live(env)) return;
    env->has_errpfx = prefix != nullptr;
    env->errpfx = prefix != nullptr ? prefix : "";
}

int vdb_env_set_verbose(vdb_env *env, uint32_t which, int onoff) {
    const uint32_t all =
        VDB_VERB_CHKPOINT | VDB_VERB_DEADLOCK | VDB_VERB_RECOVERY | VDB_VERB_WAITSFOR;
    if (!vdb::live(env) || which == 0 || (which & ~all) != 0) return EINVAL;
    if (onoff != 0)
        env->verbose |= which;
    else
        env->verbose &= ~which;
    return 0;
}

void vdb_env_err(const vdb_env *env, int status, const char *text) {
    bool ok = vdb::live(env);
    FILE *out = ok && env->errfile != nullptr ? env->errfile : stderr;
    if (ok && env->has_errpfx) fprintf(out, "%s: ", env->errpfx.c_str());
    fprintf(out, "%s: %s\n", text != nullptr ? text : "", db_strerror(status));
}

static int vdb_env_open_unguarded(vdb_env *env, const char *path, uint32_t flags, int mode) {
    if (!vdb::live(env) || path == nullptr) return EINVAL;
    if ((flags & ~vdb::kEnvOpenFlags) != 0 || env->open || mode < 0) return EINVAL;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr || !vdb::is_dir(resolved)) return ENOENT;
    std::shared_ptr<vdb::Engine> engine;
    int ret = vdb::engine_acquire(resolved, env, flags, &engine);
    if (ret != 0) return ret;
    env->engine = engine;
    env->flags = flags;
    env->open = true;
    return 0;
}

static int vdb_env_close_unguarded(vdb_env *env, uint32_t flags) {
    if (!vdb::live(env)) return EINVAL;
    std::unique_ptr<vdb_env> owned(env);
    vdb::handle_drop(env);
    while (!env->txns.empty()) vdb::txn_free_aborted(env->txns.back());
    while (!env->dbs.empty()) vdb::db_free(env->dbs.back());
    vdb::engine_release(&env->engine);
    return flags != 0 ? EINVAL : 0;
}

static int vdb_env_remove_unguarded(vdb_env *env, const char *path, uint32_t flags) {
    if (!vdb::live(env)) return EINVAL;
    if (env->open) {
        vdb_env_close(env, 0);
        return EINVAL;
    }
    std::unique_ptr<vdb_env> owned(env);
    vdb::handle_drop(env);
    while (!env->dbs.empty()) vdb::db_free(env->dbs.back());
    if (path == nullptr || (flags & ~VDB_FORCE) != 0) return EINVAL;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr || !vdb::is_dir(resolved)) return ENOENT;
    if (vdb::engine_in_use(resolved) && (flags & VDB_FORCE) == 0) return EBUSY;
    if (vdb::engine_in_use(resolved)) return 0;
    // The engine's informational logs are the only run-time files; the
    // store itself (data and write-ahead log) stays.
    std::string store = vdb::store_path(resolved);
    DIR *dir = opendir(store.c_str());
    if (dir == nullptr) return 0;
    while (struct dirent *ent = readdir(dir)) {
        if (strncmp(ent->d_name, "LOG.old.", 8) == 0) unlink((store + "/" + ent->d_name).c_str());
    }
    closedir(dir);
    return 0;
}

void vdb_test_engine_env(rocksdb::Env *env) {
    vdb::test_env = env;
}

uint64_t vdb_log_writes(void) {
    return vdb::log_writes;
}

void vdb_log_defer(int on) {
    if (on == 0) vdb_log_flush();
    vdb::log_deferred = on != 0;
}

int vdb_log_flush(void) {
    int ret = vdb::closed_log_error;
    vdb::closed_log_error = 0;
    std::vector<vdb::Engine *> &pending = vdb::pending_logs();
    for (vdb::Engine *e : pending) {
        int written = vdb::log_write(e);
        if (ret == 0) ret = written;
    }
    pending.clear();
    return ret;
}

void vdb_engine_close_idle(void) {
    try {
        vdb::engines_close_idle([](const vdb::Engine &) { return true; });
    } catch (...) {
    }
}

void vdb_engine_close_home(const char *path) {
    char resolved[PATH_MAX];
    if (path == nullptr || realpath(path, resolved) == nullptr) return;
    try {
        auto found = vdb::registry().find(resolved);
        if (found != vdb::registry().end() && found->second->refs == 0)
            vdb::registry().erase(found);
    } catch (...) {
    }
}

int vdb_home_fence(const char *path, uint64_t lease) {
    char resolved[PATH_MAX];
    if (path == nullptr || realpath(path, resolved) == nullptr) return ENOENT;
    return vdb::guarded([&] {
        if (lease != 0)
            vdb::home_fences()[resolved] = lease;
        else
            vdb::home_fences().erase(resolved);
        return 0;
    });
}

int vdb_home_failure(const char *path, char *text, size_t len, int *reads) {
    char resolved[PATH_MAX];
    if (path == nullptr || realpath(path, resolved) == nullptr) return 0;
    return vdb::guarded([&] {
        auto found = vdb::registry().find(resolved);
        if (found == vdb::registry().end() || found->second->syncs == nullptr) return 0;
        vdb_sync *s = found->second->syncs;
        std::string words;
        int code = vdb::sync_failure(s, &words);
        if (code == 0) return 0;
        if (len > 0) snprintf(text, len, "%s", words.c_str());
        if (reads != nullptr) *reads = s->sync_failed.load() ? 0 : 1;
        return code;
    });
}

// The public entry points: no exception leaves the library.
int db_env_create(vdb_env **result, uint32_t flags) {
    return vdb::guarded([&] { return db_env_create_unguarded(result, flags); });
}

int vdb_env_open(vdb_env *env, const char *path, uint32_t flags, int mode) {
    return vdb::guarded([&] { return vdb_env_open_unguarded(env, path, flags, mode); });
}

int vdb_env_close(vdb_env *env, uint32_t flags) {
    return vdb::guarded([&] { return vdb_env_close_unguarded(env, flags); });
}

int vdb_env_remove(vdb_env *env, const char *path, uint32_t flags) {
    return vdb::guarded([&] { return vdb_env_remove_unguarded(env, path, flags); });
}

void vdb_lock_figures(uint64_t *conflicts, uint64_t *deadlocks) {
    *conflicts = vdb::lock_conflicts.load(std::memory_order_relaxed);
    *deadlocks = vdb::lock_deadlocks.load(std::memory_order_relaxed);
}
