// The environment handlers and the lookup that every handler starts with
// (see db_server_proc.h).
#include "handlers/db_server_proc.h"

#include <errno.h>

#include "handlers/db_server_proc_internal.h"
#include "server/access/db_server_access.h"
#include "server/db_server_util.h"
#include "storage/vdb.h"

namespace {

// The lookups' last step: DB_SRV_BAD_ID for none, else the entry stamped.
handle_entry *serve_found(handle_entry *entry, int *status) {
    if (entry == nullptr) {
        *status = DB_SRV_BAD_ID;
        return nullptr;
    }
    handle_touch(entry);
    return entry;
}

}  // namespace

handle_entry *serve_find_ending(int32_t id, uint32_t kind, int *status) {
    return serve_found(handle_get(id, kind), status);
}

handle_entry *serve_find(int32_t id, uint32_t kind, int *status) {
    handle_entry *entry = handle_get(id, kind);
    // A home that reread rules took from the caller hides the handles
    // opened in it as well.
    if (entry != nullptr && access_home_mode(handle_home(entry)) == ACCESS_NONE) entry = nullptr;
    return serve_found(entry, status);
}

int serve_writable(const handle_entry *entry) {
    return access_home_writable(handle_home(entry));
}

int serve_read_access(const handle_entry *entry, vdb_txn *txn, bool writes_lock) {
    if (serve_writable(entry) == 0) return 0;
    if (writes_lock) return EACCES;
    // Shared locks taken for a reader who cannot write would hold writers
    // up to its commit; the snapshot keeps its reads repeatable without.
    return txn == nullptr ? 0 : vdb_txn_read_snapshot(txn);
}

namespace {

// The environment of env_id, stamped, and the index and path of the
// registered home that the client names: 0, DB_SRV_BAD_ID, or
// DB_SRV_BAD_HOME when home is none, no home has that name or the access
// rules give the caller none of it (a stranger learns nothing of the home).
// A client names a home only by its registered name, so nothing it sends is
// ever taken as a path.
int serve_find_env_home(int32_t env_id, const char *home, handle_entry **entry, int *index,
                        const char **path) {
    int status = 0;
    *entry = serve_find(env_id, KIND_ENV, &status);
    if (*entry == nullptr) return status;
    *index = access_home_find(home, path);
    return *index < 0 ? DB_SRV_BAD_HOME : 0;
}

}  // namespace

void serve_env_create(uint32_t timeout, __env_create_reply *reply) {
    handle_entry *entry = serve_make<vdb_env>(KIND_ENV, &reply->status,
                                              [](vdb_env **env) { return db_env_create(env, 0); });
    if (entry == nullptr) return;
    entry->parent = nullptr;
    entry->env_entry = entry;
    handle_set_timeout(entry, timeout);
    handle_touch(entry);
    reply->env_id = entry->id;
    reply->status = 0;
}

void serve_env_cachesize(int32_t env_id, uint32_t gbytes, uint32_t bytes, uint32_t ncache,
                         __env_cachesize_reply *reply) {
    handle_entry *entry = serve_find(env_id, KIND_ENV, &reply->status);
    if (entry == nullptr) return;
    reply->status = vdb_env_set_cachesize(env_of(entry), gbytes, bytes, static_cast<int>(ncache));
}

void serve_env_flags(int32_t env_id, uint32_t flags, int32_t enable, __env_flags_reply *reply) {
    handle_entry *entry = serve_find(env_id, KIND_ENV, &reply->status);
    if (entry == nullptr) return;
    reply->status = vdb_env_set_flags(env_of(entry), flags, enable);
}

void serve_env_open(int32_t env_id, const char *home, uint32_t flags, uint32_t mode,
                    __env_open_reply *reply) {
    handle_entry *entry;
    int index;
    const char *path;
    reply->status = serve_find_env_home(env_id, home, &entry, &index, &path);
    if (reply->status != 0) return;
    // A failed open leaves the entry as it is: the handle stays usable.
    reply->status = vdb_env_open(env_of(entry), path, flags, static_cast<int>(mode));
    if (reply->status == 0) handle_set_home(entry, index);
}

void serve_env_remove(int32_t env_id, const char *home, uint32_t flags, __env_remove_reply *reply) {
    handle_entry *entry;
    int index;
    const char *path;
    reply->status = serve_find_env_home(env_id, home, &entry, &index, &path);
    if (reply->status != 0) return;
    reply->status = access_home_writable(index);
    if (reply->status != 0) return;
    // The library has ended the handle whatever it answers.
    int ret = vdb_env_remove(env_of(entry), path, flags);
    handle_delete(entry);
    reply->status = ret;
}

void serve_env_close(int32_t env_id, uint32_t flags, __env_close_reply *reply) {
    if (serve_find_ending(env_id, KIND_ENV, &reply->status) == nullptr) return;
    reply->status = handle_close_env(env_id, flags);
}
