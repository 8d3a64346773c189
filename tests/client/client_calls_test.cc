// The typed layer against an in-process fake server on the RPC library's
// raw transport: every typed call must send its own procedure with its
// parameters in the right fields, every reply must come back as the status
// and out-parameters the header promises, and every handle must end with
// its own kind's call. No socket and no port mapper are involved, so the
// calls the real server does not serve yet are covered too.
#include <string.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "vdb_client.h"
#include "vdb_rpc.h"

namespace {

using vdb::Cursor;
using vdb::Db;
using vdb::Env;
using vdb::Txn;

// What the fake server saw, and how it answers.
struct Fake {
    // Grows by one entry per decoded call until calls() takes the list, so a check sees just the
    // calls made since the previous check.
    std::vector<unsigned> procs;            // every procedure called, in order
    // Non-null exactly while msg holds a decoded record. It also names the XDR routine that must
    // free what decoding allocated inside that record.
    const vdb::proc_row *row = nullptr;     // the row of the last call
    // Held as 64-bit words so that the storage is aligned for any of the record structs it is cast
    // to.
    std::vector<uint64_t> msg;              // its decoded argument record
    std::function<void(void *reply)> fill;  // writes the reply record; none: all zero
};

// An RPC dispatch function gets no user argument, so the running test's state is reached through
// this pointer. SetUp sets it and TearDown clears it.
Fake *fake = nullptr;

// Runs inside the client's own call on the raw transport, in the same thread, so a test can read
// what was recorded as soon as its typed call returns.
void fake_dispatch(struct svc_req *req, SVCXPRT *xprt) {
    const vdb::proc_row *row = vdb::proc_find(req->rq_proc);
    if (row == nullptr) {
        svcerr_noproc(xprt);
        return;
    }
    // Strings and lists of the previous record were allocated by XDR and are reachable just
    // through msg, so they must be freed before msg is overwritten.
    if (fake->row != nullptr) xdr_free(fake->row->msg_xdr, fake->msg.data());
    // The division rounds down and the extra word makes up for it: a 20-byte record gets 2 + 1
    // words, or 24 bytes. The zeros matter too, since XDR decoding allocates where it finds a null
    // pointer and writes through one that is not null.
    fake->msg.assign(row->msg_size / sizeof(uint64_t) + 1, 0);
    // Stays null until decoding succeeds, so a record that failed to decode is neither freed by
    // the next call nor taken for a valid one by TearDown.
    fake->row = nullptr;
    if (!svc_getargs(xprt, row->msg_xdr, reinterpret_cast<char *>(fake->msg.data()))) {
        svcerr_decode(xprt);
        return;
    }
    fake->row = row;
    fake->procs.push_back(row->number);
    // Starting from zeros means status 0, empty byte strings and ended lists wherever fill writes
    // nothing.
    std::vector<uint64_t> reply(row->reply_size / sizeof(uint64_t) + 1, 0);
    if (fake->fill) fake->fill(reply.data());
    // The reply is encoded here and its pointers are not freed afterwards, so fill may point
    // fields at static storage.
    svc_sendreply(xprt, row->reply_xdr, reinterpret_cast<char *>(reply.data()));
}

class ClientCalls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SVCXPRT *xprt = svc_raw_create();
        ASSERT_NE(nullptr, xprt);
        // Protocol 0 registers the dispatcher within this process and skips the port mapper.
        ASSERT_TRUE(svc_register(xprt, DB_SERVERPROG, DB_SERVERVERS, fake_dispatch, 0));
    }
    void SetUp() override {
        fake = &fake_;
        conn_.attach(clnt_raw_create(DB_SERVERPROG, DB_SERVERVERS));
    }
    // Handles local to a test body are destroyed before this runs, so calls made by their
    // destructors still find the fake server's state.
    void TearDown() override {
        if (fake_.row != nullptr) xdr_free(fake_.row->msg_xdr, fake_.msg.data());
        fake = nullptr;
    }

    // Every reply leads with its status.
    void answer(int status) {
        // Writes just the leading int, so one helper serves any reply type. The answer stays in
        // force for later calls until it is replaced.
        fake_.fill = [status](void *reply) { *static_cast<int *>(reply) = status; };
    }
    // Reply must be the record of the procedure called next, because the cast is unchecked. A fill
    // that leaves the status alone answers 0.
    template <typename Reply>
    void answer_with(std::function<void(Reply *)> fill) {
        fake_.fill = [fill](void *reply) { fill(static_cast<Reply *>(reply)); };
    }
    // Msg must match the last call's record, or share its leading fields. The reference and the
    // pointers inside it hold until the next call, which frees and overwrites that storage.
    template <typename Msg>
    const Msg &sent() const {
        return *reinterpret_cast<const Msg *>(fake_.msg.data());
    }
    // Swapping hands over the list and leaves an empty one behind, so reading it also resets it.
    std::vector<unsigned> calls() {
        std::vector<unsigned> seen;
        seen.swap(fake_.procs);
        return seen;
    }

    Fake fake_;
    vdb::Connection conn_;
};

// The value sent is 1000 plus the procedure number, for example 1010 for procedure 10, so no two
// setters send the same value and a mix-up shows in the record as well as in the call list.
TEST_F(ClientCalls, EachSetterCallsItsOwnProcedure) {
    struct Setter {
        unsigned proc;
        int (Db::*call)(uint32_t);
    };
    const Setter setters[] = {
        {10, &Db::bt_maxkey}, {11, &Db::bt_minkey}, {15, &Db::extentsize}, {16, &Db::set_flags},
        {18, &Db::h_ffactor}, {19, &Db::h_nelem},   {21, &Db::lorder},     {23, &Db::pagesize},
        {25, &Db::re_delim},  {26, &Db::re_len},    {27, &Db::re_pad},
    };
    Db db = Db::adopt(&conn_, 77);
    for (const Setter &s : setters) {
        SCOPED_TRACE(vdb::proc_find(s.proc)->name);
        answer(0);
        EXPECT_EQ(0, (db.*s.call)(1000 + s.proc));
        // Comparing the whole list also catches an extra call. The assertion stops the test before
        // a record of some other procedure is read as a setter's.
        ASSERT_EQ(std::vector<unsigned>{s.proc}, calls());
        // The eleven records share one shape.
        EXPECT_EQ(77, sent<__db_bt_maxkey_msg>().db_id);
        EXPECT_EQ(1000 + s.proc, sent<__db_bt_maxkey_msg>().value);
        answer(EINVAL);
        EXPECT_EQ(EINVAL, (db.*s.call)(0));
        // Drops the failing call from the list, or the next setter's comparison would find two
        // entries.
        calls();
    }
    // Gives up the adopted ID without a call; the destructor would otherwise send a db_close for
    // it.
    db.release();
}

// The IDs 5, 9, 12 and 31 all differ, so an ID placed in the wrong field cannot pass unnoticed.
TEST_F(ClientCalls, RecordsCarryTheParameters) {
    answer(0);
    Env env = Env::adopt(&conn_, 5);
    Txn parent = Txn::adopt(&conn_, 9);
    Db db = Db::adopt(&conn_, 12);
    Cursor cursor = Cursor::adopt(&conn_, 31);

    Db made;
    ASSERT_EQ(0, Db::create(env, 0x11, &made));
    EXPECT_EQ(0x11u, sent<__db_create_msg>().flags);
    EXPECT_EQ(5, sent<__db_create_msg>().env_id);
    made.release();

    Txn child;
    ASSERT_EQ(0, Txn::begin(env, &parent, VDB_TXN_NOWAIT, &child));
    EXPECT_EQ(5, sent<__txn_begin_msg>().env_id);
    EXPECT_EQ(9, sent<__txn_begin_msg>().parent_id);
    EXPECT_EQ(unsigned{VDB_TXN_NOWAIT}, sent<__txn_begin_msg>().flags);
    child.release();

    // The two ways to describe an item order their numbers differently: partial(3, 5) is offset 3
    // and length 5, while Item{7, 8, 0x10} is length 7, offset 8 and flags 0x10. The checks below
    // pin down both orders.
    ASSERT_EQ(0, db.get(&parent, "key", "dat", VDB_GET_BOTH, nullptr, nullptr, vdb::partial(3, 5),
                        vdb::Item{7, 8, 0x10}));
    const __db_get_msg &get = sent<__db_get_msg>();
    EXPECT_EQ(12, get.db_id);
    EXPECT_EQ(9, get.txn_id);
    EXPECT_EQ(5u, get.key_plen);
    EXPECT_EQ(3u, get.key_poff);
    EXPECT_EQ(unsigned{DATUM_PARTIAL}, get.key_flags);
    // Byte strings travel with a length and no terminator, so the comparison builds its string
    // from pointer and length.
    EXPECT_EQ("key", std::string(get.key_bytes.key_bytes_val, get.key_bytes.key_bytes_len));
    EXPECT_EQ(7u, get.data_plen);
    EXPECT_EQ(8u, get.data_poff);
    EXPECT_EQ(0x10u, get.data_flags);
    EXPECT_EQ("dat", std::string(get.data_bytes.data_bytes_val, get.data_bytes.data_bytes_len));
    EXPECT_EQ(unsigned{VDB_GET_BOTH}, get.flags);

    // "" goes on the wire as the empty string, which means none.
    ASSERT_EQ(0, db.open("file.db", "", VDB_BTREE, VDB_CREATE, 0640));
    EXPECT_STREQ("file.db", sent<__db_open_msg>().name);
    EXPECT_STREQ("", sent<__db_open_msg>().subdb);
    EXPECT_EQ(VDB_BTREE, sent<__db_open_msg>().type);
    EXPECT_EQ(0640u, sent<__db_open_msg>().mode);

    // The key begins with a zero byte. A length of 2 on the wire shows that the string's size is
    // used, as strlen would give 0.
    ASSERT_EQ(0, cursor.put(std::string("\0k", 2), "", VDB_KEYLAST));
    EXPECT_EQ(31, sent<__dbc_put_msg>().cursor_id);
    EXPECT_EQ(2u, sent<__dbc_put_msg>().key_bytes.key_bytes_len);
    EXPECT_EQ(0u, sent<__dbc_put_msg>().data_bytes.data_bytes_len);

    // Join IDs travel in this host's byte order, four bytes each.
    const std::vector<int> ids = {0x01020304, 42, -7};
    Cursor joined;
    ASSERT_EQ(0, db.join(ids, VDB_JOIN_NOSORT, &joined));
    std::vector<int> got;
    // The list keeps the order of ids, and the last node's next is null. The three values also
    // cover a byte swap (0x01020304) and a negative number.
    for (const join_id_node *n = sent<__db_join_msg>().cursors; n != nullptr; n = n->next) {
        ASSERT_EQ(4u, n->entry.entry_len);
        int32_t id;
        // Copied instead of read through a cast, since the entry's bytes need not be aligned for
        // an int.
        memcpy(&id, n->entry.entry_val, sizeof id);
        got.push_back(id);
    }
    EXPECT_EQ(ids, got);
    EXPECT_EQ(unsigned{VDB_JOIN_NOSORT}, sent<__db_join_msg>().flags);
    joined.release();

    for (vdb::Handle *h : std::vector<vdb::Handle *>{&env, &parent, &db, &cursor}) h->release();
}

TEST_F(ClientCalls, RepliesBecomeOutParameters) {
    Db db = Db::adopt(&conn_, 12);
    Cursor cursor = Cursor::adopt(&conn_, 31);
    // Static, so the captureless lambdas below can name them and the pointers stay good while the
    // reply is encoded.
    static char key[] = "k1", data[] = "d22";

    answer_with<__db_get_reply>([](__db_get_reply *r) {
        r->key_bytes.key_bytes_val = key;
        r->key_bytes.key_bytes_len = 2;
        r->data_bytes.data_bytes_val = data;
        r->data_bytes.data_bytes_len = 3;
    });
    std::string k, d;
    ASSERT_EQ(0, db.get(nullptr, "k1", "", 0, &k, &d));
    EXPECT_EQ("k1", k);
    EXPECT_EQ("d22", d);

    answer_with<__db_put_reply>([](__db_put_reply *r) {
        r->key_bytes.key_bytes_val = key;
        r->key_bytes.key_bytes_len = 2;
    });
    std::string appended;
    ASSERT_EQ(0, db.put(nullptr, "", "rec", VDB_APPEND, &appended));
    EXPECT_EQ("k1", appended);

    answer_with<__db_key_range_reply>([](__db_key_range_reply *r) {
        // The three fractions are exact in binary, so they can be compared with plain equality,
        // and they differ so that swapped fields would show.
        r->below = 0.25;
        r->at = 0.5;
        r->above = 0.125;
    });
    vdb::KeyRange range;
    ASSERT_EQ(0, db.key_range(nullptr, "k", 0, &range));
    EXPECT_EQ(0.25, range.below);
    EXPECT_EQ(0.5, range.at);
    EXPECT_EQ(0.125, range.above);

    answer_with<__db_open_reply>([](__db_open_reply *r) {
        r->type = VDB_HASH;
        r->handle_flags = 0x21;
    });
    int type = 0;
    uint32_t handle_flags = 0;
    ASSERT_EQ(0, db.open("f", "", VDB_UNKNOWN, 0, 0, &type, &handle_flags));
    EXPECT_EQ(VDB_HASH, type);
    EXPECT_EQ(0x21u, handle_flags);

    answer_with<__dbc_count_reply>([](__dbc_count_reply *r) { r->count = 3; });
    uint32_t count = 0;
    ASSERT_EQ(0, cursor.count(0, &count));
    EXPECT_EQ(3u, count);

    // The swapped reply's status field is the answer itself.
    int swapped = -1;
    answer(1);
    ASSERT_EQ(0, db.swapped(&swapped));
    EXPECT_EQ(1, swapped);
    // A server error shares the field with the answer, so it must come back as the status and
    // leave the 1 from the call before in place.
    answer(DB_SRV_BAD_ID);
    EXPECT_EQ(DB_SRV_BAD_ID, db.swapped(&swapped));
    EXPECT_EQ(1, swapped);

    db.release();
    cursor.release();
}

TEST_F(ClientCalls, StatValuesAreDecodedFromTheServersByteOrder) {
    Db db = Db::adopt(&conn_, 12);
    // The fake shares this host's byte order, so the values' own bytes serve as the wire form. The
    // last value has its top bit set and four different bytes, which exposes sign or order
    // mistakes.
    static uint32_t values[] = {5, 7, 0xDEADBEEF};
    static stat_value_node nodes[3];
    for (int i = 0; i < 3; i++) {
        nodes[i].entry.entry_len = 4;
        nodes[i].entry.entry_val = reinterpret_cast<char *>(&values[i]);
        nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
    }
    // The reply points at the static nodes rather than copying them, so editing a node later
    // changes the next answer without a new fill.
    answer_with<__db_stat_reply>([](__db_stat_reply *r) { r->stats = &nodes[0]; });
    std::vector<uint32_t> got;
    ASSERT_EQ(0, db.stat(0, &got));
    EXPECT_EQ(std::vector<uint32_t>(values, values + 3), got);

    // An entry of another length holds no value: the reply is refused whole.
    nodes[1].entry.entry_len = 3;
    std::vector<uint32_t> untouched = {1};
    // The bad entry is the second of three, so a first value has already been readable when the
    // refusal comes; it must not reach the caller's vector.
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, db.stat(0, &untouched));
    EXPECT_EQ(std::vector<uint32_t>{1}, untouched);
    nodes[1].entry.entry_len = 4;
    db.release();
}

// Out-parameters start at 9 or "kept", and the failing replies are zero past their status. A call
// that copied its reply out despite the failure would turn them into 0 or an empty string.
TEST_F(ClientCalls, FailedCallsLeaveOutParametersAlone) {
    Env env = Env::adopt(&conn_, 5);
    Db db = Db::adopt(&conn_, 12);
    Cursor cursor = Cursor::adopt(&conn_, 31);
    const std::string kept = "kept";
    std::string s1 = kept, s2 = kept;
    std::vector<uint32_t> values = {9};
    vdb::KeyRange range;
    range.at = 9;
    int i1 = 9;
    uint32_t u1 = 9;
    Env env_out;
    Txn txn_out;
    Db db_out;
    Cursor cursor_out;

    struct Case {
        const char *name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"env_create", [&] { return Env::create(&conn_, 0, &env_out); }},
        {"txn_begin", [&] { return Txn::begin(env, nullptr, 0, &txn_out); }},
        {"db_create", [&] { return Db::create(env, 0, &db_out); }},
        {"db_open", [&] { return db.open("f", "", VDB_BTREE, 0, 0, &i1, &u1); }},
        {"db_stat", [&] { return db.stat(0, &values); }},
        {"db_get", [&] { return db.get(nullptr, "k", "", 0, &s1, &s2); }},
        {"db_put", [&] { return db.put(nullptr, "k", "d", VDB_APPEND, &s1); }},
        {"db_key_range", [&] { return db.key_range(nullptr, "k", 0, &range); }},
        {"db_cursor", [&] { return db.cursor(nullptr, 0, &cursor_out); }},
        {"db_join", [&] { return db.join({31}, 0, &cursor_out); }},
        {"dbc_count", [&] { return cursor.count(0, &u1); }},
        {"dbc_dup", [&] { return cursor.dup(0, &cursor_out); }},
        {"dbc_get", [&] { return cursor.get("", "", VDB_NEXT, &s1, &s2); }},
        {"dbc_put", [&] { return cursor.put("k", "d", VDB_AFTER, &s1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(VDB_NOTFOUND);
        EXPECT_EQ(VDB_NOTFOUND, c.call());
        EXPECT_EQ(kept, s1);
        EXPECT_EQ(kept, s2);
        EXPECT_EQ(std::vector<uint32_t>{9}, values);
        EXPECT_EQ(9, range.at);
        EXPECT_EQ(9, i1);
        EXPECT_EQ(9u, u1);
        // The output handles start empty, so holding anything here means that a failed call handed
        // out an ID.
        EXPECT_FALSE(env_out.held() || txn_out.held() || db_out.held() || cursor_out.held());
    }
    for (vdb::Handle *h : std::vector<vdb::Handle *>{&env, &db, &cursor}) h->release();
}

TEST_F(ClientCalls, HandlesEndWithTheirKindsCall) {
    answer(0);
    struct Case {
        const char *name;
        std::function<void()> scope;
        unsigned proc;
    };
    // Each scope adopts a temporary that dies at the end of its statement, so the one call
    // recorded is the destructor's.
    const Case cases[] = {
        {"environment: env_close", [&] { Env::adopt(&conn_, 50); }, 2},
        {"database: db_close", [&] { Db::adopt(&conn_, 50); }, 12},
        {"transaction: txn_abort", [&] { Txn::adopt(&conn_, 50); }, 7},
        {"cursor: dbc_close", [&] { Cursor::adopt(&conn_, 50); }, 35},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.scope();
        ASSERT_EQ(std::vector<unsigned>{c.proc}, calls());
        // Every one of these records leads with the handle's ID; the two
        // closes that take flags send 0.
        EXPECT_EQ(50, sent<__env_close_msg>().env_id);
        if (c.proc == 2 || c.proc == 12) {
            EXPECT_EQ(0u, sent<__env_close_msg>().flags);
        }
    }
}

TEST_F(ClientCalls, EndingCallsEmptyTheObject) {
    struct Case {
        const char *name;
        int status;
        std::function<bool()> end;  // ends a fresh handle, says whether it is still held
    };
    // Reads held() before release(), which empties the object. The release is needed for the
    // refused home, where the handle is still held and its destructor would add a call to the one
    // being counted.
    auto env_remove = [&] {
        Env e = Env::adopt(&conn_, 60);
        e.remove("home", 0);
        bool held = e.held();
        e.release();
        return held;
    };
    const Case cases[] = {
        {"env_close, failed", EINVAL,
         [&] {
             Env e = Env::adopt(&conn_, 60);
             e.close();
             return e.held();
         }},
        {"db_close, failed", EINVAL,
         [&] {
             Db d = Db::adopt(&conn_, 60);
             d.close();
             return d.held();
         }},
        {"db_remove, failed", ENOENT,
         [&] {
             Db d = Db::adopt(&conn_, 60);
             d.remove("f", "", 0);
             return d.held();
         }},
        {"db_rename, failed", ENOENT,
         [&] {
             Db d = Db::adopt(&conn_, 60);
             d.rename("f", "", "g", 0);
             return d.held();
         }},
        {"txn_commit, failed", VDB_LOCK_DEADLOCK,
         [&] {
             Txn t = Txn::adopt(&conn_, 60);
             t.commit();
             return t.held();
         }},
        {"txn_abort, failed", EINVAL,
         [&] {
             Txn t = Txn::adopt(&conn_, 60);
             t.abort();
             return t.held();
         }},
        {"dbc_close, failed", EINVAL,
         [&] {
             Cursor c = Cursor::adopt(&conn_, 60);
             c.close();
             return c.held();
         }},
        {"env_remove, failed in the library", EBUSY, env_remove},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status);
        // The handle is destroyed before end() returns, so the count that follows covers both the
        // explicit call and anything the destructor sent. A failed ending must not be tried again.
        EXPECT_FALSE(c.end());
        EXPECT_EQ(1u, calls().size()) << "ended twice";
    }
    // A home that names nothing leaves the environment with the server.
    answer(DB_SRV_BAD_HOME);
    EXPECT_TRUE(env_remove());
}

// Without a socket to write ahead on, a walk and a batch of puts make their
// calls one at a time: a walk stops at the first VDB_NOTFOUND and makes none
// of the calls that its window held beyond it; the puts' failure is the one
// that the fake answered, by its place in the batch.
TEST_F(ClientCalls, WalkAndPutBatchWithoutASocketCallInTurn) {
    Cursor cursor = Cursor::adopt(&conn_, 31);
    int served = 0;
    static char key[] = "k";
    // The key is filled in on failing replies too, so the status alone has to end the walk.
    fake_.fill = [&served](void *reply) {
        auto *r = static_cast<__dbc_get_reply *>(reply);
        r->status = ++served <= 3 ? 0 : VDB_NOTFOUND;
        r->key_bytes.key_bytes_val = key;
        r->key_bytes.key_bytes_len = 1;
    };
    {
        // The window of 8 exceeds the three records served, so calls sent ahead would push the
        // count past 4.
        vdb::Walk walk(&cursor, VDB_NEXT, 8);
        std::string k, d;
        int n = 0;
        while (walk.next(&k, &d) == 0) n++;
        EXPECT_EQ(3, n);
        EXPECT_EQ(VDB_NOTFOUND, walk.next(&k, &d));
    }
    // Three records and the first VDB_NOTFOUND make four calls. The second next() after the end
    // repeats the status without a fifth.
    EXPECT_EQ(std::vector<unsigned>(4, DBPROC_DBC_GET), calls());
    EXPECT_EQ(uint32_t(VDB_NEXT), sent<__dbc_get_msg>().flags);

    Db db = Db::adopt(&conn_, 12);
    int puts = 0;
    fake_.fill = [&puts](void *reply) {
        static_cast<__db_put_reply *>(reply)->status = ++puts == 3 ? VDB_KEYEXIST : 0;
    };
    // The third put fails, and failed() counts from 0, so it reports 2. The results of the puts in
    // the loop are ignored because the batch keeps the failure: finish() returns it, and so does a
    // put made afterwards.
    vdb::PutBatch batch(&db, nullptr, 4);
    for (int i = 0; i < 5; i++) batch.put("k" + std::to_string(i), "d");
    EXPECT_EQ(VDB_KEYEXIST, batch.finish());
    EXPECT_EQ(2u, batch.failed());
    EXPECT_EQ(VDB_KEYEXIST, batch.put("later", "d"));
    // The installed fill refers to the local puts, which is destroyed before db. Releasing the
    // handles keeps their destructors from making calls that would run it.
    cursor.release();
    db.release();
}

}  // namespace
