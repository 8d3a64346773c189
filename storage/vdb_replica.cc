// Replication's side of the library: the tap that every served write goes
// through (engine_write and its single-key forms, and txn_finish for
// commits), and the applied index and lead mark kept in the catalog under
// kReplicaKey, written only by a copy's own calls here (never tapped).
// Checkpoints and their install, for a copy brought up to date from
// another's store. Serving thread only, like the rest of the library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <rocksdb/utilities/checkpoint.h>

#include "vdb_internal.h"

namespace vdb {
namespace {

// Beside "format", "next", "d..." and "t...": no walk of the catalog reads it.
constexpr char kReplicaKey[] = "replica";
constexpr size_t kBatchHeader = 12;
// A checkpoint copies a log of up to this size; past it the memtables are
// flushed into table files first (a copy grows with the log, a flush only
// with what was written since the last).
constexpr uint64_t kCheckpointLogBytes = uint64_t{4} << 20;

vdb_replica_tap_fn tap_fn = nullptr;
void *tap_arg = nullptr;

// "INDEX LEAD" in decimal.
std::string replica_encode(uint64_t index, int lead) {
    return std::to_string(index) + " " + (lead ? "1" : "0");
}

bool replica_decode(const std::string &v, uint64_t *index, int *lead) {
    char *end = nullptr;
    unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != ' ' || (end[1] != '0' && end[1] != '1') || end[2] != '\0')
        return false;
    *index = n;
    *lead = end[1] == '1';
    return true;
}

Engine *open_engine(vdb_env *env) {
    return live(env) && env->open ? env->engine.get() : nullptr;
}

}  // namespace

bool engine_tapped() {
    return tap_fn != nullptr;
}

void engine_tap(const Engine *e, const rocksdb::Slice &batch) {
    if (tap_fn != nullptr) tap_fn(tap_arg, e->home.c_str(), batch.data(), batch.size());
}

rocksdb::Status engine_write_same_items(Engine *e, rocksdb::DB *db, const rocksdb::WriteOptions &wo,
                                        rocksdb::WriteBatch *batch) {
    rocksdb::Status s = db->Write(wo, batch);
    if (s.ok()) engine_tap(e, batch->Data());
    return s;
}

rocksdb::Status engine_write(Engine *e, rocksdb::DB *db, const rocksdb::WriteOptions &wo,
                             rocksdb::WriteBatch *batch) {
    // Such a batch may add or remove any item.
    known_forget(e);
    return engine_write_same_items(e, db, wo, batch);
}

rocksdb::Status engine_put(Engine *e, const rocksdb::WriteOptions &wo,
                           rocksdb::ColumnFamilyHandle *cf, const std::string &key,
                           const std::string &value) {
    rocksdb::WriteBatch batch;
    rocksdb::Status s = batch.Put(cf, key, value);
    return s.ok() ? engine_write(e, e->db.get(), wo, &batch) : s;
}

rocksdb::Status engine_delete(Engine *e, const rocksdb::WriteOptions &wo,
                              rocksdb::ColumnFamilyHandle *cf, const std::string &key) {
    rocksdb::WriteBatch batch;
    rocksdb::Status s = batch.Delete(cf, key);
    return s.ok() ? engine_write(e, e->db.get(), wo, &batch) : s;
}

}  // namespace vdb

void vdb_replica_tap(vdb_replica_tap_fn fn, void *arg) {
    vdb::tap_fn = fn;
    vdb::tap_arg = arg;
}

int vdb_replica_apply(vdb_env *env, const char *const *batches, const size_t *lens, size_t n,
                      uint64_t index) {
    return vdb::guarded([&] {
        vdb::Engine *e = vdb::open_engine(env);
        if (e == nullptr || (n > 0 && (batches == nullptr || lens == nullptr))) return EINVAL;
        // A batch's bytes are a 12-byte header (its sequence, then its count
        // as 4 bytes little-endian) and its records: the batches joined are
        // one header with the counts' sum, and every batch's records.
        constexpr size_t kBatchHeader = vdb::kBatchHeader;
        std::string rep(kBatchHeader, '\0');
        uint64_t count = 0;
        for (size_t i = 0; i < n; i++) {
            if (batches[i] == nullptr || lens[i] < kBatchHeader) return EINVAL;
            const unsigned char *h = reinterpret_cast<const unsigned char *>(batches[i]) + 8;
            count +=
                uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
            rep.append(batches[i] + kBatchHeader, lens[i] - kBatchHeader);
        }
        if (count > UINT32_MAX) return EINVAL;
        for (int i = 0; i < 4; i++) rep[8 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
        known_forget(e);
        rocksdb::WriteBatch all(rep);
        rocksdb::Status s = all.Put(e->catalog, vdb::kReplicaKey, vdb::replica_encode(index, 0));
        if (s.ok()) s = e->db->GetRootDB()->Write(e->write_nosync, &all);
        if (s.ok()) return vdb::engine_log_written(e);
        return s.IsCorruption() ? EINVAL : vdb::status_code(s, false);
    });
}

int vdb_replica_state(vdb_env *env, uint64_t *index, int *lead) {
    return vdb::guarded([&] {
        vdb::Engine *e = vdb::open_engine(env);
        if (e == nullptr || index == nullptr || lead == nullptr) return EINVAL;
        std::string v;
        rocksdb::Status s = e->db->Get(e->read, e->catalog, vdb::kReplicaKey, &v);
        if (s.IsNotFound()) {
            *index = 0;
            *lead = 0;
            return 0;
        }
        if (!s.ok()) return vdb::status_code(s, false);
        return vdb::replica_decode(v, index, lead) ? 0 : VDB_RUNRECOVERY;
    });
}

int vdb_replica_mark(vdb_env *env, uint64_t index, int lead) {
    return vdb::guarded([&] {
        vdb::Engine *e = vdb::open_engine(env);
        if (e == nullptr) return EINVAL;
        return vdb::status_code(e->db->GetRootDB()->Put(e->write_sync, e->catalog, vdb::kReplicaKey,
                                                        vdb::replica_encode(index, lead)),
                                false);
    });
}

namespace {

int sync_path(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// The directory that holds path (path without its last component).
std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int vdb_replica_discard(const char *dir) {
    if (dir == nullptr) return EINVAL;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        close(fd);
        return err;
    }
    int err = 0;
    while (struct dirent *ent = readdir(d)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        if (unlinkat(fd, ent->d_name, 0) != 0 && err == 0) err = errno;
    }
    closedir(d);
    if (rmdir(dir) != 0 && err == 0) err = errno;
    return err;
}

int vdb_replica_checkpoint(vdb_env *env, const char *dir) {
    return vdb::guarded([&] {
        vdb::Engine *e = vdb::open_engine(env);
        if (e == nullptr || dir == nullptr) return EINVAL;
        struct stat st;
        if (lstat(dir, &st) == 0) return EEXIST;
        rocksdb::DB *db = e->db->GetRootDB();
        // What the log buffer holds goes to the log file first: the copy
        // takes the file as it is.
        rocksdb::Status s = db->FlushWAL(false);
        rocksdb::Checkpoint *raw = nullptr;
        if (s.ok()) s = rocksdb::Checkpoint::Create(db, &raw);
        std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
        if (s.ok()) s = checkpoint->CreateCheckpoint(dir, vdb::kCheckpointLogBytes);
        if (!s.ok()) {
            (void)vdb_replica_discard(dir);
            return vdb::status_code(s, false);
        }
        int err = chmod(dir, 0700) == 0 ? 0 : errno;
        if (err == 0) err = sync_path(dir);
        if (err == 0) err = sync_path(parent_of(dir));
        if (err != 0) (void)vdb_replica_discard(dir);
        return err;
    });
}

int vdb_replica_install(const char *home, const char *staged) {
    return vdb::guarded([&] {
        char resolved[PATH_MAX], staged_resolved[PATH_MAX];
        if (home == nullptr || staged == nullptr || realpath(home, resolved) == nullptr ||
            realpath(staged, staged_resolved) == nullptr)
            return home == nullptr || staged == nullptr ? EINVAL : errno;
        if (parent_of(staged_resolved) != resolved) return EINVAL;
        vdb_engine_close_home(resolved);
        if (vdb::engine_in_use(resolved)) return EBUSY;
        std::string store = std::string(resolved) + "/" + vdb::kStoreDir;
        struct stat st;
        if (lstat(staged_resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return EINVAL;
        // One rename exchanges the two, so that a crash leaves either store
        // in place, never none; the one taken out goes afterwards.
        bool had = lstat(store.c_str(), &st) == 0;
        int synced = sync_path(staged_resolved);
        if (synced != 0) return synced;
        if (had &&
            renameat2(AT_FDCWD, staged_resolved, AT_FDCWD, store.c_str(), RENAME_EXCHANGE) != 0)
            return errno;
        if (!had && rename(staged_resolved, store.c_str()) != 0) return errno;
        int err = sync_path(resolved);
        if (err == 0 && had) err = vdb_replica_discard(staged_resolved);
        return err;
    });
}

int vdb_replica_clear(const char *home) {
    return vdb::guarded([&] {
        char resolved[PATH_MAX];
        if (home == nullptr) return EINVAL;
        if (realpath(home, resolved) == nullptr) return errno;
        vdb_engine_close_home(resolved);
        if (vdb::engine_in_use(resolved)) return EBUSY;
        std::string store = std::string(resolved) + "/" + vdb::kStoreDir;
        int err = vdb_replica_discard(store.c_str());
        return err != 0 ? err : sync_path(resolved);
    });
}
