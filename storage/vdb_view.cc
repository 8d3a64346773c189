// What a call sees (see vdb_view.h). A read outside any transaction runs in
// the engine's reader, which never writes: its locks go back at the end of
// the call, and it takes none on a database that no live transaction uses.
#include "vdb_view.h"

#include "vdb_internal.h"

namespace vdb {

int read_locked(Op *op, vdb_db *db, const rocksdb::Slice &ck, bool exclusive, std::string *value) {
    // Only live transactions hold locks between calls, each on databases it
    // made calls on: a read outside transactions of any other database
    // takes none.
    if (op_snapshot_read(op)) {
        if (value == nullptr) return 0;
        return status_code(op->t->Get(op->tx->at, db->cf, ck, value), op->nowait);
    }
    bool reader = op->tx == &op->e->reader;
    if (reader && (op->e->active_txns == 0 || op->e->in_use.count(db->pfx) == 0)) {
        if (value == nullptr) return 0;
        return status_code(op->e->db->Get(op->e->read, db->cf, ck, value), op->nowait);
    }
    rocksdb::Status s = op->t->GetForUpdate(op->e->read, db->cf, ck, value, exclusive);
    // The lock is held once granted, whether or not the key exists.
    if (reader && (s.ok() || s.IsNotFound()))
        op->e->undo.emplace_back(ck.data(), ck.size());
    else if (op->write && !op->scratch && (s.ok() || s.IsNotFound()))
        op->locked.emplace_back(db->cf, ck.ToString());
    return status_code(s, op->nowait);
}

std::unique_ptr<rocksdb::Iterator> iter_over(Op *op, rocksdb::ColumnFamilyHandle *cf) {
    // The reader never writes, so the engine's own iterator shows the same.
    if (op->tx == &op->e->reader)
        return std::unique_ptr<rocksdb::Iterator>(op->e->db->NewIterator(op->e->read, cf));
    if (op_snapshot_read(op))
        return std::unique_ptr<rocksdb::Iterator>(op->t->GetIterator(op->tx->at, cf));
    return std::unique_ptr<rocksdb::Iterator>(op->t->GetIterator(op->e->read, cf));
}

std::unique_ptr<rocksdb::Iterator> iter_new(Op *op, vdb_db *db) {
    return iter_over(op, db->cf);
}

bool iter_valid(const vdb_db *db, rocksdb::Iterator *it) {
    if (!it->Valid() || !starts_with(it->key(), db->pfx)) return false;
    return db->form != kRecno || it->key().size() != db->pfx.size();
}

void iter_first(const vdb_db *db, rocksdb::Iterator *it) {
    // Nothing of a queue lies below its head in any view.
    if (db->s.type == VDB_QUEUE && db->env != nullptr && db->env->engine != nullptr) {
        auto head = db->env->engine->queue_heads.find(db->pfx);
        if (head != db->env->engine->queue_heads.end() && head->second.first > 1) {
            it->Seek(recno_ck(db, head->second.first));
            return;
        }
    }
    it->Seek(db->pfx);
    if (db->form == kRecno && it->Valid() && it->key() == db->pfx) it->Next();
}

void iter_last(const vdb_db *db, rocksdb::Iterator *it) {
    seek_before(it, prefix_end(db->pfx));
}

void seek_after(rocksdb::Iterator *it, const rocksdb::Slice &key) {
    it->Seek(key);
    if (it->Valid() && it->key() == key) it->Next();
}

void seek_before(rocksdb::Iterator *it, const rocksdb::Slice &key) {
    it->SeekForPrev(key);
    if (it->Valid() && it->key() == key) it->Prev();
}

int high_get(Op *op, vdb_db *db, uint32_t *high) {
    std::string v;
    rocksdb::Status s = op->t->Get(op->e->read, db->cf, db->pfx, &v);
    if (s.IsNotFound() || v.size() != 4) {
        *high = 0;
        return s.IsNotFound() || s.ok() ? 0 : status_code(s, op->nowait);
    }
    *high = recno_host(v);
    return status_code(s, op->nowait);
}

int high_set(Op *op, vdb_db *db, uint32_t high) {
    char b[4] = {static_cast<char>(high >> 24), static_cast<char>(high >> 16),
                 static_cast<char>(high >> 8), static_cast<char>(high)};
    return status_code(op->t->Put(db->cf, db->pfx, rocksdb::Slice(b, 4)), op->nowait);
}

}  // namespace vdb
