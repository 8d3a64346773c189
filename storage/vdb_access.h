// Lookups shared by database and cursor gets: the record of a key (first
// duplicate), of a key/data pair, and the nth record in key order. Each
// stores the record key and stored value and takes the read lock (exclusive
// when rmw).
#ifndef VDB_STORAGE_VDB_ACCESS_H
#define VDB_STORAGE_VDB_ACCESS_H

#include <string>

#include "vdb.h"

namespace vdb {

struct Op;

// 0, VDB_NOTFOUND, VDB_KEYEMPTY (a recno hole), EINVAL for a bad key, or a
// lock code.
int locate_key(Op *op, vdb_db *db, const db_datum *key, bool rmw, std::string *ck,
               std::string *value);
int locate_both(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, bool rmw,
                std::string *ck, std::string *value);
// The record with number *key in key order (btree with record numbers).
int locate_nth(Op *op, vdb_db *db, const db_datum *key, bool rmw, std::string *ck,
               std::string *value);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_ACCESS_H
