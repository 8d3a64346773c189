// The handle table and the timeout sweep: ID assignment from the clock,
// lookups by kind, activity slots and what happens to their sharers when an
// entry goes, what each removal takes with it, and the sweep's deadlines.
// Entries are built the way the request handlers build them; the library's
// closing calls are fakes that record what reached them. After every test the
// whole table is checked: order, back links, and no pointer into a released
// record.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <rpc/rpc.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_server.h"
#include "handle_table_fakes.h"
#include "server/access/db_server_caller.h"
#include "server/db_server_context.h"
#include "server/db_server_util.h"
#include "vdb.h"

namespace {

// The table's invariants: IDs strictly decrease from the head, every back
// link is the link that points at its entry, every slot and saved slot lies
// in a live entry, parents and environments are live and older, and only a
// lent cursor carries a saved slot it does not use.
void expect_table_consistent() {
    std::set<const handle_entry *> live;
    std::set<const time_t *> slots;
    for (handle_entry *e = handle_list; e != nullptr; e = e->next) {
        live.insert(e);
        slots.insert(&e->own_activity);
    }
    handle_entry **link = &handle_list;
    std::set<const handle_entry *> older = live;
    for (handle_entry *e = handle_list; e != nullptr; link = &e->next, e = e->next) {
        SCOPED_TRACE("entry " + std::to_string(e->id));
        older.erase(e);
        EXPECT_EQ(e->prev_link, link);
        EXPECT_TRUE(e->next == nullptr || e->id > e->next->id) << "IDs out of order";
        EXPECT_EQ(slots.count(e->activity), 1u) << "activity outside every live entry";
        EXPECT_TRUE(e->saved_activity == nullptr || slots.count(e->saved_activity) == 1)
            << "saved_activity outside every live entry";
        if (e->kind == 0) continue;
        EXPECT_TRUE(e->parent == nullptr || older.count(e->parent) == 1)
            << "parent not live and older";
        EXPECT_TRUE(e->env_entry == e || older.count(e->env_entry) == 1)
            << "env_entry not live and older";
        EXPECT_TRUE((e->kind & KIND_JOIN_MEMBER) == 0 || e->saved_activity != nullptr)
            << "lent without a saved slot";
    }
}

int count_entries() {
    int n = 0;
    for (handle_entry *e = handle_list; e != nullptr; e = e->next) n++;
    return n;
}

std::vector<int32_t> list_ids() {
    std::vector<int32_t> ids;
    for (handle_entry *e = handle_list; e != nullptr; e = e->next) ids.push_back(e->id);
    return ids;
}

std::vector<std::string> call_ops() {
    std::vector<std::string> ops;
    for (const fake_call &c : fake_calls) ops.push_back(c.op);
    return ops;
}

bool is_live(const handle_entry *e) {
    for (handle_entry *l = handle_list; l != nullptr; l = l->next)
        if (l == e) return true;
    return false;
}

// Runs body on a thread with a 64 KiB stack, so that work whose stack grows
// with the size of the table fails here rather than in the server.
void run_on_small_stack(std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    auto start = [](void *arg) -> void * {
        (*static_cast<std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

class HandleTableTest : public testing::Test {
  protected:
    void SetUp() override {
        server_clock = fake_clock;
        fake_now = 1000;
        fake_status = 0;
        fake_calls.clear();
        def_timeout = 300;
        maxtimeout = 1200;
        idletimeout = 86400;
        __dbsrv_verbose = 0;
        next_sweep = -1;
        __os_malloc_fail_at(0);
    }

    void TearDown() override {
        expect_table_consistent();
        clear_table();
        server_clock = time;
    }

    // The head never has anything below it, so taking heads empties the
    // table without leaving a link behind.
    static void clear_table() {
        while (handle_list != nullptr) handle_unlink(handle_list);
        next_sweep = -1;
    }

    // Makes and completes an entry the way its creating handler does.
    handle_entry *add(uint32_t kind, handle_entry *parent, handle_entry *env, time_t *activity,
                      uint32_t timeout) {
        int status = 0;
        handle_entry *e = handle_new(&status);
        EXPECT_NE(e, nullptr) << "status " << status;
        if (e == nullptr) return nullptr;
        e->kind = kind;
        e->handle = &fake_handles_[next_handle_++ % sizeof(fake_handles_)];
        e->parent = parent;
        e->env_entry = env != nullptr ? env : e;
        if (activity != nullptr) e->activity = activity;
        if (kind != KIND_DB) {
            handle_set_timeout(e, timeout);
            handle_touch(e);
        }
        return e;
    }
    handle_entry *env(uint32_t timeout = 0) {
        return add(KIND_ENV, nullptr, nullptr, nullptr, timeout);
    }
    handle_entry *db(handle_entry *env) { return add(KIND_DB, env, env, nullptr, 0); }
    handle_entry *txn(handle_entry *env, handle_entry *parent = nullptr) {
        handle_touch(env);
        if (parent != nullptr) handle_touch(parent);
        return add(KIND_TXN, parent, env, parent != nullptr ? parent->activity : nullptr,
                   env->timeout);
    }
    handle_entry *cursor(handle_entry *db, handle_entry *txn = nullptr) {
        handle_touch(db);
        if (txn != nullptr) handle_touch(txn);
        return add(KIND_CURSOR, db, db->env_entry, txn != nullptr ? txn->activity : nullptr,
                   db->env_entry->timeout);
    }
    handle_entry *dup(handle_entry *src) {
        handle_touch(src);
        time_t *shared = src->activity != &src->own_activity ? src->activity : nullptr;
        return add(KIND_CURSOR, src->parent, src->env_entry, shared, src->timeout);
    }
    handle_entry *join(handle_entry *primary, std::vector<handle_entry *> members) {
        handle_touch(primary);
        int status = 0;
        handle_entry *j = handle_new(&status);
        EXPECT_NE(j, nullptr);
        if (members[0]->activity != &members[0]->own_activity) j->activity = members[0]->activity;
        for (handle_entry *m : members) {
            m->kind |= KIND_JOIN_MEMBER;
            m->saved_activity = m->activity;
            m->activity = &j->own_activity;
        }
        j->kind = KIND_JOIN_CURSOR | KIND_CURSOR;
        j->handle = &fake_handles_[next_handle_++ % sizeof(fake_handles_)];
        j->parent = primary;
        j->env_entry = primary->env_entry;
        handle_set_timeout(j, primary->env_entry->timeout);
        handle_touch(j);
        return j;
    }

  private:
    char fake_handles_[256] = {};
    unsigned next_handle_ = 0;
};

// ---- IDs -------------------------------------------------------------------

TEST_F(HandleTableTest, IdsFollowTheClockAndNeverGoBack) {
    struct step {
        time_t clock;
        int32_t id;
    };
    const step steps[] = {{1000, 1000}, {1000, 1001}, {1000, 1002}, {1005, 1005}, {1001, 1006}};
    for (const step &s : steps) {
        SCOPED_TRACE("clock " + std::to_string(s.clock));
        fake_now = s.clock;
        int status = 12345;
        handle_entry *e = handle_new(&status);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, s.id);
        EXPECT_EQ(status, 12345) << "status written on success";
        EXPECT_EQ(e->kind, 0u);
        EXPECT_EQ(e->activity, &e->own_activity);
        EXPECT_EQ(e->saved_activity, nullptr);
        EXPECT_EQ(e->idle_timeout, 86400u);
        e->kind = KIND_ENV;
        e->env_entry = e;
    }
}

TEST_F(HandleTableTest, NewestIdIsGivenAgainOnceItsEntryIsGone) {
    ASSERT_NE(handle_new(nullptr), nullptr);
    handle_entry *newest = handle_new(nullptr);
    ASSERT_EQ(newest->id, 1001);
    handle_unlink(newest);
    handle_entry *again = handle_new(nullptr);
    EXPECT_EQ(again->id, 1001);
    EXPECT_EQ(list_ids(), (std::vector<int32_t>{1001, 1000}));
}

TEST_F(HandleTableTest, FailedHandleNewLeavesTheListAsItWas) {
    struct failure {
        const char *name;
        std::function<void()> arm;
        int status;
    };
    const failure cases[] = {
        {"allocator", [] { __os_malloc_fail_at(1); }, ENOMEM},
        {"clock", [] { fake_now = -1; }, -1},
        // No ID is greater than INT32_MAX: wrapping would put a negative ID
        // at the head and break the order of the list.
        {"ids exhausted",
         [] {
             fake_now = INT32_MAX;
             handle_new(nullptr);
         },
         -1},
    };
    for (const failure &f : cases) {
        SCOPED_TRACE(f.name);
        fake_now = 1000;
        handle_new(nullptr);
        f.arm();
        std::vector<int32_t> before = list_ids();
        int status = 0;
        EXPECT_EQ(handle_new(&status), nullptr);
        EXPECT_EQ(status, f.status);
        EXPECT_EQ(list_ids(), before);
        expect_table_consistent();
        __os_malloc_fail_at(0);
        clear_table();
    }
}

// The ID index grows while IDs cluster (many per second) and spread (a clock
// that jumps); removals in the middle of a probe run must not hide the IDs
// behind them.
TEST_F(HandleTableTest, EveryLiveIdIsFoundAfterGrowthAndRemovals) {
    std::vector<handle_entry *> made;
    for (int i = 0; i < 3000; i++) {
        fake_now = i % 500 == 0 ? fake_now + 100000 : fake_now;
        made.push_back(env());
    }
    std::set<int32_t> gone;
    for (size_t i = 0; i < made.size(); i += 3) {
        gone.insert(made[i]->id);
        handle_delete(made[i]);
    }
    for (int i = 0; i < 100; i++) env();
    for (handle_entry *e = handle_list; e != nullptr; e = e->next) ASSERT_EQ(handle_find(e->id), e);
    for (int32_t id : gone) EXPECT_EQ(handle_find(id), nullptr) << id;
    EXPECT_EQ(count_entries(), 3100 - static_cast<int>(gone.size()));
}

// The index takes a second allocation when it must grow; its failure must
// leave the table unchanged, like a failure of the record's.
TEST_F(HandleTableTest, FailedIndexGrowthLeavesTheTableAsItWas) {
    // Allocation 1 of a handle_new is the record's; allocation 2 happens only
    // when the index must grow, which some handle_new among the next 10,000
    // has to do.
    for (unsigned fail : {1u, 2u}) {
        SCOPED_TRACE("allocation " + std::to_string(fail));
        std::vector<int32_t> before;
        int status = 0;
        handle_entry *e = nullptr;
        for (int i = 0; i < 10000; i++) {
            before = list_ids();
            __os_malloc_fail_at(fail);
            e = handle_new(&status);
            __os_malloc_fail_at(0);
            if (e == nullptr) break;
        }
        ASSERT_EQ(e, nullptr);
        EXPECT_EQ(status, ENOMEM);
        EXPECT_EQ(list_ids(), before);
        for (int32_t id : before) ASSERT_NE(handle_find(id), nullptr) << id;
        ASSERT_NE(handle_new(&status), nullptr) << "the next try succeeds";
        clear_table();
    }
}

// A later call finds entries by ID and changes them; the table must see
// those changes when their slot's owner goes, though a sweep ended the call
// that made them.
TEST_F(HandleTableTest, EntriesChangedInALaterCallAreSeenWhenTheirSlotGoes) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *secondary = db(e);
    handle_entry *t = txn(e);
    int32_t member_id = cursor(secondary)->id;
    int32_t in_txn_id = cursor(secondary, t)->id;
    handle_sweep(0);
    fake_now = 1050;
    handle_entry *j =
        join(primary, {handle_get(member_id, KIND_CURSOR), handle_get(in_txn_id, KIND_CURSOR)});
    handle_sweep(0);
    handle_entry *member = handle_get(member_id, KIND_CURSOR);
    handle_entry *in_txn = handle_get(in_txn_id, KIND_CURSOR);
    fake_now = 1090;
    handle_close_cursor(handle_get(j->id, KIND_CURSOR));
    handle_sweep(0);
    EXPECT_EQ(member->kind, KIND_CURSOR);
    EXPECT_EQ(member->activity, &member->own_activity);
    EXPECT_EQ(member->own_activity, 1090);
    EXPECT_EQ(in_txn->activity, t->activity);
    handle_delete(handle_get(t->id, KIND_TXN));
    EXPECT_EQ(in_txn->activity, &in_txn->own_activity);
    EXPECT_EQ(in_txn->own_activity, 1090);
}

// ---- Timeouts and touches --------------------------------------------------

TEST_F(HandleTableTest, SetTimeoutClampsToTheSettings) {
    const struct {
        uint32_t requested;
        uint32_t stored;
    } cases[] = {{0, 300}, {1, 1}, {1200, 1200}, {1201, 1200}, {4294967295u, 1200}};
    handle_entry *e = env();
    for (const auto &c : cases) {
        SCOPED_TRACE("requested " + std::to_string(c.requested));
        handle_set_timeout(e, c.requested);
        EXPECT_EQ(e->timeout, c.stored);
    }
}

TEST_F(HandleTableTest, TouchStampsTheSharedSlotAndTheEnvironment) {
    handle_entry *e = env();
    handle_entry *other_env = env();
    handle_entry *d = db(e);
    handle_entry *outer = txn(e);
    handle_entry *nested = txn(e, outer);
    handle_entry *innermost = txn(e, nested);
    handle_entry *in_txn = cursor(d, nested);
    handle_entry *plain = cursor(d);
    const std::map<std::string, handle_entry *> all = {
        {"env", e},         {"other_env", other_env}, {"db", d},          {"outer", outer},
        {"nested", nested}, {"innermost", innermost}, {"in_txn", in_txn}, {"plain", plain}};
    const std::set<std::string> nest = {"env", "outer", "nested", "innermost", "in_txn"};
    const struct {
        const char *touched;
        std::set<std::string> stamped;
    } cases[] = {
        {"none", {}},        {"env", {"env"}}, {"db", {"db", "env"}},
        {"innermost", nest}, {"in_txn", nest}, {"plain", {"plain", "env"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.touched);
        for (const auto &kv : all) kv.second->own_activity = 0;
        fake_now = 2000;
        handle_touch(all.count(c.touched) ? all.at(c.touched) : nullptr);
        for (const auto &kv : all)
            EXPECT_EQ(*kv.second->activity == 2000, c.stamped.count(kv.first) == 1) << kv.first;
    }
    std::map<std::string, time_t> before;
    for (const auto &kv : all) before[kv.first] = *kv.second->activity;
    fake_now = -1;
    handle_touch(innermost);
    for (const auto &kv : all)
        EXPECT_EQ(*kv.second->activity, before[kv.first]) << "failing clock stamped " << kv.first;
}

// ---- Lookups by kind -------------------------------------------------------

TEST_F(HandleTableTest, GetAnswersOnlyTheKindAskedFor) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *secondary = db(e);
    handle_entry *t = txn(e);
    handle_entry *c = cursor(primary);
    handle_entry *lent = cursor(secondary);
    handle_entry *j = join(primary, {lent});
    handle_entry *incomplete = handle_new(nullptr);
    const struct {
        handle_entry *entry;
        uint32_t kind;  // the one kind it answers to; 0 for none
    } cases[] = {{e, KIND_ENV},       {primary, KIND_DB}, {t, KIND_TXN},  {c, KIND_CURSOR},
                 {lent, KIND_CURSOR}, {j, KIND_CURSOR},   {incomplete, 0}};
    const uint32_t asked[] = {KIND_ENV, KIND_DB, KIND_TXN, KIND_CURSOR, 0};
    for (const auto &cs : cases) {
        for (uint32_t k : asked) {
            SCOPED_TRACE("kind " + std::to_string(cs.entry->kind) + " asked " + std::to_string(k));
            EXPECT_EQ(handle_get(cs.entry->id, k), k != 0 && k == cs.kind ? cs.entry : nullptr);
        }
    }
    EXPECT_EQ(handle_get(handle_list->id + 1, KIND_ENV), nullptr);
    EXPECT_EQ(handle_find(incomplete->id), incomplete);
    handle_unlink(incomplete);
}

// ---- Removal ---------------------------------------------------------------

// Two environments: the first with two databases, cursors, a duplicate, a
// join cursor on db1 over a cursor of db2, and a transaction nest with a
// cursor opened in its middle transaction; the second with one of each.
struct world {
    std::map<std::string, handle_entry *> at;
    std::map<std::string, int32_t> ids;
};

TEST_F(HandleTableTest, DeleteTakesExactlyWhatLiesBelow) {
    auto build = [this] {
        world w;
        auto &a = w.at;
        a["env1"] = env();
        a["db1"] = db(a["env1"]);
        a["db2"] = db(a["env1"]);
        a["cur1"] = cursor(a["db1"]);
        a["cur1_dup"] = dup(a["cur1"]);
        a["member"] = cursor(a["db2"]);
        a["join"] = join(a["db1"], {a["member"]});
        a["txn"] = txn(a["env1"]);
        a["txn_nested"] = txn(a["env1"], a["txn"]);
        a["txn_innermost"] = txn(a["env1"], a["txn_nested"]);
        a["cur_in_txn"] = cursor(a["db2"], a["txn_nested"]);
        a["env2"] = env();
        a["db3"] = db(a["env2"]);
        a["cur3"] = cursor(a["db3"]);
        a["txn2"] = txn(a["env2"]);
        for (auto &kv : a) w.ids[kv.first] = kv.second->id;
        return w;
    };
    const struct {
        const char *deleted;
        std::set<std::string> gone;
    } cases[] = {
        {"env1",
         {"env1", "db1", "db2", "cur1", "cur1_dup", "member", "join", "txn", "txn_nested",
          "txn_innermost", "cur_in_txn"}},
        {"db1", {"db1", "cur1", "cur1_dup", "join"}},
        {"db2", {"db2", "member", "cur_in_txn"}},
        {"txn", {"txn", "txn_nested", "txn_innermost"}},
        {"txn_nested", {"txn_nested", "txn_innermost"}},
        {"cur3", {"cur3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("delete ") + c.deleted);
        world w = build();
        fake_calls.clear();
        handle_delete(w.at[c.deleted]);
        for (const auto &kv : w.ids)
            EXPECT_EQ(handle_find(kv.second) == nullptr, c.gone.count(kv.first) == 1) << kv.first;
        EXPECT_TRUE(fake_calls.empty()) << "removal called the library";
        expect_table_consistent();
        clear_table();
    }
}

// Removing a transaction nest takes no recursion per level, so a client
// that nests deeply cannot overflow the server's stack.
TEST_F(HandleTableTest, DeepTransactionNestIsRemovedInLittleStack) {
    handle_entry *e = env();
    handle_entry *d = db(e);
    handle_entry *outer = txn(e);
    handle_entry *t = outer;
    for (int i = 0; i < 20000; i++) t = txn(e, t);
    handle_entry *c = cursor(d, t);
    run_on_small_stack([outer] { handle_delete(outer); });
    EXPECT_EQ(count_entries(), 3);
    EXPECT_EQ(c->activity, &c->own_activity);
}

// When a transaction is removed, the cursors opened in it keep its time in a
// slot of their own rather than point at its released slot, so their
// deadline does not move.
TEST_F(HandleTableTest, CursorOutlivesTheTransactionWhoseSlotItShared) {
    handle_entry *e = env();
    handle_entry *d = db(e);
    handle_entry *t = txn(e);
    handle_entry *c = cursor(d, t);
    fake_now = 1100;
    handle_touch(c);
    handle_delete(t);  // committed
    ASSERT_TRUE(is_live(c));
    EXPECT_EQ(c->activity, &c->own_activity);
    EXPECT_EQ(c->own_activity, 1100);
    fake_now = 1400;
    handle_sweep(0);
    EXPECT_TRUE(is_live(c));
    fake_now = 1401;
    handle_sweep(0);
    EXPECT_FALSE(is_live(c));
}

// A join cursor that goes with its database rather than through
// handle_close_cursor gives back its cursors, which would otherwise stay lent
// to a released slot.
TEST_F(HandleTableTest, JoinCursorRemovedWithItsDatabaseGivesBackItsCursors) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *secondary = db(e);
    handle_entry *t = txn(e);
    handle_entry *in_txn = cursor(secondary, t);
    handle_entry *plain = cursor(secondary);
    fake_now = 1050;
    handle_entry *j = join(primary, {plain, in_txn});
    const time_t join_time = j->own_activity;
    fake_now = 1090;
    fake_calls.clear();
    handle_delete(primary);
    EXPECT_TRUE(fake_calls.empty());
    EXPECT_FALSE(is_live(j));
    EXPECT_EQ(plain->kind, KIND_CURSOR);
    EXPECT_EQ(plain->activity, &plain->own_activity);
    EXPECT_EQ(plain->own_activity, join_time);
    EXPECT_EQ(in_txn->kind, KIND_CURSOR);
    EXPECT_EQ(in_txn->activity, t->activity);
}

// A duplicate of a lent cursor sits in another database than the join
// cursor when the lent cursor's database is not the primary one; when the
// join cursor goes, the duplicate needs a slot of its own.
TEST_F(HandleTableTest, DuplicateOfALentCursorKeepsTheJoinCursorsTime) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *secondary = db(e);
    handle_entry *lent = cursor(secondary);
    fake_now = 1050;
    handle_entry *j = join(primary, {lent});
    handle_entry *d = dup(lent);
    fake_now = 1090;
    handle_close_cursor(j);
    EXPECT_EQ(d->kind, KIND_CURSOR);
    EXPECT_EQ(d->activity, &d->own_activity);
    EXPECT_EQ(d->own_activity, 1050);
    EXPECT_EQ(lent->own_activity, 1090) << "a given-back cursor is stamped";
}

// A lent cursor remembers the slot it held until the join; when that slot's
// transaction ends first, the remembered slot would dangle.
TEST_F(HandleTableTest, LentCursorWhoseTransactionEndsComesBackToItsOwnSlot) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *secondary = db(e);
    handle_entry *t = txn(e);
    handle_entry *lent = cursor(secondary, t);
    handle_entry *j = join(primary, {lent});
    handle_delete(t);
    EXPECT_EQ(lent->saved_activity, &lent->own_activity);
    expect_table_consistent();
    fake_now = 1200;
    handle_close_cursor(j);
    EXPECT_EQ(lent->kind, KIND_CURSOR);
    EXPECT_EQ(lent->activity, &lent->own_activity);
    EXPECT_EQ(lent->own_activity, 1200);
}

// Closing an environment ends its top-level transactions in the library;
// their entries go too, rather than stay pointing at the released environment.
TEST_F(HandleTableTest, ClosedEnvironmentTakesItsTransactions) {
    handle_entry *e = env();
    handle_entry *d = db(e);
    handle_entry *t = txn(e);
    handle_entry *nested = txn(e, t);
    handle_entry *c = cursor(d, nested);
    handle_entry *other = env();
    handle_entry *other_txn = txn(other);
    std::vector<int32_t> gone = {e->id, d->id, t->id, nested->id, c->id};
    EXPECT_EQ(handle_close_env(e->id, 0), 0);
    for (int32_t id : gone) EXPECT_EQ(handle_find(id), nullptr) << id;
    EXPECT_TRUE(is_live(other_txn));
    EXPECT_EQ(call_ops(), (std::vector<std::string>{"env_close"}));
}

TEST_F(HandleTableTest, ClosingAJoinCursorGivesBackExactlyItsCursors) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *secondary = db(e);
    handle_entry *t = txn(e);
    handle_entry *own = cursor(secondary);
    handle_entry *in_txn = cursor(secondary, t);
    handle_entry *elsewhere = cursor(secondary);
    handle_entry *j = join(primary, {own, in_txn});
    handle_entry *other_join = join(primary, {elsewhere});
    fake_now = 1500;
    fake_status = EINVAL;
    void *j_handle = j->handle;
    int32_t j_id = j->id;
    EXPECT_EQ(handle_close_cursor(j), EINVAL);
    EXPECT_EQ(handle_find(j_id), nullptr) << "a failed close still removes the entry";
    ASSERT_EQ(fake_calls.size(), 1u);
    EXPECT_EQ(fake_calls[0].op, "cursor_close");
    EXPECT_EQ(fake_calls[0].handle, j_handle);
    EXPECT_EQ(own->kind, KIND_CURSOR);
    EXPECT_EQ(own->activity, &own->own_activity);
    EXPECT_EQ(own->own_activity, 1500);
    EXPECT_EQ(in_txn->kind, KIND_CURSOR);
    EXPECT_EQ(in_txn->activity, t->activity);
    EXPECT_EQ(*t->activity, 1500) << "giving back stamps the shared transaction slot";
    EXPECT_EQ(elsewhere->kind, KIND_JOIN_MEMBER | KIND_CURSOR);
    EXPECT_EQ(elsewhere->activity, &other_join->own_activity);
}

TEST_F(HandleTableTest, CloseCursorAndCloseEnvRefuseOtherKinds) {
    handle_entry *e = env();
    handle_entry *d = db(e);
    handle_entry *t = txn(e);
    handle_entry *c = cursor(d);
    const int32_t refused[] = {d->id, t->id, c->id, handle_list->id + 1, 0};
    for (int32_t id : refused) {
        SCOPED_TRACE("close env " + std::to_string(id));
        EXPECT_EQ(handle_close_env(id, 0), DB_SRV_BAD_ID);
    }
    for (handle_entry *entry : {e, d, t}) {
        SCOPED_TRACE("close cursor " + std::to_string(entry->id));
        EXPECT_EQ(handle_close_cursor(entry), DB_SRV_BAD_ID);
    }
    EXPECT_EQ(handle_close_cursor(nullptr), DB_SRV_BAD_ID);
    EXPECT_EQ(count_entries(), 4);
    EXPECT_TRUE(fake_calls.empty());
}

TEST_F(HandleTableTest, FailedEnvironmentCloseStillRemovesItsTree) {
    handle_entry *e = env();
    handle_entry *d = db(e);
    cursor(d);
    txn(e);
    handle_entry *other = env();
    void *handle = e->handle;
    fake_status = VDB_RUNRECOVERY;
    EXPECT_EQ(handle_close_env(e->id, 7), VDB_RUNRECOVERY);
    EXPECT_EQ(handle_list, other);
    EXPECT_EQ(other->next, nullptr);
    ASSERT_EQ(fake_calls.size(), 1u);
    EXPECT_EQ(fake_calls[0].handle, handle);
    EXPECT_EQ(fake_calls[0].flags, 7u);
}

// ---- Sweep -----------------------------------------------------------------

TEST_F(HandleTableTest, SweepEndsWhatIsPastItsDeadlineOnly) {
    // A timed-out join cursor gives back its cursor, stamped: that cursor's
    // deadline is the next one.
    const struct {
        const char *kind;
        const char *op;
        time_t next_after_end;
    } kinds[] = {
        {"cursor", "cursor_close", -1}, {"join", "cursor_close", 1601}, {"txn", "txn_abort", -1}};
    const struct {
        time_t after;
        bool ended;
    } times[] = {{300, false}, {301, true}};
    for (const auto &k : kinds) {
        for (const auto &t : times) {
            SCOPED_TRACE(std::string(k.kind) + " at T+" + std::to_string(t.after));
            fake_now = 1000;
            handle_entry *e = env();
            handle_entry *d = db(e);
            handle_entry *subject = nullptr;
            if (std::string(k.kind) == "txn") subject = txn(e);
            if (std::string(k.kind) == "cursor") subject = cursor(d);
            if (std::string(k.kind) == "join") subject = join(d, {cursor(db(e))});
            int32_t id = subject->id;
            fake_calls.clear();
            fake_now = 1000 + t.after;
            handle_sweep(0);
            EXPECT_EQ(handle_find(id) == nullptr, t.ended);
            EXPECT_EQ(call_ops(),
                      t.ended ? std::vector<std::string>{k.op} : std::vector<std::string>{});
            EXPECT_EQ(next_sweep, t.ended ? k.next_after_end : 1300);
            expect_table_consistent();
            clear_table();
        }
    }
}

TEST_F(HandleTableTest, SweepReturnsAtOnceWhileNextSweepLiesAhead) {
    const struct {
        time_t next_sweep;
        bool runs;
    } cases[] = {{-1, true}, {0, true}, {2000, true}, {2001, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("next_sweep " + std::to_string(c.next_sweep));
        fake_now = 1000;
        handle_entry *e = env();
        handle_entry *expired = cursor(db(e));
        int32_t id = expired->id;
        fake_now = 2000;
        next_sweep = c.next_sweep;
        fake_clock_reads = 0;
        handle_sweep(0);
        EXPECT_EQ(handle_find(id) == nullptr, c.runs);
        if (!c.runs) {
            EXPECT_EQ(fake_clock_reads, 1);
            EXPECT_EQ(next_sweep, c.next_sweep);
        }
        clear_table();
    }
}

TEST_F(HandleTableTest, SweepWaitsForTheEarliestDeadlineItSaw) {
    handle_entry *a = env(1200);
    handle_entry *b = env(10);
    handle_entry *a_txn = txn(a);
    handle_sweep(0);
    EXPECT_EQ(next_sweep, 2200);
    fake_now = 1005;
    handle_entry *b_txn = txn(b);  // deadline 1015, unseen until the next full sweep
    fake_now = 1016;
    handle_sweep(0);
    EXPECT_TRUE(is_live(b_txn));
    fake_now = 2200;
    handle_sweep(0);
    EXPECT_FALSE(is_live(b_txn));
    EXPECT_TRUE(is_live(a_txn)) << "a deadline equal to the time has not run out";
    EXPECT_EQ(next_sweep, 2200);
}

TEST_F(HandleTableTest, NextSweepIsTheEarliestDeadlineInAnyOrder) {
    for (bool short_first : {true, false}) {
        SCOPED_TRACE(short_first ? "short timeout older" : "short timeout newer");
        handle_entry *slow = env(1200);
        handle_entry *fast = env(10);
        txn(short_first ? fast : slow);
        cursor(db(short_first ? slow : fast));
        handle_sweep(0);
        EXPECT_EQ(next_sweep, 1010);
        clear_table();
    }
}

TEST_F(HandleTableTest, SweepJudgesEnvironmentsByIdleTime) {
    const struct {
        int32_t idle;
        time_t after;
        bool closed;
    } cases[] = {{86400, 86400, false}, {86400, 86401, true}, {10, 11, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("idle " + std::to_string(c.idle) + " at T+" + std::to_string(c.after));
        idletimeout = c.idle;
        fake_now = 1000;
        handle_entry *e = env();
        handle_entry *d = db(e);
        d->own_activity = 0;  // a database is never judged, however old
        handle_entry *c_live = nullptr;
        if (c.idle == 10) c_live = cursor(d);  // goes with its environment
        fake_calls.clear();
        fake_now = 1000 + c.after;
        handle_sweep(0);
        EXPECT_EQ(count_entries() == 0, c.closed);
        std::vector<std::string> expected;
        if (c.closed) expected = {"env_close"};
        EXPECT_EQ(call_ops(), expected);
        EXPECT_TRUE(!c.closed || fake_calls[0].flags == 0u) << "closed with flags";
        EXPECT_TRUE(c_live != nullptr || next_sweep == -1) << "nothing to wait for";
        clear_table();
    }
}

// A sweep closes an environment past its idle deadline at once, without
// waiting for a cursor or transaction deadline that lies ahead.
TEST_F(HandleTableTest, IdleEnvironmentIsClosedWhileADeadlineLiesAhead) {
    idletimeout = 10;
    handle_entry *idle = env();
    idletimeout = 86400;
    handle_entry *busy = env(1200);
    handle_entry *t = txn(busy);
    int32_t idle_id = idle->id;
    handle_sweep(0);
    EXPECT_EQ(next_sweep, 2200);
    const struct {
        time_t now;
        bool closed;
    } steps[] = {{1010, false}, {1011, true}};
    for (const auto &s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.now));
        fake_now = s.now;
        handle_touch(t);
        handle_sweep(0);
        EXPECT_EQ(handle_find(idle_id) == nullptr, s.closed);
    }
    EXPECT_TRUE(is_live(t));
    EXPECT_EQ(next_sweep, 2211) << "the full sweep learns the touched deadline";
}

TEST_F(HandleTableTest, ForcedSweepClosesEveryEnvironmentAndJudgesTheRest) {
    handle_entry *a = env();
    handle_entry *expired = cursor(db(a));
    fake_now = 1301;
    handle_entry *live = cursor(db(a));
    handle_entry *b = env();
    void *expired_handle = expired->handle;
    void *live_handle = live->handle;
    next_sweep = 5000;
    handle_sweep(1);
    EXPECT_EQ(handle_list, nullptr);
    EXPECT_EQ(call_ops(), (std::vector<std::string>{"cursor_close", "env_close", "env_close"}));
    EXPECT_EQ(fake_calls[0].handle, expired_handle);
    for (const fake_call &call : fake_calls) EXPECT_NE(call.handle, live_handle);
    (void)b;
}

TEST_F(HandleTableTest, SweepClosesCursorsBeforeTheirTransactionsInnermostFirst) {
    handle_entry *e = env();
    handle_entry *d = db(e);
    handle_entry *outer = txn(e);
    handle_entry *nested = txn(e, outer);
    handle_entry *c = cursor(d, nested);
    const std::vector<void *> order = {c->handle, nested->handle, outer->handle};
    fake_now = 2000;
    handle_sweep(0);
    ASSERT_EQ(call_ops(), (std::vector<std::string>{"cursor_close", "txn_abort", "txn_abort"}));
    for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(fake_calls[i].handle, order[i]) << i;
    EXPECT_EQ(handle_list, d);
}

TEST_F(HandleTableTest, TimedOutJoinCursorGivesBackFreshCursors) {
    handle_entry *e = env();
    handle_entry *primary = db(e);
    handle_entry *lent = cursor(db(e));
    handle_entry *j = join(primary, {lent});
    void *j_handle = j->handle;
    lent->own_activity = 0;  // a lent cursor is never judged by itself
    fake_now = 1301;
    handle_sweep(0);
    EXPECT_EQ(call_ops(), (std::vector<std::string>{"cursor_close"}));
    EXPECT_EQ(fake_calls[0].handle, j_handle);
    EXPECT_EQ(lent->kind, KIND_CURSOR);
    EXPECT_EQ(lent->own_activity, 1301);
    EXPECT_EQ(next_sweep, 1601);
}

TEST_F(HandleTableTest, SweepWithAFailingClockChangesNothing) {
    handle_entry *e = env();
    cursor(db(e));
    txn(e);
    std::vector<int32_t> before = list_ids();
    next_sweep = 1500;
    fake_now = -1;
    handle_sweep(1);
    EXPECT_EQ(list_ids(), before);
    EXPECT_EQ(next_sweep, 1500);
    EXPECT_TRUE(fake_calls.empty());
}

TEST_F(HandleTableTest, SweepPrintsOneLinePerTimeoutWhenVerbose) {
    for (int verbose : {0, 1}) {
        SCOPED_TRACE("verbose " + std::to_string(verbose));
        handle_entry *e = env();      // 1000
        handle_entry *d = db(e);      // 1001
        handle_entry *t = txn(e);     // 1002
        handle_entry *c = cursor(d);  // 1003
        (void)t;
        (void)c;
        __dbsrv_verbose = verbose;
        fake_now = 1000 + 86401;
        testing::internal::CaptureStdout();
        handle_sweep(0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, verbose ? "Timing out cursor 1003\nTiming out txn id 1002\n"
                                 "Timing out env id 1000\n"
                               : "");
        EXPECT_EQ(handle_list, nullptr);
        fake_now = 1000;
    }
}

}  // namespace

// ---- Owners, the ID floor, what a connection leaves --------------------------

namespace {

// The context of the calls the tests play.
call_context played;

// A caller at the IPv4-mapped address 10.0.0.last, over connection conn.
void be_caller(unsigned char last, uint64_t conn, uint32_t flavor = 0, uint32_t uid = 0) {
    std::vector<int32_t> *made = played.made;
    memset(&played, 0, sizeof played);
    played.owner.addr.b[10] = played.owner.addr.b[11] = 0xff;
    played.owner.addr.b[12] = 10;
    played.owner.addr.b[15] = last;
    played.owner.flavor = flavor;
    played.owner.uid = uid;
    played.conn = conn;
    played.made = made;
    call_enter(&played);
}

std::vector<int64_t> extended;
int extend_fails = 0;
int fake_extend(int64_t id) {
    if (extend_fails != 0) return extend_fails;
    extended.push_back(id);
    ids_mark = id + 10;
    return 0;
}

}  // namespace

class OwnedTableTest : public HandleTableTest {
  protected:
    void TearDown() override {
        memset(&played, 0, sizeof played);
        call_leave();
        access_shared_handles = 0;
        ids_floor = 0;
        ids_mark = 0;
        ids_extend = nullptr;
        HandleTableTest::TearDown();
    }
};

TEST_F(OwnedTableTest, AHandleAnswersOnlyTheCallerThatMadeIt) {
    be_caller(1, 1, AUTH_SYS, 7);
    handle_entry *e = env();
    handle_entry *d = db(e);
    struct Caller {
        const char *name;
        unsigned char last;
        uint32_t flavor, uid;
        bool found;
    };
    const Caller callers[] = {
        {"the maker, over another connection", 1, AUTH_SYS, 7, true},
        {"another address", 2, AUTH_SYS, 7, false},
        {"another uid", 1, AUTH_SYS, 8, false},
        {"no credentials", 1, 0, 0, false},
    };
    for (const Caller &c : callers) {
        SCOPED_TRACE(c.name);
        be_caller(c.last, 9, c.flavor, c.uid);
        EXPECT_EQ(c.found, handle_get(e->id, KIND_ENV) == e);
        EXPECT_EQ(c.found, handle_get(d->id, KIND_DB) == d);
        EXPECT_EQ(handle_find(e->id), e) << "the table itself finds every entry";
    }
    access_shared_handles = 1;
    EXPECT_EQ(handle_get(e->id, KIND_ENV), e);
    access_shared_handles = 0;
    // Closing by ID is the table's own and reaches any entry: the sweep
    // closes every caller's environments.
    be_caller(2, 9);
    const int32_t db_id = d->id;
    EXPECT_EQ(0, handle_close_env(e->id, 0));
    EXPECT_EQ(nullptr, handle_find(db_id));
}

TEST_F(OwnedTableTest, IdsStayAboveTheFloorAndInsideTheReservation) {
    extended.clear();
    extend_fails = 0;
    ids_floor = 5000;
    ids_mark = 5000;
    ids_extend = fake_extend;
    fake_now = 1000;
    handle_entry *first = env();
    EXPECT_EQ(5000, first->id);  // the floor beats a clock behind it
    EXPECT_EQ(std::vector<int64_t>{5000}, extended);
    for (int i = 0; i < 9; i++) env();
    EXPECT_EQ(5009, handle_list->id);
    EXPECT_EQ(1u, extended.size()) << "IDs below the mark need no reservation";
    env();
    EXPECT_EQ((std::vector<int64_t>{5000, 5010}), extended);
    // A reservation that fails gives out no ID and changes nothing.
    ids_mark = handle_list->id + 1;
    extend_fails = EIO;
    int status = 0;
    const int before = count_entries();
    EXPECT_EQ(nullptr, handle_new(&status));
    EXPECT_EQ(EIO, status);
    EXPECT_EQ(before, count_entries());
    extend_fails = 0;
    // A clock past the floor decides again.
    fake_now = 9000;
    EXPECT_EQ(9000, env()->id);
}

TEST_F(OwnedTableTest, AClosedConnectionEndsOnlyWhatNoOtherConnectionNamedSince) {
    std::vector<int32_t> made;
    be_caller(1, 1);
    played.made = &made;
    handle_entry *e = env();
    handle_entry *d = db(e);
    handle_entry *kept_txn = txn(e);
    handle_entry *gone_txn = txn(e);
    handle_entry *child = txn(e, gone_txn);
    handle_entry *gone_cursor = cursor(d, gone_txn);
    const int32_t kept_id = kept_txn->id, gone_id = gone_txn->id, child_id = child->id,
                  cursor_id = gone_cursor->id, env_id = e->id, db_id = d->id;
    played.made = nullptr;
    EXPECT_EQ(6u, made.size());
    // Another connection of the same caller names one transaction.
    be_caller(1, 2);
    ASSERT_EQ(kept_txn, handle_get(kept_id, KIND_TXN));
    EXPECT_FALSE(handle_made_over(kept_id, 1));
    EXPECT_TRUE(handle_made_over(gone_id, 1));
    std::vector<int32_t> newest_first(made.rbegin(), made.rend());
    fake_calls.clear();
    handle_end_left(newest_first.data(), newest_first.size(), 1);
    // Newest first, as the sweep goes: the cursor closes, then the nested
    // transaction and its parent abort.
    EXPECT_EQ((std::vector<std::string>{"cursor_close", "txn_abort", "txn_abort"}), call_ops());
    for (int32_t id : {gone_id, child_id, cursor_id}) EXPECT_EQ(nullptr, handle_find(id)) << id;
    for (int32_t id : {kept_id, env_id, db_id}) EXPECT_NE(nullptr, handle_find(id)) << id;
}
