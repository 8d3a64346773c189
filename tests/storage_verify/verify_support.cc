// Test plumbing for the storage verification suite: temporary homes, datum
// conversion, status names and the resident-size probe. See verify_support.h.
#include "verify_support.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace verify {

TempHome::TempHome() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/vdb_verify_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path_ = tmpl;
}

TempHome::~TempHome() {
    if (path_.empty()) return;
    // The engine, idle once the test's handles are closed, is closed ahead
    // of its directory: one left open goes on flushing and compacting, and
    // a compaction it schedules that has not run when the process ends
    // leaves its job record behind for the leak check.
    vdb_engine_close_home(path_.c_str());
    remove_tree(path_);
}

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    // A nonzero return would stop the nftw walk, so an entry that cannot be removed does not keep
    // the rest from being tried.
    return 0;
}

}  // namespace

// FTW_PHYS keeps the walk from following symbolic links: a link is removed itself, and its target
// outside the tree stays untouched.
void remove_tree(const std::string &path) {
    // Depth first, so directories are empty by the time they are removed.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int env_open(const std::string &home, uint32_t flags, vdb_env **result) {
    *result = nullptr;
    vdb_env *env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret != 0) return ret;
    ret = vdb_env_open(env, home.c_str(), flags, 0);
    if (ret != 0) {
        // The handle exists once db_env_create succeeds, so a failed open still has to close it;
        // ret keeps the status of the open.
        vdb_env_close(env, 0);
        return ret;
    }
    *result = env;
    return 0;
}

int db_open(vdb_env *env, const char *name, int type, uint32_t db_flags, uint32_t re_len,
            uint32_t open_flags, vdb_db **result) {
    *result = nullptr;
    vdb_db *db = nullptr;
    int ret = db_create(&db, env, 0);
    if (ret != 0) return ret;
    // Flags and record length are set before the open. Each step runs only while ret is 0, so the
    // first failure is the status returned.
    if (db_flags != 0) ret = vdb_db_set_flags(db, db_flags);
    if (ret == 0 && re_len != 0) ret = vdb_db_set_re_len(db, re_len);
    if (ret == 0) ret = vdb_db_open(db, name, nullptr, type, open_flags, 0);
    if (ret != 0) {
        vdb_db_close(db, 0);
        return ret;
    }
    *result = db;
    return 0;
}

db_datum datum_of(const std::string &s) {
    db_datum d;
    memset(&d, 0, sizeof(d));
    // The datum borrows the string's buffer without copying; changing or destroying s leaves it
    // dangling.
    d.data = const_cast<char *>(s.data());
    d.size = static_cast<uint32_t>(s.size());
    return d;
}

db_datum datum_out(uint32_t flags) {
    db_datum d;
    memset(&d, 0, sizeof(d));
    d.flags = flags;
    return d;
}

std::string bytes_of(const db_datum &d) {
    if (d.data == nullptr || d.size == 0) return std::string();
    return std::string(static_cast<const char *>(d.data), d.size);
}

std::string recno_key(uint32_t recno) {
    // The explicit length keeps zero bytes: on a little-endian host, record 1 becomes 01 00 00 00.
    return std::string(reinterpret_cast<const char *>(&recno), sizeof(recno));
}

uint32_t recno_of(const std::string &key) {
    uint32_t n = 0;
    if (key.size() != sizeof(n)) return 0;
    memcpy(&n, key.data(), sizeof(n));
    return n;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // With a signed char, bytes from 0x80 up would give negative indexes into digits; unsigned,
    // 0xff gives 15 and 15, hence "ff".
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // Brackets make empty input visible as "[]".
    return "[" + out + "]";
}

std::string status_name(int status) {
    static const struct {
        int code;
        const char *name;
    } names[] = {
        {0, "0"},
        {VDB_INCOMPLETE, "VDB_INCOMPLETE"},
        {VDB_KEYEMPTY, "VDB_KEYEMPTY"},
        {VDB_KEYEXIST, "VDB_KEYEXIST"},
        {VDB_LOCK_DEADLOCK, "VDB_LOCK_DEADLOCK"},
        {VDB_LOCK_NOTGRANTED, "VDB_LOCK_NOTGRANTED"},
        {VDB_NOTFOUND, "VDB_NOTFOUND"},
        {VDB_OLD_VERSION, "VDB_OLD_VERSION"},
        {VDB_RUNRECOVERY, "VDB_RUNRECOVERY"},
        {EINVAL, "EINVAL"},
        {ENOENT, "ENOENT"},
        {EEXIST, "EEXIST"},
        {EBUSY, "EBUSY"},
        {ENOMEM, "ENOMEM"},
        {EACCES, "EACCES"},
    };
    for (const auto &n : names)
        if (n.code == status)
            return status == 0 ? "0" : std::string(n.name) + " (" + std::to_string(status) + ")";
    return std::to_string(status);
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is 6 characters long; strtol skips the padding after it and stops at the
        // unit.
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void expect_exact_key_range(vdb_db *db, vdb_txn *txn, const std::string &k, size_t below,
                            size_t under, size_t total) {
    SCOPED_TRACE("key range of " + hex(k) + " among " + std::to_string(total));
    db_datum key = datum_of(k);
    vdb_key_range r;
    int ret = vdb_db_key_range(db, txn, &key, &r, 0);
    // ASSERT_EQ returns from this helper only, so the calling test continues after a failure.
    ASSERT_EQ(ret, 0) << status_name(ret);
    // For an empty database the divisor becomes 1, making all three expected fractions 0 instead
    // of dividing by zero.
    double n = static_cast<double>(total == 0 ? 1 : total);
    EXPECT_NEAR(r.less, static_cast<double>(below) / n, 1e-9);
    EXPECT_NEAR(r.equal, static_cast<double>(under) / n, 1e-9);
    // The subtraction is unsigned, so below + under must not exceed total. With below 1, under 1
    // and total 4, the expected fractions are 0.25, 0.25 and 0.5.
    EXPECT_NEAR(r.greater, static_cast<double>(total - below - under) / n, 1e-9);
}

}  // namespace verify
