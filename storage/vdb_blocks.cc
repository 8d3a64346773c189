// The committed counted blocks (see vdb_rank.h): their entries in the
// counts family, the engine's mirror of them with its Fenwick tree, the
// deltas a commit carries, and the blocks' upkeep. A block that grows past
// kSplitAbove records is cut into blocks of kPiece right after the commit
// that grew it, in a write of its own that counts them afresh from the
// committed records; a block left empty becomes one with its empty
// neighbours, so a database whose records come and go keeps about as many
// blocks as it holds records for.
#include <algorithm>

#include "vdb_internal.h"

namespace vdb {
namespace {

std::string block_key(const std::string &pfx, const rocksdb::Slice &fence) {
    std::string key = count_key(pfx, 'b');
    key.append(fence.data(), fence.size());
    return key;
}

void tree_build(RankBlocks *b) {
    static uint64_t versions = 0;
    b->version = ++versions;
    size_t n = b->counts.size();
    b->empty = static_cast<size_t>(std::count(b->counts.begin(), b->counts.end(), 0));
    b->tree.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        b->tree[i] += b->counts[i - 1];
        size_t up = i + (i & (~i + 1));
        if (up <= n) b->tree[up] += b->tree[i];
    }
}

void tree_add(RankBlocks *b, size_t i, int64_t delta) {
    for (size_t at = i + 1; at < b->tree.size(); at += at & (~at + 1)) b->tree[at] += delta;
}

// Cuts block i of the database with prefix pfx into blocks of kPiece
// committed records (a commit may have grown it by any number), counting
// them from the records, which also mends a count that had gone wrong.
int block_cut(Engine *e, const std::string &pfx, RankBlocks *b, size_t i) {
    std::string to = i + 1 < b->fences.size() ? pfx + b->fences[i + 1] : prefix_end(pfx);
    std::vector<std::string> fences;
    std::vector<int64_t> counts = {0};
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (it->Seek(pfx + b->fences[i]); it->Valid() && it->key().compare(to) < 0; it->Next()) {
        if (it->key().size() == pfx.size()) continue;  // a recno database's meta key
        if (counts.back() == kPiece) {
            fences.emplace_back(it->key().data() + pfx.size(), it->key().size() - pfx.size());
            counts.push_back(0);
        }
        ++counts.back();
    }
    if (!it->status().ok()) return status_code(it->status(), false);
    return blocks_split(e, pfx, b, i, fences, counts);
}

// Block i has no records left: it becomes one block with its neighbours
// that have none either.
void block_join(Engine *e, const std::string &pfx, RankBlocks *b, size_t i) {
    std::vector<size_t> gone;  // descending
    if (i + 1 < b->counts.size() && b->counts[i + 1] == 0) gone.push_back(i + 1);
    if (i > 0 && b->counts[i - 1] == 0) gone.push_back(i);
    if (gone.empty()) return;
    rocksdb::WriteBatch batch;
    for (size_t g : gone) batch.Delete(e->counts, block_key(pfx, b->fences[g]));
    if (!engine_write_same_items(e, e->db->GetRootDB(), e->write_nosync, &batch).ok()) {
        e->rank_blocks.erase(pfx);  // read again from the store
        return;
    }
    engine_log_written(e);
    for (size_t g : gone) {
        b->fences.erase(b->fences.begin() + static_cast<long>(g));
        b->counts.erase(b->counts.begin() + static_cast<long>(g));
    }
    tree_build(b);
}

}  // namespace

int64_t tree_below(const RankBlocks &b, size_t i) {
    int64_t sum = 0;
    for (size_t at = i; at > 0; at -= at & (~at + 1)) sum += b.tree[at];
    return sum;
}

size_t block_of(const RankBlocks &b, const std::string &pfx, const rocksdb::Slice &ck) {
    rocksdb::Slice rest(ck.data() + pfx.size(), ck.size() - pfx.size());
    auto after = std::upper_bound(b.fences.begin(), b.fences.end(), rest,
                                  [](const rocksdb::Slice &k, const std::string &f) {
                                      return k.compare(rocksdb::Slice(f)) < 0;
                                  });
    return static_cast<size_t>(after - b.fences.begin()) - 1;
}

int blocks_of(Engine *e, const std::string &pfx, RankBlocks **out) {
    auto found = e->rank_blocks.find(pfx);
    if (found != e->rank_blocks.end()) {
        *out = &found->second;
        return 0;
    }
    RankBlocks b;
    std::string start = block_key(pfx, "");
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->counts));
    for (it->Seek(start); it->Valid() && starts_with(it->key(), start); it->Next()) {
        b.fences.emplace_back(it->key().data() + start.size(), it->key().size() - start.size());
        b.counts.push_back(std::max<int64_t>(count_decode(it->value()), 0));
    }
    if (!it->status().ok()) return status_code(it->status(), false);
    if (b.fences.empty() || !b.fences.front().empty()) {
        b.fences.insert(b.fences.begin(), std::string());
        b.counts.insert(b.counts.begin(), 0);
    }
    tree_build(&b);
    *out = &(e->rank_blocks[pfx] = std::move(b));
    return 0;
}

int blocks_split(Engine *e, const std::string &pfx, RankBlocks *b, size_t i,
                 const std::vector<std::string> &fences, const std::vector<int64_t> &counts) {
    rocksdb::WriteBatch batch;
    batch.Put(e->counts, block_key(pfx, b->fences[i]), count_encode(counts[0]));
    for (size_t k = 0; k < fences.size(); ++k)
        batch.Put(e->counts, block_key(pfx, fences[k]), count_encode(counts[k + 1]));
    rocksdb::Status s = engine_write_same_items(e, e->db->GetRootDB(), e->write_nosync, &batch);
    if (!s.ok()) {
        e->rank_blocks.erase(pfx);
        return status_code(s, false);
    }
    engine_log_written(e);
    b->counts[i] = counts[0];
    long at = static_cast<long>(i) + 1;
    b->fences.insert(b->fences.begin() + at, fences.begin(), fences.end());
    b->counts.insert(b->counts.begin() + at, counts.begin() + 1, counts.end());
    tree_build(b);
    return 0;
}

bool rank_kept(const vdb_db *db) {
    // A file's listing of sub-databases is written with the catalog, not
    // through transactions, and holds a name per sub-database: it is walked.
    return db->s.master == 0;
}

void rank_note(Op *op, const std::string &ck, int delta) {
    op->tx->notes.notes.emplace_back(ck, delta);
}

int ranks_settle(Engine *e, TxnState *tx, std::vector<BlockDelta> *settled) {
    settled->clear();
    if (tx->notes.notes.empty()) return 0;
    std::map<std::pair<std::string, size_t>, int64_t> deltas;
    for (const auto &note : tx->notes.notes) {
        std::string pfx = note.first.substr(0, 8);
        RankBlocks *b = nullptr;
        int ret = blocks_of(e, pfx, &b);
        if (ret != 0) return ret;
        deltas[{pfx, block_of(*b, pfx, note.first)}] += note.second;
    }
    rocksdb::WriteBatch *batch = tx->t->GetWriteBatch()->GetWriteBatch();
    for (const auto &d : deltas) {
        if (d.second == 0) continue;
        const RankBlocks &b = e->rank_blocks[d.first.first];
        rocksdb::Status s = batch->Merge(
            e->counts, block_key(d.first.first, b.fences[d.first.second]), count_encode(d.second));
        if (!s.ok()) return status_code(s, false);
        settled->push_back({d.first.first, d.first.second, d.second});
    }
    return 0;
}

void ranks_commit(Engine *e, const std::vector<BlockDelta> &deltas) {
    for (const BlockDelta &d : deltas) {
        auto found = e->rank_blocks.find(d.pfx);
        if (found == e->rank_blocks.end()) continue;
        RankBlocks &b = found->second;
        b.empty -= b.counts[d.block] == 0;
        b.counts[d.block] += d.delta;
        b.empty += b.counts[d.block] == 0;
        tree_add(&b, d.block, d.delta);
    }
    // Later blocks first, so that cutting or joining one does not move the
    // blocks still to be looked at.
    for (auto d = deltas.rbegin(); d != deltas.rend(); ++d) {
        auto found = e->rank_blocks.find(d->pfx);
        if (found == e->rank_blocks.end()) continue;
        if (found->second.counts[d->block] > kSplitAbove)
            block_cut(e, d->pfx, &found->second, d->block);
        else if (found->second.counts[d->block] == 0)
            block_join(e, d->pfx, &found->second, d->block);
    }
}

void ranks_drop(Engine *e, const std::string &pfx) {
    e->rank_blocks.erase(pfx);
}

int rank_rebuild(Engine *e, vdb_db *db, rocksdb::WriteBatch *batch) {
    if (!rank_kept(db)) return 0;
    // The blocks an older format kept go first (the batch then puts the new).
    std::string start = block_key(db->pfx, "");
    std::unique_ptr<rocksdb::Iterator> old(e->db->NewIterator(e->read, e->counts));
    for (old->Seek(start); old->Valid() && starts_with(old->key(), start); old->Next())
        batch->Delete(e->counts, old->key());
    if (!old->status().ok()) return status_code(old->status(), false);
    std::string fence;
    int64_t n = 0;
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (iter_first(db, it.get()); iter_valid(db, it.get()); it->Next()) {
        if (n == kPiece) {
            batch->Put(e->counts, block_key(db->pfx, fence), count_encode(n));
            fence.assign(it->key().data() + db->pfx.size(), it->key().size() - db->pfx.size());
            n = 0;
        }
        ++n;
    }
    batch->Put(e->counts, block_key(db->pfx, fence), count_encode(n));
    e->rank_blocks.erase(db->pfx);
    return status_code(it->status(), false);
}

int rank_committed_between(Engine *e, const std::string &pfx, const std::string &from,
                           const std::string &to, int64_t *n) {
    RankBlocks *b = nullptr;
    int ret = blocks_of(e, pfx, &b);
    if (ret != 0) return ret;
    int64_t below[2] = {0, 0};
    const std::string *ends[2] = {&from, &to};
    for (int k = 0; k < 2; ++k) {
        size_t i = block_of(*b, pfx, *ends[k]);
        below[k] = tree_below(*b, i);
        if (b->counts[i] == 0) continue;  // nothing to walk over, however much it left behind
        rocksdb::Slice bound(*ends[k]);
        rocksdb::ReadOptions within = e->read;
        within.iterate_upper_bound = &bound;
        std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(within, e->records));
        for (it->Seek(pfx + b->fences[i]); it->Valid(); it->Next())
            if (it->key().size() != pfx.size()) ++below[k];
        if (!it->status().ok()) return status_code(it->status(), false);
    }
    *n = below[1] - below[0];
    return 0;
}

}  // namespace vdb
