// Database handles: the setters, the catalog (one entry per database and per
// file of sub-databases, kept in the catalog column family), open, close,
// remove, rename, sync, and the record calls get, put, del, key range and
// stat. A database handle is registered with its environment from db_create
// on, so closing the environment reaches unopened handles too.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "vdb_internal.h"

namespace vdb {
namespace {

const uint32_t kOpenFlags =
    VDB_CREATE | VDB_NOMMAP | VDB_RDONLY | VDB_THREAD | VDB_EXCL | VDB_TRUNCATE;
const uint32_t kSetFlags =
    VDB_DUP | VDB_DUPSORT | VDB_RECNUM | VDB_RENUMBER | VDB_REVSPLITOFF | VDB_SNAPSHOT;
const uint32_t kHostLorder = 1234;

// Catalog names: "d" FILE NUL for a file's database (or its listing of
// sub-databases), then "s" SUBDB for a sub-database.
std::string file_key(const char *name) {
    return std::string("d") + name + std::string(1, '\0');
}

std::string sub_key(const char *name, const char *subdb) {
    return file_key(name) + "s" + subdb;
}

int catalog_get(Engine *e, const std::string &key, Settings *s) {
    std::string v;
    rocksdb::Status st = e->db->Get(e->read, e->catalog, key, &v);
    if (st.IsNotFound()) return ENOENT;
    if (!st.ok()) return status_code(st, false);
    return settings_decode(v, s) ? 0 : VDB_RUNRECOVERY;
}

// The catalog names that start with prefix.
std::vector<std::pair<std::string, Settings>> catalog_list(Engine *e, const std::string &prefix) {
    std::vector<std::pair<std::string, Settings>> out;
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->catalog));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        Settings s;
        if (settings_decode(it->value().ToString(), &s)) out.emplace_back(it->key().ToString(), s);
    }
    return out;
}

bool any_open(Engine *e, const std::string &prefix) {
    for (auto it = e->open_count.lower_bound(prefix);
         it != e->open_count.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->second > 0) return true;
    return false;
}

// Whether a handle has exactly this database open.
bool is_open(Engine *e, const std::string &name) {
    auto it = e->open_count.find(name);
    return it != e->open_count.end() && it->second > 0;
}

// The flag rules for a new database of type s.type.
int settings_check(const Settings &s) {
    bool dup = (s.flags & (VDB_DUP | VDB_DUPSORT)) != 0;
    bool tree = s.type == VDB_BTREE || s.type == VDB_HASH;
    if (s.type < VDB_BTREE || s.type > VDB_QUEUE) return EINVAL;
    if (dup && (!tree || (s.flags & VDB_RECNUM) != 0)) return EINVAL;
    if ((s.flags & VDB_RECNUM) != 0 && s.type != VDB_BTREE) return EINVAL;
    if ((s.flags & VDB_RENUMBER) != 0 && s.type != VDB_RECNO) return EINVAL;
    if (s.type == VDB_QUEUE && s.re_len == 0) return EINVAL;
    return 0;
}

// Makes the column family and catalog entries of a new database; a new
// sub-database also gets a row in its file's listing (made on first use).
int catalog_create(Engine *e, const char *name, const char *subdb, Settings *s) {
    int ret = engine_new_prefix(e, &s->prefix);
    if (ret != 0) return ret;
    rocksdb::WriteBatch batch;
    if (subdb == nullptr) {
        batch.Put(e->catalog, file_key(name), settings_encode(*s));
        return status_code(engine_write(e, e->db.get(), e->write_sync, &batch), false);
    }
    Settings master;
    if (catalog_get(e, file_key(name), &master) != 0) {
        master = Settings();
        if ((ret = engine_new_prefix(e, &master.prefix)) != 0) return ret;
        master.type = VDB_BTREE;
        master.master = 1;
        batch.Put(e->catalog, file_key(name), settings_encode(master));
    }
    batch.Put(e->catalog, sub_key(name, subdb), settings_encode(*s));
    batch.Put(e->records, master.prefix + subdb, s->prefix);
    batch.Merge(e->counts, count_key(master.prefix, 'n'), count_encode(1));
    counts_uncache(e, master.prefix);
    return status_code(engine_write(e, e->db.get(), e->write_sync, &batch), false);
}

// Finds or creates the database that open names; fills s and the catalog name.
int open_named(vdb_db *db, const char *name, const char *subdb, int type, uint32_t flags,
               Settings *s) {
    Engine *e = db->env->engine.get();
    if (!name_confined(name)) return EINVAL;
    // Sub-databases are btrees, hashes or recnos; a queue needs a file of its own.
    if (subdb != nullptr && type == VDB_QUEUE) return EINVAL;
    Settings file;
    int fret = catalog_get(e, file_key(name), &file);
    if (fret != 0 && fret != ENOENT) return fret;
    if (subdb != nullptr && fret == 0 && file.master == 0) return EINVAL;
    db->name = subdb != nullptr ? sub_key(name, subdb) : file_key(name);
    int ret = subdb != nullptr ? catalog_get(e, db->name, s) : fret;
    if (subdb == nullptr && fret == 0) *s = file;
    if (ret == 0) {
        if ((flags & VDB_EXCL) != 0) return EEXIST;
        if (type != VDB_UNKNOWN && static_cast<uint32_t>(type) != s->type) return EINVAL;
        if (s->master != 0 && (flags & VDB_TRUNCATE) != 0) return EINVAL;
        if ((flags & VDB_TRUNCATE) == 0) return 0;
        // Emptying is a write over every record, and live transactions'
        // locks would not stop the range delete: it waits for nothing and
        // fails at once while one of them has used the database.
        if (e->in_use.count(s->prefix) != 0) {
            lock_conflict_counted();
            return VDB_LOCK_DEADLOCK;
        }
        return engine_drop_prefix(e, s->prefix);
    }
    if (ret != ENOENT) return ret;
    if ((flags & VDB_CREATE) == 0) return ENOENT;
    if (type == VDB_UNKNOWN) return EINVAL;
    *s = db->s;
    s->type = static_cast<uint32_t>(type);
    if ((ret = settings_check(*s)) != 0) return ret;
    return catalog_create(e, name, subdb, s);
}

template <typename T>
int free_with(T *handle, int ret) {
    std::unique_ptr<T> owned(handle);
    return ret;
}

// remove and rename share their start. The handle ends here whatever the
// answer: an opened one is closed (EINVAL), a never-opened one freed. Then
// the environment must be open, flags 0 and the name confined to the home.
// Returns 0 with the home's engine in *e, or the code.
int maintenance_begin(vdb_db *db, const char *name, uint32_t flags, Engine **e) {
    if (!live(db)) return EINVAL;
    if (db->open) {
        vdb_db_close(db, 0);
        return EINVAL;
    }
    vdb_env *env = db->env;
    db_free(db);
    if (!env->open || flags != 0 || !name_confined(name)) return EINVAL;
    *e = env->engine.get();
    return engine_failed(*e) ? VDB_RUNRECOVERY : 0;
}

int drop_entries(Engine *e, const std::vector<std::pair<std::string, Settings>> &entries) {
    rocksdb::WriteBatch batch;
    for (auto &entry : entries) {
        batch.Delete(e->catalog, entry.first);
        // Records that a live transaction may still write go when the last
        // such transaction ends; until then the mark of a temporary database
        // has the next first open drop them, should the process die.
        if (e->in_use.count(entry.second.prefix) != 0)
            batch.Put(e->catalog, temp_key(entry.second.prefix), "");
    }
    int ret = status_code(engine_write(e, e->db.get(), e->write_sync, &batch), false);
    for (auto &entry : entries) {
        if (ret != 0) break;
        if (e->in_use.count(entry.second.prefix) != 0)
            e->drop_later.insert(entry.second.prefix);
        else
            ret = engine_drop_prefix(e, entry.second.prefix);
    }
    return ret;
}

int remove_sub(Engine *e, const char *name, const char *subdb) {
    Settings s, master;
    std::string key = sub_key(name, subdb);
    int ret = catalog_get(e, key, &s);
    if (ret == 0) ret = catalog_get(e, file_key(name), &master);
    if (ret != 0) return ret;
    if (is_open(e, key) || is_open(e, file_key(name))) return EBUSY;
    ret = drop_entries(e, {{key, s}});
    rocksdb::WriteBatch batch;
    batch.Delete(e->records, master.prefix + subdb);
    batch.Merge(e->counts, count_key(master.prefix, 'n'), count_encode(-1));
    if (ret == 0) ret = status_code(engine_write(e, e->db.get(), e->write_sync, &batch), false);
    counts_uncache(e, master.prefix);
    if (ret == 0 && catalog_list(e, file_key(name) + "s").empty())
        ret = drop_entries(e, {{file_key(name), master}});
    return ret;
}

int rename_entries(Engine *e, const std::string &from, const std::string &to) {
    rocksdb::WriteBatch batch;
    for (auto &entry : catalog_list(e, from)) {
        batch.Delete(e->catalog, entry.first);
        batch.Put(e->catalog, to + entry.first.substr(from.size()), settings_encode(entry.second));
    }
    return status_code(engine_write(e, e->db.get(), e->write_sync, &batch), false);
}

int rename_sub(Engine *e, const char *name, const char *subdb, const char *newname) {
    Settings s, master;
    std::string from = sub_key(name, subdb), to = sub_key(name, newname);
    int ret = catalog_get(e, from, &s);
    if (ret == 0) ret = catalog_get(e, file_key(name), &master);
    if (ret != 0) return ret;
    if (catalog_get(e, to, &s) == 0) return from == to ? 0 : EEXIST;
    if (is_open(e, from) || is_open(e, file_key(name))) return EBUSY;
    rocksdb::WriteBatch batch;
    batch.Delete(e->catalog, from);
    batch.Put(e->catalog, to, settings_encode(s));
    batch.Delete(e->records, master.prefix + subdb);
    batch.Put(e->records, master.prefix + newname, s.prefix);
    return status_code(engine_write(e, e->db.get(), e->write_sync, &batch), false);
}

}  // namespace

void db_free(vdb_db *db) {
    std::unique_ptr<vdb_db> owned(db);
    handle_drop(db);
    while (!db->cursors.empty()) cursor_free(db->cursors.back());
    while (!db->join_refs.empty()) cursor_invalidate(db->join_refs.back());
    if (db->open) {
        Engine *e = db->env->engine.get();
        if (--e->open_count[db->name] == 0) e->open_count.erase(db->name);
        if (db->temp && e->in_use.count(db->s.prefix) != 0) {
            e->drop_later.insert(db->s.prefix);  // its catalog mark is there already
        } else if (db->temp && engine_drop_prefix(e, db->s.prefix) == 0 &&
                   engine_delete(e, e->write_nosync, e->catalog, db->name).ok()) {
            engine_log_written(e);
        }
    }
    list_remove(&db->env->dbs, db);
}

}  // namespace vdb

using namespace vdb;

static int db_create_unguarded(vdb_db **result, vdb_env *env, uint32_t flags) {
    if (result == nullptr || !live(env) || flags != 0) return EINVAL;
    auto db = std::make_unique<vdb_db>();
    db->env = env;
    env->dbs.push_back(db.get());
    *result = db.release();
    handle_add(*result);
    return 0;
}

namespace {

// The one body of the eleven setters: ahead of open only, then the check.
int db_set_generic(vdb_db *db, uint32_t Settings::*field, uint32_t value, bool ok) {
    if (!live(db) || db->open || !ok) return EINVAL;
    db->s.*field = value;
    return 0;
}

bool power_of_two_page(uint32_t v) {
    return v >= 512 && v <= 65536 && (v & (v - 1)) == 0;
}

}  // namespace

int vdb_db_set_bt_maxkey(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::bt_maxkey, v, true);
}
int vdb_db_set_bt_minkey(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::bt_minkey, v, v >= 2);
}
int vdb_db_set_extentsize(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::extentsize, v, true);
}
int vdb_db_set_flags(vdb_db *db, uint32_t flags) {
    bool ok = (flags & ~kSetFlags) == 0;
    return db_set_generic(db, &Settings::flags, live(db) ? db->s.flags | flags : 0, ok);
}
int vdb_db_set_h_ffactor(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::h_ffactor, v, true);
}
int vdb_db_set_h_nelem(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::h_nelem, v, true);
}
int vdb_db_set_lorder(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::lorder, v, v == 0 || v == 1234 || v == 4321);
}
int vdb_db_set_pagesize(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::pagesize, v, power_of_two_page(v));
}
int vdb_db_set_re_delim(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::re_delim, v, true);
}
int vdb_db_set_re_len(vdb_db *db, uint32_t v) {
    // Every record of the database is padded to re_len, so a length beyond
    // the record bound would make each put fill gigabytes.
    return db_set_generic(db, &Settings::re_len, v, v <= kMaxRecord);
}
int vdb_db_set_re_pad(vdb_db *db, uint32_t v) {
    return db_set_generic(db, &Settings::re_pad, v, true);
}

static int vdb_db_open_unguarded(vdb_db *db, const char *name, const char *subdb, int type,
                                 uint32_t flags, int mode) {
    if (!live(db) || (flags & ~kOpenFlags) != 0 || mode < 0) return EINVAL;
    if (db->open || !db->env->open) return EINVAL;
    if (type < VDB_BTREE || type > VDB_UNKNOWN) return EINVAL;
    // A read-only handle writes nothing, and emptying the database is a write.
    if ((flags & VDB_RDONLY) != 0 && (flags & VDB_TRUNCATE) != 0) return EINVAL;
    Engine *e = db->env->engine.get();
    // An engine whose log failed still opens what it holds, for reading.
    if (engine_unreadable(e) ||
        (engine_failed(e) && (name == nullptr || (flags & (VDB_CREATE | VDB_TRUNCATE)) != 0)))
        return VDB_RUNRECOVERY;
    Settings s;
    int ret;
    if (name == nullptr) {
        if (subdb != nullptr || type == VDB_UNKNOWN) return EINVAL;
        s = db->s;
        s.type = static_cast<uint32_t>(type);
        if ((ret = settings_check(s)) != 0) return ret;
        if ((ret = engine_new_prefix(e, &s.prefix)) != 0) return ret;
        db->name = temp_key(s.prefix);
        ret = status_code(engine_put(e, e->write_nosync, e->catalog, db->name, ""), false);
        if (ret == 0) ret = engine_log_written(e);
        if (ret != 0) return ret;
        db->temp = true;
    } else if ((ret = open_named(db, name, subdb, type, flags, &s)) != 0) {
        return ret;
    }
    db->s = s;
    db->cf = e->records;
    db->pfx = s.prefix;
    db->form = form_of(s);
    db->rdonly = (flags & VDB_RDONLY) != 0 || s.master != 0;
    db->open = true;
    ++e->open_count[db->name];
    return 0;
}

static int vdb_db_close_unguarded(vdb_db *db, uint32_t flags, vdb_hold *hold) {
    if (!live(db)) return EINVAL;
    bool was_open = db->open;
    Engine *e = db->env->engine.get();
    db_free(db);
    if ((flags & ~VDB_NOSYNC) != 0) return EINVAL;
    if (was_open && e != nullptr && (flags & VDB_NOSYNC) == 0) return engine_log_sync(e, hold);
    return 0;
}

static int vdb_db_remove_unguarded(vdb_db *db, const char *name, const char *subdb,
                                   uint32_t flags) {
    Engine *e;
    int ret = maintenance_begin(db, name, flags, &e);
    if (ret != 0) return ret;
    if (subdb != nullptr) return remove_sub(e, name, subdb);
    auto entries = catalog_list(e, file_key(name));
    if (entries.empty()) return ENOENT;
    if (any_open(e, file_key(name))) return EBUSY;
    return drop_entries(e, entries);
}

static int vdb_db_rename_unguarded(vdb_db *db, const char *name, const char *subdb,
                                   const char *newname, uint32_t flags) {
    Engine *e;
    int ret = maintenance_begin(db, name, flags, &e);
    if (ret != 0) return ret;
    if (newname == nullptr || newname[0] == '\0') return EINVAL;
    if (subdb != nullptr) return rename_sub(e, name, subdb, newname);
    if (!name_confined(newname)) return EINVAL;
    if (catalog_list(e, file_key(name)).empty()) return ENOENT;
    if (strcmp(name, newname) == 0) return 0;
    if (!catalog_list(e, file_key(newname)).empty()) return EEXIST;
    if (any_open(e, file_key(name))) return EBUSY;
    return rename_entries(e, file_key(name), file_key(newname));
}

static int vdb_db_sync_unguarded(vdb_db *db, uint32_t flags, vdb_hold *hold) {
    if (!live(db) || flags != 0 || !db->open) return EINVAL;
    return engine_log_sync(db->env->engine.get(), hold);
}

int vdb_db_get_type(vdb_db *db) {
    return vdb_db_type(db);
}

int vdb_db_get_byteswapped(vdb_db *db) {
    if (!live(db) || !db->open) return 0;
    return db->s.lorder != 0 && db->s.lorder != kHostLorder ? 1 : 0;
}

vdb_env *vdb_db_env(const vdb_db *db) {
    return live(db) ? db->env : nullptr;
}

int vdb_db_type(const vdb_db *db) {
    if (!live(db) || !db->open) return VDB_UNKNOWN;
    return static_cast<int>(db->s.type);
}

uint32_t vdb_db_flags(const vdb_db *db) {
    return live(db) ? db->s.flags : 0;
}

// The public entry points: no exception leaves the library.
int db_create(vdb_db **result, vdb_env *env, uint32_t flags) {
    return vdb::guarded([&] { return db_create_unguarded(result, env, flags); });
}

int vdb_db_open(vdb_db *db, const char *name, const char *subdb, int type, uint32_t flags,
                int mode) {
    return vdb::guarded([&] { return vdb_db_open_unguarded(db, name, subdb, type, flags, mode); });
}

int vdb_db_close(vdb_db *db, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_close_unguarded(db, flags, nullptr); });
}

int vdb_db_close_held(vdb_db *db, uint32_t flags, vdb_hold *hold) {
    if (hold != nullptr) *hold = vdb_hold{nullptr, 0};
    return vdb::guarded([&] { return vdb_db_close_unguarded(db, flags, hold); });
}

int vdb_db_sync(vdb_db *db, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_sync_unguarded(db, flags, nullptr); });
}

int vdb_db_sync_held(vdb_db *db, uint32_t flags, vdb_hold *hold) {
    if (hold != nullptr) *hold = vdb_hold{nullptr, 0};
    return vdb::guarded([&] { return vdb_db_sync_unguarded(db, flags, hold); });
}

int vdb_db_remove(vdb_db *db, const char *name, const char *subdb, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_remove_unguarded(db, name, subdb, flags); });
}

int vdb_db_rename(vdb_db *db, const char *name, const char *subdb, const char *newname,
                  uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_rename_unguarded(db, name, subdb, newname, flags); });
}

int vdb_env_list_databases(vdb_env *env, int (*visit)(const vdb_database_entry *entry, void *arg),
                           void *arg) {
    return vdb::guarded([&] {
        if (!vdb::live(env) || !env->open || env->engine == nullptr || visit == nullptr)
            return EINVAL;
        vdb::Engine *e = env->engine.get();
        // One snapshot, so that every count is of the catalog as listed.
        rocksdb::ManagedSnapshot snap(e->db.get());
        rocksdb::ReadOptions read = e->read;
        read.snapshot = snap.snapshot();
        std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(read, e->catalog));
        for (it->Seek("d"); it->Valid() && it->key().starts_with("d"); it->Next()) {
            vdb::Settings s;
            if (!vdb::settings_decode(it->value().ToString(), &s)) return VDB_RUNRECOVERY;
            if (s.master != 0) continue;  // its sub-databases follow it
            std::string key = it->key().ToString();
            size_t end = key.find('\0');
            if (end == std::string::npos) return VDB_RUNRECOVERY;
            std::string file = key.substr(1, end - 1), subdb;
            bool sub = key.size() > end + 1;
            if (sub) subdb = key.substr(end + 2);
            std::string v;
            rocksdb::Status st = e->db->Get(read, e->counts, vdb::count_key(s.prefix, 'n'), &v);
            if (!st.ok() && !st.IsNotFound()) return vdb::status_code(st, false);
            int64_t n = st.ok() ? vdb::count_decode(v) : 0;
            vdb_database_entry entry = {file.c_str(), sub ? subdb.c_str() : nullptr,
                                        static_cast<int>(s.type),
                                        static_cast<uint64_t>(std::max<int64_t>(n, 0))};
            int ret = visit(&entry, arg);
            if (ret != 0) return ret;
        }
        return vdb::status_code(it->status(), false);
    });
}
