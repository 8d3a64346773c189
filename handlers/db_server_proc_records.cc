// The record handlers (get, put, delete and key range on a database, with or
// without a transaction), the descriptor flags of every item the handlers
// build, and the return-buffer rule that db_get, db_put and dbc_get share
// (see db_server_proc.h and db_server_proc_internal.h).
#include <string.h>

#include "handlers/db_server_proc.h"
#include "handlers/db_server_proc_internal.h"
#include "server/db_server_util.h"
#include "storage/vdb.h"

// The position of a row is its lookup key, since handlers index the table by serve_datum_proc, so
// a new procedure needs its row at the same place as its enumerator. An item under
// SERVE_DATUM_RETURNED asks the library to allocate, so its descriptor may end up pointing at
// memory that the reply takes over or that must be released.
const serve_datum_rules serve_datum_table[] = {
    /* SERVE_DB_GET */ {SERVE_DATUM_RETURNED, SERVE_DATUM_RETURNED},
    /* SERVE_DB_PUT */ {SERVE_DATUM_RETURNED, SERVE_DATUM_AS_SENT},
    /* SERVE_DB_DEL */ {SERVE_DATUM_AS_SENT, SERVE_DATUM_NONE},
    /* SERVE_DB_KEY_RANGE */ {SERVE_DATUM_AS_SENT, SERVE_DATUM_NONE},
    /* SERVE_DBC_GET */ {SERVE_DATUM_RETURNED, SERVE_DATUM_RETURNED},
    /* SERVE_DBC_PUT */ {SERVE_DATUM_PARTIAL, SERVE_DATUM_AS_SENT},
};
// SERVE_DBC_PUT is the last enumerator, with value 5, so the table must have 5 + 1 = 6 rows. This
// catches a missing or extra row but not two rows swapped, and an enumerator added after
// SERVE_DBC_PUT has to take its place here.
static_assert(sizeof serve_datum_table / sizeof serve_datum_table[0] == SERVE_DBC_PUT + 1,
              "one row per procedure that builds descriptors");

// The descriptor borrows the item's bytes without copying them, so it is usable only while the
// request's decoded arguments live. The length, partial length and offset are carried over under
// every rule; the rule decides the flag word alone.
db_datum serve_datum(const serve_item &item, serve_datum_rule rule) {
    db_datum d;
    // Clears the fields not assigned below; this also gives SERVE_DATUM_NONE its flag word of 0.
    memset(&d, 0, sizeof d);
    d.data = const_cast<void *>(item.bytes);
    d.size = item.len;
    d.plen = item.plen;
    d.poff = item.poff;
    // Only the partial bit of the client's word is looked at where the
    // server chooses the flags: a client must not be able to ask the library
    // to write into the request's buffer or to hand back memory of a handle.
    uint32_t partial = item.flags & DATUM_PARTIAL;
    // For a client word of DATUM_PARTIAL plus some other bit, SERVE_DATUM_RETURNED gives
    // DATUM_LIB_ALLOC | DATUM_PARTIAL, SERVE_DATUM_PARTIAL gives DATUM_PARTIAL, and
    // SERVE_DATUM_AS_SENT keeps both bits.
    switch (rule) {
        case SERVE_DATUM_RETURNED:
            d.flags = DATUM_LIB_ALLOC | partial;
            break;
        case SERVE_DATUM_PARTIAL:
            d.flags = partial;
            break;
        case SERVE_DATUM_AS_SENT:
            d.flags = item.flags;
            break;
        case SERVE_DATUM_NONE:
            break;
    }
    return d;
}

namespace {

// Ownership is told by address alone: serve_datum starts the descriptor at the request's bytes, so
// a different pointer after the call means that the library replaced it. The comparison therefore
// needs the same request pointer that the descriptor was built from.
bool returned_by_library(const serve_returned &item) {
    return item.datum->data != item.request;
}

}  // namespace

// Leaves the descriptors and the reply fields as they are, so a caller must not release or hand
// out the same items again afterwards.
void serve_drop_returned(const serve_returned *items, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (returned_by_library(items[i])) __os_free(items[i].datum->data, items[i].datum->size);
}

int serve_return_bytes(vdb_env *env, const serve_returned *items, size_t n, int *free_reply) {
    *free_reply = 1;
    // Fields are filled in item order, so when item i fails, only the fields before i have been
    // set by this call. The cleanup below depends on that.
    for (size_t i = 0; i < n; i++) {
        const db_datum *d = items[i].datum;
        char *buf = static_cast<char *>(d->data);
        if (!returned_by_library(items[i])) {
            int ret = __os_malloc(env, d->size, nullptr, &buf);
            if (ret != 0) {
                // The copies made so far are the reply's; the library's
                // buffers are released by their descriptors, once each.
                for (size_t j = 0; j < i; j++)
                    if (!returned_by_library(items[j])) __os_free(*items[j].val, *items[j].len);
                // Covers all n items, including those after i that the loop has not reached and
                // those before i whose library buffer is already in a reply field. The fields are
                // emptied next so that none keeps a released pointer.
                serve_drop_returned(items, n);
                for (size_t j = 0; j < n; j++) {
                    *items[j].len = 0;
                    *items[j].val = nullptr;
                }
                *free_reply = 0;
                return ret;
            }
            // An empty item may have a null data pointer, which memcpy must not be given even for
            // zero bytes.
            if (d->size != 0) memcpy(buf, d->data, d->size);
        }
        *items[i].val = buf;
        *items[i].len = d->size;
    }
    return 0;
}

// *txn_entry is written only once the database has been found, so callers must test the result
// before they use either entry.
int serve_find_db_txn(int32_t db_id, int32_t txn_id, handle_entry **db_entry,
                      handle_entry **txn_entry) {
    int status = 0;
    *db_entry = serve_find(db_id, KIND_DB, &status);
    if (*db_entry == nullptr) return status;
    *txn_entry = nullptr;
    // ID 0 means no transaction, and the null entry set above becomes a null vdb_txn through
    // txn_of.
    if (txn_id == 0) return 0;
    *txn_entry = serve_find(txn_id, KIND_TXN, &status);
    return *txn_entry == nullptr ? status : 0;
}

void serve_db_get(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                  uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t data_plen,
                  uint32_t data_poff, uint32_t data_flags, const void *data_bytes, u_int data_len,
                  uint32_t flags, __db_get_reply *reply, int *free_reply) {
    handle_entry *db_entry, *txn_entry;
    reply->status = serve_find_db_txn(db_id, txn_id, &db_entry, &txn_entry);
    if (reply->status != 0) return;
    vdb_db *db = db_of(db_entry);
    vdb_txn *txn = txn_of(txn_entry);
    uint32_t code = flags & ~VDB_RMW;
    bool writes_lock = (flags & VDB_RMW) != 0 || code == VDB_CONSUME || code == VDB_CONSUME_WAIT;
    if ((reply->status = serve_read_access(db_entry, txn, writes_lock)) != 0) return;
    const serve_datum_rules &rules = serve_datum_table[SERVE_DB_GET];
    serve_item key_item = {key_bytes, key_len, key_plen, key_poff, key_flags};
    serve_item data_item = {data_bytes, data_len, data_plen, data_poff, data_flags};
    db_datum key = serve_datum(key_item, rules.key);
    db_datum data = serve_datum(data_item, rules.data);
    int ret = vdb_db_get(db, txn, &key, &data, flags);
    serve_get_reply(ret, vdb_db_env(db), key, key_item, data, data_item, reply, free_reply);
}

void serve_db_put(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                  uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t data_plen,
                  uint32_t data_poff, uint32_t data_flags, const void *data_bytes, u_int data_len,
                  uint32_t flags, __db_put_reply *reply, int *free_reply) {
    handle_entry *db_entry, *txn_entry;
    reply->status = serve_find_db_txn(db_id, txn_id, &db_entry, &txn_entry);
    // The write check comes after the lookup because it needs a live entry. A refused request has
    // therefore already stamped its database and transaction.
    if (reply->status == 0) reply->status = serve_writable(db_entry);
    if (reply->status != 0) return;
    vdb_db *db = db_of(db_entry);
    vdb_txn *txn = txn_of(txn_entry);
    const serve_datum_rules &rules = serve_datum_table[SERVE_DB_PUT];
    serve_item key_item = {key_bytes, key_len, key_plen, key_poff, key_flags};
    db_datum key = serve_datum(key_item, rules.key);
    db_datum data =
        serve_datum(serve_item{data_bytes, data_len, data_plen, data_poff, data_flags}, rules.data);
    int ret = vdb_db_put(db, txn, &key, &data, flags);
    // Only the key is listed, because its rule is the one in this row that asks the library to
    // allocate; the data descriptor keeps the client's flags.
    const serve_returned returned = {&key, key_bytes, &reply->key_bytes.key_bytes_len,
                                     &reply->key_bytes.key_bytes_val};
    // Only an append hands back the key that the library chose; whatever
    // else the library may have left in the key descriptor is not a reply's.
    if (ret != 0 || flags != VDB_APPEND) {
        // Covers a failed call as well as a successful put that is not an append. In both cases
        // the reply carries the status alone, and *free_reply keeps the 0 that the release step
        // gave it.
        serve_drop_returned(&returned, 1);
        reply->status = ret;
        return;
    }
    reply->status = serve_return_bytes(vdb_db_env(db), &returned, 1, free_reply);
}

// The reply has no byte fields, so unlike the get and put handlers this one has no returned
// buffers to pass on and takes no free_reply.
void serve_db_del(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                  uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t flags,
                  __db_del_reply *reply) {
    handle_entry *db_entry, *txn_entry;
    reply->status = serve_find_db_txn(db_id, txn_id, &db_entry, &txn_entry);
    if (reply->status == 0) reply->status = serve_writable(db_entry);
    if (reply->status != 0) return;
    vdb_db *db = db_of(db_entry);
    vdb_txn *txn = txn_of(txn_entry);
    db_datum key = serve_datum(serve_item{key_bytes, key_len, key_plen, key_poff, key_flags},
                               serve_datum_table[SERVE_DB_DEL].key);
    reply->status = vdb_db_del(db, txn, &key, flags);
}

void serve_db_key_range(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                        uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t flags,
                        __db_key_range_reply *reply) {
    handle_entry *db_entry, *txn_entry;
    reply->status = serve_find_db_txn(db_id, txn_id, &db_entry, &txn_entry);
    if (reply->status != 0) return;
    vdb_db *db = db_of(db_entry);
    vdb_txn *txn = txn_of(txn_entry);
    if ((reply->status = serve_read_access(db_entry, txn, false)) != 0) return;
    db_datum key = serve_datum(serve_item{key_bytes, key_len, key_plen, key_poff, key_flags},
                               serve_datum_table[SERVE_DB_KEY_RANGE].key);
    vdb_key_range range = {0, 0, 0};
    reply->status = vdb_db_key_range(db, txn, &key, &range, flags);
    reply->below = range.less;
    reply->at = range.equal;
    reply->above = range.greater;
}
