// What the operators' side tests share on the client side: an environment
// opened in a served home on a connected connection, and a btree database
// in it, made when missing.
#ifndef VDB_TESTS_E2E_OPS_FIXTURE_H
#define VDB_TESTS_E2E_OPS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "vdb.h"
#include "vdb_client.h"

namespace vdb_test {

const uint32_t kOpsEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

inline void open_env(vdb::Connection *conn, const std::string &home, vdb::Env *env) {
    ASSERT_EQ(vdb::Env::create(conn, 0, env), 0);
    ASSERT_EQ(env->open(home, kOpsEnvFlags, 0), 0);
}

inline void open_db(const vdb::Env &env, const std::string &file, vdb::Db *db) {
    ASSERT_EQ(vdb::Db::create(env, 0, db), 0);
    ASSERT_EQ(db->open(file, "", VDB_BTREE, VDB_CREATE, 0), 0);
}

}  // namespace vdb_test

#endif  // VDB_TESTS_E2E_OPS_FIXTURE_H
