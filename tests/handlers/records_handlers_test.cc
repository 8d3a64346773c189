// The record and cursor handlers in-process, through their stubs: the
// return-buffer rule and the release step (copies of keys the library left
// in the request, nothing kept from an earlier reply, allocation failures
// answered with empty byte fields and nothing leaked), IDs of another kind,
// the activity slots that cursors, duplicates and join cursors share, and
// joins lent and given back or refused without a change. This binary runs
// under AddressSanitizer where the compiler has it, so a leaked or doubly
// released buffer fails it at exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db_server.h"
#include "db_server_stubs.h"
#include "handler_fixture.h"
#include "handlers/db_server_proc.h"
#include "handlers/db_server_proc_internal.h"
#include "server/db_server_util.h"
#include "vdb.h"

namespace {

using vdb_test::fake_clock;
using vdb_test::fake_now;
using vdb_test::kOpenFlags;

std::string bytes(u_int len, const char *val) {
    return val == nullptr ? std::string() : std::string(val, len);
}

std::string recno(uint32_t n) {
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

// One request's items, held so that the message can point into them.
struct items {
    explicit items(std::string k = "", std::string d = "")
        : key(std::move(k)), data(std::move(d)) {}
    std::string key, data;
    uint32_t key_flags = 0, data_flags = 0, plen = 0, poff = 0;
};

template <typename Msg>
void fill(Msg *m, items *it, uint32_t flags) {
    m->key_flags = it->key_flags;
    m->key_bytes.key_bytes_len = static_cast<u_int>(it->key.size());
    m->key_bytes.key_bytes_val = it->key.empty() ? nullptr : &it->key[0];
    m->data_plen = it->plen;
    m->data_poff = it->poff;
    m->data_flags = it->data_flags;
    m->data_bytes.data_bytes_len = static_cast<u_int>(it->data.size());
    m->data_bytes.data_bytes_val = it->data.empty() ? nullptr : &it->data[0];
    m->flags = flags;
}

// The state of every entry that a refused request must leave alone.
struct entry_state {
    int32_t id;
    uint32_t kind;
    time_t *activity;
    time_t *saved;
    time_t own;
    bool operator==(const entry_state &o) const {
        return id == o.id && kind == o.kind && activity == o.activity && saved == o.saved &&
               own == o.own;
    }
};

std::vector<entry_state> table_state() {
    std::vector<entry_state> s;
    for (handle_entry *e = handle_list; e != nullptr; e = e->next)
        s.push_back({e->id, e->kind, e->activity, e->saved_activity, e->own_activity});
    return s;
}

class RecordHandlers : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(vdb_test::register_home("h1"), 0); }
    void SetUp() override {
        server_clock = fake_clock;
        fake_now = 1000;
        next_sweep = -1;
        __env_create_reply created = {};
        serve_env_create(0, &created);
        ASSERT_EQ(created.status, 0);
        env_ = handle_get(created.env_id, KIND_ENV);
        __env_open_reply opened = {};
        serve_env_open(env_->id, "h1", kOpenFlags, 0, &opened);
        ASSERT_EQ(opened.status, 0);
    }
    void TearDown() override {
        __os_malloc_fail_at(0);
        handle_sweep(1);  // closes the environment and everything in it
        EXPECT_EQ(handle_list, nullptr);
        server_clock = time;
    }

    handle_entry *track(void *handle, uint32_t kind, handle_entry *parent) {
        int status = 0;
        handle_entry *e = handle_new(&status);
        EXPECT_NE(e, nullptr);
        e->handle = handle;
        e->kind = kind;
        e->parent = parent;
        e->env_entry = env_;
        handle_set_timeout(e, env_->timeout);
        return e;
    }
    // A database of this type and set_flags word, opened in a file of its own.
    int32_t open_db(int type, uint32_t set_flags = 0, uint32_t re_len = 0) {
        __db_create_reply created = {};
        serve_db_create(0, env_->id, &created);
        EXPECT_EQ(created.status, 0);
        __db_flags_reply flagged = {};
        serve_db_flags(created.db_id, set_flags, &flagged);
        EXPECT_EQ(flagged.status, 0);
        if (re_len != 0) {
            __db_re_len_reply len = {};
            serve_db_re_len(created.db_id, re_len, &len);
            EXPECT_EQ(len.status, 0);
        }
        std::string name = "db" + std::to_string(++files_);
        __db_open_reply opened = {};
        serve_db_open(created.db_id, name.c_str(), nullptr, type, VDB_CREATE, 0, &opened);
        EXPECT_EQ(opened.status, 0);
        return created.db_id;
    }
    int32_t begin() {
        __txn_begin_reply begun = {};
        serve_txn_begin(env_->id, 0, 0, &begun);
        EXPECT_EQ(begun.status, 0);
        return begun.txn_id;
    }

    int put(int32_t db, int32_t txn, std::string key, std::string data, uint32_t flags = 0,
            std::string *key_out = nullptr) {
        items it{std::move(key), std::move(data)};
        __db_put_msg m = {};
        m.db_id = db;
        m.txn_id = txn;
        fill(&m, &it, flags);
        __db_put_reply *r = __db_db_put_1(&m, nullptr);
        if (key_out != nullptr)
            *key_out = bytes(r->key_bytes.key_bytes_len, r->key_bytes.key_bytes_val);
        return r->status;
    }
    __db_get_reply *get(int32_t db, int32_t txn, items *it, uint32_t flags = 0) {
        __db_get_msg m = {};
        m.db_id = db;
        m.txn_id = txn;
        fill(&m, it, flags);
        return __db_db_get_1(&m, nullptr);
    }
    // A cursor that a join can take: positioned on a key of a secondary
    // database with duplicates, whose data are keys of a primary.
    int32_t member(int32_t txn = 0) {
        int32_t db = open_db(VDB_BTREE, VDB_DUP);
        EXPECT_EQ(put(db, 0, "colour", "apple"), 0);
        int32_t c = cursor(db, txn);
        EXPECT_EQ(cget(c, "colour", VDB_SET), 0);
        return c;
    }
    int32_t cursor(int32_t db, int32_t txn = 0) {
        __db_cursor_msg m = {db, txn, 0};
        __db_cursor_reply *r = __db_db_cursor_1(&m, nullptr);
        EXPECT_EQ(r->status, 0);
        return r->cursor_id;
    }
    __dbc_get_reply *cget(int32_t c, items *it, uint32_t flags) {
        __dbc_get_msg m = {};
        m.cursor_id = c;
        fill(&m, it, flags);
        return __db_dbc_get_1(&m, nullptr);
    }
    int cget(int32_t c, std::string key, uint32_t flags) {
        items it{std::move(key)};
        return cget(c, &it, flags)->status;
    }
    int32_t dup(int32_t c, int *status = nullptr) {
        __dbc_dup_msg m = {c, 0};
        __dbc_dup_reply *r = __db_dbc_dup_1(&m, nullptr);
        if (status != nullptr) *status = r->status;
        return r->status == 0 ? r->cursor_id : 0;
    }
    int close(int32_t c) {
        __dbc_close_msg m = {c};
        return __db_dbc_close_1(&m, nullptr)->status;
    }
    // A join of db over the IDs sent as the wire list; each entry len bytes.
    __db_join_reply *join(int32_t db, std::vector<int32_t> ids, uint32_t flags = 0, u_int len = 4) {
        std::vector<join_id_node> nodes(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            nodes[i].entry = {len, reinterpret_cast<char *>(&ids[i])};
            nodes[i].next = i + 1 < ids.size() ? &nodes[i + 1] : nullptr;
        }
        __db_join_msg m = {db, nodes.empty() ? nullptr : &nodes[0], flags};
        return __db_db_join_1(&m, nullptr);
    }

    handle_entry *env_ = nullptr;
    static int files_;  // every database has a file of its own in the one home
};

int RecordHandlers::files_ = 0;

// A key that the library only looked up comes back as a copy of the
// request's key; the next call releases it, and a failing get carries
// nothing of the earlier reply.
TEST_F(RecordHandlers, GetCopiesTheKeyAndNeverShowsAnEarlierReply) {
    int32_t db = open_db(VDB_BTREE);
    ASSERT_EQ(put(db, 0, "apple", "red"), 0);
    for (int round = 0; round < 2; ++round) {
        items it{"apple"};
        __db_get_reply *r = get(db, 0, &it);
        ASSERT_EQ(r->status, 0);
        EXPECT_EQ(bytes(r->key_bytes.key_bytes_len, r->key_bytes.key_bytes_val), "apple");
        EXPECT_NE(r->key_bytes.key_bytes_val, &it.key[0]);
        EXPECT_EQ(bytes(r->data_bytes.data_bytes_len, r->data_bytes.data_bytes_val), "red");
        EXPECT_EQ(db_server_free_reply.db_get, 1);
    }
    const int32_t bad[] = {db + 1000, env_->id};  // unknown; of another kind
    for (int32_t id : bad) {
        items it{"apple"};
        __db_get_reply *r = get(id, 0, &it);
        EXPECT_EQ(r->status, DB_SRV_BAD_ID);
        EXPECT_EQ(r->key_bytes.key_bytes_len, 0u);
        EXPECT_EQ(r->data_bytes.data_bytes_val, nullptr);
        EXPECT_EQ(db_server_free_reply.db_get, 0);
    }
    items missing{"pear"};
    EXPECT_EQ(get(db, 0, &missing)->status, VDB_NOTFOUND);
    EXPECT_EQ(db_server_replies.db_get.key_bytes.key_bytes_len, 0u);
}

// Only the partial bit of the client's item words counts for get: other
// bits (a request to return into the request's own buffer, say) are dropped,
// and plen and poff without the bit change nothing.
TEST_F(RecordHandlers, GetDescriptorsTakeOnlyThePartialBit) {
    int32_t db = open_db(VDB_BTREE);
    ASSERT_EQ(put(db, 0, "k", "0123456789"), 0);
    struct row {
        uint32_t data_flags;
        const char *want;
    };
    const row rows[] = {
        {DATUM_PARTIAL, "234"},
        {DATUM_PARTIAL | DATUM_USER_MEM | 0x100, "234"},
        {DATUM_USER_MEM, "0123456789"},
        {0, "0123456789"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.data_flags);
        items it{"k"};
        it.data_flags = r.data_flags;
        it.plen = 3;
        it.poff = 2;
        __db_get_reply *reply = get(db, 0, &it);
        ASSERT_EQ(reply->status, 0);
        EXPECT_EQ(bytes(reply->data_bytes.data_bytes_len, reply->data_bytes.data_bytes_val),
                  r.want);
    }
}

// Every ID of another kind, in every field of every procedure, answers
// DB_SRV_BAD_ID; a bogus handle behind it would crash if it reached the
// library.
TEST_F(RecordHandlers, IdsOfAnotherKindNeverReachTheLibrary) {
    int32_t db = open_db(VDB_BTREE);
    handle_entry *bogus_txn = track(reinterpret_cast<void *>(0x1), KIND_TXN, nullptr);
    int32_t txn_like = bogus_txn->id;  // a "transaction" whose handle is bogus
    items it{"k", "d"};
    __db_del_msg del = {};
    del.db_id = txn_like;
    EXPECT_EQ(__db_db_del_1(&del, nullptr)->status, DB_SRV_BAD_ID);
    __db_key_range_msg range = {};
    range.db_id = env_->id;
    EXPECT_EQ(__db_db_key_range_1(&range, nullptr)->status, DB_SRV_BAD_ID);
    EXPECT_EQ(put(db, db, "k", "d"), DB_SRV_BAD_ID);  // a database as the transaction
    EXPECT_EQ(get(db, env_->id, &it)->status, DB_SRV_BAD_ID);
    __db_cursor_msg cur = {db, env_->id, 0};
    EXPECT_EQ(__db_db_cursor_1(&cur, nullptr)->status, DB_SRV_BAD_ID);
    for (int32_t id : {db, env_->id, txn_like}) {
        SCOPED_TRACE(id);
        __dbc_count_msg count = {id, 0};
        EXPECT_EQ(__db_dbc_count_1(&count, nullptr)->status, DB_SRV_BAD_ID);
        __dbc_del_msg cdel = {id, 0};
        EXPECT_EQ(__db_dbc_del_1(&cdel, nullptr)->status, DB_SRV_BAD_ID);
        int status = 0;
        EXPECT_EQ(dup(id, &status), 0);
        EXPECT_EQ(status, DB_SRV_BAD_ID);
        EXPECT_EQ(cget(id, "k", VDB_SET), DB_SRV_BAD_ID);
        __dbc_put_msg cput = {};
        cput.cursor_id = id;
        EXPECT_EQ(__db_dbc_put_1(&cput, nullptr)->status, DB_SRV_BAD_ID);
        EXPECT_EQ(close(id), DB_SRV_BAD_ID);
        if (id != db) {
            EXPECT_EQ(join(id, {member()})->status, DB_SRV_BAD_ID);
        }
        EXPECT_EQ(join(db, {id})->status, DB_SRV_BAD_ID);
    }
    handle_unlink(bogus_txn);
}

// The allocator fails at each allocation of a call in turn, the library's
// own for returned items and the handler's copies alike: every failed call
// answers ENOMEM with empty byte fields and free_reply 0, and the leak
// check at exit finds nothing left of it.
TEST_F(RecordHandlers, AllocationFailuresLeaveEmptyRepliesAndNoLeaks) {
    int32_t btree = open_db(VDB_BTREE);
    int32_t queue = open_db(VDB_QUEUE, 0, 8);
    ASSERT_EQ(put(btree, 0, "apple", "red"), 0);
    int32_t c = cursor(btree);
    struct call {
        const char *name;
        std::function<int()> run;
        std::function<bool()> empty;
    };
    const call calls[] = {
        {"db_get (key copied)",
         [&] {
             items it{"apple"};
             return get(btree, 0, &it)->status;
         },
         [] {
             const __db_get_reply &r = db_server_replies.db_get;
             return r.key_bytes.key_bytes_val == nullptr &&
                    r.data_bytes.data_bytes_val == nullptr && r.key_bytes.key_bytes_len == 0 &&
                    db_server_free_reply.db_get == 0;
         }},
        {"db_put append", [&] { return put(queue, 0, "", "item", VDB_APPEND); },
         [] {
             const __db_put_reply &r = db_server_replies.db_put;
             return r.key_bytes.key_bytes_val == nullptr && db_server_free_reply.db_put == 0;
         }},
        {"dbc_get set (key copied)", [&] { return cget(c, "apple", VDB_SET); },
         [] {
             const __dbc_get_reply &r = db_server_replies.dbc_get;
             return r.key_bytes.key_bytes_val == nullptr &&
                    r.data_bytes.data_bytes_val == nullptr && db_server_free_reply.dbc_get == 0;
         }},
        {"dbc_get first (both returned)", [&] { return cget(c, "", VDB_FIRST); },
         [] {
             const __dbc_get_reply &r = db_server_replies.dbc_get;
             return r.key_bytes.key_bytes_val == nullptr &&
                    r.data_bytes.data_bytes_val == nullptr && db_server_free_reply.dbc_get == 0;
         }},
    };
    for (const call &k : calls) {
        SCOPED_TRACE(k.name);
        unsigned n = 1;
        for (;; ++n) {
            SCOPED_TRACE(n);
            __os_malloc_fail_at(n);
            int ret = k.run();
            bool fired = __os_malloc_fail_fired() != 0;
            __os_malloc_fail_at(0);
            if (!fired) {
                EXPECT_EQ(ret, 0);
                break;
            }
            EXPECT_EQ(ret, ENOMEM);
            EXPECT_TRUE(k.empty());
            ASSERT_LT(n, 50u);
        }
        EXPECT_GT(n, 1u);  // at least one allocation has been made to fail
    }
}

// The rule's failure path on its own, where the library would have to
// leave both items in the request's buffers: a failed second copy releases
// the first; a failed copy releases a buffer that the library allocated.
TEST(ReturnBytes, FailedCopyReleasesEverythingOfTheCall) {
    char key_req[] = "key", data_req[] = "data";
    for (unsigned fail_at : {1u, 2u}) {
        SCOPED_TRACE(fail_at);
        for (bool key_from_library : {false, true}) {
            SCOPED_TRACE(key_from_library);
            db_datum key = {key_req, 3, 0, 0, 0, 0};
            db_datum data = {data_req, 4, 0, 0, 0, 0};
            if (key_from_library) {
                ASSERT_EQ(__os_malloc(nullptr, 3, nullptr, &key.data), 0);
                memcpy(key.data, "KEY", 3);
            }
            __db_get_reply reply = {};
            const serve_returned returned[] = {
                {&key, key_req, &reply.key_bytes.key_bytes_len, &reply.key_bytes.key_bytes_val},
                {&data, data_req, &reply.data_bytes.data_bytes_len,
                 &reply.data_bytes.data_bytes_val},
            };
            int free_reply = 0;
            __os_malloc_fail_at(key_from_library ? 1 : fail_at);
            int ret = serve_return_bytes(nullptr, returned, 2, &free_reply);
            __os_malloc_fail_at(0);
            EXPECT_EQ(ret, ENOMEM);
            EXPECT_EQ(free_reply, 0);
            EXPECT_EQ(reply.key_bytes.key_bytes_val, nullptr);
            EXPECT_EQ(reply.data_bytes.data_bytes_len, 0u);
            EXPECT_STREQ(key_req, "key");  // the request's buffers are not touched
        }
    }
}

// A cursor opened in a transaction counts the transaction's slot as its
// activity, and so does a duplicate of it; outside a transaction each has a
// slot of its own. A join cursor shares a slot only when its first listed
// cursor does.
TEST_F(RecordHandlers, CursorsShareOnlyTheirTransactionsSlot) {
    int32_t db = open_db(VDB_BTREE);
    int32_t txn = begin();
    time_t *txn_slot = handle_get(txn, KIND_TXN)->activity;
    int32_t in_txn = cursor(db, txn);
    int32_t plain = cursor(db);
    int32_t dup_in = dup(in_txn);
    int32_t dup_plain = dup(plain);
    auto slot = [](int32_t id) { return handle_get(id, KIND_CURSOR)->activity; };
    auto own = [](int32_t id) { return &handle_get(id, KIND_CURSOR)->own_activity; };
    EXPECT_EQ(slot(in_txn), txn_slot);
    EXPECT_EQ(slot(dup_in), txn_slot);
    EXPECT_EQ(slot(plain), own(plain));
    EXPECT_EQ(slot(dup_plain), own(dup_plain));
    for (int32_t id : {in_txn, plain, dup_in, dup_plain}) {
        handle_entry *e = handle_get(id, KIND_CURSOR);
        EXPECT_EQ(e->kind, KIND_CURSOR);
        EXPECT_EQ(e->parent, handle_get(db, KIND_DB));
        EXPECT_EQ(e->env_entry, env_);
        EXPECT_EQ(e->timeout, env_->timeout);
    }
    // Using the cursor stamps the transaction, and the other way round.
    fake_now = 1100;
    EXPECT_EQ(cget(in_txn, "", VDB_FIRST), VDB_NOTFOUND);
    EXPECT_EQ(*txn_slot, 1100);

    // All members of a join live in one transaction or outside any.
    struct row {
        int32_t txn;
        time_t *want;
    };
    for (const row &r : {row{txn, txn_slot}, row{0, nullptr}}) {
        SCOPED_TRACE(r.txn);
        __db_join_reply *reply = join(db, {member(r.txn), member(r.txn)});
        ASSERT_EQ(reply->status, 0);
        handle_entry *j = handle_get(reply->cursor_id, KIND_CURSOR);
        EXPECT_EQ(j->kind, KIND_JOIN_CURSOR | KIND_CURSOR);
        EXPECT_EQ(j->activity, r.want != nullptr ? r.want : &j->own_activity);
        EXPECT_EQ(close(j->id), 0);
    }
}

// Lending: each listed cursor becomes 0x10000001 and counts the join
// cursor's own slot; closing the join cursor gives each its slot back,
// stamped, and they can be lent again. A duplicate of a lent cursor shares
// the join cursor's slot and must not keep using it once that is gone.
TEST_F(RecordHandlers, JoinLendsItsCursorsAndClosingGivesThemBack) {
    int32_t primary = open_db(VDB_BTREE);
    int32_t txn = begin();
    for (int32_t in : {txn, 0}) {
        SCOPED_TRACE(in);
        int32_t a = member(in), b = member(in);
        handle_entry *ea = handle_get(a, KIND_CURSOR), *eb = handle_get(b, KIND_CURSOR);
        time_t *slot = in != 0 ? handle_get(txn, KIND_TXN)->activity : &eb->own_activity;
        time_t *slot_a = in != 0 ? slot : &ea->own_activity;
        __db_join_reply *reply = join(primary, {a, b});
        ASSERT_EQ(reply->status, 0);
        handle_entry *j = handle_get(reply->cursor_id, KIND_CURSOR);
        EXPECT_EQ(j->parent, handle_get(primary, KIND_DB));
        EXPECT_EQ(j->timeout, env_->timeout);
        for (handle_entry *m : {ea, eb}) {
            EXPECT_EQ(m->kind, KIND_JOIN_MEMBER | KIND_CURSOR);
            EXPECT_EQ(m->activity, &j->own_activity);
        }
        EXPECT_EQ(ea->saved_activity, slot_a);
        EXPECT_EQ(eb->saved_activity, slot);
        int32_t d = dup(a);
        EXPECT_EQ(handle_get(d, KIND_CURSOR)->kind, KIND_CURSOR);
        EXPECT_EQ(handle_get(d, KIND_CURSOR)->activity, &j->own_activity);
        fake_now += 100;
        EXPECT_EQ(close(j->id), 0);
        EXPECT_EQ(ea->kind, KIND_CURSOR);
        EXPECT_EQ(eb->kind, KIND_CURSOR);
        EXPECT_EQ(ea->activity, slot_a);
        EXPECT_EQ(eb->activity, slot);
        EXPECT_EQ(*ea->activity, fake_now);
        EXPECT_EQ(*eb->activity, fake_now);
        // The duplicate is stamped through its slot: a slot left pointing
        // into the released join cursor would be written here.
        EXPECT_EQ(cget(d, "", VDB_FIRST), 0);
        EXPECT_EQ(join(primary, {b, a})->status, 0);
    }
}

// A join that cannot be made, for whatever reason, leaves every entry
// unchanged and adds none.
TEST_F(RecordHandlers, RefusedJoinsChangeNothing) {
    int32_t primary = open_db(VDB_BTREE);
    int32_t a = member(), b = member(), c = member();
    __db_join_reply *lent = join(primary, {c});
    ASSERT_EQ(lent->status, 0);
    int32_t j = lent->cursor_id;
    struct row {
        const char *name;
        std::vector<int32_t> ids;
        uint32_t flags;
        u_int len;
        unsigned fail_at;
        int want;
    };
    const row rows[] = {
        {"unknown ID", {a, j + 1000, b}, 0, 4, 0, DB_SRV_BAD_ID},
        {"database ID", {a, primary}, 0, 4, 0, DB_SRV_BAD_ID},
        {"listed twice", {a, b, a}, 0, 4, 0, EINVAL},
        {"already lent", {a, c}, 0, 4, 0, EINVAL},
        {"a join cursor", {a, j}, 0, 4, 0, EINVAL},
        {"empty list", {}, 0, 4, 0, EINVAL},
        {"short entry", {a, b}, 0, 3, 0, EINVAL},
        {"starts with 0", {0, a}, 0, 4, 0, EINVAL},
        {"library refuses", {a, b}, 0x80, 4, 0, EINVAL},
        {"no ID array", {a, b}, 0, 4, 1, ENOMEM},
        {"no entry", {a, b}, 0, 4, 2, ENOMEM},
        {"no handle array", {a, b}, 0, 4, 3, ENOMEM},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<entry_state> before = table_state();
        __os_malloc_fail_at(r.fail_at);
        EXPECT_EQ(join(primary, r.ids, r.flags, r.len)->status, r.want);
        __os_malloc_fail_at(0);
        EXPECT_TRUE(table_state() == before);
    }
    // Nothing refused has been lent: a and b still join.
    EXPECT_EQ(join(primary, {a, b})->status, 0);
}

// dbc_put hands back the new record's key only after VDB_AFTER or
// VDB_BEFORE in a record-number database; its reply never owns a buffer.
TEST_F(RecordHandlers, CursorPutReturnsTheKeyOnlyForRecnoInserts) {
    int32_t renumber = open_db(VDB_RECNO, VDB_RENUMBER);
    int32_t dups = open_db(VDB_BTREE, VDB_DUP);
    ASSERT_EQ(put(renumber, 0, recno(1), "one"), 0);
    ASSERT_EQ(put(dups, 0, "k", "one"), 0);
    struct row {
        int32_t db;
        uint32_t flags;
        std::string want;
    };
    const row rows[] = {
        {renumber, VDB_AFTER, recno(2)}, {renumber, VDB_BEFORE, recno(1)},
        {renumber, VDB_CURRENT, ""},     {dups, VDB_AFTER, ""},
        {dups, VDB_KEYFIRST, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        int32_t c = cursor(r.db);
        ASSERT_EQ(cget(c, "", VDB_FIRST), 0);
        items it{r.db == dups ? "k" : "", "new"};
        __dbc_put_msg m = {};
        m.cursor_id = c;
        fill(&m, &it, r.flags);
        __dbc_put_reply *reply = __db_dbc_put_1(&m, nullptr);
        EXPECT_EQ(reply->status, 0);
        EXPECT_EQ(bytes(reply->key_bytes.key_bytes_len, reply->key_bytes.key_bytes_val), r.want);
        EXPECT_EQ(db_server_free_reply.dbc_put, 0);
        EXPECT_EQ(close(c), 0);
    }
}

// A closed cursor's ID names nothing, whatever the close answered.
TEST_F(RecordHandlers, CloseTwiceIsBadId) {
    int32_t c = cursor(open_db(VDB_BTREE));
    EXPECT_EQ(close(c), 0);
    EXPECT_EQ(close(c), DB_SRV_BAD_ID);
}

}  // namespace
