// The transaction state and its one end. A top-level transaction is a
// RocksDB transaction with a TxnState beside it; a child is a save point in its
// root's, so its state is part of the root's. A call outside any
// transaction runs in the engine's scratch TxnState (writes) or its reader
// (reads). Every way a transaction ends, a user transaction's commit or
// abort and the end of a call in the scratch one, goes through txn_finish.
#ifndef VDB_STORAGE_VDB_TXN_H
#define VDB_STORAGE_VDB_TXN_H

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <rocksdb/utilities/transaction.h>

#include "vdb.h"
#include "vdb_cursor.h"
#include "vdb_rank.h"

namespace vdb {

struct Engine;

// A save point of a transaction: how many count changes and rank notes the
// state held when it was set, so that a rollback to it takes the state back
// with the writes.
struct SavePoint {
    size_t count_changes = 0;
    size_t notes = 0;
};

// Everything the library keeps for one live RocksDB transaction.
struct TxnState {
    std::unique_ptr<rocksdb::Transaction> t;
    // The count deltas of its writes so far, by count key (vdb_counts.h);
    // they go into its batch when it commits.
    std::map<std::string, int64_t> counts;
    // While a save point is open: each change made to counts since the
    // first one, in order, for a rollback to take back (a save point is set
    // at every write call, so copying counts there would cost every write
    // the size of the transaction).
    std::vector<std::pair<std::string, int64_t>> count_changes;
    // The start (dup_prefix) of every duplicates key it added items to or
    // removed items from: whether the key as a whole appeared or went is
    // judged at its commit.
    std::set<std::string> dup_touched;
    // Per queue (by prefix): the head its consumes leave behind, with the
    // version of the queue's head it is taken under.
    std::unordered_map<std::string, std::pair<uint32_t, uint64_t>> head_raises;
    // The items its writes added and removed, for the counted blocks.
    RankNotes notes;
    // Its open save points, innermost last: one per live child and one per
    // call that writes in it.
    std::vector<SavePoint> saves;
    // Top-level: the prefixes of the databases it made calls on, each
    // counted once in Engine::in_use.
    std::unordered_set<std::string> used;
    // Set by vdb_txn_read_snapshot: the view its reads see, without locks,
    // and the read options that name it; released when it ends.
    const rocksdb::Snapshot *snap = nullptr;
    rocksdb::ReadOptions at;
};

// A save point in tx, with its state following: a pop keeps what came
// since, a rollback undoes it (and forgets tx's queue head raises).
void save_point_set(TxnState *tx);
rocksdb::Status save_point_pop(TxnState *tx);
rocksdb::Status save_point_rollback(TxnState *tx);

// Ends tx, the one way every transaction ends. commit: its counts and block
// deltas go into its batch, it commits with options wo, and then the kept
// counts, the mirrored blocks and the queue heads take what it carried;
// should settling or the commit fail, it is rolled back. Otherwise it is
// rolled back. Either way the databases it used are given back and its
// state is cleared, ready for reuse. Returns 0, the failing status of the
// commit (lock codes as for nowait), or for a rollback its own status.
int txn_finish(Engine *e, TxnState *tx, bool commit, const rocksdb::WriteOptions &wo, bool nowait);

// A call's transaction: the caller's, or the engine's scratch or reader.
struct Op {
    Engine *e = nullptr;
    TxnState *tx = nullptr;
    rocksdb::Transaction *t = nullptr;  // tx->t
    vdb_txn *txn = nullptr;             // the caller's, when there is one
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

// Whether op's reads see its transaction's snapshot and take no locks: a
// call that only reads, in a transaction given a snapshot.
inline bool op_snapshot_read(const Op *op) {
    return !op->write && op->tx->snap != nullptr;
}

// Checks txn (null, or live, without an active child, of db's engine) and
// begins the call. Returns 0 or EINVAL.
int op_begin(vdb_db *db, vdb_txn *txn, bool write, Op *op);
// op_begin for a caller that has checked db (live, open) and txn (null or
// live) itself, as a cursor's call has through the cursor: a cursor dies
// with its database and its transaction.
int op_start(vdb_db *db, vdb_txn *txn, bool write, Op *op);
// Ends the call: a scratch transaction commits when status is 0 and is rolled
// back otherwise; a failed write in the caller's transaction is undone to
// where the call began. Returns status, or the commit's failure.
int op_end(Op *op, int status);

// Drops the iterators that cursors of t and its ancestors keep, ahead of a
// rollback that rebuilds the transaction's write index under them.
void txn_drop_iterators(vdb_txn *t);
// Aborts t (and its child) and frees it.
void txn_free_aborted(vdb_txn *t);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_TXN_H
