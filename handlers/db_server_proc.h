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

#include "protocol/db_server.h"
#include "storage/vdb.h"

// ---- Environments ----------------------------------------------------------

// Makes an environment handle and its entry; env_id on success. Status: 0,
// the allocator's code or -1 (clock) from the table, or db_env_create's.
void serve_env_create(uint32_t timeout, __env_create_reply *reply);
// Cache size and flags of an environment, set ahead of opening it.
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

// ---- Records ---------------------------------------------------------------
//
// Each takes the database's ID and an optional transaction (txn_id 0: none)
// and the request's items as the client sent them: partial length, offset,
// flag word, then the bytes (pointing into the decoded arguments) and their
// length. db_id and a non-zero txn_id that name no handle of their kind
// answer DB_SRV_BAD_ID without a library call; the database is stamped
// ahead of the transaction's lookup. Any other status is the library's.

// The record under the key. Status 0: the key and the data in the reply's
// byte fields, in buffers of the reply's own (*free_reply 1; a key that the
// library left in the request's buffer is copied). Otherwise empty byte
// fields and *free_reply 0; a copy that cannot be allocated answers the
// allocator's code, with everything the library returned released.
void serve_db_get(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                  uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t data_plen,
                  uint32_t data_poff, uint32_t data_flags, const void *data_bytes, u_int data_len,
                  uint32_t flags, __db_get_reply *reply, int *free_reply);
// Writes the record. After a successful VDB_APPEND (flags 2 exactly) the new
// record's key is in key_bytes, as db_get returns bytes; after anything else
// key_bytes is empty and *free_reply 0.
void serve_db_put(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                  uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t data_plen,
                  uint32_t data_poff, uint32_t data_flags, const void *data_bytes, u_int data_len,
                  uint32_t flags, __db_put_reply *reply, int *free_reply);
// Deletes the key (and its duplicates); the key's flag word goes to the
// library as sent.
void serve_db_del(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                  uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t flags,
                  __db_del_reply *reply);
// The fractions of records below, at and above the key, copied into the
// reply whatever the library's status (zero unless it wrote them); after
// DB_SRV_BAD_ID they are not written.
void serve_db_key_range(int32_t db_id, int32_t txn_id, uint32_t key_plen, uint32_t key_poff,
                        uint32_t key_flags, const void *key_bytes, u_int key_len, uint32_t flags,
                        __db_key_range_reply *reply);

// ---- Cursors ---------------------------------------------------------------
//
// Cursor IDs name plain cursors, duplicates and join cursors alike; an ID of
// another kind answers DB_SRV_BAD_ID without a library call. A handler that
// makes a cursor makes its entry first and removes it again when the request
// fails, so no entry outlives a failed request.

// Opens a cursor on the database, inside the transaction when txn_id is not
// 0; cursor_id on success. A cursor opened in a transaction shares its
// activity slot, so either one's use keeps both alive. Status: 0,
// DB_SRV_BAD_ID, the table's (allocator, -1 for the clock) or the library's.
void serve_db_cursor(int32_t db_id, int32_t txn_id, uint32_t flags, __db_cursor_reply *reply);
// Makes a join cursor on the primary database over the cursors of ids, a
// list ended by a 0 ID; cursor_id on success. The listed cursors are lent to
// it until it is closed: each carries KIND_JOIN_MEMBER and its activity is the
// join cursor's. DB_SRV_BAD_ID when an ID names no cursor; EINVAL when the
// list is empty, names one cursor twice, a cursor lent to a live join cursor
// or a join cursor. Any refusal, an allocation failure or the library's
// failure leaves every listed cursor and the table unchanged.
void serve_db_join(int32_t db_id, const int32_t *ids, uint32_t flags, __db_join_reply *reply);
// Closes the cursor and removes its entry whatever the library answers; a
// join cursor gives its lent cursors back, each stamped.
void serve_dbc_close(int32_t cursor_id, __dbc_close_reply *reply);
// The number of items under the cursor's key, into count only on status 0.
void serve_dbc_count(int32_t cursor_id, uint32_t flags, __dbc_count_reply *reply);
// Deletes the item under the cursor.
void serve_dbc_del(int32_t cursor_id, uint32_t flags, __dbc_del_reply *reply);
// A new plain cursor duplicating the cursor (VDB_POSITION: at its position);
// cursor_id on success. It shares the source's slot only when the source
// shares one (a transaction's, a join cursor's).
void serve_dbc_dup(int32_t cursor_id, uint32_t flags, __dbc_dup_reply *reply);
// Reads through the cursor; the reply as serve_db_get's (copies allocated
// with the environment of the cursor's database).
void serve_dbc_get(int32_t cursor_id, uint32_t key_plen, uint32_t key_poff, uint32_t key_flags,
                   const void *key_bytes, u_int key_len, uint32_t data_plen, uint32_t data_poff,
                   uint32_t data_flags, const void *data_bytes, u_int data_len, uint32_t flags,
                   __dbc_get_reply *reply, int *free_reply);
// Writes through the cursor. After a successful VDB_AFTER or VDB_BEFORE on a
// record-number (VDB_RECNO) database, key_bytes describes the new record's
// key where the library left it (no copy: the reply owns nothing);
// otherwise it is empty. *free_reply stays 0.
void serve_dbc_put(int32_t cursor_id, uint32_t key_plen, uint32_t key_poff, uint32_t key_flags,
                   const void *key_bytes, u_int key_len, uint32_t data_plen, uint32_t data_poff,
                   uint32_t data_flags, const void *data_bytes, u_int data_len, uint32_t flags,
                   __dbc_put_reply *reply, int *free_reply);

#endif  // VDB_HANDLERS_DB_SERVER_PROC_H
