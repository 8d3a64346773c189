// Transactions: a top-level transaction is a RocksDB Transaction with its
// TxnState; a child is a save point in its root's, so its commit pops the save
// point and its abort rolls back to it. A parent has at most one active
// child and answers nothing else while it has one. Also the per-call
// transaction (op_begin/op_end): a call outside any transaction runs in the
// engine's reused scratch TxnState, so it takes and frees locks like any other,
// and ends through the same txn_finish as a user transaction.
#include "vdb_txn.h"

#include <errno.h>

#include "vdb_counts.h"
#include "vdb_internal.h"

namespace vdb {

void save_point_set(TxnState *tx) {
    tx->t->SetSavePoint();
    tx->saves.push_back(SavePoint{tx->count_changes.size(), tx->notes.notes.size()});
}

rocksdb::Status save_point_pop(TxnState *tx) {
    if (!tx->saves.empty()) tx->saves.pop_back();
    // With no save point left no rollback can take a change back.
    if (tx->saves.empty()) tx->count_changes.clear();
    return tx->t->PopSavePoint();
}

rocksdb::Status save_point_rollback(TxnState *tx) {
    if (!tx->saves.empty()) {
        SavePoint &back = tx->saves.back();
        for (size_t i = tx->count_changes.size(); i-- > back.count_changes;)
            tx->counts[tx->count_changes[i].first] -= tx->count_changes[i].second;
        tx->count_changes.resize(back.count_changes);
        tx->notes.notes.resize(back.notes);
        tx->notes.own.clear();  // summed over notes that are gone
        tx->saves.pop_back();
    }
    tx->head_raises.clear();
    return tx->t->RollbackToSavePoint();
}

namespace {

void state_clear(TxnState *tx) {
    tx->counts.clear();
    tx->count_changes.clear();
    tx->dup_touched.clear();
    tx->head_raises.clear();
    tx->notes.notes.clear();
    tx->notes.own.clear();
    tx->saves.clear();
}

}  // namespace

int txn_finish(Engine *e, TxnState *tx, bool commit, const rocksdb::WriteOptions &wo, bool nowait) {
    int ret = 0;
    if (commit) {
        // Last into the batch: the block deltas, read off the mirrors that
        // the count settling may have loaded.
        std::vector<BlockDelta> deltas;
        ret = counts_settle(e, tx);
        if (ret == 0) ret = ranks_settle(e, tx, &deltas);
        // The commit clears the batch: the tap's copy is taken ahead of it.
        std::string tapped;
        rocksdb::WriteBatch *batch = tx->t->GetWriteBatch()->GetWriteBatch();
        if (ret == 0 && engine_tapped() && batch->Count() > 0) tapped = batch->Data();
        if (ret == 0) {
            tx->t->SetWriteOptions(wo);
            rocksdb::Status s = tx->t->Commit();
            // An engine that cannot write (its log, or its files after a
            // failed flush) fails its home, which recovers by a reopen.
            if (s.IsIOError()) sync_fail(e->syncs, s, false);
            ret = status_code(s, nowait);
        }
        if (ret == 0 && !tapped.empty()) engine_tap(e, tapped);
        if (ret == 0) {
            counts_commit(e, tx);
            known_commit(e, tx);
            ranks_commit(e, deltas);
            queue_heads_commit(e, tx);
            if (!wo.sync) ret = engine_log_written(e);
        } else {
            tx->t->Rollback();
        }
    } else {
        ret = status_code(tx->t->Rollback(), nowait);
    }
    engine_unuse(e, tx);
    state_clear(tx);
    if (tx->snap != nullptr) e->db->ReleaseSnapshot(tx->snap);
    tx->snap = nullptr;
    return ret;
}

namespace {

const uint32_t kBeginFlags = VDB_TXN_NOSYNC | VDB_TXN_NOWAIT | VDB_TXN_SYNC;
const uint32_t kCommitFlags = VDB_TXN_NOSYNC | VDB_TXN_SYNC;

void txn_close_cursors(vdb_txn *t) {
    while (!t->cursors.empty()) cursor_invalidate(t->cursors.back());
}

// Ends t (commit or abort), first resolving its active child the same way.
// A synced top-level commit hands its hold to hold when it may
// (sync_deferred). Marks t dead and detaches it; does not free it.
int txn_end(vdb_txn *t, bool commit, uint32_t flags, vdb_hold *hold) {
    int ret = 0;
    ++t->engine->gen;
    if (t->child != nullptr) {
        std::unique_ptr<vdb_txn> child(t->child);
        handle_drop(child.get());
        ret = txn_end(child.get(), commit, flags, nullptr);
    }
    txn_close_cursors(t);
    if (t->parent != nullptr) {
        txn_drop_iterators(t->parent);
        rocksdb::Status s = commit ? save_point_pop(t->rtxn) : save_point_rollback(t->rtxn);
        if (ret == 0) ret = status_code(s, false);
        t->parent->child = nullptr;
        for (Shift &shift : t->shifts) {
            if (!commit || ret != 0) break;
            shift_cursors(t->engine, shift, t->parent);
            t->parent->shifts.push_back(std::move(shift));
        }
    } else {
        uint32_t all = flags | t->flags | t->env->set_flags | (t->env->flags & VDB_TXN_NOSYNC);
        bool sync = (all & VDB_TXN_NOSYNC) == 0 || ((flags | t->flags) & VDB_TXN_SYNC) != 0;
        Engine *e = t->engine;
        // A commit on a failed engine is not made: nothing could make it
        // durable. With deferred syncs a synced commit writes its log
        // unsynced and leaves the hold that its answer waits for.
        if (commit && engine_failed(e)) {
            commit = false;
            ret = VDB_RUNRECOVERY;
        }
        bool defer = commit && sync && sync_deferred(hold);
        int ended = txn_finish(e, t->own.get(), commit,
                               sync && !defer ? e->write_sync : e->write_nosync, t->nowait);
        if (defer && ended == 0) sync_hold_give(e->syncs, hold);
        for (const Shift &shift : t->shifts)
            if (commit && ended == 0 && ret == 0) shift_cursors(e, shift, nullptr);
        if (ret == 0) ret = ended;
        // txn_finish left the state cleared: the next begin reuses it.
        if (e->spare == nullptr)
            e->spare = std::move(t->own);
        else
            t->own.reset();
        list_remove(&t->env->txns, t);
        --e->active_txns;
        e->txn_begins.erase(t->begun);
    }
    t->dead = true;
    t->parent = nullptr;
    t->rtxn = nullptr;
    return ret;
}

}  // namespace

void txn_drop_iterators(vdb_txn *t) {
    for (; t != nullptr; t = t->parent)
        for (vdb_cursor *c : t->cursors) c->it.reset();
}

void txn_free_aborted(vdb_txn *t) {
    std::unique_ptr<vdb_txn> owned(t);
    handle_drop(t);
    txn_end(t, false, 0, nullptr);
}

namespace {

// op_begin's body; check_txn: txn, when given, is yet to be found live.
int op_open(vdb_db *db, vdb_txn *txn, bool write, bool check_txn, Op *op) {
    Engine *e = db->env->engine.get();
    if (write ? engine_failed(e) : engine_unreadable(e)) return VDB_RUNRECOVERY;
    op->e = e;
    op->write = write;
    if (write) ++e->gen;
    if (txn != nullptr) {
        if ((check_txn && !live(txn)) || txn->child != nullptr || txn->engine != e) return EINVAL;
        vdb_txn *root = txn;
        while (root->parent != nullptr) root = root->parent;
        engine_use(e, root->rtxn, db->pfx);
        op->tx = txn->rtxn;
        op->t = op->tx->t.get();
        op->txn = txn;
        op->nowait = txn->nowait;
        op->scratch = false;
        if (write) {
            save_point_set(op->tx);
            op->batch_at = op->t->GetWriteBatch()->GetWriteBatch()->Count();
        }
        return 0;
    }
    op->scratch = true;
    op->nowait = false;
    if (!write) {
        if (e->reader.t == nullptr)
            e->reader.t.reset(e->db->BeginTransaction(e->write_nosync, e->txn_options));
        op->tx = &e->reader;
        op->t = e->reader.t.get();
        return 0;
    }
    rocksdb::Transaction *old = e->scratch.t.release();
    const rocksdb::TransactionOptions &options =
        e->active_txns == 0 ? e->txn_unlocked : e->txn_options;
    e->scratch.t.reset(e->db->BeginTransaction(e->write_nosync, options, old));
    op->tx = &e->scratch;
    op->t = e->scratch.t.get();
    op->scratch = true;
    op->nowait = false;
    return 0;
}

}  // namespace

int op_begin(vdb_db *db, vdb_txn *txn, bool write, Op *op) {
    if (!live(db) || !db->open) return EINVAL;
    return op_open(db, txn, write, true, op);
}

int op_start(vdb_db *db, vdb_txn *txn, bool write, Op *op) {
    return op_open(db, txn, write, false, op);
}

namespace {

// The shifts of a call that succeeded: its own transaction's cursors (or
// those outside transactions) follow them at once, the rest when it commits.
void op_shifts_done(Op *op) {
    for (Shift &s : op->shifts) {
        shift_cursors(op->e, s, op->txn);
        if (op->txn != nullptr) op->txn->shifts.push_back(std::move(s));
    }
    op->shifts.clear();
}

}  // namespace

int op_end(Op *op, int status) {
    if (status != 0) op->shifts.clear();
    if (op->scratch && !op->write) {
        for (const std::string &key : op->e->undo) op->t->UndoGetForUpdate(op->e->records, key);
        op->e->undo.clear();
        return status;
    }
    if (op->scratch) {
        int ended = txn_finish(op->e, op->tx, status == 0, op->e->write_nosync, op->nowait);
        if (status != 0 || ended != 0) return status != 0 ? status : ended;
        op_shifts_done(op);
        return 0;
    }
    if (op->write) {
        if (status == 0) {
            save_point_pop(op->tx);
            op_shifts_done(op);
        } else if (op->t->GetWriteBatch()->GetWriteBatch()->Count() == op->batch_at) {
            // Nothing written: the locks taken since the save point go
            // (a lock held ahead of the call stays), then the save point.
            for (const auto &l : op->locked) op->t->UndoGetForUpdate(l.first, l.second);
            save_point_pop(op->tx);
        } else {
            txn_drop_iterators(op->txn);
            save_point_rollback(op->tx);
        }
    }
    return status;
}

}  // namespace vdb

static int txn_begin_unguarded(vdb_env *env, vdb_txn *parent, vdb_txn **result, uint32_t flags) {
    if (!vdb::live(env) || result == nullptr || (flags & ~vdb::kBeginFlags) != 0) return EINVAL;
    if (!env->open || (env->flags & VDB_INIT_TXN) == 0) return EINVAL;
    vdb::Engine *e = env->engine.get();
    if (vdb::engine_failed(e)) return VDB_RUNRECOVERY;
    if (parent != nullptr &&
        (!vdb::live(parent) || parent->child != nullptr || parent->engine != e))
        return EINVAL;
    auto t = std::make_unique<vdb_txn>();
    t->env = env;
    t->engine = e;
    t->flags = flags;
    t->nowait = (flags & VDB_TXN_NOWAIT) != 0 || (parent != nullptr && parent->nowait);
    if (parent != nullptr) {
        t->parent = parent;
        t->rtxn = parent->rtxn;
        vdb::save_point_set(t->rtxn);
        parent->child = t.get();
        t->env = parent->env;
    } else {
        t->own = e->spare != nullptr ? std::move(e->spare) : std::make_unique<vdb::TxnState>();
        rocksdb::Transaction *old = t->own->t.release();
        t->own->t.reset(e->db->BeginTransaction(e->write_sync, e->txn_options, old));
        t->rtxn = t->own.get();
        env->txns.push_back(t.get());
        ++e->active_txns;
        t->begun = e->txn_begins.insert(e->txn_begins.end(), vdb::monotonic_ns());
    }
    *result = t.release();
    vdb::handle_add(*result);
    return 0;
}

static int txn_commit_unguarded(vdb_txn *txn, uint32_t flags, vdb_hold *hold) {
    if (!vdb::live(txn)) return EINVAL;
    std::unique_ptr<vdb_txn> owned(txn);
    vdb::handle_drop(txn);
    int ret = vdb::txn_end(txn, (flags & ~vdb::kCommitFlags) == 0, flags, hold);
    return (flags & ~vdb::kCommitFlags) != 0 ? EINVAL : ret;
}

static int txn_abort_unguarded(vdb_txn *txn) {
    if (!vdb::live(txn)) return EINVAL;
    std::unique_ptr<vdb_txn> owned(txn);
    vdb::handle_drop(txn);
    return vdb::txn_end(txn, false, 0, nullptr);
}

static int txn_read_snapshot_unguarded(vdb_txn *txn) {
    if (!vdb::live(txn)) return EINVAL;
    vdb::TxnState *tx = txn->rtxn;
    if (tx->snap != nullptr) return 0;
    tx->snap = txn->engine->db->GetSnapshot();
    tx->at = txn->engine->read;
    tx->at.snapshot = tx->snap;
    return 0;
}

// The public entry points: no exception leaves the library.
int txn_begin(vdb_env *env, vdb_txn *parent, vdb_txn **result, uint32_t flags) {
    return vdb::guarded([&] { return txn_begin_unguarded(env, parent, result, flags); });
}

int txn_commit(vdb_txn *txn, uint32_t flags) {
    return vdb::guarded([&] { return txn_commit_unguarded(txn, flags, nullptr); });
}

int txn_commit_held(vdb_txn *txn, uint32_t flags, vdb_hold *hold) {
    if (hold != nullptr) *hold = vdb_hold{nullptr, 0};
    return vdb::guarded([&] { return txn_commit_unguarded(txn, flags, hold); });
}

int txn_abort(vdb_txn *txn) {
    return vdb::guarded([&] { return txn_abort_unguarded(txn); });
}

int vdb_txn_read_snapshot(vdb_txn *txn) {
    return vdb::guarded([&] { return txn_read_snapshot_unguarded(txn); });
}
