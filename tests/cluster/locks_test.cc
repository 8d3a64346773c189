// The mount table's word on whether a shared home's locks reach other
// servers: NFS mounted so that its locks stay on this machine is found, by
// the mount that holds the home (the longest), and nothing else is.
#include <gtest/gtest.h>

#include <string>

#include "server/cluster/db_server_locks.h"

namespace {

const char kTable[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /srv rw,relatime shared:2 - nfs4 fs:/export rw,vers=4.2,local_lock=none\n"
    "31 30 0:41 / /srv/local rw,relatime shared:3 - nfs4 fs:/x rw,vers=4.2,local_lock=posix\n"
    "32 22 0:42 / /old rw,nolock - nfs fs:/old rw,vers=3\n"
    "33 22 0:43 / /all rw - nfs fs:/all rw,local_lock=all\n"
    "34 22 0:44 / /tmp rw - tmpfs tmpfs rw,local_lock=all\n";

TEST(SharedStorage, LocksThatStayOnOneMachineAreFound) {
    struct row {
        const char *path;
        bool local;
        const char *says;
    };
    const row rows[] = {
        {"/var/db/h1", false, ""},
        {"/srv/h1", false, ""},
        {"/srv/local/h1", true, "nfs4 at /srv/local, mounted local_lock=posix"},
        {"/srv/localx/h1", false, ""},
        {"/old/h1", true, "nfs at /old, mounted nolock"},
        {"/all", true, "mounted local_lock=all"},
        {"/tmp/h1", false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string why;
        EXPECT_EQ(locks_stay_local(kTable, r.path, &why), r.local);
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
    std::string why;
    EXPECT_FALSE(locks_stay_local("not a mount table\n", "/srv/h1", &why));
}

}  // namespace
