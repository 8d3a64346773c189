// Replication's side of the library: the tap that every served write goes
// through (engine_write and its single-key forms, and txn_finish for
// commits), and the applied index and lead mark kept in the catalog under
// kReplicaKey, written only by a copy's own calls here (never tapped).
// Serving thread only, like the rest of the library.
#include <errno.h>
#include <stdlib.h>

#include "vdb_internal.h"

namespace vdb {
namespace {

// Beside "format", "next", "d..." and "t...": no walk of the catalog reads it.
constexpr char kReplicaKey[] = "replica";
constexpr size_t kBatchHeader = 12;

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
