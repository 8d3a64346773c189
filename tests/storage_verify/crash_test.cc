// Crash recovery: a child process (vdb_crash_child) writes to a home and is
// killed with SIGKILL at a chosen point; the home is then opened again in this
// process, whose first open of it runs recovery. Every committed transaction
// must be there whole, nothing of the one left open, and a put made outside
// any transaction must have survived too. The child reports each commit
// through a pipe, so the test knows exactly what was promised before the kill.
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
        // Nothing beyond what was committed: no stray records of any kind.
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

// A renumbering database's record at the walk's nth step, by both ranks:
// number n names it, and a copy of the walking cursor (which knows no
// number yet) ranks it n.
void check_rank(vdb_db *db, vdb_cursor *c, uint32_t n, const std::string &data) {
    std::string number = verify::recno_key(n);
    db_datum key = datum_of(number), got = datum_out(), none = datum_out();
    ASSERT_EQ(vdb_db_get(db, nullptr, &key, &got, 0), 0);
    EXPECT_EQ(bytes_of(got), data);
    vdb_cursor *copy = nullptr;
    ASSERT_EQ(vdb_cursor_dup(c, &copy, VDB_POSITION), 0);
    ASSERT_EQ(vdb_cursor_get(copy, &none, &got, VDB_GET_RECNO), 0);
    EXPECT_EQ(bytes_of(got), number);
    vdb_cursor_close(copy);
}

// Counts, ranks and the index of duplicates by data are kept beside the
// records, written in the same commits: killed in the middle of its churn,
// the child leaves counts that agree with a walk of every database,
// duplicates keys included, ranks of the renumbering one that agree with
// the walk's order, and lookups by data that find the first such item.
TEST(CrashTest, KeptCountsAgreeWithAWalkAfterAKill) {
    const struct {
        const char *name;
        int type;
    } dbs[] = {{"a.db", VDB_BTREE}, {"c.db", VDB_BTREE}, {"r.db", VDB_RECNO}};
    for (uint32_t reported : {3u, 80u}) {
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
            uint32_t items = 0, keys = 0;
            std::string last;
            std::vector<std::pair<std::string, std::vector<std::string>>> walked;
            vdb_cursor *c = nullptr;
            ASSERT_EQ(vdb_db_cursor(db, nullptr, &c, 0), 0);
            db_datum k = datum_out(), v = datum_out();
            for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &k, &v, op) == 0; op = VDB_NEXT) {
                if (items++ == 0 || bytes_of(k) != last) {
                    ++keys;
                    walked.push_back({bytes_of(k), {}});
                }
                last = bytes_of(k);
                walked.back().second.push_back(bytes_of(v));
                if (d.type == VDB_RECNO) {
                    SCOPED_TRACE("record " + std::to_string(items));
                    check_rank(db, c, items, bytes_of(v));
                }
            }
            // Each lookup by data lands on the first item holding it: as
            // many items follow under its key as the walk saw.
            for (const auto &key : walked) {
                for (size_t i = 0; i < key.second.size(); ++i) {
                    if (std::find(key.second.begin(), key.second.begin() + i, key.second[i]) !=
                        key.second.begin() + i)
                        continue;
                    db_datum kk = datum_of(key.first), dd = datum_of(key.second[i]);
                    ASSERT_EQ(vdb_cursor_get(c, &kk, &dd, VDB_GET_BOTH), 0) << key.second[i];
                    size_t after = 0;
                    while (vdb_cursor_get(c, &kk, &dd, VDB_NEXT_DUP) == 0) ++after;
                    EXPECT_EQ(after, key.second.size() - i - 1)
                        << key.first << " " << key.second[i];
                }
            }
            vdb_cursor_close(c);
            for (uint32_t flags : {0u, uint32_t{VDB_CACHED_COUNTS}}) {
                uint32_t *words = nullptr;
                ASSERT_EQ(vdb_db_stat(db, &words, nullptr, flags), 0);
                EXPECT_EQ(words[1], keys) << "nkeys, flags " << flags;
                EXPECT_EQ(words[2], items) << "ndata, flags " << flags;
                __os_free(words, 0);
            }
        }
        vdb_env_close(env, 0);
    }
}
