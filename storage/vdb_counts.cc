// Kept counts and queue heads (see vdb_counts.h). The committed counts read
// so far are kept in the engine's memory and moved by every commit, so a
// count costs a lookup; the memtable folds a count's operands as they
// arrive.
#include "vdb_counts.h"

#include <algorithm>
#include <map>

#include "vdb_internal.h"

namespace vdb {

std::string count_key(const std::string &prefix, char which) {
    return prefix + which;
}

std::string count_encode(int64_t value) {
    std::string out(8, '\0');
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
}

int64_t count_decode(const rocksdb::Slice &value) {
    if (value.size() != 8) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value[i]);
    return static_cast<int64_t>(v);
}

int count_item(Op *op, vdb_db *db, const std::string &ck, int delta) {
    std::string key = count_key(db->pfx, 'n');
    op->tx->counts[key] += delta;
    if (!op->tx->saves.empty()) op->tx->count_changes.emplace_back(std::move(key), delta);
    if (rank_kept(db)) rank_note(op, ck, delta);
    return 0;
}

void dup_key_touched(Op *op, const std::string &prefix) {
    op->tx->dup_touched.insert(prefix);
}

namespace {

// Adds to the pending key counts whether each key that tx touched appeared
// or went: tx's view of a key holds its committed items and the net of tx's
// own notes under it, so only a key whose net is not 0 is looked at, and
// then through the counted blocks, which step over emptied ranges.
int dup_keys_judge(Engine *e, TxnState *tx) {
    const std::set<std::string> &keys = tx->dup_touched;
    if (keys.empty()) return 0;
    std::map<std::string, int64_t> net;
    for (const auto &note : tx->notes.notes) {
        auto under = keys.upper_bound(note.first);
        if (under == keys.begin()) continue;
        --under;
        if (starts_with(note.first, *under)) net[*under] += note.second;
    }
    std::map<std::string, int64_t> deltas;
    for (const auto &key : net) {
        if (key.second == 0) continue;
        std::string past = key.first;
        past.back() = '\2';  // past every item of the key: no escaped key holds 00 02
        int64_t items = 0;
        int ret = rank_committed_between(e, key.first.substr(0, 8), key.first, past, &items);
        if (ret != 0) return ret;
        bool had = items > 0, has = items + key.second > 0;
        if (had != has) deltas[key.first.substr(0, 8)] += has ? 1 : -1;
    }
    for (const auto &d : deltas) tx->counts[count_key(d.first, 'k')] += d.second;
    return 0;
}

}  // namespace

int counts_settle(Engine *e, TxnState *tx) {
    int ret = dup_keys_judge(e, tx);
    if (ret != 0) return ret;
    // A pessimistic transaction locks even the keys of its untracked writes,
    // and a lock on a count would make every two writers of a database
    // conflict; the deltas therefore go straight into the transaction's
    // batch, past its index too (nothing reads counts through a
    // transaction: count_get).
    rocksdb::WriteBatch *batch = tx->t->GetWriteBatch()->GetWriteBatch();
    for (const auto &d : tx->counts) {
        if (d.second == 0) continue;
        rocksdb::Status s = batch->Merge(e->counts, d.first, count_encode(d.second));
        if (!s.ok()) return status_code(s, false);
    }
    return 0;
}

void counts_commit(Engine *e, const TxnState *tx) {
    for (const auto &d : tx->counts) {
        auto cached = e->count_cache.find(d.first);
        if (cached != e->count_cache.end()) cached->second += d.second;
    }
}

void counts_uncache(Engine *e, const std::string &pfx) {
    e->count_cache.erase(count_key(pfx, 'n'));
    e->count_cache.erase(count_key(pfx, 'k'));
}

int count_get(Op *op, vdb_db *db, uint64_t *items, uint64_t *keys) {
    int64_t got[2] = {0, 0};
    const char which[2] = {'n', 'k'};
    for (int i = 0; i < (db->form == kDup ? 2 : 1); ++i) {
        std::string v, key = count_key(db->pfx, which[i]);
        auto cached = op->e->count_cache.find(key);
        if (cached == op->e->count_cache.end()) {
            rocksdb::Status s = op->e->db->Get(op->e->read, op->e->counts, key, &v);
            if (!s.ok() && !s.IsNotFound()) return status_code(s, op->nowait);
            cached = op->e->count_cache.emplace(key, s.ok() ? count_decode(v) : 0).first;
        }
        got[i] = std::max<int64_t>(cached->second, 0);
    }
    *items = static_cast<uint64_t>(got[0]);
    *keys = db->form == kDup ? static_cast<uint64_t>(got[1]) : *items;
    return 0;
}

uint32_t queue_start(Op *op, const vdb_db *db) {
    QueueHead &head = op->e->queue_heads[db->pfx];
    auto mine = op->tx->head_raises.find(db->pfx);
    if (mine != op->tx->head_raises.end() && mine->second.second == head.version)
        return std::max(mine->second.first, head.first);
    return head.first;
}

void queue_consumed(Op *op, const vdb_db *db, uint32_t n) {
    if (n == UINT32_MAX) return;
    uint64_t version = op->e->queue_heads[db->pfx].version;
    op->tx->head_raises[db->pfx] = {n + 1, version};
}

void queue_lower(Engine *e, const std::string &prefix, uint32_t n) {
    QueueHead &head = e->queue_heads[prefix];
    head.first = std::min(head.first, n);
    head.version = ++e->queue_version;
}

void queue_reset(Engine *e, const std::string &prefix) {
    e->queue_heads[prefix] = QueueHead{1, ++e->queue_version};
}

void queue_heads_commit(Engine *e, const TxnState *tx) {
    for (const auto &r : tx->head_raises) {
        QueueHead &head = e->queue_heads[r.first];
        if (r.second.second == head.version) head.first = std::max(head.first, r.second.first);
    }
}

}  // namespace vdb
