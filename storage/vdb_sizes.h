// Page and level figures of a database's statistics, estimated from the
// engine's own sizes: the bytes that the key range of its records takes in
// the memtables and in each level of sorted files, over the page size.
#ifndef VDB_STORAGE_VDB_SIZES_H
#define VDB_STORAGE_VDB_SIZES_H

#include <stdint.h>

#include <string>

#include <rocksdb/db.h>

namespace vdb {

struct SizeEstimate {
    uint32_t levels = 1;   // engine levels that hold the range (the memtables count as one)
    uint32_t int_pg = 0;   // pages of the levels above the deepest one
    uint32_t leaf_pg = 1;  // pages of the deepest level
    uint32_t pages = 1;    // all of them
};

// The estimate for the keys in [begin, end) of family cf with pages of
// pagesize bytes (0 counts as 4096), which hold items records. A range that the engine reports no
// bytes for gets the figures of an empty tree: one level of one leaf page.
SizeEstimate size_estimate(rocksdb::DB *db, rocksdb::ColumnFamilyHandle *cf,
                           const std::string &begin, const std::string &end, uint32_t pagesize,
                           uint64_t items);

}  // namespace vdb

#endif  // VDB_STORAGE_VDB_SIZES_H
