// The scripted sessions (see call_sessions.h), written with a small builder
// that encodes each argument record and names handles by the order in
// which the session makes them.
#include "call_sessions.h"

#include <string.h>

#include "call_harness.h"
#include "db_server.h"
#include "vdb.h"

namespace vdb_test {

namespace {

// Builds six client sessions as data; no server call is made here. One function per group drives a
// local builder, which encodes each argument record at once and appends it to the script as a
// step. Handle IDs are unknown at that point, so records carry harness_ref words, numbered from
// zero in the order of the make calls, and harness_call swaps them for real IDs when a step runs.
// The numbers hold only if the handles come into being in that same order. session_fuzz_input
// flattens a finished script into bytes.
constexpr uint32_t kEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// The records' string fields are plain char pointers, but encoding only reads through them, so
// string literals may be passed.
char *text(const char *s) {
    return const_cast<char *>(s);
}

// A record-number key in the library's host byte order.
std::string recno(uint32_t n) {
    return std::string(reinterpret_cast<const char *>(&n), sizeof(n));
}

// A session may make at most 256 handles: harness_ref keeps eight bits, so a 257th would name the
// first again.
class builder {
  public:
    explicit builder(std::string name) { script_.name = std::move(name); }
    session_script done() { return script_; }

    template <typename Msg>
    void call(unsigned proc, Msg msg) {
        // The record is encoded before this returns, so pointers inside msg need to live only for
        // the call. That is what lets put and the cursor methods point into temporary strings. A
        // record that does not encode still becomes a step, with empty arguments.
        script_.steps.push_back({proc, harness_encode(proc, &msg), 0});
    }
    // A call that makes a handle: the handle's reference.
    template <typename Msg>
    int32_t make(unsigned proc, Msg msg) {
        call(proc, msg);
        // The count moves with the script, not with any server reply: the first make gives
        // 0x7fffff00, the second 0x7fffff01. Closing a handle frees no number, since the session's
        // list keeps closed handles until the reset.
        return static_cast<int32_t>(harness_ref(made_++));
    }
    // Procedure 0 marks a clock move; harness_call serves no such procedure.
    void advance(uint32_t seconds) { script_.steps.push_back({0, "", seconds}); }

    int32_t env(uint32_t timeout = 0) {
        int32_t e = make(DBPROC_ENV_CREATE, __env_create_msg{timeout});
        call(DBPROC_ENV_OPEN, __env_open_msg{e, text(kHarnessHome), kEnvFlags, 0});
        return e;
    }
    // Returns the database's reference. Settings go between create and open, and a zero setting
    // adds no step at all.
    int32_t db(int32_t env, const char *name, const char *subdb, int type, uint32_t set_flags = 0,
               uint32_t re_len = 0) {
        int32_t d = make(DBPROC_DB_CREATE, __db_create_msg{0, env});
        if (set_flags != 0) call(DBPROC_DB_FLAGS, __db_flags_msg{d, set_flags});
        if (re_len != 0) call(DBPROC_DB_RE_LEN, __db_re_len_msg{d, re_len});
        call(DBPROC_DB_OPEN, __db_open_msg{d, text(name), text(subdb), type, VDB_CREATE, 0});
        return d;
    }
    // A txn of 0 puts the record outside any transaction. Lengths come from the strings' sizes, so
    // keys with zero bytes in them, such as recno(0), pass whole.
    void put(int32_t db, int32_t txn, const std::string &k, const std::string &d,
             uint32_t flags = 0) {
        __db_put_msg m;
        memset(&m, 0, sizeof(m));
        m.db_id = db;
        m.txn_id = txn;
        m.key_bytes = {static_cast<u_int>(k.size()), const_cast<char *>(k.data())};
        m.data_bytes = {static_cast<u_int>(d.size()), const_cast<char *>(d.data())};
        m.flags = flags;
        call(DBPROC_DB_PUT, m);
    }
    void cursor_get(int32_t c, const std::string &k, const std::string &d, uint32_t flags,
                    uint32_t data_flags = 0, uint32_t plen = 0, uint32_t poff = 0) {
        __dbc_get_msg m;
        memset(&m, 0, sizeof(m));
        m.cursor_id = c;
        m.key_bytes = {static_cast<u_int>(k.size()), const_cast<char *>(k.data())};
        m.data_bytes = {static_cast<u_int>(d.size()), const_cast<char *>(d.data())};
        m.data_flags = data_flags;
        m.data_plen = plen;
        m.data_poff = poff;
        m.flags = flags;
        call(DBPROC_DBC_GET, m);
    }
    void cursor_put(int32_t c, const std::string &k, const std::string &d, uint32_t flags) {
        __dbc_put_msg m;
        memset(&m, 0, sizeof(m));
        m.cursor_id = c;
        m.key_bytes = {static_cast<u_int>(k.size()), const_cast<char *>(k.data())};
        m.data_bytes = {static_cast<u_int>(d.size()), const_cast<char *>(d.data())};
        m.flags = flags;
        call(DBPROC_DBC_PUT, m);
    }

  private:
    session_script script_;
    uint32_t made_ = 0;
};

// The home "nowhere" is not the one harness_init registers, so the first open exercises a refusal,
// and the second tries the same handle again with the real home.
session_script environments() {
    builder b("env");
    int32_t e = b.make(DBPROC_ENV_CREATE, __env_create_msg{0});
    b.call(DBPROC_ENV_CACHESIZE, __env_cachesize_msg{e, 0, 1 << 20, 1});
    b.call(DBPROC_ENV_FLAGS, __env_flags_msg{e, VDB_TXN_NOSYNC, 1});
    b.call(DBPROC_ENV_OPEN, __env_open_msg{e, text("nowhere"), kEnvFlags, 0});
    b.call(DBPROC_ENV_OPEN, __env_open_msg{e, text(kHarnessHome), kEnvFlags, 0});
    b.call(DBPROC_ENV_CLOSE, __env_close_msg{e, 0});
    // 1200 is exactly the maxtimeout that harness_init sets. This handle is reference 1 although
    // the first environment is already closed.
    int32_t r = b.make(DBPROC_ENV_CREATE, __env_create_msg{1200});
    b.call(DBPROC_ENV_REMOVE, __env_remove_msg{r, text(kHarnessHome), VDB_FORCE});
    return b.done();
}

// Two children run in turn inside t: one commits into it, the other aborts, and t then commits
// with the first child's record.
session_script transactions() {
    builder b("txn");
    int32_t e = b.env();
    int32_t d = b.db(e, "txn.db", "", VDB_BTREE);
    int32_t t = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, 0, 0});
    int32_t child = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, t, 0});
    b.put(d, child, "child", "committed into its parent");
    b.call(DBPROC_TXN_COMMIT, __txn_commit_msg{child, 0});
    int32_t undone = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, t, VDB_TXN_NOWAIT});
    b.put(d, undone, "aborted", "never seen");
    b.call(DBPROC_TXN_ABORT, __txn_abort_msg{undone});
    b.put(d, t, "parent", "synced");
    b.call(DBPROC_TXN_COMMIT, __txn_commit_msg{t, VDB_TXN_SYNC});
    // This transaction has no commit or abort step, so closing the environment has to deal with a
    // live one.
    int32_t left = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, 0, 0});
    b.put(d, left, "left", "aborted with its environment");
    b.call(DBPROC_ENV_CLOSE, __env_close_msg{e, 0});
    return b.done();
}

session_script setup() {
    builder b("db");
    int32_t e = b.env();
    int32_t d = b.make(DBPROC_DB_CREATE, __db_create_msg{0, e});
    b.call(DBPROC_DB_BT_MAXKEY, __db_bt_maxkey_msg{d, 10});
    b.call(DBPROC_DB_BT_MINKEY, __db_bt_minkey_msg{d, 2});
    b.call(DBPROC_DB_FLAGS, __db_flags_msg{d, VDB_DUP});
    b.call(DBPROC_DB_LORDER, __db_lorder_msg{d, 1234});
    b.call(DBPROC_DB_PAGESIZE, __db_pagesize_msg{d, 4096});
    b.call(DBPROC_DB_OPEN,
           __db_open_msg{d, text("setup.db"), text("one"), VDB_BTREE, VDB_CREATE, 0});
    b.call(DBPROC_DB_SWAPPED, __db_swapped_msg{d});
    b.call(DBPROC_DB_STAT, __db_stat_msg{d, 0});
    b.call(DBPROC_DB_SYNC, __db_sync_msg{d, 0});
    b.call(DBPROC_DB_CLOSE, __db_close_msg{d, 0});
    int32_t h = b.make(DBPROC_DB_CREATE, __db_create_msg{0, e});
    b.call(DBPROC_DB_H_FFACTOR, __db_h_ffactor_msg{h, 8});
    b.call(DBPROC_DB_H_NELEM, __db_h_nelem_msg{h, 100});
    b.call(DBPROC_DB_OPEN, __db_open_msg{h, text("hash.db"), text(""), VDB_HASH, VDB_CREATE, 0});
    b.call(DBPROC_DB_CLOSE, __db_close_msg{h, 0});
    int32_t q = b.make(DBPROC_DB_CREATE, __db_create_msg{0, e});
    b.call(DBPROC_DB_EXTENTSIZE, __db_extentsize_msg{q, 16});
    b.call(DBPROC_DB_RE_LEN, __db_re_len_msg{q, 8});
    b.call(DBPROC_DB_RE_PAD, __db_re_pad_msg{q, ' '});
    b.call(DBPROC_DB_OPEN, __db_open_msg{q, text("queue.db"), text(""), VDB_QUEUE, VDB_CREATE, 0});
    b.call(DBPROC_DB_STAT, __db_stat_msg{q, 0});
    b.call(DBPROC_DB_CLOSE, __db_close_msg{q, 0});
    int32_t r = b.make(DBPROC_DB_CREATE, __db_create_msg{0, e});
    b.call(DBPROC_DB_RE_DELIM, __db_re_delim_msg{r, '\n'});
    // Opens the file that q created, with no type given and without VDB_CREATE, so it depends on
    // the queue steps above having run.
    b.call(DBPROC_DB_OPEN,
           __db_open_msg{r, text("queue.db"), text(""), VDB_UNKNOWN, VDB_TRUNCATE, 0});
    b.call(DBPROC_DB_CLOSE, __db_close_msg{r, 0});
    int32_t n = b.make(DBPROC_DB_CREATE, __db_create_msg{0, e});
    // The rename needs the "one" made inside setup.db above, and the removal needs the "two" that
    // the rename leaves. Both use fresh handles that are never opened.
    b.call(DBPROC_DB_RENAME, __db_rename_msg{n, text("setup.db"), text("one"), text("two"), 0});
    int32_t x = b.make(DBPROC_DB_CREATE, __db_create_msg{0, e});
    b.call(DBPROC_DB_REMOVE, __db_remove_msg{x, text("setup.db"), text("two"), 0});
    b.call(DBPROC_ENV_CLOSE, __env_close_msg{e, 0});
    return b.done();
}

session_script records() {
    builder b("records");
    int32_t e = b.env();
    int32_t d = b.db(e, "records.db", "", VDB_BTREE);
    int32_t t = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, 0, 0});
    b.put(d, t, "alpha", "one");
    b.put(d, t, "beta", "two");
    b.put(d, 0, "gamma", "three", VDB_NOOVERWRITE);
    // A named string, because the three records below keep pointers to its bytes until they are
    // encoded.
    std::string key = "alpha";
    __db_get_msg get;
    memset(&get, 0, sizeof(get));
    get.db_id = d;
    get.txn_id = t;
    get.key_bytes = {static_cast<u_int>(key.size()), key.data()};
    b.call(DBPROC_DB_GET, get);
    // The same record again, now asking for 2 bytes from offset 1: of "one" that is "ne".
    get.data_flags = DATUM_PARTIAL;
    get.data_plen = 2;
    get.data_poff = 1;
    b.call(DBPROC_DB_GET, get);
    __db_key_range_msg range;
    memset(&range, 0, sizeof(range));
    range.db_id = d;
    range.txn_id = t;
    range.key_bytes = {static_cast<u_int>(key.size()), key.data()};
    b.call(DBPROC_DB_KEY_RANGE, range);
    __db_del_msg del;
    memset(&del, 0, sizeof(del));
    del.db_id = d;
    del.txn_id = t;
    del.key_bytes = {static_cast<u_int>(key.size()), key.data()};
    // Deletion comes after the reads and the range query, which need "alpha" present.
    b.call(DBPROC_DB_DEL, del);
    b.call(DBPROC_TXN_COMMIT, __txn_commit_msg{t, 0});
    int32_t rn = b.db(e, "recno.db", "", VDB_RECNO);
    // With VDB_APPEND the library picks the record number, so the key is a placeholder. The next
    // put names record 3 outright, past the one appended.
    b.put(rn, 0, recno(0), "appended", VDB_APPEND);
    b.put(rn, 0, recno(3), "past the end");
    b.call(DBPROC_DB_CLOSE, __db_close_msg{rn, 0});
    b.call(DBPROC_ENV_CLOSE, __env_close_msg{e, 0});
    return b.done();
}

// color and size act as indexes whose data are keys of primary. Red holds k1 and k2, big holds k2
// and k3, so the join can match only k2.
session_script cursors() {
    builder b("cursors");
    int32_t e = b.env();
    int32_t primary = b.db(e, "primary.db", "", VDB_BTREE);
    int32_t color = b.db(e, "color.db", "", VDB_BTREE, VDB_DUPSORT);
    int32_t size = b.db(e, "size.db", "", VDB_BTREE, VDB_DUPSORT);
    for (const char *k : {"k1", "k2", "k3"}) b.put(primary, 0, k, std::string("d") + k);
    b.put(color, 0, "red", "k1");
    b.put(color, 0, "red", "k2");
    b.put(size, 0, "big", "k2");
    b.put(size, 0, "big", "k3");
    int32_t t = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, 0, 0});
    int32_t c = b.make(DBPROC_DB_CURSOR, __db_cursor_msg{primary, t, VDB_WRITECURSOR});
    // k0 sorts ahead of k1, so VDB_FIRST lands on it and VDB_NEXT on k1, where one byte at offset
    // 1 of "dk1" is "k".
    b.cursor_put(c, "k0", "d0", VDB_KEYFIRST);
    b.cursor_get(c, "", "", VDB_FIRST);
    b.cursor_get(c, "", "", VDB_NEXT, DATUM_PARTIAL, 1, 1);
    b.call(DBPROC_DBC_COUNT, __dbc_count_msg{c, 0});
    int32_t dup = b.make(DBPROC_DBC_DUP, __dbc_dup_msg{c, VDB_POSITION});
    // The duplicate stands on k1, where c was left, so this replaces k1's data and the next step
    // deletes it. The join below is unaffected, since its match is k2.
    b.cursor_put(dup, "", "d0 again", VDB_CURRENT);
    b.call(DBPROC_DBC_DEL, __dbc_del_msg{dup, 0});
    b.call(DBPROC_DBC_CLOSE, __dbc_close_msg{dup});
    b.call(DBPROC_DBC_CLOSE, __dbc_close_msg{c});
    b.call(DBPROC_TXN_COMMIT, __txn_commit_msg{t, 0});
    int32_t by_color = b.make(DBPROC_DB_CURSOR, __db_cursor_msg{color, 0, 0});
    int32_t by_size = b.make(DBPROC_DB_CURSOR, __db_cursor_msg{size, 0, 0});
    // Both cursors must stand on their key before the join, which takes its candidates from their
    // positions.
    b.cursor_get(by_color, "red", "", VDB_SET);
    b.cursor_get(by_size, "big", "", VDB_SET);
    // The list is built back to front so that first can point at second. Each entry holds a
    // reference as four host-order bytes, the second form that refs_resolve recognises.
    join_id_node second = {{4, reinterpret_cast<char *>(&by_size)}, nullptr};
    join_id_node first = {{4, reinterpret_cast<char *>(&by_color)}, &second};
    int32_t j = b.make(DBPROC_DB_JOIN, __db_join_msg{primary, &first, 0});
    b.cursor_get(j, "", "", 0);
    // The first get used up the only match, so this one meets the end of the join.
    b.cursor_get(j, "", "", VDB_JOIN_ITEM);
    b.call(DBPROC_DBC_CLOSE, __dbc_close_msg{j});
    b.call(DBPROC_DBC_CLOSE, __dbc_close_msg{by_color});
    b.call(DBPROC_ENV_CLOSE, __env_close_msg{e, 0});
    return b.done();
}

// Handles left for the sweep: a cursor and a nest of transactions time out,
// a join cursor gives back its members, and the environment idles out.
session_script timeouts() {
    builder b("timeouts");
    int32_t e = b.env(10);
    int32_t d = b.db(e, "timeouts.db", "", VDB_BTREE, VDB_DUPSORT);
    b.put(d, 0, "a", "1");
    b.put(d, 0, "a", "2");
    int32_t t = b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, 0, 0});
    int32_t c = b.make(DBPROC_DB_CURSOR, __db_cursor_msg{d, t, 0});
    b.cursor_get(c, "a", "", VDB_SET);
    // The result is unused, but it must be make and not call: this transaction is handle 4, and m
    // below has to come out as 5.
    b.make(DBPROC_TXN_BEGIN, __txn_begin_msg{e, t, 0});
    int32_t m = b.make(DBPROC_DB_CURSOR, __db_cursor_msg{d, 0, 0});
    b.cursor_get(m, "a", "", VDB_SET);
    join_id_node only = {{4, reinterpret_cast<char *>(&m)}, nullptr};
    b.make(DBPROC_DB_JOIN, __db_join_msg{d, &only, VDB_JOIN_NOSORT});
    // One second past the environment's timeout of 10. Moving the clock sweeps nothing by itself;
    // the sweep comes at the end of the next call, here the sync.
    b.advance(11);
    b.call(DBPROC_DB_SYNC, __db_sync_msg{d, 0});
    b.advance(3601);
    // 3601 passes the idletimeout of 3600. This call needs no older handle and serves to bring on
    // the sweep; nothing refers to the new environment, so call is enough.
    b.call(DBPROC_ENV_CREATE, __env_create_msg{0});
    return b.done();
}

}  // namespace

// Each script numbers its handles from zero, so harness_reset must run between two of them, or
// references would resolve to the earlier session's handles.
std::vector<session_script> call_sessions() {
    return {environments(), transactions(), setup(), records(), cursors(), timeouts()};
}

// Each step becomes an operation byte, a 16-bit word with its low byte first, and the argument
// bytes. The word is the argument length or, for a clock move, the seconds: 3601 gives 63, 0x11,
// 0x0e. Both must stay below 65536, as higher bits are dropped. References are written unresolved.
std::string session_fuzz_input(const session_script &script) {
    std::string out;
    for (const session_step &s : script.steps) {
        uint32_t word = s.proc == 0 ? s.advance : static_cast<uint32_t>(s.args.size());
        out.push_back(static_cast<char>(s.proc == 0 ? 63 : s.proc));
        out.push_back(static_cast<char>(word & 0xff));
        out.push_back(static_cast<char>((word >> 8) & 0xff));
        out += s.args;
    }
    return out;
}

}  // namespace vdb_test
