// The library's inside: the engine shared by every environment handle on one
// home, the four handle records behind vdb.h's opaque types, and the helpers
// that the environment, transaction, database and cursor files share.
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
#include <sys/stat.h>

#include <errno.h>

#include <algorithm>
#include <map>
#include <new>
#include <memory>
#include <set>
#include <string>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rocksdb/cache.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/utilities/write_batch_with_index.h>
#include <rocksdb/write_buffer_manager.h>

#include "vdb.h"

namespace vdb {

// The format version written into every store's catalog. Written to disk:
// never renumber; a store with another version answers VDB_OLD_VERSION.
// 2: record counts kept in their own column family.
// 3: counted blocks beside the records (ranks) of btree and duplicates
// databases; renumbering recno records keyed by their place in the list
// instead of their number.
// 4: counted blocks beside the records of every database.
// A store of an older version is brought to 4 at its first open.
constexpr uint32_t kFormatVersion = 4;

// One database's settings, as the catalog keeps them.
struct Settings {
    uint32_t type = VDB_UNKNOWN;
    uint32_t flags = 0;  // the set_flags word exactly as it was set
    uint32_t bt_maxkey = 0, bt_minkey = 2, extentsize = 0, h_ffactor = 0, h_nelem = 0;
    uint32_t lorder = 0, pagesize = 4096, re_delim = '\n', re_len = 0, re_pad = 0x20;
    uint32_t master = 0;  // 1: the listing of a file's sub-databases
    std::string prefix;   // 8 bytes before every key of its records
};

std::string settings_encode(const Settings &s);
bool settings_decode(const std::string &bytes, Settings *s);

// One RocksDB instance on one home, shared by every environment handle
// opened on that home in this process.
struct Engine {
    std::string home;  // resolved path of the home
    std::unique_ptr<rocksdb::TransactionDB> db;
    std::map<std::string, rocksdb::ColumnFamilyHandle *> families;  // by name
    rocksdb::ColumnFamilyHandle *catalog = nullptr;
    rocksdb::ColumnFamilyHandle *records = nullptr;  // every database's records
    // Each database's kept counts, keyed by its prefix and 'n' (items) or
    // 'k' (keys of a database with duplicates); values are merged deltas.
    rocksdb::ColumnFamilyHandle *counts = nullptr;
    // The index of insertion-ordered duplicates by their data (index_note).
    rocksdb::ColumnFamilyHandle *index = nullptr;
    std::shared_ptr<rocksdb::Cache> cache;
    std::shared_ptr<rocksdb::WriteBufferManager> buffers;
    rocksdb::ColumnFamilyOptions cf_options;
    rocksdb::ColumnFamilyOptions counts_options;  // cf_options with the count merge
    // The start (dup_prefix) of every duplicates key that a transaction added
    // items to or removed items from, by transaction: whether the key as a
    // whole appeared or went is judged at its commit (counts_settle).
    std::unordered_map<const rocksdb::Transaction *, std::set<std::string>> dup_touched;
    // Per transaction: the count deltas of its writes so far, by count key,
    // and a copy at each of its open save points. They go into its batch,
    // one entry per count, when it commits (counts_settle).
    struct PendingCounts {
        std::map<std::string, int64_t> now;
        std::vector<std::map<std::string, int64_t>> saved;
    };
    std::unordered_map<const rocksdb::Transaction *, PendingCounts> pending_counts;
    // Queues' heads, by prefix: no record of the queue lies below first in
    // any view, committed or a live transaction's own, so a walk to the head
    // seeks there instead of stepping over the tombstones of everything
    // consumed. version changes whenever first is lowered (a put below it,
    // a truncation), which voids the raises still waiting for commits.
    struct QueueHead {
        uint32_t first = 1;
        uint64_t version = 0;
    };
    std::unordered_map<std::string, QueueHead> queue_heads;
    uint64_t queue_version = 0;
    // Per transaction and queue: the head its consumes leave behind, with the
    // version it was taken under; it becomes the queue's head at commit.
    std::unordered_map<const rocksdb::Transaction *,
                       std::unordered_map<std::string, std::pair<uint32_t, uint64_t>>>
        head_raises;
    // The committed counted blocks of the databases whose ranks were used,
    // by prefix (see vdb_rank.cc): fences without the prefix, the first
    // empty; each block's records; a Fenwick tree over the counts.
    struct RankBlocks {
        std::vector<std::string> fences;
        std::vector<int64_t> counts;
        std::vector<int64_t> tree;
        size_t empty = 0;      // blocks without records
        uint64_t version = 0;  // changes whenever fences come or go
    };
    std::unordered_map<std::string, RankBlocks> rank_blocks;
    // Per transaction: the items its writes added (+1) or removed (-1), in
    // order, with the length at each open save point.
    // Per database, the notes summed per block (by index, for the blocks'
    // version), brought up to date as notes come.
    struct OwnBlocks {
        uint64_t version = 0;
        size_t done = 0;  // notes summed so far
        std::map<size_t, int64_t> by_block;
        std::map<std::string, int64_t> by_key;         // record key -> net, none 0
        bool listed = false;                           // list and sum follow by_block
        std::vector<std::pair<size_t, int64_t>> list;  // the blocks with a net, in order
        std::vector<int64_t> sum;                      // running sums of list, from 0
    };
    struct RankJournal {
        std::vector<std::pair<std::string, int>> notes;
        std::vector<size_t> marks;
        std::unordered_map<std::string, OwnBlocks> own;  // by prefix
    };
    std::unordered_map<const rocksdb::Transaction *, RankJournal> rank_journal;
    // Per committing transaction: the block deltas put into its batch, for
    // the mirror once the commit is through.
    struct BlockDelta {
        std::string pfx;
        size_t block;
        int64_t delta;
    };
    std::unordered_map<const rocksdb::Transaction *, std::vector<BlockDelta>> rank_settled;
    // The committed kept counts read so far, by count key, kept up to date
    // by every commit (count_get reads them from here), and per committing
    // transaction the deltas its batch carries.
    std::unordered_map<std::string, int64_t> count_cache;
    std::unordered_map<const rocksdb::Transaction *, std::map<std::string, int64_t>> count_settled;
    int refs = 0;  // open environment handles; the engine stays open at 0
    // The identity of the store the engine opened, so that a home whose
    // store was removed and made again while no handle had it open gets an
    // engine of its own instead of the stale one.
    std::string identity;
    struct stat identity_file;              // the file that holds it, when opened
    std::map<std::string, int> open_count;  // catalog name -> open database handles
    uint64_t next_prefix = 1;               // the next database's key prefix
    // The transaction that runs a call made outside any transaction; reused.
    std::unique_ptr<rocksdb::Transaction> scratch;
    // The transaction that reads outside any transaction: it never writes,
    // so it stays open; each call undoes the read locks it took (undo).
    std::unique_ptr<rocksdb::Transaction> reader;
    std::vector<std::string> undo;
    // Bumped by every write and every transaction end: while it stands
    // still, an iterator made earlier still shows the current data.
    uint64_t gen = 0;
    // Live top-level transactions on this engine. Only they hold locks
    // between calls, so while there are none a read needs no lock.
    int active_txns = 0;
    // Databases (by prefix) that live top-level transactions have used, and
    // how many use each: such a database is not emptied under them, and one
    // removed meanwhile keeps its records until the last of them ends (its
    // prefix then waits in drop_later, marked in the catalog as a temporary
    // database so that a crash cannot leave the records behind).
    std::unordered_map<std::string, int> in_use;
    std::unordered_set<std::string> drop_later;
    // Where the cursors on databases whose items change places (duplicates,
    // lists) stand, by record key: a new duplicate keeps off these places,
    // and moved items take their cursors along.
    std::set<std::pair<std::string, vdb_cursor *>> positions;
    rocksdb::WriteOptions write_sync, write_nosync;
    rocksdb::ReadOptions read;
    rocksdb::TransactionOptions txn_options;
    ~Engine();
};

// Finds or opens the engine of a resolved home and counts the caller among
// its environment handles; see vdb_env_open.
int engine_acquire(const std::string &home, const vdb_env *env, uint32_t flags,
                   std::shared_ptr<Engine> *result);
// Drops the caller's reference. The engine stays open for the next open of
// its home, unless it was the last and its store has gone.
void engine_release(std::shared_ptr<Engine> *engine);
// Whether some environment handle of this process has the home open.
bool engine_in_use(const std::string &home);
// Gives out a fresh 8-byte key prefix for a new database (the counter is
// kept in the catalog); 0 or the engine's status.
int engine_new_prefix(Engine *e, std::string *result);
// Deletes every record under prefix; 0 or the engine's status.
int engine_drop_prefix(Engine *e, const std::string &prefix);
// Counts db's prefix as used by the top-level transaction root (once), and
// gives back all that root used when it ends.
void engine_use(Engine *e, vdb_txn *root, const std::string &prefix);
void engine_unuse(Engine *e, vdb_txn *root);
// The catalog name of a temporary database, removed at its close or at the
// next first open of the home.
std::string temp_key(const std::string &prefix);

// The one place where an engine status becomes the library's int code.
int status_code(const rocksdb::Status &s, bool nowait);

// The record forms: how user keys map to the keys of a column family.
// kList: a renumbering recno database, whose records are one list in
// insertion order, kept as the insertion-ordered duplicates of the empty
// key; a record's number is its place in the list (ranks), so inserts and
// deletes move no other record.
enum Form { kPlain, kDup, kRecno, kList };
// The form of a database with these settings.
Form form_of(const Settings &s);
// Whether the user's keys are record numbers (recno, queue, list).
inline bool number_keys(Form f) {
    return f == kRecno || f == kList;
}

// A change of place that cursors follow: items of a duplicates key (or of a
// list) were rewritten at new record keys (moves: old key, new key, in
// order). A cursor sees a shift when it happens if it belongs to the
// writer's transaction (or, for a write outside any, to none); a committing
// child hands its shifts to its parent's cursors, a committing top-level
// transaction to the cursors outside transactions. Others hold locks that
// the write would have conflicted with, so nothing of theirs moved.
struct Shift {
    std::vector<std::pair<std::string, std::string>> moves;
};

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
    std::unique_ptr<rocksdb::Transaction> own;  // top-level only
    rocksdb::Transaction *rtxn = nullptr;       // the root's transaction
    std::unordered_set<std::string> used;       // top-level: prefixes of databases used
    std::vector<vdb::Shift> shifts;             // what its writes moved, in order
    std::vector<vdb_cursor *> cursors;
};

struct vdb_db {
    vdb_env *env = nullptr;
    bool open = false;
    bool dead = false;
    bool rdonly = false;
    bool temp = false;
    vdb::Settings s;  // before open: what the setters gave
    vdb::Form form = vdb::kPlain;
    std::string name;  // catalog name (file, NUL, sub-database)
    rocksdb::ColumnFamilyHandle *cf = nullptr;
    std::string pfx;                      // the key prefix of its records (s.prefix)
    std::vector<vdb_cursor *> cursors;    // owned
    std::vector<vdb_cursor *> join_refs;  // join cursors with a member here
    std::string kbuf, dbuf;               // returned items without DATUM_LIB_ALLOC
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
    // is still num_gen (nothing was written since); 0: not known.
    uint32_t num = 0;
    uint64_t num_gen = 0;
    // Its entry in Engine::positions, while it has one (see cursor_place).
    std::set<std::pair<std::string, vdb_cursor *>>::iterator place;
    std::string kbuf, dbuf;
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
};

namespace vdb {

// A call's transaction: the caller's, or the engine's scratch one.
struct Op {
    Engine *e = nullptr;
    rocksdb::Transaction *t = nullptr;
    vdb_txn *txn = nullptr;  // the caller's, when there is one
    bool scratch = false;
    bool nowait = false;
    bool write = false;
    std::vector<Shift> shifts;  // applied by op_end once the call succeeded
    // A write in the caller's transaction: the size of its batch when the
    // call began, and the record locks the call's reads took, so that a
    // call that fails having written nothing gives them back without the
    // engine rebuilding its index of the transaction's writes.
    uint32_t batch_at = 0;
    std::vector<std::pair<rocksdb::ColumnFamilyHandle *, std::string>> locked;
};

// Checks txn (null, or live, without an active child, of db's engine) and
// begins the call. Returns 0 or EINVAL.
int op_begin(vdb_db *db, vdb_txn *txn, bool write, Op *op);
// Ends the call: a scratch transaction commits when status is 0 and is rolled
// back otherwise; a failed write in the caller's transaction is undone to
// where the call began. Returns status, or the commit's failure.
int op_end(Op *op, int status);

// Record keys ("ck") as the engine stores them. Every record key starts
// with its database's prefix; the prefix alone is the meta key of a recno
// database without renumbering or of a queue.
// The big-endian number in the last 4 bytes of ck (or of a meta value).
uint32_t recno_host(const rocksdb::Slice &ck);
// The record key of record number n of a recno or queue database.
std::string recno_ck(const vdb_db *db, uint32_t n);
// The record number a 4-byte host-order key datum holds: 0 with *n set, or
// EINVAL for another size or the number 0.
int recno_of_datum(const db_datum *key, uint32_t *n);
// The record key of record number n (>= 1) of a list, in op's view:
// VDB_NOTFOUND past its end.
int list_ck(Op *op, vdb_db *db, uint32_t n, std::string *ck);
// The record key of ukey in a database without duplicates.
std::string plain_ck(const vdb_db *db, const rocksdb::Slice &ukey);
// The start shared by every item of ukey in a database with duplicates.
std::string dup_prefix(const vdb_db *db, const rocksdb::Slice &ukey);
// The user's key and data of the item stored at ck with value. A list's
// records share the empty key: their numbers come from user_key_at.
std::string user_key(const vdb_db *db, const rocksdb::Slice &ck);
// The user's key of the record at ck in op's view: user_key, or for a list
// the record's number (the records below it, plus one). 0 or the engine's
// status.
int user_key_at(Op *op, vdb_db *db, const std::string &ck, std::string *ukey);
std::string user_data(const vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &value);
// Whether records are padded to re_len (queue; recno with re_len set).
bool fixed_length(const vdb_db *db);
// The largest item a partial put may make: the largest the server returns.
constexpr uint64_t kMaxRecord = 64u << 20;
// The bytes to store for data: spliced into *old for a partial datum (old
// null: an empty record), padded for fixed-length records. 0, or EINVAL
// when the result is longer than re_len or (partial, not fixed) kMaxRecord,
// refused before anything is allocated.
int shape_data(const vdb_db *db, const db_datum *data, const std::string *old, std::string *out);

// Locked read of one column-family key: 0, VDB_NOTFOUND or a lock code.
// value null: lock only.
int read_locked(Op *op, vdb_db *db, const rocksdb::Slice &ck, bool exclusive, std::string *value);
// An iterator over what op's transaction sees (its own writes included) of
// db's records, or of a column family.
std::unique_ptr<rocksdb::Iterator> iter_new(Op *op, vdb_db *db);
std::unique_ptr<rocksdb::Iterator> iter_over(Op *op, rocksdb::ColumnFamilyHandle *cf);
// Whether it stands on a record of db (not another database's, not the
// recno meta key); iter_first/iter_last place it at db's first/last key.
bool iter_valid(const vdb_db *db, rocksdb::Iterator *it);
void iter_first(const vdb_db *db, rocksdb::Iterator *it);
// The first key past every key that starts with a database prefix.
std::string prefix_end(const std::string &prefix);
void iter_last(const vdb_db *db, rocksdb::Iterator *it);
// Places it on the first key after key, or the last key before it.
void seek_after(rocksdb::Iterator *it, const rocksdb::Slice &key);
void seek_before(rocksdb::Iterator *it, const rocksdb::Slice &key);

// The highest record number ever given out (0 for none) and its update.
// 0 or the engine's status.
int high_get(Op *op, vdb_db *db, uint32_t *high);
int high_set(Op *op, vdb_db *db, uint32_t high);

// Kept counts. Every write that adds or removes an item adds the change to
// its transaction's pending count of the database; at commit the pending
// counts go into the transaction's batch as merge operands, written straight
// into it (no lock, so counting makes no two writers conflict) beside the
// items, so the counts commit, roll back and survive a crash exactly as the
// items do. Item keys are always locked exclusively by their writer, so each
// writer's own view tells whether an item is new. Whether a duplicates key as a whole appears
// or goes depends on other writers' items of that key, so it is judged when
// the writing transaction commits: commits are one at a time, and then the
// store without the transaction's writes and with them are both in view.
std::string count_key(const std::string &prefix, char which);
std::string count_encode(int64_t value);
int64_t count_decode(const rocksdb::Slice &value);
// Op's transaction added (delta +1) or removed (-1) the item at record key
// ck: its pending item count of db moves, and so do the counted blocks that
// ranks come from (rank_kept). Returns 0.
int count_item(Op *op, vdb_db *db, const std::string &ck, int delta);
// Notes that op's transaction added or removed an item under the
// duplicates key whose items start with prefix.
void dup_key_touched(Op *op, const std::string &prefix);
// Right before t commits: adds to each touched database's key count whether
// each touched key appeared or went, and writes t's pending counts into its
// batch. 0 or the engine's status.
int counts_settle(Engine *e, rocksdb::Transaction *t);
// Forgets t's touched keys and pending counts (after its commit or rollback).
void counts_forget(Engine *e, rocksdb::Transaction *t);
// After t's commit was tried (committed: it went through): the counts read
// so far and the counted blocks take what its batch carried.
void counts_commit(Engine *e, rocksdb::Transaction *t, bool committed);
// Forgets the counts read so far of the database with prefix pfx, after a
// write outside transactions changed them.
void counts_uncache(Engine *e, const std::string &pfx);
// t's save points, with its pending counts following them; a rollback also
// forgets t's queue head raises.
void save_point_set(Engine *e, rocksdb::Transaction *t);
rocksdb::Status save_point_pop(Engine *e, rocksdb::Transaction *t);
rocksdb::Status save_point_rollback(Engine *e, rocksdb::Transaction *t);
// Queue heads (Engine::queue_heads). queue_start: the number from which op's
// view of the queue has no record below (its own consumes included).
uint32_t queue_start(Op *op, const vdb_db *db);
// Record n, the first of op's view, was consumed in op's transaction.
void queue_consumed(Op *op, const vdb_db *db, uint32_t n);
// A record is put at a chosen number n: the head comes down to it if it lies
// above, and the raises waiting for commits no longer apply.
void queue_lower(Engine *e, const std::string &prefix, uint32_t n);
// At t's commit the raises of its consumes take effect; after a rollback,
// even to a save point, they are forgotten (losing a raise is always safe).
void queue_heads_commit(Engine *e, rocksdb::Transaction *t);
void queue_heads_forget(Engine *e, rocksdb::Transaction *t);

// db's committed item and key counts (a transaction's own changes to them
// are not in its batch's index, so not in its view).
int count_get(Op *op, vdb_db *db, uint64_t *items, uint64_t *keys);

// Ranks: how many records of db op's transaction sees below a record key,
// and which record has a given number below it. Databases whose record
// numbers or counts come from ranks (btree and hash, renumbering recno) keep
// counted blocks of their records beside them, so that these cost the same
// however many records there are; see vdb_rank.cc.
bool rank_kept(const vdb_db *db);
// Upgrading a store of an older format (see store_upgrade), one database at
// a time; db holds only its settings, prefix and form. recno_rekey gives the
// records their keys of today (in writes of its own, leaving keys of today
// as they are); rank_rebuild then adds db's counted blocks to batch.
int recno_rekey(Engine *e, vdb_db *db);
int rank_rebuild(Engine *e, vdb_db *db, rocksdb::WriteBatch *batch);
// *n: the committed records of the database with prefix pfx whose record
// keys lie in [from, to), from its counted blocks.
int rank_committed_between(Engine *e, const std::string &pfx, const std::string &from,
                           const std::string &to, int64_t *n);
// Keeps the counted blocks in step with count_item.
void rank_note(Op *op, vdb_db *db, const std::string &ck, int delta);
// The notes follow t's save points: a mark at each, dropped at its pop, the
// notes after it dropped too at its rollback.
void rank_mark(Engine *e, rocksdb::Transaction *t);
void rank_unmark(Engine *e, rocksdb::Transaction *t, bool rollback);
// Right before t commits: its notes become block deltas in batch. 0 or the
// engine's status.
int ranks_settle(Engine *e, rocksdb::Transaction *t, rocksdb::WriteBatch *batch);
// After t's commit (committed: it went through): the mirrors take its block
// deltas and blocks grown too large are split. (counts_forget forgets its notes.)
void ranks_commit(Engine *e, rocksdb::Transaction *t, bool committed);
// Forgets a database's mirrored blocks (its records were dropped).
void ranks_drop(Engine *e, const std::string &pfx);
// *n: the records in op's view whose record key is below ck.
int rank_below(Op *op, vdb_db *db, const rocksdb::Slice &ck, uint64_t *n);
// *ck: the record key of the record with exactly r records below it in op's
// view; VDB_NOTFOUND when there are not more than r.
int rank_find(Op *op, vdb_db *db, uint64_t r, std::string *ck);
// *n: the records in op's view (committed, and op's transaction's own).
int rank_total(Op *op, vdb_db *db, uint64_t *n);
// Places it on op's view's first or last record of db, past ranges whose
// records were all deleted without stepping over what they left behind.
void seek_first(Op *op, vdb_db *db, rocksdb::Iterator *it);
void seek_last(Op *op, vdb_db *db, rocksdb::Iterator *it);
// A step from record key ck (forward: to the next record) whose way leads
// into blocks whose records were all deleted: places it on the record the
// step reaches without stepping over what those left behind, and returns
// true. False: an ordinary step costs no more than the blocks' own history.
bool seek_past_emptied(Op *op, vdb_db *db, const std::string &ck, bool forward,
                       rocksdb::Iterator *it);

// Writes. Each takes the locks it needs and returns 0 or the failing
// status; a failure may leave partial writes that op_end then undoes.
// db put of (key, data) under flags 0/VDB_APPEND/VDB_NODUPDATA/
// VDB_NOOVERWRITE; *ck_out is the record key written (or found, for an
// existing sorted pair). VDB_KEYEXIST, EINVAL as db put answers them.
int rec_put(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
            std::string *ck_out);
// db del of a user key (4 host-order bytes for recno/queue/list) and all
// its duplicates; in a list the later records' numbers close up by
// themselves. VDB_NOTFOUND or VDB_KEYEMPTY (a hole) when there is nothing
// to delete.
int rec_del_key(Op *op, vdb_db *db, const std::string &ukey);
// Deletes the one item at ck, locked exclusively: 0, VDB_NOTFOUND when it
// is not there, or the failing status.
int rec_del_item(Op *op, vdb_db *db, const std::string &ck);
// The lock that stands for a duplicates key as a whole (prefix is its
// dup_prefix): every write that adds an item holds it shared, a
// VDB_NOOVERWRITE put exclusive, so that a key's first items of two parties
// collide even where their item keys differ. 0 or a lock code.
int dup_key_lock(Op *op, vdb_db *db, const std::string &prefix, bool exclusive);
// Adds data as a duplicate of ukey (insertion order) first (where 0), last
// (1), before (2) or after (3) the item at anchor_ck; *ck_out is its key.
// VDB_KEYEMPTY when the anchor is gone. A list's records are the
// duplicates of the empty key.
int dup_insert(Op *op, vdb_db *db, const std::string &ukey, const std::string &data, int where,
               const std::string &anchor_ck, std::string *ck_out);

// The index of insertion-ordered duplicates (btree and hash databases with
// VDB_DUP and without VDB_DUPSORT), so that finding a key's first item with
// given data is one seek however many items the key holds: one empty entry
// per item in the engine's index family, keyed by the item's dup_prefix,
// its data escaped like a key and terminated (longer data: its first 64
// bytes and a hash of it), then its sequence. Every write of such an item
// writes its entry through the same transaction, so entries commit, roll
// back and survive a crash with the items; an entry belongs to one item,
// whose key its writer holds exclusively, so it adds no lock conflict.
// Truncation and removal drop the entries with the records
// (engine_drop_prefix).
bool dup_indexed(const vdb_db *db);
// The item at ck holding data was added (delta +1) or removed (-1): its
// entry follows. 0 (at once for databases without the index) or the
// engine's status.
int index_note(Op *op, vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &data, int delta);
// *ck, *value: the first item in order under the key whose items start
// with prefix that holds exactly data, in op's view, read under a lock
// (exclusive when rmw). 0, VDB_NOTFOUND or a lock code.
int index_find(Op *op, vdb_db *db, const std::string &prefix, const std::string &data, bool rmw,
               std::string *ck, std::string *value);
// Adds the entries of every item of db (settings, prefix and form only) to
// batch, for a store upgraded from a format without the index.
int index_rebuild(Engine *e, vdb_db *db, rocksdb::WriteBatch *batch);

// Lookups shared by database and cursor gets: the record of a key (first
// duplicate), of a key/data pair, and the nth record in key order. Each
// stores the column-family key and stored value and takes the read lock.
int locate_key(Op *op, vdb_db *db, const db_datum *key, bool rmw, std::string *ck,
               std::string *value);
int locate_both(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, bool rmw,
                std::string *ck, std::string *value);
int locate_nth(Op *op, vdb_db *db, const db_datum *key, bool rmw, std::string *ck,
               std::string *value);
// Ends op with ret and, when all is well, hands the key (key_out; ukey when
// the caller knows it already) and the data (data not null) of the record at
// ck to the caller.
int deliver(vdb_db *db, Op *op, int ret, db_datum *key, db_datum *data, bool key_out,
            const std::string &ck, std::string &value, std::string *kbuf, std::string *dbuf,
            const std::string *ukey = nullptr);

// Hands returned bytes to the caller per the datum's flags; prepare both
// items first so that a failed allocation changes neither datum.
struct Out {
    db_datum *d = nullptr;
    std::string bytes;
    void *mem = nullptr;
    bool take = false;
};
// Readies bytes (cut to the datum's partial window when apply_partial) for
// d: 0, or ENOMEM when __os_malloc fails or a DATUM_USER_MEM buffer is too
// small (d->size then tells the length needed). Nothing is handed over yet.
int out_prepare(Out *o, db_datum *d, std::string bytes, bool apply_partial);
// Hands the prepared bytes over: into the caller's buffer, as the fresh
// allocation, or into handle_buf (the handle's memory).
void out_commit(Out *o, std::string *handle_buf);
// Releases a prepared allocation that is not handed over.
void out_discard(Out *o);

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
// Frees c; cursor_invalidate only marks it dead (its transaction ended).
void cursor_free(vdb_cursor *c);
void cursor_invalidate(vdb_cursor *c);
// Stands c on record key ck (positioned), keeping Engine::positions.
void cursor_place(vdb_cursor *c, std::string ck);
// The record keys under prefix where cursors stand as op's transaction sees
// them (after the shifts it made that they have yet to follow), in order,
// once each.
std::vector<std::string> cursor_places(const Op *op, const std::string &prefix);
// Moves the cursors of txn (null: those outside transactions) that s
// concerns.
void shift_cursors(Engine *e, const Shift &s, const vdb_txn *txn);
// Drops the iterators that cursors of t and its ancestors keep, before a
// rollback rebuilds the transaction's write index under them.
void txn_drop_iterators(vdb_txn *t);
// Aborts t (and its child) and frees it.
void txn_free_aborted(vdb_txn *t);
template <typename T>
void list_remove(std::vector<T *> *list, T *item) {
    for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i] == item) {
            list->erase(list->begin() + static_cast<long>(i));
            return;
        }
}

bool name_confined(const char *name);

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
