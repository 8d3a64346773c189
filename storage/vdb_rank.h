// Ranks and counted blocks: how many records lie below a record key in a
// transaction's view, and which record has a given number below it.
//
// Every database but a file's listing of sub-databases keeps counted blocks
// of its records: the records between two fences (record keys, the first
// the database's prefix itself) and how many there are, one entry per block
// in the counts family (prefix, 'b', the fence without the prefix), added
// to by merged deltas like the other kept counts. A transaction's writes
// note each item they add or remove (rank_note), in order, with a mark at
// each save point; at commit the notes become one delta per block in the
// commit's own batch, past the lock manager, so the blocks commit, roll back
// and survive a crash exactly as the records do, and no two writers conflict
// over them. Each engine mirrors the committed blocks of the databases in
// use with a Fenwick tree over their counts (vdb_blocks.cc), so the records
// below any block are a sum of O(log blocks) terms and a rank walks at most
// one block (vdb_rank.cc).
#ifndef VDB_STORAGE_VDB_RANK_H
#define VDB_STORAGE_VDB_RANK_H

#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rocksdb/iterator.h>
#include <rocksdb/slice.h>
#include <rocksdb/write_batch.h>

#include "vdb.h"

namespace vdb {

struct Engine;
struct Op;
struct TxnState;

// A block of more records than this is cut, into blocks of kPiece records
// (so are the blocks of an upgraded store).
constexpr int64_t kSplitAbove = 128;
constexpr int64_t kPiece = 64;

// The mirror of one database's committed blocks: fences without the prefix,
// the first empty; each block's records; a Fenwick tree over the counts.
struct RankBlocks {
    std::vector<std::string> fences;
    std::vector<int64_t> counts;
    std::vector<int64_t> tree;
    size_t empty = 0;      // blocks without records
    uint64_t version = 0;  // changes whenever fences come or go
};

// A transaction's notes on one database summed per block (by index, for the
// blocks' version) and per key, brought up to date as notes come.
struct OwnBlocks {
    uint64_t version = 0;
    size_t done = 0;  // notes summed so far
    std::map<size_t, int64_t> by_block;
    std::map<std::string, int64_t> by_key;         // record key -> net, none 0
    bool listed = false;                           // list and sum follow by_block
    std::vector<std::pair<size_t, int64_t>> list;  // the blocks with a net, in order
    std::vector<int64_t> sum;                      // running sums of list, from 0
};

// A transaction's notes: the items its writes added (+1) or removed (-1), in
// order, and their sums per database (by prefix).
struct RankNotes {
    std::vector<std::pair<std::string, int>> notes;
    std::unordered_map<std::string, OwnBlocks> own;
};

// A committing transaction's change to one block.
struct BlockDelta {
    std::string pfx;
    size_t block;
    int64_t delta;
};

// ---- The committed blocks (vdb_blocks.cc) ----

// Whether db keeps counted blocks (every database but a listing of
// sub-databases, which is written with the catalog and walked).
bool rank_kept(const vdb_db *db);
// Op's transaction added (delta +1) or removed (-1) the item at record key ck.
void rank_note(Op *op, const std::string &ck, int delta);
// Right ahead of tx's commit: its notes become block deltas in its batch
// (*deltas: the same, for ranks_commit). 0 or the engine's status.
int ranks_settle(Engine *e, TxnState *tx, std::vector<BlockDelta> *deltas);
// After the commit that carried deltas: the mirrors take them, and blocks
// grown too large are cut, emptied ones joined with their empty neighbours.
void ranks_commit(Engine *e, const std::vector<BlockDelta> &deltas);
// Forgets a database's mirrored blocks (its records dropped).
void ranks_drop(Engine *e, const std::string &pfx);
// Adds db's counted blocks of kPiece records to batch, for a store upgraded
// from a format without them (db holds only settings, prefix and form).
int rank_rebuild(Engine *e, vdb_db *db, rocksdb::WriteBatch *batch);
// *n: the committed records of the database with prefix pfx whose record
// keys lie in [from, to), from its counted blocks. 0 or the engine's status.
int rank_committed_between(Engine *e, const std::string &pfx, const std::string &from,
                           const std::string &to, int64_t *n);

// The mirror's pieces that the ranks of a view use.
// *out: the mirror of pfx's blocks, read from the store at its first use.
int blocks_of(Engine *e, const std::string &pfx, RankBlocks **out);
// The block whose range holds record key ck.
size_t block_of(const RankBlocks &b, const std::string &pfx, const rocksdb::Slice &ck);
// The committed records in the blocks ahead of block i.
int64_t tree_below(const RankBlocks &b, size_t i);
// Block i becomes the blocks that start at its own fence and at fences (in
// order, none of them the first), holding counts (one more than fences),
// in the store and then in the mirror. 0, or the engine's status (the
// mirror is then read again at its next use).
int blocks_split(Engine *e, const std::string &pfx, RankBlocks *b, size_t i,
                 const std::vector<std::string> &fences, const std::vector<int64_t> &counts);

// ---- Ranks in a transaction's view (vdb_rank.cc) ----

// *n: the records in op's view whose record key is below ck.
int rank_below(Op *op, vdb_db *db, const rocksdb::Slice &ck, uint64_t *n);
// *ck: the record key of the record with exactly r records below it in op's
// view; VDB_NOTFOUND when there are not more than r.
int rank_find(Op *op, vdb_db *db, uint64_t r, std::string *ck);
// *n: the records in op's view (committed, and op's transaction's own).
int rank_total(Op *op, vdb_db *db, uint64_t *n);
// The record key of record number n (>= 1) of a list, in op's view:
// VDB_NOTFOUND past its end.
int list_ck(Op *op, vdb_db *db, uint32_t n, std::string *ck);
// The user's key of the record at ck in op's view: user_key, or for a list
// the record's number (the records below it, plus one). 0 or the engine's
// status.
int user_key_at(Op *op, vdb_db *db, const std::string &ck, std::string *ukey);
// Places it on op's view's first or last record of db, past ranges whose
// records have all been deleted without stepping over what they left behind.
void seek_first(Op *op, vdb_db *db, rocksdb::Iterator *it);
void seek_last(Op *op, vdb_db *db, rocksdb::Iterator *it);
// Whether db's committed counted blocks, as mirrored, hold one whose records
// have all been deleted: only then may seek_past_emptied skip anything.
bool blocks_emptied(const Engine *e, const vdb_db *db);
// A step from record key ck (forward: to the next record) whose way leads
// into blocks whose records have all been deleted: places it on the record the
// step reaches without stepping over what those left behind, and returns
// true. False: an ordinary step costs no more than the blocks' own history.
bool seek_past_emptied(Op *op, vdb_db *db, const std::string &ck, bool forward,
                       rocksdb::Iterator *it);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_RANK_H
