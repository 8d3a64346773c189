// The request handlers: one serve_ function per procedure. Each finds the
// handles of its request by ID and kind in the handle table, stamps them,
// calls one library operation and writes the status (and its results) into
// the procedure's reply record; it returns nothing else. An ID that names no
// tracked handle of the needed kind is answered DB_SRV_BAD_ID and the library
// is not called. A handler that makes a handle makes its table entry first
// and removes it again when the request cannot be completed.
#ifndef VDB_HANDLERS_DB_SERVER_PROC_H
#define VDB_HANDLERS_DB_SERVER_PROC_H

#include <stdint.h>

#include "db_server.h"
#include "vdb.h"

// ---- Environments ----------------------------------------------------------

// Makes an environment handle and its entry; env_id on success. Status: 0,
// the allocator's code or -1 (clock) from the table, or db_env_create's.
void serve_env_create(uint32_t timeout, __env_create_reply *reply);
// Cache size and flags of an environment, before it is opened.
void serve_env_cachesize(int32_t env_id, uint32_t gbytes, uint32_t bytes, uint32_t ncache,
                         __env_cachesize_reply *reply);
void serve_env_flags(int32_t env_id, uint32_t flags, int32_t enable, __env_flags_reply *reply);
// Opens the environment in the registered home of that name (none or an
// unregistered name: DB_SRV_BAD_HOME). A failed open leaves it tracked.
void serve_env_open(int32_t env_id, const char *home, uint32_t flags, uint32_t mode,
                    __env_open_reply *reply);
// Removes the environment's run-time files from the named home; the entry
// and everything below it go whatever the library answers.
void serve_env_remove(int32_t env_id, const char *home, uint32_t flags, __env_remove_reply *reply);
// Closes the environment; the entry and everything below it go whatever the
// library answers.
void serve_env_close(int32_t env_id, uint32_t flags, __env_close_reply *reply);

// ---- Transactions ----------------------------------------------------------

// Begins a transaction in the environment env_id, nested in parent_id unless
// that is 0. On success status 0 and txn_id the new ID; the entry lies below
// the parent, shares the outermost transaction's activity slot and gets the
// environment's timeout. Otherwise txn_id is not written and no entry
// remains; status DB_SRV_BAD_ID (env_id not an environment, parent_id not a
// transaction; nothing made), the allocator's code or -1 (clock) from the
// table, or txn_begin's code.
void serve_txn_begin(int32_t env_id, int32_t parent_id, uint32_t flags, __txn_begin_reply *reply);
// Commit and abort: status 0, DB_SRV_BAD_ID (no transaction has that ID;
// nothing changes), or the library's code. Once the library is called the
// entry and those of its nested transactions go, whatever it answered.
void serve_txn_commit(int32_t txn_id, uint32_t flags, __txn_commit_reply *reply);
void serve_txn_abort(int32_t txn_id, __txn_abort_reply *reply);

// ---- Databases -------------------------------------------------------------

// Makes an unopened database handle in env_id, its entry below the
// environment. On success status 0 and db_id the new ID; otherwise db_id is
// not written and no entry remains; status DB_SRV_BAD_ID, the allocator's
// code or -1 (clock), or db_create's code.
void serve_db_create(uint32_t flags, int32_t env_id, __db_create_reply *reply);
// The eleven setters hand value to the database's setting operation of the
// same name (db_flags: set_flags). Status 0, DB_SRV_BAD_ID, or the library's
// code (after open: EINVAL).
void serve_db_bt_maxkey(int32_t db_id, uint32_t value, __db_bt_maxkey_reply *reply);
void serve_db_bt_minkey(int32_t db_id, uint32_t value, __db_bt_minkey_reply *reply);
void serve_db_extentsize(int32_t db_id, uint32_t value, __db_extentsize_reply *reply);
void serve_db_flags(int32_t db_id, uint32_t value, __db_flags_reply *reply);
void serve_db_h_ffactor(int32_t db_id, uint32_t value, __db_h_ffactor_reply *reply);
void serve_db_h_nelem(int32_t db_id, uint32_t value, __db_h_nelem_reply *reply);
void serve_db_lorder(int32_t db_id, uint32_t value, __db_lorder_reply *reply);
void serve_db_pagesize(int32_t db_id, uint32_t value, __db_pagesize_reply *reply);
void serve_db_re_delim(int32_t db_id, uint32_t value, __db_re_delim_reply *reply);
void serve_db_re_len(int32_t db_id, uint32_t value, __db_re_len_reply *reply);
void serve_db_re_pad(int32_t db_id, uint32_t value, __db_re_pad_reply *reply);
// Opens the database file name (none: a temporary database) and sub-database
// subdb (none: the whole file) in the environment's home; the library refuses
// names that leave the home. On success status 0, type the database's type
// and handle_flags its stored flag word; otherwise the library's code (or
// DB_SRV_BAD_ID), type and handle_flags not written, the handle still
// tracked and usable for another open.
void serve_db_open(int32_t db_id, const char *name, const char *subdb, int32_t type, uint32_t flags,
                   uint32_t mode, __db_open_reply *reply);
// Close, remove and rename end the handle: status 0, DB_SRV_BAD_ID (nothing
// changes), or the library's code; once the library is called the entry and
// its cursors' entries go, whatever it answered.
void serve_db_close(int32_t db_id, uint32_t flags, __db_close_reply *reply);
void serve_db_remove(int32_t db_id, const char *name, const char *subdb, uint32_t flags,
                     __db_remove_reply *reply);
void serve_db_rename(int32_t db_id, const char *name, const char *subdb, const char *newname,
                     uint32_t flags, __db_rename_reply *reply);
// Flushes the database: status 0, DB_SRV_BAD_ID, or the library's code.
void serve_db_sync(int32_t db_id, uint32_t flags, __db_sync_reply *reply);
// Status is the byte-swapped query's answer (0 or 1), or DB_SRV_BAD_ID.
void serve_db_swapped(int32_t db_id, __db_swapped_reply *reply);
// Statistics: on success status 0, stats the list of the record's first 17
// (hash), 12 (queue) or 20 (others) values, and *free_reply 1, so that the
// stub releases the list at the next call. Otherwise stats empty and
// *free_reply untouched; status DB_SRV_BAD_ID, the stat operation's code, or
// the allocator's code when the list cannot be built.
void serve_db_stat(int32_t db_id, uint32_t flags, __db_stat_reply *reply, int *free_reply);

// Builds in *head a list of count nodes, node i holding a 4-byte buffer with
// record[i] in this host's byte order, every node and buffer from
// __os_malloc(env). Returns 0, or the allocator's code with every node made
// so far released and *head null.
int stat_list_build(vdb_env *env, stat_value_list *head, const uint32_t *record, int count);
// Releases every node and buffer of the list at *head and sets it to null.
void stat_list_free(stat_value_list *head);

#endif  // VDB_HANDLERS_DB_SERVER_PROC_H
