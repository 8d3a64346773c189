// The texts of the statuses that a client call can return; the library's
// codes read as the storage library's own texts do (one table, vdb_texts.h).
#include "vdb_status.h"

#include <stdio.h>
#include <string.h>

#include "db_server.h"
#include "vdb.h"
#include "vdb_rpc.h"
#include "vdb_texts.h"

namespace vdb {

namespace {

// The server's and the client's own codes, beside the library's.
const vdb_code_text kTexts[] = {
    {0, "Successful return: 0"},
    {DB_SRV_BAD_HOME, "DB_SRV_BAD_HOME: No home of that name is served"},
    {DB_SRV_BAD_ID, "DB_SRV_BAD_ID: No handle of that ID and kind on the server"},
    {VDB_CLIENT_RPC_ERROR, "VDB_CLIENT_RPC_ERROR: The call did not complete"},
};

}  // namespace

const char *status_text(int status) {
    for (const vdb_code_text &row : kVdbCodeTexts)
        if (row.code == status) return row.text;
    for (const vdb_code_text &row : kTexts)
        if (row.code == status) return row.text;
    if (status > 0) return strerror(status);
    thread_local char unknown[40];
    snprintf(unknown, sizeof unknown, "Unknown error: %d", status);
    return unknown;
}

}  // namespace vdb
