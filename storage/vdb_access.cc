// The database's record calls: get, put, del, key range and stat, and the
// lookups that cursor gets share (vdb_access.h). Each call runs in one Op
// (the caller's transaction, the scratch one or the reader); returned items
// go out through deliver (vdb_out.h).
#include "vdb_access.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "vdb_internal.h"
#include "vdb_sizes.h"

namespace vdb {
namespace {

// The magic and version words only go into the record vdb_db_stat builds: the hash and queue
// layouts start with them, the btree layout ends with them.
const uint32_t kMagicBtree = 0x56444231, kMagicHash = 0x56444832, kMagicQueue = 0x56445134;
const uint32_t kStatVersion = 1;

// The first item under a duplicates key, locked.
int first_dup(Op *op, vdb_db *db, const std::string &prefix, bool rmw, std::string *ck,
              std::string *value) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    // Seek stops at the smallest record key at or after prefix. A missing key therefore shows up
    // as some other key's record or as the end of the data, and both must be tested.
    it->Seek(prefix);
    if (!it->Valid() || !starts_with(it->key(), prefix))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    *ck = it->key().ToString();
    // The iterator supplies only the record key; the value is read through read_locked, so that
    // rmw decides the lock.
    return read_locked(op, db, *ck, rmw, value);
}

}  // namespace

int locate_key(Op *op, vdb_db *db, const db_datum *key, bool rmw, std::string *ck,
               std::string *value) {
    // A duplicates key names a group of records, so the lookup searches for the first one instead
    // of building a full record key.
    if (db->form == kDup) {
        if (key->data == nullptr && key->size != 0) return EINVAL;
        rocksdb::Slice ukey(static_cast<const char *>(key->data), key->size);
        return first_dup(op, db, dup_prefix(db, ukey), rmw, ck, value);
    }
    if (db->form == kPlain) {
        // A null pointer with size 0 is the empty key; with any other size it is refused before a
        // Slice is built over it.
        if (key->data == nullptr && key->size != 0) return EINVAL;
        *ck = plain_ck(db, rocksdb::Slice(static_cast<const char *>(key->data),
                                          key->data != nullptr ? key->size : 0));
        return read_locked(op, db, *ck, rmw, value);
    }
    uint32_t n = 0, high = 0;
    int ret = recno_of_datum(key, &n);
    if (ret != 0) return ret;
    if (db->form == kList) {
        // In a list the number is not part of the record key, so list_ck has to find the record
        // key for n first.
        ret = list_ck(op, db, n, ck);
        return ret != 0 ? ret : read_locked(op, db, *ck, rmw, value);
    }
    *ck = recno_ck(db, n);
    ret = read_locked(op, db, *ck, rmw, value);
    // A number without a record has two meanings, split by the highest number. With high at 10, a
    // missing record 7 gives VDB_KEYEMPTY, while 11 gives VDB_NOTFOUND.
    if (ret != VDB_NOTFOUND) return ret;
    if ((ret = high_get(op, db, &high)) != 0) return ret;
    return n <= high ? VDB_KEYEMPTY : VDB_NOTFOUND;
}

int locate_both(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, bool rmw,
                std::string *ck, std::string *value) {
    // The pair is matched on the whole data item, so the partial flag is cleared on a copy; the
    // caller's datum keeps its flag for the delivery of the result.
    db_datum plain = *data;
    plain.flags &= ~DATUM_PARTIAL;
    std::string want;
    // Data that cannot be put into this database's stored form matches no record, so the caller
    // sees a missing pair and not the shaping error.
    if (shape_data(db, &plain, nullptr, &want) != 0) return VDB_NOTFOUND;
    if (db->form == kDup) {
        std::string prefix = dup_prefix(
            db, rocksdb::Slice(static_cast<const char *>(key->data), key->data ? key->size : 0));
        // With sorted duplicates the record key is the prefix followed by the shaped data, so one
        // exact read settles the pair without walking the group.
        if ((db->s.flags & VDB_DUPSORT) != 0) {
            *ck = prefix + want;
            return read_locked(op, db, *ck, rmw, value);
        }
        return index_find(op, db, prefix, want, rmw, ck, value);
    }
    // The other forms have one record per key: fetch it and compare. On a mismatch ck and value
    // are already filled, so callers must go by the return code.
    int ret = locate_key(op, db, key, rmw, ck, value);
    if (ret == 0 && *value != want) ret = VDB_NOTFOUND;
    return ret;
}

// The nth record in key order (btree with record numbers).
int locate_nth(Op *op, vdb_db *db, const db_datum *key, bool rmw, std::string *ck,
               std::string *value) {
    uint32_t n = 0;
    int ret = recno_of_datum(key, &n);
    // Numbers count from 1 and ranks from 0, so record 1 asks for rank 0. The subtraction needs n
    // to be at least 1, since 0 would wrap to 4294967295.
    if (ret == 0) ret = rank_find(op, db, n - 1, ck);
    return ret != 0 ? ret : read_locked(op, db, *ck, rmw, value);
}

namespace {

// The walk to the head starts where this transaction's view has nothing
// below, so it never steps over the tombstones of what consumes removed.
int consume_first(Op *op, vdb_db *db, std::string *ck, std::string *value) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    // A head not known yet (a new process) is found through the counted
    // blocks, past the blocks that earlier consumes emptied.
    uint32_t start = queue_start(op, db);
    if (start > 1)
        it->Seek(recno_ck(db, start));
    else
        seek_first(op, db, it.get());
    if (!iter_valid(db, it.get()))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    *ck = it->key().ToString();
    // The record is read with rmw set because it is about to be deleted: the exclusive lock must
    // be held before the Delete.
    int ret = read_locked(op, db, *ck, true, value);
    if (ret == 0) ret = status_code(op->t->Delete(db->cf, *ck), op->nowait);
    // The head and the counts move only after the Delete succeeded; moved earlier, they would
    // disagree with the records after a failure.
    if (ret == 0) queue_consumed(op, db, recno_host(*ck));
    return ret != 0 ? ret : count_item(op, db, *ck, -1);
}

// op is the caller's flags without VDB_RMW, compared as one whole value and not bit by bit.
bool get_flags_ok(const vdb_db *db, uint32_t op) {
    switch (op) {
        case 0:
        case VDB_GET_BOTH:
            return true;
        case VDB_CONSUME:
        case VDB_CONSUME_WAIT:
            return db->s.type == VDB_QUEUE;
        case VDB_SET_RECNO:
            return number_keys(db->form) || (db->s.flags & VDB_RECNUM) != 0;
    }
    return false;
}

// key_out tells deliver to return the record's key as well. It is set where the caller could not
// know that key: when consuming, and when a btree record is asked for by number.
int locate(Op *op, vdb_db *db, db_datum *key, db_datum *data, uint32_t code, bool rmw,
           std::string *ck, std::string *value, bool *key_out) {
    *key_out = false;
    if (code == VDB_GET_BOTH) return locate_both(op, db, key, data, rmw, ck, value);
    if (code == VDB_CONSUME || code == VDB_CONSUME_WAIT) {
        *key_out = true;
        return consume_first(op, db, ck, value);
    }
    // Where keys are numbers already, VDB_SET_RECNO is an ordinary key lookup and falls through to
    // locate_key.
    if (code == VDB_SET_RECNO && !number_keys(db->form)) {
        *key_out = true;
        return locate_nth(op, db, key, rmw, ck, value);
    }
    return locate_key(op, db, key, rmw, ck, value);
}

// The number an append at ck gave: its key, or in a list the records in
// op's view, since the appended record is the last of them.
int appended_number(Op *op, vdb_db *db, const std::string &ck, std::string *number) {
    if (db->form != kList) {
        *number = user_key(db, ck);
        return 0;
    }
    // If the view holds 5 records after the append, the new one is number 5. This must run inside
    // the same op, before op_end, so that the total includes the appended record.
    uint64_t total = 0;
    int ret = rank_total(op, db, &total);
    uint32_t n = static_cast<uint32_t>(total);
    if (ret == 0) number->assign(reinterpret_cast<const char *>(&n), sizeof n);
    return ret;
}

// A get of a key's item in a database without duplicates or record
// numbers, whose data goes to the handle's memory or to a fresh allocation
// (out_direct_ok): the record key is built in the handle's own string and
// the item read straight into its data buffer, so that the call allocates
// nothing of its own once those have grown. Ends op.
int get_direct(Op *op, vdb_db *db, const db_datum *key, db_datum *data, bool rmw) {
    if (key->data == nullptr && key->size != 0) return op_end(op, EINVAL);
    db->scratch_ck.assign(db->pfx);
    db->scratch_ck.append(static_cast<const char *>(key->data),
                          key->data != nullptr ? key->size : 0);
    int ret = op_end(op, read_locked(op, db, db->scratch_ck, rmw, &db->dbuf));
    void *mem = nullptr;
    if (ret == 0) ret = out_direct_alloc(data, db->dbuf, &mem);
    if (ret != 0) return ret;
    data->data = mem != nullptr ? mem : &db->dbuf[0];
    data->size = static_cast<uint32_t>(db->dbuf.size());
    return 0;
}

}  // namespace

}  // namespace vdb

using namespace vdb;

static int vdb_db_get_unguarded(vdb_db *db, vdb_txn *txn, db_datum *key, db_datum *data,
                                uint32_t flags) {
    uint32_t code = flags & ~VDB_RMW;
    if (!live(db) || key == nullptr || data == nullptr || !db->open) return EINVAL;
    if (!get_flags_ok(db, code)) return EINVAL;
    bool consume = code == VDB_CONSUME || code == VDB_CONSUME_WAIT;
    if (consume && db->rdonly) return EACCES;
    Op op;
    int ret = op_begin(db, txn, consume, &op);
    if (ret != 0) return ret;
    // The key is only read: its flags matter to no get by key alone.
    if (code == 0 && db->form == kPlain && out_direct_ok(data))
        return get_direct(&op, db, key, data, (flags & VDB_RMW) != 0);
    std::string ck, value;
    bool key_out = false;
    ret = locate(&op, db, key, data, code, (flags & VDB_RMW) != 0, &ck, &value, &key_out);
    return deliver(db, &op, ret, key, data, key_out, ck, value, &db->kbuf, &db->dbuf, nullptr);
}

static int vdb_db_put_unguarded(vdb_db *db, vdb_txn *txn, db_datum *key, db_datum *data,
                                uint32_t flags) {
    if (!live(db) || key == nullptr || data == nullptr || !db->open) return EINVAL;
    if (flags != 0 && flags != VDB_APPEND && flags != VDB_NODUPDATA && flags != VDB_NOOVERWRITE)
        return EINVAL;
    if (db->rdonly) return EACCES;
    int ret = txn == nullptr && flags == 0 ? rec_put_replacing(db, key, data) : EAGAIN;
    if (ret != EAGAIN) return ret;
    Op op;
    ret = op_begin(db, txn, true, &op);
    if (ret != 0) return ret;
    std::string ck, number;
    ret = rec_put(&op, db, key, data, flags, &ck);
    if (ret == 0 && flags == VDB_APPEND) ret = appended_number(&op, db, ck, &number);
    Out ok;
    if (ret == 0 && flags == VDB_APPEND) ret = out_prepare(&ok, key, std::move(number), false);
    ret = op_end(&op, ret);
    if (ret != 0) {
        out_discard(&ok);
        return ret;
    }
    out_commit(&ok, &db->kbuf);
    return 0;
}

static int vdb_db_del_unguarded(vdb_db *db, vdb_txn *txn, db_datum *key, uint32_t flags) {
    if (!live(db) || key == nullptr || flags != 0 || !db->open) return EINVAL;
    if (key->data == nullptr && key->size != 0) return EINVAL;
    if (db->rdonly) return EACCES;
    uint32_t n = 0;
    // The number is parsed only to reject a bad key before an op is begun; rec_del_key gets the
    // key's bytes, not n.
    if (number_keys(db->form) && recno_of_datum(key, &n) != 0) return EINVAL;
    Op op;
    int ret = op_begin(db, txn, true, &op);
    if (ret != 0) return ret;
    std::string ukey(static_cast<const char *>(key->data), key->data ? key->size : 0);
    return op_end(&op, rec_del_key(&op, db, ukey));
}

namespace vdb {
namespace {

// The fractions below, at and above a key, from the ranks of where its
// items start and where they end: exact, whatever the number of records.
int range_ranks(Op *op, vdb_db *db, const std::string &want, vdb_key_range *r) {
    // at and past bracket the key's records. A plain record key "ab" gets the bound "ab" plus a
    // zero byte, the smallest string above it, so nothing else can fall between.
    std::string at = db->form == kDup ? dup_prefix(db, want) : plain_ck(db, want), past = at;
    // Past every item of the key: an escaped key never holds 00 02; a plain
    // key's only record is the key itself.
    if (db->form == kDup)
        past.back() = '\2';
    else
        past.push_back('\0');
    uint64_t total = 0, below = 0, upto = 0;
    int ret = rank_total(op, db, &total);
    if (ret == 0 && total != 0) ret = rank_below(op, db, at, &below);
    if (ret == 0 && total != 0) ret = rank_below(op, db, past, &upto);
    // An empty database leaves the caller's zeros in place and avoids dividing by zero.
    if (ret != 0 || total == 0) return ret;
    // With 10 records, 3 below at and 5 below past, the result is less 0.3, equal 0.2 and greater
    // 0.5.
    double n = static_cast<double>(total);
    r->less = static_cast<double>(below) / n;
    r->equal = static_cast<double>(upto - below) / n;
    r->greater = static_cast<double>(total - upto) / n;
    return 0;
}

}  // namespace
}  // namespace vdb

static int vdb_db_key_range_unguarded(vdb_db *db, vdb_txn *txn, db_datum *key,
                                      vdb_key_range *result, uint32_t flags) {
    if (!live(db) || key == nullptr || result == nullptr || flags != 0) return EINVAL;
    if (!db->open || db->s.type != VDB_BTREE) return EINVAL;
    if (key->data == nullptr && key->size != 0) return EINVAL;
    Op op;
    int ret = op_begin(db, txn, false, &op);
    if (ret != 0) return ret;
    std::string want(static_cast<const char *>(key->data), key->data ? key->size : 0);
    // The fractions are collected in a local, so *result stays untouched when the op fails.
    vdb_key_range r = {0, 0, 0};
    ret = op_end(&op, range_ranks(&op, db, want, &r));
    if (ret != 0) return ret;
    *result = r;
    return 0;
}

static int vdb_db_stat_unguarded(vdb_db *db, void *result, void *(*alloc)(size_t), uint32_t flags) {
    if (!live(db) || result == nullptr || alloc != nullptr || !db->open) return EINVAL;
    if (flags != 0 && flags != VDB_CACHED_COUNTS && flags != VDB_RECORDCOUNT) return EINVAL;
    Op op;
    int ret = op_begin(db, nullptr, false, &op);
    if (ret != 0) return ret;
    // The counts are kept with the writes; only a queue's first live number
    // takes a seek.
    uint64_t items = 0, keys = 0;
    uint32_t high = 0, first = 0;
    ret = count_get(&op, db, &items, &keys);
    if (ret == 0 && db->form == kRecno) ret = high_get(&op, db, &high);
    if (ret == 0 && db->s.type == VDB_QUEUE) {
        std::unique_ptr<rocksdb::Iterator> it = iter_new(&op, db);
        seek_first(&op, db, it.get());
        if (iter_valid(db, it.get())) first = recno_host(it->key());
        ret = status_code(it->status(), false);
    }
    ret = op_end(&op, ret);
    if (ret != 0) return ret;
    uint32_t nkeys = static_cast<uint32_t>(std::min<uint64_t>(keys, UINT32_MAX));
    uint32_t ndata = static_cast<uint32_t>(std::min<uint64_t>(items, UINT32_MAX));
    const Settings &s = db->s;
    SizeEstimate z = size_estimate(db->env->engine->db.get(), db->cf, db->pfx, prefix_end(db->pfx),
                                   s.pagesize, items);
    std::vector<uint32_t> w;
    if (s.type == VDB_HASH) {
        w = {kMagicHash, kStatVersion,
             s.flags,    nkeys,
             ndata,      s.pagesize,
             s.h_nelem,  s.h_ffactor,
             1,          0,
             0,          0,
             0,          0,
             0,          0,
             0};
    } else if (s.type == VDB_QUEUE) {
        w = {kMagicQueue,
             kStatVersion,
             s.flags,
             nkeys,
             ndata,
             s.pagesize,
             z.pages,
             s.re_len,
             s.re_pad,
             0,
             first != 0 ? first : high + 1,
             high + 1};
    } else {
        w = {s.flags,  nkeys,    ndata,    s.pagesize, s.bt_maxkey, s.bt_minkey, s.re_len,
             s.re_pad, z.levels, z.int_pg, z.leaf_pg,  0,           0,           0,
             0,        0,        0,        0,          kMagicBtree, kStatVersion};
    }
    void *mem = nullptr;
    if (__os_malloc(nullptr, w.size() * sizeof(uint32_t), nullptr, &mem) != 0) return ENOMEM;
    memcpy(mem, w.data(), w.size() * sizeof(uint32_t));
    *static_cast<void **>(result) = mem;
    return 0;
}

// The public entry points: no exception leaves the library.
int vdb_db_get(vdb_db *db, vdb_txn *txn, db_datum *key, db_datum *data, uint32_t flags) {
    // The body runs as a lambda so that guarded can catch what it throws, such as a failed string
    // allocation.
    return vdb::guarded([&] { return vdb_db_get_unguarded(db, txn, key, data, flags); });
}

int vdb_db_put(vdb_db *db, vdb_txn *txn, db_datum *key, db_datum *data, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_put_unguarded(db, txn, key, data, flags); });
}

int vdb_db_del(vdb_db *db, vdb_txn *txn, db_datum *key, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_del_unguarded(db, txn, key, flags); });
}

int vdb_db_key_range(vdb_db *db, vdb_txn *txn, db_datum *key, vdb_key_range *result,
                     uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_key_range_unguarded(db, txn, key, result, flags); });
}

int vdb_db_stat(vdb_db *db, void *result, void *(*alloc)(size_t), uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_stat_unguarded(db, result, alloc, flags); });
}
