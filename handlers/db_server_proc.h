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

#endif  // VDB_HANDLERS_DB_SERVER_PROC_H
