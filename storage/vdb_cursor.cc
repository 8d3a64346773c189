// Cursors. A cursor keeps only the record key of the item it stands on;
// a move reuses its iterator while nothing has been written, or opens a fresh
// one of its transaction (or of the scratch one), seeks to that key and
// steps, so it sees its own writes and what others committed since its last
// move, and a record deleted under it costs nothing: the next move goes on
// from the key. The record it lands on is read again under a lock, so moves
// conflict like any other read. Join cursors: vdb_join.cc.
#include "vdb_cursor.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "vdb_internal.h"

namespace vdb {
namespace {

// Steps from the cursor's key: forward to the first key after it, backward
// to the last key below it. The key may be a deleted item's: no new item
// takes a place where a cursor stands, so its neighbours are the items
// around where it lay.
void step(vdb_cursor *c, rocksdb::Iterator *it, bool forward) {
    // A reused iterator still on the cursor's key steps at once.
    if (!c->deleted && it->Valid() && it->key() == c->ck) {
        if (forward)
            it->Next();
        else
            it->Prev();
        return;
    }
    if (forward)
        seek_after(it, c->ck);
    else
        seek_before(it, c->ck);
}

// Places it for a relative or absolute move; false: the cursor must be
// positioned for this move (EINVAL).
bool place(Op *op, vdb_cursor *c, uint32_t code, rocksdb::Iterator *it) {
    vdb_db *db = c->db;
    bool dups = db->form == kDup;
    if (!c->positioned && code == VDB_NEXT_DUP) return false;
    if (code == VDB_FIRST || (!c->positioned && (code == VDB_NEXT || code == VDB_NEXT_NODUP))) {
        seek_first(op, db, it);
    } else if (code == VDB_LAST ||
               (!c->positioned && (code == VDB_PREV || code == VDB_PREV_NODUP))) {
        seek_last(op, db, it);
    } else if (code == VDB_NEXT_NODUP && dups) {
        std::string past = dup_prefix(db, user_key(db, c->ck));
        past.back() = '\2';
        it->Seek(past);
    } else if (code == VDB_PREV_NODUP && dups) {
        // A sorted duplicate with empty data sits exactly at the prefix.
        seek_before(it, dup_prefix(db, user_key(db, c->ck)));
    } else {
        bool forward = code == VDB_NEXT || code == VDB_NEXT_DUP || code == VDB_NEXT_NODUP;
        bool flat = c->flat && c->flat_gen == op->e->gen;
        if (!flat && seek_past_emptied(op, db, c->ck, forward, it)) return true;
        if (!flat) {
            c->flat = !blocks_emptied(op->e, db);
            c->flat_gen = op->e->gen;
        }
        step(c, it, forward);
    }
    return true;
}

// The cursor's iterator, made again when anything has been written or a
// transaction has ended since its making.
rocksdb::Iterator *cursor_iter(Op *op, vdb_cursor *c) {
    if (c->it == nullptr || c->it_gen != op->e->gen || c->it_txn != op->t) {
        c->it = iter_new(op, c->db);
        c->it_gen = op->e->gen;
        c->it_txn = op->t;
    }
    return c->it.get();
}

int move(Op *op, vdb_cursor *c, uint32_t code, bool rmw, std::string *ck, std::string *value) {
    rocksdb::Iterator *it = cursor_iter(op, c);
    if (!place(op, c, code, it)) return EINVAL;
    if (!iter_valid(c->db, it))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    if (code == VDB_NEXT_DUP) {
        if (c->db->form != kDup ||
            !starts_with(it->key(), dup_prefix(c->db, user_key(c->db, c->ck))))
            return VDB_NOTFOUND;
    }
    ck->assign(it->key().data(), it->key().size());
    value->assign(it->value().data(), it->value().size());
    return read_locked(op, c->db, *ck, rmw, nullptr);
}

// Whether a get by code may take the direct way (move_direct): a move on a
// database without duplicates or record numbers, whose key and data go to
// the cursor's own memory or to fresh allocations (out_direct_ok).
bool direct_ok(const vdb_cursor *c, const db_datum *key, const db_datum *data, uint32_t code) {
    if (c->db->form != kPlain || !out_direct_ok(key) || !out_direct_ok(data)) return false;
    return code == VDB_NEXT || code == VDB_PREV || code == VDB_FIRST || code == VDB_LAST ||
           code == VDB_NEXT_NODUP || code == VDB_PREV_NODUP;
}

// move() and deliver() in one for direct_ok gets: the key and the data are
// copied once, from the iterator straight to where they go, and the cursor
// takes the record key, so that a walk's step swaps and builds nothing.
// Ends op; returns as move() does.
int move_direct(Op *op, vdb_cursor *c, uint32_t code, bool rmw, db_datum *key, db_datum *data) {
    rocksdb::Iterator *it = cursor_iter(op, c);
    if (!place(op, c, code, it)) return op_end(op, EINVAL);
    // iter_valid, asking the iterator for its key once: in a database
    // without record numbers every key under the prefix is a record's.
    rocksdb::Slice ck = it->Valid() ? it->key() : rocksdb::Slice();
    if (!it->Valid() || !starts_with(ck, c->db->pfx)) {
        int ret = it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
        return op_end(op, ret);
    }
    rocksdb::Slice value = it->value();
    int ret = op_end(op, read_locked(op, c->db, ck, rmw, nullptr));
    if (ret != 0) return ret;
    size_t skip = c->db->pfx.size();
    rocksdb::Slice ukey(ck.data() + skip, ck.size() - skip);
    // What may fail comes first, each leaving its string as it was, and the
    // datums and the cursor's place change only once all of it is made.
    if (data->flags == 0) c->dbuf.assign(value.data(), value.size());
    if (c->ck.capacity() < ck.size()) c->ck.reserve(ck.size());
    void *kmem = nullptr, *dmem = nullptr;
    if (out_direct_alloc(key, ukey, &kmem) != 0) return ENOMEM;
    if (out_direct_alloc(data, value, &dmem) != 0) {
        if (kmem != nullptr) __os_free(kmem, 0);
        return ENOMEM;
    }
    c->ck.assign(ck.data(), ck.size());
    c->positioned = true;
    c->deleted = false;
    // The user's key is the record key past the prefix, so in the cursor's
    // memory it is returned from there: the record key changes only at this
    // cursor's next move, as the handle's memory may.
    key->data = kmem != nullptr ? kmem : &c->ck[skip];
    key->size = static_cast<uint32_t>(ukey.size());
    data->data = dmem != nullptr ? dmem : &c->dbuf[0];
    data->size = static_cast<uint32_t>(value.size());
    return 0;
}

int set_range(Op *op, vdb_cursor *c, const db_datum *key, bool rmw, std::string *ck,
              std::string *value) {
    vdb_db *db = c->db;
    if (db->form == kList) return locate_key(op, db, key, rmw, ck, value);
    std::string target;
    if (db->form == kRecno) {
        uint32_t n = 0;
        if (recno_of_datum(key, &n) != 0) return EINVAL;
        target = recno_ck(db, n);
    } else {
        rocksdb::Slice ukey(static_cast<const char *>(key->data), key->data ? key->size : 0);
        target = db->form == kDup ? dup_prefix(db, ukey) : plain_ck(db, ukey);
        // Without its terminator the escaped key sorts ahead of all its items.
        if (db->form == kDup) target.resize(target.size() - 2);
    }
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    it->Seek(target);
    if (!iter_valid(db, it.get()))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    *ck = it->key().ToString();
    return read_locked(op, db, *ck, rmw, value);
}

// Whether c's list record number is still the one it got.
bool number_known(const Op *op, const vdb_cursor *c) {
    return c->num != 0 && c->num_gen == op->e->gen && c->positioned && !c->deleted;
}

// The record number of the cursor's item: its key (recno, queue) or its
// place (btree with record numbers, list).
int recno_here(Op *op, vdb_cursor *c, std::string *out) {
    uint32_t n = 0;
    if (c->db->form == kRecno) {
        n = recno_host(c->ck);
    } else if (number_known(op, c)) {
        n = c->num;
    } else {
        uint64_t below = 0;
        int ret = rank_below(op, c->db, c->ck, &below);
        if (ret != 0) return ret;
        n = static_cast<uint32_t>(below + 1);
    }
    out->assign(reinterpret_cast<const char *>(&n), sizeof n);
    return 0;
}

int current(Op *op, vdb_cursor *c, bool rmw, std::string *ck, std::string *value) {
    if (!c->positioned) return EINVAL;
    if (c->deleted) return VDB_KEYEMPTY;
    *ck = c->ck;
    int ret = read_locked(op, c->db, *ck, rmw, value);
    return ret == VDB_NOTFOUND ? VDB_KEYEMPTY : ret;
}

bool cursor_get_ok(const vdb_cursor *c, uint32_t code) {
    bool numbered = number_keys(c->db->form) || (c->db->s.flags & VDB_RECNUM) != 0;
    switch (code) {
        case VDB_CURRENT:
        case VDB_FIRST:
        case VDB_GET_BOTH:
        case VDB_LAST:
        case VDB_NEXT:
        case VDB_NEXT_DUP:
        case VDB_NEXT_NODUP:
        case VDB_PREV:
        case VDB_PREV_NODUP:
        case VDB_SET:
        case VDB_SET_RANGE:
            return true;
        case VDB_SET_RECNO:
            return numbered;
        case VDB_GET_RECNO:
            return numbered && c->positioned && !c->deleted;
    }
    return false;
}

// Finds the item a get names. key_out: the key is returned; moves: the
// cursor stands on ck afterwards.
int cursor_locate(Op *op, vdb_cursor *c, db_datum *key, db_datum *data, uint32_t code, bool rmw,
                  std::string *ck, std::string *value, bool *key_out) {
    *key_out = code != VDB_SET && code != VDB_GET_BOTH &&
               !(code == VDB_SET_RECNO && number_keys(c->db->form));
    switch (code) {
        case VDB_CURRENT:
            return current(op, c, rmw, ck, value);
        case VDB_SET:
            return locate_key(op, c->db, key, rmw, ck, value);
        case VDB_GET_BOTH:
            return locate_both(op, c->db, key, data, rmw, ck, value);
        case VDB_SET_RANGE:
            return set_range(op, c, key, rmw, ck, value);
        case VDB_SET_RECNO:
            if (number_keys(c->db->form)) return locate_key(op, c->db, key, rmw, ck, value);
            return locate_nth(op, c->db, key, rmw, ck, value);
    }
    return move(op, c, code, rmw, ck, value);
}

// The number of the list record at ck where a get by code took c: the one
// it names, or from the number c had while nothing has been written since (a
// walk then counts instead of ranking every step), or its rank.
int list_number(Op *op, const vdb_cursor *c, uint32_t code, const db_datum *key,
                const std::string &ck, uint32_t *n) {
    bool known = number_known(op, c);
    bool forward = code == VDB_NEXT || code == VDB_NEXT_NODUP;
    bool backward = code == VDB_PREV || code == VDB_PREV_NODUP;
    uint64_t below = 0;
    int ret = 0;
    if (code == VDB_SET || code == VDB_SET_RANGE || code == VDB_SET_RECNO || code == VDB_GET_BOTH)
        return recno_of_datum(key, n);
    if (code == VDB_FIRST || (forward && !c->positioned)) {
        *n = 1;
    } else if (code == VDB_LAST || (backward && !c->positioned)) {
        ret = rank_total(op, c->db, &below);
        *n = static_cast<uint32_t>(below);
    } else if (known && (code == VDB_CURRENT || forward || backward)) {
        *n = c->num + (forward ? 1 : 0) - (backward ? 1 : 0);
    } else {
        ret = rank_below(op, c->db, ck, &below);
        *n = static_cast<uint32_t>(below + 1);
    }
    return ret;
}

}  // namespace

bool cursor_usable(const vdb_cursor *c) {
    return live(c) && c->db->open;
}

void register_cursor(vdb_cursor *c) {
    handle_add(c);
    c->db->cursors.push_back(c);
    if (c->txn != nullptr) c->txn->cursors.push_back(c);
    for (vdb_join_member &m : c->members)
        if (std::find(m.db->join_refs.begin(), m.db->join_refs.end(), c) == m.db->join_refs.end())
            m.db->join_refs.push_back(c);
}

namespace {

// Whether the items of db's cursors change places under them.
bool tracked(const vdb_db *db) {
    return db->form == kDup || db->form == kList;
}

void cursor_unplace(vdb_cursor *c) {
    if (c->positioned && !c->join && tracked(c->db)) c->db->env->engine->positions.erase(c->place);
    c->positioned = false;
}

}  // namespace

void cursor_place(vdb_cursor *c, std::string *ck) {
    if (c->join || !tracked(c->db)) {
        c->ck.swap(*ck);
        c->positioned = true;
        return;
    }
    c->num = 0;
    // A step moves the cursor's own entry, reusing its node.
    auto &positions = c->db->env->engine->positions;
    auto node =
        c->positioned ? positions.extract(c->place) : decltype(positions.extract(c->place))();
    c->ck.swap(*ck);
    c->positioned = true;
    if (node.empty()) {
        c->place = positions.emplace(c->ck, c).first;
        return;
    }
    node.value().first = c->ck;
    c->place = positions.insert(std::move(node)).position;
}

std::vector<std::string> cursor_places(const Op *op, const std::string &prefix) {
    // The transactions from the caller's up to its root: a cursor of one of
    // them, or outside them all, has yet to follow the shifts of those
    // below it, which the caller already sees.
    std::vector<const vdb_txn *> chain;
    for (const vdb_txn *t = op->txn; t != nullptr; t = t->parent) chain.push_back(t);
    std::vector<std::string> out;
    for (auto it = op->e->positions.lower_bound({prefix, nullptr});
         it != op->e->positions.end() && starts_with(it->first, prefix); ++it) {
        const vdb_txn *own = it->second->txn;
        size_t below = std::find(chain.begin(), chain.end(), own) - chain.begin();
        if (own != nullptr && below == chain.size()) below = 0;  // another transaction's
        std::string ck = it->first;
        for (size_t i = below; i-- > 0;)
            for (const Shift &s : chain[i]->shifts) {
                auto m = std::lower_bound(s.moves.begin(), s.moves.end(),
                                          std::make_pair(ck, std::string()));
                if (m != s.moves.end() && m->first == ck) ck = m->second;
            }
        out.push_back(ck);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void shift_cursors(Engine *e, const Shift &s, const vdb_txn *txn) {
    std::vector<std::pair<vdb_cursor *, std::string>> moved;
    for (const auto &m : s.moves)
        for (auto it = e->positions.lower_bound({m.first, nullptr});
             it != e->positions.end() && it->first == m.first; ++it)
            if (it->second->txn == txn) moved.emplace_back(it->second, m.second);
    // Placed only after the loop: one shift's new key may be another cursor's old one.
    for (auto &m : moved) cursor_place(m.first, &m.second);
}

void cursor_invalidate(vdb_cursor *c) {
    if (c->dead) return;
    cursor_unplace(c);
    for (vdb_join_member &m : c->members) list_remove(&m.db->join_refs, c);
    if (c->txn != nullptr) list_remove(&c->txn->cursors, c);
    c->dead = true;
    c->members.clear();
    c->txn = nullptr;
    c->it.reset();
}

void cursor_free(vdb_cursor *c) {
    std::unique_ptr<vdb_cursor> owned(c);
    handle_drop(c);
    cursor_invalidate(c);
    list_remove(&c->db->cursors, c);
}

int cursor_count_items(Op *op, vdb_db *db, const std::string &ck, uint32_t *n) {
    *n = 0;
    if (db->form != kDup) {
        std::string v;
        int ret = read_locked(op, db, ck, false, &v);
        if (ret == 0) *n = 1;
        return ret == VDB_NOTFOUND ? 0 : ret;
    }
    // The items of a key lie between where its prefix starts and where it
    // would go on with 00 02, which no escaped key holds.
    std::string prefix = dup_prefix(db, user_key(db, ck)), past = prefix;
    past.back() = '\2';
    uint64_t below = 0, upto = 0;
    int ret = rank_below(op, db, prefix, &below);
    if (ret == 0) ret = rank_below(op, db, past, &upto);
    if (ret == 0) *n = static_cast<uint32_t>(std::min<uint64_t>(upto - below, UINT32_MAX));
    return ret;
}

namespace {

// Writes through the cursor at its item: CURRENT, BEFORE, AFTER.
int put_here(Op *op, vdb_cursor *c, db_datum *data, uint32_t code, std::string *ck) {
    vdb_db *db = c->db;
    if (!c->positioned) return EINVAL;
    if (c->deleted) return VDB_KEYEMPTY;
    std::string old, shaped;
    int ret = read_locked(op, db, c->ck, true, &old);
    if (ret != 0) return ret == VDB_NOTFOUND ? VDB_KEYEMPTY : ret;
    std::string olddata = user_data(db, c->ck, old);
    if ((ret = shape_data(db, data, &olddata, &shaped)) != 0) return ret;
    bool sorted = (db->s.flags & VDB_DUPSORT) != 0;
    if (code == VDB_CURRENT) {
        *ck = c->ck;
        if (sorted) return shaped == olddata ? 0 : EINVAL;
        ret = status_code(op->t->Put(db->cf, c->ck, shaped), op->nowait);
        if (ret == 0 && shaped != old) ret = index_note(op, db, c->ck, old, -1);
        if (ret == 0 && shaped != old) ret = index_note(op, db, c->ck, shaped, 1);
        return ret;
    }
    if ((db->form != kDup || sorted) && db->form != kList) return EINVAL;
    // A new record of a list is made from the partial datum alone.
    if (db->form == kList && (data->flags & DATUM_PARTIAL) != 0 &&
        (ret = shape_data(db, data, nullptr, &shaped)) != 0)
        return ret;
    int where = code == VDB_BEFORE ? 2 : 3;
    return dup_insert(op, db, user_key(db, c->ck), shaped, where, c->ck, ck);
}

int put_key(Op *op, vdb_cursor *c, db_datum *key, db_datum *data, uint32_t code, std::string *ck) {
    vdb_db *db = c->db;
    if (number_keys(db->form)) return EINVAL;
    if (code == VDB_NODUPDATA || db->form != kDup || (db->s.flags & VDB_DUPSORT) != 0)
        return rec_put(op, db, key, data, code == VDB_NODUPDATA ? VDB_NODUPDATA : 0, ck);
    if (key->data == nullptr && key->size != 0) return EINVAL;
    if ((data->flags & DATUM_PARTIAL) != 0) return EINVAL;
    std::string shaped;
    shape_data(db, data, nullptr, &shaped);
    std::string ukey(static_cast<const char *>(key->data), key->data ? key->size : 0);
    int ret = dup_key_lock(op, db, dup_prefix(db, ukey), false);
    if (ret != 0) return ret;
    return dup_insert(op, db, ukey, shaped, code == VDB_KEYFIRST ? 0 : 1, "", ck);
}

}  // namespace
}  // namespace vdb

using namespace vdb;

static int vdb_db_cursor_unguarded(vdb_db *db, vdb_txn *txn, vdb_cursor **result, uint32_t flags) {
    if (!live(db) || result == nullptr || (flags != 0 && flags != VDB_WRITECURSOR)) return EINVAL;
    if (!db->open) return EINVAL;
    if (txn != nullptr &&
        (!live(txn) || txn->child != nullptr || txn->engine != db->env->engine.get()))
        return EINVAL;
    if (engine_unreadable(db->env->engine.get())) return VDB_RUNRECOVERY;
    auto c = std::make_unique<vdb_cursor>();
    c->db = db;
    c->txn = txn;
    register_cursor(c.get());
    *result = c.release();
    return 0;
}

int vdb_cursor_close(vdb_cursor *cursor) {
    if (cursor == nullptr || !handle_live(cursor)) return EINVAL;
    cursor_free(cursor);
    return 0;
}

static int vdb_cursor_get_unguarded(vdb_cursor *c, db_datum *key, db_datum *data, uint32_t flags) {
    if (!cursor_usable(c) || key == nullptr || data == nullptr) return EINVAL;
    if (c->join) return join_get(c, key, data, flags);
    uint32_t code = flags & ~VDB_RMW;
    if (!cursor_get_ok(c, code)) return EINVAL;
    Op op;
    int ret = op_start(c->db, c->txn, false, &op);
    if (ret != 0) return ret;
    std::string &ck = c->step_ck, &value = c->step_value;
    bool key_out = false;
    if (code == VDB_GET_RECNO) {
        ret = recno_here(&op, c, &value);
        return deliver(c->db, &op, ret, key, data, false, c->ck, value, &c->kbuf, &c->dbuf,
                       &c->kspare);
    }
    if (direct_ok(c, key, data, code))
        return move_direct(&op, c, code, (flags & VDB_RMW) != 0, key, data);
    ret = cursor_locate(&op, c, key, data, code, (flags & VDB_RMW) != 0, &ck, &value, &key_out);
    uint32_t n = 0;
    std::string number;
    if (ret == 0 && c->db->form == kList) ret = list_number(&op, c, code, key, ck, &n);
    number.assign(reinterpret_cast<const char *>(&n), sizeof n);
    ret = deliver(c->db, &op, ret, key, data, key_out, ck, value, &c->kbuf, &c->dbuf, &c->kspare,
                  n != 0 ? &number : nullptr);
    if (ret == 0 && code != VDB_CURRENT) {
        cursor_place(c, &ck);
        c->deleted = false;
    }
    if (ret == 0 && n != 0) {
        c->num = n;
        c->num_gen = op.e->gen;
    }
    return ret;
}

static int vdb_cursor_put_unguarded(vdb_cursor *c, db_datum *key, db_datum *data, uint32_t flags) {
    if (!cursor_usable(c) || c->join || key == nullptr || data == nullptr) return EINVAL;
    if (flags != VDB_AFTER && flags != VDB_BEFORE && flags != VDB_CURRENT &&
        flags != VDB_KEYFIRST && flags != VDB_KEYLAST && flags != VDB_NODUPDATA)
        return EINVAL;
    if (c->db->rdonly) return EACCES;
    Op op;
    int ret = op_start(c->db, c->txn, true, &op);
    if (ret != 0) return ret;
    std::string ck;
    bool here = flags == VDB_AFTER || flags == VDB_BEFORE || flags == VDB_CURRENT;
    ret = here ? put_here(&op, c, data, flags, &ck) : put_key(&op, c, key, data, flags, &ck);
    bool numbered = ret == 0 && here && flags != VDB_CURRENT && c->db->form == kList;
    std::string number;
    if (numbered) ret = user_key_at(&op, c->db, ck, &number);
    ret = op_end(&op, ret);
    if (ret != 0) return ret;
    // The new record's number lives in the cursor, whatever the datum asks.
    if (numbered) {
        c->kbuf.swap(number);
        key->data = &c->kbuf[0];
        key->size = static_cast<uint32_t>(c->kbuf.size());
    }
    cursor_place(c, &ck);
    c->deleted = false;
    return 0;
}

static int vdb_cursor_del_unguarded(vdb_cursor *c, uint32_t flags) {
    if (!cursor_usable(c) || c->join || flags != 0) return EINVAL;
    if (!c->positioned) return EINVAL;
    if (c->deleted) return VDB_KEYEMPTY;
    if (c->db->rdonly) return EACCES;
    Op op;
    int ret = op_start(c->db, c->txn, true, &op);
    if (ret != 0) return ret;
    vdb_db *db = c->db;
    ret = rec_del_item(&op, db, c->ck);
    if (ret == VDB_NOTFOUND) ret = VDB_KEYEMPTY;
    if (ret == 0 && db->form == kDup) dup_key_touched(&op, dup_prefix(db, user_key(db, c->ck)));
    ret = op_end(&op, ret);
    if (ret == 0) c->deleted = true;
    return ret;
}

static int vdb_cursor_count_unguarded(vdb_cursor *c, uint32_t *result, uint32_t flags) {
    if (!cursor_usable(c) || c->join || result == nullptr || flags != 0) return EINVAL;
    if (!c->positioned) return EINVAL;
    Op op;
    int ret = op_start(c->db, c->txn, false, &op);
    if (ret != 0) return ret;
    uint32_t n = 0;
    ret = op_end(&op, cursor_count_items(&op, c->db, c->ck, &n));
    if (ret == 0) *result = n;
    return ret;
}

static int vdb_cursor_dup_unguarded(vdb_cursor *c, vdb_cursor **result, uint32_t flags) {
    if (!cursor_usable(c) || c->join || result == nullptr) return EINVAL;
    if (flags != 0 && flags != VDB_POSITION) return EINVAL;
    if (c->txn != nullptr && c->txn->child != nullptr) return EINVAL;
    auto copy = std::make_unique<vdb_cursor>();
    copy->db = c->db;
    copy->txn = c->txn;
    if (flags == VDB_POSITION && c->positioned) {
        copy->deleted = c->deleted;
        std::string ck = c->ck;
        cursor_place(copy.get(), &ck);
    }
    register_cursor(copy.get());
    *result = copy.release();
    return 0;
}

vdb_db *vdb_cursor_db(const vdb_cursor *cursor) {
    return live(cursor) ? cursor->db : nullptr;
}

vdb_txn *vdb_cursor_txn(const vdb_cursor *cursor) {
    return live(cursor) ? cursor->txn : nullptr;
}

// The public entry points: no exception leaves the library.
int vdb_db_cursor(vdb_db *db, vdb_txn *txn, vdb_cursor **result, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_cursor_unguarded(db, txn, result, flags); });
}

int vdb_cursor_get(vdb_cursor *c, db_datum *key, db_datum *data, uint32_t flags) {
    return vdb::guarded([&] { return vdb_cursor_get_unguarded(c, key, data, flags); });
}

int vdb_cursor_put(vdb_cursor *c, db_datum *key, db_datum *data, uint32_t flags) {
    return vdb::guarded([&] { return vdb_cursor_put_unguarded(c, key, data, flags); });
}

int vdb_cursor_del(vdb_cursor *c, uint32_t flags) {
    return vdb::guarded([&] { return vdb_cursor_del_unguarded(c, flags); });
}

int vdb_cursor_count(vdb_cursor *c, uint32_t *result, uint32_t flags) {
    return vdb::guarded([&] { return vdb_cursor_count_unguarded(c, result, flags); });
}

int vdb_cursor_dup(vdb_cursor *c, vdb_cursor **result, uint32_t flags) {
    return vdb::guarded([&] { return vdb_cursor_dup_unguarded(c, result, flags); });
}
