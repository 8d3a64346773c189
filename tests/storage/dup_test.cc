// Insertion-ordered duplicates of one key in their thousands: inserts beside
// an item, at the ends and into one crowded gap keep the order and the
// places of the cursors standing among them, without touching the items far
// away; a lookup by data finds the first item holding it through every kind
// of write.
#include <algorithm>
#include <functional>
#include <random>

#include "storage_fixture.h"

namespace storage_test {
namespace {

using DupTest = StorageTest;

// Stands c on the item of k holding data: 0 or the lookup's status.
int stand_on(vdb_cursor *c, const std::string &k, const std::string &data) {
    db_datum key = in(k), d = in(data);
    return vdb_cursor_get(c, &key, &d, VDB_GET_BOTH);
}

// The data of the cursor's item ("#<status>" when it has none).
std::string here(vdb_cursor *c, uint32_t op = VDB_CURRENT) {
    db_datum key{}, data{};
    int ret = vdb_cursor_get(c, &key, &data, op);
    return ret == 0 ? bytes(data) : "#" + std::to_string(ret);
}

// The data of k's items in order.
std::vector<std::string> items_of(vdb_db *d, const std::string &k, vdb_txn *txn = nullptr) {
    std::vector<std::string> out;
    vdb_cursor *c = nullptr;
    EXPECT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
    db_datum key = in(k), data{};
    for (int ret = vdb_cursor_get(c, &key, &data, VDB_SET); ret == 0;
         ret = vdb_cursor_get(c, &key, &data, VDB_NEXT_DUP))
        out.push_back(bytes(data));
    vdb_cursor_close(c);
    return out;
}

// One key's places in order, as the cursors should see them: its items and
// the place that an item deleted under a cursor left.
struct Place {
    std::string data;
    bool gone = false;
};

size_t index_of(const std::vector<Place> &model, const std::string &data) {
    return static_cast<size_t>(
        std::find_if(model.begin(), model.end(), [&](const Place &p) { return p.data == data; }) -
        model.begin());
}

// The live item next to place i in one direction, or "#NOTFOUND".
std::string live_beside(const std::vector<Place> &model, size_t i, int dir) {
    for (long j = static_cast<long>(i) + dir; j >= 0 && j < static_cast<long>(model.size());
         j += dir)
        if (!model[static_cast<size_t>(j)].gone) return model[static_cast<size_t>(j)].data;
    return "#" + std::to_string(VDB_NOTFOUND);
}

// 200 items, then 3,000 inserts at one spot or anywhere. Cursors watch the
// anchor, its neighbours, a place deleted under a cursor right behind it
// and both ends; they must stay on their items however often the crowded
// gap is spaced anew. Another transaction reads one far item and holds it
// for the whole run: spacing anew moves a window around the crowded gap,
// never that item, and inserts at an end never space anything anew.
TEST_F(DupTest, PositionedInsertsKeepOrderAndPlaces) {
    enum Where { kFront, kBack, kAtOne, kAnywhere };
    struct Case {
        const char *what;
        Where where;
        uint32_t op;  // 0: BEFORE or AFTER at random
        const char *held;
        bool in_txn;
    };
    const Case cases[] = {
        {"before the first", kFront, VDB_BEFORE, "i1", false},
        {"first", kFront, VDB_KEYFIRST, "i1", false},
        {"after the last", kBack, VDB_AFTER, "i198", false},
        {"last", kBack, VDB_KEYLAST, "i198", false},
        {"before one item", kAtOne, VDB_BEFORE, "i199", false},
        {"after one item, in a transaction", kAtOne, VDB_AFTER, "i0", true},
        {"anywhere", kAnywhere, 0, nullptr, false},
        {"anywhere, in a transaction", kAnywhere, 0, nullptr, true},
    };
    const std::string k = "k";
    const char *watched[] = {"i0", "i99", "i100", "i102", "i199"};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "crowd" + std::to_string(round++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_BTREE, VDB_DUP);
        std::vector<Place> model;
        for (int i = 0; i < 200; ++i) {
            model.push_back({"i" + std::to_string(i)});
            ASSERT_EQ(put(d, k, model.back().data), 0);
        }
        std::vector<vdb_cursor *> watchers;
        for (const char *w : watched) {
            watchers.push_back(nullptr);
            ASSERT_EQ(vdb_db_cursor(d, nullptr, &watchers.back(), 0), 0);
            ASSERT_EQ(stand_on(watchers.back(), k, w), 0);
        }
        vdb_cursor *ghost = nullptr;
        ASSERT_EQ(vdb_db_cursor(d, nullptr, &ghost, 0), 0);
        ASSERT_EQ(stand_on(ghost, k, "i101"), 0);
        ASSERT_EQ(vdb_cursor_del(ghost, 0), 0);
        model[101].gone = true;
        vdb_txn *reader = nullptr, *txn = nullptr;
        if (c.held != nullptr) {
            ASSERT_EQ(txn_begin(env_, nullptr, &reader, 0), 0);
            vdb_cursor *r = nullptr;
            ASSERT_EQ(vdb_db_cursor(d, reader, &r, 0), 0);
            ASSERT_EQ(stand_on(r, k, c.held), 0);
            vdb_cursor_close(r);
        }
        if (c.in_txn) {
            ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        }
        vdb_cursor *w = nullptr;
        ASSERT_EQ(vdb_db_cursor(d, txn, &w, 0), 0);
        std::mt19937 rng(round);
        for (int n = 0; n < 3000; ++n) {
            size_t at = 0;
            if (c.where == kAnywhere) {
                do at = rng() % model.size();
                while (model[at].gone);
            }
            if (c.where == kBack) at = model.size() - 1;
            if (c.where == kAtOne) at = index_of(model, "i100");
            uint32_t op = c.op != 0 ? c.op : rng() % 2 == 0 ? VDB_BEFORE : VDB_AFTER;
            if (op == VDB_BEFORE || op == VDB_AFTER) {
                ASSERT_EQ(stand_on(w, k, model[at].data), 0) << n;
            }
            Place p{"n" + std::to_string(n)};
            db_datum key = in(k), data = in(p.data);
            ASSERT_EQ(vdb_cursor_put(w, &key, &data, op), 0) << n;
            if (op == VDB_AFTER) ++at;
            if (op == VDB_KEYLAST) at = model.size();
            model.insert(model.begin() + static_cast<long>(at), p);
        }
        vdb_cursor_close(w);
        if (txn != nullptr) {
            ASSERT_EQ(txn_commit(txn, 0), 0);
        }
        if (reader != nullptr) {
            ASSERT_EQ(txn_commit(reader, 0), 0);
        }
        std::vector<std::string> want;
        for (const Place &p : model)
            if (!p.gone) want.push_back(p.data);
        EXPECT_EQ(items_of(d, k), want);
        for (size_t i = 0; i < watchers.size(); ++i) {
            EXPECT_EQ(here(watchers[i]), watched[i]);
            vdb_cursor_close(watchers[i]);
        }
        size_t g = index_of(model, "i101");
        vdb_cursor *twin = nullptr;
        ASSERT_EQ(vdb_cursor_dup(ghost, &twin, VDB_POSITION), 0);
        EXPECT_EQ(here(ghost), "#" + std::to_string(VDB_KEYEMPTY));
        EXPECT_EQ(here(ghost, VDB_NEXT), live_beside(model, g, 1));
        EXPECT_EQ(here(twin, VDB_PREV), live_beside(model, g, -1));
        vdb_cursor_close(ghost);
        vdb_cursor_close(twin);
        vdb_db_close(d, 0);
    }
}

// What a lookup by data finds, from there on: the data of the item it
// lands on and of the key's items after it.
std::vector<std::string> found(vdb_db *d, const std::string &k, const std::string &data,
                               vdb_txn *txn = nullptr) {
    vdb_cursor *c = nullptr;
    EXPECT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
    std::vector<std::string> out;
    db_datum key = in(k), dd = in(data);
    int ret = vdb_cursor_get(c, &key, &dd, VDB_GET_BOTH);
    if (ret != 0) out.push_back("#" + std::to_string(ret));
    for (; ret == 0; ret = vdb_cursor_get(c, &key, &dd, VDB_NEXT_DUP)) out.push_back(bytes(dd));
    vdb_cursor_close(c);
    // The database's own get agrees on whether there is one.
    db_datum key2 = in(k), d2 = in(data);
    int got = vdb_db_get(d, txn, &key2, &d2, VDB_GET_BOTH);
    EXPECT_EQ(got, out[0][0] == '#' ? VDB_NOTFOUND : 0) << data;
    return out;
}

// Each stage writes, then lookups by data must land on the first item
// holding it (shown with the items after it), in btree and hash alike.
TEST_F(DupTest, LookupByDataFindsTheFirstSuchItem) {
    const std::string k = "k", nul("a\0", 2), none = "#" + std::to_string(VDB_NOTFOUND);
    const std::string longer(200, 'l'), longest = longer + '\0';
    using Finds = std::vector<std::pair<std::string, std::vector<std::string>>>;
    struct Stage {
        const char *what;
        std::function<void(vdb_db *)> write;
        Finds finds;
    };
    auto cursor_put = [&](vdb_db *d, vdb_txn *txn, const std::string &on, uint32_t op,
                          db_datum data) {
        vdb_cursor *c = nullptr;
        ASSERT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
        if (!on.empty()) {
            ASSERT_EQ(stand_on(c, k, on), 0);
        }
        db_datum key = in(k);
        ASSERT_EQ(op == 0 ? vdb_cursor_del(c, 0) : vdb_cursor_put(c, &key, &data, op), 0);
        vdb_cursor_close(c);
    };
    // A writer in a transaction (a child of one, when child) that aborts;
    // inside it the lookup sees its item.
    auto aborted = [&](vdb_db *d, bool child) {
        vdb_txn *top = nullptr, *sub = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &top, 0), 0);
        if (child) {
            ASSERT_EQ(txn_begin(env_, top, &sub, 0), 0);
        }
        vdb_txn *t = child ? sub : top;
        cursor_put(d, t, "bc", VDB_BEFORE, in("b"));
        EXPECT_EQ(found(d, k, "b", t),
                  (std::vector<std::string>{"b", "bc", "b", "a", "ab", nul, ""}));
        ASSERT_EQ(txn_abort(t), 0);
        if (child) {
            EXPECT_EQ(found(d, k, "b", top), (std::vector<std::string>{"b", "a", "ab", nul, ""}));
            ASSERT_EQ(txn_commit(top, 0), 0);
        }
    };
    const Stage stages[] = {
        {"puts",
         [&](vdb_db *d) {
             for (const std::string &v : {std::string("a"), std::string("b"), std::string("a"),
                                          std::string("ab"), nul, std::string()})
                 ASSERT_EQ(put(d, k, v), 0);
         },
         {{"a", {"a", "b", "a", "ab", nul, ""}},
          {"ab", {"ab", nul, ""}},
          {nul, {nul, ""}},
          {"", {""}},
          {"c", {none}}}},
        {"an equal item before the first",
         [&](vdb_db *d) { cursor_put(d, nullptr, "a", VDB_BEFORE, in("ab")); },
         {{"ab", {"ab", "a", "b", "a", "ab", nul, ""}}}},
        {"the first of equal items deleted",
         [&](vdb_db *d) { cursor_put(d, nullptr, "a", 0, in("")); },
         {{"a", {"a", "ab", nul, ""}}, {"b", {"b", "a", "ab", nul, ""}}}},
        {"an item's data replaced",
         [&](vdb_db *d) { cursor_put(d, nullptr, "ab", VDB_CURRENT, in("z")); },
         {{"ab", {"ab", nul, ""}}, {"z", {"z", "b", "a", "ab", nul, ""}}}},
        {"partly replaced",
         [&](vdb_db *d) {
             db_datum part = in("bc");
             part.flags = DATUM_PARTIAL;
             part.poff = 0;
             part.plen = 1;
             cursor_put(d, nullptr, "z", VDB_CURRENT, part);
         },
         {{"z", {none}}, {"bc", {"bc", "b", "a", "ab", nul, ""}}}},
        {"a transaction that aborts",
         [&](vdb_db *d) { aborted(d, false); },
         {{"b", {"b", "a", "ab", nul, ""}}}},
        {"a child that aborts",
         [&](vdb_db *d) { aborted(d, true); },
         {{"b", {"b", "a", "ab", nul, ""}}}},
        {"the key deleted",
         [&](vdb_db *d) {
             db_datum key = in(k);
             ASSERT_EQ(vdb_db_del(d, nullptr, &key, 0), 0);
             ASSERT_EQ(put(d, k, "late"), 0);
             ASSERT_EQ(put(d, k, "later"), 0);
         },
         {{"a", {none}}, {"b", {none}}, {"", {none}}, {"later", {"later"}}}},
        {"long data, held by its first bytes and a hash",
         [&](vdb_db *d) {
             for (const std::string *v : {&longer, &longest, &longer}) ASSERT_EQ(put(d, k, *v), 0);
         },
         {{longer, {longer, longest, longer}},
          {longest, {longest, longer}},
          {longer.substr(0, 64), {none}},
          {longer.substr(0, 100) + "x", {none}}}},
    };
    for (int type : {VDB_BTREE, VDB_HASH}) {
        SCOPED_TRACE(type == VDB_BTREE ? "btree" : "hash");
        vdb_db *d = db(type == VDB_BTREE ? "both.db" : "both.hash", type, VDB_DUP);
        for (const Stage &s : stages) {
            SCOPED_TRACE(s.what);
            s.write(d);
            for (const auto &f : s.finds) EXPECT_EQ(found(d, k, f.first), f.second) << f.first;
        }
        // Emptied, the database keeps no entry of the items it had: the
        // first new item takes the first old one's sequence.
        vdb_db_close(d, 0);
        vdb_db *again = nullptr;
        ASSERT_EQ(open_db(&again, type == VDB_BTREE ? "both.db" : "both.hash", type, VDB_DUP, 0,
                          VDB_TRUNCATE),
                  0);
        ASSERT_EQ(put(again, k, "other"), 0);
        EXPECT_EQ(found(again, k, "late"), std::vector<std::string>{none});
        vdb_db_close(again, 0);
    }
}

}  // namespace
}  // namespace storage_test
