// Record keys and forms (see vdb_keys.h): the mapping between user keys and
// data and the engine's record keys and values, and the settings codec.
#include "vdb_keys.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "vdb_internal.h"

namespace vdb {
namespace {

// Least significant byte first on every host, so stored settings do not depend on the machine:
// 0x0102 becomes 02 01 00 00.
void put32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get32(const std::string &in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

}  // namespace

// The field order is the stored layout and must match the one in settings_decode. The prefix goes
// last without a length, because the decoder takes everything after the 13 numbers as the prefix.
std::string settings_encode(const Settings &s) {
    std::string out;
    for (uint32_t v : {s.type, s.flags, s.bt_maxkey, s.bt_minkey, s.extentsize, s.h_ffactor,
                       s.h_nelem, s.lorder, s.pagesize, s.re_delim, s.re_len, s.re_pad, s.master})
        put32(&out, v);
    return out + s.prefix;
}

bool settings_decode(const std::string &in, Settings *s) {
    const size_t n = 13;
    // Input under 52 bytes (13 numbers of 4) is refused before *s is touched.
    if (in.size() < 4 * n) return false;
    uint32_t *fields[n] = {&s->type,      &s->flags,   &s->bt_maxkey, &s->bt_minkey, &s->extentsize,
                           &s->h_ffactor, &s->h_nelem, &s->lorder,    &s->pagesize,  &s->re_delim,
                           &s->re_len,    &s->re_pad,  &s->master};
    for (size_t i = 0; i < n; ++i) *fields[i] = get32(in, 4 * i);
    s->prefix = in.substr(4 * n);
    return true;
}

// The order of the tests matters: a master is plain whatever its type, and a record-number or
// queue database never becomes kDup, even with duplicate flags set.
Form form_of(const Settings &s) {
    if (s.master != 0) return kPlain;
    if (s.type == VDB_RECNO && (s.flags & VDB_RENUMBER) != 0) return kList;
    if (s.type == VDB_RECNO || s.type == VDB_QUEUE) return kRecno;
    return (s.flags & (VDB_DUP | VDB_DUPSORT)) != 0 ? kDup : kPlain;
}

std::string prefix_end(const std::string &prefix) {
    // The prefixes are big-endian counters below 2^63, so the next one up is
    // the first key past this database.
    std::string end = prefix;
    // Adds one with carry from the last byte: an ending of 01 ff becomes 02 00, since ff wraps to
    // zero and the loop moves on to the byte before.
    for (size_t i = end.size(); i-- > 0;)
        if (++end[i] != '\0') break;
    return end;
}

// Accepts relative names without a ".." component. Whole components are compared, so "a/../b" is
// refused while "..a" and "a..b" pass.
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

// Big-endian, so that the engine's byte order of keys is also the numeric order of the sequences.
std::string seq_bytes(uint64_t seq) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, seq >>= 8) s[i] = static_cast<char>(seq & 0xff);
    return s;
}

// Reads the last 8 bytes as seq_bytes wrote them; the key must have at least that many.
uint64_t seq_of(const rocksdb::Slice &ck) {
    uint64_t seq = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ck.data()) + ck.size() - 8;
    for (int i = 0; i < 8; ++i) seq = (seq << 8) | p[i];
    return seq;
}

// Writes each zero byte as 00 ff and ends with 00 01. No escaped key is then a prefix of another,
// so a prefix scan meets one key's items alone, and order is kept: "a" gives 61 00 01, which sorts
// before "a" plus a zero byte, 61 00 ff 00 01.
void escape_append(std::string *out, const rocksdb::Slice &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        out->push_back(bytes[i]);
        if (bytes[i] == '\0') out->push_back('\xff');
    }
    out->push_back('\0');
    out->push_back('\1');
}

// Reads from the end, so it works with or without the database prefix, given at least 4 bytes.
uint32_t recno_host(const rocksdb::Slice &ck) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ck.data()) + ck.size() - 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Big-endian keeps records in numeric order: 258 is stored as 00 00 01 02.
std::string recno_ck(const vdb_db *db, uint32_t n) {
    char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
    return db->pfx + std::string(b, 4);
}

int recno_of_datum(const db_datum *key, uint32_t *n) {
    if (key == nullptr || key->data == nullptr || key->size != sizeof(uint32_t)) return EINVAL;
    uint32_t v;
    // The caller's buffer may be unaligned, so the number is copied out, in host byte order. Zero
    // is refused: record numbers start at 1.
    memcpy(&v, key->data, sizeof v);
    if (v == 0) return EINVAL;
    *n = v;
    return 0;
}

std::string plain_ck(const vdb_db *db, const rocksdb::Slice &ukey) {
    std::string out;
    out.reserve(db->pfx.size() + ukey.size());
    out.append(db->pfx).append(ukey.data(), ukey.size());
    return out;
}

std::string dup_prefix(const vdb_db *db, const rocksdb::Slice &ukey) {
    std::string out = db->pfx;
    out.reserve(db->pfx.size() + ukey.size() + 2);
    escape_append(&out, ukey);
    return out;
}

// Reverses plain_ck, recno_ck and dup_prefix; the key must begin with the database's prefix. A
// list answers an empty string, as its record keys do not give the current number.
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
        // Data bytes may follow the terminator, so decoding stops there: 61 00 ff 62 00 01 gives
        // 61 00 62.
        if (ck[i] == '\0' && ck[i + 1] == '\1') break;
        out.push_back(ck[i]);
        if (ck[i] == '\0') ++i;  // an escaped zero byte: 00 ff
    }
    return out;
}

std::string user_data(const vdb_db *db, const rocksdb::Slice &ck, const rocksdb::Slice &value) {
    if (db->form != kDup || (db->s.flags & VDB_DUPSORT) == 0) return value.ToString();
    // Sorted duplicates carry their data in the record key, behind the escaped user key. Escaping
    // the decoded key again gives the length to cut off.
    return ck.ToString().substr(dup_prefix(db, user_key(db, ck)).size());
}

bool fixed_length(const vdb_db *db) {
    return db->s.type == VDB_QUEUE || (db->s.type == VDB_RECNO && db->s.re_len > 0);
}

// Builds the bytes to store from the caller's item. A partial write replaces plen bytes at poff
// within old, where a null old counts as an empty record; fixed-length databases then pad the
// result.
int shape_data(const vdb_db *db, const db_datum *data, const std::string *old, std::string *out) {
    const char *bytes = static_cast<const char *>(data->data);
    size_t size = bytes != nullptr ? data->size : 0;
    if ((data->flags & DATUM_PARTIAL) != 0) {
        // The result's length is known ahead of any byte moving, so an
        // offset far past the end is refused without filling memory up to it.
        uint64_t base = std::max<uint64_t>(old != nullptr ? old->size() : 0, data->poff);
        // The sums are 64-bit so that poff + plen cannot wrap, and base is at least poff, so cut
        // is never negative. Old size 10, poff 4, plen 3 and 5 new bytes give cut 3 and length 12.
        uint64_t cut = std::min<uint64_t>(base, uint64_t{data->poff} + data->plen) - data->poff;
        uint64_t length = base - cut + size;
        if (length > (fixed_length(db) ? db->s.re_len : kMaxRecord)) return EINVAL;
        *out = old != nullptr ? *old : std::string();
        // A write starting past the old end fills the gap with zero bytes, which also keeps the
        // position given to replace within the string.
        if (data->poff > out->size()) out->resize(data->poff, '\0');
        size_t end = std::min<size_t>(out->size(), size_t{data->poff} + data->plen);
        out->replace(data->poff, end - data->poff, bytes != nullptr ? bytes : "", size);
    } else {
        out->assign(bytes != nullptr ? bytes : "", size);
    }
    if (!fixed_length(db)) return 0;
    // Longer data is refused rather than cut; shorter data, including a partial result, is filled
    // up with the pad byte.
    if (out->size() > db->s.re_len) return EINVAL;
    out->resize(db->s.re_len, static_cast<char>(db->s.re_pad));
    return 0;
}

}  // namespace vdb
