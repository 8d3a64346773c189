// The stubs' shared parts: the static reply records, the free_reply flags,
// the release step, and the join-list conversion. Each procedure's stub is
// written beside the others below, with the call of its handler; a procedure
// whose stub is not here yet is not served.
#include "db_server_stubs.h"

#include <errno.h>
#include <string.h>

#include "handlers/db_server_proc.h"
#include "vdb.h"

db_server_reply_storage db_server_replies;
db_server_free_flags db_server_free_reply;

namespace {

// One body for the five release steps: the routine frees whatever the reply
// points at (rpcgen's routines under XDR_FREE), then the byte fields or the
// list are emptied, whatever the flag says.
template <typename Reply>
void release_generic(xdrproc_t routine, Reply *reply, int *free_reply) {
    if (*free_reply) xdr_free(routine, reinterpret_cast<char *>(reply));
    *free_reply = 0;
}

}  // namespace

void stub_release(__db_get_reply *reply, int *free_reply) {
    release_generic(DB_SERVER_XDRPROC(xdr___db_get_reply), reply, free_reply);
    reply->key_bytes = {};
    reply->data_bytes = {};
}

void stub_release(__dbc_get_reply *reply, int *free_reply) {
    release_generic(DB_SERVER_XDRPROC(xdr___dbc_get_reply), reply, free_reply);
    reply->key_bytes = {};
    reply->data_bytes = {};
}

void stub_release(__db_put_reply *reply, int *free_reply) {
    release_generic(DB_SERVER_XDRPROC(xdr___db_put_reply), reply, free_reply);
    reply->key_bytes = {};
}

void stub_release(__dbc_put_reply *reply, int *free_reply) {
    release_generic(DB_SERVER_XDRPROC(xdr___dbc_put_reply), reply, free_reply);
    reply->key_bytes = {};
}

void stub_release(__db_stat_reply *reply, int *free_reply) {
    release_generic(DB_SERVER_XDRPROC(xdr___db_stat_reply), reply, free_reply);
    reply->stats = nullptr;
}

int join_ids_build(const join_id_list list, int32_t **ids, size_t *words) {
    size_t n = 0;
    for (const join_id_node *node = list; node != nullptr; node = node->next) {
        // A short entry holds no whole ID; reading it would run past its end.
        if (node->entry.entry_len < sizeof(int32_t)) return EINVAL;
        ++n;
    }
    if (n == 0) return EINVAL;
    int32_t *array;
    int ret = __os_malloc(nullptr, sizeof(int32_t) * (n + 1), nullptr, &array);
    if (ret != 0) return ret;
    memset(array, 0, sizeof(int32_t) * (n + 1));
    size_t i = 0;
    for (const join_id_node *node = list; node != nullptr; node = node->next)
        memcpy(&array[i++], node->entry.entry_val, sizeof(int32_t));
    *ids = array;
    *words = n + 1;
    return 0;
}

void join_ids_free(int32_t *ids, size_t words) {
    if (ids == nullptr) return;
    __os_free(ids, sizeof(int32_t) * words);
}

// ---- Environments ----------------------------------------------------------

__env_cachesize_reply *__db_env_cachesize_1(__env_cachesize_msg *msg, struct svc_req *) {
    __env_cachesize_reply *reply = &db_server_replies.env_cachesize;
    serve_env_cachesize(msg->env_id, msg->cache_gbytes, msg->cache_bytes, msg->cache_count, reply);
    return reply;
}

__env_close_reply *__db_env_close_1(__env_close_msg *msg, struct svc_req *) {
    __env_close_reply *reply = &db_server_replies.env_close;
    serve_env_close(msg->env_id, msg->flags, reply);
    return reply;
}

__env_create_reply *__db_env_create_1(__env_create_msg *msg, struct svc_req *) {
    __env_create_reply *reply = &db_server_replies.env_create;
    serve_env_create(msg->timeout, reply);
    return reply;
}

__env_flags_reply *__db_env_flags_1(__env_flags_msg *msg, struct svc_req *) {
    __env_flags_reply *reply = &db_server_replies.env_flags;
    serve_env_flags(msg->env_id, msg->flags, msg->enable, reply);
    return reply;
}

__env_open_reply *__db_env_open_1(__env_open_msg *msg, struct svc_req *) {
    __env_open_reply *reply = &db_server_replies.env_open;
    serve_env_open(msg->env_id, stub_string(msg->home), msg->flags, msg->mode, reply);
    return reply;
}

__env_remove_reply *__db_env_remove_1(__env_remove_msg *msg, struct svc_req *) {
    __env_remove_reply *reply = &db_server_replies.env_remove;
    serve_env_remove(msg->env_id, stub_string(msg->home), msg->flags, reply);
    return reply;
}
