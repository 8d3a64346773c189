// Upgrades of stores written by older formats of the library, run by the
// first open of a home whose catalog names such a format.
#ifndef VDB_STORAGE_VDB_UPGRADE_H
#define VDB_STORAGE_VDB_UPGRADE_H

namespace vdb {

struct Engine;

// Brings the open store of e to the format of today: renumbering recno
// records rekeyed as lists, then counts, counted blocks, the index of
// unsorted duplicates and the new format in one synced batch. A crash part
// way leaves a store that the next open upgrades again. 0 or the engine's
// status.
int store_upgrade(Engine *e);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_UPGRADE_H
