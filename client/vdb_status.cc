// The texts of the statuses that a client call can return; the library's
// codes read as the storage library's own texts do.
#include "vdb_status.h"

#include <stdio.h>
#include <string.h>

#include "db_server.h"
#include "vdb.h"
#include "vdb_rpc.h"

namespace vdb {

namespace {

struct status_row {
    int code;
    const char *text;
};

const status_row kTexts[] = {
    {0, "Successful return: 0"},
    {VDB_INCOMPLETE, "VDB_INCOMPLETE: Sync didn't finish"},
    {VDB_KEYEMPTY, "VDB_KEYEMPTY: Non-existent key/data pair"},
    {VDB_KEYEXIST, "VDB_KEYEXIST: Key/data pair already exists"},
    {VDB_LOCK_DEADLOCK, "VDB_LOCK_DEADLOCK: Locker killed to resolve a deadlock"},
    {VDB_LOCK_NOTGRANTED, "VDB_LOCK_NOTGRANTED: Lock not granted"},
    {VDB_NOTFOUND, "VDB_NOTFOUND: No matching key/data pair found"},
    {VDB_OLD_VERSION, "VDB_OLD_VERSION: Database requires a version upgrade"},
    {VDB_RUNRECOVERY, "VDB_RUNRECOVERY: Fatal error, run database recovery"},
    {DB_SRV_BAD_HOME, "DB_SRV_BAD_HOME: No home of that name is served"},
    {DB_SRV_BAD_ID, "DB_SRV_BAD_ID: No handle of that ID and kind on the server"},
    {VDB_CLIENT_RPC_ERROR, "VDB_CLIENT_RPC_ERROR: The call did not complete"},
};

}  // namespace

const char *status_text(int status) {
    for (const status_row &row : kTexts)
        if (row.code == status) return row.text;
    if (status > 0) return strerror(status);
    thread_local char unknown[40];
    snprintf(unknown, sizeof unknown, "Unknown error: %d", status);
    return unknown;
}

}  // namespace vdb
