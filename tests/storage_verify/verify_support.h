// Helpers shared by the storage verification tests: a throw-away home
// directory, datum builders, record-number keys and a one-call environment
// open. Everything here is test plumbing; nothing reaches into the library
// past its public header.
#ifndef VDB_TESTS_STORAGE_VERIFY_SUPPORT_H
#define VDB_TESTS_STORAGE_VERIFY_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vdb.h"

namespace verify {

// A fresh directory under /tmp, removed with everything in it on destruction
// (its engine closed first, when no handle holds it).
// path() is empty when mkdtemp failed (the constructor reports it to gtest).
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Removes a directory tree; used by TempHome and by tests that clean up early.
void remove_tree(const std::string &path);

// The environment flags every transactional test uses.
constexpr uint32_t kTxnEnvFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// Creates and opens an environment on home. Returns 0 with *result set, or
// the failing status with *result null (the half-made handle is released).
int env_open(const std::string &home, uint32_t flags, vdb_env **result);

// Creates and opens a database through env with the given set_flags word and,
// when re_len is not 0, that record length. Returns 0 with *result set, or
// the failing status with *result null.
int db_open(vdb_env *env, const char *name, int type, uint32_t db_flags, uint32_t re_len,
            uint32_t open_flags, vdb_db **result);

// A datum that reads the bytes of s (which must outlive the call).
db_datum datum_of(const std::string &s);
// An empty datum for results returned in handle memory.
db_datum datum_out(uint32_t flags = 0);
// The bytes a datum describes.
std::string bytes_of(const db_datum &d);

// A record number in the host byte order the library uses for recno/queue keys.
std::string recno_key(uint32_t recno);
// The record number held by a 4-byte key; 0 when the key is not 4 bytes.
uint32_t recno_of(const std::string &key);

// Printable form of arbitrary bytes, for failure messages: "61 00 ff".
std::string hex(const std::string &bytes);
// "VDB_NOTFOUND (-30991)" and friends.
std::string status_name(int status);

// A key range of k through txn must give exactly below / total, under /
// total and the rest (0 each in an empty database); gtest failures else.
void expect_exact_key_range(vdb_db *db, vdb_txn *txn, const std::string &k, size_t below,
                            size_t under, size_t total);

// Resident set size of this process in KiB, from /proc/self/status; -1 when
// it cannot be read.
long resident_kib();

}  // namespace verify

#endif  // VDB_TESTS_STORAGE_VERIFY_SUPPORT_H
