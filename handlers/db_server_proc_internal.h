// What the handler files share: the first step of every handler, finding an
// ID of one kind and stamping it, and the making of a new handle with its
// entry. Not for callers outside handlers/.
#ifndef VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H
#define VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H

#include <stdint.h>

#include "db_server_util.h"

// The entry of id when it is a live handle of that kind (KIND_ENV, KIND_DB,
// KIND_TXN or KIND_CURSOR), stamped; otherwise null, with *status set to
// DB_SRV_BAD_ID and nothing stamped.
handle_entry *serve_find(int32_t id, uint32_t kind, int *status);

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

#endif  // VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H
