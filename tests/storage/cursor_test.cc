// Cursors and joins: moves that survive others' deletes and see their own
// transaction's writes and others' commits, the position rules at the ends,
// puts next to the current item, count and dup, and join walks.
#include <stdio.h>

#include <algorithm>

#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>

#include "storage_fixture.h"

namespace storage_test {
namespace {

struct Item {
    int status;
    std::string key, data;
    // Two failures are equal when their statuses are; key and data count only for a successful
    // move.
    bool operator==(const Item &o) const {
        return status == o.status && (status != 0 || (key == o.key && data == o.data));
    }
};

// googletest prints the two items through this operator when a comparison fails.
std::ostream &operator<<(std::ostream &out, const Item &i) {
    return out << i.status << " " << i.key << "=" << i.data;
}

// The strings given are the key and data the move looks for, where the op uses them. The results
// are copied out of the datums at once, so an Item stays good after the cursor moves again. After
// a failure the datums are not read.
Item move(vdb_cursor *c, uint32_t op, const std::string &k = "", const std::string &d = "") {
    db_datum key = in(k), data = in(d);
    int ret = vdb_cursor_get(c, &key, &data, op);
    return ret == 0 ? Item{0, bytes(key), bytes(data)} : Item{ret, "", ""};
}

Item ok(const std::string &k, const std::string &d) {
    return Item{0, k, d};
}

Item fails(int status) {
    return Item{status, "", ""};
}

using CursorTest = StorageTest;

TEST_F(CursorTest, MovesAndTheirEnds) {
    vdb_db *d = db("moves.db", VDB_BTREE, VDB_DUP);
    for (auto kv : {std::make_pair("a", "1"), {"b", "2"}, {"b", "3"}, {"c", "4"}})
        ASSERT_EQ(put(d, kv.first, kv.second), 0);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    struct Step {
        uint32_t op;
        std::string key;
        Item want;
    };
    // One cursor runs all the steps in order, so each starts where the last successful one left
    // it. On a cursor not yet set, CURRENT and NEXT_DUP are refused but PREV goes to the last
    // item. Later, from b=3, PREV_NODUP passes over b=2 to a=1, and NEXT_NODUP then lands on the
    // first b, not the second.
    const Step steps[] = {
        {VDB_CURRENT, "", fails(EINVAL)},
        {VDB_NEXT_DUP, "", fails(EINVAL)},
        {VDB_PREV, "", ok("c", "4")},
        {VDB_NEXT, "", fails(VDB_NOTFOUND)},
        {VDB_CURRENT, "", ok("c", "4")},  // the failed move leaves it in place
        {VDB_SET, "b", ok("b", "2")},
        {VDB_NEXT_DUP, "", ok("b", "3")},
        {VDB_NEXT_DUP, "", fails(VDB_NOTFOUND)},
        {VDB_PREV_NODUP, "", ok("a", "1")},
        {VDB_NEXT_NODUP, "", ok("b", "2")},
        {VDB_SET_RANGE, "bb", ok("c", "4")},
        {VDB_SET_RANGE, "d", fails(VDB_NOTFOUND)},
        {VDB_SET, "zz", fails(VDB_NOTFOUND)},
        {VDB_FIRST, "", ok("a", "1")},
        {VDB_PREV, "", fails(VDB_NOTFOUND)},
        {VDB_LAST, "", ok("c", "4")},
        {VDB_GET_RECNO, "", fails(EINVAL)},
        {VDB_JOIN_ITEM, "", fails(EINVAL)},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("op " + std::to_string(s.op) + " " + s.key);
        EXPECT_EQ(move(c, s.op, s.key), s.want);
    }
    // SET leaves the caller's key datum unchanged.
    std::string k = "b";
    db_datum key = in(k), data{};
    ASSERT_EQ(vdb_cursor_get(c, &key, &data, VDB_SET), 0);
    // The pointer is compared and not the bytes: the datum must still point into k, not at a copy
    // of the key made by the library.
    EXPECT_EQ(key.data, static_cast<void *>(&k[0]));
    uint32_t n = 0;
    // The count is of the items under the current key: SET left the cursor on b, which holds 2 and
    // 3, while the database has four items.
    ASSERT_EQ(vdb_cursor_count(c, &n, 0), 0);
    EXPECT_EQ(n, 2u);
    vdb_cursor_close(c);
}

TEST_F(CursorTest, PositionSurvivesOthersDeletesAndSeesNewCommits) {
    vdb_db *d = db("live.db", VDB_BTREE);
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(put(d, k, k), 0);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    ASSERT_EQ(move(c, VDB_SET, "b"), ok("b", "b"));
    // The item under the cursor and its successor both go, so the next move has to start from an
    // empty place and also skip a deleted item.
    db_datum b = in("b"), cc = in("c");
    ASSERT_EQ(vdb_db_del(d, nullptr, &b, 0), 0);
    ASSERT_EQ(vdb_db_del(d, nullptr, &cc, 0), 0);
    EXPECT_EQ(move(c, VDB_CURRENT), fails(VDB_KEYEMPTY));
    // The new key sorts between the deleted b and d, so it must turn up as the cursor's next item
    // although it was put after the cursor was placed.
    ASSERT_EQ(put(d, "bb", "new"), 0);
    EXPECT_EQ(move(c, VDB_NEXT), ok("bb", "new"));
    EXPECT_EQ(move(c, VDB_NEXT), ok("d", "d"));
    // The cursor already stands on the last item when e is committed; the end of the database is
    // looked up anew by each NEXT.
    ASSERT_EQ(put(d, "e", "later"), 0);
    EXPECT_EQ(move(c, VDB_NEXT), ok("e", "later"));
    vdb_cursor_close(c);
}

TEST_F(CursorTest, CursorInATransactionSeesItsOwnWrites) {
    vdb_db *d = db("own.db", VDB_BTREE);
    ASSERT_EQ(put(d, "a", "committed"), 0);
    vdb_txn *txn = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
    ASSERT_EQ(move(c, VDB_FIRST), ok("a", "committed"));
    // The write goes through the database handle and not the cursor, but in the same transaction,
    // so the cursor sees it before any commit.
    ASSERT_EQ(put(d, "b", "mine", 0, txn), 0);
    EXPECT_EQ(move(c, VDB_NEXT), ok("b", "mine"));
    // CURRENT replaces the data of the item the cursor stands on, which is b; the empty key here
    // does not name another item.
    db_datum key = in(""), data = in("changed");
    ASSERT_EQ(vdb_cursor_put(c, &key, &data, VDB_CURRENT), 0);
    ASSERT_EQ(vdb_cursor_del(c, 0), 0);
    // The cursor keeps its place after the delete: a second delete finds nothing there, while PREV
    // still finds the item in front of it.
    EXPECT_EQ(vdb_cursor_del(c, 0), VDB_KEYEMPTY);
    EXPECT_EQ(move(c, VDB_PREV), ok("a", "committed"));
    ASSERT_EQ(txn_commit(txn, 0), 0);
    // The put, the change and the delete of b cancel out within the transaction, so the commit
    // adds nothing to what was there.
    EXPECT_EQ(walk(d), (std::vector<std::string>{"a=committed"}));
    // The cursor outlives its transaction here, and closing it after the commit still answers 0.
    EXPECT_EQ(vdb_cursor_close(c), 0);
}

TEST_F(CursorTest, PutsNextToTheCurrentItem) {
    vdb_db *d = db("next.db", VDB_BTREE, VDB_DUP);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    db_datum key = in("k"), data = in("m");
    // KEYLAST needs no position and leaves the cursor on the item it put, which gives the BEFORE
    // that follows something to refer to.
    ASSERT_EQ(vdb_cursor_put(c, &key, &data, VDB_KEYLAST), 0);
    struct Put {
        uint32_t op;
        const char *data;
    };
    // Each put leaves the cursor on the new item, so the order of this list matters: l goes in
    // front of m, l2 behind l, then a to the front and z to the end of the key, which gives a, l,
    // l2, m, z.
    for (const Put &p : {Put{VDB_BEFORE, "l"}, Put{VDB_AFTER, "l2"}, Put{VDB_KEYFIRST, "a"},
                         Put{VDB_KEYLAST, "z"}}) {
        data = in(p.data);
        ASSERT_EQ(vdb_cursor_put(c, &key, &data, p.op), 0) << p.data;
        EXPECT_EQ(move(c, VDB_CURRENT), ok("k", p.data));
    }
    EXPECT_EQ(walk(d), (std::vector<std::string>{"k=a", "k=l", "k=l2", "k=m", "k=z"}));
    vdb_cursor_close(c);
    // Sorted duplicates: CURRENT only with equal data, no BEFORE/AFTER.
    vdb_db *s = db("sorted.db", VDB_BTREE, VDB_DUPSORT);
    ASSERT_EQ(put(s, "k", "a"), 0);
    ASSERT_EQ(vdb_db_cursor(s, nullptr, &c, 0), 0);
    ASSERT_EQ(move(c, VDB_FIRST), ok("k", "a"));
    // With sorted duplicates the data decides the place, so replacing a by b through CURRENT is
    // refused, and so is asking for the place after the current item.
    data = in("b");
    EXPECT_EQ(vdb_cursor_put(c, &key, &data, VDB_CURRENT), EINVAL);
    EXPECT_EQ(vdb_cursor_put(c, &key, &data, VDB_AFTER), EINVAL);
    data = in("a");
    EXPECT_EQ(vdb_cursor_put(c, &key, &data, VDB_CURRENT), 0);
    // NODUPDATA refuses a pair that is already there, whereas CURRENT with the same data has just
    // succeeded.
    EXPECT_EQ(vdb_cursor_put(c, &key, &data, VDB_NODUPDATA), VDB_KEYEXIST);
    vdb_cursor_close(c);
}

// Each insert in front of the same item halves the room between its
// neighbours; once there is none the key's duplicates are spaced out again.
TEST_F(CursorTest, ManyInsertsBetweenTheSameNeighbours) {
    vdb_db *d = db("squeeze.db", VDB_BTREE, VDB_DUP);
    ASSERT_EQ(put(d, "k", "first"), 0);
    ASSERT_EQ(put(d, "k", "last"), 0);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    ASSERT_EQ(move(c, VDB_LAST), ok("k", "last"));
    std::vector<std::string> want = {"k=first"};
    db_datum key = in("k");
    // Eighty halvings are more than even a 64-bit range has room for, so the duplicates must be
    // spaced out again on the way, with the cursor keeping its item.
    for (int i = 0; i < 80; ++i) {
        std::string v = "n" + std::to_string(i);
        db_datum data = in(v);
        ASSERT_EQ(vdb_cursor_put(c, &key, &data, VDB_BEFORE), 0) << i;
        // The put left the cursor on the new item; stepping back to last makes the next one go
        // between the two. The items therefore end up in the order they were put: n0, n1 and so on
        // up to n79.
        ASSERT_EQ(move(c, VDB_NEXT), ok("k", "last"));
        want.push_back("k=" + v);
    }
    want.push_back("k=last");
    EXPECT_EQ(walk(d), want);
    uint32_t n = 0;
    ASSERT_EQ(vdb_cursor_count(c, &n, 0), 0);
    // The 80 inserted items plus first and last, all under the one key.
    EXPECT_EQ(n, 82u);
    vdb_cursor_close(c);
}

TEST_F(CursorTest, RenumberingInsertsReturnTheNewNumber) {
    vdb_db *d = db("renum.db", VDB_RECNO, VDB_RENUMBER);
    for (const char *v : {"one", "three"}) {
        // APPEND chooses the record number itself, so the key goes in empty.
        db_datum key{}, data = in(v);
        ASSERT_EQ(vdb_db_put(d, nullptr, &key, &data, VDB_APPEND), 0);
    }
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    ASSERT_EQ(move(c, VDB_SET, rec(2)), ok(rec(2), "three"));
    db_datum key{}, data = in("two");
    // two takes number 2 from three, which moves to 3, and the cursor now stands on two. The AFTER
    // below therefore puts four at 3 and moves three on to 4.
    ASSERT_EQ(vdb_cursor_put(c, &key, &data, VDB_BEFORE), 0);
    EXPECT_EQ(bytes(key), rec(2));
    data = in("four");
    ASSERT_EQ(vdb_cursor_put(c, &key, &data, VDB_AFTER), 0);
    EXPECT_EQ(bytes(key), rec(3));
    // GET_RECNO answers the number in the data and leaves the key empty.
    EXPECT_EQ(move(c, VDB_GET_RECNO), ok("", rec(3)));
    EXPECT_EQ(walk(d), (std::vector<std::string>{rec(1) + "=one", rec(2) + "=two", rec(3) + "=four",
                                                 rec(4) + "=three"}));
    // Deleting closes the gap; the cursor's next move lands on the record
    // that took the deleted one's number.
    ASSERT_EQ(vdb_cursor_del(c, 0), 0);
    EXPECT_EQ(move(c, VDB_CURRENT), fails(VDB_KEYEMPTY));
    EXPECT_EQ(move(c, VDB_NEXT), ok(rec(3), "three"));
    vdb_cursor *copy = nullptr;
    // With VDB_POSITION the copy stands on the same record. Without it the copy is a cursor not
    // yet set, for which CURRENT is refused.
    ASSERT_EQ(vdb_cursor_dup(c, &copy, VDB_POSITION), 0);
    EXPECT_EQ(move(copy, VDB_CURRENT), ok(rec(3), "three"));
    ASSERT_EQ(vdb_cursor_dup(c, &copy, 0), 0);
    EXPECT_EQ(move(copy, VDB_CURRENT), fails(EINVAL));
    // Without renumbering there is no insert in the middle.
    vdb_db *holes = db("holes.db", VDB_RECNO);
    ASSERT_EQ(put(holes, rec(1), "x"), 0);
    vdb_cursor *h = nullptr;
    ASSERT_EQ(vdb_db_cursor(holes, nullptr, &h, 0), 0);
    ASSERT_EQ(move(h, VDB_FIRST), ok(rec(1), "x"));
    EXPECT_EQ(vdb_cursor_put(h, &key, &data, VDB_AFTER), EINVAL);
}

// Records 1..5 hold a..e and cursor A stands on c (#3), or on the place c
// left when A deleted it. Another party deletes or inserts a record: A stays
// on its item and its number follows; an item deleted under it answers
// VDB_KEYEMPTY. Shifts reach A when A can see them: at once in the
// writer's own transaction or outside any, at commit otherwise.
TEST_F(CursorTest, CursorsFollowRenumbering) {
    enum Act { kDel, kCursorDel, kBefore, kAfter };
    // kCommit and kAbort give the writer a transaction of its own while A is outside any. In the
    // last three A is in a transaction, and the writer uses that same one or a child of it.
    enum Txn { kNone, kCommit, kAbort, kSameTxn, kChildCommit, kChildAbort };
    struct Case {
        const char *what;
        Act act;
        // The number holds at the time of the act. Once A has deleted c, d is number 3, so a put
        // before 3 goes in front of d.
        uint32_t n;  // the record the act names
        Txn txn;
        bool a_deleted;  // A deleted its own item first
        Item current, next;
        std::string after;  // the data in order afterwards
    };
    // In the rows with a deleted place, NEXT shows on which side of it the change fell. After A
    // deletes c, a put before number 3 lies behind the place, so NEXT answers N as 3; a put after
    // number 2 lies in front of it, so NEXT answers d, now 4.
    const Case cases[] = {
        {"delete before it", kDel, 1, kNone, false, ok(rec(2), "c"), ok(rec(3), "d"), "bcde"},
        {"delete after it", kDel, 5, kNone, false, ok(rec(3), "c"), ok(rec(4), "d"), "abcd"},
        {"another cursor deletes its item", kCursorDel, 3, kNone, false, fails(VDB_KEYEMPTY),
         ok(rec(3), "d"), "abde"},
        {"put before the first", kBefore, 1, kNone, false, ok(rec(4), "c"), ok(rec(5), "d"),
         "Nabcde"},
        {"put before its item", kBefore, 3, kNone, false, ok(rec(4), "c"), ok(rec(5), "d"),
         "abNcde"},
        {"put after its item", kAfter, 3, kNone, false, ok(rec(3), "c"), ok(rec(4), "N"), "abcNde"},
        {"delete before it, committed", kDel, 1, kCommit, false, ok(rec(2), "c"), ok(rec(3), "d"),
         "bcde"},
        {"delete before it, aborted", kDel, 1, kAbort, false, ok(rec(3), "c"), ok(rec(4), "d"),
         "abcde"},
        {"delete in its own transaction", kDel, 2, kSameTxn, false, ok(rec(2), "c"),
         ok(rec(3), "d"), "acde"},
        {"a child deletes its item, committed", kCursorDel, 3, kChildCommit, false,
         fails(VDB_KEYEMPTY), ok(rec(3), "d"), "abde"},
        {"a child puts before it, aborted", kBefore, 1, kChildAbort, false, ok(rec(3), "c"),
         ok(rec(4), "d"), "abcde"},
        {"its deleted place, delete before", kDel, 1, kNone, true, fails(VDB_KEYEMPTY),
         ok(rec(2), "d"), "bde"},
        {"its deleted place, put after its predecessor", kAfter, 2, kNone, true,
         fails(VDB_KEYEMPTY), ok(rec(4), "d"), "abNde"},
        {"its deleted place, put before its successor", kBefore, 3, kNone, true,
         fails(VDB_KEYEMPTY), ok(rec(3), "N"), "abNde"},
        {"put after its item, aborted", kAfter, 3, kAbort, false, ok(rec(3), "c"), ok(rec(4), "d"),
         "abcde"},
        {"a child deletes before it, committed", kDel, 1, kChildCommit, false, ok(rec(2), "c"),
         ok(rec(3), "d"), "bcde"},
        {"its deleted place, its successor deleted", kDel, 3, kNone, true, fails(VDB_KEYEMPTY),
         ok(rec(3), "e"), "abe"},
        {"its deleted place, a child puts after its predecessor, aborted", kAfter, 2, kChildAbort,
         true, fails(VDB_KEYEMPTY), ok(rec(3), "d"), "abde"},
    };
    // Each case gets a database file of its own, so records left by one case cannot shift the
    // numbers of the next.
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "renumber" + std::to_string(round++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_RECNO, VDB_RENUMBER);
        for (const char *v : {"a", "b", "c", "d", "e"}) {
            db_datum key{}, data = in(v);
            ASSERT_EQ(vdb_db_put(d, nullptr, &key, &data, VDB_APPEND), 0);
        }
        bool shared = c.txn == kSameTxn || c.txn == kChildCommit || c.txn == kChildAbort;
        vdb_txn *parent = nullptr, *writer = nullptr;
        if (shared) {
            ASSERT_EQ(txn_begin(env_, nullptr, &parent, 0), 0);
        }
        vdb_cursor *a = nullptr, *b = nullptr;
        // parent is null unless the case shares a transaction, which leaves A outside any. A is
        // opened and placed before the writer begins, so the shift has to reach a cursor that
        // already has its position.
        ASSERT_EQ(vdb_db_cursor(d, parent, &a, 0), 0);
        ASSERT_EQ(move(a, VDB_SET, rec(3)), ok(rec(3), "c"));
        if (c.a_deleted) {
            ASSERT_EQ(vdb_cursor_del(a, 0), 0);
        }
        if (c.txn == kSameTxn) writer = parent;
        if (c.txn == kCommit || c.txn == kAbort) {
            ASSERT_EQ(txn_begin(env_, nullptr, &writer, 0), 0);
        }
        if (c.txn == kChildCommit || c.txn == kChildAbort) {
            ASSERT_EQ(txn_begin(env_, parent, &writer, 0), 0);
        }
        // The string needs a name because the datum from in() points into it and is used again by
        // the calls below.
        std::string number = rec(c.n);
        db_datum key = in(number), data = in("N");
        if (c.act == kDel) {
            ASSERT_EQ(vdb_db_del(d, writer, &key, 0), 0);
        } else {
            ASSERT_EQ(vdb_db_cursor(d, writer, &b, 0), 0);
            ASSERT_EQ(move(b, VDB_SET, number).status, 0);
            ASSERT_EQ(
                c.act == kCursorDel
                    ? vdb_cursor_del(b, 0)
                    : vdb_cursor_put(b, &key, &data, c.act == kBefore ? VDB_BEFORE : VDB_AFTER),
                0);
            vdb_cursor_close(b);
        }
        // Only a transaction begun for the writer alone is ended here. A shared parent stays open,
        // since A must still make its moves inside it.
        if (writer != nullptr && writer != parent) {
            bool commit = c.txn == kCommit || c.txn == kChildCommit;
            ASSERT_EQ(commit ? txn_commit(writer, 0) : txn_abort(writer), 0);
        }
        EXPECT_EQ(move(a, VDB_CURRENT), c.current);
        EXPECT_EQ(move(a, VDB_NEXT), c.next);
        // The parent is committed after A's moves and before the walk, which runs outside it and
        // must see the child's or A's own changes.
        if (parent != nullptr) {
            ASSERT_EQ(txn_commit(parent, 0), 0);
        }
        vdb_cursor_close(a);
        std::string after;
        // walk gives number=data; only the data is kept, so the order can be compared with a short
        // string such as "bcde".
        for (const std::string &item : walk(d)) after += item.substr(item.find('=') + 1);
        EXPECT_EQ(after, c.after);
        vdb_db_close(d, 0);
    }
}

// a, b, c and cursor A on b puts 40 records BEFORE (or AFTER) the one it
// just put, which halves the room there until the records are spaced anew.
// Each insert answers its number, and cursor B on c, outside the writer's
// transaction, keeps c and its number through the respacing once it can see
// the inserts.
TEST_F(CursorTest, InsertsAtOnePlaceKeepEveryNumberThroughARespacing) {
    enum Txn { kNone, kCommit, kAbort };
    struct Case {
        const char *what;
        uint32_t op;
        Txn txn;
    };
    const Case cases[] = {
        {"before, outside transactions", VDB_BEFORE, kNone},
        {"after, committed", VDB_AFTER, kCommit},
        {"before, aborted", VDB_BEFORE, kAbort},
    };
    const uint32_t kInserts = 40;
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "respace" + std::to_string(round++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_RECNO, VDB_RENUMBER);
        for (const char *v : {"a", "b", "c"}) {
            db_datum key{}, data = in(v);
            ASSERT_EQ(vdb_db_put(d, nullptr, &key, &data, VDB_APPEND), 0);
        }
        vdb_txn *txn = nullptr;
        vdb_cursor *a = nullptr, *b = nullptr;
        // B is opened and placed on c before the transaction begins and stays outside it, so in
        // the two cases with one it learns of the inserts only by the commit.
        ASSERT_EQ(vdb_db_cursor(d, nullptr, &b, 0), 0);
        ASSERT_EQ(move(b, VDB_SET, rec(3)), ok(rec(3), "c"));
        if (c.txn != kNone) {
            ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        }
        ASSERT_EQ(vdb_db_cursor(d, txn, &a, 0), 0);
        ASSERT_EQ(move(a, VDB_SET, rec(2)), ok(rec(2), "b"));
        std::vector<std::string> news;
        for (uint32_t i = 0; i < kInserts; ++i) {
            news.push_back("n" + std::to_string(i));
            db_datum key{}, data = in(news.back());
            ASSERT_EQ(vdb_cursor_put(a, &key, &data, c.op), 0) << i;
            // A stays on the record it just put. BEFORE gives the new one that record's number, so
            // the answer is 2 each time; AFTER gives the number behind it, so the answers run 3, 4
            // and on to 42.
            EXPECT_EQ(bytes(key), rec(c.op == VDB_BEFORE ? 2 : 3 + i)) << i;
        }
        EXPECT_EQ(move(a, VDB_GET_RECNO), ok("", rec(c.op == VDB_BEFORE ? 2 : 2 + kInserts)));
        if (txn != nullptr) {
            ASSERT_EQ(c.txn == kCommit ? txn_commit(txn, 0) : txn_abort(txn), 0);
        }
        vdb_cursor_close(a);
        // After an abort c keeps number 3. Otherwise the 40 inserts lie in front of it and it is
        // number 43.
        uint32_t moved = c.txn == kAbort ? 0 : kInserts;
        EXPECT_EQ(move(b, VDB_CURRENT), ok(rec(3 + moved), "c"));
        EXPECT_EQ(move(b, VDB_GET_RECNO), ok("", rec(3 + moved)));
        vdb_cursor_close(b);
        // Each BEFORE goes in front of the previous insert, so in the database n39 comes first and
        // n0 last, right in front of b.
        if (c.op == VDB_BEFORE) std::reverse(news.begin(), news.end());
        std::vector<std::string> order = {"a", "b", "c"};
        // The new records go behind a for BEFORE and behind b for AFTER, since A started on b.
        if (moved != 0)
            order.insert(order.begin() + (c.op == VDB_BEFORE ? 1 : 2), news.begin(), news.end());
        std::vector<std::string> want;
        for (uint32_t i = 0; i < order.size(); ++i) want.push_back(rec(i + 1) + "=" + order[i]);
        EXPECT_EQ(walk(d), want);
        vdb_db_close(d, 0);
    }
}

// 300 records, of which 200 in a row are deleted, which empties whole
// counted blocks; then a record goes in right beside the deleted run. The
// step to its neighbour goes past the emptied blocks and must land on the
// record the run's other side holds (or on none).
TEST_F(CursorTest, InsertsBesideADeletedRunFindTheirNeighbours) {
    struct Case {
        const char *what;
        uint32_t deleted_from;  // the first number deleted (200 times)
        uint32_t anchor;        // the record put beside, after the deletes
        uint32_t op;
        uint32_t want;  // the new record's number
    };
    // The anchor is a number after the deletes. In the third row r1 to r200 are gone, so number 2
    // is r201 and the new record goes between r0 and it. In the last row only r0 to r99 remain,
    // and the step past the run finds nothing.
    const Case cases[] = {
        {"before the first, the first 200 gone", 1, 1, VDB_BEFORE, 1},
        {"after the first, the next 200 gone", 2, 1, VDB_AFTER, 2},
        {"before the record after a run of 200 gone", 2, 2, VDB_BEFORE, 2},
        {"after the last, the 200 after it gone", 101, 100, VDB_AFTER, 101},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "run" + std::to_string(round++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_RECNO, VDB_RENUMBER);
        std::vector<std::string> data;
        for (int i = 0; i < 300; ++i) data.push_back("r" + std::to_string(i));
        for (const std::string &v : data) {
            db_datum key{}, value = in(v);
            ASSERT_EQ(vdb_db_put(d, nullptr, &key, &value, VDB_APPEND), 0);
        }
        std::string from = rec(c.deleted_from);
        // The same number is deleted 200 times: each delete closes the gap, so the following
        // record takes that number and goes next.
        for (int i = 0; i < 200; ++i) {
            db_datum key = in(from);
            ASSERT_EQ(vdb_db_del(d, nullptr, &key, 0), 0) << i;
        }
        // The vector is the model of the database: numbers start at 1 and indexes at 0. From
        // number 101 the range is indexes 100 up to but not including 300, which is 200 records.
        data.erase(data.begin() + (c.deleted_from - 1), data.begin() + (c.deleted_from + 199));
        vdb_cursor *cur = nullptr;
        ASSERT_EQ(vdb_db_cursor(d, nullptr, &cur, 0), 0);
        // This also checks that the deletes left the expected record at the anchor, before the put
        // is judged by it.
        ASSERT_EQ(move(cur, VDB_SET, rec(c.anchor)), ok(rec(c.anchor), data[c.anchor - 1]));
        db_datum key{}, value = in("N");
        ASSERT_EQ(vdb_cursor_put(cur, &key, &value, c.op), 0);
        EXPECT_EQ(bytes(key), rec(c.want));
        vdb_cursor_close(cur);
        data.insert(data.begin() + (c.want - 1), "N");
        std::vector<std::string> want;
        for (uint32_t i = 0; i < data.size(); ++i) want.push_back(rec(i + 1) + "=" + data[i]);
        EXPECT_EQ(walk(d), want);
        vdb_db_close(d, 0);
    }
}

// A cursor stands still in a btree of 1,000 records while the 800 after it
// are deleted, which empties whole counted blocks; its next step, forward
// and then back, lands on the records the run's ends hold without stepping
// over the run's tombstones: the cursor's knowledge that its database had no
// emptied block goes with the writes after it.
TEST_F(CursorTest, StepsAcrossARunDeletedWhileTheCursorStoodStill) {
    vdb_db *d = db("still.db", VDB_BTREE);
    auto key_of = [](int i) {
        char b[8];
        snprintf(b, sizeof b, "k%04d", i);
        return std::string(b);
    };
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(put(d, key_of(i), "v"), 0);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(d, nullptr, &c, 0), 0);
    ASSERT_EQ(move(c, VDB_SET, key_of(100)), ok(key_of(100), "v"));
    ASSERT_EQ(move(c, VDB_NEXT), ok(key_of(101), "v"));
    for (int i = 102; i < 902; ++i) {
        std::string k = key_of(i);
        db_datum key = in(k);
        ASSERT_EQ(vdb_db_del(d, nullptr, &key, 0), 0) << i;
    }
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
    EXPECT_EQ(move(c, VDB_NEXT), ok(key_of(902), "v"));
    EXPECT_EQ(move(c, VDB_PREV), ok(key_of(101), "v"));
    uint64_t skipped = rocksdb::get_perf_context()->internal_delete_skipped_count;
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    // Only the tombstones in the two records' own blocks (at most 128 each).
    EXPECT_LT(skipped, 300u);
    vdb_cursor_close(c);
}

// k holds 1, 2, 3 and cursor A stands on one of them, which another cursor
// deletes; then new items go in around that place, once or until the key's
// duplicates are spaced anew. The place stays A's: its CURRENT answers
// VDB_KEYEMPTY, its neighbours are the new items' true neighbours, and a
// cursor D on the 3 stays on it, whether the inserts ran outside a
// transaction or in one that committed.
TEST_F(CursorTest, DeletedDuplicateKeepsItsPlace) {
    struct Case {
        const char *what;
        const char *deleted;  // the item under A that another cursor deletes
        uint32_t op;          // how the new items go in
        const char *anchor;   // the item the inserting cursor starts on, if any
        int times;
        bool in_txn;
        // These tell on which side of A's place the new items went. With 2 deleted, an AFTER on 1
        // falls in front of the place, so prev is n0 and next is 3; a BEFORE on 3 falls behind it,
        // so next is n0 and prev is 1.
        Item next, prev;  // A's neighbours afterwards
        std::vector<std::string> items;
    };
    // The expected order for the crowded cases: 1, then n0 to n39 in the order they were put, then
    // 3. The deleted 2 is absent but its place is between n39 and 3.
    std::vector<std::string> crowded = {"1"};
    for (int i = 0; i < 40; ++i) crowded.push_back("n" + std::to_string(i));
    crowded.push_back("3");
    const Case cases[] = {
        {"after its predecessor",
         "2",
         VDB_AFTER,
         "1",
         1,
         false,
         ok("k", "3"),
         ok("k", "n0"),
         {"1", "n0", "3"}},
        {"before its successor",
         "2",
         VDB_BEFORE,
         "3",
         1,
         false,
         ok("k", "n0"),
         ok("k", "1"),
         {"1", "n0", "3"}},
        {"at the front, in front of it",
         "1",
         VDB_KEYFIRST,
         nullptr,
         2,
         false,
         ok("k", "2"),
         ok("k", "n0"),
         {"n1", "n0", "2", "3"}},
        {"at the back, behind it",
         "3",
         VDB_KEYLAST,
         nullptr,
         2,
         false,
         ok("k", "n0"),
         ok("k", "2"),
         {"1", "2", "n0", "n1"}},
        {"crowding it until the key is spaced anew", "2", VDB_AFTER, "1", 40, false, ok("k", "3"),
         ok("k", "n39"), crowded},
        {"the same in a transaction", "2", VDB_AFTER, "1", 40, true, ok("k", "3"), ok("k", "n39"),
         crowded},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "places" + std::to_string(round++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_BTREE, VDB_DUP);
        for (const char *v : {"1", "2", "3"}) ASSERT_EQ(put(d, "k", v), 0);
        vdb_cursor *a = nullptr, *a2 = nullptr, *b = nullptr, *dc = nullptr, *w = nullptr;
        ASSERT_EQ(vdb_db_cursor(d, nullptr, &a, 0), 0);
        ASSERT_EQ(move(a, VDB_GET_BOTH, "k", c.deleted).status, 0);
        // B is a copy with A's position, so the delete goes through B and A is left on an item
        // that another cursor removed.
        ASSERT_EQ(vdb_cursor_dup(a, &b, VDB_POSITION), 0);
        ASSERT_EQ(vdb_cursor_del(b, 0), 0);
        vdb_cursor_close(b);
        ASSERT_EQ(vdb_db_cursor(d, nullptr, &dc, 0), 0);
        // In the case that deletes the 3 there is nothing for D to stand on, so it stays unset and
        // is not checked at the end.
        if (std::string(c.deleted) != "3") {
            ASSERT_EQ(move(dc, VDB_GET_BOTH, "k", "3").status, 0);
        }
        vdb_txn *txn = nullptr;
        if (c.in_txn) {
            ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        }
        ASSERT_EQ(vdb_db_cursor(d, txn, &w, 0), 0);
        // KEYFIRST and KEYLAST find their place from the key alone, so those cases have no anchor.
        if (c.anchor != nullptr) {
            ASSERT_EQ(move(w, VDB_GET_BOTH, "k", c.anchor).status, 0);
        }
        for (int i = 0; i < c.times; ++i) {
            std::string v = "n" + std::to_string(i);
            db_datum key = in("k"), data = in(v);
            // Each put moves w to the new item. Repeated AFTERs therefore line up as n0, n1, n2,
            // while a second KEYFIRST goes in front of the first and gives n1, n0.
            ASSERT_EQ(vdb_cursor_put(w, &key, &data, c.op), 0) << i;
        }
        vdb_cursor_close(w);
        if (txn != nullptr) {
            ASSERT_EQ(txn_commit(txn, 0), 0);
        }
        EXPECT_EQ(move(a, VDB_CURRENT), fails(VDB_KEYEMPTY));
        // Copied before A moves, so that NEXT and PREV both start from the deleted place; after
        // one move on the same cursor the place would be lost.
        ASSERT_EQ(vdb_cursor_dup(a, &a2, VDB_POSITION), 0);
        EXPECT_EQ(move(a, VDB_NEXT), c.next);
        EXPECT_EQ(move(a2, VDB_PREV), c.prev);
        if (std::string(c.deleted) != "3") {
            EXPECT_EQ(move(dc, VDB_CURRENT), ok("k", "3"));
        }
        std::vector<std::string> items;
        // Each item reads k=data, so the first two characters are dropped.
        for (const std::string &item : walk(d)) items.push_back(item.substr(2));
        EXPECT_EQ(items, c.items);
        vdb_db_close(d, 0);
    }
}

class JoinTest : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        primary_ = db("items.db", VDB_BTREE);
        color_ = db("by_color.db", VDB_BTREE, VDB_DUPSORT);
        size_ = db("by_size.db", VDB_BTREE, VDB_DUPSORT);
        // Each row is a primary key, its color and its size. The two index databases hold the
        // primary key as data under the color or the size, so a join of red and small looks for
        // the keys that both lists contain.
        const char *rows[][3] = {{"apple", "red", "small"},
                                 {"brick", "red", "big"},
                                 {"cherry", "red", "small"},
                                 {"grass", "green", "small"},
                                 {"orphan", "red", "small"}};
        for (auto &r : rows) {
            // orphan is in both indexes but not in the primary database, so it matches every
            // cursor and must still be left out of the join.
            if (std::string(r[0]) != "orphan") {
                ASSERT_EQ(put(primary_, r[0], r[0] + std::string("!")), 0);
            }
            ASSERT_EQ(put(color_, r[1], r[0]), 0);
            ASSERT_EQ(put(size_, r[2], r[0]), 0);
        }
        ASSERT_EQ(vdb_db_cursor(color_, nullptr, &by_color_, 0), 0);
        ASSERT_EQ(vdb_db_cursor(size_, nullptr, &by_size_, 0), 0);
        // A join takes its keys from where the cursors stand, so both must be set on a key first;
        // one that is not set is refused.
        ASSERT_EQ(move(by_color_, VDB_SET, "red").status, 0);
        ASSERT_EQ(move(by_size_, VDB_SET, "small").status, 0);
    }
    std::vector<std::string> join_all(uint32_t join_flags, uint32_t get_flags) {
        // The cursor list ends with a null pointer, as no count is passed to vdb_db_join.
        vdb_cursor *list[] = {by_color_, by_size_, nullptr}, *j = nullptr;
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function
        // returning a vector cannot do.
        EXPECT_EQ(vdb_db_join(primary_, list, &j, join_flags), 0);
        // Moving the given cursors later does not change the join's walk.
        move(by_color_, VDB_LAST);
        std::vector<std::string> out;
        db_datum key{}, data{};
        // Any status but 0 ends the loop, so an error looks like the end of the walk; the callers
        // notice it by the items missing from the result.
        while (vdb_cursor_get(j, &key, &data, get_flags) == 0)
            out.push_back(bytes(key) + (get_flags == 0 ? "=" + bytes(data) : ""));
        vdb_cursor_close(j);
        // The cursor goes back to red so that the next call, in the same test, joins the same
        // keys.
        move(by_color_, VDB_SET, "red");
        return out;
    }
    vdb_db *primary_ = nullptr, *color_ = nullptr, *size_ = nullptr;
    vdb_cursor *by_color_ = nullptr, *by_size_ = nullptr;
};

TEST_F(JoinTest, WalksTheKeysEveryCursorHolds) {
    // Of the red keys, brick is big and orphan has no primary record; grass is small but green.
    // That leaves apple and cherry, in the same order with and without sorting the cursors.
    std::vector<std::string> want = {"apple=apple!", "cherry=cherry!"};
    EXPECT_EQ(join_all(0, 0), want);
    EXPECT_EQ(join_all(VDB_JOIN_NOSORT, 0), want);
    // JOIN_ITEM answers the keys without the primary's data, and orphan is left out here too.
    EXPECT_EQ(join_all(0, VDB_JOIN_ITEM), (std::vector<std::string>{"apple", "cherry"}));
}

TEST_F(JoinTest, JoinCursorTakesGetAndCloseOnly) {
    vdb_cursor *list[] = {by_color_, by_size_, nullptr}, *j = nullptr, *copy = nullptr;
    // A flag the join does not know is refused. The same list is joined successfully further down,
    // so the refusal has left its cursors usable.
    EXPECT_EQ(vdb_db_join(primary_, list, &j, 0x2), EINVAL);
    vdb_cursor *unset = nullptr;
    ASSERT_EQ(vdb_db_cursor(color_, nullptr, &unset, 0), 0);
    vdb_cursor *bad[] = {unset, nullptr};
    EXPECT_EQ(vdb_db_join(primary_, bad, &j, 0), EINVAL);
    ASSERT_EQ(vdb_db_join(primary_, list, &j, 0), 0);
    db_datum key = in("k"), data = in("d");
    uint32_t n = 0;
    EXPECT_EQ(vdb_cursor_put(j, &key, &data, VDB_KEYLAST), EINVAL);
    EXPECT_EQ(vdb_cursor_del(j, 0), EINVAL);
    EXPECT_EQ(vdb_cursor_count(j, &n, 0), EINVAL);
    EXPECT_EQ(vdb_cursor_dup(j, &copy, 0), EINVAL);
    // A get on a join cursor has no directions to choose from: NEXT is refused, while 0 and
    // JOIN_ITEM are the ops the other test walks with.
    EXPECT_EQ(vdb_cursor_get(j, &key, &data, VDB_NEXT), EINVAL);
    // Closing a member's database ends the join's walk.
    ASSERT_EQ(vdb_db_close(size_, 0), 0);
    // The join stops with EINVAL and not with VDB_NOTFOUND, so a caller can tell a lost member
    // from the end of the walk. The join cursor itself must still be closed, and that succeeds.
    EXPECT_EQ(vdb_cursor_get(j, &key, &data, 0), EINVAL);
    EXPECT_EQ(vdb_cursor_close(j), 0);
}

}  // namespace
}  // namespace storage_test
