// Cursors: where they stand, how they follow items that change places, and
// what the join cursors (vdb_join.cc) share with plain ones.
//
// The engine keeps, by record key, where the cursors on databases whose
// items change places (duplicates, lists) stand: a new duplicate keeps off
// those places, and items moved by a respacing take their cursors along.
#ifndef VDB_STORAGE_VDB_CURSOR_H
#define VDB_STORAGE_VDB_CURSOR_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "vdb.h"

namespace vdb {

struct Engine;
struct Op;

// A change of place that cursors follow: items of a duplicates key (or of a
// list) are rewritten at new record keys (moves: old key, new key, in
// order). A cursor sees a shift when it happens if it belongs to the
// writer's transaction (or, for a write outside any, to none); a committing
// child hands its shifts to its parent's cursors, a committing top-level
// transaction to the cursors outside transactions. Others hold locks that
// the write would have conflicted with, so nothing of theirs moved.
struct Shift {
    std::vector<std::pair<std::string, std::string>> moves;
};

// Stands c on record key *ck (positioned), keeping the engine's places;
// *ck takes the key c stood on (its memory, for reuse).
void cursor_place(vdb_cursor *c, std::string *ck);
// The record keys under prefix where cursors stand as op's transaction sees
// them (after the shifts it made that they have yet to follow), in order,
// once each.
std::vector<std::string> cursor_places(const Op *op, const std::string &prefix);
// Moves the cursors of txn (null: those outside transactions) that s
// concerns.
void shift_cursors(Engine *e, const Shift &s, const vdb_txn *txn);
// Frees c; cursor_invalidate only marks it dead (its transaction ended).
void cursor_free(vdb_cursor *c);
void cursor_invalidate(vdb_cursor *c);

// Whether c is live and its database open.
bool cursor_usable(const vdb_cursor *c);
// Registers a new cursor (plain or join) with its handles.
void register_cursor(vdb_cursor *c);
// *n: the items under the key of the item at ck (which may have been
// deleted), in op's view. 0 or the failing status.
int cursor_count_items(Op *op, vdb_db *db, const std::string &ck, uint32_t *n);
// A get through a join cursor (flags 0 or VDB_JOIN_ITEM, with VDB_RMW).
int join_get(vdb_cursor *j, db_datum *key, db_datum *data, uint32_t flags);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_CURSOR_H
