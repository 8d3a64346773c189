// The fake library behind the handle-table tests: the three closing calls
// that the table and the sweep make, recorded in order, each answering
// fake_status; and a clock that answers fake_now (-1 to fail).
#ifndef VDB_TESTS_SERVER_HANDLE_TABLE_FAKES_H
#define VDB_TESTS_SERVER_HANDLE_TABLE_FAKES_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

struct fake_call {
    std::string op;  // "cursor_close", "env_close" or "txn_abort"
    void *handle;
    uint32_t flags;  // env_close only
};

extern std::vector<fake_call> fake_calls;
extern int fake_status;
extern time_t fake_now;
extern int fake_clock_reads;

time_t fake_clock(time_t *out);

#endif  // VDB_TESTS_SERVER_HANDLE_TABLE_FAKES_H
