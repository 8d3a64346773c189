// Ranks: the number of records below a record key in a transaction's view,
// and the record with a given number below it.
#include "vdb_internal.h"

namespace vdb {

bool rank_kept(const vdb_db *db) {
    return db->form != kRecno;
}

void rank_note(Op *, vdb_db *, const std::string &, int) {}

int rank_rebuild(Engine *, vdb_db *, rocksdb::WriteBatch *) {
    return 0;
}

int rank_below(Op *op, vdb_db *db, const rocksdb::Slice &ck, uint64_t *n) {
    *n = 0;
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (iter_first(db, it.get()); iter_valid(db, it.get()) && it->key().compare(ck) < 0;
         it->Next())
        ++*n;
    return status_code(it->status(), op->nowait);
}

int rank_find(Op *op, vdb_db *db, uint64_t r, std::string *ck) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (iter_first(db, it.get()); iter_valid(db, it.get()) && r > 0; it->Next()) --r;
    if (!iter_valid(db, it.get()))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    *ck = it->key().ToString();
    return 0;
}

int rank_total(Op *op, vdb_db *db, uint64_t *n) {
    uint64_t items = 0, keys = 0;
    int ret = count_get(op, db, &items, &keys);
    if (ret != 0) return ret;
    int64_t own = 0;
    auto pending = op->e->pending_counts.find(op->t);
    if (pending != op->e->pending_counts.end()) {
        auto mine = pending->second.now.find(count_key(db->pfx, 'n'));
        if (mine != pending->second.now.end()) own = mine->second;
    }
    *n = static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(items) + own, 0));
    return 0;
}

void seek_first(Op *, vdb_db *db, rocksdb::Iterator *it) {
    iter_first(db, it);
}

void seek_last(Op *, vdb_db *db, rocksdb::Iterator *it) {
    iter_last(db, it);
}

}  // namespace vdb
