// The request handlers (see db_server_proc.h).
#include "db_server_proc.h"

#include "db_server_util.h"
#include "vdb.h"

namespace {

// The path of the registered home that a client names, or none: a client
// names a home only by its registered name, so nothing it sends is a path.
const char *env_home_path(const char *home) {
    return home == nullptr ? nullptr : home_find(home);
}

}  // namespace

void serve_env_create(uint32_t timeout, __env_create_reply *reply) {
    handle_entry *entry = handle_new(&reply->status);
    if (entry == nullptr) return;
    vdb_env *env;
    int ret = db_env_create(&env, 0);
    if (ret != 0) {
        handle_unlink(entry);
        reply->status = ret;
        return;
    }
    entry->kind = KIND_ENV;
    entry->parent = nullptr;
    entry->env_entry = entry;
    entry->handle = env;
    handle_set_timeout(entry, timeout);
    handle_touch(entry);
    reply->env_id = entry->id;
    reply->status = 0;
}

void serve_env_cachesize(int32_t env_id, uint32_t gbytes, uint32_t bytes, uint32_t ncache,
                         __env_cachesize_reply *reply) {
    handle_entry *entry = handle_get(env_id, KIND_ENV);
    if (entry == nullptr) {
        reply->status = DB_SRV_BAD_ID;
        return;
    }
    handle_touch(entry);
    reply->status = vdb_env_set_cachesize(static_cast<vdb_env *>(entry->handle), gbytes, bytes,
                                          static_cast<int>(ncache));
}

void serve_env_flags(int32_t env_id, uint32_t flags, int32_t enable, __env_flags_reply *reply) {
    handle_entry *entry = handle_get(env_id, KIND_ENV);
    if (entry == nullptr) {
        reply->status = DB_SRV_BAD_ID;
        return;
    }
    handle_touch(entry);
    reply->status = vdb_env_set_flags(static_cast<vdb_env *>(entry->handle), flags, enable);
}

void serve_env_open(int32_t env_id, const char *home, uint32_t flags, uint32_t mode,
                    __env_open_reply *reply) {
    handle_entry *entry = handle_get(env_id, KIND_ENV);
    if (entry == nullptr) {
        reply->status = DB_SRV_BAD_ID;
        return;
    }
    handle_touch(entry);
    const char *path = env_home_path(home);
    if (path == nullptr) {
        reply->status = DB_SRV_BAD_HOME;
        return;
    }
    reply->status = vdb_env_open(static_cast<vdb_env *>(entry->handle), path, flags,
                                 static_cast<int>(mode));
}

void serve_env_remove(int32_t env_id, const char *home, uint32_t flags, __env_remove_reply *reply) {
    handle_entry *entry = handle_get(env_id, KIND_ENV);
    if (entry == nullptr) {
        reply->status = DB_SRV_BAD_ID;
        return;
    }
    handle_touch(entry);
    const char *path = env_home_path(home);
    if (path == nullptr) {
        reply->status = DB_SRV_BAD_HOME;
        return;
    }
    int ret = vdb_env_remove(static_cast<vdb_env *>(entry->handle), path, flags);
    handle_delete(entry);
    reply->status = ret;
}

void serve_env_close(int32_t env_id, uint32_t flags, __env_close_reply *reply) {
    reply->status = handle_close_env(env_id, flags);
}
