// The cursor handlers: opening, duplicating, joining and closing cursors,
// and counting, deleting, reading and writing through them (see
// db_server_proc.h). A cursor's entry lies below its database's. It shares
// an activity slot only with a transaction (opened in one, or duplicated
// from a cursor opened in one) or with the join cursor it is lent to, never with
// another cursor's own slot.
#include <errno.h>

#include "handlers/db_server_proc.h"
#include "handlers/db_server_proc_internal.h"
#include "server/db_server_util.h"
#include "storage/vdb.h"

namespace {

// The slot a new cursor shares with the entry it comes from: that entry's
// when it is shared (a transaction's or a join cursor's), else its own.
void cursor_share_slot(handle_entry *cursor, const handle_entry *from) {
    if (from->activity != &from->own_activity) cursor->activity = from->activity;
}

// Completes the links, timeout and stamp of a new cursor entry.
void cursor_complete(handle_entry *cursor, handle_entry *parent, handle_entry *env_entry,
                     uint32_t timeout) {
    cursor->parent = parent;
    cursor->env_entry = env_entry;
    handle_set_timeout(cursor, timeout);
    handle_touch(cursor);
}

uint32_t env_timeout(const handle_entry *db_entry) {
    return db_entry->env_entry != nullptr ? db_entry->env_entry->timeout : 0;
}

}  // namespace

void serve_db_cursor(int32_t db_id, int32_t txn_id, uint32_t flags, __db_cursor_reply *reply) {
    handle_entry *db_entry, *txn_entry;
    reply->status = serve_find_db_txn(db_id, txn_id, &db_entry, &txn_entry);
    if (reply->status == 0)
        reply->status =
            serve_read_access(db_entry, txn_of(txn_entry), (flags & VDB_WRITECURSOR) != 0);
    if (reply->status != 0) return;
    handle_entry *cursor =
        serve_make<vdb_cursor>(KIND_CURSOR, &reply->status, [&](vdb_cursor **handle) {
            return vdb_db_cursor(db_of(db_entry), txn_of(txn_entry), handle, flags);
        });
    if (cursor == nullptr) return;
    // A cursor in a transaction lives and idles with it: either one's use
    // counts for both.
    if (txn_entry != nullptr) cursor->activity = txn_entry->activity;
    cursor_complete(cursor, db_entry, db_entry->env_entry, env_timeout(db_entry));
    reply->cursor_id = cursor->id;
    reply->status = 0;
}

namespace {

// Takes back the marks that join_check set on the first n listed cursors.
void join_unmark(const int32_t *ids, size_t n) {
    for (size_t i = 0; i < n; i++) handle_get(ids[i], KIND_CURSOR)->kind &= ~KIND_JOIN_MEMBER;
}

// Checks the listed cursors ahead of any lending: DB_SRV_BAD_ID when an
// ID names no cursor; EINVAL for a join cursor, a cursor already lent, or one
// listed twice. On 0 every listed cursor carries KIND_JOIN_MEMBER (the mark
// that finds a second listing in one walk) and its handle is in handles, in
// list order; on failure nothing is marked.
int join_check(const int32_t *ids, size_t n, vdb_cursor **handles) {
    for (size_t i = 0; i < n; i++)
        if (handle_get(ids[i], KIND_CURSOR) == nullptr) return DB_SRV_BAD_ID;
    for (size_t i = 0; i < n; i++) {
        handle_entry *m = handle_get(ids[i], KIND_CURSOR);
        // Lending a cursor twice would overwrite its saved slot and lose
        // the one it had for good.
        if ((m->kind & (KIND_JOIN_CURSOR | KIND_JOIN_MEMBER)) != 0) {
            join_unmark(ids, i);
            return EINVAL;
        }
        m->kind |= KIND_JOIN_MEMBER;
        handles[i] = cursor_of(m);
    }
    handles[n] = nullptr;
    return 0;
}

// Lends the checked cursors to the join cursor: each remembers its slot and
// counts the join cursor's as its activity until the join cursor goes.
void join_lend(const int32_t *ids, size_t n, handle_entry *join) {
    for (size_t i = 0; i < n; i++) {
        handle_entry *m = handle_get(ids[i], KIND_CURSOR);
        m->saved_activity = m->activity;
        m->activity = &join->own_activity;
    }
}

// The library's join over the listed cursors, checked and marked first; the
// handle array lives only for the call. A failure leaves no mark.
int join_make(vdb_db *db, const int32_t *ids, size_t n, uint32_t flags, vdb_cursor **handle) {
    vdb_cursor **handles;
    size_t size = sizeof(vdb_cursor *) * (n + 1);
    int ret = __os_malloc(vdb_db_env(db), size, nullptr, &handles);
    if (ret != 0) return ret;
    ret = join_check(ids, n, handles);
    if (ret == 0) {
        ret = vdb_db_join(db, handles, handle, flags);
        if (ret != 0) join_unmark(ids, n);
    }
    __os_free(handles, size);
    return ret;
}

}  // namespace

void serve_db_join(int32_t db_id, const int32_t *ids, uint32_t flags, __db_join_reply *reply) {
    handle_entry *db_entry = serve_find(db_id, KIND_DB, &reply->status);
    if (db_entry == nullptr) return;
    size_t n = 0;
    while (ids != nullptr && ids[n] != 0) n++;
    if (n == 0) {
        reply->status = EINVAL;
        return;
    }
    vdb_db *db = db_of(db_entry);
    handle_entry *join = serve_make<vdb_cursor>(
        KIND_JOIN_CURSOR | KIND_CURSOR, &reply->status,
        [&](vdb_cursor **handle) { return join_make(db, ids, n, flags, handle); });
    if (join == nullptr) return;
    // The first listed cursor's slot decides, as it stands ahead of the lending.
    cursor_share_slot(join, handle_get(ids[0], KIND_CURSOR));
    join_lend(ids, n, join);
    cursor_complete(join, db_entry, db_entry->env_entry, env_timeout(db_entry));
    reply->cursor_id = join->id;
    reply->status = 0;
}

void serve_dbc_close(int32_t cursor_id, __dbc_close_reply *reply) {
    handle_entry *cursor = serve_find_ending(cursor_id, KIND_CURSOR, &reply->status);
    if (cursor == nullptr) return;
    reply->status = handle_close_cursor(cursor);
}

void serve_dbc_count(int32_t cursor_id, uint32_t flags, __dbc_count_reply *reply) {
    handle_entry *cursor = serve_find(cursor_id, KIND_CURSOR, &reply->status);
    if (cursor == nullptr) return;
    uint32_t count = 0;
    reply->status = vdb_cursor_count(cursor_of(cursor), &count, flags);
    if (reply->status == 0) reply->count = count;
}

void serve_dbc_del(int32_t cursor_id, uint32_t flags, __dbc_del_reply *reply) {
    handle_entry *cursor = serve_find(cursor_id, KIND_CURSOR, &reply->status);
    if (cursor == nullptr || (reply->status = serve_writable(cursor)) != 0) return;
    reply->status = vdb_cursor_del(cursor_of(cursor), flags);
}

void serve_dbc_dup(int32_t cursor_id, uint32_t flags, __dbc_dup_reply *reply) {
    handle_entry *source = serve_find(cursor_id, KIND_CURSOR, &reply->status);
    if (source == nullptr) return;
    // A duplicate is a plain cursor whatever its source is: it is lent to
    // nothing, and the library makes a plain cursor of a join cursor.
    handle_entry *dup = serve_make<vdb_cursor>(
        KIND_CURSOR, &reply->status,
        [&](vdb_cursor **handle) { return vdb_cursor_dup(cursor_of(source), handle, flags); });
    if (dup == nullptr) return;
    cursor_share_slot(dup, source);
    cursor_complete(dup, source->parent, source->env_entry, source->timeout);
    reply->cursor_id = dup->id;
    reply->status = 0;
}

void serve_dbc_get(int32_t cursor_id, uint32_t key_plen, uint32_t key_poff, uint32_t key_flags,
                   const void *key_bytes, u_int key_len, uint32_t data_plen, uint32_t data_poff,
                   uint32_t data_flags, const void *data_bytes, u_int data_len, uint32_t flags,
                   __dbc_get_reply *reply, int *free_reply) {
    handle_entry *cursor = serve_find(cursor_id, KIND_CURSOR, &reply->status);
    if (cursor == nullptr) return;
    reply->status =
        serve_read_access(cursor, vdb_cursor_txn(cursor_of(cursor)), (flags & VDB_RMW) != 0);
    if (reply->status != 0) return;
    const serve_datum_rules &rules = serve_datum_table[SERVE_DBC_GET];
    serve_item key_item = {key_bytes, key_len, key_plen, key_poff, key_flags};
    serve_item data_item = {data_bytes, data_len, data_plen, data_poff, data_flags};
    db_datum key = serve_datum(key_item, rules.key);
    db_datum data = serve_datum(data_item, rules.data);
    int ret = vdb_cursor_get(cursor_of(cursor), &key, &data, flags);
    vdb_db *db = vdb_cursor_db(cursor_of(cursor));
    serve_get_reply(ret, db != nullptr ? vdb_db_env(db) : nullptr, key, key_item, data, data_item,
                    reply, free_reply);
}

void serve_dbc_put(int32_t cursor_id, uint32_t key_plen, uint32_t key_poff, uint32_t key_flags,
                   const void *key_bytes, u_int key_len, uint32_t data_plen, uint32_t data_poff,
                   uint32_t data_flags, const void *data_bytes, u_int data_len, uint32_t flags,
                   __dbc_put_reply *reply, int *) {
    handle_entry *cursor = serve_find(cursor_id, KIND_CURSOR, &reply->status);
    if (cursor == nullptr || (reply->status = serve_writable(cursor)) != 0) return;
    const serve_datum_rules &rules = serve_datum_table[SERVE_DBC_PUT];
    db_datum key = serve_datum({key_bytes, key_len, key_plen, key_poff, key_flags}, rules.key);
    db_datum data =
        serve_datum({data_bytes, data_len, data_plen, data_poff, data_flags}, rules.data);
    reply->status = vdb_cursor_put(cursor_of(cursor), &key, &data, flags);
    const handle_entry *db_entry = cursor->parent;
    bool recno = db_entry != nullptr && vdb_db_type(db_of(db_entry)) == VDB_RECNO;
    // The new record's key lies in the cursor's memory or in the request's
    // own buffer; both outlast the sending of this reply, and neither is
    // the reply's to release, so free_reply stays 0.
    if (reply->status == 0 && (flags == VDB_AFTER || flags == VDB_BEFORE) && recno) {
        reply->key_bytes.key_bytes_val = static_cast<char *>(key.data);
        reply->key_bytes.key_bytes_len = key.size;
    }
}
