// Duplicates: where a new duplicate of a key is placed, how a crowded range
// of a key's places is spaced anew, the lock that stands for a key as a
// whole, and the index of insertion-ordered duplicates by their data.
//
// Insertion-ordered items of a key are keyed by an 8-byte sequence after the
// key's escaped start (dup_prefix). A new item at an end keeps a constant
// gap from the outermost place, one beside an item takes the middle between
// it and its neighbour; where two neighbours leave no room, a window of the
// key's places around the insert is spaced anew (vdb_dup.cc). A list's
// records are the duplicates of the empty key, placed the same way.
#ifndef VDB_STORAGE_VDB_DUP_H
#define VDB_STORAGE_VDB_DUP_H

#include <string>
#include <vector>

#include <rocksdb/slice.h>
#include <rocksdb/write_batch.h>

#include "vdb.h"

namespace vdb {

struct Engine;
struct Op;

// ---- Placement and spacing (vdb_dup.cc) ----

// Adds data as a duplicate of ukey (insertion order) first (where 0), last
// (1), in front of (2) or behind (3) the item at anchor_ck; *ck_out is its key.
// VDB_KEYEMPTY when the anchor is gone, EINVAL when the key holds more
// places than sequences can, or a lock code.
int dup_insert(Op *op, vdb_db *db, const std::string &ukey, const std::string &data, int where,
               const std::string &anchor_ck, std::string *ck_out);
// The lock that stands for a duplicates key as a whole (prefix is its
// dup_prefix): every write that adds an item holds it shared, a
// VDB_NOOVERWRITE put exclusive, so that a key's first items of two parties
// collide even where their item keys differ. 0 or a lock code.
int dup_key_lock(Op *op, vdb_db *db, const std::string &prefix, bool exclusive);
// The record keys of every item under a duplicates key, in order, and their
// stored values when values is not null. 0 or the engine's status.
int dup_items(Op *op, vdb_db *db, const std::string &prefix, std::vector<std::string> *cks,
              std::vector<std::string> *values);

// ---- The index of insertion-ordered duplicates (vdb_dup_index.cc) ----
//
// Btree and hash databases with VDB_DUP and without VDB_DUPSORT index their
// items by data, so that finding a key's first item with given data is one
// seek however many items the key holds: one empty entry per item in the
// engine's index family, keyed by the item's dup_prefix, its data escaped
// like a key and terminated (longer data: its first 64 bytes and a hash of
// it), then its sequence. Every write of such an item writes its entry
// through the same transaction, so entries commit, roll back and survive a
// crash with the items; an entry belongs to one item, whose key its writer
// holds exclusively, so it adds no lock conflict. Truncation and removal
// drop the entries with the records (engine_drop_prefix).

// Whether db keeps the index.
bool dup_indexed(const vdb_db *db);
// The item at ck holding data is added (delta +1) or removed (-1): its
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

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_DUP_H
