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

#endif  // VDB_HANDLERS_DB_SERVER_PROC_H
