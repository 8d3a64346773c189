// What the handler files share: the first step of every handler, finding an
// ID of one kind and stamping it; the library handle of an entry; the
// making of a new handle with its entry; the descriptor flags of every key
// and data item the handlers build; and the one helper that turns bytes the
// library returned into reply buffers. Not for callers outside handlers/.
#ifndef VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H
#define VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "protocol/db_server.h"
#include "server/db_server_util.h"
#include "storage/vdb.h"

// The entry of id when it is a live handle of that kind (KIND_ENV, KIND_DB,
// KIND_TXN or KIND_CURSOR) that the caller made, in a home that the access
// rules still give the caller, stamped; otherwise null, with *status set to
// DB_SRV_BAD_ID and nothing stamped.
handle_entry *serve_find(int32_t id, uint32_t kind, int *status);
// As serve_find, but in any home: the calls that only end a handle
// (env_close, db_close, txn_abort, dbc_close) so that a client whose access
// has been taken away can still give back what it holds.
handle_entry *serve_find_ending(int32_t id, uint32_t kind, int *status);

// 0 when the caller may write in the home of the entry's environment (no
// access rules, an rw rule, or no home yet); EACCES in a home the caller
// may only read, and then the handler writes nothing.
int serve_writable(const handle_entry *entry);

// What a read asks of the caller's access to the home of entry: 0 when the
// caller may write there; in a home it may only read, EACCES for a read
// that takes a write lock (writes_lock: a consume, which deletes, VDB_RMW, a
// write cursor), and otherwise 0 with txn (when given) switched to its
// snapshot, so that the caller's reads in it hold no writer up beyond
// their own call.
int serve_read_access(const handle_entry *entry, vdb_txn *txn, bool writes_lock);

// The opening steps of every handler that names a database and an optional
// transaction: the database of db_id, stamped, then the transaction of a
// non-zero txn_id, stamped (*txn_entry null for 0). 0 or DB_SRV_BAD_ID. A
// request that fails on its txn_id has still stamped the database: it counts as
// activity on it.
int serve_find_db_txn(int32_t db_id, int32_t txn_id, handle_entry **db_entry,
                      handle_entry **txn_entry);

// The library handle of an entry of each kind; txn_of gives none for no
// entry, the "no transaction" of the library's calls.
inline vdb_env *env_of(const handle_entry *entry) {
    return static_cast<vdb_env *>(entry->handle);
}
inline vdb_db *db_of(const handle_entry *entry) {
    return static_cast<vdb_db *>(entry->handle);
}
inline vdb_txn *txn_of(const handle_entry *entry) {
    return entry == nullptr ? nullptr : static_cast<vdb_txn *>(entry->handle);
}
inline vdb_cursor *cursor_of(const handle_entry *entry) {
    return static_cast<vdb_cursor *>(entry->handle);
}

// A new entry of kind holding the handle that make(&handle) makes: make
// returns the library's status and runs only once the entry exists, so that
// no library handle is left without one. On failure null, with *status the
// table's code (make not called) or make's code (the entry removed again).
// The caller completes the entry's links, timeout and stamp.
template <typename Handle, typename Make>
handle_entry *serve_make(uint32_t kind, int *status, Make make) {
    handle_entry *entry = handle_new(status);
    if (entry == nullptr) return nullptr;
    Handle *handle = nullptr;
    int ret = make(&handle);
    if (ret != 0) {
        handle_unlink(entry);
        *status = ret;
        return nullptr;
    }
    entry->kind = kind;
    entry->handle = handle;
    return entry;
}

// ---- Key and data descriptors ----------------------------------------------

// The procedures that build descriptors, indexing serve_datum_table.
enum serve_datum_proc {
    SERVE_DB_GET,
    SERVE_DB_PUT,
    SERVE_DB_DEL,
    SERVE_DB_KEY_RANGE,
    SERVE_DBC_GET,
    SERVE_DBC_PUT,
};

// How a descriptor's flag word comes from the client's word.
enum serve_datum_rule {
    SERVE_DATUM_NONE,      // the procedure builds no such descriptor
    SERVE_DATUM_RETURNED,  // DATUM_LIB_ALLOC, plus DATUM_PARTIAL when the client's word has it
    SERVE_DATUM_PARTIAL,   // DATUM_PARTIAL when the client's word has it, else 0
    SERVE_DATUM_AS_SENT,   // the client's word unchanged
};

struct serve_datum_rules {
    serve_datum_rule key;
    serve_datum_rule data;
};

// One row per serve_datum_proc, in that order.
extern const serve_datum_rules serve_datum_table[];

// One item of a request as the client sent it: its bytes (pointing into the
// decoded arguments), their length, the partial length and offset and the
// client's flag word.
struct serve_item {
    const void *bytes;
    uint32_t len;
    uint32_t plen;
    uint32_t poff;
    uint32_t flags;
};

// A zeroed descriptor filled from the item by the rule (buf_len stays 0).
db_datum serve_datum(const serve_item &item, serve_datum_rule rule);

// ---- Returned bytes --------------------------------------------------------

// One item the library may have returned: its descriptor after the call, the
// request's own bytes for it, and the reply's byte field that takes it.
struct serve_returned {
    const db_datum *datum;
    const void *request;
    u_int *len;
    char **val;
};

// The return-buffer rule, for the items in order: one that the library left
// in the request's own buffer is copied into a fresh __os_malloc buffer (env
// given), since the RPC layer releases the request's buffers; any other is
// the library's allocation and the reply takes it as it is. The reply's field
// gets the buffer and the size. Returns 0 with *free_reply set to 1. When a
// copy cannot be allocated: the allocator's code, every library buffer among
// the items and every copy made so far released, every field empty, and
// *free_reply 0.
int serve_return_bytes(vdb_env *env, const serve_returned *items, size_t n, int *free_reply);

// Releases the library's buffers among the items (those not in the request's
// own buffer) that no reply takes, so that none outlives the call.
void serve_drop_returned(const serve_returned *items, size_t n);

// What db_get and dbc_get do after their library call ret: on success the
// key then the data into the reply by the return-buffer rule (copies
// allocated with env); on failure the status, empty byte fields, and
// *free_reply 0.
template <typename Reply>
void serve_get_reply(int ret, vdb_env *env, const db_datum &key, const serve_item &key_item,
                     const db_datum &data, const serve_item &data_item, Reply *reply,
                     int *free_reply) {
    const serve_returned items[] = {
        {&key, key_item.bytes, &reply->key_bytes.key_bytes_len, &reply->key_bytes.key_bytes_val},
        {&data, data_item.bytes, &reply->data_bytes.data_bytes_len,
         &reply->data_bytes.data_bytes_val},
    };
    if (ret != 0) {
        serve_drop_returned(items, 2);
        reply->status = ret;
        return;
    }
    reply->status = serve_return_bytes(env, items, 2, free_reply);
}

#endif  // VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H
