// Ranks: how many records lie below a record key in a transaction's view,
// and which record has a given number below it.
//
// A database whose ranks are asked for keeps counted blocks of its records:
// the records between two fences (record keys, the first the database's
// prefix itself) and how many there are, one entry per block in the counts
// family (prefix, 'b', the fence without the prefix), its value added to by
// merged deltas like the other kept counts. A transaction's writes note each
// item they add or remove (rank_note), in order, with a mark at each save
// point; at commit the notes become one delta per block in the commit's own
// batch, past the lock manager, so the blocks commit, roll back and survive
// a crash exactly as the records do, and no two writers conflict over them.
// Each engine mirrors the committed blocks of the databases in use, with a
// Fenwick tree over their counts: the records below any block are a sum of
// O(log blocks) terms, and a rank walks at most one block. A block that
// grows past kSplitAbove records is cut into blocks of kPiece right after
// the commit that grew it, in a write of its own that counts them afresh
// from the committed records; one that a transaction's own records crowd
// is cut by that transaction's view (cut_for_view). A transaction's view
// adds its notes, summed per block and per key as they come (own_blocks).
// A block left empty becomes one with its empty neighbours.
#include <string.h>

#include <algorithm>

#include "vdb_internal.h"

namespace vdb {
namespace {

const int64_t kSplitAbove = 128;  // a block of more records is cut
const int64_t kPiece = 64;        // into blocks of this many (so are upgraded stores)

bool starts_with(const rocksdb::Slice &s, const std::string &prefix) {
    return s.size() >= prefix.size() && memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string block_key(const std::string &pfx, const rocksdb::Slice &fence) {
    std::string key = count_key(pfx, 'b');
    key.append(fence.data(), fence.size());
    return key;
}

void tree_build(Engine::RankBlocks *b) {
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

void tree_add(Engine::RankBlocks *b, size_t i, int64_t delta) {
    for (size_t at = i + 1; at < b->tree.size(); at += at & (~at + 1)) b->tree[at] += delta;
}

// The committed records in the blocks before block i.
int64_t tree_below(const Engine::RankBlocks &b, size_t i) {
    int64_t sum = 0;
    for (size_t at = i; at > 0; at -= at & (~at + 1)) sum += b.tree[at];
    return sum;
}

// The block whose range holds record key ck (fences without the prefix).
size_t block_of(const Engine::RankBlocks &b, const std::string &pfx, const rocksdb::Slice &ck) {
    rocksdb::Slice rest(ck.data() + pfx.size(), ck.size() - pfx.size());
    auto after = std::upper_bound(b.fences.begin(), b.fences.end(), rest,
                                  [](const rocksdb::Slice &k, const std::string &f) {
                                      return k.compare(rocksdb::Slice(f)) < 0;
                                  });
    return static_cast<size_t>(after - b.fences.begin()) - 1;
}

// The mirror of a database's committed blocks, read from the store at its
// first use in this engine.
int blocks_of(Engine *e, const std::string &pfx, Engine::RankBlocks **out) {
    auto found = e->rank_blocks.find(pfx);
    if (found != e->rank_blocks.end()) {
        *out = &found->second;
        return 0;
    }
    Engine::RankBlocks b;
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

// The net of op's transaction's notes on db per block of db, ordered by
// block, with running sums: kept beside the journal and brought up to date
// with the notes that came since (all again when fences came or went).
const Engine::OwnBlocks &own_blocks(Op *op, vdb_db *db, const Engine::RankBlocks &b) {
    static const Engine::OwnBlocks none = [] {
        Engine::OwnBlocks o;
        o.listed = true;
        o.sum = {0};
        return o;
    }();
    auto journal = op->e->rank_journal.find(op->t);
    if (journal == op->e->rank_journal.end()) return none;
    Engine::OwnBlocks &o = journal->second.own[db->pfx];
    const auto &notes = journal->second.notes;
    if (o.version != b.version || o.done > notes.size()) {
        o = Engine::OwnBlocks();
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

// The records in op's view in the blocks before block i: committed ones and
// the net of the transaction's own notes there.
int64_t view_below(const Engine::RankBlocks &b, size_t i, const Engine::OwnBlocks &own) {
    size_t k = static_cast<size_t>(
        std::lower_bound(own.list.begin(), own.list.end(), std::make_pair(i, INT64_MIN)) -
        own.list.begin());
    return tree_below(b, i) + own.sum[k];
}

std::string fence_ck(const vdb_db *db, const Engine::RankBlocks &b, size_t i) {
    return db->pfx + b.fences[i];
}

// The block of op's view that holds the record with r records below it,
// and how many of those lie in the block; b.fences.size() past the end.
int view_block(Op *op, vdb_db *db, uint64_t r, Engine::RankBlocks **blocks, size_t *block,
               uint64_t *skip) {
    int ret = blocks_of(op->e, db->pfx, blocks);
    if (ret != 0) return ret;
    const Engine::RankBlocks &b = **blocks;
    const Engine::OwnBlocks &own = own_blocks(op, db, b);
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
        *block = at;  // the blocks before hold no more than r; b.fences.size(): past the end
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

// Block i becomes the blocks that start at its own fence and at fences (in
// order, none of them the first), holding counts (one more than fences),
// in the store and then in the mirror. 0, or the engine's status (the
// mirror is then read again at its next use).
int blocks_split(Engine *e, const std::string &pfx, Engine::RankBlocks *b, size_t i,
                 const std::vector<std::string> &fences, const std::vector<int64_t> &counts) {
    rocksdb::WriteBatch batch;
    batch.Put(e->counts, block_key(pfx, b->fences[i]), count_encode(counts[0]));
    for (size_t k = 0; k < fences.size(); ++k)
        batch.Put(e->counts, block_key(pfx, fences[k]), count_encode(counts[k + 1]));
    rocksdb::Status s = e->db->GetRootDB()->Write(e->write_nosync, &batch);
    if (!s.ok()) {
        e->rank_blocks.erase(pfx);
        return status_code(s, false);
    }
    b->counts[i] = counts[0];
    long at = static_cast<long>(i) + 1;
    b->fences.insert(b->fences.begin() + at, fences.begin(), fences.end());
    b->counts.insert(b->counts.begin() + at, counts.begin() + 1, counts.end());
    tree_build(b);
    return 0;
}

// Cuts block i of the database with prefix pfx into blocks of kPiece
// committed records (a commit may have grown it by any number), counting
// them from the records, which also mends a count that had gone wrong.
int block_cut(Engine *e, const std::string &pfx, Engine::RankBlocks *b, size_t i) {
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
// that have none either, so that a database whose records come and go
// keeps about as many blocks as it holds records for.
void block_join(Engine *e, const std::string &pfx, Engine::RankBlocks *b, size_t i) {
    std::vector<size_t> gone;  // descending
    if (i + 1 < b->counts.size() && b->counts[i + 1] == 0) gone.push_back(i + 1);
    if (i > 0 && b->counts[i - 1] == 0) gone.push_back(i);
    if (gone.empty()) return;
    rocksdb::WriteBatch batch;
    for (size_t g : gone) batch.Delete(e->counts, block_key(pfx, b->fences[g]));
    if (!e->db->GetRootDB()->Write(e->write_nosync, &batch).ok()) {
        e->rank_blocks.erase(pfx);  // read again from the store
        return;
    }
    for (size_t g : gone) {
        b->fences.erase(b->fences.begin() + static_cast<long>(g));
        b->counts.erase(b->counts.begin() + static_cast<long>(g));
    }
    tree_build(b);
}

}  // namespace

bool rank_kept(const vdb_db *db) {
    // A file's listing of sub-databases is written with the catalog, not
    // through transactions, and holds a name per sub-database: it is walked.
    return db->s.master == 0;
}

void rank_note(Op *op, vdb_db *, const std::string &ck, int delta) {
    op->e->rank_journal[op->t].notes.emplace_back(ck, delta);
}

void rank_mark(Engine *e, rocksdb::Transaction *t) {
    auto journal = e->rank_journal.find(t);
    if (journal != e->rank_journal.end())
        journal->second.marks.push_back(journal->second.notes.size());
    else
        e->rank_journal[t].marks.push_back(0);
}

void rank_unmark(Engine *e, rocksdb::Transaction *t, bool rollback) {
    auto journal = e->rank_journal.find(t);
    if (journal == e->rank_journal.end() || journal->second.marks.empty()) return;
    if (rollback) {
        journal->second.notes.resize(journal->second.marks.back());
        journal->second.own.clear();  // summed over notes that are gone
    }
    journal->second.marks.pop_back();
}

int ranks_settle(Engine *e, rocksdb::Transaction *t, rocksdb::WriteBatch *batch) {
    auto journal = e->rank_journal.find(t);
    if (journal == e->rank_journal.end()) return 0;
    std::map<std::pair<std::string, size_t>, int64_t> deltas;
    for (const auto &note : journal->second.notes) {
        std::string pfx = note.first.substr(0, 8);
        Engine::RankBlocks *b = nullptr;
        int ret = blocks_of(e, pfx, &b);
        if (ret != 0) return ret;
        deltas[{pfx, block_of(*b, pfx, note.first)}] += note.second;
    }
    std::vector<Engine::BlockDelta> &settled = e->rank_settled[t];
    settled.clear();
    for (const auto &d : deltas) {
        if (d.second == 0) continue;
        const Engine::RankBlocks &b = e->rank_blocks[d.first.first];
        rocksdb::Status s = batch->Merge(
            e->counts, block_key(d.first.first, b.fences[d.first.second]), count_encode(d.second));
        if (!s.ok()) {
            e->rank_settled.erase(t);
            return status_code(s, false);
        }
        settled.push_back({d.first.first, d.first.second, d.second});
    }
    return 0;
}

void ranks_commit(Engine *e, rocksdb::Transaction *t, bool committed) {
    auto settled = e->rank_settled.find(t);
    if (settled == e->rank_settled.end()) return;
    std::vector<Engine::BlockDelta> deltas = std::move(settled->second);
    e->rank_settled.erase(settled);
    if (!committed) return;
    for (const Engine::BlockDelta &d : deltas) {
        auto found = e->rank_blocks.find(d.pfx);
        if (found == e->rank_blocks.end()) continue;
        Engine::RankBlocks &b = found->second;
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
    // Blocks an older format kept go first (the batch then puts the new).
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

namespace {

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

int rank_committed_between(Engine *e, const std::string &pfx, const std::string &from,
                           const std::string &to, int64_t *n) {
    Engine::RankBlocks *b = nullptr;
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

namespace {

// A transaction's own records are in no committed count, so one block of
// its view can hold any number of them (a load in one transaction): when a
// rank would walk more than twice kSplitAbove records of block i, the block
// is first cut where every kPiece-th record of the view lies, each piece
// counted from the committed records, in a write of its own. Fences need
// not be committed keys: should the transaction abort, they stay as mere
// boundaries. True when it cut.
bool cut_for_view(Op *op, vdb_db *db, Engine::RankBlocks *b, size_t i, int64_t in_view) {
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

}  // namespace

int rank_below(Op *op, vdb_db *db, const rocksdb::Slice &ck, uint64_t *n) {
    if (!rank_kept(db)) return walk_below(op, db, ck, n);
    Engine::RankBlocks *b = nullptr;
    int ret = blocks_of(op->e, db->pfx, &b);
    if (ret != 0) return ret;
    size_t i = block_of(*b, db->pfx, ck);
    const Engine::OwnBlocks *own = &own_blocks(op, db, *b);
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
    // The view's records there: the committed ones (a plain iterator, far
    // cheaper per step than one over the transaction's writes too) and the
    // net of the transaction's own notes.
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
    Engine::RankBlocks *b = nullptr;
    size_t block = 0;
    uint64_t skip = 0;
    int ret = view_block(op, db, r, &b, &block, &skip);
    if (ret != 0) return ret;
    if (block == b->fences.size()) return VDB_NOTFOUND;
    const Engine::OwnBlocks &own = own_blocks(op, db, *b);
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
    const Engine::OwnBlocks &mine = own_blocks(op, db, *b);
    std::unique_ptr<rocksdb::Iterator> it(op->e->db->NewIterator(op->e->read, db->cf));
    it->Seek(from);
    auto net = mine.by_key.lower_bound(from);
    for (;;) {
        if (db->form == kRecno && it->Valid() && it->key() == db->pfx) it->Next();
        bool done = !iter_valid(db, it.get()) || it->key().compare(to) >= 0;
        bool noted = net != mine.by_key.end() && rocksdb::Slice(net->first).compare(to) < 0;
        if (done && !noted) break;
        int c = 0;
        int64_t own = 0;
        std::string key;
        if (!done && (!noted || it->key().compare(net->first) <= 0)) {
            key = it->key().ToString();
            c = 1;
            it->Next();
        }
        if (noted && (key.empty() || net->first == key)) {
            if (key.empty()) key = net->first;
            own = net->second;
            ++net;
        }
        if (c + own <= 0) continue;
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
    auto pending = op->e->pending_counts.find(op->t);
    if (pending != op->e->pending_counts.end()) {
        auto mine = pending->second.now.find(count_key(db->pfx, 'n'));
        if (mine != pending->second.now.end()) own = mine->second;
    }
    *n = static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(items) + own, 0));
    return 0;
}

void seek_first(Op *op, vdb_db *db, rocksdb::Iterator *it) {
    // A queue whose head is known seeks there.
    if (db->s.type == VDB_QUEUE && queue_start(op, db) > 1) return iter_first(db, it);
    Engine::RankBlocks *b = nullptr;
    size_t block = 0;
    uint64_t skip = 0;
    if (!rank_kept(db) || view_block(op, db, 0, &b, &block, &skip) != 0) return iter_first(db, it);
    if (block == b->fences.size()) return it->Seek(prefix_end(db->pfx));
    it->Seek(fence_ck(db, *b, block));
    if (db->form == kRecno && it->Valid() && it->key() == db->pfx) it->Next();
}

bool seek_past_emptied(Op *op, vdb_db *db, const std::string &ck, bool forward,
                       rocksdb::Iterator *it) {
    if (!rank_kept(db)) return false;
    auto found = op->e->rank_blocks.find(db->pfx);
    if (found == op->e->rank_blocks.end() || found->second.empty == 0) return false;
    // With notes of its own the transaction's view has other counts than
    // the committed blocks; it steps as usual.
    auto journal = op->e->rank_journal.find(op->t);
    if (journal != op->e->rank_journal.end() && !journal->second.notes.empty()) return false;
    const Engine::RankBlocks &b = found->second;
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
    Engine::RankBlocks *blocks = nullptr;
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
    Engine::RankBlocks *b = nullptr;
    size_t block = 0;
    uint64_t skip = 0;
    if (!rank_kept(db) || rank_total(op, db, &total) != 0 || total == 0 ||
        view_block(op, db, total - 1, &b, &block, &skip) != 0 || block == b->fences.size())
        return iter_last(db, it);
    if (block + 1 == b->fences.size()) return iter_last(db, it);
    seek_before(it, fence_ck(db, *b, block + 1));
}

}  // namespace vdb
