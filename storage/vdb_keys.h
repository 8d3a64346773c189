// Record keys and forms: how a database's settings decide the form of its
// records, and how user keys and data map to the keys ("ck") and values of
// the engine's records family. Every record key starts with its database's
// 8-byte prefix; the prefix alone is the meta key of a recno database
// without renumbering or of a queue. Also the settings as the catalog keeps
// them, and the byte helpers the other components share. Pure functions:
// nothing here reads the store.
#ifndef VDB_STORAGE_VDB_KEYS_H
#define VDB_STORAGE_VDB_KEYS_H

#include <stdint.h>
#include <string.h>

#include <string>

#include <rocksdb/slice.h>

#include "vdb.h"

namespace vdb {

// One database's settings, as the catalog keeps them.
struct Settings {
    uint32_t type = VDB_UNKNOWN;
    uint32_t flags = 0;  // the set_flags word exactly as set
    uint32_t bt_maxkey = 0, bt_minkey = 2, extentsize = 0, h_ffactor = 0, h_nelem = 0;
    uint32_t lorder = 0, pagesize = 4096, re_delim = '\n', re_len = 0, re_pad = 0x20;
    uint32_t master = 0;  // 1: the listing of a file's sub-databases
    std::string prefix;   // 8 bytes at the start of every key of its records
};

// The catalog's bytes of s, and back: false when bytes are too short.
std::string settings_encode(const Settings &s);
bool settings_decode(const std::string &bytes, Settings *s);

// The record forms.
// kPlain: btree and hash without duplicates (and a file's listing of
// sub-databases): the user key after the prefix.
// kDup: with duplicates: the escaped user key, a terminator, then the data
// (sorted duplicates) or an 8-byte sequence (insertion order), so that one
// bytewise order gives keys, then each key's duplicates.
// kRecno: recno without renumbering and queue: the record number, 4 bytes
// big-endian; the prefix alone holds the highest number ever given out, so
// holes below it read as VDB_KEYEMPTY.
// kList: a renumbering recno database, whose records are one list in
// insertion order, kept as the insertion-ordered duplicates of the empty
// key; a record's number is its place in the list (ranks), so inserts and
// deletes move no other record.
enum Form { kPlain, kDup, kRecno, kList };
// The form of a database with these settings.
Form form_of(const Settings &s);
// Whether the user's keys are record numbers (recno, queue, list).
inline bool number_keys(Form f) {
    return f == kRecno || f == kList;
}

// Whether s starts with prefix.
inline bool starts_with(const rocksdb::Slice &s, const std::string &prefix) {
    return s.size() >= prefix.size() && memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}
// The first key past every key that starts with a database prefix.
std::string prefix_end(const std::string &prefix);
// Whether a database name stays inside its home: relative, without "..".
bool name_confined(const char *name);

// The sequence of a key's first insertion-ordered duplicate: the middle of
// the range, so that items go in on both sides of it.
constexpr uint64_t kSeqBase = 1ull << 62;
// The 8 big-endian bytes of a duplicate's sequence, and the sequence in the
// last 8 bytes of a record key.
std::string seq_bytes(uint64_t seq);
uint64_t seq_of(const rocksdb::Slice &ck);
// Appends bytes with each zero byte written as 00 ff, then 00 01: escaped
// strings sort as the strings do, and none continues past its terminator
// into another's (a longer one goes on with 00 ff or a byte above 00).
void escape_append(std::string *out, const rocksdb::Slice &bytes);

// The big-endian number in the last 4 bytes of ck (or of a meta value).
uint32_t recno_host(const rocksdb::Slice &ck);
// The record key of record number n of a recno or queue database.
std::string recno_ck(const vdb_db *db, uint32_t n);
// The record number a 4-byte host-order key datum holds: 0 with *n set, or
// EINVAL for another size or the number 0.
int recno_of_datum(const db_datum *key, uint32_t *n);
// The record key of ukey in a database without duplicates.
std::string plain_ck(const vdb_db *db, const rocksdb::Slice &ukey);
// The start shared by every item of ukey in a database with duplicates.
std::string dup_prefix(const vdb_db *db, const rocksdb::Slice &ukey);
// The user's key of the item stored at ck. A list's records share the empty
// key: their numbers come from user_key_at (vdb_rank.h).
std::string user_key(const vdb_db *db, const rocksdb::Slice &ck);
// The user's data of the item stored at ck with value.
std::string user_data(const vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &value);

// Whether records are padded to re_len (queue; recno with re_len set).
bool fixed_length(const vdb_db *db);
// The largest item a partial put may make: the largest the server returns.
constexpr uint64_t kMaxRecord = 64u << 20;
// The bytes to store for data: spliced into *old for a partial datum (old
// null: an empty record), padded for fixed-length records. 0, or EINVAL
// when the result is longer than re_len or (partial, not fixed) kMaxRecord,
// refused ahead of any allocation.
int shape_data(const vdb_db *db, const db_datum *data, const std::string *old, std::string *out);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_KEYS_H
