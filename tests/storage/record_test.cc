// Record forms: duplicates in insertion and in data order, record numbers
// with holes or renumbering, fixed-length records, queues, partial items,
// and the three ways a returned item reaches the caller.
#include <functional>

#include "storage_fixture.h"

namespace storage_test {
namespace {

// Writes a status as text, so that one string column of expected results can hold either a
// record's data or a failure. The comparisons below rely on get() giving a failed read in this
// same form, such as "#" followed by VDB_KEYEMPTY's number.
std::string st(int status) {
    return "#" + std::to_string(status);
}

using RecordTest = StorageTest;

TEST_F(RecordTest, DuplicatesKeepTheirOrder) {
    vdb_db *dup = db("dup.db", VDB_BTREE, VDB_DUP);
    vdb_db *sorted = db("sorted.db", VDB_HASH, VDB_DUPSORT);
    // The same four puts go to both databases: the unsorted one keeps all four in the order c, a,
    // b, a, the sorted one ends with a, b, c.
    for (const char *v : {"c", "a", "b", "a"}) {
        ASSERT_EQ(put(dup, "k", v), 0);
        ASSERT_EQ(put(sorted, "k", v), 0);  // the second "a" adds nothing
    }
    // Keys and data holding zero bytes sort bytewise, shorter first.
    ASSERT_EQ(put(dup, std::string("k\0", 2), "z"), 0);
    ASSERT_EQ(put(dup, "j", "y"), 0);
    // "j" was put last yet comes first: only duplicates keep insertion order, keys are sorted. The
    // explicit length 4 is needed because a plain C string would end at the zero byte.
    EXPECT_EQ(walk(dup), (std::vector<std::string>{"j=y", "k=c", "k=a", "k=b", "k=a",
                                                   std::string("k\0=z", 4)}));
    EXPECT_EQ(walk(sorted), (std::vector<std::string>{"k=a", "k=b", "k=c"}));
    // VDB_NODUPDATA refuses a pair that is already there, so "b" fails and the new "d" goes in.
    // The unsorted database rejects the flag itself, even for data it does not hold.
    EXPECT_EQ(put(sorted, "k", "b", VDB_NODUPDATA), VDB_KEYEXIST);
    EXPECT_EQ(put(sorted, "k", "d", VDB_NODUPDATA), 0);
    EXPECT_EQ(put(dup, "k", "d", VDB_NODUPDATA), EINVAL);
    // VDB_NOOVERWRITE looks at the key alone: "d" is new data, but "k" exists.
    EXPECT_EQ(put(dup, "k", "d", VDB_NOOVERWRITE), VDB_KEYEXIST);
    // A plain get of a key with duplicates answers with the first in the database's order, here
    // the first inserted.
    EXPECT_EQ(get(dup, "k"), "c");
    db_datum key = in("k"), data = in("b");
    ASSERT_EQ(vdb_db_get(sorted, nullptr, &key, &data, VDB_GET_BOTH), 0);
    EXPECT_EQ(bytes(data), "b");
    data = in("x");
    EXPECT_EQ(vdb_db_get(dup, nullptr, &key, &data, VDB_GET_BOTH), VDB_NOTFOUND);
    // Deleting by key takes all the duplicates at once. The key "k" plus a zero byte is a
    // different key and stays, and a second delete finds nothing.
    ASSERT_EQ(vdb_db_del(dup, nullptr, &key, 0), 0);
    EXPECT_EQ(walk(dup), (std::vector<std::string>{"j=y", std::string("k\0=z", 4)}));
    EXPECT_EQ(vdb_db_del(dup, nullptr, &key, 0), VDB_NOTFOUND);
}

TEST_F(RecordTest, RecordNumbersHolesAndRenumbering) {
    vdb_db *holes = db("holes.db", VDB_RECNO);
    vdb_db *renum = db("renum.db", VDB_RECNO, VDB_RENUMBER);
    for (vdb_db *d : {holes, renum})
        for (const char *v : {"one", "two", "three"}) {
            db_datum key{}, data = in(v);
            ASSERT_EQ(vdb_db_put(d, nullptr, &key, &data, VDB_APPEND), 0);
        }
    // Both databases start as one, two, three. Deleting number 2 leaves a hole in the first, while
    // in the second "three" moves down to number 2.
    std::string n2 = rec(2), n3 = rec(3);
    db_datum two = in(n2);
    ASSERT_EQ(vdb_db_del(holes, nullptr, &two, 0), 0);
    ASSERT_EQ(vdb_db_del(renum, nullptr, &two, 0), 0);
    struct Case {
        vdb_db *d;
        uint32_t n;
        std::string want;
    };
    // A hole and a number past the end are told apart: number 2 of holes answers VDB_KEYEMPTY,
    // number 4 VDB_NOTFOUND. In renum only two records remain, so 3 is already past the end.
    const Case cases[] = {
        {holes, 2, st(VDB_KEYEMPTY)}, {holes, 3, "three"},          {holes, 4, st(VDB_NOTFOUND)},
        {renum, 2, "three"},          {renum, 3, st(VDB_NOTFOUND)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.d == holes ? "holes " : "renumber ") + std::to_string(c.n));
        EXPECT_EQ(get(c.d, rec(c.n)), c.want);
    }
    // Deleting a hole again reports the hole, not a missing record.
    EXPECT_EQ(vdb_db_del(holes, nullptr, &two, 0), VDB_KEYEMPTY);
    // Deleting the last record leaves its number taken: append goes on after it.
    db_datum three = in(n3), key{}, data = in("four");
    ASSERT_EQ(vdb_db_del(holes, nullptr, &three, 0), 0);
    ASSERT_EQ(vdb_db_put(holes, nullptr, &key, &data, VDB_APPEND), 0);
    EXPECT_EQ(bytes(key), rec(4));
    // A put past the end leaves holes behind it; renumbering allows none.
    EXPECT_EQ(put(holes, rec(9), "nine"), 0);
    // The last number was 4, so the put at 9 makes 5 to 8 holes.
    EXPECT_EQ(get(holes, rec(7)), st(VDB_KEYEMPTY));
    // With two records in renum the highest number a put may use is 3. Zero is no record number,
    // and a key that is not the size of a record number is refused too.
    EXPECT_EQ(put(renum, rec(9), "nine"), EINVAL);
    EXPECT_EQ(put(renum, rec(0), "zero"), EINVAL);
    EXPECT_EQ(put(renum, "abc", "short key"), EINVAL);
    // At the end + 1 a put appends; below it, it replaces.
    EXPECT_EQ(put(renum, rec(2), "two", VDB_NOOVERWRITE), VDB_KEYEXIST);
    // Number 3 is one past the end, so there is nothing to overwrite and the flag does not stand
    // in the way.
    EXPECT_EQ(put(renum, rec(3), "four", VDB_NOOVERWRITE), 0);
    EXPECT_EQ(put(renum, rec(1), "ONE"), 0);
    EXPECT_EQ(walk(renum),
              (std::vector<std::string>{rec(1) + "=ONE", rec(2) + "=three", rec(3) + "=four"}));
}

TEST_F(RecordTest, FixedLengthRecordsAndQueues) {
    vdb_db *fixed = nullptr, *q = db("q.db", VDB_QUEUE, 0, 4);
    // This handle is built by hand because its record length and pad byte are set between create
    // and open.
    ASSERT_EQ(db_create(&fixed, env_, 0), 0);
    ASSERT_EQ(vdb_db_set_re_len(fixed, 3), 0);
    ASSERT_EQ(vdb_db_set_re_pad(fixed, '-'), 0);
    ASSERT_EQ(vdb_db_open(fixed, "fixed.db", nullptr, VDB_RECNO, VDB_CREATE, 0), 0);
    EXPECT_EQ(put(fixed, rec(1), "a"), 0);
    // Short data is padded up to the record length, here with '-'; data that is too long is
    // refused, never cut.
    EXPECT_EQ(get(fixed, rec(1)), "a--");
    EXPECT_EQ(put(fixed, rec(2), "abcd"), EINVAL);
    EXPECT_EQ(put(q, rec(1), "toolong"), EINVAL);
    for (const char *v : {"x", "yy", "zzz"}) {
        db_datum key{}, data = in(v);
        ASSERT_EQ(vdb_db_put(q, nullptr, &key, &data, VDB_APPEND), 0);
    }
    // No pad byte was set for the queue, so it fills with blanks up to its length of 4.
    EXPECT_EQ(get(q, rec(2)), "yy  ");
    db_datum key{}, data{};
    // A consume returns the record with the lowest number and deletes it, which is why number 1
    // reads as a hole afterwards.
    ASSERT_EQ(vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME), 0);
    EXPECT_EQ(bytes(key), rec(1));
    EXPECT_EQ(bytes(data), "x   ");
    EXPECT_EQ(get(q, rec(1)), st(VDB_KEYEMPTY));
    // A record is present, so the waiting form returns at once; the next consume takes number 3
    // and the one after it finds the queue empty.
    ASSERT_EQ(vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME_WAIT), 0);
    EXPECT_EQ(bytes(key), rec(2));
    ASSERT_EQ(vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME), 0);
    EXPECT_EQ(vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME), VDB_NOTFOUND);
    // Only queues can be consumed: a recno database refuses the flag even with records in it.
    EXPECT_EQ(vdb_db_get(fixed, nullptr, &key, &data, VDB_CONSUME), EINVAL);
}

// A consume walks from the queue's head rather than from its start; the
// head moves only with consumes that commit and comes down for every put at
// a chosen number, so no record is ever left below it.
TEST_F(RecordTest, QueueHeadNeverPassesALiveRecord) {
    // Each act runs on a fresh queue holding records 1 to 4.
    struct Case {
        const char *what;
        std::function<void(vdb_db *)> act;
        std::vector<uint32_t> left;  // the numbers that consumes then find, in order
    };
    auto consume = [](vdb_db *q, vdb_txn *txn) {
        db_datum key{}, data{};
        return vdb_db_get(q, txn, &key, &data, VDB_CONSUME);
    };
    // EXPECT is used because the ASSERT macros can only stand in functions that return void, and
    // this one returns the transaction.
    auto begin = [this](vdb_txn *parent = nullptr) {
        vdb_txn *t = nullptr;
        EXPECT_EQ(txn_begin(env_, parent, &t, 0), 0);
        return t;
    };
    const Case cases[] = {
        {"consumes aborted",
         [&](vdb_db *q) {
             // The consumes take 1, 2 and 3. The abort brings them back, so a head already moved
             // to 4 would lose them.
             vdb_txn *t = begin();
             for (int i = 0; i < 3; ++i) EXPECT_EQ(consume(q, t), 0);
             EXPECT_EQ(txn_abort(t), 0);
         },
         {1, 2, 3, 4}},
        {"a child's consumes aborted, its parent committed",
         [&](vdb_db *q) {
             // The parent takes 1 and the child takes 2. Only the child's is undone, so the
             // parent's commit may move the head past 1 but not past 2.
             vdb_txn *t = begin();
             EXPECT_EQ(consume(q, t), 0);
             vdb_txn *child = begin(t);
             EXPECT_EQ(consume(q, child), 0);
             EXPECT_EQ(txn_abort(child), 0);
             EXPECT_EQ(txn_commit(t, 0), 0);
         },
         {2, 3, 4}},
        {"a put below the head by another party meanwhile",
         [&](vdb_db *q) {
             vdb_txn *t = begin();
             for (int i = 0; i < 3; ++i) EXPECT_EQ(consume(q, t), 0);
             EXPECT_EQ(txn_commit(t, 0), 0);
             vdb_txn *u = begin();
             EXPECT_EQ(consume(q, u), 0);
             // The head stands at 4 after the first commit, and u has consumed 4. This put,
             // outside u, brings the head down to 2; u's commit must not then raise it to 5, or
             // record 2 would be skipped.
             EXPECT_EQ(put(q, rec(2), "back"), 0);
             EXPECT_EQ(txn_commit(u, 0), 0);
         },
         {2}},
        {"a transaction's own put below its consumes",
         [&](vdb_db *q) {
             vdb_txn *t = begin();
             for (int i = 0; i < 3; ++i) EXPECT_EQ(consume(q, t), 0);
             // Number 1 is consumed and then written again in the same transaction, so the commit
             // must leave the head at 1 although 2 and 3 are gone.
             EXPECT_EQ(put(q, rec(1), "again", 0, t), 0);
             EXPECT_EQ(txn_commit(t, 0), 0);
         },
         {1, 4}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "head" + std::to_string(n++) + ".db";
        vdb_db *q = db(name.c_str(), VDB_QUEUE, 0, 8);
        for (int i = 0; i < 4; ++i) {
            db_datum key{}, data = in("r");
            ASSERT_EQ(vdb_db_put(q, nullptr, &key, &data, VDB_APPEND), 0);
        }
        c.act(q);
        std::vector<uint32_t> found;
        db_datum key{}, data{};
        // Drains the queue outside any transaction, until the first status other than 0.
        while (vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME) == 0) {
            uint32_t got;
            // The key's bytes are copied out as a number, which needs no particular alignment of
            // the returned memory.
            memcpy(&got, key.data, sizeof got);
            found.push_back(got);
        }
        EXPECT_EQ(found, c.left);
        // Emptied by truncation, the queue starts again at 1 below the old head.
        vdb_db_close(q, 0);
        // Both the append number and the head have to restart: a head kept from before would pass
        // over the new record 1.
        ASSERT_EQ(open_db(&q, name.c_str(), VDB_QUEUE, 0, 8, VDB_TRUNCATE), 0);
        db_datum ak{}, ad = in("new");
        ASSERT_EQ(vdb_db_put(q, nullptr, &ak, &ad, VDB_APPEND), 0);
        ASSERT_EQ(vdb_db_get(q, nullptr, &key, &data, VDB_CONSUME), 0);
        EXPECT_EQ(bytes(key), rec(1));
        vdb_db_close(q, 0);
    }
}

TEST_F(RecordTest, PartialItems) {
    vdb_db *d = db("partial.db", VDB_BTREE);
    vdb_db *q = db("partial.q", VDB_QUEUE, 0, 8);
    vdb_db *rn = db("partial.r", VDB_RECNO);
    struct Case {
        const char *what;
        vdb_db *d;
        std::string stored;
        uint32_t poff, plen;
        std::string bytes;
        int status;
        std::string want;  // the item afterwards (as stored when refused)
    };
    // The largest record is 64 MiB. Offset kBig plus one byte is one too many, while kBig - 1 plus
    // one byte just fits.
    const uint32_t kBig = 64u << 20;
    const std::string four = "abcd    ";
    // A partial put replaces plen bytes at poff with the new bytes and keeps what follows:
    // "abcdef" with poff 2, plen 1 and "XYZ" gives "ab", "XYZ", "def". In the queue 6 + 2 reaches
    // its record length of 8 exactly, and 8 + 1 exceeds it. The offsets near 4 GiB matter because
    // 0xfffffff0 added to itself wraps around in 32 bits.
    const Case cases[] = {
        {"replace in the middle", d, "abcdef", 2, 2, "XY", 0, "abXYef"},
        {"grow", d, "abcdef", 2, 1, "XYZ", 0, "abXYZdef"},
        {"shrink", d, "abcdef", 1, 4, "", 0, "af"},
        {"past the end zero-fills", d, "ab", 4, 0, "Z", 0, std::string("ab\0\0Z", 5)},
        {"absent record", d, "", 1, 3, "Q", 0, std::string("\0Q", 2)},
        // What could never be returned is refused ahead of filling any memory.
        {"result past the largest record", d, "ab", kBig, 0, "Z", EINVAL, "ab"},
        {"offset near 4 GiB", rn, "ab", 0xfffffff0u, 0, "Z", EINVAL, "ab"},
        {"offset and length near 4 GiB", d, "ab", 0xfffffff0u, 0xfffffff0u, "Z", EINVAL, "ab"},
        {"exactly the largest record", d, "ab", kBig - 1, 0, "Z", 0, ""},
        {"fixed length: within re_len", q, "abcd", 6, 2, "XY", 0, "abcd  XY"},
        {"fixed length: one byte past re_len", q, "abcd", 8, 0, "X", EINVAL, four},
        {"fixed length: offset near 4 GiB", q, "abcd", 0xfffffff8u, 0, "X", EINVAL, four},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The btree takes any key; the queue and the recno database need a record number.
        std::string k = c.d == d ? "k" : rec(1);
        db_datum key = in(k);
        if (!c.stored.empty()) {
            ASSERT_EQ(put(c.d, k, c.stored), 0);
        } else {
            // An empty stored value means that the case starts with no record. The status is
            // ignored, as there may be nothing to delete.
            vdb_db_del(c.d, nullptr, &key, 0);
        }
        db_datum data = in(c.bytes);
        data.flags = DATUM_PARTIAL;
        data.poff = c.poff;
        data.plen = c.plen;
        ASSERT_EQ(vdb_db_put(c.d, nullptr, &key, &data, 0), c.status);
        if (c.want.empty()) {
            // Too large to compare byte by byte: its length tells.
            db_datum out{};
            ASSERT_EQ(vdb_db_get(c.d, nullptr, &key, &out, 0), 0);
            EXPECT_EQ(out.size, kBig);
            continue;
        }
        EXPECT_EQ(get(c.d, k), c.want);
    }
    struct Read {
        uint32_t poff, plen;
        std::string want;
    };
    ASSERT_EQ(put(d, "k", "abcdef"), 0);
    // A read is clipped to the item: 9 bytes from offset 4 of "abcdef" give "ef", and an offset
    // past the end gives an empty item with status 0, not an error.
    for (const Read &r : {Read{1, 3, "bcd"}, Read{4, 9, "ef"}, Read{9, 2, ""}}) {
        SCOPED_TRACE(r.want);
        db_datum key = in("k"), data{};
        data.flags = DATUM_PARTIAL;
        data.poff = r.poff;
        data.plen = r.plen;
        ASSERT_EQ(vdb_db_get(d, nullptr, &key, &data, 0), 0);
        EXPECT_EQ(bytes(data), r.want);
    }
}

TEST_F(RecordTest, ReturnedItemsByAllocationMode) {
    vdb_db *d = db("modes.db", VDB_BTREE);
    ASSERT_EQ(put(d, "k", "hello"), 0);
    db_datum key = in("k");
    // Library memory: a fresh buffer that the caller frees.
    db_datum data{};
    data.flags = DATUM_LIB_ALLOC;
    ASSERT_EQ(vdb_db_get(d, nullptr, &key, &data, 0), 0);
    EXPECT_EQ(bytes(data), "hello");
    __os_free(data.data, 0);
    // The caller's buffer: too small gives ENOMEM and the size needed.
    char buf[8] = {};
    db_datum user{};
    user.flags = DATUM_USER_MEM;
    user.data = buf;
    // The buffer really holds 8 bytes; claiming 3 makes the 5 bytes of "hello" too many.
    user.buf_len = 3;
    EXPECT_EQ(vdb_db_get(d, nullptr, &key, &user, 0), ENOMEM);
    EXPECT_EQ(user.size, 5u);
    user.buf_len = sizeof buf;
    ASSERT_EQ(vdb_db_get(d, nullptr, &key, &user, 0), 0);
    EXPECT_EQ(std::string(buf, user.size), "hello");
    // The result was written into the caller's buffer, and the datum still points there.
    EXPECT_EQ(user.data, static_cast<void *>(buf));
    // A failed allocation changes neither datum nor the data.
    db_datum failing{};
    failing.flags = DATUM_LIB_ALLOC;
    __os_malloc_fail_at(1);
    EXPECT_EQ(vdb_db_get(d, nullptr, &key, &failing, 0), ENOMEM);
    EXPECT_EQ(failing.data, nullptr);
    EXPECT_EQ(bytes(key), "k");
    // Switched off again so that the forced failure does not reach later allocations.
    __os_malloc_fail_at(0);
}

TEST_F(RecordTest, RecordNumbersInABtree) {
    vdb_db *d = db("recnum.db", VDB_BTREE, VDB_RECNUM);
    vdb_db *plain = db("plain.db", VDB_BTREE);
    // Record numbers follow key order, not insertion order: b, a, c are numbered a = 1, b = 2, c =
    // 3.
    for (const char *k : {"b", "a", "c"}) ASSERT_EQ(put(d, k, std::string("v") + k), 0);
    std::string two = rec(2);
    db_datum key = in(two), data{};
    // The key datum goes in as a number and comes back as the record's key, so it has to be set
    // again before the next lookup.
    ASSERT_EQ(vdb_db_get(d, nullptr, &key, &data, VDB_SET_RECNO), 0);
    EXPECT_EQ(bytes(key), "b");
    EXPECT_EQ(bytes(data), "vb");
    std::string four = rec(4);
    key = in(four);
    EXPECT_EQ(vdb_db_get(d, nullptr, &key, &data, VDB_SET_RECNO), VDB_NOTFOUND);
    // A btree opened without VDB_RECNUM refuses lookups by number outright, rather than reporting
    // the number as not found.
    EXPECT_EQ(vdb_db_get(plain, nullptr, &key, &data, VDB_SET_RECNO), EINVAL);
}

}  // namespace
}  // namespace storage_test
