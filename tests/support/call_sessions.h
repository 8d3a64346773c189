// Test support: scripted sessions for the in-process harness, one per group
// of procedures (environments, transactions, database set-up and
// maintenance, records, cursors and joins, timeouts). Each is a valid
// session that a client could send, and together they call every procedure.
// They seed the call fuzzer's corpus and drive the allocation countdown.
#ifndef VDB_TESTS_SUPPORT_CALL_SESSIONS_H
#define VDB_TESTS_SUPPORT_CALL_SESSIONS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace vdb_test {

// One step: a call of proc with its encoded arguments, or (proc 0) a move
// of the clock by advance seconds.
struct session_step {
    unsigned proc;
    std::string args;
    uint32_t advance;
};

struct session_script {
    std::string name;
    std::vector<session_step> steps;
};

// Every group's session.
std::vector<session_script> call_sessions();

// A session in the call fuzzer's input format.
std::string session_fuzz_input(const session_script &script);

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_CALL_SESSIONS_H
