// The library-wide functions: version and error texts, the allocator with its
// failure hook, number parsing and path splitting. They hold no state but the
// hook's countdown, and need no open environment.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

#include <rocksdb/version.h>

#include "vdb.h"
#include "vdb_texts.h"

namespace {

#define VDB_STR2(x) #x
#define VDB_STR(x) VDB_STR2(x)
const char kVersionText[] = "Varnholt DB 3.2.9 (RocksDB " VDB_STR(ROCKSDB_MAJOR) "." VDB_STR(
    ROCKSDB_MINOR) "." VDB_STR(ROCKSDB_PATCH) ")";

// The countdown of the allocation-failure hook: 0 is disarmed, otherwise the
// allocation that brings it to 0 fails.
unsigned fail_countdown = 0;
int fail_fired = 0;

}  // namespace

const char *db_version(int *major, int *minor, int *patch) {
    if (major != nullptr) *major = VDB_VERSION_MAJOR;
    if (minor != nullptr) *minor = VDB_VERSION_MINOR;
    if (patch != nullptr) *patch = VDB_VERSION_PATCH;
    return kVersionText;
}

const char *db_strerror(int status) {
    if (status == 0) return "Successful return: 0";
    if (status > 0) return strerror(status);
    for (const vdb_code_text &e : kVdbCodeTexts)
        if (e.code == status) return e.text;
    // One thread calls the library, so one buffer serves every caller.
    static char unknown[64];
    snprintf(unknown, sizeof(unknown), "Unknown error: %d", status);
    return unknown;
}

int __os_malloc(vdb_env *, size_t size, void *(*)(size_t), void *result) {
    if (fail_countdown != 0 && --fail_countdown == 0) {
        fail_fired = 1;
        return ENOMEM;
    }
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) return ENOMEM;
    *static_cast<void **>(result) = p;
    return 0;
}

void __os_free(void *ptr, size_t) {
    free(ptr);
}

void __os_malloc_fail_at(unsigned n) {
    fail_countdown = n;
    fail_fired = 0;
}

int __os_malloc_fail_fired(void) {
    return fail_fired;
}

int __db_getlong(vdb_db *, const char *prog, const char *text, long min, long max,
                 int32_t *result) {
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || (errno != 0 && errno != ERANGE)) {
        fprintf(stderr, "%s: %s: %s\n", prog, text, strerror(EINVAL));
        return EINVAL;
    }
    // strtol clamps on overflow and sets ERANGE; the clamped value lies
    // outside any 32-bit range asked for here, so the checks below report it.
    if (value < min) {
        fprintf(stderr, "%s: %s: Less than minimum value (%ld)\n", prog, text, min);
        return ERANGE;
    }
    if (value > max) {
        fprintf(stderr, "%s: %s: Greater than maximum value (%ld)\n", prog, text, max);
        return ERANGE;
    }
    *result = static_cast<int32_t>(value);
    return 0;
}

char *__db_rpath(char *path) {
    return strrchr(path, '/');
}
