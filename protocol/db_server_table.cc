// The dispatch table: for each procedure number, its name, the XDR routines
// of its argument and reply records, the size of its argument record and its
// stub. Expanded from the one procedure list.
#include "db_server_table.h"

#include "db_server_stubs.h"

#define DB_SERVER_ROW(num, name)              \
    {num,                                     \
     #name,                                   \
     DB_SERVER_XDRPROC(xdr___##name##_msg),   \
     DB_SERVER_XDRPROC(xdr___##name##_reply), \
     sizeof(__##name##_msg),                  \
     reinterpret_cast<db_server_stub>(__db_##name##_1)},

const db_server_proc db_server_procs[DB_SERVER_MAXPROC + 1] = {
    {0, "null", DB_SERVER_XDRPROC(xdr_void), DB_SERVER_XDRPROC(xdr_void), 0, nullptr},
    DB_SERVER_PROCEDURES(DB_SERVER_ROW)};
