// The engine's sizes of a key range, spread over its levels. The sorted
// files' bytes in the range come from the engine's size approximation; how
// they divide among the levels follows the sizes of the files of each level
// that overlap the range (a file shared with other databases counts whole,
// so only the shares are taken from it, never the total).
#include "vdb_sizes.h"

#include <algorithm>
#include <vector>

#include <rocksdb/metadata.h>

namespace vdb {

namespace {

uint32_t pages_of(double bytes, uint32_t pagesize) {
    double pages = bytes / pagesize;
    if (pages <= 0) return 0;
    if (pages >= UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(pages) + (pages > static_cast<uint32_t>(pages) ? 1 : 0);
}

}  // namespace

SizeEstimate size_estimate(rocksdb::DB *db, rocksdb::ColumnFamilyHandle *cf,
                           const std::string &begin, const std::string &end, uint32_t pagesize,
                           uint64_t items) {
    SizeEstimate est;
    if (pagesize == 0) pagesize = 4096;
    rocksdb::Range range(begin, end);
    uint64_t mem_count = 0, mem_bytes = 0, file_bytes = 0;
    db->GetApproximateMemTableStats(cf, range, &mem_count, &mem_bytes);
    // The memtables' count is sampled and may miss by far on a small range;
    // the exact number of records bounds it.
    if (mem_count > items && mem_count > 0)
        mem_bytes = static_cast<uint64_t>(static_cast<double>(mem_bytes) * items / mem_count);
    rocksdb::SizeApproximationOptions files;
    files.include_files = true;
    files.include_memtables = false;
    if (!db->GetApproximateSizes(files, cf, &range, 1, &file_bytes).ok()) file_bytes = 0;

    // The bytes of each level's files that overlap the range.
    rocksdb::ColumnFamilyMetaData meta;
    db->GetColumnFamilyMetaData(cf, &meta);
    std::vector<double> level_share;
    double overlap_total = 0;
    for (const rocksdb::LevelMetaData &level : meta.levels) {
        double overlap = 0;
        for (const rocksdb::SstFileMetaData &f : level.files)
            if (f.smallestkey < end && f.largestkey >= begin)
                overlap += static_cast<double>(f.size);
        if (overlap > 0) level_share.push_back(overlap);
        overlap_total += overlap;
    }
    // Memtables first, then the levels of files from the top down.
    std::vector<double> bytes;
    if (mem_bytes > 0) bytes.push_back(static_cast<double>(mem_bytes));
    if (file_bytes > 0 && overlap_total > 0) {
        for (double share : level_share)
            bytes.push_back(static_cast<double>(file_bytes) * share / overlap_total);
    } else if (file_bytes > 0) {
        bytes.push_back(static_cast<double>(file_bytes));
    }
    if (bytes.empty()) return est;
    est.levels = static_cast<uint32_t>(bytes.size());
    double upper = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i++) upper += bytes[i];
    est.int_pg = pages_of(upper, pagesize);
    est.leaf_pg = std::max<uint32_t>(1, pages_of(bytes.back(), pagesize));
    uint64_t all = uint64_t(est.int_pg) + est.leaf_pg;
    est.pages = static_cast<uint32_t>(std::min<uint64_t>(all, UINT32_MAX));
    return est;
}

}  // namespace vdb
