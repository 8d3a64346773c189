// Test support: a file system over the machine's own that keeps, for every
// file written through it, how many bytes have been written and how many of them
// a sync made durable. It can add a delay to each sync (a slow disk), fail
// the next syncs of write-ahead logs (a disk that reports EIO), and lose
// power: from power_off on nothing becomes durable (a log's sync fails,
// renames and deletes are not made), and drop_unsynced then cuts each file
// back to what its last sync covered, as a machine would find its disk
// after the power came back. A sync counts only if the power is still on
// when it returns. Thread-safe: the engine's
// threads and the test's share it.
#ifndef VDB_TESTS_SUPPORT_FAULT_FS_H
#define VDB_TESTS_SUPPORT_FAULT_FS_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

namespace vdb_test {

struct FaultFile;

class FaultFs : public rocksdb::FileSystemWrapper {
  public:
    FaultFs();
    const char *Name() const override { return "VdbFaultFs"; }

    // An engine environment over this file system, owned by it.
    rocksdb::Env *env() { return env_.get(); }

    void set_sync_delay_us(unsigned us) { delay_us_.store(us); }
    // The next n syncs of write-ahead logs fail with an I/O error.
    void fail_log_syncs(int n) { fail_log_syncs_.store(n); }
    // The next n appends to write-ahead logs fail with an I/O error.
    void fail_log_writes(int n) { fail_log_writes_.store(n); }
    // Syncs that returned success so far.
    uint64_t syncs() const { return syncs_.load(); }
    // Writes to write-ahead logs so far, and the bytes they took.
    uint64_t log_appends() const { return log_appends_.load(); }
    uint64_t log_bytes() const { return log_bytes_.load(); }

    void power_off();
    // With the power off and every engine on it closed: each file written
    // since the last power_on keeps only the bytes its last sync covered
    // (none, when it has never been synced). The record is then forgotten.
    void drop_unsynced();
    void power_on();

    // Internal, for the file wrappers.
    bool off() const { return off_.load(); }
    // Whether this append to a log is one of those that fail_log_writes armed.
    bool log_write_fails() {
        int left = fail_log_writes_.load();
        while (left > 0 && !fail_log_writes_.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }
    bool sync_of(FaultFile *file);
    void wrote(FaultFile *file, uint64_t n);

    rocksdb::IOStatus NewWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                      std::unique_ptr<rocksdb::FSWritableFile> *r,
                                      rocksdb::IODebugContext *dbg) override;
    rocksdb::IOStatus ReopenWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                         std::unique_ptr<rocksdb::FSWritableFile> *r,
                                         rocksdb::IODebugContext *dbg) override;
    rocksdb::IOStatus ReuseWritableFile(const std::string &f, const std::string &old,
                                        const rocksdb::FileOptions &o,
                                        std::unique_ptr<rocksdb::FSWritableFile> *r,
                                        rocksdb::IODebugContext *dbg) override;
    rocksdb::IOStatus RenameFile(const std::string &src, const std::string &target,
                                 const rocksdb::IOOptions &o,
                                 rocksdb::IODebugContext *dbg) override;
    rocksdb::IOStatus DeleteFile(const std::string &f, const rocksdb::IOOptions &o,
                                 rocksdb::IODebugContext *dbg) override;

  private:
    rocksdb::IOStatus wrap(const std::string &f, rocksdb::IOStatus s, uint64_t size,
                           std::unique_ptr<rocksdb::FSWritableFile> *r);

    std::unique_ptr<rocksdb::Env> env_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<FaultFile>> files_;
    std::atomic<bool> off_{false};
    std::atomic<unsigned> delay_us_{0};
    std::atomic<int> fail_log_syncs_{0};
    std::atomic<int> fail_log_writes_{0};
    std::atomic<uint64_t> syncs_{0};
    std::atomic<uint64_t> log_appends_{0}, log_bytes_{0};
};

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_FAULT_FS_H
