// Returned items: the bytes a call hands back go to the caller per the
// datum's flags (the caller's buffer, a fresh allocation, or the handle's
// memory until its next call). Both items of a call are prepared first and
// handed over only once the call has succeeded, so a failed allocation
// leaves the data and both datums unchanged.
#include "vdb_out.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "vdb_internal.h"

namespace vdb {

int out_prepare(Out *o, db_datum *d, std::string bytes, bool apply_partial) {
    o->d = d;
    o->take = true;
    if (apply_partial && (d->flags & DATUM_PARTIAL) != 0) {
        size_t off = std::min<size_t>(d->poff, bytes.size());
        size_t len = std::min<size_t>(d->plen, bytes.size() - off);
        o->bytes.assign(bytes, off, len);
    } else {
        o->bytes = std::move(bytes);
    }
    if ((d->flags & DATUM_LIB_ALLOC) != 0) {
        if (__os_malloc(nullptr, o->bytes.size(), nullptr, &o->mem) != 0) return ENOMEM;
        if (!o->bytes.empty()) memcpy(o->mem, o->bytes.data(), o->bytes.size());
    } else if ((d->flags & DATUM_USER_MEM) != 0 && d->buf_len < o->bytes.size()) {
        d->size = static_cast<uint32_t>(o->bytes.size());
        return ENOMEM;
    }
    return 0;
}

void out_commit(Out *o, std::string *handle_buf) {
    if (!o->take) return;
    db_datum *d = o->d;
    d->size = static_cast<uint32_t>(o->bytes.size());
    if ((d->flags & DATUM_LIB_ALLOC) != 0) {
        d->data = o->mem;
        o->mem = nullptr;
    } else if ((d->flags & DATUM_USER_MEM) != 0) {
        if (!o->bytes.empty()) memcpy(d->data, o->bytes.data(), o->bytes.size());
    } else {
        handle_buf->swap(o->bytes);
        d->data = &(*handle_buf)[0];
    }
    o->take = false;
}

void out_discard(Out *o) {
    if (o->mem != nullptr) __os_free(o->mem, 0);
    o->mem = nullptr;
    o->take = false;
}

int out_direct_alloc(const db_datum *d, const rocksdb::Slice &bytes, void **mem) {
    *mem = nullptr;
    if ((d->flags & DATUM_LIB_ALLOC) == 0) return 0;
    if (__os_malloc(nullptr, bytes.size(), nullptr, mem) != 0) {
        *mem = nullptr;
        return ENOMEM;
    }
    if (bytes.size() != 0) memcpy(*mem, bytes.data(), bytes.size());
    return 0;
}

int deliver(vdb_db *db, Op *op, int ret, db_datum *key, db_datum *data, bool key_out,
            const std::string &ck, std::string &value, std::string *kbuf, std::string *dbuf,
            std::string *kspare, const std::string *ukey) {
    Out ok, od;
    std::string k;
    if (kspare != nullptr) k.swap(*kspare);
    if (ret == 0 && key_out && ukey != nullptr) k = *ukey;
    if (ret == 0 && key_out && ukey == nullptr) ret = user_key_at(op, db, ck, &k);
    if (ret == 0 && key_out) ret = out_prepare(&ok, key, std::move(k), false);
    bool sorted = db->form == kDup && (db->s.flags & VDB_DUPSORT) != 0;
    if (ret == 0 && data != nullptr)
        ret = out_prepare(&od, data, sorted ? user_data(db, ck, value) : std::move(value), true);
    ret = op_end(op, ret);
    if (ret != 0) {
        out_discard(&ok);
        out_discard(&od);
        return ret;
    }
    out_commit(&ok, kbuf);
    out_commit(&od, dbuf);
    if (kspare != nullptr) kspare->swap(ok.bytes.empty() ? k : ok.bytes);
    if (!sorted) value.swap(od.bytes);
    return 0;
}

}  // namespace vdb
