// Upgrades of stores of older formats, at their first open. Format 1 kept
// no counts, format 2 no counted blocks and no index of unsorted
// duplicates, and kept renumbering recno records under their numbers;
// format 3 kept counted blocks only for btree and duplicates databases.
#include "vdb_upgrade.h"

#include "vdb_internal.h"

namespace vdb {
namespace {

// Records rekeyed per synced batch of an upgrade, and the bytes past which
// a batch is written sooner (records may be up to 64 MiB each).
const uint32_t kRekeyBatch = 10000;
const size_t kRekeyBytes = 64u << 20;
// The spacing of rekeyed records: room for every number a record can have.
const uint64_t kRekeyGap = (UINT64_MAX - kSeqBase) / (uint64_t{UINT32_MAX} + 1);

// The sequence of the last item already in the list (list: its items'
// start), or kSeqBase - kRekeyGap when there is none. Old record keys
// (4-byte numbers) may lie among the items, but never have their length.
int list_last_seq(Engine *e, const std::string &list, uint64_t *seq) {
    *seq = kSeqBase - kRekeyGap;
    std::string end = list;
    end.back() = '\2';
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (it->SeekForPrev(end); it->Valid() && starts_with(it->key(), list); it->Prev()) {
        if (it->key().size() != list.size() + 8) continue;
        *seq = seq_of(it->key());
        break;
    }
    return status_code(it->status(), false);
}

// Formats 1 and 2 kept a renumbering database's records under their
// numbers, with the highest number under the prefix alone. They become the
// list's items in number order, a synced batch at a time, each batch
// deleting the old keys it rewrote: after a crash the rewritten records are
// the list's first items, and the rest carry on after them.
int recno_rekey(Engine *e, vdb_db *db) {
    if (db->form != kList) return 0;
    std::string list = dup_prefix(db, rocksdb::Slice());
    uint64_t seq = 0;
    int ret = list_last_seq(e, list, &seq);
    if (ret != 0) return ret;
    rocksdb::WriteBatch batch;
    // The iterator shows the store as the batches found it.
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (it->Seek(db->pfx); it->Valid() && starts_with(it->key(), db->pfx); it->Next()) {
        if (it->key().size() != db->pfx.size() + 4) continue;
        seq += kRekeyGap;
        batch.Put(e->records, list + seq_bytes(seq), it->value());
        batch.Delete(e->records, it->key());
        // Two entries per record: the new key and the old one's delete.
        if (batch.Count() < 2 * kRekeyBatch && batch.GetDataSize() < kRekeyBytes) continue;
        if ((ret = status_code(e->db->Write(e->write_sync, &batch), false)) != 0) return ret;
        batch.Clear();
    }
    if (!it->status().ok()) return status_code(it->status(), false);
    batch.Delete(e->records, db->pfx);
    return status_code(e->db->Write(e->write_sync, &batch), false);
}

}  // namespace

// First each renumbering database's records take their list keys
// (recno_rekey, which leaves list keys as they are, so that a crash part way
// only leaves it less to do); then every database is walked once and what
// is kept beside its records goes, with the new format, into one synced
// batch.
int store_upgrade(Engine *e) {
    std::vector<vdb_db> dbs;
    std::unique_ptr<rocksdb::Iterator> cat(e->db->NewIterator(e->read, e->catalog));
    for (cat->Seek("d"); cat->Valid() && cat->key().starts_with("d"); cat->Next()) {
        vdb_db db;  // only what the record forms read
        if (!settings_decode(cat->value().ToString(), &db.s)) continue;
        db.pfx = db.s.prefix;
        db.form = form_of(db.s);
        dbs.push_back(std::move(db));
    }
    if (!cat->status().ok()) return status_code(cat->status(), false);
    for (vdb_db &db : dbs) {
        int ret = recno_rekey(e, &db);
        if (ret != 0) return ret;
    }
    rocksdb::WriteBatch batch;
    for (vdb_db &db : dbs) {
        int64_t items = 0, keys = 0;
        std::string last;
        std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
        for (iter_first(&db, it.get()); iter_valid(&db, it.get()); it->Next()) {
            std::string ukey = db.form == kDup ? user_key(&db, it->key()) : std::string();
            if (items++ == 0 || ukey != last) ++keys;
            last.swap(ukey);
        }
        if (!it->status().ok()) return status_code(it->status(), false);
        batch.Put(e->counts, count_key(db.pfx, 'n'), count_encode(items));
        if (db.form == kDup) batch.Put(e->counts, count_key(db.pfx, 'k'), count_encode(keys));
        int ret = rank_rebuild(e, &db, &batch);
        if (ret == 0) ret = index_rebuild(e, &db, &batch);
        if (ret != 0) return ret;
    }
    batch.Put(e->catalog, kFormatKey, std::to_string(kFormatVersion));
    e->count_cache.clear();
    return status_code(e->db->Write(e->write_sync, &batch), false);
}

}  // namespace vdb
