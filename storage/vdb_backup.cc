// Operations on a home while it is served: its engine's figures and a
// point-in-time copy of its store. The copy is of the engine's live files
// at one moment (taken after a flush, while the engine deletes none), so it
// is the store as a crash at that moment would have left it, which the next
// open recovers. It is written under a partial name with a manifest
// (vdb_manifest.h) and renamed into place only when complete, and it can be
// stopped between any two megabytes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vdb_internal.h"
#include "vdb_manifest.h"

namespace {

// Whether path is a directory with nothing in it.
bool dir_empty(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return false;
    bool empty = true;
    while (struct dirent *ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

uint64_t aggregated(rocksdb::DB *db, const std::string &name) {
    uint64_t value = 0;
    return db->GetAggregatedIntProperty(name, &value) ? value : 0;
}

}  // namespace

const char *vdb_env_home(const vdb_env *env) {
    if (!vdb::live(env) || !env->open || env->engine == nullptr) return nullptr;
    return env->engine->home.c_str();
}

int vdb_env_get_figures(vdb_env *env, vdb_env_figures *result) {
    return vdb::guarded([&] {
        if (!vdb::live(env) || !env->open || env->engine == nullptr || result == nullptr)
            return EINVAL;
        rocksdb::DB *db = env->engine->db.get();
        vdb_env_figures f = {};
        f.live_data_bytes = aggregated(db, rocksdb::DB::Properties::kEstimateLiveDataSize);
        f.memtable_bytes = aggregated(db, rocksdb::DB::Properties::kCurSizeAllMemTables);
        f.pending_compaction_bytes =
            aggregated(db, rocksdb::DB::Properties::kEstimatePendingCompactionBytes);
        int levels = db->NumberLevels();
        f.levels = static_cast<uint32_t>(std::min<int>(levels, 8));
        for (const auto &family : env->engine->families) {
            for (uint32_t level = 0; level < f.levels; level++) {
                uint64_t n = 0;
                std::string name = rocksdb::DB::Properties::kNumFilesAtLevelPrefix;
                std::string text;
                if (db->GetProperty(family.second, name + std::to_string(level), &text))
                    n = strtoull(text.c_str(), nullptr, 10);
                f.files_per_level[level] += static_cast<uint32_t>(n);
            }
        }
        vdb::Engine *e = env->engine.get();
        f.transactions = static_cast<uint32_t>(e->active_txns);
        if (!e->txn_begins.empty())
            f.oldest_transaction_ns = vdb::monotonic_ns() - e->txn_begins.front();
        *result = f;
        return 0;
    });
}

namespace {

// One backup under way: where it writes, what it wrote (to take back on
// failure), the manifest's entries and the caller's stop.
struct BackupCopy {
    std::string dir;      // the backup's directory
    std::string partial;  // dir/__vdb_store.tmp, renamed to dir/__vdb_store when complete
    std::vector<std::string> written;  // every file made, in order
    std::vector<vdb::ManifestFile> files;
    const vdb_backup_options *options;
    std::vector<char> buf;

    bool stopped() const {
        return options != nullptr && options->stopped != nullptr &&
               options->stopped(options->arg) != 0;
    }
};

// Copies n bytes of src (the whole file when whole) to dst, a new file, and
// records it under name: 0, ECANCELED when the caller stopped it, or errno.
int copy_file(BackupCopy *b, const std::string &src, const std::string &dst,
              const std::string &name, uint64_t n, bool whole) {
    int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    b->written.push_back(dst);
    vdb::Sha256 sha;
    uint64_t done = 0;
    int err = 0;
    while (err == 0 && (whole || done < n)) {
        if (b->stopped()) {
            err = ECANCELED;
            break;
        }
        size_t want = b->buf.size();
        if (!whole && n - done < want) want = static_cast<size_t>(n - done);
        ssize_t got = read(in, b->buf.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        sha.add(b->buf.data(), static_cast<size_t>(got));
        for (ssize_t at = 0; err == 0 && at < got;) {
            ssize_t w = write(out, b->buf.data() + at, static_cast<size_t>(got - at));
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) at += w;
        }
        done += static_cast<uint64_t>(got);
    }
    if (err == 0 && !whole && done < n) err = EIO;  // the file was shorter than the engine said
    if (err == 0 && fsync(out) != 0) err = errno;
    close(in);
    if (close(out) != 0 && err == 0) err = errno;
    if (err == 0) b->files.push_back({name, done, sha.hex()});
    return err;
}

// Writes text as the new file dst, recorded under name.
int write_file(BackupCopy *b, const std::string &dst, const std::string &name,
               const std::string &text) {
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    b->written.push_back(dst);
    int err = 0;
    if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && fsync(out) != 0) err = errno;
    if (close(out) != 0 && err == 0) err = errno;
    vdb::Sha256 sha;
    sha.add(text.data(), text.size());
    if (err == 0) b->files.push_back({name, text.size(), sha.hex()});
    return err;
}

int sync_dir(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// The engine's live files, copied into the partial store while the engine
// deletes none of them. Table files are immutable: they are linked where
// the target shares the store's file system (and read for their digest).
int copy_store(BackupCopy *b, rocksdb::DB *db) {
    // The copy takes the log file as it is: what the log buffer holds goes
    // to it first (FlushWAL is safe beside the serving thread).
    rocksdb::Status s = db->FlushWAL(false);
    if (s.ok()) s = db->DisableFileDeletions();
    if (!s.ok()) return vdb::status_code(s, false);
    std::vector<rocksdb::LiveFileStorageInfo> live;
    rocksdb::LiveFilesStorageInfoOptions opts;
    s = db->GetLiveFilesStorageInfo(opts, &live);
    int err = s.ok() ? 0 : (s.IsNoSpace() ? ENOSPC : s.IsIOError() ? EIO : VDB_RUNRECOVERY);
    for (size_t i = 0; err == 0 && i < live.size(); i++) {
        const rocksdb::LiveFileStorageInfo &f = live[i];
        std::string src = f.directory + "/" + f.relative_filename;
        std::string dst = b->partial + "/" + f.relative_filename;
        std::string name = std::string(vdb::kStoreDir) + "/" + f.relative_filename;
        if (b->stopped()) {
            err = ECANCELED;
        } else if (!f.replacement_contents.empty()) {
            err = write_file(b, dst, name, f.replacement_contents);
        } else if (!f.trim_to_size && f.file_type == rocksdb::kTableFile &&
                   link(src.c_str(), dst.c_str()) == 0) {
            // Linked: its digest is read from the file itself. The store's
            // own file is the server's alone, as every file of a backup.
            b->written.push_back(dst);
            (void)chmod(dst.c_str(), 0600);
            int in = open(dst.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            vdb::Sha256 sha;
            uint64_t done = 0;
            ssize_t got = 0;
            while (in >= 0 && !b->stopped() && (got = read(in, b->buf.data(), b->buf.size())) > 0) {
                sha.add(b->buf.data(), static_cast<size_t>(got));
                done += static_cast<uint64_t>(got);
            }
            if (in < 0 || got < 0) err = EIO;
            if (in >= 0) close(in);
            if (err == 0 && b->stopped()) err = ECANCELED;
            if (err == 0) b->files.push_back({name, done, sha.hex()});
        } else {
            err = copy_file(b, src, dst, name, f.size, false);
        }
    }
    db->EnableFileDeletions(false);
    return err;
}

// The files of the home beside its store that the caller named, copied
// beside the backup's store; one that the home lacks is left out.
int copy_extra(BackupCopy *b, const std::string &home) {
    if (b->options == nullptr || b->options->extra == nullptr) return 0;
    for (const char *const *name = b->options->extra; *name != nullptr; name++) {
        if (strchr(*name, '/') != nullptr || strcmp(*name, "..") == 0) return EINVAL;
        std::string src = home + "/" + *name;
        struct stat st;
        if (lstat(src.c_str(), &st) != 0 && errno == ENOENT) continue;
        int err = copy_file(b, src, b->dir + "/" + *name, *name, 0, true);
        if (err != 0) return err;
    }
    return 0;
}

// Takes back what a backup that did not complete wrote.
void backup_undo(BackupCopy *b, bool made) {
    for (auto it = b->written.rbegin(); it != b->written.rend(); ++it) unlink(it->c_str());
    rmdir(b->partial.c_str());
    unlink((b->dir + "/" + vdb::kManifestName).c_str());
    if (made) rmdir(b->dir.c_str());
}

int backup_run(vdb_env *env, const char *dir, const vdb_backup_options *options) {
    if (env == nullptr || !env->open || env->engine == nullptr || dir == nullptr) return EINVAL;
    if (vdb::engine_failed(env->engine.get())) return VDB_RUNRECOVERY;
    bool made = false;
    if (mkdir(dir, 0700) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        return errno;
    } else if (!dir_empty(dir)) {
        return ENOTEMPTY;
    }
    BackupCopy b;
    b.dir = dir;
    b.partial = b.dir + "/" + vdb::kStoreDir + vdb::kIncompleteSuffix;
    b.options = options;
    b.buf.resize(1 << 20);
    time_t at = time(nullptr);
    int err = mkdir(b.partial.c_str(), 0700) == 0 ? 0 : errno;
    if (err == 0) err = copy_store(&b, env->engine->db.get());
    if (err == 0) err = copy_extra(&b, env->engine->home);
    if (err == 0) err = sync_dir(b.partial);
    const char *home =
        options != nullptr && options->home_name != nullptr ? options->home_name : "";
    // The manifest goes first, the store's rename last: a directory with
    // the partial store is incomplete, whatever else it holds.
    if (err == 0 && b.stopped()) err = ECANCELED;
    if (err == 0) err = vdb::manifest_write(b.dir, home, at, b.files);
    std::string store = b.dir + "/" + vdb::kStoreDir;
    if (err == 0 && rename(b.partial.c_str(), store.c_str()) != 0) err = errno;
    if (err == 0) err = sync_dir(b.dir);
    if (err != 0) backup_undo(&b, made);
    return err;
}

}  // namespace

int vdb_env_backup_with(vdb_env *env, const char *dir, const vdb_backup_options *options) {
    // No vdb::live here: the set of live handles belongs to the thread that
    // uses the library, and this call may run beside it.
    return vdb::guarded([&] { return backup_run(env, dir, options); });
}

int vdb_env_backup(vdb_env *env, const char *dir) {
    return vdb_env_backup_with(env, dir, nullptr);
}
