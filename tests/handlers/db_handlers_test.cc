// The transaction and database handlers in-process, over the real library
// with a test clock: what nests of transactions leave in the handle table,
// IDs of another kind, entries that go whatever the library answers, and
// allocation failures while the statistics list is built (run once more
// under AddressSanitizer, whose leak check fails a path that leaks).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db_server.h"
#include "db_server_stubs.h"
#include "handler_fixture.h"
#include "handlers/db_server_proc.h"
#include "server/db_server_util.h"
#include "vdb.h"

namespace {

using vdb_test::failing_clock;
using vdb_test::fake_clock;
using vdb_test::fake_now;
using vdb_test::kOpenFlags;

class DbHandlers : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(vdb_test::register_home("dbh"), 0); }
    void SetUp() override {
        server_clock = fake_clock;
        fake_now = 1000;
        next_sweep = -1;
        env_ = env_open(120);
    }
    void TearDown() override {
        __os_malloc_fail_at(0);
        server_clock = fake_clock;
        handle_sweep(1);  // closes every environment left, and all in them
        EXPECT_EQ(handle_list, nullptr);
        server_clock = time;
    }

    static int32_t env_open(uint32_t timeout) {
        __env_create_reply created = {};
        serve_env_create(timeout, &created);
        EXPECT_EQ(created.status, 0);
        __env_open_reply opened = {};
        serve_env_open(created.env_id, "dbh", kOpenFlags, 0, &opened);
        EXPECT_EQ(opened.status, 0);
        return created.env_id;
    }
    int32_t begin(int32_t parent, int want = 0) {
        __txn_begin_reply reply = {};
        serve_txn_begin(env_, parent, 0, &reply);
        EXPECT_EQ(reply.status, want);
        return reply.txn_id;
    }
    int32_t db_open(const char *name, int type) {
        __db_create_reply created = {};
        serve_db_create(0, env_, &created);
        EXPECT_EQ(created.status, 0);
        if (type == VDB_QUEUE) {
            __db_re_len_reply re_len = {};
            serve_db_re_len(created.db_id, 8, &re_len);
            EXPECT_EQ(re_len.status, 0);
        }
        __db_open_reply opened = {};
        serve_db_open(created.db_id, name, nullptr, type, VDB_CREATE, 0, &opened);
        EXPECT_EQ(opened.status, 0);
        return created.db_id;
    }

    int32_t env_;
};

// A nest three deep: every level shares the outermost transaction's slot
// and carries the environment's timeout; ending the outermost, by commit or
// by abort, ends the IDs of the levels below it.
TEST_F(DbHandlers, NestSharesOneSlotAndEndsWithItsParent) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        int32_t top = begin(0);
        int32_t mid = begin(top);
        int32_t low = begin(mid);
        handle_entry *t = handle_get(top, KIND_TXN);
        handle_entry *m = handle_get(mid, KIND_TXN);
        handle_entry *l = handle_get(low, KIND_TXN);
        ASSERT_TRUE(t != nullptr && m != nullptr && l != nullptr);
        EXPECT_EQ(t->parent, nullptr);
        EXPECT_EQ(m->parent, t);
        EXPECT_EQ(l->parent, m);
        EXPECT_EQ(m->activity, &t->own_activity);
        EXPECT_EQ(l->activity, &t->own_activity);
        for (handle_entry *e : {t, m, l}) EXPECT_EQ(e->timeout, 120u);

        // A request naming the innermost keeps the whole nest and the
        // environment alive.
        fake_now = 1050;
        __txn_begin_reply second = {};
        serve_txn_begin(env_, mid, 0, &second);
        EXPECT_EQ(second.status, EINVAL);  // one active child per parent
        EXPECT_EQ(t->own_activity, 1050);
        EXPECT_EQ(*handle_get(env_, KIND_ENV)->activity, 1050);

        __txn_commit_reply committed = {};
        __txn_abort_reply aborted = {};
        if (commit)
            serve_txn_commit(top, 0, &committed);
        else
            serve_txn_abort(top, &aborted);
        EXPECT_EQ(commit ? committed.status : aborted.status, 0);
        for (int32_t id : {top, mid, low}) {
            serve_txn_abort(id, &aborted);
            EXPECT_EQ(aborted.status, DB_SRV_BAD_ID);
        }
        fake_now = 1000;
    }
}

// The sweep judges a nest by its one slot: a call naming the innermost
// keeps the outermost alive, and once the slot is idle past the timeout the
// whole nest is aborted and its IDs name nothing.
TEST_F(DbHandlers, IdleNestTimesOutAsOne) {
    int32_t top = begin(0);
    int32_t low = begin(begin(top));
    fake_now = 1100;
    int32_t deeper = begin(low);
    fake_now = 1000 + 120 + 1;
    handle_sweep(0);
    EXPECT_NE(handle_get(top, KIND_TXN), nullptr);
    fake_now = 1100 + 120 + 1;
    handle_sweep(0);
    __txn_abort_reply aborted = {};
    for (int32_t id : {top, low, deeper}) {
        serve_txn_abort(id, &aborted);
        EXPECT_EQ(aborted.status, DB_SRV_BAD_ID);
    }
}

// A child begun through another environment on the same home lives in its
// parent's environment, as the library has it: closing the environment
// named at its begin leaves it, closing the parent's ends it.
TEST_F(DbHandlers, ChildGoesWithItsParentsEnvironment) {
    int32_t other = env_open(0);
    int32_t top = begin(0);
    __txn_begin_reply child = {};
    serve_txn_begin(other, top, 0, &child);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(handle_get(child.txn_id, KIND_TXN)->env_entry, handle_get(env_, KIND_ENV));
    __env_close_reply closed = {};
    serve_env_close(other, 0, &closed);
    EXPECT_EQ(closed.status, 0);
    ASSERT_NE(handle_get(child.txn_id, KIND_TXN), nullptr);
    serve_env_close(env_, 0, &closed);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(handle_list, nullptr);
}

// A commit that the library refuses still ends the transaction: the next
// call naming it answers DB_SRV_BAD_ID.
TEST_F(DbHandlers, FailedCommitStillEndsTheEntry) {
    int32_t txn = begin(0);
    __txn_commit_reply committed = {};
    serve_txn_commit(txn, 0x40000000u, &committed);
    EXPECT_EQ(committed.status, EINVAL);
    __txn_abort_reply aborted = {};
    serve_txn_abort(txn, &aborted);
    EXPECT_EQ(aborted.status, DB_SRV_BAD_ID);
}

// Handles that cannot be made leave no entry, whichever step fails.
TEST_F(DbHandlers, FailuresMakingAHandleLeaveNoEntry) {
    __env_create_reply unopened = {};
    serve_env_create(0, &unopened);
    ASSERT_EQ(unopened.status, 0);
    struct row {
        const char *what;
        std::function<void()> arm;
        int want;
    };
    const row rows[] = {
        {"allocator", [] { __os_malloc_fail_at(1); }, ENOMEM},
        {"clock", [] { server_clock = failing_clock; }, -1},
        {"library", [] {}, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        handle_entry *head = handle_list;
        r.arm();
        __txn_begin_reply txn = {};
        // The library refuses a transaction in an environment never opened,
        // and a database created with flags.
        serve_txn_begin(r.want == EINVAL ? unopened.env_id : env_, 0, 0, &txn);
        EXPECT_EQ(txn.status, r.want);
        r.arm();
        __db_create_reply db = {};
        serve_db_create(r.want == EINVAL ? 1 : 0, env_, &db);
        EXPECT_EQ(db.status, r.want);
        EXPECT_EQ(handle_list, head);
        __os_malloc_fail_at(0);
        server_clock = fake_clock;
    }
}

// An ID of another kind is answered like an unknown one; the handle it
// names never reaches an operation of another handle type.
TEST_F(DbHandlers, IdOfAnotherKindIsBadId) {
    int32_t txn = begin(0);
    int32_t db = db_open("kinds.db", VDB_BTREE);
    __db_sync_reply sync = {};
    __db_pagesize_reply pagesize = {};
    __db_close_reply close = {};
    __db_swapped_reply swapped = {};
    __db_stat_reply stat = {};
    int free_reply = 0;
    __txn_begin_reply nested = {};
    __txn_commit_reply commit = {};
    __txn_abort_reply abort = {};
    __db_create_reply created = {};
    for (int32_t wrong : {env_, txn}) {
        SCOPED_TRACE(wrong);
        serve_db_sync(wrong, 0, &sync);
        serve_db_pagesize(wrong, 1024, &pagesize);
        serve_db_close(wrong, 0, &close);
        serve_db_swapped(wrong, &swapped);
        serve_db_stat(wrong, 0, &stat, &free_reply);
        for (int s : {sync.status, pagesize.status, close.status, swapped.status, stat.status})
            EXPECT_EQ(s, DB_SRV_BAD_ID);
        EXPECT_EQ(free_reply, 0);
    }
    for (int32_t wrong : {env_, db}) {
        SCOPED_TRACE(wrong);
        serve_txn_commit(wrong, 0, &commit);
        serve_txn_abort(wrong, &abort);
        serve_txn_begin(env_, wrong, 0, &nested);  // a parent of another kind
        for (int s : {commit.status, abort.status, nested.status}) EXPECT_EQ(s, DB_SRV_BAD_ID);
    }
    serve_txn_begin(db, 0, 0, &nested);
    serve_db_create(0, txn, &created);
    EXPECT_EQ(nested.status, DB_SRV_BAD_ID);
    EXPECT_EQ(created.status, DB_SRV_BAD_ID);
    // Both still live and usable.
    serve_db_sync(db, 0, &sync);
    EXPECT_EQ(sync.status, 0);
    serve_txn_commit(txn, 0, &commit);
    EXPECT_EQ(commit.status, 0);
}

// The list has 17, 12 or 20 four-byte values by type, each the record's
// word in this host's order, and the stub releases it on its next call.
TEST_F(DbHandlers, StatListLengthByType) {
    struct row {
        const char *name;
        int type;
        size_t values;
    };
    for (const row &r : {row{"s-bt.db", VDB_BTREE, 20}, row{"s-h.db", VDB_HASH, 17},
                         row{"s-re.db", VDB_RECNO, 20}, row{"s-q.db", VDB_QUEUE, 12}}) {
        SCOPED_TRACE(r.name);
        __db_stat_msg msg = {db_open(r.name, r.type), 0};
        __db_stat_reply *reply = __db_db_stat_1(&msg, nullptr);
        ASSERT_EQ(reply->status, 0);
        EXPECT_EQ(db_server_free_reply.db_stat, 1);
        void *record = nullptr;
        ASSERT_EQ(
            vdb_db_stat(static_cast<vdb_db *>(handle_find(msg.db_id)->handle), &record, nullptr, 0),
            0);
        size_t n = 0;
        for (const stat_value_node *node = reply->stats; node != nullptr; node = node->next, ++n) {
            ASSERT_EQ(node->entry.entry_len, 4u);
            EXPECT_EQ(memcmp(node->entry.entry_val, static_cast<uint32_t *>(record) + n, 4), 0)
                << "value " << n;
        }
        __os_free(record, 0);
        EXPECT_EQ(n, r.values);
    }
    __db_stat_msg unknown = {0, 0};
    __db_stat_reply *reply = __db_db_stat_1(&unknown, nullptr);
    EXPECT_EQ(reply->status, DB_SRV_BAD_ID);
    EXPECT_EQ(reply->stats, nullptr);
}

// Allocation failure N = 1, 2, ... while db_stat runs: the record or the
// Nth node or buffer cannot be had. Each answers the allocator's code with
// an empty list and nothing to release, until a run in which none fires
// succeeds. What the failed builds made is released (the leak check of the
// sanitized run sees it otherwise).
TEST_F(DbHandlers, StatAllocationFailureLeavesAnEmptyList) {
    __db_stat_msg msg = {db_open("fail.db", VDB_HASH), 0};
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        __os_malloc_fail_at(n);
        __db_stat_reply *reply = __db_db_stat_1(&msg, nullptr);
        bool fired = __os_malloc_fail_fired() != 0;
        __os_malloc_fail_at(0);
        if (!fired) {
            EXPECT_EQ(reply->status, 0);
            EXPECT_NE(reply->stats, nullptr);
            // The record, a node and a buffer per value, and one more.
            EXPECT_EQ(n, 1u + 2 * 17 + 1);
            break;
        }
        EXPECT_EQ(reply->status, ENOMEM);
        EXPECT_EQ(reply->stats, nullptr);
        EXPECT_EQ(db_server_free_reply.db_stat, 0);
        ASSERT_LT(n, 100u);
    }
    stub_release(&db_server_replies.db_stat, &db_server_free_reply.db_stat);
}

TEST_F(DbHandlers, StatListBuildAndFree) {
    const uint32_t record[3] = {0x01020304u, 0, 0xffffffffu};
    stat_value_list head = nullptr;
    ASSERT_EQ(stat_list_build(nullptr, &head, record, 3), 0);
    uint32_t got[3];
    size_t n = 0;
    for (const stat_value_node *node = head; node != nullptr; node = node->next)
        memcpy(&got[n++], node->entry.entry_val, 4);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(memcmp(got, record, sizeof record), 0);
    stat_list_free(&head);
    EXPECT_EQ(head, nullptr);
    ASSERT_EQ(stat_list_build(nullptr, &head, record, 0), 0);
    EXPECT_EQ(head, nullptr);
}

}  // namespace
