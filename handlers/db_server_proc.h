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

// ---- Records ---------------------------------------------------------------
//
// Each takes the database's ID and an optional transaction (txn_id 0: none)
// and the request's items as the client sent them: partial length, offset,
// flag word, then the bytes (pointing into the decoded arguments) and their
// length. db_id and a non-zero txn_id that name no handle of their kind
// answer DB_SRV_BAD_ID without a library call; the database is stamped
// before the transaction is looked up. Any other status is the library's.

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
// failure leaves every listed cursor and the table as they were.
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
