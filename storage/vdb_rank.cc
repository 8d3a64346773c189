// Ranks in a transaction's view (see vdb_rank.h). A view adds the
// transaction's own notes to the committed blocks, summed per block and per
// key as they come (own_blocks); inside a block a rank merges the committed
// records (a plain iterator, far cheaper per step than one over the
// transaction's writes too) with the notes. A block that the transaction's
// own records crowd is first cut by its view (cut_for_view), so that a load
// in one transaction keeps its ranks as cheap as committed ones. Steps and
// seeks to a database's ends go past blocks whose records have all been deleted
// instead of stepping over what those left behind.
#include <algorithm>

#include "vdb_internal.h"

namespace vdb {
namespace {

// The net of op's transaction's notes on db per block of db, ordered by
// block, with running sums: kept beside the notes and brought up to date
// with the notes that came since (all again when fences came or went).
const OwnBlocks &own_blocks(Op *op, vdb_db *db, const RankBlocks &b) {
    static const OwnBlocks none = [] {
        OwnBlocks o;
        o.listed = true;
        o.sum = {0};
        return o;
    }();
    RankNotes &mine = op->tx->notes;
    const auto &notes = mine.notes;
    if (notes.empty()) return none;
    OwnBlocks &o = mine.own[db->pfx];
    if (o.version != b.version || o.done > notes.size()) {
        o = OwnBlocks();
        o.version = b.version;
    }
    for (; o.done < notes.size(); ++o.done) {
        const auto &note = notes[o.done];
        if (!starts_with(note.first, db->pfx)) continue;
        o.by_block[block_of(b, db->pfx, note.first)] += note.second;
        auto net = o.by_key.emplace(note.first, 0).first;
        if ((net->second += note.second) == 0) o.by_key.erase(net);
        o.listed = false;
    }
    if (!o.listed) {
        o.list.clear();
        o.sum.assign(1, 0);
        for (const auto &d : o.by_block) {
            if (d.second == 0) continue;
            o.list.push_back(d);
            o.sum.push_back(o.sum.back() + d.second);
        }
        o.listed = true;
    }
    return o;
}

// The records in op's view in the blocks ahead of block i: committed ones
// and the net of the transaction's own notes there.
int64_t view_below(const RankBlocks &b, size_t i, const OwnBlocks &own) {
    size_t k = static_cast<size_t>(
        std::lower_bound(own.list.begin(), own.list.end(), std::make_pair(i, INT64_MIN)) -
        own.list.begin());
    return tree_below(b, i) + own.sum[k];
}

std::string fence_ck(const vdb_db *db, const RankBlocks &b, size_t i) {
    return db->pfx + b.fences[i];
}

// The block of op's view that holds the record with r records below it,
// and how many of those lie in the block; b.fences.size() past the end.
int view_block(Op *op, vdb_db *db, uint64_t r, RankBlocks **blocks, size_t *block, uint64_t *skip) {
    int ret = blocks_of(op->e, db->pfx, blocks);
    if (ret != 0) return ret;
    const RankBlocks &b = **blocks;
    const OwnBlocks &own = own_blocks(op, db, b);
    int64_t want = static_cast<int64_t>(r);
    if (own.list.empty()) {
        // Committed counts alone: one descent of the tree.
        size_t at = 0, top = 1;
        int64_t left = want;
        while (top * 2 < b.tree.size()) top *= 2;
        for (size_t step = top; step > 0; step /= 2)
            if (at + step < b.tree.size() && b.tree[at + step] <= left) {
                at += step;
                left -= b.tree[at];
            }
        *block = at;  // the blocks ahead hold no more than r; b.fences.size(): past the end
        *skip = at < b.fences.size() ? static_cast<uint64_t>(left) : 0;
        return 0;
    }
    // The last block whose predecessors hold no more than r records: the
    // count below a block never falls as the block moves right.
    size_t lo = 0, hi = b.fences.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo + 1) / 2;
        if (view_below(b, mid, own) <= want)
            lo = mid;
        else
            hi = mid - 1;
    }
    int64_t total = view_below(b, b.fences.size(), own);
    *block = want < total ? lo : b.fences.size();
    *skip = want < total ? static_cast<uint64_t>(want - view_below(b, lo, own)) : 0;
    return 0;
}

// A transaction's own records are in no committed count, so one block of
// its view can hold any number of them (a load in one transaction): when a
// rank would walk more than twice kSplitAbove records of block i, the block
// is first cut where every kPiece-th record of the view lies, each piece
// counted from the committed records, in a write of its own. Fences need
// not be committed keys: should the transaction abort, they stay as mere
// boundaries. True when it cut.
bool cut_for_view(Op *op, vdb_db *db, RankBlocks *b, size_t i, int64_t in_view) {
    if (in_view <= 2 * kSplitAbove) return false;
    Engine *e = op->e;
    std::string to = i + 1 < b->fences.size() ? fence_ck(db, *b, i + 1) : prefix_end(db->pfx);
    std::vector<std::string> fences;
    int64_t seen = 0;
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (it->Seek(fence_ck(db, *b, i)); iter_valid(db, it.get()) && it->key().compare(to) < 0;
         it->Next())
        if (seen++ > 0 && seen % kPiece == 1)
            fences.emplace_back(it->key().data() + db->pfx.size(),
                                it->key().size() - db->pfx.size());
    if (!it->status().ok() || fences.empty()) return false;
    std::vector<int64_t> counts(fences.size() + 1, 0);
    size_t piece = 0;
    std::unique_ptr<rocksdb::Iterator> done(e->db->NewIterator(e->read, db->cf));
    for (done->Seek(fence_ck(db, *b, i)); done->Valid() && done->key().compare(to) < 0;
         done->Next()) {
        if (done->key().size() == db->pfx.size()) continue;  // a recno database's meta key
        rocksdb::Slice rest(done->key().data() + db->pfx.size(),
                            done->key().size() - db->pfx.size());
        while (piece < fences.size() && rest.compare(fences[piece]) >= 0) ++piece;
        ++counts[piece];
    }
    return done->status().ok() && blocks_split(e, db->pfx, b, i, fences, counts) == 0;
}

// Ranks of a database without blocks: a walk from its start.
int walk_below(Op *op, vdb_db *db, const rocksdb::Slice &ck, uint64_t *n) {
    *n = 0;
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (iter_first(db, it.get()); iter_valid(db, it.get()) && it->key().compare(ck) < 0;
         it->Next())
        ++*n;
    return status_code(it->status(), op->nowait);
}

int walk_find(Op *op, vdb_db *db, uint64_t r, std::string *ck) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (iter_first(db, it.get()); iter_valid(db, it.get()) && r > 0; it->Next()) --r;
    if (!iter_valid(db, it.get()))
        return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
    *ck = it->key().ToString();
    return 0;
}

}  // namespace

int rank_below(Op *op, vdb_db *db, const rocksdb::Slice &ck, uint64_t *n) {
    if (!rank_kept(db)) return walk_below(op, db, ck, n);
    RankBlocks *b = nullptr;
    int ret = blocks_of(op->e, db->pfx, &b);
    if (ret != 0) return ret;
    size_t i = block_of(*b, db->pfx, ck);
    const OwnBlocks *own = &own_blocks(op, db, *b);
    int64_t below = view_below(*b, i, *own);
    int64_t in_view = view_below(*b, i + 1, *own) - below;
    if (cut_for_view(op, db, b, i, in_view)) {
        // The fences moved: the notes are summed over the new blocks.
        i = block_of(*b, db->pfx, ck);
        own = &own_blocks(op, db, *b);
        below = view_below(*b, i, *own);
        in_view = view_below(*b, i + 1, *own) - below;
    }
    // A block without records in this view is not walked, however much its
    // deletes left behind.
    if (in_view == 0) {
        *n = static_cast<uint64_t>(std::max<int64_t>(below, 0));
        return 0;
    }
    // The view's records there: the committed ones and the net of the
    // transaction's own notes.
    std::string from = fence_ck(db, *b, i);
    std::unique_ptr<rocksdb::Iterator> it(op->e->db->NewIterator(op->e->read, db->cf));
    for (it->Seek(from); iter_valid(db, it.get()) && it->key().compare(ck) < 0; it->Next()) ++below;
    for (auto net = own->by_key.lower_bound(from);
         net != own->by_key.end() && rocksdb::Slice(net->first).compare(ck) < 0; ++net)
        below += net->second;
    *n = static_cast<uint64_t>(std::max<int64_t>(below, 0));
    return status_code(it->status(), op->nowait);
}

int rank_find(Op *op, vdb_db *db, uint64_t r, std::string *ck) {
    if (!rank_kept(db)) return walk_find(op, db, r, ck);
    RankBlocks *b = nullptr;
    size_t block = 0;
    uint64_t skip = 0;
    int ret = view_block(op, db, r, &b, &block, &skip);
    if (ret != 0) return ret;
    if (block == b->fences.size()) return VDB_NOTFOUND;
    const OwnBlocks &own = own_blocks(op, db, *b);
    if (cut_for_view(op, db, b, block,
                     view_below(*b, block + 1, own) - view_below(*b, block, own)) &&
        (ret = view_block(op, db, r, &b, &block, &skip)) != 0)
        return ret;
    // The committed records of the block merged with the transaction's own
    // notes, in key order: a record is in the view when it is committed and
    // its net is 0, or its net is +1.
    std::string from = fence_ck(db, *b, block);
    std::string to =
        block + 1 < b->fences.size() ? fence_ck(db, *b, block + 1) : prefix_end(db->pfx);
    const OwnBlocks &mine = own_blocks(op, db, *b);
    std::unique_ptr<rocksdb::Iterator> it(op->e->db->NewIterator(op->e->read, db->cf));
    it->Seek(from);
    auto net = mine.by_key.lower_bound(from);
    for (;;) {
        if (db->form == kRecno && it->Valid() && it->key() == db->pfx) it->Next();
        bool done = !iter_valid(db, it.get()) || it->key().compare(to) >= 0;
        bool noted = net != mine.by_key.end() && rocksdb::Slice(net->first).compare(to) < 0;
        if (done && !noted) break;
        int c = 0;
        int64_t own_net = 0;
        std::string key;
        if (!done && (!noted || it->key().compare(net->first) <= 0)) {
            key = it->key().ToString();
            c = 1;
            it->Next();
        }
        if (noted && (key.empty() || net->first == key)) {
            if (key.empty()) key = net->first;
            own_net = net->second;
            ++net;
        }
        if (c + own_net <= 0) continue;
        if (skip == 0) {
            *ck = key;
            return 0;
        }
        --skip;
    }
    if (!it->status().ok()) return status_code(it->status(), op->nowait);
    return VDB_NOTFOUND;
}

int rank_total(Op *op, vdb_db *db, uint64_t *n) {
    uint64_t items = 0, keys = 0;
    int ret = count_get(op, db, &items, &keys);
    if (ret != 0) return ret;
    int64_t own = 0;
    auto mine = op->tx->counts.find(count_key(db->pfx, 'n'));
    if (mine != op->tx->counts.end()) own = mine->second;
    *n = static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(items) + own, 0));
    return 0;
}

int list_ck(Op *op, vdb_db *db, uint32_t n, std::string *ck) {
    return rank_find(op, db, n - 1, ck);
}

int user_key_at(Op *op, vdb_db *db, const std::string &ck, std::string *ukey) {
    if (db->form == kPlain) {
        ukey->assign(ck, db->pfx.size(), std::string::npos);
        return 0;
    }
    if (db->form != kList) {
        *ukey = user_key(db, ck);
        return 0;
    }
    uint64_t below = 0;
    int ret = rank_below(op, db, ck, &below);
    if (ret != 0) return ret;
    uint32_t n = static_cast<uint32_t>(below + 1);
    ukey->assign(reinterpret_cast<const char *>(&n), sizeof n);
    return 0;
}

void seek_first(Op *op, vdb_db *db, rocksdb::Iterator *it) {
    // A queue whose head is known seeks there.
    if (db->s.type == VDB_QUEUE && queue_start(op, db) > 1) return iter_first(db, it);
    RankBlocks *b = nullptr;
    size_t block = 0;
    uint64_t skip = 0;
    if (!rank_kept(db) || view_block(op, db, 0, &b, &block, &skip) != 0) return iter_first(db, it);
    if (block == b->fences.size()) return it->Seek(prefix_end(db->pfx));
    it->Seek(fence_ck(db, *b, block));
    if (db->form == kRecno && it->Valid() && it->key() == db->pfx) it->Next();
}

bool blocks_emptied(const Engine *e, const vdb_db *db) {
    if (!rank_kept(db)) return false;
    auto found = e->rank_blocks.find(db->pfx);
    return found != e->rank_blocks.end() && found->second.empty != 0;
}

bool seek_past_emptied(Op *op, vdb_db *db, const std::string &ck, bool forward,
                       rocksdb::Iterator *it) {
    if (!blocks_emptied(op->e, db)) return false;
    auto found = op->e->rank_blocks.find(db->pfx);
    // With notes of its own the transaction's view has other counts than
    // the committed blocks; it steps as usual.
    if (!op->tx->notes.notes.empty()) return false;
    const RankBlocks &b = found->second;
    size_t i = block_of(b, db->pfx, ck);
    size_t next = forward ? i + 1 : i - 1;
    if (forward ? next >= b.fences.size() : i == 0) return false;
    if (b.counts[next] != 0) return false;
    // The rest of the cursor's own block, looked at without leaving it.
    std::string bound = forward ? fence_ck(db, b, next) : fence_ck(db, b, i);
    rocksdb::Slice edge(bound);
    rocksdb::ReadOptions within = op->e->read;
    (forward ? within.iterate_upper_bound : within.iterate_lower_bound) = &edge;
    std::unique_ptr<rocksdb::Iterator> rest(op->e->db->NewIterator(within, db->cf));
    if (forward)
        seek_after(rest.get(), ck);
    else
        seek_before(rest.get(), ck);
    if (rest->Valid() && iter_valid(db, rest.get())) {
        std::string at = rest->key().ToString();
        forward ? it->Seek(at) : it->SeekForPrev(at);
        return true;
    }
    if (!rest->status().ok()) return false;
    // Past the emptied blocks: the block of the record that follows (or
    // precedes) every record of the blocks up to the cursor's.
    int64_t below = tree_below(b, forward ? i + 1 : i);
    int64_t total = tree_below(b, b.fences.size());
    if (forward ? below >= total : below == 0) {
        it->Seek(prefix_end(db->pfx));
        return true;
    }
    RankBlocks *blocks = nullptr;
    size_t j = 0;
    uint64_t skip = 0;
    if (view_block(op, db, static_cast<uint64_t>(forward ? below : below - 1), &blocks, &j,
                   &skip) != 0 ||
        j == b.fences.size())
        return false;
    if (forward)
        it->Seek(fence_ck(db, b, j));
    else if (j + 1 == b.fences.size())
        iter_last(db, it);
    else
        seek_before(it, fence_ck(db, b, j + 1));
    return true;
}

void seek_last(Op *op, vdb_db *db, rocksdb::Iterator *it) {
    uint64_t total = 0;
    RankBlocks *b = nullptr;
    size_t block = 0;
    uint64_t skip = 0;
    if (!rank_kept(db) || rank_total(op, db, &total) != 0 || total == 0 ||
        view_block(op, db, total - 1, &b, &block, &skip) != 0 || block == b->fences.size())
        return iter_last(db, it);
    if (block + 1 == b->fences.size()) return iter_last(db, it);
    seek_before(it, fence_ck(db, *b, block + 1));
}

}  // namespace vdb
