// Crash recovery: a child process (vdb_crash_child) writes to a home and is
// killed with SIGKILL at a chosen point; the home is then opened again in this
// process, whose first open of it runs recovery. Every committed transaction
// must be there whole, nothing of the one left open, and a put made outside
// any transaction must have survived too. The child reports each commit
// through a pipe, so the test knows exactly what has been promised ahead of the kill.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "verify_support.h"

namespace {

using verify::bytes_of;
using verify::datum_of;
using verify::datum_out;
using verify::status_name;

const uint32_t kWaiting = 0xffffffffu;
const uint32_t kFailed = 0xfffffffeu;

// A running crash child and the read end of its report pipe.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

Child start_child(const std::vector<std::string> &args) {
    Child child;
    int fds[2];
    if (pipe(fds) != 0) return child;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd_text = std::to_string(fds[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(VDB_CRASH_CHILD));
        argv.push_back(const_cast<char *>(args[0].c_str()));
        argv.push_back(const_cast<char *>(fd_text.c_str()));
        for (size_t i = 1; i < args.size(); ++i)
            argv.push_back(const_cast<char *>(args[i].c_str()));
        argv.push_back(nullptr);
        execv(VDB_CRASH_CHILD, argv.data());
        _exit(127);
    }
    close(fds[1]);
    child.pid = pid;
    child.fd = fds[0];
    return child;
}

// The next report; false when the child died or closed the pipe first.
bool next_report(const Child &child, uint32_t *word) {
    size_t got = 0;
    char *p = reinterpret_cast<char *>(word);
    while (got < sizeof(*word)) {
        ssize_t n = read(child.fd, p + got, sizeof(*word) - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return *word != kFailed;
}

void kill_child(Child &child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    if (child.fd >= 0) close(child.fd);
    child = Child();
}

// Reads commit reports 0, 1, ... until count of them arrived (and, when
// then_wait, the child's note that it is waiting to be killed). False, with
// the failure reported, when the child broke off or reported out of order.
bool await_reports(const Child &child, uint32_t count, bool then_wait) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!next_report(child, &word) || word != i) {
            ADD_FAILURE() << "child broke off before commit report " << i;
            return false;
        }
    }
    if (then_wait && (!next_report(child, &word) || word != kWaiting)) {
        ADD_FAILURE() << "child broke off before waiting to be killed";
        return false;
    }
    return true;
}

// The home as recovery left it, opened by this process.
class Reopened {
  public:
    Reopened(const std::string &home, uint32_t flags) {
        status_ = verify::env_open(home, flags, &env_);
        // Without VDB_CREATE: the child's databases must have survived too.
        if (status_ == 0) status_ = verify::db_open(env_, "a.db", VDB_BTREE, 0, 0, 0, &a_);
        if (status_ == 0 && (flags & VDB_INIT_TXN) != 0)
            status_ = verify::db_open(env_, "b.db", VDB_BTREE, 0, 0, 0, &b_);
    }
    ~Reopened() {
        if (env_ != nullptr) vdb_env_close(env_, 0);
    }
    int status() const { return status_; }
    vdb_db *a() const { return a_; }
    vdb_db *b() const { return b_; }

  private:
    int status_ = 0;
    vdb_env *env_ = nullptr;
    vdb_db *a_ = nullptr;
    vdb_db *b_ = nullptr;
};

// The record's data, or "<status>" when the get fails.
std::string lookup(vdb_db *db, const std::string &k) {
    db_datum key = datum_of(k), data = datum_out();
    int ret = vdb_db_get(db, nullptr, &key, &data, 0);
    return ret == 0 ? bytes_of(data) : "<" + status_name(ret) + ">";
}

size_t record_count(vdb_db *db) {
    vdb_cursor *c = nullptr;
    if (vdb_db_cursor(db, nullptr, &c, 0) != 0) return static_cast<size_t>(-1);
    size_t n = 0;
    db_datum k = datum_out(), d = datum_out();
    for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &k, &d, op) == 0; op = VDB_NEXT) ++n;
    vdb_cursor_close(c);
    return n;
}

// Transaction i is whole: all three records with its data.
void expect_whole(const Reopened &r, uint32_t i) {
    std::string t = "t" + std::to_string(i), v = "v" + std::to_string(i);
    EXPECT_EQ(lookup(r.a(), t + "/a"), v) << "transaction " << i;
    EXPECT_EQ(lookup(r.a(), t + "/b"), v) << "transaction " << i;
    EXPECT_EQ(lookup(r.b(), t + "/c"), v) << "transaction " << i;
}

const uint32_t kRecover = verify::kTxnEnvFlags | VDB_RECOVER;

}  // namespace

TEST(CrashTest, KillLeavesCommittedWholeAndOpenTransactionGone) {
    for (uint32_t commits : {0u, 1u, 6u, 40u}) {
        SCOPED_TRACE("killed after " + std::to_string(commits) + " commits");
        verify::TempHome home;
        Child child = start_child({home.path(), "txn", std::to_string(commits)});
        ASSERT_GT(child.pid, 0);
        bool reached = await_reports(child, commits, true);
        kill_child(child);
        ASSERT_TRUE(reached);

        Reopened r(home.path(), kRecover);
        ASSERT_EQ(r.status(), 0) << status_name(r.status());
        for (uint32_t i = 0; i < commits; ++i) expect_whole(r, i);
        for (const char *k : {"u/a", "u/b"})
            EXPECT_EQ(lookup(r.a(), k), "<" + status_name(VDB_NOTFOUND) + ">") << k;
        EXPECT_EQ(lookup(r.b(), "u/c"), "<" + status_name(VDB_NOTFOUND) + ">");
        // Nothing beyond what has been committed: no stray records of any kind.
        EXPECT_EQ(record_count(r.a()), 2u * commits);
        EXPECT_EQ(record_count(r.b()), 1u * commits);
    }
}

// Killed while committing at full speed: what survives is a prefix of the
// commits, at least as long as the reported one, each transaction whole.
TEST(CrashTest, KillDuringCommitsLeavesWholePrefix) {
    for (uint32_t reported : {1u, 30u}) {
        SCOPED_TRACE("killed after " + std::to_string(reported) + " reports");
        verify::TempHome home;
        Child child = start_child({home.path(), "storm"});
        ASSERT_GT(child.pid, 0);
        bool reached = await_reports(child, reported, false);
        kill_child(child);
        ASSERT_TRUE(reached);

        Reopened r(home.path(), kRecover);
        ASSERT_EQ(r.status(), 0) << status_name(r.status());
        uint32_t survived = 0;
        while (lookup(r.a(), "t" + std::to_string(survived) + "/a")[0] != '<') ++survived;
        EXPECT_GE(survived, reported);
        for (uint32_t i = 0; i < survived; ++i) expect_whole(r, i);
        EXPECT_EQ(record_count(r.a()), 2u * survived);
        EXPECT_EQ(record_count(r.b()), 1u * survived);
    }
}

TEST(CrashTest, PutOutsideTransactionsSurvivesKill) {
    verify::TempHome home;
    const uint32_t puts = 10;
    Child child = start_child({home.path(), "plain", std::to_string(puts)});
    ASSERT_GT(child.pid, 0);
    bool reached = await_reports(child, puts, true);
    kill_child(child);
    ASSERT_TRUE(reached);

    Reopened r(home.path(), VDB_CREATE | VDB_INIT_MPOOL);
    ASSERT_EQ(r.status(), 0) << status_name(r.status());
    for (uint32_t i = 0; i < puts; ++i)
        EXPECT_EQ(lookup(r.a(), "p" + std::to_string(i)), "v" + std::to_string(i));
    EXPECT_EQ(record_count(r.a()), puts);
}

// A database removed while a transaction that wrote to it lives keeps its
// records until that transaction ends; killed first, the process leaves
// them marked, and the next first open of the home drops them.
TEST(CrashTest, RecordsOfARemovedDatabaseGoAfterAKill) {
    verify::TempHome home;
    const uint32_t puts = 5;
    Child child = start_child({home.path(), "removed", std::to_string(puts)});
    ASSERT_GT(child.pid, 0);
    bool reached = await_reports(child, puts, true);
    kill_child(child);
    ASSERT_TRUE(reached);
    vdb_env *env = nullptr;
    ASSERT_EQ(verify::env_open(home.path(), kRecover, &env), 0);
    vdb_db *db = nullptr;
    EXPECT_EQ(verify::db_open(env, "a.db", VDB_BTREE, 0, 0, 0, &db), ENOENT);
    ASSERT_EQ(vdb_env_close(env, 0), 0);
    vdb_engine_close_idle();
    // Nothing of a.db is left in the store, read as the engine alone sees it.
    std::string store = home.path() + "/__vdb_store";
    std::vector<std::string> names;
    ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::Options(), store, &names).ok());
    std::vector<rocksdb::ColumnFamilyDescriptor> descs;
    for (const std::string &n : names) descs.emplace_back(n, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle *> handles;
    rocksdb::DB *raw = nullptr;
    ASSERT_TRUE(
        rocksdb::DB::OpenForReadOnly(rocksdb::Options(), store, descs, &handles, &raw).ok());
    size_t left = 0;
    std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++left;
    it.reset();
    for (rocksdb::ColumnFamilyHandle *h : handles) raw->DestroyColumnFamilyHandle(h);
    delete raw;
    EXPECT_EQ(left, 0u);
}

using Walk = std::vector<std::pair<std::string, std::string>>;

Walk walk_all(vdb_db *db) {
    Walk w;
    vdb_cursor *c = nullptr;
    if (vdb_db_cursor(db, nullptr, &c, 0) != 0) return w;
    db_datum k = datum_out(), v = datum_out();
    for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &k, &v, op) == 0; op = VDB_NEXT)
        w.emplace_back(bytes_of(k), bytes_of(v));
    vdb_cursor_close(c);
    return w;
}

// The kept counts that stat answers with every flag.
void expect_stat(vdb_db *db, const Walk &w) {
    uint32_t keys = 0;
    for (size_t i = 0; i < w.size(); ++i) keys += i == 0 || w[i].first != w[i - 1].first;
    for (uint32_t flags : {0u, uint32_t{VDB_CACHED_COUNTS}}) {
        uint32_t *words = nullptr;
        ASSERT_EQ(vdb_db_stat(db, &words, nullptr, flags), 0);
        EXPECT_EQ(words[1], keys) << "nkeys, flags " << flags;
        EXPECT_EQ(words[2], w.size()) << "ndata, flags " << flags;
        __os_free(words, 0);
    }
}

// Key range of sampled keys, present and absent, gives the walk's
// fractions exactly.
void expect_key_ranges(vdb_db *db, const Walk &w, const std::vector<std::string> &samples) {
    for (const std::string &k : samples) {
        size_t below = 0, under = 0;
        for (const auto &item : w) {
            below += item.first < k;
            under += item.first == k;
        }
        verify::expect_exact_key_range(db, nullptr, k, below, under, w.size());
    }
}

// Record numbers of a numbered btree both ways: record n (for sampled n,
// and one past the last) is the n-th walked, and each walked record's number
// is its place in the walk.
void expect_record_numbers(vdb_db *db, const Walk &w) {
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(db, nullptr, &c, 0), 0);
    for (uint32_t n = 1; n <= w.size() + 1; n += n > w.size() ? 1 : 1 + n % 41) {
        std::string k = verify::recno_key(n);
        db_datum key = datum_of(k), data = datum_out();
        int ret = vdb_cursor_get(c, &key, &data, VDB_SET_RECNO);
        if (n > w.size()) {
            EXPECT_EQ(ret, VDB_NOTFOUND) << "record " << n << " past the last";
            break;
        }
        ASSERT_EQ(ret, 0) << "record " << n;
        EXPECT_EQ(bytes_of(key), w[n - 1].first) << "record " << n;
        EXPECT_EQ(bytes_of(data), w[n - 1].second) << "record " << n;
    }
    db_datum k = datum_out(), v = datum_out();
    uint32_t at = 0;
    for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &k, &v, op) == 0; op = VDB_NEXT) {
        db_datum number = datum_out();
        ASSERT_EQ(vdb_cursor_get(c, &k, &number, VDB_GET_RECNO), 0);
        ASSERT_EQ(verify::recno_of(bytes_of(number)), ++at) << "number of " << bytes_of(k);
    }
    EXPECT_EQ(at, w.size());
    vdb_cursor_close(c);
}

// Each duplicates key's cursor count is the number of its items walked.
void expect_dup_counts(vdb_db *db, const Walk &w) {
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(db, nullptr, &c, 0), 0);
    for (size_t i = 0, end = 0; i < w.size(); i = end) {
        for (end = i; end < w.size() && w[end].first == w[i].first;) ++end;
        db_datum key = datum_of(w[i].first), data = datum_out();
        uint32_t n = 0;
        ASSERT_EQ(vdb_cursor_get(c, &key, &data, VDB_SET), 0) << w[i].first;
        ASSERT_EQ(vdb_cursor_count(c, &n, 0), 0);
        EXPECT_EQ(n, end - i) << "count of " << w[i].first;
    }
    vdb_cursor_close(c);
}

// Each lookup by data lands on the first item holding it under its key: as
// many items follow under the key as the walk saw.
void expect_lookups_by_data(vdb_db *db, const Walk &w) {
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(db, nullptr, &c, 0), 0);
    for (size_t i = 0, end = 0; i < w.size(); i = end) {
        for (end = i; end < w.size() && w[end].first == w[i].first;) ++end;
        for (size_t j = i; j < end; ++j) {
            auto same = [&](const std::pair<std::string, std::string> &item) {
                return item.second == w[j].second;
            };
            if (std::find_if(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(j),
                             same) != w.begin() + static_cast<long>(j))
                continue;
            db_datum kk = datum_of(w[j].first), dd = datum_of(w[j].second);
            ASSERT_EQ(vdb_cursor_get(c, &kk, &dd, VDB_GET_BOTH), 0) << w[j].second;
            size_t after = 0;
            while (vdb_cursor_get(c, &kk, &dd, VDB_NEXT_DUP) == 0) ++after;
            EXPECT_EQ(after, end - j - 1) << w[j].first << " " << w[j].second;
        }
    }
    vdb_cursor_close(c);
}

// Record n of a renumbering recno is the n-th walked, by both ranks: the
// walk's keys are 1, 2, ..., number n names the walk's n-th record, and a
// copy of the walking cursor there (which knows no number yet) ranks it n;
// no record past the last.
void expect_renumbered(vdb_db *db, const Walk &w) {
    vdb_cursor *c = nullptr;
    ASSERT_EQ(vdb_db_cursor(db, nullptr, &c, 0), 0);
    db_datum k = datum_out(), v = datum_out();
    uint32_t n = 0;
    for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &k, &v, op) == 0; op = VDB_NEXT) {
        SCOPED_TRACE("record " + std::to_string(++n));
        ASSERT_LE(n, w.size());
        ASSERT_EQ(bytes_of(k), verify::recno_key(n));
        std::string number = verify::recno_key(n);
        db_datum key = datum_of(number), got = datum_out(), none = datum_out();
        ASSERT_EQ(vdb_db_get(db, nullptr, &key, &got, 0), 0);
        EXPECT_EQ(bytes_of(got), w[n - 1].second);
        vdb_cursor *copy = nullptr;
        ASSERT_EQ(vdb_cursor_dup(c, &copy, VDB_POSITION), 0);
        ASSERT_EQ(vdb_cursor_get(copy, &none, &got, VDB_GET_RECNO), 0);
        EXPECT_EQ(bytes_of(got), number);
        vdb_cursor_close(copy);
    }
    vdb_cursor_close(c);
    EXPECT_EQ(n, w.size());
    EXPECT_EQ(lookup(db, verify::recno_key(n + 1)), "<" + status_name(VDB_NOTFOUND) + ">");
}

// Counts, ranks and the index of duplicates by data are kept beside the
// records, written in the same commits: killed in the middle of its fill or
// its churn (thousands of records, enough for the counted blocks to split
// and merge), the child leaves counts, record numbers (of the numbered btree
// and the renumbering recno), duplicate counts, key ranges and lookups by
// data that agree with a walk of every database.
TEST(CrashTest, KeptCountsAgreeWithAWalkAfterAKill) {
    const struct {
        const char *name;
        int type;
        void (*check)(vdb_db *, const Walk &);
    } dbs[] = {{"a.db", VDB_BTREE, nullptr},
               {"n.db", VDB_BTREE, expect_record_numbers},
               {"c.db", VDB_BTREE, expect_dup_counts},
               {"r.db", VDB_RECNO, expect_renumbered}};
    std::vector<std::string> samples;
    for (int i = 0; i < 4000; i += 97) samples.push_back("k" + std::to_string(i));
    for (int i = 0; i < 160; i += 7) samples.push_back("d" + std::to_string(i));
    samples.insert(samples.end(), {"", "a", "k", "z"});
    for (uint32_t reported : {3u, 150u, 1000u}) {
        SCOPED_TRACE("killed after " + std::to_string(reported) + " commits");
        verify::TempHome home;
        Child child = start_child({home.path(), "counts"});
        ASSERT_GT(child.pid, 0);
        bool reached = await_reports(child, reported, false);
        kill_child(child);
        ASSERT_TRUE(reached);
        vdb_env *env = nullptr;
        ASSERT_EQ(verify::env_open(home.path(), kRecover, &env), 0);
        for (const auto &d : dbs) {
            SCOPED_TRACE(d.name);
            vdb_db *db = nullptr;
            ASSERT_EQ(verify::db_open(env, d.name, d.type, 0, 0, 0, &db), 0);
            Walk w = walk_all(db);
            expect_stat(db, w);
            expect_lookups_by_data(db, w);
            if (d.type == VDB_BTREE) expect_key_ranges(db, w, samples);
            if (d.check != nullptr) d.check(db, w);
        }
        vdb_env_close(env, 0);
    }
}
