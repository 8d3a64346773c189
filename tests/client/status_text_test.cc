// The client's own status texts: the library's codes read exactly as the
// storage library's texts, the server's and the client's own codes have
// texts of their own, and anything else is named as unknown.
#include <gtest/gtest.h>
#include <errno.h>

#include <string>

#include "db_server.h"
#include "vdb.h"
#include "vdb_rpc.h"
#include "vdb_status.h"

namespace {

TEST(StatusText, LibraryCodesMatchTheLibrary) {
    const int codes[] = {0,
                         VDB_INCOMPLETE,
                         VDB_KEYEMPTY,
                         VDB_KEYEXIST,
                         VDB_LOCK_DEADLOCK,
                         VDB_LOCK_NOTGRANTED,
                         VDB_NOTFOUND,
                         VDB_OLD_VERSION,
                         VDB_RUNRECOVERY,
                         EINVAL,
                         ENOENT,
                         ENOMEM,
                         -12345};
    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(std::string(vdb::status_text(code)), db_strerror(code));
    }
}

TEST(StatusText, ServerAndClientCodesHaveTheirOwn) {
    const int codes[] = {DB_SRV_BAD_ID, DB_SRV_BAD_HOME, VDB_CLIENT_RPC_ERROR};
    for (int code : codes) {
        SCOPED_TRACE(code);
        std::string text = vdb::status_text(code);
        EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
        EXPECT_EQ(text.compare(0, 3, code == VDB_CLIENT_RPC_ERROR ? "VDB" : "DB_"), 0) << text;
    }
}

}  // namespace
