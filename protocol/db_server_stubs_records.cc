// The stubs of the record and cursor procedures: db_del, db_get,
// db_key_range, db_put, db_cursor, db_join and the six dbc_ procedures. Each
// passes its record's fields to its handler (byte fields as pointer and
// length) and returns its static reply; the four that return bytes run the
// release step first, and db_join turns the wire list into the handler's ID
// array (see db_server_stubs.h).
#include <errno.h>

#include "db_server_stubs.h"
#include "handlers/db_server_proc.h"

// ---- Records ---------------------------------------------------------------

__db_del_reply *__db_db_del_1(__db_del_msg *msg, struct svc_req *) {
    // All db_del calls share this one record, so the caller has to be finished with the returned
    // pointer before the next db_del call writes into it.
    __db_del_reply *reply = &db_server_replies.db_del;
    // The key pointer leads into the decoded message, so the message must stay allocated until the
    // handler returns.
    serve_db_del(msg->db_id, msg->txn_id, msg->key_plen, msg->key_poff, msg->key_flags,
                 msg->key_bytes.key_bytes_val, msg->key_bytes.key_bytes_len, msg->flags, reply);
    return reply;
}

__db_get_reply *__db_db_get_1(__db_get_msg *msg, struct svc_req *) {
    __db_get_reply *reply = &db_server_replies.db_get;
    // The flag is static like the reply because it has to last from one call to the next: the
    // handler is given its address now, and stub_release is given the same address at the start of
    // the next db_get.
    int *free_reply = &db_server_free_reply.db_get;
    // This has to come before the handler, which is given the same reply and flag and could
    // overwrite what the release step needs from the previous call. Releasing here rather than
    // after the handler keeps the returned bytes usable once the stub has returned.
    stub_release(reply, free_reply);
    serve_db_get(msg->db_id, msg->txn_id, msg->key_plen, msg->key_poff, msg->key_flags,
                 msg->key_bytes.key_bytes_val, msg->key_bytes.key_bytes_len, msg->data_plen,
                 msg->data_poff, msg->data_flags, msg->data_bytes.data_bytes_val,
                 msg->data_bytes.data_bytes_len, msg->flags, reply, free_reply);
    return reply;
}

// The key goes in but no bytes come back, so there is no free flag and no release step, unlike in
// db_get.
__db_key_range_reply *__db_db_key_range_1(__db_key_range_msg *msg, struct svc_req *) {
    __db_key_range_reply *reply = &db_server_replies.db_key_range;
    serve_db_key_range(msg->db_id, msg->txn_id, msg->key_plen, msg->key_poff, msg->key_flags,
                       msg->key_bytes.key_bytes_val, msg->key_bytes.key_bytes_len, msg->flags,
                       reply);
    return reply;
}

// A put can return bytes too, so it follows the same order as db_get: release the previous reply,
// then call the handler with the reply and its flag.
__db_put_reply *__db_db_put_1(__db_put_msg *msg, struct svc_req *) {
    __db_put_reply *reply = &db_server_replies.db_put;
    int *free_reply = &db_server_free_reply.db_put;
    stub_release(reply, free_reply);
    serve_db_put(msg->db_id, msg->txn_id, msg->key_plen, msg->key_poff, msg->key_flags,
                 msg->key_bytes.key_bytes_val, msg->key_bytes.key_bytes_len, msg->data_plen,
                 msg->data_poff, msg->data_flags, msg->data_bytes.data_bytes_val,
                 msg->data_bytes.data_bytes_len, msg->flags, reply, free_reply);
    return reply;
}

// ---- Cursors ---------------------------------------------------------------

__db_cursor_reply *__db_db_cursor_1(__db_cursor_msg *msg, struct svc_req *) {
    __db_cursor_reply *reply = &db_server_replies.db_cursor;
    serve_db_cursor(msg->db_id, msg->txn_id, msg->flags, reply);
    return reply;
}

// An empty list, an entry too short to hold an ID, or a list whose first ID
// is 0 names no cursor: EINVAL, and the handler is not called.
__db_join_reply *__db_db_join_1(__db_join_msg *msg, struct svc_req *) {
    __db_join_reply *reply = &db_server_replies.db_join;
    int32_t *ids = nullptr;
    size_t words = 0;
    // A build error becomes the reply's status as it stands. The early return skips join_ids_free,
    // so this relies on join_ids_build leaving no array behind when it fails.
    reply->status = join_ids_build(msg->cursors, &ids, &words);
    if (reply->status != 0) return reply;
    // Only the first ID is tested: a list of 0, 7 is refused although 7 follows. The handler gets
    // no count, so it must find the end of the list from the array itself.
    if (ids[0] == 0)
        reply->status = EINVAL;
    else
        serve_db_join(msg->db_id, ids, msg->flags, reply);
    // Both the refused and the served list end here. The array is gone once the stub returns, so
    // the handler must not keep the pointer.
    join_ids_free(ids, words);
    return reply;
}

__dbc_close_reply *__db_dbc_close_1(__dbc_close_msg *msg, struct svc_req *) {
    __dbc_close_reply *reply = &db_server_replies.dbc_close;
    serve_dbc_close(msg->cursor_id, reply);
    return reply;
}

__dbc_count_reply *__db_dbc_count_1(__dbc_count_msg *msg, struct svc_req *) {
    __dbc_count_reply *reply = &db_server_replies.dbc_count;
    serve_dbc_count(msg->cursor_id, msg->flags, reply);
    return reply;
}

__dbc_del_reply *__db_dbc_del_1(__dbc_del_msg *msg, struct svc_req *) {
    __dbc_del_reply *reply = &db_server_replies.dbc_del;
    serve_dbc_del(msg->cursor_id, msg->flags, reply);
    return reply;
}

__dbc_dup_reply *__db_dbc_dup_1(__dbc_dup_msg *msg, struct svc_req *) {
    __dbc_dup_reply *reply = &db_server_replies.dbc_dup;
    serve_dbc_dup(msg->cursor_id, msg->flags, reply);
    return reply;
}

// The cursor ID alone says what to read from; no database or transaction ID is passed, unlike in
// db_get. The release step again precedes the handler.
__dbc_get_reply *__db_dbc_get_1(__dbc_get_msg *msg, struct svc_req *) {
    __dbc_get_reply *reply = &db_server_replies.dbc_get;
    int *free_reply = &db_server_free_reply.dbc_get;
    stub_release(reply, free_reply);
    serve_dbc_get(msg->cursor_id, msg->key_plen, msg->key_poff, msg->key_flags,
                  msg->key_bytes.key_bytes_val, msg->key_bytes.key_bytes_len, msg->data_plen,
                  msg->data_poff, msg->data_flags, msg->data_bytes.data_bytes_val,
                  msg->data_bytes.data_bytes_len, msg->flags, reply, free_reply);
    return reply;
}

__dbc_put_reply *__db_dbc_put_1(__dbc_put_msg *msg, struct svc_req *) {
    __dbc_put_reply *reply = &db_server_replies.dbc_put;
    int *free_reply = &db_server_free_reply.dbc_put;
    stub_release(reply, free_reply);
    serve_dbc_put(msg->cursor_id, msg->key_plen, msg->key_poff, msg->key_flags,
                  msg->key_bytes.key_bytes_val, msg->key_bytes.key_bytes_len, msg->data_plen,
                  msg->data_poff, msg->data_flags, msg->data_bytes.data_bytes_val,
                  msg->data_bytes.data_bytes_len, msg->flags, reply, free_reply);
    return reply;
}
