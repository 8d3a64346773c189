// Allocation failures, by countdown: the Nth allocation of a call fails, for
// N = 1, 2, ... until a run goes through with no failure fired. Each failed
// run must answer ENOMEM, leave its out-parameters alone and the database
// unchanged; the run that goes through must give the right answer. Built a
// second time under AddressSanitizer (storage_verify_alloc_asan), where the
// exit-time leak check fails any test whose failure path leaked.
#include <errno.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "verify_support.h"

namespace {

using verify::bytes_of;
using verify::datum_of;
using verify::datum_out;
using verify::recno_key;
using verify::status_name;

using Items = std::vector<std::pair<std::string, std::string>>;

// Callers compare the result with a snapshot taken earlier that holds at least one record. The
// walk ends on any nonzero status and a cursor that won't open gives an empty list, so either
// shows up as a mismatch instead of passing unseen.
Items contents(vdb_db *db) {
    Items items;
    vdb_cursor *c = nullptr;
    if (vdb_db_cursor(db, nullptr, &c, 0) != 0) return items;
    db_datum k = datum_out(), d = datum_out();
    for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &k, &d, op) == 0; op = VDB_NEXT)
        items.emplace_back(bytes_of(k), bytes_of(d));
    vdb_cursor_close(c);
    return items;
}

// Runs attempt with its Nth allocation failing for N = 1, 2, ...; after each
// failed run, still_intact must hold. Returns how many allocations could fail;
// the final, unhindered run must answer 0 and pass accepted.
int countdown(const std::function<int()> &attempt, const std::function<void()> &still_intact,
              const std::function<void()> &accepted) {
    // Bounds the loop: a call in which an allocation fails on every run ends as a test failure,
    // not as an endless test.
    const unsigned kLimit = 200;
    for (unsigned n = 1; n <= kLimit; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        // The countdown is armed right ahead of the call under test, so building the trace text is
        // not counted. For a call that makes two allocations, N = 1 and N = 2 fire, N = 3 goes
        // through, and the result is 2. Since attempt runs once per N, it must set up its own
        // datums each time.
        __os_malloc_fail_at(n);
        int ret = attempt();
        // Read ahead of the reset below, so the answer can't depend on what the reset does to it.
        // The reset in turn comes before the callbacks, whose own database calls must not run
        // under the countdown.
        bool fired = __os_malloc_fail_fired() != 0;
        __os_malloc_fail_at(0);
        if (!fired) {
            EXPECT_EQ(ret, 0) << status_name(ret);
            accepted();
            return static_cast<int>(n - 1);
        }
        EXPECT_EQ(ret, ENOMEM) << "a failed allocation answered " << status_name(ret);
        still_intact();
        // HasFailure covers the whole test so far, so one broken run ends the countdown at once
        // and later values of N don't repeat the same report.
        if (::testing::Test::HasFailure()) return -1;
    }
    ADD_FAILURE() << "allocations still failing after " << kLimit;
    return -1;
}

// Tests leave their database handles open and let the environment's close in TearDown end them.
// That close comes before home_ is destroyed, since gtest destroys the fixture object after
// TearDown.
class AllocFailTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        ASSERT_EQ(verify::env_open(home_.path(), verify::kTxnEnvFlags, &env_), 0);
    }
    void TearDown() override {
        // Closing the environment must not meet a countdown that a test left armed.
        __os_malloc_fail_at(0);
        if (env_ != nullptr) vdb_env_close(env_, 0);
    }

    // The expectation here doesn't stop the test, so callers assert that the returned handle isn't
    // null before using it.
    vdb_db *open(const char *name, int type, uint32_t flags, uint32_t re_len = 0) {
        vdb_db *db = nullptr;
        int ret = verify::db_open(env_, name, type, flags, re_len, VDB_CREATE, &db);
        EXPECT_EQ(ret, 0) << name << ": " << status_name(ret);
        return db;
    }

    // A failed assertion leaves only this helper; the test itself goes on.
    void put(vdb_db *db, const std::string &k, const std::string &d) {
        db_datum key = datum_of(k), data = datum_of(d);
        ASSERT_EQ(vdb_db_put(db, nullptr, &key, &data, 0), 0) << k;
    }

    verify::TempHome home_;
    vdb_env *env_ = nullptr;
};

TEST_F(AllocFailTest, GetIntoLibraryMemory) {
    vdb_db *db = open("get.db", VDB_BTREE, 0);
    ASSERT_NE(db, nullptr);
    put(db, "key", std::string(300, 'x'));
    Items before = contents(db);
    // Declared outside the callbacks because attempt fills it and the two checks read it after
    // attempt has returned.
    db_datum data;
    std::string key_text = "key";
    countdown(
        [&] {
            db_datum key = datum_of(key_text);
            // Made anew for each run, so the null check after a failure speaks of that run alone.
            data = datum_out(DATUM_LIB_ALLOC);
            return vdb_db_get(db, nullptr, &key, &data, 0);
        },
        [&] {
            EXPECT_EQ(data.data, nullptr) << "a failed get handed out memory";
            EXPECT_EQ(contents(db), before);
        },
        [&] {
            EXPECT_EQ(bytes_of(data), std::string(300, 'x'));
            // Memory handed out under DATUM_LIB_ALLOC belongs to the caller; without this free the
            // leak check would blame the test.
            __os_free(data.data, 0);
        });
}

// A cursor get returns two items; a failure on the second must free the first.
TEST_F(AllocFailTest, CursorGetOfKeyAndData) {
    vdb_db *db = open("cursor.db", VDB_BTREE, 0);
    ASSERT_NE(db, nullptr);
    put(db, "k1", "d1");
    put(db, "k2", "d2");
    Items before = contents(db);
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(db, nullptr, &c, 0), 0);
    db_datum key, data;
    countdown(
        [&] {
            key = datum_out(DATUM_LIB_ALLOC);
            data = datum_out(DATUM_LIB_ALLOC);
            // VDB_FIRST doesn't depend on where the cursor stands, so one cursor serves every run,
            // including those after a failure.
            return vdb_cursor_get(c, &key, &data, VDB_FIRST);
        },
        [&] { EXPECT_EQ(contents(db), before); },
        [&] {
            EXPECT_EQ(bytes_of(key), "k1");
            EXPECT_EQ(bytes_of(data), "d1");
            __os_free(key.data, 0);
            __os_free(data.data, 0);
        });
    vdb_cursor_close(c);
}

// An append whose returned number cannot be allocated must not leave the
// record behind: the next append takes the same number.
TEST_F(AllocFailTest, AppendAddsNothingWhenItFails) {
    struct Case {
        const char *name;
        int type;
        uint32_t re_len;
    };
    // The queue's records fill their whole length of 8, so what is read back equals what was put,
    // byte for byte.
    for (const Case &t : {Case{"recno.db", VDB_RECNO, 0}, Case{"queue.db", VDB_QUEUE, 8}}) {
        SCOPED_TRACE(t.name);
        vdb_db *db = open(t.name, t.type, 0, t.re_len);
        ASSERT_NE(db, nullptr);
        std::string first = t.re_len ? std::string(t.re_len, 'a') : "a";
        put(db, recno_key(1), first);
        Items before = contents(db);
        std::string record = t.re_len ? std::string(t.re_len, 'b') : "b";
        db_datum key;
        countdown(
            [&] {
                key = datum_out(DATUM_LIB_ALLOC);
                db_datum data = datum_of(record);
                return vdb_db_put(db, nullptr, &key, &data, VDB_APPEND);
            },
            [&] {
                EXPECT_EQ(key.data, nullptr) << "a failed append handed out memory";
                EXPECT_EQ(contents(db), before);
            },
            [&] {
                // Record 1 is there from the start, so the number must be 2 however many appends
                // failed before this one.
                EXPECT_EQ(bytes_of(key), recno_key(2)) << "the append took another number";
                __os_free(key.data, 0);
                Items after = before;
                after.emplace_back(recno_key(2), record);
                EXPECT_EQ(contents(db), after);
            });
    }
}

TEST_F(AllocFailTest, Stat) {
    vdb_db *db = open("stat.db", VDB_BTREE, VDB_DUP);
    ASSERT_NE(db, nullptr);
    put(db, "a", "1");
    put(db, "a", "2");
    put(db, "b", "3");
    uint32_t sentinel = 0;
    // Points at a local, so an untouched result can be told from any written one. It isn't reset
    // between runs, as a failed stat must leave it as it was.
    uint32_t *words = &sentinel;
    countdown([&] { return vdb_db_stat(db, &words, nullptr, 0); },
              [&] { EXPECT_EQ(words, &sentinel) << "a failed stat wrote its result"; },
              [&] {
                  // Has to stop here on failure: the lines below would read past the single local
                  // word and then free it.
                  ASSERT_NE(words, &sentinel);
                  // Key a has two items and key b has one, which makes 2 keys and 3 data items.
                  EXPECT_EQ(words[1], 2u) << "nkeys";
                  EXPECT_EQ(words[2], 3u) << "ndata";
                  __os_free(words, 0);
              });
}

// A join over two secondaries, and its first read, under the countdown. The
// given cursors must come out positioned as they went in.
TEST_F(AllocFailTest, JoinAndItsFirstRead) {
    vdb_db *primary = open("primary.db", VDB_BTREE, 0);
    vdb_db *color = open("color.db", VDB_BTREE, VDB_DUPSORT);
    vdb_db *size = open("size.db", VDB_BTREE, VDB_DUPSORT);
    ASSERT_TRUE(primary && color && size);
    for (const char *k : {"k1", "k2", "k3", "k4"}) put(primary, k, std::string("d") + k);
    // Red holds k1, k2, k3 and big holds k2, k3, k4, so the join is k2 and k3. The first red item,
    // k1, isn't big, so even the first read has to step past a candidate.
    for (const char *k : {"k1", "k2", "k3"}) put(color, "red", k);
    put(color, "blue", "k4");
    for (const char *k : {"k2", "k3", "k4"}) put(size, "big", k);
    put(size, "small", "k1");

    vdb_cursor *by_color = nullptr, *by_size = nullptr;
    ASSERT_EQ(vdb_db_cursor(color, nullptr, &by_color, 0), 0);
    ASSERT_EQ(vdb_db_cursor(size, nullptr, &by_size, 0), 0);
    std::string red = "red", big = "big";
    db_datum k = datum_of(red), d = datum_out();
    ASSERT_EQ(vdb_cursor_get(by_color, &k, &d, VDB_SET), 0);
    k = datum_of(big);
    ASSERT_EQ(vdb_cursor_get(by_size, &k, &d, VDB_SET), 0);

    // VDB_CURRENT reads without moving the cursor, so checking a position doesn't disturb the next
    // run.
    auto current = [](vdb_cursor *c) {
        db_datum key = datum_out(), data = datum_out();
        int ret = vdb_cursor_get(c, &key, &data, VDB_CURRENT);
        return ret == 0 ? bytes_of(key) + "=" + bytes_of(data) : status_name(ret);
    };
    // The null entry ends the list.
    vdb_cursor *list[] = {by_color, by_size, nullptr};
    vdb_cursor *sentinel = reinterpret_cast<vdb_cursor *>(&list);
    vdb_cursor *join = sentinel;
    db_datum key, data;
    countdown(
        [&] {
            join = sentinel;
            int ret = vdb_db_join(primary, list, &join, 0);
            // A failed join leaves no cursor to close; once it succeeds, the cursor is closed
            // whether or not the read works.
            if (ret != 0) return ret;
            key = datum_out(DATUM_LIB_ALLOC);
            data = datum_out(DATUM_LIB_ALLOC);
            ret = vdb_cursor_get(join, &key, &data, 0);
            vdb_cursor_close(join);
            return ret;
        },
        [&] {
            EXPECT_EQ(current(by_color), "red=k1");
            EXPECT_EQ(current(by_size), "big=k2");
        },
        [&] {
            EXPECT_EQ(bytes_of(key), "k2");
            EXPECT_EQ(bytes_of(data), "dk2");
            __os_free(key.data, 0);
            __os_free(data.data, 0);
        });

    // The whole walk, once, with the library's own memory.
    ASSERT_EQ(vdb_db_join(primary, list, &join, 0), 0);
    std::vector<std::string> walk;
    for (;;) {
        db_datum jk = datum_out(), jd = datum_out();
        int ret = vdb_cursor_get(join, &jk, &jd, 0);
        // Any nonzero status ends the walk, but only VDB_NOTFOUND counts as its proper end.
        if (ret != 0) {
            EXPECT_EQ(ret, VDB_NOTFOUND) << status_name(ret);
            break;
        }
        walk.push_back(bytes_of(jk) + "=" + bytes_of(jd));
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"k2=dk2", "k3=dk3"}));
    vdb_cursor_close(join);
    vdb_cursor_close(by_color);
    vdb_cursor_close(by_size);
}

}  // namespace
