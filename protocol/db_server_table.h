// The server's dispatch table, indexed by procedure number (0 to 40). Row i
// holds number i; only the null procedure's row has no stub.
#ifndef VDB_PROTOCOL_DB_SERVER_TABLE_H
#define VDB_PROTOCOL_DB_SERVER_TABLE_H

#include <stddef.h>

#include "db_server.h"
#include "db_server_procs.h"

// A stub takes the decoded argument record and the call, and returns its
// reply record (never none).
typedef void *(*db_server_stub)(void *msg, struct svc_req *req);

struct db_server_proc {
    unsigned number;
    const char *name;
    xdrproc_t arg_routine;
    xdrproc_t reply_routine;
    size_t arg_size;
    db_server_stub stub;  // null: not served
};

extern const db_server_proc db_server_procs[DB_SERVER_MAXPROC + 1];

// Storage for any one decoded argument record.
union db_server_args {
#define DB_SERVER_ARG_FIELD(num, name) __##name##_msg name;
    DB_SERVER_PROCEDURES(DB_SERVER_ARG_FIELD)
#undef DB_SERVER_ARG_FIELD
};

#endif  // VDB_PROTOCOL_DB_SERVER_TABLE_H
