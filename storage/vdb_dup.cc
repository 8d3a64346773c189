// Placement and spacing of duplicates (see vdb_dup.h). A new duplicate
// goes between two places, the key's items and where cursors stand under
// it (an item deleted under a cursor keeps its place until the cursor
// leaves): one seek finds its neighbours. Where they leave no room, the
// smallest aligned window of sequences around the insert that leaves
// enough room per place is spaced anew, and the cursors in it follow their
// items through a Shift.
#include "vdb_dup.h"

#include <errno.h>
#include <math.h>

#include <algorithm>
#include <iterator>

#include "vdb_internal.h"

namespace vdb {
namespace {

const uint64_t kSeqGap = 1ull << 32;
// The least room per place that spacing a window of a key's places anew
// leaves, as a power of two (see dup_window).
const int kRoomBits = 20;

// Where a new duplicate goes: between the places lo and hi (empty: none on
// that side). Places are the key's items and where cursors stand under it:
// an item deleted under a cursor keeps its place until the cursor leaves.
struct Gap {
    std::string lo, hi;
};

// The gap for where (0 first, 1 last, 2 in front of the anchor, 3 behind it),
// from one seek among the items and the cursors' places (in order). 0,
// VDB_KEYEMPTY when the anchor is gone, or a lock code.
int dup_gap(Op *op, vdb_db *db, const std::string &prefix, int where, const std::string &anchor,
            const std::vector<std::string> &places, Gap *gap) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    // A list is its database's one key: its ends are the database's, found
    // past ranges whose records have all been deleted.
    bool list = db->form == kList;
    if (where == 0 || where == 2) {
        if (list)
            seek_first(op, db, it.get());
        else
            it->Seek(prefix);
    } else if (where == 1) {
        // Past every item of this key: an escaped key never holds 00 02.
        std::string end = prefix;
        end.back() = '\2';
        if (list)
            seek_last(op, db, it.get());
        else
            it->SeekForPrev(end);
    }
    bool first = it->Valid() && it->key() == anchor;
    if (where >= 2) {
        int ret = read_locked(op, db, anchor, false, nullptr);
        if (ret != 0 && ret != VDB_NOTFOUND) return ret;
        // A step back from the key's first item would cross what items
        // deleted in front of it left behind: in front of the first, the seek
        // from the key's start has told all.
        if (!first) it->Seek(anchor);
        if (!it->Valid() || it->key() != anchor)
            return it->status().ok() ? VDB_KEYEMPTY : status_code(it->status(), op->nowait);
        // Deletes may have left a long run of tombstones beside the anchor
        // (a list whose first records have been deleted over and over).
        bool past = where == 2 && first;
        if (!past && !seek_past_emptied(op, db, anchor, where == 3, it.get())) {
            if (where == 2)
                it->Prev();
            else
                it->Next();
        }
    }
    std::string item;  // the next item on the open side
    if ((where != 2 || !first) && it->Valid() && starts_with(it->key(), prefix))
        item = it->key().ToString();
    if (!it->status().ok()) return status_code(it->status(), op->nowait);
    std::string place;  // the next cursor's place on the open side
    if (where <= 1 && !places.empty()) place = where == 0 ? places.front() : places.back();
    if (where == 2) {
        auto at = std::lower_bound(places.begin(), places.end(), anchor);
        if (at != places.begin()) place = *(at - 1);
    }
    if (where == 3) {
        auto at = std::upper_bound(places.begin(), places.end(), anchor);
        if (at != places.end()) place = *at;
    }
    // The nearer of the two: the greater below, the smaller above.
    bool below = where == 1 || where == 2;
    std::string near;
    if (item.empty() || place.empty())
        near = item.empty() ? place : item;
    else
        near = (item < place) == below ? place : item;
    gap->lo = where == 3 ? anchor : below ? near : "";
    gap->hi = where == 2 ? anchor : below ? "" : near;
    return 0;
}

// The sequence for a new duplicate in gap; false when the neighbours leave
// no room. At an open end it keeps one gap from the outermost place, so
// that adding there again and again never runs out of room.
bool dup_seq(const Gap &gap, uint64_t *seq) {
    if (gap.lo.empty() && gap.hi.empty()) {
        *seq = kSeqBase;
        return true;
    }
    uint64_t lo = gap.lo.empty() ? 0 : seq_of(gap.lo);
    uint64_t hi = gap.hi.empty() ? UINT64_MAX : seq_of(gap.hi);
    if (hi - lo < 2) return false;
    if (gap.lo.empty() && hi > kSeqGap) lo = hi - kSeqGap;
    if (gap.hi.empty() && UINT64_MAX - lo > kSeqGap) hi = lo + kSeqGap;
    *seq = lo + (hi - lo) / 2;
    return true;
}

struct Stored {
    std::string ck, value;
};

// Appends the items of the key whose sequences lie in [from, to], in order.
int dup_range(Op *op, rocksdb::Iterator *it, const std::string &prefix, uint64_t from, uint64_t to,
              std::vector<Stored> *out) {
    for (it->Seek(prefix + seq_bytes(from));
         it->Valid() && starts_with(it->key(), prefix) && seq_of(it->key()) <= to; it->Next())
        out->push_back({it->key().ToString(), it->value().ToString()});
    return status_code(it->status(), op->nowait);
}

// The places among places (in order) whose sequences lie in [from, to].
std::pair<size_t, size_t> places_in(const std::vector<std::string> &places,
                                    const std::string &prefix, uint64_t from, uint64_t to) {
    auto lo = std::lower_bound(places.begin(), places.end(), prefix + seq_bytes(from));
    auto hi = std::upper_bound(lo, places.end(), prefix + seq_bytes(to));
    return {static_cast<size_t>(lo - places.begin()), static_cast<size_t>(hi - places.begin())};
}

// Finds the window to space anew around sequence at: the smallest aligned
// range of 2^bits sequences that leaves room for its places and one more,
// at 2^(kRoomBits + (bits - kRoomBits - 1) / 4) sequences each. Each wider
// window asks for more room per place than the one below, so that its
// halves, once spaced, take many inserts until they fill again, and the
// items rewritten per insert stay few on the whole, growing with the
// logarithm of the key's items (list labelling). Each wider window reads
// only what its narrower one lacked.
// *items: the window's items in order; [*from, *to]: its sequences.
int dup_window(Op *op, vdb_db *db, const std::string &prefix, uint64_t at,
               const std::vector<std::string> &places, std::vector<Stored> *items, uint64_t *from,
               uint64_t *to) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (int bits = kRoomBits + 1; bits <= 64; ++bits) {
        uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
        uint64_t lo = at & ~mask, hi = lo | mask;
        std::vector<Stored> below;
        int ret = 0;
        if (bits == kRoomBits + 1) {
            ret = dup_range(op, it.get(), prefix, lo, hi, items);
        } else {
            if (lo < *from) ret = dup_range(op, it.get(), prefix, lo, *from - 1, &below);
            if (ret == 0 && hi > *to) ret = dup_range(op, it.get(), prefix, *to + 1, hi, items);
            std::move(items->begin(), items->end(), std::back_inserter(below));
            items->swap(below);
        }
        if (ret != 0) return ret;
        *from = lo;
        *to = hi;
        std::pair<size_t, size_t> in = places_in(places, prefix, lo, hi);
        // Cursors on live items count twice here: at worst a wider window.
        uint64_t taken = items->size() + (in.second - in.first) + 1;
        double room = kRoomBits + (bits - kRoomBits - 1) / 4.0;
        if (static_cast<double>(taken) <= exp2(bits - room)) return 0;
        // The whole key, however crowded: room for one more between any two.
        if (bits == 64 && taken < (uint64_t{1} << 62)) return 0;
    }
    return EINVAL;  // more places under one key than sequences can hold
}

// Spaces anew the places around centre (a place of the key), keeping room
// between every two of them, so that an insert between two neighbours
// finds room again; items move to their new keys, and moves says where
// each place in the window went (in order), for the cursors to follow.
int dup_respace(Op *op, vdb_db *db, const std::string &prefix, const std::string &centre,
                const std::vector<std::string> &places,
                std::vector<std::pair<std::string, std::string>> *moves) {
    // Items change their keys: no other party may add to the key meanwhile,
    // or its item would land by the old spacing among the new.
    int ret = dup_key_lock(op, db, prefix, true);
    if (ret != 0) return ret;
    std::vector<Stored> items;
    uint64_t from = 0, to = 0;
    ret = dup_window(op, db, prefix, seq_of(centre), places, &items, &from, &to);
    if (ret != 0) return ret;
    std::pair<size_t, size_t> in = places_in(places, prefix, from, to);
    std::vector<std::string> window;
    auto by_ck = [](const Stored &s) { return s.ck; };
    std::vector<std::string> cks;
    std::transform(items.begin(), items.end(), std::back_inserter(cks), by_ck);
    std::set_union(cks.begin(), cks.end(), places.begin() + in.first, places.begin() + in.second,
                   std::back_inserter(window));
    uint64_t gap = (to - from) / (window.size() + 1);
    for (size_t i = 0; i < window.size(); ++i) {
        std::string ck = prefix + seq_bytes(from + (i + 1) * gap);
        if (ck != window[i]) moves->emplace_back(window[i], ck);
    }
    // Every old key goes ahead of any new one coming: a new key may be
    // another item's old one.
    std::vector<std::pair<const Stored *, std::string>> moved;
    for (const Stored &item : items) {
        auto m =
            std::lower_bound(moves->begin(), moves->end(), std::make_pair(item.ck, std::string()));
        if (m == moves->end() || m->first != item.ck) continue;
        moved.emplace_back(&item, m->second);
        ret = status_code(op->t->Delete(db->cf, item.ck), op->nowait);
        if (ret == 0) ret = index_note(op, db, item.ck, item.value, -1);
        if (ret != 0) return ret;
        rank_note(op, item.ck, -1);
    }
    for (const auto &m : moved) {
        ret = status_code(op->t->Put(db->cf, m.second, m.first->value), op->nowait);
        if (ret == 0) ret = index_note(op, db, m.second, m.first->value, 1);
        if (ret != 0) return ret;
        rank_note(op, m.second, 1);
    }
    return 0;
}

}  // namespace

int dup_items(Op *op, vdb_db *db, const std::string &prefix, std::vector<std::string> *cks,
              std::vector<std::string> *values) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (it->Seek(prefix); it->Valid() && starts_with(it->key(), prefix); it->Next()) {
        cks->push_back(it->key().ToString());
        if (values != nullptr) values->push_back(it->value().ToString());
    }
    return status_code(it->status(), op->nowait);
}

int dup_insert(Op *op, vdb_db *db, const std::string &ukey, const std::string &data, int where,
               const std::string &anchor_ck, std::string *ck_out) {
    std::string prefix = dup_prefix(db, ukey);
    std::vector<std::string> places = cursor_places(op, prefix);
    Gap gap;
    int ret = dup_gap(op, db, prefix, where, anchor_ck, places, &gap);
    if (ret != 0) return ret;
    uint64_t seq = 0;
    if (!dup_seq(gap, &seq)) {
        Shift shift;
        const std::string &centre = where == 1 || where == 3 ? gap.lo : gap.hi;
        ret = dup_respace(op, db, prefix, centre, places, &shift.moves);
        if (ret != 0) return ret;
        for (std::string *end : {&gap.lo, &gap.hi}) {
            auto m = std::lower_bound(shift.moves.begin(), shift.moves.end(),
                                      std::make_pair(*end, std::string()));
            if (m != shift.moves.end() && m->first == *end) *end = m->second;
        }
        op->shifts.push_back(std::move(shift));
        if (!dup_seq(gap, &seq)) return EINVAL;
    }
    *ck_out = prefix + seq_bytes(seq);
    ret = status_code(op->t->Put(db->cf, *ck_out, data), op->nowait);
    if (ret == 0) ret = index_note(op, db, *ck_out, data, 1);
    // A list's one key is not counted as a key.
    if (ret == 0 && db->form == kDup) dup_key_touched(op, prefix);
    return ret != 0 ? ret : count_item(op, db, *ck_out, 1);
}

int dup_key_lock(Op *op, vdb_db *db, const std::string &prefix, bool exclusive) {
    // The prefix without its last byte ends in a zero byte that no escape
    // follows, so no item's key is ever this one: it stands for the key.
    int ret =
        read_locked(op, db, rocksdb::Slice(prefix.data(), prefix.size() - 1), exclusive, nullptr);
    return ret == VDB_NOTFOUND ? 0 : ret;
}

}  // namespace vdb
