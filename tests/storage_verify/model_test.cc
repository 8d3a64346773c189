// The model test: long random runs of database, cursor and transaction calls
// against each access method, side by side with a std::map model that says
// what every call must answer. Nested transactions are a stack of model
// snapshots; a second client on the same home probes the locks the open
// transaction must (and must not) hold, puts new keys with VDB_NOOVERWRITE
// and truncates the database; other cursors delete and insert around a
// cursor, whose place must follow; the calls that count (record numbers,
// duplicate counts, key range) must answer the model's order exactly, also
// beside another client's uncommitted writes; the environment is closed and
// reopened during and after a run and the whole contents compared. A run
// stops at its first disagreement and prints the seed and the last calls, so
// that
//   VDB_MODEL_SEED=S VDB_MODEL_STEPS=N storage_verify_tests --gtest_filter=...
// replays it (VDB_MODEL_SEED=0 picks a seed from the clock; VDB_MODEL_SEEDS=N
// runs N seeds from there on, for a long run).
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "verify_support.h"

namespace {

using verify::bytes_of;
using verify::datum_of;
using verify::datum_out;
using verify::hex;
using verify::recno_key;
using verify::recno_of;
using verify::status_name;

struct Config {
    const char *name;
    int type;
    uint32_t flags;
    uint32_t re_len;
};

const Config kConfigs[] = {
    {"btree", VDB_BTREE, 0, 0},
    {"hash", VDB_HASH, 0, 0},
    {"recno", VDB_RECNO, 0, 0},
    {"queue", VDB_QUEUE, 0, 16},
    {"btree_dup", VDB_BTREE, VDB_DUP, 0},
    {"hash_dup", VDB_HASH, VDB_DUP, 0},
    {"btree_dupsort", VDB_BTREE, VDB_DUPSORT, 0},
    {"btree_recnum", VDB_BTREE, VDB_RECNUM, 0},
    {"recno_renumber", VDB_RECNO, VDB_RENUMBER, 0},
};

void PrintTo(const Config &c, std::ostream *os) {
    *os << c.name;
}

const char kPad = 0x20;

// Record-number keys order by number, others bytewise (std::string compares
// as unsigned bytes, the shorter first on a tie, which is the library's rule).
struct KeyLess {
    bool numeric;
    bool operator()(const std::string &a, const std::string &b) const {
        return numeric ? recno_of(a) < recno_of(b) : a < b;
    }
};

using Dups = std::vector<std::string>;
using Table = std::map<std::string, Dups, KeyLess>;

// What the database holds. high is the highest record number ever given out
// (recno and queue): numbers up to it that hold nothing are holes.
struct State {
    explicit State(bool numeric) : table(KeyLess{numeric}) {}
    Table table;
    uint32_t high = 0;
};

// What a call must answer. alt is a second acceptable status (where the
// library may answer either of two codes and both leave the model as is).
struct Want {
    int status = 0;
    std::string data;
    bool check_data = false;
    std::string key;
    bool check_key = false;
    int alt = 1 << 30;
};

struct Got {
    int status = 0;
    std::string key;
    std::string data;
};

Want want_status(int status, int alt = 1 << 30) {
    Want w;
    w.status = status;
    w.alt = alt;
    return w;
}

Want want_data(const std::string &data) {
    Want w;
    w.data = data;
    w.check_data = true;
    return w;
}

Want want_pair(const std::string &key, const std::string &data) {
    Want w = want_data(data);
    w.key = key;
    w.check_key = true;
    return w;
}

// Where the model cursor stands. A deleted position remembers the key and
// duplicate index it had, so the next move goes on from there. Unknown means
// the library may stand in more than one place; only absolute moves follow.
// Gone: another call deleted the key under the cursor; moves go on from it.
struct Position {
    enum Kind { kUnset, kOn, kDeleted, kUnknown, kGone } kind = kUnset;
    std::string key;
    size_t idx = 0;
};

// Reads a returned datum and releases it when the library allocated it.
std::string take(db_datum &d, const void *own) {
    std::string s = bytes_of(d);
    if ((d.flags & DATUM_LIB_ALLOC) != 0 && d.data != own && d.data != nullptr) {
        __os_free(d.data, 0);
        d.data = nullptr;
    }
    return s;
}

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return strtoull(text, nullptr, 10);
}

// A lock the open transaction holds on a key, as far as the model can tell.
// Locks are held to the end of the transaction that took them: a child's
// merge into its parent at commit and go at abort, except where the parent
// held the key already (a lock a child strengthened may stay strong).
// Unsure: a call that may or may not have locked the key (a miss, a
// refusal, a key range); the ordering lets a stronger lock win.
enum Lock { kFree, kShared, kUnsure, kExclusive };

class ModelRun {
  public:
    ModelRun(const Config &cfg, uint64_t seed, int steps, const std::string &home)
        : cfg_(cfg),
          seed_(seed),
          steps_(steps),
          home_(home),
          rng_(seed ^ std::hash<std::string>()(cfg.name)),
          cur_(numeric()) {}
    ~ModelRun() {
        if (env2_ != nullptr) vdb_env_close(env2_, 0);
        if (env_ != nullptr) vdb_env_close(env_, 0);
    }

    void run();

  private:
    bool numeric() const { return cfg_.type == VDB_RECNO || cfg_.type == VDB_QUEUE; }
    bool is_queue() const { return cfg_.type == VDB_QUEUE; }
    bool is_hash() const { return cfg_.type == VDB_HASH; }
    bool renumber() const { return (cfg_.flags & VDB_RENUMBER) != 0; }
    bool dupsort() const { return (cfg_.flags & VDB_DUPSORT) != 0; }
    bool dups() const { return (cfg_.flags & (VDB_DUP | VDB_DUPSORT)) != 0; }
    bool recnum() const { return (cfg_.flags & VDB_RECNUM) != 0; }
    // Where a user key is the engine's lock key, so the model can say which
    // calls of another client must conflict.
    bool lock_model() const {
        return (cfg_.type == VDB_BTREE || cfg_.type == VDB_HASH) && !dups() && !recnum();
    }
    void lock(const std::string &k, Lock l) {
        if (txns_.empty() || !lock_model()) return;
        Lock &held = locks_[k];
        held = std::max(held, l);
    }
    void lock_read(const std::string &k, int status, bool rmw) {
        lock(k, status == 0 ? (rmw ? kExclusive : kShared) : kUnsure);
    }
    void lock_write(const std::string &k, int status) {
        lock(k, status == 0 ? kExclusive : kUnsure);
    }
    void locks_release() {
        locks_.clear();
        saved_locks_.clear();
        all_unsure_ = false;
    }
    // An abort back to the locks held at a child's begin.
    void locks_rollback(const std::map<std::string, Lock> &before) {
        std::map<std::string, Lock> kept;
        for (const auto &held : before) {
            auto now = locks_.find(held.first);
            kept[held.first] =
                now != locks_.end() && now->second > held.second && held.second != kUnsure
                    ? kUnsure
                    : held.second;
        }
        locks_.swap(kept);
    }
    // The key at record number n (1-based) of a numbered btree; none past the end.
    std::string nth_key(uint32_t n) const {
        if (n == 0 || n > count()) return std::string();
        auto it = cur_.table.begin();
        std::advance(it, n - 1);
        return it->first;
    }
    uint32_t rank_of(const std::string &k) const {
        return static_cast<uint32_t>(std::distance(cur_.table.begin(), cur_.table.find(k)) + 1);
    }
    vdb_txn *txn() const { return txns_.empty() ? nullptr : txns_.back(); }

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    bool chance(unsigned percent) { return pick(100) < percent; }

    // Setup and whole-contents checks.
    bool open_all(bool fresh);
    void close_all();
    bool check_contents(const char *when);
    bool check_stat();
    std::vector<std::pair<std::string, std::string>> model_items() const;

    // One random call of each family.
    void step();
    void op_put();
    void op_get();
    void op_del();
    void op_partial();
    void op_key_range();
    bool key_range_check(const std::string &k);
    void op_counted();
    bool check_counted(const std::map<std::string, std::string> &avoid);
    void op_txn();
    void op_busy_parent();
    void op_other_client();
    void op_other_new_key();
    void op_truncate();
    void cursor_episode();
    bool cursor_step(vdb_cursor *c, Position &pos);
    bool cursor_move(vdb_cursor *c, Position &pos);
    bool cursor_write(vdb_cursor *c, Position &pos);
    bool cursor_extra(vdb_cursor *c, Position &pos);
    bool check_current(vdb_cursor *c, const Position &pos, const std::string &after);
    bool cursor_interfere(vdb_cursor *c, Position &pos);
    bool cursor_interfere_renumber(Position &pos);
    bool cursor_interfere_dups(vdb_cursor *c, Position &pos);
    void end_txns(size_t depth, bool commit);
    void reopen();

    // Keys and data.
    std::string random_bytes(size_t min, size_t max);
    std::string existing_key();
    std::string any_key();
    std::string new_data() { return random_bytes(0, is_queue() ? 20 : 12); }
    std::string stored(const std::string &data) const;
    uint32_t count() const { return static_cast<uint32_t>(cur_.table.size()); }

    // Model helpers.
    bool has_key(const std::string &k) const { return cur_.table.count(k) != 0; }
    bool is_hole(const std::string &k) const;
    void model_insert(const std::string &k, const std::string &d, bool front);
    void model_erase_key(const std::string &k);
    void model_insert_record(uint32_t at, const std::string &d);
    Want get_want(const std::string &k) const;

    // Comparison and reporting.
    bool expect(const std::string &op, const Want &want, const Got &got);
    void fail(const std::string &op, const std::string &why);
    void note(const std::string &op);

    const Config &cfg_;
    uint64_t seed_;
    int steps_;
    std::string home_;
    std::mt19937_64 rng_;
    int step_no_ = 0;
    bool failed_ = false;
    std::deque<std::string> trail_;

    vdb_env *env_ = nullptr;
    vdb_db *db_ = nullptr;
    std::vector<vdb_txn *> txns_;
    // A cursor left open in a transaction, to be found closed when it ends.
    vdb_cursor *parked_ = nullptr;
    size_t parked_depth_ = 0;

    State cur_;
    std::vector<State> saved_;  // one per open transaction: the state at its begin

    // A second client on the same home, and the locks the open transaction
    // holds as far as the model can tell.
    vdb_env *env2_ = nullptr;
    vdb_db *db2_ = nullptr;
    std::map<std::string, Lock> locks_;
    std::vector<std::map<std::string, Lock>> saved_locks_;  // at each begin
    bool all_unsure_ = false;
};

// ---- reporting -------------------------------------------------------------

void ModelRun::note(const std::string &op) {
    trail_.push_back("step " + std::to_string(step_no_) + ": " + op);
    if (trail_.size() > 25) trail_.pop_front();
}

void ModelRun::fail(const std::string &op, const std::string &why) {
    failed_ = true;
    std::ostringstream out;
    out << cfg_.name << " diverged at step " << step_no_ << " (replay: VDB_MODEL_SEED=" << seed_
        << " VDB_MODEL_STEPS=" << steps_ << ")\n"
        << "call: " << op << "\n"
        << why << "\nlast calls:\n";
    for (const std::string &t : trail_) out << "  " << t << "\n";
    ADD_FAILURE() << out.str();
}

bool ModelRun::expect(const std::string &op, const Want &want, const Got &got) {
    note(op + " -> " + status_name(got.status));
    std::ostringstream why;
    if (got.status != want.status && got.status != want.alt) {
        why << "expected status " << status_name(want.status);
        if (want.alt != (1 << 30)) why << " or " << status_name(want.alt);
        why << ", got " << status_name(got.status);
    } else if (got.status == 0 && want.check_key && got.key != want.key) {
        why << "expected key " << hex(want.key) << ", got " << hex(got.key);
    } else if (got.status == 0 && want.check_data && got.data != want.data) {
        why << "expected data " << hex(want.data) << ", got " << hex(got.data);
    } else {
        return true;
    }
    fail(op, why.str());
    return false;
}

// ---- keys, data and the model --------------------------------------------

std::string ModelRun::random_bytes(size_t min, size_t max) {
    // Bytes on both sides of 0x80 and the zero byte: an ordering that treats
    // bytes as signed, or a length taken from strlen, shows up at once.
    static const char alphabet[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
    size_t len = min + pick(static_cast<unsigned>(max - min + 1));
    std::string s;
    for (size_t i = 0; i < len; ++i) s += alphabet[pick(sizeof(alphabet))];
    return s;
}

std::string ModelRun::existing_key() {
    auto it = cur_.table.begin();
    std::advance(it, pick(count()));
    return it->first;
}

std::string ModelRun::any_key() {
    if (!cur_.table.empty() && chance(60)) return existing_key();
    if (!numeric()) return random_bytes(1, 3);
    uint32_t limit = renumber() ? count() + 1 : cur_.high + 3;
    return recno_key(1 + pick(limit));
}

std::string ModelRun::stored(const std::string &data) const {
    if (!is_queue() || data.size() >= cfg_.re_len) return data;
    return data + std::string(cfg_.re_len - data.size(), kPad);
}

bool ModelRun::is_hole(const std::string &k) const {
    return numeric() && !renumber() && recno_of(k) >= 1 && recno_of(k) <= cur_.high && !has_key(k);
}

void ModelRun::model_insert(const std::string &k, const std::string &d, bool front) {
    Dups &list = cur_.table[k];
    if (!dups()) {
        list.assign(1, stored(d));
    } else if (dupsort()) {
        auto at = std::lower_bound(list.begin(), list.end(), d);
        if (at == list.end() || *at != d) list.insert(at, d);
    } else {
        list.insert(front ? list.begin() : list.end(), d);
    }
    if (numeric()) cur_.high = std::max(cur_.high, recno_of(k));
}

void ModelRun::model_erase_key(const std::string &k) {
    cur_.table.erase(k);
    if (!renumber()) return;
    // Later records close up: rebuild the numbering from the survivors.
    Table shifted(KeyLess{true});
    uint32_t n = 0;
    for (auto &entry : cur_.table) shifted[recno_key(++n)] = entry.second;
    cur_.table.swap(shifted);
    cur_.high = n;
}

void ModelRun::model_insert_record(uint32_t at, const std::string &d) {
    Table shifted(KeyLess{true});
    uint32_t n = 0;
    for (auto &entry : cur_.table) {
        if (++n == at) ++n;
        shifted[recno_key(n)] = entry.second;
    }
    shifted[recno_key(at)] = Dups(1, d);
    cur_.table.swap(shifted);
    cur_.high = count();
}

Want ModelRun::get_want(const std::string &k) const {
    auto it = cur_.table.find(k);
    if (it != cur_.table.end()) return want_data(it->second.front());
    if (is_hole(k)) return want_status(VDB_KEYEMPTY);
    return want_status(VDB_NOTFOUND);
}

std::vector<std::pair<std::string, std::string>> ModelRun::model_items() const {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto &entry : cur_.table)
        for (const std::string &d : entry.second) items.emplace_back(entry.first, d);
    return items;
}

// ---- environment and whole-contents checks --------------------------------

bool ModelRun::open_all(bool fresh) {
    vdb_env *env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret == 0) ret = vdb_env_set_flags(env, VDB_TXN_NOSYNC, 1);
    if (ret == 0) ret = vdb_env_open(env, home_.c_str(), verify::kTxnEnvFlags, 0);
    if (ret != 0) {
        if (env != nullptr) vdb_env_close(env, 0);
        fail("env open", "status " + status_name(ret));
        return false;
    }
    env_ = env;
    // A reopen sometimes names no type and no flags: the stored ones must hold.
    bool bare = !fresh && chance(50);
    vdb_db *db = nullptr;
    ret = db_create(&db, env_, 0);
    if (ret == 0 && !bare && cfg_.flags != 0) ret = vdb_db_set_flags(db, cfg_.flags);
    if (ret == 0 && !bare && cfg_.re_len != 0) ret = vdb_db_set_re_len(db, cfg_.re_len);
    if (ret == 0)
        ret = vdb_db_open(db, "model.db", nullptr, bare ? VDB_UNKNOWN : cfg_.type, VDB_CREATE, 0);
    if (ret != 0) {
        if (db != nullptr) vdb_db_close(db, 0);
        fail(bare ? "db open (unknown type)" : "db open", "status " + status_name(ret));
        return false;
    }
    db_ = db;
    if (lock_model() || dups() || recnum()) {
        ret = verify::env_open(home_, verify::kTxnEnvFlags, &env2_);
        if (ret == 0) ret = verify::db_open(env2_, "model.db", VDB_UNKNOWN, 0, 0, 0, &db2_);
        if (ret != 0) {
            fail("second client's open", "status " + status_name(ret));
            return false;
        }
    }
    if (vdb_db_type(db_) != cfg_.type || vdb_db_flags(db_) != cfg_.flags) {
        fail("db open", "type/flags read back as " + std::to_string(vdb_db_type(db_)) + "/" +
                            std::to_string(vdb_db_flags(db_)) + ", stored " +
                            std::to_string(cfg_.type) + "/" + std::to_string(cfg_.flags));
        return false;
    }
    return true;
}

void ModelRun::close_all() {
    // Closing the environment alone must close the database too.
    if (chance(50)) {
        vdb_db_close(db_, 0);
    }
    if (env2_ != nullptr) vdb_env_close(env2_, 0);
    env2_ = nullptr;
    db2_ = nullptr;
    int ret = vdb_env_close(env_, 0);
    env_ = nullptr;
    db_ = nullptr;
    txns_.clear();
    locks_release();
    parked_ = nullptr;
    if (ret != 0) fail("env close", "status " + status_name(ret));
}

bool ModelRun::check_contents(const char *when) {
    std::vector<std::pair<std::string, std::string>> want = model_items();
    std::vector<std::pair<std::string, std::string>> walks[2];
    int passes = is_hash() ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        vdb_cursor *c = nullptr;
        int ret = vdb_db_cursor(db_, txn(), &c, 0);
        if (ret != 0) {
            fail(std::string("cursor for walk ") + when, "status " + status_name(ret));
            return false;
        }
        uint32_t op = VDB_FIRST;
        for (;;) {
            db_datum k = datum_out(), d = datum_out();
            ret = vdb_cursor_get(c, &k, &d, op);
            if (ret != 0) break;
            walks[pass].emplace_back(bytes_of(k), bytes_of(d));
            lock(walks[pass].back().first, kShared);
            op = VDB_NEXT;
        }
        vdb_cursor_close(c);
        if (ret != VDB_NOTFOUND) {
            fail(std::string("walk ") + when, "walk ended with " + status_name(ret));
            return false;
        }
    }
    // Hash order is the library's, but it may not change while nothing is written.
    if (is_hash() && walks[0] != walks[1]) {
        fail(std::string("walk ") + when, "two walks without writes between gave different orders");
        return false;
    }
    std::vector<std::pair<std::string, std::string>> got = walks[0];
    if (is_hash()) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
    }
    if (got != want) {
        std::ostringstream why;
        why << "contents differ: " << want.size() << " items expected, " << got.size() << " found";
        for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
            std::string g = i < got.size() ? hex(got[i].first) + "=" + hex(got[i].second) : "-";
            std::string w = i < want.size() ? hex(want[i].first) + "=" + hex(want[i].second) : "-";
            if (g != w) {
                why << "\nfirst difference at item " << i << ": expected " << w << ", got " << g;
                break;
            }
        }
        fail(std::string("walk ") + when, why.str());
        return false;
    }
    // Statistics read committed data only, so they match the model only
    // between transactions.
    return txns_.empty() ? check_stat() : true;
}

bool ModelRun::check_stat() {
    // Every flag answers the counts kept with the writes.
    static const uint32_t kStatFlags[] = {0, VDB_CACHED_COUNTS, VDB_RECORDCOUNT};
    uint32_t *words = nullptr;
    int ret = vdb_db_stat(db_, &words, nullptr, kStatFlags[pick(3)]);
    if (ret != 0) {
        fail("stat", "status " + status_name(ret));
        return false;
    }
    // nkeys and ndata sit at 1, 2 for btree and recno, at 3, 4 for hash and queue.
    size_t at = (cfg_.type == VDB_BTREE || cfg_.type == VDB_RECNO) ? 1 : 3;
    uint32_t nkeys = words[at], ndata = words[at + 1];
    uint32_t re_len = is_queue() ? words[7] : 0, re_pad = is_queue() ? words[8] : 0;
    __os_free(words, 0);
    uint32_t want_ndata = static_cast<uint32_t>(model_items().size());
    if (nkeys != count() || ndata != want_ndata) {
        fail("stat", "expected nkeys/ndata " + std::to_string(count()) + "/" +
                         std::to_string(want_ndata) + ", got " + std::to_string(nkeys) + "/" +
                         std::to_string(ndata));
        return false;
    }
    if (is_queue() && (re_len != cfg_.re_len || re_pad != static_cast<uint32_t>(kPad))) {
        fail("stat", "queue re_len/re_pad read back as " + std::to_string(re_len) + "/" +
                         std::to_string(re_pad));
        return false;
    }
    note("stat ok");
    return true;
}

// ---- the run ----------------------------------------------------------------

void ModelRun::run() {
    if (!open_all(true)) return;
    for (step_no_ = 1; step_no_ <= steps_ && !failed_; ++step_no_) step();
    if (failed_) return;
    end_txns(0, true);
    if (failed_ || !check_contents("at the end")) return;
    close_all();
    if (failed_ || !open_all(false)) return;
    check_contents("after reopening");
}

void ModelRun::step() {
    unsigned roll = pick(100);
    if (roll < 22) return op_put();
    if (roll < 40) return op_get();
    if (roll < 50) return op_del();
    if (roll < 56) return op_partial();
    if (roll < 59) return op_key_range();
    if (roll < 70) return op_txn();
    if (roll < 72) return op_busy_parent();
    if (roll < 76) return op_other_client();
    if (roll < 90) return cursor_episode();
    if (roll < 93) {
        check_contents("mid-run");
        return;
    }
    if (roll < 94) return reopen();
    if (roll == 94 && chance(50)) return op_truncate();
    if (roll < 98) return op_counted();
    op_put();
}

void ModelRun::op_put() {
    static const uint32_t kFlags[] = {0, 0, 0, VDB_NOOVERWRITE, VDB_NODUPDATA, VDB_APPEND};
    uint32_t flags = kFlags[pick(6)];
    std::string k = any_key(), d = new_data();
    if (is_queue() && flags != VDB_APPEND && !cur_.table.empty()) k = existing_key();
    if (is_queue() && flags != VDB_APPEND && cur_.table.empty()) flags = VDB_APPEND;

    Want want;
    bool changes = false;
    // Renumbered records have no holes, so a put past the end has nowhere to go.
    bool beyond = renumber() && flags == 0 && chance(5);
    if (beyond) {
        k = recno_key(count() + 2);
        want = want_status(EINVAL);
    } else if (is_queue() && d.size() > cfg_.re_len) {
        // Too long and already there: either refusal is right.
        want = want_status(EINVAL, flags == VDB_NOOVERWRITE && has_key(k) ? VDB_KEYEXIST : 1 << 30);
    } else if (flags == VDB_APPEND) {
        if (!numeric()) {
            want = want_status(EINVAL);
        } else {
            k = recno_key((renumber() ? count() : cur_.high) + 1);
            want.key = k;
            want.check_key = true;
            changes = true;
        }
    } else if (flags == VDB_NODUPDATA) {
        if (!dupsort()) {
            want = want_status(EINVAL);
        } else {
            auto it = cur_.table.find(k);
            bool pair = it != cur_.table.end() &&
                        std::find(it->second.begin(), it->second.end(), d) != it->second.end();
            want = want_status(pair ? VDB_KEYEXIST : 0);
            changes = !pair;
        }
    } else if (flags == VDB_NOOVERWRITE && has_key(k)) {
        want = want_status(VDB_KEYEXIST);
    } else {
        changes = true;
    }

    // The appended record's number comes back in memory of the library's
    // choosing, or the caller's when DATUM_LIB_ALLOC is set.
    std::string kbuf = flags == VDB_APPEND ? std::string() : k;
    db_datum key = datum_of(kbuf), data = datum_of(d);
    if (flags == VDB_APPEND && chance(50)) key.flags = DATUM_LIB_ALLOC;
    const void *own = key.data;
    Got got;
    got.status = vdb_db_put(db_, txn(), &key, &data, flags);
    lock_write(k, got.status);
    if (flags == VDB_APPEND && got.status == 0) got.key = take(key, own);
    std::string op = "put key=" + hex(k) + " data=" + hex(d) + " flags=" + std::to_string(flags);
    if (!expect(op, want, got)) return;
    if (changes) model_insert(k, d, false);
}

void ModelRun::op_get() {
    std::string k = any_key();
    uint32_t flags = 0;
    unsigned roll = pick(10);
    if (roll < 2) flags = VDB_GET_BOTH;
    if (roll == 2 && is_queue()) flags = chance(50) ? VDB_CONSUME : VDB_CONSUME_WAIT;
    if (roll == 3 && txn() != nullptr) flags = VDB_RMW;
    if (roll == 4 && recnum()) flags = VDB_SET_RECNO;

    std::string d_in;
    Want want = get_want(k);
    if (flags == VDB_GET_BOTH) {
        auto it = cur_.table.find(k);
        bool hit = it != cur_.table.end() && chance(70);
        d_in = hit ? it->second[pick(static_cast<unsigned>(it->second.size()))] : new_data();
        if (is_queue() && !hit) d_in = stored(d_in);
        bool pair = it != cur_.table.end() &&
                    std::find(it->second.begin(), it->second.end(), d_in) != it->second.end();
        // A hole may answer either code: neither has a pair to return.
        want =
            pair ? want_data(d_in) : want_status(VDB_NOTFOUND, is_hole(k) ? VDB_KEYEMPTY : 1 << 30);
    } else if (flags == VDB_SET_RECNO) {
        // A numbered btree looks the key up by its rank and returns it.
        uint32_t n = 1 + pick(count() + 2);
        k = recno_key(n);
        std::string at = nth_key(n);
        want = at.empty() ? want_status(VDB_NOTFOUND) : want_pair(at, cur_.table.at(at).front());
    } else if (flags == VDB_CONSUME || flags == VDB_CONSUME_WAIT) {
        want = cur_.table.empty()
                   ? want_status(VDB_NOTFOUND)
                   : want_pair(cur_.table.begin()->first, cur_.table.begin()->second.front());
    }

    // Returned data in handle memory, library memory or the caller's buffer.
    db_datum key = datum_of(k), data = d_in.empty() ? datum_out() : datum_of(d_in);
    char buffer[32];
    size_t needed = 0;
    unsigned mode = flags == VDB_CONSUME || flags == VDB_CONSUME_WAIT ? pick(2) : pick(3);
    if (mode == 1) data.flags |= DATUM_LIB_ALLOC;
    if (mode == 2) {
        data.flags |= DATUM_USER_MEM;
        data.data = buffer;
        // A pair to match must fit whole; the returned item may not.
        data.buf_len = static_cast<uint32_t>(d_in.size()) +
                       pick(static_cast<unsigned>(sizeof(buffer) - d_in.size()));
        if (!d_in.empty()) memcpy(buffer, d_in.data(), std::min(d_in.size(), sizeof(buffer)));
        data.size = static_cast<uint32_t>(std::min<size_t>(d_in.size(), data.buf_len));
        if (want.status == 0 && want.data.size() > data.buf_len) {
            needed = want.data.size();
            want = want_status(ENOMEM);
        }
    }
    const void *own_key = key.data, *own_data = data.data;
    uint32_t key_size = key.size;
    Got got;
    got.status = vdb_db_get(db_, txn(), &key, &data, flags);
    lock_read(k, got.status, (flags & VDB_RMW) != 0);
    bool returns_key = flags == VDB_CONSUME || flags == VDB_CONSUME_WAIT || flags == VDB_SET_RECNO;
    std::string op = "get key=" + hex(k) + (d_in.empty() ? "" : " data=" + hex(d_in)) +
                     " flags=" + std::to_string(flags) + " mode=" + std::to_string(mode);
    if (got.status == 0) {
        got.data = take(data, own_data);
        got.key = returns_key ? take(key, own_key) : bytes_of(key);
    }
    if (!expect(op, want, got)) return;
    if (got.status == ENOMEM && data.size != needed) {
        fail(op, "a buffer too small must report the length needed " + std::to_string(needed) +
                     ", got " + std::to_string(data.size));
        return;
    }
    if (!returns_key && (key.data != own_key || key.size != key_size)) {
        fail(op, "get changed the key datum");
        return;
    }
    if (flags != VDB_SET_RECNO && returns_key && got.status == 0)
        cur_.table.erase(cur_.table.begin());
}

void ModelRun::op_del() {
    std::string k = any_key();
    Want want = want_status(0);
    if (!has_key(k)) want = want_status(VDB_NOTFOUND, is_hole(k) ? VDB_KEYEMPTY : 1 << 30);
    // A record number is 4 bytes holding 1 or more; anything else is refused.
    if (numeric() && chance(5)) {
        k = chance(50) ? recno_key(0) : std::string("\x01\x00\x00", 3);
        want = want_status(EINVAL);
    }
    db_datum key = datum_of(k);
    Got got;
    got.status = vdb_db_del(db_, txn(), &key, 0);
    lock_write(k, got.status);
    if (!expect("del key=" + hex(k), want, got)) return;
    if (got.status == 0) model_erase_key(k);
}

// Partial reads on every type; partial writes where an item may change length.
void ModelRun::op_partial() {
    bool write = chance(50) && (!is_queue() || !cur_.table.empty());
    std::string k = is_queue() && write ? existing_key() : any_key();
    uint32_t poff = pick(10), plen = pick(8);
    // From time to time an offset whose result could never be returned (past
    // re_len, or past the largest record): refused ahead of filling any memory.
    bool huge = write && chance(8);
    if (huge) poff = chance(50) ? 0xfffffff0u - pick(16) : (64u << 20) + 1 + pick(16);
    db_datum key = datum_of(k);
    std::string op = "partial ";
    std::string bytes;
    Want want;
    Got got;
    db_datum data = datum_out(DATUM_PARTIAL);
    data.poff = poff;
    data.plen = plen;
    auto it = cur_.table.find(k);
    std::string item = it == cur_.table.end() ? std::string() : it->second.front();
    if (!write) {
        want = get_want(k);
        if (want.status == 0)
            want.data = want.data.size() > poff ? want.data.substr(poff, plen) : "";
        got.status = vdb_db_get(db_, txn(), &key, &data, 0);
        lock_read(k, got.status, false);
        if (got.status == 0) got.data = bytes_of(data);
        op += "get";
    } else {
        bytes = random_bytes(0, 6);
        size_t base = std::max<size_t>(item.size(), poff);
        size_t length = base - (std::min<size_t>(base, size_t{poff} + plen) - poff) + bytes.size();
        // Which duplicate a partial write would change is unclear: refused.
        size_t limit = is_queue() ? cfg_.re_len : 64u << 20;
        if (dups() || length > limit) want = want_status(EINVAL);
        data.data = const_cast<char *>(bytes.data());
        data.size = static_cast<uint32_t>(bytes.size());
        got.status = vdb_db_put(db_, txn(), &key, &data, 0);
        lock_write(k, got.status);
        op += "put data=" + hex(bytes);
    }
    op += " key=" + hex(k) + " poff=" + std::to_string(poff) + " plen=" + std::to_string(plen);
    if (!expect(op, want, got) || !write || got.status != 0) return;
    if (item.size() < poff) item.resize(poff, '\0');
    item.replace(poff, std::min<size_t>(plen, item.size() - poff), bytes);
    model_insert(k, item, false);
}

void ModelRun::op_key_range() {
    key_range_check(any_key());
}

// A key range of k in the current view must give the model's exact fractions.
bool ModelRun::key_range_check(const std::string &k) {
    db_datum key = datum_of(k);
    vdb_key_range range = {-1, -1, -1};
    Got got;
    got.status = vdb_db_key_range(db_, txn(), &key, &range, 0);
    // Which records a key range reads under lock is the library's business.
    if (txn() != nullptr) all_unsure_ = true;
    std::string op = "key_range key=" + hex(k);
    if (!expect(op, want_status(cfg_.type == VDB_BTREE ? 0 : EINVAL), got)) return false;
    if (got.status != 0) return true;
    double total = static_cast<double>(model_items().size()), less = 0, equal = 0;
    for (const auto &entry : cur_.table) {
        if (entry.first < k) less += static_cast<double>(entry.second.size());
        if (entry.first == k) equal += static_cast<double>(entry.second.size());
    }
    double want[3] = {0, 0, 0};
    if (total > 0) {
        want[0] = less / total;
        want[1] = equal / total;
        want[2] = (total - less - equal) / total;
    }
    double have[3] = {range.less, range.equal, range.greater};
    bool wrong = false;
    for (int i = 0; i < 3; ++i) wrong = wrong || std::fabs(have[i] - want[i]) > 1e-9;
    if (wrong) {
        std::ostringstream why;
        why << "expected less/equal/greater " << want[0] << "/" << want[1] << "/" << want[2]
            << ", got " << have[0] << "/" << have[1] << "/" << have[2];
        fail(op, why.str());
    }
    return !wrong;
}

// The calls that count, side by side: record numbers both ways and the
// last record's number (numbered btree, renumbering recno), the count of a
// key's duplicates and a key range, each against the model's order in the
// current view. From time to time another client's transaction has written keys
// that neither the committed data nor this view holds: they must count in
// no answer until that transaction commits, and no answer may wait for it.
void ModelRun::op_counted() {
    std::map<std::string, std::string> theirs;
    vdb_txn *other = nullptr;
    if (db2_ != nullptr && chance(50)) {
        Got got;
        got.status = txn_begin(env2_, nullptr, &other, 0);
        if (!expect("other client's txn_begin", want_status(0), got)) return;
        // A key that no state of the open transactions holds: in a database
        // with duplicates another client may add an item to a key that only
        // an outer state holds, and where that item would go among the
        // items of that state is not the model's to tell.
        auto held = [&](const std::string &k) {
            for (const State &st : saved_)
                if (st.table.count(k) != 0) return true;
            return has_key(k);
        };
        for (unsigned i = 1 + pick(3); i > 0; --i) {
            std::string k = random_bytes(1, 3), d = new_data();
            if (held(k) || theirs.count(k) != 0) continue;
            // Where the model knows the open transaction's locks, a key it
            // holds none on must be free; elsewhere it may have locked the
            // key by a read that missed.
            bool known = lock_model() && !all_unsure_;
            if (!txns_.empty() && lock_model() && (!known || locks_.count(k) != 0)) continue;
            Want want = want_status(0, txns_.empty() || known ? 1 << 30 : VDB_LOCK_DEADLOCK);
            db_datum key = datum_of(k), data = datum_of(d);
            got.status = vdb_db_put(db2_, other, &key, &data, 0);
            if (!expect("other client's uncommitted put key=" + hex(k) + " data=" + hex(d), want,
                        got))
                break;
            if (got.status == 0) theirs[k] = d;
        }
    }
    bool ok = !failed_ && check_counted(theirs);
    if (other == nullptr) return;
    bool commit = ok && chance(50);
    Got got;
    got.status = commit ? txn_commit(other, 0) : txn_abort(other);
    if (!expect(std::string("other client's ") + (commit ? "commit" : "abort"), want_status(0),
                got) ||
        !commit)
        return;
    for (const auto &entry : theirs) {
        for (State &st : saved_) st.table[entry.first] = Dups(1, entry.second);
        cur_.table[entry.first] = Dups(1, entry.second);
    }
    check_counted({});
}

bool ModelRun::check_counted(const std::map<std::string, std::string> &avoid) {
    Got got;
    if (recnum() || renumber()) {
        // Record n (or one past the last) is the model's n-th.
        uint32_t n = 1 + pick(count() + 1);
        vdb_cursor *c = nullptr;
        got.status = vdb_db_cursor(db_, txn(), &c, 0);
        if (!expect("cursor open", want_status(0), got)) return false;
        std::string k_in = recno_key(n), at = nth_key(n);
        db_datum key = datum_of(k_in), data = datum_out();
        got.status = vdb_cursor_get(c, &key, &data, recnum() ? VDB_SET_RECNO : VDB_SET);
        if (got.status == 0) {
            got.key = bytes_of(key);
            got.data = bytes_of(data);
        }
        Want want =
            at.empty() ? want_status(VDB_NOTFOUND) : want_pair(at, cur_.table.at(at).front());
        std::string op = "counted: cursor record " + std::to_string(n);
        bool ok = expect(op, want, got);
        if (ok && got.status == 0) {
            db_datum number = datum_out();
            got.status = vdb_cursor_get(c, &key, &number, VDB_GET_RECNO);
            got.data = got.status == 0 ? bytes_of(number) : "";
            ok = expect(op + " read back by GET_RECNO", want_data(recno_key(n)), got);
        }
        if (ok) {
            // The last record's number is the count.
            db_datum last = datum_out(), number = datum_out();
            got.status = vdb_cursor_get(c, &last, &data, VDB_LAST);
            if (got.status == 0) got.status = vdb_cursor_get(c, &last, &number, VDB_GET_RECNO);
            got.data = got.status == 0 ? bytes_of(number) : "";
            ok = expect("counted: GET_RECNO of LAST",
                        count() == 0 ? want_status(VDB_NOTFOUND) : want_data(recno_key(count())),
                        got);
        }
        vdb_cursor_close(c);
        if (!ok) return false;
    }
    std::string k = any_key();
    if (numeric() || avoid.count(k) != 0) return true;
    if (dups()) {
        vdb_cursor *c = nullptr;
        got.status = vdb_db_cursor(db_, txn(), &c, 0);
        if (!expect("cursor open", want_status(0), got)) return false;
        db_datum key = datum_of(k), data = datum_out();
        uint32_t n = 0;
        got.status = vdb_cursor_get(c, &key, &data, VDB_SET);
        if (got.status == 0) got.status = vdb_cursor_count(c, &n, 0);
        vdb_cursor_close(c);
        std::string op = "counted: SET + count key=" + hex(k);
        auto it = cur_.table.find(k);
        if (!expect(op, want_status(it == cur_.table.end() ? VDB_NOTFOUND : 0), got)) return false;
        if (got.status == 0 && n != it->second.size()) {
            fail(op,
                 "expected " + std::to_string(it->second.size()) + ", got " + std::to_string(n));
            return false;
        }
    }
    return key_range_check(k);
}

// ---- transactions -----------------------------------------------------------

void ModelRun::op_txn() {
    if (txns_.size() < 3 && (txns_.empty() || chance(45))) {
        vdb_txn *t = nullptr;
        Got got;
        got.status = txn_begin(env_, txn(), &t, chance(20) ? VDB_TXN_NOWAIT : 0);
        if (!expect("txn_begin depth " + std::to_string(txns_.size() + 1), want_status(0), got))
            return;
        txns_.push_back(t);
        saved_.push_back(cur_);
        saved_locks_.push_back(locks_);
        return;
    }
    // Usually the innermost; sometimes an ancestor, which resolves its child first.
    size_t depth = txns_.size() - 1;
    if (depth > 0 && chance(25)) depth = pick(static_cast<unsigned>(depth));
    end_txns(depth, chance(60));
}

// Commits or aborts the transaction at depth (0 is the outermost) and, with
// it, every transaction below it.
void ModelRun::end_txns(size_t depth, bool commit) {
    if (depth >= txns_.size()) return;
    vdb_txn *t = txns_[depth];
    Got got;
    got.status = commit ? txn_commit(t, 0) : txn_abort(t);
    std::string op = std::string(commit ? "txn_commit" : "txn_abort") + " depth " +
                     std::to_string(depth + 1) + " of " + std::to_string(txns_.size());
    if (!commit) cur_ = saved_[depth];
    if (!commit && depth > 0 && depth < saved_locks_.size()) locks_rollback(saved_locks_[depth]);
    txns_.resize(depth);
    saved_.erase(saved_.begin() + static_cast<long>(depth), saved_.end());
    if (depth < saved_locks_.size())
        saved_locks_.erase(saved_locks_.begin() + static_cast<long>(depth), saved_locks_.end());
    if (depth == 0) locks_release();
    if (!expect(op, want_status(0), got)) return;
    if (parked_ != nullptr && parked_depth_ >= depth) {
        // The transaction took its cursor with it: calls answer EINVAL, close succeeds.
        db_datum k = datum_out(), d = datum_out();
        Got stale;
        stale.status = vdb_cursor_get(parked_, &k, &d, VDB_FIRST);
        if (!expect("get on a cursor of an ended transaction", want_status(EINVAL), stale)) return;
        stale.status = vdb_cursor_close(parked_);
        parked_ = nullptr;
        expect("close of a cursor of an ended transaction", want_status(0), stale);
    }
}

// A parent with an active child refuses other work, and a second child.
void ModelRun::op_busy_parent() {
    if (txns_.size() < 2) return op_txn();
    vdb_txn *parent = txns_[txns_.size() - 2];
    std::string k = any_key();
    db_datum key = datum_of(k), data = datum_out();
    Got got;
    got.status = vdb_db_get(db_, parent, &key, &data, 0);
    if (!expect("get through a parent with an active child", want_status(EINVAL), got)) return;
    vdb_txn *second = nullptr;
    got.status = txn_begin(env_, parent, &second, 0);
    if (got.status == 0) txn_abort(second);
    expect("second child of one parent", want_status(EINVAL), got);
}

// A call by another client, outside any transaction, on a key whose lock
// the model knows: it conflicts with what the open transaction holds and
// otherwise reads or writes the committed data, which the transaction (and
// an abort of it) then sees.
void ModelRun::op_other_client() {
    if (db2_ == nullptr || recnum()) return op_get();
    if (dups()) return op_other_new_key();
    std::string k = any_key();
    if (!locks_.empty() && chance(60)) {
        auto it = locks_.begin();
        std::advance(it, pick(static_cast<unsigned>(locks_.size())));
        k = it->first;
    }
    auto held_it = locks_.find(k);
    Lock held = all_unsure_ ? kUnsure : held_it == locks_.end() ? kFree : held_it->second;
    if (txns_.empty()) held = kFree;
    if (held == kUnsure) return;
    Got got;
    if (chance(50)) {
        std::string d = new_data();
        db_datum key = datum_of(k), data = datum_of(d);
        got.status = vdb_db_put(db2_, nullptr, &key, &data, 0);
        Want want = want_status(held == kFree ? 0 : VDB_LOCK_DEADLOCK);
        if (!expect("other client put key=" + hex(k) + " data=" + hex(d), want, got)) return;
        if (got.status != 0) return;
        for (State &st : saved_) st.table[k] = Dups(1, d);
        cur_.table[k] = Dups(1, d);
        return;
    }
    db_datum key = datum_of(k), data = datum_out();
    got.status = vdb_db_get(db2_, nullptr, &key, &data, 0);
    if (got.status == 0) got.data = bytes_of(data);
    Want want = held == kExclusive ? want_status(VDB_LOCK_DEADLOCK) : get_want(k);
    expect("other client get key=" + hex(k), want, got);
}

// Another client puts a key with VDB_NOOVERWRITE outside any transaction.
// Duplicates have no per-key lock in the model, but a key that only the open
// transaction's view holds has been added by it, so the put must conflict; one
// that the committed data holds answers VDB_KEYEXIST (or conflicts with a
// lock the transaction took on it); one that neither holds may go in.
void ModelRun::op_other_new_key() {
    std::string k = any_key(), d = new_data();
    bool committed = (saved_.empty() ? cur_ : saved_.front()).table.count(k) != 0;
    Want want = want_status(0);
    if (committed) want = want_status(VDB_KEYEXIST, txns_.empty() ? 1 << 30 : VDB_LOCK_DEADLOCK);
    if (!committed && has_key(k)) want = want_status(VDB_LOCK_DEADLOCK);
    if (!committed && !has_key(k) && !txns_.empty()) want.alt = VDB_LOCK_DEADLOCK;
    db_datum key = datum_of(k), data = datum_of(d);
    Got got;
    got.status = vdb_db_put(db2_, nullptr, &key, &data, VDB_NOOVERWRITE);
    if (!expect("other client put NOOVERWRITE key=" + hex(k) + " data=" + hex(d), want, got))
        return;
    if (got.status != 0) return;
    for (State &st : saved_) st.table[k] = Dups(1, d);
    cur_.table[k] = Dups(1, d);
}

// Another handle opens the database with VDB_TRUNCATE: it empties it while
// no transaction lives, and fails at once, changing nothing, while the open
// one has used it (seen here by what it wrote or locked).
void ModelRun::op_truncate() {
    bool used = !txns_.empty() && (!locks_.empty() || cur_.table != saved_.front().table ||
                                   cur_.high != saved_.front().high);
    if (!txns_.empty() && !used) return op_get();
    vdb_db *other = nullptr;
    Got got;
    got.status = verify::db_open(env_, "model.db", VDB_UNKNOWN, 0, 0, VDB_TRUNCATE, &other);
    if (other != nullptr) vdb_db_close(other, 0);
    if (!expect("truncating open", want_status(txns_.empty() ? 0 : VDB_LOCK_DEADLOCK), got)) return;
    if (got.status != 0) return;
    cur_.table.clear();
    cur_.high = 0;
}

void ModelRun::reopen() {
    if (parked_ != nullptr) return;
    // Closing the environment aborts whatever is still active.
    if (!txns_.empty()) cur_ = saved_.front();
    saved_.clear();
    note("reopen with " + std::to_string(txns_.size()) + " active transactions");
    close_all();
    // The engine outlives its handles; closing it too makes the reopen
    // recover the home as a new process would.
    vdb_engine_close_idle();
    if (!failed_ && open_all(false)) check_contents("after a mid-run reopen");
}

// ---- cursors ------------------------------------------------------------------

void ModelRun::cursor_episode() {
    if (parked_ != nullptr) return op_get();
    vdb_cursor *c = nullptr;
    Got got;
    got.status = vdb_db_cursor(db_, txn(), &c, chance(30) ? VDB_WRITECURSOR : 0);
    if (!expect("cursor open", want_status(0), got)) return;
    Position pos;
    int moves = 1 + static_cast<int>(pick(12));
    for (int i = 0; i < moves && !failed_; ++i)
        if (!cursor_step(c, pos)) break;
    if (failed_) {
        vdb_cursor_close(c);
        return;
    }
    if (txn() != nullptr && chance(15)) {
        parked_ = c;
        parked_depth_ = txns_.size() - 1;
        note("cursor left open in its transaction");
        return;
    }
    got.status = vdb_cursor_close(c);
    expect("cursor close", want_status(0), got);
}

bool ModelRun::cursor_step(vdb_cursor *c, Position &pos) {
    unsigned roll = pick(100);
    if (roll < 8) return cursor_interfere(c, pos);
    if (roll < 65) return cursor_move(c, pos);
    if (roll < 90) return cursor_write(c, pos);
    return cursor_extra(c, pos);
}

// Finds the item a relative move lands on; false when there is none.
struct Landing {
    bool found = false;
    std::string key;
    size_t idx = 0;
};

bool ModelRun::cursor_move(vdb_cursor *c, Position &pos) {
    const Table &t = cur_.table;
    bool known = pos.kind == Position::kOn || pos.kind == Position::kDeleted;
    // Relative moves need a known position; hash order is the library's, so
    // there only absolute moves are predicted.
    std::vector<uint32_t> ops = {VDB_SET, VDB_GET_BOTH};
    if (!is_hash())
        ops.insert(ops.end(), {VDB_FIRST, VDB_LAST, VDB_NEXT, VDB_PREV, VDB_NEXT, VDB_PREV});
    if (!numeric() && !is_hash()) ops.push_back(VDB_SET_RANGE);
    if (numeric() || recnum()) ops.push_back(VDB_SET_RECNO);
    if (pos.kind == Position::kUnset) ops.push_back(VDB_CURRENT);
    if (pos.kind == Position::kGone && !is_hash())
        ops.insert(ops.end(), {VDB_NEXT_NODUP, VDB_PREV_NODUP});
    if (known && !is_hash()) {
        ops.insert(ops.end(), {VDB_NEXT_DUP, VDB_NEXT_NODUP, VDB_PREV_NODUP, VDB_CURRENT});
        if ((numeric() || recnum()) && pos.kind == Position::kOn) ops.push_back(VDB_GET_RECNO);
    }
    if (is_hash() && known) ops.push_back(VDB_CURRENT);
    if (pos.kind == Position::kUnknown || (is_hash() && !known)) {
        ops.erase(std::remove_if(ops.begin(), ops.end(),
                                 [](uint32_t o) {
                                     return o == VDB_NEXT || o == VDB_PREV || o == VDB_CURRENT;
                                 }),
                  ops.end());
    }
    uint32_t op = ops[pick(static_cast<unsigned>(ops.size()))];

    std::string k_in, d_in;
    Landing land;
    Want want;
    bool landed_unknown = false;
    auto first_of = [&](Table::const_iterator it) {
        if (it != t.end()) land = {true, it->first, 0};
    };
    auto last_of = [&](Table::const_iterator it) {
        if (it != t.end()) land = {true, it->first, it->second.size() - 1};
    };
    auto next_key = [&](const std::string &k) { first_of(t.upper_bound(k)); };
    auto prev_key = [&](const std::string &k) {
        auto it = t.lower_bound(k);
        if (it != t.begin()) last_of(std::prev(it));
    };
    auto cur_it = t.find(pos.key);
    bool on = pos.kind == Position::kOn;
    bool del = pos.kind == Position::kDeleted || pos.kind == Position::kGone;
    size_t here = cur_it == t.end() ? 0 : cur_it->second.size();

    switch (op) {
        case VDB_FIRST:
            first_of(t.begin());
            break;
        case VDB_LAST:
            if (!t.empty()) last_of(std::prev(t.end()));
            break;
        case VDB_NEXT:
            if (pos.kind == Position::kUnset) {
                first_of(t.begin());
            } else if (on && pos.idx + 1 < here) {
                land = {true, pos.key, pos.idx + 1};
            } else if (del && pos.idx < here) {
                land = {true, pos.key, pos.idx};
            } else {
                next_key(pos.key);
            }
            break;
        case VDB_PREV:
            if (pos.kind == Position::kUnset) {
                if (!t.empty()) last_of(std::prev(t.end()));
            } else if (pos.idx > 0 && pos.idx - 1 < here) {
                land = {true, pos.key, pos.idx - 1};
            } else {
                prev_key(pos.key);
            }
            break;
        case VDB_NEXT_DUP:
            // With renumbering, a deleted record's number passes to the next
            // record, which is no duplicate of it.
            if (on && pos.idx + 1 < here) land = {true, pos.key, pos.idx + 1};
            if (del && pos.idx < here && !renumber()) land = {true, pos.key, pos.idx};
            break;
        case VDB_NEXT_NODUP:
            if (del && renumber() && here != 0) {
                land = {true, pos.key, 0};
            } else {
                next_key(pos.key);
            }
            break;
        case VDB_PREV_NODUP:
            prev_key(pos.key);
            // Whether it lands on the first or last duplicate is not fixed.
            if (land.found && dups()) landed_unknown = true;
            break;
        case VDB_CURRENT:
            if (pos.kind == Position::kUnset) want = want_status(EINVAL);
            if (del) want = want_status(VDB_KEYEMPTY);
            if (on) land = {true, pos.key, pos.idx};
            break;
        case VDB_SET:
        case VDB_SET_RECNO:
            k_in = any_key();
            if (op == VDB_SET_RECNO && recnum()) {
                k_in = recno_key(1 + pick(count() + 2));
                std::string at = nth_key(recno_of(k_in));
                if (!at.empty()) land = {true, at, 0};
            } else if (t.count(k_in) != 0) {
                land = {true, k_in, 0};
            }
            break;
        case VDB_SET_RANGE:
            k_in = any_key();
            first_of(t.lower_bound(k_in));
            break;
        case VDB_GET_BOTH: {
            k_in = any_key();
            auto it = t.find(k_in);
            d_in = it != t.end() && chance(70)
                       ? it->second[pick(static_cast<unsigned>(it->second.size()))]
                       : stored(new_data());
            if (it != t.end()) {
                auto at = std::find(it->second.begin(), it->second.end(), d_in);
                // Of equal duplicates, the first in order.
                if (at != it->second.end())
                    land = {true, k_in, static_cast<size_t>(at - it->second.begin())};
            }
            break;
        }
        case VDB_GET_RECNO:
            land = {true, pos.key, 0};
            break;
    }
    if (op != VDB_CURRENT || on) {
        if (land.found) {
            const std::string &d = t.at(land.key)[land.idx];
            uint32_t number = recnum() ? rank_of(land.key) : recno_of(land.key);
            want = op == VDB_GET_RECNO ? want_data(recno_key(number)) : want_pair(land.key, d);
            bool given = op == VDB_SET || op == VDB_GET_BOTH || (op == VDB_SET_RECNO && !recnum());
            if (given) want.check_key = false;
            if (op == VDB_PREV_NODUP && landed_unknown) want.check_data = false;
        } else if ((op == VDB_SET || op == VDB_SET_RECNO || op == VDB_GET_BOTH) && is_hole(k_in)) {
            want = want_status(VDB_NOTFOUND, VDB_KEYEMPTY);
        } else {
            want = want_status(VDB_NOTFOUND);
        }
    }

    db_datum key = k_in.empty() ? datum_out() : datum_of(k_in);
    db_datum data = d_in.empty() ? datum_out() : datum_of(d_in);
    if (chance(30)) {
        key.flags |= DATUM_LIB_ALLOC;
        data.flags |= DATUM_LIB_ALLOC;
    }
    const void *own_key = key.data, *own_data = data.data;
    Got got;
    uint32_t flags = op | (txn() != nullptr && chance(10) ? VDB_RMW : 0);
    got.status = vdb_cursor_get(c, &key, &data, flags);
    if (got.status == 0) {
        got.key = take(key, own_key);
        got.data = take(data, own_data);
    }
    if (got.status == 0 && land.found) lock_read(land.key, 0, (flags & VDB_RMW) != 0);
    if (!k_in.empty()) lock(k_in, got.status == 0 && k_in == land.key ? kShared : kUnsure);
    std::string desc = "cursor get op=" + std::to_string(op) +
                       (k_in.empty() ? "" : " key=" + hex(k_in)) +
                       (d_in.empty() ? "" : " data=" + hex(d_in));
    if (!expect(desc, want, got)) return false;
    bool key_given = op == VDB_SET || (op == VDB_SET_RECNO && !recnum());
    if (got.status == 0 && key_given && got.key != k_in) {
        fail(desc, "SET must leave the key datum as given, got " + hex(got.key));
        return false;
    }
    if (got.status == 0 && op != VDB_CURRENT && op != VDB_GET_RECNO) {
        pos.kind = landed_unknown ? Position::kUnknown : Position::kOn;
        pos.key = land.key;
        pos.idx = land.idx;
    } else if (got.status == VDB_KEYEMPTY && op != VDB_CURRENT) {
        pos.kind = Position::kUnknown;
    }
    return true;
}

bool ModelRun::cursor_write(vdb_cursor *c, Position &pos) {
    bool on = pos.kind == Position::kOn;
    std::vector<uint32_t> ops;
    if (!numeric()) ops.insert(ops.end(), {VDB_KEYFIRST, VDB_KEYLAST});
    if (dupsort()) ops.push_back(VDB_NODUPDATA);
    if (on) ops.insert(ops.end(), {0u, VDB_CURRENT, VDB_CURRENT});  // 0: cursor del
    if (on && ((cfg_.flags & VDB_DUP) != 0 || renumber()))
        ops.insert(ops.end(), {VDB_BEFORE, VDB_AFTER});
    if (pos.kind == Position::kDeleted) ops.push_back(0u);
    if (ops.empty()) return cursor_move(c, pos);
    uint32_t op = ops[pick(static_cast<unsigned>(ops.size()))];

    Got got;
    std::string k, d = new_data();
    std::string desc;
    if (op == 0) {
        got.status = vdb_cursor_del(c, 0);
        if (on) lock_write(pos.key, got.status);
        desc = "cursor del";
        // A second delete of the same item finds nothing to delete.
        Want want = on ? want_status(0) : want_status(VDB_KEYEMPTY, VDB_NOTFOUND);
        if (!expect(desc, want, got)) return false;
        if (!on) return true;
        Dups &list = cur_.table.at(pos.key);
        list.erase(list.begin() + static_cast<long>(pos.idx));
        if (list.empty()) model_erase_key(pos.key);
        pos.kind = Position::kDeleted;
        return true;
    }
    if (op == VDB_CURRENT) {
        std::string &item = cur_.table.at(pos.key)[pos.idx];
        if (dupsort() && chance(50)) d = item;
        Want want;
        if (is_queue() && d.size() > cfg_.re_len) want = want_status(EINVAL);
        if (dupsort() && d != item) want = want_status(EINVAL);
        db_datum key = datum_out(), data = datum_of(d);
        got.status = vdb_cursor_put(c, &key, &data, VDB_CURRENT);
        lock_write(pos.key, got.status);
        if (!expect("cursor put CURRENT data=" + hex(d), want, got)) return false;
        if (got.status == 0) item = stored(d);
        return true;
    }
    if (op == VDB_BEFORE || op == VDB_AFTER) {
        db_datum key = datum_out(), data = datum_of(d);
        got.status = vdb_cursor_put(c, &key, &data, op);
        desc = std::string("cursor put ") + (op == VDB_BEFORE ? "BEFORE" : "AFTER") +
               " data=" + hex(d);
        Want want;
        uint32_t at = recno_of(pos.key) + (op == VDB_AFTER ? 1 : 0);
        if (renumber()) {
            want.key = recno_key(at);
            want.check_key = true;
        }
        got.key = got.status == 0 && renumber() ? bytes_of(key) : "";
        if (!expect(desc, want, got)) return false;
        if (renumber()) {
            model_insert_record(at, d);
            pos = {Position::kOn, recno_key(at), 0};
        } else {
            Dups &list = cur_.table.at(pos.key);
            size_t idx = pos.idx + (op == VDB_AFTER ? 1 : 0);
            list.insert(list.begin() + static_cast<long>(idx), d);
            pos.idx = idx;
        }
        return check_current(c, pos, desc);
    }
    // KEYFIRST, KEYLAST, NODUPDATA: a new item under a key of the caller's choice.
    k = any_key();
    auto it = cur_.table.find(k);
    bool pair = it != cur_.table.end() &&
                std::find(it->second.begin(), it->second.end(), d) != it->second.end();
    Want want;
    // Putting an existing pair into sorted duplicates may answer either way.
    if (dupsort() && pair) want = want_status(op == VDB_NODUPDATA ? VDB_KEYEXIST : 0, VDB_KEYEXIST);
    db_datum key = datum_of(k), data = datum_of(d);
    got.status = vdb_cursor_put(c, &key, &data, op);
    lock_write(k, got.status);
    desc = "cursor put op=" + std::to_string(op) + " key=" + hex(k) + " data=" + hex(d);
    if (!expect(desc, want, got)) return false;
    if (got.status == 0) model_insert(k, d, op == VDB_KEYFIRST);
    pos.kind = Position::kUnknown;
    return true;
}

// A call beside the cursor, in the cursor's transaction: it deletes the key the
// cursor stands on, or writes another key. Either way the cursor's next move
// must go on from where it stood and see the new state.
bool ModelRun::cursor_interfere(vdb_cursor *c, Position &pos) {
    if (renumber()) return cursor_interfere_renumber(pos);
    if ((cfg_.flags & VDB_DUP) != 0 && chance(50)) return cursor_interfere_dups(c, pos);
    if (pos.kind != Position::kOn) return true;
    Got got;
    if (chance(40)) {
        db_datum key = datum_of(pos.key);
        got.status = vdb_db_del(db_, txn(), &key, 0);
        lock_write(pos.key, got.status);
        if (!expect("del under the cursor key=" + hex(pos.key), want_status(0), got)) return false;
        model_erase_key(pos.key);
        pos.kind = Position::kGone;
        return true;
    }
    std::string k = is_queue() ? existing_key() : any_key();
    if (k == pos.key) return true;
    std::string d = random_bytes(0, is_queue() ? cfg_.re_len : 12);
    db_datum key = datum_of(k), data = datum_of(d);
    got.status = vdb_db_put(db_, txn(), &key, &data, 0);
    lock_write(k, got.status);
    if (!expect("put beside the cursor key=" + hex(k) + " data=" + hex(d), want_status(0), got))
        return false;
    model_insert(k, d, false);
    return true;
}

// In a renumbering database, a call in the cursor's transaction deletes a
// record or another cursor inserts one, ahead of, at or after the cursor's:
// the cursor stays on its item (or on the place its deleted item left) and
// its number follows.
bool ModelRun::cursor_interfere_renumber(Position &pos) {
    if (cur_.table.empty() || (pos.kind != Position::kOn && pos.kind != Position::kDeleted))
        return true;
    uint32_t n = recno_of(pos.key), j = 1 + pick(count());
    bool deleted = pos.kind == Position::kDeleted;
    std::string number = recno_key(j);
    Got got;
    if (chance(50)) {
        db_datum key = datum_of(number);
        got.status = vdb_db_del(db_, txn(), &key, 0);
        if (!expect("del beside the cursor key=" + hex(number), want_status(0), got)) return false;
        model_erase_key(number);
        if (j < n) pos.key = recno_key(n - 1);
        if (j == n) pos.kind = Position::kDeleted;
        return true;
    }
    bool after = chance(50);
    std::string d = new_data();
    vdb_cursor *other = nullptr;
    got.status = vdb_db_cursor(db_, txn(), &other, 0);
    db_datum key = datum_of(number), out = datum_out(), data = datum_of(d);
    if (got.status == 0) got.status = vdb_cursor_get(other, &key, &out, VDB_SET);
    db_datum none = datum_out();
    if (got.status == 0)
        got.status = vdb_cursor_put(other, &none, &data, after ? VDB_AFTER : VDB_BEFORE);
    if (other != nullptr) vdb_cursor_close(other);
    std::string desc = std::string("another cursor puts ") + (after ? "AFTER" : "BEFORE") +
                       " key=" + hex(number) + " data=" + hex(d);
    if (!expect(desc, want_status(0), got)) return false;
    uint32_t at = j + (after ? 1 : 0);
    model_insert_record(at, d);
    // A place a deleted record left stays in front of a record put BEFORE
    // the one that followed it.
    if (n > at || (n == at && (!deleted || after))) pos.key = recno_key(n + 1);
    return true;
}

// In a database of unsorted duplicates, another cursor deletes the item
// this one stands on, or puts a new item next to an item of its key: the
// place of the deleted item stays this cursor's (no new item takes it; an
// AFTER goes in front of it, a BEFORE behind it) and the cursor's index
// follows the new items.
bool ModelRun::cursor_interfere_dups(vdb_cursor *c, Position &pos) {
    if (pos.kind != Position::kOn && pos.kind != Position::kDeleted) return true;
    auto it = cur_.table.find(pos.key);
    Got got;
    vdb_cursor *other = nullptr;
    if (pos.kind == Position::kOn && chance(40)) {
        got.status = vdb_cursor_dup(c, &other, VDB_POSITION);
        if (got.status == 0) got.status = vdb_cursor_del(other, 0);
        if (other != nullptr) vdb_cursor_close(other);
        if (!expect("another cursor deletes the cursor's item", want_status(0), got)) return false;
        Dups &list = it->second;
        list.erase(list.begin() + static_cast<long>(pos.idx));
        if (list.empty()) model_erase_key(pos.key);
        pos.kind = Position::kDeleted;
        return true;
    }
    static const uint32_t kOps[] = {VDB_BEFORE, VDB_AFTER, VDB_KEYFIRST, VDB_KEYLAST};
    uint32_t op = kOps[pick(4)];
    bool beside = op == VDB_BEFORE || op == VDB_AFTER;
    if (beside && it == cur_.table.end()) return true;
    size_t j = beside ? pick(static_cast<unsigned>(it->second.size())) : 0;
    std::string k = pos.key, d = new_data();
    got.status = vdb_db_cursor(db_, txn(), &other, 0);
    db_datum key = datum_of(k), out = datum_out(), data = datum_of(d);
    if (got.status == 0 && beside) {
        got.status = vdb_cursor_get(other, &key, &out, VDB_SET);
        for (size_t i = 0; got.status == 0 && i < j; ++i)
            got.status = vdb_cursor_get(other, &key, &out, VDB_NEXT_DUP);
    }
    key = datum_of(k);
    if (got.status == 0) got.status = vdb_cursor_put(other, &key, &data, op);
    if (other != nullptr) vdb_cursor_close(other);
    std::string desc = "another cursor puts op=" + std::to_string(op) + " at item " +
                       std::to_string(j) + " key=" + hex(k) + " data=" + hex(d);
    if (!expect(desc, want_status(0), got)) return false;
    Dups &list = cur_.table[k];
    size_t at = op == VDB_BEFORE     ? j
                : op == VDB_AFTER    ? j + 1
                : op == VDB_KEYFIRST ? 0
                                     : list.size();
    list.insert(list.begin() + static_cast<long>(at), d);
    bool on = pos.kind == Position::kOn;
    if (op == VDB_KEYFIRST || (beside && (j < pos.idx || (on && op == VDB_BEFORE && j == pos.idx))))
        ++pos.idx;
    return true;
}

bool ModelRun::check_current(vdb_cursor *c, const Position &pos, const std::string &after) {
    db_datum k = datum_out(), d = datum_out();
    Got got;
    got.status = vdb_cursor_get(c, &k, &d, VDB_CURRENT);
    if (got.status == 0) {
        got.key = bytes_of(k);
        got.data = bytes_of(d);
    }
    return expect("CURRENT after " + after, want_pair(pos.key, cur_.table.at(pos.key)[pos.idx]),
                  got);
}

bool ModelRun::cursor_extra(vdb_cursor *c, Position &pos) {
    Got got;
    if (chance(50)) {
        uint32_t n = 0;
        got.status = vdb_cursor_count(c, &n, 0);
        if (pos.kind == Position::kOn) {
            size_t want = cur_.table.at(pos.key).size();
            if (!expect("cursor count", want_status(0), got)) return false;
            if (n != want) {
                fail("cursor count",
                     "expected " + std::to_string(want) + ", got " + std::to_string(n));
                return false;
            }
        } else if (pos.kind == Position::kUnset) {
            return expect("cursor count unpositioned", want_status(EINVAL), got);
        } else if (pos.kind == Position::kDeleted && !renumber()) {
            // What is left under the key the deleted item had.
            auto it = cur_.table.find(pos.key);
            size_t want = it == cur_.table.end() ? 0 : it->second.size();
            if (!expect("cursor count after a delete", want_status(0), got)) return false;
            if (n != want) {
                fail("cursor count after a delete",
                     "expected " + std::to_string(want) + ", got " + std::to_string(n));
                return false;
            }
        }
        return true;
    }
    // A copy keeps the position (or none); the original is left as it stands.
    bool keep = chance(70);
    vdb_cursor *copy = nullptr;
    got.status = vdb_cursor_dup(c, &copy, keep ? VDB_POSITION : 0);
    if (!expect(keep ? "cursor dup POSITION" : "cursor dup", want_status(0), got)) return false;
    db_datum k = datum_out(), d = datum_out();
    got.status = vdb_cursor_get(copy, &k, &d, VDB_CURRENT);
    if (got.status == 0) {
        got.key = bytes_of(k);
        got.data = bytes_of(d);
    }
    Want want = want_status(EINVAL);
    if (keep && pos.kind == Position::kOn)
        want = want_pair(pos.key, cur_.table.at(pos.key)[pos.idx]);
    if (keep && pos.kind == Position::kDeleted) want = want_status(VDB_KEYEMPTY);
    bool unsure = pos.kind == Position::kUnknown || pos.kind == Position::kGone;
    bool ok = unsure || expect("CURRENT on the copy", want, got);
    vdb_cursor_close(copy);
    return ok;
}

}  // namespace

// ---- the tests ----------------------------------------------------------------

class ModelTest : public ::testing::TestWithParam<Config> {};

TEST_P(ModelTest, AgreesWithMapModel) {
    uint64_t seed = env_number("VDB_MODEL_SEED", 1);
    if (seed == 0) seed = static_cast<uint64_t>(time(nullptr));
    int steps = static_cast<int>(env_number("VDB_MODEL_STEPS", 6000));
    // A long run takes VDB_MODEL_SEEDS seeds from VDB_MODEL_SEED on.
    uint64_t seeds = env_number("VDB_MODEL_SEEDS", 1);
    for (uint64_t s = seed; s < seed + seeds && !HasFailure(); ++s) {
        verify::TempHome home;
        ASSERT_FALSE(home.path().empty());
        ModelRun run(GetParam(), s, steps, home.path());
        run.run();
    }
}

INSTANTIATE_TEST_SUITE_P(AccessMethods, ModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config> &info) {
                             return std::string(info.param.name);
                         });

namespace {

// The duplicates of one key, in the order a cursor walk returns them.
std::vector<std::string> dup_walk(vdb_db *db, vdb_txn *txn, const std::string &k) {
    std::vector<std::string> items;
    vdb_cursor *c = nullptr;
    if (vdb_db_cursor(db, txn, &c, 0) != 0) return items;
    db_datum key = datum_of(k), data = datum_out();
    for (int ret = vdb_cursor_get(c, &key, &data, VDB_SET); ret == 0;
         ret = vdb_cursor_get(c, &key, &data, VDB_NEXT_DUP))
        items.push_back(bytes_of(data));
    vdb_cursor_close(c);
    return items;
}

// Inserts n duplicates next to the cursor, each time beside the one just
// inserted, so that the room between two neighbours runs out again and
// again. Mirrors them in *model; false when a put failed.
bool crowd_duplicates(vdb_db *db, vdb_txn *txn, const std::string &k, int n, std::mt19937 &rng,
                      std::vector<std::string> *model) {
    vdb_cursor *c = nullptr;
    if (vdb_db_cursor(db, txn, &c, 0) != 0) return false;
    db_datum key = datum_of(k), data = datum_out();
    bool ok = vdb_cursor_get(c, &key, &data, VDB_SET) == 0;
    size_t at = 0;
    for (int i = 0; ok && i < n; ++i) {
        std::string d = "item" + std::to_string(model->size());
        bool after = rng() % 2 == 0;
        db_datum none = datum_out(), value = datum_of(d);
        ok = vdb_cursor_put(c, &none, &value, after ? VDB_AFTER : VDB_BEFORE) == 0;
        if (after) ++at;
        if (ok) model->insert(model->begin() + static_cast<long>(at), d);
    }
    vdb_cursor_close(c);
    return ok;
}

}  // namespace

// Guards the renumbering of duplicate positions: hundreds of inserts into
// one gap must keep their order, inside a transaction that is then aborted
// (the old order comes back), and across a reopen.
TEST(DuplicateOrder, CrowdedInsertsKeepTheirPlaces) {
    verify::TempHome home;
    vdb_env *env = nullptr;
    vdb_db *db = nullptr;
    ASSERT_EQ(verify::env_open(home.path(), verify::kTxnEnvFlags, &env), 0);
    ASSERT_EQ(verify::db_open(env, "crowd.db", VDB_BTREE, VDB_DUP, 0, VDB_CREATE, &db), 0);
    std::string k = "key", first = "first", last = "last";
    db_datum key = datum_of(k), d1 = datum_of(first), d2 = datum_of(last);
    ASSERT_EQ(vdb_db_put(db, nullptr, &key, &d1, 0), 0);
    ASSERT_EQ(vdb_db_put(db, nullptr, &key, &d2, 0), 0);
    std::mt19937 rng(7);
    std::vector<std::string> before = {first, last}, model = before;

    vdb_txn *txn = nullptr;
    ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
    ASSERT_TRUE(crowd_duplicates(db, txn, k, 300, rng, &model));
    EXPECT_EQ(dup_walk(db, txn, k), model) << "inside the transaction";
    ASSERT_EQ(txn_abort(txn), 0);
    EXPECT_EQ(dup_walk(db, nullptr, k), before) << "after the abort";

    model = before;
    ASSERT_TRUE(crowd_duplicates(db, nullptr, k, 300, rng, &model));
    EXPECT_EQ(dup_walk(db, nullptr, k), model);
    ASSERT_EQ(vdb_env_close(env, 0), 0);
    ASSERT_EQ(verify::env_open(home.path(), verify::kTxnEnvFlags, &env), 0);
    ASSERT_EQ(verify::db_open(env, "crowd.db", VDB_UNKNOWN, 0, 0, 0, &db), 0);
    EXPECT_EQ(dup_walk(db, nullptr, k), model) << "after reopening";
    EXPECT_EQ(vdb_env_close(env, 0), 0);
}

// Past 10,000 records the fractions are still exact: the records below a
// key, at it and above it over all records, and an absent key has no equal
// share.
TEST(KeyRange, FractionsBeyondTenThousandRecordsAreExact) {
    const int kRecords = 20000;
    verify::TempHome home;
    vdb_env *env = nullptr;
    vdb_db *db = nullptr;
    ASSERT_EQ(verify::env_open(home.path(), verify::kTxnEnvFlags, &env), 0);
    ASSERT_EQ(verify::db_open(env, "range.db", VDB_BTREE, 0, 0, VDB_CREATE, &db), 0);
    char text[16];
    std::string value = "v";
    for (int i = 0; i < kRecords; ++i) {
        snprintf(text, sizeof(text), "k%06d", 2 * i);
        std::string k = text;
        db_datum key = datum_of(k), data = datum_of(value);
        ASSERT_EQ(vdb_db_put(db, nullptr, &key, &data, 0), 0);
    }
    for (int probe = 0; probe <= 2 * kRecords; probe += 2 * kRecords / 16 + 1) {
        snprintf(text, sizeof(text), "k%06d", probe);
        std::string k = text;
        SCOPED_TRACE(k);
        db_datum key = datum_of(k);
        vdb_key_range r;
        ASSERT_EQ(vdb_db_key_range(db, nullptr, &key, &r, 0), 0);
        int below = (probe + 1) / 2, at = probe % 2 == 0 && probe < 2 * kRecords ? 1 : 0;
        EXPECT_DOUBLE_EQ(r.less, static_cast<double>(below) / kRecords);
        EXPECT_DOUBLE_EQ(r.equal, static_cast<double>(at) / kRecords);
        EXPECT_DOUBLE_EQ(r.greater, static_cast<double>(kRecords - below - at) / kRecords);
    }
    EXPECT_EQ(vdb_env_close(env, 0), 0);
}

namespace {

// A database of tens of thousands of records beside a vector of its items
// in walk order, for the calls that count: record numbers, duplicate counts
// and key range. The records of a numbered btree are keys k000000, k000002,
// ... (the odd ones stay absent); of a duplicates btree, 1,500 keys with many
// items each; of a renumbering recno, the records 1 to n.
struct LargeConfig {
    const char *name;
    int type;
    uint32_t flags;
};

void PrintTo(const LargeConfig &c, std::ostream *os) {
    *os << c.name;
}

using Item = std::pair<std::string, std::string>;

class LargeRun {
  public:
    LargeRun(const LargeConfig &cfg, vdb_db *db)
        : cfg_(cfg), db_(db), rng_(std::hash<std::string>()(cfg.name)) {}
    // The database as opened again.
    void reopened(vdb_db *db) { db_ = db; }

    // The items in walk order, as the open writing transaction sees them
    // (the committed ones when none is); a child's abort puts back a copy.
    std::vector<Item> items;

    static std::string key_of(uint32_t i) {
        char text[16];
        snprintf(text, sizeof(text), "k%06u", i);
        return text;
    }
    bool numbered() const { return cfg_.type == VDB_RECNO; }
    bool dups() const { return (cfg_.flags & VDB_DUP) != 0; }

    // Adds item i: a new key, a duplicate of one of the keys, or a record
    // put in front of a random one (appended when there are none).
    ::testing::AssertionResult add(vdb_txn *txn, uint32_t i, bool append) {
        std::string d = "d" + std::to_string(i);
        if (numbered()) {
            size_t at = append || items.empty() || i % 4 == 0 ? items.size() : pick(items.size());
            int ret;
            if (at == items.size()) {
                db_datum key = datum_out(), data = datum_of(d);
                ret = vdb_db_put(db_, txn, &key, &data, VDB_APPEND);
            } else {
                vdb_cursor *c = nullptr;
                std::string k = recno_key(static_cast<uint32_t>(at + 1));
                db_datum key = datum_of(k), out = datum_out(), none = datum_out(),
                         data = datum_of(d);
                ret = vdb_db_cursor(db_, txn, &c, 0);
                if (ret == 0) ret = vdb_cursor_get(c, &key, &out, VDB_SET);
                if (ret == 0) ret = vdb_cursor_put(c, &none, &data, VDB_BEFORE);
                if (c != nullptr) vdb_cursor_close(c);
            }
            if (ret != 0) return ::testing::AssertionFailure() << "add: " << status_name(ret);
            items.insert(items.begin() + static_cast<long>(at), Item(std::string(), d));
            return ::testing::AssertionSuccess();
        }
        std::string k = key_of(dups() ? 2 * (i % 1500) : 2 * i);
        db_datum key = datum_of(k), data = datum_of(d);
        int ret = vdb_db_put(db_, txn, &key, &data, 0);
        if (ret != 0)
            return ::testing::AssertionFailure() << "put " << k << ": " << status_name(ret);
        auto at = std::upper_bound(items.begin(), items.end(), Item(k, std::string()),
                                   [](const Item &a, const Item &b) { return a.first < b.first; });
        if (!dups() && at != items.begin() && std::prev(at)->first == k) {
            std::prev(at)->second = d;
        } else {
            items.insert(at, Item(k, d));
        }
        return ::testing::AssertionSuccess();
    }

    // Deletes the item at a random place of the walk.
    ::testing::AssertionResult remove(vdb_txn *txn) {
        if (items.empty()) return ::testing::AssertionSuccess();
        size_t at = pick(items.size());
        int ret;
        if (numbered()) {
            std::string k = recno_key(static_cast<uint32_t>(at + 1));
            db_datum key = datum_of(k);
            ret = vdb_db_del(db_, txn, &key, 0);
        } else if (!dups()) {
            db_datum key = datum_of(items[at].first);
            ret = vdb_db_del(db_, txn, &key, 0);
        } else {
            vdb_cursor *c = nullptr;
            db_datum key = datum_of(items[at].first), data = datum_of(items[at].second);
            ret = vdb_db_cursor(db_, txn, &c, 0);
            if (ret == 0) ret = vdb_cursor_get(c, &key, &data, VDB_GET_BOTH);
            if (ret == 0) ret = vdb_cursor_del(c, 0);
            if (c != nullptr) vdb_cursor_close(c);
        }
        if (ret != 0) return ::testing::AssertionFailure() << "delete: " << status_name(ret);
        items.erase(items.begin() + static_cast<long>(at));
        return ::testing::AssertionSuccess();
    }

    // n random adds and deletes (adds when add_percent of the time).
    ::testing::AssertionResult churn(vdb_txn *txn, int n, unsigned add_percent,
                                     bool append = false) {
        for (int j = 0; j < n; ++j) {
            auto r = pick(100) < add_percent ? add(txn, next_++, append) : remove(txn);
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }

    // checks probes of the counted calls in txn's view against items.
    void probe(vdb_txn *txn, int checks) {
        for (int j = 0; j < checks && !::testing::Test::HasFailure(); ++j) {
            if (numbered()) {
                probe_record(txn);
            } else {
                probe_key_range(txn);
                if (dups()) probe_count(txn);
                if (!dups()) probe_record(txn);
            }
        }
    }

  private:
    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

    // Record n (one past the end too) is the n-th item, and its number
    // read back is n; the last record's number is the count.
    void probe_record(vdb_txn *txn) {
        uint32_t n = static_cast<uint32_t>(1 + pick(items.size() + 1));
        SCOPED_TRACE("record " + std::to_string(n) + " of " + std::to_string(items.size()));
        vdb_cursor *c = nullptr;
        ASSERT_EQ(vdb_db_cursor(db_, txn, &c, 0), 0);
        std::string k = recno_key(n);
        db_datum key = datum_of(k), data = datum_out();
        int ret = vdb_cursor_get(c, &key, &data, numbered() ? VDB_SET : VDB_SET_RECNO);
        if (n > items.size()) {
            EXPECT_EQ(ret, VDB_NOTFOUND) << status_name(ret);
        } else {
            ASSERT_EQ(ret, 0) << status_name(ret);
            if (!numbered()) {
                EXPECT_EQ(bytes_of(key), items[n - 1].first);
            }
            EXPECT_EQ(bytes_of(data), items[n - 1].second);
            db_datum number = datum_out();
            ASSERT_EQ(vdb_cursor_get(c, &key, &number, VDB_GET_RECNO), 0);
            EXPECT_EQ(recno_of(bytes_of(number)), n);
        }
        db_datum last = datum_out(), number = datum_out();
        ret = vdb_cursor_get(c, &last, &data, VDB_LAST);
        if (ret == 0) ret = vdb_cursor_get(c, &last, &number, VDB_GET_RECNO);
        if (items.empty()) {
            EXPECT_EQ(ret, VDB_NOTFOUND);
        } else {
            ASSERT_EQ(ret, 0) << status_name(ret);
            EXPECT_EQ(recno_of(bytes_of(number)), items.size()) << "the last record's number";
        }
        vdb_cursor_close(c);
    }

    // A present or absent key (odd numbers are never written).
    std::string some_key() {
        if (!items.empty() && pick(2) == 0) return items[pick(items.size())].first;
        return key_of(static_cast<uint32_t>(pick(dups() ? 3002 : 2 * next_ + 2)));
    }

    std::pair<size_t, size_t> below_and_under(const std::string &k) const {
        auto cmp = [](const Item &a, const Item &b) { return a.first < b.first; };
        Item probe(k, std::string());
        auto lo = std::lower_bound(items.begin(), items.end(), probe, cmp);
        auto hi = std::upper_bound(items.begin(), items.end(), probe, cmp);
        return {static_cast<size_t>(lo - items.begin()), static_cast<size_t>(hi - lo)};
    }

    void probe_key_range(vdb_txn *txn) {
        std::string k = some_key();
        auto [below, under] = below_and_under(k);
        verify::expect_exact_key_range(db_, txn, k, below, under, items.size());
    }

    void probe_count(vdb_txn *txn) {
        std::string k = some_key();
        SCOPED_TRACE("count of " + k);
        size_t under = below_and_under(k).second;
        vdb_cursor *c = nullptr;
        ASSERT_EQ(vdb_db_cursor(db_, txn, &c, 0), 0);
        db_datum key = datum_of(k), data = datum_out();
        int ret = vdb_cursor_get(c, &key, &data, VDB_SET);
        uint32_t n = 0;
        if (ret == 0) ret = vdb_cursor_count(c, &n, 0);
        vdb_cursor_close(c);
        if (under == 0) {
            EXPECT_EQ(ret, VDB_NOTFOUND) << status_name(ret);
        } else {
            ASSERT_EQ(ret, 0) << status_name(ret);
            EXPECT_EQ(n, under);
        }
    }

    const LargeConfig &cfg_;
    vdb_db *db_;
    std::mt19937_64 rng_;
    uint32_t next_ = 0;
};

const LargeConfig kLargeConfigs[] = {
    {"btree_recnum", VDB_BTREE, VDB_RECNUM},
    {"btree_dup", VDB_BTREE, VDB_DUP},
    {"recno_renumber", VDB_RECNO, VDB_RENUMBER},
};

}  // namespace

// The calls that count agree with the order of tens of thousands of
// records, after churn that deletes and inserts all over: committed, in a
// transaction with writes of its own, after a child's abort and a child's
// commit, after the commit and after a reopen that recovers the home.
class CountedCalls : public ::testing::TestWithParam<LargeConfig> {};

TEST_P(CountedCalls, AgreeWithTheOrderOfManyRecords) {
    const LargeConfig &cfg = GetParam();
    const uint32_t kRecords = 30000;
    verify::TempHome home;
    vdb_env *env = nullptr;
    vdb_db *db = nullptr;
    ASSERT_EQ(verify::env_open(home.path(), verify::kTxnEnvFlags | VDB_TXN_NOSYNC, &env), 0);
    ASSERT_EQ(verify::db_open(env, "large.db", cfg.type, cfg.flags, 0, VDB_CREATE, &db), 0);
    LargeRun run(cfg, db);
    auto batch = [&](const std::function<::testing::AssertionResult(vdb_txn *)> &writes) {
        vdb_txn *txn = nullptr;
        ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
        ASSERT_TRUE(writes(txn));
        ASSERT_EQ(txn_commit(txn, 0), 0);
    };
    for (uint32_t i = 0; i < kRecords; i += 3000)
        batch([&](vdb_txn *txn) { return run.churn(txn, 3000, 100, true); });
    // Records go all over, and new ones come between the others.
    for (int i = 0; i < 4; ++i) batch([&](vdb_txn *txn) { return run.churn(txn, 2000, 30); });
    run.probe(nullptr, 30);

    vdb_txn *txn = nullptr, *child = nullptr;
    ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
    ASSERT_TRUE(run.churn(txn, 300, 50));
    run.probe(txn, 20);
    std::vector<Item> before_child = run.items;
    ASSERT_EQ(txn_begin(env, txn, &child, 0), 0);
    ASSERT_TRUE(run.churn(child, 200, 50));
    run.probe(child, 10);
    ASSERT_EQ(txn_abort(child), 0);
    run.items = before_child;
    run.probe(txn, 20);
    ASSERT_EQ(txn_begin(env, txn, &child, 0), 0);
    ASSERT_TRUE(run.churn(child, 200, 50));
    ASSERT_EQ(txn_commit(child, 0), 0);
    run.probe(txn, 10);
    ASSERT_EQ(txn_commit(txn, 0), 0);
    run.probe(nullptr, 20);

    ASSERT_EQ(vdb_env_close(env, 0), 0);
    vdb_engine_close_idle();
    ASSERT_EQ(verify::env_open(home.path(), verify::kTxnEnvFlags, &env), 0);
    ASSERT_EQ(verify::db_open(env, "large.db", VDB_UNKNOWN, 0, 0, 0, &db), 0);
    run.reopened(db);
    run.probe(nullptr, 15);
    EXPECT_EQ(vdb_env_close(env, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Large, CountedCalls, ::testing::ValuesIn(kLargeConfigs),
                         [](const ::testing::TestParamInfo<LargeConfig> &info) {
                             return std::string(info.param.name);
                         });
