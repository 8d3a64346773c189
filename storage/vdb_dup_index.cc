// The index of insertion-ordered duplicates by their data (see vdb_dup.h).
// Escaping keeps the entries of longer data that starts with the same bytes
// behind every entry of the shorter, so a lookup is one seek to the first
// entry with both the key and the data, the first such item in order.
#include "vdb_dup.h"

#include "vdb_internal.h"

namespace vdb {

bool dup_indexed(const vdb_db *db) {
    bool keyed = db->s.type == VDB_BTREE || db->s.type == VDB_HASH;
    return keyed && db->form == kDup && (db->s.flags & VDB_DUPSORT) == 0;
}

namespace {

// Data up to this long is held whole in its index entries; longer data by
// its first bytes and a hash, so that no entry grows with its item.
const size_t kIndexWhole = 64;

// A 64-bit hash of data, the same in every build (written to disk):
// FNV-1a, then a final mix so that every bit depends on every byte.
uint64_t data_hash(const rocksdb::Slice &data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < data.size(); ++i)
        h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// Where the index entries of a key's items holding data start: the data
// escaped and terminated by 00 01, or for longer data its first bytes
// escaped, 00 02 and its hash. Neither form of one data begins another's.
std::string index_start(const std::string &prefix, const rocksdb::Slice &data) {
    std::string out = prefix;
    if (data.size() <= kIndexWhole) {
        escape_append(&out, data);
        return out;
    }
    escape_append(&out, rocksdb::Slice(data.data(), kIndexWhole));
    out.back() = '\2';
    out.append(seq_bytes(data_hash(data)));
    return out;
}

// The index entry of the item at ck (its key's prefix, then a sequence).
std::string index_entry(const rocksdb::Slice &ck, const rocksdb::Slice &data) {
    std::string out = index_start(std::string(ck.data(), ck.size() - 8), data);
    out.append(ck.data() + ck.size() - 8, 8);
    return out;
}

}  // namespace

int index_note(Op *op, vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &data,
               int delta) {
    if (!dup_indexed(db)) return 0;
    std::string entry = index_entry(ck, data);
    rocksdb::Status s = delta > 0 ? op->t->Put(op->e->index, entry, rocksdb::Slice())
                                  : op->t->Delete(op->e->index, entry);
    return status_code(s, op->nowait);
}

int index_find(Op *op, vdb_db *db, const std::string &prefix, const std::string &data, bool rmw,
               std::string *ck, std::string *value) {
    std::string start = index_start(prefix, data);
    std::unique_ptr<rocksdb::Iterator> it = iter_over(op, op->e->index);
    // Entries of longer data go on past start with 00 ff or a byte above
    // 00, so only entries of this data have start followed by a sequence.
    // Long data shares its entries' start with data of the same first bytes
    // and hash, which the item read then tells apart.
    for (it->Seek(start);
         it->Valid() && starts_with(it->key(), start) && it->key().size() == start.size() + 8;
         it->Next()) {
        *ck = prefix;
        ck->append(it->key().data() + start.size(), 8);
        int ret = read_locked(op, db, *ck, rmw, value);
        if (ret != 0 || *value == data) return ret;
    }
    return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
}

int index_rebuild(Engine *e, vdb_db *db, rocksdb::WriteBatch *batch) {
    if (!dup_indexed(db)) return 0;
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (iter_first(db, it.get()); iter_valid(db, it.get()); it->Next()) {
        rocksdb::Status s = batch->Put(e->index, index_entry(it->key(), it->value()), "");
        if (!s.ok()) return status_code(s, false);
    }
    return status_code(it->status(), false);
}

}  // namespace vdb
