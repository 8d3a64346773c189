// The lifetime of handles against their connection, and threads: a
// Connection destroyed ahead of its handles empties them, in whatever order
// they were declared (under AddressSanitizer as client_lifetime_asan, which
// builds the library's sources in, a handle that called through a destroyed
// connection would stop the run), and threads that call at once with a
// Connection each share nothing (under ThreadSanitizer, scripts/test-threads.sh).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "running_server.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_pipeline.h"

namespace vdb_test {
namespace {

using ClientLifetime = RunningServer;

TEST_F(ClientLifetime, AConnectionDestroyedFirstEmptiesItsHandles) {
    TempDir dir;
    // Declared ahead of their connection: they go after it.
    vdb::Env env, moved_env;
    vdb::Txn txn;
    std::unique_ptr<vdb::Pipeline> calls;
    {
        auto conn = std::make_unique<vdb::Connection>();
        ASSERT_EQ(0, conn->connect("127.0.0.1", kCallMs));
        // A pipeline with calls in flight, as a walk or a batch holds one.
        calls.reset(new vdb::Pipeline(conn.get()));
        __env_create_msg create = {0};
        for (int i = 0; i < 3; i++) ASSERT_EQ(RPC_SUCCESS, calls->send<DBPROC_ENV_CREATE>(create));
        ASSERT_EQ(0, vdb::Env::create(conn.get(), 0, &env));
        vdb::Env other;
        ASSERT_EQ(0, vdb::Env::create(conn.get(), 0, &other));
        moved_env = std::move(other);  // the registration moves with it
        vdb::Env adopted = vdb::Env::adopt(conn.get(), 0);
        EXPECT_TRUE(adopted.held());
        conn.reset();
        EXPECT_FALSE(adopted.held());
    }
    for (vdb::Env *e : {&env, &moved_env}) {
        EXPECT_FALSE(e->held());
        EXPECT_EQ(EINVAL, e->flags(0, 1));  // an empty object: no call
    }
    EXPECT_FALSE(txn.held());
    vdb::Reply<DBPROC_ENV_CREATE> reply;
    EXPECT_EQ(RPC_FAILED, calls->receive(&reply));
    calls.reset();
    // The fixture's connection, unharmed, goes on.
    EXPECT_TRUE(still_serving());
}

TEST_F(ClientLifetime, ThreadsWithAConnectionEachCallAtOnce) {
    const int kThreads = 4, kRounds = 50;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            vdb::Connection conn;
            if (conn.connect("127.0.0.1", kCallMs) != 0) {
                failures[t]++;
                return;
            }
            for (int i = 0; i < kRounds; i++) {
                vdb::Env env;
                if (vdb::Env::create(&conn, 0, &env) != 0 || env.flags(0, 1) != 0 ||
                    env.close() != 0 || conn.call_null() != RPC_SUCCESS)
                    failures[t]++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

}  // namespace
}  // namespace vdb_test
