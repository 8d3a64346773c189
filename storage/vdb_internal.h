// The library's inside: the engine shared by every environment handle on one
// home, the four handle records behind vdb.h's opaque types, and the engine
// registry. Each component declares its own functions in a header of its
// own (vdb_keys.h, vdb_view.h, vdb_dup.h, vdb_rank.h, vdb_counts.h,
// vdb_txn.h, vdb_write.h, vdb_out.h, vdb_access.h, vdb_cursor.h,
// vdb_upgrade.h).
// Lifetime rule: closing a handle frees it and everything below it (an
// environment its databases and transactions, a database its cursors, a
// transaction its active child). The cursors of an ended transaction stay
// allocated but dead, answering EINVAL until their own close, which
// succeeds. Every entry point first checks the handle against the set of
// live handles, so a handle freed with its parent answers EINVAL.
// Nothing here is thread-safe: one thread calls the library.
#ifndef VDB_STORAGE_VDB_INTERNAL_H
#define VDB_STORAGE_VDB_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <errno.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <rocksdb/cache.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/utilities/write_batch_with_index.h>
#include <rocksdb/write_buffer_manager.h>

#include "vdb.h"
#include "vdb_access.h"
#include "vdb_counts.h"
#include "vdb_cursor.h"
#include "vdb_dup.h"
#include "vdb_keys.h"
#include "vdb_out.h"
#include "vdb_rank.h"
#include "vdb_sync.h"
#include "vdb_txn.h"
#include "vdb_view.h"
#include "vdb_write.h"

namespace vdb {

// The format version written into every store's catalog, under kFormatKey.
// Written to disk: never renumber; a store with another version answers
// VDB_OLD_VERSION.
// 2: record counts kept in their own column family.
// 3: counted blocks beside the records (ranks) of btree and duplicates
// databases; renumbering recno records keyed by their place in the list.
// 4: counted blocks beside the records of every database.
// A store of an older version is brought to 4 at its first open.
constexpr uint32_t kFormatVersion = 4;
constexpr char kFormatKey[] = "format";
// The store's directory inside a home.
constexpr char kStoreDir[] = "__vdb_store";

// One RocksDB instance on one home, shared by every environment handle
// opened on that home in this process.
struct Engine {
    std::string home;  // resolved path of the home
    // The engine's file system (log_guard_env); outlives db.
    std::unique_ptr<rocksdb::Env> env;
    std::unique_ptr<rocksdb::TransactionDB> db;
    std::map<std::string, rocksdb::ColumnFamilyHandle *> families;  // by name
    rocksdb::ColumnFamilyHandle *catalog = nullptr;
    rocksdb::ColumnFamilyHandle *records = nullptr;  // every database's records
    // The kept counts and counted blocks (vdb_counts.h, vdb_rank.h).
    rocksdb::ColumnFamilyHandle *counts = nullptr;
    // The index of insertion-ordered duplicates by their data (vdb_dup.h).
    rocksdb::ColumnFamilyHandle *index = nullptr;
    std::shared_ptr<rocksdb::Cache> cache;
    std::shared_ptr<rocksdb::WriteBufferManager> buffers;
    rocksdb::ColumnFamilyOptions cf_options;
    rocksdb::ColumnFamilyOptions counts_options;  // cf_options with the count merge
    // The committed kept counts read so far, by count key, moved by every
    // commit (count_get reads them from here).
    std::unordered_map<std::string, int64_t> count_cache;
    // Queues' heads, by prefix, and the source of their versions.
    std::unordered_map<std::string, QueueHead> queue_heads;
    uint64_t queue_version = 0;
    // The committed counted blocks of the databases whose ranks have been used,
    // by prefix.
    std::unordered_map<std::string, RankBlocks> rank_blocks;
    int refs = 0;  // open environment handles; the engine stays open at 0
    // The identity of the store the engine opened, so that a home whose
    // store is removed and made again while no handle has it open gets an
    // engine of its own instead of the stale one.
    std::string identity;
    struct stat identity_file;              // the file that holds it, when opened
    std::map<std::string, int> open_count;  // catalog name -> open database handles
    uint64_t next_prefix = 1;               // the next database's key prefix
    // The transaction that runs a call made outside any transaction; reused.
    TxnState scratch;
    // The transaction that reads outside any transaction: it never writes,
    // so it stays open; each call undoes the read locks it took (undo).
    TxnState reader;
    // The cleared state of the last top-level transaction that ended, kept
    // for the next begin, which reuses it and its RocksDB transaction.
    std::unique_ptr<TxnState> spare;
    std::vector<std::string> undo;
    // Whether record keys of databases without duplicates are present in
    // the committed data, as puts have learned by reading them: a put that
    // finds its key here takes the lock without reading the item it
    // replaces, and the counts stay exact. Every commit moves the keys here
    // whose items it added or removed (known_commit); a write that goes past
    // the transactions (engine_write, a copy's applied batches) empties it.
    // Bounded (vdb_write.cc): emptied when full.
    std::unordered_map<std::string, bool> known;
    // Bumped by every write and every transaction end: while it stands
    // still, an iterator made earlier still shows the current data.
    uint64_t gen = 0;
    // Live top-level transactions on this engine. Only they hold locks
    // between calls, so while there are none a read needs no lock.
    int active_txns = 0;
    // When each of them began (monotonic nanoseconds), oldest first: each
    // one appended at its begin and erased at its end.
    std::list<uint64_t> txn_begins;
    // Databases (by prefix) that live top-level transactions have used, and
    // how many use each: such a database is not emptied under them, and one
    // removed meanwhile keeps its records until the last of them ends (its
    // prefix then waits in drop_later, marked in the catalog as a temporary
    // database so that a crash cannot leave the records behind).
    std::unordered_map<std::string, int> in_use;
    std::unordered_set<std::string> drop_later;
    // Where the cursors on databases whose items change places (duplicates,
    // lists) stand, by record key (vdb_cursor.h).
    std::set<std::pair<std::string, vdb_cursor *>> positions;
    rocksdb::WriteOptions write_sync, write_nosync;
    // The batch of a put outside transactions that replaces an item
    // (rec_put_replacing), cleared and reused.
    rocksdb::WriteBatch put_batch;
    rocksdb::ReadOptions read;
    rocksdb::TransactionOptions txn_options;
    // txn_options without locks, for the scratch transaction while no live
    // transaction exists: then no lock is held between calls, and a call
    // ends before the next begins, so there is nobody to conflict with.
    rocksdb::TransactionOptions txn_unlocked;
    // Its log syncs off the serving thread (vdb_sync.h); failed after a
    // sync that could not finish.
    vdb_sync *syncs = nullptr;
    // Its log buffer holds writes that wait for vdb_log_flush.
    bool log_pending = false;
    ~Engine();
};

// The engine registry (vdb_env.cc).
// Finds or opens the engine of a resolved home and counts the caller among
// its environment handles; see vdb_env_open.
int engine_acquire(const std::string &home, const vdb_env *env, uint32_t flags,
                   std::shared_ptr<Engine> *result);
// Drops the caller's reference. The engine stays open for the next open of
// its home, unless it is the last and its store has gone.
void engine_release(std::shared_ptr<Engine> *engine);
// Whether some environment handle of this process has the home open.
bool engine_in_use(const std::string &home);
// Gives out a fresh 8-byte key prefix for a new database (the counter is
// kept in the catalog); 0 or the engine's status.
int engine_new_prefix(Engine *e, std::string *result);
// Deletes every record under prefix, with its counts, blocks and index
// entries; 0 or the engine's status.
int engine_drop_prefix(Engine *e, const std::string &prefix);
// Counts a database's prefix as used by the top-level transaction tx (once),
// and gives back all that tx used when it ends.
void engine_use(Engine *e, TxnState *tx, const std::string &prefix);
void engine_unuse(Engine *e, TxnState *tx);
// The catalog name of a temporary database, removed at its close or at the
// next first open of the home.
std::string temp_key(const std::string &prefix);

// Whether a write or a sync of e's log failed: every call on its home that
// writes, begins or ends a transaction or syncs then answers
// VDB_RUNRECOVERY, and nothing touches the log again.
inline bool engine_failed(const Engine *e) {
    return e->syncs != nullptr && e->syncs->failed.load();
}
// Whether reads are refused too (VDB_RUNRECOVERY): a sync failed, so what
// the engine shows may not be what its disk holds.
inline bool engine_unreadable(const Engine *e) {
    return e->syncs != nullptr && e->syncs->sync_failed.load();
}
// After a write to e that did not sync the log: writes the log buffer to the
// file, or with deferred log writes (vdb_log_defer) leaves it for
// vdb_log_flush. 0, or the status of the failed write (e is then failed).
int engine_log_written(Engine *e);
// Makes every write so far durable: a sync in the call, or with deferred
// syncs (sync_deferred) a request whose hold goes to *hold. 0 or the sync's
// status.
int engine_log_sync(Engine *e, vdb_hold *hold);

// The monotonic clock in nanoseconds.
inline uint64_t monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The one place where an engine status becomes the library's int code.
int status_code(const rocksdb::Status &s, bool nowait);
// Counts a lock conflict that the library finds itself (vdb_lock_figures).
void lock_conflict_counted(void);
// The process's lock conflicts and deadlocks so far (vdb_lock_figures).
extern std::atomic<uint64_t> lock_conflicts;
extern std::atomic<uint64_t> lock_deadlocks;

// Every write to a store while the server serves (commits aside, which
// txn_finish hands over itself) goes through these: the write, then, when
// it succeeded, the replication tap (vdb_replica_tap) with its batch.
// Writes at an engine's open do not: each copy makes them itself.
rocksdb::Status engine_write(Engine *e, rocksdb::DB *db, const rocksdb::WriteOptions &wo,
                             rocksdb::WriteBatch *batch);
// engine_write of a batch that adds and removes no item (it replaces items
// that are there, or writes counts), which leaves what Engine::known holds
// true.
rocksdb::Status engine_write_same_items(Engine *e, rocksdb::DB *db, const rocksdb::WriteOptions &wo,
                                        rocksdb::WriteBatch *batch);
rocksdb::Status engine_put(Engine *e, const rocksdb::WriteOptions &wo,
                           rocksdb::ColumnFamilyHandle *cf, const std::string &key,
                           const std::string &value);
rocksdb::Status engine_delete(Engine *e, const rocksdb::WriteOptions &wo,
                              rocksdb::ColumnFamilyHandle *cf, const std::string &key);
// Whether a tap is set, and the tap itself, for a batch that was written.
bool engine_tapped();
void engine_tap(const Engine *e, const rocksdb::Slice &batch);

}  // namespace vdb

struct vdb_env {
    bool open = false;
    bool dead = false;  // never: an environment is freed by its close
    uint32_t flags = 0;
    uint32_t set_flags = 0;  // VDB_NOMMAP, VDB_TXN_NOSYNC
    uint32_t verbose = 0;
    uint64_t cache_bytes = 0;
    FILE *errfile = nullptr;
    std::string errpfx;
    bool has_errpfx = false;
    std::shared_ptr<vdb::Engine> engine;
    std::vector<vdb_db *> dbs;
    std::vector<vdb_txn *> txns;  // top-level transactions
};

struct vdb_txn {
    vdb_env *env = nullptr;
    vdb::Engine *engine = nullptr;
    vdb_txn *parent = nullptr;
    vdb_txn *child = nullptr;
    bool dead = false;
    bool nowait = false;
    uint32_t flags = 0;
    std::unique_ptr<vdb::TxnState> own;  // top-level only
    vdb::TxnState *rtxn = nullptr;       // the root's
    std::vector<vdb::Shift> shifts;      // what its writes moved, in order
    std::vector<vdb_cursor *> cursors;
    std::list<uint64_t>::iterator begun;  // top-level only: in engine->txn_begins
};

struct vdb_db {
    vdb_env *env = nullptr;
    bool open = false;
    bool dead = false;
    bool rdonly = false;
    bool temp = false;
    vdb::Settings s;  // until open: what the setters gave
    vdb::Form form = vdb::kPlain;
    std::string name;  // catalog name (file, NUL, sub-database)
    rocksdb::ColumnFamilyHandle *cf = nullptr;
    std::string pfx;                      // the key prefix of its records (s.prefix)
    std::vector<vdb_cursor *> cursors;    // owned
    std::vector<vdb_cursor *> join_refs;  // join cursors with a member here
    std::string kbuf, dbuf;               // returned items without DATUM_LIB_ALLOC
    std::string scratch_ck;               // the record key a plain get or put builds, reused
};

struct vdb_join_member {
    vdb_db *db;
    std::string ukey;  // the secondary key it stands on
};

struct vdb_cursor {
    vdb_db *db = nullptr;
    vdb_txn *txn = nullptr;
    bool dead = false;
    bool positioned = false;
    bool deleted = false;  // this cursor deleted the item it stands on
    std::string ck;        // column-family key of the current item
    // In a list: the current record's number, known while the engine's gen
    // is still num_gen (nothing has been written since); 0: not known.
    uint32_t num = 0;
    uint64_t num_gen = 0;
    // Its entry in Engine::positions, while it has one (cursor_place).
    std::set<std::pair<std::string, vdb_cursor *>>::iterator place;
    std::string kbuf, dbuf;
    // Memory that a get reuses instead of allocating anew at every step:
    // the key it finds, its data, and the user key it returns.
    std::string step_ck, step_value, kspare;
    // Join cursors: the members and the walk over the first one's items.
    bool join = false;
    std::vector<vdb_join_member> members;
    std::string join_ck;
    bool join_started = false;
    // The iterator of the last move, reused while the engine's gen and the
    // transaction are the same.
    std::unique_ptr<rocksdb::Iterator> it;
    uint64_t it_gen = 0;
    rocksdb::Transaction *it_txn = nullptr;
    // Set while the engine's gen is still flat_gen: its database had no
    // emptied block to skip then, so its steps need not look (the mirror
    // loaded meanwhile by a read only makes a skip possible, never needed).
    bool flat = false;
    uint64_t flat_gen = 0;
};

namespace vdb {

// Handle bookkeeping. The registry of live handles: add at creation, drop
// when freed.
void handle_add(const void *h);
void handle_drop(const void *h);
bool handle_live(const void *h);
template <typename T>
bool live(const T *h) {
    return h != nullptr && handle_live(h) && !h->dead;
}
// Frees db with its cursors; join cursors that use it die.
void db_free(vdb_db *db);
template <typename T>
void list_remove(std::vector<T *> *list, T *item) {
    for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i] == item) {
            list->erase(list->begin() + static_cast<long>(i));
            return;
        }
}

// Runs the body of a public call so that no exception crosses the header:
// a failed allocation inside the standard library answers ENOMEM, anything
// else VDB_RUNRECOVERY.
template <typename F>
int guarded(F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return VDB_RUNRECOVERY;
    }
}

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_INTERNAL_H
