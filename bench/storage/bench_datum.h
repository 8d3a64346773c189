// The datum over a string's bytes that the storage benchmarks pass to the
// library; the string must outlive the datum.
#ifndef VDB_BENCH_STORAGE_BENCH_DATUM_H
#define VDB_BENCH_STORAGE_BENCH_DATUM_H

#include <string.h>

#include <string>

#include "vdb.h"

inline db_datum datum(const std::string &s) {
    db_datum d;
    memset(&d, 0, sizeof(d));
    d.data = const_cast<char *>(s.data());
    d.size = static_cast<uint32_t>(s.size());
    return d;
}

#endif  // VDB_BENCH_STORAGE_BENCH_DATUM_H
