// Record numbers, duplicate counts, key range, first/last records and steps
// (in btree, hash and recno databases), all of which come from counted
// blocks of records, checked against an ordered set
// through thousands of inserts and deletes: in transactions that commit or
// abort (children too), in a transaction's own view and beside it, across
// runs of emptied blocks, after the engine is opened again and after a store
// of the previous format is upgraded.
#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include <rocksdb/db.h>

#include "storage_fixture.h"

namespace storage_test {
namespace {

std::string key_of(uint32_t i) {
    char b[16];
    snprintf(b, sizeof b, "k%07u", i);
    return b;
}

// The duplicates database holds each number i under key d<i % 61> with data i.
std::string dup_key(uint32_t i) {
    return "d" + std::to_string(i % 61);
}

struct View {
    std::set<uint32_t> keys;
};

class RankTest : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        open_all();
    }
    void open_all() {
        tree_ = db("tree.db", VDB_BTREE, VDB_RECNUM);
        dups_ = db("dups.db", VDB_BTREE, VDB_DUP);
        hash_ = db("hash.db", VDB_HASH);
        recno_ = db("recno.db", VDB_RECNO);
    }

    // Adds (or removes) number i in both databases.
    void write(uint32_t i, bool add, vdb_txn *txn, View *v) {
        std::string k = key_of(i), dk = dup_key(i);
        if (add) {
            ASSERT_EQ(put(tree_, k, "v", 0, txn), 0);
            ASSERT_EQ(put(hash_, k, "v", 0, txn), 0);
            ASSERT_EQ(put(recno_, rec(i + 1), k, 0, txn), 0);
            if (v->keys.count(i) == 0) {
                ASSERT_EQ(put(dups_, dk, k, 0, txn), 0);
            }
            v->keys.insert(i);
            return;
        }
        // (A failed call in a transaction rolls the engine's index of the
        // transaction's writes back, which costs as much as the writes:
        // only present records are deleted, to keep the test short.)
        if (v->keys.count(i) == 0) return;
        db_datum key = in(k);
        ASSERT_EQ(vdb_db_del(tree_, txn, &key, 0), 0);
        ASSERT_EQ(vdb_db_del(hash_, txn, &key, 0), 0);
        std::string number = rec(i + 1);
        db_datum nkey = in(number);
        ASSERT_EQ(vdb_db_del(recno_, txn, &nkey, 0), 0);
        {
            vdb_cursor *c = nullptr;
            ASSERT_EQ(vdb_db_cursor(dups_, txn, &c, 0), 0);
            db_datum ck = in(dk), cd = in(k);
            ASSERT_EQ(vdb_cursor_get(c, &ck, &cd, VDB_GET_BOTH), 0);
            ASSERT_EQ(vdb_cursor_del(c, 0), 0);
            ASSERT_EQ(vdb_cursor_close(c), 0);
        }
        v->keys.erase(i);
    }

    // Every counted answer in txn's view agrees with v. Beside another
    // transaction's writes (beside), only what takes no record lock: a
    // record that transaction wrote would answer VDB_LOCK_DEADLOCK.
    void check(vdb_txn *txn, const View &v, std::mt19937 *rng, bool beside = false) {
        std::vector<uint32_t> order(v.keys.begin(), v.keys.end());
        uint32_t n = static_cast<uint32_t>(order.size());
        // Record numbers both ways, at the ends and in between.
        std::vector<uint32_t> numbers = {1, n, n + 1};
        for (int i = 0; i < 6 && n > 0; ++i) numbers.push_back(1 + (*rng)() % n);
        if (beside) numbers.clear();
        for (uint32_t r : numbers) {
            SCOPED_TRACE("record number " + std::to_string(r) + " of " + std::to_string(n));
            std::string number = rec(r);
            db_datum key = in(number), data{};
            int ret = vdb_db_get(tree_, txn, &key, &data, VDB_SET_RECNO);
            if (r == 0 || r > n) {
                EXPECT_EQ(ret, r == 0 ? EINVAL : VDB_NOTFOUND);
                continue;
            }
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(bytes(key), key_of(order[r - 1]));
            vdb_cursor *c = nullptr;
            ASSERT_EQ(vdb_db_cursor(tree_, txn, &c, 0), 0);
            std::string k = key_of(order[r - 1]);
            db_datum set = in(k), got{}, recno{};
            ASSERT_EQ(vdb_cursor_get(c, &set, &got, VDB_SET), 0);
            ASSERT_EQ(vdb_cursor_get(c, &set, &recno, VDB_GET_RECNO), 0);
            EXPECT_EQ(bytes(recno), rec(r));
            ASSERT_EQ(vdb_cursor_close(c), 0);
        }
        // First and last, past emptied blocks.
        vdb_cursor *c = nullptr;
        ASSERT_EQ(vdb_db_cursor(tree_, txn, &c, 0), 0);
        for (uint32_t op : {VDB_FIRST, VDB_LAST}) {
            if (beside) break;
            db_datum key{}, data{};
            int ret = vdb_cursor_get(c, &key, &data, op);
            if (n == 0) {
                EXPECT_EQ(ret, VDB_NOTFOUND);
                continue;
            }
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(bytes(key), key_of(op == VDB_FIRST ? order.front() : order.back()));
        }
        ASSERT_EQ(vdb_cursor_close(c), 0);
        // Whole walks both ways, of every type: every step that leads
        // across emptied blocks is among them (outside transactions: a
        // transaction with writes of its own steps as usual). The recno
        // database holds each number's key as its data.
        for (vdb_db *d : {tree_, hash_, recno_}) {
            for (uint32_t op : {VDB_NEXT, VDB_PREV}) {
                if (beside || txn != nullptr) break;
                // An unpositioned cursor's NEXT starts at the first record,
                // its PREV at the last.
                ASSERT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
                std::vector<std::string> seen;
                db_datum key{}, data{};
                while (vdb_cursor_get(c, &key, &data, op) == 0)
                    seen.push_back(bytes(d == recno_ ? data : key));
                ASSERT_EQ(vdb_cursor_close(c), 0);
                std::vector<std::string> want;
                for (uint32_t i : order) want.push_back(key_of(i));
                if (op == VDB_PREV) std::reverse(want.begin(), want.end());
                EXPECT_TRUE(seen == want) << (op == VDB_NEXT ? "forward" : "backward");
            }
        }
        // Key range of present and absent keys, exact.
        for (int i = 0; i < 4; ++i) {
            uint32_t probe = (*rng)() % 6000;
            std::string k = key_of(probe);
            db_datum key = in(k);
            vdb_key_range r{};
            ASSERT_EQ(vdb_db_key_range(tree_, txn, &key, &r, 0), 0);
            double below =
                static_cast<double>(std::distance(v.keys.begin(), v.keys.lower_bound(probe)));
            double at = v.keys.count(probe);
            SCOPED_TRACE("key range of " + k);
            EXPECT_NEAR(r.less, n ? below / n : 0, 1e-9);
            EXPECT_NEAR(r.equal, n ? at / n : 0, 1e-9);
        }
        // The duplicates under each key.
        std::map<std::string, uint32_t> dup_counts;
        for (uint32_t i : v.keys) ++dup_counts[dup_key(i)];
        ASSERT_EQ(vdb_db_cursor(dups_, txn, &c, 0), 0);
        for (const auto &d : dup_counts) {
            if (beside) break;
            db_datum key = in(d.first), data{};
            ASSERT_EQ(vdb_cursor_get(c, &key, &data, VDB_SET), 0);
            uint32_t count = 0;
            ASSERT_EQ(vdb_cursor_count(c, &count, 0), 0);
            EXPECT_EQ(count, d.second) << d.first;
        }
        ASSERT_EQ(vdb_cursor_close(c), 0);
    }

    vdb_db *tree_ = nullptr, *dups_ = nullptr, *hash_ = nullptr, *recno_ = nullptr;
};

TEST_F(RankTest, CountedAnswersAgreeWithAnOrderedSet) {
    std::mt19937 rng(7);
    View committed;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        vdb_txn *txn = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        View mine = committed;
        // At random a large commit that grows one block by hundreds, a run of
        // deletes that empties whole blocks, or scattered writes.
        uint32_t kind = rng() % 4, base = rng() % 5000;
        uint32_t count = kind == 1 ? 200 + rng() % 1000 : 1 + rng() % 400;
        for (uint32_t j = 0; j < count; ++j) {
            uint32_t i = kind == 0 ? base + j : kind == 1 ? base + j : rng() % 6000;
            write(i, kind != 1 && (kind == 0 || rng() % 3 != 0), txn, &mine);
        }
        // A child whose writes are undone, and one whose writes stay.
        for (bool keep : {false, true}) {
            vdb_txn *child = nullptr;
            ASSERT_EQ(txn_begin(env_, txn, &child, 0), 0);
            View child_view = mine;
            for (int j = 0; j < 20; ++j) write(rng() % 6000, rng() % 2 == 0, child, &child_view);
            check(child, child_view, &rng);
            if (keep) {
                ASSERT_EQ(txn_commit(child, 0), 0);
                mine = child_view;
            } else {
                ASSERT_EQ(txn_abort(child), 0);
            }
        }
        check(txn, mine, &rng);
        check(nullptr, committed, &rng, true);
        bool commit = rng() % 4 != 0;
        if (commit) {
            ASSERT_EQ(txn_commit(txn, 0), 0);
            committed = mine;
        } else {
            ASSERT_EQ(txn_abort(txn), 0);
        }
        check(nullptr, committed, &rng);
        if (round % 20 == 19) {
            // The blocks are read again from the store.
            reopen();
            vdb_engine_close_idle();
            open_all();
            check(nullptr, committed, &rng);
        }
    }
}

// A store of the previous format has no blocks: its first open counts them.
TEST_F(RankTest, StoreOfTheFormatBeforeGetsItsBlocksAtItsFirstOpen) {
    View v;
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < 1500; ++i) write(rng() % 4000, true, nullptr, &v);
    edit_store([](rocksdb::DB *raw, rocksdb::ColumnFamilyHandle *h) {
        if (h->GetName() == "vdb.catalog") raw->Put(rocksdb::WriteOptions(), h, "format", "2");
        if (h->GetName() != "vdb.counts") return;
        // Format 2 kept a database's counts under its prefix and 'n' or
        // 'k'; everything else there is a block.
        std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions(), h));
        for (it->SeekToFirst(); it->Valid(); it->Next())
            if (it->key().size() > 9 || it->key()[8] == 'b')
                raw->Delete(rocksdb::WriteOptions(), h, it->key());
    });
    ASSERT_EQ(open_env(&env_), 0);
    open_all();
    check(nullptr, v, &rng);
    for (uint32_t i = 0; i < 500; ++i) write(rng() % 4000, rng() % 2 == 0, nullptr, &v);
    check(nullptr, v, &rng);
}

}  // namespace
}  // namespace storage_test

namespace storage_test {
namespace {

// A new engine does not know a queue's head: its first consume finds it
// through the blocks, past those that earlier consumes emptied.
TEST_F(StorageTest, QueueHeadOfANewEngineComesFromTheBlocks) {
    vdb_db *q = db("queue.db", VDB_QUEUE, 0, 8);
    for (int i = 0; i < 1000; ++i) {
        db_datum key{}, data = in("r");
        key.flags = DATUM_LIB_ALLOC;
        ASSERT_EQ(vdb_db_put(q, nullptr, &key, &data, VDB_APPEND), 0);
        __os_free(key.data, 0);
    }
    auto consume = [&](uint32_t want) {
        db_datum key{}, data{};
        ASSERT_EQ(vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME), 0);
        EXPECT_EQ(bytes(key), rec(want));
    };
    for (uint32_t n = 1; n <= 700; ++n) consume(n);
    reopen();
    vdb_engine_close_idle();
    q = db("queue.db", VDB_QUEUE, 0, 8);
    uint32_t *words = nullptr;
    ASSERT_EQ(vdb_db_stat(q, &words, nullptr, 0), 0);
    EXPECT_EQ(words[10], 701u) << "first_recno";
    __os_free(words, 0);
    consume(701);
    consume(702);
}

}  // namespace
}  // namespace storage_test
