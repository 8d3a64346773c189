// Writes. Each takes the locks it needs and returns 0 or the failing
// status; a failure may leave partial writes that op_end then undoes.
#ifndef VDB_STORAGE_VDB_WRITE_H
#define VDB_STORAGE_VDB_WRITE_H

#include <stdint.h>

#include <string>

#include "vdb.h"

namespace vdb {

struct Engine;
struct Op;
struct TxnState;

// db put of (key, data) under flags 0/VDB_APPEND/VDB_NODUPDATA/
// VDB_NOOVERWRITE; *ck_out is the record key written (or found, for an
// existing sorted pair). VDB_KEYEXIST, EINVAL as db put answers them.
int rec_put(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
            std::string *ck_out);
// A db put outside transactions (flags 0) that replaces an item of a
// database without duplicates while no transaction lives: nobody can hold a
// lock, and neither the counts nor the ranks move, so the record goes to
// the engine in a write of its own, without a call transaction. 0 or the
// failing status; EAGAIN when it is not such a put (the general path
// serves it: an add, a partial put, another form, a live transaction, a
// failed engine).
int rec_put_replacing(vdb_db *db, const db_datum *key, const db_datum *data);
// db del of a user key (4 host-order bytes for recno/queue/list) and all
// its duplicates; in a list the later records' numbers close up by
// themselves. VDB_NOTFOUND or VDB_KEYEMPTY (a hole) when there is nothing
// to delete.
int rec_del_key(Op *op, vdb_db *db, const std::string &ukey);
// Deletes the one item at ck, locked exclusively: 0, VDB_NOTFOUND when it
// is not there, or the failing status.
int rec_del_item(Op *op, vdb_db *db, const std::string &ck);

// Engine::known after tx committed: each key there whose item tx added or
// removed (its notes, in order) takes its new presence.
void known_commit(Engine *e, const TxnState *tx);
// Empties Engine::known, ahead of a write that it cannot follow.
void known_forget(Engine *e);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_WRITE_H
