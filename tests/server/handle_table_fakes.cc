// Link seam for the handle-table tests: defines the library's cursor close,
// environment close and transaction abort (recording each call), and the
// test clock.
#include "handle_table_fakes.h"

#include "server/db_server_util.h"
#include "vdb.h"

std::vector<fake_call> fake_calls;
int fake_status = 0;
time_t fake_now = 1000;
int fake_clock_reads = 0;

time_t fake_clock(time_t *out) {
    fake_clock_reads++;
    if (out != nullptr) *out = fake_now;
    return fake_now;
}

extern "C" int vdb_cursor_close(vdb_cursor *cursor) {
    fake_calls.push_back({"cursor_close", cursor, 0});
    return fake_status;
}

extern "C" int vdb_env_close(vdb_env *env, uint32_t flags) {
    fake_calls.push_back({"env_close", env, flags});
    return fake_status;
}

extern "C" int txn_abort(vdb_txn *txn) {
    fake_calls.push_back({"txn_abort", txn, 0});
    return fake_status;
}
