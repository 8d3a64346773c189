// The record-level writes that database and cursor calls share: puts of
// each record form and deletes of a key or of one item. Each takes the
// locks it needs and keeps the counts, the counted blocks and the index in
// step with the items it writes.
#include "vdb_write.h"

#include <errno.h>
#include <string.h>

#include "vdb_internal.h"

namespace vdb {
namespace {

// What Engine::known holds at most: keys of up to kKnownKeyMax bytes, up to
// kKnownMax of them (some 2 MiB).
constexpr size_t kKnownKeyMax = 64;
constexpr size_t kKnownMax = 1u << 14;

// What op's own writes say of the item at ck.
enum class Batch { kNothing, kPut, kDeleted, kUnsure };

Batch batch_says(Op *op, vdb_db *db, const std::string &ck) {
    rocksdb::WriteBatchWithIndex *batch = op->t->GetWriteBatch();
    if (batch->GetWriteBatch()->Count() == 0) return Batch::kNothing;
    // A transaction's index keeps one entry per key, its last write.
    std::unique_ptr<rocksdb::WBWIIterator> it(batch->NewIterator(db->cf));
    it->Seek(ck);
    if (!it->Valid() || it->Entry().key != rocksdb::Slice(ck)) return Batch::kNothing;
    switch (it->Entry().type) {
        case rocksdb::kPutRecord:
            return Batch::kPut;
        case rocksdb::kDeleteRecord:
        case rocksdb::kSingleDeleteRecord:
            return Batch::kDeleted;
        default:
            return Batch::kUnsure;
    }
}

void known_learn(Engine *e, const std::string &ck, bool present) {
    if (e->known.size() >= kKnownMax) e->known.clear();
    e->known[ck] = present;
}

// Locks the item at ck exclusively and tells whether op's view holds it.
// With want_old it is read into *old; otherwise it is read only when
// neither op's own writes nor, where those say nothing, Engine::known can
// tell. 0, or a lock code. A file's listing of sub-databases is written
// past the transactions and keeps no notes: Engine::known never serves it.
int present_locked(Op *op, vdb_db *db, const std::string &ck, bool want_old, std::string *old,
                   bool *present) {
    bool usable = rank_kept(db) && ck.size() <= kKnownKeyMax;
    Batch said = usable ? batch_says(op, db, ck) : Batch::kUnsure;
    bool told = said == Batch::kPut || said == Batch::kDeleted, here = said == Batch::kPut;
    if (said == Batch::kNothing) {
        auto found = op->e->known.find(ck);
        told = found != op->e->known.end();
        here = told && found->second;
    }
    if (told && !want_old) {
        int ret = read_locked(op, db, ck, true, nullptr);
        if (ret == 0) *present = here;
        return ret;
    }
    int ret = read_locked(op, db, ck, true, old);
    if (ret != 0 && ret != VDB_NOTFOUND) return ret;
    *present = ret == 0;
    // With nothing of op's own at ck, the read saw the committed data.
    if (said == Batch::kNothing) known_learn(op->e, ck, *present);
    return 0;
}

}  // namespace

void known_commit(Engine *e, const TxnState *tx) {
    if (e->known.empty()) return;
    for (const auto &note : tx->notes.notes) {
        auto found = e->known.find(note.first);
        if (found != e->known.end()) found->second = note.second > 0;
    }
}

void known_forget(Engine *e) {
    if (!e->known.empty()) e->known.clear();
}

int rec_del_item(Op *op, vdb_db *db, const std::string &ck) {
    std::string v;
    int ret = read_locked(op, db, ck, true, &v);
    if (ret == 0) ret = status_code(op->t->Delete(db->cf, ck), op->nowait);
    if (ret == 0) ret = index_note(op, db, ck, v, -1);
    return ret != 0 ? ret : count_item(op, db, ck, -1);
}

int rec_del_key(Op *op, vdb_db *db, const std::string &ukey) {
    if (db->form == kPlain) return rec_del_item(op, db, plain_ck(db, ukey));
    if (db->form == kDup) {
        std::vector<std::string> cks, values;
        std::string prefix = dup_prefix(db, ukey);
        bool indexed = dup_indexed(db);
        int ret = dup_items(op, db, prefix, &cks, indexed ? &values : nullptr);
        if (ret == 0 && cks.empty()) ret = VDB_NOTFOUND;
        for (size_t i = 0; ret == 0 && i < cks.size(); ++i) {
            ret = status_code(op->t->Delete(db->cf, cks[i]), op->nowait);
            if (ret == 0 && indexed) ret = index_note(op, db, cks[i], values[i], -1);
            if (ret == 0) ret = count_item(op, db, cks[i], -1);
        }
        if (ret == 0) dup_key_touched(op, prefix);
        return ret;
    }
    uint32_t n = 0, high = 0;
    memcpy(&n, ukey.data(), sizeof n);
    if (db->form == kList) {
        std::string ck;
        int ret = list_ck(op, db, n, &ck);
        return ret != 0 ? ret : rec_del_item(op, db, ck);
    }
    int ret = rec_del_item(op, db, recno_ck(db, n));
    if (ret != VDB_NOTFOUND) return ret;
    if ((ret = high_get(op, db, &high)) != 0) return ret;
    return n <= high ? VDB_KEYEMPTY : VDB_NOTFOUND;
}

namespace {

int put_recno(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
              std::string *ck_out) {
    uint32_t high = 0, n = 0;
    int ret = high_get(op, db, &high);
    if (ret != 0) return ret;
    if (flags == VDB_APPEND) {
        if (high == UINT32_MAX) return EINVAL;
        n = high + 1;
    } else if ((ret = recno_of_datum(key, &n)) != 0) {
        return ret;
    }
    *ck_out = recno_ck(db, n);
    std::string old, shaped;
    ret = read_locked(op, db, *ck_out, true, &old);
    if (ret == 0 && flags == VDB_NOOVERWRITE) return VDB_KEYEXIST;
    if (ret != 0 && ret != VDB_NOTFOUND) return ret;
    bool added = ret == VDB_NOTFOUND;
    // An append lands past every number given out, so past every head; a
    // put at a chosen number may land below the head or below where a live
    // transaction's consumes would move it.
    if (db->s.type == VDB_QUEUE && flags != VDB_APPEND) queue_lower(op->e, db->pfx, n);
    ret = shape_data(db, data, added ? nullptr : &old, &shaped);
    if (ret != 0) return ret;
    ret = status_code(op->t->Put(db->cf, *ck_out, shaped), op->nowait);
    if (ret == 0 && added) ret = count_item(op, db, *ck_out, 1);
    if (ret == 0 && n > high) ret = high_set(op, db, n);
    return ret;
}

// A put at record n of a list replaces it; at the end + 1 (or VDB_APPEND)
// it appends; further on there is no place for it: lists have no holes.
int put_list(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
             std::string *ck_out) {
    uint32_t n = 0;
    std::string old, shaped;
    int ret = 0;
    if (flags != VDB_APPEND) {
        if ((ret = recno_of_datum(key, &n)) != 0) return ret;
        ret = list_ck(op, db, n, ck_out);
        if (ret == 0) ret = read_locked(op, db, *ck_out, true, &old);
        if (ret == 0 && flags == VDB_NOOVERWRITE) return VDB_KEYEXIST;
        if (ret == 0) ret = shape_data(db, data, &old, &shaped);
        if (ret == 0) return status_code(op->t->Put(db->cf, *ck_out, shaped), op->nowait);
        if (ret != VDB_NOTFOUND) return ret;
    }
    uint64_t total = 0;
    if ((ret = rank_total(op, db, &total)) != 0) return ret;
    if (flags == VDB_APPEND ? total >= UINT32_MAX : n != total + 1) return EINVAL;
    if ((ret = shape_data(db, data, nullptr, &shaped)) != 0) return ret;
    // Held shared, like every add of a duplicate: a respacing of the list
    // holds it exclusively, or an append would land by the old spacing.
    if ((ret = dup_key_lock(op, db, dup_prefix(db, rocksdb::Slice()), false)) != 0) return ret;
    return dup_insert(op, db, std::string(), shaped, 1, std::string(), ck_out);
}

int put_dup(Op *op, vdb_db *db, const std::string &ukey, const db_datum *data, uint32_t flags,
            std::string *ck_out) {
    if ((data->flags & DATUM_PARTIAL) != 0) return EINVAL;
    std::string prefix = dup_prefix(db, ukey);
    int ret = dup_key_lock(op, db, prefix, flags == VDB_NOOVERWRITE);
    if (ret != 0) return ret;
    if (flags == VDB_NOOVERWRITE) {
        std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
        it->Seek(prefix);
        if (it->Valid() && starts_with(it->key(), prefix)) return VDB_KEYEXIST;
    }
    std::string bytes;
    shape_data(db, data, nullptr, &bytes);
    if ((db->s.flags & VDB_DUPSORT) == 0) return dup_insert(op, db, ukey, bytes, 1, "", ck_out);
    *ck_out = prefix + bytes;
    std::string v;
    ret = read_locked(op, db, *ck_out, true, &v);
    if (ret == 0) return flags == VDB_NODUPDATA ? VDB_KEYEXIST : 0;
    if (ret != VDB_NOTFOUND) return ret;
    ret = status_code(op->t->Put(db->cf, *ck_out, rocksdb::Slice()), op->nowait);
    if (ret == 0) dup_key_touched(op, prefix);
    return ret != 0 ? ret : count_item(op, db, *ck_out, 1);
}

}  // namespace

int rec_put(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
            std::string *ck_out) {
    if (flags == VDB_NODUPDATA && (db->s.flags & VDB_DUPSORT) == 0) return EINVAL;
    if (number_keys(db->form)) {
        if (flags == VDB_NODUPDATA) return EINVAL;
        if (db->form == kList) return put_list(op, db, key, data, flags, ck_out);
        return put_recno(op, db, key, data, flags, ck_out);
    }
    if (flags == VDB_APPEND) return EINVAL;
    if (key == nullptr || (key->data == nullptr && key->size != 0)) return EINVAL;
    rocksdb::Slice ukey(static_cast<const char *>(key->data), key->data ? key->size : 0);
    if (db->form == kDup) return put_dup(op, db, ukey.ToString(), data, flags, ck_out);
    *ck_out = plain_ck(db, ukey);
    std::string old, shaped;
    bool partial = (data->flags & DATUM_PARTIAL) != 0;
    // The put locks the key exclusively in any case; whether the item is
    // there (read under that lock, unless known) tells whether it is new,
    // for the count.
    bool present = false;
    int ret = present_locked(op, db, *ck_out, partial, &old, &present);
    if (ret != 0) return ret;
    if (present && flags == VDB_NOOVERWRITE) return VDB_KEYEXIST;
    bool added = !present;
    if (added) old.clear();
    rocksdb::Slice v(static_cast<const char *>(data->data), data->data ? data->size : 0);
    if (partial) {
        if ((ret = shape_data(db, data, &old, &shaped)) != 0) return ret;
        v = shaped;
    }
    // The read above locked the key exclusively and tracked it: the put
    // need not look it up among the transaction's locks again.
    ret = status_code(op->t->Put(db->cf, *ck_out, v, true), op->nowait);
    return ret != 0 || !added ? ret : count_item(op, db, *ck_out, 1);
}

int rec_put_replacing(vdb_db *db, const db_datum *key, const db_datum *data) {
    if (db->form != kPlain || (data->flags & DATUM_PARTIAL) != 0) return EAGAIN;
    if (key->data == nullptr && key->size != 0) return EAGAIN;
    Engine *e = db->env->engine.get();
    if (e->active_txns != 0 || engine_failed(e)) return EAGAIN;
    // The record key and the batch are the handle's and the engine's own,
    // reused, so that the put allocates nothing of its own.
    std::string &ck = db->scratch_ck;
    ck.assign(db->pfx);
    ck.append(static_cast<const char *>(key->data), key->data != nullptr ? key->size : 0);
    // With no live transaction the committed data is every view.
    bool usable = rank_kept(db) && ck.size() <= kKnownKeyMax;
    auto found = usable ? e->known.find(ck) : e->known.end();
    rocksdb::Status s;
    if (found == e->known.end()) {
        rocksdb::PinnableSlice old;
        s = e->db->Get(e->read, db->cf, ck, &old);
        if (!s.ok() && !s.IsNotFound()) return status_code(s, false);
        if (usable) known_learn(e, ck, s.ok());
        if (s.IsNotFound()) return EAGAIN;
    } else if (!found->second) {
        return EAGAIN;
    }
    // Iterators made before it no longer show the current data.
    ++e->gen;
    rocksdb::WriteBatch &batch = e->put_batch;
    batch.Clear();
    s = batch.Put(db->cf, ck,
                  rocksdb::Slice(static_cast<const char *>(data->data),
                                 data->data != nullptr ? data->size : 0));
    if (s.ok()) s = engine_write_same_items(e, e->db->GetRootDB(), e->write_nosync, &batch);
    if (s.IsIOError()) sync_fail(e->syncs, s, false);
    if (!s.ok()) return status_code(s, false);
    return engine_log_written(e);
}

}  // namespace vdb
