// The procedure list of program 351457 version 1: the one place that names
// the forty procedures. Each row is X(number, name, served): the records are
// __NAME_msg and __NAME_reply with the routines xdr___NAME_msg and
// xdr___NAME_reply, and the server's stub is __db_NAME_1. served is 1 once
// the stub and its handler exist; until then the server answers the number
// with PROC_UNAVAIL. The server's dispatch table and the client's call table
// are both expanded from this list, and a test checks it against
// db_server.x.
#ifndef VDB_PROTOCOL_DB_SERVER_PROCS_H
#define VDB_PROTOCOL_DB_SERVER_PROCS_H

#define DB_SERVER_PROCEDURES(X) \
    X(1, env_cachesize, 1)      \
    X(2, env_close, 1)          \
    X(3, env_create, 1)         \
    X(4, env_flags, 1)          \
    X(5, env_open, 1)           \
    X(6, env_remove, 1)         \
    X(7, txn_abort, 1)          \
    X(8, txn_begin, 1)          \
    X(9, txn_commit, 1)         \
    X(10, db_bt_maxkey, 1)      \
    X(11, db_bt_minkey, 1)      \
    X(12, db_close, 1)          \
    X(13, db_create, 1)         \
    X(14, db_del, 1)            \
    X(15, db_extentsize, 1)     \
    X(16, db_flags, 1)          \
    X(17, db_get, 1)            \
    X(18, db_h_ffactor, 1)      \
    X(19, db_h_nelem, 1)        \
    X(20, db_key_range, 1)      \
    X(21, db_lorder, 1)         \
    X(22, db_open, 1)           \
    X(23, db_pagesize, 1)       \
    X(24, db_put, 1)            \
    X(25, db_re_delim, 1)       \
    X(26, db_re_len, 1)         \
    X(27, db_re_pad, 1)         \
    X(28, db_remove, 1)         \
    X(29, db_rename, 1)         \
    X(30, db_stat, 1)           \
    X(31, db_swapped, 1)        \
    X(32, db_sync, 1)           \
    X(33, db_cursor, 1)         \
    X(34, db_join, 1)           \
    X(35, dbc_close, 1)         \
    X(36, dbc_count, 1)         \
    X(37, dbc_del, 1)           \
    X(38, dbc_dup, 1)           \
    X(39, dbc_get, 1)           \
    X(40, dbc_put, 1)           \
    /* end */

// An XDR routine as the generic xdrproc_t that the RPC calls take. The cast
// goes through a plain function pointer, which C++ allows between any two
// function types, instead of tripping over rpcgen's prototypes.
#define DB_SERVER_XDRPROC(routine) \
    reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(routine))

#endif  // VDB_PROTOCOL_DB_SERVER_PROCS_H
