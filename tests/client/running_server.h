// The fixture of the RPC-level tests: a real server started for each test,
// no homes, and one client connection to it. still_serving() is the check
// that closes every misbehaviour test: a fresh connection's null call and
// one on the fixture's connection both succeed.
#ifndef VDB_TESTS_CLIENT_RUNNING_SERVER_H
#define VDB_TESTS_CLIENT_RUNNING_SERVER_H

#include <gtest/gtest.h>

#include "test_server.h"
#include "vdb_rpc.h"

namespace vdb_test {

// Long enough for any machine; a call that takes this long means a stalled
// server, not a slow one.
constexpr unsigned kCallMs = 5000;

class RunningServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(TestServer::kReady, server_.start({})) << server_.err();
        ASSERT_EQ(0, conn_.connect("127.0.0.1", kCallMs)) << conn_.last_error();
    }

    ::testing::AssertionResult still_serving() {
        if (!server_.running()) return ::testing::AssertionFailure() << "server ended";
        vdb::Connection fresh;
        if (fresh.connect("127.0.0.1", kCallMs) != 0 || fresh.call_null() != RPC_SUCCESS) {
            return ::testing::AssertionFailure() << "new connection: " << fresh.last_error();
        }
        if (conn_.call_null() != RPC_SUCCESS) {
            return ::testing::AssertionFailure() << "old connection: " << conn_.last_error();
        }
        return ::testing::AssertionSuccess();
    }

    TestServer server_;
    vdb::Connection conn_;
};

}  // namespace vdb_test

#endif  // VDB_TESTS_CLIENT_RUNNING_SERVER_H
