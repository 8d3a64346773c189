// Allocation failures through the server, by countdown: every scripted
// session is replayed with the Nth allocation of the session failing, for
// N = 1, 2, ... until a replay goes through with no failure fired. Every
// call must still be answered with a reply (decoded, served, encoded), the
// call during which the failure fired must answer ENOMEM, the handle table
// must hold its invariants after every call, and the forced sweep must leave
// it empty. The replay that goes through must answer what an unhindered run
// answers. Built a second time under AddressSanitizer, whose exit-time leak
// check fails the run when a failure path leaked.
#include <errno.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_harness.h"
#include "call_sessions.h"
#include "db_server.h"
#include "vdb.h"

namespace {

using vdb_test::session_script;
using vdb_test::session_step;

struct replay {
    std::vector<int> statuses;  // one per call; INT32_MIN for a call left unanswered
    bool fired = false;
};

// Runs the session once with allocation n failing (0: none); checks the
// reply of every call and the table after it.
replay run(const session_script &script, unsigned n) {
    replay r;
    __os_malloc_fail_at(n);
    for (size_t i = 0; i < script.steps.size(); ++i) {
        const session_step &s = script.steps[i];
        if (s.proc == 0) {
            vdb_test::harness_advance(s.advance);
            continue;
        }
        SCOPED_TRACE("step " + std::to_string(i) + ", procedure " + std::to_string(s.proc));
        bool fired_before = __os_malloc_fail_fired() != 0;
        vdb_test::harness_result got = vdb_test::harness_call(s.proc, s.args.data(), s.args.size());
        EXPECT_TRUE(got.served && got.decoded && got.encoded);
        r.statuses.push_back(got.served && got.decoded ? got.status : INT32_MIN);
        if (n != 0 && !fired_before && __os_malloc_fail_fired() != 0) {
            EXPECT_EQ(got.status, ENOMEM) << "the call whose allocation failed";
        }
        EXPECT_EQ(vdb_test::handle_table_check(), "");
    }
    r.fired = n != 0 && __os_malloc_fail_fired() != 0;
    __os_malloc_fail_at(0);
    EXPECT_EQ(vdb_test::harness_reset(), "");
    return r;
}

class AllocCountdown : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(vdb_test::harness_init(), ""); }
    void TearDown() override { __os_malloc_fail_at(0); }
};

TEST_F(AllocCountdown, EverySessionSurvivesEachFailingAllocation) {
    const unsigned kLimit = 5000;
    std::set<unsigned> succeeded;
    for (const session_script &script : vdb_test::call_sessions()) {
        SCOPED_TRACE(script.name);
        replay unhindered = run(script, 0);
        for (size_t i = 0, call = 0; i < script.steps.size(); ++i)
            if (script.steps[i].proc != 0 && unhindered.statuses[call++] == 0)
                succeeded.insert(script.steps[i].proc);
        unsigned n = 1;
        for (; n <= kLimit; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
            replay r = run(script, n);
            if (testing::Test::HasFailure()) return;
            if (!r.fired) {
                EXPECT_EQ(r.statuses, unhindered.statuses) << "the replay with no failure";
                break;
            }
        }
        EXPECT_LE(n, kLimit) << "allocations still failing";
        printf("%s: %u allocations failed in turn\n", script.name.c_str(), n - 1);
    }
    // The sessions reach every procedure's success path, so every handler's
    // allocations are among those that failed.
    for (unsigned proc = 1; proc <= DB_SERVER_MAXPROC; ++proc)
        EXPECT_EQ(succeeded.count(proc), 1u)
            << "no session calls procedure " << proc << " with success";
}

}  // namespace
