// Test support: the server's calls in-process, without a transport. One
// call takes the road that the dispatcher gives it (decode the argument
// bytes with the procedure's routine over a memory stream, the stub and its
// handler over the real handle table and storage library, the reply encoded,
// the arguments released, one sweep), on a home of its own and with a clock
// that the caller moves. The fuzz targets and the allocation-failure
// countdown share it.
//
// A session's handles can be named by the order in which it made them: an
// argument word holding harness_ref(k), in either byte order, is replaced by
// the ID of the session's k-th handle ahead of decoding. harness_reset
// ends a session: every environment is closed through the sweep, the table
// must then be empty, and every database file the session named is removed
// through an environment handle of the harness's own, so that the next
// session starts from the same state; the home's engine stays open between
// sessions. When the store is made anew (see harness_reset) the engine is
// closed, and a library environment that no table entry holds any more,
// one that a call lost, is reported.
//
// Process-wide state, one thread, like the server itself.
#ifndef VDB_TESTS_SUPPORT_CALL_HARNESS_H
#define VDB_TESTS_SUPPORT_CALL_HARNESS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

namespace vdb_test {

// The home that clients of the harness name in env_open and env_remove.
constexpr const char *kHarnessHome = "h";
// The clock's reading at the start of every session.
constexpr time_t kHarnessEpoch = 1000;

// The argument word that stands for the session's k-th handle (k < 256).
constexpr uint32_t harness_ref(uint32_t k) {
    return 0x7fffff00u | (k & 0xffu);
}

// Registers the home kHarnessHome in a fresh directory under dir (null:
// $TMPDIR or /tmp), installs the harness clock and the server's settings
// (def_timeout 300, maxtimeout 1200, idletimeout 3600) and opens the
// harness's own environment on the home. Returns "" on success, else what
// failed. Call once per process.
std::string harness_init(const char *dir = nullptr);

// The harness clock, and a move of it forward.
time_t harness_now();
void harness_advance(uint32_t seconds);

struct harness_result {
    bool served = false;   // the procedure has a stub (else PROC_UNAVAIL)
    bool decoded = false;  // the argument bytes decoded (else GARBAGE_ARGS)
    bool encoded = false;  // the reply encoded
    int status = 0;        // the reply's status, when decoded
};

// One call of procedure proc with the XDR bytes of its argument record.
// When reply is not null it receives the encoded reply. IDs of handles that
// the call made join the session's list.
harness_result harness_call(unsigned proc, const void *args, size_t len,
                            std::string *reply = nullptr);

// args with every harness_ref word replaced as harness_call replaces it,
// by the IDs of the handles that the session has made so far.
std::string harness_resolve(const std::string &args);

// The session's handles in the order the calls made them.
const std::vector<int32_t> &harness_ids();

// Ends the session (see above) and puts the clock back at kHarnessEpoch;
// every thousandth session the store itself is made anew, since removed
// databases leave work for later reads until the engine compacts.
// Returns "" when the table is empty after the sweep, else what is left
// (which is then removed without library calls).
std::string harness_reset();

// Checks the handle table: IDs strictly decreasing from the head, every back
// link pointing at the link that holds its entry, every activity and saved
// slot inside a live entry, parents and environments live and older, kinds
// among the ones that occur, lent cursors pointing at a live join cursor's
// slot. "" when all hold, else the first that does not.
std::string handle_table_check();

// The XDR bytes of an argument record, encoded with procedure proc's
// routine; "" when it does not encode.
std::string harness_encode(unsigned proc, const void *msg);

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_CALL_HARNESS_H
