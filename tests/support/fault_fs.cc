// The fault-injecting file system (fault_fs.h). Appends go to the real file
// outside the lock and are counted after; a sync takes the count as it
// starts, so what it is recorded to cover is all written ahead of its start.
#include "fault_fs.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace vdb_test {

struct FaultFile {
    std::string path;
    bool log = false;     // a write-ahead log
    uint64_t size = 0;    // bytes written
    uint64_t synced = 0;  // bytes the last sync covered
};

namespace {

class FaultWritable : public rocksdb::FSWritableFileOwnerWrapper {
  public:
    FaultWritable(std::unique_ptr<rocksdb::FSWritableFile> &&t, FaultFs *fs,
                  std::shared_ptr<FaultFile> file)
        : FSWritableFileOwnerWrapper(std::move(t)), fs_(fs), file_(std::move(file)) {}

    rocksdb::IOStatus Append(const rocksdb::Slice &data, const rocksdb::IOOptions &o,
                             rocksdb::IODebugContext *dbg) override {
        if (file_->log && fs_->log_write_fails()) return rocksdb::IOStatus::IOError("write failed");
        rocksdb::IOStatus s = target()->Append(data, o, dbg);
        if (s.ok()) fs_->wrote(file_.get(), data.size());
        return s;
    }
    rocksdb::IOStatus Append(const rocksdb::Slice &data, const rocksdb::IOOptions &o,
                             const rocksdb::DataVerificationInfo &,
                             rocksdb::IODebugContext *dbg) override {
        return Append(data, o, dbg);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice &data, uint64_t offset,
                                       const rocksdb::IOOptions &o,
                                       rocksdb::IODebugContext *dbg) override {
        rocksdb::IOStatus s = target()->PositionedAppend(data, offset, o, dbg);
        if (s.ok()) fs_->wrote(file_.get(), data.size());
        return s;
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice &data, uint64_t offset,
                                       const rocksdb::IOOptions &o,
                                       const rocksdb::DataVerificationInfo &,
                                       rocksdb::IODebugContext *dbg) override {
        return PositionedAppend(data, offset, o, dbg);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return synced(target()->Sync(o, dbg));
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) override {
        return synced(target()->Fsync(o, dbg));
    }
    rocksdb::IOStatus RangeSync(uint64_t, uint64_t, const rocksdb::IOOptions &,
                                rocksdb::IODebugContext *) override {
        // Starts write-back without any promise: nothing becomes durable.
        return rocksdb::IOStatus::OK();
    }
    bool IsSyncThreadSafe() const override { return true; }

  private:
    rocksdb::IOStatus synced(const rocksdb::IOStatus &s) {
        if (!s.ok()) return s;
        return fs_->sync_of(file_.get()) ? rocksdb::IOStatus::OK()
                                         : rocksdb::IOStatus::IOError("sync failed");
    }

    FaultFs *fs_;
    std::shared_ptr<FaultFile> file_;
};

bool is_log(const std::string &path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0;
}

}  // namespace

FaultFs::FaultFs() : FileSystemWrapper(rocksdb::FileSystem::Default()) {
    // The wrapper must not own this object: it is a member of it. A
    // shared_ptr that does not delete lets the environment name it.
    env_ = rocksdb::NewCompositeEnv(std::shared_ptr<rocksdb::FileSystem>(this, [](void *) {}));
}

void FaultFs::wrote(FaultFile *file, uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    file->size += n;
    if (file->log) {
        log_appends_.fetch_add(1);
        log_bytes_.fetch_add(n);
    }
}

bool FaultFs::sync_of(FaultFile *file) {
    // Past the power loss nothing becomes durable. A log's sync fails, so
    // that no commit is answered as durable; other files' syncs pass, so
    // that the engine meets no error on its own files' writers (it asserts
    // on some), and their bytes go with the rest in drop_unsynced.
    if (off()) return !file->log;
    uint64_t size;
    {
        std::lock_guard<std::mutex> lock(mu_);
        size = file->size;
    }
    if (file->log) {
        int left = fail_log_syncs_.load();
        while (left > 0 && !fail_log_syncs_.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) return false;
    }
    unsigned delay = delay_us_.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    std::lock_guard<std::mutex> lock(mu_);
    if (off()) return !file->log;
    if (size > file->synced) file->synced = size;
    syncs_.fetch_add(1);
    return true;
}

rocksdb::IOStatus FaultFs::wrap(const std::string &f, rocksdb::IOStatus s, uint64_t size,
                                std::unique_ptr<rocksdb::FSWritableFile> *r) {
    if (!s.ok()) return s;
    auto file = std::make_shared<FaultFile>();
    file->path = f;
    file->log = is_log(f);
    file->size = size;
    file->synced = size;
    {
        std::lock_guard<std::mutex> lock(mu_);
        files_[f] = file;
    }
    r->reset(new FaultWritable(std::move(*r), this, file));
    return s;
}

rocksdb::IOStatus FaultFs::NewWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                           std::unique_ptr<rocksdb::FSWritableFile> *r,
                                           rocksdb::IODebugContext *dbg) {
    return wrap(f, target()->NewWritableFile(f, o, r, dbg), 0, r);
}

rocksdb::IOStatus FaultFs::ReopenWritableFile(const std::string &f, const rocksdb::FileOptions &o,
                                              std::unique_ptr<rocksdb::FSWritableFile> *r,
                                              rocksdb::IODebugContext *dbg) {
    uint64_t size = 0;
    if (!target()->GetFileSize(f, rocksdb::IOOptions(), &size, dbg).ok()) size = 0;
    return wrap(f, target()->ReopenWritableFile(f, o, r, dbg), size, r);
}

rocksdb::IOStatus FaultFs::ReuseWritableFile(const std::string &f, const std::string &old,
                                             const rocksdb::FileOptions &o,
                                             std::unique_ptr<rocksdb::FSWritableFile> *r,
                                             rocksdb::IODebugContext *dbg) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        files_.erase(old);
    }
    return wrap(f, target()->ReuseWritableFile(f, old, o, r, dbg), 0, r);
}

rocksdb::IOStatus FaultFs::RenameFile(const std::string &src, const std::string &target_name,
                                      const rocksdb::IOOptions &o, rocksdb::IODebugContext *dbg) {
    // Past the power loss a rename or a delete never reaches the disk.
    if (off()) return rocksdb::IOStatus::OK();
    rocksdb::IOStatus s = target()->RenameFile(src, target_name, o, dbg);
    if (!s.ok()) return s;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(src);
    if (it == files_.end()) {
        files_.erase(target_name);
        return s;
    }
    std::shared_ptr<FaultFile> file = it->second;
    files_.erase(it);
    file->path = target_name;
    files_[target_name] = file;
    return s;
}

rocksdb::IOStatus FaultFs::DeleteFile(const std::string &f, const rocksdb::IOOptions &o,
                                      rocksdb::IODebugContext *dbg) {
    if (off()) return rocksdb::IOStatus::OK();
    rocksdb::IOStatus s = target()->DeleteFile(f, o, dbg);
    if (s.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        files_.erase(f);
    }
    return s;
}

void FaultFs::power_off() {
    off_.store(true);
}

void FaultFs::drop_unsynced() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &entry : files_) {
        uint64_t size = 0;
        if (!target()->GetFileSize(entry.first, rocksdb::IOOptions(), &size, nullptr).ok())
            continue;
        if (size > entry.second->synced)
            (void)!truncate(entry.first.c_str(), static_cast<off_t>(entry.second->synced));
    }
    files_.clear();
}

void FaultFs::power_on() {
    std::lock_guard<std::mutex> lock(mu_);
    files_.clear();
    fail_log_syncs_.store(0);
    off_.store(false);
}

}  // namespace vdb_test
