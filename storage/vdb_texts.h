// The texts of the library's own status codes, in one table that the
// library (db_strerror) and the client library (vdb::status_text, which
// does not link the library) both read.
#ifndef VDB_STORAGE_VDB_TEXTS_H
#define VDB_STORAGE_VDB_TEXTS_H

#include "vdb.h"

struct vdb_code_text {
    int code;
    const char *text;
};

inline constexpr vdb_code_text kVdbCodeTexts[] = {
    {VDB_INCOMPLETE, "VDB_INCOMPLETE: Sync didn't finish"},
    {VDB_KEYEMPTY, "VDB_KEYEMPTY: Non-existent key/data pair"},
    {VDB_KEYEXIST, "VDB_KEYEXIST: Key/data pair already exists"},
    {VDB_LOCK_DEADLOCK, "VDB_LOCK_DEADLOCK: Locker killed to resolve a deadlock"},
    {VDB_LOCK_NOTGRANTED, "VDB_LOCK_NOTGRANTED: Lock not granted"},
    {VDB_NOTFOUND, "VDB_NOTFOUND: No matching key/data pair found"},
    {VDB_OLD_VERSION, "VDB_OLD_VERSION: Database requires a version upgrade"},
    {VDB_RUNRECOVERY, "VDB_RUNRECOVERY: Fatal error, run database recovery"},
};

#endif  // VDB_STORAGE_VDB_TEXTS_H
