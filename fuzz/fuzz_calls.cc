// Fuzz target: the server's calls in-process. An input is a session, a
// sequence of steps that share one handle table, library and clock:
//
//   step := selector:u8 ...
//     selector % 64 in 0..40: a call of that procedure; length:u16 (little
//       endian), then that many argument bytes (fewer when the input ends).
//     otherwise: seconds:u16 (little endian), by which the clock moves.
//
// Argument words may name the session's handles by the order it made them
// (harness_ref), so that mutations reach transactions, cursors and joins.
// After every call the reply must have been encoded and the handle table
// must hold its invariants; at the end every environment is closed through
// the sweep and the table must be empty. Any breach aborts with its reason.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "call_harness.h"

namespace {

constexpr size_t kMaxSteps = 64;

[[noreturn]] void breach(const std::string &what) {
    fprintf(stderr, "fuzz_calls: %s\n", what.c_str());
    abort();
}

uint16_t read_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *dir = getenv("VDB_FUZZ_DIR");
    std::string failed = vdb_test::harness_init(dir != nullptr ? dir : "/dev/shm");
    if (!failed.empty()) failed = vdb_test::harness_init();
    if (!failed.empty()) breach(failed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t at = 0;
    for (size_t step = 0; step < kMaxSteps && at + 3 <= size; ++step) {
        unsigned selector = data[at] % 64;
        uint16_t word = read_u16(data + at + 1);
        at += 3;
        if (selector > 40) {
            vdb_test::harness_advance(word);
            continue;
        }
        size_t len = word < size - at ? word : size - at;
        vdb_test::harness_result r = vdb_test::harness_call(selector, data + at, len);
        at += len;
        if (r.decoded && !r.encoded)
            breach("the reply of procedure " + std::to_string(selector) + " did not encode");
        std::string broken = vdb_test::handle_table_check();
        if (!broken.empty()) breach("after procedure " + std::to_string(selector) + ": " + broken);
    }
    std::string left = vdb_test::harness_reset();
    if (!left.empty()) breach(left);
    return 0;
}
