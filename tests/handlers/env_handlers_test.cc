// The environment handlers in-process: what they leave in the handle table,
// the answers to IDs of another kind, allocation and clock failures, and
// environments that the sweep closes when they idle past their timeout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "db_server.h"
#include "handler_fixture.h"
#include "handlers/db_server_proc.h"
#include "server/db_server_util.h"
#include "vdb.h"

namespace {

using vdb_test::failing_clock;
using vdb_test::fake_clock;
using vdb_test::fake_now;
using vdb_test::kOpenFlags;

class EnvHandlers : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(vdb_test::register_home("h1"), 0); }
    void SetUp() override {
        server_clock = fake_clock;
        fake_now = 1000;
        next_sweep = -1;
    }
    void TearDown() override {
        handle_sweep(1);  // closes every environment left
        EXPECT_EQ(handle_list, nullptr);
        server_clock = time;
    }

    int32_t create(uint32_t timeout = 0) {
        __env_create_reply reply = {};
        serve_env_create(timeout, &reply);
        EXPECT_EQ(reply.status, 0);
        return reply.env_id;
    }
};

TEST_F(EnvHandlers, CreateTracksAnEnvironmentWithAClampedTimeout) {
    struct row {
        uint32_t requested, want;
    };
    for (const row &r : {row{0, 300}, row{1, 1}, row{1200, 1200}, row{1201, 1200}}) {
        SCOPED_TRACE(r.requested);
        int32_t id = create(r.requested);
        handle_entry *e = handle_get(id, KIND_ENV);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->timeout, r.want);
        EXPECT_EQ(e->env_entry, e);
        EXPECT_EQ(e->parent, nullptr);
        EXPECT_EQ(*e->activity, 1000);
    }
}

// An ID of another kind is answered like an unknown one, and the handle it
// names never reaches an environment operation.
TEST_F(EnvHandlers, IdOfAnotherKindIsBadId) {
    int32_t env_id = create();
    int status = 0;
    handle_entry *db = handle_new(&status);
    ASSERT_NE(db, nullptr);
    db->kind = KIND_DB;
    db->parent = db->env_entry = handle_get(env_id, KIND_ENV);
    db->handle = reinterpret_cast<void *>(0x1);  // any use of it would crash

    __env_cachesize_reply cachesize = {};
    serve_env_cachesize(db->id, 0, 1 << 20, 1, &cachesize);
    __env_flags_reply flags = {};
    serve_env_flags(db->id, VDB_TXN_NOSYNC, 1, &flags);
    __env_open_reply open = {};
    serve_env_open(db->id, "h1", kOpenFlags, 0, &open);
    __env_remove_reply remove = {};
    serve_env_remove(db->id, "h1", 0, &remove);
    __env_close_reply close = {};
    serve_env_close(db->id, 0, &close);
    for (int s : {cachesize.status, flags.status, open.status, remove.status, close.status})
        EXPECT_EQ(s, DB_SRV_BAD_ID);
    EXPECT_EQ(handle_find(db->id), db);
    handle_unlink(db);
}

TEST_F(EnvHandlers, FailuresMakingTheEntryLeaveNothing) {
    __env_create_reply reply = {};
    __os_malloc_fail_at(1);
    serve_env_create(0, &reply);
    EXPECT_EQ(reply.status, ENOMEM);
    __os_malloc_fail_at(0);
    server_clock = failing_clock;
    serve_env_create(0, &reply);
    EXPECT_EQ(reply.status, -1);
    EXPECT_EQ(handle_list, nullptr);
}

// Every environment call, even one refused for its home, counts as
// activity; an environment nobody touches is closed by the first full sweep
// after its idle timeout, and its ID then names nothing.
TEST_F(EnvHandlers, IdleEnvironmentsAreClosedBySweep) {
    int32_t idle = create();
    int32_t busy = create();
    __env_open_reply open = {};
    serve_env_open(idle, "h1", kOpenFlags, 0, &open);
    ASSERT_EQ(open.status, 0);
    fake_now = 1000 + idletimeout;
    serve_env_open(busy, "nope", kOpenFlags, 0, &open);
    EXPECT_EQ(open.status, DB_SRV_BAD_HOME);
    fake_now = 1000 + idletimeout + 1;
    handle_sweep(0);
    __env_cachesize_reply reply = {};
    serve_env_cachesize(idle, 0, 1 << 20, 1, &reply);
    EXPECT_EQ(reply.status, DB_SRV_BAD_ID);
    serve_env_cachesize(busy, 0, 1 << 20, 1, &reply);
    EXPECT_EQ(reply.status, 0);
}

}  // namespace
