// The procedure list of program 351457 version 1: the one place that names
// the forty procedures. Each row is X(number, name): the records are
// __NAME_msg and __NAME_reply with the routines xdr___NAME_msg and
// xdr___NAME_reply, and the server's stub is __db_NAME_1. The server's
// dispatch table and the client's call table
// are both expanded from this list, and a test checks it against
// db_server.x.
#ifndef VDB_PROTOCOL_DB_SERVER_PROCS_H
#define VDB_PROTOCOL_DB_SERVER_PROCS_H

#define DB_SERVER_PROCEDURES(X) \
    X(1, env_cachesize)         \
    X(2, env_close)             \
    X(3, env_create)            \
    X(4, env_flags)             \
    X(5, env_open)              \
    X(6, env_remove)            \
    X(7, txn_abort)             \
    X(8, txn_begin)             \
    X(9, txn_commit)            \
    X(10, db_bt_maxkey)         \
    X(11, db_bt_minkey)         \
    X(12, db_close)             \
    X(13, db_create)            \
    X(14, db_del)               \
    X(15, db_extentsize)        \
    X(16, db_flags)             \
    X(17, db_get)               \
    X(18, db_h_ffactor)         \
    X(19, db_h_nelem)           \
    X(20, db_key_range)         \
    X(21, db_lorder)            \
    X(22, db_open)              \
    X(23, db_pagesize)          \
    X(24, db_put)               \
    X(25, db_re_delim)          \
    X(26, db_re_len)            \
    X(27, db_re_pad)            \
    X(28, db_remove)            \
    X(29, db_rename)            \
    X(30, db_stat)              \
    X(31, db_swapped)           \
    X(32, db_sync)              \
    X(33, db_cursor)            \
    X(34, db_join)              \
    X(35, dbc_close)            \
    X(36, dbc_count)            \
    X(37, dbc_del)              \
    X(38, dbc_dup)              \
    X(39, dbc_get)              \
    X(40, dbc_put)              \
    /* end */

// An XDR routine as the generic xdrproc_t that the RPC calls take. The cast
// goes through a plain function pointer, which C++ allows between any two
// function types, instead of tripping over rpcgen's prototypes.
#define DB_SERVER_XDRPROC(routine) \
    reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(routine))

#endif  // VDB_PROTOCOL_DB_SERVER_PROCS_H
