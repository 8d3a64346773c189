// What the handler files share: the first step of every handler, finding an
// ID of one kind and stamping it. Not for callers outside handlers/.
#ifndef VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H
#define VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H

#include <stdint.h>

#include "db_server_util.h"

// The entry of id when it is a live handle of that kind (KIND_ENV, KIND_DB,
// KIND_TXN or KIND_CURSOR), stamped; otherwise null, with *status set to
// DB_SRV_BAD_ID and nothing stamped.
handle_entry *serve_find(int32_t id, uint32_t kind, int *status);

#endif  // VDB_HANDLERS_DB_SERVER_PROC_INTERNAL_H
