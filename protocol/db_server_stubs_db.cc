// The stubs of the transaction and database procedures: each passes its
// record's fields to its handler (empty strings as none) and returns its
// static reply; db_stat first releases the list of its previous reply.
#include "db_server_stubs.h"
#include "handlers/db_server_proc.h"

// ---- Transactions ----------------------------------------------------------

__txn_abort_reply *__db_txn_abort_1(__txn_abort_msg *msg, struct svc_req *) {
    // The handler returns nothing: its outcome travels in the reply record, so the stub hands back
    // the record's address on failure as well as on success.
    __txn_abort_reply *reply = &db_server_replies.txn_abort;
    serve_txn_abort(msg->txn_id, reply);
    return reply;
}

__txn_begin_reply *__db_txn_begin_1(__txn_begin_msg *msg, struct svc_req *) {
    __txn_begin_reply *reply = &db_server_replies.txn_begin;
    serve_txn_begin(msg->env_id, msg->parent_id, msg->flags, reply);
    return reply;
}

__txn_commit_reply *__db_txn_commit_1(__txn_commit_msg *msg, struct svc_req *) {
    __txn_commit_reply *reply = &db_server_replies.txn_commit;
    serve_txn_commit(msg->txn_id, msg->flags, reply);
    return reply;
}

// ---- Databases -------------------------------------------------------------

// The eleven setters share one record shape (db_id, value; status).
#define DB_SERVER_SETTER_STUB(name)                                            \
    __##name##_reply *__db_##name##_1(__##name##_msg *msg, struct svc_req *) { \
        __##name##_reply *reply = &db_server_replies.name;                     \
        serve_##name(msg->db_id, msg->value, reply);                           \
        return reply;                                                          \
    }
// Each line pastes the name into the record types, the stub and the handler: db_bt_maxkey defines
// __db_db_bt_maxkey_1, which calls serve_db_bt_maxkey and fills db_server_replies.db_bt_maxkey. A
// procedure fits here only if its message has both db_id and value.
DB_SERVER_SETTER_STUB(db_bt_maxkey)
DB_SERVER_SETTER_STUB(db_bt_minkey)
DB_SERVER_SETTER_STUB(db_extentsize)
DB_SERVER_SETTER_STUB(db_flags)
DB_SERVER_SETTER_STUB(db_h_ffactor)
DB_SERVER_SETTER_STUB(db_h_nelem)
DB_SERVER_SETTER_STUB(db_lorder)
DB_SERVER_SETTER_STUB(db_pagesize)
DB_SERVER_SETTER_STUB(db_re_delim)
DB_SERVER_SETTER_STUB(db_re_len)
DB_SERVER_SETTER_STUB(db_re_pad)
#undef DB_SERVER_SETTER_STUB

__db_close_reply *__db_db_close_1(__db_close_msg *msg, struct svc_req *) {
    __db_close_reply *reply = &db_server_replies.db_close;
    serve_db_close(msg->db_id, msg->flags, reply);
    return reply;
}

__db_create_reply *__db_db_create_1(__db_create_msg *msg, struct svc_req *) {
    __db_create_reply *reply = &db_server_replies.db_create;
    serve_db_create(msg->flags, msg->env_id, reply);
    return reply;
}

__db_open_reply *__db_db_open_1(__db_open_msg *msg, struct svc_req *) {
    __db_open_reply *reply = &db_server_replies.db_open;
    // Name and subdb are converted separately, so a request with a name and an empty subdb reaches
    // the handler as that name and a null pointer. The handler must accept null for either.
    serve_db_open(msg->db_id, stub_string(msg->name), stub_string(msg->subdb), msg->type,
                  msg->flags, msg->mode, reply);
    return reply;
}

__db_remove_reply *__db_db_remove_1(__db_remove_msg *msg, struct svc_req *) {
    __db_remove_reply *reply = &db_server_replies.db_remove;
    serve_db_remove(msg->db_id, stub_string(msg->name), stub_string(msg->subdb), msg->flags, reply);
    return reply;
}

__db_rename_reply *__db_db_rename_1(__db_rename_msg *msg, struct svc_req *) {
    __db_rename_reply *reply = &db_server_replies.db_rename;
    // The new name goes through the same conversion, so an empty one arrives as null, not as a
    // zero-length name.
    serve_db_rename(msg->db_id, stub_string(msg->name), stub_string(msg->subdb),
                    stub_string(msg->newname), msg->flags, reply);
    return reply;
}

// This reply owns a list that must outlive the return so that it can be encoded. Its release is
// therefore put off until the next call of this stub.
__db_stat_reply *__db_db_stat_1(__db_stat_msg *msg, struct svc_req *) {
    __db_stat_reply *reply = &db_server_replies.db_stat;
    // Must run before the handler, which may overwrite the only pointer to the previous list. At
    // this point the flag still describes the previous call; on the first call it is 0 from static
    // storage, so nothing is freed.
    stub_release(reply, &db_server_free_reply.db_stat);
    // The handler gets the flag just cleared and sets it when the new reply holds an allocated
    // list, which tells the next call's release step to free it.
    serve_db_stat(msg->db_id, msg->flags, reply, &db_server_free_reply.db_stat);
    return reply;
}

__db_swapped_reply *__db_db_swapped_1(__db_swapped_msg *msg, struct svc_req *) {
    __db_swapped_reply *reply = &db_server_replies.db_swapped;
    serve_db_swapped(msg->db_id, reply);
    return reply;
}

__db_sync_reply *__db_db_sync_1(__db_sync_msg *msg, struct svc_req *) {
    __db_sync_reply *reply = &db_server_replies.db_sync;
    serve_db_sync(msg->db_id, msg->flags, reply);
    return reply;
}
