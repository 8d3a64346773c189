// The engine's file system as the library gives it to each engine: the
// machine's (or a test's) with the write-ahead log files wrapped, so that
// the first failed write or sync of a log marks the engine failed from
// inside the failing call, ahead of the engine's own reaction, and the
// sync helper learns when its sync has reached the file (vdb_sync.h).
// Everything else passes through untouched.
#include <memory>
#include <string>

#include <rocksdb/file_system.h>

#include "vdb_sync.h"

namespace vdb {
namespace {

class GuardedLog : public rocksdb::FSWritableFileOwnerWrapper {
  public:
    GuardedLog(std::unique_ptr<rocksdb::FSWritableFile> &&t, vdb_sync *s)
        : FSWritableFileOwnerWrapper(std::move(t)), s_(s) {}

    rocksdb::IOStatus Append(const rocksdb::Slice &data, const rocksdb::IOOptions &o,
                             rocksdb::IODebugContext *dbg) override {
        return wrote(target()->Append(data, o, dbg));
    }
    rocksdb::IOStatus Append(const rocksdb::Slice &data, const rocksdb::IOOptions &o,
                             const rocksdb::DataVerificationInfo &info,
                             rocksdb::IODebugContext *dbg) override {
        return wrote(target()->Append(data, o, info, dbg));
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice &data, uint64_t offset,
                                       const rocksdb::IOOptions &o,
                                       rocksdb::IODebugContext *dbg) override {
        return wrote(target()->PositionedAppend(data, offset, o, dbg));
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice &data, uint64_t offset,
                                       const rocksdb::IOOptions &o,
                                       const rocksdb::DataVerificationInfo &info,
                                       rocksdb::IODebugContext *dbg) override {
        return wrote(target()->PositionedAppend(data, offset, o, info, dbg));
    }
    rocksdb::IOStatus Flush(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return wrote(target()->Flush(o, dbg));
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        sync_reached(s_);
        return synced(target()->Sync(o, dbg));
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        sync_reached(s_);
        return synced(target()->Fsync(o, dbg));
    }
    rocksdb::IOStatus RangeSync(uint64_t offset, uint64_t n, const rocksdb::IOOptions &o,
                                rocksdb::IODebugContext *dbg) override {
        return synced(target()->RangeSync(offset, n, o, dbg));
    }

  private:
    rocksdb::IOStatus wrote(rocksdb::IOStatus st) {
        if (!st.ok()) sync_fail(s_, st, false);
        return st;
    }
    rocksdb::IOStatus synced(rocksdb::IOStatus st) {
        if (!st.ok()) sync_fail(s_, st, true);
        return st;
    }

    vdb_sync *s_;
};

bool is_log(const std::string &path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0;
}

class LogGuardFs : public rocksdb::FileSystemWrapper {
  public:
    LogGuardFs(const std::shared_ptr<rocksdb::FileSystem> &base, vdb_sync *s)
        : FileSystemWrapper(base), s_(s) {
        s_->refs.fetch_add(1);
    }
    ~LogGuardFs() override { vdb_sync_release(s_); }
    const char *Name() const override { return "VdbLogGuardFs"; }

    rocksdb::IOStatus NewWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                      std::unique_ptr<rocksdb::FSWritableFile> *r,
                                      rocksdb::IODebugContext *dbg) override {
        return wrap(f, target()->NewWritableFile(f, o, r, dbg), r);
    }
    rocksdb::IOStatus ReopenWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                         std::unique_ptr<rocksdb::FSWritableFile> *r,
                                         rocksdb::IODebugContext *dbg) override {
        return wrap(f, target()->ReopenWritableFile(f, o, r, dbg), r);
    }
    rocksdb::IOStatus ReuseWritableFile(const std::string &f, const std::string &old,
                                        const rocksdb::FileOptions &o,
                                        std::unique_ptr<rocksdb::FSWritableFile> *r,
                                        rocksdb::IODebugContext *dbg) override {
        return wrap(f, target()->ReuseWritableFile(f, old, o, r, dbg), r);
    }

  private:
    rocksdb::IOStatus wrap(const std::string &f, rocksdb::IOStatus st,
                           std::unique_ptr<rocksdb::FSWritableFile> *r) {
        if (st.ok() && is_log(f)) *r = std::make_unique<GuardedLog>(std::move(*r), s_);
        return st;
    }

    vdb_sync *s_;
};

}  // namespace

std::unique_ptr<rocksdb::Env> log_guard_env(rocksdb::Env *base, vdb_sync *s) {
    std::shared_ptr<rocksdb::FileSystem> fs =
        base != nullptr ? base->GetFileSystem() : rocksdb::FileSystem::Default();
    return rocksdb::NewCompositeEnv(std::make_shared<LogGuardFs>(fs, s));
}

}  // namespace vdb
