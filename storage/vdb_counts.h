// Kept counts and queue heads.
//
// Each database's item count (and, with duplicates, key count) lives in the
// counts family under its prefix and 'n' or 'k', an 8-byte little-endian
// signed value that writers add to with merged deltas. Every write that adds
// or removes an item adds the change to its transaction's pending count of
// the database; at commit the pending counts go into the transaction's
// batch as merge operands, written straight into it (no lock, so counting
// makes no two writers conflict) beside the items, so the counts commit,
// roll back and survive a crash exactly as the items do. Item keys are
// always locked exclusively by their writer, so each writer's own view tells
// whether an item is new. Whether a duplicates key as a whole appears or
// goes depends on other writers' items of that key, so it is judged when the
// writing transaction commits: commits are one at a time, and then the store
// without the transaction's writes and with them are both in view.
//
// A queue's head is the number below which no record of it lies in any
// view, kept per engine so that a consume seeks there instead of stepping
// over the tombstones of everything consumed.
#ifndef VDB_STORAGE_VDB_COUNTS_H
#define VDB_STORAGE_VDB_COUNTS_H

#include <stdint.h>

#include <string>

#include <rocksdb/slice.h>

#include "vdb.h"

namespace vdb {

struct Engine;
struct Op;
struct Txn;

// A queue's head in one engine. version changes whenever first is lowered
// (a put below it, a truncation), which voids the raises still waiting for
// their transactions' commits.
struct QueueHead {
    uint32_t first = 1;
    uint64_t version = 0;
};

// The key of a database's count ('n' items, 'k' keys; 'b' and a fence for a
// counted block, vdb_rank.h) and the codec of a count's value.
std::string count_key(const std::string &prefix, char which);
std::string count_encode(int64_t value);
int64_t count_decode(const rocksdb::Slice &value);

// Op's transaction added (delta +1) or removed (-1) the item at record key
// ck: its pending item count of db moves, and so do the counted blocks that
// ranks come from (rank_note). Returns 0.
int count_item(Op *op, vdb_db *db, const std::string &ck, int delta);
// Notes that op's transaction added or removed an item under the
// duplicates key whose items start with prefix.
void dup_key_touched(Op *op, const std::string &prefix);
// Right ahead of tx's commit: adds to each touched database's key count whether
// each touched key appeared or went, and writes tx's pending counts into its
// batch. 0 or the engine's status.
int counts_settle(Engine *e, Txn *tx);
// After tx committed: the counts read so far take what its batch carried.
void counts_commit(Engine *e, const Txn *tx);
// Forgets the counts read so far of the database with prefix pfx, after a
// write outside transactions changed them.
void counts_uncache(Engine *e, const std::string &pfx);
// db's committed item and key counts (a transaction's own changes to them
// are not in its batch's index, so not in its view). 0 or the engine's
// status.
int count_get(Op *op, vdb_db *db, uint64_t *items, uint64_t *keys);

// The number from which op's view of the queue db has no record below (its
// own consumes included).
uint32_t queue_start(Op *op, const vdb_db *db);
// Record n, the first of op's view, has been consumed in op's transaction.
void queue_consumed(Op *op, const vdb_db *db, uint32_t n);
// A record is put at a chosen number n: the head comes down to it if it lies
// above, and the raises waiting for commits are void.
void queue_lower(Engine *e, const std::string &prefix, uint32_t n);
// The head of an emptied queue: 1, voiding every raise still waiting.
void queue_reset(Engine *e, const std::string &prefix);
// At tx's commit the raises of its consumes take effect. A rollback, even to
// a save point, forgets them (losing a raise is always safe).
void queue_heads_commit(Engine *e, const Txn *tx);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_COUNTS_H
