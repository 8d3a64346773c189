// The engine's file system as the library gives it to each engine: the
// machine's (or a test's) with the write-ahead log files wrapped, so that
// the first failed write or sync of a log marks the engine failed from
// inside the failing call, ahead of the engine's own reaction, and the
// sync helper learns when its sync has reached the file (vdb_sync.h).
//
// The engine of a fenced home (vdb_home_fence) has every file it writes
// wrapped too, and every call that changes the store (a write, sync,
// truncation, creation, rename, link or removal, a line of its
// informational log) first asks whether the lease the engine was opened
// under is over; if it is, the call is refused and the engine failed. The
// question is two atomic loads and a read of the monotonic clock, asked by
// whichever thread writes (the serving thread, the sync helper, the
// engine's flushes and compactions), so a process woken from a pause past
// the deadline writes nothing, however its threads are scheduled on waking.
// Everything else passes through untouched, and without a fence nothing
// but the logs is wrapped.
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include "vdb.h"
#include "vdb_mutex.h"
#include "vdb_sync.h"

namespace vdb {
namespace {

// The current lease (vdb_fence_lease). The number is stored ahead of the
// deadline and the deadline read ahead of the number, so that an engine of
// an older lease that reads the newer deadline also reads the newer number.
std::atomic<uint64_t> fence_lease{0};
std::atomic<uint64_t> fence_deadline_ns{0};
std::atomic<uint64_t> fence_refusals{0};

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Files and loggers that were open when their engine's lease ended: closing
// one would still change its file (a close trims what was allocated past
// the file's end), so they stay open until the process ends. Never
// destroyed, for the same reason.
struct kept_open {
    Mutex mu;
    std::vector<std::unique_ptr<rocksdb::FSWritableFile>> files GUARDED_BY(mu);
    std::vector<std::shared_ptr<rocksdb::Logger>> loggers GUARDED_BY(mu);
};
kept_open &kept() {
    static kept_open *k = new kept_open;
    return *k;
}

// An engine's fence: the lease it was opened under (0: none) and its sync
// record, which a refusal marks failed.
class Fence {
  public:
    Fence(uint64_t lease, vdb_sync *s) : lease_(lease), s_(s) {}

    // Whether the engine may no longer change its store.
    bool shut() const {
        if (lease_ == 0) return false;
        uint64_t deadline = fence_deadline_ns.load();
        return fence_lease.load() != lease_ || monotonic_ns() >= deadline;
    }
    bool on() const { return lease_ != 0; }

    // The answer to a call refused: an I/O error, and the engine failed as
    // after a failed sync, so that it serves nothing more.
    rocksdb::IOStatus refuse() const {
        fence_refusals.fetch_add(1);
        rocksdb::IOStatus st = rocksdb::IOStatus::IOError(VDB_FENCED_TEXT);
        sync_fail(s_, st, true, VDB_FENCED_TEXT);
        return st;
    }

    // f() unless the engine may no longer write.
    template <class F>
    rocksdb::IOStatus pass(F f) const {
        return shut() ? refuse() : f();
    }

  private:
    uint64_t lease_;
    vdb_sync *s_;
};

// A file the engine writes: a log (which fails the engine on its first
// failed write or sync) or, under a fence, any file.
class GuardedFile : public rocksdb::FSWritableFileWrapper {
  public:
    GuardedFile(std::unique_ptr<rocksdb::FSWritableFile> &&t, vdb_sync *s, const Fence &fence,
                bool log)
        : FSWritableFileWrapper(t.get()), file_(std::move(t)), s_(s), fence_(fence), log_(log) {}
    ~GuardedFile() override {
        if (!closed_ && fence_.shut()) keep();
    }

    rocksdb::IOStatus Append(const rocksdb::Slice &data, const rocksdb::IOOptions &o,
                             rocksdb::IODebugContext *dbg) override {
        return wrote([&] { return target()->Append(data, o, dbg); });
    }
    rocksdb::IOStatus Append(const rocksdb::Slice &data, const rocksdb::IOOptions &o,
                             const rocksdb::DataVerificationInfo &info,
                             rocksdb::IODebugContext *dbg) override {
        return wrote([&] { return target()->Append(data, o, info, dbg); });
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice &data, uint64_t offset,
                                       const rocksdb::IOOptions &o,
                                       rocksdb::IODebugContext *dbg) override {
        return wrote([&] { return target()->PositionedAppend(data, offset, o, dbg); });
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice &data, uint64_t offset,
                                       const rocksdb::IOOptions &o,
                                       const rocksdb::DataVerificationInfo &info,
                                       rocksdb::IODebugContext *dbg) override {
        return wrote([&] { return target()->PositionedAppend(data, offset, o, info, dbg); });
    }
    rocksdb::IOStatus Flush(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return wrote([&] { return target()->Flush(o, dbg); });
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return synced([&] { return target()->Sync(o, dbg); }, true);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return synced([&] { return target()->Fsync(o, dbg); }, true);
    }
    rocksdb::IOStatus RangeSync(uint64_t offset, uint64_t n, const rocksdb::IOOptions &o,
                                rocksdb::IODebugContext *dbg) override {
        return synced([&] { return target()->RangeSync(offset, n, o, dbg); }, false);
    }
    rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions &o,
                               rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->Truncate(size, o, dbg); });
    }
    rocksdb::IOStatus Allocate(uint64_t offset, uint64_t len, const rocksdb::IOOptions &o,
                               rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->Allocate(offset, len, o, dbg); });
    }
    void PrepareWrite(size_t offset, size_t len, const rocksdb::IOOptions &o,
                      rocksdb::IODebugContext *dbg) override {
        if (!fence_.shut()) target()->PrepareWrite(offset, len, o, dbg);
    }
    rocksdb::IOStatus Close(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        if (closed_) return rocksdb::IOStatus::OK();
        closed_ = true;
        if (!fence_.shut()) return target()->Close(o, dbg);
        keep();
        return fence_.refuse();
    }

  private:
    template <class F>
    rocksdb::IOStatus wrote(F f) {
        if (fence_.shut()) return fence_.refuse();
        rocksdb::IOStatus st = f();
        if (log_ && !st.ok()) sync_fail(s_, st, false);
        return st;
    }
    template <class F>
    rocksdb::IOStatus synced(F f, bool reaches) {
        if (fence_.shut()) return fence_.refuse();
        if (log_ && reaches) sync_reached(s_);
        rocksdb::IOStatus st = f();
        if (log_ && !st.ok()) sync_fail(s_, st, true);
        return st;
    }
    void keep() {
        closed_ = true;
        MutexLock lock(&kept().mu);
        kept().files.push_back(std::move(file_));
    }

    std::unique_ptr<rocksdb::FSWritableFile> file_;
    vdb_sync *s_;
    Fence fence_;
    bool log_;
    bool closed_ = false;
};

// A fenced engine's directory: its syncs make creations and renames durable.
class GuardedDir : public rocksdb::FSDirectoryWrapper {
  public:
    GuardedDir(std::unique_ptr<rocksdb::FSDirectory> &&t, const Fence &fence)
        : FSDirectoryWrapper(std::move(t)), fence_(fence) {}
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return FSDirectoryWrapper::Fsync(o, dbg); });
    }
    rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg,
                                          const rocksdb::DirFsyncOptions &d) override {
        return fence_.pass([&] { return FSDirectoryWrapper::FsyncWithDirOptions(o, dbg, d); });
    }

  private:
    Fence fence_;
};

// A fenced engine's informational log: each line is written out at once
// (they are few: warnings and errors), so that none is left in a buffer
// for a later close to write; past the fence lines are dropped.
class GuardedLogger : public rocksdb::Logger {
  public:
    GuardedLogger(std::shared_ptr<rocksdb::Logger> t, const Fence &fence)
        : Logger(t->GetInfoLogLevel()), t_(std::move(t)), fence_(fence) {}
    ~GuardedLogger() override {
        if (!closed_ && fence_.shut()) keep();
    }
    void Logv(const char *format, va_list ap) override {
        Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
    }
    void Logv(const rocksdb::InfoLogLevel level, const char *format, va_list ap) override {
        if (fence_.shut()) return;
        t_->Logv(level, format, ap);
        t_->Flush();
    }
    void LogHeader(const char *format, va_list ap) override {
        if (fence_.shut()) return;
        t_->LogHeader(format, ap);
        t_->Flush();
    }
    void Flush() override {
        if (!fence_.shut()) t_->Flush();
    }
    size_t GetLogFileSize() const override { return t_->GetLogFileSize(); }
    rocksdb::InfoLogLevel GetInfoLogLevel() const override { return t_->GetInfoLogLevel(); }
    void SetInfoLogLevel(const rocksdb::InfoLogLevel level) override { t_->SetInfoLogLevel(level); }

  protected:
    rocksdb::Status CloseImpl() override {
        if (!fence_.shut()) return t_->Close();
        keep();
        return rocksdb::Status::OK();
    }

  private:
    void keep() {
        closed_ = true;
        MutexLock lock(&kept().mu);
        kept().loggers.push_back(t_);
    }

    std::shared_ptr<rocksdb::Logger> t_;
    Fence fence_;
};

bool is_log(const std::string &path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0;
}

class LogGuardFs : public rocksdb::FileSystemWrapper {
  public:
    LogGuardFs(const std::shared_ptr<rocksdb::FileSystem> &base, vdb_sync *s, uint64_t lease)
        : FileSystemWrapper(base), s_(s), fence_(lease, s) {
        s_->refs.fetch_add(1);
    }
    ~LogGuardFs() override { vdb_sync_release(s_); }
    const char *Name() const override { return "VdbLogGuardFs"; }

    rocksdb::IOStatus NewWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                      std::unique_ptr<rocksdb::FSWritableFile> *r,
                                      rocksdb::IODebugContext *dbg) override {
        return wrap(f, fence_.pass([&] { return target()->NewWritableFile(f, o, r, dbg); }), r);
    }
    rocksdb::IOStatus ReopenWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                         std::unique_ptr<rocksdb::FSWritableFile> *r,
                                         rocksdb::IODebugContext *dbg) override {
        return wrap(f, fence_.pass([&] { return target()->ReopenWritableFile(f, o, r, dbg); }), r);
    }
    rocksdb::IOStatus ReuseWritableFile(const std::string &f, const std::string &old,
                                        const rocksdb::FileOptions &o,
                                        std::unique_ptr<rocksdb::FSWritableFile> *r,
                                        rocksdb::IODebugContext *dbg) override {
        return wrap(f, fence_.pass([&] { return target()->ReuseWritableFile(f, old, o, r, dbg); }),
                    r);
    }
    rocksdb::IOStatus NewRandomRWFile(const std::string &f, const rocksdb::FileOptions &o,
                                      std::unique_ptr<rocksdb::FSRandomRWFile> *r,
                                      rocksdb::IODebugContext *dbg) override {
        // The engine writes files in place only where a fence has no use
        // (tools, ingestion): a fenced engine is given none.
        if (fence_.on()) return rocksdb::IOStatus::NotSupported("in-place writes of a fenced home");
        return target()->NewRandomRWFile(f, o, r, dbg);
    }
    rocksdb::IOStatus NewDirectory(const std::string &d, const rocksdb::IOOptions &o,
                                   std::unique_ptr<rocksdb::FSDirectory> *r,
                                   rocksdb::IODebugContext *dbg) override {
        rocksdb::IOStatus st = target()->NewDirectory(d, o, r, dbg);
        if (st.ok() && fence_.on()) *r = std::make_unique<GuardedDir>(std::move(*r), fence_);
        return st;
    }
    rocksdb::IOStatus NewLogger(const std::string &f, const rocksdb::IOOptions &o,
                                std::shared_ptr<rocksdb::Logger> *r,
                                rocksdb::IODebugContext *dbg) override {
        rocksdb::IOStatus st = fence_.pass([&] { return target()->NewLogger(f, o, r, dbg); });
        if (st.ok() && fence_.on()) *r = std::make_shared<GuardedLogger>(*r, fence_);
        return st;
    }
    rocksdb::IOStatus DeleteFile(const std::string &f, const rocksdb::IOOptions &o,
                                 rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->DeleteFile(f, o, dbg); });
    }
    rocksdb::IOStatus Truncate(const std::string &f, size_t size, const rocksdb::IOOptions &o,
                               rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->Truncate(f, size, o, dbg); });
    }
    rocksdb::IOStatus CreateDir(const std::string &d, const rocksdb::IOOptions &o,
                                rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->CreateDir(d, o, dbg); });
    }
    rocksdb::IOStatus CreateDirIfMissing(const std::string &d, const rocksdb::IOOptions &o,
                                         rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->CreateDirIfMissing(d, o, dbg); });
    }
    rocksdb::IOStatus DeleteDir(const std::string &d, const rocksdb::IOOptions &o,
                                rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->DeleteDir(d, o, dbg); });
    }
    rocksdb::IOStatus RenameFile(const std::string &s, const std::string &t,
                                 const rocksdb::IOOptions &o,
                                 rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->RenameFile(s, t, o, dbg); });
    }
    rocksdb::IOStatus LinkFile(const std::string &s, const std::string &t,
                               const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return fence_.pass([&] { return target()->LinkFile(s, t, o, dbg); });
    }

  private:
    rocksdb::IOStatus wrap(const std::string &f, rocksdb::IOStatus st,
                           std::unique_ptr<rocksdb::FSWritableFile> *r) {
        bool log = is_log(f);
        if (st.ok() && (log || fence_.on()))
            *r = std::make_unique<GuardedFile>(std::move(*r), s_, fence_, log);
        return st;
    }

    vdb_sync *s_;
    Fence fence_;
};

}  // namespace

std::unique_ptr<rocksdb::Env> log_guard_env(rocksdb::Env *base, vdb_sync *s, uint64_t lease) {
    std::shared_ptr<rocksdb::FileSystem> fs =
        base != nullptr ? base->GetFileSystem() : rocksdb::FileSystem::Default();
    return rocksdb::NewCompositeEnv(std::make_shared<LogGuardFs>(fs, s, lease));
}

}  // namespace vdb

void vdb_fence_lease(uint64_t lease, uint64_t deadline_ns) {
    vdb::fence_lease.store(lease);
    vdb::fence_deadline_ns.store(deadline_ns);
}

uint64_t vdb_fence_refusals(void) {
    return vdb::fence_refusals.load();
}
