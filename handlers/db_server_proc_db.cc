// The transaction and database handlers (see db_server_proc.h) and the
// statistics list that db_stat hangs on its reply. A transaction entry lies
// below its parent transaction, so committing or aborting a parent ends the
// entries of its whole nest; a database entry lies below its environment,
// and its cursors below it. Entries go right after the library call that
// ends their handle, whatever it answered.
#include <stddef.h>
#include <string.h>

#include "handlers/db_server_proc.h"
#include "handlers/db_server_proc_internal.h"
#include "server/db_server_context.h"
#include "server/db_server_util.h"
#include "storage/vdb.h"

namespace {

// Ends the handle of a database or transaction entry through op and removes
// the entry with everything below it, whatever op answers: the library is
// done with the handle either way. Returns op's status.
template <typename Op>
int serve_end_generic(handle_entry *entry, Op op) {
    int ret = op();
    handle_delete(entry);
    return ret;
}

// How many 32-bit values of the library's statistics record go on the wire,
// by the database's type.
int stat_count(int type) {
    switch (type) {
        case VDB_HASH:
            return 17;
        case VDB_QUEUE:
            return 12;
        default:
            return 20;
    }
}

// The one body of the eleven setters: the database of db_id gets value
// through its setting operation set.
int serve_db_set_generic(int32_t db_id, uint32_t value, int (*set)(vdb_db *, uint32_t)) {
    int status = 0;
    handle_entry *entry = serve_find(db_id, KIND_DB, &status);
    if (entry == nullptr) return status;
    return set(db_of(entry), value);
}

}  // namespace

// ---- Transactions ----------------------------------------------------------

void serve_txn_begin(int32_t env_id, int32_t parent_id, uint32_t flags, __txn_begin_reply *reply) {
    handle_entry *env = serve_find(env_id, KIND_ENV, &reply->status);
    if (env == nullptr) return;
    handle_entry *parent = nullptr;
    if (parent_id != 0) {
        parent = serve_find(parent_id, KIND_TXN, &reply->status);
        if (parent == nullptr) return;
    }
    handle_entry *entry = serve_make<vdb_txn>(KIND_TXN, &reply->status, [&](vdb_txn **txn) {
        return txn_begin(env_of(env), txn_of(parent), txn, flags);
    });
    if (entry == nullptr) return;
    serve_read_access(env, txn_of(entry), false);
    entry->parent = parent;
    // A child lives in its parent's environment (the library puts it there
    // when env_id names another handle on the same home), so it goes with
    // that environment and stamps it; the whole nest shares the outermost
    // transaction's slot.
    entry->env_entry = parent == nullptr ? env : parent->env_entry;
    if (parent != nullptr) entry->activity = parent->activity;
    handle_set_timeout(entry, env->timeout);
    handle_touch(entry);
    reply->txn_id = entry->id;
    reply->status = 0;
}

void serve_txn_commit(int32_t txn_id, uint32_t flags, __txn_commit_reply *reply) {
    handle_entry *entry = serve_find(txn_id, KIND_TXN, &reply->status);
    if (entry == nullptr) return;
    reply->status = serve_end_generic(
        entry, [&] { return txn_commit_held(txn_of(entry), flags, call_ctx().hold); });
}

void serve_txn_abort(int32_t txn_id, __txn_abort_reply *reply) {
    handle_entry *entry = serve_find_ending(txn_id, KIND_TXN, &reply->status);
    if (entry == nullptr) return;
    reply->status = serve_end_generic(entry, [&] { return txn_abort(txn_of(entry)); });
}

// ---- Databases -------------------------------------------------------------

void serve_db_create(uint32_t flags, int32_t env_id, __db_create_reply *reply) {
    handle_entry *env = serve_find(env_id, KIND_ENV, &reply->status);
    if (env == nullptr) return;
    handle_entry *entry = serve_make<vdb_db>(
        KIND_DB, &reply->status, [&](vdb_db **db) { return db_create(db, env_of(env), flags); });
    if (entry == nullptr) return;
    // Databases are never timed out by themselves, so the entry gets neither
    // a timeout nor a stamp of its own.
    entry->parent = env;
    entry->env_entry = env;
    reply->db_id = entry->id;
    reply->status = 0;
}

// Each setter procedure is one row: its handler and the setting operation
// that it hands the value to.
#define DB_SERVER_SETTER(name, set)                                             \
    void serve_##name(int32_t db_id, uint32_t value, __##name##_reply *reply) { \
        reply->status = serve_db_set_generic(db_id, value, set);                \
    }
DB_SERVER_SETTER(db_bt_maxkey, vdb_db_set_bt_maxkey)
DB_SERVER_SETTER(db_bt_minkey, vdb_db_set_bt_minkey)
DB_SERVER_SETTER(db_extentsize, vdb_db_set_extentsize)
DB_SERVER_SETTER(db_flags, vdb_db_set_flags)
DB_SERVER_SETTER(db_h_ffactor, vdb_db_set_h_ffactor)
DB_SERVER_SETTER(db_h_nelem, vdb_db_set_h_nelem)
DB_SERVER_SETTER(db_lorder, vdb_db_set_lorder)
DB_SERVER_SETTER(db_pagesize, vdb_db_set_pagesize)
DB_SERVER_SETTER(db_re_delim, vdb_db_set_re_delim)
DB_SERVER_SETTER(db_re_len, vdb_db_set_re_len)
DB_SERVER_SETTER(db_re_pad, vdb_db_set_re_pad)
#undef DB_SERVER_SETTER

void serve_db_open(int32_t db_id, const char *name, const char *subdb, int32_t type, uint32_t flags,
                   uint32_t mode, __db_open_reply *reply) {
    handle_entry *entry = serve_find(db_id, KIND_DB, &reply->status);
    if (entry == nullptr) return;
    // Opening to create or to empty a database writes.
    if ((flags & (VDB_CREATE | VDB_TRUNCATE)) != 0 && (reply->status = serve_writable(entry)) != 0)
        return;
    // The library confines names to the home (absolute paths and ".." parts
    // are refused there), so they pass unchanged.
    vdb_db *db = db_of(entry);
    int ret = vdb_db_open(db, name, subdb, type, flags, static_cast<int>(mode));
    if (ret == 0) {
        reply->type = vdb_db_get_type(db);
        reply->handle_flags = vdb_db_flags(db);
    }
    reply->status = ret;
}

void serve_db_close(int32_t db_id, uint32_t flags, __db_close_reply *reply) {
    handle_entry *entry = serve_find_ending(db_id, KIND_DB, &reply->status);
    if (entry == nullptr) return;
    reply->status = serve_end_generic(
        entry, [&] { return vdb_db_close_held(db_of(entry), flags, call_ctx().hold); });
}

void serve_db_remove(int32_t db_id, const char *name, const char *subdb, uint32_t flags,
                     __db_remove_reply *reply) {
    handle_entry *entry = serve_find(db_id, KIND_DB, &reply->status);
    if (entry == nullptr || (reply->status = serve_writable(entry)) != 0) return;
    reply->status =
        serve_end_generic(entry, [&] { return vdb_db_remove(db_of(entry), name, subdb, flags); });
}

void serve_db_rename(int32_t db_id, const char *name, const char *subdb, const char *newname,
                     uint32_t flags, __db_rename_reply *reply) {
    handle_entry *entry = serve_find(db_id, KIND_DB, &reply->status);
    if (entry == nullptr || (reply->status = serve_writable(entry)) != 0) return;
    reply->status = serve_end_generic(
        entry, [&] { return vdb_db_rename(db_of(entry), name, subdb, newname, flags); });
}

void serve_db_sync(int32_t db_id, uint32_t flags, __db_sync_reply *reply) {
    handle_entry *entry = serve_find(db_id, KIND_DB, &reply->status);
    if (entry == nullptr) return;
    reply->status = vdb_db_sync_held(db_of(entry), flags, call_ctx().hold);
}

void serve_db_swapped(int32_t db_id, __db_swapped_reply *reply) {
    handle_entry *entry = serve_find(db_id, KIND_DB, &reply->status);
    if (entry == nullptr) return;
    reply->status = vdb_db_get_byteswapped(db_of(entry));
}

void serve_db_stat(int32_t db_id, uint32_t flags, __db_stat_reply *reply, int *free_reply) {
    handle_entry *entry = serve_find(db_id, KIND_DB, &reply->status);
    if (entry == nullptr) return;
    vdb_db *db = db_of(entry);
    void *record = nullptr;
    int ret = vdb_db_stat(db, &record, nullptr, flags);
    if (ret != 0) {
        reply->status = ret;
        return;
    }
    ret = stat_list_build(vdb_db_env(db), &reply->stats, static_cast<const uint32_t *>(record),
                          stat_count(vdb_db_get_type(db)));
    __os_free(record, 0);
    if (ret == 0) *free_reply = 1;
    reply->status = ret;
}

int stat_list_build(vdb_env *env, stat_value_list *head, const uint32_t *record, int count) {
    *head = nullptr;
    stat_value_list *link = head;
    for (int i = 0; i < count; ++i) {
        stat_value_node *node;
        int ret = __os_malloc(env, sizeof(stat_value_node), nullptr, &node);
        if (ret == 0) {
            node->next = nullptr;
            node->entry.entry_len = 0;
            node->entry.entry_val = nullptr;
            *link = node;
            ret = __os_malloc(env, sizeof(uint32_t), nullptr, &node->entry.entry_val);
        }
        if (ret != 0) {
            stat_list_free(head);
            return ret;
        }
        memcpy(node->entry.entry_val, &record[i], sizeof(uint32_t));
        node->entry.entry_len = sizeof(uint32_t);
        link = &node->next;
    }
    return 0;
}

void stat_list_free(stat_value_list *head) {
    stat_value_node *node = *head;
    while (node != nullptr) {
        stat_value_node *next = node->next;
        // A node whose buffer could not be had holds none, and length 0.
        __os_free(node->entry.entry_val, node->entry.entry_len);
        __os_free(node, sizeof(stat_value_node));
        node = next;
    }
    *head = nullptr;
}
