// Returned items: one rule hands the bytes a call returns to the caller's
// datum, per its flags (DATUM_USER_MEM: the caller's buffer;
// DATUM_LIB_ALLOC: a fresh allocation; neither: the handle's memory until
// its next call).
#ifndef VDB_STORAGE_VDB_OUT_H
#define VDB_STORAGE_VDB_OUT_H

#include <string>

#include <rocksdb/slice.h>

#include "vdb.h"

namespace vdb {

struct Op;

// Hands returned bytes to the caller per the datum's flags; prepare both
// items first so that a failed allocation changes neither datum.
struct Out {
    db_datum *d = nullptr;
    std::string bytes;
    void *mem = nullptr;
    bool take = false;
};
// Readies bytes (cut to the datum's partial window when apply_partial) for
// d: 0, or ENOMEM when __os_malloc fails or a DATUM_USER_MEM buffer is too
// small (d->size then tells the length needed). Nothing is handed over yet.
int out_prepare(Out *o, db_datum *d, std::string bytes, bool apply_partial);
// Hands the prepared bytes over: into the caller's buffer, as the fresh
// allocation, or into handle_buf (the handle's memory).
void out_commit(Out *o, std::string *handle_buf);
// Releases a prepared allocation that is not handed over.
void out_discard(Out *o);

// The direct way out, for the calls whose items go to the handle's memory
// or to fresh allocations only: whether d asks for one of those (flags 0 or
// DATUM_LIB_ALLOC, nothing partial).
inline bool out_direct_ok(const db_datum *d) {
    return d->flags == 0 || d->flags == DATUM_LIB_ALLOC;
}
// For an out_direct_ok datum: *mem is a fresh allocation holding bytes when
// d asks for one, else null. 0, or ENOMEM (*mem null).
int out_direct_alloc(const db_datum *d, const rocksdb::Slice &bytes, void **mem);

// Ends op with ret and, when all is well, hands the key (key_out; ukey when
// the caller knows it already) and the data (data not null) of the record at
// ck to the caller. Returns op_end's answer. The memory that kbuf and dbuf
// held goes to kspare (null: the key is built afresh) and value, so that a
// handle's next call reuses it instead of allocating.
int deliver(vdb_db *db, Op *op, int ret, db_datum *key, db_datum *data, bool key_out,
            const std::string &ck, std::string &value, std::string *kbuf, std::string *dbuf,
            std::string *kspare, const std::string *ukey = nullptr);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_OUT_H
