// What the handler tests share: a clock that a test sets (fake_now) or that
// fails, the environment open flags of a transactional home, and the
// registration of a fresh home under a name, as -h does at start-up.
#ifndef VDB_TESTS_HANDLERS_HANDLER_FIXTURE_H
#define VDB_TESTS_HANDLERS_HANDLER_FIXTURE_H

#include <sys/stat.h>
#include <time.h>

#include <list>
#include <string>

#include "server/db_server_util.h"
#include "test_server.h"
#include "vdb.h"

namespace vdb_test {

inline time_t fake_now = 1000;
inline time_t fake_clock(time_t *t) {
    if (t != nullptr) *t = fake_now;
    return fake_now;
}
inline time_t failing_clock(time_t *) {
    return -1;
}

inline const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// Registers a new directory of that name, in a temporary directory that
// lives as long as the process; 0 or home_add's status.
inline int register_home(const std::string &name) {
    static TempDir dir;
    // The registry keeps pointers into the argument, so each one stays, in
    // a list whose elements never move.
    static std::list<std::string> args;
    args.push_back(dir.file(name));
    mkdir(args.back().c_str(), 0755);
    return home_add(&args.back()[0]);
}

}  // namespace vdb_test

#endif  // VDB_TESTS_HANDLERS_HANDLER_FIXTURE_H
