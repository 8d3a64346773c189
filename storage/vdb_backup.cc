// Operations on a home while it is served: its engine's figures and a
// point-in-time copy of its store (RocksDB's checkpoint). The copy is taken
// at one sequence number of the engine, so it is the store as a crash at
// that moment would have left it, which the next open recovers.
#include <errno.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rocksdb/utilities/checkpoint.h>

#include "vdb_internal.h"

namespace {

// The store's directory inside a home, as vdb_env.cc makes it.
const char kStoreDir[] = "__vdb_store";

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
        *result = f;
        return 0;
    });
}

int vdb_env_backup(vdb_env *env, const char *dir) {
    return vdb::guarded([&] {
        // No vdb::live here: the set of live handles belongs to the thread
        // that uses the library, and this call may run beside it.
        if (env == nullptr || !env->open || env->engine == nullptr || dir == nullptr) return EINVAL;
        bool made = false;
        if (mkdir(dir, 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return errno;
        } else if (!dir_empty(dir)) {
            return ENOTEMPTY;
        }
        // The copy takes the log file as it is: what the log buffer holds
        // goes to it first (FlushWAL is safe beside the serving thread).
        rocksdb::Checkpoint *raw = nullptr;
        rocksdb::Status s = env->engine->db->FlushWAL(false);
        if (s.ok()) s = rocksdb::Checkpoint::Create(env->engine->db.get(), &raw);
        std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
        if (s.ok()) s = checkpoint->CreateCheckpoint(std::string(dir) + "/" + kStoreDir);
        if (s.ok()) return 0;
        if (made) rmdir(dir);
        return s.IsIOError() ? (s.IsNoSpace() ? ENOSPC : EIO) : vdb::status_code(s, false);
    });
}
