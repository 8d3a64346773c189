// Record forms and the record-level writes that database and cursor calls
// share. A plain btree/hash database keeps each user key as the column
// family key. A duplicates database keys each item by the escaped user key,
// a terminator, then the data (sorted duplicates) or an 8-byte sequence
// (insertion order), so one bytewise order gives keys then duplicates.
// Recno and queue keys are 4-byte big-endian numbers; the empty key holds
// the highest number ever given out, so holes below it read as VDB_KEYEMPTY.
// A renumbering recno database is a list: its records are the insertion-
// ordered duplicates of the empty key, and a record's number is its place,
// so an insert or a delete moves no other record.
#include <errno.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "vdb_internal.h"

namespace vdb {
namespace {

const uint64_t kSeqGap = 1ull << 32;
const uint64_t kSeqBase = 1ull << 62;
// The least room per place that spacing a window of a key's places anew
// leaves, as a power of two (see dup_window).
const int kRoomBits = 20;

std::string seq_bytes(uint64_t seq) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, seq >>= 8) s[i] = static_cast<char>(seq & 0xff);
    return s;
}

uint64_t seq_of(const rocksdb::Slice &ck) {
    uint64_t seq = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ck.data()) + ck.size() - 8;
    for (int i = 0; i < 8; ++i) seq = (seq << 8) | p[i];
    return seq;
}

void put32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get32(const std::string &in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

bool starts_with(const rocksdb::Slice &s, const std::string &prefix) {
    return s.size() >= prefix.size() && memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The column-family keys of every item under a duplicates key, in order,
// and their stored values when values is not null.
int dup_items(Op *op, vdb_db *db, const std::string &prefix, std::vector<std::string> *cks,
              std::vector<std::string> *values) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    for (it->Seek(prefix); it->Valid() && starts_with(it->key(), prefix); it->Next()) {
        cks->push_back(it->key().ToString());
        if (values != nullptr) values->push_back(it->value().ToString());
    }
    return status_code(it->status(), op->nowait);
}

// Where a new duplicate goes: between the places lo and hi (empty: none on
// that side). Places are the key's items and where cursors stand under it:
// an item deleted under a cursor keeps its place until the cursor leaves.
struct Gap {
    std::string lo, hi;
};

// The gap for where (0 first, 1 last, 2 before the anchor, 3 after it),
// from one seek among the items and the cursors' places (in order). 0,
// VDB_KEYEMPTY when the anchor is gone, or a lock code.
int dup_gap(Op *op, vdb_db *db, const std::string &prefix, int where, const std::string &anchor,
            const std::vector<std::string> &places, Gap *gap) {
    std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
    // A list is its database's one key: its ends are the database's, found
    // past ranges whose records were all deleted.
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
        // deleted in front of it left behind: before the first, the seek
        // from the key's start has told all.
        if (!first) it->Seek(anchor);
        if (!it->Valid() || it->key() != anchor)
            return it->status().ok() ? VDB_KEYEMPTY : status_code(it->status(), op->nowait);
        // Deletes may have left a long run of tombstones beside the anchor
        // (a list whose first records were deleted over and over).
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
// halves, once spaced, take many inserts before they fill again, and the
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
    // Every old key goes before any new one comes: a new key may be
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
        rank_note(op, db, item.ck, -1);
    }
    for (const auto &m : moved) {
        ret = status_code(op->t->Put(db->cf, m.second, m.first->value), op->nowait);
        if (ret == 0) ret = index_note(op, db, m.second, m.first->value, 1);
        if (ret != 0) return ret;
        rank_note(op, db, m.second, 1);
    }
    return 0;
}

}  // namespace

std::string settings_encode(const Settings &s) {
    std::string out;
    for (uint32_t v : {s.type, s.flags, s.bt_maxkey, s.bt_minkey, s.extentsize, s.h_ffactor,
                       s.h_nelem, s.lorder, s.pagesize, s.re_delim, s.re_len, s.re_pad, s.master})
        put32(&out, v);
    return out + s.prefix;
}

bool settings_decode(const std::string &in, Settings *s) {
    const size_t n = 13;
    if (in.size() < 4 * n) return false;
    uint32_t *fields[n] = {&s->type,      &s->flags,   &s->bt_maxkey, &s->bt_minkey, &s->extentsize,
                           &s->h_ffactor, &s->h_nelem, &s->lorder,    &s->pagesize,  &s->re_delim,
                           &s->re_len,    &s->re_pad,  &s->master};
    for (size_t i = 0; i < n; ++i) *fields[i] = get32(in, 4 * i);
    s->prefix = in.substr(4 * n);
    return true;
}

bool name_confined(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '/') return false;
    for (const char *p = name; *p != '\0';) {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        p += len;
        if (*p == '/') ++p;
    }
    return true;
}

uint32_t recno_host(const rocksdb::Slice &ck) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ck.data()) + ck.size() - 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string recno_ck(const vdb_db *db, uint32_t n) {
    char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
    return db->pfx + std::string(b, 4);
}

int list_ck(Op *op, vdb_db *db, uint32_t n, std::string *ck) {
    return rank_find(op, db, n - 1, ck);
}

std::string plain_ck(const vdb_db *db, const rocksdb::Slice &ukey) {
    std::string out;
    out.reserve(db->pfx.size() + ukey.size());
    out.append(db->pfx).append(ukey.data(), ukey.size());
    return out;
}

int recno_of_datum(const db_datum *key, uint32_t *n) {
    if (key == nullptr || key->data == nullptr || key->size != sizeof(uint32_t)) return EINVAL;
    uint32_t v;
    memcpy(&v, key->data, sizeof v);
    if (v == 0) return EINVAL;
    *n = v;
    return 0;
}

namespace {

// Appends bytes with each zero byte written as 00 ff, then 00 01: escaped
// strings sort as the strings do, and none continues past its terminator
// into another's (a longer one goes on with 00 ff or a byte above 00).
void escape_append(std::string *out, const rocksdb::Slice &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        out->push_back(bytes[i]);
        if (bytes[i] == '\0') out->push_back('\xff');
    }
    out->push_back('\0');
    out->push_back('\1');
}

}  // namespace

std::string dup_prefix(const vdb_db *db, const rocksdb::Slice &ukey) {
    std::string out = db->pfx;
    out.reserve(db->pfx.size() + ukey.size() + 2);
    escape_append(&out, ukey);
    return out;
}

bool dup_indexed(const vdb_db *db) {
    bool keyed = db->s.type == VDB_BTREE || db->s.type == VDB_HASH;
    return keyed && db->form == kDup && (db->s.flags & VDB_DUPSORT) == 0;
}

namespace {

// Data up to this long is held whole in its index entries; longer data by
// its first bytes and a hash, so that no entry grows with its item.
const size_t kIndexWhole = 64;

// A 64-bit hash of data, the same in every build (written to disk):
// FNV-1a, then a final mix so that every bit depends on every byte.
uint64_t data_hash(const rocksdb::Slice &data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < data.size(); ++i)
        h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// Where the index entries of a key's items holding data start: the data
// escaped and terminated by 00 01, or for longer data its first bytes
// escaped, 00 02 and its hash. Neither form of one data begins another's.
std::string index_start(const std::string &prefix, const rocksdb::Slice &data) {
    std::string out = prefix;
    if (data.size() <= kIndexWhole) {
        escape_append(&out, data);
        return out;
    }
    escape_append(&out, rocksdb::Slice(data.data(), kIndexWhole));
    out.back() = '\2';
    out.append(seq_bytes(data_hash(data)));
    return out;
}

// The index entry of the item at ck (its key's prefix, then a sequence).
std::string index_entry(const rocksdb::Slice &ck, const rocksdb::Slice &data) {
    std::string out = index_start(std::string(ck.data(), ck.size() - 8), data);
    out.append(ck.data() + ck.size() - 8, 8);
    return out;
}

}  // namespace

int index_note(Op *op, vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &data,
               int delta) {
    if (!dup_indexed(db)) return 0;
    std::string entry = index_entry(ck, data);
    rocksdb::Status s = delta > 0 ? op->t->Put(op->e->index, entry, rocksdb::Slice())
                                  : op->t->Delete(op->e->index, entry);
    return status_code(s, op->nowait);
}

int index_find(Op *op, vdb_db *db, const std::string &prefix, const std::string &data, bool rmw,
               std::string *ck, std::string *value) {
    std::string start = index_start(prefix, data);
    std::unique_ptr<rocksdb::Iterator> it = iter_over(op, op->e->index);
    // Entries of longer data go on past start with 00 ff or a byte above
    // 00, so only entries of this data have start followed by a sequence.
    // Long data shares its entries' start with data of the same first bytes
    // and hash, which the item read then tells apart.
    for (it->Seek(start);
         it->Valid() && starts_with(it->key(), start) && it->key().size() == start.size() + 8;
         it->Next()) {
        *ck = prefix;
        ck->append(it->key().data() + start.size(), 8);
        int ret = read_locked(op, db, *ck, rmw, value);
        if (ret != 0 || *value == data) return ret;
    }
    return it->status().ok() ? VDB_NOTFOUND : status_code(it->status(), op->nowait);
}

int index_rebuild(Engine *e, vdb_db *db, rocksdb::WriteBatch *batch) {
    if (!dup_indexed(db)) return 0;
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (iter_first(db, it.get()); iter_valid(db, it.get()); it->Next()) {
        rocksdb::Status s = batch->Put(e->index, index_entry(it->key(), it->value()), "");
        if (!s.ok()) return status_code(s, false);
    }
    return status_code(it->status(), false);
}

std::string user_key(const vdb_db *db, const rocksdb::Slice &whole) {
    rocksdb::Slice ck(whole.data() + db->pfx.size(), whole.size() - db->pfx.size());
    if (db->form == kPlain) return ck.ToString();
    if (db->form == kList) return std::string();
    if (db->form == kRecno) {
        uint32_t n = recno_host(ck);
        return std::string(reinterpret_cast<const char *>(&n), sizeof n);
    }
    std::string out;
    for (size_t i = 0; i + 1 < ck.size(); ++i) {
        if (ck[i] == '\0' && ck[i + 1] == '\1') break;
        out.push_back(ck[i]);
        if (ck[i] == '\0') ++i;  // an escaped zero byte: 00 ff
    }
    return out;
}

int user_key_at(Op *op, vdb_db *db, const std::string &ck, std::string *ukey) {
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

std::string user_data(const vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &value) {
    if (db->form != kDup || (db->s.flags & VDB_DUPSORT) == 0) return value.ToString();
    return ck.ToString().substr(dup_prefix(db, user_key(db, ck)).size());
}

bool fixed_length(const vdb_db *db) {
    return db->s.type == VDB_QUEUE || (db->s.type == VDB_RECNO && db->s.re_len > 0);
}

int shape_data(const vdb_db *db, const db_datum *data, const std::string *old, std::string *out) {
    const char *bytes = static_cast<const char *>(data->data);
    size_t size = bytes != nullptr ? data->size : 0;
    if ((data->flags & DATUM_PARTIAL) != 0) {
        // The result's length is known before any byte moves, so an offset
        // far past the end is refused without filling memory up to it.
        uint64_t base = std::max<uint64_t>(old != nullptr ? old->size() : 0, data->poff);
        uint64_t cut = std::min<uint64_t>(base, uint64_t{data->poff} + data->plen) - data->poff;
        uint64_t length = base - cut + size;
        if (length > (fixed_length(db) ? db->s.re_len : kMaxRecord)) return EINVAL;
        *out = old != nullptr ? *old : std::string();
        if (data->poff > out->size()) out->resize(data->poff, '\0');
        size_t end = std::min<size_t>(out->size(), size_t{data->poff} + data->plen);
        out->replace(data->poff, end - data->poff, bytes != nullptr ? bytes : "", size);
    } else {
        out->assign(bytes != nullptr ? bytes : "", size);
    }
    if (!fixed_length(db)) return 0;
    if (out->size() > db->s.re_len) return EINVAL;
    out->resize(db->s.re_len, static_cast<char>(db->s.re_pad));
    return 0;
}

int read_locked(Op *op, vdb_db *db, const rocksdb::Slice &ck, bool exclusive, std::string *value) {
    // Only live transactions hold locks between calls, each on databases it
    // made calls on: a read outside transactions of any other database
    // takes none.
    if (op->t == op->e->reader.get() &&
        (op->e->active_txns == 0 || op->e->in_use.count(db->pfx) == 0)) {
        if (value == nullptr) return 0;
        return status_code(op->e->db->Get(op->e->read, db->cf, ck, value), op->nowait);
    }
    rocksdb::Status s = op->t->GetForUpdate(op->e->read, db->cf, ck, value, exclusive);
    // The lock is held once granted, whether or not the key exists.
    if (op->t == op->e->reader.get() && (s.ok() || s.IsNotFound()))
        op->e->undo.emplace_back(ck.data(), ck.size());
    else if (op->write && !op->scratch && (s.ok() || s.IsNotFound()))
        op->locked.emplace_back(db->cf, ck.ToString());
    return status_code(s, op->nowait);
}

std::unique_ptr<rocksdb::Iterator> iter_over(Op *op, rocksdb::ColumnFamilyHandle *cf) {
    // The reader never writes, so the engine's own iterator shows the same.
    if (op->t == op->e->reader.get())
        return std::unique_ptr<rocksdb::Iterator>(op->e->db->NewIterator(op->e->read, cf));
    return std::unique_ptr<rocksdb::Iterator>(op->t->GetIterator(op->e->read, cf));
}

std::unique_ptr<rocksdb::Iterator> iter_new(Op *op, vdb_db *db) {
    return iter_over(op, db->cf);
}

bool iter_valid(const vdb_db *db, rocksdb::Iterator *it) {
    if (!it->Valid() || !starts_with(it->key(), db->pfx)) return false;
    return db->form != kRecno || it->key().size() != db->pfx.size();
}

void iter_first(const vdb_db *db, rocksdb::Iterator *it) {
    // Nothing of a queue lies below its head in any view.
    if (db->s.type == VDB_QUEUE && db->env != nullptr && db->env->engine != nullptr) {
        auto head = db->env->engine->queue_heads.find(db->pfx);
        if (head != db->env->engine->queue_heads.end() && head->second.first > 1) {
            it->Seek(recno_ck(db, head->second.first));
            return;
        }
    }
    it->Seek(db->pfx);
    if (db->form == kRecno && it->Valid() && it->key() == db->pfx) it->Next();
}

std::string prefix_end(const std::string &prefix) {
    // The prefixes are big-endian counters below 2^63, so the next one up is
    // the first key past this database.
    std::string end = prefix;
    for (size_t i = end.size(); i-- > 0;)
        if (++end[i] != '\0') break;
    return end;
}

void seek_after(rocksdb::Iterator *it, const rocksdb::Slice &key) {
    it->Seek(key);
    if (it->Valid() && it->key() == key) it->Next();
}

void seek_before(rocksdb::Iterator *it, const rocksdb::Slice &key) {
    it->SeekForPrev(key);
    if (it->Valid() && it->key() == key) it->Prev();
}

void iter_last(const vdb_db *db, rocksdb::Iterator *it) {
    seek_before(it, prefix_end(db->pfx));
}

int high_get(Op *op, vdb_db *db, uint32_t *high) {
    std::string v;
    rocksdb::Status s = op->t->Get(op->e->read, db->cf, db->pfx, &v);
    if (s.IsNotFound() || v.size() != 4) {
        *high = 0;
        return s.IsNotFound() || s.ok() ? 0 : status_code(s, op->nowait);
    }
    *high = recno_host(v);
    return status_code(s, op->nowait);
}

int high_set(Op *op, vdb_db *db, uint32_t high) {
    char b[4] = {static_cast<char>(high >> 24), static_cast<char>(high >> 16),
                 static_cast<char>(high >> 8), static_cast<char>(high)};
    return status_code(op->t->Put(db->cf, db->pfx, rocksdb::Slice(b, 4)), op->nowait);
}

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

namespace {

// Adds a count delta to t's batch. A pessimistic transaction locks even the
// keys of its untracked writes, and a lock on a count would make every two
// writers of a database conflict; the delta therefore goes straight into
// the transaction's batch, past its index too (nothing reads counts through
// a transaction: count_get).
rocksdb::Status count_merge(rocksdb::Transaction *t, Engine *e, const std::string &key,
                            int64_t delta) {
    return t->GetWriteBatch()->GetWriteBatch()->Merge(e->counts, key, count_encode(delta));
}

}  // namespace

int count_item(Op *op, vdb_db *db, const std::string &ck, int delta) {
    op->e->pending_counts[op->t].now[count_key(db->pfx, 'n')] += delta;
    if (rank_kept(db)) rank_note(op, db, ck, delta);
    return 0;
}

void save_point_set(Engine *e, rocksdb::Transaction *t) {
    t->SetSavePoint();
    rank_mark(e, t);
    Engine::PendingCounts &p = e->pending_counts[t];
    p.saved.push_back(p.now);
}

rocksdb::Status save_point_pop(Engine *e, rocksdb::Transaction *t) {
    Engine::PendingCounts &p = e->pending_counts[t];
    if (!p.saved.empty()) p.saved.pop_back();
    rank_unmark(e, t, false);
    return t->PopSavePoint();
}

rocksdb::Status save_point_rollback(Engine *e, rocksdb::Transaction *t) {
    Engine::PendingCounts &p = e->pending_counts[t];
    if (!p.saved.empty()) {
        p.now.swap(p.saved.back());
        p.saved.pop_back();
    }
    queue_heads_forget(e, t);
    rank_unmark(e, t, true);
    return t->RollbackToSavePoint();
}

void dup_key_touched(Op *op, const std::string &prefix) {
    op->e->dup_touched[op->t].insert(prefix);
}

namespace {

// Adds to the pending key counts whether each key that t touched appeared
// or went: t's view of a key holds its committed items and the net of t's
// own notes under it, so only a key whose net is not 0 is looked at, and
// then through the counted blocks, which step over emptied ranges.
int dup_keys_judge(Engine *e, rocksdb::Transaction *t) {
    auto found = e->dup_touched.find(t);
    if (found == e->dup_touched.end()) return 0;
    const std::set<std::string> &keys = found->second;
    std::map<std::string, int64_t> net;
    const Engine::RankJournal &journal = e->rank_journal[t];
    for (const auto &note : journal.notes) {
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
        bool was = items > 0, is = items + key.second > 0;
        if (was != is) deltas[key.first.substr(0, 8)] += is ? 1 : -1;
    }
    Engine::PendingCounts &p = e->pending_counts[t];
    for (const auto &d : deltas) p.now[count_key(d.first, 'k')] += d.second;
    return 0;
}

}  // namespace

int counts_settle(Engine *e, rocksdb::Transaction *t) {
    int ret = dup_keys_judge(e, t);
    if (ret != 0) return ret;
    Engine::PendingCounts &pending = e->pending_counts[t];
    for (const auto &d : pending.now) {
        if (d.second == 0) continue;
        rocksdb::Status s = count_merge(t, e, d.first, d.second);
        if (!s.ok()) return status_code(s, false);
    }
    // Last: once the blocks are settled, the commit is tried.
    ret = ranks_settle(e, t, t->GetWriteBatch()->GetWriteBatch());
    if (ret == 0) e->count_settled[t] = pending.now;
    return ret;
}

void counts_commit(Engine *e, rocksdb::Transaction *t, bool committed) {
    auto settled = e->count_settled.find(t);
    if (settled != e->count_settled.end()) {
        for (const auto &d : settled->second) {
            auto cached = e->count_cache.find(d.first);
            if (committed && cached != e->count_cache.end()) cached->second += d.second;
        }
        e->count_settled.erase(settled);
    }
    ranks_commit(e, t, committed);
}

void counts_uncache(Engine *e, const std::string &pfx) {
    e->count_cache.erase(count_key(pfx, 'n'));
    e->count_cache.erase(count_key(pfx, 'k'));
}

void counts_forget(Engine *e, rocksdb::Transaction *t) {
    e->dup_touched.erase(t);
    e->pending_counts.erase(t);
    e->rank_journal.erase(t);
}

uint32_t queue_start(Op *op, const vdb_db *db) {
    Engine::QueueHead &head = op->e->queue_heads[db->pfx];
    auto raises = op->e->head_raises.find(op->t);
    if (raises != op->e->head_raises.end()) {
        auto mine = raises->second.find(db->pfx);
        if (mine != raises->second.end() && mine->second.second == head.version)
            return std::max(mine->second.first, head.first);
    }
    return head.first;
}

void queue_consumed(Op *op, const vdb_db *db, uint32_t n) {
    if (n == UINT32_MAX) return;
    uint64_t version = op->e->queue_heads[db->pfx].version;
    op->e->head_raises[op->t][db->pfx] = {n + 1, version};
}

void queue_lower(Engine *e, const std::string &prefix, uint32_t n) {
    Engine::QueueHead &head = e->queue_heads[prefix];
    head.first = std::min(head.first, n);
    head.version = ++e->queue_version;
}

void queue_heads_commit(Engine *e, rocksdb::Transaction *t) {
    auto raises = e->head_raises.find(t);
    if (raises == e->head_raises.end()) return;
    for (const auto &r : raises->second) {
        Engine::QueueHead &head = e->queue_heads[r.first];
        if (r.second.second == head.version) head.first = std::max(head.first, r.second.first);
    }
    e->head_raises.erase(raises);
}

void queue_heads_forget(Engine *e, rocksdb::Transaction *t) {
    e->head_raises.erase(t);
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

namespace {

// Records rekeyed per synced batch of an upgrade, and the bytes past which
// a batch is written sooner (records may be up to 64 MiB each).
const uint32_t kRekeyBatch = 10000;
const size_t kRekeyBytes = 64u << 20;
// The spacing of rekeyed records: room for every number a record can have.
const uint64_t kRekeyGap = (UINT64_MAX - kSeqBase) / (uint64_t{UINT32_MAX} + 1);

// The sequence of the last item already in the list (list: its items'
// start), or kSeqBase - kRekeyGap when there is none. Old record keys
// (4-byte numbers) may lie among the items, but never have their length.
int list_last_seq(Engine *e, const std::string &list, uint64_t *seq) {
    *seq = kSeqBase - kRekeyGap;
    std::string end = list;
    end.back() = '\2';
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (it->SeekForPrev(end); it->Valid() && starts_with(it->key(), list); it->Prev()) {
        if (it->key().size() != list.size() + 8) continue;
        *seq = seq_of(it->key());
        break;
    }
    return status_code(it->status(), false);
}

}  // namespace

// Formats 1 and 2 kept a renumbering database's records under their
// numbers, with the highest number under the prefix alone. They become the
// list's items in number order, a synced batch at a time, each batch
// deleting the old keys it rewrote: after a crash the rewritten records are
// the list's first items, and the rest carry on after them.
int recno_rekey(Engine *e, vdb_db *db) {
    if (db->form != kList) return 0;
    std::string list = dup_prefix(db, rocksdb::Slice());
    uint64_t seq = 0;
    int ret = list_last_seq(e, list, &seq);
    if (ret != 0) return ret;
    rocksdb::WriteBatch batch;
    // The iterator shows the store as it was before the batches.
    std::unique_ptr<rocksdb::Iterator> it(e->db->NewIterator(e->read, e->records));
    for (it->Seek(db->pfx); it->Valid() && starts_with(it->key(), db->pfx); it->Next()) {
        if (it->key().size() != db->pfx.size() + 4) continue;
        seq += kRekeyGap;
        batch.Put(e->records, list + seq_bytes(seq), it->value());
        batch.Delete(e->records, it->key());
        // Two entries per record: the new key and the old one's delete.
        if (batch.Count() < 2 * kRekeyBatch && batch.GetDataSize() < kRekeyBytes) continue;
        if ((ret = status_code(e->db->Write(e->write_sync, &batch), false)) != 0) return ret;
        batch.Clear();
    }
    if (!it->status().ok()) return status_code(it->status(), false);
    batch.Delete(e->records, db->pfx);
    return status_code(e->db->Write(e->write_sync, &batch), false);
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

int rec_del_item(Op *op, vdb_db *db, const std::string &ck) {
    std::string v;
    int ret = read_locked(op, db, ck, true, &v);
    if (ret == 0) ret = status_code(op->t->Delete(db->cf, ck), op->nowait);
    if (ret == 0) ret = index_note(op, db, ck, v, -1);
    return ret != 0 ? ret : count_item(op, db, ck, -1);
}

int rec_del_key(Op *op, vdb_db *db, const std::string &ukey) {
    if (db->form == kPlain) return rec_del_item(op, db, plain_ck(db, ukey));
    if (db->form == kDup) {
        std::vector<std::string> cks, values;
        std::string prefix = dup_prefix(db, ukey);
        bool indexed = dup_indexed(db);
        int ret = dup_items(op, db, prefix, &cks, indexed ? &values : nullptr);
        if (ret == 0 && cks.empty()) ret = VDB_NOTFOUND;
        for (size_t i = 0; ret == 0 && i < cks.size(); ++i) {
            ret = status_code(op->t->Delete(db->cf, cks[i]), op->nowait);
            if (ret == 0 && indexed) ret = index_note(op, db, cks[i], values[i], -1);
            if (ret == 0) ret = count_item(op, db, cks[i], -1);
        }
        if (ret == 0) dup_key_touched(op, prefix);
        return ret;
    }
    uint32_t n = 0, high = 0;
    memcpy(&n, ukey.data(), sizeof n);
    if (db->form == kList) {
        std::string ck;
        int ret = list_ck(op, db, n, &ck);
        return ret != 0 ? ret : rec_del_item(op, db, ck);
    }
    int ret = rec_del_item(op, db, recno_ck(db, n));
    if (ret != VDB_NOTFOUND) return ret;
    if ((ret = high_get(op, db, &high)) != 0) return ret;
    return n <= high ? VDB_KEYEMPTY : VDB_NOTFOUND;
}

namespace {

int put_recno(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
              std::string *ck_out) {
    uint32_t high = 0, n = 0;
    int ret = high_get(op, db, &high);
    if (ret != 0) return ret;
    if (flags == VDB_APPEND) {
        if (high == UINT32_MAX) return EINVAL;
        n = high + 1;
    } else if ((ret = recno_of_datum(key, &n)) != 0) {
        return ret;
    }
    *ck_out = recno_ck(db, n);
    std::string old, shaped;
    ret = read_locked(op, db, *ck_out, true, &old);
    if (ret == 0 && flags == VDB_NOOVERWRITE) return VDB_KEYEXIST;
    if (ret != 0 && ret != VDB_NOTFOUND) return ret;
    bool added = ret == VDB_NOTFOUND;
    // An append lands past every number given out, so past every head; a
    // put at a chosen number may land below the head or below where a live
    // transaction's consumes would move it.
    if (db->s.type == VDB_QUEUE && flags != VDB_APPEND) queue_lower(op->e, db->pfx, n);
    ret = shape_data(db, data, added ? nullptr : &old, &shaped);
    if (ret != 0) return ret;
    ret = status_code(op->t->Put(db->cf, *ck_out, shaped), op->nowait);
    if (ret == 0 && added) ret = count_item(op, db, *ck_out, 1);
    if (ret == 0 && n > high) ret = high_set(op, db, n);
    return ret;
}

// A put at record n of a list replaces it; at the end + 1 (or VDB_APPEND)
// it appends; further on there is no place for it: lists have no holes.
int put_list(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
             std::string *ck_out) {
    uint32_t n = 0;
    std::string old, shaped;
    int ret = 0;
    if (flags != VDB_APPEND) {
        if ((ret = recno_of_datum(key, &n)) != 0) return ret;
        ret = list_ck(op, db, n, ck_out);
        if (ret == 0) ret = read_locked(op, db, *ck_out, true, &old);
        if (ret == 0 && flags == VDB_NOOVERWRITE) return VDB_KEYEXIST;
        if (ret == 0) ret = shape_data(db, data, &old, &shaped);
        if (ret == 0) return status_code(op->t->Put(db->cf, *ck_out, shaped), op->nowait);
        if (ret != VDB_NOTFOUND) return ret;
    }
    uint64_t total = 0;
    if ((ret = rank_total(op, db, &total)) != 0) return ret;
    if (flags == VDB_APPEND ? total >= UINT32_MAX : n != total + 1) return EINVAL;
    if ((ret = shape_data(db, data, nullptr, &shaped)) != 0) return ret;
    // Held shared, like every add of a duplicate: a respacing of the list
    // holds it exclusively, or an append would land by the old spacing.
    if ((ret = dup_key_lock(op, db, dup_prefix(db, rocksdb::Slice()), false)) != 0) return ret;
    return dup_insert(op, db, std::string(), shaped, 1, std::string(), ck_out);
}

int put_dup(Op *op, vdb_db *db, const std::string &ukey, const db_datum *data, uint32_t flags,
            std::string *ck_out) {
    if ((data->flags & DATUM_PARTIAL) != 0) return EINVAL;
    std::string prefix = dup_prefix(db, ukey);
    int ret = dup_key_lock(op, db, prefix, flags == VDB_NOOVERWRITE);
    if (ret != 0) return ret;
    if (flags == VDB_NOOVERWRITE) {
        std::unique_ptr<rocksdb::Iterator> it = iter_new(op, db);
        it->Seek(prefix);
        if (it->Valid() && starts_with(it->key(), prefix)) return VDB_KEYEXIST;
    }
    std::string bytes;
    shape_data(db, data, nullptr, &bytes);
    if ((db->s.flags & VDB_DUPSORT) == 0) return dup_insert(op, db, ukey, bytes, 1, "", ck_out);
    *ck_out = prefix + bytes;
    std::string v;
    ret = read_locked(op, db, *ck_out, true, &v);
    if (ret == 0) return flags == VDB_NODUPDATA ? VDB_KEYEXIST : 0;
    if (ret != VDB_NOTFOUND) return ret;
    ret = status_code(op->t->Put(db->cf, *ck_out, rocksdb::Slice()), op->nowait);
    if (ret == 0) dup_key_touched(op, prefix);
    return ret != 0 ? ret : count_item(op, db, *ck_out, 1);
}

}  // namespace

int rec_put(Op *op, vdb_db *db, const db_datum *key, const db_datum *data, uint32_t flags,
            std::string *ck_out) {
    if (flags == VDB_NODUPDATA && (db->s.flags & VDB_DUPSORT) == 0) return EINVAL;
    if (number_keys(db->form)) {
        if (flags == VDB_NODUPDATA) return EINVAL;
        if (db->form == kList) return put_list(op, db, key, data, flags, ck_out);
        return put_recno(op, db, key, data, flags, ck_out);
    }
    if (flags == VDB_APPEND) return EINVAL;
    if (key == nullptr || (key->data == nullptr && key->size != 0)) return EINVAL;
    rocksdb::Slice ukey(static_cast<const char *>(key->data), key->data ? key->size : 0);
    if (db->form == kDup) return put_dup(op, db, ukey.ToString(), data, flags, ck_out);
    *ck_out = plain_ck(db, ukey);
    std::string old, shaped;
    bool partial = (data->flags & DATUM_PARTIAL) != 0;
    // The put locks the key exclusively in any case; reading it under that
    // lock tells whether the item is new, for the count.
    int ret = read_locked(op, db, *ck_out, true, &old);
    if (ret == 0 && flags == VDB_NOOVERWRITE) return VDB_KEYEXIST;
    if (ret != 0 && ret != VDB_NOTFOUND) return ret;
    bool added = ret == VDB_NOTFOUND;
    if (added) old.clear();
    rocksdb::Slice v(static_cast<const char *>(data->data), data->data ? data->size : 0);
    if (partial) {
        if ((ret = shape_data(db, data, &old, &shaped)) != 0) return ret;
        v = shaped;
    }
    ret = status_code(op->t->Put(db->cf, *ck_out, v), op->nowait);
    return ret != 0 || !added ? ret : count_item(op, db, *ck_out, 1);
}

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

}  // namespace vdb
