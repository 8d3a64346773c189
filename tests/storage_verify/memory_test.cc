// The memory bound: one home with 1,000 open, empty databases must keep the
// process under 256 MiB resident. A server holds one database handle per
// client database, so a per-database cost that is cheap alone (a write
// buffer, a cache, a table reader each) multiplies here. The figure is
// printed so that a creeping cost shows while still under the bound.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "verify_support.h"

TEST(MemoryTest, ThousandOpenDatabasesStayUnderBound) {
    const int kDatabases = 1000;
    const long kBoundKib = 256 * 1024;
    verify::TempHome home;
    ASSERT_FALSE(home.path().empty());
    vdb_env *env = nullptr;
    ASSERT_EQ(verify::env_open(home.path(), verify::kTxnEnvFlags, &env), 0);
    long before = verify::resident_kib();

    std::vector<vdb_db *> dbs;
    for (int i = 0; i < kDatabases; ++i) {
        std::string name = "db" + std::to_string(i) + ".db";
        vdb_db *db = nullptr;
        int ret = verify::db_open(env, name.c_str(), VDB_BTREE, 0, 0, VDB_CREATE, &db);
        ASSERT_EQ(ret, 0) << name << ": " << verify::status_name(ret);
        dbs.push_back(db);
    }
    long after = verify::resident_kib();
    ASSERT_GT(after, 0) << "VmRSS unreadable";
    printf("resident with %d open databases: %ld KiB (%ld KiB before opening them)\n", kDatabases,
           after, before);
    EXPECT_LT(after, kBoundKib);

    // Every handle still answers.
    std::string k = "key";
    db_datum key = verify::datum_of(k), data = verify::datum_out();
    EXPECT_EQ(vdb_db_get(dbs.front(), nullptr, &key, &data, 0), VDB_NOTFOUND);
    EXPECT_EQ(vdb_db_get(dbs.back(), nullptr, &key, &data, 0), VDB_NOTFOUND);
    EXPECT_EQ(vdb_env_close(env, 0), 0);
}
