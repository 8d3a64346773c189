// Join cursors: a join walks the first member's items under its key and
// keeps those that every other member holds too, then reads the primary
// database's record of each. It dies when any member's database closes.
#include <errno.h>

#include <algorithm>

#include "vdb_cursor.h"
#include "vdb_internal.h"

using namespace vdb;

// Builds a join cursor from a null-terminated array of positioned cursors. It keeps only each
// one's database and a copy of its key, so moving those cursors later does not change the join.
// Until the end the new handle belongs to a unique_ptr, so every early return frees it.
static int vdb_db_join_unguarded(vdb_db *db, vdb_cursor **curslist, vdb_cursor **result,
                                 uint32_t flags) {
    if (!live(db) || curslist == nullptr || result == nullptr) return EINVAL;
    if ((flags & ~VDB_JOIN_NOSORT) != 0 || !db->open || curslist[0] == nullptr) return EINVAL;
    auto j = std::make_unique<vdb_cursor>();
    j->db = db;
    j->join = true;
    j->txn = curslist[0]->txn;
    std::vector<std::pair<uint32_t, vdb_join_member>> members;
    for (vdb_cursor **p = curslist; *p != nullptr; ++p) {
        vdb_cursor *c = *p;
        // All members must share one transaction, because join_get reads every member through a
        // single operation begun on j->txn.
        if (!cursor_usable(c) || c->join || !c->positioned || c->deleted || c->txn != j->txn)
            return EINVAL;
        if (c->db->env->engine != db->env->engine) return EINVAL;
        Op op;
        int ret = op_begin(c->db, c->txn, false, &op);
        if (ret != 0) return ret;
        uint32_t n = 0;
        std::string ukey;
        ret = user_key_at(&op, c->db, c->ck, &ukey);
        if (ret == 0) ret = cursor_count_items(&op, c->db, c->ck, &n);
        ret = op_end(&op, ret);
        if (ret != 0) return ret;
        members.push_back({n, vdb_join_member{c->db, ukey}});
    }
    // Member 0 is walked item by item while the others are only probed, so the smallest count goes
    // first: with counts 500, 3 and 40 the join walks 3 items. The stable sort keeps the caller's
    // order among equal counts, and VDB_JOIN_NOSORT keeps it throughout.
    if ((flags & VDB_JOIN_NOSORT) == 0)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &m : members) j->members.push_back(m.second);
    register_cursor(j.get());
    *result = j.release();
    return 0;
}

namespace vdb {
namespace {

// Whether member m holds the pair (its key, candidate).
int member_has(Op *op, const vdb_join_member &m, const std::string &candidate, bool *yes) {
    db_datum key{}, data{};
    key.data = const_cast<char *>(m.ukey.data());
    key.size = static_cast<uint32_t>(m.ukey.size());
    data.data = const_cast<char *>(candidate.data());
    data.size = static_cast<uint32_t>(candidate.size());
    std::string ck, value;
    int ret = locate_both(op, m.db, &key, &data, false, &ck, &value);
    *yes = ret == 0;
    // A missing pair is an ordinary "no" and returns 0 with *yes false; only other failures stop
    // the join.
    return ret == VDB_NOTFOUND || ret == VDB_KEYEMPTY ? 0 : ret;
}

// The next item of the first member after the join's last one.
int join_next_item(Op *op, vdb_cursor *j, std::string *candidate) {
    const vdb_join_member &first = j->members[0];
    vdb_db *db = first.db;
    // A kDup database keeps all items of a key behind one escaped prefix; in other forms the key
    // leads to one record at most.
    std::string prefix = db->form == kDup ? dup_prefix(db, first.ukey) : plain_ck(db, first.ukey);
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    it->Seek(j->join_started ? j->join_ck : prefix);
    // Each call makes a new iterator and seeks back to the last item. If that item has been
    // deleted since, Seek already stands on its successor, so Next is taken only on an exact
    // match; otherwise an item would be skipped.
    if (j->join_started && it->Valid() && it->key() == j->join_ck) it->Next();
    bool in = it->Valid() && (db->form == kDup ? starts_with(it->key(), prefix)
                                               : it->key() == rocksdb::Slice(prefix));
    // Without duplicates the single item is used up after the first call. An invalid iterator can
    // mean the end or a read error, and its status tells which.
    if (!in || (db->form != kDup && j->join_started))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    // The place is saved before the candidate is tested, so rejected candidates are not visited
    // again by the next call.
    j->join_ck = it->key().ToString();
    j->join_started = true;
    *candidate = user_data(db, it->key(), it->value());
    return 0;
}

}  // namespace

int join_get(vdb_cursor *j, db_datum *key, db_datum *data, uint32_t flags) {
    uint32_t code = flags & ~VDB_RMW;
    if (code != 0 && code != VDB_JOIN_ITEM) return EINVAL;
    if (j->members.empty()) return EINVAL;
    Op op;
    int ret = op_begin(j->db, j->txn, false, &op);
    if (ret != 0) return ret;
    std::string candidate, ck, value;
    while ((ret = join_next_item(&op, j, &candidate)) == 0) {
        bool all = true;
        for (size_t i = 1; ret == 0 && all && i < j->members.size(); ++i)
            ret = member_has(&op, j->members[i], candidate, &all);
        if (ret != 0) break;
        if (!all) continue;
        db_datum pk{};
        pk.data = &candidate[0];
        pk.size = static_cast<uint32_t>(candidate.size());
        ret = locate_key(&op, j->db, &pk, (flags & VDB_RMW) != 0, &ck, &value);
        if (ret == 0) break;
        if (ret != VDB_NOTFOUND && ret != VDB_KEYEMPTY) break;
    }
    return deliver(j->db, &op, ret, key, code == VDB_JOIN_ITEM ? nullptr : data, true, ck, value,
                   &j->kbuf, &j->dbuf, nullptr);
}

}  // namespace vdb

int vdb_db_join(vdb_db *db, vdb_cursor **curslist, vdb_cursor **result, uint32_t flags) {
    return vdb::guarded([&] { return vdb_db_join_unguarded(db, curslist, result, flags); });
}
