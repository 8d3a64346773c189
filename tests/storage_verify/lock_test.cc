// Lock conflicts between two parties on one home: a transaction holding a
// lock and a second transaction (or a call outside any transaction) that
// wants the same record. Nothing waits: the second fails at once with
// VDB_LOCK_DEADLOCK, or VDB_LOCK_NOTGRANTED when begun with VDB_TXN_NOWAIT,
// changes nothing, and succeeds on retry once the first has committed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "verify_support.h"

namespace {

using verify::bytes_of;
using verify::datum_of;
using verify::datum_out;
using verify::status_name;

enum Act { kPut, kGet, kGetRmw, kDel, kCursorSet, kCursorPut, kCursorFirst, kTruncate };

const char *act_name(Act a) {
    static const char *names[] = {"put",        "get",        "get RMW",      "del",
                                  "cursor SET", "cursor put", "cursor FIRST", "truncating open"};
    return names[a];
}

class LockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        ASSERT_EQ(verify::env_open(home_.path(), verify::kTxnEnvFlags, &env_), 0);
        ASSERT_EQ(verify::db_open(env_, "locks.db", VDB_BTREE, 0, 0, VDB_CREATE, &db_), 0);
        for (const char *k : {"k", "other"}) ASSERT_EQ(write(nullptr, k, "v0"), 0);
    }
    void TearDown() override {
        if (env_ != nullptr) vdb_env_close(env_, 0);
    }

    int write(vdb_txn *txn, const std::string &k, const std::string &d) {
        db_datum key = datum_of(k), data = datum_of(d);
        return vdb_db_put(db_, txn, &key, &data, 0);
    }

    // The record's committed data as a fresh reader sees it.
    std::string committed(const std::string &k) {
        db_datum key = datum_of(k), data = datum_out();
        int ret = vdb_db_get(db_, nullptr, &key, &data, 0);
        return ret == 0 ? bytes_of(data) : status_name(ret);
    }

    // Performs one act on key k in txn (null: outside any transaction).
    int act(Act a, vdb_txn *txn, const std::string &k, const std::string &d) {
        db_datum key = datum_of(k), data = datum_out();
        switch (a) {
            case kPut:
                return write(txn, k, d);
            case kGet:
                return vdb_db_get(db_, txn, &key, &data, 0);
            case kGetRmw:
                return vdb_db_get(db_, txn, &key, &data, VDB_RMW);
            case kDel:
                return vdb_db_del(db_, txn, &key, 0);
            case kTruncate: {
                // Another handle empties the database as it opens it.
                vdb_db *other = nullptr;
                int ret = verify::db_open(env_, "locks.db", VDB_BTREE, 0, 0, VDB_TRUNCATE, &other);
                if (ret == 0) vdb_db_close(other, 0);
                return ret;
            }
            case kCursorSet:
            case kCursorPut:
            case kCursorFirst: {
                vdb_cursor *c = nullptr;
                int ret = vdb_db_cursor(db_, txn, &c, 0);
                if (ret != 0) return ret;
                // "k" sorts first, so a walk's first step lands on it too.
                ret = vdb_cursor_get(c, &key, &data, a == kCursorFirst ? VDB_FIRST : VDB_SET);
                db_datum value = datum_of(d);
                if (ret == 0 && a == kCursorPut) ret = vdb_cursor_put(c, &key, &value, VDB_CURRENT);
                // A cursor outside a transaction holds nothing once closed;
                // inside one, its locks stay with the transaction.
                vdb_cursor_close(c);
                return ret;
            }
        }
        return EINVAL;
    }

    verify::TempHome home_;
    vdb_env *env_ = nullptr;
    vdb_db *db_ = nullptr;
};

TEST_F(LockTest, SecondPartyFailsAtOnceAndRetriesAfterCommit) {
    struct Case {
        Act first;           // what the holding transaction does to "k"
        Act second;          // what the other party then tries
        const char *key;     // the record the second party goes for
        bool second_in_txn;  // false: outside any transaction
        bool nowait;         // the second transaction is begun with VDB_TXN_NOWAIT
        bool in_child;       // the first acts through a child of its transaction
        int want;
    };
    const Case cases[] = {
        {kPut, kPut, "k", true, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kPut, "k", true, true, false, VDB_LOCK_NOTGRANTED},
        {kPut, kGet, "k", true, false, false, VDB_LOCK_DEADLOCK},
        {kDel, kGet, "k", true, true, false, VDB_LOCK_NOTGRANTED},
        {kGet, kPut, "k", true, false, false, VDB_LOCK_DEADLOCK},
        {kGet, kDel, "k", true, true, false, VDB_LOCK_NOTGRANTED},
        {kCursorSet, kPut, "k", true, false, false, VDB_LOCK_DEADLOCK},
        {kGetRmw, kGet, "k", true, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kCursorPut, "k", true, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kPut, "k", true, false, true, VDB_LOCK_DEADLOCK},
        // Calls outside a transaction are transactions of their own.
        {kPut, kPut, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kGet, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kGet, kPut, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kGet, kDel, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kCursorSet, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kDel, kCursorSet, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kCursorFirst, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kCursorFirst, "k", true, false, false, VDB_LOCK_DEADLOCK},
        // Emptying the database writes every record: it conflicts with any lock.
        {kGet, kTruncate, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kPut, kTruncate, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kCursorFirst, kTruncate, "k", false, false, false, VDB_LOCK_DEADLOCK},
        {kDel, kTruncate, "k", false, false, true, VDB_LOCK_DEADLOCK},
        // Shared locks share; locks are per record.
        {kGet, kGet, "k", true, false, false, 0},
        {kCursorSet, kGet, "k", false, false, false, 0},
        {kPut, kPut, "other", true, false, false, 0},
        {kPut, kPut, "other", false, false, false, 0},
    };
    int round = 0;
    for (const Case &c : cases) {
        std::string value = "v" + std::to_string(++round);
        SCOPED_TRACE(
            std::string(act_name(c.first)) + (c.in_child ? " in a child" : "") + " then " +
            act_name(c.second) + " of " + c.key +
            (c.second_in_txn ? (c.nowait ? " in a NOWAIT txn" : " in a txn") : " outside a txn"));
        ASSERT_EQ(write(nullptr, "k", "v0"), 0);
        ASSERT_EQ(write(nullptr, "other", "v0"), 0);

        vdb_txn *first = nullptr, *child = nullptr, *second = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &first, 0), 0);
        if (c.in_child) {
            ASSERT_EQ(txn_begin(env_, first, &child, 0), 0);
        }
        ASSERT_EQ(act(c.first, child ? child : first, "k", "held"), 0);
        if (c.second_in_txn) {
            ASSERT_EQ(txn_begin(env_, nullptr, &second, c.nowait ? VDB_TXN_NOWAIT : 0), 0);
        }
        int ret = act(c.second, second, c.key, value);
        EXPECT_EQ(ret, c.want) << "got " << status_name(ret);
        if (second != nullptr) {
            ASSERT_EQ(c.want == 0 ? txn_commit(second, 0) : txn_abort(second), 0);
        }
        if (child != nullptr) {
            ASSERT_EQ(txn_commit(child, 0), 0);
        }
        ASSERT_EQ(txn_commit(first, 0), 0);

        // The refused call changed nothing; after the commit it goes through.
        bool first_wrote = c.first == kPut || c.first == kDel;
        std::string held = c.first == kPut   ? "held"
                           : c.first == kDel ? status_name(VDB_NOTFOUND)
                                             : "v0";
        if (c.want != 0) {
            EXPECT_EQ(committed("k"), first_wrote ? held : "v0");
            if (c.first == kDel) {
                ASSERT_EQ(write(nullptr, "k", "v0"), 0);
            }
            vdb_txn *retry = nullptr;
            if (c.second_in_txn) {
                ASSERT_EQ(txn_begin(env_, nullptr, &retry, 0), 0);
            }
            EXPECT_EQ(act(c.second, retry, c.key, value), 0) << "retry after the commit";
            if (retry != nullptr) {
                ASSERT_EQ(txn_commit(retry, 0), 0);
            }
        }
        bool second_wrote = c.second == kPut || c.second == kCursorPut;
        if (second_wrote) {
            EXPECT_EQ(committed(c.key), value);
        }
        if (c.second == kDel || c.second == kTruncate) {
            EXPECT_EQ(committed(c.key), status_name(VDB_NOTFOUND));
        }
        if (c.second == kTruncate) {
            EXPECT_EQ(committed("other"), status_name(VDB_NOTFOUND));
        }
    }
}

// Two parties put the same new key: a VDB_NOOVERWRITE put of the second
// must lose to the first's uncommitted item, whatever the duplicates setting
// (sorted duplicates with different data are different items, so only a
// lock on the key as a whole can collide). Plain adds of duplicates share.
TEST_F(LockTest, NewKeyOfTwoPartiesHasOneOwner) {
    struct Case {
        const char *what;
        uint32_t db_flags;
        uint32_t first_flags, second_flags;
        bool second_in_txn;
        bool first_committed;  // the first commits, then the second tries
        int want;
    };
    const Case cases[] = {
        {"sorted duplicates", VDB_DUPSORT, VDB_NOOVERWRITE, VDB_NOOVERWRITE, true, false,
         VDB_LOCK_DEADLOCK},
        {"sorted, second outside", VDB_DUPSORT, VDB_NOOVERWRITE, VDB_NOOVERWRITE, false, false,
         VDB_LOCK_DEADLOCK},
        {"sorted, first a plain put", VDB_DUPSORT, 0, VDB_NOOVERWRITE, false, false,
         VDB_LOCK_DEADLOCK},
        {"sorted, first a cursor put", VDB_DUPSORT, VDB_KEYFIRST, VDB_NOOVERWRITE, true, false,
         VDB_LOCK_DEADLOCK},
        {"sorted, first committed", VDB_DUPSORT, VDB_NOOVERWRITE, VDB_NOOVERWRITE, true, true,
         VDB_KEYEXIST},
        {"unsorted duplicates", VDB_DUP, VDB_NOOVERWRITE, VDB_NOOVERWRITE, false, false,
         VDB_LOCK_DEADLOCK},
        {"unsorted, first a cursor put", VDB_DUP, VDB_KEYLAST, VDB_NOOVERWRITE, true, false,
         VDB_LOCK_DEADLOCK},
        {"no duplicates", 0, VDB_NOOVERWRITE, VDB_NOOVERWRITE, true, false, VDB_LOCK_DEADLOCK},
        {"sorted, two plain adds", VDB_DUPSORT, 0, 0, true, false, 0},
        {"sorted, two cursor adds", VDB_DUPSORT, VDB_KEYLAST, VDB_KEYFIRST, false, false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "new" + std::to_string(n++) + ".db";
        vdb_db *db = nullptr;
        ASSERT_EQ(verify::db_open(env_, name.c_str(), VDB_BTREE, c.db_flags, 0, VDB_CREATE, &db),
                  0);
        auto put = [&](vdb_txn *txn, const char *d, uint32_t flags) {
            std::string k = "new", v = d;
            db_datum key = datum_of(k), data = datum_of(v);
            if (flags != VDB_KEYFIRST && flags != VDB_KEYLAST)
                return vdb_db_put(db, txn, &key, &data, flags);
            vdb_cursor *cursor = nullptr;
            int ret = vdb_db_cursor(db, txn, &cursor, 0);
            if (ret == 0) ret = vdb_cursor_put(cursor, &key, &data, flags);
            vdb_cursor_close(cursor);
            return ret;
        };
        vdb_txn *first = nullptr, *second = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &first, 0), 0);
        ASSERT_EQ(put(first, "one", c.first_flags), 0);
        if (c.first_committed) {
            ASSERT_EQ(txn_commit(first, 0), 0);
            first = nullptr;
        }
        if (c.second_in_txn) {
            ASSERT_EQ(txn_begin(env_, nullptr, &second, 0), 0);
        }
        int ret = put(second, "two", c.second_flags);
        EXPECT_EQ(ret, c.want) << "got " << status_name(ret);
        if (second != nullptr) {
            ASSERT_EQ(txn_commit(second, 0), 0);
        }
        if (first != nullptr) {
            ASSERT_EQ(txn_commit(first, 0), 0);
        }
        // The loser added nothing; shared adds both stay.
        std::vector<std::string> items;
        vdb_cursor *walk = nullptr;
        ASSERT_EQ(vdb_db_cursor(db, nullptr, &walk, 0), 0);
        db_datum key = datum_out(), data = datum_out();
        for (uint32_t op = VDB_FIRST; vdb_cursor_get(walk, &key, &data, op) == 0; op = VDB_NEXT)
            items.push_back(bytes_of(key) + "=" + bytes_of(data));
        vdb_cursor_close(walk);
        std::vector<std::string> want = {"new=one"};
        if (c.want == 0) want.push_back("new=two");
        if (c.want == 0 && c.second_flags == VDB_KEYFIRST && (c.db_flags & VDB_DUPSORT) == 0)
            std::swap(want[0], want[1]);
        EXPECT_EQ(items, want);
        vdb_db_close(db, 0);
    }
}

// An aborted holder releases its locks as a committed one does, and its
// write is gone.
TEST_F(LockTest, AbortReleasesLocks) {
    vdb_txn *first = nullptr, *second = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &first, 0), 0);
    ASSERT_EQ(write(first, "k", "held"), 0);
    ASSERT_EQ(write(nullptr, "k", "outside"), VDB_LOCK_DEADLOCK);
    ASSERT_EQ(txn_abort(first), 0);
    ASSERT_EQ(txn_begin(env_, nullptr, &second, 0), 0);
    EXPECT_EQ(write(second, "k", "second"), 0);
    ASSERT_EQ(txn_commit(second, 0), 0);
    EXPECT_EQ(committed("k"), "second");
}

// Two environment handles on one home, as two clients of one server hold
// them, share one set of locks.
TEST_F(LockTest, HandlesOnOneHomeShareLocks) {
    vdb_env *env2 = nullptr;
    vdb_db *db2 = nullptr;
    ASSERT_EQ(verify::env_open(home_.path(), verify::kTxnEnvFlags, &env2), 0);
    ASSERT_EQ(verify::db_open(env2, "locks.db", VDB_BTREE, 0, 0, 0, &db2), 0);
    std::string k = "k", mine = "mine", theirs = "theirs";
    db_datum key = datum_of(k), data = datum_of(theirs);

    vdb_txn *first = nullptr, *second = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &first, 0), 0);
    ASSERT_EQ(write(first, k, mine), 0);
    ASSERT_EQ(txn_begin(env2, nullptr, &second, 0), 0);
    EXPECT_EQ(vdb_db_put(db2, second, &key, &data, 0), VDB_LOCK_DEADLOCK);
    EXPECT_EQ(vdb_db_put(db2, nullptr, &key, &data, 0), VDB_LOCK_DEADLOCK);
    ASSERT_EQ(txn_abort(second), 0);
    ASSERT_EQ(txn_commit(first, 0), 0);

    db_datum out = datum_out();
    ASSERT_EQ(vdb_db_get(db2, nullptr, &key, &out, 0), 0);
    EXPECT_EQ(bytes_of(out), mine) << "the other handle sees the commit";
    ASSERT_EQ(txn_begin(env2, nullptr, &second, 0), 0);
    EXPECT_EQ(vdb_db_put(db2, second, &key, &data, 0), 0);
    ASSERT_EQ(txn_commit(second, 0), 0);
    EXPECT_EQ(committed(k), theirs);
    EXPECT_EQ(vdb_env_close(env2, 0), 0);
}

// A child's abort gives back the locks it took (its writes are gone, so
// nothing needs them); the parent keeps its own.
TEST_F(LockTest, ChildAbortReleasesOnlyItsOwnLocks) {
    vdb_txn *parent = nullptr, *child = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &parent, 0), 0);
    ASSERT_EQ(act(kGet, parent, "other", ""), 0);
    ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
    ASSERT_EQ(write(child, "k", "child"), 0);
    ASSERT_EQ(txn_abort(child), 0);
    EXPECT_EQ(write(nullptr, "k", "outside"), 0) << "the aborted child's lock was kept";
    EXPECT_EQ(write(nullptr, "other", "outside"), VDB_LOCK_DEADLOCK) << "the parent's lock went";
    ASSERT_EQ(txn_commit(parent, 0), 0);
    EXPECT_EQ(committed("k"), "outside");
}

}  // namespace

// Two transactions whose writes make one key of sorted duplicates appear or
// go, each without seeing the other's: neither conflicts with the other, and once
// both commit the kept key count is the walk's. Writers of different items
// never lock each other's, so a count judged in each writer's own view
// would count the key twice, or not see it go.
TEST_F(LockTest, KeyCountsOfRacingDuplicateWritersAgreeWithAWalk) {
    struct Case {
        const char *what;
        std::vector<std::string> before;  // the items key "d" starts with
        int first, second;                // 0: add an item, else delete item first/second
    };
    const Case cases[] = {
        {"two first items", {}, 0, 0},
        {"the last two items go", {"a", "b"}, 1, 2},
        {"one goes, one comes", {"a"}, 1, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "dups" + std::to_string(n++) + ".db";
        vdb_db *db = nullptr;
        ASSERT_EQ(verify::db_open(env_, name.c_str(), VDB_BTREE, VDB_DUPSORT, 0, VDB_CREATE, &db),
                  0);
        const std::string k = "d";
        for (const std::string &item : c.before) {
            db_datum key = datum_of(k), data = datum_of(item);
            ASSERT_EQ(vdb_db_put(db, nullptr, &key, &data, 0), 0);
        }
        vdb_txn *txns[2] = {nullptr, nullptr};
        const int acts[2] = {c.first, c.second};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(txn_begin(env_, nullptr, &txns[i], 0), 0);
            vdb_cursor *cur = nullptr;
            ASSERT_EQ(vdb_db_cursor(db, txns[i], &cur, 0), 0);
            const std::string mine(1, static_cast<char>('x' + i));
            db_datum key = datum_of(k), data = datum_of(mine);
            if (acts[i] == 0) {
                EXPECT_EQ(vdb_cursor_put(cur, &key, &data, VDB_KEYLAST), 0);
            } else {
                data = datum_of(c.before[acts[i] - 1]);
                ASSERT_EQ(vdb_cursor_get(cur, &key, &data, VDB_GET_BOTH), 0);
                EXPECT_EQ(vdb_cursor_del(cur, 0), 0);
            }
            vdb_cursor_close(cur);
        }
        for (vdb_txn *t : txns) ASSERT_EQ(txn_commit(t, 0), 0);
        uint32_t *words = nullptr;
        ASSERT_EQ(vdb_db_stat(db, &words, nullptr, VDB_CACHED_COUNTS), 0);
        db_datum key = datum_of(k), data = datum_out();
        uint32_t walked = vdb_db_get(db, nullptr, &key, &data, 0) == 0 ? 1 : 0;
        EXPECT_EQ(words[1], walked) << "nkeys";
        __os_free(words, 0);
        vdb_db_close(db, 0);
    }
}

// Two transactions write a renumbering record-number database holding
// a..f, each by the numbers of its own view. Writers at different records
// do not conflict (closing up the numbers once wrote every later record),
// and once both commit the records are in the order both writes make; a
// writer of the record the other holds, or two appends after the same last
// record, fail at once and go through after the other commits.
TEST_F(LockTest, RenumberingWritersConflictOnlyOverOneRecord) {
    enum Write { kDel, kBefore, kAfter, kReplace, kAppend, kGet };
    struct Case {
        const char *what;
        Write first, second;
        uint32_t first_n, second_n;  // the record each names
        int want;                    // the second's status while the first is live
        const char *after;           // the data in order once both committed
    };
    const Case cases[] = {
        {"deletes of #1 and #3", kDel, kDel, 1, 3, 0, "bdef"},
        {"a delete and an insert further on", kDel, kBefore, 2, 5, 0, "acdXef"},
        {"an insert and a replace further on", kAfter, kReplace, 1, 4, 0, "aFbcXef"},
        {"an append and a delete of #1", kAppend, kDel, 0, 1, 0, "bcdefF"},
        {"an insert and a delete before it", kBefore, kDel, 4, 2, 0, "acFdef"},
        {"two appends", kAppend, kAppend, 0, 0, VDB_LOCK_DEADLOCK, "abcdefFX"},
        {"a delete and a read of that record", kDel, kGet, 2, 2, VDB_LOCK_DEADLOCK, "acdef"},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "renumber" + std::to_string(round++) + ".db";
        vdb_db *db = nullptr;
        ASSERT_EQ(verify::db_open(env_, name.c_str(), VDB_RECNO, VDB_RENUMBER, 0, VDB_CREATE, &db),
                  0);
        for (const char *v : {"a", "b", "c", "d", "e", "f"}) {
            db_datum key = datum_out(), data = datum_of(v);
            ASSERT_EQ(vdb_db_put(db, nullptr, &key, &data, VDB_APPEND), 0);
        }
        auto write = [&](vdb_txn *txn, Write w, uint32_t n, const std::string &d) {
            std::string number = verify::recno_key(n);
            db_datum key = datum_of(number), data = datum_of(d), out = datum_out();
            if (w == kDel) return vdb_db_del(db, txn, &key, 0);
            if (w == kReplace) return vdb_db_put(db, txn, &key, &data, 0);
            if (w == kGet) return vdb_db_get(db, txn, &key, &out, 0);
            if (w == kAppend) return vdb_db_put(db, txn, &out, &data, VDB_APPEND);
            vdb_cursor *cur = nullptr;
            int ret = vdb_db_cursor(db, txn, &cur, 0);
            if (ret == 0) ret = vdb_cursor_get(cur, &key, &out, VDB_SET);
            if (ret == 0)
                ret = vdb_cursor_put(cur, &out, &data, w == kBefore ? VDB_BEFORE : VDB_AFTER);
            if (cur != nullptr) vdb_cursor_close(cur);
            return ret;
        };
        vdb_txn *first = nullptr, *second = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &first, 0), 0);
        ASSERT_EQ(txn_begin(env_, nullptr, &second, 0), 0);
        ASSERT_EQ(write(first, c.first, c.first_n, "F"), 0);
        EXPECT_EQ(write(second, c.second, c.second_n, "X"), c.want);
        ASSERT_EQ(txn_commit(first, 0), 0);
        if (c.want != 0) {
            ASSERT_EQ(write(second, c.second, c.second_n, "X"), 0);
        }
        ASSERT_EQ(txn_commit(second, 0), 0);
        std::string after;
        vdb_cursor *cur = nullptr;
        ASSERT_EQ(vdb_db_cursor(db, nullptr, &cur, 0), 0);
        db_datum key = datum_out(), data = datum_out();
        for (uint32_t op = VDB_FIRST; vdb_cursor_get(cur, &key, &data, op) == 0; op = VDB_NEXT)
            after += bytes_of(data);
        vdb_cursor_close(cur);
        EXPECT_EQ(after, c.after);
        vdb_db_close(db, 0);
    }
}
