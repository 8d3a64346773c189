// The fixture every storage unit test shares: a throw-away home with one
// open transactional environment, and small helpers to open databases and
// to put, get and walk records by string. Only the public header is used.
#ifndef VDB_TESTS_STORAGE_FIXTURE_H
#define VDB_TESTS_STORAGE_FIXTURE_H

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/merge_operator.h>

#include "vdb.h"

namespace storage_test {

constexpr uint32_t kEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// A datum over bytes that outlive it: a named string or a literal.
inline db_datum in(const std::string &s) {
    db_datum d{};
    d.data = const_cast<char *>(s.data());
    d.size = static_cast<uint32_t>(s.size());
    return d;
}
db_datum in(std::string &&) = delete;
inline db_datum in(const char *s) {
    db_datum d{};
    d.data = const_cast<char *>(s);
    d.size = static_cast<uint32_t>(strlen(s));
    return d;
}

inline std::string bytes(const db_datum &d) {
    return std::string(static_cast<const char *>(d.data), d.size);
}

// Enough of the store's count merge for the engine to replay its log, for
// tests that open a store directly: each merge keeps its last operand.
class LastOperand : public rocksdb::AssociativeMergeOperator {
  public:
    bool Merge(const rocksdb::Slice &, const rocksdb::Slice *, const rocksdb::Slice &value,
               std::string *new_value, rocksdb::Logger *) const override {
        new_value->assign(value.data(), value.size());
        return true;
    }
    const char *Name() const override { return "vdb.count_add"; }
};

inline std::string rec(uint32_t n) {
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path), 0;
}

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vdb_storage_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ASSERT_EQ(open_env(&env_), 0);
    }
    void TearDown() override {
        if (env_ != nullptr) vdb_env_close(env_, 0);
        nftw(home_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    int open_env(vdb_env **result, uint32_t flags = kEnvFlags) {
        vdb_env *env = nullptr;
        int ret = db_env_create(&env, 0);
        if (ret == 0) ret = vdb_env_open(env, home_.c_str(), flags, 0);
        if (ret != 0 && env != nullptr) vdb_env_close(env, 0);
        *result = ret == 0 ? env : nullptr;
        return ret;
    }

    // Closes and reopens the environment; every database handle goes with it.
    void reopen() {
        ASSERT_EQ(vdb_env_close(env_, 0), 0);
        ASSERT_EQ(open_env(&env_), 0);
    }

    int open_db(vdb_db **result, const char *name, int type, uint32_t set_flags = 0,
                uint32_t re_len = 0, uint32_t open_flags = VDB_CREATE,
                const char *subdb = nullptr) {
        vdb_db *db = nullptr;
        int ret = db_create(&db, env_, 0);
        if (ret != 0) return ret;
        if (set_flags != 0) ret = vdb_db_set_flags(db, set_flags);
        if (ret == 0 && re_len != 0) ret = vdb_db_set_re_len(db, re_len);
        if (ret == 0) ret = vdb_db_open(db, name, subdb, type, open_flags, 0);
        if (ret != 0) {
            vdb_db_close(db, 0);
            db = nullptr;
        }
        *result = db;
        return ret;
    }

    vdb_db *db(const char *name, int type, uint32_t set_flags = 0, uint32_t re_len = 0) {
        vdb_db *d = nullptr;
        EXPECT_EQ(open_db(&d, name, type, set_flags, re_len), 0) << name;
        return d;
    }

    static int put(vdb_db *d, const std::string &k, const std::string &v, uint32_t flags = 0,
                   vdb_txn *txn = nullptr) {
        db_datum key = in(k), data = in(v);
        return vdb_db_put(d, txn, &key, &data, flags);
    }

    // The record's data, or the status name-ish "#<status>" when there is none.
    static std::string get(vdb_db *d, const std::string &k, vdb_txn *txn = nullptr,
                           uint32_t flags = 0) {
        db_datum key = in(k), data{};
        int ret = vdb_db_get(d, txn, &key, &data, flags);
        return ret == 0 ? bytes(data) : "#" + std::to_string(ret);
    }

    // Every key/data pair in cursor order, "key=data" each.
    static std::vector<std::string> walk(vdb_db *d, vdb_txn *txn = nullptr) {
        std::vector<std::string> out;
        vdb_cursor *c = nullptr;
        EXPECT_EQ(vdb_db_cursor(d, txn, &c, 0), 0);
        db_datum key{}, data{};
        for (uint32_t op = VDB_FIRST; vdb_cursor_get(c, &key, &data, op) == 0; op = VDB_NEXT)
            out.push_back(bytes(key) + "=" + bytes(data));
        vdb_cursor_close(c);
        return out;
    }

    // Closes the environment and its engine, then opens the store directly,
    // as a store of an older format is found, and hands edit each of its
    // column families.
    void edit_store(const std::function<void(rocksdb::DB *, rocksdb::ColumnFamilyHandle *)> &edit) {
        ASSERT_EQ(vdb_env_close(env_, 0), 0);
        env_ = nullptr;
        vdb_engine_close_idle();
        std::string store = home_ + "/__vdb_store";
        std::vector<std::string> names;
        ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::Options(), store, &names).ok());
        rocksdb::ColumnFamilyOptions merging;
        merging.merge_operator = std::make_shared<LastOperand>();
        std::vector<rocksdb::ColumnFamilyDescriptor> descs;
        for (const std::string &n : names) descs.emplace_back(n, merging);
        std::vector<rocksdb::ColumnFamilyHandle *> handles;
        rocksdb::DB *raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), store, descs, &handles, &raw).ok());
        for (rocksdb::ColumnFamilyHandle *h : handles) edit(raw, h);
        for (rocksdb::ColumnFamilyHandle *h : handles) raw->DestroyColumnFamilyHandle(h);
        delete raw;
    }

    std::string home_;
    vdb_env *env_ = nullptr;
};

}  // namespace storage_test

#endif  // VDB_TESTS_STORAGE_FIXTURE_H
