// What a call sees: reads under its transaction's locks and iterators over
// its transaction's view (its own writes included), with the helpers that
// place an iterator at a database's ends or beside a key, and the highest
// record number of a recno or queue database (its meta key).
#ifndef VDB_STORAGE_VDB_VIEW_H
#define VDB_STORAGE_VDB_VIEW_H

#include <stdint.h>

#include <memory>
#include <string>

#include <rocksdb/iterator.h>
#include <rocksdb/slice.h>

#include "vdb.h"

namespace rocksdb {
class ColumnFamilyHandle;
}

namespace vdb {

struct Op;

// Locked read of one record key: 0, VDB_NOTFOUND or a lock code. value
// null: lock only. Exclusive for a write or VDB_RMW, shared otherwise.
int read_locked(Op *op, vdb_db *db, const rocksdb::Slice &ck, bool exclusive, std::string *value);
// An iterator over what op's transaction sees of db's records, or of a
// column family.
std::unique_ptr<rocksdb::Iterator> iter_new(Op *op, vdb_db *db);
std::unique_ptr<rocksdb::Iterator> iter_over(Op *op, rocksdb::ColumnFamilyHandle *cf);
// Whether it stands on a record of db (not another database's, not the
// recno meta key); iter_first/iter_last place it at db's first/last key.
bool iter_valid(const vdb_db *db, rocksdb::Iterator *it);
void iter_first(const vdb_db *db, rocksdb::Iterator *it);
void iter_last(const vdb_db *db, rocksdb::Iterator *it);
// Places it on the first key after key, or the last key ahead of it.
void seek_after(rocksdb::Iterator *it, const rocksdb::Slice &key);
void seek_before(rocksdb::Iterator *it, const rocksdb::Slice &key);

// The highest record number ever given out (0 for none) and its update.
// 0 or the engine's status.
int high_get(Op *op, vdb_db *db, uint32_t *high);
int high_set(Op *op, vdb_db *db, uint32_t high);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_VIEW_H
