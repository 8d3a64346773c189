// Test hooks of the library that name engine types, kept out of vdb.h so
// that its callers see none of the engine.
#ifndef VDB_STORAGE_VDB_TESTING_H
#define VDB_STORAGE_VDB_TESTING_H

namespace rocksdb {
class Env;
}

// The engines opened after this call run on env (null: the engine's default),
// for tests that wrap the file system (a slow disk, a power loss, a failing
// sync). env must outlive them.
void vdb_test_engine_env(rocksdb::Env *env);

#endif  // VDB_STORAGE_VDB_TESTING_H
